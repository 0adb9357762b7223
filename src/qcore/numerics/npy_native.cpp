/*
 * Takes logarithms, sorts and correlates contiguous doubles through function pointers kept in one
 * shared table, with a portable path wherever a pointer is null. The table is consulted on each
 * call, so it must be filled before the first call that is meant to use it. Correlation stacks
 * copies of both inputs as two rows of a scratch buffer, centres them, and normalises their 2 x 2
 * product.
 */
#include "qcore/numerics/npy_native.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/numerics/npy.hpp"

namespace qcore::npy::native {

Table table;

void log(const double* in, double* out, std::size_t n) {
  if (n == 0) return;
  if (table.log_loop) {
    char* args[2] = {const_cast<char*>(reinterpret_cast<const char*>(in)), reinterpret_cast<char*>(out)};
    std::intptr_t dims[1] = {static_cast<std::intptr_t>(n)};
    std::intptr_t steps[2] = {sizeof(double), sizeof(double)};
    table.log_loop(args, dims, steps, table.log_data);
    return;
  }
  for (std::size_t i = 0; i < n; ++i) out[i] = std::log(in[i]);
}

std::vector<double> log(const std::vector<double>& a) {
  std::vector<double> out(a.size());
  log(a.data(), out.data(), a.size());
  return out;
}

void sort(double* a, std::size_t n) {
  if (n < 2) return;
  // A non-zero return falls through to std::sort, which then starts from whatever order the buffer
  // was left in.
  if (table.sort_double && table.sort_double(a, static_cast<std::intptr_t>(n), nullptr) == 0) return;
  std::sort(a, a + n);
}

namespace {
// The upper triangle of A A^T for the 2 x n row-major matrix A, as numpy.dot
// computes it for a matrix times its own transpose.
void gram2(const double* a, std::size_t n, double c[4]) {
  enum { RowMajor = 101, Upper = 121, NoTrans = 111 };
  // BLAS refuses a leading dimension of 0 (and prints a complaint); numpy
  // does not call it for empty rows either. The loop below gives zeros.
  if (n == 0) {
    c[0] = c[1] = c[3] = 0.0;
    return;
  }
  if (table.dsyrk64) {
    auto k = static_cast<std::int64_t>(n);
    table.dsyrk64(RowMajor, Upper, NoTrans, 2, k, 1.0, a, k, 0.0, c, 2);
    return;
  }
  // A 32-bit length ends at 2^31 - 1; longer rows go to the scalar loop.
  if (table.dsyrk32 && n <= 0x7fffffffu) {
    int k = static_cast<int>(n);
    table.dsyrk32(RowMajor, Upper, NoTrans, 2, k, 1.0, a, k, 0.0, c, 2);
    return;
  }
  double s00 = 0.0, s01 = 0.0, s11 = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    s00 += a[i] * a[i];
    s01 += a[i] * a[n + i];
    s11 += a[n + i] * a[n + i];
  }
  // c[2], the lower triangle, stays unwritten here; corrcoef reads only c[0], c[1] and c[3].
  c[0] = s00;
  c[1] = s01;
  c[3] = s11;
}
}  // namespace

double corrcoef(const double* x, const double* y, std::size_t n, std::vector<double>& work) {
  work.resize(2 * n);
  double* a = work.data();
  std::copy(x, x + n, a);
  std::copy(y, y + n, a + n);
  const double dn = static_cast<double>(n);
  const double mx = npy::sum(a, n) / dn;
  const double my = npy::sum(a + n, n) / dn;
  for (std::size_t i = 0; i < n; ++i) {
    a[i] -= mx;
    a[n + i] -= my;
  }
  double c[4] = {0.0, 0.0, 0.0, 0.0};
  gram2(a, n, c);
  const double fact = 1.0 / (dn - 1.0);
  const double c01 = c[1] * fact;
  const double s0 = std::sqrt(c[0] * fact);
  const double s1 = std::sqrt(c[3] * fact);
  // A row that centres to all zeros makes this NaN, and NaN passes both clipping tests unchanged.
  double r = (c01 / s0) / s1;
  if (r < -1.0) r = -1.0;
  if (r > 1.0) r = 1.0;
  return r;
}

double corrcoef(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> work;
  return corrcoef(x.data(), y.data(), std::min(x.size(), y.size()), work);
}

}  // namespace qcore::npy::native
