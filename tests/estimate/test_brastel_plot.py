"""Fitted-shape gamma probability paper: plot points, rank regression and the
seeded plot-correlation critical value."""
import concurrent.futures
import dataclasses
import inspect
import math
import re
import time

import numpy as np
import pytest
from scipy import special

import quorvel.estimate.brastel as b
from quorvel.text import tx

TIMES = [55.0, 10.0, 30.0, 20.0, 40.0]


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


@pytest.fixture(scope="module")
def fit():
    return b.fit_gamma_2p(TIMES)


# ---------------------------------------------------------------------------
# Plot points


def test_plot_points_of_complete_data(fit):
    pts = b.gamma_plot_points(fit, TIMES)
    F = [(i - 0.3) / 5.4 for i in range(1, 6)]
    assert pts == [(float(special.gammaincinv(fit.k, Fi)), ti) for ti, Fi in zip(sorted(TIMES), F)]
    assert all(type(v) is float for p in pts for v in p)
    # Only the shape is read: any object with a k will do.
    class Shape:
        k = 2.5
    assert [p[0] for p in b.gamma_plot_points(Shape(), TIMES)] == [float(special.gammaincinv(2.5, f)) for f in F]
    # Two failures give two points (and rank regression refuses them).
    assert len(b.gamma_plot_points(fit, [3.0, 1.0])) == 2
    assert list(inspect.signature(b.gamma_plot_points).parameters) == ["fit", "failures", "censored"]


def test_plot_points_with_ties_and_suspensions(fit):
    # Tied failures: increasing x, the same t.
    pts = b.gamma_plot_points(fit, [5.0, 5.0, 5.0, 9.0])
    assert [p[1] for p in pts[:3]] == [5.0] * 3
    assert pts[0][0] < pts[1][0] < pts[2][0]
    # A suspension at a failure's time ranks before it, as one slightly earlier.
    same = b.gamma_plot_points(fit, [10.0, 20.0, 30.0], [20.0])
    assert same == b.gamma_plot_points(fit, [10.0, 20.0, 30.0], [19.999])
    # Suspensions add no point; one after the last failure changes only n.
    late = b.gamma_plot_points(fit, [10.0, 20.0, 30.0], [99.0])
    assert [p[0] for p in late] == [float(special.gammaincinv(fit.k, (i - 0.3) / 4.4)) for i in (1, 2, 3)]
    assert b.gamma_plot_points(fit, [10.0, 20.0, 30.0], None) == b.gamma_plot_points(fit, [10.0, 20.0, 30.0], [])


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
def test_plot_points_refusals_are_the_median_ranks(fit, failures, censored, key):
    with refused(key):
        b.gamma_plot_points(fit, failures, censored)
    # The ranks are made before the fit's shape is read.
    with refused(key):
        b.gamma_plot_points(dataclasses.replace(fit, k=None), failures, censored)


# ---------------------------------------------------------------------------
# Rank regression


def numpy_rank_regression(points):
    x = np.array([p[0] for p in points])
    t = np.array([p[1] for p in points])
    slope, intercept = np.polyfit(x, t, 1)
    return slope, intercept, np.corrcoef(x, t)[0, 1]


def test_rank_regression_recovers_an_exact_line():
    k, theta = 2.3, 150.0
    F = [(i - 0.3) / 8.4 for i in range(1, 9)]
    t = [theta * float(special.gammaincinv(k, f)) for f in F]
    theta_rr, intercept_rr, r = b.rank_regression_gamma(b.gamma_plot_points(type("Fit", (), {"k": k})(), t))
    assert theta_rr == pytest.approx(theta, rel=1e-12)
    assert intercept_rr == pytest.approx(0.0, abs=1e-10)
    assert r == pytest.approx(1.0, abs=1e-14)


