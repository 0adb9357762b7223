"""Test planning for a new actuator that must show 90% reliability over a
1000 h mission at 90% confidence. A pass/fail demonstration with one failure
allowed and its test-length trade, priced; how long the twelve units at hand
must run; a sequential test of the MTBF; and how many units a life test needs
to pin down B10 within a factor of two."""
from quorvel.estimate.kavrel import (beta_band, demonstration_plan, estimation_plan2, oc_risks, priced_trade,
                                     sprt_exponential, time_for_units)

R_TARGET, MISSION, CONF = 0.90, 1000.0, 0.90
FAILURES_ALLOWED = 1
SHAPE = 2.0  # Weibull shape assumed from the predecessor design
MULTIPLE = 2.0  # each unit runs twice the mission
COST_UNIT, COST_HOUR = 400.0, 0.5  # per unit, per unit-hour on the rig
UNITS_AT_HAND = 12
MTBF_GOOD, MTBF_POOR = 5000.0, 2000.0  # hours

plan = demonstration_plan("reliability", R_TARGET, target_time=MISSION, conf=CONF, c_allowed=FAILURES_ALLOWED,
                          beta=SHAPE, multiple=MULTIPLE, dist="weibull")
print(f"demonstrate R({MISSION:.0f} h) >= {R_TARGET:.0%} at {CONF:.0%} confidence: test {plan.n} units for "
      f"{plan.multiple * MISSION:.0f} h each, pass with at most {plan.c_allowed} failure{'s' if plan.c_allowed != 1 else ''}")
print(f"  (a unit just at the requirement survives the test with probability {plan.r_test:.4f})")
print("  test length    units   units cost  rig cost    total")
for row in priced_trade(plan, COST_UNIT, COST_HOUR):
    print(f"  {row.multiple:4.1f} x mission  {row.n:5d}  {row.unit_cost:10.0f} {row.hours_cost:9.0f} {row.total:8.0f}"
          f"{'  <- cheapest' if row.cheapest else ''}")
high, low = beta_band("reliability", R_TARGET, MISSION, 10.0, CONF, FAILURES_ALLOWED, SHAPE, MULTIPLE)
print(f"  the plan leans on the shape: {high} units if it is 20% higher, {low} if 20% lower")
for r_true, p_pass in oc_risks(plan):
    print(f"  true R({MISSION:.0f} h) {r_true:.3f}: passes with probability {p_pass:.3f}")

multiple, short = time_for_units("reliability", R_TARGET, target_time=MISSION, conf=CONF, c_allowed=FAILURES_ALLOWED,
                                 beta=SHAPE, n_avail=UNITS_AT_HAND)
print(f"with the {UNITS_AT_HAND} units at hand: run each {multiple * MISSION:.0f} h ({multiple:.3f} x mission); "
      f"the plan then needs {short.n}")

sprt = sprt_exponential(MTBF_GOOD, MTBF_POOR, alpha=0.1, beta_risk=0.1)
print(f"sequential test of the MTBF, {MTBF_GOOD:.0f} h good against {MTBF_POOR:.0f} h not acceptable, "
      f"{sprt.alpha:.0%} risk each way:")
print(f"  after T test hours with f failures: accept once f <= {sprt.slope * 1000:.4f} T/1000 - {sprt.h_accept:.3f}, "
      f"reject once f >= {sprt.slope * 1000:.4f} T/1000 + {sprt.h_reject:.3f}")
print(f"  on average {sprt.asn_good:.0f} test hours to a decision for a good design, {sprt.asn_floor:.0f} for a poor one")

life_test = estimation_plan2("blife", 10.0, dist="weibull", shape_plan=SHAPE, scale_plan=3000.0, conf=CONF,
                             precision="ratio", target_prec=2.0, censor_time=2000.0)
print(f"life test stopped at 2000 h, B10 bounds within a factor 2 at {CONF:.0%}: {life_test.n} units "
      f"(planning Weibull shape {SHAPE:g}, scale 3000 h)")
print("  " + ", ".join(f"{n} units: {ratio:.2f}" for n, ratio in life_test.rows))
