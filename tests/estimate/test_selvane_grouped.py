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
    # The covariance: the inverse of the warranty Hessian on (mu, ln sigma).
    import quorvel.estimate.warranty as w
    x, ll, negll = w._lognormal_grouped(ROWS, 0.9)
    cov = np.linalg.inv(w._num_hessian(negll, x))
    s_ln = math.sqrt(cov[1, 1])
    assert fit.se_mu == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-12)
    assert fit.se_sigma == pytest.approx(fit.sigma * s_ln, rel=1e-12)
    assert fit.cov_mu_sigma == pytest.approx(fit.sigma * cov[0, 1], rel=1e-12)
    z = 1.6448536269514722
    assert m.ci["mu"] == pytest.approx((fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu), rel=1e-14)
    assert m.ci["sigma"] == pytest.approx((fit.sigma * math.exp(-z * s_ln), fit.sigma * math.exp(z * s_ln)), rel=1e-12)
    assert m.loglik == ll


def test_row_forms_and_dropped_rows():
    base = s.fit_lognormal_grouped(ROWS)
    # Counts as whole floats, rows as lists or an array, empty rows dropped
    # (and still numbered).
    alt = [[float(v) for v in r] for r in ROWS[:2]] + [(450, 460, 0, 0)] + ROWS[2:]
    fit = s.fit_lognormal_grouped(alt)
    assert (fit.mu, fit.sigma) == (base.mu, base.sigma)
    assert s.fit_lognormal_grouped(np.array(ROWS, dtype=float)).mu == base.mu
    assert (fit.model.n_units, fit.model.r_failures) == (32, 23)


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
        ([(0, math.inf, 1, 0), (0, 10, 1, 0)], "interval_row_end_must", (1, 0, math.inf)),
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
    with pytest.raises(ValueError, match="not enough values to unpack"):
        s.fit_lognormal_grouped([(0, 1, 1, 0), (1, 2)])
    with pytest.raises(TypeError):
        s.fit_lognormal_grouped([(0, 1, "x", 0), (1, 2, 1, 0)])


def test_unit_counts_beyond_64_bits_are_an_overflow_error():
    # The Durnop stores its counts as 64-bit integers; no silent wrap-around.
    with pytest.raises(OverflowError):
        s.fit_lognormal_grouped([(0, 10, 2, 0), (10, 20, 2, 0), (20, 30, 0, 1e19)])


def test_singular_hessian_reaches_the_caller():
    # All failures in one interval: the likelihood is flat in one direction.
    with pytest.raises(np.linalg.LinAlgError):
        s.fit_lognormal_grouped([(0, 10, 2, 0), (0, 10, 1, 0)])


def test_optimum_on_the_wall_gives_nan_bounds_and_a_caution():
    # Half the failures before 10 h, half in a sliver just after: the fit
    # collapses sigma until the Hessian's points leave the sliver without
    # probability.
    fit = s.fit_lognormal_grouped([(0, 10, 2, 0), (10, 10.001, 2, 0)])
    assert fit.mu == pytest.approx(math.log(10.0), rel=1e-6)
    assert math.isnan(fit.se_mu) and math.isnan(fit.se_sigma) and math.isnan(fit.cov_mu_sigma)
    assert all(math.isnan(v) for pair in fit.model.ci.values() for v in pair)
    assert fit.warnings == [tx("estimate.selvane.interval_data_exact_time"),
                            tx("estimate.selvane.grouped_optimum_on_wall")]
    assert fit.model.loglik == pytest.approx(4 * math.log(0.5), rel=1e-12)
    lo, hi = fit.b_life_ci(0.5)
    assert math.isnan(lo) and math.isnan(hi)
