"""English templates of the Markov availability solver's message keys."""
EN = {
    # refusals of solve_chain
    "core.markov.no_states": "A Markov chain needs at least one state.",
    "core.markov.state_repeated": "State '{0}' is listed more than once.",
    "core.markov.state_unknown": "Unknown state '{0}'.",
    "core.markov.rate_must_be": "The rate from '{0}' to '{1}' must be a finite number \u2265 0 per hour (got {2}).",
    "core.markov.mission_must_be": "Mission time must be a finite number > 0 hours.",
    "core.markov.hours_per_year_must_be": "Hours per year must be a finite number > 0.",
    "core.markov.too_many_states": "A Markov chain may have at most {0} states; this one has {1}.",
    "core.markov.exit_rates_overflow": "The rates out of state '{0}' add up to more than the largest float.",
    "core.markov.too_many_transitions": (
        "The fastest state's exit rate times the mission is {0:.4g} transitions; at most {1:.4g} can be "
        "followed. Shorten the mission or check the rates' units."
    ),
    # refusals of solve_wearout
    "core.markov.weibull_shape_must_be": "Weibull shape \u03b2 must be a finite number > 0.",
    "core.markov.weibull_scale_must_be": "Weibull scale \u03b7 must be a finite number > 0 hours.",
    "core.markov.mttr_must_be": "Mean time to repair must be a finite number > 0 hours.",
    "core.markov.stages_must_be": "Erlang stages k must be a whole number from 1 to {0}.",
    "core.markov.mean_life_out_of_range": (
        "The Weibull mean life \u03b7\u00b7\u0393(1 + 1/\u03b2) for \u03b2 = {0} and \u03b7 = {1} h lies beyond "
        "the range of floats."
    ),
    "core.markov.hazard_out_of_range": (
        "The Weibull failure rate over the {0} h mission (\u03b2 = {1}, \u03b7 = {2} h) lies beyond the range "
        "of floats."
    ),
    "core.markov.method1_no_solution": (
        "Method 1's availability equation has no finite answer over the {0} h mission."
    ),
    # Method 2 of the wear-out analysis
    "core.markov.no_stage_chain": (
        "No Erlang-stage chain for \u03b2 \u2264 1: stages model a failure rate that grows with age."
    ),
    "core.markov.stage_n": "U{0}",
    "core.markov.down": "F",
    "core.markov.erlang_source": "Erlang-{k} stages of the Weibull life ({lam}); repair {mu}",
}
