#include "qcore/cost/redundancy.hpp"

#include <algorithm>
#include <cmath>

namespace qcore::cost {

DesignIndex::DesignIndex(const std::vector<Variable>& vars) : stride_(vars.size(), 1) {
  for (const auto& v : vars) n_max_.push_back(v.n_max);
  for (std::size_t i = vars.size(); i-- > 0;) {
    stride_[i] = size_;
    size_ *= static_cast<std::size_t>(n_max_[i]);
  }
}

std::size_t DesignIndex::row(const std::vector<long long>& counts) const {
  std::size_t out = 0;
  for (std::size_t i = 0; i < counts.size(); ++i) out += static_cast<std::size_t>(counts[i] - 1) * stride_[i];
  return out;
}

std::vector<long long> DesignIndex::counts(std::size_t row) const {
  std::vector<long long> out(n_max_.size());
  for (std::size_t i = 0; i < n_max_.size(); ++i) {
    out[i] = static_cast<long long>(row / stride_[i]) + 1;
    row %= stride_[i];
  }
  return out;
}

double added_cost(const std::vector<Variable>& vars, const std::vector<long long>& counts) {
  __int128 exact = 0;
  bool floating = false;
  double s = 0.0, c = 0.0;
  for (std::size_t i = 0; i < vars.size(); ++i) {
    const Variable& v = vars[i];
    const long long extra = counts[i] - 1;
    if (v.int_cost) {
      const __int128 term = static_cast<__int128>(extra) * v.cost_int;
      if (!floating)
        exact += term;
      else
        s += static_cast<double>(term);
      continue;
    }
    const double x = static_cast<double>(extra) * v.cost;
    if (!floating) {
      // the first double term turns the exact sum into a double
      floating = true;
      s = static_cast<double>(exact) + x;
      continue;
    }
    const double t = s + x;
    c += std::fabs(s) >= std::fabs(x) ? (s - t) + x : (x - t) + s;
    s = t;
  }
  if (!floating) return static_cast<double>(exact);
  if (c != 0.0 && std::isfinite(c)) s += c;
  return s;
}

namespace {

// Python's comparison of two pairs of floats: the first items that differ
// (by ==) decide, by >; equal pairs are not greater.
bool pair_gt(double a0, double a1, double b0, double b1) {
  if (!(a0 == b0)) return a0 > b0;
  if (!(a1 == b1)) return a1 > b1;
  return false;
}

}  // namespace

int Reliabilities::order(std::size_t a, std::size_t b) const {
  const double qa = q[a], qb = q[b];
  if (std::fabs(qa - qb) > q_rel * std::max(qa, qb)) return qa < qb ? 1 : -1;
  if (r[a] == r[b]) return 0;
  return r[a] > r[b] ? 1 : -1;
}

bool Reliabilities::reaches(std::size_t d, double target) const {
  // 1 - target is exact from 0.5 up and within one rounding below it
  const double level = 1.0 - target, qd = q[d];
  if (std::fabs(qd - level) > q_rel * std::max(qd, level)) return qd < level;
  return r[d] >= target;
}

double Reliabilities::gain(std::size_t from, std::size_t to) const {
  const double dr = r[to] - r[from];
  if (std::fabs(dr) >= kResolved || !(needs_q(r[from]) || needs_q(r[to]))) return dr;
  return q[from] - q[to];
}

Optimum optimum(const Reliabilities& rel, const std::vector<double>& cost, Objective mode, double budget_le,
                double target) {
  Optimum out;
  const std::size_t n = rel.r.size();
  std::optional<std::size_t> best;
  // The table is in lexicographic order, so on an exact tie the incumbent
  // (earlier, smaller) design stays; the tie is recorded.
  auto scan = [&](auto feasible, auto better, auto key_eq) {
    for (std::size_t d = 0; d < n; ++d) {
      if (!feasible(d)) continue;
      if (!best) {
        best = d;
        continue;
      }
      if (better(d, *best))
        best = d;
      else if (key_eq(d, *best))
        out.tie_fired = true;
    }
  };
  // (reliability, -cost) as Python compares such pairs: the first items
  // that differ decide
  auto more_reliable = [&](std::size_t d, std::size_t b) {
    const int o = rel.order(d, b);
    if (o != 0) return o > 0;
    return !(cost[d] == cost[b]) && cost[d] < cost[b];
  };
  auto same = [&](std::size_t d, std::size_t b) { return rel.order(d, b) == 0 && cost[d] == cost[b]; };
  if (mode == Objective::Budget) {
    scan([&](std::size_t d) { return within(cost[d], budget_le); }, more_reliable, same);
    out.optimum = best;
    return out;
  }
  scan([&](std::size_t d) { return rel.reaches(d, target); },
       [&](std::size_t d, std::size_t b) {
         if (!(cost[d] == cost[b])) return cost[d] < cost[b];
         return rel.order(d, b) > 0;
       },
       same);
  if (best) {
    out.optimum = best;
    return out;
  }
  // no design reaches the target: the most reliable, then the cheapest, the
  // earliest on exact ties (a later row replaces only when strictly greater)
  std::size_t top = 0;
  for (std::size_t d = 1; d < n; ++d)
    if (more_reliable(d, top)) top = d;
  out.best_reachable = top;
  return out;
}

std::vector<std::size_t> sweep(const std::vector<double>& r, const std::vector<double>& cost) {
  std::vector<std::size_t> order(r.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // rows are in lexicographic order of their vectors, so the row number
  // stands for the vector as the last key
  std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (cost[a] != cost[b]) return cost[a] < cost[b];
    if (-r[a] != -r[b]) return -r[a] < -r[b];
    return a < b;
  });
  return order;
}

