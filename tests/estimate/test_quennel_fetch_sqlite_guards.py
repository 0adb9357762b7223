"""fetch_all on SQLite beside the caller's own guards on the engine's
connections: query_only, an authorizer and a progress handler, set in a
connect listener or on the connection.

After every read (answered, refused, stopped by the time limit, interrupted,
failed or denied) each guard holds as after a plain SQLAlchemy read of the
same engine, on every kind of engine fetch_all reads; while the read runs,
the caller's authorizer applies as it does to a plain read.
"""
import sqlite3
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa

import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import refused as _refused  # noqa: E402

KINDS = ["memory, connect()", "file, connect()", "memory, StaticPool", "memory, SingletonThreadPool",
         "file, SingletonThreadPool", "file, QueuePool", "file, NullPool"]

# a read of some 400,000 steps of SQLite's program, and one that never ends
COUNTING = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 20000) SELECT count(*) FROM c"
ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"


def _engine(tmp_path, kind, name="db.sqlite"):
    memory = kind.startswith("memory")
    if kind.endswith("connect()"):
        return connect("sqlite://" if memory else f"sqlite:///{tmp_path / name}")
    pool = getattr(sa.pool, kind.split(", ")[1])
    return sa.create_engine("sqlite://" if memory else f"sqlite:///{tmp_path / name}", poolclass=pool,
                            connect_args={"check_same_thread": False})


def _hiding(action, arg1, arg2, database, source):
    """The caller's authorizer: t.secret reads as NULL, DELETE on t and the
    function hex() are denied."""
    if action == sqlite3.SQLITE_READ and (arg1, arg2) == ("t", "secret"):
        return sqlite3.SQLITE_IGNORE
    if action == sqlite3.SQLITE_DELETE and arg1 == "t":
        return sqlite3.SQLITE_DENY
    if action == sqlite3.SQLITE_FUNCTION and arg2 == "hex":
        return sqlite3.SQLITE_DENY
    return sqlite3.SQLITE_OK


def _strict(action, arg1, arg2, database, source):
    """A caller's authorizer that lets a statement only select, read and
    call functions."""
    allowed = (sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_FUNCTION)
    return sqlite3.SQLITE_OK if action in allowed else sqlite3.SQLITE_DENY


def _schema(raw):
    raw.execute("CREATE TABLE IF NOT EXISTS t (a INTEGER PRIMARY KEY, secret TEXT, s TEXT)")
    raw.execute("INSERT OR IGNORE INTO t VALUES (1, 's1', 'abc'), (2, 's2', 'xyz')")
    raw.execute("CREATE TABLE IF NOT EXISTS n (i INTEGER PRIMARY KEY)")
    raw.execute("INSERT OR IGNORE INTO n WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 300) "
                "SELECT x FROM c")
    raw.commit()


def _guarded(tmp_path, kind, way, authorizer=_hiding):
    """An engine of the kind whose connection carries the caller's guards,
    set in a connect listener or on the connection the pool hands out
    again; and the list the caller's progress handler counts its calls
    in."""
    eng = _engine(tmp_path, kind, f"{way}.sqlite")
    calls = []

    def counting():
        calls.append(None)
        return 0

    def set_up(raw, record=None):
        _schema(raw)
        raw.execute("PRAGMA query_only = ON")
        raw.set_authorizer(authorizer)
        raw.set_progress_handler(counting, 50)

    if way == "listener":
        sa.event.listen(eng, "connect", set_up)
    with eng.connect() as conn:  # (the database made)
        if way == "connection":
            set_up(conn.connection.dbapi_connection)
    return eng, calls


def _observe(eng, calls):
    """What the caller's own statements meet on the engine: each guard
    seen at work."""
    seen = {}
    with eng.connect() as conn:
        seen["secret"] = conn.exec_driver_sql("SELECT a, secret FROM t ORDER BY a").fetchall()
        for name, sql in [("delete", "DELETE FROM t WHERE a = 1"), ("insert", "INSERT INTO t VALUES (9, 'x', 'y')")]:
            try:
                conn.exec_driver_sql(sql)
                seen[name] = "done"
            except sa.exc.DBAPIError as e:
                seen[name] = str(e.orig)
            conn.rollback()
        before = len(calls)
        conn.exec_driver_sql(COUNTING).fetchall()
        seen["progress handler called"] = len(calls) > before
    return seen


