"""Cold-standby groups answer exactly where an exact answer exists: units of
one constant rate never give a probability above 1; units whose lives add up
to a closed law (exponential laws of any rates, gamma laws of one scale) take
that law in a group of any size, forced or not; a group of two or three
units with densities, asked at one age, integrates its convolution there
rather than reading its table. Every reference is worked out independently
by mpmath (closed forms at 60 or more digits, its tanh-sinh quadrature of the
convolution)."""
import math

import mpmath as mp
import pytest

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby
from quorvel.estimate.durnop import Durnop

from standby_refs import LognormalMath, WeibullMath, q_scipy


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def expo(rate):
    return law("exponential", **{"lambda": rate})


def gamma(k, theta):
    return law("gamma", k=k, theta=theta)


def group(laws, switch_r=1.0, name="SB"):
    return Standby([Block(f"{name}{i + 1}", m) for i, m in enumerate(laws)], switch_r, name)


def mp_sums(cdfs, sw):
    """(R, Q) of a chain whose partial sums S_k have the distribution
    functions cdfs[k - 1]: the group fails at S_k when the handover after
    unit k fails (weight sw^(k-1) (1 - sw)) or k is the last unit (sw^(n-1))."""
    n = len(cdfs)
    w = [mp.mpf(sw) ** (k - 1) * (1 - mp.mpf(sw)) for k in range(1, n)] + [mp.mpf(sw) ** (n - 1)]
    q = mp.fsum(wk * c for wk, c in zip(w, cdfs))
    r = mp.fsum(wk * (1 - c) for wk, c in zip(w, cdfs))
    return r, q


def mp_exponential(rates, sw, t):
    """(R, Q) of exponential units, mpmath at 400 digits: P(S_k <= t) of the
    hypoexponential law by partial fractions (exact at that precision, even
    for rates a part in 1e9 apart), the Erlang law for one rate."""
    with mp.workdps(400):
        ls, t = [mp.mpf(x) for x in rates], mp.mpf(t)

        def cdf(k):
            if len(set(rates[:k])) == 1:
                return mp.gammainc(k, 0, ls[0] * t, regularized=True)
            return 1 - mp.fsum(mp.exp(-li * t) * mp.fprod(lj / (lj - li) for j, lj in enumerate(ls[:k]) if j != i)
                               for i, li in enumerate(ls[:k]))

        r, q = mp_sums([cdf(k) for k in range(1, len(rates) + 1)], sw)
        return float(r), float(q)


def mp_gamma(shapes, theta, sw, t):
    """(R, Q) of gamma units of one scale: S_k is the gamma law of the first
    k shapes summed (mpmath's regularised incomplete gamma at 60 digits)."""
    with mp.workdps(60):
        x = mp.mpf(t) / mp.mpf(theta)
        cdfs = [mp.gammainc(mp.fsum(shapes[:k]), 0, x, regularized=True) for k in range(1, len(shapes) + 1)]
        r, q = mp_sums(cdfs, sw)
        return float(r), float(q)


def q_of(root, t):
    """The system's unreliability as the cards form it: 1 / RAW of a block in
    series that fails it (a block of rate 1e-300 adds nothing to Q)."""
    rows = {row[0]: row for row in p.importance(Series([Block("A", expo(1e-300)), root]), t)}
    return 1.0 / rows["A"][3]


# ---- units of one constant rate: never above 1 ----

@pytest.mark.parametrize("n", [3, 4, 5])
@pytest.mark.parametrize("t", [1e-4, 1e-6, 0.3])
def test_identical_rates_never_give_a_reliability_above_one(n, t):
    # three units at 1e-3 per hour read 1 + 2^-52 at 1e-4 h (e^-a times the
    # Poisson sum, each rounded), and a group placed twice was refused as no
    # probability
    g = group([expo(1e-3)] * n, name="G")
    r = g.reliability(t)
    _, q = mp_exponential([1e-3] * n, 1.0, t)
    assert r <= 1.0
    assert r == 1.0 - q  # 1 minus the Poisson tail, rounded once
    twice = Series([g, g])
    assert twice.reliability(t) <= 1.0 and p.evaluate(twice, t).r_mission <= 1.0
    if q > 1e-300:
        rows = p.importance(twice, t)
        assert all(row[3] >= 1.0 and row[4] >= 1.0 for row in rows)


# ---- exponential units of several rates, any group size ----

