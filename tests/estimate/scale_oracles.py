"""Independent references for the fits on large samples: seeded data of each
family with about 30 % of the units suspended, and maximum-likelihood
estimates found by scipy.optimize on numpy log-likelihoods written here
(right-censored and binned), without the engine.

The censored references of the location-scale laws minimise the negative
log-likelihood with scipy.optimize.minimize(method="trust-exact") and its
analytic gradient and Hessian; the gamma reference with method="Newton-CG"
and its gradient, polished by scipy's root finder on that gradient; the
binned references with Nelder-Mead, whose few rows make every evaluation
cheap. Each returns the estimates on the scale the engine reports them.
"""
import numpy as np
from scipy import optimize, special

SUSPENDED = 0.3


def _censor(lives, cens):
    observed = np.minimum(lives, cens)
    failed = lives <= cens
    return observed[failed], observed[~failed]


def sample(family, n, seed):
    """(failures, censored) of n units of the family, about 30 % suspended by
    an independent censoring time of the same law moved up."""
    rng = np.random.default_rng(seed)
    if family == "sev":
        # Smallest extreme value: mu + s ln(E), E standard exponential.
        lives = 1000.0 + 150.0 * np.log(rng.exponential(size=n))
        cens = 1120.0 + 150.0 * np.log(rng.exponential(size=n))
    elif family == "weibull":
        lives = 1000.0 * rng.weibull(1.8, n)
        cens = 1600.0 * rng.weibull(1.8, n)
    elif family == "logistic":
        lives = 1000.0 + 150.0 * rng.logistic(size=n)
        cens = 1165.0 + 150.0 * rng.logistic(size=n)
    elif family == "loglogistic":
        lives = np.exp(6.0 + 0.4 * rng.logistic(size=n))
        cens = np.exp(6.44 + 0.4 * rng.logistic(size=n))
    elif family == "lognormal":
        lives = np.exp(rng.normal(6.0, 0.8, n))
        cens = np.exp(rng.normal(6.59, 0.8, n))
    elif family == "gamma":
        lives = rng.gamma(2.5, 400.0, n)
        # Suspensions logged in whole hours, so that they take a few thousand
        # distinct values however many units there are.
        cens = np.round(rng.gamma(2.5, 660.0, n))
    else:
        raise ValueError(family)
    return _censor(lives, cens)


# ---- right-censored negative log-likelihoods with gradient and Hessian ----
#
# A location-scale law on the axis y with score z = (y - mu)/s: each unit
# adds its log term l(z) (ln f for a failure, with -ln s, ln S for a
# suspension); with l' and l'' its derivatives in z the negative
# log-likelihood in (mu, ln s) has
#   gradient (sum l'/s, sum z l' + nf),
#   Hessian -[[sum l''/s^2, sum (l' + z l'')/s], [., sum (z l' + z^2 l'')]].

def _location_scale(terms, x, yf, yc):
    mu, ls = x
    s = np.exp(ls)
    zf, zc = (yf - mu) / s, (yc - mu) / s
    lf, df, hf = terms(zf, True)
    lc, dc, hc = terms(zc, False)
    nll = -(np.sum(lf) - yf.size * ls + np.sum(lc))
    z = np.concatenate([zf, zc])
    d = np.concatenate([df, dc])
    h = np.concatenate([hf, hc])
    grad = np.array([np.sum(d) / s, np.sum(z * d) + yf.size])
    hess = -np.array([[np.sum(h) / s**2, np.sum(d + z * h) / s],
                      [np.sum(d + z * h) / s, np.sum(z * d + z * z * h)]])
    return nll, grad, hess


def _sev_terms(z, failure):
    e = np.exp(z)
    if failure:
        return z - e, 1.0 - e, -e
    return -e, -e, -e


def _logistic_terms(z, failure):
    p = special.expit(z)
    dens = p * (1.0 - p)
    if failure:
        return z - 2.0 * np.logaddexp(0.0, z), 1.0 - 2.0 * p, -2.0 * dens
    return -np.logaddexp(0.0, z), -p, -dens


def _normal_terms(z, failure):
    if failure:
        return -0.5 * z * z, -z, -np.ones_like(z)
    lc = special.log_ndtr(-z)
    m = np.exp(-0.5 * z * z - 0.5 * np.log(2.0 * np.pi) - lc)  # phi(z) / Phi(-z)
    return lc, -m, -m * (m - z)


def _gamma(x, tf, sum_ln_f, tc, count):
    """Gamma (k, ln theta): value and gradient; the censored terms from the
    distinct suspension times tc with their counts."""
    k, lt = x
    if not k > 0.0:
        return np.inf, np.array([np.nan, np.nan])
    theta = np.exp(lt)
    n = tf.size
    u = tc / theta
    q = special.gammaincc(k, u)
    ll = (k - 1.0) * sum_ln_f - np.sum(tf) / theta - n * special.gammaln(k) - n * k * lt + np.sum(count * np.log(q))
    h = 1e-6 * k
    dq_dk = (np.log(special.gammaincc(k + h, u)) - np.log(special.gammaincc(k - h, u))) / (2.0 * h)
    r = np.exp(k * np.log(u) - u - special.gammaln(k) - np.log(q))  # d ln Q / d ln theta
    g_k = sum_ln_f - n * special.digamma(k) - n * lt + np.sum(count * dq_dk)
    g_t = np.sum(tf) / theta - n * k + np.sum(count * r)
    return -ll, -np.array([g_k, g_t])


