#include "qcore/lognormal/report.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <utility>

#include "qcore/interrupt.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/numerics/npy_native.hpp"
#include "qcore/numerics/special.hpp"

namespace qcore::lognormal {

namespace {
// numpy's sort order: ascending, NaN last.
bool np_less(double a, double b) { return a < b || (std::isnan(b) && !std::isnan(a)); }
}  // namespace

AndersonDarling anderson_darling_normal(const Vec& x) {
  const std::size_t n = x.size();
  const double nd = static_cast<double>(n);
  Vec y = x;
  std::sort(y.begin(), y.end(), np_less);
  const double xbar = npy::mean(x);
  const double s = npy::std(x, 1.0);
  Vec w(n), terms(n);
  for (std::size_t i = 0; i < n; ++i) w[i] = (y[i] - xbar) / s;
  for (std::size_t i = 0; i < n; ++i) {
    const double logcdf = sf::log_ndtr(w[i]);
    const double logsf = sf::log_ndtr(-w[n - 1 - i]);
    terms[i] = (2.0 * static_cast<double>(i + 1) - 1.0) / nd * (logcdf + logsf);
  }
  const double a2 = -nd - npy::sum(terms);
  const double crit = std::nearbyint(0.752 / (1.0 + 0.75 / nd + 2.25 / nd / nd) * 1000.0) / 1000.0;
  return {a2, crit};
}

LotComparison compare_lots(const Vec& times_a, const Vec& times_b) {
  LotComparison out;
  out.fit_a = fit_2p(times_a, {}, 0.95);
  out.fit_b = fit_2p(times_b, {}, 0.95);
  if (times_a.size() < 3 || times_b.size() < 3) throw Refusal::unformatted("estimate.selvane.each_lot_needs_at");
  const Vec la = npy::native::log(times_a), lb = npy::native::log(times_b);
  const double na = static_cast<double>(la.size()), nb = static_cast<double>(lb.size());
  const double va = npy::var(la, 1.0), vb = npy::var(lb, 1.0);
  const double vna = va / na, vnb = vb / nb;
  out.t_stat = (npy::mean(la) - npy::mean(lb)) / std::sqrt(vna + vnb);
  out.t_df = (vna + vnb) * (vna + vnb) / (vna * vna / (na - 1.0) + vnb * vnb / (nb - 1.0));
  // The p-value uses degrees of freedom 1 where they are undefined (both
  // variances 0), as the Welch test of the statistics library does.
  const double df = std::isnan(out.t_df) ? 1.0 : out.t_df;
  out.t_p = 2.0 * sf::stdtr(df, -std::fabs(out.t_stat));
  out.f_stat = va / vb;
  const double upper = sf::fdtrc(na - 1.0, nb - 1.0, out.f_stat);
  const double lower = sf::fdtr(na - 1.0, nb - 1.0, out.f_stat);
  out.f_p = std::min(1.0, 2.0 * std::min(upper, lower));
  out.median_changed = out.t_p < 0.05;
  out.scatter_changed = out.f_p < 0.05;
  return out;
}

WorkPackage work_package(bitgen_t* state, double mu, double sigma, long long k, long long crews, long long sims) {
  Rng rng(state);
  const auto kk = static_cast<std::size_t>(k);
  const auto cc = static_cast<std::size_t>(crews);
  WorkPackage out;
  Vec& totals = out.sorted;
  totals.resize(static_cast<std::size_t>(sims));
  Vec row(kk), loads(cc);
  // Many crews: the free crew comes from a heap ordered by (load, crew),
  // which picks the crew a scan would (least load, lowest number among
  // equals); loads are then NaN-free, as finite parameters guarantee.
  const bool use_heap = cc > 16 && std::isfinite(mu) && std::isfinite(sigma);
  using Slot = std::pair<double, std::size_t>;
  std::vector<Slot> heap(use_heap ? cc : 0);
  InterruptCheck check;
  for (std::size_t r = 0; r < totals.size(); ++r) {
    for (std::size_t j = 0; j < kk; ++j) {
      check.poll();
      row[j] = rng.lognormal(mu, sigma);
    }
    double total;
    if (cc == 1) {
      total = npy::sum(row.data(), kk);
    } else if (use_heap) {
      // Crews 0, 1, 2, ... at load 0 in index order already form a heap.
      for (std::size_t i = 0; i < cc; ++i) heap[i] = {0.0, i};
      total = 0.0;
      for (std::size_t j = 0; j < kk; ++j) {
        std::pop_heap(heap.begin(), heap.end(), std::greater<Slot>());
        heap.back().first += row[j];
        total = std::max(total, heap.back().first);
        std::push_heap(heap.begin(), heap.end(), std::greater<Slot>());
      }
    } else {
      std::fill(loads.begin(), loads.end(), 0.0);
      for (std::size_t j = 0; j < kk; ++j) {
        // The first crew of least load; a NaN load counts as least, as
        // numpy's argmin takes the first NaN.
        std::size_t best = 0;
        for (std::size_t i = 0; i < cc && !std::isnan(loads[best]); ++i)
          if (std::isnan(loads[i]) || loads[i] < loads[best]) best = i;
        loads[best] += row[j];
      }
      total = loads[0];
      for (std::size_t i = 1; i < cc && !std::isnan(total); ++i)
        if (std::isnan(loads[i]) || loads[i] > total) total = loads[i];
    }
    totals[r] = total;
  }
  std::sort(totals.begin(), totals.end(), np_less);
  out.t50 = npy::quantile_of_sorted(totals, 0.5);
  out.t90 = npy::quantile_of_sorted(totals, 0.9);
  out.t95 = npy::quantile_of_sorted(totals, 0.95);
  out.mean_total = npy::mean(totals);
  return out;
}

}  // namespace qcore::lognormal
