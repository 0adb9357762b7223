#include "qcore/numerics/vexp.hpp"

#include <cmath>
#include <cstring>

// The kernels are compiled once per instruction set: the lane primitives and
// the array loops are included inside a namespace per set, under that set's
// target, so the always-inlined helpers are compiled (and GCC's vector
// operations lowered) for the instructions of the path that runs them.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace qcore::num {

namespace {

namespace isa_base {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/numerics/vexp_array.inc"
}  // namespace isa_base

#pragma GCC push_options
#pragma GCC target("avx2")
namespace isa_avx2 {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/numerics/vexp_array.inc"
}  // namespace isa_avx2
#pragma GCC pop_options

#pragma GCC push_options
#pragma GCC target("avx512f")
namespace isa_avx512 {
#include "qcore/numerics/vexp_body.inc"
#include "qcore/numerics/vexp_array.inc"
}  // namespace isa_avx512
#pragma GCC pop_options

using ArrayFn = void (*)(const double*, double*, std::size_t);

struct Paths {
  ArrayFn exp, log;
};

Paths widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return {&isa_avx512::exp8, &isa_avx512::log8};
  if (__builtin_cpu_supports("avx2")) return {&isa_avx2::exp4, &isa_avx2::log4};
  return {&isa_base::exp4, &isa_base::log4};
}

const Paths chosen = widest();

bool variant(const char* name, bool log, const double* x, double* out, std::size_t n) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) {
    (log ? isa_base::log4 : isa_base::exp4)(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
    (log ? isa_avx2::log4 : isa_avx2::exp4)(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) {
    (log ? isa_avx512::log8 : isa_avx512::exp8)(x, out, n);
    return true;
  }
  return false;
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
