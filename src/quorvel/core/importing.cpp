// quorvel.core.importing: the headless core of the import wizard. A data file
// (CSV, spreadsheet or JSON) is read into headers and raw columns through
// pandas, and a role applied to every column turns it into clean values and
// an error grid. Every value stays a Python object as the reader gave it, so
// this module works on Python objects throughout; pandas is imported at the
// first read, never when the module is loaded.
//
// A file from outside is sized before pandas reads it: a workbook could
// otherwise take the machine (a few kilobytes of .xlsx holding one cell at
// the far corner make the reader build a dense grid of 1.7e10 cells; a
// compressed part can expand a thousand times). An .xlsx archive is judged
// from its zip directory (the unpacked size and each part's compression
// ratio) and by one streaming pass, through the XML parser the reader itself
// uses, of every part the reader reads (found as the reader finds them, from
// the content types and relationships), counting the shared strings and the
// rows and columns the reader will build; the records of an .xls file are
// walked for the grids its reader allocates; a CSV or JSON file is read once
// for the rows and columns of its table. Text files are read as UTF-8, or as
// UTF-16 by their byte-order mark; a NUL character in them is refused.
//
// Only a regular file is read: the file is opened without waiting (a pipe
// would wait in open() for a writer) and judged on the open descriptor, and
// everything after (the sizing pass and the reader itself) reads from that
// same descriptor, so the file judged is the file read.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"
#include "bind/records.hpp"
#include "qcore/importing/biff.hpp"
#include "qcore/importing/text_size.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/predict/cells.hpp"

namespace nb = nanobind;
using namespace nb::literals;

