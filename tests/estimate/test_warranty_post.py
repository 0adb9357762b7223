"""Warranty analysis: the analyses of a fitted result (reserve, cohort
outliers, warranty length, maturity)."""
import dataclasses
import math

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.warranty as w
from quorvel.text import tx
from warranty_cases import FAMILIES, RET, SHIP, refusal, twelve_cohorts



@pytest.fixture(scope="module")
def fleet():
    ships, rets = twelve_cohorts()
    return {d: w.analyze_warranty(ships, rets, d) for d in FAMILIES}


# ---- reserve ----

def test_reserve_is_the_priced_forecast(fleet):
    res = fleet["weibull"]
    rows = w.reserve_rows(res, 1)
    assert [r[:4] for r in rows] == res.forecast_rows
    assert [r[4] for r in rows] == list(np.cumsum([r[1] for r in res.forecast_rows]))
    priced = w.reserve_rows(res, cost_claim=37.5)
    assert len(priced) == 4 and type(priced[0][0]) is int
    for (j, e, lo, hi), (pj, pe, plo, phi, _) in zip(res.forecast_rows, priced):
        assert (pj, pe, plo, phi) == (j, e * 37.5, lo * 37.5, hi * 37.5)
    assert priced[-1][4] == pytest.approx(sum(r[1] for r in priced), rel=1e-15)


@pytest.mark.parametrize("cost", [0, -5.0, math.nan, math.inf])
def test_reserve_cost_gate(fleet, cost):
    with pytest.raises(ValueError, match=refusal("estimate.warranty.cost_per_claim_must")):
        w.reserve_rows(fleet["weibull"], cost)


# ---- cohort outliers ----

class FixedF(w.WarrantyResult):
    """A result whose fitted fraction failed is set by hand."""
    F = 0.05

    def cdf(self, t):
        return self.F


def cohort(i, shipped, returns, age=1):
    return w.Cohort(i, float(shipped), [float(r) for r in returns], age, float(shipped) - sum(returns))


def hand_result(cohorts, F=0.05, ci=0.95):
    base = w.analyze_warranty(SHIP, RET)
    res = FixedF(**{f.name: getattr(base, f.name) for f in dataclasses.fields(base)})
    res.cohorts, res.ci = cohorts, ci
    res.F = F
    return res


def test_outlier_band_of_the_worked_cohort():
    res = hand_result([cohort(1, 100, [0]), cohort(2, 100, [1]), cohort(3, 100, [10]), cohort(4, 100, [11])])
    rows = w.batch_outliers(res)
    assert [r.cohort for r in rows] == [1, 2, 3, 4]
    assert all((r.expected, r.lo, r.hi) == (5.0, 1.0, 10.0) for r in rows)
    assert [r.flagged for r in rows] == [True, False, False, True]
    assert rows[2].ratio == 2.0 and rows[0].observed == 0.0
    # Nothing expected: an infinite ratio, with or without returns.
    zero = w.batch_outliers(hand_result([cohort(1, 100, [0]), cohort(2, 100, [3])], F=0.0))
    assert [r.ratio for r in zero] == [math.inf, math.inf]
    # The band takes the whole units of a fractional shipment; expected the shipment.
    frac = w.batch_outliers(hand_result([cohort(1, 100.7, [5])]))[0]
    assert frac.expected == 100.7 * 0.05
    assert (frac.lo, frac.hi) == (stats.binom.ppf(0.025, 100, 0.05), stats.binom.ppf(0.975, 100, 0.05))
    # A band that cannot be formed flags the cohort.
    assert w.batch_outliers(hand_result([cohort(1, 100, [5])], F=math.nan))[0].flagged


@pytest.mark.parametrize("dist", FAMILIES)
def test_outlier_bands_are_scipys_binomial_quantiles(fleet, dist):
    res = fleet[dist]
    rows = w.batch_outliers(res)
    a = 1 - res.ci
    for c, r in zip(res.cohorts, rows):
        F = res.cdf(c.age)
        assert r.cohort == c.index and r.observed == sum(c.returns) and r.expected == c.shipped * F
        assert r.lo == stats.binom.ppf(a / 2, int(c.shipped), F)
        assert r.hi == stats.binom.ppf(1 - a / 2, int(c.shipped), F)
        assert r.flagged == (not (r.lo <= r.observed <= r.hi))


# ---- warranty length ----

