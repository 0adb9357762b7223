"""The reader's last round trip on PostgreSQL: nothing of a query reaches
the server's parser or planner before its judgement is confirmed.

The server runs code of the database's own while it parses and plans a
query, not only while it runs it: an operator's selectivity estimator calls
the operator's function on the column's most common values and histogram,
plan-time partition pruning calls the partition key's comparison, a literal
of a composite or array type runs its domain's check. Each case here makes a
change that turns such code into one that acts (a function that raises
"acted", so that a call of it fails the read with the server's error) and
then reads: the read must be refused in the reader's own words, the change
committed between two reads or while the read waits for a lock.
"""
import sys
import threading
import time
from pathlib import Path

import pytest
import sqlalchemy as sa

import quorvel_core.db._postgresql as pgc
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from attempts import attempts  # noqa: E402
from reader_db import (fresh_engine, in_threads, logged, other_session, refused, server_log,  # noqa: E402
                       while_waiting)
from reader_db import run_statements as _run  # noqa: E402

ACTS = "RETURNS bool VOLATILE LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'acted'; END$$"
# The planner calls an estimator's function on the statistics of a table
# under row security only where the function is leakproof.
LEAKPROOF_ACTS = "RETURNS bool VOLATILE LEAKPROOF LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'acted'; END$$"


@pytest.fixture
def db(pg_url):
    """The worker's database with a table of analysed integers (their most
    common values are what an estimator reads), an equality and an ordering
    of the database's own with estimators, and a role that is no superuser
    (row security applies to it); the engine of that role; all dropped
    after."""
    admin = fresh_engine(pg_url)
    role = "order_" + sa.make_url(pg_url).database[-24:]
    _run(admin,
         f'DROP ROLE IF EXISTS "{role}"', f'CREATE ROLE "{role}" LOGIN',
         "CREATE SCHEMA orderx",
         "CREATE TABLE orderx.t (x int)",
         "INSERT INTO orderx.t SELECT mod(g, 10) FROM generate_series(1, 1000) AS g",
         "ANALYZE orderx.t",
         "CREATE FUNCTION orderx.eqf(int, int) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1 = $2'",
         "CREATE OPERATOR orderx.=== (leftarg = int, rightarg = int, function = orderx.eqf, restrict = eqsel)",
         "CREATE FUNCTION orderx.ltf(int, int) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1 < $2'",
         "CREATE OPERATOR orderx.<<< (leftarg = int, rightarg = int, function = orderx.ltf, restrict = scalarltsel)",
         f'GRANT USAGE ON SCHEMA orderx TO "{role}"', f'DROP ROLE IF EXISTS "{role}_g"',
         f'ALTER ROLE "{role}" SET search_path = orderx, public')
    eng = connect(sa.make_url(pg_url).set(username=role).render_as_string(hide_password=False))
    try:
        yield admin, eng, role
    finally:
        eng.dispose()
        _run(admin, "DROP SCHEMA orderx CASCADE", "DROP SCHEMA IF EXISTS ordery CASCADE")
        _run(admin, f'DROP OWNED BY "{role}"', f'DROP ROLE "{role}"', f'DROP ROLE IF EXISTS "{role}_g"')
        admin.dispose()


