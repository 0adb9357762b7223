"""English templates of the spare-parts stocking module."""
EN = {
    # refusals of the arguments
    "core.crendal.time_axis_families_sev": (
        "Spares need a life model on a time axis: the families sev and logistic (and any kind other than "
        "exponential, Weibull, gamma, lognormal, three-parameter Weibull and non-constant) are not supported."
    ),
    "core.crendal.machines_in_fleet_must": "Machines in the fleet must be a whole number \u2265 1.",
    "core.crendal.horizon_must_be_a": "The horizon must be a number > 0.",
    "core.crendal.target_service_level_must": "The target service level must lie strictly between 0 and 1.",
    "core.crendal.holding_and_shortage_costs": "Holding and shortage costs must both be given, finite and > 0.",
    "core.crendal.unknown_spares_mode_r": "Unknown spares mode {!r}: use 'target' or 'cost'.",
    "core.crendal.model_parameter_missing": "The {} life model has no parameter {!r}: its demand cannot be formed.",
    "core.crendal.model_parameter_must_be_finite": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number."),
    "core.crendal.model_parameter_must_be_positive": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number > 0."),
    "core.crendal.model_parameter_must_not_be_negative": (
        "The {} life model's parameter {!r} is {!r}: it must be a finite number \u2265 0."),
    "core.crendal.demand_mean_out_of_range": (
        "The mean demand over the horizon is {} spares: a stock table needs a mean demand between 0 and {:.0f}."),
    "core.crendal.the_cost_optimum_lies": (
        "The cost optimum lies beyond {} spares: the expected cost still falls at the largest stock tabled."
    ),
    # failed checks of the table and of the optimum
    "core.crendal.k_service_monotonicity": "K4 failed: the service level falls between neighbouring stock levels.",
    "core.crendal.k_shortage_decrease": (
        "K4 failed: a positive expected shortage does not fall at the next stock level."
    ),
    "core.crendal.k_at_s": "K5 failed at s = {}: the loss-function telescope does not match the demand tail.",
    "core.crendal.k_minimality": "K1 failed: the chosen stock is not the smallest that meets the target.",
    "core.crendal.k_newsvendor_consistency": (
        "K7 failed: the cost optimum differs from the stock chosen at the implied service target."
    ),
    # the verification card
    "core.crendal.minimal_stock_target_beyond": (
        "Minimal stock skipped: the target lies beyond every stock level tabled."
    ),
    "core.crendal.minimal_stock_target_already": "Minimal stock: the target is met with no spares at all.",
    "core.crendal.minimal_stock_service_f": (
        "Minimal stock: service({0}) = {1:.{5}f} < target {2} \u2264 {3:.{5}f} = service({4})."
    ),
    "core.crendal.demand_mean_by_two": (
        "Demand mean by two routes: m \u00d7 \u03bb \u00d7 H is the exact Poisson mean of the fleet's "
        "superposed failures."
    ),
    "core.crendal.k_skipped_the_exponential": (
        "K2 skipped: the exponential closed form does not apply; the fleet demand is a Poisson approximation "
        "with the renewal-function mean."
    ),
    "core.crendal.service_nondecreasing_and_e": (
        "Service nondecreasing and expected shortage decreasing over every stock level tabled."
    ),
    "core.crendal.loss_function_telescope_e": (
        "Loss-function telescope E[short](s) \u2212 E[short](s + 1) = P(N > s) holds at every stock level."
    ),
    "core.crendal.cost_optimum_consistent_with": (
        "Cost optimum consistent with the newsvendor rule: holding costs at least as much as a shortage, "
        "so no spare is stocked."
    ),
    "core.crendal.cost_optimum_consistent_with.2": (
        "Cost optimum consistent with the newsvendor rule: it is the smallest stock reaching the implied "
        "service target of {0:.{1}f} %."
    ),
}
