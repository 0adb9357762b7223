"""An independent renewal-function solution for the life-cycle cost tests:
the renewal equation M(t) = F(t) + int_0^t M(t - x) dF(x) by a trapezoid
Riemann-Stieltjes scheme in numpy on a grid far finer than the engine's,
with scipy's weibull_min.cdf, refined by Richardson extrapolation."""
import functools

import numpy as np
from scipy.stats import weibull_min


def _renewal_grid(cdf, t, n):
    x = np.linspace(0.0, t, n + 1)
    F = cdf(x)
    dF = np.diff(F)
    M = np.zeros(n + 1)
    pair = np.zeros(n + 1)  # M[j] + M[j - 1]
    for i in range(1, n + 1):
        # cells k = 2..i meet M at their two shifted ends; cell 1 holds M[i]
        rest = np.dot(pair[i - 1:0:-1], dF[1:i]) if i > 1 else 0.0
        M[i] = (F[i] + 0.5 * M[i - 1] * dF[0] + 0.5 * rest) / (1.0 - 0.5 * dF[0])
        pair[i] = M[i] + M[i - 1]
    return M[n]


@functools.lru_cache(maxsize=None)
def weibull_renewal(beta, eta, t, n=3000):
    """M(t) of a Weibull(beta, eta) life law, to about 1e-9 relative."""
    def cdf(x):
        return weibull_min.cdf(x, beta, scale=eta)
    coarse, fine = _renewal_grid(cdf, t, n), _renewal_grid(cdf, t, 2 * n)
    return fine + (fine - coarse) / 3.0
