"""Named families and mixtures: the family components, their density limits at 0 and the named constructor."""
import math
import re

import mpmath
import numpy as np
import pytest
from scipy import special, stats

from quorvel.core import hazard
from quorvel.text import tx

HazardObject = hazard.HazardObject


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# Each family against its scipy.stats law; the Gumbel and the normal are truncated at 0.
FAMILIES = [
    ("exponential", {"lambda": 0.002}, stats.expon(scale=500.0)),
    ("weibull", {"beta": 2.5, "eta": 800.0}, stats.weibull_min(2.5, scale=800.0)),
    ("lindhove", {"beta": 1.7, "eta": 600.0, "gamma": 100.0}, stats.weibull_min(1.7, loc=100.0, scale=600.0)),
    ("lognormal", {"mu": 6.0, "sigma": 0.8}, stats.lognorm(0.8, scale=math.exp(6.0))),
    ("gamma", {"k": 3.0, "theta": 200.0}, stats.gamma(3.0, scale=200.0)),
    ("gumbel", {"mu": 700.0, "sigma": 150.0}, stats.gumbel_l(loc=700.0, scale=150.0)),
    ("loglogistic", {"mu": 6.5, "s": 0.4}, stats.fisk(1 / 0.4, scale=math.exp(6.5))),
    ("normal", {"mu": 300.0, "sigma": 200.0}, stats.norm(300.0, 200.0)),
]


@pytest.mark.parametrize(("family", "params", "law"), FAMILIES, ids=[f[0] for f in FAMILIES])
def test_component_matches_scipy(family, params, law):
    r_fn, f_fn = HazardObject._component(family, params)
    t = np.array([0.5, 10.0, 150.0, 400.0, 900.0, 1500.0])
    z0 = law.sf(0.0)
    np.testing.assert_allclose(r_fn(t), law.sf(t) / z0, rtol=1e-12)
    np.testing.assert_allclose(f_fn(t), law.pdf(t) / z0, rtol=1e-12)
    assert r_fn(np.array([0.0]))[0] == 1.0


def test_truncated_normal_and_gumbel_figures():
    r, f = HazardObject._component("normal", {"mu": 0, "sigma": 1})
    assert r(0.0) == 1.0 and f(0.0) == pytest.approx(0.7978845608, abs=1e-10)
    r, f = HazardObject._component("normal", {"mu": 1, "sigma": 2})
    # Z0 = S(-1/2) = 0.6914624613, from the worked figures.
    assert f(0.0) * 0.6914624613 == pytest.approx(stats.norm.pdf(-0.5) / 2, rel=1e-9)
    assert r(1.0) == pytest.approx(0.7231050534, abs=1e-10)
    assert f(0.0) == pytest.approx(0.2545802169, abs=1e-10)
    assert np.shape(r(1.0)) == () and np.shape(r([1.0, 2.0])) == (2,)
    r, f = HazardObject._component("gumbel", {"mu": 10, "sigma": 2})
    assert r(0.0).tolist() == [1.0]
    assert f(0.0)[0] == pytest.approx(0.0033689735, abs=1e-10)
    assert math.exp(-math.exp(-5.0)) == pytest.approx(0.9932847021, abs=1e-10)  # its Z0


def test_delegated_density_at_zero_is_the_probe_value():
    r, f = HazardObject._component("weibull", {"beta": 2, "eta": 1})
    assert f(0.0).tolist() == [2e-300]
    assert HazardObject._component("exponential", {"lambda": 0.25})[1](0.0).tolist() == [0.25]
    assert r(0.0).shape == (1,)


@pytest.mark.parametrize(
    ("family", "params", "limit"),
    [
        ("exponential", {"lambda": 0.3}, 0.3),
        ("weibull", {"beta": 1, "eta": 4}, 0.25),
        ("weibull", {"beta": 0.5, "eta": 4}, math.inf),
        ("weibull", {"beta": 2, "eta": 4}, 0.0),
        ("gamma", {"k": 1, "theta": 2}, 0.5),
        ("gamma", {"k": 0.5, "theta": 2}, math.inf),
        ("loglogistic", {"mu": 0, "s": 1}, 1.0),
        ("loglogistic", {"mu": 0, "s": 0.5}, 0.0),
        ("loglogistic", {"mu": 0, "s": 2}, math.inf),
        ("lindhove", {"beta": 0.5, "eta": 3, "gamma": 5}, 0.0),
        ("lindhove", {"beta": 0.5, "eta": 3, "gamma": 0}, math.inf),
        ("lognormal", {"mu": 1, "sigma": 1}, 0.0),
        ("normal", {"mu": 1, "sigma": 1}, None),
        ("gumbel", {"mu": 1, "sigma": 1}, None),
    ],
)
def test_f0_limit_table(family, params, limit):
    assert HazardObject._f0_limit(family, params) == limit


