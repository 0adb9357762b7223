"""English templates of the vonnik (accelerated life testing) module's message keys."""
EN = {
    # the life-stress fit: its refusals in the order it checks them
    "estimate.vonnik.unknown_life_stress_model": (
        "Unknown life-stress model: {}. Use one of arrhenius, power, eyring, linear."),
    "estimate.vonnik.unknown_life_distribution": (
        "Unknown life distribution: {}. Use one of weibull, lognormal, exponential, loglogistic, sev, "
        "normal, logistic."),
    "estimate.vonnik.eyring_needs_log_time": (
        "The Eyring model is a law of log life (ln L = a + b/S - ln S): fit it with a log-time family "
        "(weibull, lognormal, exponential or loglogistic). With sev, normal or logistic its -ln S term would "
        "be taken in the unit of the times, and the fitted law would change with that unit; use the "
        "Arrhenius model for those families."),
    "estimate.vonnik.confidence_level_must_be": "The confidence level must be above 0.5 and below 0.999.",
    "estimate.vonnik.each_failure_time_needs": "Each failure time needs one stress: the two lists differ in length.",
    "estimate.vonnik.each_censored_time_needs": (
        "Each censored (suspension) time needs one stress: the two lists differ in length."),
    "estimate.vonnik.each_interval_needs_start": (
        "Each interval needs a start, an end and a stress: the three interval lists differ in length."),
    "estimate.vonnik.interval_times_must_be": (
        "Interval times must be numbers: every start at or above 0 and every end above 0 (an end of "
        "+inf marks a unit last seen working at the start)."),
    "estimate.vonnik.interval_start_must_be": "An interval's start must be below its end.",
    "estimate.vonnik.power_model_stresses_must": "The power model needs stresses above 0.",
    "estimate.vonnik.need_at_least_failures": "The fit needs at least 3 failures and intervals together.",
    "estimate.vonnik.times_must_be_positive": "Failure and censored times must be finite and above 0.",
    "estimate.vonnik.use_stress_must_be": "The use stress must be finite and above 0.",
    "estimate.vonnik.mission_time_must_be": "The mission time must be finite and above 0.",
    "estimate.vonnik.af_row_not_finite": (
        "Row {} of af_rows holds a stress or acceleration factor that is not a finite number; a fit's rows "
        "are finite."),
    "estimate.vonnik.stress_must_be_positive": (
        "Every stress must be finite and above 0 on the scale the model is fitted on "
        "(kelvin for an Arrhenius or Eyring fit of temperatures)."),
    "estimate.vonnik.life_stress_fitting_needs": (
        "Life-stress fitting needs failures or intervals at 2 or more distinct stresses."),
    "estimate.vonnik.failure_times_are_tied": (
        "The failure times are tied (or single) at every stress and lie on one life-stress line that no "
        "suspension or interval contradicts: the likelihood has no maximum, its spread shrinks to 0. Give a "
        "stress with two different failure times."),
    "estimate.vonnik.the_life_stress_fit": (
        "The life-stress fit found no maximum of the likelihood (the search did not converge, or the "
        "information matrix where it ended is not positive definite, so the standard errors are unknown); "
        "check the data and the model."),
    # cautions of the fit
    "estimate.vonnik.additive_misfit_check_the": (
        "Additive misfit: the levels' own scales differ by a factor of {1:.3g} ({0}); one common scale may "
        "not suit this raw-time family. Check the fit against a log-time family."),
    "estimate.vonnik.g_g": "{:g}: {:g}",
    "estimate.vonnik.use_stress_is_above": (
        "The use stress is above every tested stress: the use-level answers are an extrapolation upward."),
    "estimate.vonnik.lives_below_zero": (
        "At the use stress the fitted {0} law puts {1!r} of its mass below age 0 (the family is not cut at "
        "0): lives below 0 are no lives, so every use-level life figure below 0 is given as None. Check the "
        "fit against a log-time family."),
    "estimate.vonnik.lives_below_zero_line_inverted": (
        "At the use stress the fitted {0} law puts {1!r} of its mass below age 0 (the family is not cut at "
        "0): lives below 0 are no lives, so every use-level life figure below 0 is given as None. The fitted "
        "line lengthens life as the stress rises, so lives shorten toward the lower use stress: check the "
        "data and the failure mode, and the fit against a log-time family."),
    "estimate.vonnik.arrhenius_fitted_on_raw": (
        "The Arrhenius model was fitted on stresses that were not converted to kelvin; its slope is not "
        "an activation energy."),
    # common-shape test and extrapolation
    "estimate.vonnik.per_level_shape_comparison": (
        "The per-level shape comparison runs for the Weibull and lognormal families only."),
    "estimate.vonnik.shape_is_locked_at": "The exponential shape is locked at 1: there is no shape to compare.",
    "estimate.vonnik.fewer_than_stress_levels": (
        "Fewer than 2 stress levels hold 2 or more failures: the shapes cannot be compared."),
    "estimate.vonnik.no_acceleration_factors": (
        "The fit holds no acceleration factors (af_rows is empty; a fit of a raw-time family, sev, normal "
        "or logistic, has none): there is no lowest level to measure the extrapolation from."),
    "estimate.vonnik.fitted_activation_energy_f": (
        "The fitted activation energy {:.3f} eV lies outside the usual range {} to {} eV; check the "
        "temperatures and the failure mode."),
    # test planning
    "estimate.vonnik.planning_lives_must_be": "The planning lives must be finite and above 0.",
    "estimate.vonnik.the_two_planning_stresses": "The two planning stresses must differ.",
    "estimate.vonnik.planning_distribution_must_be": "The planning distribution must be weibull or lognormal.",
    "estimate.vonnik.planning_shape_must_be": "The planning shape must be finite and above 0.",
    "estimate.vonnik.record_shape_must_be": "The fit's shape must be finite and above 0.",
    "estimate.vonnik.line_must_be_finite": (
        "The intercept a and the slope b of the life-stress line must be finite numbers."),
    "estimate.vonnik.record_has_no_levels": (
        "The fit holds no tested stress levels (levels is empty): give the record that fit_vonnik returned."),
    "estimate.vonnik.the_low_stress_must": "The low test stress must be below the high test stress.",
    "estimate.vonnik.design_comparison_needs_at": "The design comparison needs a whole number of at least 6 units.",
    "estimate.vonnik.design_units_above": "The design comparison takes at most {} units; it is {}.",
    "estimate.vonnik.seed_must_be_a": "The seed must be a whole number at or above 0.",
    "estimate.vonnik.test_duration_must_be": (
        "The test duration must be above 0 (+inf for a test run until every unit fails)."),
    "estimate.vonnik.equal_split_level": "Equal split (low and high stress)",
    "estimate.vonnik.optimal_level_at_low": "Optimal two-level plan ({:.0%} at the low stress)",
    "estimate.vonnik.compromise_level_low_heavy": "4:2:1 compromise (three levels, low-stress heavy)",
    # acceleration factor
    "estimate.vonnik.slope_must_be_finite": "The slope b of the life-stress line must be a finite number.",
    "estimate.vonnik.stress_must_be_finite": "The stresses of a linear life-stress model must be finite numbers.",
    "estimate.vonnik.use_life_beyond_range": (
        "The life at the use stress {0} lies outside the range of double precision in this time unit: its "
        "logarithm is {1!r} (about 10^{2:.0f}), where the fitted life-stress line puts it. Check the stresses "
        "and the use stress, or give the times in a unit nearer their size."),
    "estimate.vonnik.acceleration_factor_beyond_the": (
        "The acceleration factor exp({}) lies beyond the range of a double; check the slope and the "
        "stresses."),
    # seeded refit check
    "estimate.vonnik.refit_count_above": "The number of refits m may be at most {}; it is {}.",
    "estimate.vonnik.trust_weibull_shape_negative": (
        "Lives cannot be drawn from a Weibull law of shape {}: the record's shape must not be negative."),
    "estimate.vonnik.simulated_life_beyond_the": (
        "A life simulated at stress {} is exp({}), beyond the range of a double: the record's line a, b and "
        "shape put lives there far past any time; check the record."),
}
