// Graph reduction of quorvel.core.prumel: a drawn diagram (nodes joined by
// connectors from a start to an end terminal) folded into a block tree of
// series, parallel and pivot nodes. The caller's ids are numbered once (nodes
// in map order, then the two terminals) and the reduction works on those
// numbers; the subtrees it builds are the caller's node objects and new group
// nodes, never copies.
#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "qcore/stack.hpp"
#include "bind/diagram.hpp"
#include "qcore/interrupt.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

using prumel_bind::refuse;

// Deepest nesting of pivot steps (each step reduces two sub-diagrams).
constexpr int kMaxPivotDepth = 12;
// Largest drawing accepted: canvas-sized diagrams hold tens of nodes; every
// scan restarts after each merge and each pivot step doubles the work.
constexpr Py_ssize_t kMaxNodes = 250;
constexpr Py_ssize_t kMaxConnectors = 2500;

const qb::DiagramClasses& K() { return qb::diagram_classes(); }

bool isa(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

using Sets = std::vector<std::set<int>>;
using Edges = std::vector<std::pair<int, int>>;

class Reducer {
 public:
  Reducer(int n_nodes, int start, int end) : n_(n_nodes), start_(start), end_(end) {}

  // One level: the nodes (ids in order with their subtrees, indexed by id)
  // and the connectors between ids.
  nb::object reduce(std::vector<int> ids, std::vector<nb::object> subs, const Edges& edges, int depth);

 private:
  int n_, start_, end_;
  qcore::InterruptCheck check_{16};

  int size() const { return n_ + 2; }

  std::vector<char> reach(int root, const Sets& adj) const {
    std::vector<char> seen(size(), 0);
    std::vector<int> stack{root};
    seen[root] = 1;
    while (!stack.empty()) {
      int x = stack.back();
      stack.pop_back();
      for (int y : adj[x])
        if (!seen[y]) {
          seen[y] = 1;
          stack.push_back(y);
        }
    }
    return seen;
  }

  nb::object certain(double r, const char* key) const { return K().certain(r, qb::tx(key)); }

  // The children a merged group takes from a subtree: those of a group of
  // the same kind (flattened into it), else the subtree itself.
  static void flatten(nb::handle sub, nb::handle cls, nb::list& out) {
    if (isa(sub, cls)) {
      nb::object items = qb::stable_items(sub.attr("children"), "children must be a list of nodes");
      Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
      PyObject** it = PySequence_Fast_ITEMS(items.ptr());
      for (Py_ssize_t i = 0; i < n; ++i) out.append(nb::handle(it[i]));
    } else {
      out.append(sub);
    }
  }
};

nb::object Reducer::reduce(std::vector<int> ids, std::vector<nb::object> subs, const Edges& edges, int depth) {
  check_.poll();
  if (depth > kMaxPivotDepth) refuse("core.prumel.diagram_too_deeply_crosslinked", {});
  qcore::check_stack();
  // Pruning to the ids on some start-to-end path.
  Sets succ(size()), pred(size());
  for (const auto& [a, b] : edges) {
    succ[a].insert(b);
    pred[b].insert(a);
  }
  std::vector<char> fwd = reach(start_, succ);
  if (!fwd[end_]) return certain(0.0, "core.prumel.no_path_system_fails");
  std::vector<char> bwd = reach(end_, pred);
  auto on = [&](int x) { return fwd[x] && bwd[x]; };
  std::vector<int> fold;
  for (int i : ids)
    if (on(i)) fold.push_back(i);
  Edges kept;
  bool direct = false;
  for (const auto& e : edges)
    if (on(e.first) && on(e.second)) {
      kept.push_back(e);
      direct = direct || (e.first == start_ && e.second == end_);
    }
  if (fold.empty() || direct) return certain(1.0, "core.prumel.direct_connection");
  for (auto& s : succ) s.clear();
  for (auto& s : pred) s.clear();
  for (const auto& [a, b] : kept) {
    succ[a].insert(b);
    pred[b].insert(a);
  }
  std::vector<char> alive(size(), 0);
  for (int i : fold) alive[i] = 1;
  auto drop = [&](int j) {
    alive[j] = 0;
    fold.erase(std::find(fold.begin(), fold.end(), j));
  };

  // Fold loop: one merge per pass, series before parallel.
  while (true) {
    check_.poll();
    bool merged = false;
    std::vector<int> snap = fold;
    for (int i : snap) {
      if (succ[i].size() != 1) continue;
      int j = *succ[i].begin();
      if (j == start_ || j == end_ || !alive[j] || pred[j].size() != 1) continue;
      nb::list kids;
      flatten(subs[i], K().series, kids);
      flatten(subs[j], K().series, kids);
      subs[i] = K().series(kids, "series");
      succ[i] = std::move(succ[j]);
      succ[j].clear();
      for (int s : succ[i]) {
        pred[s].erase(j);
        pred[s].insert(i);
      }
      pred[j].clear();
      subs[j] = nb::object();
      drop(j);
      merged = true;
      break;
    }
    if (merged) continue;
    snap = fold;
    for (std::size_t a = 0; a < snap.size() && !merged; ++a)
      for (std::size_t b = a + 1; b < snap.size(); ++b) {
        int i = snap[a], j = snap[b];
        if (pred[i] != pred[j] || succ[i] != succ[j]) continue;
        nb::list kids;
        flatten(subs[i], K().parallel, kids);
        flatten(subs[j], K().parallel, kids);
        subs[i] = K().parallel(kids, "parallel");
        for (int s : succ[j]) pred[s].erase(j);
        for (int p : pred[j]) succ[p].erase(j);
        succ[j].clear();
        pred[j].clear();
        subs[j] = nb::object();
        drop(j);
        merged = true;
        break;
      }
    if (!merged) break;
  }
  if (fold.size() == 1) return subs[fold[0]];

  // Pivot step on the id with the most connectors (first in order on ties).
  int pivot = fold[0];
  std::size_t best = 0;
  for (int i : fold) {
    std::size_t d = pred[i].size() + succ[i].size();
    if (d > best) {
      best = d;
      pivot = i;
    }
  }
  std::vector<int> rest;
  for (int i : fold)
    if (i != pivot) rest.push_back(i);
  Edges lower;
  for (int a = 0; a < size(); ++a)
    for (int b : succ[a])
      if (a != pivot && b != pivot) lower.emplace_back(a, b);
  Edges upper = lower;
  for (int a : pred[pivot])
    for (int b : succ[pivot]) upper.emplace_back(a, b);
  nb::object pivot_sub = subs[pivot];
  nb::object up = reduce(rest, subs, upper, depth + 1);
  nb::object down = reduce(rest, subs, lower, depth + 1);
  nb::object name = nb::getattr(pivot_sub, "name", nb::str("?"));
  nb::str label = nb::str("bridge@{}").format(name);
  return K().pivot(pivot_sub, up, down, label);
}

}  // namespace

