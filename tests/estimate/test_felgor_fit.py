"""Gamma-process degradation: the fit workflow (gates, calendar fit,
time-power trend test, Fisher bounds, the record) and the mean-life answers
(projections, reliability ladder, time to target)."""
import dataclasses
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.felgor as fg
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
from felgor_fleets import calendar_fleet, fleet, wear_fleet  # noqa: E402

G = "estimate.felgor."


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


@pytest.fixture(scope="module")
def calendar():
    times, paths, d = calendar_fleet()
    return times, paths, d, fg.fit_felgor(times, paths, d, target_r=0.9)


@pytest.fixture(scope="module")
def wear():
    times, paths, d = wear_fleet()
    return times, paths, d, fg.fit_felgor(times, paths, d, target_r=0.9)


# ---------------------------------------------------------------------------
# Gates

BAD_READINGS = [[1.0, 0.5]]


@pytest.mark.parametrize("d, ci, key", [
    (0.0, 0.95, "threshold_d_must_be"), (-1.0, 0.95, "threshold_d_must_be"),
    # A threshold that is not a number would fill the record with NaN.
    (math.nan, 0.95, "threshold_d_must_be"), (math.inf, 0.95, "threshold_d_must_be"),
    (10.0, 0.0, "confidence_must_be_strictly"), (10.0, 1.0, "confidence_must_be_strictly"),
    (10.0, 1.5, "confidence_must_be_strictly"), (10.0, math.nan, "confidence_must_be_strictly"),
])
def test_scalar_gates_run_before_the_readings(d, ci, key):
    with refused(G + key):
        fg.fit_felgor([1.0, 2.0], BAD_READINGS, d, ci=ci)


@pytest.mark.parametrize("target", [0.0, 1.0, -0.5, 1.5, math.nan])
def test_target_is_refused_after_the_fit(target):
    times, paths, d = calendar_fleet()
    with refused(G + "target_reliability_must_be"):
        fg.fit_felgor(times, paths, d, target_r=target)
    # Bad readings are reported first.
    with refused(G + "unit_reading_g_at", 1, 0.5, 2.0, 1.0):
        fg.fit_felgor([1.0, 2.0], BAD_READINGS, d, target_r=target)


def test_units_starting_with_a_reading_at_age_zero_are_refused():
    # Their own rate x / t**beta would divide by zero in the projections.
    with refused(G + "unit_reading_at_age_zero", 2, 0.3):
        fg.fit_felgor([0.0, 10.0, 20.0, 30.0], [[None, 1.0, 2.0, 3.0], [0.3, 1.1, 2.2]], 10.0)


def fields_of(r, leave_out=("times", "paths")):
    return {f.name: getattr(r, f.name) for f in dataclasses.fields(r) if f.name not in leave_out}


def with_origin(times, paths, cells):
    """The same table with a column at age 0 in front, cells[k] in unit k's row."""
    return [0.0] + list(times), [[c] + list(p) for c, p in zip(cells, paths)]


ISSUE_ORIGIN = ([0.0, 500.0, 1000.0], [[0.0, 0.47, 0.88], [0.0, 0.49, 0.95], [0.0, 0.46, 0.66]], 4.0)


@pytest.mark.parametrize("layout", ["every unit", "some units", "ragged"])
def test_a_zero_reading_at_age_zero_is_the_origin(layout):
    # Every unit starts at 0 at age 0: a 0.0 read there is that origin and the
    # fit is the one of the table without the column, estimates, trend test,
    # bounds and every answer alike (the wear fleet's clock is accelerated).
    times, paths, d = wear_fleet()
    paths = [list(p) for p in paths]
    cells = [0.0] * len(paths)
    if layout != "every unit":
        cells = [0.0 if k % 2 else None for k in range(len(paths))]
    if layout == "ragged":
        # units of unequal length, and missed readings right after the origin
        paths[1], paths[2], paths[5] = paths[1][:5], [None] + paths[2][1:], [None, None] + paths[5][2:6]
    history = [(500.0, 0.3 * d), (750.0, 0.4 * d)]
    kw = dict(target_r=0.9, cp=1.0, cf=8.0, insp_risk=0.05, insp_period=200.0)
    bare = fg.fit_felgor(times, paths, d, rul_history=history, **kw)
    # the unit's own history may start at its origin too
    r = fg.fit_felgor(*with_origin(times, paths, cells), d, rul_history=[(0.0, 0.0)] + history, **kw)
    assert bare.accelerated and r.t_star is not None and r.rul.history and r.cost.t_star is not None
    assert fields_of(r) == fields_of(bare)
    assert r.times == [0.0] + times and r.paths == [[c] + p for c, p in zip(cells, paths)]


