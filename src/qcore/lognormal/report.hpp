// The lognormal report analyses on log times: the Anderson-Darling normality
// statistic, the two-batch comparison (Welch t-test of the log means and the
// two-sided F-test of the log variances), and the seeded work-package
// completion simulation.
#pragma once
#include <cstdint>
#include <optional>
#include <vector>

#include "qcore/lognormal/fit.hpp"
#include "qcore/numerics/random.hpp"

namespace qcore::lognormal {

// Anderson-Darling A^2 of x against the normal law with mean and (divisor
// n - 1) standard deviation estimated from x, and its 5 % critical value
// round(0.752 / (1 + 0.75/n + 2.25/n^2), 3) (Stephens' case of both
// parameters estimated). x is not sorted in place.
struct AndersonDarling {
  double a2, crit5;
};
AndersonDarling anderson_darling_normal(const Vec& x);

struct LotComparison {
  Fit fit_a, fit_b;
  double t_stat, t_df, t_p, f_stat, f_p;
  bool median_changed, scatter_changed;
};
// Fits both batches (complete data, level 0.95; A's refusals first), refuses
// a batch of fewer than 3 times, then tests the log times at level 0.05.
LotComparison compare_lots(const Vec& times_a, const Vec& times_b);

struct WorkPackage {
  Vec sorted;  // the package times, ascending (NaN last)
  double t50, t90, t95, mean_total;
};
// sims replications of k lognormal(mu, sigma) job durations drawn in
// numpy's order (replication by replication, job by job), each replication
// reduced to its package time at once: the row sum for one crew, else the
// makespan of first-free-crew dispatch in job order.
WorkPackage work_package(bitgen_t* state, double mu, double sigma, long long k, long long crews, long long sims);

}  // namespace qcore::lognormal
