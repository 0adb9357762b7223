"""A worked example: a fitted life model and the answers it gives."""
from quorvel.estimate.durnop import Durnop, z_of

# A Weibull life model: shape 2 (wear-out), characteristic life 100 hours,
# with the covariance of its two estimates from a fit.
model = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0, cov=[[0.04, 0.0], [0.0, 25.0]])
print(model.label())
print(f"  reliability at 50 h      {model.reliability(50):.6f}")
print(f"  hazard at 50 h           {model.hazard(50):.6f} per hour")
print(f"  B10 life                 {model.b_life(0.10):.3f} h")
lo, hi = model.b_life_ci(0.10)
print(f"  B10 95% bounds           ({lo:.3f}, {hi:.3f}) h")
print(f"  mean life (MTTF)         {model.mttf():.3f} h")
print(f"  average failure rate     {model.avg_failure_rate():.6f} per hour")
print(f"  time to 90% reliability  {model.time_at_reliability(0.9):.3f} h")

expo = Durnop("exponential", {"lambda": 0.002}, 1.0, ci={"lambda": (0.001, 0.004)})
print(expo.label())
print(f"  MTTF {expo.mttf():.1f} h, B10 {expo.b_life(0.1):.3f} h, bounds {expo.b_life_ci(0.1)}")
print(f"two-sided z at 90%: {z_of(0.9)}")
