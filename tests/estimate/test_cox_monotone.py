"""Proportional-hazards fits (fixed covariates and episodes) on data users
meet at the edges: a monotone likelihood (a covariate that orders the
failures), a likelihood flat in some direction, covariates whose spread
leaves the range of the fit, and likelihoods with little curvature. A fit
gives finite numbers at a maximum, the separation caution with the last
finite coefficients, or a refusal with a catalogue key."""
import math
import re

import numpy as np
import pytest
from scipy import optimize

import quorvel.estimate.cox as cx
import quorvel.estimate.wendral as wd
from quorvel.text import TEXTS, tx


def fit(module, t, flags, x, ties="breslow"):
    if module == "cox":
        return cx.fit_cox(t, flags, x, ties=ties)
    return wd.fit_wendral([0.0] * len(t), t, flags, x, ties=ties)


def caution(module):
    return tx(f"estimate.{module}.perfect_separation_a_covariate")


def finite_numbers(r, module):
    values = [*r.coefs, *r.ses, r.loglik, r.loglik_null, *np.ravel(r.cov),
              *(v for row in r.baseline for v in row), *(v for row in r.lr_tests for v in row)]
    if module == "cox":
        values += [*r.cs_resids, *r.mart_resids, *r.dev_resids]
    return all(math.isfinite(v) for v in values)


def nll(beta, t, d, X, ties):
    """The negative log partial likelihood, one risk set at a time (the
    risk set of an event time: every unit with a time at least as late)."""
    t, d, X = np.asarray(t, float), np.asarray(d), np.asarray(X, float).reshape(len(t), -1)
    X = X - X.mean(axis=0)
    eta = X @ np.atleast_1d(beta)
    w = np.exp(eta)
    ll = 0.0
    for tv in np.unique(t[d == 1]):
        ev = (t == tv) & (d == 1)
        m = int(ev.sum())
        risk, tie = w[t >= tv].sum(), w[ev].sum()
        ll += eta[ev].sum()
        for r in range(m):
            ll -= math.log(risk - (r / m) * tie) if ties == "efron" else math.log(risk)
    return -ll


T17 = list(range(1, 18))
FL17 = [1 if i % 4 == 2 else 0 for i in range(17)]  # every fourth unit censored
Z17 = [0.3, -1.2, 0.8, 0.1, -0.5, 1.7, -0.9, 0.4, 1.1, -1.4, 0.6, -0.2, 0.9, -0.7, 0.2, 1.3, -1.0]

T20 = list(range(1, 21))
Z20 = [0.3, -1.1, 0.7, 0.2, -0.4, 1.5, -0.8, 0.5, 1.0, -1.3, 0.6, -0.1, 0.9, -0.6, 0.2, 1.2, -1.0, 0.4, -0.2, 0.8]

# Data whose partial likelihood rises towards a flat limit as a coefficient
# runs off: the covariate orders the failures (later failure, smaller x).
MONOTONE = {
    "decreasing": (T17, FL17, [-3.0 * v for v in T17]),
    "increasing": (T17, FL17, [3.0 * v for v in T17]),
    "second covariate free": (T17, [1 if i % 3 == 0 else 0 for i in range(17)],
                              [[-float(v), z] for v, z in zip(T17, Z17)]),
    "small units": (T17, FL17, [-3e-3 * v for v in T17]),
    # the search's steps shrink on the flat likelihood (ln L = -3.9e-5 at
    # b1 = 12.86, -3.1e-8 at 20): shrinking steps are no convergence
    "second covariate free, steps shrinking": (T20, [1 if i % 5 == 2 else 0 for i in range(20)],
                                               [[-float(v), z] for v, z in zip(T20, Z20)]),
}


