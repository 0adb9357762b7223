"""Nelder-Mead on a two-parameter Weibull likelihood: the C++ kit (objective
and search in C++) against scipy.optimize.minimize on the same objective
written in numpy, same formula, same options. Run by hand:

    .venv/bin/python bench/nelder_mead.py

The search itself costs little in either; at 10^4 points the time goes into
one exp per point and evaluation, where numpy's SIMD exp outruns the scalar
libm exp of the C++ loop. At small sample sizes scipy's per-evaluation
Python overhead dominates and the C++ search wins by a wide margin.
"""
import time

import numpy as np
from scipy.optimize import minimize

from quorvel import _testkit as k

opts = {"xatol": 1e-10, "fatol": 1e-12}
x0 = [0.0, 6.0]


def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t0 = time.perf_counter()
        out = fn()
        best = min(best, time.perf_counter() - t0)
    return best, out


for n in (10_000, 100):
    t = np.random.default_rng(2026).weibull(1.7, n) * 1000.0
    data = t.tolist()
    log_t = np.log(t)

    def negll(v):
        # the same formula as the C++ objective "weibull_nll_logs"
        beta = np.exp(v[0])
        u = log_t - v[1]
        return -(len(t) * (v[0] - v[1]) + (beta - 1.0) * np.sum(u) - np.sum(np.exp(beta * u)))

    t_py, ref = best_of(lambda: minimize(negll, x0, method="Nelder-Mead", options=opts), 5)
    t_cpp, got = best_of(lambda: k.nelder_mead("weibull_nll_logs", x0, data=data, **opts), 5)
    print(f"n = {n}")
    print(f"  scipy + numpy objective: {t_py * 1e3:8.2f} ms  ({ref.nfev} evaluations, x = {ref.x.tolist()})")
    print(f"  C++ kit                : {t_cpp * 1e3:8.2f} ms  ({got['nfev']} evaluations, x = {got['x']})")
    print(f"  ratio scipy / C++      : {t_py / t_cpp:8.2f}")
