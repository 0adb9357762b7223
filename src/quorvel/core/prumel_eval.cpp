// System evaluation and the diagram texts of quorvel.core.prumel: the tree
// check, `evaluate` and `t_at_reliability` on the compiled tree, and the small
// walks that list blocks, map standby units, print outlines and cautions.
#include <cmath>
#include <limits>
#include <optional>

#include "bind/diagram.hpp"
#include "qcore/stack.hpp"
#include "bind/records.hpp"
#include "qcore/diagram/evaluate.hpp"
#include "qcore/numerics/pyformat.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;

namespace prumel_bind {

// Decides name equality by Python's rules: the same object counts as equal at once, otherwise ==
// decides. A comparison that raises ValueError or TypeError, as an array without a single truth
// value does, is turned into a TypeError about the name's type; other Python errors pass through
// unchanged.
bool same_name(nb::handle a, nb::handle b) {
  if (a.is(b)) return true;
  const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r >= 0) return r == 1;
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  // If a is a str, the blame falls on b; otherwise a is reported, also when neither is a str.
  nb::handle odd = PyUnicode_Check(a.ptr()) ? b : a;
  throw qcore::TypeError(std::string("a block's name must be a str, not ") + nb::type_name(odd.type()).c_str());
}

}  // namespace prumel_bind

namespace {

// A bare handle owns no reference. register_eval fills it and takes the reference that keeps the
// class alive, so evaluate can build its result only after registration.
nb::handle result_cls;

// The shared message that the recursive walks here hand to WalkStep.
const char* const kTooDeep = "maximum recursion depth exceeded while walking the diagram";

// Subclasses count as their base class here. An error raised by the instance check itself is
// passed on rather than read as "no".
bool isa(nb::handle obj, nb::handle cls) {
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Evaluates a op b through Python, so integers of any size compare without being narrowed to a C
// type first.
bool compare(nb::handle a, nb::handle b, int op) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), op);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

using prumel_bind::refuse;

const qb::DiagramClasses& K() { return qb::diagram_classes(); }

// Callers read the result through the PySequence_Fast macros, which need a list or tuple. They
// must also hold the returned object for as long as they use its raw item array, since that array
// is borrowed from it.
nb::object children_of(nb::handle node) {
  return qb::stable_items(node.attr("children"), "children must be a list of nodes");
}

// ---- the tree check ----

void validate(nb::handle node, int depth) {
  // A node's own checks come before those of its children, and children go left to right, so the
  // first refusal in pre-order is the one raised.
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().block)) {
    if (node.attr("model").is_none()) refuse("core.prumel.block_has_no_model", {node.attr("name")});
    return;
  }
  // A constant terminal has neither a model nor children to check, so the walk ends here.
  if (isa(node, K().certain)) return;
  nb::object kids = children_of(node);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  // Emptiness is refused before the k and switch checks, so an empty k-out-of-n group is reported
  // as empty and not as having k out of range.
  if (n == 0) refuse("core.prumel.group_is_empty", {node.attr("name")});
  if (isa(node, K().kofn)) {
    nb::object k = node.attr("k");
    // The converted value is dropped: the call is made for the error it raises on a k that is no
    // integer.
    if (!qb::is_int(k)) qb::to_int(k, "k");  // a count: TypeError naming k
    nb::int_ size(n);
    // The range test 1 <= k <= n stays in Python integers. With three children, k = 3 passes,
    // while 0, 4 and 10**30 get the same refusal, the last without a C overflow.
    if (!(compare(nb::int_(1), k, Py_LE) && compare(k, size, Py_LE)))
      refuse("core.prumel.k_of_n_group", {node.attr("name"), k, size});
  }
  if (isa(node, K().standby)) {
    // a number in (0, 1]; anything else, NaN included, is no switch reliability
    nb::object sw = node.attr("switch_r");
    // A value that is no real number becomes NaN, which fails the range test below. A switch of
    // the wrong type therefore gets the same refusal as one out of range.
    const double x = qb::is_real(sw) ? qb::gate_real(sw, "switch_r") : std::numeric_limits<double>::quiet_NaN();
    // Written as a negated "inside" test because comparisons with NaN are false; testing x <= 0 ||
    // x > 1 would let NaN through.
    if (!(0.0 < x && x <= 1.0)) refuse("core.prumel.standby_group_switch_reliability", {node.attr("name")});
  }
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  // No visited set is kept, so a group placed at two places is checked at both.
  for (Py_ssize_t i = 0; i < n; ++i) validate(it[i], depth + 1);
}

