"""Markov availability solver: continuous-time chains and the wear-out machine.

``solve_chain`` solves a continuous-time Markov chain given as labelled states
and rate transitions: its steady state, the steady-state availability over a
set of up states, and the availability at a mission time for a chain that
starts in its first state. The steady state is the limit of the state
probabilities of the chain started in its first state, so it is defined for
every chain: on a chain that is not irreducible (absorbing states, or several
closed groups of states) it is each closed group's own steady state weighted
by the probability that the chain ends in that group, and 0 on every state
it leaves for good or never reaches. The chain's size and the number of
transitions its fastest state makes during the mission are capped
(``MAX_STATES``, ``MAX_TRANSITIONS``) and refused before any work; the
numbers are computed in C++ (quorvel.core._markov), which answers Ctrl-C.

``solve_wearout`` studies one repairable machine with a Weibull life and a
mean repair time by two Markov methods:

- Method 1, the two-state machine whose failure rate is the Weibull hazard at
  the machine's calendar age: A'(t) = (1 - A)/MTTR - lambda(t)*A from A(0) = 1,
  solved from one grid time to the next in closed form up to one integral
  (the equation is linear), so that a scale far below the mission costs no
  more than any other: milliseconds, and at most about half a second at the
  ends of the range of floats (missions of 1e300 h);
- Method 2, the Erlang-k stage chain U1 -> ... -> Uk -> F -> U1 whose up time
  has the machine's mean time to failure; for a shape beta <= 1 (a failure rate
  that does not grow) there is no such chain and a warning says so.

numpy is imported at first use, so importing this module is cheap.

Routine Listings
----------------
solve_chain
    Steady state and mission availability of a labelled chain.
solve_wearout
    The wear-out machine by Methods 1 and 2.

Records
-------
MarkovResult
    Steady-state probabilities and the availabilities of one chain.
WearoutResult
    Both methods' availabilities of one wearing machine.

Examples
--------
>>> from quorvel.core.markov import solve_chain
>>> rates = [("up", "down", 1 / 5000.0), ("down", "up", 1 / 24.0)]
>>> res = solve_chain(["up", "down"], rates, ["up"], 8760.0, 8760.0)
>>> print(f"steady-state availability {res.a_inf:.6f}")
steady-state availability 0.995223
"""
from __future__ import annotations

import dataclasses
import math
import numbers
from collections.abc import Iterable
from typing import Any

from quorvel.text import tx

__all__ = ["JUMP_BUDGET", "MAX_STATES", "MAX_TRANSITIONS", "MarkovResult", "WearoutResult", "solve_chain",
           "solve_wearout"]

#: Events one simulation run of the workbench may process; the wear-out page
#: scales it for its own runs.
JUMP_BUDGET = 1_000_000

#: Most states of a chain: the solver's work grows with the cube of the
#: states, and a chain of this size answers in about two seconds.
MAX_STATES = 500
#: Most transitions out of the chain's fastest state in the mission (its exit
#: rate times the mission), 2**64: the matrix exponential takes one squaring
#: per doubling of that number, and no chain of any use makes more.
MAX_TRANSITIONS = 2.0 ** 64

#: Largest number of Erlang stages of Method 2.
_K_MAX = 100
#: Points of Method 1's A(t) curve from 0 to the mission.
_M1_POINTS = 241
#: Youngest age, hours, at which the wear-out gate asks the failure rate to
#: be finite (Method 1 itself integrates the hazard from 0, with no floor).
_T_FLOOR = 1e-12


@dataclasses.dataclass
class MarkovResult:
    """Result of one solved Markov chain.

    Attributes
    ----------
    states : list of str
        State labels in index order.
    up_states : list of str
        Labels of the states in which the system is up.
    pi : dict
        Steady-state probability of each state, by label: the limit, as the
        time grows, of the probability of each state for the chain started in
        ``states[0]`` (the unique stationary vector of an irreducible chain).
    a_inf : float
        Steady-state availability: the sum of ``pi`` over the up states (as 1
        minus the sum over the others where that is the smaller), the limit of
        the availability at a mission as the mission grows.
    a_mission : float
        Availability at the mission time for a chain started in ``states[0]``.
    mission : float
        Mission time, hours.
    hours_yr : float
        Hours per year.
    source_desc : str
        Description of where the chain's rates came from.
    """

    states: list
    up_states: list
    pi: dict
    a_inf: float
    a_mission: float
    mission: float
    hours_yr: float
    source_desc: str = ""