def test_the_issue_fleet_read_from_its_origin():
    times, paths, d = ISSUE_ORIGIN
    r = fg.fit_felgor(times, paths, d, target_r=0.9)
    bare = fg.fit_felgor(times[1:], [p[1:] for p in paths], d, target_r=0.9)
    assert r.n_increments == 6 and r.trend_msg == tx(G + "trend_test_not_computed")
    assert fields_of(r) == fields_of(bare)


@pytest.mark.parametrize("paths, key, fields", [
    # a rise over no time
    ([[0.25, 0.47, 0.88], [0.0, 0.49, 0.95], [0.0, 0.46, 0.66]], "unit_reading_at_age_zero", (1, 0.25)),
    # a fall below the origin, as at any other age
    ([[0.0, 0.47, 0.88], [-0.25, 0.49, 0.95], [0.0, 0.46, 0.66]], "unit_reading_g_at", (2, -0.25, 0.0, 0.0)),
    # after the origin a reading of 0 is no rise
    ([[0.0, 0.47, 0.88], [0.0, 0.0, 0.95], [0.0, 0.46, 0.66]], "unit_zero_increment_at", (2, 500.0)),
    # the origin alone is no reading of the unit
    ([[0.0, 0.47, 0.88], [0.0], [0.0, 0.46, 0.66]], "unit_no_readings", (2,)),
])
def test_readings_at_age_zero_other_than_the_origin_are_refused(paths, key, fields):
    with refused(G + key, *fields):
        fg.fit_felgor(ISSUE_ORIGIN[0], paths, 4.0)


# ---------------------------------------------------------------------------
# The record

def test_record_fields_of_a_calendar_fit(calendar):
    times, paths, d, r = calendar
    assert r.trend_msg is None and r.beta_hat is not None and r.accelerated is False
    assert r.beta == 1.0 and r.loglik == r.loglik_linear
    assert r.n_units == 8 and r.n_increments == 64 and r.equal_dt is True
    assert r.mean_rate == r.v / r.u and r.mean_life == pytest.approx(r.u * d / r.v, rel=1e-15)
    assert r.unit_names == [f"Unit {k}" for k in range(1, 9)]
    assert r.warnings == [] and len(r.cov) == 2 and all(len(row) == 2 for row in r.cov)
    assert r.ci_level == 0.95 and r.d_threshold == d
    # The moment start is reported beside the fit, with its own likelihood on
    # the calendar gaps.
    t_prev, t_curr, dx = fg._increments(times, paths)
    assert (r.v_mom, r.u_mom, r.xbar, r.s2) == pytest.approx(fg._moment_start(t_curr - t_prev, dx)[:4], rel=1e-15)
    assert r.loglik_mom == pytest.approx(fg._loglik(r.v_mom, r.u_mom, t_curr - t_prev, dx), rel=1e-12)


def test_record_keeps_the_arguments():
    ci = 0.9
    d = 12
    r = fg.fit_felgor((250, 500, 750, 1000), [[1, 2, None, 4.5], [0.5, None, 1.5, 3.0], [1.1, 2.2]], d, ci=ci,
                      unit_names=[])
    assert r.ci_level is ci and r.d_threshold is d
    assert r.times == [250.0, 500.0, 750.0, 1000.0] and all(type(t) is float for t in r.times)
    assert r.paths == [[1.0, 2.0, None, 4.5], [0.5, None, 1.5, 3.0], [1.1, 2.2]]
    assert all(type(x) is float for p in r.paths for x in p if x is not None)
    assert r.unit_names == ["Unit 1", "Unit 2", "Unit 3"]