@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("case", MONOTONE)
def test_monotone_likelihood_gives_the_caution_at_the_last_finite_coefficients(case, ties):
    t, flags, x = MONOTONE[case]
    d = [0 if f == 1 else 1 for f in flags]
    fits = {m: fit(m, t, flags, x, ties) for m in ("cox", "wendral")}
    for module, r in fits.items():
        assert r.warnings == [caution(module)]
        assert finite_numbers(r, module) and min(r.ses) > 0.0
        # uphill from beta = 0, and the reported value is the likelihood there
        assert r.loglik_null < r.loglik <= 0.0
        assert r.loglik == pytest.approx(-nll(r.coefs, t, d, x, ties), rel=1e-9, abs=1e-12)
        # and it still rises further along the coefficient that runs off
        further = list(r.coefs)
        further[0] *= 1.5
        assert -nll(further, t, d, x, ties) > r.loglik
        # a hazard ratio beyond the double range is its limit
        assert r.hrs == [math.exp(b) if b < 709.0 else math.inf for b in r.coefs]
    # with every start at 0 the two forms are the same fit
    assert fits["cox"].coefs == fits["wendral"].coefs
    assert fits["cox"].loglik == fits["wendral"].loglik


# One covariate that orders the failures (x = -t): a monotone likelihood is
# the caution with finite numbers, whatever the search meets on the way (a
# vanishing curvature, a near-singular Hessian, steps that do not shrink),
# and the same outcome in both forms.
ORDERED = {
    "25 failures, a": [5.42, 3.28, 2.3, 2.56, 1.56, 4.64, 17.44, 2.42, 1.4, 4.17, 4.85, 3.27, 2.0, 4.68, 0.78, 2.8,
                       7.01, 3.55, 8.14, 1.69, 5.15, 3.83, 0.88, 5.43, 3.41],
    "25 failures, b": [1.49, 1.85, 2.27, 3.77, 3.68, 0.55, 4.02, 2.88, 1.94, 1.91, 2.74, 1.96, 14.13, 2.01, 4.02, 3.35,
                       0.44, 2.01, 1.77, 2.39, 11.61, 1.4, 6.2, 4.72, 0.63],
}


@pytest.mark.parametrize("ties", ["breslow", "efron"])
@pytest.mark.parametrize("case", [*ORDERED, "censored units carry the covariate"])
def test_one_monotone_covariate_gives_the_caution_in_both_forms(case, ties):
    if case in ORDERED:
        t, flags, x = ORDERED[case], [0] * 25, [-v for v in ORDERED[case]]
    else:
        # every censored unit has x = 1, every failure x = 0
        t, flags = [0.5 + 0.37 * i for i in range(20)], [i % 2 for i in range(20)]
        x = flags
    fits = {m: fit(m, t, flags, x, ties) for m in ("cox", "wendral")}
    for module, r in fits.items():
        assert r.warnings == [caution(module)]
        assert finite_numbers(r, module) and r.ses[0] > 0.0
    assert fits["cox"].coefs == fits["wendral"].coefs and fits["cox"].ses == fits["wendral"].ses


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("x, key", [
    # the covariate varies only at a unit censored before the first failure:
    # in no risk set, so the likelihood is the same for every coefficient
    ([1.0] + [0.0] * 8, "no_finite_maximum"),
    ([[v, w] for v, w in zip([2.0] + Z17[:8], [-3.0] + Z17[:8])], "the_cox_information_matrix"),
    ([[v, w] for v, w in zip(Z17[:9], [1.0] + [0.0] * 8)], "the_cox_information_matrix"),
], ids=["one covariate", "a combination of two", "the second of two"])
def test_a_likelihood_flat_in_some_direction_is_refused(module, x, key):
    with pytest.raises(ValueError, match="^" + re.escape(tx(f"estimate.{module}.{key}")) + "$"):
        fit(module, [0.5] + T17[:8], [1] + [0] * 8, x)


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("x, key", [
    ([1e200 * z for z in Z17], "covariates_too_large"),
    ([1e308 if i == 3 else z for i, z in enumerate(Z17)], "covariates_too_large"),
    ([-1e308 if i == 3 else z for i, z in enumerate(Z17)], "covariates_too_large"),
    ([1.7e308 if i % 2 else -1.7e308 for i in range(17)], "covariates_too_large"),
    ([[z, 1e-120 * w] for z, w in zip(Z17, reversed(Z17))], "covariates_too_small"),
], ids=["scaled by 1e200", "one value 1e308", "one value -1e308", "centring overflows", "second column 1e-120"])
def test_covariates_beyond_the_range_of_the_fit_are_refused(module, x, key):
    # a spread beyond 1e100 (or below 1e-100) would carry coefficients and
    # covariances out of the double range
    text = tx(f"estimate.{module}.{key}")
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        fit(module, T17, [1 if i % 5 == 2 else 0 for i in range(17)], x)


