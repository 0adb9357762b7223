"""The smallest-extreme-value (fardune) and logistic (nolvace) analyses of
exact and right-censored times, their grouped fits and their records."""
import dataclasses
import math
import pickle
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.fardune as fd
import quorvel.estimate.mabrick as mb
import quorvel.estimate.nolvace as nv
from quorvel import _testkit
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


TIMES = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
SUSP = [60.0, 95.0, 110.0, 125.0]
Z95, Z90 = 1.959963984540054, 1.6448536269514722

# Everything that differs between the twin modules.
SEV = dict(mod=fd, kind="sev", law=stats.gumbel_l, rec=fd.SevFit, analysis=fd.fit_sev_analysis,
           grouped=fd.fit_sev_grouped, bare=mb.fit_sev, scale="sigma", se="se_sigma", k=math.sqrt(6.0),
           conf="estimate.fardune.confidence_must_be_strictly", few="estimate.fardune.sev_fit_needs_at",
           search="estimate.fardune.the_sev_grouped_fit", w=lambda p: math.log(-math.log(1 - p)))
LOGISTIC = dict(mod=nv, kind="logistic", law=stats.logistic, rec=nv.LogisticFit, analysis=nv.fit_logistic_analysis,
                grouped=nv.fit_logistic_grouped, bare=mb.fit_logistic, scale="s", se="se_s", k=math.sqrt(3.0),
                conf="estimate.nolvace.confidence_must_be_strictly", few="estimate.nolvace.logistic_fit_needs_at",
                search="estimate.nolvace.the_logistic_grouped_fit", w=lambda p: math.log(p / (1 - p)))
FAMS = pytest.mark.parametrize("F", [SEV, LOGISTIC], ids=["sev", "logistic"])


# ---- independent reference: the binned likelihood with scipy's law ----

def ref_grouped(law, rows):
    a, b, d, c = (np.asarray(col, float) for col in zip(*rows))

    def nll(v):
        m, s = v[0], math.exp(v[1])
        with np.errstate(all="ignore"):
            p = law.cdf(b, m, s) - law.cdf(a, m, s)
            q = law.sf(b, m, s)
        if np.any(p[d > 0] <= 0) or np.any(q[c > 0] <= 0):
            return 1e12
        return -float(np.sum(d[d > 0] * np.log(p[d > 0])) + np.sum(c[c > 0] * np.log(q[c > 0])))

    ends = np.r_[a, b]
    ends = ends[np.isfinite(ends)]
    x = [float(np.mean(ends)), math.log((ends.max() - ends.min()) / 2)]
    for _ in range(4):
        x = optimize.minimize(nll, x, method="Nelder-Mead",
                              options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000}).x
    return x[0], math.exp(x[1]), -nll(x)


ROWS = [(0, 20, 2, 0), (20, 40, 5, 1), (40, 60, 8, 2), (60, 80, 4, 3), (80, 120, 1, 6)]
ONE_BIN = [(0, 10, 5, 0), (10, 20, 0, 5)]
NEGATIVE = [(-3.0, -1.0, 2, 0), (-1.0, 4.0, 3, 1), (4.0, 9.0, 2, 3)]


# ---- confidence gate ----

@FAMS
def test_confidence_level_is_checked_before_the_data(F):
    for ci in (1.0, 0.0, -0.5, math.nan):
        with refused(F["conf"]):
            F["analysis"]([1.0], ci=ci)
        with refused(F["conf"]):
            F["grouped"]([(5, 1, -1, 0.5)], ci=ci)
    assert F["analysis"](TIMES, ci=0.999).ci_level == 0.999


# ---- the analysis ----

@FAMS
def test_analysis_builds_on_the_bare_fit_and_its_covariance(F):
    r = F["analysis"](TIMES, SUSP, ci=0.9)
    bare = F["bare"](TIMES, SUSP)
    mu, s = bare.params["mu"], bare.params[F["scale"]]
    cov = mb.ls_cov(TIMES, SUSP, F["kind"], mu, s)
    assert (r.mu, getattr(r, F["scale"])) == (mu, s)
    np.testing.assert_array_equal(r.cov, cov)
    se_mu, se_ln = math.sqrt(cov[0, 0]), math.sqrt(cov[1, 1])
    assert r.se_mu == se_mu and getattr(r, F["se"]) == se_ln * s
    assert r.ci == {"mu": (mu - Z90 * se_mu, mu + Z90 * se_mu),
                    F["scale"]: (s * math.exp(-Z90 * se_ln), s * math.exp(Z90 * se_ln))}
    lo, hi = r.ci[F["scale"]]
    assert lo * hi == pytest.approx(s * s, rel=1e-14) and lo < s < hi
    # one mapping shared by record and model; the model keeps its defaults
    assert r.ci is r.model.ci and r.ci_level == 0.9
    assert (r.model.cov, r.model.ci_level, r.model.kind) == (None, 0.95, F["kind"])
    assert (r.model.params, r.model.loglik, r.model.n_units) == (bare.params, bare.loglik, 14)
    r.ci["extra"] = (1.0, 2.0)
    assert r.model.ci["extra"] == (1.0, 2.0)
    r.model.ci["mu"] = (0.0, 0.0)
    assert r.ci["mu"] == (0.0, 0.0)


