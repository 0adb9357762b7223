// Python's unpacking of one value into a fixed number of names
// (`a, b, c, d = row`): the items in order, or the error types the
// interpreter raises for a value that is not iterable (TypeError) or has
// another count (ValueError), with texts that name the value and its items.
#pragma once
#include <vector>

#include "bind/bind.hpp"

namespace qb {

// Exactly n items of obj. At most n + 1 items are read, as the interpreter
// reads them; the errors of the iteration itself pass through. The texts name
// the value as list[index] ("variables[2]"; the list alone for an index below
// 0) and list the n items it must hold, `items`, for example
// "(block, name, n_max, cost_per_copy)".
std::vector<nb::object> unpack_exact(nb::handle obj, std::size_t n, const char* list, long long index,
                                     const char* items);

// iter(obj); an object that is not iterable is a TypeError "<what> must be
// <expected>, not <its type>" (an error raised by the object's own
// __iter__ passes unchanged).
nb::object iterator_of(nb::handle obj, const char* what, const char* expected);

}  // namespace qb
