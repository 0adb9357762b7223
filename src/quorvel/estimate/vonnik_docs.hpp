// Signatures and reference docstrings of quorvel.estimate.vonnik's names,
// kept apart from the binding code they describe.
#pragma once

namespace vonnik_docs {

// A macro rather than a constant, because the preprocessor joins adjacent string literals into
// one; a const char* variable could not be spliced into the signatures below. It ignores the
// namespace and stays defined in every file that includes this header.
#define QV_REALS "collections.abc.Iterable[float]"
// The text carries its own default, so each parameter written after it in a signature needs a
// default too, or the def line is not valid Python. The None must agree with the default set where
// the function is bound.
#define QV_OPT_REALS "collections.abc.Iterable[float] | None = None"

// ---- records ----
inline constexpr const char* level = R"(One tested stress level of a life-stress fit.

Attributes
----------
stress : float
    The level's stress as the caller gave it (degrees Celsius for a fit on
    the kelvin scale).
stress_fit : float
    The same stress on the scale the line was fitted on.
n_fail : int
    Exact failures at this stress.
n_cens : int
    Suspensions at this stress (0 when the data have none).
eta_model : float or None
    The model's life at this stress: exp of the location for the log-time
    families, the location itself (hours) for sev, normal and logistic
    (None where that location lies below 0).
points : list of (float, float)
    Median-rank plot points (time, F) of the level's failures, filled when
    the level holds at least two failures.
n_int : int
    Interval records at this stress.
)";

// The covariance is held for ln shape, so the delta method multiplies by the shape: with shape 2
// and variance 0.01 of ln shape, the error of ln shape is 0.1 and se_shape is 0.2. For ea_ev, a
// slope b of 8000 K times about 8.617e-5 eV/K gives 0.689 eV.
inline constexpr const char* result = R"(Result of a life-stress fit and its answers at the use stress.

Attributes
----------
model, dist : str
    The life-stress model and the life distribution.
kelvin : bool
    True when the fit ran on the kelvin scale (an Arrhenius or Eyring fit of
    temperatures in degrees Celsius).
a, b : float
    Intercept and slope of the life-stress line l(S) = a + b x(S).
shape : float
    The common shape: Weibull beta, or the scale of the other families;
    exactly 1.0 for "exponential".
se_a, se_b, se_shape : float
    Standard errors (se_shape by the delta method; 0.0 for "exponential").
loglik : float
    The maximised log-likelihood (densities of the times themselves).
ea_ev : float or None
    Activation energy b * K_BOLTZ_EV in eV (Arrhenius on the kelvin scale,
    log-time families), else None.
levels : list of VonnikLevel
    The tested stress levels, ascending.
use_stress, use_stress_fit, mission, ci : float
    The use stress as given and on the fit scale, the mission time in
    hours, the two-sided confidence level.
eta_use, b10, b10_lo, b10_hi, b50, mttf : float or None
    Life at use, B10 with its delta-method bounds, median life, mean life;
    None where a raw-time family puts the figure below age 0 (a caution
    in warnings gives the law's mass below 0).
r_mission : float
    Reliability at the mission time.
use_ladder : list of (p, t_p, lower, upper)
    Nine use-level quantiles with bounds for p = 0.01 ... 0.99 (None below
    age 0, as above).
af_rows : list of (stress, factor)
    Acceleration factor of each level (life at use over life at the
    level); empty for the raw-time families.
warnings : list of str
    Cautions of the fit.
cov : numpy.ndarray or None
    3 x 3 covariance of (a, b, ln shape).
)";

// Each statistic is twice the drop in log-likelihood from the wider model to the narrower one.
// With three levels, ll_free = -100.0 and ll_common = -101.5 give lr_shape = 3.0 on 2 degrees of
// freedom, so p_shape = exp(-1.5) = 0.223. Read skipped first: the figures mean something only
// when it is empty.
inline constexpr const char* shape_test = R"(Nested likelihood-ratio verdicts of the common-shape test.

Attributes
----------
level_shapes : list of (float, float or None, float or None)
    (stress, free shape, maximised log-likelihood) per failure stress.
ll_free, ll_common, ll_line : float
    Log-likelihoods with free shapes, with one common shape and free
    scales, and of the fitted life-stress line.
shape_common : float
    The common shape of the middle model.
lr_shape, p_shape : float
    Statistic and chi-square p-value of a common shape against free shapes.
