// Signatures and reference docstrings of quorvel.estimate.probit's public
// names, kept apart from the binding code they describe.
#pragma once

namespace docs {

// A macro rather than a constant, because fit_sig and factor_sig paste it between string literals
// that the compiler joins into one, and a const char* cannot be joined that way. Both macros are
// undefined at the end of the header so that they do not leak into the binding code that includes
// it.
#define QV_SEQ "numpy.typing.ArrayLike"
// The errors of every call that reads a ProbitResult's fields.
#define QV_RECORD_RAISES                                                       \
  "    A field of the record outside its domain (a coefficient that is not\n" \
  "    finite, ci outside (0, 1), a natural response outside [0, 1), a cov of\n" \
  "    another order than the parameters').\n"                                \
  "TypeError\n"                                                              \
  "    A field of the record of the wrong type, named with the record and the\n" \
  "    field (ProbitResult.b0, ...), or an argument of the wrong type.\n"

// Shares its name with the class handle in the including code; the docs namespace keeps the two
// apart. The methods read the record's fields again on each call, so a changed field changes later
// results. The order (b0, b1) of cov is relied on: the delta-method gradients put the intercept at
// index 0 and the slope at index 1. Five rows at stresses 1, 1, 2, 3, 4 with two parameters give
// n_levels 4 and gof_dof 2.
inline constexpr const char* result_cls = R"(Result of a binomial dose-response (probit) fit.

The model is P(fail | s) = natural + (1 - natural) * F(b0 + b1 * g(s)),
with F the link's distribution function and g the stress transform.

Attributes
----------
link : str
    "probit", "logit" or "cloglog".
transform : str
    "linear" (g(s) = s) or "log" (g(s) = ln s).
b0, b1 : float
    Intercept and slope of the linear predictor on g(s).
se_b0, se_b1 : float
    Standard errors of b0 and b1.
cov : numpy.ndarray
    2x2 covariance of (b0, b1).
loglik : float
    Binomial log-likelihood kernel (no binomial coefficients).
deviance, pearson : float
    Deviance and Pearson chi-square statistic.
gof_dof : int
    Distinct stresses minus fitted parameters.
gof_p : float
    Goodness of fit: the upper chi-square tail, on gof_dof degrees of
    freedom, of the deviance of the rows pooled by stress (the rows of one
    stress summed into one binomial row at their common fitted
    probability). Without repeated stresses that is ``deviance`` itself;
    with them, ``deviance`` also holds the spread of replicate rows about
    their stress's pooled fraction, which gof_dof does not count. NaN when
    gof_dof <= 0.
replicated : bool
    At least two rows share a stress.
natural : float
    Natural (background) response used: 0.0 when none, fixed or estimated.
natural_se : float
    Standard error of an estimated natural response; NaN when the estimate
    lies at its boundary 0 (an estimate at a boundary has no standard
    error; the record then carries the boundary caution); 0.0 when the
    natural response is fixed or absent.
natural_est : bool
    The natural response was estimated.
levels : list of tuple
    Per input row: (stress, trials, events, events/trials, fitted probability).
n_levels : int
    Number of distinct stresses.
ci : float
    Two-sided confidence level of every bound derived from the record.
warnings : list of str
    Cautions of the fit.
)";

// The bound functions take untyped handles, so nb::sig replaces the signature nanobind would
// derive with this text. It is display text only: it converts and checks nothing, so a changed
// parameter has to be changed both here and in the binding.
inline constexpr const char* g_sig = "def g(self, s: float) -> float";
// The argument is converted before the transform is read, so a value that is no number is refused
// under "linear" too. The refusal under "log" tests x <= 0, which is false for NaN, so NaN is not
// stopped there. A stress of 100 gives about 4.605 under "log" and 100.0 otherwise.
inline constexpr const char* g = R"(The transformed stress g(s).

Parameters
----------
s : float
    A stress in the units of the fit.

Returns
-------
float
    ln s under the "log" transform, else s as a float.

Raises
------
ValueError
    Under "log", a stress of 0 or less; a text that spells no number.
TypeError
    A stress that is no real number (a bool, a complex number, a list...);
    a text that spells no number is a ValueError.
)";

