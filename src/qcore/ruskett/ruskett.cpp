#include "qcore/ruskett/ruskett.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <queue>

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
  if (k <= 0) return 1.0;
  if (k > static_cast<long long>(n)) return 0.0;
  const std::size_t kk = static_cast<std::size_t>(k), r = n - kk;
  InterruptCheck interrupt(16);
  if (kk <= r + 1) {
    // dp[j]: exactly j of the events so far occurred; dp[k]: at least k.
    std::vector<double> dp(kk + 1, 0.0);
    dp[0] = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      interrupt.poll();
      const double q = qs[i];
      for (std::size_t j = std::min(i + 1, kk); j >= 1; --j)
        dp[j] = j == kk ? dp[j] + dp[j - 1] * q : dp[j] * (1.0 - q) + dp[j - 1] * q;
      dp[0] = dp[0] * (1.0 - q);
    }
    return std::min(dp[kk], 1.0);
  }
  // dp[j]: exactly j of the events so far did not occur; the top event needs
  // at most n - k of them, so mass beyond r is dropped.
  std::vector<double> dp(r + 1, 0.0);
  dp[0] = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    interrupt.poll();
    const double q = qs[i];
    for (std::size_t j = std::min(i + 1, r); j >= 1; --j) dp[j] = dp[j] * q + dp[j - 1] * (1.0 - q);
    dp[0] = dp[0] * q;
  }
  return std::min(py::sum(dp.data(), r + 1), 1.0);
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

// Sorts ids by their names. The comparisons poll Ctrl-C (a sort of millions
// of names takes seconds; an interrupted sort leaves the ids permuted, and
// they are dropped with the call).
void sort_by_name(const Tables& t, std::vector<int>& ids) {
  InterruptCheck interrupt;
  std::sort(ids.begin(), ids.end(), [&](int a, int b) {
    interrupt.poll();
    return t.names[a] < t.names[b];
  });
}

