// Signatures and reference docstrings of quorvel.estimate.durnop's public
// names, kept apart from the binding code they describe.
#pragma once

namespace durnop_docs {

// Type vocabulary of the signatures.
#define QV_REALS "collections.abc.Iterable[float]"
// QB_ROWS_TYPE is not defined in this header, and it is expanded where a signature uses QV_ROWS.
// An including file therefore has to bring in its definition first, as a string literal;
// durnop.cpp and durnop_data.cpp include their bind headers ahead of this one.
#define QV_ROWS QB_ROWS_TYPE
// The full dotted path lets a signature name the class without relying on what is imported where
// the text is read. Like the other two type macros it is undefined at the end of the header, as
// macros ignore the namespace.
#define QV_DURNOP "quorvel.estimate.durnop.Durnop"

// Installed by setting __doc__ on the class after the record is defined. Because the record checks
// nothing when built and the methods read its fields afresh, an edit to params takes effect at the
// next call: a "weibull" model with beta 2 and eta 1000 gives R(1000) = exp(-1) = 0.368, and after
// eta is set to 2000 it gives exp(-0.25) = 0.779. The table of kinds has to match what the domain
// check accepts.
inline constexpr const char* durnop_class = R"(Fitted life distribution: the model every estimator returns.

A plain, mutable data record. It names a distribution family by ``kind``,
holds that family's parameters by name in ``params`` and carries the
bookkeeping of the fit that produced it. Its methods answer reliability,
unreliability, density, hazard, quantile, B-life (with bounds), mean life and
average failure rate questions. The record validates nothing when it is
built: it stores what it is given. Its evaluations refuse a ``kind`` outside
the nine below and a parameter outside its family's domain (rates, shapes,
scales, spreads and ``c``, ``t_stop`` finite numbers > 0; locations and the
other "nonconst" coefficients finite), with a ValueError naming the kind and
the parameter.

Kinds and their parameters (keys of ``params``):

==============  =========================  =================================
kind            params                     family
==============  =========================  =================================
"weibull"       beta, eta                  two-parameter Weibull
"lindhove"      beta, eta, gamma           three-parameter Weibull (location gamma)
"exponential"   lambda (per hour)          constant failure rate
"lognormal"     mu, sigma                  ln T normal
"gamma"         k, theta                   gamma
"sev"           mu, sigma                  smallest extreme value
"logistic"      mu, s                      logistic
"loglogistic"   mu, s                      ln T logistic
"nonconst"      a, b, c, t_stop            survivor count a*t**2 + b*t + c
==============  =========================  =================================

Where a value lies beyond the double range the evaluations give its limit
(+inf, or 0), never an overflow or division error of an intermediate step.

Parameters
----------
kind : str
    The distribution family (exact, case-sensitive text).
params : dict of str to float
    The family's parameters by name; times in hours.
shape : float
    Wear-out indicator: above 1 a failure rate that rises with age, 1 a
    constant rate, NaN where the family has none.
ci : dict of str to tuple of float, optional
    Confidence bounds (lower, upper) per parameter name; a new empty dict
    per record by default.
cov : list of list of float or None, optional
    Covariance matrix of the estimates ("weibull": rows beta, then eta).
ci_level : float, optional
    Two-sided confidence level of the bounds, default 0.95.
loglik : float, optional
    Maximised log-likelihood of the fit; NaN when there is none.
n_units : int, optional
    Units behind the fit (failures plus suspensions).
r_failures : int, optional
    Failures behind the fit.
)";

// This text replaces the signature nanobind would derive, which would show a bare object since the
// bound functions take handles. t is registered as accepting None, so None reaches eval_arg
// instead of being turned away by the argument matching.
inline constexpr const char* reliability_sig = "def reliability(self, t: float) -> float";
// m_reliability converts t before it checks the record, so a bool age on a record with a bad kind
// raises the TypeError. An integer too large for a double is read as infinity with its sign and
// not refused. The evaluation is called with its class name, which bypasses virtual dispatch, so
// an override that calls the base method does not come back to itself.
inline constexpr const char* reliability = R"(Reliability R(t): the probability of surviving past age t.

Far in the upper tail R keeps its digits: a lognormal law gives Q(z) =
Phi(-z) rather than 1 - Phi(z), a gamma law takes Q(k, x) through its
logarithm where it falls below the normal doubles; R is 0 only where it lies
below the smallest double.

Parameters
----------
t : float
    Age in hours. Every kind gives 1.0 at t <= 0.

Returns
-------
float
    R(t) in [0, 1].

Raises
------
TypeError
    t is not a real number (a bool included).
