"""Capacitors (section 10.1), connectors (section 15.1) and printed circuit
boards (section 16.1): rates and factors recomputed from the table files
read with the csv module, band edges, warnings, and the refusals that keep a
non-number out of a returned rate."""
import math

import pytest

import predict_data as pdata
from quorvel.core.predict.engine import PART_STRESS, Part, sig3
from quorvel.core.predict.standards import tulmar
from quorvel.text import tx
from tulmar_helpers import (  # noqa: F401 (std is a fixture)
    K, check_product, first_cell, named, outside, pie, piq, refused, std, unusable, warning,
)


def arrhenius(ea, t):
    return math.exp(((-ea) / K) * (1.0 / (t + 273.0) - 1.0 / 298.0))


# ---- capacitors ----

CAPS = pdata.records("217f_10_1_lb")
PISR = pdata.records("217f_10_1_pisr")


def capacitor(style, c=1.0, s=0.5, cr=None, quality="M", ref="C1"):
    values = {"capacitance": c, "stress": s}
    if cr is not None:
        values["series_resistance"] = cr
    return Part(ref=ref, method=PART_STRESS, category="capacitor", style=style, quality=quality, values=values)


def reference_pisr(cr):
    if cr == 0:
        return tulmar.num(PISR[-1]["pisr"])
    for r in PISR:
        lo = float(r["cr_above"]) if r["cr_above"] else None
        hi = float(r["cr_to"]) if r["cr_to"] else None
        if (lo is None or cr > lo) and (hi is None or cr <= hi):
            return tulmar.num(r["pisr"])
    raise LookupError(cr)


def capacitor_factors(style, c, s, cr, temp, quality, env):
    r = next(x for x in CAPS if x["style"] == style)
    ea = pdata.floats("217f_10_1_pit", "ea.column_" + r["pit_column"])[0]
    pic = pdata.floats("217f_10_1_pic", "pic.column_" + r["pic_column"])[0]
    a, b = pdata.floats("217f_10_1_piv", "piv.column_" + r["piv_column"])
    pi_sr = 1.0 if r["pisr"] == "1" else reference_pisr(cr)
    return [("λb", tulmar.num(r["lambda_b"])), ("πT", arrhenius(ea, temp)), ("πC", c ** pic),
            ("πV", (s / a) ** b + 1.0), ("πSR", pi_sr), ("πQ", piq("217f_10_1_piq", quality)),
            ("πE", pie("217f_10_1_pie", env))]


def resistance_edges():
    """CR values on every band edge of the pi-SR table, and 0."""
    edges = {0.0}
    for r in PISR:
        for k in ("cr_above", "cr_to"):
            if r[k]:
                edges.add(float(r[k]))
    return sorted(edges) + [5.0]


@pytest.mark.parametrize("style", [r["style"] for r in CAPS])
@pytest.mark.parametrize("cr", resistance_edges())
def test_capacitors_against_the_tables(std, style, cr):
    got = std.compute(capacitor(style, 22.0, 0.6, cr, "S"), "GM", 85.0)
    check_product(got, capacitor_factors(style, 22.0, 0.6, cr, 85.0, "S", "GM"))


def test_resistance_band_edges(std):
    at = lambda cr: dict(std.compute(capacitor("CSR", cr=cr), "GB", 25.0)[1])["πSR"]  # noqa: E731
    # 0 takes the last row, which the band rule would not find (its lower edge is 0, open).
    assert PISR[-1]["cr_above"] == "0" and at(0) == tulmar.num(PISR[-1]["pisr"])
    for i, r in enumerate(PISR):
        if r["cr_to"]:
            assert at(float(r["cr_to"])) == tulmar.num(r["pisr"])          # on its upper edge: inside
        if r["cr_above"] and float(r["cr_above"]) > 0:
            assert at(float(r["cr_above"])) != tulmar.num(r["pisr"])       # on its lower edge: outside
            assert at(float(r["cr_above"])) == tulmar.num(PISR[i + 1]["pisr"])


def test_styles_without_the_resistance_factor_never_read_it(std):
    for style in [r["style"] for r in CAPS if r["pisr"] == "1"]:
        for cr in (None, "", "abc", -5, math.nan):
            got = std.compute(capacitor(style, cr=cr), "GB", 25.0)
            assert dict(got[1])["πSR"] == 1.0 and len(got[1]) == 7


@pytest.mark.parametrize("c,s,temp,warned", [
    (1e-06, 0.5, 25.0, []), (120000.0, 0.5, 25.0, []), (1.0, 0.1, 25.0, []), (1.0, 1.0, 25.0, []),
    (1.0, 0.5, 20.0, []), (1.0, 0.5, 125.0, []), (9e-07, 0.5, 25.0, ["πC"]), (130000.0, 0.09, 25.0, ["πC", "πV"]),
    (0.0, 0.0, 140.0, ["πT", "πC", "πV"]),
])
def test_capacitor_printed_bounds(std, c, s, temp, warned):
    got = std.compute(capacitor("CWR", c, s, 0.3), "GB", temp)
    check_product(got, capacitor_factors("CWR", c, s, 0.3, temp, "M", "GB"), [warning("C1", f) for f in warned])
    if c == 0.0:
        assert got[0] == 0.0 and dict(got[1])["πV"] == 1.0


