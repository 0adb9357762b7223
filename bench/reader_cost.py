"""What a read through `fetch_all` costs beside a plain SQLAlchemy read of the
same query (checkout, execute, fetch, rollback), on a PostgreSQL database
that holds some twenty of the cluster's extensions and objects of its own
that the queries never touch: an operator `=` on a type of its own, a cast
with a function of its own that the server takes as volatile, a domain whose
check calls such a function, a function named `th`. Run by hand:

    .venv/bin/python bench/reader_cost.py [--url postgresql+psycopg://...] [--repeat 400]

Without --url a throwaway cluster is started with tools/pg-cluster (Debian's
PostgreSQL). Each query is read alternately the two ways, `--repeat` times
each after a warm-up, and the median of each is printed with their ratio
(the medians of the wall-clock time of whole reads, from the caller's side,
on one thread). The queries range from the shortest read (SELECT 1, a
UNION of two lookups in one table, whose plain read costs less than a
millisecond, so that what the reader adds weighs most) to a join with an
aggregate; the last ones read a view of the database's own, a table whose
column has the domain's type and a table of 1000 partitions, where the
judgement follows what the query reaches, and a view of that table read for
one partition.

The first table measures a quiet cluster: a text read again while no
transaction of the cluster has committed since its judgement stood is read
in two round trips (the confirmation, the cursor (the query planned once)
and its confirmation in one, the rows with the reset and the rollback in
the other), the judgement confirmed by the cluster's snapshot (target: at
most 3 times a plain read). The second (left out with `--quiet-only`)
repeats the measurement while another process commits a write every
millisecond: each read's judgement is then confirmed by what it stands on,
its slices of the catalogue (each catalogue table its lookups read, by
their keys), prepared once for the read's two confirmations (target: at
most 10 times a plain read).

With `--plan-heavy`, reads whose plain read is mostly the server's planning
or the parameters' transfer, on a quiet cluster: a table of 3000 partitions
read whole (each partition planned), and `= ANY(:ids)` of 300,000 and
1,000,000 values (target: at
most 1.3 times a plain read; the query is planned and sent once). With
`--standby`, a hot standby of the cluster (tools/pg-cluster, waiting at most
100 ms for a read in the way of its replay) while the primary commits a
write every millisecond and vacuums the written table every 0.2 s: one
thread, four threads of one process and four processes read for 8 s
plainly and then through `fetch_all`, and the reads answered (and those
the standby's recovery ended, plainly) are counted (the four threads share
the interpreter's lock, which bounds them as much as the server does).
"""
import argparse
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import sqlalchemy as sa

from quorvel_core.db.engine import connect, fetch_all

ROOT = Path(__file__).resolve().parents[1]
EXTENSIONS = ["citext", "hstore", "ltree", "cube", "earthdistance", "pg_trgm", "btree_gin", "btree_gist", "intarray",
              "isn", "seg", "fuzzystrmatch", "pgcrypto", "tablefunc", "unaccent", '"uuid-ossp"', "xml2", "dict_int",
              "bloom", "lo", "intagg", "tsm_system_rows", "pgstattuple", "amcheck"]
