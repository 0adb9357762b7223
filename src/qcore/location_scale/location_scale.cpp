#include "qcore/location_scale/location_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/location_scale/kernels.hpp"
#include "qcore/numerics/exact_newton.hpp"
#include "qcore/numerics/maximum.hpp"
#include "qcore/numerics/newton_start.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/pairwise.hpp"
#include "qcore/numerics/passes.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::ls {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;
constexpr double kLn2 = 0.693147180559945309417232121458176568;  // numpy's NPY_LOGE2

const char* const kDidNot = "estimate.mabrick.the_fit_did_not";
const char* const kFinite = "estimate.mabrick.times_must_be_finite";

// numpy.logaddexp(x, y): ln(e^x + e^y) without overflow, numpy's branches.
double logaddexp(double x, double y) {
  if (x == y) return x + kLn2;
  const double tmp = x - y;
  if (tmp > 0) return x + std::log1p(std::exp(-tmp));
  if (tmp <= 0) return y + std::log1p(std::exp(tmp));
  return tmp;  // NaN
}

// numpy.median of a copy: the middle value, or the mean of the two middle
// values for an even count; NaN for no values.
double median(Vec v) {
  if (v.empty()) return std::numeric_limits<double>::quiet_NaN();
  const std::size_t n = v.size(), k = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  const double hi = v[k];
  if (n % 2 == 1) return hi;
  const double lo = *std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k));
  return (lo + hi) / 2.0;
}

// The middle order statistics of n >= 1 values: (v[k-1], v[k]) of the sorted
// values for an even n, (v[k], v[k]) for an odd one, k = n / 2. The copy
// they are selected from is freed on return.
std::pair<double, double> middle_values(Values y) {
  Vec v(y.data, y.data + y.size);
  const std::size_t n = v.size(), k = n / 2;
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  const double hi = v[k];
  if (n % 2 == 1) return {hi, hi};
  return {*std::max_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k)), hi};
}

// numpy.median of the values (NaN for none).
double median_of(Values y) {
  if (y.size == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto [lo, hi] = middle_values(y);
  return y.size % 2 == 1 ? hi : (lo + hi) / 2.0;
}

bool no_spread(Values yf) {
  if (yf.size == 0) return false;
  const auto [lo, hi] = std::minmax_element(yf.data, yf.data + yf.size);
  return *hi - *lo == 0.0;
}

// numpy.std of the values (divisor n), its sums taken pairwise block by
// block as numpy does, without a copy; on the values divided by `unit` and
// carried back, so that neither the sum nor the squares over- or underflow
// where the values lie far from 1 (unit 1: numpy's own figure).
double population_std(Values y, double unit = 1.0) {
  const double n = static_cast<double>(y.size);
  const double m = num::pairwise_sum_of(y.size, [&y, unit](std::size_t i, std::size_t k, double* out) {
                     if (unit == 1.0) std::memcpy(out, y.data + i, k * sizeof(double));
                     else for (std::size_t j = 0; j < k; ++j) out[j] = y.data[i + j] / unit;
                   }) /
                   n;
  const double ss = num::pairwise_sum_of(y.size, [&y, m, unit](std::size_t i, std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) {
      const double d = (unit == 1.0 ? y.data[i + j] : y.data[i + j] / unit) - m;
      out[j] = d * d;
    }
  });
  return std::sqrt(ss / n) * unit;
}

// The options of every search here: xatol = fatol = 1e-11, maxiter 40000.
num::NelderMeadOptions search_options() {
  num::NelderMeadOptions opts;
  opts.xatol = 1e-11;
  opts.fatol = 1e-11;
  opts.maxiter = 40000.0;
  return opts;
}

// Polls for Ctrl-C once per evaluation: one evaluation is a pass over the
// data, so the stride shrinks as the data grow.
InterruptCheck pass_check(std::size_t n_data) {
  return InterruptCheck(
      static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / std::max<std::size_t>(n_data, 1))));
}

// Nelder-Mead with the options above from x0 on the default simplex, its
// absolute tolerances floored at four units of the rounding of a value whose
// terms add up to `size` (num::nelder_mead_floored); `summed` is the count
// of terms of a value added up one by one (the grouped rows' likelihood),
// whose rounding grows with it, 0 for one summed without that growth.
num::NelderMeadResult search(const std::function<double(double, double)>& f, const Vec& x0, double size,
                             std::size_t n_data, std::size_t summed = 0) {
  InterruptCheck check = pass_check(n_data);
  auto objective = [&](const Vec& v) {
    check.poll();
    return f(v[0], v[1]);
  };
  if (summed > 0) return num::nelder_mead_floored(objective, x0, search_options(), size, summed);
  return num::nelder_mead_floored(objective, x0, search_options(), size);
}

