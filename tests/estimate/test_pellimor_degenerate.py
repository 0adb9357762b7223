"""Covariate life regression on data without a finite maximum (identical
failure times, a coefficient that only censored units pin down), with
collinear covariates or ragged rows, and predictions far outside the data:
refusals with catalogue keys, or the limits of the lives, never NaN or a
bare numpy or math error."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.pellimor as pm
from quorvel.text import tx


def refused(key):
    return pytest.raises(ValueError, match="^" + re.escape(tx("estimate.pellimor." + key)) + "$")


def negll(th, dist, t_f, G_f, t_c, G_c):
    """The censored negative log-likelihood, written out with scipy."""
    k = G_f.shape[1]
    s = math.exp(th[k + 1])
    m_f = th[0] + G_f @ th[1:k + 1]
    m_c = th[0] + G_c @ th[1:k + 1]
    if dist == "weibull":
        z = s * (np.log(t_f) - m_f)
        return -(np.sum(np.log(s) - np.log(t_f) + z - np.exp(z)) - np.sum(np.exp(s * (np.log(t_c) - m_c))))
    z = (np.log(t_f) - m_f) / s
    return -(np.sum(stats.norm.logpdf(z) - np.log(s * t_f)) + np.sum(stats.norm.logsf((np.log(t_c) - m_c) / s)))


DISTS = ["weibull", "lognormal"]


@pytest.mark.parametrize("dist", DISTS)
@pytest.mark.parametrize("value", [1.0, 2.0, 7.5])
def test_identical_failure_times_are_refused_whatever_their_value(dist, value):
    with refused("failure_times_all_equal"):
        pm.fit_pellimor([value] * 5, [1, 2, 3, 4, 5], dist=dist)
    # units censored no later than the failures change nothing
    with refused("failure_times_all_equal"):
        pm.fit_pellimor([value] * 5, [1, 2, 3, 4, 5], [value, value / 2], [2, 6], dist=dist)


@pytest.mark.parametrize("dist", DISTS)
def test_identical_failure_times_with_later_censored_units_have_a_maximum(dist):
    # the censored units at 3 and 4 bound the likelihood: it has a finite maximum
    r = pm.fit_pellimor([1.0] * 5, [1, 2, 3, 4, 5], [3.0, 4.0], [2, 6], dist=dist)
    G_f, G_c = np.arange(1.0, 6.0)[:, None], np.array([[2.0], [6.0]])
    args = (dist, np.ones(5), G_f, np.array([3.0, 4.0]), G_c)
    th = np.r_[r.coefs, math.log(r.shape)]
    best = min((optimize.minimize(negll, x0, args=args, method="Nelder-Mead",
                                  options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000})
                for x0 in (th, np.zeros(3), [0.5, -0.2, 1.0])), key=lambda o: o.fun)
    assert r.loglik == pytest.approx(-negll(th, *args), rel=1e-12)
    assert r.loglik >= -best.fun - 1e-7
    assert all(math.isfinite(v) for v in [*r.coefs, *r.ses, r.shape, r.se_shape, *np.ravel(r.cov)])


@pytest.mark.parametrize("dist", DISTS)
def test_a_coefficient_only_censored_units_pin_down_is_refused(dist):
    # the failures all have x = 0; the units with x = 1 are censored late, so
    # their coefficient can grow without bound
    with refused("no_finite_maximum"):
        pm.fit_pellimor([1, 1.1, 1.2], [0, 0, 0], [100] * 3, [1, 1, 1], dist=dist)


@pytest.mark.parametrize("dist", DISTS)
@pytest.mark.parametrize("noise", [0.0, 1e-7])
def test_collinear_covariates_are_refused(dist, noise):
    x1 = np.arange(1.0, 8.0)
    x2 = 2.0 * x1 + noise * np.cos(7.0 * x1)
    with refused("covariates_collinear"):
        pm.fit_pellimor([10, 22, 31, 47, 55, 70, 90], np.c_[x1, x2], dist=dist)


@pytest.mark.parametrize("dist", DISTS)
def test_correlated_but_distinct_covariates_still_fit(dist):
    rng = np.random.default_rng(8)
    x1 = rng.uniform(1.0, 5.0, 40)
    x2 = x1 + rng.normal(0.0, 0.3, 40)  # correlation about 0.97
    t = np.exp(1.0 + 0.4 * x1 - 0.2 * x2 + 0.3 * rng.standard_normal(40))
    r = pm.fit_pellimor(t, np.c_[x1, x2], dist=dist)
    assert r.warnings == [] and all(se > 0 for se in r.ses)


def test_ragged_covariate_rows_are_refused():
    with refused("covariate_rows_ragged"):
        pm.fit_pellimor([1, 2, 3, 4], [[1, 2], [3], [4, 5], [6, 7]])
    with refused("covariate_rows_ragged"):
        pm.fit_pellimor([1, 2, 3, 4], [[1, 2], [3, 1], [4, 5], [6, 7]], [5, 6], [[1, 2], [3]])
    with refused("covariate_rows_ragged"):
        pm.fit_pellimor([1, 2, 3, 4], [[1, 2], 3, [4, 5], [6, 7]])


@pytest.fixture(scope="module", params=DISTS)
def one_covariate(request):
    return pm.fit_pellimor([10, 22, 31, 47, 55, 70, 90], [1, 2, 3, 4, 5, 6, 7], dist=request.param)


KEYS = ("eta", "b10", "b10_lo", "b10_hi", "b50", "mttf", "r_mission")


def test_predictions_far_outside_the_data_are_the_limits(one_covariate):
    r = one_covariate
    assert r.coefs[1] > 0  # life grows with x
    far_up = pm.predict(r, [1e308], 10.0)
    assert [far_up[k] for k in KEYS] == [math.inf] * 6 + [1.0]
    far_down = pm.predict(r, [-1e308], 10.0)
    assert [far_down[k] for k in KEYS] == [0.0] * 7
    # beyond the exponential's range but with a finite log life: the same limits
    assert [pm.predict(r, [1e5], 10.0)[k] for k in KEYS] == [math.inf] * 6 + [1.0]
    assert len(far_up["warnings"]) == len(far_down["warnings"]) == 1


def test_a_log_life_beyond_the_double_range_is_refused(one_covariate):
    r = dataclasses.replace(one_covariate, coefs=[one_covariate.coefs[0], 1e10])
    with refused("prediction_out_of_range"):
        pm.predict(r, [1e300], 10.0)


def test_equal_failure_times_with_later_censoring_reach_the_maximum():
    """Six failures at 50 and two units censored later: the least-squares
    start puts b1 at 0 exactly, where a simplex may stall; the fit ends at
    the maximum (b = (3.7001, 0.30057), shape 3.4522, log-likelihood
    -27.956, as a direct search with scipy finds)."""
    x = [1.726, 2.9055, 1.2221, 1.6092, 1.0558, 1.4155]
    r = pm.fit_pellimor([50.0] * 6, x, [80.0, 90.0], [1.5, 2.5])
    args = ("weibull", np.full(6, 50.0), np.array(x)[:, None], np.array([80.0, 90.0]), np.array([[1.5], [2.5]]))
    best = min((optimize.minimize(negll, x0, args=args, method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-14, "maxiter": 40000})
                for x0 in ([3.5, 0.5, 1.0], [4.0, 0.0, 0.0], [3.0, 1.0, 2.0])), key=lambda o: o.fun)
    assert r.loglik == pytest.approx(-best.fun, abs=1e-9)
    np.testing.assert_allclose([*r.coefs, r.shape], [*best.x[:2], math.exp(best.x[2])], rtol=1e-5)
    assert (round(r.coefs[0], 4), round(r.coefs[1], 5), round(r.shape, 4), round(r.loglik, 3)) == (
        3.7001, 0.30057, 3.4522, -27.956)
    assert r.warnings == [] and all(se > 0 for se in r.ses)


@pytest.mark.parametrize("dist", DISTS)
@pytest.mark.parametrize("censored", [False, True])
def test_lives_the_covariate_fits_exactly_have_no_finite_maximum(dist, censored):
    # ln t = 2 + 0.5 x without error: the scale shrinks to 0 without bound
    t = [math.exp(2 + 0.5 * x) for x in range(1, 6)]
    extra = ([1.0], [3.0]) if censored else (None, None)  # a unit censored early bounds nothing
    with refused("no_finite_maximum"):
        pm.fit_pellimor(t, [1, 2, 3, 4, 5], *extra, dist=dist)


@pytest.mark.parametrize("c", [1e200, 1e-200])
def test_a_covariance_beyond_the_double_range_is_refused(c):
    # the coefficient itself is carried (its value at c = 1 over c), its variance is not
    x = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    assert pm.fit_pellimor([10, 22, 31, 47, 55, 70, 90], x).ses[1] > 0
    with refused("covariance_out_of_range"):
        pm.fit_pellimor([10, 22, 31, 47, 55, 70, 90], [v * c for v in x])
