// The plug-in's check of its table folder when it is built. The manifest
// vouches for the bytes, not for what the models read; a folder edited by
// hand is data from outside, and is refused here with the loader's TableError
// naming the table (and the row, column or model line) rather than failing
// part by part at compute time or, worse, giving a rate that is no rate:
// - a table, column or model line left out, a header preceded by a stray line;
// - a number typed as a word, or a factor, base rate or activation energy at
//   or below 0 or not finite (a cell printing no number at all, empty or a
//   marker such as "N/A", stays allowed where the cell rule reads it);
// - a key that picks a row given twice (the first row would win silently),
//   empty, or with blanks around it (it would match no part);
// - a temperature range or band written backwards, and a temperature
//   constant whose factor is not finite and above 0 over the stated range.
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <tuple>
#include <string>
#include <vector>

#include "qcore/predict/cells.hpp"
#include "quorvel/core/predict/standards/tulmar_bind.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace tulmar {

namespace {

// A model line the models read: one letter per number they take (exactly
// as many), each number finite and 'p' above 0, 'n' 0 or more, 'f' of any
// sign. A `whole` line is read whole as one number.
struct Line {
  const char* key;
  const char* signs;
  bool whole = false;
};

// How the rows of a table are picked.
enum class Kind {
  Lookup,   // by the text of its key columns
  Printed,  // a printed table beside a formula: a number in its first column, factors in the others
  Band,     // bands between the numbers of two columns, (lo, hi]
  Other,
};

struct Needs {
  const char* table;
  std::vector<const char*> columns;  // read by the models
  std::vector<Line> lines;
  Kind kind = Kind::Other;
  std::vector<const char*> keys;     // Lookup: the key columns; Band: the lower and upper edge
  std::vector<const char*> factors;  // columns read by the cell rule as factors or rates; "*": every
                                     // column but the keys
  std::vector<const char*> texts;    // further cells the models compare as text
  bool rows = true;                  // a table the models take a row from needs one (printed tables
                                     // beside a formula need none)
  const char* optional_key = nullptr;  // a key column whose cell may be empty
};

const Line kStated{"stated_range", "ff"};
const Line kPrinted{"printed_range", "ff"};

// What the editor questions and the models read of each table.
const std::vector<Needs>& needs() {
  using K = Kind;
  static const std::vector<Needs> all = {
      // Appendix A: every column after the key columns is an environment's rate.
      {"217f_A_lg", {"family", "part_type", "style"}, {}, K::Lookup, {"family", "part_type", "style"}, {"*"}, {},
       true, "style"},
      // A family without quality rows takes piQ = 1.0: the table may be empty.
      {"217f_A_piq", {"family", "quality", "piq"}, {}, K::Lookup, {"family", "quality"}, {"piq"}, {}, false},
      {"217f_5_1_c1", {"technology", "kind", "from", "to", "c1"}, {}, K::Other, {}, {"c1"}, {"technology", "kind"},
       false},
      {"217f_5_1_c2", {"np"}, {}, K::Printed},
      {"217f_5_1_ea", {"type", "technology", "kind", "ea"}, {kStated, kPrinted}, K::Lookup, {"type"}, {},
       {"technology", "kind"}},
      {"217f_5_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_5_1_piq", {"quality", "piq"}, {{"pil", "pfff"}}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_6_1_a", {"type", "a"}, {kStated, kPrinted}, K::Lookup, {"type"}},
      {"217f_6_1_lb", {"type", "lambda_b"}, {}, K::Lookup, {"type"}, {"lambda_b"}},
      {"217f_6_1_pic", {"contact", "pic"}, {}, K::Lookup, {"contact"}, {"pic"}},
      {"217f_6_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_6_1_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_6_1_pis", {}, {{"pis", "pnf"}}, K::Printed},  // floor, knee, exponent
      {"217f_6_3_lb", {"type", "lambda_b", "a"}, {kStated, kPrinted}, K::Lookup, {"type"}, {"lambda_b"}},
      {"217f_6_3_pia", {"application", "pia"}, {}, K::Lookup, {"application"}, {"pia"}},
      {"217f_6_3_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_6_3_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_6_3_pir", {}, {{"pir", "pnf"}}, K::Printed},  // floor, knee, exponent
      {"217f_6_3_pis", {}, {{"pis", "pf"}}, K::Printed},   // coefficient, rate
      {"217f_9_1_lb", {"style", "lambda_b", "pit_column", "pis_column"}, {}, K::Lookup, {"style"}, {"lambda_b"},
       {"pit_column", "pis_column"}},
      {"217f_9_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_9_1_pip", {}, {{"pip", "f"}}, K::Printed},  // exponent
      {"217f_9_1_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_9_1_pis", {}, {}, K::Printed},
      {"217f_9_1_pit", {}, {kStated, kPrinted}, K::Printed},
      {"217f_10_1_lb", {"style", "lambda_b", "pit_column", "pic_column", "piv_column", "pisr"}, {}, K::Lookup,
       {"style"}, {"lambda_b"}, {"pit_column", "pic_column", "piv_column", "pisr"}},
      {"217f_10_1_pic", {}, {}, K::Printed},
      {"217f_10_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_10_1_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_10_1_pisr", {"cr_above", "cr_to", "pisr"}, {}, K::Band, {"cr_above", "cr_to"}, {"pisr"}},
      {"217f_10_1_pit", {}, {kStated, kPrinted}, K::Printed},
      {"217f_10_1_piv", {}, {}, K::Printed},
      {"217f_15_1_lb", {"description", "lambda_b"}, {}, K::Lookup, {"description"}, {"lambda_b"}},
      {"217f_15_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_15_1_pik", {"cycles_above", "cycles_to", "pik"}, {}, K::Band, {"cycles_above", "cycles_to"}, {"pik"}},
      {"217f_15_1_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
      {"217f_15_1_pit", {}, {{"ea", "p"}, kStated, kPrinted}, K::Printed},
      // a, b, the plane count up to which piC is 1.0 and the highest printed one
      {"217f_16_1_lb", {"technology", "lambda_b"}, {{"pic", "pfnn"}}, K::Lookup, {"technology"}, {"lambda_b"}},
      {"217f_16_1_pie", {"environment", "pie"}, {}, K::Lookup, {"environment"}, {"pie"}},
      {"217f_16_1_piq", {"quality", "piq"}, {}, K::Lookup, {"quality"}, {"piq"}},
  };
  return all;
}

[[noreturn]] void refuse(const char* key, Fields fields) {
  nb::object error = refs().tables.attr("TableError")(message(key, fields));
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.ptr())), error.ptr());
  throw nb::python_error();
}

