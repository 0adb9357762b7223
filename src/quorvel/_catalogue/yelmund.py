"""English templates of the survivor-table regression."""
EN = {
    "estimate.yelmund.need_aligned_time_and": "Need aligned time and survivor lists of at least 4 entries each.",
    "estimate.yelmund.times_must_be_strictly": "Survey times must be finite and strictly increasing.",
    "estimate.yelmund.survivors_must_be_non": "Survivor counts must be finite, non-negative and never rise.",
    "estimate.yelmund.n_must_be_positive": "N0 must be a positive finite number.",
    "estimate.yelmund.n_cannot_be_smaller": "N0 cannot be smaller than the largest survivor count.",
    "estimate.yelmund.integration_step_must_be": "The integration step must be a positive finite number.",
    "estimate.yelmund.target_time_must_be": "The target time must be positive.",
    "estimate.yelmund.fitted_survivor_curve_dies": (
        "The fitted survivor curve dies within two integration steps; no mean life can be integrated."
    ),
    "estimate.yelmund.fitted_survivor_count_at": (
        "The fitted survivor count at time 0 is {:g}, not positive: the quadratic does not describe this fleet."
    ),
    "estimate.yelmund.integration_grid_too_long": (
        "The integration step {} is too small: the grid would exceed {} points. Use a larger step."
    ),
    "estimate.yelmund.regression_r_f_the": "Regression R\u00b2 = {:.3f}: the quadratic fits the survivor table poorly.",
    "estimate.yelmund.fitted_survivor_curve_never": (
        "The fitted survivor curve never reaches zero; integration stopped at t = {:g}."
    ),
    "estimate.yelmund.r_g_not_reported": "R({:g}) not reported: the target time lies beyond the integration end {:g}.",
    "estimate.yelmund.methods_yelmund": "Methods 1 and 2 (fitted Ns/N0)",
    "estimate.yelmund.method_hazard_path": "Method 3 (hazard path)",
}
