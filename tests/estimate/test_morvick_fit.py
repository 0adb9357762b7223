"""Wiener-process degradation: the first-passage law and its band, the
records, the readings reader and the fit workflow."""
import dataclasses
import math
import re
import sys
from pathlib import Path

import mpmath
import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.durnop as durnop
import quorvel.estimate.felgor as felgor
import quorvel.estimate.morvick as wm
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
from morvick_fleets import calendar_fleet, fleet, wear_fleet  # noqa: E402

K = "estimate.morvick."


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def result(nu=1.0, sigma=0.5, d=10.0, beta=1.0, se_nu=0.05, se_sigma=0.04, ci_level=0.95):
    return wm.WienerResult(nu, sigma, (nu, nu), (sigma, sigma), se_nu, se_sigma, 2, 8, 0, d,
                           (d / nu) ** (1 / beta), [1.0, 2.0], [[1.0, 2.0]], ["Unit 1"], ci_level=ci_level, beta=beta)


def invgauss_cdf(t, nu, sigma, d):
    lam = d * d / sigma ** 2
    return stats.invgauss.cdf(t, (d / nu) / lam, scale=lam)


# ---------------------------------------------------------------------------
# The first-passage law

def test_module_shares_the_quantile_tables():
    assert wm.Z is durnop.Z and wm.z_of is durnop.z_of and wm.Z_ONE is felgor.Z_ONE


@pytest.mark.parametrize("nu, sigma, d", [
    (1.0, 0.5, 10.0), (0.02, 0.3, 4.0), (3.0, 2.0, 1.0),
    (1.0, math.sqrt(0.01), 10.0),    # 2 nu d / sigma^2 = 2000: the plain formula overflows
    (4.0, math.sqrt(0.005), 10.0),   # 16000
])
def test_ig_cdf_against_scipy_invgauss(nu, sigma, d):
    mean = d / nu
    for f in (0.5, 0.8, 0.95, 1.0, 1.05, 1.3, 2.0):
        t = f * mean
        ref = invgauss_cdf(t, nu, sigma, d)
        got = wm._ig_cdf(t, nu, sigma, d)
        assert math.isfinite(got) and 0.0 <= got <= 1.0
        if ref > 1e-300:
            assert got == pytest.approx(ref, rel=1e-12, abs=1e-300)


def test_ig_cdf_at_its_ends_and_for_a_defective_law():
    assert wm._ig_cdf(0.0, 1.0, 0.5, 10.0) == 0.0 and wm._ig_cdf(-3.0, 1.0, 0.5, 10.0) == 0.0
    assert wm._ig_cdf(1e6, 1.0, 0.5, 10.0) == 1.0  # capped at 1
    # No drift toward D: the passage probability tends to exp(2 nu D / sigma^2) < 1.
    nu, sigma, d = -0.1, 1.0, 2.0
    assert wm._ig_cdf(1e7, nu, sigma, d) == pytest.approx(math.exp(2 * nu * d / sigma ** 2), rel=1e-6)
    assert wm._ig_cdf(1e12, 0.0, 1.0, 2.0) == pytest.approx(1.0, abs=1e-5)


@pytest.mark.parametrize("t", [0.0, -1.0])
def test_law_at_and_below_age_zero(t):
    r = result()
    assert r.cdf(t) == 0.0 and r.reliability(t) == 1.0
    assert r.r_band(t) == (1.0, 1.0) and r.r_band(t, True) == (1.0, 1.0)


def test_law_far_beyond_the_life():
    r = result()
    assert r.reliability(1e4) == 0.0 and r.r_band(1e4) == (0.0, 0.0) and r.r_band(1e4, True) == (0.0, 0.0)


def test_wear_clock_law():
    r = result(beta=1.7)
    for t in (3.0, 4.0, 5.5):
        assert r.cdf(t) == pytest.approx(invgauss_cdf(t ** 1.7, 1.0, 0.5, 10.0), rel=1e-12)


