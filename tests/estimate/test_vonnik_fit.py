"""The life-stress fit: its refusals in order, the maximum-likelihood line and
shape against an independent scipy maximisation, the covariance and the
use-level answers (level table, B10 band, ladder, mean life, mission
reliability, acceleration factors) and the cautions."""
import dataclasses
import math
import re
import time

import numpy as np
import pytest
from scipy import optimize, special, stats
from statsmodels.tools.numdiff import approx_hess3

import quorvel.estimate.vonnik as vk
from quorvel.estimate.durnop import median_ranks
from quorvel.text import tx
from unit_scaling import (SE_RTOL, Answer, assert_same_in_any_unit, divided, loglik_of, plus_log, same,
                          times)
from vonnik_cases import C, CS, FS, K, F, refused


def alt_data(dist, seed=3, cut=(12000.0, 5500.0, 2700.0)):
    """Arrhenius data at 85, 105 and 125 C, about a third of the units
    suspended at a level's cut-off: a = -6, b = 5500 K, shape 2.2 (Weibull)
    or sigma 0.6 (lognormal)."""
    rng = np.random.default_rng(seed)
    f, fs, c, cs = [], [], [], []
    for (temp, n), tc in zip([(85.0, 14), (105.0, 12), (125.0, 12)], cut):
        eta = math.exp(-6.0 + 5500.0 / (temp + 273.15))
        t = eta * (rng.weibull(2.2, n) if dist == "weibull" else np.exp(0.6 * rng.standard_normal(n)))
        for x in t:
            if x > tc:
                c.append(tc)
                cs.append(temp)
            else:
                f.append(round(float(x), 3))
                fs.append(temp)
    return f, fs, c, cs


# ---- the independent reference: scipy's log-density and log-survival of the
# Arrhenius-Weibull and Arrhenius-lognormal models (covariate 1/T in kelvin),
# maximised by scipy, and a Hessian by statsmodels' differences ----

def law(dist, a, b, shape, temps):
    scale = np.exp(a + b / (np.asarray(temps, float) + 273.15))
    return stats.weibull_min(shape, scale=scale) if dist == "weibull" else stats.lognorm(shape, scale=scale)


def ref_negll(th, dist, f, fs, c, cs, lo=(), hi=(), si=()):
    a, b, s = th[0], th[1], math.exp(th[2])
    ll = law(dist, a, b, s, fs).logpdf(f).sum() + law(dist, a, b, s, cs).logsf(c).sum()
    if len(lo):
        li = law(dist, a, b, s, si)
        ll += np.log(li.cdf(hi) - li.cdf(lo)).sum()
    return -ll


def ref_fit(dist, *data):
    x = np.array([math.log(np.median(data[0])), 0.0, 0.0])
    for _ in range(4):
        x = optimize.minimize(ref_negll, x, args=(dist, *data), method="Nelder-Mead",
                              options=dict(xatol=1e-10, fatol=1e-12, maxiter=50000, maxfev=50000)).x
    x = optimize.minimize(ref_negll, x, args=(dist, *data), method="BFGS", options=dict(gtol=1e-9)).x
    return x, np.linalg.inv(approx_hess3(x, ref_negll, args=(dist, *data)))


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_fit_against_scipy_maximum_likelihood(dist):
    f, fs, c, cs = alt_data(dist)
    r = vk.fit_vonnik(f, fs, c, cs, dist=dist, use_stress=40.0, mission=1000.0)
    x, cov = ref_fit(dist, f, fs, c, cs)
    assert (r.a, r.b, r.shape) == pytest.approx((x[0], x[1], math.exp(x[2])), rel=1e-5, abs=1e-7)
    assert r.loglik == pytest.approx(-ref_negll(x, dist, f, fs, c, cs), rel=1e-5, abs=1e-7)
    se = np.sqrt(np.diag(cov))
    assert (r.se_a, r.se_b, r.se_shape) == pytest.approx((se[0], se[1], se[2] * math.exp(x[2])), rel=1e-3)
    np.testing.assert_allclose(r.cov, cov, rtol=2e-3)
    # B10 at 40 C and its delta-method band on the reference covariance
    s = math.exp(x[2])
    x_use, le = 1 / 313.15, x[0] + x[1] / 313.15
    if dist == "weibull":
        w = math.log(-math.log(0.9))
        b10, g = math.exp(le + w / s), np.array([1.0, x_use, -w / s])
    else:
        w = stats.norm.ppf(0.1)
        b10, g = math.exp(le + s * w), np.array([1.0, x_use, s * w])
    half = stats.norm.ppf(0.975) * math.sqrt(g @ cov @ g)
    assert r.b10 == pytest.approx(b10, rel=1e-5)
    assert (r.b10_lo, r.b10_hi) == pytest.approx((b10 * math.exp(-half), b10 * math.exp(half)), rel=1e-3)
    assert r.ea_ev == pytest.approx(r.b * vk.K_BOLTZ_EV, rel=1e-15) and r.kelvin is True


def test_fit_with_intervals_against_scipy():
    """Failures at one level only, suspensions, and intervals (one from 0) at
    two more: the start pools the interval midpoints; the maximum is the
    reference's."""
    f = [3100.0, 4700.0, 6900.0, 8800.0, 10500.0]
    fs = [85.0] * 5
    c, cs = [12000.0, 12000.0], [85.0, 85.0]
    lo = [0.0, 2000.0, 3000.0, 4000.0, 0.0, 500.0, 1000.0, 1500.0, 2000.0]
    hi = [2000.0, 3000.0, 4000.0, 6000.0, 500.0, 1000.0, 1500.0, 2000.0, 3000.0]
    si = [105.0] * 4 + [125.0] * 5
    r = vk.fit_vonnik(f, fs, c, cs, lo, hi, si, use_stress=40.0, mission=1000.0)
    x, _ = ref_fit("weibull", f, fs, c, cs, lo, hi, si)
    assert (r.a, r.b, r.shape) == pytest.approx((x[0], x[1], math.exp(x[2])), rel=1e-5)
    assert r.loglik == pytest.approx(-ref_negll(x, "weibull", f, fs, c, cs, lo, hi, si), abs=1e-7)
    assert [(lv.stress, lv.n_fail, lv.n_cens, lv.n_int, len(lv.points)) for lv in r.levels] == [
        (85.0, 5, 2, 0, 5), (105.0, 0, 0, 4, 0), (125.0, 0, 0, 5, 0)]


# ---- refusals ----

F6, FS6 = [100.0, 150.0, 200.0, 60.0, 80.0, 95.0], [85.0, 85.0, 85.0, 125.0, 125.0, 125.0]
GOOD = dict(failures=F6, fail_stress=FS6, use_stress=40.0, mission=100.0)