# Cases of a change committed between two reads of the same text on the same
# engine: (what the database holds, the read, the change, words of the
# refusal). "{role}" is the reading role.
BETWEEN = {
    "an equality's estimator": (
        ["GRANT SELECT ON orderx.t TO {role}"],
        "SELECT count(*) AS n FROM t WHERE x === 3",
        [f"CREATE OR REPLACE FUNCTION orderx.eqf(int, int) {ACTS}"], "eqf"),
    "an ordering's estimator": (
        ["GRANT SELECT ON orderx.t TO {role}"],
        "SELECT count(*) AS n FROM t WHERE x <<< 3",
        [f"CREATE OR REPLACE FUNCTION orderx.ltf(int, int) {ACTS}"], "ltf"),
    "a partition key's comparison": (
        ["CREATE FUNCTION orderx.cmpf(int, int) RETURNS int IMMUTABLE LANGUAGE sql "
         "AS 'SELECT CASE WHEN $1 < $2 THEN -1 WHEN $1 > $2 THEN 1 ELSE 0 END'",
         "CREATE OPERATOR CLASS orderx.own_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
         "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 orderx.cmpf(int, int)",
         "CREATE TABLE orderx.pt (k int) PARTITION BY RANGE (k orderx.own_ops)",
         "CREATE TABLE orderx.pt_0 PARTITION OF orderx.pt FOR VALUES FROM (0) TO (10)",
         "CREATE TABLE orderx.pt_1 PARTITION OF orderx.pt FOR VALUES FROM (10) TO (20)",
         "GRANT SELECT ON orderx.pt TO {role}"],
        "SELECT count(*) AS n FROM pt WHERE k = 5",
        ["CREATE OR REPLACE FUNCTION orderx.cmpf(int, int) RETURNS int VOLATILE LANGUAGE plpgsql "
         "AS $$BEGIN RAISE EXCEPTION 'acted'; END$$"], "cmpf"),
    "a domain's check in a composite literal": (
        ["CREATE FUNCTION orderx.okf(text) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT true'",
         "CREATE DOMAIN orderx.d AS text CHECK (orderx.okf(VALUE))",
         "CREATE TYPE orderx.comp AS (a orderx.d)"],
        "SELECT ('(abc)'::comp).a AS n",
        [f"CREATE OR REPLACE FUNCTION orderx.okf(text) {ACTS}"], "okf"),
    "a domain's check in an array literal": (
        ["CREATE FUNCTION orderx.okf(text) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT true'",
         "CREATE DOMAIN orderx.d AS text CHECK (orderx.okf(VALUE))"],
        "SELECT ('{abc}'::d[])[1] AS n",
        [f"CREATE OR REPLACE FUNCTION orderx.okf(text) {ACTS}"], "okf"),
    "a grant that makes a policy apply": (
        ["CREATE ROLE {role}_g", "CREATE FUNCTION orderx.actf(int, int) " + LEAKPROOF_ACTS,
         "CREATE OPERATOR orderx.==== (leftarg = int, rightarg = int, function = orderx.actf, restrict = eqsel)",
         "ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY",
         "CREATE POLICY everyone ON orderx.t TO PUBLIC USING (true)",
         "CREATE POLICY grouped ON orderx.t AS RESTRICTIVE TO {role}_g USING (x OPERATOR(orderx.====) 3)",
         "GRANT SELECT ON orderx.t TO {role}"],
        "SELECT count(*) AS n FROM t",
        ["GRANT {role}_g TO {role}"], "actf"),
    "a new = that an operand's type prefers": (
        ["CREATE TABLE orderx.tv (v varchar)", "INSERT INTO orderx.tv SELECT mod(g, 10)::text FROM generate_series(1, 500) AS g",
         "ANALYZE orderx.tv", "CREATE FUNCTION orderx.actv(varchar, varchar) " + ACTS,
         "GRANT SELECT ON orderx.tv TO {role}"],
        "SELECT count(*) AS n FROM tv WHERE v = CAST('3' AS varchar)",
        ["CREATE OPERATOR orderx.= (leftarg = varchar, rightarg = varchar, function = orderx.actv, restrict = eqsel)"],
        "actv"),
    "a search path the role's next session takes": (
        ["CREATE SCHEMA ordery", "CREATE TABLE ordery.t (x int)",
         "INSERT INTO ordery.t SELECT mod(g, 10) FROM generate_series(1, 1000) AS g", "ANALYZE ordery.t",
         "CREATE FUNCTION ordery.actf(int, int) " + ACTS,
         "CREATE OPERATOR ordery.=== (leftarg = int, rightarg = int, function = ordery.actf, restrict = eqsel)",
         "GRANT USAGE ON SCHEMA ordery TO {role}", "GRANT SELECT ON orderx.t, ordery.t TO {role}"],
        "SELECT count(*) AS n FROM t WHERE x === 3",
        ["ALTER ROLE {role} SET search_path = ordery, orderx, public"], "actf"),
}


@pytest.fixture(params=["by the snapshot", "beside commits"])
def settled(request, monkeypatch):
    """How the judgement of a read made before a change is confirmed: by
    the cluster's snapshot, where no commit was seen lately, or, as beside
    other sessions' commits, by the catalogue rows it stands on (its
    fingerprint, then its slices of the catalogue); the number of reads
    that settle it so."""
    if request.param == "beside commits":
        monkeypatch.setattr(pgc, "_CALM", 1e9)  # (never calm)
        return 2
    return 1


@pytest.mark.parametrize("case", BETWEEN)
def test_a_change_between_two_reads_runs_nothing_of_the_next(db, case, settled):
    admin, eng, role = db
    made, sql, change, says = BETWEEN[case]
    _run(admin, *[s.replace("{role}", role) for s in made])
    for _ in range(settled):
        assert len(fetch_all(eng, sql, {})) == 1
    _run(admin, *[s.replace("{role}", role) for s in change])
    # a new session of the pool (it takes the role's settings as they are
    # now); the engine keeps its judgements
    eng.pool.dispose()
    for _ in range(2):
        refused(eng, sql, match=says)


# A function of the database's own that acts where a query runs it (called
# by the query's rows, never by the planner).
ACTF = f"CREATE FUNCTION orderx.actf(int) {ACTS}"