ValueError
    ``kind`` is not one of the nine kinds, or a parameter lies outside its
    family's domain.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

// The result is typed as float whichever path computes it, the closed form or the detour through
// an overridden reliability.
inline constexpr const char* cdf_sig = "def cdf(self, t: float) -> float";
// Working from the left tail matters for small ages: with a cumulative hazard of 1e-20,
// exp(-1e-20) rounds to 1 and 1 - R would be 0, while -expm1(-1e-20) keeps 1e-20. When the object
// overrides reliability, m_cdf skips the domain check, since F then comes from that override and
// the stored kind and parameters need not describe a known law. grouped_negll follows the same
// rule.
inline constexpr const char* cdf = R"(Unreliability F(t) = 1 - R(t): the probability of failing by age t.

Parameters
----------
t : float
    Age in hours.

Returns
-------
float
    F(t) from the left tail of the law, so that a small F keeps its
    relative digits: -expm1 of minus the cumulative hazard (Weibull,
    three-parameter Weibull, exponential, smallest extreme value), Phi(z)
    (lognormal), the lower incomplete gamma P(k, t/theta) (gamma), the
    logistic function of z (logistic, loglogistic), -(a t + b) t / c clamped
    to [0, 1] ("nonconst"). Where ``reliability`` or ``_ns`` is overridden
    (a subclass, or set on the instance), 1 - reliability(t) through it.

Raises
------
TypeError
    t is not a real number (a bool included).
ValueError
    ``kind`` is not one of the nine kinds, or a parameter lies outside its
    family's domain.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

inline constexpr const char* pdf_sig = "def pdf(self, t: float) -> float";
// For "nonconst" the density is the negative slope of the survivor count divided by c, that is -(2
// a t + b) / c. With a = 1, b = -10 and c = 100 the count turns upward at t = 5, and at t = 6 the
// formula gives -(12 - 10) / 100 = -0.02, which is the negative value the text allows for.
inline constexpr const char* pdf = R"(Probability density f(t) of the failure age.

Parameters
----------
t : float
    Age in hours. Every kind gives 0.0 at t <= 0.

Returns
-------
float
    f(t), per hour ("nonconst" is not clamped and may be negative where
    the survivor count rises); +inf where it lies beyond the double range.

Raises
------
TypeError
    t is not a real number (a bool included).
ValueError
    ``kind`` is not one of the nine kinds, or a parameter lies outside its
    family's domain.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

inline constexpr const char* hazard_sig = "def hazard(self, t: float) -> float";
// The cancelled forms are needed because the plain quotient breaks down long before the hazard
// does. For an exponential law with lambda 0.001 at t = 1e6, both pdf and R carry the factor
// exp(-1000), which underflows to 0, so the quotient would be 0/0; with the factor cancelled the
// answer is 0.001. Unlike m_reliability and m_pdf, m_hazard makes its call without the class name,
// so virtual dispatch stays in force.
inline constexpr const char* hazard = R"(Hazard h(t): the instantaneous failure rate at age t.

"sev", "logistic" and "loglogistic" use their closed forms; every other
kind gives pdf(t)/R(t) where both are normal doubles. Far in the upper tail
(R below 2^-53, or R or f below the normal doubles, R 0 by underflow
included) the quotient is taken with the exponential both share cancelled:
lambda for "exponential", (beta/eta)(x/eta)^(beta - 1) for "weibull" and
"lindhove", phi(z)/(sigma t Q(z)) by its continued fraction for
"lognormal", and 1/(theta x c) with c the continued fraction of Q(k, x) for
"gamma", so the hazard stays finite wherever the law's is. A "nonconst" law
gives +inf where its survivor count has reached 0, and a subclass whose own
``reliability`` or ``pdf`` replaces the record's keeps the quotient (+inf
where its R is 0).

Parameters
----------
t : float
    Age in hours.

Returns
-------
float
    h(t), failures per hour; +inf where it lies beyond the double range.

Raises
------
TypeError
    t is not a real number (a bool included).
ValueError
    ``kind`` is not one of the nine kinds, or a parameter lies outside its
    family's domain.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

// r is a surviving fraction; b_life takes the failed fraction instead, so 0.9 here corresponds to
// 0.1 there.
inline constexpr const char* time_at_reliability_sig = "def time_at_reliability(self, r: float) -> float";
// The range test is written as a negated "0 < r and r < 1", which is what makes NaN fail it, and
// it runs before the record is checked, giving the order promised under Raises. For an exponential
// law with lambda 0.001 and r = 0.9 the age is -ln(0.9) / 0.001, about 105.4 hours.
inline constexpr const char* time_at_reliability = R"(Age at which the reliability has fallen to r (closed form for every kind).

