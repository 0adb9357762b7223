#include "qcore/regression/ls_kernel.hpp"

#include "qcore/numerics/vexp.hpp"
#include "qcore/numerics/vexp_impl.hpp"

namespace qcore::regression {

namespace {
using namespace qcore::num::vexp_detail;

struct Args {
  const double* lt;
  std::size_t n;
  const double* const* cols;
  std::size_t k;
  const double* b;  // b_1 .. b_k
  double b0, shape;
  double* z;
};

// The terms of the W units from i (W lanes of VD); lanes at or beyond `used`
// are zero in the data and masked to 0 in the result.
// exp of the lanes: the fast form (recording lanes out of range in `bad`) or
// the exact one.
template <class VD, class VI, bool Exact>
inline __attribute__((always_inline)) VD exps(VD x, VD& bad) {
  if constexpr (Exact) return exp_lanes_exact<VD, VI>(x);
  else return exp_lanes<VD, VI>(x, bad);
}

template <class VD, class VI, LsTerm T, bool Exact>
inline __attribute__((always_inline)) VD terms(const Args& a, std::size_t i, unsigned used, VD& bad) {
  constexpr unsigned W = sizeof(VD) / sizeof(double);
  VD m = splat<VD>(0.0), y;
  if (used == W) {
    for (std::size_t j = 0; j < a.k; ++j) m += splat<VD>(a.b[j]) * load<VD>(a.cols[j] + i);
    y = load<VD>(a.lt + i);
  } else {
    for (std::size_t j = 0; j < a.k; ++j) {
      VD g = splat<VD>(0.0);
      for (unsigned l = 0; l < used; ++l) g[l] = a.cols[j][i + l];
      m += splat<VD>(a.b[j]) * g;
    }
    y = splat<VD>(0.0);
    for (unsigned l = 0; l < used; ++l) y[l] = a.lt[i + l];
  }
  m = splat<VD>(a.b0) + m;
  VD t;
  if constexpr (T == LsTerm::WeibullFailure) {
    const VD zz = splat<VD>(a.shape) * (y - m);
    t = zz - exps<VD, VI, Exact>(zz, bad);
  } else if constexpr (T == LsTerm::WeibullCensored) {
    t = exps<VD, VI, Exact>(splat<VD>(a.shape) * (y - m), bad);
  } else if constexpr (T == LsTerm::NormalFailure) {
    const VD zz = (y - m) / splat<VD>(a.shape);
    t = zz * zz;
  } else {
    const VD zz = (y - m) / splat<VD>(a.shape);
    for (unsigned l = 0; l < used; ++l) a.z[i + l] = zz[l];
    t = splat<VD>(0.0);
  }
  if (used != W)
    for (unsigned l = used; l < W; ++l) t[l] = 0.0;
  return t;
}

inline double hsum(v4d v) { return (v[0] + v[1]) + (v[2] + v[3]); }

constexpr std::size_t kBlock = 256;  // units per compensated partial sum

// The last n mod 8 units, four lanes at a time, into acc0 (exactly).
template <LsTerm T>
inline __attribute__((always_inline)) void finish(const Args& a, std::size_t i, v4d& acc0) {
  v4d unused = splat<v4d>(0.0);
  for (; i < a.n; i += 4) {
    const unsigned used = a.n - i < 4 ? static_cast<unsigned>(a.n - i) : 4u;
    acc0 += terms<v4d, v4i, T, true>(a, i, used, unused);
  }
}

// The end of the block of whole steps of 8 units that starts at i.
inline std::size_t block_end(std::size_t i, std::size_t n) {
  const std::size_t whole = (n - i) / 8 * 8;
  return i + (whole < kBlock ? whole : kBlock);
}

// Four lanes: acc0 takes units 8j..8j+3 and acc1 units 8j+4..8j+7.
template <LsTerm T, bool Exact>
inline __attribute__((always_inline)) double block4(const Args& a, std::size_t i, std::size_t end, v4d& bad) {
  v4d acc0 = splat<v4d>(0.0), acc1 = splat<v4d>(0.0);
  for (; i < end; i += 8) {
    acc0 += terms<v4d, v4i, T, Exact>(a, i, 4, bad);
    acc1 += terms<v4d, v4i, T, Exact>(a, i + 4, 4, bad);
  }
  return hsum(acc0 + acc1);
}

template <LsTerm T>
inline __attribute__((always_inline)) double sum4(const Args& a) {
  num::CompensatedSum total;
  std::size_t i = 0;
  while (i + 8 <= a.n) {
    const std::size_t end = block_end(i, a.n);
    v4d bad = splat<v4d>(0.0);
    double s = block4<T, false>(a, i, end, bad);
    if (any_bad(bad)) s = block4<T, true>(a, i, end, bad);
    total.add(s);
    i = end;
  }
  v4d acc0 = splat<v4d>(0.0);
  finish<T>(a, i, acc0);
  total.add(hsum(acc0));
  return total.value();
}

// Eight lanes: lanes 0-3 are acc0 of the four-lane form and lanes 4-7 acc1.
template <LsTerm T, bool Exact>
inline __attribute__((always_inline)) double block8(const Args& a, std::size_t i, std::size_t end, v8d& bad) {
  v8d acc = splat<v8d>(0.0);
  for (; i < end; i += 8) acc += terms<v8d, v8i, T, Exact>(a, i, 8, bad);
  v4d lo, hi;
  std::memcpy(&lo, &acc, sizeof lo);
  std::memcpy(&hi, reinterpret_cast<const char*>(&acc) + sizeof lo, sizeof hi);
  return hsum(lo + hi);
}

template <LsTerm T>
inline __attribute__((always_inline)) double sum8(const Args& a) {
  num::CompensatedSum total;
  std::size_t i = 0;
  while (i + 8 <= a.n) {
    const std::size_t end = block_end(i, a.n);
    v8d bad = splat<v8d>(0.0);
    double s = block8<T, false>(a, i, end, bad);
    if (any_bad(bad)) s = block8<T, true>(a, i, end, bad);
    total.add(s);
    i = end;
  }
  v4d acc0 = splat<v4d>(0.0);
  finish<T>(a, i, acc0);
  total.add(hsum(acc0));
  return total.value();
}

template <template <LsTerm> class Body>
inline __attribute__((always_inline)) double by_term(LsTerm t, const Args& a) {
  switch (t) {
    case LsTerm::WeibullFailure: return Body<LsTerm::WeibullFailure>::run(a);
    case LsTerm::WeibullCensored: return Body<LsTerm::WeibullCensored>::run(a);
    case LsTerm::NormalFailure: return Body<LsTerm::NormalFailure>::run(a);
    default: return Body<LsTerm::NormalZ>::run(a);
  }
}

template <LsTerm T>
struct Four {
  static inline __attribute__((always_inline)) double run(const Args& a) { return sum4<T>(a); }
};
template <LsTerm T>
struct Eight {
  static inline __attribute__((always_inline)) double run(const Args& a) { return sum8<T>(a); }
};

double pass_sse2(LsTerm t, const Args& a) { return by_term<Four>(t, a); }
__attribute__((target("avx2"))) double pass_avx2(LsTerm t, const Args& a) { return by_term<Four>(t, a); }
__attribute__((target("avx512f"))) double pass_avx512(LsTerm t, const Args& a) { return by_term<Eight>(t, a); }

using PassFn = double (*)(LsTerm, const Args&);
PassFn widest() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f")) return &pass_avx512;
  if (__builtin_cpu_supports("avx2")) return &pass_avx2;
  return &pass_sse2;
}
const PassFn chosen = widest();

}  // namespace

double ls_pass(LsTerm term, const double* lt, std::size_t n, const double* const* cols, std::size_t k,
               const double* theta, double shape, double* z) {
  const Args a{lt, n, cols, k, theta + 1, theta[0], shape, z};
  return chosen(term, a);
}

}  // namespace qcore::regression
