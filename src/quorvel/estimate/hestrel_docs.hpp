// Signatures and reference docstrings of quorvel.estimate.hestrel's public
// names, kept apart from the binding code they describe.
#pragma once

namespace hestrel_docs {

// The language joins adjacent string literals into one, so both macros must expand to literals and
// could not be constexpr pointers. They are undefined at the end because macros ignore namespaces
// and would reach every includer.
#define QV_REALS "collections.abc.Iterable[float]"
// QB_ROWS_TYPE is expanded where QV_ROWS is used below. This header includes nothing, so that
// macro must be defined before the header is included.
#define QV_ROWS QB_ROWS_TYPE

// This text sets what help() shows, not the behaviour. The default that takes effect is the one in
// register_censored, so the two must be changed together.
inline constexpr const char* fit_weibull_2p_sig =
    "def fit_weibull_2p(failures: " QV_REALS ", censored: " QV_REALS
    " | None = None, ci: float = 0.95) -> quorvel.estimate.durnop.Durnop";
// The raw string ends at the first closing parenthesis followed directly by a quote, so the text
// must not contain that pair; a quoted key in parentheses has them the other way round. On the
// 1e150 limit: the variance of eta grows with the square of the time unit, so times near 1e150
// give one near 1e300, close to the double maximum of about 1.8e308. The binding checks ci before
// the times.
inline constexpr const char* fit_weibull_2p = R"(Two-parameter Weibull maximum-likelihood fit to failures and suspensions.

The shape solves the profile score equation (a safeguarded Halley search
on [0.01, 100], else on the bracket around the rank-regression slope); the
scale follows in closed form. The point is checked on the exact gradient
and observed information, taken on the times divided by the largest, and
the bounds are Fisher-matrix bounds on the log scale from that
information: the same bounds in any time unit.

Parameters
----------
failures : iterable of float
    Failure times in hours, finite and above 0; at least one (a single
    failure needs a suspension after it).
censored : iterable of float, optional
    Suspension (right-censored, still running) times in hours.
ci : float, optional
    Two-sided confidence level of the bounds, strictly in (0, 1); default
    0.95.

Returns
-------
Durnop
    Kind "weibull" with ``params`` beta and eta, ``ci`` bounds on both
    (a bound beyond the double range is inf), ``cov`` (beta, eta),
    ``ci_level``, ``loglik``, ``n_units`` and ``r_failures``. ``cov`` is
    None where the covariance in the caller's unit leaves the double range
    (times beyond about 1e+-150), and ``b_life_ci`` then gives None.

Raises
------
ValueError
    No failures, a time that is not finite or not above 0, a level outside
    (0, 1), data without a maximum (one failure with no suspension after
    it, "estimate.hestrel.one_failure_needs_later_suspension"; failures all
    at one time with no suspension beyond it,
    "estimate.hestrel.times_are_all_identical"), a shape equation without a
    root in [0.01, 100] nor around the rank-regression slope, failures so
    close together that the fitted scale is lost in the rounding of double
    precision ("estimate.hestrel.weibull_not_resolved"), or a scale estimate
    beyond the double range ("estimate.hestrel.weibull_scale_out_of_range").
TypeError
    A time is not a real number.
)";

inline constexpr const char* fit_weibull_lsm_sig =
    "def fit_weibull_lsm(times: " QV_REALS ") -> quorvel.estimate.durnop.MethodFit";
// At i = n the reliability 1 - i/n is 0, whose logarithm is not finite, so the largest time is not
// plotted. Three times give 2/3, 1/3 and 0, which leaves two points, the fewest that fix a line.
inline constexpr const char* fit_weibull_lsm = R"(Weibull shape and scale by least squares on the empirical reliability 1 - i/n.

Parameters
----------
times : iterable of float
    Failure times in hours, any order; at least 3, finite and above 0.

Returns
-------
MethodFit
    Method label, shape k, scale c, mean life and the line's correlation.

Raises
------
ValueError
    Fewer than 3 times, or a time not finite or not above 0; the plotted
    times (all but the largest) all identical.
OverflowError
    A fitted shape so small that the mean life lies beyond the range of
    double precision.
)";

// The binding also accepts None for position, but then looks it up in RANK_POSITIONS like any
// other key.
inline constexpr const char* fit_weibull_rank_sig =
    "def fit_weibull_rank(times: " QV_REALS ", position: str = 'benard') -> quorvel.estimate.durnop.MethodFit";
// The position is looked up before the times are converted, so an unknown one is reported first. A
// key added to RANK_POSITIONS also needs a branch in the binding, which fits any key it does not
// match as Benard.
inline constexpr const char* fit_weibull_rank = R"(Weibull shape and scale by rank regression on a chosen plotting position.

Parameters
----------
times : iterable of float
    Failure times in hours, any order; at least 3, finite and above 0.
