"""English templates of the availability simulation's message keys."""
EN = {
    # repair sources offered for a unit
    "core.oxbrin.none_non_repairable": "None (non-repairable)",
    "core.oxbrin.exponential_mttr": "Exponential (MTTR)",
    "core.oxbrin.lognormal_manual": "Lognormal (manual)",
    "core.oxbrin.lognormal_from_analysis_repair": "Lognormal from analysis (repair mode)",
    # refusal gates
    "core.oxbrin.mission_time_must_be": "Mission time must be a finite number > 0 hours.",
    "core.oxbrin.replications_must_be_at": "Replications must be at least {floor} (got {n}).",
    "core.oxbrin.replications_must_be_a": "Replications must be a whole number.",
    "core.oxbrin.seed_must_be_a": "Seed must be a whole number \u2265 0.",
    "core.oxbrin.confidence_must_be_strictly": "Confidence must be strictly between 0.5 and 0.999.",
    "core.oxbrin.repair_crews_must_be": "Repair crews must be empty (unlimited) or a whole number \u2265 1.",
    "core.oxbrin.costs_must_be_numbers": "Costs must be finite numbers \u2265 0.",
    "core.oxbrin.oxbrinulation_needs_an": "Simulation needs a diagram with at least one block.",
    "core.oxbrin.unknown_system_source": "Unknown system source.",
    "core.oxbrin.block_name_exponential_repair": "Block '{name}': exponential repair needs a mean time to repair > 0.",
    "core.oxbrin.block_name_lognormal_repair": "Block '{name}': lognormal repair needs mu and a sigma > 0.",
    "core.oxbrin.block_name_the_repair": "Block '{name}': the repair source must be a lognormal fit in repair mode.",
    "core.oxbrin.block_name_pm_age": "Block '{name}': the PM age must be a number > 0 hours.",
    "core.oxbrin.block_name_hazard_model": (
        "Block '{name}': hazard-model blocks cannot be simulated; fit a life law to the block instead."
    ),
    "core.oxbrin.block_name_a_tessar": (
        "Block '{name}': a virtual-age unit inside a standby group cannot be simulated."
    ),
    # a dialog field that does not read as a decimal number
    "core.oxbrin.not_a_decimal_number": (
        "{!r} is not a decimal number: a field takes digits with an optional point and exponent "
        "(commas as thousands separators are allowed)."
    ),
    # identity arms a run does not show
    "core.oxbrin.i_the_analytic_prumel": "I1: the analytic diagram answer has no repair",
    "core.oxbrin.i_i_a_i": "I2/I2a/I3a: only for one exponential block with exponential repair",
    "core.oxbrin.i_b_the_renewal": "I3b: the renewal-function check is not run",
    "core.oxbrin.i_economics_off_no": "I5: economics off (no cost rates)",
    # other refusals
    "core.oxbrin.stable_id_resolver_required": "A stable-id resolver (id_of) is required.",
    "core.oxbrin.repair_spec_for_unknown": "Repair spec for unknown unit id {!r}.",
    "core.oxbrin.pm_spec_for_unknown": "PM spec for unknown unit id {!r}.",
    "core.oxbrin.unknown_cost_component": "Unknown cost component {!r} (use c_fail, c_pm, c_down).",
    "core.oxbrin.costs_beyond_floats": (
        "The cost rates over this mission could pass the largest floating-point number: a shorter mission or"
        " smaller rates are needed."
    ),
    "core.oxbrin.standby_group": "standby group",
    "core.oxbrin.block_no_verified_sampling": "Block '{}': its law has no reliability to sample lives from.",
    "core.oxbrin.block_stable_id_must": "Block '{}': the stable id must be a unique whole number \u2265 0.",
    "core.oxbrin.block_stable_id_too_large": "Block '{}': the stable id {} is too large (at most 2**63 - 1).",
    "core.oxbrin.block_unknown_repair_kind": "Block '{}': unknown repair kind {!r}.",
    "core.oxbrin.run_too_large": (
        "{} replications of {} units exceed the simulation's limit of {} replication-unit cells."
    ),
    "core.oxbrin.too_many_events": "The run needs more than {} events; shorten the mission or use fewer replications.",
    # result texts
    "core.oxbrin.standby_switch_simulation_deferred": (
        "Standby groups {} are sampled from their analytic group reliability; switching inside a group is not simulated."
    ),
    "core.oxbrin.i_skipped_pm_age": "I1 skipped: PM ages of {} renew units within the mission.",
    "core.oxbrin.mission_reliability_vs_analytic": "Mission reliability vs analytic diagram answer",
    "core.oxbrin.time_average_availability_vs": "Time-average availability vs two-state closed form",
    "core.oxbrin.transient_a_t_at": "Transient A(t) at t = {:g} h vs closed form",
    "core.oxbrin.expected_failures_vs_alternating": "Expected failures vs alternating renewal process",
    "core.oxbrin.not_applicable_here": "Not applicable here: ",
}