@FAMS
def test_analysis_refusals_are_the_bare_fitters(F):
    name = "SEV" if F is SEV else "logistic"
    with refused(f"estimate.mabrick.{F['kind']}_fit_needs_at"):
        F["analysis"]([1.0, 2.0], [3.0, 4.0])
    with refused("estimate.mabrick.the_fit_did_not", name):
        F["analysis"]([4.0, 4.0, 4.0])
    with refused("estimate.mabrick.times_must_be_finite", name):
        F["analysis"](TIMES, [math.inf])


def test_sev_analysis_of_log_weibull_data_is_the_weibull_fit():
    rng = np.random.default_rng(11)
    t = list(250.0 * rng.weibull(1.6, 30))
    c = [200.0, 300.0, 400.0]
    w = fit_weibull_2p(t, c)
    r = fd.fit_sev_analysis(list(np.log(t)), list(np.log(c)))
    beta, eta = w.params["beta"], w.params["eta"]
    wcov = np.asarray(w.cov)
    assert r.mu == pytest.approx(math.log(eta), rel=1e-8)
    assert r.sigma == pytest.approx(1 / beta, rel=1e-7)
    assert r.se_mu == pytest.approx(math.sqrt(wcov[1, 1]) / eta, rel=1e-3)
    assert r.se_sigma == pytest.approx(math.sqrt(wcov[0, 0]) / beta**2, rel=1e-3)


# ---- percentiles and their bounds ----

def record(F, mu=1.0, s=1.0, cov=((0.04, 0.01), (0.01, 0.09)), ci_level=0.95):
    return F["rec"](Durnop(F["kind"], {"mu": mu, F["scale"]: s}, 1 / s), mu, s, 0.2, 0.3 * s,
                    np.array(cov), ci_level)


def test_sev_percentiles():
    r = record(SEV, mu=1.0, s=1.0)
    # ln(ln 2) = -0.36651..., ln(-ln 0.99) = -4.60015...
    assert r.b_life(0.5) == pytest.approx(1.0 - 0.36651292058, rel=1e-10)
    assert r.b_life(0.01) == pytest.approx(1.0 - 4.60014922, rel=1e-8)
    assert r.b_life(0.01) < 0
    p = 1 - math.exp(-1)
    assert r.b_life(p) == pytest.approx(1.0, abs=1e-15)
    lo, hi = r.b_life_ci(p)
    assert (lo, hi) == pytest.approx((1.0 - Z95 * 0.2, 1.0 + Z95 * 0.2), abs=1e-14)


def test_logistic_percentiles():
    r = record(LOGISTIC, mu=50.0, s=4.0)
    assert r.b_life(0.5) == 50.0
    assert r.b_life_ci(0.5) == (50.0 - Z95 * 0.2, 50.0 + Z95 * 0.2)
    assert r.b_life(0.1) == pytest.approx(50.0 - 4.0 * math.log(9), rel=1e-15)
    assert r.b_life(0.9) == pytest.approx(50.0 + 4.0 * math.log(9), rel=1e-15)


@FAMS
def test_percentile_bounds_are_the_delta_method(F):
    r = record(F, mu=30.0, s=5.0)
    for p in (0.05, 0.3, 0.77):
        w = F["w"](p)
        g = np.array([1.0, 5.0 * w])
        half = Z95 * math.sqrt(g @ r.cov @ g)
        t = 30.0 + 5.0 * w
        assert r.b_life(p) == pytest.approx(t, rel=1e-15)
        assert r.b_life_ci(p) == pytest.approx((t - half, t + half), rel=1e-14)
    # the level is read from the record each time; the stored bounds stay
    before = r.b_life_ci(0.2)
    r.ci_level = 0.9
    assert r.b_life_ci(0.2) != before and r.ci == {}
    # a negative quadratic form collapses the bounds on the estimate
    r.cov = np.array([[-1.0, 0.0], [0.0, -1.0]])
    assert r.b_life_ci(0.2) == (r.b_life(0.2), r.b_life(0.2))


