"""Lists of numpy scalars are lists of the numbers they hold: the shared list
readers (a list of reals for the fits, float()-like reading of times, and the
Kaplan-Meier module's own reader) give the same answer for a list of numpy
scalars as for the list of Python numbers they hold, refuse the same items in
the same words, and read a list of numpy float64 (a float subclass) about as
fast as a list of floats."""
import math
import re
import time

import numpy as np
import pytest

from quorvel.estimate import hestrel, lindhove, zandrik

FAILURES = [1210.0, 1870.0, 2440.0, 2990.0, 3350.0, 4010.0, 4620.0, 5200.0, 5710.0, 6480.0]
CENSORED = [3000.0, 4500.0, 6000.0]

# one entry point per reader: to_reals, floats_like (held where it lies when
# it is an array), and the Kaplan-Meier table's own list reader
READERS = [
    ("fit_weibull_2p", lambda f, c: hestrel.fit_weibull_2p(f, c)),
    ("fit_weibull_3p", lambda f, c: lindhove.fit_weibull_3p(f, c)),
    ("km_estimate", lambda f, c: zandrik.km_estimate(f, c)),
]
KINDS = [np.float64, np.float32, np.float16, np.longdouble, np.int64, np.int32, np.int16, np.uint64, np.uint32,
         np.uint16, np.intc, np.longlong, np.ulonglong]


class Hours(float):
    """A float subclass of a caller's own."""


@pytest.mark.parametrize("kind", KINDS + [Hours], ids=lambda k: k.__name__)
@pytest.mark.parametrize("name, call", READERS, ids=[r[0] for r in READERS])
def test_a_list_of_numpy_scalars_reads_as_the_numbers_it_holds(name, call, kind):
    f, c = [kind(x) for x in FAILURES], [kind(x) for x in CENSORED]
    plain = [float(x) for x in f], [float(x) for x in c]
    assert call(f, c) == call(*plain)
    assert call(tuple(f), c) == call(*plain)


@pytest.mark.parametrize("name, call", READERS, ids=[r[0] for r in READERS])
def test_the_extremes_of_integer_scalars_read_as_float_does(name, call):
    # uint64's largest value and int64's smallest are not doubles: each reads
    # as float() of it (the nearest double), as an int of that value does
    f = [np.uint64(2**64 - 1), np.int64(-(2**63)), np.uint64(2**53 + 1)] + [np.float64(x) for x in FAILURES]
    ints = [int(x) for x in f[:3]] + FAILURES
    first = (outcome(lambda: call(f, [])), outcome(lambda: call(ints, [])))
    assert first[0] == first[1]


def outcome(call):
    try:
        return "returned", call()
    except Exception as e:  # noqa: BLE001 - compared as (type, text)
        return type(e), str(e)


@pytest.mark.parametrize("bad, python_bad", [
    (np.bool_(True), True), (np.complex128(1.0), 1 + 0j), (None, None), ("x", "x"),
])
@pytest.mark.parametrize("name, call", READERS, ids=[r[0] for r in READERS])
def test_an_item_that_is_no_number_is_refused_by_its_place(name, call, bad, python_bad):
    # among numpy scalars as among floats, with the same words and index
    f = [np.float64(x) for x in FAILURES]
    f[3] = bad
    got = outcome(lambda: call(f, CENSORED))
    want = outcome(lambda: call(FAILURES[:3] + [python_bad] + FAILURES[4:], CENSORED))
    assert got[0] != "returned" and got[0] is want[0]
    assert re.search(r"\[3\]|item 3", got[1]), got[1]
    if not isinstance(bad, np.generic):
        assert got == want


def test_an_integer_past_the_doubles_in_a_list_is_named():
    f = [np.float64(x) for x in FAILURES]
    f[2] = 10**400
    with pytest.raises(OverflowError, match=r"^failures\[2\] is an integer beyond the range"):
        zandrik.km_estimate(f, [])
    with pytest.raises(OverflowError, match=r"^failures is an integer beyond the range"):
        hestrel.fit_weibull_2p(f)


def cpu_best(fn, repeat=5):
    best = math.inf
    for _ in range(repeat):
        t0 = time.process_time()
        fn()
        best = min(best, time.process_time() - t0)
    return best


@pytest.mark.parametrize("name, call", [READERS[0], READERS[2]], ids=["fit_weibull_2p", "km_estimate"])
def test_a_list_of_numpy_float64_reads_about_as_fast_as_a_list_of_floats(name, call):
    # 2 x 10^5 whole-hour lives (a few thousand distinct times, so the
    # Kaplan-Meier table is small and reading the list is what is timed): a
    # list of numpy float64 scalars took 4 to 13 times as long as the list of
    # floats when each item went through the general number check
    arr = np.ceil(1000.0 * np.random.default_rng(5).weibull(1.8, 200_000))
    floats, scalars = arr.tolist(), list(arr)
    assert call(scalars, []) == call(floats, [])
    ratio = cpu_best(lambda: call(scalars, [])) / cpu_best(lambda: call(floats, []))
    assert ratio < 2.5, ratio
