import dataclasses
import math
import random
import re
import time
import warnings
from fractions import Fraction as Fr

import numpy as np
import pytest

from quorvel.core import hazard
from quorvel.text import tx


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


# ---------------------------------------------------------------- parse_poly


@pytest.mark.parametrize(
    "text, expected",
    [
        ("2t^2+t+3", [3, 1, 2]),
        ("1.5t^2+2t+10", [10, 2, Fr(3, 2)]),
        ("2 t ^ 2", [0, 0, 2]),
        ("3/4t", [0, Fr(3, 4)]),
        ("0.001", [Fr(1, 1000)]),
        ("2*t", [0, 2]),
        ("2t", [0, 2]),
        ("2*", [2]),
        ("*t", [0, 1]),
        ("t \u2212 t + 1", [1, 0]),
        ("2t++3", [3, 2]),
        ("3t+", [0, 3]),
        ("-t+2t", [0, 1]),
        ("t^0+t^0", [2]),
        (".5t", [0, Fr(1, 2)]),
        ("5.t", [0, 5]),
        ("3t^007", [0] * 7 + [3]),
        ("\u0663t^\u0662", [0, 0, 3]),  # Arabic-Indic digits, as Python's \d reads them
        ("\t2t\n", [0, 2]),  # white space other than spaces around a term
    ],
)
def test_parse_poly_table(text, expected):
    got = hazard.parse_poly(text)
    assert got == expected and len(got) == len(expected)
    assert all(type(c) is Fr for c in got)


@pytest.mark.parametrize(
    "text, key, fields",
    [
        ("", "core.hazard.empty_hazard_expression", ()),
        ("   ", "core.hazard.empty_hazard_expression", ()),
        ("2x", "core.hazard.is_not_a_polynomial", ("2x",)),
        ("t2", "core.hazard.is_not_a_polynomial", ("t2",)),
        ("t^", "core.hazard.is_not_a_polynomial", ("t^",)),
        ("t^2.5", "core.hazard.is_not_a_polynomial", ("t^2.5",)),
        ("2*t*t", "core.hazard.is_not_a_polynomial", ("2*t*t",)),
        ("sin(t)", "core.hazard.is_not_a_polynomial", ("sin(t)",)),
        ("T", "core.hazard.is_not_a_polynomial", ("T",)),
        ("*", "core.hazard.is_not_a_polynomial", ("*",)),
        ("2t+x", "core.hazard.is_not_a_polynomial", ("+x",)),
        ("0", "core.hazard.the_hazard_is_identically", ()),
        ("0t^3", "core.hazard.the_hazard_is_identically", ()),
        ("t-t", "core.hazard.the_hazard_is_identically", ()),
        ("-1+1", "core.hazard.the_hazard_is_identically", ()),
        ("-1", "core.hazard.hazard_coefficients_must_be", ()),
        ("3-t", "core.hazard.hazard_coefficients_must_be", ()),
    ],
)
def test_parse_poly_refusals(text, key, fields):
    with refused(key, *fields):
        hazard.parse_poly(text)


@pytest.mark.parametrize(
    "text, error, message",
    [
        ("+-", ValueError, None),  # signs only: no part at all
        (".", ValueError, "Invalid literal for Fraction: '.'"),
        ("-.t", ValueError, "Invalid literal for Fraction: '-.'"),
        ("1.5/2t", ValueError, "Invalid literal for Fraction: '1.5/2'"),
        ("-\t3", ValueError, "Invalid literal for Fraction: '-\\t3'"),
    ],
)
def test_parse_poly_unreadable_coefficients_fail_as_fraction_does(text, error, message):
    with pytest.raises(error) as info:
        hazard.parse_poly(text)
    if message is not None:
        assert str(info.value) == message
    assert not str(info.value).startswith("core.")


def test_parse_poly_bounds_the_power():
    # A typed power asking for 10^8 coefficients is refused at once.
    start = time.thread_time()
    with refused("core.hazard.is_not_a_polynomial", "t^100000000"):
        hazard.parse_poly("t^100000000")
    with refused("core.hazard.is_not_a_polynomial", "+2t^1001"):
        hazard.parse_poly("1+2t^1001")
    assert time.thread_time() - start < 1.0
    assert len(hazard.parse_poly("t^1000")) == 1001


