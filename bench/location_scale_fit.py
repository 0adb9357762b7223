"""Speed of the smallest-extreme-value, logistic and loglogistic fits against
well-known peers.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines reliability surpyval    # peers, benchmark only
    .venv/bin/python bench/location_scale_fit.py [--sizes 1000 10000 100000 1000000] [--family sev logistic]

Ours: each family's analysis (fardune.fit_sev_analysis,
nolvace.fit_logistic_analysis, kestrune.fit_loglogistic_analysis: the fit,
the covariance from the numeric Hessian, standard errors and bounds), and the
bare fit of mabrick beside it, with the passes each makes over the data.
Peers, where installed (never dependencies of the package): scipy's
gumbel_l / logistic / fisk(floc=0) fit on CensoredData, surpyval's Gumbel /
Logistic / LogLogistic, the reliability package's Fit_Gumbel_2P and
Fit_Loglogistic_2P, and lifelines' LogLogisticFitter.

Each data set holds n lives (SEV: mu 1000 h, sigma 150 h; logistic: mu 1000 h,
s 150 h; loglogistic: mu 6, s 0.4 on ln t), about 30 % of them suspended by an
independent censoring time of the same law moved up. Every fitter gets the
same numpy arrays; the best of a few runs is printed with the ratio to the
fastest peer and the estimates side by side (mu and the scale). A peer whose
projected time exceeds --budget seconds is skipped at the larger sizes.
"""
import argparse
import contextlib
import importlib
import io
import math
import warnings

import numpy as np
from scipy import stats
from timing import best_of


def _censor(lives, cens):
    observed = np.minimum(lives, cens)
    failed = lives <= cens
    return observed[failed], observed[~failed]


def sev_data(n, seed=20260807):
    rng = np.random.default_rng(seed)
    return _censor(1000.0 + 150.0 * np.log(rng.exponential(size=n)), 1120.0 + 150.0 * np.log(rng.exponential(size=n)))


def logistic_data(n, seed=20260807):
    rng = np.random.default_rng(seed)
    return _censor(1000.0 + 150.0 * rng.logistic(size=n), 1165.0 + 150.0 * rng.logistic(size=n))


def loglogistic_data(n, seed=20260807):
    rng = np.random.default_rng(seed)
    return _censor(np.exp(6.0 + 0.4 * rng.logistic(size=n)), np.exp(6.44 + 0.4 * rng.logistic(size=n)))


def _x_c(f, c):
    return np.concatenate([f, c]), np.concatenate([np.zeros(len(f), int), np.ones(len(c), int)])


# ---- ours ----

def ours(module, function, scale):
    mod = importlib.import_module(module)

    def fit(f, c):
        r = getattr(mod, function)(f, c)
        return r.mu, getattr(r, scale)
    return fit


def ours_bare(function, scale):
    mod = importlib.import_module("quorvel.estimate.mabrick")

    def fit(f, c):
        p = getattr(mod, function)(f, c).params
        return p["mu"], p[scale]
    return fit


# ---- peers ----

def scipy_peer(dist, log_axis=False):
    law = getattr(stats, dist)

    def fit(f, c):
        data = stats.CensoredData(uncensored=f, right=c)
        if log_axis:  # fisk(c, scale): ln t logistic with mu = ln scale, s = 1 / c
            shape, _, scale = law.fit(data, floc=0)
            return math.log(scale), 1.0 / shape
        loc, scale = law.fit(data)
        return loc, scale
    return lambda: fit


def surpyval_peer(name, log_axis=False):
    def make():
        import surpyval

        model = getattr(surpyval, name)

        def fit(f, c):
            x, cens = _x_c(f, c)
            m = model.fit(x=x, c=cens)
            a, b = m.params
            if log_axis:  # alpha (scale of t), beta (shape): mu = ln alpha, s = 1 / beta
                return math.log(a), 1.0 / b
            return a, b
        return fit
    return make


def reliability_peer(name, log_axis=False):
    def make():
        from reliability import Fitters

        fitter = getattr(Fitters, name)

        def fit(f, c):
            with contextlib.redirect_stdout(io.StringIO()):
                r = fitter(failures=f, right_censored=c if len(c) else None, show_probability_plot=False,
                           print_results=False)
            if log_axis:
                return math.log(r.alpha), 1.0 / r.beta
            return r.mu, r.sigma
        return fit
    return make


def lifelines_loglogistic():
    from lifelines import LogLogisticFitter

    def fit(f, c):
        x, cens = _x_c(f, c)
        m = LogLogisticFitter().fit(x, cens == 0)
        return math.log(m.alpha_), 1.0 / m.beta_
    return fit


