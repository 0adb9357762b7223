// Signatures and reference docstrings of selvane's probability-paper
// analyses, sample-size projection, likelihood contour and grouped fit.
#pragma once
#include "quorvel/estimate/selvane_docs.hpp"

namespace selvane_docs {

// Holds the Python-facing text of six analysis functions, each as a pair: a _sig string with the
// def line and a docstring of the same base name. Nothing is computed here, so a default or limit
// quoted in these strings has to be kept equal to the binding's by hand. The texts describe two
// chains: plot points feed the rank regression, whose r is held against the Monte Carlo critical
// value, while a finished fit feeds the projection and the contour grid. QV_REALS and QB_ROWS_TYPE
// must expand to string literals, since they are joined to their neighbours at compile time.
inline constexpr const char* lognormal_plot_points_sig =
    "def lognormal_plot_points(failures: " QV_REALS ", censored: " QV_REALS " | None = None)"
    " -> list[tuple[float, float]]";
// For failures at 100, 200 and 300 the orders are 1, 2, 3 and F is 0.7/3.4 = 0.206, 0.5 and 0.794,
// so the middle point sits at z = 0. If the 200 is a suspension instead, the failure at 300 takes
// order 1 + (4 - 1)/2 = 2.5 and F = 2.2/3.4 = 0.647; the suspension gets no point but still counts
// in n.
inline constexpr const char* lognormal_plot_points = R"(Coordinates of the failures on lognormal probability paper.

Each failure gets its Benard median rank F = (o - 0.3) / (n + 0.4) on the
adjusted order number o (mean-order-number method; a suspension at the
same time as a failure counts before it, tied failures get successive
order numbers; n counts failures and suspensions), and is plotted at
(ln t, ndtri(F)).

Parameters
----------
failures : sequence of float
    Failure times in hours: at least two, all finite and above 0.
censored : sequence of float, optional
    Suspension (right-censored) times in hours, all finite and above 0.

Returns
-------
list of (float, float)
    One point (ln t, z) per failure, in ascending order of time.

Raises
------
ValueError
    Fewer than 2 failure times; a time that is not finite or not above 0.
TypeError
    An argument is not a sequence of numbers.
)";

// Takes whole pairs, so the list from lognormal_plot_points passes unchanged. The pair order is
// (ln t, z), although z is the regression's independent variable.
inline constexpr const char* rank_regression_sig =
    "def rank_regression(points: numpy.typing.ArrayLike) -> tuple[float, float, float]";
// Points (5, -1), (5.5, 0), (6, 1) give mu_rr = 5.5, sigma_rr = 0.5 and r = 1. The direction
// matters: regressing z on ln t and inverting the slope would give a spread larger by 1/r**2.
// Three points are needed here against two for plotting, because two points lie on a line whatever
// the data.
inline constexpr const char* rank_regression = R"(Rank regression on lognormal probability paper.

Fits the least-squares line ln t = mu_rr + sigma_rr * z with log time as
the dependent variable (numpy.polyfit of degree 1 on (z, ln t)) and gives
the Pearson correlation of z and ln t (numpy.corrcoef).

Parameters
----------
points : sequence of (float, float)
    Plot points (ln t, z) as ``lognormal_plot_points`` returns them.

Returns
-------
tuple of float
    (mu_rr, sigma_rr, r): the log-scale location (ln-hours; ln t at z = 0,
    the logarithm of the median life), the log-scale spread and the plot
    correlation.

Raises
------
ValueError
    Fewer than 3 points; a coordinate that is not finite; every ln t the
    same, or every z the same (no line is determined); a point that does
    not hold exactly two values ("estimate.selvane.plot_point_needs_two").
TypeError
    A point is not a sequence, or a coordinate is not a number.
)";

// The fixed default seed makes repeated calls return the same critical value; None lets numpy draw
// fresh entropy, so results then vary from call to call.
inline constexpr const char* ppcc_critical_lognormal_sig =
    "def ppcc_critical_lognormal(n: int, alpha: float = 0.05, sims: int = 5000, "
    "seed: int | numpy.random.Generator | None = 20260807) -> float";
// With the defaults the quantile sits at position 0.05 * 4999 = 249.95 of the sorted correlations
// counted from 0, hence 95 % of the way from entry 249 to entry 250. The joint limit binds before
// the single ones: at n = 1,000,000 at most 5000 replications are allowed, which is just the
// default.
inline constexpr const char* ppcc_critical_lognormal = R"(Monte Carlo critical value of the lognormal plot correlation for n failures.

