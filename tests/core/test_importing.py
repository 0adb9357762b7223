"""Table import with column roles: reading CSV, JSON and spreadsheet files
into headers and raw columns, the cell check of each role, and the error grid
of validate_columns."""
import csv
import io
import json
import math
import random
import time
from pathlib import Path

import pandas as pd
import pytest

from quorvel.core import importing
from quorvel.core.importing import ROLES, ImportReport, _check, load_table, validate_columns
from quorvel.text import tx

HEADERS = ["hours", "unit", "count"]
ROWS = [[12.5, "A-1", 3], [None, "B 2", 0], [7.0, None, 11]]


def _write_csv(path):
    with open(path, "w", newline="", encoding="utf-8") as fh:
        w = csv.writer(fh)
        w.writerow(HEADERS)
        for row in ROWS:
            w.writerow(["" if v is None else v for v in row])


def _write_json(path):
    with open(path, "w", encoding="utf-8") as fh:
        json.dump({h: [row[j] for row in ROWS] for j, h in enumerate(HEADERS)}, fh)


def _write_xlsx(path):
    openpyxl = pytest.importorskip("openpyxl")
    wb = openpyxl.Workbook()
    ws = wb.active
    ws.append(HEADERS)
    for row in ROWS:
        ws.append(row)
    other = wb.create_sheet("second")
    other.append(["not", "read"])
    wb.save(path)


def _write_xls(path):
    xlwt = pytest.importorskip("xlwt")
    wb = xlwt.Workbook()
    ws = wb.add_sheet("first")
    for j, h in enumerate(HEADERS):
        ws.write(0, j, h)
    for i, row in enumerate(ROWS, 1):
        for j, v in enumerate(row):
            if v is not None:
                ws.write(i, j, v)
    wb.add_sheet("second").write(0, 0, "not read")
    wb.save(str(path))


WRITERS = {".csv": _write_csv, ".json": _write_json, ".xlsx": _write_xlsx, ".xls": _write_xls}
READERS = {".csv": pd.read_csv, ".json": pd.read_json, ".xlsx": pd.read_excel, ".xls": pd.read_excel}


def _expected(frame):
    headers = [str(c) for c in frame.columns]
    cols = []
    for j in range(frame.shape[1]):
        cols.append([None if (v is None or (isinstance(v, float) and math.isnan(v))) else v
                     for v in frame.iloc[:, j].tolist()])
    return headers, cols


@pytest.mark.parametrize("suffix", list(WRITERS))
def test_files_are_read_as_pandas_reads_them(tmp_path, suffix):
    path = tmp_path / f"table{suffix}"
    WRITERS[suffix](path)
    headers, columns = load_table(str(path))
    assert (headers, columns) == _expected(READERS[suffix](str(path)))
    assert headers == HEADERS
    # the missing cells come back as None, the first worksheet only
    assert columns[0][1] is None and columns[1][2] is None
    assert len(columns) == 3 and all(len(c) == 3 for c in columns)


@pytest.mark.parametrize("name,kind", [
    ("T.XLSX", ".xlsx"), ("t.Xls", ".xls"), ("t.JSON", ".json"),
    ("t.txt", ".csv"), ("t", ".csv"), ("t.csv", ".csv"),
])
def test_the_suffix_in_any_case_chooses_the_reader(tmp_path, name, kind):
    path = tmp_path / name
    WRITERS[kind](path)
    assert load_table(path) == _expected(READERS[kind](str(path)))  # a pathlib.Path too


def test_headers_are_the_labels_text_untrimmed(tmp_path):
    path = tmp_path / "h.csv"
    path.write_text(" a ,1,a\n1,2,3\n", encoding="utf-8")
    headers, columns = load_table(path)
    assert headers == [str(c) for c in pd.read_csv(str(path)).columns]
    assert headers[0] == " a " and columns == [[1], [2], [3]]


@pytest.mark.parametrize("path", [
    "http://example.com/t.csv", "https://example.com/t.json", "file:///etc/passwd",
    "s3://bucket/t.csv", "ftp://host/t.xlsx", "simplecache::s3://bucket/t.csv", "HTTP://X/t.csv",
])
def test_urls_are_refused_before_anything_is_fetched(path):
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.path_not_local").format(path)


