"""Accelerated life testing: the module's constants and records, the
life-stress transform and location, the combined censored likelihood of seven
families, the numeric Hessian and the closed-form acceleration factor."""
import dataclasses
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.vonnik as vk
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---- constants and records ----

def test_constants():
    assert vk.K_BOLTZ_EV == 8.617333262e-05 and vk.CELSIUS_OFFSET == 273.15
    assert tuple(vk.MODELS) == ("arrhenius", "power", "eyring", "linear")
    assert tuple(vk.DISTS) == ("weibull", "lognormal", "exponential", "loglogistic", "sev", "normal", "logistic")
    assert tuple(vk.TAXIS) == ("sev", "normal", "logistic")
    assert tuple(vk.EV_WINDOW) == (0.3, 1.2)


def test_records_fields_and_defaults():
    counts = {vk.VonnikLevel: 7, vk.VonnikResult: 27, vk.ShapeTest: 10, vk.DesignRow: 6}
    for cls, n in counts.items():
        assert dataclasses.is_dataclass(cls) and cls.__module__ == "quorvel.estimate.vonnik"
        assert len(dataclasses.fields(cls)) == n

    lead = ("arrhenius", "weibull", True, 1.0, 2.0, 3.0, 0.1, 0.2, 0.3, -10.0, None)
    r1, r2 = vk.VonnikResult(*lead), vk.VonnikResult(*lead)
    for name in ("use_stress", "use_stress_fit", "mission", "eta_use", "b10", "b10_lo", "b10_hi", "b50", "mttf",
                 "r_mission"):
        assert getattr(r1, name) == 0.0
    assert r1.ci == 0.95 and r1.cov is None
    assert r1.levels == r1.use_ladder == r1.af_rows == r1.warnings == []
    r1.warnings.append("x")
    assert r2.warnings == [] and vk.VonnikResult(*lead).warnings == []
    with pytest.raises(TypeError):  # ea_ev has no default
        vk.VonnikResult(*lead[:10])

    lv = vk.VonnikLevel(85.0, 358.15, 3, 1, 1000.0)
    assert lv.points == [] and lv.n_int == 0
    assert vk.ShapeTest([], 0, 0, 0, 0, 0, 1, 0, 1).skipped == ""
    assert vk.DesignRow("x", [], None, 1.0, 2.0).best is False


