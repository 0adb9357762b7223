"""Warranty analysis: the triangle's cohorts and pooled rows, and the grouped
likelihoods of the six families."""
import math
from decimal import Decimal
from fractions import Fraction

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.warranty as w
from quorvel.text import tx
from warranty_cases import RET, SHIP, refusal

ROWS = [(0, 1, 6, 76), (1, 2, 3, 95)]


def as_tuple(c):
    return (c.index, c.shipped, c.returns, c.age, c.in_field)


# ---- cohorts and rows ----

def test_worked_triangle_cohorts_and_rows():
    cohorts = w.build_cohorts(SHIP, RET)
    assert [as_tuple(c) for c in cohorts] == [(1, 100.0, [2.0, 3.0], 2, 95.0), (2, 80.0, [4.0], 1, 76.0)]
    assert all(type(c.shipped) is float and type(c.age) is int for c in cohorts)
    assert w.preprocess_warranty(SHIP, RET) == [(0.0, 1.0, 6.0, 76.0), (1.0, 2.0, 3.0, 95.0)]
    assert w._pool_intervals(cohorts) == w.preprocess_warranty(SHIP, RET)

    wide = w.build_cohorts(SHIP, RET, 3)
    assert [as_tuple(c) for c in wide] == [(1, 100.0, [2.0, 3.0, 0.0], 3, 95.0), (2, 80.0, [4.0, 0.0], 2, 76.0)]
    # The first row keeps its zero censored count: no row is dropped.
    assert w.preprocess_warranty(SHIP, RET, n_periods=3) == [(0.0, 1.0, 6.0, 0.0), (1.0, 2.0, 3.0, 76.0),
                                                             (2.0, 3.0, 0.0, 95.0)]


@pytest.mark.parametrize("ships,rets,kw,key,fields", [
    ([100, 80], [[2, 3]], {}, "estimate.warranty.each_shipment_row_needs", ()),
    ([100], [[2, 3]], {}, "estimate.warranty.need_at_least_production", ()),
    ([100, 80], [[2, 3], [4]], {"n_periods": 1}, "estimate.warranty.cohorts_cannot_fit_in", (2, 1)),
    ([0, 80], [[2, 3], [4]], {}, "estimate.warranty.cohort_shipments_must_be", (1,)),
    ([100, -5], [[2, 3], [4]], {}, "estimate.warranty.cohort_shipments_must_be", (2,)),
    # NaN and infinite shipments would break the conservation of units.
    ([100, math.nan], [[2, 3], [4]], {}, "estimate.warranty.cohort_shipments_must_be", (2,)),
    ([math.inf, 80], [[2, 3], [4]], {}, "estimate.warranty.cohort_shipments_must_be", (1,)),
    ([100, 80], [[2, -1.5], [4]], {}, "estimate.warranty.cohort_returns_must_be", (1,)),
    ([100, 80], [[2, 3], [-math.inf]], {}, "estimate.warranty.cohort_returns_must_be", (2,)),
    ([100, 80], [[2, 2.5], [4]], {}, "estimate.warranty.cohort_returns_must_be.2", (1,)),
    ([100, 80], [[2, 3], [math.nan]], {}, "estimate.warranty.cohort_returns_must_be.2", (2,)),
    ([100, 80], [[2, 3, 1], [4]], {}, "estimate.warranty.cohort_has_a_return", (1, 3, 2)),
    ([100, 80], [[2, 3], [4, 1]], {}, "estimate.warranty.cohort_has_a_return", (2, 2, 1)),
    ([100, 80], [[60, 50], [4]], {}, "estimate.warranty.cohort_g_returns_exceed", (1, 110.0, 100.0)),
    ([100, 80], [[1, 0], [1]], {}, "estimate.warranty.need_at_least_returns", ()),
    # The first failing gate wins: the sign before wholeness, cohort 2 before 3.
    ([100, 80], [[2, -2.5], [4]], {}, "estimate.warranty.cohort_returns_must_be", (1,)),
    ([100, 80, 0], [[2, 3, 0], [4.5, 0], [1]], {}, "estimate.warranty.cohort_returns_must_be.2", (2,)),
    ([100], [[2], [3]], {}, "estimate.warranty.each_shipment_row_needs", ()),
    # A width that would make every cohort hold a billion cells.
    ([100, 80], [[2, 3], [4]], {"n_periods": 10**9}, "estimate.warranty.triangle_too_large",
     (2 * 10**9 - 1, 10**7)),
])
def test_triangle_gates(ships, rets, kw, key, fields):
    with pytest.raises(ValueError, match=refusal(key, *fields)):
        w.build_cohorts(ships, rets, **kw)
    with pytest.raises(ValueError, match=refusal(key, *fields)):
        w.preprocess_warranty(ships, rets, **kw)


