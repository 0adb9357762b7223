// The grouped exponential fit of quorvel.estimate.exponential.
#include "bind/bind.hpp"
#include "quorvel/estimate/exponential_parts.hpp"

namespace exponential_bind {
void register_grouped(nanobind::module_& m) { (void)m; }
}  // namespace exponential_bind
