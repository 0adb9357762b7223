"""Warranty analysis: the re-simulation check of a fitted result."""
import dataclasses
import math
import signal
import time

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.warranty as w
from warranty_cases import RET, SHIP, refusal, twelve_cohorts



@pytest.fixture(scope="module")
def fleet():
    return w.analyze_warranty(*twelve_cohorts())


# ---- the draws: a numpy transcription of the simulated triangles ----

def inverse(dist, p1, p2, u):
    if dist in ("weibull", "exponential"):
        return p2 * (-np.log(1 - u)) ** (1 / p1)
    if dist == "loglogistic":
        return p2 * (u / (1 - u)) ** (1 / p1)
    if dist == "normal":
        return p1 + p2 * stats.norm.ppf(u)
    if dist == "gamma":
        return stats.gamma.ppf(u, p1, scale=p2)
    return np.exp(p1 + p2 * stats.norm.ppf(u))


def numpy_triangles(res, m, seed):
    rng = np.random.default_rng(seed)
    out = []
    for _ in range(m):
        tri = []
        for c in res.cohorts:
            n = int(c.shipped)
            t = inverse(res.dist, res.p1, res.p2, rng.random(n))
            tri.append([int(((t > j - 1) & (t <= j)).sum()) for j in range(1, c.age + 1)])
        out.append(tri)
    return out


def padded(triangles, width):
    a = np.zeros((len(triangles), len(triangles[0]), width), dtype=np.int64)
    for r, tri in enumerate(triangles):
        for i, row in enumerate(tri):
            a[r, i, :len(row)] = row
    return a


@pytest.mark.parametrize("dist,p1,p2", [
    ("weibull", 1.5, 60.0), ("exponential", 1.0, 30.0), ("loglogistic", 2.0, 25.0), ("normal", 15.0, 6.0),
    ("gamma", 2.5, 8.0), ("lognormal", 3.0, 0.8),
    # Lives below 0 (normal), nearly all lives at 0 or past the age, powers
    # that overflow, a law no threshold is made for, and other names.
    ("normal", -3.0, 4.0), ("gamma", 0.2, 50.0), ("weibull", 0.05, 1e6), ("weibull", 40.0, 6.0),
    ("loglogistic", 1e-7, 5.0), ("weibull", 1.5, -60.0), ("gamma", 300.0, 0.02), ("cauchy", 1.0, 1e-9),
])
def test_draws_follow_numpys_stream_and_counts(dist, p1, p2):
    base = w.analyze_warranty([2000.0] * 10, [[1, 1, 1] + [0] * 7] + [[] for _ in range(9)])
    res = dataclasses.replace(base, dist=dist, p1=p1, p2=p2)
    with np.errstate(all="ignore"):
        want = padded(numpy_triangles(res, 3, 11), 10)
    got = w._trust_draws(res, 3, 11)
    assert got.dtype == np.int64 and np.array_equal(got, want)


def test_draws_of_a_fractional_and_ragged_triangle():
    res = w.analyze_warranty([100.7, 90.2, 80.9], [[2, 3, 0], [4, 1], [2]], "exponential")
    got = w._trust_draws(res, 5, 3)
    want = numpy_triangles(res, 5, 3)  # 100, 90 and 80 units
    assert np.array_equal(got, padded(want, 3))
    assert [len(row) for row in want[0]] == [3, 2, 1]
    assert (got[:, 1, 2:] == 0).all() and (got[:, 2, 1:] == 0).all()


# ---- the check ----

def ref_weibull_forecast(shipments, triangle, start):
    """A scipy grouped Weibull fit of one simulated triangle and its
    expected returns in the next period."""
    n = len(shipments)
    ages = [n - i for i in range(n)]
    a = np.arange(n, dtype=float)
    b = a + 1
    failed = np.array([sum(tri[j] for tri in triangle if len(tri) > j) for j in range(n)], dtype=float)
    in_field = [s - sum(tri) for s, tri in zip(shipments, triangle)]
    censored = np.array([in_field[ages.index(j)] for j in range(1, n + 1)], dtype=float)

    def negll(th):
        beta, eta = np.exp(th)
        F = lambda t: -np.expm1(-(t / eta) ** beta)  # noqa: E731
        p = F(b) - F(a)
        s = 1.0 - F(b)
        if (p[failed > 0] <= 0).any() or (s[censored > 0] <= 0).any():
            return 1e12
        return -(failed @ np.log(np.where(failed > 0, p, 1.0)) + censored @ np.log(np.where(censored > 0, s, 1.0)))

    x = np.array(start)
    for _ in range(3):
        x = optimize.minimize(negll, x, method="Nelder-Mead", options={"xatol": 1e-12, "fatol": 1e-12}).x
    d = stats.weibull_min(math.exp(x[0]), scale=math.exp(x[1]))
    return sum(f * (d.cdf(age + 1) - d.cdf(age)) / d.sf(age) for f, age in zip(in_field, ages))


