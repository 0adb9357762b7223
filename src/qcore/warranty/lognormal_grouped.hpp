// Warranty analysis, numeric core shared with the grouped lognormal fit of
// the lognormal estimators: the interval-censored lognormal likelihood of
// grouped rows (start a, end b, failed f, censored c) on (mu, ln sigma), its
// Nelder-Mead maximisation, and the four-point central-difference Hessian.
#pragma once
#include <functional>
#include <vector>

#include "qcore/life/grouped.hpp"
#include "qcore/numerics/hessian.hpp"

namespace qcore::warranty {

using life::GroupedRow;
using life::log_survival;

// The value of the objective where a row's interval probability or
// survival is zero or negative.
constexpr double kWall = 1e12;

// Minus the log-likelihood of the kept rows (those with f or c non-zero, in
// input order) at (mu, ln sigma): a row adds f ln(Phi(z_b) - Phi(z_a))
// (Phi(z_a) = 0 when a <= 0) and c ln Phi(-z_b), the survival taken
// directly so it stays precise in the far right tail (its logarithm by
// log_survival); the first probability that is not above 0 returns kWall at
// once. NaN passes through. exp(ln sigma) beyond the double range is
// Python's OverflowError "math range error"; an end (or a positive start's
// logarithm) at or below 0 is the ValueError "math domain error".
class LognormalGroupedNegll {
 public:
  explicit LognormalGroupedNegll(const std::vector<GroupedRow>& rows);
  double operator()(double mu, double log_sigma) const;
  const std::vector<GroupedRow>& rows() const { return rows_; }

 private:
  std::vector<GroupedRow> rows_;
};

struct LognormalGroupedFit {
  std::vector<double> x;  // (mu, ln sigma)
  double loglik;          // minus the minimum
};

// Nelder-Mead (xatol 1e-10, fatol 1e-10, at most 20000 iterations, scipy's
// simplex) from (mean of ln((a + b)/2) over the rows with failures, + 1.0;
// 0.0), the tolerances floored at four units of the rounding of the
// objective (a sum of one term per row) and of the coordinates
// (num::nelder_mead_floored). A NaN value
// counts as the wall during the search. Refuses a search that does not
// succeed ("estimate.warranty.the_lognormal_triangle_fit").
// Answers Ctrl-C; touches no Python object.
LognormalGroupedFit lognormal_grouped(const LognormalGroupedNegll& negll);

// The Hessian by four-point central differences with steps
// h_i = rel |x_i| where |x_i| > 1, else rel (a NaN x_i takes rel): for
// j >= i, H_ij = H_ji = (f(x+e_i+e_j) - f(x+e_i-e_j) - f(x-e_i+e_j) +
// f(x-e_i-e_j)) / (4 h_i h_j), 2 n (n + 1) evaluations in that order.
num::Matrix num_hessian(const std::function<double(const std::vector<double>&)>& fun, const std::vector<double>& x,
                        double rel = 1e-4);

}  // namespace qcore::warranty
