"""English templates of the durnop module's maintenance-planning keys."""
EN = {
    "estimate.durnop.renewal_horizon_must_be": "The renewal horizon must be a finite number of hours, at least 0.",
    "estimate.durnop.renewal_grid_count_must": "The renewal grid count must be an integer of at least 2.",
    "estimate.durnop.renewal_grid_count_must.2": "The renewal grid count must not exceed {} cells.",
    "estimate.durnop.renewal_computation_produced_a": "The renewal computation produced a value that is not finite.",
    "estimate.durnop.the_life_model_returned": (
        "The life model returned a probability outside [0, 1] or a value that is not finite."
    ),
    "estimate.durnop.the_life_model_cdf": "The life model's cdf decreases between two grid times.",
    "estimate.durnop.renewal_not_resolved": (
        "The renewal function at {} h cannot be resolved to the required accuracy for this life law: "
        "its renewal density does not settle, or its grid does not converge, within the work limit."
    ),
    "estimate.durnop.exponential_memoryless_a_serviced": (
        "Exponential (memoryless): a serviced machine fails as often as an old one, "
        "so preventive replacement cannot reduce breakdowns."
    ),
    "estimate.durnop.g_early_failure_regime": (
        "\u03b2 = {}: early-failure regime; preventive replacement would add failures, not remove them."
    ),
    "estimate.durnop.cost_plan_not_computed": (
        "Cost plan not computed: the step must be a positive number of hours no longer than the period."
    ),
    "estimate.durnop.cost_plan_not_computed.2": (
        "Cost plan not computed: the preventive and the failure replacement costs must both be positive."
    ),
    "estimate.durnop.cost_plan_not_computed.3": (
        "Cost plan not computed: no service interval gives a total cost that is a finite number."
    ),
    "estimate.durnop.memoryless_c_t_has": (
        "Memoryless law: c(T) has no finite minimum; replace at failure only."
    ),
    "estimate.durnop.g_early_failure_regime.2": (
        "\u03b2 = {}: early-failure regime; c(T) has no finite minimum, so replace at failure only."
    ),
    "estimate.durnop.c_t_is_still": (
        "c(T) is still falling at the last grid time {:g} h: no optimal replacement age lies within the curve."
    ),
    "estimate.durnop.c_t_is_still.2": (
        "c(T) is still falling at {:g} h (twice the scale): no optimal replacement age lies within the search."
    ),
    "estimate.durnop.c_t_needs_a": (
        "c(T) needs a reliability curve of at least two finite points spanning a time, "
        "with one reliability per time."
    ),
}
