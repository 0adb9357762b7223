"""The shared binding layer: records, error translation, argument conversion,
scipy's special functions and numpy's random streams as seen from C++."""
import dataclasses
import math
import pickle

import numpy as np
import pytest
import scipy.special as sc

import quorvel
from quorvel import _testkit as kit
from quorvel.text import TEXTS, tx


# ---- records ----

def test_plain_record_is_a_dataclass_with_fresh_defaults():
    a = kit.Sample("a", 1.5)
    b = kit.Sample("b", 2.5)
    assert dataclasses.is_dataclass(a)
    assert type(a).__module__ == "quorvel._testkit"
    assert [f.name for f in dataclasses.fields(a)] == ["name", "value", "count", "items", "notes"]
    a.items.append(1.0)
    assert b.items == [] and a.items == [1.0]
    assert dataclasses.replace(a, value=3.0).value == 3.0
    assert pickle.loads(pickle.dumps(a)) == a
    assert repr(b) == "Sample(name='b', value=2.5, count=0, items=[], notes=[])"


def test_record_round_trip_between_cpp_and_python():
    s = kit.Sample("x", 1.25, count=3, items=(1, 2.5, np.float64(4)), notes=["n"])
    out = kit.sample_roundtrip(s)
    assert out == kit.Sample("x", 2.5, 3, [2.0, 5.0, 8.0], ["n", "seen"])
    assert isinstance(out.items, list)
    with pytest.raises(TypeError):
        kit.sample_roundtrip(kit.Sample("x", "not a number"))


# ---- errors ----

def test_refusal_formats_the_catalogue_template():
    key = "estimate.durnop.module_r_has_no"
    with pytest.raises(ValueError) as e:
        kit.refuse(key, "pkg.mod", "thing")
    assert str(e.value) == tx(key).format("pkg.mod", "thing")


def test_unknown_catalogue_key_is_an_error():
    with pytest.raises(KeyError):
        tx("no.such.key")
    with pytest.raises(KeyError):
        kit.refuse("no.such.key")


@pytest.mark.parametrize("kind, exc", [
    ("ValueError", ValueError),
    ("OverflowError", OverflowError),
    ("ZeroDivisionError", ZeroDivisionError),
    ("TypeError", TypeError),
    ("RuntimeError", RuntimeError),
    ("AttributeError", AttributeError),
    ("IndexError", IndexError),
    ("LinAlgError", np.linalg.LinAlgError),
])
def test_error_classes_reach_python_as_their_own_type(kind, exc):
    with pytest.raises(exc, match="^boom$"):
        kit.raise_error(kind, "boom")


@pytest.mark.parametrize("kind, exc", [
    ("std::bad_cast", TypeError),
    ("std::length_error", MemoryError),
    ("std::bad_alloc", MemoryError),
    ("some other kind", RuntimeError),  # a std::logic_error
])
def test_cpp_library_exceptions_reach_python_without_their_cpp_text(kind, exc):
    with pytest.raises(exc) as e:
        kit.raise_error(kind, "boom")
    assert not any(w in str(e.value) for w in ("std::", "bad_cast", "max_size", "unknown kind"))


def test_key_error_carries_the_key():
    with pytest.raises(KeyError) as e:
        kit.raise_error("KeyError", "beta")
    assert e.value.args == ("beta",)


def test_catalogue_has_one_language_table():
    assert set(TEXTS) == {"en"}
    assert all(isinstance(v, str) for v in TEXTS["en"].values())


# ---- argument conversion ----

@pytest.mark.parametrize("value, expected", [
    (3, 3.0), (2.5, 2.5), (np.float32(0.5), 0.5), (np.int64(7), 7.0), (True, 1.0),
])
def test_to_real_accepts_numbers(value, expected):
    assert kit.to_real(value) == expected


@pytest.mark.parametrize("value", ["1.0", None, [1.0], b"1", object()])
def test_to_real_refuses_non_numbers(value):
    with pytest.raises(TypeError):
        kit.to_real(value)


def test_to_real_keeps_pythons_overflow_for_huge_ints():
    with pytest.raises(OverflowError):
        kit.to_real(10 ** 400)


