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

// The integral of w(s) e^-D(s) over a stretch of the step, on a logarithmic
// scale z of x = b - s (by_x) or of s itself, in pieces of unit width, added
// to `sum`, with the absolute share of `scale` (the step's sum so far, which
// may be `sum` itself) as the floor of each piece's error: where D is large
// its rounding (D times 1e-16) bounds the integrand's relative accuracy.
// Stops early (by_x only, where the integrand falls as z grows) once what
// lies beyond, at most (e^z1 - e^z) w_max e^-D(e^z), is negligible.
template <class W>
void add_log_pieces(const Step& s, const W& w, double w_max, bool by_x, double z0, double z1, const double& scale,
                    double& sum) {
  auto g = [&](double z) {
    const double v = std::exp(z);
    return by_x ? std::exp(z - s.D_x(v)) * w(s.b - v) : v * std::exp(-s.D_s(v)) * w(v);
  };
  for (double lo = z0; lo < z1; lo += 1.0) {
    const double hi = std::min(lo + 1.0, z1);
    sum += num::kronrod15(g, lo, hi, 1e-16 * scale, 1e-14, 12);
    if (!by_x) continue;
    const double u = std::exp(hi);
    if ((std::exp(z1) - u) * w_max * std::exp(-s.D_x(u)) <= 1e-17 * sum) break;
  }
}

// The integral of w(s) e^-D(s) over the step [a, b], L = b - a > 0, for a
// weight w at or above 0 that is at most w_max on the step: w = 1 (the
// availability's share, integral / r) or the failure rate (the
// unavailability's share).
template <class W>
double step_integral(const Step& s, const W& w, double w_max, double a, double L, double lam_max) {
  // e^-D(x) >= e^-k x with k = 1/r + lam_max: the integral of e^-D is at
  // least min(L, 1/k)/2. Below delta, 1e-17 of that, e^-D is 1 to within
  // 1e-17 and w is w(b): that stretch is taken as w(b) delta. Taken in
  // logarithms, as 1/r may overflow.
  double log_k = std::log(1.0 / s.r + lam_max);
  if (!std::isfinite(log_k)) log_k = std::max(-std::log(s.r), std::log(lam_max));
  const double log_delta = std::log(1e-17) + std::min(std::log(L), -log_k);
  const double b = s.b;
  double total = w(b) * std::exp(log_delta);
  if (b <= 2.0 * kMethod1Floor) {  // all of it within a few floors of 0
    add_log_pieces(s, w, w_max, true, log_delta, std::log(L), total, total);
    return total;
  }
  // The half next to the step's end by x, the other half by s.
  const double half = 0.5 * L, mid = b - half;
  add_log_pieces(s, w, w_max, true, log_delta, std::log(half), total, total);
  if (half * w_max * std::exp(-s.D_x(half)) <= 1e-17 * total) return total;  // nothing left beyond
  const double s0 = std::max(a, kMethod1Floor);
  // by s upwards from s0: the integrand grows with s, so no early stop
  double part = 0.0;
  add_log_pieces(s, w, w_max, false, std::log(s0), std::log(mid), total, part);
  total += part;
  if (a < kMethod1Floor) {
    // [a, floor]: the rate is lambda(floor), D falls linearly
    const double kf = 1.0 / s.r + s.lam_floor, width = kMethod1Floor - a;
    total += w(a) * std::exp(-s.D_s(kMethod1Floor)) * (-std::expm1(-kf * width)) / kf;
  }
  return total;
}

}  // namespace

std::vector<double> method1(double beta, double eta, double r, const std::vector<double>& grid) {
  std::vector<double> out(grid.size());
  if (grid.empty()) return out;
  InterruptCheck interrupt(1);
  const double lam_floor = hazard(beta, eta, kMethod1Floor);
  const auto one = [](double) { return 1.0; };
  const auto rate = [&](double t) { return hazard(beta, eta, t); };
  // A and U = 1 - A each follow their own recursion across a step [a, b],
  // in which every term is at least 0:
  //   A(b) = A(a) e^-D(a) + (1/r) * integral of e^-D(s) ds,
  //   U(b) = U(a) e^-D(a) + integral of lambda(s) e^-D(s) ds
  // (the two integrals add up to 1 - e^-D(a)). U is carried while it is at
  // most kSmallU, A otherwise, and the other is 1 minus it: so a small
  // unavailability keeps its relative digits (a failure rate of 1e-10 per
  // hour with a repair of a minute, 1 - A of 1.7e-12, was 2 % off when U was
  // read as 1 minus A's recursion), as a small availability does, and a
  // larger one costs no more than before. A step that carries the value
  // across kSmallU is taken afresh by the other recursion from its start.
  constexpr double kSmallU = 0x1p-10;
  double A = 1.0, U = 0.0;
  out[0] = A;
  for (std::size_t i = 1; i < grid.size(); ++i) {
    const double a = grid[i - 1], b = grid[i], L = b - a;
    if (L > 0.0) {
      const Step s{beta, eta, r, lam_floor, b, beta * std::log(b / eta)};
      // lambda is monotone: its largest value on [a, b] is at an end
      const double lam_max = std::max(hazard(beta, eta, a), hazard(beta, eta, b));
      const double decay = std::exp(-s.D_s(a));
      const auto next_a = [&] { return A * decay + step_integral(s, one, 1.0, a, L, lam_max) / r; };
      const auto next_u = [&] { return U * decay + step_integral(s, rate, lam_max, a, L, lam_max); };
      const bool small_u = U <= kSmallU;
      double u_b = 0.0, a_b = 0.0;
      if (small_u) {
        u_b = next_u();
        a_b = u_b <= kSmallU ? 1.0 - u_b : next_a();
      } else {
        a_b = next_a();
        u_b = 1.0 - a_b;
        if (u_b <= kSmallU) u_b = next_u();
      }
      if (u_b <= kSmallU) {
        U = u_b;
        A = 1.0 - U;
      } else {
        A = a_b;
        U = 1.0 - A;
      }
    }
    out[i] = A;
    interrupt.poll();
  }
  return out;
}

}  // namespace qcore::markov
