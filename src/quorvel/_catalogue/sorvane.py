EN = {
    # constant-rate estimators
    "core.sorvane.failure_times_must_be": "Failure times must be given, finite and all > 0.",
    "core.sorvane.t_test_end_time": "T (test end time) must be finite and > 0.",
    "core.sorvane.total_units_n_must": "Total units n must be a whole number \u2265 the number of failures r.",
    "core.sorvane.failure_times_must_lie": "Failure times must lie in (0, T] and be finite.",
    "core.sorvane.at_least_one_failure": "At least one failure is needed to estimate a constant failure rate.",
    "core.sorvane.total_time_on_test": "Total time on test must be > 0.",
    "core.sorvane.times_beyond_range": (
        "The times are too large or too small for this unit: the total time on test, the failure rate, "
        "a limit or its reciprocal lies beyond the range of double-precision numbers. Give the times in "
        "another unit."),
    "core.sorvane.significance_must_be_strictly": "Significance \u03b1 must be strictly between 0 and 1.",
    # repairable unit
    "core.sorvane.at_least_two_event": "At least two event times are needed.",
    "core.sorvane.event_times_must_be": "Event times must be finite and > 0.",
    "core.sorvane.truncation_must_be_time": "Truncation must be 'time' or 'failure'.",
    "core.sorvane.significance_must_be_strictly.2": "Significance \u03b1 must be strictly between 0 and 1.",
    "core.sorvane.time_truncated_data_needs": (
        "Time-truncated data needs a finite end of observation t_end \u2265 the last event time."
    ),
    "core.sorvane.trend_tests_need_an": (
        "The trend tests need an event before the end of observation; every event lies at the end."
    ),
    # chi-square goodness of fit
    "core.sorvane.goodness_of_fit_needs": "The goodness-of-fit test needs at least 5 failure times.",
    "core.sorvane.all_times_must_be": "All times must be finite and > 0.",
    "core.sorvane.significance_level_must_be": "The significance level \u03b1 must be strictly between 0 and 1.",
    "core.sorvane.confidence_must_be_between": "The confidence level must be strictly between 0 and 1.",
    "core.sorvane.lam_method_must_be": "lam_method must be 'interval', 'point' or 'chi2_60'.",
    "core.sorvane.interval_width_must_be": "The interval width must be a number > 0.",
    "core.sorvane.interval_width_too_large": (
        "The interval width is too large: it must be at most half the largest failure time."
    ),
    "core.sorvane.interval_width_too_small": (
        "The interval width is too small: it would create more than {} intervals."
    ),
}
