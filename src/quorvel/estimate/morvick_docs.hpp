// Signatures and reference docstrings of quorvel.estimate.morvick's public
// names, kept apart from the binding code they describe.
#pragma once

namespace morvick_docs {

// The two laws behind mean_life and the wear clock combine as in this example: with D = 10, nu =
// 0.5 and beta = 2, the mean path needs a wear clock of D/nu = 20, which is an age of 20^(1/2) =
// 4.47 hours. The age goes through the inverse power, so nu and sigma mean nothing without the
// beta they were fitted with. Because the methods read their fields at each call, a field changed
// by hand alters later answers, while stored ones such as t_star or r_ladder stay as they were.
inline constexpr const char* wiener_result = R"(Wiener-process degradation fit with its life law and planning answers.

The degradation X(t) = nu tau + sigma B(tau) drifts on the wear clock
tau = t^beta (B a standard Brownian motion, X(0) = 0), so readings may fall.
A unit fails when X first reaches d_threshold: on the wear clock its life is
inverse Gaussian with mean D/nu and shape D^2/sigma^2. The methods read nu,
sigma, d_threshold, beta, se_nu, se_sigma and ci_level at each call.

Attributes
----------
nu, sigma : float
    Drift and volatility per unit of wear clock.
ci_nu, ci_sigma : tuple of float
    (lower, upper) bounds at ci_level: normal for nu, chi-square for sigma.
se_nu, se_sigma : float
    Standard errors of nu and sigma.
n_units, n_increments, neg_increments : int
    Units, increments, and increments whose reading fell.
d_threshold : float
    Failure threshold D, as given.
mean_life : float
    (D/nu)^(1/beta), the age (hours) at which the mean path reaches D.
times : list of float
    The inspection times, hours.
paths : list of list
    The readings per unit as floats; a missed reading stays None.
unit_names : list of str
    One name per unit.
ci_level : float, default 0.95
    Confidence level of the intervals and of r_band.
t_star, t_star_lower, target_r : float or None, default None
    Age at which R falls to target_r, the same age on the one-sided lower
    bound of R, and the target asked for.
r_ladder : list of tuple, default a new empty list
    Rows (t, R(t), R_lower(t)) at 0.25 ... 1.5 times the mean life.
rul : WienerRul or None, default None
    Remaining life of one unit.
cost : WienerCost or None, default None
    Age-replacement cost optimum.
projections : list of WienerProjection, default a new empty list
    Each unit continued at its own average drift, ordered by crossing age.
schedule : WienerSchedule or None, default None
    Risk-controlled inspection schedule.
alarm : WienerAlarm or None, default None
    Alarm level for a maintenance lead time.
beta : float, default 1.0
    Power of the wear clock on which nu and sigma hold.
beta_hat, ci_beta, lr_stat, lr_p : float, tuple or None, default None
    The time-power trend test: estimated power, its interval, likelihood-ratio
    statistic (stored as computed) and p-value.
accelerated : bool, default False
    The trend test rejected the calendar clock at p < 0.05.
trend_msg : str or None, default None
    Why the trend test was skipped.
warnings : list of str, default a new empty list
    Cautions.
)";

// nanobind shows a signature text like this one but does not parse arguments by it, so the names
// and types here must be kept in step with the binding by hand.
inline constexpr const char* cdf_sig = "def cdf(self, t: float) -> float";
// The age is first carried to the wear clock and only then put into the law. With beta = 2 an age
// of 1e200 gives 1e400, which is past the double range, and the documented answer is then 1.0 and
// not a NaN. Ages at or below 0 have a limit of their own, since the process starts at level 0
// below the threshold and cannot have crossed yet.
inline constexpr const char* cdf = R"(Probability that a unit has reached the threshold by age t.

Parameters
----------
t : float
    Age, hours (any sign).

Returns
-------
float
    The inverse-Gaussian first-passage probability at t^beta; 0.0 for t <= 0.
    A wear clock t^beta beyond the double range gives 1.0, the law's cap.

Raises
------
TypeError
    When t or a field read is not a real number, or self is no WienerResult.
)";

// This takes the same argument as cdf, so any change to the meaning of t must be made in both
// signature texts.
inline constexpr const char* reliability_sig = "def reliability(self, t: float) -> float";
// Being formed as 1.0 - cdf(t), the result is exactly 1.0 once the failure probability drops below
// about 1e-16, the spacing of doubles near 1. A caller who needs small failure probabilities
// should read cdf, and r_band works from F for the same reason.
inline constexpr const char* reliability = R"(Probability that a unit has not reached the threshold by age t.