def test_three_distinct_ages_leave_the_trend_test_out():
    r = fg.fit_felgor([10.0, 20.0, 30.0], [[1.0, 2.5, 3.1], [0.7, 1.9, 3.3]], 10.0)
    assert r.trend_msg == tx(G + "trend_test_not_computed")
    assert (r.beta, r.beta_hat, r.ci_beta, r.lr_stat, r.lr_p, r.accelerated) == (1.0, None, None, None, None, False)
    assert r.loglik == r.loglik_linear


def test_accelerated_fit_moves_to_the_wear_clock(wear):
    times, paths, d, r = wear
    assert r.accelerated is True and r.lr_p < 0.05 and r.beta == r.beta_hat
    assert r.beta == pytest.approx(1.52, abs=0.01)
    assert r.lr_p == pytest.approx(math.erfc(math.sqrt(r.lr_stat / 2)), rel=1e-14)
    assert r.ci_beta[0] < r.beta < r.ci_beta[1]
    t_prev, t_curr, dx = (np.asarray(a) for a in fg._increments(times, paths))
    tau = t_curr ** r.beta - t_prev ** r.beta
    assert r.loglik == pytest.approx(fg._loglik(r.v, r.u, tau, dx), rel=1e-12)
    assert r.loglik - r.loglik_linear == pytest.approx(r.lr_stat / 2, rel=1e-9)
    # The moment start stays on the calendar gaps.
    assert r.loglik_mom == pytest.approx(fg._loglik(r.v_mom, r.u_mom, t_curr - t_prev, dx), rel=1e-12)
    assert r.mean_life == pytest.approx((r.u * d / r.v) ** (1 / r.beta), rel=1e-14)


def profile_loglik(times, paths, beta):
    """The log-likelihood maximised over (v, u) at one power, by scipy."""
    t_prev, t_curr, dx = (np.asarray(a) for a in fg._increments(times, paths))
    gaps = t_curr ** beta - t_prev ** beta

    def neg(p):
        v, u = np.exp(p)
        return -float(np.sum(stats.gamma.logpdf(dx, a=v * gaps, scale=1.0 / u)))
    start = np.log([dx.mean() ** 2 / dx.var() * len(dx) / gaps.sum(), dx.mean() / dx.var()])
    res = optimize.minimize(neg, start, method="Nelder-Mead",
                            options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000, "maxfev": 20000})
    return -res.fun, np.exp(res.x)


@pytest.mark.parametrize("which", ["calendar", "wear"])
def test_estimates_against_a_joint_scipy_maximisation(which, request):
    times, paths, d, r = request.getfixturevalue(which)
    best = optimize.minimize_scalar(lambda b: -profile_loglik(times, paths, b)[0], bounds=(0.2, 5.0),
                                    method="bounded", options={"xatol": 1e-9})
    assert r.beta_hat == pytest.approx(best.x, abs=3e-5)
    ell, (v, u) = profile_loglik(times, paths, r.beta)
    assert (r.v, r.u) == (pytest.approx(v, rel=1e-7), pytest.approx(u, rel=1e-7))
    assert r.loglik == pytest.approx(ell, rel=1e-10)


@pytest.mark.parametrize("which", ["calendar", "wear"])
def test_covariance_against_the_analytic_information(which, request):
    times, paths, d, r = request.getfixturevalue(which)
    t_prev, t_curr, _dx = (np.asarray(a) for a in fg._increments(times, paths))
    tau = t_curr ** r.beta - t_prev ** r.beta
    s = tau.sum()
    info = np.array([[np.sum(tau ** 2 * special.polygamma(1, r.v * tau)), -s / r.u],
                     [-s / r.u, r.v * s / r.u ** 2]])
    assert np.asarray(r.cov) == pytest.approx(np.linalg.inv(info), rel=1e-3)
    z = stats.norm.ppf(0.975)
    se_v, se_u = math.sqrt(r.cov[0][0]), math.sqrt(r.cov[1][1])
    assert r.ci_v == pytest.approx((r.v * math.exp(-z * se_v / r.v), r.v * math.exp(z * se_v / r.v)), rel=1e-14)
    assert r.ci_u == pytest.approx((r.u * math.exp(-z * se_u / r.u), r.u * math.exp(z * se_u / r.u)), rel=1e-14)


