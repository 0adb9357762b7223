"""The right-censored Weibull fit against a 40-digit reference, at shapes
inside and beyond the usual search range, and its start fit on counted times
inside the grouped fit."""
import math

import mpmath as mp
import numpy as np
import pytest

from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped


def reference(f, c):
    """Shape, scale, covariance and log-likelihood at the maximum, in 40-digit
    arithmetic: the root of the profile score, the scale from it, and the
    inverse of minus the Hessian of the log-likelihood by mpmath's numerical
    differentiation."""
    with mp.workdps(40):
        F = [mp.mpf(float(t)) for t in f]
        T = F + [mp.mpf(float(t)) for t in c]
        r = len(F)
        ln_f = sum(mp.log(t) for t in F) / r
        # Times over the largest one keep the powers in range at steep shapes.
        top = max(T)
        U = [t / top for t in T]
        lu = [mp.log(u) for u in U]

        def score(b):
            w = [u**b for u in U]
            return sum(wi * li for wi, li in zip(w, lu)) / sum(w) - 1 / b - (ln_f - mp.log(top))

        b0 = mp.mpf(fit_weibull_2p(f, c).params["beta"])
        beta = mp.findroot(score, b0, tol=mp.mpf(10) ** -35)
        eta = top * (sum(u**beta for u in U) / r) ** (1 / beta)

        def ll(b, e):
            return (r * mp.log(b / e) + (b - 1) * sum(mp.log(t / e) for t in F)
                    - sum((t / e) ** b for t in T))

        # Derivatives in y = e / eta (steps relative to the scale, which may
        # lie far from 1), turned back into derivatives in e.
        i_bb = -mp.diff(lambda x: ll(x, eta), beta, 2)
        i_ee = -mp.diff(lambda y: ll(beta, eta * y), 1, 2) / eta**2
        i_be = -mp.diff(lambda x, y: ll(x, eta * y), (beta, 1), (1, 1)) / eta
        det = i_bb * i_ee - i_be**2  # the 2 x 2 inverse by hand: entries span 50 decades
        cov = [[i_ee / det, -i_be / det], [-i_be / det, i_bb / det]]
        return float(beta), float(eta), [[float(v) for v in row] for row in cov], float(ll(beta, eta))


def sample(n, shape, cens_scale, seed, scale=1000.0):
    rng = np.random.default_rng(seed)
    lives = scale * rng.weibull(shape, n)
    cens = cens_scale * scale * rng.weibull(shape, n)
    return lives[lives <= cens].tolist(), cens[lives > cens].tolist()


@pytest.mark.parametrize("f, c", [
    sample(40, 0.7, 1.3, 1),      # shallow shape, heavy censoring
    sample(60, 1.8, 2.0, 2),
    sample(50, 12.0, 1.05, 3),    # steep shape
    ([3.0, 7.0, 7.0, 12.0, 40.0], []),  # small complete sample with a tie
    # Failures packed within 0.2 % of each other: a shape near 10^3, beyond
    # [0.01, 100], found from the median-rank line's bracket.
    ([1000.0, 1000.4, 1000.7, 1001.1, 1001.9], [999.0]),
    # Times over 200 decades: a shape below 0.01.
    ([1e-100, 1e-60, 1e-20, 1.0, 1e30, 1e90], [1e-80]),
])
def test_fit_agrees_with_forty_digit_reference(f, c):
    m = fit_weibull_2p(f, c)
    beta, eta, cov, ll = reference(f, c)
    assert m.params["beta"] == pytest.approx(beta, rel=1e-12)
    assert m.params["eta"] == pytest.approx(eta, rel=1e-11)
    np.testing.assert_allclose(np.array(m.cov), cov, rtol=1e-9)
    assert m.loglik == pytest.approx(ll, rel=1e-12, abs=1e-9)
    # The same fit whatever the order of the times, to the bit.
    assert fit_weibull_2p(f[::-1], c[::-1]) == m


def test_large_sample_is_independent_of_order():
    f, c = sample(20000, 1.5, 1.6, 7)
    rng = np.random.default_rng(8)
    m = fit_weibull_2p(np.array(f), np.array(c))
    assert fit_weibull_2p(rng.permutation(f), rng.permutation(c)) == m
    # and agrees with the same data given as lists
    assert fit_weibull_2p(f, c) == m


# ---- the grouped fit's start on times with counts ----

def expand(rows):
    """The same rows with every unit on a row of its own."""
    out = []
    for a, b, d, c in rows:
        out += [(a, b, 1, 0)] * int(d) + [(a, b, 0, 1)] * int(c)
    return out


@pytest.mark.parametrize("rows", [
    [(0, 100, 3, 1), (100, 200, 5, 2), (200, 400, 4, 3), (400, 400, 2, 0)],
    # exact rows packed so tightly that the start shape lies beyond 100
    [(1000, 1000, 3, 0), (1000.0005, 1000.0005, 2, 0), (1000.001, 1000.001, 2, 1)],
])
def test_grouped_start_from_counts_equals_start_from_units(rows):
    m = fit_weibull_grouped(rows)
    one_by_one = fit_weibull_grouped(expand(rows))
    for name in ("beta", "eta"):
        assert m.params[name] == pytest.approx(one_by_one.params[name], rel=1e-8)
    assert m.loglik == pytest.approx(one_by_one.loglik, rel=1e-10)


def test_grouped_cost_does_not_grow_with_the_counts():
    # Ten rows of 10^6 units each: a start on one time per unit would hold
    # ten million times; from the rows it is immediate. The shape and scale
    # are those of the same rows with 10 units each (the likelihood scales).
    few = [(i * 100.0, (i + 1) * 100.0, 10, 0) for i in range(10)]
    many = [(a, b, d * 10**5, c) for a, b, d, c in few]
    m_few, m_many = fit_weibull_grouped(few), fit_weibull_grouped(many)
    for name in ("beta", "eta"):
        assert m_many.params[name] == pytest.approx(m_few.params[name], rel=1e-6)
    assert m_many.n_units == 10**7
