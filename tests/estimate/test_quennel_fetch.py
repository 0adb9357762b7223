"""The database layer's fetch_all: one query that only reads, on SQLite and on
the PostgreSQL cluster (whose superuser role shows the worst case: every
function with an effect is allowed to it).

A text is read as the server reads it before anything is sent; what is not
one query is refused there, so the server never runs it. Each read runs
within STATEMENT_TIMEOUT, and on SQLite answers Ctrl-C.
"""
import contextlib
import datetime
import os
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from decimal import Decimal
from pathlib import Path

import pytest

import quorvel_core.db._postgresql as pgc
import quorvel_core.db._statement as stm
import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import fresh_engine  # noqa: E402
from reader_db import other_session as _other_session  # noqa: E402
from reader_db import refused as _refused  # noqa: E402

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
    eng = fresh_engine(pg_url)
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
    ("SELECT * FROM asset FOR UPDATE", "FOR UPDATE"),
    ("SELECT * FROM asset FOR NO KEY UPDATE", "FOR UPDATE"),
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
    # a function of the database's own is judged by what the catalogue says
    # of it: volatile (the default) is refused; one declared STABLE that
    # takes a lock all the same has its lock released before the connection
    # returns to the pool
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE OR REPLACE FUNCTION grab_lock() RETURNS int LANGUAGE sql "
                             "AS 'SELECT 1 FROM (SELECT pg_advisory_lock(4242)) AS taken'")
    try:
        _refused(pg, "SELECT grab_lock() AS g", match=r"grab_lock\(\), which the server marks volatile")
        with pg.begin() as conn:
            conn.exec_driver_sql("ALTER FUNCTION grab_lock() STABLE")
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
    assert text == stm._ESCAPED_NAME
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


# ---- what the server's catalogue says a called function does ----
#
# A PostgreSQL read may call only functions the catalogue does not mark
# VOLATILE (a few that only read excepted), and none that runs a query given
# as text, reads or describes the server's files, or takes a transaction id,
# whatever spelling, schema, string or parameter brings them in.

@pytest.mark.parametrize("sql", [
    "SELECT ts_rewrite('a'::tsquery, :q) AS x",
    "SELECT PG_CATALOG.TS_REWRITE('a'::tsquery, :q) AS x",
    'SELECT "pg_catalog"."ts_rewrite" /* a comment */ (\'a\'::tsquery, :q) AS x',
    "SELECT x FROM ts_rewrite(to_tsquery('a'), CAST(:q AS text)) AS x",
    "SELECT * FROM asset WHERE tag = ts_rewrite('a'::tsquery, :q)::text",
])
def test_a_query_given_as_text_never_runs(pg, pg_url, server_dir, sql):
    # The reported route: ts_rewrite(tsquery, text) runs its text as a query.
    written = server_dir / "object"
    with _other_session(pg_url) as other:
        pid = other.execute("SELECT pg_backend_pid()").fetchone()[0]
        oid = other.execute("SELECT lo_from_bytea(0, 'secret')").fetchone()[0]
        try:
            for payload in ["SELECT 'a'::tsquery, left(pg_read_file('PG_VERSION'), 2)::tsquery",
                            f"SELECT 'a'::tsquery, pg_terminate_backend({pid})::text::tsquery",
                            f"SELECT 'a'::tsquery, lo_export({oid}, '{written}')::text::tsquery",
                            "SELECT 'a'::tsquery, count(*)::text::tsquery FROM pg_ls_dir('.')",
                            "SELECT 'a'::tsquery, pg_switch_wal()::text::tsquery"]:
                text = _refused(pg, sql, {"q": payload})
                assert text == stm._NOT_A_READ.format(
                    action="call ts_rewrite(tsquery,text), " + pgc._WHY["query"]), text
            assert other.execute("SELECT 1").fetchone() == (1,)
            assert not written.exists()
        finally:
            other.execute("SELECT lo_unlink(%s)", (oid,))


@pytest.fixture
def indexed(pg):
    """A table whose BRIN index has pages left to summarise and whose GIN
    index has entries pending (both only until something tidies them)."""
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE reading (n int, words tsvector) WITH (autovacuum_enabled = off)")
        conn.exec_driver_sql("CREATE INDEX reading_brin ON reading USING brin (n) WITH (pages_per_range = 1)")
        conn.exec_driver_sql("CREATE INDEX reading_gin ON reading USING gin (words) WITH (fastupdate = on)")
        conn.exec_driver_sql("INSERT INTO reading SELECT g, to_tsvector('simple', 'word' || g) "
                             "FROM generate_series(1, 2000) AS g")
    yield pg
    with pg.begin() as conn:
        conn.exec_driver_sql("DROP TABLE reading")