def weibull_result(p1=2.0, p2=10.0, cov=((0.01, 0.002), (0.002, 0.004)), dist="weibull"):
    return dataclasses.replace(w.analyze_warranty(SHIP, RET), dist=dist, p1=p1, p2=p2, cov=np.array(cov))


def test_worked_weibull_length():
    res = weibull_result()
    d = w.warranty_length(res, 0.1)
    # 10 (-ln 0.9)^(1/2) = 3.2459 (four decimals).
    assert d.t_w == pytest.approx(3.2459, abs=5e-5) and d.t_w == 10 * (-math.log(0.9)) ** 0.5
    assert (d.target, d.claims_per_1000, d.cost_per_1000) == (0.1, 100.0, 0.0)
    assert w.warranty_length(res, 0.1, 25.0).cost_per_1000 == 2500.0


@pytest.mark.parametrize("target,cost,key", [
    (0.0, 0.0, "estimate.warranty.target_claim_fraction_must"),
    (0.5, 0.0, "estimate.warranty.target_claim_fraction_must"),
    (-0.1, 0.0, "estimate.warranty.target_claim_fraction_must"),
    # A NaN target would give a NaN design.
    (math.nan, 0.0, "estimate.warranty.target_claim_fraction_must"),
    # So would a NaN or infinite cost per claim.
    (0.1, math.nan, "estimate.warranty.cost_per_claim_must"),
    (0.1, -math.inf, "estimate.warranty.cost_per_claim_must"),
    (0.5, math.nan, "estimate.warranty.target_claim_fraction_must"),
])
def test_length_gates(target, cost, key):
    with pytest.raises(ValueError, match=refusal(key)):
        w.warranty_length(weibull_result(), target, cost)


def test_length_edges():
    res = weibull_result()
    assert w.warranty_length(res, 0.4999).t_w == 10 * (-math.log(1 - 0.4999)) ** 0.5
    assert w.warranty_length(res, 0.2, -3.0).cost_per_1000 == pytest.approx(-600.0)
    # A normal law whose quantile at the target is not above 0.
    normal = weibull_result(p1=1.0, p2=5.0, dist="normal")
    with pytest.raises(ValueError, match=refusal("estimate.warranty.the_fitted_normal_places")):
        w.warranty_length(normal, 0.2)
    # A band reaching below 0 is clipped there; the upper end is t_w + h.
    wide = weibull_result(p1=10.0, p2=5.0, cov=((25.0, 0.0), (0.0, 0.01)), dist="normal")
    d = w.warranty_length(wide, 0.2)
    h = stats.norm.ppf(0.975) * math.sqrt(25.0 + (5.0 * stats.norm.ppf(0.2)) ** 2 * 0.01)
    assert d.t_lo == 0.0 and d.t_hi == pytest.approx(d.t_w + h, rel=1e-14)
    # The exponential's band rests on the scale's variance alone.
    e1 = weibull_result(p1=1.0, p2=30.0, cov=((0.0, 0.0), (0.0, 0.02)), dist="exponential")
    assert w.warranty_length(e1, 0.1).t_hi == pytest.approx(
        30 * -math.log(0.9) * math.exp(stats.norm.ppf(0.975) * math.sqrt(0.02)), rel=1e-14)


def ref_length(res, q):
    """t_w by scipy's quantiles and the delta method with a numeric
    gradient of ln t_w (t_w for the normal) on the internal vector."""
    dist = res.dist

    def tw(x):
        a, b = x
        if dist == "weibull":
            return stats.weibull_min.ppf(q, math.exp(a), scale=math.exp(b))
        if dist == "exponential":
            return stats.expon.ppf(q, scale=math.exp(b))
        if dist == "loglogistic":
            return stats.fisk.ppf(q, math.exp(a), scale=math.exp(b))
        if dist == "gamma":
            return stats.gamma.ppf(q, math.exp(a), scale=math.exp(b))
        if dist == "normal":
            return stats.norm.ppf(q, a, math.exp(b))
        return stats.lognorm.ppf(q, math.exp(b), scale=math.exp(a))

    x = np.array([res.p1 if dist in ("normal", "lognormal") else math.log(res.p1), math.log(res.p2)])
    f = (lambda v: tw(v)) if dist == "normal" else (lambda v: math.log(tw(v)))  # noqa: E731
    g = np.zeros(2)
    for i in range(2):
        step = np.zeros(2)
        step[i] = 1e-6 * max(abs(x[i]), 1.0)
        g[i] = (f(x + step) - f(x - step)) / (2 * step[i])
    t = tw(x)
    h = stats.norm.ppf(0.5 + res.ci / 2) * math.sqrt(max(g @ res.cov @ g, 0.0))
    if dist == "normal":
        return t, max(t - h, 0.0), t + h
    return t, t * math.exp(-h), t * math.exp(h)


