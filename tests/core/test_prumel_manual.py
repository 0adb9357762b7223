"""Manual block models: typed parameters to life models, the survivor-quadratic
law, and the texts that refuse a poorly fitting survivor curve."""
import math

import pytest

import quorvel.core.prumel as p
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + __import__("re").escape(tx(key).format(*fields)) + "$")


# (dist, values, kind, params, shape)
BUILT = [
    ("weibull", [1.5, 1000], "weibull", {"beta": 1.5, "eta": 1000.0}, 1.5),
    ("weibull", ["1.5", " 1000 "], "weibull", {"beta": 1.5, "eta": 1000.0}, 1.5),
    ("exponential", [0.002], "exponential", {"lambda": 0.002}, 1.0),
    ("lindhove", [2, 500, 0], "lindhove", {"beta": 2.0, "eta": 500.0, "gamma": 0.0}, 2.0),
    ("gamma", [2, 300, 99], "gamma", {"k": 2.0, "theta": 300.0}, 2.0),
    ("lognormal", [-3, 0.5], "lognormal", {"mu": -3.0, "sigma": 0.5}, math.nan),
    ("sev", [100, 20], "sev", {"mu": 100.0, "sigma": 20.0}, math.nan),
    ("logistic", [0, 20], "logistic", {"mu": 0.0, "s": 20.0}, math.nan),
    ("nonconst", [0, -1, 100], "nonconst", {"a": 0.0, "b": -1.0, "c": 100.0, "t_stop": 100.0}, 3.0),
]


@pytest.mark.parametrize("dist, values, kind, params, shape", BUILT)
def test_manual_models(dist, values, kind, params, shape):
    m = p.durnop_from_manual(dist, values)
    assert isinstance(m, Durnop)
    assert m.kind == kind and m.params == params and list(m.params) == list(params)
    assert (math.isnan(m.shape) and math.isnan(shape)) or m.shape == shape
    assert m.ci == {} and m.cov is None and m.ci_level == 0.95 and math.isnan(m.loglik)
    assert m.n_units == 0 and m.r_failures == 0


# (dist, values, key); the non-finite rows are read as text, as the block
# editor passes them, and must meet the gate of their family
REFUSED = [
    ("exponential", [0], "core.prumel.must_be_positive"),
    ("exponential", ["nan"], "core.prumel.must_be_positive"),
    ("exponential", ["inf"], "core.prumel.must_be_positive"),
    ("weibull", [1.5, 0], "core.prumel.and_must_be_positive"),
    ("weibull", ["nan", 1000], "core.prumel.and_must_be_positive"),
    ("weibull", [1.5, "inf"], "core.prumel.and_must_be_positive"),
    ("lindhove", [2, 500, -1], "core.prumel.need_and"),
    ("lindhove", [2, 500, "nan"], "core.prumel.need_and"),
    ("lindhove", [2, 500, "inf"], "core.prumel.need_and"),
    ("gamma", [0, 10], "core.prumel.k_and_must_be"),
    ("gamma", [2, "nan"], "core.prumel.k_and_must_be"),
    ("lognormal", [5, 0], "core.prumel.must_be_positive.2"),
    ("lognormal", [5, "nan"], "core.prumel.must_be_positive.2"),
    ("lognormal", ["nan", 1], "core.prumel.must_be_positive.2"),
    ("sev", [5, "-inf"], "core.prumel.must_be_positive.2"),
    ("logistic", [5, 0], "core.prumel.s_must_be_positive"),
    ("logistic", ["inf", 2], "core.prumel.s_must_be_positive"),
    ("genexp", [1, 2], "core.prumel.this_diagram_uses_the"),
]


@pytest.mark.parametrize("dist, values, key", REFUSED)
def test_manual_refusals(dist, values, key):
    with refused(key):
        p.durnop_from_manual(dist, values)


def test_manual_unknown_name_conversion_and_short_lists():
    with refused("core.prumel.unknown_distribution", "Weibull"):
        p.durnop_from_manual("Weibull", [1.5, 1000])
    # the values convert before the name is looked at
    with refused("core.prumel.value_not_a_number", "values[1]", "x"):
        p.durnop_from_manual("nosuch", [1.5, "x"])
    # a list shorter than the family reads: an out-of-range error that says
    # how many entries there are and how many the family reads
    with pytest.raises(IndexError) as info:
        p.durnop_from_manual("lognormal", [1.0])
    assert str(info.value) == tx("core.prumel.too_few_values").format(1, "lognormal", 2)
    with pytest.raises(IndexError) as info:
        p.durnop_from_manual("nonconst", [0, -1])
    assert str(info.value) == tx("core.prumel.too_few_values").format(2, "nonconst", 3)


