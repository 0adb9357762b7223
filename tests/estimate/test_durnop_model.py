"""The life model record: fields, evaluations, derived answers, and the
module surface (normal quantiles, plotting positions, the fitter hook)."""
import dataclasses
import math
import pickle
import sys

import numpy as np
import pytest
from scipy import special, stats

import quorvel.estimate.durnop as d
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

REFUSE_R = tx("estimate.durnop.target_reliability_must_be")

# (kind, params, frozen scipy distribution of the same law)
FAMILIES = [
    ("weibull", {"beta": 2.0, "eta": 100.0}, stats.weibull_min(2.0, scale=100.0)),
    ("weibull", {"beta": 0.7, "eta": 3.5}, stats.weibull_min(0.7, scale=3.5)),
    ("lindhove", {"beta": 1.8, "eta": 50.0, "gamma": 20.0}, stats.weibull_min(1.8, loc=20.0, scale=50.0)),
    ("exponential", {"lambda": 0.002}, stats.expon(scale=500.0)),
    ("lognormal", {"mu": 4.0, "sigma": 0.6}, stats.lognorm(0.6, scale=math.exp(4.0))),
    ("gamma", {"k": 2.5, "theta": 40.0}, stats.gamma(2.5, scale=40.0)),
    ("sev", {"mu": 100.0, "sigma": 15.0}, stats.gumbel_l(loc=100.0, scale=15.0)),
    ("logistic", {"mu": 80.0, "s": 12.0}, stats.logistic(loc=80.0, scale=12.0)),
    ("loglogistic", {"mu": 4.0, "s": 0.4}, stats.fisk(1 / 0.4, scale=math.exp(4.0))),
]