// The annotation describes the usual case. Without "log" the caller's own object is handed back,
// so an int given comes back as an int.
inline constexpr const char* g_inv_sig = "def g_inv(self, x: float) -> float";
// Uses std::exp rather than Python's math.exp, which would raise OverflowError: an x of 800 gives
// inf and -800 gives 0.0. Without "log" the argument is returned unread, so its type is not
// checked on that path.
inline constexpr const char* g_inv = R"(The stress of a transformed value.

Parameters
----------
x : float
    A value on the transformed-stress scale.

Returns
-------
float
    exp(x) under the "log" transform (inf or 0.0 beyond the double range),
    else x unchanged.
)";

inline constexpr const char* p_fail_sig = "def p_fail(self, s: float) -> float";
// With b0 = -2, b1 = 0.02, natural = 0.1 and the probit link on a linear scale, s = 100 gives a
// predictor of 0, F = 0.5 and a result of 0.1 + 0.9 * 0.5 = 0.55. The shared macro text continues
// the ValueError entry and then opens the TypeError heading itself, so it has to follow the last
// ValueError line directly, and any further heading has to come after it.
inline constexpr const char* p_fail = R"(Probability that a unit responds (fails) at stress s.

Parameters
----------
s : float
    A stress in the units of the fit.

Returns
-------
float
    natural + (1 - natural) * F(b0 + b1 * g(s)).

Raises
------
ValueError
    Under "log", a stress of 0 or less; a record with an unknown link.
)" QV_RECORD_RAISES;

// The defaults are repeated here as text, while the values that take effect are those given to
// m.def in the module definition. Change both together, or help and stubs will disagree with the
// call.
inline constexpr const char* fit_sig =
    "def fit_probit(stress: " QV_SEQ ", trials: " QV_SEQ ", events: " QV_SEQ
    ", link: str = 'probit', transform: str = 'linear', ci: float = 0.95, "
    "natural: float | str | None = None) -> quorvel.estimate.probit.ProbitResult";
// The gates run in a fixed order that decides which error a caller sees: link, transform, number
// conversion, lengths, trials, events, positive stresses under "log", finite stresses, distinct
// stresses, ci, natural. A NaN stress under "log" is therefore reported as not positive, while inf
// reaches the finiteness gate. Logarithms are taken only after all gates pass. A natural of
// exactly 0 leaves the natural response off, as None does. The fit itself runs with the GIL
// released, which is possible because it works on C++ vectors and touches no Python object.
inline constexpr const char* fit = R"(Fit a binomial dose-response model to rows of (stress, trials, events).

Every step runs on the standardised transformed stress (divided by its
standard deviation, measured from its lowest value), so that the unit of the
stress changes nothing but the carried-back coefficients: b1 per unit of
g(s), b0, their covariance. Without a natural response the coefficients come
from iteratively reweighted least squares started at an ordinary
least-squares fit of the link-transformed observed fractions, and the
covariance is the inverse of the last weighted cross-product matrix. With a
natural response (fixed or "estimate") they come from a Nelder-Mead search
of the binomial likelihood whose point is checked to be a maximum (and
polished by Newton steps where it is not), and the exact Hessian of the
likelihood there (the observed information) on the standardised scale, the
same in every unit of the stress. Rows are never pooled in the fit, the
deviance, the Pearson statistic or ``levels``; the goodness-of-fit p-value
reads the deviance of the rows pooled by stress, on distinct stresses less
parameters degrees of freedom, so that replicate rows of one stress test
the curve as one row of their summed counts would.

Cautions beyond the goodness-of-fit ones: separated rows (no unit responding,
every unit responding, or the stresses splitting the responding rows from
the others) have no finite maximum without a natural response, and the
record says so. With a natural response the likelihood decides: an
estimated natural response whose fit is no better than the fit without one
lies at its boundary 0 and gives that fit (``natural`` 0.0, its coefficients
and covariance) with a caution; a susceptible part separated beyond the
natural response (every unit responding on one side of a stress, no more
than the natural response on the other), whose likelihood rises toward that
step without reaching it, gives the numbers where the search stopped with a
caution, their variances from the exact Hessian or, where that has a
negative one, from the Fisher information. A standard error is never 0 for
a variance that is not positive; an estimated natural response at its
boundary has none (``natural_se`` NaN).

