// Fills qcore's table of numpy kernels (qcore/numerics/npy_native.hpp): the
// float64 loop of numpy.log, taken from the ufunc object, and the BLAS
// routine dsyrk of the library numpy's own multiarray module is linked
// against (numpy.dot of a matrix and its transpose calls it), and numpy's
// float64 quicksort from the dtype's function table (numpy.sort calls it). A
// numpy built without such a library leaves the entry empty and qcore uses
// portable code.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <dlfcn.h>

#include <numpy/arrayobject.h>
#include <numpy/ufuncobject.h>

#include "bind/bind.hpp"
#include "qcore/numerics/npy_native.hpp"

namespace qb {

namespace {

void load_log_loop() {
  auto& t = qcore::npy::native::table;
  nb::object log = nb::module_::import_("numpy").attr("log");
  auto* uf = reinterpret_cast<PyUFuncObject*>(log.ptr());
  if (uf->nin != 1 || uf->nout != 1 || !uf->functions || !uf->types) return;
  for (int i = 0; i < uf->ntypes; ++i) {
    if (uf->types[2 * i] == NPY_DOUBLE && uf->types[2 * i + 1] == NPY_DOUBLE) {
      t.log_loop = reinterpret_cast<qcore::npy::native::UfuncLoop>(uf->functions[i]);
      t.log_data = uf->data ? uf->data[i] : nullptr;
      return;
    }
  }
}

void load_dsyrk() {
  auto& t = qcore::npy::native::table;
  nb::object mod = nb::module_::import_("numpy._core._multiarray_umath");
  std::string path = nb::cast<std::string>(mod.attr("__file__"));
  // The module is loaded already; searching through its handle covers the
  // libraries it depends on, so the symbol found is the one numpy calls.
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return;
  // The names of the OpenBLAS builds numpy's wheels ship: the "64_" suffix
  // marks 64-bit integer arguments. Other builds fall back to portable code
  // rather than guess an integer width.
  if (void* p = dlsym(h, "scipy_cblas_dsyrk64_"))
    t.dsyrk64 = reinterpret_cast<qcore::npy::native::Dsyrk64>(p);
  else if (void* p32 = dlsym(h, "scipy_cblas_dsyrk"))
    t.dsyrk32 = reinterpret_cast<qcore::npy::native::Dsyrk32>(p32);
  dlclose(h);  // drops only the reference taken above; numpy keeps its own
}

// The dtype's function table is reached through numpy's C API, imported here
// (this file is the only user of it in the binding layer).
void load_sort() {
  if (_import_array() < 0) {
    PyErr_Clear();
    return;
  }
  PyArray_Descr* d = PyArray_DescrFromType(NPY_DOUBLE);
  if (!d) {
    PyErr_Clear();
    return;
  }
  PyArray_ArrFuncs* f = PyDataType_GetArrFuncs(d);
  if (f && f->sort[NPY_QUICKSORT])
    qcore::npy::native::table.sort_double = reinterpret_cast<qcore::npy::native::SortFn>(f->sort[NPY_QUICKSORT]);
  Py_DECREF(d);
}

}  // namespace

void load_npy_native() {
  static bool loaded = false;
  if (loaded) return;
  load_log_loop();
  load_dsyrk();
  load_sort();
  loaded = true;
}

}  // namespace qb
