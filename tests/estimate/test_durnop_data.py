"""Data preparation, median ranks, plot regression and correlation, the
plot-correlation critical value, the exponential wrapper, MethodFit, and the
grouped inspection rows of quorvel.estimate.durnop."""
import concurrent.futures
import dataclasses
import math
import re
import signal
import time

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.durnop as d
from quorvel.estimate.durnop import Durnop, MethodFit
from quorvel.text import tx


def refused(key, *fields):
    """Expects the refusal of `key` filled with `fields` (unformatted without)."""
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


NEED2 = "estimate.durnop.need_at_least_failure"
TIMES = "estimate.durnop.all_times_must_be"


# ---------------------------------------------------------------- _prep


def test_prep_sorts_and_keeps_values():
    f, c = d._prep([30, 10.5, 20], (7, 3))
    assert f.dtype == np.float64 and c.dtype == np.float64
    assert f.tolist() == [10.5, 20.0, 30.0] and c.tolist() == [3.0, 7.0]
    for cens in (None, [], ()):
        f, c = d._prep(np.array([2, 1]), cens)
        assert f.tolist() == [1.0, 2.0] and c.shape == (0,) and c.dtype == np.float64


@pytest.mark.parametrize(
    "failures, censored, positive, key",
    [
        ([5.0], None, True, NEED2),
        ([-5.0], None, True, NEED2),  # the count check comes first
        ([5.0], [1, 2, 3, 4], True, NEED2),
        ([0, 5], None, True, TIMES),
        ([1, 5], [0], True, TIMES),
        ([1, -5], None, True, TIMES),
        # not-a-number and infinities never reach the ranks
        ([1, math.nan], None, True, TIMES),
        ([1, math.inf], None, True, TIMES),
        ([1, 2], [math.nan], True, TIMES),
        ([1, 2], [math.inf], True, TIMES),
        ([1, -math.inf], None, False, TIMES),
        ([1, math.nan], None, False, TIMES),
        ([-1, 2], [math.inf], False, TIMES),
    ],
)
def test_prep_and_median_ranks_refusals(failures, censored, positive, key):
    with refused(key):
        d._prep(failures, censored, positive=positive)
    with refused(key):
        d.median_ranks(failures, censored, positive=positive)


def test_positive_false_admits_zero_and_negative_times():
    f, c = d._prep([0, -3, 5], [-1], positive=False)
    assert f.tolist() == [-3.0, 0.0, 5.0] and c.tolist() == [-1.0]
    pts = d.median_ranks([0, 5], positive=False)
    assert pts == [(0.0, 0.7 / 2.4), (5.0, 1.7 / 2.4)]


def test_positive_is_keyword_only():
    with pytest.raises(TypeError):
        d._prep([1, 2], None, False)
    with pytest.raises(TypeError):
        d._prep([1, 2])  # censored has no default


# ---------------------------------------------------------------- median_ranks


def reference_ranks(failures, censored):
    """The adjusted-order-number recipe written out plainly in Python."""
    events = sorted([(t, 1) for t in failures] + [(t, 0) for t in censored])
    n = len(events)
    prev, remaining, out = 0.0, n, []
    for t, flag in events:
        if flag:
            o = prev + (n + 1 - prev) / (1 + remaining)
            out.append((float(t), (o - 0.3) / (n + 0.4)))
            prev = o
        remaining -= 1
    return out


# Expected values are Benard's (o - 0.3)/(n + 0.4) with the adjusted order
# numbers o worked out by hand for each small case.
@pytest.mark.parametrize(
    "failures, censored, expected",
    [
        ([30, 10, 20], None, [(10, 0.7 / 3.4), (20, 1.7 / 3.4), (30, 2.7 / 3.4)]),
        # suspension at 20 between two failures: o = 1, then 1 + 3/2
        ([10, 30], [20], [(10, 0.7 / 3.4), (30, 2.2 / 3.4)]),
        # a suspension tied with a failure ranks first: o = 1, 1 + 4/3, 11/3
        ([10, 20, 30], [20], [(10, 0.7 / 4.4), (20, (1 + 4 / 3 - 0.3) / 4.4), (30, (11 / 3 - 0.3) / 4.4)]),
        # repeated failure times get their own, larger ranks
        # (the suspension first: increments of 5/4 each, o = 1.25, 2.5, 3.75)
        ([20, 20, 30], [20], [(20, (1.25 - 0.3) / 4.4), (20, 2.2 / 4.4), (30, (3.75 - 0.3) / 4.4)]),
    ],
)
def test_median_ranks_cases(failures, censored, expected):
    got = d.median_ranks(failures, censored)
    assert [t for t, _ in got] == [float(t) for t, _ in expected]
    assert [F for _, F in got] == pytest.approx([F for _, F in expected], rel=1e-15)
    assert got == reference_ranks(failures, censored or [])