lr_line, p_line : float
    Statistic and chi-square p-value of the line against free scales.
skipped : str
    Empty when the test ran, else the reason it did not.
)";

// The exact fraction is kept beside the whole units because units seldom divide evenly: 4:2:1 over
// 20 units is 11.43, 5.71 and 2.86. Code that ranks rows must handle a se_lnb10 of None, and must
// not compare the value of a log-time family with that of a raw-time one, since the second is in
// hours.
inline constexpr const char* design_row = R"(One candidate allocation of an accelerated test.

Attributes
----------
label : str
    The plan's name.
fractions : list of (float, float, int)
    (design stress on the fit scale, exact fraction, displayed whole units)
    per stress, ascending.
se_lnb10 : float or None
    Predicted standard error of ln B10 at use (of B10 in hours for the
    raw-time families); None when the plan cannot estimate it.
exp_failures : float
    Expected failures during the test.
cost : float
    Units times the unit cost plus expected unit-hours times the hourly cost.
best : bool
    True on the plan with the smallest standard error.
)";

// ---- the likelihood routines ----
inline constexpr const char* transform_sig =
    "def _transform(model: str, s_fit: " QV_REALS ") -> numpy.typing.NDArray[numpy.float64]";
// At S = 400 "arrhenius" gives 0.0025, at S = 100 "power" gives -4.605 and "linear" gives 100.
// With the first three models a positive slope b makes life fall as stress rises; with "linear"
// that takes a negative slope. The extra ln S of "eyring" is not part of x(S), so code that
// rebuilds a location from x(S) alone must subtract it.
inline constexpr const char* transform = R"(The life-stress variable x(S) of each stress.

Parameters
----------
model : str
    "arrhenius" and "eyring" (1/S), "power" (-ln S) or "linear" (S).
s_fit : iterable of float
    Stresses on the fit scale.

Returns
-------
numpy.ndarray
    x(S), element by element.

Raises
------
ValueError
    An unknown model name.
)";

// A whole Python def line, the form that nb::sig takes, as fit_vonnik's binding shows. It replaces
// the signature nanobind would derive and changes nothing about how arguments are read, so a
// renamed parameter or a new default has to be edited both here and in the binding.
inline constexpr const char* log_eta_sig =
    "def _log_eta(model: str, a: float, b: float, s_fit: " QV_REALS ") -> numpy.typing.NDArray[numpy.float64]";
// With a = -10, b = 8000 and S = 400, "arrhenius" gives -10 + 20 = 10, a life of exp(10) = 22026
// hours for a log-time family. "eyring" gives 10 - 5.99 = 4.01, or 55.07 hours, which is the first
// life divided by S.
inline constexpr const char* log_eta = R"(The location a + b x(S) of the life distribution at each stress.

For "eyring" ln S is subtracted as well. The location is ln eta for the
log-time families and a time for sev, normal and logistic.

Parameters
----------
model : str
    One of MODELS.
a, b : float
    Intercept and slope of the line.
s_fit : iterable of float
    Stresses on the fit scale.

Returns
-------
numpy.ndarray
    The locations.

Raises
------
ValueError
    An unknown model name.
)";

// Neither a model nor a stress is passed: le_i must already hold locations, as _log_eta returns
// them, and not lives. For a log-time family that means ln eta.
inline constexpr const char* interval_ll_sig =
    "def _interval_ll(dist: str, shape: float, lo: " QV_REALS ", hi: " QV_REALS ", le_i: " QV_REALS
    ") -> float";
// For "weibull" with shape 1 and location 0 (eta = 1), the interval (1, 2] has probability exp(-1)
// - exp(-2) = 0.2325 and adds -1.459. The floor is about -690.8, so an interval without
// probability costs a finite amount in the floored forms, while one -inf makes the whole sum -inf.
// Broadcasting lets a single location serve all intervals, but lengths 2 and 3 are refused.
inline constexpr const char* interval_ll = R"(Sum over intervals (lo, hi] of ln[F(hi) - F(lo)].

Parameters
----------
dist : str
    The family; names outside DISTS take the logistic form.
shape : float
    The common shape.
lo, hi, le_i : iterable of float
    Interval starts, ends and locations (lengths broadcast as numpy does).

Returns
-------
float
    The sum; the cumulative-hazard form may give -inf, the others are
    floored at ln 1e-300 per interval.

