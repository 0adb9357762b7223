"""Diodes (section 6.1), bipolar transistors (section 6.3) and resistors
(section 9.1): rates and factors recomputed from the table files read with
the csv module, warnings in order, refusals, and the refusals that keep a
non-number out of a returned rate."""
import math

import pytest

import predict_data as pdata
from quorvel.core.predict.engine import PART_STRESS, Part
from quorvel.core.predict.standards import tulmar
from tulmar_helpers import (  # noqa: F401 (std is a fixture)
    K, check_product, first_cell, named, pie, piq, refused, std, stress_refusal, unusable, warning,
)


def d_of(t):
    return 1.0 / (t + 273.0) - 1.0 / 298.0


# ---- diodes ----

DIODE_TYPES = pdata.column("217f_6_1_lb", "type")
PIS_D = pdata.floats("217f_6_1_pis", "pis")


def diode(type_, stress=None, contact="Metallurgically Bonded", quality="JANTX", ref="D1"):
    values = {"contact": contact}
    if stress is not None:
        values["stress"] = stress
    return Part(ref=ref, method=PART_STRESS, category="diode", type=type_, quality=quality, values=values)


def diode_factors(type_, vs, temp, contact, quality, env):
    lb = tulmar.num(first_cell("217f_6_1_lb", "type", type_, "lambda_b"))
    a = float(first_cell("217f_6_1_a", "type", type_, "a"))
    floor, knee, expo = PIS_D
    exempt = type_ in tulmar._DIODE_PIS_EXEMPT
    pi_s = 1.0 if exempt else (floor if vs <= knee else vs ** expo)
    return [("λb", lb), ("πT", math.exp((-a) * d_of(temp))), ("πS", pi_s),
            ("πC", tulmar.num(first_cell("217f_6_1_pic", "contact", contact, "pic"))),
            ("πQ", piq("217f_6_1_piq", quality)), ("πE", pie("217f_6_1_pie", env))]


@pytest.mark.parametrize("type_", DIODE_TYPES)
@pytest.mark.parametrize("vs", [0, PIS_D[1], PIS_D[1] + 1e-9, 0.7, 1])
def test_diodes_against_the_tables(std, type_, vs):
    contact = "Non-Metallurgically Bonded and Spring Loaded Contacts"
    got = std.compute(diode(type_, vs, contact, "JAN"), "NU", 85.0)
    check_product(got, diode_factors(type_, vs, 85.0, contact, "JAN", "NU"))


def test_diode_stress_factor_below_and_above_the_knee(std):
    floor, knee, expo = PIS_D
    at = lambda vs: dict(std.compute(diode("Switching", vs), "GB", 25.0)[1])["πS"]  # noqa: E731
    assert at(0) == floor and at(knee) == floor and at(knee + 1e-9) == (knee + 1e-9) ** expo and at(1) == 1.0


def test_exempt_diodes_read_no_stress_ratio(std):
    for type_ in tulmar._DIODE_PIS_EXEMPT:
        for vs in (None, 7, "abc", -1):
            got = std.compute(diode(type_, vs), "GB", 25.0)
            assert dict(got[1])["πS"] == 1.0


def test_per_junction_base_rate_is_the_printed_number(std):
    got = std.compute(diode("Power Rectifier, Stacked", 0.5), "GB", 25.0)
    assert got[1][0] == ("λb", 0.005)


def test_diode_temperature_and_refusals(std):
    got = std.compute(diode("Switching", 0.5), "GB", 180.0)
    check_product(got, diode_factors("Switching", 0.5, 180.0, "Metallurgically Bonded", "JANTX", "GB"),
          [warning("D1", "πT")])
    assert refused(std.compute, diode("Switching", 0.5), "GB", 201.0)[0] == "E-RP-02"
    for part, field in [(diode("switching", 0.5), "type"), (diode("Switching", 0.5, contact="bonded"), "contact"),
                        (diode("Switching", "half"), "stress"), (diode("Switching", 0.5, quality="X"), "quality")]:
        assert refused(std.compute, part, "GB", 25.0) == named(std, part, field)
    assert refused(std.compute, diode("Switching", 1.5), "GB", 25.0) == stress_refusal(diode("x"), 1.5)
    # The temperature is checked before the stress ratio.
    assert refused(std.compute, diode("Switching", 1.5), "GB", 300.0)[0] == "E-RP-02"


# ---- transistors ----

PIR = pdata.floats("217f_6_3_pir", "pir")
PIS_T = pdata.floats("217f_6_3_pis", "pis")


def transistor(rated, vs=0.4, type_="NPN", application="Switching", quality="JANTX", ref="Q1"):
    return Part(ref=ref, method=PART_STRESS, category="transistor", type=type_, quality=quality,
                values={"rated_power": rated, "stress": vs, "application": application})


