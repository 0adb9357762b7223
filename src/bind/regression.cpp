/*
 * Turns the caller's Python arguments into plain C++ values for the regression fits, and results
 * back into numpy arrays. A table passes through numpy twice, first as it stands so that its type
 * can be judged, then as contiguous float64, and is copied into a vector the caller owns. Numpy's
 * refusals are reworded on the way, and nested sequences are searched for uneven rows only after
 * such a refusal. Status flags take the same table route when they are a plain numeric array, and
 * are otherwise compared one by one. The functions call Python throughout, so the GIL must be
 * held.
 */
#include "bind/regression.hpp"

#include <cstring>
#include <string>

#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {
// Releases the view on every exit, including a throw. held is set only after PyObject_GetBuffer
// succeeds, because a view that was never filled must not be released.
struct Buffer {
  Py_buffer view{};
  bool held = false;
  ~Buffer() {
    if (held) PyBuffer_Release(&view);
  }
};

std::string type_of(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// Whether nested sequences (lists, tuples, arrays; text counts as a value)
// have rows of unequal length at some depth: what numpy refuses as an
// inhomogeneous shape. Read only after numpy has refused the table; an item
// that cannot be read answers "no", leaving numpy's refusal to the caller's
// own error.
bool nested_shape(nb::handle h, std::vector<Py_ssize_t>& shape, bool& ragged, int depth) {
  // The caller reuses one vector for every later sibling, so the shape of the previous item has to
  // be dropped first.
  shape.clear();
  PyObject* o = h.ptr();
  // A value that is no sequence has the empty shape. The depth limit ends the recursion for a list
  // that contains itself; anything deeper counts as a plain value.
  if (depth > 32 || PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o) || !PySequence_Check(o)) return true;
  nb::object seq = nb::steal(PySequence_Fast(o, ""));
  if (!seq.is_valid()) {
    PyErr_Clear();
    return false;
  }
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // Each item's shape is compared with the first one's: [[1, 2], [3]] gives {2} and {1}, so it is
  // ragged, while [[1, 2], [3, 4]] gives {2} twice and the whole has shape {2, 2}. A number beside
  // a row, as in [1, [2]], is ragged too, since {} differs from {1}.
  std::vector<Py_ssize_t> first, other;
  for (Py_ssize_t i = 0; i < n && !ragged; ++i) {
    if (!nested_shape(PySequence_Fast_GET_ITEM(seq.ptr(), i), i == 0 ? first : other, ragged, depth + 1)) return false;
    if (i > 0 && other != first) ragged = true;
  }
  shape.push_back(n);
  shape.insert(shape.end(), first.begin(), first.end());
  return true;
}

bool is_ragged(nb::handle h) {
  std::vector<Py_ssize_t> shape;
  bool ragged = false;
  return nested_shape(h, shape, ragged, 0) && ragged;
}

// numpy's float64 array of a caller's table, its refusals in the engine's
// words (see float_table).
nb::object float64_array(nb::handle h, const char* what, const char* ragged_key) {
  const std::string w(what);
  if (h.is_none() || PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()) || is_complex(h))
    throw qcore::TypeError(w + " must be a table of real numbers, not " + type_of(h));
  nb::object arr;
  try {
    // read as it is first, so that complex numbers and dates are seen before
    // numpy's cast to floats would drop their imaginary part or count days
    arr = pyrefs().np_asarray(h);
  } catch (nb::python_error& e) {
    // A ValueError with another cause fails the is_ragged test and reaches the plain rethrow below
    // unchanged.
    if (e.matches(PyExc_ValueError) && is_ragged(h)) {
      if (ragged_key) throw qcore::Refusal::unformatted(ragged_key);
      throw qcore::ValueError(w + " must be a table whose rows all hold the same number of values");
    }
    if (e.matches(PyExc_RuntimeError)) throw qcore::TypeError(w + " must not change while it is read");
    if (e.matches(PyExc_OverflowError))
      throw qcore::OverflowError(w + " holds an integer beyond the range of floating-point numbers");
    throw;
  }
  const std::string kind = text_of(arr.attr("dtype").attr("kind"), "dtype.kind");
  if (kind == "c") throw qcore::TypeError(w + " must hold real numbers, not complex numbers");
  if (kind == "M" || kind == "m") throw qcore::TypeError(w + " must hold real numbers, not dates or durations");
  if (kind == "V") throw qcore::TypeError(w + " must hold real numbers, not structured records");
  try {
    // The buffer request and the single memcpy in float_table rely on this contiguous layout.
    // Object and text arrays get this far, and their items are converted here.
    return pyrefs().np_ascontiguousarray(arr, "dtype"_a = "float64");
  } catch (nb::python_error& e) {
    // an object or text array whose items float() refuses
    if (e.matches(PyExc_ValueError)) throw qcore::ValueError(w + " must hold numbers; it holds text that spells none");
    if (e.matches(PyExc_OverflowError))
      throw qcore::OverflowError(w + " holds an integer beyond the range of floating-point numbers");
    if (e.matches(PyExc_TypeError)) {
      const std::string what_kind = kind == "O" ? "an item that is no real number" : "items that are no real numbers";
      throw qcore::TypeError(w + " must be a table of real numbers; this " + type_of(h) + " holds " + what_kind);
    }
    throw;
  }
}

}  // namespace

