EN = {
    # polynomial hazard terms and systems
    "core.hazard.empty_hazard_expression": "The hazard expression is empty.",
    "core.hazard.is_not_a_polynomial": (
        "'{0}' is not a polynomial term in t (write terms such as 3, 2t, 3/4t or 1.5t^2, powers up to 1000)."
    ),
    "core.hazard.the_hazard_is_identically": "The hazard is identically zero.",
    "core.hazard.hazard_coefficients_must_be": "Hazard coefficients must be \u2265 0 once like powers are added.",
    "core.hazard.structure_must_be_series": "Structure must be 'series' or 'parallel'.",
    "core.hazard.need_at_least_one": "At least one component hazard is needed.",
    "core.hazard.r_sys_t_exp": "R_sys(t) = exp(-(",
    # hazard object: domain, inversion, sampling, label
    "core.hazard.t_g_is_beyond": "t = {0:g} is beyond the end of the table ({1:g}); this block refuses readings there.",
    "core.hazard.t_g_is_beyond.2": "t = {0:g} is outside the domain [0, {1:g}].",
    "core.hazard.sample_u_requires_u": "sample(u) requires 0 \u2264 u \u2264 1 (got {0}).",
    "core.hazard.h_inversion_residual_e": (
        "H inversion residual {0:.3e} is too large: H is not continuous at this value."
    ),
    "core.hazard.renewal_computation_produced_a": "The computation produced a value that is not finite.",
    "core.hazard.hazard_model": "Hazard model ({0})",
    "core.hazard.repairable_intensity_blocks_are": (
        "Repairable-intensity blocks are for simulation only: their law cannot be evaluated here."
    ),
    # identity and validity gate
    "core.hazard.t_max_must_be": "T_max must be a finite number > 0.",
    "core.hazard.block_rejected_fails_for": "Block rejected: {0} fails for t in [{1:g}, {2:g}].",
    "core.hazard.t_finite": "\u03bb(t) finite",
    "core.hazard.t": "\u03bb(t) \u2265 0",
    "core.hazard.block_rejected_h_fails": "Block rejected: H(0) must be 0.",
    "core.hazard.h_t_finite": "H(t) finite",
    "core.hazard.h_t_nondecreasing": "H(t) non-decreasing",
    "core.hazard.r_t_nonincreasing": "R(t) non-increasing",
    "core.hazard.mttf_integrates_r_on": (
        "MTTF integrates R over the declared domain only: R(T_max) = {0:.4g}, so life beyond the declared"
        " domain is not counted."
    ),
    "core.hazard.the_for_domain": "the declared domain",
    "core.hazard.the_domain": "the domain [0, T_max]",
    # piecewise hazards
    "core.hazard.segment_start_must_equal": (
        "Segments must run contiguously from 0 to T_max, each starting where the previous one ends"
        " (check segment {0})."
    ),
    "core.hazard.segment_zero_length_segment": "Segment {0}: zero-length segment at t = {1:g}.",
    "core.hazard.segment_end_must_follow": "Segment {0}: its end {2} must be a finite time after its start {1}.",
    "core.hazard.segment_hazard_must_be_finite": "Segment {0}: the hazard rate must be a finite number (got {1}).",
    "core.hazard.segment_hazard_must_be": "Segment {0}: the hazard must be \u2265 0 (it is {1:g} at t = {2:g}).",
    # tabulated hazards
    "core.hazard.tabulated_lengths_differ": "Tabulated input: {0} times but {1} values.",
    "core.hazard.tabulated_input_needs_at": "Tabulated input needs at least 3 finite, strictly increasing times.",
    "core.hazard.tabulated_input_must_start": "Tabulated input must start at t = 0 (the first time is {0:g}).",
    "core.hazard.tabulated_must_be_row": "Tabulated \u03bb must be \u2265 0 (row {0}).",
    "core.hazard.tabulated_r_must_lie.2": "Tabulated R must lie in (0, 1] and must not increase (row {0}).",
    "core.hazard.tabulated_r_must_lie": "Tabulated R must lie in (0, 1] (row 1).",
    "core.hazard.tabulated_h_must_be": "Tabulated H must be \u2265 0 and non-decreasing (row {0}).",
    "core.hazard.beyond_the_data_policy": "The beyond-the-data policy must be 'REFUSE' or 'EXTRAPOLATE' (got {0!r}).",
    "core.hazard.beyond_t_g_the": "Beyond t = {0:g} the hazard is extrapolated at the table's final rate.",
    "core.hazard.t_max_lowered_to_the": (
        "T_max lowered from {0:g} to the table's last time {1:g}: this block refuses readings beyond its data."
    ),
    "core.hazard.t_g_is_beyond.3": "t = {0:g} is beyond the table [{1:g}, {2:g}].",
}
