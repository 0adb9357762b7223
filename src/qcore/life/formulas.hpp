// The evaluations of a life law, written once for both of its forms: the
// Durnop record (parameters looked up by name, errors of a missing or bad
// parameter raised when a formula reads it) and the compiled Law (parameters
// as doubles). Every formula reads its parameters through p(slot), in the
// order the record has always read them, and calls the model's own
// reliability, density and survivor polynomial through the callables it is
// given, so the two forms compute the very same doubles.
#pragma once
#include <cmath>

#include "qcore/errors.hpp"
#include "qcore/life/durnop.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::life::formula {

// Parameter slots, in the order of param_names().
enum Slot : int { S0 = 0, S1 = 1, S2 = 2, S3 = 3 };

inline constexpr double kPi = 3.141592653589793;

// x ** y and math.exp(x) where an overflow means "beyond every double" and
// the formula around it has a limit there: +inf instead of OverflowError
// (a survival probability exp(-inf) or 1 / (1 + inf) is 0, not an error).
inline double pow_unbounded(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return py::nan;
  const double r = std::pow(x, y);
  // a finite power is what x ** y gives (it raises only where the C
  // library's answer is infinite or not a number)
  if (std::isfinite(r)) return r;
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y) && x > 0.0) return r;
  return py::pow(x, y);  // its own errors elsewhere
}
inline double exp_unbounded(double x) { return std::exp(x); }

// ez / (s (1 + ez)^2), the logistic density in e^z, where the square may
// overflow although the quotient does not.
inline double logistic_density(double ez, double s) {
  if (std::isinf(ez) && ez > 0.0) return 0.0;
  const double q = 1 + ez;
  if (std::isinf(q * q)) return py::div(py::div(ez, s * q), q);
  return py::div(ez, s * py::pow(q, 2));
}

// a t^2 + b t + c of the "nonconst" family (slots a, b, c).
template <class P>
double ns(const P& p, double t) {
  double a = p(S0), b = p(S1), c = p(S2);
  return a * t * t + b * t + c;
}

// R(t). ns_of(t) is the model's survivor polynomial.
template <class P, class NS>
double reliability(Kind kind, const P& p, const NS& ns_of, double t) {
  if (t <= 0) return 1.0;
  switch (kind) {
    case Kind::Nonconst: {
      if (t >= p(S3)) return 0.0;
      double q = py::div(ns_of(t), p(S2));
      return py::min(py::max(q, 0.0), 1.0);
    }
    case Kind::Weibull: {
      double beta = p(S0), eta = p(S1);
      return py::exp(-pow_unbounded(py::div(t, eta), beta));
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      return 1.0 - sf::ndtr(py::div(py::log(t) - mu, sigma));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      return sf::gammaincc(k, py::div(t, theta));
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      if (t <= gamma) return 1.0;
      return py::exp(-pow_unbounded(py::div(t - gamma, eta), beta));
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      double z = py::div(t - mu, sigma);
      return py::exp(-exp_unbounded(z));
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      double z = py::div(t - mu, s);
      return py::div(1.0, 1.0 + exp_unbounded(z));
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      double z = py::div(py::log(t) - mu, s);
      return py::div(1.0, 1.0 + exp_unbounded(z));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return py::exp(-lam * t);
    }
  }
}

