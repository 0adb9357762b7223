"""Fleets of Wiener-process readings shared by the degradation tests."""
import math

import numpy as np

TIMES = np.arange(250.0, 2001.0, 250.0)  # every 250 h to 2000 h


def fleet(beta=1.0, units=6, seed=3, drift_cv=0.5, times=TIMES):
    """Readings X = nu tau + sigma B(tau) on the wear clock t**beta, scaled so
    that the mean rise over a mean gap is 1 (some readings fall)."""
    rng = np.random.default_rng(seed)
    times = np.asarray(times, float)
    tau = np.diff(np.r_[0.0, times ** beta])
    nu = 1.0 / tau.mean()
    sigma = drift_cv / math.sqrt(tau.mean())
    steps = nu * tau + sigma * np.sqrt(tau) * rng.standard_normal((units, len(times)))
    return times.tolist(), np.cumsum(steps, axis=1).tolist()


def calendar_fleet():
    """Six units on the calendar clock with some falling readings."""
    times, paths = fleet(beta=1.0, seed=1, drift_cv=1.2)
    return times, paths, 12.0


def wear_fleet():
    """A t**1.5 clock that the trend test accepts (beta_hat about 1.55)."""
    times, paths = fleet(beta=1.5, seed=1, drift_cv=0.6)
    return times, paths, 12.0