def call(**over):
    return vk.fit_vonnik(**{**GOOD, **over})


@pytest.mark.parametrize("over,key,fields", [
    (dict(model="Arrhenius", dist="Weibull", ci=2.0), "unknown_life_stress_model", ("Arrhenius",)),
    (dict(dist="Weibull", ci=2.0), "unknown_life_distribution", ("Weibull",)),
    (dict(ci=0.5, fail_stress=[1.0]), "confidence_level_must_be", ()),
    (dict(ci=0.999), "confidence_level_must_be", ()),
    (dict(fail_stress=FS6[:5], censored=[1.0]), "each_failure_time_needs", ()),
    (dict(censored=[1.0], cens_stress=[], int_lo=[0.0]), "each_censored_time_needs", ()),
    (dict(int_lo=[0.0], int_hi=[1.0, 2.0], int_stress=[85.0]), "each_interval_needs_start", ()),
    (dict(int_lo=[-1.0], int_hi=[1.0], int_stress=[85.0], failures=[0.0] * 6), "interval_times_must_be", ()),
    (dict(int_lo=[0.0], int_hi=[0.0], int_stress=[85.0]), "interval_times_must_be", ()),
    (dict(int_lo=[5.0], int_hi=[5.0], int_stress=[85.0]), "interval_start_must_be", ()),
    (dict(int_lo=[1.0], int_hi=[5.0], int_stress=[0.0], model="power", failures=[0.0] * 6),
     "power_model_stresses_must", ()),
    (dict(failures=[100.0, 60.0], fail_stress=[85.0, 125.0], mission=0.0), "need_at_least_failures", ()),
    (dict(failures=[0.0] + F6[1:]), "times_must_be_positive", ()),
    (dict(censored=[-1.0], cens_stress=[85.0]), "times_must_be_positive", ()),
    (dict(model="power", fail_stress=[0.0] + FS6[1:], use_stress=0.0), "power_model_stresses_must", ()),
    (dict(use_stress=0.0, mission=0.0), "use_stress_must_be", ()),
    (dict(use_stress=-20.0), "use_stress_must_be", ()),       # positive only after the kelvin offset
    (dict(mission=0.0), "mission_time_must_be", ()),
    (dict(model="linear", fail_stress=[0.0] + FS6[1:]), "stress_must_be_positive", ()),
    (dict(fail_stress=[-300.0] + FS6[1:]), "stress_must_be_positive", ()),
    (dict(fail_stress=[85.0] * 6, censored=[500.0], cens_stress=[125.0]), "life_stress_fitting_needs", ()),
])
def test_gates_in_order(over, key, fields):
    with refused(key, *fields):
        call(**over)


def test_defaults_of_use_stress_and_mission_are_refused():
    with refused("use_stress_must_be"):
        vk.fit_vonnik(F6, FS6)
    with refused("mission_time_must_be"):
        vk.fit_vonnik(F6, FS6, use_stress=40.0)


def test_gates_passed():
    # levels 0.9 and 0.95 pass; two failures and one interval pass the count gate (the next
    # failing gate is the mission's); -40 C is 233.15 K and fits
    for ci in (0.9, 0.95):
        call(ci=ci)
    with refused("mission_time_must_be"):
        call(failures=[100.0, 60.0], fail_stress=[85.0, 125.0], int_lo=[0.0], int_hi=[50.0], int_stress=[105.0],
             mission=0.0)
    r = call(fail_stress=[-40.0, -40.0, -40.0, 25.0, 25.0, 25.0], use_stress=5.0)
    assert r.levels[0].stress_fit == pytest.approx(233.15) and r.use_stress_fit == pytest.approx(278.15)


NAN, INF = math.nan, math.inf


@pytest.mark.parametrize("over,key", [
    (dict(failures=[NAN] + F6[1:]), "times_must_be_positive"),
    (dict(failures=[INF] + F6[1:]), "times_must_be_positive"),
    (dict(censored=[NAN], cens_stress=[85.0]), "times_must_be_positive"),
    (dict(censored=[INF], cens_stress=[85.0]), "times_must_be_positive"),
    (dict(int_lo=[NAN], int_hi=[50.0], int_stress=[105.0]), "interval_times_must_be"),
    (dict(int_lo=[0.0], int_hi=[NAN], int_stress=[105.0]), "interval_times_must_be"),
    (dict(use_stress=NAN), "use_stress_must_be"),
    (dict(use_stress=INF), "use_stress_must_be"),
    (dict(mission=NAN), "mission_time_must_be"),
    (dict(mission=INF), "mission_time_must_be"),
    (dict(fail_stress=[NAN] + FS6[1:]), "stress_must_be_positive"),
    (dict(fail_stress=[INF] + FS6[1:]), "stress_must_be_positive"),
    (dict(fail_stress=[NAN] + FS6[1:], model="power"), "stress_must_be_positive"),
    (dict(int_lo=[0.0], int_hi=[50.0], int_stress=[NAN]), "stress_must_be_positive"),
    # the suspensions' stresses meet the gates of the failures' stresses
    (dict(censored=[500.0], cens_stress=[0.0], model="power"), "power_model_stresses_must"),
    (dict(censored=[500.0], cens_stress=[-300.0]), "stress_must_be_positive"),
    (dict(censored=[500.0], cens_stress=[NAN]), "stress_must_be_positive"),
    (dict(censored=[500.0], cens_stress=[-1.0], model="linear"), "stress_must_be_positive"),
])
def test_non_finite_values_and_suspension_stresses_are_refused(over, key):
    with refused(key):
        call(**over)


def test_kelvin_flag_applies_to_arrhenius_and_eyring_only():
    r = call(model="power", fail_stress=[10.0] * 3 + [20.0] * 3, use_stress=5.0)
    assert r.kelvin is False and r.ea_ev is None
    assert [lv.stress_fit for lv in r.levels] == [10.0, 20.0] and r.use_stress_fit == 5.0
    r = call(model="eyring")
    assert r.kelvin is True and r.ea_ev is None and r.levels[0].stress_fit == 85.0 + 273.15
    r = call(kelvin=False, fail_stress=[358.15] * 3 + [398.15] * 3, use_stress=313.15)
    assert r.kelvin is False and r.ea_ev is None
    assert r.warnings == [tx(K + "arrhenius_fitted_on_raw")]


