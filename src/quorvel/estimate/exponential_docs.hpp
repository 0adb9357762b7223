// Signatures and reference docstrings of quorvel.estimate.exponential's public
// names, kept apart from the binding code they describe.
#pragma once

namespace exponential_docs {

// Spelled once and pasted into the signatures by joining adjacent string literals. A macro is
// needed because a constexpr pointer can't be joined that way, and the #undef at the end keeps the
// name out of the including files.
#define QV_REALS "collections.abc.Iterable[float]"

// The expectation (n - 1)/2 counts n - 1 terms of mean 1/2, since the last scaled total is fixed
// at 1.0 and carries no information. For failures at 10, 20 and 30 h the totals on test are 30, 50
// and 60, scaled 0.5, 0.8333 and 1.0, against a mean of 1.0 for n = 3. The limit on abs(z) is the
// 0.975 normal quantile, and equality still counts as constant.
inline constexpr const char* bp_class = R"(Result of the Barlow-Proschan total-time-on-test test of a constant rate.

Parameters
----------
n : int
    Number of failure times.
s : float
    The statistic S, the sum of the scaled total times on test.
mean : float
    Its expectation under a constant rate, (n - 1)/2.
z : float
    Standardised statistic (negative for a falling rate).
p_two : float
    Two-sided p-value of z.
ttt_scaled : list of float
    Scaled total time on test at each ordered failure (the last is 1.0).
constant : bool
    True when abs(z) <= 1.959963984540054: a constant rate is not rejected
    at the two-sided 5 % level.
)";

// A None in age has two meanings, told apart by age_gate: empty text means no plan was asked for,
// other text says why one was not computed. When capped is true the integral behind mtbf stops at
// stop_t and leaves out the tail still above 0. The fitted failed count at time 0 is n0 - c, which
// need not be 0.
inline constexpr const char* general_class = R"(The exponential-form analysis of one fleet.

Parameters
----------
times, ns : list of float
    Survivor table: times (hours, from 0) and survivors at each time.
n0 : float
    Fleet size, the survivor count at time 0.
r_failures, n_censored : int
    Failure and censored times given.
coef_ns : tuple of float
    Fitted survivor curve Ns(t) = a*t**2 + b*t + c as (a, b, c).
coef_nf : tuple of float
    Failed count Nf(t) = n0 - Ns(t) as (-a, -b, n0 - c).
r2 : float
    Coefficient of determination of the survivor fit.
mtbf : float
    Mean time between failures, hours: the integral of ``r_curve``.
stop_t, step : float
    Last point and step of the integration grid, hours.
grid, lam_curve, r_curve : list of float
    Integration grid, failure rate (per hour) and reliability on it.
target_time, h_target, r_target : float or None
    Target time, cumulative hazard and reliability there.
capped : bool
    The grid stopped at its length bound while the curve was positive.
age : AgeReplacement or None
    Age-replacement plan, when costs were given.
age_gate : str
    Why no plan was computed (empty when one was, or none was asked for).
fleet_n, hours_yr : float or None
    Fleet size and operating hours per year, carried for the report.
gof : GofResult or None
    Chi-square pre-test of a constant rate.
bp : BarlowProschanResult or None
    Barlow-Proschan pre-test.
warnings : list of str
    Cautions of the regression.
)";

inline constexpr const char* barlow_proschan_sig =
    "def barlow_proschan(failures: " QV_REALS ") -> quorvel.estimate.exponential.BarlowProschanResult";
// The limits are tighter than those of the survivor table: a failure at exactly 0 is refused here
// but accepted there. One time is too few because its only scaled total is the fixed 1.0.
inline constexpr const char* barlow_proschan = R"(Barlow-Proschan total-time-on-test test of a constant failure rate.

Parameters
----------
failures : iterable of float
    Complete failure times in hours, any order; at least 2, finite and
    above 0.

Returns
-------
BarlowProschanResult

Raises
------
ValueError
    Too few times, or a time not finite or not above 0.
)";

