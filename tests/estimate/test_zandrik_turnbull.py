"""The Turnbull estimate of interval-censored units and its seeded bootstrap
bands: the documented cases, agreement with a dense numpy EM, the resampling
streams bit for bit against numpy, statuses, refusals and caps."""
import math
import signal
import time

import numpy as np
import pytest

from quorvel.estimate.zandrik import _q7, turnbull_bands, turnbull_estimate
from quorvel.text import tx

from attempts import attempts

LENGTH = "estimate.zandrik.each_unit_needs_a"
FEW = "estimate.zandrik.turnbull_needs_at_least"
UNIT = "estimate.zandrik.need_l_r_on"
NO_INFO = "estimate.zandrik.no_failure_information_every"
LEVEL = "estimate.zandrik.confidence_level_must_be"


def refusal(key, *fields):
    return tx(key).format(*fields)


# ---- independent reference: the EM on a dense containment matrix ----

def ref_turnbull(lefts, rights, tol=1e-10, max_iter=5000):
    L = np.array([float(x) for x in lefts])
    R = np.array([math.inf if r is None else float(r) for r in rights])
    pts = np.unique(np.concatenate([L, R[np.isfinite(R)]]))
    ends = set(R[np.isfinite(R)].tolist())
    sup = [(pts[k - 1], pts[k]) for k in range(1, len(pts)) if pts[k] in ends]
    p = np.array([a for a, _ in sup])
    q = np.array([b for _, b in sup])
    alpha = ((L[:, None] <= p[None, :]) & (q[None, :] <= R[:, None])).astype(float)
    c = (~np.isfinite(R)).astype(float)
    m, n = len(sup), len(L)
    s, tail, prev = np.full(m, 1.0 / (m + 1)), 1.0 / (m + 1), -math.inf
    for _ in range(max_iter):
        w = alpha * s
        w = w / (w.sum(axis=1) + c * tail)[:, None]
        s_new = w.sum(axis=0) / n
        t_new = 1.0 - s_new.sum()
        ll = np.log(np.maximum(alpha @ s_new + c * max(t_new, 0.0), 1e-300)).sum()
        assert not ll + tol < prev - 1e-9
        delta = np.max(np.abs(s_new - s))
        s, tail, prev = s_new, max(t_new, 0.0), ll
        if delta < tol:
            break
    run = 1.0 - np.cumsum(s)
    return [(float(qj), max(float(r), 0.0), float(sj)) for qj, r, sj in zip(q, run, s)]


def inspection_data(rng, n, period=20.0, visits=10):
    """Units inspected every `period` hours: failed between two visits, or
    still running at the last one."""
    t = rng.weibull(1.5, n) * 100
    k = np.floor(t / period)
    lefts = (k * period).tolist()
    rights = [None if kk >= visits else (kk + 1) * period for kk in k]
    lefts = [min(x, visits * period) for x in lefts]
    return lefts, rights


# ---- the estimator ----

def test_three_disjoint_units():
    rows = turnbull_estimate([0, 1, 2], [1, 2, 3])
    assert [r[0] for r in rows] == [1.0, 2.0, 3.0]
    assert [r[2] for r in rows] == pytest.approx([1 / 3] * 3, abs=1e-15)
    assert [r[1] for r in rows[:2]] == pytest.approx([2 / 3, 1 / 3], abs=1e-15)
    assert 0.0 <= rows[2][1] < 1e-15
    assert all(type(v) is float for r in rows for v in r)


def test_exact_failures_with_censoring_give_kaplan_meier():
    rows = turnbull_estimate([1 - 1e-6, 2 - 1e-6, 4 - 1e-6, 3, 5], [1, 2, 4, None, None])
    assert [r[0] for r in rows] == [1.0, 2.0, 4.0]
    assert [r[1] for r in rows] == pytest.approx([0.8, 0.6, 0.3], abs=1e-9)


def test_shrinking_interval_is_still_reported():
    rows = turnbull_estimate([0, 1, 0], [2, 3, 2])
    assert [r[0] for r in rows] == [2.0, 3.0]
    assert 1e-11 < rows[1][2] < 1e-10  # about 5e-11 at the default tolerance
    assert rows[0][2] == pytest.approx(1.0, abs=1e-9)


def test_right_censored_units_hold_only_the_tail():
    rows = turnbull_estimate([0, 1, 5, 6], [2, 3, None, None])
    assert rows[-1][0] == 3.0 and rows[-1][1] == pytest.approx(0.5, abs=1e-9)