Parameters
----------
r : float
    Target reliability, strictly between 0 and 1.

Returns
-------
float
    The age t in hours with R(t) = r; +inf where it lies beyond the double
    range. A small r keeps its digits (the lognormal and gamma quantiles
    are read from r itself, not from 1 - r).

Raises
------
TypeError
    r is not a real number (a bool included).
ValueError
    r is not strictly between 0 and 1 (NaN included; checked first), the
    kind or a parameter is refused as by ``reliability``, or a "nonconst"
    law never falls to r at a positive age.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

// None is an ordinary answer here, so callers have to test for it before unpacking the pair.
inline constexpr const char* b_life_ci_sig = "def b_life_ci(self, q: float) -> tuple[float, float] | None";
// m_b_life_ci converts ci_level for any kind, but cov for "weibull" only and the single "lambda"
// entry of ci for "exponential" only, so malformed bounds of other parameters do not disturb it.
// Rate bounds change places when they become times: rates (0.001, 0.002) at q = 0.1 give 0.10536 /
// 0.002 = 52.7 and 0.10536 / 0.001 = 105.4 hours, returned as (52.7, 105.4). A q of 1e-17 is
// refused because 1 - q rounds to 1.
inline constexpr const char* b_life_ci = R"(Confidence bounds on the B-life at failed fraction q.

A "weibull" model with a covariance matrix gives delta-method bounds on
ln B_q; an "exponential" model with rate bounds in ``ci["lambda"]`` maps
them to time bounds. Both use the model's ``ci_level``, and -ln(1 - q) taken
as log1p(-q) for a small q.

Parameters
----------
q : float
    Failed fraction in (0, 1) (0.10 for B10), not a percent.

Returns
-------
tuple of float or None
    (lower, upper) bounds in hours (an upper bound beyond the double range
    is +inf), or None where the model carries no bounds (for example a
    grouped Weibull fit, or other kinds).

Raises
------
TypeError
    q is not a real number (a bool included).
ValueError
    1 - q is not strictly between 0 and 1 (q <= 0, q >= 1, NaN, or so small
    that 1 - q rounds to 1), checked first; the kind or a parameter is
    refused as by ``reliability``.
)";

// q is a fraction, so B10 is asked for with 0.10; passing 10 makes 1 - q negative and is refused.
inline constexpr const char* b_life_sig = "def b_life(self, q: float) -> float";
// m_b_life looks for an overridden time_at_reliability before it tests the range, so an override
// receives 1 - q even when that lies outside (0, 1) and has to refuse it itself. Otherwise q is
// passed on as given: 1 - 1e-10 holds q to only about six digits, whereas log1p(-q) keeps them
// all.
inline constexpr const char* b_life = R"(B-life: the age by which the fraction q of the population has failed.

Parameters
----------
q : float
    Failed fraction in (0, 1) (0.10 for B10), not a percent.

Returns
-------
float
    The age in hours: the kind's quantile, ``time_at_reliability(1 - q)``
    read from q itself (-ln(1 - q) as log1p(-q), Phi^-1(q), P^-1(k, q)),
    so that a small q keeps its digits (1 - q alone would keep those of q
    only down to 1e-16). A subclass's own ``time_at_reliability`` is called
    with 1 - q.

Raises
------
TypeError
    q is not a real number (a bool included).
ValueError
    1 - q is not strictly between 0 and 1, or the kind or a parameter is
    refused as by ``reliability``.
)";

inline constexpr const char* mttf_sig = "def mttf(self) -> float";
// A Weibull law with beta 2 and eta 1000 has the mean 1000 * Gamma(1.5), about 886.2 hours. The
// loglogistic mean is exp(mu) * pi s / sin(pi s), which grows without bound as s approaches 1;
// from there on the integral diverges, hence +inf and not an error.
inline constexpr const char* mttf = R"(Mean life (mean time to failure), in closed form for every kind.

Returns
-------
float
    The mean life in hours; +inf for a "loglogistic" model with s >= 1 and
    where the mean lies beyond the double range (a gamma function or an
    exponential that overflows is taken through its logarithm first).

Raises
------
ValueError
    The kind or a parameter is refused as by ``reliability``.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

