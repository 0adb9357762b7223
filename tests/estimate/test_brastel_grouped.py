"""Grouped gamma fit to inspection rows."""
import inspect
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.brastel as b
from quorvel.text import tx

TWO_ROWS = [(0, 100, 4, 0), (100, 200, 2, 3)]
ROWS = [(0, 50, 3, 0), (50, 100, 7, 1), (100, 200, 9, 2.5), (200, 400, 4, 0), (400, 800, 0.5, 6)]


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def simulated_rows(seed):
    rng = np.random.default_rng(seed)
    t = rng.gamma(2.5, 40.0, 300)
    edges = [0, 20, 40, 80, 120, 200, 400]
    return [(a, e, int(((t > a) & (t <= e)).sum()), int(rng.integers(0, 4))) for a, e in zip(edges, edges[1:])]


def independent_fit(rows):
    """The interval likelihood in numpy, maximised by BFGS from the method of moments."""
    a, e, d, c = (np.array([r[i] for r in rows], float) for i in range(4))

    def nll(th):
        k, theta = math.exp(th[0]), math.exp(th[1])
        Fa = np.where(a > 0, special.gammainc(k, a / theta), 0.0)
        Fe = special.gammainc(k, e / theta)
        with np.errstate(divide="ignore"):
            return -(np.sum(d * np.log(Fe - Fa)) + np.sum(c * np.log(special.gammaincc(k, e / theta))))

    mid = (a + e) / 2
    m, v = np.average(mid, weights=d), np.average((mid - np.average(mid, weights=d)) ** 2, weights=d)
    res = optimize.minimize(nll, [math.log(m * m / v), math.log(v / m)], method="BFGS", options={"gtol": 1e-10})
    return np.exp(res.x), -res.fun


def recipe_fit(rows):
    """The fit's own recipe written with scipy: the objective on scipy's gamma
    distribution, scipy's Nelder-Mead, the four-point Hessian and numpy's inverse."""
    kept = [tuple(map(float, r)) for r in rows if r[2] != 0 or r[3] != 0]

    def negll(th):
        k, theta = math.exp(th[0]), math.exp(th[1])
        ll = 0.0
        for a, e, d, c in kept:
            Fe = stats.gamma.cdf(e, k, scale=theta)
            Fa = stats.gamma.cdf(a, k, scale=theta) if a > 0 else 0.0
            if d != 0:
                if Fe - Fa <= 0:
                    return 1e12
                ll += d * math.log(Fe - Fa)
            if c != 0:
                if 1.0 - Fe <= 0:
                    return 1e12
                ll += c * math.log(1.0 - Fe)
        return -ll

    mid = sum((a + e) / 2.0 * d for a, e, d, c in kept if d) / sum(d for a, e, d, c in kept if d)
    x0 = [math.log(1.5), math.log(max(mid / 1.5, 1e-6))]
    res = optimize.minimize(negll, x0, method="Nelder-Mead", options={"xatol": 1e-11, "fatol": 1e-11, "maxiter": 40000})
    x = res.x
    h = [1e-4 * max(abs(v), 1.0) for v in x]
    H = np.zeros((2, 2))
    for i, j in [(0, 0), (0, 1), (1, 1)]:
        u, w = np.zeros(2), np.zeros(2)
        u[i], w[j] = h[i], h[j]
        H[i, j] = H[j, i] = (negll(x + u + w) - negll(x + u - w) - negll(x - u + w) + negll(x - u - w)) / (4 * h[i] * h[j])
    return x, -res.fun, np.linalg.inv(H)


# ---------------------------------------------------------------------------
# Start values and objective


def test_start_values_and_objective_match_the_worked_figures():
    # The worked example: midpoints 50 and 150 weighted 4 and 2.
    assert b._grouped_start(TWO_ROWS) == pytest.approx([0.4054651, 4.0173835], abs=5e-8)
    assert b._grouped_start(TWO_ROWS)[1] == math.log(250.0 / 3.0 / 1.5)
    # Censored units do not move the start; a row from 0 has midpoint b/2.
    assert list(b._grouped_start([(0, 100, 4, 0), (100, 200, 2, 300)])) == list(b._grouped_start(TWO_ROWS))
    # Times so small that the mean / 1.5 falls under the floor 1e-6.
    assert b._grouped_start([(0, 1e-7, 2, 0), (1e-7, 2e-7, 2, 0)])[1] == math.log(1e-6)
    # The worked objective at k = 1, theta = 100: 4 ln(1 - e^-1) + 2 ln(e^-1 - e^-2) + 3 ln(e^-2).
    want = -(4 * math.log(1 - math.exp(-1)) + 2 * math.log(math.exp(-1) - math.exp(-2)) + 3 * math.log(math.exp(-2)))
    assert b._grouped_negll(TWO_ROWS, (0.0, math.log(100.0))) == pytest.approx(10.7520509, abs=1e-7)
    assert b._grouped_negll(TWO_ROWS, (0.0, math.log(100.0))) == pytest.approx(want, rel=1e-14)


