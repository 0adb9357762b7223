"""Speed of the degradation fits against numpy/scipy recipes of the same
estimators and against a direct scipy maximisation.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/degradation_fit.py [--sizes 100 1000 10000] [--repeat 5]

Data: n units read at 20 common inspection ages (every 100 h to 2000 h).
Gamma process: independent gamma increments on the wear clock t^1.3 (shape
about 5 over a mean gap, rate 2). Wiener process: normal increments with
drift and volatility on the same clock (some readings fall).

For each size it prints the best of --repeat runs of
- fit_felgor (the fit alone, and with every answer on: time to target,
  remaining life with a history, inspection schedule, replace-at-reading
  rule, age-replacement cost, each step timed on its own);
- the felgor recipe: the same estimator written with numpy and scipy
  (np.array(paths), np.diff, a vectorised digamma score, brentq, bounded
  minimize_scalar over the time power, the Fisher differences);
- a direct scipy maximisation of the gamma log-density over (v, u, beta)
  (Nelder-Mead), left out at sizes where it would take more than --budget s;
- fit_morvick (when built) and its numpy recipe (each trial power
  vectorised, bounded minimize_scalar);
- np.array(paths, dtype=float) on the same lists, the floor of any reader;
and the estimates side by side.
"""
import argparse
import importlib
import math

import numpy as np
from scipy import optimize, special, stats

from quorvel.estimate.felgor import fit_felgor

from timing import best_of

TIMES = [100.0 * k for k in range(1, 21)]
BETA = 1.3


def gamma_paths(n, seed=20260825):
    rng = np.random.default_rng(seed)
    t = np.asarray(TIMES)
    tau = np.diff(np.r_[0.0, t ** BETA])
    v = 5.0 / tau.mean()
    return np.cumsum(rng.gamma(v * tau, 0.5, size=(n, len(t))), axis=1).tolist()


def wiener_paths(n, seed=20260826):
    rng = np.random.default_rng(seed)
    t = np.asarray(TIMES)
    tau = np.diff(np.r_[0.0, t ** BETA])
    nu = 1.0 / tau.mean()
    sigma = 0.8 * math.sqrt(1.0 / tau.mean())
    return np.cumsum(nu * tau + sigma * np.sqrt(tau) * rng.standard_normal((n, len(t))), axis=1).tolist()


def increments(times, paths):
    """Every unit's changes between readings (from 0 at age 0) with the start
    and end age of each, as numpy arrays."""
    x = np.array(paths, dtype=float)
    t = np.asarray(times, float)
    dx = np.diff(np.c_[np.zeros(len(x)), x], axis=1).ravel()
    tp = np.tile(np.r_[0.0, t[:-1]], len(x))
    tc = np.tile(t, len(x))
    return dx, tp, tc


# ---------------------------------------------------------------------------
# The gamma-process estimator as a numpy/scipy recipe

def felgor_recipe(times, paths, ci=0.95):
    dx, tp, tc = increments(times, paths)
    logdx = np.log(dx)
    n, s_x = len(dx), dx.sum()

    def fit_mle(gaps):
        s_t = gaps.sum()

        def score(w):
            v = w * n / s_t
            return float(np.sum(gaps * (np.log(v * s_t / s_x) + logdx - special.digamma(v * gaps))))
        hi = 1.0
        while score(hi) > 0 and hi < 1e8:
            hi *= 2.0
        v = optimize.brentq(score, 1e-8, hi, xtol=1e-13) * n / s_t
        return v, v * s_t / s_x

    def loglik(v, u, gaps):
        a = v * gaps
        return float(np.sum(a * np.log(u) - special.gammaln(a) + (a - 1.0) * logdx - u * dx))

    def at(b):
        gaps = tc ** b - tp ** b
        v, u = fit_mle(gaps)
        return loglik(v, u, gaps), v, u, gaps

    l1, v, u, gaps = at(1.0)
    beta = 1.0
    bh = optimize.minimize_scalar(lambda b: -at(b)[0], bounds=(0.2, 5.0), method="bounded",
                                  options={"xatol": 1e-5, "maxiter": 500}).x
    lh, vh, uh, gh = at(bh)
    lr = max(2.0 * (lh - l1), 0.0)
    h = max(0.001 * bh, 1e-4)
    _curv = (at(bh + h)[0] - 2.0 * lh + at(bh - h)[0]) / h ** 2
    if math.erfc(math.sqrt(lr / 2.0)) < 0.05:
        v, u, gaps, beta = vh, uh, gh, bh
    hv, hu = 1e-5 * v, 1e-5 * u
    l0 = loglik(v, u, gaps)
    hvv = (loglik(v + hv, u, gaps) - 2 * l0 + loglik(v - hv, u, gaps)) / hv ** 2
    huu = (loglik(v, u + hu, gaps) - 2 * l0 + loglik(v, u - hu, gaps)) / hu ** 2
    hvu = (loglik(v + hv, u + hu, gaps) - loglik(v + hv, u - hu, gaps) - loglik(v - hv, u + hu, gaps)
           + loglik(v - hv, u - hu, gaps)) / (4 * hv * hu)
    cov = np.linalg.inv(-np.array([[hvv, hvu], [hvu, huu]]))
    return v, u, beta, cov