def test_exponential_fit():
    f, fs, c, cs = alt_data("weibull")
    r = vk.fit_vonnik(f, fs, c, cs, dist="exponential", use_stress=40.0, mission=1000.0)
    assert r.shape == 1.0 and r.se_shape == 0.0
    assert (r.cov[2] == 0).all() and (r.cov[:, 2] == 0).all() and (r.cov[:2, :2] != 0).all()
    ref = optimize.minimize(lambda v: ref_negll([v[0], v[1], 0.0], "weibull", f, fs, c, cs), [8.0, 0.0],
                            method="Nelder-Mead", options=dict(xatol=1e-10, fatol=1e-12, maxiter=50000, maxfev=50000))
    assert (r.a, r.b) == pytest.approx(tuple(ref.x), rel=1e-5)
    assert r.mttf == pytest.approx(r.eta_use, rel=1e-14)
    assert r.r_mission == pytest.approx(math.exp(-1000.0 / r.eta_use), rel=1e-14)
    # the band depends on the a and b entries alone
    g = np.array([1.0, 1 / 313.15])
    half = stats.norm.ppf(0.975) * math.sqrt(g @ r.cov[:2, :2] @ g)
    assert r.b10_hi == pytest.approx(r.b10 * math.exp(half), rel=1e-12)


def test_activation_energy_sign_rule():
    # life that grows with temperature: a negative slope, stored with its sign
    r = call(fail_stress=[125.0] * 3 + [85.0] * 3)
    assert r.b < -0.0005 / vk.K_BOLTZ_EV and r.ea_ev == r.b * vk.K_BOLTZ_EV
    assert call(dist="normal").ea_ev is None


# ---- use-level answers ----

@pytest.fixture(scope="module")
def weibull_fit():
    f, fs, c, cs = alt_data("weibull")
    return vk.fit_vonnik(f, fs, c, cs, use_stress=40.0, mission=1000.0), (f, fs, c, cs)


def test_weibull_use_level_answers(weibull_fit):
    r, _ = weibull_fit
    eta, beta = r.eta_use, r.shape
    assert eta == pytest.approx(math.exp(r.a + r.b / 313.15), rel=1e-14)
    assert r.b50 == pytest.approx(eta * math.log(2) ** (1 / beta), rel=1e-13)
    assert r.b10 == pytest.approx(eta * (-math.log(0.9)) ** (1 / beta), rel=1e-13)
    assert r.mttf == pytest.approx(eta * math.gamma(1 + 1 / beta), rel=1e-13)
    again = vk.fit_vonnik(*weibull_fit[1], use_stress=40.0, mission=eta)
    assert again.r_mission == pytest.approx(math.exp(-1), rel=1e-13)
    assert len(r.use_ladder) == 9 and [q[0] for q in r.use_ladder] == [0.01, 0.05, 0.1, 0.25, 0.5, 0.75, 0.9, 0.95, 0.99]
    assert r.use_ladder[2] == (0.1, r.b10, r.b10_lo, r.b10_hi)
    assert r.use_ladder[4][1] == r.b50
    assert all(lo < t < hi for _p, t, lo, hi in r.use_ladder)


def test_level_rows_and_acceleration_factors(weibull_fit):
    r, (f, fs, c, cs) = weibull_fit
    assert [lv.stress for lv in r.levels] == [85.0, 105.0, 125.0]
    for lv in r.levels:
        tf = [t for t, s in zip(f, fs) if s == lv.stress]
        tc = [t for t, s in zip(c, cs) if s == lv.stress]
        assert (lv.n_fail, lv.n_cens, lv.n_int) == (len(tf), len(tc), 0)
        assert lv.points == median_ranks(tf, tc)
        assert lv.eta_model == pytest.approx(math.exp(r.a + r.b / lv.stress_fit), rel=1e-14)
    assert [s for s, _ in r.af_rows] == [85.0, 105.0, 125.0]
    for (s, af), lv in zip(r.af_rows, r.levels):
        assert af == pytest.approx(vk.acceleration_factor("arrhenius", r.b, r.use_stress_fit, lv.stress_fit), rel=1e-12)


def test_use_stress_above_the_tested_stresses(weibull_fit):
    data = weibull_fit[1]
    below = weibull_fit[0]
    assert below.warnings == [] and all(af > 1 for _s, af in below.af_rows)
    above = vk.fit_vonnik(*data, use_stress=150.0, mission=1000.0)
    assert above.warnings == [tx(K + "use_stress_is_above")] and all(af < 1 for _s, af in above.af_rows)
    top = vk.fit_vonnik(*data, use_stress=125.0, mission=1000.0)
    assert top.warnings == [] and top.af_rows[-1][1] == 1.0


def test_lognormal_normal_and_loglogistic_answers():
    f, fs, c, cs = alt_data("lognormal")
    r = vk.fit_vonnik(f, fs, c, cs, dist="lognormal", use_stress=40.0, mission=1000.0)
    assert r.b50 == pytest.approx(r.eta_use, rel=1e-14)
    assert r.mttf == pytest.approx(r.eta_use * math.exp(r.shape ** 2 / 2), rel=1e-13)
    assert r.r_mission == pytest.approx(stats.norm.sf((math.log(1000.0) - math.log(r.eta_use)) / r.shape), rel=1e-12)

    r = vk.fit_vonnik(f, fs, c, cs, dist="normal", use_stress=40.0, mission=1000.0)
    assert r.b50 == r.mttf == r.eta_use and r.af_rows == [] and r.ea_ev is None
    assert r.b10 - r.b10_lo == pytest.approx(r.b10_hi - r.b10, rel=1e-12)
    assert r.b10 == pytest.approx(r.eta_use + r.shape * stats.norm.ppf(0.1), rel=1e-12)

    r = vk.fit_vonnik(f, fs, c, cs, dist="loglogistic", use_stress=40.0, mission=1000.0)
    s = r.shape
    assert s < 1 and r.mttf == pytest.approx(r.eta_use * math.pi * s / math.sin(math.pi * s), rel=1e-13)
    assert r.r_mission == pytest.approx(1 / (1 + math.exp((math.log(1000.0) - math.log(r.eta_use)) / s)), rel=1e-12)


# ---- the spread check of the raw-time families and the order of the cautions ----

def three_levels(sigmas, means=(1000.0, 700.0, 600.0), stresses=(50.0, 100.0, 150.0)):
    """Three failures per level whose normal MLE scale (population standard
    deviation) is exactly the level's sigma."""
    f, fs = [], []
    k = math.sqrt(1.5)
    for m, sg, st in zip(means, sigmas, stresses):
        f += [m - k * sg, m, m + k * sg]
        fs += [st] * 3
    return f, fs


def spread_text(stresses, spreads, ratio):
    parts = ", ".join(tx(K + "g_g").format(s, sp) for s, sp in zip(stresses, spreads))
    return tx(K + "additive_misfit_check_the").format(parts, ratio)


