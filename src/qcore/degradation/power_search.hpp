// The profile log-likelihood of both degradation fits' trend test over the
// time power, the search for its maximum and the check of the power found.
#pragma once
#include <array>
#include <functional>
#include <utility>
#include <vector>

#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/optimize.hpp"

namespace qcore::degradation {

class PowerProfile {
 public:
  // At a power b: the profile log-likelihood and the sum of the magnitudes
  // of its terms (its rounding).
  using Eval = std::function<std::pair<double, double>(double)>;
  explicit PowerProfile(Eval eval) : eval_(std::move(eval)) {}

  // The profile at b, each power evaluated once: the search, the check and
  // the curvature of the trend test meet the same powers again.
  double at(double b) { return entry(b)[1]; }

  // Brent's bounded minimisation of the negated profile over [0.2, 5] with
  // absolute tolerance 1e-5 on the power and at most 500 evaluations, then
  // the shared check of the power it returns. A power the check confirms
  // (positive curvature, a Newton gain under 1e-6 of a unit of
  // log-likelihood) is returned as found; one it does not is polished, and
  // the polished power is returned when the polish converges inside the
  // range. A power within 1e-4 of an end of the range, where the profile
  // may still rise beyond it, is the search's own answer.
  double search() {
    constexpr double lo = 0.2, hi = 5.0;
    num::BoundedOptions bo;
    bo.xatol = 1e-5;
    bo.maxiter = 500;
    const double b = num::minimize_scalar_bounded([this](double x) { return -at(x); }, lo, hi, bo).x;
    if (b - lo < 1e-4 || hi - b < 1e-4) return b;
    // The check's first step is the trend test's curvature step, aiming at
    // the second difference seen there (up to 0.1 of a unit of
    // log-likelihood, some 0.45 standard errors): the check then meets the
    // powers the curvature needs anyway.
    const double h = curvature_step(b);
    const double d = 2.0 * at(b) - at(b + h) - at(b - h);
    num::CheckOptions co;
    co.curvature.size = entry(b)[2];
    co.curvature.first_steps = {h};
    if (d > 0.0) co.curvature.target = d < 0.1 ? d : 0.1;
    const num::Objective objective = [this](const std::vector<double>& x) { return -at(x[0]); };
    const num::PolishResult p = num::polish_minimum(objective, {b}, co);
    return p.converged && p.x[0] > lo && p.x[0] < hi ? p.x[0] : b;
  }

  // The step of the trend test's second difference at the power b.
  static double curvature_step(double b) { return 0.001 * b > 1e-4 ? 0.001 * b : 1e-4; }

 private:
  const std::array<double, 3>& entry(double b) {
    for (const auto& e : seen_)
      if (e[0] == b) return e;
    const auto [ell, size] = eval_(b);
    seen_.push_back({b, ell, size});
    return seen_.back();
  }

  Eval eval_;
  std::vector<std::array<double, 3>> seen_;
};

}  // namespace qcore::degradation
