"""Wald sequential plans and the prior-credit plan, against the figures of
the planning method, the formulas and scans written here with
scipy.stats.binom and scipy.stats.beta."""
import dataclasses
import math
import re
import signal

import pytest
from scipy import stats

from quorvel.estimate import kavrel
from quorvel.estimate.kavrel import PriorPlan, SprtPlan, prior_credit, sprt_binomial, sprt_exponential
from quorvel.text import tx

N_ABSURD = 1_000_000


def raises_key(key):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key)) + "$")


# ---- sequential plans ----

def wald_binomial(r_good, r_floor, alpha, beta):
    """Lines and average sample numbers written from Wald's formulas."""
    p0, p1 = 1 - r_good, 1 - r_floor
    w = math.log(p1 * r_good / (p0 * r_floor))
    num = lambda pa: pa * math.log(beta / (1 - alpha)) + (1 - pa) * math.log((1 - beta) / alpha)  # noqa: E731
    den = lambda p: p * math.log(p1 / p0) + (1 - p) * math.log(r_floor / r_good)  # noqa: E731
    return (math.log(r_good / r_floor) / w, math.log((1 - alpha) / beta) / w, math.log((1 - beta) / alpha) / w,
            num(1 - alpha) / den(p0), num(beta) / den(p1))


def fixed_scan(r_good, r_floor, alpha, beta, n_max=100000):
    """The first qualifying fixed-sample plan, scanned with scipy.stats.binom."""
    p0, p1 = 1 - r_good, 1 - r_floor
    for n in range(2, n_max + 1):
        k = int(stats.binom.ppf(1 - alpha, n, p0))
        if stats.binom.cdf(k, n, p0) >= 1 - alpha and stats.binom.cdf(k, n, p1) <= beta:
            return n, k
    return 0, 0


@pytest.mark.parametrize("good,floor,slope,h,asn_good,asn_floor,n,k", [
    (0.95, 0.85, 0.0919343, 1.816131, 34.6472, 25.0218, 60, 5),
    (0.9, 0.8, 0.1452444, 2.709511, 47.909, 39.587, 86, 12),
    (0.99, 0.01, 0.5, 0.239082, 0.390339, 0.390339, 2, 0),
])
def test_sprt_binomial_figures(good, floor, slope, h, asn_good, asn_floor, n, k):
    plan = sprt_binomial(good, floor)
    assert isinstance(plan, SprtPlan) and plan.kind == "binomial"
    assert (plan.good, plan.floor, plan.alpha, plan.beta_risk) == (good, floor, 0.1, 0.1)
    assert plan.slope == pytest.approx(slope, abs=5e-8)
    assert plan.h_accept == plan.h_reject == pytest.approx(h, abs=5e-7)
    assert plan.asn_good == pytest.approx(asn_good, abs=5e-4 if asn_good > 40 else 5e-5)
    assert plan.asn_floor == pytest.approx(asn_floor, abs=5e-4 if asn_floor > 39 else 5e-5)
    assert (plan.n_fixed, plan.k_fixed, plan.not_designable) == (n, k, "")
    assert type(plan.n_fixed) is int and type(plan.k_fixed) is int


def test_fixed_plan_boundary_at_60_trials():
    # 59 trials still leave the consumer 0.1056; 60 give 0.0968 with the
    # producer's side at 0.9213
    assert stats.binom.cdf(int(stats.binom.ppf(0.9, 59, 0.05)), 59, 0.15) == pytest.approx(0.1056, abs=5e-5)
    k = int(stats.binom.ppf(0.9, 60, 0.05))
    assert (stats.binom.cdf(k, 60, 0.15), stats.binom.cdf(k, 60, 0.05)) == pytest.approx((0.0968, 0.9213), abs=5e-5)
    assert sprt_binomial(0.95, 0.85).n_fixed == 60


