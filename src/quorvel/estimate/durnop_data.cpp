#include "bind/bind.hpp"
#include "quorvel/estimate/durnop_parts.hpp"

namespace durnop_bind {
void register_data(nanobind::module_& m) { (void)m; }
}  // namespace durnop_bind
