"""Cold-standby groups that hold a law of the caller's own: what a group keeps
(its table, the curves of its units, its Monte Carlo lives) answers again
only where the law still gives the values it was made from, whatever way the
law was changed; a law whose density jumps, bends or ends is integrated to
the group's stated accuracy; the mean life of heavy-tailed groups of three;
a law that answers a domain of ages only; the smallest reliabilities.

References: a new group of the same laws (the same computation with nothing
kept from earlier calls); scipy's quad cut at every age where a density
jumps or bends (standby_refs.r_scipy); closed forms (a cold-standby group's
mean life is the sum of its units' means, each times the chance that the
switches reach it: for loglogistic units e^mu pi s / sin(pi s)); the same
group of the package's own laws; mpmath at 50 digits."""
import math
import sys
import threading

import mpmath
import pytest

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby
from quorvel.estimate.durnop import Durnop

from standby_refs import (BentLaw, EndingLaw, HandLoglogistic, HandWeibull, SlotWeibull, SteppedLaw, UniformLaw,
                          WeibullMath, r_scipy, raw_failed)


def weib(beta=1.5, eta=3000.0):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=1.0)


def group(laws, sw=0.99):
    return Standby([Block(f"U{i}", m) for i, m in enumerate(laws)], sw, "SB")


def fresh(g):
    return Standby([Block(b.name, b.model) for b in g.children], g.switch_r, g.name)


# ---- a kept result answers only for the law as it is ----

class ClassWeibull(SlotWeibull):
    """A Weibull law whose scale is a class attribute."""

    __slots__ = ()
    ETA = 3000.0

    def __init__(self):
        pass

    beta = 1.5

    @property
    def eta(self):
        return type(self).ETA


class ListWeibull(SlotWeibull):
    """A Weibull law that reads its parameters from a list it was given."""

    __slots__ = ("values",)

    def __init__(self, values):
        self.values = values

    @property
    def beta(self):
        return self.values[0]

    @property
    def eta(self):
        return self.values[1]


class TableWeibull:
    """A Weibull law that reads its scale from another object, changed in
    place (the object, not the law, is touched)."""

    def __init__(self, source):
        self.source = source

    def _z(self, t):
        return (max(t, 0.0) / self.source["eta"]) ** 1.5

    def reliability(self, t):
        return math.exp(-self._z(t))

    def cdf(self, t):
        return -math.expm1(-self._z(t))

    def pdf(self, t):
        return 0.0 if t <= 0.0 else 1.5 / t * self._z(t) * math.exp(-self._z(t))


def slots():
    law = SlotWeibull(1.5, 3000.0)
    return law, lambda: setattr(law, "eta", 1000.0)


def class_attribute():
    ClassWeibull.ETA = 3000.0
    return ClassWeibull(), lambda: setattr(ClassWeibull, "ETA", 1000.0)


def list_in_place():
    law = ListWeibull([1.5, 3000.0])
    return law, lambda: law.values.__setitem__(1, 1000.0)


def object_it_reads():
    source = {"eta": 3000.0}
    return TableWeibull(source), lambda: source.update(eta=1000.0)


def ramp_end_moved():
    # the corner found at the end of its support moves: the break points the
    # kept results were cut at are found again from the law's new values
    law = UniformLaw(0.0, 5000.0)
    return law, lambda: setattr(law, "end", 3000.0)


CHANGES = [slots, class_attribute, list_in_place, object_it_reads, ramp_end_moved]
AGES = [500.0, 2000.0, 4321.0]


def answers(g, cards=True):
    """What a caller reads: reliabilities, the evaluation at 2,000 h and the
    importance rows of the group in series with a block."""
    out = [g.reliability(t) for t in AGES]
    res = p.evaluate(g, 2000.0)
    out += [res.r_mission, res.mtbf, res.b10, res.median]
    if cards:
        tree = Series([g, Block("E", Durnop(kind="exponential", params={"lambda": 1e-5}, shape=1.0))])
        out += [v for row in p.importance(tree, 2000.0) for v in row[2:]]
    return out


@pytest.mark.parametrize("change", CHANGES, ids=lambda f: f.__name__)
@pytest.mark.parametrize("units", ["pair", "caller-second", "caller-third", "two-callers", "four"])
def test_a_changed_law_is_answered_as_a_new_group_answers_it(change, units):
    # The group keeps its table, the curves of its units and its Monte Carlo
    # lives between calls. Keyed by a law's instance dict and params, they
    # outlived a change the key did not see: a scale in __slots__ set anew
    # gave mtbf 5389.39 h where a new group gives 3601.95 h; a group of four
    # answered reliability 0.99445 for 0.99345 at 2,000 h.
    law, change_it = change()
    laws = {"pair": [weib(), law], "caller-second": [weib(), law, weib()], "caller-third": [weib(), weib(), law],
            "two-callers": [weib(), HandWeibull(1.5, 3000.0), law], "four": [weib(), weib(), weib(), law]}[units]
    g = group(laws)
    cards = units != "four"  # (every forced state of a group of four draws its lives anew)
    before = answers(g, cards)
    change_it()
    after = answers(g, cards)
    assert after == answers(fresh(g), cards)
    assert after != before


