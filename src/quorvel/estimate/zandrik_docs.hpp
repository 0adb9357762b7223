// Signatures and reference docstrings of quorvel.estimate.zandrik's public
// names, kept apart from the binding code they describe.
#pragma once

namespace zandrik_docs {

// Holds the help text of the survival module: three record docstrings, then signatures and
// docstrings of its functions. The texts describe one chain of data. For exact times, the
// Kaplan-Meier table and the family ranking are combined by analyze_survival, and the ranked rows
// also feed id_plot_points. For interval data, the Turnbull rows and the rows of interval_id meet
// in interval_id_plot_points, and turnbull_bands adds bootstrap limits to the Turnbull curve. A
// changed row shape therefore has to be followed through the texts of its consumers.
inline constexpr const char* km_row_class = R"(One distinct failure time of a Kaplan-Meier table.

Parameters
----------
t : float
    The failure time, hours; rows ascend in t.
at_risk : int
    Units whose failure or censoring time is at or after t (a unit censored
    exactly at t is counted).
failed : int
    Failures at exactly t, ties counted.
censored_after : int
    Censored times from t up to the next failure time (for the last row,
    every censored time at or after t).
s : float
    Product-limit survival just after t.
se : float
    Greenwood standard error of s.
lo, hi : float
    Lower and upper log(-log) confidence bounds of s at the call's level.
)";

// Test ok for success, not a finite aicc: interval_id leaves successful rows unscored when it has
// three or fewer pooled units. The default values describe a failed row, with no model and NaN
// figures.
inline constexpr const char* id_row_class = R"(One candidate family of a distribution-identification table.

Parameters
----------
name : str
    Display name of the family.
ok : bool
    True when the family was fitted and passed the checks.
reason : str, default ""
    Empty on success; otherwise the text of the error that stopped the
    candidate.
model : Durnop or None, default None
    The fitted life model on success.
loglik : float, default nan
    Maximised log-likelihood of the fitted model.
k_params : int, default 0
    Fitted parameters counted by the information criterion.
aicc : float, default nan
    Corrected Akaike information criterion of the row.
b10 : float, default nan
    Time by which 10 % of units fail, hours.
median : float, default nan
    Median life, hours.
)";

// best_name and overlay_name are independent: with the overlay switched off, the ranking's winner
// is still named while overlay_name is empty and overlay is None. The counts obey n = n_fail +
// n_cens, so 12 failures and 5 censored times give 17.
inline constexpr const char* survival_result_class = R"(The combined survival analysis of one data set.

Parameters
----------
n : int
    All units: failures plus censored times.
n_fail : int
    Failure times given, ties counted.
n_cens : int
    Censored times given.
ci : float
    Confidence level of the analysis.
rows : list of KmRow, default []
    The Kaplan-Meier table.
quartiles : dict, default {}
    Survival quartiles: keys 0.75, 0.5, 0.25, each the first failure time
    (hours) whose exact product-limit survival is at or below the key, or
    None.
id_rows : list of IdRow, default []
    The ranked identification table.
best_name : str, default ""
    Name of the best-ranked successful family ("" when none succeeded).
overlay_name : str, default ""
    Name of the family drawn over the curve ("" when none).
overlay : Durnop or None, default None
    The model drawn over the curve.
failures, censored : list of float, default []
    The failure and censored times, ascending, hours.
warnings : list of str, default []
    One text per family that could not be fitted.
)";

// Shorthand for the signatures below, removed again at the end of this header so that the name
// does not leak into files including it. A signature using it has to stand before that point.
#define QV_REALS "collections.abc.Iterable[float]"

// The dict values are typed float or None because a curve that ends high never reaches the lower
// quartiles.
inline constexpr const char* km_estimate_sig =
    "def km_estimate(failures: " QV_REALS ", censored: " QV_REALS
    ", ci: float = 0.95) -> tuple[list[KmRow], dict[float, float | None]]";
// Worked table: failures at 10, 20, 30 and censored times 20, 40. At 10, 5 are at risk and s =
// 0.8, with standard error 0.8 * sqrt(1/(5*4)) = 0.179. At 20 the unit censored there still
// counts, so 4 are at risk and s = 0.8 * 3/4 = 0.6. At 30 only 2 remain and s = 0.3. The quartiles
// are then 20 for 0.75, 30 for 0.5 and None for 0.25.
inline constexpr const char* km_estimate = R"(Kaplan-Meier product-limit table with Greenwood errors, log(-log) bands and quartiles.

