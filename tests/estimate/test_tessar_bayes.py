"""Virtual-age module: the profile posterior of q and the covariate form."""
import math
import re

import numpy as np
import pytest
from scipy import optimize as so
from scipy import stats
from scipy.special import expit
from tessar_oracles import FleetLikelihood, best_fixed_q, draw_fleet

import quorvel.estimate.tessar as ts
from quorvel.text import tx


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


UNITS = draw_fleet(8, 2.0, 100.0, 0.5, "I", seed=21, horizon=400.0)


@pytest.fixture(scope="module")
def post():
    return ts.bayes_q(UNITS)


def posterior_from(L):
    g = np.array(ts.BAYES_GRID)
    L = np.asarray(L)
    w = np.exp(L - L.max())
    p = w / np.trapezoid(w, g)
    c = np.concatenate([[0.0], np.cumsum(0.5 * (p[1:] + p[:-1]) * np.diff(g))])
    return p, float(np.trapezoid(g * p, g)), float(np.interp(0.5, c, g)), (
        float(np.interp(0.025, c, g)), float(np.interp(0.975, c, g)))


def test_posterior_against_an_independent_profile(post):
    lik = FleetLikelihood(UNITS, "I")
    start = ts._start(ts._prepare(UNITS))
    ref = []
    for q in ts.BAYES_GRID:
        ll, x = best_fixed_q(lik, q, start)
        ref.append(ll)
        start = tuple(x)
    np.testing.assert_allclose(post.loglik, ref, rtol=0, atol=1e-6)
    _p, mean, median, cri = posterior_from(ref)
    assert post.mean == pytest.approx(mean, abs=1e-5)
    assert post.median == pytest.approx(median, abs=1e-5)
    assert post.cri == pytest.approx(cri, abs=1e-5)


def test_posterior_arithmetic(post):
    assert post.grid == ts.BAYES_GRID and post.prior == "uniform"
    assert all(type(v) is float for v in post.grid + post.loglik + post.posterior)
    assert len(post.loglik) == len(post.posterior) == 101
    p, mean, median, cri = posterior_from(post.loglik)
    np.testing.assert_allclose(post.posterior, p, rtol=1e-14)
    assert np.trapezoid(post.posterior, post.grid) == pytest.approx(1.0, rel=1e-14)
    assert post.mean == pytest.approx(mean, rel=1e-14)
    assert post.median == pytest.approx(median, rel=1e-13)
    assert post.cri == pytest.approx(cri, rel=1e-13)
    k = int(np.argmax(post.loglik))
    assert (post.mode, post.lmax) == (ts.BAYES_GRID[k], post.loglik[k])
    # each profile point is the fixed-q fit warm-started from its left neighbour
    f = ts._prepare(UNITS)
    start = ts._start(f)
    for q, ll in list(zip(post.grid, post.loglik))[:4]:
        b, e, got = ts._profile_fit(f, q, "I", start)
        assert got == ll
        start = (math.log(b), math.log(e))


def test_sharp_profile_underflows_to_zero_weights():
    # minimal-repair data: the profile at q = 0 lies far more than 745 below
    # its peak, so the weights there are exactly 0 and C is flat
    big = draw_fleet(12, 3.0, 100.0, 1.0, "II", seed=4, horizon=700.0)
    post = ts.bayes_q(big, "II")
    first = next(i for i, p in enumerate(post.posterior) if p > 0.0)
    assert first > 0 and post.posterior[0] == 0.0 and post.mode == 1.0
    assert post.grid[first - 1] <= post.cri[0] <= post.median <= post.cri[1] <= 1.0
    assert np.trapezoid(post.posterior, post.grid) == pytest.approx(1.0, rel=1e-12)


def test_bayes_gates():
    with refused(tx("estimate.tessar.kijima_type_must_be")):
        ts.bayes_q(UNITS, "iii", "Uniform")
    with refused("unknown prior 'Uniform'"):
        ts.bayes_q({}, "I", "Uniform")
    with refused("unknown prior None"):
        ts.bayes_q(UNITS, "I", None)
    with refused(ts.GATE_COUNT):
        ts.bayes_q({})


