"""Pass/fail demonstration plans, the test length for the units at hand and
the plan views, against the figures of the planning method, scipy.stats
evaluations written here and searches written here with scipy."""
import dataclasses
import math

import numpy as np
import pytest
from scipy import optimize, stats

from quorvel.estimate import kavrel
from quorvel.estimate.kavrel import (
    DemoPlan, PricedRow, TradeRow, beta_band, demonstration_plan, failure_timeline, oc_risks, priced_trade,
    r_floor_of, survival_at_multiple, time_for_units,
)
from quorvel.text import tx

N_ABSURD = 1_000_000
FAMILIES = ["weibull", "lognormal", "loglogistic", "normal", "logistic", "sev"]


def refusal(key, *fields):
    return tx(key).format(*fields) if fields else tx(key)


def raises_key(key, *fields):
    return pytest.raises(ValueError, match="^" + __import__("re").escape(refusal(key, *fields)) + "$")


def test_module_constants():
    assert (kavrel._CONF_LO, kavrel._CONF_HI, kavrel._ROUND) == (0.5, 0.999, 1e-12)
    assert kavrel._N_ABSURD == N_ABSURD and type(kavrel._N_ABSURD) is int


# ---- the plan ----

@pytest.mark.parametrize("dist", FAMILIES)
@pytest.mark.parametrize("shape", [0.5, 2.0, 30.0])
@pytest.mark.parametrize("target,n", [(0.90, 22), (0.95, 45), (0.99, 230)])
def test_zero_failure_sample_sizes_at_the_mission_time(dist, shape, target, n):
    plan = demonstration_plan("reliability", target, 100.0, conf=0.9, beta=shape, dist=dist)
    assert plan.n == n and type(plan.n) is int
    if dist == "weibull":
        assert plan.r_test == target
    else:
        assert plan.r_test == pytest.approx(target, rel=1e-14)


@pytest.mark.parametrize("beta,rows", [
    (1.0, [(0.5, 44), (1.0, 22), (1.5, 15), (2.0, 11), (3.0, 8)]),
    (2.0, [(0.5, 88), (1.0, 22), (1.5, 10), (2.0, 6), (3.0, 3)]),
])
def test_weibull_trade_table(beta, rows):
    plan = demonstration_plan("reliability", 0.9, 1000.0, beta=beta)
    assert [(r.multiple, r.n) for r in plan.trade] == rows
    assert [r.chosen for r in plan.trade] == [False, True, False, False, False]
    assert all(isinstance(r, TradeRow) for r in plan.trade)
    assert plan.trade[0].r_test == pytest.approx(0.9 ** (0.5 ** beta), rel=1e-15)
    if beta == 1.0:
        assert plan.trade[0].r_test == pytest.approx(0.948683, abs=5e-7)


@pytest.mark.parametrize("c,n", [(1, 38), (2, 52)])
def test_failures_allowed(c, n):
    assert demonstration_plan("reliability", 0.9, 1.0, c_allowed=c).n == n


@pytest.mark.parametrize("dist,shape,t,m,r_test,n", [
    ("loglogistic", 0.5, 1.0, 2.0, 9 / 13, 7),
    ("lognormal", 0.5, 1.0, 2.0, 0.458290, 3),
    ("normal", 50.0, 100.0, 1.5, 0.610856, 5),
    ("logistic", 50.0, 100.0, 2.0, 0.549147, 4),
    ("sev", 50.0, 100.0, 2.0, 0.9 ** math.exp(2.0), 3),
])
def test_survival_at_a_multiple(dist, shape, t, m, r_test, n):
    assert survival_at_multiple(dist, 0.9, m, shape, t) == pytest.approx(r_test, abs=5e-7)
    plan = demonstration_plan("reliability", 0.9, t, beta=shape, multiple=m, dist=dist)
    assert plan.r_test == survival_at_multiple(dist, 0.9, m, shape, t)
    assert plan.n == n


@pytest.mark.parametrize("dist", FAMILIES + ["other name"])
def test_survival_at_multiple_one_is_the_mission_reliability(dist):
    assert survival_at_multiple(dist, 0.83, 1.0, 1.7, 250.0) == pytest.approx(0.83, rel=1e-14)


def test_survival_rules_against_scipy():
    # the log-time families move by ln(m)/s, the data-axis ones by t (m - 1)/s
    r, m, s, t = 0.8, 1.7, 0.6, 40.0
    n = stats.norm
    cases = {
        "lognormal": n.sf(n.ppf(1 - r) + math.log(m) / s),
        "loglogistic": stats.logistic.sf(math.log((1 - r) / r) + math.log(m) / s),
        "normal": n.sf(n.ppf(1 - r) + t * (m - 1) / s),
        "logistic": stats.logistic.sf(math.log((1 - r) / r) + t * (m - 1) / s),
        "sev": stats.gumbel_l.sf(math.log(-math.log(r)) + t * (m - 1) / s),
        "weibull": r ** (m ** s),
    }
    for dist, want in cases.items():
        assert survival_at_multiple(dist, r, m, s, t) == pytest.approx(want, rel=1e-13), dist


