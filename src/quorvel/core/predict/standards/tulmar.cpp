// quorvel.core.predict.standards.tulmar: the standard plug-in for part
// failure-rate prediction to MIL-HDBK-217F Notice 2. This file loads the
// module: the engine's and loader's names it keeps, the readers shared by
// every binding file, and the cell rule and temperature factors.
#include <cmath>

#include "qcore/numerics/pyformat.hpp"
#include "qcore/predict/cells.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {
// Set once by load_refs and then only read through refs(). Until that has run the handles are
// empty, so strip, is_parts_count and raise_prediction must not be called before it.
Refs the_refs;
// Gives up ownership without lowering the reference count, so the object outlives the local
// nb::object and nothing here ever frees it.
nb::handle keep(nb::object o) { return o.release(); }
}  // namespace

const Refs& refs() { return the_refs; }

// A failing import or a missing attribute throws out of here and so makes the import of this
// module fail. The handles are filled before they are published on the module.
void load_refs(nb::module_& m) {
  // The module itself is kept because boltzmann() reads K_BOLTZMANN back from it.
  the_refs.module = m.inc_ref();
  nb::module_ engine = nb::module_::import_("quorvel.core.predict.engine");
  the_refs.tables = keep(nb::module_::import_("quorvel.core.predict.tables"));
  the_refs.text = keep(nb::module_::import_("quorvel.text"));
  the_refs.parts_count = keep(engine.attr("PARTS_COUNT"));
  the_refs.part_stress = keep(engine.attr("PART_STRESS"));
  the_refs.prediction_error = keep(engine.attr("PredictionError"));
  the_refs.sig3 = keep(engine.attr("sig3"));
  // This is the unbound str.strip, called with the text as its argument. Cells thus lose the same
  // white space as in Python, Unicode spaces included.
  the_refs.str_strip = keep(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("strip"));
  // The names the module takes from the engine, the loader and the catalogue.
  m.attr("tx") = the_refs.text.attr("tx");
  m.attr("tables") = the_refs.tables;
  // These attributes are second bindings to the kept objects. Rebinding one from Python leaves
  // the_refs, and so the C++ code, with the object loaded here.
  m.attr("PARTS_COUNT") = the_refs.parts_count;
  m.attr("PART_STRESS") = the_refs.part_stress;
  m.attr("PredictionError") = the_refs.prediction_error;
  m.attr("sig3") = the_refs.sig3;
}

// ---- cells ----

nb::object strip(nb::handle text) { return refs().str_strip(text); }

// Reads the whole stripped text as one number, with no special case for a slash or a marker.
// Anything that is not a str gives nullopt instead of an error, unlike cell_number; groups
// switches to the parser for grouped digits.
std::optional<double> plain_cell(nb::handle text, bool groups) {
  if (!PyUnicode_Check(text.ptr())) return std::nullopt;
  const std::string t = qb::text_of(strip(text), "cell");
  return groups ? qcore::predict::parse_grouped(t) : qcore::predict::parse_decimal(t);
}

// Reads " 12.5/Pin " in steps: stripped to "12.5/Pin", cut at the slash to "12.5", then parsed to
// 12.5. Callers cannot tell an empty cell from an unreadable one, as both give nullopt.
std::optional<double> cell_number(nb::handle cell) {
  if (cell.is_none()) return std::nullopt;
  if (!PyUnicode_Check(cell.ptr())) throw qcore::TypeError("a printed cell must be a str or None");
  nb::object s = strip(cell);
  std::string t = qb::text_of(s, "cell");
  // The markers are tested on the whole cell before the split, because "N/A" has a slash of its
  // own.
  if (t.empty() || qcore::predict::no_number_marker(t)) return std::nullopt;
  if (t.find('/') != std::string::npos) {
    // The rate is printed per unit of something (".0050/Junction"): keep the
    // number in front of the slash.
    nb::object front = s.attr("partition")("/")[0];
    // The second strip is needed for a cell such as "0.5 / Pin", whose front part is "0.5 " with a
    // trailing space.
    t = qb::text_of(strip(front), "cell");
  }
  return qcore::predict::parse_decimal(t);
}

// Maps the empty optional to Python's None for the num binding.
nb::object cell_number_py(nb::handle cell) {
  auto v = cell_number(cell);
  return v ? nb::object(nb::float_(*v)) : nb::none();
}

nb::str general(double x) { return nb::str(qcore::num::float_g(x).c_str()); }

// ---- sections ----

const Section kSections[7] = {{"microcircuit", "5.1"}, {"diode", "6.1"},     {"transistor", "6.3"},
                              {"resistor", "9.1"},     {"capacitor", "10.1"}, {"connector", "15.1"},
                              {"pcb", "16.1"}};

