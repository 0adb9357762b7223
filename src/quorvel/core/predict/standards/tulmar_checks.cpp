// The plug-in's checking layer: the one refusal that names every missing
// field, the up-front check of a part's needed fields, and the readers the
// models call while they compute (a typed value, a number, the temperature,
// a stress ratio, a table row, pi-Q and pi-E).
#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

// Fields whose typed value must also convert to a number. check_inputs asks the other needed
// fields only to be non-blank, so a numeric field left out of this list would be refused later,
// when a model reads it through need_number.
const char* const kNumeric[] = {"stress", "power",  "rated_power", "capacitance", "series_resistance", "gates",
                                "pins",   "planes", "holes_wave",  "holes_hand",  "mating"};

bool numeric_field(const std::string& name) {
  return std::find(std::begin(kNumeric), std::end(kNumeric), name) != std::end(kNumeric);
}

// The table that prints a category's temperature factor: its model lines
// "stated_range" and "printed_range" bound the model's temperature.
const char* range_table(int section) {
  // Indexed by position in kSections, so both arrays must keep the same order. The null last entry
  // means that the seventh category has no temperature range.
  static const char* const names[] = {"217f_5_1_ea", "217f_6_1_a", "217f_6_3_lb", "217f_9_1_pit", "217f_10_1_pit",
                                      "217f_15_1_pit", nullptr};
  // An unknown category (-1) gives the same null as a category without a range, so callers test
  // one case. The test must come before the indexing.
  return section < 0 ? nullptr : names[section];
}

// A catalogue name written inside a sentence: a first capital followed by a
// small letter is lowered ("Parts count" becomes "parts count"); abbreviations
// ("PCB") and one-letter names stay as they are.
nb::object lowered(nb::handle name) {
  // Anything that is no str is handed back untouched, because the length and substring calls below
  // work on str objects only.
  if (!PyUnicode_Check(name.ptr())) return nb::borrow(name);
  const Py_ssize_t n = PyUnicode_GET_LENGTH(name.ptr());
  if (n < 2) return nb::borrow(name);
  nb::object second = nb::steal(PyUnicode_Substring(name.ptr(), 1, 2));
  // The second character decides: in "Parts count" it is the small "a", so the "P" is lowered; in
  // "PCB" it is "C", so the name stays whole.
  if (!qb::truth(second.attr("islower")())) return nb::borrow(name);
  nb::object first = nb::steal(PyUnicode_Substring(name.ptr(), 0, 1)).attr("lower")();
  nb::object rest = nb::steal(PyUnicode_Substring(name.ptr(), 1, n));
  return nb::steal(PyUnicode_Concat(first.ptr(), rest.ptr()));
}

// PyUnicode_Concat returns a new reference, which steal takes over, or null with a Python error
// set, which is rethrown here as a C++ exception.
nb::object concat(nb::handle a, nb::handle b) {
  PyObject* r = PyUnicode_Concat(a.ptr(), b.ptr());
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

}  // namespace

// A category that matches none of the seven is labelled "§A"; the others get "§" and their own
// section.
nb::str model_label(nb::handle category) {
  const int i = section_index(category);
  return nb::str((std::string("\u00a7") + (i < 0 ? "A" : kSections[i].section)).c_str());
}

