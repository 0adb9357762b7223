"""English templates of the location-scale likelihood's message keys (module mabrick)."""
EN = {
    "estimate.mabrick.fit_law_must_be": (
        "The fit's location mu must be a finite number and its scale a finite number > 0 (got {0} and {1})."
    ),
    "estimate.mabrick.scale_s_must_be": "The scale s must be a finite number > 0 (got {0}).",
    "estimate.mabrick.sev_fit_needs_at": "The SEV fit needs at least 3 failure times.",
    "estimate.mabrick.logistic_fit_needs_at": "The logistic fit needs at least 3 failure times.",
    "estimate.mabrick.loglogistic_needs_strictly_positive": (
        "The loglogistic fit needs strictly positive failure and censored times."),
    "estimate.mabrick.loglogistic_fit_needs_at": "The loglogistic fit needs at least 3 failure times.",
    "estimate.mabrick.the_fit_did_not": (
        "The {} fit did not converge: the failure times have no spread and no censored time lies above "
        "them (the likelihood grows without bound as the scale goes to 0), or the search found no maximum."),
    "estimate.mabrick.covariance_out_of_range": (
        "The covariance of the estimates cannot be held in this time unit (its entries lie beyond the range "
        "of double precision there): the standard errors and parameter bounds stand, but bounds on "
        "percentiles and reliabilities come out NaN. Give the times in a unit nearer their size."),
    "estimate.mabrick.times_must_be_finite": "The {} fit needs finite failure and censored times.",
    "estimate.mabrick.fraction_p_must_be": "The fraction failed p must lie strictly between 0 and 1 (got {}).",
    "estimate.mabrick.covariance_singular": (
        "The likelihood has no curvature along some direction at mu = {}, s = {} (its Hessian is singular): "
        "the point is no maximum of these data, and has no covariance."),
}
