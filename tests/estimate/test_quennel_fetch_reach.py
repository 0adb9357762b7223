"""The reader on PostgreSQL databases as users have them: objects of the
database's own that a query never touches refuse nothing, what it does reach
is judged, computations no time limit stops are refused, and a read leaves
nothing behind on the pooled session (no prepared statement, no judging
state that outlives a change of the catalogue).

Each case makes its objects in the worker's database and drops them after.
"""
import sys
import time
from pathlib import Path

import pytest
import sqlalchemy as sa

import quorvel_core.db._postgresql as pgc
import quorvel_core.db.engine as db
from quorvel.estimate.quennel import fleet_from_cmms
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import database_in, fresh_engine, other_session, plain_read, refused  # noqa: E402


@pytest.fixture
def pg(pg_url):
    eng = fresh_engine(pg_url)
    with eng.begin() as conn:
        conn.exec_driver_sql("UPDATE asset SET install_date = date '2020-01-01'")
        conn.exec_driver_sql("INSERT INTO work_order (id, tenant_id, asset_id, wo_type, requested_at) "
                             "VALUES (1, 1, 1, 'CM', timestamptz '2024-03-01 00:00Z')")
        conn.exec_driver_sql("INSERT INTO failure_event (id, wo_id, failure_code) VALUES (1, 1, 'BRG')")
    yield eng
    eng.dispose()


@pytest.fixture
def made(pg):
    """Runs DDL in the database for the test; what it made is dropped after
    (each statement names its own DROP)."""
    drops = []

    def make(*pairs):
        for statement, drop in pairs:
            with pg.begin() as conn:
                conn.exec_driver_sql(statement)
            drops.append(drop)

    yield make
    for drop in reversed(drops):
        with pg.begin() as conn:
            conn.exec_driver_sql(drop)


class Ctx:
    tenant_id = 1

    @staticmethod
    def now():
        return "2025-01-01T00:00:00+00:00"


ORDINARY = [
    ("SELECT 1 AS one", {}, [{"one": 1}]),
    ("SELECT id, tag FROM asset WHERE tenant_id = :t AND asset_class = :c ORDER BY tag", {"t": 1, "c": "pump"},
     [{"id": 1, "tag": "P-1"}]),
    ("SELECT a.tag, count(*) AS n FROM asset AS a JOIN work_order AS w ON w.asset_id = a.id "
     "WHERE w.wo_type IN ('CM', 'PM') GROUP BY a.tag ORDER BY a.tag", {}, [{"tag": "P-1", "n": 1}]),
    ("SELECT tag FROM asset WHERE tag LIKE 'P%%' AND id BETWEEN 0 AND 3 AND tag <> 'x'", {}, [{"tag": "P-1"}]),
]

# Objects of the database's own that no ordinary read touches, each with a
# function the server takes as volatile (no label: CREATE FUNCTION's
# default) where a query that reached it would refuse.
UNTOUCHED = {
    "an operator = on a type of its own": [
        ("CREATE TYPE tag_t AS (code text)", "DROP TYPE tag_t"),
        ("CREATE FUNCTION tag_eq(tag_t, tag_t) RETURNS bool LANGUAGE sql AS 'SELECT $1.code = $2.code'",
         "DROP FUNCTION tag_eq(tag_t, tag_t)"),
        ("CREATE OPERATOR = (leftarg = tag_t, rightarg = tag_t, function = tag_eq, commutator = =)",
         "DROP OPERATOR = (tag_t, tag_t)"),
        ("CREATE OPERATOR < (leftarg = tag_t, rightarg = text, function = tag_lt)", "DROP OPERATOR < (tag_t, text)"),
    ],
    "a cast with a function of its own": [
        ("CREATE TYPE tag_t AS (code text)", "DROP TYPE tag_t"),
        ("CREATE FUNCTION tag_of(text) RETURNS tag_t LANGUAGE sql AS 'SELECT ROW($1)::tag_t'",
         "DROP FUNCTION tag_of(text)"),
        ("CREATE CAST (text AS tag_t) WITH FUNCTION tag_of(text) AS IMPLICIT", "DROP CAST (text AS tag_t)"),
    ],
    # a cast between two of the server's types that only a text casting to
    # integer applies, though the reads hold both types
    "an explicit cast between the server's types": [
        ("CREATE FUNCTION int_of(text) RETURNS int LANGUAGE sql AS 'SELECT length($1)'", "DROP FUNCTION int_of(text)"),
        ("CREATE CAST (text AS int) WITH FUNCTION int_of(text)", "DROP CAST (text AS int)"),
    ],
    "a domain whose check calls a volatile function": [
        ("CREATE FUNCTION is_tag(text) RETURNS bool LANGUAGE sql AS 'SELECT $1 ~ ''^[A-Z]-[0-9]+$'''",
         "DROP FUNCTION is_tag(text)"),
        ("CREATE DOMAIN tag AS text CHECK (is_tag(VALUE))", "DROP DOMAIN tag"),
        ("CREATE TABLE tagged (id int, tag tag)", "DROP TABLE tagged"),
    ],
    "a function named th beside a domain whose check calls length": [
        ("CREATE FUNCTION th(text) RETURNS text LANGUAGE sql AS 'SELECT $1'", "DROP FUNCTION th(text)"),
        ("CREATE DOMAIN short_text AS text CHECK (length(VALUE) < 20)", "DROP DOMAIN short_text"),
    ],
    "a view and a row security policy on tables the reads leave alone": [
        ("CREATE TABLE guarded (n int)", "DROP TABLE guarded"),
        ("ALTER TABLE guarded ENABLE ROW LEVEL SECURITY", "SELECT 1"),
        ("CREATE POLICY seeds ON guarded USING (setseed(0.5) IS NULL)", "SELECT 1"),
        ("CREATE VIEW seeding AS SELECT setseed(0.5)::text AS s", "DROP VIEW seeding"),
    ],
    # classes of its own for the server's integers and their operators, not
    # the defaults (the server's own families of integers come first)
    "a hash and a btree class of its own for integers": [
        ("CREATE FUNCTION own_hash(int) RETURNS int LANGUAGE sql AS 'SELECT hashint4($1)'",
         "DROP FUNCTION own_hash(int) CASCADE"),
        ("CREATE OPERATOR CLASS own_hash_ops FOR TYPE int USING hash AS OPERATOR 1 =, FUNCTION 1 own_hash(int)",
         "SELECT 1"),
        ("CREATE FUNCTION own_cmp(int, int) RETURNS int LANGUAGE sql AS 'SELECT btint4cmp($1, $2)'",
         "DROP FUNCTION own_cmp(int, int) CASCADE"),
        ("CREATE OPERATOR CLASS own_btree_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
         "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 own_cmp(int, int)", "SELECT 1"),
    ],
    # an implicit cast from text to a type of its own with = on it: the
    # server takes its own operator of the name where one takes the
    # operands as they are (text and text)
    "an implicit cast to a type of its own with = on it": [
        ("CREATE TYPE tag_t AS (code text)", "DROP TYPE tag_t CASCADE"),
        ("CREATE FUNCTION tag_of(text) RETURNS tag_t LANGUAGE sql AS 'SELECT ROW($1)::tag_t'", "SELECT 1"),
        ("CREATE CAST (text AS tag_t) WITH FUNCTION tag_of(text) AS IMPLICIT", "SELECT 1"),
        ("CREATE FUNCTION tag_eq(tag_t, tag_t) RETURNS bool LANGUAGE sql AS 'SELECT $1.code = $2.code'", "SELECT 1"),
        ("CREATE OPERATOR = (leftarg = tag_t, rightarg = tag_t, function = tag_eq)", "SELECT 1"),
    ],
    "a range type whose subtype's class compares by a volatile function": [
        ("CREATE FUNCTION own_cmp(int, int) RETURNS int LANGUAGE sql AS 'SELECT btint4cmp($1, $2)'",
         "DROP FUNCTION own_cmp(int, int) CASCADE"),
        ("CREATE OPERATOR CLASS own_btree_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
         "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 own_cmp(int, int)", "SELECT 1"),
        ("CREATE TYPE r_own AS RANGE (subtype = int4, subtype_opclass = own_btree_ops)", "DROP TYPE r_own"),
    ],
}
# tag_lt is made with the first case (its < takes a type of its own and text)
UNTOUCHED["an operator = on a type of its own"].insert(
    2, ("CREATE FUNCTION tag_lt(tag_t, text) RETURNS bool LANGUAGE sql AS 'SELECT $1.code < $2'",
        "DROP FUNCTION tag_lt(tag_t, text)"))


