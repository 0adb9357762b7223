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

// (t / s)^e for t, s > 0: pow_unbounded(t / s, e) where the ratio is a full
// double, else through logarithms (a ratio that underflows to 0 or to a
// subnormal has lost its digits; one that overflows its value).
inline double ratio_power(double t, double s, double e) {
  const double x = py::div(t, s);
  if (std::isnormal(x)) return pow_unbounded(x, e);
  return std::exp(e * (std::log(t) - std::log(s)));
}

// A factor that carries its full precision: finite, not 0 and not subnormal.
// The formulas below are computed as written where their factors are such,
// and through the logarithm of the result otherwise (a ratio t / eta that
// underflows, a power or an exponential beyond the largest double): the
// answer is then the result's own value, or its limit +inf or 0 where the
// result itself lies beyond the doubles, never an error of an intermediate.
inline bool full(double x) { return std::isnormal(x); }

// ln(1 + e^x) for every x, without overflow.
inline double softplus(double x) { return x > 0.0 ? x + std::log1p(std::exp(-x)) : std::log1p(std::exp(x)); }

// scale * Gamma(x) for x >= 1: math.gamma's digits where Gamma(x) is a
// double, else through ln Gamma(x) (+inf where the product lies beyond the
// largest double).
inline double scaled_gamma(double scale, double x) {
  const double g = py::gamma_value(x);
  if (std::isfinite(g)) return scale * g;
  return std::exp(std::log(scale) + sf::gammaln(x));
}

// f * (t / s)^e of the Weibull densities (f = beta / eta, r the reliability):
// the product as written where its factors are full doubles, else through
// logarithms.
inline double weibull_density(double beta, double eta, double t, double r) {
  const double f = py::div(beta, eta), x = py::div(t, eta);
  if (full(f) && full(x)) {
    const double pw = std::pow(x, beta - 1);
    if (full(pw)) return f * pw * r;
  }
  return std::exp(std::log(beta) - std::log(eta) + (beta - 1) * (std::log(t) - std::log(eta)) + std::log(r));
}

// ez / (w (1 + ez)^2), the logistic density in z with ez = e^z, of scale w
// (s, or s t for the loglogistic); log_w() gives ln w for the form through
// logarithms.
template <class LogW>
double logistic_density(double z, double ez, double w, const LogW& log_w) {
  if (full(ez) && full(w)) {
    const double q = 1 + ez;
    const double q2 = std::pow(q, 2);
    // the square may overflow although the quotient does not
    const double d = std::isinf(q2) ? ez / (w * q) / q : ez / (w * q2);
    if (full(d)) return d;
  }
  // e^z / (1 + e^z)^2 = e^-|z| / (1 + e^-|z|)^2, finite at z = +-inf too
  const double a = -std::fabs(z);
  return std::exp(a - log_w() - 2.0 * softplus(a));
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
      return py::exp(-ratio_power(t, eta, beta));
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
      return py::exp(-ratio_power(t - gamma, eta, beta));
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
      return weibull_density(beta, eta, t, r);
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      double z = py::div(py::log(t) - mu, sigma);
      const double num = std::exp(-0.5 * z * z), den = t * sigma * std::sqrt(2 * kPi);
      if (full(num) && full(den)) return num / den;
      return std::exp(-0.5 * z * z - (std::log(t) + std::log(sigma) + 0.5 * std::log(2 * kPi)));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      double x = py::div(t, theta);
      if (full(x)) {
        const double e = std::exp((k - 1) * std::log(x) - x - sf::gammaln(k));
        if (full(e)) return e / theta;
      }
      if (std::isinf(x)) return 0.0;
      return std::exp((k - 1) * (std::log(t) - std::log(theta)) - x - sf::gammaln(k) - std::log(theta));
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      if (t <= gamma) return 0.0;
      const double r = py::exp(-ratio_power(t - gamma, eta, beta));
      if (r == 0.0) return 0.0;
      return weibull_density(beta, eta, t - gamma, r);
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      double z = py::div(t - mu, sigma);
      const double ez = exp_unbounded(z);
      if (std::isinf(ez)) return 0.0;
      const double e = std::exp(z - ez);
      if (full(e) && full(sigma)) return e / sigma;
      return std::exp(z - ez - std::log(sigma));
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      const double z = py::div(t - mu, s);
      return logistic_density(z, exp_unbounded(z), s, [s] { return std::log(s); });
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      const double z = py::div(py::log(t) - mu, s);
      return logistic_density(z, exp_unbounded(z), s * t, [s, t] { return std::log(s) + std::log(t); });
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
    const double z = py::div(t - mu, sigma), e = std::exp(z);
    if (full(e) && full(sigma)) return e / sigma;
    return std::exp(z - std::log(sigma));
  }
  if (kind == Kind::Logistic) {
    double mu = p(S0), s = p(S1);
    double z = py::div(t - mu, s);
    const double d = s * (1 + exp_unbounded(-z));
    if (full(d)) return 1.0 / d;
    return std::exp(-std::log(s) - softplus(-z));
  }
  if (kind == Kind::Loglogistic && t > 0) {
    double mu = p(S0), s = p(S1);
    double z = py::div(py::log(t) - mu, s);
    const double d = s * t * (1 + exp_unbounded(-z));
    if (full(d)) return 1.0 / d;
    return std::exp(-std::log(s) - std::log(t) - softplus(-z));
  }
  double r = rel(t);
  if (r > 0) return py::div(dens(t), r);
  return py::inf;
}

inline const char* const kNeverFalls =
    "the survivor law never falls to the requested reliability at a positive age";

// The age at which R falls to r, 0 < r < 1 (the caller checks r); +inf where
// that age lies beyond the largest double.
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
        // (b = 0: a survivor count that never moves)
        if (!(b < 0)) throw ValueError(kNeverFalls);
        const double x = -C / b;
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
      return eta * std::pow(-py::log(r), py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      return std::exp(mu + sigma * sf::ndtri(1 - r));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      return theta * sf::gammaincinv(k, 1 - r);
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      return gamma + eta * std::pow(-py::log(r), py::div(1.0, beta));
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
      return std::exp(mu + s * py::log(py::div(1 - r, r)));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return py::div(-py::log(r), lam);
    }
  }
}

}  // namespace qcore::life::formula
