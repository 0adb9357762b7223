// Python's unpacking of one value into a fixed number of names
// (`a, b, c, d = row`): the items in order, or the error types the
// interpreter raises for a value that is not iterable (TypeError) or has
// another count (ValueError), with texts that name the value and its items.
#pragma once
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// Exactly n items of obj. At most n + 1 items are read, as the interpreter
// reads them; the errors of the iteration itself pass through. `what` (a str)
// names the value in the texts, `items` lists the n items it must hold, for
// example "(block, name, n_max, cost_per_copy)".
std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n, nb::handle what, const char* items);

}  // namespace qb