@pytest.mark.parametrize("text", ['{"a": [1, 2]}', "a,b\n1,2\n", "no-such-file.csv"])
def test_text_that_names_no_file_is_not_parsed(tmp_path, text, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(FileNotFoundError):
        load_table(text)


def test_reader_errors_pass_unchanged(tmp_path):
    path = tmp_path / "bad.json"
    path.write_text("{not json", encoding="utf-8")
    with pytest.raises(ValueError):
        load_table(path)


NAN_REASON, NUM, FIN, TIME, NEG, WHOLE, SEP = (
    "", "core.importing.not_a_number", "core.importing.not_finite", "core.importing.time_must_be",
    "core.importing.count_must_be", "core.importing.count_must_be_a", "core.importing.unreadable_separator")


@pytest.mark.parametrize("value,role,clean,key", [
    (" 3 ", "count", 3, None), ("3.0", "count", 3, None), (3.0, "count", 3, None), ("-0", "count", 0, None),
    ("3.5", "count", None, WHOLE), ("-1", "count", None, NEG), ("1e400", "count", None, FIN),
    ("0", "time", None, TIME), ("-0", "time", None, TIME), ("1e-9", "time", 1e-9, None),
    ("1,234.5", "number", 1234.5, None), ("1,234", "number", 1234.0, None), ("12,345.5", "number", 12345.5, None),
    ("-1,000,000", "number", -1e6, None), ("1,234", "count", 1234, None),
    # a comma that groups no three digits before the point, or an underscore:
    # unreadable, never another number (float() of the text without its
    # commas read 15, 1000, 5, 1.2345, 5, 12, 750, 10)
    ("1,5", "number", None, SEP), ("1_000", "number", None, SEP), ("0,5", "number", None, SEP),
    ("1.234,5", "number", None, SEP), (",5", "number", None, SEP), ("1,,2", "number", None, SEP),
    ("7,50", "number", None, SEP), ("1_0", "count", None, SEP), ("1,2345", "number", None, SEP),
    ("1,234.5,6", "number", None, SEP),
    # digits of other scripts (float() reads them) are no number
    ("\uff11\uff12", "number", None, NUM), ("\u0661\u0662", "count", None, NUM), ("\u0967", "time", None, NUM),
    # an integer is counted exactly, written out or given as an int
    ("12345678901234567891", "count", 12345678901234567891, None), (2**60 + 1, "count", 2**60 + 1, None),
    (10**400, "number", None, FIN),
    ("abc", "number", None, NUM), ("3 000", "number", None, NUM), (True, "number", None, NUM),
    ("inf", "number", None, FIN), ("-Infinity", "number", None, FIN), ("nan", "number", None, FIN),
    ("1e999", "number", None, FIN), (float("nan"), "number", None, FIN), (-2.5, "number", -2.5, None),
    (True, "text", "True", None), (" word ", "text", " word ", None), (12, "text", "12", None),
])
def test_check_of_one_cell(value, role, clean, key):
    got, reason = _check(value, role)
    if key is None:
        assert reason == "" and got == clean and type(got) is type(clean)
    else:
        assert (got, reason) == (None, tx(key))


def test_cells_with_a_stray_comma_or_underscore_go_to_the_error_grid():
    cells = ["1,234", "0,5", "12,345.5", "7,50", " 1_0 ", "1.234,5", "3"]
    rep = validate_columns(["load", "n"], [cells, cells], ["number", "count"])
    sep = tx(SEP)
    bad = [(2, "0,5"), (4, "7,50"), (5, " 1_0 "), (6, "1.234,5")]
    assert rep.errors == ([(i, "load", v, sep) for i, v in bad]
                          + sorted([(i, "n", v, sep) for i, v in bad] + [(3, "n", "12,345.5", tx(WHOLE))]))
    assert rep.columns == [[1234.0, None, 12345.5, None, None, None, 3.0], [1234, None, None, None, None, None, 3]]
    assert rep.n_ok == 5


def test_lengths_are_refused_before_roles():
    with pytest.raises(ValueError) as err:
        validate_columns(["a", "b", "c"], [[1], [2]], ["Time", "float"])
    assert str(err.value) == tx("core.importing.headers_columns_and_roles")
    with pytest.raises(ValueError):
        validate_columns(["a"], [[1]], ["time", "text"])


@pytest.mark.parametrize("roles,bad", [(["Time", "number"], "Time"), (["number", "float"], "float")])
def test_unknown_roles_are_refused_before_any_cell(roles, bad):
    with pytest.raises(ValueError) as err:
        validate_columns(["a", "b"], [["x"], ["y"]], roles)
    assert str(err.value) == tx("core.importing.unknown_column_role").format(bad)


def test_no_columns_gives_an_empty_report():
    assert validate_columns([], [], []) == ImportReport([], [], [], [], 0, 0)


@pytest.mark.parametrize("role", [r for r in ROLES if r != "ignore"])
def test_blank_cells_are_no_errors_in_any_role(role):
    rep = validate_columns(["h"], [[None, "", "  \t", "\u3000"]], [role])
    assert rep.columns == [[None] * 4] and rep.errors == [] and rep.n_ok == 0 and rep.n_rows == 4


def test_inputs_are_copied_and_left_unchanged():
    headers, cols, roles = ["a", "b"], [[" 1 ", "x"], [2]], ["number", "ignore"]
    before = (list(headers), [list(c) for c in cols], list(roles))
    rep = validate_columns(headers, cols, roles)
    assert (headers, cols, roles) == before
    assert rep.headers == headers and rep.headers is not headers and rep.roles is not roles
    assert rep.columns == [[1.0, None], None]
    assert rep.errors == [(2, "a", "x", tx(NUM))] and rep.errors[0][2] is cols[0][1]
    assert rep.n_rows == 2 and rep.n_ok == 1
    assert ImportReport([], [], []).errors is not ImportReport([], [], []).errors


def test_a_mixed_table_recounted_independently():
    rng = random.Random(7)
    pool = [None, "", " ", "12", "-3", "0", "2.5", "1,000", "x", "nan", True, 7, 0.0, -1.5, " 4 ", "inf"]
    roles = ["time", "number", "count", "text", "ignore", "count"]
    cols = [[rng.choice(pool) for _ in range(rng.randint(150, 200))] for _ in roles]
    headers = [f"c{j}" for j in range(len(roles))]
    rep = validate_columns(headers, cols, roles)

    def reference(v, role):
        if role == "text":
            return str(v), None
        try:
            x = float(str(v).replace(",", ""))
        except ValueError:
            return None, NUM
        if not math.isfinite(x):
            return None, FIN
        if role == "time" and x <= 0:
            return None, TIME
        if role == "count":
            if x < 0:
                return None, NEG
            if x != int(x):
                return None, WHOLE
            return int(x), None
        return x, None

    errors, clean_cols, n_ok = [], [], 0
    for h, col, role in zip(headers, cols, roles):
        if role == "ignore":
            clean_cols.append(None)
            continue
        clean = []
        for i, v in enumerate(col, 1):
            if v is None or (isinstance(v, str) and not v.strip()):
                clean.append(None)
                continue
            c, key = reference(v, role)
            if key:
                errors.append((i, h, v, tx(key)))
                clean.append(None)
            else:
                clean.append(c)
                n_ok += 1
        clean_cols.append(clean)
    assert rep.errors == errors and rep.columns == clean_cols
    assert rep.n_ok == n_ok and rep.n_rows == max(len(c) for c in cols)


def test_pandas_is_not_imported_with_the_module():
    import subprocess
    import sys
    code = "import sys, quorvel.core.importing; print('pandas' in sys.modules)"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "False"
    assert Path(importing.__file__).exists()


# ---- workbooks sized before they are read ----

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
_PARTS = {
    "[Content_Types].xml": (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>'
        '<Override PartName="/xl/worksheets/sheet1.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/></Types>'),
    "_rels/.rels": (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="xl/workbook.xml" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/officeDocument"/></Relationships>'),
    "xl/workbook.xml": (
        f'<?xml version="1.0" encoding="UTF-8"?><workbook xmlns="{MAIN}" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
    "xl/_rels/workbook.xml.rels": (
        '<?xml version="1.0" encoding="UTF-8"?>'
        '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="worksheets/sheet1.xml" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/worksheet"/></Relationships>'),
}
SHEET = "xl/worksheets/sheet1.xml"
HEAD_ROW = '<row r="1"><c r="A1" t="inlineStr"><is><t>a</t></is></c><c r="B1" t="inlineStr"><is><t>b</t></is></c></row>'


def _sheet(rows, dimension=None, encoding="UTF-8", prefix=""):
    tag = f"{prefix}:" if prefix else ""
    ns = f'xmlns:{prefix}="{MAIN}"' if prefix else f'xmlns="{MAIN}"'
    dim = f'<{tag}dimension ref="{dimension}"/>' if dimension else ""
    return (f'<?xml version="1.0" encoding="{encoding}"?><{tag}worksheet {ns}>{dim}<{tag}sheetData>{rows}'
            f'</{tag}sheetData></{tag}worksheet>')


def _xlsx(path, sheet_xml, encoding="utf-8"):
    """A minimal workbook written part by part, its sheet's XML as given."""
    import zipfile
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in _PARTS.items():
            z.writestr(name, text)
        z.writestr(SHEET, sheet_xml.encode(encoding))
    return path


def test_a_workbook_is_read_whatever_range_it_declares(tmp_path):
    # The reader builds the grid from the cells, not from the declared range,
    # so a small sheet that declares the whole sheet is read as it is.
    rows = HEAD_ROW + '<row r="2"><c r="A2"><v>1</v></c><c r="B2"><v>2.5</v></c></row>'
    path = _xlsx(tmp_path / "t.xlsx", _sheet(rows, dimension="A1:XFD1048576"))
    assert load_table(path) == _expected(pd.read_excel(str(path))) == (["a", "b"], [[1], [2.5]])


FAR = '<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'


@pytest.mark.parametrize("sheet_xml,rows,cols", [
    (_sheet(HEAD_ROW + FAR, dimension="A1:XFD1048576"), 1048576, 16384),
    # A sheet that hides its range, or declares none, is sized by its cells.
    (_sheet(HEAD_ROW + FAR, dimension="A1:B1"), 1048576, 16384),
    (_sheet(HEAD_ROW + FAR), 1048576, 16384),
    # ... whatever the namespace prefix, the encoding or the character references.
    (_sheet(HEAD_ROW.replace("<row", "<x:row").replace("</row", "</x:row").replace("<c ", "<x:c ")
            .replace("</c>", "</x:c>").replace("<is>", "<x:is>").replace("</is>", "</x:is>")
            .replace("<t>", "<x:t>").replace("</t>", "</x:t>")
            + '<x:row r="1048576"><x:c r="XFD1048576"><x:v>1</x:v></x:c></x:row>', prefix="x"), 1048576, 16384),
    (_sheet(HEAD_ROW + '<row r="1048576"><c r="&#88;F&#x44;1048576"><v>1</v></c></row>'), 1048576, 16384),
    # Rows without cells still make the reader yield every row up to them.
    (_sheet(HEAD_ROW + '<row r="2000000"/>'), 2000000, 2),
    (_sheet(HEAD_ROW + '<row r="3e6"/>'), 3000000, 2),
    # Empty cells at the far right cost the reader a full-width row each;
    # rows without a number count on from the row before.
    (_sheet(HEAD_ROW + "".join(f'<row><c r="A{i}"><v>1</v></c><c r="XFD{i}"/></row>' for i in range(2, 4000))),
     None, 16384),
], ids=["declared", "range hidden", "no range", "prefixed", "character references", "empty rows",
        "row number as a real", "blank far cells"])
def test_sheets_beyond_the_caps_are_refused(tmp_path, sheet_xml, rows, cols):
    from quorvel.core.importing import MAX_CELLS, MAX_ROWS
    path = _xlsx(tmp_path / "bomb.xlsx", sheet_xml)
    assert path.stat().st_size < 60_000
    if rows is None:                       # the first row past the cell cap
        rows = MAX_CELLS // cols + 1
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.sheet_too_many_cells").format(
        str(path), SHEET, rows, cols, rows * cols, MAX_CELLS, MAX_ROWS)


def test_a_sheet_in_utf16_is_sized_too(tmp_path):
    from quorvel.core.importing import MAX_CELLS, MAX_ROWS
    path = _xlsx(tmp_path / "b.xlsx", _sheet(HEAD_ROW + FAR, encoding="UTF-16"), encoding="utf-16")
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.sheet_too_many_cells").format(
        str(path), SHEET, 1048576, 16384, 1048576 * 16384, MAX_CELLS, MAX_ROWS)
    # The same sheet without its far cell is read.
    path = _xlsx(tmp_path / "ok.xlsx", _sheet(HEAD_ROW + '<row r="2"><c r="B2"><v>3</v></c></row>',
                                               encoding="UTF-16"), encoding="utf-16")
    assert load_table(path) == (["a", "b"], [[None], [3]])


def test_parts_that_unpack_too_far_are_refused_from_the_directory(tmp_path):
    import zipfile
    from quorvel.core.importing import MAX_RATIO, MAX_UNPACKED_BYTES
    # A sheet padded with a comment of 3 MB packs about a thousand times.
    path = _xlsx(tmp_path / "ratio.xlsx", _sheet(HEAD_ROW) + "<!--" + "a" * 3_000_000 + "-->")
    info = zipfile.ZipFile(path).getinfo(SHEET)
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.workbook_bomb").format(
        str(path), SHEET, info.file_size / info.compress_size, info.file_size, info.compress_size, MAX_RATIO)

    # A directory that announces more than the cap: refused before any part
    # is unpacked (the sizes announced are what the zip reader holds to).
    data = bytearray(_xlsx(tmp_path / "plain.xlsx", _sheet(HEAD_ROW)).read_bytes())
    entry = data.rindex(b"PK\x01\x02")                 # the sheet's entry, written last
    announced = MAX_UNPACKED_BYTES + 1
    data[entry + 24:entry + 28] = announced.to_bytes(4, "little")
    big = tmp_path / "big.xlsx"
    big.write_bytes(bytes(data))
    total = sum(i.file_size for i in zipfile.ZipFile(big).infolist())
    assert total > MAX_UNPACKED_BYTES
    with pytest.raises(ValueError) as err:
        load_table(big)
    assert str(err.value) == tx("core.importing.workbook_too_large").format(str(big), total, MAX_UNPACKED_BYTES)


