// quorvel.estimate.tessar: repairable units whose repairs restore them only
// partly (Kijima virtual age, the generalized renewal process). The module
// body imports the availability simulation, the life model core and the
// catalogue, in that order, fixes nineteen catalogue texts, and defines its
// constants, records and functions; the algorithms live in qcore/tessar.
#include <cmath>
#include <map>

#include "bind/npy_blas.hpp"
#include "bind/npy_loops.hpp"
#include "qcore/tessar/pyround.hpp"
#include "bind/passes.hpp"
#include "quorvel/estimate/tessar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tessar_bind {

namespace {

// Both are bare handles set by the module body. this_module is assigned before the imports and
// registrations run, while budget_cls stays null until the exec further down has made the class,
// so sim_budget_exceeded() has a class to give only after that point.
nb::handle this_module;
nb::handle budget_cls;

// The texts fixed at import: key -> template (never released: they live as
// long as the process).
std::map<std::string, nb::handle>& fixed() {
  // The map is keyed by catalogue key, not by attribute name, because text() looks up the key that
  // a Refusal carries. A bare handle owns nothing by itself; load_texts adds the reference that
  // keeps each text alive.
  static std::map<std::string, nb::handle> texts;
  return texts;
}

// Each row pairs a module attribute with a catalogue key. The module body loads this table right
// after importing the catalogue, before the fit functions are registered, and kLastTexts only
// after the posterior functions.
const char* kFirstTexts[][2] = {
    {"GATE_ORDER", "estimate.tessar.event_times_must_increase"},
    {"GATE_OBS_END", "estimate.tessar.every_unit_needs_an"},
    {"GATE_COUNT", "estimate.tessar.need_at_least_units"},
    {"GATE_REPAIR", "estimate.tessar.no_unit_has_a"},
    {"GATE_NONCONV", "estimate.tessar.the_tessar_fit_did"},
    {"GATE_CI", "estimate.tessar.confidence_level_must_be"},
    {"CAUTION_FLAT", "estimate.tessar.the_data_cannot_pin"},
    {"NOTE_BOUNDARY", "estimate.tessar.lr_test_at_the"},
    {"INTERPRETATION", "estimate.tessar.repairs_preserve_about_pct"},
};
const char* kLastTexts[][2] = {
    {"SEED_LINE", "estimate.tessar.seed_seed_n_n"},
    {"FORWARD_POSITIVE", "estimate.tessar.periodic_overhaul_every_t"},
    {"FORWARD_NOPAY", "estimate.tessar.periodic_overhaul_does_not"},
    {"GATE_Q", "estimate.tessar.restoration_q_must_be"},
    {"GATE_HORIZON", "estimate.tessar.horizon_must_be_a"},
    {"GATE_MTTR", "estimate.tessar.mttr_must_be_a"},
    {"GATE_COSTS", "estimate.tessar.costs_must_be_numbers"},
    {"GATE_SHAPE_SCALE", "estimate.tessar.shape_and_scale_must"},
    {"GATE_GRID", "estimate.tessar.horizon_must_be_at"},
    {"GATE_UNITS", "estimate.tessar.number_of_units_must"},
};

nb::object grid(int n, int decimals) {
  nb::list out;
  // The loop includes both ends, so n steps give n + 1 values: grid(10, 1) runs 0.0, 0.1, ...,
  // 1.0. The cast keeps the division real, since 3 / 10 in integers would be 0, and the rounding
  // brings each quotient to the given decimals. n must be above 0.
  for (int i = 0; i <= n; ++i) out.append(nb::float_(qcore::tessar::py_round(i / static_cast<double>(n), decimals)));
  return nb::tuple(out);
}

const char* kBudgetDoc =
    "A seeded virtual-age walk would pass its event budget.\n\n"
    "Raised by `fit_check` and `forward_card` (through the walk routines) before any\n"
    "history is drawn, when the expected number of simulated failures exceeds\n"
    "`EVENT_BUDGET`, or during a walk, when its simulated failures pass the hard cap\n"
    "of `_HARD_CAP_FACTOR` budgets. It derives from Exception, not from ValueError,\n"
    "so a caller that catches input refusals does not catch it; nothing of the\n"
    "refused card is returned and a fit the caller holds stays valid.\n\n"
    "Parameters\n----------\n*args : str\n    One argument: the filled catalogue text, which is also its text when shown.\n";

}  // namespace

nb::handle module() { return this_module; }
nb::handle sim_budget_exceeded() { return budget_cls; }

// A fixed key answers with the very object loaded at import; any other key is asked of the
// catalogue at each call. The borrow adds a reference, so the caller may drop its result without
// touching the one the map relies on.
nb::object text(const std::string& key) {
  auto it = fixed().find(key);
  if (it != fixed().end()) return nb::borrow(it->second);
  return qb::tx(key);
}

