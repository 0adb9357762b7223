#include "qcore/diagram/tree.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "qcore/diagram/closed.hpp"
#include "qcore/diagram/corners.hpp"
#include "qcore/diagram/law_curve.hpp"
#include "qcore/diagram/sampler.hpp"
#include "qcore/diagram/standby.hpp"
#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/life/formulas.hpp"
#include "qcore/numerics/special.hpp"
#include "qcore/numerics/npy.hpp"
#include "qcore/pymath.hpp"
#include "qcore/stack.hpp"

namespace qcore::diagram {

namespace {

// The probability that at least k of the n parts with reliabilities rs work
// (dp: n + 1 doubles of scratch): the dynamic program over the parts in
// order, then the sum of its top entries.
double at_least(long long k, const double* rs, double* dp, std::size_t n) {
  dp[0] = 1.0;
  for (std::size_t j = 1; j <= n; ++j) dp[j] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double r = rs[i];
    // every element from the values before this step: walk downwards
    for (std::size_t j = n; j >= 1; --j) dp[j] = dp[j] * (1 - r) + dp[j - 1] * r;
    dp[0] = dp[0] * (1 - r);
  }
  // each step rounds every entry a few times, so the entries' total strays
  // from 1 by a few roundings per part
  return within_unit(npy::sum(dp + k, n + 1 - static_cast<std::size_t>(k)), (4.0 * static_cast<double>(n) + 8.0) * kUlp1);
}

// The probability that fewer than k of the n parts with unreliabilities qs
// work: at_least's dynamic program on the unreliabilities themselves (so that
// the lower tail keeps their digits), then the sum of its bottom entries.
double fewer_than(long long k, const double* qs, double* dp, std::size_t n) {
  dp[0] = 1.0;
  for (std::size_t j = 1; j <= n; ++j) dp[j] = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double q = qs[i], r = 1.0 - q;
    for (std::size_t j = n; j >= 1; --j) dp[j] = dp[j] * q + dp[j - 1] * r;
    dp[0] = dp[0] * q;
  }
  return within_unit(npy::sum(dp, static_cast<std::size_t>(k)), (4.0 * static_cast<double>(n) + 8.0) * kUlp1);
}

// A parallel group's reliability from q, the product of its parts'
// unreliabilities 1 - r_i, and s, the sum of their log1p(-r_i): 1 - q while q
// is at most 1/2 (exact there to an ulp), else -expm1(s), which keeps the
// relative digits of a small R (every part all but certain to have failed,
// as far in the tail of a mean life's integral), where 1 - q reads 0 below
// 1.1e-16 and drops the mass of a slowly falling tail. The product only
// falls, so s is needed only while q is still above 1/2: add_part takes the
// logarithm then alone.
struct ParallelParts {
  double q = 1.0, s = 0.0;
  void add_part(double r) {
    q = q * (1.0 - r);
    if (q > 0.5) s = s + std::log1p(-r);
  }
  double reliability() const { return q <= 0.5 ? 1.0 - q : -std::expm1(s); }
};

// An evaluation over many ages that met a node it does not take.
struct NotOnGrid {};

// A k-out-of-n group's k within 1..n, else its refusal.
void check_k(const Node& n) {
  const long long size = static_cast<long long>(n.kids.size());
  if (!(1 <= n.k_ll && n.k_ll <= size)) throw Refusal("core.prumel.k_of_n_group", {n.name, n.k_ll, size});
}

// A compiled law at m ages, its family fixed at compile time: the formula
// of Law::reliability (qcore/life/formulas.hpp) with the switch taken once.
template <life::Kind K>
void law_on_grid(const life::Law& law, const double* t, std::size_t m, double* out) {
  auto get = [&law](int slot) { return law.p[static_cast<std::size_t>(slot)]; };
  auto ns = [&get](double x) { return life::formula::ns(get, x); };
  for (std::size_t k = 0; k < m; ++k) out[k] = life::formula::reliability(K, get, ns, t[k]);
}

}  // namespace

bool Tree::needs_python() const {
  for (const auto& n : nodes)
    if (n.op == Op::Foreign || n.op == Op::Error) return true;
  return false;
}

double Tree::pdf(int i, double t) {
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Law: return laws[n.ext].pdf(t);
    case Op::Life: return lives[n.ext].pdf(t);
    case Op::Truncated:
      if (t <= 0.0) return 0.0;
      return pdf(n.a, t) / n.r;
    case Op::Foreign: return foreign[n.ext]->pdf(t);
    case Op::Error: std::rethrow_exception(errors[n.ext]);
    default: throw TypeError("this law has no density");
  }
}

double within_unit(double p, double slack) {
  if (p > 1.0 && p <= 1.0 + slack) return 1.0;
  if (p < 0.0 && p >= -slack) return 0.0;
  return p;
}

double Tree::reliability(int i, double t) { return eval(i, t, stack_floor()); }

double Tree::point_reliability(int i, double t) {
  const ScopedSetting<bool> hold(pointwise, true);
  return eval(i, t, stack_floor());
}

double Tree::point_unreliability(int i, double t) {
  const ScopedSetting<bool> hold(pointwise, true);
  return unreliability(i, t);
}

double Tree::eval(int i, double t, std::uintptr_t floor) {
  if (nodes[i].cond >= 0) {
    check_stack(floor);
    // a k-out-of-n group refuses a k outside 1..n before anything is asked
    if (nodes[i].op == Op::KofN) check_k(nodes[i]);
    return conditioned<false>(i, 0, t, floor);
  }
  return algebra(i, t, floor);
}

double Tree::unreliability(int i, double t) { return q_eval(i, t, stack_floor()); }

bool Tree::truncated_line_law(const Node& n) const {
  if (n.op != Op::Truncated) return false;
  const Node& base = nodes[n.a];
  return base.op == Op::Law && life::formula::on_the_line(laws[base.ext].kind);
}

double Tree::q_eval(int i, double t, std::uintptr_t floor) {
  if (nodes[i].cond >= 0) {
    check_stack(floor);
    if (nodes[i].op == Op::KofN) check_k(nodes[i]);
    return conditioned<true>(i, 0, t, floor);
  }
  return q_algebra(i, t, floor);
}

