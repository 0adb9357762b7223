"""Speed of the two-parameter lognormal fit against well-known peers.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines reliability      # optional peers, benchmark only
    .venv/bin/python bench/lognormal_fit.py [--sizes 1000 10000 100000] [--complete]

Each data set holds n lognormal lives (mu 6, sigma 0.8, in hours) of which
about 30 % are suspended by an independent lognormal censoring time
(--complete: no suspensions, the closed-form route). Every fitter gets the
same failures and suspensions. The peer that is always there is scipy's
lognorm.fit with the location fixed at 0 (on CensoredData when there are
suspensions); lifelines' LogNormalFitter and reliability's Fit_Lognormal_2P
join when installed. The best of a few runs is printed with the ratio of the
fastest peer's time to ours; a peer whose projected time exceeds --budget
seconds is skipped at the larger sizes.
"""
import argparse
import contextlib
import io
import math
import time
import warnings

import numpy as np

from quorvel.estimate.selvane import fit_lognormal_2p

MU, SIGMA = 6.0, 0.8


def make_data(n, complete, seed=20260807):
    rng = np.random.default_rng(seed)
    lives = rng.lognormal(MU, SIGMA, n)
    if complete:
        return lives, np.empty(0)
    # A censoring law shifted so that about 30 % of the lives are suspended.
    cens = rng.lognormal(MU + 0.65, SIGMA, n)
    failed = lives <= cens
    observed = np.minimum(lives, cens)
    return observed[failed], observed[~failed]


def ours(f, c):
    fit = fit_lognormal_2p(f, c)
    return fit.mu, fit.sigma


def scipy_peer():
    from scipy import stats

    def fit(f, c):
        data = stats.CensoredData(uncensored=f, right=c) if len(c) else f
        s, _, scale = stats.lognorm.fit(data, floc=0)
        return math.log(scale), s
    return fit


def lifelines_peer():
    from lifelines import LogNormalFitter

    def fit(f, c):
        durations = np.concatenate([f, c])
        events = np.concatenate([np.ones(len(f), bool), np.zeros(len(c), bool)])
        m = LogNormalFitter().fit(durations, events)
        return m.mu_, m.sigma_
    return fit


def reliability_peer():
    from reliability.Fitters import Fit_Lognormal_2P

    def fit(f, c):
        with contextlib.redirect_stdout(io.StringIO()):
            res = Fit_Lognormal_2P(failures=f, right_censored=c if len(c) else None,
                                   show_probability_plot=False, print_results=False)
        return res.mu, res.sigma
    return fit


PEERS = [("scipy lognorm.fit floc=0", scipy_peer), ("lifelines LogNormalFitter", lifelines_peer),
         ("reliability Fit_Lognormal_2P", reliability_peer)]


def best_time(fn, f, c, min_total=0.5, max_runs=5):
    times, out = [], None
    while len(times) < max_runs and (not times or sum(times) < min_total):
        t0 = time.perf_counter()
        out = fn(f, c)
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5])
    ap.add_argument("--complete", action="store_true", help="no suspensions (closed-form route)")
    ap.add_argument("--budget", type=float, default=120.0,
                    help="skip a peer once its projected time exceeds this many seconds")
    args = ap.parse_args()

    peers = []
    for name, make in PEERS:
        try:
            peers.append([name, make(), None])
        except ImportError as e:
            print(f"{name}: not installed ({e.name}); left out")

    width = max(len(s) for s in ["quorvel fit_lognormal_2p"] + [p[0] for p in peers])
    print(f"{'n':>9} {'fitter':<{width}} {'seconds':>10} {'vs fastest peer':>16} {'mu':>10} {'sigma':>10}")
    for n in args.sizes:
        f, c = make_data(n, args.complete)
        rows = []
        t_ours, (mu, sg) = best_time(ours, f, c)
        rows.append(("quorvel fit_lognormal_2p", t_ours, mu, sg))
        for peer in peers:
            name, fn, last = peer
            if last is not None and last[1] * n / last[0] > args.budget:
                rows.append((name, math.nan, math.nan, math.nan))
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t, (pm, ps) = best_time(fn, f, c, min_total=0.0 if n >= 10**5 else 0.5,
                                        max_runs=1 if n >= 10**5 else 5)
            peer[2] = (n, t)
            rows.append((name, t, pm, ps))
        peer_times = [r[1] for r in rows[1:] if not math.isnan(r[1])]
        fastest = min(peer_times) if peer_times else math.nan
        for name, t, pm, ps in rows:
            if math.isnan(t):
                print(f"{n:>9} {name:<{width}} {'skipped':>10}")
                continue
            print(f"{n:>9} {name:<{width}} {t:>10.4f} {t / fastest:>15.3g}x {pm:>10.6g} {ps:>10.6g}")
        print(f"{'':>9} quorvel is {fastest / t_ours:.1f}x faster than the fastest peer "
              f"({len(f)} failures, {len(c)} suspensions)")


if __name__ == "__main__":
    main()