def reference_band(nu, sigma, d, beta, se_nu, se_sigma, t, z):
    tau = t ** beta
    r = 1.0 - invgauss_cdf(tau, nu, sigma, d)
    hn, hs = 1e-5 * max(nu, 1e-6 * sigma ** 2 / d), 1e-5 * sigma
    dn = (invgauss_cdf(tau, nu + hn, sigma, d) - invgauss_cdf(tau, nu - hn, sigma, d)) / (2 * hn)
    ds = (invgauss_cdf(tau, nu, sigma + hs, d) - invgauss_cdf(tau, nu, sigma - hs, d)) / (2 * hs)
    se = math.sqrt((dn * se_nu) ** 2 + (ds * se_sigma) ** 2) / (r * (1 - r))
    lam = math.log(r / (1 - r))
    return special.expit(lam - z * se), r, special.expit(lam + z * se)


@pytest.mark.parametrize("level, z_one, z_two", [
    (0.95, 1.6448536269514722, 1.959963984540054),
    (0.9, 1.2815515655446004, 1.6448536269514722),
    (0.99, 2.3263478740408408, 2.5758293035489004),
    (0.9500000001, 1.6448536269514722, 1.959963984540054),
    # A level off the tables takes its own quantiles, not the 95 % ones.
    (0.8, 0.8416212335729143, 1.2815515655446004),
])
def test_band_quantiles_and_formula(level, z_one, z_two):
    r = result(ci_level=level, beta=1.3)
    for t in (4.5, 5.8, 7.0):
        lo2, rel, hi2 = reference_band(1.0, 0.5, 10.0, 1.3, 0.05, 0.04, t, z_two)
        lo1, _, _ = reference_band(1.0, 0.5, 10.0, 1.3, 0.05, 0.04, t, z_one)
        assert r.r_band(t) == pytest.approx((lo2, hi2), rel=1e-9)
        lower, point = r.r_band(t, True)
        assert lower == pytest.approx(lo1, rel=1e-9) and point == r.reliability(t)
        assert lo2 <= rel <= hi2
    if level == 0.8:
        assert stats.norm.ppf(0.8) == pytest.approx(z_one, rel=1e-15) and durnop.z_of(0.8) == z_two


def reference_tail_band(nu, sigma, d, se_nu, se_sigma, tau, z):
    """The band's bound at wear-clock age tau in 40-digit arithmetic: the
    inverse-Gaussian F, its derivatives by the same central differences and
    expit(logit R + z se)."""
    with mpmath.workdps(40):
        def ig(n, s):
            t = mpmath.mpf(tau)
            a = (n * t - d) / (s * mpmath.sqrt(t))
            b = -(n * t + d) / (s * mpmath.sqrt(t))
            return mpmath.ncdf(a) + mpmath.exp(2 * n * d / s ** 2) * mpmath.ncdf(b)
        f = ig(nu, sigma)
        hn, hs = 1e-5 * max(nu, 1e-6 * sigma ** 2 / d), 1e-5 * sigma
        dn = (ig(nu + hn, sigma) - ig(nu - hn, sigma)) / (2 * hn)
        ds = (ig(nu, sigma + hs) - ig(nu, sigma - hs)) / (2 * hs)
        se = mpmath.sqrt((dn * se_nu) ** 2 + (ds * se_sigma) ** 2) / (f * (1 - f))
        return float(f), float(1 / (1 + mpmath.exp(-(mpmath.log((1 - f) / f) + z * se))))


def test_band_near_reliability_one_follows_the_failure_probability():
    # F from 1e-4 down to 1e-15, across 1e-12, below which the band used to
    # collapse to R.
    r = result(se_nu=0.2, se_sigma=0.1)
    for tau in np.geomspace(5.5, 3.0, 25):
        f, lo = reference_tail_band(1.0, 0.5, 10.0, 0.2, 0.1, tau, -1.959963984540054)
        _, hi = reference_tail_band(1.0, 0.5, 10.0, 0.2, 0.1, tau, 1.959963984540054)
        _, lo1 = reference_tail_band(1.0, 0.5, 10.0, 0.2, 0.1, tau, -1.6448536269514722)
        band, one = r.r_band(tau), r.r_band(tau, True)
        assert band[0] == pytest.approx(lo, rel=0, abs=1e-9 * (1 - lo) + 3e-16)
        assert band[1] == pytest.approx(hi, rel=0, abs=1e-9 * (1 - hi) + 3e-16)
        assert one[0] == pytest.approx(lo1, rel=0, abs=1e-9 * (1 - lo1) + 3e-16)
        assert one[1] == r.reliability(tau)
        assert band[0] <= one[0] <= one[1] <= band[1]
        if f > 1e-14:
            assert one[0] < one[1]


