#include "qcore/ruskett/ruskett.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>

#include "qcore/errors.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/fsum.hpp"
#include "qcore/pymath.hpp"

namespace qcore::ruskett {

int Tables::intern(const std::string& name) {
  auto it = index.find(name);
  if (it != index.end()) return it->second;
  const int id = static_cast<int>(names.size());
  names.push_back(name);
  index.emplace(name, id);
  gate_of.push_back(-1);
  event_of.push_back(-1);
  return id;
}

void Tables::add_gate(Gate g) {
  gate_of[g.id] = static_cast<int>(gates.size());
  gates.push_back(std::move(g));
}

void Tables::add_event(int id, double value, bool ok) {
  event_of[id] = static_cast<int>(events.size());
  events.push_back(id);
  q.push_back(value);
  q_ok.push_back(ok ? 1 : 0);
}

double round12(double x) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.12g", x);
  return std::strtod(buf, nullptr);
}

double vote_tail(const std::vector<double>& qs, long long k) {
  const std::size_t n = qs.size();
  if (k > static_cast<long long>(n)) return 0.0;
  std::vector<double> dp(n + 1, 0.0);
  dp[0] = 1.0;
  for (double q : qs) {
    for (std::size_t j = n; j >= 1; --j) dp[j] = dp[j] * (1.0 - q) + dp[j - 1] * q;
    dp[0] = dp[0] * (1.0 - q);
  }
  const std::size_t from = k > 0 ? static_cast<std::size_t>(k) : 0;
  return py::sum(dp.data() + from, n + 1 - from);
}

