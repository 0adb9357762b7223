// Signatures and reference docstrings of quorvel.core.torvish's public names.
#pragma once

namespace torvish_docs {

// Holds the Python-facing text for a failure-mode analysis: docstrings for its three result types,
// and the signature and docstring of the function that produces them. The texts follow the data:
// mode rows carry per-mode figures, level rows pool the modes above a threshold, and the result
// keeps both and points at the cheapest level. Nothing here computes, so a change to a formula,
// default or error rule must be copied into these strings by hand. Being inline constexpr, the
// constants can be included from several source files without clashing definitions.
inline constexpr const char* mode_row_class = R"(One analysed failure mode.

Parameters
----------
mode : str
    The mode's id, trimmed.
downtime : float
    Total downtime recorded for the mode, hours.
r : int
    Failures recorded.
cost_visit : float
    Cost of one preventive visit for this mode.
mdt : float
    Mean downtime per failure, downtime / r, hours.
expected : float
    Expected failures per year: half the conf-quantile of chi-square with
    2r + 2 degrees of freedom.
mtbf : float
    hours_yr / expected, hours.
exp_down : float
    Expected downtime per year, expected * mdt, hours.
lost : float
    Production lost per year, exp_down * loss_hr.
)";

inline constexpr const char* level_row_class = R"(One control level (severity class).

Parameters
----------
name : str
    The class name from `CLASS_NAMES`.
threshold : float
    The level's MDT threshold, hours (0.0 for class V).
modes : list of str
    Ids of the controlled modes (MDT strictly above a positive threshold;
    every mode for a threshold <= 0), in input order.
n_failures : int
    Failures recorded over the controlled modes.
visits : float or None
    Pooled preventive visits per year, from the pooled failure count; None
    when the level controls no mode.
mtbf : float or None
    hours_yr / visits; None when the level controls no mode.
cost_visit : float
    Cost of one pooled visit: the controlled modes' costs per visit summed.
maint_yr : float
    Preventive maintenance cost per year, visits * cost_visit.
breakdown_yr : float
    Production lost per year by the modes the level does not control.
total : float
    maint_yr + breakdown_yr.
)";

// The index is zero-based, so best = 2 means class III. Levels that control the same modes are
// skipped for saving_vs_next; otherwise an identical level would report a saving of 0.
inline constexpr const char* result_class = R"(The answer of `optimize_torvish`.

Parameters
----------
modes : list of ModeRow
    One row per input mode, in input order.
levels : list of LevelRow
    Five rows, class I to class V.
best : int
    Index into `levels` of the cheapest level (the earlier class on ties).
hours_yr, loss_hr, conf : float
    The caller's values, unchanged.
saving_vs_next : float or None
    Total of the cheapest level controlling a different set of modes minus
    the best total; None when no level does.
warnings : list of str
    At most one entry, naming the levels that control no mode.
)";

// Adjacent literals join into one string, so the space after each closing comma is part of the
// signature. The defaults are only text here and set nothing.
inline constexpr const char* optimize_sig =
    "def optimize_torvish(modes: collections.abc.Sequence[collections.abc.Sequence[typing.Any]], "
    "hours_yr: float = 8760.0, loss_hr: float = 10000.0, conf: float = 0.6, "
    "thresholds: numpy.typing.ArrayLike = (9.0, 5.0, 3.0, 1.0)) -> quorvel.core.torvish.TorvishResult";
// Thresholds compare strictly: 20 hours over 4 failures is an MDT of 5.0, which class II (5.0)
// leaves out and class III (3.0) controls. The raw literal ends at the first closing parenthesis
// followed by a double quote, so the text must not contain that pair.
inline constexpr const char* optimize = R"(Choose which severity classes of failure modes preventive maintenance should control.

Each mode's severity is its mean downtime per failure (MDT). Five levels,
class I to class V, control the modes whose MDT lies strictly above their
threshold (class V: every mode); controlled modes are served by pooled
preventive visits, the others cost the production lost to their breakdowns.
The level with the smallest yearly total is the answer.

Parameters
----------
modes : sequence of rows
    Each row exactly four values: id (its text form, trimmed, is used), total
    downtime in hours, number of failures (truncated to a whole number), cost
    of one preventive visit.
hours_yr : float
    Operating hours per year (> 0); enters only the mtbf fields.
loss_hr : float
    Production loss per hour of downtime (>= 0).
conf : float
    Prediction confidence strictly between 0 and 1.
thresholds : sequence of four numbers
    MDT thresholds of classes I to IV, hours, strictly decreasing.

Returns
-------
TorvishResult
    The mode rows, the five level rows, the best level and the saving
    against the next cheapest set of controlled modes.

Raises
------
ValueError
    For an empty list, a confidence, operating hours, loss or thresholds out
    of range, an empty or repeated mode id, or a mode without a finite
    downtime > 0, a failure count from 1 up to the largest float and a
    finite cost >= 0 (catalogue texts, in that order); a row that does not
    hold four values, or a text that does not read as a number, raises the
    conversion's error type with a text that names the row and the value.
TypeError
    modes or thresholds is not iterable, a row is not a sequence, or a value
    is neither a number nor a text (a complex number included).
)";

}  // namespace torvish_docs