// Whole counts beyond the 64-bit range cannot be held by a model's counters.
long long count_of(double x) {
  if (!(x < 9.2e18)) throw OverflowError("the unit counts of the rows exceed the range of a 64-bit integer");
  return static_cast<long long>(x);
}

}  // namespace

Law law_of(const std::string& kind) { return kind == "sev" ? Law::Sev : Law::Logistic; }

double log_density(Law law, double z) {
  if (law == Law::Sev) return z - std::exp(z);
  return z - 2.0 * logaddexp(0.0, z);
}

double log_survival(Law law, double z) {
  if (law == Law::Sev) return -std::exp(z);
  return -logaddexp(0.0, z);
}

double Likelihood::negll(double mu, double ln_s, double* size) const {
  const double s = std::exp(ln_s);
  if (s == 0.0 || s == kInf) return kInf;
  return negll_at(mu, s, std::log(s), size);
}

double Likelihood::negll_at(double mu, double s, double log_s, double* size) const {
  if (!(s > 0.0) || s == kInf) return kInf;
  num::count_pass();
  const Law law = law_;
  double sizes = 0.0;
  auto sum_of = [&](Values y, bool failures) {
    return num::pairwise_sum_of(y.size, [&](std::size_t i, std::size_t k, double* out) {
      log_terms(law, failures, y.data + i, k, mu, s, log_s, out);
      if (size)
        for (std::size_t j = 0; j < k; ++j) sizes += std::fabs(out[j]);
    });
  };
  double ll = sum_of(yf_, true);
  if (yc_.size > 0) ll += sum_of(yc_, false);
  if (size) *size = sizes;
  return -ll;
}

Likelihood::Derivatives Likelihood::derivatives(double a, double d, double mu_c, double s_c) const {
  // With z = (y - mu)/s, l(z) the law's log term and l', l'' its
  // derivatives in z (SEV density 1 - e^z, -e^z; survival -e^z, -e^z;
  // logistic density 1 - 2 p, -2 p (1 - p); survival -p, -p (1 - p), with
  // p = 1/(1 + e^-z)): d/dmu' = -l'/s', d/dln s' = -l' z (less 1 for a
  // failure), d2/dmu'2 = l''/s'^2, d2/dmu' dln s' = (l'' z + l')/s',
  // d2/dln s'2 = l'' z^2 + l' z.
  num::count_pass();
  const double mu = a + d * mu_c, s = d * s_c, ln_sc = std::log(s_c);
  const bool sev = law_ == Law::Sev;
  double f = 0.0, size = 0.0, p1 = 0.0, p1z = 0.0, p2 = 0.0, p2z = 0.0, p2zz = 0.0;
  auto add = [&](Values y, bool failure) {
    for (std::size_t i = 0; i < y.size; ++i) {
      const double z = (y.data[i] - mu) / s;
      double term, d1, d2;
      if (sev) {
        const double e = std::exp(z);
        term = failure ? z - e : -e;
        d1 = failure ? 1.0 - e : -e;
        d2 = -e;
      } else {
        const double e = std::exp(-std::fabs(z));
        const double softplus = std::max(z, 0.0) + std::log1p(e);
        const double p = z >= 0.0 ? 1.0 / (1.0 + e) : e / (1.0 + e);  // 1/(1 + e^-z)
        const double pq = e / ((1.0 + e) * (1.0 + e));                  // p (1 - p)
        term = failure ? z - 2.0 * softplus : -softplus;
        d1 = failure ? 1.0 - 2.0 * p : -p;
        d2 = failure ? -2.0 * pq : -pq;
      }
      if (failure) term -= ln_sc;
      f -= term;
      size += std::fabs(term);
      p1 += d1;
      p1z += d1 * z;
      p2 += d2;
      p2z += d2 * z;
      p2zz += d2 * z * z;
    }
  };
  add(yf_, true);
  add(yc_, false);
  const double r = static_cast<double>(yf_.size);
  Derivatives out;
  out.f = f;
  out.size = size;
  // Of the negative log-likelihood.
  out.gradient = {p1 / s_c, p1z + r};
  const double h_mm = -p2 / (s_c * s_c), h_ml = -(p2z + p1) / s_c, h_ll = -(p2zz + p1z);
  out.hessian = {{h_mm, h_ml}, {h_ml, h_ll}};
  return out;
}

std::string display_name(const std::string& kind, const std::string& family) {
  if (!family.empty()) return family;
  return kind == "sev" ? "SEV" : kind;
}

