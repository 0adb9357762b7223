"""Life-cycle cost: the input gates, the five traced rows, the roll-up and
shares, the spares cells and the flags, on the two reference plants and
against an independent renewal solution and scipy's Poisson law."""
import dataclasses
import math

import numpy as np
import pytest
from scipy.stats import poisson

from jovanti_reference import weibull_renewal
from quorvel.core import crendal, jovanti
from quorvel.core.jovanti import (E_02, E_03, E_04, E_05, E_06, E_08_STOCK, E_10, E_11, KEY_PLANT_EXP,
                                  KEY_PLANT_WEIBULL_PM, JovantiInput, _finite, compute_jovanti, e_05b)
from quorvel.estimate.durnop import Durnop, pm_cost_table, renewal_function
from quorvel.text import tx


def weibull(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def exponential(lam):
    return Durnop(kind="exponential", params={"lambda": lam}, shape=1.0)


def plant(**kw):
    """A small run-to-failure plant with every option off, changed by kw."""
    base = dict(label="t", model=exponential(0.001), m=4, horizon=600.0)
    base.update(kw)
    return JovantiInput(**base)


def label(key):
    return e_05b(tx(f"core.jovanti.{key}"))


# ---- gates ----

GATES = [
    # (input fields, message)
    ({"model": Durnop(kind="sev", params={"mu": 1.0, "sigma": 1.0}, shape=1.0), "m": 0}, E_02),
    ({"model": Durnop(kind="nonconst", params={"a": 1.0, "b": 1.0, "c": 1.0}, shape=1.0)}, E_02),
    ({"m": 0}, E_03),
    ({"m": 2.0}, E_03),
    ({"horizon": 0.0}, E_04),
    ({"horizon": -5.0}, E_04),
    ({"horizon": math.inf}, E_04),
    ({"horizon": math.nan}, E_04),
    ({"horizon": 600}, E_04),
    ({"c_rep": math.nan}, E_05),
    ({"c_rep": -1.0}, E_05),
    ({"acq": math.nan}, label("acquisition_cost_per_machine")),
    ({"acq": -1.0, "install": -1.0}, label("acquisition_cost_per_machine")),
    ({"install": math.inf}, label("install_fixed_cost")),
    ({"salvage": -1.0}, label("salvage_value_at_h")),
    ({"downtime_on": True, "h_dt": -1.0}, label("downtime_hours_per_failure")),
    ({"downtime_on": True, "c_dt": math.nan}, label("downtime_cost_per_hour")),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": None, "c_pm": None}, E_06),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": 0.0, "c_pm": 1.0}, E_06),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": math.nextafter(600.0, 700.0), "c_pm": 1.0}, E_06),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": 300.0, "c_pm": None}, E_11),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": 300.0, "c_pm": -1.0}, E_11),
    # the maintenance table's own refusals, word for word
    ({"policy": "pm", "tau": 300.0, "c_pm": 1.0}, tx("estimate.durnop.exponential_memoryless_a_serviced")),
    ({"policy": "pm", "model": weibull(0.8, 1000.0), "tau": 300.0, "c_pm": 1.0},
     tx("estimate.durnop.g_early_failure_regime").format(0.8)),
    # the spares optimiser's refusals pass through
    ({"spares_on": True, "c_hold": 1.0}, tx("core.crendal.holding_and_shortage_costs")),
    # a stock that is not a whole number >= 0
    ({"spares_on": True, "c_hold": 1.0, "c_short": 5.0, "s_user": -1}, E_08_STOCK),
    ({"spares_on": True, "c_hold": 1.0, "c_short": 5.0, "s_user": 2.0}, E_08_STOCK),
    # a bool is no fleet size, amount, interval or stock (True read as 1)
    ({"m": True}, E_03),
    ({"c_rep": True}, E_05),
    ({"acq": True}, label("acquisition_cost_per_machine")),
    ({"downtime_on": True, "c_dt": False}, label("downtime_cost_per_hour")),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": True, "c_pm": 1.0}, E_06),
    ({"policy": "pm", "model": weibull(2.0, 1000.0), "tau": 300.0, "c_pm": True}, E_11),
    ({"spares_on": True, "c_hold": 1.0, "c_short": 5.0, "s_user": True}, E_08_STOCK),
    # laws outside their model, on both routes (a negative rate stopped on the
    # spares optimiser's K4, a missing parameter raised KeyError 'beta')
    ({"model": exponential(-0.001)},
     tx("core.jovanti.model_parameter_must_not_be_negative").format("exponential", "lambda", -0.001)),
    ({"model": Durnop(kind="weibull", params={"eta": 1000.0}, shape=2.0)},
     tx("core.jovanti.model_parameter_missing").format("weibull", "beta")),
    ({"policy": "pm", "model": Durnop(kind="weibull", params={"eta": 1000.0}, shape=2.0), "tau": 300.0, "c_pm": 1.0},
     tx("core.jovanti.model_parameter_missing").format("weibull", "beta")),
    ({"model": Durnop(kind="gamma", params={"k": 2.0, "theta": math.inf}, shape=2.0)},
     tx("core.jovanti.model_parameter_must_be_finite").format("gamma", "theta", math.inf)),
    # a fleet whose demand no stock table resolves: the spares optimiser's
    # refusal passes through (it stopped on K4)
    ({"model": weibull(2.0, 1000.0), "m": 10**30, "spares_on": True, "c_hold": 1.0, "c_short": 5.0},
     tx("core.crendal.demand_mean_out_of_range").format(10**30 * renewal_function(weibull(2.0, 1000.0), 600.0),
                                                       2.0**52)),
    # a fleet beyond the doubles makes every cost infinite
    ({"m": 10**400}, E_10),
    # a horizon of a few ulps: the cost per machine-hour passes the largest
    # float (10000 / (10 * 5e-324)), and under preventive replacement so do
    # the rate at tau and the saving against running to failure
    ({"m": 10, "acq": 1000.0, "horizon": 5e-324}, E_10),
    ({"m": 10, "c_rep": 500.0, "horizon": 1e-300, "policy": "pm", "model": weibull(2.0, 1e7), "tau": 5e-301,
      "c_pm": 100.0}, E_10),
]