@pytest.mark.parametrize("call", [turnbull_estimate, lambda l, r, **kw: turnbull_bands(l, r, B=3, **kw)],
                         ids=["estimate", "bands"])
@pytest.mark.parametrize("kw, key", [
    # No iteration would hand back the equal starting masses as the estimate.
    ({"max_iter": 0}, "estimate.zandrik.turnbull_needs_an_iteration"),
    ({"max_iter": -3}, "estimate.zandrik.turnbull_needs_an_iteration"),
    # A NaN tolerance is never met; an infinite one is met by the first step.
    ({"tol": math.nan}, "estimate.zandrik.turnbull_tolerance_range"),
    ({"tol": math.inf}, "estimate.zandrik.turnbull_tolerance_range"),
    ({"tol": -math.inf}, "estimate.zandrik.turnbull_tolerance_range"),
])
def test_a_run_that_cannot_estimate_is_refused(call, kw, key):
    with pytest.raises(ValueError) as err:
        call([0, 1, 5, 6], [2, 3, None, None], **kw)
    assert str(err.value) == tx(key)
    # One iteration is an estimate: the masses have moved from 1/3 each.
    rows = turnbull_estimate([0, 1, 5, 6], [2, 3, None, None], max_iter=1)
    assert [r[2] for r in rows] != [1 / 3, 1 / 3]


def test_none_and_infinity_are_the_same_censoring():
    a = turnbull_estimate([0, 1, 5, 6], [2, 3, None, None])
    assert turnbull_estimate([0, 1, 5, 6], [2, 3, math.inf, None]) == a
    assert turnbull_estimate((0, 1, 5, 6), np.array([2, 3, np.inf, np.inf])) == a


@pytest.mark.parametrize("seed", range(8))
def test_agrees_with_dense_em(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(3, 120))
    if seed % 2:
        lefts, rights = inspection_data(rng, n)
    else:
        lefts = rng.uniform(0, 100, n)
        rights = (lefts + rng.uniform(0.5, 40, n)).tolist()
        rights = [None if u < 0.2 else r for u, r in zip(rng.random(n), rights)]
        lefts = lefts.tolist()
    if all(r is None for r in rights):
        rights[0] = lefts[0] + 1
    for tol, max_iter in ((1e-10, 5000), (1e-6, 300), (0.0, 40)):
        got = turnbull_estimate(lefts, rights, tol=tol, max_iter=max_iter)
        ref = ref_turnbull(lefts, rights, tol=tol, max_iter=max_iter)
        assert [r[0] for r in got] == [r[0] for r in ref]
        np.testing.assert_allclose(np.array(got)[:, 1:], np.array(ref)[:, 1:], atol=1e-9)


def test_agrees_with_dense_em_on_many_wide_units():
    # Hundreds of support intervals, units spanning from one to most of them.
    rng = np.random.default_rng(42)
    n = 600
    lefts = rng.uniform(0, 1000, n)
    rights = lefts + rng.exponential(150, n) + 0.1
    rights = [None if u < 0.15 else r for u, r in zip(rng.random(n), rights.tolist())]
    got = turnbull_estimate(lefts.tolist(), rights, tol=0.0, max_iter=40)
    ref = ref_turnbull(lefts, rights, tol=0.0, max_iter=40)
    assert len(got) > 300
    np.testing.assert_allclose(np.array(got), np.array(ref), rtol=1e-9, atol=1e-13)


def test_vanishing_masses_become_zero_not_subnormal():
    # Units on their own inspection schedules: after thousands of iterations
    # some masses shrink below the normal range; they are reported as 0.
    rng = np.random.default_rng(7)
    n = 100
    t = 1000 * rng.weibull(1.5, n)
    first, period = rng.uniform(50, 150, n), rng.uniform(80, 160, n)
    k = np.maximum(np.ceil((t - first) / period), 0)
    rights = first + k * period
    lefts = np.where(k > 0, rights - period, 0.0)
    rights = [None if r > 2000 else r for r in rights.tolist()]
    got = turnbull_estimate(lefts.tolist(), rights)
    masses = np.array([r[2] for r in got])
    assert np.any(masses == 0.0)
    assert np.all((masses == 0.0) | (masses >= np.finfo(float).tiny))
    ref = ref_turnbull(lefts, rights)
    np.testing.assert_allclose(np.array(got), np.array(ref), rtol=1e-9, atol=1e-13)


