// Overview docstrings of the modules under quorvel.estimate (see
// module_docs.hpp). Each says what the module is for, lists its main entry
// points and the records they return, and ends with an example that the test
// suite runs as a doctest.
#include "bind/module_docs.hpp"

namespace qb::overviews {

// Pairs each module's dotted import name with its docstring, and a null pair closes the table, so
// new entries belong above it. Each raw string opens with its summary directly after the
// delimiter, so the docstring has no blank first line; line breaks and indentation reach Python
// literally. Doctest compares printed results as text, so a change in rounding, a format width or
// a default can break an example. For the pump, 5000 * (-ln 0.9)^(1/2.2) gives the B10 of 1798 h,
// and exp(-(2000/5000)^2.2) gives 0.8753.
const Entry kEstimate[] = {
    {"quorvel.estimate.durnop", R"doc(The life model every fit returns, and the questions asked of a life law.

A fitted life distribution is a `Durnop` record: the family (``kind``), its
parameters by name, and the bookkeeping of the fit (units, failures,
log-likelihood, covariance, bounds). Its methods give reliability, density,
hazard, B-lives with their confidence bounds and the mean life. Around it sit
the tools shared by the life-data modules: median ranks and plot
correlation for probability plots, checks and likelihoods of grouped
inspection rows, the renewal function, and the maintenance answers of a
wear-out law (age replacement, the preventive-maintenance cost table).
Times are in hours.

Routine Listings
----------------
Durnop
    The life model: reliability, cdf, pdf, hazard, b_life, b_life_ci, mttf, label.
exponential_model
    A constant-rate model from a failure rate.
age_replacement, age_replacement_curve
    The replacement age that minimises the cost rate, from a law or a curve.
pm_cost_table
    Cost of periodic preventive replacement for a range of service intervals.
renewal_function
    Expected failures by an age of a unit replaced at once on failure.
median_ranks, plot_correlation, ppcc_critical
    Probability-plot points, their correlation and its Monte Carlo critical value.
validate_grouped_rows, grouped_negll, grouped_plot_points, life_table_points
    Grouped inspection rows (start, end, failed, removed): checks, likelihood, plot points.
z_of
    Two-sided normal quantile of a confidence level.

Records
-------
Durnop
    Fitted life distribution (kind, params, shape, ci, cov, loglik, counts).
MethodFit
    One row of the Weibull method comparison (method, shape k, scale c, mttf, r).
AgeReplacement
    Optimal replacement age, its cost rate and the run-to-failure baseline.
PMCostRow
    One service interval of the preventive-maintenance cost table.

Examples
--------
>>> from quorvel.estimate.durnop import Durnop, age_replacement
>>> pump = Durnop("weibull", {"beta": 2.2, "eta": 5000.0}, 2.2)
>>> print(f"R(2000 h) {pump.reliability(2000.0):.4f}, B10 {pump.b_life(0.10):.0f} h")
R(2000 h) 0.8753, B10 1798 h
>>> plan, note = age_replacement(pump, cp=100.0, cf=1000.0)
>>> print(f"replace at {plan.t_star:.0f} h: {plan.c_star:.4f} per hour, not {plan.baseline:.4f}")
replace at 1706 h: 0.1090 per hour, not 0.2258
)doc"},

    {"quorvel.estimate.hestrel", R"doc(Weibull life-data fits: failures with suspensions, grouped rows, and the comparison methods.

Fit the two-parameter Weibull law to the ages at which units failed and the
ages of the units still running (suspensions), or to inspection rows that
only say how many units failed between two inspections. The
maximum-likelihood fits carry Fisher-matrix bounds, so B-lives come with
confidence bounds; least squares, rank regression and the
standard-deviation method give the textbook comparison figures for
failures alone. Times are in hours.

Routine Listings
----------------
fit_weibull_2p
    Maximum likelihood on failures and suspensions, with bounds.
fit_weibull_grouped
    Maximum likelihood on grouped rows (start, end, failed, removed).
fit_weibull_grouped_regression
    Rank regression on the plot points of grouped rows.
fit_weibull_lsm, fit_weibull_rank, fit_weibull_sdm
    Least squares, rank regression on a plotting position, standard deviation.

Records
-------
quorvel.estimate.durnop.Durnop
    The fitted model returned by the maximum-likelihood fits.
quorvel.estimate.durnop.MethodFit
    Shape, scale, mean life and correlation of a comparison method.

Examples
--------
>>> from quorvel.estimate.hestrel import fit_weibull_2p
>>> model = fit_weibull_2p([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                        [3000, 3000, 4500, 6000, 6000], ci=0.9)
>>> print(f"shape {model.params['beta']:.3f}, scale {model.params['eta']:.0f} h")
shape 2.209, scale 5020 h
>>> lo, hi = model.b_life_ci(0.10)
>>> print(f"B10 {model.b_life(0.10):.0f} h, 90% bounds {lo:.0f} to {hi:.0f} h")
B10 1813 h, 90% bounds 1074 to 3060 h
)doc"},

    {"quorvel.estimate.lindhove", R"doc(Three-parameter Weibull: a failure-free life fitted and tested against two parameters.

When no unit fails before some age (a run-in, a wear allowance), the
Weibull law shifted by a location gamma may fit better. The location is
found by the profile likelihood of the shifted two-parameter fit, and a
likelihood-ratio test decides whether the failure-free life is confirmed;
the reported model is the three-parameter one only when it is. A contour
grid of shape and scale at the fitted location shows the joint confidence
regions. Times are in hours.

Routine Listings
----------------
fit_weibull_3p
    Profile-likelihood fit of the location with the test against two parameters.
contour_grid
    Likelihood-ratio statistic over shape and scale at the fitted location.

Records
-------
LindhoveFit
    Both models, the location with its interval, the test and rank-regression figures.

Examples
--------
>>> from quorvel.estimate.lindhove import fit_weibull_3p
>>> fit = fit_weibull_3p([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                      [3000, 3000, 4500, 6000, 6000])
>>> print(f"location {fit.gamma:.0f} h, shape {fit.beta:.3f}, scale {fit.eta:.0f} h")
location 1209 h, shape 0.765, scale 4465 h
>>> print(f"against two parameters p = {fit.lr_p:.3f}; confirmed: {fit.ff_confirmed}")
against two parameters p = 0.167; confirmed: False
)doc"},

    {"quorvel.estimate.brastel", R"doc(Gamma life-data fits, gamma probability plots, and cold-standby design.

The gamma law suits lives built from several stages of wear and the
duration of one of several identical units used one after another. The
module fits it to failures with suspensions and to grouped inspection rows
(Fisher-matrix bounds), draws the failures on fitted-shape gamma
probability paper with a rank-regression line and a Monte Carlo critical
value of its correlation, projects the lower B-life bound for larger
samples, and sizes a cold-standby group of identical gamma units for a
mission. Times are in hours.

Routine Listings
----------------
fit_gamma_2p, fit_gamma_grouped
    Maximum likelihood on failures and suspensions, or on grouped rows.
gamma_plot_points, rank_regression_gamma, ppcc_critical_gamma
    Probability-plot points, the rank-regression line, the critical correlation.
sample_size_projection
    Lower B-life bound that larger samples would demonstrate.
contour_grid
    Likelihood-ratio statistic over shape and scale.
standby_design
    Units of a cold-standby group needed for a mission reliability.

Records
-------
GammaDistFit
    Shape k, scale theta, their errors and covariance; reliability and B-life methods.
StandbyDesign
    Mission reliability of groups of n units and the n that meets the target.

Examples
--------
>>> from quorvel.estimate.brastel import fit_gamma_2p
>>> fit = fit_gamma_2p([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                    [3000, 3000, 4500, 6000, 6000], ci=0.9)
>>> print(f"shape {fit.k:.3f} (se {fit.se_k:.3f}), scale {fit.theta:.0f} h")
shape 3.542 (se 1.673), scale 1295 h
>>> lo, hi = fit.b_life_ci(0.10)
>>> print(f"B10 {fit.b_life(0.10):.0f} h, 90% bounds {lo:.0f} to {hi:.0f} h")
B10 1870 h, 90% bounds 1192 to 2933 h
)doc"},

    {"quorvel.estimate.selvane", R"doc(Lognormal life-data fits, probability plots, lot comparison and repair-work simulation.

The lognormal law (ln T normal) suits fatigue and repair times. The module
fits it to failures with suspensions, to grouped inspection rows and to a
mix of exact, right-censored and interval data, with bounds on B-lives;
draws lognormal probability plots with rank regression and a critical plot
correlation; tests the normality of the log times; compares two production
lots; projects the lower B-life bound for larger samples; and simulates the
completion time of a package of repair jobs whose durations follow the
fitted law. Times are in hours.

Routine Listings
----------------
fit_lognormal_2p, fit_lognormal_grouped, fit_lognormal_mixed
    Maximum likelihood on failures and suspensions, grouped rows, or mixed data.
lognormal_plot_points, rank_regression, ppcc_critical_lognormal
    Probability-plot points, the rank-regression line, the critical correlation.
normality_tests
    Shapiro-Wilk and Anderson-Darling tests of the log failure times.
compare_lots
    Shift of the median and change of the scatter between two lots.
sample_size_projection, contour_grid
    Lower B-life bound for larger samples; likelihood-ratio grid of mu and sigma.
work_package
    Seeded Monte Carlo of the completion time of k repair jobs.

Records
-------
LognormalFit
    mu, sigma, their errors and covariance; reliability and B-life methods.
LognormalMixedFit
    A mixed-data fit with its counts by kind and information criterion.
LotComparison
    Both lots' fits, the t- and F-tests and their verdicts.
WorkPackageResult
    Completion-time percentiles of the package and the simulation's settings.

Examples
--------
>>> from quorvel.estimate.selvane import fit_lognormal_2p
>>> fit = fit_lognormal_2p([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                        [3000, 3000, 4500, 6000, 6000], ci=0.9)
>>> print(f"mu {fit.mu:.4f} (se {fit.se_mu:.4f}), sigma {fit.sigma:.4f}")
mu 8.3163 (se 0.1917), sigma 0.6138
>>> lo, hi = fit.b_life_ci(0.10)
>>> print(f"B10 {fit.b_life(0.10):.0f} h, 90% bounds {lo:.0f} to {hi:.0f} h")
B10 1863 h, 90% bounds 1259 to 2755 h
)doc"},

    {"quorvel.estimate.mabrick", R"doc(Location-scale families: the shared censored likelihood and the bare fitters.

The smallest-extreme-value, logistic and loglogistic laws are fitted here by
maximum likelihood to exact failure times and suspensions, each returning
the plain life model; `ls_cov` gives the covariance of a fit's location and
log scale from the numeric Hessian of the same likelihood. The analyses
with standard errors and bounds, and the grouped fits, are in
`quorvel.estimate.fardune`, `quorvel.estimate.nolvace` and
`quorvel.estimate.kestrune`. Times are in hours.

Routine Listings
----------------
fit_sev, fit_logistic, fit_loglogistic
    Maximum likelihood on failures and suspensions.
ls_cov
    Covariance of (mu, ln s) of the censored location-scale likelihood.

Records
-------
quorvel.estimate.durnop.Durnop
    The fitted model (kinds "sev", "logistic", "loglogistic").

Examples
--------
>>> from quorvel.estimate.mabrick import fit_sev
>>> model = fit_sev([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                 [3000, 3000, 4500, 6000, 6000])
>>> print(model.kind, {name: round(value, 1) for name, value in model.params.items()})
sev {'mu': 5120.0, 'sigma': 1656.4}
>>> print(f"B10 {model.b_life(0.10):.0f} h")
B10 1393 h
)doc"},

    {"quorvel.estimate.fardune", R"doc(Smallest extreme value law: the analysis with bounds, and the grouped fit.

The smallest-extreme-value (Gumbel minimum) law describes lives that end at
the weakest of many flaws, with a long tail of early failures. The analysis
fits it to failures and suspensions and adds the standard errors, the
covariance of (mu, ln sigma) and two-sided bounds; the grouped fit takes
inspection rows. Times are in hours.

Routine Listings
----------------
fit_sev_analysis
    Maximum likelihood on failures and suspensions, with errors and bounds.
fit_sev_grouped
    Maximum likelihood on grouped rows (start, end, failed, removed).

Records
-------
SevFit
    The model, mu and sigma with their errors, covariance, bounds and cautions.

Examples
--------
>>> from quorvel.estimate.fardune import fit_sev_analysis
>>> fit = fit_sev_analysis([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                        [3000, 3000, 4500, 6000, 6000])
>>> print(f"mu {fit.mu:.0f} h (se {fit.se_mu:.0f}), sigma {fit.sigma:.0f} h (se {fit.se_sigma:.0f})")
mu 5120 h (se 590), sigma 1656 h (se 468)
>>> print(f"B10 {fit.model.b_life(0.10):.0f} h")
B10 1393 h
)doc"},

    {"quorvel.estimate.nolvace", R"doc(Logistic law: the analysis with bounds, and the grouped fit.

The logistic law is a symmetric life law with heavier tails than the
normal. The analysis fits it to failures and suspensions and adds the
standard errors, the covariance of (mu, ln s) and two-sided bounds; the
grouped fit takes inspection rows. Times are in hours.

Routine Listings
----------------
fit_logistic_analysis
    Maximum likelihood on failures and suspensions, with errors and bounds.
fit_logistic_grouped
    Maximum likelihood on grouped rows (start, end, failed, removed).

Records
-------
LogisticFit
    The model, mu and s with their errors, covariance, bounds and cautions.

Examples
--------
>>> from quorvel.estimate.nolvace import fit_logistic_analysis
>>> fit = fit_logistic_analysis([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                             [3000, 3000, 4500, 6000, 6000])
>>> print(f"mu {fit.mu:.0f} h (se {fit.se_mu:.0f}), s {fit.s:.0f} h (se {fit.se_s:.0f})")
mu 4251 h (se 617), s 1172 h (se 338)
>>> print(f"median {fit.model.b_life(0.50):.0f} h")
median 4251 h
)doc"},

    {"quorvel.estimate.kestrune", R"doc(Loglogistic law: the analysis with bounds, and the grouped fit.

The loglogistic law (ln T logistic) has a hazard that rises and then falls,
as for parts whose weak units fail early and whose survivors settle. The
analysis fits it to failures and suspensions and adds the standard errors,
the covariance of (mu, ln s) on the ln t axis and two-sided bounds; the
grouped fit takes inspection rows. Times are in hours.

Routine Listings
----------------
fit_loglogistic_analysis
    Maximum likelihood on failures and suspensions, with errors and bounds.
fit_loglogistic_grouped
    Maximum likelihood on grouped rows (start, end, failed, removed).

Records
-------
LoglogisticFit
    The model, mu and s of ln t with their errors, covariance, bounds and cautions.

Examples
--------
>>> from quorvel.estimate.kestrune import fit_loglogistic_analysis
>>> fit = fit_loglogistic_analysis([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                                [3000, 3000, 4500, 6000, 6000])
>>> print(f"mu {fit.mu:.4f} (se {fit.se_mu:.4f}), s {fit.s:.4f} on the ln t axis")
mu 8.3221 (se 0.1822), s 0.3536 on the ln t axis
>>> print(f"median {fit.model.b_life(0.50):.0f} h")
median 4114 h
)doc"},

    {"quorvel.estimate.zandrik", R"doc(Nonparametric survival and the choice of a life family.

Survival curves that assume no life law: the Kaplan-Meier table of failures
and suspensions with Greenwood errors, log(-log) bands and quartiles, and
Turnbull's curve of units seen only at inspections, with seeded bootstrap
bands. Beside them, the ranking of candidate life families by the corrected
information criterion (AICc) for exact or interval data, with their
probability-plot panels, and the combined analysis that puts the table, the
ranking and the chosen overlay together. Times are in hours.

Routine Listings
----------------
km_estimate
    Kaplan-Meier table with Greenwood errors, bands and quartiles.
turnbull_estimate, turnbull_bands
    Turnbull curve of interval-censored units, and its bootstrap bands.
fit_candidates, interval_id
    Ranking of life families for exact or interval data by AICc.
id_plot_points, interval_id_plot_points
    Probability-plot panels of the ranked families.
analyze_survival
    Table, ranking and overlay in one call.

Records
-------
KmRow
    One failure time of the table: at risk, failed, S(t), its error and band.
IdRow
    One candidate family: its model, log-likelihood, AICc, B10 and median.
SurvivalResult
    The combined analysis.

Examples
--------
>>> from quorvel.estimate.zandrik import km_estimate
>>> rows, quartiles = km_estimate([1210, 1870, 2440, 2990, 3350, 4010, 4620, 5200],
...                               [3000, 3000, 4500, 6000, 6000], ci=0.9)
>>> for row in rows[:3]:
...     print(f"{row.t:5.0f} h  at risk {row.at_risk:2d}  S = {row.s:.4f} ({row.lo:.4f}, {row.hi:.4f})")
 1210 h  at risk 13  S = 0.9231 (0.6605, 0.9847)
 1870 h  at risk 12  S = 0.8462 (0.5855, 0.9492)
 2440 h  at risk 11  S = 0.7692 (0.5066, 0.9037)
>>> print(f"median life {quartiles[0.5]:.0f} h")
median life 4010 h
)doc"},

    {"quorvel.estimate.exponential", R"doc(Fleet survivor tables and the constant-rate (exponential) analyses.

Checks and estimates for a constant failure rate: the exponential-form
analysis of a fleet (its survivor table, a quadratic survivor curve, the
mean life by integration, chi-square and total-time-on-test tests), the
Barlow-Proschan total-time-on-test test on its own, and the maximum-likelihood
constant rate from grouped inspection rows. Times are in hours.

Routine Listings
----------------
fit_exponential_general
    The exponential-form analysis of one fleet.
survivor_table_from_events
    Fleet survivor table from failure and suspension times.
barlow_proschan
    Total-time-on-test test of a constant failure rate.
fit_exponential_grouped
    Constant rate by maximum likelihood from grouped rows.

Records
-------
ExponentialGeneralResult
    Survivor table, survivor curve, mean life and the tests of one fleet.
BarlowProschanResult
    The test statistic, its p-value and the verdict.
quorvel.estimate.durnop.Durnop
    The constant-rate model of the grouped fit.

Examples
--------
>>> from quorvel.estimate.exponential import barlow_proschan, fit_exponential_grouped
>>> rows = [(0, 1000, 2, 0), (1000, 2000, 4, 1), (2000, 4000, 6, 2), (4000, 6000, 3, 5)]
>>> print(fit_exponential_grouped(rows).label())
Exponential (λ=0.00018906)
>>> test = barlow_proschan([120, 340, 560, 800, 950, 1300, 1600, 2100, 2500, 3100])
>>> print(f"z {test.z:.3f}, p {test.p_two:.3f}: {'constant' if test.constant else 'not constant'}")
z 0.671, p 0.502: constant
)doc"},

    {"quorvel.estimate.yelmund", R"doc(Quadratic survivor regression of a fleet and its mean life.

A fleet's survivor counts Ns(t) read at regular ages are fitted by a
quadratic in t; the mean life follows by integrating the fitted curve
(three integration methods side by side), with the reliability at a target
age. Use it where only counts of units still running are kept. Times are
in hours.

Routine Listings
----------------
fit_yelmund
    Quadratic fit of the survivor table and the mean life.

Records
-------
YelmundResult
    The table, the curve's coefficients and r squared, the three mean lives.

Examples
--------
>>> from quorvel.estimate.yelmund import fit_yelmund
>>> res = fit_yelmund([0, 500, 1000, 1500, 2000], [100, 90, 76, 59, 40])
>>> a, b, c = res.coef_ns
>>> print(f"Ns(t) = {c:.1f} - {-b:.4f} t - {-a:.1e} t^2 (r2 {res.r2:.4f})")
Ns(t) = 100.2 - 0.0182 t - 6.0e-06 t^2 (r2 0.9998)
>>> print(f"mean life {res.mtbf_m1:.0f} h")
mean life 1654 h
)doc"},

    {"quorvel.estimate.tessar", R"doc(Repairable units with virtual age: restoration factor, fit check and overhaul card.

A unit repaired in place is neither as good as new nor as bad as old: each
repair takes back a share of its ageing. The Kijima virtual-age models
(types I and II) carry this with a restoration factor q (0 renews, 1 leaves
the age as it was) on a Weibull life law. The module fits q, the shape and
the scale jointly to a fleet's failure history with bounds and
likelihood-ratio tests against renewal and minimal repair, gives the
profile posterior of q, lets a unit-level covariate move q, checks the fit
against the failures the fleet really had, and carries the fit forward:
expected failures, availability with a repair time, and the overhaul
interval. Times are operating hours since the unit was new.

Routine Listings
----------------
fit_tessar, fit_tessar_fixed_q
    Joint fit of shape, scale and q; the fit at a fixed q.
bayes_q
    Profile posterior of q on a grid.
fit_tessar_covariate
    q as a logistic function of a unit-level covariate.
fit_check
    The fit set against the fleet's observed failures (seeded).
forward_card
    Expected failures, availability and overhaul interval of a new unit.
from_gaps, event_scores
    The event log from gaps between failures; per-event likelihood terms.
TessarBlockModel, GammaLife
    Life laws that block diagrams and simulation take.

Records
-------
TessarFit
    The joint fit with bounds, tests, interpretation and caution.
BayesQ
    Profile posterior of q with its mode, mean, median and credible interval.
CovFit
    The covariate fit and its likelihood-ratio test.
FitCheck
    Observed against expected cumulative failures on a time grid.
ForwardCard
    Expected failures, availability and overhaul advice over a horizon.

Examples
--------
>>> from quorvel.estimate.tessar import fit_tessar
>>> units = {"C-01": ([1100, 2694, 5334, 8060, 8519, 8851, 9369, 9492], 10000.0),
...          "C-02": ([1645, 4463, 5540, 8081, 9158], 10000.0),
...          "C-03": ([2852, 5239, 6395, 7289, 8106, 8841, 8895], 10000.0)}
>>> fit = fit_tessar(units, kijima="I", ci=0.9)
>>> print(f"shape {fit.beta:.2f}, scale {fit.eta:.0f} h, restoration factor q = {fit.q:.2f}")
shape 3.33, scale 2664 h, restoration factor q = 0.21
)doc"},

    {"quorvel.estimate.vonnik", R"doc(Accelerated life testing: life-stress fits, use-level answers and test planning.

Units run at raised stress (temperature, voltage, load) fail sooner; a
life-stress relationship (Arrhenius, power, Eyring or linear) with one
common shape carries the test lives down to the use stress. The module
fits seven life families under these models to failures,
suspensions and inspection intervals at several stress levels, gives B10,
the median and the mission reliability at use with bounds and the
acceleration factors, tests the common shape and the line, says how far
the answer is extrapolated, checks the use-level B10 by seeded refits, and
compares allocations of units for the next test. Stresses in degrees
Celsius for the temperature models; times in hours.

Routine Listings
----------------
fit_vonnik
    The life-stress fit and its answers at the use stress.
common_shape_test
    Free shapes against one shape against the fitted line.
honesty_metrics, taxis_design_pzero
    Extrapolation reach, activation-energy check, life below zero.
vonnik_trust
    Seeded refit check of the use-level B10.
acceleration_factor, planning_values_from_points
    Closed-form acceleration factor; a planning line through two points.
design_compare, plan_vonnik_design
    Allocations of test units compared by the predicted error of ln B10.

Records
-------
VonnikResult
    Coefficients, shape, levels, use-level answers, acceleration factors.
VonnikLevel
    One tested stress level with its failures, suspensions and fitted life.
ShapeTest
    Likelihood-ratio verdicts of the common-shape test.
DesignRow
    One candidate allocation with its precision, expected failures and cost.

Examples
--------
>>> from quorvel.estimate.vonnik import fit_vonnik
>>> hours = [1411, 5652, 6703, 6819, 8757, 1431, 1584, 2593, 3182, 438, 1765, 1841]
>>> oven_c = [85.0] * 5 + [105.0] * 4 + [125.0] * 3
>>> fit = fit_vonnik(hours, oven_c, [10000.0] * 4, [85.0] * 4, use_stress=55.0, mission=20000.0)
>>> print(f"activation energy {fit.ea_ev:.2f} eV; at 55 C B10 {fit.b10:.0f} h")
activation energy 0.63 eV; at 55 C B10 21497 h
)doc"},

    {"quorvel.estimate.pellimor", R"doc(Covariate life regression: life against stress and design, with prediction.

The log life is a linear function of covariates (pressure, load, a design
flag), each optionally taken as its logarithm, with Weibull or lognormal
scatter: ln T = b0 + b1 g1(x1) + ... + sigma W. The fit gives the
coefficients with their errors, the shape, and a likelihood-ratio test of
each covariate; the prediction gives B10, the median and the mission
reliability at new covariate values with bounds. Times are in hours.

Routine Listings
----------------
fit_pellimor
    Maximum likelihood on failures and suspensions with their covariates.
predict
    Life at new covariate values, with bounds.

Records
-------
LifeRegResult
    Coefficients, errors, shape, covariance and the likelihood-ratio tests.

Examples
--------
>>> from quorvel.estimate.pellimor import fit_pellimor, predict
>>> hours = [4369, 7014, 1784, 2998, 2751, 4428, 5005, 1594, 2038, 2095, 2272, 2761]
>>> bar = [6.0] * 4 + [8.0] * 4 + [10.0] * 4
>>> reg = fit_pellimor(hours, bar, dist="weibull", transforms=["log"])
>>> print(f"life ~ pressure^{reg.coefs[1]:.2f} (se {reg.ses[1]:.2f}), shape {reg.shape:.2f}")
life ~ pressure^-1.40 (se 0.52), shape 2.98
>>> print(f"B10 at 7 bar: {predict(reg, [7.0], 2000.0)['b10']:.0f} h")
B10 at 7 bar: 1969 h
)doc"},

    {"quorvel.estimate.cox", R"doc(Cox proportional hazards: hazard ratios of covariates without a life law.

The hazard of a unit is a baseline hazard, left free, times exp(b . x): each
covariate multiplies the hazard by a ratio. The fit (Breslow or Efron ties)
gives the coefficients, hazard ratios with bounds, likelihood-ratio
tests, the Breslow baseline, residuals and a check of the
proportional-hazards assumption; the survival curve of a covariate vector
follows from the baseline. Each unit is observed once with fixed
covariates; episodes with changing covariates are in
`quorvel.estimate.wendral`. Times are in hours.

Routine Listings
----------------
fit_cox
    Cox fit to times, censoring flags and covariate rows.
survival_at
    Survival curve of one covariate vector.

Records
-------
CoxResult
    Coefficients, hazard ratios and bounds, tests, baseline, residuals, checks.

Examples
--------
>>> from quorvel.estimate.cox import fit_cox
>>> hours = [4369, 7014, 8000, 1784, 2751, 4428, 5005, 1594, 2038, 2095, 2272, 8000]
>>> running = [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1]
>>> cox = fit_cox(hours, running, [6.0] * 4 + [8.0] * 4 + [10.0] * 4, ties="efron")
>>> print(f"hazard ratio per bar {cox.hrs[0]:.3f} ({cox.hr_los[0]:.3f} to {cox.hr_his[0]:.3f})")
hazard ratio per bar 1.113 (0.762 to 1.626)
)doc"},

    {"quorvel.estimate.wendral", R"doc(Cox proportional hazards on (start, stop] episodes: covariates that change.

In the counting-process form each unit contributes one or more episodes of
observation, each with the covariates that held during it, so a unit can
change duty, site or design during its life and late entry is allowed.
The fit gives coefficients, hazard ratios with bounds, tests and the
Breslow baseline as the plain Cox fit of `quorvel.estimate.cox` does, and
the survival curve of a covariate vector. Times are in hours.

Routine Listings
----------------
fit_wendral
    Cox fit to episodes (start, stop], censoring flags and covariate rows.
survival_at
    Survival curve of one covariate vector.

Records
-------
CoxCountResult
    Coefficients, hazard ratios and bounds, tests, baseline, episode counts.

Examples
--------
>>> from quorvel.estimate.wendral import fit_wendral
>>> starts = [0, 0, 0, 0, 0, 0, 3000, 3000, 0, 0]
>>> stops = [2100, 3000, 1500, 4200, 3900, 3000, 5200, 4800, 2600, 3300]
>>> running = [0, 1, 0, 0, 0, 1, 0, 1, 0, 0]
>>> res = fit_wendral(starts, stops, running, [1.0, 0, 1, 0, 0, 0, 1, 1, 1, 0])
>>> print(f"{res.n_events} failures; hazard ratio of heavy duty {res.hrs[0]:.2f}")
7 failures; hazard ratio of heavy duty 1.58
)doc"},

    {"quorvel.estimate.probit", R"doc(Dose-response (probit) analysis: the share that fails as a stress rises.

Lots of units are each taken to one stress level and the number that fail
(break down, respond) is counted. A binomial model with a probit, logit or
complementary log-log link on the stress or its logarithm, with an optional
natural response, gives the stress at which a share p fails with bounds
and the survival at a rated stress. A common-slope fit over the levels of a
factor (supplier, batch) tests parallelism and gives each level's relative
potency.

Routine Listings
----------------
fit_probit
    Binomial fit to rows (stress, trials, events).
stress_percentile, survival_at
    Stress at which a share fails; survival at a stress; both with bounds.
fit_probit_factor
    One intercept per factor level and a common slope, with a parallelism test.
factor_percentile, relative_potency
    Percentile of one level; potency of each level against the first.

Records
-------
ProbitResult
    Coefficients, errors, deviance and goodness of fit, the levels table.
ProbitFactorResult
    Intercepts per level, the common slope, the parallelism test.

Examples
--------
>>> from quorvel.estimate.probit import fit_probit, stress_percentile
>>> fit = fit_probit([200, 250, 300, 350, 400, 450], [40] * 6, [1, 4, 11, 22, 31, 38],
...                  transform="log")
>>> sp, lo, hi = stress_percentile(fit, 0.10)
>>> print(f"10% break down at {sp:.0f} V (95% bounds {lo:.0f} to {hi:.0f} V)")
10% break down at 252 V (95% bounds 233 to 272 V)
)doc"},

    {"quorvel.estimate.warranty", R"doc(Warranty analysis: the shipments-and-returns triangle, its fit and forecast.

Each production cohort (a month's shipments, say) has returned units in each
period of service so far: a triangle. The module checks the triangle, pools
it into grouped life-data rows, fits one of six life families, forecasts the
returns of the coming periods with bounds and prices them as a reserve,
flags cohorts whose returns stray from the fleet-wide fit, designs the
warranty length that keeps claims at a target, says how far the fleet has
matured, and checks the fit on triangles re-simulated from it. Times are
in service periods.

Routine Listings
----------------
analyze_warranty
    Fit and return forecast of a triangle.
build_cohorts, preprocess_warranty
    The checked cohorts; the pooled grouped rows.
reserve_rows
    The forecast priced as a reserve.
batch_outliers
    Cohorts outside their binomial band.
warranty_length, maturity
    Warranty length for a target claim fraction; how far the fleet has matured.
warranty_trust
    Seeded re-simulation check of the result.

Records
-------
WarrantyResult
    Parameters, errors, cohorts, forecast rows and cautions.
Cohort
    One production cohort: shipped, returns, age, still in the field.
BatchRow
    One cohort's returns against the fit, with its band.
LengthDesign
    The warranty length with its bounds, claims and cost per 1000 units.

Examples
--------
>>> from quorvel.estimate.warranty import analyze_warranty
>>> fit = analyze_warranty([1230, 1000, 910, 930], [[3, 8, 7, 4], [0, 2, 5], [1, 4], [2]],
...                        "weibull", horizon=3, period_label="month")
>>> for j, expected, lo, hi in fit.forecast_rows:
...     print(f"month +{j}: {expected:.1f} returns ({lo:.1f} to {hi:.1f})")
month +1: 21.0 returns (11.5 to 30.6)
month +2: 24.6 returns (11.0 to 38.1)
month +3: 27.6 returns (10.1 to 45.1)
)doc"},

    {"quorvel.estimate.kavrel", R"doc(Reliability test planning: demonstration plans, sequential tests, sample sizes.

Plan a test before units are built: how many units, for how long, with how
many failures allowed, to show a reliability, a B-life, a scale life or an
MTBF at a confidence, for six life families with an assumed shape. The
module gives the pass/fail plan with its test-length trade and prices, the
shortest test for the units at hand, the plan's operating characteristic,
failure timeline and sensitivity to the shape, Wald sequential plans, a
zero-failure plan that credits earlier results, and the units needed to
estimate a percentile or a reliability to a precision.

Routine Listings
----------------
demonstration_plan
    Units, test length and failures allowed for a requirement.
priced_trade, beta_band, oc_risks, failure_timeline
    Price of each test length; effect of the shape; pass probability; first failures.
time_for_units, survival_at_multiple, r_floor_of
    Test length for the units at hand; survival over a test; the plan's floor.
sprt_binomial, sprt_exponential
    Sequential probability-ratio plans for pass/fail trials or an MTBF.
prior_credit
    Zero-failure plan with credit for earlier results.
estimation_plan, estimation_plan2, varfactor
    Units needed to estimate a B-life, percentile or reliability to a precision.

Records
-------
DemoPlan
    The demonstration plan and its trade table.
TradeRow, PricedRow
    One test length of the trade table, plain or priced.
SprtPlan
    Accept and reject lines with the average test lengths.
PriorPlan
    Classical and prior-credited sample sizes.
EstimationPlan
    Units for a target precision with the precision table.

Examples
--------
>>> from quorvel.estimate.kavrel import demonstration_plan
>>> plan = demonstration_plan("reliability", 0.90, target_time=1000.0, conf=0.90,
...                           c_allowed=1, beta=2.0, multiple=2.0, dist="weibull")
>>> print(f"{plan.n} units for {plan.multiple * 1000:.0f} h each, at most {plan.c_allowed} failure")
10 units for 2000 h each, at most 1 failure
)doc"},

    {"quorvel.estimate.felgor", R"doc(Gamma-process degradation: wear that only grows, its life law and maintenance plans.

Units are read at inspections (wear, crack length, loss of output); the
readings rise in independent gamma increments on a clock t^beta. The fit
gives the process's shape and rate with bounds and a test of the time
power, and from them the life law against a wear limit: reliability with a
band, the age by which a share reaches the limit, the remaining life of one
unit from its latest reading, the cost-optimal replacement age, a
risk-controlled inspection schedule, a replace-at-reading rule and each
unit's projection to the limit. Times are in hours; readings in the unit of
the limit.

Routine Listings
----------------
fit_felgor
    The fit and every planning answer asked for by its arguments.

Records
-------
FelgorResult
    Process parameters, life law methods and the planning answers.
RulResult
    Remaining life of one unit from its latest reading.
AgeReplacementGP
    The minimum-cost replacement age.
InspectionPlan, ConditionRule
    Inspection schedule; replace-at-reading rule.
UnitProjection
    One unit's mean-trend projection to the limit.

Examples
--------
>>> from quorvel.estimate.felgor import fit_felgor
>>> wear = [[0.47, 0.88, 1.25, 1.73], [0.49, 0.95, 1.18, 1.35], [0.46, 0.66, 1.16, 1.48]]
>>> fit = fit_felgor([500.0, 1000.0, 1500.0, 2000.0], wear, 4.0, target_r=0.9)
>>> print(f"mean wear {fit.mean_rate * 1000:.3f} mm per 1000 h, mean life {fit.mean_life:.0f} h")
mean wear 0.760 mm per 1000 h, mean life 5263 h
>>> print(f"10% reach 4 mm by {fit.t_star:.0f} h")
10% reach 4 mm by 4589 h
)doc"},

    {"quorvel.estimate.morvick", R"doc(Wiener-process degradation: drift that may fall, its life law and maintenance plans.

Units are read at inspections (resistance drift, gain, a performance
index); the readings move by a drift plus Brownian scatter and may fall as
well as rise. The fit gives drift and volatility with bounds and a test of
the time power, and from them the inverse-Gaussian life law against a
limit, the age by which a share crosses it, the remaining life of one unit,
the cost-optimal replacement age, an inspection schedule, an alarm level
for a maintenance lead time, the comparison of two fleets and what further
monitoring would buy. Times are in hours; readings in the unit of the
limit.

Routine Listings
----------------
fit_morvick
    The fit and every planning answer asked for by its arguments.
compare_fleets
    Tests of two fleets' drifts and volatilities.
monitoring_projection
    The conservative time to target after more monitoring.

Records
-------
WienerResult
    Drift, volatility, life law methods and the planning answers.
WienerRul, WienerCost, WienerSchedule, WienerAlarm
    Remaining life; replacement age; inspection schedule; alarm level.
WienerProjection
    One unit continued at its own average drift.
WienerFleetComparison
    Drift and volatility tests between two fleets.

Examples
--------
>>> from quorvel.estimate.morvick import fit_morvick
>>> drift = [[1.02, 2.78, 4.46, 5.18], [1.32, 2.29, 3.70, 3.67], [1.38, 2.30, 3.09, 4.35]]
>>> fit = fit_morvick([500.0, 1000.0, 1500.0, 2000.0], drift, 10.0, target_r=0.9)
>>> print(f"drift {fit.nu * 1000:.3f} % per 1000 h, mean life {fit.mean_life:.0f} h")
drift 2.200 % per 1000 h, mean life 4545 h
>>> print(f"10% out of tolerance by {fit.t_star:.0f} h")
10% out of tolerance by 3764 h
)doc"},

    {nullptr, nullptr},
};

}  // namespace qb::overviews
