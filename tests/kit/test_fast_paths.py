"""The fast paths under the fits: the vector exponential and its power sums,
whole-array input checks, arrays read in place, numpy's sort, and scipy and
numpy.random loaded on first use rather than at import."""
import math
import re
import subprocess
import sys

import numpy as np
import pytest

from quorvel import _testkit as k
from quorvel.core.sorvane import complete_data, failure_censored, time_censored
from quorvel.estimate.durnop import _prep
from quorvel.estimate.hestrel import fit_weibull_2p
from quorvel.text import tx


def ulps(a, b):
    return abs(a - b) / math.ulp(b) if b else abs(a) / 5e-324


# ---- the exponential kernel and the power sums ----

def test_kernel_exponential_within_two_ulp_of_libm():
    # One value at a time: W = exp(b l) as the kernel computes it, against
    # Python's math.exp (libm) on the same product b * l.
    rng = np.random.default_rng(11)
    ls = np.concatenate([-np.logspace(-12, math.log10(707.9), 3000), [0.0, -1e-300, -0.5 * math.log(2)]])
    for lv, b in zip(ls, rng.uniform(0.5, 1.0, ls.size)):
        x = b * lv
        got = k.weibull_power_sums([lv], b, 1)[0]
        assert ulps(got, math.exp(x)) <= 2, (lv, b)


@pytest.mark.parametrize("lv", [-708.0, -708.5, -745.0, -1e6])
def test_kernel_terms_below_exp_minus_708_are_zero(lv):
    assert k.weibull_power_sums([lv, 0.0], 1.0, 4) == [1.0, 0.0, 0.0, 0.0]


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 9, 15, 16, 17, 1001])
@pytest.mark.parametrize("moments", [1, 2, 3, 4])
def test_power_sums_against_exact_sums(n, moments):
    # Every length around the eight-value stride and its four-lane tail.
    rng = np.random.default_rng(n)
    lv = -rng.exponential(2.0, n)
    b = 1.3
    got = k.weibull_power_sums(lv.tolist(), b, moments)
    e = [math.exp(b * x) for x in lv]
    for j in range(moments):
        want = math.fsum(ei * x**j for ei, x in zip(e, lv))
        assert got[j] == pytest.approx(want, rel=1e-14, abs=1e-300)


@pytest.mark.parametrize("n", [1, 7, 8, 13, 64, 1003])
def test_every_code_path_gives_the_same_sums_to_the_bit(n):
    # The fit's digits must not depend on the processor: the four-lane and
    # eight-lane paths add the same terms in the same order.
    lv = -np.random.default_rng(n).exponential(3.0, n)
    lv[::5] = 0.0
    for moments in (1, 4):
        paths = k.weibull_power_sums_paths(lv.tolist(), 0.9, moments)
        assert "sse2" in paths
        assert all(v == paths["sse2"] for v in paths.values()), paths
        assert k.weibull_power_sums(lv.tolist(), 0.9, moments) == paths["sse2"]


# ---- whole-array checks ----

BAD = [math.nan, math.inf, -math.inf, -1.0, 0.0]


@pytest.mark.parametrize("pos", [0, 7, 8, 1023, 1024, 1031, 2047, 2999])
@pytest.mark.parametrize("bad", BAD)
def test_one_bad_value_anywhere_is_refused(pos, bad):
    # Positions at the start and end of the eight-value strides, of the
    # 1024-value blocks and of the scalar tail.
    t = np.linspace(1.0, 2.0, 3000)
    t[pos] = bad
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.sorvane.failure_times_must_be")) + "$"):
        complete_data(t)
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.sorvane.failure_times_must_lie")) + "$"):
        time_censored(t, 5000, 3.0)
    with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.durnop.all_times_must_be")) + "$"):
        fit_weibull_2p(np.linspace(1.0, 2.0, 10), t)
    # Without the sign test only NaN and infinities are refused.
    if bad in (-1.0, 0.0):
        _prep(t[:5], t, positive=False)
    else:
        with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.durnop.all_times_must_be")) + "$"):
            _prep(t[:5], t, positive=False)


@pytest.mark.parametrize("pos", [0, 1023, 2999])
def test_time_beyond_the_test_end_is_refused(pos):
    t = np.linspace(1.0, 2.0, 3000)
    assert time_censored(t, 5000, 2.0).ttt == pytest.approx(t.sum() + 2000 * 2.0, rel=1e-15)
    t[pos] = np.nextafter(2.0, 3.0)
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.sorvane.failure_times_must_lie")) + "$"):
        time_censored(t, 5000, 2.0)