def test_objective_penalty_nan_and_overflow():
    # No probability in a row: the penalty.
    assert b._grouped_negll([(0, 1, 1, 0), (1e6, 2e6, 1, 0)], (0.0, 0.0)) == 1e12
    assert b._grouped_negll([(0, 1, 1, 0), (10, 1e4, 0, 1)], (0.0, 0.0)) == 1e12
    # A shape or scale that underflows to 0 has no distribution: NaN.
    assert math.isnan(b._grouped_negll(TWO_ROWS, (-800.0, 0.0)))
    assert math.isnan(b._grouped_negll(TWO_ROWS, (0.0, -800.0)))
    with pytest.raises(OverflowError):
        b._grouped_negll(TWO_ROWS, (800.0, 0.0))


# ---------------------------------------------------------------------------
# The fit


@pytest.mark.parametrize("rows", [TWO_ROWS, ROWS, simulated_rows(3), simulated_rows(4)], ids=["two", "frac", "s3", "s4"])
def test_fit_against_an_independent_maximisation(rows):
    fit = b.fit_gamma_grouped(rows)
    (k, theta), ll = independent_fit(rows)
    assert fit.k == pytest.approx(k, rel=1e-5)
    assert fit.theta == pytest.approx(theta, rel=1e-5)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-9)


@pytest.mark.parametrize("n_bins, n_units, seed", [(300, 10_000, 1), (1000, 10_000, 1), (1000, 10_000, 3),
                                                  (2000, 20_000, 1)])
def test_many_bins_converge(n_bins, n_units, seed):
    # With thousands of units over many bins the objective is so large that
    # the tolerance 1e-11 lies below its rounding: on these data sets the
    # search once wandered until its iteration limit and was refused as not
    # converged (6 to 27 s).
    rng = np.random.default_rng(seed)
    t = rng.gamma(2.5, 40.0, n_units)
    edges = np.linspace(0.0, t.max() * 1.01, n_bins + 1)
    rows = [(float(a), float(e), int(c), 0) for a, e, c in zip(edges, edges[1:], np.histogram(t, edges)[0])]
    fit = b.fit_gamma_grouped(rows)
    (k, theta), ll = independent_fit(rows)
    assert fit.k == pytest.approx(k, rel=1e-5)
    assert fit.theta == pytest.approx(theta, rel=1e-5)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-9)


def test_a_fleet_in_the_field_keeps_the_maximum():
    # Inspection counts of a gamma law (k = 2, theta = 1500 h) over its first
    # 8 h, with 1e9 units still in the field at the end: each of them adds
    # ln(1 - F(8)) with F near 1.4e-5, and 1 - F keeps only 11 of its digits.
    # The reference maximum solves the score equations with mpmath at 40
    # digits; the fit once stopped 4e-6 off it in ln theta.
    mp = pytest.importorskip("mpmath")
    mp.mp.dps = 40
    rows = [(0, 1, 222, 0), (1, 2, 666, 0), (2, 4, 2661, 0), (4, 8, 10623, 1e9)]

    def nll(lk, lt):
        k, t = mp.exp(lk), mp.exp(lt)
        s = mp.mpf(0)
        for a, e, d, c in rows:
            s += d * mp.log(mp.gammainc(k, a / t, e / t, regularized=True))
            if c:
                s += c * mp.log(mp.gammainc(k, e / t, mp.inf, regularized=True))
        return -s

    fit = b.fit_gamma_grouped(rows)
    x = mp.findroot(lambda u, v: [mp.diff(lambda w: nll(w, v), u), mp.diff(lambda w: nll(u, w), v)],
                    (math.log(fit.k), math.log(fit.theta)))
    assert math.log(fit.k) == pytest.approx(float(x[0]), abs=1e-6)
    assert math.log(fit.theta) == pytest.approx(float(x[1]), abs=1e-6)


