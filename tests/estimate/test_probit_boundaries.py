"""Probit fits where the likelihood has its maximum on a boundary or none at
all: an estimated natural response at 0, separated responses, a fixed
natural response close to 1, a separated level of a factor, and stresses or
trials beyond floating point. The record carries a caution with finite
numbers, or the fit is refused with a catalogue key; never NaN estimates or
numpy's LinAlgError."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

from quorvel.estimate.probit import fit_probit, fit_probit_factor
from quorvel.text import tx

F_NP = {
    "probit": stats.norm.cdf,
    "logit": special.expit,
    "cloglog": lambda z: -np.expm1(-np.exp(z)),
}
BOUNDARY = tx("estimate.probit.natural_response_at_boundary")
SEPARATED = tx("estimate.probit.separated_response")


def refused(key):
    return pytest.raises(ValueError, match="^" + re.escape(tx("estimate.probit." + key)) + "$")


def finite(r):
    """Finite numbers throughout, except the standard error of a natural
    response estimated at its boundary 0, which has none (NaN)."""
    at_boundary = BOUNDARY in r.warnings
    return (all(math.isfinite(v) for v in [r.b0, r.b1, r.se_b0, r.se_b1, r.natural, r.loglik, r.deviance,
                                            r.pearson, *np.ravel(r.cov)])
            and (math.isnan(r.natural_se) if at_boundary else math.isfinite(r.natural_se)))


def natural_nll(th, s, n, y, link):
    """The negative log-likelihood with an estimated natural response
    (logit scale), binomial coefficients left out."""
    t = special.expit(th[2])
    p = np.clip(t + (1 - t) * F_NP[link](th[0] + th[1] * s), 1e-12, 1 - 1e-12)
    return -np.sum(y * np.log(p) + (n - y) * np.log(1 - p))


@pytest.mark.parametrize("s, n, y", [
    ([1.32, 2.47, 4.23, 7.83], [37, 59, 17, 17], [6, 17, 12, 13]),
    # a search that stops at a natural response of 5e-14 has found the
    # boundary: the likelihood names it, not the sign of a Hessian entry
    ([1.0, 2.0, 3.0, 4.0, 5.0, 6.0], [40] * 6, [3, 10, 15, 26, 34, 37]),
])
def test_natural_response_estimated_at_zero_is_the_fit_without_it(s, n, y):
    r = fit_probit(s, n, y, "logit", natural="estimate")
    plain = fit_probit(s, n, y, "logit")
    assert BOUNDARY in r.warnings and SEPARATED not in r.warnings
    assert (r.natural, r.natural_est) == (0.0, True) and math.isnan(r.natural_se)
    assert (r.b0, r.b1, r.se_b0, r.se_b1, r.loglik) == (plain.b0, plain.b1, plain.se_b0, plain.se_b1, plain.loglik)
    np.testing.assert_array_equal(r.cov, plain.cov)
    assert r.gof_dof == len(s) - 3
    # no natural response above 0 does better (direct searches from several starts)
    args = (np.array(s, float), np.array(n, float), np.array(y, float), "logit")
    best = min(optimize.minimize(natural_nll, [r.b0, r.b1, lt], args=args, method="Nelder-Mead",
                                 options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000}).fun
               for lt in (-8.0, -6.0, -3.0, -1.5, 0.0))
    assert r.loglik >= -best - 1e-7


def test_six_dose_runs_with_a_small_background_give_finite_fits_or_a_refusal():
    """Realistic runs: six doubling doses, 15 to 60 units a dose, a true
    background response of 0 to 15 %; each fit is finite, its natural response
    estimated inside (0, 1) or at the boundary 0 with the caution, unless the
    susceptible units' responses are separated (every unit responding from
    one dose on), which leaves the slope undetermined and is refused."""
    rng = np.random.default_rng(20260309)
    boundary = refusals = 0
    for i in range(45):
        link = ("probit", "logit", "cloglog")[i % 3]
        dose = np.array([1, 2, 4, 8, 16, 32.0]) * rng.uniform(0.5, 2.0)
        n = rng.integers(15, 60, 6)
        b1 = rng.uniform(1.0, 3.0)
        b0 = -b1 * math.log(rng.uniform(3.0, 12.0))
        theta = rng.uniform(0.0, 0.15)
        y = rng.binomial(n, theta + (1 - theta) * F_NP[link](b0 + b1 * np.log(dose)))
        try:
            r = fit_probit(dose, n, y, link, "log", natural="estimate")
        except ValueError as e:
            assert str(e) == tx("estimate.probit.information_matrix_singular")
            assert np.all(y[3:] == n[3:])  # the top doses leave no survivor
            refusals += 1
            continue
        assert finite(r)
        if BOUNDARY in r.warnings:
            boundary += 1
            assert r.natural == 0.0 and r.loglik == fit_probit(dose, n, y, link, "log").loglik
        else:
            assert 0.0 < r.natural < 1.0
    assert boundary > 0  # the case the boundary rule is for does occur
    assert refusals <= 2


@pytest.mark.parametrize("events, separated", [
    ([0, 0, 20, 20, 20], True),   # the stresses split responders from the rest
    ([0, 0, 0, 0, 0], True),      # nobody responded
    ([20, 20, 20, 20, 20], True),  # everybody responded
    ([0, 7, 20, 20, 20], True),   # one stress mixes both, the others are split at it
    ([20, 20, 0, 0, 0], True),    # falling with stress
    ([0, 7, 20, 20, 19], False),  # two stresses mix both: a finite maximum
    ([0, 2, 20, 20, 20], True),
    ([1, 0, 20, 20, 20], False),  # a responder below a non-responding stress
])
@pytest.mark.parametrize("link", ["probit", "logit", "cloglog"])
def test_separated_responses_carry_the_caution(events, separated, link):
    r = fit_probit([1, 2, 3, 4, 5], [20] * 5, events, link)
    assert finite(r)
    assert (SEPARATED in r.warnings) == separated


def test_a_fixed_natural_response_close_to_one_is_refused():
    with refused("information_matrix_singular"):
        fit_probit([1.32, 2.47, 4.23, 7.83], [37, 59, 17, 17], [6, 17, 12, 13], "logit", natural=0.999999)


@pytest.mark.parametrize("stress, trials, events, key", [
    ([1.0, 1e300], [20, 20], [3, 15], "fit_not_finite"),
    ([1.0, 2.0, 1e300], [20, 20, 20], [3, 8, 15], "fit_not_finite"),
    ([1.0, 2.0, 3.0], [1e-300] * 3, [0, 0, 0], "information_matrix_singular"),
])
def test_values_beyond_floating_point_are_refused(stress, trials, events, key):
    with refused(key):
        fit_probit(stress, trials, events)


def test_a_separated_level_of_a_factor_still_gives_the_common_slope_maximum():
    s = [1, 2, 3, 4, 1, 2, 3, 4]
    n = [20] * 8
    y = [0, 0, 20, 20, 2, 6, 12, 17]  # level a separated, level b not
    g = ["a"] * 4 + ["b"] * 4
    r = fit_probit_factor(s, n, y, g)
    assert all(math.isfinite(v) for v in [*r.b0s, *r.se_b0s, r.b1, r.se_b1, r.loglik, *np.ravel(r.cov)])

    sa, na, ya = (np.array(v, float) for v in (s, n, y))
    gi = np.array([0] * 4 + [1] * 4)

    def nll(th):
        p = np.clip(stats.norm.cdf(th[gi] + th[2] * sa), 1e-12, 1 - 1e-12)
        return -np.sum(ya * np.log(p) + (na - ya) * np.log(1 - p))

    best = min(optimize.minimize(nll, x0, method="Nelder-Mead",
                                 options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 60000}).fun
               for x0 in ([-3.0, -3.0, 1.2], [-5.0, -2.0, 2.0], [r.b0s[0], r.b0s[1], r.b1]))
    assert r.loglik == pytest.approx(-best, abs=1e-6)


SEPARATED_NATURAL = tx("estimate.probit.separated_beyond_natural")
LOGIT_ROWS = ([-1.738186, -1.140447, -0.682338, 1.147611, 3.330774, 4.123742], [50, 24, 27, 55, 13, 37],
              [20, 10, 8, 53, 13, 37])
DOSES = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


@pytest.mark.parametrize("s, n, y, link, natural", [
    (*LOGIT_ROWS, "logit", "estimate"),
    (DOSES, [40] * 6, [3, 2, 4, 40, 40, 40], "probit", "estimate"),
    (DOSES, [40] * 6, [3, 2, 4, 40, 40, 40], "probit", 0.05),
    (DOSES, [40] * 6, [3, 2, 4, 40, 40, 40], "cloglog", "estimate"),
], ids=["logit", "probit estimated", "probit fixed", "cloglog"])
def test_a_susceptible_part_separated_beyond_the_natural_response_carries_the_caution(s, n, y, link, natural):
    """The top doses leave no survivor and the low ones respond no more than
    a background does: the likelihood rises as the slope runs off. The
    record says so, with finite numbers and positive variances (never a
    standard error of 0 from a negative variance)."""
    r = fit_probit(s, n, y, link, natural=natural)
    assert SEPARATED_NATURAL in r.warnings and SEPARATED not in r.warnings and BOUNDARY not in r.warnings
    assert finite(r) and r.se_b0 > 0 and r.se_b1 > 0 and np.all(np.diag(r.cov) > 0)
    assert natural != "estimate" or r.natural_se > 0
    # no finite maximum: the profile likelihood of the slope (scipy's best
    # intercept and natural response at each fixed slope) keeps rising
    sa, na, ya = (np.array(v, float) for v in (s, n, y))

    def nll(th, b1):
        t = special.expit(th[1]) if natural == "estimate" else natural
        p = np.clip(t + (1 - t) * F_NP[link](th[0] + b1 * sa), 1e-12, 1 - 1e-12)
        return -np.sum(ya * np.log(p) + (na - ya) * np.log(1 - p))

    def profile(b1):
        starts = [[-b1 * x0, -2.5] for x0 in np.linspace(min(s), max(s), 13)]
        return min(optimize.minimize(nll, x, args=(b1,), method="Nelder-Mead",
                                     options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 20000}).fun
                   for x in starts)

    prof = [profile(b1) for b1 in (2.0, 8.0, 32.0)]
    assert prof[0] > prof[1] > prof[2] - 1e-9
    assert -r.loglik >= prof[2] - 1e-6  # the numbers where the search stopped are no better


def test_pearson_statistic_of_huge_trials():
    """Trials of 1e200 with the fractions of 100 trials: the same fit, and
    every statistic of counts 1e198 times that of the small run (statsmodels'
    Pearson chi-square on 100 trials), never an overflow to inf."""
    s, v = DOSES, [2, 8, 15, 25, 33, 38]
    big = fit_probit(s, [1e200] * 6, [k * 1e198 for k in v])
    small = fit_probit(s, [100] * 6, v)
    import statsmodels.api as sm
    glm = sm.GLM(np.c_[v, np.subtract(100, v)], sm.add_constant(np.array(s)),
                 family=sm.families.Binomial(link=sm.families.links.Probit())).fit(tol=1e-14)
    assert small.pearson == pytest.approx(glm.pearson_chi2, rel=1e-9)
    assert big.pearson == pytest.approx(1e198 * glm.pearson_chi2, rel=1e-9)
    assert big.deviance == pytest.approx(1e198 * glm.deviance, rel=1e-9)
    assert (big.b0, big.b1) == pytest.approx((small.b0, small.b1), rel=1e-9)


@pytest.mark.parametrize("s, n, y, link", [
    ([1.761, 3.521, 7.043, 14.086, 28.171, 56.343], [41, 47, 22, 37, 21, 41], [20, 27, 14, 24, 15, 32], "logit"),
    ([1.422, 2.844, 5.688, 11.375, 22.75, 45.5], [44, 40, 35, 29, 12, 13], [14, 23, 16, 22, 10, 12], "cloglog"),
])
def test_a_weakly_determined_natural_response_is_estimated_at_the_maximum(s, n, y, link):
    """A natural response of one to four per cent that raises the likelihood
    by 1e-4 over none: a maximum inside, whose likelihood is far from
    quadratic along the natural response (differences of it alone cannot
    confirm it). The fit returns it, without a caution, at scipy's best."""
    r = fit_probit(s, n, y, link, "log", natural="estimate")
    assert r.warnings == [] and 0.005 < r.natural < 0.05 and r.natural_se > 0 and finite(r)
    args = (np.log(s), np.array(n, float), np.array(y, float), link)
    best = min(optimize.minimize(natural_nll, [r.b0, r.b1, lt], args=args, method="Nelder-Mead",
                                 options={"xatol": 1e-10, "fatol": 1e-13, "maxiter": 40000}).fun
               for lt in (-6.0, -3.5, -2.0))
    assert r.loglik == pytest.approx(-best, abs=1e-9)
    assert r.loglik > fit_probit(s, n, y, link, "log").loglik + 1e-5


