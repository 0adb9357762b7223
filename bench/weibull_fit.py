"""Speed of the right-censored Weibull fit against well-known peers.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines reliability surpyval   # peers, benchmark only
    .venv/bin/python bench/weibull_fit.py [--sizes 1000 10000 100000 1000000]

Each data set holds n Weibull lives (shape 1.8, scale 1000 h) of which about
30 % are suspended by an independent Weibull censoring time. Every fitter gets
the same failures and suspensions; the best of a few runs is printed with its
ratio to the fastest peer. A missing peer is reported and left out; a peer
whose projected time exceeds --budget seconds is skipped at the larger sizes.
"""
import argparse
import contextlib
import io
import math
import time
import warnings

import numpy as np

from quorvel.estimate.hestrel import fit_weibull_2p

SHAPE, SCALE, CENSORED_SHARE = 1.8, 1000.0, 0.3


def make_data(n, seed=20260807):
    rng = np.random.default_rng(seed)
    lives = SCALE * rng.weibull(SHAPE, n)
    # With a common shape, P(C < T) = eta_T^b / (eta_T^b + eta_C^b).
    eta_c = SCALE * ((1 - CENSORED_SHARE) / CENSORED_SHARE) ** (1 / SHAPE)
    cens = eta_c * rng.weibull(SHAPE, n)
    observed = np.minimum(lives, cens)
    failed = lives <= cens
    return observed[failed], observed[~failed]


def ours(f, c):
    m = fit_weibull_2p(f, c)
    return m.params["beta"], m.params["eta"]


def scipy_peer():
    from scipy import stats

    def fit(f, c):
        data = stats.CensoredData(uncensored=f, right=c)
        beta, _, eta = stats.weibull_min.fit(data, floc=0)
        return beta, eta
    return fit


def lifelines_peer():
    from lifelines import WeibullFitter

    def fit(f, c):
        durations = np.concatenate([f, c])
        events = np.concatenate([np.ones(len(f), bool), np.zeros(len(c), bool)])
        wf = WeibullFitter().fit(durations, events)
        return wf.rho_, wf.lambda_
    return fit


def reliability_peer():
    from reliability.Fitters import Fit_Weibull_2P

    def fit(f, c):
        with contextlib.redirect_stdout(io.StringIO()):
            res = Fit_Weibull_2P(failures=f, right_censored=c, show_probability_plot=False,
                                 print_results=False)
        return res.beta, res.alpha
    return fit


def surpyval_peer():
    import surpyval

    def fit(f, c):
        x = np.concatenate([f, c])
        cens = np.concatenate([np.zeros(len(f), int), np.ones(len(c), int)])
        model = surpyval.Weibull.fit(x=x, c=cens)
        return model.beta, model.alpha
    return fit


PEERS = [("scipy weibull_min.fit", scipy_peer), ("lifelines WeibullFitter", lifelines_peer),
         ("reliability Fit_Weibull_2P", reliability_peer), ("surpyval Weibull.fit", surpyval_peer)]


def best_time(fn, f, c, min_total=0.5, max_runs=5):
    times, out = [], None
    while len(times) < max_runs and (not times or sum(times) < min_total):
        t0 = time.perf_counter()
        out = fn(f, c)
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10**3, 10**4, 10**5, 10**6])
    ap.add_argument("--budget", type=float, default=120.0,
                    help="skip a peer once its projected time exceeds this many seconds")
    args = ap.parse_args()

    peers = []
    for name, make in PEERS:
        try:
            peers.append([name, make(), None])
        except ImportError as e:
            print(f"{name}: not installed ({e.name}); left out")

    fitter_names = ["quorvel fit_weibull_2p"] + [p[0] for p in peers]
    width = max(len(s) for s in fitter_names)
    print(f"{'n':>9} {'fitter':<{width}} {'seconds':>10} {'vs fastest peer':>16} {'beta':>10} {'eta':>10}")
    ours_prev = None
    for n in args.sizes:
        f, c = make_data(n)
        rows = []
        t_ours, (b, e) = best_time(ours, f, c)
        rows.append(("quorvel fit_weibull_2p", t_ours, b, e))
        for peer in peers:
            name, fn, last = peer
            if last is not None and last[1] * n / last[0] > args.budget:
                rows.append((name, math.nan, math.nan, math.nan))
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t, (pb, pe) = best_time(fn, f, c, min_total=0.0 if n >= 10**5 else 0.5,
                                        max_runs=1 if n >= 10**5 else 5)
            peer[2] = (n, t)
            rows.append((name, t, pb, pe))
        peer_times = [r[1] for r in rows[1:] if not math.isnan(r[1])]
        fastest = min(peer_times) if peer_times else math.nan
        for name, t, pb, pe in rows:
            if math.isnan(t):
                print(f"{n:>9} {name:<{width}} {'skipped':>10}")
                continue
            ratio = t / fastest if fastest == fastest else math.nan
            print(f"{n:>9} {name:<{width}} {t:>10.4f} {ratio:>15.3g}x {pb:>10.5g} {pe:>10.5g}")
        growth = "" if ours_prev is None else f"; x{t_ours / ours_prev[1]:.2f} for x{n / ours_prev[0]:g} data"
        speedup = fastest / t_ours if fastest == fastest else math.nan
        print(f"{'':>9} quorvel is {speedup:.1f}x faster than the fastest peer{growth}")
        ours_prev = (n, t_ours)


if __name__ == "__main__":
    main()
