"""Nonparametric survival records and the Kaplan-Meier table: the worked
example, agreement with an independent product-limit computation, the gates
in their order, and the record types."""
import array
import dataclasses
import math
import pickle
import re
import signal
import subprocess
import sys
import time
from fractions import Fraction

import numpy as np
import pandas as pd
import pytest
from scipy import stats

from quorvel import _testkit as tk
from quorvel.estimate import zandrik
from quorvel.estimate.zandrik import IdRow, KmRow, SurvivalResult, km_estimate
from quorvel.text import tx

FEW = "estimate.zandrik.kaplan_meier_needs_at"
TIMES = "estimate.zandrik.all_times_must_be"
LEVEL = "estimate.zandrik.confidence_level_must_be"


# ---- independent reference: product limit from numpy counts ----

def ref_km(failures, censored, ci=0.95):
    """Product-limit survival, Greenwood error and log(-log) band, built from
    numpy masks over the whole sample at each distinct failure time."""
    f = np.asarray(failures, dtype=float)
    c = np.asarray(censored, dtype=float)
    z = stats.norm.ppf(0.5 + ci / 2)
    times = np.unique(f)
    out = []
    s, green = 1.0, 0.0
    for i, t in enumerate(times):
        d = int(np.sum(f == t))
        n = int(np.sum(f >= t) + np.sum(c >= t))
        nxt = times[i + 1] if i + 1 < len(times) else np.inf
        after = int(np.sum((c >= t) & (c < nxt)))
        s *= 1 - d / n
        if n > d:
            green += d / (n * (n - d))
        if 0 < s < 1:
            width = z * math.sqrt(green) / abs(math.log(s))
            lo, hi = s ** math.exp(width), s ** math.exp(-width)
        else:
            lo = hi = s
        out.append((t, n, d, after, s, s * math.sqrt(green), lo, hi))
    return out


def exact_quartiles(failures, censored):
    """The quartiles from the product limit in exact fractions: the first
    failure time whose survival, the product of (n - d)/n, is at or below
    each level."""
    f = sorted(float(v) for v in failures)
    c = sorted(float(v) for v in censored)
    out, s = {0.75: None, 0.5: None, 0.25: None}, Fraction(1)
    for t in sorted(set(f)):
        d = f.count(t)
        n = sum(v >= t for v in f) + sum(v >= t for v in c)
        s *= Fraction(n - d, n)
        for q in out:
            if out[q] is None and s <= Fraction(q):
                out[q] = t
    return out


def as_tuples(rows):
    return [(r.t, r.at_risk, r.failed, r.censored_after, r.s, r.se, r.lo, r.hi) for r in rows]


# ---- the worked example ----

def test_worked_example_table_and_quartiles():
    rows, quartiles = km_estimate([10, 20, 20, 30, 50], [20, 40])
    # The worked example's table, to its six printed decimals.
    expected = [
        (10.0, 7, 1, 0, 0.857143, 0.132260, 0.334054, 0.978561),
        (20.0, 6, 2, 1, 0.571429, 0.187044, 0.171866, 0.837083),
        (30.0, 3, 1, 1, 0.380952, 0.199340, 0.061231, 0.716442),
        (50.0, 1, 1, 0, 0.0, 0.0, 0.0, 0.0),
    ]
    for row, exp in zip(as_tuples(rows), expected, strict=True):
        assert row[:4] == exp[:4]
        assert row[4:] == pytest.approx(exp[4:], abs=5e-7)
    assert all(isinstance(r, KmRow) for r in rows)
    assert all(type(v) is int for r in rows for v in (r.at_risk, r.failed, r.censored_after))
    assert all(type(v) is float for r in rows for v in (r.t, r.s, r.se, r.lo, r.hi))
    assert quartiles == {0.75: 20.0, 0.5: 30.0, 0.25: 50.0}
    assert list(quartiles) == [0.75, 0.5, 0.25]


