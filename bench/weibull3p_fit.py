"""Speed of the three-parameter Weibull fit against well-known peers.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install reliability surpyval      # peers, benchmark only
    .venv/bin/python bench/weibull3p_fit.py [--sizes 100 1000 10000 100000]

Each data set holds n complete lives 500 h + Weibull(shape 2, scale 1000 h):
a clear failure-free life. Every fitter gets the same times; the best of a
few runs is printed with the ratio to the fastest peer, and the estimates
(location, shape, scale) side by side. A missing peer is left out; a peer
whose projected time exceeds --budget seconds is skipped at larger sizes.
"""
import argparse
import contextlib
import io
import time
import warnings

import numpy as np

from quorvel.estimate.lindhove import fit_weibull_3p


def make_data(n, seed=20260807):
    rng = np.random.default_rng(seed)
    return 500.0 + 1000.0 * rng.weibull(2.0, n)


def ours(t):
    fit = fit_weibull_3p(t)
    return fit.gamma, fit.beta, fit.eta


def scipy_peer():
    from scipy import stats

    def fit(t):
        beta, loc, eta = stats.weibull_min.fit(t)
        return loc, beta, eta
    return fit


def reliability_peer():
    from reliability.Fitters import Fit_Weibull_3P

    def fit(t):
        r = Fit_Weibull_3P(failures=list(t), show_probability_plot=False, print_results=False)
        return r.gamma, r.beta, r.alpha
    return fit


def surpyval_peer():
    import surpyval

    def fit(t):
        m = surpyval.Weibull.fit(t, offset=True)
        a, b = m.params
        return m.gamma, b, a
    return fit


def best_time(fn, arg, repeats):
    best, out = float("inf"), None
    for _ in range(repeats):
        t0 = time.perf_counter()
        with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
            warnings.simplefilter("ignore")
            out = fn(arg)
        best = min(best, time.perf_counter() - t0)
    return best, out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", type=int, nargs="+", default=[100, 1000, 10000, 100000])
    ap.add_argument("--budget", type=float, default=60.0)
    args = ap.parse_args()
    peers = {}
    for name, make in (("scipy", scipy_peer), ("reliability", reliability_peer), ("surpyval", surpyval_peer)):
        try:
            peers[name] = make()
        except ImportError as exc:
            print(f"{name}: not installed ({exc.name}), left out")
    last = {}
    for n in args.sizes:
        t = make_data(n)
        repeats = 3 if n <= 10000 else 1
        t_ours, est = best_time(ours, t, repeats)
        rows = [("quorvel", t_ours, est)]
        for name, fn in peers.items():
            if name in last and last[name] * 10 > args.budget:
                rows.append((name, None, None))
                continue
            try:
                dt, pest = best_time(fn, t, 1 if n > 1000 else repeats)
            except Exception as exc:  # a peer's own failure is reported, not fatal
                rows.append((name, None, f"failed: {exc}"))
                continue
            last[name] = dt
            rows.append((name, dt, pest))
        times = [r[1] for r in rows[1:] if r[1] is not None]
        fastest = min(times) if times else None
        print(f"n = {n}")
        for name, dt, e in rows:
            if dt is None:
                print(f"  {name:12s} skipped" + (f" ({e})" if isinstance(e, str) else ""))
                continue
            ratio = f"{fastest / dt:8.1f}x" if name == "quorvel" and fastest else ""
            print(f"  {name:12s} {dt:10.4f} s {ratio}  gamma {e[0]:.4f} beta {e[1]:.5f} eta {e[2]:.3f}")


if __name__ == "__main__":
    main()
