// The test hook that reports how many passes over their data the fits of a
// module have made (qcore/numerics/passes.hpp): a private function
// `_data_passes()` of the module, returning the count so far.
#pragma once
#include <nanobind/nanobind.h>

#include "qcore/numerics/passes.hpp"

namespace qb {

inline void add_pass_counter(nanobind::module_& m) {
  m.def("_data_passes", [] { return qcore::num::data_passes(); },
        "Passes over the data made by the fits of this module so far (likelihood evaluations, with or "
        "without their derivatives); a test hook.");
}

}  // namespace qb
