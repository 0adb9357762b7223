// Interim: data preparation and median ranks until the shared versions land.
#pragma once
#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "qcore/errors.hpp"

namespace qcore::weibull {

// Works on copies, so the caller's lists keep their order, and returns both ascending, failures
// first. The censored list may be empty.
inline std::pair<std::vector<double>, std::vector<double>> prep_times(const std::vector<double>& failures,
                                                                      const std::vector<double>& censored) {
  std::vector<double> f(failures), c(censored);
  std::sort(f.begin(), f.end());
  std::sort(c.begin(), c.end());
  if (f.size() < 2) throw Refusal::unformatted("estimate.durnop.need_at_least_failure");
  for (double t : f)
    if (!(t > 0) || !std::isfinite(t)) throw Refusal::unformatted("estimate.durnop.all_times_must_be");
  for (double t : c)
    if (!(t > 0) || !std::isfinite(t)) throw Refusal::unformatted("estimate.durnop.all_times_must_be");
  return {f, c};
}

// Censored units get no point of their own but widen the rank step of later failures. With
// failures 10 and 30 and a censored 20, n = 3: the ranks are 1 and 1 + (4 - 1) / (1 + 1) = 2.5, so
// F is 0.7 / 3.4 = 0.206 and 2.2 / 3.4 = 0.647.
inline std::vector<std::pair<double, double>> median_rank_points(const std::vector<double>& f,
                                                                 const std::vector<double>& c) {
  std::vector<std::pair<double, int>> ev;
  for (double t : f) ev.emplace_back(t, 1);
  for (double t : c) ev.emplace_back(t, 0);
  std::sort(ev.begin(), ev.end());
  double n = static_cast<double>(ev.size()), prev = 0.0, remaining = n;
  std::vector<std::pair<double, double>> out;
  for (auto& e : ev) {
    if (e.second == 1) {
      // remaining still counts this unit here, so without censoring each step is 1.
      double o = prev + (n + 1 - prev) / (1 + remaining);
      out.emplace_back(e.first, (o - 0.3) / (n + 0.4));
      prev = o;
    }
    remaining -= 1;
  }
  return out;
}

}  // namespace qcore::weibull
