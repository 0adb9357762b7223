/*
 * Adapts a Python function to a C++ callable that a supplied Hessian routine can evaluate.
 */
#include "bind/py_hessian.hpp"

#include "bind/life_data.hpp"
#include "bind/location_scale.hpp"
#include "qcore/interrupt.hpp"

namespace qb {

nb::object py_hessian(nb::handle fun, const std::vector<double>& x, const HessianOf& hessian) {
  qcore::InterruptCheck check(1);
  // Captures by reference, so hessian must not keep f beyond this call.
  auto f = [&fun, &check](const std::vector<double>& p) {
    check.poll();
    return to_real(fun(float_array(p)), "fun(x)");
  };
  const auto h = hessian(f, x);
  if (h.empty()) return nb::module_::import_("numpy").attr("zeros")(nb::make_tuple(0, 0));
  return matrix_array(h);
}

}  // namespace qb
