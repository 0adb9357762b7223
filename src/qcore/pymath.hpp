// Scalar arithmetic with Python's float semantics. The engine's answers are
// seen through Python, where math.exp overflows with OverflowError, a float
// division by zero raises ZeroDivisionError and math.log(0) is a domain error;
// these helpers give the same outcomes (and the same messages) in C++.
#pragma once
#include <cmath>
#include <cstddef>
#include <limits>

#include "qcore/errors.hpp"

namespace qcore::py {

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// a / b for floats.
inline double div(double a, double b) {
  if (b == 0.0) throw ZeroDivisionError("float division by zero");
  return a / b;
}

// math.exp: a finite argument whose result overflows is an OverflowError.
inline double exp(double x) {
  double r = std::exp(x);
  if (std::isinf(r) && std::isfinite(x)) throw OverflowError("math range error");
  return r;
}

// math.log (one argument).
inline double log(double x) {
  if (std::isnan(x)) return x;
  if (x <= 0.0) throw ValueError("math domain error");
  return std::log(x);
}

// -ln(1 - p), a cumulative hazard from a failed fraction p: below 1e-4 from
// log1p, where 1 - p has lost p's digits (and is 1 itself below 1.1e-16,
// whose logarithm is 0); as math.log(1 - p) above, so that ordinary
// fractions keep their digits and p = 1 its domain error.
inline double neg_log1m(double p) { return p < 1e-4 ? -std::log1p(-p) : -log(1.0 - p); }

// math.sqrt.
inline double sqrt(double x) {
  if (x < 0.0) throw ValueError("math domain error");
  return std::sqrt(x);
}

// x ** y for Python floats. A negative base with a fractional exponent gives a
// complex number in Python; no caller here can use one, so it is a TypeError,
// as the next float operation on it would be.
inline double pow(double x, double y) {
  if (y == 0.0 || x == 1.0) return 1.0;
  if (std::isnan(x) || std::isnan(y)) return nan;
  if (x == 0.0 && y < 0.0 && std::isfinite(y))
    throw ZeroDivisionError("0.0 cannot be raised to a negative power");
  if (x < 0.0 && std::isfinite(x) && std::isfinite(y) && std::floor(y) != y)
    throw TypeError("must be real number, not complex");
  double r = std::pow(x, y);
  if (std::isinf(r) && std::isfinite(x) && std::isfinite(y))
    throw OverflowError("(34, 'Numerical result out of range')");
  return r;
}

// The gamma function with math.gamma's own digits. The binding layer points
// this at Python's math.gamma when a module is imported (its algorithm is not
// the C library's, and the two differ in the last bit); until then, and in
// plain C++ use, the C library's tgamma serves. The backend returns +inf for
// an overflow and NaN for a pole.
using GammaBackend = double (*)(double);
void set_gamma_backend(GammaBackend f);
double gamma_value(double x);

// math.gamma.
inline double gamma(double x) {
  if (std::isnan(x)) return x;
  if (std::isinf(x)) {
    if (x > 0) return x;
    throw ValueError("math domain error");
  }
  if (x <= 0.0 && std::floor(x) == x) throw ValueError("math domain error");
  double r = gamma_value(x);
  if (std::isnan(r)) throw ValueError("math domain error");
  if (std::isinf(r)) throw OverflowError("math range error");
  return r;
}

// Python's max(a, b) and min(a, b): the first argument is kept unless the
// second compares strictly greater (smaller), so NaN handling follows order.
inline double max(double a, double b) { return b > a ? b : a; }
inline double min(double a, double b) { return b < a ? b : a; }

// sum(xs) of Python floats: Neumaier's compensated sum, the compensation
// added at the end only when it is finite (so an overflowed sum stays inf).
inline double sum(const double* xs, std::size_t n) {
  double total = 0.0, c = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double x = xs[i];
    const double t = total + x;
    c += std::fabs(total) >= std::fabs(x) ? (total - t) + x : (x - t) + total;
    total = t;
  }
  if (c != 0.0 && std::isfinite(c)) total += c;
  return total;
}

}  // namespace qcore::py
