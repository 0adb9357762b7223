// Signatures and reference docstrings of quorvel.core.sorvane's public names,
// kept apart from the binding code they describe.
#pragma once

namespace sorvane_docs {

// A macro and not a constant, because the signatures below join it to their text by literal
// concatenation, which works only on literals. It is undefined at the end of the header so that it
// does not reach the including file.
#define QV_TIMES "collections.abc.Iterable[float | None]"

// Installed as the class __doc__ at import; its entries follow the member order of
// exponential_fit_record(). The derived fields hang together: 5 failures in 1000 hours give lam
// 0.005, mttf 200 hours and b10 0.10536 / 0.005, about 21 hours. The raw string ends at the first
// closing parenthesis followed directly by a double quote, so the text must not contain that pair.
inline constexpr const char* exponential_fit_class = R"(Constant failure-rate estimate with two-sided chi-square limits.

Parameters
----------
situation : str
    "complete", "type1" (stopped at a fixed time) or "type2" (stopped at
    the r-th failure).
n_units : int
    Units on test.
r_failures : int
    Failures observed.
ttt : float
    Total time on test, hours.
lam : float
    Failure rate r/ttt, per hour.
mttf : float
    Mean time to failure 1/lam, hours.
alpha : float
    Significance level; the limits are two-sided at confidence 1 - alpha.
lam_lower, lam_upper : float
    Confidence limits on the rate, per hour.
mttf_lower, mttf_upper : float
    Confidence limits on the mean life, hours.
b10 : float
    B10 life -ln(0.9)/lam, hours.
test_end : float or None
    Where observation stopped (T for Type I, the r-th failure for Type II).
)";

// lam here is the power-law scale, not a constant rate; the constant rate is renewal.lam, when
// renewal is present. Under the power law mtbf_inst is mtbf_cum / beta, so a cumulative 100 hours
// with beta 0.5 means 200 hours at t_end. Entries follow the member order of
// repairable_fit_record().
inline constexpr const char* repairable_fit_class = R"(Trend tests and power-law growth fit of one repairable unit.

Parameters
----------
n_events : int
    Failure events.
t_end : float
    End of observation, hours.
truncation : str
    "time" or "failure".
laplace_u, laplace_p : float
    Laplace statistic and its two-sided p-value.
mil_hdbk_chi2 : float
    MIL-HDBK-189 chi-square statistic.
mil_hdbk_dof : int
    Its degrees of freedom.
mil_hdbk_p : float
    Its two-sided p-value.
trend : str
    "no-trend", "improving" or "deteriorating".
beta, lam : float
    Power-law shape and scale (maximum likelihood).
mtbf_inst, mtbf_cum : float
    Instantaneous and cumulative MTBF at t_end, hours.
renewal : ExponentialFit or None
    Constant-rate estimate, present only when neither test finds a trend.
events : list of float
    The event times, ascending.
)";

// Two degrees of freedom are lost, one to the fixed total count and one to the estimated rate, so
// 6 intervals leave dof 4. A row with 7 observed and 6 expected failures adds (7 - 6)^2 / 6, about
// 0.167, to chi2. Equality with crit still counts as constant.
inline constexpr const char* gof_class = R"(Equal-interval chi-square test of a constant failure rate.

Parameters
----------
lam : float
    Rate used for the expected counts, per hour.
lam_method : str
    "interval" or "point".
lam_conf : float
    Confidence level of the "interval" estimate.
intervals : list
    One row per interval from 0: bounds, observed and expected counts and
    the contribution to chi2.
chi2 : float
    The chi-square statistic.
dof : int
    Degrees of freedom (intervals - 2).
crit : float
    Critical value at 1 - alpha.
alpha : float
    Significance level.
constant : bool
    True when chi2 <= crit: a constant rate is not rejected.
r : int
    Failure times.
total_t : float
    Sum of the failure times, hours.
width : float
    Interval width used, hours.
width_auto : bool
    True when the width was chosen automatically.
)";

// Given to nb::sig, which shows this text in place of a generated signature. The function takes
// bare handles, so the accepted types can be stated only here.
inline constexpr const char* complete_data_sig =
    "def complete_data(times: " QV_TIMES ", alpha: float = 0.05) -> quorvel.core.sorvane.ExponentialFit";
// Every time counts as a failure, so a unit still running has no place in the list; a stopped test
// belongs to time_censored or failure_censored. An alpha of 0.05 gives limits at confidence 0.95.
inline constexpr const char* complete_data = R"(Constant failure rate from complete failure times, with chi-square limits.

Parameters
----------
times : iterable of float
    Failure times of all units in hours; None entries are skipped.
alpha : float, optional
    Significance level in (0, 1); limits at confidence 1 - alpha
    (default 0.05).

Returns
-------
ExponentialFit
    situation "complete".

Raises
------
ValueError
    No times, a time not finite or not above 0, alpha outside (0, 1), or
    times whose total, rate or limits leave the range of doubles.
)";

// n_units and test_time carry no default here, in step with the m.def call, so callers have to
// state both.
inline constexpr const char* time_censored_sig =
    "def time_censored(times: " QV_TIMES
    ", n_units: int, test_time: float, alpha: float = 0.05) -> quorvel.core.sorvane.ExponentialFit";
