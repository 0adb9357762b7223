// One pass over times less a location g for the three-parameter Weibull
// fit: their logarithms (by the lane logarithm of the numerics kit,
// vexp_body.inc, within 1 ulp; builds for SSE2, AVX2 and AVX-512 that give
// the same digits), with the sums that the profile and the rank regression
// need from the same pass.
#pragma once
#include <cstddef>

namespace qcore::weibull {

// out[i] = ln(t[i] - g) - offset for i < n; returns the sum of ln(t[i] - g).
double shifted_logs(const double* t, std::size_t n, double g, double offset, double* out);

// ln(t - g) of one time, the same value as the lanes above give.
double shifted_log(double t, double g);

// With x_i = ln(t[i] - g) - c: *s1 = sum x_i, *s2 = sum x_i^2 and
// *sxy = sum x_i y[i], for i < n.
void shifted_log_sums(const double* t, const double* y, std::size_t n, double g, double c, double* s1, double* s2,
                      double* sxy);

// shifted_logs by one named build ("sse2", "avx2" or "avx512f"); false
// where the processor lacks it. For tests that compare the builds.
bool shifted_logs_variant(const char* path, const double* t, std::size_t n, double g, double offset, double* out,
                          double* sum);

}  // namespace qcore::weibull
