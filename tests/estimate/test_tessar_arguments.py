"""Hostile arguments of the virtual-age module: each class of fault ends in the
engine's own words (a TypeError naming the argument, unit or field, or a
catalogue refusal), never in a Python or numpy text."""
import dataclasses
import math
import re

import numpy as np
import pytest
from engine_words import assert_engine_words

import quorvel.estimate.tessar as ts
from quorvel.text import tx

UNITS = {"u1": ([120.0, 340.0, 510.0, 790.0], 900.0), "u2": ([200.0, 450.0, 610.0], 800.0),
         "u3": ([90.0, 300.0, 520.0, 700.0, 880.0], 1000.0)}
X = {"u1": 1.0, "u2": 2.0, "u3": 3.0}
FIT = ts.fit_tessar(UNITS)


def catalogue(key, **fields):
    return "^" + re.escape(tx(key).format(**fields)) + "$"


def card(**kw):
    args = dict(beta=1.5, eta=300.0, q=0.5, horizon=1000.0, n_hist=50)
    args.update(kw)
    return ts.forward_card(**args)


CASES = [
    # the fleet log, read once for every fit: pairs and values named by unit
    (lambda: ts.fit_tessar({"a": math.nan}), TypeError,
     r"^unit 'a' must be a sequence of 2 items \(event times, observation end\), not float$"),
    (lambda: ts.fit_tessar({"a": "\udcff"}), ValueError, r"^unit 'a' must hold exactly 2 items .*; it holds 1$"),
    (lambda: ts.bayes_q({"a": ([1.0, 2.0],)}), ValueError,
     r"^unit 'a' must hold exactly 2 items \(event times, observation end\); it holds 1$"),
    (lambda: ts.fit_tessar_fixed_q({"a": ([1.0], 2.0, 3.0)}, 0.5), ValueError,
     r"^unit 'a' must hold exactly 2 items \(event times, observation end\); it holds more$"),
    (lambda: ts.fit_tessar({"a": (5.0, 9.0)}), TypeError, r"^unit 'a': the event times must be a sequence"),
    (lambda: ts.fit_tessar({"a": ([1.0, np.complex128(2.0)], 9.0)}), TypeError,
     r"^unit 'a': the event time must be a number, not complex128$"),
    (lambda: ts.fit_tessar({"a": ([1.0, "two"], 9.0)}), ValueError,
     catalogue("estimate.tessar.log_value_not_a_number", u="a", what="event time", v="two")),
    (lambda: ts.fit_tessar({"a": ([1.0, 2.0], 10 ** 400), "b": ([1.0, 2.0], 3.0)}), ValueError,
     catalogue("estimate.tessar.every_unit_needs_an", u="a")),
    (lambda: ts.from_gaps({"a": math.nan}), TypeError, r"^unit 'a' must be a sequence of 2 items \(gaps, observation end\)"),
    (lambda: ts.from_gaps({"a": ([1.0, [2.0]], 5.0)}), TypeError, r"^unit 'a': the gap must be a number, not list$"),
    # a covariate missing for a unit, or not a number
    (lambda: ts.fit_tessar_covariate(UNITS, {}, "load"), KeyError,
     "^" + re.escape(repr(tx("tessar.cov_missing").format(name="load", u="u1"))) + "$"),
    (lambda: ts.fit_tessar_covariate(UNITS, dict(X, u2=[2.0]), "load"), TypeError,
     r"^unit 'u2': the covariate value must be a number, not list$"),
    # complex numbers and integers past the doubles
    (lambda: ts.event_scores([120.0, np.complex128(1j)], 1.5, 300.0, 0.5), TypeError, r"^gaps must hold real numbers"),
    (lambda: ts.event_scores([120.0, 220.0], 1.5, 300.0, np.complex128(0.5)), TypeError, r"^q must be a real number"),
    (lambda: ts.event_scores(10 ** 400, 1.5, 300.0, 0.5), OverflowError, r"^gaps is an integer beyond the range"),
    (lambda: ts.GammaLife(0.5, 1.5, 2.0).cdf(np.array([1.0, 1j])), TypeError, r"^t must hold real numbers"),
    (lambda: ts.GammaLife(0.5, 1.5, 2.0).conditional_draw(10 ** 400, 0.5), OverflowError,
     r"^v is an integer beyond the range"),
    # seeds: an integer >= 0, as numpy's SeedSequence takes it, in the engine's words
    (lambda: ts.fit_check(FIT, 50, -1), ValueError, catalogue("estimate.tessar.seed_must_be", seed=-1)),
    (lambda: card(seed=np.int64(-3)), ValueError, catalogue("estimate.tessar.seed_must_be", seed=-3)),
    (lambda: ts.fit_check(FIT, 50, np.random.SeedSequence(5)), TypeError, r"^seed must be an integer, not "),
    (lambda: card(seed=2.5), TypeError, r"^seed must be an integer, not float$"),
    (lambda: card(seed=[1, 2]), TypeError, r"^seed must be an integer, not list$"),
    (lambda: card(seed=True), TypeError, r"^seed must be an integer, not bool$"),
    # the life law and the number of units of the forward card
    (lambda: card(life=np.array(["a", "b"])), TypeError, r"^life must be a GammaLife or None, not ndarray \(it has no cum_hazard\)$"),
    (lambda: card(life=np.complex128(1j)), TypeError, r"^life must be a GammaLife or None, not complex128"),
    (lambda: card(n_units=10 ** 400), ValueError,
     catalogue("estimate.tessar.number_of_units_too_large", max=2 ** 53)),
]


@pytest.mark.parametrize("call, exc, text", CASES)
def test_hostile_arguments_end_in_the_engines_words(call, exc, text):
    assert_engine_words(call, exc, text)


def test_seeds_numpy_takes_still_work():
    # any integer numpy's SeedSequence takes, a huge one and a numpy one included
    a = card(seed=np.uint64(2 ** 63))
    assert a.seed == 2 ** 63 and type(a.seed) is int
    assert card(seed=2 ** 63) == a
    assert card(seed=10 ** 30).seed == 10 ** 30


def test_fit_check_of_a_huge_shape_is_the_limit():
    # (T/eta)**beta overflowed Python's float power ("Numerical result out of
    # range"); the minimal-repair expectation is +inf past the doubles (every
    # end lies beyond eta: 16**400 is about 1e481) and the renewal one stays
    # finite.
    fit = dataclasses.replace(FIT, beta=400.0, eta=50.0, q=1.0)
    check = ts.fit_check(fit, 50)
    assert check.route_fit == "H(T)"
    assert check.total_minimal == math.inf and check.total_fit == math.inf
    assert all(math.isfinite(m) for m in check.expected_renewal)
