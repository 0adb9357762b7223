"""Lognormal estimation: the mixed-data fit (exact, right-censored and interval data)."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.selvane as s
from quorvel.text import tx

NAN = float("nan")
INF = float("inf")


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx("estimate.selvane." + key).format(*fields)) + "$")


# ---------------------------------------------------------------------------
# Independent reference: the same likelihood written with scipy's normal
# distribution (interval terms as the log of a difference of cdf or sf
# values, whichever side is more accurate), maximised from another start.

def ref_loglik(mu, sigma, f, c, rows):
    ll = stats.lognorm.logpdf(f, sigma, scale=math.exp(mu)).sum() if len(f) else 0.0
    ll += stats.norm.logsf((np.log(c) - mu) / sigma).sum() if len(c) else 0.0
    for lo, hi in rows:
        zh = (math.log(hi) - mu) / sigma
        zl = -INF if lo == 0 else (math.log(lo) - mu) / sigma
        if zl > 0:
            ll += math.log(stats.norm.sf(zl) - stats.norm.sf(zh))
        else:
            ll += math.log(stats.norm.cdf(zh) - stats.norm.cdf(zl))
    return ll


def ref_fit(f, c, rows):
    neg = lambda p: -ref_loglik(p[0], math.exp(p[1]), f, c, rows)
    pts = [math.log(h) for _, h in rows] + list(np.log(f))
    res = optimize.minimize(neg, [np.mean(pts), 0.0], method="Powell", options={"xtol": 1e-12, "ftol": 1e-14})
    res = optimize.minimize(neg, res.x, method="BFGS", options={"gtol": 1e-10})
    mu, sigma = res.x[0], math.exp(res.x[1])
    # Observed information in (mu, sigma) by central differences of the
    # reference likelihood with a coarser step than the fit's.
    ll = lambda m, sg: ref_loglik(m, sg, f, c, rows)
    hm, hs = 1e-4 * max(abs(mu), 1), 1e-4 * sigma
    hmm = (ll(mu + hm, sigma) - 2 * ll(mu, sigma) + ll(mu - hm, sigma)) / hm**2
    hss = (ll(mu, sigma + hs) - 2 * ll(mu, sigma) + ll(mu, sigma - hs)) / hs**2
    hms = (ll(mu + hm, sigma + hs) - ll(mu + hm, sigma - hs) - ll(mu - hm, sigma + hs)
           + ll(mu - hm, sigma - hs)) / (4 * hm * hs)
    return mu, sigma, np.linalg.inv(-np.array([[hmm, hms], [hms, hss]]))


F = [120.0, 85.0, 240.0, 160.0, 60.0]
C = [300.0, 300.0, 150.0]
ROWS = [(100.0, 200.0), (0.0, 50.0), (150.0, 400.0), (40.0, 90.0), (200.0, 260.0), (0.0, 75.0)]


@pytest.mark.parametrize("f,c,rows", [(F, C, ROWS), ([], C, ROWS), (F, [], ROWS[:2]), ([], [], ROWS)])
def test_mixed_fit_against_independent_maximisation(f, c, rows):
    res = s.fit_lognormal_mixed(f, c, rows, ci=0.9)
    mu, sigma, cov = ref_fit(np.array(f), np.array(c), rows)
    fit = res.fit
    assert fit.mu == pytest.approx(mu, rel=1e-5)
    assert fit.sigma == pytest.approx(sigma, rel=1e-5)
    assert fit.se_mu == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-3)
    assert fit.se_sigma == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-3)
    assert fit.cov_mu_sigma == pytest.approx(cov[0, 1], rel=1e-2, abs=1e-6)
    ll = ref_loglik(fit.mu, fit.sigma, np.array(f), np.array(c), rows)
    assert fit.model.loglik == pytest.approx(ll, rel=1e-12)
    n = len(f) + len(c) + len(rows)
    assert res.aicc == (INF if n <= 3 else pytest.approx(4 - 2 * ll + 12 / (n - 3), rel=1e-12))
    assert (res.n_ex, res.n_rc, res.n_int) == (len(f), len(c), len(rows))
    assert (fit.model.n_units, fit.model.r_failures) == (n, len(f))
    assert math.isnan(fit.s_unbiased) and res.delegated is False and fit.grouped is False
    assert fit.method == tx("estimate.selvane.numerical_mle_mixed_exact")
    assert fit.ci_level == 0.9 and fit.model.ci_level == 0.95
    z = s.z_of(0.9)
    assert fit.model.ci["mu"] == pytest.approx((fit.mu - z * fit.se_mu, fit.mu + z * fit.se_mu), rel=1e-14)
    assert res.warnings is fit.warnings
    # Row masses: the fitted probability of each interval, from scipy.
    for (k, lo, hi, p), (rlo, rhi) in zip(res.row_masses, rows):
        assert (lo, hi) == (rlo, rhi)
        exact = stats.norm.cdf((math.log(hi) - fit.mu) / fit.sigma) - (
            0.0 if lo == 0 else stats.norm.cdf((math.log(lo) - fit.mu) / fit.sigma))
        assert p == pytest.approx(exact, rel=1e-12) and 0.0 <= p <= 1.0
    assert [m[0] for m in res.row_masses] == list(range(1, len(rows) + 1))


def test_record_shape():
    res = s.fit_lognormal_mixed(F, C, ROWS)
    assert dataclasses.is_dataclass(res) and type(res).__module__ == "quorvel.estimate.selvane"
    assert [f.name for f in dataclasses.fields(res)] == [
        "fit", "n_ex", "n_rc", "n_int", "row_masses", "aicc", "warnings", "delegated"]
    assert isinstance(res.fit, s.LognormalFit)
    same = [m for m in res.row_masses if (m[1], m[2]) == (0.0, 50.0)]
    assert len(same) == 1


def test_equal_rows_get_equal_masses():
    res = s.fit_lognormal_mixed([30, 70], [], [(20, 60), (20, 60), (50, 90)])
    assert res.row_masses[0][3] == res.row_masses[1][3]


@pytest.mark.parametrize("intervals", [None, []])
def test_without_interval_rows_the_two_parameter_fit_is_returned(intervals):
    res = s.fit_lognormal_mixed([10.0, 30.0, 22.0], [40.0], intervals, ci=0.9)
    assert type(res) is s.LognormalFit
    assert repr(res) == repr(s.fit_lognormal_2p([10.0, 30.0, 22.0], [40.0], ci=0.9))
    with refused("lognormal_fit_needs_at"):
        s.fit_lognormal_mixed([5.0], None, intervals)


# ---------------------------------------------------------------------------
# Gates, in their order

@pytest.mark.parametrize("bad", [(2, 2), (3, 1), (-1, 4), (1, INF), (NAN, 3), (1, NAN)])
def test_bad_row_is_refused_first_with_its_number(bad):
    with refused("row_intervals_need_lo", 2):
        s.fit_lognormal_mixed([], None, [(0, 5), bad, (7, 3)], ci=NAN)


@pytest.mark.parametrize("f,c,rows,ci,key,fields", [
    (None, None, None, 2.0, "mixed_fit_needs_data", ()),
    ([], [], [], NAN, "mixed_fit_needs_data", ()),
    ([1, 2], None, [(1, 2)], 1.0, "confidence_must_be_strictly", ()),
    ([0, 2], None, [(1, 2)], 0.95, "all_times_must_be", ()),
    ([1, 2], [-1], [(1, 2)], 0.95, "all_times_must_be", ()),
    ([1, NAN], None, [(1, 2)], 0.95, "all_times_must_be", ()),
    ([1, INF], None, [(1, 2)], 0.95, "all_times_must_be", ()),
    ([1, 2], [INF], [(1, 2)], 0.95, "all_times_must_be", ()),
    ([1, 2], [NAN], [(1, 2)], 0.95, "all_times_must_be", ()),
    ([5], [1, 9, 20], [(1, 8)], 0.95, "mixed_fit_needs_at", (2,)),
    ([], [9], [(1, 8), (2, 9)], 0.95, "mixed_fit_needs_at", (2,)),
    ([100, 100], None, [(50, 150)], 0.95, "all_failure_information_is", ()),
    ([100, 100], [100], [(50, 150)], 0.95, "all_failure_information_is", ()),
    ([20, 20], None, [(10, 20)], 0.95, "all_failure_information_is", ()),
    ([], None, [(10, 20), (15, 25), (12, 30)], 0.95, "all_failure_information_is", ()),
])
def test_refusals(f, c, rows, ci, key, fields):
    with refused(key, *fields):
        s.fit_lognormal_mixed(f, c, rows, ci)


@pytest.mark.parametrize("f,c,rows", [
    ([100, 100], [120], [(50, 150)]),
    ([10, 10], None, [(10, 20)]),
    ([], [30], [(10, 20), (15, 25), (12, 30)]),
    ([], None, [(10, 20), (20, 30), (5, 40)]),
    ([], None, [(0, 5), (6, 8), (3, 9)]),
])
def test_data_that_are_not_degenerate_are_fitted(f, c, rows):
    assert not s._mixed_degenerate(f or [], c or [], [r[0] for r in rows], [r[1] for r in rows])
    res = s.fit_lognormal_mixed(f, c, rows)
    assert math.isfinite(res.fit.mu) and res.fit.sigma > 0


def test_degeneracy_rule():
    deg = s._mixed_degenerate
    assert deg([100, 100], [], [50], [150]) and not deg([100, 100], [120], [50], [150])
    assert deg([100, 100], [100], [50], [150])          # a suspension at T_sup does not save the data
    assert not deg([100, 101], [], [50], [150]) and not deg([], [], [], [])
    assert deg([], [], [10, 15, 12], [20, 25, 30]) and not deg([], [30], [10, 15, 12], [20, 25, 30])


def test_malformed_rows_are_named():
    with refused("interval_row_needs_two", 2, 3):
        s.fit_lognormal_mixed([1, 2], None, [(1, 2), (1, 2, 3)])
    with refused("interval_row_needs_two", 1, 1):
        s.fit_lognormal_mixed([1, 2], None, [(1,)])
    for rows, text in (([5], "interval row 1 must be a sequence of two numbers (lo, hi), not int"),
                       ([(1, 2), "ab"], "interval row 2 must be a sequence of two numbers (lo, hi), not str"),
                       ("ab", "intervals must be an iterable of (lo, hi) rows, not str"),
                       ([(1, None)], "hi of interval row 1 must be a real number, not NoneType")):
        with pytest.raises(TypeError, match="^" + re.escape(text) + "$"):
            s.fit_lognormal_mixed([1, 2], None, rows)
    with pytest.raises(TypeError):
        s.fit_lognormal_mixed([1, "x"], None, [(1, 2)])


# ---------------------------------------------------------------------------
# Cautions

def test_cautions_in_order():
    rows = [(2, 21), (0, 8), (2, 20), (5, 9), (0, 12)]
    res = s.fit_lognormal_mixed([6.0, 11.0], None, rows)
    assert res.warnings == [
        tx("estimate.selvane.most_failure_information_is"),
        tx("estimate.selvane.row_s_interval_spans").format(1),
        tx("estimate.selvane.rows_with_lo_are") + "2, 5.",
    ]


def test_no_interval_majority_caution_when_counts_are_equal():
    res = s.fit_lognormal_mixed([6.0, 11.0, 15.0], None, [(5, 9), (8, 14), (10, 17)])
    assert res.warnings == []


def test_aicc_at_three_and_four_observations():
    res = s.fit_lognormal_mixed([6.0, 11.0], None, [(5, 9)])
    assert res.aicc == INF
    res = s.fit_lognormal_mixed([6.0, 11.0], [4.0], [(5, 9)])
    assert res.aicc == pytest.approx(16 - 2 * res.fit.model.loglik, rel=1e-14)


# ---------------------------------------------------------------------------
# The interval term

@pytest.mark.parametrize("zl,zh,expected", [
    (-INF, 0.0, math.log(0.5)),
    (0.0, INF, math.log(0.5)),
    (-1.0, 1.0, math.log(special.erf(1 / math.sqrt(2)))),   # ~ -0.3817151463
    (-3.0, -1.0, math.log(special.ndtr(-1.0) - special.ndtr(-3.0))),
    (0.5, 2.0, math.log(special.ndtr(-0.5) - special.ndtr(-2.0))),
    (-0.5, 0.7, math.log(special.ndtr(0.7) - special.ndtr(-0.5))),
    (-INF, -40.0, special.log_ndtr(-40.0)),
])
def test_lm_interval_figures(zl, zh, expected):
    assert s._lm_interval(zl, zh) == pytest.approx(expected, rel=1e-13)
    assert s._lm_interval(-1.0, 1.0) == pytest.approx(-0.3817151463, abs=1e-10)


def test_lm_interval_far_tail_stays_finite():
    # A plain difference of normal probabilities is 0 here (log -inf).
    assert special.ndtr(41.0) - special.ndtr(40.0) == 0.0
    v = s._lm_interval(40.0, 41.0)
    assert math.isfinite(v) and v == pytest.approx(special.log_ndtr(-40.0), rel=1e-9)
    assert math.isfinite(s._lm_interval(-41.0, -40.0))


@pytest.mark.parametrize("zl,zh", [
    (-1.0, float(np.nextafter(-1.0, 0.0))),          # both ends below 0
    (1e-13, 1e-13 + 1e-29),                           # both above 0, reflected
])
def test_lm_interval_mass_rounding_to_zero_is_minus_infinity(zl, zh):
    assert s._lm_interval(zl, zh) == -INF


@pytest.mark.parametrize("zl,zh", [(NAN, 1.0), (-1.0, NAN), (NAN, NAN), (NAN, -1.0), (1.0, NAN)])
def test_lm_interval_of_nan_is_nan_not_a_zero_mass(zl, zh):
    # A NaN score says nothing about the mass; it must not read as a mass of 0.
    assert math.isnan(s._lm_interval(zl, zh))
    assert math.isnan(s._mixed_loglik(zl, 1.0, [], [], [1.0], [2.0])) == math.isnan(zl)


def test_mixed_loglik_matches_reference():
    f, c = np.array(F), np.array(C)
    got = s._mixed_loglik(4.8, 0.9, np.log(f), np.log(c), [r[0] for r in ROWS], [r[1] for r in ROWS])
    assert got == pytest.approx(ref_loglik(4.8, 0.9, f, c, ROWS), rel=1e-13)
    assert s._mixed_loglik(4.8, 0.9, [], [], [], []) == 0.0
