// Fills qcore's table of numpy loops (qcore/numerics/npy_loops.hpp): the
// float64 loops of numpy.log1p and numpy.power, taken from the ufunc objects.
// Called by the modules that use them, when they are imported.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "bind/bind.hpp"
#include "bind/npy_loops.hpp"
#include "qcore/numerics/npy_loops.hpp"

namespace qb {

namespace {
// The loop of a float64 ufunc with nin inputs, or null.
qcore::npy::loops::UfuncLoop find_loop(const char* name, int nin, void** data) {
  nb::object f = nb::module_::import_("numpy").attr(name);
  auto* uf = reinterpret_cast<PyUFuncObject*>(f.ptr());
  if (uf->nin != nin || uf->nout != 1 || !uf->functions || !uf->types) return nullptr;
  const int nargs = nin + 1;
  for (int i = 0; i < uf->ntypes; ++i) {
    bool all = true;
    for (int j = 0; j < nargs; ++j) all = all && uf->types[nargs * i + j] == NPY_DOUBLE;
    if (all) {
      *data = uf->data ? uf->data[i] : nullptr;
      return reinterpret_cast<qcore::npy::loops::UfuncLoop>(uf->functions[i]);
    }
  }
  return nullptr;
}
}  // namespace

void load_npy_loops() {
  auto& t = qcore::npy::loops::table;
  t.log1p = find_loop("log1p", 1, &t.log1p_data);
  t.power = find_loop("power", 2, &t.power_data);
}

}  // namespace qb