std::vector<std::size_t> frontier(const Reliabilities& rel, const std::vector<double>& cost,
                                  const std::vector<std::size_t>& swept) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < swept.size();) {
    // the run of rows of this cost: sorted by r, but where r has rounded to
    // a tie q may still tell a later row apart
    std::size_t top = swept[k];
    for (++k; k < swept.size() && cost[swept[k]] == cost[top]; ++k)
      if (rel.order(swept[k], top) > 0) top = swept[k];
    if (out.empty() ? rel.r[top] > -1.0 : rel.order(top, out.back()) > 0) out.push_back(top);
  }
  return out;
}

Greedy greedy(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index, Objective mode, double budget_le, double target) {
  Greedy out;
  std::vector<long long> g(vars.size(), 1);
  std::size_t row = 0;  // the all-ones design
  while (true) {
    if (mode == Objective::Target && rel.reaches(row, target)) {
      out.stop = GreedyStop::TargetReached;
      break;
    }
    const std::size_t cur = row;
    std::optional<std::size_t> best_i;
    double best_k0 = 0.0, best_k1 = 0.0;
    for (std::size_t i = 0; i < vars.size(); ++i) {
      const Variable& v = vars[i];
      if (g[i] >= v.n_max) continue;
      // affordable: the current row's added cost plus one more copy
      if (mode == Objective::Budget && cost[cur] + v.cost > budget_le) continue;
      const double dr = rel.gain(cur, index.up(cur, i));
      const double k0 = dr / v.cost, k1 = dr;
      // (k0, k1, -i) > best: the third item, -i, is smaller for every later
      // variable, so equal first items keep the earlier variable
      if (!best_i || pair_gt(k0, k1, best_k0, best_k1)) {
        best_i = i;
        best_k0 = k0;
        best_k1 = k1;
      } else if (k0 == best_k0 && k1 == best_k1) {
        out.tie_fired = true;
      }
    }
    if (!best_i) {
      out.stop = mode == Objective::Budget ? GreedyStop::NoAffordableAddition : GreedyStop::DesignSpaceExhausted;
      break;
    }
    g[*best_i] += 1;
    row = index.up(cur, *best_i);
    out.path.push_back({*best_i, row, rel.gain(cur, row)});
  }
  out.endpoint = row;
  return out;
}

bool monotone(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<Variable>& vars,
              const DesignIndex& index) {
  bool ok = true;
  for (std::size_t d = 0; d < rel.r.size(); ++d) {
    const std::vector<long long> counts = index.counts(d);
    for (std::size_t i = 0; i < vars.size(); ++i) {
      if (counts[i] >= vars[i].n_max) continue;  // the raised vector is not in the table
      const std::size_t nb = index.up(d, i);
      if (!(rel.order(nb, d) >= 0 && cost[nb] > cost[d])) ok = false;
    }
  }
  return ok;
}

bool frontier_rises(const Reliabilities& rel, const std::vector<double>& cost, const std::vector<std::size_t>& front) {
  for (std::size_t k = 0; k + 1 < front.size(); ++k)
    if (!(rel.order(front[k + 1], front[k]) > 0 && cost[front[k]] < cost[front[k + 1]])) return false;
  return true;
}

}  // namespace qcore::cost