FloatTable float_table(nb::handle h, const char* what, const char* ragged_key) {
  nb::object arr = float64_array(h, what, ragged_key);
  Buffer b;
  if (PyObject_GetBuffer(arr.ptr(), &b.view, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT | PyBUF_ND) != 0)
    throw nb::python_error();
  b.held = true;
  FloatTable t;
  t.ndim = b.view.ndim;
  if (b.view.itemsize != static_cast<Py_ssize_t>(sizeof(double)))
    throw qcore::TypeError("a table of float64 values was expected");
  if (t.ndim == 0) {
    t.rows = t.cols = 1;
  } else if (t.ndim == 1) {
    t.rows = 1;
    t.cols = static_cast<std::size_t>(b.view.shape[0]);
  } else {
    // Axes after the first are flattened into columns: shape (4, 2, 3) gives 4 rows of 6.
    t.rows = static_cast<std::size_t>(b.view.shape[0]);
    t.cols = 1;
    for (int d = 1; d < t.ndim; ++d) t.cols *= static_cast<std::size_t>(b.view.shape[d]);
  }
  // view.len counts bytes, so it is divided by the item size checked above.
  const std::size_t n = static_cast<std::size_t>(b.view.len) / sizeof(double);
  t.data.resize(n);
  // An empty vector may have a null data(), which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(t.data.data(), b.view.buf, n * sizeof(double));
  return t;
}

FloatTable covariate_table(nb::handle h, const char* what, const char* ragged_key) {
  FloatTable t = float_table(h, what, ragged_key);
  // Five values arrive as 1 row of 5 and leave as 5 rows of 1. Only the counts change, since a
  // single row and a single column have the same order in memory.
  if (t.ndim == 1) {
    t.rows = t.cols;
    t.cols = 1;
    t.ndim = 2;
    return t;
  }
  if (t.ndim != 2)
    throw qcore::ValueError(std::string(what) + " must be a table: one row of numbers per unit (or one number per "
                            "unit for a single covariate)");
  return t;
}

bool py_equal(nb::handle a, nb::handle b) {
  // PyObject_RichCompareBool would call an object equal to itself without asking it; this form
  // lets a NaN stay unequal to itself.
  nb::object r = nb::steal(PyObject_RichCompare(a.ptr(), b.ptr(), Py_EQ));
  if (!r.is_valid()) throw nb::python_error();
  return truth(r);
}

bool py_equal(nb::handle a, const char* text) {
  // Only an exact str takes this shortcut, because a subclass may define its own equality.
  if (PyUnicode_CheckExact(a.ptr())) return PyUnicode_CompareWithASCIIString(a.ptr(), text) == 0;
  // An array compares element by element: it equals no text.
  const int array = PyObject_IsInstance(a.ptr(), pyrefs().np_ndarray.ptr());
  if (array < 0) throw nb::python_error();
  if (array == 1) return false;
  nb::str s(text);
  return py_equal(a, s);
}