def test_fleet_in_thousands_of_hours_gives_the_same_fit(wear):
    times, paths, d, r = wear
    k = fg.fit_felgor([t / 1000 for t in times], paths, d, target_r=0.9)
    assert k.beta_hat == pytest.approx(r.beta_hat, rel=1e-5)
    assert k.u == pytest.approx(r.u, rel=1e-5) and k.loglik == pytest.approx(r.loglik, rel=1e-5)
    assert k.lr_stat == pytest.approx(r.lr_stat, rel=1e-5)
    assert k.v == pytest.approx(r.v * 1000 ** r.beta, rel=1e-5)
    assert k.mean_life == pytest.approx(r.mean_life / 1000, rel=1e-5)
    assert k.t_star == pytest.approx(r.t_star / 1000, rel=1e-5)


def test_hour_scale_fleet_with_a_steep_trend_fits():
    # Gaps of t**3.2 pass 10**10: the trend search's trial powers used to
    # push the shape below a fixed bracket on v.
    times, paths = fleet(beta=3.2, seed=4)
    r = fg.fit_felgor(times, paths, 1.2 * max(max(p) for p in paths))
    assert r.accelerated and r.beta == pytest.approx(3.2, abs=0.3)


def noisy_constant_rates(seed):
    rng = np.random.default_rng(seed)
    eps = 10 ** rng.uniform(-9, -2)
    return [list(np.cumsum(10 * (1 + eps * rng.standard_normal(3)))) for _ in range(2)]


@pytest.mark.parametrize("seed", [4, 5])
def test_fleet_of_nearly_one_rate_has_its_fisher_bounds(seed):
    # Increments of nearly one rate: shapes of 6e4 and 9e6 per gap, where the
    # determinant of the information is 1 / (2 shape) of the product of its
    # diagonal. Second differences of the whole log-likelihood lost that to
    # rounding: the first fleet was given no bounds (the matrix seemed not
    # definite), the second bounds from noise. The reference is the inverse
    # of the analytic information in 50 digits; the differences over the
    # step 1e-5 differ from the derivatives by 1e-10, and the inverse carries
    # that times the condition (1e5 and 2e7).
    import mpmath as mp
    times, paths = [10.0, 20.0, 30.0], noisy_constant_rates(seed)
    r = fg.fit_felgor(times, paths, 100.0, target_r=0.9)
    t_prev, t_curr, _dx = fg._increments(times, paths)
    with mp.workdps(50):
        v, u = mp.mpf(r.v), mp.mpf(r.u)
        gaps = [mp.mpf(float(b - a)) for a, b in zip(t_prev, t_curr)]
        s = sum(gaps)
        info = mp.matrix([[sum(g * g * mp.psi(1, v * g) for g in gaps), -s / u], [-s / u, v * s / u ** 2]])
        ref = [[float(x) for x in row] for row in (info ** -1).tolist()]
    assert np.asarray(r.cov) == pytest.approx(np.asarray(ref), rel=1e-5 if seed == 4 else 1e-3)
    assert r.warnings == [] and r.t_star_lower is not None and r.t_star_lower < r.t_star
    se_v = math.sqrt(r.cov[0][0])
    assert r.ci_v[0] < r.v < r.ci_v[1] and r.ci_v[1] / r.v == pytest.approx(math.exp(1.959963984540054 * se_v / r.v))


# ---------------------------------------------------------------------------
# Projections, ladder, time to target

