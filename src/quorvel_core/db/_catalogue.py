"""What a PostgreSQL query can reach, judged from the server's catalogue on
the read's own session.

The judgement reads catalogue facts with a few lean statements (each an
index lookup by the names the text writes or by the objects found so far,
cheap to plan, so that nothing needs preparing) and follows what leads where
here, in Python. A judgement takes rounds: the first sends what the text
names, with the objects the text's last judgement reached (``Keys``), so that
a text read again needs one round; each further round fetches what the
facts so far lead to. No statement leaves anything on the session. Every row
comes with a version, so that what a judgement stands on can be asked of the
server again in one statement (``fingerprint``).

What leads where, starting from what the text names (functions resolved as
the server resolves them, relations, types where the text names one,
operators it writes or uses without writing them) and the types of its
constants and of its parameters' values as the driver sends them:

- a function: its argument types (values are coerced to them), result
  type and the types of the columns it returns (OUT, INOUT and TABLE
  parameters: each a value like a relation's column, where a FROM list
  lists the function and nothing else reaches it, else every one); of the
  database's own, its planner support, an aggregate's steps
  and, where an expression calls it, what its default arguments call; what
  it does in its body is governed by its own catalogue entry;
- a relation: its columns' types; of the database's own, a view's query
  (its SELECT rule; what it reads is read as the view's owner, or as the
  reading role for a security invoker view), the row security policies
  that apply to the roles it is read as (what their subqueries read is
  read as those roles too, and as the reading role), what a read through
  it uses of the tables that inherit from it (found
  from the catalogue's other side, whatever their number), a foreign
  table's wrapper, a partitioned table's key, a column computed at read, the
  operator families of its indexes and partition key, each read off the
  server's parsed form of it (its node tree), never its text;
- a type of the database's own: its element, base, range and field types,
  its input and output functions, a range's canonical and difference
  functions and the operator family of its subtype's class (whose
  comparison orders the bounds of every range value made), and where a
  value is coerced to it (the text names it, a function or operator takes
  it, a stored expression coerces to it) a domain's checks;
- an operator of the database's own: its functions, its operand and result
  types, its commutator and negator.

Then: the database's own operators of a name the query uses, where the
server would find them (on the search path and not hidden by one of the
same operands earlier on it, or in the schema the text writes) and may
choose them for the operands a use shows (a column, a literal, a
parameter, a cast standing alone beside the operator: one that takes their
types exactly, or, where none does, one their types reach by implicit
casts, the server's or the database's own, and that matches as many of
them exactly as any other does), and for a use that shows none, where
their operand types can occur in the query's expressions (a column's type
where the text names the column, or takes every column of a row: * inside
an expression, a NATURAL join, a row of what it reads used as a value, *
among the columns of rows it compares; the row type of a relation it
names; a type the server's implicit casts lead to from one), or an
implicit cast of the database's own leads to them from such a type where no
operator of the name takes the operands as they are (the server then looks
through implicit casts; the cast's function is reached with it); its casts
from a type that occurs to one the text casts to (an implicit cast: to one
that occurs), and from a type that can stand in its expressions to one a
server's function it reaches casts a value of any type to (json for the
JSON builders, text for concatenation with another type and for
quote_literal and quote_nullable); every type modifier input function of
the database's own where it reaches a server's reader of type names given
as text (to_regtype, to_regprocedure, to_regoperator, has_function_privilege
and has_type_privilege of a name, pg_get_object_address, the input of
regtype, regprocedure and regoperator, or of a type holding one: where the
text casts a value that may be text to one, a stored expression makes one
from text, or a value of unknown type may be made one, given to a function
or operator that takes one or made the type of others by CASE, COALESCE,
ARRAY, UNION, IN and their kin; a regtype read, or cast from an oid or an
integer, reads no name); the
members of the operator families that sorting, grouping, hashing, joins and
the indexes of the relations read (and of the tables inheriting from them)
use, between types that occur or that such casts lead to: the default
sorting and hashing families of the types whose values the query may
compare (those that can stand in its expressions; an index's family also
for those only: an index is searched by a comparison of its column), and
every
sorting and hashing family that holds an operator the query uses or reaches
(a hash join hashes by the hash family of its operator, a merge join and an
ORDER BY ... USING compare by the btree family's comparison, an equivalence
class derives its family's own operators between the values it equates). A
family of the database's own counts for one of the server's operators only
where no family of the server's of the same method holds the operator (the
planner takes the first family that holds an operator, and the server's
come first). A function that builds a row
from outside data (the JSON and hstore record-populating functions and the
hstore operator ``#=``) coerces into the fields of whatever row it is
given: where a query reaches one, the fields of every composite type it
reaches count as coerced to.

The routes by which the server runs code for a query, and how the
judgement covers each:

- named calls: every function the text calls, by each name the server
  could resolve it to (search path, schema, case, the overloads whose
  number of arguments fits, names cut at the identifier length in the
  database's encoding), judged by its catalogue entry;
- views and rules: a view's SELECT rule, read off its parsed form, view
  within view (rules on other events never run on a read);
- row security policies that apply to the role each relation is read as
  (the reading role, a view's owner), and what their subqueries read;
- default arguments of the functions an expression calls, and columns
  computed at every read (generated columns); stored defaults of columns
  run only on writes;
- domains: their checks where a value is coerced to one (a cast or typed
  literal, an argument of a function or operator, a stored expression, a
  row built from outside data);
- casts: the database's own where their two types meet (an explicit one
  where the text casts to its type), the implicit ones through which the
  server may pick an operator, and those that the server's functions of
  any type call (to json, to text);
- operators: those of the database's own of the names used where their
  operands can occur, their functions, estimators (the planner's
  selectivity functions, which run while it plans), commutators and
  negators; and their families' members and support functions (above),
  also for the server's operators held by families of the database's own;
- range types: the subtype class's comparison, the canonical and
  difference functions;
- type input and output: the functions of the database's own types that
  occur (the columns functions return and views' queries read included),
  every type modifier input where the server reads a type's name from
  text, and the input functions that take a type by its oid or name
  (refused outright, as their checks cannot be seen);
- planner support functions and aggregates' steps of the database's own
  functions;
- foreign tables: the wrapper's handler (refused where volatile, as the
  server's own wrappers are);
- parameters: the types their values are sent as, which meet casts and
  operators as any value of those types does;
- the reader's own statements, which call only the server's built-ins
  (``builtin``).

A function reached may run only when the catalogue says it is a read (see
``_postgresql``'s lists). Objects the server defines when the cluster is
made (oid below 16384) are fixed and not followed; its operators, which
every judgement consults by name, and its implicit casts and domains are
read once per engine (``Fixed``). A route this list does not name is
bounded by the reading role's privileges.
"""
from __future__ import annotations

import re
import threading
from dataclasses import dataclass, field
from typing import Any

OWN = 16384  # the first oid of an object the cluster was not made with
UNKNOWN = 705  # the type of a constant the server reads as the type its use asks for
TEXT, RECORD = 25, 2249
READER = frozenset({0})  # the reading role, among the roles a relation is read as

# ---- the reader's own statements: the server's built-ins only ----
#
# Every statement the reader sends of its own is to call the server's
# built-ins, whatever the database defines and whatever the role's search
# path. The server resolves a function, operator, type or relation written
# without a schema through the search path, and prefers an overload whose
# argument types match more exactly before it looks at the schemas' order:
# hashtextextended(x, 0) would call a public.hashtextextended(text, integer)
# before the server's (text, bigint), p.oid >= 16384 an operator >=(oid,
# integer) of the database's own, and a schema put before pg_catalog on the
# role's path shadows everything. So the statements are written with the
# arguments of exactly the built-ins' types (typed literals such as
# '16384'::oid, read by the type's input function, and the explicit casts
# between built-in types that the server's own pg_cast holds; a row or a
# value made text by its type's output function, never by a cast the
# server looks up), with no construct that applies an operator it does not
# name (IN, BETWEEN, LIKE, USING, CASE x WHEN), and ``builtin`` qualifies
# every name: functions pg_catalog.f, operators OPERATOR(pg_catalog.op),
# types after :: and the catalogue's relations pg_catalog.pg_x. Their array
# parameters are sent as text (``array_text``), which the input function of
# the array type they are written as reads: the driver would send a list
# of integers as smallint[] or integer[], whose cast to oid[] the server
# looks up in pg_cast.

_PART = re.compile(r"""
    (?P<skip>'(?:[^']|'')*'|%\(\w+\)s|%s|\{\w+\}|OPERATOR\s*\([^)]*\))
  | ::\s*(?P<type>[A-Za-z_]\w*|"char")(?P<typed>\s*\.)?
  | (?P<after>\.\s*(?:[A-Za-z_]\w*|\*|"(?:[^"]|"")*"))
  | (?P<quoted>"(?:[^"]|"")*")
  | (?P<word>[A-Za-z_]\w*)
  | (?P<op>[-+*/<>=~!@#%^&|`?]+)
""", re.X)
# Grammar that applies an operator without naming it (DISTINCT after IS).
_IMPLICIT = frozenset({"IN", "BETWEEN", "LIKE", "ILIKE", "SIMILAR", "USING", "NATURAL", "NULLIF"})
# Calls of the grammar's own, and SQL's names of types, which are not the
# catalogue's.
_GRAMMAR_CALLS = frozenset({"coalesce", "greatest", "least"})
_SQL_TYPE_WORDS = frozenset({"int", "integer", "bigint", "smallint", "boolean", "real", "float", "double", "decimal",
                             "dec", "character", "varchar", "char", "bit", "time", "timestamp", "interval"})


def builtin(sql: str) -> str:
    """A statement of the reader's own with every name it writes made the
    server's own: a function it calls (a lower-case name before "(", but
    the grammar's coalesce, greatest and least, and a list of column names
    after AS) pg_catalog.f, an operator OPERATOR(pg_catalog.op), a type
    after :: pg_catalog.t, a relation of the catalogue (pg_x)
    pg_catalog.pg_x; names already qualified, strings, parameters and
    format fields are left as written. Keywords are written in upper case.
    Raises ValueError for what it cannot make exact: a construct that
    applies an operator it does not name (IN, BETWEEN, LIKE, USING, IS
    DISTINCT FROM, CASE x WHEN, ...) and SQL's own names of types (write
    int4, not integer). The arguments' types are the writer's to make
    exact. The statement is made one line (its line breaks spaces)."""
    out: list[str] = []
    at = 0
    last = ""
    for m in _PART.finditer(sql):
        out.append(sql[at:m.start()])
        at = m.end()
        text = m.group(0)
        following = sql[at:].lstrip()[:1]
        if m.group("type"):
            name = m.group("type")
            if name.lower() in _SQL_TYPE_WORDS:
                raise ValueError(f"write the catalogue's name of the type {name}")
            if not m.group("typed"):
                text = text.replace(name, "pg_catalog." + name, 1)
        elif m.group("word"):
            word = text
            if (word.upper() in _IMPLICIT or word.upper() == "DISTINCT" and last in ("IS", "NOT")
                    or word.upper() == "CASE" and not re.match(r"\s*WHEN\b", sql[at:], re.I)):
                raise ValueError(f"{word} applies an operator the statement does not name")
            if word == word.lower() and following == "(" and word not in _GRAMMAR_CALLS and last != "AS":
                text = "pg_catalog." + word
            elif word == word.lower() and following not in ("(", ".") and word.startswith("pg_"):
                text = "pg_catalog." + word
            last = word.upper()
        elif m.group("op") and text != "*":
            text = f"OPERATOR(pg_catalog.{text})"
        out.append(text)
    out.append(sql[at:])
    # on one line, so that where the server writes the statement into its
    # log (with an error it raised) that costs one line
    return _LINE_BREAK.sub(" ", "".join(out))


_LINE_BREAK = re.compile(r"[ \t]*\n\s*")

def array_text(values: Any) -> str:
    """A list of integers or strings as the text of an SQL array, for a
    parameter written with the array type it is to be (%(oids)s::oid[]),
    whose input function reads it."""
    items = (str(v) if isinstance(v, int) else '"' + _ELEMENT.sub(r"\\\g<0>", v) + '"' for v in values)
    return "{" + ",".join(items) + "}"


