// Signatures and reference docstrings of quorvel.estimate.felgor's public
// names, kept apart from the binding code they describe.
#pragma once

namespace felgor_docs {

// Set as the class docstring by register_records. The defaults quoted here are text and must
// follow the member list in result_record by hand. A worked case: v = 0.02, u = 2, D = 10 and beta
// = 1 give a mean rate of 0.01 per hour and a mean life of 20 / 0.02 = 1000 h, so the ladder runs
// from 400 to 1200 h. With beta = 2 the same ratio of 1000 is in clock units, and the mean life is
// its square root, about 31.6 h.
inline constexpr const char* felgor_result = R"(Gamma-process degradation fit with its life law and planning answers.

The degradation X(t) of a unit has independent gamma increments: over (s, t]
the increment has shape v (t^beta - s^beta) and rate u. A unit fails when X
first reaches the threshold d_threshold, so F(t) = Q(v t^beta, u D) with Q
the regularized upper incomplete gamma function. The methods read the
fields v, u, d_threshold, beta, cov and ci_level at each call.

Attributes
----------
v, u : float
    Maximum-likelihood shape rate (per unit of wear clock t^beta) and rate
    (per unit of reading).
ci_v, ci_u : tuple of float
    (lower, upper) Fisher bounds of v and u at ci_level, formed on the log
    scale; (nan, nan) when the bounds are not available.
v_mom, u_mom : float
    Method-of-moments estimates on the calendar gaps (reported only).
loglik, loglik_mom : float
    Log-likelihood at (v, u) on the clock in use, and at the moment
    estimates on the calendar clock.
n_units, n_increments : int
    Units (paths) and increments used in the fit.
xbar, s2 : float
    Mean and sample variance (divisor n - 1) of the increments.
equal_dt : bool
    True when all inspection gaps are equal (within 1e-8 of the mean gap
    plus 1e-5 of the first).
d_threshold : float
    Failure threshold D, as given.
mean_rate, mean_life : float
    v/u, the mean rise per unit of wear clock, and (u D / v)^(1/beta), the
    age (hours) at which the mean path reaches D.
times : list of float
    The inspection times, hours.
paths : list of list
    The readings per unit as floats; a missed reading stays None.
unit_names : list of str
    One display name per unit.
t_star, target_r : float or None, default None
    Age at which the reliability falls to target_r, and the target asked for.
r_ladder : list of tuple, default a new empty list
    Rows (t, R(t), R_lower(t)) at 0.4 ... 1.2 times the mean life.
rul : RulResult or None, default None
    Remaining life of one unit.
cost : AgeReplacementGP or None, default None
    Age-replacement cost optimum.
ci_level : float, default 0.95
    Confidence level of every bound of the record.
cov : list of list of float or None, default None
    2 x 2 covariance of (v, u); None when the Fisher bounds are unavailable.
t_star_lower : float or None, default None
    Lower confidence bound of t_star: the age where r_lower falls to the
    target. None without cov, and (with a caution in warnings) where r_lower
    is below the target already at the youngest age.
beta : float, default 1.0
    Time power of the wear clock in use.
beta_hat : float or None, default None
    Time power estimated by the trend test.
ci_beta : tuple of float or None, default None
    Interval of the time power (None when the curvature was not negative).
lr_stat, lr_p : float or None, default None
    Likelihood-ratio statistic of the time-power test and its p-value.
accelerated : bool, default False
    The test accepted a time power other than 1 (at p < 0.05).
loglik_linear : float, default nan
    Log-likelihood of the fit on the calendar clock.
trend_msg : str or None, default None
    Why the time-power test was not computed.
projections : list of UnitProjection, default a new empty list
    Each unit's mean-trend projection to D, ordered by crossing age.
inspection : InspectionPlan or None, default None
    Risk-controlled inspection schedule.
condition : ConditionRule or None, default None
    Replace-at-reading rule.
warnings : list of str, default a new empty list
    Cautions that did not stop the analysis.
)";