double Tree::q_algebra(int i, double t, std::uintptr_t floor) {
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Series: {
      check_stack(floor);
      double s = 0.0;
      for (int c : n.kids) {
        const double q = q_eval(c, t, floor);
        if (q >= 1.0) return 1.0;
        s = s + std::log1p(-q);
      }
      return -std::expm1(s);
    }
    case Op::Parallel: {
      check_stack(floor);
      double q = 1.0;
      for (int c : n.kids) {
        q = q * q_eval(c, t, floor);
        if (q == 0.0) return 0.0;
      }
      return q;
    }
    case Op::KofN: {
      check_stack(floor);
      check_k(n);
      const std::size_t n_kids = n.kids.size();
      std::vector<double> qs(n_kids), dp(n_kids + 1);
      for (std::size_t i = 0; i < n_kids; ++i) qs[i] = q_eval(n.kids[i], t, floor);
      return fewer_than(n.k_ll, qs.data(), dp.data(), n_kids);
    }
    case Op::Pivot: {
      check_stack(floor);
      const double qp = q_eval(n.kids[0], t, floor);
      const double qu = q_eval(n.kids[1], t, floor);
      const double ql = q_eval(n.kids[2], t, floor);
      return within_unit((1.0 - qp) * qu + qp * ql, kWeighedSlack);
    }
    // a life law's unreliability from its left tail, so that a block that
    // is all but certain to survive keeps the digits of its small F
    case Op::Law: return laws[n.ext].cdf(t);
    case Op::Life: return lives[n.ext].cdf(t);
    case Op::Foreign: {
      Foreign& f = *foreign[n.ext];
      return f.unreliability(t, f.reliability(t));
    }
    case Op::Truncated:
      // a compiled law on the whole line answers from what it gained since
      // age 0, which 1 - R(t)/R(0) cancels away
      if (truncated_line_law(n)) return laws[nodes[n.a].ext].truncated_cdf(t);
      return 1.0 - algebra(i, t, floor);
    case Op::Block: {
      // the law's value is checked as the reliability route checks it; a
      // life law (truncated at 0 or not) then answers its unreliability
      // itself, and a law the binding layer evaluates from the value just
      // asked of it
      const double r = algebra(i, t, floor);
      const Node& law = nodes[n.a];
      if (law.op == Op::Law || law.op == Op::Life || truncated_line_law(law)) return q_eval(n.a, t, floor);
      if (law.op == Op::Foreign) return foreign[law.ext]->unreliability(t, r);
      return 1.0 - r;
    }
    case Op::Standby: return standby_unreliability(groups[n.ext], t);
    default: return 1.0 - algebra(i, t, floor);
  }
}

double Tree::algebra(int i, double t, std::uintptr_t floor) {
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Const: return n.r;
    case Op::Law: return laws[n.ext].reliability(t);
    case Op::Life: return lives[n.ext].reliability(t);
    case Op::Truncated: {
      check_stack(floor);
      if (t <= 0.0) return 1.0;
      double q = eval(n.a, t, floor) / n.r;
      return q < 1.0 ? q : 1.0;
    }
    case Op::Foreign: return foreign[n.ext]->reliability(t);
    case Op::Error: std::rethrow_exception(errors[n.ext]);
    case Op::Block:
      check_stack(floor);
      return checked_law_value(n.name, eval(n.a, t, floor), t);
    case Op::Series: {
      check_stack(floor);
      double s = 0.0;
      for (int c : n.kids) {
        double r = eval(c, t, floor);
        if (r <= 0.0) return 0.0;
        s = s + py::log(r);
      }
      return py::exp(s);
    }
    case Op::Parallel: {
      check_stack(floor);
      ParallelParts parts;
      for (int c : n.kids) {
        parts.add_part(eval(c, t, floor));
        if (parts.q == 0.0) return 1.0;
      }
      return parts.reliability();
    }
    case Op::KofN: {
      check_stack(floor);
      check_k(n);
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
      for (std::size_t i = 0; i < n_kids; ++i) rs[i] = eval(n.kids[i], t, floor);
      return at_least(n.k_ll, rs, dp, n_kids);
    }
    case Op::Pivot: {
      check_stack(floor);
      double rp = eval(n.kids[0], t, floor);
      double ru = eval(n.kids[1], t, floor);
      double rl = eval(n.kids[2], t, floor);
      return within_unit(rp * ru + (1.0 - rp) * rl, kWeighedSlack);
    }
    case Op::Standby: return standby(groups[n.ext], t);
  }
  return 0.0;
}

double Tree::birnbaum(int target, double t) {
  if (!conds.empty() || !groups.empty() || target < 0) return std::numeric_limits<double>::quiet_NaN();
  return sensitivity(root, target, t, stack_floor());
}

bool Tree::exact_route(const StandbyGroup& g) const {
  if (g.exp_error) return false;
  bool all_const = !g.laws.empty();
  for (int l : g.laws) all_const = all_const && l >= 0 && nodes[static_cast<std::size_t>(l)].op == Op::Const;
  if (all_const || g.exp_rate || g.conv) return true;
  ForcedChain chain;
  return closed_group(g, chain) || forced_chain(g, chain);
}

double Tree::unit_birnbaum(int group_node, std::size_t unit, double t) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  if (!conds.empty() || group_node < 0 || nodes[static_cast<std::size_t>(group_node)].op != Op::Standby) return nan;
  StandbyGroup& g = groups[static_cast<std::size_t>(nodes[static_cast<std::size_t>(group_node)].ext)];
  const std::size_t n = g.laws.size();
  const double s = g.switch_r;
  if (unit >= n || !(0.0 < s && s <= 1.0) || !(t > 0.0)) return nan;
  // every group exact (a sampled one answers in the measures' own route)
  for (const StandbyGroup& other : groups)
    if (!exact_route(other)) return nan;
  for (int l : g.laws)
    if (l < 0 || nodes[static_cast<std::size_t>(l)].op == Op::Const) return nan;
  // Q(unit failed) - Q(unit perfect): the two share every way of failing
  // before the group reaches the unit; they differ where it arrives at the
  // unit by t (after S of the units before it, every handover working),
  // which the failed unit hands over to the rest (or fails at once) and
  // the perfect one survives. So the difference is the unreliability of the
  // chain whose handover failures before the unit are no failure (keep),
  // the unit a failure at once: terms >= 0, no difference of two
  // unreliabilities that agree in all but their last digits.
  ForcedChain ch;
  for (std::size_t i = 0; i < n; ++i)
    if (i != unit) ch.units.push_back(static_cast<int>(i));
  const bool last = unit + 1 == n;
  // the unit failed at once, reached with probability `arrive`
  auto at_unit = [&](double arrive, double keep) {
    return last ? ChainLink{keep, 0.0, arrive} : ChainLink{keep, arrive * s, arrive * (1.0 - s)};
  };
  if (unit == 0) {
    ch.lead = at_unit(1.0, 0.0);
  } else {
    ch.lead = ChainLink{0.0, 1.0, 0.0};
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i == unit) continue;
    if (i + 1 < unit) {
      ch.links.push_back(ChainLink{1.0 - s, s, 0.0});
    } else if (i + 1 == unit) {
      ch.links.push_back(at_unit(s, 1.0 - s));
    } else {
      ch.links.push_back(i + 1 == n ? ChainLink{0.0, 0.0, 1.0} : ChainLink{0.0, s, 1.0 - s});
    }
  }
  double delta = 0.0;
  if (ch.units.empty()) {
    delta = ch.lead.miss;
  } else {
    if (!chain_route(g, ch)) return nan;
    const ScopedSetting<bool> hold(pointwise, true);
    delta = forced_value(g, ch, t, true);
  }
  if (std::isnan(delta)) return nan;
  const ScopedSetting<bool> hold(pointwise, true);
  return sensitivity(root, group_node, t, stack_floor()) * delta;
}

