// The standard plug-in's binding layer, shared by its binding files: the
// Python objects it reaches for (engine, table loader, catalogue), the plug-in
// object, and the readers of parts, printed cells and tables that every
// model uses. The handbook tables stay the loader's Python objects: each
// question reads them through their own methods when it is asked.
#pragma once
#include <initializer_list>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "bind/bind.hpp"

namespace tulmar {
namespace nb = nanobind;

// The engine's, loader's and catalogue's objects, imported once when the
// module is loaded and kept for the process lifetime.
struct Refs {
  nb::handle module;           // this module (K_BOLTZMANN is read at each call)
  nb::handle tables;           // quorvel.core.predict.tables
  nb::handle text;             // quorvel.text
  nb::handle parts_count;      // engine.PARTS_COUNT
  nb::handle part_stress;      // engine.PART_STRESS
  nb::handle prediction_error; // engine.PredictionError
  nb::handle sig3;             // engine.sig3
  nb::handle sections;         // SECTIONS, the category -> section dict
  nb::handle str_strip;        // str.strip, unbound
};
const Refs& refs();
void load_refs(nb::module_& m);

// The plug-in: the verified tables and the two parts-count tables' records.
struct Tulmar {
  nb::object data;    // table name -> table object
  nb::object lg;      // records of 217f_A_lg
  nb::object apiq;    // records of 217f_A_piq
  nb::object folder;  // the table folder it was built from (None: DATA_DIR), for pickling
};

// The seven part-stress categories in editor order with their sections.
struct Section {
  const char* category;
  const char* section;
};
extern const Section kSections[7];
// Index into kSections of the category that equals h (Python equality), or -1.
int section_index(nb::handle category);

// ---- cells ----
// A text (blanks around it allowed) that is a plain decimal number by the one
// rule of numbers read from outside (qcore::predict::parse_decimal, or
// parse_grouped with `groups`): its number; nullopt for anything else (a
// marker, a word, an underscore, a look-alike digit, an object that is no str).
std::optional<double> plain_cell(nb::handle text, bool groups = false);
// A printed cell as a number: None, blank and marker cells give nullopt;
// the text before the first "/" is read as a plain decimal number.
std::optional<double> cell_number(nb::handle cell);
// The same as a Python float or None.
nb::object cell_number_py(nb::handle cell);
// The first row whose (lo, hi] band holds value, or None.
nb::object band(nb::handle value, nb::handle rows, nb::handle lo_key, nb::handle hi_key);
// str.strip of a text (Unicode white space, as Python strips it).
nb::object strip(nb::handle text);

// ---- table access ----
nb::object table(const Tulmar& t, const char* name);
nb::object records(const Tulmar& t, const char* name);
nb::object cell(nb::handle record, const char* column);
std::vector<double> meta_floats(const Tulmar& t, const char* name, const char* key, std::size_t count);
// plain_cell of a cell the load checked holds a plain number.
double plain_number(nb::handle text);

// ---- parts ----
bool blank(nb::handle v);
bool is_parts_count(nb::handle method);
// A field of the part: an attribute for category, type, style and quality,
// the part's get(name) otherwise.
nb::object read_field(nb::handle part, const char* name);
// float(v) of a number, plain_cell of a text; nullopt when neither reads it.
// An int beyond the double range gives nullopt too, and sets *too_large
// when it is given.
std::optional<double> to_float(nb::handle v, bool* too_large = nullptr);
// An int beyond the double range (float() of it overflows).
bool beyond_double(nb::handle v);

// ---- general-format numbers and refusals ----
nb::str general(double x);  // format(x, "g")
[[noreturn]] void raise_prediction(const char* code, nb::handle text);
// tx(key).format(**fields)
using Fields = std::initializer_list<std::pair<const char*, nb::handle>>;
nb::object message(const char* key, Fields fields);
// seq[i] for a Python sequence.
nb::object item(nb::handle seq, Py_ssize_t i);
nb::object model_name(const Tulmar& t, nb::handle part);
void check_inputs(const Tulmar& t, nb::handle part);
// TypeError naming the first of the (value, name) pairs that is a numpy
// array: the texts compared with the tables' cells have one answer each.
void texts(std::initializer_list<std::pair<nb::handle, const char*>> args);

// ---- the checking layer (tulmar_checks.cpp) ----
[[noreturn]] void refuse_missing(const Tulmar& t, nb::handle part, const std::vector<std::string>& names,
                                 nb::handle labels = nb::none());
// "E-RP-03" naming fields that are typed but that the model cannot compute a
// finite rate from (negative, not finite, beyond the double range, or
// overflowing a factor).
[[noreturn]] void refuse_unusable(const Tulmar& t, nb::handle part, const std::vector<std::string>& names);
// "E-RP-03": the field's value lies in no band of the table (a gap between
// bands, or beyond the first or last).
[[noreturn]] void refuse_outside_bands(const Tulmar& t, nb::handle part, const char* name, double value,
                                       const char* table_name);
nb::object need(const Tulmar& t, nb::handle part, const char* name);
// The field as a float: refused as missing when blank or not a number, as
// unusable when an int beyond the double range.
double need_number(const Tulmar& t, nb::handle part, const char* name);
// need_number, refused as unusable when negative or not finite.
double count_or_size(const Tulmar& t, nb::handle part, const char* name);
// need_number, refused as unusable when not finite.
double finite_number(const Tulmar& t, nb::handle part, const char* name);
// A factor computed from one field: refused as unusable, naming the field,
// when it is not finite.
double finite_factor(const Tulmar& t, nb::handle part, double factor, const char* name);
double temperature(const Tulmar& t, nb::handle part, nb::handle temp, const char* category, nb::handle warn,
                   nb::handle factor);
double stress(nb::handle part, double s);
nb::object row(const Tulmar& t, const char* table_name, const char* key, nb::handle value, nb::handle part,
               const char* field_name);
nb::object q_cell(const Tulmar& t, const char* table_name, nb::handle part);
nb::object e_cell(const Tulmar& t, const char* table_name, nb::handle env);
// πQ and πE of a section model: refused ("E-RP-03") where the table prints no
// number, naming the quality, or labelled "πE (<env>)".
double q_factor(const Tulmar& t, const char* table_name, nb::handle part);
double e_factor(const Tulmar& t, const char* table_name, nb::handle part, nb::handle env);
// The number of a row's cell that a model multiplies; refused naming the
// field that chose the row when the cell prints no number.
double cell_factor(const Tulmar& t, nb::handle record, const char* column, nb::handle part, const char* field_name);
void warn_extrapolated(nb::handle warn, nb::handle part, const char* factor);
nb::object cap_row(const Tulmar& t, nb::handle style);
nb::list fields(const Tulmar& t, nb::handle method, nb::handle category, nb::handle type, nb::handle style);
std::optional<std::pair<double, double>> stated_range(const Tulmar& t, nb::handle category);
nb::str model_label(nb::handle category);

// ---- results ----
using FactorList = std::initializer_list<std::pair<const char*, double>>;
nb::list factor_list(FactorList factors);
// sig3(x) of the engine.
nb::object sig3(double x);
// The printed chain "name sig3(value) × ..." of a factor list.
nb::object chain(nb::handle factors);
// (λp, factors, chain, warnings) as Python sees it.
nb::object result(double lambda_p, nb::handle factors, nb::handle chain_text, nb::handle warnings);
// Text pieces joined into one str (each a str object).
nb::object join_text(std::initializer_list<nb::handle> pieces);
double pi_l(const Tulmar& t, nb::handle part);
double pi_t_module(double ea, double t_c);  // pi_t with the module's K_BOLTZMANN

// The section models: (part, env, temp) -> the 4-tuple.
using SectionModel = nb::object (*)(const Tulmar&, nb::handle, nb::handle, nb::handle);
nb::object m5_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
nb::object m6_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
nb::object m6_3(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
nb::object m9_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
double resistor_stress(const Tulmar& t, nb::handle part);
nb::object m10_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
nb::object m15_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
nb::object m16_1(const Tulmar& t, nb::handle part, nb::handle env, nb::handle temp);
// The product of a factor list's values in list order, starting from 1.
double product(nb::handle factors);
// A column cell ("pit_column", ...) names a column only when it is ASCII digits alone.
std::optional<std::string> column_number(nb::handle cell_text);
// float() of a table's model line, read as one number.
double meta_number(const Tulmar& t, const char* table_name, const std::string& key);

// The Raises section shared by the plug-in class and load(): what a table
// folder is refused for at load.
#define TABLE_ERROR_DOC \
  "Raises\n------\nTableError\n    (\"E-RP-07\") when the folder fails its manifest; lacks a table, column,\n" \
  "    model line or number cell that the models read; holds a factor, rate or\n" \
  "    activation energy that is not a finite number above 0 (a cell printing no\n" \
  "    number, empty or a marker, is allowed where the models read it as such),\n" \
  "    a key twice, an empty key or one with blanks around it, a table the\n" \
  "    models take rows from without rows, a range or band written backwards, or\n" \
  "    a temperature constant without a finite factor above 0 over its stated range."

// Refuses (TableError) a table folder that lacks a table, column, model line
// or plain-number cell that the models read.
void check_tables(nb::handle data, nb::handle folder);

void def_cells(nb::module_& m);
void def_plugin(nb::module_& m, nb::class_<Tulmar>& cls);
void def_checks(nb::class_<Tulmar>& cls);
void def_compute(nb::class_<Tulmar>& cls);
void def_discrete(nb::class_<Tulmar>& cls);
void def_passive(nb::class_<Tulmar>& cls);

}  // namespace tulmar
