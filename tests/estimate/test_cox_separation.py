"""Whether a proportional-hazards likelihood has a finite maximum is decided
from the data, in both modules (fixed covariates and episodes), under both
tie methods: a direction of the coefficients that orders every event's risk
score at least as high as that of everyone still at risk (strictly for some
pair) makes the likelihood rise without bound, and the fit carries the
separation caution with the numbers where its search stopped; without one the
maximum is finite, and the fit reaches it, also where one unit's extreme
covariate value dominates the covariate's spread.

The references here are independent of the engine: scipy's linear programme
over every pair (event, unit at risk) for the separation, and scipy's
minimisers on the partial likelihood written out with log-sum-exp per risk set
for the maximum."""
import math
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from scipy import optimize
from scipy.special import logsumexp

import quorvel.estimate.cox as cx
import quorvel.estimate.wendral as wd
from quorvel.text import tx

MODULES = ("cox", "wendral")
TIES = ("breslow", "efron")


def caution(module):
    return tx(f"estimate.{module}.perfect_separation_a_covariate")


def fit(module, start, stop, d, X, ties):
    flags = 1 - np.asarray(d)
    if module == "cox":
        assert not np.any(start)
        return cx.fit_cox(stop, flags, X, ties=ties)
    return wd.fit_wendral(start, stop, flags, X, ties=ties)


def at_risk(start, stop, tv):
    return (np.asarray(stop) >= tv) & (np.asarray(start) < tv)


def nll(beta, start, stop, d, X, ties):
    """The negative log partial likelihood, one risk set per event time
    (episodes with start < t <= stop), in logarithms so that no weight
    overflows."""
    start, stop, d = np.asarray(start, float), np.asarray(stop, float), np.asarray(d)
    X = np.asarray(X, float).reshape(len(stop), -1)
    eta = X @ np.atleast_1d(beta)
    tv = np.unique(stop[d == 1])[:, None]
    tied = (stop == tv) & (d == 1)
    m = tied.sum(axis=1)
    log_risk = logsumexp(np.where(at_risk(start, stop, tv), eta, -np.inf), axis=1)
    ll = eta[d == 1].sum() - (m * log_risk).sum()
    if ties == "efron":
        share = np.exp(logsumexp(np.where(tied, eta, -np.inf), axis=1) - log_risk)
        for mg, sg, lr in zip(m, share, log_risk):
            ll -= sum(math.log1p(-(r / mg) * sg) for r in range(mg))
    return -ll


def maximum(start, stop, d, X, ties):
    """scipy's maximum of the partial likelihood: Nelder-Mead from 0, then
    BFGS from there."""
    k = np.asarray(X, float).reshape(len(stop), -1).shape[1]
    f = lambda b: nll(b, start, stop, d, X, ties)  # noqa: E731
    r = optimize.minimize(f, np.zeros(k), method="Nelder-Mead",
                          options={"xatol": 1e-9, "fatol": 1e-12, "maxiter": 20000, "maxfev": 20000})
    r = optimize.minimize(f, r.x, method="BFGS", options={"gtol": 1e-9})
    return r.x, -r.fun


def separating_direction(start, stop, d, X):
    """A direction b with b.(x_i - x_j) >= 0 for every event i and every unit
    j at risk at its time, strictly for some pair (scipy's linear programme
    over every pair, each difference at unit length), or None."""
    stop, X = np.asarray(stop, float), np.asarray(X, float).reshape(len(stop), -1)
    rows = [X[i] - X[j] for i in np.flatnonzero(np.asarray(d) == 1)
            for j in np.flatnonzero(at_risk(start, stop, stop[i])) if j != i]
    A = np.array(rows)
    A = A[np.linalg.norm(A, axis=1) > 0]
    A /= np.linalg.norm(A, axis=1)[:, None]
    r = optimize.linprog(-A.sum(axis=0), A_ub=-A, b_ub=np.zeros(len(A)), bounds=[(-1, 1)] * X.shape[1],
                         method="highs")
    return r.x if -r.fun > 1e-9 else None


def plain(t, flags, X):
    t = np.asarray(t, float)
    return np.zeros(len(t)), t, 1 - np.asarray(flags), np.asarray(X, float).reshape(len(t), -1)


# ---- data ----

