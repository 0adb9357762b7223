// First trial steps for curvature_hessian (numerics/maximum.hpp) from a
// Hessian diagonal the caller already holds (closed-form derivatives, or
// those of the last Newton step of its search): the step of coordinate i whose
// second difference h^2 H_ii is the check's target, so that the search for
// each step ends at its first trial and the check costs one Hessian's worth
// of evaluations. A diagonal entry that is not positive and finite leaves the
// default first step (0).
#pragma once
#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "qcore/numerics/maximum.hpp"

namespace qcore::num {

inline std::vector<double> steps_for_curvature(const std::vector<double>& diagonal, double f, const CurvatureOptions& o) {
  // The check's own target: raised to 1e6 times the rounding of a value whose
  // terms add up to the size given (or |f|, at least 1).
  const double size = o.size > 0.0 ? std::max(o.size, std::fabs(f)) : std::max(std::fabs(f), 1.0);
  const double target = std::max(o.target, 1e6 * 4.0 * std::numeric_limits<double>::epsilon() * size);
  std::vector<double> steps(diagonal.size(), 0.0);
  for (std::size_t i = 0; i < diagonal.size(); ++i)
    if (diagonal[i] > 0.0 && std::isfinite(diagonal[i])) steps[i] = std::sqrt(target / diagonal[i]);
  return steps;
}

}  // namespace qcore::num
