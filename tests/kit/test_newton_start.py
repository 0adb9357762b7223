"""The machinery behind the fits of many units: Nelder-Mead with floored
tolerances, from the stated start or from Newton's minimum (numerics kit),
and the vector kernels of the location-scale likelihood (through the private
test kit)."""
import math

import numpy as np
import pytest

from quorvel import _testkit as tk
from quorvel.estimate import mabrick

EPS = np.finfo(float).eps


# ---- Nelder-Mead from Newton's minimum ----

def _quadratic(a, b, c, scale=1.0):
    """f = a (x - 1)^2 + b (x - 1)(y + 2) + c (y + 2)^2 with its derivatives."""
    def f(x, y):
        return a * (x - 1) ** 2 + b * (x - 1) * (y + 2) + c * (y + 2) ** 2

    def taylor(x, y):
        return (f(x, y), [2 * a * (x - 1) + b * (y + 2), b * (x - 1) + 2 * c * (y + 2)], [2 * a, b, 2 * c], scale)
    return f, taylor


def test_a_search_starts_on_newtons_minimum_and_stops_on_its_first_test():
    f, taylor = _quadratic(3.0, 1.0, 2.0)
    r = tk.nelder_mead_from_newton(f, taylor, [5.0, 7.0], 1e-11, 1e-11, 40000)
    assert r["newton_ok"] and r["success"]
    assert r["newton_x"] == pytest.approx([1.0, -2.0], abs=1e-12)
    # Three vertices within half the tolerance of the minimum: evaluated once
    # each, and nothing more.
    assert r["nfev"] == 3
    assert r["x"] == pytest.approx([1.0, -2.0], abs=1e-11)


@pytest.mark.parametrize("bad", ["indefinite", "nan"])
def test_without_newtons_minimum_the_search_runs_from_the_start(bad):
    f, good = _quadratic(3.0, 1.0, 2.0)

    def taylor(x, y):
        v, g, h, s = good(x, y)
        if bad == "nan":
            return math.nan, g, h, s
        return v, g, [-1.0, 0.0, -1.0], s  # a maximum's curvature everywhere

    r = tk.nelder_mead_from_newton(f, taylor, [5.0, 7.0], 1e-8, 1e-8, 40000)
    plain = tk.nelder_mead(lambda v: f(*v), [5.0, 7.0], maxiter=40000, xatol=1e-8, fatol=1e-8)
    assert not r["newton_ok"]
    assert r["success"]
    # The search is the plain one from the start, iterate for iterate.
    assert (r["x"], r["nfev"]) == (plain["x"], plain["nfev"])


def test_the_floored_search_is_the_stated_search_with_its_floors():
    f, _ = _quadratic(3.0, 1.0, 2.0)
    for size in (1.0, 1e9):
        r = tk.nelder_mead_floored(f, [5.0, 7.0], 1e-11, 1e-11, 40000, size)
        plain = tk.nelder_mead(lambda v: f(*v), [5.0, 7.0], maxiter=40000,
                               xatol=max(1e-11, 4 * EPS * 7.0), fatol=max(1e-11, 4 * EPS * size))
        assert (r["x"], r["nfev"], r["success"]) == (plain["x"], plain["nfev"], plain["success"])


def test_tolerances_are_floored_at_four_units_of_rounding():
    assert tk.tolerance_floor(1e-11, 1e3) == 1e-11
    assert tk.tolerance_floor(1e-11, 1e7) == 4 * EPS * 1e7
    assert tk.tolerance_floor(1e-11, -1e7) == 4 * EPS * 1e7
    # An objective of size 1e12 cannot resolve 1e-11: the search that asks
    # for it on the floor meets the floor instead, from Newton's minimum.
    f, taylor = _quadratic(1e12, 0.0, 1e12, scale=1e12)
    r = tk.nelder_mead_from_newton(lambda x, y: f(x, y) + 1e12, taylor, [0.5, -1.5], 1e-11, 1e-11, 40000)
    assert r["success"] and r["nfev"] == 3


# ---- the vector kernels (on the kit's lane exp and log) ----

def test_log1p_of_the_kernels_lies_within_two_ulp_of_numpy():
    rng = np.random.default_rng(9)
    u = np.concatenate([rng.uniform(0, 1, 20000), 10.0 ** rng.uniform(-300, 0, 20000),
                        [0.0, 1.0, math.sqrt(2) - 1, np.nextafter(math.sqrt(2) - 1, 1), 1e-17, 5e-324]])
    lg = np.array(tk.ls_log1p_unit(list(u)))
    ref = np.log1p(u)
    assert np.all(np.abs(lg - ref) <= 2 * np.spacing(ref))


@pytest.mark.parametrize("kind", ["sev", "logistic"])
@pytest.mark.parametrize("failures", [True, False])
def test_every_code_path_gives_the_same_terms(kind, failures):
    rng = np.random.default_rng(5)
    # Scores from far below to far above the law's middle, past the
    # exponential's range, and a count that is not a multiple of four.
    y = list(np.concatenate([rng.normal(0, 3, 1001), [-2000.0, 2000.0, 0.3]]))
    paths = tk.ls_log_terms_paths(kind, failures, y, 0.3, 1.7)
    assert "sse2" in paths
    for name, terms in paths.items():
        assert np.array_equal(terms, paths["sse2"], equal_nan=True), name
    # And the terms are the law's, to a few ulp of the libm forms.
    z = (np.array(y) - 0.3) / 1.7
    with np.errstate(over="ignore"):
        if kind == "sev":
            ref = z - np.exp(z) - math.log(1.7) if failures else -np.exp(z)
        else:
            ref = z - 2 * np.logaddexp(0, z) - math.log(1.7) if failures else -np.logaddexp(0, z)
    assert np.allclose(paths["sse2"], ref, rtol=1e-14, atol=1e-14)
