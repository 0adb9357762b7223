-- The three tables of the maintenance database that the work-order reader
-- queries, with the columns it reads or filters on. Stamps are dates and
-- date-times with time zone on PostgreSQL, and SQLite keeps the same values as
-- ISO 8601 text.
CREATE TABLE asset (
    id INTEGER PRIMARY KEY,
    tenant_id INTEGER NOT NULL,
    tag TEXT NOT NULL,
    asset_class TEXT NOT NULL,
    level TEXT NOT NULL,
    install_date DATE,
    source_retired_at TIMESTAMP WITH TIME ZONE,
    deleted_at TIMESTAMP WITH TIME ZONE
);
CREATE TABLE work_order (
    id INTEGER PRIMARY KEY,
    tenant_id INTEGER NOT NULL,
    asset_id INTEGER NOT NULL REFERENCES asset (id),
    wo_type TEXT NOT NULL,
    requested_at TIMESTAMP WITH TIME ZONE,
    deleted_at TIMESTAMP WITH TIME ZONE
);
CREATE TABLE failure_event (
    id INTEGER PRIMARY KEY,
    wo_id INTEGER NOT NULL REFERENCES work_order (id),
    failure_code TEXT NOT NULL
);
-- The reader issues one work-order query per asset: these two indexes let
-- each of them find the asset's orders and their failure events without
-- scanning the whole tables.
CREATE INDEX work_order_asset_id ON work_order (asset_id);
CREATE INDEX failure_event_wo_id ON failure_event (wo_id);
