"""Availability simulation: the non-repairable fast path, worked by hand and
held against the event loop."""
import math

import numpy as np
import pytest

import quorvel.core.oxbrin as ox
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, _inverse_life
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.tessar import TessarBlockModel


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def by_name(ids):
    return lambda node: ids[node.name]


def test_series_pair_worked_by_hand():
    a, b = Block("A", expo(0.004)), Block("B", weib(2.0, 300.0))
    T, N, seed = 200.0, 100, 77
    res = ox.simulate_ram_fast(Series([a, b]), T, N, seed=seed, id_of=by_name({"A": 1, "B": 2}))
    lives = np.array([[_inverse_life(blk.model, np.random.Generator(np.random.PCG64(
        np.random.SeedSequence(seed, spawn_key=(r, uid)))).random()) for blk, uid in ((a, 1), (b, 2))]
        for r in range(N)])
    assert res.first_ttfs.tolist() == lives.tolist()
    # a series system fails at its first death
    t_sys = np.where(lives.min(axis=1) < T, lives.min(axis=1), np.inf)
    survived = np.isinf(t_sys)
    assert res.r_hat == survived.mean()
    assert res.avail_reps.tolist() == (np.minimum(t_sys, T) / T).tolist()
    assert res.sys_fail_reps.tolist() == (~survived).astype(float).tolist()
    grid = np.linspace(0.0, T, 41)
    assert [g for g, _ in res.a_grid] == grid.tolist()
    assert [p for _, p in res.a_grid] == [float((t_sys > g).sum() / N) for g in grid]
    dead = lives < T
    assert [u[1] for u in res.per_unit] == [float(dead[:, j].mean()) for j in range(2)]
    assert [u[2] for u in res.per_unit] == [0.0, 0.0]
    assert [u[3] for u in res.per_unit] == [float(np.where(dead[:, j], T - lives[:, j], 0.0).mean())
                                            for j in range(2)]
    attr = np.where(dead, np.maximum(0.0, T - np.maximum(lives, t_sys[:, None])), 0.0)
    assert res.attr_reps.tolist() == attr.tolist()
    first = (0.0, True)
    assert res.sample_path == ([first, (float(t_sys[0]), False)] if np.isfinite(t_sys[0]) else [first])
    assert res.a_grid[0] == (0.0, 1.0) and res.repair_specs is None and res.pm_ages == {}
    assert res.n_floor is True and res.crews is None


def diagrams():
    b = {n: Block(n, law) for n, law in [("A", expo(0.003)), ("B", weib(1.7, 400.0)), ("C", expo(0.001)),
                                         ("D", weib(3.0, 350.0)), ("E", expo(0.002)), ("F", weib(0.8, 900.0))]}
    yield Series([b["A"], b["B"]])
    yield Parallel([Series([b["A"], b["B"]]), b["C"]])
    yield KofN(2, [b["A"], b["B"], b["D"]], name="2oo3")
    yield Series([Standby([b["E"], b["F"]], name="S"), Parallel([b["A"], b["C"]])])
    # a bridge: the same blocks in both branches
    yield Pivot(b["E"], Series([Parallel([b["A"], b["C"]]), Parallel([b["B"], b["D"]])]),
                Parallel([Series([b["A"], b["B"]]), Series([b["C"], b["D"]])]))
    yield Parallel([Block("T", TessarBlockModel(beta=2.0, eta=300.0, q=0.3)), b["C"]])


IDS = {"A": 1, "B": 2, "C": 30001, "D": 30000, "E": 5, "F": 6, "S": 7, "T": 8}

SHARED = ["r_hat", "r_lo", "r_hi", "avail_mean", "avail_se", "avail_lo", "avail_hi", "fail_mean", "downtime_mean",
          "a_grid", "per_unit", "sample_path", "fences", "identities", "arms_note", "mtbf_sys", "a_band", "n_floor",
          "n_reps", "mission", "seed", "ci", "n_units", "unit_names", "identity_note", "costs", "cost_mean"]
ARRAYS = ["first_ttfs", "fail_reps", "pm_reps", "down_reps", "avail_reps", "sys_fail_reps"]


@pytest.mark.parametrize("index", range(6))
@pytest.mark.parametrize("seed, T", [(None, 300.0), (4, 150.0), (2**40 + 3, 900.0)])
def test_fast_path_equals_event_loop(index, seed, T):
    root = list(diagrams())[index]
    fast = ox.simulate_ram_fast(root, T, 300, seed=seed, ci=0.9, id_of=by_name(IDS))
    loop = ox.simulate_ram(root, T, 300, seed=seed, ci=0.9, id_of=by_name(IDS))
    for f in SHARED:
        assert getattr(fast, f) == getattr(loop, f), f
    for f in ARRAYS:
        assert getattr(fast, f).tolist() == getattr(loop, f).tolist(), f
    assert fast.attr_reps == pytest.approx(loop.attr_reps, rel=1e-12, abs=1e-9)
    assert fast.unit_share == (None if loop.unit_share is None else pytest.approx(loop.unit_share, rel=1e-12))
    assert fast.pm_ages == {} and fast.repair_specs is None


def test_house_seed_floor_and_mission_boundary():
    a = Block("A", expo(0.01))
    base = ox.simulate_ram_fast(a, 100.0, 2000, id_of=lambda n: 1)
    assert base == ox.simulate_ram_fast(a, 100.0, 2000, seed=20260825, id_of=lambda n: 1)
    assert base.seed == 20260825 and base.n_floor is False
    # a unit whose first life equals T exactly survives the mission
    life = float(base.first_ttfs[0, 0])
    edge = ox.simulate_ram_fast(a, life, 100, id_of=lambda n: 1)
    assert edge.first_ttfs[0, 0] == life
    assert edge.avail_reps[0] == 1.0 and edge.sys_fail_reps[0] == 0.0 and edge.attr_reps[0, 0] == 0.0
    loop = ox.simulate_ram(a, life, 100, id_of=lambda n: 1)
    assert loop.avail_reps[0] == 1.0 and loop.fail_reps[0] == 0.0
