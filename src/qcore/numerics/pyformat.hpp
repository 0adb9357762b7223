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

}  // namespace qcore::num