def test_spread_warning_and_order_of_cautions():
    # Arrhenius on stresses not in kelvin, a use stress above every level, spreads 10, 20, 40
    f, fs = three_levels((10.0, 20.0, 40.0))
    r = vk.fit_vonnik(f, fs, model="arrhenius", dist="normal", kelvin=False, use_stress=200.0, mission=500.0)
    assert r.warnings == [spread_text((50.0, 100.0, 150.0), (10, 20, 40), 4.0), tx(K + "use_stress_is_above"),
                          tx(K + "arrhenius_fitted_on_raw")]
    f, fs = three_levels((10.0, 20.0, 29.0))
    r = vk.fit_vonnik(f, fs, model="arrhenius", dist="normal", kelvin=False, use_stress=120.0, mission=500.0)
    assert r.warnings == [tx(K + "arrhenius_fitted_on_raw")]


def test_spread_check_skips_levels_with_two_failures():
    f, fs = three_levels((10.0, 20.0, 40.0))
    f, fs = f[:-1], fs[:-1]      # the 150 level keeps two failures
    r = vk.fit_vonnik(f, fs, model="power", dist="normal", use_stress=120.0, mission=500.0)
    assert r.warnings == []      # 20 / 10 alone
    r = vk.fit_vonnik(f, fs, model="power", dist="logistic", use_stress=120.0, mission=500.0)
    assert r.warnings == []


def test_level_with_one_failure_and_suspensions():
    r = call(failures=F6 + [300.0], fail_stress=FS6 + [105.0], censored=[400.0] * 5, cens_stress=[105.0] * 5)
    lv = r.levels[1]
    assert (lv.stress, lv.n_fail, lv.n_cens, lv.points) == (105.0, 1, 5, [])


def test_same_arguments_same_record(weibull_fit):
    r, data = weibull_fit
    again = vk.fit_vonnik(*data, use_stress=40.0, mission=1000.0)
    assert np.array_equal(again.cov, r.cov)
    assert dataclasses.replace(again, cov=None) == dataclasses.replace(r, cov=None)


def test_ctrl_c_stops_a_long_fit(keyboard_interrupt_after):
    # 10**6 units: every evaluation of the likelihood is a pass over them, and the fit takes
    # some hundreds of passes, seconds past the alarm
    rng = np.random.default_rng(7)
    f = np.concatenate([math.exp(-8.0 + 6000.0 / (t + 273.15)) * rng.weibull(2.0, 333334) for t in (85, 105, 125)])
    fs = np.repeat([85.0, 105.0, 125.0], 333334)
    with keyboard_interrupt_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            vk.fit_vonnik(f, fs, use_stress=40.0, mission=1000.0)


def test_many_stress_levels_cost_one_pass_each():
    # 200,000 distinct stresses, one unit each: the level table, the starting points and the tie
    # check group the units by level once (one level at a time over all units took some 80 s)
    x = np.linspace(0.1, 1.0, 200000)
    start = time.thread_time()
    r = vk.fit_vonnik(x, x, use_stress=0.5, mission=100.0)
    shape_test = vk.common_shape_test(r, x, x)
    assert time.thread_time() - start < 10.0
    assert len(r.levels) == 200000 and all(lv.n_fail == 1 for lv in r.levels[:: 1000])
    assert math.isfinite(r.loglik) and r.se_b > 0
    assert shape_test.skipped == tx(K + "fewer_than_stress_levels")


def test_entries_are_read_as_float_reads_them():
    r = call()
    text = call(failures=[str(t) for t in F6], fail_stress=np.array(FS6, dtype=np.float32))
    assert (text.a, text.b, text.shape) == (r.a, r.b, r.shape)
    with pytest.raises(ValueError):
        call(failures=["abc"] + F6[1:])


# ---- raw-time Arrhenius and Eyring fits whose levels give one Weibull starting point ----

RAW_LAWS = {"normal": stats.norm, "sev": stats.gumbel_l, "logistic": stats.logistic}

# six failures of ten at 125 C; at 105 and 85 C the test stopped at the first failure, the other
# nine units suspended there
FIRST_FAILURES = ([103.7, 108.7, 109.4, 114.4, 116.4, 117.5, 257.1, 859.3], [125.0] * 6 + [105.0, 85.0],
                  [117.5] * 4 + [257.1] * 9 + [859.3] * 9, [125.0] * 4 + [105.0] * 9 + [85.0] * 9)


def first_failures(seed, dist):
    """The same layout drawn from the raw-time family with locations 130, 520 and 950 h, scale 60."""
    rng = np.random.default_rng(seed)
    f, fs, c, cs = [], [], [], []
    for temp, mu, failed in [(125.0, 130.0, 6), (105.0, 520.0, 1), (85.0, 950.0, 1)]:
        t = np.round(np.abs(np.sort(RAW_LAWS[dist].rvs(loc=mu, scale=60.0, size=10, random_state=rng))), 1)
        f += t[:failed].tolist()
        fs += [temp] * failed
        c += [float(t[failed - 1])] * (10 - failed)
        cs += [temp] * (10 - failed)
    return f, fs, c, cs


def raw_reference(dist, model, f, fs, c, cs):
    """scipy's maximum of the same likelihood, the line given by its locations at 85 and 125 C (a
    parametrisation on the data's own scale), from the median failure times there."""
    law = RAW_LAWS[dist]
    f, fs, c, cs = (np.asarray(v, float) for v in (f, fs, c, cs))
    s1, s2 = 85.0 + 273.15, 125.0 + 273.15
    off = (lambda s: math.log(s)) if model == "eyring" else (lambda s: 0.0)

    def line(th):
        b = ((th[0] + off(s1)) - (th[1] + off(s2))) / (1 / s1 - 1 / s2)
        return th[0] + off(s1) - b / s1, b

    def mu(th, temps):
        a, b = line(th)
        s = temps + 273.15
        return a + b / s - (np.log(s) if model == "eyring" else 0.0)

    def negll(th):
        sg = math.exp(th[2])
        return -(law.logpdf(f, mu(th, fs), sg).sum() + law.logsf(c, mu(th, cs), sg).sum())

    x = np.array([np.median(f[fs == 85.0]), np.median(f[fs == 125.0]), math.log(np.std(f))])
    for _ in range(3):
        x = optimize.minimize(negll, x, method="Nelder-Mead",
                              options=dict(xatol=1e-10, fatol=1e-12, maxiter=50000, maxfev=50000)).x
    x = optimize.minimize(negll, x, method="BFGS", options=dict(gtol=1e-9)).x
    return -negll(x), [float(mu(x, np.array([t]))[0]) for t in (85.0, 105.0, 125.0)]


