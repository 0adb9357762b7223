#include "bind/diagram.hpp"

#include <nanobind/ndarray.h>

#include <cmath>
#include <algorithm>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "bind/law_params.hpp"
#include "bind/life_records.hpp"
#include "qcore/stack.hpp"

namespace qb {
using namespace nanobind::literals;
namespace dg = qcore::diagram;

namespace {

DiagramClasses g_classes;

// Deepest nesting of a tree that a compile follows (a Python recursion would
// have stopped far earlier).
constexpr int kMaxDepth = 900;

bool is_inst(nb::handle obj, nb::handle cls) {
  if (!cls.is_valid()) return false;
  int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// An instance of cls whose reliability is the class's own.
bool is_node(nb::handle obj, nb::handle cls) {
  if (obj.type().is(cls)) return true;
  if (!is_inst(obj, cls)) return false;
  return nb::getattr(obj.type(), "reliability").is(nb::getattr(cls, "reliability"));
}

// The left tail F(t) of a hazard object (quorvel.core.hazard's
// HazardObject), invalid for any other object: its F keeps the digits of a
// small unreliability that 1 - R has lost.
nb::object hazard_left_tail(nb::handle obj) {
  nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
  if (!modules.contains("quorvel.core.hazard")) return nb::object();
  nb::object cls = modules["quorvel.core.hazard"].attr("HazardObject");
  return is_inst(obj, cls) ? nb::getattr(obj, "F") : nb::object();
}

struct PyForeign : dg::Foreign {
  nb::object obj;
  bool call_directly;  // a plain function of the age rather than a law
  nb::object left;     // F of a hazard object, else invalid
  PyForeign(nb::handle o, bool direct)
      : obj(nb::borrow(o)), call_directly(direct), left(direct ? nb::object() : hazard_left_tail(o)) {}
  bool own_left_tail() const override { return left.is_valid(); }
  double unreliability(double t, double r) override {
    // 1 - r keeps all but a few digits where r is not near 1
    if (!left.is_valid() || !(r > 0.5)) return 1.0 - r;
    nb::gil_scoped_acquire gil;
    return as_float(left(nb::float_(t)), "a law's F(t)");
  }
  double reliability(double t) override {
    nb::gil_scoped_acquire gil;
    nb::object age = nb::float_(t);
    try {
      nb::object r = call_directly ? obj(age) : obj.attr("reliability")(age);
      return as_float(r, call_directly ? "a law's answer" : "a law's reliability(t)");
    } catch (nb::python_error& e) {
      // a standby table probing the ages the law answers: one it refuses
      // (an error, not an interruption) has no value
      if (dg::probing_domain() && e.matches(PyExc_Exception)) return std::numeric_limits<double>::quiet_NaN();
      throw;
    }
  }
  double pdf(double t) override {
    nb::gil_scoped_acquire gil;
    try {
      return as_float(obj.attr("pdf")(nb::float_(t)), "a law's pdf(t)");
    } catch (nb::python_error& e) {
      if (dg::probing_domain() && e.matches(PyExc_Exception)) return std::numeric_limits<double>::quiet_NaN();
      throw;
    }
  }
};

nb::handle durnop_class() {
  nb::handle cls = durnop_record().cls();
  if (cls.is_valid()) return cls;
  // A Durnop object exists only once its module is loaded, so a module that
  // is not loaded yet means there is none in the tree.
  nb::dict modules = nb::borrow<nb::dict>(nb::module_::import_("sys").attr("modules"));
  if (!modules.contains("quorvel.estimate.durnop")) return nb::handle();
  durnop_record().adopt(modules["quorvel.estimate.durnop"].attr("Durnop"));
  return durnop_record().cls();
}

// Attribute and parameter names as Python strings made once (their hashes
// kept), for the lookups a compile makes at every node.
struct Names {
  PyObject *name, *model, *children, *kind, *params, *reliability, *ns, *pdf, *r;
  // the parameter names of every family, by slot
  PyObject* slots[9][4];
};
const Names& names() {
  static const Names n = [] {
    Names v{};
    auto intern = [](const char* s) {
      PyObject* o = PyUnicode_InternFromString(s);
      if (!o) throw nb::python_error();
      return o;  // kept for the life of the process
    };
    v.name = intern("name");
    v.model = intern("model");
    v.children = intern("children");
    v.kind = intern("kind");
    v.params = intern("params");
    v.reliability = intern("reliability");
    v.ns = intern("_ns");
    v.pdf = intern("pdf");
    v.r = intern("r");
    for (int k = 0; k < 9; ++k) {
      const auto& pn = qcore::life::param_names(static_cast<qcore::life::Kind>(k));
      for (int i = 0; i < 4; ++i) v.slots[k][i] = i < pn.count ? intern(pn.names[static_cast<std::size_t>(i)]) : nullptr;
    }
    return v;
  }();
  return n;
}

// obj.<attr> for an interned name.
nb::object get_attr(nb::handle obj, PyObject* attr) {
  PyObject* v = PyObject_GetAttr(obj.ptr(), attr);
  if (!v) throw nb::python_error();
  return nb::steal(v);
}

// An attribute of an object whose class is one of ours exactly (the node
// classes and Durnop, whose fields are plain instance attributes with no
// descriptor of the same name on the class): read from the instance's dict,
// or through getattr when it is not there (which then raises as it would).
nb::object own_attr(nb::handle obj, PyObject* attr) {
  PyObject** dictptr = _PyObject_GetDictPtr(obj.ptr());
  if (dictptr && *dictptr) {
    PyObject* v = nullptr;
    const int found = PyDict_GetItemRef(*dictptr, attr, &v);
    if (found < 0) throw nb::python_error();
    if (found) return nb::steal(v);
  }
  return get_attr(obj, attr);
}

// The diagram class that obj's type is exactly (the common case, decided
// without isinstance walks).
enum class Exact { None, Certain, Block, Series, Parallel, KofN, Pivot, Standby, Truncated, Durnop };
Exact exact_class(nb::handle obj) {
  const DiagramClasses& k = g_classes;
  PyObject* tp = reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()));
  if (tp == k.block.ptr()) return Exact::Block;
  if (tp == k.series.ptr()) return Exact::Series;
  if (tp == k.parallel.ptr()) return Exact::Parallel;
  if (tp == k.kofn.ptr()) return Exact::KofN;
  if (tp == k.certain.ptr()) return Exact::Certain;
  if (tp == k.standby.ptr()) return Exact::Standby;
  if (tp == k.pivot.ptr()) return Exact::Pivot;
  if (tp == k.truncated.ptr()) return Exact::Truncated;
  if (tp == durnop_record().cls().ptr()) return Exact::Durnop;
  return Exact::None;
}

// A name read as text: the str's own UTF-8 for a str, str(value) otherwise
// (a lone surrogate kept as text_of keeps it).
std::string text_value(nb::handle v) {
  if (PyUnicode_Check(v.ptr())) return text_of(v, "name");
  return text_of(nb::str(v), "name");
}

// The law of a Durnop of the exact class whose kind is a str and whose params
// are a dict of str keys and float or int values (how models are made), read
// straight from the objects; nothing for any other model (then the record's
// own conversion reads it, with its errors). An evaluation set on the
// instance is an override: nothing either.
std::optional<qcore::life::Law> quick_law(nb::handle obj) {
  const Names& nm = names();
  PyObject** dictptr = _PyObject_GetDictPtr(obj.ptr());
  if (!dictptr || !*dictptr || !PyDict_Check(*dictptr)) return std::nullopt;
  PyObject* own = *dictptr;
  for (PyObject* key : {nm.reliability, nm.ns, nm.pdf}) {
    const int has = PyDict_Contains(own, key);
    if (has < 0) throw nb::python_error();
    if (has) return std::nullopt;
  }
  nb::object kind = own_attr(obj, nm.kind);
  if (!PyUnicode_CheckExact(kind.ptr())) return std::nullopt;
  Py_ssize_t len = 0;
  const char* text = PyUnicode_AsUTF8AndSize(kind.ptr(), &len);
  if (!text) {
    PyErr_Clear();
    return std::nullopt;
  }
  qcore::life::Law law;
  law.kind = qcore::life::kind_of(std::string_view(text, static_cast<std::size_t>(len)));
  nb::object params = own_attr(obj, nm.params);
  // exactly the family's parameters, each a float or an int
  const int count = qcore::life::param_names(law.kind).count;
  if (!PyDict_CheckExact(params.ptr()) || PyDict_GET_SIZE(params.ptr()) != count) return std::nullopt;
  PyObject* const* slot = nm.slots[static_cast<int>(law.kind)];
  for (int i = 0; i < count; ++i) {
    PyObject* value = nullptr;
    const int found = PyDict_GetItemRef(params.ptr(), slot[i], &value);
    if (found < 0) throw nb::python_error();
    if (!found) return std::nullopt;
    nb::object held = nb::steal(value);
    double v;
    if (PyFloat_CheckExact(value)) {
      v = PyFloat_AS_DOUBLE(value);
    } else if (PyLong_CheckExact(value)) {
      v = PyLong_AsDouble(value);
      if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
      }
    } else {
      return std::nullopt;
    }
    law.p[static_cast<std::size_t>(i)] = v;
  }
  // refused as the record's own evaluations refuse it
  qcore::life::check_domain(law);
  return law;
}