EXPONENTIAL = [
    # the report: sampled, read R = 1 and refused by importance
    ([1e-9, 2e-9, 3e-9, 4e-9], 0.9, 1e4),
    ([1e-9, 2e-9, 3e-9, 4e-9], 1.0, 1e4),
    # rates a part in 1e9 apart, where the textbook sum cancels
    ([1e-3, 1e-3 * (1 + 1e-9), 1e-3 * (1 + 2e-9), 1e-3 * (1 + 3e-9)], 0.95, 700.0),
    ([0.1, 0.2, 0.3, 0.4, 0.5, 0.6], 0.9, 20.0),
    # deep in the tail, R of 1e-130
    ([0.1, 0.2, 0.3, 0.4, 0.5], 0.95, 3000.0),
    ([1e-3, 2e-3], 0.9, 700.0),
    ([1e-5, 3e-5, 2e-5], 0.99, 1e-3),
]


@pytest.mark.parametrize("rates, sw, t", EXPONENTIAL, ids=[repr(c) for c in EXPONENTIAL])
def test_exponential_units_of_several_rates_take_the_hypoexponential_law(rates, sw, t):
    g = group([expo(x) for x in rates], sw)
    r_want, q_want = mp_exponential(rates, sw, t)
    # the squarings' error grows with (largest rate) x t: 1e-12 here
    assert g.reliability(t) == pytest.approx(r_want, rel=1e-12, abs=0.0)
    assert q_of(g, t) == pytest.approx(q_want, rel=1e-12, abs=0.0)
    assert g._mc_lives is None and g._conv is None and g._laws() is None


def test_four_distinct_rates_rank_their_units_exactly():
    # importance refused this group as "below 2.2e-308": its sample of
    # 20,000 lives saw no failure by 1e4 h, where Q is 1.0e-6
    rates, sw, t = [1e-9, 2e-9, 3e-9, 4e-9], 0.9, 1e4
    g = group([expo(x) for x in rates], sw)
    result = p.importance(g, t)
    assert result.warnings == []
    rows = {row[0]: row for row in result}
    _, q_sys = mp_exponential(rates, sw, t)
    # unit 1 failed: the handover to unit 2 fails or units 2..4 fail by t
    _, q_rest = mp_exponential(rates[1:], sw, t)
    q0 = (1 - sw) + sw * q_rest
    assert rows["SB1"][3] == pytest.approx(q0 / q_sys, rel=1e-11)
    # unit 4 perfect: the group fails only at a failed handover
    q1 = mp_sums_weights_only(rates, sw, t)
    assert rows["SB4"][4] == pytest.approx(q_sys / q1, rel=1e-11)
    assert all(row[2] >= 0.0 and row[3] >= 1.0 and row[4] >= 1.0 for row in rows.values())


def mp_sums_weights_only(rates, sw, t):
    """Q of the group with its last unit perfect: a handover after unit k < n
    fails (weight sw^(k-1) (1 - sw)) after S_k <= t."""
    with mp.workdps(400):
        ls, t = [mp.mpf(x) for x in rates], mp.mpf(t)

        def cdf(k):
            return 1 - mp.fsum(mp.exp(-li * t) * mp.fprod(lj / (lj - li) for j, lj in enumerate(ls[:k]) if j != i)
                               for i, li in enumerate(ls[:k]))

        s = mp.mpf(sw)
        return float(mp.fsum(s ** (k - 1) * (1 - s) * cdf(k) for k in range(1, len(rates))))


# ---- gamma units of one scale, any group size ----

GAMMA = [
    ([2.5, 0.7, 1.0, 3.0], 100.0, 0.9, 50.0),
    ([2.5, 0.7, 1.0, 3.0], 100.0, 0.9, 1e-3),
    ([0.3] * 6, 10.0, 1.0, 40.0),
    ([4.0, 4.0], 1e3, 0.99, 1e5),
]


@pytest.mark.parametrize("shapes, theta, sw, t", GAMMA, ids=[repr(c) for c in GAMMA])
def test_gamma_units_of_one_scale_add_their_shapes(shapes, theta, sw, t):
    # an exponential law of rate 1 / theta is the gamma law of shape 1
    laws = [expo(1 / theta) if k == 1.0 else gamma(k, theta) for k in shapes]
    g = group(laws, sw)
    r_want, q_want = mp_gamma(shapes, theta, sw, t)
    assert g.reliability(t) == pytest.approx(r_want, rel=1e-12, abs=0.0)
    assert q_of(g, t) == pytest.approx(q_want, rel=1e-12, abs=0.0)
    assert g._mc_lives is None and g._conv is None


