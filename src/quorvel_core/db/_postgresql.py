"""fetch_all on PostgreSQL: what a query may call, judged by the server's own
catalogue, and the read itself.

Before anything is sent, a call of a server function known to act outside
the transaction or on the server's files, and XMLTABLE, are refused by their
names (``refusal_by_name``), and the names the text uses are gathered
(``references``); the server cuts each name to its identifier length in
its database's encoding, and in an encoding of one byte a character folds
the letters of one written without quotes as its locale says, so the names
are read alike once the engine's server has said how (asking it for the
names it folds, and for those it cuts in an encoding of several bytes a
character other than UTF-8). The
read then runs on one connection of the engine's pool, in read-only
transactions at read committed (whatever the session's default), their
statements sent in pipelines (each with the extended protocol, so that the
server parses the query as exactly one command; none prepared, so that no
statement or plan of a read stays on the session):

1. the judgement (``_catalogue``), where the text's judgement does not
   stand: lean lookups of the catalogue, followed here, in as many rounds as
   what they find leads to, each round a transaction of its own that holds
   no lock once it is back (the first round fetching what the text's last
   judgement reached), every row with a version, so that the judgement
   knows the catalogue rows it stands on (``_catalogue.fingerprint``);
2. the read's last round trip: the transaction's settings (the time limit,
   or the role's own stricter one, no JIT compilation, which looks for no
   cancellation while it compiles, a backslash in a plain string an
   ordinary character, the planner planning the cursor for all its rows),
   the judgement confirmed, and only then the query: declared as a cursor
   (parsed and planned once, taking the locks the server takes for the
   query, in its order, waiting for them as a plain read waits, and
   started), the judgement confirmed again where the snapshot has moved
   meanwhile, and, in a text of the reader's own sent outside the pipeline
   (where the driver keeps the server's reason for ending a session), the
   cursor's rows fetched, the session's state put back (advisory locks, the
   random generator's seed) and the rollback. The read takes no lock of its
   own; the confirmations' lookups of the catalogue run in savepoints
   rolled back at once, so that while the query runs the read holds only
   the locks the server took for it. Where the catalogue has changed once
   the query is planned (while it waited for a lock), the transaction is
   kept, with those locks, and the text judged again within it
   (``holding``), on a catalogue they keep still.

The confirmation stands on the session the judgement was made on (role,
search path, temporary schema, server incarnation and database:
``_IDENTITY``), never on another's, and on the cluster's snapshot where the
engine has seen no commit for a while (``_CALM``) and the snapshot is the
one the judgement last stood under; else on what the judgement stands on:
the first time its fingerprint, the rows of its lookups asked for again on
the server and summed up, and with it its slices of the catalogue
(``_catalogue.slices``), which later confirmations compare instead (a
failed confirmation is an error in the server's log, so the snapshot alone
is tried only where it is likely to stand, and where it has moved the
judgement is asked without failing whether it stands). Such a confirmation
is prepared once in the read's transaction, for both of its confirmations,
and deallocated before the transaction ends (``_unprepare`` on a failure).
Where it does not stand, the text is judged anew. A judgement that refused
is kept only as the way to the judgement before it on the same session:
its words name the catalogue as it is.

Nothing relies on the session outliving a transaction, so that a read works
behind a pooler that hands each transaction any server connection, and a
read holds one connection and waits for no other. A read that a hot standby
cancels, or whose session it ends, for the recovery it replays is made
again (``_WAITED``, ``_Reconnect``), as one that ends in a deadlock; a
session lost without the server's word is made again only where the
standby's count of recovery conflicts grows within ``_LOST_WAIT`` of the
loss (``_Lost``). A session ended for any other reason ends the read with
the server's words; an error the server gives for the query (a privilege,
a lock timeout, a relation that does not exist) too, at once. A connection
this process closed under the read (a pool's doing) ends the driver's wait,
on a duplicate of the socket the read began on, which the watch shuts down
(``_watch_closing``, ``_Watch``), and is replaced, and the read made again;
reads on a pool that closes other threads' connections take turns
(``_shared_pool``).

Nothing of the query reaches the server's parser or planner before the
confirmation: the server runs code of the database's own while it parses
and plans (selectivity estimators on the column's statistics, plan-time
partition pruning, a domain's check on a literal of a composite or array
type). What the server does with definitions committed after the
confirmation while it parses, plans and starts the query (during a wait
for a lock, or in the instant after the confirmation), and a definition
committed while the query runs, which the server can take up for the rest
of it, are the server's own window (see the overview of ``engine``);
nothing that changed produces a row, for the confirmation once the query
is declared keeps the cursor from giving one.

Objects the server defines when the cluster is made (oid below 16384) are
fixed: their casts, types, operators, operator families, views and SQL
functions call nothing the check refuses (the test suite confirms it on the
server it runs on, apart from the views that read the server's files, which
are refused by name), so only the database's own are followed.

The routes by which the server runs code for a query, and how the reader
covers each (``_catalogue``'s overview says what each leads to):

- named calls: refused by name where the server's function acts outside
  the transaction or on its files (``refusal_by_name``), then judged by
  their catalogue entries, under every name the server could resolve them
  to, with names cut and folded as the server reads them;
- views and their SELECT rules, the row security policies of the role each
  relation is read as, default arguments and generated columns, domains'
  checks, casts (those the server's functions call for a value of any type
  included: to json for the JSON builders, to text for concatenation and
  quoting), type modifier inputs where the server reads a type's name from
  text, operators (for the operand types a use shows, and those the
  server's implicit casts lead to) with their estimators, commutators and
  negators, the
  members and support functions of the operator families that sorting,
  grouping, joins and equivalence classes use, range subtypes'
  comparisons, types' input and output functions (the columns functions
  return and views' queries read included), planner support
  functions and aggregates' steps: followed in the catalogue
  (``_catalogue``) and judged as named calls are;
- foreign tables: their wrapper's handler, which the server's own
  wrappers mark volatile, so that reading one is refused;
- parameters: the types the driver sends their values as, which reach
  casts and operators as values of those types do (``parameter_types``);
- EXPLAIN: its options read as the server reads them, ANALYZE (which runs
  the statement) refused in every spelling the server takes;
- the reader's own statements: the server's built-ins only, whatever the
  database defines and the role's search path (``_catalogue.builtin``).

What a function does inside its body is governed by its catalogue entry,
and what the server's built-ins do is fixed; a function of the database's
own that acts under a label that says it only reads, and a route this list
does not name, are bounded by the reading role's privileges.
"""
from __future__ import annotations

import contextlib
import heapq
import itertools
import json
import random
import re
import threading
import time
import weakref
from collections import OrderedDict
from collections.abc import Iterator, Mapping
from typing import Any

from . import _catalogue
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
# really calls is then judged by the server's catalogue (_catalogue).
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


def _type_names(tokens: list[tuple[str, str]], declared: list[str] | None = None) -> list[str]:
    """The names the text gives in the places where a type stands: after
    ::, after the AS of CAST(x AS t) and its kin, before a string (a typed
    literal, t 'x'), after a column's name in a list that declares columns
    with their types (those also added to declared), after RETURNING; as
    _type_at gives them."""
    found: list[str | None] = []
    declared = [] if declared is None else declared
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
                             or k >= 2 and _identifier(tokens[k - 1]) and tokens[k - 2] == ("word", "as")
                             or k >= 2 and tokens[k - 2] == ("punct", ")") and tokens[k - 1][0] == "name"
                             or k >= 2 and tokens[k - 2] == ("punct", ")") and tokens[k - 1][0] == "word"
                             and tokens[k - 1][1] not in _RESERVED and tokens[k - 1][1] not in _NOT_ALIASES):
                # (a function's column definition list: f() AS x (a t),
                # f() x (a t), f() AS (a t))
                declaring.append(depth)
            if declaring and declaring[-1] == depth and k + 2 < n and _identifier(tokens[k + 1]):
                found.append(_type_at(tokens, k + 2))
                declared.append(found[-1] or "")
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
                declared.append(found[-1] or "")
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


# Words that may stand between a ")" and a "(" without naming an alias.
_NOT_ALIASES = frozenset({"over", "filter", "within", "is", "like", "ilike", "similar", "between", "escape", "isnull",
                          "notnull", "overlaps", "at", "collate"})

# ---- the types an operator's operands show ----
#
# The server chooses an operator for the types of its operands: where the
# text shows them (a column, a literal, a parameter, a cast, standing alone
# between words that bind less than any operator), a judgement counts an
# operator of the database's own only for types it can take; elsewhere for
# any type the query's expressions can hold. An operand is read alone only
# where it is a single primary between such words: an operator of any kind
# beside it could bind tighter and make it part of an expression whose type
# the text does not show.

# Words that end an operand on its left or right (they bind less than every
# operator), beside "(", "," and ")".
_BEFORE_OPERAND = frozenset({"select", "where", "and", "or", "not", "on", "when", "then", "else", "having", "by",
                             "distinct", "all"})
_AFTER_OPERAND = frozenset({"and", "or", "then", "else", "end", "when", "from", "where", "group", "order", "having",
                            "limit", "offset", "union", "intersect", "except", "as", "is", "isnull", "notnull", "asc",
                            "desc", "nulls", "window", "fetch", "for", "join", "inner", "left", "right", "full",
                            "cross", "natural", "on", "using"})


def _number(text: str, decimal: bool) -> list[int]:
    """The type the server gives a number written so: integer while it fits
    in four or eight bytes, else (or with a point) numeric."""
    if decimal or not text.isdigit():
        return [1700]
    value = int(text)
    return [23] if value < 2 ** 31 else [20] if value < 2 ** 63 else [1700]


def _type_end(tokens: list[tuple[str, str]], k: int) -> int | None:
    """The index after the type name that starts at k (one of SQL's own
    words with those that follow it, or a name with its schema), None where
    none starts there."""
    n = len(tokens)
    if k < n and tokens[k][0] == "word" and tokens[k][1] in _TYPE_WORDS:
        k += 1
        while k < n and tokens[k][0] == "word" and tokens[k][1] in _TYPE_FOLLOWERS:
            k += 1
        return k
    name, end = _qualified(tokens, k)
    return end if name is not None else None


def _primary_after(tokens: list[tuple[str, str]], k: int) -> tuple[list[Any] | None, int]:
    """The operand that starts at k, as a descriptor (["column", name],
    ["literal", types], ["param"], ["cast", type name]; None for any other
    expression), and the index after it."""
    n = len(tokens)
    token = tokens[k] if k < n else ("punct", "")
    desc: list[Any] | None
    if token[0] == "number" or token == ("punct", ".") and k + 1 < n and tokens[k + 1][0] == "number":
        decimal = token == ("punct", ".") or k + 2 < n and tokens[k + 1] == ("punct", ".")
        end = k + 2 if token == ("punct", ".") else k + 3 if decimal and k + 2 < n and tokens[k + 2][0] == "number" \
            else k + 2 if decimal else k + 1
        desc = ["literal", _number(token[1], decimal)]
    elif token == ("string", ""):
        desc, end = ["literal", [_UNKNOWN]], k + 1
    elif token in (("word", "null"), ("word", "true"), ("word", "false")):
        desc, end = ["literal", [_UNKNOWN] if token[1] == "null" else [_BOOL]], k + 1
    elif token == ("other", "$") and k + 1 < n and tokens[k + 1][0] == "number":
        desc, end = ["param"], k + 2
    elif (name := _identifier(token)) is not None and not (token[0] == "word" and name in _RESERVED):
        end = k + 1
        while end + 1 < n and tokens[end] == ("punct", ".") and _identifier(tokens[end + 1]) is not None:
            name, end = tokens[end + 1][1], end + 2
        if end < n and tokens[end] in (("punct", "("), ("string", "")):
            return None, end  # a call, or a typed literal
        desc = ["column", name]
    else:
        return None, k
    while end + 2 < n and tokens[end] == ("other", ":") and tokens[end + 1] == ("other", ":"):
        after = _type_end(tokens, end + 2)
        if after is None:
            return None, end
        desc, end = ["cast", _type_at(tokens, end + 2)], after
    if end < n and tokens[end] in (("other", "["), ("punct", "("), ("word", "collate")):
        return None, end
    return desc, end


