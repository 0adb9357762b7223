// Nelder-Mead searches on likelihoods of many units.
//
// A likelihood that sums one term per unit is of the size of its unit count,
// and so is the rounding of its value: past a few thousand units the fixed
// absolute tolerances of a Nelder-Mead search lie below that rounding, the
// vertex values cannot meet them, and the search runs to its iteration
// limit, each step a full pass over the data. Two helpers here:
//
// * nelder_mead_floored: the search as a fit states it (its start, the
//   default simplex), with its tolerances kept where they are reachable and
//   raised to four units of the rounding (of the value, and of the
//   coordinates) where they are not: it then ends after a number of steps
//   that does not grow with the data.
// * nelder_mead_from_newton, for fits whose search may start anywhere:
//   Newton's method on the value, gradient and Hessian that one pass over
//   the data gives brings the start to the optimum in a handful of passes,
//   and the search starts there on a simplex whose edges are half its
//   coordinate tolerance, so that its own stopping tests decide at once
//   whether the optimum stands (same floors). Where Newton's method does not
//   settle, the search runs from the caller's start with its own simplex.
#pragma once
#include <functional>
#include <vector>

#include "qcore/numerics/optimize.hpp"

namespace qcore::num {

// The value of a function of two variables with its gradient and Hessian, as
// one pass over the data gives them. scale is the sum of the sizes of the
// terms that make up the value (at least |f|): the size that sets the
// rounding of the value.
struct Taylor2 {
  double f = 0.0;
  double g[2] = {0.0, 0.0};
  double h[3] = {0.0, 0.0, 0.0};  // d2f/dx0^2, d2f/dx0dx1, d2f/dx1^2
  double scale = 0.0;
};
using Taylor2Fn = std::function<Taylor2(double, double)>;

struct NewtonMinimum {
  bool ok = false;         // the steps settled at a minimum
  std::vector<double> x;   // that minimum (the start when not ok)
  Taylor2 at;              // the value and derivatives at x (at the last point
                           // evaluated, a step short of x, when it settled)
  int passes = 0;          // evaluations of the function
};

// Newton's method for a minimum from x0: each step solves H d = -g (H made
// positive definite by its diagonal alone where it is not) and is halved until
// the value does not rise. A step of less than 1e-6 of the coordinates' size
// (at least 1 each) where H is positive definite is taken as it stands and
// settles the search (the value's rounding cannot judge it, and the error
// left after it is of the order of its square). It fails when the value is
// not finite, 40 halvings do not help or 50 steps do not settle.
NewtonMinimum newton_minimum(const Taylor2Fn& fn, const std::vector<double>& x0);

// Whether Newton's outcome describes the point x at which a search that
// started from it ended: it settled, and x lies within 1e-6 of the
// coordinates' size (at least 1 each) of its minimum. A search that moved on
// (Newton settled where the derivatives misled it) ends where its value,
// derivatives and scale are another's.
bool newton_holds_at(const NewtonMinimum& newton, const std::vector<double>& x);

// max(tol, 4 eps size): an absolute tolerance no finer than four units of the
// rounding of a quantity of the given size.
double tolerance_floor(double tol, double size);

// The Nelder-Mead search of `options` on f from x0 on the default simplex
// (the search as a fit states it), its absolute tolerances floored: fatol at
// four units of the rounding of a value whose terms add up to `size` in
// magnitude, xatol at four units of the rounding of the largest coordinate
// of x0. Where the stated tolerances lie above those floors they stand.
NelderMeadResult nelder_mead_floored(const Objective& f, const std::vector<double>& x0, NelderMeadOptions options,
                                     double size);
// The same for a value added up term by term, in order, from `terms` terms
// of one sign: each addition rounds by up to half an ulp of the partial sum,
// and those roundings, different at every point the search asks, add up as a
// random walk to some eps size sqrt(terms) / 6 (measured: 2e-8 of a value of
// 1e6 over 1e5 rows). fatol is floored at four times eps size sqrt(terms),
// well clear of that noise, which a tolerance of four units of the value's
// own rounding is not past a few thousand terms: the vertex values never
// meet it and the search runs to its iteration limit. The search still ends
// only where its coordinates also meet xatol, so the point is as close.
NelderMeadResult nelder_mead_floored(const Objective& f, const std::vector<double>& x0, NelderMeadOptions options,
                                     double size, std::size_t terms);

// The Nelder-Mead search of `options` (its tolerances, limits and
// coefficients) on f, started from Newton's minimum of `taylor` (the same
// function with its derivatives) when it settles, else from x0 on the
// default simplex. The absolute tolerances are floored: fatol at four units
// of the rounding of the value (taylor's scale at the start of the search),
// xatol at four units of the rounding of the largest coordinate there.
// newton: where given, receives Newton's outcome.
NelderMeadResult nelder_mead_from_newton(const Objective& f, const Taylor2Fn& taylor, const std::vector<double>& x0,
                                         NelderMeadOptions options, NewtonMinimum* newton = nullptr);

}  // namespace qcore::num