@FAMS
def test_percentiles_outside_the_open_interval(F):
    r = record(F)
    def text(p):
        return "^" + re.escape(tx("estimate.mabrick.fraction_p_must_be").format(p)) + "$"

    # an integer past the doubles is read as the infinity it stands for
    for p, shown in ((0.0, 0.0), (-0.5, -0.5), (1.5, 1.5), (math.nan, math.nan), (math.inf, math.inf),
                     (10**400, math.inf)):
        for method in (r.b_life, r.b_life_ci):
            with pytest.raises(ValueError, match=text(shown)):
                method(p)
    # the logistic law divides by zero at p = 1: that type, the same text
    err = ValueError if F is SEV else ZeroDivisionError
    for method in (r.b_life, r.b_life_ci):
        with pytest.raises(err, match=text(1.0)):
            method(1.0)
        with pytest.raises(TypeError, match="^p must be a real number, not bool$"):
            method(True)


@FAMS
def test_records_are_dataclasses(F):
    cls = F["rec"]
    names = [f.name for f in dataclasses.fields(cls)]
    assert names == ["model", "mu", F["scale"], "se_mu", F["se"], "cov", "ci_level", "ci", "warnings"]
    assert cls.__module__ == F["mod"].__name__
    a, b = record(F), record(F)
    assert a.ci is not b.ci and a.ci_level == 0.95
    assert a.warnings == [] and a.warnings is not b.warnings
    r = F["analysis"](TIMES)
    back = pickle.loads(pickle.dumps(r))
    assert back.mu == r.mu and back.ci == r.ci
    for name in ("b_life", "b_life_ci"):
        assert "Parameters" in getattr(cls, name).__doc__
    for fn in (F["analysis"], F["grouped"]):
        assert "Parameters" in fn.__doc__ and "Raises" in fn.__doc__


def test_module_surface():
    assert fd.EULER_GAMMA == 0.5772156649015329
    assert not hasattr(nv, "EULER_GAMMA")
    assert fd.fit_sev is mb.fit_sev and nv.fit_logistic is mb.fit_logistic and fd.ls_cov is mb.ls_cov
    assert fd.Durnop is Durnop


# ---- grouped fits ----

def test_start_values_from_failure_midpoints():
    # rows (0, 10, 3, 0) and (10, 30, 1, 5): midpoints 5, 5, 5, 20
    mu0, sd = _testkit.ls_grouped_start([(0, 10, 3, 0), (10, 30, 1, 5)])
    assert mu0 == 5.0 and sd == pytest.approx(6.495, abs=5e-4)
    assert sd * math.sqrt(6.0) / math.pi == pytest.approx(5.064, abs=5e-4)
    assert sd * math.sqrt(3.0) / math.pi == pytest.approx(3.581, abs=5e-4)
    assert (mu0, sd) == (np.median([5, 5, 5, 20]), np.std([5, 5, 5, 20]))
    # beyond a million failures the midpoints are weighted, not laid out
    rows = [(0, 10, 1_500_001, 0), (10, 30, 700_000, 2), (30, 50, 2, 0)]
    mids = np.repeat([5.0, 20.0, 40.0], [1_500_001, 700_000, 2])
    mu0, sd = _testkit.ls_grouped_start(rows)
    assert mu0 == np.median(mids) and sd == pytest.approx(np.std(mids), rel=1e-12)
    even = [(0, 10, 1_000_000, 0), (10, 30, 1_000_000, 0)]
    assert _testkit.ls_grouped_start(even)[0] == 12.5
    # an interval open on one side stands at its finite bound; one open on
    # both sides says nothing of the location
    assert _testkit.ls_grouped_start([(0, 10, 3, 0), (10, math.inf, 1, 0)]) == (
        np.median([5, 5, 5, 10]), np.std([5, 5, 5, 10]))
    assert _testkit.ls_grouped_start([(-math.inf, 2, 1, 0), (2, 4, 2, 0), (-math.inf, math.inf, 4, 0)]) == (
        np.median([2, 3, 3]), np.std([2, 3, 3]))


@FAMS
def test_grouped_fit_of_failures_only_on_the_whole_line_is_refused(F):
    with refused(F["search"]):
        F["grouped"]([(-math.inf, math.inf, 3, 0), (-math.inf, math.inf, 2, 0)])


