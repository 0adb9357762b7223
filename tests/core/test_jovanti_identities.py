"""Life-cycle cost: the 41-point cumulative curve and the identity layer with
its stop on the first mismatch."""
import dataclasses
import subprocess
import sys

import pytest
from scipy.stats import poisson

from jovanti_reference import weibull_renewal
from quorvel.core import jovanti
from quorvel.core.crendal import _e_short
from quorvel.core.jovanti import (KEY_PLANT_EXP, KEY_PLANT_WEIBULL_PM, Identity, JovantiInput, _curve, _identities,
                                  compute_jovanti)
from quorvel.estimate.durnop import Durnop, renewal_function
from quorvel.text import tx

PLANTS = {"exp": KEY_PLANT_EXP, "weibull-pm": KEY_PLANT_WEIBULL_PM}


def weibull_rtf():
    return JovantiInput(label="w", model=Durnop(kind="weibull", params={"beta": 1.8, "eta": 1500.0}, shape=1.8),
                        m=6, horizon=2000.0, c_rep=300.0, acq=900.0, downtime_on=True, h_dt=5.0, c_dt=40.0,
                        spares_on=True, c_hold=20.0, c_short=400.0, salvage=500.0)


# ---- the curve ----

@pytest.mark.parametrize("name", PLANTS)
def test_curve_shape_and_end_points(name):
    inp = PLANTS[name]
    res = compute_jovanti(inp)
    curve, H = res.curve, inp.horizon
    assert [p.i for p in curve] == list(range(41))
    assert curve[0].t == 0.0 and curve[20].t == (H * 20) / 40.0 and curve[40].t == H
    assert all(p.t == (H * p.i) / 40.0 for p in curve[1:40])
    acq = res.rows[0].cost
    stock = res.spares.s * inp.c_hold if res.spares else 0.0
    first = curve[0]
    assert (first.mu, first.cm, first.down, first.spares) == (0.0, 0.0, 0.0, stock)
    assert first.c == acq + stock
    assert all(p.salv == 0.0 for p in curve[:40])
    last = curve[40]
    assert (last.mu, last.cm, last.down, last.spares, last.salv) == (
        res.n_fail, res.rows[1].cost, res.rows[3].cost, res.rows[2].cost, res.rows[4].cost)
    assert last.c == res.total
    for p in curve[:40]:
        assert p.c == (((acq + p.cm) + p.spares) + p.down) + 0.0


def test_preventive_rows_scale_with_time():
    res = compute_jovanti(KEY_PLANT_WEIBULL_PM)
    cm, down, H = res.rows[1].cost, res.rows[3].cost, 600.0
    for p in res.curve[:40]:
        frac = p.t / H
        assert (p.cm, p.down, p.mu, p.spares) == (cm * frac, down * frac, res.n_fail * frac, 0.0)


def test_run_to_failure_points_against_the_renewal_function_and_poisson():
    res = compute_jovanti(KEY_PLANT_EXP)
    model = KEY_PLANT_EXP.model
    for p in res.curve[:40]:
        mu = 4 * renewal_function(model, p.t)
        assert p.mu == mu == 4 * (0.001 * p.t)
        assert (p.cm, p.down) == (mu * 500.0, (mu * 8.0) * 25.0)
        assert p.spares == 4 * 50.0 + 500.0 * _e_short(poisson(mu), mu, 4)
    inp = weibull_rtf()
    res = compute_jovanti(inp)
    for k in (13, 31):
        p = res.curve[k]
        assert p.mu == pytest.approx(6 * weibull_renewal(1.8, 1500.0, p.t), rel=1e-8)
        assert p.spares == res.spares.s * 20.0 + 400.0 * _e_short(poisson(p.mu), p.mu, res.spares.s)


class OwnCdf(Durnop):
    """A life model whose cdf is its own (evaluated through Python)."""

    def cdf(self, t):
        return super().cdf(t)