// Builds the model's name for a refusal sentence, with three wordings: parts count, part stress
// with no known category, and part stress with category and section. It must work for half-filled
// parts, since refusals are raised for exactly those.
nb::object model_name(const Tulmar&, nb::handle part) {
  // The method is tested first, so a parts-count part is named without its category being looked
  // at.
  if (is_parts_count(part.attr("method")))
    return message("rp.err.model_pc", {{"method", lowered(qb::tx("rp.method.parts_count"))}});
  const int i = section_index(part.attr("category"));
  if (i < 0)
    return message("rp.err.model_any", {{"method", lowered(qb::tx("rp.method.part_stress"))}});
  const std::string key = std::string("rp.cat.") + kSections[i].category;
  // The English texts serve as the list of known keys. A category without an entry there is shown
  // by its plain kSections name instead of being looked up.
  nb::object english = refs().text.attr("TEXTS")["en"];
  nb::str pykey(key.c_str());
  // The call answers 1, 0 or -1, and -1 means that a Python error is pending. It has to be thrown
  // before the value is used as a yes or no.
  const int known = PySequence_Contains(english.ptr(), pykey.ptr());
  if (known < 0) throw nb::python_error();
  nb::object name = known ? qb::tx(key) : nb::object(nb::str(kSections[i].category));
  return message("rp.err.model_ps",
                 {{"cat", lowered(name)}, {"section", nb::str(kSections[i].section)}});
}

namespace {

// "E-RP-03" with the text of `key` (fields ref, fields, model) naming the
// labels, then the fields' catalogue labels: "A", "A and B", "A, B and C".
[[noreturn]] void refuse_named(const Tulmar& t, nb::handle part, nb::handle names, nb::handle labels,
                               const char* key = "rp.err.missing_fields") {
  // Labels go in first and field names after them, each group in the order given; that is also the
  // order in the sentence.
  nb::list all;
  if (!labels.is_none())
    for (nb::handle l : labels) all.append(l);
  for (nb::handle n : names) all.append(qb::tx(nb::cast<std::string>(concat(nb::str("rp.part."), n))));
  const std::size_t count = nb::len(all);
  // Guards the code below, which takes the last element at count - 1: with an empty list that
  // unsigned subtraction would wrap around. An empty call is a caller's mistake, hence a
  // ValueError and no prediction error.
  if (count == 0) throw qcore::ValueError("a missing-field refusal must name at least one field");
  nb::object text;
  if (count == 1) {
    text = all[0];
  } else {
    // All labels but the last are joined by commas, then the last is added after the catalogue's
    // word for "and". With A, B and C the slice holds A and B, giving "A, B" and then " and C";
    // with two labels the slice holds one, so no comma appears.
    nb::object head =
        nb::str(", ").attr("join")(nb::steal(PyList_GetSlice(all.ptr(), 0, static_cast<Py_ssize_t>(count) - 1)));
    text = concat(concat(concat(concat(head, nb::str(" ")), qb::tx("rp.err.and")), nb::str(" ")),
                  all[count - 1]);
  }
  nb::object msg = message(key, {{"ref", part.attr("ref")}, {"fields", text}, {"model", model_name(t, part)}});
  raise_prediction("E-RP-03", msg);
}

// Turns C++ names into Python strings, so that refusals from the models and from the Python method
// share refuse_named.
nb::list py_names(const std::vector<std::string>& names) {
  nb::list out;
  for (const auto& n : names) out.append(nb::str(n.c_str()));
  return out;
}

// A number beyond the double range (an int of 400 digits) as the infinity
// of its sign: outside every stated range and every stress range.
double as_infinity(nb::handle v) {
  // The sign is found by comparing Python integers, because converting the value to a double is
  // what overflows. For example, -10**400 is less than 0 and becomes minus infinity.
  const int negative = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
}

}  // namespace

[[noreturn]] void refuse_missing(const Tulmar& t, nb::handle part, const std::vector<std::string>& names,
                                 nb::handle labels) {
  refuse_named(t, part, py_names(names), labels);
}

// Same sentence building as refuse_missing, but with the text for values that were typed and
// cannot be used, so the user is not told that a filled field is empty.
[[noreturn]] void refuse_unusable(const Tulmar& t, nb::handle part, const std::vector<std::string>& names) {
  refuse_named(t, part, py_names(names), nb::none(), "rp.err.unusable_value");
}