namespace {

// Module-lifetime references (never released: see records.hpp).
nb::handle roles_tuple;
nb::handle report_cls;
nb::handle url_pattern;

enum Role { kTime, kNumber, kCount, kText, kIgnore, kOther };
constexpr const char* kRoleNames[] = {"time", "number", "count", "text", "ignore"};

[[noreturn]] void raise_value_error(nb::handle text) {
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

bool py_equal(nb::handle a, nb::handle b) {
  int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// The role a text names, compared as Python's == compares (kOther when none;
// an array, whose comparison has no single answer, names none).
Role role_of(nb::handle role) {
  const int array = PyObject_IsInstance(role.ptr(), qb::pyrefs().np_ndarray.ptr());
  if (array < 0) throw nb::python_error();
  if (array == 1) return kOther;
  for (int i = 0; i < 5; ++i)
    if (py_equal(nb::borrow<nb::tuple>(roles_tuple)[i], role)) return static_cast<Role>(i);
  return kOther;
}

Py_ssize_t py_len(nb::handle h) {
  Py_ssize_t n = PyObject_Size(h.ptr());
  if (n < 0) throw nb::python_error();
  return n;
}

// An empty value, or a text that is empty or only white space.
bool is_blank(nb::handle v) {
  if (v.is_none()) return true;
  if (!PyUnicode_Check(v.ptr())) return false;
  nb::object stripped = v.attr("strip")();
  return py_len(stripped) == 0;
}

// One cell under a role: (clean value, "") when accepted, (None, reason)
// when rejected. A number given as one (an int, a float) is taken as it is; a
// text is read by the one rule of numbers from outside: white space around
// it, an optional sign, ASCII digits in which a comma only groups three
// digits before any decimal point ("1,234", "12,345.5"), an optional point
// and exponent; the words inf, infinity and nan read as not finite. A comma
// anywhere else ("0,5", "7,50", "1.234,5") or an underscore makes the cell
// unreadable, never a different number; digits of other scripts are no
// number. Any other object is read by its text form.
nb::tuple check_cell(nb::handle value, Role role) {
  if (role == kText) return nb::make_tuple(nb::str(value), nb::str(""));
  auto reject = [](const char* key) { return nb::make_tuple(nb::none(), qb::tx(key)); };
  double x = 0.0;
  nb::object whole;  // the exact integer a count takes, when one is written
  if (PyLong_Check(value.ptr()) && !PyBool_Check(value.ptr())) {
    x = PyLong_AsDouble(value.ptr());
    if (x == -1.0 && PyErr_Occurred()) {
      if (!PyErr_ExceptionMatches(PyExc_OverflowError)) throw nb::python_error();
      PyErr_Clear();
      return reject("core.importing.not_finite");
    }
    whole = nb::steal(PyNumber_Long(value.ptr()));
    if (!whole.is_valid()) throw nb::python_error();
  } else if (PyFloat_Check(value.ptr())) {
    x = PyFloat_AS_DOUBLE(value.ptr());
  } else {
    nb::object text = nb::str(value).attr("strip")();
    const std::string t = qb::text_of(text, "cell");
    const auto parsed = qcore::predict::parse_grouped(t);
    if (!parsed) {
      if (qcore::predict::parse_word(t)) return reject("core.importing.not_finite");
      if (t.find_first_of(",_") != std::string::npos) return reject("core.importing.unreadable_separator");
      return reject("core.importing.not_a_number");
    }
    x = *parsed;
    if (std::isfinite(x) && t.find_first_of(".eE") == std::string::npos) {
      // an integer written out: the count is the integer itself, not its double
      nb::object digits = text.attr("replace")(",", "");
      PyObject* i = PyLong_FromUnicodeObject(digits.ptr(), 10);
      if (i) {
        whole = nb::steal(i);
      } else {
        if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
        PyErr_Clear();  // more digits than Python converts at once: the double's
      }
    }
  }
  if (!std::isfinite(x)) return reject("core.importing.not_finite");
  if (role == kTime && x <= 0.0) return reject("core.importing.time_must_be");
  if (role == kCount) {
    if (x < 0.0) return reject("core.importing.count_must_be");
    if (x != std::floor(x)) return reject("core.importing.count_must_be_a");
    if (whole.is_valid()) return nb::make_tuple(whole, nb::str(""));
    return nb::make_tuple(nb::steal(PyLong_FromDouble(x)), nb::str(""));
  }
  return nb::make_tuple(nb::float_(x), nb::str(""));
}

// list(h), as Python's list() copies a sequence.
nb::object copy_list(nb::handle h) {
  PyObject* out = PySequence_List(h.ptr());
  if (!out) throw nb::python_error();
  return nb::steal(out);
}

nb::tuple check(nb::handle value, nb::handle role) { return check_cell(value, role_of(role)); }

// len() of an argument; one without a length is a TypeError naming it.
Py_ssize_t len_of(nb::handle h, const char* what) {
  const Py_ssize_t n = PyObject_Size(h.ptr());
  if (n >= 0) return n;
  if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
  PyErr_Clear();
  throw qcore::TypeError(std::string(what) + " must be a sequence, not " + Py_TYPE(h.ptr())->tp_name);
}

nb::object validate_columns(nb::handle headers, nb::handle columns, nb::handle roles) {
  Py_ssize_t n = len_of(columns, "columns");
  if (len_of(headers, "headers") != n || len_of(roles, "roles") != n)
    raise_value_error(qb::tx("core.importing.headers_columns_and_roles"));
  nb::object role_items = qb::stable_items(roles, "roles must be a sequence of role texts");
  std::vector<Role> role_ids;
  for (nb::handle r : nb::borrow<nb::tuple>(role_items)) {
    Role id = role_of(r);
    if (id == kOther) raise_value_error(qb::tx("core.importing.unknown_column_role").attr("format")(r));
    role_ids.push_back(id);
  }
  nb::object header_items = qb::stable_items(headers, "headers must be a sequence of header texts");
  nb::object column_items = qb::stable_items(columns, "columns must be a sequence of columns");
  nb::tuple hs = nb::borrow<nb::tuple>(header_items), cs = nb::borrow<nb::tuple>(column_items);
  // The role loop fixed the number of roles; a sequence whose length changed
  // meanwhile must not be read past its end.
  if (static_cast<Py_ssize_t>(role_ids.size()) != static_cast<Py_ssize_t>(cs.size()) ||
      static_cast<Py_ssize_t>(hs.size()) != static_cast<Py_ssize_t>(cs.size()))
    raise_value_error(qb::tx("core.importing.headers_columns_and_roles"));

  Py_ssize_t n_rows = 0;
  for (nb::handle col : cs) n_rows = std::max(n_rows, len_of(col, "a column"));

  nb::list clean_columns, errors;
  long long n_ok = 0, seen = 0;
  for (size_t j = 0; j < role_ids.size(); ++j) {
    if (role_ids[j] == kIgnore) {
      clean_columns.append(nb::none());
      continue;
    }
    nb::list clean;
    nb::object cells = qb::stable_items(cs[j], "a column must be a sequence of cells");
    Py_ssize_t i = 0;
    for (nb::handle v : nb::borrow<nb::tuple>(cells)) {
      ++i;
      if ((++seen & 4095) == 0 && PyErr_CheckSignals() != 0) throw nb::python_error();
      if (is_blank(v)) {
        clean.append(nb::none());
        continue;
      }
      nb::tuple res = check_cell(v, role_ids[j]);
      if (py_len(res[1]) != 0) {
        errors.append(nb::make_tuple(nb::int_(i), hs[j], v, res[1]));
        clean.append(nb::none());
      } else {
        clean.append(res[0]);
        ++n_ok;
      }
    }
    clean_columns.append(clean);
  }
  return report_cls(copy_list(headers), copy_list(roles), clean_columns, errors, nb::int_(n_rows), nb::int_(n_ok));
}

// The reader's missing markers (None, a real NaN, NaT, pd.NA) as None.
nb::object cell_value(nb::handle v, nb::handle is_scalar, nb::handle isna) {
  if (v.is_none()) return nb::none();
  if (PyFloat_Check(v.ptr())) {
    if (std::isnan(PyFloat_AS_DOUBLE(v.ptr()))) return nb::none();
    return nb::borrow(v);
  }
  if (PyUnicode_Check(v.ptr()) || PyLong_Check(v.ptr())) return nb::borrow(v);
  if (qb::truth(is_scalar(v)) && qb::truth(isna(v))) return nb::none();
  return nb::borrow(v);
}

// ---- sizing a file before it is read ----

// Caps on what a workbook may cost the reader; generous for real tables.
constexpr long long kMaxCells = 50'000'000;        // cells of the grid built for one sheet
constexpr long long kMaxRows = 1'048'576;          // rows of a sheet (a worksheet holds no more)
constexpr long long kMaxColumns = 16'384;          // columns of a CSV or JSON table (as of a worksheet)
constexpr long long kMaxUnpackedBytes = 1LL << 30;  // all parts of an .xlsx archive, unpacked
constexpr double kMaxRatio = 200.0;                 // unpacked over packed size of one part
// A part that unpacks to less than this is not judged by its ratio: a small
// part costs nothing whatever it expands to.
constexpr long long kRatioFloorBytes = 1LL << 20;
// The reader keeps every open XML element and any unfinished token in memory;
// a real sheet nests a few levels deep and has no token near this size.
constexpr std::size_t kMaxDepth = 1000;
constexpr long long kMaxTokenBytes = 16LL << 20;
constexpr Py_ssize_t kChunk = 1 << 20;

constexpr std::string_view kZipSignature{"PK\x03\x04", 4};
constexpr std::string_view kOleSignature{"\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8};
// Raw BIFF2, BIFF3 and BIFF4 worksheets, the other files the reader opens.
constexpr std::string_view kBiffSignatures[] = {{"\x09\x00\x04\x00\x07\x00\x10\x00", 8},
                                                {"\x09\x02\x06\x00\x00\x00\x10\x00", 8},
                                                {"\x09\x04\x06\x00\x00\x00\x10\x00", 8}};

std::string_view bytes_view(nb::handle b) {
  char* data = nullptr;
  Py_ssize_t n = 0;
  if (PyBytes_AsStringAndSize(b.ptr(), &data, &n) != 0) throw nb::python_error();
  return {data, static_cast<std::size_t>(n)};
}

[[noreturn]] void unreadable_workbook(const std::string& path) {
  throw qcore::Refusal("core.importing.workbook_unreadable", {path});
}

// The expat entry points that pyexpat shares with other extensions (the
// parser behind the reader's ElementTree), laid out as its capsule
// "pyexpat.expat_CAPI 1.1" holds them; only the leading members are used.
extern "C" {
using XmlParser = void*;
using StartHandler = void (*)(void*, const char*, const char**);
using EndHandler = void (*)(void*, const char*);
using CharHandler = void (*)(void*, const char*, int);
using EncodingHandler = int (*)(void*, const char*, void*);
struct ExpatCapi {
  char* magic;
  int size;
  int major_version, minor_version, micro_version;
  const char* (*ErrorString)(int);
  int (*GetErrorCode)(XmlParser);
  unsigned long (*GetErrorColumnNumber)(XmlParser);
  unsigned long (*GetErrorLineNumber)(XmlParser);
  int (*Parse)(XmlParser, const char*, int, int);
  XmlParser (*ParserCreate_MM)(const char*, const void*, const char*);
  void (*ParserFree)(XmlParser);
  void (*SetCharacterDataHandler)(XmlParser, CharHandler);
  void (*SetCommentHandler)(XmlParser, void*);
  void (*SetDefaultHandlerExpand)(XmlParser, void*);
  void (*SetElementHandler)(XmlParser, StartHandler, EndHandler);
  void (*SetNamespaceDeclHandler)(XmlParser, void*, void*);
  void (*SetProcessingInstructionHandler)(XmlParser, void*);
  void (*SetUnknownEncodingHandler)(XmlParser, EncodingHandler, void*);
  void (*SetUserData)(XmlParser, void*);
  void (*SetStartDoctypeDeclHandler)(XmlParser, void*);
  int (*SetEncoding)(XmlParser, const char*);
  EncodingHandler DefaultUnknownEncodingHandler;
};
}

const ExpatCapi* expat() {
  static const ExpatCapi* capi = nullptr;
  if (!capi) {
    auto* c = static_cast<const ExpatCapi*>(PyCapsule_Import("pyexpat.expat_CAPI", 0));
    if (!c) throw nb::python_error();
    if (std::strcmp(c->magic, "pyexpat.expat_CAPI 1.1") != 0 || c->size < static_cast<int>(sizeof(ExpatCapi)))
      throw qcore::RuntimeError("pyexpat's C interface is not the expected one");
    capi = c;
  }
  return capi;
}

// The tag of a worksheet row as the namespace-aware parser reports it
// (namespace, "}", local name); only such elements are rows to the reader,
// and every child element of a row is one of its cells.
constexpr std::string_view kRowTag = "http://schemas.openxmlformats.org/spreadsheetml/2006/main}row";
constexpr long long kHuge = 1LL << 62;

long long saturate(double x) { return x >= static_cast<double>(kHuge) ? kHuge : x <= -static_cast<double>(kHuge) ? -kHuge : static_cast<long long>(x); }

// The local name of an element or attribute as the namespace-aware parser
// reports it ("namespace}local" or "local").
const char* local_name(const char* name) {
  const char* brace = std::strrchr(name, '}');
  return brace ? brace + 1 : name;
}

constexpr std::string_view kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kRelId = "http://schemas.openxmlformats.org/officeDocument/2006/relationships}id";

// A relationship of a part, as its ".rels" part lists it.
struct Relation {
  std::string id, type, target;
  bool external = false;
};

// One pass over one part of the archive, with what the reader takes from it:
// - every part: the nesting depth and the longest token (the reader keeps
//   every open element and any unfinished token in memory);
// - the worksheet the reader reads (kGrid): the grid it builds from it, a
//   row for every row index up to the largest, each as wide as its last
//   cell, all padded to the widest;
// - the content types (kTypes), the workbook's sheet list (kBook), a
//   relationship part (kRels): the parts the reader goes on to read;
// - the shared strings (kStrings): their number, each one kept by the reader.
struct SheetScan {
  enum Mode { kPlain, kGrid, kTypes, kBook, kRels, kStrings };
  Mode mode = kPlain;
  long long cell_budget = 0;  // kGrid: most cells the sheet may span
  long long string_cap = 0;   // kStrings: most strings the part may hold
  long long strings = 0;
  std::vector<std::pair<std::string, std::string>> overrides;  // kTypes: (part name, content type)
  std::vector<std::string> defaults;                           // kTypes: content types of extensions
  std::vector<std::string> sheet_ids;                          // kBook: relationship id of every sheet
  std::vector<Relation> relations;                             // kRels

  struct Frame {
    bool sheets = false;  // kBook: the workbook's list of sheets
    bool row = false;
    bool has_index = false;  // the row carries an "r" attribute
    bool index_ok = true;    // ... that the reader can read
    long long index = 0;
    long long col_counter = 0, width = 0;
  };
  std::vector<Frame> open;
  long long row_counter = 0, rows = 0, cols = 0;
  bool event = false;       // the parser reported something since the last chunk
  bool reader_fails = false;  // the reader stops with an error at this point
  bool too_deep = false;
  bool over = false;
  nb::handle coordinate_to_tuple;  // the reader's own coordinate rule, or None

  // After a Python call raised: a Ctrl-C stays pending (and the pass stops,
  // to raise it once the parser returns); any other error is the reader's
  // own failure on this text, cleared.
  bool python_failed() {
    if (PyErr_ExceptionMatches(PyExc_Exception)) {
      PyErr_Clear();
    } else {
      reader_fails = true;
    }
    return false;
  }

  static const char* attribute(const char** attrs, const char* name) {
    for (; attrs && attrs[0]; attrs += 2)
      if (std::strcmp(attrs[0], name) == 0) return attrs[1];
    return nullptr;
  }

  // The reader's row number of a row's "r": int(text), else float(text)
  // when that is whole; false where it raises.
  bool row_index(const char* text, long long& out) {
    const std::size_t n = std::strlen(text);
    if (n > 0 && n <= 18 && std::strspn(text, "0123456789") == n) {
      out = std::atoll(text);
      return true;
    }
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(n), "surrogatepass"));
    if (!s.is_valid()) return python_failed();
    PyObject* as_int = PyLong_FromUnicodeObject(s.ptr(), 10);
    if (as_int) {
      const double v = PyLong_AsDouble(as_int);
      Py_DECREF(as_int);
      if (v == -1.0 && PyErr_Occurred()) {  // beyond the doubles
        PyErr_Clear();
        out = kHuge;
        return true;
      }
      out = saturate(v);
      return true;
    }
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) return python_failed();
    PyErr_Clear();
    PyObject* as_float = PyFloat_FromString(s.ptr());
    if (!as_float) return python_failed();
    const double v = PyFloat_AS_DOUBLE(as_float);
    Py_DECREF(as_float);
    if (!std::isfinite(v) || v != std::floor(v)) return false;
    out = saturate(v);
    return true;
  }

  // The column of a cell's "r" as the reader reads it; false where it raises.
  bool column_of(const char* text, long long& col) {
    std::size_t letters = 0;
    long long c = 0;
    while (letters < 4) {
      const char ch = text[letters];
      if (ch >= 'a' && ch <= 'z') c = c * 26 + (ch - 'a' + 1);
      else if (ch >= 'A' && ch <= 'Z') c = c * 26 + (ch - 'A' + 1);
      else break;
      ++letters;
    }
    const std::size_t digits = std::strspn(text + letters, "0123456789");
    if (letters >= 1 && letters <= 3 && digits > 0 && text[letters + digits] == '\0') {
      col = c;
      return true;
    }
    // Anything else (lower-level forms the reader's rule still accepts, or
    // rejects) is asked of that rule itself.
    if (coordinate_to_tuple.is_none()) {
      col = 18278;  // the widest column the reader knows
      return true;
    }
    nb::object s = nb::steal(PyUnicode_DecodeUTF8(text, static_cast<Py_ssize_t>(std::strlen(text)), "surrogatepass"));
    if (!s.is_valid()) return python_failed();
    PyObject* t = PyObject_CallOneArg(coordinate_to_tuple.ptr(), s.ptr());
    if (!t) return python_failed();
    nb::object tuple = nb::steal(t);
    double v = 18278.0;
    if (PyTuple_Check(t) && PyTuple_GET_SIZE(t) == 2 && PyLong_Check(PyTuple_GET_ITEM(t, 1))) {
      v = PyLong_AsDouble(PyTuple_GET_ITEM(t, 1));
      if (v == -1.0 && PyErr_Occurred()) return python_failed();
    }
    col = saturate(v);
    return true;
  }

  static std::string attribute_text(const char** attrs, const char* name) {
    const char* v = attribute(attrs, name);
    return v ? std::string(v) : std::string();
  }

  // What the reader takes from the element at this depth (the root at 0) of
  // a part that is not a worksheet. Elements are matched by their local
  // names, as the reader matches them.
  void collect(const char* name, const char** attrs, std::size_t depth) {
    const char* local = local_name(name);
    if (mode == kTypes && depth == 1) {
      const char* content = attribute(attrs, "ContentType");
      if (std::strcmp(local, "Override") == 0) {
        const char* part = attribute(attrs, "PartName");
        if (part && content) overrides.emplace_back(part, content);
      } else if (std::strcmp(local, "Default") == 0 && content) {
        defaults.emplace_back(content);
      }
    } else if (mode == kBook && depth == 2 && open[1].sheets && std::strcmp(local, "sheet") == 0) {
      sheet_ids.push_back(attribute_text(attrs, kRelId));
    } else if (mode == kRels && depth == 1 && std::strcmp(local, "Relationship") == 0) {
      const char* target_mode = attribute(attrs, "TargetMode");
      relations.push_back({attribute_text(attrs, "Id"), attribute_text(attrs, "Type"),
                           attribute_text(attrs, "Target"), target_mode && std::strcmp(target_mode, "External") == 0});
    } else if (mode == kStrings && local != name && std::string_view(name, local - name - 1) == kMainNs &&
               std::strcmp(local, "si") == 0) {
      if (++strings > string_cap) over = true;
    }
  }

  void start(const char* name, const char** attrs) {
    event = true;
    if (reader_fails || over || too_deep) return;
    if (mode != kGrid) {
      Frame f;
      // a later list of sheets replaces an earlier one, as the reader reads them
      f.sheets = mode == kBook && open.size() == 1 && std::strcmp(local_name(name), "sheets") == 0;
      if (f.sheets) sheet_ids.clear();
      collect(name, attrs, open.size());
      open.push_back(f);
      if (open.size() > kMaxDepth) too_deep = true;
      return;
    }
    if (!open.empty() && open.back().row) {
      Frame& row = open.back();
      const char* r = attribute(attrs, "r");
      long long col = 0;
      if (r && *r) {
        if (!column_of(r, col)) {
          reader_fails = true;  // the reader raises at this cell
          return;
        }
        row.col_counter = col;
      } else {
        col = ++row.col_counter;
      }
      row.width = std::max(row.width, col);
    }
    Frame f;
    f.row = kRowTag == name;
    if (f.row) {
      const char* r = attribute(attrs, "r");
      f.has_index = r != nullptr;
      if (r) f.index_ok = row_index(r, f.index);
    }
    open.push_back(f);
    if (open.size() > kMaxDepth) too_deep = true;
  }

  void end() {
    event = true;
    if (open.empty() || reader_fails || over || too_deep) return;
    const Frame f = open.back();
    open.pop_back();
    if (!f.row) return;
    if (f.has_index && !f.index_ok) {
      reader_fails = true;
      return;
    }
    row_counter = f.has_index ? f.index : std::min(row_counter + 1, kHuge);
    rows = std::max(rows, row_counter);
    cols = std::max(cols, f.width);
    if (rows > kMaxRows || static_cast<double>(rows) * static_cast<double>(std::max(cols, 1LL)) >
                               static_cast<double>(cell_budget))
      over = true;
  }

  static void on_start(void* self, const char* name, const char** attrs) {
    static_cast<SheetScan*>(self)->start(name, attrs);
  }
  static void on_end(void* self, const char*) { static_cast<SheetScan*>(self)->end(); }
  static void on_text(void* self, const char*, int) { static_cast<SheetScan*>(self)->event = true; }
};

// A UTF-8 text (surrogates kept) as a Python str.
nb::object py_text(const std::string& s) {
  nb::object out = nb::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "surrogatepass"));
  if (!out.is_valid()) throw nb::python_error();
  return out;
}