OWN = [
    "CREATE TYPE tag_t AS (code text)",
    "CREATE FUNCTION tag_eq(tag_t, tag_t) RETURNS bool LANGUAGE sql AS 'SELECT $1.code = $2.code'",
    "CREATE OPERATOR = (leftarg = tag_t, rightarg = tag_t, function = tag_eq)",
    "CREATE FUNCTION tag_of(text) RETURNS tag_t LANGUAGE sql AS 'SELECT ROW($1)::tag_t'",
    "CREATE CAST (text AS tag_t) WITH FUNCTION tag_of(text)",
    "CREATE FUNCTION is_tag(text) RETURNS bool LANGUAGE sql AS 'SELECT $1 ~ ''^[A-Z]-[0-9]+$'''",
    "CREATE DOMAIN tag AS text CHECK (is_tag(VALUE))",
    "CREATE FUNCTION th(text) RETURNS text LANGUAGE sql AS 'SELECT $1'",
    "CREATE VIEW pump AS SELECT id, tag, install_date FROM asset WHERE asset_class = 'pump'",
    "CREATE TABLE tagged (id int PRIMARY KEY, tag tag NOT NULL)",
    "INSERT INTO tagged SELECT g, 'P-' || g FROM generate_series(1, 100) AS g ON CONFLICT DO NOTHING",
]
QUERIES = [
    ("SELECT 1", "SELECT 1 AS one", {}),
    ("a UNION in one table", "SELECT tag FROM asset WHERE id = :a UNION SELECT tag FROM asset WHERE id = :b",
     {"a": 1, "b": 2}),
    ("assets of a class", "SELECT id, tag, install_date, source_retired_at FROM asset WHERE tenant_id = :t "
     "AND deleted_at IS NULL AND asset_class = :c AND level = 'Equipment' ORDER BY tag", {"t": 1, "c": "pump"}),
    ("work orders of an asset", "SELECT requested_at FROM work_order WHERE tenant_id = :t AND asset_id = :a "
     "AND deleted_at IS NULL AND wo_type = 'CM' ORDER BY requested_at", {"t": 1, "a": 7}),
    ("join and count", "SELECT a.asset_class, count(w.id) AS n FROM asset AS a "
     "JOIN work_order AS w ON w.asset_id = a.id "
     "WHERE a.tenant_id = :t GROUP BY a.asset_class ORDER BY a.asset_class", {"t": 1}),
    ("a view of the database's own", "SELECT id, tag FROM pump WHERE id < :n ORDER BY id", {"n": 20}),
    ("a column of the domain's type", "SELECT id, tag FROM tagged WHERE id < :n ORDER BY id", {"n": 20}),
    ("a table of 1000 partitions", "SELECT v FROM parted WHERE k = :k AND id = :k", {"k": 7}),
    ("a view of a table of 1000 partitions", "SELECT count(*) AS n FROM parted_view WHERE k = 5", {}),
]
PARTS = [
    "CREATE TABLE parted (id int, k int, v text, PRIMARY KEY (k, id)) PARTITION BY RANGE (k)",
    "DO $$ BEGIN FOR i IN 0..999 LOOP EXECUTE format("
    "'CREATE TABLE parted_%s PARTITION OF parted FOR VALUES FROM (%s) TO (%s)', i, i, i + 1); END LOOP; END $$",
    "INSERT INTO parted SELECT g, mod(g, 1000), 'v' || g FROM generate_series(1, 20000) AS g",
    "ANALYZE parted",
    "CREATE VIEW parted_view AS SELECT id, k, v FROM parted",
]


HEAVY = [
    "CREATE TABLE parted3k (id int, k int, v text, PRIMARY KEY (k, id)) PARTITION BY RANGE (k)",
    "DO $$ BEGIN FOR i IN 0..2999 LOOP EXECUTE format("
    "'CREATE TABLE parted3k_%s PARTITION OF parted3k FOR VALUES FROM (%s) TO (%s)', i, i, i + 1); END LOOP; END $$",
    "INSERT INTO parted3k SELECT g, mod(g, 3000), 'v' || g FROM generate_series(1, 30000) AS g",
    "ANALYZE parted3k",
]
HEAVY_QUERIES = [
    ("a table of 3000 partitions, all read", "SELECT count(*) AS n FROM parted3k WHERE v = :v", {"v": "v7"}),
    ("= ANY of 300,000 values", "SELECT count(*) AS n FROM work_order WHERE id = ANY(:ids)",
     {"ids": list(range(300_000))}),
    ("= ANY of 1,000,000 values", "SELECT count(*) AS n FROM work_order WHERE id = ANY(:ids)",
     {"ids": list(range(1_000_000))}),
]


def build(url):
    eng = sa.create_engine(url, isolation_level="AUTOCOMMIT")
    with eng.connect() as conn:
        for name in EXTENSIONS:
            try:
                conn.exec_driver_sql(f"CREATE EXTENSION IF NOT EXISTS {name}")
            except sa.exc.DBAPIError as e:
                print(f"extension {name} left out: {str(e.orig).splitlines()[0]}")
        conn.exec_driver_sql("INSERT INTO asset (id, tenant_id, tag, asset_class, level, install_date) "
                             "SELECT g, 1, 'P-' || g, CASE WHEN mod(g, 3) = 0 THEN 'fan' ELSE 'pump' END, 'Equipment', "
                             "date '2019-06-01' FROM generate_series(1, 1000) AS g ON CONFLICT DO NOTHING")
        conn.exec_driver_sql("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                             "SELECT g, 1, 1 + mod(g, 1000), CASE WHEN mod(g, 5) = 0 THEN 'PM' ELSE 'CM' END, "
                             "timestamptz '2020-01-01' + g * interval '1 hour' FROM generate_series(1, 10000) AS g "
                             "ON CONFLICT DO NOTHING")
        for statement in OWN:
            try:
                conn.exec_driver_sql(statement)
            except sa.exc.ProgrammingError:
                pass  # made by an earlier run
        if conn.exec_driver_sql("SELECT to_regclass('parted') IS NULL").scalar():
            for statement in PARTS:
                conn.exec_driver_sql(statement.replace("%s", "%%s"))
        if conn.exec_driver_sql("SELECT to_regclass('parted3k') IS NULL").scalar():
            for statement in HEAVY:
                conn.exec_driver_sql(statement.replace("%s", "%%s"))
        extensions = conn.exec_driver_sql("SELECT count(*) FROM pg_extension").scalar()
        own = conn.exec_driver_sql("SELECT (SELECT count(*) FROM pg_operator WHERE oid >= 16384), "
                                   "(SELECT count(*) FROM pg_amproc WHERE oid >= 16384)").one()
    eng.dispose()
    print(f"{extensions} extensions; {own[0]} operators and {own[1]} operator-family procedures not the server's own")


