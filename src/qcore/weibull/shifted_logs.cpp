/*
 * Forwards shifted-logarithm and sum calls to one of three builds of the same kernel, picked once
 * for the processor. Both kernels come from the same pick; a build can also be requested by name.
 */
#include "qcore/weibull/shifted_logs.hpp"

#include <cstring>

#include "qcore/numerics/isa.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::weibull {

namespace {

#define QCORE_ISA_KERNEL "qcore/weibull/shifted_logs_body.inc"
#include "qcore/numerics/per_isa.inc"

using LogsFn = double (*)(const double*, std::size_t, double, double, double*);
using SumsFn = void (*)(const double*, const double*, std::size_t, double, double, double*, double*, double*);

struct Build {
  LogsFn logs;
  SumsFn sums;
};

constexpr Build kSse2{&isa_base::logs4, &isa_base::sums4}, kAvx2{&isa_avx2::logs4, &isa_avx2::sums4},
    kAvx512{&isa_avx512::logs8, &isa_avx512::sums8};
// Set during static initialization, so initializers in other source files must not rely on it.
const Build chosen = num::widest_of(kSse2, kAvx2, kAvx512);

}  // namespace

double shifted_logs(const double* t, std::size_t n, double g, double offset, double* out) {
  return chosen.logs(t, n, g, offset, out);
}

bool shifted_logs_variant(const char* path, const double* t, std::size_t n, double g, double offset, double* out,
                          double* sum) {
  const Build b = num::named_build(path, kSse2, kAvx2, kAvx512);
  // A null logs pointer marks a build that cannot be used; out and sum are then left unwritten.
  if (!b.logs) return false;
  *sum = b.logs(t, n, g, offset, out);
  return true;
}

// Runs the array kernel on one value with offset 0 and drops the returned sum, so single values
// and arrays share one build.
double shifted_log(double t, double g) {
  double out;
  shifted_logs(&t, 1, g, 0.0, &out);
  return out;
}

void shifted_log_sums(const double* t, const double* y, std::size_t n, double g, double c, double* s1, double* s2,
                      double* sxy) {
  chosen.sums(t, y, n, g, c, s1, s2, sxy);
}

}  // namespace qcore::weibull
