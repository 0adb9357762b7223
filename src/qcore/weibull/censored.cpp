#include "qcore/weibull/censored.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/data.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/power_sums.hpp"
#include "qcore/weibull/shifted_logs.hpp"

namespace qcore::weibull {

namespace {

// The profile likelihood of one data set, each time with a count (one for
// the right-censored fit, a row's units for the grouped start). Every time
// enters through u = t / t_max, so the power sums are sums of u^beta <= 1: on
// hours-scale data with a steep shape the raw powers t^beta overflow, these
// never do. The logarithms are taken once; an evaluation is one pass over
// ln u that gathers every sum it needs.
//
// With M_k(b) = sum_all u^b (ln u)^k, m = M_1/M_0, v = M_2/M_0, w = M_3/M_0:
//   score S(b)    = m - 1/b - mean over failures of ln u
//                   (= sum t^b ln t / sum t^b - 1/b - sum_ln_f / r)
//   S'(b)         = v - m^2 + 1/b^2
//   S''(b)        = w - 3 m v + 2 m^3 - 2/b^3
//   eta(b)        = t_max (M_0 / r)^(1/b)
//   sum (t/e)^b   = (t_max/e)^b M_0(b)
class Profile {
 public:
  // Unit counts; f and c are sorted and f holds at least one failure.
  Profile(const std::vector<double>& f, const std::vector<double>& c) : r_(static_cast<double>(f.size())) {
    lu_.resize(f.size() + c.size());
    npy::native::log(f.data(), lu_.data(), f.size());
    npy::native::log(c.data(), lu_.data() + f.size(), c.size());
    // The largest time and its logarithm are the last of either list.
    t_max_ = c.empty() ? f.back() : std::max(f.back(), c.back());
    const double ln_last_f = lu_[f.size() - 1];
    const double ln_max = c.empty() ? ln_last_f : std::max(ln_last_f, lu_.back());
    finish(f.size(), [&] { return npy::sum(lu_.data(), f.size()); }, ln_max);
  }

  // Unit counts, every time less g (f and c sorted, as above); the storage
  // of the logarithms is kept from one shift to the next.
  void shift(const std::vector<double>& f, const std::vector<double>& c, double g) {
    r_ = static_cast<double>(f.size());
    lu_.resize(f.size() + c.size());
    for (std::size_t i = 0; i < f.size(); ++i) lu_[i] = f[i] - g;
    for (std::size_t j = 0; j < c.size(); ++j) lu_[f.size() + j] = c[j] - g;
    const double last_f = lu_[f.size() - 1];
    t_max_ = c.empty() ? last_f : std::max(last_f, lu_.back());
    npy::native::log(lu_.data(), lu_.data(), lu_.size());
    const double ln_last_f = lu_[f.size() - 1];
    const double ln_max = c.empty() ? ln_last_f : std::max(ln_last_f, lu_.back());
    finish(f.size(), [&] { return npy::sum(lu_.data(), f.size()); }, ln_max);
  }
  Profile() : r_(0.0) {}

  // The same shift in one pass with the vector logarithm
  // (weibull::shifted_logs): values within a few ulp of shift's, for the
  // profile values of a search. The failures' variance of ln t, which only
  // the search's own start needs, is formed when need_var says so.
  void shift_fast(const std::vector<double>& f, const std::vector<double>& c, double g, bool need_var) {
    const std::size_t nf = f.size();
    r_ = static_cast<double>(nf);
    lu_.resize(nf + c.size());
    const double largest = c.empty() ? f.back() : std::max(f.back(), c.back());
    t_max_ = largest - g;
    ln_t_max_ = shifted_log(largest, g);
    sum_ln_f_ = shifted_logs(f.data(), nf, g, ln_t_max_, lu_.data());
    shifted_logs(c.data(), c.size(), g, ln_t_max_, lu_.data() + nf);
    sum_lu_f_ = sum_ln_f_ - r_ * ln_t_max_;
    var_lu_f_ = std::numeric_limits<double>::quiet_NaN();
    if (need_var) {
      const double mean = sum_lu_f_ / r_;
      double ss[4] = {0.0, 0.0, 0.0, 0.0};
      for (std::size_t i = 0; i < nf; ++i) {
        const double d = lu_[i] - mean;
        ss[i % 4] += d * d;
      }
      var_lu_f_ = ((ss[0] + ss[1]) + (ss[2] + ss[3])) / r_;
    }
  }

