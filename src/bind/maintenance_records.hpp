// The maintenance-planning records PMCostRow and AgeReplacement: one
// declaration each, shared by the module that defines the classes and any
// module that builds or reads them.
#pragma once
#include "bind/records.hpp"
#include "qcore/life/maintenance.hpp"

namespace qb {

using CurvePair = std::pair<std::vector<double>, std::vector<double>>;
// A pair of lists of reals (times, values), as a tuple of two lists.
template <>
struct Convert<CurvePair> {
  static std::string annotation() { return "tuple[list[float], list[float]]"; }
  static nb::object to(const CurvePair& c);
  static CurvePair from(nb::handle h, const char* field);
};

Record<qcore::life::PMCostRow>& pm_cost_row_record();
Record<qcore::life::AgeReplacement>& age_replacement_record();

}  // namespace qb
