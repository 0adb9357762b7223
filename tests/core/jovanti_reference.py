"""An independent renewal-function solution for the life-cycle cost tests:
the renewal equation M(t) = F(t) + int_0^t M(t - x) dF(x) by a trapezoid
Riemann-Stieltjes scheme in numpy on a grid far finer than the engine's,
with scipy's weibull_min.cdf, refined by Richardson extrapolation."""
import functools

from scipy.stats import weibull_min

from renewal_reference import trapezoid_pass


@functools.lru_cache(maxsize=None)
def weibull_renewal(beta, eta, t, n=3000):
    """M(t) of a Weibull(beta, eta) life law, to about 1e-9 relative."""
    def cdf(x):
        return weibull_min.cdf(x, beta, scale=eta)
    coarse, fine = trapezoid_pass(cdf, t, n), trapezoid_pass(cdf, t, 2 * n)
    return fine + (fine - coarse) / 3.0
