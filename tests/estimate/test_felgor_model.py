"""Gamma-process degradation: the life law of a fitted record with its
bounds, the records, the readings reader, the moment start and the profile
maximum-likelihood fit."""
import dataclasses
import math
import re

import mpmath
import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.felgor as fg
from quorvel.text import tx


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def record(v=2.0, u=1.0, d=10.0, beta=1.0, cov=None, ci_level=0.95):
    return fg.FelgorResult(
        v=v, u=u, ci_v=(v, v), ci_u=(u, u), v_mom=v, u_mom=u, loglik=0.0, loglik_mom=0.0, n_units=1,
        n_increments=4, xbar=1.0, s2=1.0, equal_dt=True, d_threshold=d, mean_rate=v / u,
        mean_life=(u * d / v) ** (1 / beta), times=[1.0, 2.0], paths=[[1.0, 2.0]], unit_names=["Unit 1"],
        ci_level=ci_level, cov=cov, beta=beta)


COV = [[0.04, 0.01], [0.01, 0.02]]


# ---------------------------------------------------------------------------
# The life law

def test_law_worked_values():
    rec = record()
    # Q(10, 10) as scipy gives it: the law is scipy's gammaincc, digit for digit.
    assert rec.cdf(5.0) == 0.4579297144718523 == special.gammaincc(10.0, 10.0)
    assert rec.reliability(5.0) == pytest.approx(0.5420702855281477, abs=2e-16)
    wear = record(beta=2.0)
    assert wear.cdf(math.sqrt(5.0)) == pytest.approx(0.4579297144718523, abs=1e-15)
    assert wear.reliability(math.sqrt(5.0)) == pytest.approx(0.5420702855281477, abs=1e-15)


@pytest.mark.parametrize("t", [0.0, -0.0, -3.0, -1e300])
@pytest.mark.parametrize("cov", [None, COV])
def test_law_at_and_below_age_zero(t, cov):
    rec = record(cov=cov)
    assert rec.cdf(t) == 0.0 and rec.reliability(t) == 1.0 and rec._r_var(t) == 0.0
    assert rec.r_band(t) == (1.0, 1.0) and rec.r_lower(t) == 1.0


@pytest.mark.parametrize("t", [1.0, 4.0, 5.0, 8.0, 20.0])
def test_without_covariance_every_bound_is_the_point_value(t):
    rec = record()
    r = rec.reliability(t)
    assert rec.r_band(t) == (r, r) and rec.r_lower(t) == r and rec._r_var(t) == 0.0


def reference_bound(v, u, d, beta, cov, t, z):
    """The band's logit-scale bound written out with scipy."""
    tau = t ** beta
    r = 1.0 - special.gammaincc(v * tau, u * d)
    hv, hu = 1e-5 * v, 1e-5 * u
    gv = ((1 - special.gammaincc((v + hv) * tau, u * d)) - (1 - special.gammaincc((v - hv) * tau, u * d))) / (2 * hv)
    gu = ((1 - special.gammaincc(v * tau, (u + hu) * d)) - (1 - special.gammaincc(v * tau, (u - hu) * d))) / (2 * hu)
    g = np.array([gv, gu])
    var = float(g @ np.array(cov) @ g)
    if not 0 < r < 1 or var <= 0 or min(r, 1 - r) < 1e-9 or math.sqrt(var) < 1e-10:
        return r, var
    se = math.sqrt(var) / (r * (1 - r))
    return float(special.expit(math.log(r / (1 - r)) + z * se)), var


@pytest.mark.parametrize("beta", [1.0, 1.7])
@pytest.mark.parametrize("t", [2.0, 4.5, 6.0, 9.0])
def test_bands_follow_the_delta_method_on_the_logit_scale(beta, t):
    rec = record(beta=beta, cov=COV)
    tb = t ** (1 / beta)  # the same wear-clock age on both clocks
    z2 = stats.norm.ppf(0.975)
    lo, var = reference_bound(2.0, 1.0, 10.0, beta, COV, tb, -z2)
    hi, _ = reference_bound(2.0, 1.0, 10.0, beta, COV, tb, z2)
    assert rec._r_var(tb) == pytest.approx(var, rel=1e-9)
    assert rec.r_band(tb) == pytest.approx((lo, hi), rel=1e-12)
    low1, _ = reference_bound(2.0, 1.0, 10.0, beta, COV, tb, -1.6448536269514722)
    assert rec.r_lower(tb) == pytest.approx(low1, rel=1e-12)
    r = rec.reliability(tb)
    assert lo <= r <= hi and lo < hi


