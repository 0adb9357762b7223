// quorvel.core.importing: the headless core of the import wizard. A data file
// (CSV, spreadsheet or JSON) is read into headers and raw columns through
// pandas, and a role applied to every column turns it into clean values and
// an error grid. Every value stays a Python object as the reader gave it, so
// this module works on Python objects throughout; pandas is imported at the
// first read, never when the module is loaded.
#include <cerrno>
#include <cmath>

#include "bind/bind.hpp"
#include "bind/records.hpp"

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
  nb::object lower = p.attr("lower")();
  nb::object frame;
  if (qb::truth(lower.attr("endswith")(nb::make_tuple(".xlsx", ".xls"))))
    frame = pd.attr("read_excel")(p);
  else if (qb::truth(lower.attr("endswith")(".json")))
    frame = pd.attr("read_json")(p);
  else
    frame = pd.attr("read_csv")(p);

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
holds the headers.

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
    The path starts with a URL scheme ("scheme://"): only local files are read.
FileNotFoundError
    No file of that name exists.
Exception
    Any error of the reader (an unreadable or malformed file), unchanged.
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
