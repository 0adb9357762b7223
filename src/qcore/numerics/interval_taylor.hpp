// Derivatives of the log-probability of an interval (a, b] of a
// location-scale law in (m, ln s), for Newton's steps on grouped and
// interval likelihoods. With the score z = (t - m)/s of a bound, the law's
// distribution function F(z), density f(z) and its slope f'(z):
//   dF/dm = -f/s,            dF/dln s = -z f,
//   d2F/dm2 = f'/s^2,        d2F/dm dln s = (f + z f')/s,
//   d2F/dln s2 = z f + z^2 f'.
// An infinite bound (z = +-inf) contributes nothing.
#pragma once
#include <cmath>

#include "qcore/numerics/newton_start.hpp"

namespace qcore::num {

// The gradient and Hessian of one probability in (m, ln s).
struct Grad2 {
  double g[2];
  double h[3];  // d2/dm2, d2/dm dln s, d2/dln s2
};

// Those of F at a bound with score z, density f and slope f1 of the law there.
inline Grad2 bound_derivatives(double z, double f, double f1, double s) {
  if (!std::isfinite(z)) return {{0.0, 0.0}, {0.0, 0.0, 0.0}};
  return {{-f / s, -z * f}, {f1 / (s * s), (f + z * f1) / s, z * f + z * z * f1}};
}

// dF(b) - dF(a): the derivatives of F(b) - F(a).
inline Grad2 difference(const Grad2& b, const Grad2& a) {
  return {{b.g[0] - a.g[0], b.g[1] - a.g[1]}, {b.h[0] - a.h[0], b.h[1] - a.h[1], b.h[2] - a.h[2]}};
}

// The derivatives of 1 - F(b).
inline Grad2 negated(const Grad2& b) { return {{-b.g[0], -b.g[1]}, {-b.h[0], -b.h[1], -b.h[2]}}; }

// Subtracts w ln p from t (value, gradient, Hessian and size): the term of
// a cell of weight w whose probability p > 0 has derivatives dp; ln_p is ln p
// as the caller computes it (more accurately than log(p) far in a tail).
inline void subtract_log_term(Taylor2& t, double w, double p, double ln_p, const Grad2& dp) {
  const double l0 = dp.g[0] / p, l1 = dp.g[1] / p;
  t.f -= w * ln_p;
  t.g[0] -= w * l0;
  t.g[1] -= w * l1;
  t.h[0] -= w * (dp.h[0] / p - l0 * l0);
  t.h[1] -= w * (dp.h[1] / p - l0 * l1);
  t.h[2] -= w * (dp.h[2] / p - l1 * l1);
  t.scale += std::fabs(w * ln_p);
}

}  // namespace qcore::num