def test_chosen_row_of_a_non_standard_multiple():
    plan = demonstration_plan("reliability", 0.9, 1.0, multiple=1.2)
    assert [r.multiple for r in plan.trade] == [0.5, 1.0, 1.2, 1.5, 2.0, 3.0]
    assert [r.chosen for r in plan.trade] == [False, False, True, False, False, False]
    assert (plan.trade[2].n, plan.trade[2].r_test) == (plan.n, plan.r_test)
    near = demonstration_plan("reliability", 0.9, 1.0, multiple=1.0 + 1e-13)
    assert [r.multiple for r in near.trade] == [0.5, 1.0, 1.5, 2.0, 3.0]
    assert [r.chosen for r in near.trade] == [False, True, False, False, False]


@pytest.mark.parametrize("c,hours", [(0, 230.2585), (1, 388.972)])
def test_mtbf_plan(c, hours):
    plan = demonstration_plan("mtbf", 100.0, conf=0.9, c_allowed=c)
    assert plan.total_hours == pytest.approx(hours, abs=5e-5)
    assert plan.total_hours == 100.0 * stats.chi2.ppf(0.9, 2 * c + 2) / 2
    assert plan.n == 0 and math.isnan(plan.r_test) and plan.trade == [] and plan.not_testable == ""
    assert plan.target_time == 0.0
    assert demonstration_plan("mtbf", 100.0, target_time=7).target_time == 7


@pytest.mark.parametrize("dist,r0", [("weibull", math.exp(-1)), ("sev", math.exp(-1)), ("lognormal", 0.5),
                                     ("loglogistic", 0.5), ("normal", 0.5), ("logistic", 0.5)])
def test_scale_plan_floor(dist, r0):
    plan = demonstration_plan("scale", 500.0, beta=40.0, dist=dist)
    assert plan.target_time == 500.0
    assert plan.r_test == pytest.approx(r0, rel=1e-14)
    assert r_floor_of(plan) == (0.36787944117144233 if r0 < 0.4 else 0.5)


def test_blife_plan_floor():
    plan = demonstration_plan("blife", 300.0, percent=10.0)
    assert plan.target_time == 300.0 and plan.r_test == 0.9 and plan.n == 22
    assert r_floor_of(plan) == 0.9


def test_record_fields():
    plan = demonstration_plan("reliability", 0.9, 1.0, c_allowed=2.0)
    assert plan.c_allowed == 2 and type(plan.c_allowed) is int
    assert dataclasses.is_dataclass(plan) and isinstance(plan, DemoPlan)
    assert [f.name for f in dataclasses.fields(DemoPlan)] == [
        "quantity", "target", "target_time", "percent", "conf", "c_allowed", "beta", "multiple", "dist", "n",
        "r_test", "total_hours", "hours_per_unit", "trade", "not_testable", "warnings"]
    assert math.isnan(plan.total_hours) and math.isnan(plan.hours_per_unit) and plan.warnings == []
    empty = DemoPlan("reliability", 0.9, 1.0, 10.0, 0.9, 0, 1.0, 1.0)
    assert empty.trade == [] and empty.trade is not DemoPlan("x", 0, 0, 0, 0, 0, 0, 0).trade
    assert (empty.dist, empty.n, empty.not_testable) == ("weibull", 0, "")
    assert math.isnan(empty.r_test)
    assert [f.name for f in dataclasses.fields(TradeRow)] == ["multiple", "r_test", "n", "chosen"]
    assert [f.name for f in dataclasses.fields(PricedRow)] == [
        "multiple", "n", "unit_cost", "hours_cost", "total", "cheapest"]


def test_not_testable():
    plan = demonstration_plan("reliability", 0.999999, 1.0, conf=0.9)
    assert plan.n == math.ceil(math.log(0.1) / math.log(0.999999)) and plan.n > 2_000_000
    assert plan.not_testable == refusal("estimate.kavrel.meeting_r_g_at", 0.999999, 0.9, N_ABSURD)
    assert plan.trade == []
    capped = demonstration_plan("reliability", 0.999999, 1.0, conf=0.9, c_allowed=1)
    assert capped.n == N_ABSURD + 1 and capped.not_testable and capped.trade == []


def test_rows_beyond_the_cap_stay_in_the_trade_table():
    # testable at multiple 3, not at 0.5
    plan = demonstration_plan("reliability", 0.99999, 1.0, beta=3.0, multiple=3.0)
    assert plan.n <= N_ABSURD
    assert plan.trade[0].n > N_ABSURD and plan.trade[0].n == math.ceil(math.log(0.1) / math.log(0.99999 ** 0.125))


