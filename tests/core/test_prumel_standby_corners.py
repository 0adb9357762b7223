"""Cold-standby groups of a caller's laws whose densities jump, bend or end:
every age answered to the group's accuracy, through and past every corner and
far beyond every unit's life; each law asked only up to the age asked; the
mean life, B10, median and importance as exact as the reliability; and a law
whose mass its density cannot account for said so in the answer.

References: scipy's quad cut at every age where a density jumps or bends
(standby_refs.r_scipy), nested for groups of three; a cold-standby group's
mean life as the sum of its units' mean lives, each times the chance that the
switches reach it (standby_refs.law_mean); and 0 where every unit has long
failed (beyond 3e5 h every law here has ended, and the Weibull unit of shape
3 and scale 2,000 h survives 2.9e5 h with probability exp(-145^3), 0 to the
doubles)."""
import itertools
import math
import warnings

import numpy as np
import pytest
from scipy import integrate

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

from standby_refs import (BentLaw, EndingLaw, HandWeibull, LaterMixture, LognormalMath, NarrowMixture, SteppedLaw,
                          TriangleLaw, TruncatedWeibull, UniformLaw, WeibullMath, law_mean, r_scipy, raw_failed)

SW = 0.95

CORNERED = {
    "ramp": lambda: UniformLaw(0.0, 4000.0),
    "uniform": lambda: UniformLaw(1000.0, 3000.0),
    "stepped hazard": lambda: SteppedLaw(2e-4, 1e-3, 2500.0),
    "truncated Weibull": lambda: TruncatedWeibull(2.0, 3000.0, 4000.0),
    "later mixture": lambda: LaterMixture(0.6, 1.5, 2000.0, 1e-3, 3000.0),
    "triangle": lambda: TriangleLaw(500.0, 2000.0, 5000.0),
    "ending": lambda: EndingLaw(5000.0),
    "bent hazard": lambda: BentLaw(1.5e-7, 2000.0),
}
FINITE = ["ramp", "uniform", "truncated Weibull", "triangle", "ending"]


def weib():
    return Durnop(kind="weibull", params={"beta": 3.0, "eta": 2000.0}, shape=1.0)


def units(shape, name):
    """The laws of a group written as letters (S: the cornered law, W: the
    package's Weibull law) and their references."""
    laws = [CORNERED[name]() if c == "S" else weib() for c in shape]
    refs = [law if c == "S" else WeibullMath(3.0, 2000.0) for c, law in zip(shape, laws)]
    return laws, refs


def group(laws, sw=SW):
    return Standby([Block(f"U{i}", m) for i, m in enumerate(laws)], sw, "SB")


def through_corners(refs, n):
    """n ages over the group's body and tail, and ages at, just before and
    just after every corner of its units and every sum of them."""
    corners = [b for d in refs for b in getattr(d, "breaks", [])]
    sums = {sum(c) for k in range(1, len(corners) + 1) for c in itertools.combinations(corners, k)}
    near = [c + d for c in sums for d in (-1.0, -1e-3, 0.0, 1e-3, 1.0)]
    return sorted(set(np.linspace(25.0, 15000.0, n).tolist() + near))


# ---- every unit long failed ----

@pytest.mark.parametrize("sw", [1.0, 0.99])
@pytest.mark.parametrize("shape", ["SW", "WS", "SS", "SWW"])
@pytest.mark.parametrize("name", FINITE)
def test_far_beyond_every_life_the_group_reads_zero(name, shape, sw):
    # A ramp R = 1 - t/4000 first beside a Weibull unit read 0.5000000000000001
    # at 1e6 h and at most ages from 3e5 h to 1e300 h: the ramp's mass above its
    # median went to one Gauss-Kronrod panel whose 15 nodes all lay past its end.
    laws, _ = units(shape, name)
    g = group(laws, sw)
    for t in np.geomspace(3e5, 1e300, 25):
        assert g.reliability(float(t)) == 0.0, t


# ---- each law asked up to the age asked ----

@pytest.mark.parametrize("order", ["WHH", "HWH", "HHW"])
def test_a_group_of_three_asks_its_laws_no_further_than_the_age(order):
    # Two caller's laws that answer up to 20,000 h only, in a group of three
    # asked at 19,000 h: a law was asked at 75,189 h (the curve of the two later
    # units reached past the age) and the call failed with the law's error.
    laws = [HandWeibull(1.5, 3000.0, t_max=20000.0) if c == "H" else
            Durnop(kind="weibull", params={"beta": 1.5, "eta": 3000.0}, shape=1.0) for c in order]
    own = group([Durnop(kind="weibull", params={"beta": 1.5, "eta": 3000.0}, shape=1.0) for _ in order], 0.99)
    g = group(laws, 0.99)
    assert g.reliability(19000.0) == pytest.approx(own.reliability(19000.0), rel=1e-11)
    assert max(law.asked for law in laws if isinstance(law, HandWeibull)) == 19000.0


