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
        "The request context's tenant_id is {value}, not a tenant id: an integer within 64 bits or a text "
        "without NUL characters."
    ),
    "estimate.quennel.tenant_not_comparable": (
        "The request context's tenant_id {value} cannot be compared with the tenant ids of the maintenance "
        "database (a text that is no integer where the database keeps integers, an integer where it keeps "
        "text); give the tenant id as the database keeps it."
    ),
    "estimate.quennel.nul_in_class": (
        "The asset class {value} holds a NUL character or a lone surrogate, which no class in the maintenance "
        "database holds."
    ),
    "estimate.quennel.nul_in_code": (
        "The failure code {value} holds a NUL character or a lone surrogate, which no code in the maintenance "
        "database holds."
    ),
}
