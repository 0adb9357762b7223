"""Speed and memory of the work-package completion simulation against the
same recipe written in numpy.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/work_package.py [--k 50] [--sims 1000000] [--crews 1 3]

The numpy recipe draws the whole sims x k matrix with
Generator.lognormal(mu, sigma, size=(sims, k)), then sums the rows (one
crew) or dispatches job by job over all replications at once (several
crews: argmin over the crew loads, vectorised across replications), sorts
and takes the quantiles. Both give the same package times. Each run is made
in a fresh process, so the peak resident memory (ru_maxrss) above the
process's size after imports is the run's own.
"""
import argparse
import json
import subprocess
import sys

RUNNER = r"""
import json, resource, sys, time
import numpy as np
from quorvel.estimate.selvane import fit_lognormal_2p, work_package
how, k, crews, sims = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fit = fit_lognormal_2p(np.random.default_rng(1).lognormal(1.0, 0.6, 40))
base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
if how == "quorvel":
    r = work_package(fit, k, crews, sims, seed=20260809)
    t90 = r.t90
else:
    draws = np.random.default_rng(20260809).lognormal(fit.mu, fit.sigma, size=(sims, k))
    if crews == 1:
        totals = draws.sum(axis=1)
    else:
        loads = np.zeros((sims, crews))
        rows = np.arange(sims)
        for j in range(k):
            loads[rows, loads.argmin(axis=1)] += draws[:, j]
        totals = loads.max(axis=1)
    totals.sort()
    t90 = float(np.quantile(totals, 0.9))
    samples = totals.tolist()
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024.0, "t90": t90}))
"""


def run(how, k, crews, sims):
    out = subprocess.run([sys.executable, "-c", RUNNER, how, str(k), str(crews), str(sims)],
                         capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--k", type=int, default=50)
    ap.add_argument("--sims", type=int, default=10**6)
    ap.add_argument("--crews", type=int, nargs="+", default=[1, 3])
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"k = {args.k}, sims = {args.sims}")
    print(f"{'crews':>5} {'runner':<8} {'seconds':>9} {'peak MB':>9} {'t90':>12}")
    for crews in args.crews:
        best = {}
        for how in ("quorvel", "numpy"):
            runs = [run(how, args.k, crews, args.sims) for _ in range(args.repeat)]
            r = min(runs, key=lambda x: x["seconds"])
            best[how] = r
            print(f"{crews:>5} {how:<8} {r['seconds']:>9.3f} {r['peak_mb']:>9.1f} {r['t90']:>12.6g}")
        print(f"{'':>5} quorvel is {best['numpy']['seconds'] / best['quorvel']['seconds']:.1f}x faster, "
              f"peak memory {best['quorvel']['peak_mb']:.0f} MB against {best['numpy']['peak_mb']:.0f} MB")


if __name__ == "__main__":
    main()