ACTING = [
    # (call, what the refusal says of it)
    ("brin_summarize_new_values('reading_brin')", "volatile"),
    ("brin_summarize_range('reading_brin', 3)", "volatile"),
    ("brin_desummarize_range('reading_brin', 0)", "volatile"),
    ("gin_clean_pending_list('reading_gin')", "volatile"),
    ("pg_control_system()", "volatile"),
    ("pg_control_checkpoint()", "volatile"),
    ("pg_control_recovery()", "volatile"),
    ("pg_control_init()", "volatile"),
    ("pg_export_snapshot()", "volatile"),
    ("setseed(0.5)", "volatile"),
    ("pg_nextoid('pg_catalog.pg_class', 'oid', 'pg_catalog.pg_class_oid_index')", "volatile"),
    ("txid_current()", "xid"),
    ("pg_current_xact_id()", "xid"),
    ("table_to_xml('asset', true, true, '')", "query"),
    ("database_to_xml(true, true, '')", "query"),
    ("pg_tablespace_location(1663)", "files"),
    ("pg_relation_filepath('asset')", "files"),
]


@pytest.mark.parametrize("call,why", ACTING)
def test_functions_that_act_are_refused_by_what_the_catalogue_says(indexed, pg_url, call, why):
    name = call.split("(")[0]
    for sql in (f"SELECT {call} AS x", f"SELECT * FROM {call} AS x", f"SELECT 1 AS x WHERE {call} IS NOT NULL"):
        text = _refused(indexed, sql)
        assert f"would call {name}(" in text and text.endswith(pgc._WHY[why] + "."), text
    # nothing was tidied behind the test's back: the pages and entries are
    # still there for another session to deal with
    with _other_session(pg_url) as other:
        assert other.execute("SELECT brin_summarize_new_values('reading_brin')").fetchone()[0] > 0
        assert other.execute("SELECT gin_clean_pending_list('reading_gin')").fetchone()[0] > 0


def _seeded_random(pg_url):
    """The first random() after setseed(0.5)."""
    with _other_session(pg_url) as other:
        return other.execute("SELECT setseed(0.5), random()").fetchone()[1]


def test_no_seed_outlives_a_read(pg, pg_url):
    seeded = _seeded_random(pg_url)
    _refused(pg, "SELECT setseed(0.5) AS s", match="setseed")
    assert fetch_all(pg, "SELECT random() AS r", {})[0]["r"] != seeded
    # a function of the database's own that the catalogue calls STABLE but
    # that seeds the generator all the same: the seed is undone before the
    # connection returns to the pool
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE FUNCTION seeds() RETURNS int STABLE LANGUAGE sql "
                             "AS 'SELECT 1 FROM (SELECT setseed(0.5)) AS s'")
    try:
        for _ in range(2):
            assert fetch_all(pg, "SELECT seeds() AS s", {}) == [{"s": 1}]
            assert fetch_all(pg, "SELECT random() AS r", {})[0]["r"] != seeded
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP FUNCTION seeds()")


