"""English templates of the prediction table loader."""

EN = {
    "rp.tables.no_manifest": "The table folder {folder} has no readable manifest {manifest}.",
    "rp.tables.bad_manifest": "The manifest {manifest} does not list its tables as file names and checksums.",
    "rp.tables.other_title": "The manifest {manifest} is for \"{found}\", not for \"{title}\".",
    "rp.tables.unlisted": "The table file {file} is not listed in the manifest.",
    "rp.tables.missing": "The table file {file} listed in the manifest is missing.",
    "rp.tables.not_a_file": (
        "The file {file} of the table folder is not a regular file (a pipe, a device or a folder stands in its "
        "place)."
    ),
    "rp.tables.outside": (
        "The file {file} is not one of the table folder's own files: it is a link, or its name leads out of the "
        "folder; only the folder's own regular files are read."
    ),
    "rp.tables.too_large": (
        "The file {file} of the table folder holds {size} bytes; a table or manifest file is read up to {limit} "
        "bytes."
    ),
    "rp.tables.bad_model_number": (
        "The model line {key} of the table {table} holds {part!r}, which is not a plain decimal number (digits "
        "with an optional sign, point and exponent; no underscores, no other digits, no words)."
    ),
    "rp.tables.checksum": "The table file {file} does not match its checksum in the manifest.",
    "rp.tables.not_utf8": "The table {table} is not UTF-8 text.",
    "rp.tables.bad_model_line": "The table {table} has a model line that is not \"# key: value\" or repeats a key: {line}",
    "rp.tables.bad_csv": "The table {table} is not valid CSV: {reason}",
    "rp.tables.csv_cell_too_long": "line {line} holds a cell longer than {limit} characters",
    "rp.tables.csv_quoting": "line {line} has a double quote out of place or a quoted cell left open",
    "rp.tables.no_header": "The table {table} has no header row.",
    "rp.tables.bad_header": "The table {table} names a column twice.",
    "rp.tables.ragged": "The table {table} has a row of {cells} cells under {columns} columns.",
}
