"""Cost of the seeded refit check against the refits it makes.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/vonnik.py [--m 50] [--repeat 7]

A 24-failure Arrhenius-Weibull test at three temperatures (8 units each,
two suspensions at the lowest) is fitted once; then `vonnik_trust` with m
replicates is timed against m calls of `fit_vonnik` from Python on the same
simulated data sets (a numpy transcription of the check's draws and
censoring). The check should add nothing to its fits: target at most 1.1
times the calls.
"""
import argparse
import math

import numpy as np

import quorvel.estimate.vonnik as vk

from timing import best_of

TEMPS = (85.0, 105.0, 125.0)


def make_test(seed=20260811):
    rng = np.random.default_rng(seed)
    f, fs = [], []
    for temp in TEMPS:
        eta = math.exp(-6.0 + 5500.0 / (temp + 273.15))
        f += (eta * rng.weibull(2.0, 8)).tolist()
        fs += [temp] * 8
    return f, fs, [12000.0, 12000.0], [85.0, 85.0]


def simulated_sets(res, fail_stress, censored, cens_stress, m, seed):
    rng = np.random.default_rng(seed)
    limit = {}
    for t, s in zip(censored, cens_stress):
        limit[s] = max(limit.get(s, 0.0), t)
    sets = []
    for _ in range(m):
        f, fs, c, cs = [], [], [], []
        for s in fail_stress:
            le = float(vk._log_eta(res.model, res.a, res.b, [s + vk.CELSIUS_OFFSET])[0])
            t = math.exp(le) * rng.weibull(res.shape)
            if s in limit and t > limit[s]:
                c.append(limit[s])
                cs.append(s)
            else:
                f.append(t)
                fs.append(s)
        if len(f) >= 3 and len(set(fs)) >= 2:
            sets.append((f, fs, c, cs))
    return sets


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--m", type=int, default=50)
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()

    f, fs, c, cs = make_test()
    res = vk.fit_vonnik(f, fs, c, cs, use_stress=40.0, mission=1000.0)
    sets = simulated_sets(res, fs, c, cs, args.m, 11)

    def refits():
        out = []
        for s in sets:
            try:
                out.append(vk.fit_vonnik(*s, model=res.model, dist=res.dist, kelvin=res.kelvin,
                                         use_stress=res.use_stress, mission=res.mission, ci=res.ci).b10)
            except Exception:
                pass
        return out

    t_calls, b10s = best_of(refits, args.repeat)
    t_check, out = best_of(lambda: vk.vonnik_trust(res, f, fs, c, cs, m=args.m, seed=11), args.repeat)
    same = out["ok"] and out["lo"] == np.percentile(b10s, 5) and out["hi"] == np.percentile(b10s, 95)
    print(f"{len(f)} failures at {len(TEMPS)} temperatures, m = {args.m}: {len(sets)} replicates refitted")
    print(f"vonnik_trust:            {t_check * 1e3:8.2f} ms  ({out})")
    print(f"{len(sets)} fit_vonnik calls:   {t_calls * 1e3:8.2f} ms  (same percentiles: {same})")
    print(f"check / calls = {t_check / t_calls:.2f}  (target at most 1.1)")


if __name__ == "__main__":
    main()