def test_projections():
    times = [500.0, 1000.0, 1500.0]
    paths = [[2.0, 5.0, None], [1.0, 2.0, 3.0], [4.0, 10.5, 12.0], [0.5, 1.5, 3.0], [1.5, 5.0]]
    r = fg.fit_felgor(times, paths, 10.0, unit_names=["a", "b", "c", "d"])
    by_name = {p.name: p for p in r.projections}
    assert set(by_name) == {"a", "b", "c", "d"}  # the unnamed fifth unit is not projected
    a = by_name["a"]  # half the threshold at 1000 h, its last non-blank reading
    assert (a.t_last, a.x_last, a.rate, a.t_cross, a.remaining) == (1000.0, 5.0, 5.0 / 1000.0, 2000.0, 1000.0)
    c = by_name["c"]  # already over the threshold
    assert (c.t_cross, c.remaining, c.rate) == (1500.0, 0.0, 12.0 / 1500.0)
    # b and d both project to 5000 h: ties keep the unit order.
    assert [p.name for p in r.projections] == ["c", "a", "b", "d"]
    assert by_name["b"].t_cross == pytest.approx(5000.0, rel=1e-15)


def test_projections_on_the_wear_clock(wear):
    times, paths, d, r = wear
    for p in r.projections:
        k = r.unit_names.index(p.name)
        assert p.x_last == paths[k][-1] and p.t_last == times[-1]
        assert p.t_cross == pytest.approx(p.t_last * (d / p.x_last) ** (1 / r.beta), rel=1e-13)
    assert [p.t_cross for p in r.projections] == sorted(p.t_cross for p in r.projections)


@pytest.mark.parametrize("which", ["calendar", "wear"])
def test_ladder(which, request):
    _t, _p, _d, r = request.getfixturevalue(which)
    factors = [0.4, 0.5, 0.6, 0.7, 0.75, 0.8, 0.9, 1.0, 1.2]
    assert len(r.r_ladder) == 9
    for f, (t, rel, low) in zip(factors, r.r_ladder):
        assert t == round(f * r.mean_life, 6)
        assert rel == r.reliability(t) and low == r.r_lower(t)
        assert low <= rel


def test_without_a_target_the_ladder_stays():
    times, paths, d = calendar_fleet()
    r = fg.fit_felgor(times, paths, d)
    assert (r.target_r, r.t_star, r.t_star_lower) == (None, None, None) and len(r.r_ladder) == 9


@pytest.mark.parametrize("which", ["calendar", "wear"])
@pytest.mark.parametrize("target", [0.9, 0.5, 0.05])
def test_time_to_target_against_scipy(which, target, request):
    times, paths, d, r0 = request.getfixturevalue(which)
    r = r0 if target == 0.9 else fg.fit_felgor(times, paths, d, target_r=target)
    assert r.target_r == target

    def rel(t):
        return stats.gamma.cdf(d, a=r.v * t ** r.beta, scale=1 / r.u)
    ref = optimize.brentq(lambda t: rel(t) - target, 1e-9, 200 * r.mean_life, xtol=1e-14, rtol=1e-15)
    assert r.t_star == pytest.approx(ref, rel=1e-9)
    assert 1e-9 <= r.t_star_lower <= r.t_star + 1e-9
    assert r.r_lower(r.t_star_lower) == pytest.approx(target, abs=1e-9)


def small_fleet(seed, shape=2.0, factor=2.0):
    """3 units x 6 readings of unit-rate gamma increments (shape `shape` per
    100 h), the threshold `factor` times the highest reading."""
    rng = np.random.default_rng(seed)
    paths = [np.cumsum(rng.gamma(shape, 1.0, 6)).tolist() for _ in range(3)]
    return [100.0 * k for k in range(1, 7)], paths, factor * max(map(max, paths))


