// Count arguments (sample sizes, replications) as callers pass them.
#pragma once
#include "bind/bind.hpp"

namespace qb {

// An int count; a bool counts as its value, as in Python. TypeError for a
// float or a non-number; OverflowError beyond 64 bits.
long long count_arg(nb::handle h, const char* what);
// The same, with a count beyond 64 bits clamped to -1 when negative and to
// the largest long long otherwise, so that it meets the caller's floor or cap
// refusal instead of an OverflowError.
long long count_arg_clamped(nb::handle h, const char* what);

}  // namespace qb