def test_band_with_zero_standard_errors_is_the_point_value():
    r = dataclasses.replace(result(), se_nu=0.0, se_sigma=0.0)
    for t in (5.0, 9.0, 12.0):
        rel = r.reliability(t)
        assert r.r_band(t) == pytest.approx((rel, rel), abs=1e-15)


def test_new_result_defaults():
    a, b = result(), result()
    assert a.ci_level == 0.95 and a.beta == 1.0 and a.accelerated is False
    for name in ("r_ladder", "projections", "warnings"):
        assert getattr(a, name) == [] and getattr(a, name) is not getattr(b, name)
    for name in ("t_star", "t_star_lower", "target_r", "rul", "cost", "schedule", "alarm", "beta_hat", "ci_beta",
                 "lr_stat", "lr_p", "trend_msg"):
        assert getattr(a, name) is None
    assert len(dataclasses.fields(wm.WienerResult)) == 32
    rul = wm.WienerRul(1.0, 2.0, 3.0, 0.1, 0.2, 0.3, [])
    assert rul.name == tx(K + "this_unit") and rul.exceeded is False and rul.insp_risk is None
    cmp_ = wm.WienerFleetComparison(1, 2, 3, 4, 5, 6, 7, 8, False, False, None)
    assert cmp_.names_a == [] and cmp_.names_a is not cmp_.names_b


# ---------------------------------------------------------------------------
# The reader

@pytest.mark.parametrize("times, paths, expected, neg", [
    ((1, 2, 3), [[1.0, None, 2.5], [1.0, None, 2.5]],
     [(0, 1, 1.0), (1, 3, 1.5), (0, 1, 1.0), (1, 3, 1.5)], 0),
    ((1, 2, 3), [[2.0, 1.5, 1.5], [1.0, 2.0, 3.0]],
     [(0, 1, 2.0), (1, 2, -0.5), (2, 3, 0.0), (0, 1, 1.0), (1, 2, 1.0), (2, 3, 1.0)], 1),
    ((1, 2, 3), [[None, 1.0], [2.0], [None, None, 3.0], [1.5, None, None, 9.0]],
     [(0, 2, 1.0), (0, 1, 2.0), (0, 3, 3.0), (0, 1, 1.5)], 0),
    # A 0.0 at age 0 restates the origin and adds no increment.
    ((0, 1, 2), [[0.0, 1.0, 0.5], [None, 2.0, 3.0]], [(0, 1, 1.0), (1, 2, -0.5), (0, 1, 2.0), (1, 2, 1.0)], 1),
])
def test_reader(times, paths, expected, neg):
    a, b, dx, n_neg = wm._increments(times, paths)
    assert list(zip(a, b, dx)) == expected and n_neg == neg and type(n_neg) is int


