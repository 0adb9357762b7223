// quorvel.core.prumel: reliability block diagrams. The node classes are
// mutable dataclasses with reference semantics; every evaluation compiles a
// snapshot of the caller's tree into the flat C++ form of qcore/diagram and
// runs the algebra there, calling back into Python only for laws it does not
// know.
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>

#include "bind/diagram.hpp"
#include "bind/law_params.hpp"
#include "bind/records.hpp"
#include "qcore/diagram/sampler.hpp"
#include "qcore/diagram/tree.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;
namespace dg = qcore::diagram;

namespace prumel_bind {

namespace {

// Standby groups are matched to Python nodes by position: tree.groups[i] was compiled from
// standby_nodes[i], so the two lists must keep the same order and length. The mc_answers counters
// are read here, so this has to run after the evaluation on the same compiled snapshot; called
// earlier it would see no answers. A null list means the caller does not want the report.
void note_sampled(const qb::Compiled& c, std::vector<nb::object>* sampled) {
  if (!sampled) return;
  for (std::size_t i = 0; i < c.tree.groups.size(); ++i)
    if (c.tree.groups[i].mc_answers > 0) sampled->push_back(c.standby_nodes[i]);
}

}  // namespace

// Uses the same index pairing between groups and standby_nodes as note_sampled. It only appends,
// so a list shared by several evaluations can hold the same group many times; unresolved_lines
// removes those repeats when the text is made.
void note_unresolved(const qb::Compiled& c, std::vector<nb::object>& out) {
  for (std::size_t i = 0; i < c.tree.groups.size(); ++i)
    if (c.tree.unresolved(c.tree.groups[i])) out.push_back(c.standby_nodes[i]);
}

// Turns groups into message texts, one for each distinct object in order of first appearance: [A,
// B, A] gives the lines of A and B. Two different groups that happen to share a name still give
// two lines, because the test is on identity and not on the name.
std::vector<nb::object> unresolved_lines(const std::vector<nb::object>& groups) {
  std::vector<nb::object> lines;
  // These pointers own no reference. They stay valid because the groups vector holds every object
  // for the whole loop.
  std::vector<PyObject*> seen;
  for (const nb::object& g : groups) {
    // Node classes are dataclasses with a generated __eq__, so == would treat two separate groups
    // with equal fields as one and would also run Python code. Comparing pointers avoids both. The
    // search is linear, which suits the short lists met here.
    if (std::find(seen.begin(), seen.end(), g.ptr()) != seen.end()) continue;
    seen.push_back(g.ptr());
    // The catalogue text is a Python format string filled with the group's name; an object without
    // a name attribute is shown as "standby".
    lines.push_back(qb::tx("core.prumel.standby_mass_unresolved").attr("format")(
        nb::getattr(g, "name", nb::str("standby"))));
  }
  return lines;
}

// Compiles the object, evaluates the root at age t, and then reports which standby groups were
// sampled or left unresolved. Either list may be null. If compiling or evaluating throws, neither
// list has been touched, so callers never see notes for an answer they did not get.
double reliability_of(nb::handle obj, double t, std::vector<nb::object>* sampled,
                      std::vector<nb::object>* unresolved) {
  // The snapshot lives for this call only, so a change to the Python tree is seen by the next
  // call, at the price of compiling again for each age.
  auto c = qb::compile_diagram(obj);
  const double r = qb::run_diagram(*c, [&] { return c->tree.point_reliability(t); });
  // Both notes read what is recorded in the compiled groups, so they must stay below run_diagram.
  note_sampled(*c, sampled);
  if (unresolved) note_unresolved(*c, *unresolved);
  return r;
}

// Mirror of reliability_of for the failure probability. It asks the tree for the unreliability
// directly and does not form 1 - R: with a true value of 1e-20, R rounds to 1.0 as a double and
// the subtraction would return 0.
double unreliability_of(nb::handle obj, double t, std::vector<nb::object>* sampled,
                        std::vector<nb::object>* unresolved) {
  auto c = qb::compile_diagram(obj);
  const double q = qb::run_diagram(*c, [&] { return c->tree.point_unreliability(c->tree.root, t); });
  note_sampled(*c, sampled);
  if (unresolved) note_unresolved(*c, *unresolved);
  return q;
}

}  // namespace prumel_bind

