#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <type_traits>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {
std::string tname(nb::handle h) { return nb::type_name(h.type()).c_str(); }

[[noreturn]] void type_error(const char* what, const std::string& expected, nb::handle h) {
  throw qcore::TypeError(std::string(what) + " must be " + expected + ", not " + tname(h));
}

bool is_text(nb::handle h) { return PyUnicode_Check(h.ptr()) || PyBytes_Check(h.ptr()); }

// isinstance(h, cls); an error raised on the way (a hostile __class__) is
// passed on rather than left set behind a plain "no".
bool is_instance_of(nb::handle h, nb::handle cls) {
  const int r = PyObject_IsInstance(h.ptr(), cls.ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}
}  // namespace

void not_the_record(nb::python_error& e, nb::handle obj, const char* param, const char* record) {
  // The AttributeError's name says which field the object lacks, and its obj
  // which object lacks it (None when the error was raised by hand): the
  // argument itself, or something it holds (a field, a child, an item).
  const nb::object name = nb::getattr(e.value(), "name", nb::none());
  const nb::object lacking = nb::getattr(e.value(), "obj", nb::none());
  std::string text = std::string(param) + " must be a " + record;
  if (lacking.is_none() || lacking.is(obj)) {
    text += ", not " + tname(obj);
    if (PyUnicode_Check(name.ptr())) text += std::string(" (it has no field '") + nb::str(name).c_str() + "')";
  } else {
    text += "; it holds a " + tname(lacking);
    if (PyUnicode_Check(name.ptr())) text += std::string(" where an object with a field '") + nb::str(name).c_str() + "' is needed";
  }
  throw qcore::TypeError(text);
}

bool is_bool(nb::handle h) {
  if (PyBool_Check(h.ptr())) return true;
  const nb::handle np_bool = pyrefs().np_bool;
  return is_instance_of(h, np_bool);
}

bool truth(nb::handle h, const char* what) {
  const int t = PyObject_IsTrue(h.ptr());
  if (t < 0) {
    nb::python_error e;
    if (e.matches(PyExc_ValueError) && is_instance_of(h, pyrefs().np_ndarray))
      throw qcore::TypeError(std::string(what) + " must be true or false, not an array");
    throw e;
  }
  return t == 1;
}

bool flag(nb::handle h, const char* what) {
  if (!is_bool(h)) throw qcore::TypeError(std::string(what) + " must be True or False, not " + tname(h));
  return PyObject_IsTrue(h.ptr()) == 1;
}

void refuse_bool(nb::handle h, const char* what) {
  if (is_bool(h)) throw qcore::TypeError(std::string(what) + " must be an integer, not " + tname(h));
}

bool is_int(nb::handle h) {
  if (PyBool_Check(h.ptr())) return false;
  if (PyLong_Check(h.ptr())) return true;
  const nb::handle np_integer = pyrefs().np_integer;
  return is_instance_of(h, np_integer);
}

// A complex number (Python's, or any of numpy's complex scalars): numpy would
// drop its imaginary part with only a warning.
bool is_complex(nb::handle h) {
  if (PyComplex_Check(h.ptr())) return true;
  if (PyFloat_CheckExact(h.ptr()) || PyLong_CheckExact(h.ptr())) return false;
  return is_instance_of(h, pyrefs().np_complexfloating);
}

bool is_real(nb::handle h) {
  if (is_bool(h)) return false;
  if (PyFloat_Check(h.ptr()) || is_int(h)) return true;
  const nb::handle np_floating = pyrefs().np_floating;
  return is_instance_of(h, np_floating);
}

