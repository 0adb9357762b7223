"""Speed of the built fits against numpy's own kernels on the same data,
measured as ratios in one run. Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/speed.py [--n 1000000] [--repeat 7]

Targets (ratio = our time / the reference's time, best of --repeat runs):

  fit_2p         fit_weibull_2p on n right-censored lives (30 % suspended),
                 against one numpy log + exp pass over the same n times;
                 target <= 8.
  kernel         the exp/sum kernel of the Weibull profile (sum of exp(b l)
                 and exp(b l) l over n values) against the same sums by scalar
                 libm exp; target: libm / kernel >= 1.5.
  grouped        fit_weibull_grouped on 10 rows holding 10^6 units against
                 the same rows holding 10^4; target about 1.
  closed form    complete_data and time_censored on a float64 array of n
                 times against np.sum over it; target <= 3. failure_censored
                 sorts its times (its sum is over the sorted times), so it is
                 shown against np.sort + np.sum.
  import         `import <module>` in a fresh interpreter against
                 `import numpy`, both less the bare interpreter start; target
                 <= 1.5.
"""
import argparse
import os
import platform
import subprocess
import sys
import time

import numpy as np

from quorvel import _testkit as k
from quorvel.core.sorvane import complete_data, failure_censored, time_censored
from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped


def best(fn, repeat):
    b = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        fn()
        b = min(b, time.perf_counter() - t0)
    return b


def row(name, ours, ref, ref_name, target):
    ratio = ours / ref
    print(f"  {name:<34} {ours * 1e3:9.3f} ms   {ref_name:<22} {ref * 1e3:9.3f} ms   ratio {ratio:6.2f}  ({target})")


def censored_sample(n, seed=20260807):
    rng = np.random.default_rng(seed)
    lives = 1000.0 * rng.weibull(1.8, n)
    cens = 1000.0 * (0.7 / 0.3) ** (1 / 1.8) * rng.weibull(1.8, n)
    t = np.minimum(lives, cens)
    return t[lives <= cens], t[lives > cens]


def fresh_import_seconds(stmts, runs):
    """Best wall time of `python -c stmt` for each statement, the statements
    taken in turn within every round so that drifts of the machine touch all
    alike."""
    best_t = {s: float("inf") for s in stmts}
    for _ in range(runs):
        for s in stmts:
            t0 = time.perf_counter()
            subprocess.run([sys.executable, "-c", s], check=True)
            best_t[s] = min(best_t[s], time.perf_counter() - t0)
    return best_t


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=10**6)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    n, rep = args.n, args.repeat
    cpu = next((line.split(":", 1)[1].strip() for line in open("/proc/cpuinfo") if line.startswith("model name")),
               platform.processor())
    print(f"{cpu}, {os.cpu_count()} cpus, Python {platform.python_version()}, numpy {np.__version__}, n = {n}")

    f, c = censored_sample(n)
    x = np.concatenate([f, c])
    t_np = best(lambda: np.exp(np.log(x)), rep)
    t_fit = best(lambda: fit_weibull_2p(f, c), rep)
    print("right-censored Weibull fit")
    row("fit_weibull_2p", t_fit, t_np, "np.exp(np.log(x))", "target <= 8")

    lu = np.log(x) - np.log(x).max()
    lst = lu.tolist()
    inner, t_kernel, t_libm = 10, float("inf"), float("inf")
    for _ in range(rep):  # alternated, so that a busy moment of the machine hits both
        t_kernel = min(t_kernel, best(lambda: k.weibull_power_sums(lst, 1.8, 2, inner), 1) / inner)
        t_libm = min(t_libm, best(lambda: k.libm_power_sums(lst, 1.8, inner), 1) / inner)
    print("exp/sum kernel (per pass over n values)")
    row("vector kernel", t_kernel, t_libm, "scalar libm exp", f"libm/kernel = {t_libm / t_kernel:.2f}, target >= 1.5")

    few = [(i * 100.0, (i + 1) * 100.0, 10**3, 0) for i in range(10)]
    many = [(a, b, d * 100, cc) for a, b, d, cc in few]
    t_few = best(lambda: fit_weibull_grouped(few), rep)
    t_many = best(lambda: fit_weibull_grouped(many), rep)
    print("grouped Weibull fit, 10 rows")
    row("10^6 units", t_many, t_few, "10^4 units", "target about 1")

    times = 1.0 + 999.0 * np.random.default_rng(1).random(n)
    t_sum = best(lambda: np.sum(times), rep * 3)
    print("closed-form constant-rate estimators")
    row("complete_data", best(lambda: complete_data(times), rep * 3), t_sum, "np.sum", "target <= 3")
    row("time_censored", best(lambda: time_censored(times, n + 10, 1000.0), rep * 3), t_sum, "np.sum",
        "target <= 3")
    t_sort = best(lambda: np.sum(np.sort(times)), rep)
    row("failure_censored", best(lambda: failure_censored(times, n + 10), rep), t_sort, "np.sum(np.sort(x))",
        "sorts by its definition")

    print("import in a fresh interpreter (less the bare start)")
    mods = ["quorvel.estimate.durnop", "quorvel.estimate.hestrel", "quorvel.estimate.exponential",
            "quorvel.estimate.yelmund", "quorvel.core.sorvane"]
    t = fresh_import_seconds(["pass", "import numpy"] + [f"import {m}" for m in mods], 15)
    t_numpy = t["import numpy"] - t["pass"]
    for mod in mods:
        row(mod, t[f"import {mod}"] - t["pass"], t_numpy, "import numpy", "target <= 1.5")


if __name__ == "__main__":
    main()