// The float is nominal for an exponential model: its stored rate object is handed back, so an
// integer rate stays an integer.
inline constexpr const char* avg_failure_rate_sig = "def avg_failure_rate(self) -> float";
// With beta 2 and eta 1000 the closed form gives 0.8862^2 / 886.2 = 0.000886 per hour. The floor
// of 1e-300 keeps the logarithm finite when R(MTTF) has underflowed to 0, which caps the numerator
// at about 690.8. A positive mean is required because the formula divides by it.
inline constexpr const char* avg_failure_rate = R"(Average failure rate over [0, MTTF], -ln R(MTTF)/MTTF.

An "exponential" model answers its rate ``params["lambda"]`` as stored, a
"weibull" one the closed form (MTTF/eta)^beta / MTTF. Every other kind takes
-ln(max(R(MTTF), 1e-300))/MTTF through its own ``mttf`` and ``reliability``.

Returns
-------
float
    Failures per hour.

Raises
------
ValueError
    The kind or a parameter is refused as by ``reliability``; a mean life
    at or below 0 (a "sev" or "logistic" law centred before age 0, say) has
    no interval [0, MTTF] and is refused
    ("estimate.durnop.avg_failure_rate_needs_positive_mean").
KeyError
    A parameter the kind needs is missing from ``params``.
)";

inline constexpr const char* label_sig = "def label(self) -> str";
// m_label checks the kind and the presence of the parameters the label names, but does not run the
// domain check. A record whose parameters the evaluations refuse can therefore still be labelled,
// which is why no domain error is listed here.
inline constexpr const char* label = R"(One-line text naming the model's family and parameter values.

Returns
-------
str
    The catalogue's label of the kind, filled with the parameters.

Raises
------
ValueError
    ``kind`` is not one of the nine kinds.
KeyError
    A parameter the kind needs is missing from ``params``.
)";

// The argument is the level itself, not the tail probability: 0.95 and not 0.05.
inline constexpr const char* z_of_sig = "def z_of(ci: float) -> float";
// Half of the level lies on either side of the centre, so 0.95 asks for Phi^-1(0.975) = 1.96.
// Phi^-1(0.95) = 1.645 belongs to the two-sided level 0.90. The module's Z table holds these same
// quantiles for 0.9, 0.95 and 0.99.
inline constexpr const char* z_of = R"(Two-sided standard normal quantile of a confidence level.

Parameters
----------
ci : float
    Two-sided confidence level in (0, 1), e.g. 0.95.

Returns
-------
float
    z = Phi^-1(0.5 + ci/2): 1.959963984540054 at 0.95. Nothing is checked:
    0.0 at ci = 0, +inf at ci = 1, NaN beyond.

Raises
------
TypeError
    ci is not a number.
)";

// The bare star has to stay, matching nb::kw_only() in the binding: without it a third positional
// argument would appear to be allowed.
inline constexpr const char* median_ranks_sig =
    "def median_ranks(failures: " QV_REALS ", censored: " QV_REALS
    " | None = None, *, positive: bool = True) -> list[tuple[float, float]]";
// Without suspensions the i-th of n sorted failures gets (i - 0.3) / (n + 0.4), so three failures
// are placed at 0.206, 0.5 and 0.794. F never reaches 0 or 1, which the Weibull axes of
// plot_correlation need, as ln(-ln(1 - F)) has no finite value there.
inline constexpr const char* median_ranks = R"(Benard median ranks of failure times, adjusted for suspensions.

Parameters
----------
failures : iterable of float
    Failure times in hours, any order; at least one.
censored : iterable of float, optional
    Suspension (right-censored) times in hours.
positive : bool, keyword only
    Refuse times not above 0 (default True).

Returns
-------
list of tuple of float
    One (t, F) pair per failure, in ascending time order, F strictly
    increasing (repeated times each get their own rank).

Raises
------
ValueError
    No failures, or a time that is not finite (or not above 0 when
    ``positive``).
TypeError
    A time is not a real number.
)";

// The type of ci_pair and its default are split over two literals, so the space that ends the
// first one is part of the text.
inline constexpr const char* exponential_model_sig =
    "def exponential_model(lam: float, n_units: int = 0, r_failures: int = 0, ci_pair: tuple[float, float] | None "
    "= None) -> " QV_DURNOP;
// lam is checked as a double but stored as the object passed in, which is why avg_failure_rate can
// return an integer. ci_pair is stored without a check and is first converted when b_life_ci reads
// it; None or an empty pair leaves ci empty, and b_life_ci then answers None.
inline constexpr const char* exponential_model = R"(An "exponential" life model from a constant failure rate.

Parameters
----------
lam : float
    Failure rate per hour, finite and above 0.
n_units : int, optional
    Units behind the estimate.
r_failures : int, optional
    Failures behind the estimate.