Draws ``sims`` standard normal samples of size n from
numpy.random.default_rng(seed), one block of n per replication as
Generator.standard_normal(n) does, sorts each and correlates it with the
normal quantiles of the Benard positions (i - 0.3) / (n + 0.4); returns
the alpha-quantile of the correlations (numpy.quantile, linear method).
The result equals that numpy recipe bit for bit. An observed rank
regression r below it speaks against the lognormal model at level alpha.
The draws run without the GIL (a Generator passed as the seed has its lock
held and is left unchanged when Ctrl-C stops the call).

Parameters
----------
n : int
    Sample size (number of failures), 3 to 1,000,000.
alpha : float, optional
    Level of the test, between 0 and 1.
sims : int, optional
    Replications, 1 to 1,000,000; n * sims at most 5e9.
seed : int or numpy.random.Generator, optional
    Seed of numpy's default_rng, made anew on each call.

Returns
-------
float
    The critical correlation.

Raises
------
ValueError
    n below 3 (checked first) or above 1,000,000; sims outside 1 to
    1,000,000; n * sims above 5e9; alpha outside [0, 1] or NaN.
TypeError
    n or sims is not an integer.
KeyboardInterrupt
    Ctrl-C during the simulation.
)";

// The number of rows depends on the fit: with 30 units behind it, the default grid yields rows for
// 30, 35, 40 and 50 only.
inline constexpr const char* sample_size_projection_sig =
    "def sample_size_projection(fit: LognormalFit, q: float, n_grid: " QV_REALS " = (25, 30, 35, 40, 50))"
    " -> list[tuple[int, float]]";
// With B_q = 578, z * se = 0.281 and n_now = 10, the first row is 578 * exp(-0.281), about 436.
// For 40 units the root is sqrt(10/40) = 0.5 and the bound rises to about 502. It approaches B_q
// as n grows but does not pass it, since the estimates are held fixed. The level is two-sided, so
// at 0.95 the bound taken alone is a 97.5 % one.
inline constexpr const char* sample_size_projection = R"(Lower confidence bound on a B-life that larger samples would demonstrate.

Holds the fit's estimates and shrinks the standard error of ln B_q as
1/sqrt(n): the bound for n units is B_q * exp(-z * se * sqrt(n_now / n)),
with B_q = fit.b_life(q), se = sqrt(se_mu**2 + z_q**2 se_sigma**2 +
2 z_q cov_mu_sigma) at z_q = ndtri(q), z = z_of(fit.ci_level) and n_now the
units behind the fit (``fit.model.n_units``). The first row, for n_now, is
the fit's present lower bound (the lower end of ``fit.b_life_ci(q)``).

Parameters
----------
fit : LognormalFit
    The fit whose B-life is projected.
q : float
    Failed fraction defining the B-life (0.1 for B10), meant to lie in
    (0, 1); not checked (0 or 1 give infinite z_q, outside NaN).
n_grid : sequence of float, optional
    Candidate sample sizes; only those above n_now give rows, in the
    grid's order (duplicates repeat), each with its fraction dropped.

Returns
-------
list of (int, float)
    (units, lower bound on B_q in hours): n_now first, then the grid rows.

Raises
------
ValueError
    The fit's n_units is below 1 or not finite; the variance of ln B_q is
    negative (a covariance that is not positive semi-definite; math domain
    error).
OverflowError
    An infinite grid value.
TypeError
    q or a grid value is not a number.
)";

// The work grows with the square of n: the default 60 means 3600 likelihood evaluations, 2000
// means four million.
inline constexpr const char* contour_grid_sig =
    "def contour_grid(fit: LognormalFit, failures: " QV_REALS ", censored: " QV_REALS " | None = None, "
    "n: int = 60) -> tuple[numpy.ndarray, numpy.ndarray, numpy.ndarray]";
// With 2 degrees of freedom the quantile is -2 ln(1 - level), so -2 ln 0.05 = 5.99. For sigma =
// 0.5 and se_sigma = 0.08 the sigma axis runs from 0.22 to 0.86; for 0.1 and 0.05 the lower end
// would be negative, and the 1e-6 floor keeps the logarithm of sigma defined. With an even n no mu
// node falls on the estimate, so the smallest cell need not be 0. Times other than the fit's own
// can give negative cells, as l_hat is then not the maximum.
inline constexpr const char* contour_grid = R"(Likelihood-ratio statistic on a grid around a lognormal fit's estimates.

Cell [i, j] is 2 (l_hat - l(mu_j, sigma_i)), with l the lognormal
log-likelihood of the given failure and suspension times and l_hat its
value at the fit's (mu, sigma) on those times. The joint confidence region
of (mu, sigma) is where the statistic is at most the chi-square quantile
with 2 degrees of freedom: 5.99 for 95 %, 9.21 for 99 %. The mu axis runs
from mu - 3.5 se_mu to mu + 3.5 se_mu, the sigma axis from
max(sigma - 3.5 se_sigma, 1e-6) to sigma + 4.5 se_sigma, both ends
included (numpy.linspace). Runs without the GIL and answers Ctrl-C.