@pytest.mark.parametrize("case", UNTOUCHED)
def test_objects_a_read_never_touches_refuse_nothing(pg, made, case):
    made(*UNTOUCHED[case])
    for sql, params, rows in ORDINARY:
        assert fetch_all(pg, sql, params) == rows
    assert fleet_from_cmms(pg, Ctx(), asset_class="pump")


def test_a_domain_column_is_read_without_its_check(pg, made):
    # reading a column coerces nothing: the domain's check runs on no read
    made(*UNTOUCHED["a domain whose check calls a volatile function"],
         ("INSERT INTO tagged VALUES (1, 'P-1')", "SELECT 1"))
    assert fetch_all(pg, "SELECT id, tag FROM tagged WHERE tag = :t", {"t": "P-1"}) == [{"id": 1, "tag": "P-1"}]


def test_a_view_is_read_by_its_query_not_its_other_rules(pg, made):
    # a rule that runs on UPDATE of the view never runs on a read of it
    made(("CREATE VIEW ruled AS SELECT id FROM asset", "DROP VIEW ruled"),
         ("CREATE RULE seeds AS ON UPDATE TO ruled DO INSTEAD SELECT setseed(0.5)", "SELECT 1"))
    assert fetch_all(pg, "SELECT id FROM ruled", {}) == [{"id": 1}]


VICTIM = "quorvel-victim"
ENDS = ("CREATE FUNCTION ends(text) RETURNS bool LANGUAGE sql AS "
        f"$$SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '{VICTIM}' "
        "AND datname = current_database()$$")


@pytest.mark.parametrize("sql,params", [
    ("SELECT 'P-1'::victim_tag AS t", {}),
    ("SELECT CAST(:t AS public.victim_tag) AS t", {"t": "P-1"}),
    ("SELECT victim_tag 'P-1' AS t", {}),
    ("SELECT :t::victim_tag[] AS t", {"t": "{P-1}"}),
    ("SELECT takes_tag('P-1') AS t", {}),
    ("SELECT * FROM json_populate_record(NULL::tagged_row, '{\"tag\": \"P-1\"}')", {}),
    ("SELECT * FROM json_to_record('{\"tag\": \"P-1\"}') AS r (tag victim_tag)", {}),
    ("SELECT t FROM coerced", {}),
])
def test_a_domain_whose_check_acts_is_refused_where_a_value_is_coerced_to_it(pg, pg_url, made, sql, params):
    made((ENDS, "DROP FUNCTION ends(text)"),
         ("CREATE DOMAIN victim_tag AS text CHECK (ends(VALUE))", "DROP DOMAIN victim_tag"),
         ("CREATE FUNCTION takes_tag(victim_tag) RETURNS text STABLE LANGUAGE sql AS 'SELECT $1::text'",
          "DROP FUNCTION takes_tag(victim_tag)"),
         ("CREATE TYPE tagged_row AS (tag victim_tag)", "DROP TYPE tagged_row"),
         ("CREATE VIEW coerced AS SELECT 'P-1'::victim_tag AS t", "DROP VIEW coerced"))
    with other_session(pg_url, application_name=VICTIM) as victim:
        text = refused(pg, sql, params, match="ends")
        assert "victim_tag" in text, text
        assert victim.execute("SELECT 1").fetchone() == (1,)


@pytest.mark.parametrize("sql,says", [
    # the operator of a type of its own, where values of the type meet
    ("SELECT a = b AS same FROM (SELECT ROW('x')::tag_t AS a, ROW('y')::tag_t AS b) AS s",
     "call tag_eq(tag_t,tag_t) through the operator =(tag_t,tag_t)"),
    # the cast, where its two types meet
    ("SELECT CAST('x'::text AS tag_t) AS t",
     "call tag_of(text) without naming it, through the cast from text to tag_t"),
    # an explicit cast where the text casts to its type
    ("SELECT tag::integer AS n FROM asset",
     "call int_of(text) without naming it, through the cast from text to integer"),
    ("SELECT CAST(tag AS int4) AS n FROM asset", "call int_of(text) without naming it, through the cast from text to "
     "integer"),
])
def test_what_a_query_does_reach_of_them_is_still_judged(pg, made, sql, says):
    made(*UNTOUCHED["an operator = on a type of its own"], *UNTOUCHED["a cast with a function of its own"][1:],
         *UNTOUCHED["an explicit cast between the server's types"])
    text = refused(pg, sql)
    assert says in text, text


def test_a_changed_catalogue_is_judged_anew(pg, made):
    # a read judged once is not judged again while nothing has changed;
    # every change of the catalogue is seen by the next read
    made(("CREATE TABLE guarded (n int)", "DROP TABLE guarded"),
         ("CREATE FUNCTION th(int) RETURNS int STABLE LANGUAGE sql AS 'SELECT $1'", "DROP FUNCTION th(int)"),
         ("CREATE VIEW shown AS SELECT 1 AS n", "DROP VIEW IF EXISTS shown"))
    reads = ["SELECT n FROM guarded", "SELECT th(1) AS n", "SELECT n FROM shown"]
    for _ in range(3):
        assert [fetch_all(pg, sql, {}) for sql in reads] == [[], [{"n": 1}], [{"n": 1}]]
    with pg.begin() as conn:
        conn.exec_driver_sql("ALTER TABLE guarded ENABLE ROW LEVEL SECURITY")
        conn.exec_driver_sql("CREATE POLICY seeds ON guarded USING (setseed(0.5) IS NULL)")
    refused(pg, reads[0], match="row security policy seeds")
    with pg.begin() as conn:
        conn.exec_driver_sql("ALTER FUNCTION th(int) VOLATILE")
    refused(pg, reads[1], match=r"th\(integer\)")
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE OR REPLACE VIEW shown AS SELECT length(setseed(0.5)::text) AS n")
    refused(pg, reads[2], match="the view shown")


def test_a_session_that_resolves_names_otherwise_is_judged_as_it_resolves_them(pg_url, made, pg):
    # one pooled session's search path reaches another schema's asset, a
    # view that acts; another session's temporary view shadows asset: each
    # read is judged as its own session resolves its names
    made(("CREATE SCHEMA other", "DROP SCHEMA other CASCADE"),
         ("CREATE VIEW other.asset AS SELECT setseed(0.5)::text AS s", "SELECT 1"))
    eng = connect(pg_url)
    eng.dispose()
    eng = sa.create_engine(eng.url, poolclass=sa.pool.StaticPool)
    try:
        assert fetch_all(eng, "SELECT tag FROM asset", {}) == [{"tag": "P-1"}]
        with eng.connect() as conn:
            conn.exec_driver_sql("SET search_path = other, public")
            conn.commit()
        refused(eng, "SELECT * FROM asset", match="setseed")
        with eng.connect() as conn:
            conn.exec_driver_sql("RESET search_path")
            conn.exec_driver_sql("CREATE TEMPORARY VIEW asset AS SELECT setseed(0.5)::text AS s")
            conn.commit()
        refused(eng, "SELECT * FROM asset", match="setseed")
    finally:
        eng.dispose()


XML = "'<r><a>1</a></r>'"


@pytest.mark.parametrize("sql", [
    f"SELECT xpath('/r/a', {XML}::xml) AS x",
    f"SELECT xpath('/r/a', {XML}::xml, ARRAY[ARRAY['a', 'urn:a']]) AS x",
    f"SELECT xpath_exists('/r/a', {XML}::xml) AS x",
    f"SELECT pg_catalog.xpath_exists('/r/a', {XML}::xml, '{{}}') AS x",
    f"SELECT XMLEXISTS('/r/a' PASSING BY REF ({XML}::xml)) AS x",
    f"SELECT 1 AS x WHERE {XML}::xml IS DOCUMENT AND XMLEXISTS('/r' PASSING ({XML}::xml))",
    "SELECT x FROM paths",
])
def test_xml_paths_no_time_limit_stops_are_refused(pg, made, sql):
    made(("CREATE VIEW paths AS SELECT xpath('/r', '<r/>'::xml) AS x", "DROP VIEW paths"))
    text = refused(pg, sql)
    assert text.endswith(pgc._WHY["unbounded"] + "."), text


@pytest.mark.parametrize("sql", [
    f"SELECT * FROM XMLTABLE('/r/a' PASSING ({XML}::xml) COLUMNS a int PATH '.') AS t",
    f"SELECT * FROM xmltable ('/r/a' PASSING ({XML}::xml) COLUMNS a int) AS t",
    "SELECT a FROM tabled",
])
def test_xmltable_is_refused_as_written_and_in_a_view(pg, made, sql):
    made(("CREATE VIEW tabled AS SELECT * FROM XMLTABLE('/r' PASSING ('<r/>'::xml) COLUMNS a int PATH '.')",
          "DROP VIEW tabled"))
    text = refused(pg, sql, match="XMLTABLE")
    assert "past any time limit" in text, text


