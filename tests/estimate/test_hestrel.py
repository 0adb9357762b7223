"""Two-parameter Weibull estimation: the right-censored maximum-likelihood fit
and the classical estimation methods."""
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.durnop as durnop
import quorvel.estimate.hestrel as h
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---------------------------------------------------------------------------
# Independent reference: the full two-parameter log-likelihood (scipy's
# weibull_min log-density for failures, log-survival for suspensions)
# maximised directly over (ln beta, ln eta) with an analytic gradient, then
# the observed information from closed-form second derivatives.

def reference_mle(f, c):
    f = np.asarray(f, float)
    c = np.asarray(c, float)
    allt = np.concatenate([f, c])
    r = len(f)
    n = len(allt)

    def negll(p):
        b, e = np.exp(p)
        return -(stats.weibull_min.logpdf(f, b, scale=e).sum()
                 + stats.weibull_min.logsf(c, b, scale=e).sum()) / n

    def grad(p):
        b, e = np.exp(p)
        lt = np.log(allt / e)
        z = np.exp(b * lt)
        db = r / b + np.log(f / e).sum() - (z * lt).sum()
        de = b / e * (z.sum() - r)
        return -np.array([db * b, de * e]) / n

    x0 = [0.0, math.log(allt.mean())]
    res = optimize.minimize(negll, x0, jac=grad, method="BFGS", options={"gtol": 1e-13, "maxiter": 1000})
    # Polish on the score equations themselves.
    sol = optimize.root(grad, res.x, jac=None, method="hybr", tol=1e-15)
    b, e = np.exp(sol.x)
    lt = np.log(allt / e)
    z = np.exp(b * lt)
    hbb = -r / b**2 - (z * lt**2).sum()
    hbe = -r / e + (z * (b * lt + 1)).sum() / e
    hee = -(b / e**2) * (z.sum() - r) - (b**2 / e**2) * z.sum()
    cov = np.linalg.inv(-np.array([[hbb, hbe], [hbe, hee]]))
    ll = (stats.weibull_min.logpdf(f, b, scale=e).sum() + stats.weibull_min.logsf(c, b, scale=e).sum())
    return b, e, cov, ll


def _lives(seed, n, beta, eta, censored_share):
    rng = np.random.default_rng(seed)
    t = eta * rng.weibull(beta, n)
    if not censored_share:
        return list(t), []
    cut = np.quantile(t, 1 - censored_share)
    return list(t[t <= cut]), list(np.full((t > cut).sum(), cut))


DATA_SETS = {
    "complete small": ([16.0, 34.0, 53.0, 75.0, 93.0, 120.0], []),
    "with suspensions": ([16.0, 34.0, 53.0, 75.0, 93.0, 120.0], [50.0, 110.0, 150.0, 150.0]),
    "two failures, one suspension": ([30.0, 70.0], [100.0]),
    "hours, steep shape": ([40000.0, 45000.0, 50000.0, 52000.0, 55000.0, 60000.0], []),
    "steep shape, suspended": ([40000.0, 45000.0, 50000.0, 52000.0, 55000.0, 60000.0], [58000.0, 61000.0]),
    "shallow shape, type I": _lives(3, 200, 0.6, 5000.0, 0.3),
    "wear-out, type I": _lives(4, 500, 3.5, 2.0e4, 0.4),
    "large sample": _lives(5, 5000, 1.3, 800.0, 0.0),
}


@pytest.mark.parametrize("f, c", DATA_SETS.values(), ids=DATA_SETS.keys())
def test_matches_independent_mle(f, c):
    m = h.fit_weibull_2p(f, c)
    b, e, cov, ll = reference_mle(f, c)
    assert m.params["beta"] == pytest.approx(b, rel=1e-6)
    assert m.params["eta"] == pytest.approx(e, rel=1e-6)
    assert m.loglik == pytest.approx(ll, rel=1e-8, abs=1e-8)
    # The numeric Hessian agrees with the closed-form observed information.
    np.testing.assert_allclose(np.array(m.cov), cov, rtol=1e-4)
    assert m.kind == "weibull" and list(m.params) == ["beta", "eta"]
    assert m.shape == m.params["beta"]
    assert (m.n_units, m.r_failures) == (len(f) + len(c), len(f))


