// Binding helpers shared by the survivor-table regression module and the
// exponential module, which runs the same regression in C++.
#pragma once
#include <optional>

#include "bind/bind.hpp"
#include "qcore/yelmund/yelmund.hpp"

namespace survivor_bind {
namespace nb = nanobind;

// The cautions as catalogue texts, in the order they arose.
inline nb::list caution_texts(const std::vector<qcore::yelmund::Caution>& cautions) {
  nb::list out;
  for (const auto& c : cautions) out.append(qb::refusal_text(qcore::Refusal(c.key, c.args)));
  return out;
}

// A number as a catalogue field that prints as the caller's object would:
// ints stay ints, everything else is a float.
inline qcore::Field number_field(nb::handle h, double value) {
  if (qb::is_int(h)) {
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(nb::int_(h).ptr(), &overflow);
    if (!overflow && !(v == -1 && PyErr_Occurred())) return qcore::Field{v};
    PyErr_Clear();
  }
  return qcore::Field{value};
}

inline std::optional<double> opt_real(nb::handle h, const char* what) {
  if (h.is_none()) return std::nullopt;
  return qb::to_real(h, what);
}

}  // namespace survivor_bind
