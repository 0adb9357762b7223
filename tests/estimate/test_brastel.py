"""Two-parameter gamma estimation: the fit record GammaDistFit and its four
answers, and the two-parameter maximum-likelihood fit with its helpers."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import optimize, special, stats

import quorvel.estimate.brastel as g
import quorvel.estimate.durnop as durnop
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


# ---------------------------------------------------------------------------
# Independent references, written from the gamma law itself.

def reference_loglik(k, theta, f, c):
    """Exact times by scipy's log-density, suspensions by log max(survival, 1e-300)."""
    ll = float(np.sum(stats.gamma.logpdf(np.asarray(f, float), k, scale=theta)))
    for x in c:
        ll += math.log(max(float(special.gammaincc(k, x / theta)), 1e-300))
    return ll


def reference_censored_mle(f, c):
    """Direct minimisation of the censored negative log-likelihood over
    (ln k, ln theta), started from the method of moments, then polished."""
    allt = np.concatenate([f, c])
    m, v = allt.mean(), allt.var()
    x0 = np.log([m * m / v, v / m])
    n = len(allt)

    def negll(p):
        k, th = np.exp(p)
        return -(stats.gamma.logpdf(f, k, scale=th).sum() + stats.gamma.logsf(c, k, scale=th).sum()) / n

    res = optimize.minimize(negll, x0, method="Nelder-Mead",
                            options={"xatol": 1e-13, "fatol": 1e-15, "maxiter": 50000, "maxfev": 50000})
    res = optimize.minimize(negll, res.x, method="Powell", options={"xtol": 1e-13, "ftol": 1e-15})
    return tuple(np.exp(res.x))


def observed_information_cov(k, theta, f):
    """Inverse of the closed-form observed information of complete data."""
    f = np.asarray(f, float)
    n = len(f)
    h = np.array([[-n * special.polygamma(1, k), -n / theta],
                  [-n / theta, n * k / theta**2 - 2 * f.sum() / theta**3]])
    return np.linalg.inv(-h)


def _gamma_sample(seed, n, k, theta):
    return list(np.random.default_rng(seed).gamma(k, theta, n))


def _censored(seed, n, k, theta, horizon):
    """Random right censoring: unit i is observed until an independent
    uniform time on [0, horizon]."""
    rng = np.random.default_rng(seed)
    t = rng.gamma(k, theta, n)
    u = rng.uniform(0, horizon, n)
    return list(t[t <= u]), list(u[t > u])


def _type_one(seed, n, k, theta, share):
    """Type I censoring: the survivors of the test are all suspended at its end."""
    t = np.random.default_rng(seed).gamma(k, theta, n)
    cut = float(np.quantile(t, 1 - share))
    return list(t[t <= cut]), [cut] * int((t > cut).sum())


COMPLETE = {
    "six failures": [16.0, 34.0, 53.0, 75.0, 93.0, 120.0],
    "two failures": [30.0, 70.0],
    "early failures, k below 1": _gamma_sample(1, 40, 0.6, 300.0),
    "wear-out hours": _gamma_sample(2, 200, 8.0, 2500.0),
    "large sample": _gamma_sample(3, 20000, 2.5, 40.0),
    "odd length, tiny times": [t * 1e-9 for t in _gamma_sample(4, 37, 3.0, 1.0)],
}

CENSORED = {
    "six failures, four suspensions": ([16.0, 34.0, 53.0, 75.0, 93.0, 120.0], [50.0, 110.0, 150.0, 150.0]),
    "two failures, one suspension": ([30.0, 70.0], [100.0]),
    "random censoring": _censored(5, 300, 1.7, 120.0, 500.0),
    "type I, 40 % suspended": _type_one(6, 400, 3.0, 80.0, 0.4),
    "early suspensions only": ([12.0, 19.0, 33.0, 41.0, 57.0], [5.0, 8.0, 8.0]),
}


# ---------------------------------------------------------------------------
# The module and the record type

def test_module_setting():
    # The life model core's names are the very objects it defines.
    assert g.Durnop is durnop.Durnop and g.z_of is durnop.z_of and g.Z is durnop.Z
    assert g.tx is tx
    cls = g.GammaDistFit
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "quorvel.estimate.brastel"
    fields = dataclasses.fields(cls)
    assert [f.name for f in fields] == ["model", "k", "theta", "se_k", "se_theta", "cov_kt", "method", "ci_level",
                                        "theta_rr", "intercept_rr", "r_rr", "warnings"]
    assert all(f.default is dataclasses.MISSING and f.default_factory is dataclasses.MISSING for f in fields[:7])
    a = cls(None, 2.0, 10.0, 0.1, 1.0, 0.0, "m")
    b = cls(None, 2.0, 10.0, 0.1, 1.0, 0.0, "m")
    assert (a.ci_level, a.theta_rr, a.intercept_rr, a.r_rr, a.warnings) == (0.95, None, None, None, [])
    a.warnings.append("x")
    assert b.warnings == []


