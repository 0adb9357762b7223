// The answers that read the whole reliability curve of a compiled tree's
// root: its integral over every age (the mean life) and the age at which it
// falls to a level (B10, median, a target). Each starts from an age the
// caller supplies (a mission, a first bound, an expected mean life) and keeps
// the grid or bracket grown from it wherever that resolves the curve, so
// ordinary calls give the digits of a fixed horizon; where it does not, the
// work follows the curve itself, so the answer is a property of the diagram
// and not of the age it started from. A curve that does not fall within the
// ages a double can hold gives the limit, an infinite age, never the edge of
// a bracket.
#pragma once
#include "qcore/diagram/tree.hpp"
#include "qcore/interrupt.hpp"

namespace qcore::diagram {

// The reliability at which the fixed grid's horizon stops growing.
constexpr double kTailLevel = 1e-6;
// The relative error a mean life from the fixed grid may carry: the
// trapezoid's own error estimate and the mass left beyond the horizon must
// each stay within it, else the curve is integrated octave by octave.
constexpr double kMeanTol = 1e-5;

struct MeanLife {
  double value = 0.0;      // the integral of R over [0, inf); inf when R does not fall within the doubles
  double horizon = 0.0;    // the fixed grid's horizon
  double r_horizon = 0.0;  // R there
};

// The mean life of the tree's root. The fixed grid first: the horizon h
// doubles from `start` while R(h) > kTailLevel and h < cap; `points` ages
// evenly spaced over [0, h]; the trapezoid rule over them. It stands when R(h)
// is at most kTailLevel, the trapezoid agrees with the one on every other
// point to 3 kMeanTol of its value (Richardson: the finer rule's error is a
// third of their difference; where the rules on every point, every second
// and every fourth show the error falling more slowly than the step squared,
// the difference over 2^order - 1) and the mass beyond h, extrapolated as a power
// law from the fall of R over [h/2, h] and again from its fall over [h, 2h],
// is at most kMeanTol of it. Otherwise
// the integral is taken over octaves [2^j, 2^(j+1)] from the one where R
// falls to half its value at age 0, by Gauss-Kronrod panels refined where
// their error is largest (at most 2,000 halvings, about 60,000 ages), upwards
// until the extrapolated rest and downwards until the head [0, 2^j] are below
// 1e-8 of the total: a property of the curve alone. Either way a mass that never fails is counted when it lies
// above kTailLevel (the answer is then inf) and left out below it.
MeanLife mean_life(Tree& tree, double start, double cap, int points, InterruptCheck& check);

// The age at which the root's reliability falls to `level`, searched from
// the bracket [0, hi]. While R(hi) > level, hi doubles (after 64 doublings
// by ever larger powers of two, so that a start far below the crossing costs
// few questions; r_hi, when given, is R(hi), already known, and read below
// level 0.5 only); then 200 halvings towards the crossing (stopping
// early with `settle` once the midpoint reaches an end: a tree that calls no
// Python), and more while the bracket can still shrink, so that a bracket far
// above the crossing still ends at it. From level 0.5 up the comparisons are
// made on the unreliability against 1 - level (exact there), which keeps the
// digits that R near 1 has lost. inf when R stays above `level` at every
// age a double holds; 0 when it is at or below `level` at every age above 0.
double age_at_level(Tree& tree, double level, double hi, bool settle, InterruptCheck& check,
                    const double* r_hi = nullptr);

}  // namespace qcore::diagram
