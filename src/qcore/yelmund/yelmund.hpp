// Quadratic regression of a fleet's survivor table and the mean life it
// implies, by direct integration of the fitted reliability (methods 1 and 2,
// which share one curve) and along the hazard path (method 3).
#pragma once
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qcore/errors.hpp"

namespace qcore::yelmund {

using Vec = std::vector<double>;

// A caution that does not stop the analysis: a catalogue key and its fields.
struct Caution {
  std::string key;
  std::vector<Field> args;
};

// The longest integration grid the analyses build. A caller's step that would
// need more points is refused rather than left to exhaust time and memory.
constexpr std::size_t kMaxGridPoints = 1000000;

// The fitted survivor count Ns(x) = a*x*x + b*x + c, held as the fit on the
// times in a unit of 2^e: Ns = as*u*u + bs*u + c with u = x / 2^e. Its
// values are computed on u, so times near the top of the doubles (whose
// squares overflow) keep their curve; a power of 2 changes no digit, so
// for other times the values are those of a*x*x + b*x + c. a and b are the
// coefficients in the caller's unit (0 or inf where that unit cannot hold
// them).
struct Quadratic {
  double a = 0.0, b = 0.0, c = 0.0;
  double as = 0.0, bs = 0.0;
  int e = 0;
  Quadratic() = default;
  Quadratic(double a_scaled, double b_scaled, double c_, int e_)
      : a(std::ldexp(a_scaled, -2 * e_)), b(std::ldexp(b_scaled, -e_)), c(c_), as(a_scaled), bs(b_scaled), e(e_) {}
  double operator()(double x) const {
    const double u = std::ldexp(x, -e);
    return as * u * u + bs * u + c;
  }
  // Horner's form of the same (as numpy's polyval).
  double horner(double x) const {
    const double u = std::ldexp(x, -e);
    return (as * u + bs) * u + c;
  }
  // The rate at which the fitted survivors fail, -Ns'(x) / Ns(x), floored
  // at 0 where the fitted curve rises.
  double rate(double x) const {
    const double u = std::ldexp(x, -e);
    return std::ldexp(std::max(-(2 * as * u + bs), 0.0) / (*this)(x), -e);
  }
};

// Coefficient of determination of y_fit against y (1.0 when y is constant).
double r2(const Vec& y, const Vec& y_fit);

// The integration grid 0, step, 2*step, ... (a running sum): a point is added
// while the fitted count at it is positive and the previous point lies below
// 10 * t_max. Refuses a grid longer than kMaxGridPoints.
Vec survivor_grid(const Quadratic& q, double step, double t_max);

struct Input {
  Vec times;
  Vec ns;
  std::optional<double> n0;
  double step = 2.0;
  std::optional<double> target_time;
  // The target time as the caller wrote it, for the caution that names it.
  Field target_field;
};

struct Result {
  Vec times, ns;
  double n0 = 0.0;
  Quadratic fit;
  double r2 = 0.0;
  double mtbf12 = 0.0;
  double mtbf3 = 0.0;
  double stop_t = 0.0;
  bool capped = false;
  Vec grid;
  Vec r3;  // reliability along the hazard path at each grid point
  std::vector<Caution> warnings;
  // Reliability at the target time (methods 1-2, method 3), when reported.
  std::optional<std::pair<double, double>> r_at_target;
};

Result fit(const Input& in);

}  // namespace qcore::yelmund
