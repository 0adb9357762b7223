"""The life model far in its tails and at quantiles near 0 and 1: survival,
density and hazard of every kind against 60-digit references (mpmath), and
B-lives, times at small reliabilities and B-life bounds against the same."""
import math

import mpmath as mp
import numpy as np
import pytest
from scipy import special

from quorvel.estimate.durnop import Durnop

mp.mp.dps = 60
NORMAL_MIN = 2.2250738585072014e-308


def exact(kind, p, t):
    """(R, f, h) of the law at the double t, in 60-digit arithmetic."""
    with mp.workdps(60):
        t = mp.mpf(t)
        if kind == "exponential":
            lam = mp.mpf(p["lambda"])
            R, h = mp.exp(-lam * t), lam
        elif kind in ("weibull", "lindhove"):
            b, e = mp.mpf(p["beta"]), mp.mpf(p["eta"])
            x = (t - mp.mpf(p.get("gamma", 0.0))) / e
            R, h = mp.exp(-x ** b), b / e * x ** (b - 1)
        elif kind == "lognormal":
            mu, s = mp.mpf(p["mu"]), mp.mpf(p["sigma"])
            z = (mp.log(t) - mu) / s
            R = mp.ncdf(-z)
            h = mp.npdf(z) / (s * t) / R
        elif kind == "gamma":
            k, th = mp.mpf(p["k"]), mp.mpf(p["theta"])
            x = t / th
            R = mp.gammainc(k, x, mp.inf, regularized=True)
            h = mp.exp((k - 1) * mp.log(x) - x - mp.loggamma(k)) / th / R
        elif kind == "sev":
            z = (t - p["mu"]) / mp.mpf(p["sigma"])
            R, h = mp.exp(-mp.exp(z)), mp.exp(z) / p["sigma"]
        elif kind == "logistic":
            z = (t - p["mu"]) / mp.mpf(p["s"])
            R, h = 1 / (1 + mp.exp(z)), 1 / (p["s"] * (1 + mp.exp(-z)))
        elif kind == "loglogistic":
            z = (mp.log(t) - p["mu"]) / mp.mpf(p["s"])
            R, h = 1 / (1 + mp.exp(z)), 1 / (p["s"] * t * (1 + mp.exp(-z)))
        else:  # nonconst
            a, b, c = (mp.mpf(p[n]) for n in "abc")
            n_s = a * t * t + b * t + c
            R, h = n_s / c, -(2 * a * t + b) / n_s
        return R, h * R, h


def close(got, ref, rel):
    """got within rel of the 60-digit ref where ref is a normal double; a ref
    below the normal doubles is met by 0 or a value that close to it."""
    if abs(ref) < NORMAL_MIN:
        return abs(got - ref) <= 1e-310
    return abs(mp.mpf(got) - ref) <= rel * abs(ref)


# Ages from the body of each law to far past where R underflows: (t/eta)^beta
# up to 1e200, z of the lognormal to 600 (R 0 from z = 38.5), gamma ages to
# 10^10 scales, and the kinds whose hazard had a closed form already.
TAIL_CASES = [
    ("exponential", {"lambda": 0.01}, [1e2, 7.0e4, 7.08e4, 7.4e4, 7.5e4, 1e6, 1e300]),
    ("weibull", {"beta": 2.7, "eta": 310.0}, [310.0 * x ** (1 / 2.7) for x in (1, 50, 700, 708, 720, 744, 900, 1e4, 1e200)]),
    ("weibull", {"beta": 0.5, "eta": 10.0}, [10.0 * x ** 2 for x in (1, 50, 700, 720, 900, 1e5)]),
    ("lindhove", {"beta": 1.8, "eta": 200.0, "gamma": 50.0},
     [50.0 + 200.0 * x ** (1 / 1.8) for x in (1, 300, 700, 720, 900, 1e4)]),
    ("lognormal", {"mu": 5.0, "sigma": 1.0},
     [math.exp(5.0 + z) for z in (0.5, 2, 5, 8, 8.3, 12, 20, 30, 37, 38, 39, 45, 100, 600)]),
    ("lognormal", {"mu": 2.0, "sigma": 2.5}, [math.exp(2.0 + 2.5 * z) for z in (1, 8, 20, 37, 40, 60, 280)]),
    ("gamma", {"k": 2.0, "theta": 100.0}, [100.0 * x for x in (1, 30, 300, 700, 708, 720, 750, 1e4, 1e10)]),
    ("gamma", {"k": 0.3, "theta": 5.0}, [5.0 * x for x in (1, 300, 700, 710, 720, 760, 1e6)]),
    ("gamma", {"k": 40.0, "theta": 1.0}, [40.0, 300.0, 700.0, 800.0, 900.0, 1e5]),
    ("sev", {"mu": 100.0, "sigma": 10.0}, [100.0, 110.0, 150.0, 165.0, 170.0]),
    ("logistic", {"mu": 100.0, "s": 10.0}, [110.0, 400.0, 7100.0, 7600.0]),
    ("loglogistic", {"mu": 3.0, "s": 0.5}, [math.exp(3.0 + 0.5 * z) for z in (1, 30, 700, 750)]),
    ("nonconst", {"a": 0.0, "b": -1.0, "c": 100.0, "t_stop": 100.0}, [10.0, 90.0, 99.9, 99.999]),
]


