"""The seeded refit check of a life-stress fit's use-level B10."""
import dataclasses
import math
import re
import time

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.vonnik as vk
from quorvel.text import tx

F = [900.0, 1400.0, 2100.0, 2600.0, 400.0, 700.0, 1100.0, 1500.0, 200.0, 330.0, 480.0]
FS = [85.0] * 4 + [105.0] * 4 + [125.0] * 3
C, CS = [3000.0, 3000.0], [85.0, 85.0]


@pytest.fixture(scope="module")
def res():
    return vk.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0)


# ---- a numpy transcription of the simulated data sets ----

def transcribe(res, fail_stress, censored=None, cens_stress=None, m=50, seed=11):
    """Each replicate's data (failures, their stresses, suspensions, their
    stresses), or None where the replicate is skipped."""
    rng = np.random.default_rng(seed)
    limit = {}
    for t, s in zip(censored or [], cens_stress or []):
        limit[float(s)] = max(limit.get(float(s), 0.0), float(t))
    off = vk.CELSIUS_OFFSET if res.kelvin else 0.0
    out = []
    for _ in range(m):
        f, fs, c, cs = [], [], [], []
        for s in fail_stress:
            le = float(vk._log_eta(res.model, res.a, res.b, [s + off])[0])
            if res.dist == "lognormal":
                t = math.exp(le + res.shape * rng.standard_normal())
            else:
                t = math.exp(le) * rng.weibull(res.shape)
            if s in limit and t > limit[s]:
                c.append(limit[s])
                cs.append(s)
            else:
                f.append(t)
                fs.append(s)
        out.append(None if len(f) < 3 or len(set(fs)) < 2 else (f, fs, c, cs))
    return out


def refit_b10(res, data):
    try:
        return vk.fit_vonnik(*data, model=res.model, dist=res.dist, kelvin=res.kelvin, use_stress=res.use_stress,
                             mission=res.mission, ci=res.ci).b10
    except Exception:
        return None


def expected(b10s, b10):
    lo, hi = np.percentile(b10s, 5), np.percentile(b10s, 95)
    return {"ok": True, "n": len(b10s), "lo": lo, "hi": hi, "inside": bool(lo <= b10 <= hi)}


@pytest.mark.parametrize("dist", ["weibull", "lognormal"])
def test_draws_and_skips_follow_the_transcription(res, dist):
    res = vk.fit_vonnik(F, FS, C, CS, dist=dist, use_stress=40.0, mission=1000.0)
    # one unit at 105 C and two each at 85 and 125 C, censored at 1500 and 400 h: about a third of
    # the replicates keep fewer than three failures or one stress and are skipped
    fs, c, cs = [85.0, 85.0, 105.0, 125.0, 125.0], [1500.0, 400.0], [85.0, 125.0]
    sets = transcribe(res, fs, c, cs, m=60)
    skipped = sum(s is None for s in sets)
    assert 15 <= skipped <= 30
    b10s = [b for b in (refit_b10(res, s) for s in sets if s is not None) if b is not None]
    # equal lo and hi to the bit: every simulated data set equals the transcription's
    assert vk.vonnik_trust(res, F, fs, c, cs, m=60) == expected(b10s, res.b10)


def test_censoring_at_the_longest_suspension_of_a_stress(res):
    # the 85 C units are censored at 1500 h (the longest of its suspensions); the other
    # stresses have none and never censor; the surplus stress is ignored
    c, cs = [1200.0, 1500.0, 90.0], [85.0, 85.0, 105.0, 125.0]
    sets = transcribe(res, FS, c, cs, m=40, seed=3)
    assert any(85.0 in s[3] for s in sets if s) and all(set(s[3]) <= {85.0, 105.0} for s in sets if s)
    assert all(t == 1500.0 for s in sets if s for t, st in zip(s[2], s[3]) if st == 85.0)
    b10s = [refit_b10(res, s) for s in sets if s]
    assert vk.vonnik_trust(res, None, FS, c, cs, m=40, seed=3) == expected([b for b in b10s if b is not None],
                                                                            res.b10)