def test_percentiles_and_potency_beyond_the_double_range_are_their_limits():
    """A cloglog fit on log stress whose susceptible part is separated
    beyond its natural response: the slope's variance is about 2e13, so the
    percentiles' bounds lie e^(+-1e7) away on the log scale. The percentile
    itself is finite; the bounds are the limits of exp, 0 and inf (math.exp
    raised OverflowError). The same for relative potency and g_inv."""
    import dataclasses
    from quorvel.estimate.probit import ProbitFactorResult, relative_potency, stress_percentile
    r = fit_probit([22.3, 31.4, 57.0, 113.9], [10, 19, 24, 49], [2, 3, 24, 49], "cloglog", "log",
                   natural="estimate")
    for p in (0.01, 0.5, 0.99):
        zp = math.log(-math.log1p(-p))
        g = (zp - r.b0) / r.b1
        grad = np.array([-1 / r.b1, -(zp - r.b0) / r.b1 ** 2])
        half = stats.norm.ppf(0.975) * math.sqrt(grad @ np.asarray(r.cov) @ grad)
        assert half > 1000.0  # exp(g +- half) leaves the double range
        assert stress_percentile(r, p) == (pytest.approx(math.exp(g), rel=1e-12), 0.0, math.inf)
    assert r.g_inv(1000.0) == math.inf and r.g_inv(-1000.0) == 0.0
    f = fit_probit_factor([1.0, 2.0, 4.0] * 2, [40] * 6, [5, 14, 30, 8, 20, 33], ["x"] * 3 + ["y"] * 3,
                          transform="log")
    wide = dataclasses.replace(f, cov=np.asarray(f.cov) * 1e12)
    (label, rho, lo, hi), = relative_potency(wide)
    assert (label, lo, hi) == ("y", 0.0, math.inf) and rho == relative_potency(f)[0][1]
    assert isinstance(wide, ProbitFactorResult) and wide.g_inv(1e4) == math.inf


def test_the_factor_records_log_transform_refuses_a_stress_of_zero_by_key():
    f = fit_probit_factor([1.0, 2.0, 4.0] * 2, [40] * 6, [5, 14, 30, 8, 20, 33], ["x"] * 3 + ["y"] * 3,
                          transform="log")
    for s in (0.0, -1.0):
        with refused("log_transform_needs_positive.2"):
            f.g(s)
