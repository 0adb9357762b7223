"""The censored location-scale likelihood of the SEV and logistic laws, its
fit and covariance, and the bare SEV, logistic and loglogistic fitters."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.mabrick as mb
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.hestrel import fit_weibull_2p
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# Failure and suspension times used throughout (hours).
TIMES = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
SUSP = [60.0, 95.0, 110.0, 125.0]

# (fitter, scipy law on the fitting axis, log axis?, scale key)
FAMILIES = [
    (mb.fit_sev, stats.gumbel_l, False, "sigma"),
    (mb.fit_logistic, stats.logistic, False, "s"),
    (mb.fit_loglogistic, stats.logistic, True, "s"),
]
IDS = ["sev", "logistic", "loglogistic"]


# ---- independent reference: scipy's log-density and log-survival, maximised
# over (mu, ln s) by scipy's own optimisers from a crude start ----

def ref_negll(v, law, f, c):
    mu, s = v[0], math.exp(v[1])
    return -(law.logpdf(f, loc=mu, scale=s).sum() + law.logsf(c, loc=mu, scale=s).sum())


def ref_fit(law, f, c):
    f, c = np.asarray(f, float), np.asarray(c, float)
    x = [float(np.mean(f)), math.log(np.std(f))]
    for _ in range(3):
        x = optimize.minimize(ref_negll, x, args=(law, f, c), method="Nelder-Mead",
                              options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000}).x
    x = optimize.minimize(ref_negll, x, args=(law, f, c), method="BFGS", options={"gtol": 1e-10}).x
    return x[0], math.exp(x[1]), -ref_negll(x, law, f, c)


@pytest.mark.parametrize("fitter, law, logs, key", FAMILIES, ids=IDS)
def test_censored_fit_matches_direct_maximisation(fitter, law, logs, key):
    m = fitter(TIMES, SUSP)
    f, c = (np.log(TIMES), np.log(SUSP)) if logs else (TIMES, SUSP)
    mu, s, ll = ref_fit(law, f, c)
    assert m.params["mu"] == pytest.approx(mu, rel=1e-6)
    assert m.params[key] == pytest.approx(s, rel=1e-6)
    jac = float(np.sum(np.log(TIMES))) if logs else 0.0
    assert m.loglik == pytest.approx(ll - jac, rel=1e-9)
    assert m.shape == 1.0 / m.params[key]
    assert (m.kind, m.n_units, m.r_failures, m.ci, m.cov, m.ci_level) == (IDS[FAMILIES.index(
        (fitter, law, logs, key))], 14, 10, {}, None, 0.95)
    assert type(m) is Durnop and list(m.params) == ["mu", key]


def test_complete_data_match_scipy_fits():
    # scipy's own maximum-likelihood fits of complete samples: the closed-form
    # score solutions of gumbel_l and logistic, and fisk with its location at 0.
    def tight(func, x0, args=(), disp=0):
        return optimize.fmin(func, x0, args=args, xtol=1e-13, ftol=1e-14, maxiter=50000, maxfun=50000, disp=0)

    loc, scale = stats.gumbel_l.fit(TIMES)
    m = mb.fit_sev(TIMES)
    assert (m.params["mu"], m.params["sigma"]) == pytest.approx((loc, scale), rel=1e-6)
    loc, scale = stats.logistic.fit(TIMES)
    m = mb.fit_logistic(TIMES)
    assert (m.params["mu"], m.params["s"]) == pytest.approx((loc, scale), rel=1e-6)
    c, _, scale = stats.fisk.fit(TIMES, floc=0, optimizer=tight)
    m = mb.fit_loglogistic(TIMES)
    assert (m.params["mu"], 1 / m.params["s"]) == pytest.approx((math.log(scale), c), rel=1e-6)
    assert m.loglik == pytest.approx(stats.fisk.logpdf(TIMES, c, scale=scale).sum(), rel=1e-9)


def test_sev_of_log_weibull_data_is_the_weibull_fit():
    rng = np.random.default_rng(7)
    t = list(100.0 * rng.weibull(2.2, 25))
    c = [float(np.max(t)) * 0.9] * 3
    w = fit_weibull_2p(t, c)
    m = mb.fit_sev(np.log(t), np.log(c))
    beta, eta = w.params["beta"], w.params["eta"]
    assert m.params["mu"] == pytest.approx(math.log(eta), rel=1e-8)
    assert m.shape == pytest.approx(beta, rel=1e-7)
    cov = mb.ls_cov(np.log(t), np.log(c), "sev", m.params["mu"], m.params["sigma"])
    wcov = np.asarray(w.cov)
    se_mu = math.sqrt(cov[0, 0])
    se_sigma = m.params["sigma"] * math.sqrt(cov[1, 1])
    assert se_mu == pytest.approx(math.sqrt(wcov[1, 1]) / eta, rel=1e-3)
    assert se_sigma == pytest.approx(math.sqrt(wcov[0, 0]) / beta**2, rel=1e-3)


# ---- covariance ----

@pytest.mark.parametrize("kind, law", [("sev", stats.gumbel_l), ("logistic", stats.logistic)])
def test_ls_cov_is_the_inverse_of_a_difference_hessian(kind, law):
    m = (mb.fit_sev if kind == "sev" else mb.fit_logistic)(TIMES, SUSP)
    mu, s = m.params["mu"], m.params["sigma" if kind == "sev" else "s"]
    cov = mb.ls_cov(TIMES, SUSP, kind, mu, s)
    assert isinstance(cov, np.ndarray) and cov.shape == (2, 2) and cov.dtype == np.float64
    # A five-point central-difference Hessian of scipy's likelihood on (mu, ln s).
    x = np.array([mu, math.log(s)])
    h = 1e-3 * np.maximum(np.abs(x), 1.0)
    f = lambda v: ref_negll(v, law, np.asarray(TIMES), np.asarray(SUSP))  # noqa: E731
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h[i], np.eye(2)[j] * h[j]
            H[i, j] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h[i] * h[j])
    ref = np.linalg.inv(H)
    # the difference Hessians agree to about 1e-5 of the variances' scale
    np.testing.assert_allclose(cov, ref, rtol=1e-4, atol=1e-4 * math.sqrt(ref[0, 0] * ref[1, 1]))
    assert cov[0, 1] == pytest.approx(cov[1, 0], rel=1e-14) and cov[0, 0] > 0 and cov[1, 1] > 0


def test_ls_cov_inputs_and_errors():
    a = mb.ls_cov(TIMES, None, "sev", 90.0, 15.0)
    b = mb.ls_cov(tuple(TIMES), [], "sev", 90, 15)
    np.testing.assert_array_equal(a, b)
    # any kind other than "sev" is the logistic law
    np.testing.assert_array_equal(mb.ls_cov(TIMES, SUSP, "logistic", 85.0, 10.0),
                                  mb.ls_cov(TIMES, SUSP, "other", 85.0, 10.0))
    # the covariance is taken on ln s: a scale without a logarithm is refused
    for s in (0.0, -1.0, -math.inf, math.inf, math.nan):
        with pytest.raises(ValueError) as e:
            mb.ls_cov(TIMES, None, "sev", 90.0, s)
        assert str(e.value) == tx("estimate.mabrick.scale_s_must_be").format(s)
    with refused("estimate.mabrick.times_must_be_finite", "SEV"):
        mb.ls_cov(TIMES + [math.inf], None, "sev", 90.0, 15.0)
    with pytest.raises(np.linalg.LinAlgError):
        # no data: a flat likelihood, whose Hessian is zero
        mb.ls_cov([], [], "sev", 0.0, 1.0)


# ---- the likelihood function ----

def test_negll_builder_is_the_censored_likelihood():
    for kind, law in (("sev", stats.gumbel_l), ("logistic", stats.logistic), ("anything", stats.logistic)):
        nll = mb._negll_builder(np.array(TIMES), np.array(SUSP), kind)
        for theta in ((80.0, math.log(12.0)), (100.0, 3.0)):
            assert nll(theta) == pytest.approx(ref_negll(theta, law, np.array(TIMES), np.array(SUSP)), rel=1e-12)
        assert nll([80.0, 2.5]) == nll(np.array([80.0, 2.5]))
    nll = mb._negll_builder(np.array(TIMES), np.array([]), "sev")
    assert nll((80.0, 2.5)) == pytest.approx(-stats.gumbel_l.logpdf(TIMES, 80.0, math.exp(2.5)).sum(), rel=1e-12)
    # a censored value far below the location adds almost nothing
    low = mb._negll_builder(np.array(TIMES), np.array([-1e4]), "logistic")
    assert low((80.0, 2.5)) == pytest.approx(mb._negll_builder(TIMES, None, "logistic")((80.0, 2.5)), abs=1e-300)
    with pytest.raises(ValueError, match="values to unpack"):
        nll((1.0, 2.0, 3.0))


def test_logistic_log_density_is_symmetric():
    mu = 0.0
    a = mb._negll_builder(np.array([1.7]), None, "logistic")
    b = mb._negll_builder(np.array([-1.7]), None, "logistic")
    assert a((mu, 0.0)) == b((mu, 0.0))


def test_a_scale_beyond_the_double_range_has_no_likelihood():
    nll = mb._negll_builder(TIMES, SUSP, "sev")
    assert nll((80.0, 710.0)) == math.inf
    assert nll((80.0, -746.0)) == math.inf
    # Data of huge magnitude: the search runs on the times in units of their
    # median size, so the fit at 1e303 is the fit at 1, carried over (it
    # used to end in the fit's refusal).
    for fitter, key in ((mb.fit_sev, "sigma"), (mb.fit_logistic, "s")):
        a, b = fitter(TIMES), fitter([t * 1e303 for t in TIMES])
        assert (b.params["mu"] / 1e303, b.params[key] / 1e303) == pytest.approx(
            (a.params["mu"], a.params[key]), rel=1e-7)
        assert b.loglik == pytest.approx(a.loglik - len(TIMES) * math.log(1e303), rel=1e-12)


# ---- _fit_ls ----

def test_fit_ls_names_and_start():
    mu, s, ll = mb._fit_ls(np.array(TIMES), np.array(SUSP), "sev")
    m = mb.fit_sev(TIMES, SUSP)
    assert (mu, s, ll) == (m.params["mu"], m.params["sigma"], m.loglik)
    for kind, family, name in (("sev", None, "SEV"), ("logistic", None, "logistic"),
                               ("logistic", "loglogistic", "loglogistic"), ("sev", "", "SEV")):
        with refused("estimate.mabrick.the_fit_did_not", name):
            mb._fit_ls(np.array([2.0, 2.0, 2.0]), np.array([1.0, 2.0]), kind, family)
    # values with a spread below 1e-6 start at the floor and still fit
    mu, s, _ = mb._fit_ls(np.array([1.0, 1.0 + 1e-9, 1.0 + 3e-9]), np.array([]), "logistic")
    assert 1.0 < mu < 1.0 + 3e-9 and 0 < s < 1e-8


# ---- the bare fitters' gates ----

@pytest.mark.parametrize("fitter, key", [(mb.fit_sev, "estimate.mabrick.sev_fit_needs_at"),
                                         (mb.fit_logistic, "estimate.mabrick.logistic_fit_needs_at"),
                                         (mb.fit_loglogistic, "estimate.mabrick.loglogistic_fit_needs_at")])
def test_two_failures_are_refused_whatever_the_suspensions(fitter, key):
    with refused(key):
        fitter([10.0, 20.0], [30.0] * 50)
    assert fitter([10.0, 20.0, 25.0], [30.0]).r_failures == 3


@pytest.mark.parametrize("fitter, name", [(mb.fit_sev, "SEV"), (mb.fit_logistic, "logistic"),
                                          (mb.fit_loglogistic, "loglogistic")])
def test_equal_failure_times_are_refused_by_name(fitter, name):
    # with nothing censored above them the likelihood grows without bound as
    # the scale goes to 0
    with refused("estimate.mabrick.the_fit_did_not", name):
        fitter([5.0, 5.0, 5.0])
    with refused("estimate.mabrick.the_fit_did_not", name):
        fitter([5.0, 5.0, 5.0], [2.0, 5.0])


def test_loglogistic_positivity_comes_before_the_count():
    key = "estimate.mabrick.loglogistic_needs_strictly_positive"
    for f, c in (([0.0, 5.0], None), ([1.0, 2.0, 3.0], [-1.0]), ([1.0, 2.0, math.nan], None)):
        with refused(key):
            mb.fit_loglogistic(f, c)


@pytest.mark.parametrize("fitter, name", [(mb.fit_sev, "SEV"), (mb.fit_logistic, "logistic"),
                                          (mb.fit_loglogistic, "loglogistic")])
def test_times_that_are_not_finite_are_refused(fitter, name):
    for f, c in ((TIMES + [math.inf], None), (TIMES, [math.inf]), (TIMES[:-1] + [math.nan], None),
                 (TIMES, [math.nan])):
        if fitter is mb.fit_loglogistic and any(math.isnan(x) for x in f + (c or [])):
            continue  # NaN is not positive: the positivity key
        with refused("estimate.mabrick.times_must_be_finite", name):
            fitter(f, c)
    with refused("estimate.mabrick.times_must_be_finite", name):
        fitter(TIMES, [-math.inf] if fitter is not mb.fit_loglogistic else [math.inf])


def test_sev_and_logistic_take_the_whole_real_line():
    data = [-30.0, -12.5, 0.0, 4.0, 9.0, 21.0]
    for fitter, law in ((mb.fit_sev, stats.gumbel_l), (mb.fit_logistic, stats.logistic)):
        m = fitter(data, [-1.0, 0.0])
        mu, s, _ = ref_fit(law, data, [-1.0, 0.0])
        assert list(m.params.values()) == pytest.approx([mu, s], rel=1e-6)


def test_inputs_read_as_float_reads_them():
    base = mb.fit_logistic(TIMES, SUSP)
    for f, c in ((tuple(TIMES), tuple(SUSP)), (np.array(TIMES), np.array(SUSP)),
                 ([str(t) for t in TIMES], [str(t) for t in SUSP]), (np.array(TIMES, dtype=np.float32), SUSP)):
        m = mb.fit_logistic(f, c)
        assert m.params == pytest.approx(base.params, rel=1e-6)
    assert mb.fit_logistic(TIMES, []) == mb.fit_logistic(TIMES, None)
    with pytest.raises(ValueError, match="could not convert string to float"):
        mb.fit_sev(["1.0", "two", "3.0"])
    with pytest.raises(TypeError):
        mb.fit_sev([1.0, None, 3.0])
    with pytest.raises(TypeError):
        mb.fit_sev(None)


def test_level_changes_nothing_and_order_does_not_matter():
    for fitter in (mb.fit_sev, mb.fit_logistic, mb.fit_loglogistic):
        a = fitter(TIMES, SUSP, 0.9)
        assert a == fitter(TIMES, SUSP, ci=0.99) == fitter(times=TIMES, censored=SUSP)
        b = fitter(TIMES[::-1], SUSP[::-1])
        # equal to the search's resolution: the likelihood is flat to rounding
        # within about 1e-7 of its maximum
        assert list(b.params.values()) == pytest.approx(list(a.params.values()), rel=1e-6)
        assert b.loglik == pytest.approx(a.loglik, rel=1e-13)


def test_loglogistic_is_the_logistic_fit_of_the_logarithms():
    a = mb.fit_loglogistic(TIMES, SUSP)
    b = mb.fit_logistic(np.log(TIMES), np.log(SUSP))
    assert a.params == pytest.approx(b.params, rel=1e-12)
    assert a.loglik == pytest.approx(b.loglik - np.sum(np.log(TIMES)), rel=1e-12)
    assert a.kind == "loglogistic" and b.kind == "logistic"


def test_public_names_are_documented():
    for name in ("fit_sev", "fit_logistic", "fit_loglogistic", "ls_cov"):
        doc = getattr(mb, name).__doc__
        assert "Parameters" in doc and "Returns" in doc and "Raises" in doc
    assert mb.Durnop is Durnop


def test_a_long_fit_stops_with_keyboard_interrupt():
    import signal
    import time

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    data = np.random.default_rng(3).gumbel(size=3_000_000)
    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            mb.fit_logistic(data)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0


# ---- hard data: every fit at the maximum, or refused only where there is none ----

def ref_max(law, f, c, starts):
    """scipy's Nelder-Mead from several starts, restarted until it settles;
    the best point. The law's log terms from scipy.special (gumbel_l:
    z - e^z and -e^z; logistic: log_expit), which scipy.stats' own would give
    at a hundred times the cost."""
    from scipy.special import log_expit

    f, c = np.asarray(f, float), np.asarray(c, float)
    # the location searched in units of the spread of all values, so that
    # the tolerances hold at any size of the times
    u = float(np.std(np.r_[f, c])) or 1.0

    def nll(v):
        s = math.exp(v[1])
        zf, zc = (f - v[0] * u) / s, (c - v[0] * u) / s
        with np.errstate(all="ignore"):
            if law is stats.gumbel_l:
                r = -(np.sum(zf - np.exp(zf)) - f.size * v[1] - np.sum(np.exp(zc)))
            else:
                r = -(np.sum(log_expit(zf) + log_expit(-zf)) - f.size * v[1] + np.sum(log_expit(-zc)))
        return r if np.isfinite(r) else 1e300

    best = None
    for x in starts:
        x = [x[0] / u, x[1]]
        for _ in range(4):
            x = optimize.minimize(nll, x, method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000}).x
        if best is None or nll(x) < nll(best):
            best = x
    return best[0] * u, math.exp(best[1]), -nll(best)


_LATE = np.sort(np.random.default_rng(0).weibull(1.5, 3) * 100)
HARD = {
    # tied failures with later suspensions: refused as "no spread" before
    "ties": ([3.7] * 5, [7.4, 11.1, 11.1]),
    # three early failures beside 500 suspensions at 1000: refused before
    "early": ([1.0, 1.001, 1.002], [1000.0] * 500),
    # three failures and 297 suspensions in units of 1e6: refused there,
    # fitted at 1
    "late 1e6": ((_LATE * 1e6).tolist(), [3e8] * 297),
    # clustered failures near 1e-6, suspensions at 1e6: the logistic search
    # stopped 12.6 units below the maximum
    "cluster": ([1e-6 * (1 + 1e-3 * i) for i in range(5)], [1e6] * 20),
    # ten lognormal(sigma 8) lives: refused by the SEV fit before
    "lognormal 8": (np.random.default_rng(3).lognormal(0, 8, 10).tolist(), []),
    # Weibull(0.05) lives, spread over 30 decades
    "weibull 0.05": (np.random.default_rng(0).weibull(0.05, 20).tolist(), []),
}


@pytest.mark.parametrize("fitter, law, logs, key", FAMILIES, ids=IDS)
@pytest.mark.parametrize("data", list(HARD), ids=list(HARD))
def test_hard_data_fit_at_the_maximum(data, fitter, law, logs, key):
    f, c = HARD[data]
    m = fitter(f, c)
    ff, cc = (np.log(f), np.log(c) if c else np.array([])) if logs else (np.asarray(f), np.asarray(c, float))
    jac = float(np.sum(ff)) if logs else 0.0
    every = np.r_[ff, cc]
    starts = [[float(np.median(ff)), math.log(max(np.std(ff), 1e-6 * abs(np.median(ff))))],
              [float(np.median(every)), math.log(np.std(every))],
              [m.params["mu"], math.log(m.params[key])]]
    mu, s, ll = ref_max(law, ff, cc, starts)
    # at least as high as scipy's best, to the rounding of the likelihood
    assert m.loglik + jac >= ll - 1e-9 * max(abs(ll), 1.0)
    # the estimates of a likelihood this flat are determined to about 1e-5
    assert (m.params["mu"], m.params[key]) == pytest.approx((mu, s), rel=1e-4, abs=1e-9 * abs(mu))
