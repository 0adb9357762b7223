"""English templates of the pellimor (covariate life regression) module's message keys."""
EN = {
    "estimate.pellimor.record_coefs_count": "The record's coefs hold {0} values; its covariates need {1}.",
    "estimate.pellimor.record_shape_must_be": "The record's shape must be a finite number > 0 (got {0}).",
    "estimate.pellimor.record_coefs_not_finite": "The record's coefficient coefs[{0}] is not a finite number.",
    "estimate.pellimor.record_cov_order": (
        "The record's cov must be a square matrix of order {0}: one row and column per fitted parameter."),
    "estimate.pellimor.unknown_life_distribution": "Unknown life distribution {!r}: use 'weibull' or 'lognormal'.",
    "estimate.pellimor.need_at_least_failures": "The life regression needs at least 3 failure times.",
    "estimate.pellimor.times_must_be_positive": "All failure and censored times must be finite and greater than 0.",
    "estimate.pellimor.each_failure_needs_covariate": "Each failure time needs one row of covariate values.",
    "estimate.pellimor.one_transform_per_covariate": "Give one transform per covariate.",
    "estimate.pellimor.each_censored_time_needs": (
        "Each censored time needs one row of covariate values, with a value for every covariate."),
    "estimate.pellimor.too_few_observations_for": (
        "Too few observations for {} covariate(s): the regression needs at least the number of covariates "
        "plus 3 units."),
    "estimate.pellimor.covariate_is_constant_it": (
        "Covariate {} is constant: it carries no information. Remove it from the regression."),
    "estimate.pellimor.log_transform_needs_positive": "The log transform needs covariate values greater than 0.",
    "estimate.pellimor.inverse_transform_hit_a": "The inverse transform hit a covariate value of 0.",
    "estimate.pellimor.unknown_transform": "Unknown transform {!r}: use 'linear', 'log' or 'inverse'.",
    "estimate.pellimor.the_pellimor_did": (
        "The life regression did not converge: the likelihood search stopped without meeting its tolerances."),
    "estimate.pellimor.confidence_must_be_strictly": "The confidence level must be strictly between 0 and 1.",
    "estimate.pellimor.one_x_value_per": "Give one x value per covariate of the fit.",
    "estimate.pellimor.mission_time_must_be": "The mission time must be greater than 0.",
    "estimate.pellimor.x_g_lies_outside": (
        "Covariate {}: the value {} lies outside the range the fit saw ({} to {}); the prediction extrapolates."),
    "estimate.pellimor.no_covariate_values": "The covariate rows hold no values: the regression needs a covariate.",
    "estimate.pellimor.covariate_not_finite": "Covariate {} holds a value that is not a finite number.",
    "estimate.pellimor.x_value_not_finite": "The value given for covariate {} is not a finite number.",
    "estimate.pellimor.failure_times_all_equal": (
        "All failure times are equal and no unit was censored later: the spread of the log lives cannot be "
        "estimated (the likelihood grows without bound as it shrinks to 0)."),
    "estimate.pellimor.covariates_collinear": (
        "The covariates are collinear (or nearly so): their coefficients cannot be told apart. Remove or combine "
        "covariates."),
    "estimate.pellimor.no_finite_maximum": (
        "The likelihood search ended at a point that is not a finite maximum (the information matrix there is "
        "not finite or not positive definite): the data may let the scale or a coefficient run off without "
        "bound, for example failure times that the covariates fit exactly, or a covariate value that only "
        "censored units carry. No estimates can be given."),
    "estimate.pellimor.covariance_out_of_range": (
        "A covariate's values are so large (or its spread so small) that the covariance of its coefficient "
        "leaves the range of floating-point numbers in that unit: express the covariate in another unit."),
    "estimate.pellimor.covariate_rows_ragged": "Every covariate row must hold the same number of values.",
    "estimate.pellimor.prediction_out_of_range": (
        "The covariate values put the log life beyond the range of floating-point numbers: no prediction can be "
        "made there."),
}