def test_steep_shape_on_hours_fits():
    # Raw powers t^beta of these times overflow at the upper end of the first
    # bracket; the fit must still find the root. Figures from the independent
    # maximisation above (beta about 8.96, eta about 53,175).
    m = h.fit_weibull_2p([40000, 45000, 50000, 52000, 55000, 60000])
    assert m.params["beta"] == pytest.approx(8.96, abs=0.01)
    assert m.params["eta"] == pytest.approx(53175, abs=1)
    assert all(math.isfinite(v) for v in (*m.ci["beta"], *m.ci["eta"], m.loglik))


@pytest.mark.parametrize("scale", [1e-150, 1e-6, 1e6, 1e150])
def test_units_do_not_matter(scale):
    # Rescaling every time rescales eta and leaves beta and the relative
    # bounds alone, even where t^beta would leave the double range.
    f, c = DATA_SETS["with suspensions"]
    base = h.fit_weibull_2p(f, c)
    m = h.fit_weibull_2p([t * scale for t in f], [t * scale for t in c])
    assert m.params["beta"] == pytest.approx(base.params["beta"], rel=1e-9)
    assert m.params["eta"] == pytest.approx(base.params["eta"] * scale, rel=1e-9)
    assert m.ci["eta"][0] / m.params["eta"] == pytest.approx(base.ci["eta"][0] / base.params["eta"], rel=1e-5)
    # The log-likelihood moves by -r ln(scale) (the density's Jacobian).
    assert m.loglik == pytest.approx(base.loglik - len(f) * math.log(scale), rel=1e-9)


@pytest.mark.parametrize("ci", [0.8, 0.9, 0.95, 0.99])
def test_bounds_on_log_scale(ci):
    f, c = DATA_SETS["with suspensions"]
    m = h.fit_weibull_2p(f, c, ci=ci)
    assert m.ci_level == ci
    z = durnop.z_of(ci)
    for i, name in enumerate(["beta", "eta"]):
        est = m.params[name]
        lo, hi = m.ci[name]
        se = math.sqrt(m.cov[i][i])
        assert lo == pytest.approx(est * math.exp(-z * se / est), rel=1e-14)
        assert hi == pytest.approx(est * math.exp(z * se / est), rel=1e-14)
        assert lo * hi == pytest.approx(est**2, rel=1e-12)
        assert 0 < lo < est < hi
    # The stated closed form of the maximised log-likelihood.
    r, b, e = m.r_failures, m.params["beta"], m.params["eta"]
    closed = r * math.log(b) - r * b * math.log(e) + (b - 1) * sum(math.log(t) for t in f) - r
    assert m.loglik == pytest.approx(closed, rel=1e-12)


def test_suspensions_absent_empty_and_array_forms():
    f = [16.0, 34.0, 53.0, 75.0, 93.0, 120.0]
    a = h.fit_weibull_2p(f)
    assert a == h.fit_weibull_2p(f, [])
    assert a == h.fit_weibull_2p(failures=tuple(reversed(f)), censored=None)
    assert a == h.fit_weibull_2p(np.array(f), np.array([]), 0.95)
    assert a.n_units == a.r_failures == 6
    # A suspension changes neither r nor the failures' log sum, but it moves the fit.
    b = h.fit_weibull_2p(f, [100.0])
    assert (b.n_units, b.r_failures) == (7, 6)
    assert b.params["eta"] > a.params["eta"]
    assert isinstance(a, Durnop)


def test_seven_failures_three_suspensions_counts():
    m = h.fit_weibull_2p([5, 9, 13, 18, 22, 30, 41], [20, 45, 45])
    assert (m.n_units, m.r_failures) == (10, 7)


@pytest.mark.parametrize("ci", [0, 1, 1.5, -0.2, float("nan")])
def test_confidence_checked_first(ci):
    with refused("estimate.hestrel.confidence_must_be_strictly"):
        h.fit_weibull_2p([], None, ci)
    with refused("estimate.hestrel.confidence_must_be_strictly"):
        h.fit_weibull_2p([1.0, -2.0], ci=ci)


