"""Gamma-process degradation: remaining life of one unit, the inspection
schedule, the replace-at-reading rule and the age-replacement cost."""
import math
import re
import sys
from pathlib import Path

import numpy as np
import pytest
from scipy import integrate, optimize, stats

import quorvel.estimate.felgor as fg
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
from felgor_fleets import calendar_fleet, wear_fleet  # noqa: E402

G = "estimate.felgor."


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


CAL = calendar_fleet()
WEAR = wear_fleet()
# Nearly one rate (a shape of 6e4 per gap): the covariance is nearly
# singular (see the fit tests).
_rng = np.random.default_rng(4)
_eps = 10 ** _rng.uniform(-9, -2)
NO_COV = ([10.0, 20.0, 30.0], [list(np.cumsum(10 * (1 + _eps * _rng.standard_normal(3)))) for _ in range(2)], 100.0)


def fit(data, **kw):
    times, paths, d = data
    return fg.fit_felgor(times, paths, d, **kw)


# ---------------------------------------------------------------------------
# Remaining life: references written with scipy

def reference_rul(r, x0, t0, own_weight=None):
    d, b, v, u = r.d_threshold, r.beta, r.v, r.u
    rbar = v / u
    var_fleet = None
    if r.cov is not None:
        g = np.array([1 / u, -v / u ** 2])
        var_fleet = float(g @ np.array(r.cov) @ g)

    def at(tk, xk):
        tau = tk ** b
        own, s2 = xk / tau, rbar / (u ** 2 * tau)
        if own_weight is not None:
            w = own_weight
        elif var_fleet is not None and var_fleet > 0:
            w = (1 / s2) / (1 / s2 + 1 / var_fleet)
        else:
            w = 0.7
        vpost = (w * own + (1 - w) * rbar) * u
        m = d - xk

        def pf(t):
            return stats.gamma.sf(m, a=vpost * ((tk + t) ** b - tk ** b), scale=1 / u)

        def q(p):
            return optimize.brentq(lambda t: pf(t) - p, 1e-12, 1e9 * (tk + 1), xtol=1e-15, rtol=1e-15)
        return w, own, vpost, s2, pf, q
    return at, var_fleet


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
@pytest.mark.parametrize("frac, age, own_weight", [(0.5, 1.0, None), (0.3, 0.6, None), (0.6, 1.1, 0.25)])
def test_remaining_life_against_scipy(data, frac, age, own_weight):
    base = fit(data)
    x0, t0 = frac * base.d_threshold, age * base.mean_life
    r = fit(data, x0=x0, t0=t0, own_weight=own_weight, insp_risk=0.2)
    at, var_fleet = reference_rul(r, x0, t0, own_weight)
    w, own, vpost, s2, pf, q = at(t0, x0)
    rul = r.rul
    assert (rul.x0, rul.t0, rul.margin, rul.beta) == (x0, t0, r.d_threshold - x0, r.beta)
    assert rul.weight == pytest.approx(w, rel=1e-12) and rul.rate_own == pytest.approx(own, rel=1e-14)
    assert rul.v_post == pytest.approx(vpost, rel=1e-12) and rul.u_margin == pytest.approx(r.u * rul.margin)
    assert rul.var_own == pytest.approx(s2, rel=1e-14) and rul.var_fleet == pytest.approx(var_fleet, rel=1e-12)
    assert rul.weight_mode == (tx("output.report.manual") if own_weight is not None
                               else tx(G + "auto_precision"))
    for got, p in ((rul.b10, 0.1), (rul.median, 0.5), (rul.b90, 0.9), (rul.next_inspection, 0.2)):
        assert got == pytest.approx(q(p), rel=1e-9)
    assert rul.b10 < rul.median < rul.b90 and rul.insp_risk == 0.2
    tm = (r.u * rul.margin / vpost + t0 ** r.beta) ** (1 / r.beta) - t0
    assert len(rul.ladder) == 7
    for f, (tau, fail, surv) in zip((0.25, 0.5, 0.75, 1.0, 1.25, 1.5, 2.0), rul.ladder):
        assert tau == round(f * tm, 6)
        assert fail == pytest.approx(pf(tau), abs=1e-12) and surv == 1.0 - fail
    assert rul.exceeded is False and rul.label == tx(G + "manual_x_t_entry") and rul.history == []