// The bound function takes untyped handles, from which nanobind could not derive "float", so the
// signature is spelled out. It is a description only; the conversion in m_cdf does the checking.
inline constexpr const char* cdf_sig = "def cdf(self, t: float) -> float";
// Age enters only through the gamma shape v t^beta, while u D stays fixed, so F rises with age.
// With v = 0.02, u D = 20 and beta = 1, age 50 gives shape 1 and F = exp(-20), about 2e-9; age
// 1000, the mean life, gives shape 20 and F of about 0.47. The mean life is therefore not the
// median life. At t <= 0 there is no positive shape to evaluate, hence the fixed 0.0.
inline constexpr const char* cdf = R"(Probability that a unit has reached the threshold by age t.

Parameters
----------
t : float
    Age, hours (any sign).

Returns
-------
float
    F(t) = Q(v t^beta, u D); 0.0 for t <= 0. A wear clock t^beta beyond the
    double range gives the law's limit there, 1.0.

Raises
------
TypeError
    When t or a field read is not a real number.
)";

inline constexpr const char* reliability_sig = "def reliability(self, t: float) -> float";
inline constexpr const char* reliability = R"(Probability that a unit has not reached the threshold by age t.

Parameters
----------
t : float
    Age, hours (any sign).

Returns
-------
float
    R(t) = 1.0 - F(t); exactly 1.0 for t <= 0.

Raises
------
TypeError
    When t or a field read is not a real number.
)";

// The tuple is the Python form of the std::pair returned by m_r_band, lower end first.
inline constexpr const char* r_band_sig = "def r_band(self, t: float) -> tuple[float, float]";
// The logit scale keeps both ends between 0 and 1. For R = 0.9 with standard error 0.05, the logit
// is 2.197 and its error 0.05 / (0.9 * 0.1) = 0.556; 1.96 of these either way lead back to about
// 0.752 and 0.964, where a symmetric band would give 0.802 and 0.998. Equal ends mean that no band
// could be formed, for example without cov, and not that R is known exactly.
inline constexpr const char* r_band = R"(Two-sided confidence band of the reliability at age t.

The delta-method variance of R(t) from cov (central differences in v and u,
relative steps 1e-5) is carried to the logit scale, with the two-sided normal
quantile at ci_level. Where the failure probability F = 1 - R is below 1e-3
the gradient, the logit ln R - ln F and its standard error are formed from F
itself, so the band runs on without a step towards R = 1 and the lower end
stays below R wherever F is not 0. Without cov, at t <= 0, where R is within
1e-9 of 0, or (away from R = 1) where the standard error of R is below 1e-10,
both ends are R(t).

Parameters
----------
t : float
    Age, hours.

Returns
-------
tuple of float
    (lower, upper) reliabilities.

Raises
------
TypeError
    When t or a field read is not a real number.
ValueError
    When cov is neither None nor a 2 x 2 matrix.
)";

inline constexpr const char* r_lower_sig = "def r_lower(self, t: float) -> float";
// One-sided, so it lies above the lower end of r_band at the same level: for R = 0.9 with standard
// error 0.05 and level 0.95 it is about 0.783, against 0.752 for the band. The two are not
// interchangeable, and t_star_lower rests on this one. The three quantiles quoted must agree with
// Z_ONE in register_records.
inline constexpr const char* r_lower = R"(One-sided lower confidence bound of the reliability at age t.

The planning curve: the band's logit-scale bound with the one-sided normal
quantile of ci_level (1.2815515655446004, 1.6448536269514722 and
2.3263478740408408 for levels that round to 0.9, 0.95 and 0.99; the normal
quantile of the level itself otherwise).

Parameters
----------
t : float
    Age, hours.

Returns
-------
float
    The lower bound; R(t) itself where the band collapses (see r_band).

Raises
------
TypeError
    When t or a field read is not a real number.
