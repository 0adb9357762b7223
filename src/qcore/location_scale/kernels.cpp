#include "qcore/location_scale/kernels.hpp"

#include <cmath>
#include <cstring>

#include "qcore/location_scale/location_scale.hpp"
#include "qcore/numerics/isa.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::ls {

namespace {

#define QCORE_ISA_KERNEL "qcore/location_scale/kernels_body.inc"
#include "qcore/numerics/per_isa.inc"

using TermsFn = void (*)(Law, bool, const double*, std::size_t, double, double, double, double*);
using DerivFn = void (*)(Law, bool, const double*, std::size_t, double, double, DerivSums&);

struct Build {
  TermsFn terms;
  DerivFn deriv;
};

constexpr Build kSse2{&isa_base::terms4, &isa_base::deriv4}, kAvx2{&isa_avx2::terms4, &isa_avx2::deriv4},
    kAvx512{&isa_avx512::terms8, &isa_avx512::deriv8};
const Build chosen = num::widest_of(kSse2, kAvx2, kAvx512);

}  // namespace

void log_terms(Law law, bool failures, const double* y, std::size_t n, double mu, double s, double ln_s,
               double* out) {
  chosen.terms(law, failures, y, n, mu, s, ln_s, out);
}

void add_derivative_sums(Law law, bool failures, const double* y, std::size_t n, double mu, double s,
                         DerivSums& sums) {
  chosen.deriv(law, failures, y, n, mu, s, sums);
}

bool log_terms_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                       double s, double ln_s, double* out) {
  const Build b = num::named_build(path, kSse2, kAvx2, kAvx512);
  if (!b.terms) return false;
  b.terms(law, failures, y, n, mu, s, ln_s, out);
  return true;
}

bool derivative_sums_variant(const char* path, Law law, bool failures, const double* y, std::size_t n, double mu,
                             double s, DerivSums& sums) {
  const Build b = num::named_build(path, kSse2, kAvx2, kAvx512);
  if (!b.deriv) return false;
  b.deriv(law, failures, y, n, mu, s, sums);
  return true;
}

void log1p_unit_values(const double* x, std::size_t n, double* out) { isa_base::log1p4(x, n, out); }

}  // namespace qcore::ls
