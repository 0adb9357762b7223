"""Virtual-age module: the fit check and the forward overhaul card."""
import dataclasses
import math
import re

import numpy as np
import pytest
from tessar_oracles import draw_fleet, walk_recipe

import quorvel.estimate.tessar as ts
from quorvel.estimate.durnop import renewal_function
from quorvel.text import tx

CAP = 8_000_000
HIST = "estimate.tessar.histories_per_unit_must"


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


INTERIOR = draw_fleet(5, 2.0, 100.0, 0.5, "I", seed=7, horizon=450.0)
INTERIOR["late"] = ([120.0, 260.0], 300.0)
INTERIOR["idle"] = ([], 200.0)
WEAROUT = draw_fleet(6, 2.5, 100.0, 1.0, "II", seed=1, horizon=300.0)
RENEWAL = draw_fleet(12, 2.0, 100.0, 0.0, "I", seed=15, horizon=400.0)


@pytest.fixture(scope="module")
def interior_fit():
    fit = ts.fit_tessar(INTERIOR, "I")
    assert fit.boundary is None
    return fit


def expected_grid(units):
    ends = [float(e) for _t, e in units.values()]
    events = [float(t) for times, _e in units.values() for t in times]
    return np.unique(np.concatenate([np.linspace(0.0, max(ends), 201), ends, events]))


def test_fit_check_on_a_boundary_fit():
    fit = ts.fit_tessar(WEAROUT, "II")
    assert fit.boundary == "1"
    c = ts.fit_check(fit, 50, 3)
    assert c.route_fit == "H(T)" and c.se_fit == 0.0
    assert c.expected_fit == c.expected_minimal and c.total_fit == c.total_minimal
    assert c.total_minimal == pytest.approx(sum((e / fit.eta) ** fit.beta for _t, e in WEAROUT.values()), rel=1e-14)
    np.testing.assert_array_equal(c.grid_t, expected_grid(WEAROUT))
    assert c.expected_renewal[0] == c.expected_minimal[0] == 0.0
    for curve, total in ((c.expected_fit, c.total_fit), (c.expected_renewal, c.total_renewal),
                         (c.expected_minimal, c.total_minimal)):
        assert curve[-1] == total
    assert c.observed[-1] == c.observed_total == sum(len(t) for t, _e in WEAROUT.values())
    assert all(v[2] == 0.0 for v in c.per_unit.values())
    events = sorted(t for times, _e in WEAROUT.values() for t in times)
    for g, obs in list(zip(c.grid_t, c.observed))[::17]:
        assert obs == sum(1 for t in events if t <= g)
    assert (c.n_hist, c.seed, c.seed_line) == (50, 3, ts.SEED_LINE.format(seed=3, n=50))
    renewal = ts.fit_check(ts.fit_tessar(RENEWAL, "I"), 2, 0)
    assert renewal.route_fit == "renewal" and renewal.expected_fit == renewal.expected_renewal


