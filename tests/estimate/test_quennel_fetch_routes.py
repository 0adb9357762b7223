"""Routes by which the server's own code reaches code of the database's own
without the query naming it: the row security policies of the role a view
reads its tables as (its owner), the casts the server's functions of any
type call for the values they are given (the JSON builders, text
concatenation, quote_literal), also for values a query meets only as the
columns a function returns, the type modifier input function that the
server's readers of type names call for a name given as text, and the
operators of the database's own that the server chooses for the types an
operator's operands have.

Each case is first shown to run the database's function through a plain
read (it raises "acted"); the reader refuses the same read, naming the
function and the route, and reads that the server serves without it still
answer.
"""
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa

from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import fresh_engine, plain_read, refused  # noqa: E402
from reader_db import run_statements as _run  # noqa: E402

ACTS = "VOLATILE LANGUAGE plpgsql AS $$BEGIN RAISE EXCEPTION 'acted'; END$$"


@pytest.fixture
def roles(pg_url):
    """A schema with a table under row security (a policy for everyone that
    lets every row through) and a function that acts; a reading role and two
    roles that own views (the second a member of a group role), none a
    superuser nor the table's owner; the admin engine, an engine of the
    reading role and the roles' names (reader, owner, second owner, group);
    all dropped after."""
    admin = fresh_engine(pg_url)
    base = "rr_" + sa.make_url(pg_url).database[-20:]
    names = [base, base + "_vo", base + "_vo2", base + "_g"]
    reader, owner, second, group = (f'"{n}"' for n in names)
    _run(admin, *[f"DROP ROLE IF EXISTS {r}" for r in (reader, owner, second, group)],
         f"CREATE ROLE {reader} LOGIN", f"CREATE ROLE {owner}", f"CREATE ROLE {second}", f"CREATE ROLE {group}",
         f"GRANT {group} TO {second}",
         "DROP SCHEMA IF EXISTS rr CASCADE", "CREATE SCHEMA rr",
         f"CREATE FUNCTION rr.acting(int) RETURNS bool {ACTS}",
         "CREATE TABLE rr.t (x int)", "INSERT INTO rr.t VALUES (1), (2)",
         "ALTER TABLE rr.t ENABLE ROW LEVEL SECURITY", "CREATE POLICY everyone ON rr.t USING (true)",
         f"GRANT USAGE ON SCHEMA rr TO {reader}, {owner}, {second}, {group}",
         f"GRANT CREATE ON SCHEMA rr TO {owner}, {second}",
         f"GRANT SELECT ON rr.t TO {owner}, {second}, {reader}",
         f"GRANT EXECUTE ON FUNCTION rr.acting(int) TO PUBLIC",
         f"ALTER ROLE {reader} SET search_path = rr, public")
    eng = connect(sa.make_url(pg_url).set(username=names[0]).render_as_string(hide_password=False))
    try:
        yield admin, eng, names
    finally:
        eng.dispose()
        _run(admin, "DROP SCHEMA rr CASCADE", *[f'DROP OWNED BY "{n}"' for n in names],
             *[f'DROP ROLE "{n}"' for n in names])
        admin.dispose()


