// Signatures and reference docstrings of quorvel.estimate.kavrel's public
// names, kept apart from the binding code they describe.
#pragma once

namespace kavrel_docs {

// The text starts right after the opening delimiter so that the summary is the docstring's first
// line, and a closing parenthesis followed directly by a double quote inside it would end the
// literal early. The value of n doubles as a marker, so compare it with 1000000 before treating it
// as a sample size. For r_test, a Weibull floor of 0.9 with shape 2 at multiple 2 gives 0.9 ** (2
// ** 2) = 0.6561.
inline constexpr const char* trade_row_class = R"(One row of a demonstration plan's test-length trade table.

Parameters
----------
multiple : float
    Test time per unit as a multiple of the mission time.
r_test : float
    Probability that one unit at the reliability floor survives that test
    time.
n : int
    Units needed at that multiple; above 1000000 when the floor cannot be
    demonstrated within that many units.
chosen : bool, default False
    True only for the row of the plan's own multiple.
)";

// The tie rule rests on the trade table being ascending by multiple: the first of several equal
// totals is then also the shortest test. Reordering the rows before pricing would move the flag.
// With 22 units, multiple 1, a 100 hour mission, 50 per unit and 0.1 per hour, unit_cost is 1100,
// hours_cost 220 and total 1320.
inline constexpr const char* priced_row_class = R"(One priced row of a plan's test-length trade table.

Parameters
----------
multiple : float
    Test length per unit as a multiple of the mission time.
n : int
    Units on test.
unit_cost : float
    n times the cost per unit.
hours_cost : float
    n times multiple times the mission time times the cost per unit-hour.
total : float
    unit_cost plus hours_cost.
cheapest : bool, default False
    True on exactly one row of a priced list: the first with the smallest
    total (the shortest test among equal totals).
)";

// Which fields carry a result depends on quantity. An "mtbf" plan leaves n at 0, r_test at NaN and
// trade empty, so a reader must look at quantity before using n as a sample size. An untestable
// plan also has an empty trade list and is told apart by its not_testable text. The table has five
// rows when the plan's own multiple is a standard one such as 2, and six when it is not: 2.5 falls
// between 2 and 3.
inline constexpr const char* demo_plan_class = R"(A pass/fail demonstration plan.

n units each run for multiple x target_time; the test passes when at most
c_allowed of them fail, and a pass demonstrates the requirement at
confidence conf. An "mtbf" plan is the exponential (chi-square)
demonstration, answered as total test hours.

Parameters
----------
quantity : str
    "reliability", "blife", "scale" or "mtbf" (any other value plans a
    reliability).
target : float
    The value to demonstrate: a reliability, a B-life (hours), a scale life
    (hours) or an MTBF (hours).
target_time : float
    Mission time t of the plan, hours: the caller's mission time for
    "reliability", the target itself for "blife" and "scale"; for "mtbf" the
    argument as passed.
percent : float
    B-life percentage (used by "blife").
conf : float
    Confidence of the demonstration.
c_allowed : int
    Failures allowed.
beta : float
    Assumed shape or spread of the family: Weibull shape, sigma of ln t
    (lognormal, loglogistic) or sigma in hours (normal, logistic, sev).
multiple : float
    Test time per unit as a multiple of target_time.
dist : str, default "weibull"
    Life family: "weibull", "lognormal", "loglogistic", "normal", "logistic"
    or "sev".
n : int, default 0
    Units required at multiple; 0 for "mtbf".
r_test : float, default nan
    Probability that one unit at the floor survives the test; NaN for
    "mtbf".
total_hours : float, default nan
    "mtbf" only: total unit-hours of testing.
hours_per_unit : float, default nan
    Not filled by the planners.
trade : list of TradeRow
    The test-length trade table, ascending by multiple (multiples 0.5, 1,
    1.5, 2 and 3, and the plan's own when it is none of them); empty for
    "mtbf" and for a plan that is not testable.
not_testable : str, default ""
    Empty, or the text saying that more than 1000000 units would be needed.
warnings : list of str
    Not filled by the planners.
)";

// Adjacent literals are joined without a separator, so the space that ends a piece is what keeps
// its last token apart from the next. The target_time default of 0.0 suits the quantities that
// take their mission time from target; a "reliability" plan left at that default is refused,
// because its mission time must be positive.
inline constexpr const char* demonstration_plan_sig =
    "def demonstration_plan(quantity: str, target: float, target_time: float = 0.0, percent: float = 10.0, "
    "conf: float = 0.9, c_allowed: int = 0, beta: float = 1.0, multiple: float = 1.0, dist: str = 'weibull') "
    "-> DemoPlan";