double Tree::sensitivity(int i, int target, double t, std::uintptr_t floor) {
  if (i == target) return 1.0;
  Node& n = nodes[i];
  switch (n.op) {
    case Op::Block: check_stack(floor); return n.a >= 0 ? sensitivity(n.a, target, t, floor) : 0.0;
    case Op::Series:
    case Op::Parallel:
    case Op::KofN:
    case Op::Pivot: break;
    default: return 0.0;  // a law or a constant holds no block
  }
  check_stack(floor);
  if (n.op == Op::KofN) check_k(n);
  const std::size_t size = n.kids.size();
  double total = 0.0;
  for (std::size_t k = 0; k < size; ++k) {
    const double d = sensitivity(n.kids[k], target, t, floor);
    if (d == 0.0) continue;
    double coef = 1.0;
    switch (n.op) {
      case Op::Series:
        for (std::size_t o = 0; o < size; ++o)
          if (o != k) coef = coef * eval(n.kids[o], t, floor);
        break;
      case Op::Parallel:
        for (std::size_t o = 0; o < size; ++o)
          if (o != k) coef = coef * q_eval(n.kids[o], t, floor);
        break;
      case Op::KofN: {
        // exactly k - 1 of the others working: the dynamic program over
        // their reliabilities and unreliabilities, terms >= 0
        std::vector<double> dp(size, 0.0);
        dp[0] = 1.0;
        std::size_t seen = 0;
        for (std::size_t o = 0; o < size; ++o) {
          if (o == k) continue;
          const double r = eval(n.kids[o], t, floor), q = q_eval(n.kids[o], t, floor);
          ++seen;
          for (std::size_t j = seen; j >= 1; --j) dp[j] = dp[j] * q + dp[j - 1] * r;
          dp[0] = dp[0] * q;
        }
        coef = dp[static_cast<std::size_t>(n.k_ll - 1)];
        break;
      }
      default:  // Pivot: children pivot, upper (pivot working), lower (pivot failed)
        if (k == 1) {
          coef = eval(n.kids[0], t, floor);
        } else if (k == 2) {
          coef = q_eval(n.kids[0], t, floor);
        } else {
          const double qu = q_eval(n.kids[1], t, floor), ql = q_eval(n.kids[2], t, floor);
          coef = py::max(qu, ql) <= 0.5 ? ql - qu : eval(n.kids[1], t, floor) - eval(n.kids[2], t, floor);
        }
        break;
    }
    total = total + d * coef;
  }
  return total;
}

bool Tree::reliability_grid(const double* t, std::size_t n, double* out) {
  // a group that conditions on shared parts goes age by age
  if (needs_python() || !conds.empty()) return false;
  // every standby cache its route reads already there (a group with units
  // forced to constants answers from its units alone): the grid then
  // changes nothing in the tree
  for (const StandbyGroup& g : groups) {
    bool all_const = !g.laws.empty();
    for (int l : g.laws) all_const = all_const && l >= 0 && nodes[static_cast<std::size_t>(l)].op == Op::Const;
    if (all_const || g.exp_error || g.exp_rate) continue;
    if (g.conv ? !g.table : !g.mc) {
      ForcedChain chain;
      if (closed_group(g, chain) && closed_reaches(chain, t, n)) continue;
      if (g.conv || !forced_chain(g, chain)) return false;
    }
  }
  constexpr std::size_t kChunk = 256;
  std::vector<double> values;
  std::vector<char> done(nodes.size());
  InterruptCheck check(1);
  try {
    const std::uintptr_t floor = stack_floor();
    for (std::size_t start = 0; start < n; start += kChunk) {
      check.poll();
      const std::size_t m = std::min(kChunk, n - start);
      values.assign(nodes.size() * kChunk, 0.0);
      std::fill(done.begin(), done.end(), 0);
      const double* r = grid(root, t + start, m, values, done, floor);
      std::copy(r, r + m, out + start);
    }
  } catch (const NotOnGrid&) {
    return false;
  } catch (const Interrupted&) {
    throw;
  } catch (...) {
    // the ages in turn raise the error the first of them meets
    return false;
  }
  return true;
}

const double* Tree::grid(int i, const double* t, std::size_t m, std::vector<double>& values, std::vector<char>& done,
                         std::uintptr_t floor) {
  constexpr std::size_t kChunk = 256;
  double* out = values.data() + static_cast<std::size_t>(i) * kChunk;
  if (done[static_cast<std::size_t>(i)]) return out;
  check_stack(floor);
  Node& n = nodes[static_cast<std::size_t>(i)];
  auto kids = [&]() {
    std::vector<const double*> v;
    v.reserve(n.kids.size());
    for (int c : n.kids) v.push_back(grid(c, t, m, values, done, floor));
    return v;
  };
  switch (n.op) {
    case Op::Const:
      for (std::size_t k = 0; k < m; ++k) out[k] = n.r;
      break;
    case Op::Law: {
      const life::Law& law = laws[static_cast<std::size_t>(n.ext)];
      using life::Kind;
      switch (law.kind) {
        case Kind::Nonconst: law_on_grid<Kind::Nonconst>(law, t, m, out); break;
        case Kind::Weibull: law_on_grid<Kind::Weibull>(law, t, m, out); break;
        case Kind::Lognormal: law_on_grid<Kind::Lognormal>(law, t, m, out); break;
        case Kind::Gamma: law_on_grid<Kind::Gamma>(law, t, m, out); break;
        case Kind::Lindhove: law_on_grid<Kind::Lindhove>(law, t, m, out); break;
        case Kind::Sev: law_on_grid<Kind::Sev>(law, t, m, out); break;
        case Kind::Logistic: law_on_grid<Kind::Logistic>(law, t, m, out); break;
        case Kind::Loglogistic: law_on_grid<Kind::Loglogistic>(law, t, m, out); break;
        case Kind::Exponential:
        default: law_on_grid<Kind::Exponential>(law, t, m, out); break;
      }
      break;
    }
    case Op::Life: {
      const life::Durnop& d = lives[static_cast<std::size_t>(n.ext)];
      for (std::size_t k = 0; k < m; ++k) out[k] = d.reliability(t[k]);
      break;
    }
    case Op::Truncated: {
      const double* base = grid(n.a, t, m, values, done, floor);
      for (std::size_t k = 0; k < m; ++k) {
        if (t[k] <= 0.0) {
          out[k] = 1.0;
          continue;
        }
        const double q = base[k] / n.r;
        out[k] = q < 1.0 ? q : 1.0;
      }
      break;
    }
    case Op::Block: {
      const double* law = grid(n.a, t, m, values, done, floor);
      for (std::size_t k = 0; k < m; ++k) {
        const double r = law[k];
        out[k] = 0.0 <= r && r <= 1.0 ? r : checked_law_value(n.name, r, t[k]);
      }
      break;
    }
    case Op::Series: {
      const auto v = kids();
      for (std::size_t k = 0; k < m; ++k) {
        double s = 0.0;
        bool zero = false;
        for (const double* c : v) {
          const double r = c[k];
          if (r <= 0.0) {
            zero = true;
            break;
          }
          s = s + py::log(r);
        }
        out[k] = zero ? 0.0 : py::exp(s);
      }
      break;
    }
    case Op::Parallel: {
      const auto v = kids();
      for (std::size_t k = 0; k < m; ++k) {
        ParallelParts parts;
        for (const double* c : v) {
          parts.add_part(c[k]);
          if (parts.q == 0.0) break;
        }
        out[k] = parts.q == 0.0 ? 1.0 : parts.reliability();
      }
      break;
    }
    case Op::KofN: {
      const long long size = static_cast<long long>(n.kids.size());
      if (!(1 <= n.k_ll && n.k_ll <= size)) throw NotOnGrid{};  // refused per age
      const auto v = kids();
      const std::size_t n_kids = v.size();
      std::vector<double> rs(n_kids), dp(n_kids + 1);
      for (std::size_t k = 0; k < m; ++k) {
        for (std::size_t j = 0; j < n_kids; ++j) rs[j] = v[j][k];
        out[k] = at_least(n.k_ll, rs.data(), dp.data(), n_kids);
      }
      break;
    }
    case Op::Pivot: {
      const auto v = kids();
      for (std::size_t k = 0; k < m; ++k)
        out[k] = within_unit(v[0][k] * v[1][k] + (1.0 - v[0][k]) * v[2][k], kWeighedSlack);
      break;
    }
    case Op::Standby: {
      StandbyGroup& g = groups[static_cast<std::size_t>(n.ext)];
      for (std::size_t k = 0; k < m; ++k) out[k] = standby(g, t[k]);
      break;
    }
    default: throw NotOnGrid{};
  }
  done[static_cast<std::size_t>(i)] = 1;
  return out;
}