inline constexpr const char* survivor_table_sig =
    "def survivor_table_from_events(failures: " QV_REALS ", censored: " QV_REALS
    " | None = None) -> tuple[list[float], list[float]]";
// Ties share one row, so failures at 100, 200 and 200 h give the times 0, 100 and 200, not four
// entries.
inline constexpr const char* survivor_table = R"(Fleet survivor table from failure and censored times.

Parameters
----------
failures : iterable of float
    Failure times in hours.
censored : iterable of float, optional
    Times at which units left observation unfailed, hours.

Returns
-------
tuple of list of float
    (times, ns): the distinct event times from 0 and the units still
    surviving at each.

Raises
------
ValueError
    No failures, or a time that is not finite or is negative.
)";

// The literals are cut in the middle of a type, so the space closing one piece must stay for the
// joined text to read "float | None".
inline constexpr const char* general_sig =
    "def fit_exponential_general(failures: " QV_REALS ", censored: " QV_REALS
    " | None = None, step: float = 2.0, target_time: float | None = None, cp: float | None = None, cf: float | "
    "None = None, fleet_n: float | None = None, hours_yr: float | None = None) -> "
    "quorvel.estimate.exponential.ExponentialGeneralResult";
// One cost alone brings no replacement plan. The point limit ties step to the time span: at the
// default 2.0 h, 1,000,000 points reach 1,999,998 h, so longer lives need a larger step.
inline constexpr const char* general = R"(The exponential-form analysis of one fleet.

Builds the survivor table, fits a quadratic survivor curve, integrates the
hazard path for the mean life, runs the chi-square and Barlow-Proschan
pre-tests of a constant rate and, with both costs, an age-replacement plan.

Parameters
----------
failures : iterable of float
    Failure times in hours.
censored : iterable of float, optional
    Censored (still running) times in hours.
step : float, optional
    Integration step in hours (default 2.0).
target_time : float, optional
    Age at which the cumulative hazard and reliability are reported.
cp, cf : float, optional
    Costs of a preventive and of a failure replacement.
fleet_n, hours_yr : float, optional
    Fleet size and operating hours per year, carried for the report.

Returns
-------
ExponentialGeneralResult

Raises
------
ValueError
    Invalid times, step or target time, a survivor curve whose count at 0
    is not positive, or a grid longer than 1,000,000 points.
)";

// QB_ROWS_TYPE is not defined in this header, so a header defining it has to be included before
// this one. The 0.95 is text only; the default in force is the one given to m.def in
// register_grouped, and both must change together.
inline constexpr const char* grouped_sig =
    "def fit_exponential_grouped(intervals: " QB_ROWS_TYPE ", ci: float = "
    "0.95) -> quorvel.estimate.durnop.Durnop";
// A rate needs evidence on both sides. If all 5 units fail in (0, 100], the likelihood (1 -
// exp(-100 rate))^5 keeps rising with the rate and has no maximum, and with no failures it is
// greatest at rate 0. A failure at exactly an interval's end belongs to that row, not the next.
inline constexpr const char* grouped = R"(Constant failure rate by maximum likelihood from grouped inspection rows.

Parameters
----------
intervals : iterable of rows
    Grouped rows (start, end, failed, censored): hours, units failed in
    (start, end] and units removed unfailed at end.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float, optional
    Two-sided confidence level of the rate bounds (default 0.95).

Returns
-------
Durnop
    Kind "exponential" with ``params["lambda"]`` per hour, ``ci["lambda"]``,
    ``loglik``, ``n_units`` and ``r_failures``.

Raises
------
ValueError
    A malformed row (numbered from 1; one of other than four values,
    "estimate.exponential.interval_row_needs_four"), no failures, or data
    that do not determine a rate (every failure in the first interval with
    nothing after it).
TypeError
    intervals not an iterable of rows, a row that is not a sequence, or a
    value that is not a real number (each named by its row).
)";

#undef QV_REALS

}  // namespace exponential_docs
