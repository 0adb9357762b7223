"""Lognormal estimation: the fit record and the two-parameter fit."""
import dataclasses
import math
import pickle
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.durnop as durnop
import quorvel.estimate.selvane as s
from quorvel.text import tx

NAN = float("nan")
INF = float("inf")
Z95 = 1.959963984540054  # z_of(0.95), the life model core's figure


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def sample(n=60, nc=25, seed=3):
    rng = np.random.default_rng(seed)
    return rng.lognormal(4.0, 0.7, n), rng.lognormal(4.3, 0.5, nc)


# ---------------------------------------------------------------------------
# Independent reference for censored data: the log-likelihood from scipy's
# lognormal log-density and normal log-survival, maximised over (mu, ln sigma)
# with its analytic score, then the observed information in closed form.

def ref_loglik(f, c, mu, sigma):
    return (stats.lognorm.logpdf(f, sigma, scale=math.exp(mu)).sum()
            + stats.norm.logsf((np.log(c) - mu) / sigma).sum())


def ref_censored(f, c):
    yf, yc = np.log(f), np.log(c)

    def parts(mu, sigma):
        z = (yf - mu) / sigma
        w = (yc - mu) / sigma
        h = np.exp(stats.norm.logpdf(w) - stats.norm.logsf(w))  # inverse Mills ratio
        return z, w, h

    def score(p):
        mu, sigma = p[0], math.exp(p[1])
        z, w, h = parts(mu, sigma)
        dmu = (z.sum() + h.sum()) / sigma
        dsig = ((z**2 - 1).sum() + (h * w).sum()) / sigma
        return -np.array([dmu, dsig * sigma])

    x0 = [yf.mean(), math.log(max(yf.std(), 0.1))]
    res = optimize.minimize(lambda p: -ref_loglik(f, c, p[0], math.exp(p[1])), x0, jac=score, method="BFGS",
                            options={"gtol": 1e-12})
    sol = optimize.root(score, res.x, tol=1e-15)
    mu, sigma = sol.x[0], math.exp(sol.x[1])
    z, w, h = parts(mu, sigma)
    hp = h * (h - w)
    hmm = (-len(yf) - hp.sum()) / sigma**2
    hms = ((-2 * z).sum() - (hp * w + h).sum()) / sigma**2
    hss = ((1 - 3 * z**2).sum() - (hp * w**2 + 2 * h * w).sum()) / sigma**2
    cov = np.linalg.inv(-np.array([[hmm, hms], [hms, hss]]))
    return mu, sigma, cov


# ---------------------------------------------------------------------------
# The worked example and the complete-data route

def test_two_failures_worked_example():
    fit = s.fit_lognormal_2p([math.e, math.e**3])
    assert (fit.mu, fit.sigma) == pytest.approx((2.0, 1.0), rel=1e-15)
    assert fit.s_unbiased == pytest.approx(math.sqrt(2), rel=1e-15)
    assert (fit.se_mu, fit.se_sigma, fit.cov_mu_sigma) == pytest.approx((1 / math.sqrt(2), 0.5, 0.0), rel=1e-15)
    m = fit.model
    assert isinstance(m, durnop.Durnop) and m.kind == "lognormal"
    assert m.params == pytest.approx({"mu": 2.0, "sigma": 1.0}, rel=1e-15)
    assert m.ci["mu"] == pytest.approx((2 - Z95 / math.sqrt(2), 2 + Z95 / math.sqrt(2)), rel=1e-14)
    assert m.ci["sigma"] == pytest.approx((math.exp(-Z95 / 2), math.exp(Z95 / 2)), rel=1e-14)
    # The worked example's figure, -5 - ln(2 pi) = -6.837877066409345, within rounding.
    assert m.loglik == pytest.approx(-6.837877066409345, rel=1e-15)
    assert (m.n_units, m.r_failures, m.cov, m.ci_level) == (2, 2, None, 0.95)
    assert math.isnan(m.shape)
    assert fit.method == tx("estimate.selvane.closed_form_complete_data")
    assert fit.warnings == [] and fit.grouped is False
    assert (fit.mu_rr, fit.sigma_rr, fit.r_rr) == (None, None, None)


