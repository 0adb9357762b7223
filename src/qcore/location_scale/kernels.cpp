/*
 * Sends the per-unit log terms to one of several builds of a single kernel body, through a
 * function pointer set once at static initialization, so a call does no processor test.
 */
#include "qcore/location_scale/kernels.hpp"

#include <cmath>
#include <cstring>

#include "qcore/location_scale/location_scale.hpp"
#include "qcore/numerics/isa.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::ls {

namespace {

// Must be defined before the include, which builds this body under isa_base, isa_avx2 and
// isa_avx512.
#define QCORE_ISA_KERNEL "qcore/location_scale/kernels_body.inc"
#include "qcore/numerics/per_isa.inc"

using TermsFn = void (*)(Law, bool, const double*, std::size_t, double, double, double, double*);

constexpr TermsFn kSse2 = &isa_base::terms4, kAvx2 = &isa_avx2::terms4, kAvx512 = &isa_avx512::terms8;
const TermsFn chosen = num::widest_of(kSse2, kAvx2, kAvx512);

}  // namespace

void log_terms(Law law, bool failures, const double* y, std::size_t n, double mu, double s, double ln_s,
               double* out) {
  chosen(law, failures, y, n, mu, s, ln_s, out);
}

bool log_terms_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                       double s, double ln_s, double* out) {
  const TermsFn f = num::named_build(path, kSse2, kAvx2, kAvx512);
  // On a null pointer, out is left unwritten.
  if (!f) return false;
  f(law, failures, y, n, mu, s, ln_s, out);
  return true;
}

// Runs the baseline build whatever the processor, bypassing the chosen pointer.
void log1p_unit_values(const double* x, std::size_t n, double* out) { isa_base::log1p4(x, n, out); }

}  // namespace qcore::ls
