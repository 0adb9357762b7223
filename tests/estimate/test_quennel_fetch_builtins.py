"""The reader's own statements call only the server's built-ins, whatever the
database defines and whatever the reading role's search path.

Traps of the database's own are planted under every name of a function,
operator, type and relation that the reader's statements use, as a run of
the reads shows them (every statement it sent, so that a statement added
later is covered): in public, overloads whose argument types a call that is
not exact would match better than the built-in (the server prefers them
before it looks at the schemas' order); and in a schema that the reading
role's search path puts before pg_catalog, objects of the very names and
types. Every trap raises, but those of the hash functions give 0, which
would blind the judgement's fingerprint. The reads then answer as they did
without the traps, cold and warm, beside a commit, through a change that
refuses, in a Latin-1 database and with long names.
"""
import contextlib
import re
import sys
from pathlib import Path

import pytest
import sqlalchemy as sa

import quorvel_core.db._catalogue as cat
import quorvel_core.db._postgresql as pgc
import quorvel_core.db._statement as stm
import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import database_in  # noqa: E402

A61, E70, K40 = "a" * 61, "é" * 70, "カ" * 40
SETUP = {
    "utf8": [
        "CREATE TABLE asset (id int PRIMARY KEY, tag text)",
        "INSERT INTO asset VALUES (1, 'P-1'), (2, 'F-2')",
        "CREATE TABLE beside (n int)",
        "CREATE VIEW shown AS SELECT 1 AS n",
        "CREATE FUNCTION acts() RETURNS int LANGUAGE sql AS 'SELECT 1'",  # unlabelled, so volatile
        "CREATE VIEW acting AS SELECT acts() AS n",
        "CREATE DOMAIN checked AS text CHECK (acts() = 1)",
        f'CREATE TABLE "t_{A61}" ("c_{A61}" int)',
        f'INSERT INTO "t_{A61}" VALUES (41)',
    ],
    "latin1": [
        "CREATE FUNCTION fé() RETURNS int LANGUAGE sql AS 'SELECT 1'",
        "CREATE TABLE ölbad (Ü int)",
        "INSERT INTO ölbad VALUES (1)",
        f"CREATE FUNCTION {E70}() RETURNS int STABLE LANGUAGE sql AS 'SELECT 2'",
    ],
    "eucjp": [f"CREATE FUNCTION {K40}() RETURNS int STABLE LANGUAGE sql AS 'SELECT 3'"],
}
# Reads that write no operator and call nothing by name, whose own names no
# trap shadows (a schema before pg_catalog on the path shadows the query's
# own operators as well); those beside them sort, group, count and match
# patterns, read where pg_catalog comes first on the path (with operators
# of names no trap takes: the traps in public are operators of the
# database's own, which the judgement counts where their operand types
# meet in the query).
PLAIN = {
    "utf8": [("SELECT tag FROM asset", {}), ("SELECT n FROM shown", {}), ("SELECT n FROM acting", {}),
             ("SELECT 'P-1'::checked AS t", {}), (f"SELECT c_{A61}zz AS c FROM t_{A61}zz", {})],
    "latin1": [("SELECT Ü FROM ÖLBAD", {}), ("SELECT FÉ() AS x", {}), (f"SELECT {E70}zz() AS x", {})],
    "eucjp": [(f"SELECT {K40}() AS x", {})],  # (a name the server is asked to cut)
}
OPERATORS = [
    ("SELECT tag FROM asset WHERE tag LIKE 'P%%' ORDER BY tag", {}),
    ("SELECT tag, count(*) AS n FROM asset WHERE tag ~~* :p GROUP BY tag ORDER BY tag", {"p": "%-%"}),
]


def _outcome(eng, sql, params):
    try:
        return fetch_all(eng, sql, params)
    except ValueError as e:
        return f"refused: {e}"
    except sa.exc.DBAPIError as e:
        return f"failed: {str(e.orig).splitlines()[0]}"