@pytest.mark.parametrize("kind, params, ages", TAIL_CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(TAIL_CASES)])
def test_tails_against_sixty_digit_references(kind, params, ages):
    # The hazard is finite wherever the law's is and carries its digits; it
    # was +inf wherever R had underflowed (or the lognormal's 1 - Phi(z)
    # had rounded to 0 from z = 8.3 on), and 7 % off at z = 8. R and f keep
    # the digits their own conditioning leaves: an error in ln R of a few
    # units in its last place (the age itself is a double).
    m = Durnop(kind, params, 1.0)
    for t in ages:
        R, f, h = exact(kind, params, t)
        spread = 4e-16 * max(1.0, float(abs(mp.log(R)))) if R > 0 else 0.0
        assert close(m.reliability(t), R, spread), (t, m.reliability(t), R)
        # (the gamma density's exponent (k - 1) ln x - x - ln Gamma(k) costs
        # it a few units in the last place of that exponent at large k)
        assert close(m.pdf(t), f, spread + 5e-14), (t, m.pdf(t), f)
        assert close(m.hazard(t), h, 1e-13), (t, m.hazard(t), h)


def exact_cdf(kind, p, t):
    """F(t) of the law at the double t, in 60-digit arithmetic from its left
    tail (no 1 - R, which would need the digits R carries below 1)."""
    with mp.workdps(60):
        t = mp.mpf(t)
        if kind == "exponential":
            return -mp.expm1(-mp.mpf(p["lambda"]) * t)
        if kind in ("weibull", "lindhove"):
            x = (t - mp.mpf(p.get("gamma", 0.0))) / mp.mpf(p["eta"])
            return -mp.expm1(-x ** mp.mpf(p["beta"]))
        if kind == "lognormal":
            return mp.ncdf((mp.log(t) - p["mu"]) / mp.mpf(p["sigma"]))
        if kind == "gamma":
            return mp.gammainc(mp.mpf(p["k"]), 0, t / mp.mpf(p["theta"]), regularized=True)
        if kind == "sev":
            return -mp.expm1(-mp.exp((t - p["mu"]) / mp.mpf(p["sigma"])))
        if kind in ("logistic", "loglogistic"):
            z = ((t if kind == "logistic" else mp.log(t)) - p["mu"]) / mp.mpf(p["s"])
            return 1 / (1 + mp.exp(-z))
        a, b, c = (mp.mpf(p[n]) for n in "abc")  # nonconst
        return -(a * t + b) * t / c


