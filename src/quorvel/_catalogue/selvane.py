"""English templates of the selvane (lognormal estimation) module's message keys."""
EN = {
    "estimate.selvane.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.selvane.lognormal_fit_needs_at": "The lognormal fit needs at least 2 failure times.",
    "estimate.selvane.all_times_must_be": "All times must be finite and greater than 0.",
    "estimate.selvane.all_failure_times_identical": (
        "All failure times are identical: the lognormal scatter cannot be estimated from complete data."),
    "estimate.selvane.closed_form_complete_data": "Closed form (complete data)",
    "estimate.selvane.numerical_mle_right_censored": "Numerical maximum likelihood (right-censored data)",
    "estimate.selvane.fisher_bounds_not_available": (
        "Fisher-matrix bounds are not available: the observed information could not be inverted; "
        "standard errors and bounds are NaN."),
    "estimate.selvane.fit_sanity_g_is": (
        "Fit sanity: sigma = {:g} is above 3; check the data for mixed failure modes or wrong units."),
    "estimate.selvane.search_did_not_converge": (
        "The likelihood search stopped at its iteration limit without converging; the estimates are "
        "those of its last step."),
}
