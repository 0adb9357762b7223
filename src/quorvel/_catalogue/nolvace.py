"""English templates of the logistic analysis's message keys (module nolvace)."""
EN = {
    "estimate.nolvace.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.nolvace.logistic_fit_needs_at": "The grouped logistic fit needs at least 3 failed units in all.",
    "estimate.nolvace.the_logistic_grouped_fit": "The logistic grouped fit did not converge.",
}
