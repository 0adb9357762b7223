"""Warranty analysis: eight monthly production cohorts of a dishwasher pump and
the returns each cohort has had in each month of service. The triangle fitted
with a Weibull law, the returns forecast for the next six months and priced as
a reserve, the cohorts whose returns stray from the fit, and the warranty
length that keeps claims at 2%."""
from quorvel.estimate.warranty import analyze_warranty, batch_outliers, maturity, reserve_rows, warranty_length

# Cohort 1 was built eight months ago; row i holds its returns in its 1st, 2nd, ... month in service.
SHIPPED = [1230, 1000, 910, 930, 1150, 1200, 1180, 1090]
RETURNS = [
    [3, 8, 7, 4, 4, 3, 6, 6],
    [0, 2, 5, 8, 1, 6, 7],
    [1, 4, 3, 3, 4, 5],
    [2, 8, 15, 9, 9],  # built with seals from a suspect batch
    [1, 2, 4, 6],
    [6, 4, 1],
    [3, 6],
    [1],
]
COST_PER_CLAIM = 85.0
TARGET_CLAIMS = 0.02  # share of units claiming within the warranty

fit = analyze_warranty(SHIPPED, RETURNS, "weibull", horizon=6, ci=0.9, period_label="month")
ripe = maturity(fit)
print(f"{len(fit.cohorts)} cohorts, {sum(SHIPPED)} pumps shipped, {fit.n_returns} returned "
      f"({ripe['frac_failed']:.1%}); {fit.in_field_total:.0f} still in the field")
print(f"Weibull per month in service: shape {fit.p1:.3f} (se {fit.se_p1:.3f}), scale {fit.p2:.1f} months "
      f"(se {fit.se_p2:.1f}); {ripe['f_oldest']:.2%} fail by the oldest cohort's age")
for caution in fit.warnings:
    print("note:", caution)

print("returns forecast and reserve (90% band):")
for (j, expected, lo, hi), (_, cost, cost_lo, cost_hi, cumulative) in zip(fit.forecast_rows,
                                                                           reserve_rows(fit, COST_PER_CLAIM)):
    print(f"  month +{j}: {expected:5.1f} returns ({lo:5.1f} to {hi:5.1f}); "
          f"cost {cost:6.0f} ({cost_lo:.0f} to {cost_hi:.0f}), reserve to date {cumulative:6.0f}")

print("cohorts against the fleet's fit:")
for row in batch_outliers(fit):
    mark = "  <- outside the 90% binomial band" if row.flagged else ""
    print(f"  cohort {row.cohort}: {row.observed:3.0f} returned, {row.expected:5.1f} expected "
          f"(band {row.lo:.0f} to {row.hi:.0f}){mark}")

design = warranty_length(fit, TARGET_CLAIMS, COST_PER_CLAIM)
print(f"a warranty of {design.t_w:.1f} months ({design.t_lo:.1f} to {design.t_hi:.1f}) keeps claims at "
      f"{design.claims_per_1000:.0f} per 1000 pumps, costing {design.cost_per_1000:.0f} per 1000 pumps sold")