// A node's name for a refusal: its `name` as text, else its type's name.
std::string node_label(nb::handle obj) {
  try {
    return text_value(get_attr(obj, names().name));
  } catch (nb::python_error&) {
    return nb::cast<std::string>(nb::str(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr()))).attr("__name__")));
  }
}

class Compiler {
 public:
  explicit Compiler(Compiled& c) : c_(c), floor_(qcore::stack_floor()) {}

  int node(nb::handle obj, int depth) {
    if (const int* seen = c_.index.find(obj.ptr())) {
      if (*seen >= 0) return *seen;
      // met again while its own parts are being compiled
      return contains_itself(obj);
    }
    if (depth > kMaxDepth || reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < floor_)
      return too_deep();
    c_.keep.push_back(nb::borrow(obj));
    int* slot = c_.index.insert(obj.ptr(), -1);  // in progress
    (void)slot;
    int i;
    try {
      i = build(obj, depth);
    } catch (...) {
      i = c_.tree.add(error(std::current_exception()));
    }
    *c_.index.find(obj.ptr()) = i;
    return i;
  }

 private:
  Compiled& c_;
  std::uintptr_t floor_;

  dg::Node error(std::exception_ptr e) {
    dg::Node n;
    n.op = dg::Op::Error;
    n.ext = static_cast<int>(c_.tree.errors.size());
    c_.tree.errors.push_back(e);
    return n;
  }
  // Error nodes for the two ways a walk cannot go on, out of line so that
  // node(), which every level of the diagram keeps on the stack, stays small.
  [[gnu::noinline]] int contains_itself(nb::handle obj) {
    try {
      throw qcore::Refusal("core.prumel.diagram_contains_itself", {node_label(obj)});
    } catch (...) {
      return c_.tree.add(error(std::current_exception()));
    }
  }
  [[gnu::noinline]] int too_deep() {
    try {
      PyErr_SetString(PyExc_RecursionError, "maximum recursion depth exceeded: the diagram is nested too deeply");
      throw nb::python_error();
    } catch (...) {
      return c_.tree.add(error(std::current_exception()));
    }
  }
  // public for compile_function
 public:
  int foreign(nb::handle obj, bool direct = false) {
    c_.keep.push_back(nb::borrow(obj));
    dg::Node n;
    n.op = dg::Op::Foreign;
    n.ext = static_cast<int>(c_.tree.foreign.size());
    c_.tree.foreign.push_back(std::make_shared<PyForeign>(obj, direct));
    return c_.tree.add(std::move(n));
  }