@pytest.mark.parametrize("f, c, key", [
    ([], [20.0, 30.0], "estimate.hestrel.needs_a_failure"),
    # one failure passes the count (a suspension after it would make a fit)
    ([-10.0], None, "estimate.durnop.all_times_must_be"),
    ([10.0], [20.0, float("nan")], "estimate.durnop.all_times_must_be"),
    ([0.0, 5.0], None, "estimate.durnop.all_times_must_be"),
    ([5.0, 7.0], [0.0], "estimate.durnop.all_times_must_be"),
    ([5.0, float("nan"), 7.0], None, "estimate.durnop.all_times_must_be"),
    ([5.0, float("inf"), 7.0], None, "estimate.durnop.all_times_must_be"),
    ([5.0, 7.0], [float("nan")], "estimate.durnop.all_times_must_be"),
    ([5.0, 7.0], [float("inf")], "estimate.durnop.all_times_must_be"),
    # Identical failures with no suspension beyond them: the score is
    # negative for every shape, the likelihood rises without limit as the
    # shape grows. Decided from the data and named (it used to say that the
    # search did not converge).
    ([50.0, 50.0, 50.0], None, "estimate.hestrel.times_are_all_identical"),
    ([50.0, 50.0], [20.0, 50.0], "estimate.hestrel.times_are_all_identical"),
    ([1.0, 1.0, 1.0], None, "estimate.hestrel.times_are_all_identical"),
    # one failure and every suspension at or before it: no maximum either
    ([415.0], None, "estimate.hestrel.one_failure_needs_later_suspension"),
    ([415.0], [20.0, 70.0, 415.0], "estimate.hestrel.one_failure_needs_later_suspension"),
])
def test_refusals(f, c, key):
    with refused(key):
        h.fit_weibull_2p(f, c)


@pytest.mark.parametrize("f, c", [
    # the case: shape 1.501, scale 2,173, log-likelihood -9.10742
    ([415.0], [520.0, 700.0, 880.0, 1100.0]),
    ([10.0], [20.0, 30.0]),
    ([3.0], [1.0, 2.0, 9.0]),
])
def test_one_failure_with_a_later_suspension_fits(f, c):
    # One failure was refused ("at least 2 failure times") though the
    # likelihood has a finite maximum once a suspension lies after it.
    m = h.fit_weibull_2p(f, c)
    b, e, cov, ll = reference_mle(f, c)
    assert m.params["beta"] == pytest.approx(b, rel=1e-7)
    assert m.params["eta"] == pytest.approx(e, rel=1e-7)
    assert m.loglik == pytest.approx(ll, rel=1e-10)
    np.testing.assert_allclose(np.array(m.cov), cov, rtol=1e-5)
    assert (m.n_units, m.r_failures) == (len(f) + len(c), 1)
    if f == [415.0]:
        assert (round(m.params["beta"], 3), round(m.params["eta"]), round(m.loglik, 5)) == (1.501, 2173, -9.10742)


@pytest.mark.parametrize("t0", [50.0, 1.0])
def test_identical_failures_before_a_suspension_fit(t0):
    # A suspension beyond the failures gives the score a root, also when the
    # start line through the failures is degenerate (at t = 1 every ln t is 0).
    m = h.fit_weibull_2p([t0, t0], [1.6 * t0])
    b, e, _, _ = reference_mle([t0, t0], [1.6 * t0])
    assert m.params["beta"] == pytest.approx(b, rel=1e-6)
    assert m.params["eta"] == pytest.approx(e, rel=1e-6)


def test_wrong_argument_types():
    with pytest.raises(TypeError):
        h.fit_weibull_2p("12")
    with pytest.raises(TypeError):
        h.fit_weibull_2p([1.0, 2.0], ci="high")


def test_durnop_hands_out_the_fitters():
    for name in ("fit_weibull_2p", "fit_weibull_grouped"):
        assert getattr(durnop, name) is getattr(h, name)
    # The module works with durnop's own objects.
    for name in ("Durnop", "MethodFit", "RANK_POSITIONS", "Z", "z_of", "_prep", "_weibull_regression",
                 "grouped_plot_points", "median_ranks"):
        assert getattr(h, name) is getattr(durnop, name)


