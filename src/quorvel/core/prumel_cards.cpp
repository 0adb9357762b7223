// The analysis cards of quorvel.core.prumel: reliability band, minimal cut
// sets, tornado of scale parameters, structure-function Monte Carlo check and
// importance measures.
//
// Every card but the tornado needs blocks forced to work or to fail. When the
// tree's structure is made of the module's own nodes (laws of the caller's
// own under its blocks are fine: they are called back), the forcing is done
// on the compiled tree only (a block's law node is swapped for a constant,
// and a standby group holding a forced unit takes the route a fresh compile
// would give it), so the caller's objects are never touched, and the
// evaluations run without the GIL when no law needs Python. Otherwise (a node
// class of the caller's own) the constant terminals are assigned to the
// blocks' real `model` attributes, one analysis of those blocks at a time,
// under a guard that puts the very same model objects back, in reverse
// order, on every exit. The tornado works on copies of the structure.
#include <algorithm>
#include <functional>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "bind/diagram.hpp"
#include "bind/law_params.hpp"
#include "bind/life_records.hpp"
#include "qcore/stack.hpp"
#include "qcore/diagram/horizon.hpp"
#include "qcore/diagram/standby.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/pymath.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;

namespace {

using prumel_bind::refuse;

constexpr double kZ95 = 1.959963984540054;
constexpr double kLeastNormal = std::numeric_limits<double>::min();
// Caps on caller-set sizes: the cut-set search costs up to 2**n structure
// evaluations; the Monte Carlo check one evaluation per replication; the
// cut-set listing grows with the combinations of template units.
constexpr long long kMaxCutElements = 20;
constexpr long long kMaxMcSims = 10'000'000;
constexpr long long kMaxListedCuts = 100'000;

const qb::DiagramClasses& K() { return qb::diagram_classes(); }

bool isa(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

const char* const kTooDeep = "maximum recursion depth exceeded while walking the diagram";

// The children of a group node, or an empty tuple when it has none.
nb::object kids_of(nb::handle node) {
  nb::object attr = nb::getattr(node, "children", nb::none());
  if (attr.is_none()) return nb::tuple();
  return qb::stable_items(attr, "children must be a list of nodes");
}

// f(child) for each child of a group node, in order; false from f stops.
template <class F>
void each_child(nb::handle node, F&& f) {
  nb::object kids = kids_of(node);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (!f(nb::handle(it[i]))) return;
}

void collect_standby(nb::handle node, std::vector<nb::object>& out, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().standby)) out.push_back(nb::borrow(node));
  if (isa(node, K().block) || isa(node, K().certain)) return;
  each_child(node, [&](nb::handle k) {
    collect_standby(k, out, depth + 1);
    return true;
  });
}

double logit(double x) {
  x = qcore::py::max(x, 1e-12);
  x = qcore::py::min(x, 1.0 - 1e-12);
  return std::log(x / (1.0 - x));
}

// The node objects that an analysis is changing for the time being (blocks
// whose model it swaps, standby groups whose caches it clears). A second
// analysis that would change any of them while the first runs, from another
// thread or from a law called back during the first, would read the first's
// forced states and compute garbage: it is refused with a RuntimeError. The
// set is only touched with the GIL held.
std::unordered_map<PyObject*, int>& busy_nodes() {
  static auto* busy = new std::unordered_map<PyObject*, int>();
  return *busy;
}

class TreeGuard {
 public:
  TreeGuard() = default;
  TreeGuard(const TreeGuard&) = delete;
  TreeGuard& operator=(const TreeGuard&) = delete;
  ~TreeGuard() { release(); }

  // Claims every object (duplicates are fine); refuses when another
  // analysis holds one of them.
  void claim(const std::vector<nb::handle>& objs) {
    auto& busy = busy_nodes();
    for (nb::handle o : objs)
      if (busy.count(o.ptr()) && !mine(o.ptr())) {
        release();
        nb::object text = qb::tx("core.prumel.diagram_in_use");
        PyErr_SetObject(PyExc_RuntimeError, text.ptr());
        throw nb::python_error();
      }
    for (nb::handle o : objs)
      if (!mine(o.ptr())) {
        ++busy[o.ptr()];
        held_.push_back(nb::borrow(o));
      }
  }
  void release() noexcept {
    auto& busy = busy_nodes();
    for (const nb::object& o : held_) {
      auto it = busy.find(o.ptr());
      if (it != busy.end() && --it->second <= 0) busy.erase(it);
    }
    held_.clear();
  }

 private:
  bool mine(PyObject* p) const {
    for (const nb::object& o : held_)
      if (o.ptr() == p) return true;
    return false;
  }
  std::vector<nb::object> held_;  // keeps each claimed object alive
};

}  // namespace

namespace {

// Blocks forced to constant reliabilities, on the compiled tree or on the
// caller's objects (see the file comment).
class Forcing {
 public:
  Forcing(nb::handle root, nb::list blocks, const char* name)
      : root_(nb::borrow(root)), blocks_(std::move(blocks)) {
    const std::size_t n = nb::len(blocks_);
    saved_.resize(n);
    forced_.assign(n, -1);
    nb::str label(name);
    certain_[0] = K().certain(0.0, label);
    certain_[1] = K().certain(1.0, label);
    std::vector<nb::object> groups;
    collect_standby(root, groups, 0);
    standby_ = std::move(groups);
    prepare_virtual();
    if (!c_) {
      // The caller's blocks will be forced: one analysis of them at a time.
      std::vector<nb::handle> objs;
      for (std::size_t j = 0; j < saved_.size(); ++j) objs.push_back(blocks_[j]);
      for (const auto& g : standby_) objs.push_back(g);
      guard_.claim(objs);
    }
  }
  Forcing(const Forcing&) = delete;
  Forcing& operator=(const Forcing&) = delete;
  ~Forcing() { release_all(); }

  bool is_virtual() const { return c_ != nullptr; }
  std::size_t size() const { return saved_.size(); }
  nb::handle block(std::size_t j) const { return blocks_[j]; }

  // Forces block j to the constant state (0 or 1).
  void force(std::size_t j, int state) {
    if (c_) {
      forced_[j] = state ? one_ : zero_;
      if (slots_[j].node >= 0) c_->tree.nodes[slots_[j].node].a = forced_[j];
      return;
    }
    nb::handle b = blocks_[j];
    if (!saved_[j].is_valid()) {
      saved_[j] = b.attr("model");
      order_.push_back(j);
    }
    nb::setattr(b, "model", certain_[state ? 1 : 0]);
  }

  // Puts block j's own model back.
  void release(std::size_t j) {
    if (c_) {
      forced_[j] = -1;
      if (slots_[j].node >= 0) c_->tree.nodes[slots_[j].node].a = slots_[j].law;
      return;
    }
    if (!saved_[j].is_valid()) return;
    nb::object model = std::move(saved_[j]);
    saved_[j] = nb::object();
    order_.erase(std::find(order_.begin(), order_.end(), j));
    nb::setattr(blocks_[j], "model", model);
  }

  // Every forced block back, the last forced first; also while an error is
  // on its way out (a failing assignment does not stop the others).
  void release_all() noexcept {
    if (c_) {
      for (std::size_t j = 0; j < forced_.size(); ++j)
        if (forced_[j] >= 0) release(j);
      return;
    }
    while (!order_.empty()) {
      std::size_t j = order_.back();
      order_.pop_back();
      nb::object model = std::move(saved_[j]);
      saved_[j] = nb::object();
      try {
        nb::setattr(blocks_[j], "model", model);
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("restoring a block's model");
      } catch (...) {
      }
    }
  }