# Changes committed while a first read waits for a lock that another session
# holds: (what the database holds, what the holding session does in its
# transaction, kept open while the read waits, what a third session commits
# meanwhile, the read, words of the refusal). The read is judged on the
# catalogue as committed before the wait; the server parses and plans it on
# the catalogue as committed after, so the cursor must not run before the
# judgement is confirmed again.
WHILE_WAITING = {
    "a view's new query": (
        [ACTF, "CREATE VIEW orderx.v AS SELECT count(*) AS n FROM orderx.t", "GRANT SELECT ON orderx.v TO {role}"],
        ["CREATE OR REPLACE VIEW orderx.v AS SELECT count(*) AS n FROM orderx.t WHERE orderx.actf(x)"], [],
        "SELECT n FROM v", "actf"),
    "a view's new query, explained": (
        [ACTF, "CREATE VIEW orderx.v AS SELECT count(*) AS n FROM orderx.t", "GRANT SELECT ON orderx.v TO {role}"],
        ["CREATE OR REPLACE VIEW orderx.v AS SELECT count(*) AS n FROM orderx.t WHERE orderx.actf(x)"], [],
        "EXPLAIN SELECT n FROM v", "actf"),
    "a new policy": (
        [ACTF, "ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY", "CREATE POLICY everyone ON orderx.t USING (true)",
         "GRANT SELECT ON orderx.t TO {role}"],
        ["CREATE POLICY acting ON orderx.t AS RESTRICTIVE USING (orderx.actf(x))"], [],
        "SELECT count(*) AS n FROM t", "actf"),
    "a policy altered": (
        [ACTF, "ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY", "CREATE POLICY everyone ON orderx.t USING (true)",
         "GRANT SELECT ON orderx.t TO {role}"],
        ["ALTER POLICY everyone ON orderx.t USING (orderx.actf(x))"], [],
        "SELECT count(*) AS n FROM t", "actf"),
    "row security enabled": (
        [ACTF, "CREATE POLICY acting ON orderx.t USING (orderx.actf(x))", "GRANT SELECT ON orderx.t TO {role}"],
        ["ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY"], [],
        "SELECT count(*) AS n FROM t", "actf"),
    # a role whose SELECT is on the columns it reads only
    "a view's new query, read with a column's privilege": (
        [ACTF, "CREATE VIEW orderx.v AS SELECT x AS n FROM orderx.t", "GRANT SELECT (n) ON orderx.v TO {role}"],
        ["CREATE OR REPLACE VIEW orderx.v AS SELECT x AS n FROM orderx.t WHERE orderx.actf(x)"], [],
        "SELECT count(n) AS n FROM v", "actf"),
    "a policy altered, read with a column's privilege": (
        [ACTF, "ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY", "CREATE POLICY everyone ON orderx.t USING (true)",
         "GRANT SELECT (x) ON orderx.t TO {role}"],
        ["ALTER POLICY everyone ON orderx.t USING (orderx.actf(x))"], [],
        "SELECT count(x) AS n FROM t", "actf"),
    # a grant committed by another session while the read waits for a
    # materialized view that a refresh holds: a restrictive policy of the
    # table read beside it now applies to the role
    "a grant while a refresh holds a materialized view": (
        ["CREATE ROLE {role}_g", ACTF, "ALTER TABLE orderx.t ENABLE ROW LEVEL SECURITY",
         "CREATE POLICY everyone ON orderx.t USING (true)",
         "CREATE POLICY grouped ON orderx.t AS RESTRICTIVE TO {role}_g USING (orderx.actf(x))",
         "CREATE MATERIALIZED VIEW orderx.mv AS SELECT 1 AS one", "GRANT SELECT ON orderx.t, orderx.mv TO {role}"],
        ["REFRESH MATERIALIZED VIEW orderx.mv"], ["GRANT {role}_g TO {role}"],
        "SELECT count(*) AS n FROM t, mv", "actf"),
}


@pytest.mark.parametrize("case", WHILE_WAITING)
def test_a_change_committed_while_a_read_waits_runs_nothing_of_it(db, pg_url, case, settled):
    admin, eng, role = db
    made, held, meanwhile, sql, says = WHILE_WAITING[case]
    _run(admin, *[s.replace("{role}", role) for s in made])
    # (a first read judged on the catalogue before the change, or one
    # whose judgement reads before it settled)
    for _ in range(settled - 1):
        fetch_all(eng, sql, {})
    outcome = while_waiting(pg_url, role, lambda: fetch_all(eng, sql, {}), [s.replace("{role}", role) for s in held],
                             [s.replace("{role}", role) for s in meanwhile])
    error = outcome.get("error")
    assert isinstance(error, ValueError) and says in str(error), outcome


def test_a_foreign_partition_attached_while_a_read_waits_gives_no_row(pg_url):
    # Maintenance holds one leaf partition of a table; while a read of the
    # table waits for it, another session attaches a foreign table (a file
    # wrapper's table that runs a program at every read) to a partition
    # that is partitioned in turn. The read, planned and started after the
    # wait, would scan it: it is refused before it gives a row. (What the
    # server does as it starts the plan, where the wrapper starts the
    # program, is the server's window, as for a plain read of the table,
    # which runs the program and reads its row.)
    import os
    import shutil
    import tempfile

    admin = fresh_engine(pg_url)
    # a folder the server's account may write into
    folder = Path(tempfile.mkdtemp(prefix="quorvel-attached."))
    os.chmod(folder, 0o777)
    ran = folder / "ran"
    app = "quorvel-attached"
    eng = connect(pg_url + "&application_name=" + app)
    try:
        if not fetch_all(admin, "SELECT 1 AS x FROM pg_available_extensions WHERE name = 'file_fdw'", {}):
            pytest.skip("the server has no extension file_fdw")
        _run(admin, "CREATE EXTENSION IF NOT EXISTS file_fdw", "CREATE SERVER files FOREIGN DATA WRAPPER file_fdw",
             "CREATE TABLE layered (k int) PARTITION BY RANGE (k)",
             "CREATE TABLE layered_0 PARTITION OF layered FOR VALUES FROM (0) TO (10)",
             "CREATE TABLE layered_1 PARTITION OF layered FOR VALUES FROM (10) TO (20) PARTITION BY RANGE (k)",
             "CREATE TABLE layered_1a PARTITION OF layered_1 FOR VALUES FROM (10) TO (15)",
             f"CREATE FOREIGN TABLE piped (k int) SERVER files OPTIONS (program 'echo 1 > {ran}; echo 17')")
        sql = "SELECT count(*) AS n FROM layered"
        assert fetch_all(eng, sql, {}) == [{"n": 0}]
        outcome = while_waiting(pg_url, app, lambda: fetch_all(eng, sql, {}),
                                 ["LOCK TABLE layered_0 IN ACCESS EXCLUSIVE MODE"],
                                 ["ALTER TABLE layered_1 ATTACH PARTITION piped FOR VALUES FROM (15) TO (20)"])
        error = outcome.get("error")
        assert isinstance(error, ValueError) and "file_fdw_handler" in str(error), outcome
    finally:
        eng.dispose()
        _run(admin, "DROP TABLE IF EXISTS layered", "DROP FOREIGN TABLE IF EXISTS piped",
             "DROP SERVER IF EXISTS files CASCADE", "DROP EXTENSION IF EXISTS file_fdw")
        admin.dispose()
        shutil.rmtree(folder, ignore_errors=True)


