"""English templates of the MIL-HDBK-217F Notice 2 plug-in (quorvel.core.predict.standards.tulmar)."""

EN = {
    # refusals and warnings
    "rp.err.missing_fields": "{ref}: the {model} needs {fields}.",
    "rp.err.and": "and",
    "rp.err.temperature_range": "{ref}: the temperature {t} °C lies outside the model's range of {lo} to {hi} °C.",
    "rp.err.stress_range": "{ref}: the stress ratio {s} lies outside 0 to 1.",
    "rp.warn.extrapolated": "{ref}: {factor} is computed beyond the handbook's printed table.",
    "rp.err.outside_bands": "{ref}: {field} {value} lies outside the bands of the table {table} that the {model} reads.",
    "rp.err.unusable_value": "{ref}: the {model} cannot compute a finite failure rate from {fields} as given.",
    "rp.err.temperature_factor": "The temperature factor πT has no finite value at {t:g} °C with the constant {c:g}.",
    # the plug-in's check of its table folder (TableError, "E-RP-07")
    "rp.tables.absent": "The table folder {folder} has no table {table}, which the plug-in reads.",
    "rp.tables.no_column": "The table {table} has no column {column}, which the plug-in reads.",
    "rp.tables.no_model_line": "The table {table} has no model line \"# {key}: ...\", which the plug-in reads.",
    "rp.tables.bad_model_line_numbers": (
        "The model line {key} of the table {table} does not hold the {count} number(s) the plug-in reads from it."
    ),
    "rp.tables.bad_number": "The table {table} holds {cell!r} in its column {column}, data row {row}, where the plug-in reads a number.",
    "rp.tables.no_rows": "The table {table} has no data rows.",
    "rp.tables.not_positive": (
        "The table {table} holds {cell!r} in its column {column}, data row {row}, where the plug-in needs a finite "
        "number above 0."
    ),
    "rp.tables.bad_line_value": (
        "The model line {key} of the table {table} holds {value!r} as its number {position}, where the plug-in "
        "needs {need}."
    ),
    "rp.tables.need.positive": "a finite number above 0",
    "rp.tables.need.non_negative": "a finite number of 0 or more",
    "rp.tables.need.finite": "a finite number",
    "rp.tables.bad_key": (
        "The table {table} holds {cell!r} in its column {column}, data row {row}, which no part can match: "
        "a key is never empty, and the plug-in's keys and labels never begin or end with blanks nor hold a "
        "character that does not print (a byte-order mark, an invisible space, a control character)."
    ),
    "rp.tables.duplicate_key": (
        "The table {table} gives the key {key!r} again in data row {row} (first in data row {first}); "
        "each key has one row, or which one holds is unclear."
    ),
    "rp.tables.bad_range": (
        "The model line {key} of the table {table} gives the range {lo:g} to {hi:g}, which runs backwards."
    ),
    "rp.tables.bad_band": "The table {table} gives the band {lo:g} to {hi:g} in data row {row}, which runs backwards.",
    "rp.tables.duplicate_band": (
        "The table {table} gives the band from {lo} to {hi} again in data row {row} (first in data row {first}); "
        "the later row would never be read, so which factor holds is unclear."
    ),
    "rp.tables.bad_column_number": (
        "The table {table} holds {cell!r} in its column {column}, data row {row}, where the plug-in reads the "
        "number of a column of the table {lines} (digits alone, such as 1 or 2)."
    ),
    "rp.tables.bad_pisr": (
        "The table {table} holds {cell!r} in its column pisr, data row {row}: the cell is 1 (the series-resistance "
        "factor does not apply to the style) or a note such as CR (it depends on the circuit resistance), never "
        "another number."
    ),
    "rp.tables.temperature_constant": (
        "The table {table} gives the temperature constant {value!r} ({where}), whose temperature factor is not a "
        "finite number above 0 over the stated range {lo:g} to {hi:g} °C."
    ),
    "rp.tables.where_cell": "column {column}, data row {row}",
    "rp.tables.where_line": "model line {key}",
    "rp.tables.below_absolute_zero": (
        "The stated temperature range of the table {table} starts at {lo:g} °C, at or below absolute zero (-273 °C)."
    ),
    # model names inside refusals
    "rp.err.model_pc": "{method} model (Appendix A)",
    "rp.err.model_any": "{method} model",
    "rp.err.model_ps": "{cat} model (section {section})",
    "rp.method.parts_count": "Parts count",
    "rp.method.part_stress": "Part stress",
    # part-stress categories
    "rp.cat.microcircuit": "Microcircuit",
    "rp.cat.diode": "Diode",
    "rp.cat.transistor": "Transistor",
    "rp.cat.resistor": "Resistor",
    "rp.cat.capacitor": "Capacitor",
    "rp.cat.connector": "Connector",
    "rp.cat.pcb": "PCB",
    # field labels
    "rp.part.category": "the category",
    "rp.part.type": "the type",
    "rp.part.style": "the style",
    "rp.part.quality": "the quality level",
    "rp.part.temperature": "the temperature",
    "rp.part.years": "the years in production",
    "rp.part.package": "the package",
    "rp.part.application": "the application",
    "rp.part.contact": "the contact construction",
    "rp.part.stress": "the stress ratio",
    "rp.part.power": "the power dissipation",
    "rp.part.rated_power": "the rated power",
    "rp.part.capacitance": "the capacitance",
    "rp.part.series_resistance": "the circuit resistance",
    "rp.part.gates": "the gate count",
    "rp.part.pins": "the pin count",
    "rp.part.planes": "the number of planes",
    "rp.part.holes_wave": "the wave-soldered holes",
    "rp.part.holes_hand": "the hand-soldered holes",
    "rp.part.mating": "the mating rate",
}
