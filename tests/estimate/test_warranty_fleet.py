"""Warranty fits of large fleets and long triangles, against maximisations of
the grouped likelihood written here with numpy, scipy.special and
scipy.optimize (no engine routine is used by the reference).

A fleet of 10^5 to 10^6 units gives a log-likelihood near 10^6, whose value
rounds at about 10^-10: a search asked for an absolute tolerance below that
must still stop at its optimum. The default family fits more than 10^7
units; the exponential fit finds the mean life of a triangle hundreds of
periods long."""
import functools
import math

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.warranty as w
from warranty_cases import FAMILIES


# ---- the grouped likelihood and its maximum, written with scipy ----

def cdf(dist, th, t):
    a, b = th
    t = np.asarray(t, dtype=float)
    pos = np.where(t > 0, t, 1.0)
    if dist == "normal":
        return special.ndtr((t - a) / math.exp(b))
    if dist in ("weibull", "exponential"):
        beta = 1.0 if dist == "exponential" else math.exp(a)
        F = -np.expm1(-(pos / math.exp(b)) ** beta)
    elif dist == "lognormal":
        F = special.ndtr((np.log(pos) - a) / math.exp(b))
    elif dist == "gamma":
        F = special.gammainc(math.exp(a), pos / math.exp(b))
    else:
        F = 1.0 / (1.0 + (pos / math.exp(b)) ** -math.exp(a))
    return np.where(t > 0, F, 0.0)


def negll(dist, rows, th):
    a, b, f, c = rows
    Fa = cdf(dist, th, a)
    Fb = cdf(dist, th, b)
    surv = special.ndtr(-(np.log(b) - th[0]) / math.exp(th[1])) if dist == "lognormal" else 1.0 - Fb
    fail, cens = f > 0, c > 0
    p = (Fb - Fa)[fail]
    s = surv[cens]
    if not (np.all(p > 0) and np.all(s > 0)):
        return 1e12
    if dist in ("weibull", "exponential"):
        # ln S = -(t/eta)^beta exactly: 1 - F loses the digits of a survival
        # near 1, and a fleet of 10^7 units multiplies that loss past the
        # likelihood's own rounding.
        beta = 1.0 if dist == "exponential" else math.exp(th[0])
        log_s = -(b[cens] / math.exp(th[1])) ** beta
    else:
        log_s = np.log(s)
    return -(np.sum(f[fail] * np.log(p)) + np.sum(c[cens] * log_s))


def as_arrays(intervals):
    return tuple(np.array(col, dtype=float) for col in zip(*intervals))


def start(dist, rows):
    """A crude start from the data: the failures' mean interval midpoint."""
    a, b, f, _ = rows
    m = float(np.sum(f * (a + b) / 2) / np.sum(f))
    return {"weibull": (0.0, math.log(m)), "exponential": (0.0, math.log(m)), "lognormal": (math.log(m), 0.0),
            "normal": (m, math.log(m)), "gamma": (0.0, math.log(m)), "loglogistic": (0.0, math.log(m))}[dist]


def reference(dist, intervals):
    """The internal vector at the maximum of the grouped likelihood and the
    maximum: Brent's method on ln(mean) for the exponential, Nelder-Mead
    restarted at its own optimum for the two-parameter families."""
    rows = as_arrays(intervals)
    x0 = start(dist, rows)
    if dist == "exponential":
        f1 = lambda v: negll(dist, rows, (0.0, v))  # noqa: E731
        x = optimize.minimize_scalar(f1, bracket=(x0[1], x0[1] + 1.0), method="brent").x
        # Brent's tolerance is relative to the coordinate: a second run on
        # the step from the first answer resolves it to the likelihood's own
        # rounding.
        d = optimize.minimize_scalar(lambda v: f1(x + v), bracket=(-1e-3, 0.0, 1e-3), method="brent").x
        return np.array([0.0, x + d]), -f1(x + d)
    f = lambda v: negll(dist, rows, v)  # noqa: E731
    x = np.array(x0)
    for _ in range(4):
        x = optimize.minimize(f, x, method="Nelder-Mead",
                              options={"xatol": 1e-11, "fatol": 1e-13 * abs(f(x)), "maxiter": 4000}).x
    return x, -f(x)


def internal(res):
    if res.dist in ("lognormal", "normal"):
        return np.array([res.p1, math.log(res.p2)])
    return np.array([math.log(res.p1), math.log(res.p2)])