double checked_law_value(const std::string& name, double r, double t) {
  if (!(0.0 <= r && r <= 1.0)) throw Refusal("core.prumel.law_value_not_a_probability", {name, r, t});
  return r;
}

namespace {

// The group's unreliability (fails) or reliability at a = rate t when its
// units with life laws all have the one constant rate: their failures are
// a Poisson count N over a, and the group survives to t when it has had
// N = i - 1 < m failures, each followed by a handover to the next (the
// product of passes), or a unit that cannot fail took over at a failure i
// <= N (keep); it fails when the miss after a failure i <= N ends it.
// Every term is a product of probabilities >= 0: a small answer keeps its
// digits.
double exponential_chain(const ForcedChain& ch, double a, bool fails) {
  const std::size_t m = ch.units.size();
  double through = 1.0;  // the product of the passes before failure i
  double total = 0.0;
  // P(N = i - 1), from e^-a onwards (in logarithms where e^-a underflows;
  // 0 beyond every age)
  const bool by_logs = !(a < 700.0);
  double pmf = std::exp(-a);
  for (std::size_t i = 1; i <= m && through > 0.0; ++i) {
    const ChainLink& after = ch.links[i - 1];
    const double k = static_cast<double>(i);
    const double at_least = life::formula::gamma_cdf(k, a, 1.0);  // P(N >= i)
    if (fails) {
      total += at_least * through * after.miss;
    } else {
      if (i > 1)
        pmf = !by_logs ? pmf * (a / (k - 1.0))
                       : (std::isinf(a) ? 0.0 : std::exp((k - 1.0) * std::log(a) - a - sf::gammaln(k)));
      total += pmf * through + at_least * through * after.keep;
    }
    through = through * after.pass;
  }
  return fails ? ch.lead.miss + ch.lead.pass * total : ch.lead.keep + ch.lead.pass * total;
}

}  // namespace

bool Tree::forced_chain(const StandbyGroup& g, ForcedChain& ch) const {
  ch = ForcedChain{};
  const std::size_t n = g.laws.size();
  if (n == 0 || g.exp_rate || g.conv || g.unit_density.size() != n || g.unit_rates.size() != n) return false;
  // most groups hold no constant: told before anything is built
  bool some_const = false;
  for (int l : g.laws) some_const = some_const || (l >= 0 && nodes[static_cast<std::size_t>(l)].op == Op::Const);
  if (!some_const) return false;
  const double s = g.switch_r;
  ChainLink cur{0.0, 1.0, 0.0};
  bool any_const = false;
  for (std::size_t i = 0; i < n; ++i) {
    const int l = g.laws[i];
    if (l < 0) return false;
    const Node& law = nodes[static_cast<std::size_t>(l)];
    const bool last = i + 1 == n;
    if (law.op == Op::Const) {
      const double r = law.r;
      if (!(0.0 <= r && r <= 1.0)) return false;
      any_const = true;
      // it never fails with probability r; else it fails at once and the
      // group hands over (no handover after the last unit)
      const double down = cur.pass * (1.0 - r);
      cur.keep = cur.keep + cur.pass * r;
      cur.miss = cur.miss + (last ? down : down * (1.0 - s));
      cur.pass = last ? 0.0 : down * s;
      continue;
    }
    if (!g.unit_density[i]) return false;
    if (ch.units.empty())
      ch.lead = cur;
    else
      ch.links.push_back(cur);
    ch.units.push_back(static_cast<int>(i));
    cur = last ? ChainLink{0.0, 0.0, 1.0} : ChainLink{0.0, s, 1.0 - s};
  }
  if (!any_const || ch.units.empty()) return false;
  ch.links.push_back(cur);
  return chain_route(g, ch);
}

bool Tree::chain_route(const StandbyGroup& g, ForcedChain& ch) const {
  const std::size_t n = g.laws.size();
  const double rate = g.unit_rates.size() == n ? g.unit_rates[static_cast<std::size_t>(ch.units[0])]
                                               : std::numeric_limits<double>::quiet_NaN();
  ch.exponential = !std::isnan(rate);
  for (int u : ch.units) ch.exponential = ch.exponential && g.unit_rates[static_cast<std::size_t>(u)] == rate;
  ch.rate = rate;
  if (ch.exponential || closed_sums(g, ch)) return true;
  // other laws: the convolution of a group of two or three
  bool densities = (n == 2 || n == 3) && g.unit_density.size() == n && g.kinks.size() == n &&
                   g.unit_kinks_errors.size() == n;
  for (int u : ch.units) densities = densities && g.unit_density[static_cast<std::size_t>(u)];
  return densities;
}

