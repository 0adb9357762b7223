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
#include "qcore/numerics/gamma_fraction.hpp"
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

// 1 / (1 + e^z), the logistic survival at z: as written where that is a
// normal double, else e^-z / (1 + e^-z) through its logarithm, so that deep
// in the upper tail (e^z near or past the largest double) the survival keeps
// its subnormal value down to the smallest double instead of flushing to 0.
inline double logistic_sf(double z) {
  const double r = 1.0 / (1.0 + std::exp(z));
  if (full(r) || !(z > 0.0)) return r;
  return std::exp(-z - std::log1p(std::exp(-z)));
}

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

// (beta / eta) (x / eta)^(beta - 1) e^-H, H = (x / eta)^beta, where the
// survival e^-H lies below the normal doubles: through logarithms, so that
// the density keeps its digits (or its own limit 0) where a survival with
// few or no digits left would take them.
inline double weibull_density_far(double beta, double eta, double x) {
  const double H = ratio_power(x, eta, beta);
  if (std::isinf(H)) return 0.0;
  return std::exp(std::log(weibull_density(beta, eta, x, 1.0)) - H);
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

// Q(z) = 1 - Phi(z), the standard normal survival function: the complement
// 1 - Phi(z) where Phi(z) <= 1/2 (z <= 0), and Phi(-z) above, where the
// complement would keep only the digits Phi(z) leaves below 1 (7 % off at
// z = 8, 0 from z = 8.3 on); below the normal doubles from its logarithm.
inline double normal_sf(double z) {
  if (!(z > 0.0)) return 1.0 - sf::ndtr(z);
  const double q = sf::ndtr(-z);
  if (full(q)) return q;
  return std::exp(sf::log_ndtr(-z));
}

// phi(z) / Q(z) for z >= 8, the hazard of the standard normal, by the
// continued fraction z + 1/(z + 2/(z + 3/(z + ...))) (modified Lentz): no
// exponential of -z^2/2 in it, so it holds its digits where phi(z) and Q(z)
// both leave the doubles.
inline double normal_hazard_far(double z) {
  constexpr double tiny = 1e-300;
  double f = z, C = z, D = 0.0;
  for (int n = 1; n <= 500; ++n) {
    const double a = static_cast<double>(n);
    D = z + a * D;
    if (D == 0.0) D = tiny;
    C = z + a / C;
    if (C == 0.0) C = tiny;
    D = 1.0 / D;
    const double delta = C * D;
    f *= delta;
    // (a factor within one rounding of 1 ends it: a tighter test may never
    // be met and would only add rounding errors)
    if (std::fabs(delta - 1.0) <= num::kFractionDone) break;
  }
  return f;
}

// x c(a, x) of the continued fraction of the regularised upper incomplete
// gamma function, Q(a, x) = x^a e^-x / Gamma(a) c (num::upper_gamma_fraction,
// for x > a + 1): it tends to 1 as x grows, so it neither overflows nor
// underflows.
inline double gamma_q_fraction_scaled(double a, double x) { return x * num::upper_gamma_fraction(a, x); }

// P(k, t / theta), the gamma distribution function: scipy's gammainc where
// both t / theta and its value are normal doubles; else, in the lower tail
// (t / theta below k + 1), from ln P = k ln x - x - ln Gamma(k + 1) + ln s of
// the series s = 1 + x / (k + 1) + x^2 / ((k + 1)(k + 2)) + ..., with
// ln x = ln t - ln theta, so that a ratio below the normal doubles (an age of
// 1e-300 h on a scale of 1e9 h) keeps its digits and a subnormal or tiny P
// its value, where gammainc gives 0 or what is left of the ratio.
inline double gamma_cdf(double k, double t, double theta) {
  const double x = py::div(t, theta);
  const double p = sf::gammainc(k, x);
  if ((full(p) && full(x)) || !(x < k + 1.0) || !(t > 0.0)) return p;
  double term = 1.0, sum = 1.0;
  for (int n = 1; n < 1000 && term > 1e-17 * sum; ++n) {
    term *= x / (k + n);
    sum += term;
  }
  return std::exp(k * (std::log(t) - std::log(theta)) - x - sf::gammaln(k + 1.0) + std::log(sum));
}

// Q(k, t / theta), the gamma survival: scipy's gammaincc where its value is
// a normal double; below that (where gammaincc gives 0 or a subnormal) from
// ln Q = k ln x - x - ln Gamma(k) + ln c of the continued fraction. Where
// t / theta itself leaves the normal doubles (an age of 1e-300 h on a scale
// of 1e9 h, a ratio that rounds to 0) Q is 1 - P from gamma_cdf, which keeps
// the ratio's digits: gammaincc of the rounded ratio gives 1 where a small
// shape k leaves P(k, x) = x^k / Gamma(k + 1) of 1e-12 and more.
inline double gamma_sf(double k, double t, double theta) {
  const double x = py::div(t, theta);
  if (t > 0.0 && !full(x)) return 1.0 - gamma_cdf(k, t, theta);
  const double q = sf::gammaincc(k, x);
  if (full(q) || !(x > k + 1.0) || std::isinf(x)) return q;
  const double xc = gamma_q_fraction_scaled(k, x);
  if (!(xc > 0.0)) return q;
  return std::exp((k - 1.0) * std::log(x) - x - sf::gammaln(k) + std::log(xc));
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
      return normal_sf(py::div(py::log(t) - mu, sigma));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      return gamma_sf(k, t, theta);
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
      return logistic_sf(py::div(t - mu, s));
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      return logistic_sf(py::div(py::log(t) - mu, s));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return py::exp(-lam * t);
    }
  }
}