// With no failures allowed the size follows from r_test ** n <= 1 - conf. For a floor of 0.9 at
// confidence 0.9 and multiple 1, ln(0.1)/ln(0.9) = 21.85 gives 22 units; a Weibull shape of 2 at
// multiple 2 lowers the survival to 0.6561, and 5.46 gives 6 units. For "mtbf" with a target of
// 1000 hours, chi2.ppf(0.9, 2) / 2 = 2.303 gives about 2303 hours. The order of the refusals is
// part of the contract, since it decides which message a call with several bad values gets.
inline constexpr const char* demonstration_plan = R"(Design a pass/fail demonstration test.

The requirement is turned into a reliability floor r0 at a mission time:
"reliability" demonstrates target at target_time, "blife" a B-life (r0 =
1 - percent/100 at the age target), "scale" a scale life (r0 = e^-1 for
"weibull" and "sev", 0.5 for the other families, at the age target). n is
the smallest number of units for which at most c_allowed failures in a test
of multiple x mission time demonstrate r0 at confidence conf. "mtbf" gives
the exponential demonstration's total hours target x chi2.ppf(conf,
2 c + 2) / 2.

Parameters
----------
quantity : str
    "reliability", "blife", "scale" or "mtbf".
target : float
    The value to demonstrate (a reliability, or a life in hours).
target_time : float, default 0.0
    Mission time in hours, used by "reliability".
percent : float, default 10.0
    B-life percentage, used by "blife".
conf : float, default 0.9
    Confidence, from 0.5 to 0.999.
c_allowed : int, default 0
    Failures allowed, a whole number of 0 or more.
beta : float, default 1.0
    Assumed shape or spread of the family (see DemoPlan.beta).
multiple : float, default 1.0
    Test time per unit as a multiple of the mission time.
dist : str, default "weibull"
    Life family.

Returns
-------
DemoPlan
    The plan with its trade table; a requirement that needs more than
    1000000 units comes back with not_testable set and no trade table.

Raises
------
ValueError
    In this order: an unknown family; a confidence outside [0.5, 0.999]; a
    negative or fractional c_allowed; beta not positive; multiple not a
    positive finite number; an "mtbf" or "scale" target not positive; a
    "blife" percent outside (0, 100); a floor r0 outside (0, 1); a mission
    time that is not positive (for the normal, logistic and sev families
    also one that is infinite).
)";

// There are no defaults here, so t_mission has to be passed even for the log-time families, whose
// result does not depend on it.
inline constexpr const char* survival_sig =
    "def survival_at_multiple(dist: str, r_mission: float, mult: float, shape: float, t_mission: float) -> float";
// Multiple 1 gives back r_mission because both shifts vanish there: ln(1) is 0 and so is mult - 1.
// For a lognormal floor of 0.9 with sigma 0.5 at multiple 2, the standardized point moves from
// -1.282 by ln(2)/0.5 = 1.386 to 0.105, a survival of about 0.458. For a normal law with sigma 50
// hours and a 100 hour mission, multiple 1.5 shifts the point by 100 x 0.5/50 = 1, a survival of
// about 0.61.
inline constexpr const char* survival = R"(Survival of one unit over a multiple of the mission time.

The family's law, with shape or spread `shape`, is pinned so that its
reliability at t_mission is r_mission; the result is its survival at
mult x t_mission. Log-time families move the standardized point by
ln(mult)/shape, data-axis families by t_mission (mult - 1)/shape; the
Weibull rule is r_mission ** (mult ** shape). At mult 1 every family gives
r_mission, and a reliability of exactly 0 or 1 keeps that value at any
finite positive multiple. A name outside the six families is taken as
"sev".

Parameters
----------
dist : str
    "weibull", "lognormal", "loglogistic", "normal", "logistic" or "sev".
r_mission : float
    Reliability at the mission time, from 0 to 1.
mult : float
    Test time as a multiple of the mission time.
shape : float
    Shape or spread of the family.
t_mission : float
    Mission time in hours (used by the data-axis families).

Returns
-------
float
    The survival probability; an exponential or power beyond the double
    range counts as infinite, so extreme shapes give exactly 0 or 1.

Raises
------
ValueError
    r_mission outside [0, 1] or NaN; mult that is not a positive finite
    number (NaN, 0, below 0, an infinity), as demonstration_plan refuses
    its multiple; a shape that is not above 0 or NaN; for the data-axis
    families a t_mission that is not a positive finite number.
)";

