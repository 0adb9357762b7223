"""The shared check that a fit's returned point is a minimum of its objective,
and the polish that goes on from a point that is not.

Objectives run in C++ where the kit has them (quorvel._testkit.objective);
the reference optimum and its covariance come from scipy and from closed
forms.
"""
import math

import numpy as np
import pytest
import scipy.optimize as so

from quorvel import _testkit as k

WEIBULL_DATA = list(np.random.default_rng(3).weibull(1.7, 30) * 100.0)


def weibull_optimum():
    f = lambda x: k.objective("weibull_nll", list(x), WEIBULL_DATA)
    r = so.minimize(f, [0.3, 4.0], method="Nelder-Mead", options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 20000})
    return r.x


def weibull_information(x):
    # The observed information of the Weibull likelihood in (ln beta, ln eta),
    # written out from its closed-form second derivatives.
    t = np.asarray(WEIBULL_DATA)
    b, e = math.exp(x[0]), math.exp(x[1])
    u = np.log(t) - x[1]
    z = np.exp(b * u)
    # d/d ln b and d/d ln e of l = sum(ln b - ln e + (b - 1) u - z)
    h_bb = np.sum(b * u * z + (b * u) ** 2 * z) - np.sum(b * u)  # -(d2 l / d lnb2)
    h_ee = np.sum(b * b * z)
    h_be = np.sum(b - b * z - b * b * u * z)
    return np.array([[h_bb, h_be], [h_be, h_ee]])


@pytest.mark.parametrize("scale", [1e-8, 1.0, 1e8])
def test_quadratic_covariance_follows_the_curvature_in_any_unit(scale):
    # One sharp and one flat coordinate; the unit of the second is scaled.
    # The covariance must come back as A^-1 (scaled as the unit) whatever
    # the sizes of the coordinates, where relative steps fail one way or
    # the other.
    A = np.array([[4e6, 1e2 / scale], [1e2 / scale, 1e-2 / scale**2]])
    xm = np.array([3.0, 7e4 * scale])
    f = lambda x: 0.5 * (np.asarray(x) - xm) @ A @ (np.asarray(x) - xm) + 25.0
    c = k.check_minimum(f, xm.tolist())
    assert c["ok"] and c["definite"] and c["failed"] == -1
    np.testing.assert_allclose(c["covariance"], np.linalg.inv(A), rtol=1e-6)


def test_weibull_likelihood_at_and_off_its_maximum():
    x = weibull_optimum()
    c = k.check_minimum("weibull_nll", list(x), data=WEIBULL_DATA)
    assert c["ok"]
    cov = np.linalg.inv(weibull_information(x))
    np.testing.assert_allclose(c["covariance"], cov, rtol=1e-5)
    # A point a tenth of a standard error off is not a maximum, and the
    # polish brings it back to scipy's optimum.
    se = np.sqrt(np.diag(cov))
    off = (x + 0.1 * se).tolist()
    assert not k.check_minimum("weibull_nll", off, data=WEIBULL_DATA)["ok"]
    r = k.polish_minimum("weibull_nll", off, data=WEIBULL_DATA)
    assert r["converged"] and r["moved"]
    np.testing.assert_allclose(r["x"], x, atol=1e-4 * se.min())


@pytest.mark.parametrize(
    "name, f, x, expect",
    [
        # A saddle: curvature positive along each axis but not definite.
        ("saddle", lambda x: x[0] ** 2 + x[1] ** 2 + 3.0 * x[0] * x[1], [0.0, 0.0], dict(definite=False, failed=-1)),
        # A maximum along the second axis: no positive curvature there.
        ("ridge", lambda x: x[0] ** 2 - x[1] ** 2, [0.0, 0.0], dict(failed=1, descent=True)),
        # Flat along the second axis (the objective ignores it).
        ("flat", lambda x: (x[0] - 1.0) ** 2, [1.0, 5.0], dict(failed=1, descent=False)),
        # Not finite at the point itself.
        ("nan", lambda x: math.nan, [1.0, 1.0], dict(failed=0)),
    ],
)
def test_points_that_are_not_minima_are_named(name, f, x, expect):
    c = k.check_minimum(f, x)
    assert not c["ok"]
    for key, value in expect.items():
        assert c[key] == value, (name, key, c[key])


def test_steps_stay_inside_a_domain_that_ends_near_the_point():
    # The objective is inf for x0 <= 0 and its minimum lies at 1e-9 with a
    # standard error of about 1e-10: the steps must shrink into the domain.
    f = lambda x: math.inf if x[0] <= 0 else (x[0] - 1e-9) ** 2 / 2e-20 + (x[1] - 2.0) ** 2
    c = k.check_minimum(f, [1e-9, 2.0])
    assert c["ok"]
    assert c["covariance"][0][0] == pytest.approx(1e-20, rel=1e-6)


def test_polish_along_an_edge_without_a_minimum():
    # The objective falls without end along x1 (a log-likelihood rising
    # without bound as a spread goes to 0): the polish goes down and says it
    # did not converge.
    f = lambda x: (x[0] - 1.0) ** 2 - math.log(x[1]) if x[1] > 0 else math.inf
    r = k.polish_minimum(f, [1.3, 2.0], max_steps=30)
    assert r["moved"] and not r["converged"] and r["steps"] == 30
    assert r["x"][1] > 1e6
    # Falling toward a finite limit instead (the supremum of a ridge), the
    # polish stops where less than the tolerance is left to gain, and the
    # variance along the edge dwarfs the distance travelled: the fitter
    # reads the edge from that.
    g = lambda x: (x[0] - 1.0) ** 2 + math.exp(min(x[1], 700.0))
    r = k.polish_minimum(g, [1.3, 0.0], max_steps=60)
    assert r["moved"] and r["x"][0] == pytest.approx(1.0, abs=1e-6)
    assert g(r["x"]) < 1e-6 and math.sqrt(r["covariance"][1][1]) > 100 * abs(r["x"][1])


def test_rounding_of_a_large_objective_sets_the_tolerances():
    # A value of 1e12 rounds at about 1e-3: the second differences are aimed
    # above that rounding and the point at the optimum still passes.
    f = lambda x: 1e12 + 0.5 * 1e4 * (x[0] - 2.0) ** 2 + 0.5 * (x[1] + 1.0) ** 2
    c = k.check_minimum(f, [2.0, -1.0], size=1e12)
    assert c["ok"]
    np.testing.assert_allclose(np.diag(c["covariance"]), [1e-4, 1.0], rtol=1e-3)
    assert c["gain_tol"] > 1e-6


@pytest.mark.parametrize("a", [1e-2, 1e-4, 1e-6, 1e-8])
def test_a_weakly_determined_minimum_far_from_quadratic_passes(a):
    # a (e^x - 1 - x) has its minimum at 0 with curvature a, but over the
    # steps that resolve that curvature its third and fourth derivatives
    # dominate (on the scale of a standard error they grow as a^-1/2): the
    # slope must still be judged 0 there. The curvature is the local one
    # where the objective is near quadratic over a hundredth of a standard
    # error, and of its order where it is not.
    f = lambda x: a * (math.exp(x[1]) - 1.0 - x[1]) + x[0] ** 2
    c = k.check_minimum(f, [0.0, 0.0])
    assert c["ok"]
    assert c["hessian"][1][1] == pytest.approx(a, rel=1e-2 if a >= 1e-4 else 9.0)
