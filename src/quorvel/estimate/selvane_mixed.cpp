// The mixed-data lognormal fit: exact, right-censored and interval data.
#include "quorvel/estimate/selvane_bind.hpp"

namespace selvane_bind {
void register_mixed(nb::module_&) {}
}  // namespace selvane_bind
