"""The exponential module: Barlow-Proschan test, survivor table from events,
the general exponential flow and the grouped exponential fit."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.exponential as ex
from quorvel.core.sorvane import chi_square_gof
from quorvel.estimate.yelmund import fit_yelmund
from quorvel.text import tx


def text(key, *fields):
    return tx(key).format(*fields) if fields else tx(key)


# ---- Barlow-Proschan ----

def test_barlow_proschan_worked_example():
    # Gaps 1, 1, 2, 4 weighted 4, 3, 2, 1: TTT 4, 7, 11, 15, S = 22/15,
    # z = (22/15 - 1.5) / sqrt(3/12) = -1/15, p = 2 * norm.sf(1/15) (~0.9468).
    r = ex.barlow_proschan([8, 1, 4, 2])
    assert dataclasses.is_dataclass(r) and type(r).__module__ == "quorvel.estimate.exponential"
    assert r.n == 4 and type(r.n) is int
    assert r.s == pytest.approx(22 / 15, rel=1e-15)
    assert r.mean == 1.5
    assert r.z == pytest.approx(-1 / 15, rel=1e-13)
    assert r.p_two == pytest.approx(2 * stats.norm.sf(1 / 15), rel=1e-12)
    assert r.p_two == pytest.approx(0.9468, abs=5e-5)
    assert r.ttt_scaled == pytest.approx([4 / 15, 7 / 15, 11 / 15, 1.0], rel=1e-15)
    assert r.ttt_scaled[-1] == 1.0
    assert r.constant is True


def test_barlow_proschan_against_numpy_on_a_sample():
    t = np.random.default_rng(3).exponential(100.0, size=40) ** 1.6  # a rising rate
    s = np.sort(t)
    n = len(s)
    ttt = np.cumsum(np.arange(n, 0, -1) * np.diff(np.concatenate([[0.0], s])))
    S = ttt[:-1].sum() / ttt[-1]
    z = (S - (n - 1) / 2) / math.sqrt((n - 1) / 12)
    r = ex.barlow_proschan(t)
    assert r.s == pytest.approx(S, rel=1e-12)
    assert r.z == pytest.approx(z, rel=1e-10)
    assert r.p_two == pytest.approx(2 * stats.norm.sf(abs(z)), rel=1e-9, abs=1e-15)
    assert r.ttt_scaled == pytest.approx(list(ttt / ttt[-1]), rel=1e-12)
    assert r.constant == (abs(z) <= 1.959963984540054)


@pytest.mark.parametrize("failures, key", [
    ([5.0, 7.0], "barlow_proschan_needs_at"),
    ([], "barlow_proschan_needs_at"),
    ([0.0, 4.0, 9.0], "all_failure_times_must"),
    ([3.0, -1.0, 9.0], "all_failure_times_must"),
    ([3.0, float("nan"), 9.0], "all_failure_times_must"),
    ([3.0, float("inf"), 9.0], "all_failure_times_must"),
])
def test_barlow_proschan_refusals(failures, key):
    with pytest.raises(ValueError) as err:
        ex.barlow_proschan(failures)
    assert str(err.value) == text("estimate.exponential." + key)


# ---- survivor table ----

def test_survivor_table_from_events():
    assert ex.survivor_table_from_events([10, 20, 20, 30], [25]) == (
        [0.0, 10.0, 20.0, 25.0, 30.0], [5.0, 4.0, 2.0, 1.0, 0.0])
    # Unsorted input, and a failure with a censoring at the same time.
    assert ex.survivor_table_from_events((30, 10, 20), np.array([20.0])) == (
        [0.0, 10.0, 20.0, 30.0], [4.0, 3.0, 1.0, 0.0])
    assert ex.survivor_table_from_events([5.5, 1.5], None) == ([0.0, 1.5, 5.5], [2.0, 1.0, 0.0])


@pytest.mark.parametrize("failures, censored, key", [
    ([], [10.0], "need_at_least_failure"),
    ([0.0, 10.0], None, "all_event_times_must"),
    ([5.0, 10.0], [0.0], "all_event_times_must"),
    ([5.0, float("nan")], None, "all_event_times_must"),
    ([5.0, 10.0], [float("inf")], "all_event_times_must"),
])
def test_survivor_table_refusals(failures, censored, key):
    with pytest.raises(ValueError) as err:
        ex.survivor_table_from_events(failures, censored)
    assert str(err.value) == text("estimate.exponential." + key)


# ---- general exponential flow ----

FLEET_F = [120.0, 190.0, 260.0, 300.0, 340.0, 410.0, 450.0, 480.0, 530.0, 560.0]
FLEET_C = [200.0, 500.0]


def test_flow_end_to_end_on_a_fleet():
    res = ex.fit_exponential_general(FLEET_F, FLEET_C, step=5.0, target_time=333.0, fleet_n=40, hours_yr=6000)
    times, ns = ex.survivor_table_from_events(FLEET_F, FLEET_C)
    reg = fit_yelmund(times, ns, n0=ns[0], step=5.0)

    assert res.times == times and res.ns == ns and res.n0 == 12.0
    assert res.r_failures == 10 and res.n_censored == 2
    assert res.coef_ns == reg.coef_ns
    a, b, c = reg.coef_ns
    assert res.coef_nf == (-a, -b, 12.0 - c)
    assert res.r2 == reg.r2 and res.stop_t == reg.stop_t and res.capped == reg.capped
    assert res.warnings == reg.warnings and res.warnings is not reg.warnings
    assert res.mtbf == pytest.approx(reg.mtbf_m3, rel=1e-12)

    # The hazard path rebuilt with numpy from the fitted coefficients.
    x = np.arange(len(res.grid)) * 5.0
    assert res.grid == pytest.approx(list(x), rel=1e-15)
    ns_fit = a * x * x + b * x + c
    lam = np.maximum(-(2 * a * x + b), 0.0) / ns_fit
    h = np.concatenate([[0.0], np.cumsum((lam[1:] + lam[:-1]) / 2.0 * np.diff(x))])
    assert res.lam_curve == pytest.approx(list(lam), rel=1e-12)
    assert res.r_curve == pytest.approx(list(np.exp(-h)), rel=1e-12)
    assert res.mtbf == pytest.approx(float(np.trapezoid(np.exp(-h), x)), rel=1e-12)
    assert res.h_target == pytest.approx(float(np.interp(333.0, x, h)), rel=1e-12)
    assert res.r_target == math.exp(-res.h_target)

    assert (res.step, res.target_time, res.fleet_n, res.hours_yr) == (5.0, 333.0, 40, 6000)
    assert res.gof is None and res.bp is None  # censored data: no pre-tests
    assert res.age is None and res.age_gate == ""
    assert [f.name for f in dataclasses.fields(res)] == [
        "times", "ns", "n0", "r_failures", "n_censored", "coef_ns", "coef_nf", "r2", "mtbf", "stop_t", "step",
        "grid", "lam_curve", "r_curve", "target_time", "h_target", "r_target", "capped", "age", "age_gate",
        "fleet_n", "hours_yr", "gof", "bp", "warnings"]


def test_flow_target_beyond_the_grid_is_left_out():
    res = ex.fit_exponential_general(FLEET_F, FLEET_C, step=5.0, target_time=1e6)
    assert res.h_target is None and res.r_target is None and res.target_time == 1e6
    assert res.warnings == fit_yelmund(*ex.survivor_table_from_events(FLEET_F, FLEET_C), n0=12, step=5.0).warnings


@pytest.mark.parametrize("failures, opts, key", [
    ([], {"target_time": 0}, "estimate.exponential.target_time_must_be"),  # checked before anything else
    ([10.0, 20.0, 30.0], {"target_time": -1.0}, "estimate.exponential.target_time_must_be"),
    ([10.0, 20.0, 30.0], {"target_time": float("nan")}, "estimate.exponential.target_time_must_be"),
    ([], {"censored": [5.0]}, "estimate.exponential.need_at_least_failure"),
    ([0.0, 10.0, 20.0], {}, "estimate.exponential.all_event_times_must"),
    ([5.0, 10.0, 20.0], {"censored": [0.0]}, "estimate.exponential.all_event_times_must"),
    ([10.0, 10.0, 20.0, 20.0], {}, "estimate.yelmund.need_aligned_time_and"),  # 3 table rows
    ([10.0, 20.0, 30.0, 40.0], {"step": 0.0}, "estimate.yelmund.integration_step_must_be"),
    ([10.0, 20.0, 30.0, 40.0], {"step": 400.0}, "estimate.yelmund.fitted_survivor_curve_dies"),
])
def test_flow_refusals(failures, opts, key):
    with pytest.raises(ValueError) as err:
        ex.fit_exponential_general(failures, **opts)
    assert str(err.value) == text(key)


def test_pre_tests_run_only_on_complete_data_of_five_failures():
    five = [30.0, 10.0, 50.0, 20.0, 40.0]
    res = ex.fit_exponential_general(five)
    assert res.gof == chi_square_gof(five)
    assert res.bp == ex.barlow_proschan(five)
    assert ex.fit_exponential_general(five[:4]).gof is None
    assert ex.fit_exponential_general(five[:4]).bp is None
    censored = ex.fit_exponential_general(five, [15.0])
    assert censored.gof is None and censored.bp is None


FALLING = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 500.0, 1000.0]  # Barlow-Proschan z about -4.2
EVEN = [10.0, 20.0, 30.0, 40.0, 50.0, 60.0, 70.0, 80.0, 90.0, 100.0]  # both pre-tests accept


@pytest.mark.parametrize("failures, censored, opts, gate", [
    (EVEN, None, {}, ""),
    (EVEN, None, {"cp": 1.0}, text("estimate.exponential.cost_plan_not_computed")),
    (EVEN, None, {"cp": 0.0, "cf": 10.0}, text("estimate.exponential.cost_plan_not_computed")),
    (EVEN, None, {"cp": float("nan"), "cf": 10.0}, text("estimate.exponential.cost_plan_not_computed")),
    (EVEN, [55.0], {"cp": 1.0, "cf": 10.0}, text("estimate.exponential.age_replacement_not_computed")),
    (EVEN[:4], None, {"cp": 1.0, "cf": 10.0}, text("estimate.exponential.age_replacement_not_computed")),
    (EVEN, None, {"cp": 1.0, "cf": 10.0}, text("estimate.exponential.both_pre_tests_read")),
])
def test_replacement_plan_gates(failures, censored, opts, gate):
    res = ex.fit_exponential_general(failures, censored, step=0.5, **opts)
    assert res.age is None
    assert res.age_gate == gate
    assert res.warnings == [w for w in res.warnings if w != gate]  # reasons never go to warnings


def test_falling_rate_gate_carries_z():
    res = ex.fit_exponential_general(FALLING, step=0.5, cp=1.0, cf=10.0)
    assert res.bp.z < -1.96 and not res.bp.constant
    assert res.age is None
    assert res.age_gate == text("estimate.exponential.barlow_proschan_z_f", res.bp.z)


RISING = [90.0, 92.0, 94.0, 95.0, 96.0, 97.0, 98.0, 99.0, 100.0, 101.0]  # Barlow-Proschan z about +5.0
CHI_ONLY = [89.0, 66.0, 25.0, 77.0, 22.0, 83.0, 7.0, 83.0]  # chi-square rejects, Barlow-Proschan accepts


@pytest.mark.parametrize("failures", [RISING, CHI_ONLY])
def test_replacement_plan_runs_on_the_hazard_path_curve(failures):
    from quorvel.estimate.durnop import AgeReplacement, age_replacement_curve

    res = ex.fit_exponential_general(failures, step=0.5, cp=1.0, cf=10.0)
    assert not (res.gof.constant and res.bp.constant)
    assert not (not res.bp.constant and res.bp.z < 0)
    age, gate = age_replacement_curve(res.grid, res.r_curve, 1.0, 10.0)
    assert isinstance(res.age, AgeReplacement)
    assert res.age == age and res.age_gate == gate


# ---- grouped exponential fit ----

def reference_grouped(rows, ci=0.95):
    """The fit written out in Python with scipy's Brent search from the
    midpoint start (valid where that start brackets the minimum)."""
    from scipy.optimize import minimize_scalar

    def negll(theta):
        lam = math.exp(theta)
        ll = 0.0
        for a, b, d, c in rows:
            fa = 0.0 if a <= 0 else -math.expm1(-lam * a)
            fb = -math.expm1(-lam * b)
            if d:
                if fb - fa <= 0:
                    return 1e12
                ll += d * math.log(fb - fa)
            if c:
                if 1 - fb <= 0:
                    return 1e12
                # ln(1 - F) from log1p where F is small, as the fit forms it
                ll += c * (math.log1p(-fb) if fb < 0.5 else math.log(1 - fb))
        return -ll

    exposure = sum(d * (a + b) / 2 + c * b for a, b, d, c in rows)
    theta0 = math.log(max(sum(r[2] for r in rows) / exposure, 1e-12))
    res = minimize_scalar(negll, bracket=(theta0 - 2.0, theta0, theta0 + 2.0), options={"xtol": 1e-13})
    h = 1e-5
    d2 = (negll(res.x + h) - 2.0 * negll(res.x) + negll(res.x - h)) / h**2
    se = math.sqrt(1 / d2) if d2 > 0 else 0.0
    z = stats.norm.ppf(0.5 + ci / 2.0)
    lam = math.exp(res.x)
    return lam, (lam * math.exp(-z * se), lam * math.exp(z * se)), -res.fun


def test_grouped_worked_example():
    # Likelihood (1 - q)^3 q with q = exp(-10 lambda): lambda = ln(4)/10,
    # loglik = 3 ln(3/4) + ln(1/4); bounds about (0.040748, 0.47163).
    m = ex.fit_exponential_grouped([(0, 10, 2, 0), (10, 20, 1, 0)], ci=0.95)
    assert type(m).__name__ == "Durnop" and type(m).__module__ == "quorvel.estimate.durnop"
    assert m.kind == "exponential" and m.shape == 1.0 and m.cov is None
    assert m.params["lambda"] == pytest.approx(math.log(4) / 10, rel=1e-8)
    assert m.params["lambda"] == pytest.approx(0.1386294361, abs=1e-9)
    assert m.loglik == pytest.approx(3 * math.log(0.75) + math.log(0.25), abs=1e-12)
    assert m.loglik == pytest.approx(-2.2493405785, abs=1e-10)
    lo, up = m.ci["lambda"]
    assert math.log(m.params["lambda"] / lo) / stats.norm.ppf(0.975) == pytest.approx(0.62471, abs=1e-5)
    assert (lo, up) == pytest.approx((0.040748, 0.47163), rel=1e-4)
    assert (m.n_units, m.r_failures, m.ci_level) == (3, 3, 0.95)
    assert type(m.n_units) is int and type(m.r_failures) is int
    # The model answers as a constant-rate law.
    assert m.reliability(7.0) == pytest.approx(math.exp(-7.0 * m.params["lambda"]), rel=1e-15)


@pytest.mark.parametrize("rows, ci", [
    ([(0, 10, 2, 0), (10, 20, 1, 0)], 0.95),
    ([(0, 10, 2, 0), (10, 20, 1, 0)], 0.9),
    ([(0, 100, 4, 1), (100, 250, 6, 2), (250, 400, 3, 5)], 0.99),
    ([(0, 50, 1, 0), (50, 60, 3, 2), (60, 200, 7, 0), (200, 500, 2, 4)], 0.8),
    # An exposure whose plain running sum differs in the last bit from Python's
    # compensated sum: the start, and with it Brent's path, must follow Python.
    ([(0.0, 482.5, 0, 1), (482.5, 647.9, 3, 0), (647.9, 1052.4, 3, 0), (1052.4, 1256.7, 2, 0),
      (1256.7, 1377.5, 1, 1), (1377.5, 1556.0, 2, 0), (1556.0, 1955.2, 5, 1)], 0.9),
])
def test_grouped_matches_scipy_reference(rows, ci):
    lam, (lo, up), loglik = reference_grouped([tuple(map(float, r)) for r in rows], ci)
    m = ex.fit_exponential_grouped(rows, ci)
    assert m.params["lambda"] == pytest.approx(lam, rel=1e-12)
    assert m.ci["lambda"] == pytest.approx((lo, up), rel=1e-10)
    assert m.loglik == pytest.approx(loglik, rel=1e-13)
    assert m.ci_level == ci  # the level the bounds were computed at


def test_grouped_last_interval_open_at_its_end():
    # Likelihood (1 - q)^2 q with q = exp(-10 lambda) = P(life > 10): q = 1/3,
    # lambda = ln(3)/10, loglik = 2 ln(2/3) + ln(1/3).
    m = ex.fit_exponential_grouped([(0, 10, 2, 0), (10, math.inf, 1, 0)])
    assert m.params["lambda"] == pytest.approx(math.log(3) / 10, rel=1e-8)
    assert m.loglik == pytest.approx(2 * math.log(2 / 3) + math.log(1 / 3), abs=1e-12)
    assert (m.n_units, m.r_failures) == (3, 3)
    rows = [(0, 100, 4, 1), (100, 250, 6, 2), (250, math.inf, 3, 0)]
    lam, (lo, up), loglik = ex_reference_open(rows)
    m = ex.fit_exponential_grouped(rows)
    assert m.params["lambda"] == pytest.approx(lam, rel=1e-9)
    assert m.loglik == pytest.approx(loglik, rel=1e-12)


def ex_reference_open(rows):
    """reference_grouped with the failures of an open interval counted from
    its start in the exposure (its midpoint is infinite)."""
    closed = [(a, b if math.isfinite(b) else a, d, c) for a, b, d, c in rows]
    start_exposure = sum(d * (a + b) / 2 + c * b for a, b, d, c in closed)
    from scipy.optimize import minimize_scalar

    def negll(theta):
        lam = math.exp(theta)
        ll = 0.0
        for a, b, d, c in rows:
            fa = 0.0 if a <= 0 else -math.expm1(-lam * a)
            fb = -math.expm1(-lam * b)
            if d:
                ll += d * math.log(fb - fa)
            if c:
                ll += c * (math.log1p(-fb) if fb < 0.5 else math.log(1 - fb))
        return -ll

    theta0 = math.log(sum(r[2] for r in rows) / start_exposure)
    res = minimize_scalar(negll, bracket=(theta0 - 2.0, theta0, theta0 + 2.0), options={"xtol": 1e-13})
    return math.exp(res.x), (None, None), -res.fun


def test_grouped_narrower_at_lower_level():
    wide = ex.fit_exponential_grouped([(0, 10, 2, 0), (10, 20, 1, 0)], 0.95)
    narrow = ex.fit_exponential_grouped([(0, 10, 2, 0), (10, 20, 1, 0)], 0.9)
    assert narrow.params == wide.params
    assert wide.ci["lambda"][0] < narrow.ci["lambda"][0] < narrow.ci["lambda"][1] < wide.ci["lambda"][1]


@pytest.mark.parametrize("rows, lam", [
    # Likelihood (1 - q)^101 q, q = exp(-10 lambda): q = 1/102. The midpoint
    # start (101/515) leaves the middle of the first bracket above its right end.
    ([(0, 10, 100, 0), (10, 20, 1, 0)], math.log(102) / 10),
    # Likelihood (1 - q)(q - q^1000) with q = exp(-lambda), where q^1000 is
    # negligible at the optimum: q = 1/2.
    ([(0, 1, 1, 0), (1, 1000, 1, 0)], math.log(2)),
])
def test_grouped_poor_start_still_fits(rows, lam):
    m = ex.fit_exponential_grouped(rows)
    assert m.params["lambda"] == pytest.approx(lam, rel=1e-8)
    lo, up = m.ci["lambda"]
    assert lo < m.params["lambda"] < up


def test_grouped_drops_empty_rows():
    m = ex.fit_exponential_grouped([(0, 100, 2, 0), (100, 200, 0, 0), (200, 300, 1, 3)])
    ref = ex.fit_exponential_grouped([(0, 100, 2, 0), (200, 300, 1, 3)])
    assert (m.n_units, m.r_failures) == (6, 3)
    assert m == ref


@pytest.mark.parametrize("ci", [1.0, 0.0, 1.5, -0.2, float("nan")])
def test_grouped_confidence_checked_before_rows(ci):
    with pytest.raises(ValueError) as err:
        ex.fit_exponential_grouped([(10, 5, -1, 0)], ci)
    assert str(err.value) == text("estimate.exponential.confidence_must_be_strictly")


@pytest.mark.parametrize("rows, key, fields", [
    ([(-5, 10, 2, 0), (10, 20, 1, 0)], "estimate.durnop.interval_row_end_must", (1, -5, 10)),
    ([(0, 10, 2, 0), (20, 10, 1, 0)], "estimate.durnop.interval_row_end_must", (2, 20, 10)),
    ([(0, 10, 2, 0), (10, 20, 1.5, 0)], "estimate.durnop.interval_row_failed_censored", (2,)),
    ([(0, 10, 2, 0)], "estimate.durnop.grouped_fit_needs_at", ()),
    ([(0, 10, 1, 0), (10, 20, 0, 4)], "estimate.durnop.grouped_fit_needs_at.2", ()),
])
def test_grouped_row_refusals_pass_through(rows, key, fields):
    with pytest.raises(ValueError) as err:
        ex.fit_exponential_grouped(rows)
    assert str(err.value) == text(key, *fields)


def test_flow_refuses_a_step_that_needs_a_huge_grid():
    with pytest.raises(ValueError) as err:
        ex.fit_exponential_general([10.0, 20.0, 30.0, 40.0], step=1e-5)
    assert str(err.value) == text("estimate.yelmund.integration_grid_too_long", 1e-05, 1000000)


def test_grouped_rows_are_checked_one_at_a_time():
    # An earlier row's refusal wins over a malformed later row.
    with pytest.raises(ValueError) as e:
        ex.fit_exponential_grouped([(0, 10, 1, 0), (100, 50, 1, 0), (1, 2, 3)])
    assert str(e.value) == tx("estimate.durnop.interval_row_end_must").format(2, 100, 50)


@pytest.mark.parametrize("rows", [
    [(0, 10, 2, 0), (0, 10, 1, 0)],  # every failure by 10: the best rate is infinite
    [(0, 10, 2, 0), (0, 20, 1, 0)],
])
def test_grouped_without_a_finite_rate_is_refused(rows):
    with pytest.raises(ValueError) as err:
        ex.fit_exponential_grouped(rows)
    assert str(err.value) == text("estimate.exponential.grouped_fit_not_determined")


def test_grouped_counts_beyond_64_bits_are_exact_python_ints():
    m = ex.fit_exponential_grouped([(0, 100, 1e19, 0), (100, 200, 1e19, 0)])
    assert (m.n_units, m.r_failures) == (2 * 10**19, 2 * 10**19)
    assert type(m.n_units) is int and type(m.r_failures) is int
    # (1 - q)^2N q^N with q = exp(-100 lambda) peaks at q = 1/3
    assert m.params["lambda"] == pytest.approx(math.log(3) / 100, rel=1e-7)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("call, error, text", [
    (lambda: ex.fit_exponential_grouped([(0, 100, 2, 0), (100, 200, 3)]), ValueError,
     ("estimate.exponential.interval_row_needs_four", 2, 3)),
    (lambda: ex.fit_exponential_grouped([(0, 100, 2, 0), 7]), TypeError,
     "^interval row 2 must be a sequence of four numbers"),
    (lambda: ex.fit_exponential_grouped([(0, 100, 2, 0), (100, 200, 3, 1)], ci=np.complex128(0.9)), TypeError,
     "^ci must be a real number"),
    # suspensions near the top of the doubles: the survivor regression is
    # fitted (its squares no longer overflow), and the integration grid of
    # step 2 that would reach them is refused by key
    (lambda: ex.fit_exponential_general([1.0, 2.0, 3.0], [1e308] * 30), ValueError,
     ("estimate.yelmund.integration_grid_too_long", 2.0, 1000000)),
], ids=["row of three", "row a number", "complex ci", "times near the top"])
def test_refusals_in_the_engine_words(call, error, text):
    # text: a pattern, or a catalogue key with its fields
    if isinstance(text, tuple):
        text = "^" + re.escape(tx(text[0]).format(*text[1:])) + "$"
    with pytest.raises(error, match=text):
        call()


def test_barlow_proschan_small_p_value_keeps_its_digits():
    # a strongly falling rate (failure times k^6): z = -12.4, p = 3.8e-35,
    # which 1 - Phi(|z|) gave as 0.0
    r = ex.barlow_proschan(np.arange(1, 201.0) ** 6)
    assert r.p_two == pytest.approx(2 * stats.norm.sf(abs(r.z)), rel=1e-12, abs=0)
    assert r.p_two < 1e-30 and r.constant is False
