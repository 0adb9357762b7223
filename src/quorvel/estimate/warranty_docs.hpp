// Reference docstrings and signatures of the warranty module's public names.
#pragma once

namespace warranty_docs {

// register_fit sets this text as the class's __doc__ after the class is defined. The raw string
// has an empty delimiter, so a closing parenthesis directly followed by a double quote inside the
// text would end the literal early. As an example of the rules, with n_periods 4 cohort 3 has age
// 2. If 100 units were shipped and its row is 1, 2, 0, 0, returns becomes 1, 2 and in_field is 97.
inline constexpr const char* cohort_class = R"(One production cohort of a warranty triangle.

Built by build_cohorts; the warranty result keeps the list and the post-fit
analyses read it. Conservation holds: sum(returns) + in_field = shipped.

Attributes
----------
index : int
    The cohort number, 1-based in input order (cohort 1 is the oldest).
shipped : float
    Units shipped.
returns : list of float
    Returns per service period since shipment, exactly ``age`` entries
    (the given row cut after ``age`` entries and padded with 0.0).
age : int
    Service periods in the field: n_periods - index + 1.
in_field : float
    Units still in the field, right-censored at ``age``.)";

// The defaults named here repeat those given to the members in result_record, so a change to one
// needs the other. The covariance lives on the internal vector, not on p1 and p2: for a Weibull,
// se_p1 is p1 times the root of the first diagonal entry, so p1 = 2 with a variance of 0.01 gives
// 0.2. For the lognormal and normal families p1 is itself the internal coordinate, and the root is
// taken as it is.
inline constexpr const char* result_class = R"(A fitted warranty triangle with its return forecast.

Made by analyze_warranty. ``p1`` and ``p2`` depend on the family: shape and
scale for "weibull", "loglogistic" and "gamma"; 1.0 and the mean life for
"exponential"; the mean and standard deviation of ln life for
"lognormal"; the mean and standard deviation of life for "normal". Ages and
times are in service periods.

Attributes
----------
dist : str
    The family name as passed.
p1, p2 : float
    The fitted parameters (see above).
se_p1, se_p2 : float
    Their standard errors, by the delta method from the internal vector
    (se_p1 is 0.0 for the exponential).
loglik : float
    The maximised grouped log-likelihood.
cov : numpy.ndarray
    2 x 2 covariance of the internal vector: (ln p1, ln p2) for
    "weibull", "gamma" and "loglogistic", (0, ln p2) for "exponential"
    (first row and column zero), (p1, ln p2) for "lognormal" and "normal".
cohorts : list of Cohort, default a new empty list
    The cohorts of the triangle, in input order.
intervals : list of tuple of float, default a new empty list
    The pooled rows (start, end, failed, censored), one per service period.
n_returns : int, default 0
    Returns in the whole triangle.
in_field_total : float, default 0.0
    Units still in the field, over all cohorts.
horizon : int, default 4
    Number of forecast periods.
ci : float, default 0.95
    Two-sided confidence level of the forecast band.
period_label : str, default "period"
    The caller's name for one service period (display only).
n_periods : int, default 0
    Width of the triangle: the oldest cohort's age.
periods_given : bool, default True
    Whether the caller gave n_periods.
forecast_rows : list of tuple, default a new empty list
    (j, expected, lo, hi) for the future periods j = 1 .. horizon: expected
    returns of the units still in the field and the delta-method band,
    lo clipped at 0.
next_detail : list of tuple, default a new empty list
    (cohort index, expected returns of that cohort in the next period).
warnings : list of str, default a new empty list
    Cautions, as catalogue texts.)";

// At t = p2 a Weibull gives 1 - exp(-1), about 0.632, whatever its shape, and a loglogistic gives
// 0.5. The exponential can share the Weibull formula because its p1 is 1.0. m_cdf checks the
// parameters before evaluating, so a bad record raises even at t <= 0, where the answer would
// otherwise be a plain 0.0.
inline constexpr const char* cdf = R"(Fitted fraction failed by age t, F(t).

