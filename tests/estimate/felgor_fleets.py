"""Fleets of gamma-process readings shared by the degradation tests."""
import numpy as np

TIMES = np.arange(250.0, 2001.0, 250.0)  # every 250 h to 2000 h


def fleet(beta=1.0, units=8, seed=3, shape=4.0, u=2.0, times=TIMES):
    """Readings of gamma increments on the wear clock t**beta, an increment
    over a mean gap having about `shape` as its shape and rate u."""
    rng = np.random.default_rng(seed)
    times = np.asarray(times, float)
    tau = np.diff(np.r_[0.0, times ** beta])
    v = shape / tau.mean()
    return times.tolist(), [np.cumsum(rng.gamma(v * tau, 1.0 / u)).tolist() for _ in range(units)]


def calendar_fleet():
    """No time-power trend: the test keeps the calendar clock."""
    times, paths = fleet(beta=1.0, seed=1)
    return times, paths, 1.2 * max(max(p) for p in paths)


def wear_fleet():
    """A t**1.5 clock, which the trend test accepts (beta_hat about 1.52)."""
    times, paths = fleet(beta=1.5, seed=2)
    return times, paths, 1.2 * max(max(p) for p in paths)