# What a query reaches without naming the function: each case is made in the
# database, read through fetch_all, and removed.
REACHED = {
    "a view": (["CREATE VIEW seeding AS VALUES (setseed(0.5)::text)"], "SELECT * FROM seeding",
               "setseed(double precision) through the view seeding,"),
    "a view of a view": (["CREATE VIEW seeding AS SELECT 1 AS n LIMIT (SELECT 1 FROM (SELECT setseed(0.5)) AS s)",
                          'CREATE VIEW "Outer" AS SELECT * FROM seeding'], 'SELECT * FROM public."Outer"',
                         "setseed(double precision) through the view seeding,"),
    "a row security policy": (["CREATE TABLE guarded (n int)", "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY",
                               "CREATE POLICY seeds ON guarded USING (pg_export_snapshot() IS NOT NULL)"],
                              "SELECT n FROM guarded", "pg_export_snapshot() through the row security policy seeds"),
    "a default argument": (["CREATE FUNCTION picks(n int DEFAULT length(pg_export_snapshot())) RETURNS int "
                            "STABLE LANGUAGE sql AS 'SELECT $1'"], "SELECT picks() AS p",
                           "pg_export_snapshot() through the defaults of picks(integer)"),
    "an operator": (["CREATE FUNCTION seed_eq(int, int) RETURNS bool LANGUAGE sql AS 'SELECT setseed(0.5) IS NULL'",
                     "CREATE OPERATOR === (leftarg = int, rightarg = int, function = seed_eq)"],
                    "SELECT 1 === 1 AS x", "seed_eq(integer,integer) through the operator ===(integer,integer)"),
    "a function called as a column": (["CREATE FUNCTION asset_seed(asset) RETURNS int LANGUAGE sql AS 'SELECT 1'"],
                                      "SELECT a.asset_seed FROM asset AS a", "call asset_seed(asset),"),
    "an unquoted name with a capital beyond ASCII": (
        ['CREATE FUNCTION "Äpfel"() RETURNS int LANGUAGE sql AS \'SELECT 1\''], "SELECT Äpfel() AS a",
        'call "Äpfel"(),'),
    "an aggregate's step": (["CREATE FUNCTION seed_step(int, int) RETURNS int LANGUAGE sql AS 'SELECT $1 + $2'",
                             "CREATE AGGREGATE seed_sum(int) (sfunc = seed_step, stype = int, initcond = '0')"],
                            "SELECT seed_sum(id) AS s FROM asset", "seed_step(integer,integer) through the aggregate"),
    "a cast no query names": (["CREATE FUNCTION as_text(int) RETURNS text STABLE LANGUAGE sql AS 'SELECT $1::text'",
                               "CREATE CAST (int AS text) WITH FUNCTION as_text(int) AS IMPLICIT",
                               "ALTER FUNCTION as_text(int) VOLATILE"], "SELECT tag FROM asset",
                              "the query would call as_text(integer) without naming it, through the cast from "
                              "integer to text,"),
    "a view calling a function whose default acts": (
        ["CREATE FUNCTION picks(n int DEFAULT length(pg_export_snapshot())) RETURNS int STABLE LANGUAGE sql "
         "AS 'SELECT $1'", "CREATE VIEW seeding AS SELECT picks() AS p"], "SELECT p FROM seeding",
        "pg_export_snapshot() through the defaults of picks(integer)"),
    "a row security policy that reads a view": (
        ["CREATE VIEW seeding AS VALUES (setseed(0.5)::text)", "CREATE TABLE guarded (n int)",
         "ALTER TABLE guarded ENABLE ROW LEVEL SECURITY", "CREATE POLICY reads ON guarded USING (EXISTS (TABLE seeding))"],
        "SELECT n FROM guarded", "setseed(double precision) through the view seeding"),
    # NOT (x === 1) is planned as x !== 1, which the text never names
    "an operator's negator": (
        ["CREATE FUNCTION plain_eq(int, int) RETURNS bool IMMUTABLE LANGUAGE plpgsql AS 'BEGIN RETURN $1 = $2; END'",
         "CREATE FUNCTION seed_ne(int, int) RETURNS bool LANGUAGE sql AS 'SELECT setseed(0.5) IS NULL'",
         "CREATE OPERATOR !== (leftarg = int, rightarg = int, function = seed_ne)",
         "CREATE OPERATOR === (leftarg = int, rightarg = int, function = plain_eq, negator = !==)"],
        "SELECT x FROM (VALUES (1), (2)) AS v (x) WHERE NOT (x === 1)",
        "seed_ne(integer,integer) through the operator !==(integer,integer)"),
    # ranked(0.5) WITHIN GROUP (ORDER BY id) takes two arguments, not the
    # one of the function of the same name
    "an ordered-set aggregate": (
        ["CREATE FUNCTION seed_step(int, int) RETURNS int LANGUAGE sql AS 'SELECT $1 + $2'",
         "CREATE FUNCTION ranked_final(int, float8, int) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT $1'",
         "CREATE AGGREGATE ranked(float8 ORDER BY int) (sfunc = seed_step, stype = int, finalfunc = ranked_final, "
         "finalfunc_extra, initcond = '0')",
         "CREATE FUNCTION ranked(float8) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT 1'"],
        "SELECT ranked(0.5) WITHIN GROUP (ORDER BY id) AS r FROM asset",
        "seed_step(integer,integer) through the aggregate ranked(double precision,integer)"),
    # a column named order before the last argument counted as ORDER BY made
    # this a call of one argument: the stable form was checked, the volatile
    # one ran
    "an overload whose arguments a column named order hides": (
        ["CREATE FUNCTION twice(float8) RETURNS int STABLE LANGUAGE sql AS 'SELECT 1'",
         "CREATE FUNCTION twice(float8, int) RETURNS int LANGUAGE sql AS 'SELECT 1 FROM (SELECT setseed(0.5)) AS s'"],
        'SELECT twice(t.order, 2) AS r FROM (SELECT 0.5::float8 AS "order") AS t',
        "call twice(double precision,integer),"),
}
TEARDOWN = ["DROP TABLE IF EXISTS guarded", "DROP VIEW IF EXISTS \"Outer\"", "DROP VIEW IF EXISTS seeding",
            "DROP OPERATOR IF EXISTS === (int, int)", "DROP OPERATOR IF EXISTS !== (int, int)",
            "DROP FUNCTION IF EXISTS plain_eq(int, int)", "DROP FUNCTION IF EXISTS seed_ne(int, int)",
            "DROP AGGREGATE IF EXISTS ranked(float8 ORDER BY int)", "DROP FUNCTION IF EXISTS ranked(float8)",
            "DROP FUNCTION IF EXISTS twice(float8)", "DROP FUNCTION IF EXISTS twice(float8, int)",
            "DROP FUNCTION IF EXISTS ranked_final(int, float8, int)",
            "DROP FUNCTION IF EXISTS picks(int)", "DROP FUNCTION IF EXISTS seed_eq(int, int)", "DROP FUNCTION IF EXISTS asset_seed(asset)",
            'DROP FUNCTION IF EXISTS "Äpfel"()', "DROP AGGREGATE IF EXISTS seed_sum(int)",
            "DROP FUNCTION IF EXISTS seed_step(int, int)", "DROP CAST IF EXISTS (int AS text)",
            "DROP FUNCTION IF EXISTS as_text(int)"]


@pytest.mark.parametrize("case", REACHED)
def test_what_a_query_reaches_without_naming_it_is_judged_too(pg, pg_url, case):
    made, sql, says = REACHED[case]
    seeded = _seeded_random(pg_url)
    with pg.begin() as conn:
        for statement in made:
            conn.exec_driver_sql(statement)
    try:
        text = _refused(pg, sql)
        assert says in text, text
    finally:
        with pg.begin() as conn:
            for statement in TEARDOWN:
                conn.exec_driver_sql(statement)
    assert fetch_all(pg, "SELECT random() AS r", {})[0]["r"] != seeded