// Unlike the two refusals above, this one names a single field and shows its value and the table,
// so it builds its own message instead of going through refuse_named.
[[noreturn]] void refuse_outside_bands(const Tulmar& t, nb::handle part, const char* name, double value,
                                       const char* table_name) {
  nb::object label = qb::tx(std::string("rp.part.") + name);
  nb::object msg = message("rp.err.outside_bands", {{"ref", part.attr("ref")}, {"field", label},
                                                    {"value", general(value)}, {"model", model_name(t, part)},
                                                    {"table", nb::str(table_name)}});
  raise_prediction("E-RP-03", msg);
}

// Works in two stages: collect the names this part needs, which depends on method and category,
// then sort the failing ones into missing and unusable. This lets one refusal name several fields,
// where need and need_number stop at the first.
void check_inputs(const Tulmar& t, nb::handle part) {
  std::vector<std::string> needed;
  if (is_parts_count(part.attr("method"))) {
    needed = {"category", "type"};
    nb::object category = part.attr("category");
    // Quality is needed while the category is blank, or when at least one quality record of that
    // family prints a number. A family whose cells are all markers does not ask for it.
    bool quality = blank(category);
    if (!quality) {
      for (nb::handle rec : t.apiq) {
        if (cell(rec, "family").equal(category) && cell_number(cell(rec, "piq"))) {
          quality = true;
          break;
        }
      }
    }
    if (quality) needed.push_back("quality");
  } else {
    // For part stress the needed fields depend on category, type and style; the switches below
    // then remove those that this particular part can do without.
    nb::list listed = fields(t, part.attr("method"), part.attr("category"), part.attr("type"), part.attr("style"));
    for (nb::handle f : listed) {
      std::string name = nb::cast<std::string>(f);
      // Temperature is not demanded here because the caller may supply one; temperature() asks for
      // the part's own only when the caller gives None.
      if (name != "years" && name != "temperature") needed.push_back(name);
    }
    // Removes the first match and does nothing when the name is not listed, so the calls below
    // need not check the list first.
    auto drop = [&](const char* name) {
      auto it = std::find(needed.begin(), needed.end(), name);
      if (it != needed.end()) needed.erase(it);
    };
    nb::object category = part.attr("category");
    if (category.equal(nb::str("resistor"))) {
      // The stress ratio comes from the two powers; it is typed only when
      // the rated power is not.
      drop("stress");
      // A typed stress ratio makes the rated power unnecessary. With both blank, the refusal names
      // the rated power and not the stress, which was dropped just above.
      if (!blank(part.attr("get")("stress"))) drop("rated_power");
    } else if (category.equal(nb::str("pcb"))) {
      // Only the plated-through-hole technology (the table's first row) has
      // a complexity factor and so needs the number of planes.
      nb::object type = part.attr("type");
      // With a blank type the technology is unknown, so the planes stay in the list if they were
      // there. Only a typed value that differs from the first cell of the first row removes them.
      if (!blank(type) && !type.equal(item(item(table(t, "217f_16_1_lb").attr("rows"), 0), 0))) drop("planes");
    }
  }
  // Blank fields and texts that are no number are missing; a number float()
  // cannot hold is typed but unusable, named in a refusal of its own once
  // nothing is missing.
  std::vector<std::string> missing, unusable;
  // The order of the needed list is kept, so a refusal names the fields in that order.
  for (const auto& name : needed) {
    nb::object v = read_field(part, name.c_str());
    bool too_large = false;
    // The blank test comes first and leaves too_large false, so a blank field counts as missing.
    // In a numeric field the text "abc" is also missing, while an int such as 10**400 sets
    // too_large and counts as unusable.
    if (blank(v) || (numeric_field(name) && !to_float(v, &too_large)))
      (too_large ? unusable : missing).push_back(name);
  }
  // Missing fields win: unusable ones are reported only once nothing is missing, because each
  // refusal throws and ends the check.
  if (!missing.empty()) refuse_missing(t, part, missing);
  if (!unusable.empty()) refuse_unusable(t, part, unusable);
}

// Tests for blanks only. A text that is no number passes here and has to be caught by need_number.
nb::object need(const Tulmar& t, nb::handle part, const char* name) {
  nb::object v = read_field(part, name);
  if (blank(v)) refuse_missing(t, part, {name});
  return v;
}