// A Python error raised while the archive is sized: errors of the machine
// (memory) and of the user (Ctrl-C, any exception that is no Exception) go
// on; any other is the archive's own failure, which the reader meets too.
bool archive_error(nb::python_error& e) {
  return !e.matches(PyExc_MemoryError) && e.matches(PyExc_Exception);
}

// The content types that name a workbook part, in the order the reader
// looks for them, and the type of the shared strings part.
constexpr const char* kWorkbookTypes[] = {
    "application/vnd.ms-excel.template.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.template.main+xml",
    "application/vnd.ms-excel.sheet.macroEnabled.main+xml",
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"};
constexpr const char* kSharedStringsType =
    "application/vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml";

// An .xlsx archive opened for sizing: its parts by name, streamed through
// the parser the reader uses.
class Archive {
 public:
  Archive(nb::object zf, nb::handle infos, std::string path)
      : zf_(std::move(zf)), path_(std::move(path)), capi_(expat()) {
    for (nb::handle info : infos) by_name_[info.attr("filename")] = info;  // the last of a name, as the reader reads it
    try {
      coordinate_to_tuple_ = nb::module_::import_("openpyxl.utils.cell").attr("coordinate_to_tuple");
    } catch (nb::python_error& e) {
      if (!archive_error(e)) throw;
    }
    posixpath_ = nb::module_::import_("posixpath");
  }

  std::map<std::string, std::vector<Relation>> relations;  // by relationship part, once scanned

  bool has(const std::string& name) const { return by_name_.contains(text(name)); }
  const std::string& path() const { return path_; }

  // The relationship part of a part, as the reader names it.
  std::string rels_of(const std::string& part) const {
    nb::tuple split = nb::borrow<nb::tuple>(posixpath_.attr("split")(text(part)));
    return qb::text_of(posixpath_.attr("join")(split[0], "_rels", nb::str(split[1]) + nb::str(".rels")), "part name");
  }

  // A relationship's target as the reader resolves it against the folder
  // above its relationship part; empty for an external one.
  std::string target_of(const Relation& r, const std::string& rels_part) const {
    if (r.external) return {};
    if (!r.target.empty() && r.target[0] == '/') return r.target.substr(1);
    nb::object parent = posixpath_.attr("split")(posixpath_.attr("dirname")(text(rels_part)))[nb::int_(0)];
    return qb::text_of(posixpath_.attr("normpath")(posixpath_.attr("join")(parent, text(r.target))), "part name");
  }

  // One streaming pass over a part (when the archive has it): the scan's
  // counts and collections, and a refusal of a part nested too deep or with
  // an unfinished token too long for the reader.
  bool scan(const std::string& name, SheetScan& scan) {
    nb::object key = text(name);
    if (!by_name_.contains(key)) return false;
    nb::handle info = by_name_[key];
    if (nb::cast<long long>(info.attr("file_size")) == 0) return true;
    nb::object member;
    try {
      member = zf_.attr("open")(info);
    } catch (nb::python_error& e) {
      if (!archive_error(e)) throw;
      return true;  // a part that cannot be opened is not read by the reader either
    }
    scan.coordinate_to_tuple = coordinate_to_tuple_;
    struct Parser {
      const ExpatCapi* capi;
      XmlParser p;
      ~Parser() { capi->ParserFree(p); }
    } parser{capi_, capi_->ParserCreate_MM(nullptr, nullptr, "}")};
    if (!parser.p) throw std::bad_alloc();
    capi_->SetUnknownEncodingHandler(parser.p, capi_->DefaultUnknownEncodingHandler, nullptr);
    capi_->SetUserData(parser.p, &scan);
    capi_->SetElementHandler(parser.p, &SheetScan::on_start, &SheetScan::on_end);
    capi_->SetCharacterDataHandler(parser.p, &SheetScan::on_text);
    long long quiet = 0;  // bytes fed since the parser last reported anything
    try {
      while (true) {
        interrupt_.poll();
        nb::object chunk = member.attr("read")(kChunk);
        const std::string_view data = bytes_view(chunk);
        scan.event = false;
        const bool last = data.empty();
        const int status = capi_->Parse(parser.p, data.data(), static_cast<int>(data.size()), last ? 1 : 0);
        if (PyErr_Occurred()) throw nb::python_error();
        if (status == 0) break;  // not well-formed: the reader stops here too
        if (scan.over) break;
        if (scan.too_deep) unreadable_workbook(path_);
        if (last || scan.reader_fails) break;
        quiet = scan.event ? 0 : quiet + static_cast<long long>(data.size());
        if (quiet > kMaxTokenBytes) unreadable_workbook(path_);
      }
    } catch (nb::python_error& e) {
      // A part whose data is broken stops the reader there as well.
      if (!archive_error(e)) throw;
    }
    try {
      member.attr("close")();
    } catch (nb::python_error& e) {
      if (!archive_error(e)) throw;
    }
    return true;
  }

 private:
  static nb::object text(const std::string& s) { return py_text(s); }

  nb::object zf_;
  std::string path_;
  const ExpatCapi* capi_;
  nb::dict by_name_;
  nb::object coordinate_to_tuple_ = nb::none();
  nb::object posixpath_;
  qcore::InterruptCheck interrupt_{1};
};

// The relationships that a relationship part lists, when the archive has it
// (a part named again is not scanned again).
const std::vector<Relation>& relations_of(Archive& a, const std::string& rels_part) {
  auto [it, fresh] = a.relations.try_emplace(rels_part);
  if (fresh) {
    SheetScan scan;
    scan.mode = SheetScan::kRels;
    a.scan(rels_part, scan);
    it->second = std::move(scan.relations);
  }
  return it->second;
}

// A chart sheet is read whole with its drawings and their charts and
// images: every part reached from it through relationships is sized.
void scan_chartsheet(Archive& a, const std::string& part, std::unordered_set<std::string>& seen) {
  std::vector<std::string> todo{part};
  while (!todo.empty()) {
    const std::string name = todo.back();
    todo.pop_back();
    if (!seen.insert(name).second) continue;
    SheetScan plain;
    if (!a.scan(name, plain)) continue;
    const std::string rels_part = a.rels_of(name);
    for (const Relation& r : relations_of(a, rels_part)) {
      const std::string target = a.target_of(r, rels_part);
      if (!target.empty()) todo.push_back(target);
    }
  }
}

// Every part of an .xlsx archive that the reader reads, judged before it
// reads it: the archive's directory (the unpacked sizes and each part's
// compression ratio), then the parts in the reader's order (content types,
// shared strings, workbook, its relationships, properties, styles, the
// relationships of every sheet, chart sheets with their drawings) and the
// first worksheet, the one the table is read from. Parts that nothing leads
// the reader to are never unpacked.
void check_xlsx(nb::handle fh, const std::string& path) {
  nb::object zipfile = nb::module_::import_("zipfile");
  nb::object zf, infos;
  try {
    zf = zipfile.attr("ZipFile")(fh);
    infos = zf.attr("infolist")();
  } catch (nb::python_error& e) {
    if (!archive_error(e)) throw;
    unreadable_workbook(path);
  }
  // The reader takes an archive for a workbook by this part's name.
  bool workbook = false;
  long long unpacked = 0;
  for (nb::handle info : infos) {
    nb::object name = info.attr("filename").attr("replace")("\\", "/").attr("lower")();
    if (name.equal(nb::str("xl/workbook.xml"))) workbook = true;
    unpacked += nb::cast<long long>(info.attr("file_size"));
  }
  if (unpacked > kMaxUnpackedBytes)
    throw qcore::Refusal("core.importing.workbook_too_large", {path, unpacked, kMaxUnpackedBytes});
  for (nb::handle info : infos) {
    const long long size = nb::cast<long long>(info.attr("file_size"));
    const long long packed = nb::cast<long long>(info.attr("compress_size"));
    const double ratio = static_cast<double>(size) / static_cast<double>(std::max(packed, 1LL));
    if (size > kRatioFloorBytes && ratio > kMaxRatio)
      throw qcore::Refusal("core.importing.workbook_bomb",
                           {path, qb::text_of(info.attr("filename"), "part name"), ratio, size, packed, kMaxRatio});
  }
  if (!workbook) unreadable_workbook(path);

  Archive a(zf, infos, path);
  SheetScan types;
  types.mode = SheetScan::kTypes;
  if (!a.scan("[Content_Types].xml", types)) return;  // the reader fails without it
  auto overridden = [&](const char* type) -> std::string {
    for (const auto& [part, content] : types.overrides)
      if (content == type) return part.empty() ? part : part.substr(1);
    return {};
  };

  long long strings = 0;
  const std::string strings_part = overridden(kSharedStringsType);
  if (!strings_part.empty()) {
    SheetScan scan;
    scan.mode = SheetScan::kStrings;
    scan.string_cap = kMaxCells;
    a.scan(strings_part, scan);
    if (scan.over)
      throw qcore::Refusal("core.importing.workbook_too_many_strings", {path, scan.strings, kMaxCells});
    strings = scan.strings;
  }

  std::string book;
  for (const char* type : kWorkbookTypes)
    if (book.empty()) book = overridden(type);
  if (book.empty())
    for (const std::string& content : types.defaults)
      for (const char* type : kWorkbookTypes)
        if (content == type) book = "xl/workbook.xml";
  if (book.empty()) return;  // no workbook part: the reader stops here

  SheetScan sheets;
  sheets.mode = SheetScan::kBook;
  a.scan(book, sheets);
  const std::string book_rels = a.rels_of(book);
  // the relationship of each id: a later entry of an id wins, as the reader keeps them
  std::unordered_map<std::string, const Relation*> relation_of;
  for (const Relation& r : relations_of(a, book_rels)) relation_of[r.id] = &r;
  for (const char* part : {"docProps/core.xml", "docProps/custom.xml", "xl/styles.xml"}) {
    SheetScan plain;
    a.scan(part, plain);
  }

  std::string first_sheet;
  std::unordered_set<std::string> seen;
  for (const std::string& id : sheets.sheet_ids) {
    if (id.empty()) continue;  // the reader drops such a sheet
    const auto found = relation_of.find(id);
    if (found == relation_of.end()) break;  // the reader fails at this sheet
    const Relation* r = found->second;
    const std::string target = a.target_of(*r, book_rels);
    if (target.empty() || !a.has(target)) continue;
    if (r->type.find("chartsheet") != std::string::npos) {
      scan_chartsheet(a, target, seen);
      continue;
    }
    relations_of(a, a.rels_of(target));
    if (first_sheet.empty()) first_sheet = target;
  }
  if (first_sheet.empty()) return;

  SheetScan grid;
  grid.mode = SheetScan::kGrid;
  grid.cell_budget = kMaxCells - strings;
  a.scan(first_sheet, grid);
  if (grid.over) {
    // the grid's cells as a Python int: rows and columns may each be huge
    nb::object cells = nb::int_(grid.rows) * nb::int_(std::max(grid.cols, 1LL));
    const bool alone = grid.rows > kMaxRows || nb::cast<double>(cells) > static_cast<double>(kMaxCells);
    if (alone || strings == 0)
      raise_value_error(qb::tx("core.importing.sheet_too_many_cells")
                            .attr("format")(py_text(path), py_text(first_sheet), nb::int_(grid.rows),
                                            nb::int_(grid.cols), cells, nb::int_(kMaxCells), nb::int_(kMaxRows)));
    raise_value_error(qb::tx("core.importing.sheet_and_strings")
                          .attr("format")(py_text(path), py_text(first_sheet), nb::int_(grid.rows),
                                          nb::int_(grid.cols), cells, nb::int_(strings), nb::int_(kMaxCells)));
  }
}

// The records of an .xls file, walked for the grids the reader allocates.
void check_xls(nb::handle fh, const std::string& path) {
  nb::object data = fh.attr("read")();
  nb::object mem = data;
  long long base = 0;
  if (bytes_view(data).substr(0, 8) == kOleSignature) {
    // The compound document is opened by the reader's own code, so that the
    // stream walked is the one it reads.
    nb::object compdoc = nb::module_::import_("xlrd.compdoc");
    try {
      nb::object log = nb::module_::import_("io").attr("StringIO")();
      nb::object doc = compdoc.attr("CompDoc")(data, "logfile"_a = log);
      mem = nb::none();
      for (const char* name : {"Workbook", "Book"}) {
        nb::tuple found = nb::borrow<nb::tuple>(doc.attr("locate_named_stream")(nb::str(name)));
        if (qb::truth(found[0])) {
          mem = nb::borrow(found[0]);
          base = nb::cast<long long>(found[1]);
          break;
        }
      }
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
      unreadable_workbook(path);
    }
    if (mem.is_none()) unreadable_workbook(path);
  }
  const std::string_view view = bytes_view(mem);
  const qcore::importing::BiffSize size = qcore::importing::biff_size(view, static_cast<std::size_t>(base), kMaxCells);
  if (size.over_cap || size.cells > kMaxCells)
    throw qcore::Refusal("core.importing.workbook_too_many_cells", {path, size.cells, kMaxCells});
  if (!size.readable) unreadable_workbook(path);
}

// pandas' reader with a failure of the file turned into a refusal; errors
// of the machine (memory, a missing optional package) pass unchanged.
template <class Refuse>
nb::object read_with(nb::handle reader, nb::handle p, nb::handle kwargs, Refuse refuse) {
  try {
    return reader(p, **nb::borrow<nb::dict>(kwargs));
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError) || e.matches(PyExc_ImportError) || !e.matches(PyExc_Exception)) throw;
    refuse(e);
  }
  return nb::none();
}

