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
}
EN.update({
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
})
