"""The shipped prediction tables read independently with the csv module, and
edited copies of the table folder with a fresh manifest, for the prediction
tests."""
import csv
import hashlib
import json
import shutil
from pathlib import Path

from quorvel.core.predict import tables

FOLDER = tables.DATA_ROOT / "217f"
MANIFEST = "217f_manifest.json"
TITLE = "MIL-HDBK-217F Notice 2"


def read(name):
    """(columns, rows, model lines) of a shipped table."""
    text = (FOLDER / f"{name}.csv").read_text(encoding="utf-8")
    meta, body = {}, []
    for line in text.split("\n"):
        if line.startswith("#"):
            key, _, value = line[1:].partition(":")
            meta[key.strip()] = value.strip()
        elif line:
            body.append(line)
    rows = list(csv.reader(body))
    return rows[0], rows[1:], meta


def records(name):
    columns, rows, _ = read(name)
    return [dict(zip(columns, r)) for r in rows]


def column(name, col):
    return [r[col] for r in records(name)]


def floats(name, key):
    return [float(x) for x in read(name)[2][key].replace(",", " ").split()]


def write_manifest(folder, title=TITLE):
    files = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(Path(folder).glob("*.csv"))}
    (Path(folder) / MANIFEST).write_text(json.dumps({"title": title, "files": files}), encoding="utf-8")


def copy_folder(dest, edits=None):
    """The shipped folder copied to dest with edits {table name: function of
    its text returning the new text} applied and a fresh manifest."""
    dest = Path(dest) / "217f"
    shutil.copytree(FOLDER, dest)
    for name, edit in (edits or {}).items():
        path = dest / f"{name}.csv"
        path.write_text(edit(path.read_text(encoding="utf-8")), encoding="utf-8")
    write_manifest(dest)
    return dest
