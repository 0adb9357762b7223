"""The lognormal and gamma fits, their rank regressions, the Turnbull curve
and the constant-rate fit give the same answer, carried over, whatever the
unit of the times: data x 1e-6, 1e-3, 1e3 and 1e6 against the data as they
are (estimates to 1e-6, standard errors to 1e-4, the same cautions and
refusals).

The cases are the ordinary ones and those whose answer once moved with the
unit or was no answer at all: a gamma search that stopped on the survival
floor's plateau, gamma bounds at a shape of about 1,600 from a relative
Hessian step, equal failures that no lognormal law fits, grouped rows whose
likelihood has no maximum, rank regressions on tied points.
"""
import math

import numpy as np
import pytest
from unit_scaling import SE_RTOL, Answer, assert_same_in_any_unit, divided, loglik_of, plus_log, times

from quorvel.core import sorvane
from quorvel.estimate import brastel, selvane, zandrik

RNG = np.random.default_rng(20240611)
LN_F = list(RNG.lognormal(6.0, 0.8, 25))
LN_C = list(RNG.lognormal(6.5, 0.8, 12))
G_F = list(RNG.gamma(2.5, 400.0, 30))
G_C = list(RNG.gamma(2.5, 700.0, 15))
# Shape about 1,600: the bounds once moved 6 % between units.
G_NARROW = list(RNG.gamma(1600.0, 0.05, 20))
TEN_CLOSE = [7 * (1 + 1e-3 * i) for i in range(10)]
ROWS = [(0, 100, 3, 0), (100, 200, 7, 1), (200, 400, 9, 2), (400, 800, 4, 0), (800, 1600, 0, 6)]


def scaled(xs, c):
    return None if xs is None else [x * c for x in xs]


def scaled_rows(rows, c):
    return [(a * c, b * c, d, e) for a, b, d, e in rows]


def lognormal_answers(exact):
    return [
        Answer("mu", lambda r: r.mu, plus_log),
        Answer("sigma", lambda r: r.sigma),
        Answer("se_mu", lambda r: r.se_mu, rtol=SE_RTOL),
        Answer("se_sigma", lambda r: r.se_sigma, rtol=SE_RTOL),
        Answer("cov_mu_sigma", lambda r: r.cov_mu_sigma, rtol=SE_RTOL, atol=1e-12),
        Answer("ci mu", lambda r: r.model.ci["mu"], plus_log, rtol=SE_RTOL),
        Answer("ci sigma", lambda r: r.model.ci["sigma"], rtol=SE_RTOL),
        Answer("loglik", lambda r: r.model.loglik, loglik_of(exact)),
        Answer("b10", lambda r: r.b_life(0.1), times),
        Answer("warnings", lambda r: r.warnings),
    ]


def gamma_answers(exact):
    return [
        Answer("k", lambda r: r.k),
        Answer("theta", lambda r: r.theta, times),
        Answer("se_k", lambda r: r.se_k, rtol=SE_RTOL),
        Answer("se_theta", lambda r: r.se_theta, times, rtol=SE_RTOL),
        Answer("cov_kt", lambda r: r.cov_kt, times, rtol=SE_RTOL),
        Answer("ci theta", lambda r: r.model.ci["theta"], times, rtol=SE_RTOL),
        Answer("loglik", lambda r: r.model.loglik, loglik_of(exact)),
        Answer("warnings", lambda r: r.warnings),
        Answer("method", lambda r: r.method),
    ]


LINE = [Answer("location", lambda r: r[0], plus_log), Answer("slope", lambda r: r[1]), Answer("r", lambda r: r[2])]


def gamma_rank(f, cens):
    def call(c):
        fit = brastel.fit_gamma_2p(scaled(f, c), scaled(cens, c))
        return brastel.rank_regression_gamma(brastel.gamma_plot_points(fit, scaled(f, c), scaled(cens, c)))
    return call