// Checks before the walk, in their order.
void check_tables(const Tables& t) {
  if (t.top < 0 || t.gate_of[t.top] < 0) refuse_name("core.ruskett.top_gate_is_not", t.top);
  InterruptCheck interrupt;
  for (std::size_t e = 0; e < t.events.size(); ++e) {
    interrupt.poll();
    if (!t.q_ok[e]) refuse_name("core.ruskett.event_probability_must_be", t.events[e]);
  }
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
Walk walk(const Tables& t, InterruptCheck& interrupt) {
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
  InterruptCheck interrupt;
  while (!todo.empty()) {
    interrupt.poll();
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

using CutSet = std::vector<int>;

// The cut sets of every node while they are built. The sets live in one
// arena and a node's list is a chain of arena ranges, so that an OR gate
// joins its inputs' lists in order without touching a set, and an AND gate
// extends the sets of one input in place: a chain of gates costs time linear
// in the tree, not the depth times the cut sets' lengths. A list is used by
// its one parent only (the tree is proper), which takes it over or frees it.
class CutStore {
 public:
  struct List {
    int head = -1, tail = -1;
    std::size_t size = 0;
  };

  explicit CutStore(InterruptCheck& interrupt) : interrupt_(interrupt) {}

  List single(int id) {
    sets_.push_back(CutSet{id});
    return range(sets_.size() - 1, sets_.size());
  }

  // The lists one after the other, in order.
  List join(const std::vector<List>& lists) {
    List out;
    for (const List& l : lists) {
      if (l.size == 0) continue;
      if (out.head < 0) out.head = l.head;
      else ranges_[out.tail].next = l.head;
      out.tail = l.tail;
      out.size += l.size;
    }
    return out;
  }

  // The cross-product of the lists, in order (the earlier list's set the
  // major key), every union built once: the first list with several sets
  // (else the longest single set) is extended in place, single sets are
  // appended to every set so far, and only a product of two lists of several
  // sets makes new sets.
  List product(const std::vector<List>& lists) {
    std::size_t base = lists.size();
    for (std::size_t i = 0; i < lists.size() && base == lists.size(); ++i)
      if (lists[i].size > 1) base = i;
    if (base == lists.size()) {
      base = 0;
      for (std::size_t i = 1; i < lists.size(); ++i)
        if (sets_[index(lists[i])].size() > sets_[index(lists[base])].size()) base = i;
    }
    List acc = lists[base];
    for (std::size_t i = 0; i < lists.size(); ++i) {
      if (i == base) continue;
      if (lists[i].size == 1) {
        const std::size_t b = index(lists[i]);
        each(acc, [&](std::size_t a) {
          interrupt_.poll();
          sets_[a].insert(sets_[a].end(), sets_[b].begin(), sets_[b].end());
        });
        CutSet().swap(sets_[b]);
        continue;
      }
      const std::vector<std::size_t> as = indices(acc), bs = indices(lists[i]);
      const std::size_t begin = sets_.size();
      sets_.reserve(begin + as.size() * bs.size());
      for (std::size_t a : as)
        for (std::size_t b : bs) {
          interrupt_.poll();
          CutSet u;
          u.reserve(sets_[a].size() + sets_[b].size());
          u.insert(u.end(), sets_[a].begin(), sets_[a].end());
          u.insert(u.end(), sets_[b].begin(), sets_[b].end());
          sets_.push_back(std::move(u));
        }
      free(as);
      free(bs);
      acc = range(begin, sets_.size());
    }
    return acc;
  }

  // Every k-combination of the lists' positions in lexicographic order, each
  // the cross-product of its lists: a list takes part in several
  // combinations, so the unions are copies. Frees the lists.
  List vote(const std::vector<List>& lists, std::size_t k) {
    const std::size_t m = lists.size();
    std::vector<std::vector<std::size_t>> members;
    for (const List& l : lists) members.push_back(indices(l));
    std::vector<std::size_t> pick(k);
    std::iota(pick.begin(), pick.end(), 0);
    std::vector<CutSet> made;
    while (true) {
      interrupt_.poll();
      std::vector<CutSet> acc(1);
      for (std::size_t p : pick) {
        std::vector<CutSet> next;
        next.reserve(acc.size() * members[p].size());
        for (const CutSet& a : acc)
          for (std::size_t b : members[p]) {
            interrupt_.poll();
            CutSet u = a;
            u.insert(u.end(), sets_[b].begin(), sets_[b].end());
            next.push_back(std::move(u));
          }
        acc = std::move(next);
      }
      for (CutSet& c : acc) made.push_back(std::move(c));
      std::size_t i = k;
      while (i > 0 && pick[i - 1] == m - k + i - 1) --i;
      if (i == 0) break;
      ++pick[i - 1];
      for (std::size_t j = i; j < k; ++j) pick[j] = pick[j - 1] + 1;
    }
    for (const auto& ms : members) free(ms);
    const std::size_t begin = sets_.size();
    for (CutSet& c : made) sets_.push_back(std::move(c));
    return range(begin, sets_.size());
  }

  // The sets of a list, in order, taken out of the store.
  std::vector<CutSet> take(const List& l) {
    std::vector<CutSet> out;
    out.reserve(l.size);
    each(l, [&](std::size_t i) { out.push_back(std::move(sets_[i])); });
    return out;
  }

 private:
  struct Range {
    std::size_t begin, end;
    int next;
  };

  List range(std::size_t begin, std::size_t end) {
    ranges_.push_back({begin, end, -1});
    const int r = static_cast<int>(ranges_.size()) - 1;
    return {r, r, end - begin};
  }
  template <class F>
  void each(const List& l, F f) {
    std::size_t left = l.size;
    for (int r = l.head; r >= 0 && left > 0; r = ranges_[r].next)
      for (std::size_t i = ranges_[r].begin; i < ranges_[r].end && left > 0; ++i, --left) f(i);
  }
  std::size_t index(const List& l) { return ranges_[l.head].begin; }  // the first set of a list
  std::vector<std::size_t> indices(const List& l) {
    std::vector<std::size_t> out;
    out.reserve(l.size);
    each(l, [&](std::size_t i) { out.push_back(i); });
    return out;
  }
  void free(const std::vector<std::size_t>& is) {
    for (std::size_t i : is) CutSet().swap(sets_[i]);
  }

  InterruptCheck& interrupt_;
  std::vector<CutSet> sets_;
  std::vector<Range> ranges_;
};

// Number of cut sets and of event entries in them, saturated far above the
// caps (enough to compare with them).
struct Count {
  double sets = 0.0, entries = 0.0;
};
double capped(double x) { return std::min(x, 1e300); }
Count plus(Count a, Count b) { return {capped(a.sets + b.sets), capped(a.entries + b.entries)}; }
// The "and" cross-product of two lists: every union of one set of each.
Count times(Count a, Count b) {
  return {capped(a.sets * b.sets), capped(capped(a.entries * b.sets) + capped(b.entries * a.sets))};
}

// Sum of log1p(-q) over the inputs of an OR gate, exactly: the finite terms
// in a correctly rounded sum, the infinite ones (inputs of probability 1)
// counted apart, so that a term can also be taken out again exactly.
struct OrSum {
  num::ExactSum finite;
  long long ninf = 0;
  void add(double term) {
    if (std::isinf(term)) ++ninf;
    else finite.add(term);
  }
  void remove(double term) {
    if (std::isinf(term)) --ninf;
    else finite.add(-term);
  }
  // 1 - prod(1 - q) = -expm1(S).
  double prob() const { return ninf > 0 ? 1.0 : -std::expm1(finite.value()); }
};

double or_term(double q) { return std::log1p(-q); }

// Probability of a gate from its inputs' probabilities, inputs in order;
// value(kid) gives an input's probability.
template <class Value>
double gate_prob(const Gate& g, Value value) {
  if (g.kind == Kind::And) {
    double p = 1.0;
    for (int kid : g.kids) p *= value(kid);
    return p;
  }
  if (g.kind == Kind::Or) {
    OrSum s;
    for (int kid : g.kids) s.add(or_term(value(kid)));
    return s.prob();
  }
  std::vector<double> qs;
  qs.reserve(g.kids.size());
  for (int kid : g.kids) qs.push_back(value(kid));
  return vote_tail(qs, g.k);
}

// Every name's place in ascending name order, so that ids sort as names.
std::vector<int> name_ranks(const Tables& t) {
  std::vector<int> ids(t.names.size());
  std::iota(ids.begin(), ids.end(), 0);
  sort_by_name(t, ids);
  std::vector<int> rank(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) rank[ids[i]] = static_cast<int>(i);
  return rank;
}

// For each input i of a vote-k gate, the probability that at least k - 1 of
// the other inputs occur: a prefix and a suffix dynamic programme over the
// inputs, combined around i (O(n * min(k, n - k + 1)), every term positive).
std::vector<double> vote_others(const std::vector<double>& qs, long long k, InterruptCheck& interrupt) {
  const std::size_t n = qs.size();
  std::vector<double> out(n, 1.0);
  if (k <= 1) return out;
  const std::size_t need = static_cast<std::size_t>(k - 1), spare = n - static_cast<std::size_t>(k);
  if (need <= spare + 1) {
    // occurrences 0..need, the last absorbing; tail[i][b] = P(inputs i.. give >= b)
    const std::size_t w = need + 1;
    std::vector<double> tail((n + 1) * w, 0.0), s(w, 0.0);
    s[0] = 1.0;
    for (std::size_t b = 0; b < w; ++b) tail[n * w + b] = b == 0 ? 1.0 : 0.0;
    for (std::size_t i = n; i-- > 0;) {
      interrupt.poll();
      const double q = qs[i];
      for (std::size_t j = need; j >= 1; --j) s[j] = j == need ? s[j] + s[j - 1] * q : s[j] * (1.0 - q) + s[j - 1] * q;
      s[0] = s[0] * (1.0 - q);
      double acc = 0.0;
      for (std::size_t b = w; b-- > 0;) {
        acc += s[b];
        tail[i * w + b] = acc;
      }
    }
    std::vector<double> p(w, 0.0);
    p[0] = 1.0;
    for (std::size_t i = 0; i < n; ++i) {
      interrupt.poll();
      const double* t = &tail[(i + 1) * w];
      double v = 0.0;
      for (std::size_t a = 0; a <= need; ++a) v += p[a] * t[need - a];
      out[i] = std::min(v, 1.0);
      const double q = qs[i];
      for (std::size_t j = need; j >= 1; --j) p[j] = j == need ? p[j] + p[j - 1] * q : p[j] * (1.0 - q) + p[j - 1] * q;
      p[0] = p[0] * (1.0 - q);
    }
    return out;
  }
  // non-occurrences 0..spare among the others; cum[i][b] = P(inputs i.. miss
  // at most b)
  const std::size_t w = spare + 1;
  std::vector<double> cum((n + 1) * w, 1.0), s(w, 0.0);
  s[0] = 1.0;
  for (std::size_t i = n; i-- > 0;) {
    interrupt.poll();
    const double q = qs[i];
    for (std::size_t j = spare; j >= 1; --j) s[j] = s[j] * q + s[j - 1] * (1.0 - q);
    s[0] = s[0] * q;
    double acc = 0.0;
    for (std::size_t b = 0; b < w; ++b) {
      acc += s[b];
      cum[i * w + b] = acc;
    }
  }
  std::vector<double> p(w, 0.0);
  p[0] = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    interrupt.poll();
    const double* c = &cum[(i + 1) * w];
    double v = 0.0;
    for (std::size_t a = 0; a <= spare; ++a) v += p[a] * c[spare - a];
    out[i] = std::min(v, 1.0);
    const double q = qs[i];
    for (std::size_t j = spare; j >= 1; --j) p[j] = p[j] * q + p[j - 1] * (1.0 - q);
    p[0] = p[0] * q;
  }
  return out;
}

// The probability that at least k of n independent inputs occurred before a
// fix and fewer than k occur after it, where input i occurred with
// probability before[i], occurs after with now[i] <= before[i], and
// lost[i] = before[i] - now[i] is the chance that it occurred and no longer
// does (0 for the inputs the fix left alone; n_lost counts the others). A
// dynamic programme over (inputs that occur after, inputs lost) with every
// term a sum of non-negative products; by non-occurrences when k is near n,
// as vote_tail, so that it costs O(n * min(k, n - k + 1) * (n_lost + 1)).
double vote_loss(const std::vector<double>& before, const std::vector<double>& now,
                 const std::vector<double>& lost, long long k, std::size_t n_lost, InterruptCheck& interrupt) {
  const std::size_t n = before.size();
  if (k <= 0 || k > static_cast<long long>(n)) return 0.0;
  const std::size_t kk = static_cast<std::size_t>(k), r = n - kk;
  // rows: the count that decides (occurrences after, or non-occurrences
  // before); columns: inputs lost, held at the count that settles the answer
  const bool by_occurrence = kk <= r + 1;
  const std::size_t rows = by_occurrence ? kk : r + 1;
  const std::size_t need = by_occurrence ? kk : r + 1;
  const std::size_t w = std::min(need, n_lost) + 1;
  std::vector<double> dp(rows * w, 0.0), next(rows * w, 0.0);
  dp[0] = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    interrupt.poll();
    // moving a row is an occurrence after the fix (by occurrence) or a
    // non-occurrence before it (by non-occurrence); mass past the last row
    // no longer counts
    const double step = by_occurrence ? now[i] : 1.0 - before[i];
    const double stay = by_occurrence ? 1.0 - before[i] : now[i];
    std::fill(next.begin(), next.end(), 0.0);
    for (std::size_t a = 0; a < rows; ++a)
      for (std::size_t b = 0; b < w; ++b) {
        const double m = dp[a * w + b];
        if (m == 0.0) continue;
        next[a * w + b] += m * stay;
        if (a + 1 < rows) next[(a + 1) * w + b] += m * step;
        if (lost[i] > 0.0) next[a * w + std::min(b + 1, w - 1)] += m * lost[i];
      }
    dp.swap(next);
  }
  // after: a occur, b were lost; before, a + b occurred (by occurrence).
  // before: a did not occur; after, a + b do not (by non-occurrence).
  double total = 0.0;
  for (std::size_t a = 0; a < rows; ++a)
    for (std::size_t b = 0; b < w; ++b)
      if (a + b >= need) total += dp[a * w + b];
  return total;
}

// The checks, the walk and the repeated-event test, shared by the analysis
// and the what-if; fills the depth list and the unreachable rows.
Walk validate(const Tables& t, Analysis& out, InterruptCheck& interrupt) {
  check_tables(t);
  Walk w = walk(t, interrupt);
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
  return w;
}

// Gate probabilities of a validated tree, children before parents (the
// reverse of the preorder depth list).
std::vector<double> probabilities(const Tables& t, const std::vector<std::pair<int, int>>& preorder,
                                  InterruptCheck& interrupt) {
  std::vector<double> q(t.names.size(), 0.0);
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    interrupt.poll();
    const int id = it->first;
    if (t.event_of[id] >= 0) q[id] = t.q[t.event_of[id]];
    else q[id] = gate_prob(t.gates[t.gate_of[id]], [&](int kid) { return q[kid]; });
  }
  return q;
}

