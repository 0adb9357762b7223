#include "qcore/numerics/checks.hpp"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>

namespace qcore::num {

namespace {

// Blocks of this many values are tested without a branch; a failing block
// ends the scan.
constexpr std::size_t kBlock = 1024;

// Whether every a[i] is finite and, when Positive, > 0. Per block, four
// two-lane (SSE2, on every x86-64 processor) accumulators gather x * 0,
// which is NaN exactly for NaN and infinities, and the running minimum.
template <bool Positive>
bool all_within(const double* a, std::size_t n) {
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t end = n - i >= kBlock ? i + kBlock : i + (n - i) / 8 * 8;
    const __m128d zero = _mm_setzero_pd();
    __m128d z0 = zero, z1 = zero, z2 = zero, z3 = zero;
    __m128d m0 = _mm_set1_pd(DBL_MAX), m1 = m0, m2 = m0, m3 = m0;
    for (; i < end; i += 8) {
      const __m128d x0 = _mm_loadu_pd(a + i), x1 = _mm_loadu_pd(a + i + 2);
      const __m128d x2 = _mm_loadu_pd(a + i + 4), x3 = _mm_loadu_pd(a + i + 6);
      z0 = _mm_add_pd(z0, _mm_mul_pd(x0, zero));
      z1 = _mm_add_pd(z1, _mm_mul_pd(x1, zero));
      z2 = _mm_add_pd(z2, _mm_mul_pd(x2, zero));
      z3 = _mm_add_pd(z3, _mm_mul_pd(x3, zero));
      if constexpr (Positive) {
        m0 = _mm_min_pd(m0, x0);
        m1 = _mm_min_pd(m1, x1);
        m2 = _mm_min_pd(m2, x2);
        m3 = _mm_min_pd(m3, x3);
      }
    }
    double z[2], m[2];
    _mm_storeu_pd(z, _mm_add_pd(_mm_add_pd(z0, z1), _mm_add_pd(z2, z3)));
    _mm_storeu_pd(m, _mm_min_pd(_mm_min_pd(m0, m1), _mm_min_pd(m2, m3)));
    if (!(z[0] == 0.0 && z[1] == 0.0)) return false;
    if (Positive && !(m[0] > 0.0 && m[1] > 0.0)) return false;
  }
  for (; i < n; ++i) {
    const double x = a[i];
    if (!std::isfinite(x) || (Positive && !(x > 0.0))) return false;
  }
  return true;
}

}  // namespace

bool all_positive_finite(const double* a, std::size_t n) { return all_within<true>(a, n); }
bool all_finite(const double* a, std::size_t n) { return all_within<false>(a, n); }

}  // namespace qcore::num
