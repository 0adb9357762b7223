#include "bind/records.hpp"

#include <cmath>

#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {

LazyAttr np_ndarray_type("numpy", "ndarray");
LazyAttr np_array_equal("numpy", "array_equal");

bool is_array(PyObject* o) {
  const int r = PyObject_IsInstance(o, np_ndarray_type.get().ptr());
  if (r < 0) throw nb::python_error();
  return r == 1;
}

// Same shape and equal elements; a value that numpy cannot read as an array
// is unequal to any array.
bool arrays_equal(PyObject* a, PyObject* b) { return truth(np_array_equal.get()(nb::handle(a), nb::handle(b))); }

// Nested containers recurse through C++: Python's recursion limit bounds the
// depth, so a list that holds itself ends in RecursionError, not a crash.
struct RecursionGuard {
  RecursionGuard() {
    if (Py_EnterRecursiveCall(" in record comparison")) throw nb::python_error();
  }
  ~RecursionGuard() { Py_LeaveRecursiveCall(); }
  RecursionGuard(const RecursionGuard&) = delete;
  RecursionGuard& operator=(const RecursionGuard&) = delete;
};

bool values_equal(PyObject* a, PyObject* b);

// Items of containers: the very same object is equal, as in Python's own
// container comparison.
bool items_equal(PyObject* a, PyObject* b) { return a == b || values_equal(a, b); }

// Item by item over two sequences of equal length. The items are held while
// they are compared: a nested == runs Python code that may change the
// containers.
bool sequences_equal(nb::handle a, nb::handle b) {
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(a.ptr());
  if (PySequence_Fast_GET_SIZE(b.ptr()) != n) return false;
  for (Py_ssize_t i = 0; i < n; ++i) {
    if (i >= PySequence_Fast_GET_SIZE(a.ptr()) || i >= PySequence_Fast_GET_SIZE(b.ptr())) return false;
    nb::object x = nb::borrow(PySequence_Fast_GET_ITEM(a.ptr(), i));
    nb::object y = nb::borrow(PySequence_Fast_GET_ITEM(b.ptr(), i));
    if (!items_equal(x.ptr(), y.ptr())) return false;
  }
  return true;
}

bool dicts_equal(PyObject* a, PyObject* b) {
  if (PyDict_GET_SIZE(a) != PyDict_GET_SIZE(b)) return false;
  nb::object items = nb::steal(PyDict_Items(a));
  if (!items.is_valid()) throw nb::python_error();
  const Py_ssize_t n = PyList_GET_SIZE(items.ptr());
  for (Py_ssize_t i = 0; i < n; ++i) {
    PyObject* kv = PyList_GET_ITEM(items.ptr(), i);
    PyObject* other = nullptr;
    const int found = PyDict_GetItemRef(b, PyTuple_GET_ITEM(kv, 0), &other);
    if (found < 0) throw nb::python_error();
    if (found == 0) return false;
    nb::object held = nb::steal(other);
    if (!items_equal(PyTuple_GET_ITEM(kv, 1), held.ptr())) return false;
  }
  return true;
}

bool values_equal(PyObject* a, PyObject* b) {
  RecursionGuard guard;
  if (is_array(a) || is_array(b)) return arrays_equal(a, b);
  if ((PyList_CheckExact(a) && PyList_CheckExact(b)) || (PyTuple_CheckExact(a) && PyTuple_CheckExact(b)))
    return sequences_equal(a, b);
  if (PyDict_CheckExact(a) && PyDict_CheckExact(b)) return dicts_equal(a, b);
  nb::object r = nb::steal(PyObject_RichCompare(a, b, Py_EQ));
  if (!r.is_valid()) throw nb::python_error();
  // a numpy scalar against a list answers with an array: compare as arrays
  if (is_array(r.ptr())) return arrays_equal(a, b);
  return truth(r);
}