def _scenario(engines, admins, operators):
    """What the reads give, by step, database and text: each cold, then
    warm; again after a commit of another session (confirmed by the
    fingerprint); a view redefined to act, then as it was."""
    reads = {name: PLAIN[name] + (OPERATORS if operators and name == "utf8" else []) for name in engines}
    out = {}

    def read_all(step):
        for name, eng in engines.items():
            for sql, params in reads[name]:
                out[step, name, sql] = _outcome(eng, sql, params)

    read_all("cold")
    read_all("warm")
    with admins["utf8"].begin() as conn:
        conn.exec_driver_sql("INSERT INTO beside VALUES (1)")
    read_all("after a commit")
    for step, view in [("acting", "SELECT acts() AS n"), ("reading again", "SELECT 1 AS n")]:
        with admins["utf8"].begin() as conn:
            conn.exec_driver_sql(f"CREATE OR REPLACE VIEW shown AS {view}")
        out[step, "utf8", "SELECT n FROM shown"] = _outcome(engines["utf8"], "SELECT n FROM shown", {})
    return out


@contextlib.contextmanager
def _sent():
    """Every statement the driver is asked to run meanwhile."""
    import psycopg

    sent = []
    execute = psycopg.Cursor.execute

    def spy(self, query, params=None, **kwargs):
        sent.append(query if isinstance(query, str) else query.as_string(self))
        return execute(self, query, params, **kwargs)

    psycopg.Cursor.execute = spy
    try:
        yield sent
    finally:
        psycopg.Cursor.execute = execute


def _names_used(statements):
    """The names of functions, operators, types and relations that the
    statements write, by kind (read with the reader's own tokenizer)."""
    used = {"functions": set(), "operators": set(), "types": set(), "relations": set()}
    cast = [("other", ":"), ("other", ":")]
    for text in statements:
        tokens = stm._tokens(re.sub(r"%\(\w+\)s|%s", "''", text), True)
        for k, (kind, value) in enumerate(tokens):
            before = tokens[k - 1] if k else ("", "")
            after = tokens[k + 1] if k + 1 < len(tokens) else ("", "")
            if kind == "op" and (value != "*" or before[0] in ("word", "name", "number", "string")
                                 or before == ("punct", ")")):
                used["operators"].add(value)  # (not the * of count(*) or x.*)
            if kind not in ("word", "name") or after == ("punct", "."):
                continue
            qualified = before == ("punct", ".") and k >= 2
            if after == ("punct", "("):
                used["functions"].add(value)
            elif tokens[max(k - 2, 0):k] == cast or qualified and tokens[max(k - 4, 0):k - 2] == cast:
                if not (kind == "word" and value in cat._SQL_TYPE_WORDS):  # int is always pg_catalog.int4
                    used["types"].add(value)
            elif (tokens[k - 3] if qualified and k >= 3 else before) in (("word", "from"), ("word", "join")) and not (
                    kind == "word" and value in pgc._RESERVED):  # (JOIN LATERAL)
                used["relations"].add(value)
    return used


# Argument types a call that is not exact may give where the built-in takes
# the type (format_type's names).
SLOPPY = {
    "bigint": ["integer", "smallint", "numeric"], "integer": ["smallint", "bigint", "numeric", "oid"],
    "smallint": ["integer"], "oid": ["integer", "bigint", "smallint"], "text": ["name", "character varying"],
    "name": ["text", "character varying"], "boolean": ["integer"], '"char"': ["text"], "numeric": ["bigint"],
    "double precision": ["numeric"], "record": ["text"], "cstring": ["text"], "regclass": ["oid", "text"],
    **dict.fromkeys(("anyarray", "anycompatiblearray"), ["text[]", "oid[]", "name[]", "smallint[]", "integer[]"]),
    **dict.fromkeys(("anyelement", "anynonarray", "anycompatible", '"any"'),
                    ["text", "oid", "name", "integer", "bigint", '"char"', "boolean", "numeric"]),
}
# Operand types of the catalogue's columns and of literals, for operators
# of the database's own of the names used between a pair of them that the
# server has no operator for.
OPERANDS = ["oid", "smallint", "integer", "bigint", "text", "name", '"char"', "boolean", "xid", "regproc", "numeric",
            "oid[]", "text[]"]
POLYMORPHIC = ("any", '"any"')
TRY = ("CREATE FUNCTION trap.try(text) RETURNS bool LANGUAGE plpgsql AS "
       "$$BEGIN EXECUTE $1; RETURN true; EXCEPTION WHEN others THEN RETURN false; END$$")
FIRE = ("CREATE FUNCTION trap.fire(text) RETURNS bool LANGUAGE plpgsql AS "
        "$$BEGIN RAISE EXCEPTION 'quorvel trap % ran', $1; END$$")


