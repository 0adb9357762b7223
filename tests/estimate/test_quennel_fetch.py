"""The database layer's fetch_all: one query that only reads, on SQLite and on
the PostgreSQL cluster (whose superuser role shows the worst case: every
function with an effect is allowed to it).

A text is read as the server reads it before anything is sent; what is not
one query is refused there, so the server never runs it. Each read runs
within STATEMENT_TIMEOUT, and on SQLite answers Ctrl-C.
"""
import os
import re
import shutil
import tempfile
import time
from pathlib import Path

import pytest

import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

SCHEMA = (Path(__file__).with_name("cmms_schema.sql")).read_text(encoding="utf-8")


def _sqlite():
    eng = connect()
    with eng.begin() as conn:
        for statement in SCHEMA.split(";"):
            if statement.strip():
                conn.exec_driver_sql(statement)
        conn.exec_driver_sql("INSERT INTO asset (id, tenant_id, tag, asset_class, level) "
                             "VALUES (1, 1, 'P-1', 'pump', 'Equipment')")
    return eng


@pytest.fixture
def pg(pg_url):
    pytest.importorskip("psycopg")
    eng = connect(pg_url)
    with eng.begin() as conn:
        conn.exec_driver_sql("DELETE FROM failure_event")
        conn.exec_driver_sql("DELETE FROM work_order")
        conn.exec_driver_sql("DELETE FROM asset")
        conn.exec_driver_sql("INSERT INTO asset (id, tenant_id, tag, asset_class, level) "
                             "VALUES (1, 1, 'P-1', 'pump', 'Equipment')")
    yield eng
    eng.dispose()


@pytest.fixture(params=["sqlite", "postgresql"])
def eng(request):
    if request.param == "sqlite":
        e = _sqlite()
        yield e
        e.dispose()
    else:
        yield request.getfixturevalue("pg")


def _refused(eng, sql, params=None, match=None):
    with pytest.raises(ValueError) as err:
        fetch_all(eng, sql, params or {})
    text = str(err.value)
    assert text.startswith("fetch_all "), text  # the reader's words, not the driver's
    if match:
        assert re.search(match, text), text
    return text


@pytest.fixture
def server_dir():
    """A folder the PostgreSQL server (the postgres account) may write into."""
    folder = tempfile.mkdtemp(prefix="quorvel-fetch.")
    os.chmod(folder, 0o777)
    yield Path(folder)
    shutil.rmtree(folder, ignore_errors=True)


# ---- what is one query, read as the server reads it ----

@pytest.mark.parametrize("sql,rows", [
    ("SELECT ';' AS s -- ; DELETE\n", [{"s": ";"}]),
    ("SELECT 1 AS s;", [{"s": 1}]),
    ("SELECT 1 AS s ; \n -- the end\n", [{"s": 1}]),
    ("/* DELETE FROM asset; */ SELECT 'it''s' AS s", [{"s": "it's"}]),
    ('SELECT 2 AS "update; delete"', [{"update; delete": 2}]),
    ("VALUES (1)", [{"column1": 1}]),
    ("WITH x AS (SELECT 1 AS s) SELECT s FROM x", [{"s": 1}]),
])
def test_one_query_whatever_its_strings_and_comments_hold(eng, sql, rows):
    assert fetch_all(eng, sql, {}) == rows


@pytest.mark.parametrize("sql", [
    "SELECT 1; SELECT 2",
    "SELECT 1;; SELECT 2",
    "SELECT 'a' ; DELETE FROM failure_event",
    "; SELECT 1",
])
def test_several_statements_are_refused_before_any_runs(eng, sql):
    _refused(eng, sql, match="one statement")


@pytest.mark.parametrize("sql", ["", "   ", "-- nothing\n", "/* nothing */"])
def test_a_text_without_a_statement_is_refused(eng, sql):
    _refused(eng, sql, match="no statement")


@pytest.mark.parametrize("sql", ["SELECT 'open", 'SELECT "open', "SELECT 1 /* open"])
def test_a_string_name_or_comment_left_open_is_refused(pg, sql):
    _refused(pg, sql, match="left open")


