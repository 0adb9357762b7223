// Small dense linear algebra with numpy.linalg's outcomes. inv and solve run
// LAPACK's getrf/getrs scheme (partial pivoting on the first largest |entry|,
// the column below a pivot scaled by its reciprocal, fused updates in the
// triangular solves) in the operation order of the BLAS kernels
// numpy ships with. numpy's own answer comes from the LAPACK kernel the
// processor picks, so the two agree to rounding, not bit for bit.
#include "qcore/numerics/linalg.hpp"

#include <Eigen/Dense>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"

namespace qcore::npy {

namespace {

void check_square(const Matrix& a) {
  const std::size_t n = a.size();
  if (n == 0) throw LinAlgError("Last 2 dimensions of the array must be square");
  for (const auto& row : a)
    if (row.size() != n) throw LinAlgError("Last 2 dimensions of the array must be square");
}

struct LU {
  std::size_t n;
  std::vector<double> a;  // column-major, L (unit) below the diagonal, U on and above
  std::vector<std::size_t> piv;
  double at(std::size_t i, std::size_t j) const { return a[j * n + i]; }
};

// getf2, left-looking: each column gets the earlier row swaps and updates,
// then its pivot is chosen and the part below it scaled by the reciprocal.
LU factor(const Matrix& m) {
  check_square(m);
  LU lu;
  const std::size_t n = lu.n = m.size();
  lu.a.assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) lu.a[j * n + i] = m[i][j];
  lu.piv.assign(n, 0);
  bool singular = false;
  for (std::size_t j = 0; j < n; ++j) {
    double* b = &lu.a[j * n];
    for (std::size_t i = 0; i < j; ++i) std::swap(b[i], b[lu.piv[i]]);
    for (std::size_t i = 1; i < j; ++i) {
      double dot = 0.0;
      for (std::size_t k = 0; k < i; ++k) dot = (k == 0) ? lu.at(i, k) * b[k] : std::fma(lu.at(i, k), b[k], dot);
      b[i] -= dot;
    }
    if (j > 0) {
      for (std::size_t i = j; i < n; ++i) {
        double acc = 0.0;
        for (std::size_t k = 0; k < j; ++k) acc = (k == 0) ? lu.at(i, k) * b[k] : std::fma(lu.at(i, k), b[k], acc);
        b[i] -= acc;
      }
    }
    std::size_t jp = j;
    double best = std::fabs(b[j]);
    for (std::size_t i = j + 1; i < n; ++i)
      if (std::fabs(b[i]) > best) {
        best = std::fabs(b[i]);
        jp = i;
      }
    lu.piv[j] = jp;
    const double p = b[jp];
    if (p != 0.0) {
      if (jp != j)
        for (std::size_t k = 0; k <= j; ++k) std::swap(lu.a[k * n + j], lu.a[k * n + jp]);
      const double r = 1.0 / p;
      for (std::size_t i = j + 1; i < n; ++i) b[i] *= r;
    } else {
      singular = true;
    }
  }
  if (singular) throw LinAlgError("Singular matrix");
  return lu;
}

// getrs on one column. With several right-hand sides (inv) the BLAS kernel
// multiplies by reciprocal pivots; with one (solve) it divides.
void substitute(const LU& lu, std::vector<double>& c, bool divide) {
  const std::size_t n = lu.n;
  for (std::size_t i = 0; i < n; ++i) std::swap(c[i], c[lu.piv[i]]);
  for (std::size_t i = 0; i < n; ++i) {
    const double bb = c[i];
    for (std::size_t k = i + 1; k < n; ++k) c[k] = std::fma(-bb, lu.at(k, i), c[k]);
  }
  for (std::size_t ii = n; ii-- > 0;) {
    const double bb = divide ? c[ii] / lu.at(ii, ii) : c[ii] * (1.0 / lu.at(ii, ii));
    c[ii] = bb;
    for (std::size_t k = 0; k < ii; ++k) c[k] = std::fma(-bb, lu.at(k, ii), c[k]);
  }
}

}  // namespace

Matrix inv(const Matrix& a) {
  LU lu = factor(a);
  const std::size_t n = lu.n;
  Matrix out(n, std::vector<double>(n, 0.0));
  for (std::size_t col = 0; col < n; ++col) {
    std::vector<double> e(n, 0.0);
    e[col] = 1.0;
    substitute(lu, e, false);
    for (std::size_t i = 0; i < n; ++i) out[i][col] = e[i];
  }
  return out;
}

std::vector<double> solve(const Matrix& a, const std::vector<double>& b) {
  check_square(a);
  if (b.size() != a.size()) throw ValueError("solve: Input operand 1 has a mismatch in its core dimension 0");
  LU lu = factor(a);
  std::vector<double> c = b;
  substitute(lu, c, true);
  return c;
}

double cond(const Matrix& a) {
  check_square(a);
  const Eigen::Index n = static_cast<Eigen::Index>(a.size());
  Eigen::MatrixXd m(n, n);
  bool has_nan = false;
  for (Eigen::Index i = 0; i < n; ++i)
    for (Eigen::Index j = 0; j < n; ++j) {
      m(i, j) = a[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)];
      has_nan = has_nan || std::isnan(m(i, j));
    }
  if (has_nan) return std::numeric_limits<double>::quiet_NaN();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(m);
  const auto& s = svd.singularValues();
  const double r = s(0) / s(n - 1);
  if (std::isnan(r)) return std::numeric_limits<double>::infinity();
  return r;
}

}  // namespace qcore::npy
