#include "qcore/gamma/gamma.hpp"

#include <algorithm>
#include <array>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include <immintrin.h>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/bits.hpp"
#include "qcore/numerics/fsum.hpp"
#include "qcore/numerics/curvature_steps.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::gamma {

namespace {

// ---- one pass over the exact times: their sum and the sum of their logs ----
//
// A positive normal double is m * 2^e with m in [1, 2), so the sum of the
// logarithms of n such values is ln(prod m) + (sum e) ln 2. The values are
// dealt to 16 lanes (value j to lane j mod 16); each lane multiplies its
// mantissas and adds its biased exponents, and every 64 values per lane its
// product (below 2^64) is brought back into [1, 2), the product's exponent
// moving to the lane's count. That is a multiply and a few bit operations per
// value in place of a logarithm, and no less accurate: the product's rounding
// adds about sqrt(n) ulps of relative error, a few times 1e-14 absolute on the
// sum of logarithms. The sum of the values is kept per lane in blocks of 64.
// The lanes are the same whichever instruction set runs them (AVX2 or plain
// C++), so the result is the same on every x86-64 machine.
constexpr std::size_t kLanes = 16;
constexpr std::size_t kPerBlock = 64;  // values per lane between renormalisations
constexpr std::uint64_t kMantissa = 0x000fffffffffffffULL;
constexpr std::uint64_t kOneBits = 0x3ff0000000000000ULL;
constexpr double kLn2 = 0.6931471805599453;

struct LaneState {
  double prod[kLanes];
  double total[kLanes];
  double least[kLanes];
  std::uint64_t expo[kLanes];
};

using num::bits_of;
using num::double_of;

void lanes_generic(const double* t, std::size_t full, LaneState& st) {
  for (std::size_t l = 0; l < kLanes; ++l) {
    st.prod[l] = 1.0;
    st.total[l] = 0.0;
    st.least[l] = DBL_MAX;
    st.expo[l] = 0;
  }
  std::size_t i = 0;
  while (i < full) {
    const std::size_t stop = std::min(full, i + kPerBlock * kLanes);
    double part[kLanes] = {};
    for (; i < stop; i += kLanes)
      for (std::size_t l = 0; l < kLanes; ++l) {
        const double x = t[i + l];
        if (!(x >= st.least[l])) st.least[l] = x;
        part[l] += x;
        const std::uint64_t b = bits_of(x);
        st.expo[l] += b >> 52;
        st.prod[l] *= double_of((b & kMantissa) | kOneBits);
      }
    for (std::size_t l = 0; l < kLanes; ++l) {
      st.total[l] += part[l];
      const std::uint64_t b = bits_of(st.prod[l]);
      st.expo[l] += (b >> 52) - 1023;
      st.prod[l] = double_of((b & kMantissa) | kOneBits);
    }
  }
}

// The same lanes in registers: W doubles per register, kLanes / W registers.
#define QCORE_GAMMA_LANES(NAME, TARGET, W, VD, VI, LOAD, STORE, STOREI, SET1, SET1I, ZERO, ZEROI, MIN, ADD, MUL,   \
                          ADDI, SUBI, SRLI, AND, OR, CASTI, CASTD)                                                    \
  __attribute__((target(TARGET))) void NAME(const double* t, std::size_t full, LaneState& st) {                    \
    constexpr int R = kLanes / W;                                                                                    \
    const VI mant = SET1I(static_cast<long long>(kMantissa)), one = SET1I(static_cast<long long>(kOneBits));         \
    const VI bias = SET1I(1023);                                                                                     \
    VD prod[R], total[R], least[R];                                                                                  \
    VI expo[R];                                                                                                      \
    for (int r = 0; r < R; ++r) {                                                                                    \
      prod[r] = SET1(1.0);                                                                                           \
      total[r] = ZERO();                                                                                             \
      least[r] = SET1(DBL_MAX);                                                                                      \
      expo[r] = ZEROI();                                                                                             \
    }                                                                                                                \
    std::size_t i = 0;                                                                                               \
    while (i < full) {                                                                                               \
      const std::size_t stop = std::min(full, i + kPerBlock * kLanes);                                               \
      VD part[R];                                                                                                    \
      for (int r = 0; r < R; ++r) part[r] = ZERO();                                                                  \
      for (; i < stop; i += kLanes) {                                                                                \
        _Pragma("GCC unroll 4") for (int r = 0; r < R; ++r) {                                                       \
          const VD x = LOAD(t + i + W * r);                                                                          \
          least[r] = MIN(least[r], x);                                                                               \
          part[r] = ADD(part[r], x);                                                                                 \
          const VI b = CASTI(x);                                                                                     \
          expo[r] = ADDI(expo[r], SRLI(b, 52));                                                                      \
          prod[r] = MUL(prod[r], CASTD(OR(AND(b, mant), one)));                                                      \
        }                                                                                                            \
      }                                                                                                              \
      for (int r = 0; r < R; ++r) {                                                                                  \
        total[r] = ADD(total[r], part[r]);                                                                           \
        const VI b = CASTI(prod[r]);                                                                                 \
        expo[r] = ADDI(expo[r], SUBI(SRLI(b, 52), bias));                                                            \
        prod[r] = CASTD(OR(AND(b, mant), one));                                                                      \
      }                                                                                                              \
    }                                                                                                                \
    for (int r = 0; r < R; ++r) {                                                                                    \
      STORE(st.prod + W * r, prod[r]);                                                                               \
      STORE(st.total + W * r, total[r]);                                                                             \
      STORE(st.least + W * r, least[r]);                                                                             \
      STOREI(st.expo + W * r, expo[r]);                                                                              \
    }                                                                                                                \
  }

