"""Accelerated life testing: electrolytic capacitors run hot at 85, 105 and
125 C, each level stopped at its own cut-off. One Arrhenius-Weibull line fitted
across the levels, the common shape checked, the life at the 55 C use
temperature with its bounds, the acceleration factors, and three ways to
allocate the next test's units."""
from quorvel.estimate.vonnik import (CELSIUS_OFFSET, acceleration_factor, common_shape_test, design_compare,
                                     fit_vonnik, honesty_metrics)

# Failure hours per oven temperature (C); the units still running at the
# level's cut-off are suspensions.
FAILURES = {
    85.0: [1411, 5652, 6703, 6819, 8757, 8956, 9004, 9892],
    105.0: [1431, 1584, 2593, 3182, 4470, 4857, 4898],
    125.0: [438, 1765, 1841, 1849, 2201],
}
SURVIVORS = {85.0: (4, 10000.0), 105.0: (3, 5000.0), 125.0: (3, 2500.0)}  # units running, cut-off hours
USE_TEMP = 55.0  # C
MISSION = 20000.0  # hours at the use temperature

failures = [float(t) for temp in FAILURES for t in FAILURES[temp]]
fail_temp = [temp for temp in FAILURES for _ in FAILURES[temp]]
censored = [cut for temp, (n, cut) in SURVIVORS.items() for _ in range(n)]
cens_temp = [temp for temp, (n, _) in SURVIVORS.items() for _ in range(n)]

fit = fit_vonnik(failures, fail_temp, censored, cens_temp, model="arrhenius", dist="weibull",
                 use_stress=USE_TEMP, mission=MISSION, ci=0.9)
print(f"{len(failures)} failures, {len(censored)} suspensions at {len(fit.levels)} temperatures")
print(f"Arrhenius-Weibull: shape {fit.shape:.3f} (se {fit.se_shape:.3f}), "
      f"activation energy {fit.ea_ev:.3f} eV")
for level in fit.levels:
    print(f"  {level.stress:5.0f} C: {level.n_fail:2d} failed, {level.n_cens} running, "
          f"characteristic life {level.eta_model:7.0f} h")

shape_test = common_shape_test(fit, failures, fail_temp, censored, cens_temp)
print(f"one shape at every temperature: p = {shape_test.p_shape:.3f}; "
      f"the Arrhenius line against free lives: p = {shape_test.p_line:.3f}")

print(f"at {USE_TEMP:.0f} C: B10 {fit.b10:.0f} h (90% bounds {fit.b10_lo:.0f} to {fit.b10_hi:.0f} h), "
      f"median {fit.b50:.0f} h, R({MISSION:.0f} h) = {fit.r_mission:.4f}")
for temp, factor in fit.af_rows:
    print(f"  an hour at {temp:.0f} C ages a capacitor as much as {factor:.2f} h at {USE_TEMP:.0f} C")
hot = acceleration_factor(fit.model, fit.b, USE_TEMP + CELSIUS_OFFSET, 140.0 + CELSIUS_OFFSET)
print(f"  an oven at 140 C would accelerate {hot:.1f} times (outside the tested range)")
reach = honesty_metrics(fit)
print(f"  the answer at {USE_TEMP:.0f} C extrapolates {reach['decades']:.2f} decades of acceleration beyond the "
      f"coolest oven ({reach['lowest_stress']:.0f} C)")
for caution in fit.warnings:
    print("note:", caution)

# The next test: 30 capacitors for 5000 h; 200 per unit, 0.5 per unit-hour in the oven.
print("next test, 30 units for 5000 h:")
for plan in design_compare(fit, 30, 5000.0, c_unit=200.0, c_hour=0.5):
    split = ", ".join(f"{units} at {stress - CELSIUS_OFFSET:.0f} C" for stress, _, units in plan.fractions)
    precision = "cannot estimate B10" if plan.se_lnb10 is None else f"se of ln B10 {plan.se_lnb10:.3f}"
    print(f"  {plan.label}: {split}; {precision}, {plan.exp_failures:.1f} failures expected, "
          f"cost {plan.cost:.0f}{'  <- most precise' if plan.best else ''}")