  // The root's reliability at t in the current state; with unreliable, its
  // unreliability 1 - R(t) (Tree::unreliability). With sampled, the standby
  // groups that answered from their Monte Carlo lives are appended to it.
  double eval(double t, bool unreliable = false, std::vector<nb::object>* sampled = nullptr) {
    if (!c_)
      return unreliable ? prumel_bind::unreliability_of(root_, t, sampled, &unresolved_)
                        : prumel_bind::reliability_of(root_, t, sampled, &unresolved_);
    prepare_groups();
    bool quad = false;
    for (const auto& g : c_->tree.groups) quad = quad || (g.conv && !g.table);
    qb::QuadWarningsSilenced quiet(quad);
    dg::Tree& tree = c_->tree;
    for (auto& g : tree.groups) g.mc_answers = 0;
    auto run = [&] { return unreliable ? tree.point_unreliability(tree.root, t) : tree.point_reliability(t); };
    double r;
    if (tree.needs_python()) {
      r = run();  // laws of the caller's own are called back
    } else {
      nb::gil_scoped_release release;
      r = run();
    }
    keep_own_caches();
    prumel_bind::note_unresolved(*c_, unresolved_);
    if (sampled)
      for (std::size_t gi = 0; gi < tree.groups.size(); ++gi)
        if (tree.groups[gi].mc_answers > 0) sampled->push_back(c_->standby_nodes[gi]);
    return r;
  }

  // Birnbaum's importance of block j at t with every block's own law, by the
  // chain rule through the compiled tree (Tree::birnbaum); NaN where that
  // does not apply (no compiled tree, block j not compiled as a node, shared
  // parts or a standby group).
  double birnbaum(std::size_t j, double t) {
    if (c_ && slots_[j].node < 0 && forced_[j] < 0) return unit_birnbaum(j, t);
    if (!c_ || slots_[j].node < 0 || forced_[j] >= 0) return std::numeric_limits<double>::quiet_NaN();
    dg::Tree& tree = c_->tree;
    if (tree.needs_python()) return tree.birnbaum(slots_[j].node, t);
    nb::gil_scoped_release release;
    return tree.birnbaum(slots_[j].node, t);
  }

  // The same for block j that is a unit of a standby group
  // (Tree::unit_birnbaum), every block with its own law; NaN where that
  // does not apply.
  double unit_birnbaum(std::size_t j, double t) {
    dg::Tree& tree = c_->tree;
    for (std::size_t gi = 0; gi < units_.size(); ++gi)
      for (const auto& [b, u] : units_[gi]) {
        if (b != j) continue;
        prepare_groups();
        const int node = c_->standby_slots[gi];
        if (tree.needs_python()) return tree.unit_birnbaum(node, u, t);
        nb::gil_scoped_release release;
        return tree.unit_birnbaum(node, u, t);
      }
    return std::numeric_limits<double>::quiet_NaN();
  }

  // The reliability of one node of the tree (a block or group) with the own
  // laws; its standby caches are kept on the caller's groups.
  static double own(nb::handle node, double t) { return prumel_bind::reliability_of(node, t); }

  // Writes the standby caches that the unforced evaluations filled back to
  // the caller's groups, as an evaluation of the tree itself would.
  void publish() {
    if (!c_) return;
    for (std::size_t gi = 0; gi < own_.size(); ++gi) {
      auto& g = c_->tree.groups[gi];
      g.table = own_[gi].table;
      g.mc = own_[gi].mc;
      g.mc_witness = own_[gi].mc_witness;
      g.table_new = own_[gi].table_new;
      g.mc_new = own_[gi].mc_new;
      g.rest = own_[gi].rest;
      own_[gi].table_new = own_[gi].mc_new = false;
    }
    qb::publish_caches(*c_);
    for (std::size_t gi = 0; gi < own_.size(); ++gi) own_[gi].rest = c_->tree.groups[gi].rest;
  }

  // Clears the Monte Carlo lives of every standby group of the caller's tree
  // (so that a group holding a forced unit draws afresh for each state).
  void clear_lives() {
    for (const auto& g : standby_) nb::setattr(g, "_mc_lives", nb::none());
  }
  void clear_lives_quietly() noexcept {
    try {
      clear_lives();
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("clearing standby caches");
    } catch (...) {
    }
  }
  void reset_standby_quietly() noexcept {
    try {
      prumel_bind::reset_standby(root_);
    } catch (nb::python_error& e) {
      e.discard_as_unraisable("clearing standby caches");
    } catch (...) {
    }
  }
  bool has_standby() const { return !standby_.empty(); }
  // The standby groups whose laws held mass their densities do not account
  // for in any state evaluated so far (each may be listed several times).
  const std::vector<nb::object>& unresolved() const { return unresolved_; }

 private:
  struct Slot {
    int node = -1;  // the compiled block node, when the block was compiled as one
    int law = -1;   // its own law node
  };
  struct Own {
    std::vector<int> laws, draw;
    std::optional<double> exp_rate;
    bool conv = false;
    std::shared_ptr<const dg::StandbyTable> table;
    std::shared_ptr<const std::vector<double>> mc;
    bitgen* rng = nullptr;
    bool table_new = false, mc_new = false;
    dg::RestCurves rest;
    std::vector<std::shared_ptr<const dg::LawCurve>> mc_witness;
  };

  nb::object root_;
  nb::list blocks_;
  nb::object certain_[2];
  TreeGuard guard_;  // released after release_all() has run
  std::vector<nb::object> standby_;
  // on the caller's objects
  std::vector<nb::object> saved_;
  std::vector<std::size_t> order_;
  // on the compiled tree
  std::unique_ptr<qb::Compiled> c_;
  int one_ = -1, zero_ = -1;
  std::vector<int> forced_;
  std::vector<Slot> slots_;
  std::vector<std::vector<std::pair<std::size_t, std::size_t>>> units_;  // per group: (block, unit position)
  std::vector<Own> own_;
  std::vector<nb::object> unresolved_;

  // Whether every node of the tree's structure is one the compiled tree
  // evaluates itself: then forcing a block there is what forcing the
  // caller's block would give. A law of the caller's own under a block is
  // called back either way; a node of the caller's own class is not (it
  // reads the caller's blocks itself), nor is an error kept in its place.
  static bool structure_is_compiled(const dg::Tree& tree) {
    std::vector<int> stack{tree.root};
    std::vector<char> seen(tree.nodes.size(), 0);
    while (!stack.empty()) {
      const int i = stack.back();
      stack.pop_back();
      if (i < 0 || seen[static_cast<std::size_t>(i)]) continue;
      seen[static_cast<std::size_t>(i)] = 1;
      const dg::Node& nd = tree.nodes[static_cast<std::size_t>(i)];
      switch (nd.op) {
        case dg::Op::Foreign:
        case dg::Op::Error:
          return false;
        case dg::Op::Series:
        case dg::Op::Parallel:
        case dg::Op::KofN:
        case dg::Op::Pivot:
          for (int kid : nd.kids) stack.push_back(kid);
          break;
        default:
          break;
      }
    }
    return true;
  }

  void prepare_virtual() {
    auto c = qb::compile_diagram(root_);
    dg::Tree& tree = c->tree;
    if (!structure_is_compiled(tree)) return;
    for (const auto& g : tree.groups)
      if (g.exp_error || g.kinks_error) return;
    std::unordered_map<PyObject*, std::size_t> where;
    for (std::size_t j = 0; j < saved_.size(); ++j) where[blocks_[j].ptr()] = j;
    std::vector<Slot> slots(saved_.size());
    std::vector<char> found(saved_.size(), 0);
    for (std::size_t j = 0; j < saved_.size(); ++j) {
      int i = c->of(blocks_[j]);
      if (i >= 0 && tree.nodes[i].op == dg::Op::Block) {
        slots[j] = {i, tree.nodes[i].a};
        found[j] = 1;
      }
    }
    std::vector<std::vector<std::pair<std::size_t, std::size_t>>> units(tree.groups.size());
    for (std::size_t gi = 0; gi < tree.groups.size(); ++gi) {
      nb::object items = qb::stable_items(c->standby_nodes[gi].attr("children"), "children must be a list of blocks");
      Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
      if (static_cast<std::size_t>(n) != tree.groups[gi].laws.size()) return;
      PyObject** it = PySequence_Fast_ITEMS(items.ptr());
      for (Py_ssize_t u = 0; u < n; ++u) {
        auto w = where.find(it[u]);
        if (w == where.end()) continue;
        units[gi].emplace_back(w->second, static_cast<std::size_t>(u));
        found[w->second] = 1;
      }
    }
    for (char f : found)
      if (!f) return;
    dg::Node k;
    k.op = dg::Op::Const;
    k.r = 1.0;
    one_ = tree.add(k);
    k.r = 0.0;
    zero_ = tree.add(k);
    for (const auto& g : tree.groups)
      own_.push_back({g.laws, g.draw, g.exp_rate, g.conv, g.table, g.mc, g.rng, false, false, g.rest, g.mc_witness});
    slots_ = std::move(slots);
    units_ = std::move(units);
    c_ = std::move(c);
  }

