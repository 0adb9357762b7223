#include "qcore/gamma/gamma.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <limits>

#include <immintrin.h>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/fsum.hpp"
#include "qcore/numerics/hessian.hpp"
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

std::uint64_t bits_of(double x) {
  std::uint64_t b;
  std::memcpy(&b, &x, sizeof b);
  return b;
}
double double_of(std::uint64_t b) {
  double x;
  std::memcpy(&x, &b, sizeof x);
  return x;
}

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

Sample sample(const double* f, std::size_t nf, const double* c, std::size_t nc) {
  Sample s;
  s.n_f = static_cast<double>(nf);
  exact_sums(f, nf, &s.sum_f, &s.sum_ln_f);
  s.f_all_equal = all_equal(f, nf);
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

  // ln_ratio = ln(theta / theta_ref), given by the caller when it has it.
  // The terms are added exactly and rounded once (num::ExactSum), so that the
  // value's rounding does not grow with the number of distinct censored
  // values: the search's tolerance on it can then be a few units of that
  // rounding. A term that is not finite makes it the plain sum.
  double at(double k, double theta, double ln_ratio) const {
    num::count_pass();
    num::ExactSum exact;
    double plain = 0.0;
    bool finite = true;
    auto add = [&](double x) {
      plain += x;
      if (!std::isfinite(x)) finite = false;
      if (finite) exact.add(x);
    };
    if (s_.n_f > 0.0) {
      add(s_.n_f * k * (d_ref_ - ln_ratio));
      add(-(s_.sum_f / theta));
      add(-(s_.n_f * sf::gammaln(k)));
    }
    for (std::size_t j = 0; j < s_.c_distinct.size(); ++j) {
      s_.check.poll();
      add(s_.c_count[j] * std::log(py::max(sf::gammaincc(k, s_.c_distinct[j] / theta), 1e-300)));
    }
    return finite && std::isfinite(plain) ? exact.value() : plain;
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

std::pair<double, double> fit_complete(double n, double sum_f, double sum_ln_f, bool equal) {
  const double xbar = sum_f / n;
  const double s = std::log(xbar) - sum_ln_f / n;
  if (equal || s <= 0.0) throw Refusal::unformatted("estimate.brastel.times_are_all_identical");
  auto g = [s](double k) { return std::log(k) - sf::digamma(k) - s; };
  const double k = num::brentq(g, 1e-6, 10000.0).root;
  return {k, xbar / k};
}

std::pair<double, double> fit_complete(const double* f, std::size_t n) {
  double sum = 0.0, sum_ln = 0.0;
  exact_sums(f, n, &sum, &sum_ln);
  return fit_complete(static_cast<double>(n), sum, sum_ln, all_equal(f, n));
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
  s.f_all_equal = all_equal(f, nf);
  add_censored(s, c, nc);
  return s;
}

Fit fit_2p(const double* f, std::size_t nf, const double* c, std::size_t nc, double ci) {
  return fit_2p(prepare_2p(f, nf, c, nc, ci), ci);
}

Fit fit_2p(const Sample& s, double ci) {
  const bool equal = s.f_all_equal;
  const std::size_t nc = s.n_c;
  const auto nf = static_cast<std::size_t>(s.n_f);

  Fit out;
  double k = 0.0, theta = 0.0;
  if (nc > 0) {
    // Nelder-Mead on (k, ln theta) from the profile estimate of the failures
    // alone; k is floored inside the objective only. The objective is the
    // negated log-likelihood up to a constant, in its centred form (ln theta
    // is the coordinate itself).
    const auto [k0, theta0] = fit_complete(s.n_f, s.sum_f, s.sum_ln_f, equal);
    const std::vector<double> start{k0, std::log(theta0)};
    const Centred centred(s, theta0);
    auto objective = [&centred, &start](const std::vector<double>& p) {
      return -centred.at(py::max(p[0], 1e-9), std::exp(p[1]), p[1] - start[1]);
    };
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
    // until the iteration limit), as num::nelder_mead_from_newton does.
    const num::NelderMeadResult res = num::nelder_mead_from_newton(
        objective,
        [&centred, &start](double p0, double p1) { return centred.negll_taylor(p0, p1, p1 - start[1]); }, start,
        opt);
    k = res.x[0];
    theta = std::exp(res.x[1]);
    // The end point is the estimate either way; a search that stopped short
    // of its tolerances is said so.
    if (!res.success) out.warnings.push_back({"estimate.brastel.censored_search_did_not_converge", {}});
    out.method_key = "estimate.brastel.numerical_mle_right_censored";
  } else {
    std::tie(k, theta) = fit_complete(s.n_f, s.sum_f, s.sum_ln_f, equal);
    out.method_key = "estimate.brastel.profile_mle_complete_data";
  }

  // Observed information from the numeric Hessian in (k, theta), relative
  // steps 1e-5. A singular matrix or a negative variance leaves the fit
  // without bounds rather than failing it.
  double se_k = 0.0, se_theta = 0.0, cov_kt = 0.0;
  try {
    const std::vector<double> x{k, theta};
    const Centred centred(s, theta);
    // The centre is reached once per diagonal entry: it is evaluated once.
    std::vector<std::pair<std::vector<double>, double>> seen;
    const num::Matrix h = num::hessian_three_point(
        [&centred, &seen](const std::vector<double>& p) {
          for (const auto& [q, v] : seen)
            if (q == p) return v;
          const double v = centred(p[0], p[1]);
          seen.emplace_back(p, v);
          return v;
        },
        x, num::relative_steps(x, 1e-5));
    const npy::Matrix cov = npy::inv({{-h[0][0], -h[0][1]}, {-h[1][0], -h[1][1]}});
    se_k = py::sqrt(cov[0][0]);
    se_theta = py::sqrt(cov[1][1]);
    cov_kt = cov[0][1];
  } catch (const LinAlgError&) {
    se_k = se_theta = py::nan;
    cov_kt = 0.0;
    out.warnings.push_back({"estimate.brastel.fisher_bounds_not_available", {}});
  } catch (const ValueError&) {
    se_k = se_theta = py::nan;
    cov_kt = 0.0;
    out.warnings.push_back({"estimate.brastel.fisher_bounds_not_available", {}});
  }
  if (k > 100.0) out.warnings.push_back({"estimate.brastel.fit_sanity_k_g", {k}});

  const double z = sf::ndtri(0.5 + ci * 0.5);
  const double k_lo = k * py::exp(py::div(-z * se_k, k)), k_hi = k * py::exp(py::div(z * se_k, k));
  const double t_lo = theta * py::exp(py::div(-z * se_theta, theta)),
               t_hi = theta * py::exp(py::div(z * se_theta, theta));

  life::Durnop& m = out.model;
  m.kind = "gamma";
  m.params.set("k", k);
  m.params.set("theta", theta);
  m.shape = k;
  m.ci = {{"k", {k_lo, k_hi}}, {"theta", {t_lo, t_hi}}};
  m.loglik = loglik(k, theta, s);
  m.n_units = static_cast<long long>(nf + nc);
  m.r_failures = static_cast<long long>(nf);

  out.k = k;
  out.theta = theta;
  out.se_k = se_k;
  out.se_theta = se_theta;
  out.cov_kt = cov_kt;
  return out;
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