@pytest.mark.parametrize("texts, part", [(["1/0"], "1/0"), (["t", "2+3/0t^2"], "+3/0t^2")])
def test_a_zero_denominator_is_no_term(texts, part):
    # A ZeroDivisionError once escaped the refusals a typed text gets.
    with refused("core.hazard.is_not_a_polynomial", part):
        hazard.parse_poly(texts[-1])
    with refused("core.hazard.is_not_a_polynomial", part):
        hazard.solve_hazard_system(texts)


@pytest.mark.parametrize("text, node", [("1/(t-t)", "1 / (t - t)"), ("log(t-t) + 1", "log(t - t)"),
                                         ("(t-t)**-1 * t", "(t - t) ** (-1)")])
def test_a_division_by_zero_after_cancelling_is_refused(text, node):
    # sympy cancels t - t to 0 and makes complex infinity, which the numeric
    # function could not print: a KeyError once escaped.
    with refused("core.hazard.expression_rejected_constant_expression", node):
        hazard.parse_hazard_expression(text)


# Runs of blanks other than the space, or of digits, that end in a part
# that is no term: the term pattern once tried every split of such a run
# between its neighbouring quantifiers (10 s for 150 no-break spaces,
# minutes for long digit runs). Read in linear time, refused at once.
@pytest.mark.parametrize("text", [
    "\u00a0" * 499 + "x",
    "\t" * 499 + "x",
    "\u2003" * 250 + "1" + "\u2003" * 248 + "x",
    "1" * 499 + "x",
    "1" * 250 + "." + "1" * 248 + "x",
    "1" * 250 + "/" + "1" * 248 + "x",
    "t^" + "1" * 497 + "x",
])
def test_parse_poly_long_runs_are_refused_at_once(text):
    start = time.thread_time()
    with refused("core.hazard.is_not_a_polynomial", text):
        hazard.parse_poly(text)
    with refused("core.hazard.is_not_a_polynomial", text):
        hazard.solve_hazard_system(["1", text])
    assert time.thread_time() - start < 1.0


def test_parse_poly_bounds_the_text_as_typed():
    ok = "1" + "+t" * 248 + "+1" + " "  # 500 characters as typed
    assert len(ok) == 500 and hazard.parse_poly(ok) == [2, 248]
    for text in (ok + " ", "\u00a0" * 5000 + "x", "1" * 50000 + "x"):
        start = time.thread_time()
        with refused("core.hazard.expression_rejected_too_large", len(text)):
            hazard.parse_poly(text)
        with refused("core.hazard.expression_rejected_too_large", len(text)):
            hazard.solve_hazard_system([text], "parallel")
        assert time.thread_time() - start < 1.0


def _parse_poly_as_written(text):
    """parse_poly's steps written out in Python with the module's _TERM."""
    s = text.replace(" ", "").replace("\u2212", "-")
    if not s:
        raise LookupError("core.hazard.empty_hazard_expression")
    parts = re.findall(r"[+-]?[^+-]+", s)
    if not parts:
        raise ValueError("signs only")
    totals = {}
    for part in parts:
        mt = hazard._TERM.match(part)
        if mt is None or (not mt.group(1).strip("+- ") and mt.group(2) is None):
            raise LookupError("core.hazard.is_not_a_polynomial", part)
        c = mt.group(1).replace(" ", "")
        try:
            coef = Fr(-1) if c == "-" else Fr(1) if c in ("", "+") else Fr(c)
        except ZeroDivisionError:
            raise LookupError("core.hazard.is_not_a_polynomial", part) from None
        power = 0 if mt.group(2) is None else int(mt.group(3)) if mt.group(3) else 1
        if power > 1000:
            raise LookupError("core.hazard.is_not_a_polynomial", part)
        totals[power] = totals.get(power, 0) + coef
    out = [totals.get(k, Fr(0)) for k in range(max(totals) + 1)]
    if all(c == 0 for c in out):
        raise LookupError("core.hazard.the_hazard_is_identically")
    if any(c < 0 for c in out):
        raise LookupError("core.hazard.hazard_coefficients_must_be")
    return out


