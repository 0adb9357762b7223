"""The virtual-age run written in numpy, step by step as the method is
described: the lockstep walk over whole arrays with the same generators and
the same draw order (lives, then repairs, for every history each cycle), and
the run's availability by sorting every start and failure. Tests and the
benchmark compare the compiled run with it."""
import math

import numpy as np
from scipy.special import ndtri


def next_life(beta, eta, v, u):
    return (v ** beta - eta ** beta * np.log(u)) ** (1.0 / beta) - v


def repair_draw(law, mean, sigma_log, u):
    if law == "exponential":
        return -mean * np.log(u)
    if law == "fixed":
        return np.full(np.shape(u), float(mean))
    mu = math.log(mean) - sigma_log ** 2 / 2
    return np.exp(mu + sigma_log * ndtri(u))


class Overflow(Exception):
    pass


def walk(beta, eta, law, mean, sigma_log, q, clock, mission, n_hist, rng, cap):
    V = np.zeros(n_hist)
    t = np.zeros(n_hist)
    alive = np.ones(n_hist, dtype=bool)
    n_fail = np.zeros(n_hist, dtype=np.int64)
    starts, fails, jumps = [np.zeros(n_hist)], [], 0
    while alive.any():
        ul = rng.random(n_hist)
        ur = rng.random(n_hist)
        with np.errstate(all="ignore"):
            x = next_life(beta, eta, V, ul)
            r = repair_draw(law, mean, sigma_log, ur)
        t_fail = np.where(alive, t + x, np.inf)
        fails.append(t_fail)
        failed = alive & (t_fail < mission)
        n_fail += failed
        t_up = t_fail + r
        starts.append(np.where(failed, t_up, np.inf))
        jumps += int(failed.sum()) + int((failed & (t_up < mission)).sum())
        if jumps > cap:
            raise Overflow(jumps)
        if clock == "operating":
            V = np.where(failed, V + q * x, V)
        else:
            V = np.where(failed, V + q * x + r, V)
        t = t_up
        alive = failed & (t_up < mission)
    return starts, fails, n_fail, jumps


def half_width(p, n):
    return np.maximum(1.96 * np.sqrt(np.maximum(p * (1 - p), 1e-12) / n), 3.0 / n)


def run(beta, eta, law, mean, sigma_log, q, clock, mission, n_hist=30000, seed=20260825, hours_yr=8760.0,
        grid_t=None, jump_budget=8_000_000, pilot_hist=500):
    """(A, half, fail_yr, fail_yr_se, jumps) of a completed run, or None when
    the pilot's estimate or the walk's backstop skips it."""
    grid = np.linspace(0.0, mission, 241) if grid_t is None else np.asarray(grid_t, dtype=float)
    pilot_cap = max(1, int(4 * jump_budget * pilot_hist / n_hist))
    try:
        pilot = walk(beta, eta, law, mean, sigma_log, q, clock, mission, pilot_hist,
                     np.random.default_rng(seed + 1), pilot_cap)[3]
    except Overflow as e:
        pilot = int(e.args[0])
    if pilot * n_hist / pilot_hist > jump_budget:
        return None
    try:
        starts, fails, n_fail, jumps = walk(beta, eta, law, mean, sigma_log, q, clock, mission, n_hist,
                                            np.random.default_rng(seed), 4 * jump_budget)
    except Overflow:
        return None
    s = np.sort(np.concatenate(starts))
    s = s[~np.isinf(s)]
    f = np.sort(np.concatenate(fails))
    f = f[~np.isinf(f)]
    up = np.searchsorted(s, grid, side="right") - np.searchsorted(f, grid, side="right")
    A = up / n_hist
    per_yr = hours_yr / mission
    return (A, half_width(A, n_hist), float(n_fail.mean() * per_yr),
            float(n_fail.std(ddof=1) / math.sqrt(n_hist) * per_yr), jumps)
