"""Spare-parts stocking: `optimize_spares` against the same computation
written with scipy and numpy in Python (the cap search one stock level at a
time with `poisson.cdf`, the table vectorised with `poisson.cdf` and
`poisson.sf`, the checks and the optimum in numpy), at a large mean demand
(mu = 6000, target 0.9, the table capped at 5000 levels) and a small one
(mu = 2.4, cost mode 50/500). Run by hand:

    .venv/bin/python bench/spares.py [--repeat 7]

Both sides compute mu through the engine's renewal function (the exponential
kind, lambda * H exactly); the figures are best-of-repeat wall times.
"""
import argparse

import numpy as np
from scipy.special import gammaln
from scipy.stats import poisson

from quorvel.core.crendal import HARD_CAP, K5_KAPPA, optimize_spares
from quorvel.estimate.durnop import Durnop, renewal_function

from timing import best_of


def recipe(model, m, horizon, mode, target=None, c_hold=None, c_short=None):
    mu = m * renewal_function(model, float(horizon))
    implied = max(0.0, 1.0 - c_hold / c_short) if mode == "cost" else None
    tgt_cap = target if mode == "target" else implied
    base = 0
    while poisson.cdf(base, mu) < max(tgt_cap, 0.9999) and base < HARD_CAP - 2:
        base += 1
    s_upper = min(base + 2, HARD_CAP)
    s = np.arange(s_upper + 1)
    sf_all = poisson.sf(s, mu)
    cdf_all = poisson.cdf(s, mu)
    sf_prev = np.concatenate(([1.0], sf_all[:-1]))
    es = mu * sf_prev - s * sf_all
    cost = c_hold * s + c_short * es if mode == "cost" else np.full(s.size, np.nan)
    assert np.all(cdf_all[1:] >= cdf_all[:-1])
    pos = es[:-1] > 0.0
    assert np.all(es[1:][pos] < es[:-1][pos])
    # the telescope's tolerance: the rounding of its sums and the errors of
    # the tail values (about a |ln mu| + mu + ln Gamma(a) ulps, a = s + 1, of
    # the smaller of sf and cdf)
    a = s + 1.0
    tail = (a * abs(np.log(mu)) + mu + gammaln(a)) * np.minimum(sf_all, cdf_all) if mu > 0 else 0.0 * a
    k = s[:-1]
    terms = mu * sf_prev[:-1] + k * sf_all[:-1] + mu * sf_all[:-1] + (k + 1.0) * sf_all[1:] + sf_all[:-1]
    tails = mu * np.concatenate(([0.0], tail[:-2])) + (mu + k + 1.0) * tail[:-1] + (k + 1.0) * tail[1:]
    tiny = np.finfo(float).smallest_subnormal * (2.0 * mu + 2.0 * k + 3.0)
    bound = K5_KAPPA * (np.finfo(float).eps * (terms + tails) + tiny)
    assert np.all(np.abs((es[:-1] - es[1:]) - sf_all[:-1]) <= bound)
    if mode == "target":
        hit = np.flatnonzero(cdf_all >= target)
        s_star = int(hit[0]) if hit.size else None
    else:
        if not c_hold - c_short * sf_all[-1] > 0:
            raise ValueError("cost optimum beyond the cap")
        s_star = int(np.flatnonzero(c_hold - c_short * sf_all >= 0.0)[0])
        k7 = np.flatnonzero(cdf_all >= implied)
        assert k7.size and int(k7[0]) in (s_star, s_star + 1)
    return s_star, s_upper, cdf_all, es, cost


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=7)
    args = ap.parse_args()
    cases = [
        ("mu = 6000, target 0.9", Durnop("exponential", {"lambda": 1.5}, 1.0), 4, 1000.0, "target",
         {"target": 0.9}),
        ("mu = 2.4, cost 50/500", Durnop("exponential", {"lambda": 0.001}, 1.0), 4, 600.0, "cost",
         {"c_hold": 50.0, "c_short": 500.0}),
    ]
    print(f"{'case':26} {'optimize_spares':>16} {'scipy recipe':>14} {'speed-up':>9}  (target >= 10)")
    for label, model, m, h, mode, kw in cases:
        ours = optimize_spares(model, m, h, mode, **kw)
        s_star, s_upper, cdf_all, es, _ = recipe(model, m, h, mode, **kw)
        assert ours.s_star == s_star and ours.s_upper == s_upper
        assert [r.service for r in ours.rows] == cdf_all.tolist()
        assert [r.e_short for r in ours.rows] == es.tolist()
        t_ours = best_of(lambda: optimize_spares(model, m, h, mode, **kw), args.repeat)[0]
        t_ref = best_of(lambda: recipe(model, m, h, mode, **kw), max(1, args.repeat // 2))[0]
        print(f"{label:26} {t_ours * 1e3:13.3f} ms {t_ref * 1e3:11.3f} ms {t_ref / t_ours:8.1f}x")


if __name__ == "__main__":
    main()
