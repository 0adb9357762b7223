"""Counting-process Cox regression on (start, stop] episodes: the record, the
partial likelihood with its risk sets, the fit with likelihood-ratio tests,
baseline and proportional-hazards rows, and the survival curve."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.cox as cx
import quorvel.estimate.wendral as wd
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---- the partial likelihood with every risk set formed by masks over all
# episodes (start < t <= stop), as an independent reference ----

def ref_nll(beta, a, b, d, X, ties):
    a, b, d, X = (np.asarray(v, float) for v in (a, b, d, X))
    eta = X @ np.asarray(beta, float)
    w = np.exp(eta)
    ll = 0.0
    for tv in np.unique(b[d == 1]):
        ev = (b == tv) & (d == 1)
        m = int(ev.sum())
        risk = float(np.sum(w[(a < tv) & (b >= tv)]))
        tie = float(np.sum(w[ev]))
        ll += float(np.sum(eta[ev]))
        for r in range(m):
            ll -= math.log(risk - (r / m) * tie) if ties == "efron" else math.log(risk)
    return -ll


def ref_max(a, b, d, X, ties):
    k = X.shape[1]
    f = lambda v: ref_nll(v, a, b, d, X, ties)  # noqa: E731
    x = optimize.minimize(f, np.zeros(k), method="BFGS", options={"gtol": 1e-8}).x

    def grad(v, h=1e-5):
        return np.array([(f(v + e) - f(v - e)) / (2 * h) for e in np.eye(k) * h])

    def hess(v, h=1e-4):
        return np.array([(grad(v + e) - grad(v - e)) / (2 * h) for e in np.eye(k) * h])

    for _ in range(3):
        x = x - np.linalg.solve(hess(x), grad(x))
    return x, -f(x), np.linalg.inv(hess(x))


def episode_data(units=70, seed=4):
    """Delayed entry (a third of the units enter late), a covariate that
    changes when a unit is split, and splits placed at event times of other
    units, so that some episodes start exactly at an event time. Times on a
    grid of 1 (ties)."""
    rng = np.random.default_rng(seed)
    x1 = rng.normal(size=units)
    x2 = rng.normal(size=units)
    life = np.ceil(20.0 * rng.exponential(size=units) / np.exp(0.6 * x1 - 0.4 * x2))
    cens = np.ceil(30.0 * rng.exponential(size=units))
    stop = np.minimum(life, cens)
    event = (life <= cens).astype(int)
    entry = np.where(rng.uniform(size=units) < 0.33, np.floor(stop * rng.uniform(0.0, 0.7, units)), 0.0)
    event_times = np.unique(stop[event == 1])
    A, B, D, X = [], [], [], []
    for i in range(units):
        inside = event_times[(event_times > entry[i]) & (event_times < stop[i])]
        if len(inside) and rng.uniform() < 0.6:
            u = rng.choice(inside)
            A += [entry[i], u]
            B += [u, stop[i]]
            D += [0, event[i]]
            X += [[x1[i], x2[i]], [x1[i], x2[i] + 1.0]]
        else:
            A.append(entry[i])
            B.append(stop[i])
            D.append(event[i])
            X.append([x1[i], x2[i]])
    return np.array(A), np.array(B), np.array(D), np.array(X)


@pytest.fixture(scope="module")
def episodes():
    a, b, d, X = episode_data()
    fits = {ties: wd.fit_wendral(a, b, 1 - d, X, ties=ties) for ties in ("breslow", "efron")}
    return a, b, d, X, fits


# ---- record ----

def test_record_defaults():
    r = wd.CoxCountResult("efron", [], [], [], [], [], 0.0, 0.0, None)
    s = wd.CoxCountResult("efron", [], [], [], [], [], 0.0, 0.0, None)
    assert (r.n_episodes, r.n_events, r.n_cens) == (0, 0, 0)
    for name in ("lr_tests", "ph_tests", "baseline", "x_mean", "warnings"):
        getattr(r, name).append(1)
        assert getattr(s, name) == []
    assert len(dataclasses.fields(wd.CoxCountResult)) == 17


# ---- partial likelihood ----

def test_partial_likelihood_figures():
    X = [[1.0], [2.0], [3.0], [4.0]]
    zeros = [0.0] * 4
    assert wd._partial_nll([0.0], zeros, [1.0] * 4, [1, 1, 0, 0], X, "breslow") == pytest.approx(
        2 * math.log(4), rel=1e-15)
    assert wd._partial_nll([0.0], zeros, [1.0] * 4, [1, 1, 0, 0], X, "efron") == pytest.approx(
        math.log(4) + math.log(3), rel=1e-15)
    # (1, 3] starts at the event time 1: not at risk there; (0, 1] censored
    # at 1 is
    v = wd._partial_nll([0.0], [0.0, 0.0, 1.0, 0.0], [1.0, 2.0, 3.0, 1.0], [1, 0, 1, 0], X, "breslow")
    assert v == pytest.approx(math.log(3) + math.log(1), abs=1e-15)
    assert wd._partial_nll([0.3], zeros, [1.0, 2.0, 3.0, 4.0], [0, 0, 0, 0], X, "efron") == 0.0


def test_partial_likelihood_against_masked_sums(episodes):
    a, b, d, X = episodes[:4]
    for ties in ("breslow", "efron"):
        for beta in ([0.0, 0.0], [0.5, -0.3], [2.0, 1.5]):
            assert wd._partial_nll(beta, a, b, d, X, ties) == pytest.approx(ref_nll(beta, a, b, d, X, ties),
                                                                         rel=1e-13)
    p = np.random.default_rng(3).permutation(len(a))
    assert wd._partial_nll([0.5, -0.3], a[p], b[p], d[p], X[p], "efron") == pytest.approx(
        ref_nll([0.5, -0.3], a, b, d, X, "efron"), rel=1e-13)


def test_risk_sums_keep_their_digits_when_heavy_episodes_leave():
    # episodes with weights near e^30 leave the risk sets early; those that
    # remain weigh about 1: a running sum that subtracts them must not lose
    # the small remainder's digits
    rng = np.random.default_rng(9)
    n = 400
    heavy = np.arange(n) < 40
    a = np.where(heavy, 0.0, rng.uniform(0.0, 5.0, n))
    b = np.where(heavy, rng.uniform(1.0, 3.0, n), a + rng.uniform(5.0, 20.0, n))
    d = (rng.uniform(size=n) < 0.7).astype(int)
    x = np.where(heavy, 30.0, rng.normal(size=n))
    for ties in ("breslow", "efron"):
        got = wd._partial_nll([1.0], a, b, d, x, ties)
        assert got == pytest.approx(ref_nll([1.0], a, b, d, x[:, None], ties), rel=1e-13)


def test_partial_likelihood_refusals():
    X = [[1.0], [2.0], [3.0]]
    with refused("estimate.wendral.episode_start_must_be", 2):
        wd._partial_nll([0.0], [0.0, 2.0, 0.0], [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow")
    with refused("estimate.wendral.episode_start_must_be", 3):
        wd._partial_nll([0.0], [0.0, 0.0, math.nan], [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow")
    with pytest.raises(ValueError, match="math domain error"):
        wd._partial_nll([-800.0], [0.0] * 3, [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow")


# ---- the fit ----

@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_fit_matches_direct_maximisation_and_statsmodels(episodes, ties):
    a, b, d, X, fits = episodes
    r = fits[ties]
    beta, ll, cov = ref_max(a, b, d, X, ties)
    np.testing.assert_allclose(r.coefs, beta, rtol=1e-7, atol=1e-9)
    assert r.loglik == pytest.approx(ll, rel=1e-12)
    np.testing.assert_allclose(r.ses, np.sqrt(np.diag(cov)), rtol=1e-4)
    assert (r.n_episodes, r.n_events, r.n_cens) == (len(a), int(d.sum()), len(a) - int(d.sum()))
    assert r.ties == ties and r.warnings == []
    # statsmodels counts an episode at risk at its own start; an entry just
    # above the start gives the rule start < t <= stop
    sm = pytest.importorskip("statsmodels.api")
    m = sm.PHReg(b, X, status=d, entry=np.nextafter(a, np.inf), ties=ties).fit()
    np.testing.assert_allclose(r.coefs, m.params, rtol=1e-7)
    np.testing.assert_allclose(r.ses, m.bse, rtol=1e-4)
    assert r.loglik == pytest.approx(m.llf, rel=1e-12)


def test_every_start_at_zero_is_the_plain_cox_fit():
    rng = np.random.default_rng(6)
    n = 90
    X = rng.normal(size=(n, 2))
    t = np.ceil(10 * rng.exponential(size=n) / np.exp(X @ [0.5, -0.2]))
    flags = (rng.uniform(size=n) < 0.3).astype(int)
    for ties in ("breslow", "efron"):
        w = wd.fit_wendral(np.zeros(n), t, flags, X, ties=ties)
        c = cx.fit_cox(t, flags, X, ties=ties)
        np.testing.assert_allclose(w.coefs, c.coefs, rtol=1e-10)
        assert (w.loglik, w.loglik_null) == (pytest.approx(c.loglik, rel=1e-12), pytest.approx(c.loglik_null, rel=1e-12))
        np.testing.assert_allclose(np.array(w.baseline), np.array(c.baseline), rtol=1e-10)
        np.testing.assert_allclose(np.array(w.lr_tests), np.array(c.lr_tests), rtol=1e-8, atol=1e-10)
        np.testing.assert_allclose(np.array(w.ph_tests), np.array(c.ph_tests), rtol=1e-8, atol=1e-12)
        np.testing.assert_allclose(w.ses, c.ses, rtol=1e-6)


def test_splitting_an_episode_changes_only_the_counts():
    rng = np.random.default_rng(12)
    n = 40
    X = rng.normal(size=(n, 2))
    t = np.round(10 * rng.exponential(size=n) / np.exp(X @ [0.4, 0.3]), 2) + 0.5
    flags = (rng.uniform(size=n) < 0.3).astype(int)
    whole = wd.fit_wendral(np.zeros(n), t, flags, X, ties="efron")
    # episode 0 split at an interior time: (0, u] censored, (u, t] with its status
    u = t[0] / 3
    split = wd.fit_wendral(np.r_[0.0, u, np.zeros(n - 1)], np.r_[u, t[0], t[1:]], np.r_[1, flags[0], flags[1:]],
                           np.r_[X[:1], X[:1], X[1:]], ties="efron")
    assert (split.n_episodes, split.n_cens) == (whole.n_episodes + 1, whole.n_cens + 1)
    assert split.n_events == whole.n_events
    np.testing.assert_allclose(split.coefs, whole.coefs, rtol=1e-9)
    assert split.loglik == pytest.approx(whole.loglik, rel=1e-12)
    # the baseline applies at the column means over the episodes, which the
    # repeated row moves: the curves at any one covariate vector agree
    assert [p[0] for p in split.baseline] == [p[0] for p in whole.baseline]
    for x_star in (whole.x_mean, [0.5, -1.0]):
        np.testing.assert_allclose(np.array(wd.survival_at(split, x_star)), np.array(wd.survival_at(whole, x_star)),
                                   rtol=1e-9)
    np.testing.assert_allclose(np.array(split.lr_tests), np.array(whole.lr_tests), rtol=1e-7, atol=1e-10)
    np.testing.assert_allclose(np.array(split.ph_tests), np.array(whole.ph_tests), rtol=1e-7, atol=1e-12)


@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_baseline_and_ph_rows_against_masked_formulas(episodes, ties):
    a, b, d, X, fits = episodes
    r = fits[ties]
    Xc = X - np.array(r.x_mean)
    w = np.exp(Xc @ np.array(r.coefs))
    base, h = [], 0.0
    for tv in np.unique(b[d == 1]):
        rs = (a < tv) & (b >= tv)
        for _ in range(int(((b == tv) & (d == 1)).sum())):
            h += 1.0 / float(np.sum(w[rs]))
            base.append((tv, h))
    assert [p[0] for p in r.baseline] == [p[0] for p in base]
    np.testing.assert_allclose([p[1] for p in r.baseline], [p[1] for p in base], rtol=1e-10)
    ev = [i for i in np.argsort(b, kind="stable") if d[i] == 1]
    for j, row in enumerate(r.ph_tests):
        res = []
        for i in ev:
            rs = (a < b[i]) & (b >= b[i])
            res.append(Xc[i, j] - float(np.sum(Xc[rs, j] * w[rs]) / np.sum(w[rs])))
        c = float(np.corrcoef(b[ev], res)[0, 1])
        z = c * math.sqrt(len(ev) - 2) / math.sqrt(max(1 - c * c, 1e-12))
        assert row[0] == j
        assert row[1] == pytest.approx(c, rel=1e-9)
        assert row[2] == pytest.approx(2 * stats.norm.sf(abs(z)), rel=1e-8)


def test_ph_rows_need_four_events():
    a = [0.0] * 7
    b = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    x = [[0.3, 1.0], [1.2, 0.5], [0.4, 0.2], [2.0, 0.9], [0.1, 0.4], [1.7, 0.3], [0.9, 0.8]]
    assert wd.fit_wendral(a, b, [0, 1, 0, 1, 0, 1, 1], x).ph_tests == []
    assert [row[0] for row in wd.fit_wendral(a, b, [0, 1, 0, 1, 0, 1, 0], x).ph_tests] == [0, 1]


def test_single_covariate_stall_and_collinear_refusal():
    # one covariate separating events from the rest: the curvature vanishes
    # or the halving runs out; either way a record with the caution
    a = [0.0] * 8
    b = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
    flags = [0, 1, 0, 1, 0, 1, 0, 1]
    x = [1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0]
    r = wd.fit_wendral(a, b, flags, x)
    assert r.warnings == [tx("estimate.wendral.perfect_separation_a_covariate")]
    assert r.lr_tests[0][1] >= 0.0
    # two nearly collinear covariates: refused at the condition gate
    rng = np.random.default_rng(2)
    z = rng.normal(size=30)
    t = rng.exponential(size=30) + 0.1
    with refused("estimate.wendral.the_cox_information_matrix"):
        wd.fit_wendral(np.zeros(30), t, np.zeros(30), np.c_[z, z + 1e-7 * rng.normal(size=30)])


@pytest.mark.parametrize("flag, censored", [
    (1, True), (1.0, True), (True, True), ("1", True), ("1.0", True), (np.int8(1), True),
    (0, False), (0.0, False), (False, False), ("0", False), ("", False), (None, False), (2, False),
    ("true", False), ("1.00", False), (" 1", False),
])
def test_flags(flag, censored):
    a = [0.0] * 7
    b = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    x = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]
    r = wd.fit_wendral(a, b, [flag, 0, 0, 0, 1, 0, 1], x)
    assert r.n_events == (4 if censored else 5)


A7 = [0.0, 0.0, 1.0, 0.0, 2.0, 0.0, 0.0]
B7 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
F7 = [0, 0, 0, 1, 0, 1, 0]
X7 = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]


@pytest.mark.parametrize("args, kwargs, key, fields", [
    ((A7, B7, F7, X7), dict(ties="Breslow"), "estimate.wendral.ties_method_must_be", ()),
    ((A7, B7, F7, X7), dict(ci=0.5), "estimate.wendral.confidence_level_must_be", ()),
    ((A7, B7, F7, X7), dict(ci=0.999), "estimate.wendral.confidence_level_must_be", ()),
    ((A7[:6], B7, F7, X7), {}, "estimate.wendral.start_stop_flags_and", ()),
    ((A7, B7, F7[:6], X7), {}, "estimate.wendral.start_stop_flags_and", ()),
    ((A7, B7, F7, X7[:6]), {}, "estimate.wendral.start_stop_flags_and", ()),
    ((A7[:2] + [3.0] + A7[3:], B7, F7, X7), {}, "estimate.wendral.episode_start_must_be", (3,)),
    (([0.0, 2.0, 1.0, 4.0] + A7[4:], B7, F7, X7), {}, "estimate.wendral.episode_start_must_be", (2,)),
    (([0.0, math.nan] + A7[2:], B7, F7, X7), {}, "estimate.wendral.episode_start_must_be", (2,)),
    ((A7, B7[:6] + [math.inf], F7, X7), {}, "estimate.wendral.episode_start_must_be", (7,)),
    ((A7, B7, [1, 1, 1, 1, 0, 0, 1], X7), {}, "estimate.wendral.need_at_least_events", ()),
    ((A7[:4], B7[:4], [0, 0, 0, 1], [[1, 2], [2, 1], [3, 5], [4, 4]]), {}, "estimate.wendral.too_few_episodes_for",
     (2,)),
    ((A7, B7, F7, [[x, 2.0] for x in X7]), {}, "estimate.wendral.covariate_is_constant_remove", (2,)),
    ((A7, B7, F7, [[]] * 7), {}, "estimate.wendral.no_covariate_columns", ()),
    ((A7, B7, F7, X7[:6] + [math.nan]), {}, "estimate.wendral.covariate_not_finite", (1,)),
])
def test_refusals_in_gate_order(args, kwargs, key, fields):
    with refused(key, *fields):
        wd.fit_wendral(*args, **kwargs)


def test_texts_that_spell_numbers_are_read():
    r = wd.fit_wendral([str(v) for v in A7], [str(v) for v in B7], F7, X7)
    s = wd.fit_wendral(A7, B7, F7, X7)
    assert r.coefs == s.coefs


# ---- survival curve ----

def test_survival_curve(episodes):
    r = episodes[4]["efron"]
    at_mean = wd.survival_at(r, r.x_mean)
    np.testing.assert_allclose([p[1] for p in at_mean], [math.exp(-h) for _, h in r.baseline], rtol=1e-14)
    up = wd.survival_at(r, [r.x_mean[0] + 1.0, r.x_mean[1]])
    np.testing.assert_allclose([p[1] for p in up], [math.exp(-h * r.hrs[0]) for _, h in r.baseline], rtol=1e-12)
    # a positive coefficient lowers survival
    assert r.coefs[0] > 0 and all(u < m for (_, u), (_, m) in zip(up, at_mean))
    assert wd.survival_at(dataclasses.replace(r, baseline=[]), r.x_mean) == []
    with refused("estimate.wendral.one_x_value_per"):
        wd.survival_at(r, [1.0])
    with refused("estimate.wendral.one_x_value_per"):
        wd.survival_at(r, [1.0, 2.0, 3.0])
    with refused("estimate.wendral.x_value_not_finite", 1):
        wd.survival_at(r, [math.inf, 0.0])


def test_fit_answers_ctrl_c(keyboard_interrupt_after):
    rng = np.random.default_rng(1)
    n = 200_000
    X = rng.normal(size=(n, 4))
    b = np.round(rng.exponential(size=n) / np.exp(X @ [0.2, -0.1, 0.3, 0.1]), 3) + 0.002
    a = np.round(b * rng.uniform(0.0, 0.9, n), 3)
    a = np.minimum(a, b - 0.001)
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        wd.fit_wendral(a, b, np.zeros(n), X, ties="efron")
