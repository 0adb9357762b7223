// Lognormal probability paper: plot points (ln t, z) of the failures, the
// rank-regression line ln t = mu + sigma z through them, and the seeded Monte
// Carlo critical value of the plot correlation.
#pragma once
#include <utility>
#include <vector>

#include "qcore/numerics/random.hpp"

namespace qcore::lognormal {

using PlotXY = std::pair<double, double>;

// (ln t, ndtri(F)) for the Benard median ranks (t, F) of the failures, the
// suspensions adjusting the order numbers; one point per failure in ascending
// time order. The refusals are those of the median ranks.
std::vector<PlotXY> plot_points(std::vector<double> failures, std::vector<double> censored);

// Least squares of x = ln t on z (numpy polyfit of degree 1 on (z, x)) and
// the Pearson correlation of z and x. Refuses fewer than 3 points
// ("estimate.selvane.rank_regression_needs_at") and points whose times are all equal
// ("estimate.selvane.identical_plot_times").
struct RankLine {
  double mu_rr, sigma_rr, r;
};
RankLine rank_regression(const std::vector<PlotXY>& points);

// The argument checks of the critical value are life::ppcc_check's, with
// the keys "estimate.selvane.ppcc_*" and its caps on n, sims and n * sims.
void ppcc_check(long long n, double alpha, long long sims);

// The alpha-quantile (numpy's linear method) of the plot correlations of
// `sims` standard normal samples of size n, each drawn from rng in one block
// of n, sorted and correlated with the normal quantiles of the Benard
// positions. Touches no Python object; answers Ctrl-C.
double ppcc_critical(long long n, double alpha, long long sims, Rng rng);

}  // namespace qcore::lognormal
