// Signatures and reference docstrings of quorvel.estimate.pellimor's public
// names, kept apart from the binding code they describe.
#pragma once

namespace pellimor_docs {

// Holds the signatures and docstrings that the module registration passes to nanobind, as string
// constants fixed at compile time. The two macros expand to string literals, which the compiler
// joins with their neighbours to form each signature. None of this text is checked against the
// code, so a change to a default, an argument or the order of checks in the binding has to be
// repeated here by hand.
#define QV_REALS "numpy.typing.ArrayLike"
// Expands to the same text as QV_REALS. The separate name only marks, for readers of the
// signatures, which arguments may be tables, and it lets the two annotations diverge later without
// touching each signature.
#define QV_TABLE "numpy.typing.ArrayLike"

// Two conventions matter to anyone reading the fields. With k = 2, coefs and ses have three
// entries but cov is 4 by 4, its last row and column belonging to ln shape, while shape itself is
// not a logarithm. By the delta method a shape of 2 whose logarithm has standard error 0.1 gets
// se_shape 0.2. Covariates are numbered from 0 in lr_tests, but from 1 in the refusals and in the
// warnings of predict.
inline constexpr const char* record = R"(Result of a covariate life regression (``fit_pellimor``).

The regression is ln T = b0 + b1*g1(x1) + ... + bk*gk(xk) + sigma*W, with W
standard smallest-extreme-value (Weibull life, sigma = 1/beta) or standard
normal (lognormal life). A plain mutable record with no checks; ``predict``
reads it.

Parameters
----------
dist : str
    The life distribution, "weibull" or "lognormal".
transforms : list of str
    One transform name per covariate ("linear", "log" or "inverse").
coefs : list of float
    b0 (intercept), b1, ..., bk on the ln-time scale.
ses : list of float
    Standard errors of ``coefs``.
shape : float
    Weibull shape beta, or the lognormal sigma of ln T.
se_shape : float
    Standard error of ``shape`` (delta method from ln shape).
loglik : float
    Maximised log-likelihood of the observed times.
cov : numpy.ndarray
    Covariance of (b0, b1, ..., bk, ln shape), order k + 2: the inverse of
    the Hessian of the negative log-likelihood (the observed information).
lr_tests : list of tuple, optional
    (j, statistic, p) per covariate: the likelihood-ratio statistic for
    dropping covariate j (0-based) and its chi-square (1 df) p-value.
n_fail, n_cens : int, optional
    Numbers of failure and of right-censored times (0).
x_ranges : list of tuple, optional
    (lo, hi) per covariate: the untransformed range the fit saw.
warnings : list of str, optional
    Notes for the user; the fit adds none.
)";

// nb::sig shows this text in place of the signature nanobind would generate, so the defaults here
// are only words. The values that take effect are those given in m.def, and both must say
// 'weibull', None and 0.95. The argument names and their order have to match there as well.
inline constexpr const char* fit_sig =
    "def fit_pellimor(failures: " QV_REALS ", fail_x: " QV_TABLE ", censored: " QV_REALS
    " | None = None, cens_x: " QV_TABLE " | None = None, dist: str = 'weibull', "
    "transforms: collections.abc.Sequence[str] | None = None, ci: float = 0.95) -> LifeRegResult";
// The order under ValueError follows the sequence of checks in fit_pellimor, which decides the
// message when several things are wrong at once: two failures with an unknown transform name are
// reported as too few failures. The limit of k + 3 units is one more than the k + 2 parameters, so
// two covariates need at least five units, failures and censored together. The text is a raw
// string, so its line breaks and indentation reach the Python help unchanged.
inline constexpr const char* fit = R"(Fit a Weibull or lognormal life regression on covariates by maximum likelihood.

ln T = b0 + sum_j bj*gj(xj) + sigma*W with W standard smallest-extreme-value
("weibull", sigma = 1/beta) or standard normal ("lognormal").

The fit runs on a canonical scale: each transformed covariate column centred
on its mean and divided by its standard deviation over all units, and the
log times measured in units of their spread about the least-squares line of
the failures (the root mean square of its residuals; the spread of all log
times where that line fits the failures to within rounding). The covariates'
units and the times' unit then change nothing but the carried-back
coefficients (a covariate in pascals gives the coefficient in bars divided
by 1e5, with the same standard error on that scale, the same log-likelihood
and the same refusals), and lives that follow their covariates to a part in
10^4 (a Weibull shape of 10^4) are searched as readily as lives that scatter
by a factor of e. There the start is the least-squares line with shape 1.2
(Weibull) or sigma 0.8 (lognormal) in those units; the search is
Nelder-Mead on (a0, ..., ak, ln shape) with xatol = fatol = 1e-10 (raised
to the rounding of the likelihood of many units) and at most 60000
iterations. Its point is then checked to be a maximum (curvature-scaled
numeric gradient and Hessian; Newton steps from a point that is not; the
likelihood must rise on both sides along every axis) and brought to the
maximum by Newton steps on the exact gradient. The covariance is the inverse
of the exact Hessian there (the observed information), or of the check's
Hessian where that one is not positive definite; estimates and covariance
are carried back to the caller's units, and ``loglik`` is the
log-likelihood of the carried-back estimates. Each covariate is then
dropped in turn and the model refitted the same way, on the canonical scale
of the reduced model (its own residual spread) from its least-squares line
and the full fit's shape in those units, for its likelihood-ratio test.