Parameters
----------
failures : sequence of float
    Exact failure times, hours; ties allowed; at least 3. Entries are
    converted as float() converts them (numeric text included).
censored : sequence of float
    Right-censored (suspension) times, hours; an empty sequence when there
    are none. A unit censored at a failure time is at risk for it.
ci : float, default 0.95
    Two-sided confidence level of the band, 0.5 < ci < 0.999.

Returns
-------
rows : list of KmRow
    One row per distinct failure time, ascending.
quartiles : dict
    Keys 0.75, 0.5 and 0.25: the first failure time whose survival is at or
    below the key, or None when the curve never gets that low. The survival
    compared is the exact product of (at_risk - failed) / at_risk, so a
    curve that meets a level exactly (1/2 after 15 of 30 units) reaches it
    there even where the rounded ``s`` of the row lies an ulp above it.

Raises
------
ValueError
    An entry that float() cannot read as a number (text); fewer than 3
    failure times; a time that is not a positive finite number; ci outside
    (0.5, 0.999) (checked in this order).
TypeError
    An argument that is not a sequence, an entry that is not a number, or a
    level that is not a number.
)";

// rights is written out instead of using the macro because its entries may be None.
inline constexpr const char* turnbull_estimate_sig =
    "def turnbull_estimate(lefts: " QV_REALS ", rights: collections.abc.Iterable[float | None], "
    "tol: float = 1e-10, max_iter: int = 5000) -> list[tuple[float, float, float]]";
// Mass can sit only where a left end is directly followed by a right end. Units (0, 10], (5, 15]
// and (12, None) leave the support intervals (5, 10] and (12, 15]. The first unit needs the first
// interval, the third the second, and the middle unit covers both, so the likelihood is p1 * (p1 +
// p2) * p2 and is highest at 0.5 each. The rows are (10, 0.5, 0.5) and (15, 0.0, 0.5).
inline constexpr const char* turnbull_estimate = R"(Turnbull's self-consistent survival curve of interval-censored units.

Unit i failed in (lefts[i], rights[i]]; a right bound of None or +inf marks a
unit still running at lefts[i].

Parameters
----------
lefts : sequence of float
    Left bounds, hours, 0 <= L.
rights : sequence of float or None
    Right bounds, hours, R > L; None or +inf for a right-censored unit.
tol : float, default 1e-10
    Stop when no interval's mass changes by tol or more in an iteration;
    also loosens the check that the log-likelihood never falls. A finite
    number; 0 or below runs every one of max_iter iterations.
max_iter : int, default 5000
    Most expectation-maximisation iterations, from 1 to 100000.

Returns
-------
list of tuple
    One (t_right, survival_after, mass) per support interval, ascending: the
    interval's right end (hours), the survival just after it (clipped at 0)
    and the probability mass on it.

Raises
------
ValueError
    lefts and rights of different lengths; fewer than 3 units or more than
    100000; a unit without 0 <= L < R (NaN bounds included); every unit
    right-censored; tol not finite (NaN included); max_iter below 1 or
    above 100000; a unit left without mass during the iteration.
RuntimeError
    The log-likelihood fell during the iteration.
TypeError
    A bound that is not a number, or max_iter not an integer.
)";

// Type 7 interpolates at position (n - 1) * q counted from 0. For 10, 20, 40 and q = 0.25 the
// position is 0.5, halfway between the first two, giving 15; q = 0.9 gives position 1.8 and 20 +
// 0.8 * 20 = 36. An unsorted sequence would be interpolated between the wrong neighbours.
inline constexpr const char* q7 = R"(Type-7 (Hyndman-Fan) percentile of an ascending sequence.

Used by the bootstrap bands. xs must already be sorted; q lies in [0, 1].
Returns a float; IndexError for an empty sequence.
)";

