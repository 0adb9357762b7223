"""Covariate regression: mechanical seals on 40 pumps running at different
discharge pressures, half of them of a new seal design. A Weibull life
regression (life as a power of pressure, shifted by the design) with a
prediction for a new duty, and a Cox proportional-hazards model of the same
records with its hazard ratios and the survival curve of one duty."""
import math

from quorvel.estimate.cox import fit_cox, survival_at
from quorvel.estimate.pellimor import fit_pellimor, predict

# pressure (bar), new design (1) or old (0), hours, still running at that age (1) or failed (0)
SEALS = [
    (6.0, 0, 4369, 0), (6.0, 0, 7014, 0), (6.0, 0, 8000, 1), (6.0, 0, 1784, 0), (6.0, 0, 2998, 0),
    (6.0, 1, 8000, 1), (6.0, 1, 4598, 0), (6.0, 1, 7890, 0), (6.0, 1, 8000, 1), (6.0, 1, 8000, 1),
    (8.0, 0, 2751, 0), (8.0, 0, 4428, 0), (8.0, 0, 5005, 0), (8.0, 0, 1594, 0), (8.0, 0, 6146, 0),
    (8.0, 1, 8000, 1), (8.0, 1, 8000, 1), (8.0, 1, 8000, 1), (8.0, 1, 8000, 1), (8.0, 1, 8000, 1),
    (10.0, 0, 2038, 0), (10.0, 0, 2095, 0), (10.0, 0, 2272, 0), (10.0, 0, 2761, 0), (10.0, 0, 4669, 0),
    (10.0, 1, 5373, 0), (10.0, 1, 6823, 0), (10.0, 1, 8000, 1), (10.0, 1, 942, 0), (10.0, 1, 3950, 0),
    (12.0, 0, 1964, 0), (12.0, 0, 1013, 0), (12.0, 0, 3493, 0), (12.0, 0, 1257, 0), (12.0, 0, 1057, 0),
    (12.0, 1, 4251, 0), (12.0, 1, 1673, 0), (12.0, 1, 2842, 0), (12.0, 1, 1313, 0), (12.0, 1, 790, 0),
]
NEW_DUTY = [7.0, 1.0]  # a new-design seal at 7 bar
MISSION = 2000.0  # hours
CURVE_AT = [2000.0, 4000.0, 6000.0]  # hours

failures = [float(t) for _, _, t, running in SEALS if not running]
fail_x = [[p, float(d)] for p, d, _, running in SEALS if not running]
censored = [float(t) for _, _, t, running in SEALS if running]
cens_x = [[p, float(d)] for p, d, _, running in SEALS if running]

# ln life = b0 + b1 ln(pressure) + b2 design + Weibull scatter
reg = fit_pellimor(failures, fail_x, censored, cens_x, dist="weibull", transforms=["log", "linear"])
_, b_pressure, b_design = reg.coefs
print(f"Weibull life regression on {reg.n_fail} failures and {reg.n_cens} seals still running: shape {reg.shape:.2f}")
print(f"  life falls as pressure^{b_pressure:.2f} (se {reg.ses[1]:.2f}); "
      f"the new design lives {math.exp(b_design):.2f} times as long (se of ln {reg.ses[2]:.2f})")
for (_, lr, p), name in zip(reg.lr_tests, ["pressure", "design"]):
    print(f"  dropping {name}: likelihood ratio {lr:.2f}, p = {p:.2g}")
duty = predict(reg, NEW_DUTY, MISSION, ci=0.9)
print(f"new design at {NEW_DUTY[0]:.0f} bar: B10 {duty['b10']:.0f} h (90% bounds {duty['b10_lo']:.0f} to "
      f"{duty['b10_hi']:.0f} h), median {duty['b50']:.0f} h, R({MISSION:.0f} h) = {duty['r_mission']:.4f}")
for caution in duty["warnings"]:
    print("note:", caution)

# The same records without a life law: the flag marks a unit still running (censored).
cox = fit_cox([float(t) for _, _, t, _ in SEALS], [running for *_, running in SEALS],
              [[p, float(d)] for p, d, _, _ in SEALS], ties="efron", ci=0.9)
print(f"Cox model, {cox.n_events} failures: log partial likelihood {cox.loglik:.3f} (no covariates {cox.loglik_null:.3f})")
for name, hr, lo, hi, (_, corr, p_ph) in zip(["per bar", "new design"], cox.hrs, cox.hr_los, cox.hr_his, cox.ph_tests):
    print(f"  hazard ratio {name:10s} {hr:.3f}  (90% bounds {lo:.3f} to {hi:.3f}); "
          f"proportional hazards check p = {p_ph:.2f}")
curve = survival_at(cox, NEW_DUTY)
for t in CURVE_AT:
    s = min((s for time, s in curve if time <= t), default=1.0)
    print(f"  new design at {NEW_DUTY[0]:.0f} bar, still sealing at {t:.0f} h: {s:.4f}")
