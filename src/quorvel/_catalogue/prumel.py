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
    "core.prumel.age_not_a_number": "The age t must be a number of hours, not {}.",
    "core.prumel.target_system_reliability_must": "Target system reliability must be strictly between 0 and 1.",
    "core.prumel.law_value_not_a_probability": (
        "Block {}: its law answers {} at age {} h, which is not a reliability (it must lie in [0, 1])."
    ),
    "core.prumel.group_value_not_a_probability": (
        "Group {}: its reliability comes to {} at age {} h, which is not a probability (it must lie in "
        "[0, 1]); a law or constant terminal placed in it answers outside [0, 1]."
    ),
    "core.prumel.diagram_contains_itself": (
        "{}: the diagram contains itself (this node stands among its own parts); "
        "a block diagram must lead down to blocks without returning to a node."
    ),
    "core.prumel.standby_unit_twice_in_group": (
        "Standby group {1!r} lists block {0!r} twice: a standby unit is one physical unit whose life starts "
        "when it is switched in, so it cannot stand in for itself. A whole standby group may be placed at "
        "several places, but a group's unit may not: give each unit of the group a block of its own."
    ),
    "core.prumel.standby_unit_in_two_groups": (
        "Block {0!r} is a unit of two standby groups, {1!r} and {2!r}: a standby unit's life starts when its "
        "group switches it in, so two groups cannot share it. A whole standby group may be placed at several "
        "places, but a group's unit may not: give each group a block of its own."
    ),
    "core.prumel.standby_unit_placed_elsewhere": (
        "Block {0!r} is a unit of standby group {1!r} and stands at another place of the diagram as well: a "
        "standby unit's life starts when its group switches it in, so it is no part of its own elsewhere. "
        "A whole standby group may be placed at several places, but a group's unit may not: place the group "
        "there, or give that place a block of its own."
    ),
    "core.prumel.too_many_shared_parts": (
        "The diagram places {} parts at several places that its groups would count as independent ({}); "
        "its exact reliability conditions on each of them, at most {} at once. Draw the diagram as a graph "
        "and build its tree with reduce_graph, whose bridge pivots keep it exact."
    ),
    "core.prumel.reliability_level_out_of_range": "The reliability level r must lie strictly between 0 and 1 (r = {}).",
    "core.prumel.hi_start_out_of_range": "The first upper bound hi_start must be a finite number of hours > 0.",
    "core.prumel.duplicate_block_names": (
        "Several blocks are named {!r}; this card lists blocks by name, so give each block its own name."
    ),
    "core.prumel.cut_sets_not_searched": (
        "The diagram has {} elements to search (the units of one template count as one), more than "
        "max_blocks = {}: its cut sets were not searched, so this empty list does not mean that it has none."
    ),
    "core.prumel.mc_seed_negative": "The Monte Carlo seed must be an integer \u2265 0 (or a numpy Generator); it is {}.",
    "core.prumel.blocks_share_a_name": (
        "{} different blocks are named {!r}: they are evaluated as separate blocks (a block placed at several "
        "places is one block object, not one name). Give each block its own name: the result cards list blocks "
        "by name."
    ),
    "core.prumel.band_without_fits": (
        "No block carries a fitted reliability band, so the band has zero width: it shows the point value only."
    ),
    "core.prumel.band_fits_do_not_vary": (
        "No fitted block varies at {} h (each is certain to work or to have failed there, or its band has no "
        "width), so the band has zero width: it shows the point value only."
    ),
    "core.prumel.importance_system_cannot_fail": (
        "The system does not fail by {} h within the precision of the computation (its unreliability there is "
        "below 2.2e-308), so the risk achievement and risk reduction worths have no value; rank the blocks at "
        "a longer mission."
    ),
    "core.prumel.importance_perfect_block_underflows": (
        "With block {} made perfect, the system's unreliability at {} h is above 0 but below 2.2e-308, beyond "
        "the precision of the computation, so its risk reduction worth has no value; rank the blocks at a "
        "longer mission."
    ),
    "core.prumel.importance_sampled": (
        "Block {}: its measures are sampled, not exact: standby group {} has no exact route in a state they "
        "compare (a unit law without a density, for instance) and answered from its 20,000 seeded Monte Carlo "
        "lives, which resolve a reliability only to about 1 in 20,000."
    ),
    "core.prumel.importance_sampled_no_failure": (
        "Standby group {} has no exact route and answered from its 20,000 seeded Monte Carlo lives, none of which "
        "ended by {} h: the system's unreliability there is below about 1 in 20,000 but not known (it is not 0), "
        "so the risk achievement and risk reduction worths have no value; rank the blocks at a longer mission."
    ),
    "core.prumel.importance_sampled_rrw": (
        "Block {}: with it perfect, none of the 20,000 sampled lives of standby group {} ended by {} h, so its "
        "risk reduction worth reads inf; the system may still fail there, with a probability below about 1 in "
        "20,000."
    ),
    "core.prumel.sampled_no_failure": (
        "Standby group {} has no exact route and answered from its 20,000 seeded Monte Carlo lives, none of which "
        "ended by {} h: its reliability reads 1 there, but its unreliability is only known to be below about "
        "1 in 20,000."
    ),
    "core.prumel.standby_mass_unresolved": (
        "Standby group {}: a unit's law holds probability that its density does not account for (its "
        "reliability drops at an age where its pdf has no matching mass, or the two disagree), so the "
        "group's answers, which integrate the density, miss their stated accuracy."
    ),
    "core.prumel.reliability_does_not_fall": (
        "The system reliability does not fall far enough within the largest age a number can hold (about "
        "1.8e308 h): the answers shown as inf (mean life, B10, median or target age) lie beyond every finite age."
    ),
    "core.prumel.diagram_in_use": (
        "This diagram is being analysed by another call, which changes its blocks for the time being; "
        "analyse one diagram in one thread at a time (or analyse a copy)."
    ),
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
        "{name}: {family} puts {mass:.{decimals}%} of its probability below age 0; "
        "the block uses the law truncated at 0."
    ),
    # manual block models
    "core.prumel.failure_rate": "Failure rate λ (per hour)",
    "core.prumel.shape": "Shape β",
    "core.prumel.scale": "Scale η (hours)",
    "core.prumel.failure_free_life": "Failure-free life γ (hours)",
    "core.prumel.k_shape": "Shape k",
    "core.prumel.scale.3": "Scale θ (hours)",
    "core.prumel.log_mean": "Log-mean μ",
    "core.prumel.log_sd": "Log-SD σ",
    "core.prumel.location": "Location μ (hours)",
    "core.prumel.scale_sigma": "Scale σ (hours)",
    "core.prumel.scale_s": "Scale s (hours)",
    "core.prumel.must_be_positive": "The failure rate λ must be a finite number > 0.",
    "core.prumel.and_must_be_positive": "β and η must be finite numbers > 0.",
    "core.prumel.need_and": "Need β > 0, η > 0 and γ ≥ 0, all finite.",
    "core.prumel.k_and_must_be": "k and θ must be finite numbers > 0.",
    "core.prumel.must_be_positive.2": "σ must be a finite number > 0 and μ a finite number.",
    "core.prumel.s_must_be_positive": "s must be a finite number > 0 and μ a finite number.",
    "core.prumel.this_diagram_uses_the": (
        "This diagram uses the standard families only; fit a generalized exponential "
        "law elsewhere and enter it through its fitted model."
    ),
    "core.prumel.unknown_distribution": "Unknown distribution: {}.",
    "core.prumel.value_not_a_number": "{} must be a number or a decimal number as text, not {!r}.",
    "core.prumel.too_few_values": "values holds {} entries, but a {!r} law reads {}.",
    "core.prumel.c_must_be_survivors": "c must be the number of survivors at age 0, a finite number > 0.",
    "core.prumel.b_must_be_the": "b must be ≤ 0: the survivor curve cannot rise at age 0.",
    "core.prumel.survivor_coefficients_not_finite": "The survivor curve's coefficients a and b must be finite numbers.",
    "core.prumel.the_survivor_curve_never": "The survivor curve never reaches zero at a positive age.",
    "core.prumel.decimals_out_of_range": "The numbers of decimals must lie between 0 and {}.",
    "core.prumel.block_the_fitted_survivor": (
        "Block {}: the fitted survivor curve has r² = {}, below the minimum of {}."
    ),
    # graph reduction
    "core.prumel.no_path_system_fails": "no path: the system fails",
    "core.prumel.direct_connection": "direct connection",
    "core.prumel.connector_references_a_missing": "A connector references a missing block.",
    "core.prumel.block_is_not_on": "Block {} is not on a path from start to end.",
    "core.prumel.diagram_too_deeply_crosslinked": "The diagram is too deeply cross-linked to reduce.",
    "core.prumel.diagram_has_a_cycle": (
        "The diagram's connectors form a loop; a block diagram must lead from start to end "
        "without returning to a node."
    ),
    "core.prumel.diagram_too_large": "The diagram is too large to reduce: at most {} nodes and {} connectors.",
    # analysis cards
    "core.prumel.one_fit_shared_by": "{} (one fit shared by {} blocks)",
    "core.prumel.label_units": "{} (×{} units)",
    "core.prumel.tornado_factor_out_of_range": (
        "The tornado factor must lie strictly between -1 and 1, so that both scaled laws keep a positive scale."
    ),
    "core.prumel.base_mtbf_not_finite": "The base MTBF must be a finite number of hours.",
    "core.prumel.mc_sims_out_of_range": "The number of Monte Carlo replications must lie between 1 and {}.",
    "core.prumel.cut_search_too_large": "The cut-set search is limited to at most {} elements.",
    "core.prumel.too_many_cut_sets": "The diagram has more than {} minimal cut sets to list.",
}