@pytest.mark.parametrize("rows", [TWO_ROWS, ROWS, simulated_rows(3)], ids=["two", "frac", "s3"])
def test_fit_follows_its_recipe_with_scipy(rows):
    # The fit searches the rows in a unit of their own (a power of two), so
    # its simplex takes another path than the recipe's to the same maximum:
    # the log-likelihoods agree to rounding, the estimates to the flatness of
    # the likelihood at its top. Its covariance comes from a Hessian with
    # steps scaled to the curvature, the recipe's from fixed steps 1e-4.
    fit = b.fit_gamma_grouped(rows)
    x, ll, C = recipe_fit(rows)
    assert math.log(fit.k) == pytest.approx(x[0], rel=1e-6, abs=1e-8)
    assert math.log(fit.theta) == pytest.approx(x[1], rel=1e-6)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-13)
    assert fit.se_k == pytest.approx(fit.k * math.sqrt(C[0, 0]), rel=1e-4)
    assert fit.se_theta == pytest.approx(fit.theta * math.sqrt(C[1, 1]), rel=1e-4)
    assert fit.cov_kt == pytest.approx(fit.k * fit.theta * C[0, 1], rel=1e-4)


def test_record_fields_and_bounds():
    fit = b.fit_gamma_grouped(TWO_ROWS, ci=0.90)
    m = fit.model
    assert type(fit).__name__ == "GammaDistFit" and fit.ci_level == 0.90
    assert fit.method == tx("estimate.brastel.numerical_mle_grouped_interval")
    assert fit.warnings == [tx("estimate.brastel.interval_data_exact_time")]
    assert (fit.theta_rr, fit.intercept_rr, fit.r_rr) == (None, None, None)
    assert m.kind == "gamma" and list(m.params) == ["k", "theta"] and m.shape == fit.k
    assert m.params == {"k": fit.k, "theta": fit.theta}
    assert m.ci_level == 0.95 and m.cov is None
    assert (m.n_units, m.r_failures) == (9, 6) and type(m.n_units) is int
    # Log-scale bounds at the caller's level (z of 0.90).
    z = 1.6448536269514722
    se_lk, se_lt = fit.se_k / fit.k, fit.se_theta / fit.theta
    assert m.ci["k"] == pytest.approx((fit.k * math.exp(-z * se_lk), fit.k * math.exp(z * se_lk)), rel=1e-13)
    assert m.ci["theta"] == pytest.approx((fit.theta * math.exp(-z * se_lt), fit.theta * math.exp(z * se_lt)), rel=1e-13)
    assert b.fit_gamma_grouped(TWO_ROWS).model.ci["k"][0] < m.ci["k"][0]
    # The record answers as any gamma fit does.
    assert fit.reliability(150.0) == float(special.gammaincc(fit.k, 150.0 / fit.theta))
    lo, hi = fit.b_life_ci(0.1)
    assert 0 < lo < fit.b_life(0.1) < hi
    assert list(inspect.signature(b.fit_gamma_grouped).parameters) == ["intervals", "ci"]


def test_row_forms_fractional_counts_and_dropped_rows():
    base = b.fit_gamma_grouped(ROWS)
    # Rows as lists, a tuple of rows, an array; an empty row is dropped but numbered.
    alt = [list(r) for r in ROWS[:2]] + [(450, 460, 0, 0)] + ROWS[2:]
    fit = b.fit_gamma_grouped(tuple(alt))
    assert (fit.k, fit.theta) == (base.k, base.theta)
    assert b.fit_gamma_grouped(np.array(ROWS, dtype=float)).k == base.k
    # Fractional counts are weights; the totals are truncated.
    assert (base.model.n_units, base.model.r_failures) == (33, 23)
    three = b.fit_gamma_grouped([(0, 10, 0.5, 0), (10, 20, 2.0, 0), (20, 40, 1.0, 0)])
    assert three.model.r_failures == 3 and three.model.n_units == 3
    # A row that starts at 0 takes F(0) = 0: its failures are those before its end.
    assert b._grouped_negll([(0, 5, 2, 0), (5, 9, 1, 0)], (0.3, 1.0)) == b._grouped_negll(
        [(0.0, 5, 2, 0), (5, 9, 1, 0)], (0.3, 1.0))


