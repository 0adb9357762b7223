"""Wiener-process degradation: reliability ladder and time to target, fleet
comparison, value of monitoring, remaining life, replacement cost,
inspection schedule, alarm level and per-unit projections."""
import dataclasses
import math
import re
import sys
from pathlib import Path

import mpmath
import numpy as np
import pytest
from scipy import integrate, optimize, stats

import quorvel.estimate.morvick as wm
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
from morvick_fleets import calendar_fleet, fleet, wear_fleet  # noqa: E402

sys.path.insert(0, str(Path(__file__).parents[1]))
from unit_scaling import Answer, assert_same_in_any_unit, times  # noqa: E402

K = "estimate.morvick."
CAL = calendar_fleet()
WEAR = wear_fleet()


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def fit(data, **kw):
    times, paths, d = data
    return wm.fit_morvick(times, paths, d, **kw)


def ig_cdf(t, nu, sigma, d):
    """Inverse-Gaussian first passage with scipy: mean d/nu, shape d^2/sigma^2."""
    t = np.asarray(t, float)
    lam = d * d / sigma ** 2
    pos = np.where(t > 0, t, 1.0)
    return np.where(t > 0, stats.invgauss.cdf(pos, (d / nu) / lam, scale=lam), 0.0)[()]


def rel_ref(r):
    return lambda t: 1.0 - ig_cdf(np.asarray(t, float) ** r.beta, r.nu, r.sigma, r.d_threshold)


def root(fn, lo, hi):
    return optimize.brentq(fn, lo, hi, xtol=1e-14, rtol=1e-15)


# ---------------------------------------------------------------------------
# Ladder and time to target

@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_ladder(data):
    r = fit(data)
    assert (r.target_r, r.t_star, r.t_star_lower) == (None, None, None)
    factors = (0.25, 0.4, 0.5, 0.6, 0.75, 0.9, 1.0, 1.25, 1.5)
    assert len(r.r_ladder) == 9
    for f, (t, rel, low) in zip(factors, r.r_ladder):
        assert t == round(f * r.mean_life, 6)
        assert rel == r.reliability(t) and low == r.r_band(t, True)[0] and low <= rel
        assert rel == pytest.approx(rel_ref(r)(t), abs=1e-12)


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
@pytest.mark.parametrize("target", [0.9, 0.5, 0.1])
def test_time_to_target_against_scipy(data, target):
    r = fit(data, target_r=target)
    rel = rel_ref(r)
    assert r.target_r == target
    assert r.t_star == pytest.approx(root(lambda t: rel(t) - target, 1e-9, 300 * r.mean_life), rel=1e-9)
    assert r.reliability(r.t_star) == pytest.approx(target, abs=1e-10)
    assert r.t_star_lower <= r.t_star and r.r_band(r.t_star_lower, True)[0] == pytest.approx(target, abs=1e-10)


@pytest.mark.parametrize("target", [0.0, 1.0, 1.5, math.nan])
def test_target_refused_after_the_fit(target):
    with refused(K + "target_reliability_must_be"):
        fit(CAL, target_r=target)
    # Readings that cannot be fitted are reported first.
    with refused(K + "all_increments_lie_exactly"):
        wm.fit_morvick([1.0, 2.0, 3.0, 4.0], [[-0.5, -1.0, -1.5, -2.0]], 5.0, target_r=target)


def same_root(r):
    """How far two solves of one lower curve on different brackets may lie
    apart: each stops within the root finder's tolerances on the time scale
    of the mean life (2e-12 of it plus four ulps of the root), and the curve
    itself, a bound from central differences of F over steps of 1e-5,
    carries rounding of some 1e-13 that moves its crossing by about 1e-11 of
    the age."""
    return 2 * (2e-12 * r.mean_life + 4 * 2.2e-16 * r.t_star) + 1e-10 * r.t_star_lower


def small_fleet(seed, sigma):
    """3 units x 6 readings of drift 1 and volatility sigma per 100 h, the
    threshold six times the highest reading."""
    rng = np.random.default_rng(seed)
    paths = [np.cumsum(rng.normal(1.0, sigma, 6)).tolist() for _ in range(3)]
    return [100.0 * k for k in range(1, 7)], paths, 6.0 * max(map(max, paths))


@pytest.mark.parametrize("seed, sigma", [(0, 0.3), (7, 1.0)])
def test_conservative_times_fall_as_a_high_target_rises(seed, sigma):
    # On these fleets the lower bound used to jump from R to below 0.9999 at
    # the age where F reached 1e-12, so 0.9999 and 0.99999 both got the age
    # of the jump (2994.39 h and 2415.63 h), and so did the monitoring rows.
    data = small_fleet(seed, sigma)
    targets = [0.999, 0.9999, 0.99999]
    fits = [fit(data, target_r=t) for t in targets]
    lows = [r.t_star_lower for r in fits]
    assert all(a > b for a, b in zip(lows, lows[1:]))
    projected = [wm.monitoring_projection(r) for r in fits]
    for r, target, rows in zip(fits, targets, projected):
        assert r.t_star_lower <= r.t_star
        lower = r.r_band(r.t_star_lower, True)[0]
        assert lower == pytest.approx(target, abs=1e-12)
        assert r.r_band(0.999 * r.t_star_lower, True)[0] > target > r.r_band(1.001 * r.t_star_lower, True)[0]
        # more monitoring, later conservative ages, none beyond the point time
        ages = [t for _, t in rows]
        assert abs(ages[0] - r.t_star_lower) <= same_root(r)
        assert all(a < b for a, b in zip(ages, ages[1:])) and ages[-1] < r.t_star
    for k in range(4):
        column = [rows[k][1] for rows in projected]
        assert all(a > b for a, b in zip(column, column[1:]))


