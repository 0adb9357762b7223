"""The proportional-hazards calls (units and episodes) answer arguments of
the wrong type or outside their domain in the engine's words: a TypeError
naming the argument or the record's field, or a refusal by key; and a
survival curve past the double range gives its limit."""
import dataclasses
import math
import re
import sys
from pathlib import Path

import mpmath
import numpy as np
import pytest

import quorvel.estimate.cox as cx
import quorvel.estimate.wendral as wd
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parents[1]))
from engine_words import assert_engine_words  # noqa: E402

T = [41.0, 55.5, 63.0, 70.2, 77.9, 84.1, 90.0, 96.4, 103.3, 118.0]
X2 = [[320.0, 6.0], [350.0, 9.0], [380.0, 12.0], [410.0, 6.0], [320.0, 9.0], [350.0, 12.0], [380.0, 6.0],
      [410.0, 9.0], [320.0, 12.0], [350.0, 6.0]]
FLAGS = [0, 1, 0, 0, 1, 0, 0, 1, 0, 0]
STARTS = [0.0, 10.0, 0.0, 20.0, 0.0, 30.0, 0.0, 5.0, 0.0, 40.0]


class OddNdim(np.ndarray):
    """An array whose ndim is not an int (read item by item)."""

    @property
    def ndim(self):
        return "one"


MODULES = {
    "cox": (cx, "CoxResult", lambda: cx.fit_cox(T, FLAGS, X2)),
    "wendral": (wd, "CoxCountResult", lambda: wd.fit_wendral(STARTS, T, FLAGS, X2)),
}


@pytest.fixture(scope="module", params=sorted(MODULES))
def fitted(request):
    mod, record, fit = MODULES[request.param]
    return request.param, mod, record, fit()


def key_text(module, key, *fields):
    text = tx(f"estimate.{module}.{key}")
    return "^" + re.escape(text.format(*fields) if fields else text) + "$"


# (what is wrong, x_star, fields of the record replaced, error, text: a
# pattern with {rec} for the record's class, or a catalogue key of the module)
CURVE_CASES = [
    ("x_star a single number", 1.0, {}, TypeError, r"^x_star must be a sequence of numbers, not float$"),
    ("x_star a 0-d array", np.array(1.0), {}, TypeError, r"^x_star must be a sequence of numbers, not ndarray$"),
    ("x_star a complex item", [350.0, 1j], {}, TypeError, r"^x_star\[1\] must be a real number, not complex"),
    ("coefs a number", [350.0, 9.0], {"coefs": -math.inf}, TypeError, r"^{rec}\.coefs must be"),
    ("coefs a text", [350.0, 9.0], {"coefs": "ab"}, TypeError, r"^{rec}\.coefs must be"),
    ("x_mean None", [350.0, 9.0], {"x_mean": None}, TypeError, r"^{rec}\.x_mean must be"),
    ("coefs not finite", [350.0, 9.0], {"coefs": [math.inf, 0.0]}, ValueError,
     ("record_value_not_finite", "coefs")),
    ("x_mean one short", [350.0, 9.0], {"x_mean": [365.0]}, ValueError, ("record_lengths_differ", 2, 1)),
    ("baseline a text", [350.0, 9.0], {"baseline": "abc"}, TypeError, r"^{rec}\.baseline must be a sequence"),
    ("baseline a mapping", [350.0, 9.0], {"baseline": {41.0: 0.1}}, TypeError,
     r"^{rec}\.baseline must be a sequence"),
    ("baseline rows that are numbers", [350.0, 9.0], {"baseline": [0.0, 0.1]}, TypeError,
     r"^{rec}\.baseline\[0\] must be a sequence of 2 items"),
    ("baseline rows of three", [350.0, 9.0], {"baseline": [(41.0, 0.1, 1)]}, ValueError,
     r"^{rec}\.baseline\[0\] must hold exactly 2 items"),
    ("baseline H0 a text", [350.0, 9.0], {"baseline": [(41.0, "0.1")]}, TypeError,
     r"^{rec}\.baseline\[0\]\[1\] must be a real number"),
    ("baseline H0 not a number", [350.0, 9.0], {"baseline": [(41.0, 0.1), (55.5, math.nan)]}, ValueError,
     ("baseline_hazard_invalid", 2)),
    ("baseline H0 below 0", [350.0, 9.0], {"baseline": [(41.0, -0.1)]}, ValueError,
     ("baseline_hazard_invalid", 1)),
]


