"""Fault trees: the top event "no cooling" of the pump-and-valve line with a
two-out-of-three sensor vote. Exact top probability, the minimal cut sets
with their probabilities, Fussell-Vesely importance, and what fixing each cut
set would gain."""
from quorvel.core.ruskett import analyze_ruskett, single_fix

gates = {
    "no cooling": ("or", ["both pumps down", "valve stuck shut", "controller blind"]),
    "both pumps down": ("and", ["pump A fails", "pump B fails"]),
    "controller blind": ("vote:2", ["sensor 1 fails", "sensor 2 fails", "sensor 3 fails"]),
}
# Probabilities of each basic event over a 1000 h mission.
events = {
    "pump A fails": 0.028, "pump B fails": 0.028, "valve stuck shut": 0.0198,
    "sensor 1 fails": 0.01, "sensor 2 fails": 0.01, "sensor 3 fails": 0.01,
}

result = analyze_ruskett(gates, events, "no cooling")
print(f"P(top event '{result.top}') = {result.q_top:.6e}   rare-event sum {result.q_rare:.6e}")
print("minimal cut sets, most likely first:")
for names, q in result.cut_sets:
    print(f"  {q:.3e}  " + " AND ".join(names))
print("Fussell-Vesely importance:")
for name, fv in result.fv:
    print(f"  {name:18s} {fv:.4f}")
print("perfect fix of one cut set:")
for names, q_new, reduction in single_fix(result):
    print(f"  remove {' AND '.join(names):36s} top becomes {q_new:.3e} (down {reduction:.3e})")
for caution in result.warnings:
    print("note:", caution)