position : str, optional
    Key of ``RANK_POSITIONS``: "benard" (default), "midpoint", "mean" or
    "blom".

Returns
-------
MethodFit
    The row, labelled with the position's formula.

Raises
------
ValueError
    Fewer than 3 times, a time not finite or not above 0, all times
    identical, or an unknown position.
OverflowError
    A fitted shape so small that the mean life lies beyond the range of
    double precision.
)";

inline constexpr const char* fit_weibull_sdm_sig =
    "def fit_weibull_sdm(times: " QV_REALS ") -> quorvel.estimate.durnop.MethodFit";
// The ratio of standard deviation to mean depends on the shape alone, being 1 at shape 1, so the
// shape can be solved first. The scale is then the mean divided by Γ(1 + 1/k). Identical times
// give a ratio of 0, which no finite shape reaches.
inline constexpr const char* fit_weibull_sdm = R"(Weibull shape and scale by the standard-deviation method.

The shape follows from the coefficient of variation of the times and the
scale from their mean.

Parameters
----------
times : iterable of float
    Failure times in hours; at least 30, finite and above 0.

Returns
-------
MethodFit
    The row (no correlation).

Raises
------
ValueError
    Fewer than 30 times, a time that is not finite or not above 0, or times
    all identical (or apart only in their last digits), whose spread cannot
    be measured.
OverflowError
    A spread so wide that the mean life lies beyond the range of double
    precision.
)";

inline constexpr const char* fit_weibull_grouped_regression_sig =
    "def fit_weibull_grouped_regression(intervals: " QV_ROWS ") -> quorvel.estimate.durnop.MethodFit";
// The binding checks that the values are finite, then looks for a plot point whose time is not
// above 0, as its logarithm could not enter the line. If there is one, it goes back through the
// rows to name the first with failures and such an end.
inline constexpr const char* fit_weibull_grouped_regression = R"(Weibull shape and scale by rank regression on the plot points of grouped rows.

Parameters
----------
intervals : iterable of rows
    Grouped rows (start, end, failed, censored): times in hours, counts of
    units failed in (start, end] and removed at end.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).

Returns
-------
MethodFit
    The row of the grouped rank regression.

Raises
------
ValueError
    A row value that is not finite, a row with failures whose end is not
    above 0, or too few points for a line (or all at one time).
OverflowError
    A fitted shape so small that the mean life lies beyond the range of
    double precision.
)";

inline constexpr const char* fit_weibull_grouped_sig =
    "def fit_weibull_grouped(intervals: " QV_ROWS ", ci: float = 0.95) -> quorvel.estimate.durnop.Durnop";
// An open row adds ln R(start) because the chance of failing in (start, inf] is R(start) - 0.
// Dividing by a power of two changes a double's exponent and not its digits, so the scaling adds
// no rounding in the normal range. Up to 2**53 a double holds every whole number exactly; 2**53 +
// 1 is the first it cannot.
inline constexpr const char* fit_weibull_grouped = R"(Two-parameter Weibull maximum-likelihood fit to grouped inspection rows.

Each row (start, end, failed, censored) says that ``failed`` units failed in
(start, end] hours and ``censored`` units were removed unfailed at end; a
row with start = end > 0 holds exact failures. The likelihood is maximised
by Nelder-Mead on (ln beta, ln eta) over the times divided by the power of
two at the largest row end; the point is checked on curvature-scaled
derivatives and polished where it is short of the maximum, and the bounds
come from a numeric Hessian.

Parameters
----------
intervals : iterable of rows
    The grouped rows; rows without units are dropped but still counted when
    rows are numbered (from 1) in messages. An end of inf is a row open at
    its end (after a finite start): its failures outlived the start, each
    adding ln R(start); it holds no removed units.
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float, optional
    Two-sided confidence level of the bounds, strictly in (0, 1); default
    0.95.

Returns
-------
Durnop
    Kind "weibull" with ``ci`` bounds, ``ci_level``, ``loglik``,
    ``n_units`` and ``r_failures``; no ``cov``, so ``b_life_ci`` is None.

Raises
------
ValueError
    A malformed row (numbered from 1; one that does not hold four values:
    "estimate.hestrel.interval_row_needs_four"; units removed at an
    infinite end), no failures, more than 1,000,000
    rows with units, counts adding up to more than 2**53, a level outside
    (0, 1), or data that do not determine the fit, whose likelihood keeps
    rising toward an infinite shape or scale
    ("estimate.hestrel.grouped_fit_not_determined"); where the start lies at
    a shape beyond [0.01, 100] (it then needs one time per unit), more
    than 10,000,000 units.
TypeError
    intervals is not an iterable of rows, a row is not a sequence, or a row
    value is not a real number.
)";

#undef QV_REALS
#undef QV_ROWS

}  // namespace hestrel_docs