@pytest.mark.parametrize("kind, params, t", [
    # the laws: F was 1 - R, 1.11e-16 for 1e-16 and 0.0 for 1.59e-19
    ("weibull", {"beta": 8.0, "eta": 1e4}, 100.0),
    ("gamma", {"k": 20.0, "theta": 1e7}, 1e7),
    # high-reliability scales: rates of 1e-10 .. 1e-5 per hour, ages from a
    # second to decades
    ("exponential", {"lambda": 1e-9}, 1 / 3600),
    ("exponential", {"lambda": 1e-10}, 8760.0 * 30),
    ("weibull", {"beta": 1.5, "eta": 1e9}, 1 / 3600),
    ("weibull", {"beta": 0.5, "eta": 1e10}, 1e-3),
    ("lindhove", {"beta": 2.0, "eta": 1e6, "gamma": 100.0}, 100.5),
    ("lognormal", {"mu": 16.0, "sigma": 0.8}, 8760.0),
    ("gamma", {"k": 2.0, "theta": 1e8}, 24.0),
    ("gamma", {"k": 0.5, "theta": 1e9}, 1 / 60),
    ("sev", {"mu": 1e5, "sigma": 2e3}, 8760.0),
    ("logistic", {"mu": 1e5, "s": 1e3}, 100.0),
    ("loglogistic", {"mu": 12.0, "s": 0.3}, 1.0),
    ("nonconst", {"a": 0.0, "b": -1e-6, "c": 1.0, "t_stop": 1e6}, 1e-4),
    ("nonconst", {"a": 1e-13, "b": -1e-6, "c": 5.0, "t_stop": 1e6}, 0.25),
])
def test_small_unreliabilities_keep_their_digits(kind, params, t):
    m = Durnop(kind, params, 1.0)
    F = exact_cdf(kind, params, t)
    assert 1e-60 < F < 1e-4
    assert float(abs(mp.mpf(m.cdf(t)) / F - 1)) <= 1e-13, (m.cdf(t), F)


@pytest.mark.parametrize("kind, params, t", [
    # ages at the bottom of the doubles, on scales where t / theta is not a
    # normal double: gammainc(k, t / theta) read 0 for 7.9e-163 and kept
    # only what was left of the subnormal ratio (8e-6 off at 1.4e-284)
    ("gamma", {"k": 0.5, "theta": 10.0}, 5e-324),
    ("gamma", {"k": 0.5, "theta": 1e9}, 1e-300),
    ("gamma", {"k": 0.888, "theta": 1.76}, 3.59e-320),
    # a subnormal F itself keeps its value (gammainc flushed it to 0)
    ("gamma", {"k": 2.2, "theta": 5e6}, 2.3e-137),
    ("weibull", {"beta": 0.5, "eta": 1e9}, 5e-324),
    ("lognormal", {"mu": 5.0, "sigma": 30.0}, 1e-300),
    ("loglogistic", {"mu": 3.0, "s": 3.0}, 5e-324),
])
def test_unreliabilities_at_ages_at_the_bottom_of_the_doubles(kind, params, t):
    m = Durnop(kind, params, 1.0)
    F = exact_cdf(kind, params, t)
    if F >= mp.mpf(2.2250738585072014e-308):
        assert float(abs(mp.mpf(m.cdf(t)) / F - 1)) <= 1e-13, (m.cdf(t), F)
    else:
        assert m.cdf(t) == float(F), (m.cdf(t), F)  # to the nearest subnormal


@pytest.mark.parametrize("model, t, h", [
    # the issue's cases; the references are the laws' own hazards
    (Durnop("exponential", {"lambda": 0.01}, 1.0), 75000.0, 0.01),
    (Durnop("weibull", {"beta": 2.7, "eta": 310.0}, 2.7), 310.0 * 900 ** (1 / 2.7),
     2.7 / 310.0 * 900 ** (1.7 / 2.7)),
    (Durnop("gamma", {"k": 2.0, "theta": 100.0}, 2.0), 75000.0, float(exact("gamma", {"k": 2.0, "theta": 100.0}, 75000.0)[2])),
    (Durnop("lognormal", {"mu": 5.0, "sigma": 1.0}, float("nan")), math.exp(13.3),
     float(exact("lognormal", {"mu": 5.0, "sigma": 1.0}, math.exp(13.3))[2])),
])
def test_hazard_is_finite_where_the_survival_underflows(model, t, h):
    assert model.hazard(t) == pytest.approx(h, rel=1e-13)


