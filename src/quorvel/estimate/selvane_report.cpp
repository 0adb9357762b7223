// The lognormal report analyses: normality tests, two-batch comparison and
// the work-package completion simulation.
#include "quorvel/estimate/selvane_bind.hpp"

namespace selvane_bind {
void register_report(nb::module_&) {}
}  // namespace selvane_bind