 private:
  // The value of an attribute compiled, or an error node when reading it fails.
  int attr_node(nb::handle obj, PyObject* name, int depth, bool own = false) {
    nb::object v;
    try {
      v = own ? own_attr(obj, name) : get_attr(obj, name);
    } catch (...) {
      return c_.tree.add(error(std::current_exception()));
    }
    return node(v, depth + 1);
  }
  int attr_node(nb::handle obj, const char* name, int depth) {
    nb::object v;
    try {
      v = obj.attr(name);
    } catch (...) {
      return c_.tree.add(error(std::current_exception()));
    }
    return node(v, depth + 1);
  }
  dg::Kids children(nb::handle obj, int depth, bool own = false) {
    nb::object kids = own ? own_attr(obj, names().children) : get_attr(obj, names().children);
    dg::Kids out;
    if (PyList_CheckExact(kids.ptr()) && PyList_GET_SIZE(kids.ptr()) <= 64) {
      // the list as it is now (a child's compile may run code that changes
      // it), held without a tuple copy
      struct Held {
        PyObject* items[64];
        Py_ssize_t n;
        ~Held() {
          for (Py_ssize_t i = 0; i < n; ++i) Py_DECREF(items[i]);
        }
      } held;
      held.n = PyList_GET_SIZE(kids.ptr());
      for (Py_ssize_t i = 0; i < held.n; ++i) held.items[i] = Py_NewRef(PyList_GET_ITEM(kids.ptr(), i));
      int idx[64];
      for (Py_ssize_t i = 0; i < held.n; ++i) idx[i] = node(held.items[i], depth + 1);
      out.assign(idx, idx + held.n);
      return out;
    }
    nb::object items = stable_items(kids, "children must be a list of nodes");
    Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** it = PySequence_Fast_ITEMS(items.ptr());
    std::vector<int> idx;
    idx.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) idx.push_back(node(it[i], depth + 1));
    out.assign(idx.begin(), idx.end());
    return out;
  }

  int build(nb::handle obj, int depth);
  int kofn_node(nb::handle obj);
  int leaf(nb::handle obj, bool durnop);
  int standby(nb::handle obj, int depth);
};

std::string name_text(nb::handle obj, bool own = false) {
  return text_value(own ? own_attr(obj, names().name) : get_attr(obj, names().name));
}

// A block's name for refusals; "block" when it has none to show.
std::string block_name(nb::handle obj, bool own = false) {
  try {
    return name_text(obj, own);
  } catch (nb::python_error&) {
    return "block";
  }
}

