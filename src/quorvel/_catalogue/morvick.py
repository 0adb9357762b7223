"""English templates of the morvick module's message keys (Wiener-process degradation)."""
EN = {
    "estimate.morvick.this_unit": "This unit",
    "estimate.morvick.manual_entry": "Manual entry",
    "estimate.morvick.threshold_d_must_be": "The failure threshold D must be a finite number greater than 0.",
    "estimate.morvick.mean_life_beyond_range": (
        "The mean life, the age at which the mean path reaches the threshold D = {}, lies beyond the range of "
        "a double that the answers search (up to 10^7 mean lives): D is far above the readings. Check the "
        "threshold and its unit."),
    "estimate.morvick.mean_life_below_range": (
        "The mean life, the age at which the mean path reaches the threshold D = {}, lies below the range of "
        "a double that the answers search (down to 10^-12 of a mean life): D is far below the readings. Check "
        "the threshold and its unit."),
    "estimate.morvick.answer_beyond_range": (
        "The answer {} of this fit has no value in the range of a double (about 2.2e-308 to 1.8e308) in the "
        "units of the ages and readings given, though the fit itself is sound: express the ages or the "
        "readings in a unit nearer to their size."),
    "estimate.morvick.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.morvick.need_a_strictly_increasing": (
        "The inspection times must be at least 2 finite numbers in strictly increasing order."),
    "estimate.morvick.inspection_times_cannot_be": "Inspection times cannot be negative.",
    "estimate.morvick.unit_no_readings": "Unit {} has no readings.",
    "estimate.morvick.need_at_least_increments": "The fit needs at least 4 increments over all units.",
    "estimate.morvick.unit_reading_at_age_zero": (
        "Unit {}: a reading of {:g} at age 0; every unit starts at level 0 at age 0, "
        "so a reading there can only be 0."),
    "estimate.morvick.unit_reading_not_finite": "Unit {}: the reading at t = {:g} is not a finite number.",
    "estimate.morvick.all_increments_lie_exactly": (
        "All increments lie exactly on the drift line: the volatility cannot be estimated."),
    "estimate.morvick.mean_drift_g_the": (
        "The mean drift is {:g}: the readings do not move toward the threshold, so no first-passage "
        "life can be estimated."),
    "estimate.morvick.drift_trend_test_not": (
        "The time-power trend test was not computed: it needs at least 4 distinct inspection ages."),
    "estimate.morvick.drift_not_established_g": (
        "The drift {:g} is smaller than its standard error {:g}: the drift toward the threshold is not "
        "established."),
    "estimate.morvick.target_reliability_must_be": "The target reliability must be strictly between 0 and 1.",
    "estimate.morvick.no_lower_time_few_increments": (
        "No lower bound of the time to target: with {} increments the one-sided lower reliability bound at "
        "{:g} confidence falls toward 0 at small ages instead of starting at 1 (it needs more than {:.1f} "
        "increments, twice the squared normal quantile), so it never crosses the target {!r}."),
    "estimate.morvick.no_lower_time": (
        "No lower bound of the time to target: the one-sided lower reliability bound at {:g} confidence does "
        "not start above the target {!r}."),
    "estimate.morvick.rul_needs_the_age": (
        "The remaining life needs the age t0 of the current reading, a finite number greater than 0."),
    "estimate.morvick.rul_age_beyond_range": (
        "The unit's age {!r} lies so far beyond the fleet's inspection ages that its wear clock t0 ** beta "
        "passes the range of a double: its remaining life cannot be computed. Check the age and its unit."),
    "estimate.morvick.current_reading_must_be": "The current reading x0 must be a finite number.",
    "estimate.morvick.costs_cp_and_cf": "The costs cp and cf must be finite numbers greater than 0.",
    "estimate.morvick.replacement_does_not_pay": (
        "Planned replacement does not pay: up to {0!r} h (twice the mean life) the long-run cost per hour "
        "has no minimum below the run-to-failure rate cf / MTTF = {1:.6g} by more than rounding, so no "
        "optimum replacement age is given (t_star, g_star and the conservative pair are None); the cost "
        "curve is kept."),
    "estimate.morvick.inspection_risk_must_be": "The inspection risk must be strictly between 0 and 1.",
    "estimate.morvick.maintenance_lead_time_must": "The maintenance lead time must be greater than 0.",
    "estimate.morvick.alarm_at_the_threshold": (
        "Alarm level: within a lead time of {} h even the smallest margin crosses the threshold with a "
        "probability below {:g}, so the alarm level is the threshold itself."),
    "estimate.morvick.the_fleets_use_different": (
        "The fleets use different wear clocks (time powers {} and {}): their drifts are not on one scale."),
    "estimate.morvick.monitoring_factor_must_be": "A monitoring factor must be a number greater than 0, not {}.",
    "estimate.morvick.result_value_must_be": (
        "The {} of {} must be a finite number greater than 0, as a fit of fit_morvick gives it, not {}."),
    # searches whose range holds no answer
    "estimate.morvick.target_time_out_of_range": (
        "No age between {1!r} and {2!r} brings the reliability to the target {0!r}: across the whole search "
        "the fitted law (or its lower bound) stays on one side of it. Check the threshold D against the "
        "readings, or choose another target."),
    "estimate.morvick.remaining_life_out_of_range": (
        "No remaining time between {1!r} and {2!r} gives the unit a failure probability of {0!r}: across "
        "the whole search it stays on one side of it. Check the current reading and its age against the "
        "threshold D."),
    "estimate.morvick.inspection_age_out_of_range": (
        "No age between {1!r} and {2!r} brings the reliability down to {0!r}, which the inspection "
        "schedule needs: across the whole search the fitted law stays on one side of it. Check the threshold "
        "D against the readings, or ask for another risk."),
    "estimate.morvick.alarm_level_out_of_range": (
        "The alarm level cannot be found: the crossing risk within the lead time {0!r} is not a number, or "
        "stays on one side of the allowed risk, at the margins searched."),
}