def test_parse_poly_reads_as_the_term_pattern_does():
    # Random short texts over the pattern's own characters (Unicode blanks
    # and digits among them): parse_poly gives what the pattern as written
    # gives, refusal for refusal.
    alphabet = ["1", "0", "2", "\u0663", "\t", "\u00a0", "\n", " ", ".", "/", "*", "t", "^", "+", "-", "\u2212", "x"]
    rng = random.Random(45)
    for _ in range(20000):
        text = "".join(rng.choice(alphabet) for _ in range(rng.randint(1, 8)))
        try:
            want = ("ok", _parse_poly_as_written(text))
        except LookupError as e:
            want = ("refused", tx(e.args[0]).format(*e.args[1:]))
        except (ValueError, ZeroDivisionError) as e:
            want = (type(e), None)
        try:
            got = ("ok", hazard.parse_poly(text))
        except ValueError as e:
            got = ("refused", str(e)) if want[0] == "refused" else (ValueError, None)
        except ZeroDivisionError:
            got = (ZeroDivisionError, None)
        assert got == want, repr(text)


def test_parse_poly_refuses_non_text():
    with pytest.raises(TypeError):
        hazard.parse_poly(3)


# ------------------------------------------------- integrate, evaluate, text


def test_integrate_poly():
    assert hazard.integrate_poly([3, 1, 2]) == [0, 3, Fr(1, 2), Fr(2, 3)]
    assert hazard.integrate_poly([10, 2, Fr(3, 2)]) == [0, 10, 1, Fr(1, 2)]
    assert hazard.integrate_poly([]) == [0]
    assert all(type(c) is Fr for c in hazard.integrate_poly([1, Fr(1, 3)]))


def test_poly_eval():
    c = [0, 13, Fr(3, 2), Fr(7, 6)]
    assert hazard.poly_eval(c, 0.1) == pytest.approx(13 * 0.1 + 1.5 * 0.01 + (7 / 6) * 0.001, rel=1e-15)
    assert hazard.poly_eval(c, 0.0) == 0.0
    assert hazard.poly_eval([5], 123.4) == 5.0
    assert hazard.poly_eval([], 2.0) == 0.0
    assert math.isnan(hazard.poly_eval([0, 1], math.nan))
    assert hazard.poly_eval([1], math.nan) == 1.0  # t**0 is 1 for every t
    with pytest.raises(OverflowError):
        hazard.poly_eval([0, 0, 1], 1e200)  # Python's float power overflows


def test_coefficients_convert_correctly_rounded():
    # Each coefficient becomes the double Fraction.__float__ gives (correctly
    # rounded, ties to even), also for huge, tiny and subnormal values.
    rnd = random.Random(7)
    cases = [Fr(1, 3), Fr(2, 3), Fr(-7, 6), Fr(2**53 + 1), Fr(2**54 + 3), Fr(1, 10**320), Fr(3, 10**323),
             Fr(1, 10**400), Fr(-1, 10**400), Fr(2**1024 - 2**970, 1), Fr(10**308 * 17, 10)]
    for _ in range(400):
        n = rnd.getrandbits(rnd.randint(1, 1200)) * rnd.choice([1, -1])
        d = rnd.getrandbits(rnd.randint(1, 1200)) + 1
        cases.append(Fr(n, d))
    # halfway cases between neighbouring doubles
    for m in (2**53 + 1, 2**53 + 3):
        cases.append(Fr(m, 2))
        cases.append(Fr(m, 2**1100))
    for q in cases:
        try:
            want = float(q)
        except OverflowError:
            with pytest.raises(OverflowError):
                hazard.poly_eval([q], 1.0)
            continue
        got = hazard.poly_eval([q], 1.0)
        assert got == want and math.copysign(1, got) == math.copysign(1, want + 0.0), q


def test_poly_text():
    assert hazard.poly_text([0, 13, Fr(3, 2), Fr(7, 6)]) == "(7/6)t^3 + (3/2)t^2 + 13t"
    assert hazard.poly_text([3, 1, 2]) == "2t^2 + t + 3"
    assert hazard.poly_text([1]) == "1"
    assert hazard.poly_text([Fr(1, 2)]) == "(1/2)"
    assert hazard.poly_text([0, 0, 1]) == "t^2"
    assert hazard.poly_text([0, 0]) == ""
    assert hazard.poly_text([Fr(-3, 4), 0, -2]) == "-2t^2 + (-3/4)"