ci_pair : tuple of float, optional
    (lower, upper) bounds on the rate, stored as ``ci["lambda"]``.

Returns
-------
Durnop
    Kind "exponential", ``shape`` 1.0.

Raises
------
ValueError
    lam is not a finite number above 0.
)";

// Pairs come as (t, F), so the result of median_ranks can be passed straight in.
inline constexpr const char* plot_correlation_sig =
    "def plot_correlation(points: collections.abc.Iterable[tuple[float, float]]) -> float";
// On these axes a Weibull law is the straight line beta * ln t - beta * ln eta, so the correlation
// measures how well the points follow some Weibull law, whatever its parameters. A change of time
// unit only shifts ln t and leaves the result as it is. A NaN result compares false with any
// critical value, so callers should test for it separately.
inline constexpr const char* plot_correlation = R"(Correlation coefficient of probability-plot points on Weibull axes.

Parameters
----------
points : iterable of (t, F)
    Plot points: time in hours and unreliability in (0, 1), as
    ``median_ranks`` returns them.

Returns
-------
float
    The correlation of ln(-ln(1 - F)) with ln t; NaN where the points have
    no spread.

Raises
------
TypeError
    points is not a sequence of pairs, or a value is not a real number.
ValueError
    Fewer than 3 points, a point of other than two values, or a point off
    the Weibull axes (t not a finite number above 0, or F not strictly
    between 0 and 1).
)";

// The defaults repeat those in register_data; changing one side alone would make help() and the
// real call disagree.
inline constexpr const char* ppcc_critical_sig =
    "def ppcc_critical(n: int, alpha: float = 0.05, sims: int = 2000, seed: int | numpy.random.Generator | None = "
    "20260807) -> float";
// Arguments are checked before the generator is created, so a refused call draws nothing.
// Repeatable results need an integer seed: None takes fresh entropy, and a passed Generator
// continues from its current state. With alpha 0.05 and 2000 samples the value lies near the 100th
// lowest simulated correlation, so a larger sims steadies it. The drawing runs without the GIL.
inline constexpr const char* ppcc_critical = R"(Monte Carlo critical value of the Weibull plot correlation for n points.

Draws ``sims`` samples of n unit-Weibull lives from ``numpy.random.default_rng(seed)``,
computes each sample's plot correlation with Benard's positions and returns
the ``alpha`` quantile: a fitted correlation below it rejects the Weibull
model at level alpha. The same arguments always give the same value.
Answers Ctrl-C.

Parameters
----------
n : int
    Sample size, at least 3.
alpha : float, optional
    Significance level in [0, 1], default 0.05.
sims : int, optional
    Number of simulated samples, 1 to 1,000,000 (default 2000).
seed : int or numpy.random.Generator, optional
    Seed of the simulation (default 20260807).

Returns
-------
float
    The critical correlation.

Raises
------
ValueError
    n below 3 or above the cap, sims outside its range, or alpha outside
    [0, 1].
)";

// The rows come back as floats while the two totals are turned into Python integers.
inline constexpr const char* validate_grouped_rows_sig =
    "def validate_grouped_rows(intervals: " QV_ROWS
    ", allow_negative: bool = False) -> tuple[list[tuple[float, float, float, float]], int, int]";
// Rows (0, 100, 2, 1) and (100, 200, 3, 4) give 10 units and 5 failures. The interval excludes its
// start and includes its end, so adjoining rows share a bound without counting a failure twice. An
// infinite end passes here, whereas life_table_points and grouped_plot_points refuse it because
// they need a finite plotting position.
inline constexpr const char* validate_grouped_rows = R"(Check grouped inspection rows and count their units and failures.

A row is (start, end, failed, censored): ``failed`` units found failed in
the interval (start, end] in hours and ``censored`` units removed unfailed at
its end. An end of ``inf`` is an interval open at its end (its mass is
1 - F(start)), a start of ``-inf`` one open at its start where negative starts
are allowed; NaN bounds are refused. Rows are checked one at a time; the
first bad row (numbered from 1) is refused.

Parameters
----------
intervals : iterable of rows
    The grouped rows, each a sequence of four numbers.
allow_negative : bool, optional
    Accept a negative start (default False).

Returns
-------
tuple
    (rows, n_units, r_failures): the validated rows in input order, the
    units in all (int) and the failures in all (int).

Raises
------
TypeError
    intervals is not an iterable of rows, a row is not a sequence, or a
    value is not a real number.
ValueError
    A row of other than four values, an end not above its start, a NaN
    bound, negative or non-finite counts, or no failures at all.
)";

