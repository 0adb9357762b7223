/*
 * Vets a life law's parameters before a routine compiles it: reads params from the law once, looks
 * up just the names its kind uses, and hands back that same object, so the caller reads the
 * mapping that was checked.
 */
#include "bind/law_params.hpp"

#include <string>

#include "bind/life_records.hpp"
#include "qcore/life/law.hpp"

namespace qb {

nb::object checked_params(nb::handle law, nb::handle kind, const char* family) {
  nb::object params = law.attr("params");
  // a mapping of names to values, or the TypeError of the record's own reading
  (void)Convert<qcore::life::Params>::from(params, "params");
  if (!PyUnicode_Check(kind.ptr())) return params;
  const auto k = qcore::life::known_kind(text_of(kind, "kind"));
  if (!k) return params;
  const qcore::life::ParamNames& names = qcore::life::param_names(*k);
  for (int i = 0; i < names.count; ++i) {
    nb::str name(names.names[static_cast<std::size_t>(i)]);
    // A KeyError means an absent entry and is cleared so that the loop can go on; an exception of
    // another type raised by the lookup goes to the caller unchanged.
    PyObject* v = PyObject_GetItem(params.ptr(), name.ptr());
    if (!v) {
      if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw nb::python_error();
      PyErr_Clear();
      continue;
    }
    nb::object value = nb::steal(v);
    if (is_real(value)) continue;
    nb::object text = tx((std::string(family) + "model_parameter_must_be_finite").c_str())
                          .attr("format")(kind, name, value);
    PyErr_SetObject(PyExc_ValueError, text.ptr());
    throw nb::python_error();
  }
  return params;
}

}  // namespace qb
