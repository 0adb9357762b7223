/*
 * Builds second-derivative matrices from function values alone. A caller picks a step per
 * coordinate with one of the two step helpers, then passes the steps to a Hessian routine, which
 * checks their count before any evaluation. Both routines share one mixed-difference formula and
 * differ in how they treat the diagonal.
 */
#include "qcore/numerics/hessian.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/errors.hpp"

namespace qcore::num {

std::vector<double> floored_steps(const std::vector<double>& x, double rel, double floor) {
  std::vector<double> h(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double ax = std::fabs(x[i]);
    // With rel = 1e-4 and floor = 1, x = 0.01 gives 1e-4 and x = -50 gives 5e-3. A NaN coordinate
    // fails the comparison and yields a NaN step.
    h[i] = rel * (floor > ax ? floor : ax);  // Python's max(|x|, floor): |x| unless floor is greater
  }
  return h;
}

std::vector<double> relative_steps(const std::vector<double>& x, double rel) {
  std::vector<double> h(x.size());
  for (size_t i = 0; i < x.size(); ++i) h[i] = rel * x[i];
  return h;
}

namespace {
using Fn = std::function<double(const std::vector<double>&)>;

double at(const Fn& f, const std::vector<double>& x, size_t i, double di, size_t j, double dj) {
  std::vector<double> y = x;
  // When i == j both shifts hit one coordinate: equal signs move it by two steps, opposite signs
  // bring it back up to rounding.
  y[i] += di;
  y[j] += dj;
  return f(y);
}

double four_point(const Fn& f, const std::vector<double>& x, size_t i, size_t j, double hi, double hj) {
  const double fpp = at(f, x, i, hi, j, hj);
  const double fpm = at(f, x, i, hi, j, -hj);
  const double fmp = at(f, x, i, -hi, j, hj);
  const double fmm = at(f, x, i, -hi, j, -hj);
  // On the diagonal, f = x^2 at x = 1 with step 0.5 gives (4 - 1 - 1 + 0) / 1 = 2.
  return (fpp - fpm - fmp + fmm) / (4.0 * hi * hj);
}

void check_steps(const std::vector<double>& x, const std::vector<double>& h) {
  if (h.size() != x.size()) throw ValueError("one step per coordinate is needed");
}
}  // namespace

Matrix hessian_four_point(const Fn& f, const std::vector<double>& x, const std::vector<double>& h, bool symmetric) {
  check_steps(x, h);
  const size_t n = x.size();
  Matrix H(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i)
    for (size_t j = symmetric ? i : 0; j < n; ++j) {
      const double v = four_point(f, x, i, j, h[i], h[j]);
      H[i][j] = v;
      if (symmetric) H[j][i] = v;
    }
  return H;
}

Matrix hessian_three_point(const Fn& f, const std::vector<double>& x, const std::vector<double>& h) {
  check_steps(x, h);
  const size_t n = x.size();
  Matrix H(n, std::vector<double>(n, 0.0));
  for (size_t i = 0; i < n; ++i) {
    std::vector<double> y = x;
    y[i] = x[i] + h[i];
    const double fp = f(y);
    const double f0 = f(x);
    y[i] = x[i] - h[i];
    const double fm = f(y);
    H[i][i] = (fp - 2 * f0 + fm) / (h[i] * h[i]);
  }
  for (size_t i = 0; i < n; ++i)
    for (size_t j = i + 1; j < n; ++j) H[i][j] = H[j][i] = four_point(f, x, i, j, h[i], h[j]);
  return H;
}

}  // namespace qcore::num
