/*
 * Scales a column in two passes, the largest magnitude first, then the mean and deviation of the
 * quotients, and carries a covariance through a linear map.
 */
#include "qcore/regression/column_scale.hpp"

#include <cmath>

#include "qcore/numerics/vexp.hpp"

namespace qcore::regression {

ColumnScale column_scale(const double* a, std::size_t na, const double* b, std::size_t nb) {
  ColumnScale s;
  const std::size_t n = na + nb;
  if (n == 0) return s;
  double big = 0.0;
  for (std::size_t i = 0; i < na; ++i) big = std::fmax(big, std::fabs(a[i]));
  for (std::size_t i = 0; i < nb; ++i) big = std::fmax(big, std::fabs(b[i]));
  // A column that is empty, all zero or holds an infinity keeps the identity scale.
  if (!(big > 0.0) || !std::isfinite(big)) return s;
  s.unit = big;
  std::vector<double> q(n);
  for (std::size_t i = 0; i < na; ++i) q[i] = a[i] / big;
  for (std::size_t i = 0; i < nb; ++i) q[na + i] = b[i] / big;
  s.centre = num::accurate_sum(q.data(), n) / static_cast<double>(n);
  // The sum is divided by n, not n - 1: values 2 and 4 give unit 4, quotients 0.5 and 1, centre
  // 0.75, spread 0.25.
  for (double& v : q) v = (v - s.centre) * (v - s.centre);
  const double sd = std::sqrt(num::accurate_sum(q.data(), n) / static_cast<double>(n));
  if (sd > 0.0) s.spread = sd;
  return s;
}

Matrix sandwich(const Matrix& J, const Matrix& C) {
  const std::size_t p = J.size(), q = C.size();
  Matrix JC(p, std::vector<double>(q, 0.0)), out(p, std::vector<double>(p, 0.0));
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t r = 0; r < q; ++r) {
      const double jir = J[i][r];
      // Skipping a zero also keeps an infinity in C from becoming NaN in this product.
      if (jir == 0.0) continue;
      for (std::size_t s = 0; s < q; ++s) JC[i][s] += jir * C[r][s];
    }
  // Rounding can differ between (i, j) and (j, i) here.
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = 0; j < p; ++j) {
      double v = 0.0;
      for (std::size_t s = 0; s < q; ++s) v += JC[i][s] * J[j][s];
      out[i][j] = v;
    }
  // exactly symmetric, as the covariance it stands for
  for (std::size_t i = 0; i < p; ++i)
    for (std::size_t j = i + 1; j < p; ++j) out[i][j] = out[j][i] = 0.5 * (out[i][j] + out[j][i]);
  return out;
}

}  // namespace qcore::regression