@pytest.mark.parametrize("censored", [None, [], ()])
def test_complete_data_against_scipy(censored):
    f, _ = sample(n=200)
    fit = s.fit_lognormal_2p(list(f), censored)
    shape, loc, scale = stats.lognorm.fit(f, floc=0)
    assert fit.mu == pytest.approx(math.log(scale), rel=1e-6)
    assert fit.sigma == pytest.approx(shape, rel=1e-6)
    n = len(f)
    assert fit.se_mu == pytest.approx(fit.sigma / math.sqrt(n), rel=1e-15)
    assert fit.se_sigma == pytest.approx(fit.sigma / math.sqrt(2 * n), rel=1e-15)
    assert fit.s_unbiased == pytest.approx(fit.sigma * math.sqrt(n / (n - 1)), rel=1e-13)
    assert fit.model.loglik == pytest.approx(stats.lognorm.logpdf(f, fit.sigma, scale=math.exp(fit.mu)).sum(),
                                             rel=1e-12)
    assert fit.model.n_units == fit.model.r_failures == n


def test_numpy_array_input_and_caller_order_kept():
    f, c = sample()
    a = s.fit_lognormal_2p(f, c)
    b = s.fit_lognormal_2p(list(f[::-1]), tuple(c[::-1]))
    # A search on likelihood values places the optimum to about 1e-9 (the
    # order of the sums changes their last bits, and so the search's path).
    assert (a.mu, a.sigma) == pytest.approx((b.mu, b.sigma), rel=1e-7)
    ff, cc = s._validate(f, c)
    assert ff.dtype == np.float64 and np.array_equal(ff, f) and np.array_equal(cc, c)
    ff, cc = s._validate([3, 1, 2], None)
    assert ff.tolist() == [3.0, 1.0, 2.0] and cc.size == 0


# ---------------------------------------------------------------------------
# The censored route

@pytest.mark.parametrize("n,nc,seed", [(60, 25, 3), (8, 30, 11), (400, 150, 5), (20000, 9000, 9)])
def test_censored_fit_against_independent_mle(n, nc, seed):
    f, c = sample(n, nc, seed)
    fit = s.fit_lognormal_2p(f, c, ci=0.9)
    mu, sigma, cov = ref_censored(f, c)
    assert fit.mu == pytest.approx(mu, rel=1e-6)
    assert fit.sigma == pytest.approx(sigma, rel=1e-6)
    assert fit.se_mu == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-4)
    assert fit.se_sigma == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-4)
    assert fit.cov_mu_sigma == pytest.approx(cov[0, 1], rel=1e-3, abs=1e-9)
    assert fit.model.loglik == pytest.approx(ref_loglik(f, c, fit.mu, fit.sigma), rel=1e-12)
    assert fit.method == tx("estimate.selvane.numerical_mle_right_censored")
    assert fit.s_unbiased == pytest.approx(np.std(np.log(f), ddof=1), rel=1e-14)
    assert (fit.model.n_units, fit.model.r_failures) == (n + nc, n)
    assert fit.warnings == []


def test_identical_failures_with_a_suspension_search_runs():
    # A suspension beyond two equal failures leaves a proper optimum.
    fit = s.fit_lognormal_2p([5, 5], [10])
    mu, sigma, _ = ref_censored(np.array([5.0, 5.0]), np.array([10.0]))
    assert (fit.mu, fit.sigma) == pytest.approx((mu, sigma), rel=1e-6)


TIED = [
    # the set: the maximum came back with "could not be confirmed"
    # and NaN standard errors
    ([400.0, 400.0, 400.0], [650.0, 800.0, 800.0, 1000.0]),
    ([400.0, 400.0], [799.0, 430.0, 1066.0]),
    ([400.0] * 4, [941.0, 563.0]),
    ([100.0, 100.0, 300.0, 300.0, 300.0], [450.0, 700.0]),
    ([200.0] * 6 + [500.0] * 2, [900.0] * 3),
]