// A field that is a float NaN in both records: the same answer (a
// goodness-of-fit p-value that does not exist, say), so equal.
bool both_nan(PyObject* a, PyObject* b) {
  return PyFloat_Check(a) && PyFloat_Check(b) && std::isnan(PyFloat_AS_DOUBLE(a)) && std::isnan(PyFloat_AS_DOUBLE(b));
}

const char* kEqDoc =
    "Field-by-field equality of two records of the same class.\n\n"
    "Every compared field must be equal. Values compare as ``==`` compares\n"
    "them, except that a field that is a float NaN in both records is equal\n"
    "(a value that does not exist in either fit), and a numpy array equals\n"
    "a value only of the same shape with equal elements\n"
    "(``numpy.array_equal``: exact, NaN equal to nothing); lists, tuples\n"
    "and dicts compare item by item under the same rule, an item that is\n"
    "the very same object counting as equal (a NaN inside a container\n"
    "equals only itself, as in Python's own container comparison).\n\n"
    "Parameters\n----------\nother : object\n    The value compared with this record.\n\n"
    "Returns\n-------\nbool\n    True or False; NotImplemented for a value of another class, so that\n"
    "    Python falls back to identity.";

}  // namespace

void install_record_equality(nb::handle cls) {
  nb::list names;
  for (nb::handle f : nb::module_::import_("dataclasses").attr("fields")(cls))
    if (truth(f.attr("compare"))) names.append(f.attr("name"));
  nb::tuple fields(names);
  add_method(
      cls, "__eq__",
      [fields](nb::handle self, nb::handle other) -> nb::object {
        if (self.is(other)) return nb::bool_(true);
        if (Py_TYPE(other.ptr()) != Py_TYPE(self.ptr())) return nb::borrow(Py_NotImplemented);
        for (nb::handle name : fields) {
          nb::object a = self.attr(name), b = other.attr(name);
          if (both_nan(a.ptr(), b.ptr())) continue;
          if (!values_equal(a.ptr(), b.ptr())) return nb::bool_(false);
        }
        return nb::bool_(true);
      },
      "other"_a.none(), nb::sig("def __eq__(self, other: object, /) -> bool"), kEqDoc);
}

nb::object make_dataclass(nb::module_& m, const char* name,
                          const std::vector<std::pair<std::string, Default>>& fields, bool frozen) {
  nb::module_ dc = nb::module_::import_("dataclasses");
  nb::object field = dc.attr("field");
  nb::list specs;
  for (const auto& [fname, d] : fields) {
    nb::str n(fname.c_str());
    switch (d.kind) {
      case Default::Kind::Required:
        specs.append(nb::make_tuple(n, "typing.Any"));
        break;
      case Default::Kind::Value:
        specs.append(nb::make_tuple(n, "typing.Any", field("default"_a = d.value)));
        break;
      case Default::Kind::List:
        specs.append(nb::make_tuple(n, "typing.Any", field("default_factory"_a = nb::handle((PyObject*)&PyList_Type))));
        break;
      case Default::Kind::Dict:
        specs.append(nb::make_tuple(n, "typing.Any", field("default_factory"_a = nb::handle((PyObject*)&PyDict_Type))));
        break;
    }
  }
  nb::object modname = m.attr("__name__");
  nb::object cls = dc.attr("make_dataclass")(name, specs, "frozen"_a = frozen, "module"_a = modname);
  install_record_equality(cls);
  nb::setattr(m, name, cls);
  return cls;
}

void set_field_type(nb::handle cls, const char* name, const char* annotation) {
  nb::str text(annotation);
  nb::dict fields = nb::borrow<nb::dict>(cls.attr("__dataclass_fields__"));
  nb::setattr(fields[name], "type", text);
  nb::borrow<nb::dict>(cls.attr("__annotations__"))[name] = text;
  nb::borrow<nb::dict>(cls.attr("__init__").attr("__annotations__"))[name] = text;
}

}  // namespace qb
