#include "bind/npy_blas.hpp"

#include <dlfcn.h>

#include <string>

#include "bind/bind.hpp"
#include "qcore/numerics/bfgs.hpp"

namespace qb {

void load_npy_blas() {
  qcore::num::BlasBackend b;
  nb::object mod = nb::module_::import_("numpy._core._multiarray_umath");
  std::string path = nb::cast<std::string>(mod.attr("__file__"));
  // The module is loaded already; searching through its handle covers the
  // libraries it depends on, so the symbols found are the ones numpy calls.
  void* h = dlopen(path.c_str(), RTLD_LAZY | RTLD_NOLOAD);
  if (!h) return;
  // The OpenBLAS builds of numpy's wheels: "64_" marks 64-bit integers.
  void* d64 = dlsym(h, "scipy_cblas_ddot64_");
  void* v64 = dlsym(h, "scipy_cblas_dgemv64_");
  void* m64 = dlsym(h, "scipy_cblas_dgemm64_");
  if (d64 && v64 && m64) {
    b.ddot64 = reinterpret_cast<decltype(b.ddot64)>(d64);
    b.dgemv64 = reinterpret_cast<decltype(b.dgemv64)>(v64);
    b.dgemm64 = reinterpret_cast<decltype(b.dgemm64)>(m64);
  } else {
    void* d32 = dlsym(h, "scipy_cblas_ddot");
    void* v32 = dlsym(h, "scipy_cblas_dgemv");
    void* m32 = dlsym(h, "scipy_cblas_dgemm");
    if (d32 && v32 && m32) {
      b.ddot32 = reinterpret_cast<decltype(b.ddot32)>(d32);
      b.dgemv32 = reinterpret_cast<decltype(b.dgemv32)>(v32);
      b.dgemm32 = reinterpret_cast<decltype(b.dgemm32)>(m32);
    }
  }
  dlclose(h);  // drops only the reference taken above; numpy keeps its own
  qcore::num::set_blas_backend(b);
}

}  // namespace qb