def test_fresh_interpreter_imports_and_exits_cleanly():
    # The module adopts the life model class of another module; the process
    # must still exit without touching Python objects after finalisation.
    code = "import quorvel.estimate.hestrel as h; h.fit_weibull_2p([10.0, 20.0, 35.0], [40.0])"
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr


# ---------------------------------------------------------------------------
# Estimation-method comparison. References are computed here with numpy's
# polyfit and corrcoef on the same plot axes.

TIMES = [72.0, 16.0, 120.0, 34.0, 93.0, 53.0, 53.0, 140.0, 25.0, 105.0]


def line_reference(x, y):
    k, a = np.polyfit(x, y, 1)
    c = math.exp(-a / k)
    return k, c, c * math.gamma(1 + 1 / k), np.corrcoef(x, y)[0, 1]


def assert_row(row, method, ref, r_tol=1e-12):
    k, c, mttf, r = ref
    assert row.method == method
    assert row.k == pytest.approx(k, rel=1e-12)
    assert row.c == pytest.approx(c, rel=1e-12)
    assert row.mttf == pytest.approx(mttf, rel=1e-12)
    assert row.r == pytest.approx(r, rel=r_tol, abs=r_tol)
    # The mean life always follows from the row's own shape and scale (the
    # C library's gamma function may differ from math.gamma in the last bit).
    assert row.mttf == pytest.approx(row.c * math.gamma(1 + 1 / row.k), rel=1e-14)
    assert isinstance(row, durnop.MethodFit)


def test_lsm_matches_numpy_and_never_plots_the_largest_time():
    t = np.sort(TIMES)
    n = len(t)
    R = 1 - np.arange(1, n + 1) / n
    ref = line_reference(np.log(t[:-1]), np.log(-np.log(R[:-1])))
    row = h.fit_weibull_lsm(TIMES)
    assert_row(row, "LSM", ref)
    # Nine points from ten times: the largest time does not enter at all.
    assert h.fit_weibull_lsm(TIMES[:-3] + [1e6] + TIMES[-2:]) == row
    # Three distinct times give two points, which a line fits exactly.
    assert h.fit_weibull_lsm((30.0, 10.0, 20.0)).r == pytest.approx(1.0, abs=1e-12)


@pytest.mark.parametrize("key, formula", [
    ("benard", lambda i, n: (i - 0.3) / (n + 0.4)),
    ("midpoint", lambda i, n: (i - 0.5) / n),
    ("mean", lambda i, n: i / (n + 1)),
    ("blom", lambda i, n: (i - 0.375) / (n + 0.25)),
])
def test_rank_regression_positions(key, formula):
    t = np.sort(TIMES)
    n = len(t)
    F = np.array([formula(i, n) for i in range(1, n + 1)])
    ref = line_reference(np.log(t), np.log(-np.log(1 - F)))
    label = durnop.RANK_POSITIONS[key][0]
    row = h.fit_weibull_rank(np.array(TIMES), key)
    assert_row(row, tx("estimate.hestrel.rank").format(label), ref)
    assert h.fit_weibull_rank(times=tuple(TIMES), position=key) == row


def test_rank_default_is_benard_and_ties_are_separate_ranks():
    assert h.fit_weibull_rank(TIMES) == h.fit_weibull_rank(TIMES, "benard")
    t = [10.0, 20.0, 20.0, 30.0]
    F = (np.arange(1, 5) - 0.3) / 4.4
    ref = line_reference(np.log(t), np.log(-np.log(1 - F)))
    assert_row(h.fit_weibull_rank(t), tx("estimate.hestrel.rank").format(durnop.RANK_POSITIONS["benard"][0]), ref)


@pytest.mark.parametrize("fn, key", [
    (h.fit_weibull_lsm, "estimate.hestrel.lsm_needs_positive_times"),
    (h.fit_weibull_rank, "estimate.hestrel.rank_method_needs_positive"),
])
@pytest.mark.parametrize("times", [
    [], [5.0, 6.0], [0.0, 5.0, 6.0], [-1.0, 5.0, 6.0],
    [float("nan"), 5.0, 6.0], [5.0, float("inf"), 6.0]])
def test_per_unit_regression_refusals(fn, key, times):
    with refused(key):
        fn(times)