GUARDS_HOLD = {"secret": [(1, None), (2, None)], "delete": "not authorized",
               "insert": "attempt to write a readonly database", "progress handler called": True}

# What the reads give: rows as a plain read gives them, or what is raised.
OUTCOMES = {
    "answered": "SELECT a, secret FROM t ORDER BY a",
    "refused": "SELECT s REGEXP 'a(?=b)' AS m FROM t",
    "stopped by the time limit": ENDLESS,
    "interrupted": ENDLESS.replace("FROM c)", "FROM c WHERE x < 50000000)"),
    "failed": "SELECT a FROM no_such_table",
    "denied by the caller": "SELECT hex(a) AS h FROM t",
}


def _plain(eng, sql):
    """What a plain SQLAlchemy read of sql gives on eng: its rows as dicts,
    or the class of the error and the driver's words."""
    try:
        with eng.connect() as conn:
            return [dict(row) for row in conn.exec_driver_sql(sql).mappings()]
    except sa.exc.DBAPIError as e:
        return type(e).__name__, str(e.orig)


def _read(eng, sql):
    try:
        return fetch_all(eng, sql, {})
    except sa.exc.DBAPIError as e:
        return type(e).__name__, str(e.orig)


@pytest.mark.parametrize("outcome", list(OUTCOMES))
@pytest.mark.parametrize("kind,way", [(kind, way) for kind in KINDS for way in ("listener", "connection")
                                      if not (way == "connection" and kind.endswith("NullPool"))])
def test_the_callers_guards_hold_after_every_read_as_after_a_plain_one(tmp_path, monkeypatch,
                                                                       keyboard_interrupt_after, kind, way,
                                                                       outcome):
    # After any read, query_only was off (the caller's INSERT was written),
    # the caller's authorizer and progress handler were gone (its DELETE
    # ran, its hidden column was read, its handler never called again), on
    # file engines, and on memory engines of connect(), StaticPool and
    # SingletonThreadPool; during the read the caller's authorizer did not
    # apply: SELECT secret gave 's1' where plain SQLAlchemy gives NULL, and
    # hex(), which it denies, ran.
    sql = OUTCOMES[outcome]
    plain, calls_plain = _guarded(tmp_path / "plain", kind, way) if (tmp_path / "plain").mkdir() is None else None
    eng, calls = _guarded(tmp_path, kind, way)
    try:
        if outcome in ("answered", "failed", "denied by the caller"):
            # while it reads, the caller's authorizer applies as to a plain read
            assert _read(eng, sql) == _plain(plain, sql)
        elif outcome == "refused":
            _refused(eng, sql, match="lookahead")
        elif outcome == "stopped by the time limit":
            monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.2)
            _refused(eng, sql, match="time limit")
        else:
            # Ctrl-C: where the read holds the progress handler, it stops at
            # once; where the handler is the caller's alone, it comes there,
            # and the driver reports the interruption as for a plain read
            with pytest.raises((KeyboardInterrupt, sa.exc.OperationalError)) as err:
                with keyboard_interrupt_after(0.05):
                    fetch_all(eng, sql, {})
            assert err.type is KeyboardInterrupt or "interrupted" in str(err.value)
        seen = _observe(eng, calls)
        assert seen == _observe(plain, calls_plain) == GUARDS_HOLD
        # and the next read still reads under them
        assert fetch_all(eng, "SELECT a, secret FROM t ORDER BY a", {}) == [{"a": 1, "secret": None},
                                                                           {"a": 2, "secret": None}]
    finally:
        eng.dispose()
        plain.dispose()


STRICT_READS = ["SELECT a, s FROM t ORDER BY a", "SELECT count(*) AS n FROM t WHERE s LIKE 'a%'",
                "SELECT upper(s) AS u FROM t WHERE s REGEXP '^a' ORDER BY a", "SELECT * FROM no_such_table",
                "PRAGMA table_info(t)", "SELECT name FROM pragma_table_info('t')"]


