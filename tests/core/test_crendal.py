"""Spare-parts stocking: the table against scipy's Poisson law, the optimum by
service target and by cost, the checks, the verification card and the
refusals of the arguments."""
import dataclasses
import math
import re
import subprocess
import sys

import numpy as np
import pytest
from scipy.stats import poisson

from quorvel.core import crendal
from quorvel.core.crendal import E_C6_STOP, HARD_CAP, _e_short, _sf, optimize_spares
from quorvel.estimate.durnop import Durnop, renewal_function
from quorvel.text import tx

EPS = np.finfo(float).eps


def exponential(lam):
    return Durnop("exponential", {"lambda": lam}, 1.0)


def weibull(beta, eta):
    return Durnop("weibull", {"beta": beta, "eta": eta}, beta)


def recipe(model, m, horizon, mode, target=None, c_hold=None, c_short=None):
    """The stocking rule written with scipy and numpy: mu from the renewal
    function, the cap search one level at a time, the table vectorised."""
    mu = m * renewal_function(model, float(horizon))
    implied = max(0.0, 1.0 - c_hold / c_short) if mode == "cost" else None
    tgt = target if mode == "target" else implied
    base = 0
    while poisson.cdf(base, mu) < max(tgt, 0.9999) and base < HARD_CAP - 2:
        base += 1
    s_upper = min(base + 2, HARD_CAP)
    s = np.arange(s_upper + 1)
    sf_all = poisson.sf(s, mu)
    es = mu * np.concatenate(([1.0], sf_all[:-1])) - s * sf_all
    cdf_all = poisson.cdf(s, mu)
    if mode == "target":
        hit = np.flatnonzero(cdf_all >= target)
        s_star = int(hit[0]) if hit.size else None
    else:
        s_star = int(np.flatnonzero(c_hold - c_short * sf_all >= 0.0)[0])
    return mu, s_upper, s_star, cdf_all, es


# ---- the table and the optimum against scipy ----

PLANTS = [
    # (model, m, horizon, mode, options)
    (weibull(2.0, 1000.0), 9, 600.0, "target", {"target": 0.95}),
    (weibull(2.0, 1000.0), 12, 1500.0, "target", {"target": 0.999}),
    (exponential(0.001), 4, 600.0, "cost", {"c_hold": 50.0, "c_short": 500.0}),
    (Durnop("gamma", {"k": 3.0, "theta": 200.0}, 3.0), 20, 2000.0, "cost", {"c_hold": 10.0, "c_short": 80.0}),
    (Durnop("lognormal", {"mu": 6.0, "sigma": 0.8}, 0.8), 5, 1000.0, "target", {"target": 0.5}),
    # stopped with "K5 failed at s = 12" before its telescope tolerance
    # followed the error bounds of the sums
    (weibull(2.5, 8000.0), 12, 10016.0, "target", {"target": 0.95}),
]


@pytest.mark.parametrize("model,m,horizon,mode,kw", PLANTS)
def test_table_and_optimum_match_scipy(model, m, horizon, mode, kw):
    res = optimize_spares(model, m, horizon, mode, **kw)
    mu, s_upper, s_star, cdf_all, es = recipe(model, m, horizon, mode, **kw)
    assert res.mu == mu and res.s_upper == s_upper and res.s_star == s_star
    assert [r.s for r in res.rows] == list(range(s_upper + 1))
    # bit for bit: the same special functions in the same order of operations
    assert [r.service for r in res.rows] == cdf_all.tolist()
    assert [r.e_short for r in res.rows] == es.tolist()
    assert res.achieved == res.rows[s_star].service and res.e_short_star == res.rows[s_star].e_short
    if mode == "cost":
        assert all(r.cost == kw["c_hold"] * r.s + kw["c_short"] * r.e_short for r in res.rows)
        assert res.hold_star + res.short_star == res.cost_star == res.rows[s_star].cost
        costs = [r.cost for r in res.rows]
        assert res.s_star == int(np.argmin(costs))
    else:
        assert all(math.isnan(r.cost) for r in res.rows)
        assert res.cost_star is res.hold_star is res.short_star is res.k7_implied is None


