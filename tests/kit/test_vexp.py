"""The vector exponential of the numerics kit: within 2 ulp of the exact
exponential, exact special values, and the same values on every code path."""
import math

import mpmath
import numpy as np
import pytest

import quorvel._testkit as k


def ulps(got, want):
    return abs(got - want) / math.ulp(want)


@pytest.mark.parametrize("n", [0, 1, 3, 4, 5, 7, 8, 9, 17, 1001])
def test_values_within_two_ulp_on_every_path(n):
    rng = np.random.default_rng(n)
    x = np.concatenate([rng.uniform(-700.0, 709.0, n), [-708.0, 709.78, 0.0, -0.0, 1e-300, 0.5 * math.log(2)]])
    paths = k.exp_array_paths(x.tolist())
    assert "sse2" in paths and "auto" in paths
    for values in paths.values():
        assert values == paths["sse2"]
    for xi, got in zip(x, paths["auto"]):
        want = float(mpmath.exp(mpmath.mpf(float(xi))))
        assert ulps(got, want) <= 2.0, (xi, got, want)


def test_special_values_and_the_ends_of_the_range():
    x = [math.nan, math.inf, -math.inf, 710.0, 1e308, -1e308, -745.0, -720.0, -708.5, 709.7827128933839]
    for values in k.exp_array_paths(x).values():
        assert math.isnan(values[0])
        assert values[1:6] == [math.inf, 0.0, math.inf, math.inf, 0.0]
        # below -708 the C library's exp gives the subnormal results
        assert values[6:9] == [math.exp(-745.0), math.exp(-720.0), math.exp(-708.5)]
        assert values[9] == pytest.approx(math.exp(709.7827128933839), rel=4e-16)