Parameters
----------
t : float
    Age, hours (any sign).

Returns
-------
float
    1.0 - cdf(t).

Raises
------
TypeError
    When t or a field read is not a real number, or self is no WienerResult.
)";

// The return type is a pair in both modes, so it does not tell the caller which mode was used;
// one_sided changes the meaning of the second entry.
inline constexpr const char* r_band_sig = "def r_band(self, t: float, one_sided: bool = False) -> tuple[float, float]";
// Working on the logit keeps both ends between 0 and 1. For example, R = 0.9 has logit 2.197; a
// standard error of 0.02 on R becomes 0.02 / (0.9 * 0.1) = 0.222 there, and with z = 1.645 the
// lower end is 2.197 - 0.366 = 1.832, which is R = 0.862. The step floor sigma^2 / D has the unit
// of a drift, so it holds up when nu is close to 0: with nu = 1e-9, sigma = 1 and D = 10 the step
// is 1e-12 instead of 1e-14. In one-sided mode the second entry is R itself, not an upper bound.
inline constexpr const char* r_band = R"(Confidence band of the reliability at age t.

Delta-method bounds on the logit scale from se_nu and se_sigma (taken as
independent), with the normal quantile of ci_level: the tables' values for
levels that round to 0.9, 0.95 and 0.99, the level's own quantile otherwise.
Where the failure probability F = 1 - R is below 1e-3 the logit ln R - ln F
and its standard error are formed from F itself (from ln F in log space where
F underflows), so the band runs on without a step towards R = 1. At t <= 0
and where R(t) is within 1e-12 of 0 both ends are R(t). The derivatives are
central differences over 1e-5 of nu and of sigma, the drift's step floored
at 1e-11 sigma^2 / D (the drift scale), so the band is the same in any unit
of readings and of time.

Parameters
----------
t : float
    Age, hours.
one_sided : bool, default False
    True for the one-sided lower bound (any value with a truth value).

Returns
-------
tuple of float
    (lower, upper) two-sided, or (lower, R(t)) one-sided.

Raises
------
TypeError
    When t or a field read is not a real number, self is no WienerResult,
    or one_sided has no truth value (an array of several entries).
)";

// On a wear clock with beta other than 1 the same remaining time costs more or less life depending
// on t0, because the clock runs over (t0 + u)^beta - t0^beta. With beta = 2, t0 = 3 and u = 1 that
// span is 16 - 9 = 7, against 1 for a new unit. The readings enter only through the margin: D = 10
// and x0 = 6 leave 4 to cross. To get an age from b10, median, b90 or next_inspection, add t0.
inline constexpr const char* wiener_rul = R"(Remaining life of one unit from its latest reading.

The law is Markov: the remaining life is the first passage of the margin
D - x0 by the fitted process started at the unit's age on the wear clock.
b10, median, b90, next_inspection and the ladder's first column are times
counted from t0.

Attributes
----------
x0 : float
    The unit's current reading.
t0 : float
    Its age, hours.
margin : float
    D - x0.
b10, median, b90 : float
    Remaining lives by which 10 %, 50 % and 90 % of such units have crossed D.
ladder : list of tuple
    Rows (u, F(u), 1 - F(u)) of the crossing probability within u.
name : str, default the "this unit" text
    Label of the unit.
exceeded : bool, default False
    The reading has already reached D.
next_inspection : float or None, default None
    Remaining time within which the crossing risk reaches insp_risk.
insp_risk : float or None, default None
    That risk budget.
)";

// The test against cf / MTTF is needed because a cost curve can fall all the way to its limit, and
// its least grid value would then be just the last age. With cp = cf the cost per cycle is the
// same whether the unit fails or is replaced, while the cycle grows longer with age, so waiting is
// cheapest. With cf = 1000 and an MTTF of 500 hours the limit is 2 per hour, and an optimum must
// beat it by more than 2e-7. Readers must expect None in the optimum fields while curve is filled.
inline constexpr const char* wiener_cost = R"(Minimum-cost age replacement on the inverse-Gaussian life.