// The parameters are those of demonstration_plan with n_avail in the place of multiple, because
// the multiple is the unknown here. It comes back as the first element of the tuple, ahead of the
// plan designed at it.
inline constexpr const char* time_for_units_sig =
    "def time_for_units(quantity: str, target: float, target_time: float = 0.0, percent: float = 10.0, "
    "conf: float = 0.9, c_allowed: int = 0, beta: float = 1.0, n_avail: int = 10, dist: str = 'weibull') "
    "-> tuple[float, DemoPlan]";
// Take a floor of 0.9, confidence 0.9, shape 1, no failures allowed and 10 units. Multiple 1 needs
// 22 units, 2 needs 11 and 4 needs 6, so the bracket is 2 to 4 and bisection closes on 21.854/10 =
// 2.1854. The answer sits on the fitting side of the bracket, which is why it can lie slightly
// above the smallest multiple but not below it. At least c_allowed + 1 units are needed because a
// test of c_allowed units or fewer would pass whatever happened.
inline constexpr const char* time_for_units = R"(The shortest test that the units at hand can run.

Finds the smallest test-time multiple whose demonstration plan needs at most
n_avail units: a bracket from 1 doubling upward (at most 80 times), a floor
at 0.001 (moved to 1e-6 when even 0.001 suffices, and on down by factors of
1024 while that still suffices), and geometric bisection until the
bracket's ratio is at most 1.000000001. The answer lies within that factor
above the smallest fitting multiple.

Parameters
----------
quantity, target, target_time, percent, conf, c_allowed, beta, dist
    As for demonstration_plan.
n_avail : int, default 10
    Units available for the test, a whole number of 1 or more.

Returns
-------
tuple of (float, DemoPlan)
    The multiple and the demonstration plan at that multiple.

Raises
------
ValueError
    n_avail not a whole number of 1 or more; n_avail below c_allowed + 1;
    any refusal of demonstration_plan (at multiple 1); no multiple up to
    2^79 fits; every multiple down to the smallest float fits (an MTBF plan,
    whose units do not depend on the test length).
TypeError
    c_allowed that is not a number.
)";

// Neither cost has a default, so a caller states both; an hourly cost of nothing is passed as 0.
inline constexpr const char* priced_trade_sig =
    "def priced_trade(plan: DemoPlan, c_unit: float, c_hour: float) -> list[PricedRow]";
// Longer tests trade units for hours. With shape 1, a 100 hour mission, 50 per unit and 0.1 per
// hour, 22 units at multiple 1 cost 1100 + 220 = 1320, while 11 units at multiple 2 cost 550 + 220
// = 770. Since c_hour may be 0, two rows with the same n can have equal totals, and the tie rule
// then picks the shorter test.
inline constexpr const char* priced_trade = R"(Price every row of a plan's test-length trade table.

Parameters
----------
plan : DemoPlan
    A plan with a trade table.
c_unit : float
    Cost per unit, positive.
c_hour : float
    Cost per unit-hour of testing, zero or more.

Returns
-------
list of PricedRow
    One per trade row, in trade order; the first row with the smallest total
    is flagged cheapest.

Raises
------
ValueError
    c_unit not positive or c_hour negative (or either not finite); a plan
    without trade rows (an "mtbf" plan or one that is not testable).
TypeError
    A plan that is no DemoPlan (an object without a plan's fields).
)";

// The floor is not a field of DemoPlan, so it is worked out again from the plan's quantity,
// percent, dist and target; changing one of these on a plan changes the floor without changing its
// n.
inline constexpr const char* r_floor_sig = "def r_floor_of(plan: DemoPlan) -> float";
// The constants are the reliabilities at the scale or location point. A Weibull life at its scale
// has survival exp(-1), about 0.368, whatever its shape, and the sev law has the same value at its
// location, while the other four families have their median there. An "mtbf" plan falls under the
// last case and returns its target in hours, which is no probability, so screen that quantity
// before using the result as one.
inline constexpr const char* r_floor = R"(The reliability floor a plan demonstrates at its mission time.

Parameters
----------
plan : DemoPlan
    The plan.

Returns
-------
float
    1 - percent/100 for "blife"; e^-1 for a "scale" plan of "weibull" or
    "sev", else 0.5; the target itself for any other quantity.

Raises
------
TypeError
    A plan that is no DemoPlan (an object without a plan's fields).
)";

