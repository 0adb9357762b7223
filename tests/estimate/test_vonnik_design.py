"""Test planning: the per-unit information of a simulated test, the
probability of negative lives, planning values from two points, and the
comparison of three allocations of the test units."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import special, stats

import quorvel.estimate.vonnik as vk
from quorvel.text import tx
from vonnik_cases import CS, FS, C, F, K, refused

TAU = 3000.0


@pytest.fixture(scope="module")
def fit():
    return vk.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0)


# ---- an independent recipe of the comparison in numpy and scipy ----

def recipe_unit(a, b, shape, s, tau, rng):
    mu = a + b * (1.0 / s)
    lives = math.exp(mu) * rng.weibull(shape, 4000)
    fails, n_cens = lives[lives <= tau], int((lives > tau).sum())

    def nll(th):
        aa, bb, sh = th[0], th[1], math.exp(th[2])
        scale = math.exp(aa + bb * (1.0 / s))
        law = stats.weibull_min(sh, scale=scale)
        return -(law.logpdf(fails).sum() + (n_cens * law.logsf(tau) if n_cens else 0.0))

    x = np.array([a, b, math.log(shape)])
    h = 1e-4 * np.maximum(np.abs(x), 1.0)
    H = np.zeros((3, 3))
    for i in range(3):
        for j in range(i, 3):
            ei, ej = np.zeros(3), np.zeros(3)
            ei[i], ej[j] = h[i], h[j]
            H[i, j] = H[j, i] = (nll(x + ei + ej) - nll(x + ei - ej) - nll(x - ei + ej) + nll(x - ei - ej)) / (
                4 * h[i] * h[j])
    return H / 4000, np.mean(np.minimum(lives, tau)), np.mean(lives <= tau)


def recipe(res, n_units, tau, c_unit=0.0, c_hour=0.0, seed=5):
    rng = np.random.default_rng(seed)
    lo, hi = min(lv.stress_fit for lv in res.levels), max(lv.stress_fit for lv in res.levels)
    mid = 2.0 / (1.0 / lo + 1.0 / hi)
    figs = {s: recipe_unit(res.a, res.b, res.shape, s, tau, rng) for s in (lo, mid, hi)}
    g = np.array([1.0, 1.0 / res.use_stress_fit, -math.log(-math.log(0.9)) / res.shape])

    def se_of(alloc):
        if all(figs[s][2] == 0.0 for s in alloc):
            return None
        F_ = sum(f * figs[s][0] for s, f in alloc.items()) * n_units
        ev = np.linalg.eigvalsh(F_)
        if ev[-1] <= 0 or ev[0] <= 1e-13 * ev[-1]:
            return None
        var = g @ np.linalg.inv(F_) @ g
        return math.sqrt(var) if var > 0 else None

    def row(alloc):
        return (se_of(alloc), sum(f * n_units * figs[s][2] for s, f in alloc.items()),
                n_units * c_unit + c_hour * sum(f * n_units * figs[s][1] for s, f in alloc.items()))

    best_se, best_f = se_of({lo: 0.5, hi: 0.5}), 0.5
    for f in np.arange(0.05, 0.96, 0.05):
        se = se_of({lo: f, hi: 1.0 - f})
        if se is not None and (best_se is None or se < best_se):
            best_se, best_f = se, f
    return [row({lo: 0.5, hi: 0.5}), row({lo: best_f, hi: 1.0 - best_f}),
            row({lo: 4 / 7, mid: 2 / 7, hi: 1 / 7})], best_f, (lo, mid, hi)


def test_design_compare_against_the_recipe(fit):
    rows = vk.design_compare(fit, 30, TAU, c_unit=120.0, c_hour=0.25, seed=5)
    want, best_f, (lo, mid, hi) = recipe(fit, 30, TAU, 120.0, 0.25, 5)
    assert len(rows) == 3 and all(type(r) is vk.DesignRow for r in rows)
    for got, (se, ef, cost) in zip(rows, want):
        assert got.se_lnb10 == pytest.approx(se, rel=1e-6)
        assert got.exp_failures == ef and got.cost == cost
    assert rows[1].label == tx(K + "optimal_level_at_low").format(best_f)
    assert rows[0].label == tx(K + "equal_split_level") and rows[2].label == tx(K + "compromise_level_low_heavy")
    assert [r.best for r in rows] == [r.se_lnb10 == min(x.se_lnb10 for x in rows) for r in rows]
    assert sum(r.best for r in rows) == 1
    # display triples: design stress on the fit scale, exact fraction, whole units
    assert rows[0].fractions == [(lo, 0.5, 15), (hi, 0.5, 15)]
    assert rows[2].fractions == [(lo, 4 / 7, 17), (mid, 2 / 7, 9), (hi, 1 / 7, 4)]
    assert [s for s, _f, _u in rows[1].fractions] == [lo, hi] and rows[1].fractions[0][1] == best_f
    assert lo == 85.0 + 273.15
    for r in rows:
        assert sum(u for _s, _f, u in r.fractions) == 30 and min(u for _s, _f, u in r.fractions) >= 1


def test_test_run_until_every_unit_fails(fit):
    # tau = +inf: every simulated unit fails and runs its whole life; the recipe at a duration
    # beyond every simulated life (1e300) is the same test
    rows = vk.design_compare(fit, 30, math.inf, c_unit=120.0, c_hour=0.25)
    want, best_f, _s = recipe(fit, 30, 1e300, 120.0, 0.25, 5)
    for got, (se, ef, cost) in zip(rows, want):
        assert got.se_lnb10 == pytest.approx(se, rel=1e-6)
        assert got.exp_failures == ef == pytest.approx(30.0, rel=1e-15) and got.cost == cost
    assert rows[1].label == tx(K + "optimal_level_at_low").format(best_f)
    planned = vk.plan_vonnik_design(fit.model, fit.dist, fit.a, fit.b, fit.shape, 85.0, 125.0, 40.0, 30, math.inf,
                                    c_unit=120.0, c_hour=0.25)
    assert planned == rows


def test_display_rounding_and_exact_fractions(fit):
    ten = vk.design_compare(fit, 10, TAU)
    assert [u for _s, _f, u in ten[2].fractions] == [6, 3, 1]     # targets 5.714, 2.857, 1.429
    seven = vk.design_compare(fit, 7, TAU)
    assert [u for _s, _f, u in seven[0].fractions] == [4, 3]      # equal remainders: the lower stress first
    want, _f, _s = recipe(fit, 7, TAU)
    assert seven[0].exp_failures == want[0][1]                    # 3.5 units per stress, not 4 and 3


def test_costs(fit):
    assert all(r.cost == 0.0 for r in vk.design_compare(fit, 12, TAU))
    assert all(r.cost == 12 * 75.0 for r in vk.design_compare(fit, 12, TAU, c_unit=75.0))


def test_seed_and_repeatability(fit):
    a, b = vk.design_compare(fit, 12, TAU), vk.design_compare(fit, 12, TAU)
    assert a == b
    other = vk.design_compare(fit, 12, TAU, seed=6)
    assert other[0].se_lnb10 != a[0].se_lnb10
    assert other[0].se_lnb10 == pytest.approx(a[0].se_lnb10, rel=0.1)


def test_no_failure_before_tau_gives_no_standard_error(fit):
    rows = vk.design_compare(fit, 12, 1e-6)
    assert [r.se_lnb10 for r in rows] == [None, None, None] and not any(r.best for r in rows)
    assert rows[1].label == tx(K + "optimal_level_at_low").format(0.5)
    assert [f for _s, f, _u in rows[1].fractions] == [0.5, 0.5]
    assert all(r.exp_failures == 0.0 for r in rows)


def test_unit_count_and_duration_gates(fit):
    with refused("design_comparison_needs_at"):
        vk.design_compare(fit, 5, 0.0)
    for tau in (0.0, math.nan):
        with refused("test_duration_must_be"):
            vk.design_compare(fit, 6, tau)
    assert len(vk.design_compare(fit, 6, TAU)) == 3
    assert len(vk.design_compare(fit, np.int64(6), TAU)) == 3


# ---- planning from values ----

def test_plan_from_planning_values_equals_the_comparison_of_the_fit(fit):
    rows = vk.plan_vonnik_design(fit.model, fit.dist, fit.a, fit.b, fit.shape, 85.0, 125.0, fit.use_stress, 20, TAU,
                                 c_unit=10.0, c_hour=0.5, kelvin=fit.kelvin, seed=9)
    assert rows == vk.design_compare(fit, 20, TAU, c_unit=10.0, c_hour=0.5, seed=9)
    assert rows[0].fractions[0][0] == 358.15                      # shown on the fit scale
    f, fs = [t * 1.1 for t in F], FS
    logn = vk.fit_vonnik(f, fs, C, CS, dist="lognormal", use_stress=40.0, mission=1000.0)
    assert vk.plan_vonnik_design("arrhenius", "lognormal", logn.a, logn.b, logn.shape, 85.0, 125.0, 40.0, 15,
                                 TAU) == vk.design_compare(logn, 15, TAU)


@pytest.mark.parametrize("args,key,fields", [
    (("Power", "weibull", 1.0, 1.0, 1.0, 1.0, 2.0, 1.0, 10, 100.0), "unknown_life_stress_model", ("Power",)),
    (("power", "exponential", 1.0, 1.0, 1.0, 1.0, 2.0, 1.0, 10, 100.0), "planning_distribution_must_be", ()),
    (("power", "weibull", 1.0, 1.0, 0.0, 1.0, 2.0, 1.0, 10, 100.0), "planning_shape_must_be", ()),
    (("power", "weibull", 1.0, 1.0, 1.0, 2.0, 2.0, 1.0, 10, 100.0), "the_low_stress_must", ()),
    (("power", "weibull", 1.0, 1.0, 1.0, 1.0, 2.0, 0.0, 10, 100.0), "use_stress_must_be", ()),
    (("power", "weibull", 1.0, 1.0, 1.0, 1.0, 2.0, 1.0, 5, 0.0), "design_comparison_needs_at", ()),
    (("power", "weibull", 1.0, 1.0, 1.0, 1.0, 2.0, 1.0, 6, 0.0), "test_duration_must_be", ()),
])
def test_plan_gates_in_order(args, key, fields):
    with refused(key, *fields):
        vk.plan_vonnik_design(*args)


def test_planning_values_from_points():
    a, b = vk.planning_values_from_points("power", 10.0, 1000.0, 20.0, 250.0)
    assert b == pytest.approx(2.0, rel=1e-14) and a == pytest.approx(math.log(100000.0), rel=1e-14)
    for model in vk.MODELS:
        a, b = vk.planning_values_from_points(model, 85.0, 9000.0, 125.0, 1500.0)
        for s, eta in ((85.0, 9000.0), (125.0, 1500.0)):
            sf = s + 273.15 if model in ("arrhenius", "eyring") else s
            assert math.exp(vk._log_eta(model, a, b, [sf])[0]) == pytest.approx(eta, rel=1e-12)
    with refused("planning_lives_must_be"):
        vk.planning_values_from_points("power", 10.0, 0.0, 10.0, 250.0)
    with refused("the_two_planning_stresses"):
        vk.planning_values_from_points("power", 10.0, 1000.0, 10.0, 250.0)
    with refused("unknown_life_stress_model", "Power"):
        vk.planning_values_from_points("Power", 10.0, 1000.0, 20.0, 250.0)


# ---- the probability of a negative life ----

def normal_record(dist, a, b, stresses=(50.0, 150.0), shape=10.0):
    levels = [vk.VonnikLevel(s, s, 3, 0, math.nan) for s in stresses]
    return vk.VonnikResult("linear", dist, False, a, b, shape, 0, 0, 0, 0, None, levels=levels, use_stress_fit=20.0)


@pytest.mark.parametrize("dist,pct", [("normal", 50.0), ("logistic", 50.0), ("sev", 100 * (1 - math.exp(-1)))])
def test_taxis_design_pzero_at_location_zero(dist, pct):
    # a flat line at 0: every design stress ties, the earliest (lo) is kept
    s, p = vk.taxis_design_pzero(normal_record(dist, 0.0, 0.0))
    assert s == 50.0 and p == pytest.approx(pct, rel=1e-15)


def test_taxis_design_pzero_keeps_the_harshest_stress():
    s, p = vk.taxis_design_pzero(normal_record("normal", 100.0, -0.5))     # location falls as stress rises
    assert s == 150.0 and p == pytest.approx(100 * stats.norm.cdf(-25.0 / 10.0), rel=1e-12)
    s, _p = vk.taxis_design_pzero(normal_record("normal", 100.0, 0.5))
    assert s == 50.0


# ---- per-unit information of one stress ----

@pytest.mark.parametrize("dist", ["weibull", "exponential", "lognormal", "loglogistic", "normal", "logistic", "sev"])
def test_unit_figures_against_numpy_draws(dist):
    raw = dist in vk.TAXIS
    a, b, shape = (4000.0, -8.0, 400.0) if raw else (-6.0, 5500.0, 1.5)
    model = "linear" if raw else "arrhenius"
    s, tau = 358.15, 1500.0
    mu = vk._log_eta(model, a, b, [s])[0]
    rng = np.random.default_rng(3)
    info, run, frac = vk._unit_info_and_time(model, dist, a, b, shape, s, tau, rng)
    ref = np.random.default_rng(3)
    if dist == "lognormal":
        t = np.exp(mu + shape * ref.standard_normal(4000))
    elif dist == "loglogistic":
        t = np.exp(mu + shape * ref.logistic(0.0, 1.0, 4000))
    elif dist == "normal":
        t = mu + shape * ref.standard_normal(4000)
    elif dist == "logistic":
        t = mu + shape * ref.logistic(0.0, 1.0, 4000)
    elif dist == "sev":
        t = mu - shape * ref.gumbel(0.0, 1.0, 4000)
    else:
        t = np.exp(mu) * ref.weibull(shape, 4000)
    assert rng.random() == ref.random()                   # one batch of 4000 draws, no more
    assert frac == np.mean(t <= tau) and 0.0 < frac < 1.0
    run_ref = np.mean(np.minimum(np.maximum(t, 0.0), tau) if raw else np.minimum(t, tau))
    assert run == pytest.approx(run_ref, rel=1e-14)
    if raw:  # the same draws and the same arithmetic: the same lives, bit for bit
        assert run == run_ref
    assert info.shape == (3, 3) and (info == info.T).all()
    # the Hessian of the simulated test's own likelihood over 4000
    fails, cens = t[t <= tau], t[t > tau]
    nll = lambda th: vk._neg_loglik(th, model, dist, fails, [s], [tau] * len(cens), [s])
    np.testing.assert_allclose(info, vk._hessian(nll, [a, b, math.log(shape)]) / 4000, rtol=1e-6)


def test_unit_figures_when_nothing_fails():
    info, run, frac = vk._unit_info_and_time("arrhenius", "weibull", -6.0, 5500.0, 1.5, 358.15, 1e-9,
                                             np.random.default_rng(1))
    assert frac == 0.0 and run == np.mean(np.full(4000, 1e-9)) and np.isfinite(info).all()
    # a negative raw-time life is a failure and adds 0 to the run time
    info, run, frac = vk._unit_info_and_time("linear", "normal", 0.0, 0.0, 1.0, 5.0, 1e-9, np.random.default_rng(1))
    assert frac == pytest.approx(0.5, abs=0.03) and run == pytest.approx((1 - frac) * 1e-9, rel=1e-12)


# ---- refusals of stresses not on the positive axis and of values not finite ----

NAN, INF = math.nan, math.inf
PLAN = ("power", "weibull", 12.0, 2.0, 1.5, 10.0, 20.0, 5.0, 10, 100.0)


def plan(**over):
    names = ["model", "dist", "a", "b", "shape", "s_lo", "s_hi", "use_stress", "n_units", "tau"]
    return vk.plan_vonnik_design(**{**dict(zip(names, PLAN)), **over})


@pytest.mark.parametrize("call,key", [
    (lambda: vk.planning_values_from_points("power", 0.0, 1000.0, 20.0, 250.0), "stress_must_be_positive"),
    (lambda: vk.planning_values_from_points("eyring", -300.0, 1000.0, 20.0, 250.0), "stress_must_be_positive"),
    (lambda: vk.planning_values_from_points("arrhenius", -5.0, 1000.0, 20.0, 250.0, kelvin=False),
     "stress_must_be_positive"),
    (lambda: vk.planning_values_from_points("power", NAN, 1000.0, 20.0, 250.0), "stress_must_be_positive"),
    (lambda: vk.planning_values_from_points("power", 10.0, NAN, 20.0, 250.0), "planning_lives_must_be"),
    (lambda: vk.planning_values_from_points("power", 10.0, 1000.0, 20.0, INF), "planning_lives_must_be"),
    (lambda: plan(s_lo=0.0), "stress_must_be_positive"),
    (lambda: plan(model="eyring", s_lo=-300.0), "stress_must_be_positive"),
    (lambda: plan(model="linear", s_lo=-5.0), "stress_must_be_positive"),
    (lambda: plan(s_hi=INF), "stress_must_be_positive"),
    (lambda: plan(s_lo=NAN), "the_low_stress_must"),
    (lambda: plan(s_hi=NAN), "the_low_stress_must"),
    (lambda: plan(shape=NAN), "planning_shape_must_be"),
    (lambda: plan(shape=INF), "planning_shape_must_be"),
    (lambda: plan(use_stress=NAN), "use_stress_must_be"),
    (lambda: plan(use_stress=INF), "use_stress_must_be"),
    (lambda: plan(tau=NAN), "test_duration_must_be"),
    (lambda: plan(tau=-INF), "test_duration_must_be"),
    (lambda: plan(n_units=6.5), "design_comparison_needs_at"),
    (lambda: plan(n_units=10.0), "design_comparison_needs_at"),
    (lambda: plan(a=NAN), "line_must_be_finite"),
    (lambda: plan(b=NAN, tau=-1.0), "line_must_be_finite"),      # with the shape, before the test's gates
    (lambda: plan(b=-INF), "line_must_be_finite"),
    (lambda: plan(seed=-1), "seed_must_be_a"),
    (lambda: plan(seed=[3, -1]), "seed_must_be_a"),
])
def test_planning_refusals(call, key):
    with refused(key):
        call()


@pytest.mark.parametrize("stresses,key", [((0.0, 150.0), "stress_must_be_positive"),
                                           ((-5.0, 150.0), "stress_must_be_positive"),
                                           ((NAN, 150.0), "stress_must_be_positive")])
def test_design_compare_refuses_stresses_off_the_positive_axis(fit, stresses, key):
    levels = [dataclasses.replace(fit.levels[0], stress_fit=s) for s in stresses]
    with refused(key):
        vk.design_compare(dataclasses.replace(fit, levels=levels), 10, TAU)
    for n in (6.5, None):
        with refused("design_comparison_needs_at"):
            vk.design_compare(fit, n, TAU)


@pytest.mark.parametrize("n", [2 ** 70, 10 ** 12 + 1])
def test_unit_count_above_the_cap(fit, n):
    text = tx(K + "design_units_above").format(10 ** 12, n)
    for call in (lambda: plan(n_units=n), lambda: vk.design_compare(fit, n, TAU)):
        with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
            call()


def test_seed_refusals_of_every_seeded_call(fit):
    with refused("seed_must_be_a"):
        vk.design_compare(fit, 10, TAU, seed=-5)
    with refused("seed_must_be_a"):
        vk.vonnik_trust(fit, F, FS, C, CS, m=3, seed=-1)
    with pytest.raises(TypeError, match="^seed must be an integer, not float$"):
        plan(seed=1.5)


@pytest.mark.parametrize("field,value", [("a", NAN), ("b", INF), ("shape", NAN), ("shape", 0.0), ("shape", -1.0)])
def test_design_compare_refuses_a_line_or_shape_without_a_value(fit, field, value):
    key = "line_must_be_finite" if field in "ab" else "planning_shape_must_be"
    with refused(key):
        vk.design_compare(dataclasses.replace(fit, **{field: value}), 10, TAU)


def test_a_plan_without_a_finite_standard_error_is_never_best():
    # a planning shape of 0.01: a few of each stress's 4000 simulated Weibull lives underflow to 0,
    # which the likelihood cannot score; the information of every design stress is not a number,
    # and no plan has a standard error (each was NaN, and the equal split flagged best)
    rows = vk.plan_vonnik_design("arrhenius", "weibull", -13.0, 8500.0, 0.01, 85.0, 150.0, 40.0, 30, 2000.0)
    assert [(row.se_lnb10, row.best) for row in rows] == [(None, False)] * 3
    # the grid kept the equal split, as when no plan has a standard error
    assert rows[1].label == tx(K + "optimal_level_at_low").format(0.5)


def test_display_floor_of_one_unit():
    # the grid's 0.95 (0.9500000000000001 as numpy's arange makes it) of 6 units: 6 and 0 by the remainders,
    # then one unit moved to the high stress
    rows = vk.plan_vonnik_design("arrhenius", "weibull", -6.0, 5500.0, 2.0, 85.0, 125.0, 80.0, 6, 5000.0)
    assert rows[1].fractions == [(358.15, np.arange(0.05, 0.96, 0.05)[-1], 5), (398.15, 1.0 - 0.9500000000000001, 1)]


# ---- counts and flags: a bool is no count, a text no flag ----

def _vonnik_fit():
    return vk.fit_vonnik([1000., 1100., 1300., 300., 350., 420.], [85.] * 3 + [125.] * 3, use_stress=40.,
                         mission=100.)


@pytest.mark.parametrize("call,name", [
    # bool("no") is True: an Arrhenius fit on kelvin when the caller said no
    (lambda: vk.fit_vonnik([1000., 1100., 1300., 300., 350., 420.], [85.] * 3 + [125.] * 3, kelvin="no",
                           use_stress=40., mission=100.), "kelvin"),
    (lambda: vk.fit_vonnik([1000., 1100., 1300., 300., 350., 420.], [85.] * 3 + [125.] * 3, kelvin=1,
                           use_stress=40., mission=100.), "kelvin"),
    (lambda: plan(kelvin="no"), "kelvin"),
    (lambda: vk.planning_values_from_points("arrhenius", 85., 1000., 125., 200., kelvin="no"), "kelvin"),
    # True counted as 1 (units, refits) or seeded numpy's generator as 1
    (lambda: plan(n_units=True), "n_units"),
    (lambda: plan(seed=True), "seed"),
    (lambda: vk.design_compare(_vonnik_fit(), True, TAU), "n_units"),
    (lambda: vk.design_compare(_vonnik_fit(), 10, TAU, seed=False), "seed"),
    (lambda: vk.vonnik_trust(_vonnik_fit(), [1.0] * 6, [85.] * 3 + [125.] * 3, m=True), "m"),
    (lambda: vk.vonnik_trust(_vonnik_fit(), [1.0] * 6, [85.] * 3 + [125.] * 3, seed=True), "seed"),
])
def test_bools_are_no_counts_and_texts_no_flags(call, name):
    with pytest.raises(TypeError, match=f"^{name} must be "):
        call()
