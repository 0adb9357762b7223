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