@dataclasses.dataclass
class WearoutResult:
    """Result of the wear-out analysis of one repairable machine.

    Attributes
    ----------
    beta, eta : float
        Weibull shape and scale (hours) of the machine's life.
    mttr : float
        Mean time to repair, hours.
    mission : float
        Mission time, hours.
    hours_yr : float
        Hours per year.
    mttf : float
        Mean time to failure eta * Gamma(1 + 1/beta), hours.
    k : int
        Number of Erlang stages of Method 2 (given, or chosen from the
        coefficient of variation of the Weibull life).
    m1_a_mission : float
        Method 1's availability at the mission.
    m1_grid_t, m1_grid_a : list of float
        Method 1's A(t): 241 times from 0 to the mission and A at each.
    m2_chain : MarkovResult or None
        Method 2's solved stage chain; None when beta <= 1.
    m2_a_mission, m2_a_inf : float or None
        Method 2's availability at the mission and in the steady state.
    lam_desc, mu_desc : str
        Descriptions of the failure-rate and repair-rate sources.
    warnings : list of str
        Cautions about the analysis.
    """

    beta: float
    eta: float
    mttr: float
    mission: float
    hours_yr: float
    mttf: float
    k: int
    m1_a_mission: float
    m1_grid_t: list
    m1_grid_a: list
    m2_chain: Any
    m2_a_mission: Any
    m2_a_inf: Any
    lam_desc: str
    mu_desc: str
    warnings: list = dataclasses.field(default_factory=list)


def _is_complex(value):
    """Whether value is a complex number (Python's or numpy's), whose float()
    would raise or, for numpy's, drop the imaginary part with only a warning."""
    return isinstance(value, numbers.Complex) and not isinstance(value, numbers.Real)


def _positive(value, key, name):
    """value as a finite float > 0, else the refusal of key; a complex number
    is a TypeError naming the argument."""
    if _is_complex(value):
        raise TypeError(f"{name} must be a real number, not {type(value).__name__}")
    if isinstance(value, bool):
        raise ValueError(tx(key))
    try:
        v = float(value)
    except (TypeError, ValueError):
        raise ValueError(tx(key)) from None
    except OverflowError:  # an int beyond the range of floats: not finite
        v = math.inf
    if not (math.isfinite(v) and v > 0.0):
        raise ValueError(tx(key))
    return v


def _hours_per_year(value):
    """hours_yr as a finite float > 0. What is not a number (text, a list, an
    array, None, a bool) is a TypeError; a number that is not finite or not
    above 0 is the refusal "core.markov.hours_per_year_must_be"."""
    if isinstance(value, bool) or not isinstance(value, numbers.Number) or _is_complex(value):
        raise TypeError(f"hours_yr must be a real number, not {type(value).__name__}")
    try:
        v = float(value)
    except TypeError:  # a complex number
        raise TypeError(f"hours_yr must be a real number, not {type(value).__name__}") from None
    except (ValueError, OverflowError):  # a signalling decimal NaN, an int beyond the floats
        raise ValueError(tx("core.markov.hours_per_year_must_be")) from None
    if not (math.isfinite(v) and v > 0.0):
        raise ValueError(tx("core.markov.hours_per_year_must_be"))
    return v


def _check_label(label, what):
    """A state label must be hashable: it keys the states' index."""
    try:
        hash(label)
    except TypeError:
        raise TypeError(f"{what} must be a hashable label, not {type(label).__name__}") from None


def _rate(rate, src, dst):
    """A transition's rate as a finite float >= 0. What is not a real number
    (text, None, a bool, a complex number) is a TypeError naming the
    transition; a number that is not finite or below 0 (an int beyond the
    range of floats included) is the refusal "core.markov.rate_must_be"."""
    if isinstance(rate, bool) or not isinstance(rate, numbers.Number) or _is_complex(rate):
        raise TypeError(f"the rate from {src!r} to {dst!r} must be a real number, not {type(rate).__name__}")
    try:
        r = float(rate)
    except (OverflowError, ValueError):  # an int beyond floats, a signalling decimal NaN
        r = math.nan
    if not (math.isfinite(r) and r >= 0.0):
        raise ValueError(tx("core.markov.rate_must_be").format(src, dst, rate))
    return r