def test_repeatable_and_failures_never_read(res):
    first = vk.vonnik_trust(res, F, FS, C, CS)
    assert list(first) == ["ok", "n", "lo", "hi", "inside"] and first["ok"] and first["lo"] <= first["hi"]
    assert vk.vonnik_trust(res, [1.0] * 3, FS, C, CS) == first
    assert vk.vonnik_trust(res, None, FS, C, CS) == first
    assert vk.vonnik_trust(res, F, FS, C, CS, seed=12) != first
    assert vk.vonnik_trust(res, F, FS) == vk.vonnik_trust(res, F, FS, [], [])


@pytest.mark.parametrize("fs,m,n", [
    (FS, 0, 0), (FS, -5, 0), (FS, 9, 9),                 # at most m refits succeed, the bar is 10
    ([85.0] * 11, 50, 0),                                  # one stress
    ([85.0, 125.0], 50, 0),                                # fewer than 3 failures
])
def test_too_few_refits(res, fs, m, n):
    assert vk.vonnik_trust(res, F, fs, m=m) == {"ok": False, "n": n}


def test_records_the_fit_did_not_make(res):
    assert vk.vonnik_trust(dataclasses.replace(res, mission=0.0), F, FS) == {"ok": False, "n": 0}
    assert vk.vonnik_trust(dataclasses.replace(res, use_stress=-5.0), F, FS) == {"ok": False, "n": 0}
    out = vk.vonnik_trust(res, F, FS, C, CS)
    at_lo = vk.vonnik_trust(dataclasses.replace(res, b10=out["lo"]), F, FS, C, CS)
    assert at_lo["inside"] is True
    assert vk.vonnik_trust(dataclasses.replace(res, b10=math.nan), F, FS, C, CS)["inside"] is False
    with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.vonnik.unknown_life_stress_model").format("x"))):
        vk.vonnik_trust(dataclasses.replace(res, model="x"), F, FS)
    with pytest.raises(OverflowError):
        vk.vonnik_trust(dataclasses.replace(res, a=800.0), F, FS, m=1)


def test_refit_count():
    r = vk.VonnikResult("arrhenius", "weibull", True, -9.0, 6000.0, 2.0, 0, 0, 0, 0, None, use_stress=40.0,
                        mission=1000.0)
    with pytest.raises(TypeError):
        vk.vonnik_trust(r, F, FS, m=2.0)
    assert vk.vonnik_trust(r, F, FS, m=np.int64(3)) == {"ok": False, "n": 3}
    assert vk.vonnik_trust(r, F, FS, m=-10**30) == {"ok": False, "n": 0}
    for m in (100001, 10**30):
        with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.vonnik.refit_count_above").format(100000, m))):
            vk.vonnik_trust(r, F, FS, m=m)


def test_ctrl_c_between_refits(res, keyboard_interrupt_after):
    with keyboard_interrupt_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            vk.vonnik_trust(res, F, FS, C, CS, m=100000)


def test_ctrl_c_within_a_refit_of_many_levels(keyboard_interrupt_after):
    # 100,000 stresses of one unit each: a refit takes a good part of a second, and Ctrl-C is
    # answered inside it, not only between refits
    x = np.linspace(0.1, 1.0, 100000)
    r = vk.fit_vonnik(x, x, use_stress=0.5, mission=100.0)
    start = time.thread_time()
    with keyboard_interrupt_after(0.3):
        with pytest.raises(KeyboardInterrupt):
            vk.vonnik_trust(r, x, x, m=1000)
    assert time.thread_time() - start < 3.0


@pytest.mark.parametrize("model,dist", [(m, d) for m in ("power", "eyring", "linear")
                                        for d in ("loglogistic", "normal", "logistic", "sev")
                                        if m != "eyring" or d == "loglogistic"])