@pytest.mark.parametrize("ships, rets, shown", [
    # a fleet of a million: both figures read 1e+06
    ([1_000_000.5, 1e6], [[1_000_001], [3]], ("1000001.0", "1000000.5")),
    ([1e6, 1e6], [[999_999, 2], [3]], ("1000001.0", "1000000.0")),
])
def test_returns_exceeding_a_shipment_are_shown_apart(ships, rets, shown):
    with pytest.raises(ValueError) as err:
        w.build_cohorts(ships, rets)
    assert str(err.value) == tx("estimate.warranty.cohort_g_returns_exceed").format(1, *map(float, shown))
    assert f"({shown[0]})" in str(err.value) and f"({shown[1]})" in str(err.value)


def test_conversion_errors():
    # +inf cannot be truncated to an integer: int()'s own error.
    with pytest.raises(OverflowError):
        w.build_cohorts(SHIP, [[2, math.inf], [4]])
    # A refusal of cohort 1 comes before a malformed entry of cohort 2.
    with pytest.raises(ValueError, match=refusal("estimate.warranty.cohort_returns_must_be", 1)):
        w.build_cohorts(SHIP, [[-1, 3], ["x"]])
    with pytest.raises(TypeError):
        w.build_cohorts(SHIP, [[2, 3], ["x"]])
    for bad in (2.0, "3", True):
        with pytest.raises(TypeError, match="n_periods"):
            w.build_cohorts(SHIP, RET, bad)


def test_accepted_edges():
    # Trailing zeros beyond the age are dropped; an empty row is all zeros.
    assert w.build_cohorts(SHIP, [[2, 3, 0], [4]])[0].returns == [2.0, 3.0]
    c = w.build_cohorts([100, 80, 50], [[2, 3, 0], [4, 0], []])
    assert as_tuple(c[2]) == (3, 50.0, [0.0], 1, 50.0)
    # A fractional shipment gives a fractional in-field count.
    assert w.build_cohorts([100.5, 80], RET)[0].in_field == 95.5
    # Returns equal to the shipment: nothing left in the field.
    cs = w.build_cohorts(SHIP, [[50, 50], [4]])
    assert cs[0].in_field == 0.0 and w._pool_intervals(cs)[1] == (1.0, 2.0, 50.0, 0.0)
    # Exactly three returns are enough; numpy rows and tuples are read too.
    assert len(w.build_cohorts(np.array([100.0, 80.0]), (np.array([1.0, 1.0]), (1,)))) == 2
    # The caller's rows are not changed.
    rows = [[2, 3, 0], [4]]
    w.build_cohorts(SHIP, rows)
    assert rows == [[2, 3, 0], [4]]


def test_exact_number_types_are_read_as_doubles():
    # Fraction and Decimal entries convert to doubles like ints and floats,
    # in the shipments and in the rows of returns (lists, tuples, arrays of
    # objects), and meet the same gates.
    want = [as_tuple(c) for c in w.build_cohorts([100.5, 80], [[2, 3], [4]])]
    for ships, rets in [
        ([Fraction(201, 2), Fraction(80)], [[Fraction(2), Fraction(3)], (Fraction(4),)]),
        ([Decimal("100.5"), Decimal(80)], [[Decimal(2), Decimal("3.0")], [Decimal(4)]]),
        ([100.5, 80], [np.array([Fraction(2), Decimal(3)], dtype=object), [4]]),
    ]:
        assert [as_tuple(c) for c in w.build_cohorts(ships, rets)] == want
        assert w.preprocess_warranty(ships, rets) == w.preprocess_warranty([100.5, 80], [[2, 3], [4]])
        assert w.analyze_warranty(ships, rets, "lognormal").p1 == w.analyze_warranty([100.5, 80], [[2, 3], [4]],
                                                                                      "lognormal").p1
    with pytest.raises(ValueError, match=refusal("estimate.warranty.cohort_returns_must_be.2", 1)):
        w.build_cohorts(SHIP, [[Fraction(5, 2), 3], [4]])
    with pytest.raises(ValueError, match=refusal("estimate.warranty.cohort_returns_must_be", 2)):
        w.build_cohorts(SHIP, [[2, 3], [Decimal("-1")]])
    # Text and other objects are still no numbers.
    for row in (["2", 3], [2, None], [2, [3]], [2, 3j]):
        with pytest.raises(TypeError):
            w.build_cohorts(SHIP, [row, [4]])


