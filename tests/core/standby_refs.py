"""References for cold-standby groups worked out apart from the engine: life
laws in plain math (the nested quadrature asks them often), the group's
unreliability and reliability by scipy's quad, a law's mean life, and laws of
a caller's own (reliability, cdf and pdf, no kind or params) of several
shapes, among them densities that jump, bend or end (each lists those ages
as `breaks`, for the references only)."""
import itertools
import math

from scipy import integrate

from quorvel.estimate.durnop import Durnop


class WeibullMath:
    """A Weibull law's density and distribution function in plain math."""

    def __init__(self, beta, eta):
        self.beta, self.eta = beta, eta

    def cdf(self, t):
        return -math.expm1(-((t / self.eta) ** self.beta)) if t > 0 else 0.0

    def reliability(self, t):
        return math.exp(-((t / self.eta) ** self.beta)) if t > 0 else 1.0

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


# ---- laws of a caller's own ----

class HandWeibull:
    """A Weibull law typed by hand: reliability, cdf and pdf, no kind or
    params; ages above t_max are refused as a hazard object refuses them."""

    def __init__(self, beta, eta, t_max=math.inf):
        self.beta, self.eta, self.t_max = beta, eta, t_max
        self.asked = 0.0

    def _age(self, t):
        self.asked = max(self.asked, t)
        if not 0.0 <= t <= self.t_max:
            raise ValueError(f"t = {t:g} is outside the domain [0, {self.t_max:g}].")
        return t

    def _z(self, t):
        # (t / eta)^beta, held below the largest double far out
        t = self._age(t)
        return 0.0 if t <= 0.0 else math.exp(min(self.beta * math.log(t / self.eta), 709.0))

    def reliability(self, t):
        return math.exp(-self._z(t))

    def cdf(self, t):
        return -math.expm1(-self._z(t))

    def pdf(self, t):
        z = self._z(t)
        return 0.0 if t <= 0.0 else self.beta / t * z * math.exp(-z)


class SlotWeibull:
    """The same law in an object without an instance dict: a new one made just
    after an old one is freed lands at the old one's address."""

    __slots__ = ("beta", "eta")

    def __init__(self, beta, eta):
        self.beta, self.eta = beta, eta

    def reliability(self, t):
        return math.exp(-((max(t, 0.0) / self.eta) ** self.beta))

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        return HandWeibull(self.beta, self.eta).pdf(t)


class HandLognormal:
    """A lognormal law typed by hand, answering ages in [0, t_max] only."""

    def __init__(self, mu, sigma, t_max=math.inf):
        self.mu, self.sigma, self.t_max = mu, sigma, t_max

    def _z(self, t):
        if not 0.0 <= t <= self.t_max:
            raise ValueError(f"t = {t:g} is outside the domain [0, {self.t_max:g}].")
        return (math.log(t) - self.mu) / self.sigma if t > 0.0 else -math.inf

    def reliability(self, t):
        return 0.5 * math.erfc(self._z(t) / math.sqrt(2.0))

    def cdf(self, t):
        return 0.5 * math.erfc(-self._z(t) / math.sqrt(2.0))

    def pdf(self, t):
        z = self._z(t)
        return 0.0 if t <= 0.0 else math.exp(-0.5 * z * z) / (t * self.sigma * math.sqrt(2.0 * math.pi))


class HandLoglogistic:
    """A loglogistic law (ln T logistic about mu with scale s) typed by hand."""

    def __init__(self, mu, s):
        self.mu, self.s = mu, s

    def reliability(self, t):
        return 1.0 if t <= 0.0 else 1.0 / (1.0 + math.exp((math.log(t) - self.mu) / self.s))

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        if t <= 0.0:
            return 0.0
        e = math.exp(-abs(math.log(t) - self.mu) / self.s)
        return e / (self.s * t * (1.0 + e) ** 2)


