// Backends of the numerics kit that must reach scipy or numpy:
// - qcore::num::quad: scipy.integrate.quad on a scipy.LowLevelCallable that
//   calls the C++ integrand, so QUADPACK runs as in scipy and no Python frame
//   is entered per evaluation;
// - the tie order of Nelder-Mead's vertex sort: numpy.argsort itself, asked
//   only when vertex values tie (numpy's order of ties depends on the CPU).
#include <exception>
#include <limits>

#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/interrupt.hpp"
#include "qcore/numerics/optimize.hpp"
#include "qcore/numerics/quad.hpp"
#include "qcore/pymath.hpp"

namespace qb {

namespace {

struct Call {
  const qcore::num::Integrand* f;
  std::exception_ptr error;
};

// "double (double, void *)": QUADPACK's callback. No exception may cross the
// C code: the first one is kept, and every later evaluation returns 0 so the
// integration finishes quickly; quad rethrows it afterwards.
extern "C" double quad_trampoline(double x, void* data) {
  auto* call = static_cast<Call*>(data);
  if (call->error) return 0.0;
  try {
    return (*call->f)(x);
  } catch (...) {
    call->error = std::current_exception();
    return 0.0;
  }
}

qcore::num::QuadResult scipy_quad(const qcore::num::Integrand& f, double a, double b,
                                  const qcore::num::QuadOptions& opt) {
  nb::gil_scoped_acquire gil;
  const nb::handle quad_fn = scipy_quad_fn.get();
  const nb::handle llc_type = scipy_llc_type.get();

  Call call{&f, nullptr};
  nb::object fn = nb::steal(PyCapsule_New(reinterpret_cast<void*>(&quad_trampoline), "double (double, void *)", nullptr));
  if (!fn.is_valid()) throw nb::python_error();
  nb::object data = nb::steal(PyCapsule_New(&call, nullptr, nullptr));
  if (!data.is_valid()) throw nb::python_error();
  nb::object llc = llc_type(fn, data);

  nb::dict kw;
  kw["epsabs"] = opt.epsabs;
  kw["epsrel"] = opt.epsrel;
  kw["limit"] = opt.limit;
  if (!opt.points.empty()) kw["points"] = to_pylist(opt.points);
  nb::object out;
  try {
    out = quad_fn(llc, a, b, **kw);
  } catch (...) {
    if (call.error) std::rethrow_exception(call.error);
    throw;
  }
  if (call.error) std::rethrow_exception(call.error);
  nb::tuple t = nb::cast<nb::tuple>(out);
  return {nb::cast<double>(t[0]), nb::cast<double>(t[1])};
}

void numpy_argsort(const double* values, std::size_t n, std::size_t* order) {
  nb::gil_scoped_acquire gil;
  try {
    const nb::handle np_argsort = pyrefs().np_argsort;
    const nb::handle np_array = pyrefs().np_array;
    nb::list vals;
    for (std::size_t i = 0; i < n; ++i) vals.append(values[i]);
    nb::object idx = np_argsort(np_array(vals)).attr("tolist")();
    std::size_t i = 0;
    for (nb::handle h : idx) order[i++] = nb::cast<std::size_t>(h);
  } catch (nb::python_error& e) {
    // numpy.argsort runs Python code, where a pending signal handler runs
    // too: its exception (KeyboardInterrupt at Ctrl-C) is left pending and
    // the search unwinds as at its own interrupt checks, so that a caller
    // that turns the failures of a search into a result (a skipped level, a
    // failed replicate) cannot swallow it.
    e.restore();
    throw qcore::Interrupted();
  }
}

// Python's math.gamma for qcore::py::gamma: +inf on its OverflowError and NaN
// on its ValueError, which the caller turns back into those errors.
double python_gamma(double x) {
  nb::gil_scoped_acquire gil;
  const nb::handle math_gamma = pyrefs().math_gamma;
  nb::object arg = nb::float_(x);
  PyObject* r = PyObject_CallOneArg(math_gamma.ptr(), arg.ptr());
  if (!r) {
    if (PyErr_ExceptionMatches(PyExc_OverflowError)) {
      PyErr_Clear();
      return std::numeric_limits<double>::infinity();
    }
    if (PyErr_ExceptionMatches(PyExc_ValueError)) {
      PyErr_Clear();
      return std::numeric_limits<double>::quiet_NaN();
    }
    throw nb::python_error();
  }
  double v = PyFloat_AsDouble(r);
  Py_DECREF(r);
  return v;
}

}  // namespace

void install_numerics_backends() {
  qcore::py::set_gamma_backend(&python_gamma);
  qcore::num::set_quad_backend(&scipy_quad);
  qcore::num::set_argsort_backend(&numpy_argsort);
}

}  // namespace qb