@pytest.mark.parametrize("level, z_one, z_two", [
    (0.9, 1.2815515655446004, 1.6448536269514722),
    (0.95, 1.6448536269514722, 1.959963984540054),
    (0.99, 2.3263478740408408, 2.5758293035489004),
    (0.949999, 1.6448536269514722, None),   # rounds to 0.95 for the table
    # A level off the table takes its own one-sided quantile (scipy's ndtri),
    # not the 95 % one.
    (0.8, 0.8416212335729143, 1.2815515655446004),
])
def test_quantiles_of_the_bounds(level, z_one, z_two):
    assert fg.Z_ONE == {0.9: 1.2815515655446004, 0.95: 1.6448536269514722, 0.99: 2.3263478740408408}
    rec = record(cov=COV, ci_level=level)
    t = 5.0
    assert rec.r_lower(t) == rec._bound(t, -z_one)
    if z_two is not None:
        assert rec.r_band(t) == (rec._bound(t, -z_two), rec._bound(t, z_two))
    if level == 0.8:
        assert special.ndtri(0.8) == z_one


def test_one_sided_95_equals_two_sided_90():
    t = 5.5
    assert record(cov=COV, ci_level=0.95).r_lower(t) == record(cov=COV, ci_level=0.90).r_band(t)[0]


@pytest.mark.parametrize("t, cov", [
    (60.0, COV),                      # R within 1e-9 of 0
    (5.0, [[1e-30, 0.0], [0.0, 1e-30]]),  # standard error of R below 1e-10
    (5.0, [[-0.04, 0.0], [0.0, -0.02]]),  # a variance of R below zero
])
def test_saturated_or_degenerate_bounds_are_the_point_value(t, cov):
    rec = record(cov=cov)
    r = rec.reliability(t)
    assert rec.r_band(t) == (r, r) and rec.r_lower(t) == r


def reference_tail_bound(v, u, d, cov, tau, z):
    """The logit-scale bound at wear-clock age tau in 40-digit arithmetic:
    F = Q(v tau, u D), its gradient by the same central differences (steps
    1e-5 v and 1e-5 u), the delta-method variance and expit(logit R + z se)."""
    with mpmath.workdps(40):
        def q(a, b):
            return mpmath.gammainc(a * mpmath.mpf(tau), b * d, mpmath.inf, regularized=True)
        f = q(v, u)
        hv, hu = 1e-5 * v, 1e-5 * u
        g = [(q(v + hv, u) - q(v - hv, u)) / (2 * hv), (q(v, u + hu) - q(v, u - hu)) / (2 * hu)]
        var = sum(g[i] * cov[i][j] * g[j] for i in range(2) for j in range(2))
        se = mpmath.sqrt(var) / (f * (1 - f))
        return float(f), float(1 / (1 + mpmath.exp(-(mpmath.log((1 - f) / f) + z * se))))


def test_bounds_near_reliability_one_follow_the_failure_probability():
    # Ages where F runs from 1e-3 down to 1e-15, across 1e-9, below which
    # the band used to collapse to R: on this record the lower bound stepped
    # from 1 - 1.0e-9 to 1 - 1.2e-8 at that one age.
    rec = record(cov=COV)
    for tau in np.geomspace(1.4e-1, 3e-13, 25):
        f, lo = reference_tail_bound(2.0, 1.0, 10.0, COV, tau, -1.959963984540054)
        _, hi = reference_tail_bound(2.0, 1.0, 10.0, COV, tau, 1.959963984540054)
        _, lo1 = reference_tail_bound(2.0, 1.0, 10.0, COV, tau, -1.6448536269514722)
        band, low = rec.r_band(tau), rec.r_lower(tau)
        assert band[0] == pytest.approx(lo, rel=0, abs=1e-9 * (1 - lo) + 3e-16)
        assert band[1] == pytest.approx(hi, rel=0, abs=1e-9 * (1 - hi) + 3e-16)
        assert low == pytest.approx(lo1, rel=0, abs=1e-9 * (1 - lo1) + 3e-16)
        r = rec.reliability(tau)
        assert band[0] <= low <= r <= band[1]
        if f > 1e-14:
            assert low < r


