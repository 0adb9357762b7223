#include "qcore/constant_rate/sorvane.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/numerics/dist.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/pymath.hpp"

namespace qcore::constant_rate {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

[[noreturn]] void refuse(const char* key) { throw Refusal::unformatted(key); }

bool valid_level(double x) { return 0.0 < x && x < 1.0; }

// x ** 2 on a Python float: libm's pow, which is not always the correctly
// rounded x * x. The volatile exponent keeps the compiler from turning the
// call into a multiplication.
double py_square(double x) {
  volatile double two = 2.0;
  return std::pow(x, two);
}

// A positive, finite time: NaN and infinities would pass a plain "≤ 0" test
// and turn every answer into not-a-number.
bool positive_finite(double x) { return x > 0.0 && std::isfinite(x); }

}  // namespace

// ---- estimators of a constant rate ----

Limits chi2_limits_lambda(double r, double ttt, double alpha, bool type1) {
  double dof_lo = 2.0 * r;
  double dof_up = type1 ? dof_lo + 2.0 : dof_lo;
  double lo = dist::chi2_ppf(alpha / 2.0, dof_lo) / (2.0 * ttt);
  double up = dist::chi2_ppf(1.0 - alpha / 2.0, dof_up) / (2.0 * ttt);
  return {lo, up};
}

ExponentialFit make_exponential_fit(const std::string& situation, double n_units, long long r, double ttt,
                                    double alpha, bool type1, std::optional<double> test_end) {
  if (r <= 0) refuse("core.sorvane.at_least_one_failure");
  if (!(ttt > 0.0)) refuse("core.sorvane.total_time_on_test");
  if (!valid_level(alpha)) refuse("core.sorvane.significance_must_be_strictly");
  ExponentialFit f;
  f.situation = situation;
  f.n_units = n_units;
  f.r_failures = r;
  f.ttt = ttt;
  f.alpha = alpha;
  f.lam = static_cast<double>(r) / ttt;
  Limits lim = chi2_limits_lambda(static_cast<double>(r), ttt, alpha, type1);
  f.lam_lower = lim.lower;
  f.lam_upper = lim.upper;
  // Times so large (or so small) that the total time on test, the rate, a
  // limit or a reciprocal of them leaves the range of doubles have no answer
  // in this unit: refused, rather than a division by a rate that underflowed
  // to zero or an infinite total.
  auto in_range = [](double v) { return v > 0.0 && std::isfinite(v) && std::isfinite(1.0 / v); };
  if (!std::isfinite(ttt) || !in_range(f.lam) || !in_range(lim.lower) || !in_range(lim.upper))
    refuse("core.sorvane.times_beyond_range");
  f.mttf = py::div(1.0, f.lam);
  f.mttf_lower = py::div(1.0, lim.upper);
  f.mttf_upper = py::div(1.0, lim.lower);
  f.b10 = py::div(-std::log(0.9), f.lam);
  f.test_end = test_end;
  return f;
}

ExponentialFit complete_data(const double* times, std::size_t count, double alpha) {
  // The sum and the check of every time in one pass.
  bool positive = false;
  const double ttt = npy::sum_within(times, count, 0.0, DBL_MAX, &positive);
  if (count == 0 || !positive) refuse("core.sorvane.failure_times_must_be");
  auto n = static_cast<long long>(count);
  return make_exponential_fit("complete", static_cast<double>(n), n, ttt, alpha, false, std::nullopt);
}

ExponentialFit complete_data(const std::vector<double>& times, double alpha) {
  return complete_data(times.data(), times.size(), alpha);
}

ExponentialFit time_censored(const double* times, std::size_t count, double n_units, double test_time,
                             double alpha) {
  auto r = static_cast<long long>(count);
  if (!positive_finite(test_time)) refuse("core.sorvane.t_test_end_time");
  // A unit count that is not a number would pass "n < r" and spoil the total.
  // n counts units: a whole number, at least the failures seen.
  if (!std::isfinite(n_units) || n_units < static_cast<double>(r) || n_units != std::trunc(n_units))
    refuse("core.sorvane.total_units_n_must");
  // Every time in (0, test_time] (test_time is finite, so NaN and
  // infinities fail), checked in the pass that sums them.
  bool within = false;
  const double sum = npy::sum_within(times, count, 0.0, test_time, &within);
  if (!within) refuse("core.sorvane.failure_times_must_lie");
  double ttt = sum + (n_units - static_cast<double>(r)) * test_time;
  return make_exponential_fit("type1", n_units, r, ttt, alpha, true, test_time);
}

