// The plug-in object: its constants, its construction from the verified
// handbook tables, and the part editor's questions (categories, types,
// styles, quality levels, fixed choices, fields and temperature ranges). Every
// answer is read from the tables when it is asked; the questions never raise
// for a method, category, type, style or field they do not know.
#include <string>

#include "bind/pyrefs.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

// The order here is the order of the tuple that def_plugin publishes as ENVIRONMENTS on both the
// module and the class.
const char* const kEnvironments[] = {"GB", "GF", "GM", "NS", "NU", "AIC", "AIF",
                                     "AUC", "AUF", "ARW", "SF", "MF", "ML", "CL"};
// fields() compares a diode type with these texts whole, so a type that differs by one character
// keeps its "stress" field. The frozenset _DIODE_PIS_EXEMPT is built from this array once;
// rebinding that attribute in Python does not change what fields() answers.
const char* const kExempt[] = {"Transient Suppressor/Varistor", "Current Regulator",
                               "Voltage Regulator and Voltage Reference (Avalanche and Zener)"};

// Python equality, so None or a number gives false. An array has to be turned away by texts()
// before it gets here, because its elementwise result has no single truth value.
bool equals(nb::handle a, const char* text) { return a.equal(nb::str(text)); }

}  // namespace

// The editor's texts (method, category, type, style, field) are compared
// with the tables' cells as Python compares: any value that is no such text
// compares unequal, but an array (whose comparison is elementwise, with no
// single answer) is named in a TypeError.
void texts(std::initializer_list<std::pair<nb::handle, const char*>> args) {
  for (const auto& [h, what] : args) {
    // The call gives -1 with a Python error set when the check itself fails. That has to be told
    // apart from 1, since both count as true.
    const int array = PyObject_IsInstance(h.ptr(), qb::pyrefs().np_ndarray.ptr());
    if (array < 0) throw nb::python_error();
    if (array == 1) throw qcore::TypeError(std::string(what) + " must be a str, not numpy.ndarray");
  }
}

