"""Proportional-hazards fits (fixed covariates and episodes) in any covariate
unit: the same data with covariates in other units (one factor for all
columns, or a factor of its own per column) give the same model carried
back (coefficients and standard errors divided by the factor), the same
cautions and the same refusals; and the maximum they give is statsmodels'
in units where a fixed derivative step or condition gate would miss it."""
import numpy as np
import pytest

import quorvel.estimate.cox as cx
import quorvel.estimate.wendral as wd
from quorvel.text import tx
from test_cox_separation import ISSUE_FLAGS, ISSUE_T, outlier_set
from unit_scaling import EST_RTOL, SE_RTOL, Answer, assert_same_in_any_unit, masked, per_column, same

sm = pytest.importorskip("statsmodels.api")

# 30 units, all failures, two independent covariates
T30 = [3.527, 0.677, 0.236, 0.418, 0.24, 0.017, 0.419, 0.321, 1.023, 6.318, 0.137, 3.799, 1.313, 0.714, 0.862,
       0.132, 4.82, 0.093, 1.438, 4.085, 1.58, 0.442, 2.16, 0.356, 0.508, 0.139, 2.047, 0.799, 0.191, 0.845]
Z30 = [-0.31, -0.84, 0.13, -0.66, 0.16, 2.44, 0.44, 0.77, -0.79, -0.91, 0.79, -0.96, -0.93, 0.42, -0.46, 0.62,
       -0.9, 0.89, -2.26, -0.89, -1.35, 0.18, -1.5, 1.0, -0.99, 0.96, -0.04, 1.04, 1.14, -0.59]
W30 = [0.58, 0.65, -1.86, 0.15, 0.71, 0.93, -0.37, -0.59, 0.01, 0.77, 0.48, 0.28, -0.22, -0.8, -1.47, 0.44,
       -0.44, 0.29, 2.59, -1.37, 1.31, -0.86, -0.27, -0.59, 0.11, 0.59, 0.42, 1.88, -0.35, 1.14]
X30 = np.column_stack([Z30, W30])