// ---- walks ----

void walk_blocks(nb::handle node, nb::list& out, nb::set& seen, int depth) {
  // Collects blocks depth first in order of first meeting. For series(a, parallel(b, a)) the
  // result is [a, b]: the second placing of a adds nothing.
  qb::WalkStep step(node, depth, kTooDeep);
  if (isa(node, K().block)) {
    // The key is the object's address, which is what id() returns in CPython. Two separate blocks
    // with equal names or fields therefore stay two entries.
    nb::int_ key(reinterpret_cast<std::intptr_t>(node.ptr()));
    if (seen.contains(key)) return;
    seen.add(key);
    out.append(node);
    return;
  }
  if (isa(node, K().certain)) return;
  nb::object kids = children_of(node);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) walk_blocks(it[i], out, seen, depth + 1);
}

// Fills the caller's own list and, when given, the caller's own set. Calls that pass the same set
// on one after another thus gather blocks without repeating those already met.
void py_walk_blocks(nb::handle node, nb::list out, nb::handle seen) {
  // The borrow does not check the type; the next line does, before s is first used. With None a
  // fresh set serves this call alone.
  nb::set s = seen.is_none() ? nb::set() : nb::borrow<nb::set>(seen);
  if (!seen.is_none() && !PySet_Check(seen.ptr())) throw qcore::TypeError("seen must be a set of block identities");
  walk_blocks(node, out, s, 0);
}

// The order of this list carries meaning: evaluate pairs its rows with it by position, and the
// shared-name cautions follow it.
nb::list blocks_of(nb::handle root) {
  nb::list out;
  nb::set seen;
  walk_blocks(root, out, seen, 0);
  return out;
}

// Records the units of a standby group and then goes on down, so an assignment made later in the
// walk replaces an earlier one. If x stands in group A and further on in group B, the map ends
// with x pointing to B.
void map_units(nb::handle node, nb::dict& out, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  bool block = isa(node, K().block), certain = isa(node, K().certain);
  // Only blocks directly below the standby group are its units. A block inside a nested series
  // group is not mapped to the standby group above it.
  if (isa(node, K().standby)) {
    nb::object kids = children_of(node);
    Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
    PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
    for (Py_ssize_t i = 0; i < n; ++i)
      if (isa(it[i], K().block)) out[nb::int_(reinterpret_cast<std::intptr_t>(it[i]))] = node;
  }
  if (block || certain) return;
  // A node without children, or with None there, is passed over instead of raising, unlike in
  // validate and walk_blocks, which read the attribute outright.
  nb::object attr = nb::getattr(node, "children", nb::none());
  if (attr.is_none()) return;
  nb::object kids = qb::stable_items(attr, "children must be a list of nodes");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) map_units(it[i], out, depth + 1);
}

// The keys are plain addresses and hold no reference to the blocks, so they identify a block only
// while the diagram is alive.
nb::dict standby_units(nb::handle root) {
  nb::dict out;
  map_units(root, out, 0);
  return out;
}

bool has_template_group(nb::handle node, int depth) {
  qb::WalkStep step(node, depth, kTooDeep);
  // The group's type alone decides, before its children are read, so even an empty k-out-of-n
  // group answers true. The search stops at the first such group.
  if (isa(node, K().kofn) || isa(node, K().standby)) return true;
  if (isa(node, K().block) || isa(node, K().certain)) return false;
  nb::object attr = nb::getattr(node, "children", nb::none());
  if (attr.is_none()) return false;
  nb::object kids = qb::stable_items(attr, "children must be a list of nodes");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  for (Py_ssize_t i = 0; i < n; ++i)
    if (has_template_group(it[i], depth + 1)) return true;
  return false;
}

