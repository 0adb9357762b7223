"""The reader on PostgreSQL is no worse a neighbour than a plain read of the
same query: it takes no lock of its own (only those the server takes for
the query, in the server's order), so it neither holds the partitions a
plain read never touches nor aborts another session's migration by
deadlock; and an error the server gives for the query ends the read at
once, in the server's words, with no more than a few lines in the server's
log.

Each case is read both ways, by fetch_all and by a plain SQLAlchemy read of
the same query on an engine of the same role, and the two must agree.
"""
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa

import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import fresh_engine, logged, other_session, plain_read, server_log, while_waiting  # noqa: E402
from reader_db import run_statements as _run  # noqa: E402

PARTITIONS = 200


@pytest.fixture(scope="module")
def neighbours(pg_url):
    """A schema holding a table of many partitions behind a view, two small
    tables (a made before b, so its oid is the smaller) and a view of a; a
    role that is no superuser and may read them; the admin engine, the
    role's URL (with an application name of its own) and the role's name;
    all dropped after."""
    admin = fresh_engine(pg_url)
    role = "nb_" + sa.make_url(pg_url).database[-24:]
    _run(admin, f'DROP ROLE IF EXISTS "{role}"', f'CREATE ROLE "{role}" LOGIN', "DROP SCHEMA IF EXISTS nb CASCADE",
         "CREATE SCHEMA nb",
         "CREATE TABLE nb.parted (k int, v text) PARTITION BY RANGE (k)",
         f"DO $$ BEGIN FOR i IN 0..{PARTITIONS - 1} LOOP EXECUTE format("
         "'CREATE TABLE nb.parted_%%s PARTITION OF nb.parted FOR VALUES FROM (%%s) TO (%%s)', i, i, i + 1); "
         "END LOOP; END $$",
         f"INSERT INTO nb.parted SELECT mod(g, {PARTITIONS}), 'v' || g FROM generate_series(1, {4 * PARTITIONS}) AS g",
         "CREATE VIEW nb.parts AS SELECT k, v FROM nb.parted",
         "CREATE TABLE nb.a (id int)", "CREATE TABLE nb.b (id int)",
         "INSERT INTO nb.a SELECT generate_series(1, 5)", "INSERT INTO nb.b SELECT generate_series(3, 8)",
         "CREATE VIEW nb.v AS SELECT id FROM nb.a",
         f'GRANT USAGE ON SCHEMA nb TO "{role}"', f'GRANT SELECT ON ALL TABLES IN SCHEMA nb TO "{role}"',
         f'ALTER ROLE "{role}" SET search_path = nb, public')
    url = sa.make_url(pg_url).set(username=role).update_query_dict({"application_name": "quorvel-neighbour"})
    try:
        yield admin, url.render_as_string(hide_password=False), role
    finally:
        _run(admin, "DROP SCHEMA nb CASCADE", f'DROP OWNED BY "{role}"', f'DROP ROLE "{role}"')
        admin.dispose()


@pytest.fixture
def engines(neighbours):
    """The reader's engine and a plain engine, both of the role."""
    _, url, _ = neighbours
    reader, plain = connect(url), sa.create_engine(url)
    yield reader, plain
    reader.dispose()
    plain.dispose()


def _read(eng, sql, params=None):
    """The rows of fetch_all, or the error it raised (its class and first
    line, the server's words where it is the server's)."""
    try:
        return fetch_all(eng, sql, params or {})
    except sa.exc.DBAPIError as e:
        return type(e).__name__, str(e.orig).splitlines()[0]
    except ValueError as e:
        return "ValueError", str(e)


# The relation locks the session holds while its query runs, asked by the
# query itself.
HELD = ("SELECT (SELECT array_agg(l.relation::regclass::text ORDER BY l.relation::regclass::text) FROM pg_locks AS l "
        "WHERE l.pid = pg_backend_pid() AND l.locktype = 'relation') AS held, {what}")


