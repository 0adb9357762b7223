// The exponential module's binding files register their functions here.
#pragma once
#include <nanobind/nanobind.h>

namespace exponential_bind {
void register_grouped(nanobind::module_& m);
}  // namespace exponential_bind