def test_other_families_draw_and_refit(model, dist):
    # the four families the check draws as the planning simulation does
    stress = [10.0] * 6 + [20.0] * 6 + [30.0] * 6
    rng = np.random.default_rng(1)
    life = {10.0: 900.0, 20.0: 500.0, 30.0: 350.0}
    f = [life[s] * (1 + 0.15 * rng.standard_normal()) for s in stress]
    r = vk.fit_vonnik(f, stress, model=model, dist=dist, use_stress=5.0, mission=100.0)
    out = vk.vonnik_trust(r, f, stress, m=12)
    assert out["ok"] and out["n"] >= 10 and out["lo"] <= out["hi"]


# ---- against scipy refits of the transcribed data ----

def scipy_b10(data, model, dist, use, kelvin):
    f, fs, c, cs = (np.asarray(v, float) for v in data)
    off = 273.15 if kelvin else 0.0

    def loc(a, b, s):
        return a + b / (s + off) if model == "arrhenius" else a - b * np.log(s + off)

    xf, xc = loc(0.0, 1.0, fs), loc(0.0, 1.0, cs)
    lf, lc = np.log(f), np.log(c)

    def nll(th):
        # the censored log-likelihood of the times themselves, written out (scipy.stats' forms)
        a, b, s = th[0], th[1], math.exp(th[2])
        if dist == "weibull":
            zf, zc = s * (lf - a - b * xf), s * (lc - a - b * xc)
            return -(np.sum(math.log(s) - lf + zf - np.exp(zf)) - np.sum(np.exp(zc)))
        zf, zc = (lf - a - b * xf) / s, (lc - a - b * xc) / s
        return -(np.sum(stats.norm.logpdf(zf) - np.log(s * f)) + np.sum(special.log_ndtr(-zc)))

    levels = np.unique(fs)
    x = 1 / (levels + off) if model == "arrhenius" else -np.log(levels)
    b0, a0 = np.polyfit(x, [math.log(np.median(f[fs == s])) for s in levels], 1)
    th = np.array([a0, b0, 0.0])
    for _ in range(2):
        th = optimize.minimize(nll, th, method="Nelder-Mead", options=dict(xatol=1e-10, fatol=1e-12, maxiter=40000)).x
    th = optimize.minimize(nll, th, method="BFGS", options=dict(gtol=1e-9)).x
    le, s = float(loc(th[0], th[1], use)), math.exp(th[2])
    return math.exp(le + math.log(-math.log(0.9)) / s) if dist == "weibull" else math.exp(le + s * stats.norm.ppf(0.1))


@pytest.mark.parametrize("model,dist,stresses,use", [("power", "weibull", (10.0, 15.0, 20.0), 5.0),
                                                     ("arrhenius", "lognormal", (85.0, 105.0, 125.0), 40.0)])
def test_percentiles_against_scipy_refits(model, dist, stresses, use):
    rng = np.random.default_rng(8)
    fs = [s for s in stresses for _ in range(8)]
    kelvin = model == "arrhenius"
    if model == "power":
        le = {s: 12.0 - 2.0 * math.log(s) for s in stresses}
    else:
        le = {s: -6.0 + 5500.0 / (s + 273.15) for s in stresses}
    f = [math.exp(le[s]) * (rng.weibull(2.0) if dist == "weibull" else math.exp(0.5 * rng.standard_normal()))
         for s in fs]
    c, cs = [2.5 * math.exp(le[s]) for s in stresses], list(stresses)
    r = vk.fit_vonnik(f, fs, c, cs, model=model, dist=dist, use_stress=use, mission=100.0)
    sets = [s for s in transcribe(r, fs, c, cs, m=20, seed=4) if s is not None]
    b10s = [scipy_b10(s, model, dist, use, kelvin) for s in sets]
    out = vk.vonnik_trust(r, f, fs, c, cs, m=20, seed=4)
    assert out["ok"] and out["n"] == len(b10s)
    assert (out["lo"], out["hi"]) == pytest.approx((np.percentile(b10s, 5), np.percentile(b10s, 95)), rel=1e-6)
    assert out["inside"] == (out["lo"] <= r.b10 <= out["hi"])