void check_finite(Values yf, Values yc, const std::string& name) {
  auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(yf.data, yf.data + yf.size, finite) || !std::all_of(yc.data, yc.data + yc.size, finite))
    throw Refusal(kFinite, {name});
}

// ---- spreads ----

Matrix Spread::matrix() const {
  // Carried back: mu = a + d mu', ln s = ln d + ln s'.
  Matrix m = {{c[0][0] * d * d, c[0][1] * d}, {c[1][0] * d, c[1][1]}};
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j) {
      const double v = m[i][j];
      if (c[i][j] != 0.0 && !std::isnan(c[i][j]) && (!std::isfinite(v) || std::fpclassify(v) != FP_NORMAL))
        m[i][j] = std::numeric_limits<double>::quiet_NaN();
    }
  return m;
}

bool Spread::representable() const {
  for (const auto& row : matrix())
    for (double v : row)
      if (std::isnan(v)) return false;
  return true;
}

namespace {
// numpy.maximum(v, 0) under the square root: NaN stays NaN.
double root_of_variance(double v) { return std::isnan(v) ? v : std::sqrt(v < 0.0 ? 0.0 : v); }
}  // namespace

double Spread::se_mu() const {
  const double v = matrix()[0][0];
  return std::isnan(v) && !std::isnan(c[0][0]) ? d * root_of_variance(c[0][0]) : root_of_variance(v);
}

double Spread::se_ln_s() const { return root_of_variance(c[1][1]); }

Spread spread_of(const Matrix& cov_c, const Frame& frame) { return {cov_c, frame.d}; }

namespace {

bool positive_definite(const Matrix& c) {
  return std::isfinite(c[0][0]) && std::isfinite(c[1][1]) && std::isfinite(c[0][1]) && c[0][0] > 0.0 &&
         c[1][1] > 0.0 && c[0][0] * c[1][1] > c[0][1] * c[0][1];
}

// The frame of a search: the values in units of the size of the failures'
// median m (of the largest value where that is 0).
Frame time_frame(double m, Values yf, Values yc) {
  double d = std::fabs(m);
  if (!(d > 0.0) || !std::isfinite(d)) {
    d = 0.0;
    for (std::size_t i = 0; i < yf.size; ++i) d = std::max(d, std::fabs(yf.data[i]));
    for (std::size_t i = 0; i < yc.size; ++i) d = std::max(d, std::fabs(yc.data[i]));
  }
  if (!(d > 0.0) || !std::isfinite(d)) d = 1.0;
  return {0.0, d};
}

// Failure values all equal, with no censored value above them: the
// likelihood then rises without bound as the scale goes to 0 (each failure's
// density grows like 1/s while nothing pulls the other way). A censored value
// above the failures bounds it, and the fit has a maximum.
bool unbounded_at_zero_scale(Values yf, Values yc) {
  if (!no_spread(yf)) return false;
  const double y0 = yf.data[0];
  return std::none_of(yc.data, yc.data + yc.size, [y0](double c) { return c > y0; });
}

// The median and population SD of all values, failures and censored alike:
// the data-based start where the failures alone lead nowhere.
std::pair<double, double> all_values_start(Values yf, Values yc, double unit) {
  Vec all(yf.data, yf.data + yf.size);
  all.insert(all.end(), yc.data, yc.data + yc.size);
  const double sd = population_std(Values(all), unit);
  return {median(std::move(all)), sd};
}

}  // namespace