def _primary_before(tokens: list[tuple[str, str]], k: int) -> tuple[list[Any] | None, int]:
    """The operand that ends at k (inclusive), as _primary_after describes
    it, and the index where it starts (-1 where no single primary ends
    there)."""
    # a cast ends the operand: the type written after the last "::"
    for start in range(k, max(k - 6, -1), -1):
        if start >= 2 and tokens[start - 1] == ("other", ":") and tokens[start - 2] == ("other", ":") \
                and _type_end(tokens, start) == k + 1:
            _, begin = _primary_before(tokens, start - 3)
            return (["cast", _type_at(tokens, start)], begin) if begin >= 0 else (None, -1)
    if k < 0:
        return None, -1
    token = tokens[k]
    if token[0] == "number":
        if k >= 1 and tokens[k - 1] == ("other", "$"):
            return ["param"], k - 1
        if k >= 1 and tokens[k - 1] == ("punct", "."):
            return ["literal", [1700]], (k - 2 if k >= 2 and tokens[k - 2][0] == "number" else k - 1)
        return ["literal", _number(token[1], False)], k
    if token == ("string", ""):
        return (None, -1) if k >= 1 and _identifier(tokens[k - 1]) is not None and tokens[k - 1][1] not in \
            _BEFORE_OPERAND else (["literal", [_UNKNOWN]], k)  # (a typed literal: t '...')
    if token in (("word", "null"), ("word", "true"), ("word", "false")):
        return ["literal", [_UNKNOWN] if token[1] == "null" else [_BOOL]], k
    name = _identifier(token)
    if name is None or token[0] == "word" and name in _RESERVED and not (k >= 1 and tokens[k - 1] == ("punct", ".")):
        return None, -1
    begin = k
    while begin >= 2 and tokens[begin - 1] == ("punct", ".") and _identifier(tokens[begin - 2]) is not None:
        begin -= 2
    return ["column", name], begin


def _operands(tokens: list[tuple[str, str]]) -> list[list[Any]]:
    """Each operator the text writes, with the descriptors of its operands
    (_primary_after), each None where the operand is not a single primary
    standing alone between words that bind less than any operator (a
    prefix operator has none on its left)."""
    out: list[list[Any]] = []
    n = len(tokens)
    for k, (kind, op) in enumerate(tokens):
        if kind != "op":
            continue
        left, begin = _primary_before(tokens, k - 1)
        before = tokens[begin - 1] if begin >= 1 else ("punct", "(")
        if begin < 0 or not (before in (("punct", "("), ("punct", ",")) or before[0] == "word"
                             and before[1] in _BEFORE_OPERAND):
            left = None
        right, end = _primary_after(tokens, k + 1)
        after = tokens[end] if end < n else ("punct", ")")
        if not (after in (("punct", ")"), ("punct", ","), ("punct", ";")) or after[0] == "word"
                and after[1] in _AFTER_OPERAND):
            right = None
        out.append([op, left, right])
    return out


def _implied_operands(tokens: list[tuple[str, str]], k: int) -> list[list[Any]] | None:
    """The uses, with their operands (as _operands gives them), of the
    operators the word at k applies without writing them, where the text
    shows every operand alone: x [NOT] IN (a, b, ...) (= or <> of x and
    each), x [NOT] BETWEEN a AND b (the comparisons of x with each), x
    [NOT] LIKE or ILIKE p without ESCAPE, x IS [NOT] DISTINCT FROM y,
    NULLIF(x, y); none for a CASE of conditions (CASE WHEN) and a DISTINCT
    that is no IS DISTINCT FROM; None for every other use (and these where
    an operand stands in an expression)."""
    word = tokens[k][1]
    n = len(tokens)
    if word == "case" and k + 1 < n and tokens[k + 1] == ("word", "when") or word == "distinct" and not (
            k >= 1 and tokens[k - 1] in (("word", "is"), ("word", "not"))):
        return []  # (a CASE of conditions, and a DISTINCT of rows or values, apply no operator by its name)
    if word == "distinct":
        at = k - (2 if tokens[k - 1] == ("word", "not") else 1)
        left, begin = _primary_before(tokens, at - 1)
        right, end = _primary_after(tokens, k + 2) if k + 1 < n and tokens[k + 1] == ("word", "from") else (None, n)
        before = tokens[begin - 1] if begin >= 1 else ("punct", "(")
        after = tokens[end] if end < n else ("punct", ")")
        if left is None or right is None or not (
                before in (("punct", "("), ("punct", ",")) or before[0] == "word" and before[1] in _BEFORE_OPERAND) \
                or not (after in (("punct", ")"), ("punct", ",")) or after[0] == "word" and after[1] in _AFTER_OPERAND):
            return None
        return [[op, left, right] for op in _IMPLICIT_OPERATORS["distinct"]]
    if word == "nullif":
        first, end = _primary_after(tokens, k + 2) if k + 1 < n and tokens[k + 1] == ("punct", "(") else (None, n)
        second, last = _primary_after(tokens, end + 1) if first is not None and end < n and tokens[end] == (
            "punct", ",") else (None, n)
        if second is None or last >= n or tokens[last] != ("punct", ")"):
            return None
        return [["=", first, second]]
    if word not in ("in", "between", "like", "ilike"):
        return None
    negated = k >= 1 and tokens[k - 1] == ("word", "not")
    left, begin = _primary_before(tokens, k - (2 if negated else 1))
    before = tokens[begin - 1] if begin >= 1 else ("punct", "(")
    if left is None or not (before in (("punct", "("), ("punct", ",")) or before[0] == "word"
                            and before[1] in _BEFORE_OPERAND):
        return None

    def alone(at: int, ends: tuple[tuple[str, str], ...]) -> tuple[list[Any] | None, int]:
        desc, end = _primary_after(tokens, at)
        return (desc, end) if desc is not None and end < n and tokens[end] in ends or desc is not None and (
            end >= n and ("punct", ")") in ends) else (None, end)

    ends_expr = tuple(("word", w) for w in _AFTER_OPERAND) + (("punct", ")"), ("punct", ","))
    if word == "in":
        if k + 1 >= n or tokens[k + 1] != ("punct", "(") or k + 2 < n and tokens[k + 2] in (
                ("word", "select"), ("word", "values"), ("word", "with"), ("word", "table")):
            return None
        elements, at = [], k + 2
        while True:
            desc, end = alone(at, (("punct", ","), ("punct", ")")))
            if desc is None:
                return None
            elements.append(desc)
            if tokens[end] == ("punct", ")"):
                break
            at = end + 1
        return [[op, left, element] for op in _IMPLICIT_OPERATORS["in"] for element in elements]
    if word == "between":
        if k + 1 < n and tokens[k + 1] in (("word", "symmetric"), ("word", "asymmetric")):
            return None
        low, end = alone(k + 1, (("word", "and"),))
        if low is None:
            return None
        high, _ = alone(end + 1, ends_expr)
        if high is None:
            return None
        # (x BETWEEN a AND b is x >= a AND x <= b; NOT BETWEEN x < a OR x > b)
        return [[op, left, bound] for op in (("<", ">") if negated else (">=", "<=")) for bound in (low, high)]
    pattern, end = alone(k + 1, ends_expr)
    if pattern is None or end < n and tokens[end] == ("word", "escape"):
        return None
    return [[op, left, pattern] for op in _IMPLICIT_OPERATORS[word]]


def _casts(tokens: list[tuple[str, str]]) -> list[list[Any]]:
    """Each cast the text writes, as [type name, whether to an array of it,
    the descriptor of what is cast (None for any expression)]: x::t, CAST(x
    AS t), a typed literal t '...', and a call of a type's name (t(x))."""
    out: list[list[Any]] = []
    n = len(tokens)
    for k, token in enumerate(tokens):
        if token == ("other", ":") and k + 2 < n and tokens[k + 1] == ("other", ":"):
            end = _type_end(tokens, k + 2)
            name = _type_at(tokens, k + 2)
            if name is None or end is None:
                continue
            operand, _ = _primary_before(tokens, k - 1)
            out.append([name, end < n and tokens[end] == ("other", "["), operand])
        elif token[0] == "word" and token[1] in _CASTING and k + 1 < n and tokens[k + 1] == ("punct", "("):
            operand, end = _primary_after(tokens, k + 2)
            if end < n and tokens[end] == ("word", "as"):
                name, after = _type_at(tokens, end + 1), _type_end(tokens, end + 1)
                if name is not None and after is not None:
                    out.append([name, after < n and tokens[after] == ("other", "["), operand])
        elif token == ("string", "") and k >= 1 and _identifier(tokens[k - 1]) is not None:
            name = _type_at(tokens, k - 3 if k >= 3 and tokens[k - 2] == ("punct", ".") else k - 1)
            if name is not None:
                out.append([name, False, ["literal", [_UNKNOWN]]])
    return out