def test_lognormal_upper_tail_survival():
    m = Durnop("lognormal", {"mu": 5.0, "sigma": 1.0}, float("nan"))
    # ln T normal: R(e^13.3) = Q(8.3) = 5.2e-17, once 0
    assert m.reliability(math.exp(13.3)) == pytest.approx(special.ndtr(-8.3), rel=1e-13)
    assert m.hazard(math.exp(13.3)) == pytest.approx(1.41e-5, rel=1e-3)
    # cdf stays 1 - R bit for bit
    assert m.cdf(math.exp(13.3)) == 1.0 - m.reliability(math.exp(13.3))


def test_overriding_methods_keep_the_quotient():
    # A caller's own reliability is the law the hazard divides by: where it
    # gives 0 the hazard is +inf, as before; a plain record of the same law
    # answers its finite hazard.
    class Worn(Durnop):
        def reliability(self, t):
            return 0.0 if t > 100.0 else super().reliability(t)

    worn = Worn("exponential", {"lambda": 0.01}, 1.0)
    assert worn.hazard(200.0) == math.inf
    assert worn.hazard(50.0) == pytest.approx(0.01, rel=1e-15)
    assert Durnop("exponential", {"lambda": 0.01}, 1.0).hazard(200.0) == 0.01


@pytest.mark.parametrize("kind, params, ages", [
    # R = 1 / (1 + e^z) from z = 700 (a normal R) past 709.78 (where e^z
    # overflows) to 745 (below half the smallest double)
    ("loglogistic", {"mu": 0.0, "s": 0.955}, [1e290, 1e295, 1e300, 1e305, 1e307, 1.7e308]),
    ("loglogistic", {"mu": -400.0, "s": 0.5}, [math.exp(-400.0 + 0.5 * z) for z in (700, 709, 712, 730, 744, 745.5)]),
    ("logistic", {"mu": 0.0, "s": 1.0}, [700.0, 708.5, 709.9, 715.0, 730.0, 744.0, 744.4, 745.2]),
])
def test_logistic_survival_keeps_the_subnormal_range(kind, params, ages):
    # Beyond about 709.78 the survival once flushed to 0 (below about 5.6e-309)
    # where the other laws give the subnormal value: it is now within half a
    # unit of the smallest double of the 60-digit value (and the rounding of
    # z carries into a normal R as |z| ulps).
    m = Durnop(kind, params, 1.0)
    for t in ages:
        R = exact(kind, params, t)[0]
        got = m.reliability(t)
        assert abs(mp.mpf(got) - R) <= mp.mpf(2) ** -1075 + 4e-16 * float(abs(mp.log(R))) * R, (t, got, R)
        assert m.cdf(t) == 1.0 - got
        assert close(m.hazard(t), exact(kind, params, t)[2], 1e-13)


def test_loglogistic_band_keeps_the_subnormal_range():
    # The reliability band of a loglogistic fit is the same logistic survival
    # at zt -+ z se: its lower end keeps its subnormal value too.
    from quorvel.estimate import durnop, kestrune

    r = kestrune.fit_loglogistic_analysis([10.0, 20.0, 30.0, 45.0, 60.0, 80.0])
    c, zc = r.cov, durnop.z_of(r.ci_level)
    seen = 0
    for ln_t in np.arange(170.0, 200.0, 0.25):
        t = math.exp(ln_t)
        with mp.workdps(60):
            zt = (mp.log(t) - r.mu) / r.s
            se = mp.sqrt(c[0][0] / r.s ** 2 + zt ** 2 * c[1][1] + 2 * zt * c[0][1] / r.s)
            lo = 1 / (1 + mp.exp(zt + zc * se))
        if not 0 < lo < NORMAL_MIN:
            continue
        seen += 1
        got = r.r_band(t)[0]
        assert abs(mp.mpf(got) - lo) <= mp.mpf(2) ** -1075 + 1e-13 * lo, (t, got, lo)
    assert seen > 5


# ---------------------------------------------------------------- quantiles

