"""English templates of the warranty (warranty analysis) module's message keys."""
EN = {
    "estimate.warranty.the_lognormal_triangle_fit": (
        "The lognormal fit of the warranty rows did not converge within 20000 iterations."),
    # the triangle
    "estimate.warranty.each_shipment_row_needs": (
        "Each shipment needs one row of returns: the numbers of shipments and of rows differ."),
    "estimate.warranty.need_at_least_production": "The warranty triangle needs at least 2 production cohorts.",
    "estimate.warranty.cohorts_cannot_fit_in": "{} cohorts cannot fit in {} observed periods.",
    "estimate.warranty.triangle_too_large": (
        "The warranty triangle would hold {} cohort-period cells; at most {} are allowed."),
    "estimate.warranty.cohort_shipments_must_be": "Cohort {}: the shipment must be a finite number greater than 0.",
    "estimate.warranty.cohort_returns_must_be": "Cohort {}: returns must not be negative.",
    "estimate.warranty.cohort_returns_must_be.2": "Cohort {}: returns must be whole numbers.",
    "estimate.warranty.cohort_has_a_return": (
        "Cohort {} has a return beyond its age: its row has {} entries but the cohort is only {} periods old."),
    "estimate.warranty.cohort_g_returns_exceed": "Cohort {}: returns ({}) exceed the units shipped ({}).",
    "estimate.warranty.need_at_least_returns": "The warranty triangle needs at least 3 returns in all.",
    # the fit and forecast
    "estimate.warranty.unknown_distribution": (
        "Unknown distribution {!r}: use weibull, lognormal, exponential, loglogistic, normal or gamma."),
    "estimate.warranty.forecast_horizon_must_be": (
        "The forecast horizon must be a whole number of periods from 1 to 10000."),
    "estimate.warranty.confidence_level_must_be": "The confidence level must be above 0.5 and below 0.999.",
    "estimate.warranty.the_warranty_fit_did": (
        "The warranty fit did not converge: the search failed, a matrix was singular or a value overflowed."),
    "estimate.warranty.only_of_the_fleet": (
        "Only {0:.{1}%} of the fleet has been returned so far: the fit rests on the early life and long "
        "forecasts are uncertain."),
    "estimate.warranty.estimate_beyond_range": (
        "The {0} law's maximum-likelihood estimate exists but lies beyond the range of double-precision "
        "numbers: its shape is {1!r} and the logarithm of its scale {2!r}, so the scale itself (about "
        "10^{3:.0f}) cannot be held as a number and no forecast can be made from it. Fit another family, "
        "or wait for returns in more periods."),
    "estimate.warranty.returns_do_not_determine": (
        "The returns do not determine a {} law: every return lies in the first service period, or in the "
        "last periods observed with no unit left in the field after them, and the likelihood keeps rising "
        "as the law's spread runs to infinity or to 0, so it has no maximum. Fit the exponential family, or "
        "wait for returns in more periods."),
    # the post-fit analyses and the re-simulation check
    "estimate.warranty.cost_per_claim_must": "The cost per claim must be a finite number (and greater than 0 for a reserve).",
    "estimate.warranty.target_claim_fraction_must": (
        "The target claim fraction must be greater than 0 and less than 0.5."),
    "estimate.warranty.the_fitted_normal_places": (
        "The fitted normal law places the target claim fraction at or before time 0: no warranty length "
        "can be designed; try another family."),
    "estimate.warranty.too_many_replicates": (
        "The re-simulation check runs at most {} replicates: ask for fewer (m)."),
    "estimate.warranty.too_many_simulated_units": (
        "The re-simulation would draw {} unit lives; at most {} are allowed. Use fewer replicates."),
    "estimate.warranty.result_law_must_be": (
        "The {0} result's parameters must be finite, a shape and the scale or spread above 0 (got {1} and {2})."
    ),
    "estimate.warranty.no_forecast_rows": "The result holds no forecast rows to judge the band on.",
    "estimate.warranty.result_has_no_cohorts": (
        "The result holds no cohorts (cohorts is empty): give the result that analyze_warranty returned."),
    "estimate.warranty.simulated_shape_zero": (
        "The {0} result's shape p1 is {1!r}: a law of shape 0 has no lives to draw; the shape must be "
        "above 0."),
    "estimate.warranty.shipment_not_finite": "Cohort {0}: the units shipped must be a finite number (got {1}).",
    "estimate.warranty.shipment_too_large_for_band": (
        "Cohort {}: more than {} units shipped; the binomial band of its returns cannot be computed."
    ),
}
