"""The probit fits against statsmodels' binomial GLM on the same rows.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/probit.py [--rows 20 1000 100000] [--repeat 5]

fit_probit against GLM(Binomial(probit)) at each row count, and
fit_probit_factor against a GLM with level dummies and one slope (no
constant) at 4 levels x 6 stresses and 12 levels x 8 stresses. Times are the
best of the repeats; the estimates are printed side by side.
"""
import argparse

import numpy as np
import statsmodels.api as sm

from quorvel.estimate.probit import fit_probit, fit_probit_factor

from timing import best_of


def rows(n, rng):
    s = rng.uniform(1.0, 10.0, n)
    t = rng.integers(10, 60, n).astype(float)
    y = rng.binomial(t.astype(int), 1 / (1 + np.exp(-(s - 5.0) * 0.8))).astype(float)
    return s, t, y


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, nargs="+", default=[20, 1000, 100000])
    ap.add_argument("--repeat", type=int, default=5)
    a = ap.parse_args()
    rng = np.random.default_rng(7)
    link = sm.families.links.Probit()
    print("| rows | quorvel | statsmodels | ratio | b1 quorvel | b1 statsmodels |")
    print("|---|---|---|---|---|---|")
    for n in a.rows:
        s, t, y = rows(n, rng)
        tq, r = best_of(lambda: fit_probit(s, t, y), a.repeat)
        X, endog = sm.add_constant(s), np.column_stack([y, t - y])
        ts, g = best_of(lambda: sm.GLM(endog, X, family=sm.families.Binomial(link=link)).fit(), a.repeat)
        print(f"| {n} | {tq * 1e3:.3f} ms | {ts * 1e3:.3f} ms | {ts / tq:.1f} | {r.b1:.10f} | {g.params[1]:.10f} |")
    print()
    print("| levels x stresses | quorvel | statsmodels | ratio | b1 quorvel | b1 statsmodels |")
    print("|---|---|---|---|---|---|")
    for ng, ns in ((4, 6), (12, 8)):
        stress = np.tile(np.geomspace(1, 32, ns), ng)
        groups = np.repeat([f"L{k:02d}" for k in range(ng)], ns)
        trials = np.full(stress.size, 40.0)
        shift = np.repeat(rng.normal(0, 0.3, ng), ns)
        p = 1 / (1 + np.exp(-(np.log(stress) * 1.2 - 2.0 + shift)))
        events = rng.binomial(40, p).astype(float)
        tq, r = best_of(lambda: fit_probit_factor(stress, trials, events, list(groups), transform="log"), a.repeat)
        D = np.column_stack([groups == gname for gname in sorted(set(groups))] + [np.log(stress)]).astype(float)
        endog = np.column_stack([events, trials - events])
        ts, g = best_of(lambda: sm.GLM(endog, D, family=sm.families.Binomial(link=link)).fit(), a.repeat)
        print(f"| {ng} x {ns} | {tq * 1e3:.3f} ms | {ts * 1e3:.3f} ms | {ts / tq:.1f} | {r.b1:.8f} | {g.params[-1]:.8f} |")


if __name__ == "__main__":
    main()
