// quorvel.core.prumel is bound from several files: the node classes and their
// algebra (prumel.cpp), the standby groups (prumel_standby.cpp) and the system
// evaluation with the diagram texts (prumel_eval.cpp), the manual block models
// (prumel_manual.cpp) and graph reduction (prumel_graph.cpp).
#pragma once
#include "bind/bind.hpp"

namespace prumel_bind {
namespace nb = nanobind;
// Compiles obj and evaluates its reliability at t.
double reliability_of(nb::handle obj, double t);
void register_standby(nb::module_& m);
void register_eval(nb::module_& m);
void register_manual(nb::module_& m);
void register_graph(nb::module_& m);
// ValueError with the catalogue text of key filled with the objects given.
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields);
// The life model class Durnop (its module loaded on first use).
nb::object durnop_class();
}  // namespace prumel_bind
