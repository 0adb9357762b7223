// Report analyses on a gamma fit: the likelihood-ratio contour grid over
// (k, theta) and the cold-standby table.
#pragma once
#include <cstddef>
#include <optional>
#include <tuple>
#include <vector>

#include "qcore/gamma/gamma.hpp"

namespace qcore::gamma {

// Largest number of points per axis of the contour grid (n^2 likelihood
// evaluations, each over the whole data set).
constexpr long long kMaxContourPoints = 2000;
// Largest group size the cold-standby table tabulates.
constexpr long long kMaxStandbyUnits = 10000;

struct Contour {
  std::vector<double> k_axis, theta_axis;
  std::vector<double> stat;  // row-major n x n: row i is theta_axis[i], column j is k_axis[j]
};

// The grid of 2 (l_hat - l(k_j, theta_i)) about the estimates (k, theta) with
// standard errors (se_k, se_theta): each axis from max(x - 3.5 se, 0.001)
// (NaN kept) to x + 4 se, n evenly spaced points (numpy's linspace); l_hat is
// the log-likelihood at (k, theta). n must lie in 0..kMaxContourPoints (0 gives empty axes and statistic)
// ("estimate.brastel.contour_points_range", fields (max, n)). Polls for
// Ctrl-C between cells.
Contour contour_grid(const Sample& s, double k, double theta, double se_k, double se_theta, long long n);

// One row of the cold-standby table: group size n, R(n) = Q(n k, mission /
// theta) and the gain R(n) - R(n - 1).
struct StandbyRow {
  long long n;
  double r, gain;
};
struct Standby {
  std::optional<long long> n_star;
  std::vector<StandbyRow> rows;
};
// Refuses, in order: a mission that is not a positive finite number
// ("estimate.brastel.mission_time_must_be"); a target not strictly between 0
// and 1 ("estimate.brastel.standby_target_reliability_must"); n_max above
// kMaxStandbyUnits ("estimate.brastel.standby_n_max_too_large", fields
// (max, n_max)). The table runs n = 1, 2, ... up to n_max and ends at the
// first row at or after n_star whose R is above 0.9999.
Standby standby_design(double k, double theta, double mission, double target, long long n_max);

}  // namespace qcore::gamma
