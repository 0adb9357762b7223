// quorvel.core.oxbrin: the reliability and availability simulation. The
// caller's block tree is compiled once per call into sampling units (free
// blocks and whole standby groups) and into the flat C++ diagram of
// qcore/diagram; the replications then run in C++ (qcore/simulation) with the
// GIL released whenever every law is one the engine evaluates itself. The
// structure function is read by forcing the unit members to constant laws on a
// private copy of the compiled tree, so the caller's tree is never touched.
#include <algorithm>
#include <cmath>
#include <limits>
#include <unordered_map>

#include "bind/diagram.hpp"
#include "qcore/stack.hpp"
#include "qcore/diagram/sampler.hpp"
#include "qcore/diagram/structure.hpp"
#include "qcore/diagram/tree.hpp"
#include "qcore/simulation/ram.hpp"
#include "qcore/simulation/streams.hpp"
#include "qcore/tessar/block_model.hpp"
#include "quorvel/core/oxbrin_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;
namespace sim = qcore::sim;
using oxbrin_bind::Unit;

namespace oxbrin_bind {

// Joins the catalogue text for key with its fields by position, sets a Python ValueError and
// throws the C++ carrier that hands it back to the interpreter. The handles own nothing, but
// temporaries in the caller's braces live until the call expression ends, and the list built here
// takes its own references.
[[noreturn]] void refuse_text(const char* key, std::initializer_list<nb::handle> fields) {
  nb::list args;
  for (nb::handle f : fields) args.append(f);
  nb::object text = qb::tx(key).attr("format")(*nb::tuple(args));
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

}  // namespace oxbrin_bind

namespace {

using oxbrin_bind::refuse_text;

// Used by master_seed when the caller passes None, so two runs without a seed draw the same
// numbers.
constexpr long long kHouseSeed = 20260825;
// Smallest replication count accepted: check_common refuses with a strict less-than, so 100 passes
// and 99 does not.
constexpr long long kNFloor = 100;
// Largest replications x units table a run may allocate (five such tables of
// doubles are kept).
constexpr long long kMaxCells = 20'000'000;
// Most calendar events one call may process (a few minutes of work).
constexpr long long kMaxEvents = 400'000'000;

// Module-lifetime references, never released (a static release after the
// interpreter has finalised would crash).
nb::handle GATES, ARMS_REASONS;  // dicts of texts, filled at load
// Bound once in the module's init and kept by an extra reference; discover and discover_units both
// call it to list blocks.
nb::handle walk_blocks_fn;       // quorvel.core.prumel._walk_blocks
nb::handle hazard_cls;           // quorvel.core.hazard.HazardObject, at first compile
// The Python dataclass made in the module's init; compile_units calls it to build the record of a
// unit.
nb::handle compiled_unit_cls;
// Lets base_setup read MAX_EVENTS back from the module's Python attributes while a call is
// running.
nb::handle this_module;

// ---- gates ----

[[noreturn]] void refuse_gate(const char* key, nb::kwargs subs = nb::kwargs()) {
  // Gate texts take named fields, unlike those of refuse_text, so a text with a {name} field needs
  // "name" in subs; without it Python's format raises KeyError in place of the refusal.
  nb::object text = GATES[key].attr("format")(**subs);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// The Python-facing twin of refuse_gate: the key comes from the caller, so an unknown one surfaces
// as the dict's own KeyError.
void refuse(nb::handle key, nb::kwargs subs) {
  nb::object text = GATES[key].attr("format")(**subs);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// Formats the one gate text once per name and raises a single ValueError, so a user sees all the
// offending items together instead of meeting them one run at a time. With no names the message is
// empty, which is why compile_units tests for an empty list before calling.
void refuse_each(nb::handle key, nb::handle names) {
  nb::object tmpl = GATES[key];
  nb::object items = qb::stable_items(names, "names must be a sequence of display names");
  nb::list lines;
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) lines.append(tmpl.attr("format")("name"_a = nb::handle(it[i])));
  nb::object text = nb::str("\n").attr("join")(lines);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

// Turns the value into text, strips it, drops commas and lets Python's float do the reading.
// "1,234.5" gives 1234.5, and since a comma is simply removed "1,5" gives 15. None becomes the
// empty text, which float refuses.
double parse_number(nb::handle value) {
  const nb::object given = value.is_none() ? nb::str("") : nb::str(value);
  nb::object text = given.attr("strip")().attr("replace")(",", "");
  // float() reads exactly the decimal literal (with single underscores between
  // digits, inf, infinity and nan); it evaluates nothing
  nb::object f = nb::steal(PyFloat_FromString(text.ptr()));
  // Only a failure to read the text is reworded; other errors, such as running out of memory, go
  // to the caller unchanged.
  if (!f.is_valid()) {
    // Python's own text is no part of the answer: say what a field takes
    if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_UnicodeError))
      throw nb::python_error();
    // The pending error has to be cleared before more Python calls are made, as fetching and
    // formatting the message must not run with an exception set.
    PyErr_Clear();
    nb::object msg = qb::tx("core.oxbrin.not_a_decimal_number").attr("format")(given);
    PyErr_SetObject(PyExc_ValueError, msg.ptr());
    throw nb::python_error();
  }
  double v = PyFloat_AS_DOUBLE(f.ptr());
  // float accepts "inf" and "nan", and overflows "1e999" to infinity, so a successful parse still
  // needs this test.
  if (!std::isfinite(v)) throw qcore::ValueError("non-finite");
  return v;
}

// ---- small readers ----

bool isa(nb::handle obj, nb::handle cls) {
  // A class handle may still be unset; nothing can then be an instance of it, and passing null on
  // to PyObject_IsInstance would crash.
  if (!cls.is_valid()) return false;
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}
const qb::DiagramClasses& K() { return qb::diagram_classes(); }

bool truthy(nb::handle h) { return qb::truth(h); }

// A real number that is not a bool, else nullopt.
std::optional<double> real_of(nb::handle h) {
  // Python's bool is a subclass of int, so without this test True would be read as the number 1.0.
  if (qb::is_bool(h) || !qb::is_real(h)) return std::nullopt;
  return qb::to_real(h, "value");
}

// An int (not a bool) in [0, 2^63), else nullopt.
std::optional<std::uint64_t> whole_of(nb::handle h) {
  // Gives nullopt for a wrong type, a negative value and a value of 2^63 or more alike. A caller
  // that must tell "too large" from "not an id" asks non_negative_int as well, as compile_units
  // does.
  if (qb::is_bool(h) || !qb::is_int(h)) return std::nullopt;
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  // On overflow v holds -1, and the flag is what marks it; the sign test then catches genuine
  // negatives such as -1.
  if (overflow || v < 0) return std::nullopt;
  return static_cast<std::uint64_t>(v);
}

// An int (not a bool) >= 0 of any size.
bool non_negative_int(nb::handle h) {
  // Compares as Python integers instead of narrowing to a C++ type, so a value like 2^200 is still
  // recognised as a whole number.
  if (qb::is_bool(h) || !qb::is_int(h)) return false;
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  const int r = PyObject_RichCompareBool(idx.ptr(), nb::int_(0).ptr(), Py_GE);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Splits an id so that members sort next to the item they belong to: 12 gives (12, 0) and 30002
// gives (3, 2), which places 30002 after 3 and before 4. Ids 3 and 30000 share the key (3, 0), so
// sorts on this key must be stable to have a defined order.
std::pair<long long, long long> creation_key(long long uid) {
  if (uid >= 10000) return {uid / 10000, uid % 10000};
  return {uid, 0};
}

// The same split as creation_key, done with Python arithmetic so that ids beyond 64 bits work too.
// Floor division and remainder run only from 10000 upward, so negative ids never reach them and
// come back as (uid, 0).
nb::object py_creation_key(nb::handle uid) {
  nb::object u = nb::borrow(uid);
  if (qb::is_bool(u) || !qb::is_int(u)) throw qcore::TypeError("uid must be an integer");
  nb::int_ base(10000);
  int ge = PyObject_RichCompareBool(u.ptr(), base.ptr(), Py_GE);
  if (ge < 0) throw nb::python_error();
  if (!ge) return nb::make_tuple(nb::steal(PyNumber_Index(u.ptr())), nb::int_(0));
  nb::object q = nb::steal(PyNumber_FloorDivide(u.ptr(), base.ptr()));
  nb::object r = nb::steal(PyNumber_Remainder(u.ptr(), base.ptr()));
  if (!q.is_valid() || !r.is_valid()) throw nb::python_error();
  return nb::make_tuple(q, r);
}

// The 32-bit words of a non-negative int, least significant first.
std::vector<std::uint32_t> words_of(nb::handle v) {
  // Peels off the low 32 bits and shifts until nothing is left. For 2^32 + 5 the words are 5 then
  // 1.
  std::vector<std::uint32_t> out;
  nb::object x = nb::steal(PyNumber_Index(v.ptr()));
  if (!x.is_valid()) throw nb::python_error();
  nb::int_ mask(0xffffffffULL), shift(32), zero(0);
  while (true) {
    int gt = PyObject_RichCompareBool(x.ptr(), zero.ptr(), Py_GT);
    if (gt < 0) throw nb::python_error();
    if (!gt) break;
    nb::object w = nb::steal(PyNumber_And(x.ptr(), mask.ptr()));
    out.push_back(static_cast<std::uint32_t>(PyLong_AsUnsignedLongLong(w.ptr())));
    x = nb::steal(PyNumber_Rshift(x.ptr(), shift.ptr()));
    // The test follows the push, so 64 words (2048 bits) pass and the 65th is refused; this also
    // bounds the loop for an enormous integer.
    if (out.size() > 64) throw qcore::OverflowError("seed is too large (more than 2048 bits)");
  }
  // Zero yields no words in the loop, but the seed still has to be one word long, so it becomes
  // the single word 0.
  if (out.empty()) out.push_back(0);
  return out;
}

// The master seed: HOUSE_SEED for None, a non-negative int, or a finite
// non-negative float truncated toward zero; anything else is the "seed" gate.
nb::object master_seed(nb::handle seed) {
  // Normalises the seed to one Python int, so that unit streams depend on its value and not on the
  // type given: 7 and 7.9 select the same streams.
  if (seed.is_none()) return nb::int_(kHouseSeed);
  if (qb::is_bool(seed)) refuse_gate("seed");
  if (qb::is_int(seed)) {
    nb::object v = nb::steal(PyNumber_Index(seed.ptr()));
    // Tested as a Python int, so seeds wider than 64 bits are kept whole; words_of later breaks
    // them up.
    if (PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT) == 1) refuse_gate("seed");
    return v;
  }
  if (qb::is_real(seed)) {
    double d = qb::to_real(seed, "seed");
    // The sign is tested before truncation, so -0.5 is refused even though it would truncate to 0.
    // NaN and infinity must stop here too, because they have no integer value.
    if (!std::isfinite(d) || d < 0.0) refuse_gate("seed");
    return nb::steal(PyLong_FromDouble(d));
  }
  refuse_gate("seed");
}

// ---- the virtual-age model ----

nb::handle tessar_block_cls() {
  // Looks in sys.modules instead of importing, so a run without virtual-age units does not load
  // the estimator. The class is cached only once found; until then an invalid handle is returned
  // and the next call looks again. The extra reference keeps the cached class alive for the
  // process.
  static nb::handle cls;
  if (cls.is_valid()) return cls;
  nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
  if (!modules.contains("quorvel.estimate.tessar")) return nb::handle();
  cls = modules["quorvel.estimate.tessar"].attr("TessarBlockModel").inc_ref();
  return cls;
}

// text == name; only a text names a kind or a mode (an array's comparison
// has no single answer).
bool text_is(nb::handle text, const char* name) { return PyUnicode_Check(text.ptr()) && text.equal(nb::str(name)); }

// Decided by the model's kind text and not by its class, so a caller's own law with kind "tessar"
// counts as well. run() later separates the built-in class from such laws.
bool is_tessar_law(nb::handle model) { return text_is(nb::getattr(model, "kind", nb::none()), "tessar"); }

// ---- discovery and compile ----

nb::object node_name(nb::handle node, const char* fallback) {
  // A missing, None or empty name falls back, so messages have something to show.
  nb::object n = nb::getattr(node, "name", nb::none());
  if (!truthy(n)) return nb::str(fallback);
  return n;
}

// Collects only the standby groups, in walk order, and notes their blocks in members. It does not
// descend into a group, because the group is sampled as a whole. Free blocks are left to
// discover_units, which lists all blocks and leaves out those noted here.
void discover(nb::handle node, nb::list& out, std::unordered_map<PyObject*, bool>& members, int depth) {
  qb::WalkStep step(node, depth, "maximum recursion depth exceeded while walking the diagram");
  if (isa(node, K().standby)) {
    // a group placed at several places is one sampling unit, found once
    for (nb::handle found : out)
      if (nb::borrow<nb::tuple>(found)[1].is(node)) return;
    nb::list mem;
    walk_blocks_fn(node, mem, nb::set());
    // Keyed by object identity, not equality, so two blocks with equal fields remain different
    // units. The list stored in out holds the references that keep these pointers valid.
    for (nb::handle b : mem) members[b.ptr()] = true;
    out.append(nb::make_tuple("standby", node, mem));
    return;
  }
  if (isa(node, K().block) || isa(node, K().certain)) return;
  // A node that is no known leaf and has no children adds nothing to the units.
  nb::object kids = nb::getattr(node, "children", nb::none());
  if (kids.is_none()) return;
  nb::object items = qb::stable_items(kids, "children must be a list of nodes");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) discover(it[i], out, members, depth + 1);
}

nb::list discover_units(nb::handle root) {
  // The class checks here and in discover read the shared class table through K(), so it has to be
  // adopted before the first isa.
  qb::adopt_diagram_classes();
  if (!isa(root, K().block) && !isa(root, K().certain) && !isa(root, K().standby) && !nb::hasattr(root, "children"))
    throw qcore::TypeError("root must be a node of a block diagram");
  nb::list out;
  std::unordered_map<PyObject*, bool> members;
  discover(root, out, members, 0);
  nb::list blocks;
  walk_blocks_fn(root, blocks, nb::set());
  // Free blocks follow all the groups, and a block noted as a group member is skipped, so its life
  // is not drawn once within the group and again by itself.
  for (nb::handle b : blocks) {
    if (members.count(b.ptr())) continue;
    nb::list one;
    one.append(b);
    out.append(nb::make_tuple("block", b, one));
  }
  return out;
}

// Turns the tree into the ordered unit list on which the simulation runs. Refusals come first
// (diagram compile, hazard laws, virtual-age units in standby), then ids are resolved and checked,
// and last the units are sorted and given their Python records. The position of a unit in the
// returned vector is the index j used by the setup arrays, the samplers and the forced structure.
std::vector<Unit> compile_units(nb::handle root, nb::handle id_of) {
  nb::list found = discover_units(root);
  // a standby unit placed twice would make two sampling units of one life
  // (or one unit of two): refused as every analysis of the diagram refuses it
  qb::compile_diagram(root);
  // Imported at the first compile and then kept for the process by the extra reference.
  if (!hazard_cls.is_valid()) hazard_cls = nb::module_::import_("quorvel.core.hazard").attr("HazardObject").inc_ref();
  // hazard-defined laws of free blocks, named in creation order
  std::vector<std::pair<std::pair<long long, long long>, nb::object>> hazards;
  // Gathers all free blocks with a hazard-defined law before refusing, so one message can name
  // them together. Ids are not validated yet at this point, so the key has to cope with any value
  // id_of returns.
  for (nb::handle u : found) {
    nb::tuple t = nb::borrow<nb::tuple>(u);
    if (!t[0].equal(nb::str("block"))) continue;
    nb::handle block = t[1];
    if (!isa(block.attr("model"), hazard_cls)) continue;
    nb::object id = id_of(block);
    // An id that is no integer, or does not fit 64 bits, keeps (0, 0) and sorts among the first. A
    // negative one such as -5 gets (-5, 0). The key only orders the names in the message.
    std::pair<long long, long long> key{0, 0};
    if (auto w = whole_of(id)) key = creation_key(static_cast<long long>(*w));
    else if (!qb::is_bool(id) && qb::is_int(id)) {
      int overflow = 0;
      long long v = PyLong_AsLongLongAndOverflow(id.ptr(), &overflow);
      if (!overflow) key = creation_key(v);
    }
    hazards.emplace_back(key, node_name(block, "block"));
  }
  if (!hazards.empty()) {
    // Compares the keys alone, as the names are Python objects with no order wanted here; equal
    // keys stay in discovery order.
    std::stable_sort(hazards.begin(), hazards.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    nb::list names;
    for (auto& h : hazards) names.append(h.second);
    refuse_each(nb::str("hazard"), names);
  }
  // standby groups holding a virtual-age unit, in discovery order
  nb::list tessar_groups;
  // One hit is enough to name a group, hence the break: a group with three virtual-age units still
  // appears once.
  for (nb::handle u : found) {
    nb::tuple t = nb::borrow<nb::tuple>(u);
    if (!t[0].equal(nb::str("standby"))) continue;
    for (nb::handle b : nb::borrow<nb::list>(t[2]))
      if (is_tessar_law(b.attr("model"))) {
        nb::object n = nb::getattr(t[1], "name", nb::none());
        tessar_groups.append(truthy(n) ? n : qb::tx("core.oxbrin.standby_group"));
        break;
      }
  }
  if (nb::len(tessar_groups)) refuse_each(nb::str("tessar_standby"), tessar_groups);

  std::vector<Unit> units;
  // Ids already taken. An id selects a unit's random stream, so two units with the same id would
  // draw identical numbers and fail in step.
  std::unordered_map<std::uint64_t, bool> seen;
  for (nb::handle u : found) {
    nb::tuple t = nb::borrow<nb::tuple>(u);
    Unit unit;
    unit.tag = nb::cast<std::string>(t[0]);
    unit.node = nb::borrow(t[1]);
    unit.members = nb::borrow(t[2]);
    unit.name = node_name(unit.node, "block");
    // For a group the node is its own law, giving the life of the group as a whole; a free block
    // hands over the law it holds.
    unit.model = unit.tag == "standby" ? unit.node : unit.node.attr("model");
    if (!nb::hasattr(unit.model, "reliability")) refuse_text("core.oxbrin.block_no_verified_sampling", {unit.name});
    nb::object id = id_of(unit.node);
    auto w = whole_of(id);
    // Splits the two reasons whole_of has for giving nothing: an id of 2^63 or more is reported as
    // too large, while a negative, a bool or a non-integer falls through to the next refusal.
    if (!w && non_negative_int(id)) refuse_text("core.oxbrin.block_stable_id_too_large", {unit.name, id});
    if (!w || seen.count(*w)) refuse_text("core.oxbrin.block_stable_id_must", {unit.name});
    seen[*w] = true;
    unit.uid = *w;
    units.push_back(std::move(unit));
  }
  // A tree of certain nodes alone has nothing to sample. Refusing it here also guarantees at least
  // one unit to compile_and_cap, which divides by the number of units.
  if (units.empty()) refuse_gate("no_prumel");
  // Orders units by creation key, so the index of a unit does not depend on where the walk met it.
  // Ids 4, 30002 and 3 end up as 3, 30002, 4. The casts lose nothing, since whole_of admitted only
  // values below 2^63.
  std::stable_sort(units.begin(), units.end(), [](const Unit& a, const Unit& b) {
    return creation_key(static_cast<long long>(a.uid)) < creation_key(static_cast<long long>(b.uid));
  });
  // Built after the sort so that _compile can return the records in unit order.
  for (Unit& u : units)
    u.record = compiled_unit_cls(nb::str(u.tag.c_str()), u.node, u.members, u.model, nb::int_(u.uid), u.name);
  return units;
}

nb::list py_compile(nb::handle root, nb::handle id_of) {
  nb::list out;
  for (const Unit& u : compile_units(root, id_of)) out.append(u.record);
  return out;
}

// ---- the structure function ----

// A private copy of the compiled tree in which every member block of a unit
// reads a constant law of that unit's state (no block is a member of two
// units: the compile refuses a standby unit placed twice).
struct Forced {
  // Holds one constant node per unit beside the diagram itself; up() writes the states into those
  // nodes, so one object must not be evaluated from two threads at a time.
  dg::Tree tree;
  // The tree index of unit j's constant node, in the same order as the states passed to up().
  std::vector<int> unit_const;
  // the same as a boolean circuit, when the tree is one it reproduces
  std::optional<dg::Structure> circuit;
  // Takes one flag per unit in unit order. The circuit reads the flags directly. Without it, each
  // constant is set to 1.0 or 0.0 and the tree's reliability is computed; with units forced fully
  // up or down the result lies at one end or the other, and the cut at 0.5 is not disturbed by
  // rounding.
  bool up(const std::vector<char>& states) {
    if (circuit) return circuit->up(states.data());
    for (std::size_t j = 0; j < unit_const.size(); ++j) tree.nodes[unit_const[j]].r = states[j] ? 1.0 : 0.0;
    return tree.reliability(tree.root, 1.0) > 0.5;
  }
};

// Builds the forced copy in three steps: append a constant node per unit, redirect the member
// blocks to it, then do the same for laws held inside standby groups. After that, changing one
// constant switches all the blocks of its unit together.
Forced make_forced(qb::Compiled& c, const std::vector<nb::object>& member_lists) {
  Forced f;
  // A copy, because the compiled tree still serves the samplers, which need the real laws that the
  // redirection below overwrites.
  f.tree = c.tree;
  std::unordered_map<PyObject*, int> unit_of;
  for (std::size_t j = 0; j < member_lists.size(); ++j) {
    dg::Node n;
    n.op = dg::Op::Const;
    // Units start as up; the tree route of up() overwrites this value on every evaluation.
    n.r = 1.0;
    f.unit_const.push_back(f.tree.add(n));
    nb::object items = qb::stable_items(member_lists[j], "members must be a list of blocks");
    Py_ssize_t m = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** it = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t i = 0; i < m; ++i) unit_of[it[i]] = static_cast<int>(j);
  }
  // A Block node finds its law through its field a, so pointing that at the unit's constant
  // replaces the law without altering the shape of the diagram. Members without a Block node of
  // their own are passed over here.
  for (auto& [obj, j] : unit_of) {
    int idx = c.of(obj);
    if (idx >= 0 && f.tree.nodes[idx].op == dg::Op::Block) f.tree.nodes[idx].a = f.unit_const[j];
  }
  // A standby group keeps its members' laws in a list of its own, which the loop above does not
  // reach. They are matched by position, children[i] to laws[i], and the bound on both lengths
  // keeps the index inside the list.
  for (std::size_t g = 0; g < c.standby_nodes.size(); ++g) {
    nb::object items = qb::stable_items(c.standby_nodes[g].attr("children"), "children must be a list of blocks");
    Py_ssize_t m = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** it = PySequence_Fast_ITEMS(items.ptr());
    auto& laws = f.tree.groups[g].laws;
    for (Py_ssize_t i = 0; i < m && static_cast<std::size_t>(i) < laws.size(); ++i) {
      auto hit = unit_of.find(it[i]);
      if (hit != unit_of.end()) laws[i] = f.unit_const[hit->second];
    }
  }
  // Has to come after the redirection, since the circuit is compiled from the constants the blocks
  // now point to. If no circuit results, up() uses the tree.
  f.circuit = dg::Structure::compile(f.tree, f.unit_const);
  return f;
}

// Answers for one set of states and compiles the diagram anew on each call; a simulation instead
// keeps one Forced for all its replications.
bool system_up(nb::handle root, nb::handle units, nb::handle states) {
  qb::adopt_diagram_classes();
  nb::object us = qb::stable_items(units, "units must be a list of compiled units");
  nb::object st = qb::stable_items(states, "states must be a list of flags");
  Py_ssize_t n = PySequence_Fast_GET_SIZE(us.ptr());
  Py_ssize_t ns = PySequence_Fast_GET_SIZE(st.ptr());
  std::vector<nb::object> members;
  std::vector<char> flags;
  for (Py_ssize_t i = 0; i < n && i < ns; ++i) {  // paired by position
    members.push_back(nb::handle(PySequence_Fast_GET_ITEM(us.ptr(), i)).attr("members"));
    flags.push_back(qb::truth(PySequence_Fast_GET_ITEM(st.ptr(), i)) ? 1 : 0);
  }
  auto c = qb::compile_diagram(root);
  Forced f = make_forced(*c, members);
  return f.up(flags);
}

// ---- repair laws ----

nb::object durnop_cls() {
  // Imported on demand, so this module can load without the estimator; after the first time Python
  // finds the module in its cache.
  return nb::module_::import_("quorvel.estimate.durnop").attr("Durnop");
}

nb::object get(nb::handle spec, const char* key, nb::handle dflt) {
  return spec.attr("get")(key, dflt);
}

// Builds the law a repair time is drawn from. The "exp" and "lognormal" kinds make a new law from
// the entry's numbers, while "from_analysis" hands back the fitted model object itself. The name
// serves only the refusal texts.
nb::object repair_model(nb::handle name, nb::handle spec) {
  // Strings and lists pass Python's mapping check because they can be subscripted, so the sequence
  // check is what turns them away.
  if (!PyMapping_Check(spec.ptr()) || PySequence_Check(spec.ptr()) || !nb::hasattr(spec, "get"))
    throw qcore::TypeError("a unit's repair must be given as a mapping with the entry \"kind\"");
  nb::object kind = get(spec, "kind", nb::none());
  nb::kwargs field_name;
  field_name["name"] = name;
  if (text_is(kind, "exp")) {
    // The default of 0 sends a missing mttr to the same gate as a zero or negative one.
    auto mttr = real_of(get(spec, "mttr", nb::int_(0)));
    if (!mttr || !(*mttr > 0.0) || !std::isfinite(*mttr)) refuse_gate("repair_exp", field_name);
    nb::dict params;
    // The law is stated by its rate, the reciprocal of the mean: an mttr of 8 hours gives a lambda
    // of 0.125 per hour.
    params["lambda"] = nb::float_(1.0 / *mttr);
    return durnop_cls()("kind"_a = "exponential", "params"_a = params, "shape"_a = 1.0, "loglik"_a = 0.0);
  }
  if (text_is(kind, "lognormal")) {
    // Unlike sigma, mu may properly be zero or negative, so no number can stand for "missing";
    // None is the default and is refused below.
    nb::object mu_obj = get(spec, "mu", nb::none());
    auto mu = real_of(mu_obj);
    auto sigma = real_of(get(spec, "sigma", nb::int_(0)));
    if (mu_obj.is_none() || !mu || !std::isfinite(*mu) || !sigma || !(*sigma > 0.0) || !std::isfinite(*sigma))
      refuse_gate("repair_ln", field_name);
    nb::dict params;
    params["mu"] = nb::float_(*mu);
    params["sigma"] = nb::float_(*sigma);
    return durnop_cls()("kind"_a = "lognormal", "params"_a = params, "shape"_a = *sigma, "loglik"_a = 0.0);
  }
  if (text_is(kind, "from_analysis")) {
    nb::object fit = get(spec, "fit", nb::none());
    nb::object model = fit.is_none() ? nb::none() : nb::getattr(fit, "model", nb::none());
    // Demands both a lognormal model and an entry marked as "repair", so a fit made for another
    // purpose is not taken as a repair time by accident.
    bool ok = !model.is_none() && text_is(nb::getattr(model, "kind", nb::none()), "lognormal") &&
              text_is(get(spec, "mode", nb::none()), "repair");
    if (!ok) refuse_gate("repair_src", field_name);
    return model;
  }
  refuse_text("core.oxbrin.block_unknown_repair_kind", {name, kind});
}

// ---- the simulation ----

// The laws of a run compiled for drawing.
struct RunModel : sim::Model {
  // Borrowed from run(), which owns the compiled diagram and outlives this object.
  qb::Compiled* c = nullptr;
  Forced forced;
  std::vector<std::optional<dg::Sampler>> life_draw, repair_draw;  // per unit
  std::vector<std::optional<qcore::tessar::BlockModel>> native_tessar;
  // Entries are valid only for virtual-age units whose law is not the built-in class; the methods
  // below test for that before falling through to the ordinary route.
  std::vector<nb::object> foreign_tessar;  // a caller's own virtual-age law

