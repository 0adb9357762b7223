"""The Markov solver layer: chains solved against a generator and expm built
here, and the wear-out machine's two methods against closed forms and an
independent ODE solution."""
import math
import time
import warnings
from decimal import Decimal

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm, null_space

from quorvel.core import markov
from quorvel.text import tx


def test_constants_and_records():
    assert markov.JUMP_BUDGET == 1_000_000
    w = markov.WearoutResult(1, 2, 3, 4, 5, 6, 7, 8, [], [], None, None, None, "", "")
    assert w.warnings == [] and w.warnings is not markov.WearoutResult(*([0] * 15)).warnings
    w.m2_chain = "x"  # the page changes the record in place
    assert w.m2_chain == "x"


def test_solve_chain_matches_generator_and_expm():
    states = ["A", "B", "C"]
    trans = [("A", "B", 0.01), ("B", "C", 0.02), ("C", "A", 0.5), ("B", "A", 0.1), ("A", "B", 0.005)]
    res = markov.solve_chain(states, trans, ["A", "B"], 300.0, 8760.0, source_desc="here")
    q = np.zeros((3, 3))
    for s, d, r in trans:
        q[states.index(s), states.index(d)] += r
    np.fill_diagonal(q, -q.sum(axis=1))
    pi = null_space(q.T)[:, 0]
    pi = pi / pi.sum()
    assert [res.pi[s] for s in states] == pytest.approx(pi, abs=1e-13)
    assert res.a_inf == pytest.approx(pi[0] + pi[1], abs=1e-13)
    p = expm(q * 300.0)[0]
    assert res.a_mission == pytest.approx(p[0] + p[1], abs=1e-13)
    assert (res.states, res.up_states, res.mission, res.hours_yr, res.source_desc) == (
        states, ["A", "B"], 300.0, 8760.0, "here")


