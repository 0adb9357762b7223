"""English templates of the brastel module's message keys."""
EN = {
    "estimate.brastel.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.brastel.gamma_fit_needs_at": "The gamma fit needs at least 2 failure times.",
    "estimate.brastel.all_times_must_be": "All times must be finite and greater than 0.",
    "estimate.brastel.times_are_all_identical": (
        "The failure times are all identical and no suspension lies beyond them: the gamma shape cannot "
        "be estimated."),
    "estimate.brastel.times_beyond_range": (
        "The failure times are too large for this unit: their sum exceeds the range of double-precision "
        "numbers. Give the times in a larger unit."),
    "estimate.brastel.shape_beyond_range": (
        "The failure times scatter too little for a gamma fit: the shape would exceed {:g} (a coefficient "
        "of variation below about 0.001 %)."),
    "estimate.brastel.estimate_beyond_range": (
        "The gamma maximum-likelihood estimate lies outside the range of double precision in this time "
        "unit: its shape is {0!r} and the logarithm of its scale {1!r}, so the scale itself (about "
        "10^{2:.0f}) cannot be held as a number. Give the times in a unit nearer their size."),
    "estimate.brastel.covariance_out_of_range": (
        "The standard error of the scale lies beyond the range of double precision in this time unit: "
        "se_theta and cov_kt are left out (NaN and 0), the bounds on k and theta stand, but the B-life "
        "bounds and reliability bands come out NaN. Give the times in a unit nearer their size."),
    "estimate.brastel.maximum_not_confirmed": (
        "The likelihood search ended at a point that could not be confirmed as a maximum (the "
        "log-likelihood may still rise nearby); the estimates are those of that point."),
    "estimate.brastel.profile_mle_complete_data": "Profile maximum likelihood (complete data)",
    "estimate.brastel.numerical_mle_right_censored": "Numerical maximum likelihood (right-censored data)",
    "estimate.brastel.fisher_bounds_not_available": (
        "Fisher-matrix bounds are not available: the information matrix could not be inverted "
        "or gave a negative variance."),
    "estimate.brastel.fit_sanity_k_g": (
        "Fit sanity: shape k = {:g} is above 100; the failure times scatter very little, "
        "check the data and the units."),
    "estimate.brastel.projection_needs_units": (
        "The sample-size projection needs a fit of at least 1 unit (the model's n_units)."),
    "estimate.brastel.projection_needs_confidence_level": (
        "The fit's confidence level is 0: its lower bound carries no spread to project. "
        "Use a fit made at a confidence level above 0."),
    "estimate.brastel.contour_points_range": "The contour grid takes from 0 to {} points per axis, not {}.",
    "estimate.brastel.mission_time_must_be": "The mission time must be a finite number greater than 0.",
    "estimate.brastel.standby_target_reliability_must": (
        "The target reliability of the standby group must be strictly between 0 and 1."),
    "estimate.brastel.standby_n_max_too_large": "The standby table is limited to {} units per group, not {}.",
    "estimate.brastel.interval_row_end_must": (
        "Interval row {}: the end must be above the start and the start finite and at least 0; an end of "
        "inf marks a row open at its end (start {}, end {})."),
    "estimate.brastel.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
    "estimate.brastel.interval_row_open_end_removed": (
        "Interval row {}: no unit can be removed unfailed at an infinite end; a row open at its end holds "
        "failures only."),
    "estimate.brastel.interval_row_counts_must": (
        "Interval row {}: the failed and censored counts must be finite and not negative."),
    "estimate.brastel.grouped_fit_needs_at": "The grouped gamma fit needs at least 2 rows with units.",
    "estimate.brastel.grouped_fit_needs_at.2": "The grouped gamma fit needs at least 2 failures.",
    "estimate.brastel.the_grouped_gamma_fit": (
        "The grouped gamma fit did not converge: the likelihood search stopped before meeting its tolerances."),
    "estimate.brastel.numerical_mle_grouped_interval": "Numerical maximum likelihood (grouped interval data)",
    "estimate.brastel.interval_data_exact_time": (
        "Interval data: the exact failure times are unknown; the fit uses the probability of each interval."),
    "estimate.brastel.grouped_fit_not_determined": (
        "The inspection rows do not determine a gamma fit: no finite shape and scale maximise the "
        "likelihood, which keeps rising or stays flat toward a limit (for example every failure at one "
        "inspection time, the shape going to infinity)."),
    "estimate.brastel.rank_regression_needs_at": "Rank regression needs at least 3 plot points.",
    "estimate.brastel.plot_points_must_be_finite": "The plot points of a rank regression must be finite numbers.",
    "estimate.brastel.identical_plot_positions": (
        "The plot points all stand at one plotting position: no line of time on position is determined."),
    "estimate.brastel.plot_point_needs_two": "Point {} of the rank regression must hold two values, not {}.",
    "estimate.brastel.identical_plot_times": (
        "The failure times on the probability plot are all identical: no straight line fits a single point "
        "(give at least two different failure times)."),
    "estimate.brastel.ppcc_needs_n": "The plot-correlation critical value needs n \u2265 3.",
    "estimate.brastel.ppcc_n_too_large": "The plot-correlation critical value takes n up to {}.",
    "estimate.brastel.ppcc_sims_range": "The number of simulations must be between {} and {}.",
    "estimate.brastel.ppcc_draws_too_many": "n \u00d7 sims may be at most {}; ask for fewer simulations.",
    "estimate.brastel.ppcc_alpha_range": "alpha must be a number between 0 and 1.",
    "estimate.brastel.ppcc_shape_must_be": "The gamma shape k must be a finite number greater than 0.",
    "estimate.brastel.fit_law_must_be": (
        "The fit's shape k must be a finite number > 0 and its scale \u03b8 a finite number of at least "
        "2.3e-303 (got {0} and {1})."
    ),
    "estimate.brastel.failed_fraction_must_be": (
        "The failed fraction q must lie between 0 and 1 (got {}); for B10 give q = 0.10, not 10."),
}