@pytest.mark.parametrize("unit", [1e-6, 1e-3, 1.0, 1e3, 1e6])
@pytest.mark.parametrize("f, c", TIED)
def test_tied_failures_are_confirmed_maxima_with_their_bounds(f, c, unit):
    # A start spread of 1e-6 (the tied failures have none) put Newton's first
    # steps far in the suspensions' tail, where their curvature was lost to
    # rounding; the check then ran on the scale of that start and failed at
    # the true maximum.
    f = np.array(f) * unit
    c = np.array(c) * unit
    fit = s.fit_lognormal_2p(f, c)
    mu, sigma, cov = ref_censored(f, c)
    assert fit.warnings == []
    assert fit.mu == pytest.approx(mu, rel=1e-7, abs=1e-7)
    assert fit.sigma == pytest.approx(sigma, rel=1e-7)
    assert fit.se_mu == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-4)
    assert fit.se_sigma == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-4)
    assert all(math.isfinite(v) for pair in fit.model.ci.values() for v in pair)


@pytest.mark.parametrize("f, c", [
    ([5, 5, 5], [1, 2]),
    ([5, 5], [5]),                               # a suspension at the failures' time is not beyond them
    ([250.0] * 20, [125.0, 250 / 3]),
    ([250e-9] * 20, [125e-9, 250e-9 / 3]),       # sigma 1.6e-162 came back with cautions
    ([250e150] * 20, [125e150, 250e150 / 3]),
])
def test_equal_failures_with_only_earlier_suspensions_are_refused(f, c):
    # The likelihood grows without bound as sigma shrinks: no estimate exists
    # (a sigma of 8.9e-16 with finite bounds once came back without a word).
    with refused("estimate.selvane.all_failure_information_is"):
        s.fit_lognormal_2p(f, c)
    # The mixed-data fit refuses them in the same words.
    with refused("estimate.selvane.all_failure_information_is"):
        s.fit_lognormal_mixed(f, c, [(f[0] / 2, f[0] * 2)])


def test_wide_scatter_caution_follows_and_is_formatted_with_sigma():
    fit = s.fit_lognormal_2p([1, 1e300], [1e-300, 3])
    assert fit.sigma > 3.0
    assert fit.warnings == [tx("estimate.selvane.fit_sanity_g_is").format(fit.sigma)]


# ---------------------------------------------------------------------------
# Refusals, in their order

@pytest.mark.parametrize("failures,censored,ci,key", [
    ([1, 2], None, 1.0, "confidence_must_be_strictly"),
    ([1, 2], None, 0.0, "confidence_must_be_strictly"),
    ([1, 2], None, 1.5, "confidence_must_be_strictly"),
    ([1, 2], None, NAN, "confidence_must_be_strictly"),
    ([1], [-1], NAN, "confidence_must_be_strictly"),          # the level before the data
    ([1], None, 0.95, "lognormal_fit_needs_at"),
    ([1], [2, 3], 0.95, "lognormal_fit_needs_at"),
    ([-1], None, 0.95, "lognormal_fit_needs_at"),
    ([0, 2], None, 0.95, "all_times_must_be"),
    ([1, 2], [0], 0.95, "all_times_must_be"),
    ([1, 2], [-1], 0.95, "all_times_must_be"),
    ([1, NAN], None, 0.95, "all_times_must_be"),
    ([1, INF], None, 0.95, "all_times_must_be"),
    ([1, 2], [NAN], 0.95, "all_times_must_be"),
    ([1, 2], [INF], 0.95, "all_times_must_be"),
    ([3, 3], None, 0.95, "all_failure_times_identical"),
    ([5.3, 5.3, 5.3], None, 0.95, "all_failure_times_identical"),   # log scatter rounds to ~1e-16
    ([0.1] * 7, [], 0.95, "all_failure_times_identical"),
])
def test_refusals(failures, censored, ci, key):
    with refused("estimate.selvane." + key):
        s.fit_lognormal_2p(failures, censored, ci)
    if key == "confidence_must_be_strictly":
        with refused("estimate.selvane." + key):
            s._ci_gate(ci)


