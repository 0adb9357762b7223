"""Warranty analysis: the fit of the six families to a triangle, the
covariance, the return forecast with its band, the next-period detail and
the cautions."""
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.warranty as w
from quorvel.text import tx
from warranty_cases import FAMILIES, RET, SHIP, refusal, twelve_cohorts



# ---- an independent grouped maximum likelihood, written with scipy ----

def law(dist, th):
    """scipy's distribution of a family at its internal vector."""
    a, b = th
    if dist == "weibull":
        return stats.weibull_min(math.exp(a), scale=math.exp(b))
    if dist == "exponential":
        return stats.expon(scale=math.exp(b))
    if dist == "lognormal":
        return stats.lognorm(math.exp(b), scale=math.exp(a))
    if dist == "normal":
        return stats.norm(a, math.exp(b))
    if dist == "gamma":
        return stats.gamma(math.exp(a), scale=math.exp(b))
    return stats.fisk(math.exp(a), scale=math.exp(b))


def ref_negll(dist, rows, th):
    d = law(dist, th)
    total = 0.0
    for a, b, f, c in rows:
        if not (f or c):
            continue
        Fa = d.cdf(a) if (a > 0 or dist == "normal") else 0.0
        Fb = d.cdf(b)
        if f:
            p = Fb - Fa
            if not p > 0:
                return 1e12
            total += f * math.log(p)
        if c:
            s = d.sf(b) if dist == "lognormal" else 1.0 - Fb
            if not s > 0:
                return 1e12
            total += c * math.log(s)
    return -total


def ref_hessian(fun, x, rel=1e-4):
    h = [rel * max(abs(v), 1.0) for v in x]
    n = len(x)
    H = np.zeros((n, n))
    for i in range(n):
        for j in range(i, n):
            ei = np.zeros(n)
            ej = np.zeros(n)
            ei[i] = h[i]
            ej[j] = h[j]
            v = (fun(x + ei + ej) - fun(x + ei - ej) - fun(x - ei + ej) + fun(x - ei - ej)) / (4 * h[i] * h[j])
            H[i, j] = H[j, i] = v
    return H


def ref_fit(dist, rows, start):
    """Maximum likelihood by Nelder-Mead from a start of the test's own,
    restarted at its optimum, then the delta method on the internal vector."""
    if dist == "exponential":
        f1 = lambda v: ref_negll(dist, rows, (0.0, v[0]))  # noqa: E731
        x = np.array([start[1]])
        for _ in range(3):
            x = optimize.minimize(f1, x, method="Nelder-Mead",
                                  options={"xatol": 1e-12, "fatol": 1e-12, "maxiter": 40000}).x
        th = x[0]
        h = 1e-4 * max(abs(th), 1.0)
        c = (f1([th + h]) - 2 * f1([th]) + f1([th - h])) / h ** 2
        return np.array([0.0, th]), -f1([th]), np.array([[0.0, 0.0], [0.0, 1 / c]])
    f = lambda v: ref_negll(dist, rows, v)  # noqa: E731
    x = np.array(start, dtype=float)
    for _ in range(3):
        x = optimize.minimize(f, x, method="Nelder-Mead",
                              options={"xatol": 1e-12, "fatol": 1e-12, "maxiter": 40000}).x
    return x, -f(x), np.linalg.inv(ref_hessian(f, x))


def ref_forecast(dist, cohorts, x, cov, horizon, ci):
    def total_at(th, j):
        d = law(dist, th)
        F = (lambda t: d.cdf(t)) if dist == "normal" else (lambda t: d.cdf(t) if t > 0 else 0.0)
        tot = 0.0
        for age, in_field in cohorts:
            R = 1.0 - F(age)
            if R > 0:
                tot += in_field * (F(age + j) - F(age + j - 1)) / R
        return tot

    z = stats.norm.ppf(0.5 + ci / 2)
    out = []
    for j in range(1, horizon + 1):
        e = total_at(x, j)
        g = np.zeros(2)
        for i in range(2):
            h = 1e-5 * max(abs(x[i]), 1.0)
            u = np.zeros(2)
            u[i] = h
            g[i] = (total_at(x + u, j) - total_at(x - u, j)) / (2 * h)
        sd = math.sqrt(max(g @ cov @ g, 0.0))
        out.append((j, e, max(0.0, e - z * sd), e + z * sd))
    return out