// The replicate count and seed are written as literals here, and the docstring below names them
// again beside their constants; a new default has to be entered in both. The dict is typed Any
// because it mixes lists, counts, an array and a status text.
inline constexpr const char* turnbull_bands_sig =
    "def turnbull_bands(lefts: " QV_REALS ", rights: collections.abc.Iterable[float | None], "
    "ci: float = 0.95, B: int = 1000, seed: int = 20260826, tol: float = 1e-10, max_iter: int = 5000) "
    "-> tuple[list[tuple[float, float, float]], dict[str, typing.Any]]";
// The chance of an all-censored resample is ((n - f)/n)^n. With n = 10 and f = 2 it is 0.8^10 =
// 0.107, above 0.05, so the bands are refused; with f = 3 it is 0.7^10 = 0.028 and the bootstrap
// goes ahead. Each replicate has its own stream keyed by b, so raising B leaves the earlier
// resamples as they were. The matrix bound can bite with B in range: 100000 replicates at 501
// support points are 50.1 million values. A refused band still comes with the curve's rows.
inline constexpr const char* turnbull_bands = R"(Turnbull curve with seeded percentile-bootstrap confidence bands.

Replicate b resamples the n units with replacement by numpy's
``Generator(PCG64(SeedSequence(seed, spawn_key=(b,)))).integers(0, n, size=n)``,
re-estimates the Turnbull curve and reads it at the data's support points; a
resample whose units are all right-censored is counted and skipped. The bands
are type-7 percentiles of the replicate values at (1 - ci)/2 and
1 - (1 - ci)/2, clipped to [0, 1].

Parameters
----------
lefts, rights : sequence
    The units, as for ``turnbull_estimate``.
ci : float, default 0.95
    Two-sided confidence level, 0.5 < ci < 0.999.
B : int, default TURNBULL_BANDS_B (1000)
    Bootstrap replicates, 1 to 100000; a float is truncated.
seed : int, default TURNBULL_BANDS_SEED (20260826)
    Non-negative integer seed of the replicate streams.
tol : float, default 1e-10
    Passed to every Turnbull estimate.
max_iter : int, default 5000
    Passed to every Turnbull estimate.

Returns
-------
rows : list of tuple
    ``turnbull_estimate(lefts, rights, tol=tol, max_iter=max_iter)``.
bands : dict
    "support" and "S0" (the rows' right ends and survivals), "B", "seed",
    "ci", "n" (units), "f" (units with a finite right bound), "lower" and
    "upper" (K floats, or None), "M" (replicates evaluated), "k_deg"
    (replicates skipped as all right-censored), "replicates_evaluated"
    (M x K numpy array, or None), "p_deg" (the chance of an all-censored
    resample) and "status": "OK"; "TOO_FEW" below 10 units;
    "REFUSE_DEGENERATE" when p_deg exceeds 0.05 or no replicate could be
    evaluated.

Raises
------
ValueError
    ci outside (0.5, 0.999) (before anything else); every refusal of
    ``turnbull_estimate`` on the data; then, only when the bootstrap runs,
    B below 1 or above 100000, a negative seed, or a replicate matrix above
    50 million values.
TypeError
    A B or seed that is not a number (after the data's estimate), or, when
    the bootstrap runs, a seed that is not an integer.
RuntimeError
    A Turnbull log-likelihood fell.
)";

// Failures 100, 200, 300 and a censored 400 give r = 3, TTT = 1000 and lambda = 0.003. At that
// rate the second term equals r, so the log-likelihood is 3 * ln(0.003) - 3 = -20.43. Take it from
// the returned pair, since the model's own field stays NaN.
inline constexpr const char* exponential_id = R"(Closed-form exponential candidate of the exact-data identification.

lambda = r / TTT, r the number of failures and TTT the total time on test
(failures plus censored times); the log-likelihood is
r*ln(lambda) - lambda*TTT. Every time must be a positive finite number. ci is
accepted and unused. Returns (Durnop of kind "exponential", log-likelihood);
the model's own loglik stays NaN.
)";

// Returns a bare list: failures of single families show up as rows, not as a separate value or an
// exception.
inline constexpr const char* fit_candidates_sig =
    "def fit_candidates(failures: " QV_REALS ", censored: " QV_REALS ", ci: float = 0.95) -> list[IdRow]";
