"""English templates of the maintenance-scope module."""
EN = {
    "core.torvish.class_i": "Class I",
    "core.torvish.class_ii": "Class II",
    "core.torvish.class_iii": "Class III",
    "core.torvish.class_iv": "Class IV",
    "core.torvish.class_v": "Class V",
    "core.torvish.need_at_least_one": "At least one failure mode is needed.",
    "core.torvish.prediction_confidence_must_be": "The prediction confidence must lie strictly between 0 and 1.",
    "core.torvish.operating_hours_must_be": (
        "Operating hours per year must be finite and > 0, and the loss per hour finite and \u2265 0."
    ),
    "core.torvish.class_thresholds_must_be": (
        "The class thresholds must be four numbers, each strictly greater than the next."
    ),
    "core.torvish.mode_id_is_empty": "Mode id is empty or repeated: '{}'.",
    "core.torvish.mode_need_downtime_failures": (
        "Mode '{}': need a finite downtime > 0, at least 1 failure and a finite cost per visit \u2265 0."
    ),
    "core.torvish.no_mode_qualifies_for": "No mode qualifies for ",
    "core.torvish.at_the_current_thresholds": " at the current thresholds.",
}