# ---- covariate ----

def two_groups(seed=5):
    # units at x = 0 repaired as good as new half the time, at x = 1 nearly new
    a = draw_fleet(8, 2.0, 100.0, 0.8, "I", seed=seed, horizon=450.0)
    b = draw_fleet(8, 2.0, 100.0, 0.1, "I", seed=seed + 1, horizon=450.0)
    units = {**{f"a{k}": v for k, v in a.items()}, **{f"b{k}": v for k, v in b.items()}}
    x = {k: (0.0 if k.startswith("a") else 1.0) for k in units}
    return units, x


COV_UNITS, COV_X = two_groups()


@pytest.fixture(scope="module")
def cov():
    return ts.fit_tessar_covariate(COV_UNITS, COV_X, "site")


def test_covariate_fit_against_a_multistart_maximisation(cov):
    lik = FleetLikelihood(COV_UNITS, "I")
    xv = np.array([COV_X[k] for k in COV_UNITS])

    def neg(p):
        v = lik(math.exp(p[0]), math.exp(p[1]), expit(p[2] + p[3] * xv))
        return -v if math.isfinite(v) else 1e12

    best = None
    for s in ([math.log(2), math.log(100), 0.0, 0.0], [0.5, 4.0, 1.0, -2.0], [1.0, 5.0, -1.0, 1.0]):
        r = so.minimize(neg, s, method="Nelder-Mead", options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000,
                                                               "maxfev": 80000})
        r = so.minimize(neg, r.x, method="Nelder-Mead", options={"xatol": 1e-11, "fatol": 1e-13, "maxiter": 40000,
                                                                 "maxfev": 80000})
        if best is None or r.fun < best.fun:
            best = r
    assert cov.ll_cov == pytest.approx(-best.fun, rel=1e-9)
    assert (cov.a, cov.b) == pytest.approx((best.x[2], best.x[3]), abs=1e-3)
    assert cov.lr == pytest.approx(2 * (cov.ll_cov - cov.ll_common), rel=1e-12)
    assert cov.p == pytest.approx(stats.chi2.sf(cov.lr, 1), rel=1e-12)
    assert cov.significant == (cov.p < 0.05)
    assert cov.verdict == tx("tessar.cov.sig" if cov.significant else "tessar.cov.nsig").format(lr=cov.lr, p=cov.p)
    assert cov.b < 0 and cov.q_at_min > cov.q_at_max
    assert (cov.x_min, cov.x_max) == (0.0, 1.0)
    assert cov.q_at_min == expit(cov.a + cov.b * 0.0) and cov.q_at_max == expit(cov.a + cov.b * 1.0)


def test_common_model_is_the_joint_fit(cov):
    fit = ts.fit_tessar(COV_UNITS, "I")
    assert fit.boundary is None
    assert cov.ll_common == pytest.approx(fit.loglik, rel=1e-9, abs=1e-6)
    assert cov.q_common == pytest.approx(fit.q, abs=1e-4)


def test_covariate_matched_by_unit_id(cov):
    reordered = {k: COV_X[k] for k in reversed(list(COV_X))}
    reordered["not a unit"] = 17.0
    assert ts.fit_tessar_covariate(COV_UNITS, reordered, "site") == cov
    as_bool = {k: bool(v) for k, v in COV_X.items()}
    as_text = {k: str(v) for k, v in COV_X.items()}
    assert ts.fit_tessar_covariate(COV_UNITS, as_bool, "site") == cov
    assert ts.fit_tessar_covariate(COV_UNITS, as_text, "site") == cov


@pytest.mark.parametrize("values,key", [
    (lambda i: 3.5, "tessar.cov_constant"),
    (lambda i: 0, "tessar.cov_constant"),
    (lambda i: 1.0, "tessar.cov_constant"),
    (lambda i: 1 if i == 0 else 0, "tessar.cov_levels"),
    (lambda i: 0 if i == 3 else 1, "tessar.cov_levels"),
    (lambda i: i == 5, "tessar.cov_levels"),
])
def test_covariate_refusals(values, key):
    x = {k: values(i) for i, k in enumerate(COV_UNITS)}
    with refused(tx(key).format(name="site")):
        ts.fit_tessar_covariate(COV_UNITS, x, "site")


