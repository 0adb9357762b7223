// Adaptive Gauss-Kronrod quadrature in C++ for smooth integrands on a finite
// interval: the 15-point Kronrod rule with the error taken against its
// embedded 7-point Gauss rule, bisected where the two disagree. No
// extrapolation: an integrand singular at an end belongs to QUADPACK
// (quad.hpp); this serves the many small pieces of a split integral, where a
// call into scipy per piece would cost more than the piece itself.
#pragma once
#include <algorithm>
#include <cmath>
#include <type_traits>
#include <vector>

#include <boost/math/quadrature/gauss.hpp>
#include <boost/math/quadrature/gauss_kronrod.hpp>

namespace qcore::num {

// The 15-point Kronrod and embedded 7-point Gauss sums of f over [lo, hi],
// on the rule's own interval [-1, 1]: each times h is the rule's value.
template <class F>
auto kronrod15_sums(const F& f, double lo, double hi) {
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
  struct Sums {
    V kronrod, gauss;
    double h;
  };
  return Sums{k, g, h};
}

// One panel [lo, hi]: the 15-point Kronrod value and its error, the modulus
// of its difference from the embedded 7-point Gauss rule.
template <class F>
auto kronrod15_panel(const F& f, double lo, double hi) {
  const auto s = kronrod15_sums(f, lo, hi);
  struct Panel {
    decltype(s.kronrod) value;
    double err;
  };
  return Panel{s.kronrod * s.h, std::abs(s.kronrod - s.gauss) * s.h};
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

// One panel of an integral: the 15-point Kronrod value and its error
// estimate over [a, b].
struct KronrodPanel {
  double a = 0.0, b = 0.0, value = 0.0, err = 0.0;
};

template <class F>
KronrodPanel kronrod_panel(const F& f, double a, double b) {
  const auto [value, err] = kronrod15_panel(f, a, b);
  return {a, b, value, err};
}

// head plus the sum of the panels' values, refined where the error is
// largest (each time the panel of the largest error estimate is halved)
// until the errors add up to at most enough(value), max_splits halvings are
// made, or no panel can be halved further. The work is bounded whatever f
// is (a panel that never settles, noise or a jump, costs max_splits halvings
// at most, where a recursion that halves every unsettled panel would double
// at each level); the panels are added in order of age, so the sum does not
// depend on the order of the halvings.
template <class F, class Enough>
double refined_panels(std::vector<KronrodPanel> panels, double head, const F& f, const Enough& enough,
                      int max_splits) {
  auto by_err = [](const KronrodPanel& p, const KronrodPanel& q) { return p.err < q.err; };
  double value = head, err = 0.0;
  for (const KronrodPanel& p : panels) {
    value += p.value;
    err += p.err;
  }
  std::make_heap(panels.begin(), panels.end(), by_err);
  std::size_t settled = panels.size();  // panels from here on cannot be halved
  for (int split = 0; split < max_splits && settled > 0 && err > enough(value); ++split) {
    std::pop_heap(panels.begin(), panels.begin() + static_cast<std::ptrdiff_t>(settled), by_err);
    const KronrodPanel p = panels[settled - 1];
    const double mid = p.a / 2 + p.b / 2;
    if (!(p.a < mid && mid < p.b)) {
      --settled;
      continue;
    }
    const KronrodPanel left = kronrod_panel(f, p.a, mid), right = kronrod_panel(f, mid, p.b);
    value += left.value + right.value - p.value;
    err += left.err + right.err - p.err;
    panels[settled - 1] = left;
    std::push_heap(panels.begin(), panels.begin() + static_cast<std::ptrdiff_t>(settled), by_err);
    panels.push_back(right);
    std::swap(panels[settled], panels.back());
    ++settled;
    std::push_heap(panels.begin(), panels.begin() + static_cast<std::ptrdiff_t>(settled), by_err);
  }
  std::sort(panels.begin(), panels.end(), [](const KronrodPanel& p, const KronrodPanel& q) { return p.a < q.a; });
  double sum = head;
  for (const KronrodPanel& p : panels) sum += p.value;
  return sum;
}

}  // namespace qcore::num