# Few events and covariates of small spread: the information is small, and
# a Newton step of rounding size exceeds the stated step tolerance 1e-10.
FLAT = [
    ([6.0, 5.0, 3.0, 7.0, 5.0, 4.0, 2.0, 1.0, 1.0], [0, 0, 1, 0, 0, 0, 1, 0, 1],
     [-0.015808388683577982, -0.01076530883048107, 0.0053553009685869965, 0.0020846267273058306,
      0.0005943017031720981, -0.006384697817370095, 0.0032438633632615693, 0.010457930013087681,
      -0.007739463817676286], "breslow"),
    ([6.0, 7.0, 3.0, 3.0, 2.0, 3.0, 4.0, 3.0, 2.0, 6.0, 2.0, 2.0], [0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 1, 0],
     [-0.0015381619407037514, -2.609612894647224e-05, 0.0015054794779773468, -0.0025341694383518173,
      0.0027788681184981977, 0.0022115910968437077, 0.0014750457764320453, -0.001204480948093616,
      0.0020444324487650066, 0.0019125938863325366, -0.002679579022696183, 0.004663571790193865], "efron"),
    ([4.0, 4.0, 1.0, 1.0, 5.0], [1, 1, 0, 0, 0],
     [0.018301574824841002, 0.04796598566383318, -0.021311693274600575, 0.019212570375149635, -0.076428800049044],
     "efron"),
    ([5.0, 3.0, 3.0, 1.0, 5.0, 6.0, 5.0], [0, 1, 0, 0, 0, 0, 1],
     [0.4797593405260612, 0.47682444827172576, -0.029275429743274912, 0.46303103462021944, 0.25330994179466865,
      0.2367137770230233, 0.7243076453323619], "breslow"),
]


@pytest.mark.parametrize("module", ["cox", "wendral"])
@pytest.mark.parametrize("t, flags, x, ties", FLAT)
def test_fits_with_little_information_stop_at_the_maximum(module, t, flags, x, ties):
    d = [0 if f == 1 else 1 for f in flags]
    ref = optimize.minimize_scalar(lambda b: nll([b], t, d, x, ties), bracket=(-1.0, 1.0), tol=1e-12)
    r = fit(module, t, flags, x, ties)
    assert r.warnings == []
    assert r.coefs[0] == pytest.approx(ref.x, abs=1e-5 * max(1.0, abs(ref.x)))
    assert r.loglik == pytest.approx(-ref.fun, rel=1e-12, abs=1e-12)


def keyed_texts(module):
    """A full-match pattern for each of the module's catalogue texts, any
    value in place of a field."""
    return [re.compile(re.escape(text).replace(r"\{\}", ".+"))
            for key, text in TEXTS["en"].items() if key.startswith(f"estimate.{module}.")]


def test_small_random_sets_give_finite_fits_or_keyed_refusals():
    """Small data sets of every kind (ties, binary and continuous covariates of
    any scale): each fit is a record of finite numbers (with at most the
    separation caution) or a refusal whose text is a catalogue text."""
    rng = np.random.default_rng(20260102)
    patterns = {m: keyed_texts(m) for m in ("cox", "wendral")}
    for _ in range(120):
        n, k = int(rng.integers(5, 13)), int(rng.integers(1, 3))
        t = rng.integers(1, 8, n).astype(float) if rng.random() < 0.5 else rng.exponential(size=n)
        flags = (rng.random(n) < 0.3).astype(int)
        kind = rng.integers(0, 3)
        if kind == 0:
            x = rng.normal(size=(n, k))
        elif kind == 1:
            x = rng.integers(0, 2, (n, k)).astype(float)
        else:
            x = rng.normal(size=(n, k)) * 10 ** rng.uniform(-3, 9)
        for module in ("cox", "wendral"):
            for ties in ("breslow", "efron"):
                try:
                    r = fit(module, t, flags, x, ties)
                except ValueError as e:
                    assert any(p.fullmatch(str(e)) for p in patterns[module]), str(e)
                    continue
                assert finite_numbers(r, module), (t, flags, x)
                assert r.warnings in ([], [caution(module)])