std::vector<unsigned char> cox_events(nb::handle flags, const char* what) {
  // A numeric numpy array: equality with 1 is a comparison of values (a
  // subclass whose ndim is no int is read item by item).
  if (PyObject_IsInstance(flags.ptr(), pyrefs().np_ndarray.ptr()) == 1) {
    const std::string kind = text_of(flags.attr("dtype").attr("kind"), "dtype.kind");
    const nb::object ndim = flags.attr("ndim");
    if ((kind == "f" || kind == "i" || kind == "u" || kind == "b") && PyLong_CheckExact(ndim.ptr()) &&
        PyLong_AsLong(ndim.ptr()) == 1) {
      FloatTable t = float_table(flags, what);
      std::vector<unsigned char> d(t.data.size());
      // NaN equals nothing, so it counts as an event. Flags 0, 1, 2 give 1, 0, 1.
      for (std::size_t i = 0; i < d.size(); ++i) d[i] = t.data[i] == 1.0 ? 0 : 1;
      return d;
    }
  }
  std::string msg = std::string(what) + " must be a sequence of status flags, not " + nb::type_name(flags.type()).c_str();
  nb::object seq = stable_items(flags, msg.c_str());
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  // A borrowed pointer, valid only while seq is alive and keeps its size.
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<unsigned char> d(static_cast<std::size_t>(n));
  nb::int_ one(1);
  nb::str one_text("1"), one_dot("1.0");
  for (Py_ssize_t i = 0; i < n; ++i) {
    nb::handle f(items[i]);
    bool censored;
    // Common types are settled without general Python comparisons. bool needs its own check
    // because it is a subclass of int, which the exact test rejects. Text must match exactly, so
    // "1.00" is an event, as is None.
    if (PyFloat_Check(f.ptr())) censored = PyFloat_AS_DOUBLE(f.ptr()) == 1.0;  // numpy float64 too
    else if (PyLong_CheckExact(f.ptr()) || PyBool_Check(f.ptr())) censored = py_equal(f, one);
    else if (PyUnicode_CheckExact(f.ptr()))
      censored = PyUnicode_CompareWithASCIIString(f.ptr(), "1") == 0 ||
                 PyUnicode_CompareWithASCIIString(f.ptr(), "1.0") == 0;
    else if (f.is_none()) censored = false;
    else
      censored = py_equal(f, one) || py_equal(f, one_text) || py_equal(f, one_dot) || py_equal(f, nb::handle(Py_True));
    d[static_cast<std::size_t>(i)] = censored ? 0 : 1;
  }
  return d;
}

void refuse_with(const char* key, std::initializer_list<nb::handle> args) {
  nb::list a;
  for (nb::handle h : args) a.append(h);
  nb::object text = tx(key).attr("format")(*nb::tuple(a));
  // The error must be pending before the throw, since nb::python_error takes over the current
  // Python error.
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

std::size_t length_of(nb::handle h) {
  const Py_ssize_t n = PyObject_Length(h.ptr());
  if (n < 0) throw nb::python_error();
  return static_cast<std::size_t>(n);
}

nb::object square_array(const std::vector<std::vector<double>>& m) {
  const std::size_t n = m.size();
  nb::object arr = nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(n, n), "dtype"_a = "float64");
  Buffer b;
  if (PyObject_GetBuffer(arr.ptr(), &b.view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw nb::python_error();
  b.held = true;
  double* out = static_cast<double*>(b.view.buf);
  // Each row of m must hold at least n values; the lengths are not checked here.
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) out[i * n + j] = m[i][j];
  return arr;
}

nb::object columns_array(std::size_t rows, std::size_t cols, const double* colmajor) {
  nb::object arr = nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(rows, cols), "dtype"_a = "float64");
  Buffer b;
  if (PyObject_GetBuffer(arr.ptr(), &b.view, PyBUF_C_CONTIGUOUS | PyBUF_WRITABLE) != 0) throw nb::python_error();
  b.held = true;
  double* out = static_cast<double*>(b.view.buf);
  // Transposes while copying: with 2 rows and 3 columns, element (0, 1) is read from colmajor[2]
  // and written to out[1].
  for (std::size_t i = 0; i < rows; ++i)
    for (std::size_t j = 0; j < cols; ++j) out[i * cols + j] = colmajor[j * rows + i];
  return arr;
}

}  // namespace qb