def test_lower_bound_falls_with_age_through_the_tail():
    rec = record(beta=1.7, cov=COV)
    ages = np.geomspace(1e-8, 3.0, 4000)
    low = np.array([rec.r_lower(t) for t in ages])
    assert np.all(np.diff(low) <= 0.0)
    # no step anywhere: neighbouring ages 0.2 % apart move the failure
    # probability of the bound by at most a few per cent
    fail = 1.0 - low
    inside = fail > 1e-13
    ratio = fail[1:][inside[:-1]] / fail[:-1][inside[:-1]]
    assert ratio.max() < 1.05


def test_wear_clock_answers_at_the_power_of_the_age():
    calendar, wear = record(cov=COV), record(beta=2.0, cov=COV)
    for t in (1.5, 2.2, 3.0):
        assert wear.cdf(t) == pytest.approx(calendar.cdf(t * t), abs=1e-15)
        assert wear.r_band(t) == pytest.approx(calendar.r_band(t * t), abs=1e-12)


def test_methods_read_the_fields_at_each_call():
    rec = record(cov=COV)
    before = rec.r_band(5.0)
    rec.cov = None
    r = rec.reliability(5.0)
    assert rec.r_band(5.0) == (r, r) != before
    rec.beta = 2.0
    assert rec.cdf(math.sqrt(5.0)) == pytest.approx(record().cdf(5.0), abs=1e-15)
    rec.cov = [[1.0, 2.0, 3.0]]
    with pytest.raises(ValueError, match="2 x 2"):
        rec.r_band(5.0)


# ---------------------------------------------------------------------------
# Records

def test_new_records_have_fresh_defaults():
    a, b = record(), record()
    for name in ("r_ladder", "projections", "warnings"):
        assert getattr(a, name) == [] and getattr(a, name) is not getattr(b, name)
    assert math.isnan(a.loglik_linear) and a.accepted is False if hasattr(a, "accepted") else True
    assert a.accelerated is False and a.beta == 1.0 and a.ci_level == 0.95
    assert [f.name for f in dataclasses.fields(fg.FelgorResult)][:3] == ["v", "u", "ci_v"]
    assert len(dataclasses.fields(fg.FelgorResult)) == 39
    assert dataclasses.is_dataclass(a) and a.__class__.__module__ == "quorvel.estimate.felgor"
    a.warnings.append("x")
    assert b.warnings == []


def test_companion_records_and_their_defaults():
    rul = fg.RulResult(1.0, 2.0, 3.0, 0.1, 0.1, 0.1, 0.3, 0.5, [], 1.0, 2.0, 3.0)
    assert rul.weight_mode == "manual" and rul.exceeded is False and rul.beta == 1.0
    assert rul.label == tx("estimate.felgor.this_unit") and rul.history == []
    assert rul.history is not fg.RulResult(1.0, 2.0, 3.0, 0.1, 0.1, 0.1, 0.3, 0.5, [], 1.0, 2.0, 3.0).history
    assert len(dataclasses.fields(fg.RulResult)) == 21
    cost = fg.AgeReplacementGP(1.0, 2.0, 3.0, 4.0, ([], []), None, None)
    assert cost.t_star_cons is None and cost.g_star_cons is None
    assert [f.name for f in dataclasses.fields(fg.UnitProjection)] == [
        "name", "t_last", "x_last", "rate", "t_cross", "remaining"]
    assert fg.InspectionPlan(0.1, [], 5.0).truncated is False
    assert fg.ConditionRule(10.0, 0.1, []).age_dependent is False
    assert dataclasses.replace(cost, cp=9.0).cp == 9.0


# ---------------------------------------------------------------------------
# The readings reader

def test_reader_worked_example():
    t_prev, t_curr, dx = fg._increments([100, 200, 300, 400], [[1.0, 2.5, None, 4.0], [0.8, None, 2.0, 3.5]])
    assert all(isinstance(a, np.ndarray) and a.dtype == np.float64 for a in (t_prev, t_curr, dx))
    assert t_prev.tolist() == [0, 100, 200, 0, 100, 300]
    assert t_curr.tolist() == [100, 200, 400, 100, 300, 400]
    assert dx.tolist() == [1.0, 1.5, 1.5, 0.8, 1.2, 1.5]


def test_reader_takes_a_zero_at_age_zero_as_the_origin():
    # as if the cell were blank: the unit's first increment still starts at 0
    got = fg._increments([0, 10, 20], [[0.0, 1.0, None], [None, 0.5, 1.5], [0.0, None, 2.0]])
    assert [a.tolist() for a in got] == [[0, 0, 10, 0], [10, 10, 20, 20], [1.0, 0.5, 1.0, 2.0]]


