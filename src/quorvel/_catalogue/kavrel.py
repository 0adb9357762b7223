"""English templates of the test-planning module's message keys."""
EN = {
    # demonstration plan
    "estimate.kavrel.unknown_distribution": (
        "Unknown distribution {!r}: use weibull, lognormal, loglogistic, normal, logistic or sev."
    ),
    "estimate.kavrel.confidence_must_be_between": "The confidence must be between 0.5 and 0.999.",
    "estimate.kavrel.failures_allowed_must_be": "Failures allowed must be a whole number of 0 or more.",
    "estimate.kavrel.must_be_positive": "The shape or spread (beta) must be positive.",
    "estimate.kavrel.timeline_beyond_range": (
        "Row {0} of the failure timeline lies beyond the range of double-precision numbers with the plan's "
        "shape or spread {1} and mission time: no failure timeline can be drawn in this unit of time."
    ),
    "estimate.kavrel.timeline_shape_too_small": (
        "The plan's shape {0} is too small for its reciprocal to be a double: no failure timeline can be drawn."
    ),
    "estimate.kavrel.test_time_multiple_must": "The test-time multiple must be a positive finite number.",
    "estimate.kavrel.mtbf_target_must_be": "The MTBF target must be positive.",
    "estimate.kavrel.scale_target_must_be": "The scale-life target must be positive.",
    "estimate.kavrel.percentile_must_be_between": (
        "The percentile must be strictly between 0 and 100 (and not so small that its hundredth rounds to 0)."),
    "estimate.kavrel.target_reliability_must_be": "The reliability floor must be strictly between 0 and 1.",
    "estimate.kavrel.data_axis_families_normal": (
        "The data-axis families (normal, logistic, sev) need a positive, finite mission time."
    ),
    "estimate.kavrel.mission_time_must_be": "The mission time must be positive.",
    "estimate.kavrel.meeting_r_g_at": (
        "Meeting R \u2265 {} at {} confidence would need more than {} units: the requirement is not testable "
        "as a pass/fail demonstration."
    ),
    # test length for the units at hand
    "estimate.kavrel.units_available_must_be": "Units available must be a whole number of 1 or more.",
    "estimate.kavrel.units_cannot_demonstrate_anything": (
        "{} units cannot demonstrate anything with {} failures allowed: at least {} units are needed."
    ),
    "estimate.kavrel.even_extremely_long_tests": (
        "Even extremely long tests cannot demonstrate the requirement with {} units."
    ),
    "estimate.kavrel.units_suffice_at_any_length": (
        "{} units meet this plan at any test length, however short: its units do not depend on the test time"
        " (an MTBF plan is answered in total test hours), so there is no shortest test."
    ),
    # plan views
    "estimate.kavrel.unit_cost_must_be": (
        "The cost per unit must be positive and the cost per unit-hour zero or more (both finite)."
    ),
    "estimate.kavrel.plan_has_no_trade": (
        "The plan has no test-length trade table to price (an MTBF plan, or a plan that is not testable)."
    ),
    "estimate.kavrel.mtbf_plan_has_no": (
        "An MTBF plan has no pass/fail operating characteristic or failure timeline: use a reliability, "
        "B-life or scale plan."
    ),
    "estimate.kavrel.reliability_must_be_in": "A reliability must be a number from 0 to 1, not {}.",
    "estimate.kavrel.timeline_too_many_rows": (
        "The failure timeline would list {} failures; it lists at most {}: ask for fewer (k)."
    ),
    "estimate.kavrel.uncertainty_must_be_between": "The shape uncertainty must be strictly between 0 and 1.",
    # sequential plans
    "estimate.kavrel.producer_and_consumer_risks": (
        "Producer and consumer risks must both lie strictly between 0.01 and 0.5."
    ),
    "estimate.kavrel.need_r_floor_r": "Need 0 < r_floor < r_good < 1.",
    "estimate.kavrel.need_mtbf_floor_mtbf": "Need 0 < mtbf_floor < mtbf_good, both finite.",
    "estimate.kavrel.the_r_good_r": (
        "The r_good and r_floor values are so close that no fixed-sample plan of up to 100000 trials meets "
        "both risks; use the sequential plan."
    ),
    "estimate.kavrel.sprt_values_too_extreme": (
        "The lines and average sample numbers of this plan cannot be computed in double precision: the good "
        "and floor values lie too close to the ends of their range (or to each other); choose less extreme "
        "values."
    ),
    # prior-credit plan
    "estimate.kavrel.target_reliability_must_be.2": "The reliability to demonstrate must be strictly between 0 and 1.",
    "estimate.kavrel.success_failure_counts_must": "Success and failure counts must be finite numbers of 0 or more.",
    "estimate.kavrel.prior_counts_too_large": (
        "The success and failure counts are too large for the plan's Beta probabilities to be computed in "
        "double precision."
    ),
    # expected information and estimation plans
    "estimate.kavrel.unknown_location_scale_kind": "Unknown location-scale kind {!r}: use sev, normal or logistic.",
    "estimate.kavrel.censoring_point_too_early": (
        "The censoring point lies too far before the location of the law (standardized {}): hardly any "
        "failure could be observed before it, and the information of such a test is lost in double "
        "precision; choose a later censoring time."
    ),
    "estimate.kavrel.planning_and_must_be": (
        "The planning shape and scale must be positive finite numbers (a Weibull shape above 1/1.8e308, "
        "whose spread 1/shape is finite)."),
    "estimate.kavrel.precision_must_be_ratio": "The precision must be 'ratio' or 'distance'.",
    "estimate.kavrel.bound_must_be_two": "The bound must be 'two', 'upper' or 'lower'.",
    "estimate.kavrel.censoring_time_must_be": "The censoring time must be a number (0 for a complete test).",
    "estimate.kavrel.evaluation_time_must_be": "The evaluation time must be a positive, finite number.",
    "estimate.kavrel.reliability_precision_is_a": (
        "A reliability's precision is a distance on the probability scale: use precision 'distance'."
    ),
    "estimate.kavrel.the_ci_ratio_target": "The target ratio of the bounds must be greater than 1.",
    "estimate.kavrel.a_ratio_precision_needs": (
        "A ratio precision needs a log-time family (weibull, lognormal or loglogistic)."
    ),
    "estimate.kavrel.units_given_must_be": (
        "A given number of units must be a whole number of at least 1 (0 to plan the number)."),
    "estimate.kavrel.precision_target_must_be": "The precision target must be positive.",
    "estimate.kavrel.target_precision_not_reached": (
        "Even {} units do not reach the target precision {!r}: the plan stops at that cap, where the "
        "precision is {!r}."),
    "estimate.kavrel.precision_not_a_number": (
        "The precision of this plan is not a number in double precision: the planning values lie too far "
        "out for a plan; choose less extreme values."),
    "estimate.kavrel.units_beyond_count": (
        "No countable number of units meets the ratio target under these planning values: the plan would "
        "need more than 1.8e308 units."),
}
