"""A worked example: fit life data, read the model's answers, and check a
constant-rate assumption."""
from quorvel.core.sorvane import chi_square_gof, time_censored
from quorvel.estimate.durnop import Durnop, age_replacement, z_of
from quorvel.estimate.exponential import fit_exponential_grouped
from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped, fit_weibull_rank

# Failure and suspension (still running) hours of a pump fleet.
failures = [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200]
suspensions = [3000, 3000, 4500, 6000, 6000]

model = fit_weibull_2p(failures, suspensions, ci=0.9)
print(model.label(), f"(log-likelihood {model.loglik:.3f}, {model.r_failures} failures of {model.n_units} units)")
print(f"  beta 90% bounds          {model.ci['beta']}")
print(f"  reliability at 2000 h    {model.reliability(2000):.4f}")
print(f"  B10 life                 {model.b_life(0.10):.1f} h")
bounds = model.b_life_ci(0.10)  # None where the model carries no covariance
if bounds is not None:
    lo, hi = bounds
    print(f"  B10 90% bounds           ({lo:.1f}, {hi:.1f}) h")
print(f"  mean life (MTTF)         {model.mttf():.1f} h")

rank = fit_weibull_rank(failures)  # failures only, Benard's positions
print(f"rank regression ({rank.method}): shape {rank.k:.3f}, scale {rank.c:.1f}, r = {rank.r:.4f}")

plan, message = age_replacement(model, cp=100.0, cf=1000.0)
if plan is not None:
    print(f"age replacement: replace at {plan.t_star:.0f} h, cost rate {plan.c_star:.4f} per hour "
          f"(run to failure {plan.baseline:.4f}, saving {plan.saving_frac:.1%})")
else:
    print("age replacement:", message)

# Inspection data: units found failed in each interval, units removed at its end.
rows = [(0, 1000, 2, 0), (1000, 2000, 4, 1), (2000, 4000, 6, 2), (4000, 6000, 3, 5)]
grouped = fit_weibull_grouped(rows)
print("grouped:", grouped.label())
print("grouped exponential:", fit_exponential_grouped(rows).label())

# A constant-rate life test stopped at 5000 h with 20 units on test.
fit = time_censored([620, 1400, 2100, 3300, 4150], n_units=20, test_time=5000.0)
print(f"constant rate: lambda {fit.lam:.3e} per hour, 95% limits ({fit.lam_lower:.3e}, {fit.lam_upper:.3e})")
gof = chi_square_gof([120, 340, 560, 800, 950, 1300, 1600, 2100, 2500, 3100])
print(f"chi-square test of a constant rate: chi2 {gof.chi2:.3f} on {gof.dof} dof, constant: {gof.constant}")

print(f"two-sided z at 90%: {z_of(0.9)}")
print(Durnop("exponential", {"lambda": 0.002}, 1.0).label(), "MTTF", Durnop("exponential", {"lambda": 0.002}, 1.0).mttf())
