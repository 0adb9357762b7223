"""English templates of the bill-of-materials exchange (quorvel.core.predict.plonder)."""

EN = {
    "rp.import.unknown_type": "category, type or style not offered by the standard",
    "rp.import.result": "{added} parts added · {skipped} rows skipped ({reason})",
    "rp.import.added": "{added} parts added.",
    "rp.import.skipped_one": "{added} parts added; {skipped} row skipped:",
    "rp.import.skipped_n": "{added} parts added; {skipped} rows skipped:",
    "rp.import.skipped_row": "line {line} ({ref}): {reason}",
    "rp.import.bad_quantity": "quantity {0} is not a whole number from 1 to {1}",
    "rp.import.bad_fixed_rate": "fixed failure rate {0} is not a finite number \u2265 0",
    "rp.import.more_skipped": "and {0} more",
    "rp.import.extra_cells": "the row holds text in cell {0}, beyond the {1} columns of the header",
    "rp.import.lone_cr": "line {line} ends with a lone carriage return (CR) outside quotes; line ends must be LF "
                         "or CR LF",
    "rp.import.open_quote": "the quoted cell that begins on line {line} is never closed, so the lines after it "
                            "cannot be read as rows; close its quote (a quote inside a quoted cell is written "
                            "twice)",
    "rp.import.stray_quote": "the quoted cell that begins on line {line} runs to line {end}, where text follows its "
                             "closing quote: a quote is missing or out of place, and the lines in between cannot be "
                             "read as rows (a quote inside a quoted cell is written twice)",
}