def quantile(kind, p, q, r):
    """The age where F = q and R = r (q + r = 1, both exact in mpmath)."""
    from scipy import special as sc
    with mp.workdps(60):
        q, r = mp.mpf(q), mp.mpf(r)
        H = -mp.log(r)
        if kind == "exponential":
            return H / p["lambda"]
        if kind in ("weibull", "lindhove"):
            return p.get("gamma", 0.0) + p["eta"] * H ** (1 / mp.mpf(p["beta"]))
        if kind == "sev":
            return p["mu"] + p["sigma"] * mp.log(H)
        if kind == "logistic":
            return p["mu"] + p["s"] * mp.log(q / r)
        if kind == "loglogistic":
            return mp.exp(p["mu"] + p["s"] * mp.log(q / r))
        if kind == "nonconst":
            a, b, c = (mp.mpf(p[n]) for n in "abc")
            if a == 0:
                return -c * q / b
            D = b * b - 4 * a * c * q
            return min(x for x in ((-b - mp.sqrt(D)) / (2 * a), (-b + mp.sqrt(D)) / (2 * a)) if x > 0)
        # lognormal and gamma: Newton's steps on ln F = ln q (or ln R = ln r)
        # from scipy's double quantile
        if kind == "lognormal":
            if q < 0.5:
                z = mp.mpf(sc.ndtri(float(q)))
                for _ in range(8):
                    z -= (mp.log(mp.ncdf(z)) - mp.log(q)) * mp.ncdf(z) / mp.npdf(z)
            else:
                z = mp.mpf(-sc.ndtri(float(r)))
                for _ in range(8):
                    z += (mp.log(mp.ncdf(-z)) - mp.log(r)) * mp.ncdf(-z) / mp.npdf(z)
            return mp.exp(p["mu"] + p["sigma"] * z)
        k = mp.mpf(p["k"])

        def density(x):
            return mp.exp((k - 1) * mp.log(x) - x - mp.loggamma(k))
        if q < 0.5:
            x = mp.mpf(sc.gammaincinv(float(k), float(q)))
            for _ in range(8):
                P = mp.gammainc(k, 0, x, regularized=True)
                x -= (mp.log(P) - mp.log(q)) * P / density(x)
        else:
            x = mp.mpf(sc.gammainccinv(float(k), float(r)))
            for _ in range(8):
                Q = mp.gammainc(k, x, mp.inf, regularized=True)
                x += (mp.log(Q) - mp.log(r)) * Q / density(x)
        return p["theta"] * x


QUANTILE_LAWS = [
    ("exponential", {"lambda": 0.002}),
    ("weibull", {"beta": 2.7, "eta": 310.0}),
    ("weibull", {"beta": 0.6, "eta": 1e4}),
    ("lindhove", {"beta": 1.8, "eta": 200.0, "gamma": 50.0}),
    ("lognormal", {"mu": 5.0, "sigma": 1.2}),
    ("gamma", {"k": 2.0, "theta": 100.0}),
    ("gamma", {"k": 0.4, "theta": 30.0}),
    ("sev", {"mu": 1000.0, "sigma": 50.0}),
    ("logistic", {"mu": 1000.0, "s": 40.0}),
    ("loglogistic", {"mu": 6.0, "s": 0.4}),
    ("nonconst", {"a": 0.01, "b": -2.0, "c": 100.0, "t_stop": 100.0}),
    ("nonconst", {"a": 0.0, "b": -1.0, "c": 100.0, "t_stop": 100.0}),
]


@pytest.mark.parametrize("kind, params", QUANTILE_LAWS, ids=[f"{k}-{i}" for i, (k, _) in enumerate(QUANTILE_LAWS)])
def test_b_lives_of_small_and_large_fractions(kind, params):
    # b_life(q) once went through 1 - q, which keeps the digits of q only
    # down to 1e-16: 4e-8 to 5e-7 off at q = 1e-10, 1e-3 at q = 1e-15.
    m = Durnop(kind, params, 1.0)
    for q in (1e-15, 1e-10, 1e-6, 0.1, 0.5, 0.9, 1 - 1e-6):
        with mp.workdps(400):
            r = 1 - mp.mpf(q)
        assert float(abs(mp.mpf(m.b_life(q)) / quantile(kind, params, q, r) - 1)) <= 1e-13, q


