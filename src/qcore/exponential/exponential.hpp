// Constant-rate analyses of the exponential module: the total-time-on-test
// test of Barlow and Proschan, the fleet survivor table built from event
// times, the hazard path of a fitted survivor quadratic, and the maximum
// likelihood rate from grouped inspection rows.
#pragma once
#include <array>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/life/grouped.hpp"
#include "qcore/yelmund/yelmund.hpp"

namespace qcore::exponential {

using Vec = std::vector<double>;

// ---- Barlow-Proschan ----

// The two-sided 5 % normal quantile that decides the verdict.
constexpr double kBpCritical = 1.959963984540054;

struct BarlowProschan {
  long long n = 0;
  double s = 0.0;
  double mean = 0.0;
  double z = 0.0;
  double p_two = 0.0;
  Vec ttt_scaled;
  bool constant = false;
};

BarlowProschan barlow_proschan(Vec failures);

// ---- survivor table and hazard path ----

// (times, ns): a first row (0, N) and one row per distinct event time holding
// the units left after every event at that time.
std::pair<Vec, Vec> survivor_table(Vec failures, Vec censored);

// The failure rate, cumulative hazard and reliability of a fitted survivor
// quadratic on the integration grid, and the mean life under that curve.
struct HazardPath {
  Vec grid, lam, h, r;
  double mtbf = 0.0;
};
HazardPath hazard_path(const yelmund::Quadratic& q, double step, double t_max);

// ---- grouped rows ----

struct GroupedFit {
  double lambda = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double loglik = 0.0;
  double se = 0.0;  // standard error of ln lambda
};

// Maximum likelihood on theta = ln lambda from validated rows by Brent's
// method from the bracket (theta0 - 2, theta0, theta0 + 2), theta0 from the
// exposure with failures at their interval midpoints. A bracket whose middle
// is not its lowest point is moved and widened downhill until it holds a
// minimum. Bounds are log-symmetric at the two-sided level ci, from a
// central second difference of the likelihood in theta. Data whose
// likelihood has no finite maximum in the rate are refused
// ("estimate.exponential.grouped_fit_not_determined").
GroupedFit fit_grouped(const std::vector<life::GroupedRow>& rows, double r_failures, double ci);

// The bracket search that makes the start usable: returns (xa, xb, xc) with
// f(xb) below f(xa) and f(xc), moving and widening towards the lower end.
// Gives up after a bounded number of moves and returns the last bracket.
std::array<double, 3> downhill_bracket(const std::function<double(double)>& f, double xa, double xb, double xc);

}  // namespace qcore::exponential
