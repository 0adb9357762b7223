"""The expression pipeline: normalisation, whitelist, node limit, constant-fold gate, sympy build, lam_num."""
import ast
import math
import re
import time

import numpy as np
import pytest
import sympy as sp

from quorvel.core import hazard
from quorvel.text import tx


def token_refused(token):
    text = tx("core.hazard.expression_rejected_token_is").format(token=token)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def constant_refused(subtree):
    text = tx("core.hazard.expression_rejected_constant_expression").format(subtree)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def arity(fn, n):
    return tx("core.hazard.with_arguments").format(fn, n)


@pytest.mark.parametrize(
    ("typed", "normalised"),
    [
        ("3t", "3*t"),
        ("2(t+1)", "2*(t+1)"),
        ("2exp(t)", "2*exp(t)"),
        ("2pi", "2*pi"),
        ("2 t", "2*t"),
        ("(t+1)(t+2)", "(t+1)*(t+2)"),
        ("2(t+1)(t+2)", "2*(t+1)*(t+2)"),
        ("t\u00b2", "t**2"),
        ("t\u00b3", "t**3"),
        ("t^2", "t**2"),
        ("3t\u00b2", "3*t**2"),
        ("2\u00d7t", "2*t"),
        ("t\u00f72", "t/2"),
        ("\u2212t", "-t"),
        ("\u221a(t)", "sqrt(t)"),
        ("\u221at", "\u221at"),
        ("0x10", "0x10"),
        ("1e3", "1e3"),
        ("1_000", "1_000"),
        ("0x10t", "0x10*t"),
        ("1e3t", "1e3*t"),
        ("2e", "2*e"),
        ("exp(t)", "exp(t)"),
        ("t(2)", "t(2)"),
        ("f2(t)", "f2*(t)"),
        ("1 if t else 2", "1 if t else 2"),
    ],
)
def test_normalisation_table(typed, normalised):
    assert hazard.normalize_expression(typed) == normalised


@pytest.mark.parametrize(
    "text", ["3*t**2 + 2*t", "min(t, 5) + max(1, exp(-t))", "-pi + +e", "log(t)", "sqrt(t-1)", "cos(t)*sin(t)"]
)
def test_whitelist_accepts(text):
    hazard._wl_walk(ast.parse(text, mode="eval"))


@pytest.mark.parametrize(
    ("text", "token"),
    [
        ("exp", "exp"),
        ("t(2)", "t"),
        ("E", "E"),
        ("exp(t, 2)", arity("exp", 2)),
        ("min(t)", arity("min", 1)),
        ("sqrt()", arity("sqrt", 0)),
        ("exp(x=t)", "x="),
        ("math.exp(t)", "math.exp"),
        ("t % 2", "t % 2"),
        ("t // 2", "t // 2"),
        ("not t", "not t"),
        ("~t", "~t"),
        ("True*t", "True"),
        ("2j*t", "2j"),
        ("'a'*t", "'a'"),
        ("t < 1", "t < 1"),
        ("t if t else 1", "t if t else 1"),
        ("(t, 1)", "(t, 1)"),
        ("t[0]", "t[0]"),
        ("foo(bar)", "foo"),
        ("t % foo", "t % foo"),
    ],
)
def test_whitelist_names_the_first_offence(text, token):
    with token_refused(token):
        hazard._wl_walk(ast.parse(text, mode="eval"))