def params_of(dist, x):
    if dist in ("lognormal", "normal"):
        return x[0], math.exp(x[1])
    return math.exp(x[0]), math.exp(x[1])


STARTS = {"weibull": (0.3, 4.0), "exponential": (0.0, 4.5), "lognormal": (4.0, 0.0), "normal": (80.0, 3.5),
          "gamma": (0.3, 3.5), "loglogistic": (0.3, 4.0)}


@pytest.mark.parametrize("dist", FAMILIES)
def test_fit_and_forecast_against_an_independent_maximum_likelihood(dist):
    ships, rets = twelve_cohorts()
    res = w.analyze_warranty(ships, rets, dist, ci=0.9)
    rows = res.intervals
    x, ll, cov = ref_fit(dist, rows, STARTS[dist])
    p1, p2 = params_of(dist, x)
    if dist == "exponential":
        p1 = 1.0
    assert res.p1 == pytest.approx(p1, rel=1e-6)
    assert res.p2 == pytest.approx(p2, rel=1e-6)
    assert res.loglik == pytest.approx(ll, rel=1e-9)
    s0, s1 = math.sqrt(max(cov[0, 0], 0.0)), math.sqrt(max(cov[1, 1], 0.0))
    se1 = s0 if dist in ("lognormal", "normal") else s0 * p1
    assert res.se_p1 == pytest.approx(se1, rel=1e-6, abs=1e-300)
    assert res.se_p2 == pytest.approx(s1 * p2, rel=1e-6)
    assert res.cov == pytest.approx(cov, rel=1e-5, abs=1e-300)
    ref = ref_forecast(dist, [(c.age, c.in_field) for c in res.cohorts], x, cov, 4, 0.9)
    assert len(res.forecast_rows) == 4
    for got, want in zip(res.forecast_rows, ref):
        assert got[0] == want[0] and type(got[0]) is int
        assert got[1] == pytest.approx(want[1], rel=1e-6)
        assert got[2:] == pytest.approx(want[2:], rel=1e-5)
    assert res.warnings == []


def worked(dist="weibull", **kw):
    return w.analyze_warranty(SHIP, RET, dist, **kw)


@pytest.mark.parametrize("dist", FAMILIES)
def test_worked_triangle_record(dist):
    res = worked(dist)
    assert res.dist == dist
    assert res.intervals == [(0.0, 1.0, 6.0, 76.0), (1.0, 2.0, 3.0, 95.0)]
    assert res.n_returns == 9 and type(res.n_returns) is int
    assert res.in_field_total == 171.0 and res.n_periods == 2 and res.periods_given is False
    assert res.horizon == 4 and res.ci == 0.95 and res.period_label == "period"
    assert [c.index for c in res.cohorts] == [1, 2]
    assert [r[0] for r in res.forecast_rows] == [1, 2, 3, 4]
    for j, e, lo, hi in res.forecast_rows:
        assert 0.0 <= lo <= e <= hi
    assert [d[0] for d in res.next_detail] == [1, 2]
    # The cohorts' next-period figures add up to the first forecast row.
    assert sum(d[1] for d in res.next_detail) == pytest.approx(res.forecast_rows[0][1], rel=1e-9)
    assert res.warnings == []  # 9 of 180 units returned is 5 %
    assert isinstance(res.cov, np.ndarray) and res.cov.shape == (2, 2)
    # The preprocessing path gives exactly the rows the fit used.
    assert w.preprocess_warranty(SHIP, RET) == res.intervals
    assert res.loglik == pytest.approx(-w._weibull_negll(res.intervals)((math.log(res.p1), math.log(res.p2))),
                                       rel=1e-12) if dist == "weibull" else True


def test_worked_triangle_options():
    res = worked(n_periods=3, horizon=1, period_label="month")
    assert res.n_periods == 3 and res.periods_given is True and len(res.intervals) == 3
    assert len(res.forecast_rows) == 1 and res.forecast_rows[0][0] == 1 and res.period_label == "month"
    # The band's half-width is z(ci) times the same delta-method sd.
    a, b = worked(ci=0.9), worked(ci=0.95)
    for ra, rb in zip(a.forecast_rows, b.forecast_rows):
        assert ra[1] == rb[1]
        assert (ra[3] - ra[1]) / (rb[3] - rb[1]) == pytest.approx(stats.norm.ppf(0.95) / stats.norm.ppf(0.975))