@pytest.mark.parametrize("times, paths, key, fields", [
    ((1,), [[1.0]], "need_a_strictly_increasing", ()),
    ((0, 1, 1), [[1.0]], "need_a_strictly_increasing", ()),
    ((0, math.inf), [[1.0]], "need_a_strictly_increasing", ()),
    ((-0.5, 1, 2), [[1.0]], "inspection_times_cannot_be", ()),
    ((1, 2, 3), [[1.0, 2.0, 3.0], [1.0], [None, None], [None]], "unit_no_readings", (3,)),
    ((1, 2, 3), [[1.0, 2.0, 3.0], []], "unit_no_readings", (2,)),
    ((1, 2, 3), [[1.0], [2.0], [3.0]], "need_at_least_increments", ()),
    ((1, 2, 3), [[1.0, 2.0]], "need_at_least_increments", ()),
    ((1, 2, 3), [], "need_at_least_increments", ()),
    ((0, 1, 2), [[0.3, 1.0, 2.0], [1.0, 2.0]], "unit_reading_at_age_zero", (1, 0.3)),
    ((0, 1, 2), [[-0.3, 1.0, 2.0], [1.0, 2.0]], "unit_reading_at_age_zero", (1, -0.3)),
    # the origin alone is no reading of the unit, as its blank would be
    ((0, 1, 2), [[0.0, 1.0, 2.0], [0.0], [1.0, 2.0]], "unit_no_readings", (2,)),
    ((0, 1, 2), [[0.0, 1.0, 2.0], [0.0, None]], "unit_no_readings", (2,)),
    ((1, 2, 3), [[1.0, math.nan, 2.0]], "unit_reading_not_finite", (1, 2.0)),
    ((1, 2, 3), [[1.0, 2.0, 3.0], [-math.inf]], "unit_reading_not_finite", (2, 1.0)),
])
def test_reader_gates(times, paths, key, fields):
    with refused(K + key, *fields):
        wm._increments(times, paths)


def fields_of(r, leave_out=("times", "paths")):
    return {f.name: getattr(r, f.name) for f in dataclasses.fields(r) if f.name not in leave_out}


def with_origin(times, paths, cells):
    """The same table with a column at age 0 in front, cells[k] in unit k's row."""
    return [0.0] + list(times), [[c] + list(p) for c, p in zip(cells, paths)]


@pytest.mark.parametrize("layout", ["every unit", "some units", "ragged"])
def test_a_zero_reading_at_age_zero_is_the_origin(layout):
    # The fit is the one of the table without the column: estimates, trend
    # test (the wear fleet's clock is accelerated), every answer and the
    # projections of the units alike.
    times, paths, d = wear_fleet()
    paths = [list(p) for p in paths]
    cells = [0.0] * len(paths)
    if layout != "every unit":
        cells = [0.0 if k % 2 else None for k in range(len(paths))]
    if layout == "ragged":
        paths[1], paths[2], paths[5] = paths[1][:5], [None] + paths[2][1:], [None, None] + paths[5][2:6]
    kw = dict(target_r=0.9, x0=0.3 * d, t0=500.0, cp=1.0, cf=8.0, insp_risk=0.05, lead_time=100.0)
    bare = wm.fit_morvick(times, paths, d, **kw)
    r = wm.fit_morvick(*with_origin(times, paths, cells), d, **kw)
    assert bare.accelerated and bare.beta != 1.0 and r.t_star is not None and r.schedule.rows
    assert fields_of(r) == fields_of(bare)
    assert r.times == [0.0] + times and r.paths == [[c] + p for c, p in zip(cells, paths)]


def test_four_single_readings_are_enough():
    a, b, dx, _ = wm._increments((1, 2, 3), [[1.0], [None, 2.0], [3.0], [None, None, 0.5]])
    assert len(dx) == 4 and list(a) == [0.0] * 4


# ---------------------------------------------------------------------------
# The fit

def profile(times, paths, beta):
    """The closed-form fit at one power, written with numpy."""
    a, b, dx, _ = wm._increments(times, paths)
    dtau = b ** beta - a ** beta
    nu = dx.sum() / dtau.sum()
    s2 = np.sum((dx - nu * dtau) ** 2 / dtau) / len(dx)
    ell = float(np.sum(stats.norm.logpdf(dx, nu * dtau, np.sqrt(s2 * dtau))))
    return nu, math.sqrt(s2), ell, dtau.sum(), len(dx)


@pytest.fixture(scope="module")
def calendar():
    times, paths, d = calendar_fleet()
    return times, paths, d, wm.fit_morvick(times, paths, d)


@pytest.fixture(scope="module")
def wear():
    times, paths, d = wear_fleet()
    return times, paths, d, wm.fit_morvick(times, paths, d)