[[noreturn]] void refuse_count(const char* key, long long cap) {
  TreeRefusal r;
  r.shape = TreeRefusal::Shape::Count;
  r.key = key;
  r.count = cap;
  throw r;
}

// C(n, k), exact while it is at most kMaxCutSets and some value above it
// otherwise: min(k, n - k) steps at most, each result a whole number.
double binomial_above_cap(std::size_t n, std::size_t k) {
  const std::size_t j = std::min(k, n - k);
  double c = 1.0;
  for (std::size_t i = 0; i < j && c <= static_cast<double>(kMaxCutSets); ++i)
    c = c * static_cast<double>(n - i) / static_cast<double>(i + 1);
  return c;
}

// Counts the cut sets and their entries gate by gate (a vote gate by the
// elementary symmetric polynomial of its inputs' counts, over the window of
// states that can still reach k) and refuses a tree past the caps. Every node
// has at least one cut set and a gate has at least as many as each of its
// inputs, so the top has more than the cap as soon as any gate has: that
// gate refuses the tree at once, and a vote gate over n inputs is refused by
// C(n, k), a lower bound of its count, before its O(n min(k, n - k)) count.
void check_cut_set_count(const Tables& t, const std::vector<std::pair<int, int>>& preorder, InterruptCheck& interrupt) {
  const double cap = static_cast<double>(kMaxCutSets);
  std::vector<Count> count(t.names.size());
  for (auto it = preorder.rbegin(); it != preorder.rend(); ++it) {
    interrupt.poll();
    const int id = it->first;
    if (t.event_of[id] >= 0) {
      count[id] = {1.0, 1.0};
      continue;
    }
    const Gate& g = t.gates[t.gate_of[id]];
    Count c;
    if (g.kind == Kind::Or) {
      for (int kid : g.kids) c = plus(c, count[kid]);
    } else if (g.kind == Kind::And) {
      c = {1.0, 0.0};
      for (int kid : g.kids) c = times(c, count[kid]);
    } else {
      const std::size_t n = g.kids.size(), k = static_cast<std::size_t>(g.k);
      if (binomial_above_cap(n, k) > cap) refuse_count("core.ruskett.too_many_cut_sets", kMaxCutSets);
      std::vector<Count> e(k + 1);
      e[0] = {1.0, 0.0};
      for (std::size_t i = 0; i < n; ++i) {
        interrupt.poll();
        const Count x = count[g.kids[i]];
        const std::size_t left = n - i - 1;  // inputs after this one
        const std::size_t lo = std::max<std::size_t>(k > left ? k - left : 0, 1);
        for (std::size_t j = std::min(i + 1, k) + 1; j-- > lo;) e[j] = plus(e[j], times(e[j - 1], x));
      }
      c = e[k];
    }
    if (c.sets > cap) refuse_count("core.ruskett.too_many_cut_sets", kMaxCutSets);
    count[id] = c;
  }
  const Count top = count[t.top];
  if (top.entries > static_cast<double>(kMaxCutSetEntries))
    refuse_count("core.ruskett.cut_sets_too_long", kMaxCutSetEntries);
}

}  // namespace

