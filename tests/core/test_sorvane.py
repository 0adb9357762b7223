import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import stats

from quorvel.core import sorvane
from quorvel.text import tx


def refused(key, *fields):
    """pytest.raises for a refusal whose text is the catalogue template of key."""
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# ---------------------------------------------------------------- records


@pytest.mark.parametrize(
    "cls, names, defaults",
    [
        (
            sorvane.ExponentialFit,
            ["situation", "n_units", "r_failures", "ttt", "lam", "mttf", "alpha", "lam_lower", "lam_upper",
             "mttf_lower", "mttf_upper", "b10", "test_end"],
            {"test_end": None},
        ),
        (
            sorvane.RepairableFit,
            ["n_events", "t_end", "truncation", "laplace_u", "laplace_p", "mil_hdbk_chi2", "mil_hdbk_dof",
             "mil_hdbk_p", "trend", "beta", "lam", "mtbf_inst", "mtbf_cum", "renewal", "events"],
            {"renewal": None},
        ),
        (
            sorvane.GofResult,
            ["lam", "lam_method", "lam_conf", "intervals", "chi2", "dof", "crit", "alpha", "constant", "r",
             "total_t", "width", "width_auto"],
            {"r": 0, "total_t": 0.0, "width": 0.0, "width_auto": False},
        ),
    ],
)
def test_records_are_dataclasses_with_their_fields(cls, names, defaults):
    assert dataclasses.is_dataclass(cls)
    assert cls.__module__ == "quorvel.core.sorvane"
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == names
    got = {f.name: f.default for f in fields if f.default is not dataclasses.MISSING}
    assert got == defaults


def test_repairable_events_default_is_fresh_per_record():
    args = dict.fromkeys([f.name for f in dataclasses.fields(sorvane.RepairableFit)][:13], 0)
    a, b = sorvane.RepairableFit(**args), sorvane.RepairableFit(**args)
    a.events.append(1.0)
    assert b.events == []


# ---------------------------------------------------------------- constant-rate estimators


def limits(r, ttt, alpha, dof_up):
    # The chi-square limits on λ, straight from scipy.
    return (stats.chi2.ppf(alpha / 2.0, 2 * r) / (2.0 * ttt), stats.chi2.ppf(1.0 - alpha / 2.0, dof_up) / (2.0 * ttt))


@pytest.mark.parametrize("times", [[100, 200, 300], [None, 100, None, 200, 300], (100.0, 200.0, 300.0),
                                   np.array([100, 200, 300])])
def test_complete_data_figures(times):
    f = sorvane.complete_data(times)
    # ttt 600, λ 0.005, MTTF 200, B10 = -ln 0.9 / 0.005 ≈ 21.0721: the worked figures of the method.
    assert (f.situation, f.n_units, f.r_failures, f.ttt, f.lam, f.mttf) == ("complete", 3, 3, 600.0, 0.005, 200.0)
    assert type(f.n_units) is int
    assert f.b10 == pytest.approx(21.0721, abs=5e-5)
    assert f.test_end is None and f.alpha == 0.05
    lo, up = limits(3, 600.0, 0.05, 6)
    assert (f.lam_lower, f.lam_upper) == (lo, up)
    assert (f.mttf_lower, f.mttf_upper) == (1.0 / up, 1.0 / lo)


def test_time_censored_figures():
    f = sorvane.time_censored([100, 200], n_units=5, test_time=300)
    # ttt = 300 + 3·300 = 1200; lower limit on 4, upper on 6 degrees of freedom.
    assert (f.situation, f.n_units, f.r_failures, f.ttt, f.test_end) == ("type1", 5, 2, 1200.0, 300.0)
    assert f.lam == 1 / 600
    assert (f.lam_lower, f.lam_upper) == limits(2, 1200.0, 0.05, 6)


def test_failure_censored_figures():
    f = sorvane.failure_censored([300, 100, 200], n_units=5)
    # sorted, t_r = 300, ttt = 600 + 2·300 = 1200, λ = 0.0025, both limits on 6 degrees of freedom.
    assert (f.situation, f.n_units, f.r_failures, f.ttt, f.lam, f.test_end) == ("type2", 5, 3, 1200.0, 0.0025, 300.0)
    assert (f.lam_lower, f.lam_upper) == limits(3, 1200.0, 0.05, 6)


