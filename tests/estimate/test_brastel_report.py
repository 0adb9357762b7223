"""Report analyses of the gamma module: the sample-size projection of the
demonstrable B-life, the likelihood-ratio contour grid and the cold-standby
design."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import special, stats

import quorvel.estimate.brastel as g
import quorvel.estimate.durnop as durnop
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def record(k=2.0, theta=100.0, se_k=0.4, se_theta=15.0, cov_kt=-4.0, ci_level=0.95, n_units=20):
    model = durnop.Durnop(kind="gamma", params={"k": k, "theta": theta}, shape=k, n_units=n_units)
    return g.GammaDistFit(model, k, theta, se_k, se_theta, cov_kt, "test", ci_level=ci_level)


class WorkedExample(g.GammaDistFit):
    """The worked example's fit: B-life 500 h with the lower bound 300 h."""

    def b_life(self, q):
        return 500.0

    def b_life_ci(self, q):
        return (300.0, 500.0 * 500.0 / 300.0)


def worked(n_units=20, ci_level=0.95):
    model = durnop.Durnop(kind="gamma", params={"k": 2.0, "theta": 100.0}, shape=2.0, n_units=n_units)
    return WorkedExample(model, 2.0, 100.0, 0.4, 15.0, -4.0, "test", ci_level=ci_level)


# ---------------------------------------------------------------------------
# Sample-size projection

def test_projection_worked_example():
    rows = g.sample_size_projection(worked(), 0.1)
    # The worked example's figures: se_now = ln(500/300)/z = 0.26063, rows
    # rising from the bound itself to 361.95996 at 50 units.
    assert math.log(500 / 300) / durnop.z_of(0.95) == pytest.approx(0.26063, abs=5e-6)
    assert [n for n, _ in rows] == [20, 25, 30, 35, 40, 50]
    assert rows[0] == (20, 300.0)
    expected = [316.6, 329.5, 339.8, 348.4, 362.0]
    assert [round(b, 1) for _, b in rows[1:]] == expected
    assert rows[-1][1] == pytest.approx(361.95996, abs=5e-6)
    # Each row is B (lower / B)^sqrt(n_now / n).
    for n, b in rows:
        assert b == pytest.approx(500.0 * (300.0 / 500.0) ** math.sqrt(20 / n), rel=1e-13)
    assert all(type(n) is int and type(b) is float for n, b in rows)


@pytest.mark.parametrize("n_units, grid, sizes", [
    (20, None, [20, 25, 30, 35, 40, 50]),
    (30, None, [30, 35, 40, 50]),
    (50, None, [50]),
    (80, None, [80]),
    (20, (50, 25, 50.7), [20, 50, 25, 50]),
    # 20.5 is above 20 and carries 20 once its fraction is dropped.
    (20.0, [19.5, 20, 20.5, 21.9], [20, 20, 21]),
    (20, [], [20]),
    (20, np.array([30, 40]), [20, 30, 40]),
])
def test_projection_rows_follow_the_grid(n_units, grid, sizes):
    fit = worked(n_units=n_units)
    rows = g.sample_size_projection(fit, 0.1) if grid is None else g.sample_size_projection(fit, 0.1, grid)
    assert [n for n, _ in rows] == sizes


def test_projection_on_a_real_fit():
    f = [16.0, 34.0, 53.0, 75.0, 93.0, 120.0]
    fit = g.fit_gamma_2p(f)
    rows = g.sample_size_projection(fit, 0.1, n_grid=[10, 100])
    b, (lower, _) = fit.b_life(0.1), fit.b_life_ci(0.1)
    assert rows[0] == (6, lower)
    z = durnop.z_of(fit.ci_level)
    se_now = math.log(b / lower) / z
    assert rows[1:] == [(n, b * math.exp(-z * se_now * math.sqrt(6 / n))) for n in (10, 100)]
    assert lower < rows[1][1] < rows[2][1] < b


@pytest.mark.parametrize("q", [0.0, -0.1, 1.5, float("nan")])
def test_projection_empty_without_a_positive_b_life(q):
    assert g.sample_size_projection(record(), q) == []


def test_projection_zero_spread_repeats_b():
    fit = record(se_k=0.0, se_theta=0.0, cov_kt=0.0)
    b = fit.b_life(0.1)
    assert g.sample_size_projection(fit, 0.1) == [(20, b), (25, b), (30, b), (35, b), (40, b), (50, b)]


def test_projection_refuses_a_fit_at_confidence_zero():
    # z = 0 would divide the log-scale spread by zero.
    with refused("estimate.brastel.projection_needs_confidence_level"):
        g.sample_size_projection(record(ci_level=0.0), 0.1)
    with refused("estimate.brastel.projection_needs_confidence_level"):
        g.sample_size_projection(worked(ci_level=0.0), 0.1)


@pytest.mark.parametrize("n_units", [0, -3, 0.5, float("nan")])
def test_projection_refuses_a_fit_of_no_units(n_units):
    # The rows would divide by a size of 0 (ZeroDivisionError) or take the
    # root of a negative ratio; refused as the lognormal projection refuses it.
    with refused("estimate.brastel.projection_needs_units"):
        g.sample_size_projection(record(n_units=n_units), 0.1, [0.5, 1, 30])
    assert g.sample_size_projection(record(n_units=1), 0.1, [0.5, 1, 2])[0][0] == 1


