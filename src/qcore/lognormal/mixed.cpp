#include "qcore/lognormal/mixed.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "qcore/interrupt.hpp"
#include "qcore/lognormal/likelihood.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::lognormal {

namespace {
constexpr double kInf = std::numeric_limits<double>::infinity();
const double kSqrt2 = std::sqrt(2.0);

// ln(x) where a mass that rounded to zero (or below) is -inf; NaN stays NaN.
double log_mass(double x) { return x > 0.0 || std::isnan(x) ? std::log(x) : -kInf; }
// log1p(-x) where x rounded up to 1 is -inf.
double log1m(double x) { return x == 1.0 ? -kInf : std::log1p(-x); }

// The search's objective: the exact and censored terms from their
// statistics, the interval rows from their logarithms taken once.
class MixedLoglik {
 public:
  MixedLoglik(const Vec& yf, const Vec& yc, const Vec& lo, const Vec& hi) : base_(yf, yc), ln_hi_(hi.size()) {
    ln_lo_.resize(lo.size());
    for (std::size_t i = 0; i < lo.size(); ++i) {
      ln_lo_[i] = lo[i] == 0.0 ? -kInf : std::log(lo[i]);
      ln_hi_[i] = std::log(hi[i]);
    }
  }
  double operator()(double mu, double sigma) const {
    double ll = base_(mu, sigma);
    for (std::size_t i = 0; i < ln_hi_.size(); ++i) {
      const double z_lo = std::isinf(ln_lo_[i]) ? -kInf : (ln_lo_[i] - mu) / sigma;
      ll += lm_interval(z_lo, (ln_hi_[i] - mu) / sigma);
    }
    return ll;
  }

  // The sum of the sizes of the terms at (mu, ln sigma), the size that sets
  // the rounding of the value: those of the exact and censored terms and each
  // interval row's log mass.
  double term_size(double mu, double theta) const {
    double size = base_.negll_taylor(mu, theta).scale;
    const double sigma = std::exp(theta);
    for (std::size_t i = 0; i < ln_hi_.size(); ++i) {
      const double z_lo = std::isinf(ln_lo_[i]) ? -kInf : (ln_lo_[i] - mu) / sigma;
      size += std::fabs(lm_interval(z_lo, (ln_hi_[i] - mu) / sigma));
    }
    return size;
  }

 private:
  CensoredLoglik base_;
  Vec ln_lo_, ln_hi_;
};

bool positive_finite(double t) { return t > 0.0 && t < kInf; }
}  // namespace

double lm_interval(double z_lo, double z_hi) {
  if (std::isinf(z_lo)) return sf::log_ndtr(z_hi);
  if (z_hi <= 0.0) {
    const double la = sf::log_ndtr(z_lo), lb = sf::log_ndtr(z_hi);
    return lb + log1m(std::exp(la - lb));
  }
  if (z_lo >= 0.0) {
    const double a = sf::log_ndtr(-z_hi), b = sf::log_ndtr(-z_lo);
    return b + log1m(std::exp(a - b));
  }
  return log_mass((sf::erf(z_hi / kSqrt2) - sf::erf(z_lo / kSqrt2)) * 0.5);
}

double mixed_loglik(double mu, double sigma, const Vec& yf, const Vec& yc, const Vec& lo, const Vec& hi) {
  double ll = loglik(mu, sigma, yf, yc);
  for (std::size_t i = 0; i < lo.size() && i < hi.size(); ++i) {
    const double z_lo = lo[i] == 0.0 ? -kInf : (py::log(lo[i]) - mu) / sigma;
    ll += lm_interval(z_lo, (py::log(hi[i]) - mu) / sigma);
  }
  return ll;
}

bool mixed_degenerate(const Vec& f, const Vec& c, const Vec& lo, const Vec& hi) {
  double t_sup = 0.0;
  if (!f.empty()) {
    const double t0 = f[0];
    if (std::any_of(f.begin(), f.end(), [t0](double t) { return t != t0; })) return false;
    for (std::size_t i = 0; i < lo.size(); ++i)
      if (!(lo[i] < t0 && t0 <= hi[i])) return false;
    t_sup = t0;
  } else {
    if (lo.empty()) return false;
    const double max_lo = *std::max_element(lo.begin(), lo.end());
    const double min_hi = *std::min_element(hi.begin(), hi.end());
    if (!(max_lo < min_hi)) return false;
    t_sup = min_hi;
  }
  if (c.empty()) return true;
  return *std::max_element(c.begin(), c.end()) <= t_sup;
}

void row_gate(const Vec& lo, const Vec& hi) {
  for (std::size_t i = 0; i < lo.size(); ++i)
    if (!(0.0 <= lo[i] && lo[i] < hi[i]) || std::isinf(hi[i]))
      throw Refusal("estimate.selvane.row_intervals_need_lo", {static_cast<long long>(i + 1)});
}

