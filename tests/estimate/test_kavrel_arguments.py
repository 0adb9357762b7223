"""Hostile arguments of the test-planning module: each class of fault ends in
the engine's own words (a TypeError naming the argument or field, or a
catalogue refusal), never in a Python or numpy text."""
import dataclasses
import re

import numpy as np
import pytest
from engine_words import assert_engine_words

from quorvel.estimate import kavrel
from quorvel.text import tx


class FloatOnly:
    """A number that converts by __float__ and has no __int__ or __index__."""

    def __init__(self, v):
        self.v = v

    def __float__(self):
        return self.v


def plan(**kw):
    return kavrel.demonstration_plan("reliability", 0.9, target_time=100.0, beta=1.5, **kw)


def catalogue(key, *fields):
    return "^" + re.escape(tx(key).format(*fields) if fields else tx(key)) + "$"


CASES = [
    # a complex number where a real one is due: a TypeError naming it
    (lambda: plan(conf=np.complex128(0.9)), TypeError, r"^conf must be a real number, not complex128$"),
    (lambda: kavrel.sprt_binomial(np.complex64(0.95), 0.85), TypeError, r"^r_good must be a real number"),
    (lambda: kavrel.varfactor("sev", -2.0, 1.2 + 0j), TypeError, r"^z_c must be a real number, not complex$"),
    (lambda: kavrel.oc_risks(dataclasses.replace(plan(), beta=np.complex128(1.5))), TypeError,
     r"^beta must be a real number"),
    # a plan record whose multiple was edited below 0: the plan's own gate
    # (a power of a negative number was Python's complex-result TypeError)
    (lambda: kavrel.oc_risks(dataclasses.replace(plan(), multiple=-1)), ValueError,
     catalogue("estimate.kavrel.test_time_multiple_must")),
    (lambda: kavrel.oc_risks(dataclasses.replace(plan(), multiple=np.int64(-1))), ValueError,
     catalogue("estimate.kavrel.test_time_multiple_must")),
    (lambda: kavrel.oc_risks(dataclasses.replace(plan(), beta=0.0)), ValueError,
     catalogue("estimate.kavrel.must_be_positive")),
]


@pytest.mark.parametrize("call, exc, text", CASES)
def test_hostile_arguments_end_in_the_engines_words(call, exc, text):
    assert_engine_words(call, exc, text)


def test_counts_given_as_numbers_without_int_are_read_as_their_float():
    # A count that reads as a whole float but has no int() ("int() argument
    # must be ..., not 'FloatOnly'" before) is stored as that whole number.
    p = plan(c_allowed=FloatOnly(1.0))
    assert p.c_allowed == 1 and type(p.c_allowed) is int
    assert p.n == plan(c_allowed=1).n
    units = dict(quantity="reliability", target=0.9, target_time=100.0, beta=1.5)
    assert kavrel.time_for_units(**units, n_avail=FloatOnly(10.0)) == kavrel.time_for_units(**units, n_avail=10)
    credit = kavrel.prior_credit(0.9, 0.9, 5.0, 1.0, obs_s=FloatOnly(20.0), obs_f=FloatOnly(0.0))
    same = kavrel.prior_credit(0.9, 0.9, 5.0, 1.0, obs_s=20, obs_f=0)
    assert credit == same and type(credit.obs_s) is int
    # an int of any size keeps its exact value
    assert plan(c_allowed=np.int64(2)).c_allowed == 2