@pytest.mark.parametrize("args,key,fields", [
    ({"dist": "Weibull"}, "estimate.warranty.unknown_distribution", ("Weibull",)),
    ({"dist": "cauchy", "horizon": 0}, "estimate.warranty.unknown_distribution", ("cauchy",)),
    ({"horizon": 0}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"horizon": 10_001}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"horizon": 10**30}, "estimate.warranty.forecast_horizon_must_be", ()),
    # Not an integer: refused up front, not deep in the forecast.
    ({"horizon": 2.0}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"horizon": "4"}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"horizon": math.nan}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"ci": 0.5}, "estimate.warranty.confidence_level_must_be", ()),
    ({"ci": 0.999}, "estimate.warranty.confidence_level_must_be", ()),
    ({"ci": math.nan}, "estimate.warranty.confidence_level_must_be", ()),
    # The fit's own gates run before the triangle's.
    ({"ci": 0.2, "shipments": [100]}, "estimate.warranty.confidence_level_must_be", ()),
    ({"horizon": -1, "returns_matrix": [[1]]}, "estimate.warranty.forecast_horizon_must_be", ()),
    ({"returns_matrix": [[2, 3], [4, 1]]}, "estimate.warranty.cohort_has_a_return", (2, 2, 1)),
])
def test_gates_of_the_fit(args, key, fields):
    kw = {"shipments": SHIP, "returns_matrix": RET, **args}
    with pytest.raises(ValueError, match=refusal(key, *fields)):
        w.analyze_warranty(**kw)


def test_horizon_bounds_and_n_periods_type():
    assert len(worked(horizon=10_000).forecast_rows) == 10_000
    with pytest.raises(TypeError, match="n_periods"):
        worked(n_periods=2.5)


@pytest.mark.parametrize("ships, rets, shown, decimals", [
    ([1000, 1000], [[2, 1], [1]], "0.20%", 2),
    # the fleet: 41 returns of 1.2e6 units read "Only 0.0%"
    ([600_000, 600_000], [[10, 11], [20]], "0.0034%", 4),
    ([1000, 1000], [[10, 9], [11]], "1.5%", 1),
    # 999 of 1e6, 0.0999 %: the rounding carries into the next decade
    ([500_000, 500_000], [[500, 400], [99]], "0.10%", 2),
])
def test_maturity_caution(ships, rets, shown, decimals):
    # the fraction returned to two significant figures (the caution's
    # second field is the decimals that takes): it never reads 0.0 % for a
    # fleet with returns
    res = w.analyze_warranty(ships, rets, "exponential")
    frac = res.n_returns / (res.n_returns + res.in_field_total)
    assert res.warnings == [tx("estimate.warranty.only_of_the_fleet").format(frac, decimals)]
    assert res.warnings[0].startswith(f"Only {shown} of the fleet")


def _weibull_triangle(beta, eta, shipped, oldest):
    """Cohorts of `shipped` units aged oldest .. 1 whose returns per period
    are the rounded expected counts of a Weibull law."""
    F = lambda t: -math.expm1(-((t / eta) ** beta))  # noqa: E731
    ages = range(oldest, 0, -1)
    return [shipped] * len(ages), [[round(shipped * (F(k) - F(k - 1))) for k in range(1, a + 1)] for a in ages]


