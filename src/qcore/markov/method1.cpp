#include "qcore/markov/method1.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/kronrod.hpp"

namespace qcore::markov {
namespace {

// One step [a, b] of the grid, read either by x = b - s (the time before the
// step's end) or by s itself.
struct Step {
  double beta, eta, r, b;
  double log_hb;  // beta ln(b/eta): ln H(b)

  // H(b) - H(s) for 0 <= s <= b: H(b) (1 - (s/b)^beta) without cancellation,
  // from x where x is known (near the step's end) or from s (near 0, where
  // s^beta is not smooth in x).
  double upper_x(double x) const {
    if (!(x > 0.0)) return 0.0;
    return std::exp(log_hb + std::log(-std::expm1(beta * std::log1p(-x / b))));
  }
  double upper_s(double s) const { return std::exp(log_hb + std::log(-std::expm1(beta * std::log(s / b)))); }
  // D(s) = (b - s)/r + H(b) - H(s)
  double D_s(double s) const { return (b - s) / r + upper_s(s); }
  // The same at x = b - s: by x near the step's end, by s = b - x (exact
  // there) from b/2 on.
  double D_x(double x) const { return 2.0 * x >= b ? D_s(b - x) : x / r + upper_x(x); }
  // H(s) = (s/eta)^beta, 0 at s = 0
  double H(double s) const { return s > 0.0 ? std::exp(beta * std::log(s / eta)) : 0.0; }
};

// The Weibull hazard, exact at every age (no floor in hours), held below
// the largest float: it is infinite at 0 for a shape below 1, where its
// integral H stays finite.
double hazard(double beta, double eta, double t) {
  return std::min(beta / eta * std::pow(t / eta, beta - 1.0), DBL_MAX);
}

// The weights of the two integrals of a step [a, b]: w(s), s w(s) (the
// integrand on the logarithmic scale of s, finite at 0 where w may not be)
// and W(s), for which W(s) e^-D(s) bounds the integral of w e^-D from a to
// s (D(s') >= D(s) + H(s) - H(s') for s' <= s) and is that integral where
// (s - a)/r and, for w = 1, H(s) are negligible.
struct Unit {  // w = 1: the availability's share (the integral over r)
  double a;
  double w(double) const { return 1.0; }
  double sw(double s) const { return s; }
  double W(double s) const { return s - a; }
};
struct Rate {  // w = lambda: the unavailability's share
  const Step& st;
  double h_a;  // H(a)
  double w(double s) const { return hazard(st.beta, st.eta, s); }
  double sw(double s) const { return st.beta * st.H(s); }
  double W(double s) const { return -std::expm1(-(st.H(s) - h_a)); }
};

// The integral of w(s) e^-D(s) over a stretch of the step, on a logarithmic
// scale z of x = b - s (by_x) or of s itself, in pieces of unit width, added
// to `sum`, with the absolute share of `scale` (the step's sum so far, which
// may be `sum` itself) as the floor of each piece's error: where D is large
// its rounding (D times 1e-16) bounds the integrand's relative accuracy.
// Stops early (by_x only, where the integrand falls as z grows) once what
// lies beyond, at most (e^z1 - e^z) w_max e^-D(e^z), is negligible.
template <class Weight>
void add_log_pieces(const Step& s, const Weight& w, double w_max, bool by_x, double z0, double z1,
                    const double& scale, double& sum) {
  auto g = [&](double z) {
    const double v = std::exp(z);
    return by_x ? std::exp(z - s.D_x(v)) * w.w(s.b - v) : std::exp(-s.D_s(v)) * w.sw(v);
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
// weight w (Unit or Rate) at or above 0; w_near is the most w reaches on the
// half of the step next to its end, lam_near the failure rate's.
template <class Weight>
double step_integral(const Step& s, const Weight& w, double w_near, double a, double L, double lam_near) {
  // Next to the step's end e^-D(x) >= e^-k x with k = 1/r + lam_near: the
  // integral of e^-D is at least min(L/2, 1/k)/2. Below delta, 1e-17 of
  // that, e^-D is 1 to within 1e-17 and w is w(b): that stretch is taken as
  // w(b) delta. Taken in logarithms, as 1/r may overflow.
  double log_k = std::log(1.0 / s.r + lam_near);
  if (!std::isfinite(log_k)) log_k = std::max(-std::log(s.r), std::log(lam_near));  // lam_near < DBL_MAX
  const double log_delta = std::log(1e-17) + std::min(std::log(0.5 * L), -log_k);
  const double b = s.b;
  double total = w.w(b) * std::exp(log_delta);
  // The half next to the step's end by x, the other half by s.
  const double half = 0.5 * L, mid = b - half;
  add_log_pieces(s, w, w_near, true, log_delta, std::log(half), total, total);
  // what lies before mid is at most W(mid) e^-D(mid)
  if (w.W(mid) * std::exp(-s.D_x(half)) <= 1e-17 * total) return total;
  // Next to 0 the integrand may not be smooth in ln s (a failure rate that
  // is infinite at 0): below a cut c with c/r and H(c) below 2^-60 (or the
  // least normal float, past which H(c) is still at most H(b) (c/b)^beta)
  // the stretch [a, c] is W(c) e^-D(c). The cut scales with the step, the
  // repair and the scale (no fixed floor in hours), so that the answer does
  // not depend on the unit of time.
  double c = std::min({std::ldexp(b, -64), std::ldexp(s.r, -64), s.eta * std::exp2(-60.0 / s.beta)});
  c = std::max(c, 0x1p-1022);
  if (!(c < mid)) return total + w.W(mid) * std::exp(-s.D_s(mid));
  double part = 0.0;
  if (a < c) {
    part = w.W(c) * std::exp(-s.D_s(c));
  } else {
    c = a;
  }
  // by s upwards from c: the integrand grows with s, so no early stop
  add_log_pieces(s, w, w_near, false, std::log(c), std::log(mid), total, part);
  return total + part;
}

}  // namespace

std::vector<double> method1(double beta, double eta, double r, const std::vector<double>& grid) {
  std::vector<double> out(grid.size());
  if (grid.empty()) return out;
  InterruptCheck interrupt(1);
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
      const Step s{beta, eta, r, b, beta * std::log(b / eta)};
      // lambda is monotone: its largest value on the half of the step next
      // to its end is at an end of that half
      const double lam_near = std::max(hazard(beta, eta, b - 0.5 * L), hazard(beta, eta, b));
      const Unit one{a};
      const Rate rate{s, s.H(a)};
      const double decay = std::exp(-s.D_s(a));
      const auto next_a = [&] { return A * decay + step_integral(s, one, 1.0, a, L, lam_near) / r; };
      const auto next_u = [&] { return U * decay + step_integral(s, rate, lam_near, a, L, lam_near); };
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