def test_median_ranks_match_reference_on_tied_random_data():
    rng = np.random.default_rng(4)
    f = np.round(rng.weibull(1.5, 300) * 100).astype(int) + 1  # many ties
    c = np.round(rng.uniform(1, 150, 120)).astype(int)
    got = d.median_ranks(list(f), tuple(c))
    assert got == reference_ranks(f.tolist(), c.tolist())
    Fs = [F for _, F in got]
    assert len(got) == len(f) and all(a < b for a, b in zip(Fs, Fs[1:]))
    assert d.median_ranks(f) == d.median_ranks(f.astype(float), None)


def test_median_ranks_scale_to_large_data():
    rng = np.random.default_rng(0)
    f = rng.weibull(2.0, 300_000) * 100
    c = rng.weibull(2.0, 300_000) * 100
    start = time.thread_time()
    pts = d.median_ranks(f, c)
    assert time.thread_time() - start < 5.0
    assert len(pts) == f.size


# ---------------------------------------------------------------- exponential_model


def test_exponential_model():
    m = d.exponential_model(0.002)
    assert isinstance(m, Durnop)
    assert (m.kind, m.params, m.shape, m.ci, m.cov, m.ci_level) == ("exponential", {"lambda": 0.002}, 1.0, {}, None, 0.95)
    assert math.isnan(m.loglik) and (m.n_units, m.r_failures) == (0, 0)
    m = d.exponential_model(0.002, 10, 4, (0.001, 0.004))
    assert m.ci == {"lambda": (0.001, 0.004)} and (m.n_units, m.r_failures) == (10, 4)
    assert d.exponential_model(0.002, ci_pair=()).ci == {}
    # the rate bounds reach the B-life bounds
    lo, hi = m.b_life_ci(0.1)
    assert lo == pytest.approx(-math.log(0.9) / 0.004) and hi == pytest.approx(-math.log(0.9) / 0.001)


@pytest.mark.parametrize("lam", [0.0, -1.0, math.nan, math.inf, -math.inf])
def test_exponential_model_refuses_rates(lam):
    with refused("estimate.durnop.lambda_must_be_positive"):
        d.exponential_model(lam)


# ---------------------------------------------------------------- MethodFit


def test_method_fit_record():
    assert dataclasses.is_dataclass(MethodFit) and MethodFit.__module__ == "quorvel.estimate.durnop"
    assert [f.name for f in dataclasses.fields(MethodFit)] == ["method", "k", "c", "mttf", "r"]
    row = MethodFit("Rank regression", 2.0, 100.0, 88.6)
    assert row.r is None and row == MethodFit(method="Rank regression", k=2.0, c=100.0, mttf=88.6, r=None)
    row.r = 0.99
    assert row != MethodFit("Rank regression", 2.0, 100.0, 88.6)
    with pytest.raises(TypeError):
        MethodFit("x", 1.0, 2.0)


# ---------------------------------------------------------------- regression and correlation


def test_weibull_regression_on_an_exact_line():
    t = np.array([12.0, 35.0, 60.0, 90.0, 140.0, 210.0])
    x = np.log(t)
    y = 2.0 * x - 2.0 * math.log(100.0)
    k, c, r = d._weibull_regression(x, y)
    assert all(type(v) is float for v in (k, c, r))
    assert (k, c, r) == pytest.approx((2.0, 100.0, 1.0), rel=1e-12)
    F = 1.0 - np.exp(-np.exp(y))
    assert d.plot_correlation(list(zip(t, F))) == pytest.approx(1.0, rel=1e-14)


def test_weibull_regression_and_plot_correlation_against_numpy():
    pts = d.median_ranks([16, 34, 53, 75, 93, 120, 150, 191], [40, 100])
    t = np.array([p[0] for p in pts])
    F = np.array([p[1] for p in pts])
    x, y = np.log(t), np.log(-np.log(1 - F))
    k, c, r = d._weibull_regression(list(x), tuple(y))
    slope, icept = np.polyfit(x, y, 1)
    assert k == pytest.approx(slope, rel=1e-13) and c == pytest.approx(math.exp(-icept / slope), rel=1e-13)
    # the correlation is numpy's own, digit for digit
    assert r == float(np.corrcoef(x, y)[0, 1])
    assert d.plot_correlation(pts) == float(np.corrcoef(x, y)[0, 1])