def test_history_overrides_the_reading_and_gives_history_rows():
    base = fit(WEAR)
    d, ml = base.d_threshold, base.mean_life
    history = [(0.2 * ml, 0.1 * d), (0.4 * ml, 0.3 * d), (0.5 * ml, 0.3 * d), (0.7 * ml, 0.45 * d)]
    r = fit(WEAR, x0=0.9 * d, t0=5.0, rul_history=history)
    at, _ = reference_rul(r, *history[-1][::-1])
    assert (r.rul.x0, r.rul.t0) == (0.45 * d, 0.7 * ml)  # the last pair, not x0 and t0
    assert r.rul.label == tx(G + "this_unit")
    assert len(r.rul.history) == 4  # equal readings are accepted
    for (tk, xk), row in zip(history, r.rul.history):
        w, _own, _vp, _s2, _pf, q = at(tk, xk)
        assert row[:2] == (tk, xk)
        assert row[2:] == (pytest.approx(w, rel=1e-12), pytest.approx(q(0.1), rel=1e-9),
                           pytest.approx(q(0.5), rel=1e-9))
    # History readings at or beyond D, or at ages <= 0, are left out of the rows.
    r2 = fit(WEAR, rul_history=[(-1.0, 0.0), (0.0, 0.1 * d), (0.3 * ml, 1.1 * d), (0.4 * ml, 1.1 * d)],
             rul_label="pump 7")
    assert r2.rul.exceeded is True and r2.rul.history == [] and r2.rul.label == "pump 7"


def test_long_history_answers_ctrl_c(keyboard_interrupt_after):
    import time

    d = CAL[2]
    ages = np.linspace(1.0, 1500.0, 600_000)  # about 6 s of remaining-life solves
    history = np.column_stack([ages, ages * d / 3000.0])
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        fit(CAL, rul_history=history)
    assert time.thread_time() - start < 2.5


def test_empty_history_is_no_history():
    d = fit(CAL).d_threshold
    a = fit(CAL, x0=0.4 * d, t0=900.0, rul_history=[])
    b = fit(CAL, x0=0.4 * d, t0=900.0)
    assert a.rul == b.rul and a.rul.label == tx(G + "manual_x_t_entry")
    assert fit(CAL, rul_history=[]).rul is None and fit(CAL, t0=100.0).rul is None


@pytest.mark.parametrize("x0, t0, expect_t0", [(1.0, None, 0.0), (1.0, 250.0, 250.0), (1.5, math.inf, math.inf)])
def test_reading_at_the_threshold_gives_the_exceeded_record(x0, t0, expect_t0):
    times, paths, d = CAL
    r = fg.fit_felgor(times, paths, d, x0=x0 * d, t0=t0, insp_risk=0.2, own_weight=0.5)
    rul = r.rul
    assert rul.exceeded is True and rul.t0 == expect_t0 and rul.margin == d - x0 * d
    assert rul.weight_mode == "n/a" and rul.ladder == [] and rul.history == []
    assert (rul.rate_own, rul.rate_post, rul.v_post, rul.u_margin, rul.weight, rul.b10, rul.median, rul.b90) == (0.0,) * 8
    assert (rul.next_inspection, rul.insp_risk, rul.var_own, rul.var_fleet, rul.beta) == (None, None, None, None, 1.0)
    assert rul.label == tx(G + "manual_x_t_entry")