def test_projection_grid_must_hold_numbers():
    with pytest.raises(TypeError):
        g.sample_size_projection(record(), 0.1, ["30"])
    with pytest.raises(TypeError):
        g.sample_size_projection(record(), 0.1, 30)


# ---------------------------------------------------------------------------
# Contour grid

DATA = ([16.0, 34.0, 53.0, 75.0, 93.0, 120.0], [50.0, 110.0, 150.0, 150.0])


def reference_loglik(k, theta, f, c):
    ll = float(np.sum(stats.gamma.logpdf(np.asarray(f, float), k, scale=theta)))
    for x in c:
        ll += math.log(max(float(special.gammaincc(k, x / theta)), 1e-300))
    return ll


def test_contour_axes_worked_example():
    # The worked example: k = 2 with se 0.5 and theta = 100 with se 40 at
    # n = 5; the lower theta end 100 - 140 is replaced by 0.001.
    k_axis, t_axis, stat = g.contour_grid(record(k=2.0, theta=100.0, se_k=0.5, se_theta=40.0), *DATA, n=5)
    assert k_axis.tolist() == [0.25, 1.1875, 2.125, 3.0625, 4.0]
    assert t_axis.tolist() == pytest.approx([0.001, 65.00075, 130.0005, 195.00025, 260.0], rel=1e-15)
    assert stat.shape == (5, 5)
    np.testing.assert_array_equal(k_axis, np.linspace(0.25, 4.0, 5))
    np.testing.assert_array_equal(t_axis, np.linspace(0.001, 260.0, 5))


@pytest.mark.parametrize("censored", [DATA[1], None, []])
def test_contour_cells_are_the_likelihood_ratio(censored):
    f = DATA[0]
    c = censored or []
    fit = g.fit_gamma_2p(f, c)
    k_axis, t_axis, stat = g.contour_grid(fit, f, censored)
    assert k_axis.shape == t_axis.shape == (60,) and stat.shape == (60, 60)
    assert k_axis[0] == max(fit.k - 3.5 * fit.se_k, 0.001) and k_axis[-1] == fit.k + 4.0 * fit.se_k
    assert t_axis[0] == max(fit.theta - 3.5 * fit.se_theta, 0.001) and t_axis[-1] == fit.theta + 4.0 * fit.se_theta
    l_hat = reference_loglik(fit.k, fit.theta, f, c)
    for i, j in [(0, 0), (0, 59), (59, 0), (17, 31), (45, 12), (59, 59)]:
        # Row i is the i-th theta, column j the j-th k.
        expected = 2.0 * (l_hat - reference_loglik(k_axis[j], t_axis[i], f, c))
        assert stat[i, j] == pytest.approx(expected, rel=1e-9, abs=1e-9)
    # At the estimates the statistic is 0; the 95 % region holds the estimates.
    assert stat.min() >= -1e-9
    assert (stat <= 5.99).sum() > 0


def test_contour_with_other_data_can_be_negative():
    fit = g.fit_gamma_2p(*DATA)
    _, _, stat = g.contour_grid(fit, [30.0, 40.0, 45.0, 50.0], None, n=9)
    assert stat.min() < 0


def test_contour_one_point_and_nan_errors():
    fit = record(k=2.0, theta=100.0, se_k=0.5, se_theta=40.0)
    k_axis, t_axis, stat = g.contour_grid(fit, *DATA, n=1)
    assert k_axis.tolist() == [0.25] and t_axis.tolist() == [0.001] and stat.shape == (1, 1)
    # A NaN standard error makes its axis and every cell NaN, without error.
    k_axis, t_axis, stat = g.contour_grid(dataclasses.replace(fit, se_k=float("nan")), *DATA, n=3)
    assert np.isnan(k_axis).all() and np.isnan(stat).all() and not np.isnan(t_axis).any()


@pytest.mark.parametrize("f, c, key", [
    ([10.0], [20.0], "estimate.brastel.gamma_fit_needs_at"),
    ([10.0, 20.0], [-1.0], "estimate.brastel.all_times_must_be"),
    ([10.0, float("nan")], None, "estimate.brastel.all_times_must_be"),
])
def test_contour_refuses_bad_data(f, c, key):
    with refused(key):
        g.contour_grid(record(), f, c)
    with refused(key):
        g.contour_grid(record(), f, c, n=0)


def test_contour_with_no_points_gives_empty_grid():
    k_axis, t_axis, stat = g.contour_grid(record(), *DATA, n=0)
    assert k_axis.shape == (0,) and t_axis.shape == (0,) and stat.shape == (0, 0)


@pytest.mark.parametrize("n", [-1, 2001, 10**12, 10**30, -10**30])
def test_contour_points_are_bounded(n):
    with refused("estimate.brastel.contour_points_range", 2000, n):
        g.contour_grid(record(), *DATA, n=n)