def test_int_and_bool_are_told_apart():
    assert kit.is_int(3) and kit.is_int(np.int32(3))
    assert not kit.is_int(True) and not kit.is_int(3.0)
    assert kit.is_real(3.0) and kit.is_real(3) and not kit.is_real(True)
    assert kit.to_int(5) == 5
    for bad in (True, 5.0, "5"):
        with pytest.raises(TypeError):
            kit.to_int(bad)
    with pytest.raises(OverflowError):
        kit.to_int(2 ** 70)


@pytest.mark.parametrize("value", [[1, 2.5, 3], (1, 2.5, 3), np.array([1, 2.5, 3]), np.array([1, 2, 3], dtype=np.int32)])
def test_to_reals_accepts_lists_tuples_and_arrays(value):
    assert kit.to_reals(value) == [float(v) for v in value]


@pytest.mark.parametrize("value", [
    "123", [1, "2"], [[1, 2], [3, 4]], np.zeros((2, 2)), {1: 2}, 5, None, np.array(["a"]), [1, None],
])
def test_to_reals_refuses_hostile_input(value):
    with pytest.raises(TypeError):
        kit.to_reals(value)


def test_to_reals_survives_items_that_change_the_list():
    # an item's own Python code (__float__, __class__) runs during the
    # conversion; emptying the list there once freed the storage being read
    class Shrinking(np.float32):
        def __float__(self):
            values.clear()
            return 7.0

    values = [Shrinking(1.0)] + [i + 0.5 for i in range(200)]
    assert kit.to_reals(values) == [7.0] + [i + 0.5 for i in range(200)]

    class BadClass:
        @property
        def __class__(self):
            raise RuntimeError("no class")

    # the error of the item is the error seen, not a silent "not a number"
    with pytest.raises(RuntimeError, match="no class"):
        kit.to_reals([BadClass(), 1.0])


def test_to_reals_on_non_contiguous_and_empty_arrays():
    a = np.arange(10.0)[::3]
    assert kit.to_reals(a) == [0.0, 3.0, 6.0, 9.0]
    assert kit.to_reals([]) == []
    assert kit.to_reals(np.array([])) == []


# ---- special functions: scipy's own digits ----

@pytest.mark.parametrize("name, args, ref", [
    ("ndtr", (1.3,), sc.ndtr),
    ("ndtri", (0.9,), sc.ndtri),
    ("ndtri", (0.975,), sc.ndtri),
    ("log_ndtr", (-40.0,), sc.log_ndtr),
    ("gamma", (4.5,), sc.gamma),
    ("gammaln", (123.4,), sc.gammaln),
    ("digamma", (2.5,), sc.digamma),
    ("gammainc", (2.5, 1.7), sc.gammainc),
    ("gammaincc", (2.5, 1.7), sc.gammaincc),
    ("gammaincinv", (3.0, 0.4), sc.gammaincinv),
    ("gammainccinv", (3.0, 0.4), sc.gammainccinv),
    ("expit", (0.3,), sc.expit),
    ("logit", (0.3,), sc.logit),
    ("erf", (0.4,), sc.erf),
    ("erfinv", (0.4,), sc.erfinv),
    ("betainc", (2.0, 3.0, 0.4), sc.betainc),
    ("betaincinv", (2.0, 3.0, 0.4), sc.betaincinv),
    ("chdtr", (4.0, 3.3), sc.chdtr),
    ("chdtrc", (4.0, 3.3), sc.chdtrc),
    ("chdtri", (4.0, 0.05), sc.chdtri),
    ("fdtr", (3.0, 7.0, 1.9), sc.fdtr),
    ("fdtrc", (3.0, 7.0, 1.9), sc.fdtrc),
    ("fdtri", (3.0, 7.0, 0.95), sc.fdtri),
    ("stdtr", (5.0, 1.2), sc.stdtr),
    ("stdtrit", (5.0, 0.975), sc.stdtrit),
    ("bdtr", (3, 10, 0.3), sc.bdtr),
    ("bdtrc", (3, 10, 0.3), sc.bdtrc),
    ("bdtri", (3, 10, 0.6), sc.bdtri),
    ("pdtr", (3.0, 2.2), sc.pdtr),
    ("pdtrc", (3.0, 2.2), sc.pdtrc),
    ("pdtri", (3.0, 0.6), sc.pdtri),
    ("pdtrik", (0.6, 2.2), sc.pdtrik),
])
@pytest.mark.filterwarnings("ignore:non-integer arg n:DeprecationWarning")
def test_special_functions_equal_scipy_bit_for_bit(name, args, ref):
    assert kit.special(name, *args) == float(ref(*args))


