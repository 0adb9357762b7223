"""Virtual-age module: the gamma-process life law, the walk routines with
their event budget, and the block model."""
import dataclasses
import math
import re
import warnings

import mpmath
import numpy as np
import pytest
from scipy import optimize as so
from scipy import special
from tessar_oracles import walk_recipe as recipe

import quorvel.estimate.tessar as ts
from quorvel.estimate.durnop import renewal_function
from quorvel.text import tx

CAP = 8_000_000


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# ---- the gamma-process life law ----

def test_gamma_life_figures():
    g = ts.GammaLife(1, 1, 1)
    assert (g.kind, g.v, g.beta) == ("felgor", 1.0, 1.0) and type(g.v) is float
    assert g.reliability(1.0) == pytest.approx(0.6321205588285577, rel=1e-15)
    assert g.cdf(1.0) == pytest.approx(math.exp(-1.0), rel=1e-15)
    assert g.cum_hazard(1.0) == pytest.approx(0.45867514538708193, rel=1e-15)
    assert g.reliability(2.0) == pytest.approx(1 - 2 * math.exp(-1), rel=1e-12)
    assert g.cum_hazard(2.0) == pytest.approx(1.3308933, abs=5e-8)
    # the values are scipy's: P and, where P > 1/2, -log1p(-Q)
    t = np.array([0.3, 1.0, 2.5, 7.0])
    a = 1.0 * t ** 1.0
    p, q = special.gammainc(a, 1.0), special.gammaincc(a, 1.0)
    np.testing.assert_array_equal(g.reliability(t), p)
    np.testing.assert_array_equal(g.cdf(t), q)
    np.testing.assert_allclose(g.cum_hazard(t), np.where(p > 0.5, -np.log1p(-q), -np.log(p)), rtol=1e-15)


def test_gamma_life_result_forms_and_edges():
    g = ts.GammaLife(0.8, 2.0, 3.0, 1.3)
    assert type(g.reliability(2)) is float and type(g.cum_hazard(np.array(2.0))) is float
    assert g.reliability([[1.0, 2.0]]).shape == (1, 2) and g.cdf(np.arange(3.0)).dtype == np.float64
    for t in (0.0, -5.0):
        assert (g.reliability(t), g.cdf(t), g.cum_hazard(t)) == (1.0, 0.0, 0.0)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert (g.reliability(math.inf), g.cdf(math.inf), g.cum_hazard(math.inf)) == (0.0, 1.0, math.inf)
    np.testing.assert_array_equal(g._a([1.0, -2.0, 4.0]), 0.8 * np.array([1.0, 0.0, 4.0]) ** 1.3)
    assert g._a(2.0).shape == ()
    assert g.conditional_draw([], []).shape == (0,)
    assert g.label() == tx("tessar.fwd.source_gamma").format(v=0.8, u=2.0, d=3.0)


@pytest.mark.parametrize("pos", range(4))
@pytest.mark.parametrize("bad", [True, "2", math.nan, math.inf, 0, -1, None, np.int64(0), np.float32("nan"),
                                 np.bool_(True)])
def test_gamma_life_refuses_bad_parameters(pos, bad):
    args = [1.0, 1.0, 1.0, 1.0]
    args[pos] = bad
    with refused(ts.GATE_SHAPE_SCALE):
        ts.GammaLife(*args)


def test_gamma_life_mean_is_kept_and_matches_mpmath():
    g = ts.GammaLife(0.5, 1.5, 2.0, 1.2)
    assert g._mean is None
    m = g.mean()
    assert g._mean == m and g.mean() is not None and g.mean() == m
    mpmath.mp.dps = 30
    ud = mpmath.mpf(1.5) * 2.0
    ref = mpmath.quad(lambda t: mpmath.gammainc(0.5 * t ** 1.2, 0, ud, regularized=True), [0, 5, 20, 80, mpmath.inf])
    assert m == pytest.approx(float(ref), rel=1e-7)
    assert ts.GammaLife(2, 1, 1).v == 2.0


@pytest.mark.parametrize("args", [
    (1, 1, 5, 1e-3),  # the shape t^0.001 keeps R above 1e-12 beyond the largest double
    (1, 1e300, 1e300),  # u d overflows: R is 1 at every age
])
def test_gamma_life_mean_beyond_every_double_is_infinite(args):
    g = ts.GammaLife(*args)
    assert g.mean() == math.inf and g._mean == math.inf
    # the event budget reads the mean: an infinite one adds one failure a history
    ts._budget_check(None, None, [100.0], 10, life=g)