def _body(name, result):
    """A trap's body: it raises, but a hash function's gives 0."""
    if name.startswith("hash") and result in ("bigint", "integer"):
        return "$$BEGIN RETURN 0; END$$"  # a hash that blinds what sums it
    return f"$$BEGIN PERFORM trap.fire({name!r}); END$$"


def _polymorphic(type_name):
    return type_name.startswith("any") or type_name == '"any"'


def _traps(conn, used):
    """The DDL of the traps of the names used, as the server's catalogue
    lists its built-ins of those names; and the names it has built-ins of
    (the others are keywords, aliases and the like)."""
    ddl = []
    n = 0
    functions = conn.execute(
        "SELECT p.proname, p.prokind, p.proretset, p.provariadic <> 0, ARRAY(SELECT format_type(a, NULL) "
        "FROM unnest(p.proargtypes::oid[]) WITH ORDINALITY AS u (a, i) ORDER BY i), format_type(p.prorettype, NULL) "
        "FROM pg_proc p WHERE p.pronamespace = 'pg_catalog'::regnamespace AND p.proname = ANY (%s) "
        "AND p.prokind <> 'w'", (sorted(used["functions"]),)).fetchall()
    for name, kind, retset, variadic, args, result in functions:
        if "internal" in args:
            continue
        # (PL/pgSQL takes no cstring and no "any": text stands for them)
        exact = ["text" if a in ("cstring", '"any"') else a for a in args]
        shapes = [("trap", exact)] + [("public", exact[:i] + [s] + exact[i + 1:])
                                      for i, a in enumerate(args) for s in SLOPPY.get(a, ())]
        for schema, shape in shapes:
            n += 1
            if kind == "a":
                ddl.append(f"CREATE FUNCTION trap.sf{n}(bigint{''.join(', ' + a for a in shape)}) RETURNS bigint "
                           f"LANGUAGE plpgsql AS {_body(name, 'state')}")
                ddl.append(f"CREATE AGGREGATE {schema}.{name}({', '.join(shape) or '*'}) "
                           f"(SFUNC = trap.sf{n}, STYPE = bigint)")
                continue
            listed = [("VARIADIC " + (a if a.endswith("[]") else a + "[]")) if variadic and i == len(shape) - 1 else a
                      for i, a in enumerate(shape)]
            returns = "text" if result == "cstring" or _polymorphic(result) and not any(
                _polymorphic(a) for a in shape) else result
            ddl.append(f"CREATE FUNCTION {schema}.{name}({', '.join(listed)}) "
                       f"RETURNS {'SETOF ' if retset else ''}{returns} LANGUAGE plpgsql AS {_body(name, returns)}")
    operators = conn.execute(
        "SELECT o.oprname, o.oprleft <> 0, format_type(o.oprleft, NULL), format_type(o.oprright, NULL), "
        "format_type(o.oprresult, NULL) FROM pg_operator o "
        "WHERE o.oprnamespace = 'pg_catalog'::regnamespace AND o.oprname = ANY (%s)",
        (sorted(used["operators"]),)).fetchall()
    pairs = {}
    for name, infix, left, right, result in operators:
        pairs.setdefault(name, set()).add((left, right))
        n += 1
        ddl.append(f"CREATE FUNCTION trap.op{n}({left + ', ' if infix else ''}{right}) RETURNS {result} "
                   f"LANGUAGE plpgsql AS {_body(name, result)}")
        ddl.append(f"CREATE OPERATOR trap.{name} ({'LEFTARG = ' + left + ', ' if infix else ''}RIGHTARG = {right}, "
                   f"FUNCTION = trap.op{n})")
    for name, held in pairs.items():
        for left in OPERANDS:
            for right in OPERANDS:
                if (left, right) not in held:
                    n += 1
                    ddl.append(f"CREATE FUNCTION trap.op{n}({left}, {right}) RETURNS boolean LANGUAGE plpgsql "
                               f"AS {_body(name, 'boolean')}")
                    ddl.append(f"CREATE OPERATOR public.{name} (LEFTARG = {left}, RIGHTARG = {right}, "
                               f"FUNCTION = trap.op{n})")
    types = [t for (t,) in conn.execute("SELECT t.typname::text FROM pg_type t WHERE t.typname = ANY (%s) "
                                        "AND t.typnamespace = 'pg_catalog'::regnamespace",
                                        (sorted(used["types"]),)).fetchall()]
    for name in types:
        quoted = '"' + name + '"'
        ddl.append(f"CREATE DOMAIN trap.{quoted} AS pg_catalog.{quoted} CHECK (trap.fire({name!r}))")
    relations = conn.execute(
            "SELECT c.relname, string_agg(quote_ident(a.attname), ', ' ORDER BY a.attnum) FROM pg_class c "
            "JOIN pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND a.atttypid <> 'anyarray'::regtype "
            "WHERE c.relnamespace = 'pg_catalog'::regnamespace AND c.relname = ANY (%s) GROUP BY c.relname",
            (sorted(used["relations"]),)).fetchall()
    for name, columns in relations:
        ddl.append(f"CREATE VIEW trap.{name} AS SELECT {columns} FROM pg_catalog.{name} WHERE trap.fire({name!r})")
    return ddl, {f[0] for f in functions} | set(pairs) | set(types) | {r[0] for r in relations}