def test_time_censored_boundaries():
    at_end = sorvane.time_censored([100, 300], 2, 300, alpha=0.1)
    assert at_end.ttt == 400.0  # n = r: no survivor time added
    with refused("core.sorvane.failure_times_must_lie"):
        sorvane.time_censored([100, math.nextafter(300.0, 1e9)], 5, 300)
    with refused("core.sorvane.at_least_one_failure"):
        sorvane.time_censored([], n_units=5, test_time=300)


def test_unit_count_is_kept_as_given():
    f = sorvane.time_censored([100, 200], 5.0, 300)
    assert f.n_units == 5.0 and type(f.n_units) is float and f.ttt == 300 + 3 * 300
    assert sorvane.failure_censored([100, 200], np.int64(5)).n_units == 5


@pytest.mark.parametrize("call", [lambda n: sorvane.time_censored([620.0, 1400.0], n, 5000.0),
                                  lambda n: sorvane.failure_censored([620.0, 1400.0], n)])
def test_a_count_of_units_must_be_whole(call):
    # 2.5 units were taken as 2.5 and added half a survivor's time
    for n in (2.5, 4.5, math.inf, math.nan):
        with refused("core.sorvane.total_units_n_must"):
            call(n)
    for n in (True, "5", None):
        with pytest.raises(TypeError, match="^n_units must be a real number"):
            call(n)


@pytest.mark.parametrize(
    "r, alpha, type1", [(1, 0.05, False), (1, 0.05, True), (3, 0.1, True), (7, 0.01, False), (50, 0.2, True),
                        (400, 1e-6, False)])
def test_chi2_limits_match_scipy(r, alpha, type1):
    ttt = 1234.5
    lo, up = sorvane._chi2_limits_lambda(r, ttt, alpha, type1)
    assert (lo, up) == limits(r, ttt, alpha, 2 * r + 2 if type1 else 2 * r)
    assert type(lo) is float and type(up) is float


def test_make_exponential_fit_takes_all_seven_fields():
    f = sorvane._make_exponential_fit("complete", 4, 4, 8.0, 0.05, False, 8.0)
    assert (f.lam, f.test_end, f.r_failures) == (0.5, 8.0, 4)
    assert (f.lam_lower, f.lam_upper) == limits(4, 8.0, 0.05, 8)
    with pytest.raises(TypeError):
        sorvane._make_exponential_fit("complete", 4, 4, 8.0, 0.05, False)


def test_total_time_is_numpys_pairwise_sum():
    # Long data sets: the total time on test carries numpy's summation digits.
    t = np.random.default_rng(7).exponential(100.0, 1001)
    assert sorvane.complete_data(t).ttt == float(np.sum(t))
    assert sorvane.failure_censored(list(t), 2000).ttt == float(np.sum(np.sort(t))) + (2000 - 1001) * float(t.max())


@pytest.mark.parametrize(
    "call, key",
    [
        (lambda: sorvane.complete_data([]), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.complete_data([None, None]), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.complete_data([100, 0]), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.complete_data([100, math.nan]), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.complete_data(np.array([100, math.inf])), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.complete_data([100], alpha=1.0), "core.sorvane.significance_must_be_strictly"),
        (lambda: sorvane.complete_data([0], alpha=1.0), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.time_censored([100], 5, 0), "core.sorvane.t_test_end_time"),
        (lambda: sorvane.time_censored([100], 5, math.inf), "core.sorvane.t_test_end_time"),
        (lambda: sorvane.time_censored([100], 5, math.nan), "core.sorvane.t_test_end_time"),
        (lambda: sorvane.time_censored([100, 200], 1, 300), "core.sorvane.total_units_n_must"),
        (lambda: sorvane.time_censored([100, 200], math.nan, 300), "core.sorvane.total_units_n_must"),
        (lambda: sorvane.time_censored([100, -1], 1, 300, alpha=0), "core.sorvane.total_units_n_must"),
        (lambda: sorvane.time_censored([100, 0], 5, 300), "core.sorvane.failure_times_must_lie"),
        (lambda: sorvane.time_censored([100, None], 5, 300), "core.sorvane.failure_times_must_lie"),
        (lambda: sorvane.time_censored([100, math.nan], 5, 300), "core.sorvane.failure_times_must_lie"),
        (lambda: sorvane.time_censored([100], 5, 300, alpha=0.0), "core.sorvane.significance_must_be_strictly"),
        (lambda: sorvane.failure_censored([], 5), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.failure_censored([100, -5], 5), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.failure_censored([100, math.inf], 5), "core.sorvane.failure_times_must_be"),
        (lambda: sorvane.failure_censored([100, 200], 1), "core.sorvane.total_units_n_must"),
        (lambda: sorvane.failure_censored([100, 200], math.inf), "core.sorvane.total_units_n_must"),
        (lambda: sorvane.failure_censored([100], 2, alpha=math.nan), "core.sorvane.significance_must_be_strictly"),
        (lambda: sorvane._make_exponential_fit("complete", 1, 0, 1.0, 0.5, False, None),
         "core.sorvane.at_least_one_failure"),
        (lambda: sorvane._make_exponential_fit("complete", 1, 1, 0.0, 0.5, False, None),
         "core.sorvane.total_time_on_test"),
        (lambda: sorvane._make_exponential_fit("complete", 1, 1, math.nan, 0.5, False, None),
         "core.sorvane.total_time_on_test"),
    ],
)
def test_estimator_refusals(call, key):
    with refused(key):
        call()