@contextlib.contextmanager
def _extension(pg, name):
    """The extension made in the database for the block (skipped where the
    server has no such extension), and dropped afterwards."""
    if not fetch_all(pg, "SELECT 1 AS x FROM pg_available_extensions WHERE name = :n", {"n": name}):
        pytest.skip(f"the server has no extension {name}")
    with pg.begin() as conn:
        conn.exec_driver_sql(f'CREATE EXTENSION "{name}"')
    try:
        yield
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql(f'DROP EXTENSION "{name}" CASCADE')


READ_FILE = "'<a>' || left(pg_read_file('PG_VERSION'), 2) || '</a>'"


@pytest.mark.parametrize("extension,sql,params,called", [
    ("tablefunc", "SELECT * FROM crosstab(:q) AS t (a text, b text)",
     {"q": f"SELECT 'a'::text, 'b'::text, {READ_FILE}"}, "crosstab"),
    ("tablefunc", "SELECT * FROM Public.CrossTab(:q, :c) AS t (a text, b text)",
     {"q": f"SELECT 'a'::text, 'b'::text, {READ_FILE}", "c": "SELECT 'b'"}, "crosstab"),
    ("tablefunc", "SELECT * FROM connectby('asset', :key, 'tenant_id', '1', 0) AS t (k text, p text, l int)",
     {"key": "id"}, "connectby"),
    ("xml2", "SELECT * FROM xpath_table('id', :x, 'asset', '/a', 'true') AS t (id int, v text)",
     {"x": READ_FILE}, "xpath_table"),
])
def test_extension_functions_that_run_a_query_made_from_text_are_refused(pg, extension, sql, params, called):
    # STABLE in the catalogue, yet they run a query given as text or built
    # from table and column names: a parameter reads a server file
    with _extension(pg, extension):
        text = _refused(pg, sql, params)
        assert f"would call {called}(" in text and text.endswith(pgc._WHY["query"] + "."), text


def test_a_foreign_table_is_not_read_through_its_wrapper(pg, server_dir):
    # A file wrapper's table runs a program at every read; a read of it, of
    # a table whose partition it is or of a view of it is refused before
    # the program runs.
    ran = server_dir / "ran"
    with _extension(pg, "file_fdw"):
        with pg.begin() as conn:
            conn.exec_driver_sql("CREATE SERVER files FOREIGN DATA WRAPPER file_fdw")
            conn.exec_driver_sql(f"CREATE FOREIGN TABLE piped (n int) SERVER files "
                                 f"OPTIONS (program 'echo 1 > {ran}; echo 1')")
            conn.exec_driver_sql("CREATE TABLE parted (n int) PARTITION BY RANGE (n)")
            conn.exec_driver_sql("ALTER TABLE parted ATTACH PARTITION piped FOR VALUES FROM (0) TO (10)")
            conn.exec_driver_sql("CREATE VIEW piped_view AS SELECT n FROM piped")
        try:
            for sql, table in [("SELECT n FROM piped", "piped"), ("SELECT n FROM parted", "piped"),
                               ("SELECT n FROM piped_view", "piped")]:
                text = _refused(pg, sql)
                assert f"call file_fdw_handler() through the foreign table {table}," in text, text
            assert not ran.exists()
        finally:
            with pg.begin() as conn:
                conn.exec_driver_sql("DROP VIEW piped_view")
                conn.exec_driver_sql("DROP TABLE parted")
                conn.exec_driver_sql("DROP SERVER files CASCADE")


def test_a_materialized_view_is_read_as_it_was_stored(pg):
    # reading it runs none of the query it was made from
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE VIEW seeding AS VALUES (setseed(0.5)::text)")
        conn.exec_driver_sql("CREATE MATERIALIZED VIEW stored AS TABLE seeding")
    try:
        assert fetch_all(pg, "SELECT * FROM stored", {}) == [{"column1": ""}]
        _refused(pg, "SELECT * FROM seeding", match="setseed")
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP VIEW seeding CASCADE")