@pytest.mark.parametrize("conf", [0.5, 0.999, 0.5 - 1e-13, 0.999 + 1e-13])
def test_confidence_range_is_inclusive(conf):
    assert demonstration_plan("reliability", 0.9, 1.0, conf=conf).n >= 1


REL = dict(quantity="reliability", target=0.9, target_time=1.0)


@pytest.mark.parametrize("kw,key", [
    (dict(REL, dist="gamma", conf=2.0), "estimate.kavrel.unknown_distribution"),
    (dict(REL, conf=0.4999, c_allowed=-1), "estimate.kavrel.confidence_must_be_between"),
    (dict(REL, conf=0.9995), "estimate.kavrel.confidence_must_be_between"),
    (dict(REL, conf=math.nan), "estimate.kavrel.confidence_must_be_between"),
    (dict(REL, c_allowed=-1, beta=0.0), "estimate.kavrel.failures_allowed_must_be"),
    (dict(REL, c_allowed=1.5), "estimate.kavrel.failures_allowed_must_be"),
    (dict(REL, c_allowed=math.nan), "estimate.kavrel.failures_allowed_must_be"),
    (dict(REL, c_allowed=math.inf), "estimate.kavrel.failures_allowed_must_be"),
    (dict(REL, beta=0.0, multiple=0.0), "estimate.kavrel.must_be_positive"),
    (dict(REL, beta=math.nan), "estimate.kavrel.must_be_positive"),
    (dict(REL, multiple=-1.0, target=2.0), "estimate.kavrel.test_time_multiple_must"),
    (dict(REL, multiple=math.nan), "estimate.kavrel.test_time_multiple_must"),
    (dict(REL, multiple=math.inf), "estimate.kavrel.test_time_multiple_must"),
    (dict(quantity="mtbf", target=0.0), "estimate.kavrel.mtbf_target_must_be"),
    (dict(quantity="mtbf", target=math.nan), "estimate.kavrel.mtbf_target_must_be"),
    (dict(quantity="scale", target=-5.0), "estimate.kavrel.scale_target_must_be"),
    (dict(quantity="scale", target=math.nan), "estimate.kavrel.scale_target_must_be"),
    (dict(quantity="blife", target=100.0, percent=0.0), "estimate.kavrel.percentile_must_be_between"),
    (dict(quantity="blife", target=100.0, percent=100.0), "estimate.kavrel.percentile_must_be_between"),
    (dict(quantity="blife", target=-100.0, percent=1e-15), "estimate.kavrel.target_reliability_must_be"),
    (dict(REL, target=1.0), "estimate.kavrel.target_reliability_must_be"),
    (dict(REL, target=0.0, target_time=0.0), "estimate.kavrel.target_reliability_must_be"),
    (dict(REL, target=math.nan), "estimate.kavrel.target_reliability_must_be"),
    (dict(REL, target_time=0.0, dist="normal"), "estimate.kavrel.data_axis_families_normal"),
    (dict(REL, target_time=0.0, dist="sev"), "estimate.kavrel.data_axis_families_normal"),
    (dict(REL, target_time=math.inf, dist="logistic"), "estimate.kavrel.data_axis_families_normal"),
    (dict(quantity="blife", target=math.nan, dist="normal"), "estimate.kavrel.data_axis_families_normal"),
    (dict(REL, target_time=0.0), "estimate.kavrel.mission_time_must_be"),
    (dict(REL, target_time=0.0, dist="loglogistic"), "estimate.kavrel.mission_time_must_be"),
    (dict(REL, target_time=math.nan, dist="lognormal"), "estimate.kavrel.mission_time_must_be"),
    (dict(quantity="blife", target=-3.0), "estimate.kavrel.mission_time_must_be"),
])
def test_gates_in_order(kw, key):
    fields = (kw["dist"],) if key.endswith("unknown_distribution") else ()
    with raises_key(key, *fields):
        demonstration_plan(**kw)


def test_mtbf_ignores_the_reliability_gates():
    # gates 8 to 10 never apply to an MTBF target; an infinite mission time
    # is harmless on the log-time axis
    assert demonstration_plan("mtbf", 50.0, target_time=-1.0, dist="normal").total_hours > 0
    assert demonstration_plan("reliability", 0.9, math.inf).n == 22


def test_sample_size_search_matches_scipy_at_the_boundary():
    # the search as written, with scipy.stats.binom.cdf, over random cases:
    # the answers must agree exactly, boundary cases included
    rng = np.random.default_rng(11)

    def reference(r, conf, c):
        ok = lambda n: stats.binom.cdf(c, n, 1.0 - r) <= 1.0 - conf  # noqa: E731
        lo = c + 1
        if ok(lo):
            return lo
        hi = 2 * lo
        while not ok(hi):
            lo, hi = hi, 2 * hi
            if hi > N_ABSURD:
                if not ok(N_ABSURD + 1):
                    return N_ABSURD + 1
                hi = N_ABSURD + 1
                break
        while lo + 1 < hi:
            mid = (lo + hi) // 2
            if ok(mid):
                hi = mid
            else:
                lo = mid
        return hi

    for _ in range(400):
        r = 1.0 - 10 ** rng.uniform(-6, -0.3)
        conf = float(rng.uniform(0.5, 0.999))
        c = int(rng.integers(1, 30))
        assert kavrel._n_binomial(r, conf, c) == reference(r, conf, c), (r, conf, c)
    for r, conf in [(0.9, 0.9), (0.5, 0.75), (0.1, 0.9), (0.95, 0.99)]:
        assert kavrel._n_binomial(r, conf, 0) == math.ceil(math.log(1 - conf) / math.log(r))


