"""The plug-in's cell rule, temperature factors and band lookup."""
import math
import re

import pytest
from hypothesis import given, strategies as st

from quorvel.core.predict.standards import tulmar
from quorvel.core.predict.engine import PredictionError
from quorvel.core.predict.standards.tulmar import _band, num, pi_t, pi_t_a
from quorvel.text import tx

# An independent reading of the cell rule: strip, markers, the text before
# the first "/", then a plain ASCII decimal number read by float().
_DECIMAL = re.compile(r"[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?")


def reference_num(cell):
    text = (cell or "").strip()
    if text in ("", "*", "N/A", "----", "-"):
        return None
    text = text.split("/", 1)[0].strip()
    return float(text) if _DECIMAL.fullmatch(text) else None


@pytest.mark.parametrize("cell,expected", [
    (None, None), ("", None), ("   ", None), ("*", None), ("N/A", None), ("----", None), ("-", None),
    (" 2.5 ", 2.5), ("10.", 10.0), (".0050/Junction", 0.005), (" .0050 / Junction", 0.005),
    ("1,000", None), ("abc/Junction", None), ("/5", None), ("inf", None), ("nan", None), ("-Infinity", None),
    ("1_000", None), ("+3", 3.0), ("-2e-3", -0.002), ("2.5E+2", 250.0), ("1e999", math.inf),
    ("-1e999", -math.inf), ("1e-999", 0.0), ("5e-324", 5e-324), (".", None), ("e5", None), ("1e", None),
    ("--1", None), ("1 2", None), ("\u0661\u0662", None), ("\u00a02.5\u2003", 2.5), ("0x10", None),
])
def test_num(cell, expected):
    got = num(cell)
    assert got == expected and type(got) is type(expected)


@given(st.text(alphabet="0123456789.+-eE/ ,_*NA\u00a0x", max_size=12))
def test_num_matches_the_reference_reading(cell):
    assert num(cell) == reference_num(cell)


def test_num_refuses_what_is_not_a_cell():
    with pytest.raises(TypeError):
        num(5)


def test_temperature_factors_hold_the_figures():
    # Figures stated for the handbook formulas with k = 8.617e-05 eV/K.
    assert pi_t(0.2, 85.0) == 3.6889676908120292
    assert pi_t_a(3091.0, 75.0) == 4.438423800061323
    for ea in (0.0, 0.1, 0.35, 1.2):
        assert pi_t(ea, 25.0) == 1.0
    for t in (-55.0, 0.0, 85.0, 175.0):
        assert pi_t(0.0, t) == 1.0
    assert pi_t_a(3091.0, 25.0) == 1.0
    assert tulmar.K_BOLTZMANN == 8.617e-05


@pytest.mark.parametrize("ea,t", [(0.2, 85.0), (0.65, 150.0), (0.08, -40.0), (1.1, 5.5)])
def test_pi_t_follows_the_stated_order_of_operations(ea, t):
    x = (-ea) / 8.617e-05
    d = 1.0 / (t + 273.0) - 0.003355704697986577
    assert pi_t(ea, t) == math.exp(x * d)
    assert pi_t_a(ea * 1e4, t) == math.exp((-ea * 1e4) * d)


def test_pi_t_reads_the_module_constant_at_each_call(monkeypatch):
    monkeypatch.setattr(tulmar, "K_BOLTZMANN", 8.617333262e-05)
    assert pi_t(0.2, 85.0) == math.exp((-0.2 / 8.617333262e-05) * (1.0 / 358.0 - 0.003355704697986577))


@pytest.mark.parametrize("factor,constant,t", [
    (pi_t, 0.2, -273.0),        # absolute zero in the handbook's kelvin: a zero divisor
    (pi_t_a, 3091.0, -273.0),
    (pi_t, 0.2, -273.15),       # below it: exp(x * d) overflows
    (pi_t_a, 3091.0, -273.15),
    (pi_t, 0.2, -1e300),
    (pi_t, 0.2, math.nan),
    (pi_t, 1e4, 1000.0),        # an activation energy whose factor overflows
    (pi_t, math.inf, 85.0),
    (pi_t_a, -1e6, -272.0),
])
def test_temperature_factors_without_a_finite_value_are_refused(factor, constant, t):
    with pytest.raises(PredictionError) as err:
        factor(constant, t)
    assert err.value.code == "E-RP-03"
    assert str(err.value) == tx("rp.err.temperature_factor").format(t=t, c=constant)


def test_temperature_factors_just_above_absolute_zero_are_computed():
    # exp(-0.2 / k * (1/0.5 - 1/298)): an underflow to zero is a value, not a refusal
    assert pi_t(0.2, -272.5) == 0.0
    assert pi_t(-0.001, -272.5) == math.exp((0.001 / 8.617e-05) * (1.0 / 0.5 - 0.003355704697986577))


EDGE_TO_EDGE = [
    {"name": "a", "lo": "", "hi": "10"},
    {"name": "b", "lo": "10", "hi": "20"},
    {"name": "c", "lo": "15", "hi": "30"},
    {"name": "d", "lo": "30", "hi": "40"},
]
OPEN_TOP = EDGE_TO_EDGE[:2] + [{"name": "e", "lo": "20", "hi": ""}]


@pytest.mark.parametrize("rows,value,expected", [
    (EDGE_TO_EDGE, 10.0, "a"),      # on a row's upper edge: that row
    (EDGE_TO_EDGE, 10.000001, "b"),
    (EDGE_TO_EDGE, 30.0, "c"),      # on d's lower edge: the row before
    (EDGE_TO_EDGE, 0.0, "a"),       # a blank lower edge admits 0 ...
    (EDGE_TO_EDGE, -1e9, "a"),      # ... and negative values
    (EDGE_TO_EDGE, 17.0, "b"),      # overlapping bands: the earlier row
    (EDGE_TO_EDGE, 40.0, "d"),
    (EDGE_TO_EDGE, 40.5, None),     # above every band
    (EDGE_TO_EDGE, math.nan, None),
    (OPEN_TOP, 1e300, "e"),         # a blank upper edge admits every value above
    (OPEN_TOP, 20.0, "b"),
    ([{"name": "f", "lo": "N/A", "hi": "5"}], -3.0, "f"),
    ([{"name": "g", "lo": "1", "hi": "2"}, {"name": "h", "lo": "", "hi": ""}], 7, "h"),
])
def test_band(rows, value, expected):
    row = _band(value, rows, "lo", "hi")
    assert (row["name"] if row is not None else None) == expected
    if row is not None:
        assert any(row is r for r in rows)


def test_band_reads_both_key_cells_of_every_row_it_tries():
    rows = [{"lo": "", "hi": "10"}, {"lo": "10"}]
    assert _band(5.0, rows, "lo", "hi") is rows[0]
    with pytest.raises(KeyError):
        _band(50.0, rows, "lo", "hi")
    with pytest.raises(KeyError):
        _band(50.0, [{"hi": "10"}], "lo", "hi")
