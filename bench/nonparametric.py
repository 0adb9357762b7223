"""Speed of the nonparametric survival estimates against lifelines.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip freeze | grep -E '^(numpy|scipy|pandas)==' > /tmp/pins.txt
    .venv/bin/pip install lifelines -c /tmp/pins.txt   # peer, benchmark only
    .venv/bin/python bench/nonparametric.py [--budget 60] [--skip-bands]

Three parts:

1. Kaplan-Meier (`km_estimate`) against lifelines' `KaplanMeierFitter.fit` at
   n = 10^4, 10^5, 10^6 Weibull lives (shape 1.5, scale 1000 h, about 30 %
   suspended), once with times in whole hours (ties, as field data have) and
   once with every time distinct. Both sides get the same numpy arrays; the
   time of `km_estimate` on Python lists is shown as well. With distinct times
   one KmRow record is built per row, so a breakdown shows where the time
   goes: reading and checking the input, the table itself, making the rows.
2. Turnbull (`turnbull_estimate`) against lifelines'
   `KaplanMeierFitter.fit_interval_censoring` at 10^2, 10^3, 10^4 units, on two
   kinds of inspection data: a fleet inspected on a common grid (every 100,
   200 or 250 h, stopped at 2000 h) and units inspected on their own
   schedules (every interval end distinct). Both sides use their default
   tolerances.
3. Bootstrap bands (`turnbull_bands`) with the default B = 1000 at n = 200 on
   both kinds of data: replicates per second.

A missing peer is reported and left out; a peer whose projected time exceeds
--budget seconds is skipped at the larger sizes (its projection is printed).
"""
import argparse
import math
import time
import warnings

import numpy as np

from quorvel.estimate.zandrik import km_estimate, turnbull_bands, turnbull_estimate

SHAPE, SCALE, CENSORED_SHARE = 1.5, 1000.0, 0.3


def best_time(fn, min_total=0.5, max_runs=5):
    """Best of a few runs (at least one; more while the total is short)."""
    best, total, runs = math.inf, 0.0, 0
    while runs < max_runs and (runs == 0 or total < min_total):
        t0 = time.perf_counter()
        fn()
        dt = time.perf_counter() - t0
        best, total, runs = min(best, dt), total + dt, runs + 1
    return best


def lifelines_kmf():
    try:
        from lifelines import KaplanMeierFitter
    except ImportError:
        return None
    return KaplanMeierFitter


# ---- Kaplan-Meier ----

def km_data(n, whole, seed=20260826):
    rng = np.random.default_rng(seed)
    t = SCALE * rng.weibull(SHAPE, n)
    if whole:
        t = np.ceil(t)
    cut = rng.random(n) < CENSORED_SHARE
    return t[~cut], t[cut]


def km_part(sizes, budget):
    KMF = lifelines_kmf()
    print("Kaplan-Meier: km_estimate against lifelines KaplanMeierFitter.fit")
    print(f"{'n':>9} {'times':>9} {'rows':>8} {'ours(array)':>12} {'ours(list)':>11} {'lifelines':>10} {'ratio':>7}")
    for whole in (True, False):
        projected = 0.0
        for n in sizes:
            f, c = km_data(n, whole)
            fl, cl = f.tolist(), c.tolist()
            rows, _ = km_estimate(f, c)
            ours = best_time(lambda: km_estimate(f, c))
            ours_list = best_time(lambda: km_estimate(fl, cl))
            peer = "-"
            ratio = ""
            if KMF is not None and projected <= budget:
                durations = np.concatenate([f, c])
                events = np.concatenate([np.ones(f.size, bool), np.zeros(c.size, bool)])
                t = best_time(lambda: KMF().fit(durations, events, alpha=0.05))
                projected = t * 10
                peer = f"{t * 1e3:.1f} ms"
                ratio = f"{t / ours:.1f}x"
            print(f"{n:>9} {'whole h' if whole else 'distinct':>9} {len(rows):>8} {ours * 1e3:>9.1f} ms "
                  f"{ours_list * 1e3:>8.1f} ms {peer:>10} {ratio:>7}")
    # Where the time goes with distinct times: the level gate refuses after
    # the input is read and checked, so that part can be timed alone.
    n = sizes[-1]
    f, c = km_data(n, False)

    def read_only():
        try:
            km_estimate(f, c, 0.5)
        except ValueError:
            pass
    t_read = best_time(read_only)
    t_all = best_time(lambda: km_estimate(f, c))
    rows, _ = km_estimate(f, c)
    fw, cw = km_data(n, True)
    t_whole = best_time(lambda: km_estimate(fw, cw))
    print(f"\nDistinct times at n = {n}: {len(rows)} rows in {t_all * 1e3:.0f} ms: reading and checking the "
          f"input {t_read * 1e3:.1f} ms; the rest is sorting, the table (a logarithm, an exponential and two "
          f"powers per row) and making {len(rows)} KmRow records, about "
          f"{(t_all - t_read) / len(rows) * 1e9:.0f} ns per row (whole hours, {t_whole * 1e3:.1f} ms in all).")


