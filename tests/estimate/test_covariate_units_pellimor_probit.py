"""The covariate life regression and the probit fits give the same model in
any covariate unit: the data with a covariate (or the dose) multiplied by
1e-6 ... 1e6, together or column by column, give the carried-back
coefficients, the same standard errors on that scale, the same cautions and
the same refusals. Covariates far from 1 (around 1e5, with a spread of 1e-20)
and correlated pairs (T with T squared, 1/T with ln T) fit at the maximum
that scipy finds."""
import math
import re

import numpy as np
import pytest
from scipy import optimize

import quorvel.estimate.pellimor as pm
import quorvel.estimate.probit as pr
from quorvel.text import tx
from test_pellimor import ref_fit
from unit_scaling import Answer, assert_same_in_any_unit, divided, same, times

def refused(key):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key)) + "$")


# ---- data ----

_rng = np.random.default_rng(4711)
TK = np.round(_rng.uniform(330, 400, 120), 1)
VOLT = np.round(_rng.uniform(5, 20, 120), 1)
LIFE = np.round(np.exp(-10 + 6000 / TK - 1.5 * np.log(VOLT) + 0.4 * np.log(_rng.exponential(size=120))), 3)
# the same units, the longest quarter censored at the 75th percentile
_CUT = float(np.quantile(LIFE, 0.75))
_FAIL = LIFE < _CUT


def _split(X):
    X = np.asarray(X, float).reshape(len(LIFE), -1)
    return LIFE[_FAIL], X[_FAIL], np.full((~_FAIL).sum(), _CUT), X[~_FAIL]


# ---- the life regression ----

def _pellimor_answers(k, scales):
    """Answers of a fit with k covariates whose column j is multiplied by
    c ** scales[j]: coefficient j divided by that, the rest unchanged."""
    def coef_transform(p):
        return lambda v, c: v / c ** p

    answers = [Answer("b0", lambda r: r.coefs[0]), Answer("se b0", lambda r: r.ses[0], rtol=1e-4),
               Answer("shape", lambda r: r.shape), Answer("se shape", lambda r: r.se_shape, rtol=1e-4),
               Answer("loglik", lambda r: r.loglik), Answer("warnings", lambda r: r.warnings),
               Answer("lr", lambda r: [t[1] for t in r.lr_tests], rtol=1e-5, atol=1e-9)]
    for j, p in enumerate(scales):
        answers += [Answer(f"b{j + 1}", lambda r, j=j: r.coefs[j + 1], coef_transform(p)),
                    Answer(f"se b{j + 1}", lambda r, j=j: r.ses[j + 1], coef_transform(p), rtol=1e-4)]
    return answers


# (name, covariate table, censored?, dist, transforms, scale power per column)
PELLIMOR_CASES = [
    ("voltage", VOLT, False, "weibull", None, [1]),
    ("voltage x 1e5", VOLT * 1e5, False, "weibull", None, [1]),
    ("voltage x 1e-21 (spread 1.5e-20)", VOLT * 1e-21, False, "lognormal", None, [1]),
    ("temperature and voltage x 1e5", np.c_[TK, VOLT * 1e5], True, "weibull", None, [1, 1]),
    ("temperature and voltage, column by column", np.c_[TK, VOLT], True, "lognormal", None, [1, -1]),
    ("temperature and its square", np.c_[TK, TK ** 2], False, "weibull", None, [1, 2]),
    ("1/T and ln T", np.c_[1 / TK, np.log(TK)], True, "weibull", None, [-1, 0]),
]


def _pellimor_call(X, censored, dist, transforms, scales):
    def call(c):
        Xc = np.asarray(X, float).reshape(len(LIFE), -1) * np.array([c ** p for p in scales])
        if scales == [-1, 0]:  # 1/T and ln T: T in another unit is 1/T over c and ln T plus ln c
            Xc = np.c_[X[:, 0] / c, X[:, 1] + math.log(c)]
        if censored:
            f, fx, cs, cx = _split(Xc)
            return pm.fit_pellimor(f, fx.tolist(), cs, cx.tolist(), dist=dist, transforms=transforms)
        return pm.fit_pellimor(LIFE, Xc.tolist(), dist=dist, transforms=transforms)
    return call


