"""English templates of the durnop module's data preparation, plot regression
and grouped-row messages."""
EN = {
    "estimate.durnop.need_at_least_failure": "At least 2 failure times are needed.",
    "estimate.durnop.all_times_must_be": "All times must be finite numbers greater than 0.",
    "estimate.durnop.lambda_must_be_positive": "The failure rate \u03bb must be a finite number greater than 0.",
    "estimate.durnop.need_at_least_plotted": "At least 3 plotted points are needed.",
    "estimate.durnop.plot_point_needs_two": "Point {} of the plot must hold two values (t, F), not {}.",
    "estimate.durnop.plot_point_off_axes": (
        "Point {} of the plot is ({}, {}): a Weibull plot takes a time that is a finite number above 0 and a "
        "probability strictly between 0 and 1."),
    "estimate.durnop.ppcc_needs_n": "The plot-correlation critical value needs n \u2265 3.",
    "estimate.durnop.ppcc_sims_range": "The number of simulations must be between {} and {}.",
    "estimate.durnop.ppcc_n_too_large": "The plot-correlation critical value takes n up to {}.",
    "estimate.durnop.ppcc_draws_too_many": "n \u00d7 sims may be at most {}; ask for fewer simulations.",
    "estimate.durnop.ppcc_alpha_range": "alpha must be a number between 0 and 1.",
    "estimate.durnop.interval_row_end_must": "Interval row {}: start {}, end {}: the end must be a time above the start (inf for an interval open at its end), and the start may not be negative.",
    "estimate.durnop.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
    "estimate.durnop.interval_row_counts_must": "Interval row {}: the counts must not be negative.",
    "estimate.durnop.interval_row_open_end_removed": (
        "Interval row {}: no unit can be removed unfailed at an infinite end; a row open at its end holds "
        "failures only."),
    "estimate.durnop.interval_row_failed_censored": "Interval row {}: failed and censored must be whole numbers.",
    "estimate.durnop.frame_columns_must_be": (
        "A table of rows must name its columns {0}, each once (or be numbered 0, 1, ... in that order); "
        "this one has the columns {1}."
    ),
    "estimate.durnop.grouped_fit_needs_at": "A grouped fit needs at least 2 intervals with units.",
    "estimate.durnop.scale_s_must_be": "The scale s must be a finite number > 0 (got {0}).",
    "estimate.durnop.covariance_singular": (
        "The likelihood has no curvature along some direction at mu = {}, s = {} (its Hessian is singular): "
        "the point has no covariance."),
    "estimate.durnop.grouped_fit_needs_at.2": "A grouped fit needs at least 2 failures.",
    "estimate.durnop.grouped_data_needs_at": "Grouped data need at least 3 life-table points.",
    "estimate.durnop.grouped_data_has_no": "The grouped data hold no units.",
    "estimate.durnop.grouped_data_needs_at.2": "Grouped data need at least 3 plot points.",
}