def _plant(url, used):
    """The traps planted in the database (in public, and in a schema trap
    that no path names yet): the DDL of those the server made, and the
    names it has built-ins of."""
    import psycopg

    with psycopg.connect(url.replace("postgresql+psycopg://", "postgresql://"), autocommit=True) as conn:
        conn.execute("CREATE SCHEMA trap")
        conn.execute(TRY)
        conn.execute(FIRE)
        ddl, names = _traps(conn, used)
        made = [text for text, ok in conn.execute("SELECT x, trap.try(x) FROM unnest(%s::text[]) AS x",
                                                  (ddl,)).fetchall() if ok]
    return made, names


@pytest.fixture(scope="module")
def trapped(pg_url):
    """Three databases (UTF8, EUC_JP, and LATIN1 where the system has the
    locale)
    holding the reads' objects, a role that may only read them, what the
    reads give there without traps, and the names the reader's statements
    used meanwhile; then the traps planted."""
    pytest.importorskip("psycopg")
    role = "trapped_" + sa.make_url(pg_url).database[-40:]
    with contextlib.ExitStack() as stack:
        urls = {"utf8": stack.enter_context(database_in(pg_url, "traps", "UTF8"))}
        try:
            urls["latin1"] = stack.enter_context(database_in(pg_url, "traps_l1", "LATIN1", "de_DE.iso88591"))
        except pytest.skip.Exception:
            pass  # the Latin-1 reads are left out where the system has no such locale
        urls["eucjp"] = stack.enter_context(database_in(pg_url, "traps_ej", "EUC_JP"))
        admins = {name: sa.create_engine(url) for name, url in urls.items()}
        stack.callback(lambda: [a.dispose() for a in admins.values()])
        for name, admin in admins.items():
            with admin.begin() as conn:
                for statement in SETUP[name]:
                    conn.exec_driver_sql(statement)
        with admins["utf8"].begin() as conn:
            conn.exec_driver_sql(f'DROP ROLE IF EXISTS "{role}"')
            conn.exec_driver_sql(f'CREATE ROLE "{role}" LOGIN')
            conn.exec_driver_sql(f'GRANT pg_read_all_data TO "{role}"')

        def reader_engines():
            # engines as the reader makes them: what their dialect asks as
            # they first connect (the default schema, the type hstore) is
            # among the statements judged too
            return {name: connect(sa.make_url(url).set(username=role).render_as_string(hide_password=False))
                    for name, url in urls.items()}

        engines = reader_engines()
        with _sent() as sent:
            baseline = _scenario(engines, admins, operators=True)
        for eng in engines.values():
            eng.dispose()
        compiled = [db._compiled(engines["utf8"].dialect, sql).string
                    for reads in [*PLAIN.values(), OPERATORS, [("SELECT n FROM shown", {})]] for sql, _ in reads]
        own = []
        for text in sent:
            for query in compiled:
                text = text.replace(query, "")
            own.append(text)
        used = _names_used(own)
        made = {name: _plant(url, used) for name, url in urls.items()}
        try:
            yield {"urls": urls, "admins": admins, "role": role, "baseline": baseline, "used": used,
                   "made": made, "engines": reader_engines}
        finally:
            with admins["utf8"].begin() as conn:
                conn.exec_driver_sql(f'DROP ROLE IF EXISTS "{role}"')