def test_sample_size_search_refuses_counts_it_cannot_step_through():
    for c in (-1, 1.5, math.nan, math.inf):
        with raises_key("estimate.kavrel.failures_allowed_must_be"):
            kavrel._n_binomial(0.9, 0.9, c)


def test_lognormal_blife_plan_against_a_direct_scan():
    # c = 2, multiple 1.8: every sample size is the first n of a linear scan
    # of scipy.stats.binom.cdf(2, n, 1 - r_test) <= 0.1
    s, pct, conf = 0.7, 5.0, 0.9
    plan = demonstration_plan("blife", 800.0, percent=pct, conf=conf, c_allowed=2, beta=s, multiple=1.8,
                              dist="lognormal")
    z = stats.norm.ppf(pct / 100)

    def scan(m):
        r = stats.norm.sf(z + math.log(m) / s)
        n = 3
        while stats.binom.cdf(2, n, 1.0 - r) > 1.0 - conf:
            n += 1
        return r, n

    assert [r.multiple for r in plan.trade] == [0.5, 1.0, 1.5, 1.8, 2.0, 3.0]
    for row in plan.trade:
        r, n = scan(row.multiple)
        assert row.r_test == pytest.approx(r, rel=1e-13)
        assert row.n == n
    assert plan.n == scan(1.8)[1] and plan.trade[3].chosen


def test_extreme_weibull_shapes_plan_without_error():
    # shape 1000: 0.5 ** 1000 gives survival exactly 1, 3 ** 1000 overflows
    # and gives survival exactly 0
    assert survival_at_multiple("weibull", 0.9, 0.5, 1000.0, 1.0) == 1.0
    assert survival_at_multiple("weibull", 0.9, 3.0, 1000.0, 1.0) == 0.0
    plan = demonstration_plan("reliability", 0.9, 1.0, beta=1000.0)
    assert plan.n == 22
    assert [(r.multiple, r.r_test, r.n) for r in plan.trade] == [
        (0.5, 1.0, N_ABSURD + 1), (1.0, 0.9, 22), (1.5, 0.0, 1), (2.0, 0.0, 1), (3.0, 0.0, 1)]
    one = demonstration_plan("reliability", 0.9, 1.0, beta=1000.0, c_allowed=1)
    assert [r.n for r in one.trade] == [N_ABSURD + 1, 38, 2, 2, 2]
    # at the plan's own multiple: a survival of 1 is not testable, 0 needs one unit
    assert demonstration_plan("reliability", 0.9, 1.0, beta=1000.0, multiple=0.5).not_testable
    assert demonstration_plan("reliability", 0.9, 1.0, beta=1000.0, multiple=3.0).n == 1
    # the exponentials of the logistic and sev families are taken as infinite too
    assert survival_at_multiple("logistic", 0.9, 3.0, 1e-3, 100.0) == 0.0
    assert survival_at_multiple("sev", 0.9, 3.0, 1e-3, 100.0) == 0.0
    assert demonstration_plan("reliability", 0.9, 100.0, beta=1e-3, dist="loglogistic").trade[-1].n == 1


# ---- the test length for the units at hand ----

@pytest.mark.parametrize("beta,n_avail,c,want", [
    (1.0, 10, 0, "2.185435"), (2.0, 10, 0, "1.478322"), (1.0, 22, 0, "0.993379"), (1.0, 1000, 0, "0.0218543"),
    (1.0, 100000, 0, "0.000218543"), (1.5, 7, 0, None), (0.7, 300, 0, None),
    # the units suffice below 1e-6 of the mission time: the floor moves on down
    (0.5, 100000, 0, None), (0.3, 100000, 0, None),
])
def test_time_for_units_weibull(beta, n_avail, c, want):
    m, plan = time_for_units("reliability", 0.9, 1.0, conf=0.9, c_allowed=c, beta=beta, n_avail=n_avail)
    exact = (math.log(0.1) / (n_avail * math.log(0.9))) ** (1 / beta)
    assert exact <= m <= exact * 1.000000001
    if want is not None:  # to the digits given
        last = len(want.split(".")[1])
        assert m == pytest.approx(float(want), abs=0.5 * 10.0**-last)
    assert plan.multiple == m and plan.n <= n_avail and isinstance(plan, DemoPlan)
    again = demonstration_plan("reliability", 0.9, 1.0, conf=0.9, c_allowed=c, beta=beta, multiple=m)
    assert (plan.n, plan.r_test, plan.trade) == (again.n, again.r_test, again.trade)