bool Tree::closed_sums(const StandbyGroup& g, ForcedChain& ch) const {
  // each unit a compiled exponential or gamma law
  std::vector<double> rates, shapes, thetas;
  bool all_exponential = true;
  for (int u : ch.units) {
    const int l = g.laws[static_cast<std::size_t>(u)];
    if (l < 0 || nodes[static_cast<std::size_t>(l)].op != Op::Law) return false;
    const life::Law& law = laws[static_cast<std::size_t>(nodes[static_cast<std::size_t>(l)].ext)];
    if (law.kind == life::Kind::Exponential) {
      const double rate = law.p[0];
      if (!(rate > 0.0 && std::isfinite(rate))) return false;
      rates.push_back(rate);
      shapes.push_back(1.0);
      thetas.push_back(std::numeric_limits<double>::quiet_NaN());
    } else if (law.kind == life::Kind::Gamma) {
      const double k = law.p[0], theta = law.p[1];
      if (!(k > 0.0 && std::isfinite(k) && theta > 0.0 && std::isfinite(theta))) return false;
      all_exponential = false;
      rates.push_back(std::numeric_limits<double>::quiet_NaN());
      shapes.push_back(k);
      thetas.push_back(theta);
    } else {
      return false;
    }
  }
  if (ch.units.empty()) return false;
  if (all_exponential) {
    // one rate is the Poisson count's (ForcedChain::exponential)
    bool one = true;
    for (double r : rates) one = one && r == rates[0];
    if (one) return false;
    ch.sums = ForcedChain::Sums::Exponential;
    ch.params = rates;
    return true;
  }
  // gamma laws of one scale, an exponential law among them of rate 1 / theta
  double theta = 0.0;
  for (double th : thetas)
    if (!std::isnan(th)) {
      theta = th;
      break;
    }
  for (std::size_t i = 0; i < thetas.size(); ++i) {
    const bool same = std::isnan(thetas[i]) ? rates[i] == 1.0 / theta : thetas[i] == theta;
    if (!same) return false;
  }
  ch.sums = ForcedChain::Sums::Gamma;
  ch.params = shapes;
  ch.theta = theta;
  return true;
}

bool closed_reaches(const ForcedChain& ch, const double* t, std::size_t n) {
  if (ch.sums != ForcedChain::Sums::Exponential) return true;
  double top = 0.0, last = 0.0;
  for (double r : ch.params) top = std::max(top, r);
  for (std::size_t k = 0; k < n; ++k) last = std::max(last, t[k]);
  return top * last <= kMostScaled;
}

bool Tree::closed_group(const StandbyGroup& g, ForcedChain& ch) const {
  const std::size_t n = g.laws.size();
  if (n == 0 || !(0.0 < g.switch_r && g.switch_r <= 1.0)) return false;
  // a unit of another family rules the closed law out before a chain is
  // built (the table's readings ask this at every age)
  for (int l : g.laws) {
    if (l < 0 || nodes[static_cast<std::size_t>(l)].op != Op::Law) return false;
    const life::Kind kind = laws[static_cast<std::size_t>(nodes[static_cast<std::size_t>(l)].ext)].kind;
    if (kind != life::Kind::Exponential && kind != life::Kind::Gamma) return false;
  }
  ch = ForcedChain{};
  for (std::size_t i = 0; i < n; ++i) ch.units.push_back(static_cast<int>(i));
  if (!closed_sums(g, ch)) return false;
  ch.links = plain_links(n, g.switch_r);
  return true;
}

double Tree::forced_value(StandbyGroup& g, const ForcedChain& ch, double t, bool fails) {
  if (t <= 0.0) return fails ? 0.0 : 1.0;
  if (ch.exponential) return exponential_chain(ch, ch.rate * t, fails);
  if (ch.sums != ForcedChain::Sums::None) {
    const PartialSums sums = ch.sums == ForcedChain::Sums::Gamma ? gamma_sums(ch.params, ch.theta, t)
                                                                 : exponential_sums(ch.params, t);
    return chain_from_sums(ch.lead, ch.links, sums, fails);
  }
  for (int u : ch.units)
    if (g.unit_kinks_errors[static_cast<std::size_t>(u)]) std::rethrow_exception(g.unit_kinks_errors[static_cast<std::size_t>(u)]);
  // one unit alone needs no integration; more, at an age that keeps the
  // digits of the rule's products (as the convolution group's own)
  if (ch.units.size() > 1 && !(t >= 0x1p-1000)) return std::numeric_limits<double>::quiet_NaN();
  const std::vector<TableLaw> laws = direct_laws(g, t, &ch.units);
  const double v = fails ? chain_unreliability(laws, ch.links, t) : chain_reliability(laws, ch.links, t);
  if (std::isnan(v)) return v;
  return fails ? ch.lead.miss + ch.lead.pass * v : ch.lead.keep + ch.lead.pass * v;
}

double inverse_life_reach(double life) {
  double hi = 1.0;
  while (hi < life && hi < kLifeCeiling) hi = 2.0 * hi;
  for (double step = 2.0; hi < life && hi < 0x1p1023; step = step * step) hi = hi < 0x1p1023 / step ? hi * step : 0x1p1023;
  return hi;
}

bool Tree::caller_law(int i) const {
  return i >= 0 && nodes[static_cast<std::size_t>(i)].op != Op::Const && !own_law(i);
}

RestCurves* Tree::chain_curves(StandbyGroup& g) {
  // a chain of the package's own laws is read alike at every age; one that
  // holds a caller's law is read through the curves of its values (kept
  // where they hold), which a group asked at one age does not read
  bool caller = false;
  for (std::size_t i = 1; i < g.laws.size(); ++i) caller = caller || caller_law(g.laws[i]);
  if (!caller) return &g.rest;
  if (pointwise) return &g.point_rest;
  confirm_callers(g);
  return &g.rest;
}