# The issue's set: the covariate is minus the time, so every failure has the
# largest covariate among the units still at risk (flags: 1 = censored).
ISSUE_T = [5.57, 11.97, 0.91, 15.65, 5.89, 7.47, 0.98, 0.57, 1.82, 2.69, 16.74, 8.74, 10.43, 1.57, 0.42, 7.37, 6.31,
           6.66, 2.18, 1.54, 16.23, 0.58, 1.67, 21.98, 6.93, 3.01, 0.08, 0.53]
ISSUE_FLAGS = [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0]


def lives(seed, n=28, grid=0.0):
    rng = np.random.default_rng(seed)
    t = rng.exponential(6.0, n) + 0.05
    t = np.maximum(grid, np.round(t / grid) * grid) if grid else np.round(t, 2)
    return rng, t, (rng.random(n) > 0.8).astype(int)


def separated_set(kind, seed):
    """A fresh set of the given kind whose likelihood rises without bound."""
    rng, t, flags = lives(seed, grid=1.0 if kind == "minus time, tied times" else 0.0)
    d = 1 - flags
    if kind in ("minus time", "minus time, tied times"):
        return plain(t, flags, -t)
    if kind == "minus log time beside noise":
        return plain(t, flags, np.c_[-np.log(t), rng.normal(size=len(t))])
    if kind == "a flag holding every event":
        flag = np.where(d == 1, 1.0, rng.integers(0, 2, len(t)))
        flag[np.flatnonzero(d == 0)[:1]] = 0.0
        return plain(t, flags, np.c_[rng.normal(size=len(t)), flag])
    if kind == "a combination of two":
        a = rng.normal(size=len(t))
        return plain(t, flags, np.c_[a, -t - a])
    # episodes: each unit split at a random time (the covariate kept), some
    # entering late; the covariate is minus the unit's last time
    cut = np.round(t * rng.uniform(0.2, 0.8, len(t)), 3)
    entry = np.where(rng.random(len(t)) < 0.3, np.round(cut / 2, 3), 0.0)
    start, stop = np.r_[entry, cut], np.r_[cut, t]
    X = np.r_[-t, -t][:, None]
    if kind == "episodes beside noise":
        X = np.c_[X, rng.normal(size=2 * len(t))]
    return start, stop, np.r_[np.zeros(len(t), int), d], X


SEPARATED_KINDS = ["minus time", "minus time, tied times", "minus log time beside noise",
                   "a flag holding every event", "a combination of two", "episodes", "episodes beside noise"]
SEPARATED = {"the issue's set": plain(ISSUE_T, ISSUE_FLAGS, [-v for v in ISSUE_T]),
             **{f"{kind}, seed {seed}": separated_set(kind, seed)
                for kind in SEPARATED_KINDS for seed in range(11, 17)}}


@pytest.mark.parametrize("case", SEPARATED)
def test_separated_sets_carry_the_caution_with_finite_numbers(case):
    # the issue's set and about one in six of the others came back as plain
    # fits with standard errors of 1e-5 to 1e-3 while the search decided
    start, stop, d, X = SEPARATED[case]
    direction = separating_direction(start, stop, d, X)
    assert direction is not None
    for module in MODULES if not np.any(start) else ("wendral",):
        for ties in TIES:
            r = fit(module, start, stop, d, X, ties)
            assert r.warnings == [caution(module)], (module, ties)
            assert all(math.isfinite(v) for v in [*r.coefs, *r.ses, r.loglik, *np.ravel(r.cov)])
            # the numbers where the search stopped: the likelihood there, and
            # it still rises along the separating direction (a concave
            # function whose slope far out is 0 rises all along it)
            assert r.loglik == pytest.approx(-nll(r.coefs, start, stop, d, X, ties), rel=1e-9, abs=1e-12)
            assert r.loglik_null < r.loglik
            assert -nll(np.asarray(r.coefs) + direction, start, stop, d, X, ties) > r.loglik