def test_time_for_units_lognormal_against_brentq():
    # c = 1: the boundary multiple solves binom.cdf(1, n_avail, 1 - S(m)) = 1 - C
    s, conf, n_avail = 0.8, 0.9, 25
    z = stats.norm.ppf(1 - 0.95)
    f = lambda m: stats.binom.cdf(1, n_avail, 1.0 - stats.norm.sf(z + math.log(m) / s)) - (1 - conf)  # noqa: E731
    root = optimize.brentq(f, 0.01, 100.0, xtol=1e-14, rtol=1e-15)
    m, plan = time_for_units("reliability", 0.95, 10.0, conf=conf, c_allowed=1, beta=s, n_avail=n_avail,
                             dist="lognormal")
    assert root <= m <= root * (1 + 2e-9)
    assert plan.n == n_avail


def test_time_for_units_below_the_floor():
    # An MTBF plan needs no units at any test length: there is no shortest
    # test (the search answered the edge of its bracket, 1e-6).
    with raises_key("estimate.kavrel.units_suffice_at_any_length", 10):
        time_for_units("mtbf", 100.0)
    # a thousand million units: the multiple is ln(0.1)/(1e9 ln 0.9), far
    # below the floor 1e-6 that the search used to stop at; its plan needs
    # them all and is not testable (to the digits ln r_test keeps there)
    m, plan = time_for_units("reliability", 0.9, 1.0, n_avail=10**9)
    assert m == pytest.approx(math.log(0.1) / (1e9 * math.log(0.9)), rel=1e-7)
    assert plan.n <= 10**9 and plan.not_testable and plan.trade == []


@pytest.mark.parametrize("n_avail", [0, -3, 2.5, math.nan, math.inf])
def test_time_for_units_refuses_units(n_avail):
    with raises_key("estimate.kavrel.units_available_must_be"):
        time_for_units("reliability", 0.9, 1.0, c_allowed=math.nan, n_avail=n_avail)


def test_time_for_units_gates():
    assert time_for_units("reliability", 0.9, 1.0, n_avail=2.0)[1].n <= 2
    with raises_key("estimate.kavrel.units_cannot_demonstrate_anything", 2, 2, 3):
        time_for_units("reliability", 0.9, 1.0, c_allowed=2, n_avail=2, dist="gamma")
    with raises_key("estimate.kavrel.failures_allowed_must_be"):
        time_for_units("reliability", 0.9, 1.0, c_allowed=0.5, n_avail=2)
    with raises_key("estimate.kavrel.unknown_distribution", "gamma"):
        time_for_units("reliability", 0.9, 1.0, n_avail=2, dist="gamma")
    with raises_key("estimate.kavrel.confidence_must_be_between"):
        time_for_units("reliability", 0.9, 1.0, conf=0.3)
    with raises_key("estimate.kavrel.even_extremely_long_tests", 10):
        time_for_units("reliability", 0.9, 1.0, beta=1e-9, n_avail=10)


# ---- the views ----

PLAN2 = dict(quantity="reliability", target=0.9, target_time=1000.0, conf=0.9, beta=2.0)


@pytest.mark.parametrize("beta,ns,totals,flag", [
    (2.0, [88, 22, 10, 6, 3], [528, 242, 160, 126, 93], 4),
    (0.5, [31, 22, 18, 16, 13], [186, 242, 288, 336, 403], 0),
])
def test_priced_trade(beta, ns, totals, flag):
    rows = priced_trade(demonstration_plan(**dict(PLAN2, beta=beta)), 1.0, 0.01)
    assert [r.n for r in rows] == ns and [r.multiple for r in rows] == [0.5, 1.0, 1.5, 2.0, 3.0]
    assert [r.total for r in rows] == pytest.approx(totals, rel=1e-12)
    assert [r.cheapest for r in rows] == [i == flag for i in range(5)]
    for r in rows:
        assert r.unit_cost == r.n * 1.0 and r.hours_cost == r.n * r.multiple * 1000.0 * 0.01
        assert r.total == r.unit_cost + r.hours_cost


def test_priced_trade_ties_and_free_hours():
    plan = demonstration_plan(**PLAN2)
    free = priced_trade(plan, 2.0, 0)
    assert all(r.hours_cost == 0 for r in free) and [r.cheapest for r in free] == [False] * 4 + [True]
    # equal totals: the first (the shorter test) is flagged
    tied = dataclasses.replace(plan, trade=[TradeRow(1.0, 0.9, 4), TradeRow(2.0, 0.8, 2), TradeRow(3.0, 0.7, 2)])
    assert [r.cheapest for r in priced_trade(tied, 1.0, 0.0)] == [False, True, False]