def test_largest_finite_values_pass():
    big = np.full(2003, np.finfo(float).max)
    f, c = _prep(big, big)
    assert f.size == c.size == 2003 and f[0] == np.finfo(float).max


# ---- arrays read in place ----

BASE = np.random.default_rng(3).uniform(1.0, 1000.0, 1001)


@pytest.mark.parametrize("arr", [
    BASE,
    np.repeat(BASE, 2)[::2],          # strided
    BASE.astype(">f8"),               # big-endian
    BASE.astype(np.float32),
    np.round(BASE).astype(np.int64),
    np.ma.masked_array(BASE),         # a subclass
])
def test_estimators_on_arrays_equal_lists(arr):
    ro = np.array(arr)
    ro.flags.writeable = False
    as_list = np.asarray(arr, dtype=float).tolist()
    want = complete_data(as_list)
    assert complete_data(arr) == want
    assert complete_data(ro) == want
    assert time_censored(arr, 2000, 1000.0) == time_censored(as_list, 2000, 1000.0)
    assert failure_censored(arr, 2000) == failure_censored(as_list, 2000)


@pytest.mark.parametrize("n", [1, 7, 8, 129, 1000, 4099])
def test_totals_are_numpys_sums(n):
    # The check rides along the pairwise summation without changing it.
    t = np.random.default_rng(n).uniform(0.5, 2000.0, n)
    assert complete_data(t).ttt == float(np.sum(t))
    assert time_censored(t, n + 3, 2000.0).ttt == float(np.sum(t)) + 3 * 2000.0


def test_complete_data_array_shape_refused():
    with pytest.raises(TypeError, match="one-dimensional"):
        complete_data(np.ones((2, 2)))
    with pytest.raises(ValueError):
        complete_data(np.array([], dtype=float))


# ---- numpy's sort ----

def test_prepared_times_are_sorted_as_numpy_sorts():
    rng = np.random.default_rng(5)
    f = np.round(rng.normal(size=5000), 2)
    f[::97] = -0.0
    c = rng.normal(size=3000)
    pf, pc = _prep(f, c, positive=False)
    np.testing.assert_array_equal(pf, np.sort(f))
    np.testing.assert_array_equal(pc, np.sort(c))


# ---- scipy on first use ----

MODULES = ["quorvel.estimate.durnop", "quorvel.estimate.hestrel", "quorvel.estimate.exponential",
           "quorvel.estimate.yelmund", "quorvel.core.sorvane"]


def run(code):
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def test_import_loads_neither_scipy_nor_numpy_random():
    code = f"""
import sys
for name in {MODULES!r}:
    __import__(name)
print(sorted(m for m in sys.modules if m == "scipy" or m.startswith("scipy.") or m == "numpy.random"))
from quorvel.estimate.hestrel import fit_weibull_2p
m = fit_weibull_2p([10.0, 20, 30, 45])
from quorvel.estimate.durnop import age_replacement
age_replacement(m, 1.0, 10.0)
print("scipy.special" in sys.modules, "scipy.integrate" in sys.modules)
"""
    assert run(code).splitlines() == ["[]", "True True"]


def test_missing_scipy_still_fails_the_import():
    code = """
import sys
sys.modules["scipy"] = None   # as if scipy were not installed
try:
    import quorvel.estimate.hestrel
except ImportError as e:
    cause = e.__cause__ or e
    print(type(cause).__name__, cause.name, cause)
"""
    assert run(code) == "ModuleNotFoundError scipy No module named 'scipy'"


def test_a_missing_capsule_fails_the_first_use_with_a_clear_message():
    # A scipy whose cython_special lacks the functions: the import still
    # works, the first call that needs one fails with ImportError naming it,
    # raised from a fit that runs without the GIL.
    code = """
import sys, types
fake = types.ModuleType("scipy.special.cython_special")
fake.__pyx_capi__ = {}
sys.modules["scipy.special.cython_special"] = fake
from quorvel.estimate.hestrel import fit_weibull_2p
try:
    fit_weibull_2p([10.0, 20, 30, 45])
except ImportError as e:
    print(e)
"""
    assert run(code).startswith("quorvel needs scipy's compiled special function 'ndtr'")