LawCurve::Asker Tree::asker(const StandbyGroup& g, std::size_t u, bool loose) {
  const int l = g.laws[u];
  const std::string unit = unit_name(g, u);
  LawCurve::Asker a;
  // a refused age of a loose asker (NaN while probing): 0 where the law's
  // reliability at the first power of two below it that it answers is
  // already negligible, else no number
  auto beyond = [this, l](double x, double below_value) {
    double p = std::exp2(std::ceil(std::log2(x)) - 1.0);
    for (int k = 0; k < 64 && p > 0.0; ++k, p = p / 2) {
      const double r = reliability(l, p);
      if (std::isnan(r)) continue;
      return r <= kNegligibleTail ? below_value : std::numeric_limits<double>::quiet_NaN();
    }
    return std::numeric_limits<double>::quiet_NaN();
  };
  a.strict = [this, l, unit](double x) { return checked_law_value(unit, reliability(l, x), x); };
  a.strict_pdf = [this, l](double x) { return pdf(l, x); };
  a.reliability = [this, l, unit, loose, beyond](double x) {
    if (!loose) return checked_law_value(unit, reliability(l, x), x);
    const ScopedSetting<bool> probe(probing_domain(), true);
    const double r = reliability(l, x);
    return std::isnan(r) ? beyond(x, 0.0) : checked_law_value(unit, r, x);
  };
  a.own_tail = own_left_tail(l);
  a.unreliability = [this, l](double x, double r) {
    const Node& n = nodes[static_cast<std::size_t>(l)];
    return n.op == Op::Foreign && !std::isnan(r) ? foreign[static_cast<std::size_t>(n.ext)]->unreliability(x, r)
                                                 : 1.0 - r;
  };
  if (u < g.unit_density.size() && g.unit_density[u])
    a.pdf = [this, l, loose, beyond](double x) {
      if (!loose) return pdf(l, x);
      const ScopedSetting<bool> probe(probing_domain(), true);
      const double f = pdf(l, x);
      return std::isnan(f) ? beyond(x, 0.0) : f;
    };
  return a;
}

void Tree::confirm_callers(StandbyGroup& g) {
  if (g.callers_checked) return;
  g.callers_checked = true;
  const std::size_t n = g.laws.size();
  g.callers.resize(n);
  g.askers.resize(n);
  bool stale = false, chain_caller = false;
  for (std::size_t u = 0; u < n; ++u) {
    if (!caller_law(g.laws[u])) continue;
    chain_caller = chain_caller || u > 0;
    g.askers[u] = asker(g, u, true);
    StandbyGroup::CallerLaw& c = g.callers[u];
    c.grown.reset();
    if (!c.kept) {
      stale = true;  // a kept result has nothing to be confirmed by
      continue;
    }
    bool same = false;
    try {
      same = c.kept->holds(g.askers[u]);
    } catch (const Refusal&) {
      same = false;  // a value that is no probability now
    }
    if (!same) {
      c.kept.reset();
      stale = true;
    }
  }
  if (!stale) return;
  // what was built from a law as it was: its table, and the curves of the
  // later units where they hold one
  if (!g.table_new) g.table.reset();
  if (chain_caller) g.rest = RestCurves{};
}

LawCurve& Tree::kept_curve(StandbyGroup& g, std::size_t u) {
  confirm_callers(g);
  StandbyGroup::CallerLaw& c = g.callers[u];
  if (!c.grown) {
    if (c.kept) {
      c.grown = std::make_shared<LawCurve>(*c.kept);
    } else {
      // its scale: the law's median (the ages that find it are asked
      // through the curve, and kept with its values)
      c.grown = LawCurve::made(g.kinks[u], g.askers[u]);
    }
  }
  return *c.grown;
}

void Tree::confirm_lives(StandbyGroup& g) {
  if (!g.mc || g.mc_new || g.mc_confirmed == g.mc.get()) return;
  const std::size_t n = g.laws.size();
  bool same = true;
  for (std::size_t u = 0; u < n && same; ++u) {
    if (!caller_law(g.draw[u]) && !caller_law(g.laws[u])) continue;
    const std::shared_ptr<const LawCurve> witness = u < g.mc_witness.size() ? g.mc_witness[u] : nullptr;
    if (!witness) {
      same = false;
      break;
    }
    const LawCurve::Asker ask = asker(g, u, false);
    const ScopedSetting<bool> probe(probing_domain(), true);
    try {
      same = witness->holds(ask);
    } catch (const Refusal&) {
      same = false;
    }
  }
  if (same) {
    g.mc_confirmed = g.mc.get();
    return;
  }
  g.mc.reset();
  g.mc_witness.clear();
}

void Tree::witness_lives(StandbyGroup& g, const std::vector<double>& reach) {
  const std::size_t n = g.laws.size();
  g.mc_witness.assign(n, nullptr);
  for (std::size_t u = 0; u < n; ++u) {
    if (!caller_law(g.draw[u]) && !caller_law(g.laws[u])) continue;
    // the reliability's curve over every age the draws asked
    auto witness = std::make_shared<LawCurve>(g.kinks.size() == n ? g.kinks[u] : std::vector<double>{}, reach[u],
                                              reach[u]);
    witness->build_reliability(asker(g, u, false));
    g.mc_witness[u] = std::move(witness);
  }
}

bool Tree::own_law(int i) const {
  for (int depth = 0; i >= 0 && depth < 8; ++depth) {
    const Node& n = nodes[static_cast<std::size_t>(i)];
    if (n.op == Op::Law || n.op == Op::Life) return true;
    if (n.op != Op::Truncated) return false;
    i = n.a;
  }
  return false;
}

TableLaw Tree::unit_law(StandbyGroup& g, std::size_t i) {
  const int l = g.laws[i];
  if (caller_law(l)) {
    // a caller's law through the curves of its values (their answers at a
    // refused age: see asker)
    confirm_callers(g);
    StandbyGroup* gp = &g;
    // (its break points: its known ones and its density's corners, found
    // from its values as its curves were made)
    const LawCurve& curve = kept_curve(g, i);
    g.unresolved = g.unresolved || curve.unresolved();
    TableLaw law{[this, gp, i](double x) { return kept_curve(*gp, i).reliability(x, gp->askers[i]); },
                 [this, gp, i](double x) { return kept_curve(*gp, i).pdf(x, gp->askers[i]); }, curve.kinks()};
    law.unreliability = [this, gp, i](double x) { return kept_curve(*gp, i).unreliability(x, gp->askers[i]); };
    law.everywhere = false;
    law.rounded_tail = !g.askers[i].own_tail;
    return law;
  }
  TableLaw law = law_asked(g, i);
  law.everywhere = own_law(l);
  return law;
}

TableLaw Tree::law_asked(const StandbyGroup& g, std::size_t i) {
  const int l = g.laws[i];
  const std::string unit = unit_name(g, i);
  TableLaw law{[this, l, unit](double x) { return checked_law_value(unit, reliability(l, x), x); },
               [this, l](double x) { return pdf(l, x); }, g.kinks[i]};
  law.unreliability = [this, l](double x) { return unreliability(l, x); };
  return law;
}

std::string Tree::unit_name(const StandbyGroup& g, std::size_t i) const {
  return i < g.unit_names.size() ? g.unit_names[i] : g.name;
}

bool Tree::own_left_tail(int l) const {
  const Node& n = nodes[static_cast<std::size_t>(l)];
  return n.op == Op::Foreign && foreign[static_cast<std::size_t>(n.ext)]->own_left_tail();
}

std::vector<TableLaw> Tree::table_laws(StandbyGroup& g) {
  std::vector<TableLaw> laws;
  for (std::size_t i = 0; i < g.laws.size(); ++i) laws.push_back(unit_law(g, i));
  return laws;
}

