"""English templates of the redundancy-allocation module."""
EN = {
    # refusals of the arguments
    "core.gavrosk.mission_time_must_be": "The mission time must be a finite number > 0.",
    "core.gavrosk.budget_must_be_a": "The budget must be a number > 0.",
    "core.gavrosk.target_reliability_must_be": "The target reliability must lie strictly between 0 and 1.",
    "core.gavrosk.unknown_objective_mode": "Unknown objective mode {!r}: use 'budget' or 'target'.",
    "core.gavrosk.block_max_copies_must": "Block {}: the largest number of copies must be a whole number \u2265 1.",
    "core.gavrosk.block_cost_per_copy": "Block {}: the cost per copy must be a finite number > 0.",
    "core.gavrosk.the_design_space_has": (
        "The design space has {} designs, more than the {} that can be enumerated: lower some maximum "
        "copy counts."
    ),
    # why the greedy walk stopped
    "core.gavrosk.target_reached": "target reached",
    "core.gavrosk.no_affordable_addition": "no affordable addition within the budget",
    "core.gavrosk.design_space_exhausted": "design space exhausted before the target",
    # the identity rows
    "core.gavrosk.optimum_unbeaten_over_candidates": (
        "Optimum unbeaten over {} candidates: no design within the budget is more reliable."
    ),
    "core.gavrosk.all_ones_design_the": "The all-ones design evaluates as the undisturbed diagram.",
    "core.gavrosk.monotone_increments_frontier_strictly": (
        "Monotone increments (a copy never lowers reliability and always costs more); frontier strictly rising."
    ),
    "core.gavrosk.greedy_endpoint_cannot_beat": "The greedy endpoint cannot beat the budget optimum.",
    "core.gavrosk.greedy_cost_cannot_undercut": "The greedy cost cannot undercut the target optimum.",
}