// Any callable of one float fits cdf; the fast path is chosen at run time and does not show in the
// type.
inline constexpr const char* grouped_negll_sig =
    "def grouped_negll(rows: " QV_ROWS
    ", cdf: collections.abc.Callable[[float], float], floor_at_zero: bool = True) -> float";
// For a row (0, 100, 2, 1) with F(100) = 0.2 the sum is -(2 ln 0.2 + ln 0.8), about 3.442. The
// barrier is a finite number, so a minimiser can step back from an impossible point without
// meeting infinity or NaN. The direct evaluation applies when cdf is the record's own bound
// method; a lambda around it is called back for each value needed. floor_at_zero should be False
// for laws with mass below age 0, such as "sev" or "logistic".
inline constexpr const char* grouped_negll = R"(Negative log-likelihood of grouped rows under a distribution function.

Each failure in (start, end] contributes ln(F(end) - F(start)) and each
removal ln(1 - F(end)). A cell without probability ends the walk with the
barrier value 1e12. A ``Durnop``'s own ``cdf`` is evaluated without
Python calls.

Parameters
----------
rows : iterable of rows
    Validated rows (start, end, failed, censored).
cdf : callable
    F(t) of one float.
floor_at_zero : bool, optional
    Treat a start at or below 0 as F(start) = 0 (default True).

Returns
-------
float
    The negative log-likelihood, or 1e12.

Raises
------
TypeError
    cdf is not callable or gives no real number, rows is not an iterable of
    rows, a row is not a sequence, or a value is not a real number.
ValueError
    A row of other than four values (rows after a cell without probability
    are not read).
)";

// The callback receives a single array and not two arguments, so it has to unpack mu and ln s
// itself.
inline constexpr const char* grouped_ls_cov_sig =
    "def grouped_ls_cov(negll: collections.abc.Callable[[numpy.ndarray], float], mu: float, s: float) -> "
    "numpy.ndarray";
// The second coordinate is ln s, so negll must take the exponential of it, and the second variance
// is that of ln s. By the delta method the standard error of s is s times the square root of that
// entry: s = 0.5 with a variance of 0.04 gives 0.5 * 0.2 = 0.1. A singular Hessian is caught and
// raised again as numpy's LinAlgError with the engine's own message.
inline constexpr const char* grouped_ls_cov = R"(Covariance of a location-scale fit on (mu, ln s) from a numeric Hessian.

Parameters
----------
negll : callable
    Negative log-likelihood of a point [mu, ln s] (a float64 array of two).
mu : float
    Location estimate.
s : float
    Scale estimate, above 0.

Returns
-------
numpy.ndarray
    The 2 x 2 covariance matrix on (mu, ln s).

Raises
------
TypeError
    negll is not callable or gives no real number.
ValueError
    s is not a finite number above 0.
numpy.linalg.LinAlgError
    The Hessian is singular: the likelihood has no curvature along some
    direction at the point.
)";

inline constexpr const char* life_table_points_sig =
    "def life_table_points(intervals: " QV_ROWS ") -> list[tuple[float, float]]";
// The order of the rows is part of the input, so they should be given by ascending time;
// grouped_plot_points sorts by end instead. As rows without failures give no point, at least three
// rows with failures are needed.
inline constexpr const char* life_table_points = R"(Life-table (actuarial) plot points of grouped rows, in row order.

Parameters
----------
intervals : iterable of rows
    Grouped rows (start, end, failed, censored), walked in the given order.

Returns
-------
list of tuple of float
    (end, F) points for the rows with failures.

Raises
------
TypeError
    intervals is not an iterable of rows, a row is not a sequence, or a
    value is not a real number.
ValueError
    A row of other than four values, a row value that is not finite, or
    fewer than 3 points.
)";

// The input type matches life_table_points, so the same rows can be given to both for comparison.
inline constexpr const char* grouped_plot_points_sig =
    "def grouped_plot_points(intervals: " QV_ROWS ") -> list[tuple[float, float]]";
// Without removals the order number is the running count of failures. Ends 100, 200 and 300 with
// 1, 2 and 1 failures among 4 units have the order numbers 1, 3 and 4, so F is 0.7 / 4.4 = 0.159,
// 2.7 / 4.4 = 0.614 and 3.7 / 4.4 = 0.841.
inline constexpr const char* grouped_plot_points = R"(Probability-plot points of grouped rows by adjusted order numbers.

Rows are taken in ascending order of their end; each row with failures gives
one point at its end with Benard's median rank of its adjusted order number.

Parameters
----------
intervals : iterable of rows
    Grouped rows (start, end, failed, censored), any order.

Returns
-------
list of tuple of float
    (end, F) points in ascending order of end.

