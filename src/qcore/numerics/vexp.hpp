// The exponential of many doubles at once, on the widest vectors the
// processor has (SSE2, AVX2 or AVX-512), for likelihood kernels that take one
// exponential per unit per evaluation.
//
// Each value is within 2 ulp of the correctly rounded exponential (the C
// library's exp is within 1); special values are exact: exp(NaN) is NaN,
// exp(+inf) is +inf, exp(-inf) is 0, arguments above 709.78 give +inf and
// those below -708 go through the C library's exp (gradual underflow). The
// operations are plain IEEE operations on each lane, so every code path gives
// the same values on every x86-64 processor.
#pragma once
#include <cstddef>

namespace qcore::num {

// out[i] = exp(x[i]) for i < n; out may be x.
void exp_array(const double* x, double* out, std::size_t n);

// The same by one named code path ("sse2", "avx2", "avx512f"); false where
// the processor lacks it. For tests that compare the paths.
bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n);

}  // namespace qcore::num
