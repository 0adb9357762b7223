EN = {
    "estimate.durnop.target_reliability_must_be": "The target reliability must be strictly between 0 and 1.",
    "estimate.durnop.model_kind_unknown": (
        "The life model's kind {!r} is not one of the nine kinds: 'weibull', 'lindhove', 'exponential', "
        "'lognormal', 'gamma', 'sev', 'logistic', 'loglogistic' and 'nonconst'."),
    "estimate.durnop.model_parameter_must_be_positive": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number > 0."),
    "estimate.durnop.model_parameter_must_be_finite": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number."),
    "estimate.durnop.model_parameter_missing": (
        "The {0} life model's params have no entry {1!r}: the {0} kind reads {2}."),
    "estimate.durnop.fit_not_finite": (
        "The {0} fit has no finite answer in double precision in this time unit: its {1} came out {2!r}. "
        "Give the times in a unit nearer their size."),
    "estimate.durnop.avg_failure_rate_needs_positive_mean": (
        "The average failure rate over [0, MTTF] needs a mean life above 0: the {0} life model's mean life "
        "is {1!r}."),
    "estimate.durnop.module_r_has_no": "module {!r} has no attribute {!r}",
    "estimate.durnop.benard_i_n": "Benard (i\u22120.3)/(n+0.4)",
    "estimate.durnop.midpoint_i_n": "Midpoint (i\u22120.5)/n",
    "estimate.durnop.mean_i_n": "Mean rank i/(n+1)",
    "estimate.durnop.non_constant_rate_ns": "Non-constant rate: Ns(t) = {:g}\u00b7t\u00b2 + {:g}\u00b7t + {:g}",
    "estimate.durnop.weibull_g_g": "Weibull (\u03b2={:g}, \u03b7={:g})",
    "estimate.durnop.lognormal_g_g": "Lognormal (\u03bc={:g}, \u03c3={:g})",
    "estimate.durnop.gamma_k_g_g": "Gamma (k={:g}, \u03b8={:g})",
    "estimate.durnop.weibull_p_g_g": "Weibull 3-p (\u03b2={:g}, \u03b7={:g}, \u03b3={:g})",
    "estimate.durnop.smallest_ev_g_g": "Smallest extreme value (\u03bc={:g}, \u03c3={:g})",
    "estimate.durnop.logistic_g_s_g": "Logistic (\u03bc={:g}, s={:g})",
    "estimate.durnop.loglogistic_g_s_g": "Loglogistic (\u03bc={:g}, s={:g})",
    "estimate.durnop.exponential_g": "Exponential (\u03bb={:g})",
}