Raises
------
ValueError
    Lengths that do not broadcast.
)";

// Only the interval lists have defaults; a caller without suspensions passes empty lists for t_c
// and s_c.
inline constexpr const char* neg_loglik_sig =
    "def _neg_loglik(theta: collections.abc.Iterable[float], model: str, dist: str, t_f: " QV_REALS
    ", s_f: " QV_REALS ", t_c: " QV_REALS ", s_c: " QV_REALS ", t_il: " QV_OPT_REALS ", t_ih: " QV_OPT_REALS
    ", s_i: " QV_OPT_REALS ") -> float";
// A failure adds ln f(t), a suspension ln[1 - F(t)] and an interval the term of _interval_ll. With
// theta = (ln 100, 0, 0) the life is 100 and the shape exp(0) = 1: a failure at 50 adds -4.605 -
// 0.5, a suspension at 100 adds -1, and the result is 6.105. An exponential model therefore needs
// 0 as its third component. That component overflows just above 709.78.
inline constexpr const char* neg_loglik = R"(Minus the combined log-likelihood of failures, suspensions and intervals.

Parameters
----------
theta : iterable of float
    (a, b, ln shape).
model : str
    One of MODELS.
dist : str
    The family ("exponential" is scored as "weibull" with the given shape).
t_f, s_f : iterable of float
    Failure times (hours) and their stresses on the fit scale.
t_c, s_c : iterable of float
    Suspension times and their stresses.
t_il, t_ih, s_i : iterable of float, optional
    Interval starts, ends and stresses.

Returns
-------
float
    Minus the log-likelihood, as computed (no penalty for non-finite values).

Raises
------
ValueError
    theta not of three values, an unknown model, lengths that do not
    broadcast.
OverflowError
    exp of the third component beyond the double range.
)";

// Each entry divides a combination of four values of fun by 4 h_i h_j. At the default rel and
// steps of 0.0001 the divisor is 4e-8, so rounding noise in fun is magnified about 25 million
// times. A smaller rel raises that noise as 1/rel squared, a larger one raises the truncation
// error.
inline constexpr const char* hessian_sig =
    "def _hessian(fun: collections.abc.Callable[[numpy.typing.NDArray[numpy.float64]], float], "
    "x: " QV_REALS ", rel: float = 0.0001) -> numpy.typing.NDArray[numpy.float64]";
// The floor of 1 keeps the step from vanishing near zero: x_k = 5 is moved by 0.0005, but x_k =
// 0.01 by 0.0001, which is one percent of its value. Symmetry leaves n(n + 1)/2 entries to compute
// at four calls each, so three parameters take 6 x 4 = 24 calls.
inline constexpr const char* hessian = R"(Four-point central-difference Hessian with steps rel * max(|x_k|, 1).

Parameters
----------
fun : callable
    Takes a float64 array of n values and returns a real.
x : iterable of float
    The point.
rel : float, optional
    The relative step; default 0.0001.

Returns
-------
numpy.ndarray
    The symmetric n x n matrix (fun called 2n(n + 1) times).

Raises
------
Exception
    Whatever fun raises.
)";

// ---- the fit ----
inline constexpr const char* fit_vonnik_sig =
    "def fit_vonnik(failures: " QV_REALS ", fail_stress: " QV_REALS ", censored: " QV_OPT_REALS
    ", cens_stress: " QV_OPT_REALS ", int_lo: " QV_OPT_REALS ", int_hi: " QV_OPT_REALS
    ", int_stress: " QV_OPT_REALS ", model: str = 'arrhenius', dist: str = 'weibull', kelvin: bool = True, "
    "use_stress: float = 0.0, mission: float = 0.0, ci: float = 0.95) -> VonnikResult";
// Centring matters because raw Arrhenius values hardly vary: 80 and 120 degrees Celsius give x =
// 0.002832 and 0.002544, so a and b would be almost perfectly correlated and differ in size by
// orders of magnitude. Tied failures are refused for a similar reason of shape: times 100, 100 at
// one stress and 50, 50 at another lie exactly on a line, and the density there grows without
// bound as the scatter shrinks. An interval with hi = +inf counts as a suspension at lo, and one
// with lo = 0 contributes F(hi).
inline constexpr const char* fit_vonnik = R"(Fit one life-stress relationship with one common shape to an accelerated test.

