"""The Weibull and location-scale life-data fits give the same answer in any
time unit.

Each case fits one data set with its times multiplied by c (1e-6, 1e-3, 1e3,
1e6) and expects the answer at c = 1 carried over: scales and locations on
the time axis times c, locations on the ln t axis plus ln c, shapes, flags
and cautions equal, log-likelihoods of exact failures less r ln c, standard
errors to 1e-4 (unit_scaling's tolerances). A refusal is the same refusal in
every unit. The table is keyed by case name; a family adds its rows to CASES.

Several data sets are the ones on which the fits used to depend on the unit:
the three-parameter Weibull sample whose location search stopped on an
absolute tolerance, the SEV/logistic sample whose covariance step was
absolute (standard errors 0 at 1e-4, NaN at 1e-7), heavy late censoring that
the search reached at one unit and not at another.
"""
import math

import numpy as np
import pytest
from unit_scaling import SE_RTOL, Answer, assert_same_in_any_unit, loglik_of, plus_log, same, times, times_squared

from quorvel.estimate import fardune, hestrel, kestrune, lindhove, mabrick, nolvace


def scaled(values, c):
    return [v * c for v in values]


def scaled_rows(rows, c):
    return [(a * c, b * c, d, n) for a, b, d, n in rows]


# ---- data ----

def _weibull_sample(seed, shape, n, n_cens):
    rng = np.random.default_rng(seed)
    t = (100.0 * rng.weibull(shape, n + n_cens)).tolist()
    return t[:n], [x * 1.2 for x in t[n:]]


WB_F, WB_C = _weibull_sample(11, 1.5, 12, 5)
# Twenty Weibull(2) lives, a quarter censored: the sample whose SEV and
# logistic bounds collapsed at small units.
_T4242 = np.random.default_rng(4242).weibull(2.0, 20)
LS_F, LS_C = _T4242[:15].tolist(), _T4242[15:].tolist()
# Location 0.6 plus Weibull(2.5) lives of scale 0.5: the three-parameter
# location search stopped on its absolute tolerance below 1e-3.
W3_T = (0.6 + np.random.default_rng(5150).weibull(2.5, 40) * 0.5).tolist()
# A confirmed failure-free life (location 500 h, shape 2).
W3_CONF = (500.0 + 1000.0 * np.random.default_rng(1).weibull(2.0, 60)).tolist()
# Tied failures with later suspensions: a maximum at sigma 4.71 (SEV).
TIES = ([3.7] * 5, [7.4, 11.1, 11.1])
# Three early failures beside 297 suspensions: fitted at one unit, refused
# at another.
_R0 = np.random.default_rng(0)
LATE = (np.sort(_R0.weibull(1.5, 3) * 100).tolist(), [300.0] * 297)
# Five clustered failures near 1e-6 and twenty suspensions at 1e6: the
# logistic search stopped 12.6 log-likelihood units below its maximum.
CLUSTER = ([1e-6 * (1 + 1e-3 * i) for i in range(5)], [1e6] * 20)
ROWS = [(0, 10, 3, 0), (10, 30, 1, 5), (30, 60, 4, 2), (60, 120, 2, 1)]
WB_ROWS = [(0, 100, 3, 2), (100, 200, 4, 1), (200, 400, 2, 3)]
# Rows whose likelihood rises toward a scale of 0 (all mass on a bin edge).
RIDGE = [(0, 100, 3, 0), (100, 200, 3, 0)]
EDGE = [(0, 10, 0, 5), (10, 20, 7, 0)]


# ---- answers ----

def _entry(i, j):
    return lambda r: r.cov[i][j]


def weibull_2p_answers(r):
    return [
        Answer("beta", lambda m: m.params["beta"]),
        Answer("eta", lambda m: m.params["eta"], times),
        Answer("ci beta", lambda m: m.ci["beta"], same, SE_RTOL),
        Answer("ci eta", lambda m: m.ci["eta"], times, SE_RTOL),
        Answer("var beta", lambda m: m.cov[0][0], same, SE_RTOL),
        Answer("cov beta eta", lambda m: m.cov[0][1], times, SE_RTOL),
        Answer("var eta", lambda m: m.cov[1][1], times_squared, SE_RTOL),
        Answer("b_life_ci", lambda m: m.b_life_ci(0.1), times, SE_RTOL),
        Answer("loglik", lambda m: m.loglik, loglik_of(r)),
    ]


