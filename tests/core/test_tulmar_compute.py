"""Failure-rate computation: the parts-count method, the learning factor,
the factor chain, the section 5.1 microcircuit model, and the refusals that
keep a non-number out of a returned rate. Expected figures are recomputed
from the table files read with the csv module."""
import itertools
import math

import pytest

import predict_data as pdata
from quorvel.core.predict.engine import PART_STRESS, PARTS_COUNT, Part, sig3
from quorvel.core.predict.standards import tulmar
from tulmar_helpers import K, first_cell, named, outside, pie, piq, refused, std, unusable, warning  # noqa: F401 (std is a fixture)


def within_ulp(got, expected):
    return abs(got - expected) <= math.ulp(expected)


# ---- parts count ----

LG = pdata.records("217f_A_lg")
APIQ = pdata.records("217f_A_piq")
PIL = pdata.floats("217f_5_1_piq", "pil")


def reference_pi_l(years):
    a, b, c, ycap = PIL
    if years in (None, ""):
        return 1.0
    y = float(years)
    return 1.0 if y >= ycap else a * math.exp(b - c * y)


def parts_count_cases():
    """(family, type, style, quality, env, years) for every first-matching
    rate row, every numbered quality (or one for unnumbered families) and three
    environments."""
    seen = set()
    for r in LG:
        key = (r["family"], r["part_type"], r["style"])
        if key in seen:
            continue
        seen.add(key)
        levels = [q["quality"] for q in APIQ if q["family"] == r["family"] and tulmar.num(q["piq"]) is not None]
        for quality, env in itertools.product(levels or ["anything"], ["GB", "NS", "CL"]):
            yield key + (quality, env, 1.5 if r["family"] == "microcircuit" else None)


@pytest.mark.parametrize("family,type_,style,quality,env,years", list(parts_count_cases()))
def test_parts_count_against_the_tables(std, family, type_, style, quality, env, years):
    part = Part(ref="P1", method=PARTS_COUNT, category=family, type=type_, style=style, quality=quality,
                values={} if years is None else {"years": years})
    row = next(r for r in LG if (r["family"], r["part_type"], r["style"]) == (family, type_, style))
    lambda_g = tulmar.num(row[env])
    if lambda_g is None:
        assert refused(std.compute, part, env, None) == named(std, part, f"λg ({env})")
        return
    levels = [q for q in APIQ if q["family"] == family and tulmar.num(q["piq"]) is not None]
    pi_q = tulmar.num(next(q["piq"] for q in levels if q["quality"] == quality)) if levels else 1.0
    factors = [("λg", lambda_g), ("πQ", pi_q)]
    expected = lambda_g * pi_q
    if family == "microcircuit":
        factors.append(("πL", reference_pi_l(years)))
        expected *= factors[-1][1]
    chain = " × ".join(f"{n} {sig3(v)}" for n, v in factors)
    for temp in (None, 25.0, 1e9):
        assert std.compute(part, env, temp) == (expected, factors, chain, [])


@pytest.mark.parametrize("years,expected", [
    (None, 1.0), ("", 1.0), (0, 2.106), (1, 1.484), (1.99, 1.0495), (2, 1.0), ("2", 1.0), (3, 1.0), (-1, 2.989),
])
def test_learning_factor(std, years, expected):
    # Figures: 0.01 exp(5.35 - 0.35 Y) at Y = 0, 1, 1.99 (and -1, computed by the same
    # formula: 0.01 exp(5.70) = 2.989); exactly 1.0 from Y = 2.
    got = std._pi_l(Part(values={"years": years}))
    assert got == reference_pi_l(years)
    assert got == pytest.approx(expected, rel=5e-4)
    if expected == 1.0:
        assert got == 1.0


