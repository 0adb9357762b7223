"""Reading and verifying the data tables of the prediction standards.

A standard's tables live in one folder: one UTF-8 CSV file per printed table
and a JSON manifest; byte-order marks at the start of a file are not part of
its text. In a table file, lines that begin with "#" are model
lines "# key: value" (formula constants, ranges, labels, the source notice);
the other lines are CSV, the header first. The manifest is
``{"title": <the standard's title>, "files": {<file name>: <SHA-256 hex>}}``;
`load` refuses a folder whose files do not match it exactly.

Only the folder's own regular files are read: each is opened by its plain
name relative to the open folder, following no link (a link in the folder,
wherever it leads, and a name that would lead out of the folder are
refused), without waiting (a pipe or a device in its place is refused before
a byte is read), and judged on the open descriptor; each is at most
`MAX_FILE_BYTES` long, its size checked before it is read. The folder itself
may be reached through a link: it is the caller's choice. Every number of a table file, in a model line
as in a cell, and every number of the manifest is read by one rule: a plain
decimal number (an optional sign, ASCII digits with an optional point and
exponent), no underscores, no digits of other scripts, no words.

Routine Listings
----------------
load
    Every table of a folder, verified against the folder's manifest.
DATA_ROOT
    The folder of the standards' data shipped with the package.
MAX_FILE_BYTES
    The largest table or manifest file read.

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
import errno
import hashlib
import json
import os
import re
import stat
from pathlib import Path

from quorvel.core.predict import _numbers
from quorvel.text import tx

__all__ = ["DATA_ROOT", "MAX_FILE_BYTES", "TableError", "Table", "load"]

#: The folder of the standards' data shipped with the package.
DATA_ROOT = Path(__file__).parent / "data"

#: The largest table or manifest file read, in bytes (a handbook table takes
#: a few kilobytes).
MAX_FILE_BYTES = 16 * 2**20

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
        _text_argument(name, "name", "a column name")
        if name not in self.columns:
            raise KeyError(name)
        i = self.columns.index(name)
        return [row[i] for row in self.rows]

    def meta_floats(self, key: str) -> list:
        """The numbers of model line ``key`` as floats, in printed order.

        The numbers are separated by commas and blanks, each a plain decimal
        number (the rule of the table's cells). An unknown key is a KeyError;
        a part that is no such number a TableError (a ValueError) naming the
        table, the line and the part.
        """
        _text_argument(key, "key", "a model line's key")
        text = self.meta[key].strip()
        out = []
        for part in _SPLIT.split(text):
            if not part:
                continue
            x = _numbers.decimal(part)
            if x is None:
                raise _refuse("rp.tables.bad_model_number", table=self.name, key=key, part=part)
            out.append(x)
        return out

    def __repr__(self) -> str:
        return f"Table({self.name!r}, {len(self.rows)} rows)"


def _refuse(message_key: str, **fields) -> TableError:
    return TableError(tx(message_key).format(**fields))


def _text_argument(value, name: str, what: str) -> None:
    """TypeError naming the argument when it is not a str (an array, say, has
    no one answer to a comparison with a text)."""
    if not isinstance(value, str):
        raise TypeError(f"{name} must be a str ({what}), not {type(value).__name__}")


def _read_file(folder_fd: int, name: str, missing: TableError) -> bytes:
    """The bytes of the regular file `name` of the open folder, at most
    MAX_FILE_BYTES. The name is a plain file name, opened relative to the
    folder's descriptor without following a link, so the file read is one of
    the folder's own (a link, even one that stays inside, is refused: the
    open cannot tell where it leads without following it). The file is
    opened without waiting (a pipe would wait for a writer) and judged by
    what it is before a byte is read: a pipe, a device or a folder in a
    table's place, or a file above the cap, is refused naming it; a file
    that cannot be opened gives `missing`."""
    shown = name
    try:
        fd = os.open(name, os.O_RDONLY | os.O_NONBLOCK | os.O_NOCTTY | os.O_CLOEXEC | os.O_NOFOLLOW,
                     dir_fd=folder_fd)
    except OSError as e:
        if e.errno == errno.ELOOP:
            raise _refuse("rp.tables.outside", file=shown) from None
        raise missing from None
    try:
        info = os.fstat(fd)
        if not stat.S_ISREG(info.st_mode):
            raise _refuse("rp.tables.not_a_file", file=shown)
        if info.st_size > MAX_FILE_BYTES:
            raise _refuse("rp.tables.too_large", file=shown, size=info.st_size, limit=MAX_FILE_BYTES)
        chunks, size = [], 0
        while True:
            chunk = os.read(fd, min(1 << 20, MAX_FILE_BYTES + 1 - size))
            if not chunk:
                break
            chunks.append(chunk)
            size += len(chunk)
            if size > MAX_FILE_BYTES:  # grown since it was sized
                raise _refuse("rp.tables.too_large", file=shown, size=size, limit=MAX_FILE_BYTES)
        return b"".join(chunks)
    except OSError:
        raise missing from None
    finally:
        os.close(fd)


def _manifest_number(text: str) -> float:
    """A number of the manifest, read by the tables' rule (the words NaN and
    Infinity, which Python's JSON reader takes, are none)."""
    x = _numbers.decimal(text)
    if x is None:
        raise ValueError(text)
    return x


