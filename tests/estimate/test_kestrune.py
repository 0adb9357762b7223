"""The loglogistic analysis, its grouped fit and the record LoglogisticFit."""
import dataclasses
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.kestrune as ks
import quorvel.estimate.mabrick as mb
import quorvel.estimate.nolvace as nv
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


TIMES = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
SUSP = [60.0, 95.0, 110.0, 125.0]
Z95, Z90 = 1.959963984540054, 1.6448536269514722
CONF = "estimate.kestrune.confidence_must_be_strictly"
ROWS = [(0, 20, 2, 0), (20, 40, 5, 1), (40, 60, 8, 2), (60, 80, 4, 3), (80, 120, 1, 6)]


def record(mu=3.0, s=0.5, cov=((0.04, 0.01), (0.01, 0.09)), ci_level=0.95):
    return ks.LoglogisticFit(Durnop("loglogistic", {"mu": mu, "s": s}, 1 / s), mu, s, 0.2, 0.15, np.array(cov),
                             ci_level)


def test_confidence_gate_comes_first():
    for ci in (1.0, 0.0, -0.5, math.nan):
        with refused(CONF):
            ks.fit_loglogistic_analysis([-1.0], ci=ci)
        with refused(CONF):
            ks.fit_loglogistic_grouped([(-1, -2, 0.5, 0)], ci=ci)
    assert ks.fit_loglogistic_analysis(TIMES, ci=0.999).ci_level == 0.999
    with refused("estimate.mabrick.loglogistic_needs_strictly_positive"):
        ks.fit_loglogistic_analysis([0.0, 5.0, 7.0])


def test_analysis_is_the_logistic_analysis_of_the_logarithms():
    r = ks.fit_loglogistic_analysis(TIMES, SUSP, ci=0.9)
    lg = nv.fit_logistic_analysis(list(np.log(TIMES)), list(np.log(SUSP)), ci=0.9)
    assert (r.mu, r.s) == pytest.approx((lg.mu, lg.s), rel=1e-12)
    np.testing.assert_allclose(r.cov, lg.cov, rtol=1e-8)
    for key in ("mu", "s"):
        assert r.ci[key] == pytest.approx(lg.ci[key], rel=1e-9)
    assert r.model.loglik == pytest.approx(lg.model.loglik - np.sum(np.log(TIMES)), rel=1e-12)
    bare = mb.fit_loglogistic(TIMES, SUSP)
    assert (r.mu, r.s, r.model.params, r.model.loglik) == (bare.params["mu"], bare.params["s"], bare.params,
                                                           bare.loglik)
    cov = mb.ls_cov(np.log(TIMES), np.log(SUSP), "logistic", r.mu, r.s)
    np.testing.assert_array_equal(r.cov, cov)
    assert r.se_mu == math.sqrt(cov[0, 0]) and r.se_s == math.sqrt(cov[1, 1]) * r.s
    assert list(r.ci) == ["mu", "s"] and r.ci["mu"] == (r.mu - Z90 * r.se_mu, r.mu + Z90 * r.se_mu)
    lo, hi = r.ci["s"]
    assert lo * hi == pytest.approx(r.s**2, rel=1e-14) and lo < r.s < hi
    assert r.ci is r.model.ci and r.ci_level == 0.9
    assert (r.model.kind, r.model.cov, r.model.ci_level) == ("loglogistic", None, 0.95)
    r.ci["x"] = (1, 2)
    assert r.model.ci["x"] == (1, 2)