int Compiler::build(nb::handle obj, int depth) {
  const DiagramClasses& k = g_classes;
  // An object of one of the classes exactly is that node; any other object
  // is asked isinstance, and a subclass counts when its reliability is the
  // class's own.
  const Exact ex = exact_class(obj);
  const bool other = ex == Exact::None;
  dg::Node n;
  if (ex == Exact::Certain || (other && is_node(obj, k.certain))) {
    n.op = dg::Op::Const;
    n.r = as_float(other ? get_attr(obj, names().r) : own_attr(obj, names().r), "r of a constant terminal");
    return c_.tree.add(std::move(n));
  }
  if (ex == Exact::Block || (other && is_node(obj, k.block))) {
    n.op = dg::Op::Block;
    n.name = block_name(obj, !other);
    int slot = c_.tree.add(std::move(n));
    int law = attr_node(obj, names().model, depth, !other);
    c_.tree.nodes[slot].a = law;
    return slot;
  }
  if (ex == Exact::Series || ex == Exact::Parallel || (other && (is_node(obj, k.series) || is_node(obj, k.parallel)))) {
    n.op = ex == Exact::Series || (other && is_inst(obj, k.series)) ? dg::Op::Series : dg::Op::Parallel;
    int slot = c_.tree.add(std::move(n));
    dg::Kids kids = children(obj, depth, !other);
    c_.tree.nodes[slot].kids = std::move(kids);
    return slot;
  }
  if (ex == Exact::KofN || (other && is_node(obj, k.kofn))) {
    int slot = kofn_node(obj);
    dg::Kids kids = children(obj, depth);
    c_.tree.nodes[slot].kids = std::move(kids);
    return slot;
  }
  if (ex == Exact::Pivot || (other && is_node(obj, k.pivot))) {
    n.op = dg::Op::Pivot;
    int slot = c_.tree.add(std::move(n));
    int p = attr_node(obj, "pivot", depth);
    int u = attr_node(obj, "upper", depth);
    int l = attr_node(obj, "lower", depth);
    c_.tree.nodes[slot].kids = {p, u, l};
    return slot;
  }
  if (ex == Exact::Standby || (other && is_node(obj, k.standby))) return standby(obj, depth);
  if (ex == Exact::Truncated) {
    const TruncBox& t = *nb::inst_ptr<TruncBox>(obj);
    n.op = dg::Op::Truncated;
    n.r = t.r0;
    int slot = c_.tree.add(std::move(n));
    int base = node(t.base, depth + 1);
    c_.tree.nodes[slot].a = base;
    return slot;
  }
  return leaf(obj, ex == Exact::Durnop);
}


// A k-of-n group's node without its children. Kept out of build() (as are
// the leaves below) so that the frame each level of a deep diagram keeps on
// the stack holds only what the recursion needs.
[[gnu::noinline]] int Compiler::kofn_node(nb::handle obj) {
  dg::Node n;
  n.op = dg::Op::KofN;
  n.name = name_text(obj);
  nb::object kv = obj.attr("k");
  // a count: an int, not a bool nor a float (TypeError naming k)
  if (!is_int(kv)) to_int(kv, "k");
  nb::object idx = nb::steal(PyNumber_Index(kv.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  n.k_ll = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow) n.k_ll = overflow > 0 ? std::numeric_limits<long long>::max() : std::numeric_limits<long long>::min();
  return c_.tree.add(std::move(n));
}

// A law or any other object answering reliability(t): a leaf of the tree.
[[gnu::noinline]] int Compiler::leaf(nb::handle obj, bool durnop) {
  dg::Node n;
  if (durnop) {
    if (auto law = quick_law(obj)) {
      n.op = dg::Op::Law;
      n.ext = static_cast<int>(c_.tree.laws.size());
      c_.tree.laws.push_back(*law);
      return c_.tree.add(std::move(n));
    }
  }
  nb::handle dcls = durnop ? durnop_record().cls() : durnop_class();
  if (dcls.is_valid() && (durnop || is_inst(obj, dcls))) {
    DurnopOverrides ov = durnop_overrides(obj);
    if (!ov.reliability && !ov.ns && !ov.pdf) {
      checked_params(obj, get_attr(obj, names().kind), "estimate.durnop.");
      qcore::life::Durnop view = durnop_view(obj);
      if (auto law = qcore::life::compile_law(view)) {
        n.op = dg::Op::Law;
        n.ext = static_cast<int>(c_.tree.laws.size());
        c_.tree.laws.push_back(*law);
      } else {
        n.op = dg::Op::Life;
        n.ext = static_cast<int>(c_.tree.lives.size());
        c_.tree.lives.push_back(std::move(view));
      }
      return c_.tree.add(std::move(n));
    }
  }
  // anything else is evaluated by its own reliability(t), which it must have
  nb::object rel = nb::getattr(obj, "reliability", nb::none());
  if (!PyCallable_Check(rel.ptr()))
    throw qcore::TypeError("a diagram node or block model must answer reliability(t), not " +
                           nb::cast<std::string>(nb::str(obj.type().attr("__name__"))));
  return foreign(obj);
}

}  // namespace