def record(k=2.0, theta=100.0, se_k=0.4, se_theta=15.0, cov_kt=-4.0, ci_level=0.95):
    model = durnop.Durnop(kind="gamma", params={"k": k, "theta": theta}, shape=k)
    return g.GammaDistFit(model, k, theta, se_k, se_theta, cov_kt, "test", ci_level=ci_level)


# Python's own evaluation of the two bound formulas, step by step.
def py_b_life_ci(r, q):
    b = r.theta * float(special.gammaincinv(r.k, q))
    hk = 1e-5 * max(r.k, 1e-6)
    p_inv = lambda a: float(special.gammaincinv(a, q))
    dk = (r.theta * p_inv(r.k + hk) - r.theta * p_inv(r.k - hk)) / (2 * hk)
    dt = float(special.gammaincinv(r.k, q))
    var = dk**2 * r.se_k**2 + dt**2 * r.se_theta**2 + 2 * dk * dt * r.cov_kt
    se_ln = math.sqrt(max(var, 0.0)) / b if b > 0 else 0.0
    z = durnop.z_of(r.ci_level)
    return b * math.exp(-z * se_ln), b * math.exp(z * se_ln)


def py_r_band(r, t):
    R = r.reliability(t)
    if R <= 1e-12 or R >= 0.999999999999:
        return R, R
    hk, ht = 1e-5 * max(r.k, 1e-6), 1e-5 * r.theta
    q = lambda a, x: float(special.gammaincc(a, x))
    dk = (q(r.k + hk, t / r.theta) - q(r.k - hk, t / r.theta)) / (2 * hk)
    dt = (q(r.k, t / (r.theta + ht)) - q(r.k, t / (r.theta - ht))) / (2 * ht)
    var = dk**2 * r.se_k**2 + dt**2 * r.se_theta**2 + 2 * dk * dt * r.cov_kt
    se = math.sqrt(max(var, 0.0)) / (R * (1 - R))
    L = math.log(R / (1 - R))
    z = durnop.z_of(r.ci_level)
    return 1 / (1 + math.exp(-(L - z * se))), 1 / (1 + math.exp(-(L + z * se)))


@pytest.mark.parametrize("k, theta", [(2.0, 100.0), (0.5, 3.0e4), (12.0, 7.5)])
def test_reliability_and_b_life_are_scipys_gamma(k, theta):
    r = record(k, theta)
    for t in [1e-3 * theta, 0.5 * theta, k * theta, 5 * k * theta]:
        assert r.reliability(t) == stats.gamma.sf(t, k, scale=theta)
    for q in [0.01, 0.1, 0.5, 0.9]:
        assert r.b_life(q) == pytest.approx(stats.gamma.ppf(q, k, scale=theta), rel=1e-13)
        assert type(r.b_life(q)) is float
    assert r.reliability(0.0) == 1.0 and r.reliability(-5.0) == 1.0
    assert r.r_band(0.0) == (1.0, 1.0) and r.r_band(-5.0) == (1.0, 1.0)
    assert r.b_life(0.0) == 0.0 and r.b_life_ci(0.0) == (0.0, 0.0)


@pytest.mark.parametrize("q", [10, 1.5, -0.1, float("nan")])
def test_a_fraction_outside_zero_one_is_refused(q):
    # 10 typed for 0.10 once gave NaN where the other families refuse it.
    r = record()
    for method in (r.b_life, r.b_life_ci):
        with pytest.raises(ValueError, match="^" + re.escape(
                tx("estimate.brastel.failed_fraction_must_be").format(float(q))) + "$"):
            method(q)


def test_shape_one_is_the_exponential_law():
    r = record(1.0, 250.0)
    for q in [0.05, 0.1, 0.632]:
        assert r.b_life(q) == pytest.approx(-250.0 * math.log(1 - q), rel=1e-13)
    for t in [10.0, 250.0, 2000.0]:
        assert r.reliability(t) == pytest.approx(math.exp(-t / 250.0), rel=1e-13)