  // Draws unit j's next life from the uniform number u. For a virtual-age unit the law is
  // conditioned on the age v; an ordinary unit ignores v and draws from its law as new.
  double life(int j, double v, double u) override {
    if (native_tessar[j]) {
      const auto& bm = *native_tessar[j];
      return dg::inverse_life([&](double x) { return bm.conditional(v, x); }, u, true);
    }
    if (foreign_tessar[j].is_valid()) {
      // The law is Python code, so the GIL is needed. run() keeps it held for such laws, and
      // taking it again while held is allowed.
      nb::gil_scoped_acquire gil;
      // The conditional law depends on v, so it is fetched and compiled again for each draw; this
      // makes a caller's own law far slower than the built-in one.
      nb::object cond = foreign_tessar[j].attr("conditional")(nb::float_(v));
      auto cc = qb::compile_diagram(cond);
      return dg::inverse_life([&](double x) { return cc->tree.reliability(x); }, u);
    }
    return (*life_draw[j])(u);
  }
  // Valid only for a unit marked repairable, as the others have an empty sampler slot.
  double repair(int j, double u) override { return (*repair_draw[j])(u); }
  // Gives the virtual age after a unit of age v has run for x. Only virtual-age units have a law
  // to ask, so it must not be called for an ordinary one.
  double advance(int j, double v, double x) override {
    if (native_tessar[j]) return native_tessar[j]->advance(v, x);
    nb::gil_scoped_acquire gil;
    return qb::as_float(foreign_tessar[j].attr("advance")(nb::float_(v), nb::float_(x)), "a virtual-age unit's advance()");
  }
  bool system_up(const std::vector<char>& states) override { return forced.up(states); }
  // Must be true before system_life is called, because that method reads the circuit without
  // checking it. The circuit must also be monotone: only then does a system without repair stay
  // down once it has failed, so that a single lifetime describes it.
  bool has_system_life() const override { return forced.circuit && forced.circuit->monotone(); }
  double system_life(const double* life) override { return forced.circuit->lifetime(life); }
};

struct Checked {
  oxbrin_bind::RunArgs args;
  std::vector<Unit> units;
};

// The life model behind a compiled law when its mean life has a closed
// form that the drawn lives keep (a law on [0, inf) with valid parameters),
// else nothing.
std::optional<qcore::life::Durnop> plain_life(const dg::Tree& tree, int law) {
  // Virtual-age units have the law index -1 in run(), and this is where they drop out of the
  // estimate.
  if (law < 0) return std::nullopt;
  const dg::Node& n = tree.nodes[static_cast<std::size_t>(law)];
  if (n.op != dg::Op::Law) return std::nullopt;  // a model with a parameter missing or bad has no mean here
  qcore::life::Durnop d = tree.laws[static_cast<std::size_t>(n.ext)].to_durnop();
  using qcore::life::Kind;
  try {
    // at() throws when the parameter is missing and a comparison with NaN is false, so absent and
    // undefined parameters both lead to "no plain life".
    auto pos = [&d](const char* p) { return d.params.at(p) > 0.0; };
    bool ok = false;
    switch (d.family()) {
      case Kind::Exponential: ok = pos("lambda"); break;
      case Kind::Weibull: ok = pos("beta") && pos("eta"); break;
      case Kind::Lognormal: ok = pos("sigma") && std::isfinite(d.params.at("mu")); break;
      case Kind::Gamma: ok = pos("k") && pos("theta"); break;
      case Kind::Loglogistic: ok = pos("s") && std::isfinite(d.params.at("mu")); break;
      case Kind::Lindhove: ok = pos("beta") && pos("eta") && d.params.at("gamma") >= 0.0; break;
      default: ok = false;
    }
    if (ok) return d;
    return std::nullopt;
  } catch (...) {
    return std::nullopt;
  }
}

// NaN stands for "mean not known" and is passed on to the event estimate as such; an error in the
// calculation gives the same answer, since an estimate must not make a run fail.
double law_mean(const dg::Tree& tree, int law) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto d = plain_life(tree, law);
  if (!d) return kNaN;
  try {
    const double m = d->mttf();
    // Written so that a NaN mean fails the comparison too; an infinite mean passes through.
    return m >= 0.0 ? m : kNaN;
  } catch (...) {
    return kNaN;
  }
}