@pytest.mark.parametrize("seed", range(6))
def test_conservation_over_cohorts_and_rows(seed):
    rng = np.random.default_rng(seed)
    n = int(rng.integers(2, 9))
    width = n + int(rng.integers(0, 4))
    ships = [float(rng.integers(20, 500)) + (0.5 if seed % 2 else 0.0) for _ in range(n)]
    rets = [[float(rng.integers(0, 4)) for _ in range(width - i)] for i in range(n)]
    rets[0][0] += 3.0
    cohorts = w.build_cohorts(ships, rets, width)
    for c in cohorts:
        assert sum(c.returns) + c.in_field == c.shipped and len(c.returns) == c.age
    rows = w.preprocess_warranty(ships, rets, width)
    assert [r[:2] for r in rows] == [(j - 1.0, float(j)) for j in range(1, width + 1)]
    assert sum(r[2] for r in rows) + sum(r[3] for r in rows) == pytest.approx(sum(ships), abs=1e-9)
    # Each row's failures are that period's returns over the cohorts old enough.
    for j, r in enumerate(rows, 1):
        assert r[2] == sum(c.returns[j - 1] for c in cohorts if c.age >= j)
        assert r[3] == sum(c.in_field for c in cohorts if c.age == j)


def test_pool_intervals_of_hand_built_cohorts():
    cohorts = w.build_cohorts(SHIP, RET)
    cohorts[0].returns = [2.0]  # shorter than its age
    with pytest.raises(IndexError):
        w._pool_intervals(cohorts)
    with pytest.raises(ValueError):
        w._pool_intervals([])


# ---- grouped likelihoods ----

def family_negll_ref(rows, th, dist, start_at_zero=True):
    """The family likelihoods written with scipy.stats."""
    t0, t1 = th
    F = {
        "weibull": lambda t: stats.weibull_min.cdf(t, math.exp(t0), scale=math.exp(t1)),
        "loglogistic": lambda t: stats.fisk.cdf(t, math.exp(t0), scale=math.exp(t1)),
        "normal": lambda t: stats.norm.cdf(t, t0, math.exp(t1)),
        "gamma": lambda t: stats.gamma.cdf(t, math.exp(t0), scale=math.exp(t1)),
    }[dist]
    total = 0.0
    for a, b, f, c in rows:
        Fa = F(a) if (a > 0 or not start_at_zero) else 0.0
        Fb = F(b)
        if f:
            total += f * math.log(Fb - Fa)
        if c:
            total += c * math.log(1 - Fb)
    return -total