@pytest.mark.parametrize("fields,message", GATES)
def test_refusals_in_order(fields, message):
    inp = plant(**fields)
    before = repr(inp)
    with pytest.raises(ValueError) as err:
        compute_jovanti(inp)
    assert str(err.value) == message
    assert repr(inp) == before


ACCEPTED = [
    {"m": 1},
    {"acq": -0.0, "install": -0.0, "salvage": -0.0, "c_rep": -0.0},
    {"h_dt": -1.0, "c_dt": "x"},  # downtime off: not examined
    {"policy": "PM", "tau": -3.0, "c_pm": "x"},  # not "pm": run to failure, tau and c_pm unread
    {"policy": "pm", "model": weibull(2.0, 1000.0), "tau": 600.0, "c_pm": 10.0},
]


@pytest.mark.parametrize("fields", ACCEPTED)
def test_accepted_edge_inputs(fields):
    res = compute_jovanti(plant(**fields))
    assert len(res.rows) == 5 and len(res.curve) == 41 and len(res.identities) == 8


def test_message_constants_and_helpers():
    assert jovanti._SUPPORTED == ("exponential", "weibull", "gamma", "lognormal", "lindhove")
    assert E_10 == tx("core.jovanti.a_cost_component_is") and jovanti.E_09 == tx("core.jovanti.downtime_hours_and_downtime")
    assert e_05b("X") == tx("core.jovanti.must_be_a_number").format("X")
    v = 2.5
    assert _finite(v) is v
    for bad in (math.nan, math.inf, -math.inf):
        with pytest.raises(ValueError, match=E_10):
            _finite(bad)


# ---- the reference plants ----

