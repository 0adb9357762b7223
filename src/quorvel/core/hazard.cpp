// quorvel.core.hazard: hazard rates stated by the user. The polynomial layer
// reads hazard rates typed as polynomials in t into exact rational
// coefficients and solves series and parallel systems of them; the hazard
// object is a life law on a declared domain [0, T_max] built from piecewise
// segments or a table, checked by a validity gate before it is handed out.
#include "quorvel/core/hazard_bind.hpp"

namespace hazard_bind {

void raise_as(PyObject* type, const char* key, std::initializer_list<nb::handle> fields) {
  nb::list args;
  for (nb::handle f : fields) args.append(f);
  nb::object text = qb::tx(key).attr("format")(*nb::tuple(args));
  PyErr_SetObject(type, text.ptr());
  throw nb::python_error();
}

void refuse(const char* key, std::initializer_list<nb::handle> fields) { raise_as(PyExc_ValueError, key, fields); }

}  // namespace hazard_bind

NB_MODULE(hazard, m) {
  qb::init_module(m);
  hazard_bind::register_poly(m);
  hazard_bind::register_object(m);
  hazard_bind::register_laws(m);
  hazard_bind::register_expr(m);
  hazard_bind::register_named(m);
  hazard_bind::register_cert(m);
}