// F(t) = 1 - R(t), from the left tail: each kind's own distribution
// function, so that a small F keeps its relative digits (1 - R keeps only
// what R leaves below 1: 1.1e-16 for a true 1e-16, 0 below it). Weibull,
// three-parameter Weibull, exponential and smallest extreme value
// -expm1(-H) of their cumulative hazard H; lognormal Phi(z); gamma the lower
// incomplete gamma P(k, t / theta) (gamma_cdf); logistic and loglogistic
// the logistic function of z; "nonconst" the fraction failed -(a t + b) t /
// c, clamped to [0, 1] as the survivor quotient is. Parameters are read as
// reliability reads them.
template <class P>
double cdf(Kind kind, const P& p, double t) {
  if (t <= 0) return 0.0;
  switch (kind) {
    case Kind::Nonconst: {
      if (t >= p(S3)) return 1.0;
      double a = p(S0), b = p(S1), c = p(S2);
      return py::min(py::max(py::div(-(a * t * t + b * t), c), 0.0), 1.0);
    }
    case Kind::Weibull: {
      double beta = p(S0), eta = p(S1);
      return -std::expm1(-ratio_power(t, eta, beta));
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      return sf::ndtr(py::div(py::log(t) - mu, sigma));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      return gamma_cdf(k, t, theta);
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      if (t <= gamma) return 0.0;
      return -std::expm1(-ratio_power(t - gamma, eta, beta));
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      return -std::expm1(-exp_unbounded(py::div(t - mu, sigma)));
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      return logistic_sf(-py::div(t - mu, s));
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      return logistic_sf(-py::div(py::log(t) - mu, s));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return -std::expm1(-lam * t);
    }
  }
}

// e^a (e^b - 1) for b >= 0: the product of the two factors where both are
// doubles, else e^(a + b) (1 - e^-b), so that neither factor overflows or
// underflows where the product itself is a double.
inline double exp_times_expm1(double a, double b) {
  if (a > -700.0 && b < 700.0) return std::exp(a) * std::expm1(b);
  return std::exp(a + b) * -std::expm1(-b);
}

// The kinds on the whole real line, which a life in hours takes left-truncated
// at age 0.
inline bool on_the_line(Kind kind) { return kind == Kind::Sev || kind == Kind::Logistic; }

