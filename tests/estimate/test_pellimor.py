"""Covariate life regression: the record, the transforms and design matrix,
the censored location-scale likelihood, the fit with its likelihood-ratio
tests, and the prediction at new covariate values."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.pellimor as pm
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---- an independent reference: the log-likelihood of ln T = A b + sigma W
# with its analytic gradient in (b, ln shape), maximised by Newton's method on
# a central-difference Jacobian of that gradient ----

def ref_negll_grad(th, dist, y_f, G_f, y_c, G_c):
    k = G_f.shape[1]
    ls = th[k + 1]
    s = math.exp(ls)
    A_f, A_c = np.c_[np.ones(len(y_f)), G_f], np.c_[np.ones(len(y_c)), G_c]
    m_f, m_c = A_f @ th[:k + 1], A_c @ th[:k + 1]
    if dist == "weibull":
        u, uc = s * (y_f - m_f), s * (y_c - m_c)
        ll = np.sum(ls - y_f + u - np.exp(u)) - np.sum(np.exp(uc))
        gb = A_f.T @ (s * (np.exp(u) - 1)) + A_c.T @ (s * np.exp(uc))
        gl = np.sum(1 + u - np.exp(u) * u) - np.sum(np.exp(uc) * uc)
    else:
        z, zc = (y_f - m_f) / s, (y_c - m_c) / s
        ll = np.sum(stats.norm.logpdf(z) - ls - y_f) + np.sum(stats.norm.logsf(zc))
        h = np.exp(stats.norm.logpdf(zc) - stats.norm.logsf(zc))
        gb = A_f.T @ (z / s) + A_c.T @ (h / s)
        gl = np.sum(z * z - 1) + np.sum(h * zc)
    return -ll, -np.r_[gb, gl]


def ref_fit(dist, y_f, G_f, y_c, G_c, x0):
    """(theta, loglik, cov) at the exact maximum (gradient zero): scipy's
    Nelder-Mead from x0, then Newton steps (halved until the likelihood
    rises)."""
    fg = lambda v: ref_negll_grad(v, dist, y_f, G_f, y_c, G_c)  # noqa: E731
    x0 = optimize.minimize(lambda v: fg(v)[0], x0, method="Nelder-Mead",
                           options={"xatol": 1e-8, "fatol": 1e-12, "maxiter": 40000, "maxfev": 80000}).x

    def info(x):
        H = np.array([(fg(x + e)[1] - fg(x - e)[1]) / 2e-6 for e in np.eye(len(x)) * 1e-6])
        return (H + H.T) / 2

    x = np.array(x0, float)
    for _ in range(200):
        f0, g = fg(x)
        step = np.linalg.solve(info(x), g)
        scale = 1.0
        while scale > 1e-6 and not fg(x - scale * step)[0] <= f0 + 1e-12 * abs(f0):
            scale /= 2
        x = x - scale * step
        if np.max(np.abs(scale * step)) < 1e-13 * (1 + np.max(np.abs(x))):
            break
    return x, -fg(x)[0], np.linalg.inv(info(x))


def accelerated_data(dist, seed=3, n=60):
    """Units at four temperatures (K) and three voltages, ln life linear in
    1/T and ln V, censored at the 75th percentile of the lives."""
    rng = np.random.default_rng(seed)
    temp = rng.choice([320.0, 350.0, 380.0, 410.0], n)
    volt = rng.choice([6.0, 9.0, 12.0], n)
    mu = -4.0 + 3000.0 / temp - 1.1 * np.log(volt)
    w = np.log(-np.log(rng.uniform(size=n))) / 1.7 if dist == "weibull" else 0.6 * rng.standard_normal(n)
    t = np.exp(mu + w)
    c = float(np.quantile(t, 0.75))
    fail = t < c
    X = np.c_[temp, volt]
    return t[fail], X[fail], [c] * int((~fail).sum()), X[~fail]


# ---- record and constants ----

def test_transforms_and_record_defaults():
    assert pm.TRANSFORMS == ("linear", "log", "inverse")
    a = pm.LifeRegResult("weibull", [], [1.0], [0.1], 2.0, 0.1, -5.0, np.eye(2))
    b = pm.LifeRegResult("weibull", [], [1.0], [0.1], 2.0, 0.1, -5.0, np.eye(2))
    assert dataclasses.is_dataclass(a) and (a.n_fail, a.n_cens) == (0, 0)
    for name in ("lr_tests", "x_ranges", "warnings"):
        getattr(a, name).append(1)
        assert getattr(b, name) == []
    assert [f.name for f in dataclasses.fields(pm.LifeRegResult)] == [
        "dist", "transforms", "coefs", "ses", "shape", "se_shape", "loglik", "cov", "lr_tests", "n_fail",
        "n_cens", "x_ranges", "warnings"]
    # a record without covariates: mu = b0 and grad = (1, d); no warnings
    p = pm.predict(b, [], 10.0)
    assert p["eta"] == pytest.approx(math.e) and p["warnings"] == []
    assert p["b10_lo"] == pytest.approx(p["b10"] * math.exp(-stats.norm.ppf(0.975) * math.hypot(
        1.0, -math.log(-math.log(0.9)) / 2.0)))


# ---- transforms, design matrix, likelihood, Hessian ----

def test_covariate_transforms():
    np.testing.assert_array_equal(pm._g("linear", [0.0, -3.5, 2.0]), [0.0, -3.5, 2.0])
    np.testing.assert_array_equal(pm._g("inverse", np.array([-2.0, 4.0])), [-0.5, 0.25])
    np.testing.assert_array_equal(pm._g("log", [1.0, 2.0]), np.log([1.0, 2.0]))
    with refused("estimate.pellimor.log_transform_needs_positive"):
        pm._g("log", [1.0, 0.0])
    with refused("estimate.pellimor.inverse_transform_hit_a"):
        pm._g("inverse", [1.0, 0.0])
    with refused("estimate.pellimor.unknown_transform", "Log"):
        pm._g("Log", [1.0])


def test_design_matrix():
    np.testing.assert_array_equal(pm._design([1, 2, 3], ["log"]), [[0.0], [math.log(2)], [math.log(3)]])
    rows = [[1.0, 2.0, 9.0], [4.0, 5.0, 9.0]]
    np.testing.assert_array_equal(pm._design(rows, ["linear", "inverse"]), [[1.0, 0.5], [4.0, 0.2]])
    # columns are transformed in order: the log domain error of column 1 wins
    with refused("estimate.pellimor.log_transform_needs_positive"):
        pm._design([[0.0, 1.0], [1.0, 1.0]], ["log", "cube"])
    with refused("estimate.pellimor.no_covariate_values"):
        pm._design([1.0, 2.0], [])
    with pytest.raises(IndexError):
        pm._design([1.0, 2.0], ["linear", "linear"])


def test_neg_loglik_figures():
    none = np.empty((1, 0))
    # Weibull: one failure at t = 1 with b0 = 0, shape 1 gives 1.0; a
    # censored unit at 1 adds e^0 = 1.0. Lognormal: ln sqrt(2 pi), and ln 2.
    assert pm._neg_loglik([0, 0], "weibull", [1.0], none, [], np.empty((0, 0))) == 1.0
    assert pm._neg_loglik([0, 0], "weibull", [1.0], none, [1.0], none) == 2.0
    assert pm._neg_loglik([0, 0], "lognormal", [1.0], none, [], None) == pytest.approx(0.9189385332046727,
                                                                                        rel=1e-15)
    assert pm._neg_loglik([0, 0], "lognormal", [1.0], none, [1.0], none) == pytest.approx(
        0.9189385332046727 + math.log(2), rel=1e-15)
    # any dist other than "weibull" is the normal error
    assert pm._neg_loglik([0, 0], "other", [1.0], none, [1.0], none) == pm._neg_loglik(
        [0, 0], "lognormal", [1.0], none, [1.0], none)


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_neg_loglik_matches_scipy_densities(dist):
    rng = np.random.default_rng(11)
    t_f, t_c = rng.uniform(5, 500, 203), rng.uniform(5, 500, 37)  # not multiples of a vector's width
    G_f, G_c = rng.normal(size=(203, 2)), rng.normal(size=(37, 2))
    for th in ([3.0, 0.5, -0.2, 0.4], [4.0, -1.0, 0.3, -0.7], [3.0, 1.5, 0.0, 1.5]):
        th = np.array(th)
        m_f, m_c = th[0] + G_f @ th[1:3], th[0] + G_c @ th[1:3]
        s = math.exp(th[3])
        if dist == "weibull":  # ln T - mu = W / beta, W standard SEV
            ll = (np.sum(stats.gumbel_l.logpdf(np.log(t_f), m_f, 1 / s) - np.log(t_f))
                  + np.sum(stats.gumbel_l.logsf(np.log(t_c), m_c, 1 / s)))
        else:
            ll = (np.sum(stats.norm.logpdf(np.log(t_f), m_f, s) - np.log(t_f))
                  + np.sum(stats.norm.logsf(np.log(t_c), m_c, s)))
        assert pm._neg_loglik(th, dist, t_f, G_f, t_c, G_c) == pytest.approx(-ll, rel=1e-12)


def test_neg_loglik_edges():
    none = np.empty((3, 0))
    t = [1.0, 2.0, 3.0]
    # a log shape whose exponential leaves the double range scores +inf
    assert pm._neg_loglik([0.0, 800.0], "weibull", t, none, [], None) == math.inf
    assert pm._neg_loglik([0.0, -800.0], "weibull", t, none, [], None) == math.inf
    assert math.isnan(pm._neg_loglik([0.0, math.nan], "lognormal", t, none, [], None))
    # locations far from the data: the exponentials overflow to inf
    assert pm._neg_loglik([-1e3, 2.0], "weibull", t, none, [], None) == math.inf
    with pytest.raises(ValueError):
        pm._neg_loglik([0.0, 0.0, 1.0], "weibull", t, none, [], None)


def test_hessian_steps_and_values():
    calls = []

    def f(v):
        calls.append(np.array(v))
        return 3 * v[0] ** 2 + 2 * v[0] * v[1] + 0.5 * v[1] ** 2

    H = pm._hessian(f, [0.5, 20.0])
    np.testing.assert_allclose(H, [[6.0, 2.0], [2.0, 1.0]], rtol=1e-6)
    assert H[0, 1] == H[1, 0] and len(calls) == 12  # 2 n (n + 1) evaluations
    # steps rel * max(1, |x|): 0.0001 and 0.002; the first call of each
    # diagonal entry moves its coordinate by two steps
    assert calls[0] == pytest.approx([0.5002, 20.0], abs=1e-15)
    assert calls[8] == pytest.approx([0.5, 20.004], abs=1e-12)
    assert calls[4] == pytest.approx([0.5001, 20.002], abs=1e-12)


def test_fit_core_result_and_failure():
    rng = np.random.default_rng(2)
    t = np.exp(rng.gumbel(size=30))
    r = pm._fit_core("weibull", t, np.empty((30, 0)), [], None, [0.5, 0.0])
    assert r.success and r.fun == pytest.approx(pm._neg_loglik(r.x, "weibull", t, np.empty((30, 0)), [], None))
    # a start at NaN never meets the tolerances within 60000 iterations
    with refused("estimate.pellimor.the_pellimor_did"):
        pm._fit_core("weibull", t, np.empty((30, 0)), [], None, [math.nan, math.nan])


# ---- the fit ----

@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_fit_matches_exact_maximum(dist):
    f, fx, c, cx = accelerated_data(dist)
    r = pm.fit_pellimor(f, fx, c, cx, dist=dist, transforms=["inverse", "log"])
    G = lambda X: np.c_[1 / X[:, 0], np.log(X[:, 1])]  # noqa: E731
    y_f, y_c = np.log(f), np.log(c)
    theta = np.r_[r.coefs, math.log(r.shape)]
    x, ll, cov = ref_fit(dist, y_f, G(fx), y_c, G(cx), theta)
    # Nelder-Mead stops once its simplex is within 1e-10 on a likelihood
    # resolved to about 1e-13: that pins the estimates to about 1e-7 of a
    # standard error, a few parts in 1e8 of their size
    np.testing.assert_allclose(theta, x, rtol=1e-7)
    assert r.loglik == pytest.approx(ll, abs=1e-10)
    assert r.loglik == -pm._neg_loglik(theta, dist, f, G(fx), c, G(cx))
    # the exact Hessian, against the reference's central differences of its gradient
    np.testing.assert_allclose(r.ses, np.sqrt(np.diag(cov))[:3], rtol=1e-5)
    assert r.se_shape == pytest.approx(math.sqrt(cov[3, 3]) * r.shape, rel=1e-5)
    assert isinstance(r.cov, np.ndarray) and r.cov.shape == (4, 4)
    scale = np.sqrt(np.outer(np.diag(cov), np.diag(cov)))
    assert np.max(np.abs(r.cov - cov) / scale) < 1e-5
    assert (r.dist, r.transforms, r.n_fail, r.n_cens, r.warnings) == (dist, ["inverse", "log"], len(f), len(c), [])
    assert r.x_ranges == [(320.0, 410.0), (6.0, 12.0)]
    # likelihood-ratio rows against the exact maxima without each covariate
    for j, row in enumerate(r.lr_tests):
        keep = [1 - j]
        start = np.r_[x[0], x[1 + keep[0]], x[3]]
        _, llr, _ = ref_fit(dist, y_f, G(fx)[:, keep], y_c, G(cx)[:, keep], start)
        assert row[0] == j and type(row[0]) is int
        assert row[1] == pytest.approx(2 * (ll - llr), abs=1e-8)
        assert row[2] == pytest.approx(stats.chi2.sf(row[1], 1), rel=1e-12)


TIGHT_X = np.repeat([300.0, 330.0, 360.0, 390.0], 4)


def tight_lives(scatter):
    """Lives that follow 1/T to a part in 1/scatter: ln t = -8 + 5000/x plus
    a normal error of that standard deviation."""
    return np.exp(-8 + 5000 / TIGHT_X + scatter * np.random.default_rng(60101).normal(size=16))


def mp_derivatives(dist, t, g, theta):
    """The gradient and Hessian of the negative log-likelihood of ln t = b0 +
    b1 g + sigma W (no censoring) in (b0, b1, ln shape), differentiated by
    mpmath in 50 digits."""
    mp = pytest.importorskip("mpmath")
    with mp.workdps(50):
        lt, gs = [mp.log(mp.mpf(v)) for v in t], [mp.mpf(v) for v in g]

        def nll(b0, b1, ls):
            s = mp.exp(ls)
            if dist == "weibull":
                u = [s * (y - b0 - b1 * x) for y, x in zip(lt, gs)]
                return -mp.fsum(ls - y + v - mp.exp(v) for y, v in zip(lt, u))
            z = [(y - b0 - b1 * x) / s for y, x in zip(lt, gs)]
            return -mp.fsum(-v * v / 2 - mp.log(mp.sqrt(2 * mp.pi)) - ls - y for y, v in zip(lt, z))

        x = [mp.mpf(v) for v in theta]
        e = lambda *i: tuple(sum(1 for j in i if j == k) for k in range(3))  # noqa: E731
        grad = np.array([float(mp.diff(nll, x, e(i))) for i in range(3)])
        H = np.array([[float(mp.diff(nll, x, e(i, j))) for j in range(3)] for i in range(3)])
        return grad, H, float(-nll(*x))


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
@pytest.mark.parametrize("scatter", [1e-3, 1e-4, 1e-6])
def test_lives_that_follow_the_covariate_tightly_are_fitted_at_the_maximum(dist, scatter):
    """A Weibull shape of 920 (scatter 1e-3), 9201 (1e-4) or 920000 (1e-6):
    the search runs on log times in units of their residual spread, where
    these shapes are about 1. The point is the maximum (mpmath's Newton
    step from it is below 1e-3 of a standard error), the standard errors
    are those of mpmath's Hessian, and the refit without the covariate (a
    shape near 1 after one of 920) is the maximum scipy's one-sample fit
    finds. The issue's figures: shape 920.137, log-likelihood -21.0309."""
    t = tight_lives(scatter)
    r = pm.fit_pellimor(t, TIGHT_X, dist=dist, transforms=["inverse"])
    theta = [*r.coefs, math.log(r.shape)]
    grad, H, ll = mp_derivatives(dist, t, 1 / TIGHT_X, theta)
    cov = np.linalg.inv(H)
    se = np.sqrt(np.diag(cov))
    assert np.max(np.abs(np.linalg.solve(H, grad)) / se) < 1e-3
    assert r.loglik == pytest.approx(ll, abs=1e-6)
    np.testing.assert_allclose([*r.ses, r.se_shape / r.shape], se, rtol=1e-7)
    if dist == "weibull" and scatter == 1e-3:
        assert (round(r.shape, 3), round(r.loglik, 4)) == (920.137, -21.0309)
    if dist == "weibull":
        c, _, scale = stats.weibull_min.fit(t, floc=0)
        ll0 = np.sum(stats.weibull_min.logpdf(t, c, 0, scale))
    else:
        ll0 = np.sum(stats.norm.logpdf(np.log(t), np.mean(np.log(t)), np.std(np.log(t))) - np.log(t))
    assert r.lr_tests[0][1] == pytest.approx(2 * (r.loglik - ll0), abs=1e-5)


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_tight_lives_in_any_unit(dist):
    """Tight lives (scatter 1e-4) with the temperature or the times in
    another unit: the same shape and log-likelihood, the coefficient and
    intercept carried over."""
    from unit_scaling import Answer, assert_same_in_any_unit, loglik_of, plus_log, times

    t = tight_lives(1e-4)
    assert pm.fit_pellimor(t, TIGHT_X, dist=dist, transforms=["inverse"]).warnings == []  # a fit, not a refusal
    se_rtol = 1e-6
    common = [Answer("shape", lambda r: r.shape), Answer("se shape", lambda r: r.se_shape, rtol=se_rtol),
              Answer("lr", lambda r: r.lr_tests[0][1])]
    # the temperature times c: 1/x over c, its coefficient times c
    assert_same_in_any_unit(lambda c: pm.fit_pellimor(t, TIGHT_X * c, dist=dist, transforms=["inverse"]),
                            common + [Answer("b0", lambda r: r.coefs[0]), Answer("b1", lambda r: r.coefs[1], times),
                                      Answer("se b1", lambda r: r.ses[1], times, rtol=se_rtol),
                                      Answer("loglik", lambda r: r.loglik)])
    # the times times c: the intercept plus ln c, 16 densities over c
    assert_same_in_any_unit(lambda c: pm.fit_pellimor(t * c, TIGHT_X, dist=dist, transforms=["inverse"]),
                            common + [Answer("b0", lambda r: r.coefs[0], plus_log), Answer("b1", lambda r: r.coefs[1]),
                                      Answer("se b1", lambda r: r.ses[1], rtol=se_rtol),
                                      Answer("loglik", lambda r: r.loglik, loglik_of(16))])