OPEN_END = [(0, 10, 3, 0), (10, 20, 4, 1), (20, math.inf, 2, 0)]
OPEN_BOTH = [(-math.inf, -1, 2, 0), (-1, 3, 3, 1), (3, 8, 2, 0), (8, math.inf, 2, 0)]


@FAMS
@pytest.mark.parametrize("rows", [ROWS, NEGATIVE, ONE_BIN, [(0, 10, 3, 0), (10, 30, 1, 5)], OPEN_END, OPEN_BOTH],
                         ids=["rows", "negative", "one-bin", "start-on-barrier", "open-end", "open-both"])
def test_grouped_fit_matches_interval_likelihood_maximisation(F, rows):
    r = F["grouped"](rows)
    mu, s, ll = ref_grouped(F["law"], rows)
    assert r.mu == pytest.approx(mu, rel=1e-5, abs=1e-5 * s)
    assert getattr(r, F["scale"]) == pytest.approx(s, rel=1e-5)
    assert r.model.loglik == pytest.approx(ll, rel=1e-7)
    m = r.model
    assert (m.kind, m.shape, m.cov, m.ci_level) == (F["kind"], 1.0 / getattr(r, F["scale"]), None, 0.95)
    assert m.n_units == sum(d + c for _, _, d, c in rows) and m.r_failures == sum(d for _, _, d, _ in rows)
    assert r.ci is m.ci and set(r.ci) == {"mu", F["scale"]}


@FAMS
def test_grouped_covariance_and_bounds(F):
    r = F["grouped"](ROWS, ci=0.9)
    mu, s = r.mu, getattr(r, F["scale"])
    a, b, d, c = (np.asarray(col, float) for col in zip(*ROWS))

    def nll(v):
        law = F["law"]
        p = law.cdf(b, v[0], math.exp(v[1])) - law.cdf(a, v[0], math.exp(v[1]))
        return -float(np.sum(d * np.log(p)) + np.sum(c * np.log1p(-law.cdf(b, v[0], math.exp(v[1])))))

    x = np.array([mu, math.log(s)])
    h = 1e-3 * np.maximum(np.abs(x), 1.0)
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h[i], np.eye(2)[j] * h[j]
            H[i, j] = (nll(x + ei + ej) - nll(x + ei - ej) - nll(x - ei + ej) + nll(x - ei - ej)) / (4 * h[i] * h[j])
    ref = np.linalg.inv(H)
    np.testing.assert_allclose(r.cov, ref, rtol=1e-4, atol=1e-4 * math.sqrt(ref[0, 0] * ref[1, 1]))
    se_ln = math.sqrt(r.cov[1, 1])
    assert r.ci[F["scale"]] == (s * math.exp(-Z90 * se_ln), s * math.exp(Z90 * se_ln))
    assert r.ci["mu"] == (mu - Z90 * r.se_mu, mu + Z90 * r.se_mu)
    assert r.ci_level == 0.9 and r.model.ci_level == 0.95
    assert r.b_life_ci(0.5)[0] < r.b_life(0.5) < r.b_life_ci(0.5)[1]


@FAMS
def test_grouped_refusals(F):
    with refused(F["few"]):
        F["grouped"]([(0, 10, 1, 0), (10, 20, 1, 0), (20, 40, 0, 3)])
    with refused("estimate.durnop.grouped_fit_needs_at.2"):
        F["grouped"]([(0, 10, 1, 0), (10, 20, 0, 4)])
    with refused("estimate.durnop.grouped_fit_needs_at"):
        F["grouped"]([(0, 10, 3, 0), (10, 20, 0, 0)])
    # an empty row is checked, then dropped; it keeps its number
    with refused("estimate.durnop.interval_row_end_must", 2, 5, 5):
        F["grouped"]([(0, 10, 3, 0), (5, 5, 0, 0), (10, 20, 2, 1)])
    with refused("estimate.durnop.interval_row_end_must", 3, 20, 10):
        F["grouped"]([(0, 10, 3, 0), (5, 6, 0, 0), (20, 10, 2, 1)])
    # NaN bounds and counts that are not finite are refused with the row keys
    with refused("estimate.durnop.interval_row_end_must", 2, 10, math.nan):
        F["grouped"]([(0, 10, 3, 0), (10, math.nan, 2, 1)])
    with refused("estimate.durnop.interval_row_end_must", 1, math.nan, 10):
        F["grouped"]([(math.nan, 10, 3, 0), (10, 20, 2, 1)])
    with refused("estimate.durnop.interval_row_failed_censored", 2):
        F["grouped"]([(0, 10, 3, 0), (10, 20, math.inf, 1)])
    with refused("estimate.durnop.interval_row_failed_censored", 1):
        F["grouped"]([(0, 10, 2.5, 0), (10, 20, 2, 1)])