def test_gamma_units_of_several_scales_are_no_closed_form():
    # four gamma laws of two scales: still sampled, and the rows say so
    g = group([gamma(2.0, 100.0), gamma(2.0, 120.0), gamma(2.0, 100.0), gamma(2.0, 100.0)], 0.9)
    g.reliability(300.0)
    assert g._mc_lives is not None


# ---- a group of units with densities asked at one age ----

def mp_weibull(beta, eta):
    beta, eta = mp.mpf(beta), mp.mpf(eta)
    return (lambda x: -mp.expm1(-(x / eta) ** beta) if x > 0 else mp.mpf(0),
            lambda x: beta / eta * (x / eta) ** (beta - 1) * mp.exp(-(x / eta) ** beta) if x > 0 else mp.mpf(0))


def mp_lognormal(mu, sigma):
    mu, sigma = mp.mpf(mu), mp.mpf(sigma)
    return (lambda x: mp.ncdf((mp.log(x) - mu) / sigma) if x > 0 else mp.mpf(0),
            lambda x: mp.npdf((mp.log(x) - mu) / sigma) / (x * sigma) if x > 0 else mp.mpf(0))


def test_weibull_unit_with_a_lognormal_spare_reads_its_convolution():
    # Read from the table (about 1e-8 off here), the spare's RRW came out
    # 0.99999768 (below 1, which no measure can be) and its RAW 10.0000232.
    # References: mpmath's tanh-sinh quadrature at 30 digits of
    # Q = (1 - s) F1(t) + s integral_0^t f1(x) F2(t - x) dx (the density of
    # shape 0.5 is singular at 0, which the rule's ends take); with the spare
    # failed Q0 = F1(t), with it perfect Q1 = (1 - s) F1(t).
    sw, t = 0.9, 1.0
    mu = math.log(1000.0) - 0.5
    g = group([law("weibull", beta=0.5, eta=500.0), law("lognormal", mu=mu, sigma=1.0)], sw)
    with mp.workdps(30):
        F1, f1 = mp_weibull(0.5, 500.0)
        F2, _ = mp_lognormal(mp.log(1000) - mp.mpf("0.5"), 1)
        s = mp.mpf(sw)
        q = (1 - s) * F1(1) + s * mp.quad(lambda x: f1(x) * F2(1 - x), [0, mp.mpf("0.5"), 1])
        raw_want, rrw_want = F1(1) / q, q / ((1 - s) * F1(1))
        r_want = float(1 - q)
        rrw_excess = float(rrw_want - 1)
    assert rrw_excess == pytest.approx(2.19e-10, rel=0.01, abs=0.0)
    assert g.reliability(t) == pytest.approx(r_want, abs=2e-16)
    assert p.evaluate(g, t).r_mission == pytest.approx(r_want, abs=2e-16)
    rows = {row[0]: row for row in p.importance(g, t)}
    assert rows["SB2"][3] == pytest.approx(float(raw_want), rel=1e-10)
    assert rows["SB2"][4] - 1.0 == pytest.approx(rrw_excess, rel=1e-4, abs=0.0)


def test_a_group_asked_at_one_age_builds_no_table():
    # its table serves the grids and searches of an evaluation
    g = group([law("weibull", beta=0.5, eta=500.0), law("weibull", beta=3.0, eta=900.0),
               law("lognormal", mu=7.0, sigma=1.0)], 0.9)
    g.reliability(100.0)
    p.importance(g, 100.0)
    assert g._conv is None and g._mc_lives is None


# ---- the measures keep their bounds where the system almost surely fails ----

