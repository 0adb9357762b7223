// inspect.signature for compiled functions: the binding library's function,
// method and bound-method types get a __signature__ attribute whose value is
// built, when asked, from the signature text the library records for each
// function (quorvel._signature does the parsing).
#include "bind/bind.hpp"

namespace qb {

namespace {

PyObject* make_signature(PyObject* self, bool bound) {
  PyObject* mod = PyImport_ImportModule("quorvel._signature");
  if (!mod) return nullptr;
  PyObject* fn = PyObject_GetAttrString(mod, "signature_of");
  Py_DECREF(mod);
  if (!fn) return nullptr;
  PyObject* args[] = {self, bound ? Py_True : Py_False};
  PyObject* sig = PyObject_Vectorcall(fn, args, 2, nullptr);
  Py_DECREF(fn);
  return sig;
}

PyObject* unbound_signature(PyObject* self, void*) { return make_signature(self, false); }
PyObject* bound_signature(PyObject* self, void*) { return make_signature(self, true); }

PyGetSetDef unbound_def{"__signature__", &unbound_signature, nullptr, "inspect.Signature of the function", nullptr};
PyGetSetDef bound_def{"__signature__", &bound_signature, nullptr, "inspect.Signature of the bound method", nullptr};

void add_signature(PyTypeObject* tp, PyGetSetDef* def) {
  PyObject* dict = tp->tp_dict;  // a heap type's own attribute dict
  if (!dict || PyDict_GetItemString(dict, "__signature__")) return;
  PyObject* descr = PyDescr_NewGetSet(tp, def);
  if (!descr) throw nb::python_error();
  const int rc = PyDict_SetItemString(dict, "__signature__", descr);
  Py_DECREF(descr);
  if (rc < 0) throw nb::python_error();
  PyType_Modified(tp);
}

}  // namespace

void install_signatures() {
  nb::object fn = nb::cpp_function([](int) {});
  nb::object method = nb::cpp_function([](nb::handle) {}, nb::is_method());
  add_signature(Py_TYPE(fn.ptr()), &unbound_def);
  add_signature(Py_TYPE(method.ptr()), &unbound_def);
  // A method read through an instance: the binding library's bound-method type.
  PyTypeObject* method_tp = Py_TYPE(method.ptr());
  if (method_tp->tp_descr_get) {
    nb::object bound = nb::steal(method_tp->tp_descr_get(method.ptr(), Py_None, (PyObject*)&PyBaseObject_Type));
    if (!bound.is_valid()) throw nb::python_error();
    if (Py_TYPE(bound.ptr()) != method_tp) add_signature(Py_TYPE(bound.ptr()), &bound_def);
  }
}

}  // namespace qb