# Sets whose likelihood has a finite maximum, some of them close to
# separation: the maximum is reached (a coefficient of the size of the data's
# ordering, not a caution).
def finite_set(kind, seed):
    rng, t, flags = lives(seed)
    d = 1 - flags
    if kind == "minus time, one pair of failures swapped":
        x = -t.copy()
        i, j = rng.choice(np.flatnonzero(d == 1), 2, replace=False)
        x[i], x[j] = x[j], x[i]
        return plain(t, flags, x)
    if kind == "a flag missing one event":
        # every event flagged but the first, and the last censored unit
        # (at risk at every failure) not flagged
        flag = d.astype(float)
        flag[np.argmin(np.where(d == 1, t, np.inf))] = 0.0
        flag[np.argmax(t)] = 0.0
        d[np.argmax(t)] = 0
        return plain(t, 1 - d, np.c_[rng.normal(size=len(t)), flag])
    if kind == "tied times, two covariates":
        return plain(np.ceil(t / 3.0), flags, rng.normal(size=(len(t), 2)))
    # episodes, the second covariate changing at the split
    cut = np.round(t * rng.uniform(0.2, 0.8, len(t)), 3)
    entry = np.where(rng.random(len(t)) < 0.3, np.round(cut / 2, 3), 0.0)
    x1, x2 = rng.normal(size=len(t)), rng.normal(size=len(t))
    return (np.r_[entry, cut], np.r_[cut, t], np.r_[np.zeros(len(t), int), d],
            np.c_[np.r_[x1, x1], np.r_[x2, x2 + 1.0]])


FINITE_KINDS = ["minus time, one pair of failures swapped", "a flag missing one event", "tied times, two covariates",
                "episodes"]
FINITE = {f"{kind}, seed {seed}": finite_set(kind, seed) for kind in FINITE_KINDS for seed in (4, 5)}


def assert_at_maximum(r, start, stop, d, X, ties, ref=None):
    ref, ll = ref or maximum(start, stop, d, X, ties)
    assert r.warnings == []
    assert r.loglik >= ll - 1e-9 * max(1.0, abs(ll))
    assert r.loglik == pytest.approx(-nll(r.coefs, start, stop, d, X, ties), rel=1e-12, abs=1e-12)
    # within a thousandth of a standard error of scipy's maximum
    assert np.all(np.abs(np.asarray(r.coefs) - ref) <= 1e-3 * np.asarray(r.ses)), (r.coefs, ref, r.ses)


@pytest.mark.parametrize("case", FINITE)
def test_sets_with_a_finite_maximum_reach_it(case):
    start, stop, d, X = FINITE[case]
    assert separating_direction(start, stop, d, X) is None
    for module in MODULES if not np.any(start) else ("wendral",):
        for ties in TIES:
            assert_at_maximum(fit(module, start, stop, d, X, ties), start, stop, d, X, ties)


# ---- one unit with an extreme covariate value ----

def outlier_set(alone=False):
    """The issue's set: a covariate value recorded in other units (3,000 times
    the spread of the rest) on the first failure; with `alone`, x alone and no
    censoring."""
    rng = np.random.default_rng(1234)
    n = 200
    x = rng.normal(size=n)
    if alone:
        t = rng.exponential(size=n) * np.exp(-0.5 * x)
        ev = np.ones(n, bool)
    else:
        z = rng.normal(size=n)
        t = rng.exponential(size=n) * np.exp(-0.5 * x - 0.3 * z)
        ev = rng.random(n) > 0.3
    j = np.argmin(t)
    ev[j] = True
    x[j] = 1e4
    return t, ev.astype(int), (x[:, None] if alone else np.column_stack([x, z]))


def split(t, d, X, seed):
    """Every unit split at a random interior time into a censored episode and
    one closed by its status: the same likelihood."""
    cut = t * np.random.default_rng(seed).uniform(0.2, 0.8, len(t))
    return np.r_[np.zeros(len(t)), cut], np.r_[cut, t], np.r_[np.zeros(len(t), int), d], np.r_[X, X]


@pytest.fixture(scope="module")
def outlier_maximum():
    t, d, X = outlier_set()
    return maximum(np.zeros(len(t)), t, d, X, "breslow")


