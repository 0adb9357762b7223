#include "quorvel/core/hazard_bind.hpp"
namespace hazard_bind {
void register_object(nb::module_&) {}
}