@pytest.mark.parametrize("seed", range(6))
def test_agrees_with_independent_product_limit(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(5, 400))
    t = np.round(rng.weibull(1.3, n) * 500, int(rng.integers(0, 3)))  # rounding makes ties
    t = t[t > 0]
    cut = rng.random(len(t)) < 0.3
    failures, censored = t[~cut].tolist(), t[cut].tolist()
    ci = float(rng.uniform(0.6, 0.99))
    rows, quartiles = km_estimate(failures, censored, ci)
    ref = ref_km(failures, censored, ci)
    got = as_tuples(rows)
    assert [r[:4] for r in got] == [r[:4] for r in ref]
    np.testing.assert_allclose([r[4:] for r in got], [r[4:] for r in ref], rtol=1e-12, atol=1e-15)
    assert quartiles == exact_quartiles(failures, censored)


def ref_km_sorted(failures, censored):
    """The same table from sorted arrays: counts by searchsorted, survival by
    cumprod, Greenwood sums by cumsum."""
    f, c = np.sort(failures), np.sort(censored)
    t, d = np.unique(f, return_counts=True)
    n = (f.size - np.searchsorted(f, t)) + (c.size - np.searchsorted(c, t))
    nxt = np.append(t[1:], np.inf)
    after = np.searchsorted(c, nxt) - np.searchsorted(c, t)
    s = np.cumprod(1 - d / n)
    green = np.cumsum(np.where(n > d, d / (n * np.maximum(n - d, 1)), 0.0))
    return t, n, d, after, s, s * np.sqrt(green)


@pytest.mark.parametrize("kind", ["whole hours", "half hours", "distinct", "large whole numbers"])
def test_large_samples_of_every_kind(kind):
    # Whole numbers are counted by value, repeated values hashed, distinct
    # values sorted: each way must give the same table.
    rng = np.random.default_rng(7)
    t = rng.weibull(1.4, 30_000) * 800
    t = {"whole hours": np.ceil(t), "half hours": np.ceil(t) + 0.5, "distinct": t,
         "large whole numbers": np.ceil(t * 1e6)}[kind]
    cut = rng.random(t.size) < 0.25
    rows, _ = km_estimate(t[~cut], t[cut])
    ref = ref_km_sorted(t[~cut], t[cut])
    got = as_tuples(rows)
    for k in range(4):
        assert np.array_equal([r[k] for r in got], ref[k])
    np.testing.assert_allclose([r[4] for r in got], ref[4], rtol=1e-12, atol=1e-300)
    np.testing.assert_allclose([r[5] for r in got], ref[5], rtol=1e-12, atol=1e-300)


def test_level_sets_the_normal_quantile():
    # At ci = 0.9 the band uses z = 1.6448536269514722.
    rows, _ = km_estimate([1, 2, 3, 4, 5], [], 0.9)
    r = rows[1]
    green = 1 / (5 * 4) + 1 / (4 * 3)
    width = 1.6448536269514722 * math.sqrt(green) / abs(math.log(r.s))
    assert r.lo == pytest.approx(r.s ** math.exp(width), rel=1e-14)
    assert r.hi == pytest.approx(r.s ** math.exp(-width), rel=1e-14)


def test_three_distinct_failures():
    rows, quartiles = km_estimate([3.0, 1.0, 2.0], [])
    assert [r.s for r in rows] == pytest.approx([2 / 3, 1 / 3, 0.0])
    assert (rows[-1].se, rows[-1].lo, rows[-1].hi) == (0.0, 0.0, 0.0)
    assert quartiles == {0.75: 1.0, 0.5: 2.0, 0.25: 3.0}


def test_censoring_at_a_failure_time_is_at_risk_and_counted_after():
    rows, _ = km_estimate([5, 10, 15], [10, 2, 30])
    r = rows[1]
    assert (r.t, r.at_risk, r.failed, r.censored_after) == (10.0, 4, 1, 1)
    # The unit censored at 2 is never at risk; the one at 30 falls in the last row.
    assert (rows[0].at_risk, rows[0].censored_after) == (5, 0)
    assert rows[-1].censored_after == 1