  // Each group as a fresh compile of the current state would see it: its own
  // laws, routes and caches when no unit is forced; otherwise the forced
  // units' constants, the other units' exact route where they have one
  // (Tree::forced_chain) and, for the Monte Carlo route where they have none,
  // a generator for lives drawn afresh from the fixed seed.
  void prepare_groups() {
    dg::Tree& tree = c_->tree;
    for (std::size_t gi = 0; gi < tree.groups.size(); ++gi) {
      dg::StandbyGroup& g = tree.groups[gi];
      const Own& o = own_[gi];
      g.laws = o.laws;
      g.draw = o.draw;
      bool any = false;
      for (const auto& [j, u] : units_[gi])
        if (forced_[j] >= 0) {
          g.laws[u] = g.draw[u] = forced_[j];
          any = true;
        }
      if (!any) {
        g.exp_rate = o.exp_rate;
        g.conv = o.conv;
        g.table = o.table;
        g.mc = o.mc;
        g.mc_witness = o.mc_witness;
        g.rng = o.rng;
        g.rest = o.rest;
        continue;
      }
      g.rest = dg::RestCurves{};
      g.exp_rate.reset();
      g.conv = false;
      g.mc.reset();
      g.mc_witness.clear();
      g.rng = nullptr;
      bool all_const = true;
      for (int l : g.laws) all_const = all_const && l >= 0 && tree.nodes[l].op == dg::Op::Const;
      if (!all_const) {
        c_->generators.push_back(qb::default_rng(nb::int_(dg::kStandbySeed)));
        g.rng = reinterpret_cast<bitgen*>(c_->generators.back().state);
      }
    }
  }

  void keep_own_caches() {
    dg::Tree& tree = c_->tree;
    for (std::size_t gi = 0; gi < tree.groups.size(); ++gi) {
      dg::StandbyGroup& g = tree.groups[gi];
      bool any = false;
      for (const auto& [j, u] : units_[gi]) any = any || forced_[j] >= 0;
      if (any) {
        g.table_new = g.mc_new = false;
        continue;
      }
      Own& o = own_[gi];
      o.table_new = o.table_new || g.table_new;
      o.mc_new = o.mc_new || g.mc_new;
      g.table_new = g.mc_new = false;
      o.table = g.table;
      o.mc = g.mc;
      o.mc_witness = g.mc_witness;
      o.rest = g.rest;
    }
  }
};

// Blocks grouped by template, in order of first appearance: blocks sharing a
// template value form one group (with that value), any other block a group
// of its own (with no value). `set` decides which templates count: any value
// but None, or (truthy) only a non-empty one.
struct TemplateGroups {
  std::vector<std::vector<std::size_t>> members;
  std::vector<nb::object> tmpl;
};

TemplateGroups group_by_template(const nb::list& blocks, bool truthy) {
  TemplateGroups out;
  nb::dict index;
  const std::size_t n = nb::len(blocks);
  for (std::size_t j = 0; j < n; ++j) {
    nb::object tmpl = nb::getattr(blocks[j], "template", nb::none());
    bool set = truthy ? qb::truth(tmpl, "a block's template") : !tmpl.is_none();
    if (!set) {
      out.members.push_back({j});
      out.tmpl.push_back(nb::object());
      continue;
    }
    if (index.contains(tmpl)) {
      out.members[nb::cast<std::size_t>(index[tmpl])].push_back(j);
      continue;
    }
    index[tmpl] = nb::int_(out.members.size());
    out.members.push_back({j});
    out.tmpl.push_back(tmpl);
  }
  return out;
}

// Refuses a card that would print two different blocks (or groups) under
// one name: its rows or cut sets could not be told apart.
void refuse_duplicate_names(const std::vector<nb::object>& labels) {
  nb::dict seen;
  for (const nb::object& label : labels) {
    int has = PyDict_Contains(seen.ptr(), label.ptr());
    if (has < 0) {  // a name that cannot be hashed: compared one by one
      PyErr_Clear();
      for (const nb::object& other : labels)
        if (!other.is(label) && prumel_bind::same_name(other, label)) refuse("core.prumel.duplicate_block_names", {label});
      continue;
    }
    if (has) refuse("core.prumel.duplicate_block_names", {label});
    seen[label] = nb::none();
  }
}

void refuse_duplicate_block_names(const nb::list& blocks) {
  std::vector<nb::object> names;
  for (nb::handle b : blocks) names.push_back(b.attr("name"));
  refuse_duplicate_names(names);
}

// ---- reliability band ----

nb::object system_band(nb::handle root, nb::handle t_in) {
  const double t = prumel_bind::mission_of(t_in, "t");
  nb::list blocks = prumel_bind::walk_blocks(root);
  Forcing f(root, blocks, "forced");
  double r0 = f.eval(t);
  f.publish();
  // fit groups: a template shared by several blocks is one fit
  TemplateGroups tg = group_by_template(blocks, true);
  const auto& groups = tg.members;
  const auto& keys = tg.tmpl;
  bool any_band = false;
  {
    // the fits that may be listed, each under the name it would print
    std::vector<nb::object> labels;
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      nb::handle b = blocks[groups[gi][0]];
      if (nb::getattr(b, "r_band_fn", nb::none()).is_none()) continue;
      labels.push_back(keys[gi].is_valid() && groups[gi].size() > 1 ? keys[gi] : nb::object(b.attr("name")));
    }
    refuse_duplicate_names(labels);
    any_band = !labels.empty();
  }
  double v = 0.0;
  bool forced_any = false;
  qcore::InterruptCheck check(1);
  nb::list contributors;
  try {
    for (std::size_t gi = 0; gi < groups.size(); ++gi) {
      nb::handle b = blocks[groups[gi][0]];
      nb::object fn = b.attr("r_band_fn");
      if (fn.is_none()) continue;
      if (!PyCallable_Check(fn.ptr())) {
        nb::object text = nb::str("block {!r}: r_band_fn must be a callable giving the band (lo, hi) at an age, "
                                  "or None, not {}").format(b.attr("name"), nb::str(nb::type_name(fn.type())));
        PyErr_SetObject(PyExc_TypeError, text.ptr());
        throw nb::python_error();
      }
      nb::object what = nb::str("the band that r_band_fn of block {!r} returns").format(b.attr("name"));
      auto [lo_o, hi_o] = prumel_bind::unpack_pair(fn(nb::float_(t)), what, "(lo, hi)");
      double lo = qb::to_real(lo_o, "the low end of a block's band"), hi = qb::to_real(hi_o, "the high end of a block's band");
      double r = Forcing::own(b, t);
      if (!(0.0 < r && r < 1.0 && lo < hi)) continue;
      double s = (logit(hi) - logit(lo)) / (2.0 * kZ95);
      double sd = (s * r) * (1.0 - r);
      double birnbaum = 0.0;
      for (std::size_t j : groups[gi]) {
        check.poll();
        forced_any = true;
        double up, down;
        try {
          // a group holding a forced unit draws its lives afresh for each state
          f.clear_lives();
          f.force(j, 1);
          up = f.eval(t);
          f.clear_lives();
          f.force(j, 0);
          down = f.eval(t);
        } catch (...) {
          f.release_all();
          f.reset_standby_quietly();
          throw;
        }
        f.release(j);
        prumel_bind::reset_standby(root);
        birnbaum += up - down;
      }
      v += (birnbaum * sd) * (birnbaum * sd);
      if (keys[gi].is_valid() && groups[gi].size() > 1)
        contributors.append(qb::tx("core.prumel.one_fit_shared_by").attr("format")(keys[gi], groups[gi].size()));
      else
        contributors.append(b.attr("name"));
    }
  } catch (...) {
    if (forced_any) f.reset_standby_quietly();
    throw;
  }
  nb::object band_cls = nb::module_::import_("quorvel.core._prumel_band").attr("SystemBand");
  nb::list warnings;
  // no fit's band took part: the band is the point itself, and says why
  if (contributors.size() == 0)
    warnings.append(any_band ? qb::tx("core.prumel.band_fits_do_not_vary").attr("format")(nb::float_(t))
                             : qb::tx("core.prumel.band_without_fits"));
  if (v <= 0.0 || !(0.0 < r0 && r0 < 1.0)) return band_cls(r0, r0, contributors, warnings);
  double s_sys = std::sqrt(v) / (r0 * (1.0 - r0));
  double l0 = std::log(r0 / (1.0 - r0));
  double lower = 1.0 / (1.0 + std::exp(-(l0 - kZ95 * s_sys)));
  double upper = 1.0 / (1.0 + std::exp(-(l0 + kZ95 * s_sys)));
  return band_cls(lower, upper, contributors, warnings);
}