@pytest.mark.parametrize("s", [1.0000001, -0.01, math.nan, "inf"])
def test_capacitor_stress_outside_the_unit_interval_is_refused(std, s):
    part = capacitor("CK", s=s)
    assert refused(std.compute, part, "GB", 25.0) == ("E-RP-01", tx("rp.err.stress_range").format(
        s=format(float(s), "g"), ref="C1"))


def test_capacitor_refusals_in_step_order(std):
    for part, field in [(capacitor("ck"), "style"), (capacitor("CK", c="1 uF"), "capacitance"),
                        (capacitor("CK", s="half"), "stress"), (capacitor("CSR"), "series_resistance"),
                        (capacitor("CK", quality="m"), "quality")]:
        assert refused(std.compute, part, "GB", 25.0) == named(std, part, field)
    assert refused(std.compute, capacitor("CK", c=-1), "GB", 151.0)[0] == "E-RP-02"


# ---- connectors ----

PIK = pdata.records("217f_15_1_pik")
EA_CONNECTOR = pdata.floats("217f_15_1_pit", "ea")[0]


def connector(type_, mating, quality="Lower", ref="J1"):
    return Part(ref=ref, method=PART_STRESS, category="connector", type=type_, quality=quality,
                values={"mating": mating})


def reference_pik(m):
    if m == 0:
        return tulmar.num(PIK[0]["pik"])
    for r in PIK:
        lo = float(r["cycles_above"]) if r["cycles_above"] else None
        hi = float(r["cycles_to"]) if r["cycles_to"] else None
        if (lo is None or m > lo) and (hi is None or m <= hi):
            return tulmar.num(r["pik"])
    raise LookupError(m)


def mating_edges():
    edges = {0.0}
    for r in PIK:
        for k in ("cycles_above", "cycles_to"):
            if r[k]:
                edges.add(float(r[k]))
    return sorted(edges) + [1e6]


@pytest.mark.parametrize("type_", pdata.column("217f_15_1_lb", "description"))
@pytest.mark.parametrize("m", mating_edges())
def test_connectors_against_the_tables(std, type_, m):
    got = std.compute(connector(type_, m), "NS", 60.0)
    lb = tulmar.num(first_cell("217f_15_1_lb", "description", type_, "lambda_b"))
    check_product(got, [("λb", lb), ("πT", arrhenius(EA_CONNECTOR, 60.0)), ("πK", reference_pik(m)),
                        ("πQ", piq("217f_15_1_piq", "Lower")), ("πE", pie("217f_15_1_pie", "NS"))])


def test_mating_band_edges(std):
    at = lambda m: dict(std.compute(connector("Power", m), "GB", 25.0)[1])["πK"]  # noqa: E731
    assert PIK[0]["cycles_above"] == "0" and at(0) == tulmar.num(PIK[0]["pik"])
    for i, r in enumerate(PIK):
        if r["cycles_to"]:
            assert at(float(r["cycles_to"])) == tulmar.num(r["pik"])
        if r["cycles_above"] and float(r["cycles_above"]) > 0:
            assert at(float(r["cycles_above"])) == tulmar.num(PIK[i - 1]["pik"])


def test_connector_temperature_and_refusals(std):
    assert std.compute(connector("Power", 1), "GB", 220.0)[3] == [warning("J1", "πT")]
    assert refused(std.compute, connector("Power", 1), "GB", 251.0)[0] == "E-RP-02"
    for part, field in [(connector("power", 1), "type"), (connector("Power", "often"), "mating"),
                        (connector("Power", 1, quality="x"), "quality")]:
        assert refused(std.compute, part, "GB", 25.0) == named(std, part, field)


# ---- boards ----

BOARDS = pdata.records("217f_16_1_lb")
PTH, OTHER = BOARDS[0]["technology"], BOARDS[1]["technology"]
A_C, B_C, LO_P, HI_P = pdata.floats("217f_16_1_lb", "pic")


def board(type_, n1, n2, planes=None, quality="Lower", ref="B1"):
    values = {"holes_wave": n1, "holes_hand": n2}
    if planes is not None:
        values["planes"] = planes
    return Part(ref=ref, method=PART_STRESS, category="pcb", type=type_, quality=quality, values=values)


def board_expected(type_, n1, n2, planes, quality, env):
    lb = tulmar.num(first_cell("217f_16_1_lb", "technology", type_, "lambda_b"))
    pi_c = 1.0 if type_ != PTH or planes <= LO_P else A_C * planes ** B_C
    pi_q, pi_e = piq("217f_16_1_piq", quality), pie("217f_16_1_pie", env)
    lam = ((lb * (n1 * pi_c + n2 * (pi_c + 13.0))) * pi_q) * pi_e
    return lam, [("λb", lb), ("N1", float(n1)), ("N2", float(n2)), ("πC", pi_c), ("πQ", pi_q), ("πE", pi_e)]


