/*
 * Computes array statistics, interpolation, sorting and line fitting on vectors of doubles, in an
 * order of operations that decides the last digits of each result. Totals in mean, variance and
 * trapezoid go through one recursive pairwise sum, so those functions first store their terms in a
 * temporary vector and then reduce it. Sorting and searching share an ordering that puts NaN last,
 * which lets the quantile code detect NaN from the final element alone. The functions keep no
 * state between calls and check their arguments before doing any arithmetic.
 */
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"

#include <Eigen/Dense>
#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <string>

#include "qcore/errors.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/numerics/pairwise.hpp"

namespace qcore::npy {

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// numpy's ordering of floats: ascending, NaN last.
bool np_less(double a, double b) { return a < b || (b != b && a == a); }

// Leaf(a, n) is shown every block before it is summed (while it sits in the
// first-level cache), so a check of the values costs no pass of its own.
template <class Leaf>
double pairwise(const double* a, std::size_t n, Leaf& leaf) {
  // The split is rounded down to a multiple of 8, so a left part has a multiple of 8 elements. For
  // n = 300, half is 150 and n2 becomes 144; the 144 splits into 72 and 72, the 156 into 72 and
  // 84. Moving a split point changes the rounding of the total.
  if (n <= 128) {
    leaf(a, n);
    return num::pairwise_block(a, n);
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(a, n2, leaf) + pairwise(a + n2, n - n2, leaf);
}

double pairwise(const double* a, std::size_t n) {
  auto none = [](const double*, std::size_t) {};
  return pairwise(a, n, none);
}
}  // namespace

// For 5 points from 0 to 1 with the endpoint, div is 4 and step is 0.25. A single point with the
// endpoint has div 0, so its index 0 is scaled to 0 and the result is start.
Vec linspace(double start, double stop, long long num, bool endpoint) {
  if (num < 0) throw ValueError("Number of samples, " + std::to_string(num) + ", must be non-negative.");
  const long long div = endpoint ? num - 1 : num;
  const double delta = stop - start;
  Vec y(static_cast<std::size_t>(num));
  for (long long i = 0; i < num; ++i) y[static_cast<std::size_t>(i)] = static_cast<double>(i);
  if (div > 0) {
    const double step = delta / static_cast<double>(div);
    // The quotient can underflow to 0 although delta is not 0; dividing the index first keeps the
    // points apart.
    if (step == 0) {
      for (double& v : y) v = (v / static_cast<double>(div)) * delta;
    } else {
      for (double& v : y) v = v * step;
    }
  } else {
    for (double& v : y) v = v * delta;
  }
  for (double& v : y) v += start;
  // Rounding in i * step + start can miss stop by a little, so the last point is set exactly. With
  // num = 1 the only point has to stay at start.
  if (endpoint && num > 1) y.back() = stop;
  return y;
}

// Adding 0.0 turns a total of -0.0 into 0.0 and changes no other value.
double sum(const double* a, std::size_t n) { return 0.0 + pairwise(a, n); }
double sum(const Vec& a) { return sum(a.data(), a.size()); }

double sum_within(const double* a, std::size_t n, double lo, double hi, bool* within) {
  bool ok = true;
  auto check = [&](const double* block, std::size_t m) {
    // After the first failing block no further block is checked, while the summation still runs to
    // the end.
    if (ok) ok = num::all_within(block, m, lo, hi);
  };
  const double s = 0.0 + pairwise(a, n, check);
  *within = ok;
  return s;
}

double mean(const Vec& a) { return sum(a) / static_cast<double>(a.size()); }

double var(const Vec& a, double ddof) {
  const double n = static_cast<double>(a.size());
  const double m = sum(a) / n;
  Vec x(a.size());
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = a[i] - m;
    x[i] = d * d;
  }
  double rcount = n - ddof;
  if (!(rcount >= 0)) rcount = std::isnan(rcount) ? rcount : 0.0;  // np.maximum(n - ddof, 0)
  // With one value and ddof 1 this is 0 / 0, hence NaN; a positive sum over 0 gives inf.
  return sum(x) / rcount;
}

double std(const Vec& a, double ddof) { return std::sqrt(var(a, ddof)); }