def test_normal_quantile_digits():
    # The figure the engine must reproduce: the normal quantile at 0.90.
    assert kit.special("ndtri", 0.95) == 1.6448536269514722


# ---- random streams: numpy's own draws ----

DRAWS = [
    ("random", None),
    ("standard_normal", None),
    ("weibull", [1.7]),
    ("weibull", [0.4]),
    ("gamma", [2.5, 3.0]),
    ("gamma", [0.3, 1.0]),
    ("integers", [0, 10]),
    ("integers", [-5, 2 ** 40]),
    ("exponential", [2.0]),
    ("normal", [1.0, 2.0]),
    ("uniform", [2.0, 5.0]),
    ("lognormal", [0.5, 0.8]),
    ("poisson", [3.5]),
    ("binomial", [20, 0.3]),
]


def _numpy_draws(gen, method, n, params):
    f = getattr(gen, method)
    args = params or []
    return [float(f(*args)) for _ in range(n)]


@pytest.mark.parametrize("seed", [0, 20260807, 12345678901234567890])
@pytest.mark.parametrize("method, params", DRAWS)
def test_cpp_draws_equal_numpys(seed, method, params):
    ours = kit.draw(np.random.default_rng(seed), method, 200, params)
    theirs = _numpy_draws(np.random.default_rng(seed), method, 200, params)
    assert ours == theirs


def test_draws_continue_the_generators_stream():
    g = np.random.default_rng(7)
    first = kit.draw(g, "random", 3)
    after = g.random()
    ref = np.random.default_rng(7)
    assert first == [ref.random() for _ in range(3)]
    assert after == ref.random()


@pytest.mark.parametrize("spawn_key", [[], [3], [1, 4]])
@pytest.mark.parametrize("method, params", [("random", None), ("standard_normal", None), ("weibull", [2.0]), ("gamma", [1.5, 2.0]), ("integers", [0, 1000])])
def test_seed_sequence_with_spawn_key(spawn_key, method, params):
    ours = kit.draw_seeded(20260825, spawn_key, method, 50, params)
    ss = np.random.SeedSequence(20260825, spawn_key=tuple(spawn_key))
    theirs = _numpy_draws(np.random.Generator(np.random.PCG64(ss)), method, 50, params)
    assert ours == theirs


def test_draw_refuses_something_that_is_not_a_generator():
    with pytest.raises(TypeError):
        kit.draw(np.random.RandomState(1), "random", 1)
    with pytest.raises(TypeError):
        kit.draw(None, "random", 1)


def test_package_tree_is_importable():
    import quorvel.core
    import quorvel.core.predict
    import quorvel.core.predict.standards
    import quorvel.estimate
    assert quorvel.__name__ == "quorvel"