// The chance that a life lasts beyond t, or NaN when the law has no plain form. run() asks it at
// the maintenance age.
double law_reliability(const dg::Tree& tree, int law, double t) {
  const auto d = plain_life(tree, law);
  if (!d) return std::numeric_limits<double>::quiet_NaN();
  try {
    return d->reliability(t);
  } catch (...) {
    return std::numeric_limits<double>::quiet_NaN();
  }
}

// The gates shared by both routes, then the compile.
Checked check_common(nb::handle root, nb::handle mission, nb::handle n_reps, nb::handle seed, nb::handle ci,
                     nb::handle id_of) {
  // Validates the arguments that need no diagram, so a bad mission time or replication count is
  // reported before id_of is called or anything is compiled. The seed is read last.
  Checked out;
  auto T = real_of(mission);
  if (!T || !(*T > 0.0) || !std::isfinite(*T)) refuse_gate("mission");
  if (qb::is_bool(n_reps) || !qb::is_int(n_reps)) refuse_gate("n_int");
  nb::object n_obj = nb::steal(PyNumber_Index(n_reps.ptr()));
  if (!n_obj.is_valid()) throw nb::python_error();
  // Compared as Python integers before narrowing, so negative and very large counts are judged by
  // their true value.
  if (PyObject_RichCompareBool(n_obj.ptr(), nb::int_(kNFloor).ptr(), Py_LT) == 1) {
    nb::kwargs kw;
    kw["floor"] = nb::int_(kNFloor);
    kw["n"] = n_obj;
    refuse_gate("n_floor", kw);
  }
  int overflow = 0;
  long long n = PyLong_AsLongLongAndOverflow(n_obj.ptr(), &overflow);
  // A count beyond the cap is replaced by the cap plus one. With at least one unit that always
  // fails the test in compile_and_cap, and the message there quotes n_obj, the number the caller
  // actually gave.
  if (overflow || n > kMaxCells) n = kMaxCells + 1;
  auto c = real_of(ci);
  // Both ends are excluded, and NaN fails the two comparisons and is refused with them.
  if (!c || !(0.5 < *c && *c < 0.999)) refuse_gate("ci");
  if (id_of.is_none()) refuse_text("core.oxbrin.stable_id_resolver_required");
  if (!PyCallable_Check(id_of.ptr()))
    throw qcore::TypeError(std::string("id_of must be a callable giving a node's stable integer id, not ") +
                           nb::type_name(id_of.type()).c_str());
  out.args.root = nb::borrow(root);
  out.args.T = *T;
  out.args.n_reps = n;
  out.args.n_obj = n_obj;
  out.args.ci = *c;
  // The seed as given is kept beside the normalised master, so None and a float such as 3.9 can
  // still be told from the integer used.
  out.args.seed_obj = nb::borrow(seed);
  out.args.master = master_seed(seed);
  return out;
}