def _extension(pg, name):
    if not fetch_all(pg, "SELECT 1 AS x FROM pg_available_extensions WHERE name = :n", {"n": name}):
        pytest.skip(f"the server has no extension {name}")


@pytest.mark.parametrize("sql", [
    f"SELECT xpath_string({XML}, '/r/a') AS x",
    f"SELECT xpath_number({XML}, '/r/a') AS x",
    f"SELECT xpath_bool({XML}, '/r/a') AS x",
    f"SELECT xpath_nodeset({XML}, '/r/a') AS x",
    f"SELECT public.xpath_list({XML}, '/r/a') AS x",
    f"SELECT xslt_process({XML}, '<xsl:stylesheet version=\"1.0\" "
    "xmlns:xsl=\"http://www.w3.org/1999/XSL/Transform\"/>') AS x",
])
def test_the_xml_extensions_paths_and_stylesheets_are_refused(pg, made, sql):
    _extension(pg, "xml2")
    made(("CREATE EXTENSION xml2", "DROP EXTENSION xml2"))
    text = refused(pg, sql)
    assert text.endswith(pgc._WHY["unbounded"] + "."), text


@pytest.mark.parametrize("sql,rows", [
    ("SELECT length(gen_random_uuid()::text) AS n", [{"n": 36}]),
    ("SELECT length(public.gen_random_uuid()::text) AS n", [{"n": 36}]),
    ("SELECT length(pg_catalog.gen_random_uuid()::text) AS n", [{"n": 36}]),
])
def test_random_uuids_read_where_pgcrypto_is_installed(pg, made, sql, rows):
    _extension(pg, "pgcrypto")
    made(("CREATE EXTENSION pgcrypto", "DROP EXTENSION pgcrypto"))
    assert fetch_all(pg, sql, {}) == rows


# Volatile functions of the server and of the extensions shipped with it
# that only read (they draw random numbers or read what changes), by the
# extension that holds them; and acting neighbours of theirs, refused.
READING = [
    (None, "SELECT pg_database_size(current_database()) > 0 AS a, pg_database_size(d.oid) > 0 AS b, "
           "pg_tablespace_size('pg_default') > 0 AS c, pg_tablespace_size(t.oid) > 0 AS d FROM pg_database AS d, "
           "pg_tablespace AS t WHERE d.datname = current_database() AND t.spcname = 'pg_default'",
     [{"a": True, "b": True, "c": True, "d": True}]),
    (None, "SELECT pg_current_wal_lsn() IS NOT NULL AS a, pg_current_wal_insert_lsn() IS NOT NULL AS b, "
           "pg_current_wal_flush_lsn() IS NOT NULL AS c", [{"a": True, "b": True, "c": True}]),
    ("uuid-ossp", "SELECT length(uuid_generate_v4()::text) AS a, length(uuid_generate_v1mc()::text) AS b, "
                  "length(uuid_generate_v1()::text) AS c", [{"a": 36, "b": 36, "c": 36}]),
    ("pgcrypto", "SELECT length(gen_random_bytes(16)) AS n, length(gen_salt('bf')) AS s, length(gen_salt('bf', 6)) "
                 "AS r, pgp_sym_decrypt(pgp_sym_encrypt('x', 'k'), 'k') AS p", [{"n": 16, "s": 29, "r": 29, "p": "x"}]),
    ("tablefunc", "SELECT count(*) AS n FROM normal_rand(3, 0, 1)", [{"n": 3}]),
    # (the table's pages, however many dead rows earlier tests left in it,
    # are its file's size in the server's blocks)
    ("pgstattuple", "SELECT (pgstattuple('asset')).tuple_count AS a, (pgstattuple('asset'::regclass)).tuple_count AS b, "
                    "pg_relpages('asset') = s.pages AS c, pg_relpages('asset'::regclass) = s.pages AS d, "
                    "(pgstatindex('asset_pkey')).index_size > 0 AS e, "
                    "(pgstattuple_approx('asset'::regclass)).table_len > 0 AS f "
                    "FROM (SELECT pg_relation_size('asset') / current_setting('block_size')::int AS pages) AS s "
                    "WHERE s.pages >= 1",
     [{"a": 1, "b": 1, "c": True, "d": True, "e": True, "f": True}]),
]
ACTING_NEIGHBOURS = [
    (None, "SELECT setseed(0.5)::text AS s", "setseed"),
    (None, "SELECT pg_notify('c', 'x')::text AS n", "pg_notify"),
    (None, "SELECT pg_stat_force_next_flush()::text AS f", "pg_stat_force_next_flush"),
    ("pg_trgm", "SELECT set_limit(0.5) AS l", "set_limit"),
    ("pg_visibility", "SELECT pg_truncate_visibility_map('asset')::text AS t", "pg_truncate_visibility_map"),
    ("pg_prewarm", "SELECT pg_prewarm('asset') AS n", "pg_prewarm"),
]


@pytest.mark.parametrize("extension,sql,rows", READING)
def test_volatile_functions_that_only_read_are_answered(pg, made, extension, sql, rows):
    if extension:
        _extension(pg, extension)
        made((f'CREATE EXTENSION IF NOT EXISTS "{extension}"', f'DROP EXTENSION IF EXISTS "{extension}"'))
    assert fetch_all(pg, sql, {}) == rows


@pytest.mark.parametrize("extension,sql,name", ACTING_NEIGHBOURS)
def test_their_acting_neighbours_stay_refused(pg, made, extension, sql, name):
    if extension:
        _extension(pg, extension)
        made((f'CREATE EXTENSION IF NOT EXISTS "{extension}"', f'DROP EXTENSION IF EXISTS "{extension}"'))
    refused(pg, sql, match=f"call {name}\\(.*marks volatile")


@pytest.mark.parametrize("sql,rows", [
    ("SELECT pg_relation_size('asset') >= 0 AS a, pg_total_relation_size('asset') >= 0 AS b, "
     "pg_table_size('asset') >= 0 AS c, pg_indexes_size('asset') >= 0 AS d, "
     "pg_relation_size('asset', 'main') >= 0 AS e", [{"a": True, "b": True, "c": True, "d": True, "e": True}]),
    ("SELECT pg_sleep_for('1 millisecond')::text AS s, pg_sleep_until(now())::text AS u", [{"s": "", "u": ""}]),
    ("EXPLAIN SELECT 1", [{"QUERY PLAN": "Result  (cost=0.00..0.01 rows=1 width=4)"}]),
    ("EXPLAIN (COSTS OFF) SELECT tag FROM asset WHERE id = :i", None),
    ("SELECT update, t.update AS u FROM (SELECT 2 AS update) AS t", [{"update": 2, "u": 2}]),
    ("SELECT x AS delete FROM (VALUES (1)) AS v (x) ORDER BY delete", [{"delete": 1}]),
    # the server's own views that read its state (their functions are
    # volatile, as the state changes between calls, and only read)
    ("SELECT count(*) > 0 AS l, count(DISTINCT pid) >= 1 AS p FROM pg_locks", [{"l": True, "p": True}]),
    ("SELECT count(*) >= 0 AS s FROM pg_sequences", [{"s": True}]),
])
def test_reads_an_administrator_makes_run(pg, sql, rows):
    got = fetch_all(pg, sql, {"i": 1})
    assert got == rows if rows is not None else got


@pytest.mark.parametrize("sql,says", [
    ("EXPLAIN ANALYZE SELECT 1", "EXPLAIN ANALYZE"),
    ("EXPLAIN (ANALYZE, COSTS OFF) SELECT 1", "EXPLAIN ANALYZE"),
    ("EXPLAIN UPDATE asset SET tag = 'x'", "change the database"),
    ("EXPLAIN SELECT setseed(0.5)", "setseed"),
    ("WITH x AS (UPDATE asset SET tag = 'x' RETURNING id) SELECT id FROM x", "change the database"),
    ("WITH x AS MATERIALIZED (DELETE FROM asset RETURNING id) SELECT id FROM x", "change the database"),
    ("SELECT * FROM asset FOR NO KEY UPDATE", "FOR UPDATE"),
])
def test_what_explain_and_the_words_of_a_change_still_refuse(pg, sql, says):
    refused(pg, sql, match=says)