@pytest.mark.parametrize("module", MODULES)
def test_a_maximum_dominated_by_one_extreme_unit_is_reached(module, outlier_maximum):
    t, d, X = outlier_set()
    start = np.zeros(len(t))
    r = fit(module, start, t, d, X, "breslow")
    # the issue's figures: [0.6148, 0.2712] at -538.75 (the fit cautioned at
    # [0.0201, 0.1437], -559.06)
    assert r.coefs == pytest.approx([0.6148, 0.2712], abs=5e-5)
    assert r.loglik == pytest.approx(-538.75, abs=5e-3)
    assert_at_maximum(r, start, t, d, X, "breslow", outlier_maximum)
    # every number of the record is finite, the unit's own residuals included
    assert all(math.isfinite(v) for v in [*r.ses, *np.ravel(r.cov), *(v for row in r.lr_tests for v in row),
                                          *(v for row in r.baseline for v in row)])
    if module == "cox":
        assert all(math.isfinite(v) for v in [*r.cs_resids, *r.mart_resids, *r.dev_resids])
    # x alone, no censoring: the issue's maximum 0.4678 (refused before)
    t, d, X = outlier_set(alone=True)
    r = fit(module, np.zeros(len(t)), t, d, X, "efron")
    assert r.coefs[0] == pytest.approx(0.4678, abs=5e-5) and r.warnings == []


def extreme_set(kind, seed=1):
    """120 units, two covariates, and some units with values of other units:
    the first failure's (at risk at every event time), the last failure's
    (at risk at every one), one unit's in both covariates, three censored
    units' in different covariates."""
    rng = np.random.default_rng(seed)
    n = 120
    X = rng.normal(size=(n, 2))
    t = np.round(rng.exponential(size=n) * np.exp(-X @ [0.5, -0.4]), 3) + 0.001
    d = (rng.random(n) > 0.3).astype(int)
    first, last = np.argmin(np.where(d == 1, t, np.inf)), np.argmax(np.where(d == 1, t, -np.inf))
    if kind == "the first failure, 1e6":
        X[first, 0] = 1e6
    elif kind == "the last failure, -5e4":
        X[last, 1] = -5e4
    elif kind == "one unit in both covariates":
        X[first] = [2e5, -2e5]
    else:
        cens = np.flatnonzero(d == 0)[:3]
        X[cens, [0, 1, 1]] = [-7e5, -7e5, 7e5]
    return np.zeros(n), t, d, X


EXTREME = ["the first failure, 1e6", "the last failure, -5e4", "one unit in both covariates",
           "three censored units"]


@pytest.mark.parametrize("ties", TIES)
@pytest.mark.parametrize("kind", EXTREME)
def test_extreme_units_of_every_kind_reach_the_maximum(kind, ties):
    # the fit stopped near 0 on all but the second (14 to 25 units of
    # log-likelihood short of the maximum) and gave no caution
    start, stop, d, X = extreme_set(kind)
    ref = maximum(start, stop, d, X, ties)
    # the likelihood-ratio rows too: each covariate dropped in turn
    lr = [2.0 * (ref[1] - maximum(start, stop, d, X[:, [1 - j]], ties)[1]) for j in range(2)]
    for module in MODULES:
        r = fit(module, start, stop, d, X, ties)
        assert_at_maximum(r, start, stop, d, X, ties, ref)
        assert [row[1] for row in r.lr_tests] == pytest.approx(lr, abs=1e-6)


@pytest.mark.parametrize("ties", TIES)
def test_episodes_with_an_extreme_unit_reach_the_maximum_of_the_whole_units(ties):
    t, d, X = outlier_set()
    whole = wd.fit_wendral(np.zeros(len(t)), t, 1 - d, X, ties=ties)
    r = wd.fit_wendral(*split(t, d, X, 7)[:2], 1 - split(t, d, X, 7)[2], split(t, d, X, 7)[3], ties=ties)
    assert r.warnings == []
    np.testing.assert_allclose(r.coefs, whole.coefs, rtol=1e-7)
    assert r.loglik == pytest.approx(whole.loglik, rel=1e-10)


def test_threaded_fits_equal_serial_ones():
    cases = [SEPARATED["the issue's set"], FINITE["minus time, one pair of failures swapped, seed 4"],
             FINITE["episodes, seed 5"], plain(*outlier_set())]
    calls = [(module, case, ties) for case in cases for module in MODULES for ties in TIES
             if module == "wendral" or not np.any(case[0])] * 3

    def one(call):
        module, (start, stop, d, X), ties = call
        r = fit(module, start, stop, d, X, ties)
        return r.coefs, r.ses, r.loglik, r.warnings, r.lr_tests

    serial = [one(c) for c in calls]
    with ThreadPoolExecutor(4) as pool:
        assert list(pool.map(one, calls)) == serial