def test_weibull_fleet_of_nine_at_095():
    # figures of the recipe above: s* = 6, s_upper = 13
    res = optimize_spares(weibull(2.0, 1000.0), 9, 600.0, "target", target=0.95)
    assert (res.s_star, res.s_upper, res.capped, res.tie_fired) == (6, 13, False, False)
    assert res.small_fleet and not res.demand_exact and not res.gamma_shift
    assert res.model_kind == "weibull" and res.model_label == weibull(2.0, 1000.0).label()
    assert [i.name for i in res.identities] == ["K1", "K2", "K4", "K5"]
    k1 = res.identities[0]
    assert k1.status == "holds" and k1.text == tx("core.crendal.minimal_stock_service_f").format(
        5, res.rows[5].service, 0.95, res.rows[6].service, 6, 6)
    assert res.identities[1] == crendal.IdentityRow("K2", tx("core.crendal.k_skipped_the_exponential"), "skipped")
    assert optimize_spares(weibull(2.0, 1000.0), 10, 600.0, "target", target=0.95).small_fleet is False


@pytest.mark.parametrize("target", [0.9999999, 0.99999999999])
def test_the_minimal_stock_line_shows_service_levels_on_their_side_of_the_target(target):
    # both service levels once read 1.000000, the lower one above its target
    res = optimize_spares(exponential(1e-4), 4, 100.0, "target", target=target)
    shown = re.fullmatch(r"Minimal stock: service\(\d+\) = ([0-9.]+) < target [0-9.]+ \u2264 ([0-9.]+) = "
                         r"service\(\d+\)\.", res.identities[0].text)
    below, above = float(shown.group(1)), float(shown.group(2))
    assert below < target <= above < 1.0
    decimals = len(shown.group(1).split(".")[1])
    assert below == pytest.approx(res.rows[res.s_star - 1].service, abs=0.5 * 10.0**-decimals)
    assert above == pytest.approx(res.rows[res.s_star].service, abs=0.5 * 10.0**-decimals)


@pytest.mark.parametrize("c_short,shown", [
    # c_short / (c_short + 1) in percent, 4 decimals, more where it would read
    # 100.0000 % (as it once did for both)
    (1e8, "99.999999"), (1e12, "99.9999999999"),
])
def test_the_implied_service_target_is_never_shown_as_100_percent(c_short, shown):
    res = optimize_spares(exponential(0.001), 4, 600.0, "cost", c_hold=1.0, c_short=c_short)
    decimals = len(shown.split(".")[1])
    assert res.identities[-1].text == tx("core.crendal.cost_optimum_consistent_with.2").format(
        res.k7_implied * 100, decimals)
    assert f"{shown} %" in res.identities[-1].text


def test_exponential_plant_in_cost_mode():
    # the key plant of the life-cycle cost module: mu = 4 x (0.001 x 600) = 2.4
    res = optimize_spares(exponential(0.001), 4, 600.0, "cost", c_hold=50.0, c_short=500.0)
    assert res.mu == 4 * (0.001 * 600.0) == 2.4
    assert res.s_star == 4
    assert res.achieved == 0.9041314096636008 == poisson.cdf(4, 2.4)
    assert res.e_short_star == 0.14759065216724254
    assert res.cost_star == 273.79532608362126 == res.hold_star + res.short_star
    assert res.hold_star == 200.0
    assert res.demand_exact and not res.small_fleet and not res.tie_fired
    assert res.k7_implied == 0.9
    assert [(i.name, i.status) for i in res.identities] == [("K2", "holds"), ("K4", "holds"), ("K5", "holds"),
                                                           ("K7", "holds")]
    assert res.identities[0].text == tx("core.crendal.demand_mean_by_two")
    assert res.identities[3].text == tx("core.crendal.cost_optimum_consistent_with.2").format(0.9 * 100, 4)
    assert (res.mode, res.m, res.horizon, res.c_hold, res.c_short, res.target) == ("cost", 4, 600.0, 50.0, 500.0, None)
    # every card row and every stock row is immutable; the result is not
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.rows[0].service = 0.5
    with pytest.raises(dataclasses.FrozenInstanceError):
        res.identities[0].status = "x"
    res.s_star = 3
    # the same arguments give the same result, bit for bit
    again = optimize_spares(exponential(0.001), 4, 600.0, "cost", c_hold=50.0, c_short=500.0)
    assert again.rows == res.rows and again.identities == res.identities