@pytest.mark.parametrize("call", [
    # A total time on test past the double range (a division by zero once).
    lambda: sorvane.complete_data([1e300, 1.5e308, 1.7e308]),
    lambda: sorvane.failure_censored([1e308, 1.5e308], 5),
    # A finite total whose chi-square limit (over 2 T) underflows to 0.
    lambda: sorvane.complete_data([5e307] * 3),
    # Times so small that the rate overflows.
    lambda: sorvane.complete_data([1e-320, 2e-320]),
])
def test_times_beyond_the_double_range_are_refused(call):
    with refused("core.sorvane.times_beyond_range"):
        call()
    # The same times in a larger unit are an ordinary fit.
    assert sorvane.complete_data([1e-8, 1.5, 1.7]).mttf == pytest.approx((1e-8 + 3.2) / 3, rel=1e-14)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("call, name", [
    (lambda c: sorvane.complete_data([3.0, 7.0], alpha=c), "alpha"),
    (lambda c: sorvane.time_censored([3.0, 7.0], 5, c), "test_time"),
    (lambda c: sorvane.failure_censored([3.0, 7.0], c), "n_units"),
    (lambda c: sorvane.repairable_unit([3.0, 7.0, 12.0], c), "t_end"),
    (lambda c: sorvane.chi_square_gof([3.0, 7.0, 12.0, 20.0, 31.0], interval_width=c), "interval_width"),
])
def test_a_complex_number_is_refused_naming_the_argument(call, name):
    # numpy's complex scalar would give its real part with only a warning
    with pytest.raises(TypeError, match=f"^{name} must be a real number, not complex128$"):
        call(np.complex128(1j))


def test_estimators_take_keywords():
    a = sorvane.time_censored(times=[100, 200], n_units=5, test_time=300, alpha=0.1)
    b = sorvane.time_censored([100, 200], 5, 300, 0.1)
    assert a == b and a.alpha == 0.1
    assert sorvane.complete_data(times=[5.0], alpha=0.2) == sorvane.complete_data([5.0], 0.2)
    assert sorvane.failure_censored(times=[5.0], n_units=2, alpha=0.2) == sorvane.failure_censored([5.0], 2, 0.2)


# ---------------------------------------------------------------- repairable unit


def reference_trend(t, t_end, truncation):
    """The Laplace and MIL-HDBK-189 statistics written out with numpy and scipy."""
    t = np.sort(np.asarray(t, float))
    n = len(t)
    if truncation == "failure":
        T, tt = t[-1], t[:-1]
    else:
        T, tt = float(t_end), t
    m = len(tt)
    u = (tt.mean() - T / 2) / (T * math.sqrt(1 / (12 * m)))
    s = float(np.sum(np.log(T / tt)))
    f = stats.chi2.cdf(2 * s, 2 * m)
    beta = n / s
    return {"laplace_u": u, "laplace_p": 2 * stats.norm.sf(abs(u)), "mil_hdbk_chi2": 2 * s, "mil_hdbk_dof": 2 * m,
            "mil_hdbk_p": 2 * min(f, 1 - f), "beta": beta, "lam": n / T**beta, "mtbf_inst": T / (n * beta),
            "mtbf_cum": T / n}