@pytest.mark.parametrize("kind", KINDS)
def test_a_strict_authorizer_of_the_callers_answers_as_for_a_plain_read(tmp_path, monkeypatch, kind):
    # With an authorizer that lets a statement only select, read and call
    # functions, every read failed with a raw sqlite3.DatabaseError "not
    # authorized": the read's own PRAGMA query_only was denied.
    plain = _engine(tmp_path / "plain", kind) if (tmp_path / "plain").mkdir() is None else None
    eng = _engine(tmp_path, kind)
    for each in (plain, eng):
        sa.event.listen(each, "connect", lambda raw, record: (_schema(raw), raw.set_authorizer(_strict)))
        each.connect().close()
    try:
        for sql in STRICT_READS:
            assert _read(eng, sql) == _plain(plain, sql), sql
        # (a read of some 8e9 rows, with no recursion, which this authorizer denies)
        monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.2)
        _refused(eng, "SELECT count(*) AS k FROM n a, n b, n c, n d", match="time limit")
        with eng.connect() as conn:
            with pytest.raises(sa.exc.DatabaseError, match="not authorized"):
                conn.exec_driver_sql("CREATE TABLE u (b INTEGER)")
    finally:
        eng.dispose()
        plain.dispose()


@pytest.mark.parametrize("kind", ["memory, connect()", "file, QueuePool"])
@pytest.mark.parametrize("steps", [7, 100_000])
def test_the_callers_progress_handler_is_called_and_stops_the_read_as_in_a_plain_read(tmp_path, kind, steps):
    # The read set a progress handler of its own in place of the caller's:
    # the caller's was never called during a read, and a caller whose
    # handler stops long statements (a non-zero answer) had its limit
    # ignored, and then no handler at all.
    stop = []
    counted = {}
    for name in ("plain", "read"):
        (tmp_path / name).mkdir()
        eng = _engine(tmp_path / name, kind)
        calls = []

        def handler(calls=calls):
            calls.append(None)
            return bool(stop)

        sa.event.listen(eng, "connect", lambda raw, record, handler=handler: raw.set_progress_handler(handler, steps))
        eng.connect().close()
        try:
            if name == "plain":
                got = _plain(eng, COUNTING.replace("SELECT count(*)", "SELECT count(*) AS n"))
            else:
                got = fetch_all(eng, COUNTING.replace("SELECT count(*)", "SELECT count(*) AS n"), {})
            assert got == [{"n": 20000}]
            counted[name] = len(calls)
            stop.append(True)
            # a non-zero answer stops the read as it stops a plain one
            assert (_read(eng, ENDLESS) if name == "read" else _plain(eng, ENDLESS)) == (
                "OperationalError", "interrupted")
            stop.clear()
        finally:
            eng.dispose()
    # about as often as SQLite calls it in a plain read
    assert counted["plain"] > 0
    assert 0.5 < counted["read"] / counted["plain"] < 2, counted


# Statements refused by their text on every kind of engine, and the
# connection's settings they would change (SQLite sets a PRAGMA's flag
# while it prepares it, EXPLAIN or not): where the read sets no authorizer
# of its own, the text is all that stops them.
SETTINGS = "SELECT * FROM pragma_query_only, pragma_foreign_keys, pragma_writable_schema, pragma_trusted_schema"
REFUSED_BY_TEXT = [
    ("PRAGMA query_only = OFF", "set PRAGMA query_only"),
    ("EXPLAIN PRAGMA foreign_keys = ON", "set PRAGMA foreign_keys"),
    ("EXPLAIN QUERY PLAN PRAGMA main.writable_schema = 1", "set PRAGMA writable_schema"),
    ('PRAGMA "Trusted_Schema" = 0', "set PRAGMA trusted_schema"),
    ("PRAGMA 'foreign_keys' = 1", "a PRAGMA named by a string"),
    ("PRAGMA wal_checkpoint", "run PRAGMA wal_checkpoint"),
    ("SELECT * FROM pragma_optimize", "run PRAGMA optimize"),
    ("SELECT fts3_tokenizer('simple') AS a", "call fts3_tokenizer()"),
    ('SELECT "LOAD_EXTENSION"(\'x\') AS a', "call load_extension()"),
]


