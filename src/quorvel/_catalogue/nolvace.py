"""English templates of the logistic analysis's message keys (module nolvace)."""
EN = {
    "estimate.nolvace.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.nolvace.logistic_fit_needs_at": "The grouped logistic fit needs at least 3 failed units in all.",
    "estimate.nolvace.the_logistic_grouped_fit": "The logistic grouped fit did not converge.",
    "estimate.nolvace.grouped_fit_not_determined": (
        "The grouped rows do not determine a logistic fit: the likelihood keeps rising toward a boundary (a "
        "scale of 0, where all the mass sits on a bin edge, or a location and scale without bound), so no "
        "finite estimate with bounds exists."),
    "estimate.nolvace.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
}