def check_at_the_maximum(res, rel=2e-6):
    """The fit's estimates are those of the reference maximisation, its
    log-likelihood is the grouped likelihood there, and no point of the
    reference's search lies above it by more than the likelihood's rounding."""
    x_ref, ll_ref = reference(res.dist, res.intervals)
    x = internal(res)
    rows = as_arrays(res.intervals)
    ll_here = -negll(res.dist, rows, x)
    size = abs(ll_ref)
    assert ll_here >= ll_ref - 1e-12 * size
    assert res.loglik == pytest.approx(ll_here, rel=1e-12)
    want = (math.exp(x_ref[0]) if res.dist not in ("lognormal", "normal") else x_ref[0], math.exp(x_ref[1]))
    if res.dist == "exponential":
        want = (1.0, want[1])
    assert (res.p1, res.p2) == pytest.approx(want, rel=rel)
    assert np.all(np.isfinite(res.cov)) and all(np.isfinite(r[1:]).all() for r in res.forecast_rows)


# ---- large fleets ----

@functools.lru_cache(maxsize=None)
def fleet(seed, cohorts, units, shape, scale):
    """Monthly cohorts of `units` units each with Weibull lives; each cohort's
    returns per period and its survivors drawn at once (numpy's multinomial
    of the period probabilities)."""
    rng = np.random.default_rng(seed)
    ships, rets = [], []
    for i in range(cohorts):
        age = cohorts - i
        F = stats.weibull_min.cdf(np.arange(age + 1.0), shape, scale=scale)
        counts = rng.multinomial(units, np.append(np.diff(F), 1.0 - F[-1]))
        ships.append(float(units))
        rets.append([int(v) for v in counts[:-1]])
    return ships, rets


# 36 cohorts of 10^5 units with Weibull(1.2, 300) lives, and synthetic
# triangles of 36-60 cohorts of 2 x 10^4 to 7 x 10^5 units (those above
# 10^7 units in all exercise the default family's unit count too).
FLEETS = {
    "36x100000": (4, 36, 100_000, 1.2, 300.0),
    "51x64714": (1, 51, 64_714, 2.27, 103.0),
    "48x452092": (2, 48, 452_092, 1.54, 252.0),
    "57x91118": (15, 57, 91_118, 1.28, 175.0),
    "59x668912": (0, 59, 668_912, 2.1, 213.0),
}


@pytest.mark.parametrize("dist", FAMILIES)
@pytest.mark.parametrize("name", sorted(FLEETS))
def test_large_fleets_fit_at_the_maximum_of_the_grouped_likelihood(name, dist):
    ships, rets = fleet(*FLEETS[name])
    check_at_the_maximum(w.analyze_warranty(ships, rets, dist))


def test_a_fleet_fit_stops_at_its_optimum_well_before_the_iteration_limit():
    # Every search of the fit is a pass over the rows per step: a search that
    # sat at its optimum until its limit of 40,000 iterations made some
    # 80,000 passes; a settled one needs a few hundred.
    ships, rets = fleet(*FLEETS["36x100000"])
    for dist in ("normal", "loglogistic", "exponential", "lognormal"):
        before = w._data_passes()
        w.analyze_warranty(ships, rets, dist)
        assert w._data_passes() - before < 2000, dist


def test_the_default_family_fits_more_than_ten_million_units():
    res = w.analyze_warranty([6e6, 6e6], [[20, 30], [25]])
    assert res.dist == "weibull"
    check_at_the_maximum(res, rel=1e-5)
    for dist in FAMILIES:
        assert math.isfinite(w.analyze_warranty([6e6, 6e6], [[20, 30], [25]], dist).loglik)


def test_the_re_simulation_refits_a_large_fleet():
    ships, rets = fleet(*FLEETS["36x100000"])
    res = w.analyze_warranty(ships, rets, "loglogistic")
    out = w.warranty_trust(res, 12, seed=5)
    assert out["ok"] and out["n"] == 12 and out["lo"] <= out["hi"]


# ---- long triangles: the exponential start ----

@pytest.mark.parametrize("periods", [800, 5_000, 100_000])
def test_the_exponential_fit_starts_from_the_data_on_long_triangles(periods):
    # Daily cohorts over years: a mean life of 20 periods gives the last
    # period's return no probability, so a start there sits on the wall.
    row = [1] + [0] * (periods - 2) + [1]
    res = w.analyze_warranty([1000, 1000], [row, [1]], "exponential", n_periods=periods)
    check_at_the_maximum(res)
    assert res.se_p2 > 0 and res.cov[1][1] > 0
