"""How fast `load_table` refuses a hostile workbook, how much memory the
refusal holds, and what sizing a real workbook (and a real CSV file) adds to
pandas' own read.

Each case runs in a fresh interpreter, which reports the seconds of the call
and its peak resident memory over the interpreter's memory before the call.

    .venv/bin/python bench/workbook_sizing.py [--rows 100000] [--big]

--big adds an archive whose sheet really unpacks to 1.2 GiB (refused from the
zip directory; writing it takes a while).
"""
import argparse
import os
import subprocess
import sys
import tempfile
import zipfile

MAIN = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
PARTS = {
    "[Content_Types].xml": (
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">'
        '<Default Extension="xml" ContentType="application/xml"/>'
        '<Override PartName="/xl/workbook.xml" '
        'ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/></Types>'),
    "xl/workbook.xml": (
        f'<?xml version="1.0"?><workbook xmlns="{MAIN}" '
        'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
        '<sheets><sheet name="S" sheetId="1" r:id="rId1"/></sheets></workbook>'),
    "xl/_rels/workbook.xml.rels": (
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
        '<Relationship Id="rId1" Target="worksheets/sheet1.xml" Type="http://schemas.openxmlformats.org/'
        'officeDocument/2006/relationships/worksheet"/></Relationships>'),
}
SHEET = "xl/worksheets/sheet1.xml"
OPEN = f'<?xml version="1.0" encoding="UTF-8"?><worksheet xmlns="{MAIN}"><sheetData>'
CLOSE = "</sheetData></worksheet>"
FAR = '<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>'

CHILD = r"""
import resource, sys, time, warnings
warnings.simplefilter("ignore")
import pandas as pd
from quorvel.core import importing
if sys.argv[2] == "check":
    # the sizing alone
    pd.read_excel = pd.read_csv = pd.read_json = lambda p, **k: pd.DataFrame()
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
t0 = time.perf_counter()
try:
    importing.load_table(sys.argv[1])
    what = "read"
except ValueError as e:
    what = str(e).split(";")[0][-60:]
took = time.perf_counter() - t0
peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
print(f"{took:.3f}\t{peak / 1024:.0f}\t{what}")
"""


def archive(path, write_sheet):
    with zipfile.ZipFile(path, "w", zipfile.ZIP_DEFLATED) as z:
        for name, text in PARTS.items():
            z.writestr(name, text)
        with z.open(SHEET, "w", force_zip64=True) as f:
            write_sheet(f)
    return path


def run(path, mode="all"):
    out = subprocess.run([sys.executable, "-c", CHILD, path, mode], capture_output=True, text=True, check=True)
    seconds, peak_mb, what = out.stdout.strip().split("\t")
    return float(seconds), int(peak_mb), what


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000, help="rows of the real workbook (10 columns)")
    ap.add_argument("--big", action="store_true")
    args = ap.parse_args()
    d = tempfile.mkdtemp()
    cases = []

    far = archive(os.path.join(d, "far.xlsx"), lambda f: f.write((OPEN + FAR + CLOSE).encode()))
    cases.append(("one cell at XFD1048576", far))

    ratio = archive(os.path.join(d, "ratio.xlsx"), lambda f: f.write((OPEN + CLOSE + "<!--" + "a" * 50_000_000
                                                                       + "-->").encode()))
    cases.append(("a part unpacking ~1000x (50 MB)", ratio))

    # The far cell behind 200 MB of ordinary rows that pack about 8x: the
    # worst wait, a pass over everything the caps let through.
    def long_sheet(f):
        f.write(OPEN.encode())
        block = "".join(f'<row r="{i}"><c r="A{i}"><v>{i * 7919 % 100003}.{i % 97}</v></c></row>'
                        for i in range(1, 20001)).encode()
        for _ in range(200_000_000 // len(block)):
            f.write(block)
        f.write((FAR + CLOSE).encode())
    cases.append(("far cell after 200 MB of rows", archive(os.path.join(d, "long.xlsx"), long_sheet)))

    if args.big:
        def huge(f):
            f.write(OPEN.encode())
            block = ("<row>" + "<c><v>1</v></c>" * 64 + "</row>").encode() * 1000
            for _ in range((1200 << 20) // len(block)):
                f.write(block)
            f.write(CLOSE.encode())
        cases.append(("a sheet unpacking to 1.2 GiB", archive(os.path.join(d, "huge.xlsx"), huge)))

    try:
        import xlwt
        wb = xlwt.Workbook()
        for s in range(3):
            ws = wb.add_sheet(f"s{s}")
            ws.write(65535, 255, 1.0)
        xls = os.path.join(d, "far.xls")
        wb.save(xls)
        cases.append(("xls: 3 sheets with a far cell", xls))
    except ImportError:
        print("xlwt is not installed: the .xls case is left out")

    print(f"{'file':34} {'size on disk':>14} {'seconds':>8} {'peak MB':>8}  outcome")
    for name, path in cases:
        seconds, peak, what = run(path)
        print(f"{name:34} {os.path.getsize(path):>14,} {seconds:>8.3f} {peak:>8}  {what}")

    import openpyxl
    import random
    wb = openpyxl.Workbook(write_only=True)
    ws = wb.create_sheet()
    ws.append([f"c{j}" for j in range(10)])
    rng = random.Random(1)
    for _ in range(args.rows):
        ws.append([rng.random() for _ in range(10)])
    real = os.path.join(d, "real.xlsx")
    wb.save(real)
    unpacked = sum(i.file_size for i in zipfile.ZipFile(real).infolist())
    check, check_peak, _ = run(real, "check")
    full, full_peak, _ = run(real)
    print(f"\nreal workbook, {args.rows:,} rows x 10 columns ({os.path.getsize(real):,} bytes, "
          f"{unpacked:,} unpacked):")
    print(f"  sizing alone {check:.2f} s ({unpacked / check / 1e6:.0f} MB/s, peak {check_peak} MB); "
          f"load_table {full:.2f} s (peak {full_peak} MB); sizing / load_table = {check / full:.2f}")

    wide = os.path.join(d, "wide.csv")
    with open(wide, "w") as f:
        f.write(",".join(f"c{i}" for i in range(300_000)) + "\n" + "1," * 299_999 + "1\n")
    seconds, peak, what = run(wide)
    print(f"\nCSV of 300,000 columns ({os.path.getsize(wide):,} bytes): {seconds:.3f} s, peak {peak} MB: {what}")
    csv_path = os.path.join(d, "real.csv")
    with open(csv_path, "w") as f:
        f.write(",".join(f"c{j}" for j in range(10)) + "\n")
        for _ in range(args.rows * 10):
            f.write(",".join(f"{rng.random():.6f}" for _ in range(10)) + "\n")
    size = os.path.getsize(csv_path)
    check, check_peak, _ = run(csv_path, "check")
    full, full_peak, _ = run(csv_path)
    print(f"real CSV, {args.rows * 10:,} rows x 10 columns ({size:,} bytes): sizing alone {check:.2f} s "
          f"({size / max(check, 1e-3) / 1e6:.0f} MB/s); load_table {full:.2f} s (peak {full_peak} MB); "
          f"sizing / load_table = {check / full:.2f}")


if __name__ == "__main__":
    main()