def _not_a_workbook(tmp_path, kind):
    import zipfile
    good = _xlsx(tmp_path / "good.xlsx", _sheet(HEAD_ROW)).read_bytes()
    if kind == "text":
        return b"a,b\n1,2\n"
    if kind == "empty":
        return b""
    if kind == "ole":
        return b"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1" + bytes(1024)
    if kind == "truncated":
        return good[: len(good) // 2]
    if kind == "zip":
        buf = io.BytesIO()
        with zipfile.ZipFile(buf, "w") as z:
            z.writestr("content.txt", "not a workbook")
        return buf.getvalue()
    if kind == "broken_sheet":
        path = _xlsx(tmp_path / "broken.xlsx", _sheet(HEAD_ROW) + "<<")
        return path.read_bytes()
    raise AssertionError(kind)


@pytest.mark.parametrize("suffix", [".xlsx", ".xls"])
@pytest.mark.parametrize("kind", ["text", "empty", "ole", "truncated", "zip", "broken_sheet"])
def test_files_that_are_no_workbook_are_refused(tmp_path, kind, suffix):
    path = tmp_path / f"book{suffix}"
    path.write_bytes(_not_a_workbook(tmp_path, kind))
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.workbook_unreadable").format(str(path))


def test_xls_sheets_are_sized_from_their_records(tmp_path):
    xlwt = pytest.importorskip("xlwt")
    from quorvel.core.importing import MAX_CELLS
    # A few kilobytes whose three sheets each hold a cell at the far corner:
    # the reader would build 3 x 65536 x 256 cells.
    wb = xlwt.Workbook()
    for s in range(3):
        ws = wb.add_sheet(f"s{s}")
        ws.write(0, 0, "a")
        ws.write(65535, 255, 1.0)
    path = tmp_path / "far.xls"
    wb.save(str(path))
    assert path.stat().st_size < 20_000
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.workbook_too_many_cells").format(
        str(path), 3 * 65536 * 256, MAX_CELLS)


