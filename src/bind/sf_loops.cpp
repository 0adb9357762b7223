// Fills qcore's table of scipy ufunc loops (qcore/numerics/sf_loops.hpp) on
// first use: the float64 inner loop ("ddd->d") and its data pointer of each
// of scipy.special._ufuncs' binomial ufuncs. A scipy without them fails that
// first call with an ImportError naming the ufunc.
#define NPY_NO_DEPRECATED_API NPY_2_0_API_VERSION
#include <numpy/ndarraytypes.h>
#include <numpy/ufuncobject.h>

#include <string>

#include "bind/bind.hpp"
#include "qcore/numerics/sf_loops.hpp"

namespace qb {

namespace {

qcore::sf::Loop find_loop(nb::handle mod, const char* name) {
  PyObject* obj = PyObject_GetAttrString(mod.ptr(), name);
  if (!obj) {
    PyErr_Clear();
  } else {
    nb::object uf_obj = nb::steal(obj);
    auto* uf = reinterpret_cast<PyUFuncObject*>(obj);
    if (uf->nin == 3 && uf->nout == 1 && uf->functions && uf->types) {
      for (int i = 0; i < uf->ntypes; ++i) {
        const char* t = uf->types + 4 * i;
        if (t[0] == NPY_DOUBLE && t[1] == NPY_DOUBLE && t[2] == NPY_DOUBLE && t[3] == NPY_DOUBLE) {
          qcore::sf::Loop loop;
          loop.fn = reinterpret_cast<qcore::sf::LoopFn>(uf->functions[i]);
          loop.data = uf->data ? uf->data[i] : nullptr;
          return loop;
        }
      }
    }
  }
  std::string msg = std::string("quorvel needs scipy's binomial ufunc scipy.special._ufuncs.") + name +
                    " with a float64 loop, and this scipy does not offer it; install a scipy in the range "
                    "quorvel declares (>=1.14,<1.19)";
  throw nb::import_error(msg.c_str());
}

// As the special-function table: no C++ lock is held while scipy is
// imported; the first thread to finish installs the table.
void fill_loops() {
  nb::gil_scoped_acquire gil;
  if (qcore::sf::loops_ready.load(std::memory_order_acquire)) return;
  nb::object mod = nb::module_::import_("scipy.special._ufuncs");
  qcore::sf::LoopTable t;
  t.binom_cdf = find_loop(mod, "_binom_cdf");
  t.binom_sf = find_loop(mod, "_binom_sf");
  t.binom_ppf = find_loop(mod, "_binom_ppf");
  if (qcore::sf::loops_ready.load(std::memory_order_acquire)) return;
  qcore::sf::loops = t;
  qcore::sf::loops_ready.store(true, std::memory_order_release);
}

}  // namespace

void load_sf_loops() { qcore::sf::set_loop_loader(&fill_loops); }

}  // namespace qb