@pytest.mark.parametrize("model", ["arrhenius"])
@pytest.mark.parametrize("dist", ["normal", "sev", "logistic"])
@pytest.mark.parametrize("seed", [None, 1, 2])
def test_raw_time_fit_from_one_level_reaches_the_maximum(seed, dist, model):
    # one level with two failures gives one Weibull starting point: the slope on 1/T, near 3e6 here,
    # comes from the per-level median times, not from 0
    data = FIRST_FAILURES if seed is None else first_failures(seed, dist)
    r = vk.fit_vonnik(*data, model=model, dist=dist, use_stress=40.0, mission=100.0)
    ll, lives = raw_reference(dist, model, *data)
    assert r.loglik == pytest.approx(ll, abs=1e-7)
    assert [lv.eta_model for lv in r.levels] == pytest.approx(lives, rel=1e-5)
    assert r.b > 1e6 and r.warnings == []


# ---- tied failure times ----

TIED, TIED_AT = [100.0] * 10, [85.0] * 5 + [125.0] * 5
ON_LINE = [math.exp(-6.0 + 5500.0 / (t + 273.15)) for t in (85.0, 105.0, 125.0)]   # ln t on one line in 1/T


@pytest.mark.parametrize("model", ["arrhenius", "power", "eyring"])
@pytest.mark.parametrize("dist", ["weibull", "lognormal", "loglogistic", "sev", "normal", "logistic"])
def test_tied_failure_times_are_refused(dist, model):
    # an Eyring law on a raw-time family is refused first, whatever the data
    key = "eyring_needs_log_time" if model == "eyring" and dist in RAW_LAWS else "failure_times_are_tied"
    with refused(key):
        vk.fit_vonnik(TIED, TIED_AT, model=model, dist=dist, use_stress=40.0, mission=100.0)


@pytest.mark.parametrize("dist,data", [
    # ties of their own at each level, on the line through the two; a suspension before the tie
    # and one at it do not stop the spread from shrinking
    ("weibull", dict(failures=[500.0] * 3 + [100.0] * 3, fail_stress=[85.0] * 3 + [125.0] * 3,
                     censored=[50.0, 100.0], cens_stress=[85.0, 125.0])),
    # three tied levels on one Arrhenius line
    ("lognormal", dict(failures=[ON_LINE[0]] * 2 + [ON_LINE[1]] * 2 + [ON_LINE[2]] * 2,
                       fail_stress=[85.0] * 2 + [105.0] * 2 + [125.0] * 2)),
    # failures at one stress: some line through them passes through every interval
    ("weibull", dict(failures=[100.0] * 3, fail_stress=[125.0] * 3, int_lo=[0.0, 200.0], int_hi=[500.0, 900.0],
                     int_stress=[85.0, 85.0])),
])
def test_tied_failure_times_on_one_line_are_refused(dist, data):
    with refused("failure_times_are_tied"):
        vk.fit_vonnik(**data, dist=dist, use_stress=40.0, mission=100.0)


@pytest.mark.parametrize("c,cs,lo,hi,si", [
    ([150.0], [85.0], (), (), ()),                  # a suspension beyond the tie bounds the shape
    ([], [], [200.0], [300.0], [105.0]),            # an interval that misses the line (no floor here)
])
def test_ties_that_other_units_bound_are_fitted(c, cs, lo, hi, si):
    r = vk.fit_vonnik(TIED, TIED_AT, c, cs, lo or None, hi or None, si or None, use_stress=40.0, mission=100.0)
    x, _ = ref_fit("weibull", TIED, TIED_AT, c, cs, lo, hi, si)
    assert (r.a, r.b, r.shape) == pytest.approx((x[0], x[1], math.exp(x[2])), rel=1e-5)
    assert r.loglik == pytest.approx(-ref_negll(x, "weibull", TIED, TIED_AT, c, cs, lo, hi, si), abs=1e-7)


# ---- intervals that miss the line of the failures ----

def interval_reference(dist, f, fs, lo, hi, si):
    """scipy's maximum of the same Arrhenius likelihood (failures and intervals (lo, hi]), the line
    given by its locations at the lowest and highest stress, from the failures there with a spread
    of one (log time) or the standard deviation of the failures and interval midpoints (raw time);
    intervals score their exact probability, without a floor."""
    raw = dist in RAW_LAWS
    law = RAW_LAWS[dist] if raw else {"weibull": None, "lognormal": stats.norm, "loglogistic": stats.logistic}[dist]
    y = (lambda t: np.asarray(t, float)) if raw else (lambda t: np.log(np.asarray(t, float)))
    f, fs, lo, hi, si = (np.asarray(v, float) for v in (f, fs, lo, hi, si))
    x1, x2 = 1 / (fs.min() + 273.15), 1 / (fs.max() + 273.15)

    def mu(th, temps):
        b = (th[0] - th[1]) / (x1 - x2)
        return th[0] + b * (1 / (temps + 273.15) - x1)

    def negll(th):
        s = math.exp(th[2])
        if dist == "weibull":      # minimum extreme value law of ln t, scale 1 / shape
            lf = stats.gumbel_l.logpdf(y(f), mu(th, fs), 1 / s) - y(f)
            ci = stats.gumbel_l.cdf(y(hi), mu(th, si), 1 / s) - stats.gumbel_l.cdf(y(lo), mu(th, si), 1 / s)
        else:
            lf = law.logpdf(y(f), mu(th, fs), s) - (0.0 if raw else y(f))
            ci = law.cdf(y(hi), mu(th, si), s) - law.cdf(y(lo), mu(th, si), s)
        return -(lf.sum() + np.log(ci).sum())

    order = np.argsort(fs)
    x = np.array([y(f[order[0]]), y(f[order[-1]]),
                  math.log(np.std(np.concatenate([f, (lo + hi) / 2]))) if raw else 0.0])
    for _ in range(3):
        x = optimize.minimize(negll, x, method="Nelder-Mead",
                              options=dict(xatol=1e-10, fatol=1e-12, maxiter=50000, maxfev=50000)).x
    x = optimize.minimize(negll, x, method="BFGS", options=dict(gtol=1e-9)).x
    return -negll(x), math.exp(x[2]), [float(mu(x, np.array([t]))[0]) for t in (85.0, 105.0, 125.0)]