#define QCORE_STORE256I(p, v) _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v)
QCORE_GAMMA_LANES(lanes_avx2, "avx2", 4, __m256d, __m256i, _mm256_loadu_pd, _mm256_storeu_pd, QCORE_STORE256I,
                  _mm256_set1_pd, _mm256_set1_epi64x, _mm256_setzero_pd, _mm256_setzero_si256, _mm256_min_pd,
                  _mm256_add_pd, _mm256_mul_pd, _mm256_add_epi64, _mm256_sub_epi64, _mm256_srli_epi64,
                  _mm256_and_si256, _mm256_or_si256, _mm256_castpd_si256, _mm256_castsi256_pd)
#undef QCORE_STORE256I
#undef QCORE_GAMMA_LANES

using LanesFn = void (*)(const double*, std::size_t, LaneState&);
LanesFn pick_lanes() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return lanes_avx2;
  return lanes_generic;
}

// False (and nothing written) when a value is not a positive normal finite
// double, or the sum overflows; the caller then takes the plain formulas.
bool fast_sums(const double* t, std::size_t n, double* sum, double* sum_ln) {
  static const LanesFn lanes = pick_lanes();
  const std::size_t full = n - n % kLanes;
  LaneState st;
  lanes(t, full, st);
  // A NaN leaves the minimum alone in the vector forms but not the sum.
  double s = 0.0, ln_prod = 0.0, least = DBL_MAX;
  std::uint64_t e = 0;
  for (std::size_t l = 0; l < kLanes; ++l) {
    s += st.total[l];
    ln_prod += std::log(st.prod[l]);
    e += st.expo[l];
    if (!(st.least[l] >= least)) least = st.least[l];
  }
  e -= 1023 * static_cast<std::uint64_t>(full);
  for (std::size_t j = full; j < n; ++j) {
    if (!(t[j] >= least)) least = t[j];
    s += t[j];
    ln_prod += std::log(t[j]);
  }
  if (!(least >= DBL_MIN) || !(s <= DBL_MAX)) return false;
  *sum = s;
  // The exponent count wraps around in unsigned arithmetic; as a signed
  // number it is exact.
  *sum_ln = static_cast<double>(static_cast<std::int64_t>(e)) * kLn2 + ln_prod;
  return true;
}

bool all_equal(const double* t, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (!(t[i] == t[0])) return false;
  return true;
}

}  // namespace

void exact_sums(const double* t, std::size_t n, double* sum, double* sum_ln) {
  if (fast_sums(t, n, sum, sum_ln)) return;
  *sum = npy::sum(t, n);
  std::vector<double> logs(n);
  npy::native::log(t, logs.data(), n);
  *sum_ln = npy::sum(logs);
}

namespace {
// The censored part of a sample: distinct values and their counts.
void add_censored(Sample& s, const double* c, std::size_t nc) {
  s.n_c = nc;
  std::vector<double> sorted(c, c + nc);
  std::sort(sorted.begin(), sorted.end(), [](double a, double b) {
    // NaN last, so that equal values stay together.
    return a < b || (!std::isnan(a) && std::isnan(b));
  });
  for (std::size_t i = 0; i < nc; ++i) {
    const double x = sorted[i];
    if (i > 0 && (x == sorted[i - 1] || (std::isnan(x) && std::isnan(sorted[i - 1])))) {
      s.c_count.back() += 1.0;
    } else {
      s.c_distinct.push_back(x);
      s.c_count.push_back(1.0);
    }
  }
}

bool positive_finite(double v) { return v > 0.0 && v <= DBL_MAX; }
}  // namespace

