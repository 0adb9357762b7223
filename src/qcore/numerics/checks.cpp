#include "qcore/numerics/checks.hpp"

#include <emmintrin.h>

#include <cfloat>
#include <cmath>

namespace qcore::num {

namespace {
// Blocks of this many values are tested without a branch; a failing block
// ends the scan.
constexpr std::size_t kBlock = 1024;
}  // namespace

// Four two-lane (SSE2, on every x86-64 processor) masks gather the
// comparisons of a block; NaN compares false both ways.
bool all_within(const double* a, std::size_t n, double lo, double hi) {
  const __m128d vlo = _mm_set1_pd(lo), vhi = _mm_set1_pd(hi);
  std::size_t i = 0;
  while (i + 8 <= n) {
    const std::size_t end = n - i >= kBlock ? i + kBlock : i + (n - i) / 8 * 8;
    const __m128d all = _mm_castsi128_pd(_mm_set1_epi32(-1));
    __m128d k0 = all, k1 = all, k2 = all, k3 = all;
    for (; i < end; i += 8) {
      const __m128d x0 = _mm_loadu_pd(a + i), x1 = _mm_loadu_pd(a + i + 2);
      const __m128d x2 = _mm_loadu_pd(a + i + 4), x3 = _mm_loadu_pd(a + i + 6);
      k0 = _mm_and_pd(k0, _mm_and_pd(_mm_cmpgt_pd(x0, vlo), _mm_cmple_pd(x0, vhi)));
      k1 = _mm_and_pd(k1, _mm_and_pd(_mm_cmpgt_pd(x1, vlo), _mm_cmple_pd(x1, vhi)));
      k2 = _mm_and_pd(k2, _mm_and_pd(_mm_cmpgt_pd(x2, vlo), _mm_cmple_pd(x2, vhi)));
      k3 = _mm_and_pd(k3, _mm_and_pd(_mm_cmpgt_pd(x3, vlo), _mm_cmple_pd(x3, vhi)));
    }
    if (_mm_movemask_pd(_mm_and_pd(_mm_and_pd(k0, k1), _mm_and_pd(k2, k3))) != 3) return false;
  }
  for (; i < n; ++i)
    if (!(a[i] > lo && a[i] <= hi)) return false;
  return true;
}

bool all_positive_finite(const double* a, std::size_t n) { return all_within(a, n, 0.0, DBL_MAX); }

bool all_finite(const double* a, std::size_t n) { return all_within(a, n, -HUGE_VAL, DBL_MAX); }

}  // namespace qcore::num