double need_number(const Tulmar& t, nb::handle part, const char* name) {
  nb::object v = need(t, part, name);
  bool too_large = false;
  auto x = to_float(v, &too_large);
  // Must come before the test for an empty result: an int beyond the double range gives no number
  // either, and would otherwise be reported as missing although it was typed.
  if (too_large) refuse_unusable(t, part, {name});
  if (!x) refuse_missing(t, part, {name});
  return *x;
}

double count_or_size(const Tulmar& t, nb::handle part, const char* name) {
  const double x = need_number(t, part, name);
  // Written as a negated condition so that NaN, for which every comparison is false, is refused
  // too. Zero is accepted; -1 and infinity are not.
  if (!(x >= 0.0 && std::isfinite(x))) refuse_unusable(t, part, {name});
  return x;
}

double finite_number(const Tulmar& t, nb::handle part, const char* name) {
  const double x = need_number(t, part, name);
  // Negative values pass here, which is the difference from count_or_size.
  if (!std::isfinite(x)) refuse_unusable(t, part, {name});
  return x;
}

// Needed after the field itself was checked, because a finite input can still overflow in a
// formula: 1e308 times 10 is infinite. The field is named because the factor is derived from it.
double finite_factor(const Tulmar& t, nb::handle part, double factor, const char* name) {
  if (!std::isfinite(factor)) refuse_unusable(t, part, {name});
  return factor;
}

// Adds a sentence to the caller's warning list and returns, so the computation goes on, unlike
// after a refusal.
void warn_extrapolated(nb::handle warn, nb::handle part, const char* factor) {
  nb::str f(factor);
  warn.attr("append")(message("rp.warn.extrapolated", {{"ref", part.attr("ref")}, {"factor", f}}));
}

// Applies two ranges in turn: outside the stated range the part is refused, and outside the
// printed range it is only warned about. The value returned is never clamped.
double temperature(const Tulmar& t, nb::handle part, nb::handle temp, const char* category, nb::handle warn,
                   nb::handle factor) {
  nb::str cat(category);
  const int section = section_index(cat);
  const char* tname = range_table(section);
  // Reached for the seventh category and for unknown names. It is a TypeError because the category
  // is the calling code's argument, not something typed into the part.
  if (!tname) throw qcore::TypeError(std::string("the category ") + category + " has no temperature range");
  const auto stated = meta_floats(t, tname, "stated_range", 2);
  double tv;
  // No temperature from the caller: the part's own, which must be typed and
  // a number.
  nb::object given = temp.is_none() ? need(t, part, "temperature") : nb::borrow(temp);
  // Tested before any conversion to double. The value becomes an infinity, so it ends in the range
  // refusal below instead of an overflow error.
  if (beyond_double(given)) {
    tv = as_infinity(given);
  } else if (temp.is_none()) {
    // The need call above only ruled out blanks; this one also refuses a text that is no number.
    tv = need_number(t, part, "temperature");
  } else {
    tv = qb::to_real(temp, "temp");
  }
  // Both bounds are allowed values. The negated form also refuses NaN, which would otherwise slip
  // past two separate "below" and "above" tests.
  if (!(stated[0] <= tv && tv <= stated[1])) {
    nb::object msg = message("rp.err.temperature_range",
                             {{"t", general(tv)}, {"ref", part.attr("ref")}, {"lo", general(stated[0])}, {"hi", general(stated[1])}});
    raise_prediction("E-RP-02", msg);
  }
  // Only temperatures inside the stated range get this far. If the stated range were 0 to 150 and
  // the printed one 0 to 125, then 140 would be returned with a warning and 160 would already have
  // been refused.
  const auto printed = meta_floats(t, tname, "printed_range", 2);
  if (!(printed[0] <= tv && tv <= printed[1]))
    warn.attr("append")(message("rp.warn.extrapolated",
                                {{"ref", part.attr("ref")}, {"factor", factor}}));
  return tv;
}

