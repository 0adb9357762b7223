// The private Hessian helpers that take a Python function: fun of a float64
// array, its value converted as float() does, differentiated by a C++
// Hessian.
#pragma once
#include <functional>
#include <vector>

#include "bind/bind.hpp"

namespace qb {

using HessianOf = std::function<std::vector<std::vector<double>>(
    const std::function<double(const std::vector<double>&)>&, const std::vector<double>&)>;

// hessian(f, x) of f(p) = float(fun(numpy array of p)) ("fun(x)" names the
// value in a TypeError), asking for Ctrl-C before each call (a fun written in
// C runs no bytecode, so Python never sees a pending signal between the
// calls). A float64 numpy array; numpy.zeros((0, 0)) when x is empty.
nb::object py_hessian(nb::handle fun, const std::vector<double>& x, const HessianOf& hessian);

}  // namespace qb
