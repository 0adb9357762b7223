"""Bill-of-materials CSV import and parts export: the reading of the file
layout (checked against Python's csv module on generated texts), the number
rule, the acceptance rule against the plug-in's lists, skipped rows and their
lines, the result texts, and the export with its round trip."""
import csv
import io
import math

import pytest
from hypothesis import given, settings, strategies as st

from quorvel.core.predict import plonder
from quorvel.core.predict.engine import FIELDS, METHODS, PART_STRESS, PARTS_COUNT, Assembly, Part, Prediction
from quorvel.core.predict.plonder import (COLUMNS, _cell, _known, _num, export_parts, import_plonder,
                                          import_plonder_rows, result_line, result_text)
from quorvel.core.predict.standards import tulmar
from quorvel.text import tx

REASON = tx("rp.import.unknown_type")


@pytest.fixture(scope="module")
def std():
    return tulmar.load()


class _Everything:
    def __contains__(self, item):
        return True


class AcceptAll:
    """A plug-in that lists every category and leaves types and styles open."""

    def categories(self, method):
        return _Everything()

    def types(self, method, category):
        return []

    def styles(self, method, category, type_):
        return []


def rows(text, std=None, default=PARTS_COUNT):
    return import_plonder_rows(text, std or AcceptAll(), default)


# ---- layout ----

def test_layout_constants():
    assert COLUMNS == ["ref", "description", "method", "category", "type", "style", "qty", "quality",
                       "temperature", "s", "power", "rated_power", "capacitance", "gates", "pins", "package",
                       "years", "application", "contact", "ohm_per_volt", "planes", "holes_wave", "holes_hand",
                       "mating", "fixed_lambda"]
    assert plonder._FIELD_OF == {"s": "stress", "ohm_per_volt": "series_resistance"}
    assert plonder._COLUMN_OF == {"stress": "s", "series_resistance": "ohm_per_volt"}
    assert plonder._TEXT_FIELDS == {"package", "application", "contact"}
    assert [plonder._COLUMN_OF.get(f, f) for f in FIELDS] == COLUMNS[9:24]


# ---- the number rule ----

@pytest.mark.parametrize("cell,expected", [
    ("12", 12), ("12.0", 12.0), ("1e3", 1000.0), ("1E3", 1000.0), ("2.5", 2.5), ("-0", 0), (" 7 ", 7),
    ("inf", math.inf), ("-Infinity", -math.inf), ("1_000", 1000), ("abc", "abc"), (" n/a ", "n/a"),
    ("1,000", "1,000"), ("", None), ("   ", None), (None, None), ("12345678901234567890", 12345678901234567168),
    ("1e400", math.inf), ("+5", 5), ("0x10", "0x10"),
])
def test_number_rule(cell, expected):
    got = _num(cell)
    assert got == expected and type(got) is type(expected)


def test_number_rule_nan_is_a_real():
    got = _num(" NaN ")
    assert isinstance(got, float) and math.isnan(got)


# ---- reading: the Part's examples ----

HEADER = "ref,description,method,category,type,style,qty,quality,temperature,s,power,fixed_lambda"


@pytest.mark.parametrize("text", ["", HEADER, HEADER + "\n", "\n", "\ufeff" + HEADER + "\n\n"])
def test_empty_text_or_header_alone(std, text):
    assert import_plonder(text, std, PARTS_COUNT) == ([], 0, 0, REASON)


def test_byte_order_marks_are_dropped(std):
    body = HEADER + "\nR1,,part_stress,resistor,,RN,,M,,0.5,0.1,\n"
    plain = import_plonder_rows(body, std, PARTS_COUNT)
    for marks in (1, 3):
        assert import_plonder_rows("\ufeff" * marks + body, std, PARTS_COUNT) == plain
    assert plain[0][0].ref == "R1"


def test_missing_columns_read_blank(std):
    parts, skipped = import_plonder_rows("ref,category,type\nP1,resistor,Wirewound\n", std, PARTS_COUNT)
    assert skipped == [] and parts == [Part(ref="P1", description="", quantity=1, method=PARTS_COUNT,
                                            category="resistor", type="Wirewound", style="", quality="",
                                            temperature=None, values={}, fixed_lambda=None)]
    parts, _ = rows("ref,category,type\nP1,resistor,Wirewound\n", default=PART_STRESS)
    assert parts[0].method == PART_STRESS


