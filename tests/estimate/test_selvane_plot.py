"""Lognormal probability paper: plot points, rank regression and the seeded
plot-correlation critical value."""
import concurrent.futures
import inspect
import math
import re
import time

import numpy as np
import pytest
from scipy import special

import quorvel.estimate.brastel as b
import quorvel.estimate.selvane as s
from quorvel.text import tx


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# ---------------------------------------------------------------------------
# Plot points


def test_plot_points_of_complete_data():
    t = [40.0, 10.0, 30.0, 20.0, 50.0]
    pts = s.lognormal_plot_points(t)
    F = [(i - 0.3) / 5.4 for i in range(1, 6)]
    assert pts == [(math.log(ti), float(special.ndtri(Fi))) for ti, Fi in zip(sorted(t), F)]
    assert pts[2][1] == 0.0
    assert all(type(v) is float for p in pts for v in p)
    # Two failures give two points (and rank regression refuses them).
    assert len(s.lognormal_plot_points([3.0, 1.0])) == 2


def test_plot_points_with_ties_and_suspensions():
    # Tied failures: same x, increasing z.
    pts = s.lognormal_plot_points([5.0, 5.0, 5.0, 9.0])
    assert [p[0] for p in pts[:3]] == [math.log(5.0)] * 3
    assert pts[0][1] < pts[1][1] < pts[2][1]
    # A suspension at a failure's time ranks before it, as one slightly earlier.
    same = s.lognormal_plot_points([10.0, 20.0, 30.0], [20.0])
    earlier = s.lognormal_plot_points([10.0, 20.0, 30.0], [19.999])
    assert same == earlier
    # Suspensions add no point; one after the last failure changes only n.
    late = s.lognormal_plot_points([10.0, 20.0, 30.0], [99.0])
    assert [p[1] for p in late] == [float(special.ndtri((i - 0.3) / 4.4)) for i in (1, 2, 3)]
    assert s.lognormal_plot_points([10.0, 20.0, 30.0], None) == s.lognormal_plot_points([10.0, 20.0, 30.0], [])


@pytest.mark.parametrize(
    "failures,censored,key",
    [
        ([5.0], None, "estimate.durnop.need_at_least_failure"),
        ([5.0, 0.0], None, "estimate.durnop.all_times_must_be"),
        ([5.0, 6.0], [-1.0], "estimate.durnop.all_times_must_be"),
        ([5.0, math.nan], None, "estimate.durnop.all_times_must_be"),
        ([5.0, 6.0], [math.inf], "estimate.durnop.all_times_must_be"),
    ],
)
def test_plot_points_refusals_are_the_median_ranks(failures, censored, key):
    with refused(key):
        s.lognormal_plot_points(failures, censored)


# ---------------------------------------------------------------------------
# Rank regression


def numpy_rank_regression(points):
    x = np.array([p[0] for p in points])
    z = np.array([p[1] for p in points])
    slope, intercept = np.polyfit(z, x, 1)
    return intercept, slope, np.corrcoef(z, x)[0, 1]


def test_rank_regression_recovers_an_exact_line():
    mu, sigma = 4.2, 0.7
    F = [(i - 0.3) / 8.4 for i in range(1, 9)]
    t = [math.exp(mu + sigma * special.ndtri(f)) for f in F]
    mu_rr, sigma_rr, r = s.rank_regression(s.lognormal_plot_points(t))
    assert mu_rr == pytest.approx(mu, abs=1e-12)
    assert sigma_rr == pytest.approx(sigma, abs=1e-12)
    assert r == pytest.approx(1.0, abs=1e-14)


@pytest.mark.parametrize("n,cens,seed", [(3, 0, 1), (12, 4, 2), (200, 50, 3)])
def test_rank_regression_against_numpy(n, cens, seed):
    rng = np.random.default_rng(seed)
    f = rng.lognormal(3.0, 0.8, n)
    c = rng.lognormal(3.0, 0.8, cens)
    pts = s.lognormal_plot_points(f, c)
    got = s.rank_regression(pts)
    want = numpy_rank_regression(pts)
    # numpy solves the least squares through LAPACK: equal to rounding.
    assert got[0] == pytest.approx(want[0], rel=1e-12, abs=1e-13)
    assert got[1] == pytest.approx(want[1], rel=1e-12)
    assert got[2] == pytest.approx(want[2], rel=1e-14)
    assert all(type(v) is float for v in got)
    # Any sequence of pairs: a tuple of lists, an array.
    assert s.rank_regression(tuple(list(p) for p in pts)) == pytest.approx(got, rel=1e-15)
    assert s.rank_regression(np.array(pts)) == pytest.approx(got, rel=1e-15)