@pytest.mark.parametrize("n,cens,seed", [(3, 0, 1), (12, 4, 2), (200, 50, 3)])
def test_rank_regression_against_numpy(n, cens, seed):
    rng = np.random.default_rng(seed)
    f = rng.gamma(3.0, 50.0, n)
    c = rng.gamma(3.0, 50.0, cens)
    pts = b.gamma_plot_points(b.fit_gamma_2p(f, c), f, c)
    got = b.rank_regression_gamma(pts)
    want = numpy_rank_regression(pts)
    # numpy solves the least squares through LAPACK: equal to rounding.
    assert got[0] == pytest.approx(want[0], rel=1e-12)
    assert got[1] == pytest.approx(want[1], rel=1e-10, abs=1e-10 * abs(want[0]))
    assert got[2] == pytest.approx(want[2], rel=1e-14)
    assert all(type(v) is float for v in got)
    # Any sequence of pairs: a tuple of lists, an array.
    assert b.rank_regression_gamma(tuple(list(p) for p in pts)) == pytest.approx(got, rel=1e-15)
    assert b.rank_regression_gamma(np.array(pts)) == pytest.approx(got, rel=1e-15)


@pytest.mark.parametrize("times, censored", [([7.0] * 4, None), ([3.7] * 5, [7.4, 11.1])])
def test_rank_regression_of_identical_times_is_refused(fit, times, censored):
    # Points all at one time determine no line (a zero slope and a NaN
    # correlation once came back as the answer).
    pts = b.gamma_plot_points(fit, times, censored)
    with refused("estimate.brastel.identical_plot_times"):
        b.rank_regression_gamma(pts)
    # One different time is enough for a line.
    assert math.isfinite(b.rank_regression_gamma(pts[:-1] + [(pts[-1][0], 8.0)])[2])


def test_rank_regression_refusals(fit):
    with refused("estimate.brastel.rank_regression_needs_at"):
        b.rank_regression_gamma(b.gamma_plot_points(fit, [1.0, 2.0]))
    # The count comes first: two malformed points are still too few.
    with refused("estimate.brastel.rank_regression_needs_at"):
        b.rank_regression_gamma([(1.0,), (1.0, 2.0, 3.0)])
    # a point of another length, in the engine's words (it was Python's
    # unpacking text)
    with refused("estimate.brastel.plot_point_needs_two", 3, 3):
        b.rank_regression_gamma([(0.0, 1.0), (1.0, 2.0), (2.0, 3.0, 4.0)])
    with refused("estimate.brastel.plot_point_needs_two", 3, 1):
        b.rank_regression_gamma([(0.0, 1.0), (1.0, 2.0), (2.0,)])
    with pytest.raises(TypeError, match="^point 3 must be a pair"):
        b.rank_regression_gamma([(0.0, 1.0), (1.0, 2.0), 2.0])
    with pytest.raises(TypeError):
        b.rank_regression_gamma([(0.0, 1.0), (1.0, 2.0), (2.0, "x")])
    with pytest.raises(TypeError):
        b.rank_regression_gamma(5)


# ---------------------------------------------------------------------------
# Plot-correlation critical value


def numpy_ppcc(k, n, alpha=0.05, sims=5000, seed=20260807):
    """The critical-value recipe in plain numpy."""
    rng = np.random.default_rng(seed)
    q = special.gammaincinv(k, (np.arange(1, n + 1) - 0.3) / (n + 0.4))
    r = np.empty(sims)
    for s in range(sims):
        r[s] = np.corrcoef(q, np.sort(rng.gamma(k, 1.0, n)))[0, 1]
    return float(np.quantile(r, alpha))


def test_ppcc_critical_reproduces_the_published_figure():
    # The worked figure at k = 4.717, n = 18 and the defaults. Its last digit
    # rests on the BLAS kernel numpy.corrcoef runs on (the printed value came
    # from one that rounds one ulp lower than some others): a few ulps.
    v = b.ppcc_critical_gamma(4.717, 18)
    assert round(v, 4) == 0.9386
    assert v == pytest.approx(0.9386402963158467, abs=4e-16)
    assert v == numpy_ppcc(4.717, 18)


@pytest.mark.parametrize(
    "args",
    [(2.0, 3), (0.4, 10, 0.1, 700, 1), (1.0, 8, 0.0, 300, 2), (9.5, 8, 1.0, 300, 2), (0.05, 57, 0.5, 301, 3),
     (150.0, 400, 0.01, 150, 11)],
)
def test_ppcc_critical_equals_numpy_bit_for_bit(args):
    assert b.ppcc_critical_gamma(*args) == numpy_ppcc(*args)


