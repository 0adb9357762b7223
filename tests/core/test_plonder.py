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
    ("inf", math.inf), ("-Infinity", -math.inf), ("abc", "abc"), (" n/a ", "n/a"),
    ("1,000", "1,000"), ("", None), ("   ", None), (None, None), ("12345678901234567890", 12345678901234567168),
    ("1e400", math.inf), ("+5", 5), ("0x10", "0x10"),
])
def test_number_rule(cell, expected):
    got = _num(cell)
    assert got == expected and type(got) is type(expected)


@pytest.mark.parametrize("cell", ["1_000", "1_0", "\uff11\uff14", "\u0661\u0664", "\u0967", "1,5", "0x1p3",
                                  "\u00b2", "1\u00a0000"])
def test_the_number_rule_is_the_tables_rule(cell):
    """Underscores, thousands separators and digits of other scripts (which
    Python's float reads) make no number: the cell stays text, as a table's
    cell holds none (tulmar.num)."""
    assert _num(cell) == cell and tulmar.num(cell) is None


def test_a_row_with_text_beyond_the_header_is_skipped():
    parts, skipped = rows("ref,category,type,qty,fixed_lambda\nY7,crystal,Quartz,1,2,5\nY8,crystal,Quartz,1,2\n")
    assert [p.ref for p in parts] == ["Y8"] and parts[0].fixed_lambda == 2
    assert skipped == [(2, "Y7", tx("rp.import.extra_cells").format(6, 5))]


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
    # The summary's reason names the skipped row as the import box does.
    named = tx("rp.import.skipped_row").format(line=3, ref="X2", reason=REASON)
    assert import_plonder(text, std, PARTS_COUNT) == (parts, 2, 1, named)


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


BAD_QTY = "rp.import.bad_quantity"
BAD_RATE = "rp.import.bad_fixed_rate"


@pytest.mark.parametrize("qty,fixed,quantity,fixed_lambda,key", [
    ("", "", 1, None, None), (" 7 ", "", 7, None, None), ("3.0", "1e-5", 3.0, 1e-5, None),
    ("9007199254740992", "0", 2**53, 0, None), ("2", "-0", 2, 0, None), ("1", "about 3", 1, None, None),
    ("-5", "", None, None, BAD_QTY), ("0", "", None, None, BAD_QTY), ("-0", "", None, None, BAD_QTY),
    ("2.5", "", None, None, BAD_QTY), ("nan", "", None, None, BAD_QTY), ("inf", "", None, None, BAD_QTY),
    ("1e308", "", None, None, BAD_QTY), ("9007199254740994", "", None, None, BAD_QTY),
    # beyond 2**53 by the text, though the doubles round to it; a fraction
    # where the doubles hold none
    ("9007199254740993", "", None, None, BAD_QTY), ("9007199254740992.5", "", None, None, BAD_QTY),
    ("4503599627370496.5", "", None, None, BAD_QTY), ("9.007199254740993e15", "", None, None, BAD_QTY),
    ("9.007199254740992e15", "", 2.0**53, None, None),
    # the table rule: no underscores, no look-alike digits
    ("1_0", "", None, None, BAD_QTY), ("\uff11\uff10", "", None, None, BAD_QTY), ("\u0663", "", None, None, BAD_QTY),
    ("1" + "0" * 400, "", None, None, BAD_QTY), ("two", "", None, None, BAD_QTY),
    ("1", "-1", None, None, BAD_RATE), ("1", "inf", None, None, BAD_RATE), ("1", "-inf", None, None, BAD_RATE),
    ("1", "NaN", None, None, BAD_RATE), ("1", "1e400", None, None, BAD_RATE),
    ("1", "1" + "0" * 400, None, None, BAD_RATE), ("-5", "nan", None, None, BAD_RATE),
])
def test_quantity_and_fixed_rate_are_checked(qty, fixed, quantity, fixed_lambda, key):
    """A quantity is a whole number from 1 to 2**53 and a fixed rate a finite
    number >= 0; any other value skips the row, named by its line and cell."""
    text = f"ref,qty,fixed_lambda\nA1,1,\nQ,{qty},{fixed}\nA3,2,\n"
    parts, skipped = rows(text)
    if key is None:
        assert skipped == [] and [p.ref for p in parts] == ["A1", "Q", "A3"]
        got = parts[1]
        assert (got.quantity, got.fixed_lambda) == (quantity, fixed_lambda)
        assert type(got.quantity) is type(quantity) and type(got.fixed_lambda) is type(fixed_lambda)
        return
    cell = qty.strip() if key == BAD_QTY else fixed.strip()
    reason = tx(key).format(cell, 2**53) if key == BAD_QTY else tx(key).format(cell)
    assert [p.ref for p in parts] == ["A1", "A3"] and skipped == [(3, "Q", reason)]
    assert cell in reason
    _, added, n_skipped, summary = import_plonder(text, AcceptAll(), PARTS_COUNT)
    assert (added, n_skipped) == (2, 1)
    assert summary == tx("rp.import.skipped_row").format(line=3, ref="Q", reason=reason)