@pytest.mark.parametrize("kind, params", [c for c in QUANTILE_LAWS if c[0] != "nonconst"],
                         ids=[k for k, _ in QUANTILE_LAWS if k != "nonconst"])
def test_times_at_small_reliabilities(kind, params):
    # the lognormal and gamma quantiles once read 1 - r, +inf for r below 1e-16
    m = Durnop(kind, params, 1.0)
    for r in (1e-300, 1e-20, 1e-6, 0.3, 1 - 1e-9):
        with mp.workdps(400):
            q = 1 - mp.mpf(r)
        # (the loglogistic's exponent s ln(q / r) near 276 at r = 1e-300 costs
        # its exponential a few hundred units in the last place)
        assert float(abs(mp.mpf(m.time_at_reliability(r)) / quantile(kind, params, q, r) - 1)) <= 1e-13, r


@pytest.mark.parametrize("kind, params", [c for c in QUANTILE_LAWS if c[0] != "nonconst"],
                         ids=[k for k, _ in QUANTILE_LAWS if k != "nonconst"])
def test_times_at_subnormal_reliabilities(kind, params):
    # the logistic quantiles formed q / r, which overflows at r = 5e-324:
    # +inf for an age some 745 scale units past the location
    m = Durnop(kind, params, 1.0)
    for r in (5e-324, 1e-310, 2.2250738585072014e-308):
        with mp.workdps(400):
            q = 1 - mp.mpf(r)
        assert float(abs(mp.mpf(m.time_at_reliability(r)) / quantile(kind, params, q, r) - 1)) <= 1e-13, r


def test_b_life_bounds_of_small_fractions():
    # the delta-method bounds read y = ln(-ln(1 - q)) and -ln(1 - q): from
    # log1p(-q) at small q
    q = 1e-10
    weib = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0, cov=[[0.04, 0.0], [0.0, 25.0]])
    with mp.workdps(60):
        H = -mp.log1p(-mp.mpf(q))
        y = mp.log(H)
        var = (y / 4) ** 2 * mp.mpf(0.04) + mp.mpf(25.0) / 100 ** 2
        w = mp.mpf(special.ndtri(0.975)) * mp.sqrt(var)
        B = 100 * mp.sqrt(H)
        ref = (B * mp.exp(-w), B * mp.exp(w))
    lo, hi = weib.b_life_ci(q)
    assert float(abs(lo / ref[0] - 1)) <= 1e-13 and float(abs(hi / ref[1] - 1)) <= 1e-13
    expo = Durnop("exponential", {"lambda": 0.002}, 1.0, ci={"lambda": (0.001, 0.004)})
    lo, hi = expo.b_life_ci(q)
    assert float(abs(lo / (H / mp.mpf(0.004)) - 1)) <= 1e-15 and float(abs(hi / (H / mp.mpf(0.001)) - 1)) <= 1e-15


def test_fractions_whose_complement_rounds_to_one_are_still_refused():
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    with pytest.raises(ValueError):
        m.b_life(1e-17)
    assert m.b_life(1e-16) == pytest.approx(100.0 * math.sqrt(1e-16), rel=1e-14)


# ------------------------------------- scales far from the age (2^+-500 units)

def test_gamma_survival_where_the_age_over_the_scale_underflows():
    # t / theta rounds to 0 at an age of 5e-324 on a scale of 20: gammaincc
    # of it answered R = 1 where a shape of 0.0345 leaves F = 6.4e-12
    for k, theta, t in ((0.0345068324402863, 20.63017834700055, 5e-324), (0.01, 1e10, 1e-300),
                        (0.005, 3.0, 1e-310)):
        m = Durnop("gamma", {"k": k, "theta": theta}, k)
        R = exact("gamma", {"k": k, "theta": theta}, t)[0]
        assert R < 1 - 1e-12
        assert float(abs(mp.mpf(m.reliability(t)) / R - 1)) <= 1e-15, (k, theta, t)