class EndingLaw:
    """R(t) = 1 - (t / end)^2 up to `end` and 0 after: the density 2 t / end^2
    jumps to 0 where the support ends."""

    def __init__(self, end):
        self.end = end
        self.breaks = [end]

    def reliability(self, t):
        return 1.0 - (t / self.end) ** 2 if 0.0 < t < self.end else (1.0 if t <= 0.0 else 0.0)

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        return 2.0 * t / self.end**2 if 0.0 < t < self.end else 0.0


class HazardLaw:
    """A law given by its cumulative hazard `_cum(t)` (ages below 0 read as
    0) and its hazard rate `_rate(t)`."""

    def reliability(self, t):
        return math.exp(-self._cum(max(t, 0.0)))

    def cdf(self, t):
        return -math.expm1(-self._cum(max(t, 0.0)))

    def pdf(self, t):
        return 0.0 if t <= 0.0 else self._rate(t) * math.exp(-self._cum(t))


class SteppedLaw(HazardLaw):
    """A constant hazard that steps from `before` to `after` per hour at age
    `at`: the density jumps there, inside the support."""

    def __init__(self, before, after, at):
        self.before, self.after, self.at = before, after, at
        self.breaks = [at]

    def _cum(self, t):
        return self.before * t if t < self.at else self.before * self.at + self.after * (t - self.at)

    def _rate(self, t):
        return self.before if t < self.at else self.after


class BentLaw(HazardLaw):
    """A hazard k t that stops rising at age `at` (k at after): the density
    is continuous, its slope jumps there."""

    def __init__(self, k, at):
        self.k, self.at = k, at
        self.breaks = [at]

    def _cum(self, t):
        if t < self.at:
            return 0.5 * self.k * t * t
        return 0.5 * self.k * self.at**2 + self.k * self.at * (t - self.at)

    def _rate(self, t):
        return self.k * min(t, self.at)


class UniformLaw:
    """Lives spread evenly over [start, end]: R falls as a ramp, the density
    jumps up at `start` (from 0 where start > 0) and down to 0 at `end`."""

    def __init__(self, start, end):
        self.start, self.end = start, end
        self.breaks = [b for b in (start, end) if b > 0.0]

    def reliability(self, t):
        if t <= self.start:
            return 1.0
        return (self.end - t) / (self.end - self.start) if t < self.end else 0.0

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        return 1.0 / (self.end - self.start) if self.start < t < self.end else 0.0


class TruncatedWeibull:
    """A Weibull law (beta, eta) cut off at `end` and renormalised: the
    density drops from its Weibull value to 0 there."""

    def __init__(self, beta, eta, end):
        self.w, self.end = WeibullMath(beta, eta), end
        self.breaks = [end]
        self.kept = 1.0 - self.w.reliability(end)

    def reliability(self, t):
        return (self.w.reliability(t) - self.w.reliability(self.end)) / self.kept if t < self.end else 0.0

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        return self.w.pdf(t) / self.kept if 0.0 < t < self.end else 0.0


class LaterMixture:
    """A share `p` of Weibull lives (beta, eta), the rest exponential lives
    (rate `lam`) that start only at age `start`: the density jumps there."""

    def __init__(self, p, beta, eta, lam, start):
        self.p, self.w, self.lam, self.start = p, WeibullMath(beta, eta), lam, start
        self.breaks = [start]

    def reliability(self, t):
        later = 1.0 if t <= self.start else math.exp(-self.lam * (t - self.start))
        return self.p * self.w.reliability(t) + (1.0 - self.p) * later

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        later = self.lam * math.exp(-self.lam * (t - self.start)) if t > self.start else 0.0
        return self.p * self.w.pdf(t) + (1.0 - self.p) * later