def test_all_failures_in_one_bin_fit_instead_of_overflowing():
    # The start scale is the floor 1e-6: exp((20 - 5) / 1e-6) is beyond the
    # double range. The distribution function saturates instead, and the
    # search restarts from a start where every cell has probability.
    for F in (SEV, LOGISTIC):
        r = F["grouped"]([(0, 10, 4, 0), (10, 20, 0, 3), (20, 40, 0, 2)])
        assert math.isfinite(r.model.loglik) and r.se_mu > 0
        mu, s, ll = ref_grouped(F["law"], [(0, 10, 4, 0), (10, 20, 0, 3), (20, 40, 0, 2)])
        assert r.model.loglik == pytest.approx(ll, rel=1e-7)


def test_sev_grouped_on_log_rows_is_the_weibull_grouped_fit():
    rows = [(10, 50, 3, 0), (50, 100, 6, 1), (100, 200, 7, 2), (200, 400, 2, 4)]
    w = fit_weibull_grouped(rows)
    r = fd.fit_sev_grouped([(math.log(a), math.log(b), d, c) for a, b, d, c in rows])
    assert r.mu == pytest.approx(math.log(w.params["eta"]), rel=1e-6)
    assert r.sigma == pytest.approx(1 / w.params["beta"], rel=1e-5)
    assert r.model.loglik == pytest.approx(w.loglik, rel=1e-8)


# ---- the returned point is a maximum, its spread sound ----

@FAMS
@pytest.mark.parametrize("rows", [[(0, 100, 3, 0), (100, 200, 3, 0)], [(0, 10, 0, 5), (10, 20, 7, 0)]],
                         ids=["split-at-an-edge", "all-after-removals"])
def test_grouped_rows_whose_likelihood_rises_toward_a_zero_scale_are_refused(F, rows):
    # The supremum is reached only as the scale goes to 0 with all the mass
    # on the edge at 100 (or 10). The fits used to return a point on that
    # ridge with finite or NaN bounds, or numpy's "Singular matrix".
    with refused(F["mod"].__name__.replace("quorvel.", "") + ".grouped_fit_not_determined"):
        F["grouped"](rows)


@FAMS
@pytest.mark.parametrize("seed", [0, 1, 4, 9])
def test_weibull_0_05_lives_have_a_covariance(F, seed):
    # Lives spread over thirty decades: the covariance steps 1e-4 on a
    # location near 0 and a scale near 1e12 used to meet a singular Hessian.
    # Reference: a central-difference Hessian of scipy's log-likelihood in
    # (mu / s, ln s) at the fitted point, steps 1e-3 of its own scale.
    t = np.random.default_rng(seed).weibull(0.05, 20)
    r = F["analysis"](t.tolist())
    mu, s = r.mu, getattr(r, F["scale"])

    def nll(v):
        return -float(np.sum(F["law"].logpdf(t, v[0] * s, math.exp(v[1]))))

    x, h = np.array([mu / s, math.log(s)]), 1e-3
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h, np.eye(2)[j] * h
            H[i, j] = (nll(x + ei + ej) - nll(x + ei - ej) - nll(x - ei + ej) + nll(x - ei - ej)) / (4 * h * h)
    ref = np.linalg.inv(H)
    assert r.warnings == [] and r.se_mu > 0 and getattr(r, F["se"]) > 0
    assert r.se_mu == pytest.approx(s * math.sqrt(ref[0, 0]), rel=1e-4)
    assert getattr(r, F["se"]) == pytest.approx(s * math.sqrt(ref[1, 1]), rel=1e-4)


@FAMS
@pytest.mark.parametrize("c", [1e-200, 1e200])
def test_a_covariance_the_unit_cannot_hold_is_a_caution(F, c):
    # The variance of mu at 1e-200 h is below the smallest double: the
    # standard errors and parameter bounds are carried over from the fit at
    # 1, the covariance entries that the unit cannot hold are NaN, and the
    # record says so.
    base = F["analysis"](TIMES, SUSP)
    r = F["analysis"]([t * c for t in TIMES], [t * c for t in SUSP])
    assert (r.mu / c, r.se_mu / c, getattr(r, F["se"]) / c) == pytest.approx(
        (base.mu, base.se_mu, getattr(base, F["se"])), rel=1e-6)
    assert r.ci["mu"][0] / c == pytest.approx(base.ci["mu"][0], rel=1e-6)
    assert math.isnan(r.cov[0, 0]) and r.cov[1, 1] == pytest.approx(base.cov[1, 1], rel=1e-6)
    assert r.warnings == [tx("estimate.mabrick.covariance_out_of_range")]
    assert all(math.isnan(b) for b in r.b_life_ci(0.1))