bool contains(nb::handle container, nb::handle key) {
  const int has = PySequence_Contains(container.ptr(), key.ptr());
  if (has < 0) throw nb::python_error();
  return has != 0;
}

// A cell as a message shows it: at most 40 characters, so that a cell of a
// million characters does not become a message of a million.
nb::object shown(nb::handle cell) {
  if (!PyUnicode_Check(cell.ptr()) || PyUnicode_GET_LENGTH(cell.ptr()) <= 40) return nb::borrow(cell);
  nb::object head = nb::steal(PyUnicode_Substring(cell.ptr(), 0, 40));
  if (!head.is_valid()) throw nb::python_error();
  return join_text({head, nb::str("\u2026")});
}

bool has_sign(double x, char sign) {
  if (!std::isfinite(x)) return false;
  return sign == 'p' ? x > 0.0 : sign == 'n' ? x >= 0.0 : true;
}

const char* sign_text(char sign) {
  return sign == 'p'   ? "rp.tables.need.positive"
         : sign == 'n' ? "rp.tables.need.non_negative"
                       : "rp.tables.need.finite";
}

// The numbers of a model line the models read: present, numbers, as many as
// they take, and each finite and of the sign they need.
std::vector<double> line_numbers(nb::handle table, const char* name, const std::string& key, const Line& line) {
  nb::str pykey(key.c_str());
  nb::str pyname(name);
  if (!contains(table.attr("meta"), pykey))
    refuse("rp.tables.no_model_line", {{"table", pyname}, {"key", pykey}});
  const std::size_t count = std::char_traits<char>::length(line.signs);
  std::vector<double> numbers;
  bool readable = true;
  if (line.whole) {
    if (auto x = plain_cell(table.attr("meta")[pykey])) numbers.push_back(*x);
    readable = !numbers.empty();
  } else {
    try {
      for (nb::handle x : table.attr("meta_floats")(pykey)) numbers.push_back(nb::cast<double>(x));
    } catch (nb::python_error& e) {
      if (!e.matches(PyExc_ValueError)) throw;
      readable = false;
    }
    // a number more than the models read is as wrong as one less
    readable = readable && numbers.size() == count;
  }
  if (!readable)
    refuse("rp.tables.bad_model_line_numbers", {{"table", pyname}, {"key", pykey}, {"count", nb::int_(count)}});
  for (std::size_t i = 0; i < count; ++i)
    if (!has_sign(numbers[i], line.signs[i]))
      refuse("rp.tables.bad_line_value", {{"table", pyname},
                                          {"key", pykey},
                                          {"position", nb::int_(i + 1)},
                                          {"value", nb::float_(numbers[i])},
                                          {"need", qb::tx(sign_text(line.signs[i]))}});
  numbers.resize(count);
  return numbers;
}

