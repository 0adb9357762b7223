"""The seeded virtual-age walk against a numpy recipe of the same sweep.

The recipe (walk_recipe of tests/estimate/tessar_oracles.py, the tests'
reference): numpy's default_rng on the same child SeedSequence, one `random`
call per sweep, the Weibull conditional draw as array operations, searchsorted
/ bincount / cumsum into the evaluation times, Kijima's update; for the
gamma-process law a scipy implementation of the life law (gammainc,
gammaincc, the vectorised bracket growth and 60 halvings). Both give the same
counts. Run by hand:

    .venv/bin/python bench/tessar_walk.py [--hist 2000 20000] [--lives 5 50] [--skip-gamma]

Laws: Weibull beta = 1.5, eta = 100 h; GammaLife(v=1, u=1, d=1) (mean life
about 1.48 h); q = 0.3, Kijima type II; horizons in characteristic lives (eta,
or the gamma law's mean life); 201 evaluation times.
"""
import argparse
import math
import sys
from pathlib import Path

import numpy as np
from scipy import special

import quorvel.estimate.tessar as ts

from timing import best_of

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "estimate"))
from tessar_oracles import walk_recipe as recipe  # noqa: E402

CAP = 8_000_000


class RecipeGamma:
    """The gamma-process life law written with numpy and scipy.special."""

    def __init__(self, v, u, d, beta=1.0, mean=None):
        self.v, self.u, self.d, self.beta, self._mean = v, u, d, beta, mean

    def _a(self, t):
        return np.power(np.maximum(np.asarray(t, dtype=float), 0.0), self.beta) * self.v

    def cum_hazard(self, t):
        a = self._a(t)
        p, q = special.gammainc(a, self.u * self.d), special.gammaincc(a, self.u * self.d)
        with np.errstate(divide="ignore"):
            return np.where(p > 0.5, -np.log1p(-q), -np.log(p))

    def conditional_draw(self, v, e):
        target = self.cum_hazard(v) + e
        lo = np.zeros_like(v)
        hi = np.full_like(v, max(self._mean, 1.0))
        while True:
            short = self.cum_hazard(v + hi) < target
            if not short.any():
                break
            hi = np.where(short, hi * 2.0, hi)
        for _ in range(60):
            mid = 0.5 * (lo + hi)
            go = self.cum_hazard(v + mid) < target
            lo = np.where(go, mid, lo)
            hi = np.where(go, hi, mid)
        return 0.5 * (lo + hi)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--hist", type=int, nargs="+", default=[2000, 20000])
    ap.add_argument("--lives", type=float, nargs="+", default=[5.0, 50.0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--skip-gamma", action="store_true")
    ap.add_argument("--cards", action="store_true", help="also time forward_card and fit_check")
    args = ap.parse_args()
    q, kij = 0.3, "II"
    g = ts.GammaLife(1.0, 1.0, 1.0)
    laws = [("weibull", 1.5, 100.0, None, None, 100.0)]
    if not args.skip_gamma:
        laws.append(("gamma", math.nan, math.nan, g, RecipeGamma(1.0, 1.0, 1.0, mean=g.mean()), g.mean()))
    for name, beta, eta, life, rlife, char in laws:
        for lives in args.lives:
            horizon = lives * char
            times = np.linspace(0.0, horizon, 201)
            for n in args.hist:
                ss = np.random.SeedSequence(20260825).spawn(1)[0]
                rep = args.repeat if name == "weibull" else 1
                t_q, got = best_of(lambda: ts._simulate(beta, eta, q, kij, horizon, times, n, ss, None, CAP,
                                                        life=life), rep)
                t_r, ref = best_of(lambda: recipe(beta, eta, q, kij, horizon, times, n, ss, None, CAP, life=rlife),
                                   rep)
                fails = got[1].sum()
                same = np.array_equal(got[1], ref[1])
                print(f"{name:7s} {lives:4g} lives, {n:6d} histories: {int(fails):9d} failures  "
                      f"quorvel {t_q * 1e3:9.1f} ms ({fails / t_q:10.3g} failures/s)  recipe {t_r * 1e3:9.1f} ms  "
                      f"ratio {t_r / t_q:6.1f}x  E N(T) {got[0][-1]:.6g} vs {ref[0][-1]:.6g}  same counts: {same}")
    if args.cards:
        cards()


def cards():
    # a card of 2,000 histories to 20 characteristic lives with an MTTR and costs
    t, card = best_of(lambda: ts.forward_card(1.5, 100.0, 0.3, 2000.0, "II", mttr=8.0, cf=100.0, co=300.0), 3)
    print(f"forward_card, 2000 histories, 20 lives, MTTR and costs: {t * 1e3:8.1f} ms "
          f"(E N = {card.expected_failures:.4g}, availability {card.availability:.4f}, T* = {card.t_star:g})")
    t, card = best_of(lambda: ts.forward_card(1.5, 100.0, 0.0, 20000.0, cf=100.0, co=300.0), 3)
    print(f"forward_card, q = 0, 80 renewal rows: {t * 1e3:8.1f} ms")
    rng = np.random.default_rng(4)
    units = {}
    for u in range(20):
        v, tt, times = 0.0, 0.0, []
        while True:
            x = 100.0 * ((v / 100.0) ** 1.5 + rng.standard_exponential()) ** (1 / 1.5) - v
            if tt + x > 1000.0:
                break
            tt += x
            times.append(tt)
            v = 0.3 * (v + x)
        units[u] = (times, 1000.0)
    fit = ts.fit_tessar(units, "II")
    t, chk = best_of(lambda: ts.fit_check(fit), 1)
    print(f"fit_check, 20 units to 10 lives, {chk.observed_total} events, q = {fit.q:.3f}: {t * 1e3:8.1f} ms "
          f"(route {chk.route_fit}, {len(chk.grid_t)} grid points)")


if __name__ == "__main__":
    main()