// The encoding of a text file by its byte-order mark: UTF-16 when it has
// one, UTF-8 otherwise (a UTF-8 mark is skipped); UTF-32 is refused. kw holds
// the reader's options.
struct TextEncoding {
  nb::dict kw;
  qcore::importing::TextUnits units = qcore::importing::TextUnits::Utf8;
  long long mark = 0;  // bytes of the byte-order mark
};

TextEncoding text_encoding(nb::handle fh, const std::string& path, bool json) {
  nb::object head = fh.attr("read")(4);
  const std::string_view h = bytes_view(head);
  TextEncoding enc;
  if (h.substr(0, 4) == std::string_view("\xff\xfe\x00\x00", 4) || h.substr(0, 4) == std::string_view("\x00\x00\xfe\xff", 4))
    throw qcore::Refusal("core.importing.text_encoding", {path});
  if (h.substr(0, 2) == "\xff\xfe" || h.substr(0, 2) == "\xfe\xff") {
    enc.kw["encoding"] = "utf-16";
    enc.units = h[0] == '\xff' ? qcore::importing::TextUnits::Utf16Le : qcore::importing::TextUnits::Utf16Be;
    enc.mark = 2;
  } else if (h.substr(0, 3) == "\xef\xbb\xbf") {
    if (json) enc.kw["encoding"] = "utf-8-sig";
    enc.mark = 3;
  }
  return enc;
}