def test_plot_correlation_needs_three_points():
    with refused("estimate.durnop.need_at_least_plotted"):
        d.plot_correlation([(10, 0.2), (20, 0.5)])
    # a point of another length is refused by key (it was Python's
    # "not enough values to unpack")
    with refused("estimate.durnop.plot_point_needs_two", 3, 1):
        d.plot_correlation([(10, 0.2), (20, 0.5), (30,)])


@pytest.mark.parametrize("point", [(0, 0.7), (-5.0, 0.7), (math.inf, 0.7), (math.nan, 0.7),
                                   (30, 0.0), (30, 1.0), (30, 1.5), (30, math.nan)])
def test_plot_correlation_refuses_a_point_off_the_weibull_axes(point):
    # ln t or ln(-ln(1 - F)) is not finite there: the correlation was NaN
    with refused("estimate.durnop.plot_point_off_axes", 3, float(point[0]), float(point[1])):
        d.plot_correlation([(10, 0.2), (20, 0.5), point, (40, 0.8)])


def test_plot_correlation_of_small_fractions():
    # F of 1e-17 .. 1e-5 lies on the axes: ln(-ln(1 - F)) read ln 0 = -inf
    # at 1e-17 (the correlation NaN) and kept 4 digits of -ln(1 - F) at 1e-12
    pts = [(1.0, 1e-17), (10.0, 1e-13), (100.0, 1e-9), (1000.0, 1e-5), (1e4, 0.3)]
    t, F = np.array(pts).T
    # -ln(1 - F) = F + F^2/2 + F^3/3 + ..., written out to the terms that count
    y = np.log(F + F ** 2 / 2 + F ** 3 / 3 + F ** 4 / 4 + F ** 5 / 5 + F ** 6 / 6 + F ** 7 / 7 + F ** 8 / 8)
    y[-1] = np.log(-np.log(0.7))
    assert d.plot_correlation(pts) == pytest.approx(np.corrcoef(np.log(t), y)[0, 1], rel=1e-14)


def test_weibull_regression_length_mismatch():
    with pytest.raises(TypeError):
        d._weibull_regression([1.0, 2.0, 3.0], [1.0, 2.0])


# ---------------------------------------------------------------- ppcc_critical


def numpy_ppcc(n, alpha=0.05, sims=2000, seed=20260807):
    """The critical-value recipe in plain numpy."""
    rng = np.random.default_rng(seed)
    F = (np.arange(1, n + 1) - 0.3) / (n + 0.4)
    # ln(1 - F) from log1p below 1/2, where 1 - F would round F's digits away
    y = np.log(-np.where(F < 0.5, np.log1p(-F), np.log(1 - F)))
    r = [np.corrcoef(np.sort(np.log(rng.weibull(1.0, n))), y)[0, 1] for _ in range(sims)]
    return float(np.quantile(r, alpha))


@pytest.mark.parametrize(
    "args",
    [(3,), (10,), (25, 0.1, 700, 1), (8, 0.0, 300, 2), (8, 1.0, 300, 2), (57, 0.5, 301, 3), (400, 0.01, 150, 11)],
)
def test_ppcc_critical_equals_numpy_bit_for_bit(args):
    assert d.ppcc_critical(*args) == numpy_ppcc(*args)


def test_ppcc_critical_is_reproducible_and_leaves_global_state():
    np.random.seed(123)
    before = np.random.get_state()[1].copy()
    a = d.ppcc_critical(10)
    assert a == d.ppcc_critical(10) == d.ppcc_critical(10, seed=20260807)
    assert d.ppcc_critical(10, seed=1) != a
    assert 0.8 < a < 1.0
    assert (np.random.get_state()[1] == before).all()


def test_ppcc_critical_refusals():
    for n in (2, 0, -4):
        with refused("estimate.durnop.ppcc_needs_n"):
            d.ppcc_critical(n)
    with refused("estimate.durnop.ppcc_needs_n"):
        d.ppcc_critical(2, sims=0)  # n is checked first
    cap = 1_000_000
    for sims in (0, -1, cap + 1, 10**40, -10**40):
        with refused("estimate.durnop.ppcc_sims_range", 1, cap):
            d.ppcc_critical(10, sims=sims)
    for alpha in (-0.1, 1.5, math.nan, math.inf):
        with refused("estimate.durnop.ppcc_alpha_range"):
            d.ppcc_critical(10, alpha=alpha)
    with pytest.raises(TypeError):
        d.ppcc_critical(10.0)