@pytest.mark.parametrize("sql,value", [
    # E'' strings read backslash escapes: the quote after a backslash does
    # not end the string, the one after two does
    ("SELECT E'\\'; SELECT pg_terminate_backend(pg_backend_pid()) --' AS s",
     "'; SELECT pg_terminate_backend(pg_backend_pid()) --"),
    ("SELECT E'\\\\'; SELECT pg_terminate_backend(pg_backend_pid()) --'", None),
    # a plain string reads none (standard_conforming_strings is set for the read)
    ("SELECT 'a\\'; SELECT pg_terminate_backend(pg_backend_pid()) --'", None),
    ("SELECT 'a\\' AS s", "a\\"),
    # dollar quotes, and comments that nest on PostgreSQL
    ("SELECT $q$ ' ; $q$ AS s", " ' ; "),
    ("SELECT $q$ ' $q$; SELECT pg_terminate_backend(pg_backend_pid()) -- '", None),
    ("/* /* */ SELECT 1; */ SELECT 'x' AS s", "x"),
    ("/* /* */ SELECT 1; */ */ SELECT pg_terminate_backend(pg_backend_pid())", None),
    # a parameter SQLAlchemy writes into a dollar quote closes it on the server
    ("SELECT $$ $:x$, pg_terminate_backend(pg_backend_pid()), $:y$ $$", None),
])
def test_postgresql_strings_and_comments_are_read_as_the_server_reads_them(pg, sql, value):
    # the sessions on this database (other test processes may use others)
    sessions = "SELECT count(*) AS n FROM pg_stat_activity WHERE datname = current_database()"
    before = fetch_all(pg, sessions, {})
    if value is None:
        _refused(pg, sql, {"x": 1, "y": 2})
    else:
        assert fetch_all(pg, sql, {}) == [{"s": value}]
    assert fetch_all(pg, sessions, {}) == before


# ---- statements that are no query, and queries that act ----

@pytest.mark.parametrize("sql,action", [
    ("WITH x AS (DELETE FROM asset RETURNING id) SELECT id FROM x", "change the database"),
    ("WITH x AS (UPDATE asset SET tag = 'X' RETURNING id) SELECT id FROM x", "change the database"),
    ("SELECT * INTO asset_copy FROM asset", "SELECT ... INTO"),
    ("SELECT * FROM asset FOR UPDATE", "change the database"),
    ("SELECT * FROM asset FOR SHARE", "FOR SHARE"),
    ("SELECT * FROM asset FOR KEY SHARE", "FOR SHARE"),
    ("BEGIN IMMEDIATE", "transaction"),
    ("BEGIN EXCLUSIVE", "transaction"),
    ("COMMIT", "transaction"),
    ("VACUUM", "VACUUM"),
    ("CHECKPOINT", "checkpoint"),
    ("DISCARD ALL", "DISCARD"),
    ("SET search_path = public", "setting"),
])
def test_statements_that_change_or_act_are_refused_with_their_reason(eng, sql, action):
    _refused(eng, sql, match=re.escape(action))
    assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]


def test_copy_runs_no_program_and_writes_no_file(pg, server_dir):
    marker, copy = server_dir / "marker", server_dir / "asset.csv"
    _refused(pg, f"COPY (SELECT 1) TO PROGRAM 'touch {marker}'", match="COPY")
    _refused(pg, f"COPY asset TO '{copy}'", match="COPY")
    assert not marker.exists() and not copy.exists()


def _other_session(pg_url):
    import psycopg

    url = pg_url.replace("postgresql+psycopg://", "postgresql://")
    return psycopg.connect(url, autocommit=True)


@pytest.mark.parametrize("sql", [
    "SELECT pg_terminate_backend(:pid)",
    "SELECT pg_catalog.pg_cancel_backend(:pid) AS x",
    'SELECT "pg_terminate_backend"(:pid)',
    "SELECT * FROM asset WHERE pg_terminate_backend(:pid)",
])
def test_other_sessions_are_not_ended(pg, pg_url, sql):
    with _other_session(pg_url) as other:
        pid = other.execute("SELECT pg_backend_pid()").fetchone()[0]
        _refused(pg, sql, {"pid": pid}, match="acts outside the transaction")
        assert other.execute("SELECT 1").fetchone() == (1,)