# EXPLAIN's options as the server reads them, with what it makes of each:
# "runs" (ANALYZE: the statement is run), "plans" (ANALYZE off: only
# planned), "error" (the server refuses the option or its value).
EXPLAINED = [
    ("ANALYZE", "runs"), ("analyse VERBOSE", "runs"), ("VERBOSE", "plans"), ("(ANALYZE)", "runs"),
    ('("analyze")', "runs"), ('("analyze", COSTS OFF)', "runs"), ("(COSTS OFF, AnAlYsE)", "runs"),
    ("(ANALYZE true)", "runs"), ("(ANALYZE on)", "runs"), ("(analyze 1)", "runs"), ("(ANALYZE +1)", "runs"),
    ('("analyze" "TRUE")', "runs"), ('(ANALYZE "On")', "runs"), ("(ANALYZE 'on')", "runs"),
    ("(analyze false, verbose)", "plans"), ("(ANALYZE off)", "plans"), ("(ANALYZE 0)", "plans"),
    ('("analyze" "OFF")', "plans"), ("(ANALYZE 00)", "plans"), ("(ANALYZE -0)", "plans"),
    ("(ANALYZE off, ANALYZE)", "runs"),
    ('("ANALYZE")', "error"), ('("analyse")', "error"), ("(ANALYZE 2)", "error"), ("(ANALYZE 'yes')", "error"),
]


@pytest.mark.parametrize("options,server", EXPLAINED)
def test_explains_options_are_read_as_the_server_reads_them(pg, pg_url, options, server):
    # Each spelling is tried on the server first (in a transaction rolled
    # back): a plan with actual times says it ran the statement. The reader
    # refuses every one that runs, and answers one that only plans as the
    # server does.
    import psycopg

    sql = f"EXPLAIN {options} SELECT 1 AS x"
    with other_session(pg_url) as plain:
        try:
            with plain.transaction(force_rollback=True):
                lines = [r[0] for r in plain.execute(sql).fetchall()]
        except psycopg.Error:
            lines = None
    said = "error" if lines is None else "runs" if any("actual" in line for line in lines) else "plans"
    assert said == server, (sql, lines)
    if server == "runs":
        refused(pg, sql, match="EXPLAIN ANALYZE runs")
    elif server == "plans":
        assert [r["QUERY PLAN"] for r in fetch_all(pg, sql, {})] == lines
    else:
        with pytest.raises((ValueError, sa.exc.DBAPIError)):
            fetch_all(pg, sql, {})


def test_no_statement_or_plan_outlives_a_read(pg, pg_url):
    # every read is sent without preparing it, whatever its text: the
    # session the pool hands out next holds no statement and no plan of it
    count = "SELECT count(*) AS n FROM pg_prepared_statements"
    for i in range(40):
        assert fetch_all(pg, f"SELECT {i} AS i, tag FROM asset WHERE id = :a", {"a": 1}) == [{"i": i, "tag": "P-1"}]
        assert fetch_all(pg, "SELECT tag FROM asset WHERE id = :a", {"a": 1}) == [{"tag": "P-1"}]
    assert fetch_all(pg, count, {}) == [{"n": 0}]
    big = "SELECT length(:s) AS n /* " + "x" * 400_000 + " */"
    for _ in range(5):
        assert fetch_all(pg, big, {"s": "abc"}) == [{"n": 3}]
    assert fetch_all(pg, count, {}) == [{"n": 0}]
    # what plans the session holds are those of the statement that asks
    # (no 400 kB text of the reads before it), beside the foreign keys'
    # checks of the rows the fixture wrote on the same pooled session
    held = fetch_all(pg, "SELECT count(*) AS n, coalesce(sum(total_bytes), 0) AS b FROM pg_backend_memory_contexts "
                         "WHERE name IN ('CachedPlan', 'CachedPlanSource') "
                         "AND ident NOT LIKE 'SELECT 1 FROM ONLY %%FOR KEY SHARE OF x'", {})[0]
    assert held["n"] <= 2 and held["b"] < 100_000, held


def test_no_statement_outlives_a_read_confirmed_by_its_fingerprint(pg, monkeypatch):
    # Beside other sessions' commits a read's confirmations evaluate the
    # judgement's fingerprint, prepared once in the read's transaction: on
    # one pooled session, reads that answer, that find the catalogue changed
    # and are judged anew, and that the server fails as it plans them leave
    # no statement on the session
    monkeypatch.setattr(pgc, "_CALM", 1e9)  # (as beside a writer: never calm)
    eng = sa.create_engine(pg.url, poolclass=sa.pool.StaticPool)
    count = "SELECT count(*) AS n FROM pg_prepared_statements"
    try:
        with pg.begin() as conn:
            conn.exec_driver_sql("CREATE OR REPLACE VIEW shown AS SELECT 1 AS n")
        for i in range(3):
            assert fetch_all(eng, "SELECT tag FROM asset WHERE id = :a", {"a": 1}) == [{"tag": "P-1"}]
            assert fetch_all(eng, "SELECT n FROM shown", {}) == [{"n": 1}]
            with pg.begin() as conn:
                conn.exec_driver_sql(f"CREATE OR REPLACE VIEW shown AS SELECT 1 AS n WHERE {i} >= 0")
            assert fetch_all(eng, "SELECT n FROM shown", {}) == [{"n": 1}]
            with pytest.raises(sa.exc.DataError, match="division by zero"):
                fetch_all(eng, "SELECT 1 / 0 AS n", {})
            assert plain_read(eng, count) == [{"n": 0}]
    finally:
        eng.dispose()
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP VIEW IF EXISTS shown")


def test_the_engines_sessions_end_with_it(pg_url):
    sessions = ("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() "
                "AND pid <> pg_backend_pid()")
    with other_session(pg_url) as other:
        before = other.execute(sessions).fetchone()[0]
        eng = connect(pg_url)
        assert fetch_all(eng, "SELECT 1 AS a", {}) == [{"a": 1}]
        assert other.execute(sessions).fetchone()[0] > before
        eng.dispose()
        for _ in range(100):
            if other.execute(sessions).fetchone()[0] == before:
                break
            time.sleep(0.05)
        assert other.execute(sessions).fetchone()[0] == before


def test_the_texts_kept_are_bounded_by_their_size(monkeypatch):
    # a reader's texts are kept for the next read of the same text; long
    # texts are read again instead of kept, and the texts kept stay within
    # their budget however many arrive
    monkeypatch.setattr(db, "_texts", db._TextCache())
    eng = connect()
    try:
        for i in range(300):
            sql = f"SELECT {i} AS i /* {'x' * 60_000} */"
            assert fetch_all(eng, sql, {}) == [{"i": i}]
        assert db._texts._characters <= db._CACHED_CHARACTERS
        fetch_all(eng, "SELECT 1 AS a /* " + "y" * (1 << 20) + " */", {})
        assert all(len(key[0]) <= db._CACHED_TEXT_LENGTH for key in db._texts._items)
    finally:
        eng.dispose()


# ---- values built into a row type: its fields' domains are coerced to ----

@pytest.fixture
def acting_domains(pg, made):
    """Tables of a row each, whose columns are of domains (one over text,
    one over an array) whose checks end the victim's session (added once
    the rows are in, which they would run for); and hstore."""
    _extension(pg, "hstore")
    made((ENDS, "DROP FUNCTION ends(text)"),
         ("CREATE DOMAIN victim_tag AS text", "DROP DOMAIN victim_tag"),
         ("CREATE DOMAIN victim_list AS int[]", "DROP DOMAIN victim_list"),
         ("CREATE TABLE t_dom (id int, d victim_tag)", "DROP TABLE t_dom"),
         ("CREATE TABLE t_arr (id int, a victim_list)", "DROP TABLE t_arr"),
         ("INSERT INTO t_dom VALUES (1, NULL)", "SELECT 1"),
         ("INSERT INTO t_arr VALUES (1, NULL)", "SELECT 1"),
         ("ALTER DOMAIN victim_tag ADD CHECK (ends(VALUE)) NOT VALID", "SELECT 1"),
         ("ALTER DOMAIN victim_list ADD CHECK (ends(VALUE::text)) NOT VALID", "SELECT 1"),
         ("CREATE EXTENSION IF NOT EXISTS hstore", "DROP EXTENSION IF EXISTS hstore"))