def test_percentiles_and_their_bounds():
    r = record(mu=3.0, s=0.5)
    assert r.b_life(0.5) == math.exp(3.0)
    assert r.b_life(0.1) == pytest.approx(math.exp(3.0 - 0.5 * math.log(9)), rel=1e-15)
    assert r.b_life(0.9) == pytest.approx(math.exp(3.0 + 0.5 * math.log(9)), rel=1e-15)
    assert r.b_life_ci(0.5) == pytest.approx((math.exp(3.0) * math.exp(-Z95 * 0.2),
                                              math.exp(3.0) * math.exp(Z95 * 0.2)), rel=1e-15)
    for p in (0.01, 0.2, 0.7, 0.95):
        w = math.log(p / (1 - p))
        g = np.array([1.0, 0.5 * w])
        half = Z95 * math.sqrt(g @ r.cov @ g)
        lo, hi = r.b_life_ci(p)
        t = r.b_life(p)
        assert (lo, hi) == pytest.approx((t * math.exp(-half), t * math.exp(half)), rel=1e-14)
        assert lo * hi == pytest.approx(t * t, rel=1e-14)
    for p in (0.0, -1.0, 1.5, math.nan):
        with refused("estimate.mabrick.fraction_p_must_be", p):
            r.b_life(p)
        with refused("estimate.mabrick.fraction_p_must_be", p):
            r.b_life_ci(p)
    text = "^" + re.escape(tx("estimate.mabrick.fraction_p_must_be").format(1.0)) + "$"
    with pytest.raises(ZeroDivisionError, match=text):
        r.b_life(1.0)
    # past the doubles: the OverflowError of exp, naming p and ln t_p
    big = record(mu=700.0, s=5.0)
    ln_t = 700.0 + 5.0 * math.log(0.99 / (1 - 0.99))
    text = "^" + re.escape(tx("estimate.kestrune.time_beyond_range").format(0.99, ln_t)) + "$"
    with pytest.raises(OverflowError, match=text):
        big.b_life(0.99)
    with pytest.raises(OverflowError, match="^The time for the fraction failed 0.99 lies beyond the range"):
        record(mu=300.0, s=5.0, cov=np.array([[1e6, 0.0], [0.0, 0.0]])).b_life_ci(0.99)


def test_reliability_band():
    r = record(mu=3.0, s=0.5)
    assert r.r_band(0) == (1.0, 1.0) and r.r_band(-3.0) == (1.0, 1.0)
    lo, hi = r.r_band(math.exp(3.0))
    assert lo == pytest.approx(1 / (1 + math.exp(Z95 * 0.2 / 0.5)), rel=1e-14)
    assert lo + hi == pytest.approx(1.0, rel=1e-15)
    t = 40.0
    zt = (math.log(t) - 3.0) / 0.5
    c = r.cov
    se = math.sqrt(c[0, 0] / 0.25 + zt**2 * c[1, 1] + 2 * zt * c[0, 1] / 0.5)
    assert r.r_band(t) == pytest.approx((1 / (1 + math.exp(zt + Z95 * se)), 1 / (1 + math.exp(zt - Z95 * se))),
                                        rel=1e-14)
    assert r.r_band(t)[0] < 1 / (1 + math.exp(zt)) < r.r_band(t)[1]
    before = (r.b_life_ci(0.3), r.r_band(t))
    r.ci_level = 0.9
    assert (r.b_life_ci(0.3), r.r_band(t)) != before and r.ci == {}


def test_reliability_band_saturates_instead_of_overflowing():
    # z_t = (ln 10 - 0) / 1e-3 = 2302.6: exp of it is beyond the double range;
    # the reliability there is 0 on both bounds.
    r = record(mu=0.0, s=1e-3, cov=((1e-4, 0.0), (0.0, 1e-4)))
    assert r.r_band(10.0) == (0.0, 0.0)
    assert r.r_band(1e-300)[0] == 1.0


def test_record_fields():
    names = [f.name for f in dataclasses.fields(ks.LoglogisticFit)]
    assert names == ["model", "mu", "s", "se_mu", "se_s", "cov", "ci_level", "ci", "warnings"]
    assert ks.LoglogisticFit.__module__ == "quorvel.estimate.kestrune"
    assert record().ci_level == 0.95 and record().ci is not record().ci
    for name in ("b_life", "b_life_ci", "r_band"):
        assert "Returns" in getattr(ks.LoglogisticFit, name).__doc__
    assert ks.fit_loglogistic is mb.fit_loglogistic and ks.ls_cov is mb.ls_cov


def test_importing_does_not_load_the_logistic_module():
    code = "import sys, quorvel.estimate.kestrune; print('quorvel.estimate.nolvace' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"