def test_single_covariate_fit_and_options():
    f, fx, c, cx = accelerated_data("weibull", seed=5)
    volts = list(fx[:, 1])
    r = pm.fit_pellimor(list(f), volts, c, list(cx[:, 1]))
    assert r.transforms == ["linear"] and len(r.coefs) == 2
    # the reduced model has no covariate: lr = 2 (loglik - the plain Weibull
    # maximum), whatever start the reduced fit took
    _, ll0, _ = ref_fit("weibull", np.log(f), np.empty((len(f), 0)), np.log(c), np.empty((len(c), 0)),
                        [float(np.mean(np.log(f))), 0.3])
    # the same maximum from scipy's censored Weibull fit
    data = stats.CensoredData(uncensored=f, right=c)
    shape, _, scale = stats.weibull_min.fit(data, floc=0)
    assert ll0 == pytest.approx(stats.weibull_min.logpdf(f, shape, 0, scale).sum()
                                + stats.weibull_min.logsf(c, shape, 0, scale).sum(), abs=1e-6)
    assert r.lr_tests[0][1] == pytest.approx(2 * (r.loglik - ll0), abs=1e-8)
    # ci is accepted and changes nothing
    r2 = pm.fit_pellimor(list(f), volts, c, list(cx[:, 1]), ci=0.5)
    for field in dataclasses.fields(r):
        np.testing.assert_array_equal(getattr(r, field.name), getattr(r2, field.name))
    # censored absent and censored empty are the same
    a = pm.fit_pellimor(f, volts)
    b = pm.fit_pellimor(f, volts, [], [])
    assert (a.coefs, a.loglik, a.n_cens) == (b.coefs, b.loglik, 0)
    # a flat censored table is cut into rows of k values
    g = pm.fit_pellimor(f, fx, c[:2], [*cx[0], *cx[1]], transforms=["inverse", "log"])
    h = pm.fit_pellimor(f, fx, c[:2], cx[:2], transforms=["inverse", "log"])
    assert g.coefs == h.coefs