def test_fit_check_on_an_interior_fit(interior_fit):
    fit = interior_fit
    n = 300
    c = ts.fit_check(fit, n, 99)
    assert c.route_fit == "simulation"
    grid = expected_grid(INTERIOR)
    np.testing.assert_array_equal(c.grid_t, grid)
    children = np.random.SeedSequence(99).spawn(len(INTERIOR))
    model = ts._weibull_model(fit.beta, fit.eta)
    var = 0.0
    fitted, renewal, minimal = np.zeros(len(grid)), np.zeros(len(grid)), np.zeros(len(grid))
    for i, (uid, (times, end)) in enumerate(INTERIOR.items()):
        mask = grid <= end
        mean, n_end, _down = walk_recipe(fit.beta, fit.eta, fit.q, "I", end, grid[mask], n, children[i], None, CAP)
        T, F_T, s, M_T, H_T = c.per_unit[uid]
        assert T == end and F_T == pytest.approx(n_end.mean(), rel=1e-12) and s == pytest.approx(n_end.std(), rel=1e-12)
        assert M_T == renewal_function(model, end) and H_T == (end / fit.eta) ** fit.beta
        curve = np.full(len(grid), n_end.mean())
        curve[mask] = mean
        curve[grid == end] = n_end.mean()
        fitted += curve
        var += s * s
        # the renewal curve: 41 solves on [0, end] interpolated, M(end) from the end on
        sub = np.linspace(0.0, end, 41)
        ren = np.interp(np.minimum(grid, end), sub, [renewal_function(model, float(x)) for x in sub])
        ren[grid >= end] = M_T
        renewal += ren
        minimal += (np.minimum(grid, end) / fit.eta) ** fit.beta
    fitted[-1], renewal[-1], minimal[-1] = c.total_fit, c.total_renewal, c.total_minimal
    np.testing.assert_allclose(c.expected_fit, fitted, rtol=1e-12)
    np.testing.assert_allclose(c.expected_renewal, renewal, rtol=1e-12)
    np.testing.assert_allclose(c.expected_minimal, minimal, rtol=1e-12)
    assert c.se_fit == pytest.approx(math.sqrt(var / n), rel=1e-12)
    assert c.total_fit == pytest.approx(sum(v[1] for v in c.per_unit.values()), rel=1e-14)
    # past a unit's end its share of every curve is constant; the unit without
    # events adds expectations but no observed failure
    assert c.per_unit["idle"][4] == (200.0 / fit.eta) ** fit.beta
    assert c.observed[-1] == c.observed_total == sum(len(t) for t, _e in INTERIOR.values())


def test_fit_check_reproducible_and_seeded_by_position(interior_fit):
    fit = interior_fit
    a = ts.fit_check(fit, 100, 5)
    assert ts.fit_check(fit, 100, 5) == a
    other = ts.fit_check(fit, 100, 6)
    assert (other.expected_renewal, other.total_minimal, other.grid_t) == (a.expected_renewal, a.total_minimal,
                                                                            a.grid_t)
    assert other.total_fit != a.total_fit and other.seed_line != a.seed_line
    reordered = dict(reversed(list(INTERIOR.items())))
    r = ts.fit_check(dataclasses.replace(fit, units=reordered), 100, 5)
    assert list(r.per_unit) == list(reordered)
    for uid in INTERIOR:
        assert r.per_unit[uid][3:] == a.per_unit[uid][3:]
    last, first = list(INTERIOR)[-2], list(INTERIOR)[0]
    assert r.per_unit[first][1] != a.per_unit[first][1] or r.per_unit[last][1] != a.per_unit[last][1]


@pytest.mark.parametrize("n_hist", [1, 1.5, True, "2000", np.int64(1), np.float64(2000.0), np.bool_(True), None])
def test_fit_check_refuses_histories(interior_fit, n_hist):
    with refused(tx(HIST)):
        ts.fit_check(interior_fit, n_hist)


def test_fit_check_budget_only_on_the_walk(interior_fit):
    big = dataclasses.replace(interior_fit, eta=10.0)  # H(end) in the thousands per unit
    with pytest.raises(ts.SimBudgetExceeded):
        ts.fit_check(big, 2000)
    for q in (0.0, 1.0):
        assert ts.fit_check(dataclasses.replace(big, q=q), 2000).route_fit in ("renewal", "H(T)")
    with pytest.raises(ValueError):  # numpy's own refusal of a negative seed
        ts.fit_check(dataclasses.replace(big, q=1.0), 2000, -1)


@pytest.mark.parametrize("change,text", [
    ({"units": {"a": ([10.0, 5.0], 20.0), "b": ([1.0, 2.0], 3.0)}}, "order"),
    ({"units": {"a": ([10.0, 15.0], 12.0), "b": ([1.0, 2.0], 3.0)}}, "end"),
    ({"beta": -1.0}, "estimate.tessar.shape_and_scale_must"),
    ({"eta": math.nan}, "estimate.tessar.shape_and_scale_must"),
    ({"beta": math.inf}, "estimate.tessar.shape_and_scale_must"),
    ({"q": 1.5}, "estimate.tessar.restoration_q_must_be"),
    ({"q": math.nan}, "estimate.tessar.restoration_q_must_be"),
    ({"kijima": "III"}, "estimate.tessar.kijima_type_must_be"),
])
def test_fit_check_refuses_an_edited_record(interior_fit, change, text):
    bad = dataclasses.replace(interior_fit, **change)
    if text == "order":
        want = ts.GATE_ORDER.format(u="a", r=2)
    elif text == "end":
        want = ts.GATE_OBS_END.format(u="a")
    else:
        want = tx(text)
    with refused(want):
        ts.fit_check(bad, 100)