// F(t) of such a law left-truncated at age 0, (F(t) - F(0)) / R(0), formed
// without that cancellation: with z0 = -mu/w and x = t/w (w the law's
// spread), the smallest extreme value's -expm1 of the cumulative hazard
// gained since 0, e^z0 expm1(x); the logistic's e^z0 expm1(x) / (1 +
// e^(z0 + x)) (-expm1(-x) / (1 + e^-(z0 + x)) where z0 + x >= 0). A small F
// keeps its relative digits where 1 - R(t)/R(0) keeps none below 1.1e-16.
// 0 at and below t = 0.
template <class P>
double truncated_cdf(Kind kind, const P& p, double t) {
  if (t <= 0) return 0.0;
  const double mu = p(S0), w = p(S1);
  const double z0 = py::div(-mu, w), x = py::div(t, w);
  if (kind == Kind::Sev) return -std::expm1(-exp_times_expm1(z0, x));
  const double z = z0 + x;
  if (z >= 0.0) return -std::expm1(-x) / (1.0 + std::exp(-z));
  return exp_times_expm1(z0, x) / (1.0 + std::exp(z));
}

// f(t). rel(t) is the model's reliability; own_rel: it is this family's
// formula above (not a caller's override), so that the Weibull density may
// take the survival's closed form where rel(t) has left the normal doubles.
template <class P, class R>
double pdf(Kind kind, const P& p, const R& rel, double t, bool own_rel = true) {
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
      if (own_rel && !full(r) && r >= 0.0) return weibull_density_far(beta, eta, t);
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
      if (!full(r) && r >= 0.0) return weibull_density_far(beta, eta, t - gamma);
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
      const double r = py::exp(-lam * t);
      // a survival below the normal doubles has lost its digits, or its
      // value, while a high rate keeps lambda e^(-lambda t) a double: its
      // logarithm then
      if (!full(r) && r >= 0.0 && std::isfinite(lam * t)) return std::exp(std::log(lam) - lam * t);
      return lam * r;
    }
  }
}

// The hazard at t > 0 where the quotient f / R has lost its digits (R or f
// below the normal doubles, or R 0 by underflow although the law still
// survives): f / R with the exponential that both share cancelled by hand.
// r is the reliability at t. Exponential: lambda. Weibull and three-parameter
// Weibull: (beta / eta) (x / eta)^(beta - 1). Lognormal: phi(z) / (sigma t Q(z)),
// by the continued fraction of phi / Q far in the upper tail and through
// ln f - ln Q(z) elsewhere. Gamma: 1 / (theta x c) with c the continued
// fraction of Q(k, x) (x > k + 1, where Q is that small), else through ln f -
// ln R.
template <class P>
double hazard_far(Kind kind, const P& p, double t, double r) {
  switch (kind) {
    case Kind::Exponential: return p(S0);
    case Kind::Weibull: return weibull_density(p(S0), p(S1), t, 1.0);
    case Kind::Lindhove: {
      const double beta = p(S0), eta = p(S1), gamma = p(S2);
      if (t <= gamma) return 0.0;
      return weibull_density(beta, eta, t - gamma, 1.0);
    }
    case Kind::Lognormal: {
      const double mu = p(S0), sigma = p(S1);
      const double z = (std::log(t) - mu) / sigma;
      const double log_st = std::log(sigma) + std::log(t);
      if (z >= 8.0) return std::exp(std::log(normal_hazard_far(z)) - log_st);
      return std::exp(-0.5 * z * z - log_st - 0.5 * std::log(2 * kPi) - sf::log_ndtr(-z));
    }
    case Kind::Gamma: {
      const double k = p(S0), theta = p(S1);
      const double x = t / theta;
      if (std::isinf(x)) return 1.0 / theta;
      if (x > k + 1.0) {
        const double xc = gamma_q_fraction_scaled(k, x);
        if (xc > 0.0) return 1.0 / theta / xc;
      }
      const double log_f = (k - 1) * (std::log(t) - std::log(theta)) - x - sf::gammaln(k) - std::log(theta);
      return std::exp(log_f - std::log(r));
    }
    default: return py::nan;
  }
}