// f(t). rel(t) is the model's own reliability.
template <class P, class R>
double pdf(Kind kind, const P& p, const R& rel, double t) {
  if (t <= 0) return 0.0;
  switch (kind) {
    case Kind::Nonconst: {
      if (t >= p(S3)) return 0.0;
      double a = p(S0), b = p(S1), c = p(S2);
      return py::div(-(2 * a * t + b), c);
    }
    case Kind::Weibull: {
      double beta = p(S0), eta = p(S1);
      // Past the age where R underflows to 0 the density is 0 too, also
      // where (t / eta)^(beta - 1) alone would overflow.
      const double r = rel(t);
      if (r == 0.0) return 0.0;
      return py::div(beta, eta) * py::pow(py::div(t, eta), beta - 1) * r;
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      double z = py::div(py::log(t) - mu, sigma);
      return py::div(py::exp(-0.5 * z * z), t * sigma * std::sqrt(2 * kPi));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      double x = py::div(t, theta);
      return py::div(py::exp((k - 1) * py::log(x) - x - sf::gammaln(k)), theta);
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      if (t <= gamma) return 0.0;
      double x = py::div(t - gamma, eta);
      const double r = py::exp(-pow_unbounded(x, beta));
      if (r == 0.0) return 0.0;
      return py::div(beta, eta) * py::pow(x, beta - 1) * r;
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      double z = py::div(t - mu, sigma);
      const double ez = exp_unbounded(z);
      if (std::isinf(ez)) return py::div(0.0, sigma);
      return py::div(py::exp(z - ez), sigma);
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      double ez = exp_unbounded(py::div(t - mu, s));
      return logistic_density(ez, s);
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      double ez = exp_unbounded(py::div(py::log(t) - mu, s));
      return logistic_density(ez, s * t);
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return lam * py::exp(-lam * t);
    }
  }
}

// h(t): closed forms for three families, else f(t) / R(t) through the
// model's own density and reliability.
template <class P, class R, class F>
double hazard(Kind kind, const P& p, const R& rel, const F& dens, double t) {
  if (kind == Kind::Sev) {
    double mu = p(S0), sigma = p(S1);
    return py::div(py::exp(py::div(t - mu, sigma)), sigma);
  }
  if (kind == Kind::Logistic) {
    double mu = p(S0), s = p(S1);
    double z = py::div(t - mu, s);
    return py::div(1.0, s * (1 + exp_unbounded(-z)));
  }
  if (kind == Kind::Loglogistic && t > 0) {
    double mu = p(S0), s = p(S1);
    double z = py::div(py::log(t) - mu, s);
    return py::div(1.0, s * t * (1 + exp_unbounded(-z)));
  }
  double r = rel(t);
  if (r > 0) return py::div(dens(t), r);
  return py::inf;
}

inline const char* const kNeverFalls =
    "the survivor law never falls to the requested reliability at a positive age";

// The age at which R falls to r, 0 < r < 1 (the caller checks r).
template <class P>
double time_at_reliability(Kind kind, const P& p, double r) {
  switch (kind) {
    case Kind::Nonconst: {
      double a = p(S0), b = p(S1), c = p(S2);
      double C = c * (1 - r);
      // A straight survivor line: its one root, which must lie at a positive
      // age like the roots of the parabola below (a rising line, b > 0,
      // never falls to r·c).
      if (a == 0) {
        const double x = py::div(-C, b);
        if (!(x > 0)) throw ValueError(kNeverFalls);
        return x;
      }
      double D = b * b - 4 * a * C;
      if (D < 0) D = 0.0;
      double sq = py::sqrt(D);
      double cands[2] = {py::div(-b - sq, 2 * a), py::div(-b + sq, 2 * a)};
      bool found = false;
      double best = 0.0;
      for (double x : cands)
        if (x > 0 && (!found || x < best)) {
          best = x;
          found = true;
        }
      if (!found) throw ValueError(kNeverFalls);
      return best;
    }
    case Kind::Weibull: {
      double beta = p(S0), eta = p(S1);
      return eta * py::pow(-py::log(r), py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      return py::exp(mu + sigma * sf::ndtri(1 - r));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      return theta * sf::gammaincinv(k, 1 - r);
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      return gamma + eta * py::pow(-py::log(r), py::div(1.0, beta));
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      return mu + sigma * py::log(-py::log(r));
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      return mu + s * py::log(py::div(1 - r, r));
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      return py::exp(mu + s * py::log(py::div(1 - r, r)));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return py::div(-py::log(r), lam);
    }
  }
}

}  // namespace qcore::life::formula
