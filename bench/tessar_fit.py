"""The virtual-age fits against a numpy/scipy recipe of the same algorithm.

The recipe: the Kijima log-likelihood as whole-array numpy operations over the
padded n x m arrays, scipy's Nelder-Mead and BFGS for each profile point,
warm starts and the 12-decimal cache, the grid, minimize_scalar(bounded), the
central-difference Hessian and the profile-interval walk (fit_tessar), and
the 101 chained profile fits of the posterior (bayes_q). Run by hand:

    .venv/bin/python bench/tessar_fit.py [--units 10 100 1000] [--repeat 3] [--bayes] [--covariate]
                                         [--long [EVENTS ...]]

Fleets: n units, about 10 failures each (Kijima type I, q = 0.5, beta = 2,
eta = 100 h, time truncated). Estimates are printed side by side. With
--covariate, fit_tessar_covariate on the same fleets with a 0/1 covariate
(alone: no recipe); with --long, fit_tessar on one unit of 10^5 events.
"""
import argparse
import math
import warnings

import numpy as np
from scipy import optimize, special, stats

import quorvel.estimate.tessar as ts

from timing import best_of


def draw(n, seed=1, horizon=330.0):
    rng = np.random.default_rng(seed)
    units = {}
    for u in range(n):
        v, t, times = 0.0, 0.0, []
        while True:
            x = 100.0 * ((v / 100.0) ** 2.0 + rng.standard_exponential()) ** 0.5 - v
            if t + x > horizon:
                break
            t += x
            times.append(t)
            v = v + 0.5 * x
        units[u] = (times, horizon)
    return units