Parameters
----------
fit : LognormalFit
    Its mu, sigma, se_mu and se_sigma place the grid.
failures : sequence of float
    Failure times in hours (meant to be the fit's data): at least two,
    finite and above 0.
censored : sequence of float, optional
    Suspension times in hours, finite and above 0.
n : int, optional
    Points per axis, 0 to 2000 (n**2 likelihood evaluations).

Returns
-------
tuple of numpy.ndarray
    (mu axis, sigma axis, statistic): two arrays of n values and an n x n
    array whose row i belongs to the i-th sigma and column j to the j-th
    mu. Standard errors that are NaN give NaN axes and cells.

Raises
------
ValueError
    Fewer than 2 failure times; a time not finite or not above 0; n below
    0 or above 2000.
TypeError
    n is not an integer, or the times are not sequences of numbers.
KeyboardInterrupt
    Ctrl-C while the grid is filled.
)";

// There is no separate censored argument as in fit_lognormal_2p: each row carries its own count of
// units removed.
inline constexpr const char* fit_lognormal_grouped_sig =
    "def fit_lognormal_grouped(intervals: " QB_ROWS_TYPE ", "
    "ci: float = 0.95) -> LognormalFit";
// Row (100, 200, 3, 2) at mu = ln 200 and sigma = ln 2 has z_a = -1 and z_b = 0, so it adds 3
// ln(0.5 - 0.1587) + 2 ln 0.5, about -4.61. Searching on ln sigma keeps sigma positive without a
// constraint. The delta method multiplies by sigma: se(ln sigma) = 0.16 at sigma = 0.5 gives
// se_sigma = 0.08, and the 95 % bounds 0.5 exp(-+0.314) are about 0.37 and 0.68.
inline constexpr const char* fit_lognormal_grouped = R"(Lognormal maximum-likelihood fit to grouped inspection rows.

Each row (a, b, d, c) counts d units failed in (a, b] and c units removed
unfailed at b; a row adds d ln(Phi(z_b) - Phi(z_a)) + c ln(1 - Phi(z_b))
to the log-likelihood, z_t = (ln t - mu) / sigma, Phi(z_a) = 0 for a = 0.
The fit works on the times divided by a power of two near their scale, so
that its answer does not depend on the unit. The search is the warranty
analysis's grouped lognormal core (Nelder-Mead on (mu, ln sigma) from
(mean ln((a + b)/2) of the failing rows + 1, 0), xatol and fatol 1e-10, at
most 20000 iterations); its end point (or its start, where it runs out) is
checked as a maximum (a positive-definite Hessian with steps scaled to the
curvature, and no Newton step that would still gain) and polished where it
is not one. The covariance is the inverse of that Hessian on
(mu, ln sigma), carried to sigma by the delta method. Rows with no units
are dropped. A row open at its end (b = inf) adds d ln(1 - Phi(z_a)); with
one, the same search runs on the rows' masses, the open row standing at its
start in the start value.

Parameters
----------
intervals : iterable of (float, float, float, float)
    Rows (start, end, failed, censored): times in hours, 0 <= start < end,
    the start finite and the end finite or inf (a row open at its end,
    holding failures only); counts whole and not negative (2.0 is accepted).
    A pandas DataFrame is read by its columns start, end, failed and
    censored (others left out; numbered columns 0 to 3 by position).
ci : float, optional
    Two-sided confidence level of the bounds, strictly between 0 and 1.

Returns
-------
LognormalFit
    ``grouped`` true, ``s_unbiased`` equal to ``sigma``, ``method`` the
    grouped-interval text; ``warnings`` always opens with the interval-data
    text, then the sigma-above-3 caution. The Durnop has shape sigma,
    the grouped log-likelihood, and n_units and r_failures the totals of
    d + c and of d; its sigma bounds are sigma exp(-+z se(ln sigma)).

Raises
------
ValueError
    The level is outside (0, 1) (checked first); a row whose end is not
    above its start, whose start is below 0 or not finite, or whose end is
    NaN; units removed at an infinite end; a row that does not hold four
    values ("estimate.selvane.interval_row_needs_four"); a negative count; a count that is not a whole finite number; fewer than
    2 rows with units or fewer than 2 failures; rows that determine no fit
    (the likelihood has no maximum at a finite mu and positive sigma: it
    rises or stays flat toward a law concentrated at one time, or spread
    without limit, as when every failure lies in one interval); the search
    does not converge; a row that does not hold four values.
OverflowError
    Unit totals beyond 64 bits.
TypeError
    A row member is not a number.
)";

}  // namespace selvane_docs
