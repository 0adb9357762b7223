// The Python objects the binding layer reaches for, kept for the process
// lifetime. Those of cheap modules (numpy, math, the catalogue) are looked up
// once while a module is imported; those of heavy modules (scipy's
// submodules, numpy.random) on first use, by LazyAttr.
#pragma once
#include <nanobind/nanobind.h>

#include <atomic>

namespace qb {

struct PyRefs {
  nanobind::handle text_module;      // quorvel.text
  nanobind::handle linalg_error;     // numpy.linalg.LinAlgError
  nanobind::handle np_bool, np_integer, np_floating, np_complexfloating, np_ndarray, np_ascontiguousarray, np_argsort, np_array,
      np_asarray;
  nanobind::handle math_gamma;
  // numpy's fixed-width integer and float32 scalar types, with the reader of
  // the value each holds (float64 is a float subclass and needs none): a list
  // of them is read without a Python call per item (bind/convert.cpp).
  struct RealScalar {
    PyTypeObject* type = nullptr;
    double (*value)(PyObject*) = nullptr;
  };
  RealScalar np_real_scalars[11];
};

// Valid once load_pyrefs has run (init_module calls it first).
const PyRefs& pyrefs();
void load_pyrefs();

// module.name, imported and looked up on the first get() and kept. Declare
// it at namespace scope: the constructor is constexpr, so no C++ guard or
// lock is ever taken. get() needs the GIL; threads racing on the first call
// may each import (Python's import lock orders them) and the first to finish
// stores its object, the others drop theirs. So no thread waits on a C++ lock
// while holding the GIL, and none holds one while importing.
class LazyAttr {
 public:
  constexpr LazyAttr(const char* module, const char* name) : module_(module), name_(name) {}
  nanobind::handle get();

 private:
  const char* module_;
  const char* name_;
  std::atomic<PyObject*> obj_{nullptr};
};

// scipy.integrate.quad and scipy.LowLevelCallable.
extern LazyAttr scipy_quad_fn, scipy_llc_type;
// numpy.random's Generator, default_rng, SeedSequence and PCG64 (importing
// numpy.random costs about a tenth of importing numpy).
extern LazyAttr np_random_generator, np_default_rng, np_seed_sequence, np_pcg64;

}  // namespace qb