@pytest.mark.parametrize("n", [1_000_001, 10**9, 2**62, 2**63, 10**40])
def test_ppcc_critical_caps_n_before_any_memory_is_taken(n):
    start = time.thread_time()
    with refused("estimate.durnop.ppcc_n_too_large", 1_000_000):
        d.ppcc_critical(n, 0.05, 1)
    with refused("estimate.durnop.ppcc_needs_n"):
        d.ppcc_critical(-n)
    assert time.thread_time() - start < 0.5



@pytest.mark.parametrize("caller_generator", [False, True])
def test_ppcc_critical_answers_ctrl_c_and_leaves_the_generator_as_it_was(caller_generator,
                                                                       keyboard_interrupt_after):
    # A run of about ten minutes stops soon after the signal. The caller's
    # generator is left in the state it had before the call (the draws made
    # so far are undone), so nothing the caller holds is half-changed.
    g = np.random.default_rng(7)
    before = g.bit_generator.state
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        d.ppcc_critical(5000, sims=1_000_000, seed=g if caller_generator else 1)
    assert time.thread_time() - start < 2.0
    assert g.bit_generator.state == before
    # the generator's lock was released: numpy and the engine can draw again
    assert d.ppcc_critical(10, sims=40, seed=g) == numpy_ppcc(10, sims=40, seed=np.random.default_rng(7))


def test_ppcc_critical_holds_the_lock_of_a_shared_generator():
    # Eight threads drawing from one Generator: each call takes its draws as
    # one block, so the results are those of eight calls in some order and the
    # generator ends where eight calls in a row leave it.
    serial = np.random.default_rng(99)
    expected = [d.ppcc_critical(30, sims=3000, seed=serial) for _ in range(8)]
    shared = np.random.default_rng(99)
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        got = list(pool.map(lambda _: d.ppcc_critical(30, sims=3000, seed=shared), range(8)))
    assert sorted(got) == sorted(expected)
    assert shared.bit_generator.state == serial.bit_generator.state


def test_ppcc_critical_caps_the_total_draws():
    with refused("estimate.durnop.ppcc_draws_too_many", 5_000_000_000):
        d.ppcc_critical(5001, sims=1_000_000)
    with refused("estimate.durnop.ppcc_draws_too_many", 5_000_000_000):
        d.ppcc_critical(1_000_000, sims=5001)


def test_ppcc_critical_refuses_an_oversized_run_at_once():
    start = time.thread_time()
    with refused("estimate.durnop.ppcc_sims_range", 1, 1_000_000):
        d.ppcc_critical(10_000, sims=50_000_000)
    assert time.thread_time() - start < 0.5


# ---------------------------------------------------------------- validate_grouped_rows

END = "estimate.durnop.interval_row_end_must"
COUNTS = "estimate.durnop.interval_row_counts_must"
WHOLE = "estimate.durnop.interval_row_failed_censored"


def test_validate_grouped_rows_normalises():
    rows, n, r = d.validate_grouped_rows([(0, 100, 2, 0), [100, 200, 0, 0], np.array([200, 300, 1, 3])])
    assert rows == [(0.0, 100.0, 2.0, 0.0), (200.0, 300.0, 1.0, 3.0)]
    assert all(type(v) is float for row in rows for v in row)
    assert (n, r) == (6, 3) and type(n) is int and type(r) is int
    rows, n, r = d.validate_grouped_rows([(-5, -1, 2.0, 0), (-1, 3, 1, 1)], allow_negative=True)
    assert rows[0] == (-5.0, -1.0, 2.0, 0.0) and (n, r) == (4, 3)


