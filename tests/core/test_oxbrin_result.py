"""Availability simulation: the result record, its bounds and reductions, costs,
fences, identity rows, the arms note and the plan rows."""
import dataclasses
import math
import re

import numpy as np
import pytest
from scipy import stats

import quorvel.core.oxbrin as ox
from quorvel.core.prumel import Block, Parallel, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def by_name(ids):
    return lambda node: ids[node.name]


def reasons(*arms):
    return tx("core.oxbrin.not_applicable_here") + "; ".join(ox.ARMS_REASONS[a] for a in arms) + "."


def test_record_fields_and_hidden_arrays():
    names = [f.name for f in dataclasses.fields(ox.RamResult)]
    assert len(names) == 44 and names[:3] == ["n_reps", "mission", "seed"] and names[-1] == "arms_note"
    assert [f.name for f in dataclasses.fields(ox.IdentityRow)] == [
        "ident", "label", "simulated", "analytic", "tolerance", "inside"]
    res = ox.simulate_ram_fast(Block("A", expo(0.01)), 50.0, 100, id_of=lambda n: 1)
    text = repr(res)
    for hidden in ("first_ttfs", "fail_reps", "pm_reps", "down_reps", "cost_reps", "avail_reps", "sys_fail_reps",
                   "attr_reps"):
        assert hidden + "=" not in text
    assert "r_hat=" in text and res.seed == ox.HOUSE_SEED
    assert res.first_ttfs.shape == (100, 1) and res.attr_reps.shape == (100, 1)
    assert dataclasses.replace(res, r_hat=0.0).r_hat == 0.0


def test_reductions_follow_numpy_and_scipy():
    root = Series([Parallel([Block("A", expo(0.004)), Block("B", expo(0.003))]), Block("C", expo(0.001))])
    res = ox.simulate_ram(root, 300.0, 500, seed=9, ci=0.9, id_of=by_name({"A": 1, "B": 2, "C": 3}),
                          repair={1: {"kind": "exp", "mttr": 20.0}, 3: {"kind": "exp", "mttr": 5.0}})
    a = res.avail_reps
    assert res.avail_mean == np.mean(a)
    assert res.avail_se == pytest.approx(np.std(a, ddof=1) / math.sqrt(500), rel=1e-15, abs=0)
    alpha = 1.0 - 0.9
    assert res.avail_lo == np.percentile(a, 100 * alpha / 2)
    assert res.avail_hi == np.percentile(a, 100 * (1 - alpha / 2))
    assert res.downtime_mean == np.mean(res.down_reps) and res.fail_mean == np.mean(res.sys_fail_reps)
    k = int(round(res.r_hat * 500))
    assert res.r_lo == pytest.approx(stats.beta.ppf(alpha / 2, k, 500 - k + 1), rel=1e-14)
    assert res.r_hi == pytest.approx(stats.beta.ppf(1 - alpha / 2, k + 1, 500 - k), rel=1e-14)
    assert res.mtbf_sys == 300.0 * np.mean(a) / np.mean(res.sys_fail_reps)
    totals = res.attr_reps.sum(axis=0)
    assert res.unit_share == pytest.approx((totals / totals.sum()).tolist(), rel=1e-15)
    assert res.repair_specs == [("A", {"kind": "exp", "mttr": 20.0}), ("B", {"kind": "none"}),
                                ("C", {"kind": "exp", "mttr": 5.0})]
    assert res.identities == [] and res.arms_note == reasons("I1_repair", "I2_family", "I3b", "I5_off")


def test_plan_rows_figures():
    class Rec:
        pass
    n = 100
    rec = Rec()
    rec.mtbf_sys = None
    up = [100.0] + [0.0] * 40
    ox._plan3_rows(rec, 10.0, n, 0.05, np.ones(n), np.zeros(n), np.zeros((n, 2)), up)
    assert rec.mtbf_sys is None and rec.unit_share is None and rec.n_floor is True
    # the first grid point: every replication up; the worked figures
    assert rec.a_band[0][1] == 1.0 and round(rec.a_band[0][0], 6) == 0.963783
    assert rec.a_band[0][0] == pytest.approx((0.025) ** (1 / n), rel=1e-13)
    assert rec.a_band[1][0] == 0.0 and round(rec.a_band[1][1], 6) == 0.036217
    rec2 = Rec()
    ox._plan3_rows(rec2, 10.0, n, 0.05, np.ones(n), np.zeros(n), np.zeros((n, 2)), [int(c) for c in up])
    assert rec2.a_band == rec.a_band
    big = Rec()
    ox._plan3_rows(big, 10.0, 2000, 0.05, np.ones(2000), np.zeros(2000), np.zeros((2000, 1)), [2000.0] * 41)
    assert round(big.a_band[0][0], 6) == 0.998157 and big.n_floor is False
    attr = np.zeros((n, 1))
    attr[3, 0] = 2.5
    one = Rec()
    ox._plan3_rows(one, 10.0, n, 0.05, np.full(n, 0.9), np.r_[np.ones(5), np.zeros(n - 5)], attr, up)
    assert one.unit_share == [1.0] and one.mtbf_sys == 10.0 * np.mean(np.full(n, 0.9)) / 0.05
    assert one.attr_reps is attr