def test_parts_count_edge_cases(std):
    pc = lambda **kw: Part(ref="P2", method=PARTS_COUNT, **kw)  # noqa: E731
    # A typed style takes the rate of its own row.
    rn = std.compute(pc(category="resistor", type="Fixed Film", style="RN", quality="M"), "GB", None)
    assert rn[1][0] == ("λg", tulmar.num(LG[3]["GB"])) and LG[3]["style"] == "RN"
    # A family printing no pi-Q number takes 1.0, whatever the quality says.
    for fam, typ in (("inductor", "Fixed Coil"), ("switch", "Toggle")):
        for q in ("", "MIL-SPEC", "junk"):
            assert std.compute(pc(category=fam, type=typ, quality=q), "GB", None)[1][1] == ("πQ", 1.0)
    # A quality the family prints without a number is refused naming it.
    part = pc(category="microcircuit", type="Linear", quality="Commercial")
    assert refused(std.compute, part, "GB", None) == named(std, part, "quality")
    # A style the rows of the type do not name, or a blank style where every
    # row names one, is refused naming the type.
    for typ, style in (("Fixed Film", ""), ("Wirewound", "RN"), ("Fixed Film", "rn")):
        part = pc(category="resistor", type=typ, style=style, quality="M")
        assert refused(std.compute, part, "GB", None) == named(std, part, "type")
    # Microcircuits carry three factors, the others two.
    assert len(std.compute(pc(category="microcircuit", type="Linear", quality="B"), "GB", None)[1]) == 3


@pytest.mark.parametrize("category", ["", "inductor"])
def test_a_part_stress_part_outside_the_seven_sections_is_refused_naming_the_category(std, category):
    part = Part(ref="X9", method=PART_STRESS, category=category, type="t", quality="q")
    assert refused(std.compute, part, "GB", 25.0) == named(std, part, "category")


def test_chain():
    assert tulmar.Tulmar._chain([("λg", 0.0012345), ("πQ", 2.0)]) == "λg " + sig3(0.0012345) + " × πQ " + sig3(2.0)
    assert tulmar.Tulmar._chain([]) == ""


# ---- section 5.1 ----

EA = pdata.records("217f_5_1_ea")
C1 = pdata.records("217f_5_1_c1")
C2_COLUMNS, C2_ROWS, C2_META = pdata.read("217f_5_1_c2")


def reference_c1(type_row, gates):
    upper = 0.0
    for r in C1:
        if (r["technology"], r["kind"]) != (type_row["technology"], type_row["kind"]):
            continue
        lo = upper + 1 if r["from"] == "" else float(r["from"].replace(",", ""))
        upper = float(r["to"].replace(",", ""))
        if lo <= gates <= upper:
            return float(r["c1"])
    return None


def reference_m5_1(type_, gates, pins, package, quality, env, temp, years=None):
    type_row = next(r for r in EA if r["type"] == type_)
    c1 = reference_c1(type_row, gates)
    pi_t = 0.1 * math.exp((-float(type_row["ea"]) / K) * (1.0 / (temp + 273.0) - 1.0 / 298.0))
    a, b = [float(x) for x in C2_META["c2." + package].replace(",", " ").split()]
    c2 = a * pins ** b
    pi_e, pi_q, pi_l = pie("217f_5_1_pie", env), piq("217f_5_1_piq", quality), reference_pi_l(years)
    return (c1 * pi_t + c2 * pi_e) * pi_q * pi_l, [("C1", c1), ("πT", pi_t), ("C2", c2), ("πE", pi_e),
                                                  ("πQ", pi_q), ("πL", pi_l)]


def micro(gates=500, pins=14, package="DIP_H", quality="B", type_="Bipolar Digital", years=None, ref="U5"):
    values = {"gates": gates, "pins": pins, "package": package}
    if years is not None:
        values["years"] = years
    return Part(ref=ref, method=PART_STRESS, category="microcircuit", type=type_, quality=quality, values=values)


M51_CASES = [
    (t, g, p, pkg, q, env, temp)
    for t, g in [("Bipolar Digital", 50), ("Bipolar Digital", 2500), ("MOS Digital", 7000), ("Bipolar Linear", 300),
                 ("MOS Linear", 100)]
    for p, pkg in [(14, "DIP_H"), (24, "DIP_G"), (40, "SMT")]
    for q, env, temp in [("S", "GB", 25.0), ("B-1", "AUF", 100.0)]
]