@pytest.mark.parametrize("own_weight", [0.0, 1.0])
def test_manual_weights_at_the_ends(own_weight):
    base = fit(CAL)
    r = fit(CAL, x0=0.3 * base.d_threshold, t0=800.0, own_weight=own_weight)
    expected = base.v / base.u if own_weight == 0.0 else r.rul.rate_own
    assert r.rul.rate_post == pytest.approx(expected, rel=1e-15) and r.rul.weight == own_weight


def test_nearly_one_rate_weighs_by_precision():
    # This fleet's information matrix seemed not definite to second
    # differences of the whole log-likelihood, and the weight fell back to
    # 0.7; its covariance is there, and the weight is the precision weight.
    r = fit(NO_COV, x0=30.0, t0=15.0)
    at, var_fleet = reference_rul(r, 30.0, 15.0)
    w, _own, vpost, s2, _pf, q = at(15.0, 30.0)
    assert r.cov is not None and r.rul.weight_mode == tx(G + "auto_precision")
    assert r.rul.var_fleet == pytest.approx(var_fleet, rel=1e-9) and r.rul.weight == pytest.approx(w, rel=1e-9)
    assert r.rul.median == pytest.approx(q(0.5), rel=1e-9)


def test_remaining_life_of_a_unit_far_past_the_fleet():
    # On the calendar clock, a unit at 1e300 h: its own-rate variance
    # r̄ / (u² t0) vanishes beside the fleet's, the automatic weight takes its
    # limit 1, and the remaining life is the law of the unit's own rate,
    # Q(u x0 s, u m) with s the time after t0 in units of t0.
    d = CAL[2]
    x0, t0 = 0.5 * d, 1e300
    r = fit(CAL, x0=x0, t0=t0, insp_risk=0.2)
    assert r.rul.weight == 1.0 and r.rul.weight_mode == tx(G + "auto_precision")

    def q(p):
        s = optimize.brentq(lambda s: stats.gamma.sf(d - x0, a=r.u * x0 * s, scale=1 / r.u) - p, 1e-6, 1e3,
                            xtol=1e-15, rtol=1e-15)
        return t0 * s
    got = [r.rul.b10, r.rul.median, r.rul.b90, r.rul.next_inspection]
    assert got == pytest.approx([q(0.1), q(0.5), q(0.9), q(0.2)], rel=1e-9)
    # At 1e308 h that variance has no double left (its weight was NaN, and
    # was refused as a rate of 0).
    with refused(G + "answer_beyond_range", "rul.var_own"):
        fit(CAL, x0=x0, t0=1e308)


@pytest.mark.parametrize("data, t0", [(WEAR, 1e300), (WEAR, 1e-300), (CAL, 1e-320)],
                         ids=["wear clock past the doubles", "wear clock below them", "own rate past them"])
def test_remaining_life_at_an_age_whose_clock_leaves_the_doubles(data, t0):
    # t0 ** 1.52 (or the own rate x0 / t0) has no double: an OverflowError
    # of the power, or the refusal of a rate of 0.
    with refused(G + "rul_age_beyond_range", t0):
        fit(data, x0=0.5 * data[2], t0=t0)
    with refused(G + "rul_age_beyond_range", t0):
        fit(data, x0=0.5 * data[2], t0=t0, own_weight=0.5)


D_CAL = CAL[2]


