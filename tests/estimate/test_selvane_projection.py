"""Lognormal sample-size projection and likelihood contour grid."""
import contextlib
import math
import re
import signal
import time

import numpy as np
import pytest
from scipy import special, stats

import quorvel.estimate.selvane as s
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

NAN = float("nan")


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def record(mu=10.0, sigma=0.5, se_mu=0.1, se_sigma=0.08, cov=0.002, n_units=20, ci_level=0.95):
    model = Durnop(kind="lognormal", params={"mu": mu, "sigma": sigma}, shape=NAN, n_units=n_units)
    return s.LognormalFit(model=model, mu=mu, sigma=sigma, s_unbiased=sigma, se_mu=se_mu, se_sigma=se_sigma,
                          cov_mu_sigma=cov, method="test", ci_level=ci_level)


# ---------------------------------------------------------------------------
# Sample-size projection


def test_projection_reproduces_the_worked_example():
    fit = record()
    rows = s.sample_size_projection(fit, 0.1)
    # The worked example's figures: B10 about 11,605.4 h and its six rows.
    assert fit.b_life(0.1) == 11605.38179359507
    assert [n for n, _ in rows] == [20, 25, 30, 35, 40, 50]
    assert [round(b, 1) for _, b in rows] == [9100.8, 9337.4, 9516.0, 9657.1, 9772.4, 9951.4]
    assert all(type(n) is int and type(b) is float for n, b in rows)
    # The first row is the fit's present lower bound to the last bit.
    assert rows[0][1] == fit.b_life_ci(0.1)[0]
    # Every row against the formula written out here.
    zq, zc = special.ndtri(0.1), special.ndtri(0.975)
    se = math.sqrt(0.1**2 + zq**2 * 0.08**2 + 2 * zq * 0.002)
    assert se == pytest.approx(0.12404, abs=5e-6)
    for n, b in rows:
        assert b == pytest.approx(fit.b_life(0.1) * math.exp(-zc * se * math.sqrt(20 / n)), rel=1e-14)


@pytest.mark.parametrize(
    "n_units,grid,sizes",
    [
        (20, (25, 30, 35, 40, 50), [20, 25, 30, 35, 40, 50]),
        (30, (25, 30, 35, 40, 50), [30, 35, 40, 50]),
        (50, (25, 30, 35, 40, 50), [50]),
        (80, (25, 30, 35, 40, 50), [80]),
        (20, (50, 25, 50.7), [20, 50, 25, 50]),
        # 20.5 > 20 gives a row of 20 units; NaN compares above nothing.
        (20, (20.5, NAN, 21), [20, 20, 21]),
        (20, np.array([100.0, 60.0]), [20, 100, 60]),
        (20, [], [20]),
    ],
)
def test_projection_rows_follow_the_grid(n_units, grid, sizes):
    rows = s.sample_size_projection(record(n_units=n_units), 0.1, grid)
    assert [n for n, _ in rows] == sizes
    for (n, b), (n1, b1) in zip(rows[1:], rows[2:]):
        if n1 > n:
            assert b1 > b


def test_projection_of_a_complete_data_fit_has_the_closed_form():
    t = np.random.default_rng(3).lognormal(5.0, 0.7, 24)
    fit = s.fit_lognormal_2p(t)
    zq, zc = special.ndtri(0.05), special.ndtri(0.975)
    for n, b in s.sample_size_projection(fit, 0.05, (30, 100)):
        want = fit.b_life(0.05) * math.exp(-zc * fit.sigma * math.sqrt((1 + zq**2 / 2) / n))
        assert b == pytest.approx(want, rel=1e-13)


def test_projection_of_a_fit_without_units_is_refused():
    # n_now = 0 would divide by zero; a fraction below 1 would truncate to 0.
    for n_units in (0, -3, 0.5, NAN, math.inf):
        with refused("estimate.selvane.projection_needs_units"):
            s.sample_size_projection(record(n_units=n_units), 0.1)


def test_projection_passes_nan_and_the_square_roots_domain_error():
    nan_rows = s.sample_size_projection(record(se_mu=NAN, se_sigma=NAN), 0.1)
    assert len(nan_rows) == 6 and all(math.isnan(b) for _, b in nan_rows)
    # A covariance that is not positive semi-definite.
    with pytest.raises(ValueError, match="math domain error"):
        s.sample_size_projection(record(se_mu=0.01, se_sigma=0.01, cov=1.0), 0.1)
    # q is not checked: q = 0 makes z_q infinite.
    assert all(math.isnan(b) or b == 0.0 for _, b in s.sample_size_projection(record(), 0.0))
    # an infinite sample size has no whole number of units
    with pytest.raises(ValueError, match=re.escape(tx("estimate.selvane.projected_units_must_be").format(math.inf))):
        s.sample_size_projection(record(), 0.1, (25, math.inf))
    with pytest.raises(TypeError):
        s.sample_size_projection(record(), 0.1, ("x",))


