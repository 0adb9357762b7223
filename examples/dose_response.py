"""Probit dose-response: capacitors tested in lots at rising voltage, the
share that broke down at each level fitted with a probit link on log voltage.
The voltages at which 10% and 50% break down with bounds, the survival at the
rated voltage, and a common-slope comparison of two suppliers."""
from quorvel.estimate.probit import fit_probit, fit_probit_factor, relative_potency, stress_percentile, survival_at

volts = [200.0, 250.0, 300.0, 350.0, 400.0, 450.0]
tested = [40, 40, 40, 40, 40, 40]
broke = [1, 4, 11, 22, 31, 38]
rated = 150.0  # volts

fit = fit_probit(volts, tested, broke, link="probit", transform="log", ci=0.9)
print(f"{fit.link} on {fit.transform} voltage: b0 {fit.b0:.3f} (se {fit.se_b0:.3f}), b1 {fit.b1:.3f} (se {fit.se_b1:.3f})")
print(f"deviance {fit.deviance:.3f} on {fit.gof_dof} dof, p = {fit.gof_p:.3f}")
print("  volts  tested  broke  observed  fitted")
for s, n, y, frac, p in fit.levels:
    print(f"  {s:5.0f}  {n:6.0f}  {y:5.0f}  {frac:8.3f}  {p:6.3f}")
for share in (0.10, 0.50):
    sp, lo, hi = stress_percentile(fit, share)
    print(f"{share:.0%} break down at {sp:.1f} V  (90% bounds {lo:.1f} to {hi:.1f} V)")
surv, lo, hi = survival_at(fit, rated)
print(f"survival at the rated {rated:.0f} V: {surv:.5f}  (90% bounds {lo:.5f} to {hi:.5f})")
for caution in fit.warnings:
    print("note:", caution)

# The same test on capacitors of two suppliers: one slope, one intercept each.
broke_b = [0, 2, 6, 14, 25, 33]
supplier = ["A"] * len(volts) + ["B"] * len(volts)
both = fit_probit_factor(volts + volts, tested + tested, broke + broke_b, supplier, transform="log", ci=0.9)
print(f"common slope {both.b1:.3f}; parallel slopes test p = {both.parallel_p:.3f}")
# Potency is the reference's percentile voltage over the level's: below 1, that level withstands more.
for label, rho, lo, hi in relative_potency(both):
    print(f"supplier {label} against {both.groups[0]}: relative potency {rho:.3f} (90% bounds {lo:.3f} to {hi:.3f})")
