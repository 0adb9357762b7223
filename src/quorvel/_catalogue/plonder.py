"""English templates of the bill-of-materials exchange (quorvel.core.predict.plonder)."""

EN = {
    "rp.import.unknown_type": "category, type or style not offered by the standard",
    "rp.import.result": "{added} parts added · {skipped} rows skipped ({reason})",
    "rp.import.added": "{added} parts added.",
    "rp.import.skipped_one": "{added} parts added; {skipped} row skipped:",
    "rp.import.skipped_n": "{added} parts added; {skipped} rows skipped:",
    "rp.import.skipped_row": "line {line} ({ref}): {reason}",
}
