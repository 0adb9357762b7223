"""English templates of the life-cycle cost module."""
EN = {
    # message constants (no fields)
    "core.jovanti.time_axis_families_sev": (
        "Life-cycle cost needs a life model on a time axis: exponential, Weibull, gamma, lognormal or "
        "three-parameter Weibull (the families sev and logistic are not supported)."
    ),
    "core.jovanti.machines_in_fleet_must": "Machines in the fleet must be a whole number \u2265 1.",
    "core.jovanti.horizon_must_be_a": "The horizon must be a finite real number of hours > 0.",
    "core.jovanti.cost_per_corrective_repair": "The cost per corrective repair must be finite and \u2265 0.",
    "core.jovanti.pm_interval_must_be": "The PM interval \u03c4 must be given, finite, > 0 and at most the horizon.",
    "core.jovanti.downtime_hours_and_downtime": (
        "Downtime hours and downtime cost per hour must be given together or not at all."
    ),
    "core.jovanti.a_cost_component_is": "A cost component is not finite: check the inputs' magnitudes.",
    "core.jovanti.cost_per_preventive_replacement": (
        "The cost per preventive replacement must be given, finite and \u2265 0."
    ),
    "core.jovanti.stock_level_s_must": "The stock level s must be a whole number \u2265 0.",
    "core.jovanti.model_parameter_missing": "The {} life model has no parameter {!r}: its failures cannot be counted.",
    "core.jovanti.model_parameter_must_be_finite": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number."),
    "core.jovanti.model_parameter_must_be_positive": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number > 0."),
    "core.jovanti.model_parameter_must_not_be_negative": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number \u2265 0."),
    # the reference inputs
    "core.jovanti.exp_key_plant": "Key plant: exponential, run to failure",
    "core.jovanti.weibull_pm_plant": "Key plant: Weibull, preventive replacement",
    # field checks
    "core.jovanti.must_be_a_number": "{} must be a finite number \u2265 0.",
    "core.jovanti.acquisition_cost_per_machine": "Acquisition cost per machine",
    "core.jovanti.install_fixed_cost": "Install (fixed) cost",
    "core.jovanti.salvage_value_at_h": "Salvage value at H",
    "core.jovanti.downtime_hours_per_failure": "Downtime hours per failure",
    "core.jovanti.downtime_cost_per_hour": "Downtime cost per hour",
    "core.jovanti.pm_table_ends_before_tau": (
        "The maintenance table ends before the PM interval \u03c4 = {:g} h (horizon {:g} h): the grid's repeated "
        "steps overshoot the horizon. Choose \u03c4 a little below the horizon."
    ),
    # traces of the cost rows
    "core.jovanti.pm_cost_table_row": "PM cost table row \u03c4 = {:g} h: breakdown {:g} + replacement {:g}",
    "core.jovanti.pm_cost_table_c": "pm_cost_table (corrective + preventive at \u03c4)",
    "core.jovanti.f_failures_table_g": "{:.4g} failures (table) \u00d7 {} h \u00d7 {}/h",
    "core.jovanti.f_fleet_failures_g": "{:.4g} fleet failures \u00d7 {:g} per repair",
    "core.jovanti.renewal_function_exact_branch": "renewal_function (exact branch: \u03bb\u00b7t)",
    "core.jovanti.renewal_function_d": "renewal_function (Stieltjes renewal equation, Richardson)",
    "core.jovanti.f_failures_g_h": "{:.4g} failures \u00d7 {} h \u00d7 {}/h",
    "core.jovanti.s_g_g_f": "s = {} spares: {} \u00d7 {:g} holding + {:g} \u00d7 {:.4f} expected shortage",
    "core.jovanti.not_included": "not included",
    "core.jovanti.optimize_spares_d": "optimize_spares (Poisson demand, cost mode)",
    "core.jovanti.same_expectation_as_the": "same expected failures as the corrective row",
    # the identity layer
    "core.jovanti.total_recomputed_from_the": "Total recomputed from the five rows in the roll-up's order.",
    "core.jovanti.h_r_by_both": "m\u00b7M(H) = {!r} by both the engine and the spares optimiser.",
    "core.jovanti.skip_under_a_preventive": "skipped: under a preventive policy M(H) is not used",
    "core.jovanti.skip_spares_not_included": "skipped: spares not included",
    "core.jovanti.cm_pm_equals_the": "CM+PM equals the table row's breakdown plus replacement cost.",
    "core.jovanti.skip_run_to_failure": "skipped: run to failure has no PM table row",
    "core.jovanti.spares_cells_vs_the": "Spares cells equal the spares optimiser's own fields.",
    "core.jovanti.curve_endpoint_equals_the": "Curve end point equals the total.",
    "core.jovanti.all_zero_but_acquisition": "All zero but acquisition: the total is the acquisition cost.",
    "core.jovanti.skip_premise_unmet_costs": "skipped: premise unmet (costs other than acquisition)",
    "core.jovanti.skip_discounting_not_in": "skipped: discounting is not part of this engine",
    "core.jovanti.gross_recomputed_shares_recomputed": (
        "Gross recomputed from the four cost rows; every share is taken against it."
    ),
}