@pytest.mark.parametrize(
    "rows,key,fields",
    [
        ([(0, 10, 1, 0), (10, 10, 1, 0)], "interval_row_end_must", (2, 10, 10)),
        ([(-1, 5, 1, 0), (5, 9, 1, 0)], "interval_row_end_must", (1, -1, 5)),
        ([(0, 10, 0, 0), (10, 5, 1, 0)], "interval_row_end_must", (2, 10, 5)),
        ([(10, 5, -1, 0), (5, 9, 1, 0)], "interval_row_end_must", (1, 10, 5)),
        ([(0, 10, 1, 0), (0, math.nan, 1, 0)], "interval_row_end_must", (2, 0, math.nan)),
        ([(math.nan, 10, 1, 0), (0, 10, 1, 0)], "interval_row_end_must", (1, math.nan, 10)),
        ([(math.inf, math.inf, 1, 0), (0, 10, 1, 0)], "interval_row_end_must", (1, math.inf, math.inf)),
        # a row open at its end holds failures only
        ([(0, 10, 1, 0), (10, math.inf, 1, 2)], "interval_row_open_end_removed", (2,)),
        ([(0, 10, -0.5, 0), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, 1, -1), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, 1, 0), (10, 20, math.nan, 0)], "interval_row_counts_must", (2,)),
        ([(0, 10, 1, math.inf), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, math.inf, 0), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, 3, 0), (10, 20, 0, 0)], "grouped_fit_needs_at", ()),
        ([(0, 10, 1, 0), (10, 20, 0, 5)], "grouped_fit_needs_at.2", ()),
        ([(0, 10, 1.5, 0), (10, 20, 0.4, 0)], "grouped_fit_needs_at.2", ()),
    ],
)
def test_row_refusals(rows, key, fields):
    with refused("estimate.brastel." + key, *fields):
        b.fit_gamma_grouped(rows)


def test_confidence_gate_comes_first_and_malformed_rows():
    for ci in (1.0, 0.0, -0.5, 1.5, math.nan, math.inf):
        with refused("estimate.brastel.confidence_must_be_strictly"):
            b.fit_gamma_grouped([(5, 1, -1, 0)], ci)
    # An earlier bad row wins over a malformed later one.
    with refused("estimate.brastel.interval_row_end_must", 1, 5, 1):
        b.fit_gamma_grouped([(5, 1, 1, 0), (1, 2)])
    # a row of another length, in the engine's words (it was Python's
    # "not enough values to unpack")
    with refused("estimate.brastel.interval_row_needs_four", 2, 2):
        b.fit_gamma_grouped([(0, 1, 1, 0), (1, 2)])
    with refused("estimate.brastel.interval_row_needs_four", 1, 5):
        b.fit_gamma_grouped([(0, 1, 1, 0, 9), (1, 2, 1, 0)])
    with pytest.raises(TypeError):
        b.fit_gamma_grouped([(0, 1, "x", 0), (1, 2, 1, 0)])
    with pytest.raises(TypeError):
        b.fit_gamma_grouped(5)


# ---------------------------------------------------------------------------
# Numeric failures the callers rely on, and the wall


def test_unit_totals_beyond_64_bits_are_an_overflow_error():
    # The model stores its counts as 64-bit integers: refused before any search.
    with pytest.raises(OverflowError):
        b.fit_gamma_grouped([(0, 10, 2, 0), (10, 20, 0, 1e19)])


def test_a_long_fit_stops_at_ctrl_c():
    # Some 10^5 rows make every likelihood evaluation slow; SIGALRM raises
    # KeyboardInterrupt as Ctrl-C does, and the search stops within its poll.
    import signal
    import time

    def handler(signum, frame):
        raise KeyboardInterrupt

    t = np.sort(np.random.default_rng(1).gamma(2.0, 50.0, 100_000))
    rows = [(float(a), float(a) + 1.0, 1, 0) for a in t]
    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.3)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            b.fit_gamma_grouped(rows)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0


@pytest.mark.parametrize("rows", [
    # Every failure in one interval (a singular Hessian once reached the caller).
    [(0, 10, 2, 0), (0, 10, 1, 0)],
    [(0, 10, 0, 5), (10, 20, 7, 0)],
    # Rows whose common time lies near the top of the double range (the
    # search's first step once overflowed: "math range error").
    [(0, 10, 1, 0), (5, 1e300, 1, 0)],
    # Half the failures on each side of 100 h: the supremum 6 ln 0.5 is
    # reached only as the shape goes to infinity (k = 91 with finite bounds
    # once came back without a word).
    [(0, 100, 3, 0), (100, 200, 3, 0)],
    [(0, 10, 2, 0), (10, 10.001, 2, 0)],
    [(0, 1e-300, 2, 0), (1e-300, 2e-300, 2, 0)],
    # All failures early, the one survivor just after them.
    [(0, 2.5, 3, 0), (2.5, 8, 0, 1)],
])
def test_rows_without_a_maximum_are_refused(rows):
    with refused("estimate.brastel.grouped_fit_not_determined"):
        b.fit_gamma_grouped(rows)


def test_a_third_row_gives_the_ridge_a_maximum():
    # Failures on both sides of 100 h and a few well beyond: a spread is
    # needed, and the fit finds it.
    rows = [(0, 100, 3, 0), (100, 200, 3, 0), (200, 400, 2, 0)]
    fit = b.fit_gamma_grouped(rows)
    (k, theta), ll = independent_fit(rows)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-9)
    assert fit.k == pytest.approx(k, rel=1e-5) and fit.theta == pytest.approx(theta, rel=1e-5)
