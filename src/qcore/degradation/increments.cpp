#include "qcore/degradation/increments.hpp"

#include <cmath>

#include "qcore/degradation/scales.hpp"

namespace qcore::degradation {

namespace {
// A dense pair table while it stays small (up to about a thousand times).
constexpr std::size_t kDenseLimit = std::size_t{1} << 20;
}  // namespace

IncrementBuilder::IncrementBuilder(std::size_t n_times)
    : n_times_(n_times), dense_((n_times + 1) * n_times <= kDenseLimit), end_seen_(n_times, 0) {
  if (dense_) dense_index_.assign((n_times + 1) * n_times, 0);
}

void IncrementBuilder::add(long long prev_index, std::size_t curr_index, double t_prev, double t_curr, double dx) {
  const std::uint64_t key = static_cast<std::uint64_t>(prev_index + 1) * n_times_ + curr_index;
  std::uint32_t g;
  if (dense_) {
    std::uint32_t& slot = dense_index_[key];
    if (slot == 0) {
      inc_.groups.push_back(SpanGroup{t_prev, t_curr});
      slot = static_cast<std::uint32_t>(inc_.groups.size());
    }
    g = slot - 1;
  } else {
    auto [it, fresh] = sparse_index_.try_emplace(key, static_cast<std::uint32_t>(inc_.groups.size()));
    if (fresh) inc_.groups.push_back(SpanGroup{t_prev, t_curr});
    g = it->second;
  }
  if (!end_seen_[curr_index]) {
    end_seen_[curr_index] = 1;
    ++inc_.distinct_ends;
  }
  inc_.t_prev.push_back(t_prev);
  inc_.t_curr.push_back(t_curr);
  inc_.dx.push_back(dx);
  inc_.group_of.push_back(g);
  if (dx < 0.0) ++inc_.negative;
}

void IncrementBuilder::reserve(std::size_t n) {
  inc_.t_prev.reserve(n);
  inc_.t_curr.reserve(n);
  inc_.dx.reserve(n);
  inc_.group_of.reserve(n);
}

namespace {
// The exponent e of the power of two 2^e above x > 0 (x / 2^e in [0.5, 1));
// 0 for x = 0.
int exponent_above(double x) {
  if (!(x > 0.0)) return 0;
  int e;
  std::frexp(x, &e);
  return e;
}
}  // namespace

Increments IncrementBuilder::finish(bool with_logs) {
  auto& groups = inc_.groups;
  const std::size_t m = groups.size();
  // the largest age read (over the groups) and the largest change in
  // magnitude (one pass that the compiler can vectorise)
  double max_age = 0.0, max_change = 0.0;
  for (const SpanGroup& s : groups) max_age = s.t_curr > max_age ? s.t_curr : max_age;
  for (const double d : inc_.dx) {
    const double a = std::fabs(d);
    max_change = a > max_change ? a : max_change;
  }
  inc_.age_exp = exponent_above(max_age);
  inc_.reading_exp = exponent_above(max_change);
  const PowerOfTwo to_reading(-inc_.reading_exp);
  for (SpanGroup& s : groups) {
    s.t_prev = std::ldexp(s.t_prev, -inc_.age_exp);
    s.t_curr = std::ldexp(s.t_curr, -inc_.age_exp);
  }
  std::vector<double> first(m, 0.0);
  std::vector<char> seen(m, 0);
  // Sums of logarithms as logarithms of products: each change is split into
  // mantissa and power of two (frexp), the mantissas are multiplied and the
  // powers added, and the running product is renormalised every 256 factors
  // (a product of 256 mantissas in [0.5, 1) stays far above the smallest
  // double). One logarithm per group instead of one per increment; the
  // data's scale only moves the powers of two.
  std::vector<double> prod(with_logs ? m : 0, 1.0);
  std::vector<long long> pow2(with_logs ? m : 0, 0);
  std::vector<std::uint32_t> since(with_logs ? m : 0, 0);
  const std::size_t n = inc_.dx.size();
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint32_t g = inc_.group_of[i];
    SpanGroup& s = groups[g];
    const double d = to_reading(inc_.dx[i]);
    if (!seen[g]) {
      seen[g] = 1;
      first[g] = d;
    } else if (!(d == first[g])) {
      s.constant = false;
    }
    s.n += 1.0;
    s.sum += d;
    if (with_logs) {
      int e;
      prod[g] *= std::frexp(inc_.dx[i], &e);
      pow2[g] += e - inc_.reading_exp;
      if (++since[g] == 256) {
        since[g] = 0;
        prod[g] = std::frexp(prod[g], &e);
        pow2[g] += e;
      }
    }
  }
  for (std::size_t k = 0; k < m; ++k) {
    groups[k].mean = groups[k].constant ? first[k] : groups[k].sum / groups[k].n;
    if (with_logs) groups[k].sum_log = std::log(prod[k]) + static_cast<double>(pow2[k]) * 0.69314718055994530942;
  }
  for (std::size_t i = 0; i < n; ++i) {
    SpanGroup& s = groups[inc_.group_of[i]];
    if (s.constant) continue;
    const double e = to_reading(inc_.dx[i]) - s.mean;
    s.ss += e * e;
  }
  return std::move(inc_);
}

}  // namespace qcore::degradation