GAMMA_LINE = [Answer("theta_rr", lambda r: r[0], times),
              # The intercept is near 0: it is read against the slope.
              Answer("intercept / theta_rr", lambda r: r[1] / r[0], atol=1e-9),
              Answer("r", lambda r: r[2])]

CASES = {
    # ---- lognormal ----
    "lognormal complete": (lambda c: selvane.fit_lognormal_2p(scaled(LN_F, c)), lognormal_answers(25)),
    "lognormal censored": (lambda c: selvane.fit_lognormal_2p(scaled(LN_F, c), scaled(LN_C, c)),
                           lognormal_answers(25)),
    "lognormal 3 failures, 297 suspensions": (
        lambda c: selvane.fit_lognormal_2p(scaled([1.0, 1.7, 2.9], c), scaled([4.0] * 297, c)), lognormal_answers(3)),
    "lognormal equal failures, a later suspension": (
        lambda c: selvane.fit_lognormal_2p(scaled([5.0, 5.0], c), scaled([10.0], c)), lognormal_answers(2)),
    "lognormal equal failures, earlier suspensions": (
        lambda c: selvane.fit_lognormal_2p(scaled([250.0] * 20, c), scaled([125.0, 250 / 3], c)), []),
    "lognormal mixed": (
        lambda c: selvane.fit_lognormal_mixed(scaled(LN_F[:8], c), scaled(LN_C[:4], c),
                                              [(300 * c, 500 * c), (0, 200 * c), (700 * c, 1500 * c)]),
        [Answer("mu", lambda r: r.fit.mu, plus_log), Answer("sigma", lambda r: r.fit.sigma),
         Answer("se_mu", lambda r: r.fit.se_mu, rtol=SE_RTOL), Answer("se_sigma", lambda r: r.fit.se_sigma, rtol=SE_RTOL),
         Answer("loglik", lambda r: r.fit.model.loglik, loglik_of(8)),
         Answer("row masses", lambda r: [m[3] for m in r.row_masses]), Answer("warnings", lambda r: r.warnings)]),
    "lognormal grouped": (lambda c: selvane.fit_lognormal_grouped(scaled_rows(ROWS, c)), lognormal_answers(0)),
    "lognormal grouped ridge": (
        lambda c: selvane.fit_lognormal_grouped(scaled_rows([(0, 100, 3, 0), (100, 200, 3, 0)], c)), []),
    "lognormal rank regression": (
        lambda c: selvane.rank_regression(selvane.lognormal_plot_points(scaled(LN_F, c), scaled(LN_C, c))), LINE),
    "lognormal rank regression, tied": (
        lambda c: selvane.rank_regression(selvane.lognormal_plot_points(scaled([3.7] * 5, c))), LINE),
    # ---- gamma ----
    "gamma complete": (lambda c: brastel.fit_gamma_2p(scaled(G_F, c)), gamma_answers(30)),
    "gamma complete, shape 1600": (lambda c: brastel.fit_gamma_2p(scaled(G_NARROW, c)), gamma_answers(20)),
    "gamma complete, shape 29000": (
        lambda c: brastel.fit_gamma_2p(scaled(list(np.exp(np.random.default_rng(1).normal(3, 0.01, 12))), c)),
        gamma_answers(12)),
    "gamma censored": (lambda c: brastel.fit_gamma_2p(scaled(G_F, c), scaled(G_C, c)), gamma_answers(30)),
    "gamma survival floor, 2 + 30": (
        lambda c: brastel.fit_gamma_2p(scaled([10.0, 11.0], c), scaled([100.0] * 30, c)), gamma_answers(2)),
    "gamma survival floor, 2 + 198": (
        lambda c: brastel.fit_gamma_2p(scaled([16.0, 20.0], c), scaled([272.0] * 198, c)), gamma_answers(2)),
    "gamma equal failures, later suspensions": (
        lambda c: brastel.fit_gamma_2p(scaled([3.7] * 5, c), scaled([7.4, 11.1, 11.1], c)), gamma_answers(5)),
    "gamma ten close failures, 1000 suspensions": (
        lambda c: brastel.fit_gamma_2p(scaled(TEN_CLOSE, c), scaled([7.5] * 1000, c)), gamma_answers(10)),
    "gamma equal failures, earlier suspensions": (
        lambda c: brastel.fit_gamma_2p(scaled([5.0] * 3, c), scaled([1.0, 2.0], c)), []),
    "gamma grouped": (lambda c: brastel.fit_gamma_grouped(scaled_rows(ROWS, c)), gamma_answers(0)),
    "gamma grouped ridge": (
        lambda c: brastel.fit_gamma_grouped(scaled_rows([(0, 100, 3, 0), (100, 200, 3, 0)], c)), []),
    "gamma rank regression": (gamma_rank(G_F, G_C), GAMMA_LINE),
    "gamma rank regression, tied": (gamma_rank([3.7] * 5, [7.4, 11.1]), GAMMA_LINE),
    # ---- nonparametric and constant rate ----
    "turnbull": (
        lambda c: zandrik.turnbull_estimate(scaled([0, 1, 0, 2, 3, 1.5, 4], c),
                                            [x if x is None else x * c for x in [2, 3, 2, 5, None, 4, None]]),
        [Answer("t_right", lambda rows: [r[0] for r in rows], times),
         Answer("survival", lambda rows: [r[1] for r in rows], atol=1e-12),
         Answer("mass", lambda rows: [r[2] for r in rows], atol=1e-12)]),
    "constant rate, complete": (
        lambda c: sorvane.complete_data(scaled(G_F, c)),
        [Answer("lam", lambda r: r.lam, divided), Answer("lam bounds", lambda r: (r.lam_lower, r.lam_upper), divided),
         Answer("mttf", lambda r: r.mttf, times), Answer("b10", lambda r: r.b10, times)]),
}