CheckedLsFit fit_ls_checked(Values yf, Values yc, Law law, const std::string& name, double median) {
  if (yf.size > 0 && unbounded_at_zero_scale(yf, yc)) throw Refusal(kDidNot, {name});
  const Likelihood lik(yf, yc, law);
  if (std::isnan(median)) median = median_of(yf);
  const Frame fr = time_frame(median, yf, yc);
  const double ln_d = std::log(fr.d);
  const std::size_t n_data = yf.size + yc.size;
  // The objective on the frame: the likelihood of y' = (y - a)/d at
  // (mu', ln s'), as it rounds there.
  auto objective = [&lik, &fr](double m, double ls) {
    const double sc = std::exp(ls);
    const double s = fr.d * sc;
    if (!(sc > 0.0) || sc == kInf || !(s > 0.0) || s == kInf) return kInf;
    return lik.negll_at(fr.a + fr.d * m, s, ls);
  };
  auto canonical = [&fr](double mu, double sd) { return Vec{(mu - fr.a) / fr.d, std::log(py::max(sd / fr.d, 1e-6))}; };

  // A point passes where the exact derivatives show a minimum; it is kept
  // with the inverse of its exact Hessian. From a passing point, Newton
  // steps on the exact gradient (num::exact_newton) go on while they promise
  // a gain above 1e-9, so that the fit sits at the maximum to the rounding,
  // not merely within the check's tolerance of it.
  auto derivatives_at = [&](const Vec& x) {
    return lik.derivatives(fr.a, fr.d, x[0], std::exp(x[1]));
  };
  double size_seen = 0.0;  // the size of the terms at the last point checked
  auto check_at = [&](const Vec& x) {
    const double sc = std::exp(x[1]);
    num::MinimumCheck c;
    if (!std::isfinite(x[0]) || !(sc > 0.0) || !std::isfinite(sc)) return c;
    const Likelihood::Derivatives dv = derivatives_at(x);
    num::CheckOptions opts;
    opts.curvature.size = size_seen = dv.size;
    return num::check_derivatives(dv.f, dv.gradient, dv.hessian, opts);
  };
  auto verified = [&](Vec& x, Matrix& cov) {
    num::MinimumCheck c = check_at(x);
    if (!c.ok()) return false;
    if (c.gain > 1e-9) {
      const num::ExactNewton en = num::exact_newton(
          [&objective](const Vec& v) { return objective(v[0], v[1]); },
          [&derivatives_at](const Vec& v) { return derivatives_at(v).gradient; }, x, c.at.f, c, size_seen, 1e-9);
      if (en.steps > 0) {
        num::MinimumCheck at_new = check_at(en.x);
        if (at_new.ok()) {
          x = en.x;
          c = std::move(at_new);
        }
      }
    }
    cov = c.covariance;
    // A location whose standard error lies below a thousand units of its
    // own rounding (failures that differ in their last digits) is not held
    // closely enough by a double to stand for the maximum: no fit.
    return std::sqrt(cov[0][0]) >= 1e3 * std::numeric_limits<double>::epsilon() * std::fabs(x[0]);
  };
  // A search from x0, then its point checked, then polished where needed.
  auto attempt = [&](Vec x0, Vec& x, Matrix& cov) {
    if (!std::isfinite(x0[0]) || !std::isfinite(x0[1])) return false;
    // A start scale so small that some value has no likelihood there (a
    // failure far out in the law's short tail) leaves the whole first
    // simplex at +inf: the start scale is doubled until it has one.
    while (!std::isfinite(objective(x0[0], x0[1])) && x0[1] < 710.0) x0[1] += std::log(2.0);
    double size = 0.0;
    lik.negll_at(fr.a + fr.d * x0[0], fr.d * std::exp(x0[1]), x0[1], &size);
    const auto res = search(objective, x0, size, n_data);
    x = res.x;
    if (verified(x, cov)) return true;
    num::CheckOptions opts;
    opts.curvature.size = std::max(size, 1.0);
    const num::PolishResult p =
        num::polish_minimum([&objective](const Vec& v) { return objective(v[0], v[1]); }, x, opts);
    if (!p.moved && !p.converged) return false;
    x = p.x;
    return verified(x, cov);
  };

  Vec x;
  Matrix cov_c;
  const double s0 = yf.size == 0 ? std::numeric_limits<double>::quiet_NaN() : population_std(yf, fr.d);
  bool found = attempt(canonical(median, s0), x, cov_c);
  if (!found && yc.size > 0) {
    const auto [m_all, sd_all] = all_values_start(yf, yc, fr.d);
    found = attempt(canonical(m_all, sd_all), x, cov_c);
  }
  if (!found) throw Refusal(kDidNot, {name});
  CheckedLsFit out;
  const double r = static_cast<double>(yf.size);
  out.fit.mu = fr.a + fr.d * x[0];
  out.fit.s = fr.d * py::exp(x[1]);
  // The log-likelihood on the frame, carried back: each density is divided
  // by d.
  out.fit.loglik = -objective(x[0], x[1]) - r * ln_d;
  out.spread = spread_of(cov_c, fr);
  out.median = median;
  return out;
}

LsFit fit_ls(Values yf, Values yc, Law law, const std::string& name) {
  return fit_ls_checked(yf, yc, law, name).fit;
}

Frame covariance_frame(Values yf, Values yc, double median) {
  const double a = std::isnan(median) ? median_of(yf) : median;
  const double unit = time_frame(a, yf, yc).d;
  double d = yf.size > 0 ? population_std(yf, unit) : 0.0;
  if (!(d > 0.0) || !std::isfinite(d)) {
    Vec all(yf.data, yf.data + yf.size);
    all.insert(all.end(), yc.data, yc.data + yc.size);
    d = all.empty() ? 0.0 : population_std(Values(all), unit);
  }
  if (!(d > 0.0) || !std::isfinite(d)) d = std::fabs(a);
  if (!(d > 0.0) || !std::isfinite(d)) d = 1.0;
  return {std::isfinite(a) ? a : 0.0, d};
}