@pytest.mark.parametrize("gap", ["", "\n", "\n\n", "\r\n"])
def test_skipped_rows_are_named_by_their_record_line(std, gap):
    text = (HEADER + "\n" + gap + "R1,,,resistor,Wirewound,,,M,,,,\n"
            "X2,,,relay,,,,,,,,\n"
            "R3,,,capacitor,Ceramic,CK,,M,,,,\n")
    parts, skipped = import_plonder_rows(text, std, PARTS_COUNT)
    assert [p.ref for p in parts] == ["R1", "R3"]
    assert skipped == [(3, "X2", REASON)]
    assert import_plonder(text, std, PARTS_COUNT) == (parts, 2, 1, REASON)


def test_fixed_rates_exempt_rows_from_the_lists(std):
    text = HEADER + "\nF1,,,,,,,,,,,2.5e-6\nF2,,,resistor,Wirewound,,,M,,,,about 3\nF3,,,relay,,,,,,,,abc\n"
    parts, skipped = import_plonder_rows(text, std, PARTS_COUNT)
    assert [(p.ref, p.fixed_lambda) for p in parts] == [("F1", 2.5e-6), ("F2", None)]
    # A fixed rate that is not a number does not exempt the row: an unknown
    # category is then skipped and listed instead of imported silently.
    assert skipped == [(4, "F3", REASON)]


@pytest.mark.parametrize("cell,expected", [
    ("", PART_STRESS), ("parts_count", PARTS_COUNT), ("part_stress", PART_STRESS), ("Parts_Count", PART_STRESS),
    ("PARTS_COUNT", PART_STRESS), (" parts_count ", PARTS_COUNT), ("other", PART_STRESS),
])
def test_method_cells(cell, expected):
    parts, _ = rows(f"ref,method\nM1,{cell}\n", default=PART_STRESS)
    assert parts[0].method == expected
    assert set(METHODS) == {PARTS_COUNT, PART_STRESS}


def test_value_cells():
    text = "ref,pins,package,s,power,ohm_per_volt,years,contact,qty,temperature\nV1,14,14,0.5,n/a,0,2,7,3.0, 40 \n"
    (part,), _ = rows(text)
    assert part.values == {"stress": 0.5, "power": "n/a", "pins": 14, "package": "14", "years": 2, "contact": "7",
                           "series_resistance": 0}
    assert list(part.values) == [f for f in FIELDS if f in part.values]   # in the order of FIELDS
    assert type(part.values["pins"]) is int and type(part.values["package"]) is str
    assert (part.quantity, part.temperature) == (3.0, 40)
    (part,), _ = rows("ref,pins\nV2,\n")
    assert "pins" not in part.values


def test_quantity_and_fixed_rate_reading():
    (a, b, c), _ = rows("ref,qty,fixed_lambda\nA,,\nB,0,1e-5\nC,-2.5,nan\n")
    assert (a.quantity, b.quantity, c.quantity) == (1, 0, -2.5)
    assert type(b.quantity) is int and b.fixed_lambda == 1e-5 and math.isnan(c.fixed_lambda)
    (d,), _ = rows("ref,qty\nD,two\n")
    assert d.quantity == "two"


def test_header_forms():
    # An empty first line is an empty header: every record reads blank.
    parts, skipped = rows("\nR1,resistor\n")
    assert [p.ref for p in parts] == [""] and skipped == []
    # A repeated name takes its later column; other names are ignored; a
    # short record reads blank, a long one drops the extra cells.
    parts, _ = rows("ref,assembly,category,category\nA,top,first,second\nB\nC,x,y,z,extra,more\n")
    assert [(p.ref, p.category) for p in parts] == [("A", "second"), ("B", ""), ("C", "z")]
    # Header cells are taken exactly as written.
    parts, _ = rows(" ref,Category\nA,resistor\n")
    assert (parts[0].ref, parts[0].category) == ("", "")


