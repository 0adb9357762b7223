#include "qcore/weibull/shifted_logs.hpp"

#include <cstring>

#include "qcore/numerics/vec4_math.hpp"

namespace qcore::weibull {

namespace {

namespace v4 = num::v4;

#define QCORE_INLINE inline __attribute__((always_inline))

// Four times from t + i, the missing ones of a short tail taken as the first.
QCORE_INLINE v4::vd load_tail(const double* t, std::size_t i, std::size_t n) {
  double buf[4] = {t[i], t[i], t[i], t[i]};
  for (std::size_t j = 0; j < 4 && i + j < n; ++j) buf[j] = t[i + j];
  return v4::load(buf);
}

QCORE_INLINE double logs_body(const double* t, std::size_t n, double g, double offset, double* out) {
  const v4::vd vg = v4::splat(g), vo = v4::splat(offset);
  v4::vd acc0 = v4::splat(0.0), acc1 = v4::splat(0.0);
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const v4::vd a = v4::log(v4::load(t + i) - vg), b = v4::log(v4::load(t + i + 4) - vg);
    acc0 += a;
    acc1 += b;
    v4::store(out + i, a - vo);
    v4::store(out + i + 4, b - vo);
  }
  for (; i < n; i += 4) {
    const std::size_t m = n - i < 4 ? n - i : 4;
    const v4::vd a = v4::log(load_tail(t, i, n) - vg);
    acc0 += (v4::vd)((v4::vi)a & v4::first_lanes(m));
    double buf[4];
    v4::store(buf, a - vo);
    for (std::size_t j = 0; j < m; ++j) out[i + j] = buf[j];
  }
  return v4::hsum(acc0 + acc1);
}

QCORE_INLINE void sums_body(const double* t, const double* y, std::size_t n, double g, double c, double* s1,
                            double* s2, double* sxy) {
  const v4::vd vg = v4::splat(g), vc = v4::splat(c);
  v4::vd a1 = v4::splat(0.0), a2 = a1, a3 = a1;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    const v4::vd x = v4::log(v4::load(t + i) - vg) - vc;
    a1 += x;
    a2 += x * x;
    a3 += x * v4::load(y + i);
  }
  if (i < n) {
    const std::size_t m = n - i;
    const v4::vi used = v4::first_lanes(m);
    const v4::vd x = (v4::vd)((v4::vi)(v4::log(load_tail(t, i, n) - vg) - vc) & used);
    a1 += x;
    a2 += x * x;
    a3 += x * (v4::vd)((v4::vi)load_tail(y, i, n) & used);
  }
  *s1 = v4::hsum(a1);
  *s2 = v4::hsum(a2);
  *sxy = v4::hsum(a3);
}

double logs_sse2(const double* t, std::size_t n, double g, double o, double* out) {
  return logs_body(t, n, g, o, out);
}
__attribute__((target("avx2"))) double logs_avx2(const double* t, std::size_t n, double g, double o, double* out) {
  return logs_body(t, n, g, o, out);
}
void sums_sse2(const double* t, const double* y, std::size_t n, double g, double c, double* s1, double* s2,
               double* sxy) {
  sums_body(t, y, n, g, c, s1, s2, sxy);
}
__attribute__((target("avx2"))) void sums_avx2(const double* t, const double* y, std::size_t n, double g, double c,
                                               double* s1, double* s2, double* sxy) {
  sums_body(t, y, n, g, c, s1, s2, sxy);
}

bool have_avx2() {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}
const bool kAvx2 = have_avx2();

}  // namespace

double shifted_logs(const double* t, std::size_t n, double g, double offset, double* out) {
  return kAvx2 ? logs_avx2(t, n, g, offset, out) : logs_sse2(t, n, g, offset, out);
}

bool shifted_logs_variant(const char* path, const double* t, std::size_t n, double g, double offset, double* out,
                          double* sum) {
  if (std::strcmp(path, "sse2") == 0) {
    *sum = logs_sse2(t, n, g, offset, out);
    return true;
  }
  if (std::strcmp(path, "avx2") == 0 && kAvx2) {
    *sum = logs_avx2(t, n, g, offset, out);
    return true;
  }
  return false;
}

double shifted_log(double t, double g) {
  double out;
  shifted_logs(&t, 1, g, 0.0, &out);
  return out;
}

void shifted_log_sums(const double* t, const double* y, std::size_t n, double g, double c, double* s1, double* s2,
                      double* sxy) {
  if (kAvx2) sums_avx2(t, y, n, g, c, s1, s2, sxy);
  else sums_sse2(t, y, n, g, c, s1, s2, sxy);
}

}  // namespace qcore::weibull