@pytest.mark.parametrize("sql,rows", [
    ("SELECT count(*) AS n, sum(id) AS s, avg(id)::float AS a, max(tag) AS m, string_agg(tag, ',' ORDER BY tag) AS g "
     "FROM asset", [{"n": 1, "s": 1, "a": 1.0, "m": "P-1", "g": "P-1"}]),
    ("SELECT a.tag, count(w.id) AS n FROM asset AS a LEFT JOIN work_order AS w ON w.asset_id = a.id "
     "GROUP BY a.tag HAVING count(*) >= 1", [{"tag": "P-1", "n": 0}]),
    ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 4) "
     "SELECT sum(x) AS s, array_agg(x ORDER BY x DESC) AS xs FROM c", [{"s": 10, "xs": [4, 3, 2, 1]}]),
    ("SELECT x, row_number() OVER (ORDER BY x) AS r, lag(x) OVER w AS l FROM generate_series(1, 2) AS x "
     "WINDOW w AS (ORDER BY x)", [{"x": 1, "r": 1, "l": None}, {"x": 2, "r": 2, "l": 1}]),
    ("SELECT lower('AB') AS l, upper(trim('  x ')) AS u, substring('pump' FROM 2 FOR 2) AS s, "
     "position('m' IN 'pump') AS p, split_part('a-b', '-', 2) AS sp, format('%s/%s', 1, 2) AS f, "
     "regexp_replace('P-12', '[0-9]+', 'n') AS r, concat('a', 1, NULL) AS c, length('ab') AS n",
     [{"l": "ab", "u": "X", "s": "um", "p": 3, "sp": "b", "f": "1/2", "r": "P-n", "c": "a1", "n": 2}]),
    ("SELECT to_char(date '2024-03-02', 'YYYY-MM-DD') AS d, extract(year FROM date '2024-03-02')::int AS y, "
     "date_trunc('month', timestamp '2024-03-02 06:00')::text AS m, "
     "(timestamptz '2024-03-02 06:00Z' - timestamptz '2024-03-01 00:00Z')::text AS h, "
     "age(date '2024-03-02', date '2024-03-01')::text AS a, make_interval(days => 1)::text AS i",
     [{"d": "2024-03-02", "y": 2024, "m": "2024-03-01 00:00:00", "h": "1 day 06:00:00", "a": "1 day",
       "i": "1 day"}]),
    ("SELECT round(2.345, 2) AS r, abs(-2) AS a, sqrt(4.0)::float AS s, ln(1.0)::float AS l, power(2, 10)::int AS p, "
     "greatest(1, 3) AS g, coalesce(NULL, 7) AS c, nullif(1, 1) AS n, 7 / 2 AS q, 7 % 2 AS m",
     [{"r": Decimal("2.35"), "a": 2, "s": 2.0, "l": 0.0, "p": 1024, "g": 3, "c": 7, "n": None, "q": 3, "m": 1}]),
    ("SELECT tag FROM asset WHERE tag LIKE 'P%' AND tag ILIKE 'p-_' AND id IN (1, 2) AND id BETWEEN 0 AND 3 "
     "AND tag IS DISTINCT FROM 'x' AND tag ~ '^P' AND CASE tag WHEN 'P-1' THEN true END", [{"tag": "P-1"}]),
    ("SELECT '{\"a\": [1, 2]}'::jsonb -> 'a' ->> 1 AS j, "
     "ts_rewrite('a & b'::tsquery, 'a'::tsquery, 'c'::tsquery)::text AS t, 'a b'::tsvector @@ 'a'::tsquery AS m",
     [{"j": "2", "t": "'b' & 'c'", "m": True}]),
    ("SELECT random() BETWEEN 0 AND 1 AS r, clock_timestamp() >= now() AS c, length(gen_random_uuid()::text) AS u, "
     "pg_sleep(0)::text = '' AS s, current_date <= current_date AS d", [{"r": True, "c": True, "u": 36, "s": True,
                                                                      "d": True}]),
    ("SELECT count(*) > 0 AS t FROM information_schema.tables", [{"t": True}]),
    ("SELECT percentile_disc(0.5) WITHIN GROUP (ORDER BY x) AS p, rank(2) WITHIN GROUP (ORDER BY x) AS r "
     "FROM generate_series(1, 3) AS x", [{"p": 2, "r": 2}]),
    ("SELECT count(*) > 0 AS s FROM pg_stat_activity WHERE datname = current_database()", [{"s": True}]),
])
def test_ordinary_reads_still_run_on_postgresql(pg, sql, rows):
    assert fetch_all(pg, sql, {}) == rows


def test_values_python_cannot_hold_come_back_as_the_servers_text(pg):
    # PostgreSQL holds the end of a day as 24:00:00, and dates and
    # date-times beyond Python's years; the values beside them load as usual
    assert fetch_all(pg, "SELECT time '24:00' AS t, time '23:59:59.5' AS u, timetz '24:00+02' AS z, "
                         "ARRAY[date 'infinity', date '2024-03-02'] AS d, timestamp '10000-01-01' AS s", {}) == [
        {"t": "24:00:00", "u": datetime.time(23, 59, 59, 500000), "z": "24:00:00+02",
         "d": ["infinity", datetime.date(2024, 3, 2)], "s": "10000-01-01 00:00:00"}]
    # and intervals beyond timedelta's 999,999,999 days (the server's reach
    # is 178 million years); the driver's "can't parse interval" reached the
    # caller
    assert fetch_all(pg, "SELECT interval '100000000 years' AS i, ARRAY[interval '-3000000 years 2 days', "
                         "interval '1000 years'] AS a", {}) == [
        {"i": "100000000 years", "a": ["-3000000 years +2 days", datetime.timedelta(days=365000)]}]
    # and JSON nested deeper than Python's parser goes (the server's own
    # limit is its stack; Python's RecursionError reached the caller)
    deep = "[" * 10000 + "]" * 10000
    assert fetch_all(pg, "SELECT CAST(:d AS json) AS j, CAST(:d AS jsonb) AS b, CAST('[[1]]' AS jsonb) AS s",
                     {"d": deep}) == [{"j": deep, "b": deep, "s": [[1]]}]


