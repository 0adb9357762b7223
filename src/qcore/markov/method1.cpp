#include "qcore/markov/method1.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/kronrod.hpp"

namespace qcore::markov {
namespace {

// One step [a, b] of the grid, read either by x = b - s (the time before the
// step's end) or by s itself.
struct Step {
  double beta, eta, r, lam_floor, b;
  double log_hb;  // beta ln(b/eta): ln H(b) above the floor

  // H(b) - H(s) for s >= floor: H(b) (1 - (s/b)^beta) without cancellation,
  // from x where x is known (near the step's end) or from s (near 0, where
  // s^beta is not smooth in x).
  double upper_x(double x) const {
    if (!(x > 0.0)) return 0.0;
    return std::exp(log_hb + std::log(-std::expm1(beta * std::log1p(-x / b))));
  }
  double upper_s(double s) const { return std::exp(log_hb + std::log(-std::expm1(beta * std::log(s / b)))); }
  // D(s) = (b - s)/r + H(b) - H(s), below the floor with the rate
  // lambda(floor).
  double D_s(double s) const {
    if (b <= kMethod1Floor) return (b - s) * (1.0 / r + lam_floor);
    if (s >= kMethod1Floor) return (b - s) / r + upper_s(s);
    return (b - s) / r + upper_s(kMethod1Floor) + lam_floor * (kMethod1Floor - s);
  }
  // The same at x = b - s: by x near the step's end, by s = b - x (exact
  // there) from b/2 on.
  double D_x(double x) const { return 2.0 * x >= b || b - x < kMethod1Floor ? D_s(b - x) : x / r + upper_x(x); }
};

double hazard(double beta, double eta, double t) {
  return beta / eta * std::pow(std::max(t, kMethod1Floor) / eta, beta - 1.0);
}

// The integral of e^(z - D(e^z)) over [z0, z1] in pieces of unit width, with
// the absolute share of `total` (the sum so far) as the floor of each piece's
// error: where D is large its rounding (D times 1e-16) bounds the
// integrand's relative accuracy. Stops early once what lies beyond, at most
// (e^z1 - e^z) e^-D(e^z) as e^-D falls, is negligible.
template <class F>
void add_log_pieces(const F& D, double z0, double z1, double& total) {
  auto g = [&](double z) { return std::exp(z - D(std::exp(z))); };
  for (double lo = z0; lo < z1; lo += 1.0) {
    const double hi = std::min(lo + 1.0, z1);
    total += num::kronrod15(g, lo, hi, 1e-16 * total, 1e-14, 12);
    const double u = std::exp(hi);
    if ((std::exp(z1) - u) * std::exp(-D(u)) <= 1e-17 * total) break;
  }
}

// The integral of e^-D over the step [a, b], L = b - a > 0.
double step_integral(const Step& s, double a, double L, double lam_max) {
  // e^-D(x) >= e^-k x with k = 1/r + lam_max: the integral is at least
  // min(L, 1/k)/2. Below delta, 1e-17 of that, the integrand is 1 to within
  // 1e-17 and is taken as 1. Taken in logarithms, as 1/r may overflow.
  double log_k = std::log(1.0 / s.r + lam_max);
  if (!std::isfinite(log_k)) log_k = std::max(-std::log(s.r), std::log(lam_max));
  const double log_delta = std::log(1e-17) + std::min(std::log(L), -log_k);
  double total = std::exp(log_delta);
  const double b = s.b;
  if (b <= 2.0 * kMethod1Floor) {  // all of it within a few floors of 0
    add_log_pieces([&](double x) { return s.D_x(x); }, log_delta, std::log(L), total);
    return total;
  }
  // The half next to the step's end by x, the other half by s.
  const double half = 0.5 * L, mid = b - half;
  add_log_pieces([&](double x) { return s.D_x(x); }, log_delta, std::log(half), total);
  if (half * std::exp(-s.D_x(half)) <= 1e-17 * total) return total;  // nothing left beyond
  const double s0 = std::max(a, kMethod1Floor);
  double part = 0.0;
  // by s upwards from s0: the integrand grows with s, so no early stop
  auto g = [&](double z) {
    const double v = std::exp(z);
    return v * std::exp(-s.D_s(v));
  };
  for (double lo = std::log(s0), z1 = std::log(mid); lo < z1; lo += 1.0)
    part += num::kronrod15(g, lo, std::min(lo + 1.0, z1), 1e-16 * total, 1e-14, 12);
  total += part;
  if (a < kMethod1Floor) {
    // [a, floor]: the rate is lambda(floor), D falls linearly
    const double kf = 1.0 / s.r + s.lam_floor, w = kMethod1Floor - a;
    total += std::exp(-s.D_s(kMethod1Floor)) * (-std::expm1(-kf * w)) / kf;
  }
  return total;
}

}  // namespace

std::vector<double> method1(double beta, double eta, double r, const std::vector<double>& grid) {
  std::vector<double> out(grid.size());
  if (grid.empty()) return out;
  InterruptCheck interrupt(1);
  const double lam_floor = hazard(beta, eta, kMethod1Floor);
  double A = 1.0;
  out[0] = A;
  for (std::size_t i = 1; i < grid.size(); ++i) {
    const double a = grid[i - 1], b = grid[i], L = b - a;
    if (L > 0.0) {
      const Step s{beta, eta, r, lam_floor, b, beta * std::log(b / eta)};
      // lambda is monotone: its largest value on [a, b] is at an end
      const double lam_max = std::max(hazard(beta, eta, a), hazard(beta, eta, b));
      A = A * std::exp(-s.D_s(a)) + step_integral(s, a, L, lam_max) / r;
    }
    out[i] = A;
    interrupt.poll();
  }
  return out;
}

}  // namespace qcore::markov
