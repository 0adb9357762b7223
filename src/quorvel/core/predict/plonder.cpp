// quorvel.core.predict.plonder: the bill of materials in and out of CSV
// text. The import reads one part per row into the engine's part records,
// skipping (with its line and a reason) every row the standard plug-in cannot
// compute and that carries no fixed failure rate; the export writes a whole
// prediction project, assembly by assembly, in the same layout with an
// "assembly" column in front. Text in, text out: no file is opened here.
#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bind/bind.hpp"
#include "qcore/predict/cells.hpp"
#include "qcore/predict/csv.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

const char* const kColumns[25] = {"ref",         "description", "method",       "category",   "type",
                                  "style",       "qty",         "quality",      "temperature", "s",
                                  "power",       "rated_power", "capacitance",  "gates",      "pins",
                                  "package",     "years",       "application",  "contact",    "ohm_per_volt",
                                  "planes",      "holes_wave",  "holes_hand",   "mating",     "fixed_lambda"};

struct Refs {
  nb::handle module, fields, methods, part, str_strip;
};
Refs refs;

nb::handle keep(nb::object o) { return o.release(); }

nb::object py_text(std::string_view s) {
  PyObject* r = PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass");
  if (!r) throw nb::python_error();
  return nb::steal(r);
}

nb::object strip(nb::handle text) { return refs.str_strip(text); }

// ---- the formula escape ----
// A spreadsheet opening the exported file takes a text cell that starts with
// "=", "+", "-", "@", a tab or a carriage return as a formula. The export
// writes such a text with one apostrophe in front; a text that already starts
// with apostrophes followed by one of those characters gets one more, so that
// the import, which removes one apostrophe from every cell of the form
// apostrophes-then-trigger, gives back exactly the text that was exported.

bool is_trigger(char c) { return c == '=' || c == '+' || c == '-' || c == '@' || c == '\t' || c == '\r'; }

// True when the text is zero or more apostrophes followed by a trigger
// character (with min_quotes = 0), or one or more (min_quotes = 1).
bool quoted_trigger(std::string_view s, std::size_t min_quotes) {
  std::size_t i = 0;
  while (i < s.size() && s[i] == '\'') ++i;
  return i >= min_quotes && i < s.size() && is_trigger(s[i]);
}

std::string escape_text(std::string s) {
  if (quoted_trigger(s, 0)) s.insert(s.begin(), '\'');
  return s;
}

// The raw cell of a data record with the export's escape undone.
std::string_view unescape_cell(std::string_view s) {
  if (quoted_trigger(s, 1)) s.remove_prefix(1);
  return s;
}

// obj.name; an object without it is a TypeError naming what it stands for
// (an error raised inside a property or method passes unchanged).
nb::object attr_of(nb::handle obj, const char* name, const char* what) {
  PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
  if (v) return nb::steal(v);
  if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw nb::python_error();
  PyErr_Clear();
  throw qcore::TypeError(std::string(what) + " must have the attribute '" + name + "', which " +
                         Py_TYPE(obj.ptr())->tp_name + " lacks");
}