_ELEMENT = re.compile(r'["\\]')


# A function's entry point: the C function of the server itself (language
# internal, 12) by its name; that of a library (language C, 13) as
# "library:function", the library named without its folder and suffix, as
# the server finds it; one written in SQL (14) as "sql:" and the server's
# schema or the extension it belongs to, a dot and its name; NULL for one of
# the database's own written in SQL or another language.
_ENTRY = r"""CASE WHEN p.prolang = '12'::oid THEN p.prosrc
    WHEN p.prolang = '13'::oid THEN regexp_replace(p.probin, '^.*/|\.(so|dylib|dll)$'::text, ''::text, 'g'::text)
        || ':'::text || p.prosrc
    WHEN p.prolang = '14'::oid THEN 'sql:'::text || CASE WHEN p.oid < '16384'::oid THEN 'pg_catalog'::text ELSE (
        SELECT e.extname::text FROM pg_depend d JOIN pg_extension e ON e.oid = d.refobjid
        WHERE d.classid = '1255'::oid AND d.objid = p.oid AND d.objsubid = 0 AND d.refclassid = '3079'::oid
          AND d.deptype = 'e'::"char") END || '.'::text || p.proname::text END"""

# ---- the statements (each one lookup; their parameters are arrays) ----

# The names a text gives relations and types, as the session resolves them.
_NAMES_SQL = builtin("""SELECT 'r'::text, x.name, to_regclass(x.name)::oid FROM unnest(%(rels)s::text[]) AS x (name)
UNION ALL
SELECT 't'::text, x.name, to_regtype(x.name)::oid FROM unnest(%(types)s::text[]) AS x (name)""")

# Functions by name (those the text calls) and by oid (those reached), with
# the types and names of the columns they return (their OUT, INOUT and
# TABLE parameters; a function of two or more returns a record of them).
_FUNCTIONS_SQL = builtin(f"""SELECT p.oid, p.proname, p.pronamespace,
       (SELECT n.nspname FROM pg_namespace n WHERE n.oid = p.pronamespace), p.proargtypes, p.pronargs,
       p.pronargdefaults, p.provariadic, p.prorettype, p.prokind, p.provolatile, {_ENTRY}, p.prosupport::oid,
       CASE WHEN p.oid >= '16384'::oid THEN p.proargdefaults::text END,
       CASE WHEN p.oid >= '16384'::oid AND p.prokind = 'a'::"char" THEN (
           SELECT ARRAY[a.aggtransfn::oid, a.aggfinalfn::oid, a.aggcombinefn::oid, a.aggserialfn::oid,
                        a.aggdeserialfn::oid, a.aggmtransfn::oid, a.aggminvtransfn::oid, a.aggmfinalfn::oid]
           FROM pg_aggregate a WHERE a.aggfnoid::oid = p.oid) END,
       ARRAY(SELECT a.t FROM ROWS FROM (unnest(p.proallargtypes), unnest(p.proargmodes)) AS a (t, m)
             WHERE a.m = ANY ('{{o,b,t}}'::"char"[])),
       ARRAY(SELECT coalesce(a.n, ''::text)
             FROM ROWS FROM (unnest(p.proallargtypes), unnest(p.proargmodes), unnest(p.proargnames)) AS a (t, m, n)
             WHERE a.m = ANY ('{{o,b,t}}'::"char"[])),
       pg_function_is_visible(p.oid), textin(xidout(p.xmin))
FROM pg_proc p
WHERE p.proname = ANY (%(names)s::name[]) OR p.oid = ANY (%(oids)s::oid[])""")

# Relations by oid and by name: kind, row type, whether row security is on,
# whether tables inherit from it, whether it has indexes, its columns (names,
# types) and whether one is computed at every read; its owner and options (a
# view reads what its query reads as its owner, unless it is a security
# invoker view).
_RELATIONS_SQL = builtin("""SELECT c.oid, c.relkind, c.reltype, c.relrowsecurity, c.relhassubclass, c.relhasindex,
       coalesce(a.names, '{}'::text[]), coalesce(a.types, '{}'::oid[]), coalesce(a.computed, false),
       c.relowner, coalesce(c.reloptions, '{}'::text[])
FROM pg_class c CROSS JOIN LATERAL (
    SELECT array_agg(a.attname::text ORDER BY a.attnum), array_agg(a.atttypid ORDER BY a.attnum),
           bool_or(a.attgenerated = 'v'::"char")
    FROM pg_attribute a WHERE a.attrelid = c.oid AND a.attnum > '0'::int2 AND NOT a.attisdropped)
    AS a (names, types, computed)
WHERE c.oid = ANY (%(oids)s::oid[] || ARRAY(SELECT to_regclass(x)::oid FROM unnest(%(names)s::text[]) AS x))""")

# What a read of a relation of the database's own runs or uses, by the
# relation's oid (the first column of each): a view's query (its SELECT
# rule), the row security policies of reads (with the roles they are for:
# which apply depends on the role the relation is read as, ROLES), the
# tables inheriting from it that a read through it is to follow one by one
# (of a partitioned table, and of a table with plain inheritance), its
# columns computed at every read, a foreign table's wrapper, a partitioned
# table's key and the operator families of its classes, the operator
# families of its indexes' classes.
#
# A read through a parent uses of the tables that inherit from it only what
# the planner and executor take from each: a foreign table's wrapper, its
# own children, a column computed at every read, and its indexes, whose
# operator families count only where they hold members of the database's
# own (_INHERITED_SQL). Their row security, policies and privileges apply
# only to reads of them by name, and their columns are the parent's. A
# partitioned table may have thousands of partitions: those to follow are
# found from the other side (the partitioned and foreign tables and the
# columns computed at read of the database, each asked for its parent), so
# that the work does not grow with their number. The children of a table
# with plain inheritance are looked at one by one.
_DETAILS_SQL = {kind: builtin(sql) for kind, sql in {
    "rule": """SELECT w.ev_class, w.oid, w.ev_action::text FROM pg_rewrite w
WHERE w.ev_class = ANY (%(oids)s::oid[]) AND '1'::"char" = w.ev_type""",
    "policies": """SELECT p.polrelid, p.oid, p.polqual::text, p.polroles FROM pg_policy p
WHERE p.polrelid = ANY (%(oids)s::oid[]) AND p.polcmd = ANY ('{*,r}'::"char"[])""",
    "children": """SELECT p.parent, ARRAY(
    SELECT c.oid FROM pg_inherits i JOIN pg_class c ON c.oid = i.inhrelid
    WHERE i.inhparent = p.parent AND (c.relkind <> 'r'::"char" OR c.relhassubclass OR EXISTS (
        SELECT FROM pg_attribute a
        WHERE a.attrelid = c.oid AND a.attnum > '0'::int2 AND a.attgenerated = 'v'::"char"))
    ORDER BY 1)
FROM unnest(%(oids)s::oid[]) AS p (parent)""",
    "computed": """SELECT d.adrelid, d.adbin::text FROM pg_attrdef d
     JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
WHERE d.adrelid = ANY (%(oids)s::oid[]) AND 'v'::"char" = a.attgenerated""",
    "foreign": """SELECT t.ftrelid, w.fdwhandler FROM pg_foreign_table t JOIN pg_foreign_server v ON v.oid = t.ftserver
     JOIN pg_foreign_data_wrapper w ON w.oid = v.srvfdw
WHERE t.ftrelid = ANY (%(oids)s::oid[])""",
    "partitioned": """SELECT t.partrelid, t.partexprs::text, ARRAY(
    SELECT o.opcfamily FROM pg_opclass o WHERE o.oid = ANY (t.partclass) ORDER BY 1), ARRAY(
    SELECT x.rel FROM (
        SELECT s.partrelid FROM pg_partitioned_table s
        UNION ALL
        SELECT f.ftrelid FROM pg_foreign_table f
        UNION ALL
        SELECT d.adrelid FROM pg_attrdef d JOIN pg_attribute a ON a.attrelid = d.adrelid AND a.attnum = d.adnum
        WHERE a.attgenerated = 'v'::"char") AS x (rel)
    WHERE t.partrelid = ANY (ARRAY(SELECT i.inhparent FROM pg_inherits i WHERE i.inhrelid = x.rel)) ORDER BY 1)
FROM pg_partitioned_table t WHERE t.partrelid = ANY (%(oids)s::oid[])""",
    "indexes": """SELECT i.indrelid, o.opcfamily FROM pg_index i CROSS JOIN LATERAL unnest(i.indclass) AS x (cls)
     JOIN pg_opclass o ON o.oid = x.cls
WHERE i.indrelid = ANY (%(oids)s::oid[])""",
}.items()}

# The roles whose privileges a role has (the reading role as 0): the row
# security policies for any of them, or for PUBLIC, apply where a relation is
# read as that role (the reading role, or the owner of a view that reads the
# relation).
_ROLES_SQL = builtin("""SELECT x.r, ARRAY(SELECT a.oid FROM pg_roles a WHERE CASE WHEN x.r = '0'::oid
    THEN pg_has_role(a.oid, 'USAGE'::text) ELSE pg_has_role(x.r, a.oid, 'USAGE'::text) END ORDER BY 1)
FROM unnest(%(oids)s::oid[]) AS x (r)""")

# Types of the database's own by oid: kind, element, base,
# input and output functions, range parts (the subtype, the canonical and
# difference functions, the family of the subtype's class, whose comparison
# orders the bounds), a domain's checks, the fields of a composite type.
_TYPES_SQL = builtin("""SELECT t.oid, t.typtype, t.typelem, t.typbasetype,
       ARRAY[t.typinput::oid, t.typoutput::oid, t.typreceive::oid, t.typsend::oid, t.typmodin::oid,
             t.typmodout::oid, t.typsubscript::oid],
       CASE WHEN t.typtype = ANY ('{r,m}'::"char"[]) THEN (
           SELECT ARRAY[r.rngsubtype, r.rngcanonical::oid, r.rngsubdiff::oid,
                        (SELECT c.opcfamily FROM pg_opclass c WHERE c.oid = r.rngsubopc)] FROM pg_range r
           WHERE r.rngtypid = t.oid OR r.rngmultitypid = t.oid) END,
       CASE WHEN t.typtype = 'd'::"char" THEN ARRAY(
           SELECT ARRAY[textin(oidout(c.oid)), c.conbin::text] FROM pg_constraint c
           WHERE c.contypid = t.oid AND c.contype = 'c'::"char" ORDER BY c.oid) END,
       CASE WHEN t.typrelid <> '0'::oid THEN ARRAY(
           SELECT a.atttypid FROM pg_attribute a
           WHERE a.attrelid = t.typrelid AND a.attnum > '0'::int2 AND NOT a.attisdropped ORDER BY a.attnum)
       END, textin(xidout(t.xmin))
FROM pg_type t WHERE t.oid = ANY (%(oids)s::oid[])""")

# Operators of the database's own by oid, and by the names the text uses
# where one of their operand types is among those given or the server has
# no operator of the name (those given as lacking): their parts, and
# whether the server would find each where the name is written without a
# schema (on the search path, not hidden by one of the same operands
# earlier on it). (The oid is compared as an expression, so that the lookup
# goes by the name's index, not through every operator of the database's
# own.)
_OPERATORS_SQL = builtin("""SELECT o.oid, o.oprname::text,
       (SELECT n.nspname FROM pg_namespace n WHERE n.oid = o.oprnamespace),
       o.oprleft, o.oprright, o.oprresult, o.oprcode::oid, o.oprrest::oid, o.oprjoin::oid, o.oprcom, o.oprnegate,
       pg_operator_is_visible(o.oid), textin(xidout(o.xmin))
FROM pg_operator o
WHERE o.oid = ANY (%(oids)s::oid[]) AND o.oid >= '16384'::oid
   OR o.oprname = ANY (%(names)s::name[]) AND int8(o.oid) >= '16384'::int8
      AND (o.oprleft = ANY (%(types)s::oid[]) OR o.oprright = ANY (%(types)s::oid[])
           OR o.oprname = ANY (%(lacking)s::name[]))""")