ValueError
    When cov is neither None nor a 2 x 2 matrix.
)";

inline constexpr const char* rul_result = R"(Remaining useful life of one unit from its latest reading.

The unit's own rate and the fleet's rate v/u are blended by a weight on the
unit's own data; the unit keeps the fleet's rate u, so its further
degradation is a gamma process with shape rate v_post. Times b10, median,
b90 and next_inspection are counted from t0.

Attributes
----------
x0, t0 : float
    The unit's current reading and its age (hours).
margin : float
    d_threshold - x0.
rate_own, rate_post : float
    The unit's own rate x0 / t0^beta and the blended rate.
v_post : float
    Shape rate used for the remaining life (rate_post * u).
u_margin : float
    u * margin.
weight : float
    Weight given to the unit's own rate.
ladder : list of tuple
    Rows (tau, F(tau), R(tau)) of the crossing probability within tau.
b10, median, b90 : float
    Remaining lives (hours after t0) at crossing probabilities 0.1, 0.5, 0.9.
weight_mode : str, default "manual"
    How the weight was chosen.
exceeded : bool, default False
    The reading is already at or past the threshold.
next_inspection : float or None, default None
    Time after t0 by which the crossing probability reaches insp_risk.
insp_risk : float or None, default None
    The per-inspection risk behind next_inspection.
beta : float, default 1.0
    Time power in use.
label : str, default the "this unit" text
    Display label.
var_own, var_fleet : float or None, default None
    Variances of the unit's own rate and of the fleet rate.
history : list of tuple, default a new empty list
    Rows (t_k, x_k, w_k, B10_k, median_k) predicted from each earlier reading.
)";

// The limit follows from the formula: as T grows, F goes to 1 and the integral to MTTF, which
// leaves cf / MTTF. With cp = 100, cf = 500, F(T) = 0.1 and an integral of 800 h, g is 140 / 800 =
// 0.175; against an MTTF of 1000 h the limit is 0.5, so replacement pays. The margin of 1e-7 keeps
// a curve that merely sinks toward its limit from passing as a minimum. Readers of the record must
// test t_star for None even when curve is filled.
inline constexpr const char* age_replacement = R"(Minimum-cost age-replacement policy on the fitted life law.

Cost rate g(T) = (cp + (cf - cp) F(T)) / integral of R over [0, T]. Both
optima are refined on the age in mean lives (the minimiser's tolerance 1e-5
is of the life), the same in any unit of time.

Planned replacement pays only where g has a minimum below its limit, the
run-to-failure rate cf / MTTF: with cf at or below cp it never has, and
with cf a little above cp g may only fall toward it. The verdict is taken
on g at the grid's optimum and on MTTF, both integrals by adaptive
quadrature: where the grid's least rate is at its last age, or g there is
not below cf / MTTF by more than 1e-7 of it, no optimum age is given (the
optima and their rates are None, the curve stays) and the fit's warnings
say that planned replacement does not pay.

Attributes
----------
t_star : float or None
    Cost-optimal replacement age, hours; None where replacement does not
    pay.
g_star : float or None
    Cost rate there (cost per hour); None with t_star.
cp, cf : float
    Costs of a planned and of a failure replacement.
curve : tuple of list
    (ages, cost rates) on the 240-age grid from 0.05 to 2 mean lives.
g_at_target : float or None
    Cost rate at target_age; None when there is none.
target_age : float or None
    The fit's time to the target reliability; None when no target was asked.
t_star_cons, g_star_cons : float or None, default None
    Optimum on the lower reliability bound and its cost rate; None without
    the Fisher covariance or where replacement does not pay.
)";

// As the rate is x_last / t_last^beta, the projected line runs through the origin and the last
// reading. A reading of 6 at 400 h with D = 10 and beta = 1 has rate 0.015, so t_cross is 400 + 4
// / 0.015 = 666.7 h and remaining 266.7 h. This is a mean path without any spread, unlike the
// probabilities in RulResult.
inline constexpr const char* unit_projection = R"(One unit's mean-trend projection to the threshold.

