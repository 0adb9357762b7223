"""English templates of the table import's message keys."""
EN = {
    "core.importing.headers_columns_and_roles": "Headers, columns and roles must have the same length.",
    "core.importing.unknown_column_role": "Unknown column role: {}",
    "core.importing.not_a_number": "not a number",
    "core.importing.not_finite": "not a finite number",
    "core.importing.time_must_be": "time must be > 0",
    "core.importing.count_must_be": "count must be \u2265 0",
    "core.importing.count_must_be_a": "count must be a whole number",
    "core.importing.path_not_local": "Only local files can be imported, not {}.",
}
