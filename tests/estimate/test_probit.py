"""Probit analysis: the links, the dose-response fit (with and without a
natural response), percentiles and survival, the common-slope factor fit,
factor percentiles and relative potency; against statsmodels' binomial GLM,
an IRLS and maximum-likelihood fits written here with numpy and scipy, and
the delta method computed here."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

from quorvel.estimate import probit
from quorvel.estimate.probit import (
    LINKS, ProbitFactorResult, ProbitResult, factor_percentile, fit_probit, fit_probit_factor, relative_potency,
    stress_percentile, survival_at,
)
from quorvel.text import tx

sm = pytest.importorskip("statsmodels.api")

STRESS = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
TRIALS = [20, 25, 20, 30, 20, 22]
EVENTS = [1, 4, 7, 15, 14, 20]

F_NP = {
    "probit": stats.norm.cdf,
    "logit": lambda z: 1.0 / (1.0 + np.exp(-z)),
    "cloglog": lambda z: 1.0 - np.exp(-np.exp(z)),
}
f_NP = {
    "probit": stats.norm.pdf,
    "logit": lambda z: F_NP["logit"](z) * (1 - F_NP["logit"](z)),
    "cloglog": lambda z: np.exp(z - np.exp(z)),
}
Finv_NP = {"probit": stats.norm.ppf, "logit": lambda p: np.log(p / (1 - p)), "cloglog": lambda p: np.log(-np.log(1 - p))}


def _irls(s, n, y, link, transform):
    """The fit's start and iteration, written with numpy."""
    s, n, y = (np.asarray(v, float) for v in (s, n, y))
    x = np.log(s) if transform == "log" else s
    X = np.column_stack([np.ones_like(x), x])
    p_emp = np.clip((y + 0.5) / (n + 1.0), 0.01, 0.99)
    b = np.linalg.lstsq(X, Finv_NP[link](p_emp), rcond=None)[0]
    for _ in range(500):
        eta = X @ b
        p = np.clip(F_NP[link](eta), 1e-10, 1 - 1e-10)
        fw = np.maximum(f_NP[link](eta), 1e-12)
        w = n * fw**2 / (p * (1 - p))
        z = eta + (y / n - p) / fw
        info = X.T @ (w[:, None] * X)
        b_new = np.linalg.solve(info, X.T @ (w * z))
        done = np.max(np.abs(b_new - b)) < 1e-12
        b = b_new
        if done:
            break
    return b, np.linalg.inv(info)


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("transform", ["linear", "log"])
def test_fit_against_statsmodels_and_an_irls(link, transform):
    r = fit_probit(STRESS, TRIALS, EVENTS, link=link, transform=transform)
    b, cov = _irls(STRESS, TRIALS, EVENTS, link, transform)
    assert [r.b0, r.b1] == pytest.approx(list(b), rel=1e-10, abs=1e-12)
    np.testing.assert_allclose(r.cov, cov, rtol=1e-8)
    links = {"probit": sm.families.links.Probit(), "logit": sm.families.links.Logit(),
             "cloglog": sm.families.links.CLogLog()}
    x = np.log(STRESS) if transform == "log" else np.asarray(STRESS)
    endog = np.column_stack([EVENTS, np.subtract(TRIALS, EVENTS)])
    glm = sm.GLM(endog, sm.add_constant(x), family=sm.families.Binomial(link=links[link])).fit(tol=1e-14)
    assert [r.b0, r.b1] == pytest.approx(list(glm.params), rel=1e-8)
    np.testing.assert_allclose(r.cov, glm.cov_params(), rtol=1e-6)
    assert r.deviance == pytest.approx(glm.deviance, rel=1e-8)
    assert r.pearson == pytest.approx(glm.pearson_chi2, rel=1e-8)
    assert (r.se_b0, r.se_b1) == pytest.approx(tuple(np.sqrt(np.diag(cov))), rel=1e-8)
    assert r.gof_dof == 4 and r.gof_p == pytest.approx(stats.chi2.sf(r.deviance, 4), rel=1e-12)
    assert [lv[:4] for lv in r.levels] == [(float(s), float(n), float(y), y / n)
                                           for s, n, y in zip(STRESS, TRIALS, EVENTS)]


# --- goodness of fit with replicate rows ---

GOF_STRESS = np.arange(10.0, 61.0, 10.0)


