"""The numerics kit against the scipy and numpy routines it reproduces.

Objectives and integrands run in C++ (quorvel._testkit.objective/integrand);
scipy is handed the very same functions, so any difference comes from the
algorithms, and iterates, counts and results are compared for equality.
"""
import math
import warnings

import numpy as np
import pytest
import scipy.integrate as si
import scipy.optimize as so

from quorvel import _testkit as k

WEIBULL_DATA = list(np.random.default_rng(3).weibull(1.7, 30) * 100.0)
BIG_WEIBULL = list(np.random.default_rng(4).weibull(0.8, 2000) * 5000.0)


def cpp(name, data=None):
    return lambda x: k.objective(name, list(x), data)


# ---------------------------------------------------------------- Nelder-Mead

NM_PROBLEMS = [
    ("rosenbrock", [-1.2, 1.0], None),
    ("rosenbrock", [0.0, 0.0, 0.0, 0.0], None),  # zero start: 0.00025 steps
    ("quadratic", [0.0, 0.0, 0.0], None),  # scales 1, 100, 10^4
    ("weibull_nll", [0.3, 4.0], WEIBULL_DATA),
    ("weibull_nll", [0.0, 8.0], BIG_WEIBULL),
    ("nan_wall", [1.5, 0.0], None),  # NaN beyond x0 > 2, minimum on the far side
    ("flat", [1.0, 2.0], None),
]
NM_OPTIONS = [
    {},
    {"xatol": 1e-10, "fatol": 1e-12},  # the likelihood fits' settings
    {"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000},
    {"xatol": 1e-11, "fatol": 1e-11, "maxiter": 40000},
    {"adaptive": True, "xatol": 1e-8, "fatol": 1e-10},
    {"maxfev": 37},  # the limit falls in the middle of an iteration
    {"maxiter": 5},
    {"maxiter": math.inf},  # maxfev falls back to 200 n
    {"maxfev": 2},  # the limit falls inside the initial simplex
]


@pytest.mark.parametrize("name,x0,data", NM_PROBLEMS)
@pytest.mark.parametrize("opts", NM_OPTIONS, ids=str)
def test_nelder_mead_matches_scipy(name, x0, data, opts):
    ref = so.minimize(cpp(name, data), x0, method="Nelder-Mead", options=opts)
    got = k.nelder_mead(name, x0, data=data, **opts)
    assert got["x"] == list(ref.x)
    assert got["fun"] == ref.fun or (math.isnan(got["fun"]) and math.isnan(ref.fun))
    assert (got["nit"], got["nfev"], got["status"], got["success"]) == (ref.nit, ref.nfev, ref.status, ref.success)
    assert got["message"] == ref.message
    assert np.array_equal(np.array(got["final_simplex"]), ref.final_simplex[0])


@pytest.mark.parametrize("bounds,x0", [
    ([(0.0, 0.5), (None, None)], [-1.2, 1.0]),  # x0 outside: clipped
    ([(-2.0, 1.0), (-1.0, 0.9)], [-1.2, 0.9]),  # simplex vertex above ub: reflected
    ([(0.2, 0.2), (0.0, 3.0)], [0.2, 1.0]),  # a coordinate pinned
    ([(-0.5, 0.8)], [0.0, 0.0]),  # one pair for every coordinate
])
def test_nelder_mead_bounds_match_scipy(bounds, x0):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = so.minimize(cpp("rosenbrock"), x0, method="Nelder-Mead", bounds=bounds,
                          options={"xatol": 1e-10, "fatol": 1e-12})
    got = k.nelder_mead("rosenbrock", x0, bounds=bounds, xatol=1e-10, fatol=1e-12)
    assert got["x"] == list(ref.x)
    assert (got["fun"], got["nit"], got["nfev"]) == (ref.fun, ref.nit, ref.nfev)


def test_nelder_mead_initial_simplex_and_python_objective():
    sim = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
    f = lambda x: (x[0] - 0.3) ** 2 + 3.0 * (x[1] + 0.7) ** 2 + x[0] * x[1]
    ref = so.minimize(f, [5.0, 5.0], method="Nelder-Mead", options={"initial_simplex": sim})
    got = k.nelder_mead(f, [5.0, 5.0], initial_simplex=sim)
    assert got["x"] == list(ref.x) and (got["nit"], got["nfev"]) == (ref.nit, ref.nfev)


def test_nelder_mead_errors():
    # minimize's own texts and order: crossed bounds first, then their number
    for bounds in ([(1.0, 0.0), (None, None)], [(1.0, 0.0)], [(0.0, 1.0)] * 3):
        with pytest.raises(ValueError) as ref:
            so.minimize(cpp("rosenbrock"), [0.0, 0.0], method="Nelder-Mead", bounds=bounds)
        with pytest.raises(ValueError) as got:
            k.nelder_mead("rosenbrock", [0.0, 0.0], bounds=bounds)
        assert str(got.value) == str(ref.value)
    with pytest.raises(ValueError, match=r"should be an array of shape \(N\+1,N\)"):
        k.nelder_mead("rosenbrock", [0.0, 0.0], initial_simplex=[[0.0, 0.0], [1.0, 0.0]])
    # an exception of the objective passes through unchanged
    def boom(x):
        raise ZeroDivisionError("float division by zero")
    with pytest.raises(ZeroDivisionError, match="float division by zero"):
        k.nelder_mead(boom, [1.0, 2.0])
    # no coordinates: scipy's convergence test fails on numpy's max of nothing
    with pytest.raises(ValueError) as ref:
        so.minimize(lambda x: 0.0, [], method="Nelder-Mead", options={"maxiter": 3})
    with pytest.raises(ValueError) as got:
        k.nelder_mead("quadratic", [], maxiter=3)
    assert str(got.value) == str(ref.value)


# ------------------------------------------------------- scalar minimisation

def parabola(x):
    return (x - 1.234) ** 2 + 0.5


def kinked(x):
    return abs(x - 0.3) + 0.01 * x * x


def nan_above_2(x):
    return math.nan if x > 2.0 else (x - 3.0) ** 2


def cost_curve(x):  # the shape of a maintenance cost rate: steep near 0, minimum near 13.5
    return (1.0 + 0.001 * x ** 2.5) / x


@pytest.mark.parametrize("f,lo,hi,xatol,maxiter", [
    (parabola, -5.0, 5.0, 1e-5, 500),
    (parabola, 2.0, 9.0, 1e-6, 500),  # minimum at the lower bound
    (kinked, -1.0, 1.0, 1e-10, 500),
    (cost_curve, 1.0, 200.0, 1e-6, 500),
    (cost_curve, 1.0, 200.0, 1e-6, 4),  # stops at maxiter
    (nan_above_2, 0.0, 5.0, 1e-5, 500),  # NaN values
    (parabola, 1.0, 1.0, 1e-5, 500),  # a single point
])
def test_minimize_scalar_bounded_matches_scipy(f, lo, hi, xatol, maxiter):
    ref = so.minimize_scalar(f, bounds=(lo, hi), method="bounded", options={"xatol": xatol, "maxiter": maxiter})
    got = k.minimize_scalar_bounded(f, lo, hi, xatol=xatol, maxiter=maxiter)
    assert got["x"] == ref.x
    assert got["fun"] == ref.fun or (math.isnan(got["fun"]) and math.isnan(ref.fun))
    assert (got["nfev"], got["nit"], got["status"], got["success"], got["message"]) == (
        ref.nfev, ref.nit, ref.status, ref.success, ref.message)


@pytest.mark.parametrize("lo,hi,match", [
    (0.0, math.inf, "Optimization bounds must be finite scalars."),
    (math.nan, 1.0, "Optimization bounds must be finite scalars."),
    (2.0, 1.0, "The lower bound exceeds the upper bound."),
])
def test_minimize_scalar_bounded_refusals(lo, hi, match):
    with pytest.raises(ValueError, match=match):
        so.minimize_scalar(parabola, bounds=(lo, hi), method="bounded")
    with pytest.raises(ValueError) as e:
        k.minimize_scalar_bounded(parabola, lo, hi)
    assert str(e.value) == match


@pytest.mark.parametrize("f,bracket,xtol,maxiter", [
    (parabola, (-1.0, 0.0, 5.0), 1.48e-8, 500),
    (parabola, (5.0, 0.0, -1.0), 1e-13, 500),  # ends given in reverse order
    (kinked, (-2.0, 0.25, 2.0), 1e-13, 500),
    (cost_curve, (1.0, 10.0, 300.0), 1e-13, 500),
    (cost_curve, (1.0, 10.0, 300.0), 1e-13, 3),  # stops at maxiter
    (lambda t: 2.0 * math.exp(t) - 5.0 * t, (-1.0, 0.9, 3.0), 1e-13, 500),
])
def test_minimize_scalar_brent_matches_scipy(f, bracket, xtol, maxiter):
    ref = so.minimize_scalar(f, bracket=bracket, options={"xtol": xtol, "maxiter": maxiter})
    got = k.minimize_scalar_brent(f, *bracket, xtol=xtol, maxiter=maxiter)
    assert (got["x"], got["fun"], got["nit"], got["nfev"], got["success"]) == (
        ref.x, ref.fun, ref.nit, ref.nfev, ref.success)
    assert got["message"] == ref.message


@pytest.mark.parametrize("bracket,xtol", [
    ((0.0, -1.0, 5.0), 1e-8),  # middle point not inside
    ((-1.0, 4.0, 5.0), 1e-8),  # middle value not below both ends
    ((-1.0, 0.0, 5.0), -1.0),  # negative tolerance
])
def test_minimize_scalar_brent_refusals(bracket, xtol):
    with pytest.raises(ValueError) as ref:
        so.minimize_scalar(parabola, bracket=bracket, options={"xtol": xtol})
    with pytest.raises(ValueError) as got:
        k.minimize_scalar_brent(parabola, *bracket, xtol=xtol)
    assert str(got.value) == str(ref.value)


# ----------------------------------------------------------------- brentq

def weibull_score(beta, t=tuple(WEIBULL_DATA)):
    # the profile score of the Weibull shape (its root is the MLE)
    tb = [x ** beta for x in t]
    return sum(a * math.log(x) for a, x in zip(tb, t)) / sum(tb) - 1.0 / beta - sum(math.log(x) for x in t) / len(t)


@pytest.mark.parametrize("f,a,b,kw", [
    (lambda x: x * x - 2.0, 0.0, 2.0, {}),
    (lambda x: x * x - 2.0, 2.0, 0.0, {}),  # reversed bracket
    (weibull_score, 0.17, 17.0, {"xtol": 1e-12}),
    (weibull_score, 0.01, 100.0, {"xtol": 1e-12}),
    (lambda x: math.log(x) - 0.5, 1e-6, 10000.0, {}),
    (lambda x: math.exp(x) - 1e10, -10.0, 50.0, {"rtol": 1e-10}),
    (lambda x: 1e300 if x > 1 else -1e300, 0.0, 2.0, {}),  # a jump: bisection only
    (lambda x: (x - 1.0) ** 3, -3.0, 5.0, {"xtol": 1e-15}),  # flat at the root
    (lambda x: x - 1.5, 1.5, 4.0, {}),  # root at an end
    (lambda x: x * x - 2.0, 0.0, 2.0, {"maxiter": 3, "disp": False}),  # not converged
])
def test_brentq_matches_scipy(f, a, b, kw):
    root, info = so.brentq(f, a, b, full_output=True, **kw)
    got = k.brentq(f, a, b, **kw)
    assert got["root"] == root
    if info.function_calls > 2:  # at a root on an end scipy leaves the iteration count unset (we give 0)
        assert got["iterations"] == info.iterations
    else:
        assert got["iterations"] == 0
    assert got["function_calls"] == info.function_calls
    assert (got["converged"], got["flag"]) == (info.converged, info.flag)


@pytest.mark.parametrize("f,a,b,kw,exc", [
    (lambda x: x * x + 1.0, 0.0, 2.0, {}, ValueError),
    (lambda x: 1e-200, 0.0, 2.0, {}, ValueError),  # sign test, not a product that underflows
    (lambda x: math.nan if x > 1 else x - 1.5, 0.0, 2.0, {}, ValueError),
    (lambda x: x * x - 2.0, 0.0, 2.0, {"maxiter": 3}, RuntimeError),
    (lambda x: x * x - 2.0, 0.0, 2.0, {"maxiter": 0}, RuntimeError),
    (lambda x: x * x - 2.0, 0.0, 2.0, {"maxiter": -1}, ValueError),
    (lambda x: x * x - 2.0, 0.0, 2.0, {"xtol": 0.0}, ValueError),
    (lambda x: x * x - 2.0, 0.0, 2.0, {"rtol": 1e-17}, ValueError),
])
def test_brentq_errors_match_scipy(f, a, b, kw, exc):
    with pytest.raises(exc) as ref:
        so.brentq(f, a, b, **kw)
    with pytest.raises(exc) as got:
        k.brentq(f, a, b, **kw)
    assert str(got.value) == str(ref.value)


def test_brentq_c_integrand_and_exception_passthrough():
    # a C++ function: root of exp(-0.5 x) - 0.25, ln 4 / 0.5
    ref = so.brentq(lambda x: k.integrand("exp", x, [0.5]) - 0.25, 0.0, 10.0, full_output=True)
    got = k.brentq(lambda x: k.integrand("exp", x, [0.5]) - 0.25, 0.0, 10.0)
    assert got["root"] == ref[0] and abs(got["root"] - 2.0 * math.log(4.0)) < 1e-11
    with pytest.raises(OverflowError, match="math range error"):
        k.brentq(lambda x: math.exp(x) - 2.0, 0.0, 1000.0)


# ---------------------------------------------------------------- Hessians

def test_hessian_four_point_forms():
    x = [0.7, -1.3]
    f = lambda v: 3.0 * v[0] ** 2 + v[0] * v[1] - 2.0 * v[1] ** 2 + 0.1 * v[0] ** 3
    h = [1e-4 * max(abs(v), 1.0) for v in x]
    assert k.floored_steps(x, 1e-4) == h

    def four(i, j, g=f, hh=h):
        def at(di, dj):
            y = list(x)
            y[i] += di
            y[j] += dj
            return g(y)
        return (at(hh[i], hh[j]) - at(hh[i], -hh[j]) - at(-hh[i], hh[j]) + at(-hh[i], -hh[j])) / (4.0 * hh[i] * hh[j])

    sym = k.hessian(f, x, h, "four_point")
    assert sym == [[four(0, 0), four(0, 1)], [four(0, 1), four(1, 1)]]
    full = k.hessian(f, x, h, "four_point_full")
    assert full == [[four(0, 0), four(0, 1)], [four(1, 0), four(1, 1)]]
    # exact second derivatives of the cubic at x: 6 + 0.6 x0, 1, -4
    assert np.allclose(sym, [[6.0 + 0.6 * 0.7, 1.0], [1.0, -4.0]], rtol=1e-6)

    rel = k.relative_steps([2.0, -0.5], 1e-5)
    assert rel == [2.0 * 1e-5, -0.5 * 1e-5]
    # fewer steps than coordinates: refused, not read past the end
    for form in ("four_point", "three_point"):
        with pytest.raises(ValueError, match="one step per coordinate"):
            k.hessian("quadratic", [1.0, 2.0, 3.0], [1e-4], form)


def test_hessian_three_point_and_evaluation_order():
    calls = []

    def f(v):
        calls.append(tuple(v))
        return math.exp(v[0]) * v[1] ** 2

    x, h = [0.2, 1.5], [1e-5 * 1.0, 1e-5 * 1.5]
    H = k.hessian(f, x, h, "three_point")
    fx = f(x)
    calls.pop()
    d00 = (f([x[0] + h[0], x[1]]) - 2 * fx + f([x[0] - h[0], x[1]])) / (h[0] * h[0])
    assert H[0][0] == d00
    # diagonal terms first (+h, centre, -h), then the cross term's four corners
    first = calls[:3]
    assert first == [(x[0] + h[0], x[1]), tuple(x), (x[0] - h[0], x[1])]
    assert len(calls) == 3 * 2 + 4 + 2
    assert H[0][1] == H[1][0]
    assert np.allclose(H, [[math.exp(0.2) * 2.25, math.exp(0.2) * 3.0], [math.exp(0.2) * 3.0, 2 * math.exp(0.2)]],
                       rtol=1e-5)


def test_hessian_of_a_likelihood_inverts_to_a_covariance():
    # The Weibull log-likelihood Hessian at the MLE, inverted: positive variances.
    res = k.nelder_mead("weibull_nll", [0.3, 4.0], data=WEIBULL_DATA, xatol=1e-10, fatol=1e-12)
    x = res["x"]
    H = k.hessian("weibull_nll", x, k.floored_steps(x, 1e-4), "four_point", data=WEIBULL_DATA)
    cov = k.inv(H)
    assert_close_to_lapack(cov, np.linalg.inv(np.array(H)), np.array(H))
    assert cov[0][0] > 0 and cov[1][1] > 0


# -------------------------------------------------------------- quadrature

def py_integrand(name, p):
    return lambda x: k.integrand(name, x, p)


@pytest.mark.parametrize("name,p,a,b,kw", [
    ("exp", [0.5], 0.0, 10.0, {}),
    ("exp", [0.5], 0.0, math.inf, {}),  # infinite limit
    ("gauss", [], -math.inf, math.inf, {}),
    ("weibull_r", [1.7, 100.0], 0.0, 350.0, {"limit": 200}),
    ("kink", [1.3], 0.0, 3.0, {"points": [1.3], "epsabs": 1e-12, "epsrel": 1e-10, "limit": 200}),
    ("step", [0.7], 0.0, 2.0, {"epsabs": 1e-12, "epsrel": 1e-10, "limit": 200}),
    ("inv_sqrt", [], 0.0, 1.0, {}),  # integrable singularity at 0
    ("weibull_r", [0.5, 1.0], 0.0, 1e6, {"limit": 3}),  # too few subintervals: warning, estimate
])
def test_quad_matches_scipy(name, p, a, b, kw):
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = si.quad(py_integrand(name, p), a, b, **kw)
        got = k.quad(name, a, b, p, **kw)
    assert got == ref


def test_quad_warns_like_scipy_and_rethrows_integrand_errors():
    with pytest.warns(si.IntegrationWarning):  # the subinterval limit is reached
        k.quad("kink", 0.0, 3.0, [1.3], epsabs=1e-14, epsrel=1e-14, limit=2)
    with pytest.raises(OverflowError, match="math range error"):
        k.quad("throws", 0.0, 3.0, [1.0])
    # the module stays usable after an integrand error
    assert k.quad("exp", 0.0, 1.0, [0.0]) == (1.0, si.quad(lambda x: 1.0, 0.0, 1.0)[1])
    with pytest.raises(ValueError):  # scipy's own refusal: points with an infinite limit
        k.quad("exp", 0.0, math.inf, [1.0], points=[1.0])


# ---------------------------------------------------------- numpy helpers

RNG = np.random.default_rng(11)
SAMPLES = {
    "small": [3.0, -1.0, 2.5],
    "ties": [1.0, 2.0, 2.0, 2.0, 5.0, 1.0],
    "spread": list(RNG.standard_normal(1000) * 10.0 ** RNG.uniform(-8, 8, 1000)),
    "big": list(RNG.standard_normal(100_003) + 1e6),
    "block": list(RNG.random(129)),
    "one": [4.2],
}


@pytest.mark.parametrize("key", SAMPLES)
def test_sum_mean_std_bit_equal(key):
    a = SAMPLES[key]
    arr = np.array(a)
    assert k.np_sum(a) == np.sum(arr)
    assert k.mean(a) == np.mean(arr)
    for ddof in (0, 1):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            ref_std, ref_var = np.std(arr, ddof=ddof), np.var(arr, ddof=ddof)
        for got, ref in ((k.std(a, ddof), ref_std), (k.var(a, ddof), ref_var)):
            assert got == ref or (math.isnan(got) and math.isnan(ref)) or (math.isinf(got) and got == ref)


@pytest.mark.parametrize("key", SAMPLES)
@pytest.mark.parametrize("q", [0.0, 0.001, 0.05, 0.25, 0.5, 0.9, 0.95, 0.999, 1.0])
def test_quantile_percentile_bit_equal(key, q):
    a = SAMPLES[key]
    assert k.quantile(a, q) == np.quantile(a, q)
    assert k.percentile(a, 100.0 * q) == np.percentile(a, 100.0 * q)


def test_quantile_edges():
    assert math.isnan(k.quantile([1.0, math.nan, 3.0], 0.5)) and math.isnan(np.quantile([1.0, math.nan, 3.0], 0.5))
    for bad in (-0.1, 1.5, math.nan):
        with pytest.raises(ValueError, match=r"Quantiles must be in the range \[0, 1\]"):
            k.quantile([1.0, 2.0], bad)
    with pytest.raises(ValueError, match=r"Percentiles must be in the range \[0, 100\]"):
        k.percentile([1.0, 2.0], 101.0)
    with pytest.raises(IndexError):
        k.quantile([], 0.5)


@pytest.mark.parametrize("start,stop,num,endpoint", [
    (0.0, 1.0, 5, True), (2.0 * 100.0 / 600.0, 200.0, 600, True), (0.0, 1e-310, 7, True),  # zero step: subnormal path
    (-3.5, 4.0, 41, True), (0.0, 10.0, 7, False), (5.0, 5.0, 1, True), (1.0, 2.0, 0, True), (0.0, 1.0, 2, True),
])
def test_linspace_bit_equal(start, stop, num, endpoint):
    assert k.linspace(start, stop, num, endpoint) == np.linspace(start, stop, num, endpoint=endpoint).tolist()


def test_linspace_refuses_negative_count():
    with pytest.raises(ValueError, match=r"Number of samples, -1, must be non-negative."):
        k.linspace(0.0, 1.0, -1)


def test_interp_searchsorted_trapezoid_bit_equal():
    xp = sorted(RNG.uniform(0, 100, 50).tolist())
    fp = RNG.standard_normal(50).tolist()
    x = [-5.0, xp[0], xp[3], (xp[3] + xp[4]) / 2, xp[-1], 150.0, math.nan] + RNG.uniform(-10, 110, 200).tolist()
    ref = np.interp(x, xp, fp)
    got = k.interp(x, xp, fp)
    assert np.array_equal(got, ref, equal_nan=True)
    assert k.interp(x, xp, fp, left=-1.0, right=9.0)[:1] == [-1.0]
    assert np.array_equal(k.interp(x, xp, fp, -1.0, 9.0), np.interp(x, xp, fp, left=-1.0, right=9.0), equal_nan=True)
    # one sample point; infinite values (the NaN fallback of numpy's formula)
    assert k.interp([0.0, 1.0, 2.0], [1.0], [7.0]) == np.interp([0.0, 1.0, 2.0], [1.0], [7.0]).tolist()
    xi, fi = [0.0, 1.0, 2.0], [0.0, math.inf, math.inf]
    assert np.array_equal(k.interp([0.5, 1.5], xi, fi), np.interp([0.5, 1.5], xi, fi), equal_nan=True)
    with pytest.raises(ValueError, match="fp and xp are not of the same length."):
        k.interp([1.0], [1.0, 2.0], [1.0])

    a = [1.0, 2.0, 2.0, 3.0, math.nan]
    for v in (0.0, 2.0, 2.5, 3.0, 4.0, math.nan):
        for side in ("left", "right"):
            assert k.searchsorted(a, v, side) == np.searchsorted(a, v, side=side)

    t = np.linspace(0.0, 500.0, 600)
    r = np.exp(-((t / 200.0) ** 1.5))
    assert k.trapezoid(r.tolist(), t.tolist()) == np.trapezoid(r, t)
    assert k.trapezoid(r.tolist(), dx=0.83) == np.trapezoid(r, dx=0.83)
    assert k.trapezoid([1.0]) == np.trapezoid([1.0]) == 0.0


def test_polyfit_and_corrcoef_close_to_numpy():
    # numpy solves polyfit through LAPACK's SVD and corrcoef through BLAS dot
    # products; these agree to rounding, not bit for bit.
    x = np.log(np.sort(RNG.weibull(1.5, 40)) * 1000.0)
    y = np.log(-np.log(1.0 - (np.arange(1, 41) - 0.3) / 40.4))
    for deg in (1, 2):
        assert np.allclose(k.polyfit(x.tolist(), y.tolist(), deg), np.polyfit(x, y, deg), rtol=1e-12, atol=1e-13)
    t = np.array([0.0, 100.0, 200.0, 400.0, 800.0])
    ns = np.array([100.0, 90.0, 79.0, 61.0, 30.0])
    assert np.allclose(k.polyfit(t.tolist(), ns.tolist(), 2), np.polyfit(t, ns, 2), rtol=1e-12)
    # rank-deficient data: numpy's minimum-norm answer
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = np.polyfit([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], 1)
    assert np.allclose(k.polyfit([2.0, 2.0, 2.0], [1.0, 2.0, 3.0], 1), ref, rtol=1e-12)
    with pytest.raises(TypeError, match="expected non-empty vector for x"):
        k.polyfit([], [], 1)

    assert abs(k.corrcoef(x.tolist(), y.tolist()) - np.corrcoef(x, y)[0, 1]) <= 4e-16
    assert k.corrcoef([1.0, 2.0, 3.0], [2.0, 4.0, 6.0]) == np.corrcoef([1.0, 2.0, 3.0], [2.0, 4.0, 6.0])[0, 1]
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert math.isnan(np.corrcoef([1.0, 1.0, 1.0], [1.0, 2.0, 3.0])[0, 1])
    assert math.isnan(k.corrcoef([1.0, 1.0, 1.0], [1.0, 2.0, 3.0]))


def test_corrcoef_of_empty_data_is_nan_without_a_blas_complaint(capfd):
    # numpy gives NaN; the BLAS routine must not be handed an empty matrix
    # (it refuses a leading dimension of 0 and prints to stderr)
    assert math.isnan(k.corrcoef([], []))
    assert capfd.readouterr().err == ""


def test_unique_and_stable_argsort():
    a = [3.0, 1.0, math.nan, 2.0, 1.0, math.nan, -0.5, 3.0]
    assert np.array_equal(k.unique(a), np.unique(a), equal_nan=True)
    assert k.argsort(a) == np.argsort(a, kind="stable").tolist()
    ties = RNG.integers(0, 4, 200).astype(float).tolist()
    assert k.argsort(ties) == np.argsort(ties, kind="stable").tolist()


# ------------------------------------------------------------ linear algebra

def assert_close_to_lapack(got, ref, A):
    """numpy's inverse and solve come from the LAPACK kernel the processor
    picks, so the last bits differ between machines. Both sides are backward
    stable: each entry agrees within 4 ulps of the largest entry, times the
    condition number of A (the textbook forward-error bound)."""
    got, ref = np.asarray(got), np.asarray(ref)
    bound = 4.0 * np.finfo(float).eps * np.linalg.cond(A) * np.abs(ref).max()
    assert got.shape == ref.shape
    assert np.all(np.abs(got - ref) <= bound), (got, ref)


def test_inv_solve_match_numpy_to_rounding_on_2x2():
    rng = np.random.default_rng(5)
    for _ in range(500):
        A = rng.standard_normal((2, 2)) * 10.0 ** rng.uniform(-3, 3, (2, 2))
        assert_close_to_lapack(k.inv(A.tolist()), np.linalg.inv(A), A)
        b = rng.standard_normal(2)
        assert_close_to_lapack(k.solve(A.tolist(), b.tolist()), np.linalg.solve(A, b), A)
    # exactly representable answers are exact on every machine
    assert k.inv([[2.0, 0.0], [0.0, 4.0]]) == [[0.5, 0.0], [0.0, 0.25]]
    assert k.solve([[1.0, 1.0], [0.0, 2.0]], [3.0, 4.0]) == [1.0, 2.0]


def test_inv_solve_close_on_larger_and_cond():
    rng = np.random.default_rng(6)
    for n in (3, 4):
        A = rng.standard_normal((n, n)) + n * np.eye(n)
        assert np.allclose(k.inv(A.tolist()), np.linalg.inv(A), rtol=1e-13, atol=1e-15)
        b = rng.standard_normal(n)
        assert np.allclose(k.solve(A.tolist(), b.tolist()), np.linalg.solve(A, b), rtol=1e-13, atol=1e-15)
        assert k.cond(A.tolist()) == pytest.approx(np.linalg.cond(A), rel=1e-12)
    assert k.cond([[1.0, 0.0], [0.0, 0.0]]) == np.linalg.cond(np.array([[1.0, 0.0], [0.0, 0.0]])) == math.inf


@pytest.mark.parametrize("A", [
    [[0.0, 0.0], [0.0, 0.0]],  # all guards: the zero Hessian
    [[1.0, 2.0], [2.0, 4.0]],
    [[1.0, 2.0, 3.0], [2.0, 4.0, 6.0], [1.0, 0.0, 1.0]],
])
def test_singular_matrix_is_numpys_linalg_error(A):
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        np.linalg.inv(np.array(A))
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        k.inv(A)
    with pytest.raises(np.linalg.LinAlgError, match="Singular matrix"):
        k.solve(A, [1.0] * len(A))


def test_inv_of_non_finite_entries_is_no_error():
    # numpy gives NaN entries, not LinAlgError, for NaN input
    assert np.isnan(k.inv([[math.nan, 1.0], [1.0, 2.0]])).any()
    assert np.isnan(np.linalg.inv(np.array([[math.nan, 1.0], [1.0, 2.0]]))).any()


def test_binomial_distribution_functions_are_scipys_own():
    # scipy.stats.binom evaluates cdf and ppf with Boost-based ufuncs whose
    # last bits differ from cephes' bdtr; the engine's searches compare with
    # levels exactly, so the digits must be those of scipy.stats.binom.
    rng = np.random.default_rng(3)
    n = rng.integers(1, 2_000_000, 3000).astype(float)
    c = np.floor(rng.uniform(0, 1, 3000) ** 3 * n)
    p = rng.uniform(0, 1, 3000) ** 2
    from scipy.stats import binom
    assert k.binom("cdf", c, n, p) == binom.cdf(c, n, p).tolist()
    q = rng.uniform(0, 1, 3000)
    assert k.binom("ppf", q, n, p) == binom.ppf(q, n, p).tolist()
    edges = [(-1.0, 10.0, 0.3), (10.0, 10.0, 0.3), (12.5, 10.0, 0.3), (2.7, 10.0, 0.3), (3.0, 10.0, 0.0),
             (3.0, 10.0, 1.0)]
    a, nn, pp = zip(*edges)
    np.testing.assert_array_equal(k.binom("cdf", a, nn, pp), binom.cdf(a, nn, pp))
    qs = [(0.0, 10.0, 0.3), (1.0, 10.0, 0.3), (0.5, 10.0, 0.0), (0.5, 10.0, 1.0), (1e-300, 50.0, 0.5)]
    a, nn, pp = zip(*qs)
    np.testing.assert_array_equal(k.binom("ppf", a, nn, pp), binom.ppf(a, nn, pp))