namespace {

// The caller gets a list of its own, so changing an answer cannot change the sequence it was
// copied from. The cells themselves are shared, not copied.
nb::list copy_list(nb::handle iterable) {
  nb::list out;
  for (nb::handle x : iterable) out.append(x);
  return out;
}

// Cells come in row order without removing repeats. The columns asked for in this way are the
// single key columns of their tables, and check_tables has already refused a table that gives such
// a key twice.
nb::list column(const Tulmar& t, const char* name, const char* col) {
  return copy_list(table(t, name).attr("column")(col));
}

// The distinct cells of a column of lg rows that pass `keep`, in order of
// first appearance.
template <class Keep>
nb::list distinct(nb::handle rows, const char* col, Keep keep) {
  nb::list out;
  for (nb::handle rec : rows) {
    if (!keep(rec)) continue;
    nb::object v = cell(rec, col);
    // Membership is tested with Python equality against what has been collected so far: cells A,
    // A, B, A give [A, B]. The scan is linear for each kept row, which suits lists short enough
    // for an editor. A negative result means that a comparison raised.
    const int seen = PySequence_Contains(out.ptr(), v.ptr());
    if (seen < 0) throw nb::python_error();
    if (!seen) out.append(v);
  }
  return out;
}

// Indexed by section_index, so the entries must stand in the order of kSections: index 3 is
// 217f_9_1_piq, just as case 3 in styles() reads 217f_9_1_lb. A section added or moved there needs
// the same change here and in the switches of types(), styles() and fields().
const char* const kQualityTables[] = {"217f_5_1_piq", "217f_6_1_piq",  "217f_6_3_piq", "217f_9_1_piq",
                                      "217f_10_1_piq", "217f_15_1_piq", "217f_16_1_piq"};

nb::list categories(const Tulmar& t, nb::handle method) {
  texts({{method, "method"}});
  nb::list out;
  // The test here is for part stress, while the other questions test for parts count. An unknown
  // method therefore gets the parts-count families from this function but part-stress answers from
  // types(), styles(), qualities() and fields().
  if (method.equal(refs().part_stress)) {
    for (const auto& s : kSections) out.append(nb::str(s.category));
    return out;
  }
  return distinct(t.lg, "family", [](nb::handle) { return true; });
}

nb::list types(const Tulmar& t, nb::handle method, nb::handle category) {
  texts({{method, "method"}, {category, "category"}});
  // A type can fill several rows of a family, one per style, because the table's key is family,
  // type and style together. Hence the search for distinct cells.
  if (is_parts_count(method))
    return distinct(t.lg, "part_type", [&](nb::handle rec) { return cell(rec, "family").equal(category); });
  // The case numbers are positions in kSections. A category that is none of them has a negative
  // index and ends in the default branch with an empty list, not an error.
  switch (section_index(category)) {
    case 0: return column(t, "217f_5_1_ea", "type");
    case 1: return column(t, "217f_6_1_lb", "type");
    case 2: return column(t, "217f_6_3_lb", "type");
    case 5: return column(t, "217f_15_1_lb", "description");
    case 6: return column(t, "217f_16_1_lb", "technology");
    default: return nb::list();  // resistors and capacitors go by style
  }
}

nb::list styles(const Tulmar& t, nb::handle method, nb::handle category, nb::handle type) {
  texts({{method, "method"}, {category, "category"}, {type, "type_"}});
  if (is_parts_count(method)) {
    nb::list out;
    for (nb::handle rec : t.lg) {
      // Family and type are fixed by this filter and the three key cells are unique together, so
      // no style can come out twice and no check for repeats is needed.
      if (!cell(rec, "family").equal(category) || !cell(rec, "part_type").equal(type)) continue;
      nb::object s = cell(rec, "style");
      // The style is the one key cell that may be empty, for a type that is not divided into
      // styles. It is left out, so a type whose single row has no style gives an empty list.
      if (qb::truth(s)) out.append(s);
    }
    return out;
  }
  switch (section_index(category)) {
    case 3: return column(t, "217f_9_1_lb", "style");
    case 4: return column(t, "217f_10_1_lb", "style");
    default: return nb::list();
  }
}

nb::list qualities(const Tulmar& t, nb::handle method, nb::handle category) {
  texts({{method, "method"}, {category, "category"}});
  if (is_parts_count(method)) {
    nb::list out;
    // Tells a family whose rows print no number, which gets the single level "N/A", from a family
    // without rows, which gets an empty list.
    bool any = false;
    for (nb::handle rec : t.apiq) {
      if (!cell(rec, "family").equal(category)) continue;
      any = true;
      // The condition asks whether the cell holds a number at all, not whether that number differs
      // from zero. A level without one is not offered as long as another level of the family has
      // one.
      if (cell_number(cell(rec, "piq"))) out.append(cell(rec, "quality"));
    }
    // A family that prints no pi-Q number takes pi-Q = 1.0 under one level.
    if (nb::len(out) == 0 && any) out.append(nb::str("N/A"));
    return out;
  }
  // The index must be tested before it is used, since an unknown category would otherwise read in
  // front of the array.
  const int i = section_index(category);
  return i < 0 ? nb::list() : column(t, kQualityTables[i], "quality");
}

nb::list choices(const Tulmar& t, nb::handle field, nb::handle category) {
  texts({{field, "field"}, {category, "category"}});
  nb::list out;
  if (equals(field, "package")) {
    nb::object c2 = table(t, "217f_5_1_c2");
    nb::object meta = c2.attr("meta");
    nb::object cols = c2.attr("columns");
    const Py_ssize_t n = static_cast<Py_ssize_t>(nb::len(cols));
    // Column 0 holds the table's numeric key and the packages are the columns after it: a header
    // of np, X, Y gives the choices X and Y.
    for (Py_ssize_t i = 1; i < n; ++i) {
      nb::object p = item(cols, i);
      // The concatenation returns a new reference, or null with a Python error set. The null test
      // comes first, then steal takes over the reference so that it is released on each path out
      // of the loop.
      PyObject* key = PyUnicode_Concat(nb::str("label.").ptr(), p.ptr());
      if (!key) throw nb::python_error();
      nb::object k = nb::steal(key);
      // A package without a label line is allowed, so the key is looked for before it is read;
      // indexing directly would turn a missing label into an exception.
      const int has = PySequence_Contains(meta.ptr(), k.ptr());
      if (has < 0) throw nb::python_error();
      out.append(nb::make_tuple(p, has ? nb::object(meta[k]) : p));
    }
  } else if (equals(field, "application") || equals(field, "contact")) {
    // One flag picks both the table and its column, which keeps the pair matched. These cells
    // serve as their own labels, so value and label are the same text.
    const bool app = equals(field, "application");
    for (nb::handle v : column(t, app ? "217f_6_3_pia" : "217f_6_1_pic", app ? "application" : "contact"))
      out.append(nb::make_tuple(v, v));
  }
  return out;
}

// An absent range becomes None instead of an exception, so a caller must test for None before
// unpacking the pair.
nb::object py_stated_range(const Tulmar& t, nb::handle category) {
  texts({{category, "category"}});
  auto r = stated_range(t, category);
  if (!r) return nb::none();
  return nb::make_tuple(nb::float_(r->first), nb::float_(r->second));
}

// The order of the tests matters. None goes first because it would fail the type test; the type
// test comes before the truth test so that 0 or an empty list raises TypeError instead of quietly
// meaning the default folder. Bytes are refused too, being neither str nor path-like.
nb::object folder_of(nb::handle data_dir) {
  if (data_dir.is_none()) return refs().module.attr("DATA_DIR");
  if (!PyUnicode_Check(data_dir.ptr()) && !nb::hasattr(data_dir, "__fspath__"))
    throw qcore::TypeError("data_dir must be a folder given as a path or a str");
  // A pathlib.Path is true even when made from an empty text, so Path("") is kept and means the
  // current directory, while "" itself means DATA_DIR.
  if (!qb::truth(data_dir)) return refs().module.attr("DATA_DIR");  // the empty text
  return nb::borrow(data_dir);
}

// Everything that can raise runs before the object is constructed in place at the end, so a folder
// that cannot be loaded or is refused never leaves a half-filled plug-in. The folder, manifest
// name and title are read from the module at each call, so a rebound module attribute takes effect
// for later plug-ins.
void init(Tulmar* self, nb::handle data_dir) {
  nb::object m = nb::borrow(refs().module);
  nb::object folder = folder_of(data_dir);
  nb::object data = refs().tables.attr("load")(folder, m.attr("MANIFEST"), m.attr("TITLE"));
  // Must come before the records are taken: it establishes that both parts-count tables exist with
  // the columns that the questions read later without checking again.
  check_tables(data, folder);
  nb::object lg = data[nb::str("217f_A_lg")].attr("records")();
  nb::object apiq = data[nb::str("217f_A_piq")].attr("records")();
  // The folder it was built from, as an absolute path (None for the default
  // folder, which a process that unpickles the plug-in finds in its own
  // installation).
  nb::object kept = qb::truth(data_dir) ? nb::module_::import_("pathlib").attr("Path")(folder).attr("absolute")()
                                        : nb::none();
  // Constructs into the storage that the binding has already allocated for self, as an __init__
  // bound in this way must. The values are positional, so they have to follow the order of the
  // members.
  new (self) Tulmar{data, lg, apiq, kept};
}

// Pickled (and copied) by its table folder: the copy reads and verifies the
// folder's tables again.
nb::tuple reduce(nb::handle self) {
  // The result is a callable and its argument tuple. Taking the type from the object keeps a
  // subclass a subclass. An argument of None leads folder_of back to DATA_DIR, while a kept path
  // is absolute and so does not depend on the current directory of the process that unpickles.
  const Tulmar& t = nb::cast<const Tulmar&>(self);
  return nb::make_tuple(self.type(), nb::make_tuple(t.folder));
}

const char* kPartSig = "quorvel.core.predict.engine.Part";

}  // namespace

