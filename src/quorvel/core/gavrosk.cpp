// quorvel.core.gavrosk: redundancy allocation over a block diagram.
//
// `_substitute` builds the Python tree of one design; it is the contract the
// table meets. The table itself is priced without building 20,000 Python
// trees: the caller's tree is walked once, as `_substitute` walks it, into a
// design skeleton inside the diagram binding's compiled form
// (bind/diagram.hpp): every container that `_substitute` rebuilds becomes a
// new node of the same kind over the substituted parts, every part it keeps
// is compiled as the object it is, and every occurrence of a counted block
// is a slot that holds, per design, either the block itself (count 1) or a
// parallel group of that many copies, each copy a block over the law a copy
// gets. Each design is then one evaluation of the skeleton by the diagram's
// own algebra (qcore::diagram::Tree), bit for bit what the design's Python
// tree gives.
#include <cmath>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "bind/bind.hpp"
#include "bind/diagram.hpp"
#include "bind/records.hpp"
#include "bind/spares.hpp"
#include "bind/unpack.hpp"
#include "qcore/cost/redundancy.hpp"
#include "qcore/diagram/tree.hpp"
#include "qcore/interrupt.hpp"
#include "quorvel/core/gavrosk_docs.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace cost = qcore::cost;
namespace dg = qcore::diagram;