// ---- minimal cut sets ----

bool has_standby(nb::handle node, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().standby)) return true;
  if (isa(node, K().block) || isa(node, K().certain)) return false;
  bool found = false;
  each_child(node, [&](nb::handle k) {
    found = has_standby(k, depth + 1);
    return !found;
  });
  return found;
}

// Whether the diagram is coherent by its shape: series, parallel, k-out-of-n
// and standby groups over blocks and constants, in which a block failed never
// lowers the system's unreliability and one made perfect never raises it. A
// pivot's branches may be any two diagrams (and a node of the caller's own
// class anything), so a tree holding one is not taken as coherent.
bool coherent(nb::handle node, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().block) || isa(node, K().certain)) return true;
  if (!isa(node, K().series) && !isa(node, K().parallel) && !isa(node, K().kofn) && !isa(node, K().standby))
    return false;
  bool all = true;
  each_child(node, [&](nb::handle k) {
    all = coherent(k, depth + 1);
    return all;
  });
  return all;
}

void fill_k(nb::handle node, nb::dict& k_of, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().kofn)) {
    nb::handle first;
    each_child(node, [&](nb::handle k) {
      if (isa(k, K().block)) first = k;
      return !first.is_valid();
    });
    if (first.is_valid()) {
      nb::object tmpl = first.attr("template");
      if (!tmpl.is_none()) k_of[tmpl] = node.attr("k");
    }
  }
  if (isa(node, K().block) || isa(node, K().certain)) return;
  each_child(node, [&](nb::handle k) {
    fill_k(k, k_of, depth + 1);
    return true;
  });
}