@pytest.mark.parametrize("q", [0.001, 0.1, 0.5, 0.95])
@pytest.mark.parametrize("ci_level", [0.8, 0.95])
def test_b_life_ci_is_the_delta_method_on_the_log_scale(q, ci_level):
    r = record(ci_level=ci_level)
    lo, hi = r.b_life_ci(q)
    assert (lo, hi) == py_b_life_ci(r, q)
    b = r.b_life(q)
    assert lo * hi == pytest.approx(b * b, rel=1e-13)
    assert lo < b < hi
    # Zero uncertainty collapses the bounds onto B.
    assert record(se_k=0.0, se_theta=0.0, cov_kt=0.0).b_life_ci(q) == (b, b)


@pytest.mark.parametrize("t", [5.0, 60.0, 200.0, 700.0, 1500.0])
def test_r_band_is_the_delta_method_on_the_logit_scale(t):
    r = record()
    lo, hi = r.r_band(t)
    assert (lo, hi) == py_r_band(r, t)
    R = r.reliability(t)
    logit = lambda p: math.log(p / (1 - p))
    assert (logit(lo) + logit(hi)) / 2 == pytest.approx(logit(R), rel=1e-9, abs=1e-9)
    assert lo < R < hi


def test_r_band_in_the_tails_returns_R_itself():
    r = record()
    early, late = 1e-5, 5000.0
    assert r.reliability(early) >= 0.999999999999 and r.reliability(late) <= 1e-12
    assert r.r_band(early) == (r.reliability(early),) * 2
    assert r.r_band(late) == (r.reliability(late),) * 2


def test_level_and_failed_covariance():
    narrow, wide = record(ci_level=0.90), record(ci_level=0.95)
    for q, t in [(0.1, 80.0), (0.5, 300.0)]:
        assert wide.b_life_ci(q)[0] < narrow.b_life_ci(q)[0] < narrow.b_life_ci(q)[1] < wide.b_life_ci(q)[1]
        assert wide.r_band(t)[0] < narrow.r_band(t)[0] < narrow.r_band(t)[1] < wide.r_band(t)[1]
    # The model's own level plays no part.
    assert narrow.model.ci_level == 0.95
    nan = record(se_k=float("nan"), se_theta=float("nan"), cov_kt=0.0)
    assert all(math.isnan(v) for v in nan.b_life_ci(0.1) + nan.r_band(150.0))
    assert nan.r_band(1e-5) == (nan.reliability(1e-5),) * 2


def test_r_band_far_in_a_tail_is_zero_instead_of_overflow():
    # With a wide uncertainty the lower logistic end lies so far out that
    # Python's exp overflows; the end is 0.0 and every other value is the
    # one Python computes.
    r = record(se_k=40.0, se_theta=1500.0, cov_kt=0.0)
    with pytest.raises(OverflowError):
        py_r_band(r, 2500.0)
    assert r.r_band(2500.0) == (0.0, 1.0)
    for t in (100.0, 600.0, 2000.0):
        assert r.r_band(t) == py_r_band(r, t)
    with pytest.raises(OverflowError):
        py_r_band(record(se_k=400.0, se_theta=15000.0, cov_kt=0.0), 100.0)
    assert record(se_k=400.0, se_theta=15000.0, cov_kt=0.0).r_band(100.0) == (0.0, 1.0)


def test_b_life_ci_overflow_passes_to_the_caller():
    # A bound factor past the double range is the exponential's own error.
    r = record(se_k=0.0, se_theta=4.0e4, cov_kt=0.0)
    with pytest.raises(OverflowError):
        py_b_life_ci(r, 0.5)
    with pytest.raises(OverflowError):
        r.b_life_ci(0.5)


def test_methods_read_the_fields_afresh():
    r = record()
    before = r.b_life_ci(0.1)
    r.se_k = 0.8
    assert r.b_life_ci(0.1)[0] < before[0]
    r2 = dataclasses.replace(r, k=3.0)
    assert r2.b_life(0.1) == pytest.approx(stats.gamma.ppf(0.1, 3.0, scale=100.0), rel=1e-13)


# ---------------------------------------------------------------------------
# The helpers

def test_validate_returns_arrays_in_the_given_order():
    f, c = g._validate([3.0, 1, 2.5], (9, 4.0))
    assert f.dtype == np.float64 and c.dtype == np.float64
    assert f.tolist() == [3.0, 1.0, 2.5] and c.tolist() == [9.0, 4.0]
    for none in (None, []):
        f, c = g._validate(np.array([1.0, 2.0]), none)
        assert c.dtype == np.float64 and c.shape == (0,)