# Hostile texts: each is refused quickly, without anything being evaluated.
HOSTILE = [
    ('__import__("os").system("true")', "core.hazard.expression_rejected_token_is"),
    ("t.__class__", "core.hazard.expression_rejected_token_is"),
    ("exp.__globals__", "core.hazard.expression_rejected_token_is"),
    ("(lambda: 1)()", "core.hazard.expression_rejected_token_is"),
    ("[t for t in (1,)]", "core.hazard.expression_rejected_token_is"),
    ("f'{t}'", "core.hazard.expression_rejected_token_is"),
    ("open('x')", "core.hazard.expression_rejected_token_is"),
    ("exp(*t)", "core.hazard.expression_rejected_token_is"),
    ("exp(**t)", "core.hazard.expression_rejected_token_is"),
    ("1" * 400 + "*t", "core.hazard.expression_rejected_constant_expression"),
    ("9**9**9", "core.hazard.expression_rejected_constant_expression"),
    ("(1/3)**10**8", "core.hazard.expression_rejected_constant_expression"),
    ("2**-(10**300)", "core.hazard.expression_rejected_constant_expression"),
    ("(2*t)**10**300", "core.hazard.expression_rejected_constant_expression"),
    ("(t/3)**10**8", "core.hazard.expression_rejected_constant_expression"),
    ("((2*t)**1000)**1000", "core.hazard.expression_rejected_constant_expression"),
    # sympy cancels t - t and t/t, and turns exp(c*log(x)) into x**c: the build checks its own powers.
    ("2**(10**300 + t - t)", "core.hazard.expression_rejected_constant_expression"),
    ("(3 + t - t)**(10**8*t/t)", "core.hazard.expression_rejected_constant_expression"),
    ("exp(-10**8*log(3))", "core.hazard.expression_rejected_constant_expression"),
    ("exp(10**8*log(2) + t)", "core.hazard.expression_rejected_constant_expression"),
    ("e**(-10**7*log(1.0000001))", "core.hazard.expression_rejected_constant_expression"),
    ("sqrt(exp(2*log(3)))**(10**6)", "core.hazard.expression_rejected_constant_expression"),
    ("-" * 499 + "t", "core.hazard.expression_rejected_too_large.2"),
    ("(" * 240 + "t" + ")" * 240, "core.hazard.expression_rejected_token_is"),
    ("t+" * 300 + "t", "core.hazard.expression_rejected_too_large"),
    ("~" * 499 + "t", "core.hazard.expression_rejected_token_is"),  # too deep to render back to source
    ("-" * 498 + "~t", "core.hazard.expression_rejected_token_is"),
]


@pytest.mark.parametrize(("text", "key"), HOSTILE)
def test_hostile_texts_are_refused_fast(text, key):
    start = time.thread_time()
    with pytest.raises(ValueError) as err:
        hazard.parse_hazard_expression(text)
    assert time.thread_time() - start < 1.0
    head = tx(key).split("{")[0]
    assert str(err.value).startswith(head)


def _normalised_as_written(text):
    """The normalisation's rewrite with the module's own fragments, as one
    plain regular-expression substitution each."""
    for a, b in (("\u00d7", "*"), ("\u00f7", "/"), ("\u2212", "-"), ("\u00b2", "**2"), ("\u00b3", "**3"),
                 ("^", "**"), ("\u221a(", "sqrt(")):
        text = text.replace(a, b)
    text = re.sub(hazard._NUM_LIT + hazard._KEYWORD + tx("core.hazard.t_a_za_z"),
                  lambda m: m.group(0).rstrip() + "*", text)
    return re.sub(r"\)" + hazard._KEYWORD + tx("core.hazard.t_a_za_z.2"), ")*", text)


def test_normalisation_rewrites_as_the_fragments_say():
    # Random short texts of literal pieces, names, blanks and keywords.
    pieces = ["1", "0", "7", "\u0663", "_", ".", "e", "E", "j", "x", "b", "o", "f", "t", "(", ")", " ", "\t",
              "+", "or", "if", "else", "0x", "0b", "0o", "1e5", "2(", ")("]
    rng = np.random.default_rng(45)
    for _ in range(20000):
        text = "".join(rng.choice(pieces, size=int(rng.integers(1, 9))))
        assert hazard.normalize_expression(text) == _normalised_as_written(text), repr(text)


@pytest.mark.parametrize(
    "text",
    ["1" * 40000 + "+", "1_" * 20000 + "+", "1." + "1" * 40000 + "+", "0x" + "1" * 40000 + "+",
     "1e" + "1" * 40000 + "+", "a" + "1" * 40000 + "+"],
)
def test_normalisation_of_long_digit_runs_is_linear(text):
    # A rule that fails at a run's first digit once failed again at every
    # later digit, each time reading to the run's end: 33 s on 40,000 digits.
    start = time.thread_time()
    assert hazard.normalize_expression(text) == text
    assert time.thread_time() - start < 1.0