@pytest.mark.parametrize(
    ("family", "params", "key", "fields"),
    [
        (" Sparrow ", {}, "core.hazard.unknown_family", (" Sparrow ",)),
        ("weibull", {"beta": 2}, "core.hazard.model_parameter_must_be.2", ("\u03b7",)),
        ("weibull", {"beta": "x", "eta": 1}, "core.hazard.model_parameter_must_be.2", ("\u03b2",)),
        ("weibull", {"beta": 0, "eta": 1}, "core.hazard.model_parameter_must_be.3", ("\u03b2",)),
        ("weibull", {"beta": float("nan"), "eta": 1}, "core.hazard.model_parameter_must_be.3", ("\u03b2",)),
        ("weibull", {"beta": -1}, "core.hazard.model_parameter_must_be.3", ("\u03b2",)),
        ("lindhove", {"beta": 1, "eta": 1, "gamma": -1}, "core.hazard.model_parameter_must_be", ()),
        ("lindhove", {"beta": 1, "eta": 1, "gamma": float("nan")}, "core.hazard.model_parameter_must_be", ()),
        ("gumbel", {"mu": -1000.0, "sigma": 1.0}, "core.hazard.family_mass_below_zero", ("gumbel",)),
        ("normal", {"mu": -100.0, "sigma": 1.0}, "core.hazard.family_mass_below_zero", ("normal",)),
    ],
)
def test_component_refusals(family, params, key, fields):
    with refused(key, *fields):
        HazardObject._component(family, params)


def test_component_reads_names_and_texts_loosely():
    r1, _ = HazardObject._component(" WEIBULL ", {"beta": "2.5", "eta": 100, "extra": "ignored"})
    r2, _ = HazardObject._component("weibull", {"beta": 2.5, "eta": 100})
    assert r1([50.0]).tolist() == r2([50.0]).tolist()
    HazardObject._component("lindhove", {"beta": 1, "eta": 1, "gamma": 0})
    HazardObject._component("lognormal", {"mu": -3, "sigma": 1})


def test_named_weibull_previews_against_closed_forms():
    obj = HazardObject.named("weibull", {"beta": 2, "eta": 1000}, 5000)
    eta, T = 1000.0, 5000.0
    assert obj.mode == "named" and obj.tag == "\u2014" and obj._breaks == ()
    assert not obj.lam0_divergent
    assert obj.lam0 == 0.0  # the analytic limit, not a tiny quotient
    assert obj.lamT == pytest.approx(2 * T / eta**2, rel=1e-12)
    assert obj.mttf == pytest.approx(eta * math.sqrt(math.pi) / 2 * math.erf(T / eta), rel=1e-10)
    assert obj.b10 == pytest.approx(eta * math.sqrt(-math.log(0.9)), rel=1e-10)
    assert obj.median == pytest.approx(eta * math.sqrt(math.log(2)), rel=1e-10)
    assert obj.r_at_tmax == pytest.approx(math.exp(-25), rel=1e-12)
    assert obj.warnings == []
    t = np.array([0.0, 10.0, 1000.0, 4000.0])
    np.testing.assert_array_equal(obj.R(t), np.exp(-((t / eta) ** 2)))
    assert obj.lam(0.0).shape == (1,)


def test_divergent_families():
    obj = HazardObject.named("Weibull ", {"beta": 0.5, "eta": 1000}, 5000)
    assert obj.lam0_divergent and obj.lam0 == math.inf
    assert np.isfinite(obj.lam(1.0)).all()
    assert not HazardObject.named("weibull", {"beta": 1, "eta": 1000}, 5000).lam0_divergent
    assert HazardObject.named("lindhove", {"beta": 0.8, "eta": 10, "gamma": 0}, 100).lam0_divergent
    assert not HazardObject.named("lindhove", {"beta": 0.8, "eta": 10, "gamma": 5.0}, 100).lam0_divergent
    assert HazardObject.named("gamma", {"k": 0.7, "theta": 10}, 100).lam0_divergent
    assert HazardObject.named("loglogistic", {"mu": 2, "s": 1.5}, 100).lam0_divergent


