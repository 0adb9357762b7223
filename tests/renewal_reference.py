"""Independent references for the renewal function M(t) = E N(t):

- a fine-grid solution of the renewal equation M(t) = F(t) + int_0^t M(t - x) dF(x)
  by the trapezoid Riemann-Stieltjes recursion in numpy on grids of n, 2n, 4n,
  8n cells, extrapolated by Richardson's rule with the error exponents of the
  law's start (even powers for a smooth start; 1 + p, 2 and 1 + 2p first for
  a start like t^p);
- the renewal asymptote t/mu + (sigma^2/mu^2 - 1)/2 with scipy's moments;
- a seeded simulation of renewal counts;
- for a lognormal or loglogistic law, the inverse Laplace transform of M by
  Euler summation of the Bromwich integral (Abate and Whitt), the transform
  of the law taken by the trapezoid rule in the normal or logistic variate:
  no grid in time at all."""
import numpy as np


def trapezoid_pass(cdf, t, n):
    """M(t) by the trapezoid recursion on n cells of [0, t]."""
    x = np.linspace(0.0, t, n + 1)
    F = np.asarray(cdf(x), dtype=float)
    F[0] = 0.0
    dF = np.diff(F)
    M = np.zeros(n + 1)
    pair = np.zeros(n + 1)  # M[j] + M[j - 1]
    for i in range(1, n + 1):
        rest = np.dot(pair[i - 1:0:-1], dF[1:i]) if i > 1 else 0.0
        M[i] = (F[i] + 0.5 * M[i - 1] * dF[0] + 0.5 * rest) / (1.0 - 0.5 * dF[0])
        pair[i] = M[i] + M[i - 1]
    return M[n]


def exponents(power):
    """The error exponents of the trapezoid pass, smallest first, for a law
    whose cdf starts like t**power (None: smooth; 0: a point mass, on a grid
    point)."""
    if power == 0:
        return [1.0, 2.0, 3.0, 4.0, 5.0]
    if power is None or float(power).is_integer():
        return [2.0, 4.0, 6.0]
    cands = {2.0, 4.0, 6.0} | {j + m * power for j in range(1, 7) for m in range(1, 9)}
    return sorted(e for e in cands if e <= 6.5)


def fine_renewal(cdf, t, power=None, n=1000, levels=4):
    """M(t) by the recursion on n * 2**l cells, l < levels, extrapolated."""
    exps = exponents(power)
    rows = [[trapezoid_pass(cdf, t, n * 2 ** level)] for level in range(levels)]
    for level in range(1, levels):
        for k in range(1, level + 1):
            f = 2.0 ** exps[k - 1] - 1.0
            rows[level].append(rows[level][k - 1] + (rows[level][k - 1] - rows[level - 1][k - 1]) / f)
    return rows[-1][-1]


def asymptote(dist, t):
    """t/mu + (sigma^2/mu^2 - 1)/2 for a scipy.stats frozen law."""
    mu, var = dist.mean(), dist.var()
    return t / mu + (var / mu ** 2 - 1.0) / 2.0


def asymptote_of_survival(sf, t, hi):
    """The same from the moments of a survival function that is 0 past hi:
    mu = int S, E X^2 = 2 int t S."""
    from scipy import integrate
    mu = integrate.quad(sf, 0.0, hi, epsabs=1e-13, epsrel=1e-13, limit=500)[0]
    m2 = 2.0 * integrate.quad(lambda x: x * sf(x), 0.0, hi, epsabs=1e-13, epsrel=1e-13, limit=500)[0]
    return t / mu + m2 / (2.0 * mu * mu) - 1.0


def simulated_renewals(dist, t, n, seed):
    """Mean and standard error of the renewal count N(t) over n seeded histories."""
    rng = np.random.default_rng(seed)
    clock = np.zeros(n)
    count = np.zeros(n)
    live = np.arange(n)
    while live.size:
        clock[live] += dist.rvs(size=live.size, random_state=rng)
        live = live[clock[live] <= t]
        count[live] += 1
    return count.mean(), count.std() / np.sqrt(n)


def _series_inverse(P, n):
    """The first n coefficients of 1/P(z) by Newton's iteration X <- X - X (P X - 1),
    doubling the length each round, with FFT products."""
    from scipy.signal import fftconvolve
    X = np.array([1.0 / P[0]])
    m = 1
    while m < n:
        m2 = min(2 * m, n)
        R = fftconvolve(P[:m2], X)[:m2]
        R[0] -= 1.0
        X = np.concatenate([X, -fftconvolve(X[:m2 - m], R[m:m2])[:m2 - m]])
        m = m2
    return X


