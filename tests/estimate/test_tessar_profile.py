"""Virtual-age module: the profile fit at a fixed restoration factor."""
import math
import re

import numpy as np
import pytest
from scipy import optimize as so
from scipy import stats

import quorvel.estimate.tessar as ts
from quorvel.text import tx
from tessar_oracles import kijima_loop

KIJ = "estimate.tessar.kijima_type_must_be"
QTXT = "estimate.tessar.restoration_q_must_be"


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def fleet_units(seed=3, n=12, k=6, beta=2.0, eta=500.0):
    rng = np.random.default_rng(seed)
    units = {}
    for u in range(n):
        t = np.cumsum(rng.weibull(beta, rng.integers(0, k + 1)) * eta)
        end = (t[-1] if len(t) else 0.0) + rng.uniform(0.0, 300.0)
        units[f"u{u}"] = ([float(x) for x in t], float(end))
    units["tight"] = ([150.0, 420.0], 420.0)  # observed to its last event
    return units


UNITS = fleet_units()


def gaps_and_tails(units):
    gaps, tails = [], []
    for times, end in units.values():
        t = np.concatenate([[0.0], times])
        gaps += list(np.diff(t))
        tails.append(end - t[-1])
    return np.array(gaps), np.array([x for x in tails if x > 0])


def weibull_censored_mle(f, c):
    """Censored Weibull MLE: the shape from its score equation (brentq), the
    scale in closed form."""
    allt = np.concatenate([f, c])
    lf = np.log(f)

    def score(b):
        w = allt ** b
        return 1.0 / b + lf.mean() - (w * np.log(allt)).sum() / w.sum()

    b = so.brentq(score, 0.05, 50.0, xtol=1e-14, rtol=1e-15)
    return b, ((allt ** b).sum() / len(f)) ** (1.0 / b)


def test_renewal_end_is_the_pooled_weibull_fit():
    f, c = gaps_and_tails(UNITS)
    b_ref, e_ref = weibull_censored_mle(f, c)
    for kijima in ("I", "II"):
        b, e, ll = ts.fit_tessar_fixed_q(UNITS, 0.0, kijima)
        assert (b, e) == pytest.approx((b_ref, e_ref), rel=1e-6)
        ref_ll = stats.weibull_min.logpdf(f, b, scale=e).sum() + stats.weibull_min.logsf(c, b, scale=e).sum()
        assert ll == pytest.approx(ref_ll, rel=1e-12)


def test_both_types_agree_at_the_boundaries():
    for q in (0.0, 1.0):
        a = ts.fit_tessar_fixed_q(UNITS, q, "I")
        b = ts.fit_tessar_fixed_q(UNITS, q, "II")
        assert a == pytest.approx(b, rel=1e-9)


def test_minimal_repair_end_is_the_power_law_process():
    rng = np.random.default_rng(11)
    # 14 events of a power-law process, time truncated at T
    T = 5000.0
    times = T * (np.sort(rng.uniform(0, 1, 14)) ** (1 / 1.8))
    units = {"one": (list(times), T)}
    n = len(times)
    b_ref = n / np.log(T / times).sum()
    e_ref = T / n ** (1.0 / b_ref)
    for kijima in ("I", "II"):
        b, e, ll = ts.fit_tessar_fixed_q(units, 1, kijima)
        assert (b, e) == pytest.approx((b_ref, e_ref), rel=1e-7)


def kijima_negll(units, kijima):
    def negll(v, q):
        return -kijima_loop(units, math.exp(v[0]), math.exp(v[1]), q, kijima)
    return negll


@pytest.mark.parametrize("q,kijima", [(0.35, "I"), (0.35, "II"), (0.8, "II")])
def test_interior_q_against_a_multistart_maximisation(q, kijima):
    negll = kijima_negll(UNITS, kijima)
    best = None
    for start in ([0.0, 5.0], [1.0, 7.0], [-0.5, 6.5]):
        r = so.minimize(negll, start, args=(q,), method="Nelder-Mead",
                        options={"xatol": 1e-11, "fatol": 1e-13, "maxiter": 20000, "maxfev": 40000})
        if best is None or r.fun < best.fun:
            best = r
    b, e, ll = ts.fit_tessar_fixed_q(UNITS, q, kijima)
    assert ll == pytest.approx(-best.fun, rel=1e-10)
    assert (b, e) == pytest.approx((math.exp(best.x[0]), math.exp(best.x[1])), rel=1e-5)