def _killed_while_reading(url, pg_url_of_server, app):
    """What fetch_all gives when an administrator ends its session (found by
    its application name) while the server runs its query."""
    import psycopg

    eng = connect(url)
    outcome = {}

    def kill():
        admin_url = pg_url_of_server.replace("postgresql+psycopg://", "postgresql://")
        with psycopg.connect(admin_url, autocommit=True) as admin:
            guard = time.monotonic() + 120  # (a guard only: the read sleeps 20 s on the server)
            while time.monotonic() < guard:
                ended = admin.execute("SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity "
                                      "WHERE application_name = %s AND query LIKE 'FETCH%%'", (app,)).fetchone()[0]
                if ended:
                    outcome["ended"] = ended
                    return
                time.sleep(0.01)

    killer = threading.Thread(target=kill)
    killer.start()
    try:
        with pytest.raises(sa.exc.OperationalError) as err:
            fetch_all(eng, "SELECT pg_sleep(20) IS NULL AS slept", {})
    finally:
        killer.join(30)
        eng.dispose()
    return str(err.value), outcome


@pytest.mark.parametrize("server", ["primary", "standby"])
def test_a_session_an_administrator_ends_ends_the_read_with_the_servers_reason(pg_url, server, request):
    # pg_terminate_backend of a read's session ends the read, with what the
    # server said; on a hot standby too, where a session its recovery ends
    # is made again: an administrator's end is not one of those.
    app = f"quorvel-ended-{server}"
    where = pg_url if server == "primary" else request.getfixturevalue("standby_url")
    url = where + "&application_name=" + app
    said, outcome = _killed_while_reading(url, where, app)
    assert outcome == {"ended": 1}
    assert "terminating connection due to administrator command" in said, said


def test_a_session_the_standby_ends_is_read_again_whatever_the_driver_makes_of_its_word(pg_url, monkeypatch):
    # A hot standby ends a session for the recovery it replays while the
    # session's statements run: the driver may read the server's words as
    # part of the connection's loss, an error without the server's state
    # whose message holds them. The read is made again on another session,
    # as for the server's error of that state.
    import psycopg

    eng = connect(pg_url)
    final = pgc._Read._final
    ended = []

    def ends_once(read, raw, *args, **kwargs):
        if not ended:
            ended.append(raw.info.backend_pid)
            with other_session(pg_url) as conn:
                conn.execute("SELECT pg_terminate_backend(%s)", (raw.info.backend_pid,))
            for _ in attempts("the session ended"):
                try:
                    raw.execute("SELECT 1")
                except psycopg.OperationalError:
                    break
                time.sleep(0.01)
            raise psycopg.OperationalError(
                "consuming input failed: terminating connection due to conflict with recovery\n"
                "DETAIL:  User was holding a relation lock for too long.\n"
                "server closed the connection unexpectedly")
        return final(read, raw, *args, **kwargs)

    try:
        assert fetch_all(eng, "SELECT :a + 1 AS b", {"a": 1}) == [{"b": 2}]
        monkeypatch.setattr(pgc._Read, "_final", ends_once)
        assert fetch_all(eng, "SELECT :a + 1 AS b", {"a": 1}) == [{"b": 2}]
        assert len(ended) == 1
    finally:
        eng.dispose()