# The server's own operators of the names given: their operand and result
# types. The server's operators are fixed: what was read once is kept for
# the engine (``Fixed``).
_SERVER_OPERATORS_SQL = builtin("""SELECT o.oprname::text, o.oprleft, o.oprright, o.oprresult, o.oid FROM pg_operator o
WHERE o.oprname = ANY (%(names)s::name[]) AND o.oid < '16384'::oid""")

# The server's own implicit casts (which the server may apply to an
# operand to choose an operator) and the base types of its own domains
# (which it chooses operators for as their base), read once per engine.
_SERVER_CASTS_SQL = builtin("""SELECT 'c'::text, c.castsource, c.casttarget FROM pg_cast c
WHERE c.oid < '16384'::oid AND c.castcontext = 'i'::"char"
UNION ALL
SELECT 'd'::text, t.oid, t.typbasetype FROM pg_type t WHERE t.typtype = 'd'::"char" AND t.oid < '16384'::oid""")

# Casts of the database's own with a function, from the types given.
_CASTS_SQL = builtin("""SELECT c.oid, c.castsource, c.casttarget, c.castfunc, c.castcontext FROM pg_cast c
WHERE c.oid >= '16384'::oid AND c.castfunc <> '0'::oid AND c.castsource = ANY (%(types)s::oid[])""")

# The members of the database's own, between the types given, of the
# operator families that sorting, grouping and joins may use: those of the
# default sorting and hashing classes of the types whose values the query
# may compare (compared: those that stand in its expressions; a type whose
# values it only reads compares nothing), the sorting and
# hashing families that hold one of the operators given (a hash join hashes
# by its operator's hash family, a merge join and a sort by an operator
# compare by its btree family, and an equivalence class of an operator
# derives its family's operators between the class's members), and the
# families given, and those of the indexes of the relations read, between
# the types compared (an index is searched only by a comparison of its
# column): a support function, or an operator (whose functions are
# those of the operator: the server's own are fixed, the database's own are
# fetched with the operators). The operators given are those the query uses
# or reaches (the server's of the names it uses between those types, read
# once per engine, those its stored expressions use, and the database's own
# it reaches). A family of the database's own counts for one of the
# server's operators only where no family of the server's of the same
# method holds that operator: the planner takes the first family that
# holds an operator, and the server's come first. (The oids are compared as
# expressions, so that the lookup goes by the families' index, not through
# every member of the database's own.)
_MEMBERS_SQL = builtin("""SELECT f.oid, m.* FROM (
    SELECT x.oid, bool_and(x.compared) FROM (
        SELECT c.opcfamily, true FROM pg_opclass c
        WHERE c.opcdefault AND c.opcmethod = ANY ('{403,405}'::oid[]) AND c.opcintype = ANY (%(compared)s::oid[])
        UNION ALL
        SELECT a.amopfamily, false FROM pg_amop a
        WHERE a.amopopr = ANY (%(operators)s::oid[]) AND a.amopmethod = ANY ('{403,405}'::oid[]) AND NOT (
            a.amopfamily >= '16384'::oid AND a.amopopr < '16384'::oid AND EXISTS (
                SELECT FROM pg_amop s
                WHERE s.amopopr = a.amopopr AND s.amopfamily < '16384'::oid AND s.amopmethod = a.amopmethod))
        UNION ALL
        SELECT unnest(%(families)s::oid[]), false
        UNION ALL
        SELECT unnest(%(indexed)s::oid[]), true) AS x (oid, compared)
    GROUP BY x.oid) AS f (oid, compared)
LEFT JOIN LATERAL (
    SELECT m.amprocfamily, m.amproclefttype, m.amprocrighttype, m.amproc::oid, '0'::oid FROM pg_amproc m
    WHERE m.amprocfamily = f.oid AND int8(m.oid) >= '16384'::int8
      AND m.amproclefttype = ANY (CASE WHEN f.compared THEN %(compared)s::oid[] ELSE %(types)s::oid[] END)
      AND m.amprocrighttype = ANY (CASE WHEN f.compared THEN %(compared)s::oid[] ELSE %(types)s::oid[] END)
    UNION ALL
    SELECT m.amopfamily, m.amoplefttype, m.amoprighttype, '0'::oid, m.amopopr FROM pg_amop m
    WHERE m.amopfamily = f.oid AND int8(m.oid) >= '16384'::int8
      AND m.amoplefttype = ANY (CASE WHEN f.compared THEN %(compared)s::oid[] ELSE %(types)s::oid[] END)
      AND m.amoprighttype = ANY (CASE WHEN f.compared THEN %(compared)s::oid[] ELSE %(types)s::oid[] END)) AS m ON true""")

# The operator families whose members a judgement is to follow for the
# indexes of the tables inheriting from the relations given: the families
# of the classes of the database's own that those indexes use, found from
# the indexes that depend on the classes (an index depends on each class it
# uses, but for the server's own), so that the work grows with the indexes
# on such classes, not with the number of partitions; and the server's own
# families that hold members of the database's own (a member added to one
# of them), which the indexes of the server's own classes may use.
_INHERITED_SQL = builtin("""SELECT (SELECT o.opcfamily FROM pg_opclass o WHERE o.oid = d.refobjid) FROM pg_depend d
WHERE d.refclassid = '2616'::oid AND d.refobjid >= '16384'::oid AND d.classid = '1259'::oid
  AND (SELECT x.indrelid FROM pg_index x WHERE x.indexrelid = d.objid) = ANY (
      SELECT i.inhrelid FROM pg_inherits i WHERE i.inhparent = ANY (%(parents)s::oid[]))
UNION
SELECT m.amopfamily FROM pg_amop m WHERE m.oid >= '16384'::oid AND m.amopfamily < '16384'::oid
UNION
SELECT m.amprocfamily FROM pg_amproc m WHERE m.oid >= '16384'::oid AND m.amprocfamily < '16384'::oid""")

# The type modifier input functions of the database's own types: the
# server's readers of type names (a name given as text, from a parameter or
# a row, written with modifiers: myt(3)) call the one of the type named.
_TYPMODS_SQL = builtin("""SELECT t.oid, t.typmodin::oid FROM pg_type t
WHERE t.oid >= '16384'::oid AND t.typmodin::oid <> '0'::oid""")

# Each kind of statement of a judgement, by its kind.
_SQL_OF = {"names": _NAMES_SQL, "f": _FUNCTIONS_SQL, "r": _RELATIONS_SQL, **_DETAILS_SQL, "roles": _ROLES_SQL,
           "t": _TYPES_SQL,
           "o": _OPERATORS_SQL, "casts": _CASTS_SQL, "members": _MEMBERS_SQL, "inherited": _INHERITED_SQL,
           "typmods": _TYPMODS_SQL}

# ---- what a stored expression uses ----

# The fields of the server's parsed form of an expression (the node tree it
# keeps for a view's query, a policy, a domain's check, a default argument
# or a partition key; written ":name value") that name what it uses: every
# function, aggregate and window function by its oid (called by the
# expression, so that their own default arguments are followed), every
# operator, every relation, every type a value is coerced to (a result or
# constant type), the result types of operators and the types of the
# columns it reads (a value of one takes part in its expressions).
_FIELD = re.compile(r":(funcid|aggfnoid|winfnoid|opno|eqop|sortop|relid|resulttype|consttype|opresulttype|vartype) "
                    r"([1-9][0-9]*)")
_OPNOS = re.compile(r":opnos \(o ([0-9 ]+)\)")
# A column read only to be given out as it is (a target entry that is a
# plain column, neither sorted nor grouped by): its value takes part in no
# expression of the stored query (the relation's own column is then that
# value's place, followed where the text names it).
_GIVEN_OUT = re.compile(r"\{TARGETENTRY :expr \{VAR :varno [0-9]+ :varattno [0-9]+ :vartype [0-9]+ [^{}]*\} "
                        r":resno [0-9]+ :resname \S+ :ressortgroupref 0 ")
# A value of another type made by its output and the type's input (an
# explicit cast from text, say): the result type of such a coercion.
_IO_COERCED = re.compile(r":resulttype ([1-9][0-9]*) :resultcollid [0-9]+ :coerceformat ")
# A table function node; from PostgreSQL 17 its first field says which kind
# (0 XMLTABLE, 1 JSON_TABLE), before that every one is XMLTABLE.
_TABLEFUNC = re.compile(r"\{TABLEFUNC(?: :functype ([0-9]+))?")
_CALLED = frozenset({"funcid", "aggfnoid", "winfnoid"})
_COERCED = frozenset({"resulttype", "consttype", "funcid", "aggfnoid", "winfnoid"})


def uses(tree: str) -> tuple[list[tuple[str, int, bool]], bool, set[int]]:
    """What a stored expression uses, as (kind, oid, target): kind "f" for a
    function, "o" an operator, "r" a relation, "t" a type (the types of the
    columns it reads among them, but those it only gives out as they are);
    target says that the function is called by the expression or the type
    is one a value is coerced to. Whether it evaluates XMLTABLE (a table
    function that is not JSON_TABLE). And the types it makes values of by
    their input function from another type's output (a cast from text)."""
    found: list[tuple[str, int, bool]] = []
    given_out = [m.span() for m in _GIVEN_OUT.finditer(tree)]
    for m in _FIELD.finditer(tree):
        name, oid = m.group(1), int(m.group(2))
        if name == "vartype" and any(a <= m.start() < b for a, b in given_out):
            continue
        if name in _CALLED:
            kind = "f"
        elif name in ("opno", "eqop", "sortop"):
            kind = "o"
        elif name == "relid":
            kind = "r"
        else:
            kind = "t"
        found.append((kind, oid, name in _COERCED))
    for m in _OPNOS.finditer(tree):
        found.extend(("o", int(v), False) for v in m.group(1).split() if v != "0")
    xmltable = any(m.group(1) in (None, "0") for m in _TABLEFUNC.finditer(tree))
    return found, xmltable, {int(m.group(1)) for m in _IO_COERCED.finditer(tree)}


# ---- the facts ----

@dataclass
class Function:
    oid: int
    name: str
    namespace: int
    schema: str
    args: list[int]
    nargs: int
    ndefaults: int
    variadic: int
    result: int
    kind: str
    volatility: str
    entry: str | None
    support: int
    defaults: str | None
    steps: list[int] | None
    columns: list[int]  # the types of the columns it returns (OUT, INOUT and TABLE parameters)
    column_names: list[str]
    visible: bool


@dataclass
class Relation:
    oid: int
    kind: str
    rowtype: int
    row_security: bool
    inherited: bool
    indexed: bool
    columns: list[str]
    column_types: list[int]
    computed: bool
    owner: int
    options: list[str]

    def invoker(self) -> bool:
        """Whether a view reads what its query reads as the reading role
        (security_invoker), not as its owner."""
        for option in self.options:
            name, _, value = option.partition("=")
            if name == "security_invoker":
                value = value.strip().lower()
                return value in ("on", "1") or bool(value) and ("true".startswith(value) or "yes".startswith(value))
        return False

    def details(self) -> list[str]:
        """What of a relation of the database's own its reads run or use,
        as keys of _DETAILS_SQL."""
        wanted = []
        if self.kind == "v":
            wanted.append("rule")
        if self.row_security:
            wanted.append("policies")
        if self.kind == "p":
            # the key, and the partitions to follow; its own indexes are
            # never scanned, those of its partitions are (_INHERITED_SQL)
            wanted.append("partitioned")
        elif self.inherited:
            wanted.append("children")
        if self.computed:
            wanted.append("computed")
        if self.kind == "f":
            wanted.append("foreign")
        if self.indexed and self.kind != "p":
            wanted.append("indexes")
        return wanted


@dataclass
class Type:
    oid: int
    kind: str
    element: int
    base: int
    io: list[int]
    range: list[int] | None
    checks: list[list[str]] | None
    fields: list[int] | None


@dataclass
class Operator:
    oid: int
    name: str
    schema: str
    left: int
    right: int
    result: int
    code: int
    rest: int
    join: int
    commutator: int
    negator: int
    visible: bool