@pytest.mark.parametrize("name, X, censored, dist, transforms, scales", PELLIMOR_CASES,
                         ids=[c[0] for c in PELLIMOR_CASES])
def test_life_regression_in_any_covariate_unit(name, X, censored, dist, transforms, scales):
    call = _pellimor_call(X, censored, dist, transforms, scales)
    answers = _pellimor_answers(len(scales), scales)
    if scales == [-1, 0]:
        # ln T + ln c moves the intercept by -b2 ln c: read the life at a
        # condition given in the same unit instead
        answers = [a for a in answers if a.name not in ("b0", "se b0")]
        answers.append(Answer("B10 at the low ends", lambda r: pm.predict(r, [lo for lo, _ in r.x_ranges], 1.0)["b10"]))
    assert_same_in_any_unit(call, answers)


@pytest.mark.parametrize("name, X, censored, dist, transforms, scales", PELLIMOR_CASES,
                         ids=[c[0] for c in PELLIMOR_CASES])
def test_life_regression_is_at_the_maximum(name, X, censored, dist, transforms, scales):
    r = _pellimor_call(X, censored, dist, transforms, scales)(1.0)
    X = np.asarray(X, float).reshape(len(LIFE), -1)
    if censored:
        f, fx, cs, cx = _split(X)
    else:
        f, fx, cs, cx = LIFE, X, np.empty(0), np.empty((0, X.shape[1]))
    # the reference works on standardised columns (its Newton steps need a
    # well-scaled information matrix) and carries the estimates back
    m, s = X.mean(0), X.std(0)
    th = np.r_[r.coefs[0] + r.coefs[1:] @ m, np.array(r.coefs[1:]) * s, math.log(r.shape)]
    x, ll, cov = ref_fit(dist, np.log(f), (fx - m) / s, np.log(cs), (cx - m) / s, th)
    b = np.r_[x[0] - np.sum(x[1:-1] * m / s), x[1:-1] / s]
    np.testing.assert_allclose(r.coefs, b, rtol=1e-6, atol=1e-7 * np.abs(b[0]))
    assert r.loglik == pytest.approx(ll, abs=1e-8)
    assert r.shape == pytest.approx(math.exp(x[-1]), rel=1e-6)
    np.testing.assert_allclose(np.array(r.ses[1:]) * s, np.sqrt(np.diag(cov))[1:-1], rtol=1e-4)
    assert r.warnings == [] and all(se > 0 for se in r.ses)


def test_life_regression_refusals_are_the_same_in_any_unit():
    x = np.arange(1.0, 9.0)
    t = [10, 22, 31, 47, 55, 70, 90, 130]
    for X in (np.c_[x, 2 * x], np.c_[x, 2 * x + 1e-7 * np.cos(7 * x)]):  # collinear
        assert_same_in_any_unit(lambda c: pm.fit_pellimor(t, (X * c).tolist()), [])
        with refused("estimate.pellimor.covariates_collinear"):
            pm.fit_pellimor(t, (X * 1e6).tolist())
    # a coefficient that only censored units pin down: no finite maximum
    def call(c):
        return pm.fit_pellimor([1, 1.1, 1.2], [0, 0, 0], [100] * 3, [c, c, c], dist="lognormal")
    assert_same_in_any_unit(call, [])
    with refused("estimate.pellimor.no_finite_maximum"):
        call(1.0)


# ---- probit: the dose is the covariate ----

DOSE = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]
N6 = [20, 25, 20, 30, 20, 22]
LOG_RUN = ([0.5, 1.0, 2.0, 4.0, 8.0, 16.0], [30, 28, 31, 30, 29, 30], [3, 5, 9, 16, 24, 28])

SEPARATED = tx("estimate.probit.separated_response")
SEPARATED_NATURAL = tx("estimate.probit.separated_beyond_natural")
BOUNDARY = tx("estimate.probit.natural_response_at_boundary")


# the standard errors come from the exact Hessian on the standardised dose:
# the same in every unit to far below the 1e-4 that a Hessian by differences
# with a fixed step reaches
SE_RTOL = 1e-7


