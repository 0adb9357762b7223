"""Independent references for the virtual-age tests: fleets drawn by the
Kijima recursion, the fleet log-likelihood written out with numpy, and
multi-start scipy maximisations of it."""
import math

import numpy as np
from scipy import optimize as so
from scipy.special import expit


def draw_fleet(n, beta, eta, q, kijima="I", seed=1, events=None, horizon=None, end_jitter=None):
    """n units from virtual age 0: `events` failures each (observation end
    somewhat after the last), or time truncated at `horizon`."""
    rng = np.random.default_rng(seed)
    units = {}
    for u in range(n):
        v, t, times = 0.0, 0.0, []
        while True:
            e = rng.standard_exponential()
            x = eta * ((v / eta) ** beta + e) ** (1.0 / beta) - v
            if horizon is not None and t + x > horizon:
                break
            t += x
            times.append(t)
            v = v + q * x if kijima == "I" else q * (v + x)
            if events is not None and len(times) == events:
                break
        if horizon is not None:
            end = float(horizon)
        else:
            end = t + (rng.uniform(0.0, end_jitter if end_jitter is not None else eta))
        units[f"u{u:02d}"] = (times, end)
    return units


def kijima_loop(units, beta, eta, q, kijima):
    """The likelihood as a plain per-unit loop of the Kijima recursion."""
    H = lambda t: (t / eta) ** beta
    total = 0.0
    for times, end in units.values():
        v, prev = 0.0, 0.0
        for t in times:
            x = t - prev
            total += math.log(beta / eta) + (beta - 1) * math.log((v + x) / eta) - (H(v + x) - H(v))
            v = v + q * x if kijima == "I" else q * (v + x)
            prev = t
        total -= H(v + (end - prev)) - H(v)
    return total


class FleetLikelihood:
    """The Kijima log-likelihood over padded arrays, written from its formula."""

    def __init__(self, units, kijima):
        self.kijima = kijima
        self.n = len(units)
        self.m = max(1, max(len(t) for t, _e in units.values()))
        self.gaps = np.zeros((self.n, self.m))
        self.mask = np.zeros((self.n, self.m), bool)
        self.tails = np.zeros(self.n)
        for i, (times, end) in enumerate(units.values()):
            t = np.concatenate([[0.0], times])
            self.gaps[i, : len(times)] = np.diff(t)
            self.mask[i, : len(times)] = True
            self.tails[i] = end - t[-1]

    def ages(self, q):
        q = np.broadcast_to(np.asarray(q, float), (self.n,))
        vb = np.zeros((self.n, self.m))
        v = np.zeros(self.n)
        for j in range(self.m):
            vb[:, j] = v
            x = self.gaps[:, j]
            new = v + q * x if self.kijima == "I" else q * (v + x)
            v = np.where(self.mask[:, j], new, v)
        return vb, v

    def __call__(self, beta, eta, q):
        vb, vl = self.ages(q)
        with np.errstate(all="ignore"):
            z1 = (vb + self.gaps) / eta
            z0 = vb / eta
            s = math.log(beta / eta) + (beta - 1) * np.log(np.where(self.mask, z1, 1.0)) - (z1 ** beta - z0 ** beta)
            tail = ((vl + self.tails) / eta) ** beta - (vl / eta) ** beta
            ll = np.where(self.mask, s, 0.0).sum() - tail.sum()
        return float(ll) if np.isfinite(ll) else -math.inf


def best_joint(units, kijima, starts=None):
    """Multi-start maximisation over (ln beta, ln eta, logit q)."""
    lik = FleetLikelihood(units, kijima)

    def neg(p):
        if abs(p[0]) > 50 or abs(p[1]) > 50:
            return 1e12
        v = lik(math.exp(p[0]), math.exp(p[1]), expit(p[2]))
        return -v if math.isfinite(v) else 1e12

    total = sum(e for _t, e in units.values()) / max(1, sum(len(t) for t, _e in units.values()))
    starts = starts or [(0.0, math.log(total), a) for a in (-2.0, 0.0, 2.0)]
    best = None
    for s in starts:
        r = so.minimize(neg, s, method="Nelder-Mead",
                        options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 40000, "maxfev": 80000})
        r = so.minimize(neg, r.x, method="Nelder-Mead",
                        options={"xatol": 1e-11, "fatol": 1e-13, "maxiter": 40000, "maxfev": 80000})
        if best is None or r.fun < best.fun:
            best = r
    return lik, best


def best_fixed_q(lik, q, start):
    """Maximum over (ln beta, ln eta) at a fixed q."""
    def neg(p):
        v = lik(math.exp(p[0]), math.exp(p[1]), q)
        return -v if math.isfinite(v) else 1e12

    best = None
    for s in (start, (start[0] + 0.5, start[1]), (start[0] - 0.3, start[1] + 0.5)):
        r = so.minimize(neg, s, method="Nelder-Mead",
                        options={"xatol": 1e-11, "fatol": 1e-13, "maxiter": 20000, "maxfev": 40000})
        if best is None or r.fun < best.fun:
            best = r
    return -best.fun, best.x


def central_hessian(f, x, h=1e-4):
    x = np.asarray(x, float)
    n = len(x)
    H = np.zeros((n, n))
    for i in range(n):
        for j in range(n):
            ei, ej = np.eye(n)[i] * h, np.eye(n)[j] * h
            H[i, j] = (f(x + ei + ej) - f(x + ei - ej) - f(x - ei + ej) + f(x - ei - ej)) / (4 * h * h)
    return H


def walk_recipe(beta, eta, q, kijima, horizon, times, n_hist, seed_seq, mttr, cap, life=None):
    """The walk written with numpy as the sweep is specified."""
    rng = np.random.default_rng(seed_seq)
    times = np.asarray(times, dtype=float)
    v_age, clock = np.zeros(n_hist), np.zeros(n_hist)
    n_end, down = np.zeros(n_hist), np.zeros(n_hist)
    alive = np.ones(n_hist, bool)
    counts, total = np.zeros(len(times)), 0
    inv_beta = None if life is not None else 1.0 / beta
    while alive.any():
        idx = np.flatnonzero(alive)
        v = v_age[idx]
        E = -np.log1p(-rng.random(len(idx)))
        x = life.conditional_draw(v, E) if life is not None else eta * ((v / eta) ** beta + E) ** inv_beta - v
        x = np.maximum(x, 0.0)
        t_fail = clock[idx] + x
        hit = t_fail <= horizon
        total += int(hit.sum())
        if total > cap:
            raise RuntimeError("cap")
        if hit.any():
            pos = np.searchsorted(times, t_fail[hit], side="left")
            counts += np.cumsum(np.bincount(pos, minlength=len(times) + 1))[: len(times)]
            n_end[idx[hit]] += 1.0
        if mttr is None:
            clock[idx] = t_fail
        else:
            down[idx[hit]] += np.minimum(mttr, horizon - t_fail[hit])
            clock[idx] = t_fail + mttr
        v_age[idx] = v + q * x if kijima == "I" else q * (v + x)
        alive[idx[~hit]] = False
    return counts / n_hist, n_end, down
