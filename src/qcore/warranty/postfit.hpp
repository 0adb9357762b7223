// The analyses of a fitted warranty result that need no Python: the
// warranty length for a target claim fraction with its delta-method band.
#pragma once
#include <string>

#include "qcore/numerics/hessian.hpp"

namespace qcore::warranty {

struct LengthDesign {
  double target = 0.0, t_w = 0.0, t_lo = 0.0, t_hi = 0.0, claims_per_1000 = 0.0, cost_per_1000 = 0.0;
};

// Gates in order: q not strictly inside (0, 0.5), NaN included
// ("estimate.warranty.target_claim_fraction_must"); a cost per claim that is
// not finite ("estimate.warranty.cost_per_claim_must"); for the normal
// family a quantile not above 0 ("estimate.warranty.the_fitted_normal_places").
// The family is read as "weibull"/"exponential", "loglogistic", "gamma",
// "normal", and any other name as lognormal; cov is the 2 x 2 covariance of
// the family's internal vector, ci the two-sided level of the band.
LengthDesign warranty_length(const std::string& dist, double p1, double p2, const num::Matrix& cov, double ci,
                             double q, double cost_claim);

// The gate of the reserve: a cost per claim not finite and above 0.
void check_reserve_cost(double cost_claim);

}  // namespace qcore::warranty