// Returns the ratio unchanged when it lies in [0, 1], both ends included. 1.2 is refused, and so
// is NaN, since it fails both comparisons.
double stress(nb::handle part, double s) {
  if (0.0 <= s && s <= 1.0) return s;
  nb::object msg =
      message("rp.err.stress_range", {{"s", general(s)}, {"ref", part.attr("ref")}});
  raise_prediction("E-RP-01", msg);
}

// Scans from the top with Python equality, so the first match wins if several rows would fit. The
// returned record is the table's own object with one more reference, not a copy.
nb::object row(const Tulmar& t, const char* table_name, const char* key, nb::handle value, nb::handle part,
               const char* field_name) {
  nb::object recs = records(t, table_name);
  for (nb::handle rec : recs)
    if (cell(rec, key).equal(value)) return nb::borrow(rec);
  // A typed value that matches no row is refused with the same text as a blank field. The call
  // does not return, so the function needs no value here.
  refuse_missing(t, part, {field_name});
}

// Two failures stay apart: a blank quality or one without a row is refused here, while a row whose
// cell prints no number gives None for the caller to judge.
nb::object q_cell(const Tulmar& t, const char* table_name, nb::handle part) {
  nb::object q = need(t, part, "quality");
  nb::object r = row(t, table_name, "quality", q, part, "quality");
  return cell_number_py(cell(r, "piq"));
}

// Does not refuse by itself: an environment without a row and one whose cell prints no number both
// give None. e_factor turns that into a refusal.
nb::object e_cell(const Tulmar& t, const char* table_name, nb::handle env) {
  nb::object recs = records(t, table_name);
  for (nb::handle rec : recs)
    if (cell(rec, "environment").equal(env)) return cell_number_py(cell(rec, "pie"));
  return nb::none();
}

// The strict form of q_cell for models that multiply the value: None becomes a refusal naming the
// quality.
double q_factor(const Tulmar& t, const char* table_name, nb::handle part) {
  nb::object q = q_cell(t, table_name, part);
  if (q.is_none()) refuse_missing(t, part, {"quality"});
  return nb::cast<double>(q);
}

double e_factor(const Tulmar& t, const char* table_name, nb::handle part, nb::handle env) {
  nb::object e = e_cell(t, table_name, env);
  if (e.is_none()) {
    // An environment without a printed pi-E is named like a missing field.
    nb::list labels;
    // The environment is an argument and not a field of the part, so it has no field name to look
    // up and gets a ready-made label, such as "πE (X)" for an environment X.
    labels.append(nb::str("\u03c0E ({})").attr("format")(env));
    // The names list may be empty here because the one label already gives refuse_named something
    // to name.
    refuse_missing(t, part, {}, labels);
  }
  return nb::cast<double>(e);
}

double cell_factor(const Tulmar& t, nb::handle record, const char* column, nb::handle part, const char* field_name) {
  auto v = cell_number(cell(record, column));
  if (!v) refuse_missing(t, part, {field_name});
  return *v;
}

// An unknown style gives None instead of a refusal, so it can be looked up without a part at hand.
// row() is the variant that refuses.
nb::object cap_row(const Tulmar& t, nb::handle style) {
  nb::object recs = records(t, "217f_10_1_lb");
  for (nb::handle rec : recs)
    if (cell(rec, "style").equal(style)) return nb::borrow(rec);
  return nb::none();
}

// Gives the limits that temperature() enforces, read from the same table line. It returns nullopt
// where temperature() would throw, for the seventh category or an unknown one.
std::optional<std::pair<double, double>> stated_range(const Tulmar& t, nb::handle category) {
  const char* tname = range_table(section_index(category));
  if (!tname) return std::nullopt;
  const auto r = meta_floats(t, tname, "stated_range", 2);
  return std::make_pair(r[0], r[1]);
}

// ---- the methods as Python sees them ----