@pytest.mark.parametrize("lefts,rights,key", [
    ([0, 1], [1, 2, 3], LENGTH),
    ([0, 1], [1, 2], FEW),
    ([0, 1, 2], [1, 2, 2], UNIT),
    ([0, -1, 2], [1, 2, 3], UNIT),
    ([0, 3, 2], [1, 2, 3], UNIT),
    ([0, math.nan, 2], [1, 2, 3], UNIT),
    ([0, 1, 2], [1, math.nan, 3], UNIT),
    ([0, math.inf, 2], [1, None, 3], UNIT),
    ([0, 1, 2], [1, -math.inf, 3], UNIT),
    ([0, 1, 2], [None, None, math.inf], NO_INFO),
])
def test_refusals(lefts, rights, key):
    with pytest.raises(ValueError) as err:
        turnbull_estimate(lefts, rights)
    assert str(err.value) == tx(key)


def test_conversion_errors_and_iteration_limit_type():
    with pytest.raises(TypeError):
        turnbull_estimate([0, 1, "2"], [1, 2, 3])
    with pytest.raises(TypeError):
        turnbull_estimate([0, 1, None], [1, 2, 3])
    with pytest.raises(TypeError):
        turnbull_estimate([0, 1, 2], [1, 2, 3], max_iter=10.0)


def test_falling_likelihood_is_a_runtime_error():
    # A negative tolerance makes any step that gains less than 1 count as a fall.
    with pytest.raises(RuntimeError) as err:
        turnbull_estimate([0, 1, 0, 2], [2, 3, 2, 5], tol=-1.0)
    assert str(err.value) == tx("estimate.zandrik.turnbull_em_log_likelihood")


def test_caps_on_units_and_iterations():
    n = 100_001
    with pytest.raises(ValueError) as err:
        turnbull_estimate([0.0] * n, [1.0] * n)
    assert str(err.value) == refusal("estimate.zandrik.turnbull_takes_at_most", 100000)
    with pytest.raises(ValueError) as err:
        turnbull_estimate([0, 1, 2], [1, 2, 3], max_iter=100_001)
    assert str(err.value) == refusal("estimate.zandrik.at_most_turnbull_iterations", 100000)
    assert turnbull_estimate([0, 1, 2], [1, 2, 3], max_iter=100_000)


def test_inputs_are_not_changed():
    lefts, rights = [0, 1, 5, 6], [2, 3, None, None]
    turnbull_estimate(lefts, rights)
    assert lefts == [0, 1, 5, 6] and rights == [2, 3, None, None]


# ---- the percentile ----

@pytest.mark.parametrize("q,expected", [(0.0, 1.0), (0.25, 1.75), (0.5, 2.5), (1.0, 4.0)])
def test_q7_examples(q, expected):
    got = _q7((1, 2, 3, 4), q)
    assert got == expected and type(got) is float


def test_q7_matches_numpy_linear_quantile():
    rng = np.random.default_rng(0)
    for m in (1, 2, 7, 1000):
        xs = np.sort(rng.normal(size=m))
        for q in (0.0, 0.025, 0.3, 0.975, 1.0):
            assert _q7(xs, q) == pytest.approx(np.quantile(xs, q), rel=1e-14, abs=1e-15)


def test_q7_refusals():
    with pytest.raises(IndexError):
        _q7([], 0.5)
    for q in (-0.1, 1.1, math.nan):
        with pytest.raises(ValueError):
            _q7([1, 2], q)


# ---- bootstrap bands ----

def bootstrap_in_numpy(lefts, rights, B, seed, support, tol=1e-10, max_iter=5000):
    """The bands' resampling written with numpy's Generator; each replicate
    estimated by turnbull_estimate and read at the support points."""
    L = np.array(lefts, dtype=float)
    R = np.array([math.inf if r is None else r for r in rights], dtype=float)
    n = len(L)
    curves, k_deg = [], 0
    for b in range(B):
        gen = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(b,))))
        idx = gen.integers(0, n, size=n)
        if not np.isfinite(R[idx]).any():
            k_deg += 1
            continue
        rows = turnbull_estimate(L[idx].tolist(), [None if math.isinf(x) else x for x in R[idx]],
                                 tol=tol, max_iter=max_iter)
        curve = []
        for t in support:
            gone = 0.0
            for t_right, _, mass in rows:
                if t_right <= t:
                    gone += mass
            curve.append(1.0 - gone)
        curves.append(curve)
    return np.array(curves), k_deg