@pytest.mark.parametrize("beta, eta, shipped, oldest", [
    # a worn fleet: the oldest cohort's survival is 1.6e-7, of which 1 - F
    # kept 1e-9 relative, and its next period's mass with it
    (3.0, 4.0, 1e9, 10),
    # a young fleet at a high-reliability scale: F of 1e-8 .. 4e-7
    (2.0, 1e4, 1e8, 6),
])
def test_expected_returns_keep_their_digits_in_both_tails(beta, eta, shipped, oldest):
    import mpmath as mp

    res = w.analyze_warranty(*_weibull_triangle(beta, eta, shipped, oldest), "weibull")
    with mp.workdps(40):
        b, e = mp.mpf(res.p1), mp.mpf(res.p2)
        for c, (index, expected) in zip(res.cohorts, res.next_detail):
            # in_field (S(a) - S(a + 1)) / S(a) = in_field (1 - e^-(H(a + 1) - H(a)))
            step = ((c.age + 1) / e) ** b - (c.age / e) ** b
            ref = c.in_field * -mp.expm1(-step)
            assert index == c.index and float(abs(expected / ref - 1)) <= 1e-13, (c.index, expected, ref)


@pytest.mark.parametrize("shipped", [1e3, 1e6, 1e9])
def test_exponential_fit_of_a_large_fleet_against_its_closed_form(shipped):
    # Two cohorts aged 2 and 1: with p = e^(-1/theta) the likelihood is
    # (f1 + f2) ln(1 - p) + (f2 + c1 + 2 c2) ln p, so theta = 1 / log1p(B / A)
    # with B = f1 + f2 and A = f2 + c1 + 2 c2. Where the units in the field
    # outnumber the returns by 1e8, ln(1 - F) of the censored rows kept only 8
    # digits of F, and the search stopped 2e-5 off the maximum (the search
    # itself stops within 1e-7).
    res = w.analyze_warranty([shipped, shipped], [[2, 1], [3]], "exponential")
    (_, _, f1, c1), (_, _, f2, c2) = res.intervals
    theta = 1.0 / math.log1p((f1 + f2) / (f2 + c1 + 2 * c2))
    assert res.p2 == pytest.approx(theta, rel=1e-6)


@pytest.mark.parametrize("dist, th", [
    ("weibull", (math.log(2.0), math.log(1e5))),
    ("loglogistic", (math.log(1.5), math.log(1e6))),
    ("gamma", (math.log(2.0), math.log(1e4))),
    ("normal", (40.0, math.log(5.0))),
    ("lognormal", (12.0, math.log(1.2))),
])
def test_objectives_keep_the_digits_of_a_censored_fleet(dist, th):
    # -c ln S of 1e9 units in the field at age 3, F(3) between 1e-20 and
    # 1e-8, against -c log1p(-F) with F from scipy's left tail
    rows = [(0.0, 1.0, 3.0, 0.0), (1.0, 2.0, 5.0, 0.0), (2.0, 3.0, 0.0, 1e9)]
    if dist == "lognormal":
        negll = w._lognormal_grouped(rows, 0.95)[2]
    elif dist == "weibull":
        negll = w._weibull_negll(rows)
    else:
        negll = w._family_negll(rows, dist)
    F = law(dist, th).cdf
    want = -(3.0 * math.log(F(1.0) - (F(0.0) if dist == "normal" else 0.0))
             + 5.0 * math.log(F(2.0) - F(1.0)) + 1e9 * math.log1p(-F(3.0)))
    assert negll(list(th)) == pytest.approx(want, rel=1e-14)


def test_exponential_record():
    res = worked("exponential")
    assert res.p1 == 1.0 and res.se_p1 == 0.0
    assert res.cov[0].tolist() == [0.0, 0.0] and res.cov[:, 0].tolist() == [0.0, 0.0]
    assert res.cov[1, 1] > 0


def test_cdf_of_the_record():
    for dist in FAMILIES:
        res = worked(dist)
        if dist == "normal":
            assert res.cdf(0) > 0.0 and res.cdf(-5) > 0.0
        else:
            assert res.cdf(0) == 0.0 and res.cdf(-5) == 0.0
        x = (res.p1, res.p2)
        want = {"weibull": stats.weibull_min(x[0], scale=x[1]), "exponential": stats.expon(scale=x[1]),
                "lognormal": stats.lognorm(x[1], scale=math.exp(x[0])), "normal": stats.norm(*x),
                "gamma": stats.gamma(x[0], scale=x[1]), "loglogistic": stats.fisk(x[0], scale=x[1])}[dist]
        for t in (0.5, 2.0, 7.5):
            assert res.cdf(t) == pytest.approx(want.cdf(t), rel=1e-12)
    # A record built by hand with another name answers with the lognormal law.
    import dataclasses
    odd = dataclasses.replace(worked("lognormal"), dist="cauchy")
    assert odd.cdf(3.0) == worked("lognormal").cdf(3.0)


