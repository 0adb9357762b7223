// numpy's pairwise summation of terms that are computed on the fly: the sum
// that numpy.add.reduce gives for the array of n terms, with the same blocks
// and the same order of additions, without holding the array. The terms of
// indices [i, i + m) are written by fill(i, m, out) into a buffer of at most
// 128 doubles, block by block in ascending order.
#pragma once
#include <cstddef>

namespace qcore::num {

namespace pairwise_detail {

template <class Fill>
double leaf_sum(std::size_t i0, std::size_t n, Fill& fill) {
  double a[128];
  fill(i0, n, a);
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

template <class Fill>
double pairwise(std::size_t i0, std::size_t n, Fill& fill) {
  if (n <= 128) return leaf_sum(i0, n, fill);
  std::size_t n2 = n / 2;
  n2 -= n2 % 8;
  return pairwise(i0, n2, fill) + pairwise(i0 + n2, n - n2, fill);
}

}  // namespace pairwise_detail

// 0.0 + the pairwise sum of the n terms, as numpy.sum of their array.
template <class Fill>
double pairwise_sum_of(std::size_t n, Fill fill) {
  return 0.0 + pairwise_detail::pairwise(0, n, fill);
}

}  // namespace qcore::num
