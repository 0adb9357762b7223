// Adaptive Gauss-Kronrod quadrature in C++ for smooth integrands on a finite
// interval: the 15-point Kronrod rule with the error taken against its
// embedded 7-point Gauss rule, bisected where the two disagree. No
// extrapolation: an integrand singular at an end belongs to QUADPACK
// (quad.hpp); this serves the many small pieces of a split integral, where a
// call into scipy per piece would cost more than the piece itself.
#pragma once
#include <cmath>
#include <type_traits>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

namespace qcore::num {

// One panel [lo, hi]: the 15-point Kronrod value and its error, the modulus
// of its difference from the embedded 7-point Gauss rule.
template <class F>
auto kronrod15_panel(const F& f, double lo, double hi) {
  using R = std::decay_t<std::invoke_result_t<const F&, double>>;
  using V = std::conditional_t<std::is_arithmetic_v<R>, double, R>;
  using GK = boost::math::quadrature::gauss_kronrod<double, 15>;
  using G = boost::math::quadrature::gauss<double, 7>;
  const auto& x = GK::abscissa();
  const auto& wk = GK::weights();
  const auto& wg = G::weights();
  const double c = 0.5 * (lo + hi), h = 0.5 * (hi - lo);
  const V fc = f(c);
  V k = wk[0] * fc, g = wg[0] * fc;
  for (std::size_t i = 1; i < x.size(); ++i) {
    const V v = f(c - h * x[i]) + f(c + h * x[i]);
    k += wk[i] * v;
    if (i % 2 == 0) g += wg[i / 2] * v;
  }
  struct Panel {
    V value;
    double err;
  };
  return Panel{k * h, std::abs(k - g) * h};
}

// The integral of f over [a, b]: each panel is accepted when its Kronrod and
// Gauss values differ by at most max(epsabs, epsrel * |value|) for that
// panel's share of the interval (epsabs is shared out by width), or at
// max_depth halvings. The pieces are added in a tree, which keeps the
// rounding of the sum at the level of one panel. f gives a real number (the
// integral is a double) or a complex one (a std::complex<double>, its
// difference measured by its modulus).
template <class F>
auto kronrod15(const F& f, double a, double b, double epsabs, double epsrel, int max_depth = 30) {
  using R = std::decay_t<std::invoke_result_t<const F&, double>>;
  using V = std::conditional_t<std::is_arithmetic_v<R>, double, R>;
  const double width = b - a;
  auto panel = [&](auto&& self, double lo, double hi, int depth) -> V {
    const auto [value, err] = kronrod15_panel(f, lo, hi);
    const double share = width > 0.0 ? epsabs * ((hi - lo) / width) : epsabs;
    if (depth >= max_depth || !(err > std::fmax(share, epsrel * std::abs(value)))) return value;
    const double c = 0.5 * (lo + hi);
    return self(self, lo, c, depth + 1) + self(self, c, hi, depth + 1);
  };
  if (!(a < b)) return V(0.0);
  return panel(panel, a, b, 0);
}

}  // namespace qcore::num
