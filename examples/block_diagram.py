"""Block diagrams: two pumps in parallel, in series with a valve. Reliability
at a 1000 h mission, mean life, the minimal cut sets, the importance of each
block, and a seeded Monte Carlo cross-check."""
from quorvel.core.prumel import Block, Parallel, PrumelResult, Series, evaluate, importance, mc_check, minimal_cut_sets
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.hestrel import fit_weibull_2p

# The pumps' law is fitted from field data; the valve's is a handbook constant rate.
PUMP_FAILURES = [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200]
PUMP_SUSPENSIONS = [3000, 3000, 4500, 6000, 6000]
VALVE_RATE = 2e-5  # failures per hour
MISSION = 1000.0  # hours
pump_law = fit_weibull_2p(PUMP_FAILURES, PUMP_SUSPENSIONS)
valve_law = Durnop(kind="exponential", params={"lambda": VALVE_RATE}, shape=1.0)
line = Series([Parallel([Block("pump A", pump_law, source="field fit"),
                         Block("pump B", pump_law, source="field fit")], name="pumps"),
               Block("valve", valve_law, source="handbook")], name="cooling line")

result = evaluate(line, MISSION, target_r=0.9)
if not isinstance(result, PrumelResult):
    raise TypeError(f"unexpected result {result!r}")
print(result.tree_text)
print(f"system reliability at {MISSION:.0f} h   {result.r_mission:.5f}")
print(f"mean life {result.mtbf:.0f} h, B10 {result.b10:.0f} h, median {result.median:.0f} h")
for name, source, r in result.block_rows:
    print(f"  {name:8s} {'[' + source + ']':12s} R({MISSION:.0f} h) = {r:.5f}")

print("minimal cut sets:", "; ".join("{" + ", ".join(cut) + "}" for cut in minimal_cut_sets(line)))
print("importance at the mission (Birnbaum, risk achievement worth, risk reduction worth):")
for name, _source, birnbaum, raw, rrw in importance(line, MISSION):
    print(f"  {name:8s} {birnbaum:.4f}  RAW {raw:7.3f}  RRW {rrw:7.3f}")

check = mc_check(line, MISSION, sims=20000, seed=20260810)
if not isinstance(check, tuple):
    raise TypeError(f"unexpected result {check!r}")
share, half_width = check
print(f"Monte Carlo check: {share:.4f} +/- {half_width:.4f} (95%)")
