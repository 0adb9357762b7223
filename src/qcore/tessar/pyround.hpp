// Python's round(x, ndigits) for floats: the exact binary value rounded to
// ndigits decimals, ties to even, and the double nearest that decimal.
#pragma once
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace qcore::tessar {

inline double py_round(double x, int ndigits) {
  if (!std::isfinite(x) || x == 0.0) return x;
  // printf rounds the exact value to the nearest decimal (ties to even);
  // strtod gives the double nearest that decimal.
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", ndigits, x);
  return std::strtod(buf, nullptr);
}

}  // namespace qcore::tessar