@pytest.mark.parametrize("k, theta", [(2.0, 50.0), (0.4, 1.0e4), (30.0, 3.0)])
def test_loglik_matches_the_gamma_law(k, theta):
    f, c = CENSORED["random censoring"]
    assert g._loglik(k, theta, f, c) == pytest.approx(reference_loglik(k, theta, f, c), rel=1e-12)
    assert g._loglik(k, theta, f, []) == pytest.approx(reference_loglik(k, theta, f, []), rel=1e-12)
    assert g._loglik(k, theta, np.asarray(f), None) == g._loglik(k, theta, f, [])


def test_loglik_floors_a_far_suspension():
    # Q(2, 1e4) underflows to 0: the suspension scores ln(1e-300), not -inf.
    assert special.gammaincc(2.0, 1e4) == 0.0
    base = g._loglik(2.0, 1.0, [1.0, 2.0], [])
    assert g._loglik(2.0, 1.0, [1.0, 2.0], [1e4]) == pytest.approx(base + math.log(1e-300), rel=1e-15)
    assert g._loglik(2.0, 1.0, [1.0, 2.0], [1e4, 1e4, 5e4]) == pytest.approx(base + 3 * math.log(1e-300), rel=1e-15)


@pytest.mark.parametrize("f", COMPLETE.values(), ids=COMPLETE.keys())
def test_fit_complete_is_scipys_profile_estimate(f):
    k, theta = g._fit_complete(f)
    a, loc, scale = stats.gamma.fit(f, floc=0)
    assert k == pytest.approx(a, rel=1e-9)
    assert theta == pytest.approx(scale, rel=1e-9)
    # The fitted mean life is the sample mean.
    assert k * theta == pytest.approx(np.mean(f), rel=1e-13)


# ---------------------------------------------------------------------------
# The two-parameter fit

@pytest.mark.parametrize("f", COMPLETE.values(), ids=COMPLETE.keys())
def test_complete_fit_matches_scipy(f):
    r = g.fit_gamma_2p(f)
    a, _, scale = stats.gamma.fit(f, floc=0)
    assert r.k == pytest.approx(a, rel=1e-9) and r.theta == pytest.approx(scale, rel=1e-9)
    assert r.method == tx("estimate.brastel.profile_mle_complete_data")
    # The numeric Hessian (relative steps 1e-5) agrees with the closed-form
    # observed information to its rounding, which the strong correlation of
    # k and theta magnifies in the inverse.
    cov = observed_information_cov(r.k, r.theta, f)
    assert r.se_k == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-3)
    assert r.se_theta == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-3)
    assert r.cov_kt == pytest.approx(cov[0, 1], rel=2e-3)
    assert r.model.loglik == pytest.approx(reference_loglik(r.k, r.theta, f, []), rel=1e-12)


@pytest.mark.parametrize("f, c", CENSORED.values(), ids=CENSORED.keys())
def test_censored_fit_matches_direct_maximisation(f, c):
    r = g.fit_gamma_2p(f, c)
    k, theta = reference_censored_mle(np.asarray(f), np.asarray(c))
    assert r.k == pytest.approx(k, rel=1e-6) and r.theta == pytest.approx(theta, rel=1e-6)
    assert r.method == tx("estimate.brastel.numerical_mle_right_censored")
    assert (r.model.n_units, r.model.r_failures) == (len(f) + len(c), len(f))
    assert r.model.loglik == pytest.approx(reference_loglik(r.k, r.theta, f, c), rel=1e-12)
    # The covariance is the inverse of the observed information, here from
    # differences of the reference log-likelihood with relative steps 1e-3
    # (steps as small as the fit's 1e-5 would drown this sum of per-time
    # terms in its own rounding).
    ll = lambda a, b: reference_loglik(a, b, f, c)
    hk, ht = 1e-3 * r.k, 1e-3 * r.theta
    x, y = r.k, r.theta
    h = np.array([
        [(ll(x + hk, y) - 2 * ll(x, y) + ll(x - hk, y)) / hk**2,
         (ll(x + hk, y + ht) - ll(x + hk, y - ht) - ll(x - hk, y + ht) + ll(x - hk, y - ht)) / (4 * hk * ht)],
        [0.0, (ll(x, y + ht) - 2 * ll(x, y) + ll(x, y - ht)) / ht**2]])
    h[1, 0] = h[0, 1]
    cov = np.linalg.inv(-h)
    assert r.se_k == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-3)
    assert r.se_theta == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-3)
    assert r.cov_kt == pytest.approx(cov[0, 1], rel=2e-3)