Failures, suspensions and inspection intervals at several stress levels are
fitted together by maximum likelihood (Nelder-Mead from per-level Weibull
starting values, at most two restarts), then answered at the use stress.
The search runs on canonical coordinates (times divided by the middle
failure time, the life-stress variable x(S) centred and divided by its
spread over the units), so that its tolerances mean the same in any unit
of time or stress, and its absolute tolerances are kept at least four
units of the rounding of the log-likelihood and of the estimates. The
point it returns is checked: a numeric gradient and Hessian whose steps
follow the curvature confirm a maximum (Newton steps go on from a point
that is not one), and the covariance is the inverse of that observed
information. A raw-time Arrhenius or Eyring fit whose levels give fewer
than two Weibull starting points starts from the line through the
per-stress median times; a raw-time fit with no starting point at all
starts from a flat line at the middle time.

The raw-time families (sev, normal, logistic) are not cut at age 0: at
the use stress their law can put mass below 0. A use-level life figure
below 0 (eta_use, B10 and its bounds, B50, the mean life, a ladder
quantile or bound, a level's eta_model) is no life and is given as None;
a caution gives the mass below age 0 wherever a figure is withheld or the
mass is at least 0.001, and says so when the fitted line lengthens life
as the stress rises. The Eyring law is one of log life: it is fitted with
the log-time families only, and refused with a raw-time family, whose
location is a time, so that no fitted law depends on the unit of time.

Parameters
----------
failures, fail_stress : iterable of float
    Exact failure times (hours) and the stress of each.
censored, cens_stress : iterable of float, optional
    Suspension times and their stresses.
int_lo, int_hi, int_stress : iterable of float, optional
    Inspection intervals (lo, hi] in which a unit was found failed (lo = 0:
    before the first inspection; hi = +inf: still working at lo) and their
    stresses.
model : str, optional
    "arrhenius" (default), "power", "eyring" (log-time families only) or
    "linear".
dist : str, optional
    "weibull" (default), "lognormal", "exponential", "loglogistic", "sev",
    "normal" or "logistic".
kelvin : bool, optional
    Stresses are temperatures in degrees Celsius that Arrhenius and Eyring
    fits turn into kelvin (default True); True or False only.
use_stress : float
    The use stress, in the units of the test stresses; must be given.
mission : float
    Mission time in hours for the mission reliability; must be given.
ci : float, optional
    Two-sided confidence level, above 0.5 and below 0.999 (default 0.95).

Returns
-------
VonnikResult
    The fitted line, shape, standard errors, covariance, log-likelihood,
    activation energy, level table and use-level answers with cautions.

Raises
------
ValueError
    A refusal of the input (unknown model or family, "eyring" with sev,
    normal or logistic, level, list lengths,
    times or stresses not finite or not above 0, too few failures or
    stresses, failure times tied at every stress on one life-stress line,
    which leave the likelihood without a maximum, no suspension or interval
    contradicting that line), a search that does not converge or that
    reaches a shape beyond the double range, and a point where no maximum
    with a positive definite information matrix is found (its standard
    errors would be unknown); a life at the use stress beyond the largest
    double or below the smallest in this time unit (a line extrapolated
    over hundreds of orders of magnitude of stress); a text item that
    spells no number.
TypeError
    A list that is not a sequence of numbers, or an item that is no real
    number (named by its index), a kelvin that is not True or False.
KeyboardInterrupt
    Ctrl-C during the fit.
)";

// ---- diagnostics ----
inline constexpr const char* common_shape_test_sig =
    "def common_shape_test(res: VonnikResult, failures: " QV_REALS ", fail_stress: " QV_REALS
    ", censored: " QV_OPT_REALS ", cens_stress: " QV_OPT_REALS ") -> ShapeTest";
// The degrees of freedom are differences in parameter count. Four levels have 8 parameters with
// free shapes, 5 with one common shape and 3 for the line, hence 3 and 2. With two levels a line
// passes through both scales, the second difference is 0, and the lower bound of 1 keeps the
// chi-square defined. The lists must be those of the fit, because res.loglik is compared with
// likelihoods computed from them.
inline constexpr const char* common_shape_test = R"(Test free shapes against one common shape against the fitted line.

Each failure stress with at least two failures is fitted alone by the
two-parameter Weibull or lognormal fitter; a common-shape model with one
scale per level follows; the statistics are referred to chi-square with
k - 1 and k - 2 degrees of freedom (at least 1).