@pytest.mark.parametrize("values", [{}, {"beta": 1.5, "eta": 1000.0}, {1.5, 1000.0}, "1.5", b"15"])
def test_manual_values_that_are_no_list_are_a_type_error_naming_them(values):
    # a mapping or a set would be read by its keys (an empty one gave IndexError)
    with pytest.raises(TypeError, match=r"^values must be a list of numbers, not "):
        p.durnop_from_manual("weibull", values)
    assert p.durnop_from_manual("weibull", (1.5, "1000")).params == {"beta": 1.5, "eta": 1000.0}


@pytest.mark.parametrize("a, b, c, t_stop", [(0, -1, 100, 100.0), (1, -20, 100, 10.0), (-1, 0, 100, 10.0)])
def test_nonconst_roots(a, b, c, t_stop):
    m = p.nonconst_model(a, b, c)
    assert m.kind == "nonconst" and m.shape == 3.0
    assert m.params == {"a": float(a), "b": float(b), "c": float(c), "t_stop": t_stop}
    # the survivor curve reaches zero there, and the law is 0 from then on
    assert a * t_stop**2 + b * t_stop + c == pytest.approx(0.0, abs=1e-9)
    assert m.reliability(t_stop) == 0.0


@pytest.mark.parametrize(
    "a, b, c, key",
    [
        (1, -1, 100, "core.prumel.the_survivor_curve_never"),
        (0, 0, 100, "core.prumel.the_survivor_curve_never"),
        (0, 1, 100, "core.prumel.b_must_be_the"),
        (1, -1, 0, "core.prumel.c_must_be_survivors"),
        (1, 5, math.nan, "core.prumel.c_must_be_survivors"),
        (1, -1, math.inf, "core.prumel.c_must_be_survivors"),
        # NaN or infinite coefficients are not a curve that never reaches zero
        (math.nan, -1, 100, "core.prumel.survivor_coefficients_not_finite"),
        (0, math.nan, 100, "core.prumel.survivor_coefficients_not_finite"),
        (-math.inf, -1, 100, "core.prumel.survivor_coefficients_not_finite"),
        (0, -math.inf, 100, "core.prumel.survivor_coefficients_not_finite"),
    ],
)
def test_nonconst_refusals(a, b, c, key):
    with refused(key):
        p.nonconst_model(a, b, c)


@pytest.mark.parametrize(
    "x, text",
    [(0.55, "0.550"), (0.5996, "0.5996"), (0.5999996, "0.5999996"), (0.6, "0.600000000000"), (0.7, "0.700000000000")],
)
def test_below_threshold_text(x, text):
    assert p.below_threshold_text(x) == text


def test_below_threshold_text_arguments():
    assert p.below_threshold_text(0.25, threshold=0.3, min_dp=0, max_dp=2) == "0"
    assert p.below_threshold_text(0.2549, threshold=0.255, min_dp=1, max_dp=4) == "0.25"
    assert p.below_threshold_text(0.55, min_dp=5, max_dp=2) == "0.55"
    with refused("core.prumel.decimals_out_of_range", 1100):
        p.below_threshold_text(0.5, max_dp=10**9)
    with refused("core.prumel.decimals_out_of_range", 1100):
        p.below_threshold_text(0.5, min_dp=-1)


def test_r2_refusal_line_and_constants():
    assert p.r2_refusal_line("Fan", 0.5996) == tx("core.prumel.block_the_fitted_survivor").format("Fan", "0.5996", 0.6)
    assert p.R2_MIN == 0.6
    assert list(p._MANUAL_DISTS) == ["exponential", "weibull", "lindhove", "gamma", "lognormal", "sev", "logistic"]
    assert p._MANUAL_DISTS["lindhove"] == (
        tx("core.prumel.shape"),
        tx("core.prumel.scale"),
        tx("core.prumel.failure_free_life"),
    )
    assert p._MANUAL_DISTS["gamma"] == (tx("core.prumel.k_shape"), tx("core.prumel.scale.3"))