X(t) = x_last + rate (t^beta - t_last^beta) from the unit's last reading.

Attributes
----------
name : str
    The unit's display name.
t_last, x_last : float
    Age of the unit's last reading and that reading.
rate : float
    The unit's own rate x_last / t_last^beta per unit of wear clock.
t_cross : float
    Projected age at which the unit reaches the threshold.
remaining : float
    t_cross - t_last (0.0 for a unit already at the threshold).
)";

// With risk = 0.05 the inspections fall where R is 0.95, 0.9025 and 0.857375: each is 0.95 times
// the one before, which makes the risk equal per gap though the gaps differ in length. When
// truncated is true the rows stop short of end_age; at this risk the 30th stands at R of about
// 0.21.
inline constexpr const char* inspection_plan = R"(Risk-controlled inspection schedule.

Inspection k is at t_k with R(t_k) = (1 - risk)^k, so each gap carries the
conditional crossing risk `risk`.

Attributes
----------
risk : float
    The per-gap conditional risk.
times : list of tuple
    Rows (k, t_k, R(t_k)), k counted from 1.
end_age : float
    Age up to which inspections are planned.
truncated : bool, default False
    The schedule was cut at 30 inspections.
)";

// One row is enough on the calendar clock because wear over a period then has the same law at any
// age. With beta = 2 and a period of 100 h, the clock advances 10,000 from age 0 but 30,000 from
// age 100, so an older unit has to be replaced at a lower reading. The two special values of x_r
// are opposites: None means that even a low reading is too risky, the threshold that the risk
// stays below the limit almost up to D.
inline constexpr const char* condition_rule = R"(Replace-at-reading rule for a fixed inspection period.

A unit read at or above x_r is replaced: the fleet's crossing risk over the
next period from that reading is `risk`.

Attributes
----------
period : float
    The inspection period, hours.
risk : float
    The risk allowed over one period.
rows : list of tuple
    Rows (age, x_r): one row (None, x_r) on the calendar clock; otherwise one
    per age of reading. x_r is None when no reading is safe for one period,
    and the threshold itself (with a caution in the fit's warnings) when even
    the smallest margin (1e-12 of the threshold; the margin is solved as a
    fraction of it) carries less than the risk over one period.
age_dependent : bool, default False
    The replace-at reading depends on the age of the reading.
)";

// FelgorResult stands without a module path because the class lives in this same module. The
// defaults shown are text, so a change to those of the bound function must be repeated here.
inline constexpr const char* fit_felgor_sig =
    "def fit_felgor(times: numpy.typing.ArrayLike, "
    "paths: numpy.typing.ArrayLike | collections.abc.Sequence[collections.abc.Sequence[float | None]], d_threshold: float, "
    "ci: float = 0.95, target_r: float | None = None, x0: float | None = None, t0: float | None = None, "
    "own_weight: float | None = None, rul_history: numpy.typing.ArrayLike | None = None, "
    "cp: float | None = None, cf: float | None = None, insp_risk: float | None = None, "
    "insp_period: float | None = None, unit_names: collections.abc.Sequence[str] | None = None, "
    "rul_label: str | None = None) -> FelgorResult";
// A missed reading lengthens a gap and drops no wear: readings 1, None and 2.5 at 100, 200 and 300
// h give increments of 1 over 100 h and 1.5 over 200 h. Scaling by powers of two changes only the
// exponent of a double, so it adds no rounding: a largest age of 900 is divided by 1024 to
// 0.87890625. Optional inputs work in groups: one cost alone gives no cost answer, insp_period
// needs insp_risk, and a filled rul_history overrides x0 and t0. Only the first failing gate is
// reported, so correcting one input can reveal another.
inline constexpr const char* fit_felgor = R"(Fit a gamma degradation process to a fleet's inspection readings.

