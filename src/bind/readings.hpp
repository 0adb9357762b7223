// Degradation readings of a fleet as callers pass them: common inspection
// times and one list of readings per unit, None for a missed inspection.
// Shared by the two degradation modules.
#pragma once
#include <functional>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

struct PathVisitor {
  std::function<void()> begin_unit;                   // a new unit, in the order of paths
  std::function<void(std::size_t, double)> reading;   // a reading at times[j] (None cells are skipped)
  std::function<void()> end_unit;                     // the unit's readings paired with times are done
};

// Walks the units of paths: each unit's readings are paired with the n_times
// times position by position (the shorter of the two ends the pairing), each
// one converted to a float and handed to the visitor as it comes, so that the
// first refusal is that of the first faulty unit. Returns the readings as a
// new list of lists of floats, None kept, every reading of every unit
// converted (surplus readings too). A unit that is not a sequence, or a
// reading that is neither a number nor None, is a TypeError.
nb::list read_paths(nb::handle paths, std::size_t n_times, const PathVisitor& visit);

// read_paths into a reader of the degradation algorithms (its units reserved
// from the length hint of paths, then begin_unit, reading and end_unit as the
// units come, paired with reader.times()).
template <class Reader>
nb::list read_paths_into(Reader& reader, nb::handle paths) {
  const Py_ssize_t hint = PyObject_LengthHint(paths.ptr(), 0);
  if (hint < 0) throw nb::python_error();
  reader.reserve_units(static_cast<std::size_t>(hint));
  PathVisitor visit{[&] { reader.begin_unit(); }, [&](std::size_t j, double x) { reader.reading(j, x); },
                    [&] { reader.end_unit(); }};
  return read_paths(paths, reader.times().size(), visit);
}

// unit_names when given and not empty (a new list of its items), else
// "Unit 1", "Unit 2", ... for n_units units.
nb::list unit_names_or_default(nb::handle unit_names, std::size_t n_units);

// None gives nothing; a number its float value (TypeError otherwise).
std::optional<double> opt_real(nb::handle h, const char* what);

// A measurement (threshold, age, reading, risk, cost, period): a number's
// float value. A bool is no measurement: it is read as NaN, which the gate of
// the answer that uses it refuses with that gate's own key.
double measure(nb::handle h, const char* what);
// The same, None giving nothing.
std::optional<double> opt_measure(nb::handle h, const char* what);

}  // namespace qb