def _biff2(cells, attr=b"\0\0\0"):
    """A raw BIFF2 worksheet: BOF, DIMENSION, NUMBER records (each with the
    cell attributes attr), EOF."""
    import struct

    def rec(code, data):
        return struct.pack("<HH", code, len(data)) + data
    out = rec(0x0009, struct.pack("<HH", 0x0007, 0x0010)) + rec(0x0000, struct.pack("<HHHH", 0, 16384, 0, 256))
    for r, c, v in cells:
        out += rec(0x0003, struct.pack("<HH3sd", r, c, attr, v))
    return out + rec(0x000A, b"")


def test_raw_biff_worksheets_are_read(tmp_path):
    path = tmp_path / "old.xls"
    path.write_bytes(_biff2([(0, 0, 1.0), (0, 1, 2.0), (1, 0, 3.0), (1, 1, 4.0)]))
    assert load_table(path) == _expected(pd.read_excel(str(path))) == (["1", "2"], [[3], [4]])


# ---- text encodings and JSON that holds no table ----

TABLE = "name,hours\nPump é,12.5\nValve ü,7\n"


@pytest.mark.parametrize("encode", [
    lambda t: t.encode("utf-8"), lambda t: t.encode("utf-8-sig"), lambda t: t.encode("utf-16"),
    lambda t: b"\xfe\xff" + t.encode("utf-16-be"), lambda t: b"\xff\xfe" + t.encode("utf-16-le"),
], ids=["utf-8", "utf-8 with its mark", "utf-16", "utf-16 big-endian", "utf-16 little-endian"])
def test_utf8_and_utf16_with_its_mark_are_read(tmp_path, encode):
    path = tmp_path / "t.csv"
    path.write_bytes(encode(TABLE))
    assert load_table(path) == (["name", "hours"], [["Pump é", "Valve ü"], [12.5, 7.0]])
    path = tmp_path / "t.json"
    path.write_bytes(encode(json.dumps({"name": ["Pump é"], "hours": [12.5]})))
    assert load_table(path) == (["name", "hours"], [["Pump é"], [12.5]])