@pytest.mark.parametrize("ci", [0.5, 0.9, 0.95, 0.99])
def test_model_and_record_fields(ci):
    f, c = CENSORED["six failures, four suspensions"]
    r = g.fit_gamma_2p(f, c, ci)
    m = r.model
    assert isinstance(m, durnop.Durnop) and m.kind == "gamma"
    assert list(m.params.items()) == [("k", r.k), ("theta", r.theta)] and m.shape == r.k
    assert (m.cov, m.ci_level) == (None, 0.95)
    assert m.loglik == g._loglik(r.k, r.theta, f, c)
    assert (r.ci_level, r.theta_rr, r.intercept_rr, r.r_rr, r.warnings) == (ci, None, None, None, [])
    z = durnop.z_of(ci)
    assert list(m.ci) == ["k", "theta"]
    assert m.ci["k"] == (r.k * math.exp(-z * r.se_k / r.k), r.k * math.exp(z * r.se_k / r.k))
    assert m.ci["theta"] == (r.theta * math.exp(-z * r.se_theta / r.theta),
                             r.theta * math.exp(z * r.se_theta / r.theta))


def test_level_widens_bounds_only():
    f = COMPLETE["six failures"]
    a, b = g.fit_gamma_2p(f, ci=0.90), g.fit_gamma_2p(f, ci=0.99)
    assert (a.k, a.theta, a.se_k, a.se_theta, a.cov_kt) == (b.k, b.theta, b.se_k, b.se_theta, b.cov_kt)
    for name in ("k", "theta"):
        assert b.model.ci[name][0] < a.model.ci[name][0] < a.model.ci[name][1] < b.model.ci[name][1]


def test_censored_absent_empty_and_input_forms():
    f = COMPLETE["six failures"]
    base = g.fit_gamma_2p(f)
    assert base == g.fit_gamma_2p(f, [])
    assert base == g.fit_gamma_2p(failures=tuple(reversed(f)), censored=None, ci=0.95)
    assert base == g.fit_gamma_2p(np.array(f), np.array([]))
    # Arrays that are not contiguous float64 are converted; none is changed.
    arr = np.repeat(f, 2)[::2]
    assert g.fit_gamma_2p(arr).k == base.k
    assert g.fit_gamma_2p(np.array(f, dtype=np.float32)).k == pytest.approx(base.k, rel=1e-6)
    ints = np.array([16, 34, 53, 75, 93, 120])
    assert g.fit_gamma_2p(ints) == base
    assert arr.tolist() == f
    with pytest.raises(TypeError):
        g.fit_gamma_2p("16 34")
    with pytest.raises(TypeError):
        g.fit_gamma_2p([1.0, 2.0], ci="0.9")


@pytest.mark.parametrize("ci", [0, 1, 1.5, -0.2, float("nan")])
def test_confidence_checked_before_the_data(ci):
    with refused("estimate.brastel.confidence_must_be_strictly"):
        g.fit_gamma_2p([], None, ci)
    with refused("estimate.brastel.confidence_must_be_strictly"):
        g.fit_gamma_2p([1.0, -2.0], [float("nan")], ci=ci)


nan, inf = float("nan"), float("inf")


@pytest.mark.parametrize("f, c, key", [
    ([10.0], [20.0, 30.0], "estimate.brastel.gamma_fit_needs_at"),
    ([-10.0], None, "estimate.brastel.gamma_fit_needs_at"),
    ([0.0, 5.0], None, "estimate.brastel.all_times_must_be"),
    ([5.0, -7.0], None, "estimate.brastel.all_times_must_be"),
    ([5.0, 7.0], [0.0], "estimate.brastel.all_times_must_be"),
    ([5.0, 7.0], [30.0, -1.0], "estimate.brastel.all_times_must_be"),
    # NaN and infinities pass a "<= 0" test; they are refused all the same.
    ([5.0, nan, 7.0], None, "estimate.brastel.all_times_must_be"),
    ([5.0, inf, 7.0], None, "estimate.brastel.all_times_must_be"),
    ([5.0, -inf, 7.0], None, "estimate.brastel.all_times_must_be"),
    ([5.0, 7.0], [nan], "estimate.brastel.all_times_must_be"),
    ([5.0, 7.0], [inf], "estimate.brastel.all_times_must_be"),
    ([50.0, 50.0], None, "estimate.brastel.times_are_all_identical"),
    # Equal failures with suspensions only before them: the likelihood grows
    # without bound as the law concentrates on them.
    ([50.0, 50.0], [20.0, 50.0], "estimate.brastel.times_are_all_identical"),
    # Times whose sum leaves the double range have no mean in this unit.
    ([1.5e308, 1.7e308], None, "estimate.brastel.times_beyond_range"),
])
def test_refusals(f, c, key):
    with refused(key):
        g.fit_gamma_2p(f, c)
    if key not in ("estimate.brastel.times_are_all_identical", "estimate.brastel.times_beyond_range"):
        with refused(key):
            g._validate(f, c)


