// System evaluation and the diagram texts of quorvel.core.prumel.
#include "bind/diagram.hpp"
#include "quorvel/core/prumel_bind.hpp"

namespace prumel_bind {
void register_eval(nb::module_&) {}
}  // namespace prumel_bind