@pytest.mark.parametrize("kw, key", [
    ({"rul_history": [(10.0, 1.0), (10.0, 2.0)]}, "rul_history_times_must"),
    ({"rul_history": [(20.0, 1.0), (10.0, 2.0)]}, "rul_history_times_must"),
    ({"rul_history": [(10.0, 1.0), (math.nan, 2.0)]}, "rul_history_times_must"),
    ({"rul_history": [(math.inf, 2.0)]}, "rul_history_times_must"),
    ({"rul_history": [(10.0, 2.0), (20.0, 1.0)]}, "rul_history_readings_must"),
    ({"rul_history": [(10.0, 1.0), (20.0, math.nan)]}, "rul_history_readings_must"),
    ({"rul_history": [(10.0, -math.inf)]}, "rul_history_readings_must"),
    ({"x0": 1.0, "t0": 10.0, "own_weight": 1.5}, "own_data_weight_must"),
    ({"x0": 10 * D_CAL, "own_weight": 1.5}, "own_data_weight_must"),  # before the threshold test
    ({"x0": math.nan, "t0": 10.0, "own_weight": math.nan}, "own_data_weight_must"),
    ({"x0": math.nan, "t0": 10.0}, "current_reading_x_must"),
    ({"x0": math.inf}, "current_reading_x_must"),
    ({"x0": -math.inf, "t0": 10.0}, "current_reading_x_must"),
    ({"x0": 1.0}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": 0.0}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": -5.0}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": math.nan}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": math.inf}, "rul_needs_the_age"),
    ({"x0": -1.0, "t0": 10.0}, "current_reading_x_must"),
    # A unit with no rise weighted wholly on its own data has no rate.
    ({"x0": 0.0, "t0": 100.0, "own_weight": 1.0}, "unit_rate_is_zero"),
    ({"rul_history": [(50.0, 0.0), (100.0, 1.0)], "own_weight": 1.0}, "unit_rate_is_zero"),
])
def test_remaining_life_refusals(kw, key):
    with refused(G + key):
        fit(CAL, **kw)


@pytest.mark.parametrize("kw, key", [
    ({"d_threshold": True}, "threshold_d_must_be"),
    ({"target_r": True}, "target_reliability_must_be"),
    ({"target_r": False}, "target_reliability_must_be"),
    ({"x0": True, "t0": 10.0}, "current_reading_x_must"),
    ({"x0": 1.0, "t0": True}, "rul_needs_the_age"),
    ({"x0": 1.0, "t0": 10.0, "own_weight": True}, "own_data_weight_must"),
    ({"cp": True, "cf": 5.0}, "costs_cp_and_cf"),
    ({"insp_risk": True}, "inspection_risk_must_be"),
    ({"insp_risk": 0.1, "insp_period": True}, "inspection_period_must_be"),
])
def test_bools_are_no_measurements(kw, key):
    # True passed as 1.0: a threshold of 1, an age of 1 h, a weight of 1.
    args = {"d_threshold": D_CAL, **kw}
    with refused(G + key):
        fg.fit_felgor(CAL[0], CAL[1], **args)


def test_remaining_life_weight_is_ignored_without_a_reading():
    assert fit(CAL, own_weight=1.5).rul is None


def test_history_entries_must_be_pairs_of_numbers():
    # The row is named in the engine's words (it was Python's unpacking text).
    with pytest.raises(ValueError, match=r"^rul_history\[0\] must hold exactly 2 items \(age, reading\); it holds 1$"):
        fit(CAL, rul_history=[(1.0,)])
    with pytest.raises(TypeError):
        fit(CAL, rul_history=[(1.0, "a")])


def test_next_inspection_only_for_a_risk_inside_0_1():
    d = CAL[2]
    with refused(G + "inspection_risk_must_be"):
        fit(CAL, x0=0.3 * d, t0=800.0, insp_risk=1.0)


# ---------------------------------------------------------------------------
# Inspection schedule

def reliability_ref(r):
    def rel(t):
        t = np.asarray(t, float)
        pos = np.where(t > 0, t, 1.0)
        return np.where(t > 0, stats.gamma.cdf(r.d_threshold, a=r.v * pos ** r.beta, scale=1 / r.u), 1.0)[()]
    return rel


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
@pytest.mark.parametrize("target", [None, 0.3])
def test_schedule_against_scipy(data, target):
    p = 0.1
    r = fit(data, insp_risk=p, target_r=target)
    rel = reliability_ref(r)

    def inv(q):
        return optimize.brentq(lambda t: rel(t) - q, 1e-9, 200 * r.mean_life, xtol=1e-14, rtol=1e-15)
    plan = r.inspection
    assert plan.risk == p and plan.truncated is False
    assert plan.end_age == (r.t_star if target else pytest.approx(inv(0.1), rel=1e-9))
    assert len(plan.times) >= 2
    for k, (n, t, rt) in enumerate(plan.times, start=1):
        assert n == k and type(n) is int
        assert t == pytest.approx(inv((1 - p) ** k), rel=1e-9) and rt == r.reliability(t)
        assert rt == pytest.approx((1 - p) ** k, abs=1e-9) and t <= plan.end_age
    ratios = [b[2] / a[2] for a, b in zip(plan.times, plan.times[1:])]
    assert ratios == pytest.approx([1 - p] * len(ratios), abs=1e-8)
    assert inv((1 - p) ** (len(plan.times) + 1)) > plan.end_age