bool contains(nb::handle container, nb::handle value) {
  const int r = PySequence_Contains(container.ptr(), value.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// ---- the number rule ----

bool is_number(nb::handle v) {
  return (PyLong_Check(v.ptr()) && !PyBool_Check(v.ptr())) || PyFloat_Check(v.ptr());
}

// The number rule of a cell: the one rule of numbers read from outside (a
// plain decimal number: no underscores, no digits of other scripts, no
// thousands separators), and the words inf, infinity and nan that the export
// writes for such doubles. A whole value written without point or exponent
// gives the int of its double, any other number the double; anything else
// stays text.
nb::object number_rule(nb::handle cell) {
  if (cell.is_none()) return nb::none();
  if (!PyUnicode_Check(cell.ptr())) throw qcore::TypeError("a cell must be a str or None");
  nb::object text = strip(cell);
  if (PyUnicode_GET_LENGTH(text.ptr()) == 0) return nb::none();
  const std::string t = qb::text_of(text, "cell");
  std::optional<double> x = qcore::predict::parse_decimal(t);
  const bool word = !x;
  if (word) x = qcore::predict::parse_word(t);
  if (!x) return text;  // not a number: the trimmed text, never an error
  if (!word && std::isfinite(*x) && *x == std::floor(*x) && t.find_first_of(".eE") == std::string::npos) {
    PyObject* i = PyLong_FromDouble(*x);
    if (!i) throw nb::python_error();
    return nb::steal(i);
  }
  return nb::float_(*x);
}

// ---- the acceptance rule ----

bool known(nb::handle std_, nb::handle method, nb::handle category, nb::handle type, nb::handle style) {
  if (!contains(attr_of(std_, "categories", "std")(method), category)) return false;
  nb::object types = attr_of(std_, "types", "std")(method, category);
  if (qb::truth(types) && !contains(types, type)) return false;
  nb::object styles = attr_of(std_, "styles", "std")(method, category, type);
  return !qb::truth(styles) || contains(styles, style);
}

// ---- import ----

nb::object catalogue(const char* key) { return qb::tx(key); }

// The largest whole number a double counts exactly: beyond it every double is
// whole, so a quantity there is no count at all.
constexpr long long kMaxQuantity = 9007199254740992LL;  // 2**53

// A number of the number rule as a double; an integer beyond the doubles
// gives infinity.
double as_double(nb::handle v) {
  if (PyFloat_Check(v.ptr())) return PyFloat_AS_DOUBLE(v.ptr());
  const double x = PyLong_AsDouble(v.ptr());
  if (x == -1.0 && PyErr_Occurred()) {
    if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
    PyErr_Clear();
    return Py_SIZE(v.ptr()) < 0 ? -HUGE_VAL : HUGE_VAL;
  }
  return x;
}

// A quantity read by the number rule counts like parts: a whole number from 1
// to kMaxQuantity (a text, zero, a negative, a fraction, NaN and infinity do
// not). From 2**52 on, doubles hold no fractions and round past 2**53, so the
// quantity is judged by its text: "9007199254740993" and "4503599627370496.5"
// are refused, though their doubles are whole and within the cap.
bool valid_quantity(nb::handle qty, nb::handle text) {
  if (!is_number(qty)) return false;
  const double x = as_double(qty);
  if (!(std::isfinite(x) && x == std::floor(x) && x >= 1.0 && x <= static_cast<double>(kMaxQuantity))) return false;
  if (x < static_cast<double>(kMaxQuantity / 2)) return true;
  nb::object exact = nb::module_::import_("decimal").attr("Decimal")(strip(text));
  return qb::truth(exact.attr("__eq__")(exact.attr("to_integral_value")())) &&
         qb::truth(exact.attr("__le__")(nb::int_(kMaxQuantity)));
}

// A fixed failure rate is a rate: finite and not negative.
bool valid_fixed_rate(nb::handle fixed) {
  const double x = as_double(fixed);
  return std::isfinite(x) && x >= 0.0;
}

nb::tuple import_rows(nb::handle text, nb::handle std_, nb::handle default_method) {
  if (!PyUnicode_Check(text.ptr())) throw qcore::TypeError("text must be a str");
  nb::object body = text.attr("lstrip")("\ufeff");
  std::vector<std::vector<std::string>> recs;
  try {
    recs = qcore::predict::read_csv(qb::text_of(body, "text"));
  } catch (const qcore::predict::CsvError& e) {
    // csv.Error, as the reading's errors are, with the line named. A stray
    // quote is refused rather than skipped: the rows it swallowed cannot be
    // told apart, and a part must never be lost without a word.
    nb::object error = nb::module_::import_("csv").attr("Error");
    nb::dict kw;
    kw["line"] = nb::int_(e.line);
    const char* key = "rp.import.lone_cr";
    if (e.kind == qcore::predict::CsvError::OpenQuote) key = "rp.import.open_quote";
    if (e.kind == qcore::predict::CsvError::StrayQuote) {
      key = "rp.import.stray_quote";
      kw["end"] = nb::int_(e.end_line);
    }
    PyErr_SetObject(error.ptr(), catalogue(key).attr("format")(**kw).ptr());
    throw nb::python_error();
  }
  nb::list parts, skipped;
  if (recs.empty()) return nb::make_tuple(parts, skipped);
  // Each column of the layout read from its last position in the header.
  const auto& header = recs[0];
  long position[25];
  for (int c = 0; c < 25; ++c) {
    position[c] = -1;
    for (std::size_t h = 0; h < header.size(); ++h)
      if (header[h] == kColumns[c]) position[c] = static_cast<long>(h);
  }
  nb::object column_of = refs.module.attr("_COLUMN_OF");
  nb::object text_fields = refs.module.attr("_TEXT_FIELDS");
  nb::str empty("");
  long n = 0;
  for (std::size_t r = 1; r < recs.size(); ++r) {
    const auto& rec = recs[r];
    if (rec.empty()) continue;  // a line with no characters is no record
    ++n;
    // Cells beyond the header belong to no column: a row that holds text
    // there was shifted or mistyped, and reading it would lose its last cells
    // without a word. (Empty cells there, as a trailing comma leaves, lose
    // nothing.) An empty first line names no columns at all: every record
    // then reads blank, as before.
    std::size_t filled = 0;
    for (std::size_t c = header.size(); !header.empty() && c < rec.size(); ++c)
      if (PyUnicode_GET_LENGTH(strip(py_text(rec[c])).ptr()) > 0) filled = c + 1;
    if (filled > 0) {
      nb::object ref = (position[0] >= 0 && static_cast<std::size_t>(position[0]) < rec.size())
                           ? strip(py_text(unescape_cell(rec[position[0]])))
                           : nb::object(empty);
      skipped.append(nb::make_tuple(nb::int_(n + 1), ref,
                                    catalogue("rp.import.extra_cells").attr("format")(nb::int_(filled),
                                                                                      nb::int_(header.size()))));
      continue;
    }
    nb::dict row;
    for (int c = 0; c < 25; ++c) {
      const long p = position[c];
      row[kColumns[c]] =
          (p >= 0 && static_cast<std::size_t>(p) < rec.size()) ? strip(py_text(unescape_cell(rec[p]))) : empty;
    }
    nb::object method_cell = row["method"];
    nb::object method = contains(refs.methods, method_cell) ? method_cell : nb::borrow(default_method);
    nb::object fixed = number_rule(row["fixed_lambda"]);
    auto skip = [&](nb::object reason) { skipped.append(nb::make_tuple(nb::int_(n + 1), row["ref"], reason)); };
    if (is_number(fixed) && !valid_fixed_rate(fixed)) {
      skip(catalogue("rp.import.bad_fixed_rate").attr("format")(row["fixed_lambda"]));
      continue;
    }
    // Only a fixed rate that is a number exempts the row from the plug-in's
    // lists; a cell that is not a number counts as blank here.
    if (!is_number(fixed) &&
        !known(std_, method, row["category"], row["type"], row["style"])) {
      skip(catalogue("rp.import.unknown_type"));
      continue;
    }
    nb::object qty = number_rule(row["qty"]);
    if (!qty.is_none() && !valid_quantity(qty, row["qty"])) {
      skip(catalogue("rp.import.bad_quantity").attr("format")(row["qty"], nb::int_(kMaxQuantity)));
      continue;
    }
    nb::dict values;
    for (nb::handle field : refs.fields) {
      nb::object col = column_of.attr("get")(field, field);
      nb::object v = row[col];  // a KeyError for a field without a column
      if (PyUnicode_GET_LENGTH(v.ptr()) == 0) continue;
      values[field] = contains(text_fields, field) ? v : number_rule(v);
    }
    nb::dict kw;
    kw["ref"] = row["ref"];
    kw["description"] = row["description"];
    kw["quantity"] = qty.is_none() ? nb::object(nb::int_(1)) : qty;
    kw["method"] = method;
    kw["category"] = row["category"];
    kw["type"] = row["type"];
    kw["style"] = row["style"];
    kw["quality"] = row["quality"];
    kw["temperature"] = number_rule(row["temperature"]);
    kw["values"] = values;
    kw["fixed_lambda"] = is_number(fixed) ? fixed : nb::none();
    parts.append(refs.part(**kw));
  }
  return nb::make_tuple(parts, skipped);
}

// The skipped rows named in the one-line result: at most this many, then
// how many more.
constexpr std::size_t kNamedRows = 10;

nb::tuple import_summary(nb::handle text, nb::handle std_, nb::handle default_method) {
  nb::tuple got = import_rows(text, std_, default_method);
  nb::list parts = nb::borrow<nb::list>(got[0]), skipped = nb::borrow<nb::list>(got[1]);
  const std::size_t n_skipped = nb::len(skipped);
  nb::object reason = catalogue("rp.import.unknown_type");
  if (n_skipped > 0) {
    // Each skipped row by its line, ref and reason, as the import box names it.
    nb::list named;
    for (std::size_t i = 0; i < std::min(n_skipped, kNamedRows); ++i) {
      nb::tuple row = nb::borrow<nb::tuple>(skipped[i]);
      nb::dict kw;
      kw["line"] = row[0];
      kw["ref"] = row[1];
      kw["reason"] = row[2];
      named.append(catalogue("rp.import.skipped_row").attr("format")(**kw));
    }
    if (n_skipped > kNamedRows)
      named.append(catalogue("rp.import.more_skipped").attr("format")(nb::int_(n_skipped - kNamedRows)));
    reason = nb::str("; ").attr("join")(named);
  }
  return nb::make_tuple(parts, nb::int_(nb::len(parts)), nb::int_(n_skipped), reason);
}

nb::object result_line(nb::handle added, nb::handle skipped, nb::handle reason) {
  nb::dict kw;
  kw["added"] = added;
  kw["skipped"] = skipped;
  kw["reason"] = reason;
  return catalogue("rp.import.result").attr("format")(**kw);
}

// The new reference of a Python call on obj; its TypeError (obj is not
// iterable) becomes one that says what obj must be.
nb::object checked_type(PyObject* made, const char* must_be, nb::handle obj) {
  if (made) return nb::steal(made);
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  throw qcore::TypeError(std::string(must_be) + ", not " + Py_TYPE(obj.ptr())->tp_name);
}

nb::object result_text(nb::handle added, nb::handle rows) {
  if (!qb::truth(rows)) {
    nb::dict kw;
    kw["added"] = added;
    return catalogue("rp.import.added").attr("format")(**kw);
  }
  nb::object items = checked_type(PyObject_GetIter(rows.ptr()), "rows must be a list of (line, ref, reason) triples",
                                  rows);
  nb::list entries;
  for (nb::handle e : items) entries.append(e);
  nb::dict head;
  head["added"] = added;
  head["skipped"] = nb::int_(nb::len(entries));
  nb::list lines;
  lines.append(catalogue(nb::len(entries) == 1 ? "rp.import.skipped_one" : "rp.import.skipped_n")
                   .attr("format")(**head));
  for (nb::handle e : entries) {
    nb::object row = checked_type(PySequence_Tuple(e.ptr()), "a skipped row must be a (line, ref, reason) triple", e);
    if (nb::len(row) != 3) throw qcore::ValueError("a skipped row is a (line, ref, reason) triple");
    nb::dict kw;
    kw["line"] = row[0];
    kw["ref"] = row[1];
    kw["reason"] = row[2];
    lines.append(catalogue("rp.import.skipped_row").attr("format")(**kw));
  }
  return nb::str("\n").attr("join")(lines);
}

// ---- export ----

nb::object cell_text(nb::handle v) {
  if (v.is_none()) return nb::str("");
  if (PyFloat_Check(v.ptr())) {
    const double x = PyFloat_AsDouble(v.ptr());
    if (std::isfinite(x) && x == std::floor(x) && std::fabs(x) < 1e15) {
      // A whole real below 1e15 is written as the integer (-0.0 as 0).
      PyObject* i = PyLong_FromDouble(x);
      if (!i) throw nb::python_error();
      return nb::str(nb::steal(i));
    }
    // The shortest text that reads back to the same double.
    nb::object plain = nb::float_(x);
    PyObject* r = PyObject_Repr(plain.ptr());
    if (!r) throw nb::python_error();
    return nb::steal(r);
  }
  // Numbers are written as numbers; every other cell is text and escaped.
  if (qb::is_real(v)) return nb::str(v);
  return py_text(escape_text(qb::text_of(nb::str(v), "cell")));
}

nb::object export_parts(nb::handle pred) {
  std::string out;
  std::vector<std::string> cells{"assembly"};
  for (const char* c : kColumns) cells.push_back(c);
  out += qcore::predict::csv_record(cells);
  nb::object column_of = refs.module.attr("_COLUMN_OF");
  const char* const attrs[] = {"ref", "description", "method", "category", "type", "style", "quality", "temperature",
                               "fixed_lambda"};
  for (nb::handle assembly : attr_of(pred, "assemblies", "pred")) {
    nb::object name = attr_of(assembly, "name", "an assembly");
    nb::object name_text = name.is_none() ? nb::object(nb::str("")) : nb::object(nb::str(name));
    for (nb::handle part : attr_of(assembly, "parts", "an assembly")) {
      nb::dict source;
      for (const char* c : kColumns) source[c] = nb::none();
      for (const char* a : attrs) source[a] = attr_of(part, a, "a part");
      source["qty"] = attr_of(part, "quantity", "a part");
      nb::object get = attr_of(attr_of(part, "values", "a part"), "get", "a part's values");
      for (nb::handle field : refs.fields) {
        nb::object col = column_of.attr("get")(field, field);
        if (contains(source, col)) source[col] = get(field);
      }
      cells.assign(1, escape_text(qb::text_of(name_text, "assembly name")));
      for (const char* c : kColumns) cells.push_back(qb::text_of(cell_text(source[c]), c));
      out += qcore::predict::csv_record(cells);
    }
  }
  return py_text(out);
}

}  // namespace

NB_MODULE(plonder, m) {
  qb::init_module(m);
  nb::module_ engine = nb::module_::import_("quorvel.core.predict.engine");
  refs.module = m.inc_ref();
  refs.fields = keep(engine.attr("FIELDS"));
  refs.methods = keep(engine.attr("METHODS"));
  refs.part = keep(engine.attr("Part"));
  refs.str_strip = keep(nb::handle(reinterpret_cast<PyObject*>(&PyUnicode_Type)).attr("strip"));
  m.attr("FIELDS") = refs.fields;
  m.attr("METHODS") = refs.methods;
  m.attr("Part") = refs.part;
  m.attr("tx") = nb::module_::import_("quorvel.text").attr("tx");

  nb::list columns;
  for (const char* c : kColumns) columns.append(nb::str(c));
  m.attr("COLUMNS") = columns;
  nb::dict field_of;
  field_of["s"] = "stress";
  field_of["ohm_per_volt"] = "series_resistance";
  m.attr("_FIELD_OF") = field_of;
  nb::dict column_of;
  for (auto [k, v] : field_of) column_of[v] = k;
  m.attr("_COLUMN_OF") = column_of;
  nb::list text_fields;
  for (const char* f : {"package", "application", "contact"}) text_fields.append(nb::str(f));
  m.attr("_TEXT_FIELDS") = nb::frozenset(text_fields);

  constexpr const char* kResultRows = "tuple[list[quorvel.core.predict.engine.Part], list[tuple[int, str, str]]]";
  (void)kResultRows;
  m.def("import_plonder_rows", &import_rows, "text"_a.none(), "std"_a.none(), "default_method"_a.none(),
        nb::sig("def import_plonder_rows(text: str, std: quorvel.core.predict.standards.tulmar.Tulmar, "
                "default_method: str) -> tuple[list[quorvel.core.predict.engine.Part], list[tuple[int, str, str]]]"),
        "Read a bill of materials from CSV text into part records, row by row.\n\n"
        "The first record names the columns (see `COLUMNS`; others, such as\n"
        "\"assembly\", are ignored, a missing column reads blank, a repeated name takes\n"
        "its later column). Leading byte-order marks are dropped; empty lines are no\n"
        "records. Every cell is trimmed; numbers follow the number rule: a plain\n"
        "decimal number (an optional sign, ASCII digits with an optional point and\n"
        "exponent; no underscores, thousands separators or digits of other scripts)\n"
        "or the words inf, infinity and nan; an integer when the value is whole and\n"
        "the text has no point or exponent, else a float; a text that is not a\n"
        "number stays text.\n"
        "A cell that the export escaped against formulas (one\n"
        "or more apostrophes before \"=\", \"+\", \"-\", \"@\", a tab or a carriage\n"
        "return) loses one apostrophe before it is trimmed. A row is skipped, with\n"
        "its line and the reason, when its \"fixed_lambda\" is a number that is\n"
        "negative, infinite or NaN; when its category, type and style are not listed\n"
        "by the plug-in and its \"fixed_lambda\" cell is not a number; or when its\n"
        "\"qty\" is not a whole number from 1 to 2**53 (blank reads 1; judged by the\n"
        "text, not by its rounded double); or when it holds text in cells beyond the\n"
        "header's columns (empty cells there are ignored).\n\n"
        "Parameters\n----------\ntext : str\n    The whole file.\n"
        "std : Tulmar\n    The standard plug-in (any object answering `categories`, `types` and\n"
        "    `styles`, called positionally).\n"
        "default_method : str\n    The method of rows whose \"method\" cell is not one of `METHODS`.\n\n"
        "Returns\n-------\ntuple\n"
        "    (parts, skipped): the part records in row order, and (line, ref, reason)\n"
        "    for every skipped row, the header being line 1 and the n-th record line n + 1.\n\n"
        "Raises\n------\ncsv.Error\n    For a line end that is a lone CR outside quotes, a quoted cell that is\n"
        "    never closed, or a quoted cell that runs over a line end and goes on after\n"
        "    its closing quote (the mark of a stray quote, which would read the lines up\n"
        "    to the next quote as one cell); the text names the line (where the quoted\n"
        "    cell begins), lines ending at LF and counted from 1. Errors of the plug-in,\n"
        "    of `Part` and of the catalogue pass on; there is no partial result.\n"
        "TypeError\n    text is not a str, or std lacks `categories`, `types` or `styles` where a\n"
        "    row needs them.");
  m.def("import_plonder", &import_summary, "text"_a.none(), "std"_a.none(), "default_method"_a.none(),
        nb::sig("def import_plonder(text: str, std: quorvel.core.predict.standards.tulmar.Tulmar, "
                "default_method: str) -> tuple[list[quorvel.core.predict.engine.Part], int, int, str]"),
        "Read a bill of materials from CSV text, with counts.\n\n"
        "Parameters\n----------\ntext : str\nstd : Tulmar\ndefault_method : str\n    As `import_plonder_rows`.\n\n"
        "Returns\n-------\ntuple\n"
        "    (parts, number of parts, number of skipped rows, reason): the reason\n"
        "    names each skipped row by its line, ref and reason (the first ten, then\n"
        "    how many more), joined by \"; \"; with no row skipped it is the text of\n"
        "    \"rp.import.unknown_type\".\n\n"
        "Raises\n------\ncsv.Error\n    As `import_plonder_rows`.");
  m.def("result_line", &result_line, "added"_a.none(), "skipped"_a.none(), "reason"_a.none(),
        nb::sig("def result_line(added: int, skipped: int, reason: str) -> str"),
        "The one-line result of an import.\n\n"
        "Parameters\n----------\nadded : int\nskipped : int\nreason : str\n\n"
        "Returns\n-------\nstr\n    The catalogue text of \"rp.import.result\" filled with the three fields.");
  m.def("result_text", &result_text, "added"_a.none(), "rows"_a.none(),
        nb::sig("def result_text(added: int, rows: list[tuple[int, str, str]]) -> str"),
        "The text of the import box: the number of parts added and one line per skipped row.\n\n"
        "Parameters\n----------\nadded : int\nrows : list of (int, str, str)\n"
        "    The skipped rows of `import_plonder_rows`.\n\n"
        "Returns\n-------\nstr\n    Lines joined by LF, none at the end.\n\n"
        "Raises\n------\nTypeError\n    rows, or one of its entries, is not iterable.\n"
        "ValueError\n    An entry does not hold three values.");
  m.def("export_parts", &export_parts, "pred"_a.none(),
        nb::sig("def export_parts(pred: quorvel.core.predict.engine.Prediction) -> str"),
        "A whole prediction project as CSV text.\n\n"
        "A header (\"assembly\" and `COLUMNS`), then one record per part, assembly by\n"
        "assembly. A whole real below 1e15 is written as an integer, other reals in\n"
        "their shortest round-trip form, numbers never escaped. A text (the assembly\n"
        "name included) that starts with \"=\", \"+\", \"-\", \"@\", a tab or a\n"
        "carriage return, possibly after apostrophes, gets one apostrophe in front,\n"
        "so that a spreadsheet shows it as text; the import removes it. Cells holding a comma, a\n"
        "quote or a line end are quoted; every record ends with LF.\n\n"
        "The import trims every cell, quoted or not, so a text's leading and trailing\n"
        "blanks (spaces, tabs, line ends) do not come back: \"\\t=9\" is read back as \"=9\".\n\n"
        "Parameters\n----------\npred : Prediction\n    Anything with `assemblies`, each with `name` and `parts`.\n\n"
        "Returns\n-------\nstr\n\n"
        "Raises\n------\nTypeError\n    pred, an assembly, a part or its values lack an attribute the export reads.");
  m.def("_num", &number_rule, "s"_a.none(), nb::sig("def _num(s: str | None) -> int | float | str | None"),
        "The number rule of a cell.\n\nParameters\n----------\ns : str or None\n\n"
        "Returns\n-------\nint, float, str or None");
  m.def("_known", &known, "std"_a.none(), "method"_a.none(), "category"_a.none(), "type_"_a.none(), "style"_a.none(),
        nb::sig("def _known(std: quorvel.core.predict.standards.tulmar.Tulmar, method: str, category: str, "
                "type_: str, style: str) -> bool"),
        "True when the plug-in lists the row's category, type and style.\n\n"
        "Parameters\n----------\nstd : Tulmar\nmethod, category, type_, style : str\n\nReturns\n-------\nbool");
  m.def("_cell", &cell_text, "v"_a.none(), nb::sig("def _cell(v: typing.Any) -> str"),
        "The text of one exported cell: numbers as numbers, texts escaped against formulas.\n\nParameters\n----------\nv : Any\n\nReturns\n-------\nstr");
}
