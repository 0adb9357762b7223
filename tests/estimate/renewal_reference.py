"""Independent references for the renewal function M(t) = E N(t):

- a fine-grid solution of the renewal equation M(t) = F(t) + int_0^t M(t - x) dF(x)
  by the trapezoid Riemann-Stieltjes recursion in numpy on grids of n, 2n, 4n,
  8n cells, extrapolated by Richardson's rule with the error exponents of the
  law's start (even powers for a smooth start; 1 + p, 2 and 1 + 2p first for
  a start like t^p);
- the renewal asymptote t/mu + (sigma^2/mu^2 - 1)/2 with scipy's moments;
- a seeded simulation of renewal counts."""
import numpy as np


def _pass(cdf, t, n):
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
    rows = [[_pass(cdf, t, n * 2 ** level)] for level in range(levels)]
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