WEIBULL_GROUPED = [
    Answer("beta", lambda m: m.params["beta"]),
    Answer("eta", lambda m: m.params["eta"], times),
    Answer("ci beta", lambda m: m.ci["beta"], same, SE_RTOL),
    Answer("ci eta", lambda m: m.ci["eta"], times, SE_RTOL),
    Answer("loglik", lambda m: m.loglik),
]

METHOD_ROW = [
    Answer("k", lambda m: m.k),
    Answer("c", lambda m: m.c, times),
    Answer("mttf", lambda m: m.mttf, times),
    Answer("r", lambda m: m.r),
]


def weibull_3p_answers(r):
    return [
        Answer("gamma", lambda f: f.gamma, times),
        Answer("beta", lambda f: f.beta),
        Answer("eta", lambda f: f.eta, times),
        Answer("ci_gamma", lambda f: f.ci_gamma, times),
        Answer("lr_stat", lambda f: f.lr_stat, same, 1e-6, 1e-8),
        Answer("lr_p", lambda f: f.lr_p, same, 1e-6, 1e-10),
        Answer("ff_confirmed", lambda f: f.ff_confirmed),
        Answer("boundary", lambda f: f.boundary),
        Answer("model is model3", lambda f: f.model is f.model3),
        Answer("gamma_rr", lambda f: f.gamma_rr, times),
        Answer("r_rr", lambda f: f.r_rr),
        Answer("r_rr0", lambda f: f.r_rr0),
        Answer("beta_rr", lambda f: f.beta_rr),
        Answer("eta_rr", lambda f: f.eta_rr, times),
        Answer("se_beta", lambda f: f.se_beta, same, SE_RTOL),
        Answer("se_eta", lambda f: f.se_eta, times, SE_RTOL),
        Answer("cov_be", lambda f: f.cov_be, times, SE_RTOL),
        Answer("model3 loglik", lambda f: f.model3.loglik, loglik_of(r)),
        Answer("model2 loglik", lambda f: f.model2.loglik, loglik_of(r)),
        Answer("warnings", lambda f: f.warnings),
    ]


def bare_answers(scale_key, r, log_axis=False):
    return [
        Answer("mu", lambda m: m.params["mu"], plus_log if log_axis else times, 1e-6, 1e-9 if log_axis else 0.0),
        Answer("scale", lambda m: m.params[scale_key], same if log_axis else times),
        Answer("loglik", lambda m: m.loglik, loglik_of(r)),
    ]


def record_answers(scale, se, r, log_axis=False, grouped=False):
    loc = plus_log if log_axis else times
    atol = 1e-9 if log_axis else 0.0
    sc = same if log_axis else times
    return [
        Answer("mu", lambda f: f.mu, loc, 1e-6, atol),
        Answer("scale", lambda f: getattr(f, scale), sc),
        Answer("se_mu", lambda f: f.se_mu, same if log_axis else times, SE_RTOL),
        Answer("se_scale", lambda f: getattr(f, se), sc, SE_RTOL),
        Answer("var mu", _entry(0, 0), same if log_axis else times_squared, SE_RTOL),
        Answer("cov mu ln s", _entry(0, 1), same if log_axis else times, SE_RTOL),
        Answer("var ln s", _entry(1, 1), same, SE_RTOL),
        Answer("ci mu", lambda f: f.ci["mu"], loc, SE_RTOL, atol),
        Answer("ci scale", lambda f: f.ci[scale], sc, SE_RTOL),
        Answer("b_life_ci", lambda f: f.b_life_ci(0.1), times, SE_RTOL),
        Answer("loglik", lambda f: f.model.loglik, same if grouped else loglik_of(r)),
        Answer("warnings", lambda f: f.warnings),
    ]


# ---- the table ----

def _case(name, call, answers):
    return pytest.param(call, answers, id=name)


def _bare(fit, key, data, log_axis=False):
    f, c = data
    return lambda u: fit(scaled(f, u), scaled(c, u)), bare_answers(key, len(f), log_axis)


def _analysis(fit, scale, se, data, log_axis=False):
    f, c = data
    return lambda u: fit(scaled(f, u), scaled(c, u)), record_answers(scale, se, len(f), log_axis)


def _grouped(fit, scale, se, rows, log_axis=False):
    return lambda u: fit(scaled_rows(rows, u)), record_answers(scale, se, 0, log_axis, grouped=True)


SEV = (mabrick.fit_sev, "sigma")
LOGISTIC = (mabrick.fit_logistic, "s")
SEV_A = (fardune.fit_sev_analysis, "sigma", "se_sigma")
LOGISTIC_A = (nolvace.fit_logistic_analysis, "s", "se_s")
LOGLOGISTIC_A = (kestrune.fit_loglogistic_analysis, "s", "se_s")