// The None default stands for reliabilities derived from the plan's own floor, which a fixed
// default in the signature could not express.
inline constexpr const char* oc_risks_sig =
    "def oc_risks(plan: DemoPlan, r_true: numpy.typing.ArrayLike | None = None) "
    "-> list[tuple[float, float]]";
// For a floor of 0.9 the default rows are 0.9, 0.95, 0.98 and 0.995. With 22 units, no failures
// allowed and multiple 1, the pass probability is 0.9 ** 22 = 0.098 at the floor, just under the
// 0.1 that confidence 0.9 permits, and 0.98 ** 22 = 0.64 at 0.98. At other multiples each R is
// first carried to the plan's test time, so the binomial works with that survival and not with R
// itself.
inline constexpr const char* oc_risks = R"(Operating characteristic of a plan.

The probability that the test is passed when the true reliability at the
mission time is R: the binomial probability of at most c_allowed failures
among the plan's n units, each failing with 1 - (its survival over the
plan's test time). At the floor it reads the consumer's risk; 1 minus it at
a better R reads the producer's risk.

Parameters
----------
plan : DemoPlan
    A "reliability", "blife" or "scale" plan.
r_true : sequence of float or None, default None
    True reliabilities at the mission time, each from 0 to 1; None gives
    the floor and three steps towards 1 (halfway, 80 % and 95 % of the
    way).

Returns
-------
list of tuple of (float, float)
    (R, pass probability), in the order of the reliabilities.

Raises
------
ValueError
    An "mtbf" plan, which has no pass/fail characteristic; a reliability
    to evaluate (given, or the plan's floor for the default rows) outside
    [0, 1] or NaN.
TypeError
    A plan that is no DemoPlan (an object without a plan's fields).
)";

// A small default k keeps the list to the earliest failures, and a plan with fewer units than k
// simply yields a shorter list.
inline constexpr const char* failure_timeline_sig =
    "def failure_timeline(plan: DemoPlan, k: int = 3) -> list[tuple[int, float, float]]";
inline constexpr const char* failure_timeline = R"(Median times of the first failures of a test at the floor.

The family (the plan's shape or spread) is pinned so that its reliability
at the mission time is the plan's floor; row i gives Benard's median rank
(i - 0.3)/(n + 0.4) and the time by which that fraction of units has
failed. Times of the data-axis families are not clipped at zero.

Parameters
----------
plan : DemoPlan
    A "reliability", "blife" or "scale" plan.
k : int, default 3
    Rows wanted; at most the plan's n rows are given, and at most
    1,000,000.

Returns
-------
list of tuple of (int, float, float)
    (i, median rank, median time in hours) for i = 1 .. min(n, k).

Raises
------
ValueError
    An "mtbf" plan, which has no failure timeline; a floor not strictly
    between 0 and 1; a shape or spread not above 0; a mission time not
    positive and finite; more than 1,000,000 rows asked for (min(n, k)); a
    row whose time lies beyond the range of doubles (a log family's time
    too small to hold included), as with a Weibull shape so small that the
    times spread over hundreds of decades.
TypeError
    A plan that is no DemoPlan (an object without a plan's fields).
)";

// Both results are plain integers, so their order carries the meaning: the raised shape comes
// first. Arguments up to multiple have no defaults, unlike those of demonstration_plan.
inline constexpr const char* beta_band_sig =
    "def beta_band(quantity: str, target: float, target_time: float, percent: float, conf: float, "
    "c_allowed: int, beta: float, multiple: float, uncertainty: float = 0.2, dist: str = 'weibull') "
    "-> tuple[int, int]";
inline constexpr const char* beta_band = R"(Sample sizes of a plan at a shape raised and lowered.

Designs the plan at beta x (1 + uncertainty) and at beta x (1 - uncertainty)
to show how much it leans on the assumed shape.

Parameters
----------
quantity, target, target_time, percent, conf, c_allowed, beta, multiple, dist
    As for demonstration_plan.
uncertainty : float, default 0.2
    Relative uncertainty of the shape, strictly between 0 and 1.

Returns
-------
tuple of (int, int)
    n at the high shape and n at the low shape.

Raises
------
ValueError
    uncertainty outside (0, 1); any refusal of demonstration_plan (the
    high-shape plan is designed first).
)";

// The offsets are stored as positive numbers and the accept line subtracts its own, so no item can
// be accepted before x reaches h_accept/slope, even without a failure. The unit of x follows kind,
// and slope, asn_good and asn_floor change unit with it. A 0 in n_fixed means that there is no
// fixed plan to compare with, not a plan of no trials.
inline constexpr const char* sprt_plan_class = R"(A Wald sequential probability-ratio test plan.

With x the trials so far (binomial) or the accumulated test hours
(exponential) and f the failures so far, the item is accepted as soon as
f <= -h_accept + slope x, rejected as soon as f >= h_reject + slope x, and
testing goes on in between.

Parameters
----------
kind : str
    "binomial" or "exponential".
good : float
    Reliability per trial of a good item, or its MTBF in hours (as passed).
floor : float
    Lowest acceptable reliability per trial, or MTBF in hours (as passed).
alpha : float
    Producer's risk: probability of rejecting at the good value.
beta_risk : float
    Consumer's risk: probability of accepting at the floor value.
slope : float
    Failures per trial, or per test hour.
h_accept, h_reject : float
    Offsets of the accept and reject lines, in failures.
asn_good, asn_floor : float
    Wald's average number of trials (or test hours) to a decision at the
    good and at the floor value.
n_fixed : int, default 0
    Trials of the smallest fixed-sample plan with the same risks (binomial
    only); 0 when none was found.
k_fixed : int, default 0
    Failures allowed in that fixed plan.
not_designable : str, default ""
    The text saying that no fixed-sample plan up to 100000 trials meets both
    risks, else empty.
)";