@pytest.mark.parametrize(
    ("weights", "key", "fields"),
    [
        ((0.5, 0.50000001), "core.hazard.mixture_weights_must_be.2", (1.00000001,)),
        ((0.6, 0.0, 0.4), "core.hazard.mixture_weights_must_be", (2, 0.0)),
        ((-0.5, 1.5), "core.hazard.mixture_weights_must_be", (1, -0.5)),
        ((0.5, float("nan"), 0.5), "core.hazard.mixture_weights_must_be", (2, float("nan"))),
        ((math.inf, 0.5), "core.hazard.mixture_weights_must_be.2", (math.inf,)),
    ],
)
def test_mixture_weight_refusals(weights, key, fields):
    mixture = [(w, "exponential", {"lambda": 0.001}) for w in weights]
    with refused(key, *fields):
        HazardObject.named(mixture=mixture, T_max=1000)


def test_mixture_weights_that_pass():
    HazardObject.named(
        mixture=[(0.5, "exponential", {"lambda": 0.001}), (0.5000000005, "exponential", {"lambda": 0.002})],
        T_max=1000,
    )
    obj = HazardObject.named(
        mixture=[("0.25", "exponential", {"lambda": 0.001}), (0.75, "weibull", {"beta": 2, "eta": 500})], T_max=1000
    )
    t = np.array([0.0, 100.0, 700.0])
    r = 0.25 * np.exp(-0.001 * t) + 0.75 * np.exp(-((t / 500) ** 2))
    np.testing.assert_allclose(obj.R(t), r, rtol=1e-15)
    np.testing.assert_allclose(obj.H(t), -np.log(r), rtol=1e-14)
    f = 0.25 * 0.001 * np.exp(-0.001 * t) + 0.75 * (2 * t / 500**2) * np.exp(-((t / 500) ** 2))
    np.testing.assert_allclose(obj.lam(t[1:]), f[1:] / r[1:], rtol=1e-13)
    assert obj.lam0 == 0.25 * 0.001  # weighted analytic limits
    # An empty mixture is the single-family form.
    single = HazardObject.named("exponential", {"lambda": 0.001}, 1000, mixture=[])
    assert single.mttf == pytest.approx((1 - math.exp(-1)) / 0.001, rel=1e-12)


def test_refusal_order():
    with refused("core.hazard.t_max_must_be"):
        HazardObject.named(mixture=[(2.0, "sparrow", {})])
    with pytest.raises(ValueError, match=r"^mixture\[0\] must hold exactly 3 items \(weight, family, params\); "
                                         r"it holds 2$"):
        HazardObject.named(mixture=[(1.0, "weibull")], T_max=10)
    with refused("core.hazard.unknown_family", "sparrow"):
        HazardObject.named(
            mixture=[(0.5, "gumbel", {"mu": 0, "sigma": 1}), (0.25, "weibull", {"beta": 1, "eta": 1}),
                     (0.25, "sparrow", {})],
            T_max=10,
        )
    with pytest.raises(TypeError):
        HazardObject.named("weibull", {"beta": 1, "eta": 1}, 10, 4)


def test_gumbel_caution_and_tail():
    obj = HazardObject.named("gumbel", {"mu": 0, "sigma": 1}, 10)
    assert obj.warnings[0] == tx("core.hazard.family_left_truncated_at").format(0.6321205588285577)
    # Far from 0 no caution; deep in the tail exp((t - mu)/sigma) overflows, and R is 0 there.
    obj = HazardObject.named("gumbel", {"mu": 100, "sigma": 1}, 2000)
    assert not any("Gumbel" in w for w in obj.warnings)
    assert obj.R(1500.0) == 0.0 and obj.H(1500.0) == 690.7755278982137


def test_mixture_with_normal_uses_the_quotient_at_zero():
    obj = HazardObject.named(
        mixture=[(0.5, "normal", {"mu": 100, "sigma": 30}), (0.5, "exponential", {"lambda": 0.01})], T_max=500
    )
    f0 = 0.5 * stats.norm.pdf(100 / 30) / 30 / special.ndtr(100 / 30) + 0.5 * 0.01
    assert obj.lam0 == pytest.approx(f0, rel=1e-12)


def test_tail_cap_of_the_cumulative_hazard():
    obj = HazardObject.named("exponential", {"lambda": 1.0}, 1000)
    assert obj.H(800.0) == 690.7755278982137  # -ln(1e-300)
    assert obj.lam(800.0).tolist() == [0.0]  # density 0 over the floor 1e-300