Matrix ls_cov_framed(Values yf, Values yc, Law law, double mu, double s, const Frame& fr) {
  const Likelihood lik(yf, yc, law);
  // The diagonal steps come back to the centre (x + h - h) and may land on
  // it exactly: such a point is evaluated once.
  std::vector<std::pair<Vec, double>> seen;
  // grouped_ls_cov takes the scale itself: s' = s / d, whose logarithm it
  // takes.
  return life::grouped_ls_cov(
      [&lik, &seen, &fr](const Vec& x) {
        for (const auto& [p, v] : seen)
          if (p == x) return v;
        const double sc = std::exp(x[1]);
        const double v = sc == 0.0 || sc == kInf ? kInf : lik.negll_at(fr.a + fr.d * x[0], fr.d * sc, x[1]);
        seen.emplace_back(x, v);
        return v;
      },
      (mu - fr.a) / fr.d, s / fr.d);
}

Matrix ls_cov(Values yf, Values yc, Law law, double mu, double s) {
  const Frame fr = covariance_frame(yf, yc);
  Matrix c;
  try {
    c = ls_cov_framed(yf, yc, law, mu, s, fr);
  } catch (const LinAlgError&) {
    // A likelihood with no curvature along some direction at the point (a
    // scale so large that the values no longer matter, say): no covariance.
    throw Refusal("estimate.mabrick.covariance_singular", {mu, s}).as(Refusal::Type::LinAlg);
  }
  // Carried back: mu = a + d mu', ln s = ln d + ln s'.
  return {{c[0][0] * fr.d * fr.d, c[0][1] * fr.d}, {c[1][0] * fr.d, c[1][1]}};
}

Spread analysis_spread(Values yf, Values yc, Law law, const CheckedLsFit& fit) {
  const Frame fr = covariance_frame(yf, yc, fit.median);
  Matrix c;
  try {
    c = ls_cov_framed(yf, yc, law, fit.fit.mu, fit.fit.s, fr);
  } catch (const LinAlgError&) {
    return fit.spread;
  }
  // Difference steps that straddle a peak much sharper or flatter than the
  // frame's unit give no covariance; the exact one of the fit stands in.
  return positive_definite(c) ? spread_of(c, fr) : fit.spread;
}

namespace {

life::Durnop bare_model(const char* kind, const char* scale_key, const LsFit& f, std::size_t nf, std::size_t nc) {
  life::Durnop m;
  m.kind = kind;
  m.params.set("mu", f.mu);
  m.params.set(scale_key, f.s);
  m.shape = 1.0 / f.s;
  m.loglik = f.loglik;
  m.n_units = static_cast<long long>(nf + nc);
  m.r_failures = static_cast<long long>(nf);
  life::require_finite_fit(m);
  return m;
}

CheckedLsFit fit_on_axis(Values times, Values censored, Law law, const char* count_key, const std::string& name) {
  if (times.size < 3) throw Refusal::unformatted(count_key);
  check_finite(times, censored, name);
  return fit_ls_checked(times, censored, law, name);
}

const char* const kSevCount = "estimate.mabrick.sev_fit_needs_at";
const char* const kLogisticCount = "estimate.mabrick.logistic_fit_needs_at";

}  // namespace

life::Durnop fit_sev(Values times, Values censored) {
  return bare_model("sev", "sigma", fit_on_axis(times, censored, Law::Sev, kSevCount, "SEV").fit, times.size,
                    censored.size);
}

life::Durnop fit_logistic(Values times, Values censored) {
  return bare_model("logistic", "s", fit_on_axis(times, censored, Law::Logistic, kLogisticCount, "logistic").fit,
                    times.size, censored.size);
}

LsAnalysis sev_analysis(Values times, Values censored) {
  const CheckedLsFit f = fit_on_axis(times, censored, Law::Sev, kSevCount, "SEV");
  return {bare_model("sev", "sigma", f.fit, times.size, censored.size),
          analysis_spread(times, censored, Law::Sev, f)};
}

LsAnalysis logistic_analysis(Values times, Values censored) {
  const CheckedLsFit f = fit_on_axis(times, censored, Law::Logistic, kLogisticCount, "logistic");
  return {bare_model("logistic", "s", f.fit, times.size, censored.size),
          analysis_spread(times, censored, Law::Logistic, f)};
}

