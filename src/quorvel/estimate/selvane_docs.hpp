// Signatures and reference docstrings of quorvel.estimate.selvane's public
// names, kept apart from the binding code they describe.
#pragma once

namespace selvane_docs {

// A macro rather than a constexpr pointer, because the signatures below paste it between
// neighbouring string literals and the preprocessor can only join literals. The spaces around each
// use are needed: a name directly after a closing quote would be read as a literal suffix. It is
// not confined to the namespace and stays defined in every file that includes this header.
#define QV_REALS "numpy.typing.ArrayLike"

// The two scatter figures differ only by their divisor: log times 1, 2 and 3 give sigma =
// sqrt(2/3) = 0.816 and s_unbiased = sqrt(2/2) = 1.0. The defaults described here repeat those of
// LognormalFitData (0.95, no rank regression, not grouped), so a change there needs one here. The
// raw string ends at the first closing parenthesis followed directly by a double quote, so the
// text must not contain that pair.
inline constexpr const char* lognormal_fit = R"(Result of a lognormal fit: ln T ~ Normal(mu, sigma**2).

A mutable data record holding the fitted life model together with the
estimates, their standard errors and covariance, the method used, the
confidence level and cautions. Its methods answer reliability, B-life and
two-sided Fisher-matrix (delta-method) bounds from the record's own fields.

Parameters
----------
model : quorvel.estimate.durnop.Durnop
    The fitted life model, kind "lognormal", params "mu" and "sigma".
mu : float
    Estimate of mu, the mean of ln T (ln-hours).
sigma : float
    Estimate of sigma, the standard deviation of ln T (maximum likelihood).
s_unbiased : float
    A second scatter figure of ln T, reported beside ``sigma``: the
    divisor n - 1 standard deviation of the log failure times for the
    two-parameter fit, NaN for the mixed-data fit.
se_mu : float
    Standard error of ``mu``; NaN when no covariance could be formed.
se_sigma : float
    Standard error of ``sigma`` on the scale of sigma itself.
cov_mu_sigma : float
    Covariance of (mu, sigma).
method : str
    Catalogue text naming the estimation method.
ci_level : float, optional
    Two-sided confidence level of every bound the record gives (0.95).
mu_rr, sigma_rr, r_rr : float or None, optional
    Location, scale and correlation of a rank regression on the
    probability plot, when a caller stores them; None by default.
warnings : list of str, optional
    Non-fatal cautions (catalogue texts) in the order the fit met them; a
    new empty list per record.
grouped : bool, optional
    True when the fit was made from grouped inspection rows.
)";

// Signature strings are plain text that the C++ compiler does not compare with the bound function,
// so a renamed argument, a new default or another return type has to be changed here by hand as
// well.
inline constexpr const char* reliability_sig = "def reliability(self, t: float) -> float";
// With mu = 5 and sigma = 0.5, an age of exp(5) = 148.4 h gives z = 0 and R = 0.5, and exp(5.5) =
// 244.7 h gives z = 1 and R = 0.159. Ages at or below 0 are stated apart because they have no
// finite logarithm to put into the formula.
inline constexpr const char* reliability = R"(Reliability R(t) of the fitted model: 1 - Phi((ln t - mu) / sigma).

Parameters
----------
t : float
    Age in hours; R is 1.0 at t <= 0.

Returns
-------
float
    The answer of ``self.model.reliability(t)``.
)";

inline constexpr const char* b_life_sig = "def b_life(self, q: float) -> float";
// With mu = 5 and sigma = 0.5, q = 0.10 has z = -1.2816, so B10 = exp(5 - 0.6408) = 78.2 h, while
// q = 0.5 gives the median exp(5) = 148.4 h. The ends 0 and 1 are the limits of the formula, where
// z runs to minus and plus infinity.
inline constexpr const char* b_life = R"(Time by which the fraction q has failed: exp(mu + Phi^-1(q) * sigma).

Parameters
----------
q : float
    Fraction failed (0.10 gives B10), in [0, 1]: 0 gives 0.0, 1 gives inf.