Every unit starts at level 0 at age 0; its accepted readings must rise. The
increments are fitted by profile maximum likelihood on the calendar clock; a
time-power trend test (likelihood ratio over the wear clock t^beta, beta in
[0.2, 5]; the power the bounded search returns is confirmed by the shared
minimum check of the profile, and polished to its maximum where it falls
short) moves the fit to the wear clock when p < 0.05. Fisher bounds on v and
u follow (the second differences over 1e-5 of v and of u, evaluated term by
term without the rounding of the whole log-likelihood), then the per-unit
projections, the reliability ladder and the optional answers whose inputs
are given: time to target, remaining life of one unit, inspection schedule,
replace-at-reading rule and age-replacement cost. The fit, the trend test
and the answers' searches run on the data's own scale (ages divided by the
power of two above the largest age read, readings by that above the largest
increment; the searches on ages in mean lives and on readings as fractions
of D), so every answer is the same in any unit of ages and of readings,
carried over, from about 1e-300 to 1e300; ladder ages keep their rounding to
6 decimals in the caller's unit, and the automatic weight of the remaining
life compares the own-rate variance r/(u^2 tau) with the fleet's, a ratio
that carries the unit of the readings.

Parameters
----------
times : sequence of float
    Common inspection ages of the fleet, hours: strictly increasing, finite,
    the first not below 0.
paths : sequence of sequences
    One list of readings per unit, aligned with times; None is a missed
    inspection, which widens the gap to the unit's next reading. A reading
    of 0.0 at age 0 is the unit's origin and is read like a missed one (the
    fit is that of the table without it); a positive reading there is
    refused (a rise over no time).
d_threshold : float
    Failure threshold D of the degradation measure, finite and above 0.
ci : float, default 0.95
    Two-sided confidence level of the bounds, strictly between 0 and 1.
target_r : float or None, default None
    Target reliability for t_star and t_star_lower, strictly between 0 and 1.
x0, t0 : float or None, default None
    Current reading of one unit and its age (hours) for the remaining life.
own_weight : float or None, default None
    Weight of the unit's own rate in [0, 1]; None chooses it from the
    variances.
rul_history : sequence of (age, reading) or None, default None
    The unit's reading history; when not empty its last pair replaces x0, t0.
cp, cf : float or None, default None
    Costs of a planned and of a failure replacement (both for the cost answer).
insp_risk : float or None, default None
    Crossing risk allowed per inspection gap, strictly between 0 and 1.
insp_period : float or None, default None
    Inspection period (hours) of the replace-at-reading rule; needs insp_risk.
unit_names : sequence of str or None, default None
    Names of the units; None or empty gives "Unit 1", "Unit 2", ...
rul_label : str or None, default None
    Label of the unit in the remaining-life answer.

Returns
-------
FelgorResult
    The fit with every answer whose inputs were given.

Raises
------
ValueError
    With the catalogue text of the first failing gate: the threshold, the
    confidence level, the times and readings, the target, the remaining-life
    inputs, the inspection risk and period, the costs (a bool given for one
    of these numbers meets its gate as a NaN would); a threshold so far
    above or below the readings that the ages the answers search (from
    1e-12 to 1e7 mean lives) leave the normal doubles; an answer that is no
    normal double in the units of the ages and readings given (named: for
    example the covariance of v, which carries hours^(-2 beta), with the
    ages in units of 1e-200 h); a remaining life asked at an age whose wear
    clock t0^beta, or the unit's own rate x0 / t0^beta, leaves the doubles;
    a rul_history row of
    other than two values (named by its index); or the refusal of an answer
    whose search finds no root in its bracket (no change of sign, a value
    that is not a number, or no convergence).
TypeError
    When an argument is not of the documented type (rul_history a text, or
    a row of it that is not a sequence).
)";

}  // namespace felgor_docs