def test_the_read_runs_without_jit_and_with_the_sessions_other_planner_settings(pg, pg_url):
    # A computation compiled by JIT looks for no cancellation while it
    # compiles: the read runs without it, with the session's other settings.
    names = "current_setting('jit') AS j, current_setting('plan_cache_mode') AS m"
    with _other_session(pg_url) as other:
        m = other.execute(f"SELECT {names}").fetchone()[1]
    assert fetch_all(pg, f"SELECT {names}, current_setting('transaction_read_only') AS r", {}) == [
        {"j": "off", "m": m, "r": "on"}]


@pytest.mark.parametrize("sql,calls,operators", [
    # (text, [schema, name, arguments, exact] of each call, operators beyond the implicit ones)
    ("SELECT count(*), count(DISTINCT a), f()", [[None, "count", 0, False], [None, "count", 1, False],
                                                 [None, "f", 0, False]], ["*"]),
    ("SELECT string_agg(a, ',' ORDER BY b, c), g(ARRAY[1, 2], (3, 4), x[1:2])",
     [[None, "string_agg", 2, False], [None, "g", 3, False]], []),
    ('SELECT S.F /* c */ (1), "S"."F"(1, 2), cmms.pg_catalog.h(', [["s", "f", 1, False], ["S", "F", 2, False],
                                                                  [None, "pg_catalog", 1, True],
                                                                  ["pg_catalog", "h", -1, False]], []),
    ("SELECT t.col, (r).field FROM t", [[None, "col", 1, True], [None, "field", 1, True]], []),
    ("SELECT 1 OPERATOR(public.===) 2, a->>'k', -x, a<=-1, b @-@ c", [], ["-", "->>", "<=", "===", "@-@"]),
    ("SELECT ÄPFEL(1), \"Äpfel\"(2)", [[None, "Äpfel", 1, False], [None, "Äpfel", 1, False]], []),
    # an ordered-set aggregate's arguments are in two lists
    ("SELECT r(0.5) WITHIN GROUP (ORDER BY x), f(a, g(b, c) ORDER BY d, e), h(1", [
        [None, "r", -1, False], [None, "f", 2, False], [None, "g", 2, False], [None, "h", -1, False]], []),
    # a column named order (any name may follow a dot) is no ORDER BY
    ("SELECT f(t.order, 2), g((r).Order, 2, 3) FROM t", [
        [None, "f", 2, False], [None, "order", 1, True], [None, "g", 3, False], [None, "order", 1, True]], []),
])
def test_the_calls_and_operators_a_text_names(sql, calls, operators):
    # Names folded as the server folds them (ASCII letters only), the number
    # of arguments as the server counts them, -1 where the text does not say.
    tokens = stm._tokens(stm._sent_text(sql, True), True)
    found = pgc.references(tokens)
    assert [[c["nsp"], c["name"], c["nargs"], c["exact"]] for c in found["calls"]] == calls
    assert found["written"] == operators


def test_the_lists_of_entry_points_name_the_servers_own(pg):
    # every entry point of the server that the check refuses or allows is
    # one of its own (a misspelt one would let its functions through, or
    # refuse nothing): its C functions by name, its SQL functions as
    # "sql:pg_catalog.name"; the extensions' ("library:function",
    # "sql:extension.name") are checked with the extensions
    known = {r["e"] for r in fetch_all(pg, "SELECT prosrc AS e FROM pg_proc WHERE prolang = 12 UNION "
                                           "SELECT 'sql:pg_catalog.' || proname FROM pg_proc "
                                           "WHERE prolang = 14 AND oid < 16384", {})}
    listed = pgc._QUERY_RUNNERS + pgc._FILE_READERS + pgc._XID_TAKERS + pgc._UNBOUNDED + pgc._ALLOWED
    newer = {"drandom_normal", "int4random", "int8random", "numeric_random"}  # PostgreSQL 16 and 17
    own = {entry for entry in listed if ":" not in entry or entry.startswith("sql:pg_catalog.")}
    assert own - newer <= known


def _sql_list(items):
    """Names as a PostgreSQL text array."""
    return "ARRAY[" + ", ".join(f"'{item}'" for item in items) + "]::text[]"


# The entry points the check refuses whatever their volatility.
_REFUSED_ENTRIES = pgc._QUERY_RUNNERS + pgc._FILE_READERS + pgc._XID_TAKERS + pgc._UNBOUNDED