@pytest.mark.parametrize("name", list(CASES))
def test_same_answer_in_any_unit(name):
    call, answers = CASES[name]
    assert_same_in_any_unit(call, answers)


@pytest.mark.parametrize("name, key", [
    ("lognormal equal failures, earlier suspensions", "estimate.selvane.all_failure_information_is"),
    ("lognormal grouped ridge", "estimate.selvane.grouped_fit_not_determined"),
    ("lognormal rank regression, tied", "estimate.selvane.identical_plot_times"),
    ("gamma equal failures, earlier suspensions", "estimate.brastel.times_are_all_identical"),
    ("gamma grouped ridge", "estimate.brastel.grouped_fit_not_determined"),
    ("gamma rank regression, tied", "estimate.brastel.identical_plot_times"),
])
def test_the_refused_cases_are_refusals(name, key):
    # The table above only asks for the same outcome in every unit; these
    # cases must be that refusal.
    from quorvel.text import tx
    with pytest.raises(ValueError) as err:
        CASES[name][0](1.0)
    assert str(err.value) == tx(key)


def test_the_plateau_cases_reach_the_maximum():
    # scipy's censored gamma likelihood at the fits, against the stated
    # maxima: k = 0.44, theta = 67,070, -15.8 and k = 0.367, -20.97 (the
    # search once stopped at k = 440.7, -20,725 and k = 80.7, -136,778).
    from scipy import stats
    for f, c, k, ll in [([10.0, 11.0], [100.0] * 30, 0.44448, -15.8074526),
                        ([16.0, 20.0], [272.0] * 198, 0.367428, -20.9710972)]:
        r = brastel.fit_gamma_2p(f, c)
        ref = stats.gamma.logpdf(f, r.k, scale=r.theta).sum() + stats.gamma.logsf(c, r.k, scale=r.theta).sum()
        assert r.model.loglik == pytest.approx(ref, rel=1e-12)
        assert r.k == pytest.approx(k, rel=1e-4) and r.model.loglik == pytest.approx(ll, rel=1e-8)
        assert math.isfinite(r.se_k) and r.warnings == []