def test_spread_is_taken_over_failed_and_censored_units():
    f = [10.0, 20.0, 30.0, 40.0, 55.0]
    # constant among the failures, another value at a censored unit: the
    # spread gate passes (and the value check after it meets the inf)
    with refused("estimate.pellimor.covariate_not_finite", 1):
        pm.fit_pellimor(f, [1.0] * 5, [60.0, 70.0], [2.0, math.inf])
    with refused("estimate.pellimor.covariate_is_constant_it", 1):
        pm.fit_pellimor(f, [1.0] * 5, [60.0, 70.0], [1.0, 1.0])
    # the test is made on transformed values: 2 and 8 under "log" differ
    with refused("estimate.pellimor.covariate_is_constant_it", 2):
        pm.fit_pellimor(f, [[x, 2.0] for x in range(1, 6)], [60.0], [[9.0, 2.0]], transforms=["linear", "log"])


T5 = [10.0, 20.0, 30.0, 40.0, 55.0]
X5 = [1.0, 2.0, 3.0, 4.0, 5.0]


@pytest.mark.parametrize("kwargs, key, fields", [
    # the distribution is checked first, exactly
    (dict(failures=[-1.0], fail_x=[1.0], dist="Weibull"), "estimate.pellimor.unknown_life_distribution",
     ("Weibull",)),
    (dict(failures=T5, fail_x=X5, dist=" lognormal"), "estimate.pellimor.unknown_life_distribution",
     (" lognormal",)),
    (dict(failures=[5.0, -1.0], fail_x=[1.0, 2.0]), "estimate.pellimor.need_at_least_failures", ()),
    (dict(failures=[0.0] + T5, fail_x=[0.5] + X5), "estimate.pellimor.times_must_be_positive", ()),
    (dict(failures=T5, fail_x=X5, censored=[0.0], cens_x=[1.0]), "estimate.pellimor.times_must_be_positive", ()),
    (dict(failures=T5 + [math.nan], fail_x=X5 + [6.0]), "estimate.pellimor.times_must_be_positive", ()),
    (dict(failures=T5, fail_x=X5, censored=[math.inf], cens_x=[1.0]),
     "estimate.pellimor.times_must_be_positive", ()),
    (dict(failures=T5, fail_x=X5[:4]), "estimate.pellimor.each_failure_needs_covariate", ()),
    (dict(failures=T5, fail_x=[[]] * 5), "estimate.pellimor.no_covariate_values", ()),
    (dict(failures=T5, fail_x=X5, transforms=["log", "log"]), "estimate.pellimor.one_transform_per_covariate", ()),
    (dict(failures=T5, fail_x=X5, censored=[60.0]), "estimate.pellimor.each_censored_time_needs", ()),
    (dict(failures=T5, fail_x=X5, cens_x=[1.0]), "estimate.pellimor.each_censored_time_needs", ()),
    (dict(failures=T5, fail_x=[[x, x * x] for x in X5], censored=[60.0, 70.0], cens_x=[1.0, 2.0, 3.0]),
     "estimate.pellimor.each_censored_time_needs", ()),
    (dict(failures=T5, fail_x=[[x, x * x] for x in X5], censored=[60.0], cens_x=[[1.0]]),
     "estimate.pellimor.each_censored_time_needs", ()),
    (dict(failures=T5[:3], fail_x=X5[:3]), "estimate.pellimor.too_few_observations_for", (1,)),
    (dict(failures=T5[:3], fail_x=[[x, -x] for x in X5[:3]], censored=[60.0], cens_x=[[1.0, 0.0]]),
     "estimate.pellimor.too_few_observations_for", (2,)),
    (dict(failures=T5, fail_x=X5, censored=[60.0], cens_x=[0.0], transforms=["log"]),
     "estimate.pellimor.log_transform_needs_positive", ()),
    (dict(failures=T5, fail_x=[0.0] + X5[1:], transforms=["inverse"]),
     "estimate.pellimor.inverse_transform_hit_a", ()),
    (dict(failures=T5, fail_x=X5, transforms=["cubic"]), "estimate.pellimor.unknown_transform", ("cubic",)),
    (dict(failures=T5, fail_x=[[x, 1.0] for x in X5]), "estimate.pellimor.covariate_is_constant_it", (2,)),
    (dict(failures=T5, fail_x=[[x, x] for x in X5[:4]] + [[5.0, math.inf]]),
     "estimate.pellimor.covariate_not_finite", (2,)),
    (dict(failures=T5, fail_x=X5, censored=[60.0], cens_x=[None]), "estimate.pellimor.covariate_not_finite",
     (1,)),
    # inf under "inverse" becomes 0: refused on the value as given
    (dict(failures=T5, fail_x=X5[:4] + [math.inf], transforms=["inverse"]),
     "estimate.pellimor.covariate_not_finite", (1,)),
])
def test_fit_refusals_in_gate_order(kwargs, key, fields):
    with refused(key, *fields):
        pm.fit_pellimor(**kwargs)