@pytest.mark.parametrize("c_unit,c_hour", [(0.0, 0.01), (-1.0, 0.0), (1.0, -0.01), (math.nan, 0.0), (1.0, math.nan),
                                           (math.inf, 0.0)])
def test_priced_trade_refuses_costs(c_unit, c_hour):
    with raises_key("estimate.kavrel.unit_cost_must_be"):
        priced_trade(demonstration_plan("mtbf", 100.0), c_unit, c_hour)


def test_priced_trade_refuses_a_plan_without_trade_rows():
    for plan in (demonstration_plan("mtbf", 100.0), demonstration_plan("reliability", 0.999999, 1.0)):
        with raises_key("estimate.kavrel.plan_has_no_trade"):
            priced_trade(plan, 1.0, 0.01)


def test_r_floor_of():
    assert r_floor_of(demonstration_plan("reliability", 0.93, 5.0)) == 0.93
    assert r_floor_of(demonstration_plan("blife", 5.0, percent=10)) == 0.9
    assert r_floor_of(demonstration_plan("mtbf", 400.0)) == 400.0


@pytest.mark.parametrize("c,rs,probs", [
    (0, [0.9, 0.95, 0.98, 0.995], [0.0985, 0.3235, 0.6412, 0.8956]),
    (1, [0.9, 0.95, 0.98, 0.995], [0.0953, 0.4272, 0.8240, 0.9844]),
])
def test_oc_risks_default_rows(c, rs, probs):
    plan = demonstration_plan(**dict(PLAN2, c_allowed=c))
    rows = oc_risks(plan)
    assert [r for r, _ in rows] == pytest.approx(rs, rel=1e-15)
    assert [p for _, p in rows] == pytest.approx(probs, abs=5e-5)
    # the floor's row is the plan's consumer risk, at most 1 - conf
    assert rows[0][1] == stats.binom.cdf(c, plan.n, 1.0 - plan.r_test) <= 0.1
    for r, p in rows:
        assert p == stats.binom.cdf(c, plan.n, 1.0 - r)  # at multiple 1 the survival is R itself


def test_oc_risks_given_list():
    plan = demonstration_plan("reliability", 0.9, 100.0, beta=30.0, multiple=1.5, dist="normal")
    assert oc_risks(plan, []) == []
    rows = oc_risks(plan, [0.99, 0.92])
    assert [r for r, _ in rows] == [0.99, 0.92]
    for r, p in rows:
        r_test = stats.norm.sf(stats.norm.ppf(1 - r) + 100.0 * 0.5 / 30.0)
        assert p == pytest.approx(stats.binom.cdf(0, plan.n, 1.0 - r_test), rel=1e-12)


def test_views_refuse_an_mtbf_plan():
    plan = demonstration_plan("mtbf", 100.0)
    with raises_key("estimate.kavrel.mtbf_plan_has_no"):
        oc_risks(plan)
    with raises_key("estimate.kavrel.mtbf_plan_has_no"):
        failure_timeline(plan)


@pytest.mark.parametrize("dist,shape,times", [
    ("weibull", 2.0, [548.9, 865.5, 1104.1]),
    ("lognormal", 0.5, [747.8, 927.0, 1056.1]),
])
def test_failure_timeline(dist, shape, times):
    plan = demonstration_plan(**dict(PLAN2, beta=shape, dist=dist))
    assert plan.n == 22
    rows = failure_timeline(plan)
    assert [i for i, _, _ in rows] == [1, 2, 3]
    assert [p for _, p, _ in rows] == pytest.approx([0.03125, 0.07589, 0.12054], abs=5e-6)
    assert [t for _, _, t in rows] == pytest.approx(times, abs=0.05)


def test_failure_timeline_against_scipy_quantiles():
    # the family pinned to the floor at the mission time, quantiles by scipy
    r0, t, sh = 0.9, 1000.0, 2.0
    ranks = [(i - 0.3) / 22.4 for i in (1, 2, 3)]
    eta = t / (-math.log(r0)) ** (1 / sh)
    mu_ll = math.log(t) - sh * math.log((1 - r0) / r0)
    want = {
        "weibull": stats.weibull_min.ppf(ranks, sh, scale=eta),
        "loglogistic": np.exp(stats.logistic.ppf(ranks, mu_ll, sh)),
        "normal": stats.norm.ppf(ranks, t - 300.0 * stats.norm.ppf(1 - r0), 300.0),
        "logistic": stats.logistic.ppf(ranks, t - 300.0 * math.log((1 - r0) / r0), 300.0),
        "sev": stats.gumbel_l.ppf(ranks, t - 300.0 * math.log(-math.log(r0)), 300.0),
    }
    for dist, q in want.items():
        shape = 300.0 if dist in ("normal", "logistic", "sev") else sh
        rows = failure_timeline(demonstration_plan(**dict(PLAN2, beta=shape, dist=dist)))
        assert [x for _, _, x in rows] == pytest.approx(list(q), rel=1e-12), dist
    # a wide spread gives negative times on the data axis
    wide = failure_timeline(demonstration_plan(**dict(PLAN2, beta=5000.0, dist="normal")))
    assert wide[0][2] < 0


