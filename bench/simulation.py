"""Speed of the availability simulation (run by hand, never in CI).

Reports unit-draws per second per core for simulate_ram_fast and events per
second for simulate_ram (exponential repairs, three crews) on a 20-unit
diagram (a series of eight parallel pairs, a 2-out-of-3 group and one single
block), beside two numpy recipes of the fast path:
- with the simulation's streams: one stream per (replication, unit) from
  numpy's SeedSequence and PCG64, lives by the exponential closed form, the
  system failure time vectorised over replications (timed on fewer
  replications and compared per draw);
- vectorised without per-unit streams: one generator's random((n, 20)), the
  same closed form and system time (not the simulation's numbers, only its
  arithmetic).
It also splits the fast path's time per draw: seeding the streams (timed
alone through the test kit), the inversion of the law (timed alone on a
million uniforms), and the rest (structure function, rows, record).

    .venv/bin/python bench/simulation.py [n_reps]
"""
import os
import sys
import time

import numpy as np

import quorvel._testkit as tk
import quorvel.core.oxbrin as ox
from quorvel.core.prumel import Block, KofN, Parallel, Series
from quorvel.estimate.durnop import Durnop

T = 1000.0


def diagram():
    rates = [0.00005 + 0.00001 * i for i in range(20)]
    blocks = [Block(f"U{i}", Durnop(kind="exponential", params={"lambda": r}, shape=1.0))
              for i, r in enumerate(rates)]
    pairs = [Parallel([blocks[2 * i], blocks[2 * i + 1]]) for i in range(8)]
    group = KofN(2, blocks[16:19], name="2oo3")
    root = Series(pairs + [group, blocks[19]])
    ids = {id(b): i + 1 for i, b in enumerate(blocks)}
    return root, rates, (lambda n: ids[id(n)])


def system_reliability(life):
    pair_fail = np.maximum(life[:, 0:16:2], life[:, 1:16:2])
    group_fail = np.sort(life[:, 16:19], axis=1)[:, 1]
    t_sys = np.minimum(np.minimum(pair_fail.min(axis=1), group_fail), life[:, 19])
    return np.mean(t_sys >= T)


def numpy_recipe(rates, n_reps, seed=ox.HOUSE_SEED):
    n_u = len(rates)
    u = np.empty((n_reps, n_u))
    for j in range(n_u):
        for r in range(n_reps):
            g = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(r, j + 1))))
            u[r, j] = g.random()
    return system_reliability(-np.log1p(-u) / np.asarray(rates))


def numpy_vectorised(rates, n_reps, seed=ox.HOUSE_SEED):
    u = np.random.default_rng(seed).random((n_reps, len(rates)))
    return system_reliability(-np.log1p(-u) / np.asarray(rates))


def best(fn, repeat=3):
    out, t = None, float("inf")
    for _ in range(repeat):
        start = time.perf_counter()
        out = fn()
        t = min(t, time.perf_counter() - start)
    return t, out


def main():
    n_reps = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    root, rates, id_of = diagram()
    draws = n_reps * 20
    # the first call of a process loads scipy's special functions (the
    # record's bounds): outside the timing
    ox.simulate_ram_fast(root, T, 100, id_of=id_of)
    t_fast, fast = best(lambda: ox.simulate_ram_fast(root, T, n_reps, id_of=id_of))
    repair = {i + 1: {"kind": "exp", "mttr": 24.0} for i in range(20)}
    t_loop, loop = best(lambda: ox.simulate_ram(root, T, n_reps, id_of=id_of, repair=repair, crews=3), 2)
    events = float(loop.fail_reps.sum()) * 2.0 + draws  # failures, repair completions, first lives
    n_np = max(100, n_reps // 50)
    t_np, r_np = best(lambda: numpy_recipe(rates, n_np), 1)
    np_rate = n_np * 20 / t_np
    t_vec, r_vec = best(lambda: numpy_vectorised(rates, n_reps))
    vec_rate = draws / t_vec
    # where the fast path's time goes, per draw
    t_streams = min(tk.stream_first_numbers([ox.HOUSE_SEED], j + 1, 0, n_reps)[1] for j in range(3)) / n_reps
    u = np.random.default_rng(1).random(1_000_000)
    law = Durnop(kind="exponential", params={"lambda": rates[10]}, shape=1.0)
    t_inv = min(tk.inverse_life_agreement(law, u)["seconds_fast"] for _ in range(2)) / len(u)
    per_draw = t_fast / draws
    print(f"machine: {os.cpu_count()} cores; one core used; n_reps = {n_reps}, 20 units, T = {T:g} h")
    print(f"simulate_ram_fast : {t_fast:8.3f} s  {draws / t_fast:12.4g} unit-draws/s  (R = {fast.r_hat:.4f})")
    print(f"  per draw {per_draw * 1e9:6.0f} ns: stream set-up {t_streams * 1e9:4.0f} ns, inversion "
          f"{t_inv * 1e9:4.0f} ns, structure, rows and record {(per_draw - t_streams - t_inv) * 1e9:4.0f} ns")
    print(f"simulate_ram      : {t_loop:8.3f} s  {events / t_loop:12.4g} events/s  "
          f"({loop.fail_reps.sum():.0f} unit failures, A = {loop.avail_mean:.5f})")
    print(f"numpy recipe      : {t_np:8.3f} s  {np_rate:12.4g} unit-draws/s  on {n_np} replications "
          f"(R = {r_np:.4f})")
    print(f"numpy, one stream : {t_vec:8.3f} s  {vec_rate:12.4g} unit-draws/s  (R = {r_vec:.4f}; other numbers)")
    print(f"fast path / numpy recipe: {draws / t_fast / np_rate:.1f}x; "
          f"fast path / numpy with one stream: {draws / t_fast / vec_rate:.2f}x")


if __name__ == "__main__":
    main()
