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
// The same text raised as another exception type (one that a Part or a
// docstring names: OverflowError, IndexError).
[[noreturn]] void raise_as(PyObject* type, const char* key, std::initializer_list<nb::handle> fields = {});

// h is a str equal to value.
inline bool is_text(nb::handle h, const char* value) {
  return PyUnicode_Check(h.ptr()) && PyUnicode_CompareWithASCIIString(h.ptr(), value) == 0;
}

void register_poly(nb::module_& m);    // the polynomial layer
void register_object(nb::module_& m);  // HazardObject, its gate, repairable blocks
void register_laws(nb::module_& m);    // piecewise and tabulated constructors
void register_expr(nb::module_& m);    // the expression pipeline
void register_named(nb::module_& m);   // named families and mixtures
void register_cert(nb::module_& m);    // certification and expression hazards

// ---- the expression pipeline (hazard_expr.cpp) ----

// ValueError: the whitelist's template filled with the named field token.
[[noreturn]] void e01(nb::handle token);
// (lam_sym, t_sym, lam_num) of a typed hazard rate, or the pipeline's refusal.
nb::tuple parse_hazard_expression(nb::handle text);
// lam_num (as parse_hazard_expression returns it) at one time: element 0 of
// its value on the one-element array [x].
double eval_hazard_at(nb::handle lam_num, double x);

// ---- for the constructors (hazard_laws.cpp) ----

// An argument that is an iterator (a generator, say) as a list, so that it
// can be read by the constructor and kept as its input; anything else as is.
nb::object materialize(nb::handle arg);
// Keeps what a constructor was called with on the object it built (copies of
// the data; the uncertainty as given), so that pickling and copying rebuild
// the object by calling that constructor again.
void remember_inputs(nb::handle obj, const char* constructor, nb::tuple args, nb::dict kwargs);

// A C-contiguous float64 numpy array with its data (numpy.asarray(x,
// dtype=float64, order="C"): a scalar gives a 0-d array). What is no real
// number or array of them is a TypeError naming the argument `what`.
struct DoubleArray {
  nb::object array;
  double* data = nullptr;
  std::size_t size = 0;
  explicit DoubleArray(nb::handle x, const char* what = "t");
  // A new array of the given shape (of `like`), uninitialised.
  static DoubleArray empty_like(const DoubleArray& like);
};

// The hazard-rate (cumulative = false) or cumulative-hazard function of a C++
// law, as a Python callable that the object installs as _lam or _H.
nb::object make_curve(std::shared_ptr<const qcore::hazard::Law> law, bool cumulative);
// The same for any of the law's three functions; with at_least_1d a single
// time gives a one-element array.
enum class CurveKind { hazard, cumulative, reliability };
nb::object make_curve(std::shared_ptr<const qcore::hazard::Law> law, CurveKind kind, bool at_least_1d);
// ValueError whose text is the gate's lines (a check's text with its range,
// or the unranged check's own text), joined by line breaks.
[[noreturn]] void raise_lines(const std::vector<qcore::hazard::CheckLine>& lines);

// HazardObject's pieces that every constructor uses.
nb::object new_object(nb::handle cls);
void ident(nb::handle obj, nb::handle mode, nb::handle T_max, nb::handle name, nb::handle unit, nb::handle provenance,
           nb::handle uncertainty);
void gate_and_derive(nb::handle self);
// The class object, for adding constructors to it.
nb::handle object_class();

}  // namespace hazard_bind