namespace {

struct DesignRowData {
  nb::object vector, added_cost, r;
};
struct IdentityRowData {
  nb::object ident, label, inside;
};
struct ResultData {
  nb::object mode, mission, budget, target, variables, fixed_groups, n_designs, table, frontier, optimum,
      best_reachable, tie_fired, greedy_path, greedy_endpoint, greedy_stop, greedy_tie_fired, identities;
};

qb::Record<DesignRowData>& design_row_record() {
  using R = DesignRowData;
  static qb::Record<R> rec("DesignRow", {
                                            qb::member("vector", &R::vector),
                                            qb::member("added_cost", &R::added_cost),
                                            qb::member("r", &R::r),
                                        });
  return rec;
}

qb::Record<IdentityRowData>& identity_row_record() {
  using R = IdentityRowData;
  static qb::Record<R> rec("IdentityRow", {
                                              qb::member("ident", &R::ident),
                                              qb::member("label", &R::label),
                                              qb::member("inside", &R::inside),
                                          });
  return rec;
}

qb::Record<ResultData>& result_record() {
  using R = ResultData;
  static qb::Record<R> rec("RoptResult", {
                                             qb::member("mode", &R::mode),
                                             qb::member("mission", &R::mission),
                                             qb::member("budget", &R::budget),
                                             qb::member("target", &R::target),
                                             qb::member("variables", &R::variables),
                                             qb::member("fixed_groups", &R::fixed_groups),
                                             qb::member("n_designs", &R::n_designs),
                                             qb::member("table", &R::table),
                                             qb::member("frontier", &R::frontier),
                                             qb::member("optimum", &R::optimum),
                                             qb::member("best_reachable", &R::best_reachable),
                                             qb::member("tie_fired", &R::tie_fired),
                                             qb::member("greedy_path", &R::greedy_path, qb::list_default()),
                                             qb::member("greedy_endpoint", &R::greedy_endpoint, qb::dflt_none()),
                                             qb::member("greedy_stop", &R::greedy_stop, qb::dflt("")),
                                             qb::member("greedy_tie_fired", &R::greedy_tie_fired, qb::dflt(false)),
                                             qb::member("identities", &R::identities, qb::list_default()),
                                         });
  return rec;
}

// Deepest nesting `_substitute` follows before it gives up as a Python
// recursion would.
constexpr int kMaxDepth = 900;
constexpr const char* kChildren = "children must be a list of nodes";

nb::object steal_checked(PyObject* p) {
  if (!p) throw nb::python_error();
  return nb::steal(p);
}

bool is_inst(nb::handle obj, nb::handle cls) {
  const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

[[noreturn]] void too_deep() {
  PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded while substituting a design");
  throw nb::python_error();
}

// The items of an iterable; one that is not iterable is a TypeError with the
// text not_iterable.
nb::list items_of(nb::handle seq, const char* not_iterable) {
  return nb::borrow<nb::list>(steal_checked(PySequence_List(qb::stable_items(seq, not_iterable).ptr())));
}

// f"{a}{text}{b}"
nb::object join3(nb::handle a, const char* text, nb::handle b) {
  nb::object fa = steal_checked(PyObject_Format(a.ptr(), nullptr));
  nb::object fb = steal_checked(PyObject_Format(b.ptr(), nullptr));
  return fa + nb::str(text) + fb;
}

// ---- _substitute ----

nb::object substitute(nb::handle node, nb::handle mapping, int depth) {
  if (depth > kMaxDepth) too_deep();
  const qb::DiagramClasses& k = qb::diagram_classes();
  if (is_inst(node, k.block)) {
    nb::object key = steal_checked(PyLong_FromVoidPtr(node.ptr()));
    nb::object n = mapping.attr("get")(key, 1);
    if (qb::py_compare(n, nb::int_(1), Py_EQ)) return nb::borrow(node);
    nb::object name = node.attr("name");
    nb::object model = node.attr("model"), source = node.attr("source"), band = node.attr("r_band_fn");
    nb::object count = steal_checked(PyNumber_Index(n.ptr()));
    const long long copies = PyLong_AsLongLong(count.ptr());
    if (copies == -1 && PyErr_Occurred()) throw nb::python_error();
    nb::list children;
    for (long long i = 1; i <= copies; ++i)
      children.append(k.block(join3(name, " copy ", nb::int_(i)), model, source, "r_band_fn"_a = band,
                              "template"_a = name));
    return k.parallel(children, "name"_a = join3(name, " \u00d7", count));
  }
  if (is_inst(node, k.kofn) || is_inst(node, k.standby) || is_inst(node, k.certain)) return nb::borrow(node);
  const bool series = is_inst(node, k.series);
  if (series || is_inst(node, k.parallel)) {
    nb::list children;
    for (nb::handle child : items_of(node.attr("children"), kChildren)) children.append(substitute(child, mapping, depth + 1));
    return (series ? k.series : k.parallel)(children, "name"_a = node.attr("name"));
  }
  if (is_inst(node, k.pivot)) {
    nb::object pivot = substitute(node.attr("pivot"), mapping, depth + 1);
    nb::object upper = substitute(node.attr("upper"), mapping, depth + 1);
    nb::object lower = substitute(node.attr("lower"), mapping, depth + 1);
    return k.pivot("pivot"_a = pivot, "upper"_a = upper, "lower"_a = lower, "name"_a = node.attr("name"));
  }
  return nb::borrow(node);
}

nb::object substitute_entry(nb::handle node, nb::handle mapping) { return substitute(node, mapping, 0); }

nb::object lex_key(nb::handle vec) { return steal_checked(PySequence_Tuple(vec.ptr())); }

// ---- the design skeleton ----

// One occurrence of a counted block: where it stands, whose count it takes,
// the block itself and the group of copies that replaces it.
struct Slot {
  int parent = -1;  // -1: the root
  std::size_t pos = 0;
  std::size_t var = 0;
  int block = -1;
  int group = -1;
  std::vector<int> copies;
};

// A pure part of the skeleton evaluated once: the mission time is the same
// for every design and a part that calls no Python is a deterministic
// function of it, so its first value is the value of every later evaluation
// (a standby group's own caches make it so too). The value is taken when the
// part is first reached, as the design's tree would first reach it, so an
// error or a short-circuit happens where it would. It enters the compiled
// tree as a law the tree calls back, and calls no Python itself.
struct Memo : dg::Foreign {
  dg::Tree& tree;
  int node;
  bool done = false, q_done = false;
  double at = 0.0, value = 0.0, q_at = 0.0, q_value = 0.0;
  Memo(dg::Tree& t, int n) : tree(t), node(n) {}
  double reliability(double t) override {
    if (!done || t != at) {
      value = tree.reliability(node, t);
      at = t;
      done = true;
    }
    return value;
  }
  // the part's own unreliability, which keeps the digits 1 - R loses
  double unreliability(double t, double) override {
    if (!q_done || t != q_at) {
      q_value = tree.unreliability(node, t);
      q_at = t;
      q_done = true;
    }
    return q_value;
  }
  double pdf(double t) override { return tree.pdf(node, t); }
};

// Whether a compiled part calls no Python and rethrows no error kept from the
// compile.
class Purity {
 public:
  explicit Purity(const dg::Tree& t) : tree_(t) {}
  bool operator()(int i) {
    if (i < 0) return false;
    if (static_cast<std::size_t>(i) >= state_.size()) state_.resize(tree_.nodes.size(), 0);
    if (state_[i] == 1) return true;
    if (state_[i] >= 2) return false;  // impure, or in progress (a cycle)
    state_[i] = 3;
    const bool p = check(i);
    state_[i] = p ? 1 : 2;
    return p;
  }

 private:
  bool check(int i) {
    const dg::Node& n = tree_.nodes[i];
    switch (n.op) {
      case dg::Op::Const:
      case dg::Op::Law:
      case dg::Op::Life: return true;
      case dg::Op::Foreign:
      case dg::Op::Error: return false;
      case dg::Op::Truncated:
      case dg::Op::Block: return (*this)(n.a);
      case dg::Op::Standby: {
        const dg::StandbyGroup& g = tree_.groups[n.ext];
        if (g.exp_error || g.kinks_error) return false;
        for (int l : g.laws)
          if (l >= 0 && !(*this)(l)) return false;
        for (int l : g.draw)
          if (!(*this)(l)) return false;
        return true;
      }
      default:
        for (int k : n.kids)
          if (!(*this)(k)) return false;
        return true;
    }
  }
  const dg::Tree& tree_;
  std::vector<signed char> state_;
};

class Skeleton {
 public:
  Skeleton(qb::Compiled& c, const std::unordered_map<PyObject*, std::size_t>& counted,
           const std::vector<cost::Variable>& vars)
      : c_(c), counted_(counted), vars_(vars) {}

  // Whether pure parts may be evaluated once: not when some part of the tree
  // stands at several places (a design's answer then conditions on it, across
  // the parts that hold it).
  bool memoize = true;

  // A part kept as it is: compiled, and evaluated once when it is pure.
  int fixed(nb::handle obj) {
    const int at = qb::compile_into(c_, obj);
    if (!memoize) return at;
    Purity pure(c_.tree);
    if (!pure(at)) return at;
    auto found = memo_of_.find(at);
    if (found != memo_of_.end()) return found->second;
    dg::Node n;
    n.op = dg::Op::Foreign;
    n.ext = static_cast<int>(c_.tree.foreign.size());
    c_.tree.foreign.push_back(std::make_shared<Memo>(c_.tree, at));
    memos.push_back(n.ext);
    const int m = c_.tree.add(std::move(n));
    memo_of_[at] = m;
    return m;
  }

  int build(nb::handle obj, int parent, std::size_t pos, int depth) {
    if (depth > kMaxDepth) too_deep();
    const qb::DiagramClasses& k = qb::diagram_classes();
    if (is_inst(obj, k.block)) {
      auto it = counted_.find(obj.ptr());
      if (it == counted_.end()) return fixed(obj);
      Slot s;
      s.parent = parent;
      s.pos = pos;
      s.var = it->second;
      s.block = fixed(obj);
      const long long n_max = vars_[s.var].n_max;
      if (n_max > 1) {
        // every copy is a new block over the law block construction gives the
        // block's model (the model itself, already passed through it)
        nb::object law = nb::module_::import_("quorvel.core.prumel").attr("block_law")(obj.attr("model"));
        const int law_node = fixed(law);
        for (long long i = 0; i < n_max; ++i) {
          dg::Node copy;
          copy.op = dg::Op::Block;
          copy.a = law_node;
          s.copies.push_back(c_.tree.add(std::move(copy)));
        }
        dg::Node group;
        group.op = dg::Op::Parallel;
        s.group = c_.tree.add(std::move(group));
      }
      slots.push_back(std::move(s));
      return slots.back().block;
    }
    if (is_inst(obj, k.kofn) || is_inst(obj, k.standby) || is_inst(obj, k.certain)) return fixed(obj);
    const bool series = is_inst(obj, k.series);
    if (series || is_inst(obj, k.parallel)) {
      dg::Node n;
      n.op = series ? dg::Op::Series : dg::Op::Parallel;
      const int at = c_.tree.add(std::move(n));
      nb::list children = items_of(obj.attr("children"), kChildren);
      std::vector<int> kids(nb::len(children), -1);
      for (std::size_t i = 0; i < kids.size(); ++i) kids[i] = build(children[i], at, i, depth + 1);
      c_.tree.nodes[at].kids = std::move(kids);
      return at;
    }
    if (is_inst(obj, k.pivot)) {
      dg::Node n;
      n.op = dg::Op::Pivot;
      const int at = c_.tree.add(std::move(n));
      c_.tree.nodes[at].kids = {-1, -1, -1};
      const char* parts[] = {"pivot", "upper", "lower"};
      for (std::size_t i = 0; i < 3; ++i) {
        const int kid = build(obj.attr(parts[i]), at, i, depth + 1);
        c_.tree.nodes[at].kids[i] = kid;
      }
      return at;
    }
    return fixed(obj);
  }

  // Puts design `counts` in place; returns the root to evaluate.
  int set(const std::vector<long long>& counts, int root) {
    for (Slot& s : slots) {
      const long long n = counts[s.var];
      int at = s.block;
      if (n > 1) {
        c_.tree.nodes[s.group].kids.assign(s.copies.begin(), s.copies.begin() + n);
        at = s.group;
      }
      if (s.parent < 0)
        root = at;
      else
        c_.tree.nodes[s.parent].kids[s.pos] = at;
    }
    return root;
  }

  std::vector<Slot> slots;
  std::vector<int> memos;  // the tree's foreign entries that are memos

  // Whether evaluating needs Python: a law or part called back, or an error
  // kept from the compile (the memos call none).
  bool needs_python() const {
    std::vector<bool> memo(c_.tree.foreign.size(), false);
    for (int e : memos) memo[e] = true;
    for (const dg::Node& n : c_.tree.nodes)
      if (n.op == dg::Op::Error || (n.op == dg::Op::Foreign && !memo[n.ext])) return true;
    return false;
  }

 private:
  std::unordered_map<int, int> memo_of_;
  qb::Compiled& c_;
  const std::unordered_map<PyObject*, std::size_t>& counted_;
  const std::vector<cost::Variable>& vars_;
};

// Whether some node object of the tree (a block, a group, or a unit of a
// standby group) is reached more than once; a tree that contains itself is
// reported so too, and its build refuses it.
bool shares_a_part(nb::handle root) {
  const qb::DiagramClasses& k = qb::diagram_classes();
  std::unordered_set<PyObject*> seen;
  std::vector<nb::object> stack{nb::borrow(root)};
  while (!stack.empty()) {
    nb::object node = std::move(stack.back());
    stack.pop_back();
    if (is_inst(node, k.certain)) continue;
    if (!seen.insert(node.ptr()).second) return true;
    if (is_inst(node, k.block)) continue;
    const bool standby = is_inst(node, k.standby);
    if (!standby && !is_inst(node, k.series) && !is_inst(node, k.parallel) && !is_inst(node, k.kofn) &&
        !is_inst(node, k.pivot))
      continue;
    for (nb::handle kid : items_of(node.attr("children"), kChildren))
      if (!standby || is_inst(kid, k.block)) stack.push_back(nb::borrow(kid));
  }
  return false;
}

// ---- gates ----

bool is_number(nb::handle h) { return qb::is_real(h) || qb::is_bool(h); }

// The largest double not above a budget given as a Python number, so that
// x <= budget holds exactly when x <= the returned value.
double budget_bound(nb::handle budget) {
  if (!(qb::is_int(budget) || qb::is_bool(budget))) return qb::to_real(budget, "budget");
  double d;
  PyObject* f = PyNumber_Float(budget.ptr());
  if (!f) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return std::numeric_limits<double>::max();  // beyond every finite double
  }
  nb::object held = nb::steal(f);
  d = PyFloat_AS_DOUBLE(f);
  if (qb::py_compare(held, budget, Py_GT)) d = std::nextafter(d, -std::numeric_limits<double>::infinity());
  return d;
}

struct Entry {
  nb::object block, name, n_max, cost;
};

nb::object optimize_redundancy(nb::handle root, nb::handle mission, nb::handle mode, nb::handle budget,
                               nb::handle target, nb::handle variables, nb::handle fixed_groups) {
  nb::int_ zero(0);
  // 1. gates
  if (!is_number(mission) || !qb::py_compare(mission, zero, Py_GT))
    throw qcore::Refusal::unformatted("core.gavrosk.mission_time_must_be");
  // an infinite mission passes "> 0" but prices every design at R(inf)
  if (!qb::is_int(mission) && !qb::is_bool(mission) && !std::isfinite(qb::to_real(mission, "mission")))
    throw qcore::Refusal::unformatted("core.gavrosk.mission_time_must_be");
  // Only a str names a mode (an array's comparison has no single answer).
  const bool text_mode = PyUnicode_Check(mode.ptr());
  const bool budget_mode = text_mode && qb::py_compare(mode, nb::str("budget"), Py_EQ);
  const bool target_mode = text_mode && !budget_mode && qb::py_compare(mode, nb::str("target"), Py_EQ);
  if (budget_mode && (!is_number(budget) || !qb::py_compare(budget, zero, Py_GT)))
    throw qcore::Refusal::unformatted("core.gavrosk.budget_must_be_a");
  if (target_mode && (!is_number(target) || !(qb::py_compare(nb::float_(0.0), target, Py_LT) &&
                                             qb::py_compare(target, nb::float_(1.0), Py_LT))))
    throw qcore::Refusal::unformatted("core.gavrosk.target_reliability_must_be");
  if (!budget_mode && !target_mode) qb::refuse("core.gavrosk.unknown_objective_mode", {mode});

  std::vector<Entry> entries;
  nb::object n_designs = nb::int_(1);
  if (!variables.is_none() && qb::truth(variables)) {
    nb::object it = qb::iterator_of(variables, "variables", "a sequence of (block, name, n_max, cost_per_copy) entries");
    for (std::size_t i = 0; PyObject* raw = PyIter_Next(it.ptr()); ++i) {
      nb::object entry = nb::steal(raw);
      std::vector<nb::object> v =
          qb::unpack_exact(entry, 4, "variables", static_cast<long long>(i), "(block, name, n_max, cost_per_copy)");
      Entry e{v[0], v[1], v[2], v[3]};
      if (!(qb::is_int(e.n_max) || qb::is_bool(e.n_max)) || qb::py_compare(e.n_max, nb::int_(1), Py_LT))
        qb::refuse("core.gavrosk.block_max_copies_must", {e.name});
      if (qb::py_compare(e.n_max, nb::int_(1), Py_GT)) {
        bool bad = !is_number(e.cost) || !qb::py_compare(e.cost, zero, Py_GT);
        // an infinite cost passes "> 0" and makes every added cost infinite
        if (!bad && !qb::is_int(e.cost) && !qb::is_bool(e.cost)) bad = !std::isfinite(qb::to_real(e.cost, "cost"));
        if (bad) qb::refuse("core.gavrosk.block_cost_per_copy", {e.name});
      } else if (qb::is_real(e.cost) && !qb::is_int(e.cost) && !std::isfinite(qb::to_real(e.cost, "cost"))) {
        // A fixed block adds no copy, but its term 0 * cost is NaN for a NaN
        // or infinite cost, which would make every design's cost NaN and
        // leave nothing affordable.
        qb::refuse("core.gavrosk.block_cost_per_copy", {e.name});
      }
      entries.push_back(e);
    }
    if (PyErr_Occurred()) throw nb::python_error();
    for (const Entry& e : entries) n_designs = steal_checked(PyNumber_Multiply(n_designs.ptr(), e.n_max.ptr()));
  }
  if (qb::py_compare(n_designs, nb::int_(cost::kDesignCap), Py_GT))
    qb::refuse("core.gavrosk.the_design_space_has", {n_designs, nb::int_(cost::kDesignCap)});

  // 2. the mission as a double
  const double T = qb::to_real(mission, "mission");
  const double budget_le = budget_mode ? budget_bound(budget) : 0.0;
  const double target_v = target_mode ? qb::to_real(target, "target") : 0.0;

  // the variables; costs that the native sum cannot hold exactly take
  // Python's own sum of the terms
  std::vector<cost::Variable> vars;
  bool python_sum = false;
  for (const Entry& e : entries) {
    cost::Variable v;
    // a bool counts as the integer it stands for (numpy's has no index)
    v.n_max = qb::is_bool(e.n_max) ? qb::truth(e.n_max)
                                   : PyLong_AsLongLong(steal_checked(PyNumber_Index(e.n_max.ptr())).ptr());
    const bool int_cost = qb::is_int(e.cost) || qb::is_bool(e.cost);
    if (int_cost) {
      v.int_cost = true;
      if (v.n_max > 1) {
        nb::object idx = qb::is_bool(e.cost) ? nb::int_(qb::truth(e.cost) ? 1 : 0)
                                             : steal_checked(PyNumber_Index(e.cost.ptr()));
        int overflow = 0;
        v.cost_int = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
        if (overflow) python_sum = true;
        v.cost = qb::to_real(e.cost, "cost_per_copy");
      }
    } else if (qb::is_real(e.cost)) {
      v.cost = qb::to_real(e.cost, "cost_per_copy");
    } else {
      python_sum = true;  // only with n_max == 1: the term is 0 * cost
    }
    vars.push_back(v);
  }

  const cost::DesignIndex index(vars);
  const std::size_t n = index.size();
  std::vector<double> added(n);
  // each design's reliability as reported, and its unreliability: formed as
  // such where r has rounded its digits away (1 - r serves elsewhere), so
  // that designs are told apart where the reliabilities round to 1
  cost::Reliabilities rel;
  rel.r.resize(n);
  rel.q.resize(n);
  std::vector<double>& r = rel.r;
  std::optional<nb::python_error> cost_error;
  std::size_t priced = n;
  if (!python_sum) {
    for (std::size_t d = 0; d < n; ++d) added[d] = cost::added_cost(vars, index.counts(d));
  } else {
    nb::object sum = nb::module_::import_("builtins").attr("sum");
    for (std::size_t d = 0; d < n && !cost_error; ++d) {
      const std::vector<long long> counts = index.counts(d);
      // a sum that is no real number: a cost the arithmetic cannot add up
      bool unaddable = false;
      try {
        nb::list terms;
        for (std::size_t i = 0; i < entries.size(); ++i)
          terms.append(steal_checked(PyNumber_Multiply(nb::int_(counts[i] - 1).ptr(), entries[i].cost.ptr())));
        nb::object total = sum(terms);
        unaddable = qb::is_complex(total);
        if (!unaddable) added[d] = PyFloat_AsDouble(steal_checked(PyNumber_Float(total.ptr())).ptr());
      } catch (nb::python_error& e) {
        // the arithmetic's own refusal of such a cost; any other error (a
        // caller's own) passes unchanged
        unaddable = e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError) || e.matches(PyExc_ArithmeticError);
        // the designs before it are still priced, as a run design by design
        // would have priced them before meeting the error
        if (!unaddable) cost_error.emplace(std::move(e));
        priced = d;
      }
      if (unaddable) {
        // the entry named: the first whose cost is no real number
        std::size_t bad = 0;
        while (bad + 1 < entries.size() && (qb::is_real(entries[bad].cost) || qb::is_bool(entries[bad].cost))) ++bad;
        nb::object text = nb::str("variables[{}]: a cost_per_copy of {!r} cannot be added into a design's added cost; "
                                  "it must be a number")
                              .format(bad, entries[bad].cost);
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        cost_error.emplace();
        priced = d;
      }
    }
  }