@pytest.mark.parametrize("sql", [
    """SELECT jsonb_populate_record(t, '{"d": "x"}')::text AS r FROM t_dom t""",
    """SELECT json_populate_record(t, '{"d": "x"}')::text AS r FROM t_dom AS t""",
    """SELECT (jsonb_populate_recordset(t, '[{"d": "x"}]')).id FROM t_dom t""",
    """SELECT json_populate_record(x, '{"d": "x"}', true)::text AS r FROM (SELECT t FROM t_dom t) AS s (x)""",
    """SELECT populate_record(t, 'd=>x'::hstore)::text AS r FROM t_dom t""",
    """SELECT (t #= 'd=>x'::hstore)::text AS r FROM t_dom t""",
    """SELECT jsonb_populate_record(t, '{"a": [1]}')::text AS r FROM t_arr t""",
    # the server's input functions that take the type to make by its oid
    "SELECT domain_in('x', 'victim_tag'::regtype, -1)::text AS r",
    "SELECT record_in('(1,x)', 't_dom'::regtype, -1)::text AS r",
    "SELECT array_in('{x}', 'victim_tag'::regtype, -1)::text AS r",
])
def test_a_row_built_from_outside_data_runs_its_fields_checks(pg, pg_url, acting_domains, sql):
    # A function that builds a row from JSON or hstore coerces into the
    # fields of the row it is given (a table's row, not only a type the text
    # names), and an input function given a type's oid coerces into that
    # type: the domains' checks count as reached, and are refused; the
    # victim's session lives on.
    with other_session(pg_url, application_name=VICTIM) as victim:
        text = refused(pg, sql)
        assert "ends(text)" in text or "makes a value of a type given by its oid" in text, text
        assert victim.execute("SELECT 1").fetchone() == (1,)


def test_rows_of_such_tables_read_as_ever(pg, acting_domains):
    # reading those tables, their rows as values, and JSON of them coerce
    # into nothing
    assert fetch_all(pg, "SELECT id, d, row_to_json(t)::text AS j FROM t_dom t", {}) == [
        {"id": 1, "d": None, "j": '{"id":1,"d":null}'}]


# ---- operators of the database's own: where the server finds them ----

def test_an_operator_in_a_schema_no_path_names_is_not_the_servers_choice(pg, made):
    # sh.+(integer, integer) calls a volatile function; the server finds it
    # only where the text names its schema (OPERATOR(sh.+)), so an ordinary
    # 1 + 1 reads, for every search path that leaves sh out or puts it after
    # the server's own schema
    made(("CREATE SCHEMA sh", "DROP SCHEMA sh CASCADE"),
         ("CREATE FUNCTION sh.plus(int, int) RETURNS int LANGUAGE sql AS 'SELECT $1 + $2'", "SELECT 1"),
         ("CREATE OPERATOR sh.+ (leftarg = int, rightarg = int, function = sh.plus)", "SELECT 1"))
    assert fetch_all(pg, "SELECT 1 + 1 AS n, id + 1 AS m FROM asset", {}) == [{"n": 2, "m": 2}]
    text = refused(pg, "SELECT 1 OPERATOR(sh.+) 1 AS n", match=r"sh\.plus\(integer,integer\)")
    assert "ALTER FUNCTION sh.plus(integer,integer) STABLE" in text, text
    with pg.connect() as conn:
        conn.exec_driver_sql("SET search_path = public, sh")
        conn.commit()
    try:
        assert fetch_all(pg, "SELECT 1 + 1 AS n", {}) == [{"n": 2}]
    finally:
        pg.dispose()


def test_an_operator_on_a_columns_type_is_judged_where_that_column_is_compared(pg, made):
    # An unlabelled = on a type of the database's own, the type of a column
    # of a table read: comparisons of other columns (a join on integer ids,
    # IN, ANY) read; comparing that column, or every column of its row,
    # is refused, naming the function to label.
    made(*UNTOUCHED["an operator = on a type of its own"],
         ("CREATE TABLE tagged_rows (id int, code tag_t)", "DROP TABLE tagged_rows"),
         ("INSERT INTO tagged_rows VALUES (1, ROW('a'))", "SELECT 1"))
    for sql in ["SELECT t.id FROM tagged_rows AS t JOIN asset AS a ON a.id = t.id WHERE t.id IN (1, 2)",
                "SELECT * FROM tagged_rows WHERE id = ANY (ARRAY[1, 3])",
                "SELECT count(*) AS n FROM tagged_rows AS t, asset AS a WHERE a.id = t.id"]:
        assert fetch_all(pg, sql, {}), sql
    for sql in ["SELECT id FROM tagged_rows WHERE code = code",
                "SELECT 1 AS x FROM tagged_rows AS a NATURAL JOIN tagged_rows AS b",
                "SELECT 1 AS x FROM tagged_rows AS a, tagged_rows AS b WHERE (a.*) = (b.*)"]:
        text = refused(pg, sql, match=r"tag_eq\(tag_t,tag_t\) through the operator =\(tag_t,tag_t\)")
        assert text.endswith("label it so: ALTER FUNCTION tag_eq(tag_t,tag_t) STABLE."), text


def test_a_standbys_state_is_read(pg):
    # where the server stands in recovery only reads its state
    assert fetch_all(pg, "SELECT pg_is_in_recovery() AS r, pg_last_wal_replay_lsn() IS NULL AS l, "
                         "pg_last_xact_replay_timestamp() IS NULL AS t", {}) == [{"r": False, "l": True, "t": True}]


def test_the_members_of_a_types_sorting_family_are_judged(pg, made):
    # A type of the database's own whose default sorting class compares
    # with an unlabelled (volatile) function: a query that may sort or
    # group values of the type reaches it through the family; one on other
    # types does not.
    ops = [("<", "lt", "<"), ("<=", "le", "<="), ("=", "eq", "="), (">=", "ge", ">="), (">", "gt", ">")]
    # (dropping the type drops its functions, operators and class)
    made(("CREATE TYPE ver AS (n int)", "DROP TYPE ver CASCADE"),
         ("CREATE FUNCTION ver_cmp(ver, ver) RETURNS int LANGUAGE sql AS 'SELECT ($1).n - ($2).n'", "SELECT 1"),
         *[(f"CREATE FUNCTION ver_{name}(ver, ver) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT ($1).n {sql} ($2).n'",
            "SELECT 1") for _, name, sql in ops],
         *[(f"CREATE OPERATOR {op} (leftarg = ver, rightarg = ver, function = ver_{name})", "SELECT 1")
           for op, name, _ in ops],
         ("CREATE OPERATOR CLASS ver_ops DEFAULT FOR TYPE ver USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
          "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 ver_cmp(ver, ver)", "SELECT 1"),
         ("CREATE TABLE versions (id int, v ver)", "DROP TABLE versions"))
    text = refused(pg, "SELECT v FROM versions ORDER BY v", match=r"ver_cmp\(ver,ver\)")
    assert "through the operator family ver_ops" in text, text
    assert "ALTER FUNCTION ver_cmp(ver,ver) STABLE" in text, text
    assert fetch_all(pg, "SELECT tag FROM asset ORDER BY tag", {}) == [{"tag": "P-1"}]


@pytest.fixture
def own_classes(pg, made):
    """A type of the database's own whose default sorting and hashing
    classes compare and hash with functions that act (made to act once a
    table of the type holds rows and a unique index of it); the table."""
    ops = [("<", "lt", "<"), ("<=", "le", "<="), ("=", "eq", "="), (">=", "ge", ">="), (">", "gt", ">")]
    made(("CREATE TYPE ver AS (n int)", "DROP TYPE ver CASCADE"),
         ("CREATE FUNCTION ver_cmp(ver, ver) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT ($1).n - ($2).n'",
          "SELECT 1"),
         ("CREATE FUNCTION ver_hash(ver) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT hashint4(($1).n)'", "SELECT 1"),
         *[(f"CREATE FUNCTION ver_{name}(ver, ver) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT ($1).n {sql} ($2).n'",
            "SELECT 1") for _, name, sql in ops],
         *[(f"CREATE OPERATOR {op} (leftarg = ver, rightarg = ver, function = ver_{name}"
            f"{', hashes, merges' if op == '=' else ''})", "SELECT 1") for op, name, _ in ops],
         ("CREATE OPERATOR CLASS ver_ops DEFAULT FOR TYPE ver USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
          "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 ver_cmp(ver, ver)", "SELECT 1"),
         ("CREATE OPERATOR CLASS ver_hash_ops DEFAULT FOR TYPE ver USING hash AS OPERATOR 1 =, "
          "FUNCTION 1 ver_hash(ver)", "SELECT 1"),
         ("CREATE TABLE versions (id int PRIMARY KEY, v ver UNIQUE)", "DROP TABLE versions"),
         ("INSERT INTO versions SELECT g, ROW(g)::ver FROM generate_series(1, 50) AS g", "SELECT 1"),
         ("ANALYZE versions", "SELECT 1"),
         ("CREATE OR REPLACE FUNCTION ver_cmp(ver, ver) RETURNS int VOLATILE LANGUAGE plpgsql "
          "AS $$BEGIN RAISE EXCEPTION 'acted'; END$$", "SELECT 1"),
         ("CREATE OR REPLACE FUNCTION ver_hash(ver) RETURNS int VOLATILE LANGUAGE plpgsql "
          "AS $$BEGIN RAISE EXCEPTION 'acted'; END$$", "SELECT 1"))
    return pg


