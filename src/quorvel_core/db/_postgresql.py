"""fetch_all on PostgreSQL: what a query may call, judged by the server's own
catalogue, and the read itself.

Before anything is sent, a call of a server function known to act outside
the transaction or on the server's files, and XMLTABLE, are refused by their
names (``refusal_by_name``), and the names the text uses are gathered
(``references``). The read then runs in one read-only transaction, its
statements sent in a pipeline (each with the extended protocol, so that the
server parses the query as exactly one command; none prepared, so that no
statement or plan of a read stays on the pooled session):

1. ``BEGIN READ ONLY`` and the transaction's settings: the time limit, no
   JIT compilation (a computation being compiled looks for no cancellation),
   a backslash in a plain string an ordinary character;
2. the query, once it is judged;
3. the session's state put back (advisory locks, the random generator's
   seed) and the rollback.

The judgement runs meanwhile on a session of its own (``_Checkers``): one of
the engine's connections taken out of its pool, where the two checks are
prepared statements, planned once. A read whose session resolves names
otherwise (another role or search path, temporary objects) is judged on its
own session. A judgement stands while the cluster's snapshot stands
(``_Judged``): a reader that sends the same texts in a loop is judged once.

The checks decide from what the query can reach, starting from what its
text names (functions resolved as the server resolves them, relations,
types in the places where a text names one, operators it writes or uses
without writing them), closed under what leads where:

- a function: its argument and result types; of the database's own, its
  planner support, an aggregate's steps and, where an expression calls it,
  what its default arguments call; what it does in its body is governed by
  its own catalogue entry;
- an operator of the database's own: its functions, its operand and result
  types, its commutator and negator (the planner may put them in its place);
  one is reached where the query uses its name and its operand types occur
  (or one does, and no operator of the name takes that type on both sides);
- a relation: its columns' types; of the database's own, a view's query,
  the row security policies that apply to the reader, the tables that
  inherit from it, a foreign table's wrapper, a partitioned table's key, a
  column computed at read, and what all of these use, read off the server's
  parsed form of them (their node trees), never their text;
- a type: of the database's own, its element, base, range and field types,
  its input and output functions, and, where a value is coerced to it (the
  text names it, a function or operator takes it), a domain's checks;
- a cast of the database's own from a type that occurs to one the text
  casts to (an implicit cast: where both its types occur), and the support
  functions and operators of the database's own in the operator families
  that sorting, grouping, hashing and the indexes of the relations read use,
  where their types occur.

The quick check (``_QUICK_SQL``) takes the query as it stands; the whole
check (``_CHECK_SQL``) follows the closure where something of the database's
own leads further. A function reached may run only when the catalogue says
it is a read: not VOLATILE (the server's word that it may change
something), unless it is one of the few volatile ones that only read and
leave nothing behind (``_ALLOWED``), and not one whose effect volatility
does not tell: one that runs a query given as text or one the check cannot
see (``_QUERY_RUNNERS``), one that reads or describes the data directory
(``_FILE_READERS``), one that takes a transaction id (``_XID_TAKERS``) or one
that computes on without looking for the server's cancellation, which no
time limit stops (``_UNBOUNDED``). Those lists hold entry points
(``_ENTRY``), not names, so that no alias, schema or spelling escapes them.

Objects the server defines when the cluster is made (oid below 16384) are
fixed: their casts, types, operators, operator families, views and SQL
functions call nothing the check refuses (the test suite confirms it on the
server it runs on, apart from the views that read the server's files, which
are refused by name), so only the database's own are followed.
"""
from __future__ import annotations

import heapq
import itertools
import json
import os
import random
import threading
import time
import weakref
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any

from ._statement import _NO_ROWS, _NOT_A_READ, _SEVERAL, _TOO_LONG

# ---- what the text names ----

# PostgreSQL's functions that act outside the transaction (on other sessions,
# the server, locks held by the session, the planner's statistics) or on the
# server's files (reading, listing or describing them: a file's size and
# times tell as much about the server as its listing), or that run a query
# given as text; named exactly or by a prefix. The views that read the
# server's configuration files are named with them. A quoted name is
# compared in lower case too: a superset of what the server resolves to
# these names. These are refused before anything is sent; what the query
# really calls is then judged by the server's catalogue (_CHECK_SQL).
_ACTING_FUNCTIONS = frozenset({
    "pg_cancel_backend", "pg_terminate_backend", "pg_reload_conf", "pg_rotate_logfile", "pg_rotate_logfile_old",
    "pg_logfile_rotate", "pg_log_backend_memory_contexts", "pg_log_standby_snapshot", "pg_promote",
    "pg_switch_wal", "pg_switch_xlog", "pg_start_backup", "pg_stop_backup", "pg_import_system_collations",
    "pg_sync_replication_slots", "pg_replication_slot_advance", "pg_stat_statements_reset",
    "pg_stat_file", "pg_current_logfile", "pg_logdir_ls",
    "pg_show_all_file_settings", "pg_file_settings", "pg_hba_file_rules", "pg_ident_file_mappings",
    "lo_import", "lo_export", "lo_create", "lo_creat", "lo_unlink", "lo_from_bytea", "lo_put", "lo_open",
    "lowrite", "lo_truncate", "lo_truncate64",
    "set_config", "nextval", "setval",
    "query_to_xml", "query_to_xmlschema", "query_to_xml_and_xmlschema", "cursor_to_xml", "cursor_to_xmlschema",
    "ts_stat",
})
_ACTING_PREFIXES = ("pg_advisory_", "pg_try_advisory_", "pg_read_", "pg_ls_", "pg_file_", "pg_stat_reset",
                    "pg_create_", "pg_drop_replication", "pg_copy_", "pg_replication_origin_", "pg_logical_",
                    "pg_wal_replay_", "pg_xlog_replay_", "pg_backup_", "pg_restore_", "pg_clear_", "dblink")

# XMLTABLE evaluates its paths in the XML library, which never looks for the
# server's cancellation; it is the grammar's, not a function the catalogue
# lists, so it is refused by its word.
_UNBOUNDED_WORDS = frozenset({"xmltable"})
_UNBOUNDED_WORD = ("fetch_all only reads within a time limit; the statement would evaluate XMLTABLE, whose "
                   "paths the server computes on past any time limit (it never looks for a cancellation).")


def _acting_function(name: str) -> bool:
    return name in _ACTING_FUNCTIONS or name.startswith(_ACTING_PREFIXES)


def refusal_by_name(tokens: list[tuple[str, str]]) -> str | None:
    """Why a statement is refused by the names it writes before anything is
    sent, None when none is refused so."""
    for k, (kind, value) in enumerate(tokens):
        if kind in ("word", "name") and _acting_function(value.lower()):
            return _NOT_A_READ.format(
                action=f"call {value}(), which acts outside the transaction or on the server's files")
        if (kind == "word" and value in _UNBOUNDED_WORDS and k + 1 < len(tokens)
                and tokens[k + 1] == ("punct", "(")):
            return _UNBOUNDED_WORD
    return None


# Operators a query uses without writing them, by the words that use them:
# = in IN (<> in NOT IN), IS DISTINCT FROM, NULLIF, CASE and JOIN ... USING;
# the comparisons of BETWEEN; those of LIKE, ILIKE and SIMILAR TO. (Sorting,
# grouping and joins take theirs from the types' operator families.)
_IMPLICIT_OPERATORS = {
    "in": ("=", "<>"), "distinct": ("=", "<>"), "nullif": ("=",), "case": ("=",), "using": ("=",),
    "natural": ("=",), "between": ("<", ">", "<=", ">="), "like": ("~~", "!~~"), "ilike": ("~~*", "!~~*"),
    "similar": ("~", "!~"),
}
# Calls whose AS names a type (CAST (x AS t), TREAT, XMLSERIALIZE, XMLCAST).
_CASTING = frozenset({"cast", "treat", "xmlserialize", "xmlcast"})


def _argument_counts(tokens: list[tuple[str, str]]) -> dict[int, int]:
    """The number of arguments of every call, by the index of its "(", in
    one pass over the tokens: commas outside inner brackets, up to ORDER BY
    in an aggregate's arguments (count(*) has none). -1 for an ordered-set
    aggregate (f(x) WITHIN GROUP (ORDER BY y) has the arguments of both
    lists); a parenthesis left open has none listed."""
    counts: dict[int, int] = {}
    open_: list[list[Any]] = []  # per open bracket: its index, commas, ORDER BY met
    n = len(tokens)
    for k, token in enumerate(tokens):
        if token in (("punct", "("), ("other", "[")):
            open_.append([k, 0, False])
        elif token in (("punct", ")"), ("other", "]")):
            if not open_:
                continue
            at, commas, ordered = open_.pop()
            if k + 1 < n and tokens[k + 1] == ("word", "within"):
                counts[at] = -1
            elif not ordered and tokens[at + 1:min(at + 3, k)] in ([], [("op", "*")]):
                counts[at] = 0
            else:
                counts[at] = commas + 1
        elif open_ and not open_[-1][2]:
            if token == ("punct", ","):
                open_[-1][1] += 1
            elif (token == ("word", "order") and k + 1 < n and tokens[k + 1] == ("word", "by")
                  and not (k and tokens[k - 1] == ("punct", "."))):
                # ORDER BY, not a column named order (t.order), which
                # any name may be after a dot
                open_[-1][2] = True
    return counts


