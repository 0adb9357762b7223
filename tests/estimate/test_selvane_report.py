"""Lognormal estimation: normality tests, two-batch comparison and the
work-package completion simulation."""
import dataclasses
import math
import re
import warnings

import numpy as np
import pytest
import scipy
from scipy import stats

import quorvel.estimate.selvane as s
from quorvel.text import tx

NAN = float("nan")
INF = float("inf")


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx("estimate.selvane." + key).format(*fields)) + "$")


def lives(n, seed, mu=3.0, sigma=0.6):
    return np.random.default_rng(seed).lognormal(mu, sigma, n)


# ---------------------------------------------------------------------------
# Normality tests

def scipy_anderson(x):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return stats.anderson(x, dist="norm")


@pytest.mark.parametrize("n,seed", [(3, 1), (10, 2), (57, 3), (400, 4)])
def test_normality_tests_against_scipy(n, seed):
    t = lives(n, seed)
    w, p, a2, crit = s.normality_tests(list(t))
    x = np.log(t)
    sw = stats.shapiro(x)
    assert (w, p) == (float(sw.statistic), float(sw.pvalue))
    ad = scipy_anderson(x)
    assert a2 == pytest.approx(float(ad.statistic), rel=1e-12)
    # Stephens' 5 % point for mean and variance estimated, as scipy's
    # anderson (1.17 and later) tabulates it.
    assert crit == round(0.752 / (1 + 0.75 / n + 2.25 / n**2), 3)
    if tuple(int(v) for v in scipy.__version__.split(".")[:2]) >= (1, 17):
        assert crit == float(ad.critical_values[2])
    assert all(type(v) is float for v in (w, p, a2, crit))


def test_normality_tests_gate_and_times_without_a_logarithm():
    with refused("normality_tests_need_at"):
        s.normality_tests([1.0, 2.0])
    assert len(s.normality_tests([1.0, 2.0, 4.0])) == 4
    # A time without a finite logarithm leaves both tests without a value:
    # refused as the fits refuse it, never NaN statistics given as a result.
    for times in ([0.0, 1.0, 2.0, 5.0], [-1.0, 1.0, 2.0], [1.0, 2.0, INF], [1.0, NAN, 2.0]):
        with refused("all_times_must_be"):
            s.normality_tests(times)
    # The count gate comes first.
    with refused("normality_tests_need_at"):
        s.normality_tests([0.0, 1.0])
    # A constant sample has no spread to test: W was NaN and A^2 a finite
    # figure of rounding noise that rejected normality.
    for times in ([500.0] * 7, [0.1] * 5):
        with refused("normality_times_identical"):
            s.normality_tests(times)


# ---------------------------------------------------------------------------
# Two-batch comparison

def reference_lots(a, b):
    la, lb = np.log(a), np.log(b)
    tt = stats.ttest_ind(la, lb, equal_var=False)
    va, vb = la.var(ddof=1), lb.var(ddof=1)
    fd = stats.f(len(la) - 1, len(lb) - 1)
    return float(tt.statistic), float(tt.df), float(tt.pvalue), va / vb, min(1.0, 2 * min(fd.sf(va / vb),
                                                                                          fd.cdf(va / vb)))


@pytest.mark.parametrize("na,nb,shift,scale", [(12, 15, 0.0, 1.0), (8, 30, 0.4, 1.0), (20, 20, 0.1, 2.5),
                                               (5, 3, -0.2, 0.5)])
def test_compare_lots_against_scipy(na, nb, shift, scale):
    a = lives(na, 10 + na)
    b = np.exp(np.log(lives(nb, 20 + nb)) * scale + shift)
    r = s.compare_lots(a, b)
    t, df, tp, f, fp = reference_lots(a, b)
    assert r.t_stat == pytest.approx(t, rel=1e-12)
    assert r.t_df == pytest.approx(df, rel=1e-12)
    assert r.t_p == pytest.approx(tp, rel=1e-12)
    assert r.f_stat == pytest.approx(f, rel=1e-12)
    assert r.f_p == pytest.approx(fp, rel=1e-12)
    assert (r.median_changed, r.scatter_changed) == (r.t_p < 0.05, r.f_p < 0.05)
    assert repr(r.fit_a) == repr(s.fit_lognormal_2p(a)) and repr(r.fit_b) == repr(s.fit_lognormal_2p(b))


def test_a_clear_shift_and_a_clear_scatter_change_are_flagged():
    a = lives(40, 1)
    r = s.compare_lots(a, a * 3.0)
    assert r.median_changed and not r.scatter_changed
    r = s.compare_lots(a, np.exp(3.0 + (np.log(a) - 3.0) * 4.0))
    assert r.scatter_changed