namespace {
// ln(mean) - mean(ln t) from the sums, where it is at least 1e-3; below, where
// it is the small difference of two numbers of the size of ln t (and their
// rounding would decide the shape), from the times themselves: with
// u = t / mean - 1 it is mean(u - log1p(u)) - mean(u), each term of its own
// size. One more pass, only for times that scatter that little.
// A mean below the normal doubles (times of a few units of the smallest
// double) would keep only a digit or two: the mean and the times are then
// read in the unit 2^-1021 (a scaling that changes no digit), and the
// logarithm of that unit added back.
double spread_of(const double* t, std::size_t n, double sum, double sum_ln) {
  const double dn = static_cast<double>(n);
  const double unit = sum / dn < DBL_MIN ? 0x1p-1021 : 1.0;
  const double xbar = sum / unit / dn;
  const double coarse = unit == 1.0 ? std::log(xbar) - sum_ln / dn : std::log(xbar) + std::log(unit) - sum_ln / dn;
  if (!(coarse < 1e-3) || !std::isfinite(xbar)) return coarse;
  double curve = 0.0, linear = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double u = (t[i] / unit - xbar) / xbar;
    curve += u - std::log1p(u);
    linear += u;
  }
  return curve / dn - linear / dn;
}
}  // namespace

Sample sample(const double* f, std::size_t nf, const double* c, std::size_t nc) {
  Sample s;
  s.n_f = static_cast<double>(nf);
  exact_sums(f, nf, &s.sum_f, &s.sum_ln_f);
  s.f_all_equal = all_equal(f, nf);
  if (s.f_all_equal && nf > 0) s.f_equal_time = f[0];
  s.spread = spread_of(f, nf, s.sum_f, s.sum_ln_f);
  add_censored(s, c, nc);
  return s;
}

void validate(const double* f, std::size_t nf, const double* c, std::size_t nc) {
  if (nf < 2) throw Refusal::unformatted("estimate.brastel.gamma_fit_needs_at");
  if (!std::all_of(f, f + nf, positive_finite) || !std::all_of(c, c + nc, positive_finite))
    throw Refusal::unformatted("estimate.brastel.all_times_must_be");
}

namespace {
// The censored terms, added to ll.
double add_censored_terms(double ll, double k, double theta, const Sample& s) {
  num::count_pass();
  if (s.n_c == 0) return ll;
  for (std::size_t j = 0; j < s.c_distinct.size(); ++j) {
    s.check.poll();
    ll += s.c_count[j] * std::log(py::max(sf::gammaincc(k, s.c_distinct[j] / theta), 1e-300));
  }
  return ll;
}

// The log-likelihood plus the sum of ln t over the exact times (a constant),
// written about a reference scale theta_ref so that no large terms cancel:
//   n k (mean ln t - ln theta_ref - ln(theta / theta_ref)) - sum t / theta
//   - n ln Gamma(k) + censored terms.
// In the plain form (k - 1) sum ln t and n k ln theta, each some n k ln theta
// in size, cancel to a value of some n k, and their rounding swamps the
// differences the Hessian and the search's stopping test look at; here every
// term is of the size of the value, and ln(theta / theta_ref) is exact to
// rounding of itself near theta_ref. The maximiser is the same.
class Centred {
 public:
  Centred(const Sample& s, double theta_ref)
      : s_(s), theta_ref_(theta_ref), d_ref_(s.n_f > 0.0 ? s.sum_ln_f / s.n_f - std::log(theta_ref) : 0.0) {}
  double theta_ref() const { return theta_ref_; }