def test_five_increments_give_no_conservative_time_at_the_given_precision():
    # With five increments se_sigma / sigma = 1 / sqrt(10), and the delta
    # method's variance of ln F grows faster than ln F falls as the age goes
    # to 0: the lower bound tends to 0 there instead of 1. The bound used to
    # be held at R below F = 1e-12, so every target and the factors 1, 1.5
    # and 2 got the age of that step (203670.38 h).
    data = ([15.0, 86.0, 124.0, 207.0, 232.0], [[2.25, 3.22, 2.84, 2.68, 3.38]], 60.8)
    for target in (0.9, 0.99999):
        r = fit(data, target_r=target)
        assert r.n_increments == 5 and r.r_band(1e-9, True)[0] < target
        assert r.t_star is not None and r.t_star_lower is None
        rows = wm.monitoring_projection(r)
        # half as much again of monitoring time brings the bound back to 1 at age 0
        assert rows[0] == (1.0, None) and all(t is not None and t < r.t_star for _, t in rows[1:])


@pytest.mark.parametrize("n, ci, caution", [
    # The fleet of the five-increment fault: no conservative time, and why.
    (5, 0.95, True), (6, 0.95, False),
    # 2 z^2 with the one-sided z of the level: 5.41 at 0.95, 10.82 at 0.99,
    # 3.28 at 0.9.
    (10, 0.99, True), (11, 0.99, False), (4, 0.9, False),
])
def test_a_missing_conservative_time_says_why(n, ci, caution):
    rng = np.random.default_rng(3)
    times = [100.0 * (k + 1) for k in range(n)]
    r = wm.fit_morvick(times, [np.cumsum(rng.normal(1.0, 0.1, n)).tolist()], 20.0, ci=ci, target_r=0.999)
    z = stats.norm.ppf(ci)
    assert (r.t_star_lower is None) == caution and r.t_star is not None
    if caution:
        assert r.warnings == [tx(K + "no_lower_time_few_increments").format(n, ci, 2 * z * z, 0.999)]
    else:
        assert r.warnings == [] and r.t_star_lower < r.t_star
    # The fleet of five readings from 100 h to 500 h.
    five = wm.fit_morvick([100., 200., 300., 400., 500.], [[1.0, 2.1, 2.9, 4.2, 5.0]], 20.0, target_r=0.999)
    assert five.t_star_lower is None and five.warnings == [
        tx(K + "no_lower_time_few_increments").format(5, 0.95, 2 * 1.6448536269514722 ** 2, 0.999)]


def scaled(data, c):
    """The fleet with ages multiplied by c and readings (and threshold)
    divided by c."""
    times, paths, d = data
    return [t * c for t in times], [[None if x is None else x / c for x in p] for p in paths], d / c


@pytest.mark.parametrize("data, target", [(CAL, 0.9), (WEAR, 0.99),
                                          (([100., 200., 300., 400., 500.], [[1.0, 2.1, 2.9, 4.2, 5.0]], 20.0),
                                           0.999)], ids=["calendar", "wear", "five increments"])
def test_time_to_target_in_any_unit(data, target):
    # Ages times c and readings over c: the drift on the wear clock t**beta
    # scales by c**-(1 + beta), the volatility by c**-(1 + beta / 2), every
    # age by c; reliabilities and their bounds at matching ages, and the
    # cautions, stay. The band's drift step used to be floored at 1e-6 in the
    # caller's unit, and with ages in thousands and readings in thousandths
    # the conservative time moved by half.
    beta = fit(data).beta
    answers = [
        Answer("nu", lambda r: r.nu, lambda v, c: v * c ** -(1 + beta)),
        Answer("sigma", lambda r: r.sigma, lambda v, c: v * c ** -(1 + beta / 2)),
        Answer("t_star", lambda r: r.t_star, times),
        Answer("t_star_lower", lambda r: r.t_star_lower, times, rtol=1e-7),
        Answer("lower bound at 0.8 mean life", lambda r: r.r_band(0.8 * r.mean_life, True)[0], rtol=1e-7,
               atol=1e-12),
        Answer("band at 0.6 mean life", lambda r: r.r_band(0.6 * r.mean_life), rtol=1e-7, atol=1e-12),
        Answer("monitoring", lambda r: [t for _, t in wm.monitoring_projection(r)], times, rtol=1e-7),
        Answer("warnings", lambda r: r.warnings),
    ]
    assert_same_in_any_unit(lambda c: fit(scaled(data, c), target_r=target), answers)


