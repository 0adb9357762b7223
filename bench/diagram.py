"""System evaluation of block diagrams, run by hand.

First a 100-block diagram of Weibull blocks (30 parallel pairs, ten 2-of-3
groups and ten single blocks in series): `reliability` per block per call from
Python (the tree compiled on every call), and `evaluate` per mission against
the same evaluation written in numpy and vectorised over 1000 missions (the
horizons and age searches over all missions at once, each mission's
integration grid of 4000 ages by 100 blocks as one array; the grid taken in
groups of 1, 4 and 16 missions, the fastest shown).

Then a 50-block diagram of Weibull blocks (22 parallel
pairs and one block in series with a 2-of-3 group and a cold-standby pair):
`evaluate` on the compiled C++ tree against the same evaluations written in
numpy, two ways, both with the same horizon, grid, trapezoid and age searches
and the standby pair read from the same table nodes through scipy's
PchipInterpolator:
- per node: the tree evaluated by recursion over Python node objects, each
  block's reliability by numpy on the scalar age (how a Python engine runs);
- vectorised: all 50 block reliabilities of one age as one numpy vector (a
  stronger baseline than a tree engine can be).
Run by hand:

    OPENBLAS_NUM_THREADS=1 .venv/bin/python bench/diagram.py

It also counts Python calls: a patched Durnop.reliability must never be
called (our laws are evaluated in C++), and a foreign-law probe block is
asked once per root evaluation.
"""
import math
import os
import sys
import time
from types import SimpleNamespace

import numpy as np
from scipy.interpolate import PchipInterpolator

sys.path.insert(0, os.path.dirname(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "tests", "core"))
from test_prumel_eval import age_by_age  # noqa: E402
from timing import best_of  # noqa: E402

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Series, Standby
from quorvel.estimate.durnop import Durnop

# ---- the 100-block diagram ----

rng100 = np.random.default_rng(11)
B100, E100 = rng100.uniform(0.8, 3.0, 100), rng100.uniform(5e4, 5e5, 100)
blocks100 = [Block(f"B{i}", Durnop(kind="weibull", params={"beta": float(b), "eta": float(e)}, shape=float(b)))
             for i, (b, e) in enumerate(zip(B100, E100))]
root100 = Series([Parallel(blocks100[2 * i:2 * i + 2]) for i in range(30)]
                 + [KofN(2, blocks100[60 + 3 * i:63 + 3 * i]) for i in range(10)] + blocks100[90:])


def R100(t):
    """The 100-block system's reliability at ages t (any shape) in numpy."""
    t = np.asarray(t, dtype=float)
    r = np.exp(-np.power(t[..., None] / E100, B100))
    r = np.where(t[..., None] <= 0, 1.0, r)
    pairs = 1.0 - (1.0 - r[..., 0:60:2]) * (1.0 - r[..., 1:60:2])
    g = r[..., 60:90].reshape(r.shape[:-1] + (10, 3))
    a, b, c = g[..., 0], g[..., 1], g[..., 2]
    k = a * b + a * c + b * c - 2 * a * b * c  # two of three
    parts = np.concatenate([pairs, k, r[..., 90:100]], axis=-1)
    with np.errstate(divide="ignore"):
        s = np.exp(np.log(parts).sum(axis=-1))
    return np.where((parts <= 0).any(axis=-1), 0.0, s)


def evaluate_missions(missions, chunk):
    """evaluate's answers for every mission at once (r, mtbf, b10, median)."""
    m = np.asarray(missions, dtype=float)
    r_m = R100(m)
    h = m.copy()
    while True:
        grow = (R100(h) > 1e-6) & (h < m * 1e7)
        if not grow.any():
            break
        h = np.where(grow, 2 * h, h)
    mtbf = np.empty(len(m))
    for i in range(0, len(m), chunk):
        grid = np.linspace(0.0, h[i:i + chunk], 4000, axis=-1)
        mtbf[i:i + chunk] = np.trapezoid(R100(grid), grid, axis=-1)

    def search(rr):
        lo, hi = np.zeros(len(m)), h.copy()
        for _ in range(200):
            mid = (lo + hi) / 2
            above = R100(mid) > rr
            lo, hi = np.where(above, mid, lo), np.where(above, hi, mid)
        return (lo + hi) / 2

    return r_m, mtbf, search(0.9), search(0.5)


def hundred_blocks():
    root100.reliability(1000.0)
    calls = 5000
    t_rel, _ = best_of(lambda: [root100.reliability(1000.0) for _ in range(calls)], 3)
    per_block = t_rel / calls / 100
    missions = np.linspace(200.0, 5000.0, 1000)
    t_np = {}
    for chunk in (1, 4, 16):
        t, ref = best_of(lambda: evaluate_missions(missions, chunk), 1)
        t_np[chunk] = t / len(missions)
    chunk = min(t_np, key=t_np.get)
    some = missions[::50]
    t_ev, res = best_of(lambda: [p.evaluate(root100, float(x)) for x in some], 3)
    t_ev /= len(some)
    worst = max(max(abs(r.r_mission - ref[0][i * 50]), abs(r.mtbf / ref[1][i * 50] - 1),
                    abs(r.b10 / ref[2][i * 50] - 1), abs(r.median / ref[3][i * 50] - 1))
                for i, r in enumerate(res))
    print("100 blocks (30 parallel pairs, ten 2-of-3 groups, ten single blocks, in series):")
    print(f"  reliability from Python: {per_block * 1e6:.3f} us per block per call (target <= 0.3)")
    print(f"  evaluate:                {t_ev * 1e3:8.2f} ms per mission")
    print(f"  numpy over 1000 missions:{t_np[chunk] * 1e3:8.2f} ms per mission (grid {chunk} mission(s) at a "
          f"time; {', '.join(f'{k}: {v * 1e3:.2f}' for k, v in t_np.items())})  "
          f"numpy / evaluate = {t_np[chunk] / t_ev:.2f} (target >= 1)")
    print(f"  largest difference from numpy: {worst:.1e}")


