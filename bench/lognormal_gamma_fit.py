"""Speed of the two-parameter gamma and lognormal fits against well-known peers.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/lognormal_gamma_fit.py [--sizes 1000 10000 100000 1000000]

Peers: scipy's gamma.fit / lognorm.fit with floc=0 (on CensoredData when there
are suspensions), and, only when they are importable (they are never
dependencies of the package), lifelines' LogNormalFitter and the reliability
package's Fit_Gamma_2P / Fit_Lognormal_2P. The lognormal fit of
quorvel.estimate.selvane is timed when that module is built, and left out
otherwise.

Each data set holds n lives (gamma: shape 2.5, scale 400 h; lognormal: mu 6,
sigma 0.8), complete, or with about 30 % suspended by an independent censoring
time from the same law family. Every fitter gets the same numpy arrays; the
best of a few runs is printed with its ratio to the fastest peer, the time per
unit (constant when the time is linear in n) and the estimates side by side.
A missing peer is reported and left out; a peer whose projected time exceeds
--budget seconds is skipped at the larger sizes.
"""
import argparse
import contextlib
import importlib
import io
import math
import time
import warnings

import numpy as np
from scipy import stats

from quorvel.estimate.brastel import fit_gamma_2p

SUSPENDED_SHARE = 0.3


def censor(lives, cens, share):
    if not share:
        return lives, np.empty(0)
    observed = np.minimum(lives, cens)
    failed = lives <= cens
    return observed[failed], observed[~failed]


def gamma_data(n, share, seed=20260807):
    rng = np.random.default_rng(seed)
    lives = rng.gamma(2.5, 400.0, n)
    # A censoring law of the same shape whose scale (1.65 x, found once by
    # simulation) suspends about 30 % of the units.
    cens = rng.gamma(2.5, 400.0 * 1.65, n)
    return censor(lives, cens, share)


def lognormal_data(n, share, seed=20260807):
    rng = np.random.default_rng(seed)
    lives = np.exp(rng.normal(6.0, 0.8, n))
    # Equal sigmas: P(C < T) = Phi((mu_T - mu_C) / (sigma sqrt 2)); 30 % -> mu_C = mu_T + 0.5244 sigma sqrt 2.
    cens = np.exp(rng.normal(6.0 + 0.5244 * 0.8 * math.sqrt(2.0), 0.8, n))
    return censor(lives, cens, share)


# ---- fitters: each returns its two estimates ----

def ours_gamma(f, c):
    r = fit_gamma_2p(f, c)
    return r.k, r.theta


def scipy_gamma(f, c):
    if len(c):
        a, _, scale = stats.gamma.fit(stats.CensoredData(uncensored=f, right=c), floc=0)
    else:
        a, _, scale = stats.gamma.fit(f, floc=0)
    return a, scale


def reliability_gamma():
    from reliability.Fitters import Fit_Gamma_2P

    def fit(f, c):
        with contextlib.redirect_stdout(io.StringIO()):
            res = Fit_Gamma_2P(failures=f, right_censored=c if len(c) else None, show_probability_plot=False,
                               print_results=False)
        return res.beta, res.alpha
    return fit


def ours_lognormal():
    selvane = importlib.import_module("quorvel.estimate.selvane")

    def fit(f, c):
        r = selvane.fit_lognormal_2p(f, c)
        return r.mu, r.sigma
    return fit


def scipy_lognormal(f, c):
    if len(c):
        s, _, scale = stats.lognorm.fit(stats.CensoredData(uncensored=f, right=c), floc=0)
    else:
        s, _, scale = stats.lognorm.fit(f, floc=0)
    return math.log(scale), s


def lifelines_lognormal():
    from lifelines import LogNormalFitter

    def fit(f, c):
        durations = np.concatenate([f, c])
        events = np.concatenate([np.ones(len(f), bool), np.zeros(len(c), bool)])
        m = LogNormalFitter().fit(durations, events)
        return m.mu_, m.sigma_
    return fit


def reliability_lognormal():
    from reliability.Fitters import Fit_Lognormal_2P

    def fit(f, c):
        with contextlib.redirect_stdout(io.StringIO()):
            res = Fit_Lognormal_2P(failures=f, right_censored=c if len(c) else None, show_probability_plot=False,
                                   print_results=False)
        return res.mu, res.sigma
    return fit


