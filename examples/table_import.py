"""Table import: a maintenance export written as CSV to a temporary folder,
read back, each column given a role (time, count, text, ignore), the cells
that fail their role listed by row, and the clean rows fitted."""
import tempfile
from pathlib import Path

from quorvel.core.importing import load_table, validate_columns
from quorvel.estimate.hestrel import fit_weibull_2p

EXPORT = """unit,hours,status,starts,technician
P-01,1210,F,41,ana
P-02,"1,870",F,55,ben
P-03,2440,F,about 60,ana
P-04,-30,F,60,carl
P-05,2990,F,71,ben
P-06,3000,S,72,
P-07,3350,F,80,ana
P-08,,S,12,carl
P-09,4010,F,95,ben
P-10,4500,S,101,ana
P-11,4620,F,99,carl
P-12,5200,F,120,ben
P-13,6000,S,130,ana
"""
with tempfile.TemporaryDirectory() as folder:
    path = Path(folder) / "pump_fleet.csv"
    path.write_text(EXPORT, encoding="utf-8")
    headers, columns = load_table(path)

report = validate_columns(headers, columns, ["text", "time", "text", "count", "ignore"])
print(f"{report.n_rows} rows, {report.n_ok} cells accepted, {len(report.errors)} rejected:")
# The report lists rejected cells column by column; listed here in row order (a
# stable sort keeps the columns of one row in file order).
for row, header, raw, reason in sorted(report.errors, key=lambda error: error[0]):
    print(f"  row {row} column {header!r}: {raw!r} - {reason}")

units, hours, status = report.columns[0], report.columns[1], report.columns[2]
failures = [h for h, s in zip(hours, status) if h is not None and s == "F"]
suspensions = [h for h, s in zip(hours, status) if h is not None and s == "S"]
dropped = [u for u, h in zip(units, hours) if h is None]
print(f"rows without a usable age, left out of the fit: {', '.join(dropped)}")
model = fit_weibull_2p(failures, suspensions)
print(f"{model.label()} from {model.r_failures} failures of {model.n_units} units; "
      f"B10 {model.b_life(0.10):.0f} h, MTTF {model.mttf():.0f} h")
