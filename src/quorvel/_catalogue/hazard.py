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
    "core.hazard.coefficient_beyond_floats": (
        "Coefficient {0} ({1:.6g}) is beyond the range of floating-point numbers."
    ),
    "core.hazard.power_of_t_beyond_floats": (
        "t = {0:g} raised to the power {1} is beyond the range of floating-point numbers."
    ),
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
    "core.hazard.t_max_too_small": (
        "T_max = {0:g} is too small to scan in floating point (it must be at least {1:.3g}): state the times in "
        "a smaller unit."
    ),
    "core.hazard.coefficient_not_finite": "Polynomial coefficients must be finite numbers (got {0}).",
    "core.hazard.system_reliability_out_of_range": (
        "The system's reliability at {0} h lies beyond the range of floats: its cumulative hazard there is far "
        "below 0, so its rates are no hazard rates."
    ),
    "core.hazard.block_rejected_fails_for": "Block rejected: {0} fails for t in [{1:g}, {2:g}].",
    "core.hazard.t_finite": "\u03bb(t) finite",
    "core.hazard.t": "\u03bb(t) \u2265 0",
    "core.hazard.block_rejected_h_fails": "Block rejected: H(0) must be 0.",
    "core.hazard.h_t_finite": "H(t) finite",
    "core.hazard.h_t_nondecreasing": "H(t) non-decreasing",
    "core.hazard.r_t_nonincreasing": "R(t) non-increasing",
    "core.hazard.mttf_integrates_r_on": (
        "MTTF integrates R over the declared domain only: R(T_max) = {0:.{1}g}, so life beyond the declared"
        " domain is not counted."
    ),
    "core.hazard.the_for_domain": "the declared domain",
    "core.hazard.the_domain": "the domain [0, T_max]",
    # piecewise hazards
    "core.hazard.segment_start_must_equal": (
        "Segments must run contiguously from 0 to T_max, each starting where the previous one ends"
        " (check segment {0})."
    ),
    "core.hazard.segment_too_short": (
        "Segment {0} has {1} entries; a {2} segment needs {3}: (start, end, \"constant\", rate) or "
        "(start, end, \"linear\", rate at start, rate at end)."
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
    # free expressions: whitelist, constant-fold gate, normalisation
    "core.hazard.expression_rejected_token_is": (
        "Expression rejected: '{token}' is not permitted (use t, pi, e, numbers, + - * / ** and"
        " exp, log, sqrt, sin, cos, min, max)."
    ),
    "core.hazard.with_arguments": "{0} with {1} arguments",
    "core.hazard.expression_rejected_constant_expression": (
        "Expression rejected: the constant expression '{0}' is not a finite real number of at most 1e300"
        " (or is too large to compute exactly)."
    ),
    "core.hazard.expression_rejected_too_large": "Expression rejected: too large ({0} characters; at most 500).",
    "core.hazard.expression_rejected_too_large.2": "Expression rejected: too large ({0} nodes; at most 60).",
    # regular-expression fragments of the normalisation: the blanks after a
    # number or ")" unless a keyword follows, and what may follow them
    "core.hazard.t_if_else_lambda": r"(?!\s*(?:if|else|lambda|and|or|not|in|is|for|async|await)\b)\s*",
    "core.hazard.t_a_za_z": r"(?=[^\W\d]|\()",
    "core.hazard.t_a_za_z.2": r"(?=[^\W\d]|\()",
    # expression hazards and their certification
    "core.hazard.no_certified_closed_form": (
        "No certified closed form for H(t) (certification off, inconclusive, or beyond its {0:g} s time box):"
        " H is integrated numerically."
    ),
    # named families and mixtures
    "core.hazard.unknown_family": (
        "Unknown family '{0}' (use exponential, weibull, lindhove, lognormal, gamma, gumbel, loglogistic or normal)."
    ),
    "core.hazard.model_parameter_must_be.2": "Model parameter {0} must be a number.",
    "core.hazard.model_parameter_must_be.3": "Model parameter {0} must be > 0.",
    "core.hazard.model_parameter_must_be": "Model parameter \u03b3 (location) must be \u2265 0.",
    "core.hazard.family_mass_below_zero": (
        "The {0} family puts (nearly) all of its mass below t = 0: it cannot be truncated at 0."
    ),
    "core.hazard.mixture_weights_must_be": "Mixture weights must be > 0 (entry {0} has weight {1}).",
    "core.hazard.mixture_weights_must_be.2": "Mixture weights must sum to 1 (they sum to {0}).",
    "core.hazard.family_left_truncated_at": (
        "The Gumbel family is left-truncated at t = 0: a mass of {0:.4g} below 0 was cut off and the rest rescaled."
    ),
}