MixedFit fit_mixed(const Vec& f, const Vec& c, const Vec& lo, const Vec& hi, double ci) {
  // NaN and infinite times fail here too: "not above 0" alone lets NaN pass.
  if (!std::all_of(f.begin(), f.end(), positive_finite) || !std::all_of(c.begin(), c.end(), positive_finite))
    throw Refusal::unformatted("estimate.selvane.all_times_must_be");
  const long long n_fi = static_cast<long long>(f.size() + lo.size());
  if (n_fi < 3) throw Refusal("estimate.selvane.mixed_fit_needs_at", {n_fi});
  if (mixed_degenerate(f, c, lo, hi)) throw Refusal::unformatted("estimate.selvane.all_failure_information_is");

  const Vec yf = npy::native::log(f);
  const Vec yc = npy::native::log(c);

  double m0, s0;
  if (!f.empty()) {
    m0 = npy::mean(yf);
    s0 = npy::std(yf, 0.0);
  } else {
    Vec pts(lo.size());
    for (std::size_t i = 0; i < lo.size(); ++i) pts[i] = lo[i] > 0.0 ? std::sqrt(lo[i] * hi[i]) : hi[i] / 2.0;
    pts = npy::native::log(pts);
    m0 = npy::mean(pts);
    s0 = npy::std(pts, 0.0);
  }
  // The search runs on x = mu - m0 (m0 the stated start of mu), so that its
  // first simplex, its tolerances and the check's steps act on a coordinate
  // that does not move with the time unit.
  const std::vector<double> x0{0.0, std::log(std::max(s0, 0.1))};

  MixedLoglik lik(yf, yc, lo, hi);
  // Clock readings between evaluations: every one when an evaluation is a
  // long pass over many suspensions and rows, every 64th when it is short.
  InterruptCheck check(c.size() + lo.size() > 1000 ? 1 : 64);
  const auto negll = [&](const std::vector<double>& x) {
    check.poll();
    return -lik(m0 + x[0], std::exp(x[1]));
  };
  num::NelderMeadOptions opt;
  opt.xatol = 1e-10;
  opt.fatol = 1e-12;
  opt.maxiter = 20000;
  opt.initial_simplex = start_simplex(x0);
  // The tolerances floored at four units of the rounding of the objective
  // and of the coordinates (num::nelder_mead_floored).
  num::NelderMeadResult res = num::nelder_mead_floored(negll, x0, opt, lik.term_size(m0, x0[1]));

  MixedFit out;
  Fit& fit = out.fit;
  // The end point checked as a maximum (polished where it is not one); the
  // errors come from the check's Hessian.
  num::CheckOptions copt;
  copt.curvature.size = lik.term_size(m0 + res.x[0], res.x[1]);
  confirm_maximum(negll, m0, res.x, copt, fit);
  fit.s_unbiased = std::numeric_limits<double>::quiet_NaN();
  fit.method_key = "estimate.selvane.numerical_mle_mixed_exact";

  if (auto s = sigma_sanity(fit.sigma)) fit.warnings.push_back(*s);
  if (f.size() < lo.size()) fit.warnings.push_back({"estimate.selvane.most_failure_information_is", {}});
  for (std::size_t i = 0; i < lo.size(); ++i)
    if (lo[i] > 0.0 && hi[i] / lo[i] > 10.0)
      fit.warnings.push_back({"estimate.selvane.row_s_interval_spans", {static_cast<long long>(i + 1)}});
  std::string left;
  for (std::size_t i = 0; i < lo.size(); ++i)
    if (lo[i] == 0.0) left += (left.empty() ? "" : ", ") + std::to_string(i + 1);
  if (!left.empty()) fit.warnings.push_back({"estimate.selvane.rows_with_lo_are", {}, left + "."});

  const double ll = mixed_loglik(fit.mu, fit.sigma, yf, yc, lo, hi);
  out.n_ex = static_cast<long long>(f.size());
  out.n_rc = static_cast<long long>(c.size());
  out.n_int = static_cast<long long>(lo.size());
  const long long n = out.n_ex + out.n_rc + out.n_int;
  build_model(fit, ci, ll, n, out.n_ex);

  out.aicc = n <= 3 ? kInf : (4.0 - 2.0 * ll) + 12.0 / static_cast<double>(n - 3);
  out.row_masses.reserve(lo.size());
  for (std::size_t i = 0; i < lo.size(); ++i) {
    const double z_lo = lo[i] == 0.0 ? -kInf : (std::log(lo[i]) - fit.mu) / fit.sigma;
    const double z_hi = (std::log(hi[i]) - fit.mu) / fit.sigma;
    out.row_masses.push_back({static_cast<long long>(i + 1), lo[i], hi[i], std::exp(lm_interval(z_lo, z_hi))});
  }
  return out;
}

}  // namespace qcore::lognormal