def test_repairable_failure_truncation_figures():
    f = sorvane.repairable_unit([8, 1, 4, 2], truncation="failure")
    # Worked figures: T = 8, U = -1.25, p ≈ 0.2113, χ² = 2 ln 64 ≈ 8.3178 on 6 dof, p ≈ 0.4315,
    # β = 4/ln 64 ≈ 0.9618, instantaneous MTBF = ln 64 / 2, cumulative MTBF 2.
    assert (f.n_events, f.t_end, f.truncation, f.trend, f.mil_hdbk_dof) == (4, 8.0, "failure", "no-trend", 6)
    assert f.laplace_u == -1.25
    assert f.laplace_p == pytest.approx(0.2113, abs=5e-5)
    assert f.mil_hdbk_chi2 == pytest.approx(2 * math.log(64), rel=1e-15)
    assert f.mil_hdbk_p == pytest.approx(0.4315, abs=5e-5)
    assert f.beta == pytest.approx(4 / math.log(64), rel=1e-15)
    assert f.mtbf_inst == pytest.approx(math.log(64) / 2, rel=1e-14)
    assert f.mtbf_cum == 2.0
    assert f.events == [1.0, 2.0, 4.0, 8.0]
    r = f.renewal
    assert isinstance(r, sorvane.ExponentialFit)
    assert (r.situation, r.n_units, r.r_failures, r.ttt, r.lam, r.test_end) == ("complete", 4, 4, 8.0, 0.5, 8.0)
    assert (r.lam_lower, r.lam_upper) == limits(4, 8.0, 0.05, 8)


def test_repairable_time_truncation_figures():
    f = sorvane.repairable_unit([50, 10, 30, 20, 40], t_end=50)
    # U = 5 / (50·√(1/60)) ≈ 0.7746; the event at 50 adds ln 1 = 0 to S; 10 dof; cumulative MTBF 10.
    assert f.laplace_u == pytest.approx(0.7746, abs=5e-5)
    assert f.mil_hdbk_dof == 10 and f.mtbf_cum == 10.0
    assert f.mil_hdbk_chi2 == pytest.approx(2 * sum(math.log(50 / x) for x in (10, 20, 30, 40)), rel=1e-14)
    assert (f.renewal.ttt, f.renewal.lam, f.renewal.test_end) == (50.0, 0.1, 50.0)
    # A later end of observation moves T but not the renewal total.
    g = sorvane.repairable_unit([10, 20, 30, 40, 50], t_end=60)
    assert (g.t_end, g.renewal.ttt, g.renewal.test_end) == (60.0, 50.0, 60.0)


# Data sets found to give each verdict of the two tests at α = 0.05.
TREND_CASES = [
    ([15, 32, 42, 43, 83, 95], "failure", None, "no-trend", True),
    ([6, 14, 15, 16, 18, 28, 52, 72, 95], "failure", None, "improving", False),
    ([27, 28, 63, 71, 72, 73, 77, 80, 81, 89, 96], "failure", None, "deteriorating", False),
    # Laplace finds no trend but the MIL-HDBK-189 p-value is below α: no renewal estimate.
    ([1, 3, 6, 14, 25, 29, 37, 43, 53, 86, 92], "failure", None, "no-trend", False),
    ([5, 9, 40, 62, 77, 80], "time", 120.0, None, None),
    ([3.5, 7.25], "failure", None, None, None),
    ([3.5, 7.25], "time", 7.25, None, None),
]


@pytest.mark.parametrize("t, truncation, t_end, trend, has_renewal", TREND_CASES)
def test_repairable_statistics_match_reference(t, truncation, t_end, trend, has_renewal):
    f = sorvane.repairable_unit(t, t_end, truncation)
    ref = reference_trend(t, t_end, truncation)
    for name, value in ref.items():
        assert getattr(f, name) == pytest.approx(value, rel=1e-12, abs=1e-15), name
    assert type(f.mil_hdbk_dof) is int
    if trend is not None:
        assert f.trend == trend
        assert (f.renewal is not None) == has_renewal