namespace {

[[noreturn]] void refuse_name(const char* key, int id) {
  TreeRefusal r;
  r.shape = TreeRefusal::Shape::Name;
  r.key = key;
  r.ids = {id};
  throw r;
}

[[noreturn]] void refuse_joined(const char* key, const char* key2, std::vector<int> ids) {
  TreeRefusal r;
  r.shape = TreeRefusal::Shape::JoinedNames;
  r.key = key;
  r.key2 = key2;
  r.ids = std::move(ids);
  throw r;
}

void sort_by_name(const Tables& t, std::vector<int>& ids) {
  std::sort(ids.begin(), ids.end(), [&](int a, int b) { return t.names[a] < t.names[b]; });
}

// Checks before the walk, in their order.
void check_tables(const Tables& t) {
  if (t.top < 0 || t.gate_of[t.top] < 0) refuse_name("core.ruskett.top_gate_is_not", t.top);
  for (std::size_t e = 0; e < t.events.size(); ++e)
    if (!t.q_ok[e]) refuse_name("core.ruskett.event_probability_must_be", t.events[e]);
  std::vector<int> both;
  for (int id : t.events)
    if (t.gate_of[id] >= 0) both.push_back(id);
  if (!both.empty()) {
    sort_by_name(t, both);
    refuse_joined("core.ruskett.a_name_cannot_be", "", std::move(both));
  }
}

struct Walk {
  std::vector<int> depth;                 // per id, -1 when not reached
  std::vector<std::pair<int, int>> order;  // first-visit order (id, depth at first visit)
  std::vector<int> seen;                  // per id: how often an event was reached
  std::vector<int> revisited;             // gates reached again after their subtree was walked
};

// The validation walk, depth first with children in order, on an explicit
// stack. A gate whose subtree was already walked without a refusal (it is
// under two parents) is not walked again: its second walk could refuse
// nothing new, and every event below it is then a repeated event, which the
// caller refuses anyway. So a tree of shared gates costs linear time too.
Walk walk(const Tables& t) {
  const std::size_t n = t.names.size();
  Walk w;
  w.depth.assign(n, -1);
  w.seen.assign(n, 0);
  std::vector<char> on_path(n, 0), done(n, 0);
  struct Frame {
    int id, depth;
    std::size_t next;
  };
  std::vector<Frame> stack;
  InterruptCheck interrupt;

  auto visit = [&](int id, int d) {
    if (w.depth[id] < 0) {
      w.depth[id] = d;
      w.order.emplace_back(id, d);
    } else if (d > w.depth[id]) {
      w.depth[id] = d;
    }
    if (t.event_of[id] >= 0) {
      ++w.seen[id];
      return;
    }
    if (t.gate_of[id] < 0) refuse_name("core.ruskett.is_referenced_but_never", id);
    if (on_path[id]) refuse_name("core.ruskett.cycle_detected_through_gate", id);
    if (done[id]) {
      w.revisited.push_back(id);
      return;
    }
    on_path[id] = 1;
    const Gate& g = t.gates[t.gate_of[id]];
    if (g.malformed >= 0) {
      MalformedGate m;
      m.error = g.malformed;
      throw m;
    }
    if (g.kids.empty()) refuse_name("core.ruskett.gate_has_no_inputs", id);
    if (g.kind == Kind::VoteBadType || g.kind == Kind::Unknown) {
      TreeRefusal r;
      r.shape = TreeRefusal::Shape::NameType;
      r.key = g.kind == Kind::VoteBadType ? "core.ruskett.gate_unknown_type_use" : "core.ruskett.gate_unknown_type";
      r.ids = {id};
      throw r;
    }
    if (g.kind == Kind::Vote && (g.k < 1 || g.k > static_cast<long long>(g.kids.size()))) {
      TreeRefusal r;
      r.shape = TreeRefusal::Shape::VoteK;
      r.key = "core.ruskett.gate_vote_needs_k";
      r.ids = {id};
      throw r;
    }
    stack.push_back({id, d, 0});
  };

  visit(t.top, 0);
  while (!stack.empty()) {
    interrupt.poll();
    Frame& f = stack.back();
    const Gate& g = t.gates[t.gate_of[f.id]];
    if (f.next < g.kids.size()) {
      const int kid = g.kids[f.next++];
      const int d = f.depth + 1;
      visit(kid, d);  // may push, invalidating f
    } else {
      on_path[f.id] = 0;
      done[f.id] = 1;
      stack.pop_back();
    }
  }
  return w;
}

// Events reached more than once: events seen twice, and every event below a
// gate that was reached again.
std::vector<int> repeated_events(const Tables& t, const Walk& w) {
  const std::size_t n = t.names.size();
  std::vector<char> rep(n, 0), marked(n, 0);
  for (std::size_t id = 0; id < n; ++id)
    if (w.seen[id] > 1) rep[id] = 1;
  std::vector<int> todo(w.revisited.begin(), w.revisited.end());
  while (!todo.empty()) {
    const int id = todo.back();
    todo.pop_back();
    if (marked[id]) continue;
    marked[id] = 1;
    if (t.event_of[id] >= 0) {
      rep[id] = 1;
      continue;
    }
    if (t.gate_of[id] < 0) continue;
    for (int kid : t.gates[t.gate_of[id]].kids) todo.push_back(kid);
  }
  std::vector<int> out;
  for (std::size_t id = 0; id < n; ++id)
    if (rep[id]) out.push_back(static_cast<int>(id));
  sort_by_name(t, out);
  return out;
}

// Saturating count of cut sets, enough to compare with the cap.
double capped(double x) { return std::min(x, 1e300); }

using CutSet = std::vector<int>;

// The "and" cross-product of the lists of the given children, in order:
// every union a + b with a over the list so far and b over the child's list.
std::vector<CutSet> cross(const std::vector<const std::vector<CutSet>*>& lists, InterruptCheck& interrupt) {
  std::vector<CutSet> acc(1);
  for (const auto* child : lists) {
    std::vector<CutSet> next;
    next.reserve(acc.size() * child->size());
    for (const auto& a : acc)
      for (const auto& b : *child) {
        interrupt.poll();
        CutSet u = a;
        u.insert(u.end(), b.begin(), b.end());
        next.push_back(std::move(u));
      }
    acc = std::move(next);
  }
  return acc;
}

}  // namespace