def _identifier(token: tuple[str, str]) -> str | None:
    """The name a word or quoted name gives the server, None for another
    token or a name the server cannot receive (a NUL, a lone surrogate)."""
    kind, value = token
    if kind not in ("word", "name") or "\x00" in value:
        return None
    try:
        value.encode("utf-8")
    except UnicodeEncodeError:
        return None
    return value


def _qualified(tokens: list[tuple[str, str]], k: int) -> tuple[dict[str, Any] | None, int]:
    """The name, possibly schema-qualified, that starts at k ({"nsp", "name"},
    None when no name starts there) and the index after it."""
    first = _identifier(tokens[k]) if k < len(tokens) else None
    if first is None:
        return None, k
    if k + 2 < len(tokens) and tokens[k + 1] == ("punct", ".") and (second := _identifier(tokens[k + 2])):
        return {"nsp": first, "name": second}, k + 3
    return {"nsp": None, "name": first}, k + 1


# Type names that are SQL's own words (the server knows them by other
# names: integer is int4), with the words that may follow them in a name.
_TYPE_WORDS = frozenset({"bigint", "bit", "boolean", "char", "character", "dec", "decimal", "double", "float", "int",
                         "integer", "interval", "national", "nchar", "numeric", "real", "smallint", "time",
                         "timestamp", "varchar"})
_TYPE_FOLLOWERS = frozenset({"precision", "varying", "character", "char", "with", "without", "time", "zone"})


def _type_at(tokens: list[tuple[str, str]], k: int) -> str | None:
    """The type name that starts at k, as text the server's type-name reader
    takes: one of SQL's own words as written (double precision, timestamp
    with time zone), any other name quoted (exactly), with its schema."""
    token = tokens[k] if k < len(tokens) else None
    if token is None:
        return None
    if token[0] == "word" and token[1] in _TYPE_WORDS and not (k >= 1 and tokens[k - 1] == ("punct", ".")):
        words = [token[1]]
        k += 1
        while k < len(tokens) and tokens[k][0] == "word" and tokens[k][1] in _TYPE_FOLLOWERS:
            words.append(tokens[k][1])
            k += 1
        return " ".join(words)
    name, _ = _qualified(tokens, k)
    if name is None or token[0] == "word" and name["nsp"] is None and name["name"] in _RESERVED:
        return None
    return _quoted(name)


def _type_names(tokens: list[tuple[str, str]]) -> list[str]:
    """The names the text gives in the places where a type stands: after
    ::, after the AS of CAST(x AS t) and its kin, before a string (a typed
    literal, t 'x'), after a column's name in a list that declares columns
    with their types, after RETURNING; as _type_at gives them."""
    found: list[str | None] = []
    n = len(tokens)
    depth = 0
    casts: list[int] = []       # depths of the open CAST( brackets
    declaring: list[int] = []   # depths of the open column-declaring brackets
    for k, token in enumerate(tokens):
        if token == ("punct", "("):
            depth += 1
            before = tokens[k - 1] if k else None
            if before and before[0] == "word" and before[1] in _CASTING:
                casts.append(depth)
            elif k >= 1 and (tokens[k - 1] in (("word", "as"), ("word", "columns"))
                             or k >= 2 and _identifier(tokens[k - 1]) and tokens[k - 2] == ("word", "as")):
                declaring.append(depth)
            if declaring and declaring[-1] == depth and k + 2 < n and _identifier(tokens[k + 1]):
                found.append(_type_at(tokens, k + 2))
            continue
        if token == ("punct", ")"):
            if casts and casts[-1] == depth:
                casts.pop()
            if declaring and declaring[-1] == depth:
                declaring.pop()
            depth = max(depth - 1, 0)
            continue
        if token == ("punct", ",") and declaring and declaring[-1] == depth:
            if k + 2 < n and _identifier(tokens[k + 1]):
                found.append(_type_at(tokens, k + 2))
            continue
        if token == ("other", ":") and k + 1 < n and tokens[k + 1] == ("other", ":"):
            found.append(_type_at(tokens, k + 2))
        elif token == ("word", "as") and casts and casts[-1] == depth:
            found.append(_type_at(tokens, k + 1))
        elif token == ("word", "returning"):
            found.append(_type_at(tokens, k + 1))
        elif token == ("string", "") and k >= 1 and _identifier(tokens[k - 1]):
            found.append(_type_at(tokens, k - 3 if k >= 3 and tokens[k - 2] == ("punct", ".") else k - 1))
    return [name for name in found if name]


# PostgreSQL's reserved words: written plainly (not after a dot), none
# names a relation, a type or a function.
_RESERVED = frozenset("""all analyse analyze and any array as asc asymmetric both case cast check collate column
    constraint create current_catalog current_date current_role current_time current_timestamp current_user default
    deferrable desc distinct do else end except false fetch for foreign from grant group having in initially
    intersect into lateral leading limit localtime localtimestamp not null offset on only or order placing primary
    references returning select session_user some symmetric system_user table then to trailing true union unique
    user using variadic when where window with""".split())


def _quoted(name: dict[str, Any]) -> str:
    """A name ({"nsp", "name"}) as the server reads it quoted (exactly)."""
    quoted = '"' + name["name"].replace('"', '""') + '"'
    if name["nsp"] is None:
        return quoted
    return '"' + name["nsp"].replace('"', '""') + '".' + quoted


def references(tokens: list[tuple[str, str]]) -> dict[str, Any]:
    """What a PostgreSQL query names, for the catalogue check: "calls", every
    name followed by "(" and every name after a "." (a function of one
    composite argument may be called as its column: t.f is f(t)), with the
    number of arguments (-1 when unknown) and whether the number is exact;
    "relations", every other name, quoted (the catalogue tells which are
    relations); "types", the names in the places where a type stands and
    the names called (a type's name called as a function is a cast to it),
    quoted, with whether a value is coerced to them, and the types its
    constants may take; "operators", those the text writes and those a
    query uses without writing them, and "written", those it writes. Names
    as the server folds them; the server cuts them to its identifier
    length."""
    calls: list[dict[str, Any]] = []
    relations: set[str] = set()
    written: set[str] = set()
    implicit: set[str] = set()
    literals: set[str] = set()
    counts = _argument_counts(tokens)
    n = len(tokens)
    for k, token in enumerate(tokens):
        kind = token[0]
        if kind == "op":
            written.add(token[1])
            continue
        if kind == "word" and token[1] in _IMPLICIT_OPERATORS:
            implicit.update(_IMPLICIT_OPERATORS[token[1]])
        if kind == "string" or token == ("word", "null"):
            literals.update(("unknown", "text"))
        elif token == ("other", "0"):
            literals.update(("int4", "int8", "numeric"))
        elif token in (("word", "true"), ("word", "false")):
            literals.add("bool")
        name = _identifier(token)
        if name is None:
            continue
        after_dot = k >= 1 and tokens[k - 1] == ("punct", ".")
        if kind == "word" and not after_dot and name in _RESERVED:
            continue
        schema = _identifier(tokens[k - 2]) if after_dot and k >= 2 else None
        if k + 1 < n and tokens[k + 1] == ("punct", "("):
            if token != ("word", "operator"):
                calls.append({"nsp": schema, "name": name, "nargs": counts.get(k + 1, -1), "exact": False})
        else:
            relations.add(_quoted({"nsp": schema, "name": name}))
            if after_dot:
                calls.append({"nsp": None, "name": name, "nargs": 1, "exact": True})
    for i, call in enumerate(calls):
        call["i"] = i
    types = dict.fromkeys(_type_names(tokens), True)
    for call in calls:
        if not call["exact"] and not (call["nsp"] is None and call["name"] in _RESERVED):
            types.setdefault(_quoted(call), True)
    for literal in literals:
        types.setdefault(literal, False)
    return {"calls": calls, "relations": sorted(relations),
            "types": [{"name": name, "target": target} for name, target in sorted(types.items())],
            "operators": sorted(written | implicit), "written": sorted(written)}


# The types a parameter's value is sent as, by its Python type (the driver
# sends a str or None as unknown, which the server may read as any type; an
# int as the smallest integer type that holds it).
_PARAMETER_TYPES: dict[str, tuple[str, ...]] = {
    "bool": ("bool",), "int": ("int2", "int4", "int8", "numeric"), "float": ("float8",),
    "str": ("unknown", "text"), "NoneType": ("unknown", "text"), "Decimal": ("numeric",),
    "bytes": ("bytea",), "bytearray": ("bytea",), "memoryview": ("bytea",), "date": ("date",),
    "datetime": ("timestamp", "timestamptz"), "time": ("time", "timetz"), "timedelta": ("interval",),
    "UUID": ("uuid",), "Json": ("json",), "Jsonb": ("jsonb",),
}


