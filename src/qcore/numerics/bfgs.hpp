// scipy.optimize.minimize(f, x0, method="BFGS", options=...) without a
// gradient, step for step: the forward-difference gradient with scipy's
// absolute step, MINPACK's line search (DCSRCH, scipy's line_search_wolfe1)
// with the fall-back to line_search_wolfe2 (zoom with cubic and quadratic
// interpolation), the inverse-Hessian update, the gnorm test in the chosen
// norm, maxiter = 200 n by default, and scipy's stops: success (status 0),
// maxiter (1), precision loss when no line search finds a step or the value
// is not finite (2, the point reached is kept), NaN (3).
//
// The vector and matrix products are numpy's: numpy.dot of these small
// float64 arrays calls the BLAS routines ddot, dgemv and dgemm of the library
// numpy is linked against, and the binding layer points the table below at
// those very routines, so the iterates are scipy's to the bit. Without them
// (plain C++ use) portable loops serve, equal to rounding.
#pragma once
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "qcore/numerics/optimize.hpp"

namespace qcore::num {

struct BfgsOptions {
  double gtol = 1e-5;
  double norm = std::numeric_limits<double>::infinity();  // order of the gradient norm (inf: the largest |g_i|)
  std::optional<long long> maxiter;  // absent: 200 * n
  double eps = 1.4901161193847656e-08;  // absolute finite-difference step, sqrt(machine epsilon)
  double xrtol = 0.0;
  double c1 = 1e-4;
  double c2 = 0.9;
  bool return_all = false;
};

struct BfgsResult {
  std::vector<double> x;
  double fun = 0.0;
  std::vector<double> jac;
  std::vector<std::vector<double>> hess_inv;
  long long nfev = 0, njev = 0, nit = 0;
  int status = 0;
  bool success = false;
  std::string message;
  std::vector<std::vector<double>> allvecs;  // with return_all: x0 and every iterate
};

// ValueError "'c1' and 'c2' do not satisfy'0 < c1 < c2 < 1'." as scipy, when
// a line search is reached with such constants. Exceptions of f pass through.
BfgsResult minimize_bfgs(const Objective& f, const std::vector<double>& x0, const BfgsOptions& options = {});

// numpy's BLAS routines (the cblas interface of an ILP64 build, or of an
// LP64 build for the 32-bit forms). Installed by the binding layer.
struct BlasBackend {
  double (*ddot64)(std::int64_t n, const double* x, std::int64_t incx, const double* y, std::int64_t incy) = nullptr;
  void (*dgemv64)(int order, int trans, std::int64_t m, std::int64_t n, double alpha, const double* a,
                  std::int64_t lda, const double* x, std::int64_t incx, double beta, double* y,
                  std::int64_t incy) = nullptr;
  void (*dgemm64)(int order, int transa, int transb, std::int64_t m, std::int64_t n, std::int64_t k, double alpha,
                  const double* a, std::int64_t lda, const double* b, std::int64_t ldb, double beta, double* c,
                  std::int64_t ldc) = nullptr;
  double (*ddot32)(int n, const double* x, int incx, const double* y, int incy) = nullptr;
  void (*dgemv32)(int order, int trans, int m, int n, double alpha, const double* a, int lda, const double* x,
                  int incx, double beta, double* y, int incy) = nullptr;
  void (*dgemm32)(int order, int transa, int transb, int m, int n, int k, double alpha, const double* a, int lda,
                  const double* b, int ldb, double beta, double* c, int ldc) = nullptr;
};
void set_blas_backend(const BlasBackend& backend);

// numpy.dot of two float64 vectors, of a square matrix (row-major) and a
// vector, and of two square matrices, as numpy computes them.
double np_dot(const std::vector<double>& a, const std::vector<double>& b);
std::vector<double> np_matvec(const std::vector<double>& a, const std::vector<double>& x, std::size_t n);
std::vector<double> np_matmul(const std::vector<double>& a, const std::vector<double>& b, std::size_t n);

}  // namespace qcore::num