def _listed(value, what):
    """list(value) of an iterable; a TypeError naming the argument otherwise."""
    if isinstance(value, (str, bytes)) or not isinstance(value, Iterable):
        raise TypeError(f"{what} must be a sequence, not {type(value).__name__}")
    return list(value)


def _generator(states, transitions):
    """The generator matrix Q (numpy) of labelled states and rate triples;
    rates of repeated pairs add up and each diagonal entry is minus the sum of
    the other entries of its row."""
    import numpy as np

    index = {}
    for i, label in enumerate(states):
        _check_label(label, f"states[{i}]")
        if label in index:
            raise ValueError(tx("core.markov.state_repeated").format(label))
        index[label] = len(index)
    q = np.zeros((len(states), len(states)))
    for i, item in enumerate(transitions):
        try:
            src, dst, rate = item
        except (TypeError, ValueError):
            raise TypeError(f"transitions[{i}] must be a (from, to, rate) triple, not {type(item).__name__}"
                            + (f" of {len(item)} items" if isinstance(item, (tuple, list)) else "")) from None
        try:
            a, b = index[src], index[dst]
        except KeyError as e:
            raise ValueError(tx("core.markov.state_unknown").format(e.args[0])) from None
        except TypeError:
            for label in (src, dst):
                _check_label(label, f"a state of transitions[{i}]")
            raise
        if type(rate) is float:  # the common case, without the checks of other types
            r = rate
            if not (r >= 0.0 and r < math.inf):
                raise ValueError(tx("core.markov.rate_must_be").format(src, dst, rate))
        else:
            r = _rate(rate, src, dst)
        if a != b:
            q[a, b] += r
    np.fill_diagonal(q, 0.0)
    with np.errstate(over="ignore"):  # an overflowing row sum is refused by the caller
        np.fill_diagonal(q, -q.sum(axis=1))
    return q, index


def solve_chain(states, transitions, up_states, mission, hours_yr, source_desc=""):
    """Solve a continuous-time Markov chain for its steady state and mission availability.

    Parameters
    ----------
    states : sequence of str
        Distinct state labels, at most ``MAX_STATES``; the chain starts in the
        first one.
    transitions : iterable of (str, str, float)
        (from label, to label, rate per hour); rates of repeated pairs add up.
    up_states : iterable of str
        Labels of the states in which the system is up.
    mission : float
        Mission time in hours (finite, > 0).
    hours_yr : float
        Hours per year (finite, > 0), kept in the result as a float.
    source_desc : str
        Description of where the rates came from, kept in the result.

    Returns
    -------
    MarkovResult
        The steady state pi = the limit of e_0 expm(Q t) as t grows (pi Q = 0,
        sum 1), a_inf over the up states and a_mission = the up-state sum of
        e_0 expm(Q * mission), e_0 the first state. Which states
        communicate is read from the rates above 0, exactly: on each closed
        class of states reached from the first state pi is that class's
        stationary vector times the probability of ending in the class, and
        pi is 0 on the other states. For an irreducible chain this is its
        unique stationary vector; a chain without transitions stays in its
        first state. Each class's vector comes from a subtraction-free state
        reduction, so every probability keeps its relative digits however
        small it is (the all-down state of a redundant group, 1e-18 beside
        1). The transient comes from the exponential series of the
        stochastic matrix I + Q / (largest exit rate), summed and squared
        with nothing subtracted, so each state's probability at the mission
        keeps its relative digits too. a_inf and a_mission are each taken
        from the smaller side: the sum over the up states where it is at most
        the sum over the others, else 1 minus the sum over the others. So
        both lie in [0, 1] (a sum of rounded probabilities near 1 once read
        1 + 2e-16), and where one is near 1 its complement 1 - a keeps the
        digits of the down states' probabilities down to the rounding of a
        number near 1.

    Raises
    ------
    ValueError
        For no states or more than ``MAX_STATES``, a repeated or unknown
        label, a rate that is negative or not finite, rates out of one state
        that add up beyond the range of floats, a mission or hours per year
        that is not a finite number > 0, and a chain whose fastest exit rate
        times the mission exceeds ``MAX_TRANSITIONS`` (all before any work).
    TypeError
        For hours_yr or a rate that is not a real number, a complex mission,
        states, transitions or up_states that are not sequences (a text among
        them), a transition that is not a (from, to, rate) triple, and a label
        that cannot key the states (a list, say).
    KeyboardInterrupt
        On Ctrl-C; the solve answers within about 0.1 s.
    """
    import numpy as np

    from quorvel.core import _markov

    states = _listed(states, "states")
    if not states:
        raise ValueError(tx("core.markov.no_states"))
    if len(states) > MAX_STATES:
        raise ValueError(tx("core.markov.too_many_states").format(MAX_STATES, len(states)))
    transitions = _listed(transitions, "transitions")
    q, index = _generator(states, transitions)
    up = _listed(up_states, "up_states")
    for i, label in enumerate(up):
        _check_label(label, f"up_states[{i}]")
        if label not in index:
            raise ValueError(tx("core.markov.state_unknown").format(label))
    t = _positive(mission, "core.markov.mission_must_be", "mission")
    hy = _hours_per_year(hours_yr)
    exits = -q.diagonal()
    if not np.all(np.isfinite(exits)):
        raise ValueError(tx("core.markov.exit_rates_overflow").format(states[int(np.argmin(np.isfinite(exits)))]))
    # The exponential squares once per doubling of (fastest exit rate x
    # mission); that number also bounds the work.
    span = float(exits.max()) * t
    if not span <= MAX_TRANSITIONS:
        raise ValueError(tx("core.markov.too_many_transitions").format(span, MAX_TRANSITIONS))
    n = len(states)
    pi, _, _, a_inf, a_mission = _markov.solve(q.ravel(), n, t, [index[label] for label in up])
    return MarkovResult(
        states=states,
        up_states=up,
        pi={label: float(pi[i]) for label, i in index.items()},
        a_inf=a_inf,
        a_mission=a_mission,
        mission=t,
        hours_yr=hy,
        source_desc=source_desc,
    )


