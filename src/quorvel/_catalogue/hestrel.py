"""English templates of the hestrel module's message keys."""
EN = {
    "estimate.hestrel.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.hestrel.weibull_mle_did_not": (
        "The Weibull maximum-likelihood fit did not converge: the shape equation has no root "
        "between 0.01 and 100."),
    "estimate.hestrel.needs_a_failure": "The Weibull fit needs at least one failure time.",
    "estimate.hestrel.one_failure_needs_later_suspension": (
        "A single failure determines a Weibull fit only with a suspension after it: with every suspension "
        "at or before the failure time the likelihood keeps rising as the shape grows, so no maximum "
        "exists."),
    "estimate.hestrel.times_are_all_identical": (
        "The failure times are all identical and no suspension lies beyond them: the likelihood keeps "
        "rising as the shape grows, so no Weibull maximum exists."),
    "estimate.hestrel.weibull_not_resolved": (
        "The failure times are too close together for a Weibull fit in double precision (they differ only "
        "in their last digits): at the shape {:g} the scale and the likelihood's curvature are lost in the "
        "rounding, so no fitted law can be given."),
    "estimate.hestrel.weibull_scale_out_of_range": (
        "The Weibull scale estimate lies beyond the range of double precision in this time unit: give the "
        "times in a larger unit."),
    "estimate.hestrel.rank": "Rank regression, {}",
    "estimate.hestrel.grouped_rank_regression_plot": "Grouped rank regression (plot points of the inspection data)",
    "estimate.hestrel.lsm_needs_positive_times": "Least squares needs at least 3 failure times, all finite and greater than 0.",
    "estimate.hestrel.unknown_rank_position": "Unknown plotting position {!r}.",
    "estimate.hestrel.rank_method_needs_positive": "Rank regression needs at least 3 failure times, all finite and greater than 0.",
    "estimate.hestrel.identical_plot_times": (
        "The failure times on the probability plot are all identical: no straight line fits a single point "
        "(give at least two different failure times)."),
    "estimate.hestrel.sdm_needs_at_least": "The standard-deviation method needs at least 30 failure times.",
    "estimate.hestrel.sdm_times_must_be_finite": (
        "The standard-deviation method needs failure times that are finite and greater than 0."),
    "estimate.hestrel.sdm_times_identical": (
        "The failure times are all identical, or differ only in their last digits: the standard-deviation "
        "method cannot measure the spread that sets the shape."),
    "estimate.hestrel.mean_life_beyond_range": (
        "The fitted shape is so small that the mean life lies beyond the range of double precision."),
}
