// The parts of the two proportional-hazards modules' fit docstrings that
// describe their shared method and its refusals, spliced into each module's
// own text.
#pragma once

// The method paragraph of both fits.
#define QV_PH_FIT_METHOD \
  "The fit works on a canonical scale, so that the units of the covariates\n" \
  "never change an answer: each covariate is centred on its mean and divided by\n" \
  "its spread (root mean square), and the columns are made uncorrelated (X_std\n" \
  "= U R, R the Cholesky factor of their correlation matrix). Coefficients,\n" \
  "covariance and every other answer are carried back; the partial likelihood\n" \
  "is the same function in either coordinates. There the log partial likelihood\n" \
  "(Breslow's or Efron's handling of tied event times) is maximised by\n" \
  "Newton-Raphson from 0 with numeric first and second derivatives (central\n" \
  "differences with the absolute step 1e-5) and step halving (at most 27\n" \
  "halvings, 100 passes; converged when no coefficient moves by 1e-10, or by no\n" \
  "more than the rounding of the numeric gradient carries into the step); a\n" \
  "trial whose partial likelihood is not finite (weights beyond the double\n" \
  "range) is rejected. The point reached is then checked: the Hessian from\n" \
  "curvature-scaled numeric derivatives must be positive definite and a Newton\n" \
  "step from it must not raise the log partial likelihood by more than 1e-6\n" \
  "(nor be large against the coefficients); where the check fails a damped\n" \
  "Newton polish goes on from the point. A likelihood that keeps rising towards\n" \
  "a flat limit as a coefficient grows (a monotone likelihood, for instance a\n" \
  "covariate that separates or orders the failures) is recognised by the\n" \
  "curvature along the Newton steps fading below a thousandth of its value at\n" \
  "0, or by the polish moving on without reaching a maximum: the fit then\n" \
  "returns the last Newton estimates with the separation caution. The\n" \
  "covariance is the inverse of the curvature-scaled Hessian at the estimate; a\n" \
  "hazard ratio or bound beyond the double range is inf (or 0). Each covariate\n" \
  "is then dropped in turn and the model refitted by Nelder-Mead from 0 on the\n" \
  "canonical scale of the covariates kept (standardised, and made\n" \
  "uncorrelated where the condition number of their correlation matrix\n" \
  "exceeds 10; xatol 1e-10, fatol 1e-10 or four roundings of the objective\n" \
  "when that is larger, at most 20000 iterations) for its likelihood-ratio\n" \
  "test."

// The refusals both fits share, after their own gates (indented as the
// items of a Raises section).
#define QV_PH_FIT_RAISES \
  "    a covariate that spreads over more than 1e100 (or leaves the double\n" \
  "    range when centred) or less than 1e-100; collinear covariates (a\n" \
  "    condition number of their correlation matrix above 1e10, that is of the\n" \
  "    standardised covariates above 1e5); an information matrix that vanishes\n" \
  "    in some direction (covariates, or a combination of them, the same for\n" \
  "    every unit of each risk set): for one covariate a likelihood with no\n" \
  "    finite maximum, for more the information-matrix refusal; an information\n" \
  "    matrix on the canonical scale with condition number above 1e5 at the\n" \
  "    maximum; a search that ends neither at a maximum nor on a rising\n" \
  "    likelihood (no convergence in 100 passes)."