  // ln_ratio = ln(theta / theta_ref), given by the caller when it has it.
  // The terms are summed exactly (TermSum), so that the value's rounding
  // does not grow with the number of distinct censored values.
  double at(double k, double theta, double ln_ratio) const {
    num::count_pass();
    TermSum sum;
    if (s_.n_f > 0.0) {
      sum.add(s_.n_f * k * (d_ref_ - ln_ratio));
      sum.add(-(s_.sum_f / theta));
      sum.add(-(s_.n_f * sf::gammaln(k)));
    }
    for (std::size_t j = 0; j < s_.c_distinct.size(); ++j) {
      s_.check.poll();
      sum.add(s_.c_count[j] * std::log(py::max(sf::gammaincc(k, s_.c_distinct[j] / theta), 1e-300)));
    }
    return sum.value();
  }
  double operator()(double k, double theta) const {
    return at(k, theta, sf::log1p((theta - theta_ref_) / theta_ref_));
  }
  // -at(k, theta, ln_ratio) with its gradient and Hessian in (k, ln theta),
  // in one pass over the distinct censored values, for Newton's steps. The
  // failures' terms have closed-form derivatives; a censored value x adds
  // c ln Q(k, u), u = x / theta, whose derivatives in ln theta are closed
  // too (with phi = u^k e^-u / Gamma(k): d ln Q = phi / Q, d2 ln Q =
  // -(phi/Q)(k - u) - (phi/Q)^2), while those in k come from Q at k +- h
  // (central differences, h = 1e-4 k). Where Q is floored at 1e-300 the
  // term has no slope.
  num::Taylor2 negll_taylor(double k, double ln_theta, double ln_ratio) const {
    num::Taylor2 t;
    const double theta = std::exp(ln_theta);
    if (!(k > 1e-9) || !(theta > 0.0) || !std::isfinite(theta)) {
      t.f = std::numeric_limits<double>::infinity();
      return t;
    }
    num::count_pass();
    const double n = s_.n_f;
    const double psi = sf::digamma(k), lg = sf::gammaln(k);
    const double hk = 1e-4 * k;
    const double trigamma = (sf::digamma(k + hk) - sf::digamma(k - hk)) / (2.0 * hk);
    double f = 0.0, g0 = 0.0, g1 = 0.0, h00 = 0.0, h01 = 0.0, h11 = 0.0, scale = 0.0;
    if (n > 0.0) {
      const double a = n * k * (d_ref_ - ln_ratio), b = s_.sum_f / theta, c = n * lg;
      f = a - b - c;
      g0 = n * (d_ref_ - ln_ratio) - n * psi;
      g1 = -n * k + b;
      h00 = -n * trigamma;
      h01 = -n;
      h11 = -b;
      scale = std::fabs(a) + std::fabs(b) + std::fabs(c);
    }
    for (std::size_t j = 0; j < s_.c_distinct.size(); ++j) {
      s_.check.poll();
      const double w = s_.c_count[j], u = s_.c_distinct[j] / theta;
      const double q0 = sf::gammaincc(k, u);
      if (!(q0 > 1e-300)) {
        const double l = std::log(1e-300);
        f += w * l;
        scale += w * std::fabs(l);
        continue;
      }
      const double l0 = std::log(q0);
      const double lp = std::log(py::max(sf::gammaincc(k + hk, u), 1e-300));
      const double lm = std::log(py::max(sf::gammaincc(k - hk, u), 1e-300));
      const double lk = (lp - lm) / (2.0 * hk), lkk = (lp - 2.0 * l0 + lm) / (hk * hk);
      const double r = std::exp(k * std::log(u) - u - lg - l0);  // phi / Q
      f += w * l0;
      scale += w * std::fabs(l0);
      g0 += w * lk;
      g1 += w * r;
      h00 += w * lkk;
      h01 += w * (r * (std::log(u) - psi) - r * lk);
      h11 += w * (-r * (k - u) - r * r);
    }
    t.f = -f;
    t.g[0] = -g0;
    t.g[1] = -g1;
    t.h[0] = -h00;
    t.h[1] = -h01;
    t.h[2] = -h11;
    t.scale = scale;
    return t;
  }

 private:
  const Sample& s_;
  double theta_ref_, d_ref_;
};
}  // namespace

double loglik(double k, double theta, const Sample& s) {
  double ll = 0.0;
  if (s.n_f > 0.0) ll = (k - 1.0) * s.sum_ln_f - s.sum_f / theta - s.n_f * (sf::gammaln(k) + k * std::log(theta));
  return add_censored_terms(ll, k, theta, s);
}

std::pair<double, double> fit_complete(double n, double sum_f, double sum_ln_f, bool equal, double spread) {
  const double xbar = sum_f / n;
  const double s = std::isnan(spread) ? std::log(xbar) - sum_ln_f / n : spread;
  if (equal || s <= 0.0) throw Refusal::unformatted("estimate.brastel.times_are_all_identical");
  auto g = [s](double k) { return std::log(k) - sf::digamma(k) - s; };
  // The stated bracket [1e-6, 10000] holds the root unless the times scatter
  // so little that s <= about 5e-5; the search then goes on above 10000, as
  // far as kMaxShape (ln k - digamma(k) falls steadily, so the sign at the
  // bracket's end says on which side the root lies).
  if (g(10000.0) > 0.0) {
    // There ln k - digamma(k) is a difference of two numbers near ln k that
    // rounding would decide; its asymptotic series is exact to rounding for
    // k >= 10000 (the first term left out is below 1e-30 of the sum).
    auto g_far = [s](double k) {
      const double r = 1.0 / (k * k);
      return 0.5 / k + r * (1.0 / 12.0 - r * (1.0 / 120.0 - r / 252.0)) - s;
    };
    if (g_far(kMaxShape) > 0.0) throw Refusal("estimate.brastel.shape_beyond_range", {kMaxShape});
    const double k = num::brentq(g_far, 10000.0, kMaxShape).root;
    return {k, xbar / k};
  }
  const double k = num::brentq(g, 1e-6, 10000.0).root;
  return {k, xbar / k};
}

std::pair<double, double> fit_complete(const double* f, std::size_t n) {
  double sum = 0.0, sum_ln = 0.0;
  exact_sums(f, n, &sum, &sum_ln);
  return fit_complete(static_cast<double>(n), sum, sum_ln, all_equal(f, n), spread_of(f, n, sum, sum_ln));
}

double canonical_scale(double typical) {
  if (!(typical > 0.0) || !std::isfinite(typical)) return 1.0;
  int e = 0;
  std::frexp(typical, &e);
  return std::ldexp(1.0, std::clamp(e, -1021, 1023));
}

