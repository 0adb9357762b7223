"""Write the checksum manifest of a prediction standard's table folder.

    python tools/predict_manifest.py FOLDER MANIFEST "TITLE"

Run it after editing a table: the table loader refuses a folder whose files
do not match their manifest. Every *.csv file of the folder is listed, in
name order, with its SHA-256.
"""
import hashlib
import json
import sys
from pathlib import Path


def main(folder, manifest, title):
    root = Path(folder)
    files = {p.name: hashlib.sha256(p.read_bytes()).hexdigest() for p in sorted(root.glob("*.csv"))}
    text = json.dumps({"title": title, "files": files}, indent=2) + "\n"
    (root / manifest).write_text(text, encoding="utf-8")
    print(f"{manifest}: {len(files)} tables")


if __name__ == "__main__":
    main(*sys.argv[1:4])