@pytest.mark.parametrize(
    "rows, key, fields",
    [
        # bounds and counts are tested before an empty row is dropped
        ([(0, 10, 1, 0), (100, 50, 0, 0)], END, (2, 100, 50)),
        ([(0, 10, 1, 0), (10, 10.0, 1, 0)], END, (2, 10, 10.0)),
        ([(-1.5, 10, 1, 0)], END, (1, -1.5, 10)),
        ([(0, 10, -1, 0)], COUNTS, (1,)),
        ([(0, 10, 1, -2)], COUNTS, (1,)),
        ([(0, 10, 2.5, 0)], WHOLE, (1,)),
        ([(0, 10, 2, 0.5)], WHOLE, (1,)),
        # row numbers count dropped rows too
        ([(0, 10, 0, 0), (10, 20, 1, 0), (20, 30, 1.5, 0)], WHOLE, (3,)),
        # values that are not finite are refused with the row keys
        ([(0, 10, 1, 0), (math.nan, 20, 1, 0)], END, (2, math.nan, 20)),
        ([(0, math.nan, 1, 0)], END, (1, 0, math.nan)),
        ([(-math.inf, 5, 1, 0)], END, (1, -math.inf, 5)),
        ([(math.inf, math.inf, 1, 0)], END, (1, math.inf, math.inf)),
        ([(0, -math.inf, 1, 0)], END, (1, 0, -math.inf)),
        ([(0, 10, math.nan, 0)], WHOLE, (1,)),
        ([(0, 10, 1, math.inf)], WHOLE, (1,)),
        ([(0, 10, -math.inf, 0)], COUNTS, (1,)),
        ([], "estimate.durnop.grouped_fit_needs_at", ()),
        ([(0, 10, 0, 0), (10, 20, 0, 0), (20, 30, 5, 0)], "estimate.durnop.grouped_fit_needs_at", ()),
        ([(0, 10, 1, 0), (10, 20, 0, 4)], "estimate.durnop.grouped_fit_needs_at.2", ()),
    ],
)
def test_validate_grouped_rows_refusals(rows, key, fields):
    with refused(key, *fields):
        d.validate_grouped_rows(rows)


def test_open_intervals_are_rows():
    # (a, inf) holds the units failed after a: its mass is 1 - F(a). A start
    # of -inf is open on the left where negative starts are allowed.
    rows, n, r = d.validate_grouped_rows([(0, 10, 3, 0), (10, math.inf, 1, 0)])
    assert rows == [(0.0, 10.0, 3.0, 0.0), (10.0, math.inf, 1.0, 0.0)] and (n, r) == (4, 4)
    rows, n, r = d.validate_grouped_rows([(-math.inf, -1, 2, 0), (-1, math.inf, 1, 0)], allow_negative=True)
    assert rows[0][0] == -math.inf and rows[1][1] == math.inf and (n, r) == (3, 3)


def test_negative_start_allowed_on_request_only():
    rows = [(-2, 1, 1, 0), (1, 3, 1, 0)]
    with refused(END, 1, -2, 1):
        d.validate_grouped_rows(rows)
    assert d.validate_grouped_rows(rows, allow_negative=True)[2] == 2
    with refused(END, 1, math.nan, 1):
        d.validate_grouped_rows([(math.nan, 1, 1, 0), (1, 3, 1, 0)], allow_negative=True)


ROW4 = "estimate.durnop.interval_row_needs_four"
GROUPED_READERS = {
    "validate_grouped_rows": d.validate_grouped_rows,
    "grouped_negll": lambda rows: d.grouped_negll(rows, lambda t: min(t / 100.0, 0.5)),
    "life_table_points": d.life_table_points,
    "grouped_plot_points": d.grouped_plot_points,
}


@pytest.mark.parametrize("reader", GROUPED_READERS.values(), ids=GROUPED_READERS.keys())
def test_rows_are_read_in_the_engines_words(reader):
    # Each row must hold four values; these were Python's unpacking texts
    # ("not enough values to unpack", "too many values to unpack",
    # "cannot unpack non-iterable int object").
    good = (0, 10, 1, 0)
    with refused(ROW4, 2, 3):
        reader([good, (0, 10, 1)])
    with refused(ROW4, 1, 5):
        reader([(0, 10, 1, 0, 0), good])
    for row, kind in ((5, "int"), (2.5, "float"), ("abcd", "str"), (None, "NoneType")):
        with pytest.raises(TypeError, match=f"^interval row 2 must be a sequence of four numbers .*, not {kind}$"):
            reader([good, row])
    with pytest.raises(TypeError, match="^end of interval row 1 must be a real number, not complex$"):
        reader([(0, 10j, 1, 0), good])
    for intervals in (2.5, "rows", {"a": 1}):
        with pytest.raises(TypeError, match="^(intervals|rows) must be an iterable of rows"):
            reader(intervals)


def test_rows_are_taken_one_at_a_time():
    # a refusal in an earlier row wins over a malformed later row
    with refused(END, 2, 100, 50):
        d.validate_grouped_rows([(0, 10, 1, 0), (100, 50, 1, 0), (1, 2, 3)])
    # the likelihood stops at the first empty cell without looking further
    assert d.grouped_negll([(1, 2, 1, 0), (2, 3)], lambda t: 0.3) == 1e12
    model = Durnop("exponential", {"lambda": 1.0}, 1.0)
    assert d.grouped_negll([(1, 2, 0, 1), "x"], Durnop("exponential", {"lambda": 1e4}, 1.0).cdf) == 1e12
    with refused(ROW4, 2, 2):
        d.grouped_negll([(1, 2, 1, 0), (2, 3)], model.cdf)


