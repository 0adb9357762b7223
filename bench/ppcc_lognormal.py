"""Speed of the plot-correlation critical values (lognormal, and gamma at a
known shape) against the same recipes written in numpy (draw, sort, corrcoef
per simulation).

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/ppcc_lognormal.py [--n 20] [--k 4.717] [--n-gamma 18] [--sims 5000] [--repeat 5]

Both sides return the same value bit for bit; the script checks that, then
reports the best of `repeat` timings, simulations per second and the ratio.
"""
import argparse
import time

import numpy as np
from scipy import special

from quorvel.estimate.brastel import ppcc_critical_gamma
from quorvel.estimate.selvane import ppcc_critical_lognormal


def numpy_recipe(n, alpha, sims, seed):
    rng = np.random.default_rng(seed)
    m = special.ndtri((np.arange(1, n + 1) - 0.3) / (n + 0.4))
    r = np.empty(sims)
    for k in range(sims):
        r[k] = np.corrcoef(np.sort(rng.standard_normal(n)), m)[0, 1]
    return float(np.quantile(r, alpha))


def numpy_recipe_gamma(k, n, alpha, sims, seed):
    rng = np.random.default_rng(seed)
    q = special.gammaincinv(k, (np.arange(1, n + 1) - 0.3) / (n + 0.4))
    r = np.empty(sims)
    for s in range(sims):
        r[s] = np.corrcoef(q, np.sort(rng.gamma(k, 1.0, n)))[0, 1]
    return float(np.quantile(r, alpha))


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t0 = time.perf_counter()
        value = fn()
        times.append(time.perf_counter() - t0)
    return min(times), value


def compare(label, ours, recipe, sims, repeat):
    t_q, v_q = best(ours, repeat)
    t_np, v_np = best(recipe, max(1, repeat // 2))
    assert v_q == v_np, (v_q, v_np)
    print(f"{label} = {v_q!r}")
    print(f"  quorvel {t_q * 1e3:9.2f} ms  {sims / t_q:12.0f} sims/s")
    print(f"  numpy   {t_np * 1e3:9.2f} ms  {sims / t_np:12.0f} sims/s")
    print(f"  speed-up {t_np / t_q:.1f}x")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=20)
    ap.add_argument("--k", type=float, default=4.717)
    ap.add_argument("--n-gamma", type=int, default=18)
    ap.add_argument("--sims", type=int, default=5000)
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    seed = 20260807
    compare(f"ppcc_critical_lognormal(n={a.n}, sims={a.sims})",
            lambda: ppcc_critical_lognormal(a.n, 0.05, a.sims, seed),
            lambda: numpy_recipe(a.n, 0.05, a.sims, seed), a.sims, a.repeat)
    compare(f"ppcc_critical_gamma(k={a.k}, n={a.n_gamma}, sims={a.sims})",
            lambda: ppcc_critical_gamma(a.k, a.n_gamma, 0.05, a.sims, seed),
            lambda: numpy_recipe_gamma(a.k, a.n_gamma, 0.05, a.sims, seed), a.sims, a.repeat)


if __name__ == "__main__":
    main()
