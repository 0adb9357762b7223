#include "bind/bind.hpp"
#include "quorvel/estimate/hestrel_parts.hpp"

namespace hestrel_bind {
void register_grouped(nanobind::module_& m) { (void)m; }
}  // namespace hestrel_bind
