"""Availability simulation: the pump-and-valve line of block_diagram.py run for
a year with repairs by one crew. Availability with its band, system failures
and down time, and what the failures and the down time cost."""
from quorvel.core.oxbrin import RamResult, simulate_ram
from quorvel.core.prumel import Block, Parallel, Series
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.hestrel import fit_weibull_2p

PUMP_FAILURES = [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200]
PUMP_SUSPENSIONS = [3000, 3000, 4500, 6000, 6000]
VALVE_RATE = 2e-5  # failures per hour
pump_law = fit_weibull_2p(PUMP_FAILURES, PUMP_SUSPENSIONS)
valve_law = Durnop(kind="exponential", params={"lambda": VALVE_RATE}, shape=1.0)
line = Series([Parallel([Block("pump A", pump_law), Block("pump B", pump_law)], name="pumps"),
               Block("valve", valve_law)], name="cooling line")

# Every unit needs a stable id: it keys the unit's random stream and its repair entry.
ids = {"pump A": 1, "pump B": 2, "valve": 3}
REPAIR = {
    1: {"kind": "exp", "mttr": 24.0},                   # pumps: exponential repair, mean 24 h
    2: {"kind": "exp", "mttr": 24.0},
    3: {"kind": "lognormal", "mu": 2.0, "sigma": 0.5},  # valve: lognormal repair, median e**2 = 7.4 h
}
COSTS = {"c_fail": 5000.0, "c_down": 800.0}  # per unit failure, per system down hour
YEAR, REPLICATIONS, SEED = 8760.0, 2000, 20260825

result = simulate_ram(line, YEAR, REPLICATIONS, seed=SEED, ci=0.9, id_of=lambda node: ids[node.name],
                      repair=REPAIR, crews=1, costs=COSTS)
if not isinstance(result, RamResult):
    raise TypeError(f"unexpected result {result!r}")
print(f"{result.n_reps} simulated years of {result.mission:.0f} h, {result.crews} repair crew, seed {result.seed}")
print(f"availability           {result.avail_mean:.6f}  (90% band {result.avail_lo:.6f} to {result.avail_hi:.6f}, "
      f"std err {result.avail_se:.1e})")
print(f"no system failure      {result.r_hat:.4f}  (90% bounds {result.r_lo:.4f} to {result.r_hi:.4f})")
print(f"system failures/year   {result.fail_mean:.4f}   down hours/year {result.downtime_mean:.2f}")
for name, failures, _renewals, down in result.per_unit:
    print(f"  {name:8s} failures/year {failures:.3f}   down hours/year {down:.1f}")
print(f"cost per year          {result.cost_mean:.0f}  (90% band {result.cost_lo:.0f} to {result.cost_hi:.0f}), "
      f"{result.cost_per_hour:.3f} per hour")
for key, value in (result.cost_components or {}).items():
    print(f"  {key:8s} {value:.0f}")
