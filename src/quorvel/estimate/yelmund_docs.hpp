// Signatures and reference docstrings of quorvel.estimate.yelmund's public
// names, kept apart from the binding code they describe.
#pragma once

namespace yelmund_docs {

// Holds the help text of the fleet survivor regression: the result record's docstring, then the
// fit's signature and docstring. The module file attaches the first to the Python class and hands
// the other two to the function's registration, so a field or argument changed there needs its
// text changed here.
inline constexpr const char* result_class = R"(Quadratic regression of a fleet survivor table and its mean life.

Parameters
----------
times, ns : list of float
    Survey times (hours) and survivors at each.
n0 : float
    Fleet size used (given, or the largest survivor count).
coef_ns : tuple of float
    Fitted survivor curve Ns(t) = a*t**2 + b*t + c as (a, b, c).
r2 : float
    Coefficient of determination of the fit.
mtbf_m1, mtbf_m2, mtbf_m3 : float
    Mean time between failures by three integration methods, hours
    (the first two always agree; the third follows the hazard path).
stop_t : float
    Last point of the integration grid, hours.
step : float
    Integration step, hours.
r_at_target : dict of str to float
    Reliability at the target time per method.
target_time : float or None
    The target time.
warnings : list of str
    Cautions in the order they arose.
capped : bool
    The grid stopped at its length bound while the curve was positive.
)";

// Display text for help and stubs; the None and 2.0 defaults restate those in the module's
// registration.
inline constexpr const char* fit_sig =
    "def fit_yelmund(times: collections.abc.Iterable[float], ns: collections.abc.Iterable[float], n0: float | None "
    "= None, step: float = 2.0, target_time: float | None = None) -> quorvel.estimate.yelmund.YelmundResult";
// At t = 0 the fitted curve equals its constant c, so the refusal of a non-positive count at 0 is
// a condition on c. Without n0, survivors 50, 47 and 40 give a fleet size of 50.
inline constexpr const char* fit = R"(Quadratic fit of a fleet survivor table and the mean life by three integration methods.

Parameters
----------
times : iterable of float
    Survey times in hours.
ns : iterable of float
    Survivors at each time (same length).
n0 : float, optional
    Fleet size; the largest survivor count when absent.
step : float, optional
    Integration step in hours (default 2.0).
target_time : float, optional
    Age at which the reliability is reported.

Returns
-------
YelmundResult

Raises
------
ValueError
    Too few points, unequal lengths, non-finite values, a step not above 0,
    a fitted count at 0 that is not positive, or a grid longer than
    1,000,000 points.
)";

}  // namespace yelmund_docs