// One pass over a CSV or JSON file, sizing the table its reader will build
// (columns and cells capped as for a worksheet) and refusing text with a NUL
// character in it.
qcore::importing::TextSize check_text(nb::handle fh, const std::string& path, bool json, const TextEncoding& enc) {
  namespace qi = qcore::importing;
  fh.attr("seek")(enc.mark);
  qi::TextSizer sizer(json ? qi::TextKind::Json : qi::TextKind::Csv, enc.units, kMaxColumns, kMaxCells);
  qcore::InterruptCheck interrupt(1);
  while (!sizer.stopped()) {
    interrupt.poll();
    nb::object chunk = fh.attr("read")(kChunk);
    const std::string_view data = bytes_view(chunk);
    if (data.empty()) break;
    sizer.feed(data);
  }
  const qi::TextSize size = sizer.finish();
  if (size.nul) throw qcore::Refusal("core.importing.text_encoding", {path});
  if (size.cols > kMaxColumns) throw qcore::Refusal("core.importing.table_too_wide", {path, size.cols, kMaxColumns});
  if (size.over)
    throw qcore::Refusal("core.importing.table_too_many_cells",
                         {path, size.rows, size.cols, size.rows * size.cols, kMaxCells});
  return size;
}

// The line (counted from 1, a line ending at LF, CR or CR LF) on which the
// unit at `offset` of a text file lies; the open file is read again up to it.
long long line_of(nb::handle fh, const TextEncoding& enc, long long offset) {
  const bool wide = enc.units != qcore::importing::TextUnits::Utf8;
  fh.attr("seek")(enc.mark);
  nb::object head = fh.attr("read")(offset * (wide ? 2 : 1));
  const char* codec = !wide ? "utf-8" : enc.units == qcore::importing::TextUnits::Utf16Le ? "utf-16-le" : "utf-16-be";
  nb::object text = head.attr("decode")(codec, "replace");
  const auto count = [&](const char* s) { return nb::cast<long long>(text.attr("count")(s)); };
  return count("\n") + count("\r") - count("\r\n") + 1;
}