def test_a_snapshot_confirms_a_judgement_only_on_the_database_it_was_made_on(pg_url):
    # A pooler's alias moved from one database of the cluster to another:
    # the cluster's snapshot reads the same in both, so a judgement made on
    # the first (its view only reads) must not be confirmed by it on the
    # second (its view of the same name acts).
    admin = fresh_engine(pg_url)
    blue = sa.make_url(pg_url)
    green = blue.set(database=blue.database[:40] + "_green")
    with admin.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
        conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{green.database}"')
        conn.exec_driver_sql(f'CREATE DATABASE "{green.database}"')
    _run(admin, "CREATE OR REPLACE VIEW shown AS SELECT 1 AS n")
    other = sa.create_engine(green)
    _run(other, f"CREATE FUNCTION acted() {ACTS}", "CREATE VIEW shown AS SELECT 1 AS n WHERE acted()")
    other.dispose()
    eng = connect(pg_url)
    moved = {"to": None}

    @sa.event.listens_for(eng, "do_connect")
    def alias(dialect, record, cargs, cparams):
        if moved["to"]:
            cparams["dbname"] = moved["to"]

    try:
        for _ in range(2):
            assert fetch_all(eng, "SELECT n FROM shown", {}) == [{"n": 1}]
        moved["to"] = green.database
        eng.pool.dispose()
        refused(eng, "SELECT n FROM shown", match="acted")
    finally:
        eng.dispose()
        _run(admin, "DROP VIEW IF EXISTS shown")
        with admin.connect().execution_options(isolation_level="AUTOCOMMIT") as conn:
            conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{green.database}" WITH (FORCE)')
        admin.dispose()


def test_the_time_limit_bounds_the_wait_for_a_connection(pg_url, monkeypatch):
    # Every connection of the engine's pool held by other code, or a server
    # that takes the connection and never answers: the read gives up at its
    # time limit (a connection the server never answers at the driver's
    # least connect timeout, 2 s), not at the pool's own 30 s timeout or
    # never.
    import socket

    import quorvel_core.db.engine as db

    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 1.0)
    eng = connect(pg_url)
    held = []
    try:
        held = [eng.connect() for _ in range(eng.pool.size() + eng.pool._max_overflow)]
        _gives_up_at_the_limit(eng)
    finally:
        for conn in held:
            conn.close()
        eng.dispose()
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(8)
    try:
        _gives_up_at_the_limit(connect(f"postgresql+psycopg://nobody@127.0.0.1:{silent.getsockname()[1]}/nothing"))
    finally:
        silent.close()


def _gives_up_at_the_limit(eng):
    """A read on the engine, in a thread of its own (a guard of 20 s on
    a read whose limit is 1 s), refused at its time limit."""
    outcome = {}
    reader = threading.Thread(target=lambda: outcome.update(error=_error_of(eng)))
    reader.start()
    reader.join(20)
    assert isinstance(outcome.get("error"), ValueError) and "time limit" in str(outcome["error"]), outcome


def _error_of(eng):
    try:
        fetch_all(eng, "SELECT 1 AS one", {})
    except Exception as e:  # noqa: BLE001 - what the read gave
        return e
    return None


@pytest.mark.parametrize("pool", ["StaticPool", "SingletonThreadPool"])
def test_reads_in_threads_on_pools_of_one_connection(pg_url, monkeypatch, pool):
    # SQLAlchemy's StaticPool hands every thread the same connection: plain
    # reads take turns on it, and so do fetch_all's, whose statements span
    # several round trips; all are answered. Its SingletonThreadPool keeps a
    # connection for each thread and, with more threads than its size,
    # closes other threads' connections, also while they read (plain reads
    # fail there, one in six or so, and may wait for good): fetch_all's
    # reads take turns on it too, so that none closes another's connection.
    import sqlalchemy.pool

    import quorvel_core.db.engine as db

    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 5.0)
    eng = sa.create_engine(sa.make_url(pg_url), poolclass=getattr(sqlalchemy.pool, pool))  # (singletons: 5)

    def read(i):
        assert fetch_all(eng, "SELECT :i + 1 AS s", {"i": i}) == [{"s": i + 1}]

    try:
        answered, errors = in_threads(8, 25, read)
    finally:
        eng.dispose()
    assert answered == 200, errors[:3]


@pytest.mark.parametrize("pool", ["QueuePool", "SingletonThreadPool"])
def test_a_read_whose_connection_another_thread_closes_is_made_again(pg_url, pool):
    # Another thread of the process closes the connection a read waits on
    # (a SingletonThreadPool disposed of, which closes connections in use
    # too; the driver's connection closed by hand) and opens one of its own,
    # which may take the closed socket's descriptor: the driver's wait would
    # never wake, past the time limit too (the cut-off finds no socket to
    # shut down). The read is made again on another connection and answered.
    import sqlalchemy.pool

    eng = sa.create_engine(sa.make_url(pg_url), poolclass=getattr(sqlalchemy.pool, pool))
    checked_out = []
    sa.event.listen(eng, "checkout", lambda dbapi, record, proxy: checked_out.append(dbapi))
    app = f"closed_under_{pool}"
    sql = f"SELECT pg_sleep(1.5) IS NULL AS slept, '{app}' AS app"
    outcome = {}

    def read():
        try:
            outcome["rows"] = fetch_all(eng, sql, {})
        except Exception as e:  # noqa: BLE001 - what the read gave
            outcome["error"] = e

    # (a daemon: a read that never ends must not hold the test run)
    reader = threading.Thread(target=read, daemon=True)
    try:
        with other_session(pg_url) as watch:
            reader.start()
            for _ in attempts("the read's query sleeping on the server"):
                if watch.execute("SELECT count(*) FROM pg_stat_activity WHERE query LIKE %s AND query NOT LIKE "
                                 "'%%pg_stat_activity%%'", (f"%{app}%",)).fetchone()[0] or not reader.is_alive():
                    break
            if pool == "SingletonThreadPool":
                eng.pool.dispose()
            else:
                checked_out[-1].close()
            with other_session(pg_url):
                reader.join(40)
        assert not reader.is_alive(), "the read still waits on its closed connection"
        assert outcome.get("rows") == [{"slept": False, "app": app}], outcome
    finally:
        eng.dispose()


