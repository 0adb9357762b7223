#include "qcore/numerics/pyround.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace qcore::num {

double py_round(double x, int ndigits) {
  if (!std::isfinite(x)) return x;
  if (ndigits < 0) ndigits = 0;
  if (ndigits > 15) ndigits = 15;
  // glibc prints the exact binary value rounded in the current (nearest,
  // ties to even) mode, which is the rounding Python's dtoa applies.
  std::vector<char> buf(330 + static_cast<std::size_t>(ndigits));
  std::snprintf(buf.data(), buf.size(), "%.*f", ndigits, x);
  return std::strtod(buf.data(), nullptr);
}

}  // namespace qcore::num