@pytest.mark.parametrize("dist,field,value,refused", [
    # a shape so small that the times spread over more decades than the doubles hold
    ("weibull", "beta", 1e-300, ("estimate.kavrel.timeline_beyond_range", 1, 1e-300)),
    ("weibull", "beta", 1e-3, ("estimate.kavrel.timeline_beyond_range", 1, 1e-3)),
    # a spread so wide that the first times leave the doubles
    ("lognormal", "beta", 1e308, ("estimate.kavrel.timeline_beyond_range", 1, 1e308)),
    ("loglogistic", "beta", 1e308, ("estimate.kavrel.timeline_beyond_range", 1, 1e308)),
    # a record whose mission time no plan accepts
    ("weibull", "target_time", 0.0, ("estimate.kavrel.mission_time_must_be",)),
    ("lognormal", "target_time", -5.0, ("estimate.kavrel.mission_time_must_be",)),
    ("normal", "target_time", math.inf, ("estimate.kavrel.mission_time_must_be",)),
])
def test_failure_timeline_refuses_times_it_cannot_hold(dist, field, value, refused):
    # the plan's record altered by the caller: Python's division and range
    # errors, zeros or NaN times came out before
    plan = dataclasses.replace(demonstration_plan(**dict(PLAN2, dist=dist)), **{field: value})
    with raises_key(*refused):
        failure_timeline(plan)


def test_failure_timeline_keeps_times_the_doubles_hold():
    # a huge spread on the data axis and a huge shape: finite times, the
    # middle one at the mission time's side of the scale
    wide = failure_timeline(demonstration_plan(**dict(PLAN2, beta=1e308, dist="normal")))
    assert all(math.isfinite(t) for _, _, t in wide) and wide[0][2] < 0 < wide[2][2]
    steep = failure_timeline(demonstration_plan(**dict(PLAN2, beta=1e308)))
    assert [t for _, _, t in steep] == [1000.0] * 3


@pytest.mark.parametrize("dist", FAMILIES)
def test_failure_timeline_of_a_scale_plan_pins_the_target(dist):
    # a one-unit plan has the single median rank 0.7 / 1.4 = 0.5; the median
    # of the pinned law is the target for the log and symmetric families
    plan = dataclasses.replace(demonstration_plan("scale", 250.0, beta=3.0, dist=dist), n=1)
    (_, p, t), = failure_timeline(plan, 5)
    assert p == 0.5
    want = {"weibull": stats.weibull_min.ppf(0.5, 3.0, scale=250.0), "sev": stats.gumbel_l.ppf(0.5, 250.0, 3.0)}
    assert t == pytest.approx(want.get(dist, 250.0), rel=1e-12)


def test_failure_timeline_row_counts():
    plan = demonstration_plan(**PLAN2)
    assert len(failure_timeline(plan, 40)) == 22
    assert failure_timeline(plan, 0) == [] and failure_timeline(plan, -2) == []
    huge = demonstration_plan("reliability", 0.999999, 1000.0)
    rows = failure_timeline(huge, 4)
    assert len(rows) == 4 and rows[0][1] == pytest.approx(0.7 / (huge.n + 0.4), rel=1e-15)


def test_failure_timeline_rows_are_capped():
    # An untestable plan holds trillions of units: the rows asked for are
    # refused before any is made; a k beyond the plan's units asks for them all.
    huge = demonstration_plan("reliability", 0.99999999999999, 1000.0)
    assert huge.n > 10**14
    for k, rows in [(2_000_000, 2_000_000), (2**70, huge.n), (1_000_001, 1_000_001)]:
        with raises_key("estimate.kavrel.timeline_too_many_rows", rows, 1_000_000):
            failure_timeline(huge, k)
    assert len(failure_timeline(demonstration_plan(**PLAN2), 10**7)) == 22
    assert len(failure_timeline(demonstration_plan(**PLAN2), 2**70)) == 22
    assert failure_timeline(huge, -(2**70)) == []


BAD_R = [math.nan, 2.0, -1.0, 1.0 + 2**-52, -math.inf, math.inf]


