// Shared pieces of the binding files of quorvel.core.hazard.
#pragma once
#include <initializer_list>

#include "bind/bind.hpp"

namespace hazard_bind {
namespace nb = nanobind;

// ValueError(tx(key).format(*fields)) with Python objects as the fields, for
// refusals whose fields are the caller's own objects (texts kept as given).
[[noreturn]] void refuse(const char* key, std::initializer_list<nb::handle> fields = {});

void register_poly(nb::module_& m);    // the polynomial layer
void register_object(nb::module_& m);  // HazardObject, its gate, repairable blocks
void register_laws(nb::module_& m);    // piecewise and tabulated constructors

}  // namespace hazard_bind