namespace {

// The nodes of the walks under way on this thread, outermost first.
thread_local std::vector<PyObject*> walk_path;

}  // namespace

WalkStep::WalkStep(nb::handle node, int depth, const char* what) {
  walk_path.push_back(node.ptr());
  if (depth <= kMaxWalkDepth && qcore::stack_left() >= qcore::kStackReserve) return;
  // this walk's own path: its last depth + 1 nodes (a walk may run inside another)
  const std::size_t len = std::min(walk_path.size(), static_cast<std::size_t>(std::max(depth, 0)) + 1);
  std::unordered_set<PyObject*> on_path;
  PyObject* again = nullptr;
  for (std::size_t i = walk_path.size() - len; i < walk_path.size() && !again; ++i)
    if (!on_path.insert(walk_path[i]).second) again = walk_path[i];
  walk_path.pop_back();
  if (again) throw qcore::Refusal("core.prumel.diagram_contains_itself", {node_label(again)});
  PyErr_SetString(PyExc_RecursionError, what);
  throw nb::python_error();
}

WalkStep::~WalkStep() { walk_path.pop_back(); }

std::vector<double> law_kinks(nb::handle law) {
  std::vector<double> out;
  nb::object p = nb::getattr(law, "params", nb::none());
  if (p.is_none()) return out;
  p = checked_params(law, nb::getattr(law, "kind", nb::none()), "estimate.durnop.");
  for (const char* key : {"t_stop", "gamma"}) {
    int has = PySequence_Contains(p.ptr(), nb::str(key).ptr());
    if (has < 0) throw nb::python_error();
    if (!has) continue;
    nb::object v = p[key];
    int t = PyObject_IsTrue(v.ptr());
    if (t < 0) throw nb::python_error();
    if (t) out.push_back(as_float(v, key));
  }
  return out;
}