@pytest.mark.parametrize("kind", ["memory, connect()", "memory, StaticPool", "file, QueuePool"])
def test_statements_that_would_act_are_refused_by_their_text_on_every_engine(tmp_path, kind):
    eng = _engine(tmp_path, kind)
    try:
        with eng.connect() as conn:
            _schema(conn.connection.dbapi_connection)
            settings = conn.exec_driver_sql(SETTINGS).fetchall()
        for sql, action in REFUSED_BY_TEXT:
            assert action in _refused(eng, sql), sql
        # reading settings and the schema goes on
        assert fetch_all(eng, "PRAGMA table_info(t)", {})[0]["name"] == "a"
        assert fetch_all(eng, "SELECT name FROM pragma_table_info('t') ORDER BY cid", {})[0] == {"name": "a"}
        with eng.connect() as conn:
            assert conn.exec_driver_sql(SETTINGS).fetchall() == settings
    finally:
        eng.dispose()


@pytest.mark.parametrize("kind", ["file, QueuePool", "file, NullPool"])
def test_virtual_tables_on_an_engine_of_create_engine(tmp_path, kind):
    # Where the read sets no authorizer, its query_only stops what a
    # virtual table's own function would write (full text's optimize()),
    # and reading them changes nothing in the file.
    path = tmp_path / "db.sqlite"
    made = sqlite3.connect(path)
    made.execute("CREATE VIRTUAL TABLE v USING fts4(body)")
    made.execute("CREATE VIRTUAL TABLE r USING rtree(id, x0, x1)")
    for i in range(3):  # three segments, which optimize() would merge
        made.execute("INSERT INTO v VALUES (?)", (f"bearing seized {i}",))
        made.commit()
    made.execute("INSERT INTO r VALUES (1, 0, 1)")
    made.commit()
    made.close()
    before = path.read_bytes()
    eng = _engine(tmp_path, kind)
    try:
        assert fetch_all(eng, "SELECT count(*) AS n FROM v WHERE v MATCH 'bearing'", {}) == [{"n": 3}]
        assert fetch_all(eng, "SELECT id FROM r WHERE x1 > 0.5", {}) == [{"id": 1}]
        assert _refused(eng, "SELECT optimize(v) AS o FROM v LIMIT 1") == (
            "fetch_all only reads; the statement would change the database.")
    finally:
        eng.dispose()
    assert path.read_bytes() == before


@pytest.mark.parametrize("where", ["main", "temp", "attached"])
def test_a_view_made_after_a_read_reaches_the_readers_regexp_on_an_engine_of_create_engine(tmp_path, where):
    # Where the read sets no authorizer, whether a view may call REGEXP is
    # looked up in the schema, and kept while the databases' schemas stand:
    # a view made (or a database attached) after a read is seen by the next.
    eng = _engine(tmp_path, "memory, StaticPool")
    try:
        with eng.begin() as conn:
            _schema(conn.connection.dbapi_connection)
        assert fetch_all(eng, "SELECT count(*) AS n FROM t", {}) == [{"n": 2}]
        with eng.begin() as conn:
            if where == "attached":
                conn.exec_driver_sql(f"ATTACH DATABASE '{tmp_path / 'aux.sqlite'}' AS aux")
            prefix = {"main": "", "temp": "TEMP ", "attached": ""}[where]
            name = "aux.v" if where == "attached" else "v"
            table = "aux.u" if where == "attached" else "t"
            if where == "attached":
                conn.exec_driver_sql("CREATE TABLE aux.u (s TEXT)")
                conn.exec_driver_sql("INSERT INTO aux.u VALUES ('abc')")
            conn.exec_driver_sql(f"CREATE {prefix}VIEW {name} AS SELECT s REGEXP 'a(?=b)' AS m FROM {table}")
        _refused(eng, f"SELECT m FROM {name}", match="lookahead")
        # the connection's own REGEXP (SQLAlchemy's re.search) is back
        with eng.connect() as conn:
            assert conn.exec_driver_sql(f"SELECT m FROM {name}").fetchall()[0] == (1,)
    finally:
        eng.dispose()
