// Signatures and reference docstrings of quorvel.estimate.lindhove's public
// names, kept apart from the binding code they describe.
#pragma once

namespace lindhove_docs {

// Supplies the text that Python users see for the fit class, its two methods and the two public
// functions. The binding code passes each signature string through nb::sig and each docstring
// beside it, while the class text is set as __doc__ after the class is defined. Nothing ties these
// strings to the C++ declarations, so a change of argument name, order or default in NB_MODULE has
// to be repeated here by hand. The macro below is pasted into the signatures by joining adjacent
// literals, and it is undefined at the end so that it does not reach files that include this one.
#define QV_REALS "collections.abc.Iterable[float]"

inline constexpr const char* fit_class = R"(Three-parameter Weibull fit, with the two-parameter fit it was tested against.

Times are in the caller's unit (hours throughout the system).

Parameters
----------
model : Durnop
    The reported model: the very object ``model3`` when ``ff_confirmed``,
    else the very object ``model2``.
model3 : Durnop
    The three-parameter model, kind "lindhove" (params beta, eta, gamma;
    ``ci`` holds the shape and scale bounds of the shifted fit).
model2 : Durnop
    The two-parameter Weibull fit of the unshifted times.
gamma : float
    Location (failure-free life) estimate, 0 <= gamma <= 0.999 * smallest time.
ci_gamma : tuple of float
    Profile-likelihood interval of the location at the fit's level, or
    (0.0, smallest time) when it could not be found.
beta, eta : float
    Shape and scale of the three-parameter model.
lr_stat : float
    Likelihood-ratio statistic 2 (ln L3 - ln L2).
lr_p : float
    Its p-value (chi-square with one degree of freedom).
ff_confirmed : bool
    The failure-free life is confirmed: lr_p < 1 - level and not boundary.
boundary : bool
    The location ran up against the smallest time (above 0.98 of it).
gamma_rr, r_rr, r_rr0, beta_rr, eta_rr : float or None
    Rank-regression location (the shift with the straightest Weibull plot),
    the plot correlation there and without shift, and the rank-regression
    shape and scale of the shifted times.
ci_level : float
    Two-sided confidence level of every bound.
se_beta, se_eta, cov_be : float
    Standard errors and covariance of the reported model's shape and scale,
    conditional on its location (NaN, NaN, 0.0 when unavailable).
warnings : list of str
    Cautions in the order they arose.
)";

// The bound function takes plain handles, so the float types a reader sees come from this string
// alone.
inline constexpr const char* b_life_sig = "def b_life(self, q: float) -> float";
// The refusal of q described here is raised by the model's own b_life, to which the binding only
// forwards. The range differs from that of b_life_ci, which also accepts q = 0.
inline constexpr const char* b_life = R"(B-life of the reported model: the age by which the fraction q has failed.

Parameters
----------
q : float
    Failed fraction, strictly between 0 and 1 (0.10 for B10).

Returns
-------
float
    The age in hours (the location included for a three-parameter model).

Raises
------
ValueError
    q is not strictly between 0 and 1.
)";

inline constexpr const char* b_life_ci_sig = "def b_life_ci(self, q: float) -> tuple[float, float]";
// Working on the logarithm of the shifted quantile keeps the lower bound above the location. With
// location 100, shifted quantile 50 and a factor of 1.2 from the standard error, the bounds are
// 100 + 50 / 1.2 = 141.7 and 100 + 50 * 1.2 = 160, not symmetric about 150.
inline constexpr const char* b_life_ci = R"(Confidence bounds on the reported model's B-life at failed fraction q.

Delta method on the log scale of the shifted quantile, conditional on the
reported location (its own uncertainty is not included), at ``ci_level``.

Parameters
----------
q : float
    Failed fraction, at least 0 and below 1.

Returns
-------
tuple of float
    (lower, upper) in hours; the point value twice when the standard
    errors are unavailable.

Raises
------
ValueError
    q is below 0, 1 or above, or NaN.
)";

// QV_REALS must remain a macro that expands to a literal, because a constexpr pointer could not be
// joined to its neighbours. The defaults None and 0.95 repeat those given to m.def.
inline constexpr const char* fit_sig =
    "def fit_weibull_3p(failures: " QV_REALS ", censored: " QV_REALS
    " | None = None, ci: float = 0.95) -> quorvel.estimate.lindhove.LindhoveFit";
// The scaling works out like this: with a smallest time of 200 hours, a location of 50 hours is
// searched as 0.25. The same data in days has smallest time 8.33 and location 2.08, again 0.25, so
// one tolerance suits both.
inline constexpr const char* fit = R"(Three-parameter Weibull fit by the profile likelihood of the location.

For each trial location g below the smallest time, the two-parameter fit of
the shifted times (``fit_weibull_2p`` of this module, so a replacement
assigned to it is used) scores g; a bounded search finds the best location.
The searches (the location, the ends of its interval, the rank-regression
location) run on the location in units of the smallest time, so their
tolerances give the same answer in any time unit. A location inside the
interval is then checked on the exact derivatives of the three-parameter
likelihood and, where it is short of the maximum, polished by Newton steps.
A likelihood-ratio test of location 0 against the free location decides
which model is reported. Answers Ctrl-C.

Parameters
----------
failures : iterable of float
    Failure times in hours; at least 3. Each item is read as float()
    reads it (numbers, or numeric text).
censored : iterable of float, optional
    Suspension times in hours, read the same way.
ci : float, optional
    Two-sided confidence level of every bound and of the test, strictly in
    (0, 1); default 0.95.

Returns
-------
LindhoveFit

Raises
------
ValueError
    Fewer than 3 failures, a time not finite or not above 0, a level
    outside (0, 1) (checked after the data), a refusal of a
    two-parameter fit during the search; a text that is not a number.
TypeError
    An item that is not a number, or a level that is not a number (raised
    after the checks of the times).
)";

// The default of 50 is also written in the m.def call, which is the one that takes effect; this
// string only displays it.
inline constexpr const char* contour_sig =
    "def contour_grid(fit: quorvel.estimate.lindhove.LindhoveFit, failures: " QV_REALS ", censored: " QV_REALS
    " | None = None, n: int = 50) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]";
// The row index follows the scale although the shapes are returned first: vals[2, 3] belongs to
// es[2] and bs[3]. That is the layout as_array_2d writes, and the one contour plots expect with
// shape on the horizontal axis. The limit of 1000 is spelled out here while the code tests
// kMaxContourPoints, so the two have to change together.
inline constexpr const char* contour = R"(Likelihood-ratio grid of shape and scale at the fitted location.

Deviance 2 (ln L_hat - ln L(beta, eta)) of the two-parameter likelihood of
the times shifted by the fit's location, over a grid spanning the shape and
scale bounds of ``fit.model3`` (always the three-parameter model).

Parameters
----------
fit : LindhoveFit
    A fit made by ``fit_weibull_3p``.
failures : iterable of float
    The failure times of that fit, hours.
censored : iterable of float, optional
    Its suspension times, hours.
n : int, optional
    Grid points per axis, 1 to 1000 (default 50).

Returns
-------
tuple of numpy.ndarray
    (bs, es, vals): n increasing shapes, n increasing scales and the n x n
    deviances, row j for es[j] and column i for bs[i].

Raises
------
ValueError
    n is not from 1 to 1000; a time given as text that is not a number.
TypeError
    A time that is not a number.
)";

#undef QV_REALS

}  // namespace lindhove_docs