@pytest.mark.parametrize("type_,gates,pins,package,quality,env,temp", M51_CASES)
def test_microcircuit_against_the_tables(std, type_, gates, pins, package, quality, env, temp):
    lam, factors = reference_m5_1(type_, gates, pins, package, quality, env, temp)
    got = std.compute(micro(gates, pins, package, quality, type_), env, temp)
    assert within_ulp(got[0], lam)
    assert [n for n, _ in got[1]] == [n for n, _ in factors]
    assert all(within_ulp(g, e) for (_, g), (_, e) in zip(got[1], factors))
    f = dict(got[1])
    assert got[2] == (f"(C1 {sig3(f['C1'])} × πT {sig3(f['πT'])} + C2 {sig3(f['C2'])} × πE {sig3(f['πE'])}) "
                      f"× πQ {sig3(f['πQ'])} × πL {sig3(f['πL'])}")
    assert got[3] == []


def test_microcircuit_learning_factor_and_unrounded_product(std):
    lam, factors = reference_m5_1("MOS Digital", 1001, 64, "DIP_H", "B", "NS", 60.0, years=0.5)
    got = std.compute(micro(1001, 64, "DIP_H", "B", "MOS Digital", years=0.5), "NS", 60.0)
    assert within_ulp(got[0], lam) and got[1][5] == ("πL", reference_pi_l(0.5))
    # The rate comes from the unrounded factors, not from the printed ones.
    f = dict(got[1])
    rounded = (float(sig3(f["C1"])) * float(sig3(f["πT"])) + float(sig3(f["C2"])) * float(sig3(f["πE"])))
    assert got[0] != rounded * float(sig3(f["πQ"])) * float(sig3(f["πL"]))


@pytest.mark.parametrize("kw,temp,expected", [
    ({}, 150.0, ["πT"]),                                   # between printed and stated ranges
    ({"pins": 65}, 60.0, ["C2"]),                          # one pin above the printed counts
    ({"pins": 41, "package": "DIP_G"}, 60.0, ["C2"]),      # DIP_G prints no C2 at 64 pins
    ({"pins": 65}, -60.0, ["πT", "C2"]),                   # both, πT first
    ({"pins": 2}, 130.0, ["πT", "C2"]),
    ({"pins": 3}, 25.0, []), ({"pins": 64}, 125.0, []), ({"pins": 40, "package": "DIP_G"}, 60.0, []),
])
def test_microcircuit_warnings(std, kw, temp, expected):
    got = std.compute(micro(**kw), "GB", temp)
    assert got[3] == [warning("U5", f) for f in expected]
    lam, _ = reference_m5_1("Bipolar Digital", 500, kw.get("pins", 14), kw.get("package", "DIP_H"), "B", "GB", temp)
    assert within_ulp(got[0], lam)


@pytest.mark.parametrize("gates,c1", [
    (1, 0.0025), (100, 0.0025), (101, 0.005), (1000, 0.005), (1001, 0.01), (3000, 0.01), (3001, 0.02),
    (30000, 0.04),
])
def test_gate_bands(std, gates, c1):
    assert std.compute(micro(gates=gates), "GB", 25.0)[1][0] == ("C1", c1)


def test_gate_bands_with_separators_shared_bounds_and_gaps(std):
    mos = lambda g: std.compute(micro(gates=g, type_="MOS Digital"), "GB", 25.0)[1][0][1]  # noqa: E731
    assert (mos(1000), mos(1001), mos(5001)) == (0.02, 0.04, 0.08)   # "1,001" and "5,001" read as numbers
    lin = lambda g: std.compute(micro(gates=g, type_="MOS Linear"), "GB", 25.0)[1][0][1]  # noqa: E731
    assert lin(100) == 0.01                                             # a shared bound: the first band
    # a count given in a gap between bands or beyond them lies outside the
    # table's bands (it was given: it is not missing)
    for type_, gates in [("Bipolar Digital", 100.5), ("Bipolar Digital", 0.5), ("Bipolar Digital", 30001),
                         ("MOS Digital", 4000)]:
        part = micro(gates=gates, type_=type_)
        assert refused(std.compute, part, "GB", 25.0) == outside(std, part, "gates", gates, "217f_5_1_c1")
    for gates in (math.nan, -5):
        part = micro(gates=gates, type_="MOS Digital")
        assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, "gates")