Sample scaled_sample(const Sample& s, double scale) {
  Sample out;
  out.n_f = s.n_f;
  out.sum_f = s.sum_f / scale;
  out.sum_ln_f = s.sum_ln_f - s.n_f * std::log(scale);
  out.f_all_equal = s.f_all_equal;
  out.f_equal_time = s.f_equal_time / scale;
  out.spread = s.spread;
  out.n_c = s.n_c;
  out.c_distinct = s.c_distinct;
  for (double& x : out.c_distinct) x /= scale;
  out.c_count = s.c_count;
  return out;
}

Sample prepare_2p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.brastel.confidence_must_be_strictly");
  if (nf < 2) throw Refusal::unformatted("estimate.brastel.gamma_fit_needs_at");
  // The pass that forms the sums also tells whether every exact time is a
  // positive normal double; only when it is not are they checked one by one.
  Sample s;
  s.n_f = static_cast<double>(nf);
  const bool fast = fast_sums(f, nf, &s.sum_f, &s.sum_ln_f);
  if ((!fast && !std::all_of(f, f + nf, positive_finite)) || !std::all_of(c, c + nc, positive_finite))
    throw Refusal::unformatted("estimate.brastel.all_times_must_be");
  if (!fast) exact_sums(f, nf, &s.sum_f, &s.sum_ln_f);
  // Times whose sum leaves the double range have no mean in this unit.
  if (!std::isfinite(s.sum_f)) throw Refusal::unformatted("estimate.brastel.times_beyond_range");
  s.f_all_equal = all_equal(f, nf);
  if (s.f_all_equal && nf > 0) s.f_equal_time = f[0];
  s.spread = spread_of(f, nf, s.sum_f, s.sum_ln_f);
  add_censored(s, c, nc);
  return s;
}

Fit fit_2p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci) {
  return fit_2p(prepare_2p(f, nf, c, nc, ci), ci);
}

namespace {

// One search of the censored arm on the canonical sample: Newton's steps and
// Nelder-Mead on (k, x), ln theta = ln theta_ref + x, from (k0, 0), with the
// estimate's log-likelihood (in the canonical unit) and how many censored
// units sit on the survival floor 1e-300 there.
struct Run {
  double theta_ref = 0.0;  // canonical unit
  double k = 0.0, theta = 0.0, loglik = 0.0;
  double floored = 0.0;
  num::Taylor2 at;  // value and derivatives near the estimate
};

// The log-likelihood at (k, theta) and the number of censored units whose
// survival lies on the floor there, in one pass: the value of loglik.
double loglik_counting_floor(double k, double theta, const Sample& s, double* floored) {
  num::count_pass();
  double ll = 0.0;
  if (s.n_f > 0.0) ll = (k - 1.0) * s.sum_ln_f - s.sum_f / theta - s.n_f * (sf::gammaln(k) + k * std::log(theta));
  *floored = 0.0;
  for (std::size_t j = 0; j < s.c_distinct.size(); ++j) {
    s.check.poll();
    const double q = sf::gammaincc(k, s.c_distinct[j] / theta);
    if (!(q > 1e-300)) *floored += s.c_count[j];
    ll += s.c_count[j] * std::log(py::max(q, 1e-300));
  }
  return ll;
}

// The search from (k0, theta0) on the canonical sample c, with the
// log-likelihood there in c's unit (the runs are compared in it: in the
// caller's unit the scale of a run may lie beyond the doubles).
Run search_from(const Sample& c, double k0, double theta0) {
  Run r;
  r.theta_ref = theta0;
  const Centred centred(c, theta0);
  const double ln_ref = std::log(theta0);
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-12;
  opt.maxiter = 20000;
  // Newton's steps on the derivatives bring the start to the optimum in a
  // few passes, where the search starts on a simplex of the size of its
  // tolerance; fatol is raised to four units of the objective's own
  // rounding where 1e-12 lies below it (on a few thousand units 1e-12 is
  // less than the spacing of doubles at the objective's size, and a search
  // asked for it would wander among values that differ only by rounding
  // until the iteration limit), as num::nelder_mead_from_newton does. k is
  // floored at 1e-9 inside the objective only. Where Newton's steps do not
  // settle, the search starts from the start on steps of 5 % in k and in
  // theta (x = 0 there, whose usual share would be 0.00025).
  opt.initial_simplex = {{k0, 0.0}, {1.05 * k0, 0.0}, {k0, 0.05}};
  num::NewtonMinimum newton;
  const num::NelderMeadResult res = num::nelder_mead_from_newton(
      [&centred, theta0](const std::vector<double>& p) {
        return -centred.at(py::max(p[0], 1e-9), theta0 * std::exp(p[1]), p[1]);
      },
      [&centred, ln_ref](double p0, double p1) { return centred.negll_taylor(p0, ln_ref + p1, p1); }, {k0, 0.0},
      opt, &newton);
  r.k = res.x[0];
  r.theta = theta0 * std::exp(res.x[1]);
  // The derivatives of Newton's last step where it settled and the search
  // stayed there; else (the search went on) those at the end point, one
  // more pass.
  r.at = num::newton_holds_at(newton, res.x) ? newton.at : centred.negll_taylor(r.k, ln_ref + res.x[1], res.x[1]);
  r.loglik = loglik_counting_floor(r.k, r.theta, c, &r.floored);
  return r;
}

// A start from all the units: the exponential law's estimate (k = 1, theta
// the total time over the failures) or the complete-data estimate of every
// time with the suspensions taken as failures, whichever has the higher
// likelihood.
std::pair<double, double> data_start(const Sample& c) {
  double sum_c = 0.0, sum_ln_c = 0.0, n_c = 0.0;
  for (std::size_t j = 0; j < c.c_distinct.size(); ++j) {
    sum_c += c.c_count[j] * c.c_distinct[j];
    sum_ln_c += c.c_count[j] * std::log(c.c_distinct[j]);
    n_c += c.c_count[j];
  }
  std::pair<double, double> best{1.0, (c.sum_f + sum_c) / c.n_f};
  double floored = 0.0;
  const double best_ll = loglik_counting_floor(best.first, best.second, c, &floored);
  try {
    const auto all = fit_complete(c.n_f + n_c, c.sum_f + sum_c, c.sum_ln_f + sum_ln_c, false);
    if (loglik_counting_floor(all.first, all.second, c, &floored) > best_ll) best = all;
  } catch (const Refusal&) {
    // Every time equal, or too little scatter: the exponential start stands.
  }
  return best;
}

// The check of a point (k0, theta0) on the shape and the log mean,
// (u, w) = (ln k, ln(k theta) - ln(k0 theta0)): in the gamma law these two
// are nearly uncorrelated, where k and theta are almost perfectly so (the
// mean is what the data fix first), and a Hessian in coordinates so
// correlated loses most of its digits to the inversion. A k not above 0 is
// outside the domain (NaN), not floored.
struct ShapeMeanCheck {
  const Sample& c;
  double k0, theta0;
  Centred centred;