# ---- the 50-block diagram ----

rng = np.random.default_rng(7)
N_PAIRS = 22


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": float(beta), "eta": float(eta)}, shape=float(beta))


betas = rng.uniform(0.8, 3.0, 50)
etas = rng.uniform(5e3, 5e4, 50)
laws = [weib(b, e) for b, e in zip(betas, etas)]
blocks = [Block(f"B{i}", m) for i, m in enumerate(laws)]
pairs = [Parallel(blocks[2 * i:2 * i + 2]) for i in range(N_PAIRS)]
kofn = KofN(2, blocks[44:47])
standby = Standby(blocks[47:49])
root = Series(pairs + [blocks[49], kofn, standby])
MISSION = 1000.0


# the standby pair's table, built once outside the timing like the cached
# table of the evaluated tree
tab = p._StandbyTable([laws[47], laws[48]], 1.0)
sb = PchipInterpolator(np.array(tab.x), [tab(x) for x in tab.x], extrapolate=False)


def system_answers(R, mission):
    """evaluate's answers (r, mtbf, b10, median) from R asked age by age: the
    tests' own recipe."""
    return age_by_age(SimpleNamespace(reliability=R), mission)[:4]


class NBlock:
    def __init__(self, beta, eta):
        self.beta, self.eta = beta, eta

    def reliability(self, t):
        return 1.0 if t <= 0 else float(np.exp(-np.power(t / self.eta, self.beta)))


class NSeries:
    def __init__(self, children):
        self.children = children

    def reliability(self, t):
        s = 0.0
        for c in self.children:
            r = c.reliability(t)
            if r <= 0.0:
                return 0.0
            s += math.log(r)
        return math.exp(s)


class NParallel(NSeries):
    def reliability(self, t):
        q = 1.0
        for c in self.children:
            q *= 1.0 - c.reliability(t)
            if q == 0.0:
                return 1.0
        return 1.0 - q


class NKofN(NSeries):
    def __init__(self, k, children):
        self.k, self.children = k, children

    def reliability(self, t):
        rs = [c.reliability(t) for c in self.children]
        dp = np.zeros(len(rs) + 1)
        dp[0] = 1.0
        for r in rs:
            dp[1:] = dp[1:] * (1 - r) + dp[:-1] * r
            dp[0] *= 1 - r
        return float(dp[self.k:].sum())


class NStandbyPair:
    def reliability(self, t):
        if t <= 0:
            return 1.0
        return 0.0 if t >= tab.h else float(np.clip(sb(t), 0.0, 1.0))


nblocks = [NBlock(b, e) for b, e in zip(betas, etas)]
nroot = NSeries([NParallel(nblocks[2 * i:2 * i + 2]) for i in range(N_PAIRS)]
                + [nblocks[49], NKofN(2, nblocks[44:47]), NStandbyPair()])


def numpy_tree_evaluate(mission):
    return system_answers(nroot.reliability, mission)


def numpy_evaluate(mission):
    beta, eta = betas, etas

    def R(t):
        if t <= 0:
            return 1.0
        r = np.exp(-np.power(t / eta, beta))
        pr = 1.0 - (1.0 - r[0:44:2]) * (1.0 - r[1:44:2])
        dp = np.zeros(4)
        dp[0] = 1.0
        for x in r[44:47]:
            dp[1:] = dp[1:] * (1 - x) + dp[:-1] * x
            dp[0] *= 1 - x
        k = dp[2:].sum()
        s = 0.0 if t >= tab.h else float(np.clip(sb(t), 0.0, 1.0))
        parts = np.concatenate([pr, [r[49], k, s]])
        if np.any(parts <= 0):
            return 0.0
        return math.exp(np.log(parts).sum())

    return system_answers(R, mission)


hundred_blocks()
print()
print("50 blocks with a standby pair:")
p.evaluate(root, MISSION)  # builds the standby table once
t_cpp, res = best_of(lambda: p.evaluate(root, MISSION), 5)
t_tree, ref_tree = best_of(lambda: numpy_tree_evaluate(MISSION), 2)
t_np, ref = best_of(lambda: numpy_evaluate(MISSION), 2)
print(f"evaluate (C++ tree):      {t_cpp * 1e3:8.2f} ms  r={res.r_mission:.12f} mtbf={res.mtbf:.6f}")
print(f"numpy, per node:          {t_tree * 1e3:8.2f} ms  r={ref_tree[0]:.12f} mtbf={ref_tree[1]:.6f}"
      f"  speed-up {t_tree / t_cpp:.1f}x (target >= 20x)")
print(f"numpy, vectorised blocks: {t_np * 1e3:8.2f} ms  r={ref[0]:.12f} mtbf={ref[1]:.6f}"
      f"  speed-up {t_np / t_cpp:.1f}x")

calls = []
original = Durnop.reliability


def counting(self, t):
    calls.append(t)
    return original(self, t)


class Probe:
    n = 0

    def reliability(self, t):
        Probe.n += 1
        return 1.0


Durnop.reliability = counting
try:
    p.evaluate(Series([root, Block("probe", Probe())]), MISSION)
finally:
    Durnop.reliability = original
print(f"Python calls of Durnop.reliability during evaluate: {len(calls)}")
print(f"root evaluations seen by a foreign-law probe: {Probe.n}")