// Whether the kind has a far-tail hazard (hazard_far).
inline bool has_hazard_far(Kind kind) {
  return kind == Kind::Exponential || kind == Kind::Weibull || kind == Kind::Lindhove || kind == Kind::Lognormal ||
         kind == Kind::Gamma;
}

// Below this reliability (where F = 1 - R rounds to 1) the hazard is taken
// from hazard_far: f and R there carry rounding errors that grow with the
// depth of the tail (the lognormal's as z^2 units), its far forms do not.
inline constexpr double kFarTail = 0x1p-53;

// h(t): closed forms for three families, else f(t) / R(t) through the
// model's density and reliability. own: both are this family's formulas
// above (not a caller's overrides): then, in the far tail (R below kFarTail,
// R underflowing being no limit of the hazard) and where f or R has left
// the normal doubles, hazard_far.
template <class P, class R, class F>
double hazard(Kind kind, const P& p, const R& rel, const F& dens, double t, bool own = true) {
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
    // (s t below the normal doubles, at an age of 5e-324, has lost its
    // digits before the product d is formed)
    const double st = s * t, d = st * (1 + exp_unbounded(-z));
    if (full(st) && full(d)) return 1.0 / d;
    return std::exp(-std::log(s) - std::log(t) - softplus(-z));
  }
  const double r = rel(t);
  const bool far = own && t > 0 && has_hazard_far(kind);
  if (r > 0) {
    const double f = dens(t);
    if (far && !(full(r) && full(f) && r >= kFarTail)) return hazard_far(kind, p, t, r);
    return py::div(f, r);
  }
  if (far && r == 0.0) return hazard_far(kind, p, t, r);
  return py::inf;
}

inline const char* const kNeverFalls =
    "the survivor law never falls to the requested reliability at a positive age";

// A point of the law named by its reliability r and its failed fraction
// q = 1 - r. The caller gives one of the two (from_q: q, else r); the other
// is the rounding of 1 minus it, exact where the given one is at least 1/2.
// The quantiles below read, where it matters, the one that carries the
// digits: q near 0 (a B-life of a small fraction: 1 - q would keep only the
// digits of q above 1e-16) and r near 0 (an age where few survive).
struct Level {
  double r, q;
  bool from_q;
};
inline Level from_reliability(double r) { return {r, 1 - r, false}; }
inline Level from_failed_fraction(double q) { return {1 - q, q, true}; }

// -ln r, by log1p(-q) where the failed fraction was given below 1/2.
inline double neg_log_r(const Level& L) { return (L.from_q && L.q < 0.5) ? -std::log1p(-L.q) : -py::log(L.r); }

// scale * y^e for scale, y > 0: the product as written where the power is a
// full double; where it is not (a B-life of 1e-16 at a shape of 0.05 has the
// power 1e-320, a subnormal) as (scale y^(e/2)) y^(e/2), and through
// logarithms where the half power leaves the normal doubles too, so that the
// power does not take its digits or its value out of an age that is a
// double.
inline double scaled_power(double scale, double y, double e) {
  const double pw = std::pow(y, e);
  if (full(pw)) return scale * pw;
  if (!(y > 0.0) || std::isnan(pw)) return scale * pw;
  const double half = std::pow(y, e / 2.0);
  if (full(half)) {
    const double r = scale * half * half;
    if (full(r)) return r;
  }
  return std::exp(std::log(scale) + e * std::log(y));
}

// theta x of the gamma quantile, x = P^-1(k, q): the product as written
// where x is a full double; where x lies below the
// normal doubles (a small shape at a small fraction) from x^k = q Gamma(k + 1)
// of the lower series, whose next term is x / (k + 1) of 1 and nothing at
// such an x, so that the age keeps its digits on a large scale.
inline double gamma_quantile(double k, double theta, double q, double x) {
  if (full(x) || !(q > 0.0)) return theta * x;
  return std::exp(std::log(theta) + (std::log(q) + sf::gammaln(k + 1.0)) / k);
}