def test_a_nan_among_many_times_is_refused():
    # The long-array pass sees the NaN as well as the short one does.
    f = list(np.linspace(1.0, 100.0, 1000))
    for bad in (nan, inf, 0.0, -3.0):
        f2 = f[:]
        f2[517] = bad
        with refused("estimate.brastel.all_times_must_be"):
            g.fit_gamma_2p(np.array(f2))


@pytest.mark.parametrize("value, n", [(0.1, 10), (0.7, 7), (123.456, 7), (1 / 7, 10), (0.1, 3)])
def test_three_or_more_identical_times_are_refused(value, n):
    # For these samples rounding in the two means leaves ln(mean) - mean(ln t)
    # a tiny positive number where it is mathematically 0, and the root
    # search would fail with its own "different signs" error; equal times are
    # decided exactly.
    x = np.full(n, value)
    if n > 3:
        assert np.log(x.mean()) - np.log(x).mean() > 0
    with refused("estimate.brastel.times_are_all_identical"):
        g.fit_gamma_2p(x)
    with refused("estimate.brastel.times_are_all_identical"):
        g.fit_gamma_2p(list(x), [value / 2, value])
    with refused("estimate.brastel.times_are_all_identical"):
        g._fit_complete(x)


def _profile_shape(f):
    # ln k - digamma(k) = ln(mean) - mean(ln t), solved in 50-digit arithmetic.
    import mpmath as mp
    with mp.workdps(50):
        t = [mp.mpf(x) for x in f]
        s = mp.log(mp.fsum(t) / len(t)) - mp.fsum(mp.log(x) for x in t) / len(t)
        return float(mp.findroot(lambda k: mp.log(k) - mp.digamma(k) - s, 1 / (2 * s)))


@pytest.mark.parametrize("f, c", [
    ([1000.0, 1000.1, 999.9], None),              # shape 1.5e8
    (list(np.exp(np.random.default_rng(1).normal(3, 0.01, 12))), None),   # shape 2.9e4
    ([7 * (1 + 1e-3 * i) for i in range(10)], [7.5] * 1000),
    ([10.0, 10.0001], [12.0] * 1998),             # the failures alone would give 4e10
])
def test_nearly_equal_times_give_a_large_shape_with_a_caution(f, c):
    # A spread so small that the shape lies above 10000 is not identical
    # data: the shape is found beyond the stated bracket (once a bare
    # "f(a) and f(b) must have different signs"), and the caution says so.
    r = g.fit_gamma_2p(f, c)
    if c is None:
        assert r.k == pytest.approx(_profile_shape(f), rel=1e-7)
        assert r.k * r.theta == pytest.approx(np.mean(f), rel=1e-13)
    else:
        k, theta = reference_censored_mle(np.asarray(f), np.asarray(c))
        assert r.k == pytest.approx(k, rel=1e-5) and r.theta == pytest.approx(theta, rel=1e-5)
    assert r.warnings == ([tx("estimate.brastel.fit_sanity_k_g").format(r.k)] if r.k > 100 else [])
    assert math.isfinite(r.se_k) and math.isfinite(r.se_theta)


@pytest.mark.parametrize("f, c", [
    ([3.7] * 5, [7.4, 11.1, 11.1]),
    ([100.0] * 3, [150.0, 300.0]),
    ([20.0, 20.0], [10.0, 30.0, 45.0, 60.0]),
])
def test_equal_failures_with_later_suspensions_have_a_maximum(f, c):
    # The suspensions beyond the equal failures bound the likelihood: a
    # maximum exists (once refused as "all identical"), found from a start
    # that all the units give.
    r = g.fit_gamma_2p(f, c)
    k, theta = reference_censored_mle(np.asarray(f), np.asarray(c))
    assert r.k == pytest.approx(k, rel=1e-5) and r.theta == pytest.approx(theta, rel=1e-5)
    assert r.model.loglik == pytest.approx(reference_loglik(k, theta, f, c), rel=1e-10)
    assert r.warnings == [] and math.isfinite(r.se_k)


