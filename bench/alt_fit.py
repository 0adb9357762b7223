"""Speed of the accelerated life test fit and of the design comparison.

Run by hand (never in CI), after `make build`:

    .venv/bin/pip install lifelines        # peer, benchmark only
    .venv/bin/python bench/alt_fit.py [--sizes 100 1000 10000 100000]

Each data set holds n Weibull lives spread over three temperatures (85, 105
and 125 C) with an Arrhenius life (a = -8, b = 6000 K, shape 2.0), of which
about 30 % are suspended by an independent Weibull censoring time of the same
shape. Three fitters get the same data:

* `fit_vonnik` (Arrhenius-Weibull, kelvin scale), the whole call with its
  use-level answers;
* lifelines' `WeibullAFTFitter` with the covariate 1/T in kelvin, which is
  the same model (log lambda = a + b/T, rho = shape);
* a scipy recipe: Nelder-Mead with the fit's own options (xatol = fatol =
  1e-10, maxiter 40000) on a numpy likelihood, from the least-squares line of
  the per-level log medians.

The best of a few runs is printed with the estimates side by side; a fitter
whose projected time exceeds --budget seconds is skipped at the larger sizes.
Then `design_compare` on the 1000-unit fit: three simulated tests of 4000
units, each with a numeric Hessian of its likelihood.

Last, the large fits on every seed, at 10^5 and 3 x 10^5 units, one data set
per seed of --seeds (default 1 to 11), each call timed once: `fit_vonnik`
(Weibull), `common_shape_test` on that fit, and `fit_vonnik` (exponential,
on data of shape 1). The likelihood's last digit lies above the stated
tolerances of 1e-10 there; the searches floor them at four units of that
rounding, so that every seed ends in about a second instead of running some
searches to their iteration limits (target: seconds on every seed).
--large-sizes with no value leaves this part out.
"""
import argparse
import math
import time
import warnings

import numpy as np

import quorvel.estimate.vonnik as vk

TEMPS = (85.0, 105.0, 125.0)
A, B, SHAPE, CENSORED_SHARE = -8.0, 6000.0, 2.0, 0.3


def make_data(n, seed=20260807, shape=SHAPE):
    rng = np.random.default_rng(seed)
    f, fs, c, cs = [], [], [], []
    for j, temp in enumerate(TEMPS):
        m = n // 3 + (1 if j < n % 3 else 0)
        eta = math.exp(A + B / (temp + 273.15))
        lives = eta * rng.weibull(shape, m)
        eta_c = eta * ((1 - CENSORED_SHARE) / CENSORED_SHARE) ** (1 / shape)
        cens = eta_c * rng.weibull(shape, m)
        failed = lives <= cens
        f.append(lives[failed])
        fs.append(np.full(failed.sum(), temp))
        c.append(cens[~failed])
        cs.append(np.full((~failed).sum(), temp))
    return tuple(np.concatenate(v) for v in (f, fs, c, cs))


def ours(f, fs, c, cs):
    r = vk.fit_vonnik(f, fs, c, cs, use_stress=40.0, mission=1000.0)
    return r.a, r.b, r.shape


def lifelines_peer():
    import pandas as pd
    from lifelines import WeibullAFTFitter

    def fit(f, fs, c, cs):
        df = pd.DataFrame({"T": np.concatenate([f, c]),
                           "E": np.concatenate([np.ones(len(f)), np.zeros(len(c))]),
                           "x": 1.0 / (np.concatenate([fs, cs]) + 273.15)})
        m = WeibullAFTFitter().fit(df, "T", "E")
        p = m.params_
        return p[("lambda_", "Intercept")], p[("lambda_", "x")], math.exp(p[("rho_", "Intercept")])
    return fit


def scipy_peer():
    from scipy import optimize

    def fit(f, fs, c, cs):
        xf, xc = 1.0 / (fs + 273.15), 1.0 / (cs + 273.15)
        lf, lc = np.log(f), np.log(c)

        def nll(th):
            a, b, s = th[0], th[1], math.exp(th[2])
            zf = s * (lf - (a + b * xf))
            zc = s * (lc - (a + b * xc))
            return -(np.sum(np.log(s) - lf + zf - np.exp(zf)) - np.sum(np.exp(zc)))

        levels = np.unique(fs)
        x = 1.0 / (levels + 273.15)
        y = [math.log(np.median(f[fs == t])) for t in levels]
        b0, a0 = np.polyfit(x, y, 1)
        res = optimize.minimize(nll, [a0, b0, math.log(1.2)], method="Nelder-Mead",
                                options={"xatol": 1e-10, "fatol": 1e-10, "maxiter": 40000})
        return res.x[0], res.x[1], math.exp(res.x[2])
    return fit


PEERS = [("lifelines WeibullAFTFitter", lifelines_peer), ("scipy Nelder-Mead recipe", scipy_peer)]