# Words of constructs that give values of different types one type (an
# unknown value takes the type of the others there).
_COMMON_TYPE = frozenset({"case", "coalesce", "greatest", "least", "nullif", "array", "union", "intersect", "except",
                          "values", "in"})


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
    query uses without writing them, and "written", those it writes;
    "qualified_operators", [schema, operator] of each OPERATOR(schema.op);
    "names", every name the text writes (a column's type can stand in its
    expressions only where the text names the column) and "stars", whether
    it writes * for all the columns of a row inside an expression (a row
    compared, built or passed), a NATURAL join, a row of what it reads as a
    value (_rows_as_values) or * among the columns of a query whose rows
    are compared (DISTINCT, UNION, INTERSECT, EXCEPT, ORDER BY or GROUP BY
    a column's position), any of which takes columns it does not name.
    Names as the server folds them; the server cuts them to its identifier
    length."""
    calls: list[dict[str, Any]] = []
    relations: set[str] = set()
    written: set[str] = set()
    implicit: set[str] = set()
    untyped: set[str] = set()  # those of them used where the text shows no operand's type
    literals: set[int] = set()
    names: set[str] = set()
    qualified: set[tuple[str, str]] = set()
    stars = False
    counts = _argument_counts(tokens)
    listed = _listed(tokens)
    n = len(tokens)
    depth = 0
    for k, token in enumerate(tokens):
        kind = token[0]
        if token == ("punct", "("):
            depth += 1
        elif token == ("punct", ")"):
            depth = max(depth - 1, 0)
        if kind == "op":
            written.add(token[1])
            if token[1] == "*" and k >= 1 and k + 1 < n and (
                    tokens[k - 1] == ("punct", ".") and depth > 0
                    or tokens[k - 1] in (("punct", "("), ("punct", ",")) and depth > 0
                    and tokens[k - 1:k + 2] != [("punct", "("), ("op", "*"), ("punct", ")")]
                    or tokens[k - 1] in (("word", "select"), ("word", "distinct"), ("word", "all")) and depth > 0):
                stars = True
            continue
        if token == ("word", "natural"):
            stars = True
        if (token == ("word", "operator") and k + 5 < n and tokens[k + 1] == ("punct", "(")
                and (schema_name := _identifier(tokens[k + 2])) and tokens[k + 3] == ("punct", ".")
                and tokens[k + 4][0] == "op"):
            qualified.add((schema_name, tokens[k + 4][1]))
        if kind == "word" and token[1] in _IMPLICIT_OPERATORS:
            implied = _implied_operands(tokens, k)
            if implied != []:
                implicit.update(_IMPLICIT_OPERATORS[token[1]])
            if implied is None:
                untyped.update(_IMPLICIT_OPERATORS[token[1]])
        if kind == "string" or token == ("word", "null"):
            literals.update((_UNKNOWN, _TEXT))
        elif kind == "number":
            literals.update(_INTEGERS[1:])
        elif token in (("word", "true"), ("word", "false")):
            literals.add(_BOOL)
        name = _identifier(token)
        if name is None:
            continue
        names.add(name)
        after_dot = k >= 1 and tokens[k - 1] == ("punct", ".")
        if kind == "word" and not after_dot and name in _RESERVED:
            continue
        schema = _identifier(tokens[k - 2]) if after_dot and k >= 2 else None
        if k + 1 < n and tokens[k + 1] == ("punct", "("):
            if token != ("word", "operator"):
                calls.append({"nsp": schema, "name": name, "nargs": counts.get(k + 1, -1), "exact": False,
                              "listed": k in listed})
        else:
            relations.add(_quoted({"nsp": schema, "name": name}))
            if after_dot:
                calls.append({"nsp": None, "name": name, "nargs": 1, "exact": True, "listed": False})
    for i, call in enumerate(calls):
        call["i"] = i
    stars = stars or _rows_as_values(tokens)
    declared: list[str] = []
    types = dict.fromkeys(_type_names(tokens, declared), True)
    casts = _casts(tokens)
    for call in calls:
        if not call["exact"] and not (call["nsp"] is None and call["name"] in _RESERVED):
            types.setdefault(_quoted(call), True)
            if call["nargs"] == 1:
                casts.append([_quoted(call), False, None])  # (a type's name called: a cast to it)
    return {"calls": calls, "relations": sorted(relations), "literal_types": sorted(literals),
            "operands": _operands(tokens) + [use for k, token in enumerate(tokens) if token[0] == "word"
                                             and token[1] in _IMPLICIT_OPERATORS
                                             for use in _implied_operands(tokens, k) or ()],
            "casts": casts, "declared": sorted(set(declared) - {""}),
            "single": sum(token == ("word", "select") for token in tokens) <= 1 and ("word", "with") not in tokens,
            "common": any(kind == "word" and value in _COMMON_TYPE for kind, value in tokens),
            "types": [{"name": name, "target": target} for name, target in sorted(types.items())],
            "operators": sorted(written | implicit), "written": sorted(written), "implicit": sorted(untyped),
            "qualified_operators": sorted(qualified), "names": sorted(names), "stars": stars,
            "longest": max((len(name.encode("utf-8")) for name in names), default=0),
            "explain": next((t for t in tokens if t != ("punct", "(")), None) == ("word", "explain"),
            **_unfolded(tokens)}


# Words after which a name in a FROM list, a WITH list or TABLE names what
# is read (or its alias, after AS), and the words that start the other
# clauses of a query, where names stand for values.
_LISTING = frozenset({"from", "join", "only", "lateral", "table", "with", "recursive"})
_CLAUSES = frozenset({"select", "where", "group", "having", "order", "limit", "offset", "window", "on", "using",
                      "returning", "values", "union", "intersect", "except", "fetch"})
# Words whose presence compares the rows a query gives, all their columns.
_COMPARING = frozenset({"distinct", "union", "intersect", "except"})


def _rows_as_values(tokens: list[tuple[str, str]]) -> bool:
    """Whether the text may use a whole row of what it reads as a value
    (compared, grouped, built into JSON, passed to a function), so that every
    column of it is taken: a name under which a FROM list or a WITH list
    lists a relation, a subquery or a function's rows (its name or alias)
    written where a value stands (not before "." or "("), or * among the
    columns of a query whose rows are compared, by a word of _COMPARING or
    an ORDER BY or GROUP BY of a column's position."""
    rows: set[str] = set()
    used: list[str] = []
    clause: dict[int, str] = {}
    depth = 0
    star = positional = compared = False
    for k, token in enumerate(tokens):
        before = tokens[k - 1] if k else ("punct", "")
        after = tokens[k + 1] if k + 1 < len(tokens) else ("punct", "")
        if token == ("punct", "("):
            depth += 1
            continue
        if token == ("punct", ")"):
            clause.pop(depth, None)
            depth = max(depth - 1, 0)
            continue
        if token == ("op", "*") and (before in (("word", "select"), ("word", "distinct"), ("word", "all"),
                                                ("punct", ","), ("punct", "."))):
            star = True
        if token[0] == "number" and before == ("word", "by") and k >= 2 and tokens[k - 2] in (
                ("word", "order"), ("word", "group")):
            positional = True
        if token[0] == "word" and token[1] in _COMPARING:
            compared = True
        if token[0] == "word" and (token[1] in _CLAUSES or token[1] in _LISTING):
            clause[depth] = "from" if token[1] in ("from", "join") else token[1]
        if token == ("punct", ",") and clause.get(depth) in ("on", "using"):
            clause[depth] = "from"  # (the next item of the FROM list after a join's condition)
        name = _identifier(token)
        if name is None or token[0] == "word" and token[1] in _RESERVED and before != ("punct", "."):
            continue
        listing = clause.get(depth) in ("from", "with", "recursive")
        if (before[0] == "word" and before[1] in _LISTING
                or listing and (before in (("punct", ","), ("word", "as"), ("punct", ")"))
                                or _identifier(before) is not None and before[1] not in _RESERVED)
                or listing and before == ("punct", ".") and tokens[k - 2][1] in rows):
            # what is listed (a relation, its schema's name and its own, a
            # function, a WITH query) or the alias it is listed under
            rows.add(name)
            continue
        if after in (("punct", "."), ("punct", "(")) or before == ("punct", "."):
            continue
        used.append(name)
    return bool(rows.intersection(used)) or star and (compared or positional)


def _listed(tokens: list[tuple[str, str]]) -> set[int]:
    """The indices of the names of the calls a FROM list lists (a function
    whose rows are read as a relation's: FROM f(), JOIN f(), LATERAL f(),
    , f() in a FROM list, ROWS FROM (f(), g()))."""
    listed: set[int] = set()
    clause: dict[int, str] = {}
    rows_from: set[int] = set()  # the depths of open ROWS FROM ( lists
    depth = 0
    n = len(tokens)
    for k, token in enumerate(tokens):
        if token == ("punct", "("):
            depth += 1
            if k >= 2 and tokens[k - 2:k] == [("word", "rows"), ("word", "from")]:
                rows_from.add(depth)
            continue
        if token == ("punct", ")"):
            rows_from.discard(depth)
            clause.pop(depth, None)
            depth = max(depth - 1, 0)
            continue
        if token[0] == "word" and (token[1] in _CLAUSES or token[1] in ("from", "join")):
            clause[depth] = token[1]
        if token == ("punct", ",") and clause.get(depth) in ("on", "using", "join"):
            clause[depth] = "from"
        if _identifier(token) is None or k + 1 >= n or tokens[k + 1] != ("punct", "("):
            continue
        start = k - 2 if k >= 2 and tokens[k - 1] == ("punct", ".") else k
        before = tokens[start - 1] if start >= 1 else ("punct", "")
        if (before[0] == "word" and before[1] in ("from", "join", "lateral")
                or before == ("punct", ",") and clause.get(depth) == "from"
                or depth in rows_from and before in (("punct", "("), ("punct", ","))):
            listed.add(k)
    return listed


def _unfolded(tokens: list[tuple[str, str]]) -> dict[str, Any]:
    """The words written without quotes that hold letters other than ASCII
    ones (folded as the text was read) and, where there are such words, the
    tokens: a server whose encoding has one byte a character folds their
    other letters too, as its locale says (``_folded``)."""
    words = sorted({value for kind, value in tokens if kind == "word" and not value.isascii()})
    return {"unfolded": words, "tokens": tokens} if words else {"unfolded": []}


def _cut(name: str, length: int) -> str:
    """A name as a server in UTF-8 keeps it: its first length bytes, cut on
    a character's boundary."""
    data = name.encode("utf-8")
    return name if len(data) <= length else data[:length].decode("utf-8", "ignore")


def _server_names(refs: dict[str, Any], cut: Any) -> dict[str, Any]:
    """The references with each name the text writes as the server reads it
    (cut(name)): the server cuts a name longer than its identifier length
    in its encoding (quoted or not; those of relations and types are looked
    up as written, the server cutting them itself), and finds the object of
    the cut name."""

    def cut_or_none(name: str | None) -> str | None:
        return None if name is None else cut(name)

    def operand(desc: list[Any] | None) -> list[Any] | None:
        return ["column", cut(desc[1])] if desc is not None and desc[0] == "column" else desc

    calls = [dict(call, name=cut(call["name"]), nsp=cut_or_none(call["nsp"])) for call in refs["calls"]]
    return dict(refs, calls=calls, names=sorted({cut(name) for name in refs["names"]}),
                operands=[[op, operand(left), operand(right)] for op, left, right in refs["operands"]],
                casts=[[name, array, operand(desc)] for name, array, desc in refs["casts"]],
                qualified_operators=sorted({(cut(schema), op) for schema, op in refs["qualified_operators"]}))


# The server's types by their fixed oids: those of the text's constants
# (a string or NULL is unknown, which the server reads as the type its use
# asks for, or else as text; a number one of the integer types or numeric;
# true and false boolean) and of the parameters' values (the driver sends a
# str or None as unknown, an int as the smallest integer type that holds
# it).
_UNKNOWN, _TEXT, _BOOL = _catalogue.UNKNOWN, 25, 16
_INTEGERS = (21, 23, 20, 1700)  # smallint, integer, bigint, numeric


def parameter_types(raw: Any, values: Mapping[str, Any], hedged: bool = True) -> list[int]:
    """The oids of the types the driver sends the parameters' values as, as
    its adapters for the connection say (a subclass as its base class, an
    ipaddress address as inet, a numpy float64 as double precision, ...):
    of a list or tuple, the array types and the types of its elements (its
    first 64; an integer among them may make the array's elements of any
    integer type, as the others decide). A value the driver cannot send
    adds none (the driver refuses it). A value sent untyped is unknown,
    which the server reads as the type its use asks for, and where none
    does as text (hedged; an operand of an operator is read as the other
    operand's type)."""
    import psycopg
    from psycopg.adapt import PyFormat, Transformer

    dumpers = Transformer(raw)

    def types_of(v: Any) -> set[int]:
        if isinstance(v, (list, tuple)):
            elements: set[int] = set()
            for item in v[:64]:
                elements |= types_of(item)
            if elements & set(_INTEGERS):
                elements.update(_INTEGERS)
            arrays = {info.array_oid for element in elements
                      if (info := raw.adapters.types.get(element)) is not None and info.array_oid}
            return elements | arrays
        try:
            oid = dumpers.get_dumper(v, PyFormat.AUTO).oid
        except psycopg.Error:
            return set()
        return ({_UNKNOWN, _TEXT} if hedged else {_UNKNOWN}) if oid == 0 else {oid}

    out: set[int] = set()
    for value in values.values():
        out |= types_of(value)
    return sorted(out)


# ---- what the catalogue says of the functions reached ----

# Volatile functions that only read and leave no state: the session's random
# number generator (a read cannot seed it: setseed is volatile, and every
# read reseeds it afterwards), random UUIDs (the server's, and the copy that
# pgcrypto adds where it is installed), the wall clock, a sleep (bounded by
# the read's time limit; pg_sleep_for and pg_sleep_until are the server's
# SQL forms of it), the sizes of a relation's, a database's and a
# tablespace's files, the server's WAL positions and where it stands in
# recovery (whether it is a standby, the last WAL position it received and
# replayed, the time of the last transaction it replayed, whether replay is
# paused), which a read on a hot standby may ask. PostgreSQL 16 and 17 add
# the random_normal and random(min, max) forms of the same generator. Then
# those of the extensions shipped with the server that are volatile because
# they draw random numbers or read what changes, and only read: uuid-ossp's
# time- and random-based UUIDs, pgcrypto's random bytes, salts and PGP
# encryption (whose random session keys make it volatile), tablefunc's
# normal_rand, and pgstattuple's statistics of a relation's or an index's
# pages (by each entry point the library has had: those of its extension
# versions before 1.5 too).
_ALLOWED = ("drandom", "drandom_normal", "int4random", "int8random", "numeric_random", "gen_random_uuid",
            "pgcrypto:pg_random_uuid", "clock_timestamp", "timeofday", "pg_sleep", "sql:pg_catalog.pg_sleep_for",
            "sql:pg_catalog.pg_sleep_until", "pg_relation_size", "sql:pg_catalog.pg_relation_size",
            "pg_total_relation_size", "pg_table_size", "pg_indexes_size", "pg_database_size_name",
            "pg_database_size_oid", "pg_tablespace_size_name", "pg_tablespace_size_oid", "pg_current_wal_lsn",
            "pg_current_wal_insert_lsn", "pg_current_wal_flush_lsn", "pg_is_in_recovery",
            "pg_last_wal_receive_lsn", "pg_last_wal_replay_lsn", "pg_last_xact_replay_timestamp",
            "pg_is_wal_replay_paused", "pg_get_wal_replay_pause_state",
            "uuid-ossp:uuid_generate_v1", "uuid-ossp:uuid_generate_v1mc", "uuid-ossp:uuid_generate_v4",
            "pgcrypto:pg_random_bytes", "pgcrypto:pg_gen_salt", "pgcrypto:pg_gen_salt_rounds",
            "pgcrypto:pgp_sym_encrypt_text", "pgcrypto:pgp_sym_encrypt_bytea", "pgcrypto:pgp_pub_encrypt_text",
            "pgcrypto:pgp_pub_encrypt_bytea", "tablefunc:normal_rand",
            *(f"pgstattuple:{entry}{version}" for entry in (
                "pgstattuple", "pgstattuplebyid", "pgstatindex", "pgstatindexbyid", "pgstatginindex", "pg_relpages",
                "pg_relpagesbyid", "pgstattuple_approx") for version in ("", "_v1_5")),
            "pgstattuple:pgstathashindex")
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
# The input functions that take the type to make as an argument (an oid, any
# expression), and the functions that try a type's input on a text, the
# type named by another text (pg_input_is_valid, pg_input_error_info, from
# PostgreSQL 16): called by a query, they coerce a text into a type the
# checks cannot see, so that a domain's check or a type's input anywhere in
# the database could run unseen. (As the input functions of the server's
# own types they run where a value is coerced to a type, which the checks
# see.)
_TYPE_BY_OID = ("domain_in", "record_in", "array_in", "range_in", "multirange_in", "pg_input_is_valid",
                "pg_input_error_info")

_WHY = {
    "volatile": "which the server marks volatile (it may change the database, the session or the server's files)",
    "query": "which runs a query given as text, or one that the checks cannot see",
    "files": "which reads or describes the server's files",
    "xid": "which takes a transaction id",
    "unbounded": "which the server computes on past any time limit (it never looks for a cancellation)",
    "coerce": "which makes a value of a type given by its oid or name, whose checks the check cannot see",
}
# Said of a function of the database's own refused as volatile: where it only
# reads, its label is what to change.
_LABEL = " Where {name} only reads, label it so: ALTER FUNCTION {name} STABLE."
_UNNAMED = "fetch_all only reads; the query would call {name} without naming it, through {route}, {why}."
# Routes a query takes to a function without naming anything that leads to
# it.
_IMPLICIT_ROUTES = ("cast", "type", "family", "range", "domain", "partition", "generated")


# The words of a refusal: the function's name, and the object of the route
# by which the query reaches it (the kind of object and its oid), each as
# the server writes it (its output functions, through concat), after the
# route's words.
_REFUSAL_SQL = _catalogue.builtin(
    "SELECT CASE WHEN %(fn)s::oid = '0'::oid THEN 'XMLTABLE'::text "
    "ELSE textin(regprocedureout(%(fn)s::oid::regprocedure)) END, ({route})")
_ROUTES = {kind: (words, _catalogue.builtin(sql)) for kind, (words, sql) in {
    "view": ("the view ", "SELECT concat(%(ro)s::oid::regclass)"),
    "policy": ("the row security policy ", "SELECT concat(quote_ident(p.polname::text), ' of '::text, "
               "p.polrelid::regclass) FROM pg_policy p WHERE p.oid = %(ro)s::oid"),
    "f": ("", "SELECT concat(CASE WHEN p.prokind = 'a'::\"char\" THEN 'the aggregate '::text "
          "WHEN p.prosupport::oid = %(fn)s::oid THEN 'the planner support of '::text "
          "ELSE 'the defaults of '::text END, p.oid::regprocedure) FROM pg_proc p WHERE p.oid = %(ro)s::oid"),
    "o": ("the operator ", "SELECT concat(%(ro)s::oid::regoperator)"),
    "foreign": ("the foreign table ", "SELECT concat(%(ro)s::oid::regclass)"),
    "partition": ("the partition key of ", "SELECT concat(%(ro)s::oid::regclass)"),
    "generated": ("the generated columns of ", "SELECT concat(%(ro)s::oid::regclass)"),
    "domain": ("the domain ", "SELECT concat(%(ro)s::oid::regtype)"),
    "type": ("the type ", "SELECT concat(%(ro)s::oid::regtype)"),
    "range": ("the range type ", "SELECT concat(%(ro)s::oid::regtype)"),
    "cast": ("the cast from ", "SELECT concat(c.castsource::regtype, ' to '::text, c.casttarget::regtype) "
             "FROM pg_cast c WHERE c.oid = %(ro)s::oid"),
    "family": ("the operator family ", "SELECT quote_ident(f.opfname::text) FROM pg_opfamily f "
               "WHERE f.oid = %(ro)s::oid"),
}.items()}
_NO_ROUTE = ("", "SELECT NULL::pg_catalog.text")

# ---- the judgement ----

_ALLOWED_SET = frozenset(_ALLOWED)
_REASONS = [(frozenset(_QUERY_RUNNERS), "query"), (frozenset(_FILE_READERS), "files"),
            (frozenset(_XID_TAKERS), "xid"), (frozenset(_UNBOUNDED), "unbounded"), (frozenset(_TYPE_BY_OID), "coerce")]


def _payload(refs: dict[str, Any], sent: list[int], operands: list[int]) -> tuple[str, dict[str, Any]]:
    """The references with the oids of the types the parameters' values are
    sent as (and as the operands of an operator take them), and as text
    (what a judgement is kept by)."""
    if sent:
        refs = dict(refs, parameter_types=sent, parameter_operands=operands)
    return json.dumps({k: v for k, v in refs.items() if k != "tokens"}, ensure_ascii=False), refs


def _why(fn: int, facts: _catalogue.Facts) -> str | None:
    """Why a function reached is no read (a key of _WHY), None when it is
    one (or is gone, so that the server cannot call it either)."""
    if fn == 0:
        return "unbounded"  # XMLTABLE
    f = facts.functions.get(fn)
    if f is None:
        return None
    for entries, why in _REASONS:
        if f.entry in entries:
            return why
    if f.volatility == "v" and f.entry not in _ALLOWED_SET:
        return "volatile"
    return None


def _verdict(reach: _catalogue.Reach) -> tuple[int, str | None, int | None, str] | None:
    """The first function reached that is no read, with the route it is
    reached by and why (None when all are reads): one the text names
    before one reached through an object, and one reached through an
    object it names (a view, a policy, an operator, a function's defaults,
    a foreign table) before one reached without naming anything that leads
    to it."""
    best: tuple[Any, ...] | None = None
    for fn, routes in reach.functions.items():
        why = _why(fn, reach.facts)
        if why is None:
            continue
        for rk, ro in routes:
            key = (rk in _IMPLICIT_ROUTES, rk is not None, rk or "", fn, ro or 0, why)
            if best is None or key < best:
                best = key
    return None if best is None else (best[3], best[2] or None, best[4] or None, best[5])


def _queue(raw: Any, statements: list[tuple[str, str, dict[str, Any]]]) -> list[tuple[str, dict[str, Any], Any]]:
    """Send a round's statements (in the open pipeline), each on a cursor
    of its own, with the versions of their rows (_catalogue.versioned)."""
    queued = []
    for kind, sql, params in statements:
        cur = raw.cursor()
        cur.execute(_catalogue.versioned(kind, sql), {k: _catalogue.array_text(v) for k, v in params.items()},
                    prepare=False)
        queued.append((kind, params, cur))
    return queued


def _absorb(facts: _catalogue.Facts, queued: list[tuple[str, dict[str, Any], Any]]) -> None:
    """Keep the rows of a round's statements, once the round is back."""
    for kind, params, cur in queued:
        _catalogue.absorb(facts, kind, params, cur.fetchall())
        cur.close()


def _judge(raw: Any, read: _Read, session: tuple[str, str, int, str], facts: _catalogue.Facts) -> _catalogue.Reach:
    """What the query reaches, the facts of the first round (made on the
    session given) at hand: the further rounds fetch what those lead to,
    until nothing is missing. A round that a pooler ran on a session that
    resolves names otherwise (another role, search path, temporary schema,
    server or database) ends the judgement (_Moved): one judgement reads
    the catalogue as one session resolves it."""
    for _ in range(_ROUNDS):
        reach = _catalogue.Reach(read.refs, {"temp": session[2]}, facts)
        if reach.complete():
            return reach
        statements = _catalogue.statements(read.refs, facts, reach.missing)
        if not statements:
            break
        on, _, queued = read.round(raw, statements)
        if on != session:
            raise _Moved()
        _absorb(facts, queued)
    # Every round fetches what the last one lacked and nothing twice, so
    # that the rounds end; a judgement that cannot complete lets nothing run.
    raise ValueError(_TOO_DEEP.format(rounds=_ROUNDS))


# Rounds of one judgement, at most: each follows what the last one found, so
# that a query whose views nest deeper than this is not read.
_ROUNDS = 64
_TOO_DEEP = ("fetch_all only reads what the server's catalogue shows it can; what the query reaches could not be "
             "followed to its end within {rounds} lookups (views or functions nested too deep).")


def _refusal(raw: Any, row: tuple[int, str | None, int | None, str]) -> str:
    """The refusal of a verdict: the function's name and route looked up."""
    fn, rk, ro, why = row
    words, sql = _ROUTES.get(rk or "", _NO_ROUTE)
    with raw.cursor() as cur:
        name, route = cur.execute(_REFUSAL_SQL.format(route=sql), {"fn": str(fn), "ro": str(ro or 0)},
                                  prepare=False).fetchone()
    if route is not None:
        route = words + route
    if rk in _IMPLICIT_ROUTES:
        text = _UNNAMED.format(name=name, route=route, why=_WHY[why])
    else:
        through = f" through {route}" if route else ""
        text = _NOT_A_READ.format(action=f"call {name}{through}, {_WHY[why]}")
    if why == "volatile" and fn >= _catalogue.OWN:
        text += _LABEL.format(name=name)
    return text


class _Judged:
    """The judgements of the texts an engine read lately, each with what
    resolved its names (role, search path, temporary schema), what it
    reached (for the next judgement of the text to fetch at once) and what
    it stands on (_Judgement). The most recent ones are kept, up to _COUNT
    judgements and _CHARACTERS characters of text. And the server's
    identifier length and encoding, read at the engine's first read, and
    what it made of names it was asked to fold or cut."""

    _COUNT = 256
    _CHARACTERS = 4 << 20

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: OrderedDict[tuple[str, Any], _Judgement] = OrderedDict()
        self._characters = 0
        self.session: Any = None  # what resolved names in the engine's last read
        self.fixed = _catalogue.Fixed()
        self.length: int | None = None
        self.encoding = ""  # the server's encoding
        self.widest = 4  # the most bytes a character takes in it
        self.folds: dict[str, str] = {}  # words as the server folds them, where it does so
        self.cuts: dict[str, str] = {}  # long names as the server cuts them, where it is asked to
        self.standby = False  # whether the server was in recovery at the last judgement
        self.identity: str | None = None  # the server incarnation and database last read
        self.conflicts: int | None = None  # a standby's count of recovery conflicts at the last read
        self.serial = threading.Lock()  # the reads of an engine whose pool shares one connection
        self.moved_at = -_CALM  # when a read last found the cluster's snapshot moved

    def calm(self) -> bool:
        """Whether no read of the engine has seen the cluster's snapshot
        move for _CALM seconds (its next read's judgement is confirmed by
        the snapshot alone, and else by its fingerprint at once)."""
        return time.monotonic() - self.moved_at > _CALM

    def moved(self) -> None:
        """Note that a read found the cluster's snapshot moved."""
        self.moved_at = time.monotonic()

    def on(self, identity: str) -> None:
        """Note the server incarnation and database a judgement was made
        on: what was read of another (its own operators, identifier length,
        encoding and folding) is read again from this one."""
        if identity != self.identity:
            with self._lock:
                if self.identity is not None:
                    self.fixed = _catalogue.Fixed()
                    self.length = None  # (read again with the encoding)
                    self.folds = {}
                    self.cuts = {}
                self.identity = identity

    def get(self, key: tuple[str, Any]) -> _Judgement | None:
        with self._lock:
            item = self._items.get(key)
            if item is not None:
                self._items.move_to_end(key)
            return item

    def put(self, key: tuple[str, Any], item: _Judgement) -> None:
        with self._lock:
            if key not in self._items:
                self._characters += len(key[0])
            self._items[key] = item
            self._items.move_to_end(key)
            while len(self._items) > self._COUNT or self._characters > self._CHARACTERS:
                dropped, _ = self._items.popitem(last=False)
                self._characters -= len(dropped[0])


# Seconds without a commit seen by a read after which an engine confirms a
# judgement by the cluster's snapshot alone.
_CALM = 1.0


class _Judgement:
    """One text's judgement: the session it was made on (role, search path,
    temporary schema, server incarnation and database: what resolved its
    names), what it reached, and what it stands on: the fingerprint of the
    catalogue rows it was made from (_catalogue.fingerprint; None for a
    refusal, which is judged again, its words naming the catalogue as it
    is), and a snapshot of the cluster under which it was last found
    standing. While a read's session is that one and its snapshot that one,
    no transaction has committed or taken a transaction id since (every
    change of the catalogue does both), so the judgement stands. Where the
    text's last judgement on the session refused (refused), what it
    reached, with the fingerprint and snapshot of the judgement before that
    let it read on the same session, if any: a judgement is confirmed only
    against what it was itself made from, never by what another session's
    judgement stood on. Once a confirmation has found the fingerprint
    standing, later ones compare the judgement's slices of the catalogue
    instead (_catalogue.slices), read then in the same statement."""

    __slots__ = ("keys", "fingerprint", "snapshot", "session", "refused", "slices")

    def __init__(self, keys: _catalogue.Keys, fingerprint: tuple[str, dict[str, Any], str] | None,
                 snapshot: str, session: tuple[str, str, int, str], refused: bool = False,
                 slices: tuple[str, dict[str, Any]] | None = None) -> None:
        self.keys, self.fingerprint, self.snapshot, self.refused = keys, fingerprint, snapshot, refused
        self.session = session
        # its slices of the catalogue (_catalogue.slices) and what they gave
        # where a confirmation found the fingerprint standing (None before)
        self.slices: tuple[str, dict[str, Any], str | None] | None = (*slices, None) if slices else None


_judged: weakref.WeakKeyDictionary[Any, _Judged] = weakref.WeakKeyDictionary()
_judged_lock = threading.Lock()


def _judged_of(engine: Any) -> _Judged:
    with _judged_lock:
        found = _judged.get(engine)
        if found is None:
            found = _judged[engine] = _Judged()
            import sqlalchemy as sa

            sa.event.listen(engine, "do_connect", _bounded_connect)
    return found


# ---- waiting for a connection within the time limit ----

# The deadline of the read the calling thread is getting a connection for.
_waiting = threading.local()


def _bounded_connect(dialect: Any, record: Any, cargs: Any, cparams: dict[str, Any]) -> None:
    """A new server connection made for a read gives up where the read's
    time limit ends (the server's connect_timeout, in whole seconds and at
    least 2, as the driver takes it), unless the engine's own is sooner."""
    deadline = getattr(_waiting, "deadline", None)
    if deadline is None:
        return
    import math

    bound = max(2, math.ceil(deadline - time.monotonic()))
    given = cparams.get("connect_timeout")
    try:
        own = int(given) if given is not None else 0
    except (TypeError, ValueError):
        own = 0
    if own <= 0 or bound < own:
        cparams["connect_timeout"] = bound


def own_first_statements(engine: Any) -> None:
    """An engine whose dialect, as it first connects, asks the server what it
    needs by the server's built-ins only: the default schema, and the type
    hstore where it is installed (SQLAlchemy's own statements for them name
    a function and a catalogue relation through the search path, where a
    schema of the database's own put before pg_catalog would answer)."""
    import types

    def default_schema(dialect: Any, connection: Any) -> Any:
        return connection.exec_driver_sql(_DEFAULT_SCHEMA).scalar()

    def type_info(dialect: Any, connection: Any, name: str) -> Any:
        from psycopg.types import TypeInfo

        row = connection.connection.driver_connection.execute(_TYPE_INFO, {"name": name}, prepare=False).fetchone()
        if row is None:
            return None
        return TypeInfo(row[0], row[1], row[2], regtype=row[3], delimiter=row[4])

    engine.dialect._get_default_schema_name = types.MethodType(default_schema, engine.dialect)
    engine.dialect._type_info_fetch = types.MethodType(type_info, engine.dialect)


_DEFAULT_SCHEMA = "SELECT pg_catalog.current_schema()"
_TYPE_INFO = _catalogue.builtin(
    "SELECT t.typname::text, t.oid, t.typarray, textin(regtypeout(t.oid::regtype)), t.typdelim::text "
    "FROM pg_type t WHERE t.oid = to_regtype(%(name)s::text)")


_deadline_pool_class: type | None = None


def deadline_pool() -> type:
    """The pool class of PostgreSQL engines that ``engine.connect`` makes:
    SQLAlchemy's queue of connections, whose wait for a free connection
    ends where the waiting read's time limit does (its pool_timeout for
    every other caller)."""
    global _deadline_pool_class
    if _deadline_pool_class is None:
        from sqlalchemy.pool import QueuePool

        class DeadlineQueuePool(QueuePool):
            """A queue of connections whose wait for one ends at the
            deadline of the read that waits, where there is one."""

            @property  # type: ignore[override]
            def _timeout(self) -> float:
                own = self.__dict__["_own_timeout"]
                deadline = getattr(_waiting, "deadline", None)
                if deadline is None:
                    return own
                return max(0.0, min(own, deadline - time.monotonic()))

            @_timeout.setter
            def _timeout(self, value: float) -> None:
                self.__dict__["_own_timeout"] = value

        _deadline_pool_class = DeadlineQueuePool
    return _deadline_pool_class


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
    return f"SELECT pg_catalog.pg_advisory_unlock_all(), pg_catalog.setseed('{seed!r}'::pg_catalog.float8)"


class _Watch:
    """One thread that ends the waits of PostgreSQL reads the server does
    not stop at their time limit, and of reads whose connection another
    thread of this process closed under them.

    The server stops a statement at statement_timeout only where its code
    looks for a cancellation. The check refuses the computations known not
    to; should another run on, then past the limit and a grace (a second
    and a tenth of the limit, for the server's own cancellation to arrive)
    the connection's socket is shut down: the read's wait ends at once with
    a lost connection, which the pool then drops. A connection closed by
    another thread (a pool's doing, or a dispose) is seen within a tenth of
    a second, and its socket shut down likewise. One thread serves every
    read of the process (a thread per read would cost more than the read)."""

    _LOOK = 0.1  # seconds between looks at the reads' connections

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._heap: list[tuple[float, int, _CutOff]] = []
        self._order = itertools.count()
        self._thread: threading.Thread | None = None
        self.active: set[_CutOff] = set()

    def add(self, cut: _CutOff, at: float) -> None:
        with self._lock:
            heapq.heappush(self._heap, (at, next(self._order), cut))
            self.active.add(cut)
            if self._thread is None or not self._thread.is_alive():
                self._thread = threading.Thread(target=self._run, name="quorvel-db-cut-off", daemon=True)
                self._thread.start()
            elif self._heap[0][2] is cut or len(self.active) == 1:
                self._lock.notify()

    def drop(self, cut: _CutOff) -> None:
        with self._lock:
            self.active.discard(cut)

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
                closed = [c for c in self.active if c.closed_under()]
                if delay > 0 and not closed:
                    self._lock.wait(min(delay, self._LOOK) if self.active else delay)
                    continue
                if delay <= 0:
                    heapq.heappop(self._heap)
            for c in closed:
                c.wake()
            if delay <= 0:
                cut.cut()


_watch = _Watch()


class _CutOff:
    """The cut-off of one read's connection (see _Watch), on a duplicate of
    the connection's socket taken as the read begins: the read's waits are
    on it (_watch_closing), so that another thread closing the connection,
    whose descriptor a new connection may then take, leaves the read's wait
    on the socket it began on, which the watch can always shut down."""

    def __init__(self, raw: Any, at: float) -> None:
        import os

        self.fired = False
        self.armed = True
        self._raw = raw
        self._lock = threading.Lock()
        self.socket = os.dup(raw.pgconn.socket)
        _watch.add(self, at)

    def closed_under(self) -> bool:
        """Whether another thread has closed the connection under the read."""
        return self.armed and self._raw.closed

    def _shutdown(self) -> bool:
        import socket

        try:
            # shutting down a duplicate shuts down the connection's socket
            # itself; the read's wait on it ends with the connection lost
            s = socket.socket(fileno=self.socket)
            try:
                s.shutdown(socket.SHUT_RDWR)
            finally:
                s.detach()
            return True
        except OSError:
            return False  # a socket already gone: nothing to end

    def wake(self) -> None:
        """End the read's wait on the connection another thread closed."""
        with self._lock:
            if self.armed:
                self._shutdown()

    def cut(self) -> None:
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
            self.fired = self._shutdown()

    def disarm(self) -> None:
        import os

        _watch.drop(self)
        with self._lock:
            if self.armed:
                self.armed = False
                os.close(self.socket)


def _watch_closing(raw: Any, cut_off: _CutOff) -> None:
    """Make the driver's waits on raw, for the read, wait on the socket the
    read began on (the cut-off's duplicate of it): a connection another
    thread closes under the read is seen by the watch, which shuts that
    socket down, and the wait ends with the driver's "the connection is
    closed", whatever the closed descriptor then is. The driver's own wait
    of its generators is used, its steps in C. The read takes the wait back
    off once it is over (the attribute shadows the driver's method)."""
    from psycopg import waiting

    def wait(gen: Any, interval: float = 0.1, timeout: float | None = None) -> Any:
        try:
            return waiting.wait(gen, cut_off.socket, interval=interval, timeout=timeout)
        except KeyboardInterrupt:
            # as the driver does, the server's query cancelled first
            with contextlib.suppress(Exception):
                raw.cancel()
            raise

    raw.wait = wait


def fetch(engine: Any, compiled: Any, bound: dict[str, Any], refs: dict[str, Any],
          limit: float) -> list[dict[str, Any]]:
    """The rows of one query (compiled for psycopg, with its parameters'
    values bound) read through one connection of the engine as the
    module's overview says, stopped after limit seconds. A read whose
    connection a hot standby ended (a conflict with the recovery it
    replays) is read again on another, within the limit."""
    import sqlalchemy as sa

    judged = _judged_of(engine)
    read = _Read(judged, compiled.string, bound, refs, limit)
    if not _shared_pool(engine):
        return _fetch(engine, read)
    # On a pool of one connection that every thread shares, one read at a
    # time (its statements span several round trips on it), waited for
    # within the time limit; and so on a pool that closes other threads'
    # connections, in use or not, once it holds more than its size, so that
    # no read's checkout closes another's connection under it.
    if not judged.serial.acquire(timeout=max(0.0, read.deadline - time.monotonic())):
        raise ValueError(_TOO_LONG.format(seconds=limit))
    try:
        return _fetch(engine, read)
    finally:
        judged.serial.release()


def _fetch(engine: Any, read: _Read) -> list[dict[str, Any]]:
    """The read, on a connection of the engine (another where a standby
    ended its session for the recovery it replays)."""
    import sqlalchemy as sa

    while True:
        conn = _connection(engine, read)
        if conn is None:
            continue
        with conn:
            raw = conn.connection.dbapi_connection
            try:
                return read.run(raw)
            except _Reconnect:
                pass
            except _Lost as lost:
                conn.invalidate()
                if not _recovered_since(engine, read) or not read.wait():
                    raise sa.exc.DBAPIError.instance(read.sql, read.bound, lost.error, Exception) from None
            finally:
                if read.dropped or raw.closed or raw.broken:
                    # cut off past its limit or lost: dropped from the
                    # pool, not reset there
                    conn.invalidate()


def _shared_pool(engine: Any) -> bool:
    """Whether the engine's pool hands every thread one connection, or
    closes other threads' connections at a checkout (SQLAlchemy's
    SingletonThreadPool with more threads than its size)."""
    from sqlalchemy.pool import SingletonThreadPool, StaticPool

    return isinstance(engine.pool, (StaticPool, SingletonThreadPool))


def _connection(engine: Any, read: _Read) -> Any:
    """A connection of the engine for the read, waited for within its time
    limit (a free one of the pool, or a new one the server accepts); None
    where a standby ended the session as it started, to be asked again."""
    import sqlalchemy as sa

    _waiting.deadline = read.deadline
    try:
        return engine.connect()
    except sa.exc.TimeoutError:
        raise ValueError(_TOO_LONG.format(seconds=read.limit)) from None
    except sa.exc.OperationalError as e:
        if time.monotonic() >= read.deadline - 0.05:
            raise ValueError(_TOO_LONG.format(seconds=read.limit)) from None
        # a session a standby ended as it started
        if _RECOVERY not in str(e) or not read.wait():
            raise
        return None
    finally:
        _waiting.deadline = None


def _recovered_since(engine: Any, read: _Read) -> bool:
    """Whether the standby's recovery has ended sessions or statements of
    the database since the read began, asked on another connection of the
    engine: again and again for up to _LOST_WAIT seconds (within the read's
    time limit), for a session the recovery ends is counted as it exits,
    after its connection has closed, and an exit may lag behind under
    load."""
    import psycopg
    import sqlalchemy as sa

    if read.conflicts is None:
        return False
    until = min(read.deadline, time.monotonic() + _LOST_WAIT)
    pause = 0.0
    while True:
        time.sleep(pause)
        try:
            with engine.connect() as conn:
                raw = conn.connection.dbapi_connection
                try:
                    now = raw.execute(_CONFLICTS_NOW, prepare=False).fetchone()[0]
                    # ended at once: a transaction left open on a standby
                    # holds a snapshot its recovery may end it for
                    raw.rollback()
                except psycopg.Error:
                    if raw.closed or raw.broken:
                        conn.invalidate()
                    raise
        except (sa.exc.DBAPIError, psycopg.Error) as e:
            if _RECOVERY in str(e):
                return True  # the question itself cancelled or ended for the recovery
            now = None  # a pooled connection found gone: asked on another
        if now is not None and now > read.conflicts:
            return True
        pause = min(max(2 * pause, 0.01), 0.2)
        if time.monotonic() + pause >= until:
            return False


# How long a read whose standby session was lost without the server's word
# looks for the standby's count of recovery conflicts to grow.
_LOST_WAIT = 1.0


# Each transaction of a read: read committed, whatever the session's default
# isolation (a snapshot fixed at the transaction's first statement would not
# see a change that a lock the read then waits for lets commit); settings
# that stop it at the time limit (or at the role's own statement timeout,
# where that is stricter; its lock timeout is left as it is), compile nothing
# (a computation compiled by JIT looks for no cancellation while it
# compiles), read a backslash in a plain string as the judgement did (an
# ordinary character) and plan the cursor for all its rows; then what
# resolves the query's names (role, search path, temporary schema), the
# cluster's snapshot, whether the server is a standby, and which server and
# database the transaction runs on (_IDENTITY).
#
# Like every statement the reader sends of its own, these call the server's
# built-ins only, whatever the database defines and the role's search path:
# functions by their schema and with arguments of exactly their types,
# operators by their schema, literals typed by their type's input function,
# so that no function, operator or cast of the database's own can be chosen
# in their place.
_BEGIN = "BEGIN ISOLATION LEVEL READ COMMITTED, READ ONLY"
# The server incarnation and the database: the postmaster's start (in
# microseconds since the epoch, whatever the session's time zone) and the
# database's name. A snapshot is the cluster's; the same text on another
# server (a standby promoted in its place, a cluster made again by the same
# script) or in another database of the cluster (a pooler's alias moved)
# says nothing of the catalogue a judgement was made on.
_IDENTITY = ("pg_catalog.textcat(pg_catalog.textin(pg_catalog.int8out(pg_catalog.int8(pg_catalog.date_part("
             "'epoch'::text, pg_catalog.pg_postmaster_start_time()) OPERATOR(pg_catalog.*) '1000000'::float8))), "
             "pg_catalog.textcat('/'::text, pg_catalog.textin(pg_catalog.nameout(pg_catalog.current_database()))))")
_SNAPSHOT = "pg_catalog.textin(pg_catalog.pg_snapshot_out(pg_catalog.pg_current_snapshot()))"
_CONFIRMED = "'quorvel.confirmed'::pg_catalog.text"
# What a confirmation prepared for both of a read's confirmations compares
# the snapshot with, and the words it fails with: the first's, then the
# second's.
_AGAINST = "'quorvel.against'::pg_catalog.text"
_WORDS = "'quorvel.stale'::pg_catalog.text"
_STALE = "quorvel: judged under another catalogue"
_PLANNED = "quorvel: planned under another catalogue"
# On a standby, the sessions and statements of the database that the
# recovery it replays has ended or cancelled so far (NULL on a primary).
_CONFLICTS = ("CASE WHEN pg_catalog.pg_is_in_recovery() THEN pg_catalog.pg_stat_get_db_conflict_all("
              "(SELECT d.oid FROM pg_catalog.pg_database d WHERE d.datname OPERATOR(pg_catalog.=) "
              "pg_catalog.current_database())) END")
_CONFLICTS_NOW = _catalogue.builtin(f"SELECT {_CONFLICTS}")
# The role's statement timeout, in milliseconds (0 where none is set), read
# before the transaction sets its own.
_ROLE_TIMEOUT = ("CASE WHEN pg_catalog.current_setting('statement_timeout'::text) OPERATOR(pg_catalog.=) '0'::text "
                 "THEN '0'::float8 ELSE pg_catalog.date_part('epoch'::text, pg_catalog.interval_in(pg_catalog.textout("
                 "pg_catalog.current_setting('statement_timeout'::text)), '0'::oid, '-1'::int4)) "
                 "OPERATOR(pg_catalog.*) '1000'::float8 END")
_START_SQL = ("SELECT pg_catalog.set_config('statement_timeout'::text, CASE WHEN r.ms OPERATOR(pg_catalog.>) '0'::float8 "
          "AND r.ms OPERATOR(pg_catalog.<) %(ms)s::float8 THEN r.setting ELSE %(limit)s::text END, true), "
          "pg_catalog.set_config('jit'::text, 'off'::text, true), "
          "pg_catalog.set_config('standard_conforming_strings'::text, 'on'::text, true), "
          "pg_catalog.set_config('cursor_tuple_fraction'::text, '1'::text, true), "
          "r.ms, "
          "CURRENT_USER, pg_catalog.current_setting('search_path'::text), pg_catalog.pg_my_temp_schema(), "
          f"pg_catalog.set_config({_CONFIRMED}, {_SNAPSHOT}, true), pg_catalog.pg_is_in_recovery(), {{identity}}, "
          "{conflicts}, "
          f"pg_catalog.set_config({_AGAINST}, %(against)s::text, true), "
          f"pg_catalog.set_config({_WORDS}, {_STALE!r}::text, true) "
          f"FROM (SELECT pg_catalog.current_setting('statement_timeout'::text), {_ROLE_TIMEOUT}) AS r (setting, ms)")
# On a primary, and on a server not known to be a standby yet, the count of
# recovery conflicts is not asked for. The read's last round trip asks
# neither it (its confirmation does, where the catalogue lookup it takes is
# undone) nor the server and database (its confirmation compares them on
# the server). The snapshot is kept for the transaction (a setting of the
# reader's own, local to it), for the confirmation once the query is
# planned to compare with.
_START = {(standby, judging): _catalogue.builtin(_START_SQL.format(
    identity=_IDENTITY if judging else "NULL::text",
    conflicts=_CONFLICTS if standby and judging else "NULL::int8"))
    for standby in (False, True) for judging in (False, True)}
# A deadlock detected, and a statement a hot standby cancelled for the
# recovery it replays (in a read-only transaction at read committed, nothing
# else fails to serialize): the read is made again once they are over. (A
# lock not granted within the role's own lock timeout is the role's choice,
# and reported as a plain read reports it.)
_WAITED = frozenset({"40P01", "40001"})
_RECOVERY = "conflict with recovery"


# The read's last round trip, in this order, so that nothing of the query
# reaches the server's parser or planner before the judgement is confirmed
# (the server runs code while it parses and plans: an operator's selectivity
# estimator calls its function on the column's statistics, plan-time
# partition pruning the key's comparison, a literal of a domain its check):
# the confirmation; then the query declared as a cursor (parsed, planned
# once, taking the locks a plain read of it takes, in the server's order,
# and waiting for them as a plain read waits, and started), confirmed again
# and only then fetched; or the caller's EXPLAIN, confirmed once it has
# planned. The read takes no lock of its own. What the server parses, plans
# and starts after a wait for a lock is what was committed meanwhile: the
# confirmation once planned keeps the cursor from producing a row of
# anything of the database's own that changed since the judgement; what the
# server itself does with definitions committed after the first
# confirmation while it parses, plans and starts the query (an estimator,
# plan-time and executor-start pruning, a domain's check on a literal, a
# type modifier input, an aggregate's initial state) is the server's own
# window (see the engine's overview).
_CURSOR = "quorvel_read"
_DECLARE = f"DECLARE {_CURSOR} NO SCROLL CURSOR FOR "
_FETCH = f"FETCH ALL FROM {_CURSOR}"


# A judgement confirmed on the server, ahead of the query in the same
# pipeline: what resolves names is what it was made under, on the same
# server incarnation and database, and the cluster's snapshot is the one
# under which it last stood or the catalogue rows it was made from are as
# they were (the fingerprint, evaluated only where the snapshot has moved).
# Else the statement fails (a value of its own that no integer reads,
# evaluated only then) and the query is not sent to the parser. On a
# standby it gives the count of recovery conflicts so far.
#
# Once the query is declared (parsed, planned and started), and before its
# cursor gives a row, the judgement is confirmed again, by the same
# fingerprint: where no transaction has committed since the transaction
# began (its snapshot then is kept in a setting of the reader's own, local
# to it), the parser and planner read what the first confirmation read;
# else every catalogue row the judgement stands on (names, functions,
# relations, views' queries, policies and the roles they apply to,
# partitions, indexes, types, operators, casts, families) is asked for
# again. So nothing committed between the first confirmation and the plan,
# also while the query waited for a lock another session held (a view's
# new query, a policy, a grant that makes one apply, a partition attached,
# a function's body, which the planner may inline), produces a row.
#
# A confirmation that may read the catalogue's tables runs in a savepoint
# that is rolled back once it has answered: the locks its lookups take on
# the catalogue's tables are let go at once, and the read holds, while its
# query runs, only the locks the server takes for the query.
#
# Where the fingerprint is to be evaluated, the confirmation is prepared
# once in the transaction (its values written into it, so that the server
# plans it once, for both) and run before the query is parsed, against the
# snapshot the judgement last stood under, and once the query is declared,
# against the snapshot as the transaction began (settings of the reader's
# own say which, and the words it fails with); it is deallocated before the
# transaction ends, on every way out, so that nothing of it stays on a
# pooled session. A confirmation that fails writes into the server's log
# its error and its statement, of one line (the prepared one's is its
# EXECUTE), not the lookups.
def _failing(stale: str) -> str:
    """A value of the reader's own that no integer reads: the failure of a
    confirmation, with the words given (SQL giving a text) and the
    snapshot."""
    return (f"pg_catalog.textin(pg_catalog.int4out(pg_catalog.int4in(pg_catalog.textout(pg_catalog.textcat("
            f"pg_catalog.textcat({stale}, ': '::pg_catalog.text), {_SNAPSHOT})))))")


_CONFIRM = _catalogue.builtin("SELECT CASE WHEN CURRENT_USER OPERATOR(pg_catalog.=) %(user)s::name "
            "AND pg_catalog.current_setting('search_path'::text) OPERATOR(pg_catalog.=) %(path)s::text "
            "AND pg_catalog.pg_my_temp_schema() OPERATOR(pg_catalog.=) %(temp)s::oid "
            f"AND {_IDENTITY} OPERATOR(pg_catalog.=) %(identity)s::text "
            f"AND ({_SNAPSHOT} OPERATOR(pg_catalog.=) %(snapshot)s::text{{also}}) "
            f"THEN ''::text ELSE {_failing(repr(_STALE) + '::pg_catalog.text')} END, {{conflicts}}")
_RECONFIRM = _catalogue.builtin(f"SELECT CASE WHEN ({_SNAPSHOT} OPERATOR(pg_catalog.=) "
              f"pg_catalog.current_setting({_CONFIRMED}){{also}}) "
              f"THEN {_SNAPSHOT} ELSE {_failing(repr(_PLANNED) + '::pg_catalog.text')} END")
_CONFIRMING = _catalogue.builtin("SELECT CASE WHEN CURRENT_USER OPERATOR(pg_catalog.=) %(user)s::name "
               "AND pg_catalog.current_setting('search_path'::text) OPERATOR(pg_catalog.=) %(path)s::text "
               "AND pg_catalog.pg_my_temp_schema() OPERATOR(pg_catalog.=) %(temp)s::oid "
               f"AND {_IDENTITY} OPERATOR(pg_catalog.=) %(identity)s::text "
               f"AND ({_SNAPSHOT} OPERATOR(pg_catalog.=) pg_catalog.current_setting({_AGAINST}){{also}}) "
               f"THEN ''::text ELSE {_failing(f'pg_catalog.current_setting({_WORDS})')} END, "
               f"{{conflicts}}, {_SNAPSHOT}{{taken}}")
# (the first confirmation's comparison and words, then the second's)
_AGAINST_JUDGED = _catalogue.builtin(f"SELECT pg_catalog.set_config({_AGAINST}, %(snapshot)s::text, true), "
                                     f"pg_catalog.set_config({_WORDS}, {_STALE!r}::text, true)")
_AGAINST_BEGUN = _catalogue.builtin(f"SELECT pg_catalog.set_config({_AGAINST}, "
                                    f"pg_catalog.current_setting({_CONFIRMED}), true), "
                                    f"pg_catalog.set_config({_WORDS}, {_PLANNED!r}::text, true)")
_PREPARED = _catalogue.builtin("SELECT count(*) FROM pg_prepared_statements s "
                               "WHERE s.name OPERATOR(pg_catalog.=) %(name)s::text")


def _inlined(sql: str, params: Mapping[str, Any]) -> str:
    """A statement of the reader's own with its parameters' values written
    in as string literals (read as the transaction reads them, with
    standard_conforming_strings on: a quote doubled, a backslash itself)."""
    def literal(m: Any) -> str:
        return "'" + str(params[m.group(1)]).replace("'", "''") + "'"

    return _PARAMETER.sub(literal, sql).replace("%%", "%")


_PARAMETER = re.compile(r"%\((\w+)\)s")

# The savepoint a confirmation runs in: rolled back once it has answered,
# and, within the read's last round trip, left for the transaction's end to
# release (a savepoint of the same name made next is found first).
_SAVE = "SAVEPOINT quorvel_confirm"
_UNDO = ("ROLLBACK TO SAVEPOINT quorvel_confirm", "RELEASE SAVEPOINT quorvel_confirm")


def _or_fingerprint(fingerprint: tuple[str, dict[str, Any], str] | None) -> tuple[str, dict[str, Any]]:
    """The operand a confirmation adds to its snapshot's comparison for a
    fingerprint (OR the catalogue rows as they were), and its parameters;
    none for no fingerprint, or one of no rows."""
    if fingerprint is None or not fingerprint[2]:
        return "", {}
    sql, asked, expected = fingerprint
    return f" OR {sql} OPERATOR(pg_catalog.=) %(expected)s::pg_catalog.text", dict(asked, expected=expected)


def _stands(raw: Any, judgement: _Judgement) -> bool:
    """Whether the catalogue rows a judgement was made from are as they
    were (asked in a transaction of its own, which fails in no case): by
    its slices, once taken, else by its fingerprint."""
    assert judgement.fingerprint is not None
    slices = judgement.slices
    sql, asked, expected = slices if slices is not None and slices[2] is not None else judgement.fingerprint
    if not expected:
        return True
    return bool(raw.execute(_STANDS.format(sql=sql), dict(asked, expected=expected), prepare=False).fetchone()[0])


_STANDS = _catalogue.builtin("SELECT {sql} OPERATOR(pg_catalog.=) %(expected)s::text")


class _Stale(Exception):
    """The judgement a read counted on no longer stands: found before the
    query was planned, or (planned) once it was, its transaction then
    holding the locks the server took for the query."""

    def __init__(self, planned: bool = False) -> None:
        super().__init__()
        self.planned = planned


class _Moved(Exception):
    """A round of a judgement ran on a session that resolves names otherwise
    than the one the judgement began on (a transaction pooler hands each
    transaction any of its server sessions): the judgement is made anew."""


class _Lost(Exception):
    """A standby's session lost without the server's reason: made again
    only where the standby's count of recovery conflicts has grown."""

    def __init__(self, error: Exception) -> None:
        super().__init__(str(error))
        self.error = error


class _Reconnect(Exception):
    """A hot standby ended the read's connection (a conflict with the
    recovery it replays), or this process closed it under the read: the
    read is made again on another."""


# The server's identifier length, its encoding and the most bytes a
# character takes in it (in an encoding of one byte a character the server
# folds the letters of a name written without quotes beyond the ASCII ones,
# as its locale says).
_SERVER_NAMES = _catalogue.builtin(
    "SELECT current_setting('max_identifier_length'::text), current_setting('server_encoding'::text), "
    "pg_encoding_max_length(pg_char_to_encoding(name(current_setting('server_encoding'::text))))")
# A name written without quotes as the server folds it (its own reading of
# identifiers), and a name as the server cuts it to its identifier length
# in its encoding (the name type's input cuts as the server cuts
# identifiers, on a character's boundary).
_FOLD = _catalogue.builtin("SELECT x, (parse_ident(x))[1] FROM unnest(%s::text[]) AS x")
_CUT = _catalogue.builtin("SELECT x, name(x)::text FROM unnest(%s::text[]) AS x")
_ASKED_KEPT = 4096


def _asked(raw: Any, kept: dict[str, str], sql: str, names: list[str]) -> dict[str, str]:
    """What the server makes of each name (sql gives each name given and
    what it makes of it), asked of it for the names it was not asked
    before: at most _ASKED_KEPT are kept."""
    missing = [name for name in names if name not in kept]
    if missing:
        if len(kept) + len(missing) > _ASKED_KEPT:
            kept.clear()
        kept.update(raw.execute(sql, (_catalogue.array_text(missing),), prepare=False).fetchall())
    return {name: kept.get(name, name) for name in names}


def _folded(raw: Any, folds: dict[str, str], tokens: list[tuple[str, str]],
            words: list[str]) -> list[tuple[str, str]]:
    """The tokens with the words written without quotes folded as the
    server folds them, asked of it for the words it was not asked before."""
    folded = _asked(raw, folds, _FOLD, words)
    return [(kind, folded.get(value, value)) if kind == "word" else (kind, value) for kind, value in tokens]


def _encoded_names(raw: Any, judged: _Judged, refs: dict[str, Any]) -> dict[str, Any]:
    """The references with each name as this engine's server cuts it to its
    identifier length in its encoding: in UTF-8 (and SQL_ASCII, which
    stores the client's UTF-8 bytes) its first length bytes of UTF-8, in an
    encoding of one byte a character its first length characters, else
    (EUC_JP and its kin) as the server says for a name beyond ASCII that may
    be longer (an ASCII letter is one byte in every server encoding)."""
    length = judged.length
    assert length is not None
    if judged.encoding in ("UTF8", "SQL_ASCII"):
        return refs if refs["longest"] <= length else _server_names(refs, lambda name: _cut(name, length))
    if judged.widest == 1:
        return refs if refs["longest"] <= length else _server_names(refs, lambda name: name[:length])
    extra = judged.widest - 1
    long = [name for name in refs["names"] if len(name) + extra * sum(not c.isascii() for c in name) > length]
    if not long:
        return refs
    cuts = _asked(raw, judged.cuts, _CUT, [name for name in long if not name.isascii()])
    return _server_names(refs, lambda name: cuts.get(name, name[:length]))


# Reads whose text and values come to more than this many characters
# (about: a number counts 8) send their statements one by one (_pipeline).
_LARGE = 32 << 10


def _size(value: Any) -> int:
    """About how many characters a value takes on the wire, counted until
    it passes _LARGE."""
    total = 0
    stack = [value]
    while stack and total <= _LARGE:
        v = stack.pop()
        if isinstance(v, (str, bytes, bytearray, memoryview)):
            total += len(v)
        elif isinstance(v, Mapping):
            stack.extend(v.values())
        elif isinstance(v, (list, tuple)):
            total += len(v)
            stack.extend(v[:_LARGE])
        else:
            total += 8
    return total


class _Read:
    """One read (see the module's overview)."""

    def __init__(self, judged: _Judged, sql: str, bound: dict[str, Any], refs: dict[str, Any],
                 limit: float) -> None:
        self.judged, self.sql, self.bound, self.written = judged, sql, bound, refs
        self.limit = limit
        self.started = time.monotonic()
        self.deadline = self.started + limit
        self.cut_at = self.started + 1.1 * limit + 1.0
        self.lenient = False
        self.large = len(sql) + _size(bound) > _LARGE  # sent without a pipeline
        self.dropped = False  # whether the server ended the read's session
        # a standby's count of recovery conflicts as the read began (at its
        # first transaction, or at the engine's last read before)
        self.conflicts: int | None = judged.conflicts
        self.began = False
        # whether the read's transaction is open, holding the locks the
        # server took for its query (its judgement is made again within it)
        self.holding = False
        self.pause = 0.002
        self.key = ""
        self.refs: dict[str, Any] = {}

    def run(self, raw: Any) -> list[dict[str, Any]]:
        import psycopg
        import sqlalchemy as sa

        self.holding = False
        # The transactions are of the read's own making: the driver's own
        # (which it opens before a statement) would cost a round trip.
        try:
            autocommit = raw.autocommit
            raw.autocommit = True
        except psycopg.Error:
            # a connection this process closed before the read began
            self.dropped = True
            if not self.wait():
                raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
            raise _Reconnect() from None
        try:
            cut_off = _CutOff(raw, self.cut_at)
        except (OSError, psycopg.Error):
            # a connection this process closed before the read began
            _restore(raw, autocommit)
            self.dropped = True
            if not self.wait():
                raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
            raise _Reconnect() from None
        # What the server says as it ends the session while the read waits
        # between round trips comes as a notice (the driver's pipeline loses
        # it where it comes inside one); kept for the read's error.
        ending: list[Any] = []

        def note(diag: Any) -> None:
            # (the diagnostic holds its values for the call only)
            if diag.severity_nonlocalized in ("FATAL", "PANIC"):
                ending.append((diag.sqlstate, diag.message_primary))

        raw.add_notice_handler(note)
        _watch_closing(raw, cut_off)
        try:
            while True:
                try:
                    try:
                        if not self.key:
                            self._names(raw)
                        return self._once(raw)
                    except (psycopg.DataError, RecursionError) as e:
                        # A value the server holds but Python cannot (a date
                        # of year 0 or 10000, infinity, an interval past
                        # timedelta's billion days, a JSON value nested
                        # deeper than Python's parser goes): the server sent
                        # the rows, only their loading failed, so the query
                        # is read again with the values that fail loaded as
                        # the server's text.
                        if self.lenient or isinstance(e, psycopg.DataError) and e.sqlstate is not None:
                            raise
                        self.lenient = True
                        self._end(raw)
                        return self._once(raw)
                except psycopg.Error as e:
                    # a lock waited for ended in a deadlock, or a standby
                    # cancelled the read or ended its session for the
                    # recovery it replays: made again once that is over (on
                    # another connection where the session is gone). A
                    # session ended for another reason (an administrator's
                    # pg_terminate_backend, a server shutting down) or lost
                    # without one ends the read with what the server said.
                    # A connection that this process closed under the read
                    # (a pool that hands out one connection a thread closes
                    # another thread's when it has too many) is no answer of
                    # the server's: the read is made again on another.
                    if cut_off.fired:
                        raise
                    if raw.closed and not raw.broken:
                        self.dropped = True
                        if not self.wait():
                            raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
                        raise _Reconnect() from None
                    ended = raw.closed or raw.broken or _severity(e) in ("FATAL", "PANIC")
                    if ended:
                        self.dropped = True
                        if _severity(e) is None and ending:
                            e = _said(ending[-1])
                    # the standby's word, with its state or in the driver's
                    # message of a session it ended (the server's ending
                    # read as the connection closed)
                    recovery = _RECOVERY in str(e)
                    if ended and not recovery and _severity(e) is None and self.judged.standby \
                            and self.conflicts is not None:
                        # lost without the server's word on a standby: the
                        # standby's own count says whether its recovery
                        # ended sessions meanwhile (asked on another)
                        raise _Lost(e) from None
                    if not recovery and (getattr(e, "sqlstate", None) not in _WAITED or ended):
                        raise e from None
                    if not self.wait():
                        raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
                    if ended:
                        raise _Reconnect() from None
                    self._end(raw)
        except psycopg.Error as e:
            if cut_off.fired:
                raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
            state = getattr(e, "sqlstate", None)
            if state == "42601" and "multiple commands" in str(e):
                raise ValueError(_SEVERAL) from None
            if state == "25006":  # a write refused by the read-only transaction
                raise ValueError(_NOT_A_READ.format(action="change the database")) from None
            if state == "57014" and time.monotonic() >= self.started + 0.9 * self.limit:  # statement_timeout
                raise ValueError(_TOO_LONG.format(seconds=self.limit)) from None
            # the driver's error as SQLAlchemy reports it
            raise sa.exc.DBAPIError.instance(self.sql, self.bound, e, psycopg.Error) from e
        finally:
            raw.__dict__.pop("wait", None)
            cut_off.disarm()
            raw.remove_notice_handler(note)
            if not self.dropped:
                _restore(raw, autocommit)

    def wait(self) -> bool:
        """Wait a little before the read is made again (longer each time,
        up to 50 ms); False where the time limit leaves no time for it."""
        if time.monotonic() + self.pause >= self.deadline:
            return False
        time.sleep(self.pause)
        self.pause = min(2 * self.pause, 0.05)
        return True

    def _names(self, raw: Any) -> None:
        """What the text names as this engine's server reads it (cut to its
        identifier length in its encoding and, in an encoding of one byte a
        character, folded as its locale folds letters), with the types its
        parameters' values are sent as."""
        judged = self.judged
        if judged.length is None:
            length, encoding, widest = raw.execute(_SERVER_NAMES, prepare=False).fetchone()
            judged.encoding, judged.widest = encoding, int(widest)
            judged.length = int(length)
        refs = self.written
        if refs["unfolded"] and judged.widest == 1:
            refs = references(_folded(raw, judged.folds, refs["tokens"], refs["unfolded"]))
        self.key, self.refs = _payload(_encoded_names(raw, judged, refs), parameter_types(raw, self.bound),
                                       parameter_types(raw, self.bound, hedged=False))

    def _left(self, raw: Any) -> int:
        """The milliseconds left of the read's time limit, as its next round
        trip begins (a ValueError where none are); what the server has sent
        meanwhile taken in."""
        _heard(raw)
        left = self.deadline - time.monotonic()
        if left <= 0:
            raise ValueError(_TOO_LONG.format(seconds=self.limit))
        return max(1, round(left * 1000))

    def _begin(self, cur: Any, judging: bool = False, against: str = "") -> None:
        """Queue the start of one of the read's transactions (one of a
        judgement's rounds, or its last round trip); a judgement's round
        in the transaction that holds the query's locks (holding) starts a
        savepoint of its own instead."""
        ms = self._left(cur.connection)
        cur.execute(_SAVE if self.holding else _BEGIN, prepare=False)
        cur.execute(_START[self.judged.standby, judging], {"ms": float(ms), "limit": str(ms), "against": against},
                    prepare=False)

    def _end(self, raw: Any) -> None:
        """End the read's transaction (one that failed included)."""
        _rollback(raw)
        self.holding = False

    def round(self, raw: Any, statements: list[tuple[str, str, dict[str, Any]]]) -> tuple[Any, list[Any]]:
        """One round of a judgement: its statements in a transaction of
        their own, which holds no lock once the round is back (or, where
        the read's transaction holds the locks the server took for its
        query, in a savepoint of that transaction, rolled back at once). The
        session as the transaction began (role, search path, temporary
        schema, the server and database, snapshot, whether the server is a
        standby), and the statements' cursors."""
        with raw.cursor() as start:
            with _pipeline(raw, self.large) as pipe:
                self._begin(start, judging=True)
                queued = _queue(raw, statements)
                for end in _UNDO if self.holding else ("ROLLBACK",):
                    raw.execute(end, prepare=False)
                pipe.sync()
            row = start.fetchone()
        user, path, temp, snapshot, standby, identity, conflicts = row[5:12]
        self._started(standby, conflicts)
        self.judged.on(identity)
        return (user, path, temp, identity), snapshot, queued

    def _started(self, standby: bool, conflicts: int | None) -> None:
        """Note, as a transaction of the read begins, whether the server is
        a standby and, the first time, how many sessions and statements of
        the database its recovery has ended so far."""
        self.judged.standby = bool(standby)
        self.judged.conflicts = conflicts
        if not self.began:
            self.began, self.conflicts = True, conflicts

    def _once(self, raw: Any) -> list[dict[str, Any]]:
        """The read in one round trip where the judgement of the text
        stands (by the snapshot, or where it has moved by the
        fingerprint); else judged anew."""
        session = self.judged.session
        known = self.judged.get((self.key, session)) if session is not None else None
        if known is not None and known.fingerprint is not None and (not known.refused or _stands(raw, known)):
            # by the snapshot alone where the cluster has been calm (no
            # commit seen lately), else by what it stands on at once: a
            # confirmation that fails writes an error into the server's log
            # (a text last refused is confirmed by what it stands on only,
            # once it is seen to stand again, which writes none); always on
            # the session the judgement was made on
            quiet = self.judged.calm() and not known.refused
            try:
                return self._final(raw, known, quiet)
            except _Stale as stale:
                self.judged.moved()
                if not stale.planned:
                    self._end(raw)
                    # the snapshot moved: confirmed by what it stands on
                    # where it is seen to stand (asked first without
                    # failing, so that a changed catalogue costs the log one
                    # failure, not two)
                    if quiet and _stands(raw, known):
                        try:
                            return self._final(raw, known)
                        except _Stale as again:
                            if not again.planned:
                                self._end(raw)
        return self._judged(raw, known)

    def _final(self, raw: Any, judgement: _Judgement, quiet: bool = False) -> list[dict[str, Any]]:
        """The read's last round trip: the judgement confirmed, the query
        declared as a cursor (parsed, planned with the locks the server
        takes for it, and started), the judgement confirmed again, its rows
        fetched (or EXPLAIN), the session's state reset and the rollback.
        Where the second confirmation fails, the transaction is left
        holding the query's locks (_Stale planned, holding): the read is
        judged again within it, on a catalogue those locks keep still."""
        import psycopg

        assert judgement.fingerprint is not None
        session = judgement.session
        params: dict[str, Any] = {"user": session[0], "path": session[1], "temp": session[2],
                                  "identity": session[3], "snapshot": judgement.snapshot}
        # the fingerprint, evaluated only where the snapshot has moved (an
        # OR's second operand, its subqueries run on demand); once planned,
        # confirmed again by the same fingerprint, where the snapshot has
        # moved since the transaction began. Once a confirmation has found
        # the fingerprint standing, the judgement's slices in its place,
        # which the first such confirmation reads beside it.
        slices = judgement.slices
        by_slices = slices is not None and slices[2] is not None and not quiet
        also, asked = _or_fingerprint(None if quiet else (slices[0], slices[1], slices[2]) if by_slices
                                      else judgement.fingerprint)
        taking = bool(also) and slices is not None and not by_slices
        params.update(asked)
        explain = self.refs["explain"]  # EXPLAIN runs nothing, and no cursor takes it
        conflicts = _CONFLICTS if self.judged.standby else "NULL::pg_catalog.int8"
        # confirmations that may read the catalogue's tables run in
        # savepoints (those that compare the snapshot alone read none)
        guard = bool(also) or self.judged.standby
        # the confirmation that may evaluate the fingerprint, prepared once
        prepared = f"quorvel_confirm_{random.getrandbits(32):08x}" if also else ""
        with (raw.cursor() as start, raw.cursor() as cur, raw.cursor() as confirm, raw.cursor() as again,
              raw.cursor() as query):
            if self.lenient:
                for name, loader in _loaders().items():
                    query.adapters.register_loader(name, loader)
            try:
                with _pipeline(raw, self.large) as pipe:
                    begun = not self.holding
                    if begun:
                        self._begin(start, against=judgement.snapshot)
                    else:
                        self._left(raw)
                        if prepared:
                            cur.execute(_AGAINST_JUDGED, {"snapshot": judgement.snapshot}, prepare=False)
                    if prepared:
                        # (prepared in the first confirmation's savepoint,
                        # which lets go of the locks its parsing takes, and
                        # stays until the transaction ends: a failure after
                        # it goes back to it, where the statement can be
                        # deallocated)
                        confirming = _CONFIRMING.format(also=also, conflicts=conflicts,
                                                        taken=f", {slices[0]}" if taking and slices else "")
                        self._guarded(cur, guard, confirm, f"EXECUTE {prepared}", {},
                                      f"PREPARE {prepared} AS " + _inlined(
                                          confirming, {**params, **(slices[1] if taking and slices else {})}))
                        cur.execute(_AGAINST_BEGUN, prepare=False)
                    else:
                        self._guarded(cur, guard, confirm, _CONFIRM.format(also=also, conflicts=conflicts), params)
                    # declared: parsed, planned once (under the locks the
                    # server takes for it) and started; or the caller's
                    # EXPLAIN, planned
                    query.execute(self.sql if explain else _DECLARE + self.sql, self.bound, prepare=False)
                    if prepared:
                        self._guarded(cur, guard, again, f"EXECUTE {prepared}", {})
                        cur.execute(f"DEALLOCATE {prepared}", prepare=False)
                    else:
                        self._guarded(cur, guard, again, _RECONFIRM.format(also=also), asked)
                    pipe.sync()
            except psycopg.errors.InvalidTextRepresentation as e:
                if _PLANNED in str(e) and guard:
                    # what the query's plan read has changed since the
                    # judgement; its locks are kept (the cursor, where it
                    # was declared, is closed)
                    for undo in (*_UNDO, "CLOSE ALL"):
                        raw.execute(undo, prepare=False)
                    if prepared:
                        raw.execute(f"DEALLOCATE {prepared}", prepare=False)
                    self.holding = True
                    raise _Stale(planned=True) from None
                _unprepare(raw, prepared)
                if _STALE in str(e) or _PLANNED in str(e):
                    raise _Stale() from None
                raise
            except psycopg.Error:
                _unprepare(raw, prepared)
                raise
            confirmed = confirm.fetchone()
            self._started(start.fetchone()[9] if begun else self.judged.standby, confirmed[1])
            if taking and slices is not None:
                judgement.slices = (slices[0], slices[1], confirmed[3])
            standing = again.fetchone()[2 if prepared else 0]
            if standing != judgement.snapshot:
                self.judged.moved()
            judgement.snapshot = standing
            # Then the cursor's rows, the session's state reset and the
            # rollback, sent together as one text of the reader's own
            # (nothing of the caller's in it), outside a pipeline: where
            # the server ends the session while the query runs, its reason
            # reaches the reader (the driver loses it inside a pipeline).
            _heard(raw)
            end = f"{_session_reset()}; ROLLBACK"
            if explain:
                rows = self._rows(query)
                raw.execute(end, prepare=False)
                return rows
            query.execute(f"{_FETCH}; {end}", prepare=False)
            return self._rows(query)

    @staticmethod
    def _guarded(cur: Any, guard: bool, confirm: Any, sql: str, params: dict[str, Any], before: str = "") -> None:
        """Queue a confirmation on its cursor (after the statement before,
        if any), where guard says so in a savepoint rolled back once it has
        answered (the locks its lookups take on the catalogue's tables let
        go)."""
        if guard:
            cur.execute(_SAVE, prepare=False)
        if before:
            cur.execute(before, prepare=False)
        confirm.execute(sql, params, prepare=False)
        if guard:
            cur.execute(_UNDO[0], prepare=False)

    def _judged(self, raw: Any, known: _Judgement | None) -> list[dict[str, Any]]:
        """The read judged anew: the catalogue read in rounds, each in a
        transaction of its own that holds no lock while the judgement is
        made (the first fetching what the text's last judgement reached);
        then, where no function reached is refused, the read's last round
        trip. A judgement that no longer stands by then (the catalogue
        changed meanwhile) is made again."""
        want = known.keys if known is not None else _catalogue.Keys()
        while True:
            facts = _catalogue.Facts(fixed=self.judged.fixed)
            session, snapshot, queued = self.round(raw, _catalogue.statements(self.refs, facts, want))
            _absorb(facts, queued)
            try:
                reach = _judge(raw, self, session, facts)
            except _Moved:
                continue
            self.judged.session = session
            verdict = _verdict(reach)
            if verdict:
                # a refusal is never kept (its words name the catalogue as
                # it is); the text's last judgement on this same session
                # that let it read is, to be confirmed again should the
                # catalogue be as it was then (a view's query changed and
                # changed back). A judgement made on another session (a
                # role or search path a pooled session carried) is no
                # witness for this one.
                before = self.judged.get((self.key, session))
                standing = (before if before is not None and before.fingerprint is not None
                            and before.session == session else None)
                self.judged.put((self.key, session), _Judgement(
                    reach.wanted(), standing.fingerprint if standing else None,
                    standing.snapshot if standing else snapshot, session, refused=True))
                raise ValueError(_refusal(raw, verdict))
            judgement = _Judgement(reach.wanted(), _catalogue.fingerprint(facts), snapshot, session,
                                   slices=_catalogue.slices(facts))
            try:
                rows = self._final(raw, judgement)
            except _Stale as stale:
                if not stale.planned:
                    self._end(raw)
                want = judgement.keys
                continue
            self.judged.put((self.key, session), judgement)
            return rows

    @staticmethod
    def _rows(cur: Any) -> list[dict[str, Any]]:
        """The rows of the query the cursor ran, as dicts."""
        if cur.description is None:
            raise ValueError(_NO_ROWS)
        keys = [column.name for column in cur.description]
        return [dict(zip(keys, row)) for row in cur.fetchall()]


def _unprepare(raw: Any, prepared: str) -> None:
    """After a failure in the read's last round trip: the confirmation
    prepared for it deallocated, where it was prepared, before the
    transaction ends (a transaction pooler may hand the session on once it
    has): back to the latest savepoint of the confirmations (the first's,
    before it, stays until the transaction ends), and the statement dropped
    where the session holds it."""
    import psycopg

    if not prepared or raw.closed or raw.broken:
        return
    try:
        raw.execute(_UNDO[0], prepare=False)
        if raw.execute(_PREPARED, {"name": prepared}, prepare=False).fetchone()[0]:
            raw.execute(f"DEALLOCATE {prepared}", prepare=False)
    except psycopg.Error:
        pass  # (the failure came before the savepoint, nothing prepared; or the session is gone)


class _OneByOne:
    """In place of a pipeline: each statement sent on its own (its sync, a
    step of nothing)."""

    def sync(self) -> None:
        pass


@contextlib.contextmanager
def _pipeline(raw: Any, large: bool = False) -> Iterator[Any]:
    """A pipeline on the connection whose statements' first error is raised
    once the pipeline has ended. (The driver raises it at any statement of
    the pipeline's block once the server has sent it; raised through the
    pipeline's end, the driver logs its own failure to end the pipeline
    beside it.) For a large read, none: the driver's pipeline can stop
    sending a statement larger than the socket takes at once and then wait
    for its answer (a list of a million values waited until the time
    limit), so each statement goes on its own round trip."""
    import psycopg

    if large:
        yield _OneByOne()
        return
    error: Exception | None = None
    try:
        with raw.pipeline() as pipe:
            try:
                yield pipe
            except psycopg.Error as e:
                error = e
    except psycopg.Error as e:
        error = error or _server_error(e)
    if error is not None:
        raise error


def _server_error(e: Exception) -> Exception:
    """The server's own error behind a driver's error: where the server
    ended the session as the pipeline ended, the driver's failure to leave
    pipeline mode hides the server's reason (terminated by an administrator,
    or for the recovery a standby replays), which decides what follows."""
    found: BaseException | None = e
    while found is not None:
        if getattr(found, "sqlstate", None):
            return found  # type: ignore[return-value]
        found = found.__cause__ or found.__context__
    return e


def _said(said: tuple[str | None, str | None]) -> Exception:
    """The driver's error of what the server said as it ended a session
    (its state and message)."""
    import psycopg

    state, message = said
    return psycopg.errors.lookup(state or "08006")(message or "the server ended the session")


def _heard(raw: Any) -> None:
    """Take in what the server has sent while the read's session waited for
    its next statement: where the server ended the session, its reason,
    which reaches the read's notice handler (sent as the next statement
    goes out, it would be lost with the connection)."""
    import select

    import psycopg

    try:
        if select.select([raw.fileno()], [], [], 0)[0]:
            raw.pgconn.consume_input()
    except (OSError, ValueError, psycopg.Error):
        pass  # a connection already gone: the next statement says so


def _severity(e: Exception) -> str | None:
    """The severity the server gave an error (FATAL where it ended the
    session), None for one of the driver's own."""
    diag = getattr(e, "diag", None)
    return getattr(diag, "severity_nonlocalized", None) if diag is not None else None


def _rollback(raw: Any) -> None:
    """End the read's transaction, if one is open (or failed)."""
    import psycopg

    if not raw.closed and raw.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
        raw.execute("ROLLBACK", prepare=False)


def _restore(raw: Any, autocommit: bool) -> None:
    """The connection as the pool gave it: no transaction, the session's
    state reset, the driver's own transactions back."""
    import psycopg

    if raw.closed:
        return
    try:
        if raw.info.transaction_status != psycopg.pq.TransactionStatus.IDLE:
            # a read that ended before its reset ran: the reset in a
            # transaction of its own, where a pooler keeps the session
            raw.execute("ROLLBACK", prepare=False)
            with raw.transaction():
                raw.execute(_session_reset(), prepare=False)
        raw.autocommit = autocommit
    except psycopg.Error:
        # A connection that cannot run it has lost its session, and its
        # state with it; the read's own error goes on.
        pass


def _loaders() -> dict[str, type]:
    """The loaders that give the server's text for a value Python cannot
    hold."""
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
    return _lenient_loaders