namespace {
double quantile_unchecked(const Vec& a, double q) {
  if (a.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  // Sorting a copy leaves the caller's order intact. Plain < is no valid sort order once NaN is
  // present, hence np_less.
  Vec s = a;
  std::sort(s.begin(), s.end(), np_less);
  return quantile_of_sorted(s, q);
}
}  // namespace

double quantile_of_sorted(const Vec& s, double q) {
  if (s.empty()) throw IndexError("index -1 is out of bounds for axis 0 with size 0");
  const std::size_t n = s.size();
  // NaN sorts last, so one test covers the whole sample.
  if (std::isnan(s.back())) return kNaN;
  const double virt = static_cast<double>(n - 1) * q;
  long long prev, next;
  if (std::isnan(virt)) {
    prev = next = -1;
  } else if (virt >= static_cast<double>(n - 1)) {
    // Both neighbours are the last element, so diff is 0 for a finite value and gamma, now outside
    // 0 to 1, has no effect.
    prev = next = -1;
  } else if (virt < 0) {
    prev = next = 0;
  } else {
    prev = static_cast<long long>(std::floor(virt));
    next = prev + 1;
  }
  // For {1, 2, 4, 8} and q = 0.5, virt is 1.5, the neighbours are 2 and 4 and gamma is 0.5, so the
  // result is 4 - 2 * 0.5 = 3.
  const double gamma = virt - static_cast<double>(prev);
  const double a0 = s[prev < 0 ? n - 1 : static_cast<std::size_t>(prev)];
  const double b0 = s[next < 0 ? n - 1 : static_cast<std::size_t>(next)];
  // numpy's _lerp: a + (b-a)*t, or b - (b-a)*(1-t) where t >= 0.5.
  const double diff = b0 - a0;
  if (gamma >= 0.5) return b0 - diff * (1 - gamma);
  return a0 + diff * gamma;
}

double quantile(const Vec& a, double q) {
  // Written as a negated test so that a NaN q is rejected too.
  if (!(q >= 0 && q <= 1)) throw ValueError("Quantiles must be in the range [0, 1]");
  return quantile_unchecked(a, q);
}

double percentile(const Vec& a, double p) {
  const double q = p / 100;
  if (!(q >= 0 && q <= 1)) throw ValueError("Percentiles must be in the range [0, 100]");
  return quantile_unchecked(a, q);
}

namespace {
void check_interp(const Vec& xp, const Vec& fp) {
  if (xp.size() != fp.size()) throw ValueError("fp and xp are not of the same length.");
  if (xp.empty()) throw ValueError("array of sample points is empty");
}

double interp_one(double x, const Vec& xp, const Vec& fp, double left, double right) {
  const std::size_t n = xp.size();
  // A single sample has no slope; a NaN x fails both comparisons and yields fp[0].
  if (n == 1) return x < xp[0] ? left : (x > xp[0] ? right : fp[0]);
  if (std::isnan(x)) return x;
  if (x > xp[n - 1]) return right;
  if (x < xp[0]) return left;
  // the last j with xp[j] <= x
  const std::size_t j = static_cast<std::size_t>(std::upper_bound(xp.begin(), xp.end(), x) - xp.begin()) - 1;
  // x equals the last sample point here, and j + 1 would read past the end.
  if (j == n - 1) return fp[j];
  if (xp[j] == x) return fp[j];
  const double slope = (fp[j + 1] - fp[j]) / (xp[j + 1] - xp[j]);
  double r = slope * (x - xp[j]) + fp[j];
  // Infinite samples can make the left-hand form NaN: from inf down to 1 it is -inf + inf, while
  // the form from the right end gives inf. Two equal infinities give a NaN slope, so their common
  // value is returned.
  if (std::isnan(r)) {
    r = slope * (x - xp[j + 1]) + fp[j + 1];
    if (std::isnan(r) && fp[j] == fp[j + 1]) r = fp[j];
  }
  return r;
}
}  // namespace

double interp(double x, const Vec& xp, const Vec& fp) {
  check_interp(xp, fp);
  return interp_one(x, xp, fp, fp.front(), fp.back());
}

double interp(double x, const Vec& xp, const Vec& fp, double left, double right) {
  check_interp(xp, fp);
  return interp_one(x, xp, fp, left, right);
}

Vec interp(const Vec& x, const Vec& xp, const Vec& fp) {
  check_interp(xp, fp);
  Vec out(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) out[i] = interp_one(x[i], xp, fp, fp.front(), fp.back());
  return out;
}

// For {1, 2, 2, 3} and v = 2 the left side gives 1 and the right side 3.
std::size_t searchsorted(const Vec& a, double v, bool right) {
  if (right)
    return static_cast<std::size_t>(std::upper_bound(a.begin(), a.end(), v, np_less) - a.begin());
  return static_cast<std::size_t>(std::lower_bound(a.begin(), a.end(), v, np_less) - a.begin());
}

Vec diff(const Vec& a) {
  Vec d;
  // Without this test, size() - 1 would wrap around for an empty vector.
  if (a.size() < 2) return d;
  d.resize(a.size() - 1);
  for (std::size_t i = 0; i + 1 < a.size(); ++i) d[i] = a[i + 1] - a[i];
  return d;
}

double trapezoid(const Vec& y, const Vec& x) {
  if (x.size() != y.size())
    throw ValueError("operands could not be broadcast together with shapes (" + std::to_string(x.size() > 0 ? x.size() - 1 : 0) +
                     ",) (" + std::to_string(y.size() > 0 ? y.size() - 1 : 0) + ",) ");
  if (y.size() < 2) return 0.0;
  Vec t(y.size() - 1);
  // For y = {1, 3, 5} and x = {0, 1, 3} the terms are 2 and 8, total 10.
  for (std::size_t i = 0; i + 1 < y.size(); ++i) t[i] = (x[i + 1] - x[i]) * (y[i + 1] + y[i]) / 2.0;
  return sum(t);
}

double trapezoid(const Vec& y, double dx) {
  if (y.size() < 2) return 0.0;
  Vec t(y.size() - 1);
  for (std::size_t i = 0; i + 1 < y.size(); ++i) t[i] = dx * (y[i + 1] + y[i]) / 2.0;
  return sum(t);
}

Vec polyfit(const Vec& x, const Vec& y, int deg) {
  if (deg < 0) throw ValueError("expected deg >= 0");
  if (x.empty()) throw TypeError("expected non-empty vector for x");
  if (x.size() != y.size()) throw TypeError("expected x and y to have same length");
  const int order = deg + 1;
  const Eigen::Index n = static_cast<Eigen::Index>(x.size());
  Eigen::MatrixXd lhs(n, order);
  for (Eigen::Index i = 0; i < n; ++i) {
    // numpy.vander: the last column is 1, each one to the left multiplied by x
    double p = 1.0;
    for (int k = order - 1; k >= 0; --k) {
      lhs(i, k) = p;
      p = p * x[static_cast<std::size_t>(i)];
    }
  }
  Eigen::VectorXd scale(order);
  for (int k = 0; k < order; ++k) {
    double s = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) s += lhs(i, k) * lhs(i, k);
    scale(k) = std::sqrt(s);
  }
  // Unit-length columns keep high powers of x from dominating the singular values that the
  // threshold compares.
  for (int k = 0; k < order; ++k) lhs.col(k) /= scale(k);
  // A zero column (every x = 0) or a non-finite x leaves NaN or inf in the
  // scaled matrix, on which LAPACK's solver fails (and Eigen's SVD would read
  // out of bounds): numpy raises this error.
  if (!lhs.allFinite()) throw LinAlgError("SVD did not converge in Linear Least Squares");
  Eigen::VectorXd rhs(n);
  for (Eigen::Index i = 0; i < n; ++i) rhs(i) = y[static_cast<std::size_t>(i)];
  // LAPACK's gelsd treats singular values <= rcond * s_max as zero and returns
  // the minimum-norm solution; the SVD solve below does the same.
  const double rcond = static_cast<double>(n) * std::numeric_limits<double>::epsilon();
  Eigen::JacobiSVD<Eigen::MatrixXd> svd(lhs, Eigen::ComputeThinU | Eigen::ComputeThinV);
  svd.setThreshold(rcond);
  Eigen::VectorXd c = svd.solve(rhs);
  Vec out(static_cast<std::size_t>(order));
  // The solution belongs to the scaled columns; dividing by the same scale returns it to powers of
  // x.
  for (int k = 0; k < order; ++k) out[static_cast<std::size_t>(k)] = c(k) / scale(k);
  return out;
}

double corrcoef(const Vec& x, const Vec& y) {
  if (x.size() != y.size()) throw ValueError("all the input array dimensions except for the concatenation axis must match exactly");
  return native::corrcoef(x, y);
}

Vec unique(const Vec& a) {
  Vec s = a;
  std::sort(s.begin(), s.end(), np_less);
  Vec out;
  for (double v : s) {
    if (out.empty()) {
      out.push_back(v);
      continue;
    }
    const double last = out.back();
    // NaN never equals itself, so repeated NaNs need their own test. 0.0 and -0.0 compare equal
    // and leave one entry.
    if (v == last || (std::isnan(v) && std::isnan(last))) continue;
    out.push_back(v);
  }
  return out;
}

std::vector<std::size_t> argsort(const Vec& a) {
  std::vector<std::size_t> idx(a.size());
  std::iota(idx.begin(), idx.end(), std::size_t{0});
  // Stability keeps ties in input order: {2, 1, 2} gives {1, 0, 2}.
  std::stable_sort(idx.begin(), idx.end(), [&](std::size_t i, std::size_t j) { return np_less(a[i], a[j]); });
  return idx;
}

}  // namespace qcore::npy