# ---------------------------------------------------------------------------
# Fleet comparison and value of monitoring

def test_comparing_a_fleet_with_itself():
    r = fit(CAL)
    c = wm.compare_fleets(r, r)
    assert (c.z_stat, c.z_p, c.f_stat) == (0.0, 1.0, 1.0) and c.f_p == pytest.approx(1.0, abs=1e-12)
    assert (c.drift_changed, c.vol_changed, c.clock_warning) == (False, False, None)
    assert c.names_a == r.unit_names and c.names_a is not r.unit_names


def test_fleet_shifted_by_a_linear_trend():
    times, paths, d = CAL
    shift = 0.002
    b = wm.fit_morvick(times, [[x + shift * t for x, t in zip(p, times)] for p in paths], d)
    a = fit(CAL)
    assert a.beta == b.beta == 1.0
    assert b.nu == pytest.approx(a.nu + shift, rel=1e-12) and b.sigma == pytest.approx(a.sigma, rel=1e-10)
    c = wm.compare_fleets(a, b)
    assert c.f_stat == pytest.approx(1.0, rel=1e-10)
    z = (a.nu - b.nu) / math.hypot(a.se_nu, b.se_nu)
    assert c.z_stat == pytest.approx(z, rel=1e-12)
    assert c.z_p == pytest.approx(2 * stats.norm.sf(abs(z)), rel=1e-10)


def test_fleets_on_different_clocks_and_a_small_f():
    a, b = fit(WEAR), fit(CAL)
    c = wm.compare_fleets(a, b)
    assert c.clock_warning == tx(K + "the_fleets_use_different").format(a.beta, b.beta)
    f = a.sigma ** 2 / b.sigma ** 2
    assert c.f_stat == pytest.approx(f, rel=1e-14)
    law = stats.f(a.n_increments - 1, b.n_increments - 1)
    assert c.f_p == pytest.approx(min(1.0, 2 * min(law.sf(f), law.cdf(f))), rel=1e-10)
    tiny = dataclasses.replace(b, sigma=b.sigma * 1e-3)
    c2 = wm.compare_fleets(tiny, b)
    assert 0.0 <= c2.f_p <= 1.0 and c2.f_p == pytest.approx(2 * law.cdf(1e-6), rel=1e-8) and c2.vol_changed


def test_arguments_that_are_no_result():
    r = fit(CAL, target_r=0.9)
    # Another object where a result is read: a TypeError naming the parameter.
    for call, name in [(lambda: wm.compare_fleets([], r), "res_a"), (lambda: wm.compare_fleets(r, 1.0), "res_b"),
                       (lambda: wm.monitoring_projection("abc"), "res"),
                       (lambda: wm.WienerResult.cdf(1.0, 5.0), "self"),
                       (lambda: wm.WienerResult.r_band(np.array([1.0, 2.0]), 5.0), "self")]:
        with pytest.raises(TypeError, match=f"^{name} must be a WienerResult, not "):
            call()
    with pytest.raises(TypeError, match="^one_sided must be True or False, not ndarray$"):
        r.r_band(500.0, np.array([True, False]))
    # bool("no") is True: a one-sided bound where the caller said no
    for flag, kind in (("no", "str"), (1, "int")):
        with pytest.raises(TypeError, match=f"^one_sided must be True or False, not {kind}$"):
            r.r_band(500.0, flag)
    # A result whose volatility or drift error cannot divide: refused by key.
    for field, value, which in [("sigma", 0.0, "res_b"), ("sigma", -1.0, "res_a"), ("se_nu", math.nan, "res_a"),
                                ("se_nu", math.inf, "res_b")]:
        bad = dataclasses.replace(r, **{field: value})
        a, b = (bad, r) if which == "res_a" else (r, bad)
        with refused(K + "result_value_must_be", field, which, value):
            wm.compare_fleets(a, b)
    # Volatilities and errors whose squares underflow: the ratio and the
    # hypotenuse, not a division by zero.
    tiny = dataclasses.replace(r, sigma=5e-324, se_nu=5e-324)
    c = wm.compare_fleets(r, tiny)
    assert c.f_stat == math.inf and c.f_p == 0.0 and c.vol_changed and c.z_stat == 0.0


def test_monitoring_projection():
    r = fit(WEAR, target_r=0.9)
    rows = wm.monitoring_projection(r)
    assert [f for f, _ in rows] == [1.0, 1.5, 2.0, 3.0]
    assert abs(rows[0][1] - r.t_star_lower) <= same_root(r)
    ages = [t for _, t in rows]
    assert all(1e-9 * r.mean_life < t < 1.001 * r.t_star for t in ages) and ages == sorted(ages)
    assert wm.monitoring_projection(r, [4, 9.0]) == [(4, pytest.approx(ages[-1], rel=0.2)), (9.0, pytest.approx(
        ages[-1], rel=0.2))]
    assert wm.monitoring_projection(fit(WEAR)) == []
    assert wm.monitoring_projection(fit(WEAR), [0.0, -1.0, math.nan]) == []  # no target: no rows, no check


