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
// ratio) and by one streaming pass of every part through the XML parser the
// reader itself uses, counting the rows and columns the reader will build;
// the records of an .xls file are walked for the grids its reader allocates.
// Text files are read as UTF-8, or as UTF-16 by their byte-order mark.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bind/bind.hpp"
#include "bind/records.hpp"
#include "qcore/importing/biff.hpp"
#include "qcore/interrupt.hpp"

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

// The role a text names, compared as Python's == compares (kOther when none).
Role role_of(nb::handle role) {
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
// when rejected. The number is Python's float() of the cell's text with every
// thousands separator "," removed.
nb::tuple check_cell(nb::handle value, Role role) {
  if (role == kText) return nb::make_tuple(nb::str(value), nb::str(""));
  nb::object text = nb::str(value).attr("replace")(",", "");
  PyObject* parsed = PyFloat_FromString(text.ptr());
  if (!parsed) {
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
    PyErr_Clear();
    return nb::make_tuple(nb::none(), qb::tx("core.importing.not_a_number"));
  }
  double x = PyFloat_AS_DOUBLE(parsed);
  Py_DECREF(parsed);
  if (!std::isfinite(x)) return nb::make_tuple(nb::none(), qb::tx("core.importing.not_finite"));
  if (role == kTime && x <= 0.0) return nb::make_tuple(nb::none(), qb::tx("core.importing.time_must_be"));
  if (role == kCount) {
    if (x < 0.0) return nb::make_tuple(nb::none(), qb::tx("core.importing.count_must_be"));
    if (x != std::floor(x)) return nb::make_tuple(nb::none(), qb::tx("core.importing.count_must_be_a"));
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

nb::object validate_columns(nb::handle headers, nb::handle columns, nb::handle roles) {
  Py_ssize_t n = py_len(columns);
  if (py_len(headers) != n || py_len(roles) != n)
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
  for (nb::handle col : cs) n_rows = std::max(n_rows, py_len(col));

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

// One pass over one part of the archive, counting the grid the reader builds
// from it: it yields a row for every row index up to the largest, each as wide
// as its last cell, and pads them all to the widest.
struct SheetScan {
  struct Frame {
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

  void start(const char* name, const char** attrs) {
    event = true;
    if (reader_fails || over || too_deep) return;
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
    if (rows > kMaxRows || rows * std::max(cols, 1LL) > kMaxCells) over = true;
  }

  static void on_start(void* self, const char* name, const char** attrs) {
    static_cast<SheetScan*>(self)->start(name, attrs);
  }
  static void on_end(void* self, const char*) { static_cast<SheetScan*>(self)->end(); }
  static void on_text(void* self, const char*, int) { static_cast<SheetScan*>(self)->event = true; }
};

// Every part of an .xlsx archive, judged before the reader opens it.
void check_xlsx(nb::handle fh, const std::string& path) {
  nb::object zipfile = nb::module_::import_("zipfile");
  nb::object zf, infos;
  try {
    zf = zipfile.attr("ZipFile")(fh);
    infos = zf.attr("infolist")();
  } catch (nb::python_error& e) {
    if (e.matches(PyExc_MemoryError)) throw;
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

  nb::object coordinate_to_tuple = nb::none();
  try {
    coordinate_to_tuple = nb::module_::import_("openpyxl.utils.cell").attr("coordinate_to_tuple");
  } catch (nb::python_error&) {
  }
  const ExpatCapi* capi = expat();
  qcore::InterruptCheck interrupt(1);
  for (nb::handle info : infos) {
    if (nb::cast<long long>(info.attr("file_size")) == 0) continue;
    nb::object member;
    try {
      member = zf.attr("open")(info);
    } catch (nb::python_error& e) {
      if (e.matches(PyExc_MemoryError)) throw;
      continue;  // a part that cannot be opened is not read by the reader either
    }
    SheetScan scan;
    scan.coordinate_to_tuple = coordinate_to_tuple;
    struct Parser {
      const ExpatCapi* capi;
      XmlParser p;
      ~Parser() { capi->ParserFree(p); }
    } parser{capi, capi->ParserCreate_MM(nullptr, nullptr, "}")};
    if (!parser.p) throw std::bad_alloc();
    capi->SetUnknownEncodingHandler(parser.p, capi->DefaultUnknownEncodingHandler, nullptr);
    capi->SetUserData(parser.p, &scan);
    capi->SetElementHandler(parser.p, &SheetScan::on_start, &SheetScan::on_end);
    capi->SetCharacterDataHandler(parser.p, &SheetScan::on_text);
    long long quiet = 0;  // bytes fed since the parser last reported anything
    try {
      while (true) {
        interrupt.poll();
        nb::object chunk = member.attr("read")(kChunk);
        const std::string_view data = bytes_view(chunk);
        scan.event = false;
        const bool last = data.empty();
        const int status = capi->Parse(parser.p, data.data(), static_cast<int>(data.size()), last ? 1 : 0);
        if (PyErr_Occurred()) throw nb::python_error();
        if (status == 0) break;  // not well-formed: the reader stops here too
        if (scan.over)
          throw qcore::Refusal("core.importing.sheet_too_many_cells",
                               {path, qb::text_of(info.attr("filename"), "part name"), scan.rows, scan.cols,
                                scan.rows * std::max(scan.cols, 1LL), kMaxCells, kMaxRows});
        if (scan.too_deep) unreadable_workbook(path);
        if (last || scan.reader_fails) break;
        quiet = scan.event ? 0 : quiet + static_cast<long long>(data.size());
        if (quiet > kMaxTokenBytes) unreadable_workbook(path);
      }
    } catch (nb::python_error& e) {
      // A part whose data is broken stops the reader there as well.
      if (e.matches(PyExc_MemoryError) || e.matches(PyExc_KeyboardInterrupt)) throw;
    }
    try {
      member.attr("close")();
    } catch (nb::python_error&) {
    }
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
// one, UTF-8 otherwise (a UTF-8 mark is skipped); UTF-32 is refused.
nb::dict text_options(nb::handle fh, const std::string& path, bool json) {
  nb::object head = fh.attr("read")(4);
  const std::string_view h = bytes_view(head);
  nb::dict kw;
  if (h.substr(0, 4) == std::string_view("\xff\xfe\x00\x00", 4) || h.substr(0, 4) == std::string_view("\x00\x00\xfe\xff", 4))
    throw qcore::Refusal("core.importing.text_encoding", {path});
  if (h.substr(0, 2) == "\xff\xfe" || h.substr(0, 2) == "\xfe\xff")
    kw["encoding"] = "utf-16";
  else if (json && h.substr(0, 3) == "\xef\xbb\xbf")
    kw["encoding"] = "utf-8-sig";
  return kw;
}

nb::object read_frame(nb::module_& pd, nb::str p, const std::string& path) {
  nb::object builtins = nb::module_::import_("builtins");
  nb::object lower = p.attr("lower")();
  const bool sheet = qb::truth(lower.attr("endswith")(nb::make_tuple(".xlsx", ".xls")));
  const bool json = !sheet && qb::truth(lower.attr("endswith")(".json"));
  nb::object fh = builtins.attr("open")(p, "rb");  // a missing or unreadable file fails here, as it is
  nb::dict kw;
  try {
    if (sheet) {
      nb::object head = fh.attr("read")(8);
      const std::string_view h = bytes_view(head);
      fh.attr("seek")(0);
      if (h.substr(0, 4) == kZipSignature) {
        check_xlsx(fh, path);
      } else if (h == kOleSignature || h == kBiffSignatures[0] || h == kBiffSignatures[1] || h == kBiffSignatures[2]) {
        check_xls(fh, path);
      } else {
        unreadable_workbook(path);
      }
    } else {
      kw = text_options(fh, path, json);
    }
  } catch (...) {
    fh.attr("close")();
    throw;
  }
  fh.attr("close")();

  auto text_refusal = [&](nb::python_error& e) {
    if (e.matches(PyExc_UnicodeError)) throw qcore::Refusal("core.importing.text_encoding", {path});
  };
  if (sheet)
    return read_with(pd.attr("read_excel"), p, kw, [&](nb::python_error&) { unreadable_workbook(path); });
  if (json)
    return read_with(pd.attr("read_json"), p, kw, [&](nb::python_error& e) {
      text_refusal(e);
      if (e.matches(PyExc_ValueError)) throw qcore::Refusal("core.importing.json_not_a_table", {path});
      throw;
    });
  return read_with(pd.attr("read_csv"), p, kw, [&](nb::python_error& e) {
    text_refusal(e);
    throw;
  });
}

nb::tuple load_table(nb::handle path) {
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

A workbook is sized before it is read, from the file itself: an .xlsx archive
may unpack to at most MAX_UNPACKED_BYTES in all, no part larger than 1 MiB may
unpack to more than MAX_RATIO times its packed size, and no sheet may span more
than MAX_ROWS rows or MAX_CELLS cells (rows times columns, as the reader builds
them, whatever range the sheet declares); the worksheets of an .xls file may
take at most MAX_CELLS cells together.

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
    read. A workbook beyond one of the caps, or one that is not a readable
    .xlsx or .xls file. A text file that is neither UTF-8 nor UTF-16 with a
    byte-order mark. A JSON file that holds no table (a single value, say).
FileNotFoundError
    No file of that name exists.
Exception
    Any other error of the CSV reader (a malformed file), unchanged.
)";

constexpr const char* kValidateSig =
    "def validate_columns(headers: collections.abc.Sequence[str], "
    "columns: collections.abc.Sequence[collections.abc.Sequence[typing.Any]], "
    "roles: collections.abc.Sequence[str]) -> quorvel.core.importing.ImportReport";
constexpr const char* kValidateDoc = R"(Apply a role to every column and collect the rejected cells.

Roles: "time" (a finite number > 0), "number" (any finite number), "count"
(a finite whole number >= 0, returned as int), "text" (its text form) and
"ignore" (the column is skipped). Blank cells (None, empty or white-space
text) are never errors: they become None. Numbers are read as Python's
float() reads the cell's text with every "," removed.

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
)";

}  // namespace

NB_MODULE(importing, m) {
  qb::init_module(m);
  nb::tuple roles = nb::make_tuple(kRoleNames[0], kRoleNames[1], kRoleNames[2], kRoleNames[3], kRoleNames[4]);
  roles_tuple = roles.inc_ref();
  m.attr("ROLES") = roles;
  m.attr("MAX_CELLS") = nb::int_(kMaxCells);
  m.attr("MAX_ROWS") = nb::int_(kMaxRows);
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