def parameter_types(values: Mapping[str, Any]) -> list[str]:
    """The server's names of the types the parameters' values are sent as
    (a list's element types, whose array types the check adds)."""
    out: set[str] = set()
    for value in values.values():
        stack = [value]
        while stack:
            v = stack.pop()
            if isinstance(v, (list, tuple)):
                stack.extend(v[:64])
                continue
            out.update(_PARAMETER_TYPES.get(type(v).__name__, ()))
    return sorted(out)


# ---- what the catalogue says of the functions reached ----

# Volatile functions that only read and leave no state: the session's random
# number generator (a read cannot seed it: setseed is volatile, and every
# read reseeds it afterwards), random UUIDs (the server's, and the copy that
# pgcrypto adds where it is installed), the wall clock, a sleep (bounded by
# the read's time limit; pg_sleep_for and pg_sleep_until are the server's
# SQL forms of it) and the sizes of a relation's files. PostgreSQL 16 and 17
# add the random_normal and random(min, max) forms of the same generator.
_ALLOWED = ("drandom", "drandom_normal", "int4random", "int8random", "numeric_random", "gen_random_uuid",
            "pgcrypto:pg_random_uuid", "clock_timestamp", "timeofday", "pg_sleep", "sql:pg_catalog.pg_sleep_for",
            "sql:pg_catalog.pg_sleep_until", "pg_relation_size", "sql:pg_catalog.pg_relation_size",
            "pg_total_relation_size", "pg_table_size", "pg_indexes_size")
# Functions that run SQL through the server's query interface: a query given
# as text (ts_rewrite(tsquery, text), ts_stat, query_to_xml, cursor_to_xml)
# or one made from a table or schema name, whose plan the check never sees
# (table_to_xml, schema_to_xml, database_to_xml and their schema forms; these
# are STABLE). The list is every SQL-callable entry point among the server's
# own callers of that interface, apart from those that read the system
# catalogue with fixed queries (pg_get_viewdef, pg_get_ruledef); then those
# of the extensions shipped with the server that are not marked volatile
# (the others are refused as volatile, and trigger functions cannot be
# called): tablefunc's crosstab and connectby, which run a query given as
# text or made from table and column names, and xml2's xpath_table, which
# makes one from its arguments; all STABLE.
_QUERY_RUNNERS = ("tsquery_rewrite_query", "ts_stat1", "ts_stat2", "query_to_xml", "query_to_xmlschema",
                  "query_to_xml_and_xmlschema", "cursor_to_xml", "cursor_to_xmlschema", "table_to_xml",
                  "table_to_xmlschema", "table_to_xml_and_xmlschema", "schema_to_xml", "schema_to_xmlschema",
                  "schema_to_xml_and_xmlschema", "database_to_xml", "database_to_xmlschema",
                  "database_to_xml_and_xmlschema", "tablefunc:crosstab", "tablefunc:crosstab_hash",
                  "tablefunc:connectby_text", "tablefunc:connectby_text_serial", "pgxml:xpath_table")
# Functions not marked volatile that read or describe the data directory: a
# tablespace's link and the databases in its folder, a table's file path
# (found by reading the server's internal functions not marked volatile:
# pg_proc rows with prolang 12 and provolatile other than 'v'). Every other
# function that reads, lists or describes the server's files is
# volatile (pg_read_file, pg_ls_dir, pg_stat_file, lo_import, lo_export,
# pg_current_logfile, the pg_control_* functions, the file settings views).
_FILE_READERS = ("pg_tablespace_location", "pg_tablespace_databases", "pg_relation_filepath")
# STABLE, yet gives the read a transaction id of its own, which uses one up
# for good (txid_current, pg_current_xact_id).
_XID_TAKERS = ("pg_current_xact_id",)
# Evaluators that never look for the server's cancellation, so that neither
# statement_timeout nor a cancel or terminate request stops them, and whose
# work the caller's arguments set without bound: XPath in the XML library
# (xpath, xpath_exists, XMLEXISTS, and the server's SQL forms of the first
# two; XMLTABLE is refused by its word), and xml2's XPath and XSLT functions
# with their SQL forms (an XSLT template that calls itself twice ran for
# most of an hour). An XML value's parsing and the other XML functions do
# not search, and run in time proportional to the document.
_UNBOUNDED = ("xpath", "xpath_exists", "xmlexists", "sql:pg_catalog.xpath", "sql:pg_catalog.xpath_exists",
              "pgxml:xpath_nodeset", "pgxml:xpath_list", "pgxml:xpath_string", "pgxml:xpath_number",
              "pgxml:xpath_bool", "pgxml:xslt_process", "sql:xml2.xpath_nodeset", "sql:xml2.xpath_list")

_WHY = {
    "volatile": "which the server marks volatile (it may change the database, the session or the server's files)",
    "query": "which runs a query given as text, or one that the checks cannot see",
    "files": "which reads or describes the server's files",
    "xid": "which takes a transaction id",
    "unbounded": "which the server computes on past any time limit (it never looks for a cancellation)",
}
_UNNAMED = "fetch_all only reads; the query would call {name} without naming it, through {route}, {why}."
# Routes a query takes to a function without naming anything that leads to
# it.
_IMPLICIT_ROUTES = ("cast", "type", "family", "range", "domain", "partition", "generated")


def _sql_list(items: tuple[str, ...]) -> str:
    return "ARRAY[" + ", ".join(f"'{item}'" for item in items) + "]::text[]"


_REFUSED = _sql_list(_QUERY_RUNNERS + _FILE_READERS + _XID_TAKERS + _UNBOUNDED)
# A function's entry point: the C function of the server itself (language
# internal, 12) by its name; that of a library (language C, 13) as
# "library:function", the library named without its folder and suffix, as
# the server finds it; one written in SQL (14) as "sql:" and the server's
# schema or the extension it belongs to, a dot and its name; NULL for one
# of the database's own written in SQL or another language.
_ENTRY = r"""CASE p.prolang WHEN 12 THEN p.prosrc
    WHEN 13 THEN regexp_replace(p.probin, '^.*/|\.(so|dylib|dll)$', '', 'g') || ':' || p.prosrc
    WHEN 14 THEN 'sql:' || CASE WHEN p.oid < 16384 THEN 'pg_catalog' ELSE (
        SELECT e.extname FROM pg_depend d JOIN pg_extension e ON e.oid = d.refobjid
        WHERE d.classid = 1255 AND d.objid = p.oid AND d.objsubid = 0 AND d.refclassid = 3079
          AND d.deptype = 'e') END || '.' || p.proname END"""

# The checks. The catalogues are named by their fixed oids: pg_proc 1255,
# pg_type 1247, pg_class 1259, pg_operator 2617, pg_rewrite 2618, pg_policy
# 3256, pg_constraint 2606, pg_attrdef 2604, pg_foreign_server 1417,
# pg_foreign_data_wrapper 2328, pg_extension 3079; the access methods btree
# 403 and hash 405; the pseudo-type internal 2281. Their one parameter is
# the references (JSON, see references) with the types the parameters'
# values are sent as.
#
# Rows of what the query reaches (reach) are (cls, oid, target, rk, ro): the
# object (its catalogue and oid); target, on a type, says that a value may
# be coerced to it (a domain's checks then run), on a function that an
# expression calls it (its default arguments may fill in the call; an
# operator's, a cast's or a type's functions are called whole); rk and ro,
# the route by which a function is reached (the kind of object it is reached
# from and that object's oid; none when the text names it), carried through
# the objects between.

# What a stored expression uses, read off the server's parsed form of it
# (the node tree it keeps for a view's query, a policy, a domain's check, a
# default argument or a partition key; its fields are written ":name
# value"): every function, aggregate and window function by its oid
# (funcid, aggfnoid, winfnoid; marked as called, so that their own default
# arguments are followed: a call's missing arguments are filled in when it
# is planned), every operator (opno, opnos, eqop, sortop), every relation
# (relid), every type a value is coerced to (resulttype, consttype) and the
# result types of operators; and an
# XMLTABLE (a table function that is not JSON_TABLE) as the function 0. The
# server's dependency records are read off the same trees but leave out its
# own objects, the functions that act among them.
_USES = r"""SELECT CASE f.name WHEN 'relid' THEN 1259
                              WHEN 'opno' THEN 2617 WHEN 'eqop' THEN 2617 WHEN 'sortop' THEN 2617
                              WHEN 'opnos' THEN 2617 WHEN 'funcid' THEN 1255 WHEN 'aggfnoid' THEN 1255
                              WHEN 'winfnoid' THEN 1255 ELSE 1247 END::oid AS cls,
                   o.value::oid AS oid, f.name IN ('resulttype', 'consttype', 'funcid', 'aggfnoid', 'winfnoid') AS target
            FROM unnest(string_to_array(t.tree, ':')) AS e (field)
                 CROSS JOIN LATERAL (SELECT split_part(e.field, ' ', 1) AS name) AS f
                 CROSS JOIN LATERAL (
                SELECT split_part(e.field, ' ', 2) AS value WHERE f.name <> 'opnos'
                UNION ALL
                SELECT v FROM regexp_split_to_table(substring(e.field FROM '^opnos \(o ([0-9 ]+)\)'), ' ') AS v
                WHERE f.name = 'opnos') AS o
            WHERE f.name IN ('funcid', 'aggfnoid', 'winfnoid', 'opno', 'opnos', 'eqop', 'sortop', 'relid', 'resulttype',
                             'consttype', 'opresulttype')
              AND o.value ~ '^[1-9][0-9]*$'
            UNION ALL
            SELECT 1255, 0, false
            WHERE strpos(t.tree, '{TABLEFUNC') > 0
              AND (strpos(t.tree, ':functype ') = 0 OR strpos(t.tree, ':functype 0 ') > 0)"""