def test_coefficient_lists_accept_rationals_only():
    assert hazard.integrate_poly([0, 0.5]) == [0, 0, Fr(1, 4)]  # a float is read as its exact value
    with pytest.raises(TypeError):
        hazard.integrate_poly(["1"])
    with pytest.raises(ValueError):
        hazard.poly_text([math.nan])


@pytest.mark.parametrize("kind", [np.float16, np.float32, np.float64, np.int64, np.uint8])
def test_numpy_coefficients_are_the_numbers_they_hold(kind):
    # each read as the exact value of the number it holds (0.1 in float32 is
    # 13421773/134217728, Fraction(float(np.float32(0.1))))
    coeffs = [kind(v) for v in ((3, 0.1, 0.5) if np.issubdtype(kind, np.floating) else (3, 2, 7))]
    plain = [c.item() for c in coeffs]
    assert hazard.integrate_poly(coeffs) == hazard.integrate_poly(plain)
    assert hazard.poly_eval(coeffs, 2.0) == hazard.poly_eval(plain, 2.0)
    assert hazard.poly_text(coeffs) == hazard.poly_text(plain)
    with pytest.raises(ValueError):
        hazard.poly_text([kind(0), np.float32("nan")])


# ---------------------------------------------------------------- systems


def test_series_system_worked_example():
    s = hazard.solve_hazard_system(["2t^2+t+3", "1.5t^2+2t+10"])
    assert s.structure == "series"
    assert s.lambdas == [[3, 1, 2], [10, 2, Fr(3, 2)]]
    assert s.h_series == [0, 13, Fr(3, 2), Fr(7, 6)]
    assert s.formula == tx("core.hazard.r_sys_t_exp") + "(7/6)t^3 + (3/2)t^2 + 13t))"
    # the worked example's figures
    assert s.mttf == pytest.approx(0.075421, abs=1e-6)
    assert s.b10 == pytest.approx(0.008097, abs=1e-6)
    assert s.median == pytest.approx(0.052982, abs=1e-6)
    assert s.reliability(0.1) == pytest.approx(math.exp(-(1.3 + 0.015 + 7 / 6000)), rel=1e-14)
    assert s.reliability(0.1) == pytest.approx(0.268161, abs=1e-6)
    assert s.reliability(0) == 1.0


def test_parallel_system_worked_example():
    s = hazard.solve_hazard_system(["2t^2+t+3", "1.5t^2+2t+10"], "parallel")
    assert s.h_series == [] and s.formula == ""
    assert (s.mttf, s.b10, s.median) == pytest.approx((0.310224, 0.071379, 0.247282), abs=1e-6)
    assert s.reliability(0.1) == pytest.approx(0.832508, abs=1e-6)
    assert s.reliability(0.0) == 1.0


@pytest.mark.parametrize("structure", ["series", "parallel"])
def test_single_unit_hazard(structure):
    s = hazard.solve_hazard_system(["1"], structure)
    assert s.mttf == pytest.approx(1.0, abs=1e-9)
    assert s.b10 == pytest.approx(-math.log(0.9), abs=1e-10)
    assert s.median == pytest.approx(math.log(2), abs=1e-10)
    if structure == "series":
        assert s.h_series == [0, 1] and s.formula.endswith("t))")


def test_two_unit_hazards_in_parallel():
    s = hazard.solve_hazard_system(["1", "1"], "parallel")
    # 1 - (1 - e^-t)^2 = 2e^-t - e^-2t: MTTF 1.5, R = 0.9 and 0.5 in closed form
    assert s.mttf == pytest.approx(1.5, abs=1e-9)
    assert s.b10 == pytest.approx(-math.log(1 - math.sqrt(0.1)), abs=1e-10)
    assert s.median == pytest.approx(-math.log(1 - math.sqrt(0.5)), abs=1e-10)


