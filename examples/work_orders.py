"""Work orders: the corrective work orders of a pump fleet read from a
maintenance database (here an in-memory SQLite copy), turned into each
unit's failure ages and observation end, and tested for a trend in its
failure intensity with a power-law fit."""
from dataclasses import dataclass

from sqlalchemy import text

from quorvel.core.sorvane import repairable_unit
from quorvel.estimate.quennel import fleet_from_cmms
from quorvel_core.db.engine import connect

SCHEMA = [
    """CREATE TABLE asset (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL, tag TEXT NOT NULL,
       asset_class TEXT NOT NULL, level TEXT NOT NULL, install_date DATE,
       source_retired_at TIMESTAMP WITH TIME ZONE, deleted_at TIMESTAMP WITH TIME ZONE)""",
    """CREATE TABLE work_order (id INTEGER PRIMARY KEY, tenant_id INTEGER NOT NULL,
       asset_id INTEGER NOT NULL REFERENCES asset (id), wo_type TEXT NOT NULL,
       requested_at TIMESTAMP WITH TIME ZONE, deleted_at TIMESTAMP WITH TIME ZONE)""",
    """CREATE TABLE failure_event (id INTEGER PRIMARY KEY, wo_id INTEGER NOT NULL REFERENCES work_order (id),
       failure_code TEXT NOT NULL)""",
    # the reader queries each asset's work orders: these keep it fast on large tables
    "CREATE INDEX work_order_asset_id ON work_order (asset_id)",
    "CREATE INDEX failure_event_wo_id ON failure_event (wo_id)",
]
ASSETS = [  # id, tag, install date, retired
    (1, "P-101", "2023-01-01", None),
    (2, "P-102", "2023-01-01", None),
    (3, "P-103", "2023-06-01", "2025-03-01T00:00:00+00:00"),
]
ORDERS = [  # asset, type (CM corrective, PM preventive), requested, failure code
    (1, "CM", "2023-07-20T08:00:00+00:00", "SEAL"), (1, "CM", "2024-02-02T14:00:00+00:00", "BRG"),
    (1, "PM", "2024-03-15T07:00:00+00:00", None), (1, "CM", "2024-06-11T09:30:00+00:00", "SEAL"),
    (1, "CM", "2024-09-01T10:00:00+00:00", "BRG"), (1, "CM", "2024-10-20T16:00:00+00:00", "BRG"),
    (1, "CM", "2024-11-25T11:00:00+00:00", "SEAL"), (1, "CM", "2024-12-18T11:00:00+00:00", "BRG"),
    (2, "CM", "2023-09-14T10:00:00+00:00", "BRG"), (2, "CM", "2024-06-30T13:00:00+00:00", "SEAL"),
    (2, "CM", "2024-12-24T06:00:00+00:00", "BRG"),
    (3, "CM", "2023-08-08T12:00:00+00:00", "SEAL"), (3, "CM", "2024-02-19T09:00:00+00:00", "BRG"),
    (3, "CM", "2024-09-03T15:00:00+00:00", "SEAL"),
]


@dataclass
class Request:
    """The caller's context: which site's rows may be read, and when "now" is."""

    tenant_id: int = 1

    def now(self) -> str:
        return "2025-01-01T00:00:00+00:00"


engine = connect()  # in-memory SQLite
with engine.begin() as conn:
    for statement in SCHEMA:
        conn.exec_driver_sql(statement)
    conn.execute(text("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date, source_retired_at) "
                      "VALUES (:id, 1, :tag, 'pump', 'Equipment', :installed, :retired)"),
                 [{"id": a, "tag": t, "installed": i, "retired": r} for a, t, i, r in ASSETS])
    for number, (asset, kind, requested, code) in enumerate(ORDERS, start=1):
        conn.execute(text("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                          "VALUES (:id, 1, :asset, :kind, :requested)"),
                     {"id": number, "asset": asset, "kind": kind, "requested": requested})
        if code is not None:
            conn.execute(text("INSERT INTO failure_event (wo_id, failure_code) VALUES (:id, :code)"),
                         {"id": number, "code": code})

# Ages are calendar hours from installation; these pumps run around the clock, so
# calendar hours stand in for the operating ages the trend tests take.
units, meta = fleet_from_cmms(engine, Request(), asset_class="pump")
print(meta["source_line"])
print(f"{meta['n_assets']} pumps, {meta['n_events']} corrective work orders")
for tag, (ages, end) in units.items():
    print(f"  {tag}: failures at {', '.join(f'{a:.0f}' for a in ages)} h; observed to {end:.0f} h")
    fit = repairable_unit(ages, t_end=end)
    print(f"    Laplace p {fit.laplace_p:.3f}, trend {fit.trend}; power law beta {fit.beta:.2f}, "
          f"MTBF now {fit.mtbf_inst:.0f} h (cumulative {fit.mtbf_cum:.0f} h)")

bearings, coded = fleet_from_cmms(engine, Request(), asset_class="pump", failure_code="BRG")
print(f"bearing failures only ({coded['code']}): "
      + ", ".join(f"{tag} {len(ages)}" for tag, (ages, _end) in bearings.items()))
engine.dispose()