# ---- every age through and past the corners ----

@pytest.mark.parametrize("shape", ["SW", "WS"])
@pytest.mark.parametrize("name", sorted(CORNERED))
def test_a_pair_answers_every_age_through_and_past_its_corners(name, shape):
    # A ramp first was off at 194 of 3,739 ages, second at 57; ten such laws at
    # 70 of 1,057 points, in the body too (5.8e-3 at R = 0.156): a corner in a
    # panel's outer 0.85 % leaves its 15- and 7-point values alike
    laws, refs = units(shape, name)
    g = group(laws)
    for t in through_corners(refs, 120):
        assert g.reliability(t) == pytest.approx(r_scipy(refs, SW, t), rel=1e-10, abs=1e-300), t


@pytest.mark.parametrize("ends, t", [((1000.0, 9000.0), 9604.6), ((5000.0, 3000.0), 7666.67)])
def test_two_laws_of_finite_support_answer_inside_the_groups_support(ends, t):
    # ramps of 1,000 and 9,000 h read R = 0 at 9,604.6 h (true 8.7e-3), ramps of
    # 5,000 and 3,000 h at 7,666.67 h (true 3.7e-3), in reliability and in
    # evaluate's r_mission: the double-exponential rule's first levels all fell
    # where the integrand is 0
    refs = [UniformLaw(0.0, e) for e in ends]
    g = group([UniformLaw(0.0, e) for e in ends], 1.0)
    want = r_scipy(refs, 1.0, t)
    assert g.reliability(t) == pytest.approx(want, rel=1e-12)
    assert p.evaluate(group([UniformLaw(0.0, e) for e in ends], 1.0), t).r_mission == pytest.approx(want, rel=1e-12)
    for age in np.linspace(100.0, sum(ends) - 1e-3, 60):
        assert g.reliability(float(age)) == pytest.approx(r_scipy(refs, 1.0, float(age)), rel=1e-10), age


@pytest.mark.parametrize("shape", ["SWW", "WSW", "WWS"])
@pytest.mark.parametrize("name", ["ramp", "stepped hazard", "triangle"])
def test_a_group_of_three_answers_across_its_corners(name, shape):
    laws, refs = units(shape, name)
    g = group(laws)
    for t in (1500.0, 2500.0, 4000.0, 6000.0, 9000.0):
        assert g.reliability(t) == pytest.approx(r_scipy(refs, SW, t), rel=1e-10), t


@pytest.mark.parametrize("laws, ages", [
    (lambda: [weib(), SteppedLaw(2e-4, 1e-3, 2500.0), SteppedLaw(2e-4, 1e-3, 2500.0)], (3000.0, 6000.0)),
    (lambda: [UniformLaw(0.0, 1000.0), UniformLaw(0.0, 9000.0), UniformLaw(0.0, 3000.0)], (12000.0, 12999.0)),
], ids=["two stepped hazards", "three ramps"])
def test_a_group_of_three_with_two_cornered_laws_answers(laws, ages):
    # a package Weibull law and two stepped hazards took 11 to 40 s an age;
    # three ramps read 0 at 12,999 h, inside the group's support (13,000 h),
    # where R is 5.6e-12
    refs = [WeibullMath(3.0, 2000.0) if isinstance(law, Durnop) else law for law in laws()]
    for t in ages:
        assert group(laws()).reliability(t) == pytest.approx(r_scipy(refs, SW, t), rel=1e-9), t


# ---- evaluate and importance ----

@pytest.mark.parametrize("shape", ["SW", "WS", "SWW"])
@pytest.mark.parametrize("name", sorted(CORNERED))
def test_evaluate_reaches_its_stated_accuracy(name, shape):
    # with such a law first the mean life was off by up to 3.8e-4 (documented
    # 1e-5), B10 and the median by 9.3e-5 and 3.8e-5 (documented to the
    # table's 2e-8 of R), with no caution
    laws, refs = units(shape, name)
    res = p.evaluate(group(laws), 3000.0)
    assert res.warnings == []
    assert res.r_mission == pytest.approx(r_scipy(refs, SW, 3000.0), rel=1e-10)
    assert res.mtbf == pytest.approx(sum(SW**k * law_mean(d) for k, d in enumerate(refs)), rel=1e-5)
    # the levels read at the ages found, against the reference
    assert abs(r_scipy(refs, SW, res.b10) - 0.9) < 3e-8
    assert abs(r_scipy(refs, SW, res.median) - 0.5) < 3e-8


