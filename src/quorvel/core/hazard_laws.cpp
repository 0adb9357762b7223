#include "quorvel/core/hazard_bind.hpp"
namespace hazard_bind {
void register_laws(nb::module_&) {}
}