// Kept apart from check_common so that simulate_ram can test the crews before id_of is called on
// the diagram.
void compile_and_cap(Checked& ck, nb::handle id_of) {
  ck.units = compile_units(ck.args.root, id_of);
  const long long n_u = static_cast<long long>(ck.units.size());
  // Dividing the cap avoids a product that could overflow. With 3 units the limit is 20,000,000 /
  // 3 = 6,666,666 replications; one more would make 20,000,001 cells and is refused.
  if (ck.args.n_reps > kMaxCells / n_u)
    refuse_text("core.oxbrin.run_too_large",
                {ck.args.n_obj, nb::int_(n_u), nb::int_(kMaxCells)});
}

// Runs the loop on the compiled laws, without the GIL when no law needs Python.
// With estimate_events, a run whose event count estimated from the laws'
// means exceeds the cap is refused before the loop starts.
template <class Loop>
sim::Arrays run(Checked& ck, const sim::Setup& setup, Loop&& loop, bool estimate_events = false) {
  qb::adopt_diagram_classes();
  auto c = qb::compile_diagram(ck.args.root);
  RunModel model;
  model.c = c.get();
  const std::size_t n_u = ck.units.size();
  // -1 marks a unit without a compiled law: a virtual-age unit for lives, an unrepaired unit for
  // repairs. The sampler and estimate steps below both rely on this marker.
  std::vector<int> life_law(n_u, -1), repair_law(n_u, -1);
  model.native_tessar.resize(n_u);
  model.foreign_tessar.resize(n_u);
  nb::handle tcls = tessar_block_cls();
  bool python_law = false;
  std::vector<nb::object> members;
  for (std::size_t j = 0; j < n_u; ++j) {
    const Unit& u = ck.units[j];
    members.push_back(u.members);
    if (setup.tessar[j]) {
      // An exact type test, not isinstance: a subclass may override conditional or advance, and
      // the native copy would bypass those methods.
      if (tcls.is_valid() && u.model.type().is(tcls)) {
        qcore::tessar::BlockModel bm;
        bm.beta = qb::to_real(u.model.attr("beta"), "beta");
        bm.eta = qb::to_real(u.model.attr("eta"), "eta");
        bm.q = qb::to_real(u.model.attr("q"), "q");
        bm.kijima_ii = text_is(u.model.attr("kijima"), "II");
        model.native_tessar[j] = bm;
      } else {
        model.foreign_tessar[j] = u.model;
        // A single such law keeps the GIL held for the whole run, as the loop may call into Python
        // at any draw.
        python_law = true;
      }
      continue;
    }
    life_law[j] = qb::compile_into(*c, u.model);
  }
  // Repair laws join the same tree as the life laws. Both kinds must be in place before the
  // samplers are made from that tree and before needs_python is asked about it.
  for (std::size_t j = 0; j < n_u; ++j)
    if (setup.repairable[j]) repair_law[j] = qb::compile_into(*c, ck.args.rep_models[nb::int_(ck.units[j].uid)]);
  // The member lists were gathered in unit order, so flag j of the state vector drives unit j.
  model.forced = make_forced(*c, members);
  // every life and repair time is drawn by inversion of its compiled law
  model.life_draw.resize(n_u);
  model.repair_draw.resize(n_u);
  // A slot stays empty where the law index is -1; virtual-age lives go through the other two
  // routes of RunModel::life.
  for (std::size_t j = 0; j < n_u; ++j) {
    if (life_law[j] >= 0) model.life_draw[j].emplace(c->tree, life_law[j]);
    if (repair_law[j] >= 0) model.repair_draw[j].emplace(c->tree, repair_law[j]);
  }
  // Refuses a hopeless run at once rather than after minutes of work. The figure is only an
  // estimate from mean values, so the loop's own event limit still applies, and its exception is
  // turned into the same message below.
  if (estimate_events) {
    std::vector<sim::UnitMeans> means(n_u);
    for (std::size_t j = 0; j < n_u; ++j) {
      means[j].life = law_mean(c->tree, life_law[j]);
      means[j].repair = setup.repairable[j] ? law_mean(c->tree, repair_law[j])
                                            : std::numeric_limits<double>::quiet_NaN();
      // The chance that a life reaches the maintenance age. A NaN age means the unit has no
      // maintenance, and the NaN is passed on.
      means[j].r_pm = std::isnan(setup.pm[j]) ? std::numeric_limits<double>::quiet_NaN()
                                              : law_reliability(c->tree, life_law[j], setup.pm[j]);
    }
    if (sim::expected_events(setup, means) > static_cast<double>(setup.max_events))
      refuse_text("core.oxbrin.too_many_events", {nb::int_(setup.max_events)});
  }
  python_law = python_law || c->tree.needs_python();
  // Publishes the caches on every way out of the block below, including a refusal or an interrupt.
  // Errors are swallowed because an exception leaving a destructor during unwinding would end the
  // process. It is declared outside the scope that releases the GIL, so the GIL is held again when
  // it runs.
  struct Publish {
    qb::Compiled& c;
    ~Publish() {
      try {
        qb::publish_caches(c);
      } catch (...) {
      }
    }
  } publish{*c};
  qb::QuadWarningsSilenced quiet(c->silence_quad);
  try {
    if (python_law) return loop(setup, model);
    // No Python object may be touched from here until the scope ends; the GIL comes back when loop
    // returns or throws, before the handler below builds its message.
    nb::gil_scoped_release release;
    return loop(setup, model);
  } catch (const sim::TooManyEvents&) {
    refuse_text("core.oxbrin.too_many_events", {nb::int_(setup.max_events)});
  }
}

