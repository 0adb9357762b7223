"""References for cold-standby groups worked out apart from the engine: life
laws in plain math (the nested quadrature asks them often) and the group's
unreliability by scipy's quad."""
import math

from scipy import integrate

from quorvel.estimate.durnop import Durnop


class WeibullMath:
    """A Weibull law's density and distribution function in plain math."""

    def __init__(self, beta, eta):
        self.beta, self.eta = beta, eta

    def cdf(self, t):
        return -math.expm1(-((t / self.eta) ** self.beta)) if t > 0 else 0.0

    def pdf(self, t):
        if t <= 0:
            return 0.0
        z = (t / self.eta) ** self.beta
        return self.beta / t * z * math.exp(-z)

    def law(self):
        return Durnop(kind="weibull", params={"beta": self.beta, "eta": self.eta}, shape=1.0)


class LognormalMath:
    """A lognormal law's density and distribution function in plain math."""

    def __init__(self, mu, sigma):
        self.mu, self.sigma = mu, sigma

    def cdf(self, t):
        return 0.5 * math.erfc(-(math.log(t) - self.mu) / (self.sigma * math.sqrt(2))) if t > 0 else 0.0

    def pdf(self, t):
        if t <= 0:
            return 0.0
        z = (math.log(t) - self.mu) / self.sigma
        return math.exp(-0.5 * z * z) / (t * self.sigma * math.sqrt(2 * math.pi))

    def law(self):
        return Durnop(kind="lognormal", params={"mu": self.mu, "sigma": self.sigma}, shape=1.0)


def q_scipy(dists, sw, t):
    """1 - R of two or three units by scipy's quad (QUADPACK), nested: the
    first fails by x and then the handover fails or the rest fails by t - x."""
    d1, rest = dists[0], dists[1:]

    def q_rest(y):
        if len(rest) == 1:
            return rest[0].cdf(y)
        return q_scipy(rest, sw, y)

    quad = lambda f: integrate.quad(f, 0.0, t, epsabs=0.0, epsrel=1e-12, limit=500)[0]  # noqa: E731
    return (1 - sw) * d1.cdf(t) + sw * quad(lambda x: d1.pdf(x) * q_rest(t - x)) if t > 0 else 0.0