def test_all_failures_tied():
    rows, quartiles = km_estimate([7, 7, 7], [1, 2])
    assert len(rows) == 1 and rows[0].s == 0.0 and rows[0].at_risk == 3
    assert quartiles == {0.75: 7.0, 0.5: 7.0, 0.25: 7.0}


def test_quartile_never_reached_is_none():
    _, quartiles = km_estimate([1, 2, 3], [10] * 20)
    assert quartiles == {0.75: None, 0.5: None, 0.25: None}
    # Survival (13 - k)/13 after the k-th failure: 0.75 is passed at 4, 0.5 never.
    _, quartiles = km_estimate([1, 2, 3, 4, 5, 6], [10] * 7)
    assert quartiles[0.75] == 4.0 and quartiles[0.5] is None


# ---- quartiles: the exact survival against the level ----

def test_quartile_met_exactly_by_the_survival():
    # After 15 of 30 failures the survival is 15/30 = 1/2 exactly; the rounded
    # product is 0.5000000000000001, one ulp above.
    rows, quartiles = km_estimate([float(t) for t in range(1, 31)], [])
    assert rows[14].s == math.prod(1 - 1 / (30 - k) for k in range(15)) == 0.5000000000000001
    assert quartiles == {0.75: 8.0, 0.5: 15.0, 0.25: 23.0}


def test_quartiles_of_complete_samples():
    wrong = []
    for n in range(3, 101):
        failures = list(range(1, n + 1))
        got, want = km_estimate(failures, [])[1], exact_quartiles(failures, [])
        wrong += [(n, q, got[q], want[q]) for q in want if got[q] != want[q]]
    assert wrong == []


def random_sets(count, seed):
    """Small data sets with ties and censoring (some censored at failure
    times), whose survival often meets a quartile exactly."""
    rng = np.random.default_rng(seed)
    for _ in range(count):
        n = int(rng.integers(3, 90))
        times = rng.integers(1, int(rng.choice([6, 25, 200])) + 1, n).astype(float)
        cut = rng.random(n) < rng.choice([0.0, 0.2, 0.5])
        if np.sum(~cut) >= 3:
            yield times[~cut].tolist(), times[cut].tolist()


@pytest.mark.parametrize("seed", range(4))
def test_quartiles_of_censored_sets_with_ties(seed):
    wrong, met = [], 0
    for failures, censored in random_sets(300, seed):
        got, want = km_estimate(failures, censored)[1], exact_quartiles(failures, censored)
        if got != want:
            wrong.append((failures, censored, got, want))
        rows = km_estimate(failures, censored)[0]
        met += any(float(r.s) != q and r.t == want[q] for r in rows for q in want)
    assert wrong == []
    assert met > 0  # some set meets a level where the rounded s does not


def test_rows_keep_the_rounded_product():
    # The exact comparison changes the quartiles only: s is still the
    # running product s * (1 - d/n) in doubles.
    failures, censored = [2, 2, 4, 5, 6, 6, 8, 9, 11, 12], [3, 6, 10]
    rows, quartiles = km_estimate(failures, censored)
    s = 1.0
    for r in rows:
        s = s * (1 - r.failed / r.at_risk)
        assert r.s == s
    assert quartiles == exact_quartiles(failures, censored)