# Kinds of objects fetched by oid: functions, relations, types, operators,
# and the details of relations.
_ASKED = ("f", "r", "t", "o", "roles", *_DETAILS_SQL)


class Fixed:
    """What an engine read of the server's own objects, which never change:
    its operators of each name, by operand and result types, and their
    oids; its implicit casts and the base types of its domains."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._operators: dict[str, frozenset[tuple[int, int, int]]] = {}
        self._oids: dict[str, frozenset[tuple[int, int, int]]] = {}  # (oid, left, right) by name
        # its implicit casts (source, target) and domains (domain, base),
        # once read
        self.casts: frozenset[tuple[int, int]] | None = None
        self.domains: dict[int, int] = {}

    def coerced(self, types: Any) -> set[int]:
        """The types its implicit casts lead to from those given, with
        them."""
        found = set(types)
        return found | {target for source, target in self.casts or () if source in found}

    def keep_casts(self, rows: list[tuple[Any, ...]]) -> None:
        self.domains = {int(a): int(b) for kind, a, b in rows if kind == "d"}
        self.casts = frozenset((int(a), int(b)) for kind, a, b in rows if kind == "c")

    def unknown(self, names: Any) -> list[str]:
        """The names whose operators were not read yet."""
        with self._lock:
            return sorted(name for name in names if name not in self._operators)

    def keep(self, names: list[str], rows: list[tuple[Any, ...]]) -> None:
        read: dict[str, set[tuple[int, int, int]]] = {name: set() for name in names}
        oids: dict[str, set[tuple[int, int, int]]] = {name: set() for name in names}
        for name, left, right, result, oid in rows:
            read.setdefault(name, set()).add((left, right, result))
            oids.setdefault(name, set()).add((oid, left, right))
        with self._lock:
            self._operators.update((name, frozenset(ops)) for name, ops in read.items())
            self._oids.update((name, frozenset(ops)) for name, ops in oids.items())

    def oids(self, names: Any, types: frozenset[int]) -> set[int]:
        """The oids of the operators of the names between the types (or
        that take no left operand)."""
        with self._lock:
            return {oid for name in names for oid, left, right in self._oids.get(name, ())
                    if (left == 0 or left in types) and right in types}

    def results(self, names: Any, lefts: set[int]) -> set[int]:
        """The result types of the operators of the names whose left operand
        is of one of the types (or that take none)."""
        with self._lock:
            return {res for name in names for left, _, res in self._operators.get(name, ())
                    if left == 0 or left in lefts}

    def has(self, name: str) -> bool:
        """Whether the server has an operator of the name."""
        with self._lock:
            return bool(self._operators.get(name))

    def signatures(self, name: str) -> set[tuple[int, int]]:
        """The operand types of its operators of the name."""
        with self._lock:
            return {(left, right) for left, right, _ in self._operators.get(name, ())}

    def both(self, name: str, typ: int) -> bool:
        """Whether the server has an operator of the name that takes the type
        on both sides."""
        return self.takes(name, typ, typ)

    def takes(self, name: str, left: int, right: int) -> bool:
        """Whether the server has an operator of the name that takes exactly
        the two types."""
        with self._lock:
            return any(a == left and b == right for a, b, _ in self._operators.get(name, ()))


@dataclass
class Facts:
    """What the rounds of one judgement fetched, and what they asked for (so
    that a round asks only for what is new, and an object asked for and not
    found, dropped meanwhile, is not asked for again)."""

    rel_names: dict[str, int | None] = field(default_factory=dict)
    type_names: dict[str, int | None] = field(default_factory=dict)
    call_names: set[str] = field(default_factory=set)
    functions: dict[int, Function] = field(default_factory=dict)
    relations: dict[int, Relation] = field(default_factory=dict)
    details: dict[str, dict[int, list[tuple[Any, ...]]]] = field(
        default_factory=lambda: {kind: {} for kind in _DETAILS_SQL})
    types: dict[int, Type] = field(default_factory=dict)
    operators: dict[int, Operator] = field(default_factory=dict)
    roles: dict[int, frozenset[int]] = field(default_factory=dict)  # the roles whose privileges each has
    asked: dict[str, set[int]] = field(default_factory=lambda: {kind: set() for kind in _ASKED})
    operators_for: tuple[frozenset[str], frozenset[int]] | None = None
    fixed: Fixed = field(default_factory=Fixed)
    casts: list[tuple[int, int, int, int, str]] = field(default_factory=list)
    casts_for: frozenset[int] | None = None
    members: list[tuple[int, int, int, int, int]] = field(default_factory=list)
    member_families: frozenset[int] = frozenset()  # the families whose members were fetched
    members_for: tuple[frozenset[int], ...] | None = None
    inherited: list[int] = field(default_factory=list)
    inherited_for: frozenset[int] | None = None
    typmods: list[tuple[int, int]] | None = None  # (type, modifier input function), once fetched
    # the version of every row fetched (see fingerprint), by kind of
    # statement, and what each kind's statements were asked for
    versions: dict[str, Any] = field(default_factory=dict)
    sent: dict[str, dict[str, Any]] = field(default_factory=dict)

    def operators_fetched(self, names: frozenset[str], occurring: frozenset[int]) -> bool:
        """Whether the database's own operators of the names were fetched for
        all of the types."""
        done = self.operators_for
        return not names or done is not None and names <= done[0] and occurring <= done[1]

    def casts_fetched(self, occurring: frozenset[int]) -> bool:
        """Whether the casts from the types were fetched."""
        return self.casts_for is not None and occurring <= self.casts_for

    def members_fetched(self, want: Keys) -> bool:
        """Whether the operator families' members between the types wanted
        were fetched: of the default families of the types compared, the
        families and those of indexes given, and those holding the
        operators given."""
        done = self.members_for
        return done is not None and all(w <= d for w, d in zip(
            (want.occurring | want.reachable, want.compared, want.families, want.indexed, want.operators), done))

    def inherited_fetched(self, parents: frozenset[int]) -> bool:
        """Whether the families that the indexes of the tables inheriting
        from the parents use were fetched."""
        return not parents or self.inherited_for is not None and parents <= self.inherited_for

    def known(self, kind: str, oid: int) -> bool:
        """Whether the facts hold an object, or asked for it in vain."""
        if oid in self.asked[kind]:
            return True
        held: dict[str, Any] = {"f": self.functions, "r": self.relations, "t": self.types, "o": self.operators,
                                "roles": self.roles}
        return oid in held.get(kind, self.details.get(kind, {}))


@dataclass
class Keys:
    """What a judgement reached (or lacks), by kind of object (those of
    _ASKED), with the types that occur, those that implicit casts of the
    database's own lead to from them besides, those whose values it may
    compare, the operator families of the partition keys and range subtypes
    it reaches and those of the indexes of the relations it reads, the
    operators it reaches, and whether it reaches the server's readers of
    type names."""

    oids: dict[str, frozenset[int]] = field(default_factory=dict)
    occurring: frozenset[int] = frozenset()
    families: frozenset[int] = frozenset()
    parents: frozenset[int] = frozenset()
    reachable: frozenset[int] = frozenset()
    operators: frozenset[int] = frozenset()
    compared: frozenset[int] = frozenset()
    indexed: frozenset[int] = frozenset()
    typmods: bool = False  # whether the type modifier input functions are wanted


def statements(refs: dict[str, Any], facts: Facts, want: Keys) -> list[tuple[str, str, dict[str, Any]]]:
    """The statements of the next round: those that fetch what the facts do
    not hold yet of what the text names and of what is wanted."""
    out: list[tuple[str, str, dict[str, Any]]] = []

    def new(kind: str) -> list[int]:
        return sorted(o for o in want.oids.get(kind, ()) if not facts.known(kind, o))

    rel_names = [n for n in refs["relations"] if n not in facts.rel_names]
    type_names = [t["name"] for t in refs["types"] if t["name"] not in facts.type_names]
    if rel_names or type_names:
        out.append(("names", _NAMES_SQL, {"rels": rel_names, "types": type_names}))
    call_names = sorted({c["name"] for c in refs["calls"]} - facts.call_names)
    fn_oids = [o for o in new("f") if o != 0]
    if call_names or fn_oids:
        out.append(("f", _FUNCTIONS_SQL, {"names": call_names, "oids": fn_oids}))
    # the relations named are fetched by their names where no earlier
    # judgement of the text says which they are (else a name that the
    # session now resolves otherwise is fetched in the next round)
    rel_oids = new("r")
    by_name = rel_names if "r" not in want.oids else []
    if by_name or rel_oids:
        out.append(("r", _RELATIONS_SQL, {"names": by_name, "oids": rel_oids}))
    for kind, sql in (*_DETAILS_SQL.items(), ("roles", _ROLES_SQL)):
        oids = new(kind)
        if oids:
            out.append((kind, sql, {"oids": oids}))
    type_oids = [o for o in new("t") if o >= OWN]
    if type_oids:
        out.append(("t", _TYPES_SQL, {"oids": type_oids}))
    occurring = want.occurring
    reachable = sorted(want.occurring | want.reachable)
    op_names = frozenset(refs["operators"])
    unknown = facts.fixed.unknown(op_names)
    if unknown:
        out.append(("server operators", _SERVER_OPERATORS_SQL, {"names": unknown}))
    if facts.fixed.casts is None and refs["operators"]:
        out.append(("server casts", _SERVER_CASTS_SQL, {}))
    # (the operators of the names whose operands may be of those types, or
    # of a type the server's implicit casts lead to from one)
    operands = sorted(facts.fixed.coerced(reachable))
    ops_by_name = not facts.operators_fetched(op_names, frozenset(operands))
    op_oids = [o for o in new("o") if o >= OWN]
    if ops_by_name or op_oids:
        names = sorted(op_names) if ops_by_name else []
        out.append(("o", _OPERATORS_SQL, {"names": names, "oids": op_oids, "types": operands,
                                          "lacking": [n for n in names if n in unknown or not facts.fixed.has(n)]}))
    if occurring:
        if not facts.casts_fetched(occurring):
            out.append(("casts", _CASTS_SQL, {"types": sorted(occurring)}))
        if not facts.members_fetched(want):
            out.append(("members", _MEMBERS_SQL, {"types": reachable, "compared": sorted(want.compared),
                                                  "families": sorted(want.families), "indexed": sorted(want.indexed),
                                                  "operators": sorted(want.operators)}))
    if not facts.inherited_fetched(want.parents):
        out.append(("inherited", _INHERITED_SQL, {"parents": sorted(want.parents)}))
    if want.typmods and facts.typmods is None:
        out.append(("typmods", _TYPMODS_SQL, {}))
    return out


# ---- what a judgement stands on ----

# A judgement stands while every row it was made from is as it was: no row
# of a statement it sent changed, none is gone and none is new. Each
# statement of a judgement (but the server's own operators, which never
# change) is sent with a version of each of its rows, a hash of the row's
# text as the server writes it; ``fingerprint`` makes the expression that
# sends each kind's statement again, asked for all that the judgement asked
# for, and sums up its rows' versions, and what it is to give. Most kinds
# are asked by keys (names, oids), so that asking for all at once gives the
# rows of every statement of the kind, each once (kept by the key of the
# row, or in turn for the details, fetched once for each relation); the
# casts and the operator families' members are fetched anew whenever the
# types that occur grow, and the judgement reads the last fetch only.
_VERSION = "hashtextextended(textin(record_out(x)), '0'::int8)"
_VERSIONED = builtin(f"SELECT x.*, {_VERSION} FROM ({{sql}}) AS x")
_SUMMED = builtin(f"(SELECT concat(count(*), '/'::text, coalesce(sum({_VERSION}::numeric), '0'::numeric)) "
                  "FROM ({sql}) AS x)")
_ROW_KEYS = {"names": lambda r: (r[0], r[1]), "f": lambda r: r[0], "r": lambda r: r[0], "t": lambda r: r[0],
             "roles": lambda r: r[0],
             "o": lambda r: r[0]}
_LAST_ONLY = frozenset({"casts", "members", "inherited", "typmods"})
# Kinds whose rows a change may give back as they were (a function made
# volatile and stable again, replaced twice): their rows end with the
# transaction that wrote them, so that a read planned on the definition in
# between is not confirmed by its equal.
_REDEFINABLE = frozenset({"f", "o", "t"})


# The statements that read the server's own objects, which never change:
# sent without versions, and no judgement stands on them.
_FIXED_KINDS = frozenset({"server operators", "server casts"})


def versioned(kind: str, sql: str) -> str:
    """A statement of a judgement as it is sent: with each row's version
    last, where the kind is one a judgement stands on."""
    return sql if kind in _FIXED_KINDS else _VERSIONED.format(sql=sql)


def _remember(facts: Facts, kind: str, params: dict[str, Any], versions: list[int],
              rows: list[tuple[Any, ...]]) -> None:
    if kind in _LAST_ONLY:
        facts.sent[kind] = dict(params)
        facts.versions[kind] = list(versions)
        return
    asked = facts.sent.setdefault(kind, {})
    for name, values in params.items():
        asked.setdefault(name, set()).update(values)
    if kind in _ROW_KEYS:
        key = _ROW_KEYS[kind]
        facts.versions.setdefault(kind, {}).update((key(r), v) for r, v in zip(rows, versions))
    else:
        facts.versions.setdefault(kind, []).extend(versions)


def fingerprint(facts: Facts) -> tuple[str, dict[str, Any], str]:
    """What a judgement stands on: an SQL expression that sums up the
    versions of the rows its statements give now, its parameters, and the
    value it gives while the catalogue is as the judgement read it."""
    parts, params, expected = [], {}, []
    for kind in sorted(facts.sent):
        asked = facts.sent[kind]
        versions = facts.versions.get(kind, ())
        if kind == "r":
            # the relations asked for by name are asked for by the oids they
            # resolved to (the names' own statement confirms that they still
            # do), and none where none did
            asked = {"names": (), "oids": set(asked.get("oids", ())) | set(versions)}
            if not asked["oids"]:
                continue
        sql = _SQL_OF[kind]
        for name, values in sorted(asked.items()):
            sql = sql.replace(f"%({name})s", f"%({kind}_{name})s")
            params[f"{kind}_{name}"] = array_text(sorted(values))
        parts.append(_SUMMED.format(sql=sql))
        if isinstance(versions, dict):
            versions = versions.values()
        expected.append(f"{len(versions)}/{sum(versions)}")
    if not parts:
        return _NOTHING, {}, ""
    return _CONCAT.format(parts=", ".join(parts)), params, "|".join(expected)


_NOTHING = builtin("''::text")
_CONCAT = builtin("concat_ws('|'::text, {parts})")

# ---- what a judgement stands on, in short ----
#
# Once a confirmation has found the catalogue rows a judgement was made
# from as they were (its fingerprint), the same statement reads the
# judgement's slices of the catalogue: for each catalogue table its lookups
# read, the rows they could read (every row whose keys they asked for, a
# superset of what they found: those that are new are counted), each by
# where it lies and the transaction that wrote it (its ctid and xmin; any
# change of a row writes a new version of it, in another place, by another
# transaction). While the slices are as they were then, no row the lookups
# read or would read has changed, none is gone and none is new, so that the
# fingerprint is as it was: later confirmations compare the slices, single
# tables read by their keys' indexes, cheap to plan and to read, instead of
# asking every lookup again. What only the server reads in place (the
# statistics vacuum writes into pg_class) changes nothing a judgement reads,
# but whether a table has indexes or children, which the slices of pg_index
# and pg_inherits follow. A few lookups whose rows are not read by keys
# (the roles a role has, the names a session resolves, the type modifier
# inputs of the database's own) are compared as the fingerprint compares
# them.
#
# The slices' rows are summed up together, each by its table too, in one
# aggregate over the tables' scans (one level of the statement for the
# server to parse and plan, not one a table).
_SLICE = builtin("SELECT x.tableoid, x.ctid, x.xmin FROM {table} x WHERE {where}")
_SLICES = builtin("(SELECT concat(count(*), '/'::text, coalesce(sum(hashtextextended(textcat(textcat("
                  "textin(oidout(x.tableoid)), textin(tidout(x.ctid))), textin(xidout(x.xmin))), '0'::int8)::numeric), "
                  "'0'::numeric)) FROM ({rows}) AS x)")
_AS_READ = frozenset({"names", "roles", "typmods"})
_APART = frozenset({"pg_amop", "pg_amproc"})
# The tables that hold a partitioned table's partitions the judgement
# follows from the catalogue's other side (partitioned and foreign tables,
# and those with columns computed at read).
_OTHER_SIDE = ("ARRAY(SELECT s.partrelid FROM pg_partitioned_table s UNION ALL SELECT f.ftrelid FROM pg_foreign_table f "
               "UNION ALL SELECT d.adrelid FROM pg_attrdef d JOIN pg_attribute a ON a.attrelid = d.adrelid "
               "AND a.attnum = d.adnum WHERE a.attgenerated = 'v'::\"char\")")
_OWN_CLASS_INDEXES = ("ARRAY(SELECT d.objid FROM pg_depend d WHERE d.refclassid = '2616'::oid "
                      "AND d.refobjid >= '16384'::oid AND d.classid = '1259'::oid)")


def slices(facts: Facts) -> tuple[str, dict[str, Any]]:
    """The judgement's slices of the catalogue (see above): an SQL
    expression that gives them as they are now, and its parameters. Each
    table is read once, its slices' keys joined by OR."""
    where: dict[str, list[str]] = {}
    params: dict[str, Any] = {}
    parts: list[str] = []

    def keys(name: str, values: Any, typ: str = "oid") -> str:
        params[name] = array_text(sorted(values))
        return f"%({name})s::{typ}[]"

    def part(table: str, condition: str) -> None:
        if condition not in where.setdefault(table, []):
            where[table].append(condition)

    sent = facts.sent
    for kind in sorted(_AS_READ & set(sent)):
        sql = _SQL_OF[kind]
        for name, values in sorted(sent[kind].items()):
            sql = sql.replace(f"%({name})s", f"%({kind}_{name})s")
            params[f"{kind}_{name}"] = array_text(sorted(values))
        parts.append(_SUMMED.format(sql=sql))
    if "f" in sent:
        own = keys("sf_own", [f.oid for f in facts.functions.values() if f.oid >= OWN])
        part("pg_proc", f"x.proname = ANY ({keys('sf_names', sent['f'].get('names', ()), 'name')}) "
                        f"OR x.oid = ANY ({keys('sf_oids', sent['f'].get('oids', ()))})")
        part("pg_namespace", f"x.nspname = ANY ({keys('sf_schemas', {f.schema for f in facts.functions.values()}, 'name')})")
        part("pg_depend", f"x.classid = '1255'::oid AND x.objid = ANY ({own})")
        part("pg_aggregate", f"x.aggfnoid::oid = ANY ({own})")
    relations = set(facts.relations) | set(sent.get("r", {}).get("oids", ()))
    if relations:
        oids = keys("sr_oids", relations)
        plain = {oid for oid in relations if (rel := facts.relations.get(oid)) is None or rel.kind != "p"}
        part("pg_class", f"x.oid = ANY ({oids})")
        part("pg_attribute", f"x.attrelid = ANY ({oids}) AND x.attnum > '0'::int2")
        part("pg_index", f"x.indrelid = ANY ({oids})")
        part("pg_inherits", f"x.inhparent = ANY ({keys('sr_plain', plain)})")
    details = {kind: set(sent[kind].get("oids", ())) for kind in _DETAILS_SQL if kind in sent}
    if details.get("rule"):
        part("pg_rewrite", f"x.ev_class = ANY ({keys('s_rule', details['rule'])})")
    if details.get("policies"):
        part("pg_policy", f"x.polrelid = ANY ({keys('s_policies', details['policies'])})")
    if details.get("children"):
        parents = keys("s_children", details["children"])
        children = f"ARRAY(SELECT i.inhrelid FROM pg_inherits i WHERE i.inhparent = ANY ({parents}))"
        part("pg_inherits", f"x.inhparent = ANY ({parents})")
        part("pg_class", f"x.oid = ANY ({children})")
        part("pg_attribute", f"x.attrelid = ANY ({children}) AND x.attnum > '0'::int2")
    if details.get("computed"):
        part("pg_attrdef", f"x.adrelid = ANY ({keys('s_computed', details['computed'])})")
    if details.get("foreign") or details.get("partitioned"):
        for table in ("pg_foreign_table", "pg_foreign_server", "pg_foreign_data_wrapper"):
            part(table, "true")
    if details.get("partitioned"):
        part("pg_partitioned_table", "true")
        part("pg_inherits", f"x.inhrelid = ANY ({_OTHER_SIDE})")
        part("pg_attrdef", "EXISTS (SELECT FROM pg_attribute a WHERE a.attrelid = x.adrelid AND a.attnum = x.adnum "
                           "AND a.attgenerated = 'v'::\"char\")")
    if "t" in sent:
        types = keys("st_oids", sent["t"].get("oids", ()))
        part("pg_type", f"x.oid = ANY ({types})")
        part("pg_constraint", f"x.contypid = ANY ({types})")
        part("pg_attribute", f"x.attrelid = ANY (ARRAY(SELECT t.typrelid FROM pg_type t WHERE t.oid = ANY ({types}) "
                             "AND t.typrelid <> '0'::oid)) AND x.attnum > '0'::int2")
    if "o" in sent:
        part("pg_operator", f"(x.oprname = ANY ({keys('so_names', sent['o'].get('names', ()), 'name')}) "
                            f"OR x.oid = ANY ({keys('so_oids', sent['o'].get('oids', ()))})) "
                            "AND int8(x.oid) >= '16384'::int8")
        part("pg_namespace", f"x.nspname = ANY ({keys('so_schemas', {o.schema for o in facts.operators.values()}, 'name')})")
    if "casts" in sent:
        part("pg_cast", f"x.castsource = ANY ({keys('sc_types', sent['casts'].get('types', ()))}) "
                        "AND int8(x.oid) >= '16384'::int8")
    if "members" in sent:
        asked = sent["members"]
        between = keys("sm_types", set(asked.get("types", ())) | set(asked.get("compared", ())))
        families = keys("sm_families", facts.member_families)
        part("pg_opclass", f"x.opcmethod = ANY ('{{403,405}}'::oid[]) "
                           f"AND x.opcintype = ANY ({keys('sm_compared', asked.get('compared', ()))})")
        part("pg_amop", f"x.amopopr = ANY ({keys('sm_operators', asked.get('operators', ()))}) "
                        "AND x.amoppurpose = 's'::\"char\" AND x.amopmethod = ANY ('{403,405}'::oid[])")
        part("pg_amop", f"x.amopfamily = ANY ({families}) AND x.amoplefttype = ANY ({between}) "
                        f"AND x.amoprighttype = ANY ({between}) AND int8(x.oid) >= '16384'::int8")
        part("pg_amproc", f"x.amprocfamily = ANY ({families}) AND x.amproclefttype = ANY ({between}) "
                          f"AND x.amprocrighttype = ANY ({between}) AND int8(x.oid) >= '16384'::int8")
    if "inherited" in sent:
        part("pg_depend", "x.refclassid = '2616'::oid AND x.refobjid >= '16384'::oid AND x.classid = '1259'::oid")
        part("pg_inherits", f"x.inhrelid = ANY (ARRAY(SELECT i.indrelid FROM pg_index i "
                            f"WHERE i.indexrelid = ANY ({_OWN_CLASS_INDEXES})))")
        part("pg_amop", "x.oid >= '16384'::oid AND x.amopfamily < '16384'::oid")
        part("pg_amproc", "x.oid >= '16384'::oid AND x.amprocfamily < '16384'::oid")
    rows = []
    for table, conditions in sorted(where.items()):
        # (the tables of operator families' members read once a slice, each
        # by its own index: their keys joined by OR would read every row)
        for joined in ([[c] for c in conditions] if table in _APART else [conditions]):
            rows.append(_SLICE.format(table=builtin(table), where=builtin(" OR ".join(f"({c})" for c in joined))))
    if rows:
        parts.append(_SLICES.format(rows=" UNION ALL ".join(rows)))
    if not parts:
        return _NOTHING, {}
    return _CONCAT.format(parts=", ".join(parts)), params