@pytest.mark.parametrize("shape, missions", [("SW", 40), ("WS", 40), ("WWS", 4)])
@pytest.mark.parametrize("name", ["ramp", "uniform", "stepped hazard", "triangle", "later mixture", "ending"])
def test_importance_of_a_group_with_a_cornered_law(name, shape, missions):
    # the risk achievement worths of the group's units in series with a block
    # of 0.98; with such a law first they were off by up to 1.5e-4 at
    # scattered missions
    laws, refs = units(shape, name)
    other = 0.98
    for t in np.linspace(500.0, 9000.0, missions).tolist():
        tree = Series([group(laws), Block("E", Durnop(kind="exponential",
                                                      params={"lambda": -math.log(other) / t}, shape=1.0))])
        rows = p.importance(tree, t)
        assert rows.warnings == []
        rows = {row[0]: row for row in rows}
        for i in range(len(shape)):
            assert rows[f"U{i}"][3] == pytest.approx(raw_failed(refs, SW, t, i, other), rel=1e-9), (t, i)


# ---- mass that no density holds ----

class HalfFailsAtOnce:
    """Half the units fail at 1,000 h exactly, the rest after an exponential
    life (mean 1,000 h) from then: R drops by one half at 1,000 h, where the
    density holds no such mass."""

    def reliability(self, t):
        return 1.0 if t < 1000.0 else 0.5 * math.exp(-(t - 1000.0) / 1000.0)

    def pdf(self, t):
        return 0.0 if t < 1000.0 else 0.5e-3 * math.exp(-(t - 1000.0) / 1000.0)


class DeadOnArrival:
    """One unit in ten has failed before it is used: R just above 0 is 0.9."""

    def reliability(self, t):
        return 1.0 if t <= 0.0 else 0.9 * math.exp(-t / 1000.0)

    def pdf(self, t):
        return 0.0 if t <= 0.0 else 0.9e-3 * math.exp(-t / 1000.0)


@pytest.mark.parametrize("law", [HalfFailsAtOnce, DeadOnArrival])
@pytest.mark.parametrize("shape", ["SW", "WS"])
def test_a_law_whose_density_misses_its_mass_is_said_in_the_answer(law, shape):
    # the convolution integrates densities: mass that a density does not hold
    # (an atom) is left out, so the answers cannot be held to their accuracy;
    # each route says so instead of giving a silent number
    laws = [law() if c == "S" else weib() for c in shape]
    line = tx("core.prumel.standby_mass_unresolved").format("SB")
    with pytest.warns(RuntimeWarning) as caught:
        group(laws).reliability(2500.0)
    assert [str(w.message) for w in caught] == [line]
    assert p.evaluate(group(laws), 2500.0).warnings == [line]
    rows = p.importance(Series([group(laws), Block("E", weib())]), 2500.0)
    assert rows.warnings == [line]
    # a law whose density holds all its mass: no caution
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        group([UniformLaw(0.0, 4000.0), weib()]).reliability(2500.0)


@pytest.mark.parametrize("case", ["narrow bodies first", "narrow bodies second", "narrow package law second"])
def test_mass_in_narrow_bodies_between_the_cuts_is_integrated(case):
    # A law whose mass lies in narrow bodies away from its median and from
    # any corner (two makes' lives, each within some hours of its own age):
    # the rules' nodes between the cuts passed over them, and R was off by up
    # to 0.42 (first) or 6e-6 (second) with no warning. A package
    # law's narrow body at a cut (its median) must be seen by the panels of
    # a caller's group as well.
    narrow = lambda: NarrowMixture(0.002, (1000.0, 2500.0))  # noqa: E731
    if case == "narrow bodies first":
        laws, refs = [narrow(), weib()], [narrow(), WeibullMath(3.0, 2000.0)]
    elif case == "narrow bodies second":
        three = lambda: NarrowMixture(0.002, (700.0, 1000.0, 5000.0))  # noqa: E731
        laws = [Durnop(kind="weibull", params={"beta": 3.0, "eta": 50000.0}, shape=1.0), three()]
        refs = [WeibullMath(3.0, 50000.0), three()]
    else:
        laws = [HandWeibull(1.5, 3000.0), LognormalMath(math.log(1000.0), 0.001).law()]
        refs = [WeibullMath(1.5, 3000.0), NarrowMixture(0.001, (1000.0,))]
    ages = np.linspace(300.0, 12000.0, 40).tolist() + [2500.0, 3500.0, 3e4, 1e5]
    if case == "narrow bodies second":
        ages = np.linspace(1000.0, 60000.0, 40).tolist()
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        got = [group(laws).reliability(t) for t in ages]
    want = [pair_scipy(refs, t) if t < 1e5 else 0.0 for t in ages]
    np.testing.assert_allclose(got, want, rtol=0, atol=1e-11)


def pair_scipy(refs, t):
    """R of a pair by scipy's quad, cut at the first law's breaks and at t
    less each of the second's (a single law: no sums of its breaks)."""
    first, second = refs
    points = sorted({b for b in getattr(first, "breaks", []) if 0.0 < b < t}
                    | {t - b for b in getattr(second, "breaks", []) if 0.0 < b < t})
    integral = integrate.quad(lambda x: first.pdf(x) * second.reliability(t - x), 0.0, t, points=points or None,
                              epsabs=0.0, epsrel=1e-12, limit=2000)[0]
    return first.reliability(t) + SW * integral
