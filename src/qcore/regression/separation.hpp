// Whether a proportional-hazards partial likelihood has a finite maximum,
// decided from the data.
//
// The log partial likelihood (Breslow's or Efron's) is concave in the
// coefficients, and along a direction b its slope far out is the sum over
// the event times of m (mean of b.x over the tied events - largest b.x over
// the risk set), never positive. So it rises without bound along b (never
// falls, and rises somewhere) exactly when b.(x_i - x_j) >= 0 for every event
// i and every unit j at risk at its time, tied events included (which makes
// b.x equal over tied events), with some pair strictly positive: one
// direction orders every event's risk score at least as high as everyone
// still at risk. Breslow's and Efron's forms share this cone. Where no such
// direction exists (and the likelihood is not constant along a direction,
// which the fits test apart) the maximum is finite; where one exists, the
// coefficients along it run off, alone (complete separation) or beside
// coefficients that stay finite (partial separation).
//
// The test is the linear programme
//     maximise U.b subject to b.(x_i - x_j) >= 0 for all those pairs,
//     -1 <= b <= 1,
// with U the score at 0 (a sum over all those pairs with positive weights):
// its value is 0 without separation and positive with it, and its solution
// is a separating direction. It is solved in its dual form, k equations
// (k the number of covariates) in nonnegative weights of the differences,
// by a revised simplex that generates its columns: the pairs are never
// listed (they are O(n^2)); a pass over the units finds, for each event
// time, the pair a trial direction violates most (the weakest tied event
// against the strongest unit at risk) and adds it. Risk sets of units
// observed from the origin are prefixes of the units sorted by time, so a
// pass is a running maximum; with (start, stop] episodes each unit is at
// risk over a run of event times, two overlapping runs of a power-of-2
// length, so a table of maxima per run length gives every risk set's
// maximum in O(n + G log G). The programme over the pairs added so far
// bounds the full one from above, so its value 0 ends the test (no
// separation) without another pass; without separation a few rounds
// suffice, each adding up to 1024 pairs. Work is bounded (200 rounds, 65536
// pairs, an iteration limit per simplex); where a bound is reached, or the
// simplex meets a singular basis, the test is undecided.
#pragma once
#include <vector>

#include "qcore/regression/risk_sets.hpp"

namespace qcore::regression {

struct SeparationTest {
  enum Verdict {
    Finite,     // no direction orders the events: a finite maximum (or a flat direction)
    Separated,  // the likelihood rises without bound along `direction`
    Undecided,  // the work limits were reached, or the programme met rounding it could not resolve
  } verdict = Undecided;
  std::vector<double> direction;  // for Separated: a separating direction on rs's columns, largest entry 1
};

// On the covariate columns of rs (its k columns, by sorted position). Answers
// Ctrl-C.
SeparationTest separation(const RiskSets& rs);

}  // namespace qcore::regression