@pytest.mark.parametrize("which", ["calendar", "wear"])
def test_estimates_against_a_direct_scipy_maximisation(which, request):
    times, paths, d, r = request.getfixturevalue(which)
    a, b, dx, neg = wm._increments(times, paths)
    dtau = b ** r.beta - a ** r.beta

    def neg_ll(p):
        return -float(np.sum(stats.norm.logpdf(dx, p[0] * dtau, math.exp(p[1]) * np.sqrt(dtau))))
    res = optimize.minimize(neg_ll, [dx.sum() / dtau.sum() * 1.1, math.log(dx.std() / math.sqrt(dtau.mean()))],
                            method="Nelder-Mead", options={"xatol": 1e-13, "fatol": 1e-14, "maxiter": 20000})
    assert r.nu == pytest.approx(res.x[0], rel=1e-8) and r.sigma == pytest.approx(math.exp(res.x[1]), rel=1e-8)
    assert r.neg_increments == neg and r.n_increments == len(dx) and r.n_units == len(paths)
    # The time power: a joint maximisation over (nu, sigma, beta).

    def neg_joint(p):
        tau = b ** p[2] - a ** p[2]
        return -float(np.sum(stats.norm.logpdf(dx, p[0] * tau, math.exp(p[1]) * np.sqrt(tau))))
    nu0, s0, _l, _s, _n = profile(times, paths, r.beta_hat)
    joint = optimize.minimize(neg_joint, [nu0, math.log(s0), r.beta_hat], method="Nelder-Mead",
                              options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000, "maxfev": 40000})
    assert r.beta_hat == pytest.approx(joint.x[2], abs=3e-5)
    assert r.lr_stat == pytest.approx(2 * (profile(times, paths, r.beta_hat)[2] - profile(times, paths, 1.0)[2]),
                                      rel=1e-9, abs=1e-9)
    assert r.lr_p == math.erfc(math.sqrt(max(r.lr_stat, 0.0) / 2))


@pytest.mark.parametrize("which", ["calendar", "wear"])
def test_intervals(which, request):
    times, paths, d, r = request.getfixturevalue(which)
    nu, sigma, _ell, s_tau, n = profile(times, paths, r.beta)
    assert r.se_nu == pytest.approx(sigma / math.sqrt(s_tau), rel=1e-12)
    assert r.se_sigma == pytest.approx(sigma / math.sqrt(2 * n), rel=1e-12)
    z = stats.norm.ppf(0.975)
    assert r.ci_nu == pytest.approx((r.nu - z * r.se_nu, r.nu + z * r.se_nu), rel=1e-14)
    q1, q2 = stats.chi2.ppf(0.975, n - 1), stats.chi2.ppf(0.025, n - 1)
    assert r.ci_sigma == pytest.approx((r.sigma * math.sqrt(n / q1), r.sigma * math.sqrt(n / q2)), rel=1e-12)
    assert r.mean_life == pytest.approx((d / r.nu) ** (1 / r.beta), rel=1e-14)


def test_calendar_and_wear_decisions(calendar, wear):
    *_, c = calendar
    assert c.accelerated is False and c.beta == 1.0 and c.beta_hat is not None and c.trend_msg is None
    assert c.neg_increments > 0
    *_, w = wear
    assert w.accelerated is True and w.beta == w.beta_hat == pytest.approx(1.55, abs=0.01)
    assert w.ci_beta[0] < w.beta < w.ci_beta[1] and w.warnings == []


def test_record_keeps_the_arguments():
    times, paths, d = calendar_fleet()
    ci = 0.9
    r = wm.fit_morvick(tuple(int(t) for t in times), paths + [[None, 1, None]], 12, ci=ci, unit_names=[])
    assert r.ci_level is ci and r.d_threshold == 12 and type(r.d_threshold) is int
    assert r.times == times and all(type(t) is float for t in r.times)
    assert r.paths[-1] == [None, 1.0, None] and type(r.paths[-1][1]) is float
    assert r.unit_names == [f"Unit {k}" for k in range(1, 8)]