@pytest.mark.parametrize("m", [1, 7, 2**70])
def test_mean_demand_is_m_times_the_renewal_function(m):
    model = exponential(1e-25)
    res = optimize_spares(model, m, 1000.0, "target", target=0.5)
    assert res.mu == m * renewal_function(model, 1000.0)
    assert res.m is m


# ---- capped, stopped, zero demand ----

def test_demand_beyond_the_hard_cap():
    model = exponential(1.5)  # mu = 4 x 1500 = 6000
    res = optimize_spares(model, 4, 1000.0, "target", target=0.9)
    assert res.mu == 6000.0
    assert (res.s_upper, res.s_star, res.capped) == (5000, None, True)
    assert len(res.rows) == 5001 and res.achieved == res.rows[-1].service == poisson.cdf(5000, 6000.0)
    assert res.e_short_star is None and res.cost_star is None
    assert res.identities[0] == crendal.IdentityRow("K1", tx("core.crendal.minimal_stock_target_beyond"), "skipped")
    with pytest.raises(ValueError) as err:
        optimize_spares(model, 4, 1000.0, "cost", c_hold=1.0, c_short=1.0)
    assert str(err.value) == E_C6_STOP == tx("core.crendal.the_cost_optimum_lies").format(5000)
    res = optimize_spares(model, 4, 1000.0, "cost", c_hold=2.0, c_short=1.0)
    assert res.s_star == 0 and res.k7_implied == 0.0 and res.s_upper == 5000
    assert res.identities[-1] == crendal.IdentityRow("K7", tx("core.crendal.cost_optimum_consistent_with"), "holds")


@pytest.mark.parametrize("mode,kw", [("target", {"target": 0.99}), ("cost", {"c_hold": 1.0, "c_short": 5.0})])
def test_zero_demand_from_a_location_past_the_horizon(mode, kw):
    model = Durnop("lindhove", {"beta": 2.0, "eta": 100.0, "gamma": 700.0}, 2.0)
    res = optimize_spares(model, 3, 600.0, mode, **kw)
    assert res.mu == 0.0 and res.s_upper == 2 and res.s_star == 0
    assert [r.service for r in res.rows] == [1.0] * 3 and [r.e_short for r in res.rows] == [0.0] * 3
    assert res.gamma_shift and not res.tie_fired and res.small_fleet
    if mode == "target":
        assert res.identities[0].text == tx("core.crendal.minimal_stock_target_already")


def test_target_exactly_met_and_first_level_qualifying():
    model = exponential(0.001)
    service3 = float(poisson.cdf(3, 2.4))
    res = optimize_spares(model, 4, 600.0, "target", target=service3)
    assert res.s_star == 3 and res.achieved == service3
    # the table runs two levels past the 0.9999 quantile whatever the target
    assert res.rows[-3].service >= 0.9999 > res.rows[-4].service
    res = optimize_spares(model, 4, 600.0, "target", target=poisson.cdf(0, 2.4) / 2)
    assert res.s_star == 0 and res.identities[0].text == tx("core.crendal.minimal_stock_target_already")


# ---- mended faults ----

def test_exact_tie_is_consistent_with_the_implied_target():
    # c_hold = c_short x sf(2) at mu = 4: the cost slope at 2 is exactly zero,
    # while cdf(2) falls short of 1 - c_hold / c_short by one rounding
    c_hold = float(poisson.sf(2, 4.0))
    assert poisson.cdf(2, 4.0) < 1.0 - c_hold / 1.0
    res = optimize_spares(exponential(0.001), 4, 1000.0, "cost", c_hold=c_hold, c_short=1.0)
    assert res.mu == 4.0 and res.s_star == 2 and res.tie_fired
    # equal costs in algebra; the table's two roundings agree to an ulp
    assert abs(res.rows[2].cost - res.rows[3].cost) <= 4 * EPS * res.rows[2].cost
    assert res.cost_star == res.hold_star + res.short_star


