"""English templates of the wear-out availability module's message keys."""
EN = {
    # Weibull laws
    "core.quillet.weibull_shape_must_be": "Weibull shape \u03b2 must be a finite number > 0 (got {0}).",
    "core.quillet.weibull_scale_must_be": "Weibull scale \u03b7 must be a finite number > 0 hours (got {0}).",
    "core.quillet.weibull_mean_out_of_range": (
        "The Weibull mean life \u03b7\u00b7\u0393(1 + 1/\u03b2) for \u03b2 = {0} and \u03b7 = {1} h lies beyond "
        "the range of floats."
    ),
    "core.quillet.hazard_out_of_range": (
        "The Weibull failure rate at {0} h (\u03b2 = {1}, \u03b7 = {2} h) lies beyond the range of floats."
    ),
    "core.quillet.scale_power_out_of_range": (
        "\u03b7^\u03b2 for \u03b7 = {0} h and \u03b2 = {1} lies beyond the range of floats, so no life can be "
        "drawn from the Weibull law."
    ),
    "core.quillet.lognormal_mean_must_be": (
        "The lognormal repair law needs a mean repair time that is a number > 0 hours (got {0})."
    ),
    "core.quillet.lognormal_sigma_out_of_range": (
        "Lognormal \u03c3_log = {0} is too large: \u03c3_log\u00b2 lies beyond the range of floats."
    ),
    "core.quillet.uniforms_must_be": "Uniform numbers u must lie from 0 to 1 (got {0}).",
    "core.quillet.times_must_be_numbers": "Times t must be numbers of hours, not NaN (got {0}).",
    "core.quillet.virtual_ages_must_be": "Virtual ages v must be finite numbers \u2265 0 hours (got {0}).",
    "core.quillet.age_must_be": "The age {0} must be a finite number \u2265 0 hours (got {1}).",
    # arguments shared by the methods
    "core.quillet.mission_must_be": "Mission time must be a finite number > 0 hours.",
    "core.quillet.hours_per_year_must_be": "Hours per year must be a finite number > 0.",
    "core.quillet.report_times_empty": "The report times grid_t must hold at least one time.",
    "core.quillet.report_times_must_be": "Report times must be finite numbers \u2265 0 hours (got {0}).",
    "core.quillet.first_lattice_cells": "The first lattice must have at least 1 cell (cells0 \u2265 1).",
    "core.quillet.report_times_within": (
        "Report times of this method must lie from 0 to the mission, {1} hours (got {0})."
    ),
    "core.quillet.mission_too_short": "A {0} h mission is too short to divide into {1} cells.",
    "core.quillet.mission_too_short_per_year": (
        "A {0} h mission is too short to give failures per year: {1} hours a year over it pass the range "
        "of floats."
    ),
    # repair laws and stage chain
    "core.quillet.unknown_repair_law": "Unknown repair law '{0}'.",
    "core.quillet.stage_n": "U{0}",
    "core.quillet.down_repair": "F (down, in repair)",
    "core.quillet.erlang_stage_model": "Erlang-stage model of the Weibull life",
    "core.quillet.stages_k_must_be": "Stages k must be a whole number from 1 to {0}.",
    "core.quillet.report_time_too_long": (
        "In the report time {1} h the stage chain's fastest state makes {0:.4g} transitions; at most {2:.4g} "
        "can be followed."
    ),
    "core.quillet.mean_up_time_must_be": "The mean up time mttf must be a finite number > 0 hours (got {0}).",
    "core.quillet.repair_rate_must_be": "The repair rate \u03bc must be a finite number > 0 per hour (got {0}).",
    "core.quillet.stage_rate_out_of_range": (
        "The stage rate k/mttf for k = {0} and mttf = {1} h lies beyond the range of floats."
    ),
    "core.quillet.repair_destination_must_be": "Repair destination j must be a stage from 1 to {0}.",
    "core.quillet.detection_and_pm_rates": (
        "Detection and PM rates must both be given as finite numbers > 0 per hour."
    ),
    "core.quillet.stage_labels_not_distinct": (
        "The stage chain's state labels must be distinct; '{0}' occurs more than once."
    ),
    # renewal transient
    "core.quillet.repair_mean_must_be": "Repair mean must be a finite number > 0 hours.",
    "core.quillet.lognormal_must_be_a": "Lognormal \u03c3_log must be a finite number > 0.",
    "core.quillet.renewal_density_unstable_the": (
        "Renewal density unstable: the cycle mass is {mass}, not 1; the transient was not solved."
    ),
    "core.quillet.method_transient_skipped_the": (
        "Method 3 skipped: the {0:g} h mission would need a lattice finer than {1} cells to meet the "
        "grid tolerance; the steady state A\u221e = {2:.{3}f} still holds."
    ),
    "core.quillet.lattice_too_fine": "The largest lattice may have at most {0} cells.",
    "core.quillet.cell_width_must_be": "The cell width h must be a finite number > 0 hours (got {0}).",
    "core.quillet.cycle_masses_must_be": "Cycle masses must be finite numbers \u2265 0 (got {0}).",
    # virtual-age simulation
    "core.quillet.q_g_clock": "q = {0:g}, {1} clock",
    "core.quillet.method_run_skipped_expected": (
        "Method 4 run ({0}) skipped: about {1:,.0f} expected jumps exceed the budget of {2:,}."
    ),
    "core.quillet.method_run_skipped_the": (
        "Method 4 run ({0}) skipped: the walk passed four times the jump budget of {1:,}."
    ),
    "core.quillet.restoration_q_must_be": "Restoration factor q must be a number from 0 to 1.",
    "core.quillet.unknown_aging_clock": "Unknown aging clock '{0}'.",
    "core.quillet.histories_must_be_a": "Histories must be a whole number \u2265 1000.",
    "core.quillet.histories_too_many": "Histories may be at most {0:,}.",
    "core.quillet.jump_budget_must_be": "The jump budget must be a number.",
    "core.quillet.seed_must_be": "The seed must be a whole number \u2265 0 (got {0}).",
    # wear-out page
    "core.quillet.repair_destination_and_pm": (
        "The repair destination and the PM arrows need a stage chain, which the solver did not build; "
        "they were not used."
    ),
    "core.quillet.manual_weibull": "Weibull parameters entered by hand",
    "core.quillet.manual_mttr": "MTTR entered by hand",
}
