// The least-squares line of y on x (numpy.polyfit of degree 1) and the
// Pearson correlation of x and y (numpy.corrcoef) on values of any size.
// The sums of squares of values past about 1e154 overflow and those of
// values below about 1e-154 underflow, so that the line or its correlation
// is lost (NaN, 0, or a singular system). Each list is therefore multiplied
// by the power of two that brings its largest magnitude near 1 wherever that
// magnitude lies outside [2^-400, 2^400]: the scaled values are exact copies,
// the slope comes back multiplied by 2^(e_y - e_x), the intercept by 2^e_y,
// and the correlation does not change. Values inside that range are left as
// they are, so the digits there are numpy's.
#pragma once
#include <algorithm>
#include <cmath>
#include <vector>

#include "qcore/numerics/npy.hpp"

namespace qcore::num {

struct ScaledLine {
  double slope = 0.0, intercept = 0.0, r = 0.0;
};

// The binary exponent e with |v| / 2^e in [0.5, 1) for the largest |v| of
// values outside [2^-400, 2^400] in magnitude; 0 otherwise.
inline int pow2_exponent(const std::vector<double>& v) {
  double largest = 0.0;
  for (double x : v) largest = std::max(largest, std::fabs(x));
  if (!(largest > 0.0) || (largest >= std::ldexp(1.0, -400) && largest <= std::ldexp(1.0, 400))) return 0;
  int e = 0;
  std::frexp(largest, &e);
  return e;
}

inline ScaledLine scaled_line(std::vector<double> x, std::vector<double> y) {
  const int ex = pow2_exponent(x), ey = pow2_exponent(y);
  for (double& v : x) v = std::ldexp(v, -ex);
  for (double& v : y) v = std::ldexp(v, -ey);
  const std::vector<double> coef = npy::polyfit(x, y, 1);
  return {std::ldexp(coef[0], ey - ex), std::ldexp(coef[1], ey), npy::corrcoef(x, y)};
}

}  // namespace qcore::num