// The position of a column in a table's header (the caller has checked it is there).
Py_ssize_t column_index(nb::handle table, const char* column) {
  return nb::cast<Py_ssize_t>(table.attr("columns").attr("index")(column));
}

nb::object rows_of(nb::handle table) { return table.attr("rows"); }

// Every cell of a column that a model reads by the cell rule as a factor or
// rate: no number at all (empty or a marker), or a number finite and above 0.
void check_factor_column(nb::handle table, const char* name, Py_ssize_t col) {
  nb::object column = item(table.attr("columns"), col);
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(table)) {
    ++n;
    nb::object text = item(row, col);
    nb::object stripped = strip(text);
    const std::string t = qb::text_of(stripped, "cell");
    if (t.empty() || qcore::predict::no_number_marker(t)) continue;
    const auto v = cell_number(text);
    const char* key = !v                                 ? "rp.tables.bad_number"
                      : !(std::isfinite(*v) && *v > 0.0) ? "rp.tables.not_positive"
                                                         : nullptr;
    if (key)
      refuse(key, {{"table", nb::str(name)}, {"column", column}, {"row", nb::int_(n)}, {"cell", shown(text)}});
  }
}

// Cells compared as text (a part's typed value, a column number, "1"):
// neither empty (unless `empty_ok`) nor with blanks around them, nor with a
// character that does not print (a byte-order mark, a zero-width or other
// invisible character, a control character), which no typed value would
// match or which would match a value that looks the same only by chance.
void check_text_column(nb::handle table, const char* name, Py_ssize_t col, bool empty_ok) {
  nb::object column = item(table.attr("columns"), col);
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(table)) {
    ++n;
    nb::object text = item(row, col);
    const bool empty = !qb::truth(text);
    if ((empty && !empty_ok) || !strip(text).equal(text) || !qb::truth(text.attr("isprintable")()))
      refuse("rp.tables.bad_key", {{"table", nb::str(name)}, {"column", column}, {"row", nb::int_(n)},
                                   {"cell", shown(text)}});
  }
}

// A key given by two rows: the models would take the first and never read
// the second, so which one the editor meant is unknown.
void check_unique(nb::handle table, const char* name, const std::vector<Py_ssize_t>& cols) {
  std::map<std::vector<std::string>, Py_ssize_t> seen;
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(table)) {
    ++n;
    std::vector<std::string> key;
    nb::list cells;
    for (Py_ssize_t c : cols) {
      nb::object text = item(row, c);
      key.push_back(qb::text_of(text, "cell"));
      cells.append(shown(text));
    }
    auto [at, fresh] = seen.emplace(std::move(key), n);
    if (!fresh) {
      nb::object shown_key = cols.size() == 1 ? nb::object(cells[0]) : nb::object(nb::tuple(cells));
      refuse("rp.tables.duplicate_key",
             {{"table", nb::str(name)}, {"key", shown_key}, {"row", nb::int_(n)}, {"first", nb::int_(at->second)}});
    }
  }
}

// The first column of a printed table: a number in every row, each once.
void check_printed_keys(nb::handle table, const char* name) {
  nb::object column = item(table.attr("columns"), 0);
  std::map<double, Py_ssize_t> seen;
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(table)) {
    ++n;
    nb::object text = item(row, 0);
    const auto v = cell_number(text);
    if (!v || !std::isfinite(*v))
      refuse("rp.tables.bad_number", {{"table", nb::str(name)}, {"column", column}, {"row", nb::int_(n)},
                                      {"cell", shown(text)}});
    auto [at, fresh] = seen.emplace(*v, n);
    if (!fresh)
      refuse("rp.tables.duplicate_key",
             {{"table", nb::str(name)}, {"key", shown(text)}, {"row", nb::int_(n)}, {"first", nb::int_(at->second)}});
  }
}

[[noreturn]] void refuse_band(const char* name, Py_ssize_t row, double lo, double hi) {
  refuse("rp.tables.bad_band",
         {{"table", nb::str(name)}, {"row", nb::int_(row)}, {"lo", nb::float_(lo)}, {"hi", nb::float_(hi)}});
}