class Recipe:
    def __init__(self, units, kijima):
        self.kijima = kijima
        n = len(units)
        m = max(1, max(len(t) for t, _e in units.values()))
        self.gaps = np.zeros((n, m))
        self.mask = np.zeros((n, m), bool)
        self.tails = np.zeros(n)
        self.obs_end = np.zeros(n)
        self.n_events = np.zeros(n, int)
        for i, (times, end) in enumerate(units.values()):
            t = np.concatenate([[0.0], times])
            self.gaps[i, : len(times)] = np.diff(t)
            self.mask[i, : len(times)] = True
            self.tails[i] = end - t[-1]
            self.obs_end[i] = end
            self.n_events[i] = len(times)
        self.tprev = np.concatenate([np.zeros((n, 1)), np.cumsum(self.gaps, axis=1)[:, :-1]], axis=1)

    def ages(self, q):
        if self.kijima == "I":
            return q * self.tprev, q * self.gaps.sum(axis=1)
        vb = np.zeros_like(self.gaps)
        v = np.zeros(self.gaps.shape[0])
        for j in range(self.gaps.shape[1]):
            vb[:, j] = v
            v = np.where(self.mask[:, j], q * (v + self.gaps[:, j]), v)
        return vb, v

    def loglik(self, beta, eta, q):
        vb, vl = self.ages(q)
        with np.errstate(all="ignore"):
            z1 = (vb + self.gaps) / eta
            z0 = vb / eta
            c = math.log(beta / eta)
            logh = c + (beta - 1.0) * np.log(np.where(self.mask, z1, 1.0))
            dh = z1 ** beta - z0 ** beta
            scores = np.where(self.mask, logh - dh, 0.0)
            tails = -(((vl + self.tails) / eta) ** beta - (vl / eta) ** beta)
            ll = float(scores.sum() + tails.sum())
        return ll if math.isfinite(ll) else -math.inf

    def start(self):
        n = max(int(self.n_events.sum()), 1)
        return (0.0, math.log(max(float(self.obs_end.sum()) / n, 1e-6)))

    def profile_fit(self, q, start):
        def obj(v):
            if abs(v[0]) > 700.0 or abs(v[1]) > 700.0:
                return 1e12
            ll = self.loglik(math.exp(v[0]), math.exp(v[1]), q)
            return -ll if math.isfinite(ll) else 1e12

        r = optimize.minimize(obj, np.asarray(start, float), method="Nelder-Mead",
                              options={"xatol": 1e-9, "fatol": 1e-10, "maxiter": 4000})
        x, f = r.x, float(r.fun)
        try:
            p = optimize.minimize(obj, x, method="BFGS", options={"gtol": 1e-8})
            if math.isfinite(p.fun) and p.fun < f:
                x, f = p.x, float(p.fun)
        except (ValueError, FloatingPointError):
            pass
        if not math.isfinite(f) or f >= 5e11:
            raise ValueError("not converged")
        return math.exp(x[0]), math.exp(x[1]), -f

    def fit(self, ci=0.95):
        cache, cell = {}, [self.start()]

        def prof(q):
            q = min(max(float(q), 0.0), 1.0)
            key = round(q, 12)
            if key not in cache:
                cache[key] = self.profile_fit(q, cell[0])
                cell[0] = (math.log(cache[key][0]), math.log(cache[key][1]))
            return cache[key]

        grid = [(q, prof(q)) for q in ts.PROFILE_GRID]
        i = 0
        for k in range(1, 11):
            if grid[k][1][2] > grid[i][1][2]:
                i = k
        lgrid = grid[i][1][2]
        seg = (0.0, 0.1) if i == 0 else (0.9, 1.0) if i == 10 else (ts.PROFILE_GRID[i - 1], ts.PROFILE_GRID[i + 1])
        r = optimize.minimize_scalar(lambda q: -prof(q)[2], bounds=seg, method="bounded", options={"xatol": 1e-7})
        qb, lb = float(r.x), -float(r.fun)
        boundary = None
        if i in (0, 10) and not lb > lgrid + 1e-9:
            qhat, boundary = ts.PROFILE_GRID[i], "01"[i // 10]
        elif lb >= lgrid:
            qhat = qb
        else:
            qhat = ts.PROFILE_GRID[i]
        beta, eta, lmax = prof(qhat)
        if boundary is None:
            th = np.array([math.log(beta), math.log(eta), math.log(qhat / (1 - qhat))])
            f = lambda t: self.loglik(math.exp(t[0]), math.exp(t[1]), float(special.expit(t[2])))
        else:
            th = np.array([math.log(beta), math.log(eta)])
            f = lambda t: self.loglik(math.exp(t[0]), math.exp(t[1]), qhat)
        h, n = 1e-4, len(th)
        H = np.zeros((n, n))
        f0 = f(th)
        for a in range(n):
            ea = np.zeros(n)
            ea[a] = h
            H[a, a] = ((f(th + ea) - 2.0 * f0) + f(th - ea)) / (h * h)
            for b in range(a + 1, n):
                eb = np.zeros(n)
                eb[b] = h
                H[a, b] = H[b, a] = (((f(th + ea + eb) - f(th + ea - eb)) - f(th - ea + eb)) + f(th - ea - eb)) / (
                    (4.0 * h) * h)
        cov = np.linalg.inv(-H)
        cutoff = lmax - stats.chi2.ppf(ci, 1) * 0.5

        def inside(q):
            return prof(q)[2] >= cutoff

        def bisect(qi, qo):
            while abs(qo - qi) > 1e-6:
                mid = 0.5 * (qi + qo)
                if inside(mid):
                    qi = mid
                else:
                    qo = mid
            return qi

        def bracket(d):
            edge, qi = (0.0 if d < 0 else 1.0), qhat
            while qi != edge:
                qt = max(qi - 0.02, 0.0) if d < 0 else min(qi + 0.02, 1.0)
                if not inside(qt):
                    return bisect(qi, qt)
                qi = qt
            return edge

        lo, hi = bracket(-1), bracket(+1)
        return beta, eta, qhat, lmax, math.sqrt(max(cov[0, 0], 0.0)), lo, hi

    def bayes(self):
        start, L = self.start(), []
        for q in ts.BAYES_GRID:
            b, e, ll = self.profile_fit(q, start)
            L.append(ll)
            start = (math.log(b), math.log(e))
        g, L = np.array(ts.BAYES_GRID), np.array(L)
        w = np.exp(L - L.max())
        p = w / np.trapezoid(w, g)
        c = np.concatenate([[0.0], np.cumsum(0.5 * (p[1:] + p[:-1]) * np.diff(g))])
        return float(np.trapezoid(g * p, g)), float(np.interp(0.5, c, g))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--units", type=int, nargs="+", default=[10, 100, 1000])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--bayes", action="store_true", help="also time bayes_q (101 chained fits)")
    ap.add_argument("--covariate", action="store_true",
                    help="also time fit_tessar_covariate (a two-level covariate that moves q)")
    ap.add_argument("--long", type=int, nargs="*", default=None, metavar="EVENTS",
                    help="time fit_tessar on one unit with this many events (default 100000)")
    args = ap.parse_args()
    warnings.simplefilter("ignore")
    ts.fit_tessar(draw(10))  # first call: the special-function table is loaded
    for n in args.units:
        units = draw(n)
        events = sum(len(t) for t, _e in units.values())
        rec = Recipe(units, "I")
        rep = 1 if n >= 1000 else args.repeat
        t_q, fit = best_of(lambda: ts.fit_tessar(units), args.repeat)
        t_r, ref = best_of(lambda: rec.fit(), rep)
        print(f"fit_tessar, {n} units, {events} events")
        print(f"  quorvel : {t_q * 1e3:9.1f} ms  beta={fit.beta:.9g} eta={fit.eta:.9g} q={fit.q:.9g} "
              f"loglik={fit.loglik:.12g} se_lnbeta={fit.se_lnbeta:.6g} q_lo={fit.q_lo:.6g} q_hi={fit.q_hi:.6g}")
        print(f"  recipe  : {t_r * 1e3:9.1f} ms  beta={ref[0]:.9g} eta={ref[1]:.9g} q={ref[2]:.9g} "
              f"loglik={ref[3]:.12g} se_lnbeta={ref[4]:.6g} q_lo={ref[5]:.6g} q_hi={ref[6]:.6g}")
        print(f"  ratio   : {t_r / t_q:9.1f}x")
        if args.bayes:
            t_q, post = best_of(lambda: ts.bayes_q(units), args.repeat)
            t_r, ref = best_of(lambda: rec.bayes(), rep)
            print(f"bayes_q, {n} units")
            print(f"  quorvel : {t_q * 1e3:9.1f} ms  mean={post.mean:.9g} median={post.median:.9g}")
            print(f"  recipe  : {t_r * 1e3:9.1f} ms  mean={ref[0]:.9g} median={ref[1]:.9g}")
            print(f"  ratio   : {t_r / t_q:9.1f}x")
        if args.covariate:
            x = {u: float(i % 2) for i, u in enumerate(units)}
            t_q, cov = best_of(lambda: ts.fit_tessar_covariate(units, x, "site"), 1 if n >= 1000 else args.repeat)
            print(f"fit_tessar_covariate, {n} units")
            print(f"  quorvel : {t_q * 1e3:9.1f} ms  beta={cov.beta:.9g} eta={cov.eta:.9g} a={cov.a:.6g} b={cov.b:.6g} "
                  f"ll_cov={cov.ll_cov:.12g} ll_common={cov.ll_common:.12g}")
    if args.long is not None:
        for events in args.long or [100000]:
            units = long_unit(events)
            t_q, fit = best_of(lambda: ts.fit_tessar(units), 1)
            print(f"fit_tessar, one unit of {events} events")
            print(f"  quorvel : {t_q * 1e3:9.1f} ms  beta={fit.beta:.9g} eta={fit.eta:.9g} q={fit.q:.9g} "
                  f"loglik={fit.loglik:.12g}")


def long_unit(events, seed=3):
    """One unit with `events` failures (Kijima type I, q = 0.5, beta = 2,
    eta = 100 h) and a second, short one (the fit needs two units or five
    events)."""
    rng = np.random.default_rng(seed)
    v, t, times = 0.0, 0.0, []
    for _ in range(events):
        x = 100.0 * ((v / 100.0) ** 2.0 + rng.standard_exponential()) ** 0.5 - v
        t += x
        times.append(t)
        v = v + 0.5 * x
    return {"long": (times, t + 1.0), "short": ([50.0, 120.0], 200.0)}


if __name__ == "__main__":
    main()
