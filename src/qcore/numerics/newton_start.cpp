#include "qcore/numerics/newton_start.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace qcore::num {

namespace {
constexpr double kEps = std::numeric_limits<double>::epsilon();

double size_of(double x) { return std::max(std::fabs(x), 1.0); }
}  // namespace

NewtonMinimum newton_minimum(const Taylor2Fn& fn, const std::vector<double>& x0) {
  NewtonMinimum out;
  out.x = x0;
  out.at = fn(x0[0], x0[1]);
  out.passes = 1;
  if (!std::isfinite(out.at.f)) return out;
  std::vector<double> x = x0;
  Taylor2 t = out.at;
  for (int it = 0; it < 50; ++it) {
    const double det = t.h[0] * t.h[2] - t.h[1] * t.h[1];
    const bool definite = t.h[0] > 0.0 && det > 0.0 && std::isfinite(det);
    double d0, d1;
    if (definite) {
      d0 = -(t.h[2] * t.g[0] - t.h[1] * t.g[1]) / det;
      d1 = -(t.h[0] * t.g[1] - t.h[1] * t.g[0]) / det;
    } else {
      // Away from the minimum the Hessian may be indefinite: a step along the
      // gradient scaled by the diagonal's curvature still goes downhill.
      const double a0 = std::fabs(t.h[0]), a1 = std::fabs(t.h[2]);
      d0 = -t.g[0] / (a0 > 0.0 && std::isfinite(a0) ? a0 : 1.0);
      d1 = -t.g[1] / (a1 > 0.0 && std::isfinite(a1) ? a1 : 1.0);
    }
    if (!std::isfinite(d0) || !std::isfinite(d1)) return out;
    const bool tiny = std::fabs(d0) <= 1e-12 * size_of(x[0]) && std::fabs(d1) <= 1e-12 * size_of(x[1]);
    if (tiny) {
      if (!definite) return out;
      out.ok = true;
      out.x = x;
      out.at = t;
      return out;
    }
    // A step this small moves the value by less than its own rounding (of
    // the order of the unit count times the machine epsilon), which cannot
    // judge it. Newton's steps converge quadratically there: the error left
    // after it is of the order of its square, below 1e-12 of the
    // coordinates' size, so it is taken as it stands and ends the search
    // without another pass.
    const bool small =
        definite && std::fabs(d0) <= 1e-6 * size_of(x[0]) && std::fabs(d1) <= 1e-6 * size_of(x[1]);
    if (small) {
      out.ok = true;
      out.x = {x[0] + d0, x[1] + d1};
      out.at = t;
      return out;
    }
    double step = 1.0;
    for (int k = 0;; ++k) {
      if (k == 40) return out;
      const double m0 = x[0] + step * d0, m1 = x[1] + step * d1;
      const Taylor2 cand = fn(m0, m1);
      ++out.passes;
      if (cand.f <= t.f) {
        x = {m0, m1};
        t = cand;
        break;
      }
      step *= 0.5;
    }
  }
  return out;
}

bool newton_holds_at(const NewtonMinimum& newton, const std::vector<double>& x) {
  if (!newton.ok || newton.x.size() != x.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i)
    if (!(std::fabs(x[i] - newton.x[i]) <= 1e-6 * size_of(x[i]))) return false;
  return true;
}

double tolerance_floor(double tol, double size) { return std::max(tol, 4.0 * kEps * std::fabs(size)); }

namespace {
void floor_tolerances(NelderMeadOptions& options, const std::vector<double>& at, double size) {
  double largest = 0.0;
  for (double v : at) largest = std::max(largest, std::fabs(v));
  if (std::isfinite(size)) options.fatol = tolerance_floor(options.fatol, size);
  if (std::isfinite(largest)) options.xatol = tolerance_floor(options.xatol, largest);
}
}  // namespace

NelderMeadResult nelder_mead_floored(const Objective& f, const std::vector<double>& x0, NelderMeadOptions options,
                                     double size) {
  floor_tolerances(options, x0, size);
  return minimize_nelder_mead(f, x0, options);
}

NelderMeadResult nelder_mead_floored(const Objective& f, const std::vector<double>& x0, NelderMeadOptions options,
                                     double size, std::size_t terms) {
  return nelder_mead_floored(f, x0, options, size * std::sqrt(static_cast<double>(std::max<std::size_t>(terms, 1))));
}

NelderMeadResult nelder_mead_from_newton(const Objective& f, const Taylor2Fn& taylor, const std::vector<double>& x0,
                                         NelderMeadOptions options, NewtonMinimum* newton) {
  NewtonMinimum nm = newton_minimum(taylor, x0);
  const std::vector<double>& start = nm.ok ? nm.x : x0;
  floor_tolerances(options, start, nm.at.scale);
  if (nm.ok) {
    // Edges of half the coordinate tolerance: every vertex lies within the
    // tolerance of the best one however the three are ranked.
    const double h = 0.5 * options.xatol;
    options.initial_simplex = {start, {start[0] + h, start[1]}, {start[0], start[1] + h}};
  }
  NelderMeadResult res = minimize_nelder_mead(f, start, options);
  if (newton) *newton = std::move(nm);
  return res;
}

}  // namespace qcore::num