@pytest.mark.parametrize("dist", ["lognormal", "normal", "loglogistic", "logistic", "weibull", "sev"])
@pytest.mark.parametrize("data", [
    # two failures and one interval (what the fit's gate lets through): the interval (10, 50] at
    # 105 C lies far below the line through 900 h at 85 C and 300 h at 125 C
    ([900.0, 300.0], [85.0, 125.0], [10.0], [50.0], [105.0]),
    # failures tied at 100 h at both ends, an interval (200, 300] at 105 C off their flat line
    ([100.0] * 10, [85.0] * 5 + [125.0] * 5, [200.0], [300.0], [105.0]),
])
def test_intervals_off_the_line_bound_the_spread_in_every_family(dist, data):
    # the spread cannot shrink to 0 on the line without losing the interval's probability; the
    # normal and logistic forms floor that probability at 1e-300 to keep their sums finite, which
    # is no evidence for the line: every family fits, at the maximum of the exact likelihood
    f, fs, lo, hi, si = data
    r = vk.fit_vonnik(f, fs, None, None, lo, hi, si, dist=dist, use_stress=40.0, mission=100.0)
    ll, shape, locations = interval_reference(dist, f, fs, lo, hi, si)
    assert r.loglik == pytest.approx(ll, abs=1e-7)
    assert r.shape == pytest.approx(shape, rel=1e-5)
    eta = [lv.eta_model if dist in RAW_LAWS else math.log(lv.eta_model) for lv in r.levels]
    assert eta == pytest.approx(locations, rel=1e-5, abs=1e-6)
    assert r.se_shape > 0
    # a raw-time family gives a life figure below age 0 as None, with its caution
    lo, b10, hi = r.b10_lo, r.b10, r.b10_hi
    assert all(v is None or v >= 0 for v in (lo, b10, hi))
    assert (lo is None or lo < b10) and b10 < hi
    assert (lo is None) <= any("below age 0" in w for w in r.warnings)


def test_ties_off_one_line_and_exponential_ties_are_fitted():
    # the middle level 1 % off the line: a small spread, a finite maximum
    r = vk.fit_vonnik([ON_LINE[0]] * 2 + [ON_LINE[1] * 1.01] * 2 + [ON_LINE[2]] * 2,
                      [85.0] * 2 + [105.0] * 2 + [125.0] * 2, use_stress=40.0, mission=100.0)
    assert 10.0 < r.shape < 1e3 and math.isfinite(r.loglik)
    # the exponential shape is fixed: each level's life is its mean time, 100 h at both
    r = vk.fit_vonnik(TIED, TIED_AT, dist="exponential", use_stress=40.0, mission=100.0)
    assert r.a == pytest.approx(math.log(100.0), rel=1e-8) and r.b == pytest.approx(0.0, abs=1e-5)


# ---- open-ended intervals (lo, +inf] ----

@pytest.mark.parametrize("dist", ["weibull", "lognormal", "normal", "loglogistic"])
def test_open_ended_intervals_score_as_suspensions_at_their_start(dist):
    # (lo, +inf] scores ln(1 - F(lo)): units suspended at lo
    f, fs, c, cs = alt_data("weibull")
    as_susp = vk.fit_vonnik(f, fs, c, cs, dist=dist, use_stress=40.0, mission=1000.0)
    as_int = vk.fit_vonnik(f, fs, int_lo=c, int_hi=[INF] * len(c), int_stress=cs, dist=dist,
                           use_stress=40.0, mission=1000.0)
    assert (as_int.a, as_int.b, as_int.shape) == pytest.approx((as_susp.a, as_susp.b, as_susp.shape), rel=1e-6)
    assert as_int.loglik == pytest.approx(as_susp.loglik, abs=1e-9)
    assert [lv.n_int for lv in as_int.levels] == [lv.n_cens for lv in as_susp.levels]


def test_open_ended_intervals_in_the_pooled_start():
    # failures at one level; finite and open-ended intervals at two more (the pool takes an
    # open-ended interval at its start, and leaves (0, +inf] out); the maximum is the reference's
    f, fs = [3100.0, 4700.0, 6900.0, 8800.0, 10500.0], [85.0] * 5
    lo = [0.0, 2000.0, 3000.0, 6000.0, 0.0, 500.0, 1000.0, 2000.0, 0.0]
    hi = [2000.0, 3000.0, 4000.0, INF, 500.0, 1000.0, 1500.0, INF, INF]
    si = [105.0] * 4 + [125.0] * 5
    r = vk.fit_vonnik(f, fs, None, None, lo, hi, si, use_stress=40.0, mission=1000.0)
    x, _ = ref_fit("weibull", f, fs, [], [], lo, hi, si)
    assert (r.a, r.b, r.shape) == pytest.approx((x[0], x[1], math.exp(x[2])), rel=1e-5)
    assert r.loglik == pytest.approx(-ref_negll(x, "weibull", f, fs, [], [], lo, hi, si), abs=1e-7)
    # (0, +inf] says nothing: the fit without it is the same
    without = vk.fit_vonnik(f, fs, None, None, lo[:-1], hi[:-1], si[:-1], use_stress=40.0, mission=1000.0)
    assert (without.a, without.b, without.shape) == pytest.approx((r.a, r.b, r.shape), rel=1e-7)
    # a start of +inf is at or above its end; NaN ends and starts stay refused (above)
    with refused("interval_start_must_be"):
        vk.fit_vonnik(f, fs, None, None, [INF], [INF], [105.0], use_stress=40.0, mission=1000.0)


# ---- clustered failure times: a sharp peak ----

def analytic_information(r, f, fs):
    """The gradient and Hessian of minus the log-likelihood of exact failures in closed form, on
    (a, b, ln shape) of an Arrhenius fit in kelvin: every family's term is c(ln shape) + phi(z) with
    z = shape (y - l) (weibull) or (y - l) / shape (the others), y = ln t or t, l = a + b / T."""
    y = np.asarray(f, float) if r.dist in RAW_LAWS else np.log(f)
    x = 1.0 / (np.asarray(fs, float) + 273.15)
    s = r.shape
    if r.dist == "weibull":
        z = s * (y - (r.a + r.b * x))
        dz = np.array([-s * np.ones_like(x), -s * x, z])
        d2z = np.array([[0 * x, 0 * x, -s * np.ones_like(x)], [0 * x, 0 * x, -s * x], [-s * np.ones_like(x), -s * x, z]])
        dc = -1.0         # d(-ln shape) / d ln shape
    else:
        z = (y - (r.a + r.b * x)) / s
        dz = np.array([-np.ones_like(x) / s, -x / s, -z])
        d2z = np.array([[0 * x, 0 * x, np.ones_like(x) / s], [0 * x, 0 * x, x / s], [np.ones_like(x) / s, x / s, z]])
        dc = 1.0          # d(ln shape) / d ln shape
    if r.dist in ("weibull", "sev"):
        d1, d2 = 1 - np.exp(z), -np.exp(z)
    elif r.dist in ("lognormal", "normal"):
        d1, d2 = -z, -np.ones_like(z)
    else:
        p = special.expit(z)
        d1, d2 = 1 - 2 * p, -2 * p * (1 - p)
    grad = -(d1 * dz).sum(axis=1) + np.array([0.0, 0.0, dc * len(f)])
    hess = -np.einsum("k,ik,jk->ij", d2, dz, dz) - np.einsum("k,ijk->ij", d1, d2z)
    return grad, hess


CLUSTERED_AT = [85.0] * 3 + [125.0] * 3