// The result is keyed by block name, not identity. When two blocks share a name, the later one in
// walk order sets the entry.
nb::dict display_names(nb::handle root) {
  nb::list blocks = blocks_of(root);
  nb::dict units = standby_units(root);
  nb::object tmpl = qb::tx("core.prumel.standby_group_of_treated");
  nb::dict out;
  for (nb::handle b : blocks) {
    nb::int_ key(reinterpret_cast<std::intptr_t>(b.ptr()));
    nb::object name = b.attr("name");
    // Block and unit lookups both use the address as key, so the match depends on the object
    // itself and not on its name.
    if (units.contains(key)) {
      nb::object g = units[key];
      // Each unit gets its group's name and the group's child count: both units of a two-unit
      // group "pumps" show the same text, made from "pumps" and 2.
      out[name] = tmpl.attr("format")(g.attr("name"), nb::int_(nb::len(nb::object(g.attr("children")))));
    } else {
      out[name] = name;
    }
  }
  return out;
}

// ---- texts ----

nb::object tree_text(nb::handle node, long long depth, int level) {
  // Two counters run side by side: depth sets the indentation, level counts the recursion. They
  // part at a pivot, whose branches move in two steps for one call.
  qb::WalkStep step(node, level, kTooDeep);
  // The depth can come from the Python caller, so a negative one is clamped before the cast to an
  // unsigned size, where it would become a huge length. Depth 2 gives four spaces, depth -3 gives
  // none.
  nb::str indent(std::string(static_cast<std::size_t>(std::max(depth, 0LL)) * 2, ' ').c_str());
  if (isa(node, K().block))
    return nb::str("{}\u2022 {}  [{}]").format(indent, node.attr("name"), node.attr("source"));
  if (isa(node, K().certain)) return nb::str("{}({})").format(indent, node.attr("name"));
  // A pivot is drawn from its pivot, upper and lower attributes and returns before the general
  // group code, which would list children without saying which state each belongs to.
  if (isa(node, K().pivot)) {
    nb::object text = qb::tx("core.prumel.bridge_pivot_on").attr("format")(indent, node.attr("pivot").attr("name"));
    // The pivot unit stands one step in and the two branches two steps in, below their own
    // headings. A line break follows the first two parts but not the last, so the text ends
    // without one, as every other outline does.
    text = text + tree_text(node.attr("pivot"), depth + 1, level + 1) + nb::str("\n");
    text = text + qb::tx("core.prumel.if_pivot_works").attr("format")(indent);
    text = text + tree_text(node.attr("upper"), depth + 2, level + 1) + nb::str("\n");
    text = text + qb::tx("core.prumel.if_pivot_fails").attr("format")(indent);
    text = text + tree_text(node.attr("lower"), depth + 2, level + 1);
    return text;
  }
  nb::object kids = children_of(node);
  Py_ssize_t n = PySequence_Fast_GET_SIZE(kids.ptr());
  // The label comes from the node's class. A group of a class not tested below is shown under its
  // Python type name, so the outline can still be printed.
  nb::object kind;
  if (isa(node, K().series))
    kind = qb::tx("core.prumel.group_series");
  else if (isa(node, K().parallel))
    kind = qb::tx("core.prumel.group_parallel");
  else if (isa(node, K().kofn))
    kind = qb::tx("core.prumel.group_k_of_n").attr("format")(node.attr("k"), nb::int_(n));
  else if (isa(node, K().standby))
    kind = qb::tx("core.prumel.standby_switch").attr("format")(nb::int_(n), node.attr("switch_r"));
  else
    kind = nb::str(nb::type_name(node.type()));
  nb::object name = node.attr("name");
  nb::object heading = indent + kind;
  bool shown = true;
  // A name equal to any of these five words is left out of the heading as adding nothing to the
  // kind. The test ignores the group's own kind, so a parallel group named "series" shows no name
  // either. A name that is no str is kept.
  for (const char* d : {"series", "parallel", "k-of-n", "standby", "bridge"})
    if (PyUnicode_Check(name.ptr()) && name.equal(nb::str(d))) shown = false;
  if (shown) heading = nb::str("{}  \u2014 {}").format(heading, name);
  nb::list lines;
  lines.append(heading);
  PyObject** it = PySequence_Fast_ITEMS(kids.ptr());
  // A child's text may span many lines, each already indented; since none ends in a line break,
  // the join leaves no blank lines between children.
  for (Py_ssize_t i = 0; i < n; ++i) lines.append(tree_text(it[i], depth + 1, level + 1));
  return nb::str("\n").attr("join")(lines);
}