// Returns the position in kSections, or -1 for an unknown category, so a caller must test the
// result before indexing with it. The comparison is Python equality, and the bound 7 has to follow
// the array's size.
int section_index(nb::handle category) {
  for (int i = 0; i < 7; ++i)
    if (category.equal(nb::str(kSections[i].category))) return i;
  return -1;
}

// ---- table access ----

nb::object table(const Tulmar& t, const char* name) { return t.data[nb::str(name)]; }

nb::object records(const Tulmar& t, const char* name) { return table(t, name).attr("records")(); }

nb::object cell(nb::handle record, const char* column) { return record[nb::str(column)]; }

// The count is exact: a line of three numbers asked for with count 4 raises ValueError. Callers
// can therefore index the result up to count - 1 without a check of their own.
std::vector<double> meta_floats(const Tulmar& t, const char* name, const char* key, std::size_t count) {
  nb::object got = table(t, name).attr("meta_floats")(key);
  std::vector<double> out;
  for (nb::handle x : got) out.push_back(qb::to_real(x, key));
  if (out.size() != count)
    throw qcore::ValueError(std::string("the model line ") + key + " of table " + name + " holds " +
                            std::to_string(out.size()) + " numbers, not " + std::to_string(count));
  return out;
}

// The strict form of plain_cell, for cells the models cannot do without: an empty cell or a
// non-str raises ValueError here instead of giving nullopt.
double plain_number(nb::handle text) {
  const auto x = plain_cell(text);
  if (!x) throw qcore::ValueError("a table cell that the models read as a number holds none");
  return *x;
}

// ---- parts ----

bool blank(nb::handle v) {
  // Only None and the zero-length str are blank. A text of spaces is not, since nothing is
  // stripped, and neither are 0 and False.
  return v.is_none() || (PyUnicode_Check(v.ptr()) && PyUnicode_GET_LENGTH(v.ptr()) == 0);
}

bool is_parts_count(nb::handle method) { return method.equal(refs().parts_count); }

// Four names are read as attributes of the part, the others through its get method. The copy into
// a std::string makes the comparisons below compare characters, not pointers.
nb::object read_field(nb::handle part, const char* name) {
  const std::string n = name;
  if (n == "category" || n == "type" || n == "style" || n == "quality") return part.attr(name);
  return part.attr("get")(name);
}

// Has three outcomes: a number, nullopt for something that is no number, and nullopt with
// *too_large set. The flag is only ever set to true, so the caller must start it at false; the
// number returned may be infinite or NaN.
std::optional<double> to_float(nb::handle v, bool* too_large) {
  // A text typed into a part is read by the tables' rule: "1_0" and
  // look-alike digits are no number, as they are in a table's cell; "inf"
  // and "nan" are read, to be refused as not finite.
  if (PyUnicode_Check(v.ptr())) {
    // The word parser sees only text that the decimal rule has refused.
    if (auto x = plain_cell(v)) return x;
    return qcore::predict::parse_word(qb::text_of(strip(v), "value"));
  }
  // Accepts whatever Python's float() accepts apart from text, so True reads as 1.0, while None
  // raises TypeError and ends as nullopt below.
  PyObject* f = PyNumber_Float(v.ptr());
  if (!f) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      // A number float() cannot hold (an int of 400 digits): typed, but
      // none the models can use.
      PyErr_Clear();
      if (too_large) *too_large = true;
      return std::nullopt;
    }
    // Only these two errors mean "no number". The pending error must be cleared before a normal
    // return, or Python would report it at some later, unrelated point.
    if (PyErr_ExceptionMatches(PyExc_TypeError) || PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::nullopt;
    }
    // Other errors, such as one raised inside a custom __float__, go on to the caller, and
    // python_error picks up the error still pending.
    throw nb::python_error();
  }
  // The value is copied out before the reference is dropped, as f may be freed by that.
  const double x = PyFloat_AS_DOUBLE(f);
  Py_DECREF(f);
  return x;
}

// True only for an int that overflows a double: 10**400 gives true, 10**300 false. The text
// "1e400" gives false, because it is not an int.
bool beyond_double(nb::handle v) {
  if (!PyLong_Check(v.ptr())) return false;
  bool big = false;
  to_float(v, &big);
  return big;
}

// ---- refusals ----

[[noreturn]] void raise_prediction(const char* code, nb::handle text) {
  // The exception is built first and then set under its own type, so Python receives this very
  // instance with its code and text. python_error then takes over the pending error.
  nb::object err = refs().prediction_error(code, text);
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
  throw nb::python_error();
}