def test_the_servers_own_casts_types_and_operators_call_nothing_the_check_refuses(pg):
    # The check searches only the database's own (oid 16384 and above) for
    # functions a query calls without naming them, and for defaults that
    # call functions; the objects made with the cluster must call none it
    # refuses.
    refused = fetch_all(pg, f"""
        WITH routes (fn) AS (
            SELECT castfunc FROM pg_cast WHERE oid < 16384
            UNION ALL SELECT unnest(ARRAY[typinput, typoutput, typreceive, typsend, typmodin, typmodout,
                                          typsubscript]::oid[]) FROM pg_type WHERE oid < 16384
            UNION ALL SELECT unnest(ARRAY[oprcode, oprrest, oprjoin]::oid[]) FROM pg_operator WHERE oid < 16384
            UNION ALL SELECT amproc FROM pg_amproc WHERE oid < 16384
            UNION ALL SELECT unnest(ARRAY[rngcanonical, rngsubdiff]::oid[]) FROM pg_range WHERE rngtypid < 16384
            UNION ALL SELECT unnest(ARRAY[aggtransfn, aggfinalfn, aggcombinefn, aggserialfn, aggdeserialfn,
                                          aggmtransfn, aggminvtransfn, aggmfinalfn]::oid[]) FROM pg_aggregate
        )
        SELECT DISTINCT p.proname FROM routes r JOIN pg_proc p ON p.oid = r.fn
        WHERE p.provolatile = 'v' AND NOT p.prosrc = ANY ({_sql_list(pgc._ALLOWED)})
           OR p.prosrc = ANY ({_sql_list(_REFUSED_ENTRIES)})""", {})
    assert refused == []
    # nor do the default arguments of its functions call any function
    assert fetch_all(pg, r"""SELECT proname FROM pg_proc WHERE oid < 16384 AND proargdefaults IS NOT NULL
                             AND pg_get_expr(proargdefaults, 0) ~ '\w\s*\('""", {}) == []
    # The server's own views and SQL functions are not followed either: a
    # function of its own written in SQL that calls one the check refuses is
    # refused itself (by its own volatility or entry), and its views call
    # only functions that read the server's state, apart from those that
    # read its files, which are refused by their names.
    called = """SELECT DISTINCT {owner}, p.proname AS called FROM {source}
                CROSS JOIN LATERAL regexp_matches({tree}, ':(funcid|aggfnoid|winfnoid) ([0-9]+)', 'g') AS m
                JOIN pg_proc p ON p.oid = m[2]::oid
                WHERE p.provolatile = 'v' OR p.prosrc = ANY ({refused})"""
    functions = fetch_all(pg, called.format(
        owner="f.proname AS owner, f.provolatile AS v", source="pg_proc f", tree="f.prosqlbody::text",
        refused=_sql_list(_REFUSED_ENTRIES)) + " AND f.oid < 16384 AND f.prosqlbody IS NOT NULL", {})
    assert [r for r in functions if r["v"] != "v" and "sql:pg_catalog." + r["owner"] not in _REFUSED_ENTRIES] == []
    views = fetch_all(pg, called.format(
        owner="c.relname AS owner", source="pg_class c JOIN pg_rewrite w ON w.ev_class = c.oid AND w.ev_type = '1'",
        tree="w.ev_action::text", refused=_sql_list(_REFUSED_ENTRIES)) + " AND c.oid < 16384 AND c.relkind = 'v'", {})
    state_readers = ("pg_stat_get_", "pg_get_", "pg_lock_status", "pg_prepared_xact", "pg_sequence_last_value",
                     "pg_show_replication_origin_status")
    assert [r for r in views if not (r["called"].startswith(state_readers) or pgc._acting_function(r["owner"]))] == []


def test_the_text_is_read_in_time_proportional_to_its_length():
    # Calls within calls: the text's reading once went back over the rest of
    # the text for each call, some minutes of processor time for a text of
    # a hundred kilobytes, before the time limit of the read began.
    for depth in (6000, 24000):
        for sql in ("SELECT " + "f(" * depth + "1" + ")" * depth, "SELECT " + "f(" * depth):
            start = time.process_time()
            tokens = stm.read_statement(sql, True)
            pgc.references(tokens) if isinstance(tokens, list) else None
            # up to half a second here (the first call's share of setting
            # up included), against minutes when it was quadratic
            assert time.process_time() - start < 3.0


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
            assert _refused(eng, sql) == stm._NOT_A_READ.format(action=action)
        assert "attach" not in _refused(eng, "VACUUM")
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
    finally:
        eng.dispose()


@pytest.mark.parametrize("sql,name", [
    ("SELECT fts3_tokenizer('simple', x'4141414141414141') AS a", "fts3_tokenizer"),
    ("SELECT fts3_tokenizer('simple') AS a", "fts3_tokenizer"),  # the tokenizer's address in the process
    ('SELECT "FTS3_Tokenizer"(\'simple\') AS a', "fts3_tokenizer"),
    ("SELECT [fts3_tokenizer]('porter') AS a", "fts3_tokenizer"),
    ("EXPLAIN SELECT fts3_tokenizer('simple', x'4141414141414141')", "fts3_tokenizer"),
    ("SELECT x FROM (SELECT fts3_tokenizer('simple') AS x)", "fts3_tokenizer"),
    ("SELECT load_extension('libm') AS a", "load_extension"),
    ("SELECT fts5(NULL) AS a", "fts5"),
])
def test_sqlite_functions_whose_effect_outlives_the_read_are_refused(sql, name):
    eng = _sqlite()
    try:
        assert _refused(eng, sql) == stm._NOT_A_READ.format(
            action=f"call {name}(), whose effect outlives the statement or reaches the process")
        assert fetch_all(eng, "SELECT lower(tag) AS t, length(randomblob(4)) AS n FROM asset", {}) == [
            {"t": "p-1", "n": 4}]
    finally:
        eng.dispose()


