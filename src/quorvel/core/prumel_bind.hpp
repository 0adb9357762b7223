// quorvel.core.prumel is bound from several files: the node classes and their
// algebra (prumel.cpp), the standby groups (prumel_standby.cpp) and the system
// evaluation with the diagram texts (prumel_eval.cpp).
#pragma once
#include "bind/bind.hpp"

namespace prumel_bind {
namespace nb = nanobind;
// Compiles obj and evaluates its reliability at t.
double reliability_of(nb::handle obj, double t);
void register_standby(nb::module_& m);
void register_eval(nb::module_& m);
}  // namespace prumel_bind
