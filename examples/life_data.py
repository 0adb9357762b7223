"""Life data: fit Weibull, lognormal and gamma laws to a fleet's failures and
suspensions held in a pandas DataFrame, compare their B10 lives with bounds,
and let the identification table rank the candidate families."""
import pandas as pd  # type: ignore[import-untyped]  # pandas ships no type information

from quorvel.estimate.brastel import fit_gamma_2p
from quorvel.estimate.hestrel import fit_weibull_2p
from quorvel.estimate.selvane import fit_lognormal_2p
from quorvel.estimate.zandrik import fit_candidates

# Hours on each pump of a fleet: "F" failed at that age, "S" still running (suspended).
FLEET = {
    "hours": [1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200, 3000, 3000, 4500, 6000, 6000],
    "status": ["F", "F", "F", "F", "F", "F", "F", "F", "S", "S", "S", "S", "S"],
}
fleet = pd.DataFrame(FLEET)
failures = fleet.loc[fleet["status"] == "F", "hours"]
suspensions = fleet.loc[fleet["status"] == "S", "hours"]
print(f"{len(failures)} failures and {len(suspensions)} suspensions, 90% two-sided bounds")

weibull = fit_weibull_2p(failures, suspensions, ci=0.9)
lognormal = fit_lognormal_2p(failures, suspensions, ci=0.9)
gamma = fit_gamma_2p(failures, suspensions, ci=0.9)


def bounds_text(bounds: tuple[float, float] | None) -> str:
    """The B10 bounds as printed; a Weibull fit without covariance has none."""
    return "(no bounds)" if bounds is None else f"({bounds[0]:7.1f}, {bounds[1]:7.1f})"


for label, b10, bounds, loglik in [
    (weibull.label(), weibull.b_life(0.10), weibull.b_life_ci(0.10), weibull.loglik),
    (lognormal.model.label(), lognormal.b_life(0.10), lognormal.b_life_ci(0.10), lognormal.model.loglik),
    (gamma.model.label(), gamma.b_life(0.10), gamma.b_life_ci(0.10), gamma.model.loglik),
]:
    print(f"  {label:34s} B10 {b10:7.1f} h {bounds_text(bounds)}  log-likelihood {loglik:.3f}")

print("identification ranking (lowest AICc first):")
for rank, row in enumerate(fit_candidates(failures, suspensions, ci=0.9), start=1):
    if row.ok:
        print(f"  {rank}. {row.name:26s} AICc {row.aicc:8.3f}  B10 {row.b10:7.1f} h  median {row.median:7.1f} h")
    else:
        print(f"  -  {row.name:26s} not fitted: {row.reason}")