def test_length_limit_counts_code_points_as_passed():
    ok = "t+t" + " " * 497
    assert len(ok) == 500
    hazard.parse_hazard_expression(ok)
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.hazard.expression_rejected_too_large").format(501))):
        hazard.parse_hazard_expression(ok + " ")
    # 500 code points of superscripts and signs: longer once normalised, still judged as typed.
    wide = "t\u00b2" + " " * 498
    hazard.parse_hazard_expression(wide)


def test_node_limit_sixty_passes_sixty_one_refused():
    sixty = "1+1+1+" + "+".join(["t"] * 13)
    sixty_one = "1+1+" + "+".join(["t"] * 14)
    assert len(list(ast.walk(ast.parse(sixty, mode="eval")))) == 60
    hazard.parse_hazard_expression(sixty)
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.hazard.expression_rejected_too_large.2").format(61))):
        hazard.parse_hazard_expression(sixty_one)


@pytest.mark.parametrize(
    ("text", "token"),
    [(" 2*t", "2*t"), ("", ""), ("t\n+1", "+1"), ("\u221at", "\u221at"), ("t\x00", "t\x00"), ("t +", "t +")],
)
def test_text_that_does_not_parse(text, token):
    with token_refused(token):
        hazard.parse_hazard_expression(text)


def test_blanks_at_the_end_are_harmless():
    lam, t, _ = hazard.parse_hazard_expression("2*t   ")
    assert lam == 2 * t


@pytest.mark.parametrize(
    ("text", "subtree"),
    [
        ("t*(1/0)", "1 / 0"),
        ("9**9**9", "9 ** 9 ** 9"),
        ("1e301*t", "1e+301"),
        ("1e300*10", "1e+300 * 10"),
        ("2**997", "2 ** 997"),
        ("exp(691)", "exp(691)"),
        ("exp(1000)", "exp(1000)"),
        ("sqrt(-1)", "sqrt(-1)"),
        ("log(0)", "log(0)"),
        ("log(-2)", "log(-2)"),
        ("0**-1", "0 ** (-1)"),
        ("(-8)**(1/3)", "(-8) ** (1 / 3)"),
    ],
)
def test_fold_gate_refusals(text, subtree):
    with constant_refused(subtree):
        hazard.parse_hazard_expression(text)


# Exact integers that sympy keeps and numpy cannot take: one beyond int64 as
# a function's argument, one beyond the double range in a product. Their
# numeric hazard fails at every time; refused as bad constants, by name.
@pytest.mark.parametrize(
    ("text", "subtree"),
    [
        ("cos(10**20)+t", "cos(10 ** 20)"),
        ("sin(2**70)*t", "sin(2 ** 70)"),
        ("exp(log(3)*8000 - 8788)*t", "exp(log(3) * 8000 - 8788)"),
        # sympy joins the constant with t into 3**8000*exp(t - 8788):
        # no constant subtree fails alone, the whole expression is named.
        ("exp(log(3)*8000 - 8788 + t)", "exp(log(3) * 8000 - 8788 + t)"),
    ],
)
def test_constants_numpy_cannot_evaluate_are_refused(text, subtree):
    with constant_refused(subtree):
        hazard.parse_hazard_expression(text)
    with constant_refused(subtree):
        hazard.HazardObject.expression(text, 1, sym_mode="off")


def test_large_exact_numbers_numpy_can_take_stay_accepted():
    for text, at_2 in (("min(10**20, t)", 2.0), ("10**30*t", 2e30), ("1/(t-1)", 1.0)):
        _, _, lam_num = hazard.parse_hazard_expression(text)
        assert float(lam_num(2.0)) == at_2


def test_fold_gate_values_and_limits():
    gate = lambda s: hazard._fold_gate(ast.parse(s, mode="eval"))  # noqa: E731
    assert gate("min(1, 2)") == (False, 1.0)
    assert gate("pi") == (False, math.pi)
    assert gate("-t") == (True, None)
    assert gate("2**996") == (False, 2.0**996)  # about 6.7e299, below the 1e300 limit
    assert gate("exp(690)") == (False, math.exp(690))
    assert gate("1e300*t") == (True, None)
    hazard.parse_hazard_expression("sqrt(t-1) + log(t)")


@pytest.mark.parametrize(
    "text",
    ["exp(-t/86400)", "2**(t/1000)", "(t/1000)**2.5 * 0.0025", "exp(7*log(2) + t)", "e**(-t)", "sqrt(2)*t**0.5",
     "(1.0001)**(-1000)*t"],
)
def test_ordinary_powers_stay_accepted(text):
    hazard.parse_hazard_expression(text)


