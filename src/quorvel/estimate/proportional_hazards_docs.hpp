// The parts of the two proportional-hazards modules' fit docstrings that
// describe their shared method and its refusals, spliced into each module's
// own text.
#pragma once

// The method paragraph of both fits.
#define QV_PH_FIT_METHOD \
  "The fit works on a canonical scale, so that the units of the covariates\n" \
  "never change an answer: each covariate is centred on its mean and divided by\n" \
  "its spread (root mean square), and the columns are made uncorrelated (X_std\n" \
  "= U R, R the Cholesky factor of their correlation matrix). Where a few units\n" \
  "(at most 8, and an eighth of all) carry so much of the covariates' spread\n" \
  "in some direction that the rest, centred on their own mean, carry less than\n" \
  "1 % of it there (a value recorded in other units), the centre, spreads and\n" \
  "correlations are those of the rest, found again among them up to four\n" \
  "times, unless a covariate would be constant or the rest collinear without\n" \
  "them. Coefficients, covariance and every other answer are carried back; the\n" \
  "partial likelihood is the same function in either coordinates.\n" \
  "\n" \
  "Whether the partial likelihood has a finite maximum is decided from the data\n" \
  "first. It rises without bound exactly when some direction b of the\n" \
  "coefficients orders every event's risk score at least as high as that of\n" \
  "every unit at risk at its time, b.(x_i - x_j) >= 0 (tied events count in\n" \
  "each other's risk sets, under either tie method), strictly for some pair:\n" \
  "alone or beside coefficients that stay finite (complete or partial\n" \
  "separation). The fit tests this exactly, by the linear programme maximising\n" \
  "the score at 0 along b over those constraints and -1 <= b <= 1, solved in\n" \
  "its dual form by a revised simplex that adds, round by round, the pair of\n" \
  "each event time that a trial direction violates most (the pairs are never\n" \
  "listed; a round is one pass over the units).\n" \
  "\n" \
  "The log partial likelihood (Breslow's or Efron's handling of tied event\n" \
  "times) is maximised by Newton-Raphson from 0 with numeric first and second\n" \
  "derivatives (central differences with the absolute step 1e-5) and step\n" \
  "halving (at most 27 halvings, 100 passes; converged when no coefficient\n" \
  "moves by 1e-10, or by no more than the rounding of the numeric gradient\n" \
  "carries into the step). Where the likelihood has a finite maximum it is\n" \
  "evaluated at every coefficient, on weights shifted per risk set where e^(x.b)\n" \
  "leaves the double range (one unit with an extreme covariate value); where it\n" \
  "rises without bound a trial whose risk-set sums leave the double range is\n" \
  "rejected. The point reached is then checked: the Hessian from\n" \
  "curvature-scaled numeric derivatives must be positive definite and a Newton\n" \
  "step from it must not raise the log partial likelihood by more than 1e-6\n" \
  "(nor be large against the coefficients); where the check fails a damped\n" \
  "Newton polish goes on from the point. Where the data leave a finite maximum\n" \
  "and the search has not reached it to within 1e-5 of a standard error (a\n" \
  "likelihood that one unit's extreme value makes sharp in one direction and\n" \
  "flat in others), Newton-Raphson on the exact derivatives (from the risk-set\n" \
  "sums of the weights and of their products with the covariates) goes on from\n" \
  "the point to the maximum, checked again. Where the data are separated the\n" \
  "fit returns the estimates where its search stopped (the last Newton\n" \
  "estimates, or the point the check and polish reached) with the separation\n" \
  "caution. The covariance is the inverse of the curvature-scaled Hessian at\n" \
  "the estimate; a hazard ratio or bound beyond the double range is inf (or 0).\n" \
  "Each covariate is then dropped in turn and the model refitted by Nelder-Mead\n" \
  "from 0 on the canonical scale of the covariates kept (standardised, and made\n" \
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
  "    maximum (where some units were set aside for the scale, that of the\n" \
  "    other units); a likelihood with a finite maximum that the search does\n" \
  "    not reach (no convergence)."

// The type errors both fits share (the tail of a Raises section).
#define QV_PH_FIT_TYPE_ERRORS \
  "TypeError\n" \
  "    A sequence of times or of flags that is no sequence (a number, a text,\n" \
  "    None); a time that is no real number (a bool, a complex number); a\n" \
  "    covariate table that is not one of real numbers (a text, None, complex\n" \
  "    numbers, dates); a level ci that is no real number. A time that is a\n" \
  "    text spelling no number, a covariate table of rows of unequal length or\n" \
  "    of other than one or two dimensions is a ValueError; an integer beyond\n" \
  "    the double range among the times or covariates an OverflowError."

// What survival_at answers past the double range, and its errors (a
// Returns note and a Raises section).
#define QV_PH_SURVIVAL_LIMIT \
  "    A relative hazard exp(coefs . (x* - x_mean)) beyond the double range\n" \
  "    gives the survival's limit: 0 after a positive H0, 1 where H0 is 0."
// Unlike QV_PH_FIT_RAISES, which holds only indented items and needs a heading before it, this
// text brings its own "Raises" heading and underline, so it must start on a fresh, unindented line
// of the docstring. The adjacent literals join into one string: each line but the last needs both
// the \n inside its quotes and the backslash after them, and a // comment between them would
// swallow the rest of the macro. The last literal has no newline, so text spliced after it must
// supply one. As worded, the count takes precedence: three values, one of them None, against two
// coefficients are a ValueError, not a TypeError.
#define QV_PH_SURVIVAL_RAISES \
  "Raises\n" \
  "------\n" \
  "TypeError\n" \
  "    ``res`` without the three fields; a field of the wrong type (``coefs``\n" \
  "    or ``x_mean`` not a sequence of real numbers, ``baseline`` not a\n" \
  "    sequence of (t, H0) pairs with a real H0); ``x_star`` not a sequence of\n" \
  "    numbers (a single number, a text, None), or an item that is no number\n" \
  "    (a bool, a complex number, a nested sequence).\n" \
  "ValueError\n" \
  "    A wrong number of values in ``x_star`` (counted before they are read);\n" \
  "    an item that is a text spelling no number, or a value that is not\n" \
  "    finite; a record whose ``coefs`` and ``x_mean`` differ in length or\n" \
  "    hold a value that is not finite, or whose ``baseline`` holds an H0 that\n" \
  "    is not a finite number of at least 0 (by its 1-based row).\n" \
  "OverflowError\n" \
  "    An integer item of ``x_star`` beyond the double range."