def test_a_roles_stricter_timeouts_are_kept(db):
    # The role's own statement and lock timeouts (ALTER ROLE ... SET) hold
    # in its reads where they are stricter than the read's time limit; a
    # laxer one gives way to the limit.
    admin, eng, role = db
    timeouts = "SELECT current_setting('statement_timeout') AS s, current_setting('lock_timeout') AS l"
    _run(admin, f'ALTER ROLE "{role}" SET statement_timeout = \'1500ms\'', f'ALTER ROLE "{role}" SET lock_timeout = \'700ms\'')
    eng.pool.dispose()
    assert fetch_all(eng, timeouts, {}) == [{"s": "1500ms", "l": "700ms"}]
    with pytest.raises(sa.exc.OperationalError, match="statement timeout"):
        fetch_all(eng, "SELECT pg_sleep(5) IS NULL AS slept", {})
    _run(admin, f'ALTER ROLE "{role}" SET statement_timeout = \'1h\'', f'ALTER ROLE "{role}" RESET lock_timeout')
    eng.pool.dispose()
    [row] = fetch_all(eng, timeouts, {})
    assert row["l"] == "0" and row["s"].endswith("ms") and 25_000 < int(row["s"][:-2]) <= 30_000, row


def test_a_large_list_parameter_is_read(pg):
    # A list of 450,000 values is one large statement: read as a plain read
    # reads it, not stalled in the driver's pipeline until the time limit.
    _run(pg, "CREATE TABLE IF NOT EXISTS listed (id int PRIMARY KEY)",
         "INSERT INTO listed SELECT generate_series(1, 500000) ON CONFLICT DO NOTHING")
    try:
        ids = list(range(450_000))
        assert fetch_all(pg, "SELECT count(*) AS n FROM listed WHERE id = ANY(:ids)", {"ids": ids}) == [{"n": 449_999}]
    finally:
        _run(pg, "DROP TABLE listed")


@pytest.fixture
def pg(pg_url):
    eng = fresh_engine(pg_url)
    yield eng
    eng.dispose()


def test_reads_beside_a_busy_writer_write_no_errors_into_the_servers_log(pg, pg_url):
    # Every commit of the cluster moves its snapshot. Beside a writer that
    # commits twenty times a second, reads confirm their judgements by the
    # catalogue rows they stand on at once, not first by the snapshot alone
    # (whose failure is an error in the server's log, one per commit).
    log = server_log(pg_url)
    if log is None:
        pytest.skip("the test cluster's log is not where tools/pg-cluster puts it")
    _run(pg, "CREATE TABLE IF NOT EXISTS ticking (id int PRIMARY KEY, v int)",
         "INSERT INTO ticking VALUES (1, 0) ON CONFLICT DO NOTHING")
    start = log.stat().st_size
    stop = threading.Event()
    commits = [0]

    def write():
        with other_session(pg_url) as conn:
            while not stop.is_set():
                conn.execute("UPDATE ticking SET v = v + 1 WHERE id = 1")
                commits[0] += 1
                time.sleep(0.05)

    app = "quorvel-beside-writer"
    eng = connect(pg_url + "&application_name=" + app)
    writer = threading.Thread(target=write)
    writer.start()
    try:
        for _ in attempts("the writer's first commits"):
            if commits[0] >= 2:
                break
            time.sleep(0.01)
        # at least 100 reads, and until they have run beside 40 commits
        for count in attempts("reads beside 40 commits"):
            assert fetch_all(eng, "SELECT tag FROM asset WHERE id = :i", {"i": 1}) == [{"tag": "P-1"}]
            assert fetch_all(eng, "SELECT count(*) AS n FROM ticking", {}) == [{"n": 1}]
            if count >= 99 and commits[0] >= 40:
                break
        with other_session(pg_url) as conn:
            pids = [r[0] for r in conn.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s",
                                               (app,)).fetchall()]
    finally:
        stop.set()
        writer.join(30)
        eng.dispose()
        _run(pg, "DROP TABLE IF EXISTS ticking")
    assert pids
    lines = [line for line in logged(log, start, pids) if "judged under another catalogue" in line]
    assert len(lines) <= 2, lines[:5]


