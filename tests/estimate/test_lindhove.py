"""Three-parameter Weibull: the location-profile fit, its record and the
shape-scale contour grid."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.hestrel as hestrel
import quorvel.estimate.lindhove as L
from quorvel.text import tx
from unit_scaling import masked


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def sample(loc, beta, eta, n, seed):
    rng = np.random.default_rng(seed)
    return list(loc + eta * rng.weibull(beta, n))


# Independent reference: at each location the shape solves the textbook
# profile score equation (scipy's brentq on times scaled by their largest),
# the scale follows in closed form and the log-likelihood is scipy's
# weibull_min log-density and log-survival; the location maximises it by
# scipy's bounded search with a tight tolerance.
def profile_at(f, c, g):
    ff, cc = np.asarray(f, float) - g, np.asarray(c, float) - g
    allt = np.concatenate([ff, cc])
    top = allt.max()
    lu, luf = np.log(allt / top), np.log(ff / top)

    def score(b):
        w = np.exp(b * lu)
        return (w * lu).sum() / w.sum() - 1 / b - luf.mean()

    b = optimize.brentq(score, 0.01, 200.0 if score(200.0) > 0 else 1e4, xtol=1e-14)
    e = top * (np.exp(b * lu).sum() / len(ff)) ** (1 / b)
    ll = stats.weibull_min.logpdf(ff, b, scale=e).sum() + stats.weibull_min.logsf(cc, b, scale=e).sum()
    return ll, (b, e)


def reference_profile(f, c):
    tmin = min(list(f) + list(c))
    res = optimize.minimize_scalar(lambda g: -profile_at(f, c, g)[0], bounds=(0.0, 0.999 * tmin), method="bounded",
                                   options={"xatol": 1e-9})
    ll, (b, e) = profile_at(f, c, res.x)
    return res.x, b, e, ll


@pytest.mark.parametrize("loc,beta,eta,n,n_cens,seed,confirmed", [
    (500.0, 2.0, 1000.0, 60, 0, 1, True),
    (500.0, 3.0, 1000.0, 76, 19, 7, False),
    (40000.0, 6.0, 30000.0, 50, 10, 3, False),  # hours scale, steep shape
])
def test_fit_matches_an_independent_profile_maximisation(loc, beta, eta, n, n_cens, seed, confirmed):
    t = sample(loc, beta, eta, n + n_cens, seed)
    f, c = t[:n], [x * 1.01 for x in t[n:]]
    fit = L.fit_weibull_3p(f, c)
    g, b, e, ll = reference_profile(f, c)
    assert fit.gamma == pytest.approx(g, rel=2e-4)
    assert fit.beta == pytest.approx(b, rel=2e-3)
    assert fit.eta == pytest.approx(e, rel=2e-3)
    assert fit.model3.loglik == pytest.approx(ll, abs=1e-5)
    assert fit.model3.params == {"beta": fit.beta, "eta": fit.eta, "gamma": fit.gamma}
    assert fit.model3.kind == "lindhove" and fit.model3.cov is None and fit.model3.ci_level == 0.95
    assert set(fit.model3.ci) == {"beta", "eta"}
    assert (fit.model3.n_units, fit.model3.r_failures) == (len(f) + len(c), len(f))
    two = hestrel.fit_weibull_2p(f, c)
    assert fit.model2.params == two.params and fit.model2.loglik == two.loglik
    assert fit.lr_stat == pytest.approx(2 * (fit.model3.loglik - two.loglik))
    assert fit.lr_p == pytest.approx(math.erfc(math.sqrt(max(fit.lr_stat, 0) / 2)))
    assert fit.ff_confirmed == confirmed and not fit.boundary
    assert fit.model is (fit.model3 if confirmed else fit.model2)


def test_location_interval_ends_lie_on_the_deviance_threshold():
    f = sample(500.0, 2.0, 1000.0, 60, 1)
    fit = L.fit_weibull_3p(f, ci=0.95)
    assert L._CHI2_1_95 == 3.841458820694124 == pytest.approx(stats.chi2.ppf(0.95, 1), rel=1e-15)
    lo, hi = fit.ci_gamma
    assert lo < fit.gamma < hi
    for g in (lo, hi):
        if 0 < g < 0.9999 * min(f):
            prof = hestrel.fit_weibull_2p([x - g for x in f]).loglik
            assert 2 * (fit.model3.loglik - prof) == pytest.approx(L._CHI2_1_95, abs=1e-6)
    narrow = L.fit_weibull_3p(f, ci=0.90).ci_gamma
    assert lo < narrow[0] and narrow[1] < hi


def test_decreasing_hazard_puts_the_location_on_the_boundary():
    f = sample(0.0, 0.7, 1000.0, 40, 4)
    fit = L.fit_weibull_3p(f)
    tmin = min(f)
    assert fit.boundary and fit.gamma > 0.98 * tmin
    assert not fit.ff_confirmed and fit.model is fit.model2
    assert fit.warnings[0] == tx("estimate.lindhove.boundary_f_sits_at").format(fit.gamma, tmin)
    # The standard errors belong to the reported two-parameter model.
    b, e = fit.model2.params["beta"], fit.model2.params["eta"]
    lo, hi = fit.b_life_ci(0.1)
    assert fit.b_life(0.1) == pytest.approx(e * (-math.log(0.9)) ** (1 / b), rel=1e-12)
    assert lo < fit.b_life(0.1) < hi


def test_gates_in_order():
    with refused("estimate.lindhove.weibull_p_needs_at"):
        L.fit_weibull_3p([1.0, 2.0], [0.0, -1.0], ci=7)
    with refused("estimate.lindhove.all_times_must_be"):
        L.fit_weibull_3p([1.0, 2.0, 3.0], [0.0], ci=7)
    for bad in (math.nan, math.inf):
        with refused("estimate.lindhove.all_times_must_be"):
            L.fit_weibull_3p([1.0, 2.0, bad])
        with refused("estimate.lindhove.all_times_must_be"):
            L.fit_weibull_3p([1.0, 2.0, 3.0], [bad])
    for ci in (0.0, 1.0, -0.5, math.nan):
        with refused("estimate.lindhove.confidence_must_be_strictly"):
            L.fit_weibull_3p([1.0, 2.0, 3.0], ci=ci)
    # The level is looked at only after the times, whatever it is.
    for ci in ("x", None):
        with refused("estimate.lindhove.weibull_p_needs_at"):
            L.fit_weibull_3p([1.0, 2.0], ci=ci)
        with refused("estimate.lindhove.all_times_must_be"):
            L.fit_weibull_3p([1.0, 2.0, 3.0], [0.0], ci=ci)
        with pytest.raises(TypeError):
            L.fit_weibull_3p([1.0, 2.0, 3.0], ci=ci)


@pytest.mark.parametrize("times", [[1e300, 2e300, 3e300], [1e200, 2e200, 3e200, 5e200]])
def test_times_near_the_top_of_the_double_range_fit_as_in_a_unit_near_1(times):
    # The fits inside used to meet a singular information matrix at this
    # scale; every figure is now the fit of the same times in a unit near 1,
    # carried over, with the same cautions.
    s = times[0]
    fit, ref = L.fit_weibull_3p(times), L.fit_weibull_3p([t / s for t in times])
    assert (fit.gamma / s, fit.beta, fit.eta / s) == pytest.approx((ref.gamma, ref.beta, ref.eta), rel=1e-9)
    # standard errors from difference quotients of the rounded times
    assert (fit.se_beta, fit.se_eta / s) == pytest.approx((ref.se_beta, ref.se_eta), rel=1e-5)
    assert [masked(w) for w in fit.warnings] == [masked(w) for w in ref.warnings]


def test_times_are_read_as_float_reads_them():
    f = [float(x) for x in sample(500.0, 2.0, 1000.0, 12, 5)]
    c = [min(f) * 1.5, max(f) * 1.1]
    fit = L.fit_weibull_3p(f, c)
    as_text = L.fit_weibull_3p([repr(x) for x in f], tuple(repr(x) for x in c))
    assert (as_text.gamma, as_text.beta, as_text.eta, as_text.ci_gamma) == (fit.gamma, fit.beta, fit.eta, fit.ci_gamma)
    assert L._t_min([str(x) for x in f], [str(x) for x in c]) == min(f)
    grid = L.contour_grid(fit, [str(x) for x in f], [str(x) for x in c], n=3)
    for got, want in zip(grid, L.contour_grid(fit, f, c, n=3)):
        np.testing.assert_array_equal(got, want)
    with pytest.raises(ValueError, match=r"^failures\[2\] must be a number; the text 'three' spells none$"):
        L.fit_weibull_3p(["1.0", "2.0", "three"])


@pytest.mark.parametrize("q", [0.1, 1e-12])
def test_b_life_bounds(q):
    # A tiny failed fraction keeps its digits: -ln(1 - 1e-12) read from
    # 1 - q is 9e-5 off, and the B-life 4.4e-5 off with it.
    f = sample(500.0, 2.0, 1000.0, 60, 1)
    fit = L.fit_weibull_3p(f)
    g, b, e = fit.gamma, fit.beta, fit.eta
    u = -math.log1p(-q)
    tq = e * u ** (1 / b)
    db, de = -tq * math.log(u) / b**2, u ** (1 / b)
    var = db**2 * fit.se_beta**2 + de**2 * fit.se_eta**2 + 2 * db * de * fit.cov_be
    z = stats.norm.ppf(0.975)
    lo, hi = fit.b_life_ci(q)
    assert lo == pytest.approx(g + tq * math.exp(-z * math.sqrt(var) / tq), rel=1e-12)
    assert hi == pytest.approx(g + tq * math.exp(z * math.sqrt(var) / tq), rel=1e-12)
    assert fit.b_life(q) == pytest.approx(g + tq, rel=1e-12)
    assert fit.b_life_ci(0) == (g, g)
    narrower = L.LindhoveFit(**{**fit.__dict__, "ci_level": 0.90}).b_life_ci(q)
    assert lo < narrower[0] < narrower[1] < hi
    for q in (-0.1, 1.0, 1.5, math.nan):
        with refused("estimate.lindhove.failed_fraction_must_be"):
            fit.b_life_ci(q)
    # A model without the Weibull entries names the shape first.
    sev = L.Durnop(kind="sev", params={"mu": 1.0, "sigma": 2.0}, shape=0.5)
    with pytest.raises(KeyError, match="beta"):
        L.LindhoveFit(**{**fit.__dict__, "model": sev}).b_life_ci(q)


def test_standard_errors_agree_with_the_observed_information():
    f = sample(500.0, 2.0, 1000.0, 60, 1)
    fit = L.fit_weibull_3p(f)
    x = np.asarray(f) - fit.gamma

    def ll(p):
        return stats.weibull_min.logpdf(x, p[0], scale=p[1]).sum()

    p = np.array([fit.beta, fit.eta])
    h = np.array([1e-4 * fit.beta, 1e-4 * fit.eta])
    hess = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h[i], np.eye(2)[j] * h[j]
            hess[i, j] = (ll(p + ei + ej) - ll(p + ei - ej) - ll(p - ei + ej) + ll(p - ei - ej)) / (4 * h[i] * h[j])
    cov = np.linalg.inv(-hess)
    assert fit.se_beta == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-4)
    assert fit.se_eta == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-4)
    assert fit.cov_be == pytest.approx(cov[0, 1], rel=1e-3)


@pytest.mark.parametrize("early", [5e-324, 1e-300, 1e-10])
def test_a_suspension_near_0_keeps_the_standard_errors(early):
    # A unit suspended at a time near 0 beside failures near 3000: the times
    # in units of the smallest one once left the doubles, and the standard
    # errors came back NaN (or with a caution of a singular matrix they do
    # not have). They are those of the observed information at the reported
    # law (its model), of the same data without that unit (whose survival
    # there is 1).
    f = [1870.0, 2440.0, 2990.0, 3350.0, 4100.0, 5200.0]
    fit = L.fit_weibull_3p(f, [early])
    assert fit.warnings == []
    par = fit.model.params
    x = np.asarray(f) - par.get("gamma", 0.0)

    def ll(p):
        return stats.weibull_min.logpdf(x, p[0], scale=p[1]).sum()

    p = np.array([par["beta"], par["eta"]])
    h = 1e-4 * p
    hess = np.array([[(ll(p + ei + ej) - ll(p + ei - ej) - ll(p - ei + ej) + ll(p - ei - ej)) / (4 * h[i] * h[j])
                      for j, ej in enumerate(np.eye(2) * h)] for i, ei in enumerate(np.eye(2) * h)])
    cov = np.linalg.inv(-hess)
    assert fit.se_beta == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-4)
    assert fit.se_eta == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-4)
    assert fit.cov_be == pytest.approx(cov[0, 1], rel=1e-3)


def test_rank_regression_location():
    f = sample(500.0, 2.0, 1000.0, 60, 1)
    fit = L.fit_weibull_3p(f)
    assert 0 < fit.gamma_rr < min(f)
    assert fit.r_rr >= fit.r_rr0
    shifted = [t - fit.gamma_rr for t in f]
    row = hestrel.fit_weibull_rank(shifted)
    assert (fit.beta_rr, fit.eta_rr) == pytest.approx((row.k, row.c), rel=1e-9)
    assert fit.r_rr == pytest.approx(L.plot_correlation(L.median_ranks(shifted)), rel=1e-12)


def test_a_replaced_two_parameter_fit_is_used(monkeypatch):
    f = sample(500.0, 2.0, 1000.0, 30, 5)
    calls = []

    def spy(failures, censored, ci=0.95):
        model = hestrel.fit_weibull_2p(failures, censored, ci=ci)
        calls.append(model)
        return model

    native = L.fit_weibull_3p(f)
    monkeypatch.setattr(L, "fit_weibull_2p", spy)
    fit = L.fit_weibull_3p(f)
    assert calls and any(m is fit.model2 for m in calls)
    # The built-in engine starts each location's shape search from the shape
    # of the nearest location fitted before, the replacement from its own
    # start: the profile values agree to rounding, and on a profile this flat
    # (30 failures) the location search may end a few rounding steps apart.
    assert fit.model3.loglik == pytest.approx(native.model3.loglik, rel=1e-13)
    assert (fit.gamma, fit.beta, fit.eta) == pytest.approx((native.gamma, native.beta, native.eta), rel=1e-6)
    assert fit.ci_gamma == pytest.approx(native.ci_gamma, rel=1e-6)


def test_an_interval_search_that_fails_leaves_a_caution(monkeypatch):
    f = sample(500.0, 2.0, 1000.0, 40, 6)
    fit0 = L.fit_weibull_3p(f)
    tmin = min(f)

    def flaky(failures, censored, ci=0.95):
        model = hestrel.fit_weibull_2p(failures, censored, ci=ci)
        # Between the estimate and the smallest time (not at its edge) the
        # profile is undefined: the root search of the upper end meets NaN
        # and refuses.
        g = tmin - min(failures)
        if fit0.gamma + 1e-6 < g < 0.999 * tmin:
            model.loglik = math.nan
        return model

    monkeypatch.setattr(L, "fit_weibull_2p", flaky)
    fit = L.fit_weibull_3p(f)
    assert fit.ci_gamma == (0.0, tmin)
    assert tx("estimate.lindhove.profile_interval_could_not") in fit.warnings


def test_contour_grid():
    f = sample(500.0, 2.0, 1000.0, 60, 1)
    fit = L.fit_weibull_3p(f)
    bs, es, vals = L.contour_grid(fit, f, n=41)
    assert bs.shape == es.shape == (41,) and vals.shape == (41, 41)
    assert np.all(np.diff(bs) > 0) and np.all(np.diff(es) > 0)
    b_lo, b_hi = fit.model3.ci["beta"]
    assert bs[0] == pytest.approx(max(0.05, 0.7 * b_lo)) and bs[-1] == pytest.approx(1.3 * b_hi)
    x = np.asarray(f) - fit.gamma
    ll_hat = stats.weibull_min.logpdf(x, fit.beta, scale=fit.eta).sum()
    ref = 2 * (ll_hat - stats.weibull_min.logpdf(x, bs[7], scale=es[30]).sum())
    assert vals[30, 7] == pytest.approx(ref, rel=1e-9)
    assert vals.min() > -1e-9
    one = L.contour_grid(fit, f, n=1)
    assert one[2].shape == (1, 1) and one[0][0] == bs[0]
    for n in (0, -3, 1001, 10**30):
        with refused("estimate.lindhove.contour_points_must_be", 1000):
            L.contour_grid(fit, f, n=n)


def test_record_defaults():
    m = hestrel.fit_weibull_2p([1.0, 2.0, 3.0])
    a = L.LindhoveFit(m, m, m, 0.0, (0.0, 1.0), 1.0, 1.0, 0.0, 1.0, False, False)
    b = L.LindhoveFit(m, m, m, 0.0, (0.0, 1.0), 1.0, 1.0, 0.0, 1.0, False, False)
    assert math.isnan(a.se_beta) and math.isnan(a.se_eta) and a.cov_be == 0.0 and a.ci_level == 0.95
    a.warnings.append("x")
    assert b.warnings == []


def test_tiny_times_reach_the_boundary_of_the_location():
    # Twenty tied failures at 1e-9 h with later suspensions: the profile
    # rises toward the smallest time. The location search used to stop on its
    # first golden-section trial (0.3816 t_min, its tolerance 1e-5 h wider
    # than the whole interval) and confirm a failure-free life there.
    f, c = [1e-9] * 20, [2e-9, 3e-9, 3e-9]
    fit = L.fit_weibull_3p(f, c)
    assert fit.boundary and not fit.ff_confirmed and fit.model is fit.model2
    assert fit.gamma > 0.98e-9
    first_trial = hestrel.fit_weibull_2p([t - 0.3816e-9 for t in f], [t - 0.3816e-9 for t in c]).loglik
    assert fit.model3.loglik > first_trial + 50


def test_location_search_finds_the_profile_maximum_at_small_units():
    # Location 0.6 + Weibull(2.5) lives of scale 0.5 in units of 1e-5: the
    # search stopped 5 log-likelihood units below the maximum with a
    # location of 0.273 (in units of the data) against 0.70.
    t = 0.6 + np.random.default_rng(5150).weibull(2.5, 40) * 0.5
    g, b, e, ll = reference_profile((t * 1e-5).tolist(), [])
    fit = L.fit_weibull_3p((t * 1e-5).tolist())
    assert fit.gamma == pytest.approx(g, rel=1e-4)
    assert fit.model3.loglik == pytest.approx(ll, abs=1e-6)


# ---------------------------------------------------------------------------
# The location search against an independent multi-start maximisation of the
# profile: a grid over the whole search interval [0, 0.999 t_min] (dense in
# its last hundredth, where a climb toward the smallest time shows), then
# scipy's bounded search between the neighbours of the best grid point.

def profile_loglik(f, c, g):
    return profile_at(f, c, g)[0]


def multistart_profile_maximum(f, c):
    tmin = min(list(f) + list(c))
    us = list(np.linspace(0.0, 0.99, 100)) + list(1 - np.logspace(-2, -3, 30))
    vals = [profile_loglik(f, c, u * tmin) for u in us]
    k = int(np.argmax(vals))
    res = optimize.minimize_scalar(lambda u: -profile_loglik(f, c, u * tmin), method="bounded",
                                   bounds=(us[max(k - 1, 0)], us[min(k + 1, len(us) - 1)]),
                                   options={"xatol": 1e-10})
    return (res.x, -res.fun) if -res.fun >= vals[k] else (us[k], vals[k])


CLIMBS = {
    # the case: profile -9.990 at 0, -7.883 at 0.99 and -3.684 at
    # 0.999 of the smallest time; the search stopped at 3e-5
    "issue": ([5.0, 5.0, 5.0, 6.0], [5.5] * 20),
    # Type I sets whose profile climbs to the smallest time from a search
    # that settled near 0 (gaps 0.56, 0.28 and 1.05 in log-likelihood)
    "type I, suspensions just past the failures": ([4.0, 6.0, 7.0, 7.0], [7.07] * 9),
    "type I, close cluster": ([7.6, 8.3, 8.7, 8.8], [8.83] * 6),
    "type I, three failures": ([5.0, 6.0, 6.0], [6.15] * 7),
    # complete sets whose search stopped at an interior local maximum (0.78
    # and 0.96 of the smallest time) while the profile peaks at the cap
    "interior local maximum": ([6.0, 8.0, 8.0, 10.0, 11.0], []),
    "interior local maximum, suspended": ([8.0, 10.0, 12.0, 12.0, 12.0, 15.0, 17.0], [17.4]),
}
ORDINARY = {
    "confirmed location": (sample(500.0, 2.0, 1000.0, 60, 1), []),
    "rising to the smallest time": ([16.0, 34.0, 53.0, 75.0, 93.0, 120.0], [50.0, 110.0, 150.0]),
    "steep, hours": (sample(40000.0, 6.0, 30000.0, 40, 3), [70000.0] * 5),
}


@pytest.mark.parametrize("f, c", list(CLIMBS.values()) + list(ORDINARY.values()),
                         ids=list(CLIMBS) + list(ORDINARY))
def test_location_is_the_best_point_of_the_profile(f, c):
    tmin = min(f + c)
    u_ref, ll_ref = multistart_profile_maximum(f, c)
    fit = L.fit_weibull_3p(f, c)
    # no point of the profile lies above the fit's (up to the search's
    # tolerance of 1e-5 in u, a few 1e-6 in log-likelihood)
    assert fit.model3.loglik >= ll_ref - 1e-5
    assert fit.model3.loglik == pytest.approx(profile_loglik(f, c, fit.gamma), abs=1e-7)
    at_cap = u_ref > 0.98
    assert fit.boundary == at_cap
    assert (tx("estimate.lindhove.boundary_f_sits_at").format(fit.gamma, tmin) in fit.warnings) == at_cap
    if at_cap:
        assert not fit.ff_confirmed and fit.model is fit.model2
    else:
        assert fit.gamma / tmin == pytest.approx(u_ref, abs=2e-4)
    # the likelihood ratio and the three-parameter fields belong to that point
    assert fit.lr_stat == pytest.approx(2 * (fit.model3.loglik - fit.model2.loglik), rel=1e-12)
    assert fit.lr_p == pytest.approx(math.erfc(math.sqrt(max(fit.lr_stat, 0) / 2)), rel=1e-12)
    assert fit.model3.params == {"beta": fit.beta, "eta": fit.eta, "gamma": fit.gamma}
    if f == [5.0, 5.0, 5.0, 6.0]:
        assert fit.model3.loglik == pytest.approx(-3.684, abs=5e-4)


@pytest.mark.parametrize("k", [1e-9, 1e-3, 1e3, 1e9])
def test_standard_errors_and_b_life_bounds_are_the_same_in_any_unit(k):
    # They came from difference quotients of the log-likelihood, whose
    # rounding moved them by up to 9e-4 (and B10 bounds by 3.6e-3) between
    # units; the exact information in units of the smallest time gives the
    # same figures in every unit.
    for f, c in ((sample(500.0, 2.0, 1000.0, 60, 1), []), (sample(500.0, 3.0, 1000.0, 76, 7), [1700.0] * 19)):
        base = L.fit_weibull_3p(f, c)
        m = L.fit_weibull_3p([t * k for t in f], [t * k for t in c])
        assert m.gamma / k == pytest.approx(base.gamma, rel=1e-8)
        assert m.se_beta == pytest.approx(base.se_beta, rel=1e-7)
        assert m.se_eta / k == pytest.approx(base.se_eta, rel=1e-7)
        assert m.cov_be / k == pytest.approx(base.cov_be, rel=1e-7)
        assert [b / k for b in m.b_life_ci(0.1)] == pytest.approx(base.b_life_ci(0.1), rel=1e-7)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("failures, text", [
    (np.array([1 + 1j, 2.0, 3.0]), r"^failures\[0\] must be a real number, not complex128$"),
    (np.array([True, False, True]), r"^failures\[0\] must be a real number, not bool$"),
    ([1.0, 2.0, np.complex128(3.0)], r"^failures\[2\] must be a real number, not complex128$"),
    ([1.0, 2.0, [3.0]], r"^failures\[2\] must be a real number, not list$"),
], ids=["complex array", "bool array", "complex item", "nested item"])
def test_times_that_are_no_numbers_are_named(failures, text):
    with pytest.raises(TypeError, match=text):
        L.fit_weibull_3p(failures)
