"""English templates of the loglogistic analysis's message keys (module kestrune)."""
EN = {
    "estimate.kestrune.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.kestrune.loglogistic_fit_needs_at": "The grouped loglogistic fit needs at least 3 failed units in all.",
    "estimate.kestrune.time_beyond_range": (
        "The time for the fraction failed {} lies beyond the range of floating-point numbers (its natural "
        "logarithm is {})."),
    "estimate.kestrune.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
}