def test_exponential_key_plant():
    res = compute_jovanti(KEY_PLANT_EXP)
    assert res.route == "exact" and res.policy == "rtf"
    assert res.mu_h == res.n_fail == 4 * (0.001 * 600.0) == 2.4
    names = [r.name for r in res.rows]
    assert names == ["ACQ", "CM", "SPARES", "DOWN", "SALV"]
    acq, cm, sp, down, salv = res.rows
    assert (acq.cost, acq.basis, acq.engine) == (4000.0, "4\u00b71000 + 0", "plain")
    assert (cm.cost, cm.engine) == (1200.0, tx("core.jovanti.renewal_function_exact_branch"))
    assert cm.basis == tx("core.jovanti.f_fleet_failures_g").format(2.4, 500.0)
    assert down.cost == 2.4 * 8.0 * 25.0 == 480.0
    assert down.engine == tx("core.jovanti.same_expectation_as_the")
    # the spares optimiser's cost optimum, field for field
    opt = crendal.optimize_spares(KEY_PLANT_EXP.model, 4, 600.0, "cost", c_hold=50.0, c_short=500.0)
    info = res.spares
    assert (info.s, info.s_source, info.service, info.e_short) == (4, "engine", opt.achieved, opt.e_short_star)
    assert (info.holding, info.shortage, info.cost) == (opt.hold_star, opt.short_star, opt.cost_star)
    assert (info.s, round(info.service, 6), round(info.e_short, 6), info.holding) == (4, 0.904131, 0.147591, 200.0)
    assert sp.cost == info.cost and sp.engine == tx("core.jovanti.optimize_spares_d")
    assert sp.basis == tx("core.jovanti.s_g_g_f").format(4, 4, 50.0, 500.0, info.e_short)
    assert res.gross == ((4000.0 + 1200.0) + info.cost) + 480.0 and round(res.gross, 2) == 5953.80
    # salvage 0 enters as negative zero
    assert math.copysign(1.0, salv.cost) == -1.0 and salv.cost == 0.0
    assert math.copysign(1.0, salv.share) == -1.0 and salv.basis == "\u22120"
    assert res.total == res.gross + -0.0
    assert [r.share for r in res.rows[:4]] == [(100.0 * r.cost) / res.gross for r in res.rows[:4]]
    assert res.per_machine == res.total / 4 and res.per_machine_hour == res.total / (4 * 600.0)
    assert res.i1_dominant == "ACQ" and res.i3_fires
    assert not (res.i4_fires or res.small_fleet or res.w01 or res.w05 or res.gamma_shift)
    assert res.pm_row is None and res.i2 is None
    assert res.model_label == KEY_PLANT_EXP.model.label()


def test_weibull_preventive_key_plant():
    model = KEY_PLANT_WEIBULL_PM.model
    res = compute_jovanti(KEY_PLANT_WEIBULL_PM)
    rows, best, msg = pm_cost_table(model, 600.0, 4, 500.0, 150.0, 10.0)
    assert msg == "" and len(rows) == 60 and rows[-1].interval == 600.0
    # n_sub = 50 steps of 10.0: the row at interval 500
    assert res.pm_row == rows[49] and res.pm_row.interval == 500.0
    assert res.route == "renewal-numeric" and res.mu_h is None
    assert res.n_fail == rows[49].expected_failures
    # the figure of the table row, and against the independent solution
    assert round(res.n_fail, 13) == 1.1078106893303
    assert res.n_fail == pytest.approx(1.2 * 4 * weibull_renewal(2.0, 1000.0, 500.0), rel=1e-7)
    cm = res.rows[1]
    assert (cm.name, cm.cost) == ("CM+PM", rows[49].total_cost)
    assert cm.basis == tx("core.jovanti.pm_cost_table_row").format(500.0, rows[49].breakdown_cost,
                                                                    rows[49].replace_cost)
    assert res.rows[3].basis == tx("core.jovanti.f_failures_table_g").format(res.n_fail, 8.0, 25.0)
    i2 = res.i2
    assert i2.rate_rtf == 500.0 / model.mttf() and round(i2.rate_rtf, 4) == 0.5642
    assert i2.rate_tau == rows[49].total_cost / (4 * 600.0)
    assert i2.saving == 100.0 * (1.0 - i2.rate_tau / i2.rate_rtf)
    assert (i2.tau_star, i2.advice_fires) == (rows[best].interval, True) == (600.0, True)
    assert res.spares is None and res.rows[2].engine == "\u2014"
    assert not res.i4_fires and not res.i3_fires


def test_weibull_run_to_failure_with_user_stock_above_the_table():
    model = weibull(1.8, 1500.0)
    inp = plant(model=model, m=6, horizon=2000.0, c_rep=300.0, downtime_on=True, h_dt=5.0, c_dt=40.0,
                salvage=2000.0, acq=900.0, install=150.0, spares_on=True, c_hold=20.0, c_short=400.0, s_user=60)
    res = compute_jovanti(inp)
    opt = crendal.optimize_spares(model, 6, 2000.0, "cost", c_hold=20.0, c_short=400.0)
    assert res.mu_h == 6 * renewal_function(model, 2000.0) == opt.mu
    assert res.mu_h == pytest.approx(6 * weibull_renewal(1.8, 1500.0, 2000.0), rel=1e-7)
    assert res.rows[1].cost == res.mu_h * 300.0 and res.rows[3].cost == (res.mu_h * 5.0) * 40.0
    assert 60 > opt.s_upper
    law = poisson(opt.mu)
    info = res.spares
    assert info.s_source == "user" and info.service == law.cdf(60)
    assert info.e_short == crendal._e_short(law, opt.mu, 60) == opt.mu * law.sf(59) - 60 * law.sf(60)
    assert info.cost == 20.0 * 60 + 400.0 * info.e_short
    assert res.rows[4].cost == -2000.0 and res.rows[4].share == (-100.0 * 2000.0) / res.gross
    assert res.total == res.gross - 2000.0
    assert res.small_fleet and res.i4_fires and not res.i3_fires and not res.w01
    assert res.route == "renewal-numeric" and res.rows[1].engine == tx("core.jovanti.renewal_function_d")