FAMILIES = {
    "gamma": {
        "data": gamma_data,
        "ours": ("quorvel fit_gamma_2p", lambda: ours_gamma),
        "peers": [("scipy gamma.fit(floc=0)", lambda: scipy_gamma),
                  ("reliability Fit_Gamma_2P", reliability_gamma)],
        "names": ("k", "theta"),
        "module": "quorvel.estimate.brastel",
    },
    "lognormal": {
        "data": lognormal_data,
        "ours": ("quorvel fit_lognormal_2p", ours_lognormal),
        "peers": [("scipy lognorm.fit(floc=0)", lambda: scipy_lognormal),
                  ("lifelines LogNormalFitter", lifelines_lognormal),
                  ("reliability Fit_Lognormal_2P", reliability_lognormal)],
        "names": ("mu", "sigma"),
        "module": "quorvel.estimate.selvane",
    },
}


def best_time(fn, f, c, min_total=0.5, max_runs=7):
    times, out = [], None
    while len(times) < max_runs and (not times or sum(times) < min_total):
        t0 = time.perf_counter()
        out = fn(f, c)
        times.append(time.perf_counter() - t0)
    return min(times), out


def run_family(name, spec, sizes, budget):
    try:
        ours_name, make_ours = spec["ours"]
        ours = make_ours()
    except ImportError as e:
        print(f"\n== {name}: {spec['ours'][0]} not built here ({e.name}); family left out")
        return
    peers = []
    for peer_name, make in spec["peers"]:
        try:
            peers.append([peer_name, make(), {}])
        except ImportError as e:
            print(f"{peer_name}: not installed ({e.name}); left out")
    p1, p2 = spec["names"]
    width = max(len(s) for s in [ours_name] + [p[0] for p in peers])
    for share in (0.0, SUSPENDED_SHARE):
        label = "complete data" if not share else f"about {share:.0%} suspended"
        print(f"\n== {name}, {label}")
        print(f"{'n':>9} {'fitter':<{width}} {'seconds':>11} {'ns / unit':>10} {'passes':>7} {'vs fastest peer':>16}"
              f" {p1:>12} {p2:>12}")
        for n in sizes:
            f, c = spec["data"](n, share)
            warm = spec["data"](min(n, 1000), share)
            ours(*warm)
            counter = importlib.import_module(spec["module"])._data_passes
            p0 = counter()
            ours(f, c)
            used = counter() - p0
            t_ours, (a, b) = best_time(ours, f, c, min_total=0.5, max_runs=50 if n <= 10**5 else 7)
            rows = [(ours_name, t_ours, a, b)]
            for peer_name, fn, last in peers:
                prev = last.get(share)
                if prev is not None and prev[1] * n / prev[0] > budget:
                    rows.append((peer_name, math.nan, math.nan, math.nan))
                    continue
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    fn(*warm)
                    t, (pa, pb) = best_time(fn, f, c, min_total=0.0 if n >= 10**5 else 0.5,
                                            max_runs=2 if n >= 10**5 else 7)
                last[share] = (n, t)
                rows.append((peer_name, t, pa, pb))
            peer_times = [r[1] for r in rows[1:] if not math.isnan(r[1])]
            fastest = min(peer_times) if peer_times else math.nan
            for fitter, t, a, b in rows:
                ratio = fastest / t if fitter == ours_name else t / fastest
                shown = "skipped" if math.isnan(t) else f"{t:11.6f}"
                shown_passes = str(used) if fitter == ours_name else ""
                print(f"{n:>9} {fitter:<{width}} {shown:>11} {t / n * 1e9:>10.1f} {shown_passes:>7} "
                      f"{ratio:>15.2f}{'x' if fitter == ours_name else ' '} {a:>12.6g} {b:>12.6g}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5, 10**6])
    ap.add_argument("--budget", type=float, default=60.0,
                    help="skip a peer once its projected time exceeds this many seconds")
    ap.add_argument("--family", choices=sorted(FAMILIES), nargs="+", default=sorted(FAMILIES))
    args = ap.parse_args()
    print("ratios: for quorvel, how many times faster than the fastest peer; for a peer, its time over the fastest")
    for name in args.family:
        run_family(name, FAMILIES[name], args.sizes, args.budget)


if __name__ == "__main__":
    main()