# ---- Turnbull ----

def grid_units(n, seed=7):
    """A fleet inspected every 100, 200 or 250 h up to 2000 h."""
    rng = np.random.default_rng(seed)
    t = SCALE * rng.weibull(SHAPE, n)
    period = rng.choice([100.0, 200.0, 250.0], n)
    k = np.floor(t / period)
    lefts, rights = k * period, (k + 1) * period
    running = rights > 2000.0
    lefts = np.where(running, np.minimum(lefts, 2000.0), lefts)
    return lefts, np.where(running, np.inf, rights)


def own_schedule_units(n, seed=7):
    """Units inspected on their own schedules (first visit and period drawn per
    unit), last seen running at their last visit before 2000 h."""
    rng = np.random.default_rng(seed)
    t = SCALE * rng.weibull(SHAPE, n)
    first = rng.uniform(50, 150, n)
    period = rng.uniform(80, 160, n)
    k = np.maximum(np.ceil((t - first) / period), 0)
    rights = first + k * period
    lefts = np.where(k > 0, rights - period, 0.0)
    running = rights > 2000.0
    last_visit = first + np.floor((2000.0 - first) / period) * period
    lefts = np.where(running, np.minimum(lefts, last_visit), lefts)
    return lefts, np.where(running, np.inf, rights)


def as_lists(lefts, rights):
    return lefts.tolist(), [None if math.isinf(r) else r for r in rights]


def turnbull_part(sizes, budget):
    KMF = lifelines_kmf()
    print("\nTurnbull: turnbull_estimate against lifelines KaplanMeierFitter.fit_interval_censoring")
    print(f"{'units':>7} {'data':>13} {'rows':>6} {'ours':>10} {'lifelines':>12} {'ratio':>8}")
    for label, make in (("common grid", grid_units), ("own schedule", own_schedule_units)):
        projected = 0.0
        for n in sizes:
            lefts, rights = make(n)
            ll, rl = as_lists(lefts, rights)
            rows = turnbull_estimate(ll, rl)
            ours = best_time(lambda: turnbull_estimate(ll, rl), min_total=0.2)
            peer, ratio = "-", ""
            if KMF is None:
                peer = "missing"
            elif projected > budget:
                peer = f"skip(~{projected:.0f}s)"
            else:
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    t = best_time(lambda: KMF().fit_interval_censoring(lefts, rights), min_total=0.0, max_runs=1)
                # Its work grows with units times intervals, about n squared here.
                projected = t * (10 ** 2 if label == "own schedule" else 10)
                peer = f"{t * 1e3:.1f} ms"
                ratio = f"{t / ours:.0f}x"
            print(f"{n:>7} {label:>13} {len(rows):>6} {ours * 1e3:>7.2f} ms {peer:>12} {ratio:>8}")


def bands_part(n=200):
    print(f"\nBootstrap bands: turnbull_bands, default B = 1000, n = {n}")
    for label, make in (("common grid", grid_units), ("own schedule", own_schedule_units)):
        ll, rl = as_lists(*make(n, seed=11))
        t0 = time.perf_counter()
        _, bands = turnbull_bands(ll, rl)
        dt = time.perf_counter() - t0
        print(f"{label:>13}: {bands['status']}, M = {bands['M']}, K = {len(bands['support'])}, "
              f"{dt:.2f} s, {bands['M'] / dt:,.0f} replicates per second")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--km-sizes", type=int, nargs="+", default=[10_000, 100_000, 1_000_000])
    ap.add_argument("--turnbull-sizes", type=int, nargs="+", default=[100, 1_000, 10_000])
    ap.add_argument("--budget", type=float, default=60.0, help="skip a peer projected to take longer (s)")
    ap.add_argument("--skip-bands", action="store_true")
    args = ap.parse_args()
    if lifelines_kmf() is None:
        print("lifelines is not installed: only our own times are shown\n")
    km_part(args.km_sizes, args.budget)
    turnbull_part(args.turnbull_sizes, args.budget)
    if not args.skip_bands:
        bands_part()


if __name__ == "__main__":
    main()
