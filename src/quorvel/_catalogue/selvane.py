"""English templates of the selvane (lognormal estimation) module's message keys."""
EN = {
    "estimate.selvane.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.selvane.lognormal_fit_needs_at": "The lognormal fit needs at least 2 failure times.",
    "estimate.selvane.all_times_must_be": "All times must be finite and greater than 0.",
    "estimate.selvane.normality_times_identical": (
        "The failure times are all identical: their log times have no spread, so no normality test applies."),
    "estimate.selvane.b_life_bounds_need_fraction": (
        "Bounds on a B-life need a failed fraction strictly between 0 and 1, not {}: at 0 and 1 the life is "
        "0 or inf, without bounds."),
    "estimate.selvane.all_failure_times_identical": (
        "All failure times are identical: the lognormal scatter cannot be estimated from complete data."),
    "estimate.selvane.closed_form_complete_data": "Closed form (complete data)",
    "estimate.selvane.numerical_mle_right_censored": "Numerical maximum likelihood (right-censored data)",
    "estimate.selvane.fisher_bounds_not_available": (
        "Fisher-matrix bounds are not available: the observed information could not be inverted; "
        "standard errors and bounds are NaN."),
    "estimate.selvane.fit_sanity_g_is": (
        "Fit sanity: sigma = {:g} is above 3; check the data for mixed failure modes or wrong units."),
    "estimate.selvane.maximum_not_confirmed": (
        "The likelihood search ended at a point that could not be confirmed as a maximum (the "
        "log-likelihood may still rise nearby); the estimates are those of that point."),
    "estimate.selvane.row_intervals_need_lo": "Interval row {}: an interval needs 0 <= lo < hi with hi finite.",
    "estimate.selvane.mixed_fit_needs_data": (
        "The mixed-data fit needs at least one exact, right-censored or interval observation."),
    "estimate.selvane.mixed_fit_needs_at": (
        "The mixed-data fit needs at least 3 exact failure times and interval rows together; there are {}."),
    "estimate.selvane.all_failure_information_is": (
        "All failure information is consistent with one common failure time and no suspension lies beyond "
        "it: the lognormal scatter cannot be estimated."),
    "estimate.selvane.numerical_mle_mixed_exact": (
        "Numerical maximum likelihood (mixed exact, right-censored and interval data)"),
    "estimate.selvane.most_failure_information_is": (
        "Most failure information is interval-censored: there are more interval rows than exact failure "
        "times."),
    "estimate.selvane.row_s_interval_spans": (
        "Row {}'s interval spans more than a factor of 10 (hi/lo > 10): it says little about the failure "
        "time."),
    "estimate.selvane.rows_with_lo_are": "Rows with lo = 0 are left-censored (failed before the first inspection): rows ",
    "estimate.selvane.normality_tests_need_at": "The normality tests need at least 3 failure times.",
    "estimate.selvane.each_lot_needs_at": "Each batch needs at least 3 failure times for the comparison.",
    "estimate.selvane.jobs_in_the_package": "The number of jobs in the package must be a whole number of at least 1.",
    "estimate.selvane.crews_must_be_between": "The number of crews must be between 1 and the number of jobs.",
    "estimate.selvane.sims_must_be_at": "The number of replications must be at least 1.",
    "estimate.selvane.work_package_too_large": (
        "The simulation would draw more than {} job durations (replications times jobs); use fewer "
        "replications."),
    "estimate.selvane.rank_regression_needs_at": "Rank regression needs at least 3 plot points.",
    "estimate.selvane.plot_points_must_be_finite": "The plot points of a rank regression must be finite numbers.",
    "estimate.selvane.identical_plot_positions": (
        "The plot points all stand at one plotting position: no line of time on position is determined."),
    "estimate.selvane.plot_point_needs_two": "Point {} of the rank regression must hold two values, not {}.",
    "estimate.selvane.identical_plot_times": (
        "The failure times on the probability plot are all identical: no straight line fits a single point "
        "(give at least two different failure times)."),
    "estimate.selvane.ppcc_needs_n": "The plot-correlation critical value needs n \u2265 3.",
    "estimate.selvane.ppcc_n_too_large": "The plot-correlation critical value takes n up to {}.",
    "estimate.selvane.ppcc_sims_range": "The number of simulations must be between {} and {}.",
    "estimate.selvane.ppcc_draws_too_many": "n \u00d7 sims may be at most {}; ask for fewer simulations.",
    "estimate.selvane.ppcc_alpha_range": "alpha must be a number between 0 and 1.",
    "estimate.selvane.projection_needs_units": (
        "The sample-size projection needs a fit of at least 1 unit (the model's n_units)."),
    "estimate.selvane.contour_n_range": "The contour grid takes between {} and {} points per axis.",
    "estimate.selvane.interval_row_end_must": (
        "Interval row {}: the end must be above the start and the start finite and at least 0; an end of "
        "inf marks a row open at its end (start {}, end {})."),
    "estimate.selvane.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
    "estimate.selvane.interval_row_open_end_removed": (
        "Interval row {}: no unit can be removed unfailed at an infinite end; a row open at its end holds "
        "failures only."),
    "estimate.selvane.interval_row_counts_must": "Interval row {}: the failed and censored counts must not be negative.",
    "estimate.selvane.interval_row_counts_must.2": "Interval row {}: the failed and censored counts must be whole numbers.",
    "estimate.selvane.grouped_fit_needs_at": "The grouped lognormal fit needs at least 2 rows with units.",
    "estimate.selvane.grouped_fit_needs_at.2": "The grouped lognormal fit needs at least 2 failures.",
    "estimate.selvane.interval_data_exact_time": (
        "Interval data: the exact failure times are unknown; the fit uses the probability of each interval."),
    "estimate.selvane.numerical_mle_grouped_interval": "Numerical maximum likelihood (grouped interval data)",
    "estimate.selvane.grouped_fit_not_determined": (
        "The inspection rows do not determine a lognormal fit: no finite mu and positive sigma maximise "
        "the likelihood, which keeps rising or stays flat toward a limit (for example every failure at "
        "one inspection time, sigma going to 0)."),
    "estimate.selvane.grouped_search_did_not_converge": (
        "The lognormal fit of the inspection rows did not converge: the likelihood search stopped at its "
        "limit of 20000 iterations before meeting its tolerances."),
    "estimate.selvane.fit_law_must_be": (
        "The fit's mu must be a finite number and its sigma a finite number > 0 (got {0} and {1})."
    ),
    "estimate.selvane.projected_units_must_be": "Projected sample sizes must be finite numbers (got {0}).",
    "estimate.selvane.fit_errors_must_be": (
        "The fit's standard errors of mu and sigma must be finite numbers \u2265 0, or NaN (got {0} and {1})."
    ),
    "estimate.selvane.failed_fraction_must_be": (
        "The failed fraction q must lie between 0 and 1 (got {}); for B10 give q = 0.10, not 10."),
}
