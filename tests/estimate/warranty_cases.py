"""Inputs and expectations shared by the warranty tests: the two-cohort
triangle, the six families, a fleet of twelve cohorts drawn with numpy, and
the anchored pattern of a refusal's text."""
import re

import numpy as np

from quorvel.text import tx

SHIP = [100, 80]
RET = [[2, 3], [4]]
FAMILIES = ["weibull", "lognormal", "exponential", "loglogistic", "normal", "gamma"]


def refusal(key, *fields):
    return "^" + re.escape(tx(key).format(*fields) if fields else tx(key)) + "$"


def twelve_cohorts():
    """12 cohorts of about 1,300 units with Weibull lives (shape 1.5, scale
    60 periods), each observed for its age in periods."""
    rng = np.random.default_rng(20250117)
    ships, rets = [], []
    for i in range(12):
        n = int(rng.integers(1250, 1350))
        life = 60.0 * rng.weibull(1.5, n)
        age = 12 - i
        counts = np.bincount(np.ceil(life[life <= age]).astype(int), minlength=age + 1)[1:age + 1]
        ships.append(float(n))
        rets.append([int(v) for v in counts])
    return ships, rets