@pytest.fixture(scope="module")
def units():
    return inspection_data(np.random.default_rng(11), 40)


KEYS = ["support", "S0", "B", "seed", "ci", "n", "f", "lower", "upper", "M", "k_deg", "replicates_evaluated"]


def test_bands_equal_numpy_bootstrap(units):
    lefts, rights = units
    rows, bands = turnbull_bands(lefts, rights, ci=0.9, B=60, seed=123)
    assert rows == turnbull_estimate(lefts, rights)
    assert list(bands) == KEYS + ["p_deg", "status"]
    assert bands["status"] == "OK"
    assert bands["support"] == [r[0] for r in rows] and bands["S0"] == [r[1] for r in rows]
    curves, k_deg = bootstrap_in_numpy(lefts, rights, 60, 123, bands["support"])
    # Same units in the same order give the same estimate: equal bit for bit
    # only when every draw is numpy's.
    mat = bands["replicates_evaluated"]
    assert isinstance(mat, np.ndarray) and mat.dtype == np.float64
    assert np.array_equal(mat, curves)
    assert bands["M"] == len(curves) and bands["k_deg"] == k_deg and bands["M"] + bands["k_deg"] == 60
    a = 1.0 - 0.9
    for j, col in enumerate(np.sort(curves, axis=0).T):
        assert bands["lower"][j] == min(1.0, max(0.0, _q7(col, a / 2.0)))
        assert bands["upper"][j] == min(1.0, max(0.0, _q7(col, 1.0 - a / 2.0)))
        assert 0.0 <= bands["lower"][j] <= bands["upper"][j] <= 1.0
    n = len(lefts)
    f = sum(r is not None for r in rights)
    assert (bands["n"], bands["f"], bands["B"], bands["seed"], bands["ci"]) == (n, f, 60, 123, 0.9)
    assert bands["p_deg"] == ((n - f) / n) ** n


def test_degenerate_resamples_are_counted_and_skipped():
    # Ten units, three with a finite right bound: p_deg = 0.7**10 < 0.05.
    lefts = [0, 0, 0, 1, 1, 2, 2, 3, 3, 4]
    rights = [1, 2, 3] + [None] * 7
    curves, k_deg = bootstrap_in_numpy(lefts, rights, 200, 5, [1.0, 2.0, 3.0])
    assert k_deg > 0
    _, bands = turnbull_bands(lefts, rights, B=200, seed=5)
    assert bands["status"] == "OK" and bands["k_deg"] == k_deg and bands["M"] == 200 - k_deg
    assert np.array_equal(bands["replicates_evaluated"], curves)


def test_every_resample_degenerate_gives_degenerate_status():
    lefts = [0, 0, 0, 1, 1, 2, 2, 3, 3, 4]
    rights = [1, 2, 3] + [None] * 7
    R = np.array([math.inf if r is None else r for r in rights])
    seed = next(s for s in range(10_000) if not np.isfinite(
        R[np.random.Generator(np.random.PCG64(np.random.SeedSequence(s, spawn_key=(0,)))).integers(0, 10, 10)]).any())
    rows, bands = turnbull_bands(lefts, rights, B=1, seed=seed)
    assert bands["status"] == "REFUSE_DEGENERATE"
    assert (bands["M"], bands["k_deg"], bands["lower"], bands["upper"], bands["replicates_evaluated"]) == (
        0, 1, None, None, None)
    assert list(bands) == KEYS + ["p_deg", "status"]
    assert rows == turnbull_estimate(lefts, rights)


def test_too_few_units():
    rows, bands = turnbull_bands([0, 1, 2, 0], [1, 2, 3, None], B=5)
    assert bands["status"] == "TOO_FEW"
    assert list(bands) == KEYS + ["status", "p_deg"]
    assert (bands["n"], bands["f"], bands["M"], bands["k_deg"]) == (4, 3, 0, 0)
    assert bands["lower"] is None and bands["upper"] is None and bands["replicates_evaluated"] is None
    assert bands["p_deg"] == 0.25 ** 4 and bands["support"] == [r[0] for r in rows]


def test_too_likely_degenerate():
    lefts = [0, 0] + [1] * 8
    rights = [1, 2] + [None] * 8
    _, bands = turnbull_bands(lefts, rights)
    assert bands["status"] == "REFUSE_DEGENERATE" and bands["p_deg"] == 0.8 ** 10
    assert list(bands) == KEYS + ["p_deg", "status"]
    assert bands["M"] == 0 and bands["lower"] is None