def test_contour_points_must_be_an_integer():
    with pytest.raises(TypeError):
        g.contour_grid(record(), *DATA, n=60.0)


# ---------------------------------------------------------------------------
# Cold-standby design

def exponential_fit():
    return record(k=1.0, theta=100.0)


def test_standby_worked_example():
    # k = 1, theta = 100, mission 100: R(n) is the Poisson sum
    # e^-1 sum_{j<n} 1/j!; the worked example's rounded rows.
    d = g.standby_design(exponential_fit(), 100, 0.95)
    assert dataclasses.is_dataclass(d) and type(d).__module__ == "quorvel.estimate.brastel"
    assert (d.mission, d.target, d.n_star) == (100, 0.95, 4)
    assert type(d.mission) is int
    expected = [(1, 0.3679, 0.3679), (2, 0.7358, 0.3679), (3, 0.9197, 0.1839), (4, 0.9810, 0.0613),
                (5, 0.9963, 0.0153), (6, 0.9994, 0.0031)]
    assert [(n, round(r, 4), round(gain, 4)) for n, r, gain in d.rows[:6]] == expected
    assert (d.rows[6][0], round(d.rows[6][1], 5), round(d.rows[6][2], 5)) == (7, 0.99992, 0.00051)
    assert len(d.rows) == 7
    for n, r, gain in d.rows:
        poisson = math.exp(-1) * sum(1 / math.factorial(j) for j in range(n))
        assert r == pytest.approx(poisson, rel=1e-13)
        assert r == special.gammaincc(float(n), 1.0)


def test_standby_target_above_the_stop_level():
    d = g.standby_design(exponential_fit(), 100.0, 0.99995)
    assert d.n_star == 8 and len(d.rows) == 8
    assert round(d.rows[-1][1], 5) == 0.99999


def test_standby_target_not_reached():
    d = g.standby_design(exponential_fit(), 100.0, 0.95, n_max=3)
    assert d.n_star is None and [r[0] for r in d.rows] == [1, 2, 3]
    for n_max in (0, -5, -10**30):
        d = g.standby_design(exponential_fit(), 100.0, 0.95, n_max=n_max)
        assert d.n_star is None and d.rows == []


def test_standby_group_shape_is_n_k():
    d = g.standby_design(record(k=2.0, theta=50.0), 120.0, 0.999)
    x = 120.0 / 50.0
    assert d.rows[0][1] == special.gammaincc(2.0, x) and d.rows[1][1] == special.gammaincc(4.0, x)
    assert all(gain > 0 for _, _, gain in d.rows)
    assert [r for _, r, _ in d.rows] == sorted(r for _, r, _ in d.rows)


@pytest.mark.parametrize("mission, target, key", [
    (0.0, 0.95, "estimate.brastel.mission_time_must_be"),
    (-5.0, 0.95, "estimate.brastel.mission_time_must_be"),
    (0.0, 1.0, "estimate.brastel.mission_time_must_be"),
    (float("nan"), 0.95, "estimate.brastel.mission_time_must_be"),
    (float("inf"), 0.95, "estimate.brastel.mission_time_must_be"),
    (100.0, 1.0, "estimate.brastel.standby_target_reliability_must"),
    (100.0, 0.0, "estimate.brastel.standby_target_reliability_must"),
    (100.0, float("nan"), "estimate.brastel.standby_target_reliability_must"),
    (100.0, float("inf"), "estimate.brastel.standby_target_reliability_must"),
])
def test_standby_refusals(mission, target, key):
    with refused(key):
        g.standby_design(exponential_fit(), mission, target)


def test_standby_n_max_is_bounded():
    for n_max in (10001, 10**30):
        with refused("estimate.brastel.standby_n_max_too_large", 10000, n_max):
            g.standby_design(exponential_fit(), 100.0, 0.95, n_max=n_max)
    # The mission and target gates come first, whatever n_max is.
    with refused("estimate.brastel.mission_time_must_be"):
        g.standby_design(exponential_fit(), 0.0, 0.95, n_max=10**30)
    # A long table below the bound runs to its end when the target is never met.
    d = g.standby_design(record(k=1e-4, theta=100.0), 1e6, 0.5, n_max=10000)
    assert len(d.rows) == 10000 and d.n_star is None
    with pytest.raises(TypeError):
        g.standby_design(exponential_fit(), 100.0, 0.95, n_max=3.0)


# ---------------------------------------------------------------------------
# Long runs answer Ctrl-C

def _raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.parametrize("job", ["contour", "censored fit"])
def test_long_runs_stop_with_keyboard_interrupt(job):
    import signal
    import time

    rng = np.random.default_rng(11)
    f = rng.gamma(2.0, 100.0, 20000)
    c = rng.uniform(1.0, 400.0, 200000)
    fit = record()
    run = {
        # 4 million cells, each over 200,000 distinct suspensions: hours.
        "contour": lambda: g.contour_grid(fit, f, c, n=2000),
        "censored fit": lambda: g.fit_gamma_2p(f, c),
    }[job]
    previous = signal.signal(signal.SIGPROF, _raise_keyboard_interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            run()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0