Analysis analyze(const Tables& t, bool q_only, int ie_max) {
  check_tables(t);
  Walk w = walk(t);
  Analysis out;
  out.depth = w.order;
  for (auto& [id, d] : out.depth) d = w.depth[id];
  for (int id : t.events)
    if (w.depth[id] < 0) out.unreachable.push_back(id);
  for (const Gate& g : t.gates)
    if (w.depth[g.id] < 0) out.unreachable.push_back(g.id);
  sort_by_name(t, out.unreachable);

  std::vector<int> rep = repeated_events(t, w);
  if (!rep.empty())
    refuse_joined("core.ruskett.repeated_basic_event_s", "core.ruskett.shared_events_need_cut", std::move(rep));

  // Every node reached is now reached exactly once: out.depth lists the tree
  // in preorder, so its reverse has every child before its parent.
  const std::size_t n = t.names.size();
  std::vector<double> q(n, 0.0);
  InterruptCheck interrupt;
  for (auto it = out.depth.rbegin(); it != out.depth.rend(); ++it) {
    interrupt.poll();
    const int id = it->first;
    if (t.event_of[id] >= 0) {
      q[id] = t.q[t.event_of[id]];
      continue;
    }
    const Gate& g = t.gates[t.gate_of[id]];
    if (g.kind == Kind::And) {
      double p = 1.0;
      for (int kid : g.kids) p *= q[kid];
      q[id] = p;
    } else if (g.kind == Kind::Or) {
      num::ExactSum s;
      for (int kid : g.kids) s.add(std::log1p(-q[kid]));
      q[id] = -std::expm1(s.value());
    } else {
      std::vector<double> qs;
      qs.reserve(g.kids.size());
      for (int kid : g.kids) qs.push_back(q[kid]);
      q[id] = vote_tail(qs, g.k);
    }
  }
  out.q_top = q[t.top];
  if (q_only) return out;

  // Count the cut sets before building them.
  std::vector<double> count(n, 0.0);
  for (auto it = out.depth.rbegin(); it != out.depth.rend(); ++it) {
    const int id = it->first;
    if (t.event_of[id] >= 0) {
      count[id] = 1.0;
      continue;
    }
    const Gate& g = t.gates[t.gate_of[id]];
    if (g.kind == Kind::Or) {
      double c = 0.0;
      for (int kid : g.kids) c = capped(c + count[kid]);
      count[id] = c;
    } else if (g.kind == Kind::And) {
      double c = 1.0;
      for (int kid : g.kids) c = capped(c * count[kid]);
      count[id] = c;
    } else {
      // elementary symmetric polynomial e_k of the children's counts
      const std::size_t k = static_cast<std::size_t>(g.k);
      std::vector<double> e(k + 1, 0.0);
      e[0] = 1.0;
      for (int kid : g.kids)
        for (std::size_t j = k; j >= 1; --j) e[j] = capped(e[j] + e[j - 1] * count[kid]);
      count[id] = e[k];
    }
  }
  if (count[t.top] > static_cast<double>(kMaxCutSets)) {
    TreeRefusal r;
    r.shape = TreeRefusal::Shape::Count;
    r.key = "core.ruskett.too_many_cut_sets";
    r.count = kMaxCutSets;
    throw r;
  }

  std::vector<std::vector<CutSet>> cuts(n);
  std::vector<int> parent(n, -1);
  for (auto it = out.depth.rbegin(); it != out.depth.rend(); ++it) {
    const int id = it->first;
    if (t.event_of[id] >= 0) {
      cuts[id] = {CutSet{id}};
      continue;
    }
    const Gate& g = t.gates[t.gate_of[id]];
    for (int kid : g.kids) parent[kid] = id;
    std::vector<CutSet> list;
    if (g.kind == Kind::Or) {
      for (int kid : g.kids)
        for (auto& c : cuts[kid]) list.push_back(std::move(c));
    } else if (g.kind == Kind::And) {
      std::vector<const std::vector<CutSet>*> lists;
      for (int kid : g.kids) lists.push_back(&cuts[kid]);
      list = cross(lists, interrupt);
    } else {
      // every k-combination of the child positions in lexicographic order
      const std::size_t m = g.kids.size(), k = static_cast<std::size_t>(g.k);
      std::vector<std::size_t> pick(k);
      std::iota(pick.begin(), pick.end(), 0);
      while (true) {
        std::vector<const std::vector<CutSet>*> lists;
        for (std::size_t p : pick) lists.push_back(&cuts[g.kids[p]]);
        for (auto& c : cross(lists, interrupt)) list.push_back(std::move(c));
        std::size_t i = k;
        while (i > 0 && pick[i - 1] == m - k + i - 1) --i;
        if (i == 0) break;
        ++pick[i - 1];
        for (std::size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
      }
    }
    for (int kid : g.kids) std::vector<CutSet>().swap(cuts[kid]);
    cuts[id] = std::move(list);
  }

  // Rows: names ascending, probability as the product in that order; ranked
  // by the probability rounded to 12 digits (highest first), then by the
  // joined names.
  struct Ranked {
    CutRow row;
    double key;
    std::string joined;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(cuts[t.top].size());
  for (auto& c : cuts[t.top]) {
    interrupt.poll();
    sort_by_name(t, c);
    Ranked r;
    r.row.ids = std::move(c);
    double p = 1.0;
    for (int id : r.row.ids) p *= t.q[t.event_of[id]];
    r.row.p = p;
    r.key = -round12(p);
    for (std::size_t i = 0; i < r.row.ids.size(); ++i) {
      if (i) r.joined += " \xC2\xB7 ";
      r.joined += t.names[r.row.ids[i]];
    }
    ranked.push_back(std::move(r));
  }
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.joined < b.joined;
  });
  std::vector<double> ps;
  for (auto& r : ranked) {
    ps.push_back(r.row.p);
    out.cut_sets.push_back(std::move(r.row));
  }
  out.q_rare = py::sum(ps.data(), ps.size());

  // Importance of every event that lies in a cut set, events by name.
  std::vector<std::vector<int>> containing(n);
  for (std::size_t r = 0; r < out.cut_sets.size(); ++r)
    for (int id : out.cut_sets[r].ids) containing[id].push_back(static_cast<int>(r));
  std::vector<int> by_name(t.events.begin(), t.events.end());
  sort_by_name(t, by_name);
  std::vector<int> stamp(n, -1);
  int stamp_no = 0;
  for (int e : by_name) {
    const auto& rows = containing[e];
    if (rows.empty()) continue;
    double u = 0.0;
    const std::size_t m = rows.size();
    if (static_cast<long long>(m) <= ie_max) {
      // inclusion-exclusion over the r-combinations of the rows, lexicographic
      for (std::size_t r = 1; r <= m; ++r) {
        std::vector<std::size_t> pick(r);
        std::iota(pick.begin(), pick.end(), 0);
        const double sign = (r % 2 == 1) ? 1.0 : -1.0;
        while (true) {
          interrupt.poll();
          ++stamp_no;
          std::vector<int> merged;
          for (std::size_t p : pick)
            for (int id : out.cut_sets[rows[p]].ids)
              if (stamp[id] != stamp_no) {
                stamp[id] = stamp_no;
                merged.push_back(id);
              }
          sort_by_name(t, merged);
          double prob = 1.0;
          for (int id : merged) prob *= t.q[t.event_of[id]];
          u += sign * prob;
          std::size_t i = r;
          while (i > 0 && pick[i - 1] == m - r + i - 1) --i;
          if (i == 0) break;
          ++pick[i - 1];
          for (std::size_t j = i; j < r; ++j) pick[j] = pick[j - 1] + 1;
        }
      }
    } else {
      // The same probability from the tree: e, and on the path to the top
      // the other inputs of every AND gate and at least k - 1 of the other
      // inputs of every vote-k gate (OR gates add nothing); all independent.
      u = t.q[t.event_of[e]];
      int child = e;
      for (int g = parent[e]; g >= 0; child = g, g = parent[g]) {
        const Gate& gate = t.gates[t.gate_of[g]];
        if (gate.kind == Kind::And) {
          for (int kid : gate.kids)
            if (kid != child) u *= q[kid];
        } else if (gate.kind == Kind::Vote && gate.k > 1) {
          std::vector<double> others;
          for (int kid : gate.kids)
            if (kid != child) others.push_back(q[kid]);
          u *= vote_tail(others, gate.k - 1);
        }
      }
    }
    if (out.q_top == 0.0) throw ZeroDivisionError("float division by zero");
    out.fv.emplace_back(e, u / out.q_top);
  }
  std::stable_sort(out.fv.begin(), out.fv.end(), [](const auto& a, const auto& b) {
    return -round12(a.second) < -round12(b.second);
  });
  return out;
}