def test_a_shape_beyond_the_range_is_refused():
    # A coefficient of variation of 1e-6: the shape would be about 1e12.
    with refused("estimate.brastel.shape_beyond_range", 1e10):
        g.fit_gamma_2p([1e6 - 1, 1e6, 1e6 + 1])


def test_subnormal_times_are_valid():
    # Times below the smallest normal double are positive and finite, and
    # exact multiples of 2^-1074: their shape is that of the multiples in
    # ordinary numbers (scipy's fit of the subnormal times themselves takes
    # their mean in the subnormal range, which keeps four digits, and is off
    # in the fourth digit of the shape), theta the same times the unit, to
    # the few digits a subnormal theta holds.
    f = [5e-320, 1e-319, 2e-319]
    unit = 2.0 ** -1074
    k, theta = g._fit_complete(f)
    a, _, scale = stats.gamma.fit([t / unit for t in f], floc=0)
    assert k == pytest.approx(a, rel=1e-9) and theta == pytest.approx(scale * unit, rel=1e-3)


def test_little_scatter_warns_of_a_large_shape():
    f = _gamma_sample(7, 30, 400.0, 1.0)
    r = g.fit_gamma_2p(f)
    assert r.k > 100
    assert r.warnings == [tx("estimate.brastel.fit_sanity_k_g").format(r.k)]


def test_the_top_of_the_double_range_is_another_unit():
    # Near the top of the double range the covariance is that of the same
    # times in ordinary units, carried over (it once could not be formed).
    r, base = g.fit_gamma_2p([1e300, 1.5e300]), g.fit_gamma_2p([1.0, 1.5])
    assert r.warnings == base.warnings == []
    assert r.k == pytest.approx(stats.gamma.fit([1.0, 1.5], floc=0)[0], rel=1e-9)
    assert r.k == pytest.approx(base.k, rel=1e-9) and r.theta == pytest.approx(base.theta * 1e300, rel=1e-9)
    assert r.se_k == pytest.approx(base.se_k, rel=1e-9)
    assert r.se_theta == pytest.approx(base.se_theta * 1e300, rel=1e-9)
    assert r.cov_kt == pytest.approx(base.cov_kt * 1e300, rel=1e-9)


def refusal_fields(key, call):
    """The fields of the refusal `key` that call() raises, as the texts the
    catalogue template was filled with."""
    parts = re.split(r"\{[^}]*\}", tx(key))
    with pytest.raises(ValueError) as err:
        call()
    m = re.fullmatch("(.+?)".join(map(re.escape, parts)), str(err.value))
    assert m, str(err.value)
    return m.groups()


def mp_profile_mle(f):
    """The complete-data maximum in exact arithmetic (mpmath): the shape from
    ln k - digamma(k) = ln(mean) - mean(ln t), and ln theta = ln(mean) - ln k."""
    import mpmath as mp

    with mp.workdps(40):
        t = [mp.mpf(x) for x in f]
        mean = mp.fsum(t) / len(t)
        s = mp.log(mean) - mp.fsum(mp.log(x) for x in t) / len(t)
        k = mp.findroot(lambda k: mp.log(k) - mp.digamma(k) - s, (mp.mpf("1e-8"), mp.mpf(10)), solver="anderson")
        return float(k), float(mp.log(mean) - mp.log(k))


@pytest.mark.parametrize("censored", [None, [3000.0, 4500.0]])
def test_a_maximum_beyond_the_doubles_is_refused(censored):
    # One failure at 1e308 beside failures near 3000: the likelihood has its
    # maximum at a shape near 0.002 and a scale near 1e310, past the largest
    # double (it once came back as theta = inf with a log-likelihood of -inf).
    f = [1e308, 1870.0, 2440.0, 2990.0, 3350.0]
    k, ln_theta, log10 = map(float, refusal_fields("estimate.brastel.estimate_beyond_range",
                                                    lambda: g.fit_gamma_2p(f, censored)))
    assert log10 == round(ln_theta / math.log(10.0)) == 310
    # The same times in a unit 1e10 times larger give that maximum as numbers.
    big = g.fit_gamma_2p([t / 1e10 for t in f], None if censored is None else [t / 1e10 for t in censored])
    assert big.k == pytest.approx(k, rel=1e-9)
    assert math.log(big.theta) + math.log(1e10) == pytest.approx(ln_theta, rel=1e-12)
    if censored is None:
        k_mp, ln_theta_mp = mp_profile_mle(f)
        assert k == pytest.approx(k_mp, rel=1e-9) and ln_theta == pytest.approx(ln_theta_mp, rel=1e-12)


