"""English templates of the cox (proportional hazards on fixed covariates) module's message keys."""
EN = {
    "estimate.cox.ties_method_must_be": "The ties method must be 'breslow' or 'efron'.",
    "estimate.cox.confidence_level_must_be": "The confidence level must lie strictly between 0.5 and 0.999.",
    "estimate.cox.times_flags_and_covariates": "Times, flags and covariate rows must have the same length.",
    "estimate.cox.need_at_least_events": "The Cox fit needs at least 3 events.",
    "estimate.cox.too_few_units_for": (
        "Too few units for {} covariate(s): the Cox fit needs at least the number of covariates plus 3 units."),
    "estimate.cox.covariate_is_constant_remove": "Covariate {} is constant: remove it from the fit.",
    "estimate.cox.the_cox_information_matrix": (
        "The Cox information matrix is near-singular or cannot be solved: check for collinear covariates."),
    "estimate.cox.cox_fit_did_not": "The Cox fit did not converge within 100 Newton-Raphson iterations.",
    "estimate.cox.perfect_separation_a_covariate": (
        "Possible perfect separation: a covariate may separate events from censored units, so its coefficient "
        "and standard error are not reliable."),
    "estimate.cox.one_x_value_per": "Give one x value per covariate of the fit.",
    "estimate.cox.no_covariate_columns": "The covariate rows hold no values: the Cox fit needs a covariate.",
    "estimate.cox.times_must_be_finite": "All times must be finite numbers.",
    "estimate.cox.covariate_not_finite": "Covariate {} holds a value that is not a finite number.",
    "estimate.cox.x_value_not_finite": "The value given for covariate {} is not a finite number.",
    "estimate.cox.covariates_too_large": (
        "The covariate values are too large for the fit: a covariate spreads over more than 1e100 or leaves "
        "the double range when centred. Rescale the covariates (for example to other units)."),
    "estimate.cox.covariates_too_small": (
        "The covariate values vary too little for the fit: a covariate spreads over less than 1e-100. "
        "Rescale the covariates (for example to other units)."),
    "estimate.cox.no_finite_maximum": (
        "The partial likelihood has no finite maximum: it stays flat or keeps rising as the coefficient grows, "
        "so the covariate cannot be estimated from these data."),
    "estimate.cox.record_lengths_differ": (
        "The record's coefs and x_mean must hold one value per covariate each; they hold {} and {} values."),
    "estimate.cox.record_value_not_finite": "The record's {} holds a value that is not a finite number.",
    "estimate.cox.baseline_hazard_invalid": (
        "Row {} of the record's baseline: the cumulative hazard H0 must be a finite number of at least 0."),
}