  // the skeleton: the tree as `_substitute` walks it; the mapping keeps the
  // later entry's count for a block named twice
  std::unordered_map<PyObject*, std::size_t> counted;
  for (std::size_t i = 0; i < entries.size(); ++i) counted[entries[i].block.ptr()] = i;
  qb::adopt_diagram_classes();
  auto compiled = std::make_unique<qb::Compiled>();
  Skeleton skeleton(*compiled, counted, vars);
  const bool shared = shares_a_part(root);
  skeleton.memoize = !shared;
  const int base_root = skeleton.build(root, -1, 0, 0);
  compiled->tree.root = base_root;
  qb::check_standby_units(*compiled);

  {
    // as bind/diagram.hpp's run_diagram, deciding on the GIL without the memos
    struct Publish {
      qb::Compiled& c;
      ~Publish() {
        try {
          qb::publish_caches(c);
        } catch (...) {
        }
      }
    } publish{*compiled};
    qb::QuadWarningsSilenced quiet(compiled->silence_quad);
    auto price = [&] {
      // each design's reliability at the mission, asked for its own sake as
      // its tree's reliability(T) asks it (a standby group of units with
      // densities integrates its convolution at T rather than reading a
      // table; a memoized part does so once)
      const dg::ScopedSetting<bool> at_mission(compiled->tree.pointwise, true);
      qcore::InterruptCheck check(16);
      for (std::size_t d = 0; d < priced; ++d) {
        check.poll();
        const int at = skeleton.set(index.counts(d), base_root);
        // the design's structure: which of its groups reach a shared part
        if (shared) compiled->tree.plan_sharing();
        r[d] = compiled->tree.reliability(at, T);
        rel.q[d] = cost::Reliabilities::needs_q(r[d]) ? compiled->tree.unreliability(at, T) : 1.0 - r[d];
      }
    };
    if (skeleton.needs_python()) {
      price();
    } else {
      nb::gil_scoped_release release;
      price();
    }
  }
  if (cost_error) throw std::move(*cost_error);