@pytest.mark.parametrize("dist, p1, p2, t", [
    # ages whose ratio to the scale leaves the normal doubles: (t / p2) ** p1
    # read 0 (F 0 for 7.0e-167) or +inf (F 1 for 0.875)
    ("weibull", 0.5, 1e9, 5e-324),
    ("loglogistic", 0.5, 1e9, 5e-324),
    ("gamma", 0.5, 10.0, 5e-324),
    ("gamma", 0.5, 1e9, 1e-300),
    ("weibull", 0.001, 1e-10, 1e308),
    # F = 4.3e-309, below the normal doubles: 1 / (1 + (t/p2)^-p1) with the
    # power past the largest double read 0
    ("loglogistic", 0.946944658816929, 215.11538036676163, 5e-324),
])
def test_cdf_of_the_record_where_age_over_scale_leaves_the_doubles(dist, p1, p2, t):
    import dataclasses

    import mpmath as mp

    res = dataclasses.replace(worked(dist), p1=p1, p2=p2)
    with mp.workdps(40):
        x = mp.mpf(t) / p2
        want = {"weibull": lambda: -mp.expm1(-x ** p1), "loglogistic": lambda: 1 / (1 + x ** -p1),
                "gamma": lambda: mp.gammainc(p1, 0, x, regularized=True)}[dist]()
        assert float(abs(res.cdf(t) / want - 1)) <= 1e-13, (res.cdf(t), want)


def test_fractional_shipment_per_family():
    ships = [100.5, 80]
    with pytest.raises(ValueError, match=refusal("estimate.hestrel.interval_row_failed_censored", 2)):
        w.analyze_warranty(ships, RET, "weibull")
    for dist in FAMILIES[1:]:
        res = w.analyze_warranty(ships, RET, dist)
        assert res.intervals[1] == (1.0, 2.0, 3.0, 95.5)


def test_exponential_fit_of_a_return_far_out_starts_from_the_data():
    # A return 100,000 periods out: no mean life near 20 periods gives that
    # period any probability, so a search started there settles on the wall
    # (where the three curvature points would all be 1e12). The fit starts
    # from failures over exposure and reaches the maximum.
    row = [1, 1] + [0] * 99_997 + [1]
    rows = w.preprocess_warranty([100, 100], [row, [1]], n_periods=100_000)
    n1 = lambda v: ref_negll("exponential", rows, (0.0, v))  # noqa: E731
    res = optimize.minimize(lambda v: n1(v[0]), [math.log(20.0)], method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-10, "maxiter": 20000})
    assert res.success and res.fun == 1e12
    fit = w.analyze_warranty([100, 100], [row, [1]], "exponential", n_periods=100_000)
    # Brent's method from the data's own scale, then on the step from its
    # answer (its tolerance is relative to the coordinate).
    x = optimize.minimize_scalar(n1, bracket=(12.0, 13.0), method="brent").x
    d = optimize.minimize_scalar(lambda v: n1(x + v), bracket=(-1e-3, 0.0, 1e-3), method="brent").x
    # The last row's probability is a difference of two values near 0.02
    # some 10^-7 apart: its logarithm rounds at about 10^-11, and the
    # maximum (curvature 3 in ln mean) is defined to a few 10^-6.
    assert fit.p2 == pytest.approx(math.exp(x + d), rel=1e-5)
    assert fit.loglik == pytest.approx(-n1(x + d), rel=1e-12)
    assert fit.cov[1][1] > 0


class FakeWeibull:
    def __init__(self, beta, eta, loglik):
        self.params = {"beta": beta, "eta": eta}
        self.loglik = loglik


# Triangles whose returns are best matched by a law without spread (all in
# the last periods seen, nothing left in the field after them) or with an
# infinite one (all in period 1; the normal family, whose F at age 0 is
# above 0, has a maximum there): the two-parameter families have no maximum.
SIX = [1000] * 6
NO_MAXIMUM = [
    ("last period of the oldest cohort", SIX, [[0, 0, 0, 0, 0, 4], [], [], [], [], []], FAMILIES),
    ("first period only", SIX, [[2, 0, 0, 0, 0, 0], [1], [], [], [], []],
     ["weibull", "lognormal", "loglogistic", "gamma"]),
    ("last two periods, every unit back", [5, 1000], [[1, 4], [0]], FAMILIES),
]


