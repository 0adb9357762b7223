// The per-unit work of the location-scale likelihood, four units at a time.
//
// exp and log1p are evaluated by polynomials on vectors of four doubles with
// plain IEEE operations (no fused multiply-add), the same operations on the
// SSE2 and AVX2 code paths, so that every x86-64 processor gives the same
// values to the bit. They are within about 2 ulp of the correctly rounded
// functions; arguments outside the polynomials' range (an exponential beyond
// [-708, 709], NaN) go through the C library.
#pragma once
#include <cstddef>

namespace qcore::ls {

enum class Law;

// out[i] = ln f(z_i) - ln_s for failures, ln S(z_i) for censored values,
// z_i = (y_i - mu) / s, for i < n.
void log_terms(Law law, bool failures, const double* y, std::size_t n, double mu, double s, double ln_s,
               double* out);

// Sums over values y of the law's log term l(z) (ln f for failures, ln S for
// censored values, without the -ln s of a failure) and of its derivatives in
// z, z = (y - mu) / s: v = sum l, a = sum l', b = sum z l', c = sum l'',
// d = sum z l'', e = sum z^2 l'', size = sum |l|. Added to what `sums`
// already holds.
struct DerivSums {
  double v = 0.0, a = 0.0, b = 0.0, c = 0.0, d = 0.0, e = 0.0, size = 0.0;
};
void add_derivative_sums(Law law, bool failures, const double* y, std::size_t n, double mu, double s,
                         DerivSums& sums);

// The same by one named code path ("sse2" or "avx2"); false where the
// processor lacks it. For tests that compare the paths.
bool log_terms_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                       double s, double ln_s, double* out);

// exp(x[i]) and log1p(x[i]) by the polynomials above (log1p for x in
// [0, 1] only), for tests of their accuracy.
void exp_values(const double* x, std::size_t n, double* out);
void log1p_unit_values(const double* x, std::size_t n, double* out);

}  // namespace qcore::ls