def test_repairable_steep_shape_keeps_a_finite_instantaneous_mtbf():
    # Two events 0.6 apart just below T: the shape n/S is about 268.7, so T^β
    # overflows and λ̂ underflows to 0; ρ(T) = λ̂·β̂·T^(β̂−1) = n·β̂/T all the same.
    f = sorvane.repairable_unit([80.3, 80.9], truncation="failure")
    beta = 2 / math.log(80.9 / 80.3)
    assert f.beta == pytest.approx(beta, rel=1e-13)
    assert f.lam == 0.0
    assert f.mtbf_inst == pytest.approx(80.9 / (2 * beta), rel=1e-13)


def test_repairable_two_events_under_failure_truncation():
    f = sorvane.repairable_unit([2, 5], truncation="failure")
    assert f.mil_hdbk_dof == 2
    assert f.laplace_u == pytest.approx((2 - 2.5) / (5 * math.sqrt(1 / 12)), rel=1e-15)  # m = 1


def test_failure_truncation_ignores_t_end():
    base = sorvane.repairable_unit([8, 1, 4, 2], truncation="failure")
    assert sorvane.repairable_unit([8, 1, 4, 2], 3.0, "failure") == base
    assert sorvane.repairable_unit([8, 1, 4, 2], "anything", "failure") == base


@pytest.mark.parametrize(
    "args, key",
    [
        (([5.0], None, "bogus"), "core.sorvane.at_least_two_event"),
        (([5.0, 0.0], 10.0), "core.sorvane.event_times_must_be"),
        (([5.0, math.nan], 10.0), "core.sorvane.event_times_must_be"),
        (([5.0, math.inf], None, "failure"), "core.sorvane.event_times_must_be"),
        (([5.0, None], 10.0), "core.sorvane.event_times_must_be"),
        (([5.0, 6.0], 10.0, "Time"), "core.sorvane.truncation_must_be_time"),
        (([5.0, 6.0], 10.0, None), "core.sorvane.truncation_must_be_time"),
        (([5.0, 6.0], None, "bogus", 2.0), "core.sorvane.truncation_must_be_time"),
        (([5.0, 6.0], None, "time", 0.0), "core.sorvane.significance_must_be_strictly.2"),
        (([5.0, 6.0], None, "failure", math.nan), "core.sorvane.significance_must_be_strictly.2"),
        (([5.0, 6.0], None), "core.sorvane.time_truncated_data_needs"),
        (([5.0, 6.0], 5.9), "core.sorvane.time_truncated_data_needs"),
        (([5.0, 6.0], math.inf), "core.sorvane.time_truncated_data_needs"),
        (([5.0, 6.0], math.nan), "core.sorvane.time_truncated_data_needs"),
        # Every event at the end of observation: no log ratio is left to test.
        (([6.0, 6.0, 6.0], None, "failure"), "core.sorvane.trend_tests_need_an"),
        (([6.0, 6.0], 6.0, "time"), "core.sorvane.trend_tests_need_an"),
    ],
)
def test_repairable_refusals(args, key):
    with refused(key):
        sorvane.repairable_unit(*args)


def test_repairable_end_equal_to_last_event_is_accepted():
    f = sorvane.repairable_unit(event_times=[2.0, 6.0], t_end=6.0, truncation="time", alpha=0.1)
    assert f.t_end == 6.0 and f.renewal.alpha == 0.1


# ---------------------------------------------------------------- chi-square goodness of fit


def test_gof_worked_figures():
    g = sorvane.chi_square_gof([60, 10, 30, 20, 50, 40], interval_width=20, lam_method="point")
    # λ = 6/210; rows [0,20) [20,40) [40,60) [60,∞) with counts 1, 2, 2, 1 (60 falls in the open row);
    # expected ≈ 2.6117, 1.4749, 0.8329, 1.0806; χ² ≈ 2.8230 on 2 dof against ≈ 5.9915.
    assert g.lam == 6 / 210 and g.lam_method == "point" and g.r == 6 and g.total_t == 210.0
    assert [row[:3] for row in g.intervals] == [(0.0, 20.0, 1), (20.0, 40.0, 2), (40.0, 60.0, 2), (60.0, math.inf, 1)]
    assert [row[4] for row in g.intervals] == pytest.approx([2.6117, 1.4749, 0.8329, 1.0806], abs=5e-5)
    assert sum(row[4] for row in g.intervals) == pytest.approx(6.0, rel=1e-15)
    assert g.chi2 == pytest.approx(2.8230, abs=5e-5)
    assert (g.dof, g.crit, g.constant, g.width, g.width_auto) == (2, stats.chi2.ppf(0.95, 2), True, 20.0, False)
    assert all(type(row[2]) is int for row in g.intervals)