double to_real(nb::handle h, const char* what) {
  // a float or a float subclass (numpy's float64 among them): its value, as
  // float() reads it
  if (PyFloat_Check(h.ptr())) return PyFloat_AS_DOUBLE(h.ptr());
  // numpy would hand over a complex number's real part with only a warning.
  if (is_text(h) || h.is_none() || is_complex(h)) type_error(what, "a real number", h);
  double v = PyFloat_AsDouble(h.ptr());
  if (v == -1.0 && PyErr_Occurred()) {
    if (PyErr_ExceptionMatches(PyExc_TypeError)) {
      PyErr_Clear();
      type_error(what, "a real number", h);
    }
    // An integer past the doubles (10**400): the same OverflowError, which
    // callers may catch to read it as an infinity, with a text that names the
    // argument (Python's names nothing).
    if (PyErr_ExceptionMatches(PyExc_OverflowError) && is_int(h)) {
      PyErr_Clear();
      const std::string text = std::string(what) + " is an integer beyond the range of floating-point numbers";
      PyErr_SetString(PyExc_OverflowError, text.c_str());
    }
    throw nb::python_error();
  }
  return v;
}

double real_value(nb::handle h, const char* what) {
  if (is_bool(h)) type_error(what, "a real number", h);
  return to_real(h, what);
}

double gate_real(nb::handle h, const char* what) {
  try {
    return to_real(h, what);
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_OverflowError) || !is_int(h)) throw;
    const int positive = PyObject_RichCompareBool(h.ptr(), nb::int_(0).ptr(), Py_GT);
    if (positive < 0) throw nb::python_error();
    return positive ? HUGE_VAL : -HUGE_VAL;
  }
}

long long to_int(nb::handle h, const char* what) {
  if (!is_int(h)) type_error(what, "an integer", h);
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  int overflow = 0;
  long long v = PyLong_AsLongLongAndOverflow(idx.ptr(), &overflow);
  if (overflow) throw qcore::OverflowError(std::string(what) + " is too large");
  if (v == -1 && PyErr_Occurred()) throw nb::python_error();
  return v;
}

namespace {

[[noreturn]] void not_reals(const char* what, nb::handle h) {
  type_error(what, "a one-dimensional sequence of real numbers", h);
}

// A numpy integer or floating scalar, judged by its type alone (numpy's
// bools and complex numbers are neither): a number whose value float() gives
// without a question.
bool numpy_real_scalar(PyObject* o) {
  PyTypeObject* t = Py_TYPE(o);
  return PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(pyrefs().np_floating.ptr())) ||
         PyType_IsSubtype(t, reinterpret_cast<PyTypeObject*>(pyrefs().np_integer.ptr()));
}

