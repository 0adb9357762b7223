"""A worked example: fit life data, read the model's answers, and check a
constant-rate assumption."""
from quorvel.core.sorvane import chi_square_gof, time_censored
from quorvel.estimate.durnop import Durnop, age_replacement, z_of
from quorvel.estimate.exponential import fit_exponential_grouped
from quorvel.estimate.hestrel import fit_weibull_2p, fit_weibull_grouped, fit_weibull_rank


def row(label: str, value: str, bounds: str = "") -> None:
    """One line of the fit's card: the figure, then its bounds where it has them."""
    print(f"  {label:24s} {value:10s} {bounds}".rstrip())


# Failure and suspension (still running) hours of a pump fleet.
failures = [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200]
suspensions = [3000, 3000, 4500, 6000, 6000]

model = fit_weibull_2p(failures, suspensions, ci=0.9)
beta, eta = model.params["beta"], model.params["eta"]
(beta_lo, beta_hi), (eta_lo, eta_hi) = model.ci["beta"], model.ci["eta"]
print(f"Weibull fit of {model.r_failures} failures and {model.n_units - model.r_failures} suspensions, "
      f"90% two-sided bounds")
row("shape (beta)", f"{beta:.3f}", f"({beta_lo:.3f} to {beta_hi:.3f})")
row("scale (eta)", f"{eta:.0f} h", f"({eta_lo:.0f} to {eta_hi:.0f} h)")
row("reliability at 2000 h", f"{model.reliability(2000):.4f}")
bounds = model.b_life_ci(0.10)  # None where the model carries no covariance
row("B10 life", f"{model.b_life(0.10):.1f} h", "" if bounds is None else f"({bounds[0]:.1f} to {bounds[1]:.1f} h)")
row("mean life (MTTF)", f"{model.mttf():.1f} h")
row("log-likelihood", f"{model.loglik:.3f}")

rank = fit_weibull_rank(failures)  # failures only, Benard's positions
print(f"{rank.method}, failures only: shape {rank.k:.3f}, scale {rank.c:.1f} h, r = {rank.r:.4f}")

plan, message = age_replacement(model, cp=100.0, cf=1000.0)
if plan is not None:
    print(f"age replacement: replace at {plan.t_star:.0f} h, cost rate {plan.c_star:.4f} per hour "
          f"(run to failure {plan.baseline:.4f}, saving {plan.saving_frac:.1%})")
else:
    print("age replacement:", message)

# Inspection data: units found failed in each interval, units removed at its end.
rows = [(0, 1000, 2, 0), (1000, 2000, 4, 1), (2000, 4000, 6, 2), (4000, 6000, 3, 5)]
grouped = fit_weibull_grouped(rows)
print(f"inspection rows, Weibull: shape {grouped.params['beta']:.3f}, scale {grouped.params['eta']:.0f} h")
rate = fit_exponential_grouped(rows).params["lambda"]
print(f"inspection rows, constant rate: {rate:.3e} per hour (MTTF {1 / rate:.0f} h)")

# A constant-rate life test stopped at 5000 h with 20 units on test.
fit = time_censored([620, 1400, 2100, 3300, 4150], n_units=20, test_time=5000.0)
print(f"constant rate from a test stopped at 5000 h: {fit.lam:.3e} per hour, "
      f"95% limits {fit.lam_lower:.3e} to {fit.lam_upper:.3e}")
gof = chi_square_gof([120, 340, 560, 800, 950, 1300, 1600, 2100, 2500, 3100])
verdict = "not rejected" if gof.constant else "rejected"
print(f"chi-square test of a constant rate: chi2 {gof.chi2:.3f} on {gof.dof} dof against "
      f"{gof.crit:.3f} at {gof.alpha:.0%}: constant rate {verdict}")

print(f"two-sided z at 90%: {z_of(0.9):.4f}")
law = Durnop("exponential", {"lambda": 0.002}, 1.0)
print(f"a constant rate of {law.params['lambda']} per hour: MTTF {law.mttf():.0f} h, "
      f"R(100 h) {law.reliability(100.0):.4f}")