def _stage_count(beta, k):
    """k when given (1..100), else round(1/CV^2) of the Weibull law, clamped."""
    if k is not None:
        if isinstance(k, bool) or not isinstance(k, numbers.Real):
            raise TypeError(f"k must be a whole number or None, not {type(k).__name__}")
        if not isinstance(k, numbers.Integral) and not float(k).is_integer():
            raise ValueError(tx("core.markov.stages_must_be").format(_K_MAX))
        kk = int(k)
        if not 1 <= kk <= _K_MAX:
            raise ValueError(tx("core.markov.stages_must_be").format(_K_MAX))
        return kk
    try:
        g1 = math.gamma(1.0 + 1.0 / beta)
        g2 = math.gamma(1.0 + 2.0 / beta)
        cv2 = g2 / (g1 * g1) - 1.0
    except OverflowError:
        # small beta: 1 + CV^2 = Gamma(1 + 2/beta) / Gamma(1 + 1/beta)^2
        # through the logarithms; the ratio is huge and one stage the nearest
        log_ratio = math.lgamma(1.0 + 2.0 / beta) - 2.0 * math.lgamma(1.0 + 1.0 / beta)
        cv2 = math.expm1(log_ratio) if log_ratio < 700.0 else math.inf
    if not cv2 > 0.0:
        return _K_MAX
    ratio = 1.0 / cv2
    return max(1, min(_K_MAX, round(ratio))) if math.isfinite(ratio) else _K_MAX


def _weibull_mean(beta, eta):
    """eta * Gamma(1 + 1/beta), inf where it passes the range of floats."""
    try:
        return eta * math.gamma(1.0 + 1.0 / beta)
    except OverflowError:
        return math.inf


def _hazard(beta, eta, t):
    """(beta/eta) * (max(t, 1e-12)/eta)**(beta - 1), inf where it overflows: the
    gate's reading of the failure rate."""
    try:
        return (beta / eta) * (max(t, _T_FLOOR) / eta) ** (beta - 1.0)
    except OverflowError:
        return math.inf


def _method1(beta, eta, mttr, mission):
    """The two-state machine with the calendar-age Weibull hazard on 241 points.

    The equation is linear, so it is solved from one grid time to the next in
    closed form up to one integral, taken in C++ on a logarithmic scale of
    the time before the step's end; its work grows only with the logarithm
    of the failure rate times the step (quorvel.core._markov.method1).
    """
    import numpy as np

    from quorvel.core import _markov

    # at a mission near the largest float numpy's linspace overflows on its
    # way to the last point, which it then sets to the mission itself: the
    # grid is right, and its warning not the caller's
    with np.errstate(over="ignore"):
        grid = np.linspace(0.0, mission, _M1_POINTS)
    a = np.array(_markov.method1(beta, eta, mttr, grid))
    if not np.all(np.isfinite(a)):
        raise ValueError(tx("core.markov.method1_no_solution").format(mission))
    return grid, np.clip(a, 0.0, 1.0)


