// The plug-in's check of its table folder when it is built. The manifest
// vouches for the bytes, not for what the models read; a folder edited by
// hand (a table left out, a column renamed, a number typed as a word, a
// header preceded by a stray line) is refused here with the loader's
// TableError naming the table, rather than failing with a KeyError or a
// ValueError part by part at compute time.
#include <string>
#include <vector>

#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

// A model line and how many numbers the models read from it; 0 means the
// line is read whole as one number (float() of its text).
struct Line {
  const char* key;
  std::size_t count;
};

struct Needs {
  const char* table;
  std::vector<const char*> columns;
  std::vector<Line> lines;
  std::vector<const char*> numbers;  // columns whose every cell is read as a plain number
  bool rows = false;                 // the models read its first or last row
};

const Line kStated{"stated_range", 2};
const Line kPrinted{"printed_range", 2};

// What the editor questions and the models read of each table.
const std::vector<Needs>& needs() {
  static const std::vector<Needs> all = {
      {"217f_A_lg", {"family", "part_type", "style"}, {}, {}},
      {"217f_A_piq", {"family", "quality", "piq"}, {}, {}},
      {"217f_5_1_c1", {"technology", "kind", "from", "to", "c1"}, {}, {}},
      {"217f_5_1_c2", {"np"}, {}, {}},
      {"217f_5_1_ea", {"type", "technology", "kind", "ea"}, {kStated, kPrinted}, {"ea"}},
      {"217f_5_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_5_1_piq", {"quality", "piq"}, {{"pil", 4}}, {}},
      {"217f_6_1_a", {"type", "a"}, {kStated, kPrinted}, {"a"}},
      {"217f_6_1_lb", {"type", "lambda_b"}, {}, {}},
      {"217f_6_1_pic", {"contact", "pic"}, {}, {}},
      {"217f_6_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_6_1_piq", {"quality", "piq"}, {}, {}},
      {"217f_6_1_pis", {}, {{"pis", 3}}, {}},
      {"217f_6_3_lb", {"type", "lambda_b", "a"}, {kStated, kPrinted}, {"a"}},
      {"217f_6_3_pia", {"application", "pia"}, {}, {}},
      {"217f_6_3_pie", {"environment", "pie"}, {}, {}},
      {"217f_6_3_piq", {"quality", "piq"}, {}, {}},
      {"217f_6_3_pir", {}, {{"pir", 3}}, {}},
      {"217f_6_3_pis", {}, {{"pis", 2}}, {}},
      {"217f_9_1_lb", {"style", "lambda_b", "pit_column", "pis_column"}, {}, {}},
      {"217f_9_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_9_1_pip", {}, {{"pip", 1}}, {}},
      {"217f_9_1_piq", {"quality", "piq"}, {}, {}},
      {"217f_9_1_pis", {}, {}, {}},
      {"217f_9_1_pit", {}, {kStated, kPrinted}, {}},
      {"217f_10_1_lb", {"style", "lambda_b", "pit_column", "pic_column", "piv_column", "pisr"}, {}, {}},
      {"217f_10_1_pic", {}, {}, {}},
      {"217f_10_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_10_1_piq", {"quality", "piq"}, {}, {}},
      {"217f_10_1_pisr", {"cr_above", "cr_to", "pisr"}, {}, {}, true},
      {"217f_10_1_pit", {}, {kStated, kPrinted}, {}},
      {"217f_10_1_piv", {}, {}, {}},
      {"217f_15_1_lb", {"description", "lambda_b"}, {}, {}},
      {"217f_15_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_15_1_pik", {"cycles_above", "cycles_to", "pik"}, {}, {}, true},
      {"217f_15_1_piq", {"quality", "piq"}, {}, {}},
      {"217f_15_1_pit", {}, {{"ea", 1}, kStated, kPrinted}, {}},
      {"217f_16_1_lb", {"technology", "lambda_b"}, {{"pic", 4}}, {}, true},
      {"217f_16_1_pie", {"environment", "pie"}, {}, {}},
      {"217f_16_1_piq", {"quality", "piq"}, {}, {}},
  };
  return all;
}