  // Distinct times with positive counts, in any order: failures f[i] nf[i]
  // times, suspensions c[j] nc[j] times.
  Profile(const std::vector<double>& f, const std::vector<double>& nf, const std::vector<double>& c,
          const std::vector<double>& nc)
      : r_(0.0) {
    lu_.resize(f.size() + c.size());
    npy::native::log(f.data(), lu_.data(), f.size());
    npy::native::log(c.data(), lu_.data() + f.size(), c.size());
    count_ = nf;
    count_.insert(count_.end(), nc.begin(), nc.end());
    for (double n : nf) r_ += n;
    t_max_ = *std::max_element(f.begin(), f.end());
    if (!c.empty()) t_max_ = std::max(t_max_, *std::max_element(c.begin(), c.end()));
    finish(
        f.size(),
        [&] {
          double s = 0.0;
          for (std::size_t i = 0; i < f.size(); ++i) s += nf[i] * lu_[i];
          return s;
        },
        *std::max_element(lu_.begin(), lu_.end()));
  }

  // M_0 .. M_{k-1} at b.
  void moments(double b, int k, double* m) const {
    num::count_pass();
    if (count_.empty()) {
      power_sums(lu_.data(), lu_.size(), b, k, m);
      return;
    }
    for (int j = 0; j < k; ++j) m[j] = 0.0;
    for (std::size_t i = 0; i < lu_.size(); ++i) {
      double t = count_[i] * std::exp(b * lu_[i]);
      for (int j = 0; j < k; ++j) {
        m[j] += t;
        t *= lu_[i];
      }
    }
  }

  // S, S' and S'' at b.
  std::array<double, 3> score(double b) const {
    double* m = last_m_;
    moments(b, 4, m);
    last_b_ = b;
    const double mean = m[1] / m[0], v = m[2] / m[0], w = m[3] / m[0];
    return {mean - 1.0 / b - sum_lu_f_ / r_, v - mean * mean + 1.0 / (b * b),
            w - 3.0 * mean * v + 2.0 * mean * mean * mean - 2.0 / (b * b * b)};
  }

  // A start for the root search that needs no sorting: the shape whose
  // Weibull law has the failures' standard deviation of ln t, pi / (sd sqrt 6).
  double moment_start() const { return kPiOverRoot6 / std::sqrt(var_lu_f_); }

  // M_0 at b from the last score evaluation's moments, by their Taylor
  // series in b (dM_k/db = M_{k+1}) to the third power of the step, when b
  // lies within 1e-6 of that shape (the root search's last step); NaN
  // otherwise.
  double m0_near_last(double b) const {
    const double dt = b - last_b_;
    if (!(std::fabs(dt) <= 1e-6 * std::fabs(last_b_))) return std::numeric_limits<double>::quiet_NaN();
    const double* m = last_m_;
    return m[0] + dt * (m[1] + dt * (m[2] / 2.0 + dt * (m[3] / 6.0)));
  }

  double r() const { return r_; }
  double t_max() const { return t_max_; }
  double ln_t_max() const { return ln_t_max_; }
  double sum_ln_f() const { return sum_ln_f_; }
  double sum_lu_f() const { return sum_lu_f_; }

 private:
  static constexpr double kPiOverRoot6 = 1.2825498301618641;

  // Shifts the logarithms by the largest one, ln_max, and forms the
  // failures' sums; the first nf entries of lu_ are the failures', sum_f adds
  // them up.
  template <class SumF>
  void finish(std::size_t nf, SumF sum_f, const double ln_max) {
    ln_t_max_ = ln_max;
    sum_ln_f_ = sum_f();
    for (double& v : lu_) v -= ln_max;
    sum_lu_f_ = sum_f();
    // The failures' variance of ln t, for the start only: four running sums
    // so that the additions overlap.
    const double mean = sum_lu_f_ / r_;
    double ss[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t i = 0; i < nf; ++i) {
      const double d = lu_[i] - mean;
      ss[i % 4] += (count_.empty() ? 1.0 : count_[i]) * d * d;
    }
    var_lu_f_ = ((ss[0] + ss[1]) + (ss[2] + ss[3])) / r_;
  }