FAMILIES = {
    "sev": {
        "data": sev_data,
        "ours": [("quorvel fit_sev_analysis", lambda: ours("quorvel.estimate.fardune", "fit_sev_analysis", "sigma"),
                  "quorvel.estimate.fardune"),
                 ("quorvel fit_sev (bare)", lambda: ours_bare("fit_sev", "sigma"), "quorvel.estimate.mabrick")],
        "peers": [("scipy gumbel_l.fit", scipy_peer("gumbel_l")),
                  ("surpyval Gumbel", surpyval_peer("Gumbel")),
                  ("reliability Fit_Gumbel_2P", reliability_peer("Fit_Gumbel_2P"))],
    },
    "logistic": {
        "data": logistic_data,
        "ours": [("quorvel fit_logistic_analysis",
                  lambda: ours("quorvel.estimate.nolvace", "fit_logistic_analysis", "s"), "quorvel.estimate.nolvace"),
                 ("quorvel fit_logistic (bare)", lambda: ours_bare("fit_logistic", "s"), "quorvel.estimate.mabrick")],
        "peers": [("scipy logistic.fit", scipy_peer("logistic")),
                  ("surpyval Logistic", surpyval_peer("Logistic"))],
    },
    "loglogistic": {
        "data": loglogistic_data,
        "ours": [("quorvel fit_loglogistic_analysis",
                  lambda: ours("quorvel.estimate.kestrune", "fit_loglogistic_analysis", "s"),
                  "quorvel.estimate.kestrune"),
                 ("quorvel fit_loglogistic (bare)", lambda: ours_bare("fit_loglogistic", "s"),
                  "quorvel.estimate.mabrick")],
        "peers": [("scipy fisk.fit(floc=0)", scipy_peer("fisk", log_axis=True)),
                  ("surpyval LogLogistic", surpyval_peer("LogLogistic", log_axis=True)),
                  ("reliability Fit_Loglogistic_2P", reliability_peer("Fit_Loglogistic_2P", log_axis=True)),
                  ("lifelines LogLogisticFitter", lifelines_loglogistic)],
    },
}


def run_family(name, spec, sizes, budget):
    mine = []
    for label, make, counter in spec["ours"]:
        mine.append((label, make(), importlib.import_module(counter)._data_passes))
    peers = []
    for peer_name, make in spec["peers"]:
        try:
            peers.append([peer_name, make(), None])
        except ImportError as e:
            print(f"{peer_name}: not installed ({e.name}); left out")
    width = max(len(s) for s in [m[0] for m in mine] + [p[0] for p in peers])
    print(f"\n== {name}, about 30 % suspended")
    print(f"{'n':>9} {'fitter':<{width}} {'seconds':>11} {'ns / unit':>10} {'passes':>7} {'vs fastest peer':>16}"
          f" {'mu':>12} {'scale':>12}")
    for n in sizes:
        f, c = spec["data"](n)
        warm = spec["data"](1000, seed=1)
        rows = []
        for label, fn, passes in mine:
            fn(*warm)
            p0 = passes()
            fn(f, c)
            used = passes() - p0
            t, (a, b) = best_of(lambda: fn(f, c), 20 if n <= 10**5 else 5)
            rows.append((label, t, used, a, b))
        for peer in peers:
            peer_name, fn, last = peer
            if last is not None and last[1] * n / last[0] > budget:
                rows.append((peer_name, math.nan, "", math.nan, math.nan))
                continue
            with warnings.catch_warnings(), contextlib.redirect_stdout(io.StringIO()):
                warnings.simplefilter("ignore")
                try:
                    fn(*warm)
                    t, (a, b) = best_of(lambda: fn(f, c), 2 if n >= 10**5 else 5)
                except Exception as exc:  # a peer's own failure is reported, not fatal
                    print(f"{n:>9} {peer_name:<{width}} failed: {type(exc).__name__}: {exc}")
                    continue
            peer[2] = (n, t)
            rows.append((peer_name, t, "", a, b))
        peer_times = [r[1] for r in rows[len(mine):] if not math.isnan(r[1])]
        fastest = min(peer_times) if peer_times else math.nan
        for i, (fitter, t, used, a, b) in enumerate(rows):
            ratio = fastest / t if i < len(mine) else t / fastest
            shown = "skipped" if math.isnan(t) else f"{t:11.6f}"
            print(f"{n:>9} {fitter:<{width}} {shown:>11} {t / n * 1e9:>10.1f} {used!s:>7} "
                  f"{ratio:>15.2f}{'x' if i < len(mine) else ' '} {a:>12.6g} {b:>12.6g}", flush=True)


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