Parameters
----------
stress : sequence of float
    Stress (dose) of each row.
trials : sequence of float
    Units tested in each row (> 0; need not be whole).
events : sequence of float
    Units that responded in each row (whole, 0 to trials).
link : str, optional
    "probit" (default), "logit" or "cloglog".
transform : str, optional
    "linear" (default) or "log" (stresses must then be positive).
ci : float, optional
    Two-sided confidence level for the bounds derived from the record,
    strictly between 0.5 and 0.999. Default 0.95.
natural : float or "estimate", optional
    A fixed natural response in [0, 1), or "estimate" to fit it.

Returns
-------
ProbitResult
    Coefficients, covariance, goodness of fit, rows and cautions.

Raises
------
ValueError
    A gate fails (unknown link or transform, unequal lengths, trials not
    finite and > 0, events not whole or outside 0..trials, stresses not
    finite or not positive under "log", fewer than 2 distinct stresses, a
    bad confidence level or natural response); stresses or trials for
    which the fit has no finite numbers (estimates or variances beyond
    floating point in the caller's unit); parameters the data do not
    determine: separated rows where the iterations break down, or a fit with
    a natural response that reaches no maximum, no boundary and no separated
    step (a fixed natural response close to 1, for example); an events
    value that is NaN, or a value given as text that spells no number
    (named by its argument and position, stress[2]).
TypeError
    A value of the wrong type: stress, trials or events that is no sequence
    of numbers, an item of them that is no real number (a bool, a complex
    number, a list...), or a link, transform, ci or natural of the wrong
    type; each named.
OverflowError
    An events value that is infinite (it has no whole-number part), or an
    integer natural response beyond the range of floating-point numbers.
)";

inline constexpr const char* percentile_sig =
    "def stress_percentile(res: quorvel.estimate.probit.ProbitResult, p: float) -> tuple[float, float, float]";
// With b0 = -2, b1 = 0.02 and p = 0.5 under probit, the point is (0 + 2) / 0.02 = 100 and the
// gradient is (-1/b1, -2/b1^2) = (-50, -5000). Variances 0.04 and 0.000004 without covariance give
// 100 + 100 = 200, so at ci 0.95 the half-width is 1.96 * 14.14, about 27.7, and the bounds are
// 72.3 and 127.7. Under "log" the three values are passed through exp last, so the bounds are no
// longer symmetric in stress units. The slope is tested before any division by it.
inline constexpr const char* percentile = R"(Stress at which a share p of the susceptible population responds.

Solves F(b0 + b1 * g(sp)) = p (the natural response does not enter), with
two-sided delta-method bounds at the record's confidence level, symmetric on
the transformed scale.

Parameters
----------
res : ProbitResult
    A fitted record.
p : float
    Response probability, strictly between 0 and 1.

Returns
-------
tuple of float
    (sp, lo, hi) in the stress units of the fit. Under "log" a value whose
    logarithm lies beyond the double range is its limit, inf or 0.0.

Raises
------
ValueError
    p not strictly between 0 and 1; a record with an unknown link.
)" QV_RECORD_RAISES R"(ZeroDivisionError
    A slope of exactly 0.
)";

inline constexpr const char* survival_sig =
    "def survival_at(res: quorvel.estimate.probit.ProbitResult, s_star: float) -> tuple[float, float, float]";
inline constexpr const char* survival = R"(Probability that a unit survives (does not respond at) a stress.

Includes the natural response: (1 - natural) * (1 - F(b0 + b1 * g(s*))),
with delta-method bounds at the record's confidence level (the natural
response taken as known). 1 - F is taken from the link's upper tail
(Phi(-eta), 1/(1 + e^eta), exp(-e^eta)), so that a small survival keeps its
digits.

Parameters
----------
res : ProbitResult
    A fitted record.
s_star : float
    The stress, in the units of the fit.

Returns
-------
tuple of float
    (p, lo, hi).