def absorb(facts: Facts, kind: str, params: dict[str, Any], rows: list[tuple[Any, ...]]) -> None:
    """Keep the rows of one statement of a round (sent as ``versioned``
    gives it)."""
    if kind not in _FIXED_KINDS:
        versions = [r[-1] for r in rows]
        rows = [r[:-1] for r in rows]
        _remember(facts, kind, params, versions, rows)
        if kind in _REDEFINABLE:
            rows = [r[:-1] for r in rows]  # the row's own version, in its hash only
    if kind == "names":
        for k, name, oid in rows:
            (facts.rel_names if k == "r" else facts.type_names)[name] = oid
        return
    if kind in facts.asked:
        facts.asked[kind].update(params["oids"])
    if kind == "f":
        facts.call_names.update(params["names"])
        for r in rows:
            # the argument types come as the server writes an oidvector
            facts.functions[r[0]] = Function(*r[:4], [int(a) for a in r[4].split()], *r[5:])
    elif kind == "r":
        for r in rows:
            facts.relations[r[0]] = Relation(*r)
    elif kind in _DETAILS_SQL:
        found = facts.details[kind]
        for oid in params["oids"]:
            found.setdefault(oid, [])
        for r in rows:
            found.setdefault(r[0], []).append(tuple(r[1:]))
    elif kind == "roles":
        for r in rows:
            facts.roles[r[0]] = frozenset(r[1])
    elif kind == "t":
        for r in rows:
            facts.types[r[0]] = Type(*r)
    elif kind == "o":
        if params["names"]:
            facts.operators_for = (frozenset(params["names"]), frozenset(params["types"]))
        for r in rows:
            facts.operators[r[0]] = Operator(*r)
    elif kind == "server operators":
        facts.fixed.keep(params["names"], rows)
    elif kind == "server casts":
        facts.fixed.keep_casts(rows)
    elif kind == "casts":
        facts.casts, facts.casts_for = [tuple(r) for r in rows], frozenset(params["types"])
    elif kind == "members":
        # (each family the query may use, with each member of the database's
        # own it holds, or none)
        facts.member_families = frozenset(r[0] for r in rows)
        facts.members = [tuple(r[1:]) for r in rows if r[1] is not None]
        facts.members_for = tuple(frozenset(params[name]) for name in ("types", "compared", "families", "indexed",
                                                                         "operators"))
    elif kind == "inherited":
        facts.inherited = [r[0] for r in rows]
        facts.inherited_for = frozenset(params["parents"])
    elif kind == "typmods":
        facts.typmods = [tuple(r) for r in rows]