"weibull" and "exponential": 1 - exp(-(t/p2)^p1); "loglogistic":
1/(1 + (t/p2)^-p1); "gamma": the regularised lower incomplete gamma function
P(p1, t/p2); "normal": Phi((t - p1)/p2) for every t; any other name is read
as "lognormal": Phi((ln t - p1)/p2). Every family but the normal gives 0.0
for t <= 0. A power (t/p2)^p1 beyond the double range gives F's limit
there: 1.0, or 0.0 for the loglogistic law; a loglogistic F below the
normal doubles keeps its subnormal value.

Parameters
----------
t : float
    Age, in service periods.

Returns
-------
float
    F(t).

Raises
------
TypeError
    When t or a parameter of the record is not a real number.
ValueError
    When the record's parameters are not finite, or a shape or the scale
    or spread is not above 0.)";

// nanobind shows this text in place of the signature it would generate. The adjacent literals are
// joined without a separator, so the blank at the end of each piece is needed. The default written
// here only describes the one bound in register_fit, and both must be changed together.
inline constexpr const char* build_cohorts_sig =
    "def build_cohorts(shipments: numpy.typing.ArrayLike, "
    "returns_matrix: numpy.typing.ArrayLike, "
    "n_periods: int | None = None) -> list[Cohort]";

// Example: shipments 100, 80 with rows (2, 1) and (3) pass. Cohort 1 has age 2, 3 returns and 97
// units in the field; cohort 2 has age 1, 3 returns and 77 in the field; the 6 returns meet the
// minimum of 3. With rows (1, 0) and (1) every cohort passes by itself, but the last gate refuses
// the triangle for its 2 returns. The order of the gates is part of the contract, since it decides
// which text a caller with several faults sees.
inline constexpr const char* build_cohorts = R"(Check a warranty triangle and make one Cohort per production cohort.

Cohort i (1-based, oldest first) has age n_periods - i + 1 service periods;
its row of returns is cut after ``age`` entries (the extra ones must be 0)
and padded with 0.0. The gates run in order and the first failing one
wins: different numbers of shipments and rows; fewer than 2 cohorts;
n_periods below the number of cohorts; a triangle of more than 10,000,000
cohort-period cells; then cohort by cohort a shipment that is not a finite
number above 0, a negative return, a return that is not a whole number, a
positive return past the cohort's age, returns above the shipment; finally
fewer than 3 returns in all.

Parameters
----------
shipments : sequence of float
    Units shipped per cohort, oldest first (fractions allowed; entries of
    any real number type, Fraction and Decimal included, are read as
    doubles, in the rows of returns too).
returns_matrix : sequence of sequence of float
    Row i: cohort i's returns in its 1st, 2nd, ... service period; whole
    numbers, not negative.
n_periods : int or None, optional
    Calendar periods observed (the triangle's width); None for the number
    of cohorts.

Returns
-------
list of Cohort
    The cohorts in input order.

Raises
------
ValueError
    The catalogue text of the failing gate, with the cohort number where a
    cohort fails.
TypeError
    n_periods that is not an integer, or an entry that is not a number.
OverflowError
    A return of +inf (it cannot be truncated to an integer), or n_periods
    beyond 64 bits.)";

// The arguments are those of build_cohorts, but the result is plain tuples of four numbers, not
// Cohort records, so the rows can go straight to the grouped fits and objectives.
inline constexpr const char* preprocess_sig =
    "def preprocess_warranty(shipments: numpy.typing.ArrayLike, "
    "returns_matrix: numpy.typing.ArrayLike, "
    "n_periods: int | None = None) -> list[tuple[float, float, float, float]]";

// Example: shipments 100, 80 with rows (2, 1) and (3) give (0, 1, 5, 77) and (1, 2, 1, 97). Period
// 1 pools 2 + 3 returns and censors cohort 2, which is exactly 1 period old; period 2 has only
// cohort 1 left. Failed and censored sum to 6 + 174 = 180, the units shipped. A period without
// returns or censored units still keeps its row, so row j always describes period j.
inline constexpr const char* preprocess = R"(Pool a warranty triangle into grouped life-data rows.

