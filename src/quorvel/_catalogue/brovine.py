"""English templates of the failure modes and criticality worksheet's message keys."""
EN = {
    "core.brovine.an_brovine_needs_at": "A failure modes worksheet needs at least two rows.",
    "core.brovine.mission_time_must_be": "Mission time must be a finite number > 0 hours.",
    "core.brovine.loss_rate_must_be": "Downtime cost per hour must be a number below infinity (0 or less: no pricing).",
    "core.brovine.row_must_be_an": "Row {}: {} must be a whole number from 1 to 10 (got {}).",
    "core.brovine.row_and_must_be": "Row {}: \u03bbp, \u03b1 and \u03b2 must be given together.",
    "core.brovine.row_must_be_positive": "Row {}: \u03bbp must be a finite number > 0 per hour.",
    "core.brovine.row_and_must_be.2": "Row {}: \u03b1 and \u03b2 must lie from 0 to 1.",
    "core.brovine.row_mdt_must_be": "Row {}: the mean downtime must be a finite number \u2265 0 hours.",
    "core.brovine.row_criticality_overflows": "Row {}: \u03b1 \u00d7 \u03bbp \u00d7 mission time is beyond the "
                                              "largest float; give \u03bbp per hour and the mission in hours.",
    "core.brovine.row_loss_overflows": "Row {}: the downtime loss (occurrences \u00d7 mean downtime \u00d7 cost per "
                                       "hour) is beyond the largest float.",
    "core.brovine.item_criticality_overflows": "Item {}: the sum of its modes' criticalities is beyond the largest "
                                               "float.",
    "core.brovine.mode_ratios_sum_to": "Mode ratios of item {} sum to {} instead of 1.",
}