# ---- forward card ----

def test_forward_card_exact_arms():
    c = ts.forward_card(2.0, 100.0, 1, 1e6)  # huge, but exact: no walk, no budget
    assert (c.route, c.grid_route, c.sd, c.se, c.availability, c.grid) == ("H(T)", "H(T)", None, None, None, [])
    assert c.expected_failures == (1e6 / 100.0) ** 2.0
    for f in ("t_star", "rate_star", "rate0", "pays", "forward_string", "mttr", "cf", "co", "life_label"):
        assert getattr(c, f) is None
    r = ts.forward_card(2.0, 100.0, 0.0, 500.0)
    assert r.route == "renewal" and r.expected_failures == renewal_function(ts._weibull_model(2.0, 100.0), 500.0)
    assert ts.forward_card(2.0, 100.0, 0.0, 500.0, n_units=7).fleet_expected == 7 * r.expected_failures


@pytest.mark.parametrize("beta, eta, horizon", [(2.0, 1e7, 8.77e-5), (2.0, 1e7, 1.0 / 3600.0), (1.5, 1e9, 1.0),
                                                 (3.0, 1e5, 0.01)])
def test_forward_card_renewal_arm_at_tiny_horizons(beta, eta, horizon):
    # q = 0: M(T), which is F(T) = -expm1(-(T/eta)^beta) to 13 digits where F
    # is below 1e-13 (the convolution terms are of order F^2); 1 - R gave 0
    want = -math.expm1(-((horizon / eta) ** beta))
    assert 0.0 < want < 1e-13
    c = ts.forward_card(beta, eta, 0.0, horizon)
    assert c.route == "renewal" and c.expected_failures == pytest.approx(want, rel=1e-12, abs=0.0)


@pytest.mark.parametrize("eta,cf,co,horizon", [
    # a machine far from wear-out: both rates once read 0.0000
    (1e6, 1e4, 0.01, 5000.0), (1e5, 1000.0, 1.0, 2000.0), (1e7, 1.0, 1e-9, 1000.0),
])
def test_forward_verdict_shows_its_rates_apart(eta, cf, co, horizon):
    c = ts.forward_card(3.0, eta, 1.0, horizon, cf=cf, co=co)
    rate, rate0 = (float(x) for x in re.findall(r"(\d+\.\d+) ", c.forward_string)[-2:])
    decimals = len(re.findall(r"(\d+\.\d+) ", c.forward_string)[-1].split(".")[1])
    assert decimals >= 4 and rate > 0.0 and rate0 > 0.0 and (rate < rate0) == c.pays and rate != rate0
    assert rate == pytest.approx(c.rate_star, abs=0.5 * 10.0**-decimals)
    assert rate0 == pytest.approx(c.rate0, abs=0.5 * 10.0**-decimals)


