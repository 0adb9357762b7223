"""English templates of the location-scale likelihood's message keys (module mabrick)."""
EN = {
    "estimate.mabrick.sev_fit_needs_at": "The SEV fit needs at least 3 failure times.",
    "estimate.mabrick.logistic_fit_needs_at": "The logistic fit needs at least 3 failure times.",
    "estimate.mabrick.loglogistic_needs_strictly_positive": (
        "The loglogistic fit needs strictly positive failure and censored times."),
    "estimate.mabrick.loglogistic_fit_needs_at": "The loglogistic fit needs at least 3 failure times.",
    "estimate.mabrick.the_fit_did_not": (
        "The {} fit did not converge: the failure times have no spread, or the search found no maximum."),
    "estimate.mabrick.times_must_be_finite": "The {} fit needs finite failure and censored times.",
}