  // the table
  nb::list table;
  std::vector<nb::object> rows(n);
  for (std::size_t d = 0; d < n; ++d) {
    const std::vector<long long> counts = index.counts(d);
    nb::object vec = steal_checked(PyTuple_New(static_cast<Py_ssize_t>(counts.size())));
    for (std::size_t i = 0; i < counts.size(); ++i)
      PyTuple_SET_ITEM(vec.ptr(), static_cast<Py_ssize_t>(i), PyLong_FromLongLong(counts[i]));
    rows[d] = design_row_record().to_py(DesignRowData{vec, nb::float_(added[d]), nb::float_(r[d])});
    table.append(rows[d]);
  }
  auto row_or_none = [&](const std::optional<std::size_t>& d) { return d ? rows[*d] : nb::none(); };

  // 5. optimum; 6. frontier
  // a few roundings per node of the skeleton bound how far two designs' q
  // that differ only in the order of the algebra's roundings stray apart
  rel.q_rel = (16.0 * static_cast<double>(compiled->tree.nodes.size()) + 64.0) * 0x1p-52;
  const cost::Objective objective = budget_mode ? cost::Objective::Budget : cost::Objective::Target;
  const cost::Optimum best = cost::optimum(rel, added, objective, budget_le, target_v);
  bool nan = false;
  for (std::size_t d = 0; d < n; ++d) nan = nan || std::isnan(r[d]) || std::isnan(added[d]);
  std::vector<std::size_t> swept;
  if (!nan) {
    swept = cost::sweep(r, added);
  } else {
    // NaN breaks the order std::sort needs: Python's own sort of the keys
    nb::list keys;
    for (std::size_t d = 0; d < n; ++d) keys.append(nb::make_tuple(added[d], -r[d], d));
    keys.attr("sort")();
    for (nb::handle key : keys) swept.push_back(nb::cast<std::size_t>(key[2]));
  }
  const std::vector<std::size_t> front = cost::frontier(rel, added, swept);
  nb::list frontier;
  for (std::size_t d : front) frontier.append(rows[d]);