Raises
------
ValueError
    Under "log", a stress of 0 or less; a record with an unknown link.
)" QV_RECORD_RAISES;

// fit_probit_factor builds this record with positional arguments, so the field order in the
// dataclass definition and in that call must stay the same. Position k means the same level in
// groups, b0s, se_b0s and the rows and columns of cov; the slope comes last. Three levels give a
// 4x4 cov with the slope at index 3, and four stresses in each of them give 12 pairs and gof_dof
// 12 - 4 = 8. parallel_lr is held at 0 when the common fit's likelihood is not below the separate
// fits' sum.
inline constexpr const char* factor_cls = R"(Result of a common-slope probit fit over the levels of a factor.

Attributes
----------
link, transform : str
    As passed.
groups : list of str
    Level labels in fitting order (numeric order when every label reads as
    a number, else text order); a label's position is its group index.
b0s, se_b0s : list of float
    Each level's intercept and its standard error, aligned with groups.
b1, se_b1 : float
    The common slope and its standard error.
cov : numpy.ndarray
    Covariance of (b0 of each level, b1).
loglik : float
    Log-likelihood kernel of the common-slope model.
deviance, pearson : float
    Goodness-of-fit statistics over the input rows.
gof_dof : int
    Distinct (label, stress) pairs minus the number of parameters.
gof_p : float
    Upper chi-square tail, on gof_dof degrees of freedom, of the deviance
    of the rows pooled by (label, stress): the rows of one pair summed into
    one binomial row, as for fit_probit. The row deviance itself where no
    pair repeats.
parallel_lr, parallel_p : float
    Likelihood-ratio test of the common slope against separate fits.
ci : float
    Confidence level as passed.
levels : list of tuple
    Per input row: (label, stress, trials, events, fraction, fitted p).
warnings : list of str
    The non-parallel warning when parallel_p < 0.05.
)";

inline constexpr const char* factor_g_sig = "def g(self, s: float) -> float";
// Differs from ProbitResult.g in the linear case: the transform is read first, and without "log"
// the given object is returned with neither conversion nor check. Only the "log" path goes through
// the shared conversion and its positivity test.
inline constexpr const char* factor_g = R"(The transformed stress.

Parameters
----------
s : float
    A stress.

Returns
-------
float
    ln s under "log", else s unchanged.

Raises
------
ValueError
    Under "log", a stress of 0 or less.
)";

inline constexpr const char* factor_g_inv_sig = "def g_inv(self, x: float) -> float";
// Runs the same helper as ProbitResult.g_inv; the record name passed to it only changes how a
// wrong transform field is named in the error.
inline constexpr const char* factor_g_inv = R"(The stress of a transformed value.

Parameters
----------
x : float
    A value on the transformed scale.

Returns
-------
float
    exp(x) under "log" (inf or 0.0 beyond the double range), else x
    unchanged.
)";

// There is no natural parameter: each level's separate fit is run with None for it. The defaults
// are display text here too and have to match those in the module definition.
inline constexpr const char* factor_sig =
    "def fit_probit_factor(stress: " QV_SEQ ", trials: " QV_SEQ ", events: " QV_SEQ
    ", groups: numpy.typing.ArrayLike, link: str = 'probit', transform: str = 'linear', "
    "ci: float = 0.95) -> quorvel.estimate.probit.ProbitFactorResult";
// Labels "10", "9", "2" sort as 2, 9, 10; adding a label "A" switches all of them to text order:
// "10", "2", "9", "A". The starting vector holds the intercepts in that order and then the mean
// slope, so slopes 0.02 and 0.03 put 0.025 last. The test doubles the log-likelihood gap: separate
// fits summing to -40 against a common fit at -43 give 6, which on 1 degree of freedom has p of
// about 0.014 and adds the non-parallel warning.
inline constexpr const char* factor = R"(Fit one intercept per factor level and a common slope, with a parallelism test.

