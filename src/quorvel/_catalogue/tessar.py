"""English templates of the virtual-age (generalized renewal) module's message keys."""
EN = {
    # refusals of the fleet event log
    "estimate.tessar.event_times_must_increase": (
        "Unit {u}: event times must be finite and increase strictly from 0 (row {r})."
    ),
    "estimate.tessar.every_unit_needs_an": (
        "Unit {u}: the observation end must be a finite number at or after its last event."
    ),
    "estimate.tessar.log_value_not_a_number": "Unit {u}: the {what} {v!r} is not a number.",
    "estimate.tessar.need_at_least_units": (
        "Need at least 2 units, or one unit with at least 5 events."
    ),
    "estimate.tessar.no_unit_has_a": (
        "No unit has a second event: the restoration factor cannot be estimated without repeat failures."
    ),
    # refusals of the fits
    "estimate.tessar.the_tessar_fit_did": (
        "The virtual-age fit did not converge to an admissible optimum."
    ),
    "estimate.tessar.confidence_level_must_be": "Confidence level must be a number strictly between 0 and 1.",
    "estimate.tessar.kijima_type_must_be": "Kijima type must be \"I\" or \"II\".",
    "estimate.tessar.and_must_be_numbers": "Shape and scale must be finite numbers > 0.",
    # cautions, notes and readings of the joint fit
    "estimate.tessar.the_data_cannot_pin": (
        "The data cannot pin down the restoration factor: its profile interval is {lo} to {hi} around q = {q}."
    ),
    "estimate.tessar.lr_test_at_the": (
        "The estimate lies on the boundary q = {b}; the likelihood-ratio test against that boundary is not "
        "informative there (statistic 0, p = 1)."
    ),
    "estimate.tessar.repairs_preserve_about_pct": (
        "Repairs preserve about {pct}% of a new unit's condition: they take back that share of the ageing "
        "(100% as good as new, 0% as bad as old)."
    ),
    # simulated cards
    "estimate.tessar.seed_seed_n_n": "Seed {seed}, {n} simulated histories per walk.",
    "estimate.tessar.periodic_overhaul_every_t": (
        "Periodic overhaul every {T} h pays: {rate} per operating hour against {rate0} without overhaul."
    ),
    "estimate.tessar.periodic_overhaul_does_not": (
        "Periodic overhaul does not pay: the best interval, {T} h, costs {rate} per operating hour against "
        "{rate0} without overhaul."
    ),
    # refusals of the forward card and the gamma-process law
    "estimate.tessar.restoration_q_must_be": "Restoration factor q must be a number from 0 to 1.",
    "estimate.tessar.horizon_must_be_a": "Horizon must be a finite number of hours > 0.",
    "estimate.tessar.mttr_must_be_a": "Mean time to repair must be empty or a finite number of hours > 0.",
    "estimate.tessar.costs_must_be_numbers": (
        "Costs must be finite numbers > 0, the cost per failure and the cost per overhaul together."
    ),
    "estimate.tessar.shape_and_scale_must": "Shape and scale must be finite numbers > 0.",
    "estimate.tessar.horizon_must_be_at": "With costs the horizon must be at least one overhaul step (250 h).",
    "estimate.tessar.number_of_units_must": "Number of units must be a whole number \u2265 1.",
    "estimate.tessar.number_of_units_too_large": "Number of units may be at most {max:,}.",
    "estimate.tessar.seed_must_be": "The seed must be a whole number \u2265 0 (it is {seed}).",
    "estimate.tessar.histories_per_unit_must": "Histories per unit must be a whole number \u2265 2.",
    "estimate.tessar.expected_failures_beyond_floats": (
        "The expected failures over a horizon of {horizon:.6g} h pass the largest floating-point number:"
        " the horizon is too long for this law."
    ),
    "estimate.tessar.overhaul_grid_too_long": (
        "With costs the horizon may be at most {max:,.0f} h (the overhaul grid is limited to 10,000 rows)."
    ),
    # the event budget of the seeded walk
    "estimate.tessar.simulation_skipped_expected_simulated": (
        "Simulation skipped: about {0:,.0f} simulated failures expected, above the budget of {1:,}."
    ),
    "estimate.tessar.simulation_halted_the_walk": (
        "Simulation halted: the walk passed {0:,} simulated failures (four times the budget of {1:,})."
    ),
    "estimate.tessar.walk_too_many_histories": "A walk may hold at most {0:,} histories.",
    "estimate.tessar.walk_cap_too_large": "A walk's cap may be at most {0:,} simulated failures.",
    # covariate restoration factor
    "tessar.cov_constant": "Covariate '{name}' is the same for every unit; it cannot move q.",
    "tessar.cov_levels": "Covariate '{name}' needs at least 2 units at each of its levels 0 and 1.",
    "tessar.cov_missing": "Covariate '{name}' has no value for unit {u}: x must hold every unit.",
    "tessar.cov_not_finite": "Covariate '{name}' of unit {u} is not a finite number.",
    "tessar.cov.sig": "The covariate moves the restoration factor (LR = {lr:.2f}, p = {p:.4f}).",
    "tessar.cov.nsig": "No evidence that the covariate moves the restoration factor (LR = {lr:.2f}, p = {p:.4f}).",
    # labels
    "tessar.fwd.source_gamma": "Gamma-process life (v = {v:.4g}, u = {u:.4g}, threshold {d:.4g})",
    "estimate.tessar.tessar_kijima_f_f": "Virtual age, Kijima {0} (\u03b2 = {1:.3f}, \u03b7 = {2:.1f} h, q = {3:.3f})",
}