// Fills in the case both routes share: no unit repairable and none maintained. simulate_ram then
// marks the units named in its mappings, while simulate_ram_fast uses the setup as it is.
sim::Setup base_setup(const Checked& ck) {
  sim::Setup s;
  s.T = ck.args.T;
  s.n_reps = ck.args.n_reps;
  s.master = words_of(ck.args.master);
  // read at each call, so the limit can be lowered for a session
  s.max_events = qb::to_int(this_module.attr("MAX_EVENTS"), "MAX_EVENTS");
  for (const Unit& u : ck.units) {
    s.uids.push_back(u.uid);
    s.repairable.push_back(0);
    s.tessar.push_back(is_tessar_law(u.model) ? 1 : 0);
    // NaN means no preventive maintenance; run() tests for it with isnan.
    s.pm.push_back(std::numeric_limits<double>::quiet_NaN());
  }
  return s;
}

nb::object as_mapping(nb::handle h, const char* what) {
  // None and an empty mapping are treated alike from here on, so callers can loop over the keys
  // without a special case.
  if (h.is_none()) return nb::dict();
  if (!PyMapping_Check(h.ptr()) || PySequence_Check(h.ptr()))
    throw qcore::TypeError(std::string(what) + " must be a mapping or None");
  return nb::borrow(h);
}

