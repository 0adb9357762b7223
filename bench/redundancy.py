"""Redundancy allocation: `optimize_redundancy` over 20,000 designs (n_max 10,
10, 10 and 20 on a 13-block Weibull plant, budget mode), its greedy walk and
identity rows included, against
- the computation written in Python: per design a mapping, `_substitute` and
  the new tree's `reliability` at the mission, the added cost by `sum`, the
  optimum by a scan and the frontier by `sorted` (target: at least 20 times
  slower than the call), and
- a numpy recipe of the same r column (the plant's closed form evaluated
  over all designs at once), optimum and frontier, printed beside it (it
  prices designs by a formula, not by the diagram's tree).
Run by hand:

    .venv/bin/python bench/redundancy.py [--repeat 5]
"""
import argparse
import itertools

import numpy as np
from scipy.stats import weibull_min

from quorvel.core.gavrosk import _lex_key, _substitute, optimize_redundancy
from quorvel.core.prumel import Block, KofN, Parallel, Series
from quorvel.estimate.durnop import Durnop

from timing import best_of

MISSION = 800.0
BUDGET = 150.0


def weibull(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


BLOCKS = [Block(f"B{i}", weibull(1.0 + 0.1 * i, 1000.0 + 100.0 * i)) for i in range(13)]
B = BLOCKS
ROOT = Series([Parallel(B[0:2]), B[2], KofN(2, B[3:6]), Parallel([Series(B[6:9]), B[9]]), B[10],
               Parallel(B[11:13])])
VARIABLES = [(B[2], "B2", 10, 10.0), (B[10], "B10", 10, 20.0), (B[6], "B6", 10, 5.0), (B[0], "B0", 20, 7.0)]


def python_recipe():
    table = []
    for vec in itertools.product(*[range(1, n + 1) for _, _, n, _ in VARIABLES]):
        mapping = {id(b): k for (b, _, _, _), k in zip(VARIABLES, vec)}
        cand = _substitute(ROOT, mapping)
        cost = float(sum((k - 1) * c for (_, _, _, c), k in zip(VARIABLES, vec)))
        table.append((vec, cost, float(cand.reliability(MISSION))))
    best = None
    for d in table:
        if d[1] <= BUDGET and (best is None or (d[2], -d[1]) > (best[2], -best[1])):
            best = d
    frontier, best_r = [], -1.0
    for d in sorted(table, key=lambda d: (d[1], -d[2], _lex_key(d[0]))):
        if d[2] > best_r:
            frontier.append(d)
            best_r = d[2]
    return table, best, frontier


def numpy_recipe():
    R = np.array([weibull_min.sf(MISSION, 1.0 + 0.1 * i, scale=1000.0 + 100.0 * i) for i in range(13)])
    grids = np.meshgrid(*[np.arange(1, n + 1) for _, _, n, _ in VARIABLES], indexing="ij")
    n2, n10, n6, n0 = (g.ravel() for g in grids)
    def par(a, b):
        return 1.0 - (1.0 - a) * (1.0 - b)
    r0 = 1.0 - (1.0 - R[0]) ** n0
    kofn = R[3] * R[4] + R[3] * R[5] + R[4] * R[5] - 2 * R[3] * R[4] * R[5]
    r6 = 1.0 - (1.0 - R[6]) ** n6
    r = (par(r0, R[1]) * (1.0 - (1.0 - R[2]) ** n2) * kofn * par(r6 * R[7] * R[8], R[9])
         * (1.0 - (1.0 - R[10]) ** n10) * par(R[11], R[12]))
    cost = (n2 - 1) * 10.0 + (n10 - 1) * 20.0 + (n6 - 1) * 5.0 + (n0 - 1) * 7.0
    feas = np.flatnonzero(cost <= BUDGET)
    best = feas[np.lexsort((-cost[feas], r[feas]))[-1]]
    order = np.lexsort((np.arange(r.size), -r, cost))
    running = np.maximum.accumulate(r[order])
    keep = np.concatenate(([True], running[1:] > running[:-1]))
    return r, best, order[keep]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    run = lambda: optimize_redundancy(ROOT, MISSION, "budget", budget=BUDGET, variables=VARIABLES)  # noqa: E731
    res = run()
    table, best, frontier = python_recipe()
    assert [(d.vector, d.added_cost, d.r) for d in res.table] == table
    assert (res.optimum.vector, res.optimum.added_cost, res.optimum.r) == best
    assert [(d.vector, d.added_cost, d.r) for d in res.frontier] == frontier
    r_np, _, _ = numpy_recipe()
    print(f"numpy closed form against the tree: max |dr| = {np.max(np.abs(r_np - [d.r for d in res.table])):.1e}")
    t_ours = best_of(run, args.repeat)[0]
    t_py = best_of(python_recipe, 1)[0]
    t_np = best_of(numpy_recipe, args.repeat)[0]
    print(f"optimize_redundancy (20,000 designs) {t_ours * 1e3:9.1f} ms")
    print(f"Python recipe                       {t_py * 1e3:9.1f} ms   speed-up {t_py / t_ours:6.1f}x (target >= 20)")
    print(f"numpy recipe (closed form)          {t_np * 1e3:9.1f} ms")


if __name__ == "__main__":
    main()