def test_no_private_reset_is_needed_after_a_change():
    law, change_it = list_in_place()
    g = group([weib(), weib(), law])
    p.evaluate(g, 2000.0)
    assert g._conv is not None and g._law_curves is not None
    change_it()
    got = p.evaluate(g, 2000.0)
    new = p.evaluate(fresh(g), 2000.0)
    assert (got.mtbf, got.b10, got.median) == (new.mtbf, new.b10, new.median)
    assert "_reset_standby" not in Standby.__doc__


def test_a_group_shared_by_threads_answers_as_one_asked_alone():
    # a group is compiled afresh by every call and keeps only what it built
    # from values confirmed in that call: threads asking it at once read
    # what one thread alone reads
    g = group([weib(), weib(), HandWeibull(1.5, 3000.0)])
    ages = [500.0 * k for k in range(1, 17)]
    want = [fresh(g).reliability(t) for t in ages]
    mission = p.evaluate(fresh(g), 3000.0)
    got, errors = {}, []

    def work(k):
        try:
            for t in ages[k::4]:
                got[t] = g.reliability(t)
            res = p.evaluate(g, 3000.0)
            got[("eval", k)] = (res.mtbf, res.b10, res.median)
        except BaseException as e:  # noqa: BLE001 (reported below)
            errors.append(e)

    threads = [threading.Thread(target=work, args=(k,)) for k in range(4)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors
    assert [got[t] for t in ages] == want
    assert {got[("eval", k)] for k in range(4)} == {(mission.mtbf, mission.b10, mission.median)}


# ---- a density that jumps, bends or ends ----

SHAPES = {
    "ending": lambda: EndingLaw(5000.0),
    "stepped": lambda: SteppedLaw(2e-4, 1e-3, 2500.0),
    "bent": lambda: BentLaw(1.5e-7, 2000.0),
}


@pytest.mark.parametrize("shape", sorted(SHAPES))
@pytest.mark.parametrize("order", ["SW", "WS", "SWW", "WSW", "WWS"])
@pytest.mark.parametrize("sw", [1.0, 0.95])
def test_a_callers_law_whose_density_jumps_or_bends_is_integrated_to_the_stated_accuracy(shape, order, sw):
    # R(t) = 1 - (t/5000)^2 up to 5,000 h beside a Weibull unit (beta 3,
    # eta 2,000 h) read 0.0033643 at 8,000 h where 0.0033311 is right, and
    # groups of three were 1.7e-3 to 4.1e-3 off: the density's jump inside an
    # integral's piece was passed over
    laws = [SHAPES[shape]() if c == "S" else weib(3.0, 2000.0) for c in order]
    refs = [law if c == "S" else WeibullMath(3.0, 2000.0) for c, law in zip(order, laws)]
    g = group(laws, sw)
    for t in (3000.0, 6000.0, 8000.0):
        want = r_scipy(refs, sw, t)
        assert g.reliability(t) == pytest.approx(want, rel=1e-10, abs=1e-300), t


def test_the_issues_law_that_ends_is_answered_exactly():
    g = group([EndingLaw(5000.0), weib(3.0, 2000.0)], 1.0)
    refs = [EndingLaw(5000.0), WeibullMath(3.0, 2000.0)]
    assert g.reliability(8000.0) == pytest.approx(0.0033311045321553533, rel=1e-10)  # r_scipy's value
    for t in (6000.0, 8000.0):
        assert g.reliability(t) == pytest.approx(r_scipy(refs, 1.0, t), rel=1e-10)
    # the mean life: each unit's mean, the ending law's 5000 - 5000/3
    want = 5000.0 - 5000.0 / 3.0 + 2000.0 * math.gamma(4.0 / 3.0)
    assert p.evaluate(g, 3000.0).mtbf == pytest.approx(want, rel=1e-5)


@pytest.mark.parametrize("order", ["SW", "WSW", "WWS"])
def test_importance_of_a_group_whose_law_ends(order):
    # a series of the group and a block of 0.98: R_sys, and the group with a
    # unit forced failed (the units before it, then a failed switch-in)
    laws = [EndingLaw(5000.0) if c == "S" else weib(3.0, 2000.0) for c in order]
    refs = [law if c == "S" else WeibullMath(3.0, 2000.0) for c, law in zip(order, laws)]
    sw, t, other = 0.95, 6000.0, 0.98
    tree = Series([group(laws, sw), Block("E", Durnop(kind="exponential",
                                                      params={"lambda": -math.log(other) / t}, shape=1.0))])
    rows = {row[0]: row for row in p.importance(tree, t)}
    for i in range(len(order)):
        assert rows[f"U{i}"][3] == pytest.approx(raw_failed(refs, sw, t, i, other), rel=1e-9), i


# ---- the mean life of heavy-tailed groups of three ----

def loglogistic_mean(s, n, sw):
    return sum(sw**k for k in range(n)) * math.exp(7.0) * math.pi * s / math.sin(math.pi * s)


@pytest.mark.parametrize("s", [0.8, 0.9, 0.95])
def test_the_mean_life_of_heavy_tailed_trios_reaches_its_accuracy(s):
    # three loglogistic units (mu 7, switch 0.95): 28,592 h for 28,622 h at
    # s = 0.9, 6.9e-5 off at 0.8, 2.6e-3 at 0.95; the group's table read its
    # last two units from their own table, 0 from its horizon on, where
    # their tails still held some of the mean
    g = group([Durnop(kind="loglogistic", params={"mu": 7.0, "s": s}, shape=1.0) for _ in range(3)], 0.95)
    res = p.evaluate(g, 1000.0)
    assert res.mtbf == pytest.approx(loglogistic_mean(s, 3, 0.95), rel=1e-5)
    # an age search for a level beyond the inner table's horizon finds its age
    level = g.reliability(1e16)
    assert p.t_at_reliability(g, level) == pytest.approx(1e16, rel=1e-6)


def test_the_mean_life_of_three_callers_heavy_tailed_laws_is_an_answer(keyboard_interrupt_after):
    # three loglogistic laws of the caller's own (s = 0.9, switch 0.95) gave
    # no answer within 900 s, each age of the mean life's octaves a nested
    # convolution of Python laws
    g = group([HandLoglogistic(7.0, 0.9) for _ in range(3)], 0.95)
    with keyboard_interrupt_after(120.0, guard=True):
        res = p.evaluate(g, 1000.0)
    assert res.mtbf == pytest.approx(loglogistic_mean(0.9, 3, 0.95), rel=1e-5)


# ---- a law that answers a domain of ages only ----

@pytest.mark.parametrize("n, at", [(2, 0), (2, 1), (3, 0), (3, 1), (3, 2)])
def test_an_evaluation_answers_where_beyond_a_domain_is_negligible(n, at):
    # a Weibull law (beta 1.5, eta 3,000 h) that answers up to 40,000 h only,
    # where its R is 7.2e-22: evaluate was refused ("t = 40038.4 is outside
    # the domain"); what lies beyond cannot move an answer, so it answers as
    # the same group of the package's own laws does
    laws = [weib() for _ in range(n)]
    laws[at] = HandWeibull(1.5, 3000.0, t_max=40000.0)
    got = p.evaluate(group(laws, 0.95), 1000.0)
    want = p.evaluate(group([weib() for _ in range(n)], 0.95), 1000.0)
    assert got.r_mission == pytest.approx(want.r_mission, rel=1e-12)
    for a, b in ((got.mtbf, want.mtbf), (got.b10, want.b10), (got.median, want.median)):
        assert a == pytest.approx(b, rel=1e-9)


@pytest.mark.parametrize("at", [1, 2])
def test_a_later_unit_of_the_callers_is_asked_no_further_than_the_age(at):
    bounded = HandWeibull(1.5, 3000.0, t_max=20000.0)
    laws = [weib(), weib(), weib()]
    laws[at] = bounded
    g, own = group(laws), group([weib(), weib(), weib()])
    for t in (500.0, 7000.0, 19000.0):
        assert g.reliability(t) == pytest.approx(own.reliability(t), rel=1e-11)
        assert bounded.asked == t


# ---- the smallest reliabilities ----

def deep_reference(t, sw, beta=1.5, eta=3000.0):
    mpmath.mp.dps = 50
    big_t, b = mpmath.mpf(t), mpmath.mpf(beta)
    rel = lambda x: mpmath.exp(-(x / eta) ** b)  # noqa: E731
    dens = lambda x: b / x * (x / eta) ** b * rel(x) if x > 0 else mpmath.mpf(0)  # noqa: E731
    integral = mpmath.quad(lambda x: dens(x) * rel(big_t - x), [big_t * k / 64 for k in range(65)])
    return float(rel(big_t) + sw * integral)


@pytest.mark.parametrize("units", ["own", "caller"])
def test_reliabilities_near_the_smallest_normal_double_keep_their_digits(units):
    # two Weibull units (beta 1.5, eta 3,000 h, switch 0.99) at 3e5 h gave
    # 4.61555e-306 for 4.61579e-306: the integrand there lies about the
    # smallest normal double, where its parts below it were lost
    # (approx's own absolute tolerance, 1e-12, would pass any two such
    # numbers: none is allowed; below the normal doubles, where 3.05e5 h lies,
    # an answer holds no relative digits, only its absolute rounding there)
    make = weib if units == "own" else (lambda: HandWeibull(1.5, 3000.0))
    g = group([make(), make()], 0.99)
    for t in (2.5e5, 2.8e5, 3e5, 3.05e5):
        want = deep_reference(t, 0.99)
        floor = 0.0 if want >= sys.float_info.min else sys.float_info.min
        assert g.reliability(t) == pytest.approx(want, rel=1e-12, abs=floor), t
