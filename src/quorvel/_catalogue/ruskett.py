"""English templates of the fault tree engine's message keys."""
EN = {
    "core.ruskett.top_gate_is_not": "Top gate '{}' is not in the gate table.",
    "core.ruskett.event_probability_must_be": "Event '{}': probability must be strictly between 0 and 1.",
    "core.ruskett.a_name_cannot_be": "A name cannot be both a gate and a basic event: ",
    "core.ruskett.is_referenced_but_never": "'{}' is referenced but never defined as a gate or a basic event.",
    "core.ruskett.cycle_detected_through_gate": "Cycle detected through gate '{}'.",
    "core.ruskett.gate_has_no_inputs": "Gate '{}' has no inputs.",
    "core.ruskett.gate_unknown_type_use": "Gate '{}': unknown type '{}' (use vote:k with a whole number k).",
    "core.ruskett.gate_vote_needs_k": "Gate '{}': vote needs 1 \u2264 k \u2264 inputs (k = {}, {} inputs).",
    "core.ruskett.bad_name": "A gate or event name is a text that is not empty and holds no NUL character, not {!r}.",
    "core.ruskett.gate_unknown_type": "Gate '{}': unknown type '{}' (use and, or or vote:k).",
    "core.ruskett.repeated_basic_event_s": "Repeated basic event(s): ",
    "core.ruskett.shared_events_need_cut": (
        ". Shared events need a cut-set analysis with absorption, which this engine does not offer."
    ),
    "core.ruskett.not_reachable_from_the": "Not reachable from the top gate '{}': ",
    "core.ruskett.the_row_is_not": ". These rows are left out of the analysis.",
    "core.ruskett.too_many_cut_sets": "The tree has more than {} minimal cut sets; analyse a smaller tree.",
    "core.ruskett.cut_sets_too_long": (
        "The tree's minimal cut sets hold more than {} basic events in all; analyse a smaller tree."
    ),
    "core.ruskett.fix_too_much_work": (
        "Fixing the cut sets one by one would recompute more than {} gate probabilities in all (the gates "
        "above each cut set's events); the tree is too deep for this what-if."
    ),
    "core.ruskett.top_probability_underflows": (
        "The top event's probability is below the smallest number a float holds (it rounds to 0), "
        "so the importances have no value."
    ),
}