// The interval (0, T] is closed at the top: with T = 500 a failure at 500 is accepted and one at
// 501 refused. For n_units, 5.0 passes as a whole number, while 5.5 is a ValueError and True a
// TypeError.
inline constexpr const char* time_censored = R"(Constant failure rate from a test stopped at a fixed time (Type I).

Parameters
----------
times : iterable of float
    The failure times observed by the test end, hours.
n_units : int
    Units on test: a whole number (5 or 5.0), at least the number of
    failures.
test_time : float
    Test end T, hours.
alpha : float, optional
    Significance level in (0, 1) (default 0.05).

Returns
-------
ExponentialFit
    situation "type1", test_end T.

Raises
------
ValueError
    A time outside (0, T], too few units or a count of units that is not
    a whole number, T not finite or not above 0, alpha outside (0, 1), or
    times whose total, rate or limits leave the range of doubles.
TypeError
    A count of units that is not a number, or a bool.
)";

// Has no test_time parameter: the end of the test follows from the failure times themselves.
inline constexpr const char* failure_censored_sig =
    "def failure_censored(times: " QV_TIMES
    ", n_units: int, alpha: float = 0.05) -> quorvel.core.sorvane.ExponentialFit";
// Order does not matter because the end is the largest time: 300, 100, 200 give test_end 300.
// Units that did not fail are counted only through n_units and have no entry in times.
inline constexpr const char* failure_censored = R"(Constant failure rate from a test stopped at the r-th failure (Type II).

Parameters
----------
times : iterable of float
    The r failure times up to and including the one that stopped the
    test, hours, any order.
n_units : int
    Units on test: a whole number (5 or 5.0), at least r.
alpha : float, optional
    Significance level in (0, 1) (default 0.05).

Returns
-------
ExponentialFit
    situation "type2", test_end the last failure.

Raises
------
ValueError
    No failures, a time not finite or not above 0, too few units or a count
    of units that is not a whole number, alpha outside (0, 1), or times
    whose total, rate or limits leave the range of doubles.
TypeError
    A count of units that is not a number, or a bool.
)";

// The literal is split in the middle of a parameter, so the space closing the first piece is part
// of the signature; keep it when rewrapping.
inline constexpr const char* repairable_unit_sig =
    "def repairable_unit(event_times: collections.abc.Iterable[float], t_end: float | None = None, truncation: str "
    "= 'time', alpha: float = 0.05) -> quorvel.core.sorvane.RepairableFit";
// t_end is optional in the signature only because failure truncation does without it; a call that
// leaves both t_end and truncation at their defaults is a ValueError. Ages are cumulative, not
// gaps between failures: gaps of 100, 50 and 80 hours are passed as 100, 150, 230.
inline constexpr const char* repairable_unit = R"(Trend tests, power-law growth fit and renewal estimate of one repairable unit.

Runs the Laplace and MIL-HDBK-189 tests for a trend in the failure
intensity, fits the power-law (Crow-AMSAA) process and, when neither test
finds a trend, a constant-rate estimate.

Parameters
----------
event_times : iterable of float
    Cumulative operating ages at the failures, hours, any order; at least 2.
t_end : float, optional
    End of observation, hours; required for time truncation.
truncation : str, optional
    "time" (default) or "failure" (observation ended at the last failure).
alpha : float, optional
    Significance level of the tests and the limits (default 0.05).

Returns
-------
RepairableFit

Raises
------
ValueError
    Fewer than 2 events, an event not finite or not above 0, an unknown
    truncation, a missing or too early t_end, alpha outside (0, 1), or every
    event at the end of observation.
)";

// Unlike the three estimators above, the element type is plain float without None, as no entry is
// skipped here.
inline constexpr const char* chi_square_gof_sig =
    "def chi_square_gof(times: collections.abc.Iterable[float], interval_width: float | None = None, alpha: float = "
    "0.05, lam_method: str = 'interval', lam_conf: float = 0.6) -> quorvel.core.sorvane.GofResult";
// The limit on intervals bounds the number of result rows: times reaching 50,000 hours with a
// width of 0.1 would need about 500,000 intervals and are refused. lam_conf concerns only the rate
// estimate, while alpha sets the critical value.
inline constexpr const char* chi_square_gof = R"(Equal-interval chi-square test of a constant failure rate.

Parameters
----------
times : iterable of float
    Complete failure times in hours, any order; at least 5.
interval_width : float, optional
    Interval width in hours; chosen automatically when absent.
alpha : float, optional
    Significance level of the test (default 0.05).
lam_method : str, optional
    Rate estimate for the expected counts: "interval" (default, the upper
    limit at ``lam_conf``), "point", or the synonym "chi2_60".
lam_conf : float, optional
    Confidence level of the "interval" estimate (default 0.6).

Returns
-------
GofResult

Raises
------
ValueError
    Too few or invalid times, alpha or lam_conf outside (0, 1), an unknown
    lam_method, or an interval width that is not positive, too large or too
    small (more than 100,000 intervals).
)";

#undef QV_TIMES

}  // namespace sorvane_docs