# ---- grouped fit ----

def log_rows(rows):
    # a start of 0 is F = 0 exactly: -inf on the ln t axis
    return [((math.log(a) if a > 0 else -math.inf), math.log(b), float(d), float(c))
            for a, b, d, c in rows if d or c]


def test_grouped_fit_is_the_logistic_grouped_fit_of_the_log_rows():
    rows = ROWS + [(120, 150, 0, 0)]
    r = ks.fit_loglogistic_grouped(rows, ci=0.9)
    lf = nv.fit_logistic_grouped(log_rows(rows), ci=0.9)
    assert (r.mu, r.s, r.se_mu, r.se_s, r.ci) == (lf.mu, lf.s, lf.se_mu, lf.se_s, lf.ci)
    np.testing.assert_array_equal(r.cov, lf.cov)
    m = r.model
    assert (m.kind, m.params, m.shape, m.loglik, m.n_units, m.r_failures) == (
        "loglogistic", {"mu": lf.mu, "s": lf.s}, 1.0 / lf.s, lf.model.loglik, 32, 20)
    assert r.ci is m.ci and (r.ci_level, m.ci_level, m.cov) == (0.9, 0.95, None)
    assert m.reliability(50.0) == pytest.approx(1 / (1 + math.exp((math.log(50.0) - r.mu) / r.s)), rel=1e-14)


def test_grouped_fit_matches_interval_likelihood_maximisation():
    # the last two row sets end in an interval open at its end, (a, inf),
    # and one open at both ends, (0, inf), which holds all the mass
    for rows in (ROWS, [(5, 10, 4, 0), (10, 20, 0, 3), (20, 40, 0, 2)],
                 [(5, 10, 4, 0), (10, 20, 3, 1), (20, math.inf, 2, 0)],
                 [(0, 10, 4, 0), (10, 30, 3, 1), (30, math.inf, 2, 0), (0, math.inf, 2, 0)]):
        a, b, d, c = (np.asarray(col, float) for col in zip(*rows))

        def nll(v):
            law = stats.fisk(1 / math.exp(v[1]), scale=math.exp(v[0]))
            p = law.cdf(b) - law.cdf(a)
            if np.any(p[d > 0] <= 0) or np.any(law.sf(b)[c > 0] <= 0):
                return 1e12
            return -float(np.sum(d[d > 0] * np.log(p[d > 0])) + np.sum(c[c > 0] * law.logsf(b[c > 0])))

        x = [math.log(np.median(b[np.isfinite(b)])), 0.0]
        for _ in range(4):
            x = optimize.minimize(nll, x, method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-13, "maxiter": 20000}).x
        r = ks.fit_loglogistic_grouped(rows)
        assert (r.mu, r.s) == pytest.approx((x[0], math.exp(x[1])), rel=1e-5)
        assert r.model.loglik == pytest.approx(-nll(x), rel=1e-7)


def test_grouped_refusals():
    with refused("estimate.durnop.interval_row_end_must", 1, -1.0, 10):
        ks.fit_loglogistic_grouped([(-1.0, 10, 3, 0), (10, 20, 2, 0)])
    with refused("estimate.kestrune.loglogistic_fit_needs_at"):
        ks.fit_loglogistic_grouped([(0, 10, 1, 0), (10, 20, 1, 0), (20, 40, 0, 3)])
    assert ks.fit_loglogistic_grouped([(0, 10, 2, 0), (10, 20, 1, 0), (20, 40, 0, 3)]).model.r_failures == 3
    with refused("estimate.durnop.grouped_fit_needs_at.2"):
        ks.fit_loglogistic_grouped([(0, 10, 1, 0), (10, 20, 0, 3)])
    with refused("estimate.durnop.interval_row_end_must", 2, 10, math.nan):
        ks.fit_loglogistic_grouped([(0, 10, 3, 0), (10, math.nan, 2, 1)])
    with refused("estimate.durnop.interval_row_end_must", 1, math.nan, 10):
        ks.fit_loglogistic_grouped([(math.nan, 10, 3, 0), (10, 20, 2, 1)])
    for fn in (ks.fit_loglogistic_analysis, ks.fit_loglogistic_grouped):
        assert "Parameters" in fn.__doc__ and "Raises" in fn.__doc__


