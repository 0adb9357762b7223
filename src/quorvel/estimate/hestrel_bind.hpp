// The hestrel module is bound from two files: the right-censored fit with the
// method comparison, and the grouped fit.
#pragma once
#include <nanobind/nanobind.h>

namespace hestrel_bind {
// Right-censored maximum likelihood and the estimation-method comparison.
void register_censored(nanobind::module_& m);
// Grouped maximum likelihood.
void register_grouped(nanobind::module_& m);
}  // namespace hestrel_bind