// A band given again by a later row of the same table (and group): the later
// row would never be read, so which factor the editor meant is unknown.
// Bands that overlap without being the same stay allowed (the first row
// holds where they overlap).
class BandsSeen {
 public:
  void add(const char* name, const std::string& group, std::optional<double> lo, std::optional<double> hi,
           Py_ssize_t row) {
    const auto key = std::make_tuple(group, lo.has_value(), lo.value_or(0.0), hi.has_value(), hi.value_or(0.0));
    auto [at, fresh] = first_.emplace(key, row);
    if (!fresh)
      refuse("rp.tables.duplicate_band",
             {{"table", nb::str(name)}, {"row", nb::int_(row)}, {"first", nb::int_(at->second)},
              {"lo", nb::float_(lo.value_or(-HUGE_VAL))}, {"hi", nb::float_(hi.value_or(HUGE_VAL))}});
  }

 private:
  std::map<std::tuple<std::string, bool, double, bool, double>, Py_ssize_t> first_;
};

// Band edges: empty (that side unbounded) or a finite number, the lower one
// below the upper one, each band once.
void check_bands(nb::handle table, const char* name, Py_ssize_t lo_col, Py_ssize_t hi_col) {
  Py_ssize_t n = 0;
  BandsSeen seen;
  for (nb::handle row : rows_of(table)) {
    ++n;
    std::optional<double> edge[2];
    const Py_ssize_t cols[2] = {lo_col, hi_col};
    for (int side = 0; side < 2; ++side) {
      nb::object text = item(row, cols[side]);
      if (!qb::truth(text)) continue;
      edge[side] = cell_number(text);
      if (!edge[side] || !std::isfinite(*edge[side]))
        refuse("rp.tables.bad_number", {{"table", nb::str(name)}, {"column", item(table.attr("columns"), cols[side])},
                                        {"row", nb::int_(n)}, {"cell", shown(text)}});
    }
    if (edge[0] && edge[1] && !(*edge[0] < *edge[1])) refuse_band(name, n, *edge[0], *edge[1]);
    seen.add(name, "", edge[0], edge[1], n);
  }
}

void check_table(nb::handle table, const Needs& need) {
  const char* name = need.table;
  if (need.rows && need.kind != Kind::Printed && nb::len(nb::object(rows_of(table))) == 0)
    refuse("rp.tables.no_rows", {{"table", nb::str(name)}});
  std::vector<Py_ssize_t> keys;
  for (const char* k : need.keys) keys.push_back(column_index(table, k));
  const Py_ssize_t n_columns = static_cast<Py_ssize_t>(nb::len(nb::object(table.attr("columns"))));
  std::vector<Py_ssize_t> factors;
  for (const char* f : need.factors) {
    if (std::string(f) != "*") {
      factors.push_back(column_index(table, f));
      continue;
    }
    for (Py_ssize_t c = 0; c < n_columns; ++c)
      if (std::find(keys.begin(), keys.end(), c) == keys.end()) factors.push_back(c);
  }
  switch (need.kind) {
    case Kind::Lookup:
      for (std::size_t i = 0; i < keys.size(); ++i)
        check_text_column(table, name, keys[i], need.optional_key && std::string(need.keys[i]) == need.optional_key);
      check_unique(table, name, keys);
      break;
    case Kind::Printed:
      check_printed_keys(table, name);
      for (Py_ssize_t c = 1; c < n_columns; ++c) factors.push_back(c);
      break;
    case Kind::Band:
      check_bands(table, name, keys[0], keys[1]);
      break;
    case Kind::Other:
      break;
  }
  for (const char* t : need.texts) check_text_column(table, name, column_index(table, t), true);
  for (Py_ssize_t c : factors) check_factor_column(table, name, c);
}

// Every cell of a column read as a plain number (thousands groups allowed
// when `groups`): a finite number, above 0 when `positive`; an empty cell is
// allowed when `empty_ok`. Returns the numbers, NaN for an empty cell.
std::vector<double> plain_numbers(nb::handle table, const char* name, const char* column, bool groups, bool empty_ok,
                                  bool positive) {
  std::vector<double> out;
  const Py_ssize_t col = column_index(table, column);
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(table)) {
    ++n;
    nb::object cell_text = item(row, col);
    if (empty_ok && !qb::truth(cell_text)) {
      out.push_back(std::nan(""));
      continue;
    }
    const auto v = plain_cell(cell_text, groups);
    const char* key = !v ? "rp.tables.bad_number"
                      : !(std::isfinite(*v) && (!positive || *v > 0.0)) ? "rp.tables.not_positive"
                                                                          : nullptr;
    if (key)
      refuse(key, {{"table", nb::str(name)}, {"column", nb::str(column)}, {"row", nb::int_(n)},
                   {"cell", shown(cell_text)}});
    out.push_back(*v);
  }
  return out;
}