class TriangleLaw:
    """Lives with a triangular density from `a` up to `c` and down to `b`: the
    density bends at all three."""

    def __init__(self, a, c, b):
        self.a, self.c, self.b = a, c, b
        self.breaks = [x for x in (a, c, b) if x > 0.0]

    def reliability(self, t):
        a, c, b = self.a, self.c, self.b
        if t <= a:
            return 1.0
        if t <= c:
            return 1.0 - (t - a) ** 2 / ((b - a) * (c - a))
        return (b - t) ** 2 / ((b - a) * (b - c)) if t < b else 0.0

    def cdf(self, t):
        return 1.0 - self.reliability(t)

    def pdf(self, t):
        a, c, b = self.a, self.c, self.b
        if t <= a or t >= b:
            return 0.0
        return 2.0 * (t - a) / ((b - a) * (c - a)) if t <= c else 2.0 * (b - t) / ((b - a) * (b - c))


def law_mean(law):
    """The mean life of a law by scipy's quad of its reliability, cut where
    its density jumps or bends."""
    edges = [0.0] + sorted(getattr(law, "breaks", []))
    return sum(integrate.quad(law.reliability, a, b, epsabs=0.0, epsrel=1e-13, limit=500)[0]
               for a, b in zip(edges, edges[1:] + [math.inf]))


def r_scipy(dists, sw, t):
    """R of one to three units by scipy's quad, nested, cut at every age where
    a density jumps or bends (a law's `breaks`, and their sums for the rest of
    the chain seen from t): the first unit survives t, or fails at x and the
    rest, its switch working, survives t - x."""
    if t <= 0.0:
        return 1.0
    first, rest = dists[0], dists[1:]
    if not rest:
        return first.reliability(t)
    own = [b for b in getattr(first, "breaks", []) if 0.0 < b < t]
    rest_breaks = [b for d in rest for b in getattr(d, "breaks", [])]
    sums = {sum(c) for k in range(1, len(rest_breaks) + 1) for c in itertools.combinations(rest_breaks, k)}
    points = sorted(set(own) | {t - b for b in sums if 0.0 < t - b < t})
    integral = integrate.quad(lambda x: first.pdf(x) * r_scipy(rest, sw, t - x), 0.0, t, points=points or None,
                              epsabs=0.0, epsrel=1e-12, limit=500)[0]
    return first.reliability(t) + sw * integral


def raw_failed(dists, sw, t, unit, other):
    """The risk achievement worth of standby unit `unit` of the group of
    `dists` (switch sw) in series with a block of reliability `other`, at t:
    1 - R with the unit forced failed over 1 - R of the system. A unit forced
    failed fails as its turn comes: the switch hands over once more past it
    (a first unit's handover, a middle unit's two in one), or the group ends
    there (the last unit)."""
    if unit == 0:
        r0 = sw * r_scipy(dists[1:], sw, t)
    elif unit == len(dists) - 1:
        r0 = r_scipy(dists[:unit], sw, t)
    else:
        r0 = r_scipy(dists[:unit] + dists[unit + 1:], sw * sw, t)
    return (1.0 - r0 * other) / (1.0 - r_scipy(dists, sw, t) * other)


class NarrowMixture:
    """Lives of a few makes mixed in equal shares, each lognormal with a small
    spread sigma about its own median: the mass lies in narrow bodies (some
    sigma of their ages wide) with nothing between them, and the density has
    no corner anywhere. Its `breaks` (for the references' quad only) are ages
    across each body, where quad is cut."""

    def __init__(self, sigma, medians):
        self.parts = [LognormalMath(math.log(m), sigma) for m in medians]
        self.breaks = sorted(m * math.exp(k * sigma) for m in medians for k in range(-12, 13, 2))

    def cdf(self, t):
        return sum(p.cdf(t) for p in self.parts) / len(self.parts)

    def reliability(self, t):
        return sum(0.5 * math.erfc((math.log(t) - p.mu) / (p.sigma * math.sqrt(2))) if t > 0 else 1.0
                   for p in self.parts) / len(self.parts)

    def pdf(self, t):
        return sum(p.pdf(t) for p in self.parts) / len(self.parts)