The cycle-length integral runs from 1e-9 mean lives, and the optimum is
refined between the grid's neighbours of its least rate on the age in mean
lives (the minimiser's tolerance 1e-5 is of the life): the same in any unit
of time.

An optimum is given only where replacement pays: the least rate of the
grid lies before its last age and, with both integrals by adaptive
quadrature, below the run-to-failure rate cf / MTTF (the curve's limit)
by more than 1e-7 of it. Otherwise (cf at or below cp, or cf so little
above cp that the curve only falls toward its limit) the four optimum
fields are None, the curve stays, and a caution says so.

Attributes
----------
t_star, g_star : float or None
    Replacement age (hours) of least cost rate, and that rate; None where
    replacement does not pay.
t_star_cons, g_star_cons : float or None
    The grid age of least cost rate on the one-sided lower reliability
    bound, and its rate; None where replacement does not pay.
cp, cf : float
    Costs of a planned and of a failure replacement.
curve : tuple of list
    (ages, cost rates) on the 240-age grid from 0.05 to 2 mean lives.
g_at_target : float or None
    Cost rate at target_age.
target_age : float or None
    The result's time to the target reliability.
)";

// Since the risk is conditional on having survived to the previous look, reliability shrinks by
// the factor 1 - risk per gap: a risk of 0.1 gives 0.9, 0.81, 0.729 at the first three looks. With
// a target of 0.9 the first look already falls on the end age, which is why the root tolerance
// matters there. The row cap can end the table early: at a risk of 0.001, 40 looks only bring
// reliability down to about 0.96, so take the stopping age from end_age and not from the last row.
inline constexpr const char* wiener_schedule = R"(Risk-controlled inspection schedule.

Each gap carries the conditional first-passage risk `risk` (paths that cross
D and fall back before the next look included). The ages are solved in mean
lives; a look within the two roots' tolerance of the end age (a risk per
look of 1 - target puts one there) counts as at the end age.

Attributes
----------
risk : float
    Risk allowed per gap.
rows : list of tuple
    (inspection age, reliability there), ages ascending, at most 40 rows.
end_age : float
    Age at which the schedule stops.
)";

// A wider margin lowers the chance of crossing within the lead time, and the widest one available
// is D itself, for a unit starting at 0. An alarm level therefore exists only if fresh_risk is no
// more than 1 - conf: with conf = 0.95 a fresh_risk of 0.08 leaves none. With D = 10 and a margin
// of 3 the alarm reading is 7. A margin of 0.0 is a real answer and is false in a Python truth
// test, so compare it with None or read achievable.
inline constexpr const char* wiener_alarm = R"(Alarm level for a maintenance lead time.

A unit that reaches x_alarm still has the lead time before D with
probability conf. The margin is solved as a fraction of D, from 1e-9 D.

Attributes
----------
lead : float
    The lead time asked for, hours.
conf : float
    The confidence level of the fit.
x_alarm, margin : float or None
    The alarm reading and D - x_alarm; None when no level is achievable.
    D and 0.0 (with a caution in the fit's warnings) when even the smallest
    margin crosses with less than 1 - conf within the lead time.
fresh_risk : float
    Probability that a unit starting at 0 reaches D within the lead time.
achievable : bool
    Whether an alarm level exists.
)";

// The two decisions are independent of each other: a fleet can keep its drift and still change its
// volatility. A z_stat of 2.0, for instance, has a two-sided p-value of 0.0455 and sets
// drift_changed, while 1.9 gives 0.057 and does not. When clock_warning is set, neither flag
// should be used on its own, because a drift per hour and a drift per hour^1.5 are not the same
// quantity.
inline constexpr const char* wiener_comparison = R"(Comparison of two fleets' drifts and volatilities.

Attributes
----------
nu_a, nu_b, sigma_a, sigma_b : float
    Drift and volatility of fleets A and B.
z_stat, z_p : float
    Normal statistic of the drift difference and its two-sided p-value.
f_stat, f_p : float
    Ratio of the volatilities squared and its two-sided F p-value.
drift_changed, vol_changed : bool
    p-values below 0.05.
clock_warning : str or None
    Caution when the fleets use different wear clocks: their drifts then
    carry different units of time, and the tests change with that unit.
names_a, names_b : list of str, default new empty lists
    Unit names of each fleet.
)";