// The two ranges of a table that carries a temperature factor: finite,
// ordered, and the stated one above absolute zero (-273 degrees C in the
// handbook's kelvin), where every temperature factor has a value. Returns
// the stated range.
std::pair<double, double> check_ranges(nb::handle table, const char* name) {
  std::pair<double, double> stated;
  for (const Line* line : {&kStated, &kPrinted}) {
    const auto r = line_numbers(table, name, line->key, *line);
    if (!(r[0] <= r[1]))
      refuse("rp.tables.bad_range", {{"table", nb::str(name)}, {"key", nb::str(line->key)},
                                     {"lo", nb::float_(r[0])}, {"hi", nb::float_(r[1])}});
    if (line == &kStated) stated = {r[0], r[1]};
  }
  if (!(stated.first > -273.0))
    refuse("rp.tables.below_absolute_zero", {{"table", nb::str(name)}, {"lo", nb::float_(stated.first)}});
  return stated;
}

// The temperature factor of a constant over a stated range: finite and
// above 0 at both ends (the factor is monotone in the temperature), so that
// no temperature the range admits gives an infinite or zero rate. `form` is
// 'e' for an activation energy in eV (scaled as the model scales it) and 'a'
// for a constant printed in kelvin.
void check_temperature_constant(const char* name, nb::handle where, double c, char form, double scale,
                                std::pair<double, double> range) {
  for (double t : {range.first, range.second}) {
    const double f = scale * (form == 'e' ? pi_t_module(c, t) : qcore::predict::pi_t_a(c, t));
    if (!(std::isfinite(f) && f > 0.0))
      refuse("rp.tables.temperature_constant",
             {{"table", nb::str(name)}, {"where", where}, {"value", nb::float_(c)},
              {"lo", nb::float_(range.first)}, {"hi", nb::float_(range.second)}});
  }
}

nb::object where_cell(const char* column, Py_ssize_t row) {
  return message("rp.tables.where_cell", {{"column", nb::str(column)}, {"row", nb::int_(row)}});
}

nb::object where_line(const std::string& key) {
  return message("rp.tables.where_line", {{"key", nb::str(key.c_str())}});
}

// Activation energies and temperature constants printed in a column, one per row.
void check_constant_column(nb::handle data, const char* name, const char* column, char form, double scale) {
  nb::object table = data[nb::str(name)];
  const auto range = check_ranges(table, name);
  const auto values = plain_numbers(table, name, column, false, false, true);
  for (std::size_t i = 0; i < values.size(); ++i)
    check_temperature_constant(name, where_cell(column, static_cast<Py_ssize_t>(i + 1)), values[i], form, scale,
                               range);
}

// The model lines a column of a style table names, one per row:
// "<prefix>column_<cell>"; activation energies (`temperature`) are checked
// over the line table's stated range. A cell names a column by its number
// (ASCII digits); where `optional`, any other cell means that the factor does
// not apply to the style, else it is refused: the model always reads one.
void check_column_lines(nb::handle data, const char* style_table, const char* column, const char* line_table,
                        const char* prefix, const Line& line, bool optional, bool temperature) {
  nb::object table = data[nb::str(line_table)];
  Py_ssize_t n = 0;
  for (nb::handle rec : data[nb::str(style_table)].attr("records")()) {
    ++n;
    nb::object cell_text = rec[column];
    const std::string text = qb::text_of(nb::str(cell_text), column);
    if (!column_number(cell_text)) {
      if (optional) continue;  // the factor does not apply to the style
      refuse("rp.tables.bad_column_number", {{"table", nb::str(style_table)}, {"column", nb::str(column)},
                                             {"row", nb::int_(n)}, {"cell", shown(cell_text)},
                                             {"lines", nb::str(line_table)}});
    }
    const std::string key = std::string(prefix) + "column_" + text;
    const auto numbers = line_numbers(table, line_table, key, line);
    if (temperature) check_temperature_constant(line_table, where_line(key), numbers[0], 'e', 1.0,
                                                check_ranges(table, line_table));
  }
}