// The fields become keyword arguments of format, so their names must match the placeholders of the
// text. If a name occurs twice, the later value wins.
nb::object message(const char* key, Fields fields) {
  nb::dict kw;
  for (const auto& [name, value] : fields) kw[name] = value;
  return qb::tx(key).attr("format")(**kw);
}

// PySequence_GetItem returns a new reference, which steal takes over without raising the count
// again. An index out of range surfaces as the Python error.
nb::object item(nb::handle seq, Py_ssize_t i) {
  PyObject* r = PySequence_GetItem(seq.ptr(), i);
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

namespace {

double boltzmann() { return qb::to_real(refs().module.attr("K_BOLTZMANN"), "K_BOLTZMANN"); }

// A temperature at or below -273 degrees C (absolute zero in the handbook's
// kelvin) has no factor, and neither has one whose factor overflows.
[[noreturn]] void refuse_factor(double t_c, double constant) {
  nb::object msg = qb::tx("rp.err.temperature_factor")
                       .attr("format")("t"_a = nb::float_(t_c), "c"_a = nb::float_(constant));
  raise_prediction("E-RP-03", msg);
}

// For ea = 0.4 and t_c = 50 the exponent is -0.4 / 8.617e-05 * (1/323 - 1/298), about 1.206, and
// the factor about 3.34.
double pi_t_py(nb::handle ea, nb::handle t_c) {
  const double e = qb::to_real(ea, "ea");
  const double t = qb::to_real(t_c, "t_c");
  // Written as a negated comparison so that NaN is refused too; t <= -273.0 would let it through.
  // At exactly -273 the formula would divide by zero.
  if (!(t > -273.0)) refuse_factor(t, e);
  const double f = qcore::predict::pi_t(e, t, boltzmann());
  // Catches what the temperature test cannot: ea = -1 at -272 degrees gives an exponent above
  // 11000, which overflows to infinity.
  if (!std::isfinite(f)) refuse_factor(t, e);
  return f;
}

}  // namespace

// The form for C++ callers, with the same constant but neither of the checks in pi_t_py. The
// caller must keep t_c above -273 and deal with a factor that is not finite.
double pi_t_module(double ea, double t_c) { return qcore::predict::pi_t(ea, t_c, boltzmann()); }

namespace {

// Needs no Boltzmann constant, since a is already in kelvin. For a = 2000 and t_c = 125 the
// exponent is -2000 * (1/398 - 1/298), about 1.686, and the factor about 5.40.
double pi_t_a_py(nb::handle a, nb::handle t_c) {
  const double c = qb::to_real(a, "a");
  const double t = qb::to_real(t_c, "t_c");
  if (!(t > -273.0)) refuse_factor(t, c);
  const double f = qcore::predict::pi_t_a(c, t);
  if (!std::isfinite(f)) refuse_factor(t, c);
  return f;
}

}  // namespace

namespace {
std::optional<double> band_edge(nb::handle cell) {
  // An empty cell leaves the side unbounded, as does one without a number.
  if (!qb::truth(cell)) return std::nullopt;
  return cell_number(cell);
}

}  // namespace

// Scans in row order, so the first match wins where bands overlap. With the rows ("", "10") and
// ("10", "20"), 10 falls in the first, 10.5 in the second, and 21 gives None.
nb::object band(nb::handle value, nb::handle rows, nb::handle lo_key, nb::handle hi_key) {
  const double v = qb::to_real(value, "value");
  for (nb::handle r : rows) {
    // A row lacking the column raises its lookup error here; only a cell that is present can leave
    // a side unbounded.
    nb::object lo_cell = r[lo_key];
    nb::object hi_cell = r[hi_key];
    const auto lo = band_edge(lo_cell);
    const auto hi = band_edge(hi_cell);
    // The strict test below and the inclusive one above keep a value on a shared edge out of the
    // upper of two adjoining bands. The row is borrowed because r is only a handle and the result
    // needs a reference of its own.
    if ((!lo || v > *lo) && (!hi || v <= *hi)) return nb::borrow(r);
  }
  return nb::none();
}


void def_cells(nb::module_& m) {
  // Kept as a module attribute and not as a C++ constant, so a value assigned from Python takes
  // effect at the next boltzmann() call.
  m.attr("K_BOLTZMANN") = 8.617e-05;
  // The none() mark lets None pass the binding's argument check and reach cell_number, which
  // answers it with None.
  m.def("num", &cell_number_py, "cell"_a.none(), nb::sig("def num(cell: str | None) -> float | None"),
        "The number a printed handbook cell holds.\n\n"
        "The cell is stripped of white space; an empty cell and the markers \"*\",\n"
        "\"N/A\", \"----\" and \"-\" hold no number. Of a rate printed per unit\n"
        "(\".0050/Junction\") the text before the first \"/\" is read. The text must be\n"
        "a plain decimal number: an optional sign, digits with an optional point and an\n"
        "optional exponent (\"10.\" reads 10.0, \".0050\" reads 0.005); words such as\n"
        "inf or nan, thousands separators and underscores read as no number.\n\n"
        "Parameters\n----------\ncell : str or None\n    The cell as printed.\n\n"
        "Returns\n-------\nfloat or None\n    The number, or None for a cell without one.\n\n"
        "Raises\n------\nTypeError\n    When the cell is neither a str nor None.");
  m.def("pi_t", &pi_t_py, "ea"_a.none(), "t_c"_a.none(), nb::sig("def pi_t(ea: float, t_c: float) -> float"),
        "The activation-energy temperature factor of the part-stress models.\n\n"
        "piT = exp(-ea / K_BOLTZMANN * (1 / (t_c + 273) - 1/298)), with the module's\n"
        "`K_BOLTZMANN` read at each call; 1.0 at 25 degrees C and for ea = 0.\n\n"
        "Parameters\n----------\nea : float\n    Activation energy in eV.\n"
        "t_c : float\n    Temperature in degrees Celsius.\n\n"
        "Returns\n-------\nfloat\n\n"
        "Raises\n------\nPredictionError\n    (\"E-RP-03\") for t_c at or below -273 (absolute zero in the\n"
        "    handbook's kelvin) or not a number, and when the factor is not finite.");
  m.def("pi_t_a", &pi_t_a_py, "a"_a.none(), "t_c"_a.none(), nb::sig("def pi_t_a(a: float, t_c: float) -> float"),
        "The temperature factor of the diode and transistor models.\n\n"
        "piT = exp(-a * (1 / (t_c + 273) - 1/298)), the handbook printing the\n"
        "constant a (activation energy over Boltzmann's constant) directly.\n\n"
        "Parameters\n----------\na : float\n    The printed temperature constant, in kelvin.\n"
        "t_c : float\n    Junction temperature in degrees Celsius.\n\n"
        "Returns\n-------\nfloat\n\n"
        "Raises\n------\nPredictionError\n    (\"E-RP-03\") for t_c at or below -273 (absolute zero in the\n"
        "    handbook's kelvin) or not a number, and when the factor is not finite.");
  m.def("_band", &band, "value"_a.none(), "rows"_a.none(), "lo_key"_a.none(), "hi_key"_a.none(),
        nb::sig("def _band(value: float, rows: collections.abc.Iterable[collections.abc.Mapping[str, str]], "
                "lo_key: str, hi_key: str) -> collections.abc.Mapping[str, str] | None"),
        "The first row whose band (lo, hi] holds value.\n\n"
        "Parameters\n----------\nvalue : float\n    The value to place.\n"
        "rows : iterable of mappings\n    Table rows in order, each with both key cells.\n"
        "lo_key, hi_key : str\n    The columns of the open lower and the closed upper edge; an empty\n"
        "    cell, or one without a number, leaves its side unbounded.\n\n"
        "Returns\n-------\nmapping or None\n    The first matching row, or None.");
}

}  // namespace tulmar

NB_MODULE(tulmar, m) {
  qb::init_module(m);
  // Has to come before the definitions, since the functions they bind work through the_refs.
  tulmar::load_refs(m);
  tulmar::def_cells(m);
  nb::class_<tulmar::Tulmar> cls(m, "Tulmar",
      "The MIL-HDBK-217F Notice 2 plug-in of the prediction engine.\n\n"
      "It offers the parts-count method and the part-stress models of seven\n"
      "handbook sections, answers the part editor's questions from the handbook\n"
      "tables, and computes one unit's failure rate with every factor named.\n\n"
      "Parameters\n----------\ndata_dir : str, os.PathLike or None\n"
      "    The table folder; None or an empty value means `DATA_DIR`.\n\n"
      TABLE_ERROR_DOC "\n\n"
      "Notes\n-----\nThe plug-in is read-only once built and may be shared between threads. It\n"
      "pickles (and copies) by its table folder, so it can be sent to worker\n"
      "processes; each copy reads and verifies the folder again.");
  // The class object is created first, and the three calls below then add to that same class; only
  // def_plugin is also handed the module.
  tulmar::def_plugin(m, cls);
  tulmar::def_checks(cls);
  tulmar::def_compute(cls);
}