def test_loading_imports_no_sibling_estimator():
    code = ("import sys, quorvel.estimate.vonnik\n"
            "print(sorted(m for m in ('quorvel.estimate.hestrel', 'quorvel.estimate.selvane', "
            "'quorvel.estimate.durnop') if m in sys.modules))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "[]"


# ---- transform and location ----

@pytest.mark.parametrize("model,s,a,b,expected", [
    ("eyring", 400.0, 0.0, 0.0, -math.log(400.0)),          # the Eyring offset alone, about -5.99146
    ("power", math.e, 3.0, 1.0, 2.0),                       # a - 1
    ("linear", 7.0, 3.0, 1.0, 10.0),                        # a + S
    ("arrhenius", 400.0, 1.0, 800.0, 3.0),                  # a + b/S
])
def test_log_eta(model, s, a, b, expected):
    assert vk._log_eta(model, a, b, [s])[0] == pytest.approx(expected, rel=1e-15)


def test_transform_and_name_refusal():
    s = [200.0, 400.0]
    np.testing.assert_array_equal(vk._transform("arrhenius", s), [1 / 200.0, 1 / 400.0])
    np.testing.assert_array_equal(vk._transform("eyring", s), [1 / 200.0, 1 / 400.0])
    np.testing.assert_array_equal(vk._transform("power", s), -np.log(s))
    np.testing.assert_array_equal(vk._transform("linear", [3, 4]), [3.0, 4.0])
    assert vk._log_eta("eyring", 0.0, 0.0, [400.0])[0] == pytest.approx(-5.99146, abs=1e-5)
    for call in (lambda: vk._transform("Arrhenius", s), lambda: vk._log_eta("Arrhenius", 0, 1, s),
                 lambda: vk.acceleration_factor("Arrhenius", 1.0, 300.0, 400.0)):
        with refused("estimate.vonnik.unknown_life_stress_model", "Arrhenius"):
            call()


# ---- the likelihood: the figures of its edge cases ----

TH100 = (math.log(100.0), 0.0, 0.0)


@pytest.mark.parametrize("model", ["arrhenius", "power", "linear"])
def test_weibull_failure_and_suspension_terms(model):
    f = vk._neg_loglik(TH100, model, "weibull", [100.0], [350.0], [], [])
    assert f == pytest.approx(math.log(100.0) + 1.0, rel=1e-15)       # 5.605170
    assert f == pytest.approx(5.605170, abs=1e-6)
    fc = vk._neg_loglik(TH100, model, "weibull", [100.0], [350.0], [50.0], [350.0])
    assert fc - f == pytest.approx(0.5, rel=1e-14)
    # "exponential" is scored exactly as "weibull", with the shape of theta
    th = (math.log(100.0), 0.0, 0.4)
    assert vk._neg_loglik(th, model, "exponential", [100.0, 30.0], [350.0, 350.0], [50.0], [350.0]) == \
        vk._neg_loglik(th, model, "weibull", [100.0, 30.0], [350.0, 350.0], [50.0], [350.0])


def test_empty_groups_add_nothing():
    assert vk._neg_loglik(TH100, "arrhenius", "lognormal", [], [], [], []) == 0.0
    base = vk._neg_loglik(TH100, "arrhenius", "normal", [80.0], [300.0], [], [])
    # an empty suspension group does not read its stresses; absent or empty intervals add nothing
    assert vk._neg_loglik(TH100, "arrhenius", "normal", [80.0], [300.0], [], [1.0, 2.0, 3.0]) == base
    assert vk._neg_loglik(TH100, "arrhenius", "normal", [80.0], [300.0], [], [], [], [], []) == base


def test_theta_and_shape_errors():
    with pytest.raises(ValueError, match=r"^not enough values to unpack \(expected 3, got 2\)$"):
        vk._neg_loglik((1.0, 2.0), "arrhenius", "weibull", [1.0], [300.0], [], [])
    with pytest.raises(ValueError, match=r"^too many values to unpack \(expected 3\)$"):
        vk._neg_loglik((1.0, 2.0, 0.0, 1.0), "arrhenius", "weibull", [1.0], [300.0], [], [])
    with pytest.raises(OverflowError):
        vk._neg_loglik((1.0, 2.0, 710.0), "arrhenius", "weibull", [1.0], [300.0], [], [])
    with refused("estimate.vonnik.unknown_life_stress_model", "Power"):
        vk._neg_loglik((1.0, 2.0, 0.0), "Power", "weibull", [1.0], [300.0], [], [])


def test_interval_term_figures():
    le = [math.log(100.0)]
    # (0, 100] in a log-time family is ln F(100) = ln(1 - 1/e)
    assert vk._interval_ll("weibull", 1.0, [0.0], [100.0], le) == pytest.approx(math.log(1 - math.exp(-1)), rel=1e-14)
    assert vk._interval_ll("weibull", 1.0, [0.0], [100.0], le) == pytest.approx(-0.458675, abs=1e-6)
    # a raw-time family evaluates F at lo = 0: normal, location 10, scale 10 subtracts Phi(-1)
    got = vk._interval_ll("normal", 10.0, [0.0], [20.0], [10.0])
    assert got == pytest.approx(math.log(stats.norm.cdf(1.0) - stats.norm.cdf(-1.0)), rel=1e-14)
    # hi = inf: ln(1 - F(lo)) in every family; the hazard form takes D as 700
    u_lo = math.exp(1.0 * (math.log(30.0) - math.log(100.0)))
    assert vk._interval_ll("weibull", 1.0, [30.0], [math.inf], le) == -u_lo + math.log1p(-math.exp(-700.0))
    for dist, law in [("lognormal", stats.lognorm(0.7, scale=100.0)), ("loglogistic", stats.fisk(1 / 0.7, scale=100.0))]:
        assert vk._interval_ll(dist, 0.7, [30.0], [math.inf], le) == pytest.approx(law.logsf(30.0), rel=1e-13)
    # a difference below 2**-54 (hi <= lo included) is -inf in the hazard form, ln 1e-300 in the others
    assert vk._interval_ll("weibull", 1.0, [50.0], [50.0], le) == -math.inf
    assert vk._interval_ll("sev", 5.0, [50.0], [40.0], [60.0]) == -math.inf
    for dist in ("lognormal", "normal", "loglogistic", "logistic"):
        assert vk._interval_ll(dist, 1.0, [50.0], [50.0], [60.0]) == pytest.approx(math.log(1e-300), rel=1e-15)


# ---- the likelihood against scipy.stats, all seven families ----

T_F = [310.0, 480.0, 650.0, 900.0, 150.0, 260.0, 390.0]
S_F = [360.0, 360.0, 360.0, 360.0, 400.0, 400.0, 400.0]
T_C = [1000.0, 1000.0, 500.0]
S_C = [360.0, 360.0, 400.0]
LO = [0.0, 200.0, 100.0, 300.0]
HI = [250.0, 700.0, 200.0, 450.0]
S_I = [360.0, 360.0, 400.0, 400.0]


def law_of(dist, loc, shape):
    if dist in ("weibull", "exponential"):
        return stats.weibull_min(shape, scale=np.exp(loc))
    if dist == "lognormal":
        return stats.lognorm(shape, scale=np.exp(loc))
    if dist == "loglogistic":
        return stats.fisk(1.0 / shape, scale=np.exp(loc))
    return {"sev": stats.gumbel_l, "normal": stats.norm, "logistic": stats.logistic}[dist](loc=loc, scale=shape)


def scipy_negll(theta, model, dist):
    a, b, shape = theta[0], theta[1], math.exp(theta[2])

    def loc(s):
        s = np.asarray(s, float)
        x = {"arrhenius": 1 / s, "eyring": 1 / s, "power": -np.log(s), "linear": s}[model]
        return a + b * x - (np.log(s) if model == "eyring" else 0.0)

    ll = law_of(dist, loc(S_F), shape).logpdf(T_F).sum()
    ll += law_of(dist, loc(S_C), shape).logsf(T_C).sum()
    law = law_of(dist, loc(S_I), shape)
    ll += np.log(law.cdf(HI) - law.cdf(LO)).sum()
    return -ll


@pytest.mark.parametrize("dist", ["weibull", "exponential", "lognormal", "loglogistic", "sev", "normal", "logistic"])
@pytest.mark.parametrize("model", ["arrhenius", "eyring"])
def test_neg_loglik_against_scipy(model, dist):
    # locations near ln 500 h for the log-time families, near 450 h on the time axis for the others
    if dist in vk.TAXIS:
        theta = (100.0, 130000.0, math.log(180.0)) if model == "arrhenius" else (90.0, 135000.0, math.log(180.0))
    else:
        theta = (2.4, 1400.0, math.log(0.8)) if model == "arrhenius" else (8.3, 1400.0, math.log(0.8))
    got = vk._neg_loglik(theta, model, dist, T_F, S_F, T_C, S_C, LO, HI, S_I)
    assert got == pytest.approx(scipy_negll(theta, model, dist), rel=1e-12)


# ---- the numeric Hessian ----

def test_hessian_steps_calls_and_exactness():
    seen = []

    def quad(x):
        seen.append(np.array(x))
        return 3 * x[0] ** 2 + 2 * x[0] * x[1] - 0.5 * x[1] ** 2 + 4 * x[1] * x[2] + x[2] ** 2

    h = vk._hessian(quad, [0.0, 5000.0, 0.5])
    assert len(seen) == 24
    # the first four calls are the diagonal of x0: x +- 2 h0, x (twice); steps (0.0001, 0.5, 0.0001)
    assert seen[0][0] == 0.0002 and seen[3][0] == -0.0002
    steps = [max(abs(seen[k * 4][i] - [0.0, 5000.0, 0.5][i]) for k in range(6)) / 2 for i in range(3)]
    assert steps == pytest.approx([0.0001, 0.5, 0.0001], rel=1e-9)
    assert (h == h.T).all()
    # at a point of moderate size the quadratic's matrix comes out to rounding
    h = vk._hessian(quad, [0.3, 2.0, -0.5], rel=1e-3)
    np.testing.assert_allclose(h, [[6, 2, 0], [2, -1, 4], [0, 4, 2]], rtol=1e-8, atol=1e-8)
    assert (h == h.T).all()
    assert vk._hessian(lambda x: float(x[0] ** 2), [3.0], rel=0.01).shape == (1, 1)


def test_hessian_passes_on_errors_and_non_finite_values():
    class Boom(Exception):
        pass

    def bad(x):
        raise Boom

    with pytest.raises(Boom):
        vk._hessian(bad, [1.0, 2.0])
    h = vk._hessian(lambda x: math.nan, [1.0, 2.0])
    assert np.isnan(h).all()


# ---- the acceleration factor ----

def test_acceleration_factor_figures():
    assert vk.acceleration_factor("power", 2.0, 100.0, 200.0) == pytest.approx(4.0, rel=1e-14)
    for model in vk.MODELS:
        assert vk.acceleration_factor(model, 3.7, 350.0, 350.0) == 1.0
        assert vk.acceleration_factor(model, 0.0, 300.0, 400.0) == pytest.approx(
            400.0 / 300.0 if model == "eyring" else 1.0, rel=1e-15)
        fwd = vk.acceleration_factor(model, 1500.0 if model != "linear" else 0.02, 320.0, 390.0)
        back = vk.acceleration_factor(model, 1500.0 if model != "linear" else 0.02, 390.0, 320.0)
        assert fwd * back == pytest.approx(1.0, rel=1e-13)
    with pytest.raises(OverflowError):
        vk.acceleration_factor("arrhenius", 1e6, 300.0, 400.0)


@pytest.mark.parametrize("model,b,expected", [
    ("arrhenius", 5000.0, math.exp(5000.0 * (1 / 313.15 - 1 / 398.15))),
    ("power", 5.0, (398.15 / 313.15) ** 5.0),
    ("eyring", 5000.0, 398.15 / 313.15 * math.exp(5000.0 * (1 / 313.15 - 1 / 398.15))),
    ("linear", 0.05, math.exp(0.05 * (313.15 - 398.15))),
])
def test_acceleration_factor_closed_forms(model, b, expected):
    assert vk.acceleration_factor(model, b, 313.15, 398.15) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("model,b,s_use,s_test,key", [
    ("arrhenius", math.nan, 300.0, 400.0, "slope_must_be_finite"),
    ("power", math.inf, 300.0, 400.0, "slope_must_be_finite"),
    ("linear", -math.inf, 300.0, 300.0, "slope_must_be_finite"),
    ("arrhenius", 5000.0, 0.0, 400.0, "stress_must_be_positive"),     # 0 K: 1/S is infinite
    ("eyring", 5000.0, 300.0, 0.0, "stress_must_be_positive"),
    ("eyring", 5000.0, -40.0, 400.0, "stress_must_be_positive"),       # below 0 K
    ("power", 2.0, -100.0, 200.0, "stress_must_be_positive"),         # ln S undefined
    ("power", 2.0, 0.0, 200.0, "stress_must_be_positive"),
    ("arrhenius", 5000.0, math.nan, 400.0, "stress_must_be_positive"),
    ("power", 2.0, 100.0, math.inf, "stress_must_be_positive"),
    ("linear", 0.05, math.nan, 300.0, "stress_must_be_finite"),
    ("linear", 0.05, 300.0, -math.inf, "stress_must_be_finite"),
])
def test_acceleration_factor_refuses_what_has_no_factor(model, b, s_use, s_test, key):
    with refused("estimate.vonnik." + key):
        vk.acceleration_factor(model, b, s_use, s_test)


@pytest.mark.parametrize("b,s_use,s_test", [
    (-0.025, 15.0, 0.0),          # exp(-0.375)
    (0.05, 300.0, -5.0),
    (2.0, -3.0, -1.0),            # exp(-4)
    (-1e-3, 0.0, -250.0),
])
def test_linear_factor_takes_any_finite_stress(b, s_use, s_test):
    # the linear transform x = S is defined everywhere: stresses at or below 0 have a factor
    assert vk.acceleration_factor("linear", b, s_use, s_test) == pytest.approx(math.exp(b * (s_use - s_test)),
                                                                                 rel=1e-15)


@pytest.mark.parametrize("model,b,s_use,s_test,exponent", [
    ("linear", 1000.0, 1.0, 0.0, 1000.0),
    # the exponent is l(s_use) - l(s_test), the locations' difference; where a location alone
    # leaves the double range (b ln S near -5.7e308) it is b (x_use - x_test), which it equals
    ("arrhenius", 1e308, 300.0, 400.0, 1e308 / 300.0 - 1e308 / 400.0),
    ("power", 1e308, 300.0, 400.0, 1e308 * (math.log(400.0) - math.log(300.0))),
    ("arrhenius", 1e6, 300.0, 400.0, 1e6 / 300.0 - 1e6 / 400.0),
])
def test_acceleration_factor_beyond_the_double_range(model, b, s_use, s_test, exponent):
    text = tx("estimate.vonnik.acceleration_factor_beyond_the").format(exponent)
    with pytest.raises(OverflowError, match="^" + re.escape(text) + "$"):
        vk.acceleration_factor(model, b, s_use, s_test)


def test_acceleration_factor_below_the_double_range_is_zero():
    # the factor exp(b (x_use - x_test)) underflows to 0.0 (math.exp's answer), also where each
    # location alone leaves the double range
    assert vk.acceleration_factor("power", -1e308, 300.0, 400.0) == 0.0
    assert vk.acceleration_factor("arrhenius", -1e6, 300.0, 400.0) == math.exp(-1e6 / 300.0 + 1e6 / 400.0) == 0.0
    assert vk.acceleration_factor("linear", 1e308, 300.0, 300.0) == 1.0