namespace {

// The items of a mapping as a tuple sorted by key (a snapshot of its
// contents), or None where it is no dict or its keys do not sort.
nb::object sorted_items(nb::handle d) {
  if (!PyDict_Check(d.ptr())) return nb::none();
  try {
    nb::list items = nb::borrow<nb::list>(nb::steal(PyDict_Items(d.ptr())));
    items.sort();
    return nb::tuple(items);
  } catch (nb::python_error&) {
    return nb::none();
  }
}

// What a unit law's contribution to a standby group's caches depends on: one
// of the package's own laws (own) by its class, kind and parameters (a copy
// of the law, or the same law with its parameters changed in place, is told
// apart by content); a left-truncated law by its base. A caller's law is
// keyed by its place alone: what the caches were built from is the values
// it gave, which the curves kept with them (`_law_curves`) hold and the
// evaluation asks it again before any is read (qcore::diagram::LawCurve).
nb::object law_key(nb::handle law, bool own, int depth = 0) {
  if (law.is_none()) return nb::none();
  if (depth < 4 && g_classes.truncated.is_valid() && law.type().is(g_classes.truncated))
    return nb::make_tuple("truncated", law_key(nb::inst_ptr<TruncBox>(law)->base, own, depth + 1));
  if (own) {
    try {
      nb::object kind = nb::getattr(law, "kind", nb::none());
      nb::object items = sorted_items(nb::getattr(law, "params", nb::none()));
      if (PyUnicode_Check(kind.ptr()) && !items.is_none()) return nb::make_tuple("law", law.type(), kind, items);
    } catch (nb::python_error&) {
    }
  }
  return nb::make_tuple("caller");
}

int Compiler::standby(nb::handle obj, int depth) {
  dg::Node n;
  n.op = dg::Op::Standby;
  n.ext = static_cast<int>(c_.tree.groups.size());
  c_.tree.groups.emplace_back();
  c_.standby_nodes.push_back(nb::borrow(obj));
  int slot = c_.tree.add(n);
  dg::StandbyGroup* g = &c_.tree.groups.back();
  c_.standby_slots.push_back(slot);
  c_.standby_units.push_back(nb::none());
  c_.standby_keys.push_back(nb::none());  // set below; a group that fails to compile keeps none
  g->name = name_text(obj);
  nb::object sw = obj.attr("switch_r");
  g->switch_r = is_real(sw) ? to_real(sw, "switch_r") : std::numeric_limits<double>::quiet_NaN();
  nb::object items = stable_items(obj.attr("children"), "children must be a list of blocks");
  c_.standby_units[static_cast<std::size_t>(n.ext)] = items;
  Py_ssize_t count = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** it = PySequence_Fast_ITEMS(items.ptr());
  std::vector<nb::object> laws;
  std::vector<int> law_idx, draw_idx;
  std::vector<std::string> unit_names;
  for (Py_ssize_t i = 0; i < count; ++i) {
    nb::handle child = it[i];
    unit_names.push_back(block_name(child));
    nb::object law;
    try {
      law = child.attr("model");
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_AttributeError)) throw;
      law_idx.push_back(-1);
      draw_idx.push_back(c_.tree.add(error(std::current_exception())));
      laws.push_back(nb::none());
      continue;
    }
    laws.push_back(law);
    int li = node(law, depth + 1);
    law_idx.push_back(law.is_none() ? -1 : li);
    draw_idx.push_back(li);
  }
  g = &c_.tree.groups[n.ext];
  g->laws = law_idx;
  g->draw = draw_idx;
  g->unit_names = std::move(unit_names);
  bool all_const = true;
  for (int l : law_idx)
    if (l < 0 || c_.tree.nodes[l].op != dg::Op::Const) all_const = false;
  // The closed form: every unit law of kind "exponential" with one rate.
  try {
    std::vector<double> rates;
    bool ok = true;
    for (const nb::object& law : laws) {
      if (law.is_none()) { ok = false; break; }
      nb::object kind = nb::getattr(law, "kind", nb::str(""));
      if (!kind.equal(nb::str("exponential"))) { ok = false; break; }
      double rate = as_float(checked_params(law, kind, "estimate.durnop.")["lambda"], "lambda");
      // refused as the law's own evaluation refuses it (the closed form never asks the law)
      const auto& rate_name = qcore::life::param_names(qcore::life::Kind::Exponential);
      if (!qcore::life::in_domain(rate_name.domains[0], rate))
        qcore::life::refuse_parameter(qcore::life::Kind::Exponential, rate_name.domains[0], rate_name.names[0], rate);
      bool seen = false;
      for (double r : rates) seen = seen || r == rate;
      if (!seen) rates.push_back(rate);
    }
    if (ok && rates.size() == 1) g->exp_rate = rates[0];
  } catch (...) {
    g->exp_error = std::current_exception();
  }
  // Per unit, for the route of a group with units forced to constants: the
  // rate of an exponential law (whose parameter the closed form's test
  // above has checked, or not reached; a rate it cannot read leaves the unit
  // to the other routes) and whether the law has a callable density.
  for (const nb::object& law : laws) {
    double rate = std::numeric_limits<double>::quiet_NaN();
    bool density = false;
    if (!law.is_none()) {
      try {
        nb::object kind = nb::getattr(law, "kind", nb::str(""));
        if (kind.equal(nb::str("exponential"))) {
          const double r = as_float(checked_params(law, kind, "estimate.durnop.")["lambda"], "lambda");
          const auto& rate_name = qcore::life::param_names(qcore::life::Kind::Exponential);
          if (qcore::life::in_domain(rate_name.domains[0], r)) rate = r;
        }
      } catch (...) {
      }
      nb::object pdf = nb::getattr(law, "pdf", nb::none());
      density = PyCallable_Check(pdf.ptr()) == 1;
    }
    g->unit_rates.push_back(rate);
    g->unit_density.push_back(density ? 1 : 0);
  }
  // The convolution: two or three units, each law with a callable density.
  bool conv = (count == 2 || count == 3);
  for (char d : g->unit_density) conv = conv && d;
  g->conv = conv;
  // The break points of every unit with a density, in a group of two or
  // three (the convolution's, or the chain's beside a forced unit).
  if (count == 2 || count == 3) {
    for (std::size_t i = 0; i < laws.size(); ++i) {
      std::vector<double> ks;
      std::exception_ptr err;
      if (g->unit_density[i]) {
        try {
          ks = law_kinks(laws[i]);
        } catch (...) {
          err = std::current_exception();
        }
      }
      g->kinks.push_back(std::move(ks));
      g->unit_kinks_errors.push_back(err);
      if (conv && err && !g->kinks_error) g->kinks_error = err;
    }
  }
  // The caches kept on the group, when they were built from what the group
  // holds now: a caller who changed a unit's model or its parameters, the
  // switch reliability or the units themselves gets them rebuilt.
  g->own_laws = !law_idx.empty();
  for (int l : law_idx) g->own_laws = g->own_laws && c_.tree.own_law(l);
  nb::list unit_keys;
  for (std::size_t i = 0; i < laws.size(); ++i) unit_keys.append(law_key(laws[i], c_.tree.own_law(law_idx[i])));
  nb::object key = nb::make_tuple(sw, nb::tuple(unit_keys));
  c_.standby_keys[static_cast<std::size_t>(n.ext)] = key;
  bool fresh = false;
  try {
    nb::object stored = nb::getattr(obj, "_cache_key", nb::none());
    fresh = !stored.is_none() && stored.equal(key);
  } catch (nb::python_error&) {
    fresh = false;
  }
  nb::object conv_cache = fresh ? nb::getattr(obj, "_conv", nb::none()) : nb::none();
  if (g_classes.table.is_valid() && conv_cache.type().is(g_classes.table))
    g->table = nb::inst_ptr<TableBox>(conv_cache)->table;
  nb::object rest_cache = fresh && conv ? nb::getattr(obj, "_rest", nb::none()) : nb::none();
  if (g_classes.rest.is_valid() && rest_cache.type().is(g_classes.rest))
    for (int k = 0; k < dg::RestCurves::kCount; ++k) g->rest.kept[k] = nb::inst_ptr<RestBox>(rest_cache)->curves[k];
  nb::object mc_cache = fresh ? nb::getattr(obj, "_mc_lives", nb::none()) : nb::none();
  if (!mc_cache.is_none())
    g->mc = std::make_shared<const std::vector<double>>(to_reals(mc_cache, "_mc_lives"));
  // the curves of the caller's laws' values the caches were built from
  bool callers = false;
  for (int l : law_idx) callers = callers || c_.tree.caller_law(l);
  for (int d : draw_idx) callers = callers || c_.tree.caller_law(d);
  if (callers) {
    g->callers.resize(static_cast<std::size_t>(count));
    nb::object laws_cache = fresh ? nb::getattr(obj, "_law_curves", nb::none()) : nb::none();
    if (g_classes.laws.is_valid() && laws_cache.type().is(g_classes.laws)) {
      const LawsBox& box = *nb::inst_ptr<LawsBox>(laws_cache);
      for (std::size_t u = 0; u < g->callers.size() && u < box.curves.size(); ++u) g->callers[u].kept = box.curves[u];
      g->mc_witness = box.lives;
    }
  }
  bool mc_route = !all_const && !g->exp_error && !g->exp_rate && !conv;
  if (conv && !g->table) c_.silence_quad = true;
  // (lives of a caller's law may be found stale and drawn again)
  if (mc_route && (!g->mc || callers)) {
    c_.generators.push_back(default_rng(nb::int_(dg::kStandbySeed)));
    g->rng = reinterpret_cast<bitgen*>(c_.generators.back().state);
  }
  return slot;
}

}  // namespace