ExponentialFit time_censored(const std::vector<double>& times, double n_units, double test_time, double alpha) {
  return time_censored(times.data(), times.size(), n_units, test_time, alpha);
}

ExponentialFit failure_censored(std::vector<double> t, double n_units, double alpha) {
  auto r = static_cast<long long>(t.size());
  if (r == 0 || !num::all_positive_finite(t.data(), t.size())) refuse("core.sorvane.failure_times_must_be");
  // n counts units: a whole number, at least the failures seen.
  if (!std::isfinite(n_units) || n_units < static_cast<double>(r) || n_units != std::trunc(n_units))
    refuse("core.sorvane.total_units_n_must");
  npy::native::sort(t.data(), t.size());
  double t_r = t.back();
  double ttt = npy::sum(t) + (n_units - static_cast<double>(r)) * t_r;
  return make_exponential_fit("type2", n_units, r, ttt, alpha, false, t_r);
}

// ---- one repairable unit ----

RepairableFit repairable_unit(const std::vector<double>& event_times,
                              const std::function<std::optional<double>()>& t_end,
                              const std::string& truncation, double alpha) {
  std::vector<double> t = event_times;
  auto n = static_cast<long long>(t.size());
  if (n < 2) refuse("core.sorvane.at_least_two_event");
  if (!std::all_of(t.begin(), t.end(), positive_finite)) refuse("core.sorvane.event_times_must_be");
  bool time_trunc = truncation == "time";
  if (!time_trunc && truncation != "failure") refuse("core.sorvane.truncation_must_be_time");
  if (!valid_level(alpha)) refuse("core.sorvane.significance_must_be_strictly.2");
  std::sort(t.begin(), t.end());
  double t_n = t.back();

  double T = t_n;
  if (time_trunc) {
    std::optional<double> given = t_end();
    // An end that is not a finite number would pass "t_end < t_n" and turn
    // every statistic into not-a-number.
    if (!given || !std::isfinite(*given) || *given < t_n) refuse("core.sorvane.time_truncated_data_needs");
    T = *given;
  }

  // Time truncation looks at all n events up to T; failure truncation at the
  // first n − 1, the last one having fixed T.
  long long m = time_trunc ? n : n - 1;
  std::vector<double> logs(static_cast<std::size_t>(m));
  for (long long i = 0; i < m; ++i) logs[static_cast<std::size_t>(i)] = std::log(T / t[static_cast<std::size_t>(i)]);
  double S = npy::sum(logs);
  // Every event at the end of observation leaves no log ratio to test: the
  // shape, the fit and the MTBFs would all divide by zero.
  if (!(S > 0.0)) refuse("core.sorvane.trend_tests_need_an");

  double md = static_cast<double>(m);
  double U = (npy::sum(t.data(), static_cast<std::size_t>(m)) / md - T * 0.5) / (T * std::sqrt(1.0 / (12.0 * md)));
  // two-sided p-values from the tails themselves, never 1 less a number
  // near 1: a strong trend keeps a p-value of 1e-23 instead of 0.0
  double laplace_p = 2.0 * dist::norm_cdf(-std::fabs(U));

  double nd = static_cast<double>(n);
  double beta_t = md / S;
  long long dof = 2 * m;
  double chi2 = static_cast<double>(dof) / beta_t;
  double F = dist::chi2_cdf(chi2, static_cast<double>(dof));
  double mil_p = 2.0 * py::min(F, sf::chdtrc(static_cast<double>(dof), chi2));

  double beta = nd / S;
  double lam = nd / std::pow(T, beta);
  std::string trend = "no-trend";
  if (laplace_p < alpha) trend = U < 0.0 ? "improving" : "deteriorating";
  double rho = lam * beta * std::pow(T, beta - 1.0);
  // Events crowded just below T give a shape so large that T^β overflows:
  // λ̂ becomes 0 and the product above 0·∞. The intensity at T is n·β̂/T
  // all the same (λ̂ = n/T^β̂), so that form stands in when the other fails.
  if (!(rho > 0.0) || !std::isfinite(rho)) rho = nd * beta / T;

  RepairableFit out;
  out.n_events = n;
  out.t_end = T;
  out.truncation = truncation;
  out.laplace_u = U;
  out.laplace_p = laplace_p;
  out.mil_hdbk_chi2 = chi2;
  out.mil_hdbk_dof = dof;
  out.mil_hdbk_p = mil_p;
  out.trend = trend;
  out.beta = beta;
  out.lam = lam;
  out.mtbf_inst = 1.0 / rho;
  out.mtbf_cum = T / nd;
  out.events = t;
  // Without a trend the inter-arrival times are complete exponential data;
  // their total is the last event time.
  if (trend == "no-trend" && mil_p >= alpha) out.renewal = make_exponential_fit("complete", nd, n, t_n, alpha, false, T);
  return out;
}