@pytest.mark.parametrize("type_,n1,n2,planes,warned", [
    (PTH, 120, 4, LO_P, []), (PTH, 120, 4, LO_P + 0.5, []), (PTH, 120, 4, 7, []), (PTH, 120, 4, HI_P, []),
    (PTH, 120, 4, HI_P + 1, ["πC"]), (PTH, 0, 0, 6, []), (PTH, 1234567, 2.5, 3, []),
    (OTHER, 50, 3, None, []), (OTHER, 50, 3, "abc", []), (OTHER, 50, 3, -4, []),
])
def test_boards_against_the_tables(std, type_, n1, n2, planes, warned):
    got = std.compute(board(type_, n1, n2, planes), "AIF", 1e9)   # no temperature factor: temp unused
    p = planes if type_ == PTH else 0
    lam, factors = board_expected(type_, n1, n2, p, "Lower", "AIF")
    assert abs(got[0] - lam) <= math.ulp(lam) and got[1] == factors
    f = dict(factors)
    assert got[2] == (f"λb {sig3(f['λb'])} × [N1 {format(float(n1), 'g')} × πC {sig3(f['πC'])} + N2 "
                      f"{format(float(n2), 'g')} × (πC + 13)] × πQ {sig3(f['πQ'])} × πE {sig3(f['πE'])}")
    assert got[3] == [warning("B1", w) for w in warned]


def test_board_figures(std):
    got = std.compute(board(PTH, 120, 0, LO_P), "GB", None)
    assert "[N1 120 × πC" in got[2] and got[1][1] == ("N1", 120.0) and got[1][3] == ("πC", 1.0)
    assert "N1 1.23457e+06" in std.compute(board(PTH, 1234567, 0, 3), "GB", None)[2]
    assert std.compute(board(PTH, 0, 0, 3), "GB", None)[0] == 0.0
    # N2 alone with πC = 1.0 contributes N2 × 14 × λb × πQ × πE; the rate is
    # not the product of the factor list.
    lam, factors = board_expected(OTHER, 0, 7, 0, "Lower", "GB")
    got = std.compute(board(OTHER, 0, 7), "GB", None)
    f = dict(factors)
    assert got[0] == pytest.approx(7 * 14 * f["λb"] * f["πQ"] * f["πE"], rel=1e-15)
    assert got[0] != math.prod(v for _, v in got[1])


def test_board_refusals_in_step_order(std):
    for part, field in [(board("pth", 1, 1, 3), "type"), (board(PTH, "x", "y", 3), "holes_wave"),
                        (board(PTH, 1, "y", 3), "holes_hand"), (board(PTH, 1, 1, "four"), "planes"),
                        (board(PTH, 1, 1, 3, quality="lower"), "quality")]:
        # The model itself, past the up-front check that names every missing field.
        assert refused(std._m16_1, part, "GB", 25.0) == named(std, part, field)


# ---- refusals that keep a non-number out of a returned rate ----

@pytest.mark.parametrize("make,field", [
    (lambda v: capacitor("CK", c=v), "capacitance"),
    (lambda v: capacitor("CSR", cr=v), "series_resistance"),
    (lambda v: connector("Power", v), "mating"),
    (lambda v: board(PTH, v, 1, 3), "holes_wave"),
    (lambda v: board(PTH, 1, v, 3), "holes_hand"),
    (lambda v: board(PTH, 1, 1, v), "planes"),
])
@pytest.mark.parametrize("value", [-1, -1e-9, math.nan, math.inf, "-inf", 10**400])
def test_sizes_and_counts_that_are_negative_or_not_finite_are_refused(std, make, field, value):
    part = make(value)
    assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, field)


def test_zero_sizes_and_counts_are_computed(std):
    assert std.compute(capacitor("CK", c=0), "GB", 25.0)[0] == 0.0
    assert dict(std.compute(capacitor("CSR", cr=0), "GB", 25.0)[1])["πSR"] == tulmar.num(PISR[-1]["pisr"])
    assert dict(std.compute(connector("Power", 0), "GB", 25.0)[1])["πK"] == tulmar.num(PIK[0]["pik"])
    assert std.compute(board(PTH, 0, 0, 0), "GB", 25.0)[0] == 0.0


def test_values_between_printed_bands_are_refused(std, tmp_path):
    other = tulmar.load(pdata.copy_folder(tmp_path, {
        "217f_10_1_pisr": lambda s: s.replace("0.4,0.6,1.3\n", ""),
        "217f_15_1_pik": lambda s: s.replace(".5,5,2.0\n", ""),
    }))
    # the value was given: it lies outside the table's bands, it is not missing
    part = capacitor("CSR", cr=0.5)
    assert refused(other.compute, part, "GB", 25.0) == outside(other, part, "series_resistance", 0.5,
                                                               "217f_10_1_pisr")
    part = connector("Power", 1.0)
    assert refused(other.compute, part, "GB", 25.0) == outside(other, part, "mating", 1.0, "217f_15_1_pik")
