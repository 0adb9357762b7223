#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

Generator as_generator(nb::handle generator) {
  const nb::handle gen_type = np_random_generator.get();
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
  const nb::handle make = np_default_rng.get();
  return as_generator(make(seed));
}

nb::object seed_sequence(nb::handle entropy, const std::vector<long long>& spawn_key) {
  const nb::handle ss = np_seed_sequence.get();
  nb::list key;
  for (long long k : spawn_key) key.append(nb::int_(k));
  return ss(entropy, "spawn_key"_a = nb::tuple(key));
}

Generator generator_from_seed_sequence(nb::handle seq) {
  nb::object bitgen = np_pcg64.get()(seq);
  return as_generator(np_random_generator.get()(bitgen));
}

}  // namespace qb