long long as_index(nb::handle h) {
  nb::object i = nb::steal(PyNumber_Index(h.ptr()));
  if (!i.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
  if (overflow) throw qcore::OverflowError("Python int too large to convert to C ssize_t");
  return v;
}

// Binomial coefficient, saturating at limit + 1.
long long choose_capped(long long n, long long k, long long limit) {
  if (k < 0 || k > n) return 0;
  k = std::min(k, n - k);
  long double c = 1;
  for (long long i = 1; i <= k; ++i) {
    c = c * static_cast<long double>(n - k + i) / static_cast<long double>(i);
    if (c > static_cast<long double>(limit)) return limit + 1;
  }
  return static_cast<long long>(std::llround(static_cast<double>(c)));
}

[[noreturn]] void too_many_cuts() { refuse("core.prumel.too_many_cut_sets", {nb::int_(kMaxListedCuts)}); }

nb::list sorted_list(nb::list l) {
  l.attr("sort")();
  return l;
}

nb::object minimal_cut_sets(nb::handle root, nb::handle max_in) {
  long long max_blocks = qb::to_int(max_in, "max_blocks");
  nb::list blocks = prumel_bind::walk_blocks(root);
  // the cut sets list names sorted as texts
  for (nb::handle b : blocks) {
    nb::object name = b.attr("name");
    if (!PyUnicode_Check(name.ptr()))
      throw qcore::TypeError(std::string("a block's name must be a str for its cut sets to be listed, not ") +
                             nb::type_name(name.type()).c_str());
  }
  refuse_duplicate_block_names(blocks);
  // 1. elements: a block without template alone, a template's units together
  struct Element {
    std::vector<std::size_t> units;
    nb::object tmpl;  // invalid for a block without template
    std::vector<nb::list> options;
  };
  std::vector<Element> elems;
  {
    TemplateGroups tg = group_by_template(blocks, false);
    for (std::size_t gi = 0; gi < tg.members.size(); ++gi) elems.push_back({tg.members[gi], tg.tmpl[gi], {}});
  }
  // 2. the k of each template's k-out-of-n group
  nb::dict k_of;
  fill_k(root, k_of, 0);
  // 3. the ways each template group can fail: any `need` of its units
  for (Element& e : elems) {
    if (!e.tmpl.is_valid()) continue;
    const long long u = static_cast<long long>(e.units.size());
    nb::object k = k_of.contains(e.tmpl) ? nb::object(k_of[e.tmpl]) : nb::object(nb::int_(u));
    long long need = as_index(nb::int_(u) - k + nb::int_(1));
    // more units needed than the template has: the group cannot stand
    if (need < 0) refuse("core.prumel.k_of_n_group", {e.tmpl, k, nb::int_(u)});
    if (choose_capped(u, need, kMaxListedCuts) > kMaxListedCuts) too_many_cuts();
    if (need > u) continue;
    std::vector<long long> pick(static_cast<std::size_t>(need));
    for (long long i = 0; i < need; ++i) pick[static_cast<std::size_t>(i)] = i;
    while (true) {
      nb::list names;
      for (long long p : pick) names.append(blocks[e.units[static_cast<std::size_t>(p)]].attr("name"));
      e.options.push_back(sorted_list(names));
      long long i = need - 1;
      while (i >= 0 && pick[static_cast<std::size_t>(i)] == u - need + i) --i;
      if (i < 0) break;
      ++pick[static_cast<std::size_t>(i)];
      for (long long q = i + 1; q < need; ++q) pick[static_cast<std::size_t>(q)] = pick[static_cast<std::size_t>(q - 1)] + 1;
    }
  }
  // 4. the cap: the empty answer says that it was not searched
  nb::object cut_sets = nb::module_::import_("quorvel.core._prumel_cuts").attr("CutSets");
  const long long n = static_cast<long long>(elems.size());
  if (n > max_blocks) {
    nb::list warnings;
    warnings.append(qb::tx("core.prumel.cut_sets_not_searched").attr("format")(nb::int_(n), max_in));
    return cut_sets(nb::list(), warnings);
  }
  // a generous max_blocks is fine on a small tree; only a search that would
  // really run over more elements than the cap is refused
  if (n > kMaxCutElements) refuse("core.prumel.cut_search_too_large", {nb::int_(kMaxCutElements)});
  // 5. structure function and 6. search by ascending size
  Forcing f(root, blocks, "forced");
  qcore::InterruptCheck check(16);
  auto sys_up = [&](std::uint64_t failed) {
    double r;
    try {
      for (long long i = 0; i < n; ++i)
        for (std::size_t j : elems[static_cast<std::size_t>(i)].units) f.force(j, (failed >> i) & 1u ? 0 : 1);
      r = f.eval(1.0);
    } catch (...) {
      f.release_all();
      throw;
    }
    f.release_all();
    return r > 0.5;
  };
  std::vector<std::uint64_t> cuts;
  for (long long size = 1; size <= n; ++size) {
    std::vector<long long> pick(static_cast<std::size_t>(size));
    for (long long i = 0; i < size; ++i) pick[static_cast<std::size_t>(i)] = i;
    while (true) {
      check.poll();
      std::uint64_t s = 0;
      for (long long p : pick) s |= std::uint64_t{1} << p;
      bool covered = false;
      for (std::uint64_t c : cuts) covered = covered || (c & ~s) == 0;
      if (!covered && !sys_up(s)) cuts.push_back(s);
      long long i = size - 1;
      while (i >= 0 && pick[static_cast<std::size_t>(i)] == n - size + i) --i;
      if (i < 0) break;
      ++pick[static_cast<std::size_t>(i)];
      for (long long q = i + 1; q < size; ++q) pick[static_cast<std::size_t>(q)] = pick[static_cast<std::size_t>(q - 1)] + 1;
    }
  }
  // 7. expansion of template elements into unit names
  nb::list out;
  long long listed = 0;
  for (std::uint64_t cut : cuts) {
    std::vector<std::vector<nb::list>> choices;
    long long count = 1;
    for (long long i = 0; i < n; ++i) {
      if (!((cut >> i) & 1u)) continue;
      const Element& e = elems[static_cast<std::size_t>(i)];
      if (e.tmpl.is_valid()) {
        choices.push_back(e.options);
      } else {
        nb::list one;
        one.append(blocks[e.units[0]].attr("name"));
        choices.push_back({one});
      }
      count = choices.back().empty() ? 0 : std::min(count * static_cast<long long>(choices.back().size()), kMaxListedCuts + 1);
    }
    listed += count;
    if (listed > kMaxListedCuts) too_many_cuts();
    if (count == 0) continue;
    std::vector<std::size_t> at(choices.size(), 0);
    while (true) {
      check.poll();
      nb::list names;
      for (std::size_t c = 0; c < choices.size(); ++c)
        for (nb::handle name : choices[c][at[c]]) names.append(name);
      out.append(sorted_list(names));
      std::size_t c = choices.size();
      while (c > 0) {
        --c;
        if (++at[c] < choices[c].size()) break;
        at[c] = 0;
        if (c == 0) {
          c = choices.size() + 1;
          break;
        }
      }
      if (c == choices.size() + 1 || choices.empty()) break;
    }
  }
  return cut_sets(out);
}

// ---- importance ----

// The standby groups among `groups`, each once in the order met, by name,
// comma-separated.
nb::str group_names(const std::vector<nb::object>& groups) {
  std::vector<PyObject*> seen;
  std::string names;
  for (const nb::object& g : groups) {
    if (std::find(seen.begin(), seen.end(), g.ptr()) != seen.end()) continue;
    seen.push_back(g.ptr());
    if (!names.empty()) names += ", ";
    names += nb::cast<std::string>(nb::str(nb::getattr(g, "name", nb::str("standby"))));
  }
  return nb::str(names.c_str());
}

// The caution of a row whose numbers came from sampling: the block's name
// and the standby groups that answered from their Monte Carlo lives.
nb::object sampled_line(nb::handle block, const std::vector<nb::object>& groups) {
  return qb::tx("core.prumel.importance_sampled").attr("format")(block.attr("name"), group_names(groups));
}

// x / y, a worth of a coherent system (ordered, 0 < y <= x in exact
// arithmetic): where y is above one half it is 1 + (ry - rx) / y from the
// reliabilities rx = 1 - x and ry = 1 - y, asked for as such (near 1, x / y
// of two unreliabilities each rounded near 1 lies a few units of the last
// place either side of 1; the difference of the small reliabilities keeps
// its digits). Where the roundings still put the ratio below 1, it is 1:
// its bound, which is also its value to the precision of the inputs. A
// system not known to be coherent (ordered false) gets x / y as it is.
double worth(double x, double y, bool ordered, const std::function<double()>& rx, const std::function<double()>& ry) {
  if (!ordered) return x / y;
  const double ratio = y > 0.5 ? 1.0 + (ry() - rx()) / y : x / y;
  return ratio >= 1.0 ? ratio : 1.0;
}

nb::object importance(nb::handle root, nb::handle mission_in) {
  // as evaluate refuses it: every measure compares reliabilities at the mission
  const double mission = prumel_bind::mission_of(mission_in, "mission");
  nb::list blocks = prumel_bind::walk_blocks(root);
  refuse_duplicate_block_names(blocks);
  const std::size_t n = nb::len(blocks);
  Forcing f(root, blocks, "forced");
  // RAW and RRW divide unreliabilities: formed as such, not as 1 - R, so that
  // a system that almost never fails keeps their digits. A standby group
  // with no exact route in a state compared answers from its Monte Carlo
  // lives: the rows it enters are marked as sampled.
  std::vector<nb::object> sampled_sys;
  const double q_sys = f.eval(mission, true, &sampled_sys);
  f.publish();
  // RAW divides by Q: below the least normal double (0 included) it has no
  // value, whether the system cannot fail or the mission is too short to
  // tell; from there on every RAW (at most 1 / Q) and RRW is a finite number
  if (!(q_sys >= kLeastNormal)) {
    // a group that answered from its lives, none of which ended by the
    // mission: the system's unreliability is not known to be 0, only below
    // the sample's resolution
    if (!sampled_sys.empty())
      refuse("core.prumel.importance_sampled_no_failure", {group_names(sampled_sys), nb::float_(mission)});
    refuse("core.prumel.importance_system_cannot_fail", {nb::float_(mission)});
  }
  // RAW >= 1, RRW >= 1 and Birnbaum >= 0 hold for a coherent system
  const bool ordered = coherent(root, 0);
  // the system's reliability, asked for only where a worth needs it
  double r_sys_value = std::numeric_limits<double>::quiet_NaN();
  auto r_sys = [&] {
    if (std::isnan(r_sys_value)) r_sys_value = f.eval(mission, false);
    return r_sys_value;
  };
  nb::list rows, warnings;
  qcore::InterruptCheck check(1);
  const double inf = std::numeric_limits<double>::infinity();
  for (std::size_t j = 0; j < n; ++j) {
    check.poll();
    double r1, r0, q1, q0;
    std::vector<nb::object> sampled = sampled_sys;
    try {
      f.force(j, 1);
      f.clear_lives();
      r1 = f.eval(mission, false, &sampled);
      q1 = f.eval(mission, true, &sampled);
      f.force(j, 0);
      f.clear_lives();
      r0 = f.eval(mission, false, &sampled);
      q0 = f.eval(mission, true, &sampled);
    } catch (...) {
      f.release_all();
      f.clear_lives_quietly();
      throw;
    }
    f.release(j);
    f.clear_lives();
    // RAW = Q0 / Q >= 1 and RRW = Q / Q1 >= 1 (a block failed never lowers
    // the system's unreliability, one made perfect never raises it)
    const double raw = worth(q0, q_sys, ordered, [&] { return r0; }, r_sys);
    // the block's perfection makes the system perfect (to the doubles): RRW's
    // limit; an unreliability left below the normal doubles but above 0 has
    // lost its digits, so the ratio would be a number without meaning
    if (q1 > 0.0 && q1 < kLeastNormal)
      refuse("core.prumel.importance_perfect_block_underflows", {blocks[j].attr("name"), nb::float_(mission)});
    const double rrw = q1 >= kLeastNormal ? worth(q_sys, q1, ordered, r_sys, [&] { return r1; }) : inf;
    // Birnbaum's R1 - R0 equals Q0 - Q1; where the failed block leaves the
    // system unlikely to fail, the unreliabilities hold its digits (R1 - R0
    // of two numbers near 1 would read 0 for a difference of 1e-21)
    // of a tree without shared parts or standby groups, by the chain rule,
    // which keeps the digits of an importance far below Q (a 1e-18 of a
    // sensor pair beside a 1e-3 block came out 8 % high from Q0 - Q1)
    // (in a coherent system never below 0: where the roundings of the two
    // states put it there, its bound)
    const double chained = f.birnbaum(j, mission);
    const double difference = !std::isnan(chained) ? chained : q0 <= 0.5 ? q0 - q1 : r1 - r0;
    const double birnbaum = difference >= 0.0 || !ordered ? difference : 0.0;
    nb::handle b = blocks[j];
    rows.append(nb::make_tuple(b.attr("name"), b.attr("source"), birnbaum, raw, rrw));
    if (!sampled.empty()) {
      warnings.append(sampled_line(b, sampled));
      // an RRW of inf from a sample that saw no failure with the block
      // perfect: not a system made perfect
      if (q1 == 0.0)
        warnings.append(qb::tx("core.prumel.importance_sampled_rrw")
                            .attr("format")(b.attr("name"), group_names(sampled), nb::float_(mission)));
    }
  }
  for (const nb::object& line : prumel_bind::unresolved_lines(f.unresolved())) warnings.append(line);
  nb::object key = nb::module_::import_("operator").attr("itemgetter")(2);
  rows.attr("sort")("key"_a = key, "reverse"_a = true);
  nb::object cls = nb::module_::import_("quorvel.core._prumel_importance").attr("ImportanceRows");
  return cls(rows, warnings);
}

// ---- Monte Carlo check ----

// A seed that numpy's default_rng reads as the caller means it: None, an
// integer >= 0 (not a bool), or numpy's own Generator, BitGenerator or
// SeedSequence.
void check_seed(nb::handle seed) {
  if (seed.is_none()) return;
  if (qb::is_int(seed)) {
    const int negative = PyObject_RichCompareBool(seed.ptr(), nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) refuse("core.prumel.mc_seed_negative", {seed});
    return;
  }
  nb::module_ random = nb::module_::import_("numpy.random");
  for (const char* cls : {"Generator", "BitGenerator", "SeedSequence"})
    if (isa(seed, random.attr(cls))) return;
  throw qcore::TypeError(std::string("seed must be an integer >= 0, a numpy Generator or None, not ") +
                         nb::type_name(seed.type()).c_str());
}

nb::object mc_check(nb::handle root, nb::handle mission_in, nb::handle sims_in, nb::handle seed) {
  // as evaluate refuses it: the check stands beside evaluate's answer there
  const double mission = prumel_bind::mission_of(mission_in, "mission");
  long long sims = qb::to_int(sims_in, "sims");
  if (sims < 1 || sims > kMaxMcSims) refuse("core.prumel.mc_sims_out_of_range", {nb::int_(kMaxMcSims)});
  check_seed(seed);
  nb::list blocks = prumel_bind::walk_blocks(root);
  const std::size_t n = nb::len(blocks);
  qb::Generator gen = qb::default_rng(seed);
  nb::dict units = prumel_bind::unit_groups(root);
  // per-block probability; a standby group's units share its first unit's draw
  std::vector<double> r(n);
  std::vector<std::size_t> leader(n);
  nb::dict first_of_group;
  for (std::size_t j = 0; j < n; ++j) {
    nb::int_ key(reinterpret_cast<std::intptr_t>(blocks[j].ptr()));
    leader[j] = j;
    if (units.contains(key)) {
      nb::object g = units[key];
      nb::int_ gkey(reinterpret_cast<std::intptr_t>(g.ptr()));
      if (first_of_group.contains(gkey))
        leader[j] = nb::cast<std::size_t>(first_of_group[gkey]);
      else
        first_of_group[gkey] = nb::int_(j);
      r[j] = Forcing::own(g, mission);
    } else {
      r[j] = Forcing::own(blocks[j], mission);
    }
  }
  Forcing f(root, blocks, "mc");
  // a Generator passed as the seed is the caller's: hold its lock while drawing
  std::optional<qb::detail::HeldBitGenerator> held;
  if (gen.owner.is(seed)) held.emplace(gen);
  long long up = 0;
  try {
    qcore::Rng rng = gen.rng();
    qcore::InterruptCheck check;
    std::vector<int> state(n);
    for (long long i = 0; i < sims; ++i) {
      check.poll();
      for (std::size_t j = 0; j < n; ++j) state[j] = rng.random() < r[j] ? 1 : 0;
      for (std::size_t j = 0; j < n; ++j) f.force(j, state[leader[j]]);
      if (f.eval(1.0) > 0.5) ++up;
    }
  } catch (...) {
    f.release_all();
    if (held) held->restore_and_release();
    throw;
  }
  f.release_all();
  if (held) held->release();
  double p = static_cast<double>(up) / static_cast<double>(sims);
  double hw = kZ95 * std::sqrt(std::max(p * (1.0 - p), 1e-12) / static_cast<double>(sims));
  return nb::make_tuple(p, hw);
}

// ---- tornado ----

// The system MTBF: the trapezoid rule on 1,500 ages up to a horizon doubled
// from hint (at least 1 h) while R > 1e-6, at most to hint * 1e6, where that
// resolves the curve; else the curve's own integral (dg::mean_life).
double quick_mtbf(nb::handle root, double hint) {
  auto c = qb::compile_diagram(root);
  return qb::run_diagram(*c, [&] {
    qcore::InterruptCheck check(8);
    return dg::mean_life(c->tree, hint < 1.0 ? 1.0 : hint, hint * 1e6, 1500, check).value;
  });
}

// Only a text names a kind (an array's comparison has no single answer).
bool kind_is(nb::handle kind, const char* name) { return PyUnicode_Check(kind.ptr()) && kind.equal(nb::str(name)); }

nb::object scaled(nb::handle law, nb::handle kind, double mult) {
  const char* key = nullptr;
  if (kind_is(kind, "exponential"))
    key = "lambda";
  else if (kind_is(kind, "lognormal"))
    key = "mu";
  else if (kind_is(kind, "weibull") || kind_is(kind, "lindhove"))
    key = "eta";
  else if (kind_is(kind, "gamma"))
    key = "theta";
  if (!key) return nb::none();
  nb::dict params =
      nb::borrow<nb::dict>(nb::handle((PyObject*)&PyDict_Type)(qb::checked_params(law, kind, "estimate.durnop.")));
  // the law as given is refused as its own evaluation refuses it, before a
  // scaled copy could name a value the caller never gave
  qb::durnop_view(law).check_domain();
  nb::object old = params[key];
  nb::float_ m(mult);
  nb::object value;
  if (kind_is(kind, "exponential"))
    value = old / m;
  else if (kind_is(kind, "lognormal"))
    value = old + nb::module_::import_("math").attr("log")(m);
  else
    value = old * m;
  params[key] = value;
  nb::object shape = nb::getattr(law, "shape", nb::float_(1.0));
  return prumel_bind::durnop_class()("kind"_a = kind, "params"_a = params, "shape"_a = shape);
}

// A copy of the tree's structure in which some blocks carry another law:
// group nodes on the way to a changed block are shallow copies with new
// children, changed blocks are copies with the law set, everything else is
// the caller's own object, shared and untouched (a copied standby group finds
// its caches stale by their key and rebuilds them on the copy). A node
// object met twice is copied once. A node of a class other than the
// module's own cannot be rebuilt: no copy (nullopt).
class Shadow {
 public:
  Shadow(const std::vector<nb::handle>& blocks, nb::handle law)
      : law_(nb::borrow(law)), copy_(nb::module_::import_("copy").attr("copy")) {
    for (nb::handle b : blocks) targets_.insert(b.ptr());
  }

  std::optional<nb::object> of(nb::handle root) {
    try {
      return build(root, 0);
    } catch (const Unknown&) {
      return std::nullopt;
    }
  }

 private:
  struct Unknown {};
  nb::object law_, copy_;
  std::unordered_set<PyObject*> targets_;
  std::unordered_map<PyObject*, nb::object> memo_;

  nb::object build(nb::handle node, int depth) {
    qb::WalkStep step(node, depth, kTooDeep);
    auto hit = memo_.find(node.ptr());
    if (hit != memo_.end()) return hit->second;
    nb::object out = rebuild(node, depth);
    memo_.emplace(node.ptr(), out);
    return out;
  }

  nb::object rebuild(nb::handle node, int depth) {
    const auto& k = K();
    nb::handle type = node.type();
    if (type.is(k.certain)) return nb::borrow(node);
    if (type.is(k.block)) {
      if (!targets_.count(node.ptr())) return nb::borrow(node);
      nb::object c = copy_(node);
      nb::setattr(c, "model", law_);
      return c;
    }
    if (type.is(k.pivot)) {
      nb::object parts[3];
      bool changed = false;
      const char* names[3] = {"pivot", "upper", "lower"};
      for (int i = 0; i < 3; ++i) {
        nb::object part = node.attr(names[i]);
        parts[i] = build(part, depth + 1);
        changed = changed || !parts[i].is(part);
      }
      if (!changed) return nb::borrow(node);
      nb::object c = copy_(node);
      for (int i = 0; i < 3; ++i) nb::setattr(c, names[i], parts[i]);
      return c;
    }
    if (type.is(k.series) || type.is(k.parallel) || type.is(k.kofn) || type.is(k.standby)) {
      nb::object kids = kids_of(node);
      const Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
      PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
      nb::list rebuilt;
      bool changed = false;
      for (Py_ssize_t i = 0; i < n; ++i) {
        nb::object kid = build(it[i], depth + 1);
        changed = changed || !kid.is(nb::handle(it[i]));
        rebuilt.append(kid);
      }
      if (!changed) return nb::borrow(node);
      nb::object c = copy_(node);
      nb::setattr(c, "children", rebuilt);
      return c;
    }
    throw Unknown{};
  }
};

nb::list tornado(nb::handle root, nb::handle mission, nb::handle base_in, nb::handle factor_in) {
  // The mission does not enter the rows, but it names the evaluation whose
  // MTBF the caller passes: it is checked as evaluate checks it.
  (void)prumel_bind::mission_of(mission, "mission");
  double base = qb::to_real(base_in, "base_mtbf");
  double factor = qb::to_real(factor_in, "factor");
  if (!(-1.0 < factor && factor < 1.0)) refuse("core.prumel.tornado_factor_out_of_range", {});
  if (!std::isfinite(base)) refuse("core.prumel.base_mtbf_not_finite", {});
  nb::list blocks = prumel_bind::walk_blocks(root);
  const std::size_t n = nb::len(blocks);
  TemplateGroups tg = group_by_template(blocks, false);
  const auto& groups = tg.members;
  std::vector<nb::object> labels;
  for (std::size_t gi = 0; gi < groups.size(); ++gi)
    labels.push_back(tg.tmpl[gi].is_valid() ? tg.tmpl[gi] : nb::object(blocks[groups[gi][0]].attr("name")));
  refuse_duplicate_names(labels);
  // A tree of the module's own node classes is analysed on copies that carry
  // the scaled laws, so the caller's blocks and standby caches are never
  // touched. Otherwise (a node class of the caller's own, which reads the
  // caller's blocks itself) the scaled laws are set on the caller's blocks
  // for a moment, one analysis of them at a time, and put back on every exit.
  TreeGuard guard;
  bool guarded = false;
  auto on_callers_blocks = [&](const std::vector<std::size_t>& members, nb::handle law) {
    if (!guarded) {
      std::vector<nb::object> groups_found;
      collect_standby(root, groups_found, 0);
      std::vector<nb::handle> objs;
      for (std::size_t j = 0; j < n; ++j) objs.push_back(blocks[j]);
      for (const auto& g : groups_found) objs.push_back(g);
      guard.claim(objs);
      guarded = true;
    }
    std::vector<nb::object> saved;
    for (std::size_t j = 0; j < n; ++j) saved.push_back(blocks[j].attr("model"));
    auto restore = [&]() {
      for (std::size_t j = 0; j < n; ++j) nb::setattr(blocks[j], "model", saved[j]);
      prumel_bind::reset_standby(root);
    };
    double mtbf;
    try {
      for (std::size_t j : members) nb::setattr(blocks[j], "model", law);
      prumel_bind::reset_standby(root);
      mtbf = quick_mtbf(root, base);
    } catch (...) {
      try {
        restore();
      } catch (nb::python_error& e) {
        e.discard_as_unraisable("restoring block models");
      } catch (...) {
      }
      throw;
    }
    restore();
    return mtbf;
  };
  auto mtbf_with = [&](const std::vector<std::size_t>& members, nb::handle law) {
    std::vector<nb::handle> changed;
    for (std::size_t j : members) changed.push_back(blocks[j]);
    Shadow shadow(changed, law);
    if (std::optional<nb::object> copy = shadow.of(root)) return quick_mtbf(*copy, base);
    return on_callers_blocks(members, law);
  };
  nb::list rows;
  std::vector<double> swings;
  for (std::size_t gi = 0; gi < groups.size(); ++gi) {
    nb::object law = blocks[groups[gi][0]].attr("model");
    nb::object kind = nb::getattr(law, "kind", nb::none());
    if (kind.is_none() || kind_is(kind, "nonconst")) continue;
    nb::object high = scaled(law, kind, 1.0 + factor);
    if (high.is_none()) continue;
    nb::object low = scaled(law, kind, 1.0 - factor);
    const double hi_mtbf = mtbf_with(groups[gi], high);
    const double lo_mtbf = mtbf_with(groups[gi], low);
    nb::object label = labels[gi];
    if (groups[gi].size() > 1) label = qb::tx("core.prumel.label_units").attr("format")(label, groups[gi].size());
    rows.append(nb::make_tuple(label, lo_mtbf - base, hi_mtbf - base));
    swings.push_back(std::fabs((hi_mtbf - base) - (lo_mtbf - base)));
  }
  std::vector<std::size_t> order(swings.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // largest swing first; equal swings (and NaN ones, which compare with
  // nothing) keep the group order
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return swings[a] > swings[b]; });
  nb::list out;
  for (std::size_t i : order) out.append(rows[i]);
  return out;
}

