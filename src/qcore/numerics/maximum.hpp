// Whether a point a search returned is a minimum of a negative log-likelihood,
// and the way on from it when it is not.
//
// A fit's search stops where its own tests say so; this is the check that
// follows it, the same for every fitter. It works on the objective the fitter
// minimised, in the fitter's own coordinates, and on nothing else:
//
// * curvature_hessian: a numeric gradient and Hessian whose steps follow the
//   curvature, not the size of the coordinates. The step of coordinate i is
//   searched until the second difference f(x+h) - 2 f(x) + f(x-h) is about
//   `target` (a fixed fraction of a unit of the objective, raised where the
//   rounding of the objective's terms is larger): about a hundredth of a
//   standard error, whatever the unit of the coordinate and however sharp the
//   peak. Relative steps (1e-4 |x|) are either too coarse against a sharp peak
//   (a shape of 1,000, a narrow cluster of times) or lost in rounding; these
//   are neither.
// * check_minimum: positive definiteness of that Hessian (Cholesky) and the
//   gain a Newton step predicts, g' H^-1 g / 2, against a tolerance: the point
//   is a minimum when the objective cannot fall by more than the tolerance
//   (by default 1e-6 of a unit of log-likelihood, about a thousandth of a
//   standard error from the optimum) and the curvature is positive in every
//   direction. A point the plain differences do not pass is judged again on
//   slopes and curvatures refined by Richardson's rule (half and quarter
//   steps): along a weakly determined direction far from quadratic the plain
//   slope at a true minimum is not small enough.
// * polish_minimum: damped Newton steps on those derivatives from a point
//   that failed the check, each halved until the objective falls, until the
//   check passes, no step lowers the objective, or the step limit is
//   reached. A fitter whose objective keeps falling toward an edge of its
//   parameter space (a spread going to 0, a shape or a coefficient running
//   off) sees it here as a failed polish and names the edge itself.
//
// The objective may return NaN or inf outside its domain; steps that land
// there are shortened. Exceptions of the objective pass through.
#pragma once
#include <cmath>
#include <cstddef>
#include <vector>

#include "qcore/numerics/optimize.hpp"

namespace qcore::num {

using Matrix = std::vector<std::vector<double>>;

struct CurvatureOptions {
  // The size of the terms that add up to the objective at x (their sum of
  // magnitudes): it sets the rounding of its values. 0: |f(x)|, at least 1.
  double size = 0.0;
  // The first trial step per coordinate; empty: 1e-3 * max(|x_i|, 1). Only
  // the number of evaluations depends on it.
  std::vector<double> first_steps;
  // The second difference aimed at, in units of the objective (raised to
  // 1e6 times the rounding of the objective where that is larger).
  double target = 1e-4;
};

struct CurvatureHessian {
  double f = 0.0;                 // the objective at x
  std::vector<double> steps;      // the step found for each coordinate
  std::vector<double> gradient;   // central differences on those steps
  Matrix hessian;                 // diagonal three-point, cross terms four-point
  // -1 when every coordinate has a positive curvature at a finite step; else
  // the first coordinate along which none was found (the objective is flat,
  // falls, or is not finite on both sides within the step limits).
  int failed = -1;
  // For a failed coordinate: true where the objective was seen to fall on
  // one side (a direction of descent), false where it is flat or undefined.
  bool descent = false;
  long long evaluations = 0;
  // The lowest value seen at any trial point, and that point (x itself when
  // no trial point was lower): a way down where the Hessian gives none.
  double lowest_f = 0.0;
  std::vector<double> lowest;
  bool ok() const { return failed < 0 && std::isfinite(f); }
};

CurvatureHessian curvature_hessian(const Objective& f, const std::vector<double>& x,
                                   const CurvatureOptions& options = {});

struct CheckOptions {
  CurvatureOptions curvature;
  // The largest fall of the objective a Newton step may still predict at a
  // minimum (raised to 16 times the rounding of the objective).
  double gain_tol = 1e-6;
};

struct MinimumCheck {
  CurvatureHessian at;              // derivatives at the point
  bool definite = false;            // the Hessian is positive definite
  std::vector<double> newton;       // -H^-1 g (empty when not definite)
  double gain = 0.0;                // g' H^-1 g / 2 (inf when not definite)
  double gain_tol = 0.0;            // the tolerance it was held to
  Matrix covariance;                // H^-1 (empty when not definite)
  bool stationary = false;          // gain <= gain_tol
  bool ok() const { return at.ok() && definite && stationary; }
  // The standard error of coordinate i, sqrt((H^-1)_ii); NaN when not definite.
  double se(std::size_t i) const;
};

MinimumCheck check_minimum(const Objective& f, const std::vector<double>& x, const CheckOptions& options = {});

// The same verdict on derivatives the fitter already holds (exact ones from
// its own sums, say): f, the gradient and the Hessian of the objective at the
// point. No evaluation is made; `at.steps` stays empty. Non-finite entries
// fail the check as an undefined curvature does.
MinimumCheck check_derivatives(double f, const std::vector<double>& gradient, const Matrix& hessian,
                               const CheckOptions& options = {});

// Whether the objective rises away from a checked minimum as the check's
// quadratic model says it should, along the model's least determined
// direction (the covariance's largest eigenvector) on both sides: t standard
// errors along it (t = reach, less where that would move a coordinate by
// more than max_move, halved where the point has no finite value) the model
// predicts a rise of t^2 / 2, and the profile there (the objective minimised
// over the other eigenvector directions, within four standard errors each)
// must rise by at least `fraction` of that, and that above the rounding of
// the objective. A likelihood that levels off into a plateau or a curved
// ridge toward an edge of the parameter space (the supremum at infinity)
// passes the local check but fails here: its "standard error" belongs to no
// maximum. A few dozen evaluations; for coordinates of the size of their
// uncertainty (logarithms, standardised values), where max_move = 1 is a
// factor of e or one spread of the data.
bool rises_as_modelled(const Objective& f, const std::vector<double>& x, const MinimumCheck& check,
                       double reach = 2.0, double fraction = 0.1, double max_move = 1.0);

struct PolishResult {
  std::vector<double> x;   // the last point (x0 when no step lowered the objective)
  double f = 0.0;          // the objective there
  MinimumCheck check;      // the check at x
  bool converged = false;  // the check passed at x
  bool moved = false;      // at least one step lowered the objective
  int steps = 0;           // Newton steps taken
};

// Newton steps from x0 on curvature-scaled numeric derivatives (made positive
// definite by a growing multiple of their diagonal where they are not), each
// halved until the objective falls, until the check passes (converged), no
// halving lowers the objective, or max_steps steps are taken. The first check
// is made at x0 itself: a point that passes is returned unchanged.
PolishResult polish_minimum(const Objective& f, const std::vector<double>& x0, const CheckOptions& options = {},
                            int max_steps = 50);

}  // namespace qcore::num
