// Method 1 of the wear-out machine: the two-state machine whose failure rate
// is the Weibull hazard at its calendar age,
//   A'(t) = (1 - A)/r - lambda(t) A,  A(0) = 1,
//   lambda(t) = (beta/eta) (t/eta)^(beta - 1),
// solved on a grid of times. The equation is linear, so across one step
// [a, b] of the grid
//   A(b) = A(a) e^-D(b - a) + (1/r) * integral over 0 <= x <= b - a of e^-D(x) dx,
//   D(x) = x/r + H(b) - H(b - x),
// with H(t) = (t/eta)^beta the integral of lambda, finite at 0 for every
// shape (lambda is infinite there for a shape below 1: no floor in hours is
// put under it, which would tie the answer to the unit of time). The
// integral is taken on a logarithmic scale of x, where the boundary layer of
// a fast failure rate (width 1/lambda(b) against a step of hours) is as wide
// as any other stretch, so its work per step grows only with the logarithm
// of lambda times the step. Every term is at least 0: no cancellation. The
// unavailability U = 1 - A follows the same way,
//   U(b) = U(a) e^-D(b - a) + integral over 0 <= x <= b - a of lambda(b - x) e^-D(x) dx,
// and U is carried while it is small (up to 2^-10), A otherwise, the other
// being 1 minus it, so that a small U keeps its relative digits as a small A
// does.
#pragma once
#include <vector>

namespace qcore::markov {

// A at each time of `grid` (ascending, starting at 0). beta, eta and r must
// be finite and above 0 (the caller refuses the rest). Polls Ctrl-C.
std::vector<double> method1(double beta, double eta, double r, const std::vector<double>& grid);

}  // namespace qcore::markov