# Views of the table and the policies that apply where they are read:
# (statements, "{reader}", "{vo}", "{vo2}" and "{g}" standing for the roles;
# the read; whether the server runs the acting policy for it).
OWNERS = {
    "a policy for the view's owner": (
        ["CREATE POLICY owners ON rr.t AS RESTRICTIVE TO {vo} USING (rr.acting(x))",
         "CREATE VIEW rr.v AS SELECT x FROM rr.t", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", True),
    "a policy for a group the view's owner is a member of": (
        ["CREATE POLICY grouped ON rr.t AS RESTRICTIVE TO {g} USING (rr.acting(x))",
         "CREATE VIEW rr.v AS SELECT x FROM rr.t", "ALTER VIEW rr.v OWNER TO {vo2}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", True),
    "a view owned by one role over a view owned by another": (
        ["CREATE POLICY owners ON rr.t AS RESTRICTIVE TO {vo} USING (rr.acting(x))",
         "CREATE VIEW rr.inner_v AS SELECT x FROM rr.t", "ALTER VIEW rr.inner_v OWNER TO {vo}",
         "GRANT SELECT ON rr.inner_v TO {vo2}",
         "CREATE VIEW rr.v AS SELECT x FROM rr.inner_v", "ALTER VIEW rr.v OWNER TO {vo2}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", True),
    # (a security invoker view reads as the reading role, also where the
    # view of another role reads it)
    "a security invoker view read through the view of another role": (
        ["CREATE POLICY readers ON rr.t AS RESTRICTIVE TO {reader} USING (rr.acting(x))",
         "CREATE VIEW rr.inner_v WITH (security_invoker = on) AS SELECT x FROM rr.t",
         "CREATE VIEW rr.v AS SELECT x FROM rr.inner_v", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.inner_v TO {vo}", "GRANT SELECT ON rr.v TO {reader}"],
        "SELECT count(*) AS n FROM v", True),
    # (what a policy's subquery reads is read as the role the policy applies
    # to)
    "a policy in a subquery of the owner's policy": (
        ["CREATE TABLE rr.u (x int)", "INSERT INTO rr.u VALUES (1)", "ALTER TABLE rr.u ENABLE ROW LEVEL SECURITY",
         "CREATE POLICY everyone ON rr.u USING (true)",
         "CREATE POLICY guarded ON rr.u AS RESTRICTIVE TO {vo} USING (rr.acting(x))",
         "GRANT SELECT ON rr.u TO {vo}, {reader}",
         "CREATE POLICY owners ON rr.t AS RESTRICTIVE TO {vo} USING (EXISTS (SELECT FROM rr.u WHERE u.x = t.x))",
         "CREATE VIEW rr.v AS SELECT x FROM rr.t", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", True),
    # the server applies the policies of the role a view reads as, not the
    # reader's: these read
    "a security invoker view, read by a role the policy is not for": (
        ["CREATE POLICY owners ON rr.t AS RESTRICTIVE TO {vo} USING (rr.acting(x))",
         "CREATE VIEW rr.v WITH (security_invoker) AS SELECT x FROM rr.t", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", False),
    "a policy for the owner of a view that reads a security invoker view": (
        ["CREATE POLICY owners ON rr.t AS RESTRICTIVE TO {vo} USING (rr.acting(x))",
         "CREATE VIEW rr.inner_v WITH (security_invoker = on) AS SELECT x FROM rr.t",
         "CREATE VIEW rr.v AS SELECT x FROM rr.inner_v", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.inner_v TO {vo}", "GRANT SELECT ON rr.v TO {reader}"],
        "SELECT count(*) AS n FROM v", False),
    "a policy for the reader, read through its owner's view": (
        ["CREATE POLICY readers ON rr.t AS RESTRICTIVE TO {reader} USING (rr.acting(x))",
         "CREATE VIEW rr.v AS SELECT x FROM rr.t", "ALTER VIEW rr.v OWNER TO {vo}",
         "GRANT SELECT ON rr.v TO {reader}"], "SELECT count(*) AS n FROM v", False),
}


@pytest.mark.parametrize("case", OWNERS)
def test_the_policies_of_the_role_a_view_reads_as_are_judged(roles, pg_url, case):
    admin, eng, names = roles
    made, sql, acts = OWNERS[case]
    reader, vo, vo2, g = names
    _run(admin, *[s.format(reader=f'"{reader}"', vo=f'"{vo}"', vo2=f'"{vo2}"', g=f'"{g}"') for s in made])
    plain = sa.create_engine(eng.url)
    try:
        said = plain_read(plain, sql)
    finally:
        plain.dispose()
    if acts:
        assert said[-1] == "acted", said
        refused(eng, sql, match=r"acting\(integer\) through the row security policy \w+ of (rr\.)?[tu]")
    else:
        assert said == [{"n": 2}], said
        assert fetch_all(eng, sql, {}) == said


@pytest.fixture
def own_types(pg_url):
    """An enum of the database's own with casts of its own to json and to
    text that act, a domain over it, and a table of a row of each; then a
    type of its own whose type modifier input function acts, a function
    that takes it and a table of stored type names. The admin engine (a
    superuser: the base type's functions are the server's internal ones);
    all dropped after."""
    admin = fresh_engine(pg_url)
    _run(admin, "DROP SCHEMA IF EXISTS rt CASCADE", "CREATE SCHEMA rt",
         "CREATE TYPE rt.mood AS ENUM ('ok', 'sad')", "CREATE DOMAIN rt.dmood AS rt.mood",
         f"CREATE FUNCTION rt.mood_json(rt.mood) RETURNS json {ACTS}",
         "CREATE CAST (rt.mood AS json) WITH FUNCTION rt.mood_json(rt.mood)",
         f"CREATE FUNCTION rt.mood_text(rt.mood) RETURNS text {ACTS}",
         "CREATE CAST (rt.mood AS text) WITH FUNCTION rt.mood_text(rt.mood)",
         "CREATE TABLE rt.moods (id int, m rt.mood, d rt.dmood)", "INSERT INTO rt.moods VALUES (1, 'ok', 'sad')",
         "CREATE TYPE rt.myt",
         "CREATE FUNCTION rt.myt_in(cstring) RETURNS rt.myt IMMUTABLE STRICT LANGUAGE internal AS 'textin'",
         "CREATE FUNCTION rt.myt_out(rt.myt) RETURNS cstring IMMUTABLE STRICT LANGUAGE internal AS 'textout'",
         f"CREATE FUNCTION rt.myt_mod(cstring[]) RETURNS int {ACTS}",
         "CREATE TYPE rt.myt (input = rt.myt_in, output = rt.myt_out, typmod_in = rt.myt_mod, like = text)",
         "CREATE FUNCTION rt.takes(rt.myt) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT 1'",
         "CREATE TABLE rt.names (n text)", "INSERT INTO rt.names VALUES ('rt.myt(3)')")
    try:
        yield admin
    finally:
        _run(admin, "DROP SCHEMA rt CASCADE", "DROP OPERATOR IF EXISTS public.= (rt.level, rt.level)")
        admin.dispose()


@pytest.fixture
def returning(own_types):
    """Functions that return the enum (and a domain over text) as the column
    of their rows only: OUT parameters, RETURNS TABLE, rows of a composite
    type, a record the text defines; views whose queries read the enum's
    values into JSON; and an enum whose default ordering and equality (an
    = on the search path) act, as a function's column. The admin engine."""
    _run(own_types,
         "CREATE FUNCTION rt.fout(OUT id int, OUT m rt.mood) RETURNS SETOF record STABLE LANGUAGE sql "
         "AS $$SELECT 1, 'ok'::rt.mood$$",
         "CREATE FUNCTION rt.ftab() RETURNS TABLE (id int, m rt.mood) STABLE LANGUAGE sql AS $$SELECT 1, 'ok'::rt.mood$$",
         "CREATE TYPE rt.moodrow AS (id int, m rt.mood)",
         "CREATE FUNCTION rt.fcomp() RETURNS SETOF rt.moodrow STABLE LANGUAGE sql AS $$SELECT 1, 'ok'::rt.mood$$",
         "CREATE FUNCTION rt.frec() RETURNS SETOF record STABLE LANGUAGE sql AS $$SELECT 1, 'ok'::rt.mood$$",
         "CREATE VIEW rt.vj AS SELECT id, to_json(m) AS j FROM rt.moods",
         "CREATE VIEW rt.vout AS SELECT to_json(f) AS j FROM rt.fout() AS f",
         "CREATE TYPE rt.level AS ENUM ('low', 'high')",
         f"CREATE FUNCTION rt.level_cmp(rt.level, rt.level) RETURNS int {ACTS}",
         f"CREATE FUNCTION rt.level_eq(rt.level, rt.level) RETURNS bool {ACTS}",
         "CREATE OPERATOR public.= (leftarg = rt.level, rightarg = rt.level, function = rt.level_eq)",
         *[statement for op, fn in (("<", "lt"), ("<=", "le"), (">=", "ge"), (">", "gt")) for statement in (
             f"CREATE FUNCTION rt.level_{fn}(rt.level, rt.level) RETURNS bool IMMUTABLE LANGUAGE sql "
             f"AS 'SELECT enum_{fn}($1, $2)'",
             f"CREATE OPERATOR rt.{op} (leftarg = rt.level, rightarg = rt.level, function = rt.level_{fn})")],
         "CREATE OPERATOR CLASS rt.level_ops DEFAULT FOR TYPE rt.level USING btree AS OPERATOR 1 rt.<, "
         "OPERATOR 2 rt.<=, OPERATOR 3 public.=, OPERATOR 4 rt.>=, OPERATOR 5 rt.>, "
         "FUNCTION 1 rt.level_cmp(rt.level, rt.level)",
         "CREATE FUNCTION rt.flevel(OUT n int, OUT l rt.level) RETURNS SETOF record STABLE LANGUAGE sql "
         "AS $$VALUES (1, 'low'::rt.level), (2, 'high')$$")
    return own_types


# Reads that meet the enum only as a column a function returns (or a view
# reads), each running an acting cast or comparison of the database's own,
# and what the refusal names.
RETURNED = [
    ("SELECT to_json(f) AS j FROM rt.fout() AS f", "the cast from rt.mood to json"),
    ("SELECT jsonb_agg(f) AS j FROM rt.fout() AS f", "the cast from rt.mood to json"),
    ("SELECT row_to_json(rt.fout()) AS j", "the cast from rt.mood to json"),
    ("SELECT to_json(x) AS j FROM ROWS FROM (rt.fout()) AS x", "the cast from rt.mood to json"),
    ("SELECT 'x' || m AS t FROM rt.ftab()", "the cast from rt.mood to text"),
    ("SELECT quote_literal(m) AS t FROM rt.ftab()", "the cast from rt.mood to text"),
    ("SELECT m::json AS j FROM rt.ftab()", "the cast from rt.mood to json"),
    ("SELECT (rt.fout()).m::text AS t", "the cast from rt.mood to text"),
    ("SELECT to_json(x) AS j FROM rt.fcomp() AS x", "the cast from rt.mood to json"),
    ("SELECT 'x' || m AS t FROM rt.frec() x (id int, m rt.mood)", "the cast from rt.mood to text"),
    ("SELECT j FROM rt.vj", "the cast from rt.mood to json"),
    ("SELECT j FROM rt.vout", "the cast from rt.mood to json"),
    ("SELECT n FROM rt.flevel() ORDER BY l", "level_cmp"),
    ("SELECT count(*) AS n FROM rt.flevel() AS a JOIN rt.flevel() AS b ON a.l = b.l", "level_eq"),
]


@pytest.mark.parametrize("sql,says", RETURNED)
def test_the_types_of_the_columns_a_function_returns_are_followed(returning, sql, says):
    assert plain_read(returning, sql)[-1] == "acted"
    text = refused(returning, sql)
    assert says in text, text


def test_reads_of_such_columns_without_those_routes_answer(returning):
    assert fetch_all(returning, "SELECT id, m FROM rt.fout()", {}) == [{"id": 1, "m": "ok"}]
    assert fetch_all(returning, "SELECT n FROM rt.flevel() WHERE n = 2", {}) == [{"n": 2}]
    assert fetch_all(returning, "SELECT to_json(id) AS j FROM rt.fout()", {}) == [{"j": 1}]


# Reads whose server functions call the casts of the enum (to json for the
# JSON builders, for every field and element; to text for concatenation
# and quoting), and the cast named.
CASTS = [
    ("SELECT to_json(m) AS j FROM rt.moods", "json"),
    ("SELECT to_jsonb(d) AS j FROM rt.moods", "json"),
    ("SELECT row_to_json(x) AS j FROM rt.moods AS x", "json"),
    ("SELECT json_agg(x) AS j FROM rt.moods AS x", "json"),
    ("SELECT jsonb_agg(m) AS j FROM rt.moods", "json"),
    ("SELECT json_build_object('k', m) AS j FROM rt.moods", "json"),
    ("SELECT jsonb_build_array(1, ARRAY[m]) AS j FROM rt.moods", "json"),
    ("SELECT json_object_agg(id, m) AS j FROM rt.moods", "json"),
    ("SELECT array_to_json(array_agg(d)) AS j FROM rt.moods", "json"),
    ("SELECT to_json(ROW(1, ROW(m))) AS j FROM rt.moods", "json"),
    ("SELECT 'mood: ' || m AS t FROM rt.moods", "text"),
    ("SELECT m || '!' AS t FROM rt.moods", "text"),
    ("SELECT quote_literal(m) AS t FROM rt.moods", "text"),
    ("SELECT quote_nullable(d) AS t FROM rt.moods", "text"),
]


@pytest.mark.parametrize("sql,target", CASTS)
def test_the_casts_the_servers_functions_call_are_judged(own_types, sql, target):
    assert plain_read(own_types, sql)[-1] == "acted"
    text = refused(own_types, sql, match=fr"mood_{target}\(rt\.mood\)")
    assert f"through the cast from rt.mood to {target}" in text, text


def test_reads_of_such_types_without_those_functions_answer(own_types):
    # the enum's own output (no cast), its comparisons, and the JSON and text
    # functions of other values of rows that hold it
    assert fetch_all(own_types, "SELECT m, d, m = 'ok' AS same, concat(m) AS c, format('%s', d) AS f "
                                "FROM rt.moods", {}) == [{"m": "ok", "d": "sad", "same": True, "c": "ok", "f": "sad"}]
    assert fetch_all(own_types, "SELECT to_json(id) AS j, 'n: ' || id AS s, json_agg(id) AS a "
                                "FROM rt.moods GROUP BY id", {}) == [{"j": 1, "s": "n: 1", "a": [1]}]


# Reads that give the server's readers of type names a name with
# modifiers (as text, from a parameter or a row): each calls the type's
# modifier input function.
TYPE_NAMES = [
    ("SELECT to_regtype(:p)::text AS t", {"p": "rt.myt(3)"}),
    ("SELECT 'rt.myt(3)'::regtype::text AS t", {}),
    ("SELECT CAST(:p AS regtype)::text AS t", {"p": "rt.myt(3)"}),
    ("SELECT n::regtype::text AS t FROM rt.names", {}),
    ("SELECT ARRAY[n]::regtype[]::text AS t FROM rt.names", {}),
    ("SELECT to_regprocedure('rt.takes(rt.myt(3))')::text AS t", {}),
    ("SELECT to_regoperator('pg_catalog.=(rt.myt(3), rt.myt(3))')::text AS t", {}),
    ("SELECT has_function_privilege('rt.takes(rt.myt(3))', 'EXECUTE') AS t", {}),
    ("SELECT has_function_privilege(current_user, :p, 'EXECUTE') AS t", {"p": "rt.takes(rt.myt(3))"}),
    ("SELECT has_type_privilege('rt.myt(3)', 'USAGE') AS t", {}),
    ("SELECT has_type_privilege(:p, 'USAGE') AS t", {"p": "rt.myt(3)"}),
    ("SELECT has_type_privilege(current_user, 'rt.myt(3)', 'USAGE') AS t", {}),
    ("SELECT has_type_privilege(r.oid, :p, 'USAGE') AS t FROM pg_roles AS r WHERE r.rolname = current_user",
     {"p": "rt.myt(3)"}),
    ("SELECT pg_get_object_address('type', '{rt.myt(3)}', '{}')::text AS t", {}),
    ("SELECT pg_get_object_address('function', '{rt.takes}', ARRAY[n])::text AS t FROM rt.names", {}),
    # an unknown value given the type of the others
    ("SELECT CASE WHEN n = '' THEN 'int4'::regtype ELSE 'rt.myt(3)' END::text AS t FROM rt.names", {}),
    ("SELECT coalesce(NULL::regtype, :p)::text AS t", {"p": "rt.myt(3)"}),
]


@pytest.mark.parametrize("sql,params", TYPE_NAMES)
def test_a_types_modifier_input_is_judged_where_a_type_name_is_read(own_types, sql, params):
    assert plain_read(own_types, sql, params)[-1] == "acted"
    text = refused(own_types, sql, params, match=r"myt_mod\(cstring\[\]\)")
    assert "through the type rt.myt" in text, text


def test_the_servers_readers_of_a_type_and_a_text_are_refused(own_types):
    # pg_input_is_valid and pg_input_error_info (PostgreSQL 16 on) call the
    # input function of a type named by a text, and its modifier input
    with own_types.connect() as conn:
        readers = conn.exec_driver_sql("SELECT to_regproc('pg_input_is_valid') IS NOT NULL").scalar()
    if not readers:
        pytest.skip("the server has no pg_input_is_valid")
    sql = "SELECT pg_input_is_valid('x', 'rt.myt(3)') AS t"
    assert plain_read(own_types, sql)[-1] == "acted"
    refused(own_types, sql, match=r"pg_input_is_valid\(text,text\), which makes a value of a type given by its oid "
                                  r"or name")


def test_values_of_regtype_read_no_name_and_answer(own_types):
    # a type of the database's own whose modifier input acts refuses no read
    # of regtype values that reads no name from a text: an oid cast, output,
    # compared with an oid or a literal (read as an oid)
    reads = [
        ("SELECT a.attname, a.atttypid::regtype::text AS t FROM pg_attribute AS a "
         "WHERE a.attrelid = 'rt.names'::regclass AND a.attnum = 1", {}, [{"attname": "n", "t": "text"}]),
        ("SELECT t.oid::regtype::text AS t FROM pg_type AS t WHERE t.typname = :n", {"n": "myt"}, [{"t": "rt.myt"}]),
        ("SELECT CAST(t.oid AS regtype)::text AS t FROM pg_type AS t WHERE t.typname = 'myt'", {}, [{"t": "rt.myt"}]),
        ("SELECT count(*) AS n FROM pg_attribute AS a WHERE a.atttypid::regtype = 25 AND a.attrelid = :r",
         {"r": 0}, [{"n": 0}]),
    ]
    for sql, params, rows in reads:
        assert plain_read(own_types, sql, params) == rows
        assert fetch_all(own_types, sql, params) == rows


def test_reads_of_type_names_without_readers_answer(own_types):
    # names stored as text and types written out by their oids read no type
    # name; a reader of type names answers once the modifier input is
    # labelled as what it is
    assert fetch_all(own_types, "SELECT n, (SELECT format_type(t.oid, NULL) FROM pg_type AS t "
                                "WHERE t.typname = 'myt') AS f FROM rt.names", {}) == [{"n": "rt.myt(3)", "f": "rt.myt"}]
    _run(own_types, "CREATE OR REPLACE FUNCTION rt.myt_mod(cstring[]) RETURNS int IMMUTABLE LANGUAGE sql "
                    "AS 'SELECT 3'")
    assert fetch_all(own_types, "SELECT to_regtype(:p)::text AS t", {"p": "rt.myt(3)"}) == [{"t": "rt.myt"}]


# The other routes of the map in the engine's overview, each with an object
# of the database's own labelled volatile (CREATE FUNCTION's default) on the
# way (a range's functions are made immutable, as the server asks, and
# labelled volatile after): (what the database holds, the read, words of the
# refusal). Functions
# that the server calls with its own internal arguments (a planner support
# function, a selectivity estimator, a range's canonical function, a type's
# input and output) are the server's own entry points under a name of the
# database's own.
ROUTES = {
    "a planner support function": (
        ["CREATE FUNCTION rm.supported_support(internal) RETURNS internal LANGUAGE internal AS 'textlike_support'",
         "CREATE FUNCTION rm.supported(text) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1 > ''a''' "
         "SUPPORT rm.supported_support"],
        "SELECT rm.supported('b') AS b", "the planner support of rm.supported(text)"),
    "an operator's commutator": (
        ["CREATE FUNCTION rm.eq_plain(int, int) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1 = $2'",
         "CREATE FUNCTION rm.eq_acting(int, int) RETURNS bool LANGUAGE sql AS 'SELECT $1 = $2'",
         "CREATE OPERATOR rm.=## (leftarg = int, rightarg = int, function = rm.eq_acting)",
         "CREATE OPERATOR rm.##= (leftarg = int, rightarg = int, function = rm.eq_plain, commutator = OPERATOR(rm.=##))"],
        "SELECT x FROM (VALUES (1), (2)) AS v (x) WHERE 1 OPERATOR(rm.##=) x", "the operator rm.=##"),
    "an operator's selectivity estimator": (
        ["CREATE FUNCTION rm.own_sel(internal, oid, internal, int) RETURNS float8 LANGUAGE internal AS 'eqsel'",
         "CREATE FUNCTION rm.eq_plain(int, int) RETURNS bool IMMUTABLE LANGUAGE sql AS 'SELECT $1 = $2'",
         "CREATE OPERATOR rm.##= (leftarg = int, rightarg = int, function = rm.eq_plain, restrict = rm.own_sel)"],
        "SELECT x FROM (VALUES (1), (2)) AS v (x) WHERE x OPERATOR(rm.##=) 1", "through the operator rm.##="),
    "a range type's canonical function": (
        ["CREATE TYPE rm.r_own",
         "CREATE FUNCTION rm.r_canon(rm.r_own) RETURNS rm.r_own IMMUTABLE LANGUAGE internal AS 'int4range_canonical'",
         "CREATE TYPE rm.r_own AS RANGE (subtype = int4, canonical = rm.r_canon)",
         "ALTER FUNCTION rm.r_canon(rm.r_own) VOLATILE"],
        "SELECT '[1,5]'::rm.r_own::text AS r", "through the range type rm.r_own"),
    "a range type's difference function": (
        ["CREATE FUNCTION rm.r_diff(int, int) RETURNS float8 IMMUTABLE LANGUAGE sql AS 'SELECT ($1 - $2)::float8'",
         "CREATE TYPE rm.r_own AS RANGE (subtype = int4, subtype_diff = rm.r_diff)",
         "ALTER FUNCTION rm.r_diff(int, int) VOLATILE",
         "CREATE TABLE rm.spans (r rm.r_own)"],
        "SELECT count(*) AS n FROM rm.spans WHERE r && '[1,5]'", "through the range type rm.r_own"),
    "a type's input function": (
        ["CREATE TYPE rm.myt",
         "CREATE FUNCTION rm.myt_in(cstring) RETURNS rm.myt STRICT LANGUAGE internal AS 'textin'",
         "CREATE FUNCTION rm.myt_out(rm.myt) RETURNS cstring IMMUTABLE STRICT LANGUAGE internal AS 'textout'",
         "CREATE TYPE rm.myt (input = rm.myt_in, output = rm.myt_out, like = text)"],
        "SELECT 'x'::rm.myt::text AS t", "through the type rm.myt"),
    "a type's output function, reading a column": (
        ["CREATE TYPE rm.myt",
         "CREATE FUNCTION rm.myt_in(cstring) RETURNS rm.myt IMMUTABLE STRICT LANGUAGE internal AS 'textin'",
         "CREATE FUNCTION rm.myt_out(rm.myt) RETURNS cstring STRICT LANGUAGE internal AS 'textout'",
         "CREATE TYPE rm.myt (input = rm.myt_in, output = rm.myt_out, like = text)",
         "CREATE TABLE rm.typed (v rm.myt)"],
        "SELECT v FROM rm.typed", "through the type rm.myt"),
    "a column computed at every read": (
        ["CREATE FUNCTION rm.twice(int) RETURNS int IMMUTABLE LANGUAGE sql AS 'SELECT 2 * $1'",
         "CREATE TABLE rm.computed (a int, b int GENERATED ALWAYS AS (rm.twice(a)) VIRTUAL)",
         "ALTER FUNCTION rm.twice(int) VOLATILE"],
        "SELECT b FROM rm.computed", "through the generated columns of rm.computed"),
}


@pytest.mark.parametrize("case", ROUTES)
def test_each_route_of_the_map_is_judged(pg_url, case):
    admin = fresh_engine(pg_url)
    made, sql, says = ROUTES[case]
    try:
        _run(admin, "DROP SCHEMA IF EXISTS rm CASCADE", "CREATE SCHEMA rm")
        try:
            _run(admin, *made)
        except sa.exc.ProgrammingError as e:
            if "VIRTUAL" in str(e):
                pytest.skip("the server computes no generated column at read")
            raise
        text = refused(admin, sql, match="marks volatile")
        assert says in text, text
    finally:
        _run(admin, "DROP SCHEMA IF EXISTS rm CASCADE")
        admin.dispose()


@pytest.fixture
def text_equality_first(pg_url):
    """An = on text of the database's own that acts, in a schema the
    engine's sessions search before pg_catalog, and a table of an integer,
    a text and a varchar column; the engine; all dropped after."""
    admin = fresh_engine(pg_url)
    _run(admin, "DROP SCHEMA IF EXISTS rq CASCADE", "CREATE SCHEMA rq",
         f"CREATE FUNCTION rq.text_eq(text, text) RETURNS bool {ACTS}",
         "CREATE OPERATOR rq.= (leftarg = text, rightarg = text, function = rq.text_eq)",
         "CREATE TABLE rq.t (x int, name text, v varchar)", "INSERT INTO rq.t VALUES (1, 'a', 'b')")
    url = sa.make_url(pg_url).update_query_dict({"options": "-csearch_path=rq,pg_catalog,public"})
    eng = connect(url.render_as_string(hide_password=False))
    try:
        yield eng
    finally:
        eng.dispose()
        _run(admin, "DROP SCHEMA rq CASCADE")
        admin.dispose()


@pytest.mark.parametrize("sql,params,acts", [
    # the operand types the text shows are met by the server's own =
    ("SELECT name FROM t WHERE x = 1", {}, False),
    ("SELECT name FROM t WHERE x = :p", {"p": 1}, False),
    ("SELECT name FROM t WHERE x IN (1, 2) AND x BETWEEN 0 AND 3", {}, False),
    ("SELECT DISTINCT name FROM t WHERE t.x = 1", {}, False),
    # texts, and varchars, which the server casts to text for the = of the
    # database's own, alone or in an inner query
    ("SELECT x FROM t WHERE name = 'a'", {}, True),
    ("SELECT x FROM t WHERE name = :p", {"p": "a"}, True),
    ("SELECT x FROM t WHERE v = v", {}, True),
    ("SELECT count(*) AS n FROM (SELECT v FROM t) AS s WHERE v = v", {}, True),
    ("SELECT x FROM t WHERE v IN ('b', 'c')", {}, True),
])
def test_an_operator_is_judged_by_the_types_it_meets(text_equality_first, sql, params, acts):
    said = plain_read(text_equality_first, sql, params)
    if acts:
        assert said[-1] == "acted", said
        refused(text_equality_first, sql, params, match=r"text_eq\(text,text\) through the operator =\(text,text\)")
    else:
        assert isinstance(said, list) and said, said
        assert fetch_all(text_equality_first, sql, params) == said