def felgor_direct(times, paths):
    dx, tp, tc = increments(times, paths)

    def neg(p):
        w, u, b = math.exp(p[0]), math.exp(p[1]), p[2]
        gaps = tc ** b - tp ** b
        v = w / gaps.mean()  # the shape per mean gap keeps the search well scaled
        return -float(np.sum(stats.gamma.logpdf(dx, a=v * gaps, scale=1.0 / u)))
    res = optimize.minimize(neg, [math.log(dx.mean() ** 2 / dx.var()), math.log(dx.mean() / dx.var()), 1.0],
                            method="Nelder-Mead", options={"xatol": 1e-8, "fatol": 1e-8, "maxiter": 4000})
    w, u, b = math.exp(res.x[0]), math.exp(res.x[1]), res.x[2]
    gaps = tc ** b - tp ** b
    return w / gaps.mean(), u, b


# ---------------------------------------------------------------------------
# The Wiener estimator as a numpy recipe

def morvick_recipe(times, paths, ci=0.95):
    dx, tp, tc = increments(times, paths)
    n = len(dx)

    def fit_at(b):
        dtau = tc ** b - tp ** b
        s = dtau.sum()
        nu = dx.sum() / s
        s2 = float(np.sum((dx - nu * dtau) ** 2 / dtau)) / n
        ell = float(np.sum(-0.5 * np.log(2 * np.pi * s2 * dtau) - (dx - nu * dtau) ** 2 / (2 * s2 * dtau)))
        return nu, math.sqrt(s2), ell, s

    nu, sigma, l1, s = fit_at(1.0)
    beta = 1.0
    bh = optimize.minimize_scalar(lambda b: -fit_at(b)[2], bounds=(0.2, 5.0), method="bounded").x
    nb, sb, lb, sbs = fit_at(bh)
    lr = 2.0 * (lb - l1)
    h = max(0.001 * bh, 1e-4)
    _d2 = (fit_at(bh + h)[2] - 2 * lb + fit_at(bh - h)[2]) / h ** 2
    if math.erfc(math.sqrt(max(lr, 0.0) / 2.0)) < 0.05 and nb > 0:
        nu, sigma, s, beta = nb, sb, sbs, bh
    se_nu = sigma / math.sqrt(s)
    a = 1.0 - ci
    ci_sigma = (sigma * math.sqrt(n / stats.chi2.ppf(1 - a / 2, n - 1)), sigma * math.sqrt(n / stats.chi2.ppf(a / 2, n - 1)))
    return nu, sigma, beta, se_nu, ci_sigma


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--sizes", type=int, nargs="*", default=[100, 1000, 10000])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--budget", type=float, default=20.0)
    args = ap.parse_args()
    try:
        fit_morvick = importlib.import_module("quorvel.estimate.morvick").fit_morvick
    except (ImportError, AttributeError):
        fit_morvick = None
        print("quorvel.estimate.morvick is not built: the Wiener fit is left out")
    direct_per_unit = None
    for n in args.sizes:
        print(f"\n== {n} units x {len(TIMES)} readings ==")
        paths = gamma_paths(n)
        d = 1.2 * max(p[-1] for p in paths)
        t_arr, _ = best_of(lambda: np.array(paths, dtype=float), args.repeat)
        t_fit, r = best_of(lambda: fit_felgor(TIMES, paths, d), args.repeat)
        t_rec, (v, u, b, _cov) = best_of(lambda: felgor_recipe(TIMES, paths), max(1, args.repeat // 2))
        print(f"np.array(paths)           {t_arr * 1e3:9.2f} ms")
        print(f"fit_felgor (fit alone)    {t_fit * 1e3:9.2f} ms   {t_fit / t_arr:6.2f} x np.array   "
              f"recipe / ours = {t_rec / t_fit:6.1f}")
        print(f"felgor recipe             {t_rec * 1e3:9.2f} ms")
        print(f"   estimates  ours   v {r.v:.10g}  u {r.u:.10g}  beta {r.beta:.8g}")
        print(f"              recipe v {v:.10g}  u {u:.10g}  beta {b:.8g}")
        projected = direct_per_unit * n if direct_per_unit else 0.0
        if projected <= args.budget:
            t_dir, (dv, du, db) = best_of(lambda: felgor_direct(TIMES, paths), 1)
            direct_per_unit = t_dir / n
            print(f"direct scipy (v, u, beta) {t_dir * 1e3:9.2f} ms   direct / ours = {t_dir / t_fit:6.0f}")
            print(f"              direct v {dv:.10g}  u {du:.10g}  beta {db:.8g}")
        else:
            print(f"direct scipy (v, u, beta) skipped (projected {projected:.0f} s > --budget)")
        # Every answer on, and each step on its own.
        ml = r.mean_life
        hist = [(0.2 * ml, 0.1 * d), (0.4 * ml, 0.3 * d), (0.6 * ml, 0.5 * d)]
        steps = [("time to target", {"target_r": 0.9}),
                 ("remaining life, history", {"rul_history": hist}),
                 ("inspection schedule", {"insp_risk": 0.05}),
                 ("replace-at-reading rule", {"insp_risk": 0.05, "insp_period": 100.0}),
                 ("age-replacement cost", {"cp": 1.0, "cf": 10.0})]
        everything = {}
        for _name, kw in steps:
            everything.update(kw)
        t_all, _ = best_of(lambda: fit_felgor(TIMES, paths, d, **everything), max(1, args.repeat // 2))
        print(f"fit_felgor, every answer  {t_all * 1e3:9.2f} ms")
        for name, kw in steps:
            t_step, _ = best_of(lambda: fit_felgor(TIMES, paths, d, **kw), max(1, args.repeat // 2))
            print(f"   + {name:24s} {max(t_step - t_fit, 0.0) * 1e3:8.2f} ms")
        if fit_morvick is not None:
            wp = wiener_paths(n)
            dw = 1.5 * max(p[-1] for p in wp)
            t_arr_w, _ = best_of(lambda: np.array(wp, dtype=float), args.repeat)
            t_w, rw = best_of(lambda: fit_morvick(TIMES, wp, dw), args.repeat)
            t_wr, (nu, sg, bw, _se, _cs) = best_of(lambda: morvick_recipe(TIMES, wp), max(1, args.repeat // 2))
            print(f"np.array(paths) (Wiener)  {t_arr_w * 1e3:9.2f} ms")
            print(f"fit_morvick               {t_w * 1e3:9.2f} ms   {t_w / t_arr_w:6.2f} x np.array   "
                  f"recipe / ours = {t_wr / t_w:6.1f}")
            print(f"morvick recipe            {t_wr * 1e3:9.2f} ms")
            print(f"   estimates  ours   nu {rw.nu:.10g}  sigma {rw.sigma:.10g}  beta {rw.beta:.8g}")
            print(f"              recipe nu {nu:.10g}  sigma {sg:.10g}  beta {bw:.8g}")


if __name__ == "__main__":
    main()