def test_microcircuit_refusals_in_step_order(std):
    cases = [
        (micro(type_="CMOS", gates=100.5), 25.0, "type"),       # type before gates
        (micro(package="PGA"), 25.0, "package"),               # printed label, no C2 line
        (micro(package="XYZ", pins=14), 25.0, "package"),
        (micro(quality="b"), 25.0, "quality"),
    ]
    for part, temp, field in cases:
        assert refused(std.compute, part, "GB", temp) == named(std, part, field)
    part = micro(gates=100.5, package="PGA")                    # gates before temperature and package
    assert refused(std.compute, part, "GB", 500.0) == outside(std, part, "gates", 100.5, "217f_5_1_c1")
    code, text = refused(std.compute, micro(package="PGA"), "GB", 500.0)
    assert code == "E-RP-02"


# ---- refusals that keep a non-number out of a returned rate ----

def edited(tmp_path):
    return tulmar.load(pdata.copy_folder(tmp_path, {
        "217f_5_1_piq": lambda s: s + "Commercial,N/A\n",
        "217f_5_1_pie": lambda s: "\n".join(l for l in s.split("\n") if not l.startswith("CL,")),
    }))


def test_pi_q_or_pi_e_without_a_number_is_refused(std, tmp_path):
    other = edited(tmp_path)
    part = micro(quality="Commercial")
    assert other._q("217f_5_1_piq", part, "§5.1") is None
    assert refused(other.compute, part, "GB", 25.0) == named(other, part, "quality")
    part = micro()
    assert other._e("217f_5_1_pie", "CL") is None
    assert refused(other.compute, part, "CL", 25.0) == named(other, part, "πE (CL)")
    assert refused(std.compute, part, "XX", 25.0) == named(std, part, "πE (XX)")


def test_parts_count_environment_outside_the_rate_table_is_refused(std):
    part = Part(ref="P3", method=PARTS_COUNT, category="resistor", type="Wirewound", quality="M")
    assert refused(std.compute, part, "XX", None) == named(std, part, "λg (XX)")


@pytest.mark.parametrize("years,number", [("abc", False), ("2 years", False), ([2], False), ("nan", True),
                                          ("inf", True), ("-inf", True), (10**400, True), (-1e6, True),
                                          (-2030, True)])
def test_years_that_give_no_finite_learning_factor_are_refused(std, years, number):
    # A text that is no number is missing; a number that is not finite, beyond
    # the double range, or so far below zero that 0.01 exp(5.35 - 0.35 Y)
    # overflows (Y below about -2013) is named as unusable.
    for part in (Part(ref="P4", method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B",
                      values={"years": years}), micro(years=years)):
        expected = unusable(std, part, "years") if number else named(std, part, "years")
        assert refused(std.compute, part, "GB", 25.0) == expected


def test_negative_years_whose_learning_factor_is_finite_are_computed(std):
    part = Part(ref="P4", method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B",
                values={"years": -2000})
    assert dict(std.compute(part, "GB", None)[1])["πL"] == 0.01 * math.exp(5.35 + 0.35 * 2000)


@pytest.mark.parametrize("pins", [-1, -0.5, math.nan, math.inf, "-inf", 10**400, 1e308])
def test_pin_counts_that_are_negative_not_finite_or_overflow_c2_are_refused(std, pins):
    part = micro(pins=pins)
    assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, "pins")


def test_zero_pins_is_computed(std):
    got = std.compute(micro(pins=0), "GB", 25.0)
    assert dict(got[1])["C2"] == 0.0 and got[3] == [warning("U5", "C2")]