def test_quoted_cells_and_line_numbers(std):
    text = (HEADER + '\nR1,"two\nlines, and ""quotes""",,resistor,Wirewound,,,M,,,,\n'
            'X2,,,relay,,,,,,,,\n')
    parts, skipped = import_plonder_rows(text, std, PARTS_COUNT)
    assert parts[0].description == 'two\nlines, and "quotes"'
    assert skipped == [(3, "X2", REASON)]    # records, not physical lines, are counted
    parts, _ = rows(HEADER + '\r\nR1,"a\r\nb",\r\n')
    assert parts[0].description == "a\r\nb"


def test_a_lone_carriage_return_is_a_csv_error(std):
    with pytest.raises(csv.Error):
        import_plonder_rows(HEADER + "\nR1,a\rb\n", std, PARTS_COUNT)


def test_plugin_and_record_errors_pass_on():
    class Broken(AcceptAll):
        def categories(self, method):
            raise LookupError("no lists")

    with pytest.raises(LookupError):
        import_plonder_rows("ref,category\nA,x\n", Broken(), PARTS_COUNT)
    with pytest.raises(TypeError):
        import_plonder_rows(b"ref\nA\n", AcceptAll(), PARTS_COUNT)


# ---- reading checked against Python's csv module ----

BODY = st.lists(st.sampled_from(["a", "b ", " ", ",", '"', '""', "\n", "\r\n", "\r", "x\ufeffy", "é"]),
                max_size=24).map("".join)


def expected_rows(body):
    """(ref, description, category) of each record, as csv.reader splits the
    body under the header "ref,description,category"."""
    out = []
    for rec in csv.reader(io.StringIO(body, newline="\n")):
        if rec:
            rec = rec + [""] * 3
            out.append(tuple(c.strip() for c in rec[:3]))
    return out


@settings(max_examples=400, deadline=None)
@given(BODY)
def test_reader_agrees_with_the_csv_module(body):
    text = "ref,description,category\n" + body
    try:
        expected = expected_rows(body)
    except csv.Error:
        with pytest.raises(csv.Error):
            rows(text)
        return
    parts, skipped = rows(text)
    assert skipped == [] and [(p.ref, p.description, p.category) for p in parts] == expected


# ---- the acceptance rule ----

@pytest.mark.parametrize("method,category,type_,style,expected", [
    (PARTS_COUNT, "resistor", "Fixed Film", "RN", True),
    (PARTS_COUNT, "resistor", "Fixed Film", "RX", False),
    (PARTS_COUNT, "resistor", "Fixed Film", "", False),
    (PARTS_COUNT, "resistor", "Wirewound", "anything", True),     # no styles listed: any style
    (PARTS_COUNT, "resistor", "Carbon", "", False),
    (PARTS_COUNT, "Resistor", "Wirewound", "", False),
    (PART_STRESS, "resistor", "whatever", "RN", True),            # no types listed: any type
    (PART_STRESS, "resistor", "", "rn", False),
    (PART_STRESS, "diode", "Switching", "", True),
    (PART_STRESS, "diode", "Zener", "", False),
    (PART_STRESS, "relay", "", "", False),
])
def test_known(std, method, category, type_, style, expected):
    assert _known(std, method, category, type_, style) is expected


# ---- result texts ----

def test_result_line():
    assert result_line(5, 2, "why") == "5 parts added · 2 rows skipped (why)"
    assert result_line(5, 2, "why") == tx("rp.import.result").format(added=5, skipped=2, reason="why")


def test_result_text():
    assert result_text(5, []) == tx("rp.import.added").format(added=5)
    one = [(3, "X2", REASON)]
    assert result_text(5, one) == "\n".join([tx("rp.import.skipped_one").format(added=5, skipped=1),
                                             tx("rp.import.skipped_row").format(line=3, ref="X2", reason=REASON)])
    three = [(3, "X2", REASON), (7, "", REASON), (9, "Q9", "other")]
    text = result_text(0, three)
    assert text.split("\n") == [tx("rp.import.skipped_n").format(added=0, skipped=3)] + [
        tx("rp.import.skipped_row").format(line=ln, ref=r, reason=why) for ln, r, why in three]
    assert not text.endswith("\n")


# ---- export ----

