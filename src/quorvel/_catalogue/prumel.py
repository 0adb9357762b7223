"""English templates of the block diagram module's message keys."""
EN = {
    # refusals
    "core.prumel.k_of_n_group": "{}: a k-out-of-n group needs 1 \u2264 k \u2264 n (k = {}, n = {}).",
    "prumel.no_mass_above_zero": (
        "{} puts all of its probability below age 0, so it cannot describe the life of a block."
    ),
    "core.prumel.standby_group_switch_reliability": "{}: the standby switch reliability must lie in (0, 1].",
    "core.prumel.group_is_empty": "{}: the group has no units.",
    "core.prumel.block_has_no_model": "Block {} has no life model.",
    "core.prumel.mission_time_must_be": "Mission time must be a finite number > 0.",
    "core.prumel.target_system_reliability_must": "Target system reliability must be strictly between 0 and 1.",
    # outline of a diagram
    "core.prumel.group_series": "Series",
    "core.prumel.group_parallel": "Parallel",
    "core.prumel.group_k_of_n": "{}-out-of-{}",
    "core.prumel.standby_switch": "Cold standby of {} (switch reliability {})",
    "core.prumel.bridge_pivot_on": "{}Bridge, pivot on {}:\n",
    "core.prumel.if_pivot_works": "{}  if the pivot works:\n",
    "core.prumel.if_pivot_fails": "{}  if the pivot fails:\n",
    # result cards
    "core.prumel.standby_group_of_treated": "{} (standby group of {}, treated as one unit)",
    "prumel.truncated_mass": (
        "{name}: {family} puts {mass:.3%} of its probability below age 0; "
        "the block uses the law truncated at 0."
    ),
}
