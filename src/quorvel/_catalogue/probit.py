"""English templates of the probit analysis's message keys."""
EN = {
    "estimate.probit.unknown_link": "Unknown link {!r}: use probit, logit or cloglog.",
    "estimate.probit.transform_must_be_linear": "The stress transform must be linear or log.",
    "estimate.probit.stress_trials_and_events": "Stress, trials and events must have the same length.",
    "estimate.probit.trials_must_be_positive": "Trials must be finite numbers > 0.",
    "estimate.probit.events_must_be_whole": "Events must be whole numbers.",
    "estimate.probit.events_must_satisfy_events": "Events must satisfy 0 \u2264 events \u2264 trials.",
    "estimate.probit.log_transform_needs_positive": "The log transform needs positive stresses.",
    "estimate.probit.log_transform_needs_positive.2": "The log transform needs a positive stress.",
    "estimate.probit.stress_must_be_finite": "Stresses must be finite numbers.",
    "estimate.probit.need_at_least_distinct": "Need at least 2 distinct stress levels.",
    "estimate.probit.confidence_level_must_be": "Confidence level must be strictly between 0.5 and 0.999.",
    "estimate.probit.natural_response_must_be": "Natural response must be in [0, 1) or 'estimate'.",
    "estimate.probit.the_failure_fraction_barely": (
        "The failure fraction barely changes with stress (correlation {:.3f}); the fitted slope is weakly determined."
    ),
    "estimate.probit.exactly_levels_the_curve": (
        "As many stress levels as parameters: the curve passes through every point and goodness of fit cannot "
        "be judged."
    ),
    "estimate.probit.distinct_levels_with_replicate": (
        "As many distinct stress levels as parameters (with replicate rows): goodness of fit cannot be judged."
    ),
    "estimate.probit.percentile_must_be_in": "The percentile must be strictly between 0 and 1.",
    "estimate.probit.record_slope_zero": "The record's slope b1 is 0: no stress answers a percentile.",
    "estimate.probit.record_b0s_per_group": "The record's b0s must hold one intercept for each of its {0} groups.",
    "estimate.probit.record_field_not_finite": "The record's {0} must be a finite number, not {1}.",
    "estimate.probit.record_ci_out_of_range": (
        "The record's confidence level ci must be strictly between 0 and 1, not {0}."),
    "estimate.probit.record_natural_out_of_range": "The record's natural response must be in [0, 1), not {0}.",
    "estimate.probit.record_cov_order": (
        "The record's cov must be a square matrix of order {0}: one row and column per fitted parameter."),
    "estimate.probit.events_not_finite": "Events must be whole numbers; an events value is {0}.",
    "estimate.probit.factor_has_a_single": "The factor has a single level: nothing to compare.",
    "estimate.probit.factor_level_needs_at": "Factor level {} needs at least two rows.",
    "estimate.probit.too_few_levels_for": "Too few distinct stress levels for {} factor levels and a common slope.",
    "estimate.probit.non_parallel_the_factor": (
        "Non-parallel: the factor levels' slopes differ (LR {:.3f}, p = {:.4f}); relative potency is not constant."
    ),
    "estimate.probit.relative_potency_needs_the": "Relative potency needs the log stress transform.",
    "estimate.probit.factor_lengths_differ": "Stress, trials, events and groups must have the same length.",
    "estimate.probit.factor_position_out_of_range": (
        "Level position {!r} must be a whole number from 0 to the number of levels minus 1."
    ),
    "estimate.probit.separated_response": (
        "Separated data: no unit responded, every unit responded, or the stresses split the responding rows "
        "from the others, so the likelihood has no finite maximum. b0, b1 and their standard errors are where "
        "the iterations stopped, not estimates."),
    "estimate.probit.separated_beyond_natural": (
        "Separated data beyond the natural response: on one side of a stress every unit responded, and the "
        "responses on the other side are no more than the natural response explains, so the likelihood has no "
        "finite maximum (the slope runs off). b0, b1, the natural response and their standard errors are where "
        "the search stopped, not estimates."),
    "estimate.probit.natural_response_at_boundary": (
        "The natural response was estimated at its boundary 0: the data show no response without stress. "
        "b0, b1 and their standard errors are those of the fit without a natural response."),
    "estimate.probit.fit_not_finite": (
        "The probit fit has no finite estimates for these values: the stresses or the numbers of trials are too "
        "large or too small for floating-point arithmetic. Rescale them (for example to other units)."),
    "estimate.probit.information_matrix_singular": (
        "The information matrix of the probit fit is singular or not finite: the data do not determine the "
        "parameters (for example separated responses, or a fixed natural response close to 1)."),
}
