// Python's formatting of floats, for error texts that scipy and numpy build
// with f-strings: repr(x) (as str(x) and f"{x}") and "%g".
#pragma once
#include <string>

namespace qcore::num {

// repr(float(x)): shortest round-trip digits, fixed notation for decimal
// exponents -4 <= e < 16 (with ".0" on whole numbers), otherwise d.ddde+XX.
std::string float_repr(double x);
// "%g" % x (and f"{x:g}").
std::string float_g(double x);

// The decimals that show x apart from `from` in fixed notation: at least
// `least`, more where rounding at `least` would show x on the other side of
// `from` or equal to it, at most 17 (`least` where x equals `from`).
int decimals_apart_from(double x, double from, int least);
// The same apart from 0 and from 1, for a probability x in [0, 1] (and, for
// x >= 0.1, the significant digits of "g"): 0.99999124 at 4 decimals is
// "1". A caution that shows the value so never contradicts it.
int decimals_apart(double x, int least);

}  // namespace qcore::num