# The functions each call names, as the server finds them: in the named
# schema, or else along the search path (never in the temporary schema),
# where one of the same argument types in an earlier schema hides a later
# one; those whose number of arguments fits (all, when none does and the
# number is not known for sure). Then what the text names: those functions,
# the relations, the types.
_ROOTS = """refs AS (SELECT %(refs)s::jsonb AS j),
calls AS (
    SELECT c.* FROM refs, jsonb_to_recordset(refs.j -> 'calls') AS c (i int, nsp text, name text, nargs int, exact bool)
),
candidates AS (
    SELECT c.i, c.exact, p.oid, p.fits FROM calls c CROSS JOIN LATERAL (
        SELECT DISTINCT ON (p.proargtypes) p.oid,
               c.nargs BETWEEN p.pronargs - p.pronargdefaults AND p.pronargs
               OR p.provariadic <> 0 AND c.nargs >= p.pronargs - 1 AS fits
        FROM pg_proc p JOIN pg_namespace n ON n.oid = p.pronamespace
        WHERE p.proname = c.name::name
          AND CASE WHEN c.nsp IS NULL THEN n.nspname = ANY (current_schemas(true)) AND n.oid <> pg_my_temp_schema()
                   WHEN c.nsp = 'pg_temp' THEN n.oid = pg_my_temp_schema()
                   ELSE n.nspname = c.nsp::name END
          AND NOT 2281::oid = ANY (p.proargtypes::oid[])
        ORDER BY p.proargtypes, array_position(current_schemas(true), n.nspname)
        OFFSET 0) AS p
),
named AS MATERIALIZED (
    SELECT DISTINCT x.oid FROM candidates x
    WHERE x.fits OR NOT x.exact AND NOT EXISTS (SELECT FROM candidates y WHERE y.i = x.i AND y.fits)
),
roots (cls, oid, target, rk, ro) AS (
    SELECT 1255::oid, oid, true, NULL::text COLLATE "C", NULL::oid FROM named
    UNION
    SELECT 1259, r.oid, false, NULL, NULL FROM refs, jsonb_array_elements_text(refs.j -> 'relations') AS x (name),
                                               to_regclass(x.name) AS r (oid)
    WHERE r.oid IS NOT NULL
    UNION
    SELECT 1247, t.oid, x.target, NULL, NULL
    FROM refs, jsonb_to_recordset(refs.j -> 'types') AS x (name text, target bool), to_regtype(x.name) AS t (oid)
    WHERE t.oid IS NOT NULL
),
"""

# Everything the query reaches, the closure of the roots under what leads
# where. The server's own objects (oid below 16384) are fixed: only their
# types are taken.
_CLOSURE = """reach (cls, oid, target, rk, ro) AS (
    SELECT * FROM roots
    UNION
    SELECT s.* FROM reach n CROSS JOIN LATERAL (
        -- what a stored expression of the database's own uses: a view's
        -- query, a row security policy, a domain's check, a generated
        -- column, a partitioned table's key
        SELECT x.cls, x.oid, x.target,
               CASE WHEN x.cls = 1255 THEN CASE n.cls WHEN 1259 THEN 'partition' WHEN 1255 THEN 'f' ELSE n.rk END END,
               CASE WHEN x.cls = 1255 THEN CASE WHEN n.cls IN (1255, 1259) THEN n.oid ELSE n.ro END END
        FROM (SELECT CASE n.cls
                  WHEN 2618 THEN (SELECT w.ev_action::text FROM pg_rewrite w WHERE w.oid = n.oid)
                  WHEN 3256 THEN (SELECT p.polqual::text FROM pg_policy p WHERE p.oid = n.oid)
                  WHEN 2606 THEN (SELECT c.conbin::text FROM pg_constraint c WHERE c.oid = n.oid)
                  WHEN 2604 THEN (SELECT d.adbin::text FROM pg_attrdef d WHERE d.oid = n.oid)
                  WHEN 1259 THEN (SELECT t.partexprs::text FROM pg_partitioned_table t WHERE t.partrelid = n.oid)
                  WHEN 1255 THEN (SELECT p.proargdefaults::text FROM pg_proc p WHERE p.oid = n.oid AND n.target)
                  END AS tree) AS t
             CROSS JOIN LATERAL (""" + _USES + """) AS x
        WHERE n.oid >= 16384 AND n.cls IN (2618, 3256, 2606, 2604, 1259, 1255) AND t.tree IS NOT NULL
        UNION ALL
        -- a relation: the types of its columns
        SELECT 1247, a.atttypid, false, NULL, NULL FROM pg_attribute a
        WHERE n.cls = 1259 AND a.attrelid = n.oid AND a.attnum > 0 AND NOT a.attisdropped
        UNION ALL
        -- one of the database's own: a view's query (its SELECT rule; a
        -- materialized view is read as it was stored), the row security policies that apply to
        -- this role's reads, the tables that inherit from it (its
        -- partitions among them), columns computed at every read, a foreign
        -- table's wrapper
        SELECT x.* FROM pg_class c CROSS JOIN LATERAL (
            SELECT 2618::oid, w.oid, false, 'view', c.oid FROM pg_rewrite w
            WHERE c.relkind = 'v' AND w.ev_class = c.oid AND w.ev_type = '1'
            UNION ALL
            SELECT 3256, p.oid, false, 'policy', p.oid FROM pg_policy p
            WHERE c.relrowsecurity AND p.polrelid = c.oid AND p.polcmd IN ('*', 'r')
              AND (0::oid = ANY (p.polroles)
                   OR EXISTS (SELECT FROM unnest(p.polroles) AS r (role) WHERE pg_has_role(r.role, 'USAGE')))
            UNION ALL
            SELECT 1259, i.inhrelid, false, NULL, NULL FROM pg_inherits i WHERE c.relhassubclass AND i.inhparent = c.oid
            UNION ALL
            SELECT 2604, d.oid, false, 'generated', c.oid
            FROM pg_attribute a JOIN pg_attrdef d ON d.adrelid = a.attrelid AND d.adnum = a.attnum
            WHERE a.attrelid = c.oid AND a.attgenerated = 'v'
            UNION ALL
            SELECT 1255, w.fdwhandler, false, 'foreign', c.oid
            FROM pg_foreign_table t JOIN pg_foreign_server v ON v.oid = t.ftserver
                 JOIN pg_foreign_data_wrapper w ON w.oid = v.srvfdw
            WHERE c.relkind = 'f' AND t.ftrelid = c.oid AND w.fdwhandler <> 0) AS x
        WHERE n.cls = 1259 AND n.oid >= 16384 AND c.oid = n.oid
        UNION ALL
        -- a function: the types of its arguments (values are coerced to
        -- them) and of its result; of the database's own, a planner support
        -- and an aggregate's steps
        SELECT x.* FROM pg_proc p CROSS JOIN LATERAL (
            SELECT 1247::oid, unnest(p.proargtypes::oid[]), true, NULL::text, NULL::oid
            UNION ALL SELECT 1247, p.prorettype, false, NULL, NULL
            UNION ALL SELECT 1255, p.prosupport, false, 'f', p.oid WHERE p.oid >= 16384 AND p.prosupport <> 0
            UNION ALL
            SELECT 1255, s.fn, false, 'f', p.oid FROM pg_aggregate a CROSS JOIN LATERAL (VALUES (a.aggtransfn),
                (a.aggfinalfn), (a.aggcombinefn), (a.aggserialfn), (a.aggdeserialfn), (a.aggmtransfn),
                (a.aggminvtransfn), (a.aggmfinalfn)) AS s (fn)
            WHERE p.oid >= 16384 AND p.prokind = 'a' AND a.aggfnoid = p.oid AND s.fn <> 0) AS x
        WHERE n.cls = 1255 AND p.oid = n.oid
        UNION ALL
        -- a type of the database's own: its element, base, range and field
        -- types, its input and output functions, a domain's checks where a
        -- value is coerced to it
        SELECT x.* FROM pg_type t CROSS JOIN LATERAL (
            SELECT 1247::oid, s.oid, n.target, NULL::text, NULL::oid
            FROM (VALUES (t.typelem), (t.typbasetype)) AS s (oid) WHERE s.oid <> 0
            UNION ALL
            SELECT 1255, s.oid, false, 'type', t.oid
            FROM (VALUES (t.typinput), (t.typoutput), (t.typreceive), (t.typsend), (t.typmodin), (t.typmodout),
                         (t.typsubscript)) AS s (oid) WHERE s.oid >= 16384
            UNION ALL
            SELECT 1247, a.atttypid, n.target, NULL, NULL FROM pg_attribute a
            WHERE t.typrelid <> 0 AND a.attrelid = t.typrelid AND a.attnum > 0 AND NOT a.attisdropped
            UNION ALL
            SELECT s.cls, s.oid, n.target, 'range', t.oid
            FROM pg_range r CROSS JOIN LATERAL (VALUES (1247::oid, r.rngsubtype), (1255, r.rngcanonical),
                                                       (1255, r.rngsubdiff)) AS s (cls, oid)
            WHERE t.typtype IN ('r', 'm') AND (r.rngtypid = t.oid OR r.rngmultitypid = t.oid) AND s.oid <> 0
            UNION ALL
            SELECT 2606, c.oid, false, 'domain', t.oid FROM pg_constraint c
            WHERE n.target AND t.typtype = 'd' AND c.contypid = t.oid AND c.contype = 'c') AS x
        WHERE n.cls = 1247 AND n.oid >= 16384 AND t.oid = n.oid
        UNION ALL
        -- an operator of the database's own: its functions, its operand and
        -- result types, its commutator and negator (the planner may put
        -- these in its place)
        SELECT s.cls, s.oid, s.target, s.rk, CASE WHEN s.cls = 1255 THEN o.oid END
        FROM pg_operator o CROSS JOIN LATERAL (VALUES (1255::oid, o.oprcode, false, 'o'), (1255, o.oprrest, false, 'o'),
            (1255, o.oprjoin, false, 'o'), (1247, o.oprleft, true, NULL), (1247, o.oprright, true, NULL),
            (1247, o.oprresult, false, NULL), (2617, o.oprcom, false, NULL), (2617, o.oprnegate, false, NULL))
            AS s (cls, oid, target, rk)
        WHERE n.cls = 2617 AND n.oid >= 16384 AND o.oid = n.oid AND s.oid <> 0
    ) AS s
),
"""