  // 7. greedy walk
  const cost::Greedy walk = cost::greedy(rel, added, vars, index, objective, budget_le, target_v);

  // 8. the result
  nb::list var_list;
  for (const Entry& e : entries) var_list.append(nb::make_tuple(e.name, e.n_max, e.cost));
  nb::list fixed;
  if (!fixed_groups.is_none() && qb::truth(fixed_groups)) fixed = items_of(fixed_groups, "fixed_groups must be an iterable (its items are copied into the result)");
  ResultData res;
  res.mode = nb::borrow(mode);
  res.mission = nb::float_(T);
  res.budget = nb::borrow(budget);
  res.target = nb::borrow(target);
  res.variables = var_list;
  res.fixed_groups = fixed;
  res.n_designs = n_designs;
  res.table = table;
  res.frontier = frontier;
  res.optimum = row_or_none(best.optimum);
  res.best_reachable = row_or_none(best.best_reachable);
  res.tie_fired = nb::bool_(best.tie_fired);
  nb::list path;
  for (const cost::GreedyStep& s : walk.path) {
    nb::handle row = rows[s.row];
    path.append(nb::make_tuple(entries[s.variable].name, row.attr("vector"), row.attr("added_cost"), row.attr("r"),
                               nb::float_(s.gain)));
  }
  res.greedy_path = path;
  res.greedy_endpoint = rows[walk.endpoint];
  const char* stop = walk.stop == cost::GreedyStop::TargetReached            ? "core.gavrosk.target_reached"
                     : walk.stop == cost::GreedyStop::NoAffordableAddition ? "core.gavrosk.no_affordable_addition"
                                                                             : "core.gavrosk.design_space_exhausted";
  res.greedy_stop = qb::tx(stop);
  res.greedy_tie_fired = nb::bool_(walk.tie_fired);
  res.identities = nb::list();
  nb::object out = result_record().to_py(res);

