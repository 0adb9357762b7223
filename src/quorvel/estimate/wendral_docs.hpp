// Signatures and reference docstrings of quorvel.estimate.wendral's public names,
// kept apart from the binding code they describe.
#pragma once

#include "quorvel/estimate/proportional_hazards_docs.hpp"

namespace wendral_docs {

// Holds the Python-visible text of the counting-process Cox fit as compile-time string constants.
// A function has two of them: a typed signature ending in _sig and a docstring under the bare
// name, while the result record has a docstring alone. Passages shared with other
// proportional-hazards text come in as QV_PH_ macros from the included header and are spliced
// between raw string pieces, so they have to expand to string literals. The texts follow the flow
// of use: the fit returns the record, and survival_at reads three of its fields.
#define QV_REALS "numpy.typing.ArrayLike"
// Expands to the same text as QV_REALS; the separate name marks the argument that may be a matrix
// of rows instead of a flat sequence.
#define QV_TABLE "numpy.typing.ArrayLike"

inline constexpr const char* record = R"(Result of a counting-process Cox fit (``fit_wendral``).

A plain mutable record with no checks. ``survival_at`` reads ``coefs``,
``x_mean`` and ``baseline``.

Parameters
----------
ties : str
    The tie method of the fit, "breslow" or "efron".
coefs : list of float
    Fitted coefficients, one per covariate column, in column order.
ses : list of float
    Standard errors: square roots of the diagonal of ``cov`` (the fit
    gives only positive ones).
hrs, hr_los, hr_his : list of float
    Hazard ratios e^coef and their bounds e^(coef -/+ z*se).
loglik, loglik_null : float
    Log partial likelihood at the estimate and with every coefficient 0.
cov : numpy.ndarray
    k x k covariance of the coefficients: the inverse of the numeric
    observed information at the estimate.
lr_tests : list of tuple, optional
    (j, lr, p) per covariate: the likelihood-ratio statistic for dropping
    column j (0-based) and its chi-square (1 df) p-value.
ph_tests : list of tuple, optional
    (j, corr, p) per covariate when the fit has at least 4 events: the
    correlation of its Schoenfeld residuals with event time and the
    two-sided normal p-value; (j, 0.0, 1.0) for residuals without spread.
baseline : list of tuple, optional
    Breslow cumulative baseline hazard at ``x_mean``: one (t, H0) per event
    episode, times ascending (ties: consecutive rows, same t, rising H0).
x_mean : list of float, optional
    Column means subtracted before fitting.
n_episodes, n_events, n_cens : int, optional
    Numbers of episodes, of episodes ending in an event and of episodes
    censored at their stop.
warnings : list of str, optional
    Cautions: the perfect-separation caution when the partial likelihood
    keeps rising without bound, as the data decide (some direction of the
    coefficients orders every event at least as high as all at risk): the
    coefficients are then where the search stopped, not a maximum.
)";

// The compiler joins adjacent literals and macro expansions into one line, so each piece must
// carry its own commas and spaces. The defaults here are plain text and have to be kept equal to
// those of the binding.
inline constexpr const char* fit_sig =
    "def fit_wendral(starts: " QV_REALS ", stops: " QV_REALS ", flags: numpy.typing.ArrayLike, "
    "x_rows: " QV_TABLE ", ties: str = 'breslow', ci: float = 0.95) -> CoxCountResult";
// The half-open interval keeps a split unit from being counted twice: with episodes (0, 5] and (5,
// 9], only the first is at risk at t = 5. The raw string is closed around each QV_PH_ macro
// because a macro name inside the quotes would be printed, not expanded.
inline constexpr const char* fit = R"(Fit a Cox proportional-hazards model to (start, stop] episodes.

Each episode is a span of observation of one unit with constant covariates,
closed by an event or by censoring at its stop; an episode is at risk at t
when start < t <= stop. This covers delayed entry, time-varying covariates
(consecutive episodes of one unit) and recurrent events.

)" QV_PH_FIT_METHOD R"(

The fit closes with the Breslow baseline at the mean covariates and, with at
least 4 events, a check of proportional hazards per covariate.

Parameters
----------
starts, stops : sequence of float
    Start and stop of every episode (hours), finite, start < stop; numbers
    or texts that spell a number.
flags : sequence
    One status per episode: a flag equal to 1 (1, 1.0, True) or to the text
    "1" or "1.0" marks an episode censored at its stop; any other value
    ("true", "1.00", " 1", "", None, 0, 2, ...) marks an event.
x_rows : sequence of float, or sequence of rows of float
    One row of k covariate values per episode, or one number per episode
    for a single covariate.
ties : str, optional
    "breslow" (default) or "efron".
ci : float, optional
    Two-sided level of the hazard-ratio bounds, strictly between 0.5 and
    0.999.

Returns
-------
CoxCountResult
    Coefficients, standard errors, hazard ratios with bounds, both
    log-likelihoods, covariance, likelihood-ratio and proportional-hazards
    rows, the baseline and counts.

Raises
------
ValueError
    In this order: an unknown tie method; a level outside (0.5, 0.999);
    starts, stops, flags and rows of different lengths; an episode whose
    start is not a finite number below its finite stop (the first, by its
    1-based number); fewer than 3 events; fewer than k + 3 episodes; a
    constant covariate; rows without covariate values; a covariate value
    that is not finite;
)" QV_PH_FIT_RAISES R"(
)" QV_PH_FIT_TYPE_ERRORS R"(
)";

// Uses QV_REALS for the covariate vector, as it is one flat row, not a table.
inline constexpr const char* survival_sig =
    "def survival_at(res: CoxCountResult, x_star: " QV_REALS ") -> list[tuple[float, float]]";
// The baseline belongs to the mean covariates, so the mean is subtracted here and a vector centred
// beforehand would be shifted twice. With coefficient 0.5, mean 2 and x* = 4 the factor is e^1 =
// 2.718, and a row with H0 = 0.1 gives S = exp(-0.2718) = 0.762. At x* equal to the mean, S is
// exp(-H0).
inline constexpr const char* survival = R"(Survival curve of one covariate vector from a counting-process Cox fit.

S(t | x*) = exp(-H0(t) * exp(coefs . (x* - x_mean))) at every row (t, H0) of
the record's Breslow baseline.

Parameters
----------
res : CoxCountResult
    A fitted record; only ``coefs``, ``x_mean`` and ``baseline`` are read.
x_star : sequence of float
    One raw (uncentred) value per covariate, in the fit's column order.

Returns
-------
list of tuple
    (t, S) per baseline row, in order: times ascending, tied events as
    consecutive pairs with falling survival. No point at time 0. The curve is
    that of a unit held at x* from time 0.
)" QV_PH_SURVIVAL_LIMIT R"(

)" QV_PH_SURVIVAL_RAISES R"(
)";

}  // namespace wendral_docs