def test_summary_names_the_first_ten_skipped_rows():
    body = "ref,qty\n" + "".join(f"B{i},0\n" if i % 2 else f"G{i},1\n" for i in range(1, 27))
    _, added, n_skipped, summary = import_plonder(body, AcceptAll(), PARTS_COUNT)
    _, skipped = rows(body)
    assert (added, n_skipped, len(skipped)) == (13, 13, 13)
    named = [tx("rp.import.skipped_row").format(line=ln, ref=r, reason=why) for ln, r, why in skipped[:10]]
    assert summary == "; ".join(named + [tx("rp.import.more_skipped").format(3)])
    assert summary.startswith("line 2 (B1): ")
    # Nothing skipped: the reason text as before.
    assert import_plonder("ref\nA\n", AcceptAll(), PARTS_COUNT)[3] == REASON


def test_header_forms():
    # An empty first line is an empty header: every record reads blank.
    parts, skipped = rows("\nR1,resistor\n")
    assert [p.ref for p in parts] == [""] and skipped == []
    # A repeated name takes its later column; other names are ignored; a
    # short record reads blank; a long one is skipped with its line when it
    # holds text beyond the header (it would lose it), read when the cells
    # there are empty.
    parts, skipped = rows("ref,assembly,category,category\nA,top,first,second\nB\nC,x,y,z,extra,more\n"
                          "D,x,y,z, ,\n")
    assert [(p.ref, p.category) for p in parts] == [("A", "second"), ("B", ""), ("D", "z")]
    assert skipped == [(4, "C", tx("rp.import.extra_cells").format(6, 4))]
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


@pytest.mark.parametrize("text,line", [
    (HEADER + "\nR1,a\rb\n", 2),
    (HEADER + '\r\nR1,"two\nlines"\nR2,x\ry\n', 4),   # lines end at LF, quoted ones too
    ("ref\rR1\n", 1),
])
def test_a_lone_carriage_return_is_a_csv_error_naming_its_line(std, text, line):
    # the reading's error stays a csv.Error, its text the catalogue's
    with pytest.raises(csv.Error) as err:
        import_plonder_rows(text, std, PARTS_COUNT)
    assert str(err.value) == tx("rp.import.lone_cr").format(line=line)


PART = "microcircuit,Linear,1,B"


@pytest.mark.parametrize("body,key,fields", [
    # a quote that opens and never closes: every row after it was one skipped
    # "row" of three lines, its parts gone
    (f"U1,{PART}\n\"U2,{PART}\nU3,{PART}\nU4,{PART}\n", "rp.import.open_quote", {"line": 3}),
    (f"U1,{PART}\nU2,{PART}\nU3,\"{PART}", "rp.import.open_quote", {"line": 4}),   # no line end at the end
    # ... and one closed by the next quoted cell: U3 was lost and U2 to U5 one part
    (f"U1,{PART}\n\"U2,{PART}\nU3,{PART}\nU5,\"a, b\",{PART}\nU6,{PART}\n", "rp.import.stray_quote",
     {"line": 3, "end": 5}),
    # a quoted cell over lines before the open one: lines, not records, are named
    (f"U1,\"two\nlines\",{PART}\n\nU2,{PART}\n\"U3,{PART}\n", "rp.import.open_quote", {"line": 6}),
])
def test_a_stray_quote_is_refused_naming_the_line_where_it_opens(std, body, key, fields):
    text = "ref,category,type,qty,quality\n" + body
    with pytest.raises(csv.Error) as err:
        import_plonder_rows(text, std, PARTS_COUNT)
    assert str(err.value) == tx(key).format(**fields)
    with pytest.raises(csv.Error):
        import_plonder(text, std, PARTS_COUNT)