def _advisory_locks(pg_url):
    """Advisory locks held on this database (other test processes may hold
    some on others)."""
    with _other_session(pg_url) as other:
        return other.execute("SELECT count(*) FROM pg_locks WHERE locktype = 'advisory' AND database = "
                             "(SELECT oid FROM pg_database WHERE datname = current_database())").fetchone()[0]


def test_no_advisory_lock_outlives_a_read(pg, pg_url):
    for sql in ("SELECT pg_advisory_lock(4242)", "SELECT pg_try_advisory_lock_shared(4242)"):
        _refused(pg, sql, match="acts outside the transaction")
    # a function of the database's own that the checks cannot know: its lock
    # is released before the connection returns to the pool
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE OR REPLACE FUNCTION grab_lock() RETURNS int LANGUAGE sql "
                             "AS 'SELECT 1 FROM (SELECT pg_advisory_lock(4242)) AS taken'")
    try:
        assert fetch_all(pg, "SELECT grab_lock() AS g", {}) == [{"g": 1}]
        assert _advisory_locks(pg_url) == 0
        # also after a read that failed once the lock was taken
        with pytest.raises(Exception):
            fetch_all(pg, "SELECT grab_lock() / 0 AS g", {})
        assert _advisory_locks(pg_url) == 0
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP FUNCTION grab_lock()")


def test_server_files_settings_and_large_objects_are_not_touched(pg):
    count = "SELECT count(*) AS n FROM pg_largeobject_metadata"
    before = fetch_all(pg, count, {})
    for sql in ["SELECT pg_reload_conf()", "SELECT pg_read_file('PG_VERSION')",
                "SELECT pg_read_binary_file('PG_VERSION')", "SELECT * FROM pg_ls_dir('.')",
                "SELECT (pg_stat_file('PG_VERSION')).size", "SELECT * FROM pg_ls_waldir()",
                "SELECT * FROM pg_file_settings", "SELECT * FROM pg_catalog.pg_hba_file_rules",
                "SELECT * FROM pg_show_all_file_settings()", "SELECT pg_log_standby_snapshot()",
                "SELECT pg_clear_relation_stats('public', 'asset')",
                "SELECT lo_import('PG_VERSION')", "SELECT set_config('transaction_read_only', 'off', true)",
                "SELECT set_config('work_mem', '1GB', false)", "SELECT nextval('seq')",
                "SELECT query_to_xml('SELECT pg_reload_conf()', true, true, '')"]:
        _refused(pg, sql, match="acts outside the transaction")
    assert fetch_all(pg, count, {}) == before


def test_only_a_query_is_sent_to_postgresql(pg):
    _refused(pg, "EXPLAIN ANALYZE SELECT 1", match="EXPLAIN")
    _refused(pg, "SHOW work_mem", match="begins with SHOW")
    assert fetch_all(pg, "TABLE asset", {})[0]["tag"] == "P-1"
    assert fetch_all(pg, "(SELECT 1 AS a) UNION ALL (SELECT 2)", {}) == [{"a": 1}, {"a": 2}]


# ---- names and strings written with escapes ----
#
# Each spelling below names the function on the server (EXPLAIN VERBOSE,
# which plans the query without running it, shows the name the server
# resolved) and is refused before anything is sent.

def _resolved(pg_url, sql):
    """The plan of a query as the server reads it (the query is not run)."""
    with _other_session(pg_url) as other:
        return "\n".join(row[0] for row in other.execute(f"EXPLAIN VERBOSE {sql}").fetchall())


def _refused_unsent(eng, sql, monkeypatch, match=None):
    def no_connection():
        raise AssertionError("fetch_all connected to the server")

    with monkeypatch.context() as patch:
        patch.setattr(eng, "connect", no_connection)
        return _refused(eng, sql, match=match)