def test_forward_card_costs_from_closed_forms():
    beta, eta, cf, co = 2.0, 400.0, 100.0, 250.0
    c = ts.forward_card(beta, eta, 1.0, 1100.0, cf=cf, co=co)
    Ts = [250.0, 500.0, 750.0, 1000.0]
    rows = [(T, (T / eta) ** beta, (co + cf * (T / eta) ** beta) / T) for T in Ts]
    assert [r[0] for r in c.grid] == Ts
    np.testing.assert_allclose(np.array(c.grid), np.array(rows), rtol=1e-14)
    best = min(rows, key=lambda r: (r[2], r[0]))
    rate0 = cf * (1100.0 / eta) ** beta / 1100.0
    assert (c.t_star, c.rate_star) == (best[0], best[2]) and c.rate0 == pytest.approx(rate0, rel=1e-14)
    assert c.pays == (best[2] < rate0)
    text = ts.FORWARD_POSITIVE if c.pays else ts.FORWARD_NOPAY
    assert c.forward_string == text.format(T=f"{best[0]:,.0f}", rate=f"{best[2]:.4f}", rate0=f"{c.rate0:.4f}")
    one = ts.forward_card(beta, eta, 1.0, 250.0, cf=cf, co=co)
    assert [r[0] for r in one.grid] == [250.0] and one.t_star == 250.0
    big = ts.forward_card(beta, 30000.0, 1.0, 4000.0, cf=1.0, co=1e6)
    assert not big.pays and big.forward_string.startswith(ts.FORWARD_NOPAY.split("{")[0])
    assert ts.forward_card(beta, eta, 1.0, 1250.0, cf=cf, co=co).forward_string.count("1,250") <= 1


def test_forward_card_walks_against_the_recipe():
    kw = dict(cf=50.0, co=400.0, n_hist=500, seed=42)
    plain = ts.forward_card(1.8, 120.0, 0.4, 1000.0, "II", **kw)
    with_mttr = ts.forward_card(1.8, 120.0, 0.4, 1000.0, "II", mttr=15.0, **kw)
    assert plain.grid == with_mttr.grid and plain.t_star == with_mttr.t_star
    child = np.random.SeedSequence(42).spawn(2)
    times = [250.0, 500.0, 750.0, 1000.0]
    mean, n_end, _d = walk_recipe(1.8, 120.0, 0.4, "II", 1000.0, times, 500, child[0], None, CAP)
    np.testing.assert_allclose([r[1] for r in plain.grid], list(mean[:-1]) + [n_end.mean()], rtol=1e-12)
    assert plain.expected_failures == pytest.approx(n_end.mean(), rel=1e-12)
    assert plain.sd == pytest.approx(n_end.std(), rel=1e-12) and plain.se == plain.sd / math.sqrt(500)
    _m, n_cal, down = walk_recipe(1.8, 120.0, 0.4, "II", 1000.0, [1000.0], 500, child[1], 15.0, CAP)
    assert with_mttr.route == "simulation" and with_mttr.grid_route == "simulation"
    assert with_mttr.expected_failures == pytest.approx(n_cal.mean(), rel=1e-12)
    assert with_mttr.availability == pytest.approx(np.mean(1.0 - down / 1000.0), rel=1e-12)
    assert with_mttr.rate0 == pytest.approx(50.0 * n_cal.mean() / 1000.0, rel=1e-12)
    # an MTTR on an exact arm: the calendar walk still runs
    e = ts.forward_card(1.8, 120.0, 0.0, 1000.0, mttr=15.0, n_hist=200)
    assert (e.route, e.grid_route) == ("simulation", "renewal") and e.availability < 1.0
    assert ts.forward_card(1.8, 120.0, 0.4, 1000.0, "II", **kw) == plain


def test_forward_card_gamma_law():
    g = ts.GammaLife(1.0, 1.0, 1.0)
    c = ts.forward_card(None, "not read", 1.0, 3.0, life=g)
    assert math.isnan(c.beta) and math.isnan(c.eta) and c.life_label == g.label()
    assert c.expected_failures == g.cum_hazard(3.0)
    r = ts.forward_card(None, None, 0.0, 3.0, life=g)
    assert r.expected_failures == renewal_function(g, 3.0)
    s = ts.forward_card(None, None, 0.5, 3.0, life=g, n_hist=100, seed=9)
    mean, n_end, _d = walk_recipe(None, None, 0.5, "I", 3.0, [3.0], 100, np.random.SeedSequence(9).spawn(2)[0],
                                  None, CAP, life=g)
    assert s.expected_failures == pytest.approx(n_end.mean(), rel=1e-12)