void skipped(nb::handle node, nb::list& out, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  auto add = [&](nb::handle name) {
    int has = PySequence_Contains(out.ptr(), name.ptr());
    if (has < 0) throw nb::python_error();
    if (!has) out.append(name);
  };
  auto nonconst = [](nb::handle block) {
    nb::object kind = nb::getattr(block.attr("model"), "kind", nb::none());
    return !kind.is_none() && kind_is(kind, "nonconst");
  };
  if (isa(node, K().block)) {
    if (!nonconst(node)) return;
    nb::object tmpl = nb::getattr(node, "template", nb::none());
    add(qb::truth(tmpl) ? nb::handle(tmpl) : nb::handle(node.attr("name")));
    return;
  }
  if (isa(node, K().standby)) {
    for (nb::handle u : prumel_bind::walk_blocks(node))
      if (nonconst(u)) {
        add(node.attr("name"));
        break;
      }
    return;
  }
  if (isa(node, K().certain)) return;
  each_child(node, [&](nb::handle k) {
    skipped(k, out, depth + 1);
    return true;
  });
}

}  // namespace

namespace prumel_bind {

void register_cards(nb::module_& m) {
  m.def("system_band", qb::record_first("root", prumel_bind::kNode, &system_band), "root"_a, "t"_a,
        nb::sig("def system_band(root: " QV_NODE ", t: float) -> tuple[float, float, list[str]]"),
        "Two-sided 95 % band on the system reliability from the blocks' fitted bands.\n\n"
        "First order: Var(R_sys) is the sum over fits of (Birnbaum importance x standard\n"
        "deviation of the fit's reliability)**2, each fit's deviation read from its\n"
        "`r_band_fn` band on the logit scale; the system band is built on the logit scale.\n"
        "Blocks sharing a `template` share one fit.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\nt : float\n    Age in hours, finite and > 0.\n\n"
        "Returns\n-------\ntuple of (float, float, list of str)\n"
        "    Lower and upper bound, and the names of the fits that contributed a term. The\n"
        "    tuple also carries `warnings`, a list of cautions: when no fit contributed\n"
        "    the band has zero width and says why there (no block carries a band, or none\n"
        "    varies at t).\n\n"
        "Raises\n------\nValueError, TypeError\n"
        "    For a t that is not a finite number > 0 (\"core.prumel.mission_time_must_be\", as evaluate\n"
        "    refuses its mission), before anything is evaluated; when a block's r_band_fn is not\n"
        "    callable, or does not return two numbers, or when\n"
        "    two fits with a band would be listed under one name (each text naming the block);\n"
        "    errors of the tree's evaluation pass through.\n"
        "    The blocks hold their own models afterwards.\n"
        "RuntimeError\n    When another analysis is changing the same diagram's blocks at the time.");
  m.def("minimal_cut_sets", qb::record_first("root", prumel_bind::kNode, &minimal_cut_sets), "root"_a, "max_blocks"_a = 12,
        nb::sig("def minimal_cut_sets(root: " QV_NODE ", max_blocks: int = 12) -> list[list[str]]"),
        "The minimal cut sets of a diagram, from its structure function.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n"
        "max_blocks : int\n    Largest number of elements searched (default 12; no search runs over more than 20); a\n"
        "    template's units count as one element.\n\n"
        "Returns\n-------\nlist of list of str\n"
        "    Block names per cut set, each sorted; by cut size, then element order. The list\n"
        "    also carries `warnings`, a list of cautions: when the diagram has more elements\n"
        "    than max_blocks it is not searched, the list is empty and the caution says so.\n\n"
        "Raises\n------\nValueError\n"
        "    When the search would run over more than 20 elements (the diagram has more than 20\n"
        "    and max_blocks allows them), the listing would exceed 100,000 cut sets, or two\n"
        "    blocks share a name.\n"
        "TypeError\n    When a block's name is not a str (the cut sets list names sorted as texts).\n"
        "RuntimeError\n    When another analysis is changing the same diagram's blocks at the time.");
  m.def("has_standby", [](nb::handle root) { return has_standby(root, 0); }, "root"_a,
        nb::sig("def has_standby(root: " QV_NODE ") -> bool"),
        "Whether a cold-standby group takes part in the diagram.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n\nReturns\n-------\nbool");
  m.def("importance", qb::record_first("root", prumel_bind::kNode, &importance), "root"_a, "mission"_a,
        nb::sig("def importance(root: " QV_NODE ", mission: float) -> list[tuple[str, str, float, float, float]]"),
        "Birnbaum importance, risk achievement worth and risk reduction worth per block.\n\n"
        "RAW = Q(block failed) / Q and RRW = Q / Q(block perfect) divide the system's\n"
        "unreliabilities, each formed as such (not as 1 - R; a life law's from its left tail,\n"
        "a standby group's from what fails it: the Poisson tail of units of one constant rate,\n"
        "the closed law of units whose lives add up to one (exponential laws of several rates,\n"
        "gamma laws of one scale), the convolution of two or three units with densities\n"
        "integrated at the mission), so that they keep their digits where the system almost\n"
        "never fails. A unit of a standby group forced failed is a life of 0 and forced perfect\n"
        "a life without end, so the group keeps its exact routes for its other units. Where a\n"
        "group has no exact route (a unit law without a density beside the forced unit, four\n"
        "Weibull units, for instance) it answers from its seeded Monte Carlo lives, to 1 in\n"
        "20,000, and the rows so computed are named in the result's `warnings`; what a group\n"
        "keeps (its table, curves and lives) is read again only where its units' laws still\n"
        "give the values it was built from (see `Standby`). In a coherent diagram (series,\n"
        "parallel, k-out-of-n and standby groups, no pivot) RAW and RRW are\n"
        "never below 1 and Birnbaum's importance never below 0: near Q = 1 a worth is formed\n"
        "from the small reliabilities (RAW = 1 + (R - R(failed)) / Q), and where roundings\n"
        "still cross a bound the measure is that bound. Birnbaum's importance, R(perfect) - R(failed), is the derivative of\n"
        "the system's reliability by the block's, taken by the chain rule through the tree\n"
        "(a product of probabilities, so a small importance keeps its digits); in a tree that\n"
        "shares a block between branches or holds a standby group it is Q(failed) - Q(perfect)\n"
        "where the system almost never fails, R(perfect) - R(failed) elsewhere.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\nmission : float\n    Age in hours, finite and > 0.\n\n"
        "Returns\n-------\nlist of (name, source, birnbaum, raw, rrw)\n"
        "    One row per distinct block, largest Birnbaum importance first (ties keep walk\n"
        "    order). Every number is finite, but RRW is inf when the block's perfection makes\n"
        "    the system perfect (Q(block perfect) below the least normal float, 2.2e-308).\n"
        "    The list also carries `warnings`, a list of cautions: one line per block whose\n"
        "    measures were sampled from a standby group's Monte Carlo lives rather than\n"
        "    computed exactly, and a second one where its RRW reads inf because the sample\n"
        "    saw no failure with the block perfect, then one per standby group whose caller's\n"
        "    law holds probability its density does not account for (see `Standby`; its rows\n"
        "    miss their stated accuracy). Empty when every number is exact.\n\n"
        "Raises\n------\nValueError\n    For a mission that is not finite and > 0 (as evaluate refuses it), when two\n"
        "    blocks share a name, or when the system does not fail by the mission within the\n"
        "    precision of a float (Q below 2.2e-308, \"core.prumel.importance_system_cannot_fail\":\n"
        "    RAW has no value there) or a sampled standby group saw no failure by the mission\n"
        "    (\"core.prumel.importance_sampled_no_failure\", naming the groups: Q is below about\n"
        "    1 in 20,000 but not known), or when a block made perfect leaves the system an\n"
        "    unreliability above 0 but below 2.2e-308 (its RRW would have no digits,\n"
        "    \"core.prumel.importance_perfect_block_underflows\"); errors of the tree's evaluation pass through;\n"
        "    the blocks hold their own models afterwards.\n"
        "RuntimeError\n    When another analysis is changing the same diagram's blocks at the time.");
  m.def("mc_check", qb::record_first("root", prumel_bind::kNode, &mc_check), "root"_a, "mission"_a, "sims"_a = dg::kStandbySims, "seed"_a.none() = dg::kStandbySeed,
        nb::sig("def mc_check(root: " QV_NODE ", mission: float, sims: int = 20000, seed: int | numpy.random.Generator | None = 20260810) -> tuple[float, float]"),
        "Seeded structure-function Monte Carlo estimate of the system reliability.\n\n"
        "Each replication draws every block up with its own reliability at the mission\n"
        "(a standby group as one unit) and asks the tree whether the system is up.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\nmission : float\n    Age in hours, finite and > 0.\n"
        "sims : int\n    Replications, 1 to 10,000,000 (default MC_SIMS).\n"
        "seed : int, numpy Generator or None\n    Seed of numpy's default_rng (default MC_SEED), an integer >= 0; a Generator\n"
        "    (or BitGenerator, SeedSequence) is drawn from as it is.\n\n"
        "Returns\n-------\ntuple of (float, float)\n    The share of replications up and its 95 % normal half width.\n\n"
        "Raises\n------\nValueError\n    For a mission that is not a finite number > 0 (\"core.prumel.mission_time_must_be\", as\n"
        "    evaluate refuses it), when sims lies outside 1..10,000,000, or the seed is negative.\n"
        "TypeError\n    For a seed that is neither an integer, nor numpy's, nor None.\n"
        "RuntimeError\n    When another analysis is changing the same diagram's blocks at the time.");
  m.def("tornado", qb::record_first("root", prumel_bind::kNode, &tornado), "root"_a, "mission"_a, "base_mtbf"_a, "factor"_a = 0.1,
        nb::sig("def tornado(root: " QV_NODE ", mission: float, base_mtbf: float, factor: float = 0.1) -> list[tuple[str, float, float]]"),
        "Change of the system MTBF when each block's scale is shrunk and stretched.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\nmission : float\n"
        "    Mission time in hours, finite and > 0 (checked as evaluate checks it; it does not\n"
        "    enter the rows).\nbase_mtbf : float\n"
        "    The system MTBF in hours the changes are measured from, finite.\n"
        "factor : float\n    Relative change of the scale, -1 < factor < 1 (default 0.1).\n\n"
        "Returns\n-------\nlist of (label, low change, high change)\n"
        "    Changes in hours with the scale x (1 - factor) and x (1 + factor); largest\n"
        "    swing first. Blocks of one template give one row.\n\n"
        "Raises\n------\nValueError\n    For a mission that is not a finite number > 0\n"
        "    (\"core.prumel.mission_time_must_be\"), a factor outside (-1, 1), a base MTBF that is not finite, two rows\n"
        "    that would carry one label, or a law whose parameter is not a number.\n"
        "TypeError\n    For a law whose params is no mapping.\n"
        "KeyError\n    When a law lacks its scale parameter. The blocks hold their own models afterwards.\n"
        "RuntimeError\n    When another analysis is changing the same diagram's blocks at the time.");
  m.def("tornado_skipped", [](nb::handle root) {
          nb::list out;
          skipped(root, out, 0);
          return out;
        },
        "root"_a, nb::sig("def tornado_skipped(root: " QV_NODE ") -> list[str]"),
        "Names of the blocks the tornado leaves out because their law has no scale.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n\n"
        "Returns\n-------\nlist of str\n    One name per template or standby group, in walk order.");
  m.def("_quick_mtbf", [](nb::handle root, nb::handle hint) { return quick_mtbf(root, qb::to_real(hint, "hint")); },
        "root"_a, "hint"_a,
        "System MTBF by the trapezoid rule on 1,500 ages up to a horizon grown from hint where that\n"
        "resolves the curve, else by the curve's own integral (the same answer from any hint).");
}

}  // namespace prumel_bind
