#include "qcore/interrupt.hpp"
#include "qcore/weibull/censored.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "qcore/errors.hpp"
#include "qcore/life/data.hpp"
#include "qcore/numerics/hessian.hpp"
#include "qcore/numerics/linalg.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"
#include "qcore/weibull/power_sums.hpp"

namespace qcore::weibull {

namespace {

// The profile likelihood of one data set. Every time enters through
// u = t / t_max, so the power sums are sums of u^beta <= 1: on hours-scale
// data with a steep shape the raw powers t^beta overflow, these never do.
// The logarithms are taken once; an evaluation is one pass over ln u.
//
// With W(b) = sum_all u^b and A(b) = sum_all u^b ln u:
//   score S(b)   = A/W - 1/b - mean over failures of ln u
//                  (= sum t^b ln t / sum t^b - 1/b - sum_ln_f / r)
//   eta(b)       = t_max (W / r)^(1/b)
//   sum (t/e)^b  = (t_max/e)^b W(b)
class Profile {
 public:
  Profile(const std::vector<double>& f, const std::vector<double>& c) : r_(static_cast<double>(f.size())) {
    // ln t of every time, failures first; both lists are sorted ascending.
    lu_.resize(f.size() + c.size());
    npy::native::log(f.data(), lu_.data(), f.size());
    npy::native::log(c.data(), lu_.data() + f.size(), c.size());
    t_max_ = c.empty() ? f.back() : std::max(f.back(), c.back());
    ln_t_max_ = std::max(lu_[f.size() - 1], c.empty() ? lu_[f.size() - 1] : lu_.back());
    sum_ln_f_ = npy::sum(lu_.data(), f.size());
    for (double& v : lu_) v -= ln_t_max_;
    sum_lu_f_ = npy::sum(lu_.data(), f.size());
    cache_.reserve(kCache);
  }

  double score(double b) {
    auto [w, a] = sums(b, true);
    return a / w - 1.0 / b - sum_lu_f_ / r_;
  }

  double eta_of(double b) { return t_max_ * std::pow(power_sum(b) / r_, 1.0 / b); }

  // The full right-censored log-likelihood:
  //   r ln b - r b ln e + (b - 1) sum_ln_f - sum_all (t/e)^b.
  double loglik(double b, double e) {
    double big_l = ln_t_max_ - std::log(e);
    return r_ * std::log(b) - r_ * b * std::log(e) + (b - 1.0) * sum_ln_f_ - std::exp(b * big_l) * power_sum(b);
  }

  // loglik + sum_ln_f, rearranged so that no large terms cancel:
  //   r ln b + b (sum_f ln u + r ln(t_max/e)) - (t_max/e)^b W(b).
  // Its second differences are those of loglik, with far less rounding.
  double loglik_shifted(double b, double e) {
    double big_l = ln_t_max_ - std::log(e);
    return r_ * std::log(b) + b * (sum_lu_f_ + r_ * big_l) - std::exp(b * big_l) * power_sum(b);
  }

 private:
  double power_sum(double b) { return sums(b, false).first; }

  // W(b) and, when asked, A(b), in one pass. W depends on b alone, so the
  // last few values are kept: the Hessian visits only five shapes.
  std::pair<double, double> sums(double b, bool want_a) {
    if (!want_a)
      for (const auto& e : cache_)
        if (e.first == b) return {e.second, 0.0};
    check_.poll();
    double w = 0.0, a = 0.0;
    power_sums(lu_.data(), lu_.size(), b, &w, want_a ? &a : nullptr);
    remember(b, w);
    return {w, a};
  }

  void remember(double b, double w) {
    for (const auto& e : cache_)
      if (e.first == b) return;
    if (cache_.size() < kCache) {
      cache_.emplace_back(b, w);
    } else {
      cache_[next_] = {b, w};
      next_ = (next_ + 1) % kCache;
    }
  }

  static constexpr std::size_t kCache = 8;
  std::vector<double> lu_;
  double r_;
  double t_max_ = 0.0, ln_t_max_ = 0.0;
  double sum_lu_f_ = 0.0, sum_ln_f_ = 0.0;
  std::vector<std::pair<double, double>> cache_;
  std::size_t next_ = 0;
  InterruptCheck check_{16};  // polled once per pass over the data
};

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

// The maximum of the profile likelihood of sorted, checked times: the shape
// root of the profile score (bracketed around the rank-regression start, then
// on [0.01, 100]), the scale in closed form and the log-likelihood there.
Point2p solve(Profile& prof, const std::vector<double>& f, const std::vector<double>& c) {
  double beta0 = start_slope(f, c);
  if (beta0 < 0.05) beta0 = 0.05;

  auto score = [&prof](double b) { return prof.score(b); };
  double lo = beta0 / 10.0, hi = beta0 * 10.0;
  if (score(lo) * score(hi) > 0.0) {
    lo = 0.01;
    hi = 100.0;
    if (score(lo) * score(hi) > 0.0) throw Refusal::unformatted("estimate.hestrel.weibull_mle_did_not");
  }
  num::BrentqOptions opt;
  opt.xtol = 1e-12;
  const double beta = num::brentq(score, lo, hi, opt).root;
  const double eta = prof.eta_of(beta);
  return {beta, eta, prof.loglik(beta, eta)};
}

}  // namespace

Point2p fit_2p_point(const std::vector<double>& f, const std::vector<double>& c) {
  Profile prof(f, c);
  return solve(prof, f, c);
}

life::Durnop fit_2p(const std::vector<double>& failures, const std::vector<double>& censored, double ci) {
  if (!(0.0 < ci && ci < 1.0)) throw Refusal::unformatted("estimate.hestrel.confidence_must_be_strictly");
  life::Prepared prepared = life::prep(failures, censored);
  const std::vector<double>& f = prepared.failures;
  const std::vector<double>& c = prepared.censored;

  Profile prof(f, c);
  const auto [beta, eta, loglik] = solve(prof, f, c);

  // Observed information from the four-point numeric Hessian on (beta, eta)
  // with relative steps 1e-5; every entry computed on its own.
  const std::vector<double> x{beta, eta};
  num::Matrix h = num::hessian_four_point(
      [&prof](const std::vector<double>& p) { return prof.loglik_shifted(p[0], p[1]); }, x,
      num::relative_steps(x, 1e-5), false);
  npy::Matrix info{{-h[0][0], -h[0][1]}, {-h[1][0], -h[1][1]}};
  npy::Matrix cov = npy::inv(info);
  const double se_b = py::sqrt(cov[0][0]);
  const double se_e = py::sqrt(cov[1][1]);

  // Delta-method bounds on ln beta and ln eta.
  const double z = sf::ndtri(0.5 + ci * 0.5);
  const double b_lo = beta * py::exp(-z * se_b / beta), b_hi = beta * py::exp(z * se_b / beta);
  const double e_lo = eta * py::exp(-z * se_e / eta), e_hi = eta * py::exp(z * se_e / eta);

  life::Durnop m;
  m.kind = "weibull";
  m.params.set("beta", beta);
  m.params.set("eta", eta);
  m.shape = beta;
  m.ci = {{"beta", {b_lo, b_hi}}, {"eta", {e_lo, e_hi}}};
  m.cov = cov;
  m.ci_level = ci;
  m.loglik = loglik;
  m.n_units = static_cast<long long>(f.size() + c.size());
  m.r_failures = static_cast<long long>(f.size());
  return m;
}

}  // namespace qcore::weibull