@pytest.mark.parametrize("seed", [15, 30])
def test_conservative_time_falls_as_a_high_target_rises(seed):
    # On these fleets the lower bound used to jump from R to about 0.9999
    # at the age where F reached 1e-9, so 0.9999 and 0.99999 both got the
    # age of the jump (578.57 h and 495.81 h).
    times, paths, d = small_fleet(seed)
    targets = [0.999, 0.9999, 0.99999]
    fits = [fg.fit_felgor(times, paths, d, target_r=t) for t in targets]
    lows = [r.t_star_lower for r in fits]
    assert all(a > b for a, b in zip(lows, lows[1:]))
    for r, target in zip(fits, targets):
        assert r.t_star_lower <= r.t_star
        # a root of the lower curve, not the age of a step over the target
        assert r.r_lower(r.t_star_lower) == pytest.approx(target, abs=1e-12)
        assert r.r_lower(0.999 * r.t_star_lower) > target > r.r_lower(1.001 * r.t_star_lower)


def test_no_conservative_time_where_the_bound_starts_below_the_target():
    # One unit, four readings: the logit's standard error is about u D times
    # the relative error of u, so the lower bound is 0.987 at 1e-9 h while F
    # there is 1e-40. Below 0.999 from the start, it has no root on
    # [1e-9, t_star] (the saturation guard hid this behind a step, whose age,
    # 173.39 h, was returned).
    times, paths, d = [4.3, 14.3, 22.0, 25.0], [[0.12, 0.2, 0.8, 1.54]], 29.6
    r = fg.fit_felgor(times, paths, d, target_r=0.999)
    assert r.cdf(1e-9) < 1e-39 and r.r_lower(1e-9) < 0.999 < r.reliability(1e-9)
    assert r.t_star is not None and r.t_star_lower is None
    assert r.warnings == [tx(G + "lower_bound_below_target").format(0.999)]
    # The bound falls to 0.9 at 8.5e-9 h, 1.8e-11 mean lives, below the
    # youngest age the search looks at (1e-9 of the mean life, 4.8e-7 h):
    # the same caution. That age was returned with the ages in hours, while
    # in thousands of hours (the floor then 1e-9 kh) the caution was given.
    for c in (1.0, 1e-3):
        low = fg.fit_felgor([t * c for t in times], paths, d, target_r=0.9)
        assert low.t_star_lower is None and low.warnings == [tx(G + "lower_bound_below_target").format(0.9)]
    # a low target is still reached, a split second after age 0
    low = fg.fit_felgor(times, paths, d, target_r=0.1)
    t = low.t_star_lower
    assert low.warnings == [] and t < 1e-6 and low.r_lower(0.99 * t) > 0.1 > low.r_lower(1.01 * t)


def test_trend_search_answers_ctrl_c(keyboard_interrupt_after):
    # Many distinct inspection ages: each trial power refits thousands of gaps.
    times, paths = fleet(beta=1.3, seed=7, units=3, times=np.arange(1.0, 6001.0))
    with keyboard_interrupt_after(0.2), pytest.raises(KeyboardInterrupt):
        for _ in range(50):
            fg.fit_felgor(times, paths, 1e9)


def test_profile_not_concave_at_the_bound_gives_no_interval():
    # Readings that grow like t**8 push the power to the upper end, where the
    # profile is not concave.
    rng = np.random.default_rng(0)
    times = [100.0, 200.0, 300.0, 400.0, 500.0]
    paths = [list((np.array(times) / 100) ** 8 * (1 + 0.01 * rng.standard_normal(5))) for _ in range(3)]
    r = fg.fit_felgor(times, paths, 1e9)
    assert r.beta_hat == pytest.approx(5.0, abs=1e-4) and r.ci_beta is None
    assert r.lr_stat is not None and r.lr_p < 0.05 and r.accelerated and r.beta == r.beta_hat