// The value of a list item that is plainly a real number, read without a
// Python call where there is none to make: a float or a float subclass
// (numpy's float64 is one), an int within the doubles, a numpy integer or
// floating scalar (the fixed-width ones read from the object itself). False
// for anything else (bools, text, an int past the doubles, a caller's own
// number class), which the checked path then reads or refuses in its words.
bool plain_real(PyObject* o, double& v) {
  if (PyFloat_Check(o)) {
    v = PyFloat_AS_DOUBLE(o);
    return true;
  }
  if (PyLong_CheckExact(o)) {
    v = PyLong_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  for (const auto& s : pyrefs().np_real_scalars) {
    if (Py_TYPE(o) == s.type) {
      v = s.value(o);
      return true;
    }
  }
  if (numpy_real_scalar(o)) {  // numpy's other real scalars and subclasses of them
    v = PyFloat_AsDouble(o);
    if (v == -1.0 && PyErr_Occurred()) {
      PyErr_Clear();
      return false;
    }
    return true;
  }
  return false;
}

// The items of a sequence (a tuple of them, see stable_items), each a real
// number; item i named by its Python index. A bool is no measurement: it is
// refused as any other non-number.
std::vector<double> items_to_reals(nb::handle seq_like, const char* what) {
  nb::object seq = stable_items(seq_like, "not iterable");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
  PyObject** items = PySequence_Fast_ITEMS(seq.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    double v;
    if (plain_real(items[i], v)) {
      out.push_back(v);
      continue;
    }
    nb::handle item(items[i]);
    if (!is_real(item))
      throw qcore::TypeError(std::string(what) + " must hold real numbers; item " + std::to_string(i) + " is " +
                             tname(item));
    out.push_back(to_real(item, what));
  }
  return out;
}

// A Py_buffer released on every path.
struct BufferView {
  Py_buffer view{};
  bool held = false;
  ~BufferView() {
    if (held) PyBuffer_Release(&view);
  }
};

template <class T>
void read_strided(const Py_buffer& v, std::vector<double>& out) {
  const auto n = static_cast<std::size_t>(v.shape[0]);
  const Py_ssize_t step = v.strides ? v.strides[0] : v.itemsize;
  const char* p = static_cast<const char*>(v.buf);
  out.resize(n);
  if (std::is_same_v<T, double> && step == static_cast<Py_ssize_t>(sizeof(double))) {
    if (n) std::memcpy(out.data(), p, n * sizeof(double));
    return;
  }
  for (std::size_t i = 0; i < n; ++i, p += step) {
    T x;
    std::memcpy(&x, p, sizeof(T));
    out[i] = static_cast<double>(x);
  }
}

enum class BufferRead { Done, Objects, ByNumpy };

// Reads a one-dimensional buffer of integers or floats in the machine's byte
// order. Objects: a buffer of Python objects (read item by item instead);
// ByNumpy: a layout read through numpy's own conversion (another byte order,
// half floats).
BufferRead read_buffer(nb::handle h, const char* what, std::vector<double>& out) {
  BufferView b;
  if (PyObject_GetBuffer(h.ptr(), &b.view, PyBUF_RECORDS_RO) != 0) {
    // An exporter that offers no strided, formatted view: read it by items.
    PyErr_Clear();
    return BufferRead::Objects;
  }
  b.held = true;
  const Py_buffer& v = b.view;
  if (v.ndim != 1) not_reals(what, h);
  const char* fmt = v.format ? v.format : "B";
  char order = '@';
  if (*fmt && std::strchr("@=<>!", *fmt)) order = *fmt++;
  const std::string code(fmt);
  if (code == "O") return BufferRead::Objects;
  const bool little = order == '<' || order == '=' || order == '@';
  static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the buffer reader assumes a little-endian machine");
  const bool is_float = code == "d" || code == "f" || code == "e";
  const bool is_signed = code.size() == 1 && std::strchr("bhilqn", code[0]);
  const bool is_unsigned = code.size() == 1 && std::strchr("BHILQN", code[0]);
  if (!is_float && !is_signed && !is_unsigned) {
    const std::string kind = code == "?"                 ? "bools"
                             : code.rfind("Z", 0) == 0   ? "complex numbers"
                                                         : std::string("items of buffer format '") +
                                                               (v.format ? v.format : "B") + "'";
    throw qcore::TypeError(std::string(what) + " must hold real numbers, not " + kind);
  }
  if (!little || code == "e") return BufferRead::ByNumpy;
  const Py_ssize_t size = v.itemsize;
  if (code == "d" && size == 8) read_strided<double>(v, out);
  else if (code == "f" && size == 4) read_strided<float>(v, out);
  else if (is_signed && size == 1) read_strided<std::int8_t>(v, out);
  else if (is_signed && size == 2) read_strided<std::int16_t>(v, out);
  else if (is_signed && size == 4) read_strided<std::int32_t>(v, out);
  else if (is_signed && size == 8) read_strided<std::int64_t>(v, out);
  else if (is_unsigned && size == 1) read_strided<std::uint8_t>(v, out);
  else if (is_unsigned && size == 2) read_strided<std::uint16_t>(v, out);
  else if (is_unsigned && size == 4) read_strided<std::uint32_t>(v, out);
  else if (is_unsigned && size == 8) read_strided<std::uint64_t>(v, out);
  else return BufferRead::ByNumpy;
  return BufferRead::Done;
}

// numpy's float64 copy of an array-like, read as a plain buffer.
std::vector<double> reals_by_numpy(nb::handle h, const char* what) {
  nb::object f = pyrefs().np_ascontiguousarray(h, "dtype"_a = "float64");
  std::vector<double> out;
  if (read_buffer(f, what, out) != BufferRead::Done) not_reals(what, h);
  return out;
}

std::vector<double> buffer_to_reals(nb::handle h, const char* what) {
  std::vector<double> out;
  switch (read_buffer(h, what, out)) {
    case BufferRead::Done: return out;
    case BufferRead::ByNumpy: return reals_by_numpy(h, what);
    case BufferRead::Objects: break;
  }
  if (!PySequence_Check(h.ptr())) not_reals(what, h);
  return items_to_reals(h, what);
}

}  // namespace