// The unit index of a mapping key, or -1 when it names no unit.
int unit_index(const std::vector<Unit>& units, nb::handle key) {
  // whole_of refuses bools, so a key of True does not pass for the unit with id 1, although
  // Python's dict treats the two as equal.
  auto w = whole_of(key);
  if (!w) return -1;
  for (std::size_t j = 0; j < units.size(); ++j)
    if (units[j].uid == *w) return static_cast<int>(j);
  return -1;
}

// Runs the full event simulation. Cheap argument checks come first, then the compile, then the
// repair, maintenance and cost entries, which need the unit list to resolve their keys, and last
// the loop and the assembly of its arrays into the result.
nb::object simulate_ram(nb::handle root, nb::handle mission, nb::handle n_reps, nb::handle seed, nb::handle ci,
                        nb::handle id_of, nb::handle repair, nb::handle crews, nb::handle pm, nb::handle costs,
                        nb::handle unit_groups) {
  Checked ck = check_common(root, mission, n_reps, seed, ci, id_of);
  // Zero is the setup's value for "no limit given", which the documentation describes as one crew
  // per unit; a caller's own 0 is refused below and cannot be confused with it.
  long long n_crews = 0;
  if (!crews.is_none()) {
    auto w = whole_of(crews);
    if (!w || *w < 1) refuse_gate("crews");
    n_crews = static_cast<long long>(*w);
  }
  compile_and_cap(ck, id_of);
  const auto& units = ck.units;
  nb::object groups = as_mapping(unit_groups, "unit_groups");
  // The name shown in refusals about a unit: its entry in unit_groups if there is one, otherwise
  // the unit's own name.
  auto echo = [&](std::size_t j) -> nb::object {
    nb::object key = nb::int_(units[j].uid);
    if (truthy(groups) && groups.attr("__contains__")(key).equal(nb::bool_(true))) return groups[key];
    return units[j].name;
  };
  sim::Setup s = base_setup(ck);
  s.crews = n_crews;
  // repair entries: every key known before any law is built
  nb::object rep = as_mapping(repair, "repair");
  // Copies the keys into a list, so both passes below see the same keys in the same order.
  nb::list rep_keys = nb::list(rep.attr("keys")());
  for (nb::handle key : rep_keys)
    if (unit_index(units, key) < 0) refuse_text("core.oxbrin.repair_spec_for_unknown", {key});
  for (nb::handle key : rep_keys) {
    int j = unit_index(units, key);
    nb::object law = repair_model(echo(j), rep[key]);
    // Stored under the plain integer id, the key run() uses to find the law. The caller's entry is
    // kept beside it for the result.
    ck.args.rep_models[nb::int_(units[j].uid)] = law;
    ck.args.repair_specs[nb::int_(units[j].uid)] = rep[key];
    s.repairable[j] = 1;
  }
  // maintenance ages
  nb::object pm_map = as_mapping(pm, "pm");
  nb::dict pm_ages;
  for (nb::handle key : nb::list(pm_map.attr("keys")())) {
    int j = unit_index(units, key);
    if (j < 0) refuse_text("core.oxbrin.pm_spec_for_unknown", {key});
    nb::object age_obj = pm_map[key];
    auto age = real_of(age_obj);
    // Refuses zero, negative and NaN ages, and values that are no real number. Infinity passes,
    // unlike for the mission time.
    if (!age || !(*age > 0.0)) {
      nb::kwargs kw;
      kw["name"] = echo(j);
      refuse_gate("pm", kw);
    }
    s.pm[j] = *age;
    // The run uses the double; the result receives the caller's own object.
    pm_ages[nb::int_(units[j].uid)] = age_obj;
  }
  // cost rates
  nb::object cost_map = nb::none();
  // cost_map stays None both when no costs are given and when the mapping is empty, so the two
  // give the same result.
  if (!costs.is_none()) {
    nb::object cm = as_mapping(costs, "costs");
    for (nb::handle key : nb::list(cm.attr("keys")())) {
      bool known = false;
      for (const char* k : {"c_fail", "c_pm", "c_down"}) known = known || key.equal(nb::str(k));
      if (!known) refuse_text("core.oxbrin.unknown_cost_component", {key});
      auto v = real_of(cm[key]);
      if (!v || !(*v >= 0.0) || !std::isfinite(*v)) refuse_gate("costs");
    }
    // The most a replication can cost (every event the run may book charged,
    // the whole mission down) must be a float, or its cost figures would be
    // inf and NaN: refused before the run.
    auto rate = [&](const char* k) { return cm.attr("__contains__")(k).equal(nb::bool_(true)) ? *real_of(cm[k]) : 0.0; };
    // With c_fail 10, c_pm 5, c_down 2, a mission of 1000 hours and the default limit of
    // 400,000,000 events, the bound is 15 x 400,000,000 + 2 x 1000 = 6,000,002,000, which is
    // finite and accepted.
    const double most = (rate("c_fail") + rate("c_pm")) * static_cast<double>(s.max_events) + rate("c_down") * s.T;
    if (!std::isfinite(most)) refuse_text("core.oxbrin.costs_beyond_floats", {});
    if (nb::len(cm)) cost_map = cm;
  }
  ck.args.crews = nb::borrow(crews);
  ck.args.pm = pm_ages;
  ck.args.costs = cost_map;
  ck.args.unit_groups = groups;
  // The final true asks for the event estimate, which matters here because repair and maintenance
  // can make a unit produce many events in one mission.
  sim::Arrays arr = run(
      ck, s, [](const sim::Setup& st, sim::Model& m) { return sim::event_loop(st, m); }, true);
  return oxbrin_bind::assemble(ck.args, units, std::move(arr), false);
}

// Shares the checks, compile and seeding with simulate_ram, so a given seed and id select the same
// unit stream on either route. The repair, maintenance and cost fields are filled with empty
// values because the assembly expects them.
nb::object simulate_ram_fast(nb::handle root, nb::handle mission, nb::handle n_reps, nb::handle seed, nb::handle ci,
                             nb::handle id_of) {
  Checked ck = check_common(root, mission, n_reps, seed, ci, id_of);
  compile_and_cap(ck, id_of);
  sim::Setup s = base_setup(ck);
  ck.args.crews = nb::none();
  ck.args.pm = nb::dict();
  ck.args.costs = nb::none();
  ck.args.unit_groups = nb::dict();
  // Leaves out the event estimate: without repair a unit dies at most once per replication, so the
  // limit on cells already bounds the work.
  sim::Arrays arr = run(ck, s, [](const sim::Setup& st, sim::Model& m) { return sim::fast_path(st, m); });
  return oxbrin_bind::assemble(ck.args, ck.units, std::move(arr), true);
}

