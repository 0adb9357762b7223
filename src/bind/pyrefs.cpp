#include "bind/pyrefs.hpp"

#include <cstdint>

namespace qb {
namespace nb = nanobind;

namespace {
PyRefs refs;
bool loaded = false;

nb::handle keep(nb::object o) { return o.release(); }

// The value held by a numpy scalar of C type T, stored right after the object
// header as numpy's arrayscalars.h lays out every fixed-width scalar
// ({PyObject_HEAD; T obval;}), converted to a double as float() converts it.
template <class T>
double scalar_value(PyObject* o) {
  struct Layout {
    PyObject_HEAD
    T obval;
  };
  return static_cast<double>(reinterpret_cast<const Layout*>(o)->obval);
}

template <class T>
PyRefs::RealScalar real_scalar(nb::handle np, const char* name) {
  nb::object type = np.attr(name);
  // a numpy whose type of this name is not a fixed-width number of this
  // size is read by the general path instead
  const nb::object size = type(0).attr("itemsize");
  if (!PyType_Check(type.ptr()) || nb::cast<std::size_t>(size) != sizeof(T)) return {};
  return {reinterpret_cast<PyTypeObject*>(keep(type).ptr()), &scalar_value<T>};
}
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
  refs.np_real_scalars[0] = real_scalar<float>(np, "float32");
  refs.np_real_scalars[1] = real_scalar<std::int8_t>(np, "int8");
  refs.np_real_scalars[2] = real_scalar<std::int16_t>(np, "int16");
  refs.np_real_scalars[3] = real_scalar<std::int32_t>(np, "int32");
  refs.np_real_scalars[4] = real_scalar<std::int64_t>(np, "int64");
  refs.np_real_scalars[5] = real_scalar<long long>(np, "longlong");
  refs.np_real_scalars[6] = real_scalar<std::uint8_t>(np, "uint8");
  refs.np_real_scalars[7] = real_scalar<std::uint16_t>(np, "uint16");
  refs.np_real_scalars[8] = real_scalar<std::uint32_t>(np, "uint32");
  refs.np_real_scalars[9] = real_scalar<std::uint64_t>(np, "uint64");
  refs.np_real_scalars[10] = real_scalar<unsigned long long>(np, "ulonglong");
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
