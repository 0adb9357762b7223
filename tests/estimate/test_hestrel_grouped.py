"""Grouped Weibull maximum likelihood: row rules, refusals, the likelihood
with its wall, and agreement with an independent interval-censored fit."""
import math

import numpy as np
import pytest
from scipy import optimize, stats

from quorvel import _testkit
from quorvel.estimate.durnop import z_of
from quorvel.estimate.hestrel import fit_weibull_grouped
from quorvel.text import tx

CONF = "estimate.hestrel.confidence_must_be_strictly"
END = "estimate.hestrel.interval_row_end_must"
COUNTS = "estimate.hestrel.interval_row_counts_must"
WHOLE = "estimate.hestrel.interval_row_failed_censored"
ROWS = "estimate.hestrel.grouped_fit_needs_at"
FAILS = "estimate.hestrel.grouped_fit_needs_at.2"

GOOD = [(0, 100, 3, 2), (100, 200, 4, 1)]


def refusal(key, *fields):
    return tx(key).format(*fields)


# ---- independent reference: the interval-censored likelihood with scipy ----

def ref_negll(v, rows):
    """-ln L from scipy's Weibull law: log-density for exact rows, log of the
    survivor difference for intervals, log-survivor for removals."""
    beta, eta = math.exp(v[0]), math.exp(v[1])
    a, b, d, c = (np.asarray(col, dtype=float) for col in zip(*rows))
    exact = (a == b) & (d > 0)
    interval = ~exact & (d > 0)
    law = stats.weibull_min
    with np.errstate(all="ignore"):
        p = law.sf(a[interval], beta, scale=eta) - law.sf(b[interval], beta, scale=eta)
        if not np.all(p > 0):
            return 1e12
        ll = (np.sum(d[exact] * law.logpdf(b[exact], beta, scale=eta))
              + np.sum(d[interval] * np.log(p))
              + np.sum(c[c > 0] * law.logsf(b[c > 0], beta, scale=eta)))
    return -float(ll)


