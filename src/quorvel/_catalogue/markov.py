"""English templates of the Markov availability solver's message keys."""
EN = {
    # refusals of solve_chain
    "core.markov.no_states": "A Markov chain needs at least one state.",
    "core.markov.state_repeated": "State '{0}' is listed more than once.",
    "core.markov.state_unknown": "Unknown state '{0}'.",
    "core.markov.rate_must_be": "The rate from '{0}' to '{1}' must be a finite number \u2265 0 per hour (got {2}).",
    "core.markov.mission_must_be": "Mission time must be a finite number > 0 hours.",
    # refusals of solve_wearout
    "core.markov.weibull_shape_must_be": "Weibull shape \u03b2 must be a finite number > 0.",
    "core.markov.weibull_scale_must_be": "Weibull scale \u03b7 must be a finite number > 0 hours.",
    "core.markov.mttr_must_be": "Mean time to repair must be a finite number > 0 hours.",
    "core.markov.stages_must_be": "Erlang stages k must be a whole number from 1 to {0}.",
    # Method 2 of the wear-out analysis
    "core.markov.no_stage_chain": (
        "No Erlang-stage chain for \u03b2 \u2264 1: stages model a failure rate that grows with age."
    ),
    "core.markov.stage_n": "U{0}",
    "core.markov.down": "F",
    "core.markov.erlang_source": "Erlang-{k} stages of the Weibull life ({lam}); repair {mu}",
}