@pytest.mark.parametrize("data", [
    TABLE.encode("latin-1"), TABLE.encode("cp1252"), TABLE.encode("utf-32"),
    # mostly UTF-8, with one Latin-1 byte far into the file
    ("a,b\n" + "x,1\n" * 100_000).encode() + "é,2\n".encode("latin-1"),
], ids=["latin-1", "cp1252", "utf-32", "mixed"])
@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_other_encodings_are_refused(tmp_path, data, suffix):
    path = tmp_path / f"t{suffix}"
    path.write_bytes(data)
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.text_encoding").format(str(path))


@pytest.mark.parametrize("text,encoding,key,fields", [
    ('a,b\n1,2\n3,"x\n4,5\n', "utf-8", "core.importing.csv_open_quote", (3,)),
    # lines, not rows: a quoted cell over two lines before the open one
    ('a,b\n"x\ny",1\r\n3,"open\n', "utf-8", "core.importing.csv_open_quote", (4,)),
    ('a,b\n1,2\n"x\n', "utf-16", "core.importing.csv_open_quote", (3,)),
    # a stray quote closed by the next quoted cell: rows 4 and 5 were read as
    # part of one cell and lost without a word
    ('a,b\n1,2\n"3,4\n5,6\n7,"x, y"\n8,9\n', "utf-8", "core.importing.csv_stray_quote", (3, 5)),
    ('a,b\n"1\r\n2"x,3\n', "utf-16", "core.importing.csv_stray_quote", (2, 3)),
    ("a,b\n1,2\n3,4,5,6\n", "utf-8", "core.importing.csv_too_many_cells", (3, 4, 2)),
])
def test_a_csv_file_the_reader_cannot_split_is_refused_in_the_engines_words(tmp_path, text, encoding, key, fields):
    import pandas as pd

    path = tmp_path / "t.csv"
    path.write_bytes(text.encode(encoding))
    with pytest.raises(pd.errors.ParserError) as err:
        load_table(path)
    assert str(err.value) == tx(key).format(str(path), *fields)