def test_search_ending_below_the_calendar_likelihood_gives_a_zero_statistic():
    # One reading moved until the profile likelihood peaks at beta = 1
    # exactly: the bounded search ends a little off it, below the calendar fit.
    times, paths, d = calendar_fleet()

    def profile(moved, b):
        t_prev, t_curr, dx = fg._increments(times, moved)
        gaps = t_curr ** b - t_prev ** b
        v, u = fg._fit_mle(gaps, dx)
        return fg._loglik(v, u, gaps, dx)

    def moved_by(c):  # an earlier rise of the third unit favours powers below 1
        out = [list(p) for p in paths]
        out[2][0] += c
        return out

    def slope_at_1(c):
        h = 1e-5
        return (profile(moved_by(c), 1 + h) - profile(moved_by(c), 1 - h)) / (2 * h)
    c = optimize.brentq(slope_at_1, 0.0, 0.5 * (paths[2][1] - paths[2][0]), xtol=1e-14)
    r = fg.fit_felgor(times, moved_by(c), d)
    assert abs(r.beta_hat - 1.0) < 1e-4 and r.accelerated is False
    if r.lr_stat == 0.0:
        assert r.lr_p == 1.0
    assert r.lr_stat < 1e-8


def key_pattern(key):
    """A regular expression of the key's text with any value in each field."""
    return "^" + re.sub(r"\\\{[^}]*\\\}", ".*", re.escape(tx(key))) + "$"


ISSUE_TIMES = [100.0, 200.0, 300.0, 400.0]
ISSUE_PATHS = [[0.5, 1.2, 1.4, 2.1], [0.4, 0.7, 1.5, 1.9], [0.6, 1.0, 1.3, 2.0]]


@pytest.mark.parametrize("call,key", [
    # every increment 0.5 over every gap of 100 h: the profile score stays positive
    (lambda: fg.fit_felgor(ISSUE_TIMES, [[0.5, 1.0, 1.5, 2.0]] * 3, 5.0), "increments_proportional_to_gaps"),
    # unequal gaps, increments in proportion to them
    (lambda: fg.fit_felgor([10.0, 30.0, 35.0, 60.0], [[0.1, 0.3, 0.35, 0.6]] * 2, 5.0),
     "increments_proportional_to_gaps"),
    # a threshold far below the readings: the reliability is below 0.1 within 1e-9 mean lives, where
    # the schedule's end age is searched
    (lambda: fg.fit_felgor(ISSUE_TIMES, ISSUE_PATHS, 1e-9, insp_risk=1e-15), "inspection_age_out_of_range"),
])
def test_searches_without_an_answer_are_refused_in_the_engines_words(call, key):
    # each gave the root finder's "f(a) and f(b) must have different signs"
    with pytest.raises(ValueError, match=key_pattern(G + key)):
        call()


@pytest.mark.parametrize("call,error,text", [
    # the unit's own history, row by row in the engine's words
    (lambda: fg.fit_felgor(ISSUE_TIMES, ISSUE_PATHS, 5.0, rul_history=[None]), TypeError, r"^rul_history\[0\] "),
    (lambda: fg.fit_felgor(ISSUE_TIMES, ISSUE_PATHS, 5.0, rul_history=[(1.0, 2.0, 3.0)]), ValueError,
     r"^rul_history\[0\] must hold exactly 2 items"),
    (lambda: fg.fit_felgor(ISSUE_TIMES, ISSUE_PATHS, 5.0, rul_history="abc"), TypeError,
     r"^rul_history must be a sequence of \(age, reading\) pairs, not str$"),
    # a threshold whose mean life (200 D here) lies past the doubles (an infinite mean life
    # with its ladder at age inf, or Python's "Numerical result out of range" on a wear clock)
    (lambda: fg.fit_felgor(ISSUE_TIMES, ISSUE_PATHS, 1e307), ValueError,
     "^" + re.escape(tx(G + "mean_life_beyond_range").format(1e307)) + "$"),
])
def test_wrong_values_in_the_engines_words(call, error, text):
    with pytest.raises(error, match=text):
        call()


def test_law_takes_its_limit_where_the_wear_clock_overflows(calendar):
    # t ** beta past the doubles: the unit has reached the threshold for certain
    r = calendar[3]
    huge = dataclasses.replace(r, beta=1e308)
    assert (huge.cdf(50.0), huge.reliability(50.0), huge.r_band(50.0), huge.r_lower(50.0)) == (1.0, 0.0, (0.0, 0.0), 0.0)
    assert huge.cdf(0.5) == 0.0