def test_first_calls_from_many_threads_at_once():
    # Fits that release the GIL call back into Python (math.gamma, scipy's quad,
    # numpy.argsort) from C++; every object they need is looked up at import,
    # so threads starting together never wait on a half-made lookup.
    import subprocess
    import sys
    code = """
import threading
from quorvel.estimate.durnop import Durnop, renewal_function, age_replacement
from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped
barrier = threading.Barrier(8)
errors = []
def work(i):
    try:
        barrier.wait()
        m = fit_weibull_2p([10.0 + i, 20, 30, 40, 55, 70], [80.0])
        m.mttf()
        renewal_function(m, 50.0)
        age_replacement(m, 1.0, 10.0)
        fit_weibull_grouped([(0, 20, 2, 0), (20, 40, 3, 1), (40, 80, 2, 2)])
    except Exception as e:
        errors.append(repr(e))
threads = [threading.Thread(target=work, args=(i,)) for i in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print("errors", errors)
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "errors []"


# ---- the input forms a Python user passes ----

import array  # noqa: E402
import collections  # noqa: E402

import pandas as pd  # noqa: E402

import quorvel.core.sorvane as sorvane  # noqa: E402
import quorvel.estimate.durnop as durnop  # noqa: E402
import quorvel.estimate.exponential as exponential  # noqa: E402
import quorvel.estimate.brastel as brastel  # noqa: E402
import quorvel.estimate.fardune as fardune  # noqa: E402
import quorvel.estimate.hestrel as hestrel  # noqa: E402
import quorvel.estimate.kestrune as kestrune  # noqa: E402
import quorvel.estimate.nolvace as nolvace  # noqa: E402
import quorvel.estimate.selvane as selvane  # noqa: E402
import quorvel.estimate.probit as probit  # noqa: E402
import quorvel.estimate.zandrik as zandrik  # noqa: E402
import quorvel.core.quillet as quillet  # noqa: E402


class Seq:
    """A sequence class of a caller's own: __len__ and __getitem__ only."""

    def __init__(self, values):
        self.values = list(values)

    def __len__(self):
        return len(self.values)

    def __getitem__(self, i):
        return self.values[i]


class OddNdim(np.ndarray):
    ndim = "two"  # a subclass may say anything; the buffer tells the truth


VALUES = [16, 34, 53, 75, 93, 120]


@pytest.mark.parametrize("value", [
    range(16, 17), range(3, 30, 4),
    array.array("d", VALUES), array.array("l", VALUES), array.array("i", VALUES), array.array("f", VALUES),
    array.array("B", VALUES), array.array("H", VALUES),
    memoryview(array.array("q", VALUES)),
    pd.Series(VALUES), pd.Series(VALUES, dtype=float), pd.Series(VALUES, index=list("abcdef")),
    collections.deque(VALUES), Seq(VALUES),
    np.array(VALUES)[::-2], np.array(VALUES, dtype=">f8"), np.array(VALUES, dtype=np.float16),
    np.array(VALUES, dtype=np.uint64), np.array(VALUES, dtype=object), np.array(VALUES).view(OddNdim),
])
def test_to_reals_takes_any_one_dimensional_sequence_of_reals(value):
    assert kit.to_reals(value) == [float(v) for v in list(value)]


@pytest.mark.parametrize("value, text", [
    ([1.0, 2.0, "x"], "item 2 is str"),  # items are named by their Python index
    ((None, 1.0), "item 0 is NoneType"),
    (Seq([1.0, 2.0, 3.0, [4.0]]), "item 3 is list"),
    (pd.Series([1.0, "a"]), "item 1 is str"),
    (np.array([True, False]), "not bools"),
    ([True, 2.0, 3.0], "item 0 is bool"),  # a bool is no measurement, in a list as in an array
    ((1.0, np.bool_(False)), "item 1 is bool"),
    (pd.Series([1.0, True], dtype=object), "item 1 is bool"),
    (np.array([1 + 2j]), "not complex numbers"),
    (np.array(["a", "b"]), "must hold real numbers"),
    (np.zeros((2, 2)), "one-dimensional"),
    (np.zeros((2, 2)).view(OddNdim), "one-dimensional"),
    (np.float64(3.0), "one-dimensional"),
    (bytearray(b"ab"), "one-dimensional"),
    ({1.0, 2.0}, "one-dimensional"),
    (iter([1.0, 2.0]), "one-dimensional"),
])
def test_to_reals_refusals_name_the_item_from_0(value, text):
    with pytest.raises(TypeError, match=text):
        kit.to_reals(value)


@pytest.mark.parametrize("form", [list, tuple, np.array, pd.Series, lambda v: array.array("d", v), Seq])
def test_entry_points_take_every_form_alike(form):
    f, c = [16.0, 34.0, 53.0, 75.0, 93.0, 120.0], [50.0, 110.0]
    assert hestrel.fit_weibull_2p(form(f), form(c)) == hestrel.fit_weibull_2p(f, c)
    assert durnop.median_ranks(form(f), form(c)) == durnop.median_ranks(f, c)
    t = list(1000.0 * np.random.default_rng(2).weibull(2.0, 30))
    assert hestrel.fit_weibull_sdm(form(t)) == hestrel.fit_weibull_sdm(t)
    assert sorvane.complete_data(form(f)) == sorvane.complete_data(f)