// ---- equal-interval chi-square test of a constant rate ----

GofResult chi_square_gof(const std::vector<double>& times, std::optional<double> interval_width, double alpha,
                         const std::string& lam_method, const std::function<double()>& lam_conf) {
  std::vector<double> t = times;
  if (t.size() < 5) refuse("core.sorvane.goodness_of_fit_needs");
  if (!std::all_of(t.begin(), t.end(), positive_finite)) refuse("core.sorvane.all_times_must_be");
  if (!valid_level(alpha)) refuse("core.sorvane.significance_level_must_be");
  std::sort(t.begin(), t.end());
  double T = npy::sum(t);
  auto r = static_cast<long long>(t.size());
  double rd = static_cast<double>(r);

  GofResult g;
  double lam = 0.0;
  if (lam_method == "interval" || lam_method == "chi2_60") {
    double conf = lam_method == "chi2_60" ? 0.6 : lam_conf();
    if (!valid_level(conf)) refuse("core.sorvane.confidence_must_be_between");
    lam = dist::chi2_ppf(conf, 2.0 * rd) / (2.0 * T);
    g.lam_method = "interval";
    g.lam_conf = conf;
  } else if (lam_method == "point") {
    lam = rd / T;
    g.lam_method = "point";
  } else {
    refuse("core.sorvane.lam_method_must_be");
  }

  double t_max = t.back();
  double w = interval_width ? *interval_width : t_max / 6.0;
  if (!(w > 0.0)) refuse("core.sorvane.interval_width_must_be");
  double ratio = t_max / w;
  if (ratio < 2.0) refuse("core.sorvane.interval_width_too_large");
  // A tiny width would create an unbounded number of rows.
  if (!(ratio < static_cast<double>(kMaxGofIntervals + 1)))
    throw Refusal("core.sorvane.interval_width_too_small", {kMaxGofIntervals});
  auto n_finite = static_cast<long long>(ratio);

  g.intervals.reserve(static_cast<std::size_t>(n_finite + 1));
  double chi2 = 0.0;
  std::size_t k = 0;  // first sorted time not yet counted
  for (long long i = 0; i <= n_finite; ++i) {
    double a = static_cast<double>(i) * w;
    double b = i < n_finite ? static_cast<double>(i + 1) * w : kInf;
    // Bounds never decrease from row to row and every time is ≥ 0, so the
    // times below a were all counted in earlier rows.
    long long obs = 0;
    while (k < t.size() && t[k] < b) {
      if (a <= t[k]) ++obs;
      ++k;
    }
    double p = std::exp(-lam * a) - (b == kInf ? 0.0 : std::exp(-lam * b));
    double e = rd * p;
    double contrib = e > 0.0 ? py_square(e - static_cast<double>(obs)) / e : 0.0;
    chi2 += contrib;
    g.intervals.push_back({a, b, obs, p, e, contrib});
  }

  g.lam = lam;
  g.chi2 = chi2;
  g.dof = static_cast<long long>(g.intervals.size()) - 2;
  g.crit = dist::chi2_ppf(1.0 - alpha, static_cast<double>(g.dof));
  g.alpha = alpha;
  g.constant = chi2 <= g.crit;
  g.r = r;
  g.total_t = T;
  g.width = w;
  g.width_auto = !interval_width;
  return g;
}

}  // namespace qcore::constant_rate