Runs the gates of build_cohorts, then gives one row (j - 1, j, failed,
censored) per service period j = 1 .. n_periods: failed is the period-j
returns of every cohort at least j periods old, censored the units still in
the field of the cohort exactly j periods old. No row is dropped; failed
plus censored over the rows equals the units shipped. These are the rows
analyze_warranty fits.

Parameters
----------
shipments : sequence of float
    Units shipped per cohort, oldest first.
returns_matrix : sequence of sequence of float
    Each cohort's returns per service period.
n_periods : int or None, optional
    Calendar periods observed; None for the number of cohorts.

Returns
-------
list of tuple of float
    The rows (start, end, failed, censored), in service periods.

Raises
------
ValueError
    A gate of build_cohorts.
TypeError
    n_periods that is not an integer, or an entry that is not a number.
OverflowError
    A return of +inf, or n_periods beyond 64 bits.)";

// The five defaults in this text are repeated as real argument values in register_fit; the string
// itself sets nothing. dist is annotated as str, yet the binding also lets None and other objects
// through, so that analyze_warranty can answer them with its own unknown-family text.
inline constexpr const char* analyze_sig =
    "def analyze_warranty(shipments: numpy.typing.ArrayLike, "
    "returns_matrix: numpy.typing.ArrayLike, dist: str = 'weibull', "
    "horizon: int = 4, ci: float = 0.95, period_label: str = 'period', n_periods: int | None = None) "
    "-> WarrantyResult";

inline constexpr const char* analyze = R"(Fit a life family to a warranty triangle and forecast its returns.

The triangle is checked and pooled as preprocess_warranty does, the family
is fitted to the pooled rows by grouped maximum likelihood ("weibull" and
"gamma" by the grouped fits of quorvel.estimate.hestrel and
quorvel.estimate.brastel, "lognormal" by the grouped lognormal search,
"exponential", "normal" and "loglogistic" by Nelder-Mead here, the
exponential from the mean life of failures over exposure; every search's
absolute tolerances are raised to four units of the rounding of its
objective, a sum of one term per period, and of its coordinates where the
stated 1e-10 lies below them, as on large fleets and long triangles). The
point found is then checked as a maximum of the warranty likelihood (a
small Newton gain and a negative definite Hessian from differences whose
steps follow the curvature); a point that fails is carried to the maximum
by Newton steps, and where none is reached the fit is refused. The
covariance of the family's internal vector is the inverse of the numeric
Hessian of the negative log-likelihood (for the exponential, the inverse
of the curvature in ln theta); where that matrix is not positive definite
or its differences touch the likelihood's 1e12 wall, the inverse of the
check's Hessian is used, so no standard error is 0 or NaN. A unit of a
cohort of age a still in the field fails in future period j with
probability (F(a + j) - F(a + j - 1)) / (1 - F(a)), each difference taken
on the side of the law where its values are small (the survival function
S = 1 - F where F(a + j) passes 1/2), so that a cohort deep in either tail
keeps its digits; each forecast row gives the fleet's expected returns with
a delta-method band at level ci. A caution is added when under 2 % of the
units shipped have come back, the share shown to two significant figures.

Returns that lie all in the first service period, or all in the last
periods observed with no unit left in the field after them, leave the
two-parameter families without a maximum: the likelihood keeps rising as
the law's spread runs to infinity (every family but the normal) or to 0,
and such triangles are refused for those families. The exponential has a
maximum for them.

The normal and loglogistic searches start where the stated method says;
where that start does not reach a maximum (returns all early in a long
triangle put it where the likelihood is not defined), they start again
from the data (normal: a mean of twice the last period observed and a
spread of one such span; loglogistic: shape 1 at the mean life that the
exponential start gives), and the point is checked the same way. Where a
Weibull, gamma or loglogistic fit finds no maximum, the likelihood is
searched on (ln shape, shape x ln scale): a maximum there whose scale lies
beyond the largest double (a shape near 0, a scale of 10^400, say) is
refused with a text saying that the estimate exists beyond the range of
numbers.