namespace prumel_bind {

std::pair<nb::object, nb::object> unpack_pair(nb::handle obj, nb::handle what, const char* pair) {
  auto fail = [&](PyObject* type, const char* tmpl, nb::handle detail) {
    nb::object text = nb::str(tmpl).format(what, pair, detail);
    PyErr_SetObject(type, text.ptr());
    throw nb::python_error();
  };
  nb::object iter = nb::steal(PyObject_GetIter(obj.ptr()));
  if (!iter.is_valid()) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
    fail(PyExc_TypeError, "{} must be a pair {}, not {}", nb::str(nb::type_name(obj.type())));
  }
  nb::object got[3];
  int k = 0;
  for (; k < 3; ++k) {
    PyObject* item = PyIter_Next(iter.ptr());
    if (!item) {
      if (PyErr_Occurred()) throw nb::python_error();
      break;
    }
    got[k] = nb::steal(item);
  }
  if (k != 2)
    fail(PyExc_ValueError, "{} must be a pair {}; it holds {} items",
         k > 2 ? nb::str("more than two") : nb::str(nb::int_(k)));
  return {got[0], got[1]};
}

}  // namespace prumel_bind

namespace {

using prumel_bind::unpack_pair;

Py_ssize_t length_or_minus(nb::handle h) {
  Py_ssize_t n = PyObject_Size(h.ptr());
  if (n < 0) PyErr_Clear();
  return n;
}

[[noreturn]] void too_large() {
  refuse("core.prumel.diagram_too_large", {nb::int_(kMaxNodes), nb::int_(kMaxConnectors)});
}

nb::object reduce_graph(nb::handle nodes, nb::handle edges, nb::handle start, nb::handle end) {
  if (length_or_minus(nodes) > kMaxNodes || length_or_minus(edges) > kMaxConnectors) too_large();
  nb::object node_items = qb::stable_items(nodes.attr("items")(), "nodes must be a mapping of id to node");
  nb::object edge_items = qb::stable_items(edges, "edges must be a list of (from, to) pairs");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(node_items.ptr());
  Py_ssize_t m = PySequence_Fast_GET_SIZE(edge_items.ptr());
  if (n > kMaxNodes || m > kMaxConnectors) too_large();
  // Number the ids: nodes in map order, then the two terminals.
  nb::dict index;
  std::vector<nb::object> subs;
  PyObject** it = PySequence_Fast_ITEMS(node_items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::object pair = qb::stable_items(it[i], "nodes must be a mapping of id to node");
    if (PySequence_Fast_GET_SIZE(pair.ptr()) != 2) throw qcore::TypeError("nodes must be a mapping of id to node");
    PyObject** kv = PySequence_Fast_ITEMS(pair.ptr());
    if (PyDict_SetItem(index.ptr(), kv[0], nb::int_(i).ptr()) < 0) throw nb::python_error();
    subs.push_back(nb::borrow(kv[1]));
  }
  const int count = static_cast<int>(n);
  auto set_default = [&](nb::handle key, int value) {
    PyObject* got = PyDict_SetDefault(index.ptr(), key.ptr(), nb::int_(value).ptr());
    if (!got) throw nb::python_error();
    return nb::cast<int>(nb::handle(got));
  };
  const int s = set_default(start, count), e = set_default(end, count + 1);
  // 1. every connector joins known ids
  Edges pairs;
  PyObject** ei = PySequence_Fast_ITEMS(edge_items.ptr());
  for (Py_ssize_t k = 0; k < m; ++k) {
    auto [a, b] = unpack_pair(ei[k], nb::str("edges[{}]").format(k), "(from id, to id)");
    PyObject* ia = PyDict_GetItemWithError(index.ptr(), a.ptr());
    if (!ia && PyErr_Occurred()) throw nb::python_error();
    PyObject* ib = ia ? PyDict_GetItemWithError(index.ptr(), b.ptr()) : nullptr;
    if (ia && !ib && PyErr_Occurred()) throw nb::python_error();
    if (!ia || !ib) refuse("core.prumel.connector_references_a_missing", {});
    pairs.emplace_back(nb::cast<int>(nb::handle(ia)), nb::cast<int>(nb::handle(ib)));
  }
  // 2. every node has a connector on each side
  const int size = count + 2;
  std::vector<int> outs(size, 0), ins(size, 0);
  for (const auto& [a, b] : pairs) {
    ++outs[a];
    ++ins[b];
  }
  for (int i = 0; i < count; ++i)
    if (!outs[i] || !ins[i]) refuse("core.prumel.block_is_not_on", {subs[i].attr("name")});
  // 3. no connector path returns to where it started (a loop would let the
  // folds merge a node with itself)
  {
    std::vector<std::vector<int>> adj(size);
    for (const auto& [a, b] : pairs) adj[a].push_back(b);
    std::vector<int> indeg(ins);
    std::vector<int> ready;
    for (int i = 0; i < size; ++i)
      if (!indeg[i]) ready.push_back(i);
    int done = 0;
    while (!ready.empty()) {
      int x = ready.back();
      ready.pop_back();
      ++done;
      for (int y : adj[x])
        if (--indeg[y] == 0) ready.push_back(y);
    }
    if (done != size) refuse("core.prumel.diagram_has_a_cycle", {});
  }
  std::vector<int> ids(count);
  for (int i = 0; i < count; ++i) ids[i] = i;
  subs.resize(size);
  Reducer r(count, s, e);
  nb::object tree = r.reduce(ids, subs, pairs, 0);
  // a drawn unit of a drawn standby group: refused now, by name, as every
  // evaluation of the tree would refuse it
  qb::compile_diagram(tree);
  return tree;
}

}  // namespace

