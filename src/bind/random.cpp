#include "bind/bind.hpp"
#include "bind/pyrefs.hpp"

namespace qb {
using namespace nanobind::literals;

namespace {
LazyAttr np_bit_generator("numpy.random", "BitGenerator");
}  // namespace

// Read through numpy's descriptor: a subclass's bit_generator property could
// hand out another bit generator, or a temporary one freed (with the state its
// capsule points to) before the draw.
nb::object own_bit_generator(nb::handle generator) {
  return np_random_generator.get().attr("bit_generator").attr("__get__")(generator);
}

Generator as_generator(nb::handle generator) {
  const nb::handle gen_type = np_random_generator.get();
  if (PyObject_IsInstance(generator.ptr(), gen_type.ptr()) != 1)
    throw qcore::TypeError("expected a numpy.random.Generator, not " +
                           std::string(nb::type_name(generator.type()).c_str()));
  nb::object bitgen = own_bit_generator(generator);
  nb::object capsule = np_bit_generator.get().attr("capsule").attr("__get__")(bitgen);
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

namespace detail {

HeldBitGenerator::HeldBitGenerator(const Generator& g) {
  bitgen = own_bit_generator(g.owner);
  lock = bitgen.attr("lock");
  // A blocking acquire waits with the GIL released, so a thread drawing
  // under this lock is not kept from finishing.
  lock.attr("acquire")();
  try {
    saved = bitgen.attr("state");
  } catch (...) {
    lock.attr("release")();
    throw;
  }
}

void HeldBitGenerator::release() { lock.attr("release")(); }

void HeldBitGenerator::restore_and_release() noexcept {
  // The error that ends the draw may already be pending (KeyboardInterrupt
  // from the signal handler): set it aside while Python is called.
  PyObject* pending = PyErr_GetRaisedException();
  if (PyObject_SetAttrString(bitgen.ptr(), "state", saved.ptr()) != 0) PyErr_WriteUnraisable(bitgen.ptr());
  PyObject* r = PyObject_CallMethod(lock.ptr(), "release", nullptr);
  if (!r) PyErr_WriteUnraisable(lock.ptr());
  Py_XDECREF(r);
  PyErr_SetRaisedException(pending);
}

}  // namespace detail

Generator generator_from_seed_sequence(nb::handle seq) {
  nb::object bitgen = np_pcg64.get()(seq);
  return as_generator(np_random_generator.get()(bitgen));
}

}  // namespace qb