def test_gof_rows_match_direct_counts_and_probabilities():
    t = np.random.default_rng(3).exponential(50.0, 200)
    g = sorvane.chi_square_gof(t, interval_width=7.5, alpha=0.1, lam_method="interval", lam_conf=0.8)
    lam = stats.chi2.ppf(0.8, 400) / (2 * float(np.sum(np.sort(t))))
    assert g.lam == lam
    rows = g.intervals
    assert all(rows[i][1] == rows[i + 1][0] for i in range(len(rows) - 1))
    for a, b, obs, p, e, contrib in rows:
        assert obs == int(np.count_nonzero((t >= a) & (t < b)))
        assert p == pytest.approx(math.exp(-lam * a) - (0.0 if b == math.inf else math.exp(-lam * b)), rel=1e-14)
        # Python's x ** 2 is libm's pow, which can differ from x * x in the last bit.
        assert contrib == (e - obs) ** 2 / e
    assert sum(r[2] for r in rows) == 200
    assert g.chi2 == pytest.approx(sum(r[5] for r in rows), rel=1e-13)
    assert len(rows) == int(t.max() / 7.5) + 1 and g.dof == len(rows) - 2
    assert g.crit == stats.chi2.ppf(0.9, g.dof)


def test_gof_contributions_square_as_python_floats():
    # In one row of this sample (e - obs) ** 2 and (e - obs) * (e - obs) differ
    # in the last bit; the statistic follows Python's arithmetic.
    t = [14.0, 58.7, 230.0, 9.2, 123.8, 187.7, 53.6, 12.8, 173.0, 67.4, 17.3, 64.2]
    g = sorvane.chi_square_gof(t, interval_width=10.0, lam_method="point")
    assert [row[5] for row in g.intervals] == [(e - obs) ** 2 / e for _, _, obs, _, e, _ in g.intervals]
    total = 0.0
    for row in g.intervals:
        total += row[5]
    assert g.chi2 == total


def test_gof_automatic_width_and_degrees_of_freedom():
    t = [3.1, 7.7, 12.0, 19.4, 25.5, 40.2, 61.0]
    g = sorvane.chi_square_gof(t)
    assert (len(g.intervals), g.dof, g.width, g.width_auto) == (7, 5, 61.0 / 6.0, True)
    g6 = sorvane.chi_square_gof(t, 12.0)  # 5 closed rows and the open one
    assert len(g6.intervals) == 6 and g6.dof == 4
    assert g6.crit == pytest.approx(9.4877, abs=5e-5) and g6.crit == stats.chi2.ppf(0.95, 4)


def test_gof_width_limits():
    t = [10, 20, 30, 40, 50, 60]
    half = sorvane.chi_square_gof(t, 30)
    assert len(half.intervals) == 3 and half.dof == 1
    with refused("core.sorvane.interval_width_too_large"):
        sorvane.chi_square_gof(t, math.nextafter(30.0, 100.0))
    with refused("core.sorvane.interval_width_too_large"):
        sorvane.chi_square_gof(t, math.inf)


def test_gof_bounds_the_number_of_intervals():
    t = [1.0, 2.0, 3.0, 4.0, 100000.0]
    assert len(sorvane.chi_square_gof(t, 1.0).intervals) == 100001
    with refused("core.sorvane.interval_width_too_small", 100000):
        sorvane.chi_square_gof(t, 0.99999)
    with refused("core.sorvane.interval_width_too_small", 100000):
        sorvane.chi_square_gof(t, 5e-324)


def test_gof_lam_method_options():
    t = [10, 20, 30, 40, 50, 60]
    ref = sorvane.chi_square_gof(t, lam_method="interval", lam_conf=0.6)
    assert ref.lam == stats.chi2.ppf(0.6, 12) / 420.0
    syn = sorvane.chi_square_gof(t, lam_method="chi2_60", lam_conf=0.95)
    assert (syn.lam, syn.lam_method, syn.lam_conf) == (ref.lam, "interval", 0.6)
    pt = sorvane.chi_square_gof(t, lam_method="point", lam_conf=7)
    assert pt.lam_conf == 7 and pt.lam == 6 / 210