@pytest.mark.parametrize("model", [
    Durnop(kind="weibull", params={"beta": 1.8, "eta": 1500.0}, shape=1.8),
    Durnop(kind="gamma", params={"k": 2.5, "theta": 400.0}, shape=2.5),
    Durnop(kind="lognormal", params={"mu": 7.0, "sigma": 0.6}, shape=0.6),
    OwnCdf(kind="weibull", params={"beta": 3.0, "eta": 900.0}, shape=3.0),
], ids=["weibull", "gamma", "lognormal", "foreign cdf"])
def test_every_curve_point_is_the_renewal_function_to_the_bit(model):
    inp = dataclasses.replace(weibull_rtf(), model=model)
    res = compute_jovanti(inp)
    assert [p.mu for p in res.curve[:40]] == [6 * renewal_function(model, p.t) for p in res.curve[:40]]


def test_curve_passes_on_the_renewal_refusal():
    model = Durnop(kind="weibull", params={"beta": 2.0, "eta": float("nan")}, shape=2.0)
    inp = JovantiInput(label="x", model=model, m=1, horizon=100.0)
    with pytest.raises(ValueError) as expected:
        renewal_function(model, 2.5)
    with pytest.raises(ValueError) as err:
        _curve(inp, model, 1, 100.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, None, None, 0.0)
    assert str(err.value) == str(expected.value)


def test_curve_never_reads_the_total_and_downtime_off():
    inp = JovantiInput(label="x", model=KEY_PLANT_EXP.model, m=2, horizon=100.0, c_rep=10.0, acq=5.0)
    pts = _curve(inp, inp.model, 2, 100.0, 10.0, 2.0, 0.0, 0.0, -1.0, "not read", None, "not read", 0.2)
    assert len(pts) == 41 and all(p.down == 0.0 and p.spares == 0.0 for p in pts[:40])
    assert pts[40].c == (((10.0 + 2.0) + 0.0) + 0.0) + -1.0 and pts[40].spares == 0.0


# ---- the identity rows ----

SKIP_SPARES = tx("core.jovanti.skip_spares_not_included")
NOTES = {k: tx(f"core.jovanti.{k}") for k in ("total_recomputed_from_the", "cm_pm_equals_the", "spares_cells_vs_the",
                                              "curve_endpoint_equals_the", "all_zero_but_acquisition",
                                              "gross_recomputed_shares_recomputed")}


def test_identity_rows_of_the_reference_plants():
    rows = compute_jovanti(KEY_PLANT_EXP).identities
    assert [r.id for r in rows] == ["L1", "L2", "L3", "L4", "L5", "L6", "L8", "L9"]
    assert rows == [
        Identity("L1", "==", NOTES["total_recomputed_from_the"]),
        Identity("L2", "==", tx("core.jovanti.h_r_by_both").format(2.4)),
        Identity("L3", tx("core.jovanti.skip_run_to_failure"), ""),
        Identity("L4", "==", NOTES["spares_cells_vs_the"]),
        Identity("L5", "==", NOTES["curve_endpoint_equals_the"]),
        Identity("L6", tx("core.jovanti.skip_premise_unmet_costs"), NOTES["all_zero_but_acquisition"]),
        Identity("L8", tx("core.jovanti.skip_discounting_not_in"), ""),
        Identity("L9", "==", NOTES["gross_recomputed_shares_recomputed"]),
    ]
    rows = compute_jovanti(KEY_PLANT_WEIBULL_PM).identities
    assert [(r.id, r.verdict) for r in rows[:4]] == [
        ("L1", "=="), ("L2", tx("core.jovanti.skip_under_a_preventive")), ("L3", "=="), ("L4", SKIP_SPARES)]
    assert rows[2].note == NOTES["cm_pm_equals_the"] and rows[1].note == "" and rows[3].note == ""
    # preventive with spares: the policy test of L2 comes first; L3 and L4 are evaluated
    pm_spares = dataclasses.replace(KEY_PLANT_WEIBULL_PM, spares_on=True, c_hold=20.0, c_short=300.0)
    rows = compute_jovanti(pm_spares).identities
    assert [r.verdict for r in rows[1:4]] == [tx("core.jovanti.skip_under_a_preventive"), "==", "=="]
    # run to failure with spares off: L2 and L4 skip
    off = dataclasses.replace(KEY_PLANT_EXP, spares_on=False)
    rows = compute_jovanti(off).identities
    assert [rows[1].verdict, rows[3].verdict] == [SKIP_SPARES, SKIP_SPARES]
    assert all(rows[k].verdict == "==" for k in (0, 4, 7))
    # a user stock above the optimiser's table: L4 holds with nothing to compare
    user = dataclasses.replace(KEY_PLANT_EXP, s_user=40)
    assert compute_jovanti(user).identities[3].verdict == "=="


