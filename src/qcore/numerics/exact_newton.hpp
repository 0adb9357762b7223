// Newton steps on an exact gradient, after the shared maximum check.
//
// The check (maximum.hpp) judges a point from differences of the objective:
// its gradient is a central difference, good to about 1e-5 of a standard
// error where the objective is close to quadratic, and much worse along a
// weakly determined direction whose objective is far from quadratic over
// the step the curvature needs (a natural response of a few per cent, say).
// There its Newton gain can stay above tolerance at the very minimum, and
// no step of a polish lowers the objective. A fitter that can write its
// gradient exactly (one pass over its data) confirms and refines the point
// here instead: the gain g' H^-1 g / 2 of the exact gradient against the
// check's positive definite Hessian, and Newton steps on it, each kept only
// where the objective does not rise beyond its rounding. The estimates then
// sit at the minimum itself, not where a search happened to stop (another
// start, another unit of the data).
#pragma once
#include <functional>
#include <vector>

#include "qcore/numerics/maximum.hpp"

namespace qcore::num {

using Gradient = std::function<std::vector<double>(const std::vector<double>&)>;

struct ExactNewton {
  std::vector<double> x;  // the last point kept
  double f = 0.0;         // the objective there
  double gain = 0.0;      // the exact gradient's Newton gain there (inf when not definite)
  bool ok = false;        // gain <= gain_tol
  int steps = 0;          // steps kept
};

// From x0 (objective f0) with the check made there (its covariance H^-1 is
// used at every step): at most max_steps Newton steps. size: the sum of
// magnitudes of the objective's terms, for its rounding.
ExactNewton exact_newton(const Objective& f, const Gradient& grad, const std::vector<double>& x0, double f0,
                         const MinimumCheck& check, double size, double gain_tol = 1e-6, int max_steps = 3);

}  // namespace qcore::num