GOOD = dict(beta=2.0, eta=100.0, q=0.5, horizon=1000.0)
CARD_GATES = [
    ({"kijima": "i", "beta": -1.0, "q": 7}, "estimate.tessar.kijima_type_must_be"),
    ({"beta": 0, "q": 7}, "estimate.tessar.shape_and_scale_must"),
    ({"eta": True}, "estimate.tessar.shape_and_scale_must"),
    ({"eta": "100"}, "estimate.tessar.shape_and_scale_must"),
    ({"q": 1.0000001}, "estimate.tessar.restoration_q_must_be"),
    ({"q": math.nan}, "estimate.tessar.restoration_q_must_be"),
    ({"q": True}, "estimate.tessar.restoration_q_must_be"),
    ({"horizon": 0.0}, "estimate.tessar.horizon_must_be_a"),
    ({"horizon": math.inf}, "estimate.tessar.horizon_must_be_a"),
    ({"mttr": 0.0}, "estimate.tessar.mttr_must_be_a"),
    ({"cf": 10.0}, "estimate.tessar.costs_must_be_numbers"),
    ({"co": 10.0}, "estimate.tessar.costs_must_be_numbers"),
    ({"cf": 10.0, "co": 0.0}, "estimate.tessar.costs_must_be_numbers"),
    ({"n_units": 0}, "estimate.tessar.number_of_units_must"),
    ({"n_units": True}, "estimate.tessar.number_of_units_must"),
    ({"n_units": 2.0}, "estimate.tessar.number_of_units_must"),
    ({"n_hist": 1}, HIST),
    ({"n_hist": True}, HIST),
    ({"cf": 1.0, "co": 1.0, "horizon": 249.9}, "estimate.tessar.horizon_must_be_at"),
]


@pytest.mark.parametrize("change,key", CARD_GATES)
def test_forward_card_gates(change, key):
    with refused(tx(key)):
        ts.forward_card(**{**GOOD, **change})


def test_forward_card_limits():
    assert len(ts.forward_card(2.0, 1e5, 1.0, 2_500_000.0, cf=1.0, co=1.0).grid) == 10_000
    with refused(tx("estimate.tessar.overhaul_grid_too_long").format(max=2_500_000.0)):
        ts.forward_card(2.0, 100.0, 0.0, 2_500_001.0, cf=1.0, co=1.0)
    assert ts.forward_card(2.0, 1e5, 1.0, 1e9).grid == []  # without costs nothing changes
    with pytest.raises(ts.SimBudgetExceeded):
        ts.forward_card(2.0, 100.0, 0.5, 1e5)
    with pytest.raises(ValueError):
        ts.forward_card(2.0, 100.0, 1.0, 100.0, seed=-1)
    assert ts.forward_card(2.0, 100.0, 1.0, 100.0, n_hist=2).n_hist == 2


@pytest.mark.parametrize("beta, eta, q, horizon, units", [
    (2.0, 1e5, 1.0, 1e300, 1),           # (T/eta)**beta = 1e590
    (50.0, 1e-3, 1.0, 2_500_000.0, 1),   # the same on the overhaul grid's last row
    (2.0, 1e5, 1.0, 1e154, 2**53),       # one unit's 1e298 is a float, the fleet's is not
])
def test_forward_card_refuses_expectations_past_the_floats(beta, eta, q, horizon, units):
    costs = {"cf": 1.0, "co": 1.0} if horizon <= 2_500_000.0 else {}
    with refused(tx("estimate.tessar.expected_failures_beyond_floats").format(horizon=horizon)):
        ts.forward_card(beta, eta, q, horizon, n_units=units, **costs)
    # far short of the floats' end the exact arm still answers
    assert ts.forward_card(2.0, 1e5, 1.0, 1e150).expected_failures == pytest.approx(1e290, rel=1e-15)


# ---- the q = 0 arm over long horizons, and Ctrl-C ----

def weibull_asymptote(beta, eta, t):
    """The renewal asymptote t/mu + (sigma^2/mu^2 - 1)/2 of a Weibull law."""
    mu = eta * math.gamma(1.0 + 1.0 / beta)
    ratio = math.gamma(1.0 + 2.0 / beta) / math.gamma(1.0 + 1.0 / beta) ** 2
    return t / mu + (ratio - 2.0) / 2.0


