/*
 * Reduces fractions on construction and turns them into doubles, decimal text and hex digits. Sums
 * and quotients go back through the two-argument constructor, so equality and the text form can
 * use the stored parts as they are. The conversion to double stays in integers until one last
 * scaling.
 */
#include "qcore/hazard/rational.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"

namespace qcore::hazard {

namespace mp = boost::multiprecision;

Rational::Rational(BigInt n, BigInt d) {
  if (d.is_zero()) throw ZeroDivisionError("Fraction(" + n.str() + ", 0)");
  if (d.sign() < 0) {
    n = -n;
    d = -d;
  }
  // gcd(0, d) is d, so zero is stored as 0/1 whatever denominator came in.
  BigInt g = mp::gcd(n, d);
  if (g > 1) {
    n /= g;
    d /= g;
  }
  num_ = std::move(n);
  den_ = std::move(d);
}

Rational Rational::operator+(const Rational& o) const {
  if (den_ == o.den_) return Rational(num_ + o.num_, den_);
  return Rational(num_ * o.den_ + o.num_ * den_, den_ * o.den_);
}

Rational Rational::divided_by(long long k) const { return Rational(num_, den_ * k); }

double to_double(const Rational& q) {
  if (q.is_zero()) return 0.0;
  const bool negative = q.sign() < 0;
  const BigInt a = negative ? BigInt(-q.num()) : q.num();
  const BigInt& d = q.den();
  // a/d lies in [2^(e-1), 2^(e+1)).
  const long long e = static_cast<long long>(mp::msb(a)) - static_cast<long long>(mp::msb(d));
  if (e >= 1025) throw OverflowError("integer division result too large for a float");
  if (e < -1080) return negative ? -0.0 : 0.0;  // below 2^-1079: rounds to zero
  // A quotient of 55 or 56 bits, the rest kept as a sticky bit.
  const long long k = 55 - e;
  // For 1/3, e is -1 and k is 56: quot = floor(2^56 / 3) has 55 bits, drop is 2, the low bits 01
  // lie under half, and the result is mant * 2^-54.
  BigInt quot, rem;
  if (k >= 0)
    mp::divide_qr(BigInt(a << static_cast<unsigned>(k)), d, quot, rem);
  else
    mp::divide_qr(a, BigInt(d << static_cast<unsigned>(-k)), quot, rem);
  const bool sticky = !rem.is_zero();
  const long long bits = static_cast<long long>(mp::msb(quot)) + 1;
  // Keep 53 significant bits, fewer where the result is subnormal (its last
  // place may not lie below 2^-1074).
  const long long drop = std::max(bits - 53, k - 1074);
  const BigInt one = 1;
  const BigInt low = quot & ((one << static_cast<unsigned>(drop)) - 1);
  const BigInt half = one << static_cast<unsigned>(drop - 1);
  quot >>= static_cast<unsigned>(drop);
  // With a remainder, low == half is really above the tie and rounds up. A carry to 2^53 still
  // fits a double exactly.
  if (low > half || (low == half && (sticky || mp::bit_test(quot, 0)))) quot += 1;
  const double mant = static_cast<double>(quot.convert_to<unsigned long long>());
  const double r = std::ldexp(mant, static_cast<int>(drop - k));
  // e = 1024 passes the early check because a/d may still be below 2^1024.
  if (std::isinf(r)) throw OverflowError("integer division result too large for a float");
  return negative ? -r : r;
}

std::string to_text(const Rational& q) {
  if (q.den() == 1) return q.num().str();
  return q.num().str() + "/" + q.den().str();
}

std::string to_hex(const BigInt& v) {
  const BigInt m = v.sign() < 0 ? BigInt(-v) : v;
  return m.str(0, std::ios_base::hex);
}

// The sign comes separately because to_hex drops it.
BigInt from_hex(const std::string& digits, bool negative) {
  BigInt v("0x" + digits);
  return negative ? BigInt(-v) : v;
}

}  // namespace qcore::hazard