# The rules the quick and the whole check share, written for an array of
# the types that occur (a) and of those the text casts to (written).


def _own_operators(a: str) -> str:
    """The database's own operators of a name the query uses (or uses
    without writing it), as a FROM item o, where their operand types occur,
    or one does and no operator of the name takes that type on both sides
    (a value whose type is unknown may then be read as the other), or where
    the server has no operator of the name."""
    return f"""refs, jsonb_array_elements_text(refs.j -> 'operators') AS w (name) CROSS JOIN LATERAL (
            SELECT o.oid, o.oprname, o.oprleft, o.oprright, o.oprcom, o.oprnegate
            FROM pg_operator o WHERE o.oprname = w.name::name AND o.oid >= 16384 OFFSET 0) AS o
        WHERE CASE WHEN (o.oprleft = 0 OR o.oprleft = ANY ({a})) AND o.oprright = ANY ({a}) THEN true
                   WHEN o.oprleft = ANY ({a}) AND NOT EXISTS (
                       SELECT FROM pg_operator b WHERE b.oprname = o.oprname AND b.oprleft = o.oprleft
                                                   AND b.oprright = o.oprleft OFFSET 0) THEN true
                   WHEN o.oprright = ANY ({a}) AND NOT EXISTS (
                       SELECT FROM pg_operator b WHERE b.oprname = o.oprname AND b.oprleft = o.oprright
                                                   AND b.oprright = o.oprright OFFSET 0) THEN true
                   ELSE NOT EXISTS (SELECT FROM pg_operator b WHERE b.oprname = o.oprname AND b.oid < 16384
                                    OFFSET 0) END"""


def _own_casts(a: str, written: str) -> str:
    """The condition on a cast c of being one of the database's own with a
    function, from a type that occurs to one the text casts to (an implicit
    cast: to one that occurs)."""
    return f"""c.oid >= 16384 AND c.castfunc <> 0 AND c.castsource = ANY ({a})
      AND (c.castcontext = 'i' AND c.casttarget = ANY ({a}) OR c.casttarget = ANY ({written}))"""


def _default_families(a: str) -> str:
    """The operator families of the default sorting and hashing classes of
    the types that occur (a query selecting oid)."""
    return f"""SELECT c.opcfamily AS oid FROM pg_opclass c
        WHERE c.opcdefault AND c.opcmethod IN (403, 405) AND c.opcintype = ANY ({a})"""


def _family_functions(a: str) -> str:
    """The functions of the database's own members of an operator family f
    between types that occur, as a FROM item m (support functions, and the
    functions of the operators)."""
    return f"""LATERAL (
        SELECT m.amproc AS fn FROM pg_amproc m
        WHERE m.amprocfamily = f.oid AND m.oid >= 16384
          AND m.amproclefttype = ANY ({a}) AND m.amprocrighttype = ANY ({a})
        UNION ALL
        SELECT s.fn FROM pg_amop m JOIN pg_operator o ON o.oid = m.amopopr
             CROSS JOIN LATERAL (VALUES (o.oprcode), (o.oprrest), (o.oprjoin)) AS s (fn)
        WHERE m.amopfamily = f.oid AND m.oid >= 16384 AND s.fn <> 0
          AND m.amoplefttype = ANY ({a}) AND m.amoprighttype = ANY ({a}) OFFSET 0) AS m"""


# The types that occur (those reached, and the result types of the server's
# operators the text writes, by their left operand); the database's own
# operators the query may use: of a name it uses (or uses without writing
# it) where their operand types occur, or where one does and no operator of
# the name takes that type on both sides (a value whose type is unknown may
# then be read as the other), or of a name the server has no operator of;
# and those reached, with their commutators and negators. Every function
# reached, with its route: those reached, those of these operators, those
# of the database's own casts from a type that occurs to one the text casts
# to (an implicit cast: to one that occurs), and those of
# the database's own members of the operator families the query may use on
# the types that occur (the default sorting and hashing classes of those
# types, the classes of the indexes and partition keys of the relations
# read).
_FUNCTIONS = """types AS MATERIALIZED (
    SELECT array_agg(DISTINCT oid) AS a,
           (SELECT array_agg(oid) FROM roots WHERE cls = 1247 AND target) AS written FROM (
        SELECT oid FROM reach WHERE cls = 1247
        UNION ALL
        SELECT o.oprresult FROM refs, jsonb_array_elements_text(refs.j -> 'written') AS w (name),
                                reach r CROSS JOIN LATERAL (
            SELECT o.oprresult FROM pg_operator o
            WHERE o.oprname = w.name::name AND o.oprleft IN (0, r.oid) AND o.oid < 16384 OFFSET 0) AS o
        WHERE r.cls = 1247) AS t
),
functions (fn, rk, ro) AS (
    SELECT oid, rk, ro FROM reach WHERE cls = 1255
    UNION ALL
    SELECT s.fn, 'o', o.oid FROM (
        SELECT o.oid FROM types, """ + _own_operators("types.a") + """
        ) AS g CROSS JOIN LATERAL (
            SELECT x.oid FROM pg_operator o CROSS JOIN LATERAL (VALUES (o.oid), (o.oprcom), (o.oprnegate)) AS x (oid)
            WHERE o.oid = g.oid AND x.oid <> 0 OFFSET 0) AS x
         JOIN pg_operator o ON o.oid = x.oid
         CROSS JOIN LATERAL (VALUES (o.oprcode), (o.oprrest), (o.oprjoin)) AS s (fn)
    WHERE s.fn <> 0
    UNION ALL
    SELECT c.castfunc, 'cast', c.oid FROM types, pg_cast c WHERE """ + _own_casts("types.a", "types.written") + """
    UNION ALL
    SELECT m.fn, 'family', f.oid FROM types, LATERAL (
        """ + _default_families("types.a") + """
        UNION
        SELECT c.opcfamily FROM reach r CROSS JOIN LATERAL (
            SELECT unnest(i.indclass::oid[]) AS cls FROM pg_index i WHERE i.indrelid = r.oid
            UNION ALL
            SELECT unnest(t.partclass::oid[]) FROM pg_partitioned_table t WHERE t.partrelid = r.oid) AS x
             JOIN pg_opclass c ON c.oid = x.cls
        WHERE r.cls = 1259 AND r.oid >= 16384) AS f
         CROSS JOIN """ + _family_functions("types.a") + """
)
"""

# The first function reached that is no read (none when all are): its oid,
# its route, and why it is refused.
_VERDICT = f"""SELECT e.fn, e.rk, e.ro,
       CASE WHEN e.fn = 0 THEN 'unbounded'
            WHEN p.entry = ANY ({_sql_list(_QUERY_RUNNERS)}) THEN 'query'
            WHEN p.entry = ANY ({_sql_list(_FILE_READERS)}) THEN 'files'
            WHEN p.entry = ANY ({_sql_list(_XID_TAKERS)}) THEN 'xid'
            WHEN p.entry = ANY ({_sql_list(_UNBOUNDED)}) THEN 'unbounded'
            ELSE 'volatile' END
FROM functions e LEFT JOIN LATERAL (
    SELECT p.oid, p.provolatile, {_ENTRY} AS entry FROM pg_proc p WHERE p.oid = e.fn OFFSET 0) AS p ON true
WHERE e.fn = 0 OR p.entry = ANY ({_REFUSED})
   OR p.provolatile = 'v' AND NOT coalesce(p.entry = ANY ({_sql_list(_ALLOWED)}), false)
ORDER BY e.rk = ANY ({_sql_list(_IMPLICIT_ROUTES)}), e.rk NULLS FIRST, e.fn
LIMIT 1"""