  std::vector<double> lu_;
  std::vector<double> count_;  // empty: every count is one
  // The shape and M_0 .. M_3 of the last score evaluation.
  mutable double last_b_ = std::numeric_limits<double>::quiet_NaN();
  mutable double last_m_[4] = {0.0, 0.0, 0.0, 0.0};
  double r_;
  double t_max_ = 0.0, ln_t_max_ = 0.0;
  double sum_lu_f_ = 0.0, sum_ln_f_ = 0.0, var_lu_f_ = 0.0;
};

// The root of the profile score on [lo, hi], or nothing when the score has
// one sign over the whole interval (it increases with b, so the root is
// unique where it exists). Halley's method on the score, its derivative and
// second derivative from one pass each, kept inside the bracket that the
// signs seen so far establish, with a geometric bisection whenever a step
// leaves it or fails to halve the previous one. It stops once a step is so
// small that the next error lies below the double precision of b.
std::optional<double> score_root(const Profile& p, double lo, double hi, double b0) {
  double b = std::isfinite(b0) ? std::min(std::max(b0, lo), hi) : std::sqrt(lo * hi);
  double below = lo, above = hi;  // the bracket; a side counts once its sign is seen
  bool seen_below = false, seen_above = false;
  double last_step = hi - lo;
  InterruptCheck check(1);  // an iteration is a pass over the data
  for (int it = 0; it < 200; ++it) {
    check.poll();
    const auto [s, s1, s2] = p.score(b);
    if (s == 0.0) return b;
    if (!(s == s)) return b;  // a score that is not a number: nothing better to offer
    if (s < 0.0) {
      below = b;
      seen_below = true;
    } else {
      above = b;
      seen_above = true;
    }
    if (seen_below && seen_above && above - below <= 4.0 * std::numeric_limits<double>::epsilon() * b) return b;
    double step = -s / s1;
    bool halley = false;
    const double denom = 1.0 + 0.5 * step * s2 / s1;
    if (denom > 0.5 && denom < 2.0) {
      step /= denom;
      halley = true;
    }
    double next = b + step;
    const bool usable = s1 > 0.0 && std::isfinite(next) && next > below && next < above;
    if (usable && std::abs(step) <= 0.5 * std::abs(last_step)) {
      if (std::abs(step) <= (halley ? 1e-6 : 1e-9) * b) return next;
    } else if (seen_below && seen_above) {
      next = std::sqrt(below * above);
    } else if (s < 0.0) {
      // The root lies above b and above every point tried so far.
      if (b >= hi) return std::nullopt;
      next = usable ? next : std::min(hi, b * 4.0);
    } else {
      if (b <= lo) return std::nullopt;
      next = usable ? next : std::max(lo, b / 4.0);
    }
    last_step = next - b;
    b = next;
  }
  return b;
}

// Slope of the least-squares line through the failures' median-rank points
// on Weibull axes (x = ln t, y = ln(-ln(1 - F))).
double start_slope(const std::vector<double>& f, const std::vector<double>& c) {
  std::vector<life::PlotPoint> pts = life::median_ranks_sorted(f, c);
  const std::size_t m = pts.size();
  std::vector<double> x(m), y(m);
  for (std::size_t i = 0; i < m; ++i) {
    x[i] = pts[i].first;
    y[i] = 1.0 - pts[i].second;
  }
  npy::native::log(x.data(), x.data(), m);
  npy::native::log(y.data(), y.data(), m);
  for (double& v : y) v = -v;
  npy::native::log(y.data(), y.data(), m);
  // The slope of the least-squares line from centred sums: the same line
  // as a degree-1 polyfit, without an SVD of an m x 2 system (which on large
  // samples costs more than the whole root search); the slope only places
  // the first bracket.
  const double mx = npy::mean(x), my = npy::mean(y);
  if (std::any_of(x.begin(), x.end(), [&](double v) { return v != x[0]; })) {
    double sxx = 0.0, sxy = 0.0;
    for (std::size_t i = 0; i < m; ++i) {
      sxx += (x[i] - mx) * (x[i] - mx);
      sxy += (x[i] - mx) * (y[i] - my);
    }
    return sxy / sxx;
  }
  // Failures all at one time make the line degenerate. The least-squares
  // solution of least norm on the column-scaled system (what numpy's SVD
  // solver returns) has slope mean(y) / (2 x0); at t = 1 (x0 = 0) there is
  // none, and the start is the smallest shape. Such data end in the no-root
  // refusal whatever the slope, unless a suspension lies beyond the failures.
  return x[0] == 0.0 ? 0.0 : my / (2.0 * x[0]);
}

// The shape of the maximum: the root of the profile score. Searched first on
// [0.01, 100], without a start from the plot; only where the root lies
// outside it is the start slope of the median-rank line needed, and the root
// is then searched on [beta0/10, 10 beta0]. Since the root is unique this is
// the root that a search on the slope's bracket first and [0.01, 100] second
// finds. `sorted` gives the sorted failures and suspensions for the slope.
template <class Sorted>
double profile_shape(const Profile& prof, Sorted sorted, double start = std::numeric_limits<double>::quiet_NaN()) {
  if (auto b = score_root(prof, 0.01, 100.0, std::isfinite(start) ? start : prof.moment_start())) return *b;
  const auto [f, c] = sorted();
  double beta0 = start_slope(f, c);
  if (beta0 < 0.05) beta0 = 0.05;
  if (auto b = score_root(prof, beta0 / 10.0, beta0 * 10.0, beta0)) return *b;
  throw Refusal::unformatted("estimate.hestrel.weibull_mle_did_not");
}

// Data without a maximum, decided from the data: the profile score tends to
// ln t_max - mean over failures of ln t as the shape grows and to -inf as it
// falls, and it increases in between, so it has a root exactly when some time
// (failure or suspension) lies above the failures' geometric mean. It has
// none when the failures are all at one time t0 and no suspension lies beyond
// t0: the likelihood then rises without limit as the shape grows. One failure
// needs a suspension after it; two or more identical failures are refused
// with the cause named. f and c are sorted, f not empty.
void refuse_without_maximum(const std::vector<double>& f, const std::vector<double>& c, double r) {
  const double t0 = f.front();
  if (f.back() != t0 || (!c.empty() && c.back() > t0)) return;
  throw Refusal::unformatted(r < 2.0 ? "estimate.hestrel.one_failure_needs_later_suspension"
                                     : "estimate.hestrel.times_are_all_identical");
}

}  // namespace

namespace {

// The log-likelihood of the times divided by t_max at (b, eta_u), eta_u the
// scale in that unit: r ln b - r b ln eta_u + (b - 1) sum_f ln u
// - eta_u^-b M_0(b). One pass over the data.
double canonical_loglik(const Profile& prof, double b, double eta_u) {
  double m0[1];
  prof.moments(b, 1, m0);
  const double r = prof.r(), ln_e = std::log(eta_u);
  return r * std::log(b) - r * b * ln_e + (b - 1.0) * prof.sum_lu_f() - std::exp(-b * ln_e) * m0[0];
}

// The point and covariance of (beta, eta_u) on the times divided by t_max,
// where both estimates are of the size of the data's own spread whatever the
// caller's unit.
struct CanonicalPoint {
  double beta, eta_u;
  npy::Matrix cov;
  bool moved = false;  // a polish moved the point off the profile's root
};

const char* const kNotResolved = "estimate.hestrel.weibull_not_resolved";

// A maximum whose scale cannot be held in double precision closely enough
// to stand for it: where the scale's standard error is below a thousand
// units of its rounding (failures that differ in their last digits, shapes
// of 1e13 and more), the law at the rounded scale is no longer the fitted
// one (its likelihood falls by whole units), and the fit is refused.
CanonicalPoint resolved(CanonicalPoint p) {
  const double rel_e = std::sqrt(p.cov[1][1]) / p.eta_u;
  if (!(rel_e >= 1e3 * std::numeric_limits<double>::epsilon())) throw Refusal(kNotResolved, {Field(p.beta)});
  return p;
}

// The maximum at the root of the profile score, checked: the exact gradient
// and the observed information of the log-likelihood on the canonical
// times, from the sums at beta (no further pass), must show a minimum of the
// negative log-likelihood (num::check_derivatives). Where rounding spoils
// them (times that differ by a few ulp) the search goes on from the point by
// Newton steps on (ln beta, ln eta_u) (num::polish_minimum); a point that
// still fails is refused.
CanonicalPoint checked_point(const Profile& prof, double beta, const double* mom) {
  const double r = prof.r();
  // ln eta_u = ln(M_0 / r) / beta, taken directly: through eta_u itself the
  // logarithm would keep only the rounding of eta_u, which is all there is
  // where the shape is huge.
  const double ln_eta_u = std::log(mom[0] / r) / beta;
  const double eta_u = std::exp(ln_eta_u);
  const double big_l = -ln_eta_u;
  const double scale = std::exp(beta * big_l);
  const double g = scale * mom[0];
  const double g_b = scale * (big_l * mom[0] + mom[1]);
  const double g_bb = scale * (mom[2] + 2.0 * big_l * mom[1] + big_l * big_l * mom[0]);
  const double ll = r * std::log(beta) + r * beta * big_l + (beta - 1.0) * prof.sum_lu_f() - g;
  // Observed information (minus the second derivatives of the
  // log-likelihood), which is the Hessian of the negative log-likelihood.
  const double i_bb = r / (beta * beta) + g_bb;
  const double i_ee = (beta * (beta + 1.0) * g - r * beta) / (eta_u * eta_u);
  const double i_be = (r - g - beta * g_b) / eta_u;
  const std::vector<double> grad = {-(r / beta + r * big_l + prof.sum_lu_f() - g_b), -(beta / eta_u) * (g - r)};
  num::CheckOptions opts;
  opts.curvature.size = std::fabs(r * std::log(beta)) + std::fabs(r * beta * big_l) +
                        std::fabs((beta - 1.0) * prof.sum_lu_f()) + std::fabs(g);
  const num::MinimumCheck c = num::check_derivatives(-ll, grad, {{i_bb, i_be}, {i_be, i_ee}}, opts);
  if (c.ok()) return resolved({beta, eta_u, c.covariance, false});

  // Newton steps from the point on (ln beta, ln eta_u).
  auto negll = [&prof](const std::vector<double>& x) {
    const double b = std::exp(x[0]), e = std::exp(x[1]);
    if (!(b > 0.0 && std::isfinite(b) && e > 0.0 && std::isfinite(e))) return std::numeric_limits<double>::infinity();
    return -canonical_loglik(prof, b, e);
  };
  opts.curvature.size = std::max(opts.curvature.size, 1.0);
  const num::PolishResult p = num::polish_minimum(negll, {std::log(beta), ln_eta_u}, opts);
  if (!p.converged) throw Refusal(kNotResolved, {Field(beta)});
  const double b = std::exp(p.x[0]), e = std::exp(p.x[1]);
  const auto& v = p.check.covariance;
  return resolved({b, e, {{b * b * v[0][0], b * e * v[0][1]}, {b * e * v[1][0], e * e * v[1][1]}}, p.moved});
}

// A canonical covariance carried to the caller's unit (the scale axis
// times t_max), or nothing where an entry leaves the double range or falls
// below its normal numbers there (times beyond about 1e+-150): such a matrix
// would answer bounds that are wrong without a sign.
std::optional<npy::Matrix> carried_covariance(const npy::Matrix& cu, double t_max) {
  npy::Matrix cov = {{cu[0][0], cu[0][1] * t_max}, {cu[1][0] * t_max, cu[1][1] * t_max * t_max}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const double v = cov[i][j];
      if (!std::isfinite(v) || (cu[i][j] != 0.0 && std::fpclassify(v) != FP_NORMAL)) return std::nullopt;
    }
  return cov;
}

// The model of the fit from the profile at its shape: the scale, the
// log-likelihood, and the bounds from the observed information, every figure
// from the sums at beta (one more pass). The information is taken on the
// times divided by t_max, so that it neither overflows nor underflows in any
// unit, and its bounds on ln beta and ln eta are the same in every unit.
life::Durnop model_at(const Profile& prof, double beta, double ci, std::size_t nf, std::size_t nc) {
  double mom[3];
  prof.moments(beta, 3, mom);
  const CanonicalPoint cp = checked_point(prof, beta, mom);
  beta = cp.beta;
  const double r = prof.r();
  const double eta = prof.t_max() * cp.eta_u;
  if (!std::isfinite(eta)) throw Refusal::unformatted("estimate.hestrel.weibull_scale_out_of_range");
  double m0 = mom[0];
  if (cp.moved) prof.moments(beta, 1, &m0);
  // The right-censored log-likelihood
  //   r ln b - r b ln e + (b - 1) sum_ln_f - sum_all (t/e)^b.
  const double g = std::exp(-beta * std::log(cp.eta_u)) * m0;
  const double loglik = r * std::log(beta) - r * beta * std::log(eta) + (beta - 1.0) * prof.sum_ln_f() - g;

  const double se_b = std::sqrt(cp.cov[0][0]);
  const double rel_e = std::sqrt(cp.cov[1][1]) / cp.eta_u;  // se(eta) / eta
  // Delta-method bounds on ln beta and ln eta.
  const double z = sf::ndtri(0.5 + ci * 0.5);
  // A bound beyond the double range is its limit, 0 or inf.
  const double b_lo = beta * std::exp(-z * se_b / beta), b_hi = beta * std::exp(z * se_b / beta);
  const double e_lo = eta * std::exp(-z * rel_e), e_hi = eta * std::exp(z * rel_e);

  life::Durnop m;
  m.kind = "weibull";
  m.params.set("beta", beta);
  m.params.set("eta", eta);
  m.shape = beta;
  m.ci = {{"beta", {b_lo, b_hi}}, {"eta", {e_lo, e_hi}}};
  m.cov = carried_covariance(cp.cov, prof.t_max());
  m.ci_level = ci;
  m.loglik = loglik;
  m.n_units = static_cast<long long>(nf + nc);
  m.r_failures = static_cast<long long>(nf);
  life::require_finite_fit(m);
  return m;
}

// The estimates and log-likelihood alone, from M_0 at beta.
Point2p point_from(const Profile& prof, double beta, double m0) {
  const double r = prof.r();
  const double eta = prof.t_max() * std::pow(m0 / r, 1.0 / beta);
  const double g = std::exp(beta * (prof.ln_t_max() - std::log(eta))) * m0;
  return {beta, eta, r * std::log(beta) - r * beta * std::log(eta) + (beta - 1.0) * prof.sum_ln_f() - g};
}

// The same with M_0 from a pass at beta.
Point2p point_at(const Profile& prof, double beta) {
  double mom[1];
  prof.moments(beta, 1, mom);
  return point_from(prof, beta, mom[0]);
}

}  // namespace

life::Durnop fit_2p(std::vector<double> failures, std::vector<double> censored, double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  // One failure is enough where a suspension lies after it: the likelihood
  // then has its maximum at a finite shape and scale.
  if (failures.empty()) throw Refusal::unformatted("estimate.hestrel.needs_a_failure");
  if (!num::all_positive_finite(failures.data(), failures.size()) ||
      !num::all_positive_finite(censored.data(), censored.size()))
    throw Refusal::unformatted("estimate.durnop.all_times_must_be");
  // Sorted so that every sum below adds its terms in one order whatever the
  // caller's order: the fit of a permuted sample is the same to the bit.
  npy::native::sort(failures.data(), failures.size());
  npy::native::sort(censored.data(), censored.size());
  const std::vector<double>& f = failures;
  const std::vector<double>& c = censored;
  refuse_without_maximum(f, c, static_cast<double>(f.size()));

  const Profile prof(f, c);
  const double beta = profile_shape(prof, [&] { return std::make_pair(std::cref(f), std::cref(c)); });
  return model_at(prof, beta, ci, f.size(), c.size());
}

Point2p fit_2p_point(const std::vector<double>& f, const std::vector<double>& c) {
  const Profile prof(f, c);
  return point_at(prof, profile_shape(prof, [&] { return std::make_pair(std::cref(f), std::cref(c)); }));
}

struct ShiftedProfileFit::Work {
  Profile prof;
};

ShiftedProfileFit::ShiftedProfileFit(const std::vector<double>& f_sorted, const std::vector<double>& c_sorted)
    : f_(f_sorted), c_(c_sorted), work_(std::make_unique<Work>()) {}
ShiftedProfileFit::~ShiftedProfileFit() = default;

namespace {
// The shape of the profile of the times less g, its search started at
// beta_start (NaN: the search's own start); fast: the logarithms by
// Profile::shift_fast.
double shifted_shape(Profile& prof, const std::vector<double>& f, const std::vector<double>& c, double g,
                     double beta_start, bool fast) {
  if (fast) prof.shift_fast(f, c, g, !std::isfinite(beta_start));
  else prof.shift(f, c, g);
  auto shifted_lists = [&] {
    std::vector<double> fs(f.size()), cs(c.size());
    for (std::size_t i = 0; i < f.size(); ++i) fs[i] = f[i] - g;
    for (std::size_t j = 0; j < c.size(); ++j) cs[j] = c[j] - g;
    return std::make_pair(std::move(fs), std::move(cs));
  };
  return profile_shape(prof, shifted_lists, beta_start);
}
}  // namespace

Point2p ShiftedProfileFit::at(double g, double beta_start) {
  const Profile& prof = work_->prof;
  const double beta = shifted_shape(work_->prof, f_, c_, g, beta_start, true);
  // M_0 at the root from the root search's last pass where its last step was
  // small (it is, but for a root found by bisection): no pass of its own.
  const double m0 = prof.m0_near_last(beta);
  return std::isfinite(m0) ? point_from(prof, beta, m0) : point_at(prof, beta);
}

life::Durnop ShiftedProfileFit::model(double g, double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  const double beta = shifted_shape(work_->prof, f_, c_, g, std::numeric_limits<double>::quiet_NaN(), false);
  return model_at(work_->prof, beta, ci, f_.size(), c_.size());
}

void ShiftedProfileFit::release() { work_->prof = Profile(); }

std::pair<double, double> fit_2p_counted(const std::vector<double>& f, const std::vector<double>& nf,
                                         const std::vector<double>& c, const std::vector<double>& nc, double ci,
                                         double max_units) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  // The times that carry units, with their counts.
  std::vector<double> ft, fn, ct, cn;
  double r = 0.0;
  for (std::size_t i = 0; i < f.size(); ++i)
    if (nf[i] > 0.0) {
      ft.push_back(f[i]);
      fn.push_back(nf[i]);
      r += nf[i];
    }
  for (std::size_t j = 0; j < c.size(); ++j)
    if (nc[j] > 0.0) {
      ct.push_back(c[j]);
      cn.push_back(nc[j]);
    }
  if (r < 1.0) throw Refusal::unformatted("estimate.hestrel.needs_a_failure");
  if (!num::all_positive_finite(ft.data(), ft.size()) || !num::all_positive_finite(ct.data(), ct.size()))
    throw Refusal::unformatted("estimate.durnop.all_times_must_be");
  {
    // The same decision on the distinct times (a failure count above 1 at
    // one time is the identical-failures case).
    const auto [f_lo, f_hi] = std::minmax_element(ft.begin(), ft.end());
    std::vector<double> f_span = {*f_lo, *f_hi};
    std::vector<double> c_top;
    if (!ct.empty()) c_top.push_back(*std::max_element(ct.begin(), ct.end()));
    refuse_without_maximum(f_span, c_top, r);
  }