// Continuing the exponential example with n = 4 and k = 1, AICc = 40.85 + 2 + 4/2 = 44.85. The
// penalty grows fast in small samples: at n = 5 it is 4 + 12/2 = 10 for two parameters but 6 +
// 24/1 = 30 for three, so the larger model must gain more than 10 in log-likelihood to rank first.
// Ties keep the fitting order, so reordering the families can change the winner.
inline constexpr const char* fit_candidates = R"(Rank eight life families for exact and right-censored times by AICc.

The exponential (closed form), smallest-extreme-value, logistic,
loglogistic, two-parameter Weibull, three-parameter Weibull, lognormal and
gamma laws are fitted, in this order, by their own modules (each imported
when its candidate runs). A success is scored by
AICc = -2*loglik + 2k + 2k(k + 1)/(n - k - 1), with n every failure and
censored time and k the family's parameter count (1, 2, or 3 for the
three-parameter Weibull, which always enters with its three-parameter
model). Any error of a candidate, its import included, makes it a failed
row whose reason is the error's text.

Parameters
----------
failures : iterable of float
    Exact failure times, hours; numbers or numeric text.
censored : iterable of float
    Right-censored (suspension) times, hours; empty when there are none.
ci : float, default 0.95
    Confidence level handed unchanged to every fitter that takes one.

Returns
-------
list of IdRow
    Eight rows: the successful ones by ascending AICc (ties in fitting
    order), then the failed ones in fitting order.

Raises
------
TypeError
    failures or censored not an iterable of numbers (None included).
ValueError
    An item that float() cannot convert.
)";

// Unlike fit_candidates, this accepts None for censored as well as an empty sequence.
inline constexpr const char* id_plot_points_sig =
    "def id_plot_points(id_rows: collections.abc.Iterable[IdRow], failures: " QV_REALS
    ", censored: " QV_REALS " | None) -> list[tuple[str, list[tuple[float, float]], float]]";
inline constexpr const char* id_plot_points = R"(Probability-plot panels of the successful identification rows.

The plotting probabilities are the median ranks of the failure times
(Benard's approximation, adjusted for suspensions). For each successful row,
x is the fitted model's time at which the fraction F has failed and y the
observed failure time; r is their Pearson correlation. Rows whose model
gives a non-finite quantile, or raises, are left out.

Parameters
----------
id_rows : iterable of IdRow
    The rows of ``fit_candidates``.
failures : sequence of float
    The failure times that produced the rows, hours; at least 2.
censored : sequence of float or None
    The censored times, hours; None or empty when there are none.

Returns
-------
list of tuple
    (name, [(x, t), ...], r) per plotted row, in row order; empty when
    there are fewer than three failure times.

Raises
------
ValueError
    Fewer than two failure times, or a time that is not positive.
)";

// overlay is typed as a plain str, so turning the overlay off is done with a text and not with
// None.
inline constexpr const char* analyze_survival_sig =
    "def analyze_survival(failures: numpy.typing.ArrayLike, censored: " QV_REALS
    " | None = None, ci: float = 0.95, overlay: str = 'best') -> SurvivalResult";
// The Kaplan-Meier step runs first so that bad data is refused before the eight fits are spent on
// it. The overlay setting decides what happens when no family can be fitted: "best" raises, while
// "none" still returns the table, with an empty best_name and eight warnings.
inline constexpr const char* analyze_survival = R"(Kaplan-Meier table, family ranking and overlay choice in one call.

Runs ``km_estimate`` (whose refusals come before any fit) and
``fit_candidates`` on the same data and level, turns every failed family
into a warning text, and picks the model drawn over the curve.

Parameters
----------
failures : sequence of float
    Exact failure times, hours; at least 3.
censored : sequence of float or None, default None
    Right-censored times, hours.
ci : float, default 0.95
    Confidence level, 0.5 < ci < 0.999.
overlay : str, default "best"
    "best" for the ranking's winner, "none" or "" for no overlay, or the
    display name of a family of the table (any letter case, blanks around
    ignored); only a successfully fitted family can be chosen.

Returns
-------
SurvivalResult
    Counts, level, Kaplan-Meier rows and quartiles, the ranked IdRow list,
    the winner's name, the overlay's name and model, the sorted times and
    the warnings.

Raises
------
ValueError
    Every refusal of ``km_estimate``; an overlay naming no successfully
    fitted family ("best" when no family could be fitted).
TypeError
    failures without a length, or an overlay that is not a str.
)";