@pytest.mark.parametrize("sql", [
    "SELECT count(*) AS n FROM versions",
    "SELECT id FROM versions WHERE id = 7 ORDER BY id",
    "SELECT * FROM versions WHERE id < 3 ORDER BY id",
    "SELECT a.id FROM versions AS a JOIN asset AS b ON b.id = a.id",
    "SELECT count(DISTINCT id) AS n, max(id) AS m FROM versions GROUP BY id % 2 ORDER BY 1",
])
def test_a_type_whose_classes_act_refuses_no_read_that_compares_none_of_its_values(own_classes, sql):
    # Reading a table that holds a column of the type (and a unique index
    # of it), counting its rows or comparing its other columns, never calls
    # the type's comparison or hash: answered as a plain read answers.
    expected = plain_read(own_classes, sql)
    assert isinstance(expected, list), expected
    assert fetch_all(own_classes, sql, {}) == expected


@pytest.mark.parametrize("sql", [
    "SELECT v FROM versions ORDER BY v",
    "SELECT DISTINCT v FROM versions",
    "SELECT count(*) AS n FROM versions GROUP BY v",
    "SELECT DISTINCT * FROM versions",
    "SELECT * FROM versions ORDER BY 2",
    "SELECT v FROM versions UNION SELECT v FROM versions",
    "SELECT count(*) AS n FROM (SELECT x FROM versions AS x GROUP BY x) AS g",
])
def test_a_read_that_compares_its_values_is_still_refused(own_classes, sql):
    # sorting, grouping or hashing the type's values (named, among all the
    # columns of rows compared, or in a row of the table as a value) calls
    # the functions that act, as a plain read shows
    assert plain_read(own_classes, sql)[-1] == "acted"
    refused(own_classes, sql, match=r"ver_(cmp|hash)\(ver(,ver)?\)")


# Names longer than the server's 63 bytes: the server cuts every name it
# reads, quoted or not, on a character's boundary, and finds the object of
# the cut name.
A61 = "a" * 61
B59 = "b" * 59
UTF8 = "fu_" + "é" * 30  # 63 bytes


@pytest.mark.parametrize("sql,says", [
    (f"SELECT f_{A61}zzzzzzz() AS x", f"f_{A61}()"),
    (f'SELECT "f_{A61}zzzzzzz"() AS x', f"f_{A61}()"),
    (f"SELECT F_{A61.upper()}ZZZ() AS x", f"f_{A61}()"),
    (f"SELECT sch_{B59}zzzzzzz.fn() AS x", f"sch_{B59}.fn()"),
    (f'SELECT "{UTF8}éééééééééé"() AS x', f'"{UTF8}"()'),
    (f"SELECT x FROM v_{A61}zzzzzzz", f"the view v_{A61}"),
    (f"SELECT 'x'::d_{A61}zzzzzzz AS x", f"the domain d_{A61}"),
])
def test_a_name_is_read_as_the_server_cuts_it(pg, made, sql, says):
    # Each name is of an unlabelled (so volatile) function, or of a view or
    # a domain's check that calls one; written longer than the server
    # keeps, it still names it.
    made((f"CREATE FUNCTION f_{A61}() RETURNS int LANGUAGE sql AS 'SELECT 1'", f"DROP FUNCTION f_{A61}()"),
         (f"CREATE SCHEMA sch_{B59}", f"DROP SCHEMA sch_{B59} CASCADE"),
         (f"CREATE FUNCTION sch_{B59}.fn() RETURNS int LANGUAGE sql AS 'SELECT 1'", "SELECT 1"),
         (f'CREATE FUNCTION "{UTF8}"() RETURNS int LANGUAGE sql AS \'SELECT 1\'', f'DROP FUNCTION "{UTF8}"()'),
         (f"CREATE VIEW v_{A61} AS SELECT f_{A61}() AS x", f"DROP VIEW v_{A61}"),
         (f"CREATE DOMAIN d_{A61} AS text CHECK (f_{A61}() = 1)", f"DROP DOMAIN d_{A61}"))
    text = refused(pg, sql, match="volatile")
    assert says in text, text


# Names of several bytes a character in databases in other encodings: the
# server cuts a name at its identifier length in the database's encoding
# (40 é are 40 bytes in LATIN1, 80 in UTF-8; 30 kana 60 bytes in EUC_JP,
# 90 in UTF-8; u and 40 kana 81 bytes in EUC_JP, cut to u and 31 kana).
E40, K30, K40 = "é" * 40, "カ" * 30, "カ" * 40


def _long_names(name, schema):
    """(DDL, query, the function as the refusal names it) of a function, a
    schema's function and a table function named with name; the schema
    written as schema in the query."""
    return [
        (f"CREATE FUNCTION {name}() RETURNS int LANGUAGE sql AS 'SELECT 1'", f"SELECT {name}() AS x", f'"{name}"()'),
        (f"CREATE SCHEMA s{name}", None, None),
        (f"CREATE FUNCTION s{name}.fn() RETURNS int LANGUAGE sql AS 'SELECT 1'", f"SELECT {schema}.fn() AS x",
         f'"s{name}".fn()'),
        (f"CREATE FUNCTION t{name}() RETURNS SETOF int LANGUAGE sql AS 'SELECT 1'", f"SELECT * FROM t{name}() AS t",
         f'"t{name}"()'),
    ]


ENCODED = {
    "LATIN1": _long_names(E40, f"s{E40}"),
    "EUC_JP": _long_names(K30, f'"s{K30}"') + [
        (f"CREATE FUNCTION u{K40}() RETURNS int LANGUAGE sql AS 'SELECT 1'", f"SELECT u{K40}() AS x",
         f'"u{K40[:31]}"()')],
}


@pytest.mark.parametrize("encoding", ENCODED)
def test_a_name_is_cut_where_the_databases_encoding_cuts_it(pg_url, encoding):
    # Each function is unlabelled (so volatile): the reader, which takes the
    # name for what the server keeps of it, finds it and refuses the read;
    # then the same made stable is answered.
    with database_in(pg_url, encoding.lower(), encoding) as url:
        eng = connect(url)
        try:
            with eng.begin() as conn:
                for ddl, _, _ in ENCODED[encoding]:
                    conn.exec_driver_sql(ddl)
            for _, sql, says in ENCODED[encoding]:
                if sql:
                    text = refused(eng, sql, match="volatile")
                    assert f"call {says}" in text, text
            with eng.begin() as conn:
                conn.exec_driver_sql("DO $$ DECLARE f regprocedure; BEGIN FOR f IN SELECT oid FROM pg_proc "
                                     "WHERE oid >= 16384 AND prolang = 14 "
                                     "AND prorettype = 'int4'::regtype LOOP "
                                     "EXECUTE format('ALTER FUNCTION %%s STABLE', f); END LOOP; END $$")
            for _, sql, _ in ENCODED[encoding]:
                if sql:
                    assert fetch_all(eng, sql, {}) == ([{"t": 1}] if "FROM" in sql else [{"x": 1}])
        finally:
            eng.dispose()


def test_a_long_name_that_only_reads_is_answered(pg, made):
    made((f"CREATE FUNCTION g_{A61}(int) RETURNS int STABLE LANGUAGE sql AS 'SELECT $1 + 1'",
          f"DROP FUNCTION g_{A61}(int)"),
         (f'CREATE TABLE "t_{A61}" ("c_{A61}" int)', f'DROP TABLE "t_{A61}"'),
         (f'INSERT INTO "t_{A61}" VALUES (41)', "SELECT 1"))
    rows = fetch_all(pg, f"SELECT g_{A61}zz(c_{A61}zz) AS x FROM t_{A61}zz", {})
    assert rows == [{"x": 42}]