def test_cell_texts():
    cases = [(None, ""), (2.0, "2"), (2.5, "2.5"), (-3.0, "-3"), (-0.0, "0"), (1e15, "1000000000000000.0"),
             (999999999999999.0, "999999999999999"), (1e20, "1e+20"), (1e-05, "1e-05"), (2.5e-06, "2.5e-06"),
             (0.0001, "0.0001"), (0.1, "0.1"), (1.5e16, "1.5e+16"), (math.inf, "inf"), (-math.inf, "-inf"),
             (math.nan, "nan"), (12, "12"), (10**20, "100000000000000000000"), ("=SUM(A1)", "=SUM(A1)"),
             ("text, with comma", "text, with comma")]
    for value, text in cases:
        assert _cell(value) == text, value


def reference_export(pred):
    """The export written independently: the header, then one record per part."""
    def cell(v):
        if v is None:
            return ""
        if isinstance(v, float):
            return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)
        return str(v)

    def quote(c):
        return '"' + c.replace('"', '""') + '"' if any(ch in c for ch in ',"\n\r') else c

    lines = [",".join(["assembly"] + COLUMNS)]
    col_of = {"stress": "s", "series_resistance": "ohm_per_volt"}
    for asm in pred.assemblies:
        for p in asm.parts:
            src = {"ref": p.ref, "description": p.description, "method": p.method, "category": p.category,
                   "type": p.type, "style": p.style, "qty": p.quantity, "quality": p.quality,
                   "temperature": p.temperature, "fixed_lambda": p.fixed_lambda}
            for f in FIELDS:
                src[col_of.get(f, f)] = p.values.get(f)
            lines.append(",".join([quote("" if asm.name is None else str(asm.name))]
                                  + [quote(cell(src.get(c))) for c in COLUMNS]))
    return "\n".join(lines) + "\n"


def project():
    a = [Part(ref="R1", description='film, 1% "precision"', quantity=2.0, method=PART_STRESS, category="resistor",
              style="RN", quality="M", temperature=None, values={"power": 0.25, "rated_power": 0.5, "stress": 1e-05}),
         Part(ref="C1", description="line\nbreak", quantity=2.5, method=PART_STRESS, category="capacitor",
              style="CSR", quality="M", temperature=-0.0,
              values={"capacitance": 1e20, "stress": 0.5, "series_resistance": 1e15, "package": "=1+1"}),
         Part(ref="U1", quantity=1, method=PARTS_COUNT, category="microcircuit", type="Linear", quality="B",
              temperature=85, values={"years": 1.5, "gates": math.inf}, fixed_lambda=3e-7)]
    b = [Part(ref="J1", description="cr\rcell", quantity=4, method=PART_STRESS, category="connector",
              type="Power", quality="Lower", values={"mating": 0.0}, fixed_lambda=None)]
    return Prediction([Assembly("Power, main", a), Assembly("Empty", []), Assembly(None, b)])


def test_export_matches_an_independent_writer():
    text = export_parts(project())
    assert text == reference_export(project())
    assert text.endswith("\n") and "\r\n" not in text.replace("cr\rcell", "") and not text.startswith("\ufeff")
    assert '"Power, main",R1,"film, 1% ""precision""",part_stress,resistor,,RN,2,' in text


@pytest.mark.parametrize("pred", [Prediction([]), Prediction([Assembly("A", []), Assembly("B", [])])])
def test_export_of_a_project_without_parts_is_the_header(pred):
    assert export_parts(pred) == ",".join(["assembly"] + COLUMNS) + "\n"


def test_export_reads_back():
    pred = project()
    parts, skipped = rows(export_parts(pred))
    originals = [p for asm in pred.assemblies for p in asm.parts]
    assert skipped == [] and len(parts) == len(originals)

    def back(v):
        # A whole real below 1e15 comes back as an integer; None as None
        # (blank); every other number as the same value.
        if isinstance(v, float) and v.is_integer() and abs(v) < 1e15:
            return int(v)
        return v

    for got, orig in zip(parts, originals):
        assert (got.ref, got.description, got.method, got.category, got.type, got.style, got.quality) == \
               (orig.ref, orig.description, orig.method, orig.category, orig.type, orig.style, orig.quality)
        assert got.quantity == back(orig.quantity) and type(got.quantity) is type(back(orig.quantity))
        assert got.temperature == back(orig.temperature) and got.fixed_lambda == back(orig.fixed_lambda)
        assert got.values == {k: back(v) for k, v in orig.values.items()}
        assert all(type(got.values[k]) is type(back(v)) for k, v in orig.values.items())