Returns
-------
float
    The B-life in hours.

Raises
------
ValueError
    q outside [0, 1] or NaN (a percentage such as 10 given for 0.10).
TypeError
    q is not a real number (a bool included).
)";

inline constexpr const char* b_life_ci_sig = "def b_life_ci(self, q: float) -> tuple[float, float]";
// The bounds are formed on the log scale and then exponentiated, so they are factors about the
// B-life and stay above 0. For B10 = 78.2 h with se_mu = 0.1, se_sigma = 0.07 and no covariance,
// the variance is 0.01 + 1.642 * 0.0049 = 0.01805, the standard error 0.134, and the 95 % bounds
// are about 60.1 and 101.7 h. Below q = 0.5 z_q is negative, so a positive covariance narrows the
// bounds.
inline constexpr const char* b_life_ci = R"(Two-sided bounds on the B-life at ``ci_level`` (delta method on ln B_q).

The standard error of ln B_q = mu + z_q sigma is
sqrt(se_mu**2 + z_q**2 se_sigma**2 + 2 z_q cov_mu_sigma), z_q = Phi^-1(q).

Parameters
----------
q : float
    Fraction failed, strictly between 0 and 1.

Returns
-------
tuple of float
    (lower, upper) in hours; both NaN when the standard errors are NaN.

Raises
------
ValueError
    q outside [0, 1] or NaN; q of 0 or 1 (the lives 0 and inf have no
    bounds: "estimate.selvane.b_life_bounds_need_fraction"); the variance
    sum is negative (a covariance that is not positive semi-definite): the
    square root's domain error.
TypeError
    q is not a real number (a bool included).
)";

inline constexpr const char* r_band_sig = "def r_band(self, t: float) -> tuple[float, float]";
// The error of z is that of ln t at the same z divided by sigma, hence the refusal of a zero
// sigma. Reliability falls as z rises, so the upper bound on z gives the lower bound on R. At t =
// exp(mu) z is 0 and only se_mu counts: with se_mu = 0.1 and sigma = 0.5 the error of z is 0.2,
// and at 95 % the band runs from about 0.348 to 0.652.
inline constexpr const char* r_band = R"(Two-sided bounds on R(t) at ``ci_level`` (delta method on z = (ln t - mu) / sigma).

Parameters
----------
t : float
    Age in hours; (1.0, 1.0) at t <= 0.

Returns
-------
tuple of float
    (lower, upper) bound on the reliability; NaN when the standard errors
    are NaN.

Raises
------
ValueError
    The variance sum is negative (square root's domain error).
ZeroDivisionError
    The record's sigma is 0.
)";

// The pieces join into one line, so the space that opens the last piece is what separates the
// closing parenthesis from the arrow.
inline constexpr const char* fit_lognormal_2p_sig =
    "def fit_lognormal_2p(failures: " QV_REALS ", censored: " QV_REALS " | None = None, ci: float = 0.95)"
    " -> LognormalFit";
// Times 100, 200 and 400 h show the closed form: mu = 5.298, sigma = 0.566, se_mu = 0.566 /
// sqrt(3) = 0.327 and se_sigma = 0.566 / sqrt(6) = 0.231. Searching ln sigma keeps sigma above 0
// without a constraint. Failures all at 100 h with a suspension at 80 h have no maximum, since a
// spike at 100 h explains both ever better as sigma shrinks; a suspension at 150 h contradicts the
// spike and keeps sigma away from 0.
inline constexpr const char* fit_lognormal_2p = R"(Two-parameter lognormal maximum-likelihood fit to failure and suspension times.

Complete data (no suspensions) take the closed form: mu and sigma are the
mean and the divisor-n standard deviation of the log failure times, with
se_mu = sigma / sqrt(n) and se_sigma = sigma / sqrt(2 n). Right-censored
data are fitted by a Nelder-Mead search on (mu - m, ln sigma), m the
failures' mean log time (xatol 1e-10, fatol 1e-12, at most 20000
iterations; started around the point Newton's method reaches from the
failures' mean and scatter, or from that start itself when Newton's method
does not settle). Its end point is checked as a maximum (a
positive-definite Hessian with steps scaled to the curvature, and no
Newton step that would still gain) and polished where it is not one; the
standard errors come from the inverse of that Hessian. Suspensions enter
only through their survival term.