Analysis analyze(const Tables& t, bool q_only, int ie_max) {
  // one check for the whole call, so that a Ctrl-C is seen within about
  // 0.1 s whichever step is running
  InterruptCheck interrupt;
  Analysis out;
  const Walk reached = validate(t, out, interrupt);
  // Every node reached is now reached exactly once: out.depth lists the tree
  // in preorder, so its reverse has every child before its parent. The cut
  // sets are counted first: every later step is bounded by their number.
  if (!q_only) check_cut_set_count(t, out.depth, interrupt);
  const std::vector<double> q = probabilities(t, out.depth, interrupt);
  out.q_top = q[t.top];
  if (q_only) return out;

  const std::size_t n = t.names.size();
  const std::vector<int> rank = name_ranks(t);
  CutStore store(interrupt);
  std::vector<CutStore::List> cuts(n);
  for (auto it = out.depth.rbegin(); it != out.depth.rend(); ++it) {
    const int id = it->first;
    if (t.event_of[id] >= 0) {
      cuts[id] = store.single(id);
      continue;
    }
    const Gate& g = t.gates[t.gate_of[id]];
    std::vector<CutStore::List> lists;
    lists.reserve(g.kids.size());
    for (int kid : g.kids) lists.push_back(cuts[kid]);
    // a vote:1 gate is an OR and a vote over all its inputs an AND, with
    // their cut sets in the same order
    if (g.kind == Kind::Or || (g.kind == Kind::Vote && g.k == 1))
      cuts[id] = store.join(lists);
    else if (g.kind == Kind::And || static_cast<std::size_t>(g.k) == g.kids.size())
      cuts[id] = store.product(lists);
    else
      cuts[id] = store.vote(lists, static_cast<std::size_t>(g.k));
  }
  std::vector<CutSet> top_cuts = store.take(cuts[t.top]);

  // Rows: names ascending, probability as the product in that order; ranked
  // by the probability rounded to 12 digits (highest first), then by the
  // joined names.
  struct Ranked {
    CutRow row;
    double key;
    std::string joined;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(top_cuts.size());
  for (auto& c : top_cuts) {
    interrupt.poll();
    std::sort(c.begin(), c.end(), [&](int a, int b) {
      interrupt.poll();
      return rank[a] < rank[b];
    });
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
  std::vector<CutSet>().swap(top_cuts);
  std::stable_sort(ranked.begin(), ranked.end(), [&](const Ranked& a, const Ranked& b) {
    interrupt.poll();
    if (a.key != b.key) return a.key < b.key;
    return a.joined < b.joined;
  });
  std::vector<double> ps;
  ps.reserve(ranked.size());
  for (auto& r : ranked) {
    ps.push_back(r.row.p);
    out.cut_sets.push_back(std::move(r.row));
  }
  std::vector<Ranked>().swap(ranked);
  out.q_rare = py::sum(ps.data(), ps.size());

  // The importances divide by the top probability; one that underflowed to
  // 0 leaves them without a value.
  if (out.q_top == 0.0) {
    TreeRefusal r;
    r.shape = TreeRefusal::Shape::Plain;
    r.key = "core.ruskett.top_probability_underflows";
    throw r;
  }

  // The union of the cut sets that hold e occurs when e occurs and, on the
  // path to the top, the other inputs of every AND gate and at least k - 1 of
  // the other inputs of every vote-k gate occur (OR gates add nothing); all
  // these are independent. w[x] is that product for the path above x, passed
  // down from the top once, each gate's factors for all its inputs at once.
  std::vector<double> w(n, 0.0);
  w[t.top] = 1.0;
  for (const auto& [id, d] : out.depth) {
    interrupt.poll();
    if (t.event_of[id] >= 0) continue;
    const Gate& g = t.gates[t.gate_of[id]];
    const std::size_t m = g.kids.size();
    if (g.kind == Kind::Or || (g.kind == Kind::Vote && g.k <= 1)) {
      for (int kid : g.kids) w[kid] = w[id];
    } else if (g.kind == Kind::And) {
      std::vector<double> after(m + 1, 1.0);
      for (std::size_t i = m; i-- > 0;) after[i] = q[g.kids[i]] * after[i + 1];
      double before = 1.0;
      for (std::size_t i = 0; i < m; ++i) {
        w[g.kids[i]] = w[id] * (before * after[i + 1]);
        before *= q[g.kids[i]];
      }
    } else {
      std::vector<double> qs(m);
      for (std::size_t i = 0; i < m; ++i) qs[i] = q[g.kids[i]];
      const std::vector<double> others = vote_others(qs, g.k, interrupt);
      for (std::size_t i = 0; i < m; ++i) w[g.kids[i]] = w[id] * others[i];
    }
  }

  std::vector<std::vector<int>> containing;
  if (ie_max > 0) {
    containing.resize(n);
    for (std::size_t r = 0; r < out.cut_sets.size(); ++r)
      for (int id : out.cut_sets[r].ids) containing[id].push_back(static_cast<int>(r));
  }
  std::vector<int> by_name(t.events.begin(), t.events.end());
  std::sort(by_name.begin(), by_name.end(), [&](int a, int b) {
    interrupt.poll();
    return rank[a] < rank[b];
  });
  std::vector<int> stamp(ie_max > 0 ? n : 0, -1);
  int stamp_no = 0;
  for (int e : by_name) {
    interrupt.poll();
    if (reached.depth[e] < 0) continue;  // every event reached lies in a cut set
    double u = t.q[t.event_of[e]] * w[e];
    if (ie_max > 0 && !containing[e].empty() && static_cast<long long>(containing[e].size()) <= ie_max) {
      // inclusion-exclusion over the r-combinations of the rows, lexicographic
      const auto& rows = containing[e];
      const std::size_t m = rows.size();
      u = 0.0;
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
          std::sort(merged.begin(), merged.end(), [&](int a, int b) { return rank[a] < rank[b]; });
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
    }
    // a probability of a part of the top event: at most the top's own
    out.fv.emplace_back(e, std::clamp(u / out.q_top, 0.0, 1.0));
  }
  // ranked by the importance rounded to 12 digits, highest first; the keys
  // are formed once (writing and reading a number back is the costly part)
  std::vector<std::pair<double, std::size_t>> keys(out.fv.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    interrupt.poll();
    keys[i] = {-round12(out.fv[i].second), i};
  }
  std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
    interrupt.poll();
    return a.first < b.first;
  });
  std::vector<std::pair<int, double>> fv(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) fv[i] = out.fv[keys[i].second];
  out.fv = std::move(fv);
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

namespace qcore::ruskett {

struct FixEngine::State {
  const Tables& t;
  std::vector<int> order;   // preorder of the nodes reached
  std::vector<int> pos_of;  // id -> place in order, -1 when not reached
  std::vector<int> parent;  // id -> parent gate id (-1 for the top)
  std::vector<int> slot;    // id -> place among its parent's inputs
  std::vector<double> q;    // probabilities of the unfixed tree
  std::vector<OrSum> or_sum;  // per gate position: the OR sum of the unfixed tree
  // per gate position, vote:1 gates only: the occurrence programme over the
  // inputs before i (none, at least one) and after i (at least one)
  std::vector<std::vector<double>> pre0, pre1, suf1, suf0;  // suf0: none at or after i
  // scratch of one fix: mod[id] == stamp marks a node changed by it; loss is
  // the chance that a changed node occurred and no longer does
  std::vector<int> mod, queued;
  std::vector<char> dead;
  std::vector<double> val, loss;
  std::vector<std::vector<int>> changed;  // per gate id: places of its changed inputs
  int stamp = 0;
  InterruptCheck interrupt;  // one for the engine's whole life: the fixes of one call

  explicit State(const Tables& tables) : t(tables) {}
};

FixEngine::FixEngine(const Tables& t) : s_(new State(t)) {
  try {
    State& s = *s_;
    Analysis tmp;
    InterruptCheck& interrupt = s.interrupt;
    validate(t, tmp, interrupt);
    s.q = probabilities(t, tmp.depth, interrupt);
    const std::size_t n = t.names.size();
    s.pos_of.assign(n, -1);
    s.parent.assign(n, -1);
    s.slot.assign(n, -1);
    s.order.reserve(tmp.depth.size());
    for (const auto& [id, d] : tmp.depth) {
      s.pos_of[id] = static_cast<int>(s.order.size());
      s.order.push_back(id);
    }
    s.or_sum.resize(t.gates.size());
    s.pre0.resize(t.gates.size());
    s.pre1.resize(t.gates.size());
    s.suf1.resize(t.gates.size());
    s.suf0.resize(t.gates.size());
    for (int id : s.order) {
      interrupt.poll();
      if (t.gate_of[id] < 0) continue;
      const int gi = t.gate_of[id];
      const Gate& g = t.gates[gi];
      for (std::size_t i = 0; i < g.kids.size(); ++i) {
        s.parent[g.kids[i]] = id;
        s.slot[g.kids[i]] = static_cast<int>(i);
      }
      if (g.kind == Kind::Or) {
        for (int kid : g.kids) s.or_sum[gi].add(or_term(s.q[kid]));
      } else if (g.kind == Kind::Vote && g.k == 1) {
        const std::size_t m = g.kids.size();
        auto& p0 = s.pre0[gi];
        auto& p1 = s.pre1[gi];
        auto& s1 = s.suf1[gi];
        auto& s0 = s.suf0[gi];
        p0.assign(m + 1, 1.0);
        p1.assign(m + 1, 0.0);
        s1.assign(m + 1, 0.0);
        s0.assign(m + 1, 1.0);
        for (std::size_t i = 0; i < m; ++i) {
          const double x = s.q[g.kids[i]];
          p1[i + 1] = p1[i] + p0[i] * x;
          p0[i + 1] = p0[i] * (1.0 - x);
        }
        for (std::size_t i = m; i-- > 0;) {
          const double x = s.q[g.kids[i]];
          s1[i] = s1[i + 1] + s0[i + 1] * x;
          s0[i] = s0[i + 1] * (1.0 - x);
        }
      }
    }
    s.mod.assign(n, 0);
    s.queued.assign(n, 0);
    s.dead.assign(n, 0);
    s.val.assign(n, 0.0);
    s.loss.assign(n, 0.0);
    s.changed.resize(n);
  } catch (...) {
    delete s_;
    throw;
  }
}

FixEngine::~FixEngine() { delete s_; }

long long FixEngine::gates_above(const std::vector<std::vector<int>>& cuts, long long cap) const {
  const State& s = *s_;
  constexpr std::size_t kNone = static_cast<std::size_t>(-1);
  std::vector<std::size_t> seen(s.parent.size(), kNone);
  InterruptCheck interrupt;
  long long total = 0;
  for (std::size_t c = 0; c < cuts.size(); ++c) {
    for (int id : cuts[c]) {
      if (id < 0 || static_cast<std::size_t>(id) >= s.pos_of.size() || s.pos_of[id] < 0) continue;
      for (int p = s.parent[id]; p >= 0 && seen[p] != c; p = s.parent[p]) {
        interrupt.poll();
        seen[p] = c;
        if (++total > cap) return total;
      }
    }
  }
  return total;
}

double FixEngine::q_top() const { return s_->q[s_->t.top]; }

FixEngine::Fix FixEngine::fix(const std::vector<int>& cut) {
  State& s = *s_;
  const Tables& t = s.t;
  const int stamp = ++s.stamp;
  InterruptCheck& interrupt = s.interrupt;
  std::priority_queue<int> heap;  // places in preorder: children before parents
  auto touch = [&](int id) {
    const int p = s.parent[id];
    if (p < 0) return;
    if (s.queued[p] != stamp) {
      s.queued[p] = stamp;
      s.changed[p].clear();
      heap.push(s.pos_of[p]);
    }
    s.changed[p].push_back(s.slot[id]);
  };
  // A fixed name leaves its parent's inputs (an event can no longer occur;
  // a gate named in a cut is cut off with its subtree); names the tree does
  // not reach change nothing it reaches.
  for (int id : cut) {
    if (id < 0 || static_cast<std::size_t>(id) >= s.pos_of.size() || s.pos_of[id] < 0 || id == t.top) continue;
    if (s.mod[id] == stamp) continue;
    s.mod[id] = stamp;
    s.dead[id] = 1;
    s.loss[id] = s.q[id];
    touch(id);
  }
  auto changed_now = [&](int kid) { return s.mod[kid] == stamp; };
  auto value = [&](int kid) { return changed_now(kid) ? s.val[kid] : s.q[kid]; };
  auto gone = [&](int kid) { return changed_now(kid) && s.dead[kid]; };
  auto now = [&](int kid) { return gone(kid) ? 0.0 : value(kid); };
  auto lost = [&](int kid) { return changed_now(kid) ? s.loss[kid] : 0.0; };
  while (!heap.empty()) {
    interrupt.poll();
    const int id = s.order[heap.top()];
    heap.pop();
    if (s.mod[id] == stamp) continue;  // cut off by the fix itself
    const int gi = t.gate_of[id];
    const Gate& g = t.gates[gi];
    const auto& slots = s.changed[id];
    bool is_dead = false;
    double v = 0.0, loss = 0.0;
    if (g.kind == Kind::Or) {
      // the unfixed sum with the changed inputs' terms taken out (the rest,
      // read here) and the living ones put back: the same exact sum as over
      // the inputs left
      OrSum sum = s.or_sum[gi];
      for (int i : slots) sum.remove(or_term(s.q[g.kids[i]]));
      const double none_of_rest = sum.ninf > 0 ? 0.0 : std::exp(sum.finite.value());
      std::size_t live = g.kids.size();
      // The loss prod(1 - now) - prod(1 - before) over the changed inputs,
      // input by input: e = (1 - now) e + lost * prod(1 - before so far);
      // the unchanged inputs multiply both products alike.
      double e = 0.0, none_before = 1.0;
      for (int i : slots) {
        const int kid = g.kids[i];
        if (gone(kid)) --live;
        else sum.add(or_term(s.val[kid]));
        e = (1.0 - now(kid)) * e + lost(kid) * none_before;
        none_before *= 1.0 - s.q[kid];
      }
      is_dead = live == 0;
      v = sum.prob();
      loss = none_of_rest * e;
    } else if (g.kind == Kind::And) {
      for (int i : slots) is_dead = is_dead || gone(g.kids[i]);
      if (!is_dead) {
        v = gate_prob(g, value);
        // prod(before) - prod(now), input by input: d = before d + lost * prod(now so far)
        double d = 0.0, all_now = 1.0;
        for (int kid : g.kids) {
          d = s.q[kid] * d + lost(kid) * all_now;
          all_now *= value(kid);
        }
        loss = d;
      }
    } else {
      long long live = static_cast<long long>(g.kids.size());
      for (int i : slots) live -= gone(g.kids[i]) ? 1 : 0;
      if (live < g.k) {
        is_dead = true;
      } else if (g.k == 1 && slots.size() == 1) {
        const std::size_t i = static_cast<std::size_t>(slots[0]);
        const int kid = g.kids[i];
        const double rest = s.suf1[gi][i + 1];
        const double mid = gone(kid) ? rest : s.val[kid] + (1.0 - s.val[kid]) * rest;
        v = std::min(s.pre1[gi][i] + s.pre0[gi][i] * mid, 1.0);
        // none of the others occurs, and this one did and no longer does
        loss = s.pre0[gi][i] * lost(kid) * s.suf0[gi][i + 1];
      } else {
        std::vector<double> qs;
        qs.reserve(static_cast<std::size_t>(live));
        for (int kid : g.kids)
          if (!gone(kid)) qs.push_back(value(kid));
        v = vote_tail(qs, g.k);
        const std::size_t m = g.kids.size();
        std::vector<double> before(m), after(m), gone_by(m);
        for (std::size_t i = 0; i < m; ++i) {
          before[i] = s.q[g.kids[i]];
          after[i] = now(g.kids[i]);
          gone_by[i] = lost(g.kids[i]);
        }
        loss = vote_loss(before, after, gone_by, g.k, slots.size(), interrupt);
      }
    }
    if (!is_dead && v == s.q[id] && loss == 0.0) continue;  // nothing above changes
    s.mod[id] = stamp;
    s.dead[id] = is_dead ? 1 : 0;
    s.val[id] = v;
    s.loss[id] = is_dead ? s.q[id] : loss;
    touch(id);
  }
  if (s.mod[t.top] != stamp) return {s.q[t.top], 0.0};
  return {s.dead[t.top] ? 0.0 : s.val[t.top], s.loss[t.top]};
}

}  // namespace qcore::ruskett