# ---------------------------------------------------------------- grouped_negll

ROWS = [(0.0, 10.0, 1.0, 1.0), (10.0, 20.0, 2.0, 0.0), (20.0, 40.0, 1.0, 3.0)]


def test_grouped_negll_against_scipy():
    law = stats.weibull_min(1.7, scale=30.0)
    expected = -sum(
        dd * math.log(law.cdf(b) - law.cdf(a)) + cc * math.log(law.sf(b)) for a, b, dd, cc in ROWS
    )
    model = Durnop("weibull", {"beta": 1.7, "eta": 30.0}, 1.7)
    assert d.grouped_negll(ROWS, law.cdf) == pytest.approx(expected, rel=1e-12)
    # a life model's own cdf and the same law behind a Python callable agree exactly
    assert d.grouped_negll(ROWS, model.cdf) == d.grouped_negll(ROWS, lambda t: model.cdf(t))
    assert d.grouped_negll(ROWS, model.cdf) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("model, end, units", [
    # an exponential rate of 1e-9 per hour over 1000 h, a fleet of 1e9
    (Durnop("exponential", {"lambda": 1e-9}, 1.0), 1000.0, 1e9),
    # a Weibull wear-out law whose F at the row's end is 1e-12
    (Durnop("weibull", {"beta": 3.0, "eta": 1e4}, 3.0), 1.0, 1e7),
    (Durnop("lognormal", {"mu": 12.0, "sigma": 1.5}, 1.5), 100.0, 1e8),
])
def test_censored_units_keep_the_digits_of_a_small_unreliability(model, end, units):
    # -c ln(1 - F) of a fleet still in service where F is tiny: ln of the
    # rounded 1 - F kept only 16 - |log10 F| digits of it (7 at F = 1e-9),
    # which the fits' searches read as a rough likelihood
    import mpmath as mp

    rows = [(0.0, end, 0.0, units)]
    with mp.workdps(40):
        want = float(-units * mp.log1p(-mp.mpf(model.cdf(end))))
    assert d.grouped_negll(rows, model.cdf) == pytest.approx(want, rel=4e-16, abs=0.0)


def test_grouped_negll_calls_the_cdf_as_needed():
    calls = []

    def cdf(t):
        calls.append(t)
        return 1 - math.exp(-t / 50)

    d.grouped_negll([(0, 10, 1, 0), (-5, 20, 1, 1)], cdf)
    assert calls == [10.0, 20.0]
    calls.clear()
    d.grouped_negll([(0, 10, 1, 0), (-5, 20, 1, 1)], cdf, floor_at_zero=False)
    assert calls == [0.0, 10.0, -5.0, 20.0]
    calls.clear()
    d.grouped_negll([(5, 10, 0, 0)], cdf)
    assert calls == [5.0, 10.0]


def test_grouped_negll_barrier_and_nan():
    calls = []

    def flat(t):
        calls.append(t)
        return 0.3

    rows = [(1, 2, 1, 0), (2, 3, 1, 0), (3, 4, 1, 0)]
    assert d.grouped_negll(rows, flat) == 1e12 and calls == [1.0, 2.0]  # stops at the first empty cell
    assert d.grouped_negll([(1, 2, 0, 2)], lambda t: 1.0) == 1e12
    assert d.grouped_negll([(1, 2, 0, 0), (2, 3, 1, 0)], lambda t: min(t / 10, 0.3)) == pytest.approx(
        -math.log(0.3 - 0.2)
    )  # no term for a row without failures even where F(b) - F(a) is 0
    assert d.grouped_negll([(1, 2, 0, 0)], lambda t: 0.3) == 0.0
    assert math.isnan(d.grouped_negll(rows, lambda t: math.nan))


def test_grouped_negll_passes_callable_errors():
    def boom(t):
        raise KeyError("inside")

    with pytest.raises(KeyError, match="inside"):
        d.grouped_negll(ROWS, boom)


def test_grouped_negll_model_cdf_runs_fast():
    rng = np.random.default_rng(1)
    ends = np.sort(rng.uniform(1, 500, 20_000))
    rows = [(0.0 if i == 0 else ends[i - 1], e, 1.0, 0.0) for i, e in enumerate(ends)]
    model = Durnop("weibull", {"beta": 1.3, "eta": 300.0}, 1.3)
    start = time.thread_time()
    for _ in range(20):
        d.grouped_negll(rows, model.cdf)
    fast = time.thread_time() - start
    start = time.thread_time()
    for _ in range(20):
        d.grouped_negll(rows, lambda t: model.cdf(t))
    slow = time.thread_time() - start
    assert fast < slow


