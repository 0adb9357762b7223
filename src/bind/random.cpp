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

namespace {

std::string type_of(nb::handle h) { return nb::type_name(h.type()).c_str(); }

// The seed checks raise Python's errors, as numpy's seeding does, so that a
// caller that reads numpy's errors in its own words still can.
[[noreturn]] void seed_type_error(const std::string& text) {
  PyErr_SetString(PyExc_TypeError, text.c_str());
  throw nb::python_error();
}
[[noreturn]] void seed_negative(const char* what) {
  const nb::object text = tx("random.seed_must_not_be_negative").attr("format")(what);
  PyErr_SetObject(PyExc_ValueError, text.ptr());
  throw nb::python_error();
}

const char* const kSeedKinds =
    "None, an integer of at least 0, a sequence of such integers, or a numpy SeedSequence, BitGenerator or "
    "Generator";

// One integer of a seed: not a bool, at least 0.
void check_seed_int(nb::handle v, const char* what) {
  if (!is_int(v)) seed_type_error(std::string(what) + " must be " + kSeedKinds + "; it holds a " + type_of(v));
  const int negative = PyObject_RichCompareBool(v.ptr(), nb::int_(0).ptr(), Py_LT);
  if (negative < 0) throw nb::python_error();
  if (negative) seed_negative(what);
}

// What numpy's seeding would refuse with its own texts, refused here in the
// engine's: a bool, a real or text, a negative integer, a nested sequence or
// one holding anything but integers, an array of other than integers.
// Seeding objects (SeedSequence, BitGenerator, Generator) pass to numpy.
void check_seed(nb::handle seed, const char* what) {
  if (seed.is_none()) return;
  if (is_int(seed)) return check_seed_int(seed, what);
  PyObject* o = seed.ptr();
  if (is_bool(seed) || is_real(seed) || is_complex(seed) || PyUnicode_Check(o) || PyBytes_Check(o) ||
      PyDict_Check(o) || PyAnySet_Check(o))
    seed_type_error(std::string(what) + " must be " + kSeedKinds + ", not " + type_of(seed));
  if (PyObject_IsInstance(o, pyrefs().np_ndarray.ptr()) == 1) {
    const nb::object arr = pyrefs().np_asarray(seed);
    const std::string kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
    if (!(kind == "i" || kind == "u") || nb::cast<int>(arr.attr("ndim")) > 1)
      seed_type_error(std::string(what) + " must be " + kSeedKinds + "; an array of it holds integers in one "
                      "dimension");
    if (kind == "i" && truth(arr.attr("__lt__")(0).attr("any")())) seed_negative(what);
    return;
  }
  if (PyList_Check(o) || PyTuple_Check(o)) {
    const nb::object items = stable_items(seed, what);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(items.ptr());
    for (Py_ssize_t i = 0; i < n; ++i) check_seed_int(PySequence_Fast_GET_ITEM(items.ptr(), i), what);
  }
}

// Calls make(), which seeds through numpy; numpy's refusal of a seed that
// check_seed let through (an object of the caller's own, say) is a
// TypeError naming the seed.
template <class Make>
nb::object seeded(nb::handle seed, const char* what, Make&& make) {
  check_seed(seed, what);
  try {
    return make();
  } catch (nb::python_error& e) {
    if (!(e.matches(PyExc_TypeError) || e.matches(PyExc_ValueError))) throw;
    seed_type_error(std::string(what) + " must be " + kSeedKinds + ", not " + type_of(seed));
  }
}

}  // namespace

Generator default_rng(nb::handle seed) {
  const nb::handle make = np_default_rng.get();
  return as_generator(seeded(seed, "seed", [&] { return make(seed); }));
}

nb::object seed_sequence(nb::handle entropy, const std::vector<long long>& spawn_key) {
  const nb::handle ss = np_seed_sequence.get();
  nb::list key;
  for (long long k : spawn_key) key.append(nb::int_(k));
  return seeded(entropy, "seed", [&] { return ss(entropy, "spawn_key"_a = nb::tuple(key)); });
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