nb::list fields(const Tulmar& t, nb::handle method, nb::handle category, nb::handle type, nb::handle style) {
  texts({{method, "method"}, {category, "category"}, {type, "type_"}, {style, "style"}});
  nb::list out;
  // Appends in call order, and that order is the one the editor gets, so where an add() stands
  // among the others is part of the answer.
  auto add = [&](std::initializer_list<const char*> names) {
    for (const char* n : names) out.append(nb::str(n));
  };
  if (is_parts_count(method)) {
    add({"category", "type", "style", "quality"});
    if (equals(category, "microcircuit")) add({"years"});
    return out;
  }
  add({"category"});
  switch (section_index(category)) {
    case 0: add({"type", "quality", "temperature", "gates", "pins", "package", "years"}); break;
    case 1: {
      bool exempt = false;
      // With "Current Regulator" the answer is category, type, quality, temperature, contact. Any
      // type not on the list, an empty or unknown one included, also gets "stress", placed before
      // "contact".
      for (const char* e : kExempt) exempt = exempt || equals(type, e);
      add({"type", "quality", "temperature"});
      if (!exempt) add({"stress"});
      add({"contact"});
      break;
    }
    case 2: add({"type", "quality", "temperature", "rated_power", "stress", "application"}); break;
    case 3: add({"style", "quality", "temperature", "power", "rated_power", "stress"}); break;
    case 4: {
      add({"style", "quality", "temperature", "capacitance", "stress"});
      // The row is None when no capacitor style matches, as with the default empty style. That
      // test has to precede the reading of the cell, and the field is then left out.
      nb::object r = cap_row(t, style);
      // Compared as text, not as a number. This is enough because check_pisr refuses any other
      // numeric cell when the plug-in is built: "1" leaves the field out and a note such as "CR"
      // adds it.
      if (!r.is_none() && !cell(r, "pisr").equal(nb::str("1"))) add({"series_resistance"});
      break;
    }
    case 5: add({"type", "quality", "temperature", "mating"}); break;
    case 6: add({"type", "quality", "planes", "holes_wave", "holes_hand"}); break;
    default: break;
  }
  return out;
}

