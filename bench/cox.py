"""Speed of the proportional-hazards fits against lifelines and statsmodels.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines          # peer, benchmark only
    .venv/bin/python bench/cox.py [--sizes 1000 10000 100000] [--grids 0.001 0.02 0] [--repeat 3]
    .venv/bin/python bench/cox.py --episodes [--episode-units 50000]

Plain Cox (`fit_cox`, Breslow and Efron ties): n units with five standard-normal
covariates, exponential lives with hazard exp(x . b), about 35 % censored by an
independent exponential time; the times are rounded to a grid of the given
fraction of the mean life (0.001 gives about 3,700 distinct event times among
65,000 events at n = 10^5; 0 leaves them unrounded). Peers: lifelines'
CoxPHFitter (Efron) and statsmodels' PHReg (Efron). Our time is the whole
`fit_cox`: the Newton fit, the k likelihood-ratio refits and the closing
steps (baseline, residuals, proportional-hazards check).

Counting-process Cox (`--episodes`): `fit_wendral` on 2 x units episodes:
every unit split once at a uniform random fraction of its time, two
covariates that change at the split, times on a 0.001 grid; peer lifelines'
CoxTimeVaryingFitter (Efron). Also `fit_wendral` with every start at 0 on
unsplit (stop, flag) data against `fit_cox` on the same data.

Times are the best of --repeat runs (one run for a peer slower than 10 s).
"""
import argparse
import warnings

import numpy as np

from quorvel.estimate.cox import fit_cox

from timing import best_of

COEFS = np.array([0.3, -0.2, 0.1, 0.0, 0.25])


def make_data(n, grid, seed=20260807):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, 5))
    life = rng.exponential(size=n) / np.exp(X @ COEFS)
    cens = rng.exponential(1.9, size=n)
    t = np.minimum(life, cens)
    event = life <= cens
    if grid:
        t = np.maximum(grid, np.round(t / grid) * grid)
    return t, event, X


def lifelines_cox(t, event, X):
    import pandas as pd
    from lifelines import CoxPHFitter

    df = pd.DataFrame(X, columns=[f"x{j}" for j in range(X.shape[1])])
    df["T"], df["E"] = t, event.astype(int)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return CoxPHFitter().fit(df, "T", "E").params_.values


def statsmodels_cox(t, event, X):
    import statsmodels.api as sm

    return sm.PHReg(t, X, status=event.astype(int), ties="efron").fit().params


def plain(args, have):
    print(f"{'n':>7} {'grid':>6} {'events':>7} {'times':>6} {'breslow s':>10} {'efron s':>8}"
          + (f" {'lifelines s':>12} {'x lifelines':>11}" if have["lifelines"] else "")
          + (f" {'statsmodels s':>14}" if have["statsmodels"] else ""))
    for n in args.sizes:
        for grid in args.grids:
            t, event, X = make_data(n, grid)
            flags = (~event).astype(int)
            tb, _ = best_of(lambda: fit_cox(t, flags, X, ties="breslow"), args.repeat, give_up=10.0)
            te, r = best_of(lambda: fit_cox(t, flags, X, ties="efron"), args.repeat, give_up=10.0)
            line = (f"{n:>7} {grid:>6} {int(event.sum()):>7} {len(np.unique(t[event])):>6} {tb:>10.3f} {te:>8.3f}")
            ests = [("quorvel efron", r.coefs)]
            if have["lifelines"]:
                tl, est = best_of(lambda: lifelines_cox(t, event, X), args.repeat, give_up=10.0)
                line += f" {tl:>12.3f} {tl / max(tb, te):>10.1f}x"
                ests.append(("lifelines", est))
            if have["statsmodels"]:
                ts, est = best_of(lambda: statsmodels_cox(t, event, X), args.repeat, give_up=10.0)
                line += f" {ts:>14.3f}"
                ests.append(("statsmodels", est))
            print(line)
            for name, est in ests:
                print(f"{'':>10}{name:>14} " + " ".join(f"{v:.6f}" for v in est))


def episodes(units, seed=20260807):
    """Each unit split once: covariates (x1, x2) before the split and
    (x1 + 0.5, -x2) after it."""
    rng = np.random.default_rng(seed)
    x1, x2 = rng.standard_normal(units), rng.standard_normal(units)
    life = rng.exponential(size=units) / np.exp(0.3 * x1 - 0.2 * x2)
    cens = rng.exponential(1.9, size=units)
    stop = np.maximum(0.002, np.round(np.minimum(life, cens), 3))
    event = life <= cens
    cut = np.maximum(0.001, np.round(stop * rng.uniform(0.05, 0.95, units), 3))
    cut = np.minimum(cut, stop - 0.001)
    starts = np.r_[np.zeros(units), cut]
    stops = np.r_[cut, stop]
    flags = np.r_[np.ones(units, int), (~event).astype(int)]
    X = np.c_[np.r_[x1, x1 + 0.5], np.r_[x2, -x2]]
    ids = np.r_[np.arange(units), np.arange(units)]
    return starts, stops, flags, X, ids, (stop, event, np.c_[x1, x2])


def lifelines_tv(starts, stops, flags, X, ids):
    import pandas as pd
    from lifelines import CoxTimeVaryingFitter

    df = pd.DataFrame({"id": ids, "start": starts, "stop": stops, "event": 1 - flags, "x1": X[:, 0], "x2": X[:, 1]})
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        return CoxTimeVaryingFitter().fit(df, id_col="id", start_col="start", stop_col="stop",
                                          event_col="event").params_.values


def counting(args, have):
    from quorvel.estimate.wendral import fit_wendral

    starts, stops, flags, X, ids, (stop, event, X0) = episodes(args.episode_units)
    tw, r = best_of(lambda: fit_wendral(starts, stops, flags, X, ties="efron"), args.repeat, give_up=10.0)
    print(f"fit_wendral, {len(stops)} episodes of {args.episode_units} units (efron): {tw:.3f} s")
    print("   quorvel   " + " ".join(f"{v:.6f}" for v in r.coefs))
    if have["lifelines"]:
        tl, est = best_of(lambda: lifelines_tv(starts, stops, flags, X, ids), 1, give_up=10.0)
        print(f"lifelines CoxTimeVaryingFitter: {tl:.3f} s ({tl / tw:.1f}x)")
        print("   lifelines " + " ".join(f"{v:.6f}" for v in est))
    f0 = (~event).astype(int)
    for ties in ("breslow", "efron"):
        t1, _ = best_of(lambda: fit_wendral(np.zeros(len(stop)), stop, f0, X0, ties=ties), args.repeat)
        t2, _ = best_of(lambda: fit_cox(stop, f0, X0, ties=ties), args.repeat, give_up=10.0)
        print(f"every start at 0, {len(stop)} units, {ties}: fit_wendral {t1:.3f} s, fit_cox {t2:.3f} s "
              f"(ratio {t1 / t2:.2f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000, 100000])
    ap.add_argument("--grids", type=float, nargs="+", default=[0.001, 0.02, 0.0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--episodes", action="store_true")
    ap.add_argument("--episode-units", type=int, default=50000)
    args = ap.parse_args()
    have = {}
    for peer in ("lifelines", "statsmodels"):
        try:
            __import__(peer)
            have[peer] = True
        except ImportError:
            print(f"{peer} is not installed: its column is left out")
            have[peer] = False
    t, event, X = make_data(300, 0.001)
    fit_cox(t, (~event).astype(int), X)  # first-use set-up outside the timings
    if args.episodes:
        counting(args, have)
    else:
        plain(args, have)


if __name__ == "__main__":
    main()