def test_schedule_cut_at_30_inspections():
    plan = fit(CAL, insp_risk=1e-4).inspection
    assert len(plan.times) == 30 and plan.truncated is True and plan.times[-1][1] < plan.end_age


def test_large_risk_gives_an_empty_schedule_and_default_rule_ages():
    r = fit(WEAR, insp_risk=0.95, insp_period=50.0)
    assert r.inspection.times == [] and r.inspection.truncated is False
    ml = r.mean_life
    assert [a for a, _x in r.condition.rows] == [0.5 * ml, 0.75 * ml, ml] and r.condition.age_dependent is True


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_replace_at_reading_rule_against_scipy(data):
    p, period = 0.1, 100.0
    r = fit(data, insp_risk=p, insp_period=period)
    rule = r.condition
    assert rule.period == period and rule.risk == p
    if r.beta == 1.0:
        assert rule.age_dependent is False and len(rule.rows) == 1 and rule.rows[0][0] is None
        ages = [0.0]
    else:
        assert rule.age_dependent is True
        ages = [t for _k, t, _r in r.inspection.times]
        assert [a for a, _x in rule.rows] == ages
    for age, (_a, x) in zip(ages, rule.rows):
        span = (age + period) ** r.beta - age ** r.beta
        # At the replace-at reading the fleet's crossing risk over one period is p.
        assert stats.gamma.sf(r.d_threshold - x, a=r.v * span, scale=1 / r.u) == pytest.approx(p, abs=1e-10)


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
@pytest.mark.parametrize("period", [0.05, 0.01])
def test_short_period_rule_is_the_threshold_with_a_caution(data, period):
    # Over so short a period even a margin of 1e-12 carries a crossing risk
    # below p: the root search had no change of sign and the whole fit failed
    # with the root finder's text.
    p = 0.2
    r = fit(data, insp_risk=p, insp_period=period)
    d = r.d_threshold
    ages = [0.0] if r.beta == 1.0 else [a for a, _x in r.condition.rows]
    for age, (_a, x) in zip(ages, r.condition.rows):
        span = (age + period) ** r.beta - age ** r.beta
        assert stats.gamma.sf(1e-12, a=r.v * span, scale=1 / r.u) < p
        assert x == d
    assert r.warnings == [tx(G + "rule_at_the_threshold").format(period, p)]
    # the rule tends to the threshold as the period shrinks: a period whose
    # rule still has a root gives a reading a hair below it
    longer = fit(data, insp_risk=p, insp_period=0.5)
    assert longer.warnings == []
    assert all(d - 1e-6 * d < x < d for _a, x in longer.condition.rows)


def test_rule_row_without_a_safe_reading_is_none():
    r = fit(CAL, insp_risk=0.01, insp_period=50 * fit(CAL).mean_life)
    assert r.condition.rows == [(None, None)]


