/*
 * Refines a minimum by Newton steps that take a fresh gradient at each point but keep the
 * covariance of the earlier check. A step that lifts the objective beyond its rounding is dropped
 * and ends the loop. The gain returned belongs to the returned point.
 */
#include "qcore/numerics/exact_newton.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qcore::num {

ExactNewton exact_newton(const Objective& f, const Gradient& grad, const std::vector<double>& x0, double f0,
                         const MinimumCheck& check, double size, double gain_tol, int max_steps) {
  ExactNewton out;
  out.x = x0;
  out.f = f0;
  out.gain = std::numeric_limits<double>::infinity();
  if (!check.definite) return out;
  const Matrix& C = check.covariance;
  const std::size_t n = x0.size();
  const double noise = 4.0 * std::numeric_limits<double>::epsilon() * std::max(size, std::fabs(f0));
  for (int it = 0;; ++it) {
    const std::vector<double> g = grad(out.x);
    std::vector<double> step(n, 0.0);
    double gcg = 0.0, moved = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) step[i] -= C[i][j] * g[j];
      gcg -= g[i] * step[i];
      // Largest move in standard errors, which makes the 1e-12 stop independent of parameter
      // scale.
      moved = std::max(moved, std::fabs(step[i]) / std::sqrt(C[i][i]));
    }
    out.gain = std::isfinite(gcg) ? 0.5 * std::max(gcg, 0.0) : std::numeric_limits<double>::infinity();
    if (it == max_steps || !(moved > 1e-12)) break;
    std::vector<double> y(out.x);
    for (std::size_t i = 0; i < n; ++i) y[i] += step[i];
    const double fy = f(y);
    // Written negated so that a NaN objective rejects the step too.
    if (!(fy <= out.f + noise)) break;
    out.x = std::move(y);
    out.f = fy;
    ++out.steps;
  }
  out.ok = out.gain <= gain_tol;
  return out;
}

}  // namespace qcore::num