@pytest.mark.parametrize("good,floor,alpha,beta", [(0.97, 0.9, 0.05, 0.1), (0.92, 0.75, 0.2, 0.05),
                                                   (0.999, 0.99, 0.1, 0.1)])
def test_sprt_binomial_against_formulas_and_a_scipy_scan(good, floor, alpha, beta):
    plan = sprt_binomial(good, floor, alpha, beta)
    assert (plan.slope, plan.h_accept, plan.h_reject, plan.asn_good, plan.asn_floor) == pytest.approx(
        wald_binomial(good, floor, alpha, beta), rel=1e-13)
    assert (plan.n_fixed, plan.k_fixed) == fixed_scan(good, floor, alpha, beta)
    assert plan.n_fixed > 0 and plan.not_designable == ""


def test_not_designable_pair():
    plan = sprt_binomial(0.951, 0.95)
    assert (plan.n_fixed, plan.k_fixed) == (0, 0)
    assert plan.not_designable == tx("estimate.kavrel.the_r_good_r")
    assert (plan.slope, plan.h_accept, plan.h_reject, plan.asn_good, plan.asn_floor) == pytest.approx(
        wald_binomial(0.951, 0.95, 0.1, 0.1), rel=1e-12)


def test_not_designable_scan_answers_ctrl_c():
    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.01)
    try:
        with pytest.raises(KeyboardInterrupt):
            sprt_binomial(0.951, 0.95)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)


@pytest.mark.parametrize("alpha,beta,ok", [
    (0.5, 0.1, False), (0.01, 0.1, False), (0.1, 0.5, False), (0.1, 0.01, False), (math.nan, 0.1, False),
    (0.1, math.nan, False), (0.011, 0.49, True), (0.49, 0.011, True),
])
def test_risk_gate(alpha, beta, ok):
    if ok:
        assert kavrel._sprt_checks(alpha, beta) is None
        assert sprt_binomial(0.95, 0.85, alpha, beta).kind == "binomial"
        assert sprt_exponential(1000.0, 500.0, alpha, beta).kind == "exponential"
        return
    for call in (lambda: kavrel._sprt_checks(alpha, beta), lambda: sprt_binomial(0.5, 0.9, alpha, beta),
                 lambda: sprt_exponential(-1.0, 500.0, alpha, beta)):
        with raises_key("estimate.kavrel.producer_and_consumer_risks"):
            call()


@pytest.mark.parametrize("good,floor", [(0.9, 0.9), (1.0, 0.9), (0.9, 0.0), (0.8, 0.9), (math.nan, 0.5),
                                        (0.9, math.nan)])
def test_binomial_pair_gate(good, floor):
    with raises_key("estimate.kavrel.need_r_floor_r"):
        sprt_binomial(good, floor)


def test_sprt_exponential_figures():
    plan = sprt_exponential(1000, 500)
    assert plan.kind == "exponential" and (plan.good, plan.floor) == (1000, 500)
    assert plan.slope == pytest.approx(0.001 / math.log(2), rel=1e-15) == pytest.approx(0.00144270, abs=5e-9)
    assert plan.h_accept == plan.h_reject == pytest.approx(3.169925, abs=5e-7)
    assert plan.asn_good == pytest.approx(5728.41, abs=5e-3)
    assert plan.asn_floor == pytest.approx(4550.36, abs=5e-3)
    assert (plan.n_fixed, plan.k_fixed, plan.not_designable) == (0, 0, "")