@pytest.mark.parametrize("dist", ["weibull", "sev", "lognormal", "loglogistic", "normal", "logistic"])
@pytest.mark.parametrize("spread", [1e-3, 1e-6])
def test_clustered_failure_times_have_their_standard_errors(dist, spread):
    # three failures within a part in 10^3 (and in 10^6) of each other at each stress: a shape near
    # 1,000 (10^6), a sharp peak against which a step of 1e-4 of (a, b, ln shape) is coarse. The
    # standard errors are those of the closed-form information at a point where its gradient is
    # nil (for weibull at 10^-3: se 0.0075, 2.82 and 337), never 0 or not a number
    f = [1000.0, 1000.0 * (1 + spread), 1000.0 * (1 + 2 * spread),
         300.0, 300.0 * (1 + spread), 300.0 * (1 + 3 * spread)]
    r = vk.fit_vonnik(f, CLUSTERED_AT, use_stress=40.0, mission=100.0, dist=dist)
    grad, hess = analytic_information(r, f, CLUSTERED_AT)
    cov = np.linalg.inv(hess)
    assert grad @ cov @ grad < 1e-8                                  # at the maximum
    # the fit's Hessian is numeric, on steps near a hundredth of a standard error: to about 1e-4
    se = np.sqrt(np.diag(cov))
    assert (r.se_a, r.se_b, r.se_shape) == pytest.approx((se[0], se[1], se[2] * r.shape), rel=1e-3)
    np.testing.assert_allclose(r.cov / np.outer(se, se), cov / np.outer(se, se), atol=1e-3)
    if dist == "weibull" and spread == 1e-3:
        assert (r.se_a, r.se_b, r.se_shape) == pytest.approx((0.0075, 2.82, 337.0), rel=0.01)
    # the B10 band of that covariance: finite, of positive width
    x_use = 1 / 313.15
    g3 = {"weibull": -math.log(-math.log(0.9)) / r.shape, "sev": r.shape * math.log(-math.log(0.9)),
          "lognormal": r.shape * stats.norm.ppf(0.1), "normal": r.shape * stats.norm.ppf(0.1),
          "loglogistic": r.shape * math.log(1 / 9), "logistic": r.shape * math.log(1 / 9)}[dist]
    g = np.array([1.0, x_use, g3])
    half = stats.norm.ppf(0.975) * math.sqrt(g @ cov @ g)
    want = (r.b10 - half, r.b10 + half) if dist in RAW_LAWS else (r.b10 * math.exp(-half), r.b10 * math.exp(half))
    assert (r.b10_lo, r.b10_hi) == pytest.approx(want, rel=1e-6)
    assert r.b10_lo < r.b10 < r.b10_hi


@pytest.mark.parametrize("dist", ["weibull", "sev", "lognormal", "normal"])
def test_a_peak_finer_than_doubles_resolve_is_refused(dist):
    # failures tied to 13 digits but not exactly: the maximum lies where the likelihood's own
    # rounding hides its curvature, so no positive definite information is found there. The fit
    # is refused with its key rather than reported with standard errors of 0 or not a number
    f = [1000.0, 1000.0 * (1 + 1e-13), 1000.0 * (1 + 2e-13), 300.0, 300.0 * (1 + 1e-13), 300.0 * (1 + 3e-13)]
    with refused("the_life_stress_fit"):
        vk.fit_vonnik(f, CLUSTERED_AT, use_stress=40.0, mission=100.0, dist=dist)


# ---- a fit whose likelihood's rounding lies above the stated tolerances ----

def test_large_exponential_fit_stops_at_its_maximum():
    # 10**5 units, a third suspended: the objective is near 6.2e5, its last digit (1.2e-10) above
    # the stated xatol = fatol = 1e-10. The exponential search has no restart: held to 1e-10 it
    # can run to its 20000 iterations and the fit is refused (this data set did so, after some 50 s,
    # where the test was written); floored at the rounding it stops at the maximum, which Newton's
    # method on the closed-form derivatives finds as well
    rng = np.random.default_rng(3)
    f, fs, c, cs = [], [], [], []
    for j, temp in enumerate((85.0, 105.0, 125.0)):
        m = 100000 // 3 + (1 if j < 100000 % 3 else 0)
        eta = math.exp(-8.0 + 6000.0 / (temp + 273.15))
        lives, cens = eta * rng.weibull(1.0, m), eta * (0.7 / 0.3) * rng.weibull(1.0, m)
        failed = lives <= cens
        f.append(lives[failed])
        fs.append(np.full(failed.sum(), temp))
        c.append(cens[~failed])
        cs.append(np.full((~failed).sum(), temp))
    f, fs, c, cs = (np.concatenate(v) for v in (f, fs, c, cs))
    r = vk.fit_vonnik(f, fs, c, cs, dist="exponential", use_stress=40.0, mission=1000.0)

    t, x = np.concatenate([f, c]), 1.0 / (np.concatenate([fs, cs]) + 273.15)
    xf = 1.0 / (fs + 273.15)

    def negll(th):        # sum over failures of l, over every unit of t e**-l, l = a + b x
        return (th[0] * len(f) + th[1] * xf.sum()) + np.sum(t * np.exp(-(th[0] + th[1] * x)))

    def grad(th):
        w = t * np.exp(-(th[0] + th[1] * x))
        return np.array([len(f) - w.sum(), xf.sum() - (w * x).sum()])

    def hess(th):
        w = t * np.exp(-(th[0] + th[1] * x))
        return np.array([[w.sum(), (w * x).sum()], [(w * x).sum(), (w * x * x).sum()]])

    # a trust region from a flat line, then plain Newton steps (the likelihood is convex in a, b)
    ref = optimize.minimize(negll, [math.log(t.mean()), 0.0], jac=grad, hess=hess, method="trust-exact",
                            options=dict(gtol=1e-3)).x
    for _ in range(3):
        ref = ref - np.linalg.solve(hess(ref), grad(ref))
    assert (r.a, r.b) == pytest.approx(tuple(ref), rel=1e-7)
    assert r.loglik == pytest.approx(-negll(ref), rel=1e-13)


# ---- the same answer in any unit of time or stress ----

UNIT_DATA = {
    "suspended": (F, FS, C, CS, None, None, None),
    "clustered": ([1000.0, 1001.0, 1002.0, 300.0, 300.3, 300.9], CLUSTERED_AT, None, None, None, None, None),
    "intervals": ([900.0, 300.0], [85.0, 125.0], None, None, [10.0], [50.0], [105.0]),
    "tied": ([100.0] * 10, [85.0] * 5 + [125.0] * 5, None, None, None, None, None),
}
DISTS = ["weibull", "exponential", "lognormal", "loglogistic", "sev", "normal", "logistic"]


def scaled(v, c):
    return None if v is None else [x * c for x in v]