def test_four_failures_with_one_covariate_pass_the_size_gate():
    r = pm.fit_pellimor(T5[:4], X5[:4])
    assert r.n_fail == 4 and len(r.lr_tests) == 1 and r.lr_tests[0][1] >= 0.0


def test_fit_answers_ctrl_c(keyboard_interrupt_after):
    rng = np.random.default_rng(1)
    n = 400_000
    x = rng.normal(size=(n, 3))
    t = np.exp(1.0 + x @ [0.3, -0.2, 0.1] + 0.5 * rng.standard_normal(n))
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        pm.fit_pellimor(t, x, dist="lognormal")


# ---- prediction ----

@pytest.fixture(scope="module")
def fits():
    out = {}
    for dist in ("weibull", "lognormal"):
        f, fx, c, cx = accelerated_data(dist)
        out[dist] = pm.fit_pellimor(f, fx, c, cx, dist=dist, transforms=["inverse", "log"])
    return out


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_predict_closed_forms_and_delta_method(fits, dist):
    r = fits[dist]
    x_star = [300.0, 5.0]  # colder and at a lower voltage than any test unit
    p = pm.predict(r, x_star, 1000.0, ci=0.9)
    assert list(p) == ["eta", "b10", "b10_lo", "b10_hi", "b50", "mttf", "r_mission", "warnings"]
    g = np.array([1.0, 1 / 300.0, math.log(5.0)])
    mu = float(np.dot(r.coefs, g))
    s = r.shape
    assert p["eta"] == pytest.approx(math.exp(mu), rel=1e-13)
    if dist == "weibull":
        assert p["b50"] == pytest.approx(p["eta"] * math.log(2) ** (1 / s), rel=1e-13)
        assert p["b10"] == pytest.approx(p["eta"] * (-math.log(0.9)) ** (1 / s), rel=1e-13)
        assert p["mttf"] == pytest.approx(p["eta"] * math.gamma(1 + 1 / s), rel=1e-13)
        assert p["r_mission"] == pytest.approx(math.exp(-(1000.0 / p["eta"]) ** s), rel=1e-12)
        assert pm.predict(r, x_star, p["eta"])["r_mission"] == pytest.approx(math.exp(-1), rel=1e-12)
        d = -math.log(-math.log(0.9)) / s
    else:
        assert p["b50"] == pytest.approx(p["eta"], rel=1e-15)
        assert p["b10"] == pytest.approx(math.exp(mu + s * stats.norm.ppf(0.1)), rel=1e-13)
        assert p["mttf"] == pytest.approx(math.exp(mu + s * s / 2), rel=1e-13)
        assert p["r_mission"] == pytest.approx(stats.lognorm.sf(1000.0, s, scale=p["eta"]), rel=1e-12)
        d = s * stats.norm.ppf(0.1)
    grad = np.r_[g, d]
    half = stats.norm.ppf(0.95) * math.sqrt(grad @ r.cov @ grad)
    assert p["b10_lo"] == pytest.approx(p["b10"] * math.exp(-half), rel=1e-12)
    assert p["b10_hi"] == pytest.approx(p["b10"] * math.exp(half), rel=1e-12)
    assert p["b10_lo"] * p["b10_hi"] == pytest.approx(p["b10"] ** 2, rel=1e-13)
    # warnings in covariate order, numbered from 1, quoting the caller's value
    assert p["warnings"] == [tx("estimate.pellimor.x_g_lies_outside").format(1, 300.0, 320.0, 410.0),
                             tx("estimate.pellimor.x_g_lies_outside").format(2, 5.0, 6.0, 12.0)]
    # the level changes the bounds only
    q = pm.predict(r, x_star, 1000.0)
    assert {k: q[k] for k in q if "b10_" not in k} == {k: p[k] for k in p if "b10_" not in k}
    assert q["b10_lo"] < p["b10_lo"]