std::vector<double> to_reals(nb::handle h, const char* what) {
  PyObject* o = h.ptr();
  // The common case first: a list or tuple of floats.
  if (PyList_Check(o) || PyTuple_Check(o)) return items_to_reals(h, what);
  if (is_text(h) || PyByteArray_Check(o) || h.is_none() || PyDict_Check(o) || PyAnySet_Check(o))
    not_reals(what, h);
  // numpy arrays (subclasses included), array.array, memoryview: the buffer
  // holds the numbers; its layout comes from the exporter, not from Python
  // attributes that a subclass could change.
  if (PyObject_CheckBuffer(o)) return buffer_to_reals(h, what);
  // Array-likes without a buffer (a pandas Series): numpy's array of them.
  int has_array = PyObject_HasAttrStringWithError(o, "__array__");
  if (has_array < 0) throw nb::python_error();
  if (has_array) {
    nb::object arr = pyrefs().np_asarray(h);
    if (PyObject_CheckBuffer(arr.ptr())) return buffer_to_reals(arr, what);
  }
  // Any other sequence (a range, a deque, a sequence class of the caller's).
  if (!PySequence_Check(o)) not_reals(what, h);
  return items_to_reals(h, what);
}

std::vector<double> to_reals_or_empty(nb::handle h, const char* what) {
  if (h.is_none()) return {};
  return to_reals(h, what);
}

namespace {
// A bool or a complex number anywhere in a list or tuple, nested ones
// included (numpy would read a bool as 0 or 1 and drop an imaginary part);
// the index path of the first is named.
void refuse_bool_items(nb::handle h, const char* what, const std::string& path, int depth) {
  if (depth > 32 || !(PyList_Check(h.ptr()) || PyTuple_Check(h.ptr()))) return;
  nb::object items = stable_items(h, "not iterable");
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  PyObject** v = PySequence_Fast_ITEMS(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (PyFloat_CheckExact(v[i]) || PyLong_CheckExact(v[i])) continue;
    const std::string at = path + "[" + std::to_string(i) + "]";
    if (is_bool(v[i])) throw qcore::TypeError(std::string(what) + " must hold real numbers; item " + at + " is bool");
    if (is_complex(v[i]))
      throw qcore::TypeError(std::string(what) + " must hold real numbers; item " + at + " is complex");
    refuse_bool_items(v[i], what, at, depth + 1);
  }
}
}  // namespace