Parameters
----------
shipments : sequence of float
    Units shipped per production cohort, oldest first (any real number
    type, Fraction and Decimal included).
returns_matrix : sequence of sequence of float
    Each cohort's returns per service period.
dist : str, optional
    "weibull" (default), "lognormal", "exponential", "loglogistic",
    "normal" or "gamma".
horizon : int, optional
    Number of future periods to forecast, 1 to 10,000 (default 4); an
    integer, not a bool.
ci : float, optional
    Two-sided confidence level of the band, strictly between 0.5 and 0.999
    (default 0.95).
period_label : str, optional
    Name of one service period, kept for display (default "period").
n_periods : int or None, optional
    Calendar periods observed; None for the number of cohorts.

Returns
-------
WarrantyResult
    Parameters, standard errors, covariance, log-likelihood, cohorts,
    pooled rows, forecast rows, next-period detail per cohort and cautions.

Raises
------
ValueError
    An unknown family, a horizon that is not an integer from 1 to 10,000, a
    confidence level outside (0.5, 0.999) (in that order, before the
    triangle); a gate of build_cohorts; the Weibull or gamma fit's own
    refusals; a lognormal search that does not converge; returns that do
    not determine a two-parameter law (above); an estimate beyond the range
    of double-precision numbers (above); the warranty fit's refusal
    when a search does not converge, a matrix is singular, a value
    overflows or the point found cannot be brought to a maximum.
TypeError
    horizon or n_periods that is not an integer (a bool included), or an
    entry that is not a number.
ImportError
    When the Weibull or gamma estimator cannot be loaded.)";


// Example: 200 units shipped and a fitted fraction of 0.05 give expected 10, and 18 observed
// returns a ratio of 1.8. The ratio does not decide the flag; only the band does. With a
// fractional shipment the two use different sizes: 200.7 units give expected 10.035, while the
// band counts 200 trials. A NaN band end needs its own rule because comparisons with NaN are false
// and would otherwise look like a cohort inside the band.
inline constexpr const char* batch_row_class = R"(One cohort's returns so far against the fleet-wide fit.

Made by batch_outliers.

Attributes
----------
cohort : int
    The cohort's index.
observed : float
    The cohort's total returns so far.
expected : float
    Units shipped times the fitted fraction failed at the cohort's age.
lo, hi : float
    The exact binomial band of returns at the result's confidence level
    (a count each), for the shipment truncated to whole units.
ratio : float
    observed / expected; inf when expected is not above 0.
flagged : bool
    True when observed lies outside [lo, hi] (or a band end is NaN).)";

// Example: a target of 0.02 means 20 claims per 1000 units, and at a cost of 50 per claim a
// cost_per_1000 of 1000. Bounds made on the log scale multiply and divide t_w by the same factor,
// so they stay above 0 and are not symmetric about t_w. The normal family works on t_w itself and
// can fall below 0, hence its clipping.
inline constexpr const char* length_class = R"(A warranty length designed for a target claim fraction.

Made by warranty_length. Times are in service periods.

Attributes
----------
target : float
    The target claim fraction.
t_w : float
    The warranty length: the fitted law's quantile at the target.
t_lo, t_hi : float
    Delta-method confidence bounds on t_w (on the log scale, except for the
    normal family, whose lower bound is clipped at 0).
claims_per_1000 : float
    Expected claims within the warranty per 1000 units (1000 target).
cost_per_1000 : float
    claims_per_1000 times the cost per claim.)";

// The five tuple places are the period as an int, then the expected, low and high cost and the
// running reserve as floats. cost_claim has no default here, unlike in warranty_length, because a
// reserve needs a cost above 0.
inline constexpr const char* reserve_rows_sig =
    "def reserve_rows(res: WarrantyResult, cost_claim: float) -> list[tuple[int, float, float, float, float]]";

// Example: at a cost of 20 the forecast rows (1, 5, 2, 8) and (2, 4, 1, 7) become (1, 100, 40,
// 160, 100) and (2, 80, 20, 140, 180). Only the expected cost is accumulated. The low and high
// columns belong to their own period, and adding them up would not give a band for the total.
inline constexpr const char* reserve_rows = R"(Price a return forecast as a warranty reserve.

