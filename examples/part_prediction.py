"""Part prediction: a pump controller's bill of materials, read from CSV text,
each part's failure rate computed by the prediction standard's plug-in (parts
count or part stress) in a ground-fixed environment, summed with quantities
into the board's failure rate and MTBF. The rates come from the tables shipped
with the plug-in."""
import csv
import io

from quorvel.core.predict.plonder import import_plonder_rows, result_text
from quorvel.core.predict.standards.tulmar import load

COLUMNS = ["ref", "description", "method", "category", "type", "style", "qty", "quality", "temperature",
           "s", "power", "rated_power", "gates", "pins", "package", "years", "mating", "application",
           "fixed_lambda"]
ROWS = [
    {"ref": "U1", "description": "controller", "method": "part_stress", "category": "microcircuit",
     "type": "MOS Digital", "qty": 1, "quality": "B", "temperature": 55, "gates": 8000, "pins": 64,
     "package": "SMT", "years": 3},
    {"ref": "U2", "description": "op amp", "method": "parts_count", "category": "microcircuit",
     "type": "Linear", "qty": 2, "quality": "B", "years": 3},
    {"ref": "R1-R12", "description": "film resistors", "method": "part_stress", "category": "resistor",
     "style": "RN", "qty": 12, "quality": "M", "s": 0.4, "power": 0.05, "rated_power": 0.25},
    {"ref": "C1-C8", "description": "ceramic capacitors", "method": "parts_count", "category": "capacitor",
     "type": "Ceramic", "style": "CK", "qty": 8, "quality": "M"},
    {"ref": "Q1", "description": "pump driver", "method": "part_stress", "category": "transistor",
     "type": "NPN", "qty": 1, "quality": "JANTX", "temperature": 70, "s": 0.5, "rated_power": 2,
     "application": "Switching"},
    {"ref": "J1", "description": "field connector", "method": "part_stress", "category": "connector",
     "type": "Circular/Cylindrical", "qty": 1, "quality": "MIL-SPEC", "mating": 20},
    # Not in the standard, but carries the vendor's own rate: imported with it.
    {"ref": "K1", "description": "relay, vendor figure", "category": "relay", "type": "General Purpose",
     "qty": 1, "fixed_lambda": 0.45},
    # Not in the standard and no rate of its own: skipped, with its line named.
    {"ref": "X1", "description": "crystal", "category": "crystal", "type": "Quartz", "qty": 1},
]
buffer = io.StringIO()
writer = csv.DictWriter(buffer, fieldnames=COLUMNS, lineterminator="\n")
writer.writeheader()
writer.writerows(ROWS)

standard = load()  # the plug-in, its tables checked against their manifest
parts, skipped = import_plonder_rows(buffer.getvalue(), standard, "parts_count")
print(result_text(len(parts), skipped))

# Ground, fixed environment; the board's ambient (degrees Celsius) stands in for a part
# without a temperature of its own. Rates are failures per million hours, as the
# standard's tables give them; compute() gives one unit's rate, a fixed rate replaces it.
ENVIRONMENT, AMBIENT = "GF", 40.0
print(f"environment {ENVIRONMENT}, ambient {AMBIENT:.0f} C; failures per million hours")
board = 0.0
for part in parts:
    if part.fixed_lambda is not None:
        rate, chain = float(part.fixed_lambda), "fixed by the user"
    else:
        temperature = AMBIENT if part.temperature is None else part.temperature
        rate, _factors, chain, notes = standard.compute(part, ENVIRONMENT, temperature)
        chain += "".join(f"  (note: {note})" for note in notes)
    board += rate * part.quantity
    print(f"  {part.ref:7s} {part.quantity:3.0f} x {rate:.5f} = {rate * part.quantity:.5f}   {chain}")
print(f"board failure rate {board:.5f} per million hours, MTBF {1e6 / board:,.0f} h")