def test_quotes_that_lose_nothing_still_read():
    # a closing quote followed by text on the line where its cell began, a
    # quote inside an unquoted cell, and a quoted cell over lines that closes
    # before its comma: read as before
    parts, skipped = rows('ref,description\nR1,"a"b\nR2,5" pipe\nR3,"x\ny"\nR4,""\n')
    assert [(p.ref, p.description) for p in parts] == [("R1", "ab"), ("R2", '5" pipe'), ("R3", "x\ny"), ("R4", "")]
    assert skipped == []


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
    body under the header "ref,description,category", and the lines of the
    records that hold text beyond the header's three columns (skipped)."""
    out, skipped = [], []
    for rec in csv.reader(io.StringIO(body, newline="\n")):
        if rec:
            if any(c.strip() for c in rec[3:]):
                skipped.append(len(out) + len(skipped) + 2)
                continue
            rec = rec + [""] * 3
            out.append(tuple(c.strip() for c in rec[:3]))
    return out, skipped


def strict_error(body):
    """The error of csv.reader in strict mode on the body, None when it reads."""
    try:
        list(csv.reader(io.StringIO(body, newline="\n"), strict=True))
    except csv.Error as e:
        return str(e)
    return None


QUOTE_REFUSALS = ("rp.import.open_quote", "rp.import.stray_quote")


@settings(max_examples=400, deadline=None)
@given(BODY)
def test_reader_agrees_with_the_csv_module(body):
    # The lenient csv reader's records, except that a quoted cell left open
    # at the end, or one over several lines followed by text after its
    # closing quote, is refused: texts that the strict reader refuses too.
    text = "ref,description,category\n" + body
    try:
        expected = expected_rows(body)
    except csv.Error:
        with pytest.raises(csv.Error):
            rows(text)
        return
    strict = strict_error(body)
    try:
        parts, skipped = rows(text)
    except csv.Error as e:
        assert strict is not None
        assert any(str(e).startswith(tx(key).partition("{")[0]) for key in QUOTE_REFUSALS)
        return
    assert strict != "unexpected end of data"  # an open quote is never read
    assert [(p.ref, p.description, p.category) for p in parts] == expected[0]
    assert [line for line, _, _ in skipped] == expected[1]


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
             (math.nan, "nan"), (12, "12"), (10**20, "100000000000000000000"), (-12, "-12"),
             ("text, with comma", "text, with comma")]
    for value, text in cases:
        assert _cell(value) == text, value


@pytest.mark.parametrize("text,cell", [
    ("=SUM(A1)", "'=SUM(A1)"), ('=HYPERLINK("http://x","y")', "'=HYPERLINK(\"http://x\",\"y\")"), ("+1", "'+1"),
    ("-5", "'-5"), ("@cmd", "'@cmd"), ("\tx", "'\tx"), ("\r=1", "'\r=1"), ("'=1", "''=1"), ("''-2", "'''-2"),
    ("'plain", "'plain"), ("''", "''"), ("a=1", "a=1"), (" =1", " =1"), ("", ""), ("x-1", "x-1"),
])
def test_text_cells_are_escaped_against_formulas(text, cell):
    assert _cell(text) == cell


def test_numbers_are_not_escaped():
    np = pytest.importorskip("numpy")
    for value, cell in [(-5, "-5"), (-2.5, "-2.5"), (-math.inf, "-inf"), (-1e-05, "-1e-05"),
                        (np.int64(-3), "-3"), (np.float32(-0.5), "-0.5")]:
        assert _cell(value) == cell


def _escape(text):
    """The formula escape written independently: one apostrophe before a text
    that is apostrophes (possibly none) followed by a trigger character."""
    rest = text.lstrip("'")
    return "'" + text if rest[:1] in ("=", "+", "-", "@", "\t", "\r") and rest else text