@pytest.mark.parametrize("t", [200.0, 1e3, 1e4])
def test_worths_of_a_group_that_almost_surely_fails_keep_their_bounds(t):
    # four units at 0.1 per hour, switch 0.99: at 1e4 h the RAWs of the
    # units read 1 - 2^-53 (Q0 / Q of two unreliabilities rounded near 1).
    # RAW - 1 = (R - R0) / Q: unit 1 failed leaves the handover and units
    # 2..4, R0 = 0.99 R(three units) (mpmath's Erlang law at 400 digits).
    rates, sw = [0.1] * 4, 0.99
    g = group([expo(x) for x in rates], sw)
    rows = {row[0]: row for row in p.importance(g, t)}
    for row in rows.values():
        assert row[2] >= 0.0 and row[3] >= 1.0 and row[4] >= 1.0, row
    r_sys, q_sys = mp_exponential(rates, sw, t)
    r3, _ = mp_exponential(rates[1:], sw, t)
    raw_excess = (r_sys - sw * r3) / q_sys
    assert rows["SB1"][3] == pytest.approx(1.0 + raw_excess, rel=1e-15)
    if t == 1e4:
        assert r_sys == 0.0 and all(row[3] == 1.0 for row in rows.values())


# ---- a sampled group that saw no failure says so ----

def sampled_group():
    # four Weibull units of different scales: no exact route; the shortest of
    # the 20,000 sampled group lives is some hours
    return Standby([Block(f"W{i}", law("weibull", beta=1.5, eta=1000.0 + i)) for i in range(4)], 0.9, "SB")


def test_a_sample_without_failure_is_named_not_taken_for_a_perfect_system():
    from quorvel.text import tx

    g = sampled_group()
    r = p.evaluate(g, 0.01)
    assert r.r_mission == 1.0
    assert tx("core.prumel.sampled_no_failure").format("SB", 0.01) in r.warnings
    # importance refused it as a system that "does not fail within the
    # precision of the computation (below 2.2e-308)"
    with pytest.raises(ValueError) as e:
        p.importance(g, 0.01)
    assert str(e.value) == tx("core.prumel.importance_sampled_no_failure").format("SB", 0.01)
    # beside a block that can fail, the block's RRW reads inf from the sample
    root = Series([Block("A", expo(1e-3)), sampled_group()])
    rows = p.importance(root, 0.01)
    assert tx("core.prumel.importance_sampled_rrw").format("A", "SB", 0.01) in rows.warnings
    # where the sample saw failures, no such line
    assert not any("reads 1 there" in w for w in p.evaluate(sampled_group(), 500.0).warnings)


# ---- three units of general laws, asked at one age ----

def weibull_of_mean(beta, mean):
    return WeibullMath(beta, mean / math.gamma(1 + 1 / beta))


TRIOS = [
    ("weibull 0.5, 0.5, 3", lambda: [weibull_of_mean(0.5, 1e3), weibull_of_mean(0.5, 1e3), weibull_of_mean(3.0, 1e3)]),
    ("weibull 1.5, lognormal 1, weibull 0.8",
     lambda: [weibull_of_mean(1.5, 1e3), LognormalMath(math.log(1e3) - 0.5, 1.0), weibull_of_mean(0.8, 1e3)]),
]


@pytest.mark.parametrize("units", [c[1] for c in TRIOS], ids=[c[0] for c in TRIOS])
@pytest.mark.parametrize("t", [1e-4, 500.0])
def test_a_three_unit_group_answers_its_convolution_at_one_age(units, t):
    # A cold reliability or importance of such a group built its table
    # first: 72 s and 32 s of processor time. Asked at one age it integrates
    # the convolution there (bench/standby.py times it: milliseconds); the
    # guard below only catches a table built again (processor time, generous).
    import time

    sw = 0.9
    refs = units()
    g = group([u.law() for u in refs], sw)
    start = time.thread_time()
    r = g.reliability(t)
    rows = p.importance(g, t)
    assert time.thread_time() - start < 10.0
    q = q_scipy(refs, sw, t)
    assert 1.0 - r == pytest.approx(q, rel=1e-10, abs=2.3e-16)
    # unit 1 failed: the handover fails or the other two fail by t
    rows = {row[0]: row for row in rows}
    q0 = (1 - sw) + sw * q_scipy(refs[1:], sw, t)
    assert rows["SB1"][3] == pytest.approx(q0 / q, rel=1e-9)
    assert g._conv is None


# ---- Birnbaum's importance of a unit reached only after others fail ----