@pytest.mark.parametrize("fit, times", [
    # identical times gave a negative shape (-0.15) and a negative mean life,
    # and numpy's LinAlgError for three times 1.0
    (h.fit_weibull_rank, [5.0] * 5), (h.fit_weibull_rank, [1.0] * 3),
    (h.fit_weibull_lsm, [5.0] * 5), (h.fit_weibull_lsm, [1.0] * 3),
    # least squares never plots the largest time: the others alike are one point
    (h.fit_weibull_lsm, [5.0, 5.0, 5.0, 9.0]),
    (lambda t: h.fit_weibull_rank(t, "mean"), [2.5] * 4),
])
def test_identical_plotted_times_are_refused(fit, times):
    if len(set(times)) == 1:
        with refused("estimate.hestrel.times_are_all_identical"):
            h.fit_weibull_2p(times)  # the maximum-likelihood fit refuses them too
    with refused("estimate.hestrel.identical_plot_times"):
        fit(times)
    # a smallest time apart from the others is enough for a line
    assert fit([times[0] * 0.9] + times[1:]).k > 0


def test_grouped_regression_on_points_at_one_time_is_refused():
    with refused("estimate.hestrel.identical_plot_times"):
        h.fit_weibull_grouped_regression([(0, 10, 1, 0), (0, 10, 1, 0), (0, 10, 1, 0)])


@pytest.mark.parametrize("position", ["weibull", "Benard", "", 3, None])
def test_unknown_position_checked_before_the_times(position):
    with refused("estimate.hestrel.unknown_rank_position", position):
        h.fit_weibull_rank([], position)


def sdm_reference(t):
    mean, sd = np.mean(t), np.std(t, ddof=1)
    k = (sd / mean) ** -1.086
    c = mean / math.gamma(1 + 1 / k)
    return k, c, c * math.gamma(1 + 1 / k)


def test_sdm_matches_numpy_and_ignores_order():
    t = 1000.0 * np.random.default_rng(11).weibull(2.2, 30)
    row = h.fit_weibull_sdm(t)
    k, c, mttf = sdm_reference(t)
    assert (row.method, row.r) == ("SDM", None)
    assert row.k == pytest.approx(k, rel=1e-12)
    assert row.c == pytest.approx(c, rel=1e-12)
    assert row.mttf == pytest.approx(row.c * math.gamma(1 + 1 / row.k), rel=1e-14)
    shuffled = h.fit_weibull_sdm(list(np.random.default_rng(1).permutation(t)))
    assert shuffled.k == pytest.approx(row.k, rel=1e-13)
    with refused("estimate.hestrel.sdm_needs_at_least"):
        h.fit_weibull_sdm(list(t[:29]))


@pytest.mark.parametrize("times", [
    # a negative failure time gave shape 1.902 and scale 714.9 without a word
    [-5.0] + [100.0 + 37 * i for i in range(31)],
    [0.0] + [100.0 + 37 * i for i in range(31)],
    [-100.0 - 37 * i for i in range(31)],  # all negative: NaN
    [-1.0, 1.0] * 15,  # a mean of 0: ZeroDivisionError
    [1000.0] * 15 + [-1000.0] * 14 + [-999.0],  # the gamma function's overflow
])
def test_sdm_refuses_times_not_above_0(times):
    # Every Weibull method refuses what is no life, the same way.
    with refused("estimate.hestrel.sdm_times_must_be_finite"):
        h.fit_weibull_sdm(times)
    good = [t for t in times if t > 0]
    if len(good) >= 3:
        for fit, key in ((h.fit_weibull_lsm, "lsm_needs_positive_times"),
                         (h.fit_weibull_rank, "rank_method_needs_positive")):
            with refused("estimate.hestrel." + key):
                fit(times)


@pytest.mark.parametrize("times", [
    [250.0] * 30,  # sd = 0: the shape was inf
    [0.1] * 31,  # sd of rounding noise: the shape was 7.7e16
    [3.0 * (1 + 1e-15 * (i % 3)) for i in range(30)],
])
def test_sdm_refuses_times_without_a_measurable_spread(times):
    with refused("estimate.hestrel.sdm_times_identical"):
        h.fit_weibull_sdm(times)
    # a spread well above the rounding still gives a (steep) row
    row = h.fit_weibull_sdm([250.0 * (1 + 1e-9 * i) for i in range(30)])
    k, c, _ = sdm_reference([250.0 * (1 + 1e-9 * i) for i in range(30)])
    assert row.k == pytest.approx(k, rel=1e-6) and row.c == pytest.approx(c, rel=1e-12)