// The rate is the slope of the line from the origin to the last reading on the wear clock, and the
// crossing is found on that clock before being turned back into an age. With x_last = 6, t_last =
// 4 and beta = 0.5 the wear clock is 2 and the rate 3; D = 9 needs a wear clock of 3, which is age
// 9, leaving 5 hours. For a unit that already reached D, t_cross can lie before t_last, so
// remaining is set to 0.0 there instead of the negative difference.
inline constexpr const char* wiener_projection = R"(One unit continued at its own average drift.

Attributes
----------
name : str
    Unit name.
t_last, x_last : float
    Age of the unit's last reading and that reading.
rate : float
    x_last / t_last^beta (0.0 when t_last is 0).
t_cross : float or None
    Projected age of reaching D; the age of the first reading at or above D
    for a unit that already reached it; None without a drift toward D or
    beyond 20 mean lives.
remaining : float or None
    t_cross - t_last; 0.0 for a unit that already reached D.
)";

// Both arguments are whole results, since the test needs the standard errors and increment counts
// as well as nu and sigma.
inline constexpr const char* compare_fleets_sig =
    "def compare_fleets(res_a: WienerResult, res_b: WienerResult) -> WienerFleetComparison";
// Doubling the smaller tail makes the F test indifferent to which fleet is named first: tails of
// 0.7 and 0.3 give 0.6 either way round. The cap at 1 matters when both tails are near 0.5 and
// rounding could push the doubled value just above it. The checks on sigma and se_nu come from
// their use as divisors, where a 0 would give an infinite or undefined statistic.
inline constexpr const char* compare_fleets = R"(Test whether two fleets differ in mean drift and in volatility.

The drift difference is tested with its exact normal law, the volatilities by
the F ratio with n_increments - 1 degrees of freedom each (two-sided, the
smaller tail doubled and capped at 1); decisions at 0.05.

Parameters
----------
res_a, res_b : WienerResult
    The two fits.

Returns
-------
WienerFleetComparison
    Statistics, p-values, decisions, and a clock warning when the fleets'
    wear-clock powers differ.

Raises
------
ValueError
    When a result's volatility or drift standard error is not a finite
    number above 0 (a record made or changed by hand).
TypeError
    When a field read is not a number, unit_names is not iterable (named
    with its result), or res_a or res_b is no WienerResult (named).
)";

// The default factors begin with 1.0, the monitoring done so far, so the first row serves as the
// baseline for the others.
inline constexpr const char* monitoring_projection_sig =
    "def monitoring_projection(res: WienerResult, factors: collections.abc.Iterable[float] = (1.0, 1.5, 2.0, 3.0)) "
    "-> list[tuple[float, float | None]]";
// Standard errors shrink with the square root of the amount of data, so f = 4 halves them and f =
// 2 multiplies them by 0.707. The lower bound never lies above R, hence its crossing comes no
// later than t_star, and the extra 0.1 % on the bracket leaves room for a change of sign when the
// two nearly meet. A factor acts like f times the increments: at 0.95, 4 increments fall short of
// the 5.4 needed for a bound that starts near 1, while f = 1.5 counts as 6. A bool is refused
// because Python would otherwise take True as 1.
inline constexpr const char* monitoring_projection = R"(What further monitoring buys: the conservative time to target.