def test_three_distinct_ages_skip_the_trend_test():
    r = wm.fit_morvick([1.0, 2.0, 3.0], [[1.0, 1.8, 3.1], [0.7, 2.2, 2.9]], 10.0)
    assert r.trend_msg == tx(K + "drift_trend_test_not")
    assert (r.beta, r.beta_hat, r.ci_beta, r.lr_stat, r.lr_p, r.accelerated) == (1.0, None, None, None, None, False)


def test_search_ending_below_the_calendar_likelihood_keeps_its_statistic():
    # One reading moved until the profile likelihood peaks at beta = 1
    # exactly: the bounded search ends a little off it.
    times, paths, _d = calendar_fleet()

    def slope_at_1(c):
        moved = [list(p) for p in paths]
        moved[0][-1] += c
        h = 1e-5
        return (profile(times, moved, 1 + h)[2] - profile(times, moved, 1 - h)[2]) / (2 * h)
    c = optimize.brentq(slope_at_1, -3.0, 3.0, xtol=1e-14)
    moved = [list(p) for p in paths]
    moved[0][-1] += c
    r = wm.fit_morvick(times, moved, 12.0)
    assert abs(r.beta_hat - 1.0) < 1e-4
    assert r.lr_stat <= 0.0 and r.lr_p == 1.0 and r.accelerated is False


def test_power_of_a_large_fleet_is_at_the_profile_maximum():
    # 100,000 units read at 20 ages on the clock t**1.3: the bounded search
    # stops within its tolerance of 1e-5 on the power, which left the profile
    # log-likelihood 2.1e-6 below its maximum (beta 1.2993334 for 1.2993321).
    # The returned power is checked and polished to the maximum.
    rng = np.random.default_rng(20260826)
    times = np.arange(100.0, 2001.0, 100.0)
    tau = np.diff(np.r_[0.0, times ** 1.3])
    nu, sigma = 1.0 / tau.mean(), 0.8 / math.sqrt(tau.mean())
    paths = np.cumsum(nu * tau + sigma * np.sqrt(tau) * rng.standard_normal((100_000, len(times))), axis=1)
    r = wm.fit_morvick(times.tolist(), paths, 1.5 * paths[:, -1].max())
    # the closed-form profile by inspection gap: every unit spans the same 20
    dx = np.diff(np.c_[np.zeros(len(paths)), paths], axis=1)
    n, mean = dx.size, dx.mean(axis=0)
    ss = ((dx - mean) ** 2).sum(axis=0)

    def ell(b):
        dtau = times ** b - np.r_[0.0, times[:-1]] ** b
        drift = dx.sum() / (len(paths) * dtau.sum())
        s2 = np.sum((ss + len(paths) * (mean - drift * dtau) ** 2) / dtau) / n
        return -0.5 * n * (math.log(2 * math.pi * s2) + 1.0) - 0.5 * len(paths) * np.log(dtau).sum()
    best = optimize.minimize_scalar(lambda b: -ell(b), bounds=(r.beta_hat - 1e-3, r.beta_hat + 1e-3),
                                    method="bounded", options={"xatol": 1e-12})
    assert ell(best.x) - ell(r.beta_hat) < 1e-7
    assert r.beta == r.beta_hat == pytest.approx(best.x, abs=2e-7)


@pytest.mark.parametrize("d, ci, key", [
    (0.0, 0.95, "threshold_d_must_be"), (-2.0, 0.95, "threshold_d_must_be"),
    (math.nan, 0.95, "threshold_d_must_be"), (math.inf, 0.95, "threshold_d_must_be"),
    (10.0, 0.0, "confidence_must_be_strictly"), (10.0, 1.0, "confidence_must_be_strictly"),
])
def test_scalar_gates_come_first(d, ci, key):
    with refused(K + key):
        wm.fit_morvick([1.0], [[]], d, ci=ci)