@pytest.mark.parametrize("fit", [h.fit_weibull_lsm, h.fit_weibull_rank])
def test_mean_life_beyond_the_double_range_is_the_engines_overflow(fit):
    # A time of 5e-324 among ordinary ones gives a shape so small that
    # gamma(1 + 1/k) leaves the double range: the overflow error stays, in
    # the engine's words (it was "math range error").
    times = [5e-324, 1.0, 2.0, 3.0]
    with pytest.raises(OverflowError, match="^" + re.escape(tx("estimate.hestrel.mean_life_beyond_range")) + "$"):
        fit(times)


@pytest.mark.parametrize("bad", [math.nan, math.inf, -math.inf])
def test_sdm_refuses_non_finite_times(bad):
    with refused("estimate.hestrel.sdm_times_must_be_finite"):
        h.fit_weibull_sdm([100.0 + i for i in range(29)] + [bad])
    with refused("estimate.hestrel.sdm_needs_at_least"):  # the count comes first
        h.fit_weibull_sdm([bad] * 29)


def test_sdm_near_the_double_range_does_not_overflow():
    # 30 times near 1e308 overflow a plain sum; the method's figures are
    # scale-free in k and proportional in c, so they equal those of the same
    # times scaled down by 2**1000 (exactly), scaled back up.
    t = list(1e308 * (1.0 + 0.5 * np.random.default_rng(3).random(30)))
    small = h.fit_weibull_sdm([v / 2.0**1000 for v in t])
    row = h.fit_weibull_sdm(t)
    assert math.isfinite(row.k) and math.isfinite(row.c)
    assert row.k == small.k
    assert row.c == pytest.approx(small.c * 2.0**1000, rel=1e-15)
    k, c, _ = sdm_reference(np.array(t) / 2.0**1000)
    assert row.k == pytest.approx(k, rel=1e-12)
    # a spread wide enough that the squared deviations exceed the double range
    wide = h.fit_weibull_sdm([1.7e308, 1e-300] * 14 + [1.7e308, 1.6e308])
    assert math.isfinite(wide.k) and wide.k > 0


ROWS = [(0, 100, 3, 0), (100, 200, 5, 2), (200, 300, 4, 1), (300, 400, 2, 6)]


def test_grouped_regression_on_the_shared_plot_points():
    pts = durnop.grouped_plot_points(ROWS)
    x = np.log([p[0] for p in pts])
    y = np.log(-np.log(1 - np.array([p[1] for p in pts])))
    row = h.fit_weibull_grouped_regression(ROWS)
    assert_row(row, tx("estimate.hestrel.grouped_rank_regression_plot"), line_reference(x, y))
    assert h.fit_weibull_grouped_regression(intervals=[list(r) for r in ROWS]) == row


def test_grouped_regression_refusals():
    # A row with failures ending at or below 0 would plot at ln(end).
    with refused("estimate.durnop.interval_row_end_must", 2, -50, 0):
        h.fit_weibull_grouped_regression([(0, 100, 3, 0), (-50, 0, 2, 0), (100, 200, 4, 1), (200, 300, 2, 0)])
    # The plot points' own refusals pass unchanged, and come first.
    with refused("estimate.durnop.grouped_data_needs_at.2"):
        h.fit_weibull_grouped_regression(ROWS[:2])
    with refused("estimate.durnop.grouped_data_needs_at.2"):
        h.fit_weibull_grouped_regression([(-50, 0, 2, 0), (0, 100, 3, 0)])


def test_durnop_hands_out_the_comparison():
    for name in ("fit_weibull_lsm", "fit_weibull_rank", "fit_weibull_sdm", "fit_weibull_grouped_regression"):
        assert getattr(durnop, name) is getattr(h, name)


# ---------------------------------------------------------------------------
# Times far from 1: the information is taken on the times divided by the
# largest, so bounds are the same in every unit.

WF = (np.random.default_rng(1).weibull(1.5, 10) * 100).tolist()
WS = [300.0] * 5