def test_identity_one_and_its_tolerance():
    # R = 0.5 with N = 2000: tolerance 0.033541
    res = ox.simulate_ram_fast(Block("A", expo(math.log(2) / 100)), 100.0, 2000, id_of=lambda n: 1)
    (row,) = res.identities
    assert row.ident == "I1" and row.label == tx("core.oxbrin.mission_reliability_vs_analytic")
    assert round(row.tolerance, 6) == 0.033541 and row.inside
    assert res.arms_note == reasons("I2_family", "I3b", "I5_off")
    sure = ox.simulate_ram(Parallel([Block("A", expo(0.1)), _Certain(1.0, "x")]), 100.0, 100, id_of=lambda n: 1)
    assert sure.identities[0].analytic == 1.0 and sure.identities[0].tolerance == 3 * math.sqrt(1e-12 / 100)
    # every replication survives: r_hi exactly 1, r_lo the Beta(N, 1) quantile; no system failure
    assert sure.r_hat == 1.0 and sure.r_hi == 1.0 and sure.mtbf_sys is None
    assert sure.r_lo == pytest.approx(0.025 ** (1 / 100), rel=1e-13)
    none = ox.simulate_ram(Block("A", expo(10.0)), 100.0, 100, id_of=lambda n: 1)
    assert none.r_hat == 0.0 and none.r_lo == 0.0
    assert none.r_hi == pytest.approx(stats.beta.ppf(0.975, 1, 100), rel=1e-13)


def test_maintenance_note_replaces_identity_one():
    a, b = Block("A", expo(0.01)), Block("B", expo(0.01))
    ids = by_name({"A": 1, "B": 2})
    root = Parallel([a, b])
    kept = ox.simulate_ram(root, 100.0, 100, id_of=ids, pm={1: 100.0, 2: 500.0})
    assert [r.ident for r in kept.identities] == ["I1"] and kept.identity_note is None
    live = ox.simulate_ram(root, 100.0, 100, id_of=ids, pm={2: 50.0, 1: 30.0})
    assert live.identities == []
    assert live.identity_note == tx("core.oxbrin.i_skipped_pm_age").format("'B', 'A'")


def test_costs():
    a = Block("A", expo(0.01))
    rep = {1: {"kind": "exp", "mttr": 5.0}}
    res = ox.simulate_ram(a, 200.0, 300, id_of=lambda n: 1, repair=rep, pm={1: 80.0},
                          costs={"c_down": 2.0, "c_pm": 3.0, "c_fail": 10.0})
    assert list(res.cost_components) == ["c_fail", "c_pm", "c_down"]
    cost = 10.0 * res.fail_reps + 3.0 * res.pm_reps + 2.0 * res.down_reps
    assert res.cost_reps.tolist() == cost.tolist()
    assert res.cost_mean == np.mean(cost) and res.cost_per_hour == res.cost_mean / 200.0
    assert (res.cost_lo, res.cost_hi) == (np.percentile(cost, 2.5), np.percentile(cost, 97.5))
    assert res.cost_components["c_pm"] == np.mean(3.0 * res.pm_reps)
    assert res.costs == {"c_down": 2.0, "c_pm": 3.0, "c_fail": 10.0}
    only = ox.simulate_ram(a, 200.0, 100, id_of=lambda n: 1, costs={"c_down": 1.0})
    assert list(only.cost_components) == ["c_down"]
    off = ox.simulate_ram(a, 200.0, 100, id_of=lambda n: 1)
    assert all(getattr(off, f) is None for f in ("costs", "cost_mean", "cost_se", "cost_lo", "cost_hi",
                                                 "cost_components", "cost_reps", "cost_per_hour"))


def test_single_exponential_with_costs_gets_the_two_state_rows():
    res = ox.simulate_ram(Block("A", expo(0.002)), 1000.0, 2000, id_of=lambda n: 1,
                          repair={1: {"kind": "exp", "mttr": 50.0}}, costs={"c_fail": 1.0})
    assert [r.ident for r in res.identities] == ["I2", "I2a", "I2a", "I2a", "I3a"]
    assert [r.label for r in res.identities[1:4]] == [tx("core.oxbrin.transient_a_t_at").format(t)
                                                      for t in (250.0, 500.0, 750.0)]
    assert res.identities[0].tolerance == 3.0 * res.avail_se
    assert round(res.identities[0].analytic, 6) == 0.913223 and round(res.identities[4].analytic, 6) == 1.826446
    assert res.identities[4].analytic == pytest.approx(0.002 * 1000.0 * res.identities[0].analytic, rel=1e-12)
    assert res.arms_note == reasons("I1_repair", "I3b")