Parameters
----------
failures : sequence of float
    Failure times in hours: at least two, all finite and above 0.
censored : sequence of float, optional
    Suspension (right-censored) times in hours, all finite and above 0;
    None or empty for complete data.
ci : float, optional
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
LognormalFit
    The estimates, standard errors and a Durnop of kind "lognormal" whose
    ``ci`` holds the bounds at level ``ci`` (the Durnop's own ``ci_level``
    stays 0.95; the caller's level is the record's ``ci_level``).
    ``warnings`` may hold: a point not confirmed as a maximum (its
    estimates are used), no Fisher bounds (standard errors NaN), sigma
    above 3.

Raises
------
ValueError
    The level is outside (0, 1) (checked first); fewer than 2 failure
    times; a time that is not finite or not above 0; all failure times
    identical on complete data; with suspensions, all failure times equal
    and no suspension beyond them (the likelihood grows without bound as
    sigma goes to 0).
TypeError
    An argument is not a number or a sequence of numbers.
)";

// With k = 2 the criterion is -2 loglik + 4 + 12 / (n - 3), which is why it is infinite for n up
// to 3. For a log-likelihood of -40 and n = 10 it is 80 + 4 + 1.71 = 85.71. Because the two
// warnings fields share one list, a text appended through either of them shows in both.
inline constexpr const char* lognormal_mixed_fit = R"(Result of a mixed-data lognormal fit (exact, right-censored and interval data).

Parameters
----------
fit : LognormalFit
    The fit record: estimates, standard errors (``s_unbiased`` is NaN), a
    Durnop of kind "lognormal" whose ``loglik`` is the mixed log-likelihood
    and whose ``r_failures`` counts the exact failures only.
n_ex, n_rc, n_int : int
    Numbers of exact failure times, right-censored times and interval rows.
row_masses : list of tuple
    One (row number from 1, lo, hi, p) per interval row in row order, p the
    fitted probability of failing in (lo, hi].
aicc : float
    Corrected Akaike information criterion, k = 2 parameters and n = all
    observations (suspensions included); inf when n <= 3.
warnings : list of str, optional
    The cautions: the same list object as ``fit.warnings``.
delegated : bool, optional
    False in every record the fit builds (data without interval rows are
    returned as the two-parameter fit's LognormalFit itself).
)";

// The return type is a union because the presence of interval rows decides it: a caller has to
// tell the two records apart before reading fields such as aicc. failures may be None but has no
// default, so it must still be passed.
inline constexpr const char* fit_lognormal_mixed_sig =
    "def fit_lognormal_mixed(failures: " QV_REALS " | None, censored: " QV_REALS " | None = None, "
    "intervals: numpy.typing.ArrayLike | None = None, ci: float = 0.95)"
    " -> LognormalMixedFit | LognormalFit";
// Three units found failed at 200 h after working at 100 h are entered as three rows (100, 200). A
// row (0, 50) contributes Phi((ln 50 - mu) / sigma) alone, since the lower end has probability 0.
// The order of refusals is part of the contract and follows the order of statements in the
// binding; reordering those changes which error a caller with two faults sees. Entries that are
// not numbers are met earlier still, while the arguments are being converted.
inline constexpr const char* fit_lognormal_mixed = R"(Lognormal maximum-likelihood fit to exact, right-censored and interval data together.

An interval row (lo, hi) is one unit seen working at lo and found failed at
hi: its failure time lies in (lo, hi]; lo = 0 marks a unit already failed at
its first inspection. k units with the same interval are k rows. Without
interval rows the call is ``fit_lognormal_2p(failures, censored, ci)`` and
returns its LognormalFit unchanged. With them, data consistent with a life
law of zero spread are refused, (mu - m, ln sigma) is searched by
Nelder-Mead (m the stated start of mu; xatol 1e-10, fatol 1e-12, at most
20000 iterations), the end point is checked as a maximum and polished where
it is not one, and the standard errors come from the inverse of the
check's Hessian (steps scaled to the curvature).