// ln(q / r), the log-odds of the logistic quantiles: the quotient's
// logarithm where the quotient is a full double, else ln q - ln r (at a
// subnormal r of 5e-324 the quotient overflows, and the age, which lies
// some 745 scale units past the location, read +inf).
inline double log_odds(const Level& L) {
  const double odds = py::div(L.q, L.r);
  if (full(odds)) return py::log(odds);
  return std::log(L.q) - std::log(L.r);
}

// Q^-1(k, r), the scaled age where the gamma survival falls to r < 1/2:
// scipy's gammainccinv, and where r lies below the normal doubles (where
// gammainccinv keeps only part of its digits: 1.4e-4 off at r = 5e-324, k =
// 0.4) two Newton steps on ln Q(k, x) = ln r with ln Q from the continued
// fraction, whose slope there is -1 / (x c).
inline double gamma_upper_quantile(double k, double r) {
  double x = sf::gammainccinv(k, r);
  if (full(r) || !(r > 0.0) || !(x > k + 1.0) || !std::isfinite(x)) return x;
  for (int i = 0; i < 2; ++i) {
    const double xc = gamma_q_fraction_scaled(k, x);
    const double log_q = (k - 1.0) * std::log(x) - x - sf::gammaln(k) + std::log(xc);
    x += (log_q - std::log(r)) * xc;
  }
  return x;
}

// The age at which R falls to L.r (0 < r < 1 and 0 < q < 1: the caller checks
// them); +inf where that age lies beyond the largest double.
template <class P>
double quantile(Kind kind, const P& p, const Level& L) {
  switch (kind) {
    case Kind::Nonconst: {
      double a = p(S0), b = p(S1), c = p(S2);
      double C = c * L.q;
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
      const bool clamped = D < 0;
      if (clamped) D = 0.0;
      double sq = py::sqrt(D);
      double cands[2] = {py::div(-b - sq, 2 * a), py::div(-b + sq, 2 * a)};
      // the root in which -b and the square root cancel (the early one when
      // C is small against b^2) from the product of the roots, C / a
      if (!clamped && b != 0) {
        if (b < 0)
          cands[0] = py::div(2 * C, -b + sq);
        else
          cands[1] = py::div(2 * C, -b - sq);
      }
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
      return scaled_power(eta, neg_log_r(L), py::div(1.0, beta));
    }
    case Kind::Lognormal: {
      double mu = p(S0), sigma = p(S1);
      // (ndtri is odd to the last bit: -ndtri(r) is ndtri(1 - r) wherever
      // 1 - r is exact)
      return std::exp(mu + sigma * (L.from_q ? sf::ndtri(L.q) : -sf::ndtri(L.r)));
    }
    case Kind::Gamma: {
      double k = p(S0), theta = p(S1);
      if (L.from_q || !(L.r < 0.5)) return gamma_quantile(k, theta, L.q, sf::gammaincinv(k, L.q));
      return theta * gamma_upper_quantile(k, L.r);
    }
    case Kind::Lindhove: {
      double beta = p(S0), eta = p(S1), gamma = p(S2);
      return gamma + scaled_power(eta, neg_log_r(L), py::div(1.0, beta));
    }
    case Kind::Sev: {
      double mu = p(S0), sigma = p(S1);
      return mu + sigma * py::log(neg_log_r(L));
    }
    case Kind::Logistic: {
      double mu = p(S0), s = p(S1);
      return mu + s * log_odds(L);
    }
    case Kind::Loglogistic: {
      double mu = p(S0), s = p(S1);
      return std::exp(mu + s * log_odds(L));
    }
    case Kind::Exponential:
    default: {
      double lam = p(S0);
      return py::div(neg_log_r(L), lam);
    }
  }
}

// The age at which R falls to r, 0 < r < 1 (the caller checks r).
template <class P>
double time_at_reliability(Kind kind, const P& p, double r) {
  return quantile(kind, p, from_reliability(r));
}

}  // namespace qcore::life::formula