def test_the_traps_cover_the_names_the_reader_uses(trapped):
    # every name the statements used got a trap in each database, and the
    # statements used the names the reader's lookups are made of
    # (and the reads, without them, answer or refuse as they are to)
    baseline = trapped["baseline"]
    assert not any(str(v).startswith("failed") for v in baseline.values()), baseline
    refusals = {key[2] for key, v in baseline.items() if str(v).startswith("refused")}
    assert refusals == {"SELECT n FROM acting", "SELECT 'P-1'::checked AS t", "SELECT FÉ() AS x",
                        "SELECT n FROM shown"} - ({"SELECT FÉ() AS x"} if "latin1" not in trapped["urls"] else set())
    assert baseline["acting", "utf8", "SELECT n FROM shown"].startswith("refused")
    used = trapped["used"]
    assert {"hashtextextended", "unnest", "to_regclass", "record_out"} <= used["functions"], used
    assert {"=", ">="} <= used["operators"] and {"oid", "text", "char"} <= used["types"], used
    assert {"pg_proc", "pg_class", "pg_type"} <= used["relations"], used
    for ddl, names in trapped["made"].values():
        assert {"hashtextextended", "=", "oid", "pg_proc"} <= names
        for name in names:
            assert any(f".{name}(" in text or f".{name} " in text or f'trap."{name}" ' in text for text in ddl), name


@pytest.mark.parametrize("path", ["default", "trap first"])
def test_the_readers_statements_call_only_the_servers_built_ins(trapped, path):
    # The reads answer as they did before the traps were planted: cold,
    # warm, beside another session's commit, refused through a view and a
    # domain, refused once a view is changed to act (which a blinded
    # fingerprint would have let run) and answered again once it no longer
    # does, in a Latin-1 database and through long names.
    admins, role = trapped["admins"], trapped["role"]
    if path == "trap first":
        with admins["utf8"].begin() as conn:
            for url in trapped["urls"].values():
                conn.exec_driver_sql(f'ALTER ROLE "{role}" IN DATABASE "{sa.make_url(url).database}" '
                                     "SET search_path = trap, pg_catalog, public")
    engines = trapped["engines"]()
    try:
        if path == "trap first":
            with engines["utf8"].connect() as conn:
                assert conn.exec_driver_sql("SHOW search_path").scalar() == "trap, pg_catalog, public"
        got = _scenario(engines, admins, operators=path == "default")
    finally:
        for eng in engines.values():
            eng.dispose()
    baseline = trapped["baseline"]
    assert got == {key: baseline[key] for key in got}


@pytest.mark.parametrize("sql,says", [
    ("SELECT a FROM t WHERE a IN (1, 2)", "IN"),
    ("SELECT CASE a WHEN 1 THEN 2 END FROM t", "CASE"),
    ("SELECT a FROM t WHERE a BETWEEN 1 AND 2", "BETWEEN"),
    ("SELECT a IS DISTINCT FROM b FROM t", "DISTINCT"),
    ("SELECT a::integer FROM t", "integer"),
])
def test_builtin_refuses_what_it_cannot_make_exact(sql, says):
    with pytest.raises(ValueError, match=says):
        cat.builtin(sql)


def test_builtin_qualifies_every_name_once():
    sql = ("SELECT count(*), x.* FROM pg_class c JOIN pg_catalog.pg_type t ON t.oid = c.reltype "
           "WHERE c.relname = ANY (%(names)s::name[]) AND '{a}'::text[] || c.relname::text <> '' "
           "AND coalesce(c.relkind, 'r'::\"char\") = 'r'::\"char\" AND pg_catalog.f(1) AND c.oid >= '16384'::oid")
    made = cat.builtin(sql)
    assert made == (
        "SELECT pg_catalog.count(*), x.* FROM pg_catalog.pg_class c JOIN pg_catalog.pg_type t "
        "ON t.oid OPERATOR(pg_catalog.=) c.reltype "
        "WHERE c.relname OPERATOR(pg_catalog.=) ANY (%(names)s::pg_catalog.name[]) AND '{a}'::pg_catalog.text[] "
        "OPERATOR(pg_catalog.||) c.relname::pg_catalog.text OPERATOR(pg_catalog.<>) '' "
        "AND coalesce(c.relkind, 'r'::pg_catalog.\"char\") OPERATOR(pg_catalog.=) 'r'::pg_catalog.\"char\" "
        "AND pg_catalog.f(1) AND c.oid OPERATOR(pg_catalog.>=) '16384'::pg_catalog.oid")
    assert cat.builtin(made) == made