def solve_wearout(beta, eta, mttr, mission, hours_yr=8760.0, k=None, lam_desc="", mu_desc=""):
    """Availability of a wearing repairable machine by the two Markov methods.

    Parameters
    ----------
    beta : float
        Weibull shape of the machine's life (finite, > 0).
    eta : float
        Weibull scale, hours (finite, > 0).
    mttr : float
        Mean time to repair, hours (finite, > 0).
    mission : float
        Mission time, hours (finite, > 0).
    hours_yr : float
        Hours per year (finite, > 0).
    k : int or None
        Erlang stages of Method 2 (1 to 100); None chooses round(1/CV^2) of
        the Weibull law, clamped to [1, 100].
    lam_desc : str
        Description of the failure-rate source.
    mu_desc : str
        Description of the repair-rate source.

    Returns
    -------
    WearoutResult
        mttf, Method 1's A(t) on 241 points and its value at the mission, and
        Method 2's stage chain (None for beta <= 1, with a warning). Method 1
        is exact up to one integral per grid step, taken to about 1e-13
        relative, with the Weibull hazard itself from age 0 (no floor in
        hours, so the same machine in other units of time gives the same
        A(t)); a small unavailability 1 - A (up to 2^-10) is carried by
        its own recursion, so it keeps its relative digits down to the
        rounding of A itself. Its work grows with the logarithm of the
        failure rate times the step only, so no scale or mission needs a
        bound of its own.

    Raises
    ------
    ValueError
        For beta, eta, mttr, mission or hours_yr that are not finite numbers
        > 0, k outside 1 to 100, a mean life or a failure rate on [0, mission]
        beyond the range of floats (refused before any work), Method 1's
        equation without a finite answer, and the refusals of
        ``solve_chain`` for Method 2's chain.
    TypeError
        For hours_yr, or a k other than None, that is not a number, and a
        complex beta, eta, mttr or mission.
    """
    b = _positive(beta, "core.markov.weibull_shape_must_be", "beta")
    e = _positive(eta, "core.markov.weibull_scale_must_be", "eta")
    r = _positive(mttr, "core.markov.mttr_must_be", "mttr")
    t = _positive(mission, "core.markov.mission_must_be", "mission")
    hy = _hours_per_year(hours_yr)
    mttf = _weibull_mean(b, e)
    if not (math.isfinite(mttf) and mttf > 0.0):
        raise ValueError(tx("core.markov.mean_life_out_of_range").format(b, e))
    # The failure rate is monotone in the age: finite at 1e-12 h and at the
    # mission, or beyond the range of floats.
    if not all(math.isfinite(_hazard(b, e, x)) for x in (_T_FLOOR, t)):
        raise ValueError(tx("core.markov.hazard_out_of_range").format(t, b, e))
    kk = _stage_count(b, k)
    grid, a = _method1(b, e, r, t)
    out = WearoutResult(
        beta=b, eta=e, mttr=r, mission=t, hours_yr=hy, mttf=mttf, k=kk,
        m1_a_mission=float(a[-1]), m1_grid_t=[float(x) for x in grid], m1_grid_a=[float(x) for x in a],
        m2_chain=None, m2_a_mission=None, m2_a_inf=None, lam_desc=lam_desc, mu_desc=mu_desc,
    )
    if b <= 1.0:
        out.warnings.append(tx("core.markov.no_stage_chain"))
        return out
    nu = kk / mttf
    mu = 1.0 / r
    labels = [tx("core.markov.stage_n").format(i) for i in range(1, kk + 1)]
    down = tx("core.markov.down")
    transitions = [(labels[i], labels[i + 1], nu) for i in range(kk - 1)]
    transitions += [(labels[-1], down, nu), (down, labels[0], mu)]
    desc = tx("core.markov.erlang_source").format(k=kk, lam=lam_desc, mu=mu_desc)
    chain = solve_chain(labels + [down], transitions, labels, t, hy, source_desc=desc)
    out.m2_chain = chain
    out.m2_a_mission = chain.a_mission
    out.m2_a_inf = chain.a_inf
    return out