Tables prune(const Tables& t, const std::vector<int>& cut) {
  const std::size_t n = t.names.size();
  std::vector<char> fixed(n, 0);
  for (int id : cut) fixed[id] = 1;
  auto begins_vote = [](const Gate& g) { return g.kind == Kind::Vote || g.kind == Kind::VoteBadType; };
  auto fix_k = [](const Gate& g) {
    if (g.fix_k_error >= 0) {
      MalformedGate m;
      m.error = g.fix_k_error;
      throw m;
    }
    return g.fix_k;
  };

  // First stage: fixed events leave every gate.
  std::vector<Gate> gates = t.gates;
  for (Gate& g : gates) {
    std::vector<int> kept;
    for (int kid : g.kids)
      if (!fixed[kid]) kept.push_back(kid);
    if (g.kind == Kind::And && kept.size() < g.kids.size())
      kept.clear();
    else if (begins_vote(g) && fix_k(g) > static_cast<long long>(kept.size()))
      kept.clear();
    g.kids = std::move(kept);
  }

  // Second stage: empty gates other than the top are deleted and taken out
  // of their parents, which may empty in turn. The result is the same
  // whatever the order of deletions (emptying only ever removes), so a work
  // list over the parents of each deleted gate reaches it.
  std::vector<std::vector<int>> parents(n);
  for (std::size_t i = 0; i < gates.size(); ++i)
    for (int kid : gates[i].kids) parents[kid].push_back(static_cast<int>(i));
  std::vector<char> deleted(gates.size(), 0);
  std::vector<int> todo;
  for (std::size_t i = 0; i < gates.size(); ++i)
    if (gates[i].kids.empty() && gates[i].id != t.top) todo.push_back(static_cast<int>(i));
  while (!todo.empty()) {
    const int gi = todo.back();
    todo.pop_back();
    if (deleted[gi]) continue;
    deleted[gi] = 1;
    const int gid = gates[gi].id;
    for (int pi : parents[gid]) {
      if (deleted[pi]) continue;
      Gate& p = gates[pi];
      const std::size_t before = p.kids.size();
      p.kids.erase(std::remove(p.kids.begin(), p.kids.end(), gid), p.kids.end());
      if (p.kids.size() == before) continue;
      if (p.kind == Kind::And || (begins_vote(p) && fix_k(p) > static_cast<long long>(p.kids.size())))
        p.kids.clear();
      if (p.kids.empty() && p.id != t.top) todo.push_back(pi);
    }
  }

  Tables out;
  out.names = t.names;
  out.index = t.index;
  out.gate_of.assign(n, -1);
  out.event_of.assign(n, -1);
  out.top = t.top;
  for (std::size_t e = 0; e < t.events.size(); ++e)
    if (!fixed[t.events[e]]) out.add_event(t.events[e], t.q[e], t.q_ok[e]);
  for (std::size_t i = 0; i < gates.size(); ++i)
    if (!deleted[i]) out.add_gate(std::move(gates[i]));
  return out;
}

}  // namespace qcore::ruskett
