"""Failure modes worksheet: rank the modes of the cooling line by risk priority
number, with mode criticality over a year and the expected cost of the
downtime each mode brings."""
from quorvel.core.brovine import analyze_brovine

# item, mode, severity, occurrence, detection (1 to 10), failure rate per hour,
# mode ratio, probability of the effect, mean downtime per occurrence (hours).
worksheet = [
    ("pump", "seal leak", 6, 5, 4, 3e-5, 0.6, 0.5, 8.0),
    ("pump", "bearing seizure", 8, 3, 5, 3e-5, 0.4, 1.0, 36.0),
    ("valve", "stuck shut", 9, 2, 6, 2e-5, 0.7, 1.0, 12.0),
    ("valve", "external leak", 4, 3, 3, 2e-5, 0.3, 0.2, 4.0),
    ("sensor", "drift", 5, 6, 7, 1e-5, 1.0, 0.3, 2.0),
]
MISSION = 8760.0  # operating hours in a year
LOSS_PER_HOUR = 800.0  # cost of one hour of downtime
result = analyze_brovine(worksheet, mission=MISSION, loss_hr=LOSS_PER_HOUR)
print(f"mission {result.mission:.0f} h, downtime cost {result.loss_hr:.0f} per hour")
print("rank  item    mode              S  O  D   RPN  share  criticality  events/yr  loss/yr")
for m in result.modes:
    print(f"  {m.rank}   {m.item:7s} {m.mode:16s} {m.s:2d} {m.o:2d} {m.d:2d}  {m.rpn:4d}  {m.rpn_share:5.1%}"
          f"  {m.cm:11.3e}  {m.events:9.4f}  {m.loss:7.0f}")
print("item criticality:", ", ".join(f"{item} {cr:.3e}" for item, cr in result.cr_by_item.items()))
for caution in result.warnings:
    print("note:", caution)