@pytest.mark.parametrize("states,trans,up,mission,key", [
    ([], [], [], 10.0, "core.markov.no_states"),
    (["A", "A"], [], ["A"], 10.0, "core.markov.state_repeated"),
    (["A", "B"], [("A", "C", 1.0)], ["A"], 10.0, "core.markov.state_unknown"),
    (["A", "B"], [("A", "B", 1.0)], ["Z"], 10.0, "core.markov.state_unknown"),
    (["A", "B"], [("A", "B", -1.0)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", math.nan)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", math.inf)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", 1.0)], ["A"], 0.0, "core.markov.mission_must_be"),
    (["A", "B"], [("A", "B", 1.0)], ["A"], math.nan, "core.markov.mission_must_be"),
])
def test_solve_chain_refusals(states, trans, up, mission, key):
    with pytest.raises(ValueError) as e:
        markov.solve_chain(states, trans, up, mission, 8760.0)
    head = tx(key).split("{")[0]
    assert str(e.value).startswith(head)


RATES = [("up", "down", 1 / 5000.0), ("down", "up", 1 / 24.0)]


@pytest.mark.parametrize("hours_yr, error", [
    (-1.0, ValueError), (0.0, ValueError), (math.nan, ValueError), (math.inf, ValueError),
    (Decimal("NaN"), ValueError), (Decimal("-1"), ValueError),
    ([8760.0], TypeError), ("8760", TypeError), (None, TypeError), (True, TypeError), (np.ones(2), TypeError),
])
def test_hours_per_year_must_be_a_finite_number_above_0(hours_yr, error):
    # failures and maintenance per year are read on this scale: a negative or
    # missing one gave negative figures per year
    calls = [lambda: markov.solve_wearout(2.2, 5020.0, 24.0, 8760.0, hours_yr=hours_yr),
             lambda: markov.solve_chain(["up", "down"], RATES, ["up"], 8760.0, hours_yr)]
    for call in calls:
        with pytest.raises(error) as e:
            call()
        if error is ValueError:
            assert str(e.value) == tx("core.markov.hours_per_year_must_be")
        else:
            assert str(e.value).startswith("hours_yr must be a real number")


def test_hours_per_year_given_as_any_real_number_are_kept_as_a_float():
    res = markov.solve_chain(["up", "down"], RATES, ["up"], 8760.0, Decimal("8760"))
    assert res.hours_yr == 8760.0 and type(res.hours_yr) is float
    assert markov.solve_wearout(2.2, 5020.0, 24.0, 8760.0, hours_yr=np.int64(8000)).hours_yr == 8000.0


def test_wearout_beta_one_is_the_two_state_machine():
    eta, mttr, mission = 500.0, 20.0, 3000.0
    res = markov.solve_wearout(1.0, eta, mttr, mission, lam_desc="L", mu_desc="M")
    lam, mu = 1.0 / eta, 1.0 / mttr
    t = np.array(res.m1_grid_t)
    closed = mu / (lam + mu) + lam / (lam + mu) * np.exp(-(lam + mu) * t)
    assert len(t) == 241 and t[0] == 0.0 and t[-1] == mission
    assert np.max(np.abs(np.array(res.m1_grid_a) - closed)) < 1e-8
    assert res.m1_a_mission == res.m1_grid_a[-1]
    assert res.mttf == pytest.approx(eta, rel=1e-15)
    # no stage chain for a failure rate that does not grow
    assert res.m2_chain is None and res.m2_a_mission is None and res.m2_a_inf is None
    assert res.warnings == [tx("core.markov.no_stage_chain")]
    assert (res.lam_desc, res.mu_desc) == ("L", "M")


def test_wearout_method1_against_an_independent_ode():
    beta, eta, mttr, mission = 2.5, 1000.0, 50.0, 4000.0
    res = markov.solve_wearout(beta, eta, mttr, mission)

    def rhs(t, a):
        lam = beta / eta * (max(t, 1e-12) / eta) ** (beta - 1)
        return [(1 - a[0]) / mttr - lam * a[0]]

    ref = solve_ivp(rhs, (0, mission), [1.0], method="DOP853", t_eval=res.m1_grid_t, rtol=1e-12, atol=1e-14)
    assert np.max(np.abs(np.array(res.m1_grid_a) - ref.y[0])) < 1e-8


def test_wearout_stage_chain_method2():
    beta, eta, mttr = 2.5, 1000.0, 50.0
    res = markov.solve_wearout(beta, eta, mttr, 4000.0, hours_yr=8000.0)
    g1, g2 = math.gamma(1 + 1 / beta), math.gamma(1 + 2 / beta)
    k = round(1 / (g2 / g1**2 - 1))
    assert res.k == k == 5 and res.mttf == pytest.approx(eta * g1, rel=1e-15)
    chain = res.m2_chain
    assert len(chain.states) == k + 1 and chain.up_states == chain.states[:k]
    # an Erlang-k up time of mean mttf then a repair of mean mttr
    assert res.m2_a_inf == chain.a_inf == pytest.approx(res.mttf / (res.mttf + mttr), rel=1e-12)
    assert res.m2_a_mission == chain.a_mission and chain.hours_yr == 8000.0
    assert res.warnings == []
    assert markov.solve_wearout(beta, eta, mttr, 4000.0, k=1).m2_chain.states == ["U1", "F"]


@pytest.mark.parametrize("args,key", [
    ((0.0, 1000.0, 50.0, 100.0), "core.markov.weibull_shape_must_be"),
    ((math.nan, 1000.0, 50.0, 100.0), "core.markov.weibull_shape_must_be"),
    ((2.0, -1.0, 50.0, 100.0), "core.markov.weibull_scale_must_be"),
    ((2.0, math.inf, 50.0, 100.0), "core.markov.weibull_scale_must_be"),
    ((2.0, 1000.0, 0.0, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, -5.0, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, math.nan, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, 50.0, 0.0), "core.markov.mission_must_be"),
])
def test_wearout_refusals(args, key):
    with pytest.raises(ValueError, match="^" + tx(key).split("{")[0].replace("(", r"\(")):
        markov.solve_wearout(*args)


@pytest.mark.parametrize("k", [0, 101, 2.5, math.nan])
def test_wearout_refuses_stage_counts(k):
    with pytest.raises(ValueError):
        markov.solve_wearout(2.0, 1000.0, 50.0, 100.0, k=k)


@pytest.mark.parametrize("k", [True, "3", [3]])
def test_wearout_names_stage_counts_that_are_no_numbers(k):
    with pytest.raises(TypeError, match="^k must be a whole number or None"):
        markov.solve_wearout(2.0, 1000.0, 50.0, 100.0, k=k)


# ---- bounded work and refusals before the solver runs ----

def _birth_death(n, up_rate=0.3, down_rate=0.7):
    """A reversible chain 0 <-> 1 <-> ... <-> n-1 with state-dependent rates."""
    states = [f"s{i}" for i in range(n)]
    trans = [(states[i], states[i + 1], up_rate * (1 + i % 3)) for i in range(n - 1)]
    trans += [(states[i + 1], states[i], down_rate * (1 + i % 5)) for i in range(n - 1)]
    return states, trans


def _reference(states, trans, t):
    """(pi, p(t) from state 0) of a reversible chain through the symmetric
    eigendecomposition of D^1/2 Q D^-1/2 (independent of any expm)."""
    n = len(states)
    q = np.zeros((n, n))
    for s, d, r in trans:
        q[states.index(s), states.index(d)] += r
    np.fill_diagonal(q, -q.sum(axis=1))
    # detailed balance: pi[i+1] / pi[i] = q[i, i+1] / q[i+1, i]
    logpi = np.concatenate([[0.0], np.cumsum(np.log(np.diag(q, 1)) - np.log(np.diag(q, -1)))])
    pi = np.exp(logpi - logpi.max())
    pi /= pi.sum()
    d = np.sqrt(pi)
    lam, v = np.linalg.eigh((d[:, None] * q) / d[None, :])
    # the stationary mode is exactly 0 and every other one negative (eigh
    # leaves them a few ulps off, which a long mission would amplify)
    lam = np.minimum(lam, 0.0)
    lam[np.argmax(lam)] = 0.0
    p = (v * np.exp(lam * t)) @ v.T
    return pi, (p[0] / d[0]) * d


def test_chain_states_are_capped_before_any_work():
    assert markov.MAX_STATES == 500
    states, trans = _birth_death(501)
    with pytest.raises(ValueError) as e:
        markov.solve_chain(states, trans, states[:100], 10.0, 8760.0)
    assert str(e.value) == tx("core.markov.too_many_states").format(500, 501)
    # the cap itself is solved, and right
    states, trans = _birth_death(500)
    res = markov.solve_chain(states, trans, states[:250], 50.0, 8760.0)
    pi, p = _reference(states, trans, 50.0)
    assert res.a_inf == pytest.approx(pi[:250].sum(), abs=1e-12)
    assert res.a_mission == pytest.approx(p[:250].sum(), abs=1e-11)


@pytest.mark.parametrize("t", [0.5, 40.0, 1e4, 1e9, 1e15])
def test_transient_stays_a_distribution_after_many_squarings(t):
    # Scaling and squaring doubles a rounding error in a row's sum with
    # every squaring: scipy's expm read 1.006 for a row sum after 48 of
    # them. The solver brings each row back to sum 1 before squaring it.
    states, trans = _birth_death(40)
    res = markov.solve_chain(states, trans, states[:15], t, 8760.0)
    pi, p = _reference(states, trans, t)
    assert res.a_mission == pytest.approx(p[:15].sum(), abs=1e-12)
    assert res.a_inf == pytest.approx(pi[:15].sum(), abs=1e-13)


@pytest.mark.parametrize("trans,mission,key,fields", [
    # a_inf was NaN for a rate of 1e308, a_mission NaN for a mission of 1e308
    ([("A", "B", 1e308), ("B", "A", 1.0)], 10.0, "core.markov.too_many_transitions", (math.inf, 2.0**64)),
    ([("A", "B", 1.0), ("B", "A", 1.0)], 1e308, "core.markov.too_many_transitions", (1e308, 2.0**64)),
    ([("A", "B", 1e6), ("B", "A", 1.0)], 1e14, "core.markov.too_many_transitions", (1e20, 2.0**64)),
    # two rates out of A that add up beyond the largest float
    ([("A", "B", 1e308), ("A", "C", 1e308), ("B", "A", 1.0), ("C", "A", 1.0)], 1e-300,
     "core.markov.exit_rates_overflow", ("A",)),
])
def test_rates_and_missions_beyond_what_can_be_followed_are_refused(trans, mission, key, fields):
    states = sorted({s for s, _, _ in trans} | {d for _, d, _ in trans})
    with pytest.raises(ValueError) as e:
        markov.solve_chain(states, trans, ["A"], mission, 8760.0)
    assert str(e.value) == tx(key).format(*fields)


def test_a_fast_rate_over_a_short_mission_is_solved():
    # 1e308 per hour for 1e-300 hours: 1e8 transitions, well within the cap;
    # the steady state is solved on the rates over their largest
    res = markov.solve_chain(["A", "B"], [("A", "B", 1e308), ("B", "A", 1.0)], ["B"], 1e-300, 8760.0)
    assert res.a_inf == pytest.approx(1.0, abs=1e-15) and res.pi["A"] == pytest.approx(0.0, abs=1e-15)
    assert res.a_mission == pytest.approx(1.0, abs=1e-15)
    span = 2.0**64  # the cap itself is accepted
    assert markov.solve_chain(["A", "B"], [("A", "B", 1.0), ("B", "A", 1.0)], ["A"], span, 8760.0).a_mission == \
        pytest.approx(0.5, abs=1e-15)


def test_a_chain_at_the_cap_answers_ctrl_c(keyboard_interrupt_after):
    # 500 states over 2^64 transitions of the fastest: about 60 squarings of
    # a 500 x 500 matrix, seconds of work, polled between panels of rows
    states, trans = _birth_death(500)
    fastest = max(0.3 * 3 + 0.7 * 5, 0.7 * 5 + 0.3 * 3)
    start = time.thread_time()
    with keyboard_interrupt_after(0.2), pytest.raises(KeyboardInterrupt):
        for _ in range(5):
            markov.solve_chain(states, trans, states[:10], 2.0**64 / fastest, 8760.0)
    assert time.thread_time() - start < 1.0


@pytest.mark.parametrize("args,key,fields", [
    # Gamma(1001) and Gamma(3) * 1e308 overflow: "math range error" or an inf mean life
    ((1e-3, 1000.0, 50.0, 100.0), "core.markov.mean_life_out_of_range", (1e-3, 1000.0)),
    ((0.5, 1e308, 50.0, 100.0), "core.markov.mean_life_out_of_range", (0.5, 1e308)),
    # the failure rate at the mission overflows
    ((2.5, 1000.0, 50.0, 1e308), "core.markov.hazard_out_of_range", (1e308, 2.5, 1000.0)),
])
def test_wearout_values_without_finite_answers_are_refused(args, key, fields):
    with pytest.raises(ValueError) as e:
        markov.solve_wearout(*args)
    assert str(e.value) == tx(key).format(*fields)


def test_small_shapes_choose_one_stage():
    # Gamma(1 + 2/beta) overflows for beta = 0.01 while the mean life does
    # not: the coefficient of variation is taken through log-gammas
    res = markov.solve_wearout(0.01, 1e-40, 50.0, 100.0)
    assert res.k == 1 and res.mttf == pytest.approx(1e-40 * math.gamma(101.0), rel=1e-13)
    assert res.m2_chain is None


def test_method1_answers_where_a_step_solver_could_not_follow():
    # a 1e200 h mission: the old step-by-step integrator needed steps finer
    # than the spacing of floats there and refused; the closed form per step
    # has no such limit. The rate is then about 1.6e-102 per hour, so A stays
    # at the quasi-steady mu / (mu + lambda), 1 to the last digit.
    res = markov.solve_wearout(0.5, 1000.0, 10.0, 1e200)
    assert res.m1_a_mission == 1.0 and min(res.m1_grid_a) > 0.99


# ---- the steady state is the limit of the chain started in its first state ----

def _q(states, trans):
    q = np.zeros((len(states), len(states)))
    for s, d, r in trans:
        q[states.index(s), states.index(d)] += r
    np.fill_diagonal(q, -q.sum(axis=1))
    return q


@pytest.mark.parametrize("trans,up,pi", [
    # the chain: from a, it ends in b with probability 1e-3/3e-3 and
    # in c with 2/3, so the long-run availability over {a, b} is 1/3
    ([("a", "b", 1e-3), ("a", "c", 2e-3)], ["a", "b"], {"a": 0.0, "b": 1 / 3, "c": 2 / 3}),
    # no transitions at all: the chain stays in its first state
    ([], ["a"], {"a": 1.0, "b": 0.0, "c": 0.0}),
    ([], ["b", "c"], {"a": 1.0, "b": 0.0, "c": 0.0}),
    # the start in a closed class of its own; the others never reached
    ([("a", "b", 1.0), ("b", "a", 3.0), ("c", "a", 1.0)], ["a"], {"a": 0.75, "b": 0.25, "c": 0.0}),
    # arrows are read from the rates above 0, however small
    ([("a", "b", 1e-300), ("a", "c", 3e-300)], ["b"], {"a": 0.0, "b": 0.25, "c": 0.75}),
    # a transient state first, then an absorbing one and a cycle
    ([("a", "b", 1.0), ("a", "c", 1.0), ("c", "b", 2.0), ("b", "c", 2.0), ("a", "c", 2.0)], ["b"],
     {"a": 0.0, "b": 0.5, "c": 0.5}),
])
def test_steady_state_of_reducible_chains_is_the_limit_from_the_start(trans, up, pi):
    states = ["a", "b", "c"]
    res = markov.solve_chain(states, trans, up, 500.0, 8760.0)
    assert res.pi == pytest.approx(pi, abs=1e-15)
    assert res.a_inf == pytest.approx(sum(pi[s] for s in up), abs=1e-15)
    # the availability at a mission tends to it as the mission grows
    q = _q(states, trans)
    if q.any():
        t = 1e6 / np.abs(q[q != 0]).min()
        assert markov.solve_chain(states, trans, up, t, 8760.0).a_mission == pytest.approx(res.a_inf, abs=1e-9)


def test_absorption_with_rates_many_orders_apart():
    # a and b trade places at 1e300 and 1e-300 per hour; a leaves for the
    # class {c, d} at 1 per hour, b for the absorbing e at 3e-300. From a the
    # chain reaches b with probability 1 - 1e-300, and from b returns to a
    # with probability 1/4: it ends in {c, d} with probability
    # 1e-300 / (1 - 1/4), where {c, d} has its own steady state (0.6, 0.4).
    # Solving (I - P) H = P_C lost every digit there (1 - (1 - 1e-300)).
    states = ["a", "b", "c", "d", "e"]
    trans = [("a", "b", 1e300), ("b", "a", 1e-300), ("a", "c", 1.0), ("b", "e", 3e-300), ("c", "d", 2.0),
             ("d", "c", 3.0)]
    res = markov.solve_chain(states, trans, ["c", "d"], 1e-290, 8760.0)
    into_cd = 1e-300 / 0.75
    assert res.pi["c"] == pytest.approx(0.6 * into_cd, rel=1e-14)
    assert res.pi["d"] == pytest.approx(0.4 * into_cd, rel=1e-14)
    assert res.pi["e"] == 1.0 and res.pi["a"] == res.pi["b"] == 0.0
    # with e gone, {c, d} is the one class reached
    res = markov.solve_chain(states[:4], trans[:3] + trans[4:], ["c"], 1e-290, 8760.0)
    assert res.pi == pytest.approx({"a": 0.0, "b": 0.0, "c": 0.6, "d": 0.4}, abs=1e-15)


def _random_chain(rng, n, density):
    states = [f"s{i}" for i in range(n)]
    arrows = rng.random((n, n)) < density
    np.fill_diagonal(arrows, False)
    rates = rng.uniform(0.5, 2.0, (n, n))
    trans = [(states[i], states[j], float(rates[i, j])) for i in range(n) for j in range(n) if arrows[i, j]]
    return states, trans


def test_random_reducible_chains_against_the_long_run_of_expm():
    # sparse random chains: absorbing states, several closed classes,
    # transient states and states never reached. e_0 expm(Q t) is taken at
    # 60 times the slowest decay time of Q (its nonzero eigenvalue nearest 0),
    # where it has reached its limit to e^-60.
    rng = np.random.default_rng(120)
    several = 0
    for _ in range(150):
        states, trans = _random_chain(rng, int(rng.integers(2, 13)), rng.uniform(0.05, 0.4))
        up = states[: len(states) // 2 + 1]
        res = markov.solve_chain(states, trans, up, 1.0, 8760.0)
        q = _q(states, trans)
        decay = np.abs(np.linalg.eigvals(q).real)
        slowest = decay[decay > 1e-9].min() if (decay > 1e-9).any() else 1.0
        limit = expm(q * (60.0 / slowest))[0]
        assert [res.pi[s] for s in states] == pytest.approx(limit, abs=1e-10)
        assert res.a_inf == pytest.approx(limit[: len(up)].sum(), abs=1e-10)
        several += len(null_space(q.T)[0]) > 1
    assert several > 50  # most of them have more than one stationary vector


def test_irreducible_chains_keep_their_stationary_vector():
    # dense random chains are irreducible: the unique solution of pi Q = 0,
    # as the minimum-norm least-squares solution gave it before
    rng = np.random.default_rng(7)
    for n in (2, 5, 30):
        states, trans = _random_chain(rng, n, 1.0)
        q = _q(states, trans)
        res = markov.solve_chain(states, trans, states[:1], 10.0, 8760.0)
        a = np.vstack([q.T / np.abs(q).max(), np.ones(n)])
        b = np.zeros(n + 1)
        b[-1] = 1.0
        old = np.linalg.lstsq(a, b, rcond=None)[0]
        assert [res.pi[s] for s in states] == pytest.approx(old / old.sum(), abs=1e-13)


# ---- small steady-state probabilities keep their relative digits ----

def _repairable_group(k, crews, lam, mu):
    """k units failing at lam each, repaired at mu by `crews` crews: states
    '0'..'k' failed units, and the birth-death closed form pi_i (mpmath, 40
    digits): pi_i / pi_0 = prod over j < i of (k - j) lam / (min(j + 1, crews) mu)."""
    import mpmath as mp

    mp.mp.dps = 40
    states = [str(i) for i in range(k + 1)]
    trans = [(states[i], states[i + 1], (k - i) * lam) for i in range(k)]
    trans += [(states[i + 1], states[i], min(i + 1, crews) * mu) for i in range(k)]
    w = [mp.mpf(1)]
    for j in range(k):
        w.append(w[-1] * (k - j) * mp.mpf(lam) / (min(j + 1, crews) * mp.mpf(mu)))
    total = mp.fsum(w)
    return states, trans, [float(x / total) for x in w]


@pytest.mark.parametrize("k,crews,lam,repair_h", [
    # the groups: the all-down probability was 0.0 for 5.56e-18 and
    # 6.4e-17 for 1.9e-22
    (2, 1, 1e-7, 1 / 60), (3, 2, 2e-7, 0.25),
    (2, 1, 1e-9, 1 / 60), (2, 2, 1e-5, 8.0), (3, 1, 1e-3, 24.0), (4, 2, 1e-6, 72.0),
    (4, 1, 1e-9, 0.5), (6, 3, 1e-4, 1 / 60), (3, 3, 1e-3, 1.0),
])
def test_rare_states_of_a_repairable_group_keep_their_digits(k, crews, lam, repair_h):
    states, trans, pi = _repairable_group(k, crews, lam, 1.0 / repair_h)
    res = markov.solve_chain(states, trans, states[:-1], 1000.0, 8760.0)
    assert [res.pi[s] for s in states] == pytest.approx(pi, rel=1e-13, abs=0.0)
    # listed with the all-down state first: the same vector, from the start
    # that is rarest
    res = markov.solve_chain(states[::-1], trans, states[:-1], 1000.0, 8760.0)
    assert [res.pi[s] for s in states] == pytest.approx(pi, rel=1e-13, abs=0.0)


@pytest.mark.parametrize("k,crews,lam,repair_h,mission", [
    # the all-down probability at the mission, read as the availability of
    # the chain whose only "up" state is all-down: a Pade exponential left
    # it its absolute rounding (5.6e-18 beside 1 read 0 or 1e-17)
    (2, 1, 1e-7, 1 / 60, 8760.0), (3, 2, 2e-7, 0.25, 87600.0), (2, 1, 1e-9, 1 / 60, 1.0 / 3600.0),
    (2, 2, 1e-5, 8.0, 24.0), (4, 1, 1e-9, 0.5, 1e6), (6, 3, 1e-4, 1 / 60, 1e-3),
])
def test_a_rare_state_at_the_mission_keeps_its_digits(k, crews, lam, repair_h, mission):
    import mpmath as mp

    states, trans, _ = _repairable_group(k, crews, lam, 1.0 / repair_h)
    res = markov.solve_chain(states, trans, states[-1:], mission, 8760.0)
    mp.mp.dps = 40
    q = mp.matrix(len(states), len(states))
    for s, d, r in trans:
        q[states.index(s), states.index(d)] += mp.mpf(r)
    for i in range(len(states)):
        q[i, i] = -mp.fsum(q[i, j] for j in range(len(states)) if j != i)
    exact = float(mp.expm(q * mission)[0, len(states) - 1])
    assert res.a_mission == pytest.approx(exact, rel=1e-12, abs=0.0)


def test_availabilities_of_repairable_groups_stay_within_one():
    # a_inf, the sum of the up states' probabilities, read 1.0000000000000002
    # for 62 of these 400 groups (1 - a_inf = -2.2e-16, where the all-down
    # probability is 1e-18): both availabilities come from the smaller side
    import mpmath as mp

    rng = np.random.default_rng(5)
    for _ in range(400):
        k = int(rng.integers(2, 40))
        lam, mu = 10 ** rng.uniform(-10, -3), 1.0 / 10 ** rng.uniform(-1.8, 2)
        states, trans, _ = _repairable_group(k, k, lam, mu)
        res = markov.solve_chain(states, trans, states[:-1], 10 ** rng.uniform(-3, 6), 8760.0)
        assert 0.0 <= res.a_inf <= 1.0 and 0.0 <= res.a_mission <= 1.0
        # every unit has its own crew: the units are independent, and the
        # all-down probability is (lam / (lam + mu))^k
        exact = float((mp.mpf(lam) / (mp.mpf(lam) + mp.mpf(mu))) ** k)
        assert 1.0 - res.a_inf == pytest.approx(exact, rel=1e-12, abs=2.0**-53)


def test_a_steady_state_spanning_more_than_the_floats():
    # 300 states whose probabilities fall by 1e-3 from one to the next: pi
    # runs from about 1 to 1e-897, below the smallest double after about 100
    # states. Started in the rarest state the reduction's unnormalised vector
    # would grow to 1e897; it is kept in range as it is built.
    n = 300
    states = [f"s{i}" for i in range(n)]
    trans = [(states[i], states[i + 1], 1e-3) for i in range(n - 1)]
    trans += [(states[i + 1], states[i], 1.0) for i in range(n - 1)]
    expected = [(1 - 1e-3) * 1e-3 ** i for i in range(n)]  # geometric, to 1e-897
    for order in (states, states[::-1]):
        res = markov.solve_chain(order, trans, states[:1], 10.0, 8760.0)
        got = [res.pi[s] for s in states]
        assert got[:100] == pytest.approx(expected[:100], rel=1e-12, abs=0.0)
        assert all(0.0 <= p <= 1e-290 for p in got[110:])


def test_a_general_chain_against_mpmath():
    # a dense chain with rates from 1e-9 to 1e3 per hour and no structure:
    # each stationary probability against the solve of pi Q = 0 at 50 digits
    import mpmath as mp

    rng = np.random.default_rng(2024)
    for n in (4, 7, 12):
        states = [f"s{i}" for i in range(n)]
        rates = 10.0 ** rng.uniform(-9, 3, (n, n))
        trans = [(states[i], states[j], float(rates[i, j])) for i in range(n) for j in range(n) if i != j]
        res = markov.solve_chain(states, trans, states[:1], 10.0, 8760.0)
        mp.mp.dps = 50
        q = mp.matrix(n, n)
        for s, d, r in trans:
            q[states.index(s), states.index(d)] += mp.mpf(r)
        for i in range(n):
            q[i, i] = -mp.fsum(q[i, j] for j in range(n) if j != i)
        a = q.T
        for j in range(n):  # the last balance equation replaced by sum(pi) = 1
            a[n - 1, j] = 1
        b = mp.matrix([0] * (n - 1) + [1])
        pi = mp.lu_solve(a, b)
        assert [res.pi[s] for s in states] == pytest.approx([float(x) for x in pi], rel=1e-12, abs=0.0)


def test_stationary_work_on_a_chain_at_the_cap_is_cheap():
    # the steady state of 500 states is a small share of a solve: the chain's
    # work is the matrix exponential's
    states, trans = _birth_death(500)
    start = time.thread_time()
    markov.solve_chain(states, trans, states[:10], 1e-9, 8760.0)
    assert time.thread_time() - start < 1.0


# ---- Method 1 in closed form per step ----

def _method1_exact(beta, eta, mttr, t, unavailability=False):
    """A(t) of Method 1 as one integral at 30 digits: A(t) = e^-D(0) +
    (1/mttr) * integral of e^-D(s) over [0, t], D(s) = (t - s)/mttr + H(t) -
    H(s), H(s) = (s/eta)^beta the integral of the hazard; or 1 - A(t)
    at 40 digits as the integral of lambda(s) e^-D(s) over [0, t] (no 1 minus
    a number near 1)."""
    import mpmath as mp

    mp.mp.dps = 40 if unavailability else 30
    b, e, r, t = mp.mpf(beta), mp.mpf(eta), mp.mpf(mttr), mp.mpf(t)

    def H(s):
        return (s / e) ** b

    def D(s):
        return (t - s) / r + H(t) - H(s)

    k = 1 / r + b / e * (t / e) ** (b - 1)  # the layer before t is about 1/k wide
    pts = [0, t * mp.mpf("1e-12"), t * mp.mpf("1e-6"), t / 2] + [t - mp.mpf(10) ** j / k for j in range(6, -3, -1)
                                                 if t - mp.mpf(10) ** j / k > t / 2] + [t]
    if unavailability:
        return float(mp.quad(lambda s: b / e * (s / e) ** (b - 1) * mp.e ** (-D(s)), pts))
    return float(mp.e ** (-D(0)) + mp.quad(lambda s: mp.e ** (-D(s)), pts) / r)


@pytest.mark.parametrize("beta,eta,mttr,mission", [
    (2.5, 1000.0, 50.0, 4000.0),
    # a scale of 1 h over a year: a failure rate of 1e5 per hour at the end
    (2.2, 1.0, 24.0, 8760.0),
    (5.0, 0.1, 24.0, 8760.0),
    # shapes below 1, whose hazard is infinite at 0; missions of seconds
    (0.3, 50.0, 8.0, 6000.0),
    (0.3, 1e6, 1.0 / 60.0, 1.0 / 3600.0),
    (0.5, 1e-3, 1e-4, 1e-6),
])
def test_method1_against_the_exact_integral(beta, eta, mttr, mission):
    res = markov.solve_wearout(beta, eta, mttr, mission)
    for i in (1, 60, 240):
        exact = _method1_exact(beta, eta, mttr, res.m1_grid_t[i])
        assert res.m1_grid_a[i] == pytest.approx(exact, rel=1e-11, abs=1e-300)


@pytest.mark.parametrize("beta", [0.3, 0.7, 1.0, 2.5])
def test_method1_does_not_depend_on_the_unit_of_time(beta):
    # the same machine in hours, seconds, years and micro-hours: every A(t)
    # the same. A hazard floored at 1e-12 h read 1 - A 30 % apart between
    # hours and 2^-20 h for a shape of 0.5 over a few seconds.
    eta, mttr, mission = 20.0, 10.0, 1e-3
    base = markov.solve_wearout(beta, eta, mttr, mission)
    u = 1.0 - np.array(base.m1_grid_a)
    for c in (3600.0, 1.0 / 8760.0, 2.0**-20, 1e-6, 1e6):
        res = markov.solve_wearout(beta, eta * c, mttr * c, mission * c)
        assert 1.0 - np.array(res.m1_grid_a) == pytest.approx(u, rel=1e-9, abs=2.0**-52)


MIN = 1.0 / 60.0


@pytest.mark.parametrize("beta,eta,mttr,mission", [
    # failure rates of 1e-10 to 1e-5 per hour, repairs of a minute to three
    # days, missions of a second to ten years; 1 - A of 1e-13 to 1e-4. Read
    # as 1 minus A's own recursion, U of 1.7e-12 (1e10 h, a minute, a day)
    # was 2 % off, of 2.8e-13 (1e9 h, a minute, a second) 5 %, of 8e-13 (a
    # Weibull law of shape 2 and scale 1e6 h, a minute, a day) 4 %.
    (1.0, 1e10, MIN, 24.0),
    (1.0, 1e9, MIN, 1.0 / 3600.0),
    (1.0, 1e9, 24.0, 8760.0),
    (1.0, 1e5, 72.0, 87600.0),
    (2.0, 1e6, MIN, 24.0),
    (3.5, 1e4, MIN, 24.0),
    (2.0, 1e8, 1.0, 8760.0),
    (0.7, 1e9, 4.0, 8760.0),
])
def test_method1_keeps_the_digits_of_a_small_unavailability(beta, eta, mttr, mission):
    # against lam/(lam + mu) (1 - e^-(lam + mu) t) of the two-state machine for
    # beta = 1, else the integral at 40 digits
    res = markov.solve_wearout(beta, eta, mttr, mission)
    lam, mu = 1.0 / eta, 1.0 / mttr
    for i in (15, 60, 240):
        t = res.m1_grid_t[i]
        exact = (lam / (lam + mu) * -math.expm1(-(lam + mu) * t) if beta == 1.0
                 else _method1_exact(beta, eta, mttr, t, unavailability=True))
        # A is held in a double: its rounding, half a unit of 1, on top
        assert 1.0 - res.m1_grid_a[i] == pytest.approx(exact, rel=1e-9, abs=2.0**-53)


def test_method1_at_the_largest_mission_warns_of_nothing():
    # numpy's linspace warned "overflow encountered in multiply" on its way
    # to a last point it then sets to the mission
    mission = np.finfo(float).max
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        res = markov.solve_wearout(1.0, 1000.0, 5.0, mission)
    assert res.m1_grid_t[-1] == mission and all(math.isfinite(t) for t in res.m1_grid_t)
    assert res.m1_a_mission == pytest.approx(1000.0 / 1005.0, rel=1e-12)


def test_method1_is_cheap_at_any_failure_rate():
    # its work grew with mission / scale: about 0.25 s of processor time for
    # a scale of 1 h over 8760 h (11,600 steps of an implicit solver called
    # back in Python), 0.01 s for a scale of 5000 h. Now any scale costs
    # what a scale of 5000 h costs (within a fifth here).
    markov.solve_wearout(2.2, 5020.0, 24.0, 8760.0)
    cost = {}
    for eta in (5020.0, 1.0, 1e-4):
        start = time.thread_time()
        for _ in range(5):
            markov.solve_wearout(2.2, eta, 24.0, 8760.0)
        cost[eta] = time.thread_time() - start
    assert max(cost.values()) < 3 * cost[5020.0], cost


@pytest.mark.parametrize("states,trans,up,error,text", [
    # Python's own texts once: "float() argument must be a string or a real
    # number", "could not convert string to float", "not enough values to
    # unpack", "'int' object is not iterable", "unhashable type: 'list'"
    (["a", "b"], [("a", "b", 1j)], ["a"], TypeError, "the rate from 'a' to 'b' must be a real number, not complex"),
    (["a", "b"], [("a", "b", "0.5")], ["a"], TypeError, "the rate from 'a' to 'b' must be a real number, not str"),
    (["a", "b"], [("a", "b", None)], ["a"], TypeError, "the rate from 'a' to 'b' must be a real number, not NoneType"),
    (["a", "b"], [("a", "b", True)], ["a"], TypeError, "the rate from 'a' to 'b' must be a real number, not bool"),
    (["a", "b"], [("a", "b")], ["a"], TypeError, "transitions[0] must be a (from, to, rate) triple, not tuple of 2 items"),
    (["a", "b"], [5], ["a"], TypeError, "transitions[0] must be a (from, to, rate) triple, not int"),
    (5, [], ["a"], TypeError, "states must be a sequence, not int"),
    ("ab", [], ["a"], TypeError, "states must be a sequence, not str"),
    (["a", "b"], None, ["a"], TypeError, "transitions must be a sequence, not NoneType"),
    ([["a"], "b"], [], ["b"], TypeError, "states[0] must be a hashable label, not list"),
    (["a", "b"], [], [{}], TypeError, "up_states[0] must be a hashable label, not dict"),
    # "int too large to convert to float" once
    (["a", "b"], [("a", "b", 10**400)], ["a"], ValueError, tx("core.markov.rate_must_be").format("a", "b", 10**400)),
    (["a", "b"], [("a", "b", Decimal("sNaN"))], ["a"], ValueError,
     tx("core.markov.rate_must_be").format("a", "b", Decimal("sNaN"))),
])
def test_chain_arguments_are_refused_in_the_engines_words(states, trans, up, error, text):
    with pytest.raises(error) as e:
        markov.solve_chain(states, trans, up, 10.0, 8760.0)
    assert type(e.value) is error and str(e.value) == text


def test_rates_of_any_real_type_are_read():
    trans = [("a", "b", np.float32(0.5)), ("b", "a", Decimal("0.25")), ("a", "b", 1)]
    res = markov.solve_chain(("a", "b"), iter(trans), {"a"}, 10.0, 8760.0)
    assert res.a_inf == pytest.approx(0.25 / 1.75, rel=1e-15)


def test_integers_beyond_the_floats_are_refused_by_key():
    # "int too large to convert to float" once
    with pytest.raises(ValueError) as e:
        markov.solve_chain(["a", "b"], [("a", "b", 1.0)], ["a"], 10**400, 8760.0)
    assert str(e.value) == tx("core.markov.mission_must_be")
    with pytest.raises(ValueError) as e:
        markov.solve_chain(["a", "b"], [("a", "b", 1.0)], ["a"], 10.0, 10**400)
    assert str(e.value) == tx("core.markov.hours_per_year_must_be")
    with pytest.raises(ValueError) as e:
        markov.solve_wearout(10**400, 1000.0, 50.0, 100.0)
    assert str(e.value) == tx("core.markov.weibull_shape_must_be")


@pytest.mark.parametrize("value", [1j, np.complex128(1j), np.complex64(2.0)])
def test_complex_numbers_are_refused_naming_the_argument(value):
    # numpy's complex scalars turned into their real part with a warning
    # (then refused as a mission of 0, say); Python's read as not numbers
    calls = {"mission": lambda: markov.solve_chain(["a"], [], ["a"], value, 8760.0),
             "hours_yr": lambda: markov.solve_chain(["a"], [], ["a"], 10.0, value),
             "eta": lambda: markov.solve_wearout(2.0, value, 50.0, 100.0),
             "mttr": lambda: markov.solve_wearout(2.0, 1000.0, value, 100.0)}
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        for name, call in calls.items():
            with pytest.raises(TypeError, match=f"^{name} must be a real number, not {type(value).__name__}$"):
                call()