# The whole check: one row, the cluster's snapshot (which changes with every
# transaction that commits or takes a transaction id) and the first
# function that is no read (nulls when none is).
_CHECK_SQL = ("WITH RECURSIVE\n" + _ROOTS + _CLOSURE + _FUNCTIONS + ",\nverdict AS (\n" + _VERDICT
              + "\n)\nSELECT pg_current_snapshot()::text, v.* FROM (SELECT) AS one LEFT JOIN verdict AS v ON true")

# What a function's entry may be refused for, as the quick check reads it:
# the C functions by their names alone (whatever their library), the SQL
# ones by the function's name; a volatile one unless it is one of the
# server's own that _ALLOWED lets through.
_MAYBE_REFUSED = (
    "(p.provolatile = 'v' AND NOT (p.prolang = 12 AND p.prosrc = ANY ({allowed}))"
    " OR p.prolang IN (12, 13) AND p.prosrc = ANY ({symbols})"
    " OR p.prolang = 14 AND p.proname = ANY ({sql_names}))"
).format(allowed=_sql_list(tuple(e for e in _ALLOWED if ":" not in e)),
         symbols=_sql_list(tuple(e.split(":")[-1] for e in _QUERY_RUNNERS + _FILE_READERS + _XID_TAKERS + _UNBOUNDED
                                 if not e.startswith("sql:"))),
         sql_names=_sql_list(tuple(e.split(".")[-1] for e in _QUERY_RUNNERS + _FILE_READERS + _XID_TAKERS + _UNBOUNDED
                                   if e.startswith("sql:"))))

# The quick check, of the query as it stands: one row, the cluster's
# snapshot and whether the query is clear, where nothing of the database's
# own that it names leads further and nothing it reaches in one step could
# be refused; where it is not, the whole check judges. It is the whole
# check's first step taken with supersets: every function of a name called
# (whatever its schema or arguments), a function's entry by _MAYBE_REFUSED,
# nothing of the database's own that leads further (a function, a view, a
# policy, a partitioned or foreign table, a table others inherit from, a
# column computed at read, a type a value is coerced to, a composite or
# range type or one whose element or base is of the database's own).
_QUICK_SQL = f"""WITH refs AS (SELECT %(refs)s::jsonb AS j),
named AS MATERIALIZED (
    SELECT p.oid, p.provolatile, p.prolang, p.prosrc, p.proname, p.proargtypes, p.prorettype
    FROM refs, jsonb_to_recordset(refs.j -> 'calls') AS c (name text) CROSS JOIN LATERAL (
        SELECT p.* FROM pg_proc p WHERE p.proname = c.name::name OFFSET 0) AS p
),
rels AS MATERIALIZED (
    SELECT c.oid, c.relkind, c.relrowsecurity, c.relhassubclass
    FROM refs, jsonb_array_elements_text(refs.j -> 'relations') AS x (name) CROSS JOIN LATERAL (
        SELECT c.* FROM pg_class c WHERE c.oid = to_regclass(x.name) OFFSET 0) AS c
),
occurring AS MATERIALIZED (
    SELECT to_regtype(x.name) AS t, x.target
    FROM refs, jsonb_to_recordset(refs.j -> 'types') AS x (name text, target bool)
    UNION ALL
    SELECT a.atttypid, false FROM rels r CROSS JOIN LATERAL (
        SELECT a.atttypid FROM pg_attribute a WHERE a.attrelid = r.oid AND a.attnum > 0 AND NOT a.attisdropped
        OFFSET 0) AS a
    UNION ALL
    SELECT unnest(n.proargtypes::oid[] || n.prorettype), false FROM named n
),
g AS MATERIALIZED (
    SELECT array_agg(DISTINCT t) AS a, coalesce(bool_or(t >= 16384 AND target), false) AS owned,
           (SELECT array_agg(t) FROM occurring WHERE target) AS written FROM (
        SELECT t, target FROM occurring
        UNION ALL
        SELECT d.typbasetype, false FROM occurring x CROSS JOIN LATERAL (
            SELECT d.typbasetype FROM pg_type d WHERE d.oid = x.t AND d.typbasetype <> 0 OFFSET 0) AS d
        WHERE x.t >= 16384
        UNION ALL
        SELECT o.oprresult, false FROM refs, jsonb_array_elements_text(refs.j -> 'written') AS w (name),
                                       occurring x CROSS JOIN LATERAL (
            SELECT o.oprresult FROM pg_operator o
            WHERE o.oprname = w.name::name AND o.oprleft IN (0, x.t) AND o.oid < 16384 OFFSET 0) AS o) AS x
    WHERE t IS NOT NULL
)
SELECT pg_current_snapshot()::text, NOT (
    g.owned
    OR EXISTS (SELECT FROM named p WHERE p.oid >= 16384 OR {_MAYBE_REFUSED})
    OR EXISTS (SELECT FROM rels r WHERE r.oid >= 16384 AND (r.relkind IN ('v', 'f', 'p') OR r.relrowsecurity
               OR r.relhassubclass
               OR EXISTS (SELECT FROM pg_attribute a WHERE a.attrelid = r.oid AND a.attgenerated = 'v' OFFSET 0)))
    OR EXISTS (SELECT FROM unnest(g.a) AS x (oid) CROSS JOIN LATERAL (
                   SELECT FROM pg_type t WHERE t.oid = x.oid
                     AND (t.typtype NOT IN ('b', 'e', 'd') OR t.typrelid <> 0 OR t.typelem >= 16384
                          OR t.typbasetype >= 16384
                          OR EXISTS (SELECT FROM pg_proc p
                                     WHERE p.oid IN (t.typinput, t.typoutput, t.typreceive, t.typsend, t.typmodin,
                                                     t.typmodout, t.typsubscript)
                                       AND p.oid >= 16384 AND {_MAYBE_REFUSED} OFFSET 0))
                   OFFSET 0) AS t
               WHERE x.oid >= 16384)
    OR EXISTS (SELECT FROM {_own_operators("g.a")}
                 AND EXISTS (SELECT FROM pg_operator c JOIN pg_proc p ON p.oid IN (c.oprcode, c.oprrest, c.oprjoin)
                             WHERE c.oid IN (o.oid, o.oprcom, o.oprnegate) AND {_MAYBE_REFUSED} OFFSET 0))
    OR EXISTS (SELECT FROM pg_cast c JOIN pg_proc p ON p.oid = c.castfunc
               WHERE {_own_casts("g.a", "g.written")} AND {_MAYBE_REFUSED})
    OR EXISTS (SELECT FROM (
                   {_default_families("g.a")}
                   UNION
                   SELECT c.opcfamily FROM rels r CROSS JOIN LATERAL (
                       SELECT unnest(i.indclass::oid[]) AS cls FROM pg_index i WHERE i.indrelid = r.oid) AS x
                        JOIN pg_opclass c ON c.oid = x.cls
                   WHERE r.oid >= 16384) AS f CROSS JOIN {_family_functions("g.a")}
                    JOIN pg_proc p ON p.oid = m.fn
               WHERE {_MAYBE_REFUSED})
) FROM g"""

# The words of a refusal: the function's name and the route by which the
# query reaches it (rk, ro as the check gives them), as text.
_NAMES_SQL = """
SELECT CASE WHEN %(fn)s = 0 THEN 'XMLTABLE' ELSE %(fn)s::oid::regprocedure::text END, CASE %(rk)s
    WHEN 'view' THEN 'the view ' || %(ro)s::oid::regclass
    WHEN 'policy' THEN (SELECT 'the row security policy ' || quote_ident(p.polname) || ' of ' || p.polrelid::regclass
                        FROM pg_policy p WHERE p.oid = %(ro)s)
    WHEN 'f' THEN (SELECT CASE WHEN p.prokind = 'a' THEN 'the aggregate '
                               WHEN p.prosupport = %(fn)s THEN 'the planner support of '
                               ELSE 'the defaults of ' END || p.oid::regprocedure FROM pg_proc p WHERE p.oid = %(ro)s)
    WHEN 'o' THEN 'the operator ' || %(ro)s::oid::regoperator
    WHEN 'foreign' THEN 'the foreign table ' || %(ro)s::oid::regclass
    WHEN 'partition' THEN 'the partition key of ' || %(ro)s::oid::regclass
    WHEN 'generated' THEN 'the generated columns of ' || %(ro)s::oid::regclass
    WHEN 'domain' THEN 'the domain ' || %(ro)s::oid::regtype
    WHEN 'type' THEN 'the type ' || %(ro)s::oid::regtype
    WHEN 'range' THEN 'the range type ' || %(ro)s::oid::regtype
    WHEN 'cast' THEN (SELECT 'the cast from ' || c.castsource::regtype || ' to ' || c.casttarget::regtype
                      FROM pg_cast c WHERE c.oid = %(ro)s)
    WHEN 'family' THEN (SELECT 'the operator family ' || quote_ident(f.opfname) FROM pg_opfamily f WHERE f.oid = %(ro)s)
    END
"""