@pytest.mark.parametrize("dist", DISTS)
@pytest.mark.parametrize("data", UNIT_DATA)
def test_times_in_any_unit(data, dist):
    # times (and the mission) in another unit: a log-time location moves by ln c, a raw-time line
    # and spread scale by c; shapes, standard errors of unitless parameters, cautions and refusals
    # stay, and the log-likelihood of the exact failures moves by -ln c each
    f, fs, c, cs, lo, hi, si = UNIT_DATA[data]
    raw = dist in RAW_LAWS
    loc, scale = (times, times) if raw else (plus_log, same)
    answers = [Answer("a", lambda r: r.a, loc), Answer("b", lambda r: r.b, scale),
               Answer("shape", lambda r: r.shape, scale),
               Answer("se", lambda r: (r.se_a, r.se_b, r.se_shape), scale if raw else same, SE_RTOL),
               Answer("loglik", lambda r: r.loglik, loglik_of(len(f))),
               Answer("b10 band", lambda r: (r.b10_lo, r.b10, r.b10_hi), times, SE_RTOL),
               Answer("r_mission", lambda r: r.r_mission, same, atol=1e-12),
               Answer("warnings", lambda r: r.warnings)]
    assert_same_in_any_unit(
        lambda k: vk.fit_vonnik(scaled(f, k), fs, scaled(c, k), cs, scaled(lo, k), scaled(hi, k), si, dist=dist,
                                use_stress=40.0, mission=100.0 * k), answers)


@pytest.mark.parametrize("dist", ["weibull", "lognormal", "sev", "normal"])
@pytest.mark.parametrize("model,slope", [("linear", divided), ("power", same), ("arrhenius", times)])
@pytest.mark.parametrize("data", ["suspended", "intervals"])
def test_stresses_in_any_unit(data, model, slope, dist):
    # stresses (and the use stress) in another unit: the linear slope divides by c, an arrhenius
    # slope on raw stresses (x = 1/S) multiplies by it, the power slope stays (its intercept takes
    # b ln c); the use-level answers and the acceleration factors do not change
    f, fs, c, cs, lo, hi, si = UNIT_DATA[data]
    answers = [Answer("b", lambda r: r.b, slope), Answer("shape", lambda r: r.shape),
               Answer("se_b", lambda r: r.se_b, slope, SE_RTOL), Answer("se_shape", lambda r: r.se_shape, same, SE_RTOL),
               Answer("loglik", lambda r: r.loglik),
               Answer("use", lambda r: (r.eta_use, r.b50, r.mttf, r.r_mission)),
               Answer("b10 band", lambda r: (r.b10_lo, r.b10, r.b10_hi), same, SE_RTOL),
               Answer("af", lambda r: [row[1] for row in r.af_rows]),
               Answer("warnings", lambda r: r.warnings)]
    assert_same_in_any_unit(
        lambda k: vk.fit_vonnik(f, scaled(fs, k), c, scaled(cs, k), lo, hi, scaled(si, k), model=model,
                                dist=dist, kelvin=False, use_stress=40.0 * k, mission=100.0), answers)


# ---- raw-time families: no life below age 0 ----

INVERTED_H = [700., 900., 1000., 1100., 1300., 2700., 2900., 3000., 3100., 3300., 4700., 4900., 5000., 5100., 5300.]
INVERTED_S = [100.] * 5 + [130.] * 5 + [160.] * 5   # life lengthens as the temperature rises


def use_life_figures(r):
    return ([r.eta_use, r.b10, r.b10_lo, r.b10_hi, r.b50, r.mttf]
            + [v for q in r.use_ladder for v in q[1:]] + [lv.eta_model for lv in r.levels])


@pytest.mark.parametrize("dist", ["normal", "sev", "logistic"])
def test_no_life_below_zero_at_the_use_stress(dist):
    # The fit gave B10 -4840 h and B50 = MTTF -4568 h with no warning. Every life figure below
    # 0 is now None, and the caution gives the law's mass below age 0 (scipy's cdf at 0 of the fitted
    # law at the use stress) and says that the line lengthens life with stress.
    r = vk.fit_vonnik(INVERTED_H, INVERTED_S, dist=dist, use_stress=40.0, mission=100.0)
    figures = use_life_figures(r)
    assert all(v is None or v >= 0 for v in figures) and r.b10 is None and r.mttf is None
    mu = r.a + r.b / (40.0 + 273.15)
    mass = float(RAW_LAWS[dist].cdf(0.0, loc=mu, scale=r.shape))
    [caution] = [w for w in r.warnings if "below age 0" in w]
    assert caution == tx("estimate.vonnik.lives_below_zero_line_inverted").format(dist, r_mass(caution))
    assert r_mass(caution) == pytest.approx(mass, rel=1e-9)


def r_mass(caution):
    return float(re.search(r"puts (\S+) of its mass", caution).group(1))


@pytest.mark.parametrize("use,inverted", [(40.0, False), (220.0, True)])
def test_mass_below_zero_is_named_only_where_it_matters(use, inverted):
    # a line on which life shortens with stress, far above 0 at 40 C: no caution and every figure
    # given; extrapolated upward to 220 C the same law's lives fall below 0
    h = [5300., 5100., 5000., 4900., 4700., 3300., 3100., 3000., 2900., 2700., 1400., 1100., 1000., 900., 600.]
    r = vk.fit_vonnik(h, INVERTED_S, dist="normal", use_stress=use, mission=100.0)
    below = [w for w in r.warnings if "below age 0" in w]
    mass = float(stats.norm.cdf(0.0, loc=r.a + r.b / (use + 273.15), scale=r.shape))
    if not inverted:
        assert mass < 1e-3 and below == [] and None not in use_life_figures(r)
    else:
        assert below == [tx("estimate.vonnik.lives_below_zero").format("normal", r_mass(below[0]))]
        assert r_mass(below[0]) == pytest.approx(mass, rel=1e-9)


@pytest.mark.parametrize("k", [1.0, 1e-3, 1e-6])
@pytest.mark.parametrize("dist", ["normal", "sev", "logistic"])
def test_eyring_with_a_raw_time_family_is_refused_in_any_unit(dist, k):
    # The Eyring term -ln S is one of log life: on a location in hours the normal fit's B10 was
    # 10269.9 h at k = 1, 10238.9 at 1e-3 and -22645.8 at 1e-6; sev was refused "no maximum" at 1e-6.
    h = [5300., 5100., 5000., 4900., 4700., 3300., 3100., 3000., 2900., 2700., 1400., 1100., 1000., 900., 600.]
    with refused("eyring_needs_log_time"):
        vk.fit_vonnik([x * k for x in h], INVERTED_S, model="eyring", dist=dist, use_stress=40.0, mission=100.0 * k)