CALLS = {
    "pg_read_file": "('PG_VERSION')",
    "pg_read_binary_file": "('PG_VERSION')",
    "pg_ls_dir": "('.')",
    "pg_stat_file": "('PG_VERSION')",
    "pg_terminate_backend": "(pg_backend_pid())",
    "lo_export": "(0, 'written')",
    "pg_switch_wal": "()",
    "pg_reload_conf": "()",
}
SPELLINGS = {
    "upper case": lambda f: f.upper(),
    "quoted": lambda f: f'"{f}"',
    "schema": lambda f: f"PG_Catalog.{f}",
    "quoted pieces": lambda f: f'"pg_catalog"."{f}"',
    "U& four digits": lambda f: f'U&"{f[:-1]}\\{ord(f[-1]):04x}"',
    "U& six digits": lambda f: f'u&"\\+{ord(f[0]):06X}{f[1:]}"',
    "U& UESCAPE": lambda f: f"U&\"{f[:-1]}!{ord(f[-1]):04x}\" UESCAPE '!'",
    "U& UESCAPE after a comment": lambda f: f"U&\"{f[:-1]}!{ord(f[-1]):04x}\" /* ! */ -- !\n UESCAPE '!'",
    "U& without escapes": lambda f: f'U&"{f}"',
    "U& every letter": lambda f: 'U&"' + "".join(f"\\{ord(c):04X}" for c in f) + '"',
    "U& schema, quoted name": lambda f: f'U&"pg_catalo\\0067"."{f}"',
    "quoted schema, U& name": lambda f: f'"pg_catalog".U&"{f[:3]}\\{ord(f[3]):04x}{f[4:]}"',
}


@pytest.mark.parametrize("spelling", SPELLINGS)
@pytest.mark.parametrize("function", CALLS)
def test_every_spelling_of_a_function_with_effects_is_refused_unsent(pg, pg_url, monkeypatch, function, spelling):
    sql = f"SELECT {SPELLINGS[spelling](function)}{CALLS[function]} AS x"
    assert f"{function}(" in _resolved(pg_url, sql)
    _refused_unsent(pg, sql, monkeypatch, match="Unicode escapes" if "U&" in spelling else function)


@pytest.mark.parametrize("sql", [
    r"""SELECT U&"pg_read_fil\0065"('postgresql.conf') AS x""",
    'SELECT U&"pg_read_fil\0065"(\'postgresql.conf\') AS x',  # as a plain Python literal: \006 is one character
])
def test_the_reported_file_read_is_refused(pg, monkeypatch, sql):
    text = _refused_unsent(pg, sql, monkeypatch)
    assert text == db._ESCAPED_NAME
    assert 'U&"' in text and "double quotes" in text


def test_escaped_names_end_no_session_and_write_no_file(pg, pg_url, server_dir):
    written = server_dir / "object"
    with _other_session(pg_url) as other:
        pid = other.execute("SELECT pg_backend_pid()").fetchone()[0]
        oid = other.execute("SELECT lo_from_bytea(0, 'secret')").fetchone()[0]
        try:
            for sql in [r'SELECT U&"pg_terminate_backen\0064"(:pid) AS x',
                        r"""SELECT U&"pg_terminate_backen!0064" UESCAPE '!' (:pid) AS x""",
                        f"""SELECT U&"lo_expor\\+000074"(:oid, '{written}') AS x"""]:
                _refused(pg, sql, {"pid": pid, "oid": oid}, match="Unicode escapes")
            assert other.execute("SELECT 1").fetchone() == (1,)
            assert not written.exists()
        finally:
            other.execute("SELECT lo_unlink(%s)", (oid,))


CONTINUED = [
    "SELECT E'a'\n'\\'  ', pg_read_file('PG_VERSION') AS x --'",
    "SELECT E'a' -- the rest\n'\\'  ', pg_read_file('PG_VERSION') AS x --'",
    "SELECT e'a'\r\n\t'\\'  ', pg_ls_dir('.') AS x --'",
]


@pytest.mark.parametrize("sql", CONTINUED)
def test_an_escape_string_continued_on_another_line_is_refused_unsent(pg, pg_url, monkeypatch, sql):
    # The server reads the string on the next line as more of the E'' string,
    # where a quote after a backslash does not end it: the call after it runs.
    plan = _resolved(pg_url, sql)
    assert "pg_read_file(" in plan or "pg_ls_dir(" in plan
    _refused_unsent(pg, sql, monkeypatch, match=r"escape string \(E'\.\.\.'\)")