@pytest.mark.parametrize("name,ships,rets,refused", NO_MAXIMUM, ids=[c[0] for c in NO_MAXIMUM])
def test_returns_that_do_not_determine_the_law(name, ships, rets, refused):
    for dist in FAMILIES:
        if dist in refused and dist != "exponential":
            with pytest.raises(ValueError, match=refusal("estimate.warranty.returns_do_not_determine", dist)):
                w.analyze_warranty(ships, rets, dist, horizon=2)
            continue
        # The exponential (and the normal where its F at 0 stops the infinite
        # spread) has a maximum: a point where the objective's gradient
        # vanishes, with positive variances.
        res = w.analyze_warranty(ships, rets, dist, horizon=2)
        x = np.array([res.p1, math.log(res.p2)]) if dist == "normal" else np.array([0.0, math.log(res.p2)])
        f = (w._family_negll(res.intervals, "normal") if dist == "normal" else w._weibull_negll(res.intervals))
        for i in (0, 1) if dist == "normal" else (1,):
            h = np.zeros(2)
            h[i] = 1e-4
            assert abs(f(x + h) - f(x - h)) / 2e-4 < 1e-3
        assert res.se_p2 > 0 and all(row[3] > row[2] for row in res.forecast_rows)


def test_a_triangle_with_returns_in_two_periods_is_fitted_at_its_maximum():
    # One return moved from the last period to the one before: every family
    # has a maximum, with standard errors above 0 and bands of some width.
    for dist in FAMILIES:
        res = w.analyze_warranty(SIX, [[0, 0, 0, 0, 1, 3], [], [], [], [], []], dist, horizon=2)
        assert res.se_p2 > 0 and (dist == "exponential" or res.se_p1 > 0)
        assert np.all(np.linalg.eigvalsh(res.cov[1:, 1:] if dist == "exponential" else res.cov) > 0)
        assert all(hi > lo for _j, _e, lo, hi in res.forecast_rows)


def test_fitters_are_looked_up_by_name(monkeypatch):
    import quorvel.estimate.brastel as brastel
    import quorvel.estimate.hestrel as hestrel

    seen = []
    best = worked()

    def fake(intervals, ci=0.95):
        seen.append((list(intervals), ci))
        return FakeWeibull(best.p1, best.p2, -41.5)

    monkeypatch.setattr(hestrel, "fit_weibull_grouped", fake)
    res = worked(ci=0.9)
    # the sibling's point is the maximum: kept as returned, its log-likelihood too
    assert (res.p1, res.p2, res.loglik) == (best.p1, best.p2, -41.5)
    assert seen == [([(0.0, 1.0, 6.0, 76.0), (1.0, 2.0, 3.0, 95.0)], 0.9)]
    # The gamma fit gets the rows with whole-number counts.
    got = []
    real = brastel.fit_gamma_grouped

    def spy(intervals, ci=0.95):
        got.append(list(intervals))
        return real(intervals, ci=ci)

    monkeypatch.setattr(brastel, "fit_gamma_grouped", spy)
    w.analyze_warranty([100.5, 80], RET, "gamma")
    assert got == [[(0.0, 1.0, 6, 76), (1.0, 2.0, 3, 95)]]
    assert [type(v) for v in got[0][1]] == [float, float, int, int]


@pytest.mark.parametrize("dist,module,name", [("weibull", "hestrel", "fit_weibull_grouped"),
                                               ("gamma", "brastel", "fit_gamma_grouped")])