def _probit_answers(log_dose, with_se=True):
    """Under "linear" the slope is per unit of dose (divided by c) and the
    intercept unchanged; under "log" the slope is unchanged and the
    intercept moves by -b1 ln c, which the median dose (times c) shows."""
    answers = [Answer("loglik", lambda r: r.loglik), Answer("deviance", lambda r: r.deviance, atol=1e-9),
               Answer("pearson", lambda r: r.pearson, atol=1e-9), Answer("gof_p", lambda r: r.gof_p),
               Answer("natural", lambda r: r.natural, atol=1e-12), Answer("warnings", lambda r: r.warnings),
               Answer("fitted", lambda r: [lv[4] for lv in r.levels]),
               Answer("b1", lambda r: r.b1, same if log_dose else divided),
               Answer("median dose", lambda r: stress_percentile_point(r), times)]
    if with_se:
        answers += [Answer("se b1", lambda r: r.se_b1, same if log_dose else divided, rtol=SE_RTOL),
                    Answer("natural se", lambda r: r.natural_se, rtol=SE_RTOL, atol=1e-12),
                    Answer("median bounds", lambda r: list(pr.stress_percentile(r, 0.5)[1:]), times,
                           rtol=SE_RTOL)]
        if not log_dose:
            answers += [Answer("b0", lambda r: r.b0), Answer("se b0", lambda r: r.se_b0, rtol=SE_RTOL)]
    return answers


def stress_percentile_point(r):
    return pr.stress_percentile(r, 0.5)[0]


# (name, stress, trials, events, link, transform, natural, cautions expected, SEs carried)
PROBIT_CASES = [
    ("probit", DOSE, N6, [1, 4, 7, 15, 14, 20], "probit", "linear", None, [], True),
    ("cloglog, log dose", *LOG_RUN, "cloglog", "log", None, [], True),
    ("estimated natural response", DOSE, N6, [4, 5, 7, 15, 18, 21], "probit", "linear", "estimate", [], True),
    ("estimated natural response, log dose", *LOG_RUN, "logit", "log", "estimate", [], True),
    ("fixed natural response", DOSE, N6, [4, 5, 7, 15, 18, 21], "logit", "linear", 0.1, [], True),
    # weakly determined natural responses, whose standard errors moved by
    # 3 to 4 % between units when the Hessian was taken by differences
    ("natural response of a third, close doses", [65.5, 65.7, 78.5, 97.1], [35, 43, 53, 51], [10, 17, 44, 51],
     "logit", "linear", "estimate", [], True),
    ("natural response near 0, cloglog", [10.7, 24.9, 50.4, 64.1, 67.8, 77.6, 79.7], [23, 16, 28, 39, 55, 26, 10],
     [3, 4, 12, 19, 39, 20, 7], "cloglog", "linear", "estimate", [], True),
    ("natural response at its boundary", DOSE, [40] * 6, [3, 10, 15, 26, 34, 37], "logit", "linear", "estimate",
     [BOUNDARY], True),
    ("separated without a natural response", [1, 2, 3, 4, 5], [20] * 5, [0, 0, 20, 20, 20], "probit", "linear",
     None, [SEPARATED], False),
    ("separated beyond the natural response", DOSE, [40] * 6, [3, 2, 4, 40, 40, 40], "probit", "linear",
     "estimate", [SEPARATED_NATURAL], False),
    ("separated beyond a fixed natural response", DOSE, [40] * 6, [3, 2, 4, 40, 40, 40], "probit", "linear",
     0.05, [SEPARATED_NATURAL], False),
]


@pytest.mark.parametrize("name, s, n, y, link, transform, natural, cautions, with_se", PROBIT_CASES,
                         ids=[c[0] for c in PROBIT_CASES])
def test_probit_in_any_dose_unit(name, s, n, y, link, transform, natural, cautions, with_se):
    def call(c):
        return pr.fit_probit([v * c for v in s], n, y, link, transform, natural=natural)

    r = call(1.0)
    assert [w for w in r.warnings if w in (SEPARATED, SEPARATED_NATURAL, BOUNDARY)] == cautions
    if with_se:
        answers = _probit_answers(transform == "log")
    else:
        # where the likelihood has no finite maximum the numbers are where the
        # search stopped: only the caution and the natural response carry over
        answers = [Answer("warnings", lambda r: r.warnings), Answer("natural", lambda r: r.natural, rtol=1e-5)]
    assert_same_in_any_unit(call, answers)