def test_spread_against_an_independent_refit(fleet):
    got = w.warranty_trust(fleet, m=30, seed=41)
    shipments = [float(int(c.shipped)) for c in fleet.cohorts]
    start = (math.log(fleet.p1), math.log(fleet.p2))
    values = [ref_weibull_forecast(shipments, tri, start) for tri in numpy_triangles(fleet, 30, 41)]
    lo, hi = np.percentile(values, 5), np.percentile(values, 95)
    a = fleet.forecast_rows[0][1]
    assert list(got) == ["ok", "n", "lo", "hi", "inside"]
    assert got["ok"] is True and got["n"] == 30
    assert got["lo"] == pytest.approx(lo, rel=1e-6) and got["hi"] == pytest.approx(hi, rel=1e-6)
    assert got["inside"] is bool(lo <= a <= hi) and got["lo"] <= got["hi"]


def test_same_arguments_same_answer(fleet):
    small = w.analyze_warranty(SHIP, RET)
    first = w.warranty_trust(small, 40, 7)
    assert w.warranty_trust(small, 40, 7) == first
    other = w.warranty_trust(small, 40, 8)
    assert (other["lo"], other["hi"]) != (first["lo"], first["hi"])
    assert w.warranty_trust(small) == w.warranty_trust(small, 50, 41)


def test_replicate_counts_and_threshold(fleet):
    assert w.warranty_trust(fleet, 0) == {"ok": False, "n": 0}
    assert w.warranty_trust(fleet, -4) == {"ok": False, "n": 0}
    # Below 10 replicates there is no spread, even when every refit works.
    assert w.warranty_trust(fleet, 9, 3) == {"ok": False, "n": 9}
    assert w.warranty_trust(fleet, 10, 3)["ok"] is True


def test_refits_see_the_simulated_triangles(monkeypatch):
    import quorvel.estimate.brastel as brastel

    res = w.analyze_warranty([100.7, 90.2, 80.9], [[2, 3, 0], [4, 1], [2]], "gamma")
    seen = []
    real = brastel.fit_gamma_grouped

    def spy(intervals, ci=0.95):
        seen.append(list(intervals))
        return real(intervals, ci=ci)

    monkeypatch.setattr(brastel, "fit_gamma_grouped", spy)
    w.warranty_trust(res, 4, 5)
    tris = numpy_triangles(res, 4, 5)
    # Each refit pools the whole units of each cohort, at the given ages.
    fitted = [t for t in tris if sum(map(sum, t)) >= 3]
    assert len(seen) == len(fitted) > 0
    for rows, tri in zip(seen, fitted):
        assert [r[:2] for r in rows] == [(0.0, 1.0), (1.0, 2.0), (2.0, 3.0)]
        assert sum(r[2] + r[3] for r in rows) == 100 + 90 + 80
        assert [r[2] for r in rows] == [sum(row[j] for row in tri if len(row) > j) for j in range(3)]


def test_failing_refits_are_dropped(monkeypatch):
    import quorvel.estimate.hestrel as hestrel

    small = w.analyze_warranty(SHIP, RET)
    # A cohort with less than one unit: every simulated triangle is refused.
    tiny = dataclasses.replace(small, cohorts=[dataclasses.replace(small.cohorts[0]),
                                               dataclasses.replace(small.cohorts[1], shipped=0.6)])
    assert w.warranty_trust(tiny, 20) == {"ok": False, "n": 0}

    def refuse(intervals, ci=0.95):
        raise RuntimeError("no fit")

    monkeypatch.setattr(hestrel, "fit_weibull_grouped", refuse)
    assert w.warranty_trust(small, 20) == {"ok": False, "n": 0}

    def interrupt(intervals, ci=0.95):
        raise KeyboardInterrupt

    monkeypatch.setattr(hestrel, "fit_weibull_grouped", interrupt)
    with pytest.raises(KeyboardInterrupt):
        w.warranty_trust(small, 20)


def test_errors_of_the_simulation_itself():
    small = w.analyze_warranty(SHIP, RET)
    with pytest.raises(ZeroDivisionError):
        w.warranty_trust(dataclasses.replace(small, p1=0.0), 5)
    bad = dataclasses.replace(small, cohorts=[dataclasses.replace(small.cohorts[0], shipped=math.nan)])
    with pytest.raises(ValueError):
        w.warranty_trust(bad, 5)
    assert w.warranty_trust(bad, 0) == {"ok": False, "n": 0}
    with pytest.raises(ValueError):
        w.warranty_trust(small, 5, seed=-1)


def test_draw_cap():
    huge = w.analyze_warranty([1e12, 1e12], [[2, 3], [4]], "exponential")
    with pytest.raises(ValueError, match=refusal("estimate.warranty.too_many_simulated_units",
                                                 2 * 10**12, 10**10)):
        w.warranty_trust(huge, 1)
    assert w.warranty_trust(huge, 0) == {"ok": False, "n": 0}


@pytest.mark.parametrize("m", [100_001, 5 * 10**7, 2**70])
def test_replicate_cap(m):
    # Each replicate is a full refit: the count is refused before any draw.
    small = w.analyze_warranty(SHIP, RET)
    for call in (w.warranty_trust, w._trust_draws):
        with pytest.raises(ValueError, match=refusal("estimate.warranty.too_many_replicates", 100_000)):
            call(small, m)
    assert w.warranty_trust(small, -(2**70)) == {"ok": False, "n": 0}
    with pytest.raises(TypeError):
        w.warranty_trust(small, True)


def test_a_long_simulation_stops_on_keyboard_interrupt():
    big = w.analyze_warranty([2e9, 2e9], [[2, 3], [4]], "exponential")

    def handler(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.3)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            w.warranty_trust(big, 2)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0