Parameters
----------
failures : sequence of float or None
    Exact failure times in hours (may be empty or None).
censored : sequence of float, optional
    Right-censored (suspension) times in hours.
intervals : sequence of (float, float), optional
    Interval rows (lo, hi) in hours, 0 <= lo < hi, hi finite. A pandas
    DataFrame is read by its columns lo and hi (numbered columns 0 and 1 by
    position).
ci : float, optional
    Two-sided confidence level, strictly between 0 and 1.

Returns
-------
LognormalMixedFit or LognormalFit
    A LognormalMixedFit when there is at least one interval row. Its
    ``warnings`` may hold, in order: a point not confirmed as a maximum,
    no Fisher bounds, sigma above 3, more interval rows than exact failures,
    a row spanning more than a factor 10, the left-censored rows.

Raises
------
ValueError
    In this order: an invalid interval row (the first, by number); no
    observation at all; the level outside (0, 1); with interval rows, an
    exact or censored time not finite or not above 0, fewer than 3 exact
    failures and interval rows together, or degenerate data; without
    interval rows, the two-parameter fit's refusals. An interval row that
    does not hold exactly two values fails as Python's unpacking does.
TypeError
    An entry is not a number.
)";

// The result is a bare tuple of four floats, so the positions are the only thing that tells a
// caller which number is which.
inline constexpr const char* normality_tests_sig =
    "def normality_tests(failures: " QV_REALS ") -> tuple[float, float, float, float]";
// The critical value depends on the sample size: n = 10 gives 0.752 / (1 + 0.075 + 0.0225) =
// 0.685, n = 3 gives 0.752 / 1.5 = 0.501, and large samples approach 0.752. The two tests read in
// opposite directions: a small p-value speaks against normality, and so does a large A**2.
inline constexpr const char* normality_tests = R"(Shapiro-Wilk and Anderson-Darling tests of normality of the log failure times.

The lognormal assumption holds when ln t is normal. W and its p-value are
scipy.stats.shapiro's; A**2 is the Anderson-Darling statistic against the
normal law with mean and (divisor n - 1) standard deviation estimated from
the log times, with the 5 % critical value round(0.752 / (1 + 0.75/n +
2.25/n**2), 3) (as scipy.stats.anderson(dist="norm") gives it). An A**2
above the critical value rejects normality of ln t at the 5 % level.

Parameters
----------
failures : sequence of float
    Failure times of one complete sample, in hours, any order.

Returns
-------
tuple of float
    (W, p-value, A**2, 5 % critical value of A**2).

Raises
------
ValueError
    Fewer than 3 times; a time that is not finite and above 0 (it has no
    finite logarithm); times all identical (no spread to test,
    "estimate.selvane.normality_times_identical").
)";

inline constexpr const char* lot_comparison = R"(Comparison of two batches on the log scale.

Parameters
----------
fit_a, fit_b : LognormalFit
    The two-parameter fits of batch A and batch B (complete data, 0.95).
t_stat : float
    Welch t statistic of the log times, A minus B.
t_df : float
    Welch-Satterthwaite degrees of freedom (not rounded).
t_p : float
    Two-sided p-value of the Welch test.
f_stat : float
    Ratio of the log-scale sample variances (divisor n - 1), A over B.
f_p : float
    Two-sided p-value of the F-test, min(1, 2 min(sf, cdf)).
median_changed : bool
    t_p < 0.05: the median exp(mu) differs between the batches.
scatter_changed : bool
    f_p < 0.05: sigma differs between the batches.
)";

inline constexpr const char* compare_lots_sig =
    "def compare_lots(times_a: " QV_REALS ", times_b: " QV_REALS ") -> LotComparison";