# ---------------------------------------------------------------------------
# Contour grid


def loglik_np(mu, sigma, f, c):
    """The lognormal log-likelihood of the times, written with scipy."""
    ll = np.sum(stats.lognorm.logpdf(f, sigma, scale=math.exp(mu)))
    if len(c):
        ll += np.sum(stats.lognorm.logsf(c, sigma, scale=math.exp(mu)))
    return ll


def test_contour_axes_of_the_worked_example():
    mu_ax, sg_ax, stat = s.contour_grid(record(), [1e4, 2e4, 3e4], n=5)
    assert mu_ax.tolist() == pytest.approx([9.65, 9.825, 10.0, 10.175, 10.35], abs=1e-14)
    assert sg_ax.tolist() == pytest.approx([0.22, 0.38, 0.54, 0.70, 0.86], abs=1e-14)
    assert stat.shape == (5, 5) and stat.dtype == np.float64
    # A lower end below 1e-6 is replaced by exactly 1e-6.
    _, sg_ax, _ = s.contour_grid(record(sigma=0.2, se_sigma=0.1), [1e4, 2e4], n=4)
    assert sg_ax[0] == 1e-6 and sg_ax[-1] == pytest.approx(0.65, abs=1e-15)
    assert (sg_ax == np.linspace(1e-6, 0.2 + 4.5 * 0.1, 4)).all()


@pytest.mark.parametrize("censored", [None, [], [30.0, 400.0, 90.0]])
def test_contour_cells_against_the_log_likelihood(censored):
    f = np.random.default_rng(8).lognormal(4.0, 0.6, 15)
    fit = s.fit_lognormal_2p(f, censored)
    mu_ax, sg_ax, stat = s.contour_grid(fit, f, censored)
    assert mu_ax.shape == sg_ax.shape == (60,) and stat.shape == (60, 60)
    assert mu_ax[0] == fit.mu - 3.5 * fit.se_mu and mu_ax[-1] == fit.mu + 3.5 * fit.se_mu
    c = np.array(censored or [], dtype=float)
    l_hat = loglik_np(fit.mu, fit.sigma, f, c)
    for i, j in [(0, 0), (7, 41), (30, 30), (59, 2), (59, 59)]:
        want = 2.0 * (l_hat - loglik_np(mu_ax[j], sg_ax[i], f, c))
        assert stat[i, j] == pytest.approx(want, rel=1e-9, abs=1e-9)
    # The fit maximises the likelihood of its own data: no cell is below 0.
    assert stat.min() > -1e-8
    # About the 95 % chi-square level, the region encloses the estimate.
    assert np.any(stat <= 5.99) and np.any(stat > 5.99)


def test_contour_sizes_and_refusals():
    fit = record()
    mu_ax, sg_ax, stat = s.contour_grid(fit, [1e4, 2e4], n=1)
    assert mu_ax.tolist() == [fit.mu - 0.35] and sg_ax.shape == (1,) and stat.shape == (1, 1)
    mu_ax, sg_ax, stat = s.contour_grid(fit, [1e4, 2e4], n=0)
    assert mu_ax.shape == sg_ax.shape == (0,) and stat.shape == (0, 0)
    for n in (-1, 2001, 10**30):
        with refused("estimate.selvane.contour_n_range", 0, 2000):
            s.contour_grid(fit, [1e4, 2e4], n=n)
    # The data are validated first, also at n = 0.
    with refused("estimate.selvane.lognormal_fit_needs_at"):
        s.contour_grid(fit, [1e4], [5.0], n=0)
    with refused("estimate.selvane.all_times_must_be"):
        s.contour_grid(fit, [1e4, 2e4], [0.0])
    with pytest.raises(TypeError):
        s.contour_grid(fit, [1e4, 2e4], n=5.0)
    # NaN standard errors give NaN axes and cells, and nothing is raised.
    mu_ax, _, stat = s.contour_grid(record(se_mu=NAN), [1e4, 2e4], n=3)
    assert np.isnan(mu_ax).all() and np.isnan(stat).all()


def test_contour_grid_answers_ctrl_c():
    def handler(signum, frame):
        raise KeyboardInterrupt
    f = np.random.default_rng(1).lognormal(4.0, 0.6, 20000)
    fit = s.fit_lognormal_2p(f)
    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.contour_grid(fit, f, n=2000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 1.5