// The module constants are set first because the class attributes below are taken from them. The
// refs() tables module must already be available, since DATA_DIR is derived from its DATA_ROOT
// here.
void def_plugin(nb::module_& m, nb::class_<Tulmar>& cls) {
  (void)kPartSig;
  m.attr("CODE") = "217F-N2";
  m.attr("TITLE") = "MIL-HDBK-217F Notice 2";
  m.attr("MANIFEST") = "217f_manifest.json";
  // This is the pathlib "/" operator called by name, so DATA_DIR is the folder 217f under the
  // loader's data root.
  m.attr("DATA_DIR") = refs().tables.attr("DATA_ROOT").attr("__truediv__")("217f");
  nb::list envs;
  for (const char* e : kEnvironments) envs.append(nb::str(e));
  m.attr("ENVIRONMENTS") = nb::tuple(envs);
  nb::dict sections;
  for (const auto& s : kSections) sections[s.category] = nb::str(s.section);
  m.attr("SECTIONS") = sections;
  nb::list exempt;
  for (const char* e : kExempt) exempt.append(nb::str(e));
  m.attr("_DIODE_PIS_EXEMPT") = nb::frozenset(exempt);

  // The class shares the module's objects as they are at this moment; rebinding CODE, TITLE or
  // ENVIRONMENTS on the module later leaves the class attributes as they were.
  cls.attr("code") = m.attr("CODE");
  cls.attr("title") = m.attr("TITLE");
  cls.attr("environments") = m.attr("ENVIRONMENTS");

  // The none() marks let None through to the functions themselves, where it compares unequal to
  // the known texts and gets the answer for an unknown value instead of a refused call.
  cls.def("__init__", &init, "data_dir"_a.none() = nb::none(),
          nb::sig("def __init__(self, data_dir: str | os.PathLike[str] | None = None) -> None"))
      .def("__reduce__", &reduce, nb::sig("def __reduce__(self) -> tuple[type[Tulmar], tuple[pathlib.Path | None]]"),
           "Pickle the plug-in by its table folder; unpickling builds it again from\n"
           "that folder (the default folder of the unpickling installation when it\n"
           "was built from the default), verifying the tables anew. copy.copy and\n"
           "copy.deepcopy go the same way.\n\n"
           "Returns\n-------\ntuple\n    (Tulmar, (folder,)).")
      .def_ro("data", &Tulmar::data, "Table name to table object, as the table loader returned them.")
      .def_ro("_lg", &Tulmar::lg, "The records of the parts-count rate table 217f_A_lg.")
      .def_ro("_apiq", &Tulmar::apiq, "The records of the parts-count quality table 217f_A_piq.")
      .def("categories", &categories, "method"_a.none(), nb::sig("def categories(self, method: str) -> list[str]"),
           "The categories of a method, in editor order.\n\n"
           "Parameters\n----------\nmethod : str\n    `PART_STRESS` gives the seven section categories of\n"
           "    `SECTIONS`; any other method the parts-count families, each once, in\n"
           "    the order of their first row.\n\nReturns\n-------\nlist of str")
      .def("types", &types, "method"_a.none(), "category"_a.none(),
           nb::sig("def types(self, method: str, category: str) -> list[str]"),
           "The part types of a category.\n\n"
           "Parameters\n----------\nmethod : str\n    `PARTS_COUNT`, or part stress for any other value.\n"
           "category : str\n\nReturns\n-------\nlist of str\n"
           "    Parts count: the family's types, each once. Part stress: the category's\n"
           "    type column as printed; empty for resistors and capacitors (told apart by\n"
           "    style) and for an unknown category.")
      .def("styles", &styles, "method"_a.none(), "category"_a.none(), "type_"_a.none() = "",
           nb::sig("def styles(self, method: str, category: str, type_: str = '') -> list[str]"),
           "The styles of a category (and, for parts count, of a type).\n\n"
           "Parameters\n----------\nmethod : str\ncategory : str\ntype_ : str\n    Used by parts count only.\n\n"
           "Returns\n-------\nlist of str\n"
           "    Parts count: the non-empty style cells of the family's rows of that type,\n"
           "    repeats kept. Part stress: the resistor or capacitor style column; empty\n"
           "    for any other category.")
      .def("qualities", &qualities, "method"_a.none(), "category"_a.none(),
           nb::sig("def qualities(self, method: str, category: str) -> list[str]"),
           "The quality levels of a category.\n\n"
           "Parameters\n----------\nmethod : str\ncategory : str\n\n"
           "Returns\n-------\nlist of str\n"
           "    Parts count: the family's levels that print a pi-Q number; [\"N/A\"] when\n"
           "    the family prints none; empty for a family without rows. Part stress: the\n"
           "    quality column of the category's pi-Q table; empty for an unknown category.")
      .def("choices", &choices, "field"_a.none(), "category"_a.none() = "",
           nb::sig("def choices(self, field: str, category: str = '') -> list[tuple[str, str]]"),
           "The fixed choices of a field as (value, label) pairs.\n\n"
           "Parameters\n----------\nfield : str\n    \"package\", \"application\" or \"contact\"; any other field has none.\n"
           "category : str\n    Accepted, not used.\n\n"
           "Returns\n-------\nlist of tuple\n"
           "    Packages take their label from the C2 table's \"label.<package>\" line,\n"
           "    else the package code itself.")
      .def("fields", &fields, "method"_a.none(), "category"_a.none(), "type_"_a.none() = "", "style"_a.none() = "",
           nb::sig("def fields(self, method: str, category: str, type_: str = '', style: str = '') -> list[str]"),
           "The fields of a part's model, in editor order, \"category\" first.\n\n"
           "Parameters\n----------\nmethod, category : str\ntype_ : str\n"
           "    A diode type exempt from the stress factor drops \"stress\".\n"
           "style : str\n    A capacitor style whose series-resistance factor applies adds\n"
           "    \"series_resistance\".\n\nReturns\n-------\nlist of str")
      .def("stated_range", &py_stated_range, "category"_a.none(),
           nb::sig("def stated_range(self, category: str) -> tuple[float, float] | None"),
           "The stated temperature range of a category's model.\n\n"
           "Parameters\n----------\ncategory : str\n\n"
           "Returns\n-------\ntuple of float or None\n"
           "    (lower, upper) in degrees Celsius; None for \"pcb\" and any category\n"
           "    without a temperature factor.")
      .def_static(
          "_model", [](nb::handle category) { return model_label(category); }, "category"_a.none(),
          nb::sig("def _model(category: str) -> str"),
          "The section label of a category (\"\u00a75.1\" ...; \"\u00a7A\" for the parts-count families).\n\n"
          "Parameters\n----------\ncategory : str\n\nReturns\n-------\nstr")
      .def("_model_name", &model_name, "part"_a.none(),
           nb::sig("def _model_name(self, part: quorvel.core.predict.engine.Part) -> str"),
           "The model's name for refusal texts.\n\n"
           "Parameters\n----------\npart : Part\n\nReturns\n-------\nstr");

  // Looks the class up on the module when called and constructs it, so the folder rules and table
  // checks of init apply here unchanged, and each call builds a new plug-in.
  m.def(
      "load", [](nb::handle data_dir) { return refs().module.attr("Tulmar")(data_dir); },
      "data_dir"_a.none() = nb::none(),
      nb::sig("def load(data_dir: str | os.PathLike[str] | None = None) -> Tulmar"),
      "The plug-in for the prediction engine, its handbook tables verified.\n\n"
      "Parameters\n----------\ndata_dir : str, os.PathLike or None\n"
      "    The table folder; None or an empty value means `DATA_DIR`.\n\n"
      "Returns\n-------\nTulmar\n\n"
      TABLE_ERROR_DOC);
}

}  // namespace tulmar