namespace {
// The loglogistic fit, leaving the logarithms of the times in log_f, log_c.
CheckedLsFit fit_loglogistic_logs(Values times, Values censored, Vec& log_f, Vec& log_c) {
  auto positive = [](double t) { return t > 0.0; };  // NaN is not positive
  if (!std::all_of(times.data, times.data + times.size, positive) ||
      !std::all_of(censored.data, censored.data + censored.size, positive))
    throw Refusal::unformatted("estimate.mabrick.loglogistic_needs_strictly_positive");
  if (times.size < 3) throw Refusal::unformatted("estimate.mabrick.loglogistic_fit_needs_at");
  check_finite(times, censored, "loglogistic");
  // The logarithm keeps the order of the times, so the median of ln t is
  // taken from the middle times, before the logarithms are stored.
  const auto [lo, hi] = middle_values(times);
  const double median = times.size % 2 == 1 ? std::log(hi) : (std::log(lo) + std::log(hi)) / 2.0;
  log_f.resize(times.size);
  log_c.resize(censored.size);
  std::transform(times.data, times.data + times.size, log_f.begin(), [](double t) { return std::log(t); });
  std::transform(censored.data, censored.data + censored.size, log_c.begin(), [](double t) { return std::log(t); });
  CheckedLsFit f = fit_ls_checked(Values(log_f), Values(log_c), Law::Logistic, "loglogistic", median);
  // A failure's density on the time axis is its density on ln t over t;
  // survival probabilities are the same on both axes.
  f.fit.loglik = f.fit.loglik - npy::sum(log_f);
  return f;
}
}  // namespace

life::Durnop fit_loglogistic(Values times, Values censored) {
  Vec log_f, log_c;
  return bare_model("loglogistic", "s", fit_loglogistic_logs(times, censored, log_f, log_c).fit, times.size,
                    censored.size);
}

LsAnalysis loglogistic_analysis(Values times, Values censored) {
  Vec log_f, log_c;
  const CheckedLsFit f = fit_loglogistic_logs(times, censored, log_f, log_c);
  return {bare_model("loglogistic", "s", f.fit, times.size, censored.size),
          analysis_spread(Values(log_f), Values(log_c), Law::Logistic, f)};
}

// ---- analyses ----

double z_of(double ci) { return sf::ndtri(0.5 + ci / 2.0); }

std::vector<Refusal> spread_cautions(const Spread& spread) {
  std::vector<Refusal> out;
  if (!spread.representable()) out.emplace_back("estimate.mabrick.covariance_out_of_range");
  return out;
}

std::pair<double, double> standard_errors(const Matrix& cov) {
  // numpy.maximum keeps NaN.
  auto se = [](double v) { return std::isnan(v) ? v : std::sqrt(v < 0.0 ? 0.0 : v); };
  return {se(cov[0][0]), se(cov[1][1])};
}

Bounds parameter_bounds(double mu, double s, double se_mu, double se_ln_s, double z) {
  return {mu - z * se_mu, mu + z * se_mu, s * std::exp(-z * se_ln_s), s * std::exp(z * se_ln_s)};
}

double delta_half_width(const Matrix& cov, double s, double w, double z) {
  const double g0 = 1.0, g1 = s * w;
  // (g' cov) g, as numpy's g @ cov @ g.
  const double r0 = g0 * cov[0][0] + g1 * cov[1][0];
  const double r1 = g0 * cov[0][1] + g1 * cov[1][1];
  const double q = r0 * g0 + r1 * g1;
  return z * py::sqrt(py::max(q, 0.0));
}

namespace {
// p outside the open interval (0, 1), NaN included, has no percentile.
void check_fraction(double p) {
  if (!(0.0 < p && p < 1.0)) throw Refusal("estimate.mabrick.fraction_p_must_be", {p});
}
}  // namespace

double w_sev(double p) {
  check_fraction(p);
  // -ln(1 - p) from log1p, which keeps a p below the rounding of 1 (where
  // 1 - p is 1 and its logarithm 0).
  return std::log(-std::log1p(-p));
}

double w_logistic(double p) {
  // ln(p / (1 - p)) divides by zero at p = 1 before any logarithm is taken:
  // that error type, with the engine's text.
  if (p == 1.0) throw Refusal("estimate.mabrick.fraction_p_must_be", {p}).as(Refusal::Type::ZeroDivision);
  check_fraction(p);
  return py::log(p / (1.0 - p));
}