Raises
------
TypeError
    intervals is not an iterable of rows, a row is not a sequence, or a
    value is not a real number.
ValueError
    A row of other than four values, a row value that is not finite, or
    fewer than 3 points.
)";

// k and c are what a "weibull" record calls beta and eta. mttf is derived from them, so a changed
// k or c needs it computed again: k = 2 and c = 1000 give 886.2 hours.
inline constexpr const char* method_fit_class = R"(One row of the Weibull estimation-method comparison.

Parameters
----------
method : str
    The method's label.
k : float
    Weibull shape estimate.
c : float
    Weibull scale estimate, hours.
mttf : float
    Mean life c * Gamma(1 + 1/k), hours.
r : float or None, optional
    Correlation of the fitted line, where the method has one.
)";

// replace_cost and breakdown_cost are totals for the period here, while the pm_cost_table
// arguments of the same names are prices of a single service or breakdown. renewals counts within
// one interval and services over the whole period, so the two cannot be added or compared
// directly.
inline constexpr const char* pm_cost_row_class = R"(One row of the preventive-maintenance cost table.

Parameters
----------
interval : float
    Service interval, hours.
reliability : float
    Reliability at the interval.
renewals : float
    Expected renewals (failures) per machine within one interval.
services : float
    Preventive services in the period, per machine.
replace_cost : float
    Cost of the preventive services in the period.
expected_failures : float
    Expected breakdowns in the period.
breakdown_cost : float
    Cost of those breakdowns.
total_cost : float
    replace_cost + breakdown_cost.
)";

// baseline and saving_frac follow from the other values: cf = 1000 with a mean life of 500 hours
// costs 2.0 per hour, and a c_star of 1.5 then saves 1 - 1.5 / 2.0 = 0.25.
inline constexpr const char* age_replacement_class = R"(Optimal age-replacement plan.

Parameters
----------
t_star : float
    Replacement age that minimises the cost rate, hours.
c_star : float
    Cost rate at t_star, per hour.
baseline : float
    Cost rate of running to failure, cf / MTTF.
saving_frac : float
    Fraction of the baseline saved, 1 - c_star/baseline.
f_at_t : float
    Unreliability at t_star.
curve : list
    The cost-rate curve (t, C(t)) that was searched.
cp : float
    Cost of a preventive replacement.
cf : float
    Cost of a failure replacement.
)";

// model is annotated as the record class, though other objects with kind and cdf are taken as
// well.
inline constexpr const char* renewal_function_sig =
    "def renewal_function(model: " QV_DURNOP ", tau: float, n_grid: int = 400) -> float";
inline constexpr const char* renewal_function = R"(Renewal function M(tau): expected failures by tau of a unit replaced at once on failure.

Solves the renewal equation by a Riemann-Stieltjes trapezoid scheme on
(0, tau] with ``n_grid`` and 2*``n_grid`` cells, combined by Richardson's
extrapolation. That value is returned where a third grid (half the cells)
confirms it to 5e-7 of itself and its error estimated from the three grids
(by the law's start: smooth, like a power of t, or a point mass) lies within
1e-7 of it, no cell holds an eighth of the law's mass (for a lognormal law,
its first cell no more than 5e-6), M still rises over the last cell and,
for a law not smooth at an age after 0, a grid of four times the cells
confirms it too. Where it is not (horizons long against the mean life, a
density singular at 0 such as a Weibull shape below 1, a heavy lognormal
start, a plateau between the renewals of a narrow law), the value is refined
to about 1e-7: the grid is laid on the law's own scale and halved until the
extrapolation settles (for a lognormal law or one known by its cdf, until
its error estimates agree with one more level of refinement), and past the
time where the renewal density has settled M(tau) continues as
M(T) + (tau - T)/mean, so the work does not grow with the horizon; the
refined values never fall as tau grows. Between the two (up to twice each
limit above) the value is the blend of both, so M moves continuously where
its computation changes. For a Weibull, gamma or lognormal law whose renewal
density settles only beyond what that grid can reach (heavy tails such as
lognormal sigma 2 or Weibull 0.3, narrow laws such as Weibull 50), M
continues on lattices whose step doubles from one octave of time to the
next, the law entering through its exact moments over each cell, until it
settles. Where no lattice in time resolves a horizon of a Weibull, gamma,
lognormal, loglogistic or three-parameter Weibull law (a lognormal of sigma
near 3 or more, Weibull shape 0.2 or 200, gamma shape 0.1, a loglogistic
without a finite variance), M comes from its Laplace transform: the transform of the survival function by adaptive quadrature
in log time, inverted on the Bromwich line with Euler's summation, twice
with different damping; the two must agree to 1e-7. An exponential law
gives lambda*tau exactly. A Durnop is evaluated in C++ without holding the
GIL (Ctrl-C still answered). Any law with ``kind`` and ``cdf`` is accepted.