@pytest.mark.parametrize("what", [
    "count(*) AS n FROM parts WHERE k = 5",
    "count(*) AS n FROM parted WHERE k = :k",
    "count(*) AS n FROM b JOIN a ON a.id = b.id",
    "count(*) AS n FROM v",
])
def test_a_read_holds_the_locks_a_plain_read_holds(engines, what):
    # A view over a table of many partitions, read for one partition: a
    # plain read locks the view, the table and the one partition pruned to
    # (and their indexes), no other; the reader's read holds exactly those
    # while its query runs, not every partition (nor the catalogue's tables
    # its confirmations read).
    reader, plain = engines
    sql = HELD.format(what=what)
    expected = plain_read(plain, sql, {"k": 5})
    assert isinstance(expected, list) and expected[0]["n"] > 0, expected
    for _ in range(2):  # judged, then confirmed
        assert _read(reader, sql, {"k": 5}) == expected


# Migrations that another session runs while a read of what they change
# arrives: (what the migration does before the read arrives, what it does
# once the read waits, the read). A plain read waits for the migration's
# lock, holding nothing the migration needs next, so the migration commits;
# the migration's deadlock check runs at once (deadlock_timeout 10 ms), so
# that a read holding a lock in its way would make the server abort it.
MIGRATIONS = {
    "a view made again around a change of its table": (
        ["DROP VIEW nb.v"],
        ["ALTER TABLE nb.a ADD COLUMN extra int", "CREATE VIEW nb.v AS SELECT id, extra FROM nb.a",
         'GRANT SELECT ON nb.v TO "{role}"'],
        "SELECT * FROM v ORDER BY id"),
    "two tables locked in turn": (
        ["LOCK TABLE nb.b IN ACCESS EXCLUSIVE MODE"], ["LOCK TABLE nb.a IN ACCESS EXCLUSIVE MODE"],
        "SELECT count(*) AS n FROM b JOIN a ON a.id = b.id"),
}


@pytest.mark.parametrize("case", MIGRATIONS)
def test_a_migration_commits_beside_a_read_that_waits_for_it(neighbours, engines, pg_url, case):
    admin, _, role = neighbours
    reader, plain = engines
    before, after, sql = MIGRATIONS[case]
    _run(admin, "DROP VIEW IF EXISTS nb.v", "ALTER TABLE nb.a DROP COLUMN IF EXISTS extra",
         "CREATE VIEW nb.v AS SELECT id FROM nb.a", f'GRANT SELECT ON nb.v TO "{role}"')
    assert isinstance(_read(reader, sql), list)  # judged before the migration
    outcome = while_waiting(pg_url, role, lambda: _read(reader, sql),
                            ["SET LOCAL deadlock_timeout = '10ms'", *before], then=[s.format(role=role) for s in after])
    assert outcome == {"rows": plain_read(plain, sql)}, outcome


def test_a_read_does_not_wait_for_a_partition_it_does_not_touch(neighbours, pg_url):
    # Maintenance holds one partition; a read pruned to another answers at
    # once, as a plain read does (both under a lock timeout, so that a read
    # that waited would end in the server's error).
    _, url, _ = neighbours
    url = url + "&options=-c%20lock_timeout%3D2s"
    reader, plain = connect(url), sa.create_engine(url)
    sql = "SELECT count(*) AS n FROM parts WHERE k = 5"
    try:
        expected = plain_read(plain, sql)
        assert expected == [{"n": 4}], expected
        with other_session(pg_url) as maintenance:
            maintenance.execute("BEGIN")
            maintenance.execute("LOCK TABLE nb.parted_7 IN ACCESS EXCLUSIVE MODE")
            assert plain_read(plain, sql) == expected
            for _ in range(2):
                assert _read(reader, sql) == expected
            maintenance.execute("ROLLBACK")
    finally:
        reader.dispose()
        plain.dispose()