// The decimals of a mass below age 0 shown as a percentage: three, more
// where three would show fewer than two significant figures of a small mass
// (5.8e-8 as "0.000%") or round a mass near 1 to 100 %, so that the caution
// never contradicts the law.
int mass_decimals(double f0) {
  // two significant figures: one decimal past the first non-zero one
  if (f0 > 0.0 && f0 < 1e-4) return 1 - static_cast<int>(std::floor(std::log10(100.0 * f0)));
  // The count is for a fraction, and a percentage needs two decimals fewer. The branch above
  // handles small masses: 5.8e-8 is 5.8e-6 %, whose logarithm rounds down to -6, giving 7
  // decimals. It stops at 1e-4 because from there three decimals show two figures, as in 0.010 %.
  return std::max(3, qcore::num::decimals_apart(f0, 5) - 2);
}

nb::list truncation_lines(nb::handle blocks) {
  nb::list out;
  nb::set listed;
  nb::object tmpl = qb::tx("prumel.truncated_mass");
  nb::object items = qb::stable_items(blocks, "blocks must be a list of blocks");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle b = it[i];
    nb::object law = b.attr("model");
    // The exact type is required, not a subclass, because the inst_ptr cast below reads the C++
    // object without checking what it is.
    if (!law.type().is(K().truncated)) continue;
    double f0 = nb::inst_ptr<qb::TruncBox>(law)->f0;
    // Also skips a NaN mass, which a test for f0 <= 0 would let through.
    if (!(f0 > 0.0)) continue;
    // A template name goes before the block's own, so that the units of one template share a line.
    // A missing, None or empty template falls back to the block name.
    nb::object tmpl_name = nb::getattr(b, "template", nb::none());
    int truth = PyObject_IsTrue(tmpl_name.ptr());
    if (truth < 0) throw nb::python_error();
    nb::object name = truth ? tmpl_name : nb::object(b.attr("name"));
    // Only the first block under a name gives a line, and the mass shown is that block's.
    if (listed.contains(name)) continue;
    listed.add(name);
    out.append(tmpl.attr("format")("name"_a = name, "family"_a = law.attr("label")(), "mass"_a = nb::float_(f0),
                                   "decimals"_a = mass_decimals(f0)));
  }
  return out;
}

// Cautions for names that several distinct blocks carry (in walk order of
// the name's first block): the evaluation keeps them apart, but the cards,
// which list blocks by name, cannot.
nb::list shared_name_lines(const nb::list& blocks) {
  // names and counts run in parallel, in order of first meeting. Blocks named a, b, a give names
  // [a, b] and counts [2, 1], hence one caution, for a with 2. The input must hold each block
  // once, or a block listed twice would be counted as two.
  std::vector<nb::object> names;
  std::vector<long long> counts;
  nb::dict index;  // name -> its position in names (a name that cannot be hashed is compared one by one)
  for (nb::handle b : blocks) {
    nb::object name = b.attr("name");
    std::size_t i = names.size();
    PyObject* at = nullptr;
    // Three outcomes: positive for found, zero for absent, negative for an error such as a name
    // that cannot be hashed.
    const int found = PyDict_GetItemRef(index.ptr(), name.ptr(), &at);
    if (found > 0) {
      i = static_cast<std::size_t>(PyLong_AsSsize_t(at));
      // The lookup handed over a new reference, which has to be given back once the position is
      // read.
      Py_DECREF(at);
    } else if (found < 0) {
      // The pending error is cleared before more Python calls are made, then the name is compared
      // with those seen so far. Running off the end leaves i at names.size(), which marks a new
      // name just as an absent key does.
      PyErr_Clear();
      i = 0;
      while (i < names.size() && !prumel_bind::same_name(names[i], name)) ++i;
    }
    if (i == names.size()) {
      // Only a name that was looked up without error enters the index; storing an unhashable one
      // would raise. The position is taken before the push, so it is the new entry's own.
      if (found == 0) index[name] = nb::int_(names.size());
      names.push_back(name);
      counts.push_back(0);
    }
    ++counts[i];
  }
  nb::list out;
  nb::object tmpl = qb::tx("core.prumel.blocks_share_a_name");
  for (std::size_t i = 0; i < names.size(); ++i)
    if (counts[i] > 1) out.append(tmpl.attr("format")(nb::int_(counts[i]), names[i]));
  return out;
}