// The two results go together: a non-empty reason comes with an empty row list, so check the text
// before reading the rows.
inline constexpr const char* interval_id_sig =
    "def interval_id(lefts: " QV_REALS ", rights: collections.abc.Iterable[float | None], ci: float = 0.95) "
    "-> tuple[list[IdRow], str]";
// Units (0, 100] twice, (100, 200] once and censoring ages 100 and 200 pool into two bins: the
// first with 2 failures and 1 censored, the second with 1 and 1. A censoring age of 150 would end
// no bin and stop the pooling. Bins (0, 200] and (100, 200] share an end, so a unit censored at
// 200 goes to the first alone and is not counted twice. Scoring needs more than three units
// because at n = 3 and k = 2 the divisor n - k - 1 is 0.
inline constexpr const char* interval_id = R"(Rank seven life families for interval-censored units by AICc.

Unit i failed in (lefts[i], rights[i]]; a right end of None, NaN or +-inf
marks a unit last seen running at lefts[i]. Failure intervals with the same
ends share an inspection bin; a censoring age must equal a bin end (ages at
or below 0 or NaN that end no bin are dropped; a NaN start makes a bin of
its own, which the fitters judge) and is carried once, by the first bin
ending there. The Weibull, lognormal, gamma, exponential,
smallest-extreme-value, logistic and loglogistic grouped fitters are run on
the bins (each imported when it runs); with more than three pooled units
each success is scored by AICc = -2*loglik + 2k + 2k(k + 1)/(n - k - 1) (k 1
for the exponential, else 2). Any error of a family becomes a failed row
with its text. A last row always refuses the three-parameter Weibull.

Parameters
----------
lefts : sequence of float
    Left ends, hours: failure-interval starts, or censoring ages.
rights : sequence of float or None
    Right ends, hours; None, NaN or infinite for a censored unit. Items of
    the longer sequence beyond the shorter's length are ignored.
ci : float, default 0.95
    Confidence level handed unchanged to every fitter.

Returns
-------
rows : list of IdRow
    Eight rows: the successful families by ascending AICc (ties and
    unscored rows in fitting order), the failed ones in fitting order, then
    the three-parameter Weibull row; empty when the units cannot be pooled.
skip_reason : str
    "" when pooled; otherwise why not: no failure interval, or a positive
    censoring age that ends no bin.

Raises
------
TypeError
    lefts or rights not a sequence, or an end that is not a number.
)";

// The triple type matches the rows turnbull_estimate returns, so its result can be passed on
// unchanged.
inline constexpr const char* interval_id_plot_points_sig =
    "def interval_id_plot_points(id_rows: collections.abc.Iterable[IdRow], "
    "turnbull_rows: collections.abc.Iterable[tuple[float, float, float]]) "
    "-> list[tuple[str, list[tuple[float, float]], float]]";
// Masses 0.2, 0.3 and 0.5 give running sums 0.2, 0.5 and 1.0. The last is left out because the
// fitted laws have no finite time by which all units have failed, and the two points left are too
// few, so the list is empty. A text or mapping is refused although Python can iterate it, as it
// would yield characters or keys instead of row values.
inline constexpr const char* interval_id_plot_points = R"(Probability-plot panels of interval-data rows against the Turnbull curve.

The plotting probability of a support interval is the running sum of the
Turnbull masses; intervals where that sum is not strictly between 0 and 1
are not plotted. For each successful row, x is the fitted model's time at
which the fraction F has failed and y the interval's right end; r is their
Pearson correlation. Rows whose model gives a non-finite quantile, or
raises, are left out.

Parameters
----------
id_rows : iterable of IdRow
    The rows of ``interval_id``.
turnbull_rows : sequence of tuple
    The rows of ``turnbull_estimate``: (right end, survival after, mass).

Returns
-------
list of tuple
    (name, [(x, t), ...], r) per plotted row, in row order; empty when
    fewer than three support intervals can be plotted.

Raises
------
ValueError
    A Turnbull row that is not three values
    ("estimate.zandrik.turnbull_row_needs_three", by its number from 1).
TypeError
    turnbull_rows or one of its rows not a sequence (a text or a mapping
    included); a mass or right end that is not a number.
)";

#undef QV_REALS

}  // namespace zandrik_docs
