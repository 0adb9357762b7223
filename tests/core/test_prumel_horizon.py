"""Block diagrams: the mean life, B10, median and target age are properties of
the diagram, not of the mission (or first bound, or expected mean life) that
their grid or bracket starts from.

They once were not: a single exponential block of rate 1e-7 per hour at a
1-hour mission had an MTBF of 8.13e6 h (the horizon stopped at mission x 1e7),
the example's cooling line at a mission of 1e9 h one of 125,031 h (4,000 grid
points over [0, 1e9] for a curve that is over by 1e5 h), t_at_reliability from
hi_start=1e100 answered 3.1e39 h for 2,697 h, and importance at a mission of
5e-324 h gave RAW NaN and RRW inf.

Tolerances: the mean life is checked to 1e-5 relative, the accuracy the
4,000-point trapezoid must show by its own error estimate to stand (the
curve's octave integral, used otherwise, is within about 1e-8); ages to
1e-12 relative (200 halvings and more reach the crossing to a few ulps)."""
import math
import re

import numpy as np
import pytest
from scipy import integrate, optimize

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

SECOND = 1 / 3600
MISSIONS = [SECOND, 0.1 * SECOND, 1.0, 87660.0, 1e9]  # 1 s, 0.1 s, 1 h, a decade, 1e9 h
MEAN_TOL, AGE_TOL = 1e-5, 1e-12


def expo(rate):
    return expo_law(rate)


