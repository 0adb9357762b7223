"""Cold-standby groups answer from their unit laws as the laws are when the
group is asked, at every age a law answers, ask a caller's law only at the
ages the asked one needs, and end in bounded time where their mean life is
infinite.

References: a new group of the same laws (the same computation with nothing
kept from earlier calls); scipy's nested quad of the convolution
(standby_refs); the bounds that hold for every cold-standby group of n units,
R1(t) <= R(t) <= sum_k R_k(t / n) (the group lives at least as long as its
first unit and at most the sum of its units' lives, one of which then
exceeds t / n); and, for heavy-tailed units, the asymptote
R(t) ~ sum_k r^(k-1) R_k(t) (a long sum of subexponential lives is one long
life), with R_k from scipy's `fisk`."""
import copy
import math
import os
import sys

import numpy as np
import pytest
from scipy import stats

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby
from quorvel.estimate.durnop import Durnop

from standby_refs import HandLoglogistic, HandLognormal, HandWeibull, SlotWeibull, WeibullMath, q_scipy


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def weib():
    return law("weibull", beta=1.5, eta=3000.0)


def trio(third, sw=0.99):
    return Standby([Block("A", weib()), Block("B", weib()), Block("C", third)], sw, "SB")


def fresh(g):
    return Standby([Block(b.name, b.model) for b in g.children], g.switch_r, g.name)


# ---- a caller's law changed after the group was asked ----

WARM = [1000.0, 3000.0, 5000.0, 7000.0]


def scale_in_place(g):
    g.children[2].model.eta = 1000.0


def new_law_at_the_freed_address(g):
    # the old law freed, a new one made where it was: the allocator hands the
    # freed block out again first while objects of its size kept alive
    # beside it hold its pool (a few tries at most)
    unit = g.children[2]
    old = id(unit.model)
    unit.model = None
    made = [SlotWeibull(1.5, 1000.0) for _ in range(64)]
    unit.model = next((m for m in made if id(m) == old), None)
    if unit.model is None and os.environ.get("QUORVEL_SANITIZE"):
        # AddressSanitizer keeps freed blocks aside before it hands them out
        # again (and Python's allocator is malloc under it)
        pytest.skip("under the sanitizers no object lands at a freed address")
    assert unit.model is not None, "no new law landed at the freed one's address"


def among_others(make):
    """A law made between others of its size, kept alive with it."""
    others = [make() for _ in range(32)]
    law = make()
    return law, others + [make() for _ in range(32)]


@pytest.mark.parametrize("make, change", [(lambda: HandWeibull(1.5, 3000.0), scale_in_place),
                                          (lambda: SlotWeibull(1.5, 3000.0), new_law_at_the_freed_address)],
                         ids=["scale-in-place", "freed-address"])
def test_a_group_follows_a_callers_law_as_it_is_when_asked(make, change):
    # Three Weibull units (beta 1.5, eta 3000 h, switch 0.99), the third the
    # caller's own object, asked at a few ages; then its scale becomes
    # 1000 h. The group once answered from curves of the old law kept under
    # the object's address: 0.5916 at 7000 h where the changed law gives
    # 0.3533 (and 0.8881 against 0.7483 at 4321 h, an age never asked).
    third, others = among_others(make)
    g = trio(third)
    del third
    for t in WARM:
        g.reliability(t)
    change(g)
    assert [g.reliability(t) for t in (7000.0, 4321.0)] == [fresh(g).reliability(t) for t in (7000.0, 4321.0)]
    assert len(others) == 64


