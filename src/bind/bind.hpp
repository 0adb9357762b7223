// The binding layer shared by every extension module: module set-up, error
// translation and the catalogue, checked argument conversion, numpy random
// generators, and the record machinery (records.hpp).
#pragma once
#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/vector.h>

#include <cstdint>
#include <string>
#include <vector>

#include "qcore/errors.hpp"
#include "qcore/numerics/random.hpp"

namespace qb {
namespace nb = nanobind;

// Called first in every module's init: sets its overview docstring (module_docs.hpp), registers the
// error translators, fills the special-function table from scipy, and loads the catalogue module.
void init_module(nb::module_& m);

// ---- catalogue and errors ----
// quorvel.text.tx(key): the template of a message key (KeyError if unknown).
nb::object tx(const std::string& key);
// The text of a refusal: tx(key).format(*args, **kwargs), or tx(key) when raw.
nb::object refusal_text(const qcore::Refusal& r);
nb::object field_to_py(const qcore::Field& f);
// Sets the Python error for the exception being handled; false if unknown.
bool set_python_error(const std::exception_ptr& p);

// ---- argument conversion ----
bool is_bool(nb::handle h);
// bool(h). An object with no single truth value (numpy's refusal for an
// array of other than one item) is a TypeError naming `what` (the argument
// or field read) as one that must be true or false; an error raised by a
// caller's own __bool__ is passed on.
bool truth(nb::handle h, const char* what = "a truth value");
// A flag argument: True or False (numpy's bool scalars too). Anything else
// (an int, a text such as "no", None) is a TypeError naming the argument:
// bool("no") would read as true.
bool flag(nb::handle h, const char* what);
// A TypeError naming the argument when h is a bool (Python's or numpy's),
// for counts and seeds, where True would otherwise count as 1.
void refuse_bool(nb::handle h, const char* what);
// A Python int that is not a bool (numpy integer scalars count as ints).
bool is_int(nb::handle h);
// A complex number: Python's or numpy's.
bool is_complex(nb::handle h);
// A real number: int, float or numpy number, bool excluded.
bool is_real(nb::handle h);
// float(x) for a number; TypeError naming the argument otherwise.
double to_real(nb::handle h, const char* what);
// to_real of a measurement: a bool is a TypeError too.
double real_value(nb::handle h, const char* what);
// to_real of a gate's argument, where an int past the floats' range stands
// for the infinity of its sign (the gate then judges it as Python compares
// it); anything that is no number is a TypeError naming the argument.
double gate_real(nb::handle h, const char* what);
// An integer (not a bool, not a float); TypeError otherwise, OverflowError
// beyond 64 bits.
long long to_int(nb::handle h, const char* what);
// A one-dimensional sequence of real numbers: a list, tuple, range, numpy
// array, array.array, pandas Series or any other sequence (read through the
// buffer protocol where there is one, else item by item). Text, mappings,
// sets, arrays of other than one dimension, nested or ragged sequences,
// non-numbers and bools (an item or a bool array) are a TypeError naming the
// argument (an item by its index, counted from 0). Items that are floats
// (numpy's float64 among them), ints within the doubles or numpy integer and
// floating scalars are read without a Python call.
std::vector<double> to_reals(nb::handle h, const char* what);
// The same, None giving an empty list.
std::vector<double> to_reals_or_empty(nb::handle h, const char* what);
// float(h) as Python converts a caller's value: a number, or a text that
// spells one ("2.5"). A bool, a complex number and anything else float()
// would not take are a TypeError naming `what`; a text that spells no number
// is a ValueError naming it (float()'s own type, in the engine's words); an
// integer past the doubles is an OverflowError naming it.
double float_like(nb::handle h, const std::string& what);
// float_like of every item of a sequence, in order, item i named what[i]
// (the name made only for an item that needs the checked reading); a
// one-dimensional numeric numpy array is read whole (to_reals). A text, a
// mapping, a set or None in place of the sequence, or anything that is not
// iterable, is a TypeError naming `what`.
std::vector<double> floats_like(nb::handle h, const char* what);
// The items of a sequence of numbers as floats_like takes it, unconverted
// (stable_items), so that a caller can count them first; what floats_like
// refuses in place of the sequence is refused the same way.
nb::object number_items(nb::handle h, const char* what);
// numpy.asarray(h, dtype=float64, order="C") of a real number or an array of
// them, any shape. A text, None, a bool or a complex number (alone, in a list
// or in a bool or complex array), and what numpy cannot read as reals
// (ragged nesting, a sequence that changes while it is read), is a TypeError
// naming the argument rather than numpy's own text (or its silent cast of a
// complex number); errors raised by the caller's own objects pass unchanged.
nb::object real_array(nb::handle h, const char* what);
// A Python int given as an int (numpy integers included): the same int. A
// bool, a float or anything else is a TypeError naming the argument.
nb::object int_object(nb::handle h, const char* what);
nb::list to_pylist(const std::vector<double>& v);
// The UTF-8 text of a str. A lone surrogate, which UTF-8 cannot hold, is kept
// as its own three bytes ("surrogatepass"), so such a text matches no name
// and meets the caller's own refusal rather than a C++ conversion error.
// Anything but a str is a TypeError naming the argument.
std::string text_of(nb::handle h, const char* what);
// The items of an iterable as a tuple (a tuple is used as it is, anything else
// copied), so that an item's own Python code run while the items are
// converted cannot free the storage being read. A non-iterable is a TypeError
// with the given text. Read it with PySequence_Fast_GET_SIZE/_ITEMS.
nb::object stable_items(nb::handle h, const char* not_iterable);
// stable_items of a sequence argument or field `what` that holds `holds`
// ("Cohort records", say): a text, which would iterate as its characters,
// or anything that is not iterable is a TypeError "<what> must be a
// sequence of <holds>, not <its type>".
nb::object sequence_items(nb::handle h, const char* what, const char* holds);
// The rows of a table argument as an iterable of tuples of values (iterating
// a DataFrame itself gives its column names); anything but a pandas
// DataFrame is returned as it is. A frame is read by the names of the row's
// members, `columns` (by default those of a grouped row: start, end, failed,
// censored), in that order whatever the frame's own order, other columns
// left out; a frame whose columns are 0, 1, ... (built from plain rows) is
// read by position; any other frame is refused by key, naming the columns
// expected and those it has.
nb::object table_rows(nb::handle h,
                      std::initializer_list<const char*> columns = {"start", "end", "failed", "censored"});
// The rows of a DataFrame by position, whatever its column names; anything
// else returned as it is.
nb::object positional_rows(nb::handle h);
// The type a signature gives a table argument read through table_rows: an
// array or DataFrame, or any iterable of rows.
#define QB_ROWS_TYPE "numpy.typing.ArrayLike | collections.abc.Iterable[collections.abc.Sequence[float]]"

// ---- record arguments ----
// Runs read(), which reads the fields of `obj`, the record a caller passed
// as `param`. An AttributeError on the way (another object given in its
// place: a list, a number, a record of another class; or such an object
// held in one of its fields, children or items) becomes a TypeError naming
// the parameter, the record it must be, the type given (or held) and the
// field it lacks; every other error passes unchanged.
[[noreturn]] void not_the_record(nb::python_error& e, nb::handle obj, const char* param, const char* record);
template <class Read>
auto read_record(nb::handle obj, const char* param, const char* record, Read&& read) -> decltype(read()) {
  try {
    return read();
  } catch (nb::python_error& e) {
    if (!e.matches(PyExc_AttributeError)) throw;
    not_the_record(e, obj, param, record);
  }
}
// f with its first parameter (a record, or a method's self) read as above,
// for binding in its place.
template <class R, class... A>
auto record_first(const char* param, const char* record, R (*f)(nb::handle, A...)) {
  return [param, record, f](nb::handle h, A... a) -> R {
    return read_record(h, param, record, [&]() -> R { return f(h, a...); });
  };
}

// ---- random ----
// A numpy Generator held alive while its bit generator is drawn from in C++.
struct Generator {
  nb::object owner;
  bitgen_t* state = nullptr;
  qcore::Rng rng() const { return qcore::Rng(state); }
};
Generator as_generator(nb::handle generator);
// A Generator's own bit generator, as numpy's methods reach it (a subclass's
// bit_generator property is not asked).
nb::object own_bit_generator(nb::handle generator);
// numpy.random.default_rng(seed), seed being anything numpy accepts. What
// numpy would refuse with its own texts is refused in the engine's, naming
// the seed, with numpy's error types: a negative integer as the ValueError
// of "random.seed_must_not_be_negative", anything else that is no seed (a
// bool, a real, a text, a nested sequence) as a TypeError.
Generator default_rng(nb::handle seed);
// numpy.random.SeedSequence(entropy, spawn_key=spawn_key), entropy checked
// as default_rng checks its seed.
nb::object seed_sequence(nb::handle entropy, const std::vector<long long>& spawn_key = {});
// numpy.random.Generator(numpy.random.PCG64(seed_sequence))
Generator generator_from_seed_sequence(nb::handle seed_sequence);

// Runs draw() with the GIL released on a generator that may be the caller's
// (and so shared with other threads), as numpy's own methods do: the bit
// generator's lock (numpy's threading.Lock) is held for the whole draw. If
// draw() ends in an exception (Ctrl-C included) the bit generator's state is
// put back as it was, so an interrupted call leaves the generator unchanged.
// Call with the GIL held.
template <class Draw>
auto draw_without_gil(const Generator& g, Draw&& draw) -> decltype(draw());

namespace detail {
struct HeldBitGenerator {
  nb::object bitgen, lock, saved;
  explicit HeldBitGenerator(const Generator& g);  // takes the lock, saves the state
  void release();                                 // after a successful draw
  void restore_and_release() noexcept;            // after a failed one
};
}  // namespace detail

template <class Draw>
auto draw_without_gil(const Generator& g, Draw&& draw) -> decltype(draw()) {
  detail::HeldBitGenerator held(g);
  try {
    auto out = [&] {
      nb::gil_scoped_release unlocked;
      return draw();
    }();
    held.release();
    return out;
  } catch (...) {
    held.restore_and_release();
    throw;
  }
}

}  // namespace qb