@pytest.mark.parametrize("fields,holds", [
    ({"acq": 100.0}, True),  # every cost zero but acquisition
    ({"acq": 1000.0, "c_rep": 500.0, "salvage": 1200.0}, True),  # salvage cancels the running costs
    ({}, False),  # everything zero: the premise of a positive acquisition fails
    ({"acq": 100.0, "c_rep": 1.0}, False),
])
def test_acquisition_only(fields, holds):
    inp = JovantiInput(label="a", model=KEY_PLANT_EXP.model, m=4, horizon=600.0, **fields)
    row = compute_jovanti(inp).identities[5]
    assert row.verdict == ("==" if holds else tx("core.jovanti.skip_premise_unmet_costs"))
    assert row.note == NOTES["all_zero_but_acquisition"]


def engine_args(inp):
    """The thirteen arguments the engine hands to the identity layer."""
    res = compute_jovanti(inp)
    return [inp, inp.model, inp.m, inp.horizon, res.mu_h, res.rows[1].cost, res.pm_row, res.spares, res.rows,
            res.gross, res.total, res.curve, res.i2]


def test_stop_names_the_first_mismatch():
    args = engine_args(KEY_PLANT_EXP)
    assert len(_identities(*args)) == 8
    args[10] = args[10] + 1.0  # a wrong total: L1, L5 fail; only the first is named
    with pytest.raises(AssertionError) as err:
        _identities(*args)
    assert str(err.value) == "L1 MISMATCH"


STOP_CODE = """
from quorvel.core.jovanti import KEY_PLANT_EXP as inp, _identities, compute_jovanti
res = compute_jovanti(inp)
try:
    _identities(inp, inp.model, inp.m, inp.horizon, res.mu_h, res.rows[1].cost, res.pm_row, res.spares,
                res.rows, res.gross + 1.0, res.total, res.curve, res.i2)
except AssertionError as e:
    print(e)
"""


def test_stop_runs_also_under_dash_o():
    run = subprocess.run([sys.executable, "-O", "-c", STOP_CODE], capture_output=True, text=True, check=True)
    assert run.stdout.strip() == "L9 MISMATCH"


def test_routines_report_mismatches_without_raising():
    inp = KEY_PLANT_EXP
    res = compute_jovanti(inp)
    assert jovanti._identity_L1_total_sum(res.rows, res.total + 1.0).verdict == "MISMATCH"
    assert jovanti._identity_L5_curve(res.curve, res.total * 2).verdict == "MISMATCH"
    assert jovanti._identity_L9_shares(res.rows, res.gross - 1.0).verdict == "MISMATCH"
    assert jovanti._identity_L2_mu(inp, inp.model, 4, 600.0, 2.5, res.spares).verdict == "MISMATCH"
    assert jovanti._identity_L2_mu(inp, inp.model, 4, 600.0, 2.4, res.spares).verdict == "=="
    for field in ("s", "cost", "holding", "shortage", "service", "e_short"):
        bent = dataclasses.replace(res.spares, **{field: getattr(res.spares, field) + 1})
        assert jovanti._identity_L4_spares(inp, inp.model, 4, 600.0, bent).verdict == "MISMATCH", field
    user = dataclasses.replace(res.spares, s_source="user", s=2, service=0.5)
    assert jovanti._identity_L4_spares(inp, inp.model, 4, 600.0, user).verdict == "MISMATCH"
    pm = compute_jovanti(KEY_PLANT_WEIBULL_PM)
    cm = pm.rows[1].cost
    assert jovanti._identity_L3_pm(KEY_PLANT_WEIBULL_PM, cm, pm.pm_row).verdict == "=="
    assert jovanti._identity_L3_pm(KEY_PLANT_WEIBULL_PM, cm + 1e-9, pm.pm_row).verdict == "MISMATCH"