Parameters
----------
res : VonnikResult
    The fit (its dist, shape, ci and loglik are read).
failures, fail_stress : iterable of float
    The failure times and stresses the fit was made from.
censored, cens_stress : iterable of float, optional
    The suspension times and stresses.

Returns
-------
ShapeTest
    The verdicts, or a record with its reason in ``skipped`` for the
    families other than weibull and lognormal and for fewer than two levels.

Raises
------
ValueError
    Lists of unequal length; a per-level fit's refusal; a text item that
    spells no number.
TypeError
    A list that is not a sequence of numbers, or an item that is no real
    number (named by its index).
KeyboardInterrupt
    Ctrl-C.
)";

// The values are typed as Any because the dict mixes numbers with the text of ea_warning.
inline constexpr const char* honesty_metrics_sig =
    "def honesty_metrics(res: VonnikResult) -> dict[str, typing.Any]";
// A factor of 250 at the lowest stress gives log10(250) = 2.4 decades of extrapolation. A factor
// of 0.5, where life at use is shorter than in the test, would give -0.3 and is reported as 0.
inline constexpr const char* honesty_metrics = R"(How far the use-level answer is extrapolated, and the activation-energy check.

Parameters
----------
res : VonnikResult
    The fit (its af_rows and ea_ev are read).

Returns
-------
dict
    "af_lowest" (factor at the lowest stress), "lowest_stress", "decades"
    (log10 of the factor, at least 0) and "ea_warning" (a caution when the
    activation energy lies outside EV_WINDOW, else "").

Raises
------
ValueError
    No acceleration-factor rows (af_rows is empty, as in a fit of a
    raw-time family).
)";

// failures keeps its place although it is not read, so the same four lists can be passed in the
// same order as to common_shape_test. Removing it would shift the positional arguments after it.
inline constexpr const char* vonnik_trust_sig =
    "def vonnik_trust(res: VonnikResult, failures: " QV_REALS ", fail_stress: " QV_REALS ", censored: " QV_OPT_REALS
    ", cens_stress: " QV_OPT_REALS ", m: int = 50, seed: int = 11) -> dict[str, typing.Any]";
// Three failures at one stress with suspensions there at 500 and 800 hours lead to three simulated
// units, each censored at 800; the suspended units add no draws. Test "ok" before reading "lo",
// "hi" or "inside", which are absent when it is false. "n" can be below m, as refits that fail are
// not counted, and "inside" has three states, so None must not be taken for False.
inline constexpr const char* vonnik_trust = R"(Seeded refit check of the use-level B10 of a life-stress fit.

m data sets are drawn from the fitted model with the observed layout (one
unit per failure stress, censored at the longest suspension seen at its
stress) and refitted; the spread of the refitted B10 values is compared
with the fit's own B10.

Parameters
----------
res : VonnikResult
    The fit under test.
failures : iterable of float
    Accepted and not read.
fail_stress : iterable of float
    One stress per observed failure, in the caller's units.
censored, cens_stress : iterable of float, optional
    The observed suspension times and stresses.
m : int, optional
    Number of simulated data sets (default 50, at most 100000).
seed : int, optional
    Seed of numpy's default_rng (default 11), at or above 0.

Returns
-------
dict
    "ok" and "n" (refits that succeeded); with "ok" true also "lo" and "hi"
    (5th and 95th percentiles of the refitted B10) and "inside" (None when
    the fit's own B10 is None, below age 0).

Raises
------
ValueError
    m above 100000; a negative seed; an unknown model in the record; a
    negative shape in a record of the Weibull or exponential family; a
    text item that spells no number.
TypeError
    m or the seed not an integer; a list that is not a sequence of
    numbers, or an item that is no real number (named by its index).
OverflowError
    A simulated life beyond the double range (the record's line puts lives
    past 1.8e308 hours).
KeyboardInterrupt
    Ctrl-C, answered within a refit as well as between refits.
)";

// The intercept is not a parameter because it cancels in l(s_use) - l(s_test).
inline constexpr const char* acceleration_factor_sig =
    "def acceleration_factor(model: str, b: float, s_use: float, s_test: float) -> float";