void load_texts(nb::module_& m, bool first) {
  auto load = [&](const char* (*table)[2], std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
      nb::object t = qb::tx(table[i][1]);
      // inc_ref takes the reference that the map's handle cannot take; without it the text would
      // hang on the module attribute alone. Rebinding that attribute from Python does not change
      // what text() returns, because text() reads the map.
      fixed()[table[i][1]] = t.inc_ref();
      m.attr(table[i][0]) = t;
    }
  };
  if (first)
    load(kFirstTexts, sizeof kFirstTexts / sizeof kFirstTexts[0]);
  else
    load(kLastTexts, sizeof kLastTexts / sizeof kLastTexts[0]);
}

// Never returns. Positional and named fields are both turned into Python objects and filled in by
// the template's own str.format, so format specifications in the catalogue follow Python's rules.
void raise_refusal(const qcore::Refusal& r) {
  nb::object tmpl = text(r.key);
  nb::object msg;
  // A raw refusal skips format altogether, so braces in its text stand as they are and no field is
  // needed.
  if (r.raw) {
    msg = tmpl;
  } else {
    nb::list args;
    for (const auto& a : r.args) args.append(qb::field_to_py(a));
    nb::dict kwargs;
    for (const auto& [k, v] : r.kwargs) kwargs[k.c_str()] = qb::field_to_py(v);
    msg = tmpl.attr("format")(*nb::tuple(args), **kwargs);
  }
  // The error must be set before the throw: nb::python_error takes over the pending Python error
  // when it is constructed.
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  throw nb::python_error();
}

// The counterpart of raise_refusal for templates with named fields only. It formats in every case,
// so fields must hold each name the template uses, or format raises its own KeyError instead.
void raise_named(const std::string& key, nb::dict fields) {
  nb::object msg = text(key).attr("format")(**fields);
  PyErr_SetObject(PyExc_ValueError, msg.ptr());
  throw nb::python_error();
}

bool is_number(nb::handle x) {
  // the shared reading of a real number: ints and floats, numpy's integer and
  // floating scalars among them; no bool (Python's or numpy's)
  try {
    return qb::is_real(x);
  } catch (nb::python_error&) {
    return false;  // an object whose type cannot even be asked (a raising __class__)
  }
}

// Answers false where a conversion or comparison fails, so a gate can turn the answer into its own
// message. Zero, negative numbers, NaN and infinity give false too.
bool finite_pos(nb::handle x) {
  if (!is_number(x)) return false;
  try {
    if (qb::is_int(x)) {
      // an integer is finite however large: compared with 0 exactly
      nb::object i = qb::int_object(x, "x");
      // Comparing as Python integers avoids the range of a double: 10**400 gives true here,
      // although no double can hold it. A failed comparison is thrown and caught below, which
      // makes it false.
      const int r = PyObject_RichCompareBool(i.ptr(), nb::int_(0).ptr(), Py_GT);
      if (r < 0) throw nb::python_error();
      return r == 1;
    }
    const double v = qb::to_real(x, "x");
    return std::isfinite(v) && v > 0.0;
  } catch (nb::python_error&) {
    return false;
  } catch (const std::exception&) {
    return false;
  }
}

