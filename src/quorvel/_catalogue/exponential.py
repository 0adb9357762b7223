"""English templates of the exponential module."""
EN = {
    "estimate.exponential.barlow_proschan_needs_at": "The Barlow-Proschan test needs at least 3 failure times.",
    "estimate.exponential.all_failure_times_must": "All failure times must be positive finite numbers.",
    "estimate.exponential.target_time_must_be": "The target time must be positive.",
    "estimate.exponential.need_at_least_failure": "Need at least one failure time.",
    "estimate.exponential.all_event_times_must": "All event times (failures and censored) must be positive finite numbers.",
    "estimate.exponential.exponential_engine_and_shared": (
        "The exponential engine and the shared survivor regression disagree on the mean life: {:.6g} against {:.6g}."
    ),
    "estimate.exponential.cost_plan_not_computed": (
        "Cost plan not computed: give positive costs for both a preventive and a failure replacement."
    ),
    "estimate.exponential.age_replacement_not_computed": (
        "Age replacement not computed: the pre-tests need complete data with at least 5 failure times."
    ),
    "estimate.exponential.barlow_proschan_z_f": (
        "Barlow-Proschan z = {:.3f} points to a falling failure rate: age replacement would not pay."
    ),
    "estimate.exponential.both_pre_tests_read": (
        "Both pre-tests read a constant failure rate: age replacement would not pay."
    ),
    "estimate.exponential.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.exponential.grouped_fit_not_determined": (
        "The grouped data do not determine a failure rate: the likelihood keeps rising toward a rate "
        "of 0 or infinity (for example when every failure lies in intervals that start at 0)."
    ),
    "estimate.exponential.interval_row_needs_four": (
        "Interval row {}: a row holds four values (start, end, failed, censored), not {}."),
}
