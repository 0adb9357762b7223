"""Hostile arguments of the hazard module: each class of fault ends in the
engine's own words (a TypeError naming the argument, a catalogue refusal, or
the documented error type with a text of the engine's), never in a Python,
numpy or scipy text."""
import copy
import math
import pickle
import re

import numpy as np
import pytest
from engine_words import assert_engine_words
from scipy import stats

from quorvel.core import hazard
from quorvel.text import tx

HazardObject = hazard.HazardObject


def weibull_object():
    return HazardObject.named("weibull", {"beta": 1.5, "eta": 100.0}, 500.0)


def catalogue(key, *fields):
    return "^" + re.escape(tx(key).format(*fields)) + "$"


# (call, exception type, pattern of the text)
CASES = [
    # a complex number where a real one is due, alone, in an array or in a list
    (lambda: weibull_object().lam(np.complex128(1j)), TypeError, r"^t must be .*not complex128$"),
    (lambda: weibull_object().H(np.array([1 + 1j, 2.0])), TypeError, r"^t must hold real numbers, not complex"),
    (lambda: weibull_object().Hinv([0.5, np.complex64(1)]), TypeError, r"^x must hold real numbers; item \[1\]"),
    (lambda: weibull_object().sample(np.complex128(0.5)), TypeError, r"^u must be a real number"),
    (lambda: hazard.poly_eval([1, 2], np.complex128(1j)), TypeError, r"^t must be a real number"),
    (lambda: HazardObject.named("weibull", {"beta": np.complex128(2), "eta": 100.0}, 500.0), ValueError,
     catalogue("core.hazard.model_parameter_must_be.2", "\u03b2")),
    # an integer past the doubles: named, in the documented OverflowError
    (lambda: weibull_object().f(10 ** 400), OverflowError, r"^t is an integer beyond the range"),
    (lambda: weibull_object().R([1.0, 10 ** 400]), OverflowError, r"^t holds an integer beyond the range"),
    # poly_eval's documented OverflowError, in words naming t and the power
    (lambda: hazard.poly_eval([3, 7, 12], 1e308), OverflowError,
     catalogue("core.hazard.power_of_t_beyond_floats", 1e308, 2)),
    (lambda: hazard.poly_eval([0, 1, 0, 1], -1e200), OverflowError,
     catalogue("core.hazard.power_of_t_beyond_floats", -1e200, 2)),
    (lambda: hazard.poly_eval([1, 10 ** 400], 1.0), OverflowError, r"^Coefficient 1 \(1e\+400\) is beyond"),
    # a domain too small to scan in doubles (scipy's "strictly increasing" before)
    (lambda: HazardObject.expression("0.001 + 0.002*t", 5e-324, sym_mode="off"), ValueError,
     catalogue("core.hazard.t_max_too_small", 5e-324, 16000.0 * np.finfo(float).tiny)),
    (lambda: HazardObject.piecewise([(0, 1e-310, "constant", 0.1)], 1e-310), ValueError,
     catalogue("core.hazard.t_max_too_small", 1e-310, 16000.0 * np.finfo(float).tiny)),
    # piecewise segments read by position: a value that is no sequence is a
    # TypeError naming the segment; a short one the documented IndexError
    (lambda: HazardObject.piecewise([3.0, 7.0], 10.0), TypeError, r"^segment 1 must be a sequence .*not float$"),
    (lambda: HazardObject.piecewise([(0, 10, "constant", 0.1), "abcd"], 20.0), TypeError,
     r"^segment 2 must be a sequence .*not str$"),
    (lambda: HazardObject.piecewise(None, 10.0), TypeError, r"^segments must be an iterable of segments"),
    (lambda: HazardObject.piecewise([(0, 10, "linear", 0.1)], 10.0), IndexError,
     catalogue("core.hazard.segment_too_short", 1, 4, "linear", 5)),
    (lambda: HazardObject.piecewise([(0, 10)], 10.0), IndexError,
     catalogue("core.hazard.segment_too_short", 1, 2, "constant or linear", 3)),
    (lambda: HazardObject.piecewise([(0, 10, np.array(["constant"]), 0.1)], 10.0), IndexError,
     catalogue("core.hazard.segment_too_short", 1, 4, "linear", 5)),
    (lambda: HazardObject.piecewise([(0, [10], "constant", 0.1)], 10.0), TypeError,
     r"^segment 1 end must be a real number"),
    # named: params a mapping, mixture entries triples, weights numbers
    (lambda: HazardObject.named("weibull", 2.5, 500.0), TypeError, r"^params must be a mapping .*not float$"),
    (lambda: HazardObject.named("weibull", np.array([1.5, 100.0]), 500.0), TypeError,
     r"^params must be a mapping .*not ndarray$"),
    (lambda: HazardObject.named(mixture=[0.5, 0.5], T_max=500.0), TypeError,
     r"^mixture\[0\] must be a sequence of 3 items \(weight, family, params\), not float$"),
    (lambda: HazardObject.named(mixture=[(1.0, "weibull", {}), (1.0, "weibull", {}, 4)], T_max=500.0), ValueError,
     r"^mixture\[1\] must hold exactly 3 items \(weight, family, params\); it holds more$"),
    (lambda: HazardObject.named(mixture=[("half", "weibull", {})], T_max=500.0), ValueError,
     r"^the weight of mixture\[0\] must be a number; the text 'half' spells none$"),
    (lambda: HazardObject.named(mixture=[([1.0], "weibull", {})], T_max=500.0), TypeError,
     r"^the weight of mixture\[0\] must be a real number, not list$"),
    (lambda: HazardObject.named(mixture=[(1.0, "weibull", 3.0)], T_max=500.0), TypeError,
     r"^the params of mixture\[0\] must be a mapping"),
    (lambda: HazardObject.named(mixture=[(10 ** 400, "weibull", {"beta": 1.5, "eta": 100.0})], T_max=500.0),
     OverflowError, r"^the weight of mixture\[0\] is an integer beyond the range"),
    (lambda: HazardObject.named("\udcff", {}, 500.0), ValueError, r"^Unknown family"),
    (lambda: HazardObject.expression("0.1", 10.0, sym_mode="\udcff"), None, None),  # works: "off"
]