F6 = [16.0, 34.0, 53.0, 75.0, 93.0, 120.0]


@pytest.mark.parametrize("call, name", [
    (lambda v: hestrel.fit_weibull_2p(v), "failures"),
    (lambda v: hestrel.fit_weibull_2p(F6, v), "censored"),
    (lambda v: sorvane.complete_data(v), "times"),
    (lambda v: durnop.median_ranks(v, None), "failures"),
    (lambda v: fardune.fit_sev(v), "times"),
    (lambda v: nolvace.fit_logistic(v), "times"),
    (lambda v: kestrune.fit_loglogistic(v), "times"),
    (lambda v: selvane.fit_lognormal_2p(v), "failures"),
    (lambda v: brastel.fit_gamma_2p(v), "failures"),
    (lambda v: probit.fit_probit(v, [20] * 6, [1, 3, 6, 10, 14, 18]), "stress"),
    (lambda v: probit.fit_probit([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [20] * 6, v), "events"),
    (lambda v: zandrik.km_estimate(v, []), "failures"),
    (lambda v: zandrik.turnbull_estimate([0.0] * 6, v), "right"),
    (lambda v: quillet.repair_cdf("exponential", 5.0, 0.5, v), "t"),
])
@pytest.mark.parametrize("form", [
    lambda v: [True] + v[1:], lambda v: v[:-1] + [np.bool_(True)], lambda v: np.array(v) > 50.0,
])
def test_entry_points_refuse_bools_among_measurements(call, name, form):
    # [True, 2., 3.] was fitted as [1., 2., 3.]
    with pytest.raises(TypeError, match=name):
        call(form(F6))


ROWS = [(0, 100, 3, 2), (100, 200, 4, 1), (200, 300, 2, 0), (300, 400, 2, 1), (400, 500, 1, 0)]


GROUPED = ["start", "end", "failed", "censored"]


def _frame(columns):
    """The rows as a DataFrame: with the documented names in the order given,
    numbered columns (None), or documented names plus another column."""
    if columns is None:
        return pd.DataFrame(ROWS)
    if columns == "extra":
        return pd.DataFrame(ROWS, columns=GROUPED).assign(unit="pump")[["unit"] + GROUPED[::-1]]
    return pd.DataFrame(ROWS, columns=GROUPED)[columns]


@pytest.mark.parametrize("columns", [GROUPED, ["start", "end", "censored", "failed"], GROUPED[::-1], None, "extra"])
def test_a_dataframe_of_grouped_rows_is_read_by_its_column_names(columns):
    df = _frame(columns)
    assert hestrel.fit_weibull_grouped(df) == hestrel.fit_weibull_grouped(ROWS)
    assert exponential.fit_exponential_grouped(df) == exponential.fit_exponential_grouped(ROWS)
    assert durnop.validate_grouped_rows(df) == durnop.validate_grouped_rows(ROWS)
    assert durnop.life_table_points(df) == durnop.life_table_points(ROWS)
    assert hestrel.fit_weibull_grouped_regression(df) == hestrel.fit_weibull_grouped_regression(ROWS)
    cdf = durnop.Durnop("weibull", {"beta": 1.5, "eta": 200.0}, 1.5).cdf
    assert durnop.grouped_negll(df, cdf) == durnop.grouped_negll(ROWS, cdf)
    # row numbers in refusals still count from 1, as for a list
    bad = pd.DataFrame([(0, 100, 3, 2), (200, 100, 1, 0)], columns=GROUPED)
    with pytest.raises(ValueError) as e:
        hestrel.fit_weibull_grouped(bad[columns] if isinstance(columns, list) else bad)
    assert str(e.value) == tx("estimate.hestrel.interval_row_end_must").format(2, 200, 100)


def test_a_grouped_frame_in_another_order_is_not_read_by_position():
    # The censored and failed columns swapped: read by position, this frame
    # fitted the 4 censored units as failures where the rows hold 12 failures.
    swapped = pd.DataFrame(ROWS, columns=GROUPED)[["start", "end", "censored", "failed"]]
    fit = hestrel.fit_weibull_grouped(swapped)
    assert fit.r_failures == 12 and fit == hestrel.fit_weibull_grouped(ROWS)
    assert fit != hestrel.fit_weibull_grouped(list(swapped.itertuples(index=False, name=None)))


GROUPED_READERS = [
    hestrel.fit_weibull_grouped, hestrel.fit_weibull_grouped_regression, hestrel.grouped_plot_points,
    exponential.fit_exponential_grouped, durnop.validate_grouped_rows, durnop.life_table_points,
    durnop.grouped_plot_points, selvane.fit_lognormal_grouped, brastel.fit_gamma_grouped, fardune.fit_sev_grouped,
    fardune.validate_grouped_rows, nolvace.fit_logistic_grouped, kestrune.fit_loglogistic_grouped,
    lambda rows: durnop.grouped_negll(rows, durnop.Durnop("weibull", {"beta": 1.5, "eta": 200.0}, 1.5).cdf),
]


@pytest.mark.parametrize("reader", GROUPED_READERS)
@pytest.mark.parametrize("columns", [["a", "b", "c", "d"], [3, 2, 1, 0], ["start", "end", "failed", "Censored"],
                                     ["start", "end", "failed", "censored", "failed"]])
def test_a_grouped_frame_with_other_column_names_is_refused_naming_the_columns(reader, columns):
    rows = [r + (0,) * (len(columns) - 4) for r in ROWS]
    df = pd.DataFrame(rows, columns=columns)
    with pytest.raises(ValueError) as e:
        reader(df)
    assert str(e.value) == tx("estimate.durnop.frame_columns_must_be").format(", ".join(GROUPED), list(columns))


@pytest.mark.parametrize("reader", GROUPED_READERS)
def test_every_grouped_reader_reads_a_frame_by_name(reader):
    assert reader(_frame(GROUPED[::-1])) == reader(ROWS)


def test_interval_rows_of_the_mixed_fit_are_read_by_name():
    f = [50.0, 120.0, 300.0, 410.0]
    by_name = pd.DataFrame({"hi": [80.0, 200.0], "lo": [10.0, 100.0]})
    assert selvane.fit_lognormal_mixed(f, None, by_name) == selvane.fit_lognormal_mixed(f, None, [(10.0, 80.0),
                                                                                                  (100.0, 200.0)])
    with pytest.raises(ValueError, match="lo, hi"):
        selvane.fit_lognormal_mixed(f, None, pd.DataFrame({"a": [10.0], "b": [80.0]}))


# ---- hostile arguments that once reached C++ casts ----

def test_text_with_a_lone_surrogate_is_just_an_unknown_name():
    lone = "\udcff"
    # a kind outside the nine is refused, named as it is
    for params in ({"beta": 2.0}, {lone: 1.0, "lambda": 0.5}):
        with pytest.raises(ValueError) as e:
            durnop.Durnop(lone, params, 1.0).reliability(1.0)
        assert str(e.value) == tx("estimate.durnop.model_kind_unknown").format(lone)
    with pytest.raises(ValueError, match=tx("core.sorvane.lam_method_must_be")):
        sorvane.chi_square_gof(list(range(1, 40)), lam_method=lone)
    with pytest.raises(ValueError, match=tx("core.sorvane.truncation_must_be_time")):
        sorvane.repairable_unit([1.0, 2.0, 4.0, 8.0], 10.0, truncation=lone)
    with pytest.raises(ValueError, match="Unknown plotting position"):
        hestrel.fit_weibull_rank([1.0, 2.0, 3.0], lone)


def test_numpy_integers_beyond_64_bits_signed_and_failing_truth_tests():
    m = durnop.Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    with pytest.raises(ValueError, match=tx("estimate.durnop.renewal_grid_count_must.2").format(20000)):
        durnop.renewal_function(m, 10.0, np.uint64(2**63))
    # an array of two items has no single truth value: a TypeError naming the
    # array (numpy's own ValueError text once passed through), not SystemError
    with pytest.raises(TypeError, match="truth value must be true or false, not an array"):
        sorvane._chi2_limits_lambda(3, 100.0, 0.1, np.array([1, 2]))