  // the identity rows: they report, they never raise
  nb::object idents = out.attr("identities");
  auto row = [&](const char* ident, nb::object label, bool inside) {
    idents.attr("append")(identity_row_record().to_py(IdentityRowData{nb::str(ident), label, nb::bool_(inside)}));
  };
  if (budget_mode && best.optimum) {
    bool unbeaten = true;
    for (std::size_t d = 0; d < n; ++d)
      if (cost::within(added[d], budget_le) && !(rel.order(*best.optimum, d) >= 0)) unbeaten = false;
    row("J1", qb::tx("core.gavrosk.optimum_unbeaten_over_candidates").attr("format")(n_designs), unbeaten);
  }
  {
    // the all-ones design (the first row) against the caller's root,
    // evaluated afresh by its own reliability
    nb::object fresh = root.attr("reliability")(nb::float_(T));
    const double value = qb::as_float(fresh, "the diagram's reliability(t)");
    row("J2", qb::tx("core.gavrosk.all_ones_design_the"), r[0] == value);
  }
  const bool mono = cost::monotone(rel, added, vars, index);
  const bool front_ok = cost::frontier_rises(rel, added, front);
  row("J4", qb::tx("core.gavrosk.monotone_increments_frontier_strictly"), mono && front_ok);
  if (budget_mode && best.optimum)
    row("J5", qb::tx("core.gavrosk.greedy_endpoint_cannot_beat"), rel.order(*best.optimum, walk.endpoint) >= 0);
  if (target_mode && best.optimum)
    row("J5", qb::tx("core.gavrosk.greedy_cost_cannot_undercut"), added[walk.endpoint] >= added[*best.optimum]);
  return out;
}

}  // namespace

