#include <cmath>
#include <new>
#include <stdexcept>
#include <typeinfo>

#include "bind/bind.hpp"
#include "bind/module_docs.hpp"
#include "bind/pyrefs.hpp"
#include "qcore/interrupt.hpp"

namespace qb {

nb::object tx(const std::string& key) {
  const nb::handle text = pyrefs().text_module;
  return text.attr("tx")(key);
}

nb::object field_to_py(const qcore::Field& f) {
  switch (f.index()) {
    case 0: return nb::none();
    case 1: return nb::bool_(std::get<bool>(f));
    case 2: return nb::int_(std::get<long long>(f));
    case 3: return nb::float_(std::get<double>(f));
    default: {
      // The inverse of text_of: a name holding a lone surrogate (kept as its
      // own bytes) comes back as it went in, and no text is cut at a NUL.
      const std::string& t = std::get<std::string>(f);
      nb::object s = nb::steal(PyUnicode_DecodeUTF8(t.data(), static_cast<Py_ssize_t>(t.size()), "surrogatepass"));
      if (!s.is_valid()) throw nb::python_error();
      return s;
    }
  }
}

nb::object refusal_text(const qcore::Refusal& r) {
  nb::object tmpl = tx(r.key);
  if (r.raw) return tmpl;
  nb::list args;
  for (const auto& a : r.args) args.append(field_to_py(a));
  nb::dict kwargs;
  for (const auto& [k, v] : r.kwargs) kwargs[k.c_str()] = field_to_py(v);
  return tmpl.attr("format")(*nb::tuple(args), **kwargs);
}

namespace {
void set_error(PyObject* type, const char* msg) { PyErr_SetString(type, msg); }

nb::handle linalg_error_type() {
  const nb::handle t = pyrefs().linalg_error;
  return t;
}
}  // namespace

bool set_python_error(const std::exception_ptr& p) {
  try {
    std::rethrow_exception(p);
  } catch (const qcore::Interrupted&) {
    // The signal handler's own exception is already pending on this thread.
    if (!PyErr_Occurred()) PyErr_SetNone(PyExc_KeyboardInterrupt);
  } catch (const qcore::Refusal& r) {
    try {
      nb::object text = refusal_text(r);
      PyObject* type = PyExc_ValueError;
      switch (r.type) {
        case qcore::Refusal::Type::Value: break;
        case qcore::Refusal::Type::ZeroDivision: type = PyExc_ZeroDivisionError; break;
        case qcore::Refusal::Type::LinAlg: type = linalg_error_type().ptr(); break;
        case qcore::Refusal::Type::Overflow: type = PyExc_OverflowError; break;
        case qcore::Refusal::Type::Key: type = PyExc_KeyError; break;
      }
      PyErr_SetObject(type, text.ptr());
    } catch (nb::python_error& e) {
      e.restore();
    }
  } catch (const qcore::KeyError& e) {
    nb::str key(e.what());
    PyErr_SetObject(PyExc_KeyError, key.ptr());
  } catch (const qcore::ValueError& e) {
    set_error(PyExc_ValueError, e.what());
  } catch (const qcore::OverflowError& e) {
    set_error(PyExc_OverflowError, e.what());
  } catch (const qcore::ZeroDivisionError& e) {
    set_error(PyExc_ZeroDivisionError, e.what());
  } catch (const qcore::TypeError& e) {
    set_error(PyExc_TypeError, e.what());
  } catch (const qcore::RuntimeError& e) {
    set_error(PyExc_RuntimeError, e.what());
  } catch (const qcore::AttributeError& e) {
    set_error(PyExc_AttributeError, e.what());
  } catch (const qcore::IndexError& e) {
    set_error(PyExc_IndexError, e.what());
  } catch (const qcore::LinAlgError& e) {
    set_error(linalg_error_type().ptr(), e.what());
  } catch (const qcore::RecursionError& e) {
    set_error(PyExc_RecursionError, e.what());
  } catch (const std::bad_alloc&) {
    // The texts of the C++ library's own exceptions ("std::bad_cast",
    // "cannot create std::vector larger than max_size()") mean nothing to a
    // user: each gets the Python error of its kind with a plain message.
    set_error(PyExc_MemoryError, "not enough memory for a computation of this size");
  } catch (const std::length_error&) {
    set_error(PyExc_MemoryError, "not enough memory for a computation of this size");
  } catch (const std::bad_cast&) {
    set_error(PyExc_TypeError, "a value of an unexpected type was passed");
  } catch (const std::out_of_range&) {
    set_error(PyExc_IndexError, "an index is out of range");
  } catch (const std::overflow_error&) {
    set_error(PyExc_OverflowError, "a value is out of range");
  } catch (const std::exception&) {
    set_error(PyExc_RuntimeError, "the computation failed unexpectedly");
  } catch (...) {
    return false;
  }
  return true;
}

namespace {
void translate(const std::exception_ptr& p, void*) {
  if (!set_python_error(p)) std::rethrow_exception(p);
}
}  // namespace

namespace {
// Runs Python's pending signal handlers for qcore::InterruptCheck, taking the
// GIL for the moment it needs (the loop may have released it).
bool run_signal_handlers() {
  PyGILState_STATE st = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(st);
  return raised;
}
}  // namespace

void load_special_table();  // special.cpp
void load_sf_loops();       // sf_loops.cpp
void install_numerics_backends();  // numerics.cpp
void load_npy_native();            // npy_native.cpp
void install_signatures();         // signature.cpp

void init_module(nb::module_& m) {
  // The module's overview docstring, from the one table of them.
  if (const char* doc = module_overview(nb::cast<std::string>(m.attr("__name__")))) m.doc() = doc;
  static bool registered = false;
  if (!registered) {
    nb::register_exception_translator(translate);
    qcore::set_signal_hook(&run_signal_handlers);
    registered = true;
  }
  load_pyrefs();
  load_special_table();
  load_sf_loops();
  install_numerics_backends();
  load_npy_native();
  install_signatures();
}

}  // namespace qb