def _rejection_rate(reps, rows, trials, levels, seed):
    """The share of tables simulated from a true model whose goodness-of-fit
    test rejects at 5 %: one level (fit_probit) or two levels of one slope
    (fit_probit_factor), each stress in `rows` rows of `trials` units."""
    rng = np.random.default_rng(seed)
    s = np.tile(np.repeat(GOF_STRESS, rows), levels)
    g = np.repeat(["a", "b"][:levels], len(s) // levels)
    p = stats.norm.cdf(np.where(g == "a", -1.75, -1.25) + 0.05 * s)  # fractions 0.11 to 0.95
    n = np.full(len(s), trials)
    fit = fit_probit if levels == 1 else (lambda s, n, y: fit_probit_factor(s, n, y, g))
    return sum(fit(s, n, rng.binomial(trials, p)).gof_p < 0.05 for _ in range(reps)) / reps


@pytest.mark.parametrize("levels, reps", [(1, 2000), (2, 600)], ids=["fit", "common slope"])
@pytest.mark.parametrize("rows, trials", [(1, 90), (3, 30)], ids=["one row a stress", "three rows a stress"])
def test_goodness_of_fit_rejects_a_true_model_at_its_level(levels, reps, rows, trials):
    """Under the model that made the data the test rejects at 5 % about 5 %
    of the time, whether a stress holds one row or three (20000 tables give
    5.3 % for one level and 5.3 to 5.6 % for two: the deviance's chi-square
    law is close at these counts). The band is four binomial standard
    deviations of the simulated share; the row deviance on distinct
    stresses less parameters rejected three rows a stress nearly always."""
    rate = _rejection_rate(reps, rows, trials, levels, seed=20260119 + rows)
    assert abs(rate - 0.05) <= 4 * math.sqrt(0.05 * 0.95 / reps)


def test_goodness_of_fit_of_replicate_rows_is_that_of_their_pooled_rows():
    """The issue's table: three rows of 30 trials at each of six stresses.
    The deviance stays summed over the rows (24.22, statsmodels' binomial
    GLM on the 18 rows), the test reads the rows pooled by stress: the same
    p-value as the one row a stress of summed counts, on distinct stresses
    less parameters degrees of freedom (the row deviance gave 7.2e-5)."""
    s = np.repeat([10.0, 20.0, 30.0, 40.0, 50.0, 60.0], 3)
    y = [1, 0, 1, 0, 7, 4, 9, 15, 13, 25, 25, 26, 29, 30, 30, 29, 30, 30]
    r = fit_probit(s, [30] * 18, y)
    pooled = fit_probit(s[::3], [90] * 6, np.add.reduceat(y, range(0, 18, 3)))
    glm = sm.GLM(np.c_[y, np.subtract(30, y)], sm.add_constant(s),
                 family=sm.families.Binomial(link=sm.families.links.Probit())).fit(tol=1e-14)
    assert r.deviance == pytest.approx(glm.deviance, rel=1e-8) and len(r.levels) == 18
    assert (r.gof_dof, r.n_levels, r.replicated) == (4, 6, True)
    assert r.gof_p == pytest.approx(pooled.gof_p, rel=1e-9) and r.gof_p > 0.05
    assert pooled.gof_p == pytest.approx(stats.chi2.sf(pooled.deviance, 4), rel=1e-12)
    # the common-slope fit pools by (level, stress) the same way
    f = fit_probit_factor(np.r_[s, s], [30] * 36, y + y[::-1], ["a"] * 18 + ["b"] * 18)
    fp = fit_probit_factor(np.r_[s[::3], s[::3]], [90] * 12, list(np.add.reduceat(y + y[::-1], range(0, 36, 3))),
                           ["a"] * 6 + ["b"] * 6)
    assert f.gof_dof == fp.gof_dof == 12 - 3 and f.gof_p == pytest.approx(fp.gof_p, rel=1e-7)


def _nll(th, s, n, y, link, theta=None):
    x = np.asarray(s, float)
    t = 1 / (1 + np.exp(-th[2])) if theta is None else theta
    pi = np.clip(t + (1 - t) * F_NP[link](th[0] + th[1] * x), 1e-12, 1 - 1e-12)
    return -np.sum(np.asarray(y) * np.log(pi) + (np.asarray(n) - np.asarray(y)) * np.log(1 - pi))


@pytest.mark.parametrize("natural", ["estimate", 0.1])
def test_natural_response_against_a_direct_maximisation(natural):
    y = [4, 5, 7, 15, 18, 21]
    r = fit_probit(STRESS, TRIALS, y, natural=natural)
    est = natural == "estimate"
    start = [-3.0, 1.0, -2.0] if est else [-3.0, 1.0]
    best = min((optimize.minimize(_nll, np.add(start, d), args=(STRESS, TRIALS, y, "probit", None if est else 0.1),
                                  method="Nelder-Mead", options={"xatol": 1e-12, "fatol": 1e-12, "maxiter": 100000})
                for d in (0.0, 0.3, -0.3)), key=lambda o: o.fun)
    assert [r.b0, r.b1] == pytest.approx(list(best.x[:2]), rel=1e-6, abs=1e-6)
    assert r.natural_est is est and r.loglik == pytest.approx(-best.fun, rel=1e-9)
    if est:
        th = 1 / (1 + math.exp(-best.x[2]))
        assert r.natural == pytest.approx(th, rel=1e-5) and r.natural_se > 0
        assert r.gof_dof == 3
    else:
        assert (r.natural, r.natural_se) == (0.1, 0.0) and r.gof_dof == 4
    assert min(lv[4] for lv in r.levels) >= r.natural


@pytest.mark.parametrize("s, n, y, link", [
    ([65.5, 65.7, 78.5, 97.1], [35, 43, 53, 51], [10, 17, 44, 51], "logit"),
    ([10.7, 24.9, 50.4, 64.1, 67.8, 77.6, 79.7], [23, 16, 28, 39, 55, 26, 10], [3, 4, 12, 19, 39, 20, 7], "cloglog"),
])
def test_natural_response_standard_errors_are_those_of_the_observed_information(s, n, y, link):
    """Weakly determined natural responses, whose standard errors a Hessian
    by differences with the fixed step 1e-5 got wrong by 3 to 4 % (and
    differently in mg and g): against the inverse of the Hessian of the
    negative log-likelihood in (b0, b1, logit theta) at the fitted point,
    differentiated by mpmath in 40 digits."""
    mp = pytest.importorskip("mpmath")
    r = fit_probit(s, n, y, link, natural="estimate")
    t = r.natural
    F = {"logit": lambda z: 1 / (1 + mp.exp(-z)), "cloglog": lambda z: 1 - mp.exp(-mp.exp(z))}[link]

    def nll(b0, b1, lt):
        th = 1 / (1 + mp.exp(-lt))
        return -mp.fsum(yi * mp.log(th + (1 - th) * F(b0 + b1 * si)) +
                        (ni - yi) * mp.log(1 - th - (1 - th) * F(b0 + b1 * si)) for si, ni, yi in zip(s, n, y))

    with mp.workdps(40):
        x = [mp.mpf(r.b0), mp.mpf(r.b1), mp.log(mp.mpf(t) / (1 - mp.mpf(t)))]
        H = mp.matrix(3, 3)
        for i in range(3):
            for j in range(3):
                H[i, j] = mp.diff(nll, x, tuple(int(i == k) + int(j == k) for k in range(3)))
        cov = np.array((H ** -1).tolist(), dtype=float)
    assert [r.se_b0, r.se_b1] == pytest.approx(list(np.sqrt(np.diag(cov))[:2]), rel=1e-8)
    assert r.natural_se == pytest.approx(math.sqrt(cov[2, 2]) * t * (1 - t), rel=1e-8)
    np.testing.assert_allclose(r.cov, cov[:2, :2], rtol=1e-8)


def test_absent_and_zero_natural_response_are_the_same_fit():
    a, b = fit_probit(STRESS, TRIALS, EVENTS), fit_probit(STRESS, TRIALS, EVENTS, natural=0.0)
    np.testing.assert_array_equal(a.cov, b.cov)
    fields = [f for f in ProbitResult.__dataclass_fields__ if f != "cov"]
    assert [getattr(a, f) for f in fields] == [getattr(b, f) for f in fields]


def test_two_levels_fitted_exactly():
    r = fit_probit([1.0, 3.0], [10, 10], [2, 7])
    assert [lv[4] for lv in r.levels] == pytest.approx([0.2, 0.7], rel=1e-9)
    assert r.deviance == pytest.approx(0.0, abs=1e-12) and r.pearson == pytest.approx(0.0, abs=1e-12)
    assert r.gof_dof == 0 and math.isnan(r.gof_p)
    assert r.warnings == [tx("estimate.probit.exactly_levels_the_curve")]


def test_replicates_and_flat_fractions():
    r = fit_probit([1.0, 1.0, 3.0], [10, 10, 10], [2, 3, 7])
    assert r.replicated and r.n_levels == 2 and len(r.levels) == 3 and r.gof_dof == 0
    assert r.warnings == [tx("estimate.probit.distinct_levels_with_replicate")]
    r = fit_probit([1.0, 2.0, 3.0], [10, 10, 10], [5, 5, 5])
    assert r.warnings[0] == tx("estimate.probit.the_failure_fraction_barely").format(0.0)
    r = fit_probit([1.0, 2.0, 3.0], [10, 10, 10], [2, 5, 8], natural="estimate")
    assert r.gof_dof == 0 and math.isnan(r.gof_p)
    # the probit line passes through the three fractions: the natural response is estimated at 0
    assert r.warnings == [tx("estimate.probit.exactly_levels_the_curve"),
                          tx("estimate.probit.natural_response_at_boundary")]
    assert r.natural == 0.0 and r.natural_est
    r = fit_probit([1.0, 3.0], [10, 10], [2, 7], natural="estimate")
    # no goodness-of-fit caution; the curve passes through both fractions
    # with any natural response up to 0.2, so the maximum is also at 0
    assert r.gof_dof == -1 and math.isnan(r.gof_p)
    assert r.warnings == [tx("estimate.probit.natural_response_at_boundary")] and r.natural == 0.0
    # log transform: rows keep their order and untransformed stresses
    r = fit_probit([4.0, 1.0, 2.0], [10, 10, 10], [8, 1, 4], transform="log")
    assert [lv[0] for lv in r.levels] == [4.0, 1.0, 2.0]


def _err(key, *fields):
    return tx(key).format(*fields) if fields else tx(key)


NAN, INF = float("nan"), float("inf")


@pytest.mark.parametrize("args,kw,expected", [
    (([1, 2], [10], [1, 2]), {"link": "Probit"}, _err("estimate.probit.unknown_link", "Probit")),
    (([1, 2], [10], [1, 2]), {"link": ""}, _err("estimate.probit.unknown_link", "")),
    (([1, 2], [10], [1, 2]), {"transform": "ln"}, _err("estimate.probit.transform_must_be_linear")),
    (([1, 2], [10], [1, 2]), {}, _err("estimate.probit.stress_trials_and_events")),
    (([1, 2], [10, 0], [1, 0]), {}, _err("estimate.probit.trials_must_be_positive")),
    (([1, 2], [10, NAN], [1, 0]), {}, _err("estimate.probit.trials_must_be_positive")),
    (([1, 2], [10, INF], [1, 0]), {}, _err("estimate.probit.trials_must_be_positive")),
    (([1, 2], [10, 10], [1, 2.5]), {}, _err("estimate.probit.events_must_be_whole")),
    (([1, 2], [10, 10], [1, 11]), {}, _err("estimate.probit.events_must_satisfy_events")),
    (([1, 2], [10, 10], [-1, 1]), {}, _err("estimate.probit.events_must_satisfy_events")),
    (([0, 2], [10, 10], [1, 1]), {"transform": "log"}, _err("estimate.probit.log_transform_needs_positive")),
    (([NAN, 2], [10, 10], [1, 1]), {"transform": "log"}, _err("estimate.probit.log_transform_needs_positive")),
    (([NAN, 2], [10, 10], [1, 1]), {}, _err("estimate.probit.stress_must_be_finite")),
    (([INF, 2], [10, 10], [1, 1]), {"transform": "log"}, _err("estimate.probit.stress_must_be_finite")),
    (([], [], []), {}, _err("estimate.probit.need_at_least_distinct")),
    (([2, 2], [10, 10], [1, 1]), {}, _err("estimate.probit.need_at_least_distinct")),
    (([1, 2], [10, 10], [1, 1]), {"ci": 0.5}, _err("estimate.probit.confidence_level_must_be")),
    (([1, 2], [10, 10], [1, 1]), {"ci": 0.999}, _err("estimate.probit.confidence_level_must_be")),
    (([1, 2], [10, 10], [1, 1]), {"ci": NAN}, _err("estimate.probit.confidence_level_must_be")),
    (([1, 2], [10, 10], [1, 1]), {"natural": 1.0}, _err("estimate.probit.natural_response_must_be")),
    (([1, 2], [10, 10], [1, 1]), {"natural": NAN}, _err("estimate.probit.natural_response_must_be")),
    (([1, 2], [10, 10], [1, 1]), {"natural": -0.1}, _err("estimate.probit.natural_response_must_be")),
])
def test_fit_gates_in_order(args, kw, expected):
    with pytest.raises(ValueError) as err:
        fit_probit(*args, **kw)
    assert str(err.value) == expected


def test_conversion_errors_and_accepted_values():
    # an events value without a whole-number part: int()'s error types, in the engine's words
    with pytest.raises(ValueError) as err:
        fit_probit([1, 2], [10, 10], [1, NAN])
    assert str(err.value) == tx("estimate.probit.events_not_finite").format(NAN)
    with pytest.raises(OverflowError) as err:
        fit_probit([1, 2], [10, 10], [1, INF])
    assert str(err.value) == tx("estimate.probit.events_not_finite").format(INF)
    with pytest.raises(ValueError, match=r"^stress\[1\] must be a number; the text 'x' spells none$"):
        fit_probit([1, "x"], [10, 10], [1, 1])
    assert fit_probit([1, 2, 3], [10, 10.5, 10], [1, 4, 8]).n_levels == 3  # fractional trials
    assert fit_probit([1, 2, 3], [10, 10, 10], [1, 4, 8], natural=0.0, ci=0.9).ci == 0.9


@pytest.mark.parametrize("link,z50", [("probit", 0.0), ("logit", 0.0), ("cloglog", math.log(math.log(2.0)))])
def test_links(link, z50):
    F, f, Finv, z = probit._link(link)
    assert z == z50 and F(z) == pytest.approx(0.5, abs=1e-15) and Finv(0.5) == pytest.approx(z, abs=1e-15)
    p = np.array([1e-6, 0.1, 0.5, 0.9, 1 - 1e-6])
    np.testing.assert_allclose(F(Finv(p)), p, rtol=1e-10)
    np.testing.assert_allclose(F(p * 3), F_NP[link](p * 3), rtol=1e-14)
    np.testing.assert_allclose(f(p * 3), f_NP[link](p * 3), rtol=1e-14)
    assert isinstance(F(0.3), float) and F(np.array([[0.1, 0.2]])).shape == (1, 2)
    assert F(-1e6) == 0.0 and F(1e6) == 1.0 and f(1e6) == 0.0
    with pytest.raises(ValueError, match="Unknown link"):
        probit._link("Probit")
    assert probit._quantile("logit", 0.5) == 0.0
    assert probit._quantile("cloglog", 1 - math.exp(-1)) == pytest.approx(0.0, abs=1e-15)


def _record(**kw):
    base = dict(link="probit", transform="linear", b0=0.0, b1=1.0, se_b0=0.0, se_b1=0.0,
                cov=np.array([[0.04, -0.01], [-0.01, 0.02]]), loglik=0.0, deviance=0.0, pearson=0.0, gof_dof=1,
                gof_p=0.5)
    base.update(kw)
    return ProbitResult(**base)


def test_record_defaults_and_methods():
    r = _record()
    assert (r.replicated, r.natural, r.natural_se, r.natural_est, r.levels, r.n_levels, r.ci, r.warnings) == (
        False, 0.0, 0.0, False, [], 0, 0.95, [])
    assert _record().levels is not r.levels
    lg = _record(transform="log")
    for s in (0.0, -1.0):
        with pytest.raises(ValueError) as err:
            lg.g(s)
        assert str(err.value) == tx("estimate.probit.log_transform_needs_positive.2")
    assert lg.g(1.0) == 0.0 and math.isnan(lg.g(NAN)) and lg.g_inv(0.0) == 1.0
    assert r.g(3) == 3.0 and type(r.g(3)) is float and r.g_inv(7) == 7 and type(r.g_inv(7)) is int
    nat = _record(natural=0.25)
    assert min(nat.p_fail(s) for s in np.linspace(-10, 10, 41)) >= 0.25
    assert r.p_fail(0.7) == stats.norm.cdf(0.7)
    assert survival_at(r, 0.0)[0] == 0.5
    for s in (-2.0, 0.3, 4.0):
        assert survival_at(nat, s)[0] + nat.p_fail(s) == pytest.approx(1.0, abs=1e-15)
        assert survival_at(nat, s) == pytest.approx(tuple(0.75 * v for v in survival_at(r, s)), rel=1e-14)
    with pytest.raises(ValueError, match="Unknown link"):
        _record(link="weibull").p_fail(1.0)


@pytest.mark.parametrize("link", LINKS)
@pytest.mark.parametrize("transform", ["linear", "log"])
def test_percentile_and_survival_against_the_delta_method(link, transform):
    r = fit_probit(STRESS, TRIALS, EVENTS, link=link, transform=transform, ci=0.9)
    zc, cov = stats.norm.ppf(0.95), np.asarray(r.cov)
    back = np.exp if transform == "log" else (lambda v: v)
    for p in (0.1, 0.5, 0.9):
        zp = Finv_NP[link](p)
        g = (zp - r.b0) / r.b1
        grad = np.array([-1 / r.b1, -(zp - r.b0) / r.b1**2])
        half = zc * math.sqrt(max(grad @ cov @ grad, 0.0))
        assert stress_percentile(r, p) == pytest.approx((back(g), back(g - half), back(g + half)), rel=1e-12)
    sp, lo, hi = stress_percentile(r, 0.5)
    if transform == "log":
        assert sp * sp == pytest.approx(lo * hi, rel=1e-12)
    else:
        assert sp == pytest.approx((lo + hi) / 2, rel=1e-12)
    s = 3.5
    gs = math.log(s) if transform == "log" else s
    eta, grad = r.b0 + r.b1 * gs, np.array([1.0, gs])
    half = zc * math.sqrt(max(grad @ cov @ grad, 0.0))
    expected = tuple(1 - F_NP[link](v) for v in (eta, eta + half, eta - half))
    assert survival_at(r, s) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("kw, name", [
    (dict(link=np.array(["probit", "logit"])), "link"), (dict(transform=np.array(["log"] * 2)), "transform"),
    (dict(ci=None), "ci"), (dict(ci="0.9"), "ci"), (dict(ci=np.array([0.9, 0.95])), "ci"),
])
def test_arguments_of_the_wrong_type_are_named(kw, name):
    # an array for a link met numpy's ambiguous truth value, ci=None Python's
    # comparison of a float with None
    with pytest.raises(TypeError, match=f"^{name} must be"):
        fit_probit(STRESS, TRIALS, EVENTS, **kw)


def test_levels_given_as_decimals_or_not_a_number_are_refused():
    from decimal import Decimal
    for ci in (Decimal("NaN"), math.nan, Decimal("0.9999")):
        with pytest.raises(ValueError, match=tx("estimate.probit.confidence_level_must_be")):
            fit_probit(STRESS, TRIALS, EVENTS, ci=ci)
    assert fit_probit(STRESS, TRIALS, EVENTS, ci=Decimal("0.9")).b1 == fit_probit(STRESS, TRIALS, EVENTS, ci=0.9).b1
    with pytest.raises(TypeError, match="^p must be"):
        stress_percentile(_record(), None)


@pytest.mark.parametrize("call", [lambda r: stress_percentile(r, 0.5), lambda r: survival_at(r, 2.0)])
@pytest.mark.parametrize("bad", [math.nan, "x", np.ones((2, 2))])
def test_a_result_that_is_no_record_or_holds_arrays_is_named(call, bad):
    with pytest.raises(TypeError, match="^res must be a ProbitResult"):
        call(bad)
    with pytest.raises(TypeError, match=r"^ProbitResult\.(b0|transform|link) must be "):
        call(_record(b0=np.ones(3), link=np.array(["probit", "logit"]), transform=np.array(["log", "log"])))


def test_percentile_edges():
    r = _record()
    for p in (0.0, 1.0, -0.1, 1.5, NAN):
        with pytest.raises(ValueError) as err:
            stress_percentile(r, p)
        assert str(err.value) == tx("estimate.probit.percentile_must_be_in")
    with pytest.raises(ZeroDivisionError):
        stress_percentile(_record(b1=0.0), 0.3)
    assert stress_percentile(_record(cov=np.zeros((2, 2))), 0.3)[1:] == (stress_percentile(_record(cov=np.zeros((2, 2))),
                                                                                           0.3)[0],) * 2
    neg = _record(cov=np.array([[-1e-9, 0.0], [0.0, -1e-9]]))
    assert len(set(stress_percentile(neg, 0.3))) == 1 and len(set(survival_at(neg, 1.0))) == 1
    falling = _record(b1=-2.0, b0=1.0)
    sp, lo, hi = stress_percentile(falling, 0.2)
    assert lo <= sp <= hi
    cl = _record(link="cloglog", transform="log", b0=-1.0, b1=2.0)
    assert stress_percentile(cl, 0.5)[0] == pytest.approx(math.exp((math.log(math.log(2.0)) + 1.0) / 2.0), rel=1e-14)
    with pytest.raises(ValueError) as err:
        survival_at(cl, 0.0)
    assert str(err.value) == tx("estimate.probit.log_transform_needs_positive.2")


# --- the common-slope factor fit ---

FS = [1.0, 2.0, 4.0, 8.0] * 3
FN = [24, 20, 22, 25, 20, 21, 23, 20, 26, 22, 20, 24]
FY = [2, 6, 12, 20, 6, 11, 18, 19, 1, 4, 9, 17]
FG = ["a"] * 4 + ["b"] * 4 + ["c"] * 4


@pytest.mark.parametrize("link", ["probit", "logit"])
def test_factor_fit_against_maximum_likelihood_with_dummies(link):
    r = fit_probit_factor(FS, FN, FY, FG, link=link, transform="log")
    x = np.log(FS)
    D = np.column_stack([np.array(FG) == g for g in ("a", "b", "c")] + [x]).astype(float)
    y, n = np.asarray(FY, float), np.asarray(FN, float)

    def nll(th):
        p = np.clip(F_NP[link](D @ th), 1e-12, 1 - 1e-12)
        return -np.sum(y * np.log(p) + (n - y) * np.log(1 - p))

    best = optimize.minimize(nll, np.zeros(4), method="BFGS", options={"gtol": 1e-10})
    assert r.b0s + [r.b1] == pytest.approx(list(best.x), rel=1e-6, abs=1e-7)
    assert r.loglik == pytest.approx(-best.fun, rel=1e-10)
    links = {"probit": sm.families.links.Probit(), "logit": sm.families.links.Logit()}
    glm = sm.GLM(np.column_stack([y, n - y]), D, family=sm.families.Binomial(link=links[link])).fit(tol=1e-14)
    assert r.b0s + [r.b1] == pytest.approx(list(glm.params), rel=1e-7, abs=1e-8)
    if link == "logit":
        # canonical link: observed = expected information. The Hessian by
        # differences with the absolute step 1e-5 carries rounding noise of
        # about 1e-5 relative in its inverse (the same recipe in numpy at the
        # GLM's optimum differs from the GLM by up to 7e-6).
        assert r.se_b0s + [r.se_b1] == pytest.approx(list(glm.bse), rel=3e-5)
    assert r.deviance == pytest.approx(glm.deviance, rel=1e-7)
    assert r.pearson == pytest.approx(glm.pearson_chi2, rel=1e-7)
    assert r.gof_dof == 12 - 4 and r.gof_p == pytest.approx(stats.chi2.sf(r.deviance, 8), rel=1e-12)
    seps = [fit_probit(FS[4 * k:4 * k + 4], FN[4 * k:4 * k + 4], FY[4 * k:4 * k + 4], link=link, transform="log")
            for k in range(3)]
    lr = max(0.0, 2 * (sum(s.loglik for s in seps) - r.loglik))
    assert r.parallel_lr == pytest.approx(lr, rel=1e-9, abs=1e-12)
    assert r.parallel_p == pytest.approx(stats.chi2.sf(lr, 2), rel=1e-9)
    assert r.groups == ["a", "b", "c"] and r.levels[5][:5] == ("b", 2.0, 21.0, 11.0, 11 / 21)
    # factor percentiles and relative potency against the delta method
    cov, zc = np.asarray(r.cov), stats.norm.ppf(0.975)
    for gi in range(3):
        zp = Finv_NP[link](0.3)
        g = (zp - r.b0s[gi]) / r.b1
        grad = np.zeros(4)
        grad[gi], grad[3] = -1 / r.b1, -(zp - r.b0s[gi]) / r.b1**2
        half = zc * math.sqrt(max(grad @ cov @ grad, 0))
        assert factor_percentile(r, gi, 0.3) == pytest.approx((math.exp(g), math.exp(g - half), math.exp(g + half)),
                                                               rel=1e-12)
    rows = relative_potency(r)
    assert [row[0] for row in rows] == ["b", "c"]
    for k, (label, rho, lo, hi) in enumerate(rows, 1):
        assert rho * rho == pytest.approx(lo * hi, rel=1e-12)
        assert rho == pytest.approx(factor_percentile(r, 0, 0.7)[0] / factor_percentile(r, k, 0.7)[0], rel=1e-12)


@pytest.mark.parametrize("s, n, y, g", [
    # levels of different own slopes: a seed that joins each level's
    # intercept to the mean slope is another line in another unit of a log
    # dose, and from the one in kilo-units the search stopped at -344.9
    ([6.3, 11.7, 44.3, 45.1] * 2, [12, 5, 15, 53] * 2, [0, 0, 12, 39, 0, 1, 13, 44], [0] * 4 + [1] * 4),
    # a search that stopped where rows with survivors sat at the clip
    # 1 - 1e-12 (log-likelihood -751.9): stationary only because the clip
    # hides their slope
    ([33.9, 84.5, 87.4] * 3, [40, 20, 15, 13, 46, 17, 12, 13, 50], [0, 16, 13, 2, 29, 8, 0, 12, 48],
     [0] * 3 + [1] * 3 + [2] * 3),
], ids=["levels of their own slopes", "rows at the clip"])
@pytest.mark.parametrize("c", [1e-3, 1.0, 1e3, 6490.316499150049])
def test_common_slope_fit_reaches_the_maximum_in_any_dose_unit(s, n, y, g, c):
    """Complementary log-log on ln dose, against statsmodels' binomial GLM on
    level indicators and ln dose: the same maximum of the likelihood and the
    same coefficients."""
    r = fit_probit_factor(np.multiply(s, c), n, y, g, link="cloglog", transform="log")
    D = np.column_stack([np.equal(g, k) for k in range(max(g) + 1)] + [np.log(np.multiply(s, c))]).astype(float)
    glm = sm.GLM(np.c_[y, np.subtract(n, y)], D, family=sm.families.Binomial(link=sm.families.links.CLogLog())).fit(
        tol=1e-14)
    p = np.clip(1 - np.exp(-np.exp(D @ glm.params)), 1e-12, 1 - 1e-12)
    assert r.loglik == pytest.approx(np.sum(np.multiply(y, np.log(p)) + np.subtract(n, y) * np.log(1 - p)), abs=1e-8)
    assert r.b0s + [r.b1] == pytest.approx(list(glm.params), rel=1e-6)


def test_factor_labels_and_refusal_order():
    s, n = [1.0, 2.0, 4.0], [20, 20, 20]
    def rows(k):
        return s * k, n * k
    S, N = rows(3)
    Y = [2, 8, 15, 4, 10, 17, 1, 6, 12]
    assert fit_probit_factor(S, N, Y, [10] * 3 + [9] * 3 + [100] * 3, transform="log").groups == ["9", "10", "100"]
    assert fit_probit_factor(S, N, Y, ["b"] * 3 + ["A"] * 3 + [1] * 3, transform="log").groups == ["1", "A", "b"]
    r = fit_probit_factor(S[:6], N[:6], Y[:6], [1] * 3 + [1.0] * 3)
    assert r.groups == ["1", "1.0"]
    with pytest.raises(ValueError) as err:
        fit_probit_factor(S, N, Y, ["x"] * 9)
    assert str(err.value) == tx("estimate.probit.factor_has_a_single")
    # a level with one row is refused only after the levels before it were fitted
    with pytest.raises(ValueError) as err:
        fit_probit_factor(S[:7], N[:7], Y[:7], ["a"] * 3 + ["b"] * 3 + ["c"], link="logit")
    assert str(err.value) == _err("estimate.probit.factor_level_needs_at", "c")
    with pytest.raises(ValueError) as err:
        fit_probit_factor([1, 1, 1, 2], [10] * 4, [1, 2, 3, 4], ["a", "a", "b", "b"])
    assert str(err.value) == tx("estimate.probit.need_at_least_distinct")
    with pytest.raises(ValueError) as err:
        fit_probit_factor(S, N, Y, ["a"] * 3 + ["b"] * 3 + ["c"] * 3, link="bogus")
    assert str(err.value) == _err("estimate.probit.unknown_link", "bogus")
    for bad in ((S, N, Y, ["a"] * 8), (S, N[:8], Y, ["a"] * 9), (S, N, Y + [1], ["a"] * 9)):
        with pytest.raises(ValueError) as err:
            fit_probit_factor(*bad)
        assert str(err.value) == tx("estimate.probit.factor_lengths_differ")


def test_factor_details():
    S = [1.0, 1.0, 2.0, 4.0, 1.0, 2.0, 4.0]
    N = [10, 12, 20, 20, 20, 20, 20]
    Y = [1, 2, 8, 16, 4, 11, 17]
    G = ["a"] * 4 + ["b"] * 3
    r = fit_probit_factor(S, N, Y, G, link="cloglog", transform="log")
    assert r.gof_dof == 6 - 3 and len(r.levels) == 7
    assert r.g_inv(r.g(3.5)) == pytest.approx(3.5, rel=1e-15)
    with pytest.raises(ValueError):
        r.g(0.0)
    lin = fit_probit_factor(S, N, Y, G)
    assert lin.g(-2.0) == -2.0
    with pytest.raises(ValueError) as err:
        relative_potency(lin)
    assert str(err.value) == tx("estimate.probit.relative_potency_needs_the")
    sp, lo, hi = factor_percentile(lin, 1, 0.5)
    assert sp == pytest.approx(-lin.b0s[1] / lin.b1, rel=1e-14) and sp - lo == pytest.approx(hi - sp, rel=1e-10)
    for p in (0.0, 1.0, -0.5, NAN):
        with pytest.raises(ValueError):
            factor_percentile(lin, 0, p)
    for gi in (-1, 2, 1.0, True, "0"):
        with pytest.raises(ValueError) as err:
            factor_percentile(lin, gi, 0.5)
        assert str(err.value) == _err("estimate.probit.factor_position_out_of_range", gi)
    zero = ProbitFactorResult(**{**lin.__dict__, "b1": 0.0})
    with pytest.raises(ZeroDivisionError):
        factor_percentile(zero, 0, 0.5)


def test_parallel_warning_and_floor():
    S = [1.0, 2.0, 4.0] * 2
    N = [40] * 6
    Y = [2, 20, 38, 10, 14, 19]  # a steep and a flat level
    r = fit_probit_factor(S, N, Y, ["steep"] * 3 + ["flat"] * 3, transform="log")
    assert r.parallel_p < 0.05
    assert r.warnings == [tx("estimate.probit.non_parallel_the_factor").format(r.parallel_lr, r.parallel_p)]
    same = fit_probit_factor(S, N, [5, 14, 30] * 2, ["x"] * 3 + ["y"] * 3, transform="log")
    assert same.parallel_lr >= 0.0 and same.warnings == []
    if same.parallel_lr == 0.0:
        assert same.parallel_p == 1.0


def _factor():
    return fit_probit_factor([1.0, 2.0, 4.0] * 2, [40] * 6, [5, 14, 30, 8, 20, 33], ["x"] * 3 + ["y"] * 3,
                             transform="log")


def _edited(make, **fields):
    import dataclasses
    return dataclasses.replace(make(), **fields)


# One call per kind of value the module used to hand to Python's or numpy's
# conversions unchecked: (call, error type, the text's start or the exact
# catalogue text). A record field of the wrong type names the record and the
# field; a field outside its domain is refused by key whichever method or
# function reads it.
_FIT = (STRESS, TRIALS, EVENTS)


@pytest.mark.parametrize("call, error, text", [
    # record fields of the wrong type, through a function and through a method
    (lambda: stress_percentile(_record(b0=[1.0, [2.0]]), 0.5), TypeError, r"^ProbitResult\.b0 must be a real number"),
    (lambda: _record(natural="abc").p_fail(1.0), TypeError, r"^ProbitResult\.natural must be a real number"),
    (lambda: survival_at(_record(b1=np.complex128(1j)), 1.0), TypeError, r"^ProbitResult\.b1 must be a real number"),
    (lambda: factor_percentile(_edited(_factor, b0s=[1.0, [2.0]]), 0, 0.5), TypeError,
     r"^ProbitFactorResult\.b0s must hold real numbers"),
    (lambda: relative_potency(_edited(_factor, groups=0)), TypeError,
     r"^ProbitFactorResult\.groups must be a sequence of level labels, not int$"),
    (lambda: factor_percentile(_edited(_factor, b1="abc"), 0, 0.5), TypeError,
     r"^ProbitFactorResult\.b1 must be a real number"),
    (lambda: stress_percentile(_record(cov="abc"), 0.5), TypeError, r"^ProbitResult\.cov must be a table"),
    # record fields outside their domain
    (lambda: stress_percentile(_record(b0=NAN), 0.5), ValueError, _err("estimate.probit.record_field_not_finite",
                                                                     "b0", NAN)),
    (lambda: survival_at(_record(b1=10**400), 1.0), ValueError, _err("estimate.probit.record_field_not_finite",
                                                                    "b1", INF)),
    (lambda: stress_percentile(_record(cov=NAN), 0.5), ValueError, _err("estimate.probit.record_cov_order", 2)),
    (lambda: relative_potency(_edited(_factor, cov=np.eye(2))), ValueError, _err("estimate.probit.record_cov_order", 3)),
    (lambda: survival_at(_record(ci=1.5), 1.0), ValueError, _err("estimate.probit.record_ci_out_of_range", 1.5)),
    (lambda: _record(natural=1.0).p_fail(1.0), ValueError, _err("estimate.probit.record_natural_out_of_range", 1.0)),
    (lambda: relative_potency(_edited(_factor, b0s=[1.0, 2.0, 3.0])), ValueError,
     _err("estimate.probit.record_b0s_per_group", 2)),
    # arguments: a method's stress, the rows, the natural response, complex numbers, huge integers
    (lambda: _record(transform="log").g([]), TypeError, r"^s must be a real number, not list$"),
    (lambda: _record(transform="log").g_inv("abc"), ValueError, r"^x must be a number; the text 'abc' spells none$"),
    (lambda: fit_probit([1.0, [2.0]], [10, 10], [1, 2]), TypeError, r"^stress\[1\] must be a real number, not list$"),
    (lambda: fit_probit(STRESS, TRIALS, [1, "x", 7, 15, 14, 20]), ValueError,
     r"^events\[1\] must be a number; the text 'x' spells none$"),
    (lambda: fit_probit("abc", [10] * 3, [1] * 3), TypeError, r"^stress must be a sequence of numbers, not str$"),
    (lambda: fit_probit(*_FIT, natural=[]), TypeError, r"^natural must be a real number, not list$"),
    (lambda: fit_probit(*_FIT, natural=10**400), OverflowError, r"^natural is an integer beyond the range"),
    (lambda: fit_probit(np.array(STRESS) + 1j, TRIALS, EVENTS), TypeError, r"^stress\[0\] must be a real number"),
    (lambda: fit_probit(*_FIT, ci=np.complex128(0.9)), TypeError, r"^ci must be a real number"),
    (lambda: fit_probit_factor(STRESS, TRIALS, EVENTS, "aaabbb"), TypeError,
     r"^groups must be a sequence of level values, not str$"),
])
def test_values_of_the_wrong_type_or_domain_are_refused_in_the_engines_words(call, error, text):
    import warnings
    with warnings.catch_warnings():
        warnings.simplefilter("error", np.exceptions.ComplexWarning)  # a complex number is not cast
        with pytest.raises(error) as err:
            call()
    message = str(err.value)
    assert (re.search(text, message) if text.startswith("^") else message == text), message


# The tails of each link on a record with b0 = 0, b1 = 1 and a zero
# covariance, against scipy's own tails: the survival at a high stress is
# 1 - F of a number near 1 (0.0 for 1.3e-27, 6 digits lost at 1e-10) unless
# taken from the upper tail; the response at a low stress and the stress of a
# share of 1e-9 under the complementary log-log lost theirs in 1 - e^-x.
TAILS = [
    ("probit", 11.0, stats.norm.sf(11.0), -11.0, stats.norm.cdf(-11.0), 1e-9, stats.norm.ppf(1e-9)),
    ("logit", 62.0, special.expit(-62.0), -30.0, special.expit(-30.0), 1e-9, special.logit(1e-9)),
    ("cloglog", 3.9, math.exp(-math.exp(3.9)), -30.0, -math.expm1(-math.exp(-30.0)), 1e-9,
     math.log(-math.log1p(-1e-9))),
]


@pytest.mark.parametrize("link, s_hi, surv, s_lo, fail, p, z", TAILS)
def test_tails_of_the_links_keep_their_digits(link, s_hi, surv, s_lo, fail, p, z):
    r = _record(link=link, cov=np.zeros((2, 2)))
    assert survival_at(r, s_hi) == pytest.approx((surv,) * 3, rel=1e-13, abs=0)
    assert r.p_fail(s_lo) == pytest.approx(fail, rel=1e-13, abs=0)
    assert stress_percentile(r, p)[0] == pytest.approx(z, rel=1e-13, abs=0)