def test_gof_zero_expected_count_adds_nothing():
    # 999 early failures push λ to about 1000, so e^{-λ·1} underflows: the open last
    # row expects nothing although the failure at 1.0 falls in it.
    t = [1e-9] * 999 + [1.0]
    g = sorvane.chi_square_gof(t, 0.5, lam_method="point")
    a, b, obs, p, e, contrib = g.intervals[-1]
    assert (a, obs, p, e, contrib) == (1.0, 1, 0.0, 0.0, 0.0)
    assert g.chi2 == sum(r[5] for r in g.intervals[:-1])


def test_gof_rejects_a_rising_rate():
    # Failures bunched late: far from exponential.
    t = [90, 92, 94, 95, 96, 97, 98, 99, 99.5, 100]
    g = sorvane.chi_square_gof(t, 20, lam_method="point")
    assert g.chi2 > g.crit and g.constant is False


@pytest.mark.parametrize(
    "args, kwargs, key",
    [
        (([1, 2, 3, 4],), {"alpha": 2.0}, "core.sorvane.goodness_of_fit_needs"),
        (([1, 2, 3, 4, 0],), {"alpha": 2.0}, "core.sorvane.all_times_must_be"),
        (([1, 2, 3, 4, math.nan],), {}, "core.sorvane.all_times_must_be"),
        (([1, 2, 3, 4, math.inf],), {}, "core.sorvane.all_times_must_be"),
        (([1, 2, 3, 4, None],), {}, "core.sorvane.all_times_must_be"),
        (([1, 2, 3, 4, 5],), {"alpha": 1.0, "lam_conf": 3.0}, "core.sorvane.significance_level_must_be"),
        (([1, 2, 3, 4, 5],), {"alpha": math.nan}, "core.sorvane.significance_level_must_be"),
        (([1, 2, 3, 4, 5],), {"lam_conf": 1.0, "interval_width": -1}, "core.sorvane.confidence_must_be_between"),
        (([1, 2, 3, 4, 5],), {"lam_conf": math.nan}, "core.sorvane.confidence_must_be_between"),
        (([1, 2, 3, 4, 5],), {"lam_method": "mle", "lam_conf": 3.0}, "core.sorvane.lam_method_must_be"),
        (([1, 2, 3, 4, 5],), {"lam_method": None}, "core.sorvane.lam_method_must_be"),
        (([1, 2, 3, 4, 5], 0.0), {}, "core.sorvane.interval_width_must_be"),
        (([1, 2, 3, 4, 5], math.nan), {}, "core.sorvane.interval_width_must_be"),
        (([1, 2, 3, 4, 5], 2.6), {}, "core.sorvane.interval_width_too_large"),
    ],
)
def test_gof_refusals_in_order(args, kwargs, key):
    with refused(key):
        sorvane.chi_square_gof(*args, **kwargs)


def test_gof_keeps_caller_alpha_and_takes_keywords():
    g = sorvane.chi_square_gof(times=(5, 1, 4, 2, 3), interval_width=1.0, alpha=0.2, lam_method="point",
                               lam_conf=0.6)
    assert g.alpha == 0.2 and g.crit == stats.chi2.ppf(0.8, g.dof)
    assert [r[0] for r in g.intervals] == [0.0, 1.0, 2.0, 3.0, 4.0, 5.0]


def test_strong_trend_keeps_its_small_p_values():
    # 60 events crowding towards the start of 1000 h (t_k = 1000 (k/60)^10):
    # U = -10.7 and chi2 far in the upper tail; both p-values were 1 less a
    # number near 1 (0.0 for 1.3e-165 and 6.1e-27 with 2 digits) and must be
    # scipy's tails.
    t = list(1000.0 * (np.arange(1, 61) / 60.0) ** 10)
    f = sorvane.repairable_unit(t, truncation="time", t_end=1000.0)
    ref = reference_trend(t, 1000.0, "time")
    assert f.laplace_p == pytest.approx(ref["laplace_p"], rel=1e-12, abs=0)
    mil = 2 * stats.chi2.sf(ref["mil_hdbk_chi2"], ref["mil_hdbk_dof"])
    assert 0 < mil < 1e-160 and f.mil_hdbk_p == pytest.approx(mil, rel=1e-10, abs=0)
    assert f.trend == "improving"