namespace {

constexpr const char* kPart = "quorvel.core.predict.engine.Part";

std::string name_of(nb::handle h, const char* what) { return qb::text_of(h, what); }

nb::object py_temperature(const Tulmar& t, nb::handle part, nb::handle temp, nb::handle category, nb::handle warn,
                          nb::handle factor) {
  const std::string cat = name_of(category, "category");
  const double tv = temperature(t, part, temp, cat.c_str(), warn, factor);
  // A caller's temperature is returned as the very object passed in, so an int 40 stays an int.
  // Only the part's own value comes back as a new float.
  if (!temp.is_none()) return nb::borrow(temp);
  return nb::float_(tv);
}

nb::object py_stress(nb::handle part, nb::handle s) {
  // Called only for its refusal; the result is dropped because the caller gets its own object
  // back. An int beyond the double range is checked as an infinity and so refused as outside [0,
  // 1].
  stress(part, beyond_double(s) ? as_infinity(s) : qb::to_real(s, "s"));
  return nb::borrow(s);
}

}  // namespace

// Exposes the C++ readers to Python under underscore names. The none() marks let a None argument
// reach the function, so that its own checks decide what happens.
void def_checks(nb::class_<Tulmar>& cls) {
  (void)kPart;
  cls.def(
         "_refuse_missing",
         [](const Tulmar& t, nb::handle part, nb::handle names, nb::handle labels) {
           // Goes straight to refuse_named because names and labels are already Python objects; a
           // labels value of None adds nothing to the sentence.
           refuse_named(t, part, names, labels);
         },
         "part"_a.none(), "names"_a.none(), "labels"_a.none() = nb::none(),
         nb::sig("def _refuse_missing(self, part: quorvel.core.predict.engine.Part, names: list[str], "
                 "labels: list[str] | None = None) -> typing.NoReturn"),
         "Refuse the part (\"E-RP-03\") naming the labels, then the fields' catalogue labels.\n\n"
         "Parameters\n----------\npart : Part\nnames : list of str\n    Field names.\n"
         "labels : list of str or None\n    Ready-made labels, named first.\n\n"
         "Raises\n------\nPredictionError\n    Always.")
      .def("_check_inputs", &check_inputs, "part"_a.none(),
           nb::sig("def _check_inputs(self, part: quorvel.core.predict.engine.Part) -> None"),
           "Refuse the part (\"E-RP-03\") naming every needed field that is blank or,\n"
           "for a number, does not convert.\n\n"
           "Parameters\n----------\npart : Part\n\nReturns\n-------\nNone\n\n"
           "Raises\n------\nPredictionError\n    Naming all missing fields at once.")
      .def(
          "_need",
          [](const Tulmar& t, nb::handle part, nb::handle name, nb::handle) {
            // The temporary string made by name_of lives until the whole call has finished, so
            // passing its c_str() is valid; storing that pointer for later would not be.
            return need(t, part, name_of(name, "name").c_str());
          },
          "part"_a.none(), "name"_a.none(), "model"_a.none(),
          nb::sig("def _need(self, part: quorvel.core.predict.engine.Part, name: str, model: str) -> typing.Any"),
          "The field's typed value; refused (\"E-RP-03\") when blank.\n\n"
          "Parameters\n----------\npart : Part\nname : str\n    Field name.\nmodel : str\n"
          "    The calling model's label (not read).\n\nReturns\n-------\nAny")
      .def(
          "_num",
          [](const Tulmar& t, nb::handle part, nb::handle name, nb::handle) {
            return need_number(t, part, name_of(name, "name").c_str());
          },
          "part"_a.none(), "name"_a.none(), "model"_a.none(),
          nb::sig("def _num(self, part: quorvel.core.predict.engine.Part, name: str, model: str) -> float"),
          "The field's value as a float; refused (\"E-RP-03\") when blank or not a number.\n\n"
          "Parameters\n----------\npart : Part\nname : str\nmodel : str\n\nReturns\n-------\nfloat")
      .def("_temperature", &py_temperature, "part"_a.none(), "temp"_a.none(), "category"_a.none(), "warn"_a.none(),
           "factor"_a.none() = nb::str("\u03c0T"),
           nb::sig("def _temperature(self, part: quorvel.core.predict.engine.Part, temp: float | None, "
                   "category: str, warn: list[str], factor: str = 'πT') -> float"),
           "The temperature to use, checked against the category's stated and printed ranges.\n\n"
           "Parameters\n----------\npart : Part\ntemp : float or None\n"
           "    The caller's temperature; None reads the part's own.\ncategory : str\nwarn : list of str\n"
           "    Receives a W-RP-01 sentence outside the printed range.\nfactor : str\n\n"
           "Returns\n-------\nfloat\n\nRaises\n------\nPredictionError\n"
           "    \"E-RP-02\" outside the stated range; \"E-RP-03\" without a temperature.")
      .def_static("_stress", &py_stress, "part"_a.none(), "s"_a.none(),
                  nb::sig("def _stress(part: quorvel.core.predict.engine.Part, s: float) -> float"),
                  "The stress ratio s; refused (\"E-RP-01\") outside [0, 1].\n\n"
                  "Parameters\n----------\npart : Part\ns : float\n\nReturns\n-------\nfloat")
      .def(
          "_row",
          [](const Tulmar& t, nb::handle tbl, nb::handle key, nb::handle value, nb::handle part,
             nb::handle field_name, nb::handle) {
            // The unnamed last argument is the model label, which is accepted but not read: a
            // refusal works out the model's name from the part itself.
            return row(t, name_of(tbl, "table").c_str(), name_of(key, "key").c_str(), value, part,
                       name_of(field_name, "field_name").c_str());
          },
          "table"_a.none(), "key"_a.none(), "value"_a.none(), "part"_a.none(), "field_name"_a.none(), "model"_a.none(),
          nb::sig("def _row(self, table: str, key: str, value: typing.Any, part: quorvel.core.predict.engine.Part, "
                  "field_name: str, model: str) -> dict[str, str]"),
          "The first record of a table whose key cell equals value; refused naming\n"
          "field_name (\"E-RP-03\") when none does.\n\n"
          "Parameters\n----------\ntable, key : str\nvalue : Any\npart : Part\nfield_name, model : str\n\n"
          "Returns\n-------\ndict")
      .def(
          "_q",
          [](const Tulmar& t, nb::handle tbl, nb::handle part, nb::handle) {
            return q_cell(t, name_of(tbl, "table").c_str(), part);
          },
          "table"_a.none(), "part"_a.none(), "model"_a.none(),
          nb::sig("def _q(self, table: str, part: quorvel.core.predict.engine.Part, model: str) -> float | None"),
          "pi-Q of the part's quality from a table, or None where it prints no number.\n\n"
          "Parameters\n----------\ntable : str\npart : Part\nmodel : str\n\nReturns\n-------\nfloat or None")
      .def(
          "_e",
          [](const Tulmar& t, nb::handle tbl, nb::handle env) { return e_cell(t, name_of(tbl, "table").c_str(), env); },
          "table"_a.none(), "env"_a.none(), nb::sig("def _e(self, table: str, env: str) -> float | None"),
          "pi-E of an environment from a table, or None.\n\n"
          "Parameters\n----------\ntable, env : str\n\nReturns\n-------\nfloat or None")
      .def(
          "_cap_row", [](const Tulmar& t, nb::handle style, nb::handle) { return cap_row(t, style); }, "style"_a.none(),
          "quiet"_a.none() = false,
          nb::sig("def _cap_row(self, style: str, quiet: bool = False) -> dict[str, str] | None"),
          "The capacitor style's row of the base-rate table, or None.\n\n"
          "Parameters\n----------\nstyle : str\nquiet : bool\n    Accepted, not used.\n\n"
          "Returns\n-------\ndict or None");
}

}  // namespace tulmar