// For "arrhenius" with b = 8000, use at 300 K and test at 400 K, the exponent is 8000 x (1/300 -
// 1/400) = 6.667 and the factor about 786. "eyring" multiplies that by 400/300, giving about 1048.
// For "power" the factor is (s_test / s_use) to the power b, so 10 against 20 with b = 3 gives 8.
// Exponents above about 709.78 raise, while very negative ones quietly give 0.0.
inline constexpr const char* acceleration_factor = R"(Closed-form acceleration factor between a use and a test stress.

Parameters
----------
model : str
    One of MODELS.
b : float
    Slope of the life-stress line.
s_use, s_test : float
    Use and test stress on the fit scale (kelvin for a kelvin fit): finite,
    and above 0 for "arrhenius", "eyring" and "power", whose transforms
    (1/S, ln S) are undefined elsewhere; any finite stress for "linear".

Returns
-------
float
    e raised to l(s_use) - l(s_test): life at use over life at the test
    stress (0.0 where it lies below the double range).

Raises
------
ValueError
    An unknown model, a slope that is not finite, a stress that is not
    finite, or not above 0 for a model other than "linear".
OverflowError
    A factor beyond the double range.
)";

// ---- planning ----
inline constexpr const char* unit_info_sig =
    "def _unit_info_and_time(model: str, dist: str, a: float, b: float, shape: float, stress_fit: float, "
    "tau: float, rng: numpy.random.Generator) -> tuple[numpy.typing.NDArray[numpy.float64], float, float]";
// Lives of 50, 120 and 300 hours with tau = 100 run for 50, 100 and 100, a mean of 83.3 with one
// third failed. One stress cannot tell a from b, so a single matrix is singular apart from noise,
// and matrices of at least two stresses must be added before inverting. The generator moves on
// with each call, so the order of calls affects the numbers.
inline constexpr const char* unit_info = R"(Per-unit information, run time and failed fraction at one design stress.

4000 lives are drawn from rng in one batch, the test is stopped at tau, and
the Hessian of the simulated test's negative log-likelihood at
(a, b, ln shape) is divided by 4000.

Parameters
----------
model, dist : str
    The life-stress model and the family.
a, b, shape : float
    The model's values.
stress_fit : float
    The stress on the fit scale.
tau : float
    Test duration in hours.
rng : numpy.random.Generator
    Advanced by one batch of 4000 draws.

Returns
-------
tuple
    (3 x 3 information per unit, mean time on test, failed fraction).

Raises
------
ValueError
    An unknown model; a shape not above 0.
)";

// The second value is a percentage, not a fraction: 0.62 means 0.62 percent.
inline constexpr const char* taxis_sig = "def taxis_design_pzero(res: VonnikResult) -> tuple[float, float]";
// The harshest stress is found by location, not by the size of the stress, so it is right for
// lines of either direction. For "normal" with "linear", a = 500, b = -4 and shape 40, the level
// at 100 has location 100; age 0 lies 2.5 scales below it, which gives 0.62 percent.
inline constexpr const char* taxis = R"(Percentage of life below zero at the harshest design stress.

Parameters
----------
res : VonnikResult
    A fit of a raw-time family (its levels, model, a, b, shape and dist
    are read).

Returns
-------
tuple of float
    (design stress on the fit scale with the smallest location, percent).

Raises
------
ValueError
    An unknown model; a record without levels; a shape not finite or not
    above 0.
TypeError
    levels that is not a sequence of VonnikLevel records.
ZeroDivisionError
    A zero design stress.
)";

// The points may be given in either order: swapping them changes the sign of both differences in
// the slope, which leaves the line as it was.
inline constexpr const char* planning_values_sig =
    "def planning_values_from_points(model: str, s1: float, eta1: float, s2: float, eta2: float, "
    "kelvin: bool = True) -> tuple[float, float]";
// For a log-time family the line has to meet ln eta at both points. In a "linear" model, 1000
// hours at 10 and 100 hours at 20 give b = (4.605 - 6.908) / 10 = -0.2303 and a = 6.908 + 2.303 =
// 9.210. Equal stresses would divide by zero, hence the refusal.
inline constexpr const char* planning_values = R"(Intercept and slope of the life-stress line through two planning points.

Parameters
----------
model : str
    One of MODELS.
s1, s2 : float
    Two different stresses on the caller's scale.
eta1, eta2 : float
    Characteristic lives (hours) at those stresses.
kelvin : bool, optional
    Arrhenius and Eyring stresses are degrees Celsius (default True).