// ---- evaluation ----

double real_arg(nb::handle h, const char* what) { return qb::to_real(h, what); }

}  // namespace

namespace prumel_bind {

double mission_of(nb::handle mission, const char* what) {
  const double m = qb::to_real(mission, what);
  // The negated comparison catches NaN along with zero and negative times, and isfinite catches
  // infinity.
  if (!(m > 0) || !std::isfinite(m)) throw qcore::Refusal::unformatted("core.prumel.mission_time_must_be");
  return m;
}

// Only NaN is refused. Negative and infinite ages are passed on to the caller as they are.
double age_of(nb::handle t) {
  const double x = qb::to_real(t, "t");
  if (std::isnan(x)) throw qcore::Refusal("core.prumel.age_not_a_number", {x});
  return x;
}

}  // namespace prumel_bind

namespace {

// Arguments are checked before the tree, so a bad mission is reported even when the diagram is bad
// too. Then the tree is validated, compiled and computed, and only after that are the warnings
// gathered, since some depend on what the computation left in the compiled tree.
nb::object evaluate(nb::handle root, nb::handle mission, nb::handle target_r) {
  double m = prumel_bind::mission_of(mission, "mission");
  std::optional<double> target;
  if (!target_r.is_none()) {
    double tr = real_arg(target_r, "target_r");
    // Both ends are excluded, and NaN fails the test as well.
    if (!(0 < tr && tr < 1)) throw qcore::Refusal::unformatted("core.prumel.target_system_reliability_must");
    target = tr;
  }
  // Comes before the compile step so that a fault in the tree surfaces as this check's own
  // pre-order refusal.
  validate(root, 0);
  auto c = qb::compile_diagram(root);
  nb::list blocks = blocks_of(root);
  std::vector<int> rows;
  for (nb::handle b : blocks) {
    int i = c->of(b);
    // A negative index means the compiled tree has no entry for this block. It is added here,
    // before the run, so that every distinct block gets a row.
    if (i < 0) i = qb::compile_into(*c, b);
    rows.push_back(i);
  }
  dg::SystemAnswer a;
  std::vector<double> row_r;
  // The answers leave through the captured a and row_r, and the returned 0 is only a filler.
  // Python objects for the result are built after the run.
  qb::run_diagram(*c, [&] {
    a = dg::evaluate_system(c->tree, m, target);
    for (int i : rows) row_r.push_back(dg::block_reliability(c->tree, i, m));
    return 0;
  });
  nb::list block_rows;
  std::size_t j = 0;
  // row_r was filled in the order of blocks, so stepping j along with the loop pairs each block
  // with its own reliability.
  for (nb::handle b : blocks)
    block_rows.append(nb::make_tuple(b.attr("name"), b.attr("source"), nb::float_(row_r[j++])));
  // None means that no target was given; a target that is not reached shows as inf instead.
  nb::object t_star = a.t_star ? nb::object(nb::float_(*a.t_star)) : nb::none();
  nb::list warnings = truncation_lines(blocks);
  for (nb::handle line : shared_name_lines(blocks)) warnings.append(line);
  // a group that answered from its Monte Carlo lives, none of which ended by
  // the mission: its reliability there reads 1 without being known to be 1
  for (std::size_t gi = 0; gi < c->tree.groups.size(); ++gi) {
    // groups and standby_nodes share one index, which is how the compiled group finds the Python
    // node that holds its name.
    const dg::StandbyGroup& g = c->tree.groups[gi];
    // The first life stands for the earliest, which relies on the lives being in ascending order.
    // With a mission of 1000, an earliest life of 1200 gives the caution and one of exactly 1000
    // does not. mc_answers keeps out groups that hold lives but did not answer from them.
    if (g.mc_answers > 0 && g.mc && !g.mc->empty() && g.mc->front() > m)
      warnings.append(qb::tx("core.prumel.sampled_no_failure")
                          .attr("format")(nb::getattr(c->standby_nodes[gi], "name", nb::str("standby")), mission));
  }
  // a group whose laws hold mass their densities do not account for: its
  // answers miss their stated accuracy
  std::vector<nb::object> unresolved;
  prumel_bind::note_unresolved(*c, unresolved);
  for (const nb::object& line : prumel_bind::unresolved_lines(unresolved)) warnings.append(line);
  // a curve that stays up within the doubles: its answers are the limit, inf, and say so
  if (std::isinf(a.mtbf) || std::isinf(a.b10) || std::isinf(a.median) || (a.t_star && std::isinf(*a.t_star)))
    warnings.append(qb::tx("core.prumel.reliability_does_not_fall"));
  // mission and target_r go back as the caller's own objects, not as the converted doubles, so an
  // int passed in stays an int in the result.
  return result_cls("mission"_a = mission, "r_mission"_a = a.r_mission, "mtbf"_a = a.mtbf, "b10"_a = a.b10,
                    "median"_a = a.median, "t_star"_a = t_star, "target_r"_a = target_r,
                    "block_rows"_a = block_rows, "tree_text"_a = tree_text(root, 0, 0),
                    "warnings"_a = warnings);
}

double t_at_reliability(nb::handle root, nb::handle r, nb::handle hi_start) {
  double rr = real_arg(r, "r"), hi = real_arg(hi_start, "hi_start");
  // the age where R falls to r exists only for 0 < r < 1 (NaN refused too)
  if (!(0.0 < rr && rr < 1.0)) throw qcore::Refusal("core.prumel.reliability_level_out_of_range", {rr});
  // The search grows this bound by doubling, which gets nowhere from zero and has no room left
  // from infinity.
  if (!(hi > 0.0) || !std::isfinite(hi)) throw qcore::Refusal::unformatted("core.prumel.hi_start_out_of_range");
  // validate is not called on this path, so refusals about the diagram come from the compile step.
  // The compiled tree stays owned by c until the search has returned.
  auto c = qb::compile_diagram(root);
  return qb::run_diagram(*c, [&] { return dg::t_at_reliability(c->tree, rr, hi); });
}

}  // namespace

