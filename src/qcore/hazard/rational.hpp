// Exact rationals for the polynomial hazard layer: numerator and denominator
// of unbounded size (Boost.Multiprecision's cpp_int), always reduced, the
// denominator positive. Only the operations the layer needs: addition,
// division by a small integer, comparisons, a correctly rounded conversion to
// double and the text "n" or "n/d".
#pragma once
#include <boost/multiprecision/cpp_int.hpp>
#include <string>

namespace qcore::hazard {

using BigInt = boost::multiprecision::cpp_int;

class Rational {
 public:
  Rational() : num_(0), den_(1) {}
  explicit Rational(BigInt n) : num_(std::move(n)), den_(1) {}
  // n/d reduced; ZeroDivisionError "Fraction(n, 0)" when d is 0.
  Rational(BigInt n, BigInt d);

  const BigInt& num() const { return num_; }
  const BigInt& den() const { return den_; }
  int sign() const { return num_.sign(); }
  bool is_zero() const { return num_.is_zero(); }
  bool is_one() const { return num_ == 1 && den_ == 1; }

  Rational operator+(const Rational& o) const;
  Rational& operator+=(const Rational& o) { return *this = *this + o; }
  // this / k for an integer k > 0.
  Rational divided_by(long long k) const;
  bool operator==(const Rational& o) const { return num_ == o.num_ && den_ == o.den_; }
  bool operator!=(const Rational& o) const { return !(*this == o); }

 private:
  BigInt num_, den_;
};

// The double nearest to n/d, ties to even, as Python's int / int (and so
// Fraction.__float__): subnormal results rounded once, tiny values giving a
// signed zero. OverflowError "integer division result too large for a float"
// when the value rounds beyond the largest double.
double to_double(const Rational& q);

// "n" when the denominator is 1, else "n/d" (the sign on the numerator).
std::string to_text(const Rational& q);

// Hexadecimal digits of |v| without prefix, and the inverse (for moving
// integers across the binding layer in linear time).
std::string to_hex(const BigInt& v);
BigInt from_hex(const std::string& digits, bool negative);

}  // namespace qcore::hazard
