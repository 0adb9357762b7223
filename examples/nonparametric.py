"""Nonparametric survival: the Kaplan-Meier table of a fleet with suspensions,
and the Turnbull curve of units seen only at inspections, with its seeded
bootstrap band."""
from quorvel.estimate.zandrik import km_estimate, turnbull_bands

# Exact failure hours and suspension (still running) hours of a pump fleet.
failures = [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200]
suspensions = [3000, 3000, 4500, 6000, 6000]

rows, quartiles = km_estimate(failures, suspensions, ci=0.9)
print("Kaplan-Meier table, 90% log(-log) band:")
print("   hours  at risk  failed  censored   S(t)   std err   lower   upper")
for row in rows:
    print(f"  {row.t:6.0f}  {row.at_risk:7d}  {row.failed:6d}  {row.censored_after:8d}  {row.s:.4f}  "
          f"{row.se:.4f}  {row.lo:.4f}  {row.hi:.4f}")
median = quartiles[0.5]
print("median life:", "not reached" if median is None else f"{median:.0f} h")

# Valves checked every 500 h: each unit failed somewhere in (left, right];
# a right end of None means it was still working at its last inspection.
lefts = [0, 0, 500, 500, 500, 1000, 1000, 1000, 1000, 1500, 1500, 2000, 2000, 2000, 2000, 2000, 2000, 2000]
rights = [500, 500, 1000, 1000, 1000, 1500, 1500, 1500, 1500, 2000, 2000, None, None, None, None, None, None, None]
curve, bands = turnbull_bands(lefts, rights, ci=0.9, B=1000, seed=20260826)
print(f"Turnbull curve of {bands['n']} valves ({bands['f']} found failed), "
      f"90% bootstrap band from {bands['M']} resamples, status {bands['status']}:")
lower, upper = bands["lower"], bands["upper"]  # None when the data are too few for a band
for k, (t_right, survival, mass) in enumerate(curve):
    band = "no band" if lower is None else f"band ({lower[k]:.4f}, {upper[k]:.4f})"
    print(f"  by {t_right:6.0f} h  S = {survival:.4f}  (mass {mass:.4f})  {band}")