// The good value comes before the floor, and both are reliabilities, not failure probabilities;
// swapping them breaks r_floor < r_good and is refused.
inline constexpr const char* sprt_binomial_sig =
    "def sprt_binomial(r_good: float, r_floor: float, alpha: float = 0.1, beta_risk: float = 0.1) -> SprtPlan";
// For r_good 0.95, r_floor 0.8 and both risks 0.1, the divisor is ln(0.2/0.05) + ln(0.95/0.8) =
// 1.558, so both offsets are ln(9)/1.558 = 1.41 and the slope is 0.1719/1.558 = 0.110; a run
// without failures is accepted at trial 13. In the fixed scan k is the smallest count that meets
// the producer's risk, which also makes the consumer's risk as low as that n allows. Because k
// moves in whole steps, a size that fits can be followed by one that does not, so bisection would
// miss the first.
inline constexpr const char* sprt_binomial = R"(Sequential probability-ratio plan for pass/fail trials.

The log-likelihood ratio of failure probabilities 1 - r_floor against
1 - r_good gives the accept and reject lines and Wald's average sample
numbers. The smallest fixed-sample plan with the same risks is the first n
of 2 .. 100000 whose k = binom.ppf(1 - alpha, n, 1 - r_good) has
binom.cdf(k, n, 1 - r_good) >= 1 - alpha and binom.cdf(k, n, 1 - r_floor)
<= beta_risk (scipy.stats.binom's own digits); the condition is not
monotone in n, so every size is tried in turn.

Parameters
----------
r_good : float
    Reliability per trial of a good item.
r_floor : float
    Lowest acceptable reliability per trial.
alpha : float, default 0.1
    Producer's risk, strictly between 0.01 and 0.5.
beta_risk : float, default 0.1
    Consumer's risk, strictly between 0.01 and 0.5.

Returns
-------
SprtPlan
    Of kind "binomial"; not_designable set when no fixed plan up to 100000
    trials meets both risks.

Raises
------
ValueError
    A risk outside (0.01, 0.5); then not 0 < r_floor < r_good < 1; then
    values so extreme (a floor near the smallest double, a pair a unit of
    the last digit apart) that the lines or average sample numbers are not
    finite positive numbers in double precision.
KeyboardInterrupt
    Ctrl-C during the fixed-sample scan.
)";

// The risks have the same defaults as in sprt_binomial, but the first two arguments are hours,
// with the good value again ahead of the floor.
inline constexpr const char* sprt_exponential_sig =
    "def sprt_exponential(mtbf_good: float, mtbf_floor: float, alpha: float = 0.1, beta_risk: float = 0.1) "
    "-> SprtPlan";
// For 1000 against 500 hours with both risks 0.1, the rates are 0.001 and 0.002, the offsets are
// ln(9)/ln(2) = 3.17 and the slope is 0.001/ln(2) = 0.00144 failures per hour, so a run without
// failures is accepted after about 2197 hours. An infinite good MTBF is refused because its rate
// of 0 leaves no finite logarithm of the ratio.
inline constexpr const char* sprt_exponential = R"(Sequential probability-ratio plan for an MTBF.

Failures are counted against accumulated test hours of an item with a
constant failure rate: failure rates 1/mtbf_floor against 1/mtbf_good.

Parameters
----------
mtbf_good : float
    MTBF of a good item, hours; finite.