Parameters
----------
failures : sequence of float
    Failure times (hours), finite and > 0; at least 3.
fail_x : sequence of float, or sequence of rows of float
    Covariates of each failure: one number per failure for one covariate,
    or one row of k numbers per failure.
censored : sequence of float or None, optional
    Right-censored (suspension) times, finite and > 0.
cens_x : sequence or table of float, or None, optional
    Covariates of each censored unit: one row of k numbers per censored
    time, or a flat list cut into rows of k values.
dist : str, optional
    "weibull" (default) or "lognormal", compared exactly.
transforms : sequence of str or None, optional
    One of "linear" (x), "log" (ln x), "inverse" (1/x) per covariate; all
    "linear" when None.
ci : float, optional
    Accepted and not used: the record holds no bounds (``predict`` takes its
    own level).

Returns
-------
LifeRegResult
    Estimates, standard errors, covariance, shape, log-likelihood, one
    likelihood-ratio row per covariate, counts and covariate ranges.

Raises
------
ValueError
    In this order: an unknown ``dist``; fewer than 3 failures; a time that
    is not finite and > 0; a covariate row count that differs from the
    failures; rows without covariate values; a transform count that differs
    from k; censored covariates that do not give one row of k values per
    censored time; fewer than k + 3 units; a transform's domain error
    ("log" needs x > 0, "inverse" x != 0) or an unknown transform name; a
    covariate without spread over all units; a covariate value that is not
    finite (raw or transformed); covariate rows of unequal length (before
    the count checks, where numpy cannot read the table); collinear
    covariates (condition number of their correlation matrix, or of the
    coefficients' correlation matrix, above 1e5); failure times all equal
    with no unit censored later (the likelihood has no finite maximum); a
    likelihood without a finite maximum: the check fails where the search
    stopped and Newton steps (and one more search) do not reach one, the
    likelihood stays level on one side of the point, or the scale sigma
    falls below 1e-9 of the spread of the log times (lives the covariates
    fit exactly); a covariance that leaves the double range in the
    caller's unit (a covariate beyond about 1e150, or a spread below
    1e-150); a refit without one covariate that finds no maximum (did not
    converge). A time or covariate given as text that spells no number is a
    ValueError naming its argument.
TypeError
    A value of the wrong type, named with its argument (and position, as in
    failures[2]): times or covariate tables that are no sequences or tables
    of real numbers (text, None, complex numbers, dates, bools among the
    times), or transforms given as a text.
OverflowError
    A time or covariate given as an integer beyond the range of
    floating-point numbers.
)";

// The return type uses Any because the dictionary mixes floats with the list under "warnings". As
// in the fit's signature, the default for ci repeats the one in m.def and has to be kept equal to
// it.
inline constexpr const char* predict_sig =
    "def predict(res: LifeRegResult, x_star: " QV_REALS ", mission: float, ci: float = 0.95) "
    "-> dict[str, typing.Any]";
// Symmetric on ln B10 means that the bounds lie at equal ratios, not at equal distances: a B10 of
// 100 with a half-width of ln 2 gives 50 and 200. The life scale exp(mu) is read differently under
// the two distributions. For lognormal life it is the median and so equals B50, while for Weibull
// life it is the time by which about 63.2 percent have failed, so the reliability at a mission of
// that length is about 0.368.
inline constexpr const char* predict = R"(Life at new covariate values from a fitted regression.

With mu = b0 + sum_j bj*gj(x*_j) and s = ``shape``: the life scale
exp(mu), B10 with two-sided delta-method bounds at level ``ci`` (symmetric on
ln B10, using the whole covariance), B50, the mean life and the reliability at
the mission time.

Parameters
----------
res : LifeRegResult
    A fitted record (``dist``, ``transforms``, ``coefs``, ``shape``, ``cov``
    and ``x_ranges`` are read; nothing is changed).
x_star : sequence of float
    One untransformed value per covariate, in the fit's order.
mission : float
    Mission time in the unit of the fitted times, > 0.
ci : float, optional
    Two-sided confidence level of the B10 bounds, strictly between 0 and 1.

Returns
-------
dict
    "eta", "b10", "b10_lo", "b10_hi", "b50", "mttf", "r_mission" (floats)
    and "warnings": one text per covariate value outside the range the fit
    saw, numbered from 1.

Raises
------
ValueError
    A ``ci`` outside (0, 1); a wrong number of values; a mission time that
    is not > 0; a value that is not finite or that its transform refuses;
    values that put the log life itself beyond the double range; a field of
    ``res`` outside its domain (too few or non-finite coefficients, a shape
    that is not a finite number > 0, a cov of another order than the k + 2
    parameters). Lives beyond the double range are returned as their limits
    (inf, or 0).
TypeError
    A value of the wrong type: an x value, ``mission`` or ``ci`` that is no
    real number, or a field of ``res`` of the wrong type, named with the
    record and the field (LifeRegResult.coefs, LifeRegResult.x_ranges[0],
    ...).
)";

}  // namespace pellimor_docs