Each forecast row (j, expected, lo, hi) becomes (j, expected cost, lo cost,
hi cost, cumulative reserve), every money column being the forecast column
times the cost per claim; the last cumulative value is the sum of the
reserves.

Parameters
----------
res : WarrantyResult
    A result of analyze_warranty.
cost_claim : float
    Cost of one claim, finite and above 0.

Returns
-------
list of tuple
    One row per forecast row, in forecast order.

Raises
------
ValueError
    A cost per claim that is not a finite number above 0; a forecast row of
    other than four values (named by its index).
TypeError
    A cost that is not a real number; res that is no WarrantyResult (an
    object without a result's fields), named; forecast_rows that is not a
    sequence of (period, expected, lo, hi) rows, or a row that is none.)";

// No level is passed, because the band uses the confidence level stored in the result; a band at
// another level needs a result with another ci.
inline constexpr const char* batch_outliers_sig = "def batch_outliers(res: WarrantyResult) -> list[BatchRow]";

// With ci = 0.95 the two probabilities are 0.025 and 0.975. The binomial quantile is the smallest
// whole count whose cumulative probability reaches the given value, so each side outside the band
// holds at most 0.025. If the fitted law were exact, 20 cohorts would thus show at most one flag
// by chance on average. F comes from res.cdf, so the family name and parameters held by the record
// decide the band.
inline constexpr const char* batch_outliers = R"(Flag production cohorts whose returns stray from the fleet-wide fit.

For each cohort, F = res.cdf(age) is the fitted fraction failed at its age;
the band is scipy.stats.binom.ppf at (1 - ci)/2 and 1 - (1 - ci)/2 for
int(shipped) trials with probability F, and a cohort outside it is
flagged.

Parameters
----------
res : WarrantyResult
    A result of analyze_warranty.

Returns
-------
list of BatchRow
    One row per cohort, in cohort order.

Raises
------
ValueError, OverflowError
    A record built by hand whose shipment is NaN or infinite.
