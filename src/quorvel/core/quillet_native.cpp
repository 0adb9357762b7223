// Fills qcore/quillet's table of numpy loops (power, exp and expm1 over float64),
// taken from the ufunc objects as the binding layer takes numpy's log.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "qcore/quillet/vec.hpp"
#include "quorvel/core/quillet_bind.hpp"

namespace quillet_bind {

namespace {
// The float64 loop of a ufunc with nin inputs and one output, or nullptr.
qcore::npy::native::UfuncLoop double_loop(const char* name, int nin, void** data) {
  nb::object f = nb::module_::import_("numpy").attr(name);
  auto* uf = reinterpret_cast<PyUFuncObject*>(f.ptr());
  if (uf->nin != nin || uf->nout != 1 || !uf->functions || !uf->types) return nullptr;
  const int width = nin + 1;
  for (int i = 0; i < uf->ntypes; ++i) {
    bool all = true;
    for (int k = 0; k < width; ++k) all = all && uf->types[width * i + k] == NPY_DOUBLE;
    if (all) {
      *data = uf->data ? uf->data[i] : nullptr;
      return reinterpret_cast<qcore::npy::native::UfuncLoop>(uf->functions[i]);
    }
  }
  return nullptr;
}
}  // namespace

void load_loops() {
  auto& t = qcore::quillet::vec::table;
  t.power = double_loop("power", 2, &t.power_data);
  t.exp = double_loop("exp", 1, &t.exp_data);
  t.expm1 = double_loop("expm1", 1, &t.expm1_data);
}

}  // namespace quillet_bind