def test_predict_range_warnings(fits):
    r = fits["weibull"]
    assert pm.predict(r, [320, 12], 100.0)["warnings"] == []  # both ends inclusive
    w = pm.predict(r, [np.int64(411), 6.0], 100.0)["warnings"]
    assert w == [tx("estimate.pellimor.x_g_lies_outside").format(1, np.int64(411), 320.0, 410.0)]
    w = pm.predict(r, ["350", 9.0], 100.0)["warnings"]  # a value float() reads
    assert w == []
    bare = dataclasses.replace(r, x_ranges=[])
    assert pm.predict(bare, [900.0, 100.0], 100.0)["warnings"] == []


def test_predict_negative_quadratic_form_gives_equal_bounds(fits):
    r = dataclasses.replace(fits["lognormal"], cov=-np.eye(4))
    p = pm.predict(r, [350.0, 9.0], 100.0)
    assert p["b10_lo"] == p["b10"] == p["b10_hi"]


@pytest.mark.parametrize("args, key, fields", [
    (([350.0, 9.0], 100.0, 0.0), "estimate.pellimor.confidence_must_be_strictly", ()),
    (([350.0, 9.0], 100.0, 1.0), "estimate.pellimor.confidence_must_be_strictly", ()),
    (([350.0], 100.0, math.nan), "estimate.pellimor.confidence_must_be_strictly", ()),
    (([350.0], 100.0, 0.95), "estimate.pellimor.one_x_value_per", ()),
    (([350.0, 9.0, 1.0], 0.0, 0.95), "estimate.pellimor.one_x_value_per", ()),
    (([350.0, 9.0], 0.0, 0.95), "estimate.pellimor.mission_time_must_be", ()),
    (([350.0, 9.0], math.nan, 0.95), "estimate.pellimor.mission_time_must_be", ()),
    (([350.0, 0.0], 10.0, 0.95), "estimate.pellimor.log_transform_needs_positive", ()),
    (([0.0, 9.0], 10.0, 0.95), "estimate.pellimor.inverse_transform_hit_a", ()),
    (([math.nan, 9.0], 10.0, 0.95), "estimate.pellimor.x_value_not_finite", (1,)),
    (([350.0, math.inf], 10.0, 0.95), "estimate.pellimor.x_value_not_finite", (2,)),
    (([5e-324, 9.0], 10.0, 0.95), "estimate.pellimor.x_value_not_finite", (1,)),
])
def test_predict_refusals_in_order(fits, args, key, fields):
    with refused(key, *fields):
        pm.predict(fits["weibull"], *args)