def test_the_changed_group_matches_quadrature_and_its_evaluation_too():
    g = trio(HandWeibull(1.5, 3000.0))
    for t in WARM:
        g.reliability(t)
    p.evaluate(g, 3000.0)  # builds and keeps the table of the old law
    g.children[2].model.eta = 1000.0
    want = 1.0 - q_scipy([WeibullMath(1.5, 3000.0), WeibullMath(1.5, 3000.0), WeibullMath(1.5, 1000.0)], 0.99, 7000.0)
    assert g.reliability(7000.0) == pytest.approx(want, rel=1e-10)
    got, new = p.evaluate(g, 3000.0), p.evaluate(fresh(g), 3000.0)
    assert (got.r_mission, got.mtbf, got.b10, got.median) == (new.r_mission, new.mtbf, new.b10, new.median)


def test_a_shallow_copy_of_a_group_carries_no_curves():
    g = trio(weib(), sw=0.99)
    want = g.reliability(5000.0)
    assert g._rest is not None
    other = copy.copy(g)
    assert other._rest is None and other.children is g.children and other._conv is g._conv
    assert other.reliability(5000.0) == want and g._rest is not None


# ---- every age a law answers ----

FAMILIES = {
    "weibull 1.5": lambda: weib(),
    "weibull 0.5": lambda: law("weibull", beta=0.5, eta=1000.0),
    "lognormal 2.5": lambda: law("lognormal", mu=7.0, sigma=2.5),
    "loglogistic 3": lambda: law("loglogistic", mu=7.0, s=3.0),
    "loglogistic 0.7": lambda: law("loglogistic", mu=7.0, s=0.7),
    "lindhove": lambda: law("lindhove", beta=1.5, eta=2000.0, gamma=500.0),
    "by hand": lambda: HandWeibull(1.5, 3000.0),
}
AGES = [10.0**k for k in range(-3, 309, 9)] + [1e33, 1e48, 1e186, 1e288, sys.float_info.max, math.inf]


@pytest.mark.parametrize("family, n", [(f, n) for f in FAMILIES for n in (2, 3) if (f, n) != ("by hand", 3)])
def test_every_age_lies_within_the_bounds_of_a_standby_group(family, n):
    # Three Weibull units (switch 0.95) once read 0.55 at 1e33 h, 0.70 at
    # 1e48 h and 0.95 from 1e288 h; three loglogistic ones (s = 3) 0.545 at
    # 1e186 h, where R is below 4.5e-61: the mass of a unit's life, a few
    # thousand hours wide, was lost inside an integral cut in units of t.
    # (Three laws of the caller's, whose nested convolution is integrated
    # anew at every age, some seconds each far out, are left to the pairs.)
    units = [FAMILIES[family]() for _ in range(n)]
    g = Standby([Block(f"U{i}", m) for i, m in enumerate(units)], 0.95, "SB")
    tiny = sys.float_info.min
    for t in AGES:
        r = g.reliability(t)
        low = units[0].reliability(t)
        high = min(1.0, sum(m.reliability(t / n) for m in units))
        assert low * (1.0 - 1e-9) - tiny <= r <= high * (1.0 + 1e-9) + tiny, t


def test_the_reported_ages_of_three_weibull_units_read_no_life():
    # R <= 3 exp(-(t / 9000)^1.5), which is 0 in doubles from some 4e5 h on
    g = Standby([Block(f"U{i}", weib()) for i in range(3)], 0.95, "SB")
    assert [g.reliability(t) for t in (1e33, 1e48, 1e300, sys.float_info.max)] == [0.0] * 4
    assert p.evaluate(g, 1e100).r_mission == 0.0


@pytest.mark.parametrize("s, n, sw", [(3.0, 3, 0.95), (3.0, 2, 1.0), (1.2, 3, 0.9), (0.7, 2, 0.95)])
def test_heavy_tailed_units_far_out_add_their_tails(s, n, sw):
    # subexponential lives: P(T1 + T2 > t) / (P(T1 > t) + P(T2 > t)) -> 1,
    # the rest falling as R(t) itself (infinite means) or 1 / t (finite)
    g = Standby([Block(f"U{i}", law("loglogistic", mu=7.0, s=s)) for i in range(n)], sw, "SB")
    fisk = stats.fisk(c=1.0 / s, scale=math.exp(7.0))
    for t in [10.0**k for k in range(60, 300, 20)]:
        with np.errstate(divide="ignore"):  # scipy's own log1p of a tail it does not use here
            want = sum(sw**k for k in range(n)) * fisk.sf(t)
        if want >= sys.float_info.min:
            assert g.reliability(t) == pytest.approx(want, rel=1e-9, abs=0.0), t