nb::object real_array(nb::handle h, const char* what) {
  // numpy would read a text as the number it spells, and a bool as 0 or 1.
  if (is_text(h) || h.is_none() || is_bool(h) || is_complex(h))
    type_error(what, "a real number or an array of real numbers", h);
  if (is_instance_of(h, pyrefs().np_ndarray)) {
    nb::object kind = h.attr("dtype").attr("kind");
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "b") == 0)
      throw qcore::TypeError(std::string(what) + " must hold real numbers, not bools");
    if (PyUnicode_Check(kind.ptr()) && PyUnicode_CompareWithASCIIString(kind.ptr(), "c") == 0)
      throw qcore::TypeError(std::string(what) + " must hold real numbers, not complex numbers");
  }
  refuse_bool_items(h, what, "", 0);
  try {
    return pyrefs().np_asarray(h, "dtype"_a = "float64", "order"_a = "C");
  } catch (nb::python_error& e) {
    // an integer past the doubles (10**400): the OverflowError, naming the
    // argument as to_real does
    if (e.matches(PyExc_OverflowError))
      throw qcore::OverflowError(std::string(what) + (is_int(h) ? " is" : " holds") +
                                 " an integer beyond the range of floating-point numbers");
    // numpy's own refusals of the value; a caller's __float__ or __len__
    // raising some other error is passed on.
    if (!(e.matches(PyExc_ValueError) || e.matches(PyExc_TypeError) || e.matches(PyExc_RuntimeError))) throw;
    throw qcore::TypeError(std::string(what) + " must be a real number or an array of real numbers; numpy cannot "
                           "read this " + tname(h) + " as one");
  }
}

nb::object int_object(nb::handle h, const char* what) {
  if (!is_int(h)) type_error(what, "an integer", h);
  nb::object idx = nb::steal(PyNumber_Index(h.ptr()));
  if (!idx.is_valid()) throw nb::python_error();
  return idx;
}

namespace {
// Whether h is a pandas DataFrame. A DataFrame exists only once pandas is
// imported: no import here.
bool is_dataframe(nb::handle h) {
  PyObject* modules = PyImport_GetModuleDict();
  PyObject* pandas = nullptr;
  if (PyDict_GetItemStringRef(modules, "pandas", &pandas) < 0) throw nb::python_error();
  nb::object pd = nb::steal(pandas);
  if (!pd.is_valid()) return false;
  nb::object frame = nb::getattr(pd, "DataFrame", nb::none());
  return PyType_Check(frame.ptr()) && is_instance_of(h, frame);
}

nb::object frame_tuples(nb::handle frame) { return frame.attr("itertuples")("index"_a = false, "name"_a = nb::none()); }
}  // namespace

nb::object positional_rows(nb::handle h) { return is_dataframe(h) ? frame_tuples(h) : nb::borrow(h); }

nb::object table_rows(nb::handle h, std::initializer_list<const char*> columns) {
  if (!is_dataframe(h)) return nb::borrow(h);
  nb::object labels = nb::steal(PySequence_List(h.attr("columns").ptr()));
  if (!labels.is_valid()) throw nb::python_error();
  const Py_ssize_t k = PyList_GET_SIZE(labels.ptr());
  // A frame built from plain rows has the columns 0, 1, ...: its rows stand
  // in the documented order.
  bool unnamed = true;
  for (Py_ssize_t i = 0; i < k && unnamed; ++i) {
    PyObject* c = PyList_GET_ITEM(labels.ptr(), i);
    unnamed = PyLong_CheckExact(c) && PyLong_AsSsize_t(c) == i;
  }
  if (unnamed) return frame_tuples(h);
  // Each expected name once, as a text; then the members are read by name.
  nb::list wanted;
  bool named = true;
  for (const char* name : columns) {
    Py_ssize_t seen = 0;
    for (Py_ssize_t i = 0; i < k; ++i) {
      PyObject* c = PyList_GET_ITEM(labels.ptr(), i);
      if (PyUnicode_Check(c) && PyUnicode_CompareWithASCIIString(c, name) == 0) ++seen;
    }
    named = named && seen == 1;
    wanted.append(nb::str(name));
  }
  if (!named) {
    nb::object text = tx("estimate.durnop.frame_columns_must_be")
                          .attr("format")(nb::str(", ").attr("join")(wanted), labels);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  }
  return frame_tuples(h[wanted]);
}