@pytest.mark.parametrize("text", ["5", '"text"', "true", '{"a": 1}', "{not json", '{"a": [1, 2], "b": [1]}'])
def test_json_without_a_table_is_refused(tmp_path, text):
    path = tmp_path / "t.json"
    path.write_text(text, encoding="utf-8")
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.json_not_a_table").format(str(path))


def test_caps_are_module_constants():
    assert (importing.MAX_CELLS, importing.MAX_ROWS, importing.MAX_COLUMNS, importing.MAX_UNPACKED_BYTES,
            importing.MAX_RATIO) == (50_000_000, 1_048_576, 16_384, 2**30, 200.0)


# ---- only what the reader reads is sized; Ctrl-C is answered meanwhile ----

def _book(path, sheets=1, extra=None, rels=None, strings=None, sheet_xml=None):
    """A workbook of `sheets` worksheets in the reader's layout (content types,
    workbook, its relationships); `extra` parts that nothing refers to, a
    relationship part per sheet (`rels`), a shared strings part (`strings`)."""
    import zipfile
    rel_ns = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
    overrides = '<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-' \
                'officedocument.spreadsheetml.sheet.main+xml"/>'
    if strings is not None:
        overrides += '<Override PartName="/xl/sharedStrings.xml" ContentType="application/vnd.openxmlformats-' \
                     'officedocument.spreadsheetml.sharedStrings+xml"/>'
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("[Content_Types].xml", '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/'
                   f'package/2006/content-types"><Default Extension="xml" ContentType="application/xml"/>'
                   f'{overrides}</Types>')
        z.writestr("xl/workbook.xml", f'<?xml version="1.0"?><workbook xmlns="{MAIN}" xmlns:r="{rel_ns}"><sheets>'
                   + "".join(f'<sheet name="S{i}" sheetId="{i + 1}" r:id="rId{i + 1}"/>' for i in range(sheets))
                   + "</sheets></workbook>")
        z.writestr("xl/_rels/workbook.xml.rels", '<?xml version="1.0"?><Relationships xmlns="http://schemas.'
                   'openxmlformats.org/package/2006/relationships">'
                   + "".join(f'<Relationship Id="rId{i + 1}" Target="worksheets/sheet{i + 1}.xml" Type="{rel_ns}/'
                             'worksheet"/>' for i in range(sheets)) + "</Relationships>")
        for i in range(sheets):
            rows = HEAD_ROW + '<row r="2"><c r="A2"><v>1</v></c></row>' if sheet_xml is None else sheet_xml
            z.writestr(f"xl/worksheets/sheet{i + 1}.xml", _sheet(rows if isinstance(rows, str) else rows[i]))
            if rels is not None:
                z.writestr(f"xl/worksheets/_rels/sheet{i + 1}.xml.rels", rels)
        if strings is not None:
            z.writestr("xl/sharedStrings.xml", strings)
        for name, data in (extra or {}).items():
            z.writestr(name, data)
    return path


def test_parts_the_reader_never_opens_are_not_unpacked(tmp_path, keyboard_interrupt_after):
    # 900 parts of 1 MiB that nothing refers to (a 1 MB archive): each was
    # unpacked and parsed (12 s here), and a Ctrl-C in between was swallowed.
    junk = b"a" * (1 << 20)
    path = _book(tmp_path / "junk.xlsx", extra={f"xl/media/p{i}.xml": junk for i in range(900)})
    assert path.stat().st_size < 2_000_000
    start = time.thread_time()
    with keyboard_interrupt_after(2.0):
        assert load_table(path) == _expected(pd.read_excel(str(path))) == (["a", "b"], [[1], [None]])
    assert time.thread_time() - start < 1.0


def test_only_the_worksheet_the_table_is_read_from_is_sized(tmp_path):
    # The reader builds the first worksheet only; a later one whose far cell
    # would span the whole sheet is never read, so it refuses nothing.
    first = HEAD_ROW + '<row r="2"><c r="B2"><v>4</v></c></row>'
    path = _book(tmp_path / "two.xlsx", sheets=2, sheet_xml=[first, HEAD_ROW + FAR])
    assert load_table(path) == _expected(pd.read_excel(str(path))) == (["a", "b"], [[None], [4]])
    path = _book(tmp_path / "far_first.xlsx", sheets=2, sheet_xml=[HEAD_ROW + FAR, first])
    with pytest.raises(ValueError, match="spans at least 1048576 rows by 16384 columns"):
        load_table(path)


def test_ctrl_c_is_answered_while_the_parts_are_sized(tmp_path, keyboard_interrupt_after):
    # 600 sheets, each with a relationship part of 1 MiB that the reader
    # parses: seconds of sizing, through which Ctrl-C must reach the caller
    # (the errors of a part it could not open or close once swallowed it).
    path = _book(tmp_path / "rels.xlsx", sheets=600, rels=b"a" * (1 << 20))
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        load_table(path)
    assert time.thread_time() - start < 0.8