std::pair<double, double> loglogistic_r_band(double t, double mu, double s, const Matrix& c, double ci_level) {
  if (t <= 0.0) return {1.0, 1.0};
  const double zt = py::div(py::log(t) - mu, s);
  // A scale whose square underflows divides twice (the variance's limit).
  const double s2 = s * s;
  const double var_mu = s2 > 0.0 ? c[0][0] / s2 : c[0][0] / s / s;
  const double var = var_mu + zt * zt * c[1][1] + py::div(2.0 * zt * c[0][1], s);
  const double se_z = py::sqrt(py::max(var, 0.0));
  const double zc = z_of(ci_level);
  // Deep in the upper tail a bound keeps its subnormal value (0 only where
  // it lies below the smallest double), as the law's own reliability does.
  return {life::formula::logistic_sf(zt + zc * se_z), life::formula::logistic_sf(zt - zc * se_z)};
}

// ---- grouped fits ----

double grouped_cdf(Law law, double t, double m, double s) {
  const double z = (t - m) / s;
  if (law == Law::Sev) return -std::expm1(-std::exp(z));
  return 1.0 / (1.0 + std::exp(-z));
}

namespace {
// The point that stands for a row's failures in the start values: its
// midpoint; the finite bound of an interval open on one side; none (NaN) for
// the whole line.
double row_point(const life::GroupedRow& r) {
  const bool open_end = std::isinf(r.end), open_start = std::isinf(r.start);
  if (open_end && open_start) return std::numeric_limits<double>::quiet_NaN();
  if (open_end) return r.start;
  if (open_start) return r.end;
  return (r.start + r.end) / 2.0;
}
}  // namespace