  ShapeMeanCheck(const Sample& c_, double k, double theta) : c(c_), k0(k), theta0(theta), centred(c_, theta) {}

  // ln(theta / theta0) at (u, w).
  double ln_ratio(const std::vector<double>& p) const { return p[1] - (p[0] - std::log(k0)); }
  num::Objective objective() const {
    return [this](const std::vector<double>& p) {
      const double k = std::exp(p[0]);
      if (!(k > 0.0) || !std::isfinite(k)) return std::numeric_limits<double>::quiet_NaN();
      const double lr = ln_ratio(p);
      return -centred.at(k, theta0 * std::exp(lr), lr);
    };
  }
  std::vector<double> start() const { return {std::log(k0), 0.0}; }
  // Options with first steps from derivatives t in (k, ln theta) near the
  // point: d2/du2 = k^2 f_kk - 2 k f_kx + f_xx (gradient terms left out),
  // d2/dw2 = f_xx.
  num::CheckOptions options(const num::Taylor2& t) const {
    num::CheckOptions o;
    o.curvature.size = t.scale;
    const double huu = k0 * k0 * t.h[0] - 2.0 * k0 * t.h[1] + t.h[2];
    o.curvature.first_steps = num::steps_for_curvature({huu, t.h[2]}, 0.0, o.curvature);
    return o;
  }
  // The estimate at (u, w), and the covariance there carried to (k, theta):
  // with J = d(k, theta)/d(u, w) = [[k, 0], [-theta, theta]],
  // var k = k^2 C_uu, var theta = theta^2 (C_uu - 2 C_uw + C_ww),
  // cov = k theta (C_uw - C_uu).
  void read(const std::vector<double>& p, double& k, double& theta) const {
    k = std::exp(p[0]);
    theta = theta0 * std::exp(ln_ratio(p));
  }
};

// trigamma(k) - 1/k: the recurrence trigamma(x) = trigamma(x + 1) + 1/x^2
// up to x >= 20, then the asymptotic series trigamma(x) - 1/x = 1/(2x^2) +
// 1/(6x^3) - 1/(30x^5) + 1/(42x^7) - 1/(30x^9) + 5/(66x^11) (next term below
// 1e-19 of the sum there). For large k no term cancels.
double trigamma_excess(double k) {
  double x = k, acc = 0.0;
  while (x < 20.0) {
    acc += 1.0 / (x * x);
    x += 1.0;
  }
  const double r = 1.0 / (x * x);
  const double tail = 0.5 * r + r / x * (1.0 / 6.0 - r * (1.0 / 30.0 - r * (1.0 / 42.0 - r * (1.0 / 30.0 - r * 5.0 / 66.0))));
  return x == k ? tail : acc + tail + (1.0 / x - 1.0 / k);
}

}  // namespace

