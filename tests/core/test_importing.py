"""Table import with column roles: reading CSV, JSON and spreadsheet files
into headers and raw columns, the cell check of each role, and the error grid
of validate_columns."""
import csv
import json
import math
import random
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


NAN_REASON, NUM, FIN, TIME, NEG, WHOLE = (
    "", "core.importing.not_a_number", "core.importing.not_finite", "core.importing.time_must_be",
    "core.importing.count_must_be", "core.importing.count_must_be_a")


@pytest.mark.parametrize("value,role,clean,key", [
    (" 3 ", "count", 3, None), ("3.0", "count", 3, None), (3.0, "count", 3, None), ("-0", "count", 0, None),
    ("3.5", "count", None, WHOLE), ("-1", "count", None, NEG), ("1e400", "count", None, FIN),
    ("0", "time", None, TIME), ("-0", "time", None, TIME), ("1e-9", "time", 1e-9, None),
    ("1,234.5", "number", 1234.5, None), ("1,5", "number", 15.0, None), ("1_000", "number", 1000.0, None),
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