def test_predict_overflow_and_hand_built_records(fits):
    r = fits["weibull"]
    # lives beyond the double range are their limits, not Python's OverflowError
    far = pm.predict(dataclasses.replace(r, coefs=[800.0] + r.coefs[1:]), [350.0, 9.0], 10.0)
    assert [far[key] for key in ("eta", "b10", "b10_lo", "b10_hi", "b50", "mttf")] == [math.inf] * 6
    assert far["r_mission"] == 1.0
    with refused("estimate.pellimor.unknown_transform", "cube"):
        pm.predict(dataclasses.replace(r, transforms=["inverse", "cube"]), [350.0, 9.0], 10.0)
    with pytest.raises(ValueError):
        pm.predict(dataclasses.replace(r, cov=np.eye(3)), [350.0, 9.0], 10.0)
    assert r.cov.shape == (4, 4) and r.warnings == []  # predict changes nothing


# One call per kind of value the module used to hand to Python's or numpy's
# conversions unchecked: (call on the Weibull fit, error type, the text's
# start or the exact catalogue text). A record field of the wrong type names
# the record and the field; one outside its domain is refused by key.
_X = [[320.0, 6.0], [350.0, 9.0], [380.0, 12.0], [410.0, 6.0], [320.0, 9.0], [350.0, 12.0]]
_T = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1]