const DiagramClasses& diagram_classes() { return g_classes; }
void set_diagram_classes(const DiagramClasses& c) { g_classes = c; }

void adopt_diagram_classes() {
  nb::module_ m = nb::module_::import_("quorvel.core.prumel");
  DiagramClasses c;
  c.block = m.attr("Block").inc_ref();
  c.series = m.attr("Series").inc_ref();
  c.parallel = m.attr("Parallel").inc_ref();
  c.kofn = m.attr("KofN").inc_ref();
  c.pivot = m.attr("Pivot").inc_ref();
  c.standby = m.attr("Standby").inc_ref();
  c.certain = m.attr("_Certain").inc_ref();
  c.truncated = m.attr("TruncatedLaw").inc_ref();
  c.table = m.attr("_StandbyTable").inc_ref();
  c.rest = m.attr("_StandbyRest").inc_ref();
  c.laws = m.attr("_StandbyLaws").inc_ref();
  g_classes = c;
}

double as_float(nb::handle h, const char* what) { return to_real(h, what); }

namespace {

// After a compile: the sharing plan of the structure as compiled, with a
// name for every shared part.
void finish(Compiled& c) {
  dg::Tree& tree = c.tree;
  tree.plan_sharing();
  if (tree.shared_parts.empty()) return;
  std::vector<char> unnamed(tree.nodes.size(), 0);
  bool any = false;
  for (int x : tree.shared_parts) {
    const dg::Node& n = tree.nodes[static_cast<std::size_t>(x)];
    if (n.name.empty() && n.op != dg::Op::Standby) any = unnamed[static_cast<std::size_t>(x)] = 1;
  }
  if (!any) return;
  for (const nb::object& obj : c.keep) {
    const int i = c.of(obj);
    if (i >= 0 && unnamed[static_cast<std::size_t>(i)]) {
      tree.nodes[static_cast<std::size_t>(i)].name = node_label(obj);
      unnamed[static_cast<std::size_t>(i)] = 0;
    }
  }
}

}  // namespace