def test_sprt_exponential_against_formulas():
    good, floor, alpha, beta = 2000.0, 800.0, 0.05, 0.2
    plan = sprt_exponential(good, floor, alpha, beta)
    log_d = math.log(good / floor)
    gap = 1 / floor - 1 / good
    num = lambda pa: pa * math.log(beta / (1 - alpha)) + (1 - pa) * math.log((1 - beta) / alpha)  # noqa: E731
    assert plan.slope == pytest.approx(gap / log_d, rel=1e-14)
    assert plan.h_accept == pytest.approx(math.log((1 - alpha) / beta) / log_d, rel=1e-14)
    assert plan.h_reject == pytest.approx(math.log((1 - beta) / alpha) / log_d, rel=1e-14)
    assert plan.asn_good == pytest.approx(num(1 - alpha) / (log_d / good - gap), rel=1e-13)
    assert plan.asn_floor == pytest.approx(num(beta) / (log_d / floor - gap), rel=1e-13)
    # unequal risks give unequal offsets, each growing with its own ratio
    assert plan.h_accept < plan.h_reject
    b = sprt_binomial(0.95, 0.85, 0.05, 0.2)
    assert b.h_accept == pytest.approx(b.h_reject * math.log(0.95 / 0.2) / math.log(0.8 / 0.05), rel=1e-14)


@pytest.mark.parametrize("good,floor", [(500.0, 500.0), (1000.0, 0.0), (1000.0, -1.0), (400.0, 500.0),
                                        (math.inf, 500.0), (math.nan, 500.0), (1000.0, math.nan)])
def test_mtbf_pair_gate(good, floor):
    with raises_key("estimate.kavrel.need_mtbf_floor_mtbf"):
        sprt_exponential(good, floor)


@pytest.mark.parametrize("call,args", [
    # a ratio of the two values overflows: inf / inf (NaN) or lines of 0
    (sprt_binomial, (0.5, 5e-324)),
    (sprt_binomial, (1 - 2**-53, 1e-300)),
    (sprt_exponential, (1.0, 5e-324)),
    (sprt_exponential, (1e308, 1e-10)),
    (sprt_exponential, (1e300, 1e-300)),
    (sprt_exponential, (1e-300, 1e-310)),
    # a unit of the last digit apart: the divergence rounds to the wrong sign
    (sprt_binomial, (0.5, 0.49999999999999994)),
])
def test_plans_beyond_double_precision_are_refused(call, args):
    with raises_key("estimate.kavrel.sprt_values_too_extreme"):
        call(*args)


def test_extreme_plans_within_double_precision_are_computed():
    plan = sprt_binomial(0.999999, 1e-6)
    want = wald_binomial(0.999999, 1e-6, 0.1, 0.1)
    got = (plan.slope, plan.h_accept, plan.h_reject, plan.asn_good, plan.asn_floor)
    assert got == pytest.approx(want, rel=1e-12) and plan.n_fixed == 2
    plan = sprt_exponential(1e150, 1e-150)
    log_d, gap = math.log(1e300), 1e150 - 1e-150
    assert plan.slope == pytest.approx(gap / log_d, rel=1e-14)
    assert plan.h_accept == pytest.approx(math.log(9.0) / log_d, rel=1e-14)


def test_sprt_record():
    assert [f.name for f in dataclasses.fields(SprtPlan)] == [
        "kind", "good", "floor", "alpha", "beta_risk", "slope", "h_accept", "h_reject", "asn_good", "asn_floor",
        "n_fixed", "k_fixed", "not_designable"]
    plan = SprtPlan("binomial", 0.9, 0.8, 0.1, 0.1, 0.1, 1.0, 1.0, 2.0, 3.0)
    assert (plan.n_fixed, plan.k_fixed, plan.not_designable) == (0, 0, "")


# ---- prior-credit plan ----

def linear_n_prior(r0, conf, prior_s, prior_f, cap=N_ABSURD):
    a, b = 1.0 + prior_s, 1.0 + prior_f
    n = 0
    while 1.0 - stats.beta.cdf(r0, a + n, b) < conf:
        n += 1
        if n > cap:
            break
    return n


