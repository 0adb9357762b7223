"""The Markov solver: `solve_chain` on chains of 100 to 500 states (the cap,
`MAX_STATES`), dense (every pair of states linked) and birth-death (a sparse
generator whose powers run into subnormal numbers), at missions of 10^4, 10^12
and 2^64 (the cap, `MAX_TRANSITIONS`) transitions of the fastest state, against
the numpy/scipy recipe it replaced (`np.linalg.lstsq` for the steady state and
`scipy.linalg.expm` for the transient, BLAS threads as the environment sets
them). The last columns give how far each side's transient row is from summing
to 1.

Run by hand after `make build`:

    .venv/bin/python bench/markov_chain.py [--repeat 3] [--sizes 100 300 500]

Figures are best-of-repeat wall times (the recipe once at 2^64); the target is
an answer within a few seconds at the cap.
"""
import argparse

import numpy as np
from scipy.linalg import expm

from quorvel.core.markov import MAX_TRANSITIONS, solve_chain

from timing import best_of


def dense(n, rng):
    states = [f"s{i}" for i in range(n)]
    rates = rng.random((n, n))
    trans = [(states[i], states[j], float(rates[i, j])) for i in range(n) for j in range(n) if i != j]
    return states, trans


def birth_death(n, rng):
    states = [f"s{i}" for i in range(n)]
    trans = [(states[i], states[i + 1], 0.3 * (1 + i % 3)) for i in range(n - 1)]
    trans += [(states[i + 1], states[i], 0.7 * (1 + i % 5)) for i in range(n - 1)]
    return states, trans


def generator(states, trans):
    index = {s: i for i, s in enumerate(states)}
    q = np.zeros((len(states), len(states)))
    for s, d, r in trans:
        q[index[s], index[d]] += r
    np.fill_diagonal(q, -q.sum(axis=1))
    return q


def recipe(q, t):
    n = q.shape[0]
    a = np.vstack([q.T, np.ones((1, n))])
    b = np.zeros(n + 1)
    b[-1] = 1.0
    np.linalg.lstsq(a, b, rcond=None)
    return expm(q * t)[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 300, 500])
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    print(f"{'chain':>12} {'states':>6} {'transitions':>11} {'solve_chain':>12} {'recipe':>9} "
          f"{'|row sum - 1|':>14} {'recipe':>9}")
    for kind, build in (("dense", dense), ("birth-death", birth_death)):
        for n in args.sizes:
            states, trans = build(n, rng)
            q = generator(states, trans)
            fastest = float(-q.diagonal().min())
            up = states[: n // 2]
            for span in (1e4, 1e12, MAX_TRANSITIONS):
                t = span / fastest
                took, _ = best_of(lambda: solve_chain(states, trans, up, t, 8760.0), args.repeat, give_up=30)
                res = solve_chain(states, trans, states, t, 8760.0)
                ours = abs(res.a_mission - 1.0)
                took_r, row = best_of(lambda: recipe(q, t), 1 if span == MAX_TRANSITIONS else args.repeat,
                                      give_up=30)
                theirs = abs(float(np.sum(row)) - 1.0)
                print(f"{kind:>12} {n:>6} {span:>11.3g} {took:>11.3f}s {took_r:>8.3f}s {ours:>14.1e} {theirs:>9.1e}")


if __name__ == "__main__":
    main()
