"""English templates of the felgor module's message keys (gamma-process degradation)."""
EN = {
    "estimate.felgor.this_unit": "This unit",
    "estimate.felgor.manual_x_t_entry": "Manual x0/t0 entry",
    "estimate.felgor.auto_precision": "automatic (precision-weighted)",
    "estimate.felgor.fallback_no_fisher": "fallback 0.7 (no Fisher covariance)",
    "output.report.manual": "manual",
    "estimate.felgor.threshold_d_must_be": "The failure threshold D must be a finite number greater than 0.",
    "estimate.felgor.mean_life_beyond_range": (
        "The mean life, the age at which the mean path reaches the threshold D = {}, lies beyond the range of "
        "a double that the answers search (up to 10^7 mean lives): D is far above the readings. Check the "
        "threshold and its unit."),
    "estimate.felgor.mean_life_below_range": (
        "The mean life, the age at which the mean path reaches the threshold D = {}, lies below the range of "
        "a double that the answers search (down to 10^-12 of a mean life): D is far below the readings. Check "
        "the threshold and its unit."),
    "estimate.felgor.answer_beyond_range": (
        "The answer {} of this fit has no value in the range of a double (about 2.2e-308 to 1.8e308) in the "
        "units of the ages and readings given, though the fit itself is sound: express the ages or the "
        "readings in a unit nearer to their size."),
    "estimate.felgor.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.felgor.need_a_strictly_increasing": (
        "The inspection times must be at least 2 finite numbers in strictly increasing order."),
    "estimate.felgor.inspection_times_cannot_be": "Inspection times cannot be negative.",
    "estimate.felgor.unit_reading_g_at": (
        "Unit {}: the reading {:g} at t = {:g} is below the previous reading {:g}; "
        "a gamma process cannot decrease."),
    "estimate.felgor.unit_zero_increment_at": (
        "Unit {}: zero increment at t = {:g}; a gamma process needs strictly rising readings."),
    "estimate.felgor.unit_no_readings": "Unit {} has no readings.",
    "estimate.felgor.need_at_least_increments": "The fit needs at least 4 increments over all units.",
    "estimate.felgor.increments_proportional_to_gaps": (
        "The increments grow in proportion to their time gaps (on the wear clock the fit tried), exactly or "
        "to within about a part in 10^8: the likelihood keeps rising as the gamma shape grows, so the "
        "scatter of the process cannot be estimated."),
    "estimate.felgor.unit_reading_not_finite": "Unit {}: the reading at t = {:g} is not a finite number.",
    "estimate.felgor.unit_reading_at_age_zero": (
        "Unit {}: a reading of {:g} at age 0 rises over no time; every unit starts at level 0 at age 0."),
    "estimate.felgor.trend_test_not_computed": (
        "The time-power trend test was not computed: it needs at least 4 distinct inspection ages."),
    "estimate.felgor.fisher_bounds_not_available": (
        "Fisher-matrix bounds are not available: the information matrix could not be inverted "
        "or gave a negative variance."),
    "estimate.felgor.target_reliability_must_be": "The target reliability must be strictly between 0 and 1.",
    "estimate.felgor.lower_bound_below_target": (
        "The lower confidence bound of the reliability is below the target {} already at the youngest age: "
        "the fit is too uncertain for a conservative time to target, and t_star_lower is left empty."),
    "estimate.felgor.rul_history_times_must": "The ages of the reading history must be finite and strictly increasing.",
    "estimate.felgor.rul_history_readings_must": (
        "The readings of the history must be finite and must not decrease."),
    "estimate.felgor.own_data_weight_must": "The weight of the unit's own data must be between 0 and 1.",
    "estimate.felgor.rul_needs_the_age": (
        "The remaining life needs the age t0 of the current reading, a finite number greater than 0."),
    "estimate.felgor.current_reading_x_must": "The current reading x0 must be a finite number not below 0.",
    "estimate.felgor.rul_age_beyond_range": (
        "The unit's age {!r} lies so far from the fleet's inspection ages that its wear clock, or its own "
        "degradation rate, leaves the range of a double: its remaining life cannot be computed. Check the age "
        "and its unit."),
    "estimate.felgor.unit_rate_is_zero": (
        "The unit's updated degradation rate is not above 0 (no rise weighted wholly on its own data): "
        "its remaining life is not defined."),
    "estimate.felgor.inspection_risk_must_be": "The inspection risk must be strictly between 0 and 1.",
    "estimate.felgor.inspection_period_must_be": "The inspection period must be a finite number greater than 0.",
    "estimate.felgor.the_condition_rule_needs": "The replace-at-reading rule needs an inspection risk.",
    "estimate.felgor.rule_at_the_threshold": (
        "Replace-at-reading rule: over an inspection period of {} h even the smallest margin carries a "
        "crossing risk below {}, so every reading below the threshold is safe for one period and the "
        "replace-at reading is the threshold itself."),
    "estimate.felgor.costs_cp_and_cf": "The costs cp and cf must be finite numbers greater than 0.",
    "estimate.felgor.replacement_does_not_pay": (
        "Planned replacement does not pay: up to {0!r} h (twice the mean life) the long-run cost per hour "
        "has no minimum below the run-to-failure rate cf / MTTF = {1:.6g} by more than rounding, so no "
        "optimum replacement age is given (t_star, g_star and the conservative pair are None); the cost "
        "curve is kept."),
    # searches whose range holds no answer
    "estimate.felgor.target_time_out_of_range": (
        "No age between {1!r} and {2!r} brings the reliability to the target {0!r}: across the whole search "
        "the fitted law (or its lower bound) stays on one side of it. Check the threshold D against the "
        "readings, or choose another target."),
    "estimate.felgor.remaining_life_out_of_range": (
        "No remaining time between {1!r} and {2!r} gives the unit a failure probability of {0!r}: across "
        "the whole search it stays on one side of it. Check the current reading and its age against the "
        "threshold D."),
    "estimate.felgor.inspection_age_out_of_range": (
        "No age between {1!r} and {2!r} brings the reliability down to {0!r}, which the inspection "
        "schedule needs: across the whole search the fitted law stays on one side of it. Check the threshold "
        "D against the readings, or ask for another risk."),
    "estimate.felgor.rule_reading_out_of_range": (
        "The replace-at reading at age {0!r} cannot be found: the crossing risk over an inspection period of "
        "{1!r} is not a number at the margins searched."),
}