namespace {

const char* kModule = "quorvel.core.prumel";

// One dataclass field as make_node_class needs it. Required gets an annotation and no default,
// Value gets a plain default, and Cache becomes an internal slot. The value member is read for
// Value alone. Required entries must come before Value entries, since dataclass refuses a
// constructor parameter without a default after one that has a default.
struct FieldSpec {
  const char* name;
  enum Kind { Required, Value, Cache } kind;
  nb::object value;
  const char* type = "typing.Any";  // the field's annotation, as the type stub shows it
};

// A dataclass built as a class body would build it, so that methods added
// before the decorator runs (such as __post_init__) are seen by it.
nb::object make_node_class(nb::module_& m, const char* name, const char* doc, const std::vector<FieldSpec>& fields,
                           const std::function<void(nb::handle)>& add_methods) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::dict ns, ann;
  // The order of the specs becomes the order of the annotations, and from that dataclass takes the
  // order of the constructor's parameters. For KofN the list k, children, name allows KofN(2, [a,
  // b, c]); reordering the specs would break positional callers.
  for (const auto& f : fields) {
    ann[f.name] = f.type;
    // The default is one object shared by all instances of the class, so it should be immutable.
    // Those used below are strings, None and a float.
    if (f.kind == FieldSpec::Value) ns[f.name] = f.value;
    // A cache starts as None in every new instance, cannot be passed to the constructor, and is
    // left out of repr and ==. Filling one during an evaluation therefore does not make two
    // otherwise equal groups differ.
    if (f.kind == FieldSpec::Cache)
      ns[f.name] = dc.attr("field")("default"_a = nb::none(), "init"_a = false, "repr"_a = false, "compare"_a = false);
  }
  ns["__annotations__"] = ann;
  // Pickle finds a class by its module and qualified name, so these two entries must match the
  // place where the class is published below.
  ns["__module__"] = kModule;
  ns["__qualname__"] = name;
  ns["__doc__"] = doc;
  // Calling type(name, (), ns) is what a class statement does at its end; the empty tuple of bases
  // gives a class derived from object.
  nb::object cls = nb::handle((PyObject*)&PyType_Type)(name, nb::make_tuple(), ns);
  add_methods(cls);
  // With its default options the decorator writes __eq__ and sets __hash__ to None. Nodes thus
  // compare by field values and cannot be dict keys or set members, so code that tracks nodes has
  // to go by identity.
  cls = dc.attr("dataclass")(cls);
  m.attr(name) = cls;
  return cls;
}

// A RuntimeWarning for each standby group whose answer misses its stated
// accuracy (its laws hold mass their densities do not account for).
void warn_unresolved(const std::vector<nb::object>& groups) {
  for (const nb::object& line : prumel_bind::unresolved_lines(groups)) {
    const std::string text = nb::cast<std::string>(nb::str(line));
    // The call returns a negative number when the user's warning filter turns the warning into an
    // exception. That Python error is already set, and throwing python_error carries it to the
    // caller; going on would leave it pending. Groups later in the list then get no warning.
    if (PyErr_WarnEx(PyExc_RuntimeWarning, text.c_str(), 1) < 0) throw nb::python_error();
  }
}

// The reliability method behind every node class. The value is worked out first and the warnings
// are raised afterwards, so under an "error" filter the caller gets the exception and not the
// number.
double node_reliability(nb::handle self, nb::handle t) {
  std::vector<nb::object> unresolved;
  // The null argument drops the list of sampled groups: this method does not tell its caller that
  // an answer came from Monte Carlo lives. Only unresolved groups are collected.
  const double r = prumel_bind::reliability_of(self, prumel_bind::age_of(t), nullptr, &unresolved);
  warn_unresolved(unresolved);
  return r;
}

