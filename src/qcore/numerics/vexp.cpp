/*
 * Sends whole-array calls through pairs of function pointers, one pair per instruction set.
 * Ordinary calls use the pair picked once when the program initialises, while the named variants
 * look theirs up on each call. The compensated sum at the end does not depend on that choice.
 */
#include "qcore/numerics/vexp.hpp"

#include <cmath>
#include <cstring>

#include "qcore/numerics/isa.hpp"

#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::num {

namespace {

#define QCORE_ISA_KERNEL "qcore/numerics/vexp_array.inc"
#include "qcore/numerics/per_isa.inc"

using ArrayFn = void (*)(const double*, double*, std::size_t);

struct Paths {
  ArrayFn exp, log;
};

constexpr Paths kSse2{&isa_base::exp4, &isa_base::log4}, kAvx2{&isa_avx2::exp4, &isa_avx2::log4},
    kAvx512{&isa_avx512::exp8, &isa_avx512::log8};
const Paths chosen = widest_of(kSse2, kAvx2, kAvx512);

bool variant(const char* name, bool log, const double* x, double* out, std::size_t n) {
  const Paths p = named_build(name, kSse2, kAvx2, kAvx512);
  // A null pointer marks a name with no usable path, and returning before the call leaves out
  // untouched.
  if (!p.exp) return false;
  (log ? p.log : p.exp)(x, out, n);
  return true;
}

}  // namespace

void exp_array(const double* x, double* out, std::size_t n) { chosen.exp(x, out, n); }
void log_array(const double* x, double* out, std::size_t n) { chosen.log(x, out, n); }

bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  return variant(name, false, x, out, n);
}
bool log_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  return variant(name, true, x, out, n);
}

double accurate_sum(const double* a, std::size_t n) {
  CompensatedSum total;
  std::size_t i = 0;
  // With n = 130, two blocks cover indices 0 to 127 and the last two terms enter total singly.
  for (; i + 64 <= n; i += 64) {
    double acc[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t j = 0; j < 64; j += 4)
      for (int l = 0; l < 4; ++l) acc[l] += a[i + j + l];
    total.add((acc[0] + acc[1]) + (acc[2] + acc[3]));
  }
  for (; i < n; ++i) total.add(a[i]);
  return total.value();
}

}  // namespace qcore::num
