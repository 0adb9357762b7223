// Exact answers for diagrams in which one part stands at several places.
//
// The node algebra multiplies the answers of a group's children as if the
// children were independent. That holds while no part (a block, a standby
// group or a group node) is reached from two of them.
// When one is, the group conditions on it: the part is forced up, the group
// evaluated, forced down, evaluated again, and the two answers weighted by
// the part's reliability. A pivot already weights its upper and lower branch
// by its pivot's state, so a part shared by those two branches alone needs
// nothing; a part shared by the pivot and a branch does.
//
// Which parts a group conditions on: every part that has two or more
// references in the whole tree (from group children, or from a block whose
// law is a node) and is reachable from two or more of the
// group's child positions. They are forced in an order that puts every part
// before the parts it lies under, and each is weighted by its reliability
// with the parts before it already forced, so the weights multiply to the
// joint probability of the forced states: with every such part forced, no
// unforced part is reachable from two positions of the group (a first node
// where two such paths meet would have two references and be in the list),
// and the parts weighted earlier share no unforced part with a later one for
// the same reason. The group's own algebra then combines independent answers.
// A part already forced by a group further up, or whose reliability at the
// age is exactly 0 or 1, is not branched on.
#include <algorithm>
#include <cstdint>
#include <string>

#include "qcore/diagram/tree.hpp"
#include "qcore/errors.hpp"

