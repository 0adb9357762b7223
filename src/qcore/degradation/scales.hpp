// The data's own scale of a degradation fit, and the way back to the
// caller's units.
//
// Both fits search, test and answer with the ages divided by 2^t and the
// readings by 2^y (the powers of two above the largest age and the largest
// change read: Increments::age_exp and reading_exp), so that their brackets,
// tolerances, floors and gates act on the same numbers whatever the unit of
// the data, and no power of an age leaves the doubles on the way. Each
// answer is then carried back by its own unit: an age times 2^t, a rate per
// unit of wear clock t^beta times 2^(y - t beta), and so on. An answer that
// has no normal double in the caller's units (ages or readings in so large
// or so small a unit that, say, a variance of a rate underflows) is refused
// by key with the answer's name, never returned as 0 or inf.
#pragma once
#include <cmath>
#include <limits>
#include <string>

#include "qcore/errors.hpp"

namespace qcore::degradation {

// x times 2^(k p + j) for an integer exponent k, any real power p and an
// integer j, without the overflow or underflow of that power of two alone,
// to a few units of rounding: the integer part goes to the exponent, and
// the product k p is split exactly (fma) so that no rounding of it reaches
// the result.
// 2^(k p + j) as factor 2^e, the factor in [1, 2) (to the rounding of its
// fractional power) and e an integer clamped far past the doubles.
struct TwoToSplit {
  double factor = 1.0;
  int e = 0;
};

inline TwoToSplit split_two_to(double k, double p, double j) {
  const double hi = k * p;
  const double lo = std::fma(k, p, -hi);
  const double whole = std::floor(hi);
  const double part = (hi - whole) + lo;
  double e = whole + j;
  e = e < -1e5 ? -1e5 : (e > 1e5 ? 1e5 : e);
  return {std::exp2(part), static_cast<int>(e)};
}

inline double times_two_to(double x, double k, double p, double j = 0.0) {
  const TwoToSplit s = split_two_to(k, p, j);
  return std::ldexp(x * s.factor, s.e);
}

// t^b times 2^k (t >= 0, b > 0) with no overflow or underflow of t^b alone:
// pow(t, b) scaled exactly where it is a normal double, else from t's
// mantissa and exponent, t = m 2^e, as m^b 2^(e b + k); +inf and 0 where the
// product itself lies far past the doubles.
inline double power_times_two_to(double t, double b, int k) {
  const double tb = std::pow(t, b);
  if (tb >= std::numeric_limits<double>::min() && tb <= std::numeric_limits<double>::max())
    return std::ldexp(tb, k);
  if (!(t > 0.0) || std::isinf(t) || std::isnan(b)) return std::ldexp(tb, k);
  const double size = b * std::log2(t) + k;
  if (size > 1100.0) return std::numeric_limits<double>::infinity();
  if (size < -1200.0) return 0.0;
  int e;
  const double m = std::frexp(t, &e);
  return times_two_to(std::pow(m, b), static_cast<double>(e), b, static_cast<double>(k));
}

// x times 2^e by one or two products with powers of two that are normal
// doubles: exact wherever the result is a normal double.
struct PowerOfTwo {
  double a = 1.0, b = 1.0;
  explicit PowerOfTwo(int e) {
    const int first = e < -1000 ? -1000 : (e > 1000 ? 1000 : e);
    a = std::ldexp(1.0, first);
    b = std::ldexp(1.0, e - first);
  }
  double operator()(double x) const { return x * a * b; }
};

// The wear clock t^b times 2^k of a law evaluated at many ages: the power of
// two made once, applied to pow(t, b) wherever that is a normal double, else
// power_times_two_to's way past the doubles.
class WearClock {
 public:
  WearClock(double b, int k) : b_(b), k_(k), two_(k) {}
  double operator()(double t) const {
    const double tb = std::pow(t, b_);
    if (tb >= std::numeric_limits<double>::min() && tb <= std::numeric_limits<double>::max()) return two_(tb);
    return power_times_two_to(t, b_, k_);
  }

 private:
  double b_;
  int k_;
  PowerOfTwo two_;
};

struct Scales {
  int t = 0, y = 0;  // an age is 2^t, a reading 2^y, of the data's scale

  Scales(int t_exp, int y_exp)
      : t(t_exp), y(y_exp), age_in_(-t_exp), age_out_(t_exp), reading_in_(-y_exp), reading_out_(y_exp) {}
  double age_in(double a) const { return age_in_(a); }
  double age_out(double a) const { return age_out_(a); }
  double reading_in(double x) const { return reading_in_(x); }
  double reading_out(double x) const { return reading_out_(x); }
  // x on the data's scale carried to the caller's units when it carries
  // (age unit)^pt (reading unit)^py; pt may be a multiple of a time power.
  double out(double x, double pt, double py) const {
    return times_two_to(x, static_cast<double>(t), pt, py * static_cast<double>(y));
  }
  // The same carriage as a factor and a power of two, for many answers.
  TwoToSplit split(double pt, double py) const {
    return split_two_to(static_cast<double>(t), pt, py * static_cast<double>(y));
  }

 private:
  PowerOfTwo age_in_, age_out_, reading_in_, reading_out_;
};

// Carries answers to the caller's units and refuses, with `key` and the
// answer's name, one that has no normal double there.
class Carrier {
 public:
  Carrier(Scales s, std::string key) : s_(s), key_(std::move(key)) {}
  const Scales& scales() const { return s_; }

  double out(double x, double pt, double py, const char* what) const {
    const double c = s_.out(x, pt, py);
    check(x, c, what);
    return c;
  }
  double age(double x, const char* what) const {
    const double c = s_.age_out(x);
    check(x, c, what);
    return c;
  }
  double reading(double x, const char* what) const {
    const double c = s_.reading_out(x);
    check(x, c, what);
    return c;
  }

  // A finite answer other than 0 must stay a normal double; 0, infinities
  // and NaN (an answer's own limit or its absence) carry as they are.
  void check(double canonical, double carried, const char* what) const {
    if (canonical == 0.0 || !std::isfinite(canonical)) return;
    const double a = std::fabs(carried);
    if (!(a >= std::numeric_limits<double>::min() && a <= std::numeric_limits<double>::max()))
      throw Refusal(key_, {std::string(what)});
  }

  // One unit's carriage made once for many answers of it: a factor near 1
  // and a power of two.
  class By {
   public:
    By(const Carrier& k, double pt, double py, const char* what) : By(k, what, k.s_.split(pt, py)) {}
    double operator()(double x) const {
      const double c = two_(x * part_);
      k_.check(x, c, what_);
      return c;
    }

   private:
    By(const Carrier& k, const char* what, TwoToSplit s) : k_(k), what_(what), part_(s.factor), two_(s.e) {}
    const Carrier& k_;
    const char* what_;
    double part_ = 1.0;
    PowerOfTwo two_;
  };
  By by(double pt, double py, const char* what) const { return By(*this, pt, py, what); }

 private:
  Scales s_;
  std::string key_;
};

}  // namespace qcore::degradation