// Any whole numbers >= 0, as numpy's SeedSequence takes them: master seeds
// of any size (as the simulations take them), replication indices and ids
// beyond 64 bits as well.
nb::object unit_rng(nb::handle master, nb::handle rep, nb::handle uid) {
  // Builds numpy's own generator for a unit and replication, the reference against which
  // _native_draws can be compared. The spawn key is (rep, uid) in that order; swapping the two
  // would select another stream.
  if (!non_negative_int(master)) refuse_gate("seed");
  if (!non_negative_int(rep)) throw qcore::ValueError("rep must be a whole number >= 0");
  if (!non_negative_int(uid)) refuse_text("core.oxbrin.block_stable_id_must", {nb::str("block")});
  auto as_int = [](nb::handle h) { return nb::steal(PyNumber_Index(h.ptr())); };
  nb::object ss = nb::module_::import_("numpy.random")
                      .attr("SeedSequence")(as_int(master), "spawn_key"_a = nb::make_tuple(as_int(rep), as_int(uid)));
  return qb::generator_from_seed_sequence(ss).owner;
}

// The first draws of a stream, natively (for checking against numpy).
std::vector<double> native_draws(nb::handle master, nb::handle rep, nb::handle uid, nb::handle count) {
  // The native stream takes 64-bit ids, so rep and uid must be below 2^63 here, while _unit_rng
  // accepts larger ones. The count is capped at 1,000,000 because the whole list is returned at
  // once.
  auto r = whole_of(rep);
  auto u = whole_of(uid);
  long long n = qb::to_int(count, "count");
  if (!r || !u || n < 0 || n > 1000000) throw qcore::ValueError("rep, uid and count must be whole numbers >= 0");
  sim::Pcg64 g = sim::unit_stream(words_of(master), *r, *u);
  std::vector<double> out;
  for (long long i = 0; i < n; ++i) out.push_back(g.next_double());
  return out;
}

// Looks up the message texts once at load. An entry missing from the gate table shows only when
// its refusal is raised, as a KeyError, so a key newly used with refuse_gate must be added here
// too.
void load_texts(nb::module_& m) {
  nb::list labels;
  const char* label_keys[][2] = {{"none", "core.oxbrin.none_non_repairable"},
                                 {"exp", "core.oxbrin.exponential_mttr"},
                                 {"lognormal", "core.oxbrin.lognormal_manual"},
                                 {"from_analysis", "core.oxbrin.lognormal_from_analysis_repair"}};
  for (auto& kv : label_keys) labels.append(nb::make_tuple(kv[0], qb::tx(kv[1])));
  nb::dict gates;
  const char* gate_keys[][2] = {
      {"mission", "core.oxbrin.mission_time_must_be"},
      {"n_floor", "core.oxbrin.replications_must_be_at"},
      {"n_int", "core.oxbrin.replications_must_be_a"},
      {"seed", "core.oxbrin.seed_must_be_a"},
      {"ci", "core.oxbrin.confidence_must_be_strictly"},
      {"crews", "core.oxbrin.repair_crews_must_be"},
      {"costs", "core.oxbrin.costs_must_be_numbers"},
      {"no_prumel", "core.oxbrin.oxbrinulation_needs_an"},
      {"source", "core.oxbrin.unknown_system_source"},
      {"repair_exp", "core.oxbrin.block_name_exponential_repair"},
      {"repair_ln", "core.oxbrin.block_name_lognormal_repair"},
      {"repair_src", "core.oxbrin.block_name_the_repair"},
      {"pm", "core.oxbrin.block_name_pm_age"},
      {"hazard", "core.oxbrin.block_name_hazard_model"},
      {"tessar_standby", "core.oxbrin.block_name_a_tessar"},
  };
  for (auto& kv : gate_keys) gates[kv[0]] = qb::tx(kv[1]);
  nb::dict arms;
  const char* arm_keys[][2] = {{"I1_repair", "core.oxbrin.i_the_analytic_prumel"},
                               {"I2_family", "core.oxbrin.i_i_a_i"},
                               {"I3b", "core.oxbrin.i_b_the_renewal"},
                               {"I5_off", "core.oxbrin.i_economics_off_no"}};
  for (auto& kv : arm_keys) arms[kv[0]] = qb::tx(kv[1]);
  // The C++ handle and the module's GATES attribute are the same dict, so an entry changed from
  // Python changes the refusals raised here.
  GATES = gates.inc_ref();
  ARMS_REASONS = arms.inc_ref();
  m.attr("REPAIR_LABELS") = nb::tuple(labels);
  m.attr("GATES") = gates;
  m.attr("ARMS_REASONS") = arms;
}

}  // namespace

namespace oxbrin_bind {
// Gives the file that assembles results a new reference to the dict; it is set by load_texts and
// so is usable only after the module has loaded.
nb::object arms_reasons() { return nb::borrow(ARMS_REASONS); }
}  // namespace oxbrin_bind