def test_shared_strings_count_with_the_cells(tmp_path, keyboard_interrupt_after):
    from quorvel.core.importing import MAX_CELLS
    # The reader keeps every shared string: 20,000 of them besides a sheet of
    # 3051 x 16384 cells pass the cap together, though the sheet alone does not.
    n = 20_000
    sst = (f'<?xml version="1.0"?><sst xmlns="{MAIN}" count="{n}" uniqueCount="{n}">'
           + "".join(f"<si><t>s{i}</t></si>" for i in range(n)) + "</sst>")
    far = '<row r="3051"><c r="XFD3051"><v>1</v></c></row>'
    path = _book(tmp_path / "sst.xlsx", strings=sst, sheet_xml=HEAD_ROW + far)
    assert 3051 * 16384 <= MAX_CELLS < 3051 * 16384 + n
    with keyboard_interrupt_after(10, guard=True), pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.sheet_and_strings").format(
        str(path), "xl/worksheets/sheet1.xml", 3051, 16384, 3051 * 16384, n, MAX_CELLS)
    # the same strings with a small sheet are read
    path = _book(tmp_path / "ok.xlsx", strings=sst,
                 sheet_xml=HEAD_ROW + '<row r="2"><c r="A2" t="s"><v>7</v></c></row>')
    assert load_table(path) == (["a", "b"], [["s7"], [None]])


# ---- CSV and JSON sized before they are read; text with NUL refused ----

def _json_dict_bomb(n):
    # n columns, each with one row label of its own: n x n cells
    return json.dumps({f"c{j}": {f"r{j}": 1} for j in range(n)})


@pytest.mark.parametrize("name,data,key,fields", [
    # 300,000 columns in 2.9 MB took 10 s and 433 MB
    ("wide.csv", lambda: ",".join(f"c{i}" for i in range(300_000)) + "\n" + "1," * 299_999 + "1\n",
     "table_too_wide", (16_385, 16_384)),
    # a wide header over short rows: the reader pads every row to it
    ("tall.csv", lambda: ",".join(f"c{i}" for i in range(16_384)) + "\n" + "1\n" * 3_052,
     "table_too_many_cells", (3_052, 16_384, 3_052 * 16_384, 50_000_000)),
    ("wide.json", lambda: json.dumps([list(range(20_000))]), "table_too_wide", (16_385, 16_384)),
    # records whose keys differ: a column for every key, a row for every record
    ("sparse.json", lambda: json.dumps([{f"k{i}": 1} for i in range(8_000)]),
     "table_too_many_cells", (7_072, 7_071, 7_072 * 7_071, 50_000_000)),
    ("labels.json", lambda: _json_dict_bomb(8_000), "table_too_many_cells", (7_071, 7_072, 7_071 * 7_072,
                                                                            50_000_000)),
])
def test_text_tables_beyond_the_caps_are_refused_before_they_are_read(tmp_path, keyboard_interrupt_after, name,
                                                                       data, key, fields):
    path = tmp_path / name
    path.write_text(data(), encoding="utf-8")
    assert path.stat().st_size < 3_000_000
    start = time.thread_time()
    with keyboard_interrupt_after(10), pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx(f"core.importing.{key}").format(str(path), *fields)
    assert time.thread_time() - start < 1.0