@pytest.mark.parametrize("bad_time", [float("nan"), -1.0])
def test_nan_and_negative_times_are_refused(bad_time):
    obj = HazardObject.named("weibull", {"beta": 2, "eta": 100}, 300)
    with pytest.raises(ValueError, match=re.escape(tx("core.hazard.t_g_is_beyond.2").split("{")[0])):
        obj.reliability(bad_time)
    with refused("core.hazard.t_max_must_be"):
        HazardObject.named("weibull", {"beta": 2, "eta": 100}, bad_time)


def _gumbel_h(t, mu=50.0, sigma=10.0):
    # the Gumbel (smallest extreme value) law truncated at 0: H(t) = e^(-mu/sigma) expm1(t/sigma)
    return math.exp(-mu / sigma) * math.expm1(t / sigma)


def _normal_f(t, mu=100.0, sigma=10.0):
    # the normal truncated at 0: the mass between 0 and t over the mass above 0 (mpmath, 40 digits)
    import mpmath as mp
    with mp.workdps(40):
        return (mp.ncdf((t - mu) / mp.mpf(sigma)) - mp.ncdf(-mu / mp.mpf(sigma))) / mp.ncdf(mu / mp.mpf(sigma))


def _neg_log1p(f):
    import mpmath as mp
    with mp.workdps(40):
        return float(-mp.log1p(-f))


def _exp_weibull_f(t):
    # even mixture of exponential(1e-9) and Weibull(2, 1e7): the mean of the two F (mpmath, 40 digits)
    with mpmath.workdps(40):
        t = mpmath.mpf(t)
        return (-mpmath.expm1(-mpmath.mpf(1e-9) * t) - mpmath.expm1(-(t / mpmath.mpf(1e7)) ** 2)) / 2


# Cumulative hazards of 1e-24..1e-4 near t = 0, where R is 1 to rounding and
# -ln R kept no digit (H was 0.0 for 1.3e-23): each against its closed form.
SMALL_H = [
    ("gumbel", 1e-6, _gumbel_h(1e-6)),
    ("gumbel", 1.0, _gumbel_h(1.0)),
    ("normal", 1.0, _neg_log1p(_normal_f(1.0))),
    ("normal", 50.0, _neg_log1p(_normal_f(50.0))),
    ("mixture", 1e-6, _neg_log1p(0.25 * -math.expm1(-_gumbel_h(1e-6)) + 0.75 * _normal_f(1e-6))),
    # H = lambda t and (t/eta)^beta exactly
    ("exponential", 1.0 / 3600.0, 1e-9 / 3600.0),
    ("exponential", 1e-6, 1e-15),
    ("weibull", 8.77e-5, (8.77e-5 / 1e7) ** 2),
    ("weibull", 1.0, 1e-14),
    ("weibull", 1e3, 1e-8),
    ("exp-weibull", 1.0, _neg_log1p(_exp_weibull_f(1.0))),
]


def _small_h_law(name):
    if name == "exponential":
        return HazardObject.named("exponential", {"lambda": 1e-9}, 1e5)
    if name == "weibull":
        return HazardObject.named("weibull", {"beta": 2.0, "eta": 1e7}, 1e8)
    if name == "exp-weibull":
        return HazardObject.named(mixture=[(0.5, "exponential", {"lambda": 1e-9}),
                                           (0.5, "weibull", {"beta": 2.0, "eta": 1e7})], T_max=1e8)
    if name == "gumbel":
        return HazardObject.named("gumbel", {"mu": 50.0, "sigma": 10.0}, 100.0)
    if name == "normal":
        return HazardObject.named("normal", {"mu": 100.0, "sigma": 10.0}, 300.0)
    return HazardObject.named(mixture=[(0.25, "gumbel", {"mu": 50.0, "sigma": 10.0}),
                                       (0.75, "normal", {"mu": 100.0, "sigma": 10.0})], T_max=300.0)


@pytest.mark.parametrize("name, t, h", SMALL_H)
def test_small_cumulative_hazards_keep_their_digits(name, t, h):
    obj = _small_h_law(name)
    assert float(obj.H(t)) == pytest.approx(h, rel=1e-12, abs=0)
    assert float(obj.F(t)) == pytest.approx(-math.expm1(-h), rel=1e-12, abs=0)
    # a life drawn with u near 1 is the law's own small quantile
    if name == "gumbel":
        v = -math.log(1 - 1e-12)
        assert obj.sample(1 - 1e-12) == pytest.approx(10.0 * math.log1p(v * math.exp(5.0)), rel=1e-9, abs=0)