@pytest.mark.parametrize("factor", [0, -1.0, math.nan, True])
def test_monitoring_factor_must_be_above_zero(factor):
    r = fit(WEAR, target_r=0.9)
    with refused(K + "monitoring_factor_must_be", factor):
        wm.monitoring_projection(r, [1.0, factor])


def test_monitoring_row_without_a_lower_root():
    # A law that has already crossed at 1e-9 h: its lower bound starts below
    # the target.
    r = wm.WienerResult(0.001, 10.0, (0, 0), (0, 0), 0.01, 0.1, 1, 4, 0, 0.01, 10.0, [1.0], [[1.0]], ["u"],
                        beta=0.2, target_r=0.5, t_star=1.0)
    assert wm.monitoring_projection(r, (1.0,)) == [(1.0, None)]


# ---------------------------------------------------------------------------
# Remaining life

@pytest.mark.parametrize("frac, t0", [
    (0.5, 1000.0), (0.2, 300.0), (0.8, 1900.0),
    # units far past the fleet's life, whose age rounds by more than the remaining life: the
    # further rise depends on the margin alone, never on (t0 + tau) - t0
    (0.9, 1e19), (0.5, 1e300),
])
def test_remaining_life_on_the_calendar_clock_is_inverse_gaussian(frac, t0):
    d = CAL[2]
    r = fit(CAL, x0=frac * d, t0=t0, insp_risk=0.3)
    assert r.beta == 1.0
    m = d - frac * d
    lam = m * m / r.sigma ** 2
    law = stats.invgauss((m / r.nu) / lam, scale=lam)
    rul = r.rul
    assert (rul.x0, rul.t0, rul.margin) == (frac * d, t0, m)
    for got, p in ((rul.b10, 0.1), (rul.median, 0.5), (rul.b90, 0.9), (rul.next_inspection, 0.3)):
        assert got == pytest.approx(law.ppf(p), rel=1e-9)
    assert rul.next_inspection < rul.median and rul.insp_risk == 0.3
    med0 = m / r.nu
    for f, (u, p, s) in zip((0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0), rul.ladder):
        assert u == round(f * med0, 6) and p == pytest.approx(law.cdf(u), abs=1e-12) and s == 1.0 - p
    assert rul.exceeded is False and rul.name == tx(K + "manual_entry")


def test_remaining_life_on_a_wear_clock():
    r = fit(WEAR, x0=4.0, t0=1200.0, rul_label="")
    m, b = r.d_threshold - 4.0, r.beta

    def pf(u):
        return ig_cdf((1200.0 + u) ** b - 1200.0 ** b, r.nu, r.sigma, m)
    for got, p in ((r.rul.b10, 0.1), (r.rul.median, 0.5), (r.rul.b90, 0.9)):
        assert got == pytest.approx(root(lambda u: pf(u) - p, 1e-12, 1e6), rel=1e-9)
    assert r.rul.b10 <= r.rul.median <= r.rul.b90 and r.rul.name == tx(K + "manual_entry")
    # With beta > 1 the same margin is crossed sooner at a larger age.
    later = fit(WEAR, x0=4.0, t0=1800.0, rul_label="pump 7")
    assert later.rul.median < r.rul.median and later.rul.name == "pump 7"


def test_remaining_life_at_ages_far_from_the_fleet_on_a_wear_clock():
    r = fit(WEAR, x0=4.0, t0=1e-300)
    m, b = r.d_threshold - 4.0, r.beta

    # an age of 0 on the clock: the spans are the clock's own
    def pf(u):
        return ig_cdf(u ** b, r.nu, r.sigma, m)
    for got, p in ((r.rul.b10, 0.1), (r.rul.median, 0.5), (r.rul.b90, 0.9)):
        assert got == pytest.approx(root(lambda u: pf(u) - p, 1e-12, 1e6), rel=1e-9)
    # t0 ** beta past the doubles: no remaining life to compute (the search
    # said that no remaining time gave the risk, as if the answer were there)
    with refused(K + "rul_age_beyond_range", 1e300):
        fit(WEAR, x0=4.0, t0=1e300)


@pytest.mark.parametrize("x0", [1.0, 1.5])
def test_reading_at_or_over_the_threshold(x0):
    d = CAL[2]
    r = fit(CAL, x0=x0 * d, t0=500, insp_risk=0.2)
    rul = r.rul
    assert rul.exceeded is True and rul.margin == d - x0 * d and rul.t0 == 500.0 and type(rul.t0) is float
    assert (rul.b10, rul.median, rul.b90, rul.ladder) == (0.0, 0.0, 0.0, [])
    assert rul.next_inspection is None and rul.insp_risk is None


def test_age_without_a_reading_is_ignored():
    assert fit(CAL, t0=100.0).rul is None