class Writer:
    """Another process whose session commits a write every millisecond (a
    process of its own, so that it takes none of this one's time), and
    where asked vacuums the written table every 0.2 s (on a standby, the
    cleanup it replays is in the way of its reads)."""

    SCRIPT = """
import sys, time
import sqlalchemy as sa
eng = sa.create_engine(sys.argv[1], isolation_level="AUTOCOMMIT")
vacuum = sys.argv[2] == "vacuum"
with eng.connect() as conn:
    conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS bench_writes (n int)")
    n, last = 0, time.monotonic()
    while True:
        conn.exec_driver_sql("INSERT INTO bench_writes VALUES (1)")
        n += 1
        if n % 1000 == 0:
            print(n, flush=True)
        if vacuum and time.monotonic() - last > 0.2:
            conn.exec_driver_sql("DELETE FROM bench_writes")
            conn.exec_driver_sql("VACUUM bench_writes")
            last = time.monotonic()
        time.sleep(0.001)
"""

    def __init__(self, url, vacuum=False):
        self._url = url
        self._vacuum = vacuum
        self._process = None
        self.commits = 0

    def __enter__(self):
        self._process = subprocess.Popen([sys.executable, "-c", self.SCRIPT, self._url,
                                          "vacuum" if self._vacuum else "-"], stdout=subprocess.PIPE, text=True)
        self._process.stdout.readline()  # writing
        return self

    def __exit__(self, *exc):
        self._process.terminate()
        out, _ = self._process.communicate()
        lines = out.split()
        self.commits = int(lines[-1]) if lines else 0


def measure(url, repeat, note, queries=QUERIES, warm=50):
    plain_eng = sa.create_engine(url)
    eng = connect(url)
    print(f"{'query':32} {'plain ms':>9} {'fetch_all ms':>13} {'ratio':>6}")
    worst = 0.0
    for label, sql, params in queries:
        statement = sa.text(sql)

        def plain():
            with plain_eng.connect() as conn:
                rows = conn.execute(statement, params).mappings().all()
                conn.rollback()
            return rows

        def reader():
            return fetch_all(eng, sql, params)

        assert [dict(r) for r in plain()] == reader(), label
        for _ in range(warm):
            plain()
            reader()
        a, b = [], []
        for _ in range(repeat):
            t0 = time.perf_counter()
            plain()
            t1 = time.perf_counter()
            reader()
            t2 = time.perf_counter()
            a.append(t1 - t0)
            b.append(t2 - t1)
        pa, pb = statistics.median(a) * 1e3, statistics.median(b) * 1e3
        worst = max(worst, pb / pa)
        print(f"{label:32} {pa:9.3f} {pb:13.3f} {pb / pa:6.2f}")
    print(f"largest ratio {worst:.2f} ({note})")
    eng.dispose()
    plain_eng.dispose()


def _standby_reader(standby_url, how):
    """One read of the work orders of an asset on the standby, plainly or
    through fetch_all, as a function of no arguments."""
    label, sql, params = QUERIES[3]
    if how == "plain":
        statement = sa.text(sql)
        plain_eng = sa.create_engine(standby_url, pool_size=4)

        def plain():
            with plain_eng.connect() as conn:
                conn.execute(statement, params).fetchall()
                conn.rollback()

        return plain
    eng = connect(standby_url)
    return lambda: fetch_all(eng, sql, params)


def _standby_reads(read, end):
    """Reads until end (time.time()): answered, failed and the first failure's words."""
    answered, failed, said = 0, 0, ""
    while time.time() < end:
        try:
            read()
            answered += 1
        except Exception as e:  # noqa: BLE001 - counted
            failed += 1
            said = said or str(e).splitlines()[0][:120]
    return answered, failed, said


def _standby_process(standby_url, how, ready, start, results):
    """A process of its own reading on the standby: ready once it has read
    once, then reads from the time start gives."""
    read = _standby_reader(standby_url, how)
    read()
    ready.put(None)
    end = start.get()
    results.put(_standby_reads(read, end))