@pytest.mark.parametrize("c", [1e-300, 1e-200, 1e160, 1e300])
def test_bounds_carry_over_to_units_far_from_1(c):
    # At 1e-200 the shape bounds were NaN and the scale bounds zero-width;
    # at 1e160 numpy's "Singular matrix" was raised.
    base = h.fit_weibull_2p(WF, WS, ci=0.9)
    m = h.fit_weibull_2p([t * c for t in WF], [t * c for t in WS], ci=0.9)
    assert m.params["beta"] == pytest.approx(base.params["beta"], rel=1e-12)
    assert m.params["eta"] / c == pytest.approx(base.params["eta"], rel=1e-12)
    assert m.ci["beta"] == pytest.approx(base.ci["beta"], rel=1e-12)
    assert [b / c for b in m.ci["eta"]] == pytest.approx(base.ci["eta"], rel=1e-12)
    assert m.loglik == pytest.approx(base.loglik - len(WF) * math.log(c), rel=1e-12)
    # The variance of eta is beyond the double range in this unit: the
    # model holds no covariance rather than a wrong one, and gives no
    # B-life bounds.
    assert m.cov is None and m.b_life_ci(0.1) is None


def test_a_covariance_within_range_is_carried_over():
    base = h.fit_weibull_2p(WF, WS)
    m = h.fit_weibull_2p([t * 1e-100 for t in WF], [t * 1e-100 for t in WS])
    np.testing.assert_allclose(np.array(m.cov), np.array(base.cov) * [[1, 1e-100], [1e-100, 1e-200]], rtol=1e-10)
    assert [b / 1e-100 for b in m.b_life_ci(0.1)] == pytest.approx(base.b_life_ci(0.1), rel=1e-10)


@pytest.mark.parametrize("f", [[1.0, 1.0000000000000002], [1.0, 1.0, 1.0000000000000004], [3.0, 3.0 * (1 + 1e-14)]])
def test_failures_apart_only_in_their_last_digits_are_refused(f):
    # The shape of the maximum is about 1e14 to 1e16; the scale's standard
    # error is below its own rounding, so the law at the rounded scale is not
    # the fitted one. It used to end in "math domain error".
    template = tx("estimate.hestrel.weibull_not_resolved")
    with pytest.raises(ValueError) as e:
        h.fit_weibull_2p(f)
    shape = float(re.search(r"at the shape (\S+) ", str(e.value)).group(1))
    assert str(e.value) == template.format(shape) and 1e13 < shape < 1e17
    # Failures a millionth apart fit, at scipy's maximum.
    g = [t * (1 + 1e-6 * i) for i, t in enumerate(f)]
    m = h.fit_weibull_2p(g)
    def ll(b, e):
        with np.errstate(all="ignore"):
            return float(np.sum(stats.weibull_min.logpdf(g, b, scale=e)))

    x = optimize.minimize(lambda v: -ll(math.exp(v[0]), math.exp(v[1])),
                          [math.log(m.params["beta"]) + 0.1, math.log(m.params["eta"])], method="Nelder-Mead",
                          options={"xatol": 1e-13, "fatol": 1e-12, "maxiter": 20000}).x
    assert m.loglik >= ll(math.exp(x[0]), math.exp(x[1])) - 1e-8 * abs(m.loglik)
    assert m.loglik == pytest.approx(ll(m.params["beta"], m.params["eta"]), rel=1e-9)


def test_times_near_the_top_of_the_double_range():
    # numpy's "Singular matrix" before; now the fit of the same times in a
    # unit near 1, carried over, with the upper scale bound beyond the
    # double range (inf) and no covariance held.
    f = [1e307, 1.5e308, 1.7e308]
    m = h.fit_weibull_2p(f)
    ref = h.fit_weibull_2p([t * 1e-300 for t in f])
    assert m.params["beta"] == pytest.approx(ref.params["beta"], rel=1e-12)
    assert m.params["eta"] / 1e300 == pytest.approx(ref.params["eta"] * 1e-8 * 1e8, rel=1e-12)
    assert m.ci["eta"][0] / 1e300 == pytest.approx(ref.ci["eta"][0], rel=1e-12)
    assert m.ci["eta"][1] == math.inf and m.cov is None
