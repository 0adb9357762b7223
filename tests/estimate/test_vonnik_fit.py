"""The life-stress fit: its refusals in order, the maximum-likelihood line and
shape against an independent scipy maximisation, the covariance and the
use-level answers (level table, B10 band, ladder, mean life, mission
reliability, acceleration factors) and the cautions."""
import dataclasses
import math

import numpy as np
import pytest
from scipy import optimize, special, stats
from statsmodels.tools.numdiff import approx_hess3

import quorvel.estimate.vonnik as vk
from quorvel.estimate.durnop import median_ranks
from quorvel.text import tx
from vonnik_cases import K, refused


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
    (dict(int_lo=[0.0], int_hi=[INF], int_stress=[105.0]), "interval_times_must_be"),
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
    # 300000 units: an objective near 2.4e6, whose last bit (4.7e-10) is coarser than the
    # search's fatol of 1e-10, so the search runs to its iteration limit, minutes past the alarm
    rng = np.random.default_rng(7)
    f = np.concatenate([math.exp(-8.0 + 6000.0 / (t + 273.15)) * rng.weibull(2.0, 100000) for t in (85, 105, 125)])
    fs = np.repeat([85.0, 105.0, 125.0], 100000)
    with keyboard_interrupt_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            vk.fit_vonnik(f, fs, use_stress=40.0, mission=1000.0)


def test_entries_are_read_as_float_reads_them():
    r = call()
    text = call(failures=[str(t) for t in F6], fail_stress=np.array(FS6, dtype=np.float32))
    assert (text.a, text.b, text.shape) == (r.a, r.b, r.shape)
    with pytest.raises(ValueError):
        call(failures=["abc"] + F6[1:])