def transistor_factors(type_, rated, vs, temp, application, quality, env):
    lb = tulmar.num(first_cell("217f_6_3_lb", "type", type_, "lambda_b"))
    a = float(first_cell("217f_6_3_lb", "type", type_, "a"))
    floor, knee, expo = PIR
    return [("λb", lb), ("πT", math.exp((-a) * d_of(temp))),
            ("πA", tulmar.num(first_cell("217f_6_3_pia", "application", application, "pia"))),
            ("πR", floor if rated <= knee else rated ** expo), ("πS", PIS_T[0] * math.exp(PIS_T[1] * vs)),
            ("πQ", piq("217f_6_3_piq", quality)), ("πE", pie("217f_6_3_pie", env))]


@pytest.mark.parametrize("type_", pdata.column("217f_6_3_lb", "type"))
@pytest.mark.parametrize("application", pdata.column("217f_6_3_pia", "application"))
@pytest.mark.parametrize("rated,vs,temp,warned", [
    (PIR[1], 0.0, 25.0, []), (-2.0, 0.3, 60.0, []), (0.2, 1.0, 175.0, []), (500.0, 0.5, 100.0, []),
    (500.5, 0.5, 100.0, ["πR"]), (1000.0, 0.5, 190.0, ["πT", "πR"]),
])
def test_transistors_against_the_tables(std, type_, application, rated, vs, temp, warned):
    got = std.compute(transistor(rated, vs, type_, application, "Lower"), "ARW", temp)
    check_product(got, transistor_factors(type_, rated, vs, temp, application, "Lower", "ARW"),
          [warning("Q1", f) for f in warned])


def test_transistor_edges(std):
    f = dict(std.compute(transistor(PIR[1]), "GB", 25.0)[1])
    assert f["πR"] == PIR[0]
    assert dict(std.compute(transistor(1.0, 0.0), "GB", 25.0)[1])["πS"] == PIS_T[0]


@pytest.mark.parametrize("rated", ["nan", "inf", math.inf, -math.inf, math.nan, 10**400])
def test_transistor_rating_that_is_not_finite_is_refused(std, rated):
    part = transistor(rated)
    assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, "rated_power")


def test_transistor_refusals_in_step_order(std):
    for part, field in [(transistor(1.0, type_="NPN "), "type"), (transistor(1.0, application="switching"),
                                                                  "application"),
                        (transistor("1 W"), "rated_power"), (transistor(1.0, vs=""), "stress"),
                        (transistor(1.0, quality="jantx"), "quality")]:
        assert refused(std.compute, part, "GB", 25.0) == named(std, part, field)
    assert refused(std.compute, transistor(1.0, vs=-0.1), "GB", 25.0) == stress_refusal(transistor(1), -0.1)


# ---- resistors ----

RESISTORS = pdata.records("217f_9_1_lb")
PIP = pdata.floats("217f_9_1_pip", "pip")[0]


def resistor(style, power, rated=None, stress=None, quality="M", ref="R1"):
    values = {"power": power}
    if rated is not None:
        values["rated_power"] = rated
    if stress is not None:
        values["stress"] = stress
    return Part(ref=ref, method=PART_STRESS, category="resistor", style=style, quality=quality, values=values)


def resistor_factors(style, p, s, temp, quality, env):
    r = next(x for x in RESISTORS if x["style"] == style)
    pit, pis = r["pit_column"], r["pis_column"]
    pi_t = 1.0
    if pit.isdigit():
        ea = pdata.floats("217f_9_1_pit", "ea.column_" + pit)[0]
        pi_t = math.exp(((-ea) / K) * d_of(temp))
    pi_s = 1.0
    if pis.isdigit():
        c1, c2 = pdata.floats("217f_9_1_pis", "pis.column_" + pis)
        pi_s = c1 * math.exp(c2 * s)
    return [("λb", tulmar.num(r["lambda_b"])), ("πT", pi_t), ("πP", p ** PIP), ("πS", pi_s),
            ("πQ", piq("217f_9_1_piq", quality)), ("πE", pie("217f_9_1_pie", env))]


@pytest.mark.parametrize("style", [r["style"] for r in RESISTORS])
@pytest.mark.parametrize("temp", [25.0, 70.0])
def test_resistors_against_the_tables(std, style, temp):
    # Both powers typed: their ratio; a typed stress ratio is ignored.
    got = std.compute(resistor(style, 0.25, 0.5, stress=0.99), "AUC", temp)
    check_product(got, resistor_factors(style, 0.25, 0.25 / 0.5, temp, "M", "AUC"))
    # The rated power blank: the typed stress ratio.
    got = std.compute(resistor(style, 2.0, stress=0.3), "AUC", temp)
    check_product(got, resistor_factors(style, 2.0, 0.3, temp, "M", "AUC"))