def expo_law(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def lognormal(mu, sigma):
    return Durnop(kind="lognormal", params={"mu": mu, "sigma": sigma}, shape=math.nan)


class Wrapped:
    """A law of the caller's own: the engine calls it back for every age."""

    def __init__(self, law):
        self.law = law

    def reliability(self, t):
        return self.law.reliability(t)


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def level_age(reliability, level, hi):
    """The age where a reliability function falls to level (scipy's brentq)."""
    return optimize.brentq(lambda t: reliability(t) - level, 0.0, hi, xtol=1e-300, rtol=1e-15, maxiter=500)


# ---- closed forms at high-reliability scales, over missions ----

@pytest.mark.parametrize("mission", MISSIONS, ids=["1s", "0.1s", "1h", "decade", "1e9h"])
@pytest.mark.parametrize("rate", [1e-10, 1e-8, 1e-7, 1e-5, 1e-3])
def test_a_single_exponential_block_whatever_the_mission(rate, mission):
    r = p.evaluate(Block("A", expo(rate)), mission, 1e-12)
    assert r.mtbf == pytest.approx(1 / rate, rel=MEAN_TOL)
    assert r.b10 == pytest.approx(-math.log(0.9) / rate, rel=AGE_TOL)
    assert r.median == pytest.approx(math.log(2) / rate, rel=AGE_TOL)
    # a target below the horizon's tail level (R = 1e-6): once the horizon itself
    assert r.t_star == pytest.approx(-math.log(1e-12) / rate, rel=AGE_TOL)
    assert r.warnings == []


@pytest.mark.parametrize("mission", [SECOND, 0.1 * SECOND, 1000.0, 1e9], ids=["1s", "0.1s", "1000h", "1e9h"])
def test_series_and_parallel_of_exponentials_whatever_the_mission(mission):
    # The example board of the part prediction, 26 parts in series with an
    # MTBF of 1.645e6 h, once gave 4,654 h at a 1-second mission.
    rates = np.linspace(1.0, 3.0, 26)
    rates = rates / rates.sum() / 1.645e6
    board = p.evaluate(Series([Block(f"P{i}", expo(x)) for i, x in enumerate(rates)]), mission)
    total = float(np.sum(rates))
    assert board.mtbf == pytest.approx(1.645e6, rel=MEAN_TOL)
    assert board.median == pytest.approx(math.log(2) / total, rel=AGE_TOL)
    # two redundant trains: 1/l1 + 1/l2 - 1/(l1 + l2)
    l1, l2 = 2e-6, 5e-7
    pair = p.evaluate(Parallel([Block("A", expo(l1)), Block("B", expo(l2))]), mission)

    def system(t):
        return 1 - (-math.expm1(-l1 * t)) * (-math.expm1(-l2 * t))

    assert pair.mtbf == pytest.approx(1 / l1 + 1 / l2 - 1 / (l1 + l2), rel=MEAN_TOL)
    assert pair.b10 == pytest.approx(level_age(system, 0.9, 1e8), rel=AGE_TOL)
    assert pair.median == pytest.approx(level_age(system, 0.5, 1e8), rel=AGE_TOL)


@pytest.mark.parametrize("mission", [SECOND, 0.1 * SECOND, 1000.0, 1e9], ids=["1s", "0.1s", "1000h", "1e9h"])
@pytest.mark.parametrize("beta", [0.5, 1.5, 3.5])
def test_a_weibull_block_whatever_the_mission(beta, mission):
    eta = 1e6
    r = p.evaluate(Block("W", weib(beta, eta)), mission)
    assert r.mtbf == pytest.approx(eta * math.gamma(1 + 1 / beta), rel=MEAN_TOL)
    assert r.b10 == pytest.approx(eta * (-math.log(0.9)) ** (1 / beta), rel=AGE_TOL)
    assert r.median == pytest.approx(eta * math.log(2) ** (1 / beta), rel=AGE_TOL)


@pytest.mark.parametrize("law, mean", [
    (weib(0.5, 1000.0), 2000.0),  # eta Gamma(3): once 2002.28 (+0.11 %)
    (lognormal(math.log(1000.0), 2.0), 1000.0 * math.exp(2.0)),  # e^(mu + sigma^2/2): once +23 %
    (lognormal(math.log(1000.0), 3.0), 1000.0 * math.exp(4.5)),  # once +210 %
    (Durnop(kind="gamma", params={"k": 0.5, "theta": 2000.0}, shape=0.5), 1000.0),  # k theta: once +0.008 %
    (Durnop(kind="lindhove", params={"beta": 2.0, "eta": 10.0, "gamma": 1e6}, shape=2.0),
     1e6 + 10.0 * math.gamma(1.5)),  # gamma + eta Gamma(1 + 1/beta): the fall is 1/20,000 of the age
], ids=["weibull-0.5", "lognormal-2", "lognormal-3", "gamma-0.5", "late-wear-out"])
def test_curves_the_grid_cannot_resolve_at_an_ordinary_mission(law, mean):
    # Infant mortality and heavy tails: the curve falls near 0 within the first
    # grid steps while its tail reaches far beyond R = 1e-6; a late wear-out
    # falls between two grid points. The curve is then integrated on its own.
    assert p.evaluate(Block("A", law), 100.0).mtbf == pytest.approx(mean, rel=MEAN_TOL)


def loglogistic(mu, s):
    return Durnop(kind="loglogistic", params={"mu": mu, "s": s}, shape=math.nan)


@pytest.mark.parametrize("others", [[1e-2], [1e-6], [1e-2, 1e-6]], ids=["1e-2", "1e-6", "both"])
@pytest.mark.parametrize("s", [0.9, 0.7])
def test_a_heavy_tail_in_parallel_keeps_its_mass(s, others):
    # A parallel group's R = 1 - prod(1 - r_i) read 0 once every part's R was
    # below 1.1e-16, dropping the tail of a law that falls as t^(-1/s): the
    # mean life of a loglogistic block of s = 0.9 beside a block of 1e-2 per
    # hour came out 2.3 % short at every mission. Mean e^mu pi s / sin(pi s)
    # (closed form) plus the exponentials' share, as scipy integrates it.
    mu = math.log(1e10)
    root = Parallel([Block("L", loglogistic(mu, s))] + [Block(f"E{i}", expo(r)) for i, r in enumerate(others)])

    def extra(t):  # R - R_L: L failed, some exponential block still working
        works = 1.0
        for r in others:
            works *= -math.expm1(-r * t)
        return (1 - 1 / (1 + math.exp((math.log(t) - mu) / s)) if t > 0 else 0.0) * (1 - works)

    mean = math.exp(mu) * math.pi * s / math.sin(math.pi * s)
    mean += integrate.quad(extra, 0.0, 1e9, points=[10.0 ** k for k in range(1, 9)], epsabs=1.0, epsrel=1e-8,
                           limit=500)[0]
    for mission in (SECOND, 100.0, 1e9):
        assert p.evaluate(root, mission).mtbf == pytest.approx(mean, rel=MEAN_TOL)
    # far in the tail R keeps its digits: the sum of the parts' R less their
    # products, and the age of a level there
    a, b = Block("A", expo(1e-3)), Block("B", expo(2e-3))
    assert Parallel([a, b]).reliability(1e5) == pytest.approx(math.exp(-100) + math.exp(-200), rel=1e-14)
    assert p.t_at_reliability(Parallel([a, b]), 1e-30, 1.0) == pytest.approx(1e3 * -math.log(1e-30), rel=AGE_TOL)


def test_a_heavy_tail_beyond_the_grids_horizon_is_seen():
    # 2 of 2: a lognormal body (median 1e10 h) in series with a parallel group
    # whose slow part (a loglogistic of s = 0.9, median 100 h) falls as
    # t^-1.11 while its fast part (a lognormal of median 1e6 h) still sets the
    # fall over [h/2, h]: the grid's horizon stood at missions of 1e5 to 1.9e8
    # h and the mean life came out 4e-5 short there, exact at other missions.
    # Reference: scipy over log-age of the closed forms.
    from scipy import special
    parts = [lognormal(math.log(1e10), 0.1), loglogistic(math.log(100.0), 0.9), lognormal(math.log(1e6), 1.0),
             Durnop(kind="gamma", params={"k": 5.0, "theta": 119.37467106702067}, shape=5.0)]
    root = KofN(2, [Block("A", parts[0]), Parallel([Block(f"P{i}", m) for i, m in enumerate(parts[1:])])])

    def rel(t):
        ra = special.ndtr(-(math.log(t) - math.log(1e10)) / 0.1)
        qb = special.expit((math.log(t) - math.log(100.0)) / 0.9) * special.ndtr((math.log(t) - math.log(1e6)) / 1.0)
        return ra * (1 - qb * special.gammainc(5.0, t / 119.37467106702067))

    mean = sum(integrate.quad(lambda u: rel(math.exp(u)) * math.exp(u), a, a + 2.0, epsabs=1e-7, epsrel=1e-12)[0]
               for a in np.arange(-40.0, 40.0, 2.0))
    for mission in (1.0, 1e5, 1e7, 1.9e8, 1e9):
        assert p.evaluate(root, mission).mtbf == pytest.approx(mean, rel=MEAN_TOL)


@pytest.mark.parametrize("mission", [0.0786, 1.0, 10.0, 1e4])
def test_a_curve_with_an_infinite_slope_at_zero_whatever_the_mission(mission):
    # Weibull beta = 0.3 in series with beta = 6: the trapezoid's error falls
    # as the step^1.3 there, not squared, so the grid's own estimate (a third
    # of the change from every other point) said 6e-6 where the error was
    # 1.8e-5 at missions of 0.0786 h and 10 h (and 2e-12 at others).
    # Reference: scipy over log-age of exp(-(t/eta1)^0.3 - (t/eta2)^6).
    eta1, eta2 = 485.6084981134159, 177.59787102713466
    root = Series([Block("A", weib(0.3, eta1)), Block("B", weib(6.0, eta2))])
    mean = sum(integrate.quad(lambda u: math.exp(u - (math.exp(u) / eta1) ** 0.3 - (math.exp(u) / eta2) ** 6), a,
                              a + 2.0, epsabs=0.0, epsrel=1e-12)[0] for a in np.arange(-60.0, 10.0, 2.0))
    assert p.evaluate(root, mission).mtbf == pytest.approx(mean, rel=MEAN_TOL)


# ---- the worked example's cooling line ----

PUMP = (2.208831309014625, 5020.425141321865)  # the Weibull fit of examples/block_diagram.py
VALVE = 2e-5


def cooling_line(wrap=False):
    law = (lambda m: Wrapped(m)) if wrap else (lambda m: m)
    return Series([Parallel([Block("pump A", law(weib(*PUMP))), Block("pump B", law(weib(*PUMP)))]),
                   Block("valve", law(expo(VALVE)))])


def cooling_reliability(t):
    beta, eta = PUMP
    q = -math.expm1(-((t / eta) ** beta))
    return (1 - q * q) * math.exp(-VALVE * t)


@pytest.mark.parametrize("mission, wrap", [(SECOND, False), (0.1 * SECOND, False), (1e9, False), (1e9, True),
                                           (1e300, False), (5e-324, False)])
def test_the_cooling_line_gives_its_ordinary_answers_at_any_mission(mission, wrap):
    # once: 4,121 h and a median of 4,660 h at 1 s, B10 466 h at 0.1 s, and
    # an MTBF of 125,031 h at 1e9 h, for 5,304, 5,240 and 2,697
    mean = integrate.quad(cooling_reliability, 0.0, np.inf, epsabs=0.0, epsrel=1e-12, limit=200)[0]
    ordinary = p.evaluate(cooling_line(), 1000.0)
    r = p.evaluate(cooling_line(wrap), mission)
    assert ordinary.mtbf == pytest.approx(mean, rel=MEAN_TOL) and r.mtbf == pytest.approx(mean, rel=MEAN_TOL)
    assert r.b10 == pytest.approx(level_age(cooling_reliability, 0.9, 1e5), rel=AGE_TOL)
    assert r.median == pytest.approx(level_age(cooling_reliability, 0.5, 1e5), rel=AGE_TOL)
    assert (r.b10, r.median) == pytest.approx((ordinary.b10, ordinary.median), rel=1e-15)


def test_a_standby_groups_monte_carlo_curve_integrates_to_the_mean_of_its_lives():
    group = Standby([Block(f"U{i}", weib(1.5, 1000.0)) for i in range(4)])
    means = {m: p.evaluate(group, m).mtbf for m in (SECOND, 1000.0, 1e9)}
    lives = float(np.mean(group._mc_lives))
    assert means == pytest.approx({m: lives for m in means}, rel=MEAN_TOL)


# ---- curves that never fall, or have fallen at every age ----

@pytest.mark.parametrize("mission", [SECOND, 100.0, 1e9], ids=["1s", "100h", "1e9h"])
def test_a_mass_that_never_fails(mission):
    # Above the horizon's tail level (R = 1e-6) it makes the mean life
    # infinite, and the age of any level below it; the fixed horizon once
    # answered mission x 2**24 (or less). Below the tail level it is left out,
    # as the fixed horizon always left it out, at every mission alike.
    above = Parallel([Block("A", expo(1e-3)), _Certain(1e-5, "never")])
    r = p.evaluate(above, mission, 1e-6)
    assert r.mtbf == r.t_star == math.inf
    # R = 1 - (1 - e^(-t/1000)) (1 - 1e-5)
    assert r.median == pytest.approx(-1000.0 * math.log1p(-0.5 / (1 - 1e-5)), rel=AGE_TOL)
    assert r.warnings == [tx("core.prumel.reliability_does_not_fall")]
    assert p.t_at_reliability(above, 1e-6, mission) == math.inf
    below = p.evaluate(Parallel([Block("A", expo(1e-3)), _Certain(1e-7, "never")]), mission)
    assert below.mtbf == pytest.approx(1000.0, rel=MEAN_TOL) and below.warnings == []


@pytest.mark.parametrize("hi_start", [1.0, 1e100, 1e-300, 5e-324, 1.7e308, 3.0])
def test_t_at_reliability_finds_the_age_from_any_first_bound(hi_start):
    # once 3.1e39 h from hi_start=1e100 and 1e-291 h from 1e-300 for 2,697 h
    b10 = level_age(cooling_reliability, 0.9, 1e5)
    assert p.t_at_reliability(cooling_line(), 0.9, hi_start) == pytest.approx(b10, rel=AGE_TOL)
    assert p.t_at_reliability(Block("A", expo(1e-9)), 1e-9, hi_start) == pytest.approx(-math.log(1e-9) * 1e9,
                                                                                        rel=AGE_TOL)
    assert p.t_at_reliability(_Certain(1.0, "short"), 0.5, hi_start) == math.inf
    assert p.t_at_reliability(_Certain(0.0, "open"), 0.5, hi_start) == 0.0


# Closed forms of the age where R falls to a level near 1, from q = 1 - level
# (exact in doubles above one half): exponential blocks in series, a pair in
# parallel (q = qa qb).
@pytest.mark.parametrize("q", [1e-12, 1e-9, 1e-6])
def test_ages_at_levels_near_one_keep_their_digits(q):
    # R near 1 tells ages apart only by its last bits: the age of R = 1 - 1e-12
    # of a block at 1e-9 per hour came out 5.6e-5 short (1e-9: 5.6e-8)
    level = 1 - q
    q = 1 - level  # the level's own complement
    cases = [
        (Block("A", expo(1e-9)), -math.log1p(-q) / 1e-9),
        (Series([Block("A", expo(3e-9)), Block("B", expo(7e-9))]), -math.log1p(-q) / 1e-8),
        (Parallel([Block("A", expo(1e-7)), Block("B", expo(1e-7))]), -math.log1p(-math.sqrt(q)) / 1e-7),
    ]
    for root, want in cases:
        assert p.t_at_reliability(root, level) == pytest.approx(want, rel=AGE_TOL)
    assert p.evaluate(cases[0][0], SECOND, level).t_star == pytest.approx(cases[0][1], rel=AGE_TOL)


# ---- the cards at the edges of the missions ----

@pytest.mark.parametrize("mission", [SECOND, 1e9, 5e-324], ids=["1s", "1e9h", "5e-324h"])
def test_tornado_rows_on_a_base_from_any_mission(mission):
    # Built on the base MTBF of 4,654 h that the 1-second mission once gave,
    # shrinking and stretching a pump both raised the mean life.
    base = p.evaluate(cooling_line(), mission).mtbf
    rows = {label: (low, high) for label, low, high in p.tornado(cooling_line(), mission, base)}
    ordinary = {label: (low, high) for label, low, high in
                p.tornado(cooling_line(), 1000.0, p.evaluate(cooling_line(), 1000.0).mtbf)}
    assert set(rows) == {"pump A", "pump B", "valve"}
    for label, (low, high) in rows.items():
        assert low < 0 < high
        # each MTBF to MEAN_TOL: the changes agree to a few times that of the base
        assert (low, high) == pytest.approx(ordinary[label], abs=10 * MEAN_TOL * base)
    # an exponential block: -factor and +factor of its mean life, 1e6 h
    ((_, low, high),) = p.tornado(Block("E", expo(1e-7)), mission, p.evaluate(Block("E", expo(1e-7)), mission).mtbf)
    assert (low, high) == pytest.approx((-1e6, 1e6), abs=10 * MEAN_TOL * 1e7)


@pytest.mark.parametrize("hint", [1e-300, 1e-6, 1.0, 1e7, 1e9, 1e300])
def test_the_tornados_mean_life_does_not_depend_on_its_hint(hint):
    # from hint 1e-6 the horizon once stopped at 1 h, from 1e300 at 1e300 h
    assert p._quick_mtbf(Block("A", expo(1e-7)), hint) == pytest.approx(1e7, rel=MEAN_TOL)


def hazard_expo(rate):
    from quorvel.core.hazard import HazardObject

    return HazardObject.named("exponential", {"lambda": rate}, 1e15)


@pytest.mark.parametrize("expo", [expo, hazard_expo], ids=["durnop", "hazard"])
@pytest.mark.parametrize("rate, t", [(1e-9, 1.0), (1e-7, 10.0), (1e-9, 1e-12), (1e-10, SECOND)])
def test_raw_and_rrw_stay_finite_where_the_system_almost_never_fails(rate, t, expo):
    # A redundant pair at high reliability: Q = q^2 was below the old guard of
    # 1e-15, so every RAW was NaN and the perfect block's RRW inf. q is the
    # block's unreliability -expm1(-rate t), which the engine reads from the
    # law's left tail (a hazard object's F), so every measure keeps its
    # relative digits (Birnbaum R1 - R0 once read 0 where it is q, 1e-21 at
    # 1e-12 h; a hazard object's 1 - R left RAW 1e-4 off at 1 s).
    q = -math.expm1(-rate * t)
    rows = {r[0]: r for r in p.importance(Parallel([Block("B", expo(rate)), Block("C", expo(rate))]), t)}
    assert rows["B"][2] == pytest.approx(q, rel=1e-12, abs=0.0)  # R(B perfect) - R(B failed) = q_C
    assert rows["B"][3] == pytest.approx(1 / q, rel=1e-12)  # Q(B failed) / Q = q / q^2
    assert rows["B"][4] == math.inf  # B perfect: the pair cannot fail
    rows = {r[0]: r for r in p.importance(Series([Block("A", expo(rate)),
                                                  Parallel([Block("B", expo(rate)), Block("C", expo(rate))])]), t)}
    q_sys = q + q * q - q ** 3
    assert rows["A"][4] == pytest.approx(q_sys / q ** 2, rel=1e-12)  # Q / Q(A perfect): once inf
    assert rows["B"][3] == pytest.approx((2 * q - q * q) / q_sys, rel=1e-12)
    assert rows["B"][2] == pytest.approx(q * (1 - q), rel=1e-12, abs=0.0)  # Q(B failed) - Q(B perfect)


@pytest.mark.parametrize("expo", [expo, hazard_expo], ids=["durnop", "hazard"])
@pytest.mark.parametrize("rate_a", [1e-3, 1e-6])
@pytest.mark.parametrize("group, others", [
    (lambda kids: Parallel(kids), lambda r, q: q ** 2),  # the other two failed
    (lambda kids: KofN(1, kids + [Block("E", expo_law(1e-9))]), lambda r, q: q ** 3),
    (lambda kids: KofN(2, kids), lambda r, q: 2 * r * q),  # exactly one of the other two working
], ids=["parallel", "1-of-4", "2-of-3"])
def test_a_small_birnbaum_importance_keeps_its_digits(group, others, rate_a, expo):
    # A block A in series with a redundant sensor group at 1e-9 per hour, at
    # one hour: B's Birnbaum importance is R_A times the chance that the rest
    # of the group leaves B critical (closed forms). Formed as Q0 - Q1, two
    # numbers near Q_A, the 1e-18 of a parallel trio beside a 1e-3 block came
    # out 8.5 % high, the 1e-27 of four in parallel had no digit left.
    t, q = 1.0, -math.expm1(-1e-9)
    kids = [Block("B", expo(1e-9)), Block("C", expo(1e-9)), Block("D", expo(1e-9))]
    rows = {r[0]: r for r in p.importance(Series([Block("A", expo(rate_a)), group(kids)]), t)}
    assert rows["B"][2] == pytest.approx(math.exp(-rate_a * t) * others(1 - q, q), rel=1e-12, abs=0.0)


def test_importance_refuses_a_mission_too_short_for_the_system_to_fail():
    with refused("core.prumel.importance_system_cannot_fail", 5e-324):
        p.importance(cooling_line(), 5e-324)
    # the system fails with a normal probability (1e-297), but with A perfect
    # only B's 1e-309 is left: below the normal doubles its RRW has no digits
    with refused("core.prumel.importance_perfect_block_underflows", "A", 1e-300):
        p.importance(Series([Block("A", expo(1e3)), Block("B", expo(1e-9))]), 1e-300)


def fitted_line():
    root = cooling_line()
    for pump in root.children[0].children:
        pump.r_band_fn = lambda t, law=pump.model: (law.reliability(t) * 0.95, min(1.0, law.reliability(t) * 1.02))
    return root


CARDS = {
    "evaluate": lambda root, m: [*(lambda r: (r.r_mission, r.mtbf, r.b10, r.median))(p.evaluate(root, m))],
    "system_band": lambda root, m: list(p.system_band(root, m)[:2]),
    "mc_check": lambda root, m: list(p.mc_check(root, m, sims=500)),
    "minimal_cut_sets": lambda root, m: [len(p.minimal_cut_sets(root))],
    "tornado": lambda root, m: [x for row in p.tornado(root, m, p.evaluate(root, m).mtbf) for x in row[1:]],
    "importance": lambda root, m: [x for row in p.importance(root, m) for x in row[2:]],
}


@pytest.mark.parametrize("mission", [5e-324, 1e-300, 1e-12, 1e9, 1e300])
@pytest.mark.parametrize("card", CARDS)
def test_every_card_answers_finite_numbers_or_refuses_by_key_at_the_edges(card, mission):
    try:
        numbers = CARDS[card](fitted_line(), mission)
    except ValueError as e:
        # only the importance card has nothing to rank where the system cannot fail
        assert card == "importance" and str(e) == tx("core.prumel.importance_system_cannot_fail").format(mission)
        return
    if card == "importance":
        # RRW's limit where a perfect block leaves the system no unreliability
        # a double holds (at 1e-300 h both pumps' own unreliabilities are 0)
        numbers = [x for i, x in enumerate(numbers) if i % 3 != 2 or x != math.inf]
    assert numbers and all(math.isfinite(x) for x in numbers)


def test_a_band_whose_fits_do_not_vary_says_so():
    # at 5e-324 h every pump is certain to work: the band has zero width
    # because no fit varies, not because no block carries one
    band = p.system_band(fitted_line(), 5e-324)
    assert band[:3] == (1.0, 1.0, [])
    assert band.warnings == [tx("core.prumel.band_fits_do_not_vary").format(5e-324)]