@pytest.mark.parametrize("r0,conf,ps,pf,n_classical,n_prior,alone,met", [
    (0.9, 0.9, 0, 0, 22, 21, 0.1, False),
    (0.95, 0.9, 0, 0, 45, 44, 0.05, False),
    (0.99, 0.9, 0, 0, 230, 229, 0.01, False),
    (0.9, 0.9, 10, 0, 22, 11, 0.686189, False),
    (0.9, 0.9, 10, 1, 22, 26, 0.340998, False),
    (0.9, 0.9, 30, 0, 22, 0, 0.961848, True),
    (0.01, 0.9, 0, 0, 1, 0, 0.99, True),
    (0.9, 0.5, 0, 0, 7, 6, 0.1, False),
    (0.5, 0.75, 0, 0, 2, 1, 0.5, False),
    (0.1, 0.9, 0, 0, 2, 0, 0.9, True),
])
def test_prior_credit_figures(r0, conf, ps, pf, n_classical, n_prior, alone, met):
    plan = prior_credit(r0, conf, ps, pf)
    assert isinstance(plan, PriorPlan)
    assert (plan.n_classical, plan.n_prior, plan.already_met) == (n_classical, n_prior, met)
    assert type(plan.n_classical) is int and type(plan.n_prior) is int
    assert plan.prior_alone_p == pytest.approx(alone, abs=5e-7)
    assert plan.prior_alone_p == 1.0 - stats.beta.cdf(r0, 1 + ps, 1 + pf)
    assert (plan.r0, plan.conf, plan.prior_s, plan.prior_f) == (r0, conf, ps, pf)
    assert (plan.obs_s, plan.obs_f, plan.evaluated) == (0, 0, False)
    assert math.isnan(plan.post_mean) and math.isnan(plan.post_lb) and math.isnan(plan.post_p_meet)


def test_n_prior_equals_the_linear_scan():
    # fractional credits and confidences near a count's boundary included
    cases = [(0.9, 0.9, 2.5, 0.0), (0.97, 0.8, 12.0, 1.5), (0.8, 0.95, 0.0, 2.0), (0.95, 0.999, 7.25, 0.5),
             (0.9, 0.5, 0.3, 0.0), (0.99, 0.6, 40.0, 0.0), (0.93, 0.85, 3.0, 3.0)]
    for r0, conf, ps, pf in cases:
        want = linear_n_prior(r0, conf, ps, pf)
        assert prior_credit(r0, conf, ps, pf).n_prior == want, (r0, conf, ps, pf)
        # a confidence exactly at the posterior probability of that count is met there
        if want > 0:
            at = 1.0 - stats.beta.cdf(r0, 1 + ps + want, 1 + pf)
            if 0.5 <= at <= 0.999:
                assert prior_credit(r0, at, ps, pf).n_prior == want


def test_prior_credit_posterior():
    plan = prior_credit(0.9, 0.9, 0, 0, 20, 1)
    assert (plan.obs_s, plan.obs_f, plan.evaluated) == (20, 1, True)
    assert (plan.post_mean, plan.post_lb, plan.post_p_meet) == pytest.approx((0.913043, 0.834411, 0.660801), abs=5e-7)
    assert (plan.n_classical, plan.n_prior) == (22, 21)
    failures_only = prior_credit(0.9, 0.9, 0, 0, 0, 3)
    assert failures_only.evaluated and (failures_only.obs_s, failures_only.obs_f) == (0, 3)
    assert failures_only.post_mean == 0.2
    assert failures_only.post_lb == pytest.approx(0.025996, abs=5e-7)
    assert failures_only.post_p_meet == pytest.approx(0.0001, abs=5e-10)
    floats = prior_credit(0.9, 0.9, 0, 0, 20.0, 1.0)
    assert type(floats.obs_s) is int and floats.obs_s == 20


