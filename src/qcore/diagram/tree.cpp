#include "qcore/diagram/tree.hpp"

#include <algorithm>
#include <cmath>

#include "qcore/diagram/standby.hpp"
#include "qcore/errors.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/pymath.hpp"
#include "qcore/stack.hpp"

namespace qcore::diagram {

bool Tree::needs_python() const {
  for (const auto& n : nodes)
    if (n.op == Op::Foreign || n.op == Op::Error) return true;
  return false;
}

double Tree::pdf(int i, double t) {
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Life: return lives[n.ext].pdf(t);
    case Op::Truncated:
      if (t <= 0.0) return 0.0;
      return pdf(n.a, t) / n.r;
    case Op::Foreign: return foreign[n.ext]->pdf(t);
    case Op::Error: std::rethrow_exception(errors[n.ext]);
    default: throw TypeError("this law has no density");
  }
}

double Tree::reliability(int i, double t) {
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Const: return n.r;
    case Op::Life: return lives[n.ext].reliability(t);
    case Op::Truncated: {
      check_stack();
      if (t <= 0.0) return 1.0;
      double q = reliability(n.a, t) / n.r;
      return q < 1.0 ? q : 1.0;
    }
    case Op::Foreign: return foreign[n.ext]->reliability(t);
    case Op::Error: std::rethrow_exception(errors[n.ext]);
    case Op::Block:
      check_stack();
      return checked_law_value(n.name, reliability(n.a, t), t);
    case Op::Series: {
      check_stack();
      double s = 0.0;
      for (int c : n.kids) {
        double r = reliability(c, t);
        if (r <= 0.0) return 0.0;
        s = s + py::log(r);
      }
      return py::exp(s);
    }
    case Op::Parallel: {
      check_stack();
      double q = 1.0;
      for (int c : n.kids) {
        q = q * (1.0 - reliability(c, t));
        if (q == 0.0) return 1.0;
      }
      return 1.0 - q;
    }
    case Op::KofN: {
      check_stack();
      const long long size = static_cast<long long>(n.kids.size());
      if (!(1.0 <= n.k && n.k <= static_cast<double>(size))) {
        Field k = n.k_int ? Field(n.k_ll) : Field(n.k);
        throw Refusal("core.prumel.k_of_n_group", {n.name, k, size});
      }
      if (!n.k_int) throw TypeError("slice indices must be integers or None or have an __index__ method");
      // the children's answers first (in list order), then the dynamic
      // program over them; small groups stay on the stack
      const std::size_t n_kids = n.kids.size();
      constexpr std::size_t kSmall = 32;
      double rs_small[kSmall], dp_small[kSmall + 1];
      std::vector<double> rs_big, dp_big;
      double* rs = rs_small;
      double* dp = dp_small;
      if (n_kids > kSmall) {
        rs_big.resize(n_kids);
        dp_big.resize(n_kids + 1);
        rs = rs_big.data();
        dp = dp_big.data();
      }
      for (std::size_t i = 0; i < n_kids; ++i) rs[i] = reliability(n.kids[i], t);
      dp[0] = 1.0;
      for (std::size_t j = 1; j <= n_kids; ++j) dp[j] = 0.0;
      for (std::size_t i = 0; i < n_kids; ++i) {
        const double r = rs[i];
        // every element from the values before this step: walk downwards
        for (std::size_t j = n_kids; j >= 1; --j) dp[j] = dp[j] * (1 - r) + dp[j - 1] * r;
        dp[0] = dp[0] * (1 - r);
      }
      return npy::sum(dp + n.k_ll, n_kids + 1 - static_cast<std::size_t>(n.k_ll));
    }
    case Op::Pivot: {
      check_stack();
      double rp = reliability(n.kids[0], t);
      double ru = reliability(n.kids[1], t);
      double rl = reliability(n.kids[2], t);
      return rp * ru + (1.0 - rp) * rl;
    }
    case Op::Standby: return standby(groups[n.ext], t);
  }
  return 0.0;
}

double checked_law_value(const std::string& name, double r, double t) {
  if (!(0.0 <= r && r <= 1.0)) throw Refusal("core.prumel.law_value_not_a_probability", {name, r, t});
  return r;
}

double Tree::standby(StandbyGroup& g, double t) {
  if (t <= 0) return 1.0;
  if (!(0.0 < g.switch_r && g.switch_r <= 1.0))
    throw Refusal("core.prumel.standby_group_switch_reliability", {g.name});
  // Constant route: every unit forced to a constant terminal.
  bool all_const = true;
  for (int l : g.laws)
    if (l < 0 || nodes[l].op != Op::Const) {
      all_const = false;
      break;
    }
  if (all_const) {
    if (g.laws.empty()) throw Refusal("core.prumel.group_is_empty", {g.name});
    double best = nodes[g.laws[0]].r;
    for (std::size_t i = 1; i < g.laws.size(); ++i) best = py::max(best, nodes[g.laws[i]].r);
    return best;
  }
  // Closed form for identical constant-rate units.
  if (g.exp_error) std::rethrow_exception(g.exp_error);
  if (g.exp_rate) {
    const double a = *g.exp_rate * t;
    double term = 1.0, total = 1.0;
    const std::size_t n = g.laws.size();
    for (std::size_t j = 1; j < n; ++j) {
      term = term * (g.switch_r * a / static_cast<double>(j));
      total = total + term;
    }
    return py::exp(-a) * total;
  }
  // Convolution table for two or three units with densities.
  if (g.conv) {
    if (!g.table) {
      if (g.kinks_error) std::rethrow_exception(g.kinks_error);
      std::vector<TableLaw> laws;
      for (std::size_t i = 0; i < g.laws.size(); ++i) {
        int l = g.laws[i];
        std::string unit = i < g.unit_names.size() ? g.unit_names[i] : g.name;
        laws.push_back({[this, l, unit](double x) { return checked_law_value(unit, reliability(l, x), x); },
                        [this, l](double x) { return pdf(l, x); }, g.kinks[i]});
      }
      g.table = std::make_shared<const StandbyTable>(laws, g.switch_r);
      g.table_new = true;
    }
    return (*g.table)(t);
  }
  // Monte Carlo: 20,000 seeded group lives, kept sorted.
  if (!g.mc) {
    std::vector<std::function<double(double)>> units;
    for (int d : g.draw) units.push_back([this, d](double x) { return reliability(d, x); });
    g.mc = std::make_shared<const std::vector<double>>(standby_lives(units, g.switch_r, g.rng));
    g.mc_new = true;
  }
  const auto& lives = *g.mc;
  auto it = std::upper_bound(lives.begin(), lives.end(), t);
  return static_cast<double>(lives.end() - it) / static_cast<double>(kStandbySims);
}

}  // namespace qcore::diagram