# ---- what the query reaches ----

# Functions that build a row from outside data (JSON, hstore): they coerce
# into the fields of the row type of whatever they are given, a table's row
# or a record of any type the query reaches.
_ROW_BUILDERS = frozenset({"json_populate_record", "json_populate_recordset", "jsonb_populate_record",
                           "jsonb_populate_recordset", "jsonb_populate_record_valid", "hstore:hstore_populate_record"})

# The server's functions that call a cast of the database's own for a
# value of any type they are given: the JSON builders call the cast of a
# value's type to json (jsonb's too: they look for one to json), for every
# field and element of its rows and arrays; by their entry points, the
# server's aggregates by their names, and the SQL/JSON constructors that
# the grammar makes of the same builders by their words. Text concatenation
# with a value of another type (the server's || of anynonarray and text) and
# quote_literal and quote_nullable of one cast it to text in their SQL
# bodies.
_TO_JSON = frozenset({
    "to_json", "to_jsonb", "row_to_json", "row_to_json_pretty", "array_to_json", "array_to_json_pretty",
    "json_build_object", "json_build_array", "jsonb_build_object", "jsonb_build_array",
    *(f"{kind}_{variant}transfn" for kind in ("json_agg", "jsonb_agg", "json_object_agg", "jsonb_object_agg")
      for variant in ("", "strict_", "unique_", "unique_strict_"))})
_JSON_AGGREGATES = frozenset(f"{kind}{variant}" for kind in ("json_agg", "jsonb_agg", "json_object_agg",
                                                             "jsonb_object_agg")
                             for variant in ("", "_strict", "_unique", "_unique_strict"))
_JSON_WORDS = frozenset({"json_object", "json_array", "json_objectagg", "json_arrayagg", "json_scalar"})
_TO_TEXT = frozenset({"sql:pg_catalog.anytextcat", "sql:pg_catalog.textanycat", "sql:pg_catalog.quote_literal",
                      "sql:pg_catalog.quote_nullable"})
_JSON_TYPES = frozenset({114, 3802})  # json, jsonb
_TEXT_TYPES = frozenset({25})
# The server's readers of type names given as text (whatever a parameter or
# a row holds, written with modifiers: myt(3)): they call the type's
# modifier input function. By their entry points, and by the types whose
# input reads type names (a value coerced to regtype, regprocedure or
# regoperator, or to an array of them).
_TYPE_NAME_READERS = frozenset({
    "regtypein", "to_regtype", "to_regtypemod", "regprocedurein", "to_regprocedure", "regoperatorin", "to_regoperator",
    "has_function_privilege_name_name", "has_function_privilege_id_name", "has_function_privilege_name",
    "has_type_privilege_name_name", "has_type_privilege_id_name", "has_type_privilege_name", "pg_get_object_address"})
_NAME_TYPES = frozenset({2206, 2211, 2202, 2207, 2204, 2208})  # regtype, regprocedure, regoperator, their arrays
# The server's polymorphic pseudo-types ("any", anyelement, anyarray, ...,
# the anycompatible family) and record, which take values of many types.
_POLYMORPHIC = frozenset({2276, 2283, 2277, 2776, 3500, 3831, 4537, 5077, 5078, 5079, 5080, 4538, 2249})
# The types a value of which is cast to one of those without reading its
# text: the integers and oids (bit for bit, or by a function of integers),
# the other reg types and their arrays. A value of any other type (text,
# unknown, a string type of the database's own) may be a name.
_NOT_NAMES = frozenset({20, 21, 23, 26, 1005, 1007, 1016, 1028, 24, 1008, 2202, 2207, 2203, 2208, 2204, 2209, 2205, 2210,
                        2206, 2211, 4096, 4097, 4089, 4090, 3734, 3735, 3769, 3770, 4191, 4192})

Route = tuple[str | None, int | None]


@dataclass
class _TypeNode:
    """A type reached: whether a value is coerced to it (a domain's checks
    then run) and whether a value of it can stand in the query's
    expressions (where an operator may take it)."""

    target: bool = False
    expr: bool = False