namespace prumel_bind {

void register_graph(nb::module_& m) {
  m.def("reduce_graph", qb::record_first("nodes", "mapping of node ids to nodes", &reduce_graph), "nodes"_a, "edges"_a, "start"_a, "end"_a,
        nb::sig("def reduce_graph(nodes: collections.abc.Mapping[typing.Any, " QV_NODE "], edges: collections.abc.Sequence[tuple[typing.Any, typing.Any]], start: typing.Any, end: typing.Any) -> " QV_NODE ""),
        "Reduce a drawn diagram to a block tree, exactly (series and parallel folds, then\n"
        "pivotal decomposition of whatever neither can fold).\n\n"
        "Parameters\n----------\nnodes : mapping\n"
        "    Node id -> node (a Block, group node or constant terminal with a `name`);\n"
        "    the map's order sets every scan and tie-break. At most 250 nodes.\n"
        "edges : list of (from id, to id)\n    The connectors, at most 2500; duplicates are harmless.\n"
        "start, end : hashable\n    The ids of the two terminals (neither is a node id).\n\n"
        "Returns\n-------\nnode\n"
        "    One of the caller's nodes, a new Series, Parallel or Pivot over them, or a\n"
        "    constant terminal (1.0 for a direct connection, 0.0 when no path exists).\n\n"
        "Raises\n------\nValueError\n"
        "    For a connector naming an unknown id, a node without an incoming or an\n"
        "    outgoing connector, connectors that form a loop, a drawing larger than the\n"
        "    caps, more than twelve nested pivot steps, or a drawn unit of a drawn standby\n"
        "    group (a unit stands in its group only); and when a connector does not unpack\n"
        "    into two ids.");
}

}  // namespace prumel_bind