// pandas' ParserError with the engine's text (the type kept: callers catch it).
[[noreturn]] void raise_parser_error(nb::handle text) {
  nb::object cls = nb::module_::import_("pandas.errors").attr("ParserError");
  PyErr_SetObject(cls.ptr(), cls(text).ptr());
  throw nb::python_error();
}

// A stray quote, found by the sizing pass, refused before the reader runs:
// a quoted cell left open at the end (the reader would fail on it), or one
// that runs over a line end and goes on after its closing quote (the reader
// would take every line up to the next quote, rows included, into one cell
// and drop them without a word). Both name the line where the cell begins.
void refuse_stray_quote(nb::handle fh, const std::string& path, const TextEncoding& enc,
                        const qcore::importing::TextSize& size) {
  if (size.open_quote_at >= 0)
    raise_parser_error(qb::tx("core.importing.csv_open_quote")
                           .attr("format")(py_text(path), nb::int_(line_of(fh, enc, size.open_quote_at))));
  if (size.stray_quote_at >= 0)
    raise_parser_error(qb::tx("core.importing.csv_stray_quote")
                           .attr("format")(py_text(path), nb::int_(line_of(fh, enc, size.stray_quote_at)),
                                           nb::int_(line_of(fh, enc, size.stray_quote_end))));
}

// A CSV file pandas' reader could not split: said in the engine's words,
// naming the file and the line (pandas names the line of a row with too many
// cells).
[[noreturn]] void refuse_csv(nb::python_error& e, const std::string& path) {
  nb::object found = nb::module_::import_("re").attr("search")(R"(Expected (\d+) fields in line (\d+), saw (\d+))",
                                                              nb::str(e.value()));
  if (!found.is_none())
    raise_parser_error(qb::tx("core.importing.csv_too_many_cells")
                           .attr("format")(py_text(path), nb::int_(found.attr("group")(2)),
                                           nb::int_(found.attr("group")(3)), nb::int_(found.attr("group")(1))));
  raise_parser_error(qb::tx("core.importing.csv_unreadable").attr("format")(py_text(path)));
}