def test_scaled_batch_shifts_the_median_only():
    a = lives(25, 7)
    r = s.compare_lots(a, a * 1.5)
    s2 = np.log(a).var(ddof=1)
    assert r.t_stat == pytest.approx(-math.log(1.5) / math.sqrt(2 * s2 / 25), rel=1e-12)
    assert r.f_stat == pytest.approx(1.0, rel=1e-12) and r.f_p == pytest.approx(1.0, rel=1e-12)
    assert r.f_p <= 1.0 and not r.scatter_changed


def test_identical_batches_and_swapping():
    a, b = lives(9, 3), lives(14, 4)
    r = s.compare_lots(a, a)
    assert (r.t_stat, r.t_p, r.f_stat, r.f_p) == (0.0, 1.0, 1.0, 1.0)
    assert not r.median_changed and not r.scatter_changed
    ab, ba = s.compare_lots(a, b), s.compare_lots(b, a)
    assert ba.t_stat == -ab.t_stat and ba.f_stat == pytest.approx(1 / ab.f_stat, rel=1e-15)
    assert (ba.t_df, ba.t_p) == (ab.t_df, ab.t_p) and ba.f_p == pytest.approx(ab.f_p, rel=1e-14)
    assert repr(ba.fit_a) == repr(ab.fit_b)
    assert ab.t_df != round(ab.t_df)


@pytest.mark.parametrize("a,b,key", [
    ([1.0], [1.0, 2.0, 3.0], "lognormal_fit_needs_at"),
    ([1.0, 2.0, 3.0], [4.0], "lognormal_fit_needs_at"),
    ([1.0], [-1.0, 3.0], "lognormal_fit_needs_at"),           # batch A's refusal wins
    ([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], "all_failure_times_identical"),
    ([1.0, 2.0, 3.0], [0.0, 1.0, 3.0], "all_times_must_be"),
    ([1.0, NAN, 3.0], [1.0, 2.0, 3.0], "all_times_must_be"),
    ([1.0, 2.0], [1.0, 2.0, 3.0], "each_lot_needs_at"),
    ([1.0, 2.0, 3.0], [1.0, 5.0], "each_lot_needs_at"),
])
def test_compare_lots_refusals(a, b, key):
    with refused(key):
        s.compare_lots(a, b)


def test_lot_comparison_record():
    r = s.compare_lots(lives(5, 1), lives(6, 2))
    assert dataclasses.is_dataclass(r) and [f.name for f in dataclasses.fields(r)] == [
        "fit_a", "fit_b", "t_stat", "t_df", "t_p", "f_stat", "f_p", "median_changed", "scatter_changed"]


# ---------------------------------------------------------------------------
# Work-package simulation

def dispatch(row, crews):
    """The first-free-crew rule: each job in order to the least-loaded crew."""
    loads = np.zeros(crews)
    for d in row:
        loads[int(np.argmin(loads))] += d
    return loads.max()


def recipe(fit, k, crews, sims, seed):
    draws = np.random.default_rng(seed).lognormal(fit.mu, fit.sigma, size=(sims, k))
    if crews == 1:
        return draws, np.sort(draws.sum(axis=1))
    return draws, np.sort([dispatch(row, crews) for row in draws])


@pytest.fixture(scope="module")
def fit():
    return s.fit_lognormal_2p(lives(30, 5, mu=1.2, sigma=0.5))


def test_dispatch_rule_examples():
    assert dispatch([5, 1, 2], 2) == 5      # the third job joins the crew holding 1
    assert dispatch([1, 1, 2], 2) == 3      # jobs are not sorted by duration first


def test_one_crew_equals_the_numpy_recipe(fit):
    r = s.work_package(fit, 7, sims=3000, seed=123)
    _, times = recipe(fit, 7, 1, 3000, 123)
    assert r.samples_sorted == pytest.approx(list(times), rel=1e-15)
    for q, got in ((0.5, r.t50), (0.9, r.t90), (0.95, r.t95)):
        assert got == pytest.approx(float(np.quantile(times, q)), rel=1e-15)
    assert r.mean_total == pytest.approx(float(times.mean()), rel=1e-15)
    assert r.naive_t90 == pytest.approx(7 * fit.b_life(0.9), rel=1e-15)
    m1 = math.exp(fit.mu + fit.sigma**2 / 2)
    v1 = (math.exp(fit.sigma**2) - 1) * math.exp(2 * fit.mu + fit.sigma**2)
    sd = math.sqrt(math.log(1 + 7 * v1 / (7 * m1) ** 2))
    assert r.fw_t90 == pytest.approx(math.exp(math.log(7 * m1) - sd**2 / 2 + 1.2815515655446004 * sd), rel=1e-14)
    assert (r.k, r.crews, r.sims, r.seed) == (7, 1, 3000, 123)