def lives(n, seed, coefs, grid=0.0, censored=0.3, correlation_condition=None):
    """n units with standard-normal covariates (the second one correlated
    with the first so that their correlation matrix has the given condition
    number), exponential lives with hazard exp(x . coefs), a share censored
    at random, times rounded to the grid (ties) when it is not 0."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, len(coefs)))
    if correlation_condition:
        X[:, 1] = X[:, 0] + 2.0 / np.sqrt(correlation_condition) * X[:, 1]
    t = rng.exponential(size=n) / np.exp(X @ coefs)
    if grid:
        t = np.maximum(grid, np.round(t / grid) * grid)
    flags = (rng.random(n) < censored).astype(int)
    return t, flags, X


def episodes(units, seed):
    """Units entering late, split once at a random time with the second
    covariate changing at the split: (start, stop] episodes."""
    rng = np.random.default_rng(seed)
    x1, x2 = rng.normal(size=units), rng.normal(size=units)
    stop = np.round(rng.exponential(size=units) / np.exp(0.5 * x1 - 0.3 * x2), 2) + 0.05
    entry = np.where(rng.random(units) < 0.3, np.round(stop * rng.uniform(0.0, 0.5, units), 2), 0.0)
    cut = np.round(entry + (stop - entry) * rng.uniform(0.2, 0.8, units), 3)
    flag = (rng.random(units) < 0.25).astype(int)
    starts = np.r_[entry, cut]
    stops = np.r_[cut, stop]
    flags = np.r_[np.ones(units, int), flag]
    X = np.c_[np.r_[x1, x1], np.r_[x2, x2 + 0.8]]
    return starts, stops, flags, X


# ---- the same model in any unit ----

def model_answers(module, powers):
    """The answers of a fit at a maximum when covariate j is multiplied by
    c**powers[j]."""
    answers = [
        Answer("coefs", lambda r: r.coefs, per_column(powers)),
        Answer("ses", lambda r: r.ses, per_column(powers), rtol=SE_RTOL),
        Answer("x_mean", lambda r: r.x_mean, per_column([-p for p in powers])),
        Answer("loglik", lambda r: r.loglik),
        Answer("loglik_null", lambda r: r.loglik_null),
        # the refits stop within 1e-10 of their minima
        Answer("lr_tests", lambda r: r.lr_tests, same, EST_RTOL, 1e-7),
        Answer("baseline", lambda r: r.baseline),
        Answer("ph_tests", lambda r: r.ph_tests, same, EST_RTOL, 1e-9),
        Answer("warnings", lambda r: r.warnings),
    ]
    if module == "cox":
        answers.append(Answer("mart_resids", lambda r: r.mart_resids, same, EST_RTOL, 1e-9))
    return answers


def caller(module, data, powers, ties):
    if module == "cox":
        t, flags, X = data
        starts = np.zeros(len(t))
    else:
        starts, t, flags, X = data
    X = np.asarray(X, float)

    def call(c):
        Xc = (X * c ** np.asarray(powers, float)).tolist()
        if module == "cox":
            return cx.fit_cox(t, flags, Xc, ties=ties)
        return wd.fit_wendral(starts, t, flags, Xc, ties=ties)
    return call


def as_episodes(data):
    t, flags, X = data
    return np.zeros(len(t)), t, flags, X


def extreme_unit():
    """The issue's maximum dominated by one unit whose covariate value is
    3,000 times the spread of the rest (flags: 1 = censored)."""
    t, d, X = outlier_set()
    return t, 1 - d, X


MAXIMA = {
    "30 failures, efron": ((T30, [0] * 30, X30), "efron"),
    "200 units with ties, breslow": (lives(200, 11, [0.6, -0.4], grid=0.05), "breslow"),
    "correlation condition 1e7, efron": (lives(120, 12, [0.5, 0.3], correlation_condition=1e7), "efron"),
    "one extreme unit, breslow": (extreme_unit(), "breslow"),
}
POWERS = {"one factor": (1, 1), "own factors": (1, -1), "one column": (0, 1)}


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("powers", POWERS.values(), ids=POWERS.keys())
@pytest.mark.parametrize("case", MAXIMA)
def test_a_maximum_is_the_same_model_in_any_unit(case, powers, module):
    data, ties = MAXIMA[case]
    if module == "wendral":
        data = as_episodes(data)
    assert_same_in_any_unit(caller(module, data, powers, ties), model_answers(module, powers))


@pytest.mark.parametrize("powers", POWERS.values(), ids=POWERS.keys())
@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_episodes_are_the_same_model_in_any_unit(ties, powers):
    assert_same_in_any_unit(caller("wendral", episodes(60, 13), powers, ties), model_answers("wendral", powers))


# On a likelihood that keeps rising towards a flat limit the coefficients
# are where the search stopped, not a maximum: the caution (and that every
# number is finite) is the answer that must not depend on the unit.
T20 = list(range(1, 21))
Z20 = [0.3, -1.1, 0.7, 0.2, -0.4, 1.5, -0.8, 0.5, 1.0, -1.3, 0.6, -0.1, 0.9, -0.6, 0.2, 1.2, -1.0, 0.4, -0.2, 0.8]
F20 = [1 if i % 5 == 2 else 0 for i in range(20)]
G20 = [i % 2 for i in range(20)]
rng = np.random.default_rng(14)
Z12 = rng.normal(size=12)
T12 = rng.exponential(size=12) + 0.1

CAUTIONS_AND_REFUSALS = {
    "failures ordered by the first covariate": ((T20, F20, np.c_[[-v for v in T20], Z20]), (1, 1)),
    "a binary covariate that separates": (([0.5 + 0.37 * i for i in range(20)], G20, np.c_[G20]), (1,)),
    "collinear covariates": ((T12, [0] * 12, np.c_[Z12, Z12 + 1e-7 * rng.normal(size=12)]), (1, -1)),
    "a covariate the risk sets do not see": (([0.5] + T20[:8], [1] + [0] * 8, np.c_[[1.0] + [0.0] * 8]), (1,)),
    # the issue's failures ordered by minus the time, beside a free covariate
    "the issue's ordered failures": ((ISSUE_T, ISSUE_FLAGS, np.c_[[-v for v in ISSUE_T], Z30[:28]]), (1, -1)),
}


def finite_answer(r):
    return bool(np.all(np.isfinite([*r.coefs, *r.ses, r.loglik, *np.ravel(r.cov)])))


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("case", ["the issue's ordered failures", "one extreme unit"])
def test_separation_and_an_extreme_unit_carry_over_to_extreme_units(case, module):
    """The decision and the maximum carry over to covariates x 1e-15 and
    x 1e15 (each column its own factor)."""
    if case == "one extreme unit":
        data, powers, answers = extreme_unit(), (1, -1), model_answers(module, (1, -1))
    else:
        data, powers = CAUTIONS_AND_REFUSALS[case]
        answers = [Answer("warnings", lambda r: r.warnings), Answer("finite", finite_answer)]
    if module == "wendral":
        data = as_episodes(data)
    assert_same_in_any_unit(caller(module, data, powers, "breslow"), answers, factors=(1e-15, 1e15))


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("case", CAUTIONS_AND_REFUSALS)
def test_cautions_and_refusals_are_the_same_in_any_unit(case, module):
    data, powers = CAUTIONS_AND_REFUSALS[case]
    if module == "wendral":
        data = as_episodes(data)
    answers = [Answer("warnings", lambda r: r.warnings), Answer("finite", finite_answer)]
    assert_same_in_any_unit(caller(module, data, powers, "breslow"), answers)


# ---- the maximum, against statsmodels fitted in the covariates' own unit ----

def statsmodels_fit(t, flags, X, ties, starts=None):
    entry = None if starts is None else np.nextafter(np.asarray(starts, float), np.inf)
    m = sm.PHReg(np.asarray(t, float), np.asarray(X, float), status=1 - np.asarray(flags), entry=entry,
                 ties=ties).fit()
    return m.params, m.bse


STATSMODELS = {
    # where a fixed derivative step 1e-5 and a gate at condition 1e5 on the
    # caller's units give a caution far from the maximum, a fit 5 to 29 %
    # off, a refusal as collinear, or zeros with zero standard errors
    "30 failures x 1e6": ((T30, [0] * 30, X30), [1e6, 1e6], "efron"),
    "30 failures x 1e5": ((T30, [0] * 30, X30), [1e5, 1e5], "efron"),
    "30 failures x 1e-3": ((T30, [0] * 30, X30), [1e-3, 1e-3], "efron"),
    "200 units x 1e-3": (lives(200, 15, [0.4, -0.3], censored=0.0), [1e-3, 1e-3], "efron"),
    "spreads 300 apart": ((T30, [0] * 30, X30), [1.0, 300.0], "efron"),
    "correlation condition 10^5.5": (lives(150, 16, [0.5, 0.3], correlation_condition=10 ** 5.5), [1, 1], "breslow"),
    "correlation condition 1e7": (lives(150, 17, [0.5, 0.3], correlation_condition=1e7), [1, 1], "efron"),
}


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("case", STATSMODELS)
def test_the_maximum_in_the_callers_units_is_statsmodels_one(case, module):
    (t, flags, X), factors, ties = STATSMODELS[case]
    factors = np.asarray(factors, float)
    params, bse = statsmodels_fit(t, flags, X, ties)
    Xc = (np.asarray(X) * factors).tolist()
    if module == "cox":
        r = cx.fit_cox(t, flags, Xc, ties=ties)
    else:
        r = wd.fit_wendral(np.zeros(len(t)), t, flags, Xc, ties=ties)
    assert r.warnings == []
    np.testing.assert_allclose(np.array(r.coefs) * factors, params, rtol=1e-6)
    np.testing.assert_allclose(np.array(r.ses) * factors, bse, rtol=1e-4)


def test_episodes_in_small_units_reach_statsmodels_maximum():
    starts, stops, flags, X = episodes(80, 18)
    params, bse = statsmodels_fit(stops, flags, X, "efron", starts)
    r = wd.fit_wendral(starts, stops, flags, (X * [1e-4, 1e5]).tolist(), ties="efron")
    assert r.warnings == []
    np.testing.assert_allclose(np.array(r.coefs) * [1e-4, 1e5], params, rtol=1e-6)
    np.testing.assert_allclose(np.array(r.ses) * [1e-4, 1e5], bse, rtol=1e-4)


@pytest.mark.parametrize("module", ["cox", "wendral"])
def test_collinear_covariates_are_refused_with_the_information_key(module):
    # correlation condition about 4e14: beyond 1e10 (the standardised
    # covariates' condition above 1e5)
    data = CAUTIONS_AND_REFUSALS["collinear covariates"][0]
    if module == "wendral":
        data = as_episodes(data)
    with pytest.raises(ValueError) as e:
        caller(module, data, (0, 0), "breslow")(1.0)
    assert masked(e.value) == masked(tx(f"estimate.{module}.the_cox_information_matrix"))