def test_birnbaum_of_later_units_keeps_its_digits_at_short_missions():
    # Q(unit failed) - Q(unit perfect) of two unreliabilities near the
    # group's own (some 1e-14 and 1e-24 here, the handover's failures) kept
    # no digits of an importance of 4e-27 or 7e-36: the two differ only where
    # the group reaches the unit by t.
    from scipy import integrate

    sw, t, lam = 0.9, 1e-10, 1e-3
    a = Block("A", expo(1e-4))
    g = group([expo(lam) for _ in range(3)], sw)
    rows = {row[0]: row for row in p.importance(Series([a, g]), t)}
    with mp.workdps(50):
        s, x, ra = mp.mpf(sw), mp.mpf(lam) * mp.mpf(t), mp.exp(-mp.mpf("1e-4") * mp.mpf(t))
        # unit 3 is reached after two failures and two handovers; unit 2
        # after one, and failed it hands over to unit 3 (or the switch fails)
        b3 = ra * s**2 * mp.gammainc(2, 0, x, regularized=True)
        b2 = ra * s * (-mp.expm1(-x) - s * x * mp.exp(-x))
    assert rows["SB3"][2] == pytest.approx(float(b3), rel=1e-12, abs=0.0)
    assert rows["SB2"][2] == pytest.approx(float(b2), rel=1e-12, abs=0.0)
    # general laws: unit 3 of a Weibull trio, s^2 P(X1 + X2 <= t) (scipy)
    w1, w2 = WeibullMath(1.5, 1e3), WeibullMath(0.8, 2e3)
    trio = group([w1.law(), w2.law(), law("weibull", beta=3.0, eta=500.0)], sw)
    t = 1e-12
    rows = {row[0]: row for row in p.importance(Series([Block("A", expo(1e-4)), trio]), t)}
    conv = integrate.quad(lambda x: w1.pdf(x) * w2.cdf(t - x), 0.0, t, epsabs=0.0, epsrel=1e-13, limit=200)[0]
    assert conv < 1e-34
    assert rows["SB3"][2] == pytest.approx(math.exp(-1e-4 * t) * sw**2 * conv, rel=1e-9, abs=0.0)


@pytest.mark.parametrize("t, rel", [(15000.0, 1e-12), (30000.0, 1e-7)])
def test_a_small_reliability_of_a_general_group_keeps_its_relative_digits(t, rel):
    # Weibull 1.5 (1000 h) with a Weibull 3 (500 h) spare, switch 0.9: the
    # table read 1.0794e-24 at 15,000 h (0.5 % off) and 0 at 30,000 h, where
    # R is 3.7e-70. Reference: mpmath's tanh-sinh quadrature at 40 digits of
    # R1(t) + s integral_0^t f1(x) R2(t - x) dx over 80 pieces.
    g = group([law("weibull", beta=1.5, eta=1000.0), law("weibull", beta=3.0, eta=500.0)], 0.9)
    with mp.workdps(40):
        _, f1 = mp_weibull(1.5, 1000.0)
        big_t = mp.mpf(t)

        def r2(y):
            return mp.exp(-((y / 500) ** 3)) if y > 0 else mp.mpf(1)

        want = mp.exp(-((big_t / 1000) ** mp.mpf(1.5))) + mp.mpf("0.9") * mp.quad(
            lambda x: f1(x) * r2(big_t - x), mp.linspace(0, big_t, 81))
    assert g.reliability(t) == pytest.approx(float(want), rel=rel, abs=0.0)
    assert p.evaluate(g, t).r_mission == pytest.approx(float(want), rel=rel, abs=0.0)


# ---- one group of three asked at many ages ----

def weibull_trio():
    # three Weibull units (beta 1.5, eta 3000 h), switch 0.99
    return group([law("weibull", beta=1.5, eta=3000.0) for _ in range(3)], 0.99)


CURVE_AGES = [1e-3, 0.5, 20.0, 700.0, 2500.0, 5000.0, 9000.0, 15000.0, 30000.0, 60000.0]


def test_a_group_asked_at_many_ages_answers_each_as_if_asked_alone():
    # Each age once integrated the last two units' convolution anew at every
    # point of the group's own integral (some 10 ms an age, four times what
    # the table cost over a curve of 500). That convolution is now read from
    # pieces of its curve kept on the group and fixed by the units alone: an
    # age gives the same double whether it is asked first or after others,
    # a group asked again builds nothing, and `evaluate` (whose grids build
    # the table) reads the same pieces.
    g = weibull_trio()
    swept = [g.reliability(t) for t in CURVE_AGES]
    assert swept == [weibull_trio().reliability(t) for t in CURVE_AGES]
    kept = g._rest
    assert kept is not None and g._conv is None
    assert [g.reliability(t) for t in reversed(CURVE_AGES)] == swept[::-1]
    assert p.evaluate(g, 9000.0).r_mission == swept[CURVE_AGES.index(9000.0)]
    assert g._rest is kept and g._conv is not None
    # where R reads 1 less some ulps, the unreliability itself (1 / RAW)
    for t in CURVE_AGES[:2]:
        assert q_of(g, t) == q_of(weibull_trio(), t)


