"""English templates of the work-order reader's message keys."""
EN = {
    "estimate.quennel.name_the_asset_class": "Name the asset class whose work orders are to be read.",
    "estimate.quennel.no_equipment_of_class": "No equipment of class '{cls}' in the maintenance database.",
    "estimate.quennel.no_cmms_file_is": "No maintenance database is open.",
    "estimate.quennel.from_cmms_assets_corrective": (
        "History from the maintenance database: {} assets, corrective work orders coded {}."
    ),
    "estimate.quennel.from_cmms_assets_all": (
        "History from the maintenance database: {} assets, all corrective work orders (no failure coding)."
    ),
    "estimate.quennel.tag_repeated": (
        "Two assets of the class carry the tag '{tag}'; give each unit its own tag before reading its history."
    ),
    "estimate.quennel.bad_stamp": (
        "The {table} row with id {id} holds {value} in its column {column}, which is not an ISO 8601 date "
        "or date-time of the years 1 to 9999; correct the stamp in the maintenance database before reading "
        "the fleet."
    ),
    "estimate.quennel.bad_now": (
        "The request context's now() gave {value}, which is not an ISO 8601 date or date-time."
    ),
    "estimate.quennel.bad_tenant": (
        "The request context's tenant_id is {value}, not an integer tenant id (a whole number within 64 bits)."
    ),
    "estimate.quennel.nul_in_class": (
        "The asset class {value} holds a NUL character, which no class in the maintenance database holds."
    ),
    "estimate.quennel.nul_in_code": (
        "The failure code {value} holds a NUL character, which no code in the maintenance database holds."
    ),
}
