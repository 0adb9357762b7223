// Report analyses on a finished lognormal fit: the projection of the
// demonstrable lower bound on a B-life against sample size, and the grid of
// the likelihood-ratio statistic around the estimates.
#pragma once
#include <vector>

#include "qcore/lognormal/fit.hpp"

namespace qcore::lognormal {

// What the projection reads of a fit record.
struct ProjectionInput {
  double n_now;  // the model's n_units
  double mu, sigma, se_mu, se_sigma, cov_mu_sigma, ci_level;
  double b_q;  // the record's b_life at q
};

struct ProjectionRow {
  double n;      // a whole number of units
  double bound;  // lower bound on B_q, hours
};

// Refuses a fit of fewer than 1 unit, or a unit count that is not finite
// ("estimate.selvane.projection_needs_units"): the rows divide by the sizes.
void projection_check(double n_now);

// Rows (n_now, ...), then every grid value m > n_now in grid order with its
// fraction dropped: bound = B_q exp(-z_c se sqrt(n_now / n)), se the delta
// standard error of ln B_q at z_q = ndtri(q). A negative variance is the
// ValueError of the square root's domain; an infinite grid value is the
// OverflowError of its conversion to a whole number.
std::vector<ProjectionRow> sample_size_projection(const ProjectionInput& in, double q, const Vec& grid);

// The largest number of points per axis of the contour grid (n^2 likelihood
// evaluations).
constexpr long long kContourMaxN = 2000;

struct ContourGrid {
  Vec mu_axis, sigma_axis;
  Vec stat;  // n x n, row i the i-th sigma, column j the j-th mu
};

// Refuses n below 0 or above kContourMaxN ("estimate.selvane.contour_n_range",
// (0, kContourMaxN)).
void contour_check(long long n);

// The statistic 2 (l_hat - l(mu_j, sigma_i)) of the log-likelihood loglik on
// the logarithms lf, lc, over mu +- 3.5 se_mu and sigma from
// max(sigma - 3.5 se_sigma, 1e-6) (NaN kept) to sigma + 4.5 se_sigma.
// Answers Ctrl-C between cells.
ContourGrid contour_grid(double mu, double sigma, double se_mu, double se_sigma, const Vec& lf, const Vec& lc,
                         long long n);

}  // namespace qcore::lognormal