std::pair<double, double> midpoint_start(const std::vector<life::GroupedRow>& all_rows) {
  std::vector<life::GroupedRow> rows;
  for (const auto& r : all_rows)
    if (!std::isnan(row_point(r))) rows.push_back(r);
  double n = 0.0;
  for (const auto& r : rows) n += r.failed;
  // Up to a million midpoints are laid out one per failed unit, so the
  // median and the deviation are numpy's own; beyond that they are taken
  // from the weighted rows, equal up to rounding.
  if (n <= 1e6) {
    Vec mids;
    mids.reserve(static_cast<std::size_t>(n));
    for (const auto& r : rows) mids.insert(mids.end(), static_cast<std::size_t>(r.failed), row_point(r));
    return {median(mids), npy::std(mids)};
  }
  std::vector<std::pair<double, double>> w;  // (midpoint, count)
  for (const auto& r : rows)
    if (r.failed > 0.0) w.emplace_back(row_point(r), r.failed);
  std::stable_sort(w.begin(), w.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  auto at = [&w](double k) {  // the value at 0-based index k of the laid-out list
    double seen = 0.0;
    for (const auto& [x, c] : w) {
      seen += c;
      if (k < seen) return x;
    }
    return w.back().first;
  };
  const double k = std::floor(n / 2.0);
  const double med = std::fmod(n, 2.0) == 1.0 ? at(k) : (at(k - 1.0) + at(k)) / 2.0;
  double sum = 0.0;
  for (const auto& [x, c] : w) sum += c * x;
  const double mean = sum / n;
  double ss = 0.0;
  for (const auto& [x, c] : w) ss += c * (x - mean) * (x - mean);
  return {med, std::sqrt(ss / n)};
}

namespace {
// The typical width of the rows with failures (the median of the finite
// widths), a spread for the frame where the midpoints have none.
double failure_row_width(const std::vector<life::GroupedRow>& rows) {
  Vec w;
  for (const auto& r : rows)
    if (r.failed > 0.0 && std::isfinite(r.end - r.start)) w.push_back(r.end - r.start);
  return median(w);
}
}  // namespace

GroupedFit fit_grouped(const life::GroupedData& data, Law law, const GroupedKeys& keys) {
  if (data.r_failures < 3.0) throw Refusal::unformatted(keys.too_few);
  GroupedFit out;
  out.n_units = count_of(data.n_units);
  out.r_failures = count_of(data.r_failures);
  const auto& rows = data.rows;

  const auto [mu0, sd] = midpoint_start(rows);
  // Failures only in rows open at both ends say nothing of the location.
  if (std::isnan(mu0)) throw Refusal::unformatted(keys.search);
  const double k = law == Law::Sev ? std::sqrt(6.0) : std::sqrt(3.0);
  const double s0 = sd * k / kPi;
  // The frame: the values less the midpoints' median, in units of the start
  // scale, or of the typical width of the rows with failures where that is
  // larger (of the median's size, where neither is a unit). The start's
  // floor 1e-6 and the search's tolerances act on that unit, so that the
  // same rows in another unit, or on a log axis shifted, give the same fit
  // carried over. The start scale alone is no unit where the midpoints
  // (nearly) coincide: it is then the rounding of their spread, or far
  // below the width over which the rows can place the law. The width alone
  // is none where many thin rows spread the failures far wider: the
  // estimates then lie thousands of widths from the origin, where the
  // coordinate tolerance is a few units of their rounding and the search,
  // among values that differ by rounding only, ran to its 40,000 iterations
  // at some sizes (10^5 adjacent one-failure rows: 13,143 passes over them
  // in 120 s, not done; 378 passes at 10^3).
  double d = failure_row_width(rows);
  if (!(d > 0.0) || !std::isfinite(d) || (s0 > d && std::isfinite(s0))) d = s0;
  if (!(d > 0.0) || !std::isfinite(d)) d = std::fabs(mu0);
  if (!(d > 0.0) || !std::isfinite(d)) d = 1.0;
  const Frame fr{mu0, d};
  const double s0_c = py::max(s0 / d, 1e-6);
  const Vec x0 = {0.0, std::log(s0_c)};

  // A scale outside the double range gives no cell any probability.
  auto objective = [&rows, law, &fr](double m, double ln_s) {
    const double s = fr.d * std::exp(ln_s);
    if (!(s > 0.0) || s == kInf) return life::kGroupedBarrier;
    const double mu = fr.a + fr.d * m;
    num::count_pass();
    return life::grouped_negll(rows, [law, mu, s](double t) { return grouped_cdf(law, t, mu, s); }, false);
  };
  auto of_vec = [&objective](const Vec& v) {
    const double f = objective(v[0], v[1]);
    return f >= life::kGroupedBarrier ? kInf : f;
  };
  // Every row adds a term >= 0, so the objective at a start where every cell
  // has probability is the size of its terms.
  auto size_at = [&objective](const Vec& x) {
    const double f0 = objective(x[0], x[1]);
    return f0 < life::kGroupedBarrier ? f0 : 0.0;
  };
  auto res = search(objective, x0, size_at(x0), rows.size(), rows.size());
  // A start where some cell has no probability (all failures in one bin
  // start at the scale floor, and a steep law puts every bound at F = 0 or 1)
  // leaves the whole first simplex on the flat barrier, where the search
  // stops at once. Such an end is no maximum: the search is run again from
  // the first doubling of the start scale at which every cell has
  // probability, and refused if there is none.
  if (res.fun >= life::kGroupedBarrier) {
    double ls = x0[1];
    bool found = false;
    while (!found && ls < 710.0) {
      ls += std::log(2.0);
      found = objective(0.0, ls) < life::kGroupedBarrier;
    }
    if (!found) throw Refusal::unformatted(keys.search);
    const Vec x1 = {0.0, ls};
    res = search(objective, x1, size_at(x1), rows.size(), rows.size());
    if (res.fun >= life::kGroupedBarrier) throw Refusal::unformatted(keys.not_determined);
  }
  // The point is checked on curvature-scaled derivatives and polished where
  // it is no maximum. A point that stays short of one lies on a ridge toward
  // a boundary (a scale of 0 where the rows put all mass on a bin edge, or a
  // location and scale without bound): the rows determine no fit. A point
  // that passes is polished further toward a gain of 1e-10, where the
  // rounding allows.
  num::CheckOptions opts;
  opts.curvature.size = std::max(res.fun, 1.0);
  num::PolishResult p = num::polish_minimum(of_vec, res.x, opts);
  if (!p.converged) throw Refusal::unformatted(keys.not_determined);
  if (p.check.gain > 1e-10) {
    num::CheckOptions fine = opts;
    fine.gain_tol = 1e-10;
    num::PolishResult q = num::polish_minimum(of_vec, p.x, fine, 5);
    if (q.check.ok() && q.f <= p.f) p = std::move(q);
  }
  // A likelihood that levels off (the edge of a plateau reaching to a
  // boundary) can pass the local check with a vast variance that belongs to
  // no maximum: it must also rise away from the point as its curvature says.
  if (!num::rises_as_modelled(of_vec, p.x, p.check)) throw Refusal::unformatted(keys.not_determined);
  const Vec& x = p.x;
  out.mu = fr.a + fr.d * x[0];
  out.s = fr.d * py::exp(x[1]);
  out.loglik = -objective(x[0], x[1]);
  // The covariance of the same objective by the four-point differences on
  // the frame; where they give no positive-definite matrix, the check's.
  Matrix c;
  try {
    c = life::grouped_ls_cov(of_vec, x[0], std::exp(x[1]));
  } catch (const LinAlgError&) {
    c.clear();
  }
  out.spread = !c.empty() && positive_definite(c) ? spread_of(c, fr) : spread_of(p.check.covariance, fr);
  return out;
}

}  // namespace qcore::ls