def level_rows(seed):
    """Tables of rows (at_risk, failed) with counts up to a few hundred
    thousand, censoring between failures, whose products are far from the
    tables a sample of a few units gives."""
    rng = np.random.default_rng(seed)
    n = int(rng.choice([7, 1000, 123_456, 400_000]))
    at_risk, failed = [], []
    while n > 0 and len(at_risk) < 30:
        d = min(n, int(rng.integers(1, max(2, n // int(rng.choice([2, 10, 1000]))))))
        at_risk.append(n)
        failed.append(d)
        left = n - d
        n = left - (int(rng.integers(0, left // 3 + 1)) if rng.random() < 0.5 else 0)
    return at_risk, failed


@pytest.mark.parametrize("seed", range(12))
def test_each_stage_of_the_level_comparison(seed):
    # Each stage alone either declines (2) or gives the sign of S - q/4 in
    # exact fractions; the exact stage always answers, big integers included.
    at_risk, failed = level_rows(seed)
    s = Fraction(1)
    for k, (n, d) in enumerate(zip(at_risk, failed)):
        s *= Fraction(n - d, n)
        for quarters in (1, 2, 3):
            want = (s > Fraction(quarters, 4)) - (s < Fraction(quarters, 4))
            assert tk.km_level_sign(at_risk, failed, k, quarters, "exact") == want
            for stage in ("double", "double_word"):
                assert tk.km_level_sign(at_risk, failed, k, quarters, stage) in (want or 2, 2)


def test_stages_decline_a_met_level():
    # 15 of 30, and after censoring 1 - 1/3 then 3/4 of 4: 2/3 * 3/4 = 1/2.
    for at_risk, failed, k in (([30 - i for i in range(15)], [1] * 15, 14), ([3, 4], [1, 1], 1)):
        for stage in ("double", "double_word"):
            assert tk.km_level_sign(at_risk, failed, k, 2, stage) == 2
        assert tk.km_level_sign(at_risk, failed, k, 2, "exact") == 0


def test_quartiles_of_a_large_complete_sample():
    # (n - k)/n after k failures: the quartile at q is failure ceil(n (1 - q)),
    # met exactly at 1/2 for even n and at all three for multiples of 4 (the
    # rounded products of these two pass 1/2 one failure late).
    for n in (200_002, 200_012, 200_003):
        _, quartiles = km_estimate(np.arange(1.0, n + 1), [])
        assert quartiles == {q: float(math.ceil(Fraction(n) * (1 - Fraction(q)))) for q in (0.75, 0.5, 0.25)}


def test_km_estimate_answers_ctrl_c_while_making_records():
    # A million distinct whole hours: the table is a small part of the call,
    # making its million records most of it (over a second). A signal comes
    # every 10 ms of processor time and its handler raises once this thread
    # has spent half a whole call's time in the call, so the Ctrl-C falls
    # among the records on any machine (whatever other threads of the
    # process spend); the answer then costs freeing the records made so far
    # (a tenth of a second or so), not making the rest and freeing them all.
    failures = np.arange(1.0, 1_000_001.0)
    start = time.thread_time()
    del km_estimate(failures, [])[0][:]
    half = (time.thread_time() - start) / 2
    armed = [True]  # one Ctrl-C, and none once the call has returned
    start = time.thread_time()

    def handler(signum, frame):
        if armed[0] and time.thread_time() - start > half:
            armed[0] = False
            raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.01, 0.01)
    try:
        with pytest.raises(KeyboardInterrupt):
            try:
                km_estimate(failures, [])
            finally:
                armed[0] = False
        answered = time.thread_time()
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    # a sixth to a third of the half where this was written; going on to
    # the end would cost the half itself and more, on a fast machine or a
    # slow one
    assert answered - start - half < 0.5 * half


@pytest.mark.parametrize("make", [tuple, np.array, pd.Series, lambda v: array.array("d", v), iter],
                         ids=["tuple", "ndarray", "series", "array", "iterator"])
def test_sequences_of_any_kind(make):
    f, c = [10, 20, 20, 30, 50], [20, 40]
    assert km_estimate(make(f), make(c)) == km_estimate(f, c)
    assert km_estimate(range(1, 6), [])[0] == km_estimate([1, 2, 3, 4, 5], [])[0]


@pytest.mark.parametrize("failures,censored,ci,key", [
    ([1, 2], [3, 4, 5], 0.95, FEW),
    ([1, 2], [-1], 0.0, FEW),                      # the count gate comes first
    ([1, 2, 0], [], 0.95, TIMES),
    ([1, 2, 3], [0], 0.95, TIMES),
    ([1, 2, -3], [], 0.0, TIMES),                  # then the times, before the level
    ([1, 2, math.nan], [], 0.95, TIMES),
    ([1, 2, 3], [math.nan], 0.95, TIMES),
    ([1, 2, math.inf], [], 0.95, TIMES),
    ([1, 2, 3], [math.inf], 0.95, TIMES),
    ([1, 2, 3], [], 0.5, LEVEL),
    ([1, 2, 3], [], 0.999, LEVEL),
    ([1, 2, 3], [], math.nan, LEVEL),
    ([1, 2, 3], [], 1.5, LEVEL),
])
def test_gates_in_order(failures, censored, ci, key):
    with pytest.raises(ValueError) as err:
        km_estimate(failures, censored, ci)
    assert str(err.value) == tx(key)


def test_mixed_number_lists():
    # Floats then ints, numpy scalars, a list subclass: all read as numbers.
    class Times(list):
        pass
    expected = km_estimate([10.0, 20.0, 20.0, 30.0, 50.0], [20.0, 40.0])
    assert km_estimate([10.0, 20.0, 20, np.float64(30), 50], [20.0, np.int32(40)]) == expected
    assert km_estimate(Times([10, 20, 20, 30, 50]), Times([20, 40])) == expected


def test_entries_convert_as_float_does():
    # Numeric text is a time, as for the identification the combined
    # analysis runs on the same lists; other text is refused by its index.
    expected = km_estimate([10.0, 20.0, 20.0, 30.0, 50.0], [20.0, 40.0])
    assert km_estimate(["10", "20", 20, " 30 ", "5e1"], ("20", "40.0")) == expected
    with pytest.raises(ValueError, match=r"^failures\[2\] must be a number; the text 'x' spells none$"):
        km_estimate([1, 2, "x"], [])


def test_conversion_errors():
    with pytest.raises(TypeError):
        km_estimate([1.0, 2.0, None], [])
    with pytest.raises(TypeError):
        km_estimate([1, 2, 3], None)
    with pytest.raises(TypeError):
        km_estimate([1, 2, 3], [], "0.9")


def test_inputs_are_not_changed():
    f, c = [30, 10, 20], [25, 5]
    km_estimate(f, c)
    assert f == [30, 10, 20] and c == [25, 5]


def test_large_sample_with_whole_hour_ties():
    rng = np.random.default_rng(3)
    t = np.ceil(rng.weibull(1.5, 200_000) * 1000)
    cut = rng.random(t.size) < 0.2
    rows, _ = km_estimate(t[~cut], t[cut])
    assert sum(r.failed for r in rows) == int((~cut).sum())
    assert rows[0].at_risk == t.size
    s = np.array([r.s for r in rows])
    assert np.all(np.diff(s) < 0)


# ---- records and constants ----

def test_records_are_dataclasses_of_this_module():
    for cls in (KmRow, IdRow, SurvivalResult):
        assert dataclasses.is_dataclass(cls)
        assert cls.__module__ == "quorvel.estimate.zandrik"
        params = cls.__dataclass_params__
        assert params.eq and not params.order and not params.frozen
    assert [f.name for f in dataclasses.fields(KmRow)] == [
        "t", "at_risk", "failed", "censored_after", "s", "se", "lo", "hi"]
    assert [f.name for f in dataclasses.fields(SurvivalResult)] == [
        "n", "n_fail", "n_cens", "ci", "rows", "quartiles", "id_rows", "best_name", "overlay_name", "overlay",
        "failures", "censored", "warnings"]


def test_records_round_trip_and_compare():
    rows, _ = km_estimate([10, 20, 20, 30, 50], [20, 40])
    again = pickle.loads(pickle.dumps(rows))
    assert again == rows and again[0] is not rows[0]
    assert "KmRow(t=10.0" in repr(rows[0])
    row = KmRow(1.0, 2, 1, 0, 0.5, 0.1, 0.2, 0.8)
    assert row == KmRow(t=1.0, at_risk=2, failed=1, censored_after=0, s=0.5, se=0.1, lo=0.2, hi=0.8)
    row.s = 0.4
    assert row.s == 0.4
    with pytest.raises(TypeError):
        KmRow(1.0, 2)


def test_failed_id_row_keeps_defaults():
    row = IdRow("Weibull", False, "no fit")
    assert row.model is None and row.k_params == 0 and row.reason == "no fit"
    assert all(math.isnan(v) for v in (row.loglik, row.aicc, row.b10, row.median))
    assert IdRow(name="x", ok=True).reason == ""


def test_survival_result_containers_are_fresh_per_instance():
    a, b = SurvivalResult(10, 7, 3, 0.95), SurvivalResult(10, 7, 3, 0.95)
    for name in ("rows", "quartiles", "id_rows", "failures", "censored", "warnings"):
        assert getattr(a, name) is not getattr(b, name)
    a.warnings.append("x")
    assert b.warnings == [] and a.warnings == ["x"]
    assert (a.best_name, a.overlay_name, a.overlay, a.quartiles) == ("", "", None, {})


def test_module_constants():
    assert zandrik.TURNBULL_BANDS_SEED == 20260826 and type(zandrik.TURNBULL_BANDS_SEED) is int
    assert zandrik.TURNBULL_BANDS_B == 1000 and type(zandrik.TURNBULL_BANDS_B) is int
    assert zandrik._BANDS_MIN_N == 10 and zandrik._BANDS_P_DEG_MAX == 0.05


def test_import_loads_no_family_module_and_no_scipy_stats():
    code = ("import sys, quorvel.estimate.zandrik; "
            "print(sorted(m for m in sys.modules if m.startswith('quorvel.estimate.') or m == 'scipy.stats'))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "['quorvel.estimate.zandrik']"


TURNBULL_ROWS = [(100.0, 0.8, 0.2), (200.0, 0.5, 0.3), (300.0, 0.2, 0.3), (400.0, 0.0, 0.2)]


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("call, error, text", [
    (lambda: zandrik.analyze_survival(0.0), TypeError, "^failures must be a sequence of failure times, not float$"),
    (lambda: zandrik.analyze_survival((t for t in (1.0, 2.0))), TypeError,
     "^failures must be a sequence of failure times, not generator$"),
    (lambda: zandrik.analyze_survival([10.0, 20.0, 30.0, 40.0], np.array(["2020-01-01"], dtype="datetime64[D]")),
     TypeError, r"^censored\[0\] must be a real number, not datetime64$"),
    (lambda: zandrik.interval_id([0.0, 0.0, 100.0, np.complex128(5)], [100.0, 200.0, 300.0, None]), TypeError,
     "must be a real number"),
    (lambda: zandrik.interval_id_plot_points([], TURNBULL_ROWS + [(500.0, 0.0)]), ValueError,
     ("estimate.zandrik.turnbull_row_needs_three", 5, 2)),
    (lambda: zandrik.interval_id_plot_points([], [TURNBULL_ROWS[0], 7.0]), TypeError,
     "^Turnbull row 2 must be a sequence of three numbers"),
    (lambda: zandrik.interval_id_plot_points([], "abc"), TypeError, "^turnbull_rows must be a sequence of Turnbull rows"),
    (lambda: zandrik.interval_id_plot_points([], [(100.0, 0.8, None)]), TypeError,
     "^mass of Turnbull row 1 must be a real number, not NoneType$"),
], ids=["float failures", "generator failures", "date censored", "complex left", "row of two", "row a number",
        "rows a text", "mass None"])
def test_refusals_in_the_engine_words(call, error, text):
    # text: a pattern, or a catalogue key with its fields
    if isinstance(text, tuple):
        text = "^" + re.escape(tx(text[0]).format(*text[1:])) + "$"
    with pytest.raises(error, match=text):
        call()
