"""Fits of a million units, and (marked slow) of ten million.

The log-likelihood of n units is of the size of n, and so is the rounding of
its value: a search that asks for an absolute tolerance below that rounding
never meets it. Each fit here must converge without its caution (or its
refusal) on a million units given in any order, to the estimates of an
independent scipy maximisation (scale_oracles), and make about as many
passes over its data as on ten thousand units (the modules' _data_passes
hook counts them; no clock is read). Under the sanitizers the "million" is
2 x 10^5 units.
"""
import functools
import os

import numpy as np
import pytest
import scale_oracles as oracle

from quorvel.estimate import brastel, fardune, hestrel, kestrune, mabrick, nolvace, selvane

# Under the sanitizers (CI's second run, several times slower) the same
# properties are checked on 2 x 10^5 units: that run is for memory safety.
MILLION = 200_000 if os.environ.get("QUORVEL_SANITIZE") else 1_000_000


def _sev(f, c):
    p = mabrick.fit_sev(f, c).params
    return {"mu": p["mu"], "s": p["sigma"]}, []


def _logistic(f, c):
    p = mabrick.fit_logistic(f, c).params
    return {"mu": p["mu"], "s": p["s"]}, []


def _loglogistic(f, c):
    p = mabrick.fit_loglogistic(f, c).params
    return {"mu": p["mu"], "s": p["s"]}, []


def _lognormal(f, c):
    r = selvane.fit_lognormal_2p(f, c)
    return {"mu": r.mu, "s": r.sigma}, r.warnings


def _gamma(f, c):
    r = brastel.fit_gamma_2p(f, c)
    return {"k": r.k, "theta": r.theta}, r.warnings


def _weibull(f, c):
    p = hestrel.fit_weibull_2p(f, c).params
    return {"beta": p["beta"], "eta": p["eta"]}, []


CENSORED = {"sev": _sev, "logistic": _logistic, "loglogistic": _loglogistic, "lognormal": _lognormal,
            "gamma": _gamma, "weibull": _weibull}


def _grouped(fit, scale):
    def run(rows):
        r = fit(rows)
        return {"mu": r.mu, "s": getattr(r, scale)}, [w for w in getattr(r, "warnings", [])
                                                       if "converge" in w]
    return run


def _gamma_grouped(rows):
    r = brastel.fit_gamma_grouped(rows)
    return {"k": r.k, "theta": r.theta}, [w for w in r.warnings if "converge" in w]


GROUPED = {"gamma": _gamma_grouped,
           "sev": _grouped(fardune.fit_sev_grouped, "sigma"),
           "logistic": _grouped(nolvace.fit_logistic_grouped, "s"),
           "loglogistic": _grouped(kestrune.fit_loglogistic_grouped, "s"),
           "lognormal": _grouped(selvane.fit_lognormal_grouped, "sigma")}


@functools.lru_cache(maxsize=None)
def _sample(family, n, seed=1):
    return oracle.sample(family, n, seed)


@functools.lru_cache(maxsize=None)
def _reference(family, n):
    return oracle.censored_reference(family, *_sample(family, n))


@functools.lru_cache(maxsize=None)
def _rows(family, n, seed=2):
    return tuple(oracle.rows(family, n, seed))


def _check_against(est, ref, rel):
    assert set(est) == set(ref)
    for key, value in ref.items():
        assert est[key] == pytest.approx(value, rel=rel), key


def _fit_both_orders(family, n):
    f, c = _sample(family, n)
    given, cautions = CENSORED[family](f, c)
    assert cautions == []
    ordered, cautions = CENSORED[family](np.sort(f), np.sort(c))
    assert cautions == []
    # The order of the units changes only the rounding of the sums: both
    # orders end at the scipy maximum to 1e-7.
    _check_against(given, _reference(family, n), 1e-7)
    _check_against(ordered, _reference(family, n), 1e-7)


@pytest.mark.parametrize("family", sorted(CENSORED))
def test_a_million_censored_units_in_either_order_fit_as_scipy_does(family):
    _fit_both_orders(family, MILLION)


