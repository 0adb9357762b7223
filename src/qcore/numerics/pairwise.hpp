// numpy's pairwise summation (numpy.add.reduce of a contiguous float64 array)
// over terms that are computed block by block instead of read from an array:
// the recursion splits the index range exactly as numpy splits the array, and
// each leaf of at most 128 terms is produced into a small buffer just before
// it is summed. A likelihood summed this way equals numpy's sum of the
// array of its terms, without the array (the terms stay in the cache).
#pragma once
#include <cstddef>

namespace qcore::num {

// numpy's sum of one block of at most 128 values: below 8 in order, else
// eight running sums added pairwise, then the values past the last multiple
// of eight.
inline double pairwise_block(const double* a, std::size_t n) {
  if (n < 8) {
    double res = 0.;
    for (std::size_t i = 0; i < n; ++i) res += a[i];
    return res;
  }
  double r[8];
  for (int j = 0; j < 8; ++j) r[j] = a[j];
  std::size_t i;
  for (i = 8; i < n - (n % 8); i += 8)
    for (int j = 0; j < 8; ++j) r[j] += a[i + j];
  double res = ((r[0] + r[1]) + (r[2] + r[3])) + ((r[4] + r[5]) + (r[6] + r[7]));
  for (; i < n; ++i) res += a[i];
  return res;
}

namespace detail {
template <class Gen>
double pairwise_generated(std::size_t off, std::size_t n, Gen& gen) {
  if (n <= 128) {
    double buf[128];
    gen(off, n, buf);
    return pairwise_block(buf, n);
  }
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise_generated(off, n2, gen) + pairwise_generated(off + n2, n - n2, gen);
}
}  // namespace detail

// The pairwise sum of n terms; gen(offset, count, out) writes the terms
// offset .. offset + count - 1 (count at most 128) to out[0 .. count).
template <class Gen>
double pairwise_sum_of(std::size_t n, Gen&& gen) {
  if (n == 0) return 0.0;
  return detail::pairwise_generated(0, n, gen);
}

}  // namespace qcore::num