def test_forward_card_renewal_arm_over_a_thousand_lives():
    # 100,000 h of a Weibull 2, 100 h unit renewed at every failure: the
    # 400-cell passes read 1233.34 failures and made the overhaul "pay".
    c = ts.forward_card(2.0, 100.0, 0.0, 100_000.0, cf=1000.0, co=1000.0)
    assert c.expected_failures == pytest.approx(weibull_asymptote(2.0, 100.0, 100_000.0), rel=1e-9)
    assert c.expected_failures == pytest.approx(1128.02, abs=0.005)
    model = ts._weibull_model(2.0, 100.0)
    for T, E, rate in c.grid[::37]:
        assert E == renewal_function(model, T)
        if T >= 2000.0:
            assert E == pytest.approx(weibull_asymptote(2.0, 100.0, T), rel=1e-9)
    # co + cf (sigma^2/mu^2 - 1)/2 > 0: the rate (co + cf M(T))/T falls all
    # the way to the horizon, so no overhaul interval beats running on
    assert c.pays is False and c.t_star == 100_000.0
    assert c.forward_string.startswith(ts.FORWARD_NOPAY.split("{")[0])


def test_forward_card_gamma_law_renewal_over_ten_thousand_lives():
    from scipy import integrate, special
    g = ts.GammaLife(1.0, 1.0, 1.0)
    R = lambda t: special.gammainc(t, 1.0)
    mu = integrate.quad(R, 0.0, 200.0, epsabs=1e-13, epsrel=1e-13, limit=200)[0]
    m2 = 2.0 * integrate.quad(lambda t: t * R(t), 0.0, 200.0, epsabs=1e-13, epsrel=1e-13, limit=200)[0]
    H = 1e4 * mu
    r = ts.forward_card(None, None, 0.0, H, life=g)
    assert r.expected_failures == renewal_function(g, H)
    assert r.expected_failures == pytest.approx(H / mu + m2 / (2.0 * mu * mu) - 1.0, rel=1e-9)


def test_fit_check_of_a_renewal_fleet_over_long_histories():
    # Five units renewed as new at every failure, each observed for about
    # 1,500 mean lives: the fit lands on q = 0 and the check's renewal curve
    # is the renewal function of the fitted law, right at these lengths.
    units = draw_fleet(5, 2.0, 100.0, 0.0, "I", seed=4, horizon=130_000.0)
    units["u00"] = (units["u00"][0], 150_000.0)
    fit = ts.fit_tessar(units, "I")
    assert fit.q == 0.0
    c = ts.fit_check(fit, 2, 0)
    assert c.route_fit == "renewal" and c.total_fit == c.total_renewal
    for uid, (T, F_T, s, M_T, H_T) in c.per_unit.items():
        assert M_T == renewal_function(ts._weibull_model(fit.beta, fit.eta), T)
        assert M_T == pytest.approx(weibull_asymptote(fit.beta, fit.eta, T), rel=1e-9)
    # the expected total is the observed one within its Poisson spread
    assert abs(c.observed_total - c.total_fit) < 4.0 * math.sqrt(c.total_fit)


def test_fit_check_answers_ctrl_c(keyboard_interrupt_after):
    import time
    units = draw_fleet(60, 2.0, 100.0, 0.0, "I", seed=15, horizon=400.0)
    fit = ts.fit_tessar(units, "I")  # q = 0: 42 renewal solves per unit
    start = time.thread_time()
    full = ts.fit_check(fit, 2, 0)
    t_full = time.thread_time() - start

    start = time.thread_time()
    with keyboard_interrupt_after(0.02), pytest.raises(KeyboardInterrupt):
        ts.fit_check(fit, 2, 0)
    # stopped within about 0.1 s of the signal, not at the end of the check
    assert time.thread_time() - start < max(0.5 * t_full, 0.25)
    assert ts.fit_check(fit, 2, 0) == full
