#include "bind/pyrefs.hpp"

namespace qb {
namespace nb = nanobind;

namespace {
PyRefs refs;
bool loaded = false;

nb::handle keep(nb::object o) { return o.release(); }
}  // namespace

const PyRefs& pyrefs() { return refs; }

void load_pyrefs() {
  if (loaded) return;
  nb::module_ np = nb::module_::import_("numpy");
  refs.text_module = keep(nb::module_::import_("quorvel.text"));
  refs.linalg_error = keep(nb::module_::import_("numpy.linalg").attr("LinAlgError"));
  refs.np_bool = keep(np.attr("bool_"));
  refs.np_integer = keep(np.attr("integer"));
  refs.np_floating = keep(np.attr("floating"));
  refs.np_complexfloating = keep(np.attr("complexfloating"));
  refs.np_ndarray = keep(np.attr("ndarray"));
  refs.np_ascontiguousarray = keep(np.attr("ascontiguousarray"));
  refs.np_argsort = keep(np.attr("argsort"));
  refs.np_array = keep(np.attr("array"));
  refs.np_asarray = keep(np.attr("asarray"));
  refs.math_gamma = keep(nb::module_::import_("math").attr("gamma"));
  // scipy is imported on first use; a missing scipy still fails the import,
  // as importing it would, found without loading it.
  if (nb::module_::import_("importlib.util").attr("find_spec")("scipy").is_none()) {
    nb::object err = nb::handle(PyExc_ModuleNotFoundError)("No module named 'scipy'", nb::arg("name") = "scipy");
    PyErr_SetObject(PyExc_ModuleNotFoundError, err.ptr());
    throw nb::python_error();
  }
  loaded = true;
}

nb::handle LazyAttr::get() {
  if (PyObject* p = obj_.load(std::memory_order_acquire)) return p;
  nb::object found = nb::module_::import_(module_).attr(name_);
  PyObject* expected = nullptr;
  if (obj_.compare_exchange_strong(expected, found.ptr(), std::memory_order_acq_rel)) return found.release();
  return expected;  // another thread stored first; `found` is dropped
}

LazyAttr scipy_quad_fn("scipy.integrate", "quad");
LazyAttr scipy_llc_type("scipy", "LowLevelCallable");
LazyAttr np_random_generator("numpy.random", "Generator");
LazyAttr np_default_rng("numpy.random", "default_rng");
LazyAttr np_seed_sequence("numpy.random", "SeedSequence");
LazyAttr np_pcg64("numpy.random", "PCG64");

}  // namespace qb