@pytest.mark.parametrize("family", sorted(GROUPED))
def test_a_million_units_in_inspection_rows_fit_as_scipy_does(family):
    rows = list(_rows(family, MILLION))
    given, cautions = GROUPED[family](rows)
    assert cautions == []
    reversed_rows, cautions = GROUPED[family](rows[::-1])
    assert cautions == []
    reference = oracle.grouped_reference(family, rows)
    _check_against(given, reference, 1e-7)
    _check_against(reversed_rows, reference, 1e-7)


def _censored_call(fit):
    return lambda family, n: fit(*_sample(family, n))


def _grouped_call(fit):
    return lambda family, n: fit(list(_rows(family, n)))


PASS_CASES = [
    ("sev", mabrick, _censored_call(mabrick.fit_sev)),
    ("logistic", mabrick, _censored_call(mabrick.fit_logistic)),
    ("loglogistic", mabrick, _censored_call(mabrick.fit_loglogistic)),
    ("sev", fardune, _censored_call(fardune.fit_sev_analysis)),
    ("logistic", nolvace, _censored_call(nolvace.fit_logistic_analysis)),
    ("loglogistic", kestrune, _censored_call(kestrune.fit_loglogistic_analysis)),
    ("lognormal", selvane, _censored_call(selvane.fit_lognormal_2p)),
    ("gamma", brastel, _censored_call(brastel.fit_gamma_2p)),
    ("sev", fardune, _grouped_call(fardune.fit_sev_grouped)),
    ("logistic", nolvace, _grouped_call(nolvace.fit_logistic_grouped)),
    # The loglogistic grouped fit runs the logistic one, whose module counts.
    ("loglogistic", nolvace, _grouped_call(kestrune.fit_loglogistic_grouped)),
    ("lognormal", selvane, _grouped_call(selvane.fit_lognormal_grouped)),
    ("gamma", brastel, _grouped_call(brastel.fit_gamma_grouped)),
]


@pytest.mark.parametrize("family, module, call", PASS_CASES,
                         ids=[f"{m.__name__.rsplit('.', 1)[1]}-{f}-{i}" for i, (f, m, _) in enumerate(PASS_CASES)])
def test_passes_over_the_data_do_not_grow_with_its_size(family, module, call):
    def passes(n):
        before = module._data_passes()
        call(family, n)
        return module._data_passes() - before

    small, large = passes(10_000), passes(MILLION)
    assert 0 < small
    assert large <= 1.5 * small


def test_the_mixed_data_fit_of_a_million_units_converges_in_as_many_passes():
    def run(n):
        f, c = _sample("lognormal", n)
        rows = _rows("lognormal", 10_000)
        intervals = [(a, b) for a, b, d, _ in rows[1:] if d]
        before = selvane._data_passes()
        fit = selvane.fit_lognormal_mixed(f[: n // 2], c, intervals)
        return fit, selvane._data_passes() - before

    small_fit, small = run(10_000)
    fit, large = run(MILLION)
    assert not any("converge" in w for w in fit.fit.warnings + small_fit.fit.warnings)
    assert large <= 1.5 * small


@pytest.mark.slow
@pytest.mark.parametrize("family", sorted(CENSORED))
def test_ten_million_censored_units_fit_as_scipy_does(family):
    n = 10 * MILLION
    f, c = oracle.sample(family, n, 3)
    est, cautions = CENSORED[family](f, c)
    assert cautions == []
    _check_against(est, oracle.censored_reference(family, f, c), 1e-7)


@pytest.mark.slow
@pytest.mark.parametrize("family", sorted(GROUPED))
def test_ten_million_units_in_inspection_rows_fit_as_scipy_does(family):
    rows = oracle.rows(family, 10 * MILLION, 4)
    est, cautions = GROUPED[family](rows)
    assert cautions == []
    _check_against(est, oracle.grouped_reference(family, rows), 1e-7)