def test_conditional_draw_of_a_law_without_finite_mean():
    # The bracket cannot start at an infinite mean; it grows from 1 h instead.
    h = ts.GammaLife(1, 1, 5, 1e-3)
    x = h.conditional_draw(np.array([0.0, 0.0]), np.array([0.01, 0.03]))
    for xi, ei in zip(x, (0.01, 0.03)):
        assert math.isfinite(xi) and h.cum_hazard(xi) == pytest.approx(ei, rel=1e-9)


def test_conditional_draw_solves_the_hazard_equation():
    g = ts.GammaLife(0.5, 1.5, 2.0, 1.2)
    v = np.array([0.0, 1.0, 3.5, 10.0, 25.0])
    e = np.array([0.3, 1.2, 0.01, 2.5, 0.7])
    x = g.conditional_draw(v, e)
    for vi, ei, xi in zip(v, e, x):
        ref = so.brentq(lambda y: g.cum_hazard(vi + y) - g.cum_hazard(vi) - ei, 0.0, 1e4, xtol=1e-14)
        assert xi == pytest.approx(ref, rel=1e-9)
    # e = 0 from age 0: no bracket growth, every halving keeps the lower half
    zero = g.conditional_draw(np.zeros(5), np.zeros(5))
    np.testing.assert_array_equal(zero, np.full(5, max(g.mean(), 1.0) * 2.0 ** -61))


def test_renewal_function_takes_the_gamma_law():
    g = ts.GammaLife(0.5, 1.5, 2.0, 1.2)
    m = renewal_function(g, 30.0)
    assert 0.0 < m < 30.0 / g.mean() + 2
    np.testing.assert_array_equal(ts._exact_counts(None, None, 0.0, [0.0, 30.0], life=g), [0.0, m])


# ---- the routines of the walk ----

@pytest.mark.parametrize("q,route", [(0.0, "renewal"), (0, "renewal"), (1.0, "H(T)"), (1, "H(T)"),
                                     (0.5, "simulation"), (1e-12, "simulation"), (0.999999, "simulation"),
                                     (math.nan, "simulation")])
def test_route(q, route):
    assert ts._route(q) == route


