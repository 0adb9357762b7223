// The Python objects the binding layer reaches for, looked up once while a
// module is imported and kept for the process lifetime. Filling them at
// import, under the import lock, means no thread ever initialises one lazily
// while another waits on it holding the GIL.
#pragma once
#include <nanobind/nanobind.h>

namespace qb {

struct PyRefs {
  nanobind::handle text_module;      // quorvel.text
  nanobind::handle linalg_error;     // numpy.linalg.LinAlgError
  nanobind::handle np_bool, np_integer, np_floating, np_ndarray, np_ascontiguousarray, np_argsort, np_array,
      np_asarray;
  nanobind::handle np_random_generator, np_default_rng, np_seed_sequence, np_pcg64;
  nanobind::handle np_bit_generator;  // numpy.random.BitGenerator
  nanobind::handle scipy_quad, scipy_low_level_callable;
  nanobind::handle math_gamma;
};

// Valid once load_pyrefs has run (init_module calls it first).
const PyRefs& pyrefs();
void load_pyrefs();

}  // namespace qb
