"""Degradation: brake-liner wear read every 500 h on six trucks, fitted as a
gamma process (wear only grows), and resistor drift on five boards, fitted as
a Wiener process (readings may fall). Life law against a wear limit,
remaining life of one unit, replacement age and inspection plan."""
from quorvel.estimate.felgor import fit_felgor
from quorvel.estimate.morvick import fit_morvick

hours = [500.0, 1000.0, 1500.0, 2000.0, 2500.0, 3000.0]
wear_mm: list[list[float | None]] = [
    [0.47, 0.88, 1.25, 1.73, 2.10, 2.68],
    [0.49, 0.95, 1.18, 1.35, 1.60, 2.10],
    [0.46, 0.66, 1.16, 1.48, 1.79, 2.47],
    [0.44, 0.92, 1.41, 1.61, 2.11, 3.15],
    [0.25, 0.86, 1.49, None, 2.45, 2.82],  # one inspection missed
    [0.25, 0.68, 1.44, 1.76, 1.91, 2.36],
]
WEAR_LIMIT = 4.0  # mm: liners are changed at this wear
# Truck 4 reads 3.15 mm at 3000 h.
gamma = fit_felgor(hours, wear_mm, WEAR_LIMIT, ci=0.9, target_r=0.9, x0=3.15, t0=3000.0,
                   cp=400.0, cf=3000.0, insp_risk=0.02)
print(f"gamma process on {gamma.n_units} liners, {gamma.n_increments} increments, clock t^{gamma.beta:g}: "
      f"mean wear {gamma.mean_rate * 1000:.3f} mm per 1000 h, mean life {gamma.mean_life:.0f} h")
print(f"  R(3000 h) {gamma.reliability(3000.0):.4f}, 90% band ({gamma.r_band(3000.0)[0]:.4f}, {gamma.r_band(3000.0)[1]:.4f})")
if gamma.t_star is not None:
    print(f"  10% reach the limit by {gamma.t_star:.0f} h (planning value {gamma.t_star_lower:.0f} h)")
if gamma.rul is not None:
    rul = gamma.rul
    print(f"  truck 4: remaining life B10 {rul.b10:.0f} h, median {rul.median:.0f} h, B90 {rul.b90:.0f} h")
if gamma.cost is not None:
    print(f"  cost-optimal change at {gamma.cost.t_star:.0f} h, {gamma.cost.g_star:.4f} per hour")
if gamma.inspection is not None:
    ages = ", ".join(f"{t:.0f}" for _, t, _ in gamma.inspection.times[:5])
    print(f"  inspect at {ages} h ... (2% risk of reaching the limit between inspections)")

drift_pct = [
    [1.02, 2.78, 4.46, 5.18, 6.01, 6.72],
    [1.32, 2.29, 3.70, 3.67, 5.55, 6.49],
    [1.38, 2.30, 3.09, 4.35, 5.81, 6.70],
    [0.91, 2.30, 2.81, 2.96, 4.19, 4.81],
    [-0.07, 0.47, 1.21, 1.54, 1.71, 2.73],
]
DRIFT_LIMIT = 10.0  # percent: a board is out of tolerance at this drift
wiener = fit_morvick(hours, drift_pct, DRIFT_LIMIT, ci=0.9, target_r=0.9, x0=6.72, t0=3000.0, lead_time=500.0)
print(f"Wiener process on {wiener.n_units} boards ({wiener.neg_increments} falling readings): "
      f"drift {wiener.nu * 1000:.3f} % per 1000 h, volatility {wiener.sigma:.4f}, mean life {wiener.mean_life:.0f} h")
if wiener.t_star is not None:
    print(f"  10% out of tolerance by {wiener.t_star:.0f} h (planning value {wiener.t_star_lower:.0f} h)")
if wiener.rul is not None:
    print(f"  board 1: remaining life median {wiener.rul.median:.0f} h, B10 {wiener.rul.b10:.0f} h")
alarm = wiener.alarm
if alarm is not None and alarm.achievable:
    print(f"  alarm at {alarm.x_alarm:.2f} %: a board reading it lasts the {alarm.lead:.0f} h lead time "
          f"with {alarm.conf:.0%} confidence")
for caution in gamma.warnings + wiener.warnings:
    print("note:", caution)