def _payload(refs: dict[str, Any], sent: list[str]) -> str:
    """The checks' parameter: the references (JSON) with the types sent
    names (those the parameters' values are sent as)."""
    if sent:
        refs = dict(refs, types=refs["types"] + [{"name": name, "target": False} for name in sent])
    return json.dumps(refs, ensure_ascii=False)


def _judge(cur: Any, payload: str, prepare: bool, deep: bool = False) -> tuple[str, Any, bool]:
    """The cluster's snapshot when the query was judged, the first function
    the query reaches that is no read (its oid, route and why, as _VERDICT
    gives them; None when none is), and whether the whole check was needed:
    the quick check, then the whole check where the query is not clear (at
    once where deep says the text needed it before)."""
    if not deep:
        snapshot, clear = cur.execute(_QUICK_SQL, {"refs": payload}, prepare=prepare).fetchone()
        if clear:
            return snapshot, None, False
    row = cur.execute(_CHECK_SQL, {"refs": payload}, prepare=prepare).fetchone()
    return row[0], (row[1:] if row[1] is not None else None), True


def _refusal(cur: Any, row: Any) -> str | None:
    """The refusal a row of the check gives (the function's name and route
    looked up), None when it names no function."""
    if row is None:
        return None
    fn, rk, ro, why = row
    name, route = cur.execute(_NAMES_SQL, {"fn": fn, "rk": rk, "ro": ro}, prepare=False).fetchone()
    if rk in _IMPLICIT_ROUTES:
        return _UNNAMED.format(name=name, route=route, why=_WHY[why])
    through = f" through {route}" if route else ""
    return _NOT_A_READ.format(action=f"call {name}{through}, {_WHY[why]}")


# ---- the read ----

def _text_on_failure(base: type) -> type:
    """A psycopg loader class that gives the server's text for a value its
    base cannot turn into a Python object (out of Python's range, or nested
    deeper than Python's JSON parser goes)."""
    import psycopg

    class TextOnFailure(base):  # type: ignore[misc, valid-type]
        def load(self, data: Any) -> Any:
            try:
                return super().load(data)
            except (psycopg.DataError, RecursionError):
                return bytes(data).decode("utf-8", "replace")

    return TextOnFailure


_lenient_loaders: dict[str, type] | None = None


def _session_reset() -> str:
    """What undoes, on a pooled PostgreSQL session, the state a read can
    leave outside its transaction (through a function of the database's own
    whose catalogue entry understates what it does): advisory locks, which
    are the session's, not the transaction's, and the random generator's
    seed, reseeded from this process's own generator as if it had never been
    seeded. (Settings and sequences need nothing: a setting made in the
    transaction ends with it, and the read-only transaction draws from no
    sequence.)"""
    seed = random.SystemRandom().uniform(-1.0, 1.0)
    return f"SELECT pg_advisory_unlock_all(), setseed({seed!r})"


class _Watch:
    """One thread that ends the waits of PostgreSQL reads the server does
    not stop at their time limit.

    The server stops a statement at statement_timeout only where its code
    looks for a cancellation. The check refuses the computations known not
    to; should another run on, then past the limit and a grace (a second
    and a tenth of the limit, for the server's own cancellation to arrive)
    the connection's socket is shut down: the read's wait ends at once with
    a lost connection, which the pool then drops. One thread serves every
    read of the process (a thread per read would cost more than the read)."""

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._heap: list[tuple[float, int, _CutOff]] = []
        self._order = itertools.count()
        self._thread: threading.Thread | None = None

    def add(self, cut: _CutOff, at: float) -> None:
        with self._lock:
            heapq.heappush(self._heap, (at, next(self._order), cut))
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="quorvel-db-cut-off", daemon=True)
                self._thread.start()
            elif self._heap[0][2] is cut:
                self._lock.notify()

    def _run(self) -> None:
        while True:
            with self._lock:
                while self._heap and not self._heap[0][2].armed:
                    heapq.heappop(self._heap)
                if not self._heap:
                    self._lock.wait(60.0)
                    if not self._heap:
                        self._thread = None
                        return
                    continue
                at, _, cut = self._heap[0]
                delay = at - time.monotonic()
                if delay > 0:
                    self._lock.wait(delay)
                    continue
                heapq.heappop(self._heap)
            cut.cut()


_watch = _Watch()


class _CutOff:
    """The cut-off of one read's connection (see _Watch)."""

    def __init__(self, raw: Any, limit: float) -> None:
        self.fired = False
        self.armed = True
        self._raw = raw
        self._lock = threading.Lock()
        _watch.add(self, time.monotonic() + 1.1 * limit + 1.0)

    def cut(self) -> None:
        import os
        import socket

        with self._lock:
            if not self.armed:
                return
            # set before the wait can end, for the read's thread to see it
            self.fired = True
            try:
                # the server's own cancellation, in case the read's limit did
                # not reach it; a computation that looks for none goes on
                self._raw.cancel()
            except Exception:  # noqa: BLE001 - a connection already gone
                pass
            try:
                # shutting down a duplicate shuts down the connection's socket
                # itself; the driver keeps its descriptor and finds it closed
                s = socket.socket(fileno=os.dup(self._raw.pgconn.socket))
                try:
                    s.shutdown(socket.SHUT_RDWR)
                finally:
                    s.close()
            except Exception:  # noqa: BLE001 - a socket already gone: nothing to end
                self.fired = False

    def disarm(self) -> None:
        with self._lock:
            self.armed = False


class _Checkers:
    """The sessions that judge one engine's reads (a few, each used by one
    read at a time), where the checks are prepared statements: planned once
    per session instead of at every read, and never on a session that reads
    (whose prepared statements a read could see). A session is one of the
    engine's own connections, taken out of its pool, so that it is made as
    the engine makes them; the checks run there only when the reading
    session resolves names as it does (the same role and search path, no
    temporary objects), else on the reading session itself."""

    _KEPT = 4

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._idle: list[_Checker] = []
        self._pid = os.getpid()
        self._closed = False
        self.judged = _Judged()

    def take(self, engine: Any) -> _Checker | None:
        """An idle session, or a new one; None where none can be made."""
        with self._lock:
            if self._pid != os.getpid():
                # a forked process: the parent's sessions are the parent's
                # (closing them here would end them there too)
                _orphans.extend(self._idle)
                self._idle, self._pid = [], os.getpid()
            self._closed = False
            if self._idle:
                return self._idle.pop()
        try:
            return _Checker(engine)
        except Exception:  # noqa: BLE001 - no session to spare: the read's own judges
            return None

    def give_back(self, checker: _Checker) -> None:
        with self._lock:
            if checker.usable and self._pid == os.getpid() and len(self._idle) < self._KEPT and not self._closed:
                self._idle.append(checker)
                return
        checker.close()

    def close(self) -> None:
        """Close the idle sessions; those in use close when given back. The
        engine may read again afterwards (a disposed engine makes new
        connections): new sessions are made then."""
        with self._lock:
            idle, self._idle = self._idle, []
            self._closed = True
        for checker in idle:
            checker.close()


class _Judged:
    """The judgements of the texts an engine read lately, each with the
    cluster's snapshot it was made under. While the snapshot a read's
    transaction starts with is the same, no transaction has committed or
    taken a transaction id since (every change of the catalogue does both),
    so the catalogue is as it was and the judgement stands: a reader that
    sends the same texts in a loop is judged once. The most recent ones are
    kept, up to _COUNT judgements and _CHARACTERS characters of text."""

    _COUNT = 256
    _CHARACTERS = 4 << 20

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: OrderedDict[tuple[str, str, str], list[Any]] = OrderedDict()
        self._characters = 0

    def get(self, key: tuple[str, str, str]) -> list[Any] | None:
        """[snapshot, judgement, whether it stood at its last use, whether
        the text needed the whole closure]."""
        with self._lock:
            item = self._items.get(key)
            if item is not None:
                self._items.move_to_end(key)
            return item

    def put(self, key: tuple[str, str, str], snapshot: str, judgement: Any, deep: bool) -> None:
        if judgement is not None:
            return  # a refusal is judged again: its words name the catalogue as it is
        with self._lock:
            if key in self._items:
                self._items[key][:] = [snapshot, judgement, False, deep]
                return
            self._items[key] = [snapshot, judgement, False, deep]
            self._characters += len(key[0])
            while len(self._items) > self._COUNT or self._characters > self._CHARACTERS:
                dropped, _ = self._items.popitem(last=False)
                self._characters -= len(dropped[0])


