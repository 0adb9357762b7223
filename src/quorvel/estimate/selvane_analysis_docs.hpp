// Signatures and reference docstrings of selvane's probability-paper
// analyses, sample-size projection, likelihood contour and grouped fit.
#pragma once
#include "quorvel/estimate/selvane_docs.hpp"

namespace selvane_docs {

inline constexpr const char* lognormal_plot_points_sig =
    "def lognormal_plot_points(failures: " QV_REALS ", censored: " QV_REALS " | None = None)"
    " -> list[tuple[float, float]]";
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

inline constexpr const char* rank_regression_sig =
    "def rank_regression(points: collections.abc.Sequence[tuple[float, float]]) -> tuple[float, float, float]";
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
    correlation. r is NaN when every ln t is the same.

Raises
------
ValueError
    Fewer than 3 points; a point that does not hold exactly two values.
TypeError
    A coordinate is not a number.
)";

inline constexpr const char* ppcc_critical_lognormal_sig =
    "def ppcc_critical_lognormal(n: int, alpha: float = 0.05, sims: int = 5000, "
    "seed: int | numpy.random.Generator | None = 20260807) -> float";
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

}  // namespace selvane_docs