nb::object stable_items(nb::handle h, const char* not_iterable) {
  if (PyTuple_CheckExact(h.ptr())) return nb::borrow(h);
  if (PyList_CheckExact(h.ptr())) return nb::steal(PyList_AsTuple(h.ptr()));
  nb::object seq = nb::steal(PySequence_Fast(h.ptr(), not_iterable));
  if (!seq.is_valid()) throw nb::python_error();
  if (PyTuple_CheckExact(seq.ptr())) return seq;
  nb::object t = nb::steal(PyList_AsTuple(seq.ptr()));
  if (!t.is_valid()) throw nb::python_error();
  return t;
}

nb::object sequence_items(nb::handle h, const char* what, const char* holds) {
  const std::string must = std::string(what) + " must be a sequence of " + holds + ", not " + tname(h);
  if (is_text(h)) throw qcore::TypeError(must);
  return stable_items(h, must.c_str());
}

std::string text_of(nb::handle h, const char* what) {
  if (!PyUnicode_Check(h.ptr())) type_error(what, "a str", h);
  Py_ssize_t n = 0;
  if (const char* utf8 = PyUnicode_AsUTF8AndSize(h.ptr(), &n)) return std::string(utf8, static_cast<std::size_t>(n));
  if (!PyErr_ExceptionMatches(PyExc_UnicodeEncodeError)) throw nb::python_error();
  PyErr_Clear();
  nb::object bytes = nb::steal(PyUnicode_AsEncodedString(h.ptr(), "utf-8", "surrogatepass"));
  if (!bytes.is_valid()) throw nb::python_error();
  return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

double float_like(nb::handle h, const std::string& what) {
  PyObject* o = h.ptr();
  if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
  if (!(PyUnicode_Check(o) || PyBytes_Check(o) || PyByteArray_Check(o))) return real_value(h, what.c_str());
  nb::object f = nb::steal(PyFloat_FromString(o));
  if (f.is_valid()) return PyFloat_AS_DOUBLE(f.ptr());
  if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw nb::python_error();
  PyErr_Clear();
  nb::object r = nb::steal(PyObject_Repr(o));
  if (!r.is_valid()) throw nb::python_error();
  std::string shown = text_of(r, "the text");
  if (shown.size() > 40) shown = shown.substr(0, 37) + "...";
  throw qcore::ValueError(what + " must be a number; the text " + shown + " spells none");
}

nb::object number_items(nb::handle h, const char* what) {
  // A mapping or a set would be read by its keys, or in no order.
  if (h.is_none() || is_text(h) || PyDict_Check(h.ptr()) || PyAnySet_Check(h.ptr()))
    type_error(what, "a sequence of numbers", h);
  const std::string not_iterable = std::string(what) + " must be a sequence of numbers, not " + tname(h);
  return stable_items(h, not_iterable.c_str());
}

std::vector<double> floats_like(nb::handle h, const char* what) {
  if (is_instance_of(h, pyrefs().np_ndarray)) {
    // read by the buffer where the array says it is one-dimensional numbers
    // (a subclass whose ndim is no int is read item by item)
    const std::string kind = text_of(h.attr("dtype").attr("kind"), "dtype.kind");
    const nb::object ndim = h.attr("ndim");
    if ((kind == "f" || kind == "i" || kind == "u") && PyLong_CheckExact(ndim.ptr()) && PyLong_AsLong(ndim.ptr()) == 1)
      return to_reals(h, what);
  }
  nb::object items = number_items(h, what);
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* item = PySequence_Fast_GET_ITEM(items.ptr(), i);
    double v;
    // the item's name is made only for the checked path, which may need it
    if (!plain_real(item, v)) v = float_like(item, std::string(what) + "[" + std::to_string(i) + "]");
    out.push_back(v);
  }
  return out;
}

nb::list to_pylist(const std::vector<double>& v) {
  nb::list out;
  for (double x : v) out.append(nb::float_(x));
  return out;
}

}  // namespace qb