class _Checker:
    """One session that judges reads (see _Checkers)."""

    def __init__(self, engine: Any) -> None:
        fairy = engine.raw_connection()
        try:
            fairy.detach()
            raw = fairy.dbapi_connection
            if raw.info.transaction_status != raw.info.transaction_status.IDLE:
                raw.rollback()
            raw.autocommit = True
            cur = raw.execute("SET default_transaction_read_only = on; SET jit = off; "
                              "SET plan_cache_mode = force_generic_plan; "
                              "SELECT current_user, current_setting('search_path')", prepare=False)
            while cur.nextset():
                pass  # to the last result
            row = cur.fetchone()
        except BaseException:
            fairy.close()
            raise
        self._fairy, self.raw = fairy, raw
        self.user, self.path = row
        self.timeout: int | None = None
        self.usable = True

    def judge(self, payload: str, milliseconds: int, deep: bool) -> tuple[str, Any, bool]:
        """_judge on this session (with the time limit of the read). A
        session left by an error or a Ctrl-C is not used again (it is
        closed when given back)."""
        try:
            if milliseconds != self.timeout:
                self.raw.execute("SELECT set_config('statement_timeout', %s, false)", (str(milliseconds),),
                                 prepare=False)
                self.timeout = milliseconds
            with self.raw.cursor() as cur:
                return _judge(cur, payload, prepare=True, deep=deep)
        except BaseException:
            self.usable = False
            raise

    def close(self) -> None:
        self.usable = False
        try:
            self._fairy.close()
        except Exception:  # noqa: BLE001 - a session already lost
            pass


_checkers: weakref.WeakKeyDictionary[Any, _Checkers] = weakref.WeakKeyDictionary()
_checkers_lock = threading.Lock()
_orphans: list[_Checker] = []


def _checkers_of(engine: Any) -> _Checkers:
    """The judging sessions of an engine (closed with it)."""
    with _checkers_lock:
        found = _checkers.get(engine)
        if found is None:
            import sqlalchemy as sa

            found = _checkers[engine] = _Checkers()
            sa.event.listen(engine, "engine_disposed", lambda _engine, found=found: found.close())
            weakref.finalize(engine, found.close)
    return found


def fetch(engine: Any, compiled: Any, bound: dict[str, Any], refs: dict[str, Any],
          limit: float) -> list[dict[str, Any]]:
    """The rows of one query (compiled for psycopg, with its parameters'
    values bound) read through the engine as the module's overview says,
    stopped after limit seconds."""
    payload = _payload(refs, parameter_types(bound))
    milliseconds = max(1, round(limit * 1000))
    # The judging session is taken before the reading one, so that a pool
    # with no connection to spare never waits on itself.
    checkers = _checkers_of(engine)
    checker = checkers.take(engine)
    try:
        with engine.connect() as conn:
            return _fetch(conn.connection.dbapi_connection, checker, checkers.judged, compiled.string, bound, payload,
                          milliseconds, limit)
    finally:
        if checker is not None:
            checkers.give_back(checker)


# The read's transaction: it stops a read past the time limit, compiles
# nothing (a computation compiled by JIT looks for no cancellation while it
# compiles) and reads a backslash in a plain string as the checks before the
# read did (an ordinary character); and how the session resolves names, for
# the judging session.
_START = ("SELECT set_config('statement_timeout', %s, true), set_config('jit', 'off', true), "
          "set_config('standard_conforming_strings', 'on', true), current_user, current_setting('search_path'), "
          "pg_my_temp_schema() <> 0, pg_current_snapshot()::text")


def _fetch(raw: Any, checker: _Checker | None, judged: _Judged, sql: str, bound: dict[str, Any], payload: str,
           milliseconds: int, limit: float) -> list[dict[str, Any]]:
    """The read on the driver's connection raw: its transaction, the
    judgement, the query, the session's state reset and the rollback, in a
    pipeline (the driver sends every statement with the extended protocol,
    so that the server parses the query as exactly one command, and
    prepares none). The judging session judges while the reading one
    starts its transaction, unless the judgement made under the snapshot
    the transaction starts with stood at its last use."""
    import psycopg
    import sqlalchemy as sa

    cut_off = _CutOff(raw, limit)
    # The transaction is of the read's own making: the driver's own (which
    # it opens before a statement) would cost a round trip.
    autocommit = raw.autocommit
    raw.autocommit = True
    reset = False
    started = time.monotonic()
    try:
        with raw.cursor() as cur:
            try:
                with raw.pipeline() as pipe:
                    cur.execute("BEGIN READ ONLY", prepare=False)
                    cur.execute(_START, (str(milliseconds),), prepare=False)
                    key = (payload, checker.user, checker.path) if checker is not None else None
                    known = judged.get(key) if key is not None else None
                    deep = known is not None and known[3]
                    fresh: Any = None
                    if checker is not None and not (known is not None and known[2]):
                        try:
                            fresh = checker.judge(payload, milliseconds, deep)
                        except psycopg.Error:
                            fresh = None  # judged below
                    pipe.sync()
                    user, path, temporary, snapshot = cur.fetchone()[3:]
                    if key is None or (user, path, temporary) != (key[1], key[2], False):
                        found = _judge(cur, payload, prepare=False)[1]
                    elif known is not None and known[0] == snapshot:
                        known[2] = True
                        found = known[1]
                    else:
                        if known is not None:
                            known[2] = False
                        if fresh is None:
                            try:
                                fresh = checker.judge(payload, milliseconds, deep)  # type: ignore[union-attr]
                            except psycopg.Error:
                                fresh = _judge(cur, payload, prepare=False, deep=deep)
                        judged.put(key, *fresh)
                        found = fresh[1]
                    refused = _refusal(cur, found)
                    if refused:
                        raise ValueError(refused)
                    cur.execute(sql, bound, prepare=False)
                    _reset(raw)
                    pipe.sync()
                reset = True
                return _rows(cur)
            except (psycopg.DataError, RecursionError) as e:
                # A value the server holds but Python cannot (a date of year 0
                # or 10000, infinity, an interval past timedelta's billion
                # days, a JSON value nested deeper than Python's parser goes):
                # the server sent the rows, only their loading failed, so the
                # query runs again with the values that fail loaded as the
                # server's text.
                if not reset or isinstance(e, psycopg.DataError) and e.sqlstate is not None:
                    raise
                return _read_lenient(raw, sql, bound, milliseconds)
    except psycopg.Error as e:
        if cut_off.fired:
            raise ValueError(_TOO_LONG.format(seconds=limit)) from None
        state = getattr(e, "sqlstate", None)
        if state == "42601" and "multiple commands" in str(e):
            raise ValueError(_SEVERAL) from None
        if state == "25006":  # a write refused by the read-only transaction
            raise ValueError(_NOT_A_READ.format(action="change the database")) from None
        if state == "57014" and time.monotonic() - started >= 0.9 * limit:  # statement_timeout
            raise ValueError(_TOO_LONG.format(seconds=limit)) from None
        # the driver's error as SQLAlchemy reports it
        raise sa.exc.DBAPIError.instance(sql, bound, e, psycopg.Error) from e
    finally:
        cut_off.disarm()
        _restore(raw, autocommit, reset)


def _reset(raw: Any) -> None:
    """Queue, in the pipeline, what undoes the state a read can leave on the
    session outside its transaction (_session_reset) and the rollback."""
    with raw.cursor() as cur:
        cur.execute(_session_reset(), prepare=False)
        cur.execute("ROLLBACK", prepare=False)


def _restore(raw: Any, autocommit: bool, reset: bool) -> None:
    """The connection as the pool gave it: no transaction, the session's
    state reset, the driver's own transactions back."""
    import psycopg

    if raw.closed:
        return
    try:
        if not reset:
            if raw.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
                raw.execute("ROLLBACK", prepare=False)
            raw.execute(_session_reset(), prepare=False)
        raw.autocommit = autocommit
    except psycopg.Error:
        # A connection that cannot run it has lost its session, and its
        # state with it; the read's own error goes on.
        pass


def _read_lenient(raw: Any, sql: str, bound: dict[str, Any], milliseconds: int) -> list[dict[str, Any]]:
    """The query read again, judged as it was, in a transaction of its own,
    with the values the driver cannot load given as the server's text."""
    global _lenient_loaders

    if _lenient_loaders is None:
        from psycopg.types import datetime as dt
        from psycopg.types import json as js

        _lenient_loaders = {"date": _text_on_failure(dt.DateLoader),
                            "timestamp": _text_on_failure(dt.TimestampLoader),
                            "timestamptz": _text_on_failure(dt.TimestamptzLoader),
                            "time": _text_on_failure(dt.TimeLoader),
                            "timetz": _text_on_failure(dt.TimetzLoader),
                            "interval": _text_on_failure(dt.IntervalLoader),
                            "json": _text_on_failure(js.JsonLoader), "jsonb": _text_on_failure(js.JsonbLoader)}
    with raw.cursor() as cur:
        for name, loader in _lenient_loaders.items():
            cur.adapters.register_loader(name, loader)
        with raw.pipeline():
            cur.execute("BEGIN READ ONLY", prepare=False)
            cur.execute(_START, (str(milliseconds),), prepare=False)
            cur.execute(sql, bound, prepare=False)
            _reset(raw)
        return _rows(cur)


def _rows(cur: Any) -> list[dict[str, Any]]:
    """The rows of the query the cursor ran, as dicts."""
    if cur.description is None:
        raise ValueError(_NO_ROWS)
    keys = [column.name for column in cur.description]
    return [dict(zip(keys, row)) for row in cur.fetchall()]