@pytest.mark.parametrize("kind, params, ref", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_evaluations_match_scipy(kind, params, ref):
    m = Durnop(kind, dict(params), 1.0)
    mean = ref.mean()
    for t in (0.25 * mean, 0.8 * mean, 1.7 * mean):
        assert m.reliability(t) == pytest.approx(ref.sf(t), rel=1e-11)
        assert m.cdf(t) == pytest.approx(ref.cdf(t), rel=1e-11, abs=1e-15)
        assert m.pdf(t) == pytest.approx(ref.pdf(t), rel=1e-11)
        assert m.hazard(t) == pytest.approx(ref.pdf(t) / ref.sf(t), rel=1e-10)
    for r in (0.95, 0.5, 0.1):
        assert m.time_at_reliability(r) == pytest.approx(ref.isf(r), rel=1e-10)
    assert m.mttf() == pytest.approx(mean, rel=1e-12)
    q = 0.1
    assert m.b_life(q) == pytest.approx(ref.ppf(q), rel=1e-10)


@pytest.mark.parametrize("kind, params, ref", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_at_or_below_zero_every_kind_is_new(kind, params, ref):
    m = Durnop(kind, dict(params), 1.0)
    for t in (0, 0.0, -5.0):
        assert (m.reliability(t), m.cdf(t), m.pdf(t)) == (1.0, 0.0, 0.0)
    # The real-line kinds keep their closed-form hazards at t <= 0.
    if kind not in ("sev", "logistic"):
        assert m.hazard(0) == 0.0


def test_real_line_hazards_at_zero():
    assert Durnop("sev", {"mu": 0, "sigma": 1}, 1.0).hazard(0) == 1.0
    assert Durnop("logistic", {"mu": 0, "s": 1}, 1.0).hazard(0) == 0.5


def test_record_defaults_and_fresh_ci():
    a = Durnop("weibull", {"beta": 2, "eta": 100}, 2)
    b = Durnop(kind="weibull", params={"beta": 2, "eta": 100}, shape=2)
    assert dataclasses.is_dataclass(a) and type(a).__module__ == "quorvel.estimate.durnop"
    assert [f.name for f in dataclasses.fields(a)] == [
        "kind", "params", "shape", "ci", "cov", "ci_level", "loglik", "n_units", "r_failures"]
    assert (a.ci, a.cov, a.ci_level, a.n_units, a.r_failures) == ({}, None, 0.95, 0, 0)
    assert math.isnan(a.loglik)
    a.ci["beta"] = (1.0, 3.0)
    assert b.ci == {}
    full = Durnop("weibull", {"beta": 2, "eta": 100}, 2, {}, [[1, 0], [0, 1]], 0.9, -12.5, 10, 7)
    assert pickle.loads(pickle.dumps(full)) == full


def test_changes_after_construction_take_effect():
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    m.params["eta"] = 50.0
    assert m.reliability(50) == math.exp(-1.0)
    m.kind = "exponential"
    m.params = {"lambda": 0.01}
    assert m.reliability(100) == math.exp(-1.0)


def test_weibull_figures():
    m = Durnop("weibull", {"beta": 2, "eta": 100}, 2)
    assert m.reliability(50) == math.exp(-0.25)
    assert m.pdf(50) == pytest.approx(0.01 * math.exp(-0.25), rel=1e-15)
    assert m.hazard(50) == pytest.approx(0.01, rel=1e-15)
    assert m.time_at_reliability(0.5) == pytest.approx(100 * math.sqrt(math.log(2)), rel=1e-15)
    assert m.cdf(50) == 1.0 - m.reliability(50)


def test_lindhove_before_its_location():
    m = Durnop("lindhove", {"beta": 2, "eta": 100, "gamma": 50}, 2)
    assert (m.reliability(30), m.pdf(30), m.hazard(30)) == (1.0, 0.0, 0.0)


def evaluations(m):
    """Every evaluation of a record, each a call without arguments."""
    return {
        "reliability": lambda: m.reliability(500.0), "reliability at 0": lambda: m.reliability(0.0),
        "cdf": lambda: m.cdf(500.0), "pdf": lambda: m.pdf(500.0), "hazard": lambda: m.hazard(-1.0),
        "time_at_reliability": lambda: m.time_at_reliability(0.5), "b_life": lambda: m.b_life(0.1),
        "b_life_ci": lambda: m.b_life_ci(0.1), "mttf": m.mttf, "avg_failure_rate": m.avg_failure_rate,
    }


@pytest.mark.parametrize("kind", ["mystery", "Weibull", "", 5, None])
def test_a_kind_outside_the_nine_is_refused_by_every_evaluation(kind):
    # once "any other kind evaluates as exponential": Durnop("Weibull", ...)
    # raised KeyError 'lambda', and with a lambda answered as exponential
    m = Durnop(kind, {"lambda": 0.002, "beta": 2.0, "eta": 100.0}, 1.0, cov=[[1, 0], [0, 1]])
    text = tx("estimate.durnop.model_kind_unknown").format(kind)
    for name, call in {**evaluations(m), "label": m.label}.items():
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text, name
    # the reliability argument is still judged first
    with pytest.raises(ValueError, match=r"^" + REFUSE_R + "$"):
        m.time_at_reliability(2.0)


POSITIVE = "estimate.durnop.model_parameter_must_be_positive"
FINITE = "estimate.durnop.model_parameter_must_be_finite"


@pytest.mark.parametrize("kind, params, name, key", [
    # the hand-made laws that once gave impossible answers: R(500) = 1.6487,
    # a Weibull reliability that rose with age, 0.7788, 0.3465
    ("exponential", {"lambda": -1e-3}, "lambda", POSITIVE),
    ("weibull", {"beta": -2.0, "eta": 1000.0}, "beta", POSITIVE),
    ("weibull", {"beta": 2.0, "eta": -1000.0}, "eta", POSITIVE),
    ("lognormal", {"mu": 6.0, "sigma": -1.0}, "sigma", POSITIVE),
    ("exponential", {"lambda": 0.0}, "lambda", POSITIVE),
    ("weibull", {"beta": math.nan, "eta": -1.0}, "beta", POSITIVE),  # the first in the kind's order
    ("weibull", {"beta": math.inf, "eta": 100.0}, "beta", POSITIVE),
    ("lognormal", {"mu": math.nan, "sigma": 1.0}, "mu", FINITE),
    ("lognormal", {"mu": -math.inf, "sigma": 1.0}, "mu", FINITE),
    ("gamma", {"k": 0.0, "theta": 10.0}, "k", POSITIVE),
    ("gamma", {"k": 2.0, "theta": -10.0}, "theta", POSITIVE),
    ("lindhove", {"beta": 2.0, "eta": 10.0, "gamma": math.nan}, "gamma", FINITE),
    ("sev", {"mu": 10.0, "sigma": 0.0}, "sigma", POSITIVE),
    ("logistic", {"mu": 10.0, "s": -2.0}, "s", POSITIVE),
    ("loglogistic", {"mu": 1.0, "s": math.nan}, "s", POSITIVE),
    ("nonconst", {"a": 0.0, "b": -1.0, "c": 0.0, "t_stop": 100.0}, "c", POSITIVE),
    ("nonconst", {"a": math.inf, "b": -1.0, "c": 100.0, "t_stop": 100.0}, "a", FINITE),
    ("nonconst", {"a": 0.0, "b": -1.0, "c": 100.0, "t_stop": -5.0}, "t_stop", POSITIVE),
])
def test_parameters_outside_their_domain_are_refused_by_every_evaluation(kind, params, name, key):
    m = Durnop(kind, dict(params), 1.0, cov=[[1, 0], [0, 1]], ci={"lambda": (1e-3, 2e-3)})
    text = tx(key).format(kind, name, params[name])
    for label, call in evaluations(m).items():
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == text, label


MISSING = "estimate.durnop.model_parameter_missing"


def test_a_missing_parameter_is_still_the_key_error_the_formula_raises():
    # checked in the kind's order, the domain check stops at a missing
    # parameter: the formula raises its KeyError where it reads it, and ages
    # at or below 0 are answered without reading one
    m = Durnop("weibull", {"eta": -1000.0}, 2.0)
    with pytest.raises(KeyError) as e:
        m.reliability(500.0)
    assert e.value.args == (tx(MISSING).format("weibull", "beta", "'beta' and 'eta'"),)
    assert (m.reliability(0.0), m.pdf(-1.0), m.hazard(0.0)) == (1.0, 0.0, 0.0)
    # a parameter outside its domain before the missing one is refused
    with pytest.raises(ValueError, match="'beta' is -2.0"):
        Durnop("weibull", {"beta": -2.0}, 2.0).reliability(0.0)


def _law_users(m):
    """The callers that evaluate a life model handed to them."""
    from quorvel.core import prumel
    from quorvel.estimate import tessar

    return {"renewal_function": lambda: d.renewal_function(m, 10.0),
            "tessar.renewal_function": lambda: tessar.renewal_function(m, 10.0),
            "prumel.TruncatedLaw": lambda: prumel.TruncatedLaw(m)}


@pytest.mark.parametrize("kind, params, name, reads", [
    ("exponential", {}, "lambda", "'lambda'"),
    ("weibull", {"lambda": 0.002}, "beta", "'beta' and 'eta'"),
    ("lindhove", {"beta": 2.0, "eta": 10.0}, "gamma", "'beta', 'eta' and 'gamma'"),
])
def test_a_missing_parameter_is_a_key_error_naming_it_and_the_kind(kind, params, name, reads):
    # The key error of a parameter the kind reads is a sentence of the
    # engine's naming both (it was the bare key, 'lambda'), from every
    # evaluation that reads it and from the callers that evaluate the model.
    m = Durnop(kind, params, 1.0)
    text = tx(MISSING).format(kind, name, reads)
    calls = {**evaluations(m), "label": m.label, **_law_users(m)}
    for label in ("reliability at 0", "hazard", "b_life_ci"):  # answered without the parameter
        calls.pop(label)
    for label, call in calls.items():
        with pytest.raises(KeyError) as e:
            call()
        assert e.value.args == (text,), label


def test_block_diagrams_simulation_and_costs_refuse_a_law_outside_its_domain():
    # The compiled law of a diagram is refused as the record is: once R 0.368
    # and MTBF 1.68e10 with no warning.
    from quorvel.core import oxbrin, prumel

    bad = Durnop("weibull", {"beta": -2.0, "eta": 1000.0}, 1.0)
    text = tx(POSITIVE).format("weibull", "beta", -2.0)
    good = prumel.Block("y", Durnop("weibull", {"beta": 2.0, "eta": 1000.0}, 2.0))
    unknown = Durnop("Weibull", {"beta": 2.0, "eta": 1000.0}, 2.0)
    calls = [
        lambda law: prumel.evaluate(prumel.Block("x", law), 1000.0),
        lambda law: prumel.evaluate(prumel.Parallel([good, prumel.Series([good, prumel.Block("x", law)])]), 1000.0),
        lambda law: prumel.mc_check(prumel.Block("x", law), 1000.0, 2000),
        lambda law: oxbrin.simulate_ram_fast(prumel.Block("x", law), 1000.0, 200, seed=1, id_of=lambda n: 1),
        lambda law: d.renewal_function(law, 1000.0),
    ]
    for call in calls:
        with pytest.raises(ValueError) as e:
            call(bad)
        assert str(e.value) == text
        with pytest.raises(ValueError) as e:
            call(unknown)
        assert str(e.value) == tx("estimate.durnop.model_kind_unknown").format("Weibull")


# Survivor-table law: N_s(t) = a t^2 + b t + c
def test_nonconst_straight_line():
    m = Durnop("nonconst", {"a": 0, "b": -1, "c": 100, "t_stop": 100}, 3.0)
    assert m._ns(25) == 75
    assert m.reliability(25) == 0.75
    assert m.pdf(25) == 0.01
    assert m.hazard(25) == pytest.approx(0.01 / 0.75, rel=1e-15)
    assert m.time_at_reliability(0.75) == 25
    for t in (100, 150):
        assert (m.reliability(t), m.pdf(t), m.hazard(t)) == (0.0, 0.0, math.inf)


def test_nonconst_quadratic_roots_and_clamping():
    m = Durnop("nonconst", {"a": 0.01, "b": -2, "c": 100, "t_stop": 100}, 3.0)
    assert m.time_at_reliability(0.25) == pytest.approx(50, rel=1e-14)  # roots 50 and 150
    rising = Durnop("nonconst", {"a": 0, "b": 1, "c": 100, "t_stop": 1000}, 3.0)
    assert rising.reliability(10) == 1.0
    assert rising.pdf(10) == -0.01  # not clamped
    negative = Durnop("nonconst", {"a": 0, "b": -2, "c": 100, "t_stop": 1000}, 3.0)
    assert negative.reliability(60) == 0.0 and negative.hazard(60) == math.inf
    # No positive root: the survivor count only rises, as a parabola or as a
    # straight line (whose one root, -50 here, lies before age 0).
    for a, b in ((0.01, 2), (0, 1)):
        with pytest.raises(ValueError, match="never falls to the requested reliability"):
            Durnop("nonconst", {"a": a, "b": b, "c": 100, "t_stop": 10}, 3.0).time_at_reliability(0.5)


def test_tails_underflow_or_give_their_limit():
    # R and f underflow to 0 far in the upper tail; the hazard keeps its own
    # finite value there (it once was +inf wherever R had underflowed)
    lognormal = Durnop("lognormal", {"mu": 0.0, "sigma": 1.0}, 1.0)
    assert lognormal.reliability(math.exp(9)) == pytest.approx(special.ndtr(-9.0), rel=1e-14)
    assert lognormal.hazard(math.exp(9)) == pytest.approx(
        math.exp(stats.norm.logpdf(9.0) - special.log_ndtr(-9.0)) / math.exp(9), rel=1e-12)
    assert lognormal.reliability(math.exp(40)) == 0.0
    expo = Durnop("exponential", {"lambda": 1.0}, 1.0)
    assert (expo.reliability(1000), expo.pdf(1000), expo.hazard(1000)) == (0.0, 0.0, 1.0)
    sev = Durnop("sev", {"mu": 0.0, "sigma": 1.0}, 1.0)
    assert sev.hazard(700) == pytest.approx(math.exp(700), rel=1e-15)
    # The hazard e^z / sigma itself lies beyond the double range: +inf.
    assert sev.hazard(710) == sev.hazard(1e300) == math.inf
    logistic = Durnop("logistic", {"mu": 0.0, "s": 1.0}, 1.0)
    assert logistic.reliability(400) == pytest.approx(math.exp(-400), rel=1e-12)


def _exact(kind, p, t):
    """The density and hazard of the law at t from their closed forms in
    50-digit arithmetic (mpmath), as floats (+inf beyond the doubles)."""
    import mpmath as mp
    mp.mp.dps = 50
    t = mp.mpf(t)
    if kind == "weibull":
        x = t / p["eta"]
        h = p["beta"] / mp.mpf(p["eta"]) * x ** (p["beta"] - 1)
        f = h * mp.exp(-x ** p["beta"])
    elif kind == "lindhove":
        x = (t - p["gamma"]) / p["eta"]
        h = p["beta"] / mp.mpf(p["eta"]) * x ** (p["beta"] - 1)
        f = h * mp.exp(-x ** p["beta"])
    elif kind == "lognormal":
        z = (mp.log(t) - p["mu"]) / p["sigma"]
        f = mp.exp(-z * z / 2) / (t * p["sigma"] * mp.sqrt(2 * mp.pi))
        h = f / (mp.erfc(z / mp.sqrt(2)) / 2)
    elif kind == "gamma":
        x = t / p["theta"]
        f = x ** (p["k"] - 1) * mp.exp(-x) / (mp.gamma(p["k"]) * p["theta"])
        h = f / mp.gammainc(p["k"], x, mp.inf, regularized=True)
    elif kind == "sev":
        z = (t - p["mu"]) / p["sigma"]
        if z > 1e6:  # e^z beyond even mpmath's reach: h = +inf, f = 0
            return 0.0, math.inf
        h = mp.exp(z) / p["sigma"]
        f = h * mp.exp(-mp.exp(z))
    else:  # loglogistic
        z = (mp.log(t) - p["mu"]) / p["s"]
        h = 1 / (p["s"] * t * (1 + mp.exp(-z)))
        f = h / (1 + mp.exp(z))
    return float(f), float(h)


# Where an intermediate of a formula leaves the double range (a ratio t/eta
# that underflows, a power, an exponential or a scale product beyond the
# largest double), the answer is the value itself, or its limit +inf or 0
# where the value lies beyond the doubles; these raised OverflowError,
# ZeroDivisionError or "math domain error", or gave NaN.
@pytest.mark.parametrize("kind, params, t", [
    ("weibull", {"beta": 0.01, "eta": 1e20}, 1e-300),
    ("weibull", {"beta": 0.5, "eta": 1e300}, 1e-300),
    ("weibull", {"beta": 0.001, "eta": 1e300}, 5e-324),  # h = e^736: +inf
    ("lindhove", {"beta": 0.5, "eta": 1e300, "gamma": 1.0}, 1.0 + 2**-52),
    ("lognormal", {"mu": 5.5, "sigma": 1e-162}, 1e-300),  # f = 0: z^2 is beyond the doubles
    ("gamma", {"k": 0.5, "theta": 1e300}, 1e-300),
    ("gamma", {"k": 0.01, "theta": 1.0}, 5e-324),  # f = 1.3e318: +inf
    ("sev", {"mu": 0.0, "sigma": 1e300}, 7.1e302),
    ("sev", {"mu": 0.0, "sigma": 1.0}, 1e300),
    ("loglogistic", {"mu": 0.0, "s": 1e-300}, 1e-300),
])
def test_densities_and_hazards_through_their_logarithms(kind, params, t):
    m = Durnop(kind, params, 1.0)
    f, h = _exact(kind, params, t)
    assert m.pdf(t) == pytest.approx(f, rel=1e-12, abs=1e-300)
    assert m.hazard(t) == pytest.approx(h, rel=1e-12, abs=1e-300)


def test_gamma_density_where_the_scaled_age_overflows():
    # t / theta beyond the doubles: the density is 0 (once NaN), R is 0, and
    # the hazard is its limit 1/theta (once +inf, the quotient of the two)
    m = Durnop("gamma", {"k": 500.0, "theta": 1e-300}, 500.0)
    assert (m.pdf(1e300), m.reliability(1e300), m.hazard(1e300)) == (0.0, 0.0, 1 / 1e-300)


# Where only an intermediate exponential leaves the double range and the
# answer has a limit there (a probability or density of 0, a density or
# hazard that underflows), the answer is that limit, not OverflowError.
# Expected values: scipy.stats' own survival functions and densities.
@pytest.mark.parametrize("kind, params, t, dist", [
    ("weibull", {"beta": 1.5, "eta": 1000.0}, 1e250, stats.weibull_min(1.5, scale=1000.0)),
    ("weibull", {"beta": 3.0, "eta": 1.0}, 1e200, stats.weibull_min(3.0)),
    ("lindhove", {"beta": 2.0, "eta": 10.0, "gamma": 5.0}, 1e300, stats.weibull_min(2.0, loc=5.0, scale=10.0)),
    ("sev", {"mu": 0.0, "sigma": 1.0}, 710.0, stats.gumbel_l()),
    ("sev", {"mu": -1e6, "sigma": 2.0}, 1e6, stats.gumbel_l(loc=-1e6, scale=2.0)),
    ("logistic", {"mu": 0.0, "s": 1.0}, 400.0, stats.logistic()),
    ("logistic", {"mu": 0.0, "s": 1.0}, 1e6, stats.logistic()),
    ("loglogistic", {"mu": 0.0, "s": 0.01}, 1e300, stats.fisk(100.0)),
])
def test_far_tails_give_the_limit_instead_of_overflowing(kind, params, t, dist):
    m = Durnop(kind, params, 1.0)
    with np.errstate(all="ignore"):
        sf, pdf = float(np.exp(dist.logsf(t))), float(np.exp(dist.logpdf(t)))
    assert m.reliability(t) == pytest.approx(sf, rel=1e-9, abs=1e-300)
    assert m.pdf(t) == pytest.approx(pdf, rel=1e-9, abs=1e-300)
    assert 0.0 <= m.reliability(t) <= 1.0


def test_logistic_hazards_far_below_the_location_underflow():
    # 1 / (s (1 + e^-z)) with e^-z beyond the double range: 0, as the law's
    # hazard there is e^z / s, far below the smallest double.
    assert Durnop("logistic", {"mu": 0.0, "s": 1.0}, 1.0).hazard(-1e6) == 0.0
    assert Durnop("loglogistic", {"mu": 0.0, "s": 0.01}, 1.0).hazard(1e-300) == 0.0
    assert Durnop("logistic", {"mu": 0.0, "s": 1.0}, 1.0).hazard(-700) == pytest.approx(
        float(stats.logistic.pdf(-700) / stats.logistic.sf(-700)), rel=1e-9)


@pytest.mark.parametrize("r", [0, 1, -0.5, 1.5, float("nan")])
def test_time_at_reliability_refuses_out_of_range(r):
    with pytest.raises(ValueError) as e:
        Durnop("weibull", {"beta": 2, "eta": 100}, 2).time_at_reliability(r)
    assert str(e.value) == REFUSE_R


@pytest.mark.parametrize("kind, params", [
    ("weibull", {"beta": 1.5, "eta": 10}), ("lindhove", {"beta": 1.5, "eta": 10, "gamma": 3}),
    ("exponential", {"lambda": 0.3}), ("lognormal", {"mu": 1, "sigma": 0.5}),
    ("gamma", {"k": 3, "theta": 2}), ("loglogistic", {"mu": 1, "s": 0.3}),
])
def test_inverse_consistency(kind, params):
    m = Durnop(kind, params, 1.0)
    for r in (0.99, 0.7, 0.3, 0.01):
        assert m.reliability(m.time_at_reliability(r)) == pytest.approx(r, rel=1e-12)


def test_arguments_by_name_and_ints():
    m = Durnop("weibull", {"beta": 2, "eta": 100}, 2)
    assert m.reliability(t=50) == m.reliability(50.0)
    assert m.time_at_reliability(r=0.5) == m.time_at_reliability(0.5)
    assert m.b_life(q=0.1) == m.b_life(0.1)
    # a number beyond the doubles is +inf (once OverflowError)
    assert (m.reliability(10**400), m.pdf(10**400), m.cdf(10**400)) == (0.0, 0.0, 1.0)
    with pytest.raises(ValueError, match=r"^" + REFUSE_R + "$"):
        m.time_at_reliability(10**400)


@pytest.mark.parametrize("method, name", [
    ("reliability", "t"), ("cdf", "t"), ("pdf", "t"), ("hazard", "t"),
    ("time_at_reliability", "r"), ("b_life", "q"), ("b_life_ci", "q"),
])
@pytest.mark.parametrize("arg", ["50", None, [50.0], True, 1j], ids=["str", "None", "list", "bool", "complex"])
def test_a_wrong_typed_argument_is_a_type_error_naming_it(method, name, arg):
    # None once met the binding's "incompatible function arguments", and a
    # bool passed as the number 1
    m = Durnop("weibull", {"beta": 2, "eta": 100}, 2, cov=[[0.04, 0], [0, 25]])
    with pytest.raises(TypeError, match=rf"^{name} must be a real number, not "):
        getattr(m, method)(arg)


# ---- derived answers ----

def test_weibull_answers():
    m = Durnop("weibull", {"beta": 2, "eta": 100}, 2)
    assert m.b_life(0.1) == pytest.approx(32.45928, rel=1e-6)
    assert m.mttf() == pytest.approx(100 * math.gamma(1.5), rel=1e-15)
    assert m.avg_failure_rate() == pytest.approx(m.mttf() / 100 ** 2, rel=1e-15)
    assert m.b_life_ci(0.1) is None
    m.cov = [[0.04, 0], [0, 25]]
    lo, hi = m.b_life_ci(0.1)
    # Delta method on ln B: y = ln(-ln 0.9), var = (y/beta^2)^2 0.04 + 25/eta^2.
    y = math.log(-math.log(0.9))
    w = stats.norm.ppf(0.975) * math.sqrt((y / 4) ** 2 * 0.04 + 25 / 100 ** 2)
    assert (lo, hi) == pytest.approx((m.b_life(0.1) * math.exp(-w), m.b_life(0.1) * math.exp(w)), rel=1e-14)
    assert (lo, hi) == pytest.approx((25.4996, 41.3186), abs=1e-4)
    m.cov = np.zeros((2, 2))
    assert m.b_life_ci(0.1) == (m.b_life(0.1), m.b_life(0.1))
    m.cov = [[0.04, 0], [0, 25]]
    m.ci_level = 0.9
    lo90, hi90 = m.b_life_ci(0.1)
    assert lo < lo90 < hi90 < hi


def test_exponential_answers():
    m = Durnop("exponential", {"lambda": 0.002}, 1.0)
    assert (m.mttf(), m.avg_failure_rate()) == (500.0, 0.002)
    assert m.b_life(0.1) == pytest.approx(52.68026, rel=1e-6)
    assert m.b_life_ci(0.1) is None
    m.ci = {"lambda": (0.001, 0.004)}
    assert m.b_life_ci(0.1) == pytest.approx((26.34013, 105.36052), rel=1e-6)
    m.ci = {"lambda": (0.0, 0.004)}
    assert m.b_life_ci(0.1) is None
    # the rate is answered as stored
    rate = Durnop("exponential", {"lambda": 2}, 1.0).avg_failure_rate()
    assert rate == 2 and type(rate) is int


@pytest.mark.parametrize("kind, params", [
    ("lognormal", {"mu": 1, "sigma": 0.5}), ("gamma", {"k": 2, "theta": 50}),
    ("lindhove", {"beta": 2, "eta": 100, "gamma": 50}), ("sev", {"mu": 10, "sigma": 2}),
    ("logistic", {"mu": 10, "s": 2}), ("loglogistic", {"mu": 1, "s": 0.5}),
    ("nonconst", {"a": 0, "b": -0.001, "c": 1, "t_stop": 1000}),
])
def test_b_life_ci_is_absent_for_other_kinds(kind, params):
    m = Durnop(kind, params, 1.0, ci={"lambda": (0.001, 0.004)}, cov=[[1, 0], [0, 1]])
    assert m.b_life_ci(0.1) is None


@pytest.mark.parametrize("kind, params, expected", [
    ("lognormal", {"mu": 0, "sigma": 1}, math.exp(0.5)),
    ("gamma", {"k": 2, "theta": 50}, 100.0),
    ("sev", {"mu": 10, "sigma": 2}, 8.845568670196934),  # 10 - 2 * Euler's constant
    ("logistic", {"mu": 7.5, "s": 2}, 7.5),
    ("loglogistic", {"mu": 0, "s": 0.5}, math.pi / 2),
    ("loglogistic", {"mu": 0, "s": 1.0}, math.inf),
    ("lindhove", {"beta": 2, "eta": 100, "gamma": 50}, 50 + 100 * math.gamma(1.5)),
    ("nonconst", {"a": 0, "b": -0.001, "c": 1, "t_stop": 1000}, 500.0),
])
def test_mttf(kind, params, expected):
    assert Durnop(kind, params, 1.0).mttf() == pytest.approx(expected, rel=1e-12)


def test_avg_failure_rate_floors_a_zero_reliability():
    m = Durnop("nonconst", {"a": 0, "b": 0, "c": 1, "t_stop": 100}, 3.0)
    assert m.mttf() == 100
    assert m.avg_failure_rate() == pytest.approx(690.7755278982137 / 100, rel=1e-15)


def _avg_rate_closed_form(kind, p):
    """-ln R(m) / m at the mean life m, in 40 digits (mpmath): the closed
    form of each kind at its own mean."""
    import mpmath as mp

    with mp.workdps(40):
        if kind == "exponential":
            return mp.mpf(p["lambda"])
        if kind in ("weibull", "lindhove"):
            b, e = mp.mpf(p["beta"]), mp.mpf(p["eta"])
            m = mp.mpf(p.get("gamma", 0)) + e * mp.gamma(1 + 1 / b)
            return ((m - mp.mpf(p.get("gamma", 0))) / e) ** b / m
        if kind == "lognormal":
            mu, s = mp.mpf(p["mu"]), mp.mpf(p["sigma"])
            return -mp.log(mp.ncdf(-s / 2)) / mp.exp(mu + s * s / 2)  # z at the mean is sigma/2
        if kind == "gamma":
            k, th = mp.mpf(p["k"]), mp.mpf(p["theta"])
            return -mp.log(mp.gammainc(k, k, mp.inf, regularized=True)) / (k * th)
        if kind == "sev":
            mu, s = mp.mpf(p["mu"]), mp.mpf(p["sigma"])
            return mp.exp(-mp.euler) / (mu - mp.euler * s)  # z at the mean is -Euler's constant
        if kind == "logistic":
            return mp.log(2) / mp.mpf(p["mu"])
        if kind == "loglogistic":
            mu, s = mp.mpf(p["mu"]), mp.mpf(p["s"])
            ratio = mp.pi * s / mp.sin(mp.pi * s)  # m / e^mu
            return mp.log(1 + ratio ** (1 / s)) / (mp.exp(mu) * ratio)
        a, b, c, T = (mp.mpf(p[n]) for n in ("a", "b", "c", "t_stop"))  # nonconst
        m = (a * T ** 3 / 3 + b * T ** 2 / 2 + c * T) / c
        return -mp.log((a * m * m + b * m + c) / c) / m


@pytest.mark.parametrize("kind, params", [
    # the kinds: a KeyError for 'beta' once
    ("sev", {"mu": 1e5, "sigma": 2e3}),
    ("logistic", {"mu": 3e4, "s": 500.0}),
    ("loglogistic", {"mu": 12.0, "s": 0.3}),
    ("loglogistic", {"mu": 4.0, "s": 0.05}),
    # every kind at high-reliability scales (rates of 1e-10 .. 1e-5 per hour)
    ("exponential", {"lambda": 1e-9}),
    ("weibull", {"beta": 2.0, "eta": 1e10}),
    ("weibull", {"beta": 0.6, "eta": 1e5}),
    ("lindhove", {"beta": 3.0, "eta": 1e8, "gamma": 5e3}),
    ("lognormal", {"mu": 20.0, "sigma": 1.2}),
    ("gamma", {"k": 3.0, "theta": 1e9}),
    ("nonconst", {"a": 0.0, "b": -1e-9, "c": 1.0, "t_stop": 1e9}),
])
def test_avg_failure_rate_of_every_kind(kind, params):
    m = Durnop(kind, params, 1.0)
    assert m.avg_failure_rate() == pytest.approx(float(_avg_rate_closed_form(kind, params)), rel=1e-13, abs=0.0)


@pytest.mark.parametrize("kind, params, mean", [
    ("sev", {"mu": 0.0, "sigma": 1.0}, -0.5772156649015329),
    ("logistic", {"mu": 0.0, "s": 3.0}, 0.0),
    ("lindhove", {"beta": 2.0, "eta": 100.0, "gamma": -500.0}, -500.0 + 100.0 * math.gamma(1.5)),
])
def test_avg_failure_rate_needs_a_mean_life_above_zero(kind, params, mean):
    # a mean of 0 was a bare "float division by zero"
    with pytest.raises(ValueError) as e:
        Durnop(kind, params, 1.0).avg_failure_rate()
    assert str(e.value) == tx("estimate.durnop.avg_failure_rate_needs_positive_mean").format(kind, mean)


@pytest.mark.parametrize("kind, params, expected", [
    # means beyond the largest double: +inf (these raised OverflowError)
    ("weibull", {"beta": 0.005, "eta": 1}, math.inf),
    ("lindhove", {"beta": 0.005, "eta": 1, "gamma": 0}, math.inf),
    ("lognormal", {"mu": 0.0, "sigma": 40.0}, math.inf),
    ("lognormal", {"mu": 700, "sigma": 5}, math.inf),
    ("loglogistic", {"mu": 710, "s": 0.5}, math.inf),
    # a gamma function beyond the doubles times a small scale: the mean
    # itself, eta Gamma(201), through the logarithm
    ("weibull", {"beta": 0.005, "eta": 1e-300}, math.exp(math.log(1e-300) + special.gammaln(201.0))),
    ("loglogistic", {"mu": -750.0, "s": 0.5}, math.exp(-750.0 + math.log(math.pi / 2))),
])
def test_mean_life_beyond_the_doubles_is_its_limit(kind, params, expected):
    assert Durnop(kind, params, 1.0).mttf() == pytest.approx(expected, rel=1e-12)


def test_quantiles_beyond_the_doubles_are_infinite():
    # (once OverflowError)
    assert Durnop("weibull", {"beta": 0.001, "eta": 1.0}, 1.0).b_life(0.99) == math.inf
    assert Durnop("lognormal", {"mu": 700.0, "sigma": 5.0}, 1.0).time_at_reliability(0.01) == math.inf
    assert Durnop("loglogistic", {"mu": 700.0, "s": 5.0}, 1.0).time_at_reliability(0.01) == math.inf
    # a survivor line that never moves never falls to r (once ZeroDivisionError)
    with pytest.raises(ValueError, match="never falls to the requested reliability"):
        Durnop("nonconst", {"a": 0, "b": 0, "c": 100, "t_stop": 10}, 3.0).time_at_reliability(0.5)


@pytest.mark.parametrize("q", [0, 1, 1e-17])
def test_b_life_refuses_degenerate_fractions(q):
    with pytest.raises(ValueError, match=r"^" + REFUSE_R + "$"):
        Durnop("weibull", {"beta": 2, "eta": 100}, 2).b_life(q)


@pytest.mark.parametrize("q", [0, 1, 1.5, -0.1, 1e-300, 1e-17, math.inf, -math.inf, math.nan, 10**400])
def test_b_life_ci_refuses_the_fractions_b_life_refuses(q):
    # once "math domain error" (q = 1e-300 and inf among them), and negative
    # times from the exponential form
    for m in (Durnop("weibull", {"beta": 2, "eta": 100}, 2, cov=[[0.04, 0], [0, 25]]),
              Durnop("exponential", {"lambda": 0.002}, 1.0, ci={"lambda": (0.001, 0.004)})):
        with pytest.raises(ValueError, match=r"^" + REFUSE_R + "$"):
            m.b_life_ci(q)


def test_b_life_ci_upper_bound_beyond_the_doubles_is_infinite():
    m = Durnop("weibull", {"beta": 2, "eta": 100}, 2, cov=[[1e300, 0], [0, 25]])
    lo, hi = m.b_life_ci(0.1)
    assert hi == math.inf and 0.0 <= lo < m.b_life(0.1)


def test_labels_use_the_catalogue():
    assert Durnop("weibull", {"beta": 2, "eta": 100}, 2).label() == tx("estimate.durnop.weibull_g_g").format(2, 100)
    assert Durnop("exponential", {"lambda": 0.5}, 1).label() == tx("estimate.durnop.exponential_g").format(0.5)
    assert Durnop("nonconst", {"a": 1, "b": 2, "c": 3, "t_stop": 4}, 3).label() == \
        tx("estimate.durnop.non_constant_rate_ns").format(1, 2, 3)
    with pytest.raises(KeyError):
        Durnop("gamma", {"k": 2}, 2).label()


# ---- module surface ----

def test_z_values():
    for level, z in d.Z.items():
        assert d.z_of(level) == z
        assert z == stats.norm.ppf(0.5 + level / 2)
    assert list(d.Z) == [0.9, 0.95, 0.99]
    assert d.z_of(0.8) == 1.2815515655446004
    assert d.z_of(0) == 0.0 and d.z_of(1) == math.inf
    with pytest.raises(TypeError):
        d.z_of("0.95")


def test_rank_positions():
    assert list(d.RANK_POSITIONS) == ["benard", "midpoint", "mean", "blom"]
    f = {k: v[1] for k, v in d.RANK_POSITIONS.items()}
    assert f["benard"](1, 5) == 0.7 / 5.4
    assert f["midpoint"](1, 5) == 0.1
    assert f["mean"](i=1, n=5) == 1 / 6
    assert f["blom"](1, 5) == 0.625 / 5.25
    assert d.RANK_POSITIONS["blom"][0] == "(i\u22123/8)/(n+1/4)"
    assert d.RANK_POSITIONS["benard"][0] == tx("estimate.durnop.benard_i_n")
    with pytest.raises(ZeroDivisionError):
        f["midpoint"](1, 0)


def test_attribute_hook():
    assert list(d._SUBMODULE_EXPORTS) == [
        "fit_weibull_2p", "fit_weibull_grouped", "fit_weibull_grouped_regression",
        "fit_weibull_lsm", "fit_weibull_rank", "fit_weibull_sdm"]
    assert set(d._SUBMODULE_EXPORTS.values()) == {"hestrel"}
    with pytest.raises(AttributeError) as e:
        d.no_such_name
    assert str(e.value) == tx("estimate.durnop.module_r_has_no").format("quorvel.estimate.durnop", "no_such_name")
    if "quorvel.estimate.hestrel" not in sys.modules:
        try:
            import quorvel.estimate.hestrel  # noqa: F401
        except ImportError:
            with pytest.raises(ImportError):
                d.fit_weibull_2p
            return
    import quorvel.estimate.hestrel as h
    assert d.fit_weibull_2p is h.fit_weibull_2p
    assert "fit_weibull_2p" not in vars(d)


@pytest.mark.parametrize("exports, error", [
    (None, AttributeError),  # deleted: the names are simply unknown
    ([("fit_weibull_2p", "hestrel")], AttributeError),  # not a dict: names nothing
    ("fit_weibull_2p", AttributeError),
    ({"fit_weibull_2p": 5}, TypeError),
    ({"fit_weibull_2p": "\udcff"}, ImportError),  # a lone surrogate names no module
])
def test_attribute_hook_with_a_replaced_mapping_raises(monkeypatch, exports, error):
    # The hook must raise a plain Python error, never crash or recurse.
    if exports is None:
        monkeypatch.delattr(d, "_SUBMODULE_EXPORTS")
    else:
        monkeypatch.setattr(d, "_SUBMODULE_EXPORTS", exports)
    with pytest.raises(error):
        d.fit_weibull_2p
    with pytest.raises(AttributeError) as e:
        d.no_such_name
    assert str(e.value) == tx("estimate.durnop.module_r_has_no").format("quorvel.estimate.durnop", "no_such_name")


def test_evaluations_built_on_others_use_the_objects_own():
    class Halved(Durnop):
        def reliability(self, t):
            return 0.5

    m = Halved("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    assert m.cdf(10) == 0.5
    assert m.pdf(10) == (2 / 100) * (10 / 100) * 0.5  # the Weibull density reads its own reliability
    assert m.hazard(10) == m.pdf(10) / 0.5

    class Flat(Durnop):
        def _ns(self, t):
            return 50.0

    flat = Flat("nonconst", {"a": 0, "b": -1, "c": 100, "t_stop": 100}, 3.0)
    assert flat.reliability(10) == 0.5 and flat.cdf(10) == 0.5

    e = Durnop("exponential", {"lambda": 0.1}, 1.0)
    e.time_at_reliability = lambda r: 42.0
    assert e.b_life(0.3) == 42.0
    e.mttf = lambda: 10.0
    assert e.avg_failure_rate() == 0.1  # the exponential rate is read, not derived
    g = Durnop("gamma", {"k": 2.0, "theta": 5.0}, 2.0)
    g.mttf = lambda: 5.0
    assert g.avg_failure_rate() == -math.log(g.reliability(5.0)) / 5.0
    # A plain record is unaffected: its own left tail, -expm1(-(t/eta)^beta).
    assert Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0).cdf(10) == -math.expm1(-((10 / 100) ** 2))


@pytest.mark.parametrize("beta", [0.37, 0.8, 1.3, 2.0, 2.71, 3.9, 7.25])
def test_weibull_mean_life_has_math_gammas_digits(beta):
    m = Durnop("weibull", {"beta": beta, "eta": 123.0}, beta)
    assert m.mttf() == 123.0 * math.gamma(1.0 + 1.0 / beta)
    m3 = Durnop("lindhove", {"beta": beta, "eta": 123.0, "gamma": 10.0}, beta)
    assert m3.mttf() == 10.0 + 123.0 * math.gamma(1.0 + 1.0 / beta)