mtbf_floor : float
    Lowest acceptable MTBF, hours.
alpha : float, default 0.1
    Producer's risk, strictly between 0.01 and 0.5.
beta_risk : float, default 0.1
    Consumer's risk, strictly between 0.01 and 0.5.

Returns
-------
SprtPlan
    Of kind "exponential" (slope in failures per hour, average sample
    numbers in test hours, no fixed-sample plan).

Raises
------
ValueError
    A risk outside (0.01, 0.5); then not 0 < mtbf_floor < mtbf_good, or an
    infinite mtbf_good; then MTBFs so far apart or so close to the ends of
    the double range that the lines or average sample numbers are not
    finite positive numbers.
)";

// The value 1000001 in n_prior is a marker and not a size. At n = 0 the condition behind n_prior
// is the same comparison as already_met, so the two describe one threshold. The posterior fields
// stay NaN until results are given; test evaluated before reading them, as obs_s and obs_f of 0
// also look like an empty result.
inline constexpr const char* prior_plan_class = R"(A zero-failure demonstration that credits earlier results.

The prior on the reliability per trial is Beta(1 + prior_s, 1 + prior_f):
the uniform law updated with the credited successes and failures.

Parameters
----------
r0 : float
    Reliability per trial to demonstrate (as passed).
conf : float
    Confidence (as passed).
prior_s, prior_f : float
    Credited earlier successes and failures (as passed; may be fractional).
n_classical : int
    Trials of the classical zero-failure test without credit.
n_prior : int
    Further failure-free trials needed with the credit; 1000001 when no
    count up to 1000000 suffices.
prior_alone_p : float
    Probability under the prior alone that the reliability is at least r0.
already_met : bool
    prior_alone_p >= conf.
obs_s, obs_f : int, default 0
    Successes and failures of the new test, when evaluated.
post_mean : float, default nan
    Posterior mean of the reliability.
post_lb : float, default nan
    Posterior lower bound at confidence conf (its 1 - conf quantile).
post_p_meet : float, default nan
    Posterior probability that the reliability is at least r0.
evaluated : bool, default False
    True when the posterior fields were filled from observed results.
)";

// The credited counts are floats because earlier results may be credited in part. Leaving both
// observed counts at 0 asks for planning alone.
inline constexpr const char* prior_credit_sig =
    "def prior_credit(r0: float, conf: float, prior_s: float, prior_f: float, obs_s: int = 0, obs_f: int = 0) "
    "-> PriorPlan";
// With r0 0.9, conf 0.9 and no credit the condition becomes 1 - 0.9 ** (1 + n) >= 0.9, so n_prior
// is 21 against an n_classical of 22: the uniform prior itself counts as one success. Ten credited
// successes bring n_prior down to 11. Bisection is valid only because each further success raises
// the probability; a criterion without that property would need a scan.
inline constexpr const char* prior_credit = R"(Plan a zero-failure demonstration with credit for earlier results.

n_classical is ceil(ln(1 - conf) / ln(r0)); n_prior is the smallest count n
of further failure-free trials with 1 - I_r0(1 + prior_s + n, 1 + prior_f)
>= conf (I the regularized incomplete beta function), found by doubling and
bisection since the probability grows with n. When obs_s or obs_f is not
zero the posterior Beta(1 + prior_s + obs_s, 1 + prior_f + obs_f) is
evaluated too.

Parameters
----------
r0 : float
    Reliability per trial to demonstrate, strictly between 0 and 1.
conf : float
    Confidence, from 0.5 to 0.999.
prior_s, prior_f : float
    Credited earlier successes and failures, finite and not negative.
obs_s, obs_f : int, default 0
    Successes and failures of the new test, finite and not negative.

Returns
-------
PriorPlan
    The plan, with the posterior fields when results were given.

Raises
------
ValueError
    In this order: r0 outside (0, 1); conf outside [0.5, 0.999]; a count
    that is negative or not finite; counts so large that the Beta laws'
    parameters add up past the double range.
)";

// register_estimation assigns this text to __doc__ after the class is made. The extra attributes
// are set on the finished instance, so asdict leaves them out, and a plan from estimation_plan has
// none of them. The table sizes are collected in an ordered set, which sorts them and merges
// duplicates: n = 31 gives seven rows, n = 20 gives six.
inline constexpr const char* estimation_plan_class = R"(An estimation test plan: units needed for a target precision.

Parameters
----------
quantity : str
    "blife" (a percentile) or "reliability" (the reliability at t_eval).
percent : float
    Percentile of the B-life, per cent (kept also for "reliability").