@pytest.mark.parametrize("times, censored", [([7.0] * 4, None), ([3.7] * 5, None), ([3.7] * 5, [7.4, 11.1])])
def test_rank_regression_of_identical_times_is_refused(times, censored):
    # Points all at one time determine no line (a slope of -1.9e-16 and a NaN
    # correlation once came back as the answer).
    pts = s.lognormal_plot_points(times, censored)
    with refused("estimate.selvane.identical_plot_times"):
        s.rank_regression(pts)
    # One different time is enough for a line.
    assert math.isfinite(s.rank_regression(pts[:-1] + [(math.log(8.0), pts[-1][1])])[2])


def test_rank_regression_refusals():
    with refused("estimate.selvane.rank_regression_needs_at"):
        s.rank_regression(s.lognormal_plot_points([1.0, 2.0]))
    # The count comes first: two malformed points are still too few.
    with refused("estimate.selvane.rank_regression_needs_at"):
        s.rank_regression([(1.0,), (1.0, 2.0, 3.0)])
    # a point of another length, in the engine's words (it was Python's
    # unpacking text)
    with refused("estimate.selvane.plot_point_needs_two", 3, 3):
        s.rank_regression([(0.0, 1.0), (1.0, 2.0), (2.0, 3.0, 4.0)])
    with refused("estimate.selvane.plot_point_needs_two", 3, 1):
        s.rank_regression([(0.0, 1.0), (1.0, 2.0), (2.0,)])
    with pytest.raises(TypeError, match="^point 3 must be a pair"):
        s.rank_regression([(0.0, 1.0), (1.0, 2.0), 2.0])
    with pytest.raises(TypeError):
        s.rank_regression([(0.0, 1.0), (1.0, 2.0), (2.0, "x")])
    with pytest.raises(TypeError):
        s.rank_regression(5)


# ---------------------------------------------------------------------------
# Plot-correlation critical value


def numpy_ppcc(n, alpha=0.05, sims=5000, seed=20260807):
    """The critical-value recipe in plain numpy."""
    rng = np.random.default_rng(seed)
    m = special.ndtri((np.arange(1, n + 1) - 0.3) / (n + 0.4))
    r = np.empty(sims)
    for k in range(sims):
        r[k] = np.corrcoef(np.sort(rng.standard_normal(n)), m)[0, 1]
    return float(np.quantile(r, alpha))


def test_ppcc_critical_reproduces_the_published_figures():
    # The worked figures at the defaults (alpha 0.05, 5000 sims, seed 20260807).
    # Their last bit follows the correlation's BLAS product, which numpy's
    # OpenBLAS picks by processor: a few ulps here; the bit-for-bit check
    # against numpy's own recipe on this machine is the next test.
    close = dict(rel=4 * np.finfo(float).eps, abs=0)
    assert s.ppcc_critical_lognormal(20) == pytest.approx(0.9490152416767756, **close)
    assert s.ppcc_critical_lognormal(15) == pytest.approx(0.93877797512592, **close)
    assert s.ppcc_critical_lognormal(15, sims=10000) == pytest.approx(0.9374969037319812, **close)
    assert round(s.ppcc_critical_lognormal(20), 4) == 0.9490


@pytest.mark.parametrize(
    "args", [(3,), (10, 0.1, 700, 1), (8, 0.0, 300, 2), (8, 1.0, 300, 2), (57, 0.5, 301, 3), (400, 0.01, 150, 11)]
)
def test_ppcc_critical_equals_numpy_bit_for_bit(args):
    assert s.ppcc_critical_lognormal(*args) == numpy_ppcc(*args)


def test_ppcc_critical_is_reproducible_and_touches_no_global_state():
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    a = s.ppcc_critical_lognormal(10, sims=500)
    assert a == s.ppcc_critical_lognormal(10, 0.05, 500, 20260807) == s.ppcc_critical_lognormal(n=10, sims=500)
    assert s.ppcc_critical_lognormal(10, sims=500, seed=1) != a
    assert (np.random.get_state()[1] == before).all()
    # A caller's Generator is drawn from as numpy would draw from it.
    g = np.random.default_rng(5)
    assert s.ppcc_critical_lognormal(9, sims=200, seed=g) == numpy_ppcc(9, sims=200, seed=5)
    assert list(inspect.signature(s.ppcc_critical_lognormal).parameters) == ["n", "alpha", "sims", "seed"]