// The gate-count bands of the C1 table: numbers (thousands separators
// allowed), each band's lower edge at or below its upper one; an empty lower
// edge continues from the previous band of the same technology and kind.
void check_c1(nb::handle data) {
  const char* name = "217f_5_1_c1";
  nb::object c1 = data[nb::str(name)];
  const auto from = plain_numbers(c1, name, "from", true, true, false);
  const auto to = plain_numbers(c1, name, "to", true, false, false);
  const Py_ssize_t tech = column_index(c1, "technology"), kind = column_index(c1, "kind");
  std::map<std::pair<std::string, std::string>, double> upper;
  BandsSeen seen;
  Py_ssize_t i = 0;
  for (nb::handle row : rows_of(c1)) {
    const auto group = std::make_pair(qb::text_of(item(row, tech), "cell"), qb::text_of(item(row, kind), "cell"));
    double& upper_so_far = upper.emplace(group, 0.0).first->second;
    const double lower = std::isnan(from[i]) ? upper_so_far + 1.0 : from[i];
    upper_so_far = to[i];
    if (!(lower <= to[i])) refuse_band(name, i + 1, lower, to[i]);
    // the group's text joined with a character no cell holds (cells print)
    seen.add(name, group.first + '\x1f' + group.second, lower, to[i], i + 1);
    ++i;
  }
}

// The "pisr" cell of a capacitor style: exactly "1" (the factor does not
// apply) or a note that it depends on the circuit resistance ("CR", "see
// table"). Any other number ("0", "1.0", "0.5") reads like a factor the
// model would never use while it asks the part for its circuit resistance.
void check_pisr(nb::handle data) {
  const char* name = "217f_10_1_lb";
  nb::object lb = data[nb::str(name)];
  const Py_ssize_t col = column_index(lb, "pisr");
  Py_ssize_t n = 0;
  for (nb::handle row : rows_of(lb)) {
    ++n;
    nb::object text = item(row, col);
    if (!text.equal(nb::str("1")) && cell_number(text))
      refuse("rp.tables.bad_pisr", {{"table", nb::str(name)}, {"row", nb::int_(n)}, {"cell", shown(text)}});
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
    for (const Line& line : need.lines) line_numbers(table, need.table, line.key, line);
  }
  for (const Needs& need : needs()) check_table(data[nb::str(need.table)], need);
  // The temperature constants, over the stated range of the table that
  // carries them; the microcircuit model scales its factor by 0.1.
  check_constant_column(data, "217f_5_1_ea", "ea", 'e', 0.1);
  check_constant_column(data, "217f_6_1_a", "a", 'a', 1.0);
  check_constant_column(data, "217f_6_3_lb", "a", 'a', 1.0);
  {
    nb::object pit = data[nb::str("217f_15_1_pit")];
    const double ea = line_numbers(pit, "217f_15_1_pit", "ea", {"ea", "p"})[0];
    check_temperature_constant("217f_15_1_pit", where_line("ea"), ea, 'e', 1.0, check_ranges(pit, "217f_15_1_pit"));
  }
  for (const char* range_table : {"217f_9_1_pit", "217f_10_1_pit"})
    check_ranges(data[nb::str(range_table)], range_table);
  check_c1(data);
  check_pisr(data);
  // The C2 coefficient and exponent of the packages that have them.
  nb::object c2 = data[nb::str("217f_5_1_c2")];
  for (nb::handle key : c2.attr("meta")) {
    const std::string k = nb::cast<std::string>(key);
    if (k.rfind("c2.", 0) == 0) line_numbers(c2, "217f_5_1_c2", k, {"", "pf"});
  }
  // The factor columns a resistor or capacitor style names.
  check_column_lines(data, "217f_9_1_lb", "pit_column", "217f_9_1_pit", "ea.", {"", "p", true}, true, true);
  check_column_lines(data, "217f_9_1_lb", "pis_column", "217f_9_1_pis", "pis.", {"", "pf"}, true, false);
  check_column_lines(data, "217f_10_1_lb", "pit_column", "217f_10_1_pit", "ea.", {"", "p", true}, false, true);
  check_column_lines(data, "217f_10_1_lb", "pic_column", "217f_10_1_pic", "pic.", {"", "f"}, false, false);
  check_column_lines(data, "217f_10_1_lb", "piv_column", "217f_10_1_piv", "piv.", {"", "pp"}, false, false);
}

}  // namespace tulmar