// One text serves all node classes, so the remarks on standby groups also appear in the help of
// Series or Block.
const char* kReliabilityDoc =
    "Probability that this node survives to age t.\n\n"
    "A block (or standby group, or group node) placed at several places is one unit with\n"
    "one state: the groups that would count it twice condition on it. A unit of a standby\n"
    "group is no such block (its life starts when it is switched in): it stands in its\n"
    "group only.\n\n"
    "Parameters\n----------\nt : float\n    Age in hours (1.0 at and below 0 for every node of a life).\n\n"
    "Returns\n-------\nfloat\n    The reliability R(t), never outside [0, 1]. A standby group answers exactly at\n"
    "    t: from its units' closed law where they have one, else (two or three units with\n"
    "    densities) from its convolution integrated at t to a relative tolerance of about\n"
    "    1e-11 (1 minus its unreliability where that is at most one half, so 1 - R keeps\n"
    "    the digits of a small unreliability; the reliability itself below, so a small R\n"
    "    keeps its own), not from its table, which holds R to some 2e-8 and serves the\n"
    "    grids and age searches of `evaluate`.\n\n"
    "Warns\n-----\nRuntimeWarning\n    (\"core.prumel.standby_mass_unresolved\", naming the group) when a law of a standby\n"
    "    group holds probability that its density does not account for (its reliability\n"
    "    drops where its pdf has no matching mass): the answer misses its stated accuracy.\n\n"
    "Raises\n------\nValueError\n    For an age that is NaN (\"core.prumel.age_not_a_number\"), a k-out-of-n group with k outside 1..n, a standby group whose switch\n"
    "    reliability is outside (0, 1], a unit of a standby group placed twice in it, in a\n"
    "    second group or elsewhere in the diagram, a diagram that contains itself, more than\n"
    "    MAX_SHARED shared blocks to branch on at once, or a life law whose parameter is not\n"
    "    a number; other errors of a block's law pass through.\n"
    "TypeError\n    For a k that is not an integer, a law that does not answer reliability(t), a\n"
    "    law whose params is no mapping, or a standby unit that is no block.";

// The same untyped function fits every node class because it takes self as a plain handle and
// leaves it to the compile step to find out what kind of node it is.
void add_reliability(nb::handle cls) {
  qb::add_method(cls, "reliability", &node_reliability, "t"_a, nb::sig("def reliability(self, t: float) -> float"),
                 kReliabilityDoc);
}

// ---- TruncatedLaw ----

nb::object block_law(nb::handle model);

// Reads all it needs from the base law before it builds anything. The object is constructed by the
// last statement, so an exception on the way leaves no half-built TruncBox behind. Later calls
// rely on r0 > 0, which is established here.
void trunc_init(qb::TruncBox* self, nb::handle base) {
  qb::read_record(base, "base", "life law (kind, params, reliability and label)", [&] {
    nb::object kind = base.attr("kind");
    // Calling dict() on the checked params makes a new dictionary, so keys set later on the base's
    // own mapping do not reach this law. The copy is shallow: the values themselves are shared.
    nb::object params = nb::handle((PyObject*)&PyDict_Type)(qb::checked_params(base, kind, "estimate.durnop."));
    // NaN stands for "no shape" and keeps the field a number; it must be tested with isnan, since
    // NaN compares unequal to everything, itself included.
    nb::object shape = nb::getattr(base, "shape", nb::float_(std::numeric_limits<double>::quiet_NaN()));
    // 5e-324 is the smallest positive double. Asking there and not at 0 gives the limit from
    // above, even for a law that answers 1 at age 0 by convention.
    double r0 = qb::as_float(base.attr("reliability")(nb::float_(5e-324)), "the base law's reliability(t)");
    // Written as a negated comparison so that NaN is refused along with zero and negative values;
    // r0 <= 0.0 would let NaN through. The label is read on this path only, for the message.
    if (!(r0 > 0.0)) {
      std::string label = qb::text_of(nb::str(base.attr("label")()), "label");
      throw qcore::Refusal("prumel.no_mass_above_zero", {label});
    }
    // With a base reliability of 0.8 just above 0, r0 is 0.8 and f0 is 0.2 up to rounding. A base
    // reliability of 0.6 at some later age then becomes 0.6 / 0.8 = 0.75 after truncation.
    new (self) qb::TruncBox{nb::borrow(base), kind, params, shape, r0, 1.0 - r0};
  });
}

// A truncated law is evaluated through the same compile and run path as a diagram, with the law
// itself as the root. No list is passed, so no notes come back and no warning is raised.
double trunc_reliability(nb::handle self, nb::handle t) {
  return prumel_bind::reliability_of(self, prumel_bind::age_of(t));
}
// Takes the unreliability route and not 1 - trunc_reliability, so that small probabilities keep
// their digits.
double trunc_cdf(nb::handle self, nb::handle t) {
  return prumel_bind::unreliability_of(self, prumel_bind::age_of(t));
}
// The age is converted before compiling, so a bad age is reported before any work on the law.
double trunc_pdf(nb::handle self, nb::handle t) {
  double x = prumel_bind::age_of(t);
  auto c = qb::compile_diagram(self);
  return qb::run_diagram(*c, [&] { return c->tree.pdf(c->tree.root, x); });
}
nb::object trunc_label(qb::TruncBox& self) { return self.base.attr("label")(); }

