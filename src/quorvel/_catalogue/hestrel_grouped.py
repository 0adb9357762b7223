"""English templates of the grouped Weibull fit's message keys (module hestrel)."""
EN = {
    "estimate.hestrel.interval_row_end_must": (
        "Interval row {}: the start ({}) must be finite and at least 0, and the end ({}) positive and not "
        "before the start (inf for a row open at its end, after a finite start)."),
    "estimate.hestrel.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
    "estimate.hestrel.interval_row_open_end_removed": (
        "Interval row {}: no unit can be removed unfailed at an infinite end; a row open at its end holds "
        "failures only."),
    "estimate.hestrel.interval_row_counts_must": (
        "Interval row {}: the failed and censored counts must be finite and not negative."),
    "estimate.hestrel.interval_row_failed_censored": (
        "Interval row {}: the failed and censored counts must be whole numbers."),
    "estimate.hestrel.grouped_fit_needs_at": (
        "The grouped Weibull fit needs at least 2 rows with failed or censored units."),
    "estimate.hestrel.grouped_fit_too_many": (
        "The start of this grouped Weibull fit lies at a shape beyond [0.01, 100], where it needs one time "
        "per unit: it then takes at most {} failed and censored units in all."),
    "estimate.hestrel.grouped_fit_too_many_rows": (
        "The grouped Weibull fit has {} rows with failed or censored units; it takes at most {}."),
    "estimate.hestrel.grouped_counts_too_large": (
        "The failed and censored counts of the grouped Weibull fit add up to more than {}, beyond the "
        "whole numbers that double precision holds exactly."),
    "estimate.hestrel.grouped_fit_needs_at.2": (
        "The grouped Weibull fit needs at least 2 failed units in all."),
    "estimate.hestrel.grouped_fit_not_determined": (
        "The grouped data do not determine a Weibull fit: the likelihood keeps rising toward an "
        "infinite shape or scale, so no finite estimate with bounds exists."),
}
