#include "qcore/location_scale/location_scale.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/location_scale/kernels.hpp"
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

// numpy.std of the values (divisor n), its sums taken pairwise block by
// block as numpy does, without a copy.
double population_std(Values y) {
  const double n = static_cast<double>(y.size);
  const double m = num::pairwise_sum_of(y.size, [&y](std::size_t i, std::size_t k, double* out) {
                     std::memcpy(out, y.data + i, k * sizeof(double));
                   }) /
                   n;
  const double ss = num::pairwise_sum_of(y.size, [&y, m](std::size_t i, std::size_t k, double* out) {
    for (std::size_t j = 0; j < k; ++j) {
      const double d = y.data[i + j] - m;
      out[j] = d * d;
    }
  });
  return std::sqrt(ss / n);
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
// terms add up to `size` (num::nelder_mead_floored).
num::NelderMeadResult search(const std::function<double(double, double)>& f, const Vec& x0, double size,
                             std::size_t n_data) {
  InterruptCheck check = pass_check(n_data);
  return num::nelder_mead_floored(
      [&](const Vec& v) {
        check.poll();
        return f(v[0], v[1]);
      },
      x0, search_options(), size);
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
  num::count_pass();
  const double log_s = std::log(s);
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

std::string display_name(const std::string& kind, const std::string& family) {
  if (!family.empty()) return family;
  return kind == "sev" ? "SEV" : kind;
}

void check_finite(Values yf, Values yc, const std::string& name) {
  auto finite = [](double x) { return std::isfinite(x); };
  if (!std::all_of(yf.data, yf.data + yf.size, finite) || !std::all_of(yc.data, yc.data + yc.size, finite))
    throw Refusal(kFinite, {name});
}

namespace {

// The fit from its start: the location mu0 and the standard deviation s0 of
// the failures.
LsFit fit_from(const Likelihood& lik, double mu0, double s0, std::size_t n_data, const std::string& name) {
  const Vec x0 = {mu0, std::log(py::max(s0, 1e-6))};
  // The sizes of the terms at the start set the floor of the tolerances.
  double size = 0.0;
  lik.negll(x0[0], x0[1], &size);
  const auto res = search([&lik](double m, double ls) { return lik.negll(m, ls); }, x0, size, n_data);
  if (!res.success) throw Refusal(kDidNot, {name});
  return {res.x[0], py::exp(res.x[1]), -res.fun};
}

bool no_spread(Values yf) {
  if (yf.size == 0) return false;
  const auto [lo, hi] = std::minmax_element(yf.data, yf.data + yf.size);
  return *hi - *lo == 0.0;
}

// numpy.median of the values (NaN for none).
double median_of(Values y) {
  if (y.size == 0) return std::numeric_limits<double>::quiet_NaN();
  const auto [lo, hi] = middle_values(y);
  return y.size % 2 == 1 ? hi : (lo + hi) / 2.0;
}

}  // namespace

LsFit fit_ls(Values yf, Values yc, Law law, const std::string& name) {
  if (no_spread(yf)) throw Refusal(kDidNot, {name});
  const Likelihood lik(yf, yc, law);
  const double s0 = yf.size == 0 ? std::numeric_limits<double>::quiet_NaN() : population_std(yf);
  return fit_from(lik, median_of(yf), s0, yf.size + yc.size, name);
}

Matrix ls_cov(Values yf, Values yc, Law law, double mu, double s) {
  const Likelihood lik(yf, yc, law);
  // The diagonal steps come back to the centre (x + h - h) and may land on
  // it exactly: such a point is evaluated once.
  std::vector<std::pair<Vec, double>> seen;
  return life::grouped_ls_cov(
      [&lik, &seen](const Vec& x) {
        for (const auto& [p, v] : seen)
          if (p == x) return v;
        const double v = lik.negll(x[0], x[1]);
        seen.emplace_back(x, v);
        return v;
      },
      mu, s);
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
  return m;
}

life::Durnop fit_on_axis(Values times, Values censored, Law law, const char* count_key, const char* kind,
                         const char* scale_key, const std::string& name) {
  if (times.size < 3) throw Refusal::unformatted(count_key);
  check_finite(times, censored, name);
  return bare_model(kind, scale_key, fit_ls(times, censored, law, name), times.size, censored.size);
}

}  // namespace

life::Durnop fit_sev(Values times, Values censored) {
  return fit_on_axis(times, censored, Law::Sev, "estimate.mabrick.sev_fit_needs_at", "sev", "sigma", "SEV");
}

life::Durnop fit_logistic(Values times, Values censored) {
  return fit_on_axis(times, censored, Law::Logistic, "estimate.mabrick.logistic_fit_needs_at", "logistic", "s",
                     "logistic");
}

namespace {
// The loglogistic fit, leaving the logarithms of the times in log_f, log_c.
life::Durnop fit_loglogistic_logs(Values times, Values censored, Vec& log_f, Vec& log_c) {
  auto positive = [](double t) { return t > 0.0; };  // NaN is not positive
  if (!std::all_of(times.data, times.data + times.size, positive) ||
      !std::all_of(censored.data, censored.data + censored.size, positive))
    throw Refusal::unformatted("estimate.mabrick.loglogistic_needs_strictly_positive");
  if (times.size < 3) throw Refusal::unformatted("estimate.mabrick.loglogistic_fit_needs_at");
  check_finite(times, censored, "loglogistic");
  // The logarithm keeps the order of the times, so the median of ln t is
  // taken from the middle times, before the logarithms are stored.
  const auto [lo, hi] = middle_values(times);
  const double mu0 = times.size % 2 == 1 ? std::log(hi) : (std::log(lo) + std::log(hi)) / 2.0;
  log_f.resize(times.size);
  log_c.resize(censored.size);
  std::transform(times.data, times.data + times.size, log_f.begin(), [](double t) { return std::log(t); });
  std::transform(censored.data, censored.data + censored.size, log_c.begin(), [](double t) { return std::log(t); });
  if (no_spread(log_f)) throw Refusal(kDidNot, {std::string("loglogistic")});
  const Likelihood lik(Values(log_f), Values(log_c), Law::Logistic);
  LsFit f = fit_from(lik, mu0, population_std(log_f), log_f.size() + log_c.size(), "loglogistic");
  // A failure's density on the time axis is its density on ln t over t;
  // survival probabilities are the same on both axes.
  f.loglik = f.loglik - npy::sum(log_f);
  return bare_model("loglogistic", "s", f, times.size, censored.size);
}
}  // namespace

life::Durnop fit_loglogistic(Values times, Values censored) {
  Vec log_f, log_c;
  return fit_loglogistic_logs(times, censored, log_f, log_c);
}

LoglogisticAnalysis loglogistic_analysis(Values times, Values censored) {
  Vec log_f, log_c;
  LoglogisticAnalysis out;
  out.model = fit_loglogistic_logs(times, censored, log_f, log_c);
  out.cov = ls_cov(log_f, log_c, Law::Logistic, out.model.params.at("mu"), out.model.params.at("s"));
  return out;
}

// ---- analyses ----

double z_of(double ci) { return sf::ndtri(0.5 + ci / 2.0); }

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

double w_sev(double p) {
  if (std::isnan(p)) throw ValueError("math domain error");
  return py::log(-py::log(1.0 - p));
}

double w_logistic(double p) {
  if (std::isnan(p)) throw ValueError("math domain error");
  return py::log(py::div(p, 1.0 - p));
}

std::pair<double, double> loglogistic_r_band(double t, double mu, double s, const Matrix& c, double ci_level) {
  if (t <= 0.0) return {1.0, 1.0};
  const double zt = py::div(py::log(t) - mu, s);
  const double var = py::div(c[0][0], s * s) + zt * zt * c[1][1] + py::div(2.0 * zt * c[0][1], s);
  const double se_z = py::sqrt(py::max(var, 0.0));
  const double zc = z_of(ci_level);
  // exp that overflows gives a reliability of 0, the limit of the formula.
  return {1.0 / (1.0 + std::exp(zt + zc * se_z)), 1.0 / (1.0 + std::exp(zt - zc * se_z))};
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

GroupedFit fit_grouped(const life::GroupedData& data, Law law, const char* too_few_key, const char* search_key) {
  if (data.r_failures < 3.0) throw Refusal::unformatted(too_few_key);
  GroupedFit out;
  out.n_units = count_of(data.n_units);
  out.r_failures = count_of(data.r_failures);
  const auto& rows = data.rows;

  const auto [mu0, sd] = midpoint_start(rows);
  // Failures only in rows open at both ends say nothing of the location.
  if (std::isnan(mu0)) throw Refusal::unformatted(search_key);
  const double k = law == Law::Sev ? std::sqrt(6.0) : std::sqrt(3.0);
  const double s0 = py::max(sd * k / kPi, 1e-6);
  const Vec x0 = {mu0, std::log(s0)};

  // A scale outside the double range gives no cell any probability.
  auto objective = [&rows, law](double m, double ln_s) {
    const double s = std::exp(ln_s);
    if (s == 0.0 || s == kInf) return life::kGroupedBarrier;
    num::count_pass();
    return life::grouped_negll(rows, [law, m, s](double t) { return grouped_cdf(law, t, m, s); }, false);
  };
  // Every row adds a term >= 0, so the objective at a start where every cell
  // has probability is the size of its terms.
  auto size_at = [&objective](const Vec& x) {
    const double f0 = objective(x[0], x[1]);
    return f0 < life::kGroupedBarrier ? f0 : 0.0;
  };
  auto res = search(objective, x0, size_at(x0), rows.size());
  if (!res.success) throw Refusal::unformatted(search_key);
  // A start where some cell has no probability (all failures in one bin
  // start at the scale floor, and a steep law puts every bound at F = 0 or 1)
  // leaves the whole first simplex on the flat barrier, where the search
  // stops at once. Such an end is no maximum: the search is run again from
  // the first doubling of the start scale at which every cell has
  // probability, and refused if there is none or it ends there again.
  if (res.fun >= life::kGroupedBarrier) {
    double s = s0;
    bool found = false;
    while (!found && s < std::numeric_limits<double>::max() / 2.0) {
      s *= 2.0;
      found = objective(mu0, std::log(s)) < life::kGroupedBarrier;
    }
    if (!found) throw Refusal::unformatted(search_key);
    const Vec x1 = {mu0, std::log(s)};
    res = search(objective, x1, size_at(x1), rows.size());
    if (!res.success || res.fun >= life::kGroupedBarrier) throw Refusal::unformatted(search_key);
  }
  out.mu = res.x[0];
  out.s = py::exp(res.x[1]);
  out.loglik = -res.fun;
  out.cov = life::grouped_ls_cov([&objective](const Vec& v) { return objective(v[0], v[1]); }, out.mu, out.s);
  return out;
}

}  // namespace qcore::ls