# Exact numbers whose value is harmless in double precision (it underflows)
# but whose integers are too long for Python to print, as lambdify must.
@pytest.mark.parametrize(
    ("text", "subtree"),
    [
        ("(1/3)**10000 + 0.01", "(1 / 3) ** 10000"),
        ("(1/3)**8800 + (1/7)**4000 + t", "(1 / 3) ** 8800 + (1 / 7) ** 4000"),
        ("0.01 + t" + "*1e-300" * 15, "t" + " * 1e-300" * 15),
    ],
)
def test_exact_numbers_too_long_to_print_are_refused(text, subtree):
    with constant_refused(subtree):
        hazard.parse_hazard_expression(text)


def test_long_exact_numbers_below_the_print_limit_stay_accepted():
    # 3**8800 has 4199 decimal digits, under Python's 4300-digit limit.
    lam, t, lam_num = hazard.parse_hazard_expression("(1/3)**8800 + t")
    assert lam == sp.Rational(1, 3**8800) + t
    assert float(lam_num(2.0)) == 2.0


def test_exact_build():
    lam, t, _ = hazard.parse_hazard_expression("0.001*t")
    assert lam == t / 1000 and t.is_positive
    assert hazard.parse_hazard_expression("0.1")[0] == sp.Rational(1, 10)
    assert hazard.parse_hazard_expression("3/4")[0] == sp.Rational(3, 4)
    lam, t, _ = hazard.parse_hazard_expression("1e-5*t")
    assert lam == t / 100000
    lam, t, _ = hazard.parse_hazard_expression("max(t, 1)")
    assert lam == sp.Max(t, 1)
    lam, t, _ = hazard.parse_hazard_expression("2**996")
    assert lam == sp.Integer(2) ** 996


def test_lam_num_shapes_and_values():
    _, _, lam = hazard.parse_hazard_expression("0.002")
    out = lam(np.array([1.0, 2.0, 3.0]))
    assert out.dtype == np.float64 and out.tolist() == [0.002, 0.002, 0.002]
    assert out.flags.writeable
    zero_d = lam(1.0)
    assert zero_d.shape == () and zero_d == 0.002
    _, _, lam = hazard.parse_hazard_expression("0.001*t")
    assert lam(2.0).shape == () and lam(2.0) == 0.002
    grid = np.linspace(0.0, 3.0, 6).reshape(2, 3)
    assert lam(grid).shape == (2, 3)
    _, _, lam = hazard.parse_hazard_expression("1/t")
    with np.errstate(divide="ignore"):
        assert lam(0.0) == np.inf


def test_min_and_max_evaluate_elementwise():
    _, _, lam = hazard.parse_hazard_expression("min(t, 5)")
    t = np.arange(8.0)
    np.testing.assert_array_equal(lam(t), np.minimum(t, 5.0))
    _, _, lam = hazard.parse_hazard_expression("max(1, exp(-t))")
    np.testing.assert_array_equal(lam(t), np.maximum(1.0, np.exp(-t)))
    # sympy flattens nested minima into one Min of three arguments.
    _, _, lam = hazard.parse_hazard_expression("min(t, min(t**2, 5))")
    np.testing.assert_array_equal(lam(t), np.minimum(np.minimum(t, t**2), 5.0))


def test_lam_num_matches_a_direct_formula():
    _, _, lam = hazard.parse_hazard_expression("3t\u00b2 + 2 exp(-t/5) + sqrt(t)")
    t = np.linspace(0.0, 10.0, 101)
    np.testing.assert_allclose(lam(t), 3 * t**2 + 2 * np.exp(-t / 5) + np.sqrt(t), rtol=4e-16, atol=0)


def test_refusal_template_is_fixed_at_import():
    assert hazard._WL_PERMIT == tx("core.hazard.expression_rejected_token_is")
    assert hazard._KEYWORD == tx("core.hazard.t_if_else_lambda")
    assert hazard._WL_FUNCS == ("exp", "log", "sqrt", "sin", "cos", "min", "max")
    with token_refused("x"):
        hazard._e01("x")