@pytest.mark.parametrize("sql,rows", [
    (r"SELECT U&'caf\00e9' AS s", [{"s": "café"}]),
    (r"SELECT U&'caf!00e9' UESCAPE '!' AS s", [{"s": "café"}]),
    (r"SELECT U&'\+01F527 wrench' AS s", [{"s": "\U0001F527 wrench"}]),
    (r"SELECT U&'a'" "\n" r"'\00e9' AS s", [{"s": "aé"}]),
    (r"SELECT tag FROM asset WHERE tag = U&'P\002D1'", [{"tag": "P-1"}]),
    ("SELECT 'a'\n'b' AS s", [{"s": "ab"}]),
    (r"SELECT E'a\tb' AS s", [{"s": "a\tb"}]),
    ("SELECT E'it\\'s' AS s, 'x' AS t", [{"s": "it's", "t": "x"}]),
])
def test_postgresql_queries_with_escaped_strings_still_run(pg, sql, rows):
    assert fetch_all(pg, sql, {}) == rows


@pytest.mark.parametrize("sql,rows", [
    ('SELECT "tag" FROM "asset"', [{"tag": "P-1"}]),
    ('SELECT tag AS "Größe ü" FROM asset', [{"Größe ü": "P-1"}]),
    ('SELECT "tag" AS "U&x" FROM asset', [{"U&x": "P-1"}]),
])
def test_queries_with_quoted_names_of_columns_still_run(eng, sql, rows):
    assert fetch_all(eng, sql, {}) == rows


# ---- SQLite: reading pragmas, and their texts ----

def test_sqlite_pragmas_that_read_go_through_and_those_that_act_do_not():
    eng = _sqlite()
    try:
        names = [r["name"] for r in fetch_all(eng, "SELECT name FROM pragma_table_info('asset') ORDER BY cid", {})]
        assert names[:3] == ["id", "tenant_id", "tag"]
        assert fetch_all(eng, "SELECT count(*) AS n FROM pragma_database_list", {}) == [{"n": 1}]
        for sql, action in [("PRAGMA incremental_vacuum", "run PRAGMA incremental_vacuum"),
                            ("PRAGMA optimize", "run PRAGMA optimize"),
                            ("PRAGMA wal_checkpoint", "run PRAGMA wal_checkpoint")]:
            assert _refused(eng, sql) == db._NOT_A_READ.format(action=action)
        assert "attach" not in _refused(eng, "VACUUM")
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
    finally:
        eng.dispose()


# ---- the time limit and Ctrl-C ----

ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"


def test_a_read_past_the_time_limit_is_stopped(eng, monkeypatch):
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.3)
    sql = ENDLESS if eng.dialect.name == "sqlite" else "SELECT pg_sleep(5) AS s"
    _refused(eng, sql, match="time limit")
    # the connection reads on, without the limit's trace
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 30.0)
    assert fetch_all(eng, "SELECT 1 AS a", {}) == [{"a": 1}]


def test_ctrl_c_stops_an_sqlite_read(keyboard_interrupt_after):
    eng = _sqlite()
    bounded = ENDLESS.replace("FROM c)", "FROM c WHERE x < 30000000)")  # about ten seconds of work
    try:
        start = time.process_time()
        with pytest.raises(KeyboardInterrupt):
            with keyboard_interrupt_after(0.2):
                fetch_all(eng, bounded, {})
        assert time.process_time() - start < 2.0
        # the connection is left as it was: writable, no handler
        with eng.begin() as conn:
            conn.exec_driver_sql("UPDATE asset SET tag = tag")
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
    finally:
        eng.dispose()


def test_arguments_of_another_type_are_named():
    eng = _sqlite()
    try:
        with pytest.raises(TypeError, match="sql must be a str"):
            fetch_all(eng, b"SELECT 1", {})
        with pytest.raises(TypeError, match="params must be a mapping"):
            fetch_all(eng, "SELECT 1", [("a", 1)])
    finally:
        eng.dispose()