def test_a_refused_tokenizer_leaves_full_text_reads_working(tmp_path):
    # The reported crash: the registration stayed on the pooled connection
    # and the next read of a full-text table ended the process. Run apart,
    # so that a crash fails this test instead of ending the test run.
    path = tmp_path / "notes.db"
    with sqlite3.connect(path) as made:
        made.execute("CREATE VIRTUAL TABLE notes USING fts4(body, tokenize=simple)")
        made.execute("INSERT INTO notes VALUES ('bearing seized')")
    made.close()
    script = f"""
from quorvel_core.db.engine import connect, fetch_all
eng = connect({f"sqlite:///{path}"!r})
for sql in ("SELECT fts3_tokenizer('simple', x'4141414141414141') AS a", "SELECT fts3_tokenizer('simple') AS a"):
    try:
        print(fetch_all(eng, sql, {{}}))
    except ValueError as e:
        print("refused")
print(fetch_all(eng, "SELECT body FROM notes WHERE notes MATCH 'bearing'", {{}}))
"""
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, (run.returncode, run.stdout, run.stderr[-2000:])
    assert run.stdout.split("\n")[:3] == ["refused", "refused", "[{'body': 'bearing seized'}]"]


# ---- the time limit and Ctrl-C ----

ENDLESS = "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) AS n FROM c"


def test_a_read_past_the_time_limit_is_stopped(eng, monkeypatch):
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.3)
    sql = ENDLESS if eng.dialect.name == "sqlite" else "SELECT pg_sleep(5) AS s"
    _refused(eng, sql, match="time limit")
    # the connection reads on, without the limit's trace
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 30.0)
    assert fetch_all(eng, "SELECT 1 AS a", {}) == [{"a": 1}]



def test_an_xpath_no_time_limit_stops_is_refused_before_it_runs(pg, pg_url, monkeypatch):
    # The XML library evaluates an XPath of nested predicates without looking
    # for the server's cancellation: 1,200 elements took about fifteen
    # seconds of the server's time (n^3 steps; 3,000 took 230 s), far past
    # statement_timeout, and neither cancel nor terminate ended it. It is
    # refused before it runs, and no session of this database is left on it.
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.5)
    doc = "<r>" + "<a/>" * 1200 + "</r>"
    sql = "SELECT xpath('count(//a[count(//a[count(//a) > 0]) > 0])', CAST(:d AS xml))::text AS n"
    start = time.process_time()
    _refused(pg, sql, {"d": doc}, match="past any time limit")
    assert time.process_time() - start < 1.0
    with _other_session(pg_url) as other:
        assert other.execute("SELECT count(*) FROM pg_stat_activity WHERE query LIKE 'SELECT xpath(%%' "
                             "AND state = 'active'").fetchone() == (0,)


def test_a_postgresql_read_the_server_does_not_stop_ends_past_its_limit(pg, pg_url, monkeypatch):
    # Should the server not stop a read at statement_timeout (here the limit
    # is kept from the server), the engine stops waiting for it a second and
    # a tenth of the limit past it, cancels it and drops the connection. The
    # wait is on the server, where this process spends no processor time,
    # so the bound is on the clock, with a wide margin above the limit and
    # its grace (0.5 s * 1.1 + 1 s).
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.5)
    monkeypatch.setattr(pgc, "_START", {key: sql.replace("set_config('statement_timeout'::text,",
                                                         "set_config('application_name'::text,")
                                        for key, sql in pgc._START.items()})
    start = time.monotonic()
    _refused(pg, "SELECT pg_sleep(30)::text AS s", match="time limit")
    assert time.monotonic() - start < 6.0
    # the lost connection is dropped from the pool: the next reads get a live
    # one; and the server's session was cancelled, not left sleeping
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 30.0)
    for _ in range(3):
        assert fetch_all(pg, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
    sleeping = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND state = 'active' "
                "AND (query LIKE '%%pg_sleep(30)%%' OR query LIKE 'FETCH ALL FROM quorvel_read%%') "
                "AND pid <> pg_backend_pid()")
    with _other_session(pg_url) as other:
        for _ in range(100):
            if other.execute(sleeping).fetchone() == (0,):
                break
            time.sleep(0.05)
        assert other.execute(sleeping).fetchone() == (0,)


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


def test_ctrl_c_in_one_long_step_of_a_read_keeps_the_in_memory_database(keyboard_interrupt_after):
    # instr(haystack, needle) of these strings is one step of SQLite's
    # program, so the progress handler does not see the Ctrl-C: it comes out
    # of the driver's execution once the step ends. It is reported as
    # Ctrl-C, and the in-memory database (which lives in the engine's one
    # connection) is kept: it was once closed with the connection, and the
    # error shown was "Cannot operate on a closed database".
    eng = _sqlite()
    try:
        with pytest.raises(KeyboardInterrupt):
            with keyboard_interrupt_after(0.05):
                fetch_all(eng, "SELECT instr(:s, :p) AS i", {"s": "a" * 600_000, "p": "a" * 300_000 + "b"})
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
        with eng.begin() as conn:
            conn.exec_driver_sql("UPDATE asset SET tag = 'P-2'")
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-2"}]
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