def test_probit_refusals_are_the_same_in_any_dose_unit():
    s, n, y = [1.32, 2.47, 4.23, 7.83], [37, 59, 17, 17], [6, 17, 12, 13]
    assert_same_in_any_unit(lambda c: pr.fit_probit([v * c for v in s], n, y, "logit", natural=0.999999), [])
    with refused("estimate.probit.information_matrix_singular"):
        pr.fit_probit(s, n, y, "logit", natural=0.999999)


@pytest.mark.parametrize("natural", [None, "estimate", 0.1])
@pytest.mark.parametrize("c", [1e-6, 1e6])
def test_probit_in_another_dose_unit_against_statsmodels_and_scipy(natural, c):
    """The fit on doses in micro- or mega-units is the maximum of the
    likelihood in those units: statsmodels' binomial GLM without a natural
    response, a scipy search on (b0, b1 c, logit theta) with one."""
    s, n, y = np.array(DOSE) * c, np.array(N6, float), np.array([4, 5, 7, 15, 18, 21], float)
    r = pr.fit_probit(s, n, y, natural=natural)
    if natural is None:
        import statsmodels.api as sm
        glm = sm.GLM(np.c_[y, n - y], sm.add_constant(s),
                     family=sm.families.Binomial(link=sm.families.links.Probit())).fit(tol=1e-14)
        np.testing.assert_allclose([r.b0, r.b1], glm.params, rtol=1e-8)
        np.testing.assert_allclose(r.cov, glm.cov_params(), rtol=1e-6)
        return
    from scipy import stats

    def nll(th):
        t = 1 / (1 + math.exp(-th[2])) if natural == "estimate" else natural
        p = np.clip(t + (1 - t) * stats.norm.cdf(th[0] + th[1] / c * s), 1e-12, 1 - 1e-12)
        return -np.sum(y * np.log(p) + (n - y) * np.log(1 - p))

    start = [-3.0, 1.0, -2.0] if natural == "estimate" else [-3.0, 1.0]
    best = min((optimize.minimize(nll, np.add(start, d), method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 100000})
                for d in (0.0, 0.3, -0.3)), key=lambda o: o.fun)
    assert r.loglik == pytest.approx(-best.fun, abs=1e-9)
    np.testing.assert_allclose([r.b0, r.b1 * c], best.x[:2], rtol=1e-5)
    assert r.warnings == []


@pytest.mark.parametrize("transform", ["linear", "log"])
def test_common_slope_fit_in_any_dose_unit(transform):
    s = [1.0, 2.0, 4.0, 8.0] * 3
    n = [24, 20, 22, 25, 20, 21, 23, 20, 26, 22, 20, 24]
    y = [2, 6, 12, 20, 6, 11, 18, 19, 1, 4, 9, 17]
    g = ["a"] * 4 + ["b"] * 4 + ["c"] * 4
    log_dose = transform == "log"
    answers = [Answer("loglik", lambda r: r.loglik), Answer("parallel lr", lambda r: r.parallel_lr, atol=1e-9),
               Answer("warnings", lambda r: r.warnings), Answer("fitted", lambda r: [lv[5] for lv in r.levels]),
               Answer("b1", lambda r: r.b1, same if log_dose else divided),
               Answer("se b1", lambda r: r.se_b1, same if log_dose else divided, rtol=SE_RTOL),
               Answer("median doses", lambda r: [pr.factor_percentile(r, k, 0.5) for k in range(3)], times,
                      rtol=SE_RTOL)]
    if log_dose:
        answers.append(Answer("potency", lambda r: [row[1:] for row in pr.relative_potency(r)], rtol=SE_RTOL))
    else:
        answers += [Answer("b0s", lambda r: r.b0s), Answer("se b0s", lambda r: r.se_b0s, rtol=SE_RTOL)]
    assert_same_in_any_unit(lambda c: pr.fit_probit_factor([v * c for v in s], n, y, g, transform=transform),
                            answers)