def _text(data: bytes) -> str:
    """The UTF-8 text of a file without the byte-order marks that a spreadsheet
    tool may have put in front of it (however many; they are not part of the
    text, as the bill-of-materials import reads them)."""
    return data.decode("utf-8").lstrip("\ufeff")


def _quote_line(lines: list, numbers: list, first: int):
    """The file line on which the quoted cell begins that stopped the strict
    CSV reader in the record starting at lines[first]: the cell left open at
    the end, or the one whose closing quote is followed by other text. None
    when no such cell is found."""
    state, opened = "start", None
    for i in range(first, len(lines)):
        for ch in lines[i]:
            if state == "quoted":
                if ch == '"':
                    state = "closing"
            elif state == "closing":
                if ch == '"':
                    state = "quoted"
                elif ch in ",\r\n":
                    state = "start"
                else:
                    return numbers[opened]
            elif ch in ",\r\n":
                state = "start"
            elif state == "start" and ch == '"':
                state, opened = "quoted", i
            else:
                state = "field"
    return numbers[opened] if state == "quoted" else None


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
    found = []
    start = 0  # the body line on which the record being read begins
    try:
        for row in reader:
            if row:
                found.append(row)
            start = reader.line_num
    except csv.Error as e:
        # the reader's own words name no line; ours name the file's line, for
        # a quote the line where its cell begins (an open quote takes every
        # line after it: the last line read says nothing)
        line = numbers[min(max(reader.line_num, 1), len(numbers)) - 1]
        if "field larger" in str(e):
            reason = tx("rp.tables.csv_cell_too_long").format(line=line, limit=csv.field_size_limit())
        else:
            reason = tx("rp.tables.csv_quoting").format(line=_quote_line(body, numbers, start) or line)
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
        When the manifest is missing or unreadable (JSON nested deeper than
        Python's reader goes included), names another title or a file that
        is not a plain CSV file name, when the manifest or a listed file is
        missing, is a link (wherever it leads) or a name leading out of the
        folder, is no regular file (a pipe, a device, a folder), is larger
        than `MAX_FILE_BYTES` or its SHA-256 differs, when the folder holds a
        CSV file the manifest does not list, or when a table cannot be read.
    TypeError
        When folder is not a path, or manifest or title not a str.
    """
    if not isinstance(folder, (str, os.PathLike)) or not isinstance(os.fspath(folder), str):
        raise TypeError(f"folder must be a str or an os.PathLike of str (a table folder), not {type(folder).__name__}")
    _text_argument(manifest, "manifest", "the manifest's file name")
    _text_argument(title, "title", "the standard's title")
    root = Path(folder)
    no_manifest = _refuse("rp.tables.no_manifest", folder=str(root), manifest=str(manifest))
    if not _folder_name(manifest):
        raise _refuse("rp.tables.outside", file=manifest)
    try:
        folder_fd = os.open(root, os.O_RDONLY | os.O_DIRECTORY | os.O_CLOEXEC)
    except OSError:
        raise no_manifest from None
    try:
        return _load(folder_fd, no_manifest, manifest, title)
    finally:
        os.close(folder_fd)


def _folder_name(name: str) -> bool:
    """A plain file name: one that names a file of the folder itself."""
    return name not in ("", ".", "..") and "/" not in name and "\x00" not in name


def _load(folder_fd: int, no_manifest: TableError, manifest: str, title: str) -> dict:
    data = _read_file(folder_fd, manifest, no_manifest)
    try:
        spec = json.loads(_text(data), parse_float=_manifest_number, parse_constant=_manifest_number)
    except (UnicodeDecodeError, ValueError, RecursionError):
        # nested deeper than the reader goes, or no JSON: no manifest to read
        raise no_manifest from None
    files = spec.get("files") if isinstance(spec, dict) else None
    if not isinstance(files, dict) or not all(_plain_name(k) and isinstance(v, str) for k, v in files.items()):
        raise _refuse("rp.tables.bad_manifest", manifest=str(manifest))
    if spec.get("title") != title:
        raise _refuse("rp.tables.other_title", manifest=str(manifest), found=str(spec.get("title")), title=title)
    try:
        present = sorted(n for n in os.listdir(folder_fd) if n.endswith(".csv"))
    except OSError:
        raise no_manifest from None
    unlisted = [n for n in present if n not in files]
    if unlisted:
        raise _refuse("rp.tables.unlisted", file=unlisted[0])
    out = {}
    for fname, digest in files.items():
        data = _read_file(folder_fd, fname, _refuse("rp.tables.missing", file=fname))
        if hashlib.sha256(data).hexdigest() != digest.lower():
            raise _refuse("rp.tables.checksum", file=fname)
        name = fname[: -len(".csv")]
        out[name] = _parse(name, data)
    return out