@pytest.mark.parametrize("call, error, text", [
    # the record's fields as predict reads them
    (lambda r: pm.predict(dataclasses.replace(r, x_ranges=[1.0, 2.0]), [350.0, 9.0], 100.0), TypeError,
     r"^LifeRegResult\.x_ranges\[0\] must be a \(lo, hi\) pair of numbers, not float$"),
    (lambda r: pm.predict(dataclasses.replace(r, coefs=[1.0, [2.0], 3.0]), [350.0, 9.0], 100.0), TypeError,
     r"^LifeRegResult\.coefs must hold real numbers"),
    (lambda r: pm.predict(dataclasses.replace(r, cov=10**400), [350.0, 9.0], 100.0), OverflowError,
     r"^LifeRegResult\.cov holds an integer beyond the range"),
    (lambda r: pm.predict(dataclasses.replace(r, transforms=5), [350.0, 9.0], 100.0), TypeError,
     r"^LifeRegResult\.transforms must be a sequence, not int$"),
    (lambda r: pm.predict(dataclasses.replace(r, cov=np.eye(3)), [350.0, 9.0], 100.0), ValueError,
     tx("estimate.pellimor.record_cov_order").format(4)),
    (lambda r: pm.predict(dataclasses.replace(r, coefs=[math.nan] + r.coefs[1:]), [350.0, 9.0], 100.0), ValueError,
     tx("estimate.pellimor.record_coefs_not_finite").format(0)),
    # predict's own arguments
    (lambda r: pm.predict(r, [[350.0], 9.0], 100.0), TypeError, r"^x_star\[0\] must be a real number, not list$"),
    (lambda r: pm.predict(r, [350.0, 9.0], 100.0, np.complex128(0.9)), TypeError, r"^ci must be a real number"),
    # the fit's times and covariate tables
    (lambda r: pm.fit_pellimor([41.0, [55.5]] + _T[2:], _X), TypeError, r"^failures\[1\] must be a real number"),
    (lambda r: pm.fit_pellimor(_T, None), TypeError, r"^fail_x must be a table of real numbers, not NoneType$"),
    (lambda r: pm.fit_pellimor(_T, [[320.0, [6.0]], [350.0, 9.0]] + _X[2:]), ValueError,
     tx("estimate.pellimor.covariate_rows_ragged")),
    (lambda r: pm.fit_pellimor(_T, [["a", "b"]] + _X[1:]), ValueError, r"^fail_x must hold numbers"),
    (lambda r: pm.fit_pellimor(_T, [[np.complex128(1j), 6.0]] + _X[1:]), TypeError,
     r"^fail_x must hold real numbers, not complex numbers$"),
    (lambda r: pm.fit_pellimor(_T, [[10**400, 6.0]] + _X[1:]), OverflowError, r"^fail_x holds an integer beyond"),
    (lambda r: pm.fit_pellimor(_T, _X, [90.0], "abc"), TypeError, r"^cens_x must be a table of real numbers, not str$"),
])
def test_values_of_the_wrong_type_or_domain_are_refused_in_the_engines_words(fits, call, error, text):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.ComplexWarning)  # a complex number is not cast
        with pytest.raises(error) as err:
            call(fits["weibull"])
    message = str(err.value)
    assert (re.search(text, message) if text.startswith("^") else message == text), message