@pytest.mark.parametrize("dist", FAMILIES)
def test_views_refuse_reliabilities_outside_zero_to_one(dist):
    plan = demonstration_plan(**dict(PLAN2, dist=dist, beta=2.0 if dist in ("weibull", "lognormal") else 300.0))
    with raises_key("estimate.kavrel.reliability_must_be_in", math.nan):
        oc_risks(plan, [math.nan, 2.0, -1.0])
    for r in BAD_R:
        with raises_key("estimate.kavrel.reliability_must_be_in", r):
            oc_risks(plan, [0.95, r])
        with raises_key("estimate.kavrel.reliability_must_be_in", r):
            survival_at_multiple(dist, r, 2.0, 1.5, 100.0)
        # the floor of a plan built by hand, and with it the default rows
        bad = dataclasses.replace(plan, target=r)
        with raises_key("estimate.kavrel.reliability_must_be_in", r):
            oc_risks(bad)
        with raises_key("estimate.kavrel.target_reliability_must_be"):
            failure_timeline(bad)
    # The ends are reliabilities: nothing or everything survives at any test
    # length, and a plan passes never or surely.
    for m in (0.5, 1.0, 3.0):
        assert survival_at_multiple(dist, 0.0, m, 1.5, 100.0) == 0.0
        assert survival_at_multiple(dist, 1.0, m, 1.5, 100.0) == 1.0
    assert oc_risks(plan, [0.0, 1.0]) == [(0.0, 0.0), (1.0, 1.0)]
    # a timeline needs a law pinned strictly inside
    for r in (0.0, 1.0):
        with raises_key("estimate.kavrel.target_reliability_must_be"):
            failure_timeline(dataclasses.replace(plan, target=r))


@pytest.mark.parametrize("args, key", [
    # a multiple that is no positive finite number, as the plan's own gate
    (("weibull", 0.9, math.nan, 2.0, 100.0), "estimate.kavrel.test_time_multiple_must"),
    (("lognormal", 0.9, -math.inf, 2.0, 100.0), "estimate.kavrel.test_time_multiple_must"),
    (("loglogistic", 0.9, -1.0, 2.0, 100.0), "estimate.kavrel.test_time_multiple_must"),
    (("normal", 0.9, math.inf, 2.0, 100.0), "estimate.kavrel.test_time_multiple_must"),
    (("weibull", 0.9, 0.0, 2.0, 100.0), "estimate.kavrel.test_time_multiple_must"),
    # a shape or spread that is not above 0 (a division by 0 before)
    (("lognormal", 0.9, 2.0, 0.0, 100.0), "estimate.kavrel.must_be_positive"),
    (("logistic", 0.9, 2.0, -1.0, 100.0), "estimate.kavrel.must_be_positive"),
    (("weibull", 0.9, 2.0, math.nan, 100.0), "estimate.kavrel.must_be_positive"),
    # a data-axis mission time without a value
    (("normal", 0.9, 2.0, 1.0, math.nan), "estimate.kavrel.data_axis_families_normal"),
    (("sev", 0.9, 2.0, 1.0, math.inf), "estimate.kavrel.data_axis_families_normal"),
])
def test_survival_at_multiple_refuses_values_without_a_survival(args, key):
    with raises_key(key):
        survival_at_multiple(*args)


def test_arguments_of_the_wrong_kind():
    plan = demonstration_plan(**PLAN2)
    # another object where a plan is read: a TypeError naming the parameter
    for view in (r_floor_of, oc_risks, failure_timeline, lambda p: priced_trade(p, 1.0, 0.0)):
        for bad in ([], 0.9, "abc"):
            with pytest.raises(TypeError, match="^plan must be a DemoPlan, not "):
                view(bad)
    # a count of failures allowed that is no number, before its sum with 1
    with pytest.raises(TypeError, match="^c_allowed must be a real number, not function$"):
        time_for_units("reliability", 0.9, 100.0, 10.0, 0.9, lambda: 1, 1.0, 30)

    class Floats:
        def __float__(self):
            return 1.0

    with pytest.raises(TypeError, match="^c_allowed must be a whole number, not .*Floats$"):
        time_for_units("reliability", 0.9, 100.0, 10.0, 0.9, Floats(), 1.0, 30)
    # a kind or family given as an array is no name (numpy's == had no truth value)
    with raises_key("estimate.kavrel.unknown_location_scale_kind", np.array(["sev", "normal"])):
        kavrel.varfactor(np.array(["sev", "normal"]), 0.0)
    assert plan == demonstration_plan(**dict(PLAN2, dist=np.str_(PLAN2.get("dist", "weibull"))))


def test_beta_band():
    args = ("reliability", 0.9, 1000.0, 10.0, 0.9, 0, 2.0)
    assert beta_band(*args, 1.0) == (22, 22)
    assert beta_band(*args, 2.0, 0.2) == (5, 8)
    assert beta_band(*args, 2.0, 0.2, "normal") == (
        demonstration_plan(*args[:6], 2.4, 2.0, "normal").n, demonstration_plan(*args[:6], 1.6, 2.0, "normal").n)
    assert beta_band("mtbf", 100.0, 0.0, 10.0, 0.9, 0, 1.0, 1.0) == (0, 0)
    for u in (0.0, 1.0, math.nan):
        with raises_key("estimate.kavrel.uncertainty_must_be_between"):
            beta_band(*args, 1.0, u, "gamma")
    with raises_key("estimate.kavrel.unknown_distribution", "gamma"):
        beta_band(*args, 1.0, 0.2, "gamma")
