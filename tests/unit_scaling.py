"""The same data in another unit must give the same answer, carried over.

A fit is called on its data with the times (or a covariate) multiplied by a
factor c. Each answer that has a unit comes back transformed (a scale times
c, a location in log time plus ln c, a log-likelihood of exact failures minus
r ln c, a coefficient divided by c); answers without a unit (shapes, flags,
cautions) come back equal. A refusal is the same refusal in every unit.

Test modules build a table of cases, each a call of the factor and a list of
`Answer`s, and hand every case to `assert_same_in_any_unit`.
"""
import math
import re
from dataclasses import dataclass
from typing import Any, Callable

FACTORS = (1e-6, 1e-3, 1e3, 1e6)
EST_RTOL = 1e-6   # estimates, bounds of estimates, log-likelihoods
SE_RTOL = 1e-4    # standard errors, covariances and what rests on them

_NUMBER = re.compile(r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?")


def masked(text):
    """A message with its numbers masked: a refusal or caution may quote a
    value in the caller's unit, the words must not change."""
    return _NUMBER.sub("#", str(text))


def same(v, c):
    return v


def times(v, c):
    return None if v is None else v * c


def divided(v, c):
    return None if v is None else v / c


def plus_log(v, c):
    return None if v is None else v + math.log(c)


def times_squared(v, c):
    return None if v is None else v * c * c


def per_column(powers):
    """The transform of a list with one entry per covariate when covariate j
    is multiplied by c**powers[j] (a factor of its own per column): entry j
    is divided by c**powers[j] (a coefficient, a standard error). The
    transform takes the whole list."""
    def transform(v, c):
        return None if v is None else type(v)(x / c ** p for x, p in zip(v, powers))
    transform.whole = True
    return transform


def loglik_of(exact):
    """The transform of a log-likelihood with `exact` exactly observed times
    (densities): each density is divided by c."""
    return lambda v, c: None if v is None else v - exact * math.log(c)


@dataclass
class Answer:
    """One answer of a fit: how to read it, how it transforms, how close."""
    name: str
    read: Callable[[Any], Any]
    transform: Callable[[Any, float], Any] = same
    rtol: float = EST_RTOL
    atol: float = 0.0


def _close(a, b, rtol, atol):
    if a is None or b is None:
        return a is b
    if isinstance(a, bool) or isinstance(b, bool) or isinstance(a, str):
        return a == b
    if isinstance(a, (list, tuple)):
        if all(isinstance(x, str) for x in a) and all(isinstance(x, str) for x in b):
            return [masked(x) for x in a] == [masked(x) for x in b]
        return len(a) == len(b) and all(_close(x, y, rtol, atol) for x, y in zip(a, b))
    a, b = float(a), float(b)
    if math.isnan(a) or math.isnan(b):
        return math.isnan(a) and math.isnan(b)
    if math.isinf(a) or math.isinf(b):
        return a == b
    return abs(a - b) <= atol + rtol * max(abs(a), abs(b))


def _carried(transform, value, c):
    # A tuple or list of numbers (bounds, a row of estimates) transforms
    # element by element.
    if getattr(transform, "whole", False):
        return transform(value, c)
    if isinstance(value, (list, tuple)) and transform is not same:
        return type(value)(_carried(transform, v, c) for v in value)
    return transform(value, c)


def _outcome(call, c):
    try:
        return "ok", call(c)
    except (ValueError, ArithmeticError, RuntimeError) as e:
        return "refused", (type(e).__name__, masked(e))


def assert_same_in_any_unit(call, answers, factors=FACTORS):
    """call(c) fits the data with its unit multiplied by c; answers say what
    each answer must be at c, from the answer at c = 1."""
    kind, base = _outcome(call, 1.0)
    for c in factors:
        k, other = _outcome(call, c)
        assert k == kind, f"at c={c}: {k} {other!r} where c=1 gives {kind} {base!r}"
        if kind == "refused":
            assert other == base, f"at c={c}: refused {other} where c=1 refuses {base}"
            continue
        for a in answers:
            want = _carried(a.transform, a.read(base), c)
            got = a.read(other)
            assert _close(got, want, a.rtol, a.atol), f"{a.name} at c={c}: {got!r}, expected {want!r}"
