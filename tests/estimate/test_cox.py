"""Cox proportional hazards on fixed covariates: the record, the partial
likelihood, the Newton-Raphson fit with its likelihood-ratio tests."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.cox as cx
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---- the partial likelihood written out in numpy, one risk set at a time
# (every unit whose time is at least the event time), as an independent
# reference ----

def ref_nll(beta, t, d, X, ties):
    t, d, X = np.asarray(t, float), np.asarray(d), np.asarray(X, float)
    eta = X @ np.asarray(beta, float)
    w = np.exp(eta)
    ll = 0.0
    for tv in np.unique(t[d == 1]):
        ev = (t == tv) & (d == 1)
        m = int(ev.sum())
        risk = w[t >= tv].sum()
        tie = w[ev].sum()
        ll += eta[ev].sum()
        for r in range(m):
            ll -= math.log(risk - (r / m) * tie) if ties == "efron" else math.log(risk)
    return -ll


def ref_max(t, d, X, ties):
    """The maximum of the reference likelihood: scipy's BFGS from 0, polished
    with Newton steps on a central-difference gradient and Hessian."""
    k = X.shape[1]
    f = lambda b: ref_nll(b, t, d, X, ties)  # noqa: E731
    b = optimize.minimize(f, np.zeros(k), method="BFGS", options={"gtol": 1e-8}).x

    def grad(b, h=1e-5):
        return np.array([(f(b + e) - f(b - e)) / (2 * h) for e in np.eye(k) * h])

    def hess(b, h=1e-4):
        return np.array([(grad(b + e) - grad(b - e)) / (2 * h) for e in np.eye(k) * h])

    for _ in range(3):
        b = b - np.linalg.solve(hess(b), grad(b))
    return b, -f(b), np.linalg.inv(hess(b))


def tied_data(n=200, seed=3):
    """Three covariates, exponential lives, times on a 5-hour grid (many
    ties), about a third censored."""
    rng = np.random.default_rng(seed)
    X = rng.normal(size=(n, 3))
    life = 50.0 * rng.exponential(size=n) / np.exp(X @ [0.5, -0.3, 0.2])
    cens = 75.0 * rng.exponential(size=n)
    t = np.maximum(5.0, 5.0 * np.round(np.minimum(life, cens) / 5.0))
    event = life <= cens
    return t, event.astype(int), X


@pytest.fixture(scope="module")
def tied():
    t, d, X = tied_data()
    fits = {ties: cx.fit_cox(list(t), [0 if e else 1 for e in d], X, ties=ties) for ties in ("breslow", "efron")}
    return t, d, X, fits


# ---- record ----

def test_record_defaults():
    a = cx.CoxResult("breslow", [], [], [], [], [], 0.0, 0.0, None)
    b = cx.CoxResult("breslow", [], [], [], [], [], 0.0, 0.0, None)
    assert (a.n_events, a.n_cens) == (0, 0)
    lists = ["lr_tests", "ph_tests", "baseline", "x_mean", "warnings", "cs_resids", "mart_resids", "dev_resids",
             "times", "events"]
    for name in lists:
        getattr(a, name).append(1)
        assert getattr(b, name) == []
    assert [f.name for f in dataclasses.fields(cx.CoxResult)][9:] == lists[:4] + ["n_events", "n_cens"] + lists[4:]


# ---- partial likelihood ----

def test_partial_likelihood_figures():
    X = [[1.0], [2.0], [3.0], [4.0]]
    # two events tied with four units at risk, beta = 0: cum_w 4 and tie_w 2
    assert cx._partial_nll([0.0], [1.0] * 4, [1, 1, 0, 0], X, "breslow") == pytest.approx(2 * math.log(4), rel=1e-15)
    assert cx._partial_nll([0.0], [1.0] * 4, [1, 1, 0, 0], X, "efron") == pytest.approx(
        math.log(4) + math.log(3), rel=1e-15)
    # no event: 0
    assert cx._partial_nll([0.7], [1.0, 2.0, 3.0, 4.0], [0, 0, 0, 0], X, "efron") == 0.0
    # a unit censored at the event time is at risk there, one censored
    # earlier is not
    at = cx._partial_nll([0.0], [2.0, 2.0, 3.0, 5.0], [1, 0, 1, 1], X, "breslow")
    assert at == pytest.approx(math.log(4) + math.log(2) + math.log(1), rel=1e-15)
    before = cx._partial_nll([0.0], [2.0, 1.5, 3.0, 5.0], [1, 0, 1, 1], X, "breslow")
    assert before == pytest.approx(math.log(3) + math.log(2), rel=1e-15)


def test_partial_likelihood_against_numpy_and_permutations():
    t, d, X = tied_data(60, seed=8)
    for ties in ("breslow", "efron", "anything else is breslow"):
        for beta in ([0.0, 0.0, 0.0], [0.4, -0.2, 0.9], [3.0, -2.0, 1.0]):
            ref = ref_nll(beta, t, d, X, "efron" if ties == "efron" else "breslow")
            assert cx._partial_nll(beta, t, d, X, ties) == pytest.approx(ref, rel=1e-13)
            p = np.random.default_rng(1).permutation(len(t))
            assert cx._partial_nll(beta, t[p], d[p], X[p], ties) == pytest.approx(ref, rel=1e-13)
    # without tied events the two methods agree
    u = np.arange(1.0, 61.0)
    assert cx._partial_nll([0.3, 0.1, -0.2], u, d, X, "efron") == pytest.approx(
        cx._partial_nll([0.3, 0.1, -0.2], u, d, X, "breslow"), rel=1e-15)


def test_partial_likelihood_edges():
    X = [[1.0], [2.0], [3.0]]
    # weights that underflow to 0 in a risk set: the logarithm's domain error
    with pytest.raises(ValueError, match="math domain error"):
        cx._partial_nll([-800.0], [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow")
    assert cx._partial_nll([800.0], [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow") == math.inf
    with refused("estimate.cox.times_must_be_finite"):
        cx._partial_nll([0.0], [1.0, math.nan, 3.0], [1, 1, 1], X, "breslow")
    with pytest.raises(ValueError):
        cx._partial_nll([0.0, 1.0], [1.0, 2.0, 3.0], [1, 1, 1], X, "breslow")


# ---- the fit ----

@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_fit_matches_direct_maximisation_and_statsmodels(tied, ties):
    t, d, X, fits = tied
    r = fits[ties]
    b, ll, cov = ref_max(t, d, X, ties)
    np.testing.assert_allclose(r.coefs, b, rtol=1e-7, atol=1e-9)
    assert r.loglik == pytest.approx(ll, rel=1e-12)
    assert r.loglik_null == pytest.approx(-ref_nll([0, 0, 0], t, d, X, ties), rel=1e-13)
    # the differenced Hessians of both sides carry rounding noise
    np.testing.assert_allclose(r.ses, np.sqrt(np.diag(cov)), rtol=1e-4)
    assert isinstance(r.cov, np.ndarray) and r.cov.shape == (3, 3)
    z = stats.norm.ppf(0.975)
    np.testing.assert_allclose(r.hrs, np.exp(r.coefs), rtol=1e-15)
    np.testing.assert_allclose(r.hr_los, np.exp(np.array(r.coefs) - z * np.array(r.ses)), rtol=1e-14)
    np.testing.assert_allclose(r.hr_his, np.exp(np.array(r.coefs) + z * np.array(r.ses)), rtol=1e-14)
    np.testing.assert_allclose(r.x_mean, X.mean(axis=0), rtol=1e-14)
    assert (r.ties, r.n_events, r.n_cens, r.warnings) == (ties, int(d.sum()), len(t) - int(d.sum()), [])
    # statsmodels' proportional-hazards regression
    sm = pytest.importorskip("statsmodels.api")
    m = sm.PHReg(t, X, status=d, ties=ties).fit()
    np.testing.assert_allclose(r.coefs, m.params, rtol=1e-7)
    np.testing.assert_allclose(r.ses, m.bse, rtol=1e-4)
    assert r.loglik == pytest.approx(m.llf, rel=1e-12)
    # likelihood-ratio rows against the maxima without each covariate
    for j, row in enumerate(r.lr_tests):
        keep = [c for c in range(3) if c != j]
        _, llr, _ = ref_max(t, d, X[:, keep], ties)
        assert row[0] == j and type(row[0]) is int
        assert row[1] == pytest.approx(2 * (ll - llr), abs=1e-6)
        assert row[2] == pytest.approx(stats.chi2.sf(row[1], 1), rel=1e-12)


def test_efron_and_breslow_differ_on_ties(tied):
    fits = tied[3]
    assert fits["efron"].coefs[0] != pytest.approx(fits["breslow"].coefs[0], rel=1e-3)


def test_one_covariate_fit_and_flat_rows():
    t, d, X = tied_data(80, seed=4)
    flags = [1 - e for e in d]
    a = cx.fit_cox(t, flags, list(X[:, 0]))
    b = cx.fit_cox(t, flags, [[x] for x in X[:, 0]], "breslow", 0.95)
    assert a.coefs == b.coefs and a.ses == b.ses
    # one covariate: lr = 2 (loglik - loglik_null)
    assert a.lr_tests == [(0, pytest.approx(2 * (a.loglik - a.loglik_null), rel=1e-15),
                           pytest.approx(stats.chi2.sf(2 * (a.loglik - a.loglik_null), 1)))]
    # the level changes only the bounds
    c = cx.fit_cox(t, flags, list(X[:, 0]), ci=0.9989)
    assert c.coefs == a.coefs and c.hr_los[0] < a.hr_los[0] <= a.hrs[0] <= a.hr_his[0] < c.hr_his[0]


@pytest.mark.parametrize("flag, censored", [
    (1, True), (1.0, True), (True, True), ("1", True), ("1.0", True), (np.int64(1), True), (np.float32(1.0), True),
    (0, False), ("0", False), (False, False), (None, False), (2, False), ("true", False), ("1.00", False),
    (" 1", False), ("", False), (0.5, False),
])
def test_flags(flag, censored):
    t = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    x = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]
    r = cx.fit_cox(t, [flag, 0, 0, 0, 1, 0, 1], x)
    assert r.n_events == (4 if censored else 5) and r.n_cens == 7 - r.n_events


def test_flags_as_arrays():
    t = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    x = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]
    ints = cx.fit_cox(t, np.array([1, 0, 0, 0, 1, 0, 2]), x)
    bools = cx.fit_cox(t, np.array([True, False, False, False, True, False, False]), x)
    texts = cx.fit_cox(t, np.array(["1", "0", "0", "0", "1.0", "0", "x"]), x)
    assert ints.n_events == bools.n_events == texts.n_events == 5 and ints.coefs == bools.coefs == texts.coefs


T7 = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
X7 = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]
F7 = [0, 0, 0, 1, 0, 1, 0]


@pytest.mark.parametrize("args, kwargs, key, fields", [
    ((T7, F7, X7), dict(ties="Efron"), "estimate.cox.ties_method_must_be", ()),
    (([], [], []), dict(ties="exact"), "estimate.cox.ties_method_must_be", ()),
    ((T7, F7, X7), dict(ci=0.5), "estimate.cox.confidence_level_must_be", ()),
    ((T7, F7, X7), dict(ci=0.999), "estimate.cox.confidence_level_must_be", ()),
    ((T7, F7, X7), dict(ci=math.nan), "estimate.cox.confidence_level_must_be", ()),
    ((T7[:6], F7, X7), {}, "estimate.cox.times_flags_and_covariates", ()),
    ((T7, F7[:6], X7), {}, "estimate.cox.times_flags_and_covariates", ()),
    ((T7, F7, X7[:6]), {}, "estimate.cox.times_flags_and_covariates", ()),
    ((T7, [1, 1, 1, 1, 0, 0, 1], X7), {}, "estimate.cox.need_at_least_events", ()),
    ((T7[:4], [0, 0, 0, 1], [[1, 2], [2, 1], [3, 5], [4, 4]]), {}, "estimate.cox.too_few_units_for", (2,)),
    ((T7, F7, [[x, 2.0, x * x] for x in X7]), {}, "estimate.cox.covariate_is_constant_remove", (2,)),
    ((T7, F7, [[]] * 7), {}, "estimate.cox.no_covariate_columns", ()),
    ((T7[:6] + [math.nan], F7, X7), {}, "estimate.cox.times_must_be_finite", ()),
    ((T7[:6] + [math.inf], F7, X7), {}, "estimate.cox.times_must_be_finite", ()),
    ((T7, F7, [[x, x * x] for x in X7[:6]] + [[1.0, math.nan]]), {}, "estimate.cox.covariate_not_finite", (2,)),
    ((T7, F7, X7[:6] + [-math.inf]), {}, "estimate.cox.covariate_not_finite", (1,)),
])
def test_refusals_in_gate_order(args, kwargs, key, fields):
    with refused(key, *fields):
        cx.fit_cox(*args, **kwargs)


def test_size_gates_pass_at_their_limits():
    # 3 events and n = k + 3 units pass
    r = cx.fit_cox(T7[:5], [0, 1, 0, 1, 0], [[1, 2], [2, 1], [3, 5], [4, 4], [0.5, 0.7]])
    assert r.n_events == 3 and len(r.lr_tests) == 2


def test_conversion_errors_pass_through():
    with pytest.raises(ValueError):
        cx.fit_cox(["a"] + T7[1:], F7, X7)
    with pytest.raises(ValueError):
        cx.fit_cox(T7, F7, [[1.0, 2.0], [3.0]] * 3 + [[1.0, 2.0]])
    r = cx.fit_cox([str(v) for v in T7], F7, X7)  # times as text float() reads
    assert r.n_events == 5


def test_separating_covariate_gives_the_caution():
    # every event has x = 1, every censored unit x = 0: the likelihood rises
    # towards a flat limit as the coefficient grows
    t = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0]
    flags = [0, 1, 0, 1, 0, 1, 0, 1]
    x = [1.0, 0.0, 1.0, 0.0, 1.0, 0.0, 1.0, 0.0]
    for ties in ("breslow", "efron"):
        r = cx.fit_cox(t, flags, x, ties=ties)
        assert r.warnings == [tx("estimate.cox.perfect_separation_a_covariate")]
        assert r.coefs[0] > 0.0 and 0.0 < r.ses[0] < math.inf


def test_fit_answers_ctrl_c(keyboard_interrupt_after):
    rng = np.random.default_rng(1)
    n = 200_000
    X = rng.normal(size=(n, 5))
    t = np.round(rng.exponential(size=n) / np.exp(X @ [0.2, -0.1, 0.3, 0.0, 0.1]), 3)
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        cx.fit_cox(t, np.zeros(n), X, ties="efron")


# ---- baseline, residuals and proportional-hazards check ----

def ref_closing(t, d, X, beta, x_mean):
    """The closing steps written out over all n units per event: the Breslow
    baseline, the three residuals and the proportional-hazards rows."""
    t, d = np.asarray(t, float), np.asarray(d)
    Xc = np.asarray(X, float) - np.asarray(x_mean)
    w = np.exp(Xc @ np.asarray(beta))
    order = np.argsort(t, kind="stable")
    base, h = [], 0.0
    for i in order:
        if d[i] == 1:
            h += 1.0 / float(np.sum(w[t >= t[i]]))
            base.append((float(t[i]), h))
    cs, mart, dev = [], [], []
    for i in range(len(t)):
        h0 = 0.0
        for bt, bh in base:
            if bt <= t[i]:
                h0 = bh
            else:
                break
        r = h0 * math.exp(float(Xc[i] @ beta))
        m = d[i] - r
        s = math.copysign(1.0, m)
        if d[i] == 1:
            dv = s * math.sqrt(max(0.0, -2 * (m + math.log(max(1 - m, 1e-300)))))
        else:
            dv = s * math.sqrt(max(0.0, -2 * m))
        cs.append(r)
        mart.append(m)
        dev.append(dv)
    ev = [i for i in order if d[i] == 1]
    ph = []
    if len(ev) >= 4:
        for j in range(Xc.shape[1]):
            res = [Xc[i, j] - float(np.sum(Xc[t >= t[i], j] * w[t >= t[i]]) / np.sum(w[t >= t[i]])) for i in ev]
            tt = [t[i] for i in ev]
            if np.ptp(res) == 0:
                ph.append((j, 0.0, 1.0))
                continue
            c = float(np.corrcoef(tt, res)[0, 1])
            z = c * math.sqrt(max(len(ev) - 2, 1)) / math.sqrt(max(1 - c * c, 1e-12))
            ph.append((j, c, 2 * stats.norm.sf(abs(z))))
    return base, cs, mart, dev, ph


@pytest.mark.parametrize("ties", ["breslow", "efron"])
def test_closing_steps_against_direct_formulas(tied, ties):
    t, d, X, fits = tied
    r = fits[ties]
    base, cs, mart, dev, ph = ref_closing(t, d, X, np.array(r.coefs), r.x_mean)
    assert len(r.baseline) == r.n_events == len(base)
    assert [b[0] for b in r.baseline] == [b[0] for b in base]
    np.testing.assert_allclose([b[1] for b in r.baseline], [b[1] for b in base], rtol=1e-10)
    np.testing.assert_allclose(r.cs_resids, cs, rtol=1e-10, atol=1e-14)
    np.testing.assert_allclose(r.mart_resids, mart, rtol=1e-10, atol=1e-12)
    np.testing.assert_allclose(r.dev_resids, dev, rtol=1e-9, atol=1e-12)
    assert [row[0] for row in r.ph_tests] == [0, 1, 2]
    np.testing.assert_allclose([row[1:] for row in r.ph_tests], [row[1:] for row in ph], rtol=1e-9)
    assert r.times == list(t) and r.events == [int(e) for e in d]
    assert all(type(e) is int for e in r.events)


@pytest.mark.parametrize("seed, ties", [(1, "breslow"), (2, "efron"), (5, "efron")])
def test_residual_properties(seed, ties):
    t, d, X = tied_data(50, seed=seed)
    t = np.r_[0.5, t]  # a unit censored before the first event
    d = np.r_[0, d]
    X = np.r_[[[0.1, 0.2, 0.3]], X]
    r = cx.fit_cox(t, 1 - d, X, ties=ties)
    assert abs(sum(r.mart_resids)) < 1e-10 * len(t)
    assert min(r.cs_resids) >= 0.0
    for m, dv in zip(r.mart_resids, r.dev_resids):
        assert math.copysign(1.0, dv) == math.copysign(1.0, m)
    assert (r.cs_resids[0], r.mart_resids[0], r.dev_resids[0]) == (0.0, 0.0, 0.0)
    hs = [h for _, h in r.baseline]
    assert hs == sorted(hs) and [b[0] for b in r.baseline] == sorted(b[0] for b in r.baseline)
    assert len(r.baseline) == r.n_events


def test_ph_rows_need_four_events():
    t = [1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0]
    x = [[0.3, 1.0], [1.2, 0.5], [0.4, 0.2], [2.0, 0.9], [0.1, 0.4], [1.7, 0.3], [0.9, 0.8]]
    three = cx.fit_cox(t, [0, 1, 0, 1, 0, 1, 1], x)
    four = cx.fit_cox(t, [0, 1, 0, 1, 0, 1, 0], x)
    assert three.n_events == 3 and three.ph_tests == []
    assert four.n_events == 4 and [row[0] for row in four.ph_tests] == [0, 1]


def test_all_events_at_one_time_give_nan_ph_rows():
    t = [1.0, 5.0, 5.0, 5.0, 5.0, 7.0, 8.0]
    x = [0.3, 1.2, 0.4, 2.0, 0.1, 1.7, 0.9]
    r = cx.fit_cox(t, [1, 0, 0, 0, 0, 1, 1], x, ties="efron")
    assert len(r.ph_tests) == 1 and r.ph_tests[0][0] == 0
    assert math.isnan(r.ph_tests[0][1]) and math.isnan(r.ph_tests[0][2])
    # the four tied events give four rows with the same time, H0 rising
    assert [b[0] for b in r.baseline] == [5.0] * 4
    assert r.baseline[0][1] < r.baseline[1][1] < r.baseline[2][1] < r.baseline[3][1]


# ---- survival curve ----

def test_survival_curve(tied):
    r = tied[3]["efron"]
    at_mean = cx.survival_at(r, r.x_mean)
    assert [p[0] for p in at_mean] == [b[0] for b in r.baseline]
    np.testing.assert_allclose([p[1] for p in at_mean], [math.exp(-h) for _, h in r.baseline], rtol=1e-14)
    above = cx.survival_at(r, [r.x_mean[0] + 1.0, r.x_mean[1], r.x_mean[2]])
    np.testing.assert_allclose([p[1] for p in above], [math.exp(-h * r.hrs[0]) for _, h in r.baseline], rtol=1e-12)
    s = [p[1] for p in above]
    assert s == sorted(s, reverse=True) and len(s) == r.n_events
    # any record with the three fields serves; the time is passed through
    lone = dataclasses.replace(r, baseline=[(np.float32(2.5), 0.5)])
    assert cx.survival_at(lone, r.x_mean) == [(np.float32(2.5), pytest.approx(math.exp(-0.5), rel=1e-15))]
    assert cx.survival_at(dataclasses.replace(r, baseline=[]), r.x_mean) == []


def test_survival_refusals(tied):
    r = tied[3]["breslow"]
    for x in ([1.0, 2.0], [1.0, 2.0, 3.0, 4.0], []):
        with refused("estimate.cox.one_x_value_per"):
            cx.survival_at(r, x)
    # the length comes first, before any value is read
    with refused("estimate.cox.one_x_value_per"):
        cx.survival_at(r, [math.nan, "x"])
    with refused("estimate.cox.x_value_not_finite", 2):
        cx.survival_at(r, [0.0, math.nan, 0.0])
    # a relative hazard past the doubles gives the survival's limit
    far = cx.survival_at(r, [1e6, 0.0, 0.0])
    assert [s for _, s in far] == [0.0 if r.coefs[0] > 0 else 1.0] * len(r.baseline)
