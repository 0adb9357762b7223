"""Reading and verifying the data tables of the prediction standards.

A standard's tables live in one folder: one UTF-8 CSV file per printed table
and a JSON manifest; byte-order marks at the start of a file are not part of
its text. In a table file, lines that begin with "#" are model
lines "# key: value" (formula constants, ranges, labels, the source notice);
the other lines are CSV, the header first. The manifest is
``{"title": <the standard's title>, "files": {<file name>: <SHA-256 hex>}}``;
`load` refuses a folder whose files do not match it exactly.

Routine Listings
----------------
load
    Every table of a folder, verified against the folder's manifest.
DATA_ROOT
    The folder of the standards' data shipped with the package.

Records
-------
Table
    One table: its columns, rows of cell texts and model lines.
TableError
    A folder that fails its manifest, or a table that cannot be read.

Examples
--------
>>> from quorvel.core.predict.standards.tulmar import DATA_DIR, MANIFEST, TITLE
>>> from quorvel.core.predict.tables import load
>>> tables = load(DATA_DIR, MANIFEST, TITLE)
>>> print(len(tables), "tables;", tables["217f_A_piq"].columns)
40 tables; ['family', 'quality', 'piq']
"""
from __future__ import annotations

import csv
import hashlib
import json
import re
from pathlib import Path

from quorvel.text import tx

__all__ = ["DATA_ROOT", "TableError", "Table", "load"]

#: The folder of the standards' data shipped with the package.
DATA_ROOT = Path(__file__).parent / "data"

_SPLIT = re.compile(r"[,\s]+")


class TableError(ValueError):
    """A table folder that fails its manifest, or a table file that cannot be read.

    Attributes
    ----------
    code : str
        The refusal code "E-RP-07".
    text : str
        The message.
    """

    code = "E-RP-07"

    def __init__(self, text: str):
        super().__init__(text)
        self.text = text


class Table:
    """One data table: its columns, its rows of cell texts and its model lines.

    Attributes
    ----------
    name : str
        The table's name (its file name without ".csv").
    columns : list of str
        The column names in file order; the first is the row key.
    rows : list of list of str
        The data rows, each a list of cell texts in column order.
    meta : dict
        The model lines, key to text.
    """

    def __init__(self, name: str, columns: list, rows: list, meta: dict):
        self.name = name
        self.columns = columns
        self.rows = rows
        self.meta = meta

    def records(self) -> list:
        """The data rows in file order, each a new mapping of column name to cell text."""
        return [dict(zip(self.columns, row)) for row in self.rows]

    def column(self, name: str) -> list:
        """The cells of column ``name`` in row order (KeyError for an unknown column)."""
        if name not in self.columns:
            raise KeyError(name)
        i = self.columns.index(name)
        return [row[i] for row in self.rows]

    def meta_floats(self, key: str) -> list:
        """The numbers of model line ``key`` as floats, in printed order.

        The numbers are separated by commas and blanks. An unknown key is a
        KeyError; a part that is not a number a ValueError.
        """
        text = self.meta[key].strip()
        return [float(x) for x in _SPLIT.split(text) if x]

    def __repr__(self) -> str:
        return f"Table({self.name!r}, {len(self.rows)} rows)"


def _refuse(key: str, **fields) -> TableError:
    return TableError(tx(key).format(**fields))


def _text(data: bytes) -> str:
    """The UTF-8 text of a file without the byte-order marks that a spreadsheet
    tool may have put in front of it (however many; they are not part of the
    text, as the bill-of-materials import reads them)."""
    return data.decode("utf-8").lstrip("\ufeff")


def _parse(name: str, data: bytes) -> Table:
    try:
        text = _text(data)
    except UnicodeDecodeError:
        raise _refuse("rp.tables.not_utf8", table=name) from None
    meta: dict = {}
    body, numbers = [], []  # the lines of the table and their line numbers in the file
    for number, line in enumerate(text.splitlines(keepends=True), 1):
        if line.startswith("#"):
            key, sep, value = line[1:].strip().partition(":")
            key = key.strip()
            if not sep or not key or key in meta:
                raise _refuse("rp.tables.bad_model_line", table=name, line=line.strip())
            meta[key] = value.strip()
        else:
            body.append(line)
            numbers.append(number)
    reader = csv.reader(body, strict=True)
    try:
        found = [row for row in reader if row]
    except csv.Error as e:
        # the reader's own words name no line; ours name the file's line
        line = numbers[min(max(reader.line_num, 1), len(numbers)) - 1]
        if "field larger" in str(e):
            reason = tx("rp.tables.csv_cell_too_long").format(line=line, limit=csv.field_size_limit())
        else:
            reason = tx("rp.tables.csv_quoting").format(line=line)
        raise _refuse("rp.tables.bad_csv", table=name, reason=reason) from None
    if not found:
        raise _refuse("rp.tables.no_header", table=name)
    columns, rows = found[0], found[1:]
    if len(set(columns)) != len(columns):
        raise _refuse("rp.tables.bad_header", table=name)
    for row in rows:
        if len(row) != len(columns):
            raise _refuse("rp.tables.ragged", table=name, cells=len(row), columns=len(columns))
    return Table(name, columns, rows, meta)


def _plain_name(name) -> bool:
    return (isinstance(name, str) and name.endswith(".csv") and name not in (".csv",)
            and "/" not in name and "\\" not in name and "\x00" not in name and not name.startswith("."))


def load(folder, manifest: str, title: str) -> dict:
    """Read every table of a folder and verify it against the folder's manifest.

    Parameters
    ----------
    folder : str or os.PathLike
        The standard's table folder.
    manifest : str
        The manifest's file name inside the folder.
    title : str
        The standard's title, which the manifest must carry.

    Returns
    -------
    dict
        Table name (the file name without ".csv") to `Table`, in the
        manifest's order.

    Raises
    ------
    TableError
        When the manifest is missing or unreadable, names another title or a
        file that is not a plain CSV file name, when a listed file is missing
        or its SHA-256 differs, when the folder holds a CSV file the manifest
        does not list, or when a table cannot be read.
    """
    root = Path(folder)
    try:
        spec = json.loads(_text((root / manifest).read_bytes()))
    except (OSError, UnicodeDecodeError, ValueError):
        raise _refuse("rp.tables.no_manifest", folder=str(root), manifest=str(manifest)) from None
    files = spec.get("files") if isinstance(spec, dict) else None
    if not isinstance(files, dict) or not all(_plain_name(k) and isinstance(v, str) for k, v in files.items()):
        raise _refuse("rp.tables.bad_manifest", manifest=str(manifest))
    if spec.get("title") != title:
        raise _refuse("rp.tables.other_title", manifest=str(manifest), found=str(spec.get("title")), title=title)
    try:
        present = sorted(p.name for p in root.iterdir() if p.name.endswith(".csv"))
    except OSError:
        raise _refuse("rp.tables.no_manifest", folder=str(root), manifest=str(manifest)) from None
    unlisted = [n for n in present if n not in files]
    if unlisted:
        raise _refuse("rp.tables.unlisted", file=unlisted[0])
    out = {}
    for fname, digest in files.items():
        try:
            data = (root / fname).read_bytes()
        except OSError:
            raise _refuse("rp.tables.missing", file=fname) from None
        if hashlib.sha256(data).hexdigest() != digest.lower():
            raise _refuse("rp.tables.checksum", file=fname)
        name = fname[: -len(".csv")]
        out[name] = _parse(name, data)
    return out