def test_cum_hazard_model_and_exact_counts():
    for beta in (0.5, 1.0, 3.0):
        assert ts._cum_hazard(250.0, beta, 250.0) == 1.0 and ts._cum_hazard(0.0, beta, 250.0) == 0.0
    assert ts._cum_hazard(50.0, 1.0, 200.0) == 0.25
    np.testing.assert_array_equal(ts._cum_hazard(np.array([[0.0, 100.0]]), 2.0, 100.0), [[0.0, 1.0]])
    m = ts._weibull_model(2, 100)
    assert (m.kind, m.params, m.shape) == ("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    assert type(m.params["beta"]) is float and m.cov is None and m.ci == {}
    np.testing.assert_array_equal(ts._exact_counts(2.0, 100.0, 1.0, [0.0, 100.0]), [0.0, 1.0])
    np.testing.assert_array_equal(ts._exact_counts(2.0, 100.0, 0.5, [50.0, 100.0]), [0.25, 1.0])
    got = ts._exact_counts(2.0, 100.0, 0.0, [0.0, 100.0, 250.0])
    assert got[0] == 0.0
    assert list(got[1:]) == [renewal_function(ts._weibull_model(2.0, 100.0), t) for t in (100.0, 250.0)]


def test_budget_check():
    ts._budget_check(1.0, 1000.0, [999_000.0], 2000)
    ts._budget_check(1.0, 1000.0, [], 10**9)
    with pytest.raises(ts.SimBudgetExceeded) as err:
        ts._budget_check(1.0, 1000.0, [1_000_000.0], 2000)
    assert err.value.args == (tx("estimate.tessar.simulation_skipped_expected_simulated").format(2002000.0, 2000000),)
    # a wear-out unit is bounded by H(T): 2000 * (1000/100)^2 = 200,000 per walk
    ts._budget_check(2.0, 100.0, [1000.0] * 10, 2000)
    with pytest.raises(ts.SimBudgetExceeded):
        ts._budget_check(2.0, 100.0, [1000.0] * 11, 2000)
    g = ts.GammaLife(1.0, 1.0, 1.0)
    with pytest.raises(ts.SimBudgetExceeded):
        ts._budget_check(None, None, [2000.0], 2000, life=g)


WALKS = [
    (2.0, 100.0, 0.5, "I", 400.0, None, None),
    (2.0, 100.0, 0.5, "II", 400.0, None, None),
    (1.7, 80.0, 0.3, "II", 500.0, 20.0, None),
    (0.8, 120.0, 0.7, "I", 600.0, 35.0, None),
    (None, None, 0.4, "I", 12.0, None, (0.5, 1.5, 2.0, 1.2)),
    (None, None, 0.6, "II", 12.0, 1.5, (0.5, 1.5, 2.0, 1.2)),
]


@pytest.mark.parametrize("beta,eta,q,kijima,horizon,mttr,gamma", WALKS)
def test_walk_against_the_numpy_recipe(beta, eta, q, kijima, horizon, mttr, gamma):
    life = ts.GammaLife(*gamma) if gamma else None
    times = list(np.linspace(0.0, horizon, 9)) + [horizon * 0.95]
    times = sorted(times)[:-1]  # the last time before the horizon: late failures are in n_end only
    n = 400 if gamma else 2000
    ss = np.random.SeedSequence(77).spawn(3)[1]
    got = ts._simulate(beta, eta, q, kijima, horizon, times, n, ss, mttr, CAP, life=life)
    ref = recipe(beta, eta, q, kijima, horizon, times, n, ss, mttr, CAP, life=life)
    for a, b in zip(got, ref):
        np.testing.assert_allclose(a, b, rtol=1e-12, atol=1e-9)
    np.testing.assert_array_equal(got[1], ref[1])
    again = ts._simulate(beta, eta, q, kijima, horizon, times, n, ss, mttr, CAP, life=life)
    for a, b in zip(got, again):
        np.testing.assert_array_equal(a, b)
    if mttr is None:
        assert not got[2].any()
    else:
        assert got[1].max() <= horizon // mttr + 1
    assert got[0][-1] <= got[1].mean()


def test_walk_cap_and_short_horizon():
    ss = np.random.SeedSequence(3)
    with pytest.raises(ts.SimBudgetExceeded) as err:
        ts._simulate(2.0, 100.0, 0.5, "I", 300.0, [300.0], 50, ss, None, 0)
    assert str(err.value) == tx("estimate.tessar.simulation_halted_the_walk").format(0, 2000000)
    # no failure inside the horizon: one sweep of n_hist uniforms
    rng = np.random.default_rng(np.random.SeedSequence(3))
    mean, n_end, down = ts._simulate(2.0, 1e9, 0.5, "I", 1e-3, [1e-3], 50, np.random.SeedSequence(3), None, 0)
    assert not mean.any() and not n_end.any()
    # the first lives are eta * E^(1/beta) from the walk's uniforms
    u = rng.random(50)
    first = 1e9 * (-np.log1p(-u)) ** 0.5
    assert (first > 1e-3).all()


def test_walk_at_the_boundaries_matches_the_exact_arms():
    n, T = 4000, 300.0
    ss = np.random.SeedSequence(11).spawn(2)
    m0, e0, _d = ts._simulate(2.0, 100.0, 0.0, "I", T, [T], n, ss[0], None, CAP)
    se0 = e0.std() / math.sqrt(n)
    assert abs(m0[-1] - renewal_function(ts._weibull_model(2.0, 100.0), T)) < 5 * se0
    m1, e1, _d = ts._simulate(2.0, 100.0, 1.0, "II", T, [T], n, ss[1], None, CAP)
    assert abs(m1[-1] - (T / 100.0) ** 2) < 5 * e1.std() / math.sqrt(n)
    # q = 1: both types walk the same
    a = ts._simulate(2.0, 100.0, 1.0, "I", T, [T], 500, ss[1], None, CAP)
    b = ts._simulate(2.0, 100.0, 1.0, "II", T, [T], 500, ss[1], None, CAP)
    np.testing.assert_array_equal(a[1], b[1])


def test_walk_limits():
    ss = np.random.SeedSequence(1)
    with refused(tx("estimate.tessar.walk_too_many_histories").format(8000000)):
        ts._simulate(2.0, 100.0, 0.5, "I", 300.0, [300.0], 8_000_001, ss, None, CAP)
    with refused(tx("estimate.tessar.walk_cap_too_large").format(8000000)):
        ts._simulate(2.0, 100.0, 0.5, "I", math.inf, [300.0], 10, ss, None, 10**12)


# ---- the block model ----

def test_block_model():
    m = ts.TessarBlockModel(2.0, 100.0, 0.5)
    assert (m.kijima, m.kind) == ("I", "tessar")
    assert m.label() == tx("estimate.tessar.tessar_kijima_f_f").format("I", 2.0, 100.0, 0.5)
    assert m.reliability(0.0) == m.reliability(-5.0) == 1.0
    assert m.reliability(100.0) == 0.36787944117144233
    assert m.reliability(1e6) == math.exp(-700.0) == 9.85967654375977e-305
    c0, c3 = m.conditional(0.0), m.conditional(-3.0)
    assert c0 == c3 and c0.v == 0.0 and hash(c0) == hash(c3)
    for x in (1.0, 55.5, 240.0):
        assert c0.reliability(x) == m.reliability(x)
        assert m.conditional(50.0).reliability(x) < m.reliability(x)
    assert c0.reliability(0.0) == c0.reliability(-1.0) == 1.0
    one = ts.TessarBlockModel(1.0, 100.0, 0.5)
    assert one.conditional(70.0).reliability(30.0) == pytest.approx(one.reliability(30.0), rel=1e-15)
    two = ts.TessarBlockModel(2.0, 100.0, 0.5, "II")
    assert (m.advance(10.0, 5.0), two.advance(10.0, 5.0)) == (12.5, 7.5)
    assert (m.advance(10.0, -3.0), two.advance(10.0, -3.0)) == (10.0, 5.0)
    assert ts.TessarBlockModel(2.0, 100.0, 0.0, "II").advance(10.0, 5.0) == 0.0
    assert ts.TessarBlockModel(2.0, 100.0, 0.0, "I").advance(10.0, 5.0) == 10.0
    for kij in ("I", "II"):
        assert ts.TessarBlockModel(2.0, 100.0, 1.0, kij).advance(10.0, 5.0) == 15.0
    for kij in ("ii", "2", "III"):
        assert ts.TessarBlockModel(2.0, 100.0, 0.5, kij).advance(10.0, 5.0) == 12.5
    assert ts.TessarBlockModel(2.0, 100.0, 0.5) == m and hash(ts.TessarBlockModel(2.0, 100.0, 0.5)) == hash(m)
    with pytest.raises(dataclasses.FrozenInstanceError):
        m.q = 0.1
    with pytest.raises(TypeError):
        m.reliability(np.array([1.0, 2.0]))


@pytest.mark.parametrize("beta, eta, v, x", [
    (6.0, 100.0, 1e5, 1.7e-14),  # x below the spacing of v: v + x is v, and R was 1.0 for 0.36
    (3.0, 100.0, 1e5, 3.3e-5),   # H(v) = 1e9: the difference kept 7 digits
    (2.0, 1e4, 1e8, 50.0),       # R = e^-100 from H(v) = 1e8
    (2.0, 100.0, 50.0, 50.0),    # before eta: the difference as it stands
])
def test_remaining_life_far_past_eta_keeps_its_digits(beta, eta, v, x):
    with mpmath.workdps(50):
        dh = ((mpmath.mpf(v) + mpmath.mpf(x)) / eta) ** beta - (mpmath.mpf(v) / eta) ** beta
        ref = float(mpmath.exp(-dh))
    assert ts.TessarBlockModel(beta, eta, 0.5).conditional(v).reliability(x) == pytest.approx(ref, rel=1e-12, abs=0)


def test_long_walks_answer_ctrl_c(keyboard_interrupt_after):
    import time

    g = ts.GammaLife(1.0, 1.0, 1.0)
    start = time.thread_time()
    with keyboard_interrupt_after(0.2), pytest.raises(KeyboardInterrupt):
        ts._simulate(None, None, 0.5, "I", 50.0, [50.0], 20000, np.random.SeedSequence(1), None, CAP, life=g)
    assert time.thread_time() - start < 3.0
    from tessar_oracles import draw_fleet
    big = draw_fleet(1500, 2.0, 100.0, 0.5, "I", seed=2, horizon=400.0)
    start = time.thread_time()
    with keyboard_interrupt_after(0.05), pytest.raises(KeyboardInterrupt):
        ts.bayes_q(big)
    assert time.thread_time() - start < 3.0


@pytest.mark.parametrize("c", [1e3, 1e5, 1e8, 1e300])
def test_gamma_life_of_a_short_life_on_its_own_scale(c):
    # With beta = 1, R(t) = P(v t, u d): multiplying v by c divides every
    # time by c, so the mean and every drawn time must be c times smaller.
    # The range of the mean started at 1 h and integrated a life of 1e-5 h
    # to 0.0; the draws' bracket started at 1 h and resolved no life below
    # 2**-61 h.
    base, fast = ts.GammaLife(1.0, 1.0, 1.0), ts.GammaLife(c, 1.0, 1.0)
    assert fast.mean() == pytest.approx(base.mean() / c, rel=1e-9, abs=0)
    v = np.array([0.0, 0.5, 2.0])
    e = np.array([0.3, 1.2, 0.01])
    np.testing.assert_allclose(fast.conditional_draw(v / c, e), base.conditional_draw(v, e) / c, rtol=1e-9, atol=0)
