#include "qcore/numerics/vexp.hpp"

#include <cmath>
#include <cstring>

#include "qcore/numerics/vexp_impl.hpp"

namespace qcore::num {

namespace {

using namespace vexp_detail;

struct Exp {
  template <class VD, class VI>
  static inline __attribute__((always_inline)) VD fast(VD x, VD& bad) { return exp_lanes<VD, VI>(x, bad); }
  template <class VD, class VI>
  static inline __attribute__((always_inline)) VD exact(VD x) { return exp_lanes_exact<VD, VI>(x); }
};
struct Log {
  template <class VD, class VI>
  static inline __attribute__((always_inline)) VD fast(VD x, VD& bad) { return log_lanes<VD, VI>(x, bad); }
  template <class VD, class VI>
  static inline __attribute__((always_inline)) VD exact(VD x) { return log_lanes_exact<VD, VI>(x); }
};

// Runs of up to 256 values on the fast path; a run where some value lies
// outside the function's fast range (or is NaN) is done again lane by lane
// exactly.
template <class F, class VD, class VI>
inline __attribute__((always_inline)) void run(const double* x, double* out, std::size_t n) {
  constexpr std::size_t W = sizeof(VD) / sizeof(double);
  std::size_t i = 0;
  while (i + W <= n) {
    const std::size_t end = i + ((n - i) / W * W < 256 ? (n - i) / W * W : 256);
    VD bad = splat<VD>(0.0);
    for (std::size_t j = i; j < end; j += W) store<VD>(out + j, F::template fast<VD, VI>(load<VD>(x + j), bad));
    if (any_bad(bad))
      for (std::size_t j = i; j < end; j += W) store<VD>(out + j, F::template exact<VD, VI>(load<VD>(x + j)));
    i = end;
  }
  while (i < n) {  // the tail, four at a time through a zero-padded vector
    const std::size_t m = n - i < 4 ? n - i : 4;
    double buf[4] = {0.0, 0.0, 0.0, 0.0};
    std::memcpy(buf, x + i, m * sizeof(double));
    store<v4d>(buf, F::template exact<v4d, v4i>(load<v4d>(buf)));
    std::memcpy(out + i, buf, m * sizeof(double));
    i += m;
  }
}

template <class F>
void run_sse2(const double* x, double* out, std::size_t n) { run<F, v4d, v4i>(x, out, n); }
template <class F>
__attribute__((target("avx2"))) void run_avx2(const double* x, double* out, std::size_t n) {
  run<F, v4d, v4i>(x, out, n);
}
template <class F>
__attribute__((target("avx512f"))) void run_avx512(const double* x, double* out, std::size_t n) {
  run<F, v8d, v8i>(x, out, n);
}

using ArrayFn = void (*)(const double*, double*, std::size_t);

template <class F>
ArrayFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &run_avx512<F>;
  if (__builtin_cpu_supports("avx2")) return &run_avx2<F>;
  return &run_sse2<F>;
}

const ArrayFn chosen_exp = widest<Exp>();
const ArrayFn chosen_log = widest<Log>();

template <class F>
bool variant(const char* name, const double* x, double* out, std::size_t n) {
  __builtin_cpu_init();
  if (std::strcmp(name, "sse2") == 0) {
    run_sse2<F>(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx2") == 0 && __builtin_cpu_supports("avx2")) {
    run_avx2<F>(x, out, n);
    return true;
  }
  if (std::strcmp(name, "avx512f") == 0 && __builtin_cpu_supports("avx512f")) {
    run_avx512<F>(x, out, n);
    return true;
  }
  return false;
}

}  // namespace

void exp_array(const double* x, double* out, std::size_t n) { chosen_exp(x, out, n); }
void log_array(const double* x, double* out, std::size_t n) { chosen_log(x, out, n); }

bool exp_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  return variant<Exp>(name, x, out, n);
}
bool log_array_variant(const char* name, const double* x, double* out, std::size_t n) {
  return variant<Log>(name, x, out, n);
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