// Decides which law a Block really holds. It reads the registered TruncatedLaw class at call time,
// so it works only after set_diagram_classes has run, which happens during the module's import.
nb::object block_law(nb::handle model) {
  const qb::DiagramClasses& k = qb::diagram_classes();
  // A TruncatedLaw carries its base's kind, so a wrapped "sev" law would match the test below
  // again. Returning it here makes the function idempotent: rebuilding a Block from an existing
  // one does not add another layer.
  if (model.type().is(k.truncated)) return nb::borrow(model);
  // A model without a kind gets None, fails the text test and is returned unchanged, so laws of
  // the caller's own need no kind attribute.
  nb::object kind = nb::getattr(model, "kind", nb::none());
  // Only a text names a kind (an array's comparison has no single answer).
  if (PyUnicode_Check(kind.ptr()))
    for (const char* t : {"sev", "logistic"})
      if (kind.equal(nb::str(t))) return k.truncated(model);
  return nb::borrow(model);
}

// ---- the sampler ----

double inverse_life(nb::handle model, nb::handle u) {
  // The number is checked before the model is compiled, so an error about u comes first.
  double uu = qb::to_real(u, "u");
  auto c = qb::compile_diagram(model);
  return qb::run_diagram(*c, [&] {
    // The sampler works on the tree's root and is used for a single draw. For u = 0.25 it looks
    // for the age at which reliability has fallen to 0.75, so a larger u gives a longer life.
    dg::Sampler draw(c->tree, c->tree.root);
    return draw(uu);
  });
}

}  // namespace

