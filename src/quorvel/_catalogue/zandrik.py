"""English templates of the nonparametric survival module."""
EN = {
    "estimate.zandrik.count_must_be_finite": "{0} must be a finite number (got {1}).",
    "estimate.zandrik.kaplan_meier_needs_at": "Kaplan-Meier needs at least 3 failure times.",
    "estimate.zandrik.all_times_must_be": "All failure and censored times must be positive finite numbers.",
    "estimate.zandrik.confidence_level_must_be": "The confidence level must be strictly between 0.5 and 0.999.",
    "estimate.zandrik.each_unit_needs_a": (
        "Each unit needs a left and a right bound: lefts and rights must have the same length."
    ),
    "estimate.zandrik.turnbull_needs_at_least": "The Turnbull estimate needs at least 3 units.",
    "estimate.zandrik.need_l_r_on": (
        "Need 0 <= L < R on every unit, both bounds numbers (a right bound of None or infinity marks a unit "
        "still running)."
    ),
    "estimate.zandrik.no_failure_information_every": (
        "No failure information: every unit is right-censored."
    ),
    "estimate.zandrik.a_unit_s_interval": (
        "A unit's interval holds no probability mass; the Turnbull estimate cannot go on."
    ),
    "estimate.zandrik.turnbull_em_log_likelihood": (
        "The Turnbull log-likelihood fell during the iteration; the estimate is not reliable."
    ),
    "estimate.zandrik.turnbull_takes_at_most": "The Turnbull estimate takes at most {} units.",
    "estimate.zandrik.at_most_turnbull_iterations": "max_iter may be at most {} Turnbull iterations.",
    "estimate.zandrik.turnbull_needs_an_iteration": (
        "max_iter must be at least 1: without an iteration the equal starting masses are no estimate."),
    "estimate.zandrik.turnbull_tolerance_range": (
        "tol must be a finite number (the change in probability mass at which the iteration stops)."),
    "estimate.zandrik.at_most_bootstrap_replicates": "B may be at most {} bootstrap replicates.",
    "estimate.zandrik.bootstrap_needs_at_least": "The bootstrap needs at least 1 replicate (B >= 1).",
    "estimate.zandrik.seed_must_be_a": "The bootstrap seed must be a non-negative integer.",
    "estimate.zandrik.bootstrap_matrix_too_large": (
        "{} replicates at {} support points are too many values to hold; use fewer replicates."
    ),
    "estimate.zandrik.percentile_probability_must_be": "The percentile probability must lie in [0, 1].",
    "estimate.zandrik.exponential": "Exponential",
    "estimate.zandrik.smallest_ev": "Smallest extreme value",
    "estimate.zandrik.logistic": "Logistic",
    "estimate.zandrik.loglogistic": "Loglogistic",
    "estimate.zandrik.weibull_p": "Weibull (2-parameter)",
    "estimate.zandrik.weibull_p.3": "Weibull (3-parameter)",
    "estimate.zandrik.lognormal": "Lognormal",
    "estimate.zandrik.gamma": "Gamma",
    "estimate.zandrik.log_likelihood_not_finite": "The fitted log-likelihood is not finite.",
    "estimate.zandrik.too_few_observations_for": (
        "Too few observations for this family's corrected information criterion (n must exceed k + 1)."
    ),
    "estimate.zandrik.threshold_at_the_data": (
        "The threshold estimate sits at the data boundary; the three-parameter fit is not usable."
    ),
    "estimate.zandrik.not_fitted": "{} not fitted: {}",
    "estimate.zandrik.overlay_family_is_not": (
        "Overlay family '{}' is not a successfully fitted family of the identification table."
    ),
    "estimate.zandrik.no_failure_intervals_nothing": (
        "No unit has a finite right end: there are no failure intervals to identify a distribution from."
    ),
    "estimate.zandrik.censoring_ages_do_not": (
        "Censoring ages do not match the inspection ends of the failure intervals; the units cannot be pooled "
        "into shared inspection bins."
    ),
    "estimate.zandrik.threshold_estimation_needs_exact": (
        "Estimating the threshold (failure-free life) needs exact failure times; not fitted to interval data."
    ),
    "estimate.zandrik.turnbull_row_needs_three": (
        "Turnbull row {}: a row holds three values (right end, survival, mass), not {}."),
}