// A batch of two different times passes its own fit, which needs only two, and is refused
// afterwards by the limit of three. The size check therefore speaks last: if batch A has two valid
// times and batch B has identical ones, the caller sees the refusal of batch B's fit.
inline constexpr const char* compare_lots = R"(Compare two production batches on the log scale at the fixed level 0.05.

A Welch t-test of the log means (a shift of the median) and a two-sided
F-test of the log variances (a change of sigma), beside each batch's own
two-parameter lognormal fit.

Parameters
----------
times_a, times_b : sequence of float
    Failure times of batch A and batch B in hours, complete samples; the
    sizes may differ.

Returns
-------
LotComparison

Raises
------
ValueError
    The fit of batch A refuses its times, then the fit of batch B (fewer
    than 2 times, a time not finite or not above 0, all times identical);
    then either batch with fewer than 3 times.
)";

// For 4 jobs, 2 crews and a single-job 0.9 quantile of 10 h, naive_t90 is 4 * 10 / 2 = 20 h, a
// figure that ignores both the averaging over jobs and the uneven loads of the crews.
// Fenton-Wilkinson approximates a sum of lognormal times, whereas several crews finish at the
// largest of several sums, so fw_t90 has a value for one crew only. Linear interpolation puts the
// 0.9 quantile of the values 1 to 5 at 4.6.
inline constexpr const char* work_package_result = R"(Simulated completion time of a package of k repair jobs.

Parameters
----------
k : int
    Jobs in the package.
crews : int
    Crews working in parallel.
t50, t90, t95 : float
    0.5, 0.9 and 0.95 quantiles of the simulated package times (hours;
    numpy's linear interpolation).
mean_total : float
    Mean simulated package time (hours).
naive_t90 : float
    k times the single-job 0.9 quantile, divided by crews (hours).
fw_t90 : float or None
    Fenton-Wilkinson 0.9 quantile of the one-crew sum; None unless crews
    is 1.
samples_sorted : list of float
    All simulated package times, ascending.
sims : int
    Replications, as passed.
seed : int
    Generator seed, as passed.
)";

// The default seed is a fixed number, so two calls with the same fit and counts and no seed of
// their own repeat the same simulation.
inline constexpr const char* work_package_sig =
    "def work_package(fit: LognormalFit, k: int, crews: int = 1, sims: int = 20000, seed: int = 20260809)"
    " -> WorkPackageResult";
// Durations 3, 1, 4, 2 with two crews go to crew 1 (3), crew 2 (1), crew 2 again (5) and crew 1
// (5), so the package takes 5 h against 10 h for one crew. Sharing the durations between crew
// counts means that a difference between two such runs comes from the assignment and not from new
// random numbers. The limit on sims * k lets the default 20000 replications go with up to 5000
// jobs.
inline constexpr const char* work_package = R"(Seeded Monte Carlo of the completion time of a package of k repair jobs.

Every job duration follows the fitted lognormal law. One crew does the jobs
one after another (package time = sum of durations); several crews take
the jobs in order, each job going to the crew free first (least load,
lowest number among equals), and the package time is the last crew's
finish. The durations equal numpy.random.default_rng(seed).lognormal(mu,
sigma, size=(sims, k)) row by row, so every number of crews sees the same
durations; each replication is reduced at once, so memory holds the sims
package times, not the sims x k durations.

Parameters
----------
fit : LognormalFit
    The job-duration law: its ``mu``, ``sigma`` and ``b_life`` are used.
k : int
    Jobs in the package, at least 1; a float with a whole value is
    accepted.
crews : int, optional
    Crews in parallel, 1 <= crews <= k; truncated to a whole number.
sims : int, optional
    Replications, at least 1; sims * k is at most 1e8.
seed : int, optional
    Seed of numpy's default_rng, made anew on each call.

Returns
-------
WorkPackageResult

Raises
------
ValueError
    k below 1 or not whole; crews below 1 or above k; sims below 1; sims *
    k above 1e8; sigma below 0 (numpy's "sigma < 0").
TypeError
    sims is not an integer, or k or crews not a number.
)";

}  // namespace selvane_docs