def test_reference_values_of_the_objectives():
    rows = w.preprocess_warranty(SHIP, RET)
    weib = w._weibull_negll(rows)
    # Worked figures: 40.63565, 42.84010, 46.01993 and 47.28868.
    assert weib((0.0, math.log(20))) == pytest.approx(40.63565, abs=5e-6)
    assert weib([0.0, math.log(20)]) == pytest.approx(family_negll_ref(ROWS, (0, math.log(20)), "weibull"), rel=1e-13)
    ll = w._family_negll(rows, "loglogistic")
    assert ll((math.log(2), math.log(10))) == pytest.approx(42.84010, abs=5e-6)
    normal = w._family_negll(rows, "normal")
    th = np.array([10.0, math.log(5)])
    assert normal(th) == pytest.approx(46.01993, abs=5e-6)
    # The normal start term is F(0) itself; taking it as 0 would give 40.00273.
    assert family_negll_ref(ROWS, th, "normal", start_at_zero=False) == pytest.approx(normal(th), rel=1e-13)
    assert family_negll_ref(ROWS, th, "normal") == pytest.approx(40.00273, abs=5e-6)
    gam = w._family_negll(rows, "gamma")
    assert gam((math.log(2), math.log(10))) == pytest.approx(47.28868, abs=5e-6)
    for dist, obj, point in [("loglogistic", ll, (0.3, 1.7)), ("gamma", gam, (-0.4, 2.9)),
                             ("normal", normal, (3.0, 1.2)), ("weibull", weib, (0.2, 3.1))]:
        ref = family_negll_ref(ROWS, point, dist, start_at_zero=dist != "normal")
        assert obj(point) == pytest.approx(ref, rel=1e-12)
    # Any other name, even no family at all, is the gamma likelihood.
    assert w._family_negll(rows, "nonsense")((0.3, 2.0)) == gam((0.3, 2.0))
    assert w._family_negll(rows, None)((0.3, 2.0)) == gam((0.3, 2.0))


def test_objective_rows_and_guards():
    weib = w._weibull_negll(ROWS)
    # A row without units is dropped; no rows at all give 0.
    assert w._weibull_negll([ROWS[0], (3, 4, 0, 0), ROWS[1]])((0.1, 3.0)) == weib((0.1, 3.0))
    assert w._weibull_negll([(3, 4, 0, 0)])((5.0, -2.0)) == 0.0
    assert w._family_negll([], "normal")((1.0, 1.0)) == 0.0
    # The scale's exponential beyond the double range.
    with pytest.raises(OverflowError):
        weib((0.0, 720.0))
    for dist in ("loglogistic", "normal", "gamma"):
        with pytest.raises(OverflowError):
            w._family_negll(ROWS, dist)((0.0, 720.0))
    # A power (t/eta)^beta beyond the double range, unless an earlier row
    # already met the wall.
    shape = math.log(1000.0)
    with pytest.raises(OverflowError):
        w._weibull_negll([(2, 3, 1, 0), (0, 0.1, 1, 0)])((shape, 0.0))
    assert w._weibull_negll([(0, 0.1, 1, 0), (2, 3, 1, 0)])((shape, 0.0)) == 1e12
    # A censored count where F rounds to one, a failure row with no mass.
    assert weib((0.0, 0.0 - 4.0)) == 1e12
    # An end at infinity: F = 1, a failure row adds f ln(1 - F(a)).
    inf_row = w._weibull_negll([(0, 1, 2, 0), (1, math.inf, 3, 0)])
    F1 = -math.expm1(-(1 / math.exp(2.0)) ** 1.5)
    assert inf_row((math.log(1.5), 2.0)) == pytest.approx(-(2 * math.log(F1) + 3 * math.log(1 - F1)), rel=1e-13)
    assert w._weibull_negll([(0, 1, 2, 0), (1, math.inf, 3, 1)])((math.log(1.5), 2.0)) == 1e12
    # NaN passes; a scale that underflows to 0 divides by zero.
    assert math.isnan(weib((math.nan, 2.0)))
    assert math.isnan(w._family_negll(ROWS, "gamma")((math.nan, 2.0)))
    with pytest.raises(ZeroDivisionError):
        weib((0.0, -800.0))
    with pytest.raises(ZeroDivisionError):
        w._family_negll(ROWS, "loglogistic")((0.0, -800.0))
    # Rows of other than four entries are refused when building; th must
    # have two entries for the Weibull objective.
    with pytest.raises(ValueError, match="unpack"):
        w._weibull_negll([(0, 1, 2)])
    with pytest.raises(ValueError, match="unpack"):
        w._family_negll([(0, 1, 2, 3, 4)], "gamma")
    with pytest.raises(ValueError, match="unpack"):
        weib((1.0, 2.0, 3.0))
    # The objective keeps its own rows.
    rows = [list(r) for r in ROWS]
    obj = w._family_negll(rows, "gamma")
    before = obj((0.1, 2.0))
    rows[0][2] = 60
    assert obj((0.1, 2.0)) == before
