// The per-unit work of the location-scale likelihood, several units at a
// time, on the lane primitives of the numerics kit (vexp_body.inc: the
// exponential and logarithm within 1 ulp, the same operations on every
// instruction set), compiled for SSE2, AVX2 and AVX-512 and chosen by the
// processor; every build gives the same digits.
#pragma once
#include <cstddef>

namespace qcore::ls {

enum class Law;

// out[i] = ln f(z_i) - ln_s for failures, ln S(z_i) for censored values,
// z_i = (y_i - mu) / s, for i < n.
void log_terms(Law law, bool failures, const double* y, std::size_t n, double mu, double s, double ln_s,
               double* out);

// The same by one named build ("sse2", "avx2" or "avx512f"); false where
// the processor lacks it. For tests that compare the builds.
bool log_terms_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                       double s, double ln_s, double* out);

// log1p(x[i]) for x in [0, 1] as the kernels take it (the logarithm of
// 1 + x corrected by the rounding of 1 + x), for tests of its accuracy.
void log1p_unit_values(const double* x, std::size_t n, double* out);

}  // namespace qcore::ls