// Order matters: the prumel module is imported and the diagram classes adopted before its walker
// is taken, and the texts are loaded before anything can refuse.
NB_MODULE(oxbrin, m) {
  qb::init_module(m);
  this_module = m;
  nb::module_ prumel = nb::module_::import_("quorvel.core.prumel");
  qb::adopt_diagram_classes();
  walk_blocks_fn = prumel.attr("_walk_blocks").inc_ref();
  m.attr("_inverse_life") = prumel.attr("_inverse_life");
  load_texts(m);
  m.attr("HOUSE_SEED") = nb::int_(kHouseSeed);
  m.attr("N_FLOOR") = nb::int_(kNFloor);
  m.attr("A_GRID_POINTS") = nb::int_(sim::kGridPoints);
  // For information only: compile_and_cap tests the C++ constant, so assigning to this attribute
  // changes nothing. MAX_EVENTS below is different, as base_setup reads it back on each call.
  m.attr("MAX_CELLS") = nb::int_(kMaxCells);
  m.attr("MAX_EVENTS") = nb::int_(kMaxEvents);

  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::list specs;
  for (const char* f : {"tag", "node", "members", "model", "uid", "name"}) specs.append(nb::make_tuple(f, "typing.Any"));
  // The module argument makes the class report this module as its home, instead of the place where
  // the dataclass was generated.
  nb::object cu = dc.attr("make_dataclass")("CompiledUnit", specs, "module"_a = m.attr("__name__"));
  nb::setattr(cu, "__doc__",
              nb::str("A sampling unit of a compiled diagram.\n\n"
                      "Attributes\n----------\ntag : str\n    \"block\" (a free block) or \"standby\" (a cold-standby group).\n"
                      "node : Block or Standby\n    The unit's node.\nmembers : list of Block\n    The blocks of the unit.\n"
                      "model : law\n    What the unit's lives are drawn from: the block's law, or the group node.\n"
                      "uid : int\n    The unit's stable id.\nname : str\n    Display name used in messages."));
  m.attr("CompiledUnit") = cu;
  // The field order given above is the argument order compile_units uses when it calls the class,
  // so the two must change together.
  compiled_unit_cls = cu.inc_ref();

  m.def("refuse", &refuse, "key"_a.none(), "subs"_a,
        nb::sig("def refuse(key: str, **subs: typing.Any) -> typing.NoReturn"),
        "Raise the refusal of a gate.\n\n"
        "Parameters\n----------\nkey : str\n    A key of `GATES`.\n**subs\n    Named fields of the gate's text.\n\n"
        "Returns\n-------\nNoReturn\n    Never returns.\n\n"
        "Raises\n------\nValueError\n    Always: the gate's text filled with `subs`.\nKeyError\n    For a key that is not a gate, or a placeholder without a field.");
  m.def("refuse_each", &refuse_each, "key"_a.none(), "names"_a.none(),
        nb::sig("def refuse_each(key: str, names: collections.abc.Sequence[str]) -> typing.NoReturn"),
        "Raise one refusal naming several items, one line per name.\n\n"
        "Parameters\n----------\nkey : str\n    A key of `GATES` whose text has the field `name`.\n"
        "names : sequence of str\n    Display names, in the order they are to be listed.\n\n"
        "Returns\n-------\nNoReturn\n    Never returns.\n\n"
        "Raises\n------\nValueError\n    Always: the lines joined by line feeds (empty for no names).");
  m.def("parse_number", &parse_number, "text"_a.none(),
        nb::sig("def parse_number(text: str | float | None) -> float"),
        "Read a numeric dialog field.\n\n"
        "Parameters\n----------\ntext : str, number or None\n    The field's content; commas are ignored and\n"
        "    surrounding white space is removed. Never evaluated.\n\n"
        "Returns\n-------\nfloat\n    The finite number denoted.\n\n"
        "Raises\n------\nValueError\n    For anything that is not a decimal number, and \"non-finite\" for inf or nan.");
  m.def("_creation_key", &py_creation_key, "uid"_a.none(),
        "The creation key (creation id, member index) of a stable id: divmod by 10000 from 10000 on, else (uid, 0).");
  m.def("_unit_rng", &unit_rng, "master"_a.none(), "rep"_a.none(), "uid"_a.none(),
        "numpy Generator(PCG64(SeedSequence(master, spawn_key=(rep, uid)))): one unit's stream in one replication.");
  m.def("_native_draws", &native_draws, "master"_a.none(), "rep"_a.none(), "uid"_a.none(), "count"_a.none(),
        "The first count uniform numbers of a unit stream as the simulation draws them natively.");
  m.def("_discover_units", &discover_units, "root"_a.none(),
        "The sampling units of a tree as (tag, node, members): standby groups in walk order, then free blocks.");
  m.def("_compile", &py_compile, "root"_a.none(), "id_of"_a.none(),
        "The tree's sampling units as CompiledUnit records sorted by creation key; refuses by name.");
  m.def("_system_up", &system_up, "root"_a.none(), "units"_a.none(), "states"_a.none(),
        "Whether the system works with each unit's blocks forced up or down (the tree is not changed).");
  m.def("_repair_model", &repair_model, "name"_a.none(), "spec"_a.none(),
        "The life law of a unit's repair time from its repair entry (a mapping with 'kind'); refuses bad entries by name.");
  // id_of defaults to None although it is required, so that leaving it out reaches the worded
  // refusal in check_common instead of a bare argument error.
  m.def("simulate_ram", qb::record_first("root", "block diagram node (Block, Series, Parallel, KofN, Standby or Pivot)", &simulate_ram), "root"_a.none(), "mission"_a.none(), "n_reps"_a.none() = 2000, nb::kw_only(), "seed"_a.none() = nb::none(),
        "ci"_a.none() = 0.95, "id_of"_a.none() = nb::none(), "repair"_a.none() = nb::none(), "crews"_a.none() = nb::none(), "pm"_a.none() = nb::none(),
        "costs"_a.none() = nb::none(), "unit_groups"_a.none() = nb::none(),
        nb::sig("def simulate_ram(root: quorvel.core.prumel.Block | quorvel.core.prumel.Series | quorvel.core.prumel.Parallel | quorvel.core.prumel.KofN | quorvel.core.prumel.Standby | quorvel.core.prumel.Pivot | quorvel.core.prumel._Certain, mission: float, n_reps: int = 2000, *, seed: int | float | None = None, "
                "ci: float = 0.95, id_of: collections.abc.Callable[[typing.Any], int] | None = None, "
                "repair: collections.abc.Mapping[int, collections.abc.Mapping[str, typing.Any]] | None = None, "
                "crews: int | None = None, pm: collections.abc.Mapping[int, float] | None = None, "
                "costs: collections.abc.Mapping[str, float] | None = None, "
                "unit_groups: collections.abc.Mapping[int, str] | None = None) -> quorvel.core.oxbrin.RamResult"),
        "Simulate the availability of a repairable block diagram over a mission.\n\n"
        "Every free block and every cold-standby group is a sampling unit with its own\n"
        "random stream per replication, keyed by (seed, replication, stable id). Units fail\n"
        "after lives drawn from their laws, wait for a repair crew, are repaired and come\n"
        "back up; units under preventive maintenance are renewed at their maintenance age.\n\n"
        "Parameters\n----------\nroot : node\n    Root of the block tree.\n"
        "mission : float\n    Mission length T in hours (finite, > 0).\n"
        "n_reps : int\n    Replications, at least N_FLOOR (100); n_reps x units at most MAX_CELLS.\n"
        "seed : int or None\n    Master seed (>= 0); None uses HOUSE_SEED.\n"
        "ci : float\n    Confidence level of every bound, strictly between 0.5 and 0.999.\n"
        "id_of : callable\n    Maps a node to its stable integer id (>= 0, unique); required.\n"
        "repair : mapping or None\n    Stable id to repair spec: {\"kind\": \"exp\", \"mttr\": hours},\n"
        "    {\"kind\": \"lognormal\", \"mu\": ..., \"sigma\": ...} or\n"
        "    {\"kind\": \"from_analysis\", \"fit\": fit, \"mode\": \"repair\"}. Units without one are not repaired.\n"
        "crews : int or None\n    Repair crews (>= 1); None for one per unit.\n"
        "pm : mapping or None\n    Stable id to preventive-maintenance age in operating hours.\n"
        "costs : mapping or None\n    Cost rates \"c_fail\" (per unit failure), \"c_pm\" (per renewal) and\n"
        "    \"c_down\" (per system down hour), each >= 0.\n"
        "unit_groups : mapping or None\n    Stable id to a group display name.\n\n"
        "Returns\n-------\nRamResult\n\n"
        "Raises\n------\nValueError\n    The gates' refusals (see GATES) and the compile's refusals by name (a\n"
        "    unit of a standby group placed at a second place among them, as every analysis of\n"
        "    a diagram refuses it); a run larger than MAX_CELLS cells or needing more than\n"
        "    MAX_EVENTS events (refused before the loop starts when the laws' mean lives and\n"
        "    repair times already show it); a stable id of 2**63 or more; a life law whose\n"
        "    parameter is not a number; cost rates whose largest possible cost per mission\n"
        "    (MAX_EVENTS failures and renewals, the whole mission down) passes the largest float.\n"
        "TypeError\n    For an id_of that is not callable, a law whose params is no mapping, or a standby\n"
        "    unit that is no block.\n"
        "KeyboardInterrupt\n    On Ctrl-C; nothing is returned.");
  m.def("simulate_ram_fast", qb::record_first("root", "block diagram node (Block, Series, Parallel, KofN, Standby or Pivot)", &simulate_ram_fast), "root"_a.none(), "mission"_a.none(), "n_reps"_a.none() = 2000, nb::kw_only(),
        "seed"_a.none() = nb::none(), "ci"_a.none() = 0.95, "id_of"_a.none() = nb::none(),
        nb::sig("def simulate_ram_fast(root: quorvel.core.prumel.Block | quorvel.core.prumel.Series | quorvel.core.prumel.Parallel | quorvel.core.prumel.KofN | quorvel.core.prumel.Standby | quorvel.core.prumel.Pivot | quorvel.core.prumel._Certain, mission: float, n_reps: int = 2000, *, seed: int | float | None = None, "
                "ci: float = 0.95, id_of: collections.abc.Callable[[typing.Any], int] | None = None) -> quorvel.core.oxbrin.RamResult"),
        "Simulate a non-repairable block diagram from each unit's first life only.\n\n"
        "Gives the numbers of `simulate_ram` without repair, crews, maintenance, costs or\n"
        "groups, with no event calendar: units die in order of their lives and the structure\n"
        "is evaluated after each death until the system goes down.\n\n"
        "Parameters\n----------\nroot : node\n    Root of the block tree.\n"
        "mission : float\n    Mission length T in hours (finite, > 0).\n"
        "n_reps : int\n    Replications, at least N_FLOOR (100).\n"
        "seed : int or None\n    Master seed; None uses HOUSE_SEED.\n"
        "ci : float\n    Confidence level, strictly between 0.5 and 0.999.\n"
        "id_of : callable\n    Maps a node to its stable integer id; required.\n\n"
        "Returns\n-------\nRamResult\n\n"
        "Raises\n------\nValueError\n    The gates' refusals and the compile's refusals by name, as for\n"
        "    `simulate_ram`.\n"
        "TypeError\n    For an id_of that is not callable, a law whose params is no mapping, or a standby\n"
        "    unit that is no block.");
  oxbrin_bind::register_result(m);
}