def best_time(fn, data, min_total=0.5, max_runs=5):
    times, out = [], None
    while len(times) < max_runs and (not times or sum(times) < min_total):
        t0 = time.perf_counter()
        out = fn(*data)
        times.append(time.perf_counter() - t0)
    return min(times), out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10**2, 10**3, 10**4, 10**5])
    ap.add_argument("--budget", type=float, default=300.0,
                    help="skip a fitter once its projected time exceeds this many seconds")
    ap.add_argument("--large-sizes", type=int, nargs="*", default=[10**5, 3 * 10**5],
                    help="unit counts of the large fits on every seed (none: leave them out)")
    ap.add_argument("--seeds", type=int, nargs="+", default=list(range(1, 12)),
                    help="seeds of the large fits' data sets")
    args = ap.parse_args()

    fitters = [["quorvel fit_vonnik", ours, None]]
    for name, make in PEERS:
        try:
            fitters.append([name, make(), None])
        except ImportError as e:
            print(f"{name}: not installed ({e.name}); left out")
    width = max(len(f[0]) for f in fitters)
    ours(*make_data(30))  # the special-function table is loaded at the first fit
    print(f"{'n':>7} {'fitter':<{width}} {'seconds':>10} {'ours faster':>12} {'a':>10} {'b':>10} {'shape':>8}")
    for n in args.sizes:
        data = make_data(n)
        rows = []
        for fitter in fitters:
            name, fn, last = fitter
            if last is not None and last[1] * n / last[0] > args.budget:
                rows.append((name, math.nan, (math.nan,) * 3))
                continue
            with warnings.catch_warnings():
                warnings.simplefilter("ignore")
                t, est = best_time(fn, data, min_total=0.0 if n >= 10**5 else 0.5, max_runs=1 if n >= 10**5 else 5)
            fitter[2] = (n, t)
            rows.append((name, t, est))
        t_ours = rows[0][1]
        for name, t, (a, b, s) in rows:
            if math.isnan(t):
                print(f"{n:>7} {name:<{width}} {'skipped':>10}")
                continue
            print(f"{n:>7} {name:<{width}} {t:>10.4f} {t / t_ours:>11.1f}x {a:>10.5g} {b:>10.6g} {s:>8.5g}")

    res = vk.fit_vonnik(*make_data(1000), use_stress=40.0, mission=1000.0)
    t, _ = best_time(lambda: vk.design_compare(res, 30, 2000.0), (), min_total=1.0, max_runs=20)
    rng = np.random.default_rng(5)
    t3, _ = best_time(lambda: [vk._unit_info_and_time(res.model, res.dist, res.a, res.b, res.shape, s, 2000.0, rng)
                               for s in (358.15, 378.15, 398.15)], (), min_total=1.0, max_runs=20)
    print(f"design_compare (three 4000-unit simulated tests with their Hessians and 21 plans): {t * 1e3:.1f} ms; "
          f"the three per-unit information calls alone: {t3 * 1e3:.1f} ms")

    if args.large_sizes:
        large_fits(args.large_sizes, args.seeds)


def large_fits(sizes, seeds):
    """One timed call per seed and size: fit_vonnik Weibull on the data above, common_shape_test on that
    fit (the fit itself not timed), and fit_vonnik exponential on data of shape 1."""
    print(f"\nlarge fits, one data set per seed ({len(seeds)} seeds): seconds per call")
    print(f"{'n':>7} {'call':<18} {'slowest':>8} {'median':>8}  seconds by seed")

    def weibull(data):
        return lambda: vk.fit_vonnik(*data, use_stress=40.0, mission=1000.0)

    def shape_test(data):
        fit = vk.fit_vonnik(*data, use_stress=40.0, mission=1000.0)
        return lambda: vk.common_shape_test(fit, *data)

    def exponential(data):
        return lambda: vk.fit_vonnik(*data, dist="exponential", use_stress=40.0, mission=1000.0)

    for n in sizes:
        for name, prepare, shape in (("weibull fit", weibull, SHAPE), ("common_shape_test", shape_test, SHAPE),
                                     ("exponential fit", exponential, 1.0)):
            times = []
            for seed in seeds:
                timed = prepare(make_data(n, seed, shape))
                t0 = time.perf_counter()
                try:
                    timed()
                    times.append(time.perf_counter() - t0)
                except ValueError:
                    times.append(math.nan)       # a refused fit
            done = [t for t in times if not math.isnan(t)]
            by_seed = " ".join(f"{s}:{t:.2f}" if not math.isnan(t) else f"{s}:refused" for s, t in zip(seeds, times))
            print(f"{n:>7} {name:<18} {max(done, default=math.nan):>8.2f} "
                  f"{float(np.median(done)) if done else math.nan:>8.2f}  {by_seed}", flush=True)


if __name__ == "__main__":
    main()