Returns
-------
tuple of float
    (a, b).

Raises
------
ValueError
    A life not finite or not above 0, equal stresses, an unknown model, a
    stress not above 0 on the fit scale.
)";

// a and b belong to one model and one scale. Values from planning_values_from_points must be used
// here with the same model and kelvin flag, since 25 degrees Celsius enters the line as 298.15 in
// one case and as 25 in the other.
inline constexpr const char* plan_sig =
    "def plan_vonnik_design(model: str, dist: str, a: float, b: float, shape: float, s_lo: float, s_hi: float, "
    "use_stress: float, n_units: int, tau: float, c_unit: float = 0.0, c_hour: float = 0.0, kelvin: bool = True, "
    "seed: int = 5) -> list[DesignRow]";
// The target is a point on the fitted law: for "weibull", ln B10 = l(S_use) + ln(-ln 0.9) / shape,
// so shape 2 puts B10 at 0.325 of the characteristic life. All three parameters therefore feed its
// error. Information adds up over units, so four times the units at the same fractions halve the
// standard error.
inline constexpr const char* plan = R"(Compare test allocations from planning values alone.

Parameters
----------
model : str
    One of MODELS.
dist : str
    "weibull" or "lognormal".
a, b, shape : float
    Planning line (finite) and shape (finite, above 0).
s_lo, s_hi : float
    Lowest and highest test stress (caller's scale).
use_stress : float
    Use stress (caller's scale).
n_units : int
    Number of test units, at least 6 and at most 10**12.
tau : float
    Test duration in hours, above 0; +inf runs the test until every unit
    fails.
c_unit, c_hour : float, optional
    Cost per unit and per unit-hour on test.
kelvin : bool, optional
    Arrhenius and Eyring stresses are degrees Celsius (default True).
seed : int, optional
    Seed of numpy's default_rng (default 5), at or above 0.

Returns
-------
list of DesignRow
    Equal split, grid-optimal two-level plan, 4:2:1 compromise. A plan
    whose simulated information gives no finite, positive variance (not
    positive definite, or not a number) has se_lnb10 None and is never
    best.

Raises
------
ValueError
    Unknown model, a family other than weibull or lognormal, a shape not
    finite or not above 0, a or b not finite, s_lo not below s_hi, a use
    stress not above 0, stresses not above 0 on the fit scale, fewer than 6
    (or not whole) units or more than 10**12, a duration not above 0, a
    negative seed.
TypeError
    A seed that is not an integer.
)";

// There is no kelvin flag, unlike in plan_vonnik_design, because the record already holds its
// stresses on the fit scale.
inline constexpr const char* design_sig =
    "def design_compare(res: VonnikResult, n_units: int, tau: float, c_unit: float = 0.0, c_hour: float = 0.0, "
    "seed: int = 5) -> list[DesignRow]";
// The three plans weigh the same simulated matrices, so their differences come from the allocation
// and not from separate random draws. As an example of the cost, 20 units at 5 each with a mean of
// 300 hours on test at 0.1 per hour come to 100 + 600 = 700.
inline constexpr const char* design = R"(Compare three allocations of test units by the predicted error of ln B10 at use.

The per-unit information at the lowest, middle and highest design stress is
simulated (4000 units each, one generator) and combined per allocation.

Parameters
----------
res : VonnikResult
    A fit or planning result (model, dist, a, b, shape, the levels'
    stress_fit and use_stress_fit are read).
n_units : int
    Number of test units, at least 6 and at most 10**12.
tau : float
    Test duration in hours, above 0; +inf runs the test until every unit
    fails.
c_unit, c_hour : float, optional
    Cost per unit and per unit-hour on test.
seed : int, optional
    Seed of numpy's default_rng (default 5), at or above 0.

Returns
-------
list of DesignRow
    Equal split, grid-optimal two-level plan, 4:2:1 compromise; the one
    with the smallest standard error is flagged best. A plan whose
    simulated information gives no finite, positive variance has se_lnb10
    None and is never best.

Raises
------
ValueError
    Fewer than 6 (or not whole) units or more than 10**12, a duration not
    above 0, a record without levels, level stresses not above 0, a shape
    not finite or not above 0, a or b not finite, an unknown model, a
    negative seed.
TypeError
    A seed that is not an integer; levels that is not a sequence of
    VonnikLevel records.
)";

}  // namespace vonnik_docs