# Privileges that plain reads of the role serve, or refuse with the server's
# error, and a relation that does not exist: (what the database holds, the
# read).
PRIVILEGES = {
    "a view whose owner may not read its table": (
        ['CREATE ROLE "{role}_o"', 'GRANT USAGE ON SCHEMA nb TO "{role}_o"',
         "CREATE VIEW nb.owned AS SELECT id FROM nb.a", 'ALTER VIEW nb.owned OWNER TO "{role}_o"',
         'GRANT SELECT ON nb.owned TO "{role}"'],
        "SELECT id FROM owned ORDER BY id"),
    "a column's SELECT beside the table's INSERT": (
        ["CREATE TABLE nb.cols (id int, secret text)", "INSERT INTO nb.cols VALUES (1, 's')",
         'GRANT SELECT (id) ON nb.cols TO "{role}"', 'GRANT INSERT ON nb.cols TO "{role}"'],
        "SELECT id FROM cols"),
    "a column's SELECT beside the table's UPDATE": (
        ["CREATE TABLE nb.cols (id int, secret text)", "INSERT INTO nb.cols VALUES (1, 's')",
         'GRANT SELECT (id) ON nb.cols TO "{role}"', 'GRANT UPDATE ON nb.cols TO "{role}"'],
        "SELECT id FROM cols"),
    "a security invoker view over a column's SELECT": (
        ["CREATE TABLE nb.cols (id int, secret text)", "INSERT INTO nb.cols VALUES (1, 's')",
         "CREATE VIEW nb.invoked WITH (security_invoker) AS SELECT id FROM nb.cols",
         'GRANT SELECT (id) ON nb.cols TO "{role}"', 'GRANT SELECT ON nb.invoked TO "{role}"'],
        "SELECT id FROM invoked"),
    "a view over a table in a schema the role may not use": (
        ["CREATE SCHEMA nb_hidden", "CREATE TABLE nb_hidden.t (id int)", "INSERT INTO nb_hidden.t VALUES (1)",
         "CREATE VIEW nb.shown AS SELECT id FROM nb_hidden.t", 'GRANT SELECT ON nb.shown, nb_hidden.t TO "{role}"'],
        "SELECT id FROM shown"),
    "a table in a schema the role may not use": (
        ["CREATE SCHEMA nb_hidden", "CREATE TABLE nb_hidden.t (id int)", "INSERT INTO nb_hidden.t VALUES (1)",
         'GRANT SELECT ON nb_hidden.t TO "{role}"'],
        "SELECT id FROM nb_hidden.t"),
    "a column the role may not read": (
        ["CREATE TABLE nb.cols (id int, secret text)", 'GRANT SELECT (id) ON nb.cols TO "{role}"'],
        "SELECT secret FROM cols"),
    "a relation that does not exist": ([], "SELECT id FROM nowhere"),
}


@pytest.mark.parametrize("case", PRIVILEGES)
def test_the_servers_privileges_answer_as_for_a_plain_read(neighbours, engines, pg_url, monkeypatch, case):
    # The read answers as the plain read does: the same rows, or the same
    # error in the server's words, at once; and the server's log holds no
    # more than a few lines of the read's session (one error, with its
    # statement, where the server refuses it). (A read that took such an
    # error for a changed catalogue and judged again would end at its time
    # limit, here 5 s, after thousands of lines.)
    admin, _, role = neighbours
    reader, plain = engines
    made, sql = PRIVILEGES[case]
    log = server_log(pg_url)
    _run(admin, *[s.format(role=role) for s in made])
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 5.0)
    try:
        expected = plain_read(plain, sql)
        start = log.stat().st_size if log else 0
        assert _read(reader, sql) == expected
        if log:
            with other_session(pg_url) as watch:
                pids = [r[0] for r in watch.execute("SELECT pid FROM pg_stat_activity WHERE application_name = %s "
                                                    "AND usename = %s", ("quorvel-neighbour", role)).fetchall()]
            lines = logged(log, start, pids)
            assert len(lines) <= (2 if isinstance(expected, tuple) else 0), lines[:6]
    finally:
        reader.dispose()
        _run(admin, "DROP VIEW IF EXISTS nb.owned, nb.invoked, nb.shown", "DROP TABLE IF EXISTS nb.cols",
             "DROP SCHEMA IF EXISTS nb_hidden CASCADE")
        if "owner" in case:
            _run(admin, f'DROP OWNED BY "{role}_o"', f'DROP ROLE "{role}_o"')