Each level is first fitted on its own (fit_probit, which applies its gates
to the level's rows); the common-slope model is then fitted by Nelder-Mead
over all rows from the separate intercepts and the mean slope (a separated
level, whose own fit has no finite maximum, contributes its least-squares
start instead), on the standardised stress as in fit_probit, its point
checked to be a maximum (polished by Newton steps where it is not) and
brought to it by Newton steps on the exact gradient, with the exact Hessian
there for the covariance, and compared with the separate fits by a
likelihood-ratio test on n_levels - 1 degrees of freedom.

Parameters
----------
stress, trials, events : sequence of float
    The rows, as for fit_probit.
groups : sequence
    The factor level of each row; levels are the rows' text forms (3 and
    3.0 are two levels).
link, transform, ci : optional
    As for fit_probit.

Returns
-------
ProbitFactorResult
    Intercepts, common slope, covariance, goodness of fit, the parallelism
    test and the rows.

Raises
------
ValueError
    Unequal lengths, a single level, a level with fewer than two rows, a
    level's own fit refusing it, too few distinct (level, stress) pairs, or
    a common fit whose likelihood has no finite maximum (the check fails
    and Newton steps do not reach one) or whose Hessian cannot be inverted
    to finite numbers; a value given as text that spells no number.
TypeError
    A value of the wrong type, named as for fit_probit; groups that is a
    text or no sequence.
)";

inline constexpr const char* factor_percentile_sig =
    "def factor_percentile(res: quorvel.estimate.probit.ProbitFactorResult, g_i: int, p: float) "
    "-> tuple[float, float, float]";
// g_i is range-checked as a Python integer before it becomes an unsigned index, so -1 is refused
// rather than counting from the end. The gradient has nonzero entries only for the chosen
// intercept and the slope: with three levels and g_i = 1, only rows and columns 1 and 3 of cov
// enter the variance. All the intercepts are still validated, so a non-finite one at another level
// also stops the call.
inline constexpr const char* factor_percentile = R"(Stress percentile of one factor level with delta-method bounds.

Parameters
----------
res : ProbitFactorResult
    A common-slope fit.
g_i : int
    The level's position in res.groups (0 for the first).
p : float
    Response probability, strictly between 0 and 1.

Returns
-------
tuple of float
    (sp, lo, hi) in stress units; under "log" a value whose logarithm lies
    beyond the double range is its limit, inf or 0.0.

Raises
------
ValueError
    p not strictly between 0 and 1, or g_i not a position of res.groups;
    a record with an unknown link; a field of the record outside its domain
    (b0s not one finite intercept per group, b1 not finite, ci outside
    (0, 1), a cov of another order than the parameters').
TypeError
    A field of the record of the wrong type, named with the record and the
    field (ProbitFactorResult.groups, ...), or an argument of the wrong type.
ZeroDivisionError
    A common slope of exactly 0.
)";

inline constexpr const char* potency_sig =
    "def relative_potency(res: quorvel.estimate.probit.ProbitFactorResult) -> list[tuple[str, float, float, float]]";
// The quantile cancels in the ratio, leaving rho = exp((b0_k - b0_ref) / b1), which is why no p is
// asked for. Intercepts -2 for the reference and -1 for level k with slope 2 give exp(0.5), about
// 1.65: level k needs a stress 1.65 times smaller for the same response. The "log" transform is
// required because on a linear scale a common slope fixes a difference of stresses, not a ratio.
// The variance uses both intercepts and the slope, with their covariances. A record with one group
// gives an empty list, and its slope is then not tested for 0.
inline constexpr const char* potency = R"(Relative potency of every level against the first (reference) level.

rho of level k is SP_p of the reference over SP_p of level k, the same at
every p under the common slope, with delta-method bounds.

Parameters
----------
res : ProbitFactorResult
    A common-slope fit on the "log" stress transform.

Returns
-------
list of tuple
    (label, rho, lo, hi) for each level after the first, in group order; a
    value whose logarithm lies beyond the double range is its limit, inf or
    0.0.

Raises
------
ValueError
    The fit's transform is not "log"; a field of the record outside its
    domain (as for factor_percentile).
TypeError
    A field of the record of the wrong type, named with the record and the
    field (ProbitFactorResult.groups, ...).
ZeroDivisionError
    A common slope of exactly 0.
)";

#undef QV_SEQ
#undef QV_RECORD_RAISES

}  // namespace docs