// pandas' read_excel of an old binary workbook, quiet: its reader's own log
// (records it finds odd) goes to a buffer instead of the terminal, and the
// notice that this reader will leave pandas is not shown.
nb::object read_xls(nb::module_& pd, nb::handle fh, const std::string& path) {
  nb::object warnings = nb::module_::import_("warnings");
  nb::object quiet = warnings.attr("catch_warnings")();
  quiet.attr("__enter__")();
  nb::object result;
  try {
    warnings.attr("filterwarnings")("ignore", "message"_a = "The xlrd engine is deprecated");
    nb::dict kw;
    nb::dict engine;
    engine["logfile"] = nb::module_::import_("io").attr("StringIO")();
    kw["engine_kwargs"] = engine;
    result = read_with(pd.attr("read_excel"), fh, kw, [&](nb::python_error&) { unreadable_workbook(path); });
  } catch (...) {
    quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
    throw;
  }
  quiet.attr("__exit__")(nb::none(), nb::none(), nb::none());
  return result;
}

// The file at p opened for reading as a Python binary file, when it is a
// regular file: opened without waiting and without taking a terminal, judged
// by fstat on the descriptor, then set back to blocking reads. A folder, a
// pipe, a socket or a device is refused naming the path; a file that cannot
// be opened fails with the system's error (FileNotFoundError,
// PermissionError, ...) naming it. A link the caller names is followed: the
// path is the caller's choice.
nb::object open_regular(nb::str p, const std::string& path) {
  nb::object fs = nb::steal(PyUnicode_EncodeFSDefault(p.ptr()));
  if (!fs.is_valid()) throw nb::python_error();
  int fd = -1;
  do {  // a signal during the open: its handler runs, then the open again, as Python's os.open does
    fd = ::open(PyBytes_AS_STRING(fs.ptr()), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR && PyErr_CheckSignals() == 0);
  if (fd < 0) {
    if (!PyErr_Occurred()) PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw nb::python_error();
  }
  struct stat info {};
  const int flags = ::fstat(fd, &info) == 0 ? ::fcntl(fd, F_GETFL) : -1;
  if (flags < 0 || !S_ISREG(info.st_mode) || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const int err = errno;
    const bool regular = flags >= 0 && S_ISREG(info.st_mode);
    ::close(fd);
    if (!regular && flags >= 0) throw qcore::Refusal("core.importing.not_a_file", {path});
    errno = err;
    PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, p.ptr());
    throw nb::python_error();
  }
  PyObject* fh = PyFile_FromFd(fd, nullptr, "rb", -1, nullptr, nullptr, nullptr, 1);
  if (!fh) {
    ::close(fd);
    throw nb::python_error();
  }
  return nb::steal(fh);
}

// The file read into a frame: sized first, then read by pandas, both from
// the one open file.
nb::object read_frame_from(nb::module_& pd, nb::handle fh, nb::str p, const std::string& path) {
  nb::object lower = p.attr("lower")();
  const bool sheet = qb::truth(lower.attr("endswith")(nb::make_tuple(".xlsx", ".xls")));
  const bool json = !sheet && qb::truth(lower.attr("endswith")(".json"));
  nb::dict kw;
  bool binary_book = false;
  TextEncoding enc;
  if (sheet) {
    nb::object head = fh.attr("read")(8);
    const std::string_view h = bytes_view(head);
    fh.attr("seek")(0);
    if (h.substr(0, 4) == kZipSignature) {
      check_xlsx(fh, path);
    } else if (h == kOleSignature || h == kBiffSignatures[0] || h == kBiffSignatures[1] || h == kBiffSignatures[2]) {
      check_xls(fh, path);
      binary_book = true;
    } else {
      unreadable_workbook(path);
    }
  } else {
    enc = text_encoding(fh, path, json);
    const qcore::importing::TextSize size = check_text(fh, path, json, enc);
    if (!json) refuse_stray_quote(fh, path, enc, size);
    kw = enc.kw;
  }
  fh.attr("seek")(0);

  auto text_refusal = [&](nb::python_error& e) {
    if (e.matches(PyExc_UnicodeError)) throw qcore::Refusal("core.importing.text_encoding", {path});
  };
  if (binary_book) return read_xls(pd, fh, path);
  if (sheet)
    return read_with(pd.attr("read_excel"), fh, kw, [&](nb::python_error&) { unreadable_workbook(path); });
  if (json)
    return read_with(pd.attr("read_json"), fh, kw, [&](nb::python_error& e) {
      text_refusal(e);
      if (e.matches(PyExc_ValueError)) throw qcore::Refusal("core.importing.json_not_a_table", {path});
      throw;
    });
  return read_with(pd.attr("read_csv"), fh, kw, [&](nb::python_error& e) {
    text_refusal(e);
    if (e.matches(nb::module_::import_("pandas.errors").attr("ParserError"))) refuse_csv(e, path);
    throw;
  });
}

nb::object read_frame(nb::module_& pd, nb::str p, const std::string& path) {
  nb::object fh = open_regular(p, path);
  nb::object frame;
  try {
    frame = read_frame_from(pd, fh, p, path);
  } catch (...) {
    PyObject* raised = PyErr_GetRaisedException();  // an error already set stays the one raised
    PyObject* r = PyObject_CallMethod(fh.ptr(), "close", nullptr);
    Py_XDECREF(r);
    if (!r) PyErr_Clear();
    PyErr_SetRaisedException(raised);
    throw;
  }
  fh.attr("close")();
  return frame;
}

// The path as a text: a str, or an os.PathLike whose path is a str.
void check_path_type(nb::handle path) {
  if (PyUnicode_Check(path.ptr())) return;
  PyObject* fs = PyOS_FSPath(path.ptr());
  if (!fs) {
    if (!PyErr_ExceptionMatches(PyExc_TypeError)) throw nb::python_error();
    PyErr_Clear();
  }
  const bool text = fs && PyUnicode_Check(fs);
  Py_XDECREF(fs);
  if (!text)
    throw qcore::TypeError("path must be a str or an os.PathLike of str, not " +
                           qb::text_of(nb::handle(reinterpret_cast<PyObject*>(Py_TYPE(path.ptr()))).attr("__name__"),
                                       "type name"));
}

nb::tuple load_table(nb::handle path) {
  check_path_type(path);
  nb::str p = nb::str(path);
  if (qb::truth(nb::borrow(url_pattern).attr("match")(p)))
    raise_value_error(qb::tx("core.importing.path_not_local").attr("format")(path));
  nb::module_ os_path = nb::module_::import_("os.path");
  if (!qb::truth(os_path.attr("exists")(p))) {
    nb::object err = nb::borrow(PyExc_FileNotFoundError)(
        nb::int_(ENOENT), nb::module_::import_("os").attr("strerror")(nb::int_(ENOENT)), p);
    PyErr_SetObject(PyExc_FileNotFoundError, err.ptr());
    throw nb::python_error();
  }
  nb::module_ pd = nb::module_::import_("pandas");
  nb::object frame = read_frame(pd, p, qb::text_of(p, "path"));

  nb::object is_scalar = pd.attr("api").attr("types").attr("is_scalar");
  nb::object isna = pd.attr("isna");
  nb::list headers, columns;
  for (nb::handle label : frame.attr("columns")) headers.append(nb::str(label));
  nb::object iloc = frame.attr("iloc");
  Py_ssize_t ncols = py_len(headers);
  nb::object all_rows = nb::module_::import_("builtins").attr("slice")(nb::none());
  for (Py_ssize_t j = 0; j < ncols; ++j) {
    nb::object values = iloc[nb::make_tuple(all_rows, nb::int_(j))].attr("tolist")();
    nb::list col;
    for (nb::handle v : values) col.append(cell_value(v, is_scalar, isna));
    columns.append(col);
  }
  return nb::make_tuple(headers, columns);
}

