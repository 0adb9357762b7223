"""English templates of the table import's message keys."""
EN = {
    "core.importing.headers_columns_and_roles": "Headers, columns and roles must have the same length.",
    "core.importing.unknown_column_role": "Unknown column role: {}",
    "core.importing.not_a_number": "not a number",
    "core.importing.not_finite": "not a finite number",
    "core.importing.unreadable_separator": (
        "not a number as written: a comma may only separate groups of three digits before the decimal point, "
        "and a number holds no underscore"
    ),
    "core.importing.time_must_be": "time must be > 0",
    "core.importing.count_must_be": "count must be \u2265 0",
    "core.importing.count_must_be_a": "count must be a whole number",
    "core.importing.path_not_local": "Only local files can be imported, not {}.",
    "core.importing.workbook_unreadable": "{0} is not a readable workbook (an .xlsx or .xls file).",
    "core.importing.workbook_too_large": "{0} unpacks to {1} bytes; a workbook is read up to {2} bytes.",
    "core.importing.workbook_bomb": "The part {1} of {0} unpacks to {2:.0f} times its packed size ({3} bytes "
                                    "from {4}); at most {5:.0f} times is read.",
    "core.importing.sheet_too_many_cells": "The sheet {1} of {0} spans at least {2} rows by {3} columns ({4} "
                                           "cells); at most {5} cells in at most {6} rows are read.",
    "core.importing.sheet_and_strings": "The sheet {1} of {0} spans at least {2} rows by {3} columns ({4} "
                                        "cells) besides {5} shared strings; at most {6} cells and strings "
                                        "together are read.",
    "core.importing.workbook_too_many_strings": "{0} holds at least {1} shared strings; at most {2} cells and "
                                                "strings together are read.",
    "core.importing.table_too_wide": "{0} holds a row of at least {1} columns; at most {2} columns are read.",
    "core.importing.table_too_many_cells": "{0} spans at least {1} rows by {2} columns ({3} cells); at most {4} "
                                           "cells are read.",
    "core.importing.workbook_too_many_cells": "The worksheets of {0} take at least {1} cells; at most {2} cells "
                                              "are read.",
    "core.importing.text_encoding": "{0} is not UTF-8 text (nor UTF-16 with a byte-order mark), or it holds "
                                    "a NUL character; save it as UTF-8.",
    "core.importing.csv_open_quote": (
        "{0}: the quoted cell that begins on line {1} is never closed; close its quote (a quote inside a quoted "
        "cell is written twice)."
    ),
    "core.importing.csv_stray_quote": (
        "{0}: the quoted cell that begins on line {1} runs to line {2}, where text follows its closing quote: a "
        "quote is missing or out of place, and the lines in between cannot be read as rows (a quote inside a "
        "quoted cell is written twice)."
    ),
    "core.importing.not_a_file": "{0} is not a regular file (a folder, a pipe, a socket or a device); only "
                                 "regular files are read.",
    "core.importing.csv_too_many_cells": (
        "{0}: line {1} holds {2} cells where the rows above hold {3}; quote a cell that holds a comma."
    ),
    "core.importing.csv_unreadable": "{0} cannot be read as CSV: a double quote is out of place.",
    "core.importing.json_not_a_table": "{0} holds no table: the JSON must be an object of columns or a list "
                                       "of records.",
}