def test_far_tail_hazards_converge_and_keep_their_digits():
    # The continued fraction of the gamma tail stopped only at a factor
    # within 1e-16 of 1, which a factor of 1 + 2^-52 never meets: 10000
    # steps of rounding made h(1e50) 2.2e-12 off 1/theta (and 100 times
    # slower). The loglogistic hazard at an age of 5e-324 formed s t as a
    # subnormal: 20 % off.
    k, theta = 30.01173243269437, 2.168568922845604
    m = Durnop("gamma", {"k": k, "theta": theta}, k)
    for t in (1e20, 1e50, 1e200, 1.7e308):
        # h = 1/theta / (1 + (k - 1)/x + ...), x = t/theta: 1/theta in doubles
        assert m.hazard(t) == pytest.approx(1 / theta, rel=2e-16), t
    params = {"mu": 14.79907954485925, "s": 1.485461243686944}
    for t in (5e-324, 1e-320, 1e-310):
        h = exact("loglogistic", params, t)[2]
        assert float(abs(mp.mpf(Durnop("loglogistic", params, 1.0).hazard(t)) / h - 1)) <= 1e-13, t


def test_exponential_density_of_a_high_rate_keeps_its_value():
    # lambda e^(-lambda t) with e^(-lambda t) below the normal doubles: the
    # density was 0.0 (or a subnormal's few digits) where it is 1.8e-301
    for lam, t in ((3.1608759829773396e115, 3.03215594965404e-113), (1e300, 7.1e-298)):
        f = exact("exponential", {"lambda": lam}, t)[1]
        got = Durnop("exponential", {"lambda": lam}, 1.0).pdf(t)
        assert f > NORMAL_MIN and float(abs(mp.mpf(got) / f - 1)) <= 1e-13, (lam, t, got, f)


def gamma_lower_quantile(k, theta, q):
    """theta x with P(k, x) = q, 60 digits, by Newton's steps on ln P from
    the lower tail's first term x^k / Gamma(k + 1) = q."""
    with mp.workdps(60):
        k, q = mp.mpf(k), mp.mpf(q)
        x = (q * mp.gamma(k + 1)) ** (1 / k)
        for _ in range(8):
            P = mp.gammainc(k, 0, x, regularized=True)
            x -= (mp.log(P) - mp.log(q)) * P / mp.exp((k - 1) * mp.log(x) - x - mp.loggamma(k))
        return theta * x


@pytest.mark.parametrize("kind, params, q", [
    # (-ln(1 - q))^(1/beta) of 1e-320 (a subnormal) times a scale of 1e300:
    # 1.1e-5 off; with the scale 2^400, 1.6e-13 through logarithms alone
    ("weibull", {"beta": 0.05, "eta": 1e300}, 1e-16),
    ("weibull", {"beta": 0.05, "eta": 2.0 ** 400}, 1.1e-16),
    ("lindhove", {"beta": 0.05, "eta": 1e300, "gamma": 0.0}, 1e-16),
    # a power past the largest double on a scale of 1e-300
    ("weibull", {"beta": 0.004, "eta": 1e-300}, 1 - 1e-9),
    # the gamma quantile P^-1(k, q) of 1e-326 rounds to 0: B-life 0.0 for
    # 5.7e-178 on a scale of 3.5e149
    ("gamma", {"k": 0.04899567340172735, "theta": 3.5213808318190688e149}, 1e-16),
    ("gamma", {"k": 0.02, "theta": 1e250}, 1e-10),
])
def test_b_lives_whose_power_or_ratio_leaves_the_doubles(kind, params, q):
    m = Durnop(kind, params, 1.0)
    if kind == "gamma":
        ref = gamma_lower_quantile(params["k"], params["theta"], q)
    else:
        with mp.workdps(400):
            r = 1 - mp.mpf(q)
        ref = quantile(kind, params, q, r)
    assert NORMAL_MIN < ref < 1e308
    # (the exponents 1/beta = 20 and 1/k = 20.4 carry the rounding of
    # ln(1e-16) into the age as some 750 units of its last place)
    tol = 5e-14 if kind != "gamma" else 3e-13
    assert float(abs(mp.mpf(m.b_life(q)) / ref - 1)) <= tol, (m.b_life(q), ref)