namespace prumel_bind {

// These two wrappers give other sources access to walks that are local to this one, and always
// start them at the root with fresh containers.
nb::list walk_blocks(nb::handle root) { return blocks_of(root); }
nb::dict unit_groups(nb::handle root) { return standby_units(root); }

void register_eval(nb::module_& m) {
  // Every field but warnings must be given; evaluate passes them all by keyword, so the names here
  // and there have to agree.
  nb::object cls = qb::make_dataclass(m, "PrumelResult",
                                      {{"mission", qb::required()},
                                       {"r_mission", qb::required()},
                                       {"mtbf", qb::required()},
                                       {"b10", qb::required()},
                                       {"median", qb::required()},
                                       {"t_star", qb::required()},
                                       {"target_r", qb::required()},
                                       {"block_rows", qb::required()},
                                       {"tree_text", qb::required()},
                                       {"warnings", qb::list_default()}});
  cls.attr("__doc__") =
      "The exact answers of a block diagram at a mission time.\n\n"
      "Attributes\n----------\nmission : float\n    The mission time as passed, hours.\n"
      "r_mission : float\n    System reliability at the mission.\n"
      "mtbf : float\n    Mean time to system failure, hours: the integral of the system reliability over\n"
      "    every age (a share below 1e-6 that never fails left out; inf when the reliability\n"
      "    does not fall to 1e-6 within the largest ages a float holds).\n"
      "b10, median : float\n    Ages (hours) at which the system reliability falls to 0.9 and 0.5 (inf when\n"
      "    it never does; 0 when it is at or below the level at every age above 0).\n"
      "t_star : float or None\n    Age at which it falls to target_r, likewise; None without a target.\n"
      "target_r : float or None\n    The target as passed.\n"
      "block_rows : list of (name, source, reliability at the mission)\n    One row per distinct block.\n"
      "tree_text : str\n    Outline of the tree.\nwarnings : list of str\n    Cautions for laws truncated at age 0, then for names that several different\n"
      "    blocks carry (evaluated apart; the cards, which list blocks by name, refuse them), then one\n"
      "    per standby group that answered from its seeded Monte Carlo lives when none of them\n"
      "    ended by the mission (its reliability reads 1 there without being known to be 1), then\n"
      "    one per standby group whose caller's law holds probability its density does not\n"
      "    account for (its answers miss their stated accuracy), then one when an answer is inf.";
  // The extra reference outlives the local cls and is not given back, so the bare handle stays
  // valid for later calls to evaluate.
  result_cls = cls.inc_ref();

  m.def("evaluate", qb::record_first("root", prumel_bind::kNode, &evaluate), "root"_a, "mission"_a, "target_r"_a = nb::none(),
        nb::sig("def evaluate(root: " QV_NODE ", mission: float, target_r: float | None = None) -> quorvel.core.prumel.PrumelResult"),
        "System reliability, mean life, B10, median and target age of a block diagram.\n\n"
        "A block (or standby group, or group node) placed at several places is one\n"
        "unit: the groups that would count it twice condition on it, forcing it up and\n"
        "down and weighting by its reliability, so the answers are exact. A unit of a\n"
        "standby group stands in its group only (its life starts when it is switched in).\n"
        "Two different blocks with one name are evaluated apart; `warnings` says so.\n\n"
        "The answers are properties of the diagram, not of the mission: the mean life is the\n"
        "trapezoid rule on 4,000 ages up to a horizon doubled from the mission while R > 1e-6\n"
        "(at most to mission * 1e7) where that grid resolves the curve (its error estimate and\n"
        "the mass beyond the horizon each within 1e-5 of the answer), else the integral taken\n"
        "octave by octave over the curve itself; each age search brackets its own crossing.\n"
        "A reliability that does not fall within the largest ages a float holds gives inf\n"
        "(with a caution in `warnings`). A standby group keeps what an evaluation builds (its\n"
        "table, curves and Monte Carlo lives) and reads it again only where its units' laws\n"
        "still give the values it was built from; a caller's law is asked again at each of\n"
        "those ages (see `Standby`).\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root (a block, group, pivot or constant terminal).\n"
        "mission : float\n    Mission time in hours, finite and > 0.\n"
        "target_r : float or None\n    A reliability strictly between 0 and 1 whose age is wanted.\n\n"
        "Returns\n-------\nPrumelResult\n\n"
        "Raises\n------\nValueError\n    For a mission that is not finite and > 0, a target outside (0, 1), a block\n"
        "    without a model, an empty group, a k-out-of-n group with k outside 1..n, a\n"
        "    standby switch reliability outside (0, 1], a unit of a standby group placed twice\n"
        "    in it, in a second group or elsewhere in the diagram (the refusal names the unit),\n"
        "    a diagram that contains itself, more than MAX_SHARED shared blocks to branch on at\n"
        "    once, or a life law whose parameter is not a number. Other errors of a block's\n"
        "    law pass through.\n"
        "TypeError\n    For a k-out-of-n group whose k is not an integer, a life law whose params is\n"
        "    no mapping, or a standby unit that is no block (naming its group).");
  m.def("t_at_reliability", qb::record_first("root", prumel_bind::kNode, &t_at_reliability), "root"_a, "r"_a, "hi_start"_a = 1.0,
        nb::sig("def t_at_reliability(root: " QV_NODE ", r: float, hi_start: float = 1.0) -> float"),
        "The age at which the diagram's reliability falls to r.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\nr : float\n    Reliability level, 0 < r < 1.\n"
        "hi_start : float\n    First upper bound in hours, finite and > 0 (default 1.0); doubled while\n"
        "    R > r (after 64 doublings by growing powers of two), then the bracket [0, bound]\n"
        "    halved towards the crossing; any start gives the same age.\n\nReturns\n-------\nfloat\n    The age in hours (200 halvings of the bracket, more while a bracket far\n"
        "    above the crossing can still shrink; from r = 0.5 up the halvings compare the\n"
        "    unreliability with 1 - r, so that a level near 1 keeps the age's digits); inf when\n"
        "    R stays above r at every age a float\n"
        "    holds, 0 when it is at or below r at every age above 0.\n\n"
        "Raises\n------\nValueError\n    For r outside (0, 1) or NaN, or hi_start not finite and > 0; the\n"
        "    evaluation's refusals as for `evaluate`.");
  // The lambda hides the recursion counter, which has to start at 0 for the depth limit to count
  // from the root.
  m.def("_validate", [](nb::handle node) { validate(node, 0); }, "node"_a,
        "Check a diagram before evaluation; raises the first refusal in pre-order.");
  m.def("_walk_blocks", &py_walk_blocks, "node"_a, "out"_a, "seen"_a = nb::none(),
        "Append the distinct blocks under node to out, depth first, each block object once.");
  m.def("standby_units", qb::record_first("root", prumel_bind::kNode, &standby_units), "root"_a,
        nb::sig("def standby_units(root: " QV_NODE ") -> dict[int, quorvel.core.prumel.Standby]"),
        "Map each block that is a direct unit of a standby group to that group.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n\n"
        "Returns\n-------\ndict\n    id(block) -> the Standby node.\n\n"
        "Notes\n-----\nA unit's life starts when its group switches it in, so a unit stands in one\n"
        "group only: evaluation, the cards and the simulation refuse a diagram that\n"
        "lists a block twice in a group, in two groups, or as a unit and elsewhere\n"
        "(a whole group may stand at several places). This walk reads such a diagram\n"
        "as it is, each unit mapped to the group where it was met last.");
  m.def("has_template_group", [](nb::handle root) { return has_template_group(root, 0); }, "root"_a,
        nb::sig("def has_template_group(root: " QV_NODE ") -> bool"),
        "Whether the diagram holds a k-out-of-n or standby group.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n\nReturns\n-------\nbool");
  m.def("display_names", qb::record_first("root", prumel_bind::kNode, &display_names), "root"_a,
        nb::sig("def display_names(root: " QV_NODE ") -> dict[str, str]"),
        "The name a result card prints for each block.\n\n"
        "Parameters\n----------\nroot : node\n    The diagram's root.\n\n"
        "Returns\n-------\ndict\n    Block name -> display name; units of a standby group are named after the group.");
  // The caller's depth sets only the indentation; the recursion level starts at 0 whatever is
  // passed.
  m.def("_tree_text", [](nb::handle node, nb::handle depth) { return tree_text(node, qb::to_int(depth, "depth"), 0); },
        "node"_a, "depth"_a = 0, "The printable outline of a tree, indented two spaces per level.");
  // evaluate calls the same function for its first warnings, so a change to these lines shows in
  // both places.
  m.def("truncation_lines", qb::record_first("blocks", "list of Block nodes", &truncation_lines), "blocks"_a,
        nb::sig("def truncation_lines(blocks: collections.abc.Sequence[quorvel.core.prumel.Block]) -> list[str]"),
        "Caution lines for blocks whose law was truncated at age 0 with mass below 0.\n\n"
        "Parameters\n----------\nblocks : list of Block\n    Normally the output of _walk_blocks.\n\n"
        "Returns\n-------\nlist of str\n    One line per block name (a template's units give one line).");
}

}  // namespace prumel_bind