Parameters
----------
model : Durnop or life law
    The life law of one unit.
tau : float
    Operating time in hours, at least 0.
n_grid : int, optional
    Cells of the coarse pass, 2 to 20,000 (default 400).

Returns
-------
float
    M(tau), expected renewals.

Raises
------
ValueError
    tau negative or not finite, n_grid out of range, a Durnop whose kind or
    parameters its evaluations refuse (an "exponential" rate that is not a
    finite number > 0 included, whatever the law), a cdf outside [0, 1] or
    decreasing, or a law whose renewal function cannot be resolved within
    the work limit (a heavy tail or a narrow law known by its cdf alone,
    over long horizons).
)";

inline constexpr const char* pm_cost_table_sig =
    "def pm_cost_table(model: " QV_DURNOP
    ", period: float, machines: float, breakdown_cost: float, replace_cost: float, step: float) -> "
    "tuple[list[quorvel.estimate.durnop.PMCostRow], int, str]";
// Callers have to look at the message or at best before indexing, because a refusal comes back
// with an empty list and -1. Row i, counted from 0, stands for the interval (i + 1) * step, so
// best = 2 with a step of 250 means servicing after 750 hours.
inline constexpr const char* pm_cost_table = R"(Cost of periodic preventive replacement for service intervals step, 2*step, ...

Only a wear-out model (``shape`` above 1) is tabulated. Refusals are
returned, not raised.

Parameters
----------
model : Durnop
    Life law of one machine.
period : float
    Planning period, hours.
machines : float
    Machines in the group.
breakdown_cost : float
    Cost of one breakdown.
replace_cost : float
    Cost of one preventive service of one machine.
step : float
    Step between tabulated intervals, hours.

Returns
-------
tuple
    (rows, best, message): a list of ``PMCostRow``, the index of the
    cheapest row and an empty message; or ([], -1, reason) when the table
    cannot be computed.
)";

// The first element may be None, so the reason text has to be checked before the plan is used.
inline constexpr const char* age_replacement_sig =
    "def age_replacement(model: " QV_DURNOP
    ", cp: float, cf: float) -> tuple[quorvel.estimate.durnop.AgeReplacement | None, str]";
// With cp = 100, cf = 1000, R(T) = 0.9 and 480 hours of expected running time, C(T) is (90 + 100)
// / 480, about 0.396 per hour. As T grows, C(T) tends to cf / MTTF, the record's baseline.
// Wear-out is required because under a constant failure rate C(T) keeps falling as T grows, so no
// finite age is best.
inline constexpr const char* age_replacement = R"(Optimal age replacement of a wear-out life model.

Minimises the long-run cost rate C(T) = (cp*R(T) + cf*F(T)) / int_0^T R(t) dt.
Refusals are returned, not raised.

Parameters
----------
model : Durnop
    Life law; ``shape`` must be above 1 (wear-out).
cp : float
    Cost of a preventive replacement.
cf : float
    Cost of a failure replacement, above cp.

Returns
-------
tuple
    (AgeReplacement, "") on success, or (None, reason).
)";

// Takes two grids in place of a model, so no kind or shape is involved.
inline constexpr const char* age_replacement_curve_sig =
    "def age_replacement_curve(t_grid: " QV_REALS ", r_grid: " QV_REALS
    ", cp: float, cf: float) -> tuple[quorvel.estimate.durnop.AgeReplacement | None, str]";
// Failures are reported in two ways: a malformed table raises ValueError, while a table that
// yields no plan returns None with a reason, so callers need to handle both. The ages have to
// ascend because the denominator of the cost rate is the area under the reliability curve up to T.
inline constexpr const char* age_replacement_curve = R"(Optimal age replacement from a tabulated reliability curve.

Parameters
----------
t_grid : iterable of float
    Ascending ages in hours, starting where operation starts (usually 0).
r_grid : iterable of float
    Reliability at each age, same length.
cp : float
    Cost of a preventive replacement.
cf : float
    Cost of a failure replacement.

Returns
-------
tuple
    (AgeReplacement, "") on success, or (None, reason).

Raises
------
ValueError
    Fewer than two points, unequal lengths or non-finite values.
)";

#undef QV_REALS
#undef QV_ROWS
#undef QV_DURNOP

}  // namespace durnop_docs