def test_resistor_zero_power(std):
    # πP = 0 and λp = 0, warned; with a typed rating also S = 0, warned for a
    # style with a stress column only.
    got = std.compute(resistor("RN", 0, 0.5), "GB", 25.0)
    assert got[0] == 0.0 and dict(got[1])["πP"] == 0.0
    assert got[3] == [warning("R1", "πP"), warning("R1", "πS")]
    assert std.compute(resistor("RM", 0, 0.5), "GB", 25.0)[3] == [warning("R1", "πP")]


@pytest.mark.parametrize("p,rated,warned", [
    (0.001, 0.002, []), (150.0, 300.0, []), (0.05, 0.5, []), (0.9, 1.0, []),
    (0.0009, 0.001, ["πP"]), (151.0, 160.0, ["πP", "πS"]), (0.04, 0.5, ["πS"]), (0.95, 1.0, ["πS"]),
])
def test_resistor_printed_bounds(std, p, rated, warned):
    got = std.compute(resistor("RW", p, rated), "GB", 25.0)
    check_product(got, resistor_factors("RW", p, p / rated, 25.0, "M", "GB"), [warning("R1", f) for f in warned])


def test_resistor_warnings_in_order(std):
    got = std.compute(resistor("RCR", 200.0, 210.0), "GB", 160.0)
    assert got[3] == [warning("R1", "πT"), warning("R1", "πP"), warning("R1", "πS")]


@pytest.mark.parametrize("rated", [0, -1, 0.0, "-1", math.nan])
def test_resistor_rating_at_or_below_zero_is_refused_as_an_infinite_ratio(std, rated):
    part = resistor("RN", 0.1, rated)
    assert refused(std.compute, part, "GB", 25.0) == stress_refusal(part, math.inf)


def test_resistor_styles_without_temperature_or_stress_columns(std):
    for style in ("RTH", "RB"):      # "N/A" and blank temperature columns
        got = std.compute(resistor(style, 0.1, 0.5), "GB", 160.0)
        assert dict(got[1])["πT"] == 1.0 and got[3][0] == warning("R1", "πT")
        assert refused(std.compute, resistor(style, 0.1, 0.5), "GB", 176.0)[0] == "E-RP-02"
    for style in ("RTH", "RM"):      # "N/A" and blank stress columns
        got = std.compute(resistor(style, 0.01, 1.0), "GB", 25.0)
        assert dict(got[1])["πS"] == 1.0 and got[3] == []
        part = resistor(style, 0.6, 0.5)
        assert refused(std.compute, part, "GB", 25.0) == stress_refusal(part, 1.2)
        part = resistor(style, 0.6, stress=1.2)
        assert refused(std.compute, part, "GB", 25.0) == stress_refusal(part, 1.2)


def test_resistor_stress_ratio_routes(std):
    assert std._resistor_stress(resistor("RN", 0.2, 0.8, stress=0.9), "§9.1") == 0.25
    assert std._resistor_stress(resistor("RN", 0.2, "", stress="0.9"), "§9.1") == 0.9
    part = resistor("RN", 0.2)
    assert refused(std._resistor_stress, part, "§9.1") == named(std, part, "stress")


@pytest.mark.parametrize("power", [-0.1, -1, -1e-9, "-0.25"])
def test_resistor_power_that_is_negative_is_refused_by_its_range(std, power):
    # With the rated power typed the steps reach the stress ratio P / Prated,
    # negative and so out of range; with a typed ratio instead, the power
    # itself is named as unusable (it has no real pi-P), never as missing.
    part = resistor("RN", power, 0.5)
    assert refused(std.compute, part, "GB", 25.0) == stress_refusal(part, float(power) / 0.5)
    part = resistor("RN", power, stress=0.5)
    assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, "power")


@pytest.mark.parametrize("power", [math.nan, math.inf, "-inf", 10**400])
def test_resistor_power_that_is_not_finite_is_refused(std, power):
    for part in (resistor("RN", power, 0.5), resistor("RN", power, stress=0.5)):
        assert refused(std.compute, part, "GB", 25.0) == unusable(std, part, "power")


def test_resistor_rating_that_is_no_number_beside_a_typed_ratio_is_refused(std):
    part = resistor("RN", 0.1, "half a watt", stress=0.5)
    std._check_inputs(part)  # the up-front check does not read the rating here
    assert refused(std.compute, part, "GB", 25.0) == named(std, part, "rated_power")


def test_resistor_refusals_in_step_order(std):
    for part, field in [(resistor("rn", 0.1, 0.5), "style"), (resistor("RN", "0.1 W", 0.5), "power"),
                        (resistor("RN", 0.1, 0.5, quality="m"), "quality")]:
        assert refused(std.compute, part, "GB", 25.0) == named(std, part, field)
    assert refused(std.compute, resistor("RN", -1, 0.5), "GB", 500.0)[0] == "E-RP-02"