def test_reader_pairs_readings_with_times_position_by_position():
    # A missed reading widens the gap; a longer unit is read up to the last
    # time (its surplus fall and NaN are never looked at); a shorter one ends
    # early.
    t_prev, t_curr, dx = fg._increments([10, 20, 30], [[1.0, None, 3.0], [0.5, 1.0, 1.5, 0.0, math.nan], [2.0]])
    assert list(zip(t_prev, t_curr, dx)) == [(0, 10, 1.0), (10, 30, 2.0), (0, 10, 0.5), (10, 20, 0.5),
                                            (20, 30, 0.5), (0, 10, 2.0)]


G = "estimate.felgor."


@pytest.mark.parametrize("times, paths, key, fields", [
    ([5], [[1.0]], "need_a_strictly_increasing", ()),
    ([0, 10, 10], [[1.0]], "need_a_strictly_increasing", ()),
    ([0, 20, 10], [[1.0]], "need_a_strictly_increasing", ()),
    ([0, math.nan, 10], [[1.0]], "need_a_strictly_increasing", ()),
    ([0, 10, math.inf], [[1.0]], "need_a_strictly_increasing", ()),
    ([-5, 10, 20], [[1.0]], "inspection_times_cannot_be", ()),
    ([10, 20, 30], [[1.0, 0.9, 2.0]], "unit_reading_g_at", (1, 0.9, 20.0, 1.0)),
    ([10, 20, 30], [[1.0, 2.0, 3.0], [-0.5]], "unit_reading_g_at", (2, -0.5, 10.0, 0.0)),
    ([10, 20, 30], [[1.0, 1.0]], "unit_zero_increment_at", (1, 20.0)),
    ([10, 20, 30], [[0.0, 1.0]], "unit_zero_increment_at", (1, 10.0)),
    # a 0.0 at age 0 is the origin: the unit's readings start after it
    ([0, 20, 30], [[0.0, 0.0]], "unit_zero_increment_at", (1, 20.0)),
    ([0, 20, 30], [[-0.5, 1.0]], "unit_reading_g_at", (1, -0.5, 0.0, 0.0)),
    ([0, 20, 30], [[0.0, None], [1.0, 2.0]], "unit_no_readings", (1,)),
    ([0, 20, 30], [[0.0, 1.0]], "need_at_least_increments", ()),
    ([0, 20, 30], [[2.0, 3.0, 4.0], [0.5, 1.0]], "unit_reading_at_age_zero", (1, 2.0)),
    ([10, 20, 30], [[1.0, math.nan, 3.0]], "unit_reading_not_finite", (1, 20.0)),
    ([10, 20, 30], [[1.0, 2.0, 3.0], [1.0, math.inf]], "unit_reading_not_finite", (2, 20.0)),
    ([10, 20, 30], [[1.0, 2.0, 3.0], [None, None]], "unit_no_readings", (2,)),
    ([10, 20, 30], [[1.0, 2.0, 3.0], [], [None]], "unit_no_readings", (2,)),
    # Units are read in turn: an earlier unit's fault is the one reported.
    ([10, 20, 30], [[None], [1.0, 0.5]], "unit_no_readings", (1,)),
    ([10, 20, 30], [[1.0, 2.0, 3.0]], "need_at_least_increments", ()),
    ([10, 20, 30], [], "need_at_least_increments", ()),
])
def test_reader_gates(times, paths, key, fields):
    with refused(G + key, *fields):
        fg._increments(times, paths)


def test_reader_refuses_non_numbers():
    with pytest.raises(TypeError):
        fg._increments([1, 2, 3], [[1.0, "2", 3.0], [1.0, 2.0]])
    with pytest.raises(TypeError):
        fg._increments([1, 2, 3], [1.0, 2.0])


# ---------------------------------------------------------------------------
# Moment start, likelihood and maximum likelihood

def test_moment_start_equal_gaps():
    v, u, xbar, s2, equal = fg._moment_start([10.0] * 4, [1.0, 2.0, 3.0, 4.0])
    assert equal is True and xbar == 2.5 and s2 == pytest.approx(1.6666666666666667, abs=1e-16)
    assert u == pytest.approx(1.5, rel=1e-15) and v == pytest.approx(0.375, rel=1e-15)