@pytest.mark.parametrize("kw, key", [
    ({"insp_risk": 0.0}, "inspection_risk_must_be"),
    ({"insp_risk": 1.0}, "inspection_risk_must_be"),
    ({"insp_risk": math.nan, "insp_period": 10.0}, "inspection_risk_must_be"),
    ({"insp_risk": 0.1, "insp_period": 0.0}, "inspection_period_must_be"),
    ({"insp_risk": 0.1, "insp_period": -5.0}, "inspection_period_must_be"),
    # A NaN period passed the "<= 0" test and reached the root finder.
    ({"insp_risk": 0.1, "insp_period": math.nan}, "inspection_period_must_be"),
    ({"insp_risk": 0.1, "insp_period": math.inf}, "inspection_period_must_be"),
    ({"insp_period": 10.0}, "the_condition_rule_needs"),
    ({"cp": 0.0, "cf": 5.0}, "costs_cp_and_cf"),
    ({"cp": 1.0, "cf": -5.0}, "costs_cp_and_cf"),
    # Non-finite costs gave a curve of NaN or inf with an "optimum".
    ({"cp": math.nan, "cf": 5.0}, "costs_cp_and_cf"),
    ({"cp": 1.0, "cf": math.inf}, "costs_cp_and_cf"),
    # Gates fire in the order of the steps: the period before the costs.
    ({"insp_period": 10.0, "cp": 0.0, "cf": 1.0}, "the_condition_rule_needs"),
])
def test_planning_refusals(kw, key):
    with refused(G + key):
        fit(CAL, **kw)


# ---------------------------------------------------------------------------
# Age-replacement cost

@pytest.mark.parametrize("kw", [{"cp": 1.0}, {"cf": 5.0}])
def test_one_cost_missing_gives_no_cost(kw):
    assert fit(CAL, **kw).cost is None


def cost_recipe(rel, cdf, ml, cp, cf, npts):
    grid = np.linspace(0.05 * ml, 2.0 * ml, 240)

    def g(t):
        ts = np.linspace(0.0, t, npts)
        return (cp + (cf - cp) * cdf(t)) / float(np.trapezoid(rel(ts), ts))
    values = np.array([g(a) for a in grid])
    i = int(np.argmin(values))
    # refined on the age in mean lives: the minimiser's tolerance is a
    # fraction of the life in any unit of time
    res = optimize.minimize_scalar(lambda u: g(ml * u), bounds=(grid[max(i - 1, 0)] / ml, grid[min(i + 1, 239)] / ml),
                                   method="bounded")
    return grid, values, ml * float(res.x), g


@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_cost_optimum_against_the_numpy_scipy_recipe(data):
    cp, cf = 1.0, 12.0
    r = fit(data, cp=cp, cf=cf, target_r=0.8)
    c = r.cost
    rel = reliability_ref(r)
    grid, values, t_opt, g = cost_recipe(rel, lambda t: 1.0 - rel(t), r.mean_life, cp, cf, 300)
    assert c.cp == cp and c.cf == cf
    assert c.curve[0] == pytest.approx(grid.tolist(), rel=1e-15)
    assert c.curve[1] == pytest.approx(values.tolist(), rel=1e-9)
    assert c.t_star == pytest.approx(t_opt, rel=1e-9) and c.g_star == pytest.approx(g(t_opt), rel=1e-9)
    assert c.target_age == r.t_star and c.g_at_target == pytest.approx(g(r.t_star), rel=1e-9)
    # The conservative optimum on the lower bound (the bound itself is checked
    # against scipy in the law's tests).
    lower = np.vectorize(r.r_lower)
    _grid, _v, t_cons, g_lo = cost_recipe(lower, lambda t: 1.0 - r.r_lower(t), r.mean_life, cp, cf, 200)
    assert c.t_star_cons == pytest.approx(t_cons, rel=1e-9)
    assert c.g_star_cons == pytest.approx(g_lo(t_cons), rel=1e-9)
    assert c.t_star_cons <= c.t_star * 1.000001
    # Against the optimum of the exact cost rate, with the integral by quad.

    def g_exact(t):
        return (cp + (cf - cp) * (1.0 - rel(t))) / integrate.quad(rel, 0.0, t, epsabs=1e-12)[0]
    exact = optimize.minimize_scalar(g_exact, bounds=(0.3 * r.mean_life, 1.5 * r.mean_life), method="bounded",
                                     options={"xatol": 1e-6})
    assert c.t_star == pytest.approx(exact.x, rel=1e-3) and c.g_star == pytest.approx(exact.fun, rel=1e-3)