@pytest.mark.parametrize("c_hold,c_short", [(math.inf, 1.0), (1.0, math.inf), (math.inf, math.inf)])
def test_infinite_costs_are_refused(c_hold, c_short):
    with pytest.raises(ValueError, match=tx("core.crendal.holding_and_shortage_costs")):
        optimize_spares(exponential(0.001), 4, 600.0, "cost", c_hold=c_hold, c_short=c_short)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("args, kw, name", [
    ((4, np.complex128(600.0), "target"), {"target": 0.9}, "horizon"),
    ((4, 600.0, "target"), {"target": np.complex128(0.9)}, "target"),
    ((4, 600.0, "cost"), {"c_hold": np.complex128(1.0), "c_short": 5.0}, "c_hold"),
])
def test_a_complex_number_is_refused_naming_the_argument(args, kw, name):
    with pytest.raises(TypeError, match=f"^{name} must be a real number, not complex128$"):
        optimize_spares(exponential(0.001), *args, **kw)


@pytest.mark.parametrize("m", [np.uint64(4), np.int32(4)])
def test_a_numpy_integer_fleet_counts_as_its_value(m):
    # numpy's unsigned integer is no Python int: it is read through its index
    got, want = optimize_spares(weibull(1.5, 1000.0), m, 2000.0, "target", target=0.9), \
        optimize_spares(weibull(1.5, 1000.0), 4, 2000.0, "target", target=0.9)
    assert (got.mu, got.s_star, got.achieved) == (want.mu, want.s_star, want.achieved)


# ---- checks ----

CHECK_CODE = """
from quorvel import _testkit
try:
    _testkit.spares_table(3 * 2.0**53, False, 0.9)
except AssertionError as e:
    print("stopped:", e)
"""