def test_ppcc_critical_refusals():
    for n in (2, 0, -4, -10**40):
        with refused("estimate.selvane.ppcc_needs_n"):
            s.ppcc_critical_lognormal(n)
    # n is checked before anything else.
    with refused("estimate.selvane.ppcc_needs_n"):
        s.ppcc_critical_lognormal(2, alpha=math.nan, sims=0)
    assert 0.0 < s.ppcc_critical_lognormal(3, sims=50) <= 1.0
    cap = 1_000_000
    for n in (cap + 1, 2**63, 10**40):
        with refused("estimate.selvane.ppcc_n_too_large", cap):
            s.ppcc_critical_lognormal(n, sims=1)
    for sims in (0, -1, cap + 1, 10**40):
        with refused("estimate.selvane.ppcc_sims_range", 1, cap):
            s.ppcc_critical_lognormal(10, sims=sims)
    with refused("estimate.selvane.ppcc_draws_too_many", 5_000_000_000):
        s.ppcc_critical_lognormal(5001, sims=cap)
    for alpha in (-0.1, 1.5, math.nan, math.inf):
        with refused("estimate.selvane.ppcc_alpha_range"):
            s.ppcc_critical_lognormal(10, alpha=alpha)
    for bad in ({"n": 10.0}, {"n": 10, "sims": 50.0}, {"n": "10"}):
        with pytest.raises(TypeError):
            s.ppcc_critical_lognormal(**bad)



@pytest.mark.parametrize("caller_generator", [False, True])
def test_ppcc_critical_answers_ctrl_c_and_leaves_the_generator_as_it_was(caller_generator,
                                                                       keyboard_interrupt_after):
    g = np.random.default_rng(7)
    before = g.bit_generator.state
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        s.ppcc_critical_lognormal(5000, sims=1_000_000, seed=g if caller_generator else 1)
    assert time.thread_time() - start < 2.0
    assert g.bit_generator.state == before
    assert s.ppcc_critical_lognormal(10, sims=40, seed=g) == numpy_ppcc(10, sims=40, seed=7)


def test_ppcc_critical_holds_the_lock_of_a_shared_generator():
    serial = np.random.default_rng(99)
    expected = [s.ppcc_critical_lognormal(30, sims=2000, seed=serial) for _ in range(6)]
    shared = np.random.default_rng(99)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        got = list(pool.map(lambda _: s.ppcc_critical_lognormal(30, sims=2000, seed=shared), range(6)))
    assert sorted(got) == sorted(expected)
    assert shared.bit_generator.state == serial.bit_generator.state


NAN = float("nan")


@pytest.mark.parametrize("fit, points, key", [
    # a NaN coordinate gave (nan, nan, nan); an infinite one, numpy's "SVD
    # did not converge"
    (s.rank_regression, [(NAN, -1.3), (5.7, -0.7), (6.1, -0.2), (6.5, 0.3)], "selvane.plot_points_must_be_finite"),
    (s.rank_regression, [(5.7, float("inf")), (5.8, -0.7), (6.1, -0.2)], "selvane.plot_points_must_be_finite"),
    (s.rank_regression, [(5.7, -1.3), (5.8, -1.3), (6.1, -1.3)], "selvane.identical_plot_positions"),
    (b.rank_regression_gamma, [(0.3, NAN), (0.7, 5.0), (1.2, 9.0)], "brastel.plot_points_must_be_finite"),
    (b.rank_regression_gamma, [(0.3, 2.0), (0.3, 5.0), (0.3, 9.0)], "brastel.identical_plot_positions"),
])
def test_rank_regressions_refuse_points_without_a_line(fit, points, key):
    with refused("estimate." + key):
        fit(points)


@pytest.mark.parametrize("scale", [1e200, 1e-300])
def test_rank_regressions_on_values_of_any_size(scale):
    # Sums of squares of values past 1e154 overflowed (a correlation of -0.0,
    # below 1e-154 they underflowed
    # and a wrong line); the line is the same, scaled, in any magnitude.
    z = [-1.3, -0.7, -0.2, 0.3, 1.1]
    x = [5.7, 5.9, 6.1, 6.6, 6.8]
    ref_slope, ref_icpt = np.polyfit(z, x, 1)
    ref_r = np.corrcoef(z, x)[0, 1]
    mu, sigma, r = s.rank_regression([(xi * scale, zi) for xi, zi in zip(x, z)])
    assert (mu / scale, sigma / scale) == pytest.approx((ref_icpt, ref_slope), rel=1e-12)
    assert r == pytest.approx(ref_r, rel=1e-12)
    theta, icpt, r = b.rank_regression_gamma([(zi + 2.0, xi * scale) for xi, zi in zip(x, z)])
    slope, icpt_ref = np.polyfit(np.array(z) + 2.0, x, 1)
    assert (theta / scale, icpt / scale) == pytest.approx((slope, icpt_ref), rel=1e-12)
    assert r == pytest.approx(ref_r, rel=1e-12)