namespace qcore::diagram {

namespace {

bool is_part_op(Op op) {
  switch (op) {
    case Op::Block:
    case Op::Series:
    case Op::Parallel:
    case Op::KofN:
    case Op::Pivot:
    case Op::Standby: return true;
    default: return false;
  }
}

// The parts whose states node i's answer reads directly: a group's children,
// or a node given as a block's law. (A unit of a standby group stands nowhere
// else: the compile refuses that, since its life starts only when switched in.)
// Parts are the module's own nodes (blocks, groups, standby groups): a
// constant terminal has no state to share, and a law or a caller's own object
// placed as a child is read afresh wherever it stands, as the algebra reads it.
template <class F>
void each_part(const Tree& tree, std::size_t i, F&& f) {
  const Node& n = tree.nodes[i];
  const int size = static_cast<int>(tree.nodes.size());
  switch (n.op) {
    case Op::Series:
    case Op::Parallel:
    case Op::KofN:
    case Op::Pivot:
      for (int k : n.kids)
        if (k >= 0 && k < size && is_part_op(tree.nodes[static_cast<std::size_t>(k)].op)) f(k);
      break;
    case Op::Block:
      if (n.a >= 0 && n.a < size && is_part_op(tree.nodes[static_cast<std::size_t>(n.a)].op))
        f(n.a);
      break;
    default: break;
  }
}

}  // namespace

// A part forced to a constant for the length of one branch.
struct ForcedPart {
  Tree& tree;
  int x;
  Op op;
  double r;
  int cond;
  ForcedPart(Tree& t, int i, double state) : tree(t), x(i) {
    Node& n = t.nodes[static_cast<std::size_t>(i)];
    op = n.op;
    r = n.r;
    cond = n.cond;
    n.op = Op::Const;
    n.r = state;
    n.cond = -1;
  }
  ForcedPart(const ForcedPart&) = delete;
  ForcedPart& operator=(const ForcedPart&) = delete;
  ~ForcedPart() {
    Node& n = tree.nodes[static_cast<std::size_t>(x)];
    n.op = op;
    n.r = r;
    n.cond = cond;
  }
};

namespace {

// The name a refusal gives a part.
std::string part_name(const Tree& tree, int x) {
  const Node& n = tree.nodes[static_cast<std::size_t>(x)];
  if (n.op == Op::Standby && n.ext >= 0) return tree.groups[static_cast<std::size_t>(n.ext)].name;
  return n.name;
}

// One more part branched on, for as long as the branch lasts.
struct Branching {
  int& count;
  explicit Branching(int& c) : count(c) { ++count; }
  Branching(const Branching&) = delete;
  Branching& operator=(const Branching&) = delete;
  ~Branching() { --count; }
};

}  // namespace

void Tree::plan_sharing() {
  const std::size_t n = nodes.size();
  if (!conds.empty())
    for (Node& nd : nodes) nd.cond = -1;
  conds.clear();
  shared_parts.clear();
  // references to each part, counted with their multiplicity (the buffer is
  // kept: every compile asks, and most trees share nothing)
  thread_local std::vector<int> refs;
  refs.assign(n, 0);
  bool any = false;
  for (std::size_t i = 0; i < n; ++i)
    each_part(*this, i, [&](int k) { any = ++refs[static_cast<std::size_t>(k)] >= 2 || any; });
  if (!any) return;
  // post-order over the parts (an edge back to a node still open, which a
  // compiled tree never holds, is passed by): shared parts ranked in it, so
  // that a part comes before every part it lies under
  std::vector<int> adj_start(n + 1, 0), adj;
  for (std::size_t i = 0; i < n; ++i) {
    adj_start[i] = static_cast<int>(adj.size());
    each_part(*this, i, [&](int k) { adj.push_back(k); });
  }
  adj_start[n] = static_cast<int>(adj.size());
  std::vector<int> rank(n, -1), post;
  post.reserve(n);
  std::vector<char> state(n, 0);  // 0 new, 1 open, 2 done
  int m = 0;
  std::vector<std::pair<int, int>> stack;
  for (std::size_t s = 0; s < n; ++s) {
    if (state[s]) continue;
    stack.push_back({static_cast<int>(s), adj_start[s]});
    state[s] = 1;
    while (!stack.empty()) {
      auto& [v, at] = stack.back();
      if (at < adj_start[static_cast<std::size_t>(v) + 1]) {
        const int k = adj[static_cast<std::size_t>(at++)];
        if (!state[static_cast<std::size_t>(k)]) {
          state[static_cast<std::size_t>(k)] = 1;
          stack.push_back({k, adj_start[static_cast<std::size_t>(k)]});
        }
        continue;
      }
      state[static_cast<std::size_t>(v)] = 2;
      if (refs[static_cast<std::size_t>(v)] >= 2) rank[static_cast<std::size_t>(v)] = m++;
      post.push_back(v);
      stack.pop_back();
    }
  }
  std::vector<int> by_rank(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < n; ++i)
    if (rank[i] >= 0) by_rank[static_cast<std::size_t>(rank[i])] = static_cast<int>(i);
  // the shared parts reachable from each node, as bit sets
  const std::size_t words = (static_cast<std::size_t>(m) + 63) / 64;
  std::vector<std::uint64_t> reach(n * words, 0);
  auto row = [&](std::size_t i) { return reach.data() + i * words; };
  for (int v : post) {
    const std::size_t vi = static_cast<std::size_t>(v);
    std::uint64_t* out = row(vi);
    for (int e = adj_start[vi]; e < adj_start[vi + 1]; ++e) {
      const std::uint64_t* in = row(static_cast<std::size_t>(adj[static_cast<std::size_t>(e)]));
      for (std::size_t w = 0; w < words; ++w) out[w] |= in[w];
    }
    if (rank[vi] >= 0) out[static_cast<std::size_t>(rank[vi]) / 64] |= std::uint64_t{1} << (rank[vi] % 64);
  }
  // per group: the shared parts reached from two or more of its positions
  // (a pivot's upper and lower branch count as one position)
  std::vector<std::uint64_t> once(words), twice(words), pos(words);
  std::vector<char> used(static_cast<std::size_t>(m), 0);
  for (std::size_t i = 0; i < n; ++i) {
    const Node& nd = nodes[i];
    if (!(nd.op == Op::Series || nd.op == Op::Parallel || nd.op == Op::KofN || nd.op == Op::Pivot)) continue;
    if (nd.kids.size() < 2) continue;
    std::fill(once.begin(), once.end(), 0);
    std::fill(twice.begin(), twice.end(), 0);
    const std::size_t count = nd.kids.size();
    for (std::size_t c = 0; c < count; ++c) {
      std::fill(pos.begin(), pos.end(), 0);
      // a pivot's upper and lower branch are alternatives: one position
      const std::size_t last = nd.op == Op::Pivot && c == 1 ? 2 : c;
      for (std::size_t k = c; k <= last && k < count; ++k) {
        const int kid = nd.kids[k];
        if (kid < 0 || static_cast<std::size_t>(kid) >= n) continue;
        const std::uint64_t* in = row(static_cast<std::size_t>(kid));
        for (std::size_t w = 0; w < words; ++w) pos[w] |= in[w];
      }
      c = last;
      for (std::size_t w = 0; w < words; ++w) {
        twice[w] |= once[w] & pos[w];
        once[w] |= pos[w];
      }
    }
    std::vector<int> parts;
    for (std::size_t w = 0; w < words; ++w)
      for (std::uint64_t bits = twice[w]; bits; bits &= bits - 1) {
        const int r = static_cast<int>(w * 64) + __builtin_ctzll(bits);
        parts.push_back(by_rank[static_cast<std::size_t>(r)]);
        used[static_cast<std::size_t>(r)] = 1;
      }
    if (parts.empty()) continue;
    nodes[i].cond = static_cast<int>(conds.size());
    conds.push_back(std::move(parts));
  }
  for (int r = 0; r < m; ++r)
    if (used[static_cast<std::size_t>(r)]) shared_parts.push_back(by_rank[static_cast<std::size_t>(r)]);
}

template <bool Q>
double Tree::conditioned(int i, std::size_t j, double t, std::uintptr_t floor) {
  const std::vector<int>& parts = conds[static_cast<std::size_t>(nodes[static_cast<std::size_t>(i)].cond)];
  for (; j < parts.size(); ++j) {
    const int x = parts[j];
    const Node& xn = nodes[static_cast<std::size_t>(x)];
    if (xn.op == Op::Const && (xn.r == 0.0 || xn.r == 1.0)) continue;  // forced further up, or certain
    // the part's reliability w and unreliability q, one of them as evaluated
    // and the other its complement
    const double v = Q ? q_eval(x, t, floor) : eval(x, t, floor);
    const double w = Q ? 1.0 - v : v, q = Q ? v : 1.0 - v;
    // a block's answer is its law's, checked there: this is a group's
    if (!(0.0 <= v && v <= 1.0))
      throw Refusal("core.prumel.group_value_not_a_probability", {part_name(*this, x), w, t});
    if (v == 0.0 || v == 1.0) {
      ForcedPart f(*this, x, w);
      return conditioned<Q>(i, j + 1, t, floor);
    }
    Branching b(branching_);
    if (branching_ > kMaxShared) {
      std::string names;
      for (int s : shared_parts) names += (names.empty() ? "" : ", ") + part_name(*this, s);
      throw Refusal("core.prumel.too_many_shared_parts",
                    {static_cast<long long>(shared_parts.size()), names, static_cast<long long>(kMaxShared)});
    }
    double up, down;
    {
      ForcedPart f(*this, x, 1.0);
      up = conditioned<Q>(i, j + 1, t, floor);
    }
    {
      ForcedPart f(*this, x, 0.0);
      down = conditioned<Q>(i, j + 1, t, floor);
    }
    return within_unit(w * up + q * down, kWeighedSlack);
  }
  return Q ? q_algebra(i, t, floor) : algebra(i, t, floor);
}

template double Tree::conditioned<false>(int, std::size_t, double, std::uintptr_t);
template double Tree::conditioned<true>(int, std::size_t, double, std::uintptr_t);

}  // namespace qcore::diagram
