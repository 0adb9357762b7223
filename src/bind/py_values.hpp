// Python values of the results' optional numbers and fixed-width rows.
#pragma once
#include <array>
#include <optional>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// A float, or None where there is no value.
inline nb::object opt_float(const std::optional<double>& v) { return v ? nb::object(nb::float_(*v)) : nb::none(); }

// Rows of three numbers as a list of 3-tuples of floats.
inline nb::list triple_rows(const std::vector<std::array<double, 3>>& rows) {
  nb::list out;
  for (const auto& r : rows) out.append(nb::make_tuple(r[0], r[1], r[2]));
  return out;
}

}  // namespace qb
