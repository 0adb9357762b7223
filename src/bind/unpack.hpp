// Python's unpacking of one value into a fixed number of names
// (`a, b, c, d = row`): the items in order, or the very errors the
// interpreter raises for a value that is not iterable or has another count.
#pragma once
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// Exactly n items of obj. At most n + 1 items are read, as the interpreter
// reads them; the errors of the iteration itself pass through.
std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n);

}  // namespace qb