def test_cost_without_target():
    r = fit(NO_COV, cp=1.0, cf=5.0)
    c = r.cost
    assert c.g_at_target is None and c.target_age is None
    assert len(c.curve[0]) == len(c.curve[1]) == 240 and c.t_star > 0
    # the conservative optimum on the lower bound, now that this fleet has
    # its covariance, at or before the optimum
    assert c.t_star_cons is not None and c.t_star_cons <= c.t_star * (1 + 1e-6)


def replacement_pays_by_quad(rel, ml, cp, cf):
    """Whether C(T) = (cp + (cf - cp) F(T)) / int_0^T R has a minimum over (0.05, 2] mean lives below its
    limit cf / MTTF, both integrals by scipy's quad (a minimum within 1e-9 of the limit counts as none)."""
    def integral(a, b):
        return integrate.quad(rel, a, b, epsabs=1e-13 * ml, epsrel=1e-12, limit=500)[0]
    mttf = integral(0.0, 2.0 * ml) + integrate.quad(rel, 2.0 * ml, np.inf, epsabs=1e-13 * ml, limit=500)[0]
    ages = np.linspace(0.05 * ml, 2.0 * ml, 400)
    costs = [(cp + (cf - cp) * (1.0 - rel(t))) / integral(0.0, t) for t in ages]
    return min(costs) < (1 - 1e-9) * cf / mttf and int(np.argmin(costs)) < len(ages) - 1, cf / mttf


@pytest.mark.parametrize("cp,cf", [(5.0, 1.0), (1.0, 1.0), (1.0, 1.05), (1.0, 1.002), (1.0, 3.0), (1.0, 12.0)])
@pytest.mark.parametrize("data", [CAL, WEAR], ids=["calendar", "wear"])
def test_no_optimum_age_where_replacement_does_not_pay(data, cp, cf):
    # With cf <= cp, or cf a little above it, the cost rate only falls toward the run-to-failure rate
    # cf / MTTF: the grid's last age or a dip of its trapezoid rule was given as the optimum. Now it is
    # None with a caution, judged against scipy's quadrature of the same law; the curve stays.
    r = fit(data, cp=cp, cf=cf)
    c = r.cost
    pays, rate = replacement_pays_by_quad(reliability_ref(r), r.mean_life, cp, cf)
    assert len(c.curve[0]) == len(c.curve[1]) == 240
    if pays:
        assert c.t_star is not None and c.g_star < rate and c.t_star_cons is not None
        assert r.warnings == []
    else:
        assert (c.t_star, c.g_star, c.t_star_cons, c.g_star_cons) == (None, None, None, None)
        assert r.warnings == [tx(G + "replacement_does_not_pay").format(c.curve[0][-1], rate)]


# ---------------------------------------------------------------------------
# Thresholds the readings cannot resolve, and ages far past the fleet's life

def key_pattern(key):
    """A regular expression of the key's text with any value in each field."""
    return "^" + re.sub(r"\\\{[^}]*\\\}", ".*", re.escape(tx(key))) + "$"


ISSUE_TIMES = [500.0, 1000.0, 1500.0, 2000.0]
ISSUE_PATHS = [[1.02, 2.78, 4.46, 5.18], [1.32, 2.29, 3.70, 3.97], [1.38, 2.30, 3.09, 4.35]]
EVERY_ANSWER = dict(target_r=0.9, x0=0.5, t0=100.0, cp=1.0, cf=10.0, insp_risk=0.05, insp_period=100.0)
D_OLD = 10.0