beta_plan : float
    Planning shape or spread (the shape_plan argument).
eta_plan : float
    Planning scale or location (the scale_plan argument).
conf : float
    Confidence of the bounds.
ratio_target : float
    Target ratio of the bounds for a "ratio" precision, else NaN.
n : int, default 0
    Units of the plan.
se1 : float, default nan
    Standard error of the estimated quantile on the family's axis for one
    unit (sigma times the square root of the variance factor).
rows : list of tuple of (int, float)
    Precision at n for n of {n, 5, 10, 20, 50, 100, 200}, ascending.
warnings : list of str
    Cautions: estimation_plan2 adds one when the search stops at its cap
    of 10,000,000 units without meeting the target.

Notes
-----
A plan made by estimation_plan2 also carries the attributes dist,
precision, target_prec, bound, censor_time, t_eval, n_given (bool) and
achieved (the precision at n); they are not dataclass fields.
)";

// This text is what readers and type stubs see, while the default that takes effect is the one
// given to m.def; keep the two in step. None for z_c is turned into an empty optional, which
// selects the complete test.
inline constexpr const char* varfactor_sig =
    "def varfactor(kind: str, z_q: float, z_c: float | None = None) -> float";
// The binding checks kind first and then converts z_q and z_c, all before it releases the
// interpreter lock, because the conversions touch Python objects and the quadrature does not. For
// a complete normal sample the information matrix is diagonal with 1 and 2, so the factor is 1 +
// z_q ** 2 / 2: at the 10 % point, z_q = -1.2816, it is about 1.82.
inline constexpr const char* varfactor = R"(Variance factor of an estimated standardized quantile.

n Var(mu_hat + sigma_hat z_q) / sigma^2 from the inverse of the expected
Fisher information of one unit of the location-scale law: each product of
the failure scores integrated against the density over [-40, 40] (complete
test) or [-40, z_c] plus the censored unit's part (Type-I censoring at the
standardized point z_c), by adaptive quadrature with at most 200
subintervals.

Parameters
----------
kind : str
    "sev" (smallest extreme value: the Weibull law on ln t), "normal" or
    "logistic".
z_q : float
    Standardized value of the quantity to be estimated.
z_c : float or None, default None
    Standardized censoring point; None for a complete test. A point beyond
    40 where nothing survives is a complete test.

Returns
-------
float
    The variance factor; infinite where z_q ** 2 leaves the double range.

Raises
------
ValueError
    An unknown kind (a value that is not a str, an array among them, is no
    kind); a censoring point below -40 (or NaN), before which no failure
    could be seen.
numpy.linalg.LinAlgError
    A singular information matrix.
)";

// The defaults are written a second time in register_estimation, and a change here alone would
// alter the documentation but not the behaviour. Left at its defaults, the call plans a B10 life
// of a Weibull law with shape 2 to a two-sided ratio of 2, the same case as the defaults of
// estimation_plan.
inline constexpr const char* estimation_plan2_sig =
    "def estimation_plan2(quantity: str = 'blife', percent: float = 10.0, t_eval: float = 0.0, "
    "dist: str = 'weibull', shape_plan: float = 2.0, scale_plan: float = 100.0, conf: float = 0.9, "
    "precision: str = 'ratio', target_prec: float = 2.0, bound: str = 'two', censor_time: float = 0.0, "
    "n_given: int = 0) -> EstimationPlan";
// The inputs reduce to a location, a spread and the standardized points z_q and z_c; a Weibull
// takes ln(scale) and 1/shape, so censoring at the scale itself gives z_c = 0. One precision
// function of n then serves the search, the table and achieved, and a first guess solves it for
// the target. The cap is reported as a caution only if the precision there still misses the
// target. A bool n_given is refused because Python would otherwise read True as 1 unit.
inline constexpr const char* estimation_plan2 = R"(Units needed to estimate a percentile or a reliability to a precision.

The large-sample (Fisher-matrix) variance of the maximum-likelihood estimate
under the planning law sets the width of its bounds. Families and their
planning values: "weibull" (shape beta, scale eta), "lognormal" and
"loglogistic" (sigma of ln t, median) on the log time axis; "sev", "normal"
and "logistic" (sigma, location) on the data axis. Precision forms: a
"ratio" of the bounds of a percentile (log-axis families; two-sided: upper
over lower, one-sided: estimate over bound), a "distance" in time or data
units (from the estimate to its upper bound on the log axis, the half-width
on the data axis), and for "reliability" the half-width of the bounds on the
probability scale. n is the smallest count from 3 (at most 10,000,000) whose
precision meets the target, or, when n_given > 0, that count itself. A
search that stops at the cap without meeting the target adds a caution.
Precisions are numbers for every count: where the planned quantile
underflows to 0 while exp(half-width) overflows, the distance is taken in
logarithms, and a reliability whose standardized density is 0 has no
spread; a precision beyond the double range is infinite. A B-percent life
below 1e-4 % takes -ln(1 - p) from log1p.

