#include "qcore/life/data.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/checks.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"

namespace qcore::life {

namespace native = qcore::npy::native;

Prepared prep(std::vector<double> failures, std::vector<double> censored, bool positive) {
  if (failures.size() < 2) throw Refusal::unformatted("estimate.durnop.need_at_least_failure");
  // Not-a-number and infinities fail every sign test, so they are refused
  // here with the same key instead of reaching the ranks and the fits. This
  // also keeps NaN out of the sort below.
  auto ok = positive ? num::all_positive_finite : num::all_finite;
  if (!ok(failures.data(), failures.size()) || !ok(censored.data(), censored.size()))
    throw Refusal::unformatted("estimate.durnop.all_times_must_be");
  native::sort(failures.data(), failures.size());
  native::sort(censored.data(), censored.size());
  return {std::move(failures), std::move(censored)};
}

std::vector<PlotPoint> median_ranks(std::vector<double> failures, std::vector<double> censored, bool positive) {
  Prepared p = prep(std::move(failures), std::move(censored), positive);
  return median_ranks_sorted(p.failures, p.censored);
}

std::vector<PlotPoint> median_ranks_sorted(const std::vector<double>& f, const std::vector<double>& c) {
  const std::vector<double> F = median_rank_fractions_sorted(f, c);
  std::vector<PlotPoint> out;
  out.reserve(f.size());
  for (std::size_t i = 0; i < f.size(); ++i) out.emplace_back(f[i], F[i]);
  return out;
}

std::vector<double> median_rank_fractions_sorted(const std::vector<double>& f, const std::vector<double>& c) {
  const long long n = static_cast<long long>(f.size() + c.size());
  const double n1 = static_cast<double>(n + 1);
  const double n04 = static_cast<double>(n) + 0.4;
  std::vector<double> out;
  out.reserve(f.size());
  double prev = 0.0;
  long long remaining = n;
  std::size_t i = 0, j = 0;
  // Both lists are sorted: merging them orders the events by time, and at
  // equal times every suspension before every failure.
  while (i < f.size() || j < c.size()) {
    if (j < c.size() && (i == f.size() || c[j] <= f[i])) {
      ++j;
    } else {
      double increment = (n1 - prev) / static_cast<double>(1 + remaining);
      double o = prev + increment;
      out.push_back((o - 0.3) / n04);
      prev = o;
      ++i;
    }
    --remaining;
  }
  return out;
}

WeibullLine weibull_regression(const std::vector<double>& x, const std::vector<double>& y) {
  std::vector<double> coef = npy::polyfit(x, y, 1);
  double k = coef[0], a = coef[1];
  double r = native::corrcoef(x, y);
  return {k, std::exp(-a / k), r};
}

std::vector<double> weibull_y(std::vector<double> F) {
  std::vector<double> y(F.size());
  for (std::size_t i = 0; i < F.size(); ++i) y[i] = 1.0 - F[i];
  native::log(y.data(), y.data(), y.size());
  // -ln(1 - F) from log1p below 1/2: ln of the rounded 1 - F
  // keeps only 16 - |log10 F| digits of a small F, and none below 1.1e-16
  // (ln 1 = 0, whose logarithm is -inf)
  for (std::size_t i = 0; i < F.size(); ++i) y[i] = F[i] < 0.5 ? -std::log1p(-F[i]) : -y[i];
  native::log(y.data(), y.data(), y.size());
  return y;
}

double plot_correlation(const std::vector<PlotPoint>& points) {
  if (points.size() < 3) throw Refusal::unformatted("estimate.durnop.need_at_least_plotted");
  std::vector<double> t, F;
  t.reserve(points.size());
  F.reserve(points.size());
  long long i = 0;
  for (const auto& [ti, Fi] : points) {
    ++i;
    // ln t and ln(-ln(1 - F)) are finite only there: any other point would
    // make the correlation NaN.
    if (!(ti > 0.0 && ti <= std::numeric_limits<double>::max() && Fi > 0.0 && Fi < 1.0))
      throw Refusal("estimate.durnop.plot_point_off_axes", {i, ti, Fi});
    t.push_back(ti);
    F.push_back(Fi);
  }
  return native::corrcoef(native::log(t), weibull_y(std::move(F)));
}

void ppcc_check(long long n, double alpha, long long sims, const std::string& prefix) {
  if (n < 3) throw Refusal::unformatted(prefix + "ppcc_needs_n");
  if (n > kPpccMaxN) throw Refusal(prefix + "ppcc_n_too_large", {kPpccMaxN});
  if (sims < 1 || sims > kPpccMaxSims) throw Refusal(prefix + "ppcc_sims_range", {1LL, kPpccMaxSims});
  // Both factors are capped above, so the product fits in 64 bits.
  if (n * sims > kPpccMaxDraws) throw Refusal(prefix + "ppcc_draws_too_many", {kPpccMaxDraws});
  if (!(0.0 <= alpha && alpha <= 1.0)) throw Refusal::unformatted(prefix + "ppcc_alpha_range");
}

double ppcc_quantile(const std::vector<double>& y, long long sims, double alpha,
                     const std::function<void(std::vector<double>&)>& fill, bool y_first) {
  const std::size_t m = y.size();
  std::vector<double> x(m), work, r(static_cast<std::size_t>(sims));
  // One poll per replication; the clock is read about every 64k values.
  InterruptCheck check(static_cast<std::uint32_t>(std::max<std::size_t>(1, 65536 / std::max<std::size_t>(m, 1))));
  for (auto& rj : r) {
    check.poll();
    fill(x);
    std::sort(x.begin(), x.end());
    rj = y_first ? native::corrcoef(y.data(), x.data(), m, work) : native::corrcoef(x.data(), y.data(), m, work);
  }
  return npy::quantile(r, alpha);
}

double ppcc_critical(long long n, double alpha, long long sims, Rng rng) {
  ppcc_check(n, alpha, sims);
  const auto m = static_cast<std::size_t>(n);
  std::vector<double> F(m);
  const double dn = static_cast<double>(n) + 0.4;
  for (std::size_t i = 0; i < m; ++i) F[i] = (static_cast<double>(i + 1) - 0.3) / dn;
  return ppcc_quantile(weibull_y(std::move(F)), sims, alpha, [&rng](std::vector<double>& x) {
    for (auto& v : x) v = rng.weibull(1.0);
    native::log(x.data(), x.data(), x.size());
  });
}

}  // namespace qcore::life