def _half_after_zero(self, t):
    return 0.5 if t > 0 else 1.0


class _HalfReliability(Durnop):
    reliability = _half_after_zero


class _OwnCount(Durnop):
    def _ns(self, t):
        return 100.0 - t / 10.0


@pytest.mark.parametrize("make", [
    lambda m: setattr(m, "reliability", lambda t: _half_after_zero(m, t)) or m,  # on the instance
    lambda m: _HalfReliability(m.kind, m.params, m.shape),  # in a subclass
])
def test_grouped_negll_of_a_model_follows_its_overridden_reliability(make):
    # The record's cdf rests on reliability: an override must be honoured
    # just as the method itself honours it (F = 1/2 everywhere after 0, so
    # the later cells hold no probability).
    rows = [(0, 100, 2, 0), (100, 200, 3, 1), (200, 300, 4, 2)]
    m = make(Durnop("weibull", {"beta": 1.5, "eta": 150.0}, 1.5))
    assert d.grouped_negll(rows, m.cdf) == d.grouped_negll(rows, lambda t: m.cdf(t)) == 1e12


def test_grouped_negll_of_a_model_follows_its_overridden_survivor_count():
    rows = [(0, 100, 2, 0), (100, 200, 3, 1), (200, 300, 4, 2)]
    m = _OwnCount("nonconst", {"a": 0.0, "b": -0.5, "c": 100.0, "t_stop": 1000.0}, 3.0)
    ref = d.grouped_negll(rows, lambda t: m.cdf(t))
    assert d.grouped_negll(rows, m.cdf) == ref
    assert ref != d.grouped_negll(rows, Durnop(m.kind, m.params, m.shape).cdf)


# ---------------------------------------------------------------- grouped_ls_cov


def test_grouped_ls_cov_inverts_a_quadratic():
    A = np.array([[4.0, 1.2], [1.2, 2.5]])
    x0 = np.array([3.0, math.log(7.0)])
    seen = []

    def negll(v):
        seen.append(v.copy())
        v[0] = 1e9  # the routine must not reuse a point the callable changed
        return 0.5 * (seen[-1] - x0) @ A @ (seen[-1] - x0)

    cov = d.grouped_ls_cov(negll, 3.0, 7.0)
    assert isinstance(cov, np.ndarray) and cov.shape == (2, 2)
    assert cov == pytest.approx(np.linalg.inv(A), rel=1e-6)
    assert len(seen) == 12
    h0, h1 = 1e-4 * 3.0, 1e-4 * math.log(7.0)
    assert seen[0] == pytest.approx([3.0 + 2 * h0, math.log(7.0)], rel=1e-15)
    assert seen[4] == pytest.approx([3.0 + h0, math.log(7.0) + h1], rel=1e-15)


def test_grouped_ls_cov_errors():
    # the Hessian is taken on ln s: a scale without a logarithm is refused
    # (it met the logarithm's domain error)
    import quorvel.estimate.fardune as fardune
    for s in (0.0, -1.0, -math.inf, math.inf, math.nan):
        for cov in (d.grouped_ls_cov, fardune.grouped_ls_cov):
            with pytest.raises(ValueError) as e:
                cov(lambda v: 0.0, 1.0, s)
            assert str(e.value) == tx("estimate.durnop.scale_s_must_be").format(s)
    # a singular Hessian keeps numpy's error type, in the engine's words
    # (it was numpy's "Singular matrix")
    for cov in (d.grouped_ls_cov, fardune.grouped_ls_cov):
        with pytest.raises(np.linalg.LinAlgError) as e:
            cov(lambda v: float(v[0] ** 2), 1, 2)
        assert str(e.value) == tx("estimate.durnop.covariance_singular").format(1.0, 2.0)


@pytest.mark.parametrize("call, name", [
    (lambda bad: d.grouped_negll([(0, 10, 1, 0), (10, 20, 1, 0)], bad), "cdf"),
    (lambda bad: d.grouped_ls_cov(bad, 1.0, 2.0), "negll"),
])
@pytest.mark.parametrize("bad", [[0.5], 0.5, "cdf", np.array([0.5])])
def test_a_callable_argument_that_is_not_callable_is_named(call, name, bad):
    # it was Python's "'list' object is not callable", naming no argument
    with pytest.raises(TypeError, match=f"^{name} must be a callable .*, not {type(bad).__name__}$"):
        call(bad)


# ---------------------------------------------------------------- plot points


def flat(points):
    return [v for p in points for v in p]


