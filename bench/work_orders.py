"""The work-order reader on an SQLite file: `fleet_from_cmms` over 1,000
assets at 10^5 and 10^6 work orders, all corrective orders and those of one
failure code, on the schema the tests and CI use (tests/estimate/cmms_schema.sql)
with and without its two indexes (work orders by asset, failure events by
work order). Run by hand:

    .venv/bin/python bench/work_orders.py [--orders 100000 1000000] [--assets 1000]
        [--plain-up-to 100000] [--repeat 3] [--folder DIR]

The reader issues one work-order query per asset. Each database is built
once without the indexes, timed (up to --plain-up-to orders: without the
indexes every query scans the whole table, about a minute at 10^6), then
given the indexes and timed again. The rows are seeded: 80 % corrective
('CM') orders, each with one failure event of four codes, 20 % preventive;
stamps spread over 2020-2024.
"""
import argparse
import sqlite3
import tempfile
import time
from datetime import datetime, timedelta, timezone
from pathlib import Path

import numpy as np

from quorvel.estimate.quennel import fleet_from_cmms
from quorvel_core.db.engine import connect

from timing import best_of

SCHEMA = Path(__file__).resolve().parents[1] / "tests" / "estimate" / "cmms_schema.sql"
CODES = ["BRG", "SEAL", "MOTOR", "VALVE"]
NOW = "2025-01-01T00:00:00+00:00"


class Ctx:
    tenant_id = 1

    @staticmethod
    def now():
        return NOW


def statements():
    """(table statements, index statements) of the schema file."""
    parts = [s.strip() for s in SCHEMA.read_text(encoding="utf-8").split(";") if s.strip()]
    body = ["\n".join(line for line in s.splitlines() if not line.lstrip().startswith("--")) for s in parts]
    return ([s for s in body if s.upper().startswith("CREATE TABLE")],
            [s for s in body if s.upper().startswith("CREATE INDEX")])


def build(path, n_orders, n_assets, seed=2024):
    tables, _ = statements()
    rng = np.random.default_rng(seed)
    db = sqlite3.connect(path)
    for s in tables:
        db.execute(s)
    start = datetime(2020, 1, 1, tzinfo=timezone.utc)
    db.executemany("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date) "
                   "VALUES (?, 1, ?, 'pump', 'Equipment', '2019-06-01')",
                   ((i + 1, f"P-{i + 1:05d}") for i in range(n_assets)))
    asset = rng.integers(1, n_assets + 1, n_orders)
    corrective = rng.random(n_orders) < 0.8
    seconds = rng.integers(0, 5 * 365 * 86400, n_orders)
    code = rng.integers(0, len(CODES), n_orders)
    db.executemany("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) VALUES (?, 1, ?, ?, ?)",
                   ((i + 1, int(asset[i]), "CM" if corrective[i] else "PM",
                     (start + timedelta(seconds=int(seconds[i]))).isoformat()) for i in range(n_orders)))
    db.executemany("INSERT INTO failure_event (wo_id, failure_code) VALUES (?, ?)",
                   ((i + 1, CODES[code[i]]) for i in range(n_orders) if corrective[i]))
    db.commit()
    db.close()


def add_indexes(path):
    _, indexes = statements()
    db = sqlite3.connect(path)
    for s in indexes:
        db.execute(s)
    db.commit()
    db.close()


def time_reads(path, repeat):
    engine = connect(f"sqlite:///{path}")
    try:
        t_all, (units, meta) = best_of(lambda: fleet_from_cmms(engine, Ctx(), asset_class="pump"), repeat)
        t_code, (_, coded) = best_of(
            lambda: fleet_from_cmms(engine, Ctx(), asset_class="pump", failure_code="BRG"), repeat)
    finally:
        engine.dispose()
    return t_all, t_code, meta["n_events"], coded["n_events"]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--orders", type=int, nargs="+", default=[100_000, 1_000_000])
    ap.add_argument("--assets", type=int, default=1000)
    ap.add_argument("--plain-up-to", type=int, default=100_000,
                    help="time the schema without its indexes up to this many orders")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--folder", default=None, help="where the databases are built (default: a temporary folder)")
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(dir=args.folder) as tmp:
        print(f"{args.assets} assets; best of {args.repeat}; SQLite {sqlite3.sqlite_version}")
        print(f"{'orders':>10} {'indexes':>8} {'events':>8} {'all CM':>9} {'coded events':>13} {'coded BRG':>10}")
        for n in args.orders:
            path = Path(tmp) / f"cmms_{n}.db"
            t0 = time.perf_counter()
            build(path, n, args.assets)
            built = time.perf_counter() - t0
            rows = []
            if n <= args.plain_up_to:
                rows.append(("none",) + time_reads(path, args.repeat))
            add_indexes(path)
            rows.append(("two",) + time_reads(path, args.repeat))
            for label, t_all, t_code, n_all, n_code in rows:
                print(f"{n:>10,} {label:>8} {n_all:>8,} {t_all:>8.2f}s {n_code:>13,} {t_code:>9.2f}s")
            print(f"{'':>10} (database built in {built:.1f} s)")
            path.unlink()


if __name__ == "__main__":
    main()