NB_MODULE(gavrosk, m) {
  qb::init_module(m);
  nb::module_::import_("quorvel.core.prumel");
  qb::adopt_diagram_classes();
  nb::setattr(design_row_record().define(m), "__doc__", nb::str(gavrosk_docs::design_row_class));
  nb::setattr(identity_row_record().define(m), "__doc__", nb::str(gavrosk_docs::identity_row_class));
  nb::setattr(result_record().define(m), "__doc__", nb::str(gavrosk_docs::result_class));
  m.attr("CAP") = cost::kDesignCap;

  m.def("optimize_redundancy", &optimize_redundancy, "root"_a.none(), "mission"_a.none(), "mode"_a.none(),
        nb::kw_only(), "budget"_a.none() = nb::none(), "target"_a.none() = nb::none(),
        "variables"_a.none() = nb::none(), "fixed_groups"_a.none() = nb::none(),
        nb::sig(gavrosk_docs::optimize_sig), gavrosk_docs::optimize);
  m.def("_substitute", &substitute_entry, "node"_a.none(), "mapping"_a.none(), nb::sig(gavrosk_docs::substitute_sig),
        gavrosk_docs::substitute);
  m.def("_lex_key", &lex_key, "vec"_a.none(), nb::sig(gavrosk_docs::lex_key_sig), gavrosk_docs::lex_key);
}