def test_groups_fences_and_rows():
    m1, m2, c = Block("M1", expo(0.01)), Block("M2", expo(0.01)), Block("C", expo(0.001))
    s1 = Standby([Block("X", expo(0.01)), Block("Y", expo(0.01))], name="SB")
    root = Series([Parallel([m1, m2]), c, s1])
    ids = by_name({"M1": 50001, "M2": 50002, "C": 7, "SB": 9, "X": 10, "Y": 11})
    res = ox.simulate_ram(root, 100.0, 100, id_of=ids, pm={50002: 40.0, 50001: 60.0},
                          unit_groups={50001: "Pumps", 50002: "Pumps"})
    assert res.pm_ages == {"Pumps": 40.0}
    # creation keys (5, 1), (5, 2), (7, 0), (9, 0)
    assert res.unit_names == ["M1", "M2", "C", "SB"]
    assert res.repair_specs == [("Pumps", {"kind": "none"}), ("C", {"kind": "none"}), ("SB", {"kind": "none"})]
    assert res.fences == [tx("core.oxbrin.standby_switch_simulation_deferred").format("'SB'")]
    assert len(res.a_grid) == 41 and res.a_grid[0][0] == 0.0 and res.a_grid[-1][0] == 100.0


@pytest.mark.parametrize("lam, mttr, mission", [
    (1e-10, 1 / 60, 8760.0), (1e-9, 0.25, 87600.0), (1e-8, 1 / 60, 8760.0), (1e-7, 0.1, 87600.0),
    (1e-5, 1 / 60, 8760.0),
])
def test_two_state_rows_of_a_high_reliability_block(lam, mttr, mission):
    # A block of rate 1e-10..1e-5 per hour with repairs of minutes: most runs
    # see no failure in any replication, so the run's spread is 0; the rows
    # must still hold the simulated numbers inside, against the closed forms
    # mu/s + lam/(s^2 T)(1 - e^-sT) and mu lam T/s + (lam/s)^2 (1 - e^-sT).
    n = 2000
    res = ox.simulate_ram(Block("A", expo(lam)), mission, n, id_of=lambda node: 1,
                          repair={1: {"kind": "exp", "mttr": mttr}})
    mu = 1.0 / mttr
    s = lam + mu
    rows = {r.ident: r for r in res.identities}
    assert rows["I2"].analytic == pytest.approx(mu / s + lam / (s * s * mission) * -math.expm1(-s * mission),
                                                rel=1e-15)
    assert rows["I3a"].analytic == pytest.approx(mu * lam * mission / s, rel=1e-9)
    assert all(r.inside for r in res.identities), res.identities
    # never tighter than the resolution of n replications (rule of three)
    assert rows["I3a"].tolerance >= 3 / n
    assert rows["I2"].tolerance >= 3 / n * mttr / mission


@pytest.mark.parametrize("mission, costs", [(1e300, {"c_down": 1000.0, "c_fail": 1.0}), (1e305, {"c_down": 1.0}),
                                            (1.7e308, None)])
def test_missions_near_the_largest_float_give_finite_figures(mission, costs):
    # Sums of down hours over 2000 replications and squares of costs pass the
    # largest float long before the hours themselves do: every figure is
    # still the float it stands for (numpy's, of the arrays scaled by a power
    # of two), never inf or NaN.
    a, b = Block("A", expo(1e-5)), Block("B", expo(2e-5))
    res = ox.simulate_ram(Parallel([a, b]), mission, 2000, id_of=lambda n: {"A": 1, "B": 2}[n.name], costs=costs)
    scale = 2.0 ** -1000
    assert res.downtime_mean == pytest.approx(np.mean(res.down_reps * scale) / scale, rel=1e-12)
    assert res.downtime_mean == pytest.approx(mission, rel=1e-12)  # lives of some 1e5 h in a mission of 1e300 h
    assert res.mtbf_sys == pytest.approx(np.mean(res.first_ttfs.max(axis=1)), rel=1e-12)
    assert res.per_unit[0][3] == pytest.approx(mission, rel=1e-12) and res.unit_share == [0.5, 0.5]
    if costs:
        cost = res.cost_reps * scale
        assert res.cost_mean == pytest.approx(np.mean(cost) / scale, rel=1e-12)
        assert res.cost_se == pytest.approx(np.std(cost, ddof=1) / math.sqrt(2000) / scale, rel=1e-12)
    for name, value in vars(res).items():
        if isinstance(value, float):
            assert math.isfinite(value), name


def test_costs_past_the_largest_float_are_refused_before_the_run():
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.oxbrin.costs_beyond_floats")) + "$"):
        ox.simulate_ram(Block("A", expo(1e-5)), 1e306, 100, id_of=lambda n: 1, costs={"c_down": 1000.0})