  const Profile prof(ft, fn, ct, cn);
  if (auto b = score_root(prof, 0.01, 100.0, prof.moment_start())) {
    double m[1];
    prof.moments(*b, 1, m);
    return {*b, prof.t_max() * std::pow(m[0] / r, 1.0 / *b)};
  }
  // A root outside [0.01, 100]: whether it is found depends on the start
  // slope of the median-rank line, which needs every unit's rank. Such data
  // are rare; they take the fit on one time per unit, within the caller's
  // bound on the units.
  double units = 0.0;
  for (double n : fn) units += n;
  for (double n : cn) units += n;
  if (!(units <= max_units))
    throw Refusal("estimate.hestrel.grouped_fit_too_many", {Field(static_cast<long long>(max_units))});
  std::vector<double> pf, pc;
  for (std::size_t i = 0; i < ft.size(); ++i) pf.insert(pf.end(), static_cast<std::size_t>(fn[i]), ft[i]);
  for (std::size_t j = 0; j < ct.size(); ++j) pc.insert(pc.end(), static_cast<std::size_t>(cn[j]), ct[j]);
  const life::Durnop m = fit_2p(std::move(pf), std::move(pc), ci);
  return {m.params.at("beta"), m.params.at("eta")};
}

}  // namespace qcore::weibull
