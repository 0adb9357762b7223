// The continued fraction of the upper incomplete gamma function, for the
// far tail where Gamma(a, x) and e^-x leave the doubles but their quotient
// does not.
#pragma once
#include <cmath>

namespace qcore::num {

// The end of a continued fraction by Lentz's method: a factor within one
// rounding of 1 (the double epsilon). A tighter test is never met where the
// factors settle one unit in the last place away from 1 (1 + 2^-52 is the
// next double above 1): the loop then ran its 10000 steps, each adding a
// rounding error to the product (2e-12 off, 100 times slower).
inline constexpr double kFractionDone = 2.220446049250313e-16;

// c with Gamma(a, x) = x^a e^-x c, for x > a + 1:
// c = 1/(x + 1 - a - 1 (1 - a)/(x + 3 - a - 2 (2 - a)/(x + 5 - a - ...))),
// by the modified Lentz method (c is about 1/x for x large against a).
inline double upper_gamma_fraction(double a, double x) {
  const double tiny = 1e-300;
  double b = x + 1.0 - a, c = 1.0 / tiny, d = 1.0 / b, h = d;
  for (int i = 1; i < 10000; ++i) {
    const double an = -i * (i - a);
    b += 2.0;
    d = an * d + b;
    if (std::fabs(d) < tiny) d = tiny;
    c = b + an / c;
    if (std::fabs(c) < tiny) c = tiny;
    d = 1.0 / d;
    const double del = d * c;
    h *= del;
    if (std::fabs(del - 1.0) <= kFractionDone) break;
  }
  return h;
}

}  // namespace qcore::num