def standby_throughput(primary_url, standby_url, seconds=8.0):
    """Reads answered in seconds on the standby, plainly and through
    fetch_all, while the primary writes and vacuums: by one thread, by four
    threads of this process and by four processes."""
    import multiprocessing
    import threading

    label = QUERIES[3][0]
    spawn = multiprocessing.get_context("spawn")
    print(f"{label} on a hot standby for {seconds:g} s, the primary writing and vacuuming:")
    for readers, processes in ((1, False), (4, False), (4, True)):
        print(f"  {readers} {'processes' if processes else 'threads' if readers > 1 else 'thread'}:")
        for how in ("plain", "fetch_all"):
            results = []
            with Writer(primary_url, vacuum=True) as writer:
                if processes:
                    ready, start, out = spawn.Queue(), spawn.Queue(), spawn.Queue()
                    workers = [spawn.Process(target=_standby_process, args=(standby_url, how, ready, start, out))
                               for _ in range(readers)]
                    for w in workers:
                        w.start()
                    for _ in workers:
                        ready.get()
                    end = time.time() + seconds
                    for _ in workers:
                        start.put(end)
                    results = [out.get() for _ in workers]
                    for w in workers:
                        w.join()
                else:
                    read = _standby_reader(standby_url, how)
                    read()
                    end = time.time() + seconds
                    lock = threading.Lock()

                    def work():
                        got = _standby_reads(read, end)
                        with lock:
                            results.append(got)

                    workers = [threading.Thread(target=work) for _ in range(readers)]
                    for w in workers:
                        w.start()
                    for w in workers:
                        w.join()
            said = next((r[2] for r in results if r[2]), "")
            print(f"    {how:10} {sum(r[0] for r in results):7d} answered, {sum(r[1] for r in results)} failed "
                  f"(some {writer.commits} commits){'; ' + said if said else ''}")


def with_standby(url, run):
    """run(standby_url) with a hot standby of the cluster at url (reached
    through a Unix socket), made by tools/pg-cluster and stopped after."""
    parsed = sa.make_url(url)
    folder = tempfile.mkdtemp(prefix="quorvel-bench-standby.")
    tool = ROOT / "tools" / "pg-cluster"
    made = subprocess.run([str(tool), "standby", folder, parsed.query["host"], "max_standby_streaming_delay=100ms"],
                          capture_output=True, text=True)
    if made.returncode != 0:
        sys.exit(f"no standby: {made.stderr.strip()[-300:]}")
    try:
        run(parsed.update_query_dict({"host": made.stdout.strip()}).render_as_string(hide_password=False))
    finally:
        subprocess.run([str(tool), "stop", folder], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--url", help="a PostgreSQL database with the schema of tests/estimate/cmms_schema.sql")
    parser.add_argument("--repeat", type=int, default=400)
    parser.add_argument("--quiet-only", action="store_true", help="leave out the measurement beside a writer")
    parser.add_argument("--plan-heavy", action="store_true",
                        help="also reads of 3000 partitions and of = ANY of 300,000 and 1,000,000 values")
    parser.add_argument("--standby", action="store_true",
                        help="also reads on a hot standby while the primary writes and vacuums")
    args = parser.parse_args()

    def both(url):
        build(url)
        print("\na quiet cluster:")
        measure(url, args.repeat, "target at most 3")
        if not args.quiet_only:
            print("\nwith another session committing a write every millisecond:")
            with Writer(url) as writer:
                measure(url, args.repeat, "every judgement confirmed by what it stands on; target at most 10")
            print(f"(some {writer.commits} commits meanwhile)")
        if args.plan_heavy:
            print("\nplan-heavy reads on a quiet cluster:")
            measure(url, max(9, args.repeat // 10), "the query planned and sent once; target at most 1.3",
                    HEAVY_QUERIES, warm=3)
        if args.standby:
            print()
            with_standby(url, lambda standby: standby_throughput(url, standby))

    if args.url:
        both(args.url)
        return
    folder = tempfile.mkdtemp(prefix="quorvel-bench-pg.")
    tool = ROOT / "tools" / "pg-cluster"
    run = subprocess.run([str(tool), "start", folder], capture_output=True, text=True)
    if run.returncode != 0:
        sys.exit(f"no PostgreSQL cluster: {run.stderr.strip()[-300:]}")
    try:
        both(run.stdout.strip())
    finally:
        subprocess.run([str(tool), "stop", folder], capture_output=True)


if __name__ == "__main__":
    main()