constexpr const char* kReportDoc = R"(Result of applying column roles to an imported table.

Attributes
----------
headers : list of str
    A copy of the headers passed in.
roles : list of str
    A copy of the roles passed in.
columns : list
    One entry per input column: None for an "ignore" column, else the list
    of clean values (as long as the input column), None at every blank or
    rejected cell.
errors : list of tuple
    One (row, header, raw value, reason) per rejected cell, column by
    column and row by row; row counts from 1 within its column.
n_rows : int
    Length of the longest input column (0 without columns).
n_ok : int
    Number of non-blank cells accepted over the columns that are not ignored.
)";

constexpr const char* kLoadSig =
    "def load_table(path: str | os.PathLike[str]) -> tuple[list[str], list[list[typing.Any]]]";
constexpr const char* kLoadDoc = R"(Read a data file into column headers and raw columns.

The kind of file comes from the end of the path in lower case: ".xlsx" or
".xls" is a spreadsheet (first worksheet), ".json" is JSON, anything else is
read as CSV. The file is read with pandas' default options; the first row
holds the headers. CSV and JSON are read as UTF-8, or as UTF-16 when the file
starts with its byte-order mark.

Only a regular file is read (a link the path names is followed): a folder,
a pipe, a socket or a device is refused at once, without waiting for a
writer. The file is opened once; its size checks and the reading itself use
that one open file.

A file is sized before it is read, from the file itself. An .xlsx archive
may unpack to at most MAX_UNPACKED_BYTES in all and no part larger than 1 MiB
may unpack to more than MAX_RATIO times its packed size; of the parts the
reader reads (parts nothing leads it to are never unpacked), the first
worksheet may span at most MAX_ROWS rows and MAX_CELLS cells (rows times
columns, as the reader builds them, whatever range the sheet declares), its
cells and the workbook's shared strings at most MAX_CELLS together. The
worksheets of an .xls file may take at most MAX_CELLS cells together. The
table of a CSV or JSON file may have at most MAX_COLUMNS columns and
MAX_CELLS cells (its records times its widest record; for JSON the elements
of the top-level array times the distinct keys of its records, or the keys
of the top-level object times the distinct keys of its inner objects).
Reading an .xls file leaves the terminal quiet (the old reader's log and
pandas' notice about it are not shown).

Parameters
----------
path : str or os.PathLike
    A local file; its text form is used.

Returns
-------
tuple of (list of str, list of list)
    The headers (text of every column label, not trimmed) and one list of
    raw cells per column in row order, None for every missing cell.

Raises
------
ValueError
    The path starts with a URL scheme ("scheme://"): only local files are
    read. The path names no regular file (a folder, a pipe, a socket or a
    device). A file beyond one of the caps, or a workbook that is not a
    readable .xlsx or .xls file. A text file that is neither UTF-8 nor
    UTF-16 with a byte-order mark, or that holds a NUL character. A JSON
    file that holds no table (a single value, say).
TypeError
    path is neither a str nor an os.PathLike whose path is a str.
FileNotFoundError
    No file of that name exists.
OSError
    The file cannot be opened (PermissionError, say), naming the path.
pandas.errors.ParserError
    A CSV file the reader cannot split into rows: a quoted cell left open,
    or one that runs over a line end and goes on after its closing quote
    (a stray quote, which would take the lines up to the next quote into
    one cell), each naming the line where the cell begins; a row with more
    cells than the rows above it (naming the line), or a quote out of
    place; the text is the engine's.
Exception
    Any other error of the CSV reader, unchanged.
)";

constexpr const char* kValidateSig =
    "def validate_columns(headers: collections.abc.Sequence[str], "
    "columns: collections.abc.Sequence[collections.abc.Sequence[typing.Any]], "
    "roles: collections.abc.Sequence[str]) -> quorvel.core.importing.ImportReport";
constexpr const char* kValidateDoc = R"(Apply a role to every column and collect the rejected cells.

Roles: "time" (a finite number > 0), "number" (any finite number), "count"
(a finite whole number >= 0, returned as int), "text" (its text form) and
"ignore" (the column is skipped). Blank cells (None, empty or white-space
text) are never errors: they become None. An int or float cell is its own
number; any other cell is read from its text: blanks around it, an optional
sign, ASCII digits with an optional point and exponent, where a comma only
separates groups of three digits before any decimal point ("1,234" and
"12,345.5" read 1234 and 12345.5). A comma anywhere else ("0,5", "7,50",
"1.234,5", ",5", "1,,2") or an underscore makes the cell unreadable: it goes
to the error grid with its row and column, never read as another number.
Digits of other scripts are no number; inf and nan are not finite. A count
written as an integer is that exact integer.

Parameters
----------
headers : sequence of str
    One header per column.
columns : sequence of sequences
    The raw cells of each column, in row order.
roles : sequence of str
    One role per column, one of ROLES exactly.

Returns
-------
ImportReport
    Clean columns, the error grid and the counts.

Raises
------
ValueError
    Headers, columns and roles differ in length, or a role is not one of ROLES.
TypeError
    headers, columns, roles or a column that is not a sequence.
)";

}  // namespace

NB_MODULE(importing, m) {
  qb::init_module(m);
  nb::tuple roles = nb::make_tuple(kRoleNames[0], kRoleNames[1], kRoleNames[2], kRoleNames[3], kRoleNames[4]);
  roles_tuple = roles.inc_ref();
  m.attr("ROLES") = roles;
  m.attr("MAX_CELLS") = nb::int_(kMaxCells);
  m.attr("MAX_ROWS") = nb::int_(kMaxRows);
  m.attr("MAX_COLUMNS") = nb::int_(kMaxColumns);
  m.attr("MAX_UNPACKED_BYTES") = nb::int_(kMaxUnpackedBytes);
  m.attr("MAX_RATIO") = nb::float_(kMaxRatio);
  url_pattern = nb::module_::import_("re")
                    .attr("compile")(R"(^[A-Za-z][A-Za-z0-9+.\-]*(::[A-Za-z][A-Za-z0-9+.\-]*)*://)")
                    .release();

  report_cls = qb::make_dataclass(m, "ImportReport",
                                  {{"headers", qb::required()},
                                   {"roles", qb::required()},
                                   {"columns", qb::required()},
                                   {"errors", qb::list_default()},
                                   {"n_rows", qb::dflt(0)},
                                   {"n_ok", qb::dflt(0)}})
                   .release();
  nb::setattr(report_cls, "__doc__", nb::str(kReportDoc));

  m.def("load_table", &load_table, "path"_a.none(), nb::sig(kLoadSig), kLoadDoc);
  m.def("validate_columns", &validate_columns, "headers"_a.none(), "columns"_a.none(), "roles"_a.none(),
        nb::sig(kValidateSig), kValidateDoc);
  m.def("_check", &check, "value"_a.none(), "role"_a.none(),
        "One cell under a role: (clean value, \"\") when accepted, (None, reason text) when rejected.");
}