namespace {

// Marks the group whose evaluation met a law whose mass the searches of its
// corners could not account for (unresolved_seen), for the length of a scope.
class UnresolvedScope {
 public:
  explicit UnresolvedScope(StandbyGroup& g) : g_(g), was_(unresolved_seen()) { unresolved_seen() = false; }
  ~UnresolvedScope() {
    g_.unresolved = g_.unresolved || unresolved_seen();
    unresolved_seen() = was_;
  }
  UnresolvedScope(const UnresolvedScope&) = delete;
  UnresolvedScope& operator=(const UnresolvedScope&) = delete;

 private:
  StandbyGroup& g_;
  bool was_;
};

}  // namespace

bool Tree::unresolved(const StandbyGroup& g) const {
  if (g.unresolved) return true;
  for (const StandbyGroup::CallerLaw& c : g.callers)
    if ((c.grown && c.grown->unresolved()) || (c.kept && c.kept->unresolved())) return true;
  return false;
}

double Tree::standby_unreliability(StandbyGroup& g, double t) {
  const UnresolvedScope scope(g);
  if (first_units && !g.laws.empty() && g.laws[0] >= 0 && t > 0.0) {
    // (a caller's law as the kept results ask it: see asker)
    if (!caller_law(g.laws[0])) return unreliability(g.laws[0], t);
    const LawCurve::Asker ask = asker(g, 0, true);
    return ask.unreliability(t, ask.reliability(t));
  }
  // a group with units forced to constants, or whose units' lives add up
  // to a closed law: its unreliability from its chain, once the checks that
  // the reliability route makes before it pass
  if (t > 0.0 && 0.0 < g.switch_r && g.switch_r <= 1.0 && !g.exp_error) {
    ForcedChain chain;
    if ((!g.exp_rate && closed_group(g, chain)) || forced_chain(g, chain)) {
      const double q = forced_value(g, chain, t, true);
      if (!std::isnan(q)) return q;
    }
  }
  // asked at one age, a convolution group's unreliability is integrated
  // from its units at any level (no table is built for it)
  if (pointwise && g.conv && !g.exp_error && !g.exp_rate && t > 0.0 && 0.0 < g.switch_r && g.switch_r <= 1.0) {
    if (g.kinks_error) std::rethrow_exception(g.kinks_error);
    if (t >= 0x1p-1000) {
      const double q = convolution_at(g, t, true);
      if (!std::isnan(q)) return q;
    }
  }
  // the route's checks, caches and reliability first, as the reliability
  // route takes them (the table's reading: a small unreliability is formed
  // below, not through 1 - R)
  const ScopedSetting<bool> hold(pointwise, false);
  const double r = standby(g, t);
  if (t <= 0) return 0.0;
  bool all_const = true;
  for (int l : g.laws) all_const = all_const && l >= 0 && nodes[l].op == Op::Const;
  // 1 - R keeps all but three of its digits from kTableQ up
  if (all_const || !(1.0 - r < kTableQ)) return 1.0 - r;
  if (g.exp_rate) return exponential_unreliability(g, t);
  // the table holds R to within its absolute accuracy: a small unreliability
  // is integrated from the convolution itself (at an age that keeps the
  // digits of its products: below 2^-1000 h the ages inside the integral
  // fall among the subnormal doubles, which no rule converges on)
  if (g.conv && !g.kinks_error && t >= 0x1p-1000) {
    const double q = convolution_at(g, t, true);
    if (!std::isnan(q)) return q;
  }
  return 1.0 - r;
}

double Tree::exponential_unreliability(const StandbyGroup& g, double t) const {
  // 1 - e^-a sum_{j<n} (s a)^j / j! as what fails the group: the chain of
  // its units, with the Poisson count of their failures (terms >= 0, each
  // a probability, the same sum as a group with units forced to constants
  // takes, so that the two agree term by term on their common part)
  ForcedChain chain;
  chain.links = plain_links(g.laws.size(), g.switch_r);
  for (std::size_t i = 0; i < g.laws.size(); ++i) chain.units.push_back(static_cast<int>(i));
  return exponential_chain(chain, *g.exp_rate * t, true);
}

std::size_t Tree::apart_unit(const StandbyGroup& g) const {
  if (g.laws.size() != 3 || caller_law(g.laws[0])) return 0;
  const bool second = caller_law(g.laws[1]), third = caller_law(g.laws[2]);
  return second == third ? 0 : second ? 1 : 2;
}

double Tree::convolution_at(StandbyGroup& g, double t, bool fails) {
  const std::vector<TableLaw> laws = direct_laws(g, t);
  const std::size_t apart = pointwise ? apart_unit(g) : 0;
  if (apart) return standby_apart(laws, g.switch_r, t, fails, apart, g.rest);
  // the curves of a chain made for this age alone ask its laws below it only
  RestCurves* curves = chain_curves(g);
  const double within = curves == &g.point_rest ? t : std::numeric_limits<double>::infinity();
  return fails ? qcore::diagram::standby_unreliability(laws, g.switch_r, t, curves, within)
               : standby_tail(laws, g.switch_r, t, curves, within);
}