def test_covariate_levels_and_errors():
    # 0, 1 and 2 skip the level check even with one unit at 2
    x = {k: (2 if i == 0 else i % 2) for i, k in enumerate(COV_UNITS)}
    assert ts.fit_tessar_covariate(COV_UNITS, x, "load").x_max == 2.0
    missing = dict(COV_X)
    del missing["bu03"]
    with pytest.raises(KeyError) as e:  # the lookup's KeyError, in a sentence naming the unit
        ts.fit_tessar_covariate(COV_UNITS, missing, "site")
    assert e.value.args == (tx("tessar.cov_missing").format(name="site", u="bu03"),)
    first = list(COV_UNITS)[0]
    with refused(tx("estimate.tessar.log_value_not_a_number").format(u=first, what="covariate value", v="x")):
        ts.fit_tessar_covariate(COV_UNITS, {k: "x" for k in COV_UNITS}, "site")
    with pytest.raises(TypeError):
        ts.fit_tessar_covariate(COV_UNITS, {k: None for k in COV_UNITS}, "site")
    with refused(tx("estimate.tessar.kijima_type_must_be")):
        ts.fit_tessar_covariate(COV_UNITS, {}, "site", "2")


@pytest.mark.parametrize("bad", [math.nan, math.inf, "-inf", "nan"])
def test_non_finite_covariate_is_refused_by_name(bad):
    x = dict(COV_X)
    unit = list(COV_UNITS)[4]
    x[unit] = bad
    with refused(tx("tessar.cov_not_finite").format(name="site", u=unit)):
        ts.fit_tessar_covariate(COV_UNITS, x, "site")


def test_covariate_fit_of_a_large_fleet_stops_at_its_optimum():
    # 1,000 units: the likelihood is near -3.2e4 and rounds in steps of some
    # 1e-11, above the stated fatol 1e-12; floored, the six searches end at
    # their optimum (122,973 likelihood passes before, here some 3,700).
    units = draw_fleet(1000, 2.0, 100.0, 0.5, "I", seed=1, horizon=330.0)
    x = {k: float(i % 2) for i, k in enumerate(units)}
    before = ts._data_passes()
    cov = ts.fit_tessar_covariate(units, x, "site")
    assert ts._data_passes() - before < 20000
    fleet = ts._prepare(units)
    xv = np.array(list(x.values()))

    def ll(beta, eta, a, b):
        return ts._loglik_units(fleet, beta, eta, expit(a + b * xv), "I")

    assert ll(cov.beta, cov.eta, cov.a, cov.b) == pytest.approx(cov.ll_cov, abs=1e-9)
    for step in np.eye(4) * 1e-4:
        for sign in (1.0, -1.0):
            d = sign * step
            assert ll(cov.beta * math.exp(d[0]), cov.eta * math.exp(d[1]), cov.a + d[2], cov.b + d[3]) < cov.ll_cov


def test_best_of_and_expit():
    calls = []

    def f(x):
        calls.append(len(x))
        return float((x[0] - 1.0) ** 2 + (x[1] + 2.0) ** 2)

    x, fx = ts._best_of(f, [[0.0, 0.0], [5.0, 5.0]])
    assert x == pytest.approx([1.0, -2.0], abs=1e-6) and fx < 1e-12
    with refused(ts.GATE_NONCONV):
        ts._best_of(lambda v: 1e12, [[0.0, 0.0]])
    with refused(ts.GATE_NONCONV):
        ts._best_of(f, [])

    def polish_fails(v):
        if len(calls) > 400:
            raise ValueError("outside the domain")
        calls.append(1)
        return float(v[0] ** 2)

    calls.clear()
    x, fx = ts._best_of(polish_fails, [[3.0]])
    assert fx < 1e-8
    assert ts._expit(0.0) == 0.5 and type(ts._expit(2)) is float
    np.testing.assert_array_equal(ts._expit([[-1.0, 3.0]]), expit(np.array([[-1.0, 3.0]])))