@pytest.mark.parametrize("q,kijima", [(0.0, "I"), (0.3, "I"), (0.77, "II"), (1.0, "II")])
def test_profile_fit_is_scipys_search_and_polish(q, kijima):
    # The same objective searched by scipy's Nelder-Mead and polished by its
    # BFGS with the acceptance rule: the kit's ports take the same steps.
    f = ts._prepare(UNITS)

    def obj(v):
        if abs(v[0]) > 700.0 or abs(v[1]) > 700.0:
            return 1e12
        ll = ts._loglik(f, math.exp(v[0]), math.exp(v[1]), q, kijima)
        return -ll if math.isfinite(ll) else 1e12

    r = so.minimize(obj, np.array(ts._start(f)), method="Nelder-Mead", options=ts._NM_OPTS)
    x, fx = r.x, float(r.fun)
    p = so.minimize(obj, x, method="BFGS", options=ts._BFGS_OPTS)
    if math.isfinite(p.fun) and p.fun < fx:
        x, fx = p.x, float(p.fun)
    got = ts._profile_fit(f, q, kijima, ts._start(f))
    assert got == (math.exp(x[0]), math.exp(x[1]), -fx)
    # the log-likelihood returned is the objective's own value there
    assert got[2] == ts._loglik(f, got[0], got[1], q, kijima)


@pytest.mark.parametrize("kijima,q,text", [
    ("III", 2, KIJ), ("i", 0.5, KIJ), (None, 0.5, KIJ),
    ("I", -0.1, QTXT), ("I", 1.5, QTXT), ("I", math.nan, QTXT), ("I", math.inf, QTXT), ("I", "0.5", QTXT),
    ("I", np.int64(2), QTXT), ("I", np.float32(1.5), QTXT), ("I", 2, QTXT), ("II", None, QTXT),
])
def test_fixed_q_gates(kijima, q, text):
    with refused(tx(text)):
        ts.fit_tessar_fixed_q(UNITS, q, kijima)


def test_fixed_q_text_is_looked_up_at_the_call(monkeypatch):
    from quorvel import text
    monkeypatch.setitem(text.TEXTS["en"], QTXT, "changed after import")
    with refused("changed after import"):
        ts.fit_tessar_fixed_q(UNITS, 1.5)
    with refused(ts.GATE_Q):  # the forward card keeps the text fixed at import
        ts.forward_card(2.0, 100.0, 1.5, 100.0)


def test_fixed_q_accepted_types():
    at1 = ts.fit_tessar_fixed_q(UNITS, 1.0)
    at0 = ts.fit_tessar_fixed_q(UNITS, 0.0)
    assert ts.fit_tessar_fixed_q(UNITS, True) == ts.fit_tessar_fixed_q(UNITS, 1) == at1
    assert ts.fit_tessar_fixed_q(UNITS, False) == ts.fit_tessar_fixed_q(UNITS, 0) == at0
    assert ts.fit_tessar_fixed_q(UNITS, np.float64(0.25)) == ts.fit_tessar_fixed_q(UNITS, 0.25)
    # the data gates come after q and before any search
    with refused(ts.GATE_REPAIR):
        ts.fit_tessar_fixed_q({"a": ([1.0], 2.0), "b": ([3.0], 4.0)}, 0.5)
    with refused(tx(QTXT)):
        ts.fit_tessar_fixed_q({"a": ([1.0], 2.0), "b": ([3.0], 4.0)}, 1.5)


def test_non_convergence_and_start():
    f = ts._prepare(UNITS)
    with refused(ts.GATE_NONCONV):
        ts._profile_fit(f, 0.5, "I", (800.0, 800.0))
    b0, e0 = ts._start(f)
    n = sum(len(t) for t, _e in UNITS.values())
    assert (b0, e0) == (0.0, math.log(sum(e for _t, e in UNITS.values()) / n))
    tiny = ts._prepare({"a": ([1e-12, 2e-12, 3e-12], 4e-12), "b": ([1e-12, 3e-12], 5e-12)})
    assert ts._start(tiny) == (0.0, math.log(1e-6))
    assert ts._start(ts._prepare({"a": ([], 5.0), "b": ([], 7.0)}, gates=False)) == (0.0, math.log(12.0))
