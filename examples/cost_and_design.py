"""Cost and design for a fleet of twelve booster pumps over 16000 running
hours: the stock of spare seals, which failure modes preventive maintenance
should cover, the life-cycle cost of running seals to failure against
replacing them every 4000 h, and where redundant copies buy the most
reliability for a new station."""
from typing import Any

from quorvel.core.crendal import optimize_spares
from quorvel.core.gavrosk import optimize_redundancy
from quorvel.core.jovanti import JovantiInput, compute_jovanti
from quorvel.core.prumel import Block, Series
from quorvel.core.torvish import optimize_torvish
from quorvel.estimate.durnop import Durnop

PUMPS = 12
HORIZON = 16000.0  # running hours
SEAL = {"beta": 2.5, "eta": 8000.0}  # Weibull life of a seal, hours
SERVICE_TARGET = 0.95
HOLD, SHORT = 300.0, 4000.0  # a spare held over the horizon; a seal short when needed
# failure mode, downtime hours recorded, failures recorded, cost of one preventive visit
MODES = [("seal leak", 26.0, 2, 400.0), ("bearing", 21.0, 3, 900.0), ("valve", 8.0, 2, 120.0),
         ("belt", 2.5, 1, 60.0), ("sensor", 4.0, 5, 30.0)]
LOSS_PER_HOUR = 800.0  # production lost per hour down
COSTS: dict[str, Any] = {"c_rep": 2500.0, "c_pm": 900.0, "acq": 18000.0, "install": 15000.0,
                         "salvage": 20000.0, "h_dt": 12.0, "c_dt": 800.0}
TAU = 4000.0  # preventive seal replacement interval, hours
MISSION = 4000.0  # hours, for the station design
BUDGET = 15000.0
# block, Weibull shape and scale (hours), most copies, cost of each added copy
STATION = [("pump", 2.5, 8000.0, 3, 9000.0), ("motor", 1.5, 20000.0, 3, 4000.0),
           ("controller", 1.0, 50000.0, 2, 1500.0)]

seal = Durnop(kind="weibull", params=SEAL, shape=SEAL["beta"])
stock = optimize_spares(seal, PUMPS, HORIZON, "target", target=SERVICE_TARGET)
print(f"seal demand over {HORIZON:.0f} h: {stock.mu:.2f} on average across {PUMPS} pumps")
print(f"  {stock.s_star} spare seals cover the demand with probability {stock.achieved:.4f} "
      f"(target {SERVICE_TARGET:.0%}), {stock.e_short_star:.3f} seals short on average")
priced = optimize_spares(seal, PUMPS, HORIZON, "cost", c_hold=HOLD, c_short=SHORT)
print(f"  at {HOLD:.0f} per spare held and {SHORT:.0f} per seal short: stock {priced.s_star}, cost {priced.cost_star:.0f} "
      f"(service {priced.achieved:.4f})")

scope = optimize_torvish(MODES, loss_hr=LOSS_PER_HOUR)
print("preventive maintenance scope by severity (mean downtime per failure):")
for k, level in enumerate(scope.levels):
    print(f"  {level.name:9s} covers {len(level.modes)} mode(s): maintenance {level.maint_yr:6.0f}, "
          f"breakdowns {level.breakdown_yr:6.0f}, total {level.total:6.0f} per year{'  <- best' if k == scope.best else ''}")
print(f"  cover: {', '.join(scope.levels[scope.best].modes)}; saves {scope.saving_vs_next:.0f} per year "
      f"over the next best choice")

options = {policy: compute_jovanti(JovantiInput(label=policy, model=seal, m=PUMPS, horizon=HORIZON, policy=policy,
                                                tau=TAU if policy == "pm" else None, downtime_on=True, **COSTS))
           for policy in ("rtf", "pm")}
print(f"life-cycle cost over {HORIZON:.0f} h (spares left out: the same stock serves both):")
for policy, lcc in options.items():
    parts = ", ".join(f"{row.name} {row.cost:.0f}" for row in lcc.rows if row.cost != 0.0)
    print(f"  {'run to failure' if policy == 'rtf' else f'replace every {TAU:.0f} h':21s} total {lcc.total:7.0f} "
          f"({lcc.per_machine_hour:.3f} per pump-hour; {lcc.n_fail:.1f} failures): {parts}")
advice = options["pm"].i2
if advice is not None:
    print(f"  seal upkeep alone: {advice.rate_tau:.4f} per pump-hour replacing at {TAU:.0f} h, {advice.rate_rtf:.4f} "
          f"run to failure; the cheapest interval tabled is {advice.tau_star:.0f} h")

blocks = {name: Block(name, Durnop(kind="weibull", params={"beta": b, "eta": e}, shape=b))
          for name, b, e, _, _ in STATION}
station = Series(list(blocks.values()), name="station")
design = optimize_redundancy(station, MISSION, "budget", budget=BUDGET,
                             variables=[(blocks[name], name, most, cost) for name, _, _, most, cost in STATION])
print(f"station design for a {MISSION:.0f} h mission, {BUDGET:.0f} to spend ({design.n_designs} designs):")
if design.optimum is not None:
    copies = ", ".join(f"{n} x {name}" for (name, _, _), n in zip(design.variables, design.optimum.vector))
    print(f"  {copies}: R = {design.optimum.r:.4f} for {design.optimum.added_cost:.0f} "
          f"(one of each: R = {design.table[0].r:.4f})")
print("  adding one copy at a time where it gains most per cost: "
      + ", ".join(f"{name} (R = {r:.4f})" for name, _, _, r, _ in design.greedy_path))
print("  efficient designs (copies of " + ", ".join(name for name, _, _ in design.variables) + "):")
for row in design.frontier:
    print(f"    {row.vector}  added cost {row.added_cost:6.0f}  R = {row.r:.4f}")