# ---- a start of 0 is F = 0; rows without a finite maximum ----

@pytest.mark.parametrize("rows", [
    [(0, 1e-6, 3, 0), (1e-6, 1, 3, 0), (1, 1e6, 3, 0), (1e6, 1e12, 3, 2)],
    [(0, 1e-4, 2, 0), (1e-4, 1, 4, 0), (1, 1e4, 4, 0), (1e4, 1e9, 2, 3)],
    [(0, 100, 4, 0), (100, 1e8, 3, 0), (1e8, 1e16, 3, 2)],
])
def test_grouped_loglik_is_the_likelihood_at_the_fitted_law(rows):
    # Rows spread over many decades give a scale of ln t near 10, where
    # ln(end) - 50 is no longer the left end of the law: the reported
    # log-likelihood was not that of the fitted parameters (nor their
    # maximum). Reference: scipy's fisk law with F(0) = 0.
    r = ks.fit_loglogistic_grouped(rows)
    a, b, d, c = (np.asarray(col, float) for col in zip(*rows))

    def ll(mu, s):
        law = stats.fisk(1 / s, scale=math.exp(mu))
        return float(np.sum(d * np.log(law.cdf(b) - law.cdf(a))) + np.sum(c * law.logsf(b)))

    assert r.model.loglik == pytest.approx(ll(r.mu, r.s), rel=1e-12)
    x = optimize.minimize(lambda v: -ll(v[0], math.exp(v[1])), [r.mu + 0.5, math.log(r.s) - 0.2],
                          method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000}).x
    assert r.model.loglik >= ll(x[0], math.exp(x[1])) - 1e-9


@pytest.mark.parametrize("rows", [
    # Ten failures by 100 h, fifty units still running at 200 h: the
    # likelihood rises toward 10 ln(1/6) + 50 ln(5/6) as the law flattens
    # (s -> inf). The fit used to report a median of 6e9 h.
    [(0, 100, 10, 0), (100, 200, 0, 50)],
    # Five removed unfailed at 10 h, seven failed by 20 h: the supremum 0 is
    # reached as s -> 0 (numpy's "Singular matrix" before).
    [(0, 10, 0, 5), (10, 20, 7, 0)],
])
def test_grouped_rows_whose_likelihood_rises_toward_a_boundary_are_refused(rows):
    with refused("estimate.nolvace.grouped_fit_not_determined"):
        ks.fit_loglogistic_grouped(rows)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("call, error, text", [
    (lambda: ks.fit_loglogistic_grouped(ROWS + [(120, 200, 1)]), ValueError,
     ("estimate.kestrune.interval_row_needs_four", 6, 3)),
    (lambda: ks.fit_loglogistic_grouped([ROWS[0], "abcd"]), TypeError,
     "^interval row 2 must be a sequence of four numbers"),
    (lambda: ks.fit_loglogistic_grouped(ROWS + [(120, 200, 1j, 0)]), TypeError,
     "^failed of interval row 6 must be a real number, not complex$"),
    (lambda: record(cov=np.complex128(1j)).b_life_ci(0.5), TypeError,
     "^cov must hold real numbers, not complex numbers$"),
    (lambda: record(mu=1e308).b_life(0.5), OverflowError,
     ("estimate.kestrune.time_beyond_range", 0.5, 1e308)),
    (lambda: record().b_life(True), TypeError, "^p must be a real number, not bool$"),
], ids=["row of three", "row a text", "complex count", "complex cov", "mu past exp",
        "bool p"])
def test_refusals_in_the_engine_words(call, error, text):
    # text: a pattern, or a catalogue key with its fields
    if isinstance(text, tuple):
        text = "^" + re.escape(tx(text[0]).format(*text[1:])) + "$"
    with pytest.raises(error, match=text):
        call()
