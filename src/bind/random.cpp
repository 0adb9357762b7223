#include "bind/bind.hpp"

namespace qb {
using namespace nanobind::literals;

Generator as_generator(nb::handle generator) {
  static nb::handle gen_type = nb::object(nb::module_::import_("numpy.random").attr("Generator")).release();  // kept for the process lifetime
  if (PyObject_IsInstance(generator.ptr(), gen_type.ptr()) != 1)
    throw qcore::TypeError("expected a numpy.random.Generator, not " +
                           std::string(nb::type_name(generator.type()).c_str()));
  nb::object capsule = generator.attr("bit_generator").attr("capsule");
  void* p = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
  if (!p) throw nb::python_error();
  Generator g;
  g.owner = nb::borrow(generator);
  g.state = static_cast<bitgen_t*>(p);
  return g;
}

Generator default_rng(nb::handle seed) {
  static nb::handle make = nb::object(nb::module_::import_("numpy.random").attr("default_rng")).release();  // kept for the process lifetime
  return as_generator(make(seed));
}

nb::object seed_sequence(nb::handle entropy, const std::vector<long long>& spawn_key) {
  static nb::handle ss = nb::object(nb::module_::import_("numpy.random").attr("SeedSequence")).release();  // kept for the process lifetime
  nb::list key;
  for (long long k : spawn_key) key.append(nb::int_(k));
  return ss(entropy, "spawn_key"_a = nb::tuple(key));
}

Generator generator_from_seed_sequence(nb::handle seq) {
  static nb::handle np_random = nb::object(nb::module_::import_("numpy.random")).release();  // kept for the process lifetime
  nb::object bitgen = np_random.attr("PCG64")(seq);
  return as_generator(np_random.attr("Generator")(bitgen));
}

}  // namespace qb