class Reach:
    """The closure of what a text names over the facts at hand; ``complete``
    adds what the query may use besides and says whether the facts held all
    of it, ``missing`` what they lack."""

    def __init__(self, refs: dict[str, Any], session: dict[str, Any], facts: Facts) -> None:
        self.refs, self.facts = refs, facts
        self._temp = session["temp"]
        # each function with the routes (kind of object, its oid) it is
        # reached by
        self.functions: dict[int, set[Route]] = {}
        self.relations: set[int] = set()
        # the roles each relation is read as (0 the reading role; a view
        # reads what its query reads as its owner, a security invoker view
        # as the reading role, wherever it is read from), whose row security
        # policies apply
        self._read_as: dict[int, frozenset[int]] = {}
        self.types: dict[int, _TypeNode] = {}
        self.operators: set[int] = set()
        self.families: set[int] = set()  # those of partition keys and range subtypes
        self._indexed: set[int] = set()  # those of the indexes of the relations read
        self._used_operators: set[int] = set()  # operators used by name or as members of families
        self.missing = Keys()
        self._called: set[int] = set()  # functions an expression calls
        self._details: set[tuple[str, int]] = set()
        self._lacks: dict[str, set[int]] = {kind: set() for kind in _ASKED}
        self._names_lacking = False
        self._trees: set[tuple[str, Route, frozenset[int]]] = set()
        self._row_types: set[int] = set()  # the row types of the relations named
        self._followed_types: set[int] = set()  # the types whose facts the closure reads
        self._named_columns = frozenset(refs.get("names", ()))
        self._all_columns = bool(refs.get("stars"))
        self._queue: list[tuple[str, int]] = []
        self._rows_built = False
        self._io_targets: set[int] = set()  # types stored expressions make from text by their input
        self._listed: set[int] = set()  # the functions the text's FROM lists list
        self._valued: set[int] = set()  # those the text calls elsewhere (for their values)
        self._arguments: set[int] = set()  # the argument and operand types of what is reached
        self._roots()

    # -- adding what is reached --

    def _function(self, oid: int, route: Route, called: bool) -> None:
        routes = self.functions.setdefault(oid, set())
        fresh = route not in routes or called and oid not in self._called
        routes.add(route)
        if called:
            self._called.add(oid)
        if fresh:
            self._queue.append(("f", oid))

    def _relation(self, oid: int, roles: frozenset[int] = READER) -> None:
        self.relations.add(oid)
        known = self._read_as.get(oid, frozenset())
        if not roles <= known:
            self._read_as[oid] = known | roles
            self._queue.append(("r", oid))

    def _type(self, oid: int, target: bool, expr: bool) -> None:
        if oid == 0:
            return
        node = self.types.get(oid)
        if node is None:
            node = self.types[oid] = _TypeNode()
        elif target <= node.target and expr <= node.expr:
            return
        node.target |= target
        node.expr |= expr
        self._queue.append(("t", oid))

    def _operator(self, oid: int) -> None:
        if oid and oid not in self.operators:
            self.operators.add(oid)
            self._queue.append(("o", oid))

    def _operator_functions(self, o: Operator, route: Route) -> None:
        """An operator's functions (its code and its estimators), reached by
        the route."""
        for fn in (o.code, o.rest, o.join):
            if fn:
                self._function(fn, route, False)

    def _tree(self, tree: str | None, route: Route, roles: frozenset[int] = READER) -> None:
        """What a stored expression uses, its functions reached by the route
        of the object that holds it, the relations it reads read as the
        roles given."""
        if not tree or (tree, route, roles) in self._trees:
            return
        self._trees.add((tree, route, roles))
        used, xmltable, io = uses(tree)
        self._io_targets |= io
        if xmltable:
            self._function(0, route, False)
        for kind, oid, target in used:
            if kind == "f":
                self._function(oid, route, target)
            elif kind == "o":
                self._operator(oid)
            elif kind == "r":
                self._relation(oid, roles)
            else:
                self._type(oid, target, True)

    def _lacking(self, kind: str, oid: int) -> bool:
        """Whether the facts lack an object the closure reached (noted, to be
        fetched); one asked for and not found was dropped meanwhile, so
        that the server cannot use it either."""
        if self.facts.known(kind, oid):
            return False
        self._lacks[kind].add(oid)
        return True

    # -- what leads where --

    def _roots(self) -> None:
        facts, refs = self.facts, self.refs
        for fn in self._named_functions():
            self._function(fn, (None, None), True)
        for name in refs["relations"]:
            rel_oid = facts.rel_names.get(name)
            if rel_oid is not None:
                self._relation(rel_oid)
                rel = facts.relations.get(rel_oid)
                if rel is not None and rel_oid >= OWN and rel.rowtype:
                    self._row_types.add(rel.rowtype)
                    self._type(rel.rowtype, False, True)  # the table's row, as a value
        for t in refs["types"]:
            if t["name"] not in facts.type_names:
                self._names_lacking = True
            type_oid = facts.type_names.get(t["name"])
            if type_oid is not None:
                self._type(type_oid, t["target"], True)
        # the server's types of the text's constants and of the values the
        # driver sends the parameters as (by their oids)
        for type_oid in (*refs.get("literal_types", ()), *refs.get("parameter_types", ())):
            self._type(type_oid, False, True)
        if any(n not in facts.rel_names for n in refs["relations"]):
            self._names_lacking = True

    def _named_functions(self) -> list[int]:
        """The functions each call names, as the server finds them: in the
        named schema, or else those the search path shows (a function of the
        same argument types in an earlier schema hides a later one; the
        temporary schema is never searched); those whose number of
        arguments fits (all, when none does and the number is not known for
        sure); never one that takes the pseudo-type internal."""
        facts = self.facts
        by_name: dict[str, list[Function]] = {}
        for f in facts.functions.values():
            by_name.setdefault(f.name, []).append(f)
        out: list[int] = []
        for call in self.refs["calls"]:
            if call["name"] not in facts.call_names:
                self._names_lacking = True
                continue
            first = len(out)
            nsp = call["nsp"]
            candidates = [f for f in by_name.get(call["name"], ()) if 2281 not in f.args and (
                f.visible if nsp is None else f.namespace == self._temp if nsp == "pg_temp" else f.schema == nsp)]
            n = call["nargs"]
            fitting = [f for f in candidates
                       if f.nargs - f.ndefaults <= n <= f.nargs or f.variadic != 0 and n >= f.nargs - 1]
            out.extend(f.oid for f in (fitting if fitting or call["exact"] else candidates))
            (self._listed if call.get("listed") else self._valued).update(out[first:])
        return out

    def _drain(self) -> None:
        while self._queue:
            kind, oid = self._queue.pop()
            if kind == "f":
                self._follow_function(oid)
            elif kind == "r":
                self._follow_relation(oid)
            elif kind == "t":
                self._follow_type(oid)
            else:
                self._follow_operator(oid)

    def _follow_function(self, oid: int) -> None:
        """Its argument types (values are coerced to them) and result type;
        of the database's own, its planner support, an aggregate's steps
        and, where an expression calls it, what its default arguments
        call."""
        if oid == 0 or self._lacking("f", oid):
            return
        f = self.facts.functions.get(oid)
        if f is None:
            return
        for a in f.args:
            self._type(a, True, True)
        self._arguments.update(f.args)
        # its result, and the columns it returns (a record of them, or rows
        # of them): where a FROM list lists it and nothing else reaches it,
        # each a value of the query like a relation's column (where the
        # text names it or takes every column), else every one
        self._type(f.result, False, True)
        rows_only = oid in self._listed and oid not in self._valued and self.functions[oid] == {(None, None)}
        for name, column in zip(f.column_names, f.columns):
            self._type(column, False, not rows_only or self._all_columns or name in self._named_columns)
        if oid >= OWN:
            for step in (f.support, *(f.steps or ())):
                if step:
                    self._function(step, ("f", oid), False)
            if oid in self._called:
                self._tree(f.defaults, ("f", oid))

    def _follow_relation(self, oid: int) -> None:
        """Its columns' types (a value of one can stand in an expression
        where the text names the column); of the database's own, what a read
        of it runs or uses."""
        if self._lacking("r", oid):
            return
        rel = self.facts.relations.get(oid)
        if rel is None:
            return
        for name, typ in zip(rel.columns, rel.column_types):
            self._type(typ, False, self._all_columns or name in self._named_columns)
        if oid < OWN:
            return
        details = self.facts.details
        roles = self._read_as.get(oid, READER)
        for kind in rel.details():
            if self._lacking(kind, oid):
                continue
            if kind == "policies":
                self._policies(oid, roles)
                continue
            for row in details[kind].get(oid, ()):
                if kind == "rule":
                    self._tree(row[1], ("view", oid), READER if rel.invoker() else frozenset({rel.owner}))
                elif kind == "children":
                    for child in row[0] or ():
                        self._relation(child, roles)
                elif kind == "computed":
                    self._tree(row[0], ("generated", oid))
                elif kind == "foreign":
                    if row[0]:
                        self._function(row[0], ("foreign", oid), False)
                elif kind == "partitioned":
                    self._tree(row[0], ("partition", oid))
                    self.families.update(row[1] or ())
                    for child in row[2] or ():
                        self._relation(child, roles)
                else:
                    self._indexed.add(row[0])

    def _policies(self, oid: int, roles: frozenset[int]) -> None:
        """The row security policies of a relation that apply where it is
        read as the roles given: those for PUBLIC, or for a role whose
        privileges one of them has. What a policy reads is read as those
        roles, or as the reading role."""
        for role in sorted(roles):
            if self._lacking("roles", role):
                continue
            held = self.facts.roles.get(role, frozenset())
            for policy, qual, for_roles in self.facts.details["policies"].get(oid, ()):
                if 0 in for_roles or held.intersection(for_roles):
                    self._tree(qual, ("policy", policy), roles | READER)

    def _follow_type(self, oid: int) -> None:
        """Of a type of the database's own: its element, base, field and
        range types, its input and output functions, a range's functions and
        the family of its subtype's class (whose comparison orders its
        bounds), and where a value is coerced to it, a domain's checks."""
        node = self.types[oid]
        if oid < OWN or oid in self._row_types and not node.target:
            return  # a relation's row: its fields are the relation's columns
        self._followed_types.add(oid)
        if self._lacking("t", oid):
            return
        t = self.facts.types.get(oid)
        if t is None:
            return
        for inner in (t.element, t.base, *(t.fields or ())):
            self._type(inner, node.target, node.expr)
        for io in t.io:
            if io >= OWN:
                self._function(io, ("type", oid), False)
        if t.range:
            subtype, canonical, difference, family = t.range
            self._type(subtype, node.target, node.expr)
            for fn in (canonical, difference):
                if fn:
                    self._function(fn, ("range", oid), node.target)
            if family:
                self.families.add(family)
        if node.target:
            for _, tree in t.checks or ():
                self._tree(tree, ("domain", oid))

    def _follow_operator(self, oid: int) -> None:
        """Of an operator of the database's own: its functions, its operand
        types (values are coerced to them) and result type, its commutator
        and negator (the planner may put them in its place)."""
        if oid < OWN or self._lacking("o", oid):
            return
        o = self.facts.operators.get(oid)
        if o is None:
            return
        self._operator_functions(o, ("o", oid))
        self._type(o.left, True, True)
        self._type(o.right, True, True)
        self._arguments.update((o.left, o.right))
        self._type(o.result, False, True)
        self._operator(o.commutator)
        self._operator(o.negator)

    # -- what the query may use besides --

    def complete(self) -> bool:
        """Add what the query may use besides what it reaches (operators of
        the names it uses, casts, operator families) and, where it reaches a
        function that builds rows, the fields of the composite types it
        reaches; True when the facts held all of it."""
        while True:
            self._drain()
            grown = self._size()
            self._beside()
            self._drain()
            if not self._rows_built and any(self._builds_rows(fn) for fn in self.functions):
                self._rows_built = True
                for oid, node in list(self.types.items()):
                    t = self.facts.types.get(oid)
                    if (oid in self._row_types or t is not None and t.kind == "c") and not node.target:
                        self._type(oid, True, node.expr)
                continue
            if self._size() == grown:
                break
        missing = self.missing = self._keys({k: frozenset(v) for k, v in self._lacks.items() if v})
        return (not self._names_lacking and not any(self._lacks.values()) and self._sets_fetched(missing)
                and self.facts.inherited_fetched(missing.parents) and not (missing.typmods and self.facts.typmods is None))

    def _keys(self, oids: dict[str, frozenset[int]]) -> Keys:
        """The keys of the objects given, with what depends on the closure
        as it stands (the types that occur, those casts lead to and those
        compared, families, operators)."""
        occurring = frozenset(self.occurring())
        reachable = frozenset(self.reachable(occurring))
        return Keys(oids=oids, occurring=occurring, families=frozenset(self.families), parents=self.parents(),
                    reachable=reachable, operators=self.operators_used(reachable),
                    compared=frozenset(self.reachable(frozenset(self.compared()))), indexed=frozenset(self._indexed),
                    typmods=self.reads_type_names())

    def _size(self) -> tuple[int, ...]:
        """How much the closure holds (what _beside may add to)."""
        return (len(self.types), sum(len(r) for r in self.functions.values()), len(self._used_operators),
                len(self.families), len(self._indexed))

    def parents(self) -> frozenset[int]:
        """The relations of the database's own reached that tables inherit
        from."""
        return frozenset(oid for oid in self.relations if oid >= OWN and (rel := self.facts.relations.get(oid))
                         is not None and rel.inherited)

    def _builds_rows(self, oid: int) -> bool:
        f = self.facts.functions.get(oid)
        return f is not None and f.entry in _ROW_BUILDERS

    def compared(self) -> set[int]:
        """The types whose values the query may compare (sort, group, hash,
        pass to an operator, build into JSON or text): those that can stand
        in its expressions, and the result types of the server's operators
        the text writes on them."""
        expr = {oid for oid, node in self.types.items() if node.expr}
        return expr | self.facts.fixed.results(self.refs["written"], expr)

    def occurring(self) -> set[int]:
        """The types that occur: those reached, and the result types of the
        server's operators the text writes, by their left operand."""
        found = set(self.types)
        found |= self.facts.fixed.results(self.refs["written"], set(self.types))
        return found

    def operators_used(self, reachable: frozenset[int]) -> frozenset[int]:
        """The operators the query uses or reaches, whose families sorting,
        grouping and joins may use: the server's of the names it uses
        between the types that occur or casts lead to, those its stored
        expressions use, and the database's own it reaches."""
        fixed = self.facts.fixed.oids(self.refs["operators"], reachable)
        return frozenset(fixed | self.operators | self._used_operators)

    def reachable(self, occurring: frozenset[int]) -> set[int]:
        """The types that occur, and those that the database's own implicit
        casts lead to from them (where the server resolves an operator by
        its name, a value may be cast to one of these)."""
        return set(occurring) | {target for _, source, target, _, context in self.facts.casts
                                 if context == "i" and source in occurring}

    def _sets_fetched(self, keys: Keys) -> bool:
        """Whether what depends on the types that occur (and those casts
        lead to) was fetched for all of them."""
        facts = self.facts
        names = frozenset(self.refs["operators"])
        if not facts.operators_fetched(names, frozenset(facts.fixed.coerced(keys.reachable))):
            return False
        if not keys.occurring:
            return True
        return (not facts.fixed.unknown(self.refs["operators"]) and facts.casts_fetched(keys.occurring)
                and facts.members_fetched(keys) and not (self.refs["operators"] and facts.fixed.casts is None))

    def _both(self, name: str, typ: int) -> bool:
        """Whether an operator of the name that the server finds takes the
        type on both sides (one of its own, or one of the database's own on
        the search path and not hidden)."""
        return self._takes(name, typ, typ)

    def _takes(self, name: str, left: int, right: int) -> bool:
        """Whether an operator of the name that the server finds takes
        exactly the two types (a value of unknown type is read as the other
        operand's type), so that it looks no further."""
        left, right = (right if left == UNKNOWN else left), (left if right == UNKNOWN else right)
        return self.facts.fixed.takes(name, left, right) or any(
            o.name == name and o.left == left and o.right == right and o.visible
            for o in self.facts.operators.values())

    def _cast_to(self, o: Operator, expr: set[int],
                 casts: dict[int, list[tuple[int, int, int]]]) -> list[tuple[int, int]] | None:
        """Where an operator of the database's own takes a type that only
        implicit casts of its own lead to from types of the query's
        expressions: the casts (oid, function) by which the server may pick
        it, for operands of types that no operator of the name takes
        exactly; None where it may not."""
        if o.left not in casts and o.right not in casts:
            return None
        lefts = [(0, None)] if o.left == 0 else [(t, None) for t in (o.left, UNKNOWN) if t in expr] + [
            (source, (cast, fn)) for source, cast, fn in casts.get(o.left, ())]
        rights = [(t, None) for t in (o.right, UNKNOWN) if t in expr] + [
            (source, (cast, fn)) for source, cast, fn in casts.get(o.right, ())]
        for left, left_cast in lefts:
            for right, right_cast in rights:
                if (left_cast or right_cast) and not self._takes(o.name, left, right):
                    return [c for c in (left_cast, right_cast) if c]
        return None

    def _beside(self) -> None:
        facts = self.facts
        occurring = self.occurring()
        # the families that the indexes of inheriting tables use, among those
        # holding members of the database's own
        self._indexed.update(facts.inherited)
        expr = self.compared()
        written = {facts.type_names.get(t["name"]) for t in self.refs["types"] if t["target"]} - {None}
        # the database's own operators of a name the query uses, where the
        # server finds them (or the text names their schema) and their
        # operand types can stand in its expressions (or one can and no
        # operator of the name takes that type on both sides, so that a
        # value of unknown type may be read as the other; or the server has
        # no operator of the name), with their commutators and negators
        used = frozenset(self.refs["operators"])
        qualified = {(schema, op) for schema, op in self.refs.get("qualified_operators", ())}
        # (the database's own implicit casts from those types, by the type
        # they lead to, through which the server may pick an operator of a
        # name that takes no operand types of the expressions exactly)
        casts: dict[int, list[tuple[int, int, int]]] = {}
        for cast_oid, source, target, fn, context in facts.casts:
            if context == "i" and source in expr and target not in expr:
                casts.setdefault(target, []).append((source, cast_oid, fn))
        # Each use of the name counts with the operand types it shows (a
        # column, a literal, a parameter, a cast standing alone), else with
        # any type of the expressions.
        uses = self._operator_uses()
        # (where a use shows no operand's type: any type of the expressions,
        # or one the server's implicit casts lead to from one)
        coerced = expr | {target for source, target in facts.fixed.casts or () if source in expr}
        for o in list(facts.operators.values()):
            if o.name not in used or not (o.visible or (o.schema, o.name) in qualified):
                continue
            met, through = False, []
            for lefts, rights in uses.get(o.name, ()):
                if lefts is None or rights is None:
                    found = self._cast_to(o, expr, casts) or []
                    met = met or bool(found) or (
                        (o.left == 0 or o.left in coerced) and o.right in coerced
                        or o.left in coerced and not self._both(o.name, o.left)
                        or o.right in coerced and not self._both(o.name, o.right)
                        or not facts.fixed.has(o.name))
                else:
                    shown = lefts | rights
                    found = self._cast_to(o, set(shown), {target: [c for c in leading if c[0] in shown]
                                                          for target, leading in casts.items()}) or []
                    met = met or bool(found) or self._may_choose(o, lefts, rights)
                through += found
            for cast_oid, fn in through:
                self._function(fn, ("cast", cast_oid), False)
            if through:
                self._type(o.left, True, True)
                self._type(o.right, True, True)
            if met:
                for oid in (o.oid, o.commutator, o.negator):
                    if oid and not self._lacking("o", oid):
                        self._used_operators.add(oid)
                        p = facts.operators.get(oid)
                        if p is not None:
                            self._operator_functions(p, ("o", oid))
        # its casts from a type that occurs to one the text casts to (an
        # implicit cast: to one that occurs), and from a type whose values
        # stand in its expressions to one that a server's function the query
        # reaches casts a value of any type to
        called = self._called_casts()
        for cast_oid, source, target, fn, context in facts.casts:
            if (source in occurring and (context == "i" and target in occurring or target in written)
                    or source in expr and target in called):
                self._function(fn, ("cast", cast_oid), False)
        # the modifier input functions of its types, where a server's reader
        # of type names may be given any name
        if self.reads_type_names():
            for typ, fn in facts.typmods or ():
                self._function(fn, ("type", typ), False)
        # the members of the operator families it may use (the default
        # sorting and hashing classes' of the types that occur, those that
        # hold the operators it uses, those of the indexes and partition
        # keys of the relations read and of the subtypes of its ranges),
        # between types that occur or that casts lead to
        reachable = self.reachable(frozenset(occurring))
        for family, left, right, fn, operator in facts.members:
            if left in reachable and right in reachable:
                if fn:
                    self._function(fn, ("family", family), False)
                if operator >= OWN:
                    self._used_operators.add(operator)
                    member = facts.operators.get(operator)
                    if member is None:
                        self._lacking("o", operator)
                        continue
                    self._operator_functions(member, ("family", family))

    def _operator_uses(self) -> dict[str, list[tuple[frozenset[int] | None, frozenset[int] | None]]]:
        """By operator name, the types of the operands of each use of it
        (None for an operand that shows none): those the text writes, and
        one that shows none for a name the query uses without writing it
        (IN, BETWEEN, LIKE, ...)."""
        out: dict[str, list[tuple[frozenset[int] | None, frozenset[int] | None]]] = {}
        for op, left, right in self.refs.get("operands", ()):
            out.setdefault(op, []).append((self._shown(left), self._shown(right)))
        for name in self.refs.get("implicit", ()):
            out.setdefault(name, []).append((None, None))
        return out

    def _shown(self, desc: list[Any] | None) -> frozenset[int] | None:
        """The types an operand the text shows may have (a domain of the
        database's own as its base type, which the server chooses operators
        for), None where it shows none: a literal's, the parameters' (any
        of them: the placeholders are not told apart), a cast's type, a
        column's: those of the columns of that name of the relations
        reached, with all that the functions a FROM list lists give and the
        types a column definition list declares, in a text of one query
        level (in another a name may be an inner query's column of another
        type)."""
        if desc is None:
            return None
        facts = self.facts
        found: set[int] = set()
        if desc[0] == "literal":
            found.update(desc[1])
        elif desc[0] == "param":
            found.update(self.refs.get("parameter_operands", ()))
        elif desc[0] == "cast":
            oid = facts.type_names.get(desc[1])
            if oid is not None:
                found.add(oid)
        elif self.refs.get("single"):
            for oid in self.relations:
                rel = facts.relations.get(oid)
                if rel is not None:
                    found.update(typ for name, typ in zip(rel.columns, rel.column_types) if name == desc[1])
            if found or self._listed:
                # what a FROM list's functions give: their results, the
                # columns they return or the fields of their rows, and the
                # columns a column definition list declares; none where
                # that is a type the judgement does not follow into
                for oid in self._listed:
                    f = facts.functions.get(oid)
                    if f is None:
                        return None
                    t = facts.types.get(f.result)
                    fields = t.fields if t is not None else None
                    if f.result in _POLYMORPHIC:
                        if not (f.columns or self.refs.get("declared")):
                            return None  # (a type its arguments decide)
                    elif f.result >= OWN and fields is None and (t is None or t.kind == "c"):
                        return None  # (rows of fields not read)
                    found.update((f.result, *f.columns, *(fields or ())))
                found.update(oid for name in self.refs.get("declared", ()) if (oid := facts.type_names.get(name)))
                found -= _POLYMORPHIC
        if not found:
            return None
        return frozenset(self._base(t) for t in found)

    def _base(self, oid: int) -> int:
        """A type, or the base type of a domain (the server's or the
        database's own)."""
        seen: set[int] = set()
        while oid not in seen:
            seen.add(oid)
            if oid < OWN:
                base = self.facts.fixed.domains.get(oid, 0)
            else:
                t = self.facts.types.get(oid)
                base = t.base if t is not None and t.kind == "d" else 0
            if not base:
                break
            oid = base
        return oid

    def _may_choose(self, o: Operator, lefts: frozenset[int], rights: frozenset[int]) -> bool:
        """Whether the server may choose the operator for operands of the
        types given: it takes one pair of them exactly (a value of unknown
        type read as the other operand's type, two as text), or no operator
        of the name it finds takes a pair exactly, so that it looks through
        the types' coercions, each operand may be coerced to the operator's
        type on its side (an implicit cast of the server's or the
        database's own leads to it, or it is a polymorphic type), and no
        other operator that takes them matches more of their types
        exactly (the server keeps those that match the most)."""
        implicit = {(source, target) for _, source, target, _, context in self.facts.casts if context == "i"}
        implicit |= self.facts.fixed.casts or frozenset()

        def takes(operand: int, own: int) -> bool:
            return operand in (own, UNKNOWN) or own in _POLYMORPHIC or (operand, own) in implicit

        candidates = self.facts.fixed.signatures(o.name) | {
            (p.left, p.right) for p in self.facts.operators.values() if p.name == o.name and p.visible}
        for left in lefts:
            for right in rights:
                a, b = (right if left == UNKNOWN else left), (left if right == UNKNOWN else right)
                if a == UNKNOWN:
                    a = b = TEXT
                if (o.left, o.right) == (a, b):
                    return True
                if self._takes(o.name, a, b) or not (takes(left, o.left) and takes(right, o.right)):
                    continue

                def exact(pair: tuple[int, int]) -> int:
                    return (left != UNKNOWN and pair[0] == left) + (right != UNKNOWN and pair[1] == right)

                # of the operators that take the operands, the server keeps
                # those with the most operand types matched exactly
                viable = [c for c in candidates | {(o.left, o.right)} if takes(left, c[0]) and takes(right, c[1])]
                if exact((o.left, o.right)) == max(map(exact, viable)):
                    return True
        return False

    def _called_casts(self) -> frozenset[int]:
        """The types that the server's functions the query reaches cast a
        value of any type to, with a cast of the database's own where there
        is one (json, text)."""
        functions = [f for oid in self.functions if (f := self.facts.functions.get(oid)) is not None]
        out: set[int] = set()
        if (any(f.entry in _TO_JSON or f.oid < OWN and f.kind == "a" and f.name in _JSON_AGGREGATES for f in functions)
                or any(call["name"] in _JSON_WORDS and call["nsp"] is None for call in self.refs["calls"])):
            out |= _JSON_TYPES
        if any(f.entry in _TO_TEXT for f in functions) or "||" in self.refs["written"]:
            out |= _TEXT_TYPES
        return frozenset(out)

    def reads_type_names(self) -> bool:
        """Whether the query reaches a server's reader of type names given
        as text, or may make a value of a type whose input reads them (or
        of a type holding one) from a text: a cast the text writes of a
        value that may be text (anything but an integer, oid or another reg
        value), a stored expression's cast from text, or a value of unknown
        type where the query takes such a value as an argument or gives
        values of such a type and unknown values one type (CASE, COALESCE,
        ARRAY, UNION, IN, ...). Reading a value of regtype, or casting an
        oid to it, reads no name."""
        facts = self.facts
        if any((f := facts.functions.get(oid)) is not None and f.entry in _TYPE_NAME_READERS
               for oid in self.functions):
            return True
        if any(self._holds_names(t) for t in self._io_targets):
            return True
        for name, _, operand in self.refs.get("casts", ()):
            target = facts.type_names.get(name)
            if target is not None and self._holds_names(target):
                shown = self._shown(operand)
                if shown is None or not shown <= _NOT_NAMES:
                    return True
        unknown = UNKNOWN in self.refs.get("literal_types", ()) or UNKNOWN in self.refs.get("parameter_types", ())
        return unknown and (any(self._holds_names(t) for t in self._arguments) or self.refs.get("common", False)
                            and any(t in self.types and self.types[t].expr for t in _NAME_TYPES))

    def _holds_names(self, oid: int, seen: frozenset[int] = frozenset()) -> bool:
        """Whether a value of the type holds a value whose input reads type
        names: one of those types, or of the database's own a domain, array,
        composite or range type of one."""
        if oid in _NAME_TYPES:
            return True
        t = self.facts.types.get(oid) if oid >= OWN and oid not in seen else None
        if t is None:
            return False
        inner = (t.element, t.base, *(t.fields or ()), *(t.range[:1] if t.range else ()))
        return any(i and self._holds_names(i, seen | {oid}) for i in inner)

    def wanted(self) -> Keys:
        """What the next judgement of the same text fetches in its first
        round: what this one reached."""
        details: dict[str, set[int]] = {kind: set() for kind in _DETAILS_SQL}
        roles: set[int] = set()
        for oid in self.relations:
            rel = self.facts.relations.get(oid)
            if rel is not None and oid >= OWN:
                for kind in rel.details():
                    details[kind].add(oid)
                if rel.row_security:
                    roles |= self._read_as.get(oid, READER)
        oids = {"f": frozenset(self.functions) - {0}, "r": frozenset(self.relations), "roles": frozenset(roles),
                "t": frozenset(self._followed_types), "o": frozenset(self.operators | self._used_operators),
                **{kind: frozenset(v) for kind, v in details.items()}}
        return self._keys(oids)