def test_defaults_and_reproducibility(units):
    lefts, rights = units
    _, bands = turnbull_bands(lefts, rights)
    assert (bands["B"], bands["seed"], bands["ci"]) == (1000, 20260826, 0.95)
    assert bands["M"] == 1000 and bands["replicates_evaluated"].shape == (1000, len(bands["support"]))
    _, again = turnbull_bands(lefts, rights, 0.95, 1000, 20260826)
    assert again.keys() == bands.keys()
    for k in bands:
        if k == "replicates_evaluated":
            assert np.array_equal(again[k], bands[k])
        else:
            assert again[k] == bands[k]
    _, other = turnbull_bands(lefts, rights, B=50, seed=1)
    for k in ("support", "S0", "n", "f", "p_deg"):
        assert other[k] == bands[k]
    assert other["lower"] != bands["lower"]


def test_fractional_replicate_count_truncates(units):
    lefts, rights = units
    _, bands = turnbull_bands(lefts, rights, B=2.9, seed=4)
    assert bands["B"] == 2 and bands["M"] + bands["k_deg"] == 2


@pytest.mark.parametrize("ci", [0.5, 0.999, math.nan, 2.0])
def test_level_gate_runs_first(ci):
    with pytest.raises(ValueError) as err:
        turnbull_bands([0, 1], [1, 2, 3], ci=ci, B=0, seed=-1)
    assert str(err.value) == tx(LEVEL)


TOO_FEW_UNITS = ([0, 1, 2, 3], [1, 2, 3, None])


@pytest.mark.parametrize("B,seed", [(0, 7), (-5, 7), (10 ** 30, 7), (1e30, 7), (5, -1), (5, 2.9)])
def test_data_are_estimated_before_replicate_count_and_seed(B, seed):
    # Two units: the estimator's refusal, whatever B and the seed are.
    with pytest.raises(ValueError) as err:
        turnbull_bands([0, 1], [1, 2], B=B, seed=seed)
    assert str(err.value) == tx("estimate.zandrik.turnbull_needs_at_least")
    # Too few units for bands: the status, with B and the seed as int() gives them.
    rows, bands = turnbull_bands(*TOO_FEW_UNITS, B=B, seed=seed)
    assert rows == turnbull_estimate(*TOO_FEW_UNITS)
    assert bands["status"] == "TOO_FEW" and bands["B"] == int(B) and bands["seed"] == int(seed)
    assert type(bands["B"]) is int and type(bands["seed"]) is int


@pytest.mark.parametrize("B,key", [(0, "estimate.zandrik.bootstrap_needs_at_least"),
                                   (-5, "estimate.zandrik.bootstrap_needs_at_least"),
                                   (0.5, "estimate.zandrik.bootstrap_needs_at_least"),
                                   (False, "estimate.zandrik.bootstrap_needs_at_least"),
                                   (100_001, "estimate.zandrik.at_most_bootstrap_replicates"),
                                   (1e30, "estimate.zandrik.at_most_bootstrap_replicates"),
                                   (10 ** 30, "estimate.zandrik.at_most_bootstrap_replicates")])
def test_replicate_count_refused_when_the_bootstrap_would_run(units, B, key):
    with pytest.raises(ValueError) as err:
        turnbull_bands(*units, B=B)
    assert str(err.value) == refusal(key, 100000)


def test_replicate_count_conversion_errors():
    # NaN and infinities have no integer part: refused by key
    for b in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError) as e:
            turnbull_bands([0, 1, 2], [1, 2, 3], B=b)
        assert str(e.value) == tx("estimate.zandrik.count_must_be_finite").format("B", b)
    with pytest.raises(TypeError):
        turnbull_bands([0, 1, 2], [1, 2, 3], B="100")


@pytest.mark.parametrize("seed", ["7", None])
def test_seed_that_is_no_number(seed):
    with pytest.raises(TypeError):
        turnbull_bands([0, 1, 2], [1, 2, 3], seed=seed)


@pytest.mark.parametrize("seed", [2.9, 3.0, True])
def test_seed_must_be_an_integer_for_the_bootstrap(units, seed):
    with pytest.raises(TypeError):
        turnbull_bands(*units, B=3, seed=seed)


def test_negative_seed_refused(units):
    with pytest.raises(ValueError) as err:
        turnbull_bands(*units, B=3, seed=-1)
    assert str(err.value) == tx("estimate.zandrik.seed_must_be_a")


