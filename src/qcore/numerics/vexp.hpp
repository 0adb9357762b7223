// Whole-array exponential and logarithm, and accurate sums, for likelihoods that take the
// exponential of every unit's linear predictor on each evaluation (life
// regression, proportional hazards) and add up many terms of one sign.
#pragma once
#include <cmath>
#include <cstddef>

namespace qcore::num {

// out[i] = exp(x[i]) for i < n (out may be x). Arguments in [-708, 709] go
// through a table of 2^(j/16) and a degree-7 polynomial (within 1 ulp of the
// exact value) on the widest vectors the processor has (SSE2, AVX2 or
// AVX-512), with the same operations in the same order on every path, so the
// values are the same to the bit on every x86-64 processor; other arguments
// (overflow to +inf, the subnormal range, underflow to 0, NaN) take the C
// library's exp.
void exp_array(const double* x, double* out, std::size_t n);

// The same by one named code path ("sse2", "avx2", "avx512f"); false, and out
// untouched, where the processor lacks it. For tests that compare the paths.
bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n);

// out[i] = ln x[i] (out may be x). Positive normal numbers go through one
// polynomial (below 1 ulp) on the widest vectors, the same on every path; 0,
// negative, subnormal, infinite and NaN values take the C library's log
// (-inf, NaN, ...).
void log_array(const double* x, double* out, std::size_t n);
bool log_array_variant(const char* name, const double* x, double* out, std::size_t n);

// A running sum that carries its rounding error along (Knuth's two-sum on
// every addition): value() is the exact sum of the terms to within about one
// rounding, whatever their number, signs and magnitudes, so a sum that terms
// enter and later leave again (subtracted) keeps the digits of what remains.
// An infinite or NaN running sum is returned as it is.
struct CompensatedSum {
  double s = 0.0;
  double c = 0.0;
  void add(double x) {
    const double t = s + x;
    const double bp = t - s;
    c += (s - (t - bp)) + (x - bp);
    s = t;
  }
  double value() const { return std::isfinite(s) ? s + c : s; }
  // (this - other) as one value: the two high parts cancel exactly where
  // they are close, so the low parts keep the digits.
  double minus(const CompensatedSum& o) const {
    if (!std::isfinite(s) || !std::isfinite(o.s)) return s - o.s;
    return (s - o.s) + (c - o.c);
  }
};

// sum(a[0..n)) to within about one rounding of the exact sum plus n/64
// roundings of blocks of 64 terms: blocks are added with four accumulators
// (at vector speed) and the block sums by CompensatedSum.
double accurate_sum(const double* a, std::size_t n);

}  // namespace qcore::num