@pytest.mark.parametrize("stock", [0, 3, "s_upper"])
def test_user_stock_inside_the_table(stock):
    opt = crendal.optimize_spares(exponential(0.001), 4, 600.0, "cost", c_hold=50.0, c_short=500.0)
    s = opt.s_upper if stock == "s_upper" else stock
    res = compute_jovanti(plant(spares_on=True, c_hold=50.0, c_short=500.0, s_user=s))
    info = res.spares
    assert (info.s, info.s_source) == (s, "user")
    assert (info.service, info.e_short) == (opt.rows[s].service, opt.rows[s].e_short)
    assert info.cost == 50.0 * s + 500.0 * info.e_short == res.rows[2].cost


# ---- the spares optimiser's checks inside the engine ----

def spares_plant(horizon):
    return plant(model=weibull(2.5, 8000.0), m=12, horizon=horizon, c_rep=300.0, downtime_on=True, h_dt=4.0,
                 c_dt=20.0, spares_on=True, c_hold=50.0, c_short=500.0)


def test_spares_over_a_window_of_horizons():
    # The engine and its identity rows L2 and L4 run the spares optimiser in
    # cost mode; its telescope check used to stop some of these horizons.
    for horizon in np.arange(9800.0, 10500.0, 7.0):
        res = compute_jovanti(spares_plant(float(horizon)))
        assert res.spares.s_source == "engine" and all(i.verdict != "MISMATCH" for i in res.identities)


@pytest.mark.slow
def test_spares_over_every_horizon_from_8000_to_24000_hours():
    for horizon in np.arange(8000.0, 24000.0 + 1.0, 7.0):
        compute_jovanti(spares_plant(float(horizon)))


# ---- the remaining edge cases ----

@pytest.mark.parametrize("horizon", [1.0, 50.0, 100.0, 500.0, 1000.0, 7.3, 1e-3, 86400.0])
def test_preventive_interval_equal_to_the_horizon(horizon):
    # tau = H was refused at 1, 50 and 100 h (the table's sixty repeated steps
    # overshoot H by rounding and it ended one row before tau); the row at tau
    # is the table's own row stepped by tau
    model = weibull(2.0, 1000.0)
    short = 0
    for tau in (horizon, math.nextafter(horizon, 0.0), horizon * (1 - 1e-15)):
        res = compute_jovanti(plant(policy="pm", model=model, horizon=horizon, tau=tau, c_rep=500.0, c_pm=150.0))
        n_sub = max(1, int((60 * tau) / horizon))
        grid, _best, msg = pm_cost_table(model, horizon, 4, 500.0, 150.0, tau / n_sub)
        assert msg == ""
        if len(grid) == n_sub - 1:
            short += 1
            rows, _, _ = pm_cost_table(model, horizon, 4, 500.0, 150.0, tau)
            grid = grid + rows[:1]
            assert res.pm_row == rows[0] and res.pm_row.interval == tau
        else:
            assert res.pm_row == grid[n_sub - 1]
        assert res.n_fail == res.pm_row.expected_failures and res.rows[1].cost == res.pm_row.total_cost
        # the interval advice points at the first cheapest row of the whole table
        cheapest = min(range(len(grid)), key=lambda k: (grid[k].total_cost, k))
        assert res.i2.tau_star == grid[cheapest].interval
        assert res.i2.advice_fires is (cheapest != n_sub - 1)
    if horizon in (1.0, 50.0, 100.0):
        assert short


@pytest.mark.parametrize("horizon", [8.77e-5, 1.0 / 3600.0, 1e-3, 1.0])
def test_run_to_failure_at_sub_second_horizons_keeps_the_failures_digits(horizon):
    # a long-lived Weibull: M(H) is F(H) = -expm1(-(H/eta)^2) to 13 digits
    # (the convolution terms are of order F^2); 1 - R gave 0 below 1.1e-16
    beta, eta, m = 2.0, 1e7, 4
    res = compute_jovanti(plant(model=weibull(beta, eta), m=m, horizon=horizon, c_rep=500.0))
    want = m * -math.expm1(-((horizon / eta) ** beta))
    assert res.n_fail == pytest.approx(want, rel=1e-12, abs=0.0)
    assert res.rows[1].cost == pytest.approx(500.0 * want, rel=1e-12, abs=0.0)
    for p in res.curve[1:]:
        assert p.mu == pytest.approx(m * -math.expm1(-((p.t / eta) ** beta)), rel=1e-12, abs=0.0)