Parameters
----------
quantity : str, default "blife"
    "blife" plans the B-percent life; "reliability" the reliability at
    t_eval; any other value the quantile at the probability the planning
    law gives t_eval.
percent : float, default 10.0
    B-life percentage, strictly between 0 and 100 (for "blife").
t_eval : float, default 0.0
    Time of the planned reliability, positive and finite (other quantities).
dist : str, default "weibull"
    Planning family.
shape_plan : float, default 2.0
    Planning shape (Weibull) or sigma, a positive finite number (for the
    Weibull, with 1 / shape finite too).
scale_plan : float, default 100.0
    Planning scale (Weibull eta, median e^mu) or location mu, a positive
    finite number.
conf : float, default 0.9
    Confidence of the bounds, from 0.5 to 0.999.
precision : str, default "ratio"
    "ratio" or "distance".
target_prec : float, default 2.0
    Target precision: a ratio above 1, or a positive distance.
bound : str, default "two"
    "two", "upper" or "lower" (the one-sided bounds are treated alike).
censor_time : float, default 0.0
    Common censoring time of every unit; 0 or less for a complete test.
n_given : int, default 0
    When above 0, the number of units whose precision is reported: a whole
    number of at least 1 (a whole float is read as its integer).

Returns
-------
EstimationPlan
    With the attributes dist, precision, target_prec, bound, censor_time,
    t_eval, n_given and achieved set on the instance.

Raises
------
ValueError
    In this order: an unknown family; a confidence outside [0.5, 0.999]; a
    planning shape or scale not a positive finite number (or a Weibull
    shape whose spread 1 / shape overflows); an unknown precision or bound; a
    NaN censoring time; a percent outside (0, 100) ("blife") or an
    evaluation time not positive and finite; a censoring point so early
    (more than 40 spreads before the planning law's location, or where the
    information matrix is not finite and positive definite in double
    precision) that the test carries no usable information; a "ratio"
    precision for "reliability"; a ratio target of 1 or less; a ratio for a
    data-axis family; a given n below 1, fractional or infinite; a
    precision target not positive when n is searched. A precision beyond
    the double range is reported as infinite (with n at its cap when
    searched).
TypeError
    A value of the wrong type, named; n_given given as a bool.
)";

// The names beta_plan and eta_plan match the fields of EstimationPlan, whereas estimation_plan2
// calls the same two values shape_plan and scale_plan and stores them in these fields.
inline constexpr const char* estimation_plan_sig =
    "def estimation_plan(percent: float = 10.0, beta_plan: float = 2.0, eta_plan: float = 100.0, "
    "conf: float = 0.9, ratio_target: float = 2.0) -> EstimationPlan";
inline constexpr const char* estimation_plan = R"(Units for a complete Weibull test to estimate a B-life to a ratio.

The two-sided bounds of the B-percent life have an upper-to-lower ratio
exp(2 z se1 / sqrt(n)), se1 the one-unit standard error of ln t_p from the
closed-form smallest-extreme-value information matrix; n is the smallest
whole number (at least 3) that meets ratio_target.

Parameters
----------
percent : float, default 10.0
    B-life percentage, strictly between 0 and 100.
beta_plan : float, default 2.0
    Planning Weibull shape, a positive finite number.
eta_plan : float, default 100.0
    Planning Weibull scale, a positive finite number (stored; it does not
    enter the size).
conf : float, default 0.9
    Two-sided confidence, from 0.5 to 0.999.
ratio_target : float, default 2.0
    Target upper-to-lower ratio of the bounds, above 1.

Returns
-------
EstimationPlan
    Of quantity "blife", with the ratio at n for the table's sizes (a ratio
    beyond the double range is infinite). n has no cap. A percent below
    1e-4 takes -ln(1 - p) from log1p.

Raises
------
ValueError
    In this order: percent outside (0, 100); a planning shape or scale not
    a positive finite number; a ratio target of 1 or less; a confidence
    outside [0.5, 0.999]; then a count beyond the double range (a shape so
    small that no countable number of units meets the target).
)";

}  // namespace kavrel_docs
