#include "qcore/numerics/vexp.hpp"

#include <cmath>
#include <cstring>

#include "qcore/numerics/vexp_impl.hpp"

namespace qcore::num {

namespace {

using namespace vexp_detail;

// Runs of up to 256 values on the fast path; a run where some value lies
// outside [-708, 709] (or is NaN) is done again lane by lane exactly.
template <class VD, class VI>
inline __attribute__((always_inline)) void run(const double* x, double* out, std::size_t n) {
  constexpr std::size_t W = sizeof(VD) / sizeof(double);
  std::size_t i = 0;
  while (i + W <= n) {
    const std::size_t end = i + ((n - i) / W * W < 256 ? (n - i) / W * W : 256);
    VD bad = splat<VD>(0.0);
    for (std::size_t j = i; j < end; j += W) store<VD>(out + j, exp_lanes<VD, VI>(load<VD>(x + j), bad));
    if (any_bad(bad))
      for (std::size_t j = i; j < end; j += W) store<VD>(out + j, exp_lanes_exact<VD, VI>(load<VD>(x + j)));
    i = end;
  }
  while (i < n) {  // the tail, four at a time through a zero-padded vector
    const std::size_t m = n - i < 4 ? n - i : 4;
    double buf[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(buf, x + i, m * sizeof(double));
    store<v4d>(buf, exp_lanes_exact<v4d, v4i>(load<v4d>(buf)));
    std::memcpy(out + i, buf, m * sizeof(double));
    i += m;
  }
}

void exp_sse2(const double* x, double* out, std::size_t n) { run<v4d, v4i>(x, out, n); }

__attribute__((target("avx2"))) void exp_avx2(const double* x, double* out, std::size_t n) { run<v4d, v4i>(x, out, n); }

__attribute__((target("avx512f"))) void exp_avx512(const double* x, double* out, std::size_t n) {
  run<v8d, v8i>(x, out, n);
}

using ExpFn = void (*)(const double*, double*, std::size_t);

ExpFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &exp_avx512;
  if (__builtin_cpu_supports("avx2")) return &exp_avx2;
  return &exp_sse2;
}

const ExpFn chosen = widest();

}  // namespace

void exp_array(const double* x, double* out, std::size_t n) { chosen(x, out, n); }

bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) {
    exp_sse2(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
    exp_avx2(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) {
    exp_avx512(x, out, n);
    return true;
  }
  return false;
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
