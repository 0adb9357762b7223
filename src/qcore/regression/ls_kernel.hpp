// The one-pass kernel of the life regression's likelihood: every unit's
// location from its design row, its standardised residual, and the sum of
// the unit's log-likelihood term, fused so that the data are read once per
// evaluation and the arithmetic runs on the widest vectors the processor has.
#pragma once
#include <cstddef>

namespace qcore::regression {

enum class LsTerm {
  WeibullFailure,   // sum of z - e^z,  z = shape (lt - mu)
  WeibullCensored,  // sum of e^z
  NormalFailure,    // sum of z^2,      z = (lt - mu) / shape
  NormalZ,          // writes z to `z`, returns 0
};

// mu_i = theta[0] + sum_j theta[1 + j] cols[j][i] for i < n. Every lane's
// arithmetic is the same on every code path (SSE2, AVX2, AVX-512), and the
// sums are built in the same order on all of them, so the value is the same
// to the bit on every x86-64 processor. Sums run in blocks of 256 units whose
// partial sums are added with their rounding errors carried.
double ls_pass(LsTerm term, const double* lt, std::size_t n, const double* const* cols, std::size_t k,
               const double* theta, double shape, double* z);

}  // namespace qcore::regression