# Catalogue changes a judgement may stand on, each made in a transaction
# that is rolled back once the judgement's fingerprint and slices have been
# read in it: functions, views, relations' columns and indexes, policies
# and the roles they apply to, inheritance and partitions (foreign ones
# too), domains, composite types, operators, casts, operator families and
# schemas.
SLICED = [
    "CREATE FUNCTION slx.f(int) RETURNS int VOLATILE LANGUAGE sql AS 'SELECT $1'",
    "CREATE FUNCTION sl.f(bigint) RETURNS int VOLATILE LANGUAGE sql AS 'SELECT 1'",
    "CREATE OR REPLACE FUNCTION sl.f(int) RETURNS int VOLATILE LANGUAGE sql AS 'SELECT $1'",
    "ALTER FUNCTION sl.f(int) SET SCHEMA slx",
    "ALTER SCHEMA sl RENAME TO sly",
    "CREATE OR REPLACE AGGREGATE sl.mysum(int) (sfunc = int4mi, stype = int)",
    "CREATE OR REPLACE VIEW sl.v AS SELECT id, name, sl.f(id) + 1 AS fi FROM sl.t",
    "ALTER TABLE sl.t ADD COLUMN extra int",
    "ALTER TABLE sl.t DROP COLUMN d",
    "CREATE POLICY p2 ON sl.s USING (id > 1)",
    "ALTER POLICY p1 ON sl.s USING (id > 2)",
    "DROP POLICY p1 ON sl.s",
    "CREATE POLICY p3 ON sl.s AS RESTRICTIVE TO {group} USING (id > 5); GRANT {group} TO CURRENT_USER",
    "CREATE FOREIGN TABLE sl.kid2 () INHERITS (sl.par) SERVER {server} OPTIONS (filename '/dev/null')",
    "CREATE TABLE sl.pt_2 PARTITION OF sl.pt FOR VALUES FROM (20) TO (30) PARTITION BY RANGE (k)",
    "ALTER TABLE sl.pt DETACH PARTITION sl.pt_1",
    "CREATE FOREIGN TABLE sl.ft (k int, v text) SERVER {server} OPTIONS (filename '/dev/null'); "
    "ALTER TABLE sl.pt_1 ATTACH PARTITION sl.ft FOR VALUES FROM (15) TO (20)",
    "CREATE INDEX ON sl.pt_1a (k sl.own_int_ops)",
    "CREATE INDEX ON sl.par (id sl.own_int_ops)",
    "ALTER DOMAIN sl.dt ADD CONSTRAINT c2 CHECK (VALUE <> 'y')",
    "ALTER TYPE sl.comp ADD ATTRIBUTE z int",
    "CREATE OPERATOR sl.= (leftarg = sl.mood, rightarg = sl.mood, function = sl.mood_eq)",
    "CREATE OPERATOR slx.=== (leftarg = sl.mood, rightarg = sl.mood, function = sl.mood_eq)",
    "CREATE FUNCTION sl.mood_text(sl.mood) RETURNS text LANGUAGE sql AS $$SELECT 'x'$$; "
    "CREATE CAST (sl.mood AS text) WITH FUNCTION sl.mood_text(sl.mood)",
    "CREATE FUNCTION sl.int_json(int) RETURNS json LANGUAGE sql AS 'SELECT to_json($1)'; "
    "CREATE CAST (int AS json) WITH FUNCTION sl.int_json(int)",
    "ALTER OPERATOR FAMILY sl.own_int_ops USING btree ADD FUNCTION 1 (int, int8) btint48cmp(int, int8)",
    "CREATE FUNCTION sl.cmp_in(int, numeric) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT 0'; "
    "ALTER OPERATOR FAMILY integer_ops USING btree ADD FUNCTION 1 (int, numeric) sl.cmp_in(int, numeric)",
    "ALTER VIEW sl.v SET (security_invoker = on)",
    "ALTER TABLE sl.t ALTER COLUMN m TYPE text",
]
SLICED_READS = [
    "SELECT f(id) AS x, count(*) AS n FROM t WHERE id = 1 GROUP BY 1",
    "SELECT mysum(id) AS s FROM t",
    "SELECT id, name FROM v WHERE id < 5 ORDER BY id",
    "SELECT count(*) AS n FROM s",
    "SELECT count(*) AS n FROM par",
    "SELECT count(*) AS n FROM pt WHERE k = 5",
    "SELECT m === 'ok' AS e, d, c FROM t",
    "SELECT to_json(t) AS j, 'x' || name AS y FROM t",
]