# ---- a caller's law asked only where the asked age needs it ----

def test_a_group_asked_inside_its_laws_domain_answers():
    # a law that answers ages up to 20,000 h only was asked at 75,189 h
    # (from the pieces of the later units' curve) when the group was asked at
    # 19,000 h; the same group of the package's own laws is the reference
    bounded = HandWeibull(1.5, 3000.0, t_max=20000.0)
    g = trio(bounded)
    own = trio(weib())
    for t in (500.0, 19000.0, 20000.0):
        assert g.reliability(t) == pytest.approx(own.reliability(t), rel=1e-11)
    assert bounded.asked == 20000.0
    # the mean life needs ages where R is still 0.0027: beyond the domain,
    # refused by the law itself
    with pytest.raises(ValueError, match="outside the domain"):
        p.evaluate(g, 1000.0)


def test_an_evaluation_that_stays_inside_its_laws_domain_answers():
    # The table once sought its horizon at the first power of two where every
    # law is below 1e-14 (2^22 h here) and was refused there, though the
    # evaluation itself needs ages up to 5.2e5 h: the table now ends at the
    # last power of two the law answered, and answers as the package's own
    # lognormal law does
    g = Standby([Block("U1", law("lognormal", mu=7.0, sigma=1.0)),
                 Block("U2", HandLognormal(7.0, 1.0, t_max=1e6))], 0.95, "SB")
    own = Standby([Block(f"U{i}", law("lognormal", mu=7.0, sigma=1.0)) for i in (1, 2)], 0.95, "SB")
    got, want = p.evaluate(g, 1000.0), p.evaluate(own, 1000.0)
    assert got.r_mission == want.r_mission
    for a, b in ((got.mtbf, want.mtbf), (got.b10, want.b10), (got.median, want.median)):
        assert a == pytest.approx(b, rel=1e-7)


# ---- infinite mean lives ----

@pytest.mark.parametrize("units, mission", [
    ([law("loglogistic", mu=7.0, s=1.2) for _ in range(3)], 1000.0),
    ([law("loglogistic", mu=7.0, s=3.0) for _ in range(3)], 1e12),
    ([HandLoglogistic(7.0, 1.2) for _ in range(2)], 1000.0),
], ids=["s1.2", "s3", "by-hand"])
def test_an_infinite_mean_life_is_an_answer(units, mission, keyboard_interrupt_after):
    # these never ended (a pair took 8 to 10 s); a single block answers inf
    g = Standby([Block(f"U{i}", m) for i, m in enumerate(units)], 0.95, "SB")
    with keyboard_interrupt_after(120.0, guard=True):
        res = p.evaluate(g, mission)
    assert res.mtbf == math.inf
    assert res.r_mission == g.reliability(mission)
    # a finite mean behind an infinite-mean group in series stays finite
    assert math.isfinite(p.evaluate(Series([g, Block("E", law("exponential", **{"lambda": 1e-3}))]), 100.0).mtbf)


def test_a_long_mean_life_of_a_callers_laws_stops_with_keyboard_interrupt(keyboard_interrupt_after):
    import time

    # three heavy-tailed laws of the caller's with a finite mean: the mean
    # life integrates hundreds of octaves, each age a nested convolution
    g = Standby([Block(f"U{i}", HandLoglogistic(7.0, 0.9)) for i in range(3)], 0.95, "SB")
    start = time.thread_time()
    with keyboard_interrupt_after(0.5), pytest.raises(KeyboardInterrupt):
        p.evaluate(g, 1000.0)
    assert time.thread_time() - start < 30.0
