// Shared pieces of the binding files of quorvel.core.hazard.
#pragma once
#include <initializer_list>
#include <memory>
#include <vector>

#include "bind/bind.hpp"
#include "qcore/hazard/object.hpp"

namespace hazard_bind {
namespace nb = nanobind;

// ValueError(tx(key).format(*fields)) with Python objects as the fields, for
// refusals whose fields are the caller's own objects (texts kept as given).
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields = {});

// h is a str equal to value.
inline bool is_text(nb::handle h, const char* value) {
  return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), value) == 0;
}

void register_poly(nb::module_& m);    // the polynomial layer
void register_object(nb::module_& m);  // HazardObject, its gate, repairable blocks
void register_laws(nb::module_& m);    // piecewise and tabulated constructors

// ---- for the constructors (hazard_laws.cpp) ----

// A C-contiguous float64 numpy array with its data (numpy.asarray(x,
// dtype=float64, order="C"): a scalar gives a 0-d array).
struct DoubleArray {
  nb::object array;
  double* data = nullptr;
  std::size_t size = 0;
  explicit DoubleArray(nb::handle x);
  // A new array of the given shape (of `like`), uninitialised.
  static DoubleArray empty_like(const DoubleArray& like);
};

// The hazard-rate (cumulative = false) or cumulative-hazard function of a C++
// law, as a Python callable that the object installs as _lam or _H.
nb::object make_curve(std::shared_ptr<const qcore::hazard::Law> law, bool cumulative);

// HazardObject's pieces that every constructor uses.
nb::object new_object(nb::handle cls);
void ident(nb::handle obj, nb::handle mode, nb::handle T_max, nb::handle name, nb::handle unit, nb::handle provenance,
           nb::handle uncertainty);
void gate_and_derive(nb::handle self);
// The class object, for adding constructors to it.
nb::handle object_class();

}  // namespace hazard_bind