def test_the_guarded_fit_step(monkeypatch, dist, module, name):
    import importlib

    mod = importlib.import_module(f"quorvel.estimate.{module}")

    def raising(exc):
        def fit(intervals, ci=0.95):
            raise exc
        return fit

    # Overflow and a singular matrix inside the sibling fit become the fit
    # refusal, without the original error attached.
    for exc in (OverflowError("math range error"), np.linalg.LinAlgError("Singular matrix")):
        monkeypatch.setattr(mod, name, raising(exc))
        with pytest.raises(ValueError, match=refusal("estimate.warranty.the_warranty_fit_did")) as info:
            worked(dist)
        assert info.value.__cause__ is None and info.value.__context__ is None
    # Anything else passes unchanged.
    boom = ValueError("the sibling's own refusal")
    monkeypatch.setattr(mod, name, raising(boom))
    with pytest.raises(ValueError) as info:
        worked(dist)
    assert info.value is boom
    # A module that cannot be loaded.
    monkeypatch.setitem(sys.modules, f"quorvel.estimate.{module}", None)
    with pytest.raises(ImportError):
        worked(dist)


def test_a_sibling_point_off_the_maximum_is_polished_or_refused(monkeypatch):
    import quorvel.estimate.hestrel as hestrel

    best = worked()
    obj = w._weibull_negll(best.intervals)
    # Near the maximum: Newton steps from the sibling's point reach it, and the
    # log-likelihood is the warranty objective's own at the point reached.
    monkeypatch.setattr(hestrel, "fit_weibull_grouped",
                        lambda intervals, ci=0.95: FakeWeibull(1.3 * best.p1, 0.8 * best.p2, -1.0))
    res = worked()
    assert abs(res.p1 - best.p1) < 1e-3 * best.se_p1 and abs(res.p2 - best.p2) < 1e-3 * best.se_p2
    assert res.loglik == pytest.approx(-obj((math.log(res.p1), math.log(res.p2))), rel=1e-12)
    assert res.se_p1 == pytest.approx(best.se_p1, rel=1e-3) and res.warnings == best.warnings
    # At beta = 100 and ln eta = 7.448 the first row's probability
    # (1/eta)^beta = exp(-744.8) rounds to the smallest double: no curvature
    # is found there and no step leads to the maximum, so the fit is refused
    # rather than shown with standard errors from differences across the wall.
    beta, eta = 100.0, math.exp(7.448)
    x = np.array([math.log(beta), math.log(eta)])
    assert obj(x) < 1e12 and obj(x + [2e-4 * math.log(beta), 0.0]) == 1e12
    monkeypatch.setattr(hestrel, "fit_weibull_grouped", lambda intervals, ci=0.95: FakeWeibull(beta, eta, -obj(x)))
    with pytest.raises(ValueError, match=refusal("estimate.warranty.the_warranty_fit_did")):
        worked()