// The order of the steps matters here. Classes are created first and gathered in one record, the
// record is handed to the shared binding code, and the register functions that rely on it follow.
NB_MODULE(prumel, m) {
  qb::init_module(m);
  // Filled in step by step as the classes are made. Until set_diagram_classes is called below, the
  // rest of the binding code does not see these entries.
  qb::DiagramClasses classes;

  nb::class_<qb::TruncBox> trunc(m, "TruncatedLaw",
      "A life law left-truncated at age 0: R(t)/R(0+) above 0, 1 at and below 0.\n\n"
      "Built by `block_law` for the kinds in `TRUNCATED_KINDS` (laws on the whole real\n"
      "line). Its fields are fixed when it is built: `base` (the wrapped law), `kind`,\n"
      "`params` (a copy of the base's), `shape` (NaN when the base has none), `r0`\n"
      "(the base's reliability at 5e-324 h) and `f0` = 1 - `r0`, the mass below age 0.\n\n"
      "Parameters\n----------\nbase : life law\n    A law answering `reliability`, `kind`, `params` and `label`.\n\n"
      "Raises\n------\nValueError\n    When the base puts no mass above age 0 (\"prumel.no_mass_above_zero\").");
  // Binding __init__ to a free function means nanobind passes uninitialised storage, which is why
  // trunc_init must use placement new and not assign to self.
  trunc.def("__init__", &trunc_init, "base"_a)
      .def_ro("base", &qb::TruncBox::base, "The wrapped law.")
      .def_ro("kind", &qb::TruncBox::kind, "The base law's kind.")
      .def_ro("params", &qb::TruncBox::params, "A copy of the base law's parameters.")
      .def_ro("shape", &qb::TruncBox::shape, "The base law's shape, NaN when it has none.")
      .def_ro("r0", &qb::TruncBox::r0, "The base law's reliability just above age 0.")
      .def_ro("f0", &qb::TruncBox::f0, "The probability mass the base law puts below age 0.")
      .def("reliability", &trunc_reliability, "t"_a, nb::sig("def reliability(self, t: float) -> float"),
           "R(t)/R(0+) for t > 0, never above 1; 1.0 at and below 0.\n\n"
           "Parameters\n----------\nt : float\n    Age in hours.\n\nReturns\n-------\nfloat\n\n"
           "Raises\n------\nValueError\n    For an age that is NaN (\"core.prumel.age_not_a_number\").")
      .def("cdf", &trunc_cdf, "t"_a, nb::sig("def cdf(self, t: float) -> float"),
           "1 - reliability(t): (F(t) - F(0)) / R(0) of the base law, 0.0 at and below 0.\n\n"
           "For a sev or logistic base (the kinds `block_law` truncates) it is formed from\n"
           "what the law gains after age 0, so a small value keeps its relative digits\n"
           "where 1 - R(t)/R(0) would round to 0.\n\n"
           "Parameters\n----------\nt : float\n    Age in hours.\n\nReturns\n-------\nfloat\n\n"
           "Raises\n------\nValueError\n    For an age that is NaN (\"core.prumel.age_not_a_number\").")
      .def("pdf", &trunc_pdf, "t"_a, nb::sig("def pdf(self, t: float) -> float"),
           "The base law's density divided by r0 for t > 0; 0.0 at and below 0.\n\n"
           "Parameters\n----------\nt : float\n    Age in hours.\n\nReturns\n-------\nfloat\n\n"
           "Raises\n------\nValueError\n    For an age that is NaN (\"core.prumel.age_not_a_number\").")
      .def("__getstate__",
           [](const qb::TruncBox& t) { return nb::make_tuple(t.base, t.kind, t.params, t.shape, t.r0, t.f0); })
      .def("__setstate__",
           [](qb::TruncBox& self, nb::tuple s) {
             // Unpickling skips __init__, so the length is checked before the tuple is indexed. A
             // field added to TruncBox has to be added to the state tuple, this count and the
             // construction below together.
             if (nb::len(s) != 6) throw qcore::ValueError("a truncated law's state has six fields");
             // self is raw storage here as well, hence the placement new. r0 and f0 are restored
             // from the state and not worked out again, so loading does not call the base law and
             // gives back the same numbers.
             new (&self) qb::TruncBox{s[0], s[1], s[2], s[3], qb::to_real(s[4], "r0"), qb::to_real(s[5], "f0")};
           })
      .def("label", &trunc_label, nb::sig("def label(self) -> str"), "The base law's display label.\n\nReturns\n-------\nstr");
  classes.truncated = trunc;

  // Information for Python callers: block_law tests its own list of the same two names. A new kind
  // has to be entered in both places, as changing this tuple alone truncates nothing more.
  m.attr("TRUNCATED_KINDS") = nb::make_tuple("sev", "logistic");
  m.attr("R2_MIN") = 0.6;
  m.attr("_Z95") = 1.959963984540054;
  // These attributes are Python copies of the C++ constants. Assigning another value to them from
  // Python does not change how many lives are drawn or from which seed.
  m.attr("MC_SIMS") = dg::kStandbySims;
  m.attr("MC_SEED") = dg::kStandbySeed;
  // the most blocks (or standby groups, or group nodes) placed at several
  // places that one evaluation branches on at once
  m.attr("MAX_SHARED") = dg::kMaxShared;

  m.def("block_law", &block_law, "model"_a, nb::sig("def block_law(model: typing.Any) -> typing.Any"),
        "The law a block evaluates for a model.\n\n"
        "Parameters\n----------\nmodel : life law\n    Any object answering `reliability`.\n\n"
        "Returns\n-------\nobject\n    A `TruncatedLaw` of the model when its `kind` is in `TRUNCATED_KINDS`;\n"
        "    the model itself otherwise (a `TruncatedLaw` is never wrapped twice).\n\n"
        "Raises\n------\nValueError\n    When a law to truncate has no mass above age 0.");

  nb::str s_manual("manual");
  // The model is checked and wrapped in __post_init__, which runs when a Block is constructed.
  // Assigning block.model afterwards stores the object as given, without the check or the
  // truncation.
  classes.block = make_node_class(
      m, "Block",
      "A block of a diagram: a leaf carrying a life law.\n\n"
      "Parameters\n----------\nname : str\n    Display name.\nmodel : life law\n"
      "    Any object answering `reliability(t)` (or None, which evaluate refuses); passed\n"
      "    through `block_law` when built.\n"
      "source : str\n    Where the block's numbers came from (default \"manual\").\n"
      "r_band_fn : callable or None\n    Reliability band (lo, hi) of the fit at an age, or None.\n"
      "template : str or None\n    Name of the template block this unit was expanded from.\n\n"
      "Raises\n------\nTypeError\n    When model is neither None nor an object with a callable `reliability`.\n"
      "ValueError\n    When a law to truncate at age 0 has no mass above it.",
      {{"name", FieldSpec::Required, {}, "str"},
       {"model", FieldSpec::Required, {}},
       {"source", FieldSpec::Value, s_manual, "str"},
       {"r_band_fn", FieldSpec::Value, nb::none(), "collections.abc.Callable[[float], tuple[float, float]] | None"},
       {"template", FieldSpec::Value, nb::none(), "str | None"}},
      [](nb::handle cls) {
        add_reliability(cls);
        qb::add_method(
            cls, "__post_init__",
            [](nb::handle self) {
              nb::object model = self.attr("model");
              // a life law is met by shape: anything that answers reliability(t);
              // None is left for evaluate to refuse as a block without a model
              if (!model.is_none()) {
                // The None default sends a missing attribute and one that is not callable to the
                // same TypeError, which names the model's type.
                nb::object rel = nb::getattr(model, "reliability", nb::none());
                if (!PyCallable_Check(rel.ptr()))
                  throw qcore::TypeError("model must be a life law answering reliability(t), not " +
                                         nb::cast<std::string>(nb::str(model.type().attr("__name__"))));
              }
              // For a law that needs truncation the field is replaced by the wrapper, so
              // block.model is then not the object the caller passed; that one is found at
              // block.model.base.
              nb::setattr(self, "model", block_law(model));
            },
            "Checks that the model answers reliability(t) and passes it through block_law.");
      });
  // Series and Parallel have the same fields and methods and differ here only in name, default and
  // doc. The children list is stored as passed and is not inspected at construction, so the caller
  // can go on filling it.
  auto group = [&](const char* name, const char* dflt, const char* doc) {
    return make_node_class(m, name, doc,
                           {{"children", FieldSpec::Required, {}, "list[typing.Any]"},
                            {"name", FieldSpec::Value, nb::str(dflt), "str"}},
                           add_reliability);
  };
  classes.series = group("Series", "series",
                         "A series group: up only while every child is up.\n\n"
                         "Parameters\n----------\nchildren : list\n    The child nodes (the caller's own list).\n"
                         "name : str\n    Display name (default \"series\").");
  classes.parallel = group("Parallel", "parallel",
                           "A parallel group: up while any child is up.\n\n"
                           "Parameters\n----------\nchildren : list\n    The child nodes (the caller's own list).\n"
                           "name : str\n    Display name (default \"parallel\").");
  classes.kofn = make_node_class(
      m, "KofN",
      "A k-out-of-n group: up while at least k of its children are up.\n\n"
      "Parameters\n----------\nk : int\n    Least number of working children, 1 <= k <= n (an int, not a bool).\n"
      "children : list\n    The child nodes.\nname : str\n    Display name (default \"k-of-n\").\n\n"
      "Raises\n------\nTypeError\n    When k is not an integer (a bool or a float is refused).",
      {{"k", FieldSpec::Required, {}, "int"},
       {"children", FieldSpec::Required, {}, "list[typing.Any]"},
       {"name", FieldSpec::Value, nb::str("k-of-n"), "str"}},
      [](nb::handle cls) {
        add_reliability(cls);
        qb::add_method(
            cls, "__post_init__",
            [](nb::handle self) {
              // k is a count: an int (a numpy integer too), not a bool nor a float;
              // its range is checked when the group is evaluated
              nb::object k = self.attr("k");
              // The converted value is dropped: to_int is called only for the error it raises on
              // something that is no integer. The field keeps the caller's own object.
              if (!qb::is_int(k)) qb::to_int(k, "k");
            },
            "Checks that k is an integer.");
      });
  // Worked example of the formula: with Rp = 0.9, Ru = 0.99 and Rl = 0.8 the result is 0.9 * 0.99
  // + 0.1 * 0.8 = 0.891 + 0.08 = 0.971.
  classes.pivot = make_node_class(
      m, "Pivot",
      "Pivotal decomposition of a bridge: Rp*Ru + (1 - Rp)*Rl.\n\n"
      "Parameters\n----------\npivot : node\n    The pivot block (or merged group).\n"
      "upper : node\n    The diagram with the pivot shorted.\nlower : node\n    The diagram with the pivot removed.\n"
      "name : str\n    Display name (default \"bridge\").",
      {{"pivot", FieldSpec::Required, {}},
       {"upper", FieldSpec::Required, {}},
       {"lower", FieldSpec::Required, {}},
       {"name", FieldSpec::Value, nb::str("bridge"), "str"}},
      [](nb::handle cls) {
        add_reliability(cls);
        // Lets code that walks children treat a Pivot like the other groups. The list is a new one
        // on each read, so appending to it or replacing an item does not change the node; assign
        // to pivot, upper or lower for that.
        nb::object getter = nb::cpp_function(
            [](nb::handle self) {
              nb::list out;
              out.append(self.attr("pivot"));
              out.append(self.attr("upper"));
              out.append(self.attr("lower"));
              return out;
            },
            nb::name("children"), "The list [pivot, upper, lower], built afresh on each read.");
        // The property has a getter only, so assigning to children raises AttributeError. It has
        // no annotation, so dataclass does not take it for a field and the constructor gets no
        // such parameter.
        nb::setattr(cls, "children", nb::handle((PyObject*)&PyProperty_Type)(getter));
      });
  // It has a reliability method and no kind attribute, so it also passes the Block check and goes
  // through block_law unchanged. That is how a unit can be forced to a constant.
  classes.certain = make_node_class(
      m, "_Certain", "A constant-reliability terminal: reliability(t) is r at every age.",
      {{"r", FieldSpec::Required, {}, "float"}, {"name", FieldSpec::Required, {}, "str"}}, add_reliability);
  // The five fields with a leading underscore hold results kept between evaluations. They start as
  // None, and dataclasses.replace gives a group whose caches are None again, because they are not
  // constructor parameters. switch_r is not checked at construction; its range is tested when the
  // group is evaluated.
  classes.standby = make_node_class(
      m, "Standby",
      "A cold-standby group: units used one after another, each handover working\n"
      "with probability switch_r.\n\n"
      "Its reliability takes the first exact route that its units have: units all forced\n"
      "to constants; units of one constant rate (the Poisson count of their failures; near\n"
      "1, 1 minus its tail); units whose lives add up to a closed law, in a group of any size\n"
      "(exponential laws of several rates: the hypoexponential law, from the exponential of\n"
      "the group's generator shifted to have no negative entry, to a relative error of about\n"
      "1e-16 times the largest rate times t; gamma laws of one scale, an exponential of rate\n"
      "1/theta among them: the gamma law of their summed shapes); two or three units with\n"
      "densities (their convolution: integrated at the age asked for one age, read from a\n"
      "table built once, to some 2e-8, over the grids and searches of an evaluation and in\n"
      "the simulation; a group of three, asked at one age, reads its last two units'\n"
      "convolution from pieces of its curve that hold that convolution's own digits, built\n"
      "where ages fall and kept on the group, so that many ages cost little more than one;\n"
      "for a caller's law see below).\n"
      "Every integral over a density is cut where the density jumps or bends: a law of the\n"
      "package's own at its known ages (a non-constant rate's t_stop, a location gamma), a\n"
      "caller's law at the corners found from its own values (see below). A piece of a\n"
      "convolution whose rule still does not converge is integrated again by panels that\n"
      "close in on where it fails.\n"
      "Every other group answers from 20,000 seeded Monte Carlo lives, to about 1 in\n"
      "20,000; `evaluate` and `importance` say where such a sample saw no failure by the\n"
      "mission.\n\n"
      "A unit whose model is a constant terminal `_Certain(r, name)` (as the cards force\n"
      "a unit) has a life of 0 with probability 1 - r (when its turn comes it fails at once\n"
      "and the switch hands over) and a life without end with probability r; the group\n"
      "then keeps the exact routes of its other units where they have one.\n\n"
      "A law of the caller's own (one the group calls back: any law that is not the\n"
      "package's) may change at any time and may answer a domain of ages only:\n\n"
      "- Asked at one age, the group asks it at that age's own points and at none above\n"
      "  the age, and keeps nothing built from it: a group of three whose one such law is a\n"
      "  later unit reads the convolution of its two other units from a kept curve (f1 * f2\n"
      "  or f1 * R3) and convolves the caller's law against it; with more such laws, each is\n"
      "  read through curves of its own values up to the age, made for that age.\n"
      "- The table, the curves of the later units and the Monte Carlo lives that the group\n"
      "  keeps for `evaluate`, the age searches and the simulation are built from curves of\n"
      "  the law's own values (for the lives, its reliability at every age their draws\n"
      "  asked), and every call asks the law again at each of those ages before it reads a\n"
      "  kept result: where the law answers otherwise, however it was changed (an attribute\n"
      "  set anew, in an instance dict or in __slots__, a class attribute, a list or another\n"
      "  object it reads changed in place, a params item), the result is built anew. Nothing\n"
      "  needs clearing by hand after a change, and a repeated call costs at least one call\n"
      "  of the law for each value kept (some hundreds to some thousands a law). A law of the\n"
      "  package's own is kept by its kind and parameters.\n"
      "- Those results ask the law at the ages they need, also beyond the mission. A law that\n"
      "  refuses an age (raises) is read there as failed where its reliability at a power of\n"
      "  two below that age is at most 1e-14, which no reading of a table or mean life can\n"
      "  tell from the law; else the law's own error reaches the caller.\n"
      "- The law is known only through its values, so where its density jumps, bends or ends\n"
      "  (a ramp, a stepped hazard, a support that starts late or stops) is found from them:\n"
      "  its density is integrated over pieces of its ages (to 1e-13 of its mass below and\n"
      "  1e-16 above, and to the age asked for one age) and each piece checked against the\n"
      "  mass its reliability gives it, F(b) - F(a); a piece that disagrees is halved, and\n"
      "  the corner it holds pinned down where the density leaves the line of one side for\n"
      "  the other's. The corners then cut every integral, as a law of the package's own is\n"
      "  cut at its known ages, so such a law costs about what a smooth one does. Probability\n"
      "  that no density holds (the reliability dropping at an age where the pdf has no such\n"
      "  mass, or below 1 just above age 0) cannot be integrated: `reliability` then warns\n"
      "  (RuntimeWarning) and `evaluate` and `importance` add the caution\n"
      "  \"core.prumel.standby_mass_unresolved\" naming the group.\n\n"
      "A copy (shallow or deep) keeps the table, the lives and the curves of the laws'\n"
      "values but not the curves of the units, which it builds again where an age asks them;\n"
      "a pickle keeps the table and the lives, which it builds again where they hold a\n"
      "caller's law (it carries none of the curves).\n\n"
      "Parameters\n----------\nchildren : list of Block\n    The units in switching order. A unit is a block of this group only: a\n"
      "    spare's life starts when it is switched in, so evaluation refuses a unit listed\n"
      "    twice, in two groups or placed elsewhere in the diagram (the whole group may\n"
      "    stand at several places).\n"
      "switch_r : float\n    Probability that one handover succeeds, 0 < switch_r <= 1 (default 1.0).\n"
      "name : str\n    Display name (default \"standby\").",
      {{"children", FieldSpec::Required, {}, "list[typing.Any]"},
       {"switch_r", FieldSpec::Value, nb::float_(1.0), "float"},
       {"name", FieldSpec::Value, nb::str("standby"), "str"},
       {"_mc_lives", FieldSpec::Cache, {}},
       {"_conv", FieldSpec::Cache, {}},
       {"_rest", FieldSpec::Cache, {}},
       {"_law_curves", FieldSpec::Cache, {}},
       {"_cache_key", FieldSpec::Cache, {}}},
      add_reliability);
  // The first of two calls: it makes the node classes and TruncatedLaw known before
  // register_standby runs. The table, rest and laws entries are still unset at this point.
  qb::set_diagram_classes(classes);
  prumel_bind::register_standby(m);
  // These three classes are put on the module by register_standby, so they can be read only after
  // it. A missing name raises here and makes the import fail at once.
  classes.table = m.attr("_StandbyTable");
  classes.rest = m.attr("_StandbyRest");
  classes.laws = m.attr("_StandbyLaws");
  // Publishes the record again, now complete. Without this second call the shared binding code
  // would not get the three standby helper classes just added.
  qb::set_diagram_classes(classes);
  // The remaining groups of functions are registered last, when every class they may look up is in
  // place.
  prumel_bind::register_eval(m);
  prumel_bind::register_manual(m);
  prumel_bind::register_graph(m);
  prumel_bind::register_cards(m);

  m.def("_inverse_life", &inverse_life, "model"_a, "u"_a,
        "Draw one life by inversion: the age at which model.reliability falls to 1 - u.\n\n"
        "Parameters\n----------\nmodel : life law or node\n    Any object answering `reliability(t)`.\n"
        "u : float\n    A uniform number; the target 1 - u is held within [1e-12, 0.999999999999].\n\n"
        "Returns\n-------\nfloat\n    The age in hours, > 0: the bound doubles from 1 h to 2**40 h, then grows faster while\n"
        "    the law stays above 1 - u; inf when it stays above at every age a float holds (a\n"
        "    law that never fails at that level).");
}