# (readings, threshold, answers asked, the key of the refusal or None for a record)
EXTREME_CALLS = [
    # the mean life (u D / v, some 440 D hours here) is subnormal or 0: no answer is resolved in doubles
    ("issue", 5e-324, dict(target_r=0.9), "mean_life_below_range"),
    ("issue", 5e-324, EVERY_ANSWER, "mean_life_below_range"),
    ("issue", 1e-300, {}, "mean_life_below_range"),
    # far below the readings but resolved; the time to target and the inspection ages lie past the
    # searches' caps of 100 mean lives (the law reaches a small D by its jumps)
    ("issue", 1e-20, {}, None),
    ("issue", 1e-20, dict(cp=1.0, cf=10.0), None),
    ("issue", 1e-20, dict(x0=1e-21, t0=100.0), None),
    ("issue", 1e-20, dict(target_r=0.9), "target_time_out_of_range"),
    ("issue", 1e-20, dict(insp_risk=0.05, insp_period=100.0), "inspection_age_out_of_range"),
    # past the range the answers search (up to 1e7 mean lives)
    ("issue", 1e305, dict(target_r=0.9), "mean_life_beyond_range"),
    ("issue", 1e305, dict(x0=1.0, t0=100.0), "mean_life_beyond_range"),
    ("issue", 1.7e308, {}, "mean_life_beyond_range"),
    # a unit whose age rounds by more than its remaining life, weighted wholly on the fleet (its
    # mean-trend time, the search's first bracket end, once rounded to 0 and was doubled for ever)
    ("calendar", D_OLD, dict(x0=D_OLD - 3.0, t0=1e19, own_weight=0.0, insp_risk=0.2), None),
    ("calendar", D_OLD, dict(x0=D_OLD - 3.0, t0=1e300, own_weight=0.0, insp_risk=0.2), None),
]


def test_every_answer_is_bounded_at_extreme_thresholds_and_ages():
    # Each call in one child process, its processor time measured there; the
    # child's own limit ends it should a call never answer.
    import json
    import resource
    import subprocess
    import textwrap

    script = textwrap.dedent("""
        import json, sys, time
        import quorvel.estimate.felgor as fg
        tables, cases = json.loads(sys.stdin.read())
        fg.fit_felgor(*tables["issue"], 10.0)
        out = []
        for name, d, kw in cases:
            start = time.thread_time()
            try:
                r = fg.fit_felgor(*tables[name], d, **kw)
                rul = r.rul and [r.rul.b10, r.rul.median, r.rul.b90, r.rul.next_inspection]
                outcome = None
            except ValueError as e:
                outcome, rul = str(e), None
            out.append((time.thread_time() - start, outcome, rul))
        print(json.dumps(out))
    """)
    tables = {"issue": (ISSUE_TIMES, ISSUE_PATHS), "calendar": CAL[:2]}
    cases = [(name, d, kw) for name, d, kw, _ in EXTREME_CALLS]

    def limit():
        resource.setrlimit(resource.RLIMIT_CPU, (60, 60))
    proc = subprocess.run([sys.executable, "-c", script], input=json.dumps([tables, cases]),
                          capture_output=True, text=True, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-2000:]
    base = fit(CAL)
    assert base.beta == 1.0
    for (name, d, kw, key), (seconds, outcome, rul) in zip(EXTREME_CALLS, json.loads(proc.stdout)):
        assert seconds < 3.0, (d, kw, seconds)
        if key is not None:
            assert outcome is not None and re.match(key_pattern(G + key), outcome), (d, kw, outcome)
            continue
        assert outcome is None, (d, kw, outcome)
        if name == "calendar":
            # the fleet's rate and the margin alone: the remaining time's own law, whatever the age
            def q(p):
                return optimize.brentq(lambda t: stats.gamma.sf(3.0, a=base.v * t, scale=1 / base.u) - p,
                                       1e-9, 1e9, xtol=1e-15, rtol=1e-15)
            assert rul == pytest.approx([q(0.1), q(0.5), q(0.9), q(0.2)], rel=1e-9)