def test_ppcc_critical_is_reproducible_and_touches_no_global_state():
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    a = b.ppcc_critical_gamma(3.0, 10, sims=500)
    assert a == b.ppcc_critical_gamma(3.0, 10, 0.05, 500, 20260807) == b.ppcc_critical_gamma(k=3.0, n=10, sims=500)
    assert b.ppcc_critical_gamma(3.0, 10, sims=500, seed=1) != a
    assert (np.random.get_state()[1] == before).all()
    # A caller's Generator is drawn from as numpy would draw from it.
    g = np.random.default_rng(5)
    assert b.ppcc_critical_gamma(1.5, 9, sims=200, seed=g) == numpy_ppcc(1.5, 9, sims=200, seed=5)
    assert list(inspect.signature(b.ppcc_critical_gamma).parameters) == ["k", "n", "alpha", "sims", "seed"]


def test_ppcc_critical_refusals():
    for n in (2, 0, -4, -10**40):
        with refused("estimate.brastel.ppcc_needs_n"):
            b.ppcc_critical_gamma(2.0, n)
    # n is checked before anything else.
    with refused("estimate.brastel.ppcc_needs_n"):
        b.ppcc_critical_gamma("k", 2, alpha=math.nan, sims=0)
    assert 0.0 < b.ppcc_critical_gamma(2.0, 3, sims=50) <= 1.0
    cap = 1_000_000
    for n in (cap + 1, 2**63, 10**40):
        with refused("estimate.brastel.ppcc_n_too_large", cap):
            b.ppcc_critical_gamma(2.0, n, sims=1)
    for sims in (0, -1, cap + 1, 10**40):
        with refused("estimate.brastel.ppcc_sims_range", 1, cap):
            b.ppcc_critical_gamma(2.0, 10, sims=sims)
    with refused("estimate.brastel.ppcc_draws_too_many", 5_000_000_000):
        b.ppcc_critical_gamma(2.0, 5001, sims=cap)
    for alpha in (-0.1, 1.5, math.nan, math.inf):
        with refused("estimate.brastel.ppcc_alpha_range"):
            b.ppcc_critical_gamma(2.0, 10, alpha=alpha)
    for k in (0.0, -1.0, math.nan, math.inf):
        with refused("estimate.brastel.ppcc_shape_must_be"):
            b.ppcc_critical_gamma(k, 10)
    for bad in ({"n": 10.0}, {"n": 10, "sims": 50.0}, {"n": "10"}, {"n": 10, "k": "2"}):
        with pytest.raises(TypeError):
            b.ppcc_critical_gamma(**{"k": 2.0, **bad})



@pytest.mark.parametrize("caller_generator", [False, True])
def test_ppcc_critical_answers_ctrl_c_and_leaves_the_generator_as_it_was(caller_generator,
                                                                       keyboard_interrupt_after):
    g = np.random.default_rng(7)
    before = g.bit_generator.state
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        b.ppcc_critical_gamma(2.0, 5000, sims=1_000_000, seed=g if caller_generator else 1)
    assert time.thread_time() - start < 2.0
    assert g.bit_generator.state == before
    assert b.ppcc_critical_gamma(2.0, 10, sims=40, seed=g) == numpy_ppcc(2.0, 10, sims=40, seed=7)


def test_ppcc_critical_holds_the_lock_of_a_shared_generator():
    serial = np.random.default_rng(99)
    expected = [b.ppcc_critical_gamma(2.0, 30, sims=2000, seed=serial) for _ in range(6)]
    shared = np.random.default_rng(99)
    with concurrent.futures.ThreadPoolExecutor(6) as pool:
        got = list(pool.map(lambda _: b.ppcc_critical_gamma(2.0, 30, sims=2000, seed=shared), range(6)))
    assert sorted(got) == sorted(expected)
    assert shared.bit_generator.state == serial.bit_generator.state
