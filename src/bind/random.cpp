#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

Generator as_generator(nb::handle generator) {
  const nb::handle gen_type = pyrefs().np_random_generator;
  if (PyObject_IsInstance(generator.ptr(), gen_type.ptr()) != 1)
    throw qcore::TypeError("expected a numpy.random.Generator, not " +
                           std::string(nb::type_name(generator.type()).c_str()));
  // The bit generator and its capsule are read through numpy's own
  // descriptors: a subclass's override could hand out a temporary bit
  // generator, freed (with the state the capsule points to) before the draw.
  nb::object bitgen = gen_type.attr("bit_generator").attr("__get__")(generator);
  nb::object capsule = pyrefs().np_bit_generator.attr("capsule").attr("__get__")(bitgen);
  void* p = PyCapsule_GetPointer(capsule.ptr(), "BitGenerator");
  if (!p) throw nb::python_error();
  Generator g;
  g.owner = nb::borrow(generator);
  g.state = static_cast<bitgen_t*>(p);
  return g;
}

Generator default_rng(nb::handle seed) {
  const nb::handle make = pyrefs().np_default_rng;
  return as_generator(make(seed));
}

nb::object seed_sequence(nb::handle entropy, const std::vector<long long>& spawn_key) {
  const nb::handle ss = pyrefs().np_seed_sequence;
  nb::list key;
  for (long long k : spawn_key) key.append(nb::int_(k));
  return ss(entropy, "spawn_key"_a = nb::tuple(key));
}

Generator generator_from_seed_sequence(nb::handle seq) {
  nb::object bitgen = pyrefs().np_pcg64(seq);
  return as_generator(pyrefs().np_random_generator(bitgen));
}

}  // namespace qb
