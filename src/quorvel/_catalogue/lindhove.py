"""English templates of the lindhove module's message keys."""
EN = {
    "estimate.lindhove.weibull_p_needs_at": "The three-parameter Weibull fit needs at least 3 failure times.",
    "estimate.lindhove.all_times_must_be": "All failure and suspension times must be finite numbers greater than 0.",
    "estimate.lindhove.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.lindhove.times_out_of_range": (
        "The three-parameter Weibull fit cannot be computed for these times: at their scale the information "
        "matrix of the fit is singular in double precision. Express the times in a unit that brings them nearer "
        "to 1."),
    "estimate.lindhove.boundary_f_sits_at": (
        "The failure-free life {:g} sits at the smallest time {:g}: the location is not determined by the data, "
        "so the two-parameter model is reported."),
    "estimate.lindhove.profile_interval_could_not": (
        "The profile-likelihood interval of the failure-free life could not be found; it is shown as the whole "
        "range from 0 to the smallest time."),
    "estimate.lindhove.b_life_bounds_not": (
        "B-life bounds are not available: the information matrix of shape and scale is singular or not "
        "positive."),
    "estimate.lindhove.failed_fraction_must_be": "The failed fraction q must be at least 0 and below 1.",
    "estimate.lindhove.contour_points_must_be": "The number of contour points per axis must be an integer from 1 to {}.",
}