@pytest.mark.parametrize("name,text", [
    ("records.json", json.dumps([{"a": i, "b": f"x,{i}"} for i in range(3)] + [{"c": None}])),
    ("columns.json", json.dumps({"a": {"r1": 1, "r2": 2}, "b": {"r2": 3, "r3": "[4]"}})),
    ("lists.json", json.dumps({"a": [1, 2, 3], "b": ["x", 'y"z', "{"]})),
    ("quoted.csv", 'a,"b,c"\n"1,\n2",x\n"""q""",\r\n\n3,4\n'),
    # text after a closing quote on the line where its cell began loses nothing
    ("quote_then_text.csv", 'a,b\n"xy"z,1\n"x\ny",2\n'),
    ("widest.csv", ",".join(f"c{i}" for i in range(16_384)) + "\n" + "1," * 16_383 + "1\n"),
    # commas and line ends inside quotes are no columns or rows
    ("widest_quoted.csv", ",".join(f'"c{i},\r\n""x"""' for i in range(16_384)) + "\r\n" + '"1,2",' * 16_383 + "3\r\n"),
])
def test_text_tables_within_the_caps_are_read_as_pandas_reads_them(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    reader = pd.read_json if name.endswith(".json") else pd.read_csv
    assert load_table(path) == _expected(reader(str(path)))


@pytest.mark.parametrize("data", [
    "unit,hours\nA,12.5\n".encode("utf-16-le"),     # UTF-16 without its byte-order mark
    "unit,hours\nA,12.5\n".encode("utf-16-be"),
    b"a,b\n12\x00.5,3\n",
    "a,b\n1\x002,3\n".encode("utf-16"),              # with its mark, but a NUL character in it
], ids=["utf-16-le", "utf-16-be", "nul", "nul in utf-16"])
@pytest.mark.parametrize("suffix", [".csv", ".json"])
def test_text_with_nul_characters_is_refused(tmp_path, data, suffix):
    path = tmp_path / f"t{suffix}"
    if suffix == ".json":
        data = data.replace(b"a,b\n", b'{"a": "').replace(b",3\n", b'"}') if b"\x00." in data else data
    path.write_bytes(data)
    with pytest.raises(ValueError) as err:
        load_table(path)
    assert str(err.value) == tx("core.importing.text_encoding").format(str(path))


@pytest.mark.parametrize("path", [None, 5, 1.5, b"t.csv", ["t.csv"]])
def test_a_path_of_the_wrong_type_is_a_type_error(path):
    with pytest.raises(TypeError, match="^path must be a str or an os.PathLike"):
        load_table(path)

    class BytesPath:
        def __fspath__(self):
            return b"t.csv"
    with pytest.raises(TypeError, match="^path must be"):
        load_table(BytesPath())


def test_reading_an_xls_file_leaves_the_terminal_quiet(tmp_path):
    import subprocess
    import sys
    # a raw BIFF2 sheet whose cell names a number format the file does not
    # hold: the old reader logs "ERROR *** XF..." to stdout, and pandas warns
    # that this reader is deprecated
    path = tmp_path / "old.xls"
    path.write_bytes(_biff2([(0, 0, 1.0), (1, 0, 2.0)], attr=b"\0\x05\0"))
    code = f"from quorvel.core.importing import load_table; print(load_table({str(path)!r}))"
    out = subprocess.run([sys.executable, "-W", "default", "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout == "(['1'], [[2]])\n" and out.stderr == ""


@pytest.mark.parametrize("args,text", [
    ((["a"], None, ["text"]), "columns must be a sequence, not NoneType"),
    ((None, [[1]], ["text"]), "headers must be a sequence, not NoneType"),
    ((["a"], [5], ["text"]), "a column must be a sequence, not int"),
])
def test_validate_columns_names_an_argument_of_the_wrong_type(args, text):
    with pytest.raises(TypeError) as err:
        validate_columns(*args)
    assert str(err.value) == text


# ---- only regular files are read, and from one open file ----

_LOAD_EACH = """
import json, sys
from quorvel.core.importing import load_table
out = []
for p in sys.argv[1:]:
    try:
        load_table(p)
        out.append("read")
    except Exception as e:
        out.append(f"{type(e).__name__}: {e}")
print(json.dumps(out))
"""


def test_only_regular_files_are_read(tmp_path):
    import os
    import subprocess
    import sys
    # A pipe named like a table waited for a writer forever, in open() itself;
    # a folder, and a device reached through a link, were read as files. Each
    # is refused at once, naming its path. The calls run in a child process
    # with a deadline, so that a wait fails the test instead of hanging it.
    paths = []
    for name in ("t.csv", "t.json", "t.xlsx", "t.xls", "t.txt", "t"):
        os.mkfifo(tmp_path / name)
        paths.append(tmp_path / name)
    (tmp_path / "folder.csv").mkdir()
    paths.append(tmp_path / "folder.csv")
    for name, device in (("zero.csv", "/dev/zero"), ("null.json", "/dev/null"), ("null.xlsx", "/dev/null")):
        (tmp_path / name).symlink_to(device)
        paths.append(tmp_path / name)
    try:
        out = subprocess.run([sys.executable, "-c", _LOAD_EACH, *map(str, paths)], capture_output=True, text=True,
                             timeout=300, check=True)
    except subprocess.TimeoutExpired:
        pytest.fail("load_table waited on a file that is no regular file")
    assert json.loads(out.stdout) == [f"ValueError: {tx('core.importing.not_a_file').format(str(p))}"
                                      for p in paths]


def test_a_link_the_caller_names_is_followed(tmp_path):
    # the path is the caller's choice: a link to a regular file reads that file
    target = tmp_path / "real.csv"
    _write_csv(target)
    (tmp_path / "link.csv").symlink_to(target)
    assert load_table(tmp_path / "link.csv") == load_table(target) == _expected(pd.read_csv(str(target)))


@pytest.mark.parametrize("suffix,reader,write_other", [
    (".csv", "read_csv", lambda frame, path: frame.to_csv(path, index=False)),
    (".json", "read_json", lambda frame, path: frame.to_json(path)),
    (".xlsx", "read_excel", lambda frame, path: frame.to_excel(path, index=False)),
])
def test_the_file_sized_is_the_file_read(tmp_path, monkeypatch, suffix, reader, write_other):
    import os
    # The file was sized, closed and then read again by its name: one
    # swapped in between (a table beyond the caps, say) was read unchecked.
    # Now the one open file is sized and read.
    path = tmp_path / f"t{suffix}"
    WRITERS[suffix](path)
    expected = _expected(READERS[suffix](str(path)))
    other = tmp_path / f"other{suffix}"
    write_other(pd.DataFrame({"x": [9, 8]}), other)
    real = getattr(pd, reader)
    swapped = []

    def swapping(*args, **kwargs):
        os.replace(other, path)
        swapped.append(True)
        return real(*args, **kwargs)

    monkeypatch.setattr(pd, reader, swapping)
    assert load_table(path) == expected
    assert swapped == [True]
