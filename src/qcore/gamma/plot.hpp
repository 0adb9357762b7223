// Fitted-shape gamma probability paper: plot points (P^-1(k, F), t) of the
// failures, the rank-regression line t = intercept + theta x through them,
// and the seeded Monte Carlo critical value of the plot correlation at a
// known shape.
#pragma once
#include <utility>
#include <vector>

#include "qcore/life/data.hpp"
#include "qcore/numerics/random.hpp"

namespace qcore::gamma {

using PlotXT = std::pair<double, double>;

// (gammaincinv(k, F), t) for the Benard median ranks (t, F) of the failures,
// the suspensions adjusting the order numbers; one point per failure in
// ascending time order. The refusals are those of the median ranks; k is not
// checked.
std::vector<PlotXT> plot_points(double k, std::vector<double> failures, std::vector<double> censored);
// The same points from ranks already made, for a caller that reads k only
// once the ranks have passed their checks.
std::vector<PlotXT> plot_points(double k, const std::vector<life::PlotPoint>& ranks);

// Least squares of t on x (numpy polyfit of degree 1 on (x, t)) and the
// Pearson correlation of x and t. Refuses fewer than 3 points
// ("estimate.brastel.rank_regression_needs_at") and points whose times are all equal
// ("estimate.brastel.identical_plot_times").
struct RankLine {
  double theta_rr, intercept_rr, r;
};
RankLine rank_regression(const std::vector<PlotXT>& points);

// The argument checks of the critical value: those of life::ppcc_check with
// the keys "estimate.brastel.ppcc_*" (n < 3 first, then the caps on n, sims
// and n * sims, then alpha in [0, 1]), then a shape that is not a positive
// finite number ("estimate.brastel.ppcc_shape_must_be").
void ppcc_check(double k, long long n, double alpha, long long sims);

// The alpha-quantile (numpy's linear method) of the plot correlations of
// `sims` samples of n gamma variates with shape k and scale 1, each drawn
// from rng in one block of n, sorted and correlated (numpy.corrcoef(q,
// sample)) with the unit-scale gamma quantiles q of the Benard positions.
// Touches no Python object; answers Ctrl-C.
double ppcc_critical(double k, long long n, double alpha, long long sims, Rng rng);

}  // namespace qcore::gamma
