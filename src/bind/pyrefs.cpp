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
  nb::module_ np_random = nb::module_::import_("numpy.random");
  refs.text_module = keep(nb::module_::import_("quorvel.text"));
  refs.linalg_error = keep(nb::module_::import_("numpy.linalg").attr("LinAlgError"));
  refs.np_bool = keep(np.attr("bool_"));
  refs.np_integer = keep(np.attr("integer"));
  refs.np_floating = keep(np.attr("floating"));
  refs.np_ndarray = keep(np.attr("ndarray"));
  refs.np_ascontiguousarray = keep(np.attr("ascontiguousarray"));
  refs.np_argsort = keep(np.attr("argsort"));
  refs.np_array = keep(np.attr("array"));
  refs.np_asarray = keep(np.attr("asarray"));
  refs.np_random_generator = keep(np_random.attr("Generator"));
  refs.np_default_rng = keep(np_random.attr("default_rng"));
  refs.np_seed_sequence = keep(np_random.attr("SeedSequence"));
  refs.np_pcg64 = keep(np_random.attr("PCG64"));
  refs.np_bit_generator = keep(np_random.attr("BitGenerator"));
  refs.scipy_quad = keep(nb::module_::import_("scipy.integrate").attr("quad"));
  refs.scipy_low_level_callable = keep(nb::module_::import_("scipy").attr("LowLevelCallable"));
  refs.math_gamma = keep(nb::module_::import_("math").attr("gamma"));
  loaded = true;
}

}  // namespace qb