def test_logistic_analysis_of_clustered_failures_is_at_its_maximum():
    # Five failures near 1e-6 h, twenty units running at 1e6 h: the search
    # stopped at log-likelihood -98.85 with a zero-width interval on mu; the
    # maximum is -86.27 at mu 2.1e6, s 8.5e5 (scipy's maximisation in the
    # bare-fit tests).
    r = nv.fit_logistic_analysis([1e-6 * (1 + 1e-3 * i) for i in range(5)], [1e6] * 20)
    assert r.model.loglik == pytest.approx(-86.27397383503, abs=1e-9)
    assert r.mu == pytest.approx(2.1133234e6, rel=1e-6) and r.s == pytest.approx(8.474176e5, rel=1e-6)
    lo, hi = r.ci["mu"]
    assert lo < r.mu < hi and hi - lo > 0.1 * r.mu and r.warnings == []


# Rows with three failures or more, for the row reader's cases below.
FIT_ROWS = [(0.0, 10.0, 3, 0), (10.0, 30.0, 2, 1), (30.0, 60.0, 2, 2)]


def _refusal(key, *fields):
    return "^" + re.escape(tx(key).format(*fields)) + "$"


@FAMS
@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("case", ["row not a sequence", "row of three", "value not a number", "rows a float",
                                  "rows a text", "huge end", "complex ci", "cov too large", "cov complex",
                                  "cov not 2x2"])
def test_refusals_in_the_engine_words(F, case):
    mod = F["mod"].__name__.rsplit(".", 1)[1]
    calls = {
        "row not a sequence": (lambda: F["grouped"](FIT_ROWS + [5.0]), TypeError,
                               "^interval row 4 must be a sequence of four numbers"),
        "row of three": (lambda: F["grouped"]([(0, 10, 3)] + FIT_ROWS), ValueError,
                         _refusal(f"estimate.{mod}.interval_row_needs_four", 1, 3)),
        "value not a number": (lambda: F["grouped"]([(0, 10, None, 0)] + FIT_ROWS), TypeError,
                               "^failed of interval row 1 must be a real number, not NoneType$"),
        "rows a float": (lambda: F["grouped"](1.5), TypeError, "^intervals must be an iterable of rows"),
        "rows a text": (lambda: F["grouped"]("abcd"), TypeError, "^intervals must be an iterable of rows"),
        # an integer past the doubles stands for the infinity it is: an
        # open end, where no unit can be removed unfailed
        "huge end": (lambda: F["grouped"]([(0, 10**400, 3, 1)] + FIT_ROWS), ValueError,
                     _refusal("estimate.durnop.interval_row_open_end_removed", 1)),
        "complex ci": (lambda: F["analysis"](TIMES, ci=np.complex128(0.9)), TypeError, "^ci must be a real number"),
        "cov too large": (lambda: record(F, cov=10**400).b_life_ci(0.5), OverflowError,
                          "^cov holds an integer beyond the range of floating-point numbers$"),
        "cov complex": (lambda: record(F, cov=np.array([[1j, 0], [0, 1]])).b_life_ci(0.5), TypeError,
                        "^cov must hold real numbers, not complex numbers$"),
        "cov not 2x2": (lambda: record(F, cov=[1.0, 2.0]).b_life_ci(0.5), TypeError,
                        "^cov must be a 2x2 matrix of real numbers$"),
    }
    call, error, text = calls[case]
    with pytest.raises(error, match=text):
        call()


def test_sev_percentile_below_the_rounding_of_one():
    # 1 - p rounds to 1 for p below 1.1e-16: ln(-ln(1 - p)) is ln p to the
    # digits there, from log1p
    r = record(SEV, mu=1.0, s=1.0)
    for p in (5e-324, 1e-300, 1e-17):
        assert r.b_life(p) == pytest.approx(1.0 + math.log(p), rel=1e-15)
        lo, hi = r.b_life_ci(p)
        assert lo < r.b_life(p) < hi