For each factor f of monitored wear-clock time, a copy of res with both
standard errors divided by sqrt(f) re-solves the age at which the one-sided
lower reliability bound falls to res.target_r, on [1e-9 m, 1.001 t_star]
(m the mean life; the root is found on the scale t / m with the root
finder's default tolerances, so it is the same in any unit of time). A
lower bound that does not start above the target gives None.

Parameters
----------
res : WienerResult
    A fit with a target reliability.
factors : iterable of float, default (1.0, 1.5, 2.0, 3.0)
    Factors of monitoring time, each above 0.

Returns
-------
list of tuple
    (f, age or None) per factor in the order given; an empty list when res
    has no target or no t_star.

Raises
------
ValueError
    When a factor is NaN, a bool or not above 0, or (the root finder's own
    error) when a bracket holds no root.
TypeError
    When res is no WienerResult (an object without a result's fields).
)";

// The adjacent literals are joined with nothing between them, so each piece must carry its own
// trailing space. The defaults are repeated as real values in register_fit; changing one here
// alone alters what help shows but not what a call does.
inline constexpr const char* fit_morvick_sig =
    "def fit_morvick(times: numpy.typing.ArrayLike, "
    "paths: numpy.typing.ArrayLike | collections.abc.Sequence[collections.abc.Sequence[float | None]], d_threshold: float, "
    "ci: float = 0.95, target_r: float | None = None, x0: float | None = None, t0: float | None = None, "
    "cp: float | None = None, cf: float | None = None, insp_risk: float | None = None, "
    "lead_time: float | None = None, rul_label: str | None = None, "
    "unit_names: collections.abc.Sequence[str] | None = None) -> WienerResult";
// Dividing by a power of two is exact in binary, short of underflow, which is why the scales are
// not the largest age or change themselves: a largest age of 1000 is divided by 1024 and its
// digits survive. The answers depend on one another in order. The trend test settles the clock
// first, because nu, sigma and everything solved from them hold only on that clock. The count of 2
// z^2 increments follows from z sqrt(2 / n) < 1; result_to_py uses the same limit to choose
// between its two cautions. Gates run in sequence, so input with several faults reports just the
// first.
inline constexpr const char* fit_morvick = R"(Fit a Wiener degradation process to a fleet's inspection readings.

Every unit starts at level 0 at age 0; readings may fall. Drift and
volatility are fitted in closed form on the calendar clock; a time-power
trend test (likelihood ratio over t^beta, beta in [0.2, 5]; the power the
bounded search returns is confirmed by the shared minimum check of the
profile, and polished to its maximum where it falls short) moves the fit to
the wear clock when p < 0.05 and the drift there is positive. Standard
errors and intervals follow, then the reliability ladder and the optional
answers whose inputs are given: time to target, remaining life, replacement
cost, inspection schedule, alarm level; finally one projection per unit.
The fit, the trend test and the answers' searches run on the data's own
scale (ages divided by the power of two above the largest age read,
readings by that above the largest change; the searches on ages in mean
lives and on readings as fractions of D, their brackets, floors and
tolerances fractions of those), so every answer is the same in any unit of
ages and of readings, carried over, from about 1e-300 to 1e300; the ladder
ages keep their rounding to 6 decimals in the caller's unit.

Parameters
----------
times : sequence of float
    Common inspection ages, hours: strictly increasing, finite, the first
    not below 0.
paths : sequence of sequences
    One list of readings per unit, aligned with times; None is a missed
    inspection. A reading at age 0 must be 0.0, the unit's origin, which is
    read like a missed one (the fit is that of the table without it).
d_threshold : float
    Failure threshold D, finite and above 0.
ci : float, default 0.95
    Confidence level, strictly between 0 and 1.
target_r : float or None, default None
    Target reliability, strictly between 0 and 1. t_star and t_star_lower
    are solved on the time scale of the mean life m (brackets from 1e-9 m,
    the root finder's tolerances on t / m). Where the one-sided lower bound
    does not start above the target there is no t_star_lower, and a
    caution says why: as the age goes to 0 the bound tends to 1 only with
    more than 2 z^2 increments (z the one-sided normal quantile of ci: more
    than 5.4 at 0.95, 10.8 at 0.99), and falls toward 0 with fewer.
x0, t0 : float or None, default None
    Latest reading of one unit and its age (hours, above 0).
cp, cf : float or None, default None
    Costs of a planned and of a failure replacement.
insp_risk : float or None, default None
    First-passage risk allowed per inspection gap, strictly between 0 and 1.
lead_time : float or None, default None
    Maintenance lead time (hours, above 0) for the alarm level.
rul_label : str or None, default None
    Label of the unit in the remaining-life answer.
unit_names : sequence of str or None, default None
    Names of the units; None or empty gives "Unit 1", "Unit 2", ...

Returns
-------
WienerResult
    The fit with every answer whose inputs were given.

Raises
------
ValueError
    With the catalogue text of the first failing gate (threshold, confidence,
    times and readings, increments on one line, a drift not above 0, target,
    age and reading of the unit, costs, inspection risk, lead time; a bool
    given for one of these numbers meets its gate as a NaN would), a
    threshold so far above or below the readings that the ages the answers
    search (from 1e-12 to 1e7 mean lives) leave the normal doubles, an
    answer that is no normal double in the units of the ages and readings
    given (named: for example the drift of a wear clock t^1.5 with the ages
    in units of 1e300 h), a remaining life asked at an age whose wear clock
    t0^beta passes the doubles, or the refusal of an answer whose search
    finds no root in its bracket (no change of sign, a value that is not a
    number, or no convergence).
TypeError
    When an argument is not of the documented type.
)";

}  // namespace morvick_docs