CASES = [
    # two-parameter Weibull and the method comparison
    _case("weibull_2p", lambda u: hestrel.fit_weibull_2p(scaled(WB_F, u), scaled(WB_C, u), ci=0.9),
          weibull_2p_answers(len(WB_F))),
    _case("weibull_2p ties", lambda u: hestrel.fit_weibull_2p(scaled(TIES[0], u), scaled(TIES[1], u)),
          weibull_2p_answers(len(TIES[0]))),
    _case("weibull_grouped", lambda u: hestrel.fit_weibull_grouped(scaled_rows(WB_ROWS, u), ci=0.9),
          WEIBULL_GROUPED),
    _case("weibull_grouped ridge", lambda u: hestrel.fit_weibull_grouped(scaled_rows(RIDGE, u)), []),
    _case("weibull_lsm", lambda u: hestrel.fit_weibull_lsm(scaled(WB_F, u)), METHOD_ROW),
    _case("weibull_rank", lambda u: hestrel.fit_weibull_rank(scaled(WB_F, u), "mean"), METHOD_ROW),
    _case("weibull_sdm", lambda u: hestrel.fit_weibull_sdm(scaled(W3_T, u)), METHOD_ROW[:3]),
    _case("weibull_grouped_regression",
          lambda u: hestrel.fit_weibull_grouped_regression(scaled_rows(WB_ROWS + [(400, 800, 3, 0)], u)),
          METHOD_ROW),
    # three-parameter Weibull: location search, profile interval, rank
    # regression location, standard errors and cautions
    _case("weibull_3p", lambda u: lindhove.fit_weibull_3p(scaled(W3_T, u)), weibull_3p_answers(len(W3_T))),
    _case("weibull_3p confirmed", lambda u: lindhove.fit_weibull_3p(scaled(W3_CONF, u)),
          weibull_3p_answers(len(W3_CONF))),
    _case("weibull_3p boundary",
          lambda u: lindhove.fit_weibull_3p(scaled([1e-9] * 20, u), scaled([2e-9, 3e-9, 3e-9], u)),
          weibull_3p_answers(20)),
    # bare location-scale fitters
    _case("sev", *_bare(*SEV, (LS_F, LS_C))),
    _case("logistic", *_bare(*LOGISTIC, (LS_F, LS_C))),
    _case("loglogistic", *_bare(mabrick.fit_loglogistic, "s", (LS_F, LS_C), log_axis=True)),
    _case("sev late", *_bare(*SEV, LATE)),
    _case("logistic cluster", *_bare(*LOGISTIC, CLUSTER)),
    _case("sev no spread", *_bare(*SEV, ([2.0] * 4, [1.0, 2.0]))),
    # analyses
    _case("sev_analysis", *_analysis(*SEV_A, (LS_F, LS_C))),
    _case("logistic_analysis", *_analysis(*LOGISTIC_A, (LS_F, LS_C))),
    _case("loglogistic_analysis", *_analysis(*LOGLOGISTIC_A, (LS_F, LS_C), log_axis=True)),
    _case("sev_analysis ties", *_analysis(*SEV_A, TIES)),
    _case("logistic_analysis ties", *_analysis(*LOGISTIC_A, TIES)),
    _case("loglogistic_analysis ties", *_analysis(*LOGLOGISTIC_A, TIES, log_axis=True)),
    _case("logistic_analysis cluster", *_analysis(*LOGISTIC_A, CLUSTER)),
    # grouped fits
    _case("sev_grouped", *_grouped(fardune.fit_sev_grouped, "sigma", "se_sigma", ROWS)),
    _case("logistic_grouped", *_grouped(nolvace.fit_logistic_grouped, "s", "se_s", ROWS)),
    _case("loglogistic_grouped", *_grouped(kestrune.fit_loglogistic_grouped, "s", "se_s", ROWS, log_axis=True)),
    _case("sev_grouped ridge", lambda u: fardune.fit_sev_grouped(scaled_rows(RIDGE, u)), []),
    _case("logistic_grouped edge", lambda u: nolvace.fit_logistic_grouped(scaled_rows(EDGE, u)), []),
    _case("loglogistic_grouped ridge", lambda u: kestrune.fit_loglogistic_grouped(scaled_rows(RIDGE, u)), []),
]


@pytest.mark.parametrize("call, answers", CASES)
def test_same_answer_in_any_unit(call, answers):
    assert_same_in_any_unit(call, answers)
