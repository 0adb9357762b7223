"""English templates of the smallest-extreme-value analysis's message keys (module fardune)."""
EN = {
    "estimate.fardune.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.fardune.sev_fit_needs_at": "The grouped SEV fit needs at least 3 failed units in all.",
    "estimate.fardune.the_sev_grouped_fit": "The SEV grouped fit did not converge.",
    "estimate.fardune.grouped_fit_not_determined": (
        "The grouped rows do not determine an SEV fit: the likelihood keeps rising toward a boundary (a "
        "scale of 0, where all the mass sits on a bin edge, or a location and scale without bound), so no "
        "finite estimate with bounds exists."),
    "estimate.fardune.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
}