def test_readings_exactly_on_a_line_are_refused():
    times = [100.0, 200.0, 300.0, 400.0]
    with refused(K + "all_increments_lie_exactly"):
        wm.fit_morvick(times, [times, times[:3], [None, 200.0, 300.0]], 1000.0)


def test_falling_fleet_is_refused_with_its_drift():
    times = [1.0, 2.0, 3.0]
    paths = [[-1.0, -1.5, -3.0], [0.5, -1.0, -1.2]]
    a, b, dx, _ = wm._increments(times, paths)
    nu = dx.sum() / (b - a).sum()
    with refused(K + "mean_drift_g_the", nu):
        wm.fit_morvick(times, paths, 5.0)


def test_a_drift_below_its_standard_error_gives_one_warning():
    times, paths = fleet(seed=9, drift_cv=40.0, units=2)
    r = wm.fit_morvick(times, [[abs(x) for x in p] for p in paths], 100.0)
    assert r.nu / r.se_nu < 1.0
    assert r.warnings == [tx(K + "drift_not_established_g").format(r.nu, r.se_nu)]


def test_profile_not_concave_at_the_bound_gives_no_interval():
    # Readings that grow like t**8 push the power to the upper end, where the
    # profile is not concave.
    rng = np.random.default_rng(0)
    times = [100.0, 200.0, 300.0, 400.0, 500.0]
    paths = [list((np.array(times) / 100) ** 8 * (1 + 0.01 * rng.standard_normal(5))) for _ in range(3)]
    r = wm.fit_morvick(times, paths, 1e9)
    assert r.beta_hat == pytest.approx(5.0, abs=1e-4) and r.ci_beta is None
    assert r.lr_stat is not None and r.lr_p is not None and r.trend_msg is None


def key_pattern(key):
    """A regular expression of the key's text with any value in each field."""
    return "^" + re.sub(r"\\\{[^}]*\\\}", ".*", re.escape(tx(key))) + "$"


ISSUE_TIMES = [100.0, 200.0, 300.0, 400.0]
ISSUE_PATHS = [[0.5, 1.2, 1.4, 2.1], [0.4, 0.7, 1.5, 1.9], [0.6, 1.0, 1.3, 2.0]]


@pytest.mark.parametrize("kw,key", [
    # a threshold far below the readings: the reliability falls past 0.999999 within 1e-9 mean lives
    (dict(d_threshold=1e-9, target_r=0.999999), "target_time_out_of_range"),
    # and past 1 - 1e-15 there, where the schedule's first look is searched
    (dict(d_threshold=1e-9, insp_risk=1e-15), "inspection_age_out_of_range"),
])
def test_searches_without_an_answer_are_refused_in_the_engines_words(kw, key):
    # each gave the root finder's "f(a) and f(b) must have different signs"
    with pytest.raises(ValueError, match=key_pattern(K + key)):
        wm.fit_morvick(ISSUE_TIMES, ISSUE_PATHS, **kw)


@pytest.mark.parametrize("call,error,text", [
    # unit names that are no list, named with their result
    (lambda: wm.compare_fleets(dataclasses.replace(result(), unit_names=0), result()), TypeError,
     r"^unit_names of res_a must be a sequence of unit names, not int$"),
    (lambda: wm.compare_fleets(result(), dataclasses.replace(result(), unit_names=None)), TypeError,
     r"^unit_names of res_b "),
    # a threshold whose mean life (200 D here) lies past the doubles (an infinite mean life with
    # its ladder at age inf)
    (lambda: wm.fit_morvick(ISSUE_TIMES, ISSUE_PATHS, 1e307), ValueError,
     "^" + re.escape(tx(K + "mean_life_beyond_range").format(1e307)) + "$"),
])
def test_wrong_values_in_the_engines_words(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_law_takes_its_cap_where_the_wear_clock_overflows():
    # t ** beta past the doubles: the law reads its cap, the band collapses there
    huge = result(beta=1e308)
    assert (huge.cdf(50.0), huge.reliability(50.0), huge.r_band(50.0)) == (1.0, 0.0, (0.0, 0.0))
    assert huge.cdf(0.5) == 0.0