@pytest.mark.parametrize("k,crews", [(6, 2), (9, 4), (40, 20), (40, 33)])
def test_several_crews_equal_the_rule_on_numpys_draws(fit, k, crews):
    r = s.work_package(fit, k, crews, sims=400, seed=99)
    draws, times = recipe(fit, k, crews, 400, 99)
    assert r.samples_sorted == list(times)
    assert r.fw_t90 is None and r.naive_t90 == pytest.approx(k * fit.b_life(0.9) / crews, rel=1e-15)
    # Dispatch in job order differs from dispatching longest jobs first.
    lpt = np.sort([dispatch(sorted(row, reverse=True), crews) for row in draws])
    assert not np.array_equal(times, lpt)


def test_one_crew_and_several_crews_see_the_same_durations(fit):
    one = s.work_package(fit, 5, 1, sims=500, seed=4)
    every = s.work_package(fit, 5, 5, sims=500, seed=4)   # crew j takes job j: the longest job
    draws = np.random.default_rng(4).lognormal(fit.mu, fit.sigma, size=(500, 5))
    assert every.samples_sorted == sorted(draws.max(axis=1).tolist())
    assert one.samples_sorted == pytest.approx(sorted(draws.sum(axis=1).tolist()), rel=1e-15)


def test_edge_cases(fit):
    r = s.work_package(fit, 1)
    assert r.fw_t90 == pytest.approx(r.naive_t90, rel=1e-12)
    assert r.naive_t90 == pytest.approx(math.exp(fit.mu + 1.2815515655446004 * fit.sigma), rel=1e-12)
    assert len(r.samples_sorted) == 20000 and r.sims == 20000 and r.seed == 20260809
    assert r.samples_sorted == sorted(r.samples_sorted) and r.t50 <= r.t90 <= r.t95
    assert repr(r) == repr(s.work_package(fit, 1, 1, 20000, 20260809))
    one = s.work_package(fit, 4, sims=1, seed=0)
    assert one.t50 == one.t90 == one.t95 == one.mean_total == one.samples_sorted[0]
    r = s.work_package(fit, 2.0, sims=10)
    assert r.k == 2 and type(r.k) is int
    r = s.work_package(fit, 3, 1.5, sims=10)
    assert r.crews == 1 and r.fw_t90 is not None
    r = s.work_package(fit, 3, 2.9, sims=10)
    assert r.crews == 2 and r.fw_t90 is None
    assert s.work_package(fit, 3, sims=np.int64(5), seed=np.int64(2)).samples_sorted == \
        s.work_package(fit, 3, sims=5, seed=2).samples_sorted


@pytest.mark.parametrize("k,crews,sims,key,fields", [
    (0, 1, 10, "jobs_in_the_package", ()),
    (2.5, 1, 10, "jobs_in_the_package", ()),
    (NAN, 1, 10, "jobs_in_the_package", ()),
    (INF, 1, 10, "jobs_in_the_package", ()),
    (-3, 1, 10, "jobs_in_the_package", ()),
    (3, 0, 10, "crews_must_be_between", ()),
    (3, 4, 10, "crews_must_be_between", ()),
    (3, NAN, 10, "crews_must_be_between", ()),
    (3, 0.5, 10, "crews_must_be_between", ()),
    (3, 1, 0, "sims_must_be_at", ()),
    (3, 1, -5, "sims_must_be_at", ()),
    (50, 1, 2_000_001, "work_package_too_large", (100000000,)),
    (10**12, 1, 1, "work_package_too_large", (100000000,)),
])
def test_work_package_refusals(fit, k, crews, sims, key, fields):
    with refused(key, *fields):
        s.work_package(fit, k, crews, sims)


def test_work_package_argument_errors(fit):
    with pytest.raises(TypeError):
        s.work_package(fit, 3, sims=10.0)
    with pytest.raises(TypeError):
        s.work_package(fit, "3")
    bad = dataclasses.replace(fit, sigma=-1.0)
    with pytest.raises(ValueError, match="^sigma < 0$"):
        s.work_package(bad, 3, sims=10)


def test_work_package_record(fit):
    r = s.work_package(fit, 3, sims=5)
    assert dataclasses.is_dataclass(r) and [f.name for f in dataclasses.fields(r)] == [
        "k", "crews", "t50", "t90", "t95", "mean_total", "naive_t90", "fw_t90", "samples_sorted", "sims", "seed"]


def test_long_simulation_stops_on_keyboard_interrupt(fit):
    import signal
    import time

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.work_package(fit, 100, 7, sims=1_000_000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 1.5


def test_a_generator_given_as_seed_is_drawn_from_in_numpys_order(fit):
    # numpy's default_rng hands a Generator back unchanged: the simulation
    # then draws from the caller's stream and leaves it advanced.
    g = np.random.default_rng(77)
    r = s.work_package(fit, 4, sims=50, seed=g)
    ref = np.random.default_rng(77)
    draws = ref.lognormal(fit.mu, fit.sigma, size=(50, 4))
    assert r.samples_sorted == pytest.approx(sorted(draws.sum(axis=1).tolist()), rel=1e-15)
    assert g.random() == ref.random()
    assert r.seed is g