Fit fit_2p(const Sample& s, double ci) {
  const std::size_t nc = s.n_c;
  const auto nf = static_cast<std::size_t>(s.n_f);
  // The fit runs on the times in a unit of their own (canonical_scale of the
  // mean failure time): the stated bracket, floors, tolerances and steps then
  // act alike whatever the caller's unit. theta is carried back by `scale`.
  const double scale = canonical_scale(s.sum_f / s.n_f);
  const Sample c = scaled_sample(s, scale);

  Fit out;
  double k = 0.0, theta_c = 0.0;
  num::MinimumCheck checked;
  bool confirmed = true;
  // Complete data: var k, var theta / theta^2 and cov / theta, closed.
  std::array<double, 3> closed{};
  if (nc > 0) {
    // Failures all at one time and no suspension beyond it: the likelihood
    // grows without bound as the law concentrates there (k to infinity).
    if (c.f_all_equal && c.c_distinct.back() <= c.f_equal_time)
      throw Refusal::unformatted("estimate.brastel.times_are_all_identical");
    // The stated start is the complete-data estimate of the failures alone.
    // Where it cannot be formed (equal or too little scattered failures) or
    // the search from it ends with suspensions on the survival floor (a
    // plateau where they no longer pull: the likelihood there is not the
    // model's), the search runs again from a start that all the units give,
    // and the estimate of higher likelihood is kept.
    std::optional<Run> best;
    try {
      const auto [k0, theta0] = fit_complete(c.n_f, c.sum_f, c.sum_ln_f, c.f_all_equal, c.spread);
      best = search_from(c, k0, theta0);
    } catch (const Refusal&) {
    }
    bool tried_data_start = false;
    auto try_data_start = [&] {
      tried_data_start = true;
      const auto [k0, theta0] = data_start(c);
      Run alt = search_from(c, k0, theta0);
      if (!best || alt.loglik > best->loglik) best = alt;
    };
    if (!best || best->floored > 0.0) try_data_start();

    // The end point checked as a minimum on the shape and log mean, polished
    // where it is not one; the first trial steps come from the curvature
    // near it, so that a point that passes costs one Hessian. A point not
    // confirmed is searched for again from the data's start, once.
    auto confirm = [&c](const Run& r) {
      const ShapeMeanCheck chk(c, r.k, r.theta);
      num::PolishResult p = num::polish_minimum(chk.objective(), chk.start(), chk.options(r.at));
      double k_at = 0.0, theta_at = 0.0;
      chk.read(p.x, k_at, theta_at);
      p.x = {k_at, theta_at};  // the estimate itself, from here on
      return p;
    };
    num::PolishResult p = confirm(*best);
    if (!p.converged && !tried_data_start) {
      const Run first = *best;
      try_data_start();
      if (best->loglik > first.loglik)
        p = confirm(*best);
      else
        best = first;
    }
    k = p.x[0];
    theta_c = p.x[1];
    checked = p.check;
    confirmed = p.converged;
    out.method_key = "estimate.brastel.numerical_mle_right_censored";
  } else {
    std::tie(k, theta_c) = fit_complete(c.n_f, c.sum_f, c.sum_ln_f, c.f_all_equal, c.spread);
    // The profile estimate solves the likelihood equations exactly, and the
    // observed information there is closed: in (k, theta),
    // [[n trigamma(k), n / theta], [n / theta, n k / theta^2]] (the sum of
    // the times being n k theta). Its inverse, with E = trigamma(k) - 1/k
    // formed without cancellation, is var k = 1/(n E),
    // var theta = theta^2 (E + 1/k) / (n k E), cov = -theta / (n k E): exact
    // in any unit and for any shape (a numeric Hessian of so correlated a
    // pair loses most of its digits once k is large).
    const double e = trigamma_excess(k), n = c.n_f;
    closed = {1.0 / (n * e), (e + 1.0 / k) / (n * k * e), -1.0 / (n * k * e)};
    out.method_key = "estimate.brastel.profile_mle_complete_data";
  }
  const double theta = theta_c * scale;
  // The maximum found in the canonical unit, carried to the caller's: a
  // scale beyond the largest double (a shape near 0 beside a time near the
  // top of the range), or one below the smallest, is no estimate in this
  // unit; ln theta is reported from the canonical unit.
  if (!(std::isfinite(theta) && theta > 0.0)) {
    const double ln_theta = std::log(theta_c) + std::log(scale);
    throw Refusal("estimate.brastel.estimate_beyond_range", {k, ln_theta, ln_theta / std::log(10.0)});
  }
  const double ll = loglik(k, theta, s);

  // Observed information: closed for complete data; otherwise the inverse of
  // the check's Hessian on the shape and log mean, carried to (k, theta). Where it is not positive definite
  // the fit goes on without bounds and says so. rel_theta: the standard
  // error of ln theta.
  double se_k = 0.0, se_theta = 0.0, cov_kt = 0.0, rel_theta = 0.0;
  if (!confirmed) out.warnings.push_back({"estimate.brastel.maximum_not_confirmed", {}});
  if (nc == 0) {
    se_k = std::sqrt(closed[0]);
    rel_theta = std::sqrt(closed[1]);
    se_theta = theta * rel_theta;
    cov_kt = theta * closed[2];
  } else if (checked.definite) {
    const LogCov e = log_shape_scale_cov(checked.covariance);
    se_k = k * std::sqrt(e.var_ln_k);
    rel_theta = std::sqrt(e.var_ln_theta);
    se_theta = theta * rel_theta;
    cov_kt = k * theta * e.cov;
  } else {
    se_k = se_theta = rel_theta = py::nan;
    cov_kt = 0.0;
    out.warnings.push_back({"estimate.brastel.fisher_bounds_not_available", {}});
  }
  // Bounds on the log scale; a factor past the double range is its limit.
  // Where se_theta lies beyond the largest double (theta near it and a
  // shape near 0) they come from the standard error of ln theta.
  const double z = sf::ndtri(0.5 + ci * 0.5);
  const double k_lo = k * std::exp(-z * se_k / k), k_hi = k * std::exp(z * se_k / k);
  const bool se_held = !std::isinf(se_theta);
  const double t_lo = se_held ? theta * std::exp(-z * se_theta / theta) : theta * std::exp(-z * rel_theta);
  const double t_hi = se_held ? theta * std::exp(z * se_theta / theta) : theta * std::exp(z * rel_theta);
  // Such a standard error, or such a covariance, is left out with a caution.
  if (!se_held || std::isinf(cov_kt)) {
    se_theta = py::nan;
    cov_kt = 0.0;
    out.warnings.push_back({"estimate.brastel.covariance_out_of_range", {}});
  }
  if (k > 100.0) out.warnings.push_back({"estimate.brastel.fit_sanity_k_g", {k}});

  life::Durnop& m = out.model;
  m.kind = "gamma";
  m.params.set("k", k);
  m.params.set("theta", theta);
  m.shape = k;
  m.ci = {{"k", {k_lo, k_hi}}, {"theta", {t_lo, t_hi}}};
  m.loglik = ll;
  m.n_units = static_cast<long long>(nf + nc);
  m.r_failures = static_cast<long long>(nf);
  life::require_finite_fit(m);

  out.k = k;
  out.theta = theta;
  out.se_k = se_k;
  out.se_theta = se_theta;
  out.cov_kt = cov_kt;
  return out;
}