def test_preventive_interval_small_against_the_horizon():
    res = compute_jovanti(plant(model=weibull(2.0, 1000.0), policy="pm", tau=15.0, c_pm=150.0, c_rep=500.0))
    rows, _, _ = pm_cost_table(weibull(2.0, 1000.0), 600.0, 4, 500.0, 150.0, 15.0)
    assert res.pm_row == rows[0] and res.pm_row.interval == 15.0
    assert compute_jovanti(plant(model=weibull(2.0, 1000.0), policy="pm", tau=15.0, c_pm=150.0)).i2 is None


def test_everything_zero():
    res = compute_jovanti(plant(salvage=7.0))
    assert res.gross == 0.0 and res.w05 and res.i1_dominant is None
    assert all(r.share is None for r in res.rows)
    assert res.total == -7.0


@pytest.mark.parametrize("fields,dominant", [
    ({"acq": 300.0, "c_rep": 500.0}, "ACQ"),  # ACQ 1200 = CM 1200: the earlier wins
    ({"acq": 1.0, "c_rep": 500.0}, "CM"),
    ({"acq": 1.0, "downtime_on": True, "h_dt": 100.0, "c_dt": 10.0}, "DOWN"),
])
def test_dominant_component(fields, dominant):
    assert compute_jovanti(plant(**fields)).i1_dominant == dominant


@pytest.mark.parametrize("fields,flags", [
    ({"model": weibull(2.0, 1000.0), "m": 9, "spares_on": True, "c_hold": 5.0, "c_short": 50.0},
     {"small_fleet": True, "i3_fires": True, "i4_fires": True}),
    ({"model": weibull(2.0, 1000.0), "m": 10, "spares_on": True, "c_hold": 5.0, "c_short": 50.0},
     {"small_fleet": False, "i3_fires": True}),
    ({"acq": 100.0, "install": 50.0, "salvage": 450.0}, {"w01": True}),
    ({"model": Durnop(kind="lindhove", params={"beta": 2.0, "eta": 800.0, "gamma": 50.0}, shape=2.0)},
     {"gamma_shift": True, "i4_fires": True}),
    ({"model": weibull(2.0, 1000.0), "policy": "other"}, {"i4_fires": False}),
])
def test_flags(fields, flags):
    res = compute_jovanti(plant(**fields))
    for name, value in flags.items():
        assert getattr(res, name) is value, name


def test_acquisition_trace_prints_input_values():
    assert compute_jovanti(plant(acq=-0.0, install=1234567.0)).rows[0].basis == "4\u00b70 + 1.23457e+06"
    assert compute_jovanti(plant(acq=0.5, salvage=1e-05)).rows[4].basis == "\u22121e-05"


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("field", ["c_rep", "acq", "install", "salvage"])
def test_a_complex_amount_is_refused_naming_its_field(field):
    # numpy's complex scalar would give its real part with only a warning
    with pytest.raises(TypeError, match=f"^{field} must be a real number, not complex128$"):
        compute_jovanti(plant(**{field: np.complex128(10.0)}))


class Money:
    """An amount that converts to a float and nothing else."""

    def __float__(self):
        return 12.5

    def __bool__(self):
        raise RuntimeError("no truth value")


def test_amounts_and_fleets_are_read_as_the_numbers_they_stand_for():
    # the repair trace prints the amount read, not the caller's object
    assert compute_jovanti(plant(c_rep=Money())).rows[1].basis == "2.4 fleet failures \u00d7 12.5 per repair"
    # a numpy unsigned fleet size is read through its index
    spares = dict(spares_on=True, c_hold=1.0, c_short=10.0)
    assert compute_jovanti(plant(m=np.uint64(4), **spares)).total == compute_jovanti(plant(m=4, **spares)).total


def test_records():
    res = compute_jovanti(KEY_PLANT_EXP)
    assert dataclasses.is_dataclass(res) and len(dataclasses.fields(res)) == 22
    for frozen in (res.rows[0], res.curve[0], res.identities[0], res.spares):
        with pytest.raises(dataclasses.FrozenInstanceError):
            setattr(frozen, dataclasses.fields(frozen)[0].name, None)
    inp = plant()
    inp.m = 5  # the input is mutable
    assert [f.name for f in dataclasses.fields(JovantiInput)][:4] == ["label", "model", "m", "horizon"]
    assert compute_jovanti(KEY_PLANT_EXP) == res  # bit for bit the same result