def test_moment_start_rate_branch_on_the_worked_example():
    t_prev, t_curr, dx = fg._increments([100, 200, 300, 400], [[1.0, 2.5, None, 4.0], [0.8, None, 2.0, 3.5]])
    v, u, xbar, s2, equal = fg._moment_start(t_curr - t_prev, dx)
    assert equal is False and xbar == pytest.approx(1.25, rel=1e-15) and s2 == pytest.approx(0.091, rel=1e-12)
    rates = dx / (t_curr - t_prev)
    assert u == pytest.approx(rates.mean() / rates.var(ddof=1), rel=1e-12)
    assert (u, v) == (pytest.approx(675.453, abs=5e-4), pytest.approx(6.92339, abs=5e-6))


def fleet(beta=1.0, units=8, seed=3, shape=8.0, u=2.0, times=None):
    """Readings of gamma increments on the wear clock t**beta, with about
    `shape` as the shape of an increment over a mean gap."""
    rng = np.random.default_rng(seed)
    times = np.arange(250.0, 2001.0, 250.0) if times is None else np.asarray(times, float)
    tau = np.diff(np.r_[0.0, times ** beta])
    v = shape / tau.mean()
    return times, [np.cumsum(rng.gamma(v * tau, 1.0 / u)).tolist() for _ in range(units)]


def neg_loglik_scipy(params, gaps, dx):
    v, u = np.exp(params)
    return -float(np.sum(stats.gamma.logpdf(dx, a=v * gaps, scale=1.0 / u)))


def direct_mle(gaps, dx):
    n = len(dx)
    start = np.log([dx.mean() ** 2 / dx.var() * n / gaps.sum(), dx.mean() / dx.var()])
    res = optimize.minimize(neg_loglik_scipy, start, args=(gaps, dx), method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000, "maxfev": 20000})
    return np.exp(res.x)


def test_loglik_is_the_sum_of_gamma_log_densities():
    times, paths = fleet(beta=1.3)
    t_prev, t_curr, dx = fg._increments(times, paths)
    for b in (1.0, 1.3):
        gaps = t_curr ** b - t_prev ** b
        for v, u in ((0.03, 2.0), (0.011, 0.7)):
            ref = float(np.sum(stats.gamma.logpdf(dx, a=v * gaps, scale=1.0 / u)))
            assert fg._loglik(v, u, gaps, dx) == pytest.approx(ref, rel=1e-12)


@pytest.mark.parametrize("beta", [1.0, 2.2, 3.2])
def test_fit_mle_against_a_direct_maximisation(beta):
    # Readings every 250 h to 2000 h: the wear-clock gaps reach 10^10 at the
    # largest power, far beyond a fixed bracket on v.
    times, paths = fleet(beta=beta, seed=11)
    t_prev, t_curr, dx = fg._increments(times, paths)
    gaps = t_curr ** beta - t_prev ** beta
    assert gaps.max() > (1e10 if beta > 3 else 0)
    v, u = fg._fit_mle(gaps, dx)
    v_ref, u_ref = direct_mle(gaps, dx)
    assert v == pytest.approx(v_ref, rel=1e-6) and u == pytest.approx(u_ref, rel=1e-6)
    # The closed-form rate of the profile.
    assert u == pytest.approx(v * gaps.sum() / dx.sum(), rel=1e-14)


def test_fit_mle_does_not_depend_on_the_unit_of_the_gaps():
    times, paths = fleet(seed=5)
    t_prev, t_curr, dx = fg._increments(times, paths)
    gaps = t_curr - t_prev
    v, u = fg._fit_mle(gaps, dx)
    for c in (1e-6, 1e3, 1e8):
        vc, uc = fg._fit_mle(gaps * c, dx)
        assert vc == pytest.approx(v / c, rel=1e-12) and uc == pytest.approx(u, rel=1e-12)
        assert fg._loglik(vc, uc, gaps * c, dx) == pytest.approx(fg._loglik(v, u, gaps, dx), rel=1e-12)


def test_fit_mle_with_equal_rates_is_refused_in_the_engines_words():
    # Increments in proportion to their gaps: the profile score stays positive as the shape grows, and
    # the root finder's "f(a) and f(b) must have different signs" reached the caller.
    gaps = np.array([10.0, 20.0, 10.0, 40.0])
    with pytest.raises(ValueError, match=re.escape(tx("estimate.felgor.increments_proportional_to_gaps"))):
        fg._fit_mle(gaps, 0.5 * gaps)
    with pytest.raises(ValueError, match="same length"):
        fg._fit_mle([1.0, 2.0], [1.0])