LogCov log_shape_scale_cov(const num::Matrix& c) {
  return {c[0][0], c[0][0] - 2.0 * c[0][1] + c[1][1], c[0][1] - c[0][0]};
}

// ---- the answers of a fit record ----

namespace {
// The delta-method variance of g(k, theta) from its two partial derivatives.
double delta_var(const Estimate& e, double dk, double dt) {
  return dk * dk * (e.se_k * e.se_k) + dt * dt * (e.se_theta * e.se_theta) + 2.0 * dk * dt * e.cov_kt;
}
}  // namespace

double b_life(double k, double theta, double q) { return theta * sf::gammaincinv(k, q); }

std::pair<double, double> b_life_ci(const Estimate& e, double q) {
  const double b = b_life(e.k, e.theta, q);
  const double hk = 1e-5 * py::max(e.k, 1e-6);
  const double dk = (e.theta * sf::gammaincinv(e.k + hk, q) - e.theta * sf::gammaincinv(e.k - hk, q)) / (2.0 * hk);
  const double dt = sf::gammaincinv(e.k, q);
  const double var = delta_var(e, dk, dt);
  const double se_ln = b > 0.0 ? py::sqrt(py::max(var, 0.0)) / b : 0.0;
  const double z = sf::ndtri(0.5 + e.ci_level * 0.5);
  return {b * py::exp(-z * se_ln), b * py::exp(z * se_ln)};
}

std::pair<double, double> r_band(const Estimate& e, double t, double r) {
  if (r <= 1e-12 || r >= 0.999999999999) return {r, r};
  const double hk = 1e-5 * py::max(e.k, 1e-6);
  const double ht = 1e-5 * e.theta;
  const double x = py::div(t, e.theta);
  const double dk = (sf::gammaincc(e.k + hk, x) - sf::gammaincc(e.k - hk, x)) / (2.0 * hk);
  const double dt =
      py::div(sf::gammaincc(e.k, py::div(t, e.theta + ht)) - sf::gammaincc(e.k, py::div(t, e.theta - ht)), 2.0 * ht);
  const double var = delta_var(e, dk, dt);
  const double se_logit = py::sqrt(py::max(var, 0.0)) / (r * (1.0 - r));
  const double l = py::log(r / (1.0 - r));
  const double z = sf::ndtri(0.5 + e.ci_level * 0.5);
  // exp of a large argument is +inf here, not an error: that end is 0.0.
  return {1.0 / (1.0 + std::exp(-(l - z * se_logit))), 1.0 / (1.0 + std::exp(-(l + z * se_logit)))};
}

}  // namespace qcore::gamma
