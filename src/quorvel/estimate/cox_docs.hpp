// Signatures and reference docstrings of quorvel.estimate.cox's public names,
// kept apart from the binding code they describe.
#pragma once

#include "quorvel/estimate/proportional_hazards_docs.hpp"

namespace cox_docs {

// A macro and not a constexpr pointer, because the signatures below are built by joining adjacent
// string literals, which the compiler does for literals alone.
#define QV_REALS "numpy.typing.ArrayLike"
// Used in fit_sig alone, for x_rows. It expands to the same text as QV_REALS, but as a name of its
// own it lets the annotation of the row argument change without touching the one-value-per-unit
// arguments.
#define QV_TABLE "numpy.typing.ArrayLike"

// x_mean and baseline belong together: H0 holds at the mean covariates, not at zero, so replacing
// one without the other shifts each curve survival_at computes. As a worked bound, a coefficient
// of 0.693 with a standard error of 0.2 and z = 1.96 gives a hazard ratio of 2.00 with bounds of
// about 1.35 and 2.96, which are symmetric on the log scale but not around 2.
inline constexpr const char* record = R"(Result of a Cox proportional-hazards fit (``fit_cox``).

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
    Hazard ratios e^coef per unit increase of each covariate, and their
    lower and upper bounds e^(coef -/+ z*se) at the fit's level.
loglik, loglik_null : float
    Log partial likelihood at the estimate and with every coefficient 0.
cov : numpy.ndarray
    k x k covariance of the coefficients: the inverse of the numeric
    Hessian of the negative log partial likelihood at the estimate.
lr_tests : list of tuple, optional
    (j, lr, p) per covariate: the likelihood-ratio statistic for dropping
    column j (0-based) and its chi-square (1 df) p-value.
ph_tests : list of tuple, optional
    (j, corr, p) per covariate when the data hold at least 4 events: the
    correlation of its Schoenfeld residuals with event time and the
    two-sided normal p-value; (j, 0.0, 1.0) for residuals without spread.
baseline : list of tuple, optional
    Breslow cumulative baseline hazard at ``x_mean``: one (t, H0) per event,
    times ascending (tied events: consecutive rows, same t, rising H0).
x_mean : list of float, optional
    Column means subtracted before fitting: where ``baseline`` applies.
n_events, n_cens : int, optional
    Numbers of events and of censored units.
warnings : list of str, optional
    Cautions: the perfect-separation caution when the partial likelihood
    keeps rising without bound, as the data decide (some direction of the
    coefficients orders every event at least as high as all at risk): the
    coefficients are then where the search stopped, not a maximum.
cs_resids, mart_resids, dev_resids : list of float, optional
    Cox-Snell, martingale and deviance residual of every unit, in the
    caller's unit order.
times : list of float, optional
    Every unit's time, in the caller's order.
events : list of int, optional
    Every unit's event indicator (1 event, 0 censored), in the caller's order.
)";

// The names, order and defaults written here are plain text and have to be kept in step with the
// binding. flags does not go through QV_REALS: its entries may be text or None, so a change to the
// number type should not reach it.
inline constexpr const char* fit_sig =
    "def fit_cox(times: " QV_REALS ", flags: numpy.typing.ArrayLike, x_rows: " QV_TABLE
    ", ties: str = 'breslow', ci: float = 0.95) -> CoxResult";
// The raw literal is closed and reopened around each QV_PH macro, since a macro name inside a raw
// string would stay as plain text. Mind the opposite codings: a flag of 1 means censored here,
// while the record's events list uses 1 for an event, so flags 1, 0, "1.0", 2 come back as events
// 0, 1, 0, 1. The size rule means that k = 2 covariates need at least 5 units.
inline constexpr const char* fit = R"(Fit a Cox proportional-hazards model to right-censored units with fixed covariates.

)" QV_PH_FIT_METHOD R"(

The risk set of an event time holds every unit with a time at least as late:
a unit censored at an event time is at risk at that time. The fit closes
with the Breslow baseline at the mean covariates, the Cox-Snell, martingale
and deviance residuals of every unit and, with at least 4 events, a check of
proportional hazards per covariate (Pearson correlation of the Schoenfeld
residuals with event time).

Parameters
----------
times : sequence of float
    One time per unit (failure or censoring), finite.
flags : sequence
    One status per unit: a flag equal to 1 (1, 1.0, True) or to the text "1"
    or "1.0" marks a censored unit; any other value (0, "0", None, 2, other
    text) marks an event.
x_rows : sequence of float, or sequence of rows of float
    One row of k covariate values per unit, or one number per unit for a
    single covariate.
ties : str, optional
    "breslow" (default) or "efron".
ci : float, optional
    Two-sided level of the hazard-ratio bounds, strictly between 0.5 and
    0.999.

Returns
-------
CoxResult
    Coefficients, standard errors, hazard ratios with bounds, both
    log-likelihoods, covariance, likelihood-ratio and proportional-hazards
    rows, the baseline, residuals and counts.

Raises
------
ValueError
    In this order: an unknown tie method; a level outside (0.5, 0.999);
    times, flags and rows of different lengths; fewer than 3 events; fewer
    than k + 3 units; a constant covariate; rows without covariate values; a
    time that is not finite; a covariate value that is not finite;
)" QV_PH_FIT_RAISES R"(
)" QV_PH_FIT_TYPE_ERRORS R"(
)";

// Takes one covariate vector, not a table of rows.
inline constexpr const char* survival_sig =
    "def survival_at(res: CoxResult, x_star: " QV_REALS ") -> list[tuple[float, float]]";
// x_star must stay uncentred, because the formula subtracts x_mean itself. With coefs [0.5],
// x_mean [2], x_star [4] and H0 = 0.1, the multiplier is exp(0.5 * 2) = 2.718 and S = exp(-0.2718)
// = 0.762. At x_star equal to x_mean the multiplier is 1 and S is exp(-H0). The list starts at the
// first event time, before which survival is 1.
inline constexpr const char* survival = R"(Survival curve of one covariate vector from a fitted Cox model.

S(t | x*) = exp(-H0(t) * exp(coefs . (x* - x_mean))) at every row (t, H0) of
the record's Breslow baseline.

Parameters
----------
res : CoxResult
    A fitted record; only ``coefs``, ``x_mean`` and ``baseline`` are read.
x_star : sequence of float
    One raw (uncentred) value per covariate, in the fit's column order.

Returns
-------
list of tuple
    (t, S) per baseline row, in order: times ascending, tied events as
    consecutive pairs with falling survival. No point at time 0.
)" QV_PH_SURVIVAL_LIMIT R"(

)" QV_PH_SURVIVAL_RAISES R"(
)";

}  // namespace cox_docs
