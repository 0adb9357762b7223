"""The cost of a one-row read through `fetch_all` on SQLite, beside a plain
SQLAlchemy read of the same query on the same engine (checkout, execute,
fetch, checkin), by kind of engine: `connect()` in memory and on a file,
where the read applies its own authorizer and progress handler beside the
caller's, and engines of `sqlalchemy.create_engine` (a file on the default
pool, memory on StaticPool), where the read sets neither and keeps its time
limit and REGEXP without them; each with and without a caller's authorizer
and progress handler set in a connect listener. Processor microseconds of
one read, the median of --batches batches of --reads reads, the two kinds of
read timed alternately. Run by hand:

    .venv/bin/python bench/sqlite_read.py [--reads 2000] [--batches 9]
"""
import argparse
import os
import sqlite3
import statistics
import tempfile
import time

import sqlalchemy as sa

from quorvel_core.db.engine import connect, fetch_all

SQL = "SELECT id, tag FROM asset WHERE id = :i"


def _authorizer(action, arg1, arg2, database, source):
    return sqlite3.SQLITE_DENY if action == sqlite3.SQLITE_DELETE else sqlite3.SQLITE_OK


def engines(folder, guarded):
    path = os.path.join(folder, f"db{int(guarded)}.sqlite")
    made = sqlite3.connect(path)
    made.execute("CREATE TABLE asset (id INTEGER PRIMARY KEY, tag TEXT)")
    made.execute("INSERT INTO asset VALUES (1, 'P-1')")
    made.commit()
    made.close()
    kinds = {"connect(), memory": connect(), "connect(), file": connect(f"sqlite:///{path}"),
             "create_engine, file": sa.create_engine(f"sqlite:///{path}"),
             "create_engine, memory StaticPool": sa.create_engine("sqlite://", poolclass=sa.pool.StaticPool)}
    for eng in kinds.values():
        if guarded:
            sa.event.listen(eng, "connect", lambda raw, record: (raw.set_authorizer(_authorizer),
                                                                 raw.set_progress_handler(lambda: 0, 1000)))
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS asset (id INTEGER PRIMARY KEY, tag TEXT)")
            conn.exec_driver_sql("INSERT OR IGNORE INTO asset VALUES (1, 'P-1')")
    return kinds


def plain(eng):
    with eng.connect() as conn:
        return conn.exec_driver_sql("SELECT id, tag FROM asset WHERE id = ?", (1,)).fetchall()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--reads", type=int, default=2000)
    parser.add_argument("--batches", type=int, default=9)
    args = parser.parse_args()
    folder = tempfile.mkdtemp()
    print(f"{'engine':34} {'caller s guards':>15} {'fetch_all us':>12} {'plain us':>9} {'ratio':>6}")
    for guarded in (False, True):
        for name, eng in engines(folder, guarded).items():
            fetch_all(eng, SQL, {"i": 1})
            plain(eng)
            ours, theirs = [], []
            for _ in range(args.batches):
                start = time.process_time()
                for _ in range(args.reads):
                    fetch_all(eng, SQL, {"i": 1})
                ours.append((time.process_time() - start) / args.reads * 1e6)
                start = time.process_time()
                for _ in range(args.reads):
                    plain(eng)
                theirs.append((time.process_time() - start) / args.reads * 1e6)
            a, b = statistics.median(ours), statistics.median(theirs)
            print(f"{name:34} {'set' if guarded else 'none':>15} {a:12.1f} {b:9.1f} {a / b:6.2f}", flush=True)
            eng.dispose()


if __name__ == "__main__":
    main()
