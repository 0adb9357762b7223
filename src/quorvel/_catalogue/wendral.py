"""English templates of the wendral (counting-process Cox regression) module's message keys."""
EN = {
    "estimate.wendral.ties_method_must_be": "The ties method must be 'breslow' or 'efron'.",
    "estimate.wendral.confidence_level_must_be": "The confidence level must lie strictly between 0.5 and 0.999.",
    "estimate.wendral.start_stop_flags_and": "Starts, stops, flags and covariate rows must have the same length.",
    "estimate.wendral.episode_start_must_be": (
        "Episode {}: the start must be a finite number before the stop, itself finite."),
    "estimate.wendral.need_at_least_events": "The counting-process Cox fit needs at least 3 events.",
    "estimate.wendral.too_few_episodes_for": (
        "Too few episodes for {} covariate(s): the fit needs at least the number of covariates plus 3 episodes."),
    "estimate.wendral.covariate_is_constant_remove": "Covariate {} is constant over all episodes: remove it.",
    "estimate.wendral.the_cox_information_matrix": (
        "The Cox information matrix is near-singular or cannot be solved: check for collinear covariates."),
    "estimate.wendral.cox_fit_did_not": "The Cox fit did not converge within 100 Newton-Raphson iterations.",
    "estimate.wendral.perfect_separation_a_covariate": (
        "Possible perfect separation: a covariate may separate the events from the rest, so its coefficient "
        "and standard error are not reliable."),
    "estimate.wendral.one_x_value_per": "Give one x value per covariate of the fit.",
    "estimate.wendral.no_covariate_columns": "The covariate rows hold no values: the fit needs a covariate.",
    "estimate.wendral.covariate_not_finite": "Covariate {} holds a value that is not a finite number.",
    "estimate.wendral.x_value_not_finite": "The value given for covariate {} is not a finite number.",
    "estimate.wendral.covariates_too_large": (
        "The covariate values are too large for the fit: a covariate spreads over more than 1e100 or leaves "
        "the double range when centred. Rescale the covariates (for example to other units)."),
    "estimate.wendral.covariates_too_small": (
        "The covariate values vary too little for the fit: a covariate spreads over less than 1e-100. "
        "Rescale the covariates (for example to other units)."),
    "estimate.wendral.no_finite_maximum": (
        "The partial likelihood has no finite maximum: it stays flat or keeps rising as the coefficient grows, "
        "so the covariate cannot be estimated from these data."),
    "estimate.wendral.record_lengths_differ": (
        "The record's coefs and x_mean must hold one value per covariate each; they hold {} and {} values."),
    "estimate.wendral.record_value_not_finite": "The record's {} holds a value that is not a finite number.",
    "estimate.wendral.baseline_hazard_invalid": (
        "Row {} of the record's baseline: the cumulative hazard H0 must be a finite number of at least 0."),
}