def reference_export(pred):
    """The export written independently: the header, then one record per part."""
    def cell(v):
        if v is None:
            return ""
        if isinstance(v, float):
            return str(int(v)) if v.is_integer() and abs(v) < 1e15 else repr(v)
        if isinstance(v, int):
            return str(v)
        return _escape(str(v))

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
            lines.append(",".join([quote(_escape("" if asm.name is None else str(asm.name)))]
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


def whole_project():
    """The project with whole quantities only, as the import accepts them."""
    pred = project()
    pred.assemblies[0].parts[1].quantity = 3.0
    return pred


def test_export_matches_an_independent_writer():
    text = export_parts(project())
    assert text == reference_export(project())
    assert text.endswith("\n") and "\r\n" not in text.replace("cr\rcell", "") and not text.startswith("\ufeff")
    assert '"Power, main",R1,"film, 1% ""precision""",part_stress,resistor,,RN,2,' in text


@pytest.mark.parametrize("pred", [Prediction([]), Prediction([Assembly("A", []), Assembly("B", [])])])
def test_export_of_a_project_without_parts_is_the_header(pred):
    assert export_parts(pred) == ",".join(["assembly"] + COLUMNS) + "\n"


def test_export_reads_back():
    # A part whose quantity is not whole is written but not read back.
    parts, skipped = rows(export_parts(project()))
    assert [p.ref for p in parts] == ["R1", "U1", "J1"] and [row[:2] for row in skipped] == [(3, "C1")]
    pred = whole_project()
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


def test_formula_cells_are_neutralised_and_read_back():
    evil = ['=HYPERLINK("http://x","click")', "+cmd|' /C calc'!A0", "-2+3", "@SUM(A1)", "\t=1", "\r=1",
            "'=1", "''@x", "'", "a'=1"]
    parts = [Part(ref=f"R{i}", description=t, quantity=1, category=t, values={"package": t, "power": t})
             for i, t in enumerate(evil)]
    text = export_parts(Prediction([Assembly("=evil()", parts)]))
    for record in csv.reader(io.StringIO(text, newline="")):
        for cell in record:
            # No cell starts with a character that a spreadsheet runs as a formula.
            assert cell[:1] not in ("=", "+", "-", "@", "\t", "\r"), cell
    assert text.split("\n")[1].startswith("'=evil(),R0,")
    got, skipped = rows(text)
    assert skipped == [] and len(got) == len(evil)
    for p, t in zip(got, evil):
        assert (p.description, p.category, p.values["package"]) == (t.strip(), t.strip(), t.strip())
        assert p.values["power"] == _num(t)


TEXT = st.text(alphabet=["'", "=", "+", "-", "@", "\t", "\r", "\n", " ", ",", '"', "a", "1", "."], max_size=8)


@settings(max_examples=300, deadline=None)
@given(TEXT, TEXT)
def test_escaped_texts_read_back_as_before(description, style):
    """Every text reads back as the import always read it (trimmed): the escape
    is undone exactly, whatever apostrophes the text holds."""
    pred = Prediction([Assembly(description, [Part(ref="X", description=description, style=style)])])
    (part,), skipped = rows(export_parts(pred))
    assert skipped == [] and (part.description, part.style) == (description.strip(), style.strip())


def test_the_export_says_that_blanks_around_a_text_do_not_come_back():
    (part,), _ = rows(export_parts(Prediction([Assembly("A", [Part(ref="X", description="\t=9 ")])])))
    assert part.description == "=9"
    assert '"\\t=9" is read back as "=9"' in export_parts.__doc__


@pytest.mark.parametrize("call,text", [
    (lambda: import_plonder_rows("ref,category\nA,x\n", None, PARTS_COUNT),
     "std must have the attribute 'categories', which NoneType lacks"),
    (lambda: export_parts(None), "pred must have the attribute 'assemblies', which NoneType lacks"),
    (lambda: export_parts(Prediction([Assembly("A", [object()])])), "a part must have the attribute 'ref', which object lacks"),
    (lambda: result_text(1, [5]), "a skipped row must be a (line, ref, reason) triple, not int"),
])
def test_objects_without_what_is_read_are_type_errors(call, text):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == text
