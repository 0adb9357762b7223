// The profile posterior of the restoration factor on the grid 0, 0.01, ..., 1,
// and the covariate form of q (q_j = expit(a + b x_j)) with its
// likelihood-ratio test against one common q.
#pragma once
#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "qcore/numerics/optimize.hpp"
#include "qcore/tessar/fleet.hpp"
#include "qcore/tessar/profile.hpp"

namespace qcore::tessar {

struct Posterior {
  std::vector<double> grid, loglik, posterior;
  double lmax = 0, mode = 0, mean = 0, median = 0, cri_lo = 0, cri_hi = 0;
};

// 101 profile fits in grid order, each started from its left neighbour's
// optimum (the first from the fleet's start); the uniform-prior posterior,
// normalised by the trapezoid rule, its mean, and the quantiles read off the
// cumulative distribution by numpy's interp.
Posterior bayes_posterior(const Fleet& f, bool kijima_one);

// The best of Nelder-Mead searches (xatol 1e-10, fatol 1e-12, maxiter 20000;
// both floored at four units of the rounding of the objective's terms at the
// start, size_at(start), and of the start's coordinates) from each start in
// order, each polished by BFGS (gtol 1e-8) when that is finite and strictly
// lower; the earlier start wins ties. An exception inside a polish for which
// ignorable() is true keeps the search's point; any other passes. Throws the
// non-convergence refusal when no start gave a finite value below half the
// penalty.
using SizeAt = std::function<double(const std::vector<double>&)>;
std::pair<std::vector<double>, double> best_of(const num::Objective& f, const std::vector<std::vector<double>>& starts,
                                               const Ignorable& ignorable, const SizeAt& size_at);

struct CovariateFit {
  double beta = 0, eta = 0, a = 0, b = 0, x_min = 0, x_max = 0, q_at_min = 0, q_at_max = 0, ll_cov = 0;
  double q_common = 0, beta_common = 0, eta_common = 0, ll_common = 0, lr = 0, p = 0;
  bool significant = false;
};

// The two fits of the covariate form, xv in fleet order (checked by the caller).
CovariateFit fit_covariate(const Fleet& f, const std::vector<double>& xv, bool kijima_one);

}  // namespace qcore::tessar