def test_life_table_points():
    rows = [(0, 10, 2, 1), (10, 20, 1, 0), (20, 30, 1, 0), (30, 40, 1, 2)]
    # S = (1 - 2/8)(1 - 1/5)(1 - 1/4)(1 - 1/3)
    assert flat(d.life_table_points(rows)) == pytest.approx(flat([(10, 0.25), (20, 0.4), (30, 0.55), (40, 0.7)]))
    # the last interval fails every remaining unit: F = 1 gives no point
    with refused("estimate.durnop.grouped_data_needs_at"):
        d.life_table_points([(0, 10, 1, 1), (10, 20, 1, 0), (20, 30, 1, 0)])
    # walked in the given order, not sorted
    assert [p[0] for p in d.life_table_points(list(reversed(rows)))] == [40, 30, 20, 10]


@pytest.mark.parametrize("rows", [
    # a fleet of 1e9 units with a handful of failures: 1 - S kept 8 digits
    [(0, 1, 3, 0), (1, 2, 2, 0), (2, 3, 4, 1e9)],
    [(0, 24, 1, 5e8), (24, 48, 2, 5e8), (48, 72, 1, 1e6), (72, 96, 3, 10)],
    # an ordinary table, where F passes 1/2
    [(0, 10, 2, 1), (10, 20, 1, 0), (20, 30, 1, 0), (30, 40, 1, 2)],
])
def test_life_table_points_against_exact_fractions(rows):
    from fractions import Fraction

    n = sum(Fraction(f) + Fraction(c) for _, _, f, c in rows)
    S, want = Fraction(1), []
    for _, b, f, c in rows:
        S *= 1 - Fraction(f) / n
        want.append((b, float(1 - S)))
        n -= Fraction(f) + Fraction(c)
    got = d.life_table_points(rows)
    assert [p[0] for p in got] == [p[0] for p in want]
    for (_, F), (_, F_exact) in zip(got, want):
        assert F == pytest.approx(F_exact, rel=4e-16, abs=0.0), (F, F_exact)


def test_grouped_plot_points():
    rows = [(0, 10, 1, 1), (10, 20, 1, 0), (20, 30, 1, 0)]
    pts = d.grouped_plot_points(rows)
    # the same adjusted order numbers as median ranks with the suspension tied at 10
    assert pts == d.median_ranks([10, 20, 30], [10.0 + 1e-9])
    assert d.grouped_plot_points(list(reversed(rows))) == pts
    rows = [(0, 10, 2, 0), (10, 20, 3, 0), (20, 30, 1, 4)]
    assert flat(d.grouped_plot_points(rows)) == pytest.approx(
        flat([(10, (2 - 0.3) / 10.4), (20, (5 - 0.3) / 10.4), (30, (6 - 0.3) / 10.4)]), rel=1e-15
    )
    with refused("estimate.durnop.grouped_data_has_no"):
        d.grouped_plot_points([(0, 10, 0, 0)])
    with refused("estimate.durnop.grouped_data_needs_at.2"):
        d.grouped_plot_points([(0, 10, 1, 0), (10, 20, 1, 0)])


@pytest.mark.parametrize("fn", [d.life_table_points, d.grouped_plot_points])
def test_plot_points_refuse_values_that_are_not_finite(fn):
    good = [(0, 10, 1, 1), (10, 20, 1, 0), (20, 30, 1, 0), (30, 40, 1, 5)]
    with refused(END, 3, 20, math.inf):
        fn(good[:2] + [(20, math.inf, 1, 0)] + good[3:])
    with refused(END, 2, math.nan, 20):
        fn(good[:1] + [(math.nan, 20, 1, 0)] + good[2:])
    with refused(WHOLE, 4):
        fn(good[:3] + [(30, 40, math.nan, 5)])


def test_rows_changed_by_the_callers_own_code_are_read_as_given():
    # The caller's cdf (or a row item's __float__) may change the very list
    # being read; the rows are read as they stood when the call began.
    rows = [(0, 10, 1, 0), (10, 20, 2, 1), (20, 30, 1, 0)] * 40
    expected = d.grouped_negll(list(rows), lambda t: min(t / 40.0, 1.0))

    def cdf(t):
        rows.clear()
        rows.extend([None] * 3)
        return min(t / 40.0, 1.0)

    assert d.grouped_negll(rows, cdf) == expected

    class Emptying:
        def __float__(self):
            outer.clear()
            return 10.0

    outer = [(0, Emptying(), 1, 0), (10, 20, 2, 1)] + [(20, 30, 1, 0)] * 100
    assert len(d.validate_grouped_rows(outer)[0]) == 102
