"""Speed and memory of warranty_trust's simulation against the numpy recipe
of the same draws.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/warranty.py [--units 100000] [--cohorts 24] [--m 5] [--repeat 3]

A 24-cohort triangle of 10^5 units a cohort (the expected returns of Weibull
lives, shape 1.5, scale 60 periods) is fitted as "weibull" and as "lognormal"; for each result the
replicates' triangles are drawn by the module (`_trust_draws`, the draws of
warranty_trust without its refits) and by the numpy recipe: per cohort
`rng.random(n)`, the inverse of the fitted law, and `np.bincount` of the
periods ceil(t) of the lives in (0, age]. Both come from one
`default_rng(seed)` in the same order and give the same counts (checked).
Each run is made in a fresh process, so the peak resident memory
(ru_maxrss) above the process's size after the fit is the run's own; it is
shown for the given units and for ten times as many (one replicate of the
same law with every shipment multiplied by 10).
"""
import argparse
import json
import subprocess
import sys

RUNNER = r"""
import json, resource, sys, time
import numpy as np
from scipy import stats
import quorvel.estimate.warranty as w

how, dist, units, cohorts, m, check = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), sys.argv[6] == "1"
scale = int(sys.argv[7])
# The triangle's returns: the expected counts of Weibull lives (shape 1.5,
# scale 60), rounded; no large array is made before the measurement.
law = stats.weibull_min(1.5, scale=60.0)
ships = [float(units)] * cohorts
rets = [[round(units * (law.cdf(j) - law.cdf(j - 1))) for j in range(1, cohorts - i + 1)] for i in range(cohorts)]
res = w.analyze_warranty(ships, rets, dist)
# The memory runs draw from the same law for `scale` times the units.
for c in res.cohorts:
    c.shipped *= scale


def recipe(res, m, seed):
    g = np.random.default_rng(seed)
    out = np.zeros((m, len(res.cohorts), max(c.age for c in res.cohorts)), dtype=np.int64)
    for r in range(m):
        for i, c in enumerate(res.cohorts):
            u = g.random(int(c.shipped))
            if res.dist == "weibull":
                t = res.p2 * (-np.log(1 - u)) ** (1 / res.p1)
            else:
                t = np.exp(res.p1 + res.p2 * stats.norm.ppf(u))
            t = t[(t > 0) & (t <= c.age)]
            out[r, i, :c.age] = np.bincount(np.ceil(t).astype(np.int64), minlength=c.age + 1)[1:]
    return out


base = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
drawn = w._trust_draws(res, m, 41) if how == "quorvel" else recipe(res, m, 41)
seconds = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - base
same = None
if check:
    same = bool(np.array_equal(drawn, recipe(res, m, 41) if how == "quorvel" else w._trust_draws(res, m, 41)))
print(json.dumps({"seconds": seconds, "peak_mb": peak / 1024.0, "draws": m * units * scale * cohorts,
                  "same": same}))
"""


def run(how, dist, units, cohorts, m, check=False, scale=1):
    out = subprocess.run([sys.executable, "-c", RUNNER, how, dist, str(units), str(cohorts), str(m),
                          "1" if check else "0", str(scale)], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--units", type=int, default=10**5)
    ap.add_argument("--cohorts", type=int, default=24)
    ap.add_argument("--m", type=int, default=5)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{args.cohorts} cohorts of {args.units} units, {args.m} replicates")
    print(f"{'dist':<10} {'runner':<8} {'seconds':>8} {'draws/s':>10} {'peak MB':>8} {'peak MB x10':>12}")
    for dist in ("weibull", "lognormal"):
        same = run("quorvel", dist, args.units, args.cohorts, args.m, check=True)["same"]
        best = {}
        for how in ("quorvel", "numpy"):
            runs = [run(how, dist, args.units, args.cohorts, args.m) for _ in range(args.repeat)]
            r = min(runs, key=lambda x: x["seconds"])
            big = run(how, dist, args.units, args.cohorts, 1, scale=10)
            best[how] = r
            print(f"{dist:<10} {how:<8} {r['seconds']:>8.3f} {r['draws'] / r['seconds']:>10.3g} "
                  f"{r['peak_mb']:>8.1f} {big['peak_mb']:>12.1f}")
        print(f"{'':<10} quorvel draws {best['numpy']['seconds'] / best['quorvel']['seconds']:.1f}x the recipe's "
              f"rate (target at least 3); same counts: {same}")


if __name__ == "__main__":
    main()