std::vector<TableLaw> Tree::direct_laws(StandbyGroup& g, double t, const std::vector<int>* units) {
  std::vector<int> which;
  if (units) {
    which = *units;
  } else {
    for (std::size_t i = 0; i < g.laws.size(); ++i) which.push_back(static_cast<int>(i));
  }
  // Asked at one age, a caller's law whose convolution is nested (one of
  // the later units of a group of three, whose chain is integrated at each
  // of the first unit's points) is read through curves of its values up to
  // that age, made for it: the nested integrals then call it at their
  // curves' points only. Any other is asked at the integral's own points.
  bool nested_caller = false;
  if (pointwise && which.size() == 3 && !apart_unit(g))
    for (std::size_t k = 1; k < which.size(); ++k)
      nested_caller = nested_caller || caller_law(g.laws[static_cast<std::size_t>(which[k])]);
  if (nested_caller && !(g.point_age == t)) {
    g.point_age = t;
    g.point_curves.assign(g.laws.size(), nullptr);
    g.point_askers.assign(g.laws.size(), LawCurve::Asker{});
    g.point_rest = RestCurves{};
  }
  // each unit's median once per compiled group
  if (g.medians.size() != g.laws.size()) g.medians.assign(g.laws.size(), std::numeric_limits<double>::quiet_NaN());
  std::vector<TableLaw> laws;
  for (int u : which) {
    const std::size_t i = static_cast<std::size_t>(u);
    const int l = g.laws[i];
    if (caller_law(l) && pointwise) {
      // asked at the ages below t only
      TableLaw law;
      if (nested_caller) {
        if (!g.point_curves[i]) {
          g.point_askers[i] = asker(g, i, false);
          g.point_curves[i] = LawCurve::made(g.kinks[i], g.point_askers[i], t, t);
        }
        LawCurve* curve = g.point_curves[i].get();
        const LawCurve::Asker* ask = &g.point_askers[i];
        law.reliability = [curve, ask](double x) { return curve->reliability(x, *ask); };
        law.pdf = [curve, ask](double x) { return curve->pdf(x, *ask); };
        law.unreliability = [curve, ask](double x) { return curve->unreliability(x, *ask); };
        law.kinks = curve->kinks();
        g.unresolved = g.unresolved || curve->unresolved();
      } else {
        // its density's corners up to t, found from its values
        law = law_asked(g, i);
        law.median = inverse_life_at(law.reliability, 0.5, true, t);
        const LawCurve::Asker ask = asker(g, i, false);
        MassLaw values{ask.reliability, ask.unreliability, ask.pdf, ask.own_tail};
        const Corners corners = find_corners(values, law.median < t ? law.median : t, t, g.kinks[i]);
        law.kinks = with_corners(g.kinks[i], corners.ages);
        g.unresolved = g.unresolved || corners.unresolved;
      }
      law.everywhere = false;
      law.rounded_tail = !own_left_tail(l);
      if (nested_caller) law.median = inverse_life_at(law.reliability, 0.5, true, t);
      std::vector<double> known(law.kinks);
      known.push_back(law.median);
      {
        // a narrow body that the search cannot cut within its work is said
        const bool was = unresolved_seen();
        unresolved_seen() = false;
        law.cuts = mass_cuts(law, t, known);
        g.unresolved = g.unresolved || unresolved_seen();
        unresolved_seen() = was;
      }
      laws.push_back(std::move(law));
      continue;
    }
    TableLaw law = unit_law(g, i);
    // (a caller's law through its kept curves: the median of their values)
    if (std::isnan(g.medians[i])) g.medians[i] = inverse_life_at(law.reliability, 0.5, true);
    law.median = g.medians[i];
    laws.push_back(std::move(law));
  }
  return laws;
}

double Tree::standby(StandbyGroup& g, double t) {
  if (t <= 0) return 1.0;
  const UnresolvedScope scope(g);
  if (first_units && !g.laws.empty() && g.laws[0] >= 0) {
    if (caller_law(g.laws[0])) return asker(g, 0, true).reliability(t);
    return checked_law_value(unit_name(g, 0), reliability(g.laws[0], t), t);
  }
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
    const double r = py::exp(-a) * total;
    // near 1 the product's roundings may carry it above 1 (three units at
    // 1e-3 per hour read 1 + 2^-52 at 1e-4 h): there R is 1 minus the
    // Poisson tail of what fails the group, rounded once
    if (!(1.0 - r >= kTableQ)) return 1.0 - exponential_unreliability(g, t);
    return r;
  }
  // Closed law of the partial sums: gamma laws of one scale, or exponential
  // laws of several rates, in a group of any size.
  {
    ForcedChain chain;
    if (closed_group(g, chain)) {
      const double q = forced_value(g, chain, t, true);
      const double r = q <= 0.5 ? 1.0 - q : forced_value(g, chain, t, false);
      if (!std::isnan(r)) return r;
    }
  }
  // Convolution table for two or three units with densities; asked at one
  // age, the convolution integrated there (no table is built for it).
  if (g.conv) {
    if (pointwise && !g.kinks_error && t >= 0x1p-1000) {
      const double q = convolution_at(g, t, true);
      const double r = q <= 0.5 ? 1.0 - q : convolution_at(g, t, false);
      if (!std::isnan(r)) return r;
    }
    // a kept table of a caller's law stands where the law still gives the
    // values it was built from
    if (g.table && !g.table_new && std::any_of(g.laws.begin(), g.laws.end(), [this](int l) { return caller_law(l); }))
      confirm_callers(g);
    if (!g.table) {
      if (g.kinks_error) std::rethrow_exception(g.kinks_error);
      g.table = std::make_shared<const StandbyTable>(table_laws(g), g.switch_r);
      g.table_new = true;
    }
    const double r = (*g.table)(t);
    // beyond the ages a caller's law answered while the table was built
    // (no value there), the convolution at t itself, which asks the laws at
    // the ages below t only (and raises what a law raises there)
    if (std::isnan(r) && !g.kinks_error && t >= 0x1p-1000) {
      const ScopedSetting<bool> at_one_age(pointwise, true);
      const double q = convolution_at(g, t, true);
      return q <= 0.5 ? 1.0 - q : convolution_at(g, t, false);
    }
    // where the table has no value left (from its horizon on, where R is at
    // most some 1e-14, or from its inner table's on, where its values lack
    // the later units' tails), the convolution itself while an age search
    // looks for a level that low, or the mean life reads every level, so
    // that a search finds its age and not the table's edge, and the mean
    // life keeps a heavy tail's mass
    if ((r == 0.0 || t >= g.table->whole) && seeking < kTableTail && !g.kinks_error && t >= 0x1p-1000) {
      const double tail = convolution_at(g, t, false);
      if (!std::isnan(tail)) return tail;
    }
    return r;
  }
  // Units forced to constants beside units with an exact route: the chain
  // of those, its reliability near 1 as 1 minus its unreliability.
  {
    ForcedChain chain;
    if (forced_chain(g, chain)) {
      double r = std::numeric_limits<double>::quiet_NaN();
      if (chain.exponential) {
        r = forced_value(g, chain, t, false);
      } else {
        const double q = forced_value(g, chain, t, true);
        r = q <= 0.5 ? 1.0 - q : forced_value(g, chain, t, false);
      }
      if (!std::isnan(r)) return r;
    }
  }
  // Monte Carlo: 20,000 seeded group lives, kept sorted (drawn again where a
  // caller's law no longer gives the values they were kept with).
  confirm_lives(g);
  if (!g.mc) {
    // each unit's lives drawn by inversion of its law (qcore/diagram/sampler),
    // and the largest age each law was asked at
    std::vector<Sampler> samplers;
    samplers.reserve(g.draw.size());
    for (int d : g.draw) samplers.emplace_back(*this, d);
    std::vector<double> longest(g.draw.size(), 0.0);
    std::vector<std::function<double(double)>> units;
    for (std::size_t k = 0; k < samplers.size(); ++k)
      units.push_back([&samplers, &longest, k](double u) {
        const double life = samplers[k](u);
        longest[k] = std::max(longest[k], life);
        return life;
      });
    g.mc = std::make_shared<const std::vector<double>>(standby_lives(units, g.switch_r, g.rng));
    g.mc_new = true;
    std::vector<double> reach;
    for (double life : longest) reach.push_back(inverse_life_reach(life));
    witness_lives(g, reach);
  }
  const auto& lives = *g.mc;
  ++g.mc_answers;
  auto it = std::upper_bound(lives.begin(), lives.end(), t);
  return static_cast<double>(lives.end() - it) / static_cast<double>(kStandbySims);
}

}  // namespace qcore::diagram