def test_a_table_of_many_partitions_is_judged_without_its_partitions(pg, made):
    # A read through a partitioned table applies the table's own policies
    # and reads its partitions through their indexes: the judgement finds
    # what of the partitions can matter from the catalogue's other side (no
    # partition here is foreign, partitioned or indexed with a class of the
    # database's own), and what it stands on names no partition.
    made(("CREATE TABLE parted_many (id int, k int, v text, PRIMARY KEY (k, id)) PARTITION BY RANGE (k)",
          "DROP TABLE parted_many"),
         ("DO $$ BEGIN FOR i IN 0..299 LOOP EXECUTE format("
          "'CREATE TABLE parted_many_%%s PARTITION OF parted_many FOR VALUES FROM (%%s) TO (%%s)', i, i, i + 1); "
          "END LOOP; END $$", "SELECT 1"),
         ("INSERT INTO parted_many SELECT g, mod(g, 300), 'v' || g FROM generate_series(1, 3000) AS g", "SELECT 1"))
    sql = "SELECT v FROM parted_many WHERE k = 7 AND id = 7"
    for _ in range(2):
        assert fetch_all(pg, sql, {}) == [{"v": "v7"}]
    stands_on = [j.fingerprint[1] for j in pgc._judged_of(pg)._items.values() if j.fingerprint]
    with pg.connect() as conn:
        partitions = {str(r[0]) for r in conn.exec_driver_sql(
            "SELECT inhrelid FROM pg_inherits WHERE inhparent = 'parted_many'::regclass")}
    assert len(partitions) == 300
    # (each parameter is an array's text, {1,2,...}: no partition among
    # them, nor as many values as there are partitions)
    named = {v for params in stands_on for text in params.values() for v in text.strip("{}").split(",")}
    assert stands_on and not named & partitions, sorted(named & partitions)[:5]
    assert all(v.count(",") < 100 for params in stands_on for v in params.values()), stands_on


ACTING_CLASS = [
    ("CREATE FUNCTION acting_cmp(int, int) RETURNS int LANGUAGE sql "
     "AS 'SELECT CASE WHEN $1 < $2 THEN -1 WHEN $1 > $2 THEN 1 ELSE 0 END'", "DROP FUNCTION acting_cmp(int, int) CASCADE"),
    ("CREATE OPERATOR CLASS acting_int_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, "
     "OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 acting_cmp(int, int)", "SELECT 1"),
    ("CREATE TABLE parted_few (k int, v text) PARTITION BY RANGE (k)", "DROP TABLE parted_few"),
    ("CREATE TABLE parted_few_0 PARTITION OF parted_few FOR VALUES FROM (0) TO (10)", "SELECT 1"),
    ("CREATE TABLE inherited_from (k int)", "DROP TABLE inherited_from CASCADE"),
    ("CREATE TABLE inheriting () INHERITS (inherited_from)", "SELECT 1"),
]


@pytest.mark.parametrize("use,sql", [
    ("CREATE INDEX ON parted_few_0 (k acting_int_ops)", "SELECT v FROM parted_few WHERE k = 5"),
    ("CREATE TABLE parted_few_1 PARTITION OF parted_few FOR VALUES FROM (10) TO (20) "
     "PARTITION BY RANGE (k acting_int_ops)", "SELECT v FROM parted_few WHERE k = 15"),
    ("CREATE INDEX ON inheriting (k acting_int_ops)", "SELECT k FROM inherited_from WHERE k = 5"),
])
def test_what_the_tables_inheriting_from_one_read_use_is_judged(pg, made, use, sql):
    # A class of the database's own whose comparison is unlabelled (so
    # volatile): a read through the parent is refused where the class is
    # used by an index of one of its partitions or children, or by the key
    # of a partition partitioned in turn; answered where nothing uses it.
    made(*ACTING_CLASS)
    assert fetch_all(pg, sql, {}) == []
    made((use, "SELECT 1"))
    text = refused(pg, sql, match=r"acting_cmp\(integer,integer\)")
    assert "through the operator family acting_int_ops" in text, text


@pytest.fixture
def latin1(pg_url):
    """An engine on a database of the test cluster in LATIN1, one byte a
    character, whose locale folds letters beyond ASCII (skipped where the
    system has no such locale: .ci/run makes de_DE.ISO-8859-1)."""
    with database_in(pg_url, "latin1", "LATIN1", "de_DE.iso88591") as url:
        eng = connect(url)
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE FUNCTION fé() RETURNS int LANGUAGE sql AS 'SELECT 1'")
            conn.exec_driver_sql("CREATE TABLE ölbad (Ü int)")
        yield eng
        eng.dispose()


def test_a_name_is_folded_as_a_single_byte_server_folds_it(latin1):
    # In an encoding of one byte a character the server folds every letter
    # of a name written without quotes as its locale says: FÉ() is fé(),
    # unlabelled (so volatile).
    with latin1.connect() as conn:
        assert conn.exec_driver_sql("SELECT parse_ident('FÉ')").scalar() == ["fé"]
    for sql in ["SELECT FÉ() AS x", "SELECT fé() AS x", "SELECT x FROM (SELECT FÉ() AS x) AS t"]:
        refused(latin1, sql, match="volatile")
    assert fetch_all(latin1, "SELECT Ü FROM ÖLBAD", {}) == []


# ---- the type machinery of a query: operator families, range subtypes,
# ---- parameters as sent, implicit casts of the database's own

def _acting(name, args, value):
    """A function of the database's own (unlabelled, so volatile) that ends
    the victim's session and gives value."""
    return (f"CREATE FUNCTION {name}({args}) RETURNS {value[0]} LANGUAGE sql "
            f"AS $$SELECT {value[1]} FROM (SELECT ends('x')) AS e$$", f"DROP FUNCTION {name}({args}) CASCADE")


def _immutable(name, args, result, body):
    """A function of the database's own labelled immutable (in PL/pgSQL,
    which the planner does not inline into the query in its place)."""
    return (f"CREATE FUNCTION {name}({args}) RETURNS {result} IMMUTABLE LANGUAGE plpgsql AS 'BEGIN RETURN {body}; END'",
            f"DROP FUNCTION {name}({args}) CASCADE")