def test_a_standard_error_beyond_the_doubles_is_left_out():
    # A shape near 0.01 and a scale near 1e308: se_theta (about 4.5 theta)
    # lies past the largest double, while the estimates and the bounds on the
    # log scale are those of the same times in a unit 1e10 times larger.
    f = [5e306, 1e252, 2e252, 3e252, 4e252]
    r, big = g.fit_gamma_2p(f), g.fit_gamma_2p([t / 1e10 for t in f])
    assert math.isfinite(r.theta) and math.isfinite(r.model.loglik)
    assert r.warnings == [tx("estimate.brastel.covariance_out_of_range")] and big.warnings == []
    assert math.isnan(r.se_theta) and r.cov_kt == 0.0 and r.se_k == pytest.approx(big.se_k, rel=1e-9)
    assert r.k == pytest.approx(big.k, rel=1e-9) and r.theta == pytest.approx(big.theta * 1e10, rel=1e-9)
    assert r.model.ci["k"] == pytest.approx(big.model.ci["k"], rel=1e-9)
    assert r.model.ci["theta"][0] == pytest.approx(big.model.ci["theta"][0] * 1e10, rel=1e-9)
    assert r.model.ci["theta"][1] == math.inf  # past the largest double, as a bound


@pytest.mark.parametrize("f, c", [_type_one(7, 3000, 2.0, 100.0, 0.3), _censored(8, 20000, 2.5, 400.0, 2500.0)],
                         ids=["type I, 3000 units", "random censoring, 20000 units"])
def test_large_censored_samples_converge(f, c):
    # On thousands of units the objective is so large that an absolute
    # tolerance of 1e-12 on it lies below the spacing of doubles; the search
    # still settles (its values agree to their rounding) instead of running
    # to its iteration limit, and says nothing.
    r = g.fit_gamma_2p(f, c)
    assert r.warnings == []
    k, theta = reference_censored_mle(np.asarray(f), np.asarray(c))
    assert r.k == pytest.approx(k, rel=1e-6) and r.theta == pytest.approx(theta, rel=1e-6)


def test_subnormal_times_are_fitted_in_a_unit_of_their_own():
    # Times in the subnormal range hold few significant bits, but they are
    # exact multiples of 2^-1074: fitted in a unit of their own they give the
    # shape of the same multiples in ordinary numbers (the search once ended
    # at its iteration limit on a step-like objective).
    f, c = [3.037e-320, 2.573e-320], [2.946e-320]
    r = g.fit_gamma_2p(f, c)
    unit = 2.0 ** -1074
    base = g.fit_gamma_2p([t / unit for t in f], [t / unit for t in c])
    assert r.warnings == base.warnings
    assert r.method == tx("estimate.brastel.numerical_mle_right_censored")
    assert r.k == pytest.approx(base.k, rel=1e-9)
    # theta itself is subnormal: a few bits.
    assert r.theta == pytest.approx(base.theta * unit, rel=1e-2)
    assert r.model.loglik == g._loglik(r.k, r.theta, f, c)


def test_units_do_not_matter():
    f, c = CENSORED["six failures, four suspensions"]
    base = g.fit_gamma_2p(f, c)
    for scale in (1e-6, 1e6):
        r = g.fit_gamma_2p([t * scale for t in f], [t * scale for t in c])
        assert r.k == pytest.approx(base.k, rel=1e-7)
        assert r.theta == pytest.approx(base.theta * scale, rel=1e-7)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
def test_complex_numbers_are_refused_by_name():
    # numpy would keep the real part with only a warning
    fit = g.fit_gamma_2p([3.0, 7.0, 12.0, 20.0])
    for call, name in ((lambda: g.fit_gamma_2p([3.0, 7.0, 12.0], ci=np.complex128(0.9)), "ci"),
                       (lambda: g.ppcc_critical_gamma(np.complex128(2.0), 5, sims=20), "k"),
                       (lambda: dataclasses.replace(fit, theta=np.complex128(1.0)).b_life(0.5), "theta"),
                       (lambda: g.standby_design(fit, np.complex128(100.0), 0.9), "mission")):
        with pytest.raises(TypeError, match=f"^{name} must be a real number, not "):
            call()
