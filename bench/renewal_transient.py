"""Speed of the renewal transient (run by hand, never in CI).

renewal_solve at 8,000, 32,000 and 64,000 cells against the numpy recipe of
the same recursion (one np.dot per cell, BLAS held to one thread), and
renewal_transient on the page example (beta 2.5, eta 1000 h, lognormal
repairs of mean 50 h and sigma_log 0.5, mission 4000 h) and on a mission of
40,000 h that needs the third lattice pair (32,000 and 64,000 cells).

    .venv/bin/python bench/renewal_transient.py [--repeat 3]
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402

import numpy as np  # noqa: E402

import quorvel.core.quillet as q  # noqa: E402

from timing import best_of  # noqa: E402


def recipe(g):
    n = len(g)
    M, gr = np.zeros(n), g[::-1].copy()
    for j in range(n):
        M[j] = g[j] + np.dot(M[:j], gr[n - j:])
    return M


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print("renewal_solve (seconds, best of runs)")
    print(f"{'cells':>8} {'quillet':>9} {'np.dot loop':>12} {'ratio':>6} {'max rel diff':>13}")
    for n in (8000, 32000, 64000):
        g, mass = q.cycle_masses(2.5, 1000.0, "lognormal", 50.0, 0.5, 4000.0 / n, n)
        t_q, M = best_of(lambda: q.renewal_solve(g, 4000.0 / n, mass), args.repeat)
        t_r, M_ref = best_of(lambda: recipe(g), 1 if n > 8000 else args.repeat)
        diff = np.max(np.abs(M - M_ref) / np.abs(M_ref).clip(1e-300))
        print(f"{n:>8} {t_q:>9.4f} {t_r:>12.4f} {t_r / t_q:>6.1f} {diff:>13.1e}")
    print("\nrenewal_transient (seconds, best of runs)")
    for mission in (4000.0, 40000.0):
        t, r = best_of(lambda: q.renewal_transient(2.5, 1000.0, "lognormal", 50.0, 0.5, mission), args.repeat)
        print(f"mission {mission:>8.0f} h: {t:.3f} s, last fine lattice {r.cells} cells, "
              f"correction {r.max_correction:.2e}")


if __name__ == "__main__":
    main()
