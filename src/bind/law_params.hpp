// The parameters of a hand-made life law, judged alike by every routine that
// compiles one: block diagrams and the simulation (bind/diagram), the spares
// and life-cycle cost modules (bind/spares), the tornado's rebuilt laws and
// the truncated laws of the diagram module.
#pragma once
#include "bind/bind.hpp"

namespace qb {

// The law's params after the check: a mapping (else a TypeError naming
// params), in which every entry that a law of kind `kind` reads is, where
// present, a real number and not a bool (a bool would read as 0 or 1, a text
// or any other object not at all): refused with
// <family>model_parameter_must_be_finite, filled with the kind, the
// parameter's name and the value as given. A kind outside the nine, a missing
// entry and a value outside its family's domain are left to the caller's own
// refusals.
nb::object checked_params(nb::handle law, nb::handle kind, const char* family);

}  // namespace qb