def test_system_refusals_in_order():
    for bad in ("Series", "", None):
        with refused("core.hazard.structure_must_be_series"):
            hazard.solve_hazard_system([], bad)
    with refused("core.hazard.need_at_least_one"):
        hazard.solve_hazard_system([], "parallel")
    with refused("core.hazard.is_not_a_polynomial", "x"):
        hazard.solve_hazard_system(["2t", "x", "-1"])
    with pytest.raises(TypeError):
        hazard.solve_hazard_system("2t")


def _rate(r):
    """A constant hazard rate as the grammar writes it (a fraction, no exponent)."""
    q = Fr(r).limit_denominator(10**40)
    return f"{q.numerator}/{q.denominator}"


def _figures(s):
    return s.mttf, s.b10, s.median


# Constant rates from 1e-12 to 1e9 per hour and a wear-out law with a
# median of 1.3e-4 h: the figures are properties of the law, whatever scale
# its hours have. The bracket [1e-12, 1e6] held no B10 for 1e-11 (the root
# finder's bare words) and QAGI's map (1 - x)/x gave an MTTF of -1.0 at 1e-6
# and 0.0 for the wear-out law.
LN2, LN09 = math.log(2.0), -math.log(0.9)
SYSTEMS = [
    *[([_rate(lam)], "series", (1 / lam, LN09 / lam, LN2 / lam)) for lam in (1e-12, 1e-9, 1e-6, 1e-3, 1e3, 1e9)],
    *[([_rate(lam)] * 2, "parallel",
       (1.5 / lam, -math.log(1 - math.sqrt(0.1)) / lam, -math.log(1 - math.sqrt(0.5)) / lam)) for lam in (1e-9, 1e6)],
    ([_rate(1e-9), _rate(2e-9)], "series", (1 / 3e-9, LN09 / 3e-9, LN2 / 3e-9)),
    # H = (1e24/6) t^6: a Weibull law of shape 6 and scale (6e-24)^(1/6)
    (["1000000000000000000000000t^5"], "series",
     tuple(6e-24 ** (1 / 6) * x for x in (math.gamma(7 / 6), LN09 ** (1 / 6), LN2 ** (1 / 6)))),
    # H = 1e-16 t^2: a Weibull law of shape 2 and scale 1e8
    ([_rate(2e-16) + "t"], "series", tuple(1e8 * x for x in (math.sqrt(math.pi) / 2, math.sqrt(LN09), math.sqrt(LN2)))),
]


@pytest.mark.parametrize("texts, structure, expected", SYSTEMS)
def test_system_figures_at_any_time_scale(texts, structure, expected):
    with warnings.catch_warnings():
        warnings.simplefilter("error")  # the quadrature reaches its targets
        s = hazard.solve_hazard_system(texts, structure)
    assert _figures(s) == pytest.approx(expected, rel=1e-9, abs=0)


def test_system_figures_at_the_ends_of_the_floats():
    # a rate that rounds to 0 as a float never lets R fall: the limits
    assert _figures(hazard.solve_hazard_system(["1/1" + "0" * 330])) == (math.inf,) * 3
    # a rate past the floats has no figure of its own
    with refused("core.hazard.coefficient_beyond_floats", 1, Fr(10**330)):
        hazard.solve_hazard_system(["1" + "0" * 330])


def test_hazard_system_record():
    cls = hazard.HazardSystem
    assert dataclasses.is_dataclass(cls) and cls.__module__ == "quorvel.core.hazard"
    assert [f.name for f in dataclasses.fields(cls)] == [
        "structure", "lambdas", "h_series", "formula", "mttf", "b10", "median"]
    a, b = cls("series", [[1]]), cls("series", [[1]])
    assert a == b and a.h_series == [] and a.h_series is not b.h_series
    assert (a.formula, a.mttf, a.b10, a.median) == ("", 0.0, 0.0, 0.0)
    # reliability reads structure and lambdas at every call
    assert a.reliability(2.0) == pytest.approx(math.exp(-2.0), rel=1e-15)
    a.lambdas = [[1], [Fr(1, 2)]]
    assert a.reliability(2.0) == pytest.approx(math.exp(-3.0), rel=1e-15)
    a.structure = "anything else"
    assert a.reliability(2.0) == pytest.approx(1 - (1 - math.exp(-2)) * (1 - math.exp(-1)), rel=1e-15)