def test_prior_credit_against_scipy_beta():
    r0, conf, ps, pf, os_, of = 0.95, 0.9, 25.5, 1.0, 40, 2
    plan = prior_credit(r0, conf, ps, pf, os_, of)
    post = stats.beta(1 + ps + os_, 1 + pf + of)
    assert plan.n_classical == math.ceil(math.log(1 - conf) / math.log(r0))
    assert plan.prior_alone_p == 1.0 - stats.beta.cdf(r0, 1 + ps, 1 + pf)
    assert plan.n_prior == linear_n_prior(r0, conf, ps, pf)
    assert plan.already_met is (plan.prior_alone_p >= conf)
    assert plan.post_mean == post.mean()
    assert plan.post_lb == post.ppf(1 - conf)
    assert plan.post_p_meet == 1.0 - post.cdf(r0)


def test_prior_credit_cap():
    # the classical count is about 6.9 million: no count up to the cap meets it
    plan = prior_credit(0.999999, 0.999, 0, 0)
    assert plan.n_prior == N_ABSURD + 1 and plan.n_classical > 6_900_000
    assert 1.0 - stats.beta.cdf(0.999999, 1 + N_ABSURD, 1) < 0.999


@pytest.mark.parametrize("args", [
    (0.9, 0.9, 1e308, 1e308),
    (0.9, 0.9, 0, 0, 1e308, 1e308),
    (0.9, 0.9, 1.7e308, 0, 0, 1.7e308),
])
def test_prior_counts_whose_beta_laws_overflow_are_refused(args):
    # The Beta parameters add up past the double range: every probability
    # of the plan would be NaN.
    with raises_key("estimate.kavrel.prior_counts_too_large"):
        prior_credit(*args)


def test_prior_counts_within_the_double_range_are_computed():
    plan = prior_credit(0.9, 0.9, 1e307, 1e307)
    assert plan.prior_alone_p == 1.0 - stats.beta.cdf(0.9, 1 + 1e307, 1 + 1e307) == 0.0
    assert plan.n_prior == N_ABSURD + 1 and not plan.already_met
    plan = prior_credit(0.9, 0.9, 1e308, 0)
    assert (plan.prior_alone_p, plan.n_prior, plan.already_met) == (1.0, 0, True)


@pytest.mark.parametrize("args,key", [
    ((0.0, 2.0, -1, 0), "estimate.kavrel.target_reliability_must_be.2"),
    ((1.0, 0.9, 0, 0), "estimate.kavrel.target_reliability_must_be.2"),
    ((math.nan, 0.9, 0, 0), "estimate.kavrel.target_reliability_must_be.2"),
    ((0.9, 0.4999, -1, 0), "estimate.kavrel.confidence_must_be_between"),
    ((0.9, 0.9995, 0, 0), "estimate.kavrel.confidence_must_be_between"),
    ((0.9, math.nan, 0, 0), "estimate.kavrel.confidence_must_be_between"),
    ((0.9, 0.9, 0, -1), "estimate.kavrel.success_failure_counts_must"),
    ((0.9, 0.9, 0, 0, -1), "estimate.kavrel.success_failure_counts_must"),
    ((0.9, 0.9, math.nan, 0), "estimate.kavrel.success_failure_counts_must"),
    ((0.9, 0.9, 0, math.inf), "estimate.kavrel.success_failure_counts_must"),
    ((0.9, 0.9, 0, 0, 0, math.nan), "estimate.kavrel.success_failure_counts_must"),
    ((0.9, 0.9, 0, 0, math.inf, 0), "estimate.kavrel.success_failure_counts_must"),
])
def test_prior_credit_gates_in_order(args, key):
    with raises_key(key):
        prior_credit(*args)


def test_prior_credit_confidence_ends_pass():
    assert prior_credit(0.9, 0.5, 0, 0).n_prior == 6
    assert prior_credit(0.9, 0.999, 0, 0).n_prior == linear_n_prior(0.9, 0.999, 0, 0)


def test_prior_record():
    assert [f.name for f in dataclasses.fields(PriorPlan)] == [
        "r0", "conf", "prior_s", "prior_f", "n_classical", "n_prior", "prior_alone_p", "already_met", "obs_s",
        "obs_f", "post_mean", "post_lb", "post_p_meet", "evaluated"]