void check_standby_units(const Compiled& c) {
  // each unit object met so far, with the group it is a unit of
  std::unordered_map<PyObject*, std::size_t> group_of;
  for (std::size_t g = 0; g < c.standby_units.size() && g < c.tree.groups.size(); ++g) {
    nb::handle items = c.standby_units[g];
    if (!items.is_valid() || items.is_none()) continue;
    const std::string& group = c.tree.groups[g].name;
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    PyObject** it = PySequence_Fast_ITEMS(items.ptr());
    for (Py_ssize_t u = 0; u < n; ++u) {
      nb::handle unit = it[u];
      if (!is_inst(unit, g_classes.block))
        throw qcore::TypeError("standby group " + nb::cast<std::string>(nb::repr(nb::str(group.c_str()))) +
                               ": its units must be blocks (Block nodes, each with its life law), not " +
                               nb::type_name(unit.type()).c_str() + " (unit " + std::to_string(u + 1) +
                               "); a group placed in standby is not a unit");
      const auto [at, fresh] = group_of.emplace(unit.ptr(), g);
      if (!fresh && at->second == g)
        throw qcore::Refusal("core.prumel.standby_unit_twice_in_group", {block_name(unit), group});
      if (!fresh)
        throw qcore::Refusal("core.prumel.standby_unit_in_two_groups",
                             {block_name(unit), c.tree.groups[at->second].name, group});
      if (c.of(unit) >= 0) throw qcore::Refusal("core.prumel.standby_unit_placed_elsewhere", {block_name(unit), group});
    }
  }
}

std::unique_ptr<Compiled> compile_diagram(nb::handle root) {
  auto c = std::make_unique<Compiled>();
  c->keep.reserve(64);
  c->tree.nodes.reserve(64);
  c->tree.laws.reserve(32);
  Compiler comp(*c);
  c->tree.root = comp.node(root, 0);
  check_standby_units(*c);
  finish(*c);
  return c;
}

int compile_into(Compiled& c, nb::handle obj) {
  Compiler comp(c);
  const int i = comp.node(obj, 0);
  finish(c);
  return i;
}

int compile_function(Compiled& c, nb::handle fn) {
  Compiler comp(c);
  return comp.foreign(fn, true);
}

void publish_caches(Compiled& c) {
  for (std::size_t i = 0; i < c.tree.groups.size(); ++i) {
    dg::StandbyGroup& g = c.tree.groups[i];
    nb::handle obj = c.standby_nodes[i];
    const bool rest_new = g.rest.any_grown();
    bool laws_new = false;
    for (const auto& c : g.callers) laws_new = laws_new || c.grown;
    laws_new = laws_new || (g.mc_new && !g.mc_witness.empty());
    if (g.table_new || g.mc_new || rest_new || laws_new) {
      // Caches of other contents left from before are dropped with the key.
      nb::object stored = nb::getattr(obj, "_cache_key", nb::none());
      bool same = false;
      try {
        same = !stored.is_none() && stored.equal(c.standby_keys[i]);
      } catch (nb::python_error&) {
      }
      if (!same) {
        if (!g.table_new) nb::setattr(obj, "_conv", nb::none());
        if (!g.mc_new) nb::setattr(obj, "_mc_lives", nb::none());
        if (!rest_new) nb::setattr(obj, "_rest", nb::none());
        if (!laws_new) nb::setattr(obj, "_law_curves", nb::none());
      }
      nb::setattr(obj, "_cache_key", c.standby_keys[i]);
    }
    if (laws_new) {
      LawsBox box;
      for (auto& c : g.callers) {
        if (c.grown) c.kept = std::move(c.grown);
        c.grown.reset();
        box.curves.push_back(c.kept);
      }
      box.lives = g.mc_witness;
      nb::setattr(obj, "_law_curves", nb::cast(std::move(box)));
    }
    if (rest_new) {
      RestBox box;
      for (int k = 0; k < dg::RestCurves::kCount; ++k) {
        if (g.rest.grown[k]) g.rest.kept[k] = std::move(g.rest.grown[k]);
        g.rest.grown[k].reset();
        box.curves[k] = g.rest.kept[k];
      }
      nb::setattr(obj, "_rest", nb::cast(std::move(box)));
    }
    if (g.table_new) {
      nb::object box = nb::cast(TableBox{g.table});
      nb::setattr(obj, "_conv", box);
      g.table_new = false;
    }
    if (g.mc_new) {
      auto* copy = new std::vector<double>(*g.mc);
      nb::capsule owner(copy, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
      nb::ndarray<nb::numpy, double, nb::ndim<1>> arr(copy->data(), {copy->size()}, owner);
      nb::setattr(obj, "_mc_lives", arr.cast());
      g.mc_new = false;
    }
  }
}

QuadWarningsSilenced::QuadWarningsSilenced(bool active) {
  if (!active) return;
  nb::module_ warnings = nb::module_::import_("warnings");
  nb::object category = nb::module_::import_("scipy.integrate").attr("IntegrationWarning");
  ctx_ = warnings.attr("catch_warnings")();
  ctx_.attr("__enter__")();
  warnings.attr("simplefilter")("ignore", category);
}

QuadWarningsSilenced::~QuadWarningsSilenced() {
  if (!ctx_.is_valid()) return;
  try {
    ctx_.attr("__exit__")(nb::none(), nb::none(), nb::none());
  } catch (...) {
  }
}

}  // namespace qb