def test_bad_argument_types_are_type_errors():
    with pytest.raises(TypeError):
        s.fit_lognormal_2p(["a", 2])
    with pytest.raises(TypeError):
        s.fit_lognormal_2p([1, 2], ci="0.9")
    with pytest.raises(TypeError):
        s.fit_lognormal_2p(5.0)


# ---------------------------------------------------------------------------
# The record and its bounds

def test_bounds_follow_their_formulas_at_the_callers_level():
    f, c = sample()
    fit = s.fit_lognormal_2p(f, c, ci=0.9)
    z = durnop.z_of(0.9)
    mu, sig, smu, ssig, cv = fit.mu, fit.sigma, fit.se_mu, fit.se_sigma, fit.cov_mu_sigma
    assert fit.ci_level == 0.9 and fit.model.ci_level == 0.95
    assert fit.model.ci["mu"] == pytest.approx((mu - z * smu, mu + z * smu), rel=1e-14)
    assert fit.model.ci["sigma"] == pytest.approx((sig * math.exp(-z * ssig / sig), sig * math.exp(z * ssig / sig)),
                                                  rel=1e-14)
    for q in (0.01, 0.1, 0.5, 0.9):
        zq = special.ndtri(q)
        b = math.exp(mu + zq * sig)
        assert fit.b_life(q) == pytest.approx(b, rel=1e-14)
        se = math.sqrt(smu**2 + zq**2 * ssig**2 + 2 * zq * cv)
        assert fit.b_life_ci(q) == pytest.approx((b * math.exp(-z * se), b * math.exp(z * se)), rel=1e-13)
    for t in (5.0, 50.0, 500.0):
        zt = (math.log(t) - mu) / sig
        sez = math.sqrt(smu**2 + zt**2 * ssig**2 + 2 * zt * cv) / sig
        assert fit.r_band(t) == pytest.approx((1 - special.ndtr(zt + z * sez), 1 - special.ndtr(zt - z * sez)),
                                              rel=1e-13)
        assert fit.reliability(t) == fit.model.reliability(t) == pytest.approx(
            stats.lognorm.sf(t, sig, scale=math.exp(mu)), rel=1e-12)


def test_record_methods_on_a_hand_built_record():
    model = durnop.Durnop(kind="lognormal", params={"mu": 0.0, "sigma": 2.0}, shape=NAN)
    rec = s.LognormalFit(model, 0.0, 2.0, NAN, 0.3, 0.2, 0.01, "hand")
    assert rec.b_life(0.5) == 1.0
    assert rec.b_life(0.10) == pytest.approx(math.exp(-1.2815515655446004 * 2.0), rel=1e-15)
    assert (rec.b_life(0.0), rec.b_life(1.0)) == (0.0, INF)
    # a fraction outside [0, 1] (10 typed for 0.10) has no B-life: refused, not NaN
    for q in (10, 1.5, -0.1, NAN):
        for method in (rec.b_life, rec.b_life_ci):
            with pytest.raises(ValueError, match="^" + re.escape(
                    tx("estimate.selvane.failed_fraction_must_be").format(float(q))) + "$"):
                method(q)
    assert rec.b_life_ci(0.5) == pytest.approx((math.exp(-Z95 * 0.3), math.exp(Z95 * 0.3)), rel=1e-14)
    lo, hi = rec.r_band(1.0)      # z = 0: symmetric about one half
    assert lo == pytest.approx(1 - special.ndtr(Z95 * 0.3 / 2.0), rel=1e-14) and lo + hi == pytest.approx(1.0)
    assert rec.r_band(0.0) == rec.r_band(-5.0) == (1.0, 1.0)
    w95 = rec.b_life_ci(0.1)
    rec.ci_level = 0.99
    w99 = rec.b_life_ci(0.1)
    assert w99[0] < w95[0] and w99[1] > w95[1] and rec.b_life(0.5) == 1.0
    rec.se_mu = rec.se_sigma = NAN
    assert rec.b_life(0.5) == 1.0 and rec.r_band(-1.0) == (1.0, 1.0)
    assert all(math.isnan(v) for v in rec.b_life_ci(0.1) + rec.r_band(3.0))
    # q = 0 and q = 1 are the lives 0 and inf: no bounds (they were (nan,
    # nan) and (nan, inf)); a bool is no fraction
    rec.se_mu, rec.se_sigma = 0.3, 0.2
    for q in (0.0, 1.0, 0):
        with pytest.raises(ValueError, match="^" + re.escape(
                tx("estimate.selvane.b_life_bounds_need_fraction").format(float(q))) + "$"):
            rec.b_life_ci(q)
    for method in (rec.b_life, rec.b_life_ci):
        with pytest.raises(TypeError, match="^q must be a real number"):
            method(True)
    rec.se_mu, rec.se_sigma, rec.cov_mu_sigma = 0.1, 0.1, -5.0   # not positive semi-definite
    with pytest.raises(ValueError, match="math domain error"):
        rec.b_life_ci(0.9)