TypeError
    res that is no WarrantyResult (an object without a result's fields).)";

// The default cost of 0.0 lets a caller ask for the length alone; cost_per_1000 is then 0.
inline constexpr const char* warranty_length_sig =
    "def warranty_length(res: WarrantyResult, target: float, cost_claim: float = 0.0) -> LengthDesign";

// Example: a Weibull with p1 = 2 and p2 = 10 at target 0.02 gives 10 times the root of 0.0202,
// about 1.42 periods, and cdf at that age gives back 0.02. Below a target of 0.5, z_q is negative,
// so a wide normal fit can have no usable length: p1 = 5 and p2 = 4 at 0.02 give about 5 - 8.2 =
// -3.2, which is refused.
inline constexpr const char* warranty_length = R"(The warranty length whose expected claim fraction is a target.

t_w is the fitted law's quantile at the target ("weibull" and
"exponential": p2 (-ln(1 - q))^(1/p1); "loglogistic": p2 (q/(1 - q))^(1/p1);
"gamma": the gamma quantile; "normal": p1 + p2 z_q; "lognormal":
exp(p1 + p2 z_q)); its band comes from the gradient of ln t_w (of t_w for the
normal family) on the internal vector and the result's covariance, at the
result's confidence level. Below a target of 1e-4, -ln(1 - q) is taken from
log1p (1 - q has lost the target's digits there, and is 1 below 1.1e-16);
a gamma quantile that underflows to 0 takes its gradient from the lower
tail's first-order law P(k, x) = x^k / Gamma(k + 1).

Parameters
----------
res : WarrantyResult
    A result of analyze_warranty.
target : float
    Target claim fraction within the warranty, strictly between 0 and 0.5.
cost_claim : float, optional
    Cost of one claim, a finite number (default 0.0).

Returns
-------
LengthDesign
    t_w with its bounds, claims and cost per 1000 units.

Raises
------
ValueError
    A target outside (0, 0.5) or NaN; a cost that is not finite; a normal
    fit whose quantile at the target is not above 0.
OverflowError
    A bound beyond the double range.
TypeError
    res that is no WarrantyResult (an object without a result's fields).)";

// The value type is a union because "oldest_age" is a whole number of periods while the two
// fractions are floats.
inline constexpr const char* maturity_sig = "def maturity(res: WarrantyResult) -> dict[str, float | int]";

// Example: 6 returns from 180 units shipped give "frac_failed" 0.033, and with two periods
// observed "f_oldest" is the fitted F(2). The two are not estimates of the same quantity: the
// first mixes cohorts of different ages, the second speaks of one age only.
inline constexpr const char* maturity = R"(How far the fleet and the fitted law have matured.

Parameters
----------
res : WarrantyResult
    A result of analyze_warranty.

Returns
-------
dict
    "frac_failed": returns over units shipped so far; "oldest_age": the
    oldest cohort's age in periods; "f_oldest": the fitted fraction failed
    by that age.

Raises
------
ValueError
    A record without cohorts.
TypeError
    res that is no WarrantyResult (an object without a result's fields);
    cohorts that is not a sequence of Cohort records.)";

// The union covers the mixed answer: "ok" and "inside" are bool, "n" is an int, "lo" and "hi" are
// floats. A caller must look at "ok" before reading the last three, since they are absent when it
// is False.
inline constexpr const char* warranty_trust_sig =
    "def warranty_trust(res: WarrantyResult, m: int = 50, seed: int | None = 41) -> dict[str, bool | int | float]";

// The default m = 50 needs 50 // 3 = 16 successful refits. For m = 20 the floor of 10 applies, and
// with m below 10 "ok" can never be True. Because one generator runs through the replicates in
// turn, a larger m with the same integer seed repeats the earlier replicates and adds new ones.
// The limit on unit lives depends on the fleet: at m = 50 it is reached beyond 2 x 10^8 units
// shipped.
inline constexpr const char* warranty_trust = R"(Check a warranty result against triangles re-simulated from its own law.

One generator numpy.random.default_rng(seed) feeds every replicate in turn.
Each replicate draws, cohort by cohort, int(shipped) uniforms u (the
stream of Generator.random), turns each into a life by the fitted law's
inverse and counts it in period j when j - 1 < life <= j <= age; the
triangle of those counts is refitted by analyze_warranty's core with the
same family, horizon 1, the result's ci and n_periods the oldest age. A
refit that fails is dropped. With at least max(m // 3, 10) refits the
answer gives the 5th and 95th percentiles of their next-period forecasts
(numpy's linear rule) and whether the result's own next-period forecast
lies between them.

Simulated lives at or below 0 count in no period: those units stay in the
field for ever. A normal-family law puts mass there (its F at age 0 is
above 0), which its own forecast counts as failed before age 0; the
replicates instead keep those units in the field and their refits see a
fleet the law does not describe. On a normal-family result the analytic
forecast may therefore lie outside the re-simulated spread ("inside"
False) because of the law's mass at or below age 0, not because of a
fault of the fit.

Parameters
----------
res : WarrantyResult
    A result of analyze_warranty.
m : int, optional
    Number of replicates (default 50, at most 100,000); 0 or less runs
    none.
seed : int or None, optional
    Seed of the generator (default 41).

Returns
-------
dict
    "ok" and "n" (the refits that succeeded); when ok also "lo", "hi" and
    "inside".

Raises
------
ValueError
    More than 100,000 replicates; more than 10^10 unit lives to draw
    (replicates times units shipped); a negative seed; a record built by
    hand with a NaN or negative shipment, or a Weibull or loglogistic
    record with a shape of 0 (which has no inverse law to draw from); a
    forecast row of other than four values.
TypeError
    res that is no WarrantyResult (an object without a result's fields);
    m that is not an integer; a seed that is not an integer >= 0, a list
    of them or a numpy seeding object; cohorts or forecast_rows that is
    not a sequence of records or rows.
KeyboardInterrupt
    On Ctrl-C, between and within cohorts.)";

}  // namespace warranty_docs
