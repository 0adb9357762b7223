// The power sums of the Weibull profile likelihood on logarithms of scaled
// times: M_k = sum exp(b l_i) l_i^k for k = 0..3, with l_i <= 0 (times
// divided by the largest one) and b > 0, so every exponential lies in [0, 1].
// M_0 and M_1 give the profile score, M_2 and M_3 its first two derivatives
// and the observed information.
#pragma once
#include <cstddef>

namespace qcore::weibull {

// One pass over l[0..n): m[k] = M_k for k < moments (1 to 4). Terms below
// exp(-708) are taken as 0 (they cannot move a sum that holds a term 1).
// The exponential is one polynomial (error within 2 ulp), evaluated on the
// widest vectors the processor has (SSE2, AVX2 or AVX-512), with the same
// operations and the same order of additions on all: the sums are the same
// to the bit on every x86-64 processor.
void power_sums(const double* l, std::size_t n, double b, int moments, double* m);

// The same by one named code path ("sse2", "avx2", "avx512f"); false, and m
// untouched, where the processor lacks it. For tests that compare the paths.
bool power_sums_variant(const char* name, const double* l, std::size_t n, double b, int moments, double* m);

}  // namespace qcore::weibull