def series_pass(dist, t, n):
    """The trapezoid recursion of _pass on n cells for a scipy.stats frozen law,
    solved at once: with D(z) the generating function of the cells' masses,
    M(z) = F(z) / (1 - (1 + z) D(z)/2), the inverse by FFT in O(n log n), so that
    the millions of cells a heavy tail or a narrow law needs over hundreds of
    mean lives stay affordable. Masses past the median are differences of the
    survival function (no cancellation in the tail)."""
    x = np.linspace(0.0, t, n + 1)
    F, S = dist.cdf(x), dist.sf(x)
    F[0], S[0] = 0.0, 1.0
    dF = np.where(x[1:] > dist.median(), S[:-1] - S[1:], F[1:] - F[:-1])
    P = np.zeros(n + 1)
    P[0] = 1.0
    P[:n] -= 0.5 * dF
    P[1:] -= 0.5 * dF
    return float(np.dot(_series_inverse(P, n + 1), F[::-1]))


def series_renewal(dist, t, n, levels, exps=None):
    """The passes of series_pass on n * 2**l cells, l < levels: extrapolated by
    Richardson's rule with the given error exponents, or without them (None)
    the finest pass, with the difference of the last two passes (for a law
    whose passes converge faster than any power, as the lognormal's do)."""
    rows = [[series_pass(dist, t, n * 2 ** level)] for level in range(levels)]
    if exps is None:
        return rows[-1][0], rows[-1][0] - rows[-2][0]
    for level in range(1, levels):
        for k in range(1, level + 1):
            f = 2.0 ** exps[k - 1] - 1.0
            rows[level].append(rows[level][k - 1] + (rows[level][k - 1] - rows[level - 1][k - 1]) / f)
    return rows[-1][-1], rows[-1][-1] - rows[-1][-2]


def lognormal_laplace_renewal(sigma, median, t, A=26.0, N=30, terms=16, dz=1e-4, zmax=14.0):
    """M(t) of the lognormal law (ln T normal with sd sigma, median `median`)
    from M^(s) = f^(s) / (s (1 - f^(s))), f^ the Laplace transform of the law:
    Euler summation of the Bromwich series with damping A (discretisation
    error about exp(-A) of M). 1 - f^(s) = E[-expm1(-s T)] without
    cancellation; the expectation by the trapezoid rule in z = (ln T - ln
    median)/sigma with step dz over [-zmax, zmax]."""
    import math
    z = np.arange(-zmax, zmax + dz / 2, dz)
    w = np.exp(-0.5 * z * z) / math.sqrt(2.0 * math.pi) * dz
    return _laplace_renewal(median * np.exp(sigma * z), w, t, A, N, terms)


def loglogistic_laplace_renewal(s, median, t, A=26.0, N=30, terms=16, dl=1e-4, lmax=45.0):
    """The same for the loglogistic law (ln T logistic with scale s, median
    `median`), the expectation by the trapezoid rule in the logistic variate
    l = (ln T - ln median)/s with step dl over [-lmax, lmax]."""
    l = np.arange(-lmax, lmax + dl / 2, dl)
    e = np.exp(-np.abs(l))
    w = e / (1.0 + e) ** 2 * dl
    return _laplace_renewal(median * np.exp(s * l), w, t, A, N, terms)


def _laplace_renewal(x, w, t, A, N, terms):
    """M(t) from the law given as nodes x of T with weights w (an expectation
    rule), by the Euler-summed Bromwich series of M^(s) = (1 - g)/(s g),
    g = 1 - f^(s) = E[-expm1(-s T)]."""
    import math
    from math import comb

    def transform(s):
        g = np.sum(w * -np.expm1(-s * x))
        return (1.0 - g) / (s * g)

    parts = []
    for k in range(N + terms + 1):
        v = transform((A + 2j * math.pi * k) / (2.0 * t)).real
        parts.append(v / 2.0 if k == 0 else (-1) ** k * v)
    partial = np.cumsum(parts)
    euler = sum(comb(terms, j) * 2.0 ** -terms * partial[N + j] for j in range(terms + 1))
    return math.exp(A / 2.0) / t * euler