def test_failed_check_stops_the_run_also_under_dash_o():
    # Past 2^53 the expected shortages of neighbouring stocks round to one
    # value: the table's own check stops it (optimize_spares refuses such a
    # demand before the table; the test kit runs the table directly).
    from quorvel import _testkit

    expected = "stopped: " + tx("core.crendal.k_shortage_decrease")
    with pytest.raises(AssertionError, match=tx("core.crendal.k_shortage_decrease")):
        _testkit.spares_table(3 * 2.0**53, False, 0.9)
    run = subprocess.run([sys.executable, "-O", "-c", CHECK_CODE], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == expected


# ---- the checks' tolerances over dense sweeps ----

BOTH_MODES = [("target", {"target": 0.95}), ("cost", {"c_hold": 50.0, "c_short": 500.0})]


@pytest.mark.parametrize("mode,kw", BOTH_MODES)
def test_every_horizon_of_a_weibull_fleet_passes_its_checks(mode, kw):
    # 2.6 % of these horizons (60 of 2286 in both modes) stopped on K5: its
    # tolerance was a few ulps of max(mu, s + 1), below the rounding of the
    # sums near the middle of the demand law
    model = weibull(2.5, 8000.0)
    for horizon in np.arange(8000.0, 24000.0 + 1.0, 7.0):
        res = optimize_spares(model, 12, float(horizon), mode, **kw)
        assert res.s_star is not None


LAWS = [
    (Durnop("gamma", {"k": 3.0, "theta": 2000.0}, 3.0), 40),
    (Durnop("lognormal", {"mu": 8.5, "sigma": 0.6}, 0.6), 150),
    (Durnop("lindhove", {"beta": 1.8, "eta": 6000.0, "gamma": 2000.0}, 1.8), 5),
    (exponential(1 / 5000), 300),
]


@pytest.mark.parametrize("model,m", LAWS, ids=["gamma", "lognormal", "lindhove", "exponential"])
@pytest.mark.parametrize("mode,kw", BOTH_MODES)
def test_other_laws_over_many_horizons_pass_their_checks(model, m, mode, kw):
    for horizon in np.arange(8000.0, 24000.0 + 1.0, 53.0):
        optimize_spares(model, m, float(horizon), mode, **kw)


def test_demand_means_from_a_thousandth_to_the_hard_cap_pass_their_checks():
    # Targets up to the last double below 1 and cost ratios up to 1e17 run
    # the table far into the tail, where scipy's tail values carry errors of
    # thousands of ulps; a ratio below an ulp of 1 makes the implied target
    # round to 1, and the cost rule and the implied-target rule then part by
    # the stocks whose cdf rounds to 1 (K7 used to stop there).
    mus = np.r_[np.geomspace(1e-3, 6000.0, 150), np.random.default_rng(0).uniform(0.5, 300.0, 250)]
    for mu in mus:
        model = exponential(float(mu))
        for target in (0.95, 0.999999, 1 - 2**-53):
            optimize_spares(model, 1, 1.0, "target", target=target)
        for c_short in (10.0, 1e6, 1e12, 1e17):
            try:
                res = optimize_spares(model, 1, 1.0, "cost", c_hold=1.0, c_short=c_short)
            except ValueError as err:
                # the cost still falls at the last stock tabled: past the cap,
                # or a shortage cost above what the tabled tail resolves
                assert str(err) == E_C6_STOP and (mu > 4000 or c_short == 1e17)
                continue
            sf = poisson.sf(np.arange(res.s_upper + 1), mu)
            # the first stock whose cost slope is not negative, as the tail gives it
            assert res.s_star == int(np.flatnonzero(1.0 - c_short * sf >= 0.0)[0])


# ---- refusals ----

E = {k: tx(f"core.crendal.{k}") for k in ("time_axis_families_sev", "machines_in_fleet_must", "horizon_must_be_a",
                                          "target_service_level_must", "holding_and_shortage_costs")}
GATES = [
    # (model, m, horizon, mode, options, message)
    (Durnop("sev", {"mu": 1.0, "sigma": 1.0}, 1.0), 0, math.nan, "bad", {}, E["time_axis_families_sev"]),
    (Durnop("logistic", {"mu": 1.0, "sigma": 1.0}, 1.0), 4, 600.0, "target", {"target": 0.9},
     E["time_axis_families_sev"]),
    (exponential(0.001), 3.0, math.nan, "bad", {}, E["machines_in_fleet_must"]),
    (exponential(0.001), 0, math.nan, "bad", {}, E["machines_in_fleet_must"]),
    (exponential(0.001), 4, math.nan, "bad", {}, E["horizon_must_be_a"]),
    (exponential(0.001), 4, 0, "bad", {}, E["horizon_must_be_a"]),
    (exponential(0.001), 4, math.inf, "target", {"target": 0.9},
     tx("estimate.durnop.renewal_horizon_must_be")),
    (exponential(0.001), 4, 600.0, "Target", {"target": 0.9},
     tx("core.crendal.unknown_spares_mode_r").format("Target")),
    (exponential(0.001), 4, 600.0, "target", {"c_hold": 1.0, "c_short": 2.0}, E["target_service_level_must"]),
    (exponential(0.001), 4, 600.0, "target", {"target": 1.0}, E["target_service_level_must"]),
    (exponential(0.001), 4, 600.0, "target", {"target": math.nan}, E["target_service_level_must"]),
    (exponential(0.001), 4, 600.0, "cost", {"target": 0.9, "c_hold": 1.0}, E["holding_and_shortage_costs"]),
    (exponential(0.001), 4, 600.0, "cost", {"c_hold": 1.0, "c_short": 0.0}, E["holding_and_shortage_costs"]),
    (exponential(0.001), 4, 600.0, "cost", {"c_hold": math.nan, "c_short": 1.0}, E["holding_and_shortage_costs"]),
    # a bool is no fleet size, horizon or cost
    (exponential(0.001), True, 600.0, "target", {"target": 0.9}, E["machines_in_fleet_must"]),
    (exponential(0.001), 4, True, "target", {"target": 0.9}, E["horizon_must_be_a"]),
    (exponential(0.001), 4, 600.0, "cost", {"c_hold": True, "c_short": 5.0}, E["holding_and_shortage_costs"]),
    (exponential(0.001), 4, 600.0, "cost", {"c_hold": 1.0, "c_short": True}, E["holding_and_shortage_costs"]),
    # laws outside their model, refused before any demand is formed (a
    # negative rate stopped on K4, a missing parameter raised KeyError)
    (exponential(-0.001), 4, 600.0, "target", {"target": 0.9},
     tx("core.crendal.model_parameter_must_not_be_negative").format("exponential", "lambda", -0.001)),
    (Durnop("weibull", {"eta": 1000.0}, 2.0), 4, 600.0, "target", {"target": 0.9},
     tx("core.crendal.model_parameter_missing").format("weibull", "beta")),
    (weibull(2.0, -1000.0), 4, 600.0, "cost", {"c_hold": 1.0, "c_short": 5.0},
     tx("core.crendal.model_parameter_must_be_positive").format("weibull", "eta", -1000.0)),
    (weibull(math.nan, 1000.0), 4, 600.0, "cost", {"c_hold": 1.0, "c_short": 5.0},
     tx("core.crendal.model_parameter_must_be_finite").format("weibull", "beta", math.nan)),
    (Durnop("lognormal", {"mu": 6.0, "sigma": 0.0}, 1.0), 4, 600.0, "target", {"target": 0.9},
     tx("core.crendal.model_parameter_must_be_positive").format("lognormal", "sigma", 0.0)),
    (Durnop("gamma", {"k": True, "theta": 10.0}, 1.0), 4, 600.0, "target", {"target": 0.9},
     tx("core.crendal.model_parameter_must_be_finite").format("gamma", "k", True)),
    # demands past the table's resolution of whole stocks (they stopped on K4)
    (weibull(2.0, 1000.0), 10**30, 600.0, "target", {"target": 0.9},
     tx("core.crendal.demand_mean_out_of_range").format(10**30 * renewal_function(weibull(2.0, 1000.0), 600.0),
                                                       2.0**52)),
    (weibull(2.0, 1000.0), 10**400, 600.0, "cost", {"c_hold": 1.0, "c_short": 5.0},
     tx("core.crendal.demand_mean_out_of_range").format(math.inf, 2.0**52)),
    (exponential(2.0**53 / 600.0), 1, 600.0, "target", {"target": 0.9},
     tx("core.crendal.demand_mean_out_of_range").format(2.0**53, 2.0**52)),
]


@pytest.mark.parametrize("model,m,horizon,mode,kw,message", GATES)
def test_gates_in_order(model, m, horizon, mode, kw, message):
    with pytest.raises(ValueError) as err:
        optimize_spares(model, m, horizon, mode, **kw)
    assert str(err.value) == message


def test_options_are_keyword_only():
    with pytest.raises(TypeError):
        optimize_spares(exponential(0.001), 4, 600.0, "target", 0.9)
    # the target mode does not look at the costs, nor the cost mode at the target
    assert optimize_spares(exponential(0.001), 4, 600.0, "target", target=0.9, c_hold="x").c_hold == "x"
    assert optimize_spares(exponential(0.001), 4, 600.0, "cost", target="x", c_hold=1, c_short=3).target == "x"


# ---- the Poisson helpers ----

class NoTail:
    def sf(self, s):
        raise AssertionError("sf consulted")


def test_tail_and_expected_shortage_helpers():
    law = poisson(2.4)
    assert _sf(NoTail(), -1) == 1.0
    assert _sf(law, 3) == float(law.sf(3))
    assert _e_short(law, 2.4, 0) == 2.4
    assert _e_short(law, 2.4, 4) == 2.4 * float(law.sf(3)) - 4 * float(law.sf(4)) == 0.14759065216724254
    assert type(_e_short(law, 2.4, 4)) is float