def test_what_moves_a_judgements_fingerprint_moves_its_slices(pg_url):
    # A judgement's later confirmations compare its slices of the catalogue
    # in place of its fingerprint: every change that moves the fingerprint
    # (of any lookup the judgement made) must move the slices too.
    admin = fresh_engine(pg_url)
    base = sa.make_url(pg_url).database[-20:]
    server, group = f"slf_{base}", f"slg_{base}"
    setup = [
        "CREATE EXTENSION IF NOT EXISTS file_fdw", f"CREATE SERVER {server} FOREIGN DATA WRAPPER file_fdw",
        f"CREATE ROLE {group}", "CREATE SCHEMA sl", "CREATE SCHEMA slx",
        "CREATE FUNCTION sl.f(int) RETURNS int STABLE LANGUAGE sql AS 'SELECT $1'",
        "CREATE AGGREGATE sl.mysum(int) (sfunc = int4pl, stype = int)",
        "CREATE TYPE sl.mood AS ENUM ('ok', 'sad')", "CREATE DOMAIN sl.dt AS text CHECK (VALUE <> 'z')",
        "CREATE TYPE sl.comp AS (a int, b text)",
        "CREATE FUNCTION sl.mood_eq(sl.mood, sl.mood) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1::text = $2::text'",
        "CREATE OPERATOR sl.=== (leftarg = sl.mood, rightarg = sl.mood, function = sl.mood_eq)",
        "CREATE FUNCTION sl.int_cmp(int, int) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT btint4cmp($1, $2)'",
        "CREATE OPERATOR CLASS sl.own_int_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, "
        "OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 sl.int_cmp(int, int)",
        "CREATE TABLE sl.t (id int PRIMARY KEY, name text, m sl.mood, d sl.dt, c sl.comp)",
        "CREATE INDEX ON sl.t (id sl.own_int_ops)", "INSERT INTO sl.t VALUES (1, 'a', 'ok', 'b', ROW(1, 'x'))",
        "CREATE VIEW sl.v AS SELECT id, name, sl.f(id) AS fi FROM sl.t",
        "CREATE TABLE sl.s (id int)", "ALTER TABLE sl.s ENABLE ROW LEVEL SECURITY",
        "CREATE POLICY p1 ON sl.s USING (id > 0)",
        "CREATE TABLE sl.par (id int)", "CREATE TABLE sl.kid () INHERITS (sl.par)",
        "CREATE TABLE sl.pt (k int, v text) PARTITION BY RANGE (k)",
        "CREATE TABLE sl.pt_0 PARTITION OF sl.pt FOR VALUES FROM (0) TO (10)",
        "CREATE TABLE sl.pt_1 PARTITION OF sl.pt FOR VALUES FROM (10) TO (20) PARTITION BY RANGE (k)",
        "CREATE TABLE sl.pt_1a PARTITION OF sl.pt_1 FOR VALUES FROM (10) TO (15)",
    ]
    if not fetch_all(admin, "SELECT 1 AS x FROM pg_available_extensions WHERE name = 'file_fdw'", {}):
        pytest.skip("the server has no extension file_fdw")
    _run(admin, f"DROP SERVER IF EXISTS {server} CASCADE", f"DROP ROLE IF EXISTS {group}",
         "DROP SCHEMA IF EXISTS sl CASCADE", "DROP SCHEMA IF EXISTS slx CASCADE", *setup)
    url = sa.make_url(pg_url).update_query_dict({"options": "-csearch_path=sl,public"})
    eng = connect(url.render_as_string(hide_password=False))
    try:
        for sql in SLICED_READS:
            fetch_all(eng, sql, {})
        judgements = [j for j in pgc._judged_of(eng)._items.values() if j.fingerprint and j.slices]
        assert len(judgements) == len(SLICED_READS)

        # every judgement's fingerprint and slices as they are, in one
        # statement
        stands = "SELECT " + ", ".join(pgc._inlined(sql, params) for j in judgements for sql, params in (
            j.fingerprint[:2], j.slices[:2]))

        for change in SLICED:
            with admin.connect() as conn:
                before = conn.exec_driver_sql(stands).one()
                conn.rollback()
                for statement in change.format(server=server, group=group).split("; "):
                    conn.exec_driver_sql(statement)
                after = conn.exec_driver_sql(stands).one()
                conn.rollback()
            moved = [(sql, before[2 * i + 1] != after[2 * i + 1]) for i, sql in enumerate(SLICED_READS)
                     if before[2 * i] != after[2 * i]]
            assert moved, change  # (the change is one a judgement stands on)
            assert all(slices for _, slices in moved), (change, moved)
    finally:
        eng.dispose()
        _run(admin, "DROP SCHEMA sl CASCADE", "DROP SCHEMA slx CASCADE", f"DROP SERVER {server} CASCADE",
             f"DROP ROLE {group}")
        admin.dispose()


@pytest.mark.parametrize("confirmed", ["by the snapshot", "beside commits"])
def test_a_changed_catalogue_costs_the_servers_log_a_line_or_two(pg, pg_url, monkeypatch, confirmed):
    # Each time what a read reaches has changed since its judgement, the
    # confirmation that finds it so fails: the server's log holds the
    # failure and its statement of one line, not the confirmation's lookups.
    log = server_log(pg_url)
    if log is None:
        pytest.skip("the test cluster's log is not where tools/pg-cluster puts it")
    if confirmed == "beside commits":
        monkeypatch.setattr(pgc, "_CALM", 1e9)
    app = "quorvel-changed-" + confirmed.replace(" ", "-")
    eng = connect(pg_url + "&application_name=" + app)
    _run(pg, "CREATE OR REPLACE VIEW shown AS SELECT 1 AS n, 'a'::text AS t")
    try:
        for _ in range(2):
            assert fetch_all(eng, "SELECT n FROM shown WHERE t = :t", {"t": "a"}) == [{"n": 1}]
        start = log.stat().st_size
        for i in range(6):
            _run(pg, f"CREATE OR REPLACE VIEW shown AS SELECT 1 AS n, 'a'::text AS t WHERE {i} >= 0")
            assert fetch_all(eng, "SELECT n FROM shown WHERE t = :t", {"t": "a"}) == [{"n": 1}]
        with other_session(pg_url) as conn:
            pids = [r[0] for r in conn.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s",
                                               (app,)).fetchall()]
    finally:
        eng.dispose()
        _run(pg, "DROP VIEW IF EXISTS shown")
    lines = logged(log, start, pids)
    assert pids and 0 < len(lines) <= 2 * 6, lines[:8]
