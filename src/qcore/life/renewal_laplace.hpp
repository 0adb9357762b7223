// The renewal function from its Laplace transform, for horizons that no grid
// in time resolves within its caps: laws whose mass crowds into the first
// cells of any affordable grid (a lognormal of large sigma, whose cdf near 0
// behaves like a power of t that changes with the scale, so that no
// extrapolation in the step holds), at any horizon.
//
// M^(s) = f^(s) / (s (1 - f^(s))) with f^ the transform of the law; 1 - f^(s)
// = s G(s), G(s) the transform of the survival function S, which is taken by
// adaptive Gauss-Kronrod quadrature in u = ln t (there the survival of every
// kind is smooth, and the first cells of a grid in t are no longer crowded),
// without the cancellation of 1 - f^ for small s. M(tau) is the Bromwich
// integral of M^ by the trapezoid rule on the line Re s = A / (2 tau)
// (Abate and Whitt), its alternating series summed by Euler's transformation.
// Two inversions with different damping A and different lengths of the
// series must agree; their difference is the error estimate.
#pragma once
#include "qcore/interrupt.hpp"
#include "qcore/life/maintenance.hpp"

namespace qcore::life {

// M(tau) for tau finite and > 0, sf the law's survival function (finite, in
// [0, 1]; anything else is refused as the passes refuse a cdf outside it).
// Refuses "estimate.durnop.renewal_not_resolved" where the two inversions
// differ by more than kRenewalAcceptTol of the value.
double renewal_by_transform(const Curve& sf, double tau, InterruptCheck& check);

}  // namespace qcore::life