@pytest.mark.parametrize("dist", FAMILIES)
@pytest.mark.parametrize("q", [0.01, 0.1, 0.3])
def test_length_bands_against_the_delta_method(fleet, dist, q):
    res = fleet[dist]
    if dist == "normal" and stats.norm.ppf(q, res.p1, res.p2) <= 0:
        pytest.skip("the normal fit puts this target before time 0")
    d = w.warranty_length(res, q)
    t, lo, hi = ref_length(res, q)
    assert d.t_w == pytest.approx(t, rel=1e-9)
    assert (d.t_lo, d.t_hi) == pytest.approx((lo, hi), rel=1e-6)
    if dist != "normal":
        assert d.t_lo * d.t_hi == pytest.approx(d.t_w ** 2, rel=1e-12)


@pytest.mark.parametrize("q", [5e-324, 1e-300, 1e-20, 1e-8])
def test_length_of_a_tiny_target(fleet, q):
    # 1 - q rounds to 1 below 1.1e-16 and ln(-ln(1 - q)) had no value ("math
    # domain error"); -ln(1 - q) is q to double precision there.
    for dist in ("weibull", "exponential"):
        res = fleet[dist]
        d = w.warranty_length(res, q)
        want = math.exp(math.log(res.p2) + math.log(-math.log1p(-q)) / res.p1)
        assert d.t_w == pytest.approx(want, rel=1e-12, abs=1e-320)
        assert d.t_lo <= d.t_w <= d.t_hi and math.isfinite(d.t_hi)
    # A gamma law of shape 0.5: its quantile underflows to 0 below q = 1e-300
    # or so, and the band's gradient then comes from the lower tail's law
    # P(k, x) = x^k / Gamma(k + 1), whose ln x is (ln q + ln Gamma(k + 1)) / k.
    res = dataclasses.replace(fleet["gamma"], p1=0.5)
    d = w.warranty_length(res, q)
    assert d.t_w == pytest.approx(stats.gamma.ppf(q, 0.5, scale=res.p2), rel=1e-9, abs=1e-320)
    assert 0.0 <= d.t_lo <= d.t_w <= d.t_hi and math.isfinite(d.t_hi)


def test_analyses_of_an_object_that_is_no_result(fleet):
    # Another object where a result is read: a TypeError naming the parameter
    # (AttributeError "'list' object has no attribute 'dist'" before).
    calls = [("res", lambda r: w.reserve_rows(r, 10.0)), ("res", w.batch_outliers),
             ("res", lambda r: w.warranty_length(r, 0.1)), ("res", w.maturity), ("res", w.warranty_trust),
             ("self", lambda r: w.WarrantyResult.cdf(r, 2.0))]
    for name, call in calls:
        for bad in ([], 0.5, "abc", np.array([1.0, 2.0])):
            with pytest.raises(TypeError, match=f"^{name} must be a WarrantyResult, not "):
                call(bad)
    with pytest.raises(TypeError, match="^a cohort must be a Cohort, not NoneType \\(it has no field 'age'\\)$"):
        w._pool_intervals([fleet["weibull"].cohorts[0], None])


# ---- maturity ----

def test_maturity():
    res = w.analyze_warranty(SHIP, RET)
    m = w.maturity(res)
    assert list(m) == ["frac_failed", "oldest_age", "f_oldest"]
    assert m == {"frac_failed": 9 / 180, "oldest_age": 2, "f_oldest": res.cdf(2)}
    one = dataclasses.replace(res, cohorts=res.cohorts[1:])
    assert w.maturity(one)["oldest_age"] == 1


def test_outlier_band_refuses_shipments_beyond_exact_counts():
    # scipy's binomial quantile gives NaN at 1e17 units and does not return
    # at 1e18; counts above 2^53 are not exact in a double anyway.
    cap = 2**53
    ok = w.batch_outliers(hand_result([cohort(1, float(cap), [5])]))
    assert len(ok) == 1
    with pytest.raises(ValueError) as err:
        w.batch_outliers(hand_result([cohort(1, 100, [5]), cohort(2, 1e18, [5])]))
    assert str(err.value) == tx("estimate.warranty.shipment_too_large_for_band").format(2, cap)
