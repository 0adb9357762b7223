#include "qcore/weibull/methods.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/pymath.hpp"

namespace qcore::weibull {

namespace {

bool finite_positive(double t) { return std::isfinite(t) && t > 0.0; }

// y = ln(-ln(q)) element-wise, with numpy's logarithm.
void loglog_in_place(std::vector<double>& q) {
  npy::native::log(q.data(), q.data(), q.size());
  for (double& v : q) v = -v;
  npy::native::log(q.data(), q.data(), q.size());
}

life::MethodFit regression_row(const std::vector<double>& x, const std::vector<double>& y) {
  // Identical plotted times are one point: the least-squares line through
  // them is undetermined (a nonsense negative shape, or numpy's singular
  // SVD). Refused, as the maximum-likelihood fit refuses such data.
  if (std::all_of(x.begin(), x.end(), [&x](double v) { return v == x.front(); }))
    throw Refusal::unformatted("estimate.hestrel.identical_plot_times");
  life::WeibullLine line = life::weibull_regression(x, y);
  return {"", line.k, line.c, weibull_mean(line.k, line.c), line.r};
}

}  // namespace

double weibull_mean(double k, double c) { return c * py::gamma(1.0 + py::div(1.0, k)); }

life::MethodFit fit_lsm(std::vector<double> times) {
  // Checked before sorting, which must never see a NaN.
  if (times.size() < 3 || !std::all_of(times.begin(), times.end(), finite_positive))
    throw Refusal::unformatted("estimate.hestrel.lsm_needs_positive_times");
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double dn = static_cast<double>(n);
  // R_i = 1 - i/n is positive for i < n and exactly 0 at i = n: the largest
  // time is never plotted.
  std::vector<double> x(times.begin(), times.end() - 1), q(n - 1);
  for (std::size_t i = 0; i + 1 < n; ++i) q[i] = 1.0 - static_cast<double>(i + 1) / dn;
  npy::native::log(x.data(), x.data(), x.size());
  loglog_in_place(q);
  return regression_row(x, q);
}

life::MethodFit fit_rank(std::vector<double> times, RankPosition position) {
  // Checked before sorting, which must never see a NaN.
  if (times.size() < 3 || !std::all_of(times.begin(), times.end(), finite_positive))
    throw Refusal::unformatted("estimate.hestrel.rank_method_needs_positive");
  std::sort(times.begin(), times.end());
  const std::size_t n = times.size();
  const double dn = static_cast<double>(n);
  std::vector<double> x(times), q(n);
  for (std::size_t k = 0; k < n; ++k) {
    const double i = static_cast<double>(k + 1);
    double F = 0.0;
    switch (position) {
      case RankPosition::Benard: F = (i - 0.3) / (dn + 0.4); break;
      case RankPosition::Midpoint: F = (i - 0.5) / dn; break;
      case RankPosition::Mean: F = i / (dn + 1); break;
      case RankPosition::Blom: F = (i - 0.375) / (dn + 0.25); break;
    }
    q[k] = 1.0 - F;
  }
  npy::native::log(x.data(), x.data(), n);
  loglog_in_place(q);
  return regression_row(x, q);
}

life::MethodFit fit_sdm(const std::vector<double>& times) {
  if (times.size() < 30) throw Refusal::unformatted("estimate.hestrel.sdm_needs_at_least");
  // Lives are positive: a time of 0 or below (which would pass into the
  // mean and spread as a life) and NaN or infinite times (k = c = NaN) are
  // refused, as the other methods refuse them.
  if (!std::all_of(times.begin(), times.end(), finite_positive))
    throw Refusal::unformatted("estimate.hestrel.sdm_times_must_be_finite");
  double mean = npy::mean(times);
  double sd = npy::std(times, 1.0);
  double ratio_mean = mean, ratio_sd = sd;
  if (!std::isfinite(mean) || !std::isfinite(sd)) {
    // A sum left the double range (times near 1e308). Dividing every time by
    // the power of two at the largest magnitude is exact, so the same sums
    // on the scaled times, scaled back, are the true mean and deviation; the
    // ratio is taken on the scaled values, where it cannot overflow.
    double largest = 0.0;
    for (double t : times) largest = std::max(largest, std::fabs(t));
    int e = 0;
    std::frexp(largest, &e);
    std::vector<double> scaled(times.size());
    for (std::size_t i = 0; i < times.size(); ++i) scaled[i] = std::ldexp(times[i], -e);
    ratio_mean = npy::mean(scaled);
    ratio_sd = npy::std(scaled, 1.0);
    mean = std::ldexp(ratio_mean, e);
  }
  // Times all equal, or apart only in their last digits, have no spread
  // that the sums can measure: the deviation is 0 (k = inf) or rounding
  // noise of the mean (k of 1e14 to 1e17, set by the rounding alone). A
  // coefficient of variation within a thousand units of the rounding is
  // refused (shapes past about 5e13).
  const double cv = ratio_sd / ratio_mean;
  if (!(cv > 1e3 * std::numeric_limits<double>::epsilon()))
    throw Refusal::unformatted("estimate.hestrel.sdm_times_identical");
  const double k = std::pow(cv, -1.086);
  const double c = mean / py::gamma(1.0 + py::div(1.0, k));
  return {"", k, c, weibull_mean(k, c), std::nullopt};
}

life::MethodFit fit_points(const std::vector<life::PlotPoint>& points) {
  std::vector<double> x(points.size()), q(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    x[i] = points[i].first;
    q[i] = 1.0 - points[i].second;
  }
  npy::native::log(x.data(), x.data(), x.size());
  loglog_in_place(q);
  return regression_row(x, q);
}

}  // namespace qcore::weibull
