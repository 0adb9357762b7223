"""Time and memory of every censored fit from ten thousand to ten million units.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/scale.py [--sizes 10000 100000 1000000 10000000] [--fits sev logistic ...]

Each fit runs in a fresh interpreter per size, on seeded data with about 30 %
of the units suspended, given as float64 numpy arrays in no particular order.
The child reports the best time of a few runs (one at ten million), the time
per unit, the passes over the data that the fit made (the module's
_data_passes hook; 0 where a module has none) and the fit's peak memory above
what the process held before it, from the kernel's high-water mark (reset
through /proc/self/clear_refs before the fit; large blocks are mapped and
unmapped one by one, MALLOC_MMAP_THRESHOLD_, so that the resident size
follows the memory in use), as a multiple of the input arrays' size.

Targets: the time per unit flat within 2x from 10^5 to 10^7, and the peak
memory below 3x the input arrays.
"""
import argparse
import json
import math
import os
import subprocess
import sys
import time

import numpy as np

SUSPENDED = 0.3


def _censor(lives, cens):
    observed = np.minimum(lives, cens)
    failed = lives <= cens
    return observed[failed], observed[~failed]


def data(kind, n, seed=20260807):
    rng = np.random.default_rng(seed)
    if kind == "sev":
        return _censor(1000.0 + 150.0 * np.log(rng.exponential(size=n)),
                       1120.0 + 150.0 * np.log(rng.exponential(size=n)))
    if kind == "logistic":
        return _censor(1000.0 + 150.0 * rng.logistic(size=n), 1165.0 + 150.0 * rng.logistic(size=n))
    if kind == "loglogistic":
        return _censor(np.exp(6.0 + 0.4 * rng.logistic(size=n)), np.exp(6.44 + 0.4 * rng.logistic(size=n)))
    if kind == "lognormal":
        return _censor(np.exp(rng.normal(6.0, 0.8, n)), np.exp(rng.normal(6.59, 0.8, n)))
    if kind == "gamma":
        return _censor(rng.gamma(2.5, 400.0, n), rng.gamma(2.5, 660.0, n))
    if kind == "weibull":
        return _censor(1000.0 * rng.weibull(1.8, n), 1600.0 * rng.weibull(1.8, n))
    if kind == "weibull3":
        return _censor(500.0 + 1000.0 * rng.weibull(1.8, n), 500.0 + 1600.0 * rng.weibull(1.8, n))
    raise ValueError(kind)


# name: (module, function, data kind, counting module or None)
FITS = {
    "sev": ("quorvel.estimate.mabrick", "fit_sev", "sev", "quorvel.estimate.mabrick"),
    "logistic": ("quorvel.estimate.mabrick", "fit_logistic", "logistic", "quorvel.estimate.mabrick"),
    "loglogistic": ("quorvel.estimate.mabrick", "fit_loglogistic", "loglogistic", "quorvel.estimate.mabrick"),
    "sev_analysis": ("quorvel.estimate.fardune", "fit_sev_analysis", "sev", "quorvel.estimate.fardune"),
    "logistic_analysis": ("quorvel.estimate.nolvace", "fit_logistic_analysis", "logistic",
                          "quorvel.estimate.nolvace"),
    "loglogistic_analysis": ("quorvel.estimate.kestrune", "fit_loglogistic_analysis", "loglogistic",
                             "quorvel.estimate.kestrune"),
    "lognormal": ("quorvel.estimate.selvane", "fit_lognormal_2p", "lognormal", "quorvel.estimate.selvane"),
    "gamma": ("quorvel.estimate.brastel", "fit_gamma_2p", "gamma", "quorvel.estimate.brastel"),
    "weibull": ("quorvel.estimate.hestrel", "fit_weibull_2p", "weibull", None),
    "weibull_3p": ("quorvel.estimate.lindhove", "fit_weibull_3p", "weibull3", "quorvel.estimate.lindhove"),
    "candidates": ("quorvel.estimate.zandrik", "fit_candidates", "weibull", None),
}


def _status(field):
    with open("/proc/self/status") as fh:
        for line in fh:
            if line.startswith(field):
                return int(line.split()[1]) * 1024
    return 0


def _reset_peak():
    try:
        with open("/proc/self/clear_refs", "w") as fh:
            fh.write("5")
        return True
    except OSError:
        return False


def child(name, n):
    import importlib

    module, function, kind, counter = FITS[name]
    fit = getattr(importlib.import_module(module), function)
    count = getattr(importlib.import_module(counter), "_data_passes") if counter else (lambda: 0)
    f, c = data(kind, n)
    fit(*data(kind, 1000, seed=1))  # first-call set-up (catalogue, scipy tables) outside the timing
    runs = 1 if n >= 10**7 else (3 if n >= 10**6 else 7)
    best, passes, peak = math.inf, 0, 0
    for _ in range(runs):
        exact = _reset_peak()
        before = _status("VmRSS:")
        p0 = count()
        t0 = time.perf_counter()
        fit(f, c)
        dt = time.perf_counter() - t0
        passes = count() - p0
        peak = max(peak, _status("VmHWM:") - before) if exact else math.nan
        best = min(best, dt)
    print(json.dumps({"seconds": best, "passes": passes, "peak": peak, "input": f.nbytes + c.nbytes}))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--sizes", type=int, nargs="+", default=[10**4, 10**5, 10**6, 10**7])
    ap.add_argument("--fits", nargs="+", choices=sorted(FITS), default=list(FITS))
    ap.add_argument("--child", nargs=2, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.child:
        child(args.child[0], int(args.child[1]))
        return
    print(f"{'fit':<22} {'n':>9} {'seconds':>10} {'ns/unit':>9} {'passes':>7} {'peak/input':>11}")
    for name in args.fits:
        per_unit = {}
        for n in args.sizes:
            # A fixed mmap threshold: every large block is mapped on its own and
            # unmapped when freed, so that the resident size follows the memory
            # in use (glibc otherwise keeps freed blocks resident for reuse).
            env = dict(os.environ, OPENBLAS_NUM_THREADS="1", MALLOC_MMAP_THRESHOLD_="131072")
            out = subprocess.run([sys.executable, __file__, "--child", name, str(n)], capture_output=True,
                                 text=True, env=env)
            if out.returncode != 0:
                print(f"{name:<22} {n:>9} failed: {out.stderr.strip().splitlines()[-1]}")
                continue
            r = json.loads(out.stdout.strip().splitlines()[-1])
            per_unit[n] = r["seconds"] / n
            print(f"{name:<22} {n:>9} {r['seconds']:>10.4f} {r['seconds'] / n * 1e9:>9.1f} {r['passes']:>7}"
                  f" {r['peak'] / r['input']:>11.2f}", flush=True)
        flat = [per_unit[n] for n in per_unit if n >= 10**5]
        if len(flat) > 1:
            print(f"{'':<22} time per unit from 10^5 up: largest / smallest = {max(flat) / min(flat):.2f}")


if __name__ == "__main__":
    main()
