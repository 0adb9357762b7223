"""Property-based checks: the built maximum-likelihood fits agree with an
independent maximisation of the same likelihood by scipy, on data drawn by
hypothesis."""

import math

import numpy as np
import pytest
from hypothesis import HealthCheck, assume, given, settings
from hypothesis import strategies as st
from scipy import optimize, stats

from quorvel.estimate import exponential, hestrel

# Reproducible in CI: a fixed set of examples, no example database on disk.
PROPERTY = settings(max_examples=100, deadline=None, derandomize=True, database=None,
                    suppress_health_check=[HealthCheck.too_slow])


@st.composite
def weibull_samples(draw):
    beta = draw(st.floats(0.5, 5.0))
    eta = draw(st.floats(1.0, 1e4))
    n = draw(st.integers(5, 40))
    seed = draw(st.integers(0, 2**32 - 1))
    t = np.sort(eta * np.random.default_rng(seed).weibull(beta, n))
    n_cens = draw(st.integers(0, n - 3))
    # Type II censoring: the last n_cens units are removed at the time of the
    # last failure, plus a few removed earlier at random times.
    fail = t[: n - n_cens]
    cens = np.full(n_cens, fail[-1])
    extra = draw(st.lists(st.floats(0.01, 1.0), max_size=5))
    cens = np.concatenate([cens, fail[-1] * np.array(extra)])
    return fail.tolist(), cens.tolist()


def weibull_loglik(beta, eta, fail, cens):
    return float(np.sum(stats.weibull_min.logpdf(fail, beta, scale=eta))
                 + np.sum(stats.weibull_min.logsf(cens, beta, scale=eta)))


@PROPERTY
@given(weibull_samples())
def test_fit_weibull_2p_is_the_likelihood_maximum(sample):
    fail, cens = sample
    assume(np.ptp(fail) > 1e-9 * max(fail))
    m = hestrel.fit_weibull_2p(fail, cens)
    beta, eta = m.params["beta"], m.params["eta"]
    # The reported log-likelihood is that of the reported parameters.
    assert m.loglik == pytest.approx(weibull_loglik(beta, eta, fail, cens), rel=1e-9, abs=1e-9)
    # scipy's own maximisation, on log-parameters from a different start.
    neg = lambda v: -weibull_loglik(math.exp(v[0]), math.exp(v[1]), fail, cens)
    ref = optimize.minimize(neg, [0.0, math.log(np.mean(fail))], method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-12, "maxiter": 20000})
    assert m.loglik >= -ref.fun - 1e-7 * max(1.0, abs(ref.fun))
    assert beta == pytest.approx(math.exp(ref.x[0]), rel=2e-3)
    assert eta == pytest.approx(math.exp(ref.x[1]), rel=2e-3)


@st.composite
def grouped_rows(draw):
    k = draw(st.integers(2, 8))
    widths = draw(st.lists(st.floats(0.5, 500.0), min_size=k, max_size=k))
    edges = np.concatenate([[0.0], np.cumsum(widths)])
    fails = draw(st.lists(st.integers(0, 30), min_size=k, max_size=k))
    susp = draw(st.lists(st.integers(0, 10), min_size=k, max_size=k))
    return [(float(edges[i]), float(edges[i + 1]), fails[i], susp[i]) for i in range(k)]


def exponential_grouped_loglik(lam, rows):
    total = 0.0
    for a, b, f, s in rows:
        if f:
            p = math.exp(-lam * a) - math.exp(-lam * b)
            if not p > 0:
                return -math.inf
            total += f * math.log(p)
        total += -s * lam * b
    return total


@PROPERTY
@given(grouped_rows())
def test_fit_exponential_grouped_is_the_likelihood_maximum(rows):
    assume(sum(r[2] for r in rows) >= 2 and sum(1 for r in rows if r[2] + r[3]) >= 2)
    # Some unit known to outlive the first interval: otherwise the likelihood
    # has no finite maximum.
    assume(sum(r[2] for r in rows[1:]) + sum(r[3] for r in rows) > 0)
    m = exponential.fit_exponential_grouped(rows)
    lam = m.params["lambda"]
    # The likelihood's removal term is ln(1 - F(b)), which loses digits where
    # F(b) is near 1: the log-likelihood holds to about 1e-8 there, and the
    # maximum is located to about 1e-5.
    assert m.loglik == pytest.approx(exponential_grouped_loglik(lam, rows), rel=1e-7, abs=1e-9)
    ref = optimize.minimize_scalar(lambda v: -exponential_grouped_loglik(math.exp(v), rows),
                                   bounds=(math.log(lam) - 4.0, math.log(lam) + 4.0),
                                   method="bounded", options={"xatol": 1e-12})
    assert m.loglik >= -ref.fun - 1e-7 * max(1.0, abs(ref.fun))
    assert lam == pytest.approx(math.exp(ref.x), rel=1e-4)