def ref_fit(rows):
    """Maximum of the likelihood from a crude start, with tight tolerances."""
    ends = sorted(b for _, b, _, _ in rows)
    x0 = [0.0, math.log(ends[len(ends) // 2])]
    res = optimize.minimize(ref_negll, x0, args=(rows,), method="Nelder-Mead",
                            options={"xatol": 1e-11, "fatol": 1e-10, "maxiter": 20000, "maxfev": 20000})
    res = optimize.minimize(ref_negll, res.x, args=(rows,), method="Nelder-Mead",
                            options={"xatol": 1e-11, "fatol": 1e-10, "maxiter": 20000, "maxfev": 20000})
    return math.exp(res.x[0]), math.exp(res.x[1]), -res.fun


def ref_bounds(rows, beta, eta, ci):
    """Log-scale Fisher bounds from a central-difference Hessian of the
    reference likelihood on (beta, eta)."""
    def f(p):
        return ref_negll([math.log(p[0]), math.log(p[1])], rows)

    x = np.array([beta, eta])
    h = 1e-4 * x
    H = np.empty((2, 2))
    for i in range(2):
        for j in range(2):
            ei, ej = np.eye(2)[i] * h[i], np.eye(2)[j] * h[j]
            H[i, j] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h[i] * h[j])
    cov = np.linalg.inv(H)
    z = stats.norm.ppf(0.5 + ci / 2)
    out = {}
    for k, name in enumerate(("beta", "eta")):
        w = z * math.sqrt(cov[k, k]) / x[k]
        out[name] = (x[k] * math.exp(-w), x[k] * math.exp(w))
    return out


def expected_rows(beta, eta, n, edges, removals=()):
    """Whole-number interval counts close to n units of Weibull(beta, eta)."""
    F = lambda t: -math.expm1(-(t / eta) ** beta)  # noqa: E731
    rows = []
    for k, (a, b) in enumerate(zip(edges[:-1], edges[1:])):
        d = round(n * (F(b) - F(a)))
        c = removals[k] if k < len(removals) else 0
        rows.append((a, b, d, c))
    return rows


HOURS = expected_rows(14.0, 40000.0, 300, [0] + list(range(26000, 52001, 2000)), removals=(0, 0, 1, 0, 2, 0, 3))

DATASETS = {
    "plain": [(0, 100, 3, 2), (100, 200, 4, 1), (200, 300, 5, 0), (300, 400, 2, 3)],
    "exact_rows": [(5, 5, 2, 1), (0, 4, 1, 0), (5, 10, 3, 2), (10, 20, 4, 0), (12.5, 12.5, 1, 0)],
    "unordered_overlapping": [(100, 300, 2, 5), (0, 50, 2, 0), (150, 150, 1, 0), (0, 120, 3, 1), (40, 200, 4, 2)],
    "weak_shape": expected_rows(0.6, 500.0, 80, [0, 1, 10, 50, 200, 1000, 5000], removals=(0, 2, 0, 3, 0, 10)),
    # Steep wear-out in hours: powers of hour values far beyond the double range.
    "hours_steep": HOURS,
    # An open last bin: failures known only to come after the last
    # inspection, each adding ln R(a) (it was refused).
    "open_last_bin": [(0, 100, 3, 0), (100, 200, 5, 1), (200, 400, 4, 0), (400, float("inf"), 3, 0)],
}


@pytest.mark.parametrize("rows", DATASETS.values(), ids=DATASETS.keys())
def test_estimates_agree_with_independent_interval_fit(rows):
    m = fit_weibull_grouped(rows)
    beta, eta, ll = ref_fit(rows)
    assert m.params["beta"] == pytest.approx(beta, rel=1e-5)
    assert m.params["eta"] == pytest.approx(eta, rel=1e-5)
    assert m.loglik == pytest.approx(ll, rel=1e-9, abs=1e-8)
    ref = ref_bounds(rows, m.params["beta"], m.params["eta"], 0.95)
    for name in ("beta", "eta"):
        assert m.ci[name] == pytest.approx(ref[name], rel=1e-4)


def test_result_record():
    m = fit_weibull_grouped(GOOD, ci=0.9)
    assert (m.kind, m.r_failures, m.n_units) == ("weibull", 7, 10)
    assert list(m.params) == ["beta", "eta"]
    assert m.shape == m.params["beta"]
    assert m.cov is None and m.b_life_ci(0.1) is None
    # The model states the level its bounds were computed at.
    assert m.ci_level == 0.9
    for name in ("beta", "eta"):
        lo, hi = m.ci[name]
        assert lo * hi == pytest.approx(m.params[name] ** 2, rel=1e-12)
    # Same estimates at another level; the half-widths scale with z_of.
    m95 = fit_weibull_grouped(GOOD, 0.95)
    assert m95.params == m.params and m95.ci_level == 0.95
    for name in ("beta", "eta"):
        ratio = math.log(m.ci[name][1] / m.params[name]) / math.log(m95.ci[name][1] / m95.params[name])
        assert ratio == pytest.approx(z_of(0.9) / z_of(0.95), rel=1e-12)


def test_input_forms_and_dropped_rows_agree():
    rows = DATASETS["plain"]
    ref = fit_weibull_grouped(rows)
    with_empty = [(0, 50, 0, 0)] + [list(r) for r in rows] + [(400, 500, 0, 0)]
    for form in (tuple(rows), np.array(rows, dtype=float), np.array(rows), with_empty,
                 [tuple(float(x) for x in r) for r in rows]):
        m = fit_weibull_grouped(intervals=form)
        assert (m.params, m.ci, m.loglik, m.n_units) == (ref.params, ref.ci, ref.loglik, ref.n_units)


@pytest.mark.parametrize("k", [1e-6, 1e-3, 3600.0, 1e150])
def test_change_of_units_scales_the_fit(k):
    # Rescaling the times rescales eta and its bounds and leaves the shape, up
    # to the search's own tolerance (its first simplex depends on ln eta).
    # Powers, the Hessian's steps and its entries on the eta axis must stay
    # in range at both ends of the unit scale.
    rows = DATASETS["exact_rows"]
    base = fit_weibull_grouped(rows)
    m = fit_weibull_grouped([(a * k, b * k, d, c) for a, b, d, c in rows])
    assert m.params["beta"] == pytest.approx(base.params["beta"], rel=1e-6)
    assert m.params["eta"] / k == pytest.approx(base.params["eta"], rel=1e-6)
    assert m.ci["beta"] == pytest.approx(base.ci["beta"], rel=1e-5)
    assert [x / k for x in m.ci["eta"]] == pytest.approx(base.ci["eta"], rel=1e-5)
    exact_failures = 2 + 1  # ln f carries -ln(eta) per exact failure
    assert m.loglik == pytest.approx(base.loglik - exact_failures * math.log(k), rel=1e-9, abs=1e-9)


@pytest.mark.parametrize("k", [1e-12, 1e-9, 1e6, 1e13])
@pytest.mark.parametrize("name", ["plain", "open_last_bin", "weak_shape"])
def test_same_fit_in_any_unit(name, k):
    # In units of 1e-12 the start's floor of 1e-9 on a midpoint sat above
    # every pseudo failure time and the start refused ("the shape equation
    # has no root"); the start now works on the rows in the likelihood's own
    # unit, where the floor acts alike in all.
    rows = DATASETS[name]
    base = fit_weibull_grouped(rows)
    m = fit_weibull_grouped([(a * k, b * k, d, c) for a, b, d, c in rows])
    assert m.params["beta"] == pytest.approx(base.params["beta"], rel=1e-7)
    assert m.params["eta"] / k == pytest.approx(base.params["eta"], rel=1e-7)
    assert [x / k for x in m.ci["eta"]] == pytest.approx(base.ci["eta"], rel=1e-6)
    assert m.loglik == pytest.approx(base.loglik, rel=1e-10, abs=1e-10)


# ---- refusals ----

@pytest.mark.parametrize("ci", [0, 1, 1.5, -0.2, float("nan"), float("inf")])
@pytest.mark.parametrize("intervals", [GOOD, [], [(10, 5, 1, 0)], [5]])
def test_confidence_checked_first(ci, intervals):
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped(intervals, ci)
    assert str(e.value) == refusal(CONF)


NAN, INF = float("nan"), float("inf")
ROW_CASES = [
    # (rows, key, fields)
    ([(0, 0, 1, 0)], END, (1, 0, 0)),
    (GOOD + [(10, 5, 1, 0)], END, (3, 10, 5)),
    ([(-1.5, 5, 1, 0)], END, (1, -1.5, 5)),
    ([(0, -2, 1, 0)], END, (1, 0, -2)),
    # Non-finite times are refused with the row's own key.
    ([(NAN, 5, 1, 0)], END, (1, NAN, 5)),
    ([(0, NAN, 1, 0)], END, (1, 0, NAN)),
    ([(INF, INF, 1, 0)], END, (1, INF, INF)),
    ([(10, 10, 1, 0), (INF, INF, 1, 0)], END, (2, INF, INF)),
    # A row open at its end holds failures only: no unit is removed at inf.
    ([(0, 10, 1, 0), (10, INF, 1, 2)], "estimate.hestrel.interval_row_open_end_removed", (2,)),
    # A count beyond the double range (an int of 400 digits) is a count
    # that is not finite; it was "int too large to convert to float".
    ([(0, 10, 10 ** 400, 0), (10, 20, 3, 0)], COUNTS, (1,)),
    # A row of another length than four (it was Python's unpacking text).
    ([(0, 10, 1, 0), (0, 10, 1)], "estimate.hestrel.interval_row_needs_four", (2, 3)),
    ([(0, 10, 1, 0, 0)], "estimate.hestrel.interval_row_needs_four", (1, 5)),
    # Signs before whole numbers: d = -1 with c = 0.5 is a count refusal.
    ([(0, 10, -1, 0.5)], COUNTS, (1,)),
    ([(0, 10, 1, -2)], COUNTS, (1,)),
    ([(0, 10, NAN, 0)], COUNTS, (1,)),
    ([(0, 10, INF, 0)], COUNTS, (1,)),
    ([(0, 10, 1, -INF)], COUNTS, (1,)),
    ([(0, 10, 1, INF)], COUNTS, (1,)),
    ([(0, 10, 2.5, 0)], WHOLE, (1,)),
    ([(0, 10, 2, 0.5)], WHOLE, (1,)),
    # A dropped row still counts in the numbering; later rows are not read.
    ([(0, 10, 0, 0), (10, 20, 3, 0), (5, 1, 1, 0), "not a row"], END, (3, 5, 1)),
    # Counts after rows.
    ([], ROWS, ()),
    ([(0, 10, 0, 0), (10, 20, 3, 0)], ROWS, ()),
    ([(0, 10, 50, 7)], ROWS, ()),
    ([(0, 10, 1, 0), (10, 20, 0, 5)], FAILS, ()),
    ([(0, 10, 0, 3), (10, 20, 0, 5)], FAILS, ()),
    # Counts beyond 2^53 in all are no longer whole numbers held exactly.
    ([(0, 10, 2.0 ** 70, 0), (10, 20, 3, 0)], "estimate.hestrel.grouped_counts_too_large", (2 ** 53,)),
    ([(0, 10, 2.0 ** 52, 0), (10, 20, 2.0 ** 52, 2)], "estimate.hestrel.grouped_counts_too_large", (2 ** 53,)),
    # A start shape beyond [0.01, 100] takes the start fit on one time per
    # unit: only there are the units capped.
    ([(10, 10.001, 6e6, 0), (10.001, 10.002, 4e6 + 1, 0)], "estimate.hestrel.grouped_fit_too_many", (10000000,)),
]


@pytest.mark.parametrize("rows, key, fields", ROW_CASES)
def test_row_and_count_refusals(rows, key, fields):
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped(rows)
    assert str(e.value) == refusal(key, *fields)


def test_rows_are_capped_before_the_fit():
    rows = ((k, k + 1, 1, 0) for k in range(1_000_001))
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped(rows)
    assert str(e.value) == refusal("estimate.hestrel.grouped_fit_too_many_rows", 1_000_001, 1_000_000)


@pytest.mark.parametrize("rows", [
    [(0, 10, 6e6, 0), (10, 20, 3e6, 1e6 + 1)],
    [(0, 1, 45, 6e6 - 25), (1, 2, 30, 6e6 - 50)],
    [(0, 10, 3e8, 0), (10, 20, 2e8, 4e8), (20, 30, 1e8, 1e8)],
], ids=["1e7", "1.2e7", "1.1e9"])
def test_many_units_in_few_rows_fit_at_the_maximum(rows):
    # The work of the fit grows with its rows, not with the counts in them.
    m = fit_weibull_grouped(rows)
    beta, eta, ll = ref_fit(rows)
    assert m.n_units == sum(int(r[2] + r[3]) for r in rows)
    assert m.r_failures == sum(int(r[2]) for r in rows)
    assert ref_negll([math.log(m.params["beta"]), math.log(m.params["eta"])], rows) <= -ll + 1e-11 * abs(ll)
    assert m.loglik == pytest.approx(ll, rel=1e-11)
    # the likelihood of 75 failures among 1.2e7 units is flat in eta
    assert m.params["beta"] == pytest.approx(beta, rel=1e-5)
    assert m.params["eta"] == pytest.approx(eta, rel=1e-4)


def test_a_start_beyond_the_shape_range_fits_on_one_time_per_unit():
    # Three narrow bins: the start's shape lies beyond 100, the fit has a
    # maximum at a shape of about 15,000.
    rows = [(10, 10.001, 5, 0), (10.001, 10.002, 5, 0), (10.002, 10.003, 5, 0)]
    m = fit_weibull_grouped(rows)
    assert m.params["beta"] > 100 and m.n_units == 15
    assert ref_negll([math.log(m.params["beta"]), math.log(m.params["eta"])], rows) <= -m.loglik + 1e-9


def test_two_bins_that_split_the_failures_have_no_finite_shape():
    # Half the failures in each of two narrow bins: the likelihood rises
    # toward 10 ln 0.5 as the shape grows without bound (the law narrowing
    # onto the edge between them). The fit used to return a point on that
    # ridge (a shape of 226,000); it refuses.
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped([(10, 10.001, 5, 0), (10.001, 10.002, 5, 0)])
    assert str(e.value) == refusal("estimate.hestrel.grouped_fit_not_determined")


def test_refusal_shows_times_as_passed():
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped([(0, 10, 1, 0), (0, 10, 1, 0), (10, 5, 1, 0)])
    assert str(e.value) == refusal(END, 3, 10, 5)
    assert "10.0" not in str(e.value)
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped([(np.float64(2.5), 1.0, 1, 0)])
    assert str(e.value) == refusal(END, 1, 2.5, 1.0)


@pytest.mark.parametrize("rows, names", [
    (None, "intervals"),
    ("0,10,1,0", "intervals"),
    (float("nan"), "intervals"),  # it was "'float' object is not iterable"
    ([5, (0, 10, 1, 0)], "interval row 1"),
    ([(0, 10, 1, 0), "abcd"], "interval row 2"),
    ([(0, "10", 1, 0)], "end of interval row 1"),
    ([(0, None, 1, 0)], "end of interval row 1"),
])
def test_malformed_rows(rows, names):
    # A TypeError naming what is wrong, never Python's own iteration text.
    with pytest.raises(TypeError, match="^" + names):
        fit_weibull_grouped(rows)


def test_confidence_must_be_a_number():
    with pytest.raises(TypeError):
        fit_weibull_grouped(GOOD, None)
    with pytest.raises(TypeError):
        fit_weibull_grouped(GOOD, "0.9")


@pytest.mark.parametrize("rows", [
    # Every failure in the first row and the only removals (at 2) before its
    # midpoint 5: the start fit's pseudo times have no maximum, and the rows
    # none either (the likelihood rises toward a step inside (2, 10]). It
    # used to say that the start's shape search did not converge.
    [(0, 10, 3, 0), (0, 2, 0, 4)],
    # exact failures at one time, removals before it: the density grows
    # without limit
    [(5, 5, 3, 0), (0, 2, 0, 4)],
    # no failure in a closed row: the failures only outlived 10, like the
    # removals (the supremum is at an infinite scale)
    [(0, 10, 0, 3), (10, INF, 3, 0)],
])
def test_rows_without_a_maximum_are_named(rows):
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped(rows)
    assert str(e.value) == tx("estimate.hestrel.grouped_fit_not_determined")


# ---- the likelihood itself ----

def test_likelihood_terms():
    rows = [(5, 5, 2, 1), (0, 4, 1, 0), (5, 10, 3, 2), (10, 20, 0, 4)]
    for lnb, lne in [(0.3, 2.1), (-0.5, 1.0), (1.2, 3.5)]:
        got = _testkit.weibull_grouped_negll(rows, lnb, lne)
        assert got == pytest.approx(ref_negll([lnb, lne], rows), rel=1e-12)


def test_likelihood_in_the_callers_units_at_extreme_scales():
    # Tiny times with a huge scale: every t/eta is subnormal but positive, so
    # the likelihood is finite. Only exp of a log-parameter or a power may
    # overflow into the wall; a rescaled copy of the times must not.
    rows = [(0, 1e-6, 1, 0), (1e-6, 2e-6, 1, 0)]
    eta = math.exp(700.0)

    def F(t):  # unit shape
        return -math.expm1(-(t / eta))

    expected = -(math.log(F(1e-6)) + math.log(F(2e-6) - F(1e-6)))
    assert _testkit.weibull_grouped_negll(rows, 0.0, 700.0) == pytest.approx(expected, rel=1e-12)


@pytest.mark.parametrize("rows, lnb, lne", [
    # Both ends far in the right tail: F(a) = F(b) = 1, no probability.
    ([(1000, 2000, 1, 0), (0, 1, 1, 0)], 0.0, 0.0),
    # A power (t/eta)^beta beyond the double range.
    ([(0, 10, 1, 0), (10, 20, 1, 0)], math.log(500.0), 0.0),
    # An exponential of a log-parameter beyond the double range.
    ([(0, 10, 1, 0), (10, 20, 1, 0)], 800.0, 0.0),
    ([(0, 10, 1, 0), (10, 20, 1, 0)], 0.0, 800.0),
])
def test_wall(rows, lnb, lne):
    assert _testkit.weibull_grouped_negll(rows, lnb, lne) == 1e12



@pytest.mark.parametrize("rows, p", [
    # Two of three failures by 10, the last by 20: F(10) = 2/3 and F(20) = 1
    # fit best, which only an infinite shape reaches.
    ([(0, 10, 2, 0), (10, 20, 1, 0)], 2 / 3),
    # Every unit still in service at 14529.70 fails by 18162.13: the same,
    # with F(14529.70) = 6/7 (six failures and one removal).
    ([(0, 14529.70, 6, 1), (14529.70, 18162.13, 6, 0)], 6 / 7),
])
def test_likelihood_rising_toward_an_infinite_shape_is_refused(rows, p):
    # The search stops at its evaluation limit on a ridge toward infinite
    # shape; the Hessian there is nearly singular, so the bounds would leave
    # the double range (or take a sign that rounding decides).
    with pytest.raises(ValueError) as e:
        fit_weibull_grouped(rows)
    assert str(e.value) == refusal("estimate.hestrel.grouped_fit_not_determined")
    # the reference likelihood indeed keeps falling with the shape, the scale
    # holding F at the first end at p
    a = rows[0][1]

    def at(beta):
        return ref_negll([math.log(beta), math.log(a / (-math.log1p(-p)) ** (1 / beta))], rows)
    assert at(2.0) > at(5.0) > at(10.0) > at(20.0)
    # toward the bound the interval counts set, F(second end) = 1, which no
    # finite shape attains
    d1, c1, d2 = rows[0][2], rows[0][3], rows[1][2]
    sup = -(d1 * math.log(p) + c1 * math.log1p(-p) + d2 * math.log1p(-p))
    assert at(300.0) == pytest.approx(sup, rel=1e-12)


def test_a_determined_fit_keeps_its_model():
    # One more removal after the last interval bounds the shape: a model.
    m = fit_weibull_grouped([(0, 10, 2, 0), (10, 20, 1, 0), (20, 30, 0, 1), (30, 40, 1, 0)])
    lo, hi = m.ci["beta"]
    assert 0 < lo < m.params["beta"] < hi < math.inf