def _polish(grad, x):
    """Newton's root of the gradient (scipy's hybrid method), from near it."""
    sol = optimize.root(grad, x, method="hybr", options={"xtol": 1e-15})
    return sol.x if sol.success else x


def censored_reference(family, f, c):
    """The maximum-likelihood estimates of the engine's parameters."""
    f = np.asarray(f, dtype=float)
    c = np.asarray(c, dtype=float)
    if family in ("sev", "logistic", "loglogistic", "lognormal", "weibull"):
        axis_log = family in ("loglogistic", "lognormal", "weibull")
        yf, yc = (np.log(f), np.log(c)) if axis_log else (f, c)
        terms = {"sev": _sev_terms, "weibull": _sev_terms, "logistic": _logistic_terms,
                 "loglogistic": _logistic_terms, "lognormal": _normal_terms}[family]
        x0 = np.array([np.median(yf), np.log(np.std(yf))])
        res = optimize.minimize(lambda x: _location_scale(terms, x, yf, yc)[0], x0, method="trust-exact",
                                jac=lambda x: _location_scale(terms, x, yf, yc)[1],
                                hess=lambda x: _location_scale(terms, x, yf, yc)[2], options={"gtol": 1e-10})
        mu, ls = res.x
        if family == "weibull":
            return {"beta": np.exp(-ls), "eta": np.exp(mu)}
        return {"mu": mu, "s": np.exp(ls)}
    if family == "gamma":
        mean, var = np.mean(f), np.var(f)
        x0 = np.array([mean * mean / var, np.log(var / mean)])
        sum_ln_f = np.sum(np.log(f))
        tc, count = np.unique(c, return_counts=True)
        fun = lambda x: _gamma(x, f, sum_ln_f, tc, count)  # noqa: E731
        x = optimize.minimize(fun, x0, jac=True, method="Newton-CG", options={"xtol": 1e-12}).x
        k, lt = _polish(lambda x: fun(x)[1], x)
        return {"k": k, "theta": np.exp(lt)}
    raise ValueError(family)


# ---- grouped rows and their binned likelihood ----

def rows(family, n, seed, bins=25):
    """Inspection rows (start, end, failed, censored) of n units: failures
    counted in the bins of a fixed schedule, suspensions removed at the end of
    the bin they were last seen in."""
    f, c = sample(family, n, seed)
    everything = np.concatenate([f, c])
    inner = np.quantile(everything, np.linspace(0.0, 1.0, bins + 1)[1:-1])
    lo = 0.0 if family in ("loglogistic", "lognormal", "gamma") else everything.min() - 1.0
    edges = np.concatenate([[lo], inner, [everything.max() + 1.0]])
    d = np.bincount(np.searchsorted(edges, f, side="left"), minlength=edges.size)
    k = np.bincount(np.searchsorted(edges, c, side="left"), minlength=edges.size)
    return [(float(edges[i - 1]), float(edges[i]), int(d[i]), int(k[i]))
            for i in range(1, edges.size) if d[i] or k[i]]


def _cdf(family, t, m, s):
    """F at the bounds t; (m, s) the location and scale, or for the gamma law
    its shape and scale."""
    if family == "sev":
        return -np.expm1(-np.exp((t - m) / s))
    if family == "logistic":
        return special.expit((t - m) / s)
    if family == "loglogistic":
        with np.errstate(divide="ignore"):
            return np.where(t > 0.0, special.expit((np.log(t) - m) / s), 0.0)
    if family == "lognormal":
        with np.errstate(divide="ignore"):
            return np.where(t > 0.0, special.ndtr((np.log(t) - m) / s), 0.0)
    if family == "gamma":
        return np.where(t > 0.0, special.gammainc(m, np.maximum(t, 0.0) / s), 0.0)
    raise ValueError(family)


def grouped_reference(family, table):
    """The binned maximum-likelihood estimates of the rows: (mu, s), or for
    the gamma law (k, theta)."""
    a, b, d, c = (np.array(col, dtype=float) for col in zip(*table))

    def nll(x):
        m, s = x[0], np.exp(x[1])
        fa, fb = _cdf(family, a, m, s), _cdf(family, b, m, s)
        p, q = fb - fa, 1.0 - fb
        if np.any(p[d > 0] <= 0.0) or np.any(q[c > 0] <= 0.0):
            return 1e300
        return -(np.sum(d[d > 0] * np.log(p[d > 0])) + np.sum(c[c > 0] * np.log(q[c > 0])))

    mids = np.repeat((a + b) / 2.0, d.astype(int))
    if family in ("loglogistic", "lognormal"):
        mids = np.log(np.repeat(b, d.astype(int)))
    if family == "gamma":  # on (ln k, ln theta), from the moments of the midpoints
        mean, var = np.mean(mids), np.var(mids)
        x = np.log([mean * mean / var, var / mean])
        run = lambda v: nll([np.exp(v[0]), v[1]])  # noqa: E731
    else:
        x = np.array([np.median(mids), np.log(np.std(mids))])
        run = nll
    for _ in range(3):  # restarts polish the simplex's end
        x = optimize.minimize(run, x, method="Nelder-Mead",
                              options={"xatol": 1e-12, "fatol": 1e-12, "maxiter": 4000}).x
    if family == "gamma":
        return {"k": np.exp(x[0]), "theta": np.exp(x[1])}
    return {"mu": x[0], "s": np.exp(x[1])}