// A value that is no str is answered with false rather than an error, so None or 1 meets the same
// refusal in gate_kijima as an unknown name.
bool kijima_member(nb::handle kijima) {
  // Only a text names a type (an array's membership test has no answer).
  if (!PyUnicode_Check(kijima.ptr())) return false;
  static nb::handle types;
  // The tuple is built on the first call and its reference is released to the static handle. A
  // static nb::object would drop its reference at process exit, when the interpreter may already
  // be gone.
  if (!types.is_valid()) types = nb::make_tuple("I", "II").release();
  int r = PySequence_Contains(types.ptr(), kijima.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Reduces the type to the flag the algorithms take: true for "I", false for everything else. It
// cannot tell "II" from a wrong value, so gate_kijima has to run first.
bool kijima_one(nb::handle kijima) {
  if (!PyUnicode_Check(kijima.ptr())) return false;
  int r = PyObject_RichCompareBool(kijima.ptr(), nb::str("I").ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

void gate_kijima(nb::handle kijima) {
  if (!kijima_member(kijima)) raise_refusal(qcore::Refusal::unformatted("estimate.tessar.kijima_type_must_be"));
}

// Builds a Python dataclass at import and publishes it on m. The order of fields is the order of
// the constructor's arguments, so a field without a default may not follow one that has a default;
// dataclasses refuses that.
nb::object make_record(nb::module_& m, const char* name, const std::vector<FieldSpec>& fields, const char* doc,
                       bool frozen) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object field = dc.attr("field");
  nb::list specs;
  for (const auto& f : fields) {
    nb::str n(f.name);
    nb::kwargs kw;
    if (!f.repr) kw["repr"] = false;
    if (f.kind == FieldSpec::Default) kw["default"] = f.deflt;
    // The factory is dict itself, so each instance gets its own empty dict; dataclasses does not
    // accept a dict as a plain default.
    if (f.kind == FieldSpec::DictFactory) kw["default_factory"] = nb::handle((PyObject*)&PyDict_Type);
    if (nb::len(kw))
      specs.append(nb::make_tuple(n, nb::str(f.annotation), field(**kw)));
    else
      specs.append(nb::make_tuple(n, nb::str(f.annotation)));
  }
  // The module name given here and the attribute set below must agree, because pickle finds a
  // class again by its module and name.
  nb::object cls = dc.attr("make_dataclass")(name, specs, "frozen"_a = frozen, "module"_a = m.attr("__name__"));
  qb::install_record_equality(cls);
  nb::setattr(cls, "__doc__", nb::str(doc));
  nb::setattr(m, name, cls);
  return cls;
}

// Changes the flag on the array it is given and returns that same array, not a copy.
nb::object read_only(nb::object arr) {
  arr.attr("setflags")("write"_a = false);
  return arr;
}

nb::object array1(std::vector<double> v) {
  // The vector moves to the heap and the array views its buffer without copying. The capsule is
  // the array's owner and deletes the vector once no array refers to it any more.
  auto* buf = new std::vector<double>(std::move(v));
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  return nb::ndarray<nb::numpy, double, nb::ndim<1>>(buf->data(), {buf->size()}, owner).cast();
}

// v is read row by row, element (i, j) at v[i * cols + j], and must hold rows * cols values.
// Ownership works as in array1.
nb::object array2(std::vector<double> v, std::size_t rows, std::size_t cols) {
  auto* buf = new std::vector<double>(std::move(v));
  nb::capsule owner(buf, [](void* p) noexcept { delete static_cast<std::vector<double>*>(p); });
  return nb::ndarray<nb::numpy, double, nb::ndim<2>>(buf->data(), {rows, cols}, owner).cast();
}

}  // namespace tessar_bind

using namespace tessar_bind;

NB_MODULE(tessar, m) {
  qb::init_module(m);
  qb::add_pass_counter(m);
  this_module = m;
  qb::load_npy_blas();
  qb::load_npy_loops();
  // The availability simulation, the life model core and the catalogue, in
  // this order; a failure of any is the failure of this import.
  nb::module_::import_("numpy");
  nb::module_ oxbrin = nb::module_::import_("quorvel.core.oxbrin");
  m.attr("HOUSE_SEED") = oxbrin.attr("HOUSE_SEED");
  nb::module_ durnop = nb::module_::import_("quorvel.estimate.durnop");
  m.attr("Durnop") = durnop.attr("Durnop");
  m.attr("renewal_function") = durnop.attr("renewal_function");
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");
  load_texts(m, true);

  m.attr("KIJIMA_TYPES") = nb::make_tuple("I", "II");
  m.attr("BETA_MIN") = 0.2;
  m.attr("BETA_MAX") = 20.0;
  m.attr("PROFILE_GRID") = grid(10, 1);
  m.attr("CAUTION_WIDTH") = 0.6;
  nb::dict nm;
  nm["xatol"] = 1e-9;
  nm["fatol"] = 1e-10;
  nm["maxiter"] = 4000;
  m.attr("_NM_OPTS") = nm;
  nb::dict bfgs;
  bfgs["gtol"] = 1e-8;
  m.attr("_BFGS_OPTS") = bfgs;
  m.attr("_BRENT_XATOL") = 1e-7;
  m.attr("_BISECT_TOL") = 1e-6;
  m.attr("_BRACKET_STEP") = 0.02;
  m.attr("_H_DIFF") = 1e-4;
  m.attr("_PENALTY") = 1e12;
  m.attr("_LN_CAP") = 700.0;

  register_fleet(m);
  register_fit(m);

  m.attr("BAYES_GRID") = grid(100, 2);
  register_bayes(m);

  m.attr("N_HIST") = 2000;
  m.attr("EVENT_BUDGET") = 2000000;
  // A multiple of EVENT_BUDGET: 4 x 2000000 puts the hard cap at 8000000 simulated failures.
  m.attr("_HARD_CAP_FACTOR") = 4;
  m.attr("GRID_STEP") = 250.0;
  m.attr("_CURVE_POINTS") = 200;
  m.attr("_RENEWAL_CURVE_POINTS") = 40;
  load_texts(m, false);

  // Declared as Python declares it, so that it has a real signature.
  nb::dict ns;
  // Python takes a class's __module__ from __name__ in the namespace it is executed in, so this
  // entry makes the exception belong to this module. _DOC passes the long text in without quoting
  // it inside the source below.
  ns["__name__"] = m.attr("__name__");
  ns["_DOC"] = nb::str(kBudgetDoc);
  nb::module_::import_("builtins").attr("exec")(
      "class SimBudgetExceeded(Exception):\n"
      "    __doc__ = _DOC\n"
      "    def __init__(self, *args):\n"
      "        super().__init__(*args)\n",
      ns);
  nb::object budget = ns["SimBudgetExceeded"];
  m.attr("SimBudgetExceeded") = budget;
  // release() hands the reference to the global handle, which keeps the class alive even if the
  // module attribute is deleted. The assignment comes before the walk and check functions are
  // registered.
  budget_cls = budget.release();

  register_checks(m);
  register_walk(m);
  register_fit_check(m);
  register_forward(m);
  register_block(m);
}
