"""Expected Fisher information of the location-scale laws and the
estimation sample-size plans, against closed forms, the figures of the
planning method, and information integrals and sample-size searches written
here with scipy.integrate.quad and scipy.stats."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import integrate, stats

from quorvel.estimate import kavrel
from quorvel.estimate.kavrel import EstimationPlan, estimation_plan, estimation_plan2, varfactor
from quorvel.text import tx

EULER = 0.5772156649015329
EXTRA = ("dist", "precision", "target_prec", "bound", "censor_time", "t_eval", "n_given", "achieved")


def raises_key(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# ---- the information matrices, written with scipy ----

LAWS = {
    "sev": (lambda z: math.exp(z - math.exp(z)), lambda z: math.exp(-math.exp(z)), lambda z: 1.0 - math.exp(z)),
    "normal": (stats.norm.pdf, stats.norm.sf, lambda z: -z),
    "logistic": (stats.logistic.pdf, stats.logistic.sf,
                 lambda z: (1.0 - math.exp(min(z, 700.0))) / (1.0 + math.exp(min(z, 700.0)))),
}


def info_ref(kind, z_c=None):
    g, S, psi = LAWS[kind]
    su = lambda z: -psi(z)  # noqa: E731
    ss = lambda z: -(1.0 + z * psi(z))  # noqa: E731
    hi = 40.0 if z_c is None else z_c
    cell = lambda f: integrate.quad(lambda z: f(z) * g(z), -40.0, hi, limit=200)[0]  # noqa: E731
    i11, i12, i22 = cell(lambda z: su(z) ** 2), cell(lambda z: su(z) * ss(z)), cell(lambda z: ss(z) ** 2)
    if z_c is not None and S(z_c) > 0:
        h = g(z_c) / S(z_c)
        i11 += S(z_c) * h ** 2
        i12 += S(z_c) * h * (z_c * h)
        i22 += S(z_c) * (z_c * h) ** 2
    return np.array([[i11, i12], [i12, i22]])


def varfactor_ref(kind, z_q, z_c=None):
    v = np.linalg.inv(info_ref(kind, z_c))
    return v[0, 0] + 2.0 * z_q * v[0, 1] + z_q ** 2 * v[1, 1]


@pytest.mark.parametrize("kind,z_c,want", [
    ("sev", None, [[1.0, 1 - EULER], [1 - EULER, math.pi ** 2 / 6 + (1 - EULER) ** 2]]),
    ("normal", None, [[1.0, 0.0], [0.0, 2.0]]),
    ("logistic", None, [[1 / 3, 0.0], [0.0, (math.pi ** 2 + 3) / 9]]),
    ("normal", 0.0, [[0.5 + 1 / math.pi, -1 / math.sqrt(2 * math.pi)], [-1 / math.sqrt(2 * math.pi), 1.0]]),
    ("sev", 0.0, [[1 - math.exp(-1), -0.1644790405], [-0.1644790405, 0.8213469565]]),
    ("logistic", 0.0, [[7 / 24, -0.1477157269], [-0.1477157269, 0.7149780223]]),
])
def test_information_matrices(kind, z_c, want):
    m = kavrel._ls_info(kind, z_c)
    assert isinstance(m, np.ndarray) and m.shape == (2, 2) and m.dtype == np.float64
    np.testing.assert_allclose(m, want, atol=1e-8, rtol=0)
    assert m[0, 1] == m[1, 0]


@pytest.mark.parametrize("kind", ["sev", "normal", "logistic"])
@pytest.mark.parametrize("z_c", [None, -3.0, -0.7, 0.0, 1.3, 4.0, 40.0])
def test_information_against_scipy_quad(kind, z_c):
    np.testing.assert_allclose(kavrel._ls_info(kind, z_c), info_ref(kind, z_c), rtol=1e-12, atol=1e-13)


@pytest.mark.parametrize("kind", ["sev", "normal", "logistic"])
def test_censoring_far_right_is_the_complete_test(kind):
    complete = kavrel._ls_info(kind)
    np.testing.assert_allclose(kavrel._ls_info(kind, 40.0), complete, atol=1e-12)
    # beyond the range of the sev exponential, and at infinity, nothing
    # survives: the complete matrix (integrating out to 1e4 would miss the
    # bulk of the law altogether)
    for z_c in (1000.0, 1e4, math.inf):
        np.testing.assert_array_equal(kavrel._ls_info(kind, z_c), complete)
    assert varfactor(kind, 0.5, 800.0) == varfactor(kind, 0.5)


@pytest.mark.parametrize("z_c", [-40.0001, -1e6, -math.inf, math.nan])
def test_censoring_before_the_range_is_refused(z_c):
    for call in (lambda: kavrel._ls_info("sev", z_c), lambda: varfactor("normal", 0.0, z_c)):
        with raises_key("estimate.kavrel.censoring_point_too_early", z_c):
            call()


def test_singular_information_is_numpys_error():
    # censored at the lower end of the range: nothing is left of the matrix
    with pytest.raises(np.linalg.LinAlgError):
        varfactor("normal", 0.0, -40.0)


def test_variance_factors():
    assert varfactor("normal", 0.0) == pytest.approx(1.0, abs=1e-8)
    assert varfactor("normal", -1.2815515655) == pytest.approx(1 + 1.2815515655 ** 2 / 2, abs=1e-8)
    assert varfactor("normal", -1.2815515655) == pytest.approx(1.8211872076, abs=1e-8)
    assert varfactor("logistic", 0.0) == pytest.approx(3.0, abs=1e-8)
    for kind, z_q, z_c in [("sev", -2.25, None), ("sev", 0.4, -0.5), ("logistic", 1.2, 0.8), ("normal", -2.0, 1.0)]:
        assert varfactor(kind, z_q, z_c) == pytest.approx(varfactor_ref(kind, z_q, z_c), rel=1e-11)
    with raises_key("estimate.kavrel.unknown_location_scale_kind", "weibull"):
        kavrel._ls_info("weibull")
    with raises_key("estimate.kavrel.unknown_location_scale_kind", "gamma"):
        varfactor("gamma", 0.0, -100.0)


def test_standardized_quantiles():
    assert kavrel._z_of_p("sev", 0.1) == pytest.approx(-2.2503673273, abs=1e-10)
    assert kavrel._z_of_p("normal", 0.1) == stats.norm.ppf(0.1)
    assert kavrel._z_of_p("logistic", 0.1) == pytest.approx(math.log(1 / 9), rel=1e-15)
    assert kavrel._z_of_p("weibull", 0.1) == kavrel._z_of_p("logistic", 0.1)
    assert kavrel._z_of_p("normal", 0.0) == -math.inf and kavrel._z_of_p("normal", 1.0) == math.inf


@pytest.mark.parametrize("p,want", [(0.10, 5.3440888934), (1 - math.exp(-1), 1.1086648989), (0.5, 1.3787326011)])
def test_sev_variance_factor(p, want):
    assert kavrel._sev_varfactor(p) == pytest.approx(want, abs=1e-10)
    assert varfactor("sev", kavrel._z_of_p("sev", p)) == pytest.approx(want, abs=1e-8)
    assert kavrel._sev_varfactor(1 - math.exp(-1)) == pytest.approx(1 + 6 * (1 - EULER) ** 2 / math.pi ** 2, rel=1e-15)


def test_module_constants():
    assert kavrel._EULER == EULER
    assert list(kavrel._EST_FAMILIES.items()) == [
        ("weibull", ("sev", True)), ("lognormal", ("normal", True)), ("loglogistic", ("logistic", True)),
        ("sev", ("sev", False)), ("normal", ("normal", False)), ("logistic", ("logistic", False))]


# ---- the plans ----

DEFAULT_ROWS = [(5, 5.4767377), (10, 3.3282342), (20, 2.3402431), (31, 1.9796916), (50, 1.7121474),
                (100, 1.4626436), (200, 1.3084905)]


def test_weibull_blife_plan_defaults():
    plan = estimation_plan()
    assert isinstance(plan, EstimationPlan)
    assert (plan.quantity, plan.percent, plan.beta_plan, plan.eta_plan, plan.conf, plan.ratio_target) == (
        "blife", 10.0, 2.0, 100.0, 0.9, 2.0)
    assert plan.se1 == pytest.approx(1.1558642755, abs=1e-10) and plan.n == 31
    assert [n for n, _ in plan.rows] == [n for n, _ in DEFAULT_ROWS]
    assert [r for _, r in plan.rows] == pytest.approx([r for _, r in DEFAULT_ROWS], abs=5e-8)
    assert not any(hasattr(plan, a) for a in EXTRA)
    # the closed formula, written here
    z = stats.norm.ppf(0.95)
    assert plan.n == max(math.ceil((2 * z * plan.se1 / math.log(2.0)) ** 2), 3)
    assert plan.se1 == math.sqrt(kavrel._sev_varfactor(0.1) * 0.5 ** 2)


def test_general_planner_defaults_agree_with_the_weibull_planner():
    plan, closed = estimation_plan2(), estimation_plan()
    assert plan.n == closed.n == 31 and plan.se1 == pytest.approx(closed.se1, rel=1e-9)
    assert [n for n, _ in plan.rows] == [n for n, _ in closed.rows]
    assert [r for _, r in plan.rows] == pytest.approx([r for _, r in closed.rows], rel=1e-9)
    assert plan.achieved == pytest.approx(1.9796916, abs=5e-8)
    assert (plan.dist, plan.precision, plan.target_prec, plan.bound, plan.censor_time, plan.t_eval) == (
        "weibull", "ratio", 2.0, "two", 0.0, 0.0)
    assert plan.n_given is False and plan.ratio_target == 2.0
    assert list(dataclasses.asdict(plan)) == [
        "quantity", "percent", "beta_plan", "eta_plan", "conf", "ratio_target", "n", "se1", "rows", "warnings"]


@pytest.mark.parametrize("kw,se1,n,achieved,n_rows", [
    (dict(censor_time=100.0), 1.2912527, 38, 1.9919044, 7),
    (dict(bound="upper"), None, 5, 1.9395526, 6),
    (dict(bound="lower"), None, 5, 1.9395526, 6),
    (dict(n_given=20), None, 20, 2.3402431, 6),
    (dict(dist="normal", shape_plan=10, scale_plan=100, precision="distance", target_prec=5.0),
     13.4951369, 20, 4.9635175, 6),
    (dict(precision="distance", target_prec=10.0), None, 51, 9.9010165, 7),
    (dict(quantity="reliability", t_eval=50.0, precision="distance", target_prec=0.05), None, 123, 0.0499284, 7),
    (dict(dist="lognormal", shape_plan=0.5, scale_plan=100.0), None, 11, 1.9528319, 7),
    (dict(target_prec=100.0), None, 3, None, 7),
])
def test_general_planner_figures(kw, se1, n, achieved, n_rows):
    plan = estimation_plan2(**kw)
    assert plan.n == n and len(plan.rows) == n_rows
    assert [r[0] for r in plan.rows] == sorted({n, 5, 10, 20, 50, 100, 200})
    if se1 is not None:
        assert plan.se1 == pytest.approx(se1, abs=5e-8)
    if achieved is not None:
        assert plan.achieved == pytest.approx(achieved, abs=5e-8)
    assert dict(plan.rows)[n] == plan.achieved
    assert plan.n_given is ("n_given" in kw)


def test_precision_forms_of_the_worked_plans():
    z = stats.norm.ppf(0.95)
    normal = estimation_plan2(dist="normal", shape_plan=10, scale_plan=100, precision="distance", target_prec=5.0)
    assert math.isnan(normal.ratio_target)
    assert (normal.se1 / 10) ** 2 == pytest.approx(1.8211872, abs=5e-8)  # vf at z_q = -1.2815516
    assert normal.achieved == pytest.approx(z * normal.se1 / math.sqrt(20), rel=1e-15)
    # Weibull distance: from the planned B10 life (32.459 h) up to its upper bound
    weibull = estimation_plan2(precision="distance", target_prec=10.0)
    t_q = 100.0 * (-math.log(0.9)) ** 0.5
    assert t_q == pytest.approx(32.459, abs=5e-4)
    assert weibull.achieved == pytest.approx(t_q * (math.exp(z * weibull.se1 / math.sqrt(51)) - 1), rel=1e-14)
    # reliability at 50 h: z_q = 2 ln(0.5) = -1.3862944, delta-method half-width
    rel = estimation_plan2(quantity="reliability", t_eval=50.0, precision="distance", target_prec=0.05)
    z_q = 2 * math.log(0.5)
    se_r1 = math.exp(z_q - math.exp(z_q)) * math.sqrt(varfactor("sev", z_q))
    assert rel.achieved == pytest.approx(z * se_r1 / math.sqrt(123), rel=1e-12)
    assert rel.se1 == pytest.approx(0.5 * math.sqrt(varfactor("sev", z_q)), rel=1e-12)


def test_search_finds_the_smallest_count():
    # for random targets the plan's n meets the target and n - 1 does not
    # (the precision at any n read back through n_given)
    rng = np.random.default_rng(5)
    forms = [
        dict(dist="weibull", precision="ratio"),
        dict(dist="loglogistic", precision="ratio", bound="upper", censor_time=80.0),
        dict(dist="lognormal", precision="distance", shape_plan=0.8),
        dict(dist="logistic", precision="distance", shape_plan=12.0, scale_plan=90.0),
        dict(quantity="reliability", t_eval=70.0, dist="sev", precision="distance", shape_plan=15.0,
             scale_plan=100.0),
    ]
    for kw in forms:
        base = estimation_plan2(**kw, n_given=40).achieved
        for f in rng.uniform(0.3, 2.5, 12):
            target = (1.0 + (base - 1.0) * f) if kw["precision"] == "ratio" else base * f
            plan = estimation_plan2(**kw, target_prec=target)
            assert plan.achieved <= target
            if plan.n > 3:
                assert estimation_plan2(**kw, n_given=plan.n - 1).achieved > target
        # a target exactly at the precision of 57 units is met at 57
        at = estimation_plan2(**kw, n_given=57).achieved
        assert estimation_plan2(**kw, target_prec=at).n == 57


@pytest.mark.parametrize("kw", [dict(dist="lognormal", shape_plan=0.5, target_prec=1.0001),
                                # censored 4.6 spreads before the Weibull scale: an infinite ratio
                                dict(shape_plan=2, censor_time=0.01)])
def test_target_out_of_reach_stops_at_the_cap_and_says_so(kw):
    plan = estimation_plan2(**kw)
    assert plan.n == 10_000_000 and plan.achieved > plan.target_prec and plan.rows[-1][0] == 10_000_000
    assert plan.warnings == [tx("estimate.kavrel.target_precision_not_reached").format(
        10_000_000, plan.target_prec, plan.achieved)]
    # met at the cap, or given: no caution
    assert estimation_plan2(**dict(kw, target_prec=plan.achieved)).warnings == []
    assert estimation_plan2(**kw, n_given=10_000_000).warnings == []


def test_cap_caution_tells_a_target_near_1_from_1():
    # a ratio target of 1.0000001 was printed as "1" (and the precision reached as "1" too)
    plan = estimation_plan2(dist="lognormal", shape_plan=0.5, target_prec=1.0000001)
    assert plan.n == 10_000_000 and len(plan.warnings) == 1
    assert "target precision 1.0000001:" in plan.warnings[0]
    assert f"the precision is {plan.achieved!r}." in plan.warnings[0] and plan.achieved != 1.0


@pytest.mark.parametrize("dist, shape", [("weibull", 0.001), ("lognormal", 1000.0), ("loglogistic", 500.0),
                                         ("lognormal", 1e6), ("weibull", 1e-300)])
def test_a_distance_beyond_the_double_range_is_a_number(dist, shape):
    # The B10 life underflows to 0 while e^half - 1 overflows: t_q (e^half - 1)
    # taken in 60 digits here, never NaN (which used to meet any target at 3).
    import mpmath

    plan = estimation_plan2(dist=dist, shape_plan=shape, scale_plan=100.0, precision="distance", target_prec=5.0)
    kind = kavrel._EST_FAMILIES[dist][0]
    sg = 1.0 / shape if dist == "weibull" else shape
    z_q = kavrel._z_of_p(kind, 0.1)
    assert plan.se1 == pytest.approx(sg * math.sqrt(varfactor_ref(kind, z_q)), rel=1e-7)

    def prec(n):
        with mpmath.workdps(60):
            half = mpmath.mpf(stats.norm.ppf(0.95)) * mpmath.mpf(plan.se1) / mpmath.sqrt(n)
            return float(mpmath.exp(mpmath.log(100) + mpmath.mpf(sg) * z_q) * mpmath.expm1(half))

    assert not math.isnan(plan.achieved) and plan.achieved <= 5.0
    if plan.n > 3:
        assert prec(plan.n - 1) > 5.0
    for n, p in plan.rows:
        assert p == pytest.approx(prec(n), rel=1e-6), n


def reference_plan(kind, log_axis, mu, sg, z, z_q, censor_y, form, target, t_q=None, width=2.0):
    """The information integrals and the linear n search, written here."""
    z_c = (censor_y - mu) / sg
    vf = varfactor_ref(kind, z_q, z_c)
    se1 = sg * math.sqrt(vf)
    if form == "R":
        gz = {"sev": lambda x: math.exp(x - math.exp(x)), "normal": stats.norm.pdf, "logistic": stats.logistic.pdf}
        se_r1 = gz[kind](z_q) * math.sqrt(vf)
        prec = lambda n: z * se_r1 / math.sqrt(n)  # noqa: E731
    elif form == "Q":
        prec = lambda n: math.exp(width * z * se1 / math.sqrt(n))  # noqa: E731
    else:
        prec = lambda n: t_q * (math.exp(z * se1 / math.sqrt(n)) - 1.0)  # noqa: E731
    n = 3
    while prec(n) > target and n < 10_000_000:
        n += 1
    return se1, n, prec(n)


def test_censored_plans_against_the_integrals_written_here():
    # loglogistic ratio plan of the B5 life, censored at 150 h
    plan = estimation_plan2(percent=5.0, dist="loglogistic", shape_plan=0.4, scale_plan=200.0, conf=0.95,
                            target_prec=3.0, censor_time=150.0)
    z = stats.norm.ppf(0.975)
    ref = reference_plan("logistic", True, math.log(200.0), 0.4, z, math.log(0.05 / 0.95), math.log(150.0), "Q",
                         3.0)
    assert plan.se1 == pytest.approx(ref[0], rel=1e-10) and plan.n == ref[1]
    assert plan.achieved == pytest.approx(ref[2], rel=1e-10)

    # one-sided normal reliability plan at 80 h, censored at 110 h
    plan = estimation_plan2(quantity="reliability", t_eval=80.0, dist="normal", shape_plan=20.0, scale_plan=100.0,
                            conf=0.9, precision="distance", target_prec=0.04, bound="lower", censor_time=110.0)
    ref = reference_plan("normal", False, 100.0, 20.0, stats.norm.ppf(0.9), (80.0 - 100.0) / 20.0, 110.0, "R", 0.04)
    assert plan.n == ref[1] and plan.achieved == pytest.approx(ref[2], rel=1e-10)
    assert plan.censor_time == 110.0 and plan.bound == "lower"

    # Weibull distance plan of the B10 life, censored at 60 h
    beta, eta = 1.5, 100.0
    z_q = math.log(-math.log(0.9))
    t_q = eta * math.exp(z_q / beta)
    plan = estimation_plan2(dist="weibull", shape_plan=beta, scale_plan=eta, precision="distance", target_prec=8.0,
                            censor_time=60.0)
    ref = reference_plan("sev", True, math.log(eta), 1 / beta, stats.norm.ppf(0.95), z_q, math.log(60.0), "D", 8.0,
                         t_q=t_q)
    assert plan.se1 == pytest.approx(ref[0], rel=1e-10) and plan.n == ref[1]
    assert plan.achieved == pytest.approx(ref[2], rel=1e-10)


def test_stored_members():
    plan = estimation_plan2(censor_time=-5, t_eval=3, percent=20)
    assert plan.censor_time == -5 and plan.t_eval == 3 and plan.percent == 20
    assert estimation_plan2(censor_time=0.0).censor_time == 0.0
    # a negative censoring time is a complete test
    assert plan.se1 == estimation_plan2(percent=20).se1
    rel = estimation_plan2(quantity="reliability", percent=100.0, t_eval=50.0, precision="distance",
                           target_prec=0.05)
    assert rel.percent == 100.0 and rel.n == 123
    # the precision target is checked only when n is searched
    assert estimation_plan2(precision="distance", target_prec=-1.0, n_given=7).n == 7
    assert estimation_plan2(n_given=7.0).n == 7


def test_a_given_count_is_a_whole_number():
    # n_given was truncated (7.9 planned 7 units) and True counted as 1.
    for bad in (7.9, 2.5, 1.0000001):
        with raises_key("estimate.kavrel.units_given_must_be"):
            estimation_plan2(n_given=bad)
    for bad in (True, np.bool_(True)):
        with pytest.raises(TypeError, match="^n_given must be a whole number of units, not "):
            estimation_plan2(n_given=bad)
    assert estimation_plan2(n_given=np.int64(20)).achieved == estimation_plan2(n_given=20.0).achieved


@pytest.mark.parametrize("p", [1e-300, 1e-20, 1e-8])
def test_a_tiny_percentile_is_planned(p):
    # 1 - p rounds to 1 and ln(-ln(1 - p)) had no value ("math domain error");
    # -ln(1 - p) from log1p keeps p's digits.
    z_p = math.log(-math.log1p(-p))
    g12 = 1 - EULER
    v = np.linalg.inv([[1.0, g12], [g12, math.pi ** 2 / 6 + g12 ** 2]])
    se1 = 0.5 * math.sqrt(v[0, 0] + 2 * z_p * v[0, 1] + z_p ** 2 * v[1, 1])
    one = estimation_plan(percent=100 * p)
    assert one.se1 == pytest.approx(se1, rel=1e-12)
    assert one.n == math.ceil((2 * stats.norm.ppf(0.95) * se1 / math.log(2.0)) ** 2)
    two = estimation_plan2(percent=100 * p)
    assert two.se1 == pytest.approx(se1, rel=1e-7) and abs(two.n - one.n) <= 1
    assert kavrel._z_of_p("sev", p) == z_p


def test_a_weibull_shape_near_zero():
    # Shape 1e-150: the ratios of the rows at 5 .. 200 units lie beyond the
    # double range and are infinite (math.exp's "math range error" before).
    plan = estimation_plan(beta_plan=1e-150)
    se1 = math.sqrt(kavrel._sev_varfactor(0.1)) * 1e150
    assert plan.se1 == pytest.approx(se1, rel=1e-14)
    assert plan.n == pytest.approx((2 * stats.norm.ppf(0.95) * se1 / math.log(2.0)) ** 2, rel=1e-12)
    assert all(r == math.inf for n, r in plan.rows if n != plan.n)
    # Below 1e-154 sigma^2 overflowed (OverflowError 34); the count the
    # target needs is then beyond the double range, and that is no plan.
    for beta in (1e-160, 1e-300, 5e-324):
        with raises_key("estimate.kavrel.units_beyond_count"):
            estimation_plan(beta_plan=beta)


@pytest.mark.parametrize("kw,key", [
    (dict(dist="gamma", conf=2.0, shape_plan=-1.0), "estimate.kavrel.unknown_distribution"),
    (dict(conf=0.9995, shape_plan=-1.0), "estimate.kavrel.confidence_must_be_between"),
    (dict(conf=math.nan), "estimate.kavrel.confidence_must_be_between"),
    (dict(shape_plan=0.0, precision="x"), "estimate.kavrel.planning_and_must_be"),
    (dict(scale_plan=-1.0, dist="normal"), "estimate.kavrel.planning_and_must_be"),
    (dict(shape_plan=math.nan), "estimate.kavrel.planning_and_must_be"),
    (dict(scale_plan=math.nan), "estimate.kavrel.planning_and_must_be"),
    (dict(precision="width", bound="x"), "estimate.kavrel.precision_must_be_ratio"),
    (dict(bound="both", percent=0.0), "estimate.kavrel.bound_must_be_two"),
    (dict(censor_time=math.nan, percent=0.0), "estimate.kavrel.censoring_time_must_be"),
    (dict(percent=0.0), "estimate.kavrel.percentile_must_be_between"),
    (dict(percent=100.0, censor_time=1e-30), "estimate.kavrel.percentile_must_be_between"),
    (dict(percent=5e-324), "estimate.kavrel.percentile_must_be_between"),
    (dict(quantity="reliability", t_eval=0.0, precision="ratio"), "estimate.kavrel.evaluation_time_must_be"),
    (dict(quantity="reliability", t_eval=math.nan, precision="distance"), "estimate.kavrel.evaluation_time_must_be"),
    (dict(quantity="reliability", t_eval=math.inf, precision="distance"), "estimate.kavrel.evaluation_time_must_be"),
    (dict(quantity="reliability", t_eval=50.0, precision="ratio", target_prec=0.5),
     "estimate.kavrel.reliability_precision_is_a"),
    (dict(target_prec=1.0, dist="normal"), "estimate.kavrel.the_ci_ratio_target"),
    (dict(target_prec=math.nan), "estimate.kavrel.the_ci_ratio_target"),
    (dict(dist="normal"), "estimate.kavrel.a_ratio_precision_needs"),
    (dict(dist="sev", bound="upper"), "estimate.kavrel.a_ratio_precision_needs"),
    (dict(shape_plan=math.inf), "estimate.kavrel.planning_and_must_be"),
    (dict(scale_plan=math.inf, dist="lognormal"), "estimate.kavrel.planning_and_must_be"),
    # a Weibull shape whose spread 1 / shape overflows
    (dict(shape_plan=5e-324), "estimate.kavrel.planning_and_must_be"),
    (dict(n_given=0.5), "estimate.kavrel.units_given_must_be"),
    (dict(n_given=math.inf), "estimate.kavrel.units_given_must_be"),
    (dict(precision="distance", target_prec=0.0), "estimate.kavrel.precision_target_must_be"),
    (dict(precision="distance", target_prec=math.nan), "estimate.kavrel.precision_target_must_be"),
])
def test_general_planner_refusals_in_order(kw, key):
    fields = (kw["dist"],) if key.endswith("unknown_distribution") else ()
    with raises_key(key, *fields):
        estimation_plan2(**kw)


def test_general_planner_refuses_a_censoring_point_before_the_range():
    # 1e-30 h on the log axis of a Weibull law with eta 100 and beta 2
    z_c = (math.log(1e-30) - math.log(100.0)) / 0.5
    with raises_key("estimate.kavrel.censoring_point_too_early", z_c):
        estimation_plan2(censor_time=1e-30)
    with raises_key("estimate.kavrel.censoring_point_too_early", -60.0):
        estimation_plan2(dist="normal", precision="distance", target_prec=1.0, shape_plan=1.0, scale_plan=100.0,
                         censor_time=40.0)


def standardized(dist, t, shape, scale):
    """A time's standardized point on the family's axis, as the planner forms it."""
    log_axis = kavrel._EST_FAMILIES[dist][1]
    sg = 1.0 / shape if dist == "weibull" else shape
    return ((math.log(t) - math.log(scale)) if log_axis else (t - scale)) / sg


def time_at(dist, z, shape, scale):
    log_axis = kavrel._EST_FAMILIES[dist][1]
    sg = 1.0 / shape if dist == "weibull" else shape
    return math.exp(math.log(scale) + sg * z) if log_axis else scale + sg * z


PLAN_SHAPES = {"weibull": (2.0, 100.0), "lognormal": (0.5, 100.0), "loglogistic": (0.5, 100.0),
               "normal": (10.0, 1000.0), "logistic": (10.0, 1000.0), "sev": (10.0, 1000.0)}


def test_the_normal_plan_censored_38_spreads_early_is_refused():
    # Its information matrix underflows: a plan of 3 units with NaN precision
    # before, numpy's singular-matrix error a little earlier.
    with raises_key("estimate.kavrel.censoring_point_too_early", -38.0):
        estimation_plan2(dist="normal", shape_plan=10, scale_plan=1000, precision="distance", target_prec=5,
                         censor_time=620)


@pytest.mark.parametrize("dist", sorted(PLAN_SHAPES))
def test_early_censoring_is_refused_or_planned_without_nan(dist):
    shape, scale = PLAN_SHAPES[dist]
    kind, log_axis = kavrel._EST_FAMILIES[dist]
    forms = [dict(precision="distance", target_prec=1.0),
             dict(quantity="reliability", t_eval=scale, precision="distance", target_prec=0.01)]
    if log_axis:
        forms.append(dict(precision="ratio", target_prec=2.0))
    # where the matrix underflows or rounding leaves it indefinite
    must_refuse = {"normal": (-40.0, -39.5, -39.0, -38.5, -38.0), "sev": (-40.0,), "logistic": (-40.0,)}[kind]
    refused = set()
    for z in sorted(set(np.linspace(-40.0, -10.0, 61)) | set(must_refuse)):
        t = time_at(dist, z, shape, scale)
        z_c = standardized(dist, t, shape, scale)
        for form in forms:
            try:
                plan = estimation_plan2(dist=dist, shape_plan=shape, scale_plan=scale, censor_time=t, **form)
            except ValueError as e:
                assert str(e) == tx("estimate.kavrel.censoring_point_too_early").format(z_c)
                refused.add(round(z, 6))
                continue
            # a target out of reach plans the cap's units; an overflowing
            # precision is its limit, never NaN
            assert math.isfinite(plan.se1) and plan.se1 > 0
            assert 3 <= plan.n <= 10_000_000
            assert not math.isnan(plan.achieved)
            assert not any(math.isnan(p) for _, p in plan.rows)
    assert set(must_refuse) <= refused


def test_an_overflowing_ratio_is_infinite():
    # Censored 20 to 37 spreads before the location the bounds' ratio leaves
    # the double range even for ten million units.
    for z in (-37.0, -30.0, -20.0):
        t = time_at("lognormal", z, 0.5, 100.0)
        plan = estimation_plan2(dist="lognormal", shape_plan=0.5, scale_plan=100.0, censor_time=t)
        assert plan.n == 10_000_000 and plan.achieved == math.inf
        assert [p for _, p in plan.rows] == [math.inf] * 7
        given = estimation_plan2(dist="lognormal", shape_plan=0.5, scale_plan=100.0, censor_time=t, n_given=50)
        assert given.n == 50 and given.achieved == math.inf


def test_a_reliability_far_in_the_weibull_tail_has_no_spread():
    # Standardized 921 spreads past the scale: the density there is 0 (its
    # exp(z) alone would leave the double range), and so is the spread of
    # the estimated reliability.
    plan = estimation_plan2(quantity="reliability", t_eval=1e6, shape_plan=100.0, scale_plan=100.0,
                            precision="distance", target_prec=0.01)
    assert (plan.n, plan.achieved) == (3, 0.0)


def test_general_planner_censoring_far_right_is_complete():
    # beyond the range of the sev exponential (z_c about 1372), and infinite
    for t in (1e300, math.inf):
        far = estimation_plan2(censor_time=t)
        assert far.se1 == estimation_plan2().se1 and far.n == 31 and far.censor_time == t


@pytest.mark.parametrize("kw,key", [
    (dict(percent=0.0, beta_plan=-1.0), "estimate.kavrel.percentile_must_be_between"),
    (dict(percent=100.0), "estimate.kavrel.percentile_must_be_between"),
    (dict(percent=math.nan), "estimate.kavrel.percentile_must_be_between"),
    (dict(percent=5e-324), "estimate.kavrel.percentile_must_be_between"),
    (dict(beta_plan=0.0, ratio_target=1.0), "estimate.kavrel.planning_and_must_be"),
    (dict(eta_plan=-1.0), "estimate.kavrel.planning_and_must_be"),
    (dict(beta_plan=math.nan), "estimate.kavrel.planning_and_must_be"),
    (dict(eta_plan=math.nan), "estimate.kavrel.planning_and_must_be"),
    (dict(beta_plan=math.inf), "estimate.kavrel.planning_and_must_be"),
    (dict(eta_plan=math.inf), "estimate.kavrel.planning_and_must_be"),
    (dict(ratio_target=1.0, conf=2.0), "estimate.kavrel.the_ci_ratio_target"),
    (dict(ratio_target=math.nan), "estimate.kavrel.the_ci_ratio_target"),
    (dict(conf=0.4999), "estimate.kavrel.confidence_must_be_between"),
])
def test_weibull_planner_refusals_in_order(kw, key):
    with raises_key(key):
        estimation_plan(**kw)


def test_weibull_planner_never_below_three():
    loose = estimation_plan(ratio_target=1e6)
    assert loose.n == 3 and loose.rows[0][0] == 3 and len(loose.rows) == 7


def test_members_of_a_general_plan_are_declared_for_typed_callers():
    # The eight members estimation_plan2 sets are not fields (asdict shows
    # ten), yet the type stub declares them so that typed code may read them.
    import dataclasses
    from pathlib import Path

    import quorvel.estimate.kavrel as kv

    plan = kv.estimation_plan2()
    assert len(dataclasses.asdict(plan)) == 10 and plan.achieved > 0
    stub = Path(kv.__file__).with_name("kavrel.pyi").read_text(encoding="utf-8")
    for name, kind in [("dist", "str"), ("precision", "str"), ("target_prec", "float"), ("bound", "str"),
                       ("censor_time", "float"), ("t_eval", "float"), ("n_given", "bool"), ("achieved", "float")]:
        assert f"{name}: {kind} = field(init=False)" in stub
        assert hasattr(plan, name) and not hasattr(kv.estimation_plan(), name)