@pytest.mark.parametrize("call, exc, text", CASES)
def test_hostile_arguments_end_in_the_engines_words(call, exc, text):
    assert_engine_words(call, exc, text)


@pytest.mark.parametrize("make", [
    lambda: HazardObject.repairable_intensity((c for c in "0.1"), 100.0),
    lambda: HazardObject.tabulated([0, 1, 2], [0.0, 0.2, 0.5], (k for k in "H"), 2.0),
    lambda: HazardObject.named(family=(x for x in ()), params=None, T_max=100.0,
                               mixture=[(1.0, "exponential", {"lambda": 0.01})]),
    lambda: HazardObject.piecewise([(np.float64(0), 10, "constant", np.float32(0.5))], np.int64(10)),
], ids=["repairable", "tabulated", "mixture", "piecewise"])
def test_objects_built_from_any_accepted_input_pickle_and_copy(make):
    # The inputs are kept as read (texts as texts, numbers as floats), so an
    # object built from a generator or a numpy scalar pickles ("cannot pickle
    # 'generator' object" before).
    o = make()
    for c in (pickle.loads(pickle.dumps(o)), copy.deepcopy(o)):
        assert {k: repr(v) for k, v in vars(c).items() if not k.startswith("_")} == \
            {k: repr(v) for k, v in vars(o).items() if not k.startswith("_")}


@pytest.mark.parametrize("v", [5e-324, 1e-300, 1e-20, 1e-15])
def test_hinv_of_a_tiny_value_finishes_where_brent_crawls(v):
    # H of the truncated normal is below 1e-15 up to t ~ 1e-8 (it is 0 to
    # rounding where a search crawls, for values below the smallest H it
    # resolves); the search finishes and returns a time that passes the
    # residual check.
    o = HazardObject.named("normal", {"mu": 50.0, "sigma": 10.0}, 1000.0)
    t = o.Hinv(v)
    assert 0.0 <= t < 1e-6
    assert abs(float(o.H(t)) - v) <= 1e-12
    # where H resolves the value, the time is the law's own quantile
    t9 = o.Hinv(1e-9)
    z0 = stats.norm.sf(-5.0)
    assert t9 == pytest.approx(50.0 + 10.0 * stats.norm.isf(z0 * math.exp(-1e-9)), abs=1e-5)