def test_large_and_numpy_seeds(units):
    lefts, rights = units
    big = 2 ** 100 + 3
    _, bands = turnbull_bands(lefts, rights, B=5, seed=big)
    assert bands["seed"] == big
    curves, _ = bootstrap_in_numpy(lefts, rights, 5, big, bands["support"])
    assert np.array_equal(bands["replicates_evaluated"], curves)
    _, np_seed = turnbull_bands(lefts, rights, B=5, seed=np.int64(77))
    _, py_seed = turnbull_bands(lefts, rights, B=5, seed=77)
    assert type(np_seed["seed"]) is int and np.array_equal(np_seed["replicates_evaluated"],
                                                           py_seed["replicates_evaluated"])


def test_replicate_matrix_size_is_capped():
    # 600 units with distinct bounds: several hundred support points, so
    # 100000 replicates would hold more than 50 million values.
    rng = np.random.default_rng(1)
    lefts = rng.uniform(0, 1000, 600)
    rights = (lefts + rng.uniform(1, 100, 600)).tolist()
    rows = turnbull_estimate(lefts.tolist(), rights)
    with pytest.raises(ValueError) as err:
        turnbull_bands(lefts.tolist(), rights, B=100_000)
    assert str(err.value) == refusal("estimate.zandrik.bootstrap_matrix_too_large", 100000, len(rows))


def test_estimator_refusals_pass_through(units):
    with pytest.raises(ValueError) as err:
        turnbull_bands([0, 1], [1, 2])
    assert str(err.value) == tx(FEW)
    lefts, rights = units
    with pytest.raises(ValueError) as err:
        turnbull_bands(lefts, rights, max_iter=10 ** 6)
    assert str(err.value) == refusal("estimate.zandrik.at_most_turnbull_iterations", 100000)


def test_replicate_failure_propagates(units):
    lefts, rights = units
    with pytest.raises(RuntimeError):
        turnbull_bands(lefts, rights, B=3, tol=-1.0)


def _raise_keyboard_interrupt(signum, frame):
    raise KeyboardInterrupt


@pytest.mark.parametrize("call", ["estimate", "bands"])
def test_long_runs_stop_on_interrupt(call):
    rng = np.random.default_rng(2)
    n = 3000
    lefts = rng.uniform(0, 100, n)
    rights = (lefts + rng.uniform(1, 50, n)).tolist()
    lefts = lefts.tolist()
    previous = signal.signal(signal.SIGPROF, _raise_keyboard_interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            if call == "estimate":
                turnbull_estimate(lefts, rights, tol=0.0, max_iter=100_000)
            else:
                turnbull_bands(lefts[:300], rights[:300], B=1000, tol=0.0, max_iter=100_000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0


@pytest.mark.parametrize("call", ["estimate", "bands"])
def test_estimates_run_without_the_gil(call):
    # While a long estimate runs on a worker thread, this thread keeps running
    # Python code: the worker has let the GIL go.
    import threading

    rng = np.random.default_rng(4)
    n = 2000
    lefts = rng.uniform(0, 100, n)
    rights = (lefts + rng.uniform(1, 50, n)).tolist()
    lefts = lefts.tolist()
    # estimates twice as long each time (twice the units, or the bands'
    # resamples), until one outlasts this thread's count (a fast machine
    # ends a short one first)
    for more in attempts("an estimate that outlasts 100,000 rounds of Python in another thread"):
        if call == "estimate":
            worker = threading.Thread(target=turnbull_estimate, args=(lefts * 2 ** more, rights * 2 ** more),
                                      kwargs={"tol": 0.0, "max_iter": 20_000})
        else:
            worker = threading.Thread(target=turnbull_bands, args=(lefts[:200], rights[:200]),
                                      kwargs={"B": 10 * 2 ** more, "tol": 0.0, "max_iter": 20_000})
        worker.start()
        try:
            time.sleep(0.05)
            spins = sum(1 for _ in range(100_000))
            outlasted = worker.is_alive()
        finally:
            worker.join()
        assert spins == 100_000
        if outlasted:
            break


def test_a_numpy_bool_count_is_read_as_int_reads_it(units):
    lefts, rights = units
    got = turnbull_bands(lefts, rights, B=np.bool_(True), seed=4)
    assert repr(got) == repr(turnbull_bands(lefts, rights, B=True, seed=4)) and got[1]["B"] == 1
