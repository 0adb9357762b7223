#include "qcore/survival/identify.hpp"

#include <algorithm>
#include <cmath>
#include <map>
#include <numeric>
#include <utility>

#include "qcore/errors.hpp"
#include "qcore/pymath.hpp"

namespace qcore::survival {

double aicc(double loglik, long long k, long long n) {
  const double first = static_cast<double>(2 * k) - 2.0 * loglik;
  return first + static_cast<double>(2 * k * (k + 1)) / static_cast<double>(n - k - 1);
}

std::vector<std::size_t> rank_by_criterion(const std::vector<double>& keys) {
  std::vector<std::size_t> order(keys.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  // A strict weak order even with NaN: every number before every NaN, NaNs
  // equivalent to one another.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const double x = keys[a], y = keys[b];
    if (std::isnan(x)) return false;
    if (std::isnan(y)) return true;
    return x < y;
  });
  return order;
}

ExponentialId exponential_id(const std::vector<double>& fails, const std::vector<double>& cens) {
  for (const auto* v : {&fails, &cens})
    for (double t : *v)
      if (!(t > 0.0 && std::isfinite(t))) throw Refusal::unformatted("estimate.zandrik.all_times_must_be");
  // With no time at all the total is Python's integer 0, and 0/0 of integers
  // is the plain "division by zero".
  if (fails.empty() && cens.empty()) throw ZeroDivisionError("division by zero");
  const double r = static_cast<double>(fails.size());
  const double ttt = py::sum(fails.data(), fails.size()) + py::sum(cens.data(), cens.size());
  ExponentialId out;
  out.lambda = r / ttt;
  if (out.lambda > 0.0) out.loglik = r * py::log(out.lambda) - out.lambda * ttt;
  return out;
}

Pooling pool_intervals(const std::vector<double>& lefts, const std::vector<double>& rights) {
  Pooling out;
  const std::size_t n = std::min(lefts.size(), rights.size());
  // Bins in ascending (start, end); std::map keeps the first spelling of a
  // key, as a Python dict does (-0.0 and 0.0 are one key). A NaN start is a
  // start of its own, after every number, so that such bins still reach the
  // fitters (which refuse them by their own bin tests).
  struct StartEndLess {
    bool operator()(const std::pair<double, double>& a, const std::pair<double, double>& b) const {
      const bool na = std::isnan(a.first), nb = std::isnan(b.first);
      if (na != nb) return nb;
      if (!na && a.first != b.first) return a.first < b.first;
      return a.second < b.second;
    }
  };
  std::map<std::pair<double, double>, long long, StartEndLess> bins;
  for (std::size_t i = 0; i < n; ++i)
    if (std::isfinite(rights[i])) ++bins[{lefts[i], rights[i]}];
  if (bins.empty()) {
    out.skip_key = "estimate.zandrik.no_failure_intervals_nothing";
    return out;
  }
  std::map<double, long long> ends;
  for (const auto& b : bins) ends.emplace(b.first.second, 0);
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(rights[i])) continue;
    const double c = lefts[i];
    if (std::isnan(c)) continue;  // ends no bin and is not above 0: carried by no row
    auto it = ends.find(c);
    if (it == ends.end()) {
      if (c > 0.0) {
        out.skip_key = "estimate.zandrik.censoring_ages_do_not";
        return out;
      }
      continue;  // at or below 0 and ending no bin: carried by no row
    }
    ++it->second;
  }
  out.rows.reserve(bins.size());
  for (const auto& b : bins) {
    PooledRow row{b.first.first, b.first.second, b.second, 0};
    // The censored units at this end go to the first bin that ends there.
    auto it = ends.find(row.end);
    row.censored = it->second;
    it->second = 0;
    out.n += row.failed + row.censored;
    out.rows.push_back(row);
  }
  return out;
}

}  // namespace qcore::survival