def mp_trio_with_gamma_rest(sw, t, fails):
    """Q (fails) or R at t of Weibull(1.5, 3000 h), gamma(2, 800 h) and
    exponential(1/800 h) units, mpmath at 30 digits: the last two add up to
    the gamma law of shape 3 (closed forms, e^-z times a polynomial), the
    first's density is integrated against them by tanh-sinh over 8 pieces,
    the integrand scaled to its size at the pieces' ends (mpmath's tolerance
    is absolute, and R is 1e-25 at 60,000 h)."""
    with mp.workdps(30):
        s, t, theta = mp.mpf(sw), mp.mpf(t), mp.mpf(800)
        F1, f1 = mp_weibull(1.5, 3000)
        sf2 = lambda z: mp.exp(-z) * (1 + z)  # noqa: E731
        sf3 = lambda z: mp.exp(-z) * (1 + z + z * z / 2)  # noqa: E731
        if fails:
            rest = lambda y: (1 - s) * (1 - sf2(y / theta)) + s * (1 - sf3(y / theta))  # noqa: E731
            own = (1 - s) * F1(t)
        else:
            rest = lambda y: (1 - s) * sf2(y / theta) + s * sf3(y / theta)  # noqa: E731
            own = mp.exp(-((t / 3000) ** mp.mpf(1.5)))  # not 1 - F1: e^-89 at 60,000 h
        pts = mp.linspace(0, t, 9)
        size = max(f1(x) * rest(t - x) for x in pts[1:])
        return float(own + s * size * mp.quad(lambda x: f1(x) * rest(t - x) / size, pts))


@pytest.mark.parametrize("sw, t, fails", [(1.0, 1e-2, True), (1.0, 50.0, True), (0.9, 3000.0, True),
                                          (0.9, 3000.0, False), (0.9, 20000.0, False), (0.9, 60000.0, False)])
def test_many_ages_keep_the_digits_of_the_convolution(sw, t, fails):
    # The group's unreliability where it is all but 0 (3e-25 at 0.01 h: with
    # a perfect switch, all of it the three lives' sum) and its reliability
    # far in its tail (1e-25 at 60,000 h), read after the group has been
    # asked across its life: within 8 ulps, and one more per unit of the
    # value's logarithm (a law's value far in its tail holds no more: the
    # rounding of its argument grows with the exponent).
    g = group([law("weibull", beta=1.5, eta=3000.0), law("gamma", k=2.0, theta=800.0), expo(1 / 800.0)], sw)
    assert g._laws() is not None  # the convolution's route, not a closed law
    for age in CURVE_AGES:
        g.reliability(age)
    got = q_of(g, t) if fails else g.reliability(t)
    want = mp_trio_with_gamma_rest(sw, t, fails)
    assert got == pytest.approx(want, rel=2.0**-52 * (8 + abs(math.log(want))), abs=0.0)


def refreshed(g):
    return Standby([Block(b.name, b.model) for b in g.children], g.switch_r, g.name)


@pytest.mark.parametrize("change, moves", [
    (lambda g: g.children[2].model.params.__setitem__("eta", 2000.0), True),  # a later unit's law, in place
    (lambda g: setattr(g.children[1], "model", law("lognormal", mu=7.5, sigma=0.8)), True),
    (lambda g: setattr(g, "switch_r", 0.9), True),
    (lambda g: p._reset_standby(Series([g])), False),
], ids=["params", "model", "switch", "reset"])
def test_a_group_of_three_changed_after_many_ages_answers_as_a_fresh_one(change, moves):
    # the pieces of the curve are the later units' own: a changed unit or
    # switch must never be read from them
    g = weibull_trio()
    before = [g.reliability(t) for t in (700.0, 5000.0)]
    assert g._rest is not None
    change(g)
    after = [g.reliability(t) for t in (700.0, 5000.0)]
    assert after == [refreshed(g).reliability(t) for t in (700.0, 5000.0)]
    assert (after != before) is moves