@pytest.mark.parametrize("kw, key", [
    ({"x0": 1.0}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": 0.0}, "rul_needs_the_age"),
    ({"x0": 20.0, "t0": -1.0}, "rul_needs_the_age"),  # the age gate comes before the threshold test
    # NaN and +inf ages passed the truth-value and "<= 0" tests.
    ({"x0": 1.0, "t0": math.nan}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": math.inf}, "rul_needs_the_age"),
    # A NaN reading ended in the root finder, an infinite one in a crossed
    # record with margin -inf.
    ({"x0": math.nan, "t0": 10.0}, "current_reading_must_be"),
    ({"x0": math.inf, "t0": 10.0}, "current_reading_must_be"),
    ({"x0": -math.inf, "t0": 10.0}, "current_reading_must_be"),
])
def test_remaining_life_refusals(kw, key):
    with refused(K + key):
        fit(CAL, **kw)


@pytest.mark.parametrize("kw, key", [
    ({"d_threshold": True}, "threshold_d_must_be"),
    ({"target_r": True}, "target_reliability_must_be"),
    ({"x0": True, "t0": 10.0}, "current_reading_must_be"),
    ({"x0": 1.0, "t0": True}, "rul_needs_the_age"),
    ({"cp": 1.0, "cf": True}, "costs_cp_and_cf"),
    ({"insp_risk": True}, "inspection_risk_must_be"),
    ({"lead_time": True}, "maintenance_lead_time_must"),
])
def test_bools_are_no_measurements(kw, key):
    # True passed as 1.0: a threshold of 1, an age of 1 h, a lead time of 1 h.
    times, paths, d = CAL
    with refused(K + key):
        wm.fit_morvick(times, paths, **{"d_threshold": d, **kw})


# ---------------------------------------------------------------------------
# Replacement cost

def cost_recipe(rel, ml, cp, cf):
    grid = np.linspace(0.05 * ml, 2.0 * ml, 240)

    # The integral from 1e-9 mean lives, the optimum refined on the age in
    # mean lives: the floor and the minimiser's tolerance are fractions of
    # the life in any unit of time.
    def g(t):
        ts = np.linspace(1e-9 * ml, t, 300)
        return (cp + (cf - cp) * (1.0 - rel(t))) / float(np.trapezoid(rel(ts), ts))
    values = np.array([g(a) for a in grid])
    i = int(np.argmin(values))
    res = optimize.minimize_scalar(lambda u: g(ml * u), bounds=(grid[max(i - 1, 0)] / ml, grid[min(i + 1, 239)] / ml),
                                   method="bounded")
    return grid, values, ml * float(res.x), g


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_cost_against_the_numpy_scipy_recipe(data):
    cp, cf = 1.0, 10.0
    r = fit(data, cp=cp, cf=cf, target_r=0.8)
    c = r.cost
    rel = rel_ref(r)
    grid, values, t_opt, g = cost_recipe(rel, r.mean_life, cp, cf)
    assert c.curve[0] == pytest.approx(grid.tolist(), rel=1e-15)
    assert c.curve[1] == pytest.approx(values.tolist(), rel=1e-9)
    assert c.t_star == pytest.approx(t_opt, rel=1e-9) and c.g_star == pytest.approx(g(t_opt), rel=1e-9)
    assert c.target_age == r.t_star and c.g_at_target == pytest.approx(g(r.t_star), rel=1e-9)
    assert (c.cp, c.cf) == (cp, cf)
    # The conservative optimum is the grid age of least cost on the lower bound.
    lower = np.vectorize(lambda t: r.r_band(t, True)[0])
    _g, lows, _t, _gl = cost_recipe(lower, r.mean_life, cp, cf)
    j = int(np.argmin(lows))
    assert c.t_star_cons == grid[j] and c.g_star_cons == pytest.approx(lows[j], rel=1e-9)

    def g_exact(t):
        return (cp + (cf - cp) * (1.0 - rel(t))) / integrate.quad(rel, 0.0, t, epsabs=1e-12)[0]
    exact = optimize.minimize_scalar(g_exact, bounds=(0.3 * r.mean_life, 1.8 * r.mean_life), method="bounded",
                                     options={"xatol": 1e-6})
    assert c.t_star == pytest.approx(exact.x, rel=1e-3) and c.g_star == pytest.approx(exact.fun, rel=1e-3)


def _ig_cdf_mp(t, nu, sigma, d):
    """The inverse-Gaussian first passage in 50 digits: Phi(a (t/mu - 1)) + e^(2 lam/mu) Phi(-a (t/mu + 1))."""
    with mpmath.workdps(50):
        t, lam, mu = mpmath.mpf(t), mpmath.mpf(d) ** 2 / mpmath.mpf(sigma) ** 2, mpmath.mpf(d) / nu
        a = mpmath.sqrt(lam / t)
        return float(mpmath.ncdf(a * (t / mu - 1)) + mpmath.exp(2 * lam / mu) * mpmath.ncdf(-a * (t / mu + 1)))


@pytest.mark.parametrize("cf", [10.0, 1e6, 1e10])
@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_cost_curve_keeps_the_failures_share_at_large_cost_ratios(data, cf):
    # C(T) = (cp + (cf - cp) F(T)) / int R: early on the grid F is 1e-40, and
    # 1 - R rounded it to R's last digit, an error cf / cp times larger in C
    # (4e-7 of C at cf / cp = 1e10); F from the law's own left tail keeps it
    cp = 1.0
    r = fit(data, cp=cp, cf=cf)
    ml = r.mean_life
    for age, g in list(zip(*r.cost.curve))[:60]:
        ts = np.linspace(1e-9 * ml, age, 300)
        den = np.trapezoid([r.reliability(x) for x in ts], ts)
        want = (cp + (cf - cp) * _ig_cdf_mp(age ** r.beta, r.nu, r.sigma, r.d_threshold)) / den
        assert g == pytest.approx(want, rel=1e-13)


def test_cost_edge_cases():
    assert fit(CAL, cp=1.0).cost is None and fit(CAL, cf=1.0).cost is None
    c = fit(CAL, cp=5.0, cf=1.0).cost  # failures cheaper: accepted, no optimum age
    assert c.t_star is None and len(c.curve[0]) == 240
    assert c.g_at_target is None and c.target_age is None


ISSUE_FLEET = ([100., 200., 300., 400.], [[0.5, 1.2, 1.4, 2.1], [0.4, 0.7, 1.5, 1.9], [0.6, 1.3, 1.2, 2.0]], 5.0)


@pytest.mark.parametrize("cp,cf", [(5.0, 1.0), (1.0, 1.0), (1.0, 1.05), (1.0, 1.5), (1.0, 10.0)])
@pytest.mark.parametrize("data", [CAL, WEAR, ISSUE_FLEET], ids=["calendar", "wear", "issue"])
def test_no_optimum_age_where_replacement_does_not_pay(data, cp, cf):
    # With cf <= cp, or cf a little above it, the cost rate only falls toward the run-to-failure rate
    # cf / MTTF: the grid's last age (1999.99 h for the issue's fleet at cf / cp = 1.05) or a dip of its
    # trapezoid rule was given as the optimum. Now it is None with a caution, judged against scipy's
    # quadrature of the same law (a minimum within 1e-9 of the limit counts as none); the curve stays.
    r = fit(data, cp=cp, cf=cf)
    c = r.cost
    rel, ml = rel_ref(r), r.mean_life

    def integral(a, b):
        return integrate.quad(rel, a, b, epsabs=1e-13 * ml, epsrel=1e-12, limit=500)[0]
    rate = cf / (integral(0.0, 2.0 * ml) + integrate.quad(rel, 2.0 * ml, np.inf, epsabs=1e-13 * ml, limit=500)[0])
    ages = np.linspace(0.05 * ml, 2.0 * ml, 400)
    costs = [(cp + (cf - cp) * (1.0 - rel(t))) / integral(0.0, t) for t in ages]
    pays = min(costs) < (1 - 1e-9) * rate and int(np.argmin(costs)) < len(ages) - 1
    assert len(c.curve[0]) == len(c.curve[1]) == 240
    caution = tx(K + "replacement_does_not_pay").format(c.curve[0][-1], rate)
    if pays:
        assert c.t_star is not None and c.g_star < rate and c.t_star_cons is not None
        assert caution not in r.warnings
    else:
        assert (c.t_star, c.g_star, c.t_star_cons, c.g_star_cons) == (None, None, None, None)
        assert caution in r.warnings


# ---------------------------------------------------------------------------
# Inspection schedule

@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
@pytest.mark.parametrize("p", [0.5, 0.05])
def test_schedule_rows(data, p):
    r = fit(data, insp_risk=p)
    s = r.schedule
    cdf = lambda t: ig_cdf(t ** r.beta, r.nu, r.sigma, r.d_threshold)  # noqa: E731
    assert s.risk == p and s.end_age == pytest.approx(root(lambda t: cdf(t) - 0.9, 1e-9, 300 * r.mean_life),
                                                      rel=1e-9)
    for k, (t, rel) in enumerate(s.rows, start=1):
        assert cdf(t) == pytest.approx(1 - (1 - p) ** k, abs=1e-9)
        assert t < s.end_age and rel == r.reliability(t)
    assert [x for _, x in s.rows] == sorted((x for _, x in s.rows), reverse=True)
    if p == 0.5:
        assert len(s.rows) <= 9
    else:
        # The next look would pass the end age.
        assert 1 - (1 - p) ** (len(s.rows) + 1) >= 0.9 - 1e-9 or len(s.rows) == 40


def test_schedule_ends():
    assert fit(CAL, insp_risk=0.999).schedule.rows == []
    many = fit(CAL, insp_risk=0.001, target_r=0.01).schedule
    assert len(many.rows) == 40
    with_target = fit(CAL, insp_risk=0.05, target_r=0.5).schedule
    assert with_target.end_age == fit(CAL, target_r=0.5).t_star


@pytest.mark.parametrize("kw, key", [
    ({"insp_risk": 0.0}, "inspection_risk_must_be"), ({"insp_risk": 1.0}, "inspection_risk_must_be"),
    ({"lead_time": 0.0}, "maintenance_lead_time_must"), ({"lead_time": -5.0}, "maintenance_lead_time_must"),
    # A NaN lead time came back as an unachievable alarm.
    ({"lead_time": math.nan}, "maintenance_lead_time_must"),
    ({"cp": 0.0, "cf": 1.0}, "costs_cp_and_cf"), ({"cp": 1.0, "cf": -1.0}, "costs_cp_and_cf"),
    # Non-finite costs gave a curve of NaN or inf with an "optimum".
    ({"cp": math.nan, "cf": 1.0}, "costs_cp_and_cf"), ({"cp": 1.0, "cf": math.inf}, "costs_cp_and_cf"),
    # The steps run in order: cost, schedule, alarm.
    ({"cp": 0.0, "cf": 1.0, "insp_risk": 0.0}, "costs_cp_and_cf"),
    ({"insp_risk": 0.0, "lead_time": 0.0}, "inspection_risk_must_be"),
])
def test_planning_refusals(kw, key):
    with refused(K + key):
        fit(CAL, **kw)


# ---------------------------------------------------------------------------
# Alarm level

@pytest.mark.parametrize("data, ci", [(CAL, 0.95), (WEAR, 0.95), (WEAR, 0.9)], ids=["calendar", "wear", "wear-90"])
@pytest.mark.parametrize("target", [None, 0.8])
def test_alarm_level(data, ci, target):
    lead = 150.0
    r = fit(data, ci=ci, lead_time=lead, target_r=target)
    a = r.alarm
    assert a.lead == lead and a.conf == ci and a.achievable is True
    if r.beta == 1.0:
        span = lead
    else:
        base = r.t_star if target else r.mean_life
        span = (base + lead) ** r.beta - base ** r.beta
    assert a.fresh_risk == pytest.approx(ig_cdf(span, r.nu, r.sigma, r.d_threshold), rel=1e-9, abs=1e-300)
    assert ig_cdf(span, r.nu, r.sigma, a.margin) == pytest.approx(1 - ci, abs=1e-9)
    assert a.x_alarm + a.margin == r.d_threshold


def test_alarm_lead_span_on_the_calendar_clock_ignores_the_target():
    a, b = fit(CAL, lead_time=150.0), fit(CAL, lead_time=150.0, target_r=0.5)
    assert a.alarm == b.alarm


@pytest.mark.parametrize("data, lead", [(CAL, 1e-17), (CAL, 1e-300), (WEAR, 1e-16)],
                         ids=["calendar", "calendar-1e-300", "wear"])
def test_alarm_near_lead_zero_is_the_threshold_with_a_caution(data, lead):
    # Even a margin of 1e-9 crosses within the lead span with less than
    # 1 - ci: the root search had no change of sign and the fit failed with
    # the root finder's text.
    r = fit(data, lead_time=lead)
    a = r.alarm
    base = r.mean_life
    span = lead if r.beta == 1.0 else (base + lead) ** r.beta - base ** r.beta
    assert ig_cdf(span, r.nu, r.sigma, 1e-9) < 0.05
    assert (a.x_alarm, a.margin, a.achievable) == (r.d_threshold, 0.0, True)
    assert r.warnings == [tx(K + "alarm_at_the_threshold").format(lead, 1.0 - 0.95)]
    assert fit(data, lead_time=150.0).warnings == []


@pytest.mark.parametrize("lead", [1e5, math.inf])
def test_unachievable_alarm(lead):
    a = fit(CAL, lead_time=lead).alarm
    assert a.achievable is False and a.x_alarm is None and a.margin is None and a.fresh_risk > 0.05


# ---------------------------------------------------------------------------
# Per-unit projections

def test_projections():
    times = [100.0, 200.0, 300.0, 400.0]
    d = 10.0
    paths = [
        [2.0, 4.0, 3.0, None],       # t_last 300, crosses at 300 * 10 / 3 = 1000
        [3.0, 11.0, 9.0, 8.0],       # reached D at 200 and fell back
        [1.0, 0.5, -0.5, -1.0],      # last reading below zero: no drift toward D
        [0.1, 0.1, 0.1, 0.2],        # crosses at 20000, far beyond 20 mean lives
        [2.0, 3.0, 4.0, 5.0],        # crosses at 800
        [None, 1.0, 2.0, 2.5],       # crosses at 1600
        [4.0, 8.0, 12.0, 16.0],      # reached D at 300
    ]
    r = wm.fit_morvick(times, paths, d, unit_names=[f"u{k}" for k in range(7)])
    by = {p.name: p for p in r.projections}
    assert (by["u0"].t_last, by["u0"].x_last, by["u0"].t_cross) == (300.0, 3.0, pytest.approx(1000.0, rel=1e-14))
    assert by["u0"].remaining == pytest.approx(700.0, rel=1e-14) and by["u0"].rate == 3.0 / 300.0
    assert (by["u1"].t_cross, by["u1"].remaining) == (200.0, 0.0)
    assert (by["u2"].t_cross, by["u2"].remaining) == (None, None) and by["u2"].rate < 0
    assert 20 * r.mean_life < 20000.0 and by["u3"].t_cross is None
    # Earliest crossing first, then the units without one in unit order.
    assert [p.name for p in r.projections] == ["u1", "u6", "u4", "u0", "u5", "u2", "u3"]


def test_projection_limit_is_twenty_mean_lives():
    times = [100.0, 200.0, 300.0, 400.0]
    base = [[2.0, 4.0, 6.0, 8.0], [2.0, 4.0, 6.0, 8.5], [2.0, 4.5, 6.0, 7.5]]

    def run(x):
        return wm.fit_morvick(times, base + [[None, None, None, x]], 10.0)

    def excess(x):  # the fourth unit's straight-line crossing minus 20 mean lives
        return 400.0 * 10.0 / x - 20 * run(x).mean_life
    x = optimize.brentq(excess, 0.05, 1.0, xtol=1e-15)
    for factor, kept in ((1 + 1e-9, True), (1 - 1e-9, False)):
        r = run(x * factor)
        p = next(p for p in r.projections if p.name == "Unit 4")
        assert (p.t_cross is not None) is kept
        if kept:
            assert p.t_cross <= 20 * r.mean_life


def test_unit_read_only_at_age_zero_has_no_readings():
    # its origin alone, as the table without the column at age 0 would have it
    times = [0.0, 100.0, 200.0, 300.0]
    with pytest.raises(ValueError, match="^" + re.escape(tx(K + "unit_no_readings").format(3)) + "$"):
        wm.fit_morvick(times, [[0.0, 1.0, 2.2, 2.9], [0.0, 1.2, 1.9, 3.1], [0.0]], 10.0)


def test_projections_follow_the_names():
    times, paths, d = CAL
    r = wm.fit_morvick(times, paths, d, unit_names=["a", "b"])
    assert sorted(p.name for p in r.projections) == ["a", "b"]
    for p in r.projections:
        k = "ab".index(p.name)
        assert p.t_last == times[-1] and p.x_last == paths[k][-1]
        if p.t_cross is not None:
            assert p.t_cross == pytest.approx(d * p.t_last / p.x_last, rel=1e-13)


# ---------------------------------------------------------------------------
# Thresholds the readings cannot resolve, and ages far past the fleet's life

def key_pattern(key):
    """A regular expression of the key's text with any value in each field."""
    return "^" + re.sub(r"\\\{[^}]*\\\}", ".*", re.escape(tx(key))) + "$"


ISSUE_TIMES = [500.0, 1000.0, 1500.0, 2000.0]
ISSUE_PATHS = [[1.02, 2.78, 4.46, 5.18], [1.32, 2.29, 3.70, 3.67], [1.38, 2.30, 3.09, 4.35]]
EVERY_ANSWER = dict(target_r=0.9, x0=0.5, t0=100.0, cp=1.0, cf=10.0, insp_risk=0.05, lead_time=50.0)

# (threshold, answers asked, the key of the refusal or None for a record)
EXTREME_THRESHOLDS = [
    # the mean life (D / nu, some 450 D hours here) is subnormal or 0: no answer is resolved in doubles
    (5e-324, dict(target_r=0.9), "mean_life_below_range"),
    (5e-324, EVERY_ANSWER, "mean_life_below_range"),
    (1e-300, {}, "mean_life_below_range"),
    # far below the readings but resolved: the fleet has crossed within 1e-9 mean lives
    (1e-20, {}, None),
    (1e-20, dict(cp=1.0, cf=10.0), None),
    (1e-20, dict(lead_time=50.0), None),
    (1e-20, dict(target_r=0.9), "target_time_out_of_range"),
    (1e-20, dict(insp_risk=0.05), "inspection_age_out_of_range"),
    (1e-20, dict(x0=1e-21, t0=100.0), "remaining_life_out_of_range"),
    # past the range the answers search (up to 1e7 mean lives)
    (1e305, dict(insp_risk=0.05), "mean_life_beyond_range"),
    (1e305, dict(target_r=0.9), "mean_life_beyond_range"),
    (1.7e308, {}, "mean_life_beyond_range"),
]


def test_every_answer_is_bounded_at_extreme_thresholds():
    # Each call in one child process, its processor time measured there; the
    # child's own limit ends it should a call never answer (a subnormal mean
    # life once doubled a zero bracket end for ever, and the cost verdict at
    # D = 1e-20 integrated the rounding of R to its last halving).
    import json
    import resource
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import json, sys, time
        import quorvel.estimate.morvick as wm
        times, paths, cases = json.loads(sys.stdin.read())
        wm.fit_morvick(times, paths, 10.0)
        out = []
        for d, kw in cases:
            start = time.thread_time()
            try:
                wm.fit_morvick(times, paths, d, **kw)
                outcome = None
            except ValueError as e:
                outcome = str(e)
            out.append((time.thread_time() - start, outcome))
        print(json.dumps(out))
    """)
    cases = [(d, kw) for d, kw, _ in EXTREME_THRESHOLDS]

    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
    proc = subprocess.run([sys.executable, "-c", script], input=json.dumps([ISSUE_TIMES, ISSUE_PATHS, cases]),
                          capture_output=True, text=True, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-2000:]
    for (d, kw, key), (seconds, outcome) in zip(EXTREME_THRESHOLDS, json.loads(proc.stdout)):
        assert seconds < 3.0, (d, kw, seconds)
        if key is None:
            assert outcome is None, (d, kw, outcome)
        else:
            assert outcome is not None and re.match(key_pattern(K + key), outcome), (d, kw, outcome)