@pytest.mark.parametrize("what, x_star, fields, exc, text", CURVE_CASES, ids=[c[0] for c in CURVE_CASES])
def test_survival_curve_arguments_in_the_engine_words(fitted, what, x_star, fields, exc, text):
    module, mod, record, res = fitted
    res = dataclasses.replace(res, **fields)
    text = key_text(module, *text) if isinstance(text, tuple) else text.format(rec=record)
    assert_engine_words(lambda: mod.survival_at(res, x_star), exc, text)


def test_survival_curve_takes_any_sequence_of_numbers(fitted):
    # counted before it is read: a generator, texts spelling numbers and
    # numpy scalars serve as a list does
    _module, mod, _record, res = fitted
    expected = mod.survival_at(res, [350.0, 9.0])
    for x_star in ((x for x in (350.0, 9.0)), ["350", "9.0"], (np.float32(350.0), np.int64(9))):
        assert mod.survival_at(res, x_star) == expected
    assert_engine_words(lambda: mod.survival_at([1.0], [350.0, 9.0]), TypeError,
                        r"^res must be a " + _record)


@pytest.mark.parametrize("fit", [
    lambda flags: cx.fit_cox(T, flags, X2),
    lambda flags: wd.fit_wendral(STARTS, T, flags, X2),
], ids=["cox", "wendral"])
def test_flags_of_an_array_subclass_read_item_by_item(fit):
    flags = np.array(FLAGS, dtype=float)
    assert fit(flags.view(OddNdim)) == fit(flags)


def reference_survival(coefs, x_mean, x_star, h0):
    """exp(-H0 exp(b . (x* - x_mean))) with mpmath's unbounded exponents."""
    lp = mpmath.fsum(mpmath.mpf(b) * (mpmath.mpf(x) - mpmath.mpf(m)) for b, x, m in zip(coefs, x_star, x_mean))
    # past |lp| = 1e4 every H0 of the double range (5e-324 at least, or 0)
    # gives the same survival as at 1e4, and mpmath's exp stays within reach
    lp = max(min(lp, mpmath.mpf(1e4)), mpmath.mpf(-1e4))
    return float(mpmath.exp(-mpmath.mpf(h0) * mpmath.exp(lp)))


@pytest.mark.parametrize("x_star, fields", [
    ([1e6, 9.0], {}),                          # e^lp past the doubles, either sign of the coefficient
    ([-1e6, 9.0], {}),
    ([1e300, 9.0], {"coefs": [1e10, -1e10]}),  # b . (x - mean) itself past the doubles
    ([1e300, 1e300], {"coefs": [1e10, -2e10]}),  # terms of both signs past the doubles
    ([1800.0, 0.0], {"coefs": [0.4, 0.0], "x_mean": [0.0, 0.0],  # lp = 720: a small H0 brings it back
                     "baseline": [(41.0, 0.0), (55.5, 5e-324), (63.0, 1e-313), (70.2, 1e-300), (77.9, 0.5)]}),
])
def test_survival_past_the_double_range_is_its_limit(fitted, x_star, fields):
    _module, mod, _record, res = fitted
    res = dataclasses.replace(res, **fields)
    got = mod.survival_at(res, x_star)
    assert [t for t, _ in got] == [t for t, _ in res.baseline]
    want = [reference_survival(res.coefs, res.x_mean, x_star, h0) for _, h0 in res.baseline]
    np.testing.assert_allclose([s for _, s in got], want, rtol=1e-12, atol=0)