def test_loading_the_module_loads_neither_fitter():
    code = ("import sys, quorvel.estimate.warranty; "
            "print('quorvel.estimate.hestrel' in sys.modules, 'quorvel.estimate.brastel' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.split() == ["False", "False"]


# ---- triangles whose returns all lie early ----

def early_triangle(n, ship, r, second=0):
    """n cohorts of `ship` units, each with r returns in its first period; the oldest also has `second`
    in its second."""
    rows = [[r] + [0] * (n - 1 - i) for i in range(n)]
    rows[0][1] += second
    return [ship] * n, rows


def grouped_counts(ship, rows):
    """Returns per period (j - 1, j] and survivors per age, read cohort by cohort."""
    n = max(len(row) for row in rows)
    failed, censored = np.zeros(n + 1), np.zeros(n + 1)
    for units, row in zip(ship, rows):
        failed[1:len(row) + 1] += row
        censored[len(row)] += units - sum(row)
    return failed, censored


def grouped_negll(cdf, counts):
    """Minus the grouped log-likelihood; cdf maps the array of ages 0 .. n to F (F(0) included)."""
    failed, censored = counts
    F = cdf(np.arange(len(failed), dtype=float))
    p = np.diff(F)
    with np.errstate(divide="ignore"):
        return -(np.sum(failed[1:][failed[1:] > 0] * np.log(p[failed[1:] > 0]))
                 + np.sum(censored[censored > 0] * np.log1p(-F[censored > 0])))


@pytest.mark.parametrize("n,ship,r", [(12, 2000, 3), (8, 500, 2), (6, 1000, 5), (24, 10000, 4), (16, 300, 1),
                                      (20, 5000, 7)])
def test_normal_fit_of_early_returns_reaches_its_maximum(n, ship, r):
    # Every return in the first period: the normal family (F(0) > 0) has a maximum, but its stated
    # start (mean 2, spread 1) gives the oldest cohorts' survivors no probability on long triangles and
    # 4 of 5 were refused "did not converge" (the issue's: mu 78.543, sigma 24.050, -373.32586).
    ship_, rows = early_triangle(n, ship, r)
    res = w.analyze_warranty(ship_, rows, "normal")
    counts = grouped_counts(ship_, rows)

    def negll(x):
        return grouped_negll(lambda t: stats.norm.cdf(t, x[0], math.exp(x[1])), counts)
    x = optimize.minimize(negll, [2.0 * n, math.log(n)], method="Nelder-Mead",
                          options=dict(xatol=1e-6, fatol=1e-9, maxiter=20000)).x
    x = optimize.minimize(negll, x, method="BFGS", options=dict(gtol=1e-9)).x
    assert res.loglik == pytest.approx(-negll(x), abs=1e-7)
    assert (res.p1, res.p2) == (pytest.approx(x[0], rel=1e-5), pytest.approx(math.exp(x[1]), rel=1e-5))
    if (n, ship, r) == (12, 2000, 3):
        assert (res.p1, res.p2, res.loglik) == (pytest.approx(78.543, abs=5e-4), pytest.approx(24.050, abs=5e-4),
                                                pytest.approx(-373.32586, abs=5e-6))


BEYOND = early_triangle(19, 1000, 5, second=1)   # one return in period 2, the rest in period 1


@pytest.mark.parametrize("dist", ["weibull", "loglogistic", "gamma"])
def test_an_estimate_beyond_the_doubles_is_named(dist):
    # The maximum exists at a shape near 0.005 with ln(scale) near 1050: the Weibull and gamma fits were
    # refused "the likelihood keeps rising toward an infinite shape or scale", loglogistic "did not
    # converge". The refusal now says the estimate exists beyond the range of numbers, with the shape
    # and ln(scale) of scipy's maximum of the same likelihood on (ln k, k ln scale).
    with pytest.raises(ValueError) as info:
        w.analyze_warranty(*BEYOND, dist)
    template = re.escape(tx("estimate.warranty.estimate_beyond_range"))
    pattern = (template.replace(r"\{0\}", "(?P<d>.+?)").replace(r"\{1!r\}", "(?P<k>.+?)")
               .replace(r"\{2!r\}", "(?P<s>.+?)").replace(r"\{3:\.0f\}", r"\d+"))
    m = re.fullmatch(pattern, str(info.value))
    assert m and m["d"] == dist
    k, ln_scale = float(m["k"]), float(m["s"])
    if dist == "gamma":
        assert 0 < k < 0.05 and ln_scale > 709.8
        return
    counts = grouped_counts(*BEYOND)

    def negll(x):
        kk, c = math.exp(x[0]), x[1]
        with np.errstate(divide="ignore"):
            lt = np.log(np.arange(len(counts[0]), dtype=float))
        if dist == "weibull":
            return grouped_negll(lambda t: -np.expm1(-np.exp(kk * lt - c)), counts)
        return grouped_negll(lambda t: special.expit(kk * lt - c), counts)
    x = optimize.minimize(negll, [0.0, 5.0], method="Nelder-Mead",
                          options=dict(xatol=1e-12, fatol=1e-13, maxiter=40000)).x
    x = optimize.minimize(negll, x, method="BFGS", options=dict(gtol=1e-10)).x
    assert k == pytest.approx(math.exp(x[0]), rel=1e-4)
    assert ln_scale == pytest.approx(x[1] / math.exp(x[0]), rel=1e-4)


@pytest.mark.parametrize("call,name", [
    (lambda: w.analyze_warranty(SHIP, RET, horizon=True), "horizon"),
    (lambda: w.warranty_trust(w.analyze_warranty(SHIP, RET), m=True), "m"),
    (lambda: w.warranty_trust(w.analyze_warranty(SHIP, RET), seed=True), "seed"),
])
def test_bools_are_no_counts(call, name):
    # True was a horizon of 1 period (refused as out of range) and a seed of 1
    with pytest.raises(TypeError, match=f"^{name} must be an integer, not bool$"):
        call()