TABLES = [
    ("CREATE TABLE ta (x int)", "DROP TABLE ta"), ("INSERT INTO ta SELECT g FROM generate_series(1, 400) AS g", ""),
    ("CREATE TABLE tb (y int)", "DROP TABLE tb"), ("INSERT INTO tb SELECT g FROM generate_series(1, 40) AS g", ""),
    ("CREATE TABLE ta8 (x int8)", "DROP TABLE ta8"), ("INSERT INTO ta8 VALUES (1), (2)", ""),
    ("CREATE TABLE tc (z int8)", "DROP TABLE tc"), ("INSERT INTO tc VALUES (1), (2)", ""),
    ("ANALYZE ta, tb, ta8, tc", ""),
]
COMPARISONS = [("lt", "<", "<~"), ("le", "<=", "<=~"), ("eq", "=", "=~"), ("ge", ">=", ">=~"), ("gt", ">", ">~")]
MACHINERY = {
    # a hash family of its own whose hash function acts: a hash join on its
    # operator hashes with it
    "hash": [
        _immutable("eq_int", "int, int", "bool", "$1 = $2"),
        ("CREATE OPERATOR #= (leftarg = int, rightarg = int, function = eq_int, commutator = #=, restrict = eqsel, "
         "join = eqjoinsel, hashes)", ""),
        _acting("acting_hash", "int", ("int", "hashint4($1)")),
        ("CREATE OPERATOR CLASS acting_hash_ops FOR TYPE int USING hash AS OPERATOR 1 #=, "
         "FUNCTION 1 acting_hash(int)", ""),
    ],
    # a btree family of its own whose comparison acts: merge joins and
    # sorts by its operators compare with it
    "btree": [
        *[_immutable(f"{name}_int", "int, int", "bool", f"$1 {sql} $2") for name, sql, _ in COMPARISONS],
        *[(f"CREATE OPERATOR {op} (leftarg = int, rightarg = int, function = {name}_int, restrict = scalarltsel, "
           f"join = scalarltjoinsel{', merges, commutator = =~' if name == 'eq' else ''})", "")
          for name, _, op in COMPARISONS],
        _acting("acting_order", "int, int", ("int", "btint4cmp($1, $2)")),
        ("CREATE OPERATOR CLASS acting_order_ops FOR TYPE int USING btree AS OPERATOR 1 <~, OPERATOR 2 <=~, "
         "OPERATOR 3 =~, OPERATOR 4 >=~, OPERATOR 5 >~, FUNCTION 1 acting_order(int, int)", ""),
    ],
    # a btree family of its own across bigint and integer: an equivalence
    # class of #= derives the family's = between bigints, which acts
    "derived": [
        _immutable("eq_84", "int8, int4", "bool", "$1 = $2"),
        ("CREATE OPERATOR #= (leftarg = int8, rightarg = int4, function = eq_84, merges, restrict = eqsel, "
         "join = eqjoinsel)", ""),
        _acting("acting_eq8", "int8, int8", ("bool", "$1 = $2")),
        ("CREATE OPERATOR =*= (leftarg = int8, rightarg = int8, function = acting_eq8, merges, commutator = =*=, "
         "restrict = eqsel, join = eqjoinsel)", ""),
        ("CREATE OPERATOR FAMILY cross_ops USING btree", "DROP OPERATOR FAMILY cross_ops USING btree"),
        ("ALTER OPERATOR FAMILY cross_ops USING btree ADD OPERATOR 3 #= (int8, int4), OPERATOR 3 =*= (int8, int8), "
         + ", ".join(f"OPERATOR {n} {op} ({left}, {right})" for left, right in [("int8", "int8"), ("int8", "int4"),
                                                                               ("int4", "int4")]
                     for n, op in [(1, "<"), (2, "<="), (4, ">="), (5, ">")])
         + ", OPERATOR 3 = (int4, int4), FUNCTION 1 (int8, int4) btint84cmp(int8, int4), "
         "FUNCTION 1 (int8, int8) btint8cmp(int8, int8), FUNCTION 1 (int4, int4) btint4cmp(int4, int4)", ""),
    ],
    # a btree family of its own that holds the server's operators of boxes
    # (by area), which no family of the server's holds: a sort by one of
    # them compares with the family's function, which acts
    "own family, server's operators": [
        _acting("acting_area", "box, box", ("int", "btfloat8cmp(area($1), area($2))")),
        ("CREATE OPERATOR CLASS box_area_ops FOR TYPE box USING btree AS OPERATOR 1 <, OPERATOR 2 <=, OPERATOR 3 =, "
         "OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 acting_area(box, box)", ""),
        ("CREATE TABLE boxes (b box)", "DROP TABLE boxes"),
        ("INSERT INTO boxes VALUES ('(0,0),(1,1)'), ('(0,0),(2,2)')", ""),
    ],
    # a range type of its own whose subtype's class compares by a function
    # that acts (the range's input and operators compare its bounds)
    "range": [
        _acting("acting_order", "int, int", ("int", "btint4cmp($1, $2)")),
        ("CREATE OPERATOR CLASS acting_sub_ops FOR TYPE int USING btree AS OPERATOR 1 <, OPERATOR 2 <=, "
         "OPERATOR 3 =, OPERATOR 4 >=, OPERATOR 5 >, FUNCTION 1 acting_order(int, int)", ""),
        ("CREATE TYPE r_own AS RANGE (subtype = int4, subtype_opclass = acting_sub_ops)", "DROP TYPE r_own CASCADE"),
        ("CREATE TABLE rt (r r_own)", "DROP TABLE rt"),
    ],
    # implicit casts of its own from inet and double precision to a type of
    # its own that a function takes: a parameter sent as either reaches them
    "cast of a parameter": [
        ("CREATE TYPE box_t AS (v text)", "DROP TYPE box_t CASCADE"),
        _acting("box_of_inet", "inet", ("box_t", "ROW($1::text)::box_t")),
        _acting("box_of_float", "float8", ("box_t", "ROW($1::text)::box_t")),
        ("CREATE CAST (inet AS box_t) WITH FUNCTION box_of_inet(inet) AS IMPLICIT", ""),
        ("CREATE CAST (float8 AS box_t) WITH FUNCTION box_of_float(float8) AS IMPLICIT", ""),
        ("CREATE FUNCTION takes_box(box_t) RETURNS text STABLE LANGUAGE sql AS 'SELECT ($1).v'", ""),
    ],
    # operators of its own on a type of its own that an implicit cast of its
    # own reaches from inet, where no operator of the name takes inet
    "operator through a cast": [
        ("CREATE TYPE addr_t AS (a inet)", "DROP TYPE addr_t CASCADE"),
        _immutable("addr_of", "inet", "addr_t", "ROW($1)::addr_t"),
        ("CREATE CAST (inet AS addr_t) WITH FUNCTION addr_of(inet) AS IMPLICIT", ""),
        _acting("addr_match", "addr_t, addr_t", ("bool", "true")),
        ("CREATE OPERATOR ~~~ (leftarg = addr_t, rightarg = addr_t, function = addr_match)", ""),
        ("CREATE OPERATOR @@@ (leftarg = addr_t, rightarg = addr_t, function = addr_match)", ""),
        ("CREATE TABLE hosts (h inet)", "DROP TABLE hosts"), ("INSERT INTO hosts VALUES ('10.0.0.1')", ""),
    ],
}


class Halves(float):
    """A float of the caller's own class."""


def _parameter(kind):
    import ipaddress

    numpy = pytest.importorskip("numpy")
    return {"inet": ipaddress.ip_address("10.0.0.1"), "numpy": numpy.float64(2.5), "subclass": Halves(2.5)}[kind]


# Each case: the objects, the planner settings under which a plain read is
# seen to take the route, the query, its parameter, and the function that
# acts on the way.
ROUTES = [
    ("hash", ["SET LOCAL enable_nestloop = off", "SET LOCAL enable_mergejoin = off"],
     "SELECT count(*) AS n FROM ta JOIN tb ON ta.x #= tb.y", None, "acting_hash(integer)"),
    ("btree", ["SET LOCAL enable_nestloop = off", "SET LOCAL enable_hashjoin = off"],
     "SELECT count(*) AS n FROM ta JOIN tb ON ta.x =~ tb.y", None, "acting_order(integer,integer)"),
    ("btree", [], "SELECT x FROM ta ORDER BY x USING >~ LIMIT 1", None, "acting_order(integer,integer)"),
    ("btree", [], "SELECT row_number() OVER (ORDER BY x USING <~) AS r FROM ta LIMIT 1", None,
     "acting_order(integer,integer)"),
    ("btree", [], "SELECT array_agg(y ORDER BY y USING >~) AS a FROM tb", None, "acting_order(integer,integer)"),
    ("derived", ["SET LOCAL join_collapse_limit = 1", "SET LOCAL enable_hashjoin = off"],
     "SELECT count(*) AS n FROM ta8 JOIN tc ON true JOIN tb ON ta8.x #= tb.y AND tc.z #= tb.y", None,
     "acting_eq8(bigint,bigint)"),
    ("own family, server's operators", [], "SELECT b::text AS t FROM boxes ORDER BY b USING >", None,
     "acting_area(box,box)"),
    ("range", [], "SELECT '[1,5]'::r_own AS r", None, "acting_order(integer,integer)"),
    ("range", [], "SELECT r_own(1, 5) AS r", None, "acting_order(integer,integer)"),
    ("range", [], "SELECT r @> 3 AS c FROM rt", None, "acting_order(integer,integer)"),
    ("cast of a parameter", [], "SELECT takes_box(:p) AS v", "inet", "box_of_inet(inet)"),
    ("cast of a parameter", [], "SELECT takes_box(:p) AS v", "numpy", "box_of_float(double precision)"),
    ("cast of a parameter", [], "SELECT takes_box(:p) AS v", "subclass", "box_of_float(double precision)"),
    ("operator through a cast", [], "SELECT count(*) AS n FROM hosts WHERE h ~~~ h", None,
     "addr_match(addr_t,addr_t)"),
    ("operator through a cast", [], "SELECT count(*) AS n FROM hosts WHERE h @@@ h", None,
     "addr_match(addr_t,addr_t)"),
]


@pytest.mark.parametrize("case,settings,sql,parameter,acting", ROUTES)
def test_every_function_the_types_of_a_query_lead_to_is_judged(pg, pg_url, made, case, settings, sql, parameter,
                                                              acting):
    # A plain read ends the victim's session through the route (an operator
    # family's support function or member, a range's subtype comparison, a
    # cast of the database's own that a parameter or an operator reaches);
    # the reader refuses the read, naming the function, and the next victim
    # lives on.
    made((ENDS, "DROP FUNCTION ends(text) CASCADE"), *[t for t in TABLES if t[1]],
         *[(ddl, drop or "SELECT 1") for ddl, drop in MACHINERY[case]])
    for ddl, drop in TABLES:
        if not drop:
            with pg.begin() as conn:
                conn.exec_driver_sql(ddl)
    if case == "range":
        with pg.begin() as conn:
            conn.exec_driver_sql("INSERT INTO rt VALUES ('[1,5]')")
    params = {"p": _parameter(parameter)} if parameter else {}
    with other_session(pg_url, application_name=VICTIM) as victim:
        with pg.connect() as conn:
            for setting in settings:
                conn.exec_driver_sql(setting)
            conn.execute(sa.text(sql), params).fetchall()
            conn.rollback()
        with pytest.raises(Exception):
            victim.execute("SELECT 1")
    with other_session(pg_url, application_name=VICTIM) as victim:
        text = refused(pg, sql, params, match=r"marks volatile")
        assert acting in text, text
        assert victim.execute("SELECT 1").fetchone() == (1,)