[[noreturn]] void refuse(const char* key, std::initializer_list<std::pair<const char*, nb::handle>> fields) {
  nb::object error = refs().tables.attr("TableError")(message(key, fields));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

bool contains(nb::handle container, nb::handle key) {
  const int has = PySequence_Contains(container.ptr(), key.ptr());
  if (has < 0) throw nb::python_error();
  return has != 0;
}

// float(text), or false when float() refuses it.
bool reads_as_number(nb::handle text) {
  PyObject* f = PyNumber_Float(text.ptr());
  if (f) {
    Py_DECREF(f);
    return true;
  }
  if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  return false;
}

// A model line the models read: present, and holding the numbers they take.
void check_line(nb::handle table, const char* name, const std::string& key, std::size_t count) {
  nb::str pykey(key.c_str());
  nb::str pyname(name);
  if (!contains(table.attr("meta"), pykey))
    refuse("rp.tables.no_model_line", {{"table", pyname}, {"key", pykey}});
  bool readable;
  if (count == 0) {
    readable = reads_as_number(table.attr("meta")[pykey]);
  } else {
    try {
      readable = nb::len(nb::object(table.attr("meta_floats")(pykey))) >= count;
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      readable = false;
    }
  }
  if (!readable) refuse("rp.tables.bad_model_line_numbers", {{"table", pyname}, {"key", pykey}, {"count", nb::int_(count ? count : 1)}});
}

// Every cell of a column read as a plain number (after removing thousands
// separators, when `commas`); an empty cell is allowed when `empty_ok`.
void check_numbers(nb::handle table, const char* name, const char* column, bool commas, bool empty_ok) {
  Py_ssize_t n = 0;
  for (nb::handle rec : table.attr("records")()) {
    ++n;
    nb::object cell_text = rec[column];
    if (empty_ok && !qb::truth(cell_text)) continue;
    nb::object text = commas ? nb::object(cell_text.attr("replace")(",", "")) : cell_text;
    if (!reads_as_number(text))
      refuse("rp.tables.bad_number",
             {{"table", nb::str(name)}, {"column", nb::str(column)}, {"row", nb::int_(n)}, {"cell", cell_text}});
  }
}

// The model lines a column of a style table names, one per row: "<prefix>column_<cell>".
void check_column_lines(nb::handle data, const char* style_table, const char* column, const char* line_table,
                        const char* prefix, std::size_t count, bool digits_only) {
  nb::object table = data[nb::str(line_table)];
  for (nb::handle rec : data[nb::str(style_table)].attr("records")()) {
    nb::object cell_text = rec[column];
    const std::string text = qb::text_of(nb::str(cell_text), column);
    if (digits_only && !column_number(cell_text)) continue;  // the factor does not apply to the style
    check_line(table, line_table, std::string(prefix) + "column_" + text, count);
  }
}

}  // namespace

void check_tables(nb::handle data, nb::handle folder) {
  for (const Needs& need : needs()) {
    nb::str name(need.table);
    if (!contains(data, name))
      refuse("rp.tables.absent", {{"folder", nb::str(folder)}, {"table", name}});
    nb::object table = data[name];
    nb::object columns = table.attr("columns");
    for (const char* column : need.columns)
      if (!contains(columns, nb::str(column)))
        refuse("rp.tables.no_column", {{"table", name}, {"column", nb::str(column)}});
    for (const Line& line : need.lines) check_line(table, need.table, line.key, line.count);
    for (const char* column : need.numbers) check_numbers(table, need.table, column, false, false);
    if (need.rows && nb::len(nb::object(table.attr("rows"))) == 0) refuse("rp.tables.no_rows", {{"table", name}});
  }
  // The stated temperature ranges lie above absolute zero (-273 degrees C in
  // the handbook's kelvin), where every temperature factor has a value.
  for (const char* range_table : {"217f_5_1_ea", "217f_6_1_a", "217f_6_3_lb", "217f_9_1_pit", "217f_10_1_pit",
                                  "217f_15_1_pit"}) {
    nb::object lo = item(data[nb::str(range_table)].attr("meta_floats")("stated_range"), 0);
    if (!(nb::cast<double>(lo) > -273.0))
      refuse("rp.tables.below_absolute_zero", {{"table", nb::str(range_table)}, {"lo", lo}});
  }
  nb::object c1 = data[nb::str("217f_5_1_c1")];
  check_numbers(c1, "217f_5_1_c1", "from", true, true);
  check_numbers(c1, "217f_5_1_c1", "to", true, false);
  // The C2 coefficients of the packages that have them.
  nb::object c2 = data[nb::str("217f_5_1_c2")];
  for (nb::handle key : c2.attr("meta")) {
    const std::string k = nb::cast<std::string>(key);
    if (k.rfind("c2.", 0) == 0) check_line(c2, "217f_5_1_c2", k, 2);
  }
  // The factor columns a resistor or capacitor style names.
  check_column_lines(data, "217f_9_1_lb", "pit_column", "217f_9_1_pit", "ea.", 0, true);
  check_column_lines(data, "217f_9_1_lb", "pis_column", "217f_9_1_pis", "pis.", 2, true);
  check_column_lines(data, "217f_10_1_lb", "pit_column", "217f_10_1_pit", "ea.", 0, false);
  check_column_lines(data, "217f_10_1_lb", "pic_column", "217f_10_1_pic", "pic.", 1, false);
  check_column_lines(data, "217f_10_1_lb", "piv_column", "217f_10_1_piv", "piv.", 2, false);
}

}  // namespace tulmar
