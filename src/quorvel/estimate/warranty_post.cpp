#include "quorvel/estimate/warranty_bind.hpp"
namespace warranty_bind {
void register_post(nb::module_&) {}
}
