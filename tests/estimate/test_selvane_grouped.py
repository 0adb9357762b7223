"""Grouped lognormal fit to inspection rows."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.selvane as s
from quorvel.text import tx

ROWS = [(0, 100, 3, 0), (100, 200, 7, 1), (200, 400, 9, 2), (400, 800, 4, 0), (800, 1600, 0, 6)]


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def reference_fit(rows):
    """Independent maximisation of the interval likelihood written in numpy."""
    a = np.array([r[0] for r in rows], float)
    b = np.array([r[1] for r in rows], float)
    d = np.array([r[2] for r in rows], float)
    c = np.array([r[3] for r in rows], float)
    la = np.log(np.where(a > 0, a, 1.0))

    def nll(th):
        mu, sigma = th[0], math.exp(th[1])
        Fb = stats.norm.cdf((np.log(b) - mu) / sigma)
        Fa = np.where(a > 0, stats.norm.cdf((la - mu) / sigma), 0.0)
        S = stats.norm.sf((np.log(b) - mu) / sigma)
        with np.errstate(divide="ignore"):
            return -(np.sum(d * np.log(Fb - Fa)) + np.sum(c * np.log(S)))

    res = optimize.minimize(nll, [np.log(np.median(b)), 0.0], method="BFGS", options={"gtol": 1e-9})
    return res.x, -res.fun


@pytest.mark.parametrize("seed", [None, 11, 12])
def test_fit_against_an_independent_maximisation(seed):
    if seed is None:
        rows = ROWS
    else:
        rng = np.random.default_rng(seed)
        t = rng.lognormal(5.0, 0.9, 200)
        edges = [0, 50, 100, 200, 400, 800, 2000]
        rows = [(a, b, int(((t > a) & (t <= b)).sum()), int(rng.integers(0, 4))) for a, b in zip(edges, edges[1:])]
    fit = s.fit_lognormal_grouped(rows)
    x, ll = reference_fit(rows)
    assert fit.mu == pytest.approx(x[0], rel=1e-5)
    assert fit.sigma == pytest.approx(math.exp(x[1]), rel=1e-5)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-8)


def test_record_fields_and_bounds():
    fit = s.fit_lognormal_grouped(ROWS, ci=0.9)
    m = fit.model
    assert fit.grouped is True and fit.s_unbiased == fit.sigma and fit.ci_level == 0.9
    assert fit.method == tx("estimate.selvane.numerical_mle_grouped_interval")
    assert fit.warnings == [tx("estimate.selvane.interval_data_exact_time")]
    assert (fit.mu_rr, fit.sigma_rr, fit.r_rr) == (None, None, None)
    assert m.kind == "lognormal" and list(m.params) == ["mu", "sigma"] and m.shape == fit.sigma
    assert m.ci_level == 0.95 and m.cov is None
    assert (m.n_units, m.r_failures) == (32, 23) and type(m.n_units) is int
    # The covariance: the inverse of a Hessian on (mu, ln sigma); the fit's
    # steps follow the curvature, the warranty Hessian's are fixed (1e-4).
    import quorvel.estimate.warranty as w
    x, ll, negll = w._lognormal_grouped(ROWS, 0.9)
    cov = np.linalg.inv(w._num_hessian(negll, x))
    s_ln = fit.se_sigma / fit.sigma
    assert fit.se_mu == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-5)
    assert s_ln == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-5)
    assert fit.cov_mu_sigma == pytest.approx(fit.sigma * cov[0, 1], rel=1e-5)
    z = 1.6448536269514722
    assert m.ci["mu"] == pytest.approx((fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu), rel=1e-14)
    assert m.ci["sigma"] == pytest.approx((fit.sigma * math.exp(-z * s_ln), fit.sigma * math.exp(z * s_ln)), rel=1e-12)
    # The same maximum, searched in a unit of the rows' own.
    assert m.loglik == pytest.approx(ll, rel=1e-13)


def test_row_forms_and_dropped_rows():
    base = s.fit_lognormal_grouped(ROWS)
    # Counts as whole floats, rows as lists or an array, empty rows dropped
    # (and still numbered).
    alt = [[float(v) for v in r] for r in ROWS[:2]] + [(450, 460, 0, 0)] + ROWS[2:]
    fit = s.fit_lognormal_grouped(alt)
    assert (fit.mu, fit.sigma) == (base.mu, base.sigma)
    assert s.fit_lognormal_grouped(np.array(ROWS, dtype=float)).mu == base.mu
    assert (fit.model.n_units, fit.model.r_failures) == (32, 23)


@pytest.mark.parametrize("end", [5e-324, 1e-320, 1e-300])
def test_a_removal_at_a_time_near_0_adds_nothing_to_the_fit(end):
    # A unit removed unfailed by a time near 0 has survival 1 there to the
    # doubles' precision: it adds a unit and nothing else. The fit's unit (a
    # power of two near the typical time) takes a subnormal end to 0, where
    # the likelihood once took a logarithm and ended in "math domain error".
    base = s.fit_lognormal_grouped(ROWS)
    fit = s.fit_lognormal_grouped(ROWS + [(0.0, end, 0, 1)])
    assert fit.mu == pytest.approx(base.mu, rel=1e-12) and fit.sigma == pytest.approx(base.sigma, rel=1e-12)
    assert fit.model.loglik == pytest.approx(base.model.loglik, rel=1e-12, abs=1e-12)
    assert fit.model.n_units == base.model.n_units + 1


def test_wide_scatter_adds_the_sigma_caution():
    fit = s.fit_lognormal_grouped([(0, 1, 3, 0), (1, 2, 0, 0), (1000, 1001, 2, 0)])
    assert fit.sigma > 3.0
    assert fit.warnings == [tx("estimate.selvane.interval_data_exact_time"),
                            tx("estimate.selvane.fit_sanity_g_is").format(fit.sigma)]


@pytest.mark.parametrize(
    "rows,key,fields",
    [
        ([(0, 10, 1, 0), (10, 10, 1, 0)], "interval_row_end_must", (2, 10, 10)),
        ([(-1, 5, 1, 0), (5, 9, 1, 0)], "interval_row_end_must", (1, -1, 5)),
        ([(0, 10, 1, 0), (0, math.nan, 1, 0)], "interval_row_end_must", (2, 0, math.nan)),
        ([(math.inf, math.inf, 1, 0), (0, 10, 1, 0)], "interval_row_end_must", (1, math.inf, math.inf)),
        # a row open at its end holds failures only
        ([(0, 10, 1, 0), (10, math.inf, 1, 2)], "interval_row_open_end_removed", (2,)),
        ([(0, 10, -0.5, 0), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, 1, -math.inf), (10, 20, 1, 0)], "interval_row_counts_must", (1,)),
        ([(0, 10, 1.5, 0), (10, 20, 1, 0)], "interval_row_counts_must.2", (1,)),
        ([(0, 10, 1, 0), (10, 20, math.nan, 0)], "interval_row_counts_must.2", (2,)),
        ([(0, 10, 1, math.inf), (10, 20, 1, 0)], "interval_row_counts_must.2", (1,)),
        ([(0, 10, 3, 0), (10, 20, 0, 0)], "grouped_fit_needs_at", ()),
        ([(0, 10, 1, 5), (10, 20, 0, 4)], "grouped_fit_needs_at.2", ()),
    ],
)
def test_row_refusals(rows, key, fields):
    with refused("estimate.selvane." + key, *fields):
        s.fit_lognormal_grouped(rows)


def test_gate_order_and_malformed_rows():
    # The level is checked before any row.
    for ci in (1.0, 0.0, math.nan, 1.5):
        with refused("estimate.selvane.confidence_must_be_strictly"):
            s.fit_lognormal_grouped([(5, 1, -1, 0)], ci)
    # An earlier bad row wins over a malformed later one.
    with refused("estimate.selvane.interval_row_end_must", 1, 5, 1):
        s.fit_lognormal_grouped([(5, 1, 1, 0), (1, 2)])
    # a row of another length, in the engine's words (it was Python's
    # "not enough values to unpack")
    with refused("estimate.selvane.interval_row_needs_four", 2, 2):
        s.fit_lognormal_grouped([(0, 1, 1, 0), (1, 2)])
    with pytest.raises(TypeError):
        s.fit_lognormal_grouped([(0, 1, "x", 0), (1, 2, 1, 0)])


def test_unit_counts_beyond_64_bits_are_an_overflow_error():
    # The Durnop stores its counts as 64-bit integers; no silent wrap-around.
    with pytest.raises(OverflowError):
        s.fit_lognormal_grouped([(0, 10, 2, 0), (10, 20, 2, 0), (20, 30, 0, 1e19)])


@pytest.mark.parametrize("rows", [
    # Every failure in one interval: any law with no mass beyond 10 h has
    # likelihood 1 (a singular Hessian once reached the caller).
    [(0, 10, 2, 0), (0, 10, 1, 0)],
    [(0, 10, 0, 5), (10, 20, 7, 0)],
    # Half the failures on each side of 100 h: the supremum 6 ln 0.5 is
    # reached only as sigma goes to 0 (NaN bounds came back without a word).
    [(0, 100, 3, 0), (100, 200, 3, 0)],
    [(0, 10, 2, 0), (10, 10.001, 2, 0)],
    [(0, 1e-300, 2, 0), (1e-300, 2e-300, 2, 0)],
])
def test_rows_without_a_maximum_are_refused(rows):
    with refused("estimate.selvane.grouped_fit_not_determined"):
        s.fit_lognormal_grouped(rows)


def test_a_third_row_gives_the_ridge_a_maximum():
    # Failures on both sides of 100 h and a few well beyond: a spread is
    # needed, and the fit finds it.
    rows = [(0, 100, 3, 0), (100, 200, 3, 0), (200, 400, 2, 0)]
    fit = s.fit_lognormal_grouped(rows)
    x, ll = reference_fit(rows)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-9)
    assert (fit.mu, fit.sigma) == pytest.approx((x[0], math.exp(x[1])), rel=1e-5)


@pytest.mark.parametrize("rows, key", [
    # Three failures before 2.5 h and one survivor at 8 h: the likelihood
    # rises as sigma grows without limit; the search ran out of iterations
    # and was refused in the words of the warranty analysis.
    ([(0, 2.5, 3, 0), (2.5, 8, 0, 1)], "estimate.selvane.grouped_fit_not_determined"),
    # A thin row far in the tail: the shared search runs out on the rounding
    # of its masses; the check, which forms them without cancellation, goes
    # on to the maximum.
    ([(0.0, 8.578571064252957, 2, 2), (8.578571064252957, 10138.192070991192, 3, 2),
      (10138.192070991192, 10138.354694209092, 3, 2)], None),
])
def test_a_search_that_runs_out_is_answered_in_the_callers_words(rows, key):
    if key:
        with refused(key):
            s.fit_lognormal_grouped(rows)
    else:
        # The likelihood at the fit in 40-digit arithmetic is its reported
        # value, and no lower than an independent search's maximum.
        import mpmath as mp
        fit = s.fit_lognormal_grouped(rows)
        with mp.workdps(40):
            cdf = lambda t: mp.ncdf((mp.log(t) - fit.mu) / fit.sigma) if t > 0 else mp.mpf(0)  # noqa: E731
            ll = float(sum(d * mp.log(cdf(b) - cdf(a)) + c * mp.log(1 - cdf(b)) for a, b, d, c in rows))
        # (to the rounding of ln t, which the thin row's mass magnifies)
        assert fit.model.loglik == pytest.approx(ll, rel=1e-11)
        assert ll >= reference_fit(rows)[1]


@pytest.mark.parametrize("n", [30_000, 100_000])
def test_passes_over_many_thin_rows_do_not_grow_with_them(n, keyboard_interrupt_after):
    # n adjacent one-failure rows over 0-1,000 h: the search's tolerance on
    # the objective lay below the rounding of its sum of n terms, so past some
    # 10^4 rows it ran to its 20,000 iterations (348 s at 10^5 rows). Its
    # passes over the rows, and so its time per row, no longer grow with n.
    width = 1000.0 / n
    rows = [(i * width, (i + 1) * width, 1, 0) for i in range(n)]
    before = s._data_passes()
    with keyboard_interrupt_after(120.0, guard=True):
        fit = s.fit_lognormal_grouped(rows)
    assert s._data_passes() - before < 1000
    x, _ = reference_fit(rows)
    assert abs(fit.mu - x[0]) < 1e-3 * fit.se_mu
    assert abs(math.log(fit.sigma) - x[1]) < 1e-3 * fit.se_sigma / fit.sigma