def test_record_is_a_dataclass_with_fresh_lists():
    fit = s.fit_lognormal_2p([2.0, 3.0, 7.0])
    assert dataclasses.is_dataclass(fit) and type(fit).__module__ == "quorvel.estimate.selvane"
    assert [f.name for f in dataclasses.fields(fit)] == [
        "model", "mu", "sigma", "s_unbiased", "se_mu", "se_sigma", "cov_mu_sigma", "method", "ci_level",
        "mu_rr", "sigma_rr", "r_rr", "warnings", "grouped"]
    a = s.LognormalFit(fit.model, 1, 1, 1, 1, 1, 0, "m")
    b = s.LognormalFit(fit.model, 1, 1, 1, 1, 1, 0, "m")
    a.warnings.append("x")
    assert b.warnings == [] and a.ci_level == 0.95
    again = pickle.loads(pickle.dumps(fit))
    # (the model's NaN shape is a new float object after the round trip and
    # NaN != NaN, so the two records are compared by their reprs)
    assert repr(again) == repr(fit) and type(again) is type(fit) and again.b_life(0.1) == fit.b_life(0.1)
    assert dataclasses.replace(fit, mu=0.0).mu == 0.0 and fit.mu != 0.0


# ---------------------------------------------------------------------------
# The shared routines

def test_loglik_against_scipy_and_its_domain():
    f, c = sample()
    yf, yc = np.log(f), np.log(c)
    assert s._loglik(4.0, 0.7, yf, yc) == pytest.approx(ref_loglik(f, c, 4.0, 0.7), rel=1e-13)
    assert s._loglik(4.0, 0.7, yf, np.array([])) == pytest.approx(
        stats.lognorm.logpdf(f, 0.7, scale=math.exp(4.0)).sum(), rel=1e-13)
    # Far in the lower tail log_ndtr stays finite where log(ndtr) would not.
    assert math.isfinite(s._loglik(0.0, 1.0, [0.0], [60.0]))
    for bad in (0.0, -1.0):
        with pytest.raises(ValueError, match="math domain error"):
            s._loglik(0.0, bad, yf, yc)


@pytest.mark.parametrize("sigma,caution", [(0.5, False), (3.0, False), (3.0000001, True), (40.0, True), (NAN, True)])
def test_sigma_sanity(sigma, caution):
    text = s._sigma_sanity(sigma)
    assert text == (tx("estimate.selvane.fit_sanity_g_is").format(sigma) if caution else None)


def test_module_names_are_the_life_models_own():
    assert s.Durnop is durnop.Durnop and s.z_of is durnop.z_of and s.median_ranks is durnop.median_ranks
    assert s.Z is durnop.Z
    assert s._SQRT2 == math.sqrt(2.0) and s.tx is tx


def test_long_censored_search_stops_on_keyboard_interrupt():
    import signal
    import time

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    rng = np.random.default_rng(8)
    f, c = rng.lognormal(4.0, 0.7, 1000), rng.lognormal(4.0, 0.7, 3_000_000)
    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            s.fit_lognormal_2p(f, c)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 1.5
