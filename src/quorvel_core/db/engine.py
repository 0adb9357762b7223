"""The database layer: read-only, parameterised queries on SQLAlchemy Core.

``connect(url)`` opens an engine: the standard library's SQLite by default
(in memory, or a file), PostgreSQL through psycopg 3 with a
``postgresql+psycopg://`` URL. ``fetch_all(engine, sql, params)`` runs one
query with its ``:name`` parameters bound by the driver, never formatted
into the SQL text, inside a read-only transaction that is rolled back
afterwards, and returns the rows as dicts.

It only reads. Before anything is sent, the text is read as the server will
read it (comments, quoted names, string literals with their escapes and
dollar quotes): it must hold exactly one statement, and that statement must
be a query (SELECT, WITH ... SELECT, VALUES, TABLE; on SQLite also a PRAGMA
that reads and EXPLAIN). Everything else is refused before the server sees
it, with the reason: several statements, a statement of another kind (COPY,
CHECKPOINT, SET, DISCARD, a transaction command, ...), a WITH whose parts
change rows, SELECT ... INTO, SELECT ... FOR UPDATE or FOR SHARE, and on
PostgreSQL a call of a server function known to act outside the transaction
or on the server's files (signalling or ending sessions, advisory locks,
reloading the configuration, reading, listing, describing or writing server
files, large objects, changing settings, running a query given as text),
whether its name is written plainly, quoted, in any case or with its schema.
A name written with Unicode escapes (U&"...") is refused, whatever it
names, and so is an escape string (E'...') followed by another string, which
the server may read as more of it.

On PostgreSQL what the query calls is then judged by the server's own
catalogue, in the read's transaction and before the query runs: every
function and operator the text names, resolved as the server resolves them
(search path, schema, case, the overloads whose number of arguments fits),
and every function it reaches without naming it (through the views it
reads, view within view, the tables' row security policies and the
relations these read, the tables that inherit from those it reads, the
wrapper of a foreign table, the default arguments of every function it
reaches, aggregates' steps, the commutators and negators the planner may
put in place of an operator, and the database's own casts, types, domains,
operators and operator families). A function the catalogue marks VOLATILE
is refused, apart from a few that only read and leave nothing behind
(random(), clock_timestamp(), timeofday(), gen_random_uuid(), pg_sleep()),
and so is one that runs a query given as text or one the check cannot see
(ts_rewrite(tsquery, text), ts_stat, query_to_xml, table_to_xml, and the
extensions' crosstab, connectby and xpath_table), one that reads or
describes the data directory (pg_tablespace_location, pg_relation_filepath)
or one that takes a transaction id (txid_current), known by its entry point
in the server or in the extension's library, so by any name. A foreign
table is read through its wrapper, which the catalogue marks VOLATILE in
the wrappers shipped with the server (a file wrapper may run a program, a
PostgreSQL wrapper keeps a connection to another server open on the
session): reading one is refused. Plain reads, joins, aggregates, window
functions and the usual text, date and number functions run as before.

On SQLite an authorizer lets the statement only read (no ATTACH or DETACH,
no PRAGMA that sets a value or acts, no transaction command) and call no
function whose effect outlives it (fts3_tokenizer, which registers a
tokenizer on the connection or gives its address, load_extension, fts5(),
and whatever else the library marks for direct use only), so that nothing
it does outlives the call on a connection that others use next.

Each read runs within a time limit, ``STATEMENT_TIMEOUT`` seconds
(PostgreSQL's ``statement_timeout`` for the transaction; on SQLite a
progress handler, which also answers Ctrl-C and leaves the database as it
was). SQLite consults the handler between the steps of its program, and one
call of a function is one step: a function given texts of millions of
characters (instr, replace, REGEXP with a pattern that backtracks) runs to
its end before the read stops. On PostgreSQL a computation that does not
look for the server's cancellation (the XML library's, say) runs on past
``statement_timeout``: the engine stops waiting for it a second and a tenth
of the limit after the limit, and drops the connection (the server ends
that session when the computation returns). On PostgreSQL the session's
advisory locks are released and its random generator reseeded before the
connection goes back to the pool, in case a function of the database's own
did more than its catalogue entry says.

What a function of the database's own does inside its body is governed by
its catalogue entry and by the privileges of the role the engine connects
as. Connect the reader with a role that can only read the tables it needs
(for example a role with SELECT on them and membership in
``pg_read_all_data``, not a superuser); then no statement it sends can
change anything.

Every engine that ``connect`` returns may be shared between threads. File
SQLite and PostgreSQL engines give each caller a connection of its own from
their pool. An in-memory SQLite database lives in one connection, so its
engine hands that connection to one caller at a time: a reader holds it for
the whole read (the read-only switch, the query and the rollback) and a
writer for its whole transaction, and the others wait their turn. A thread
that asks for the connection while it still holds it (an engine connection
or transaction left open around a read) is refused with ``RuntimeError``,
where waiting would never end.

SQLAlchemy is imported at the first call, so importing a reader that binds
``fetch_all`` stays cheap.

Routine Listings
----------------
connect
    An engine for an SQLAlchemy URL (in-memory SQLite by default).
fetch_all
    One read-only, parameterised query; its rows as dicts.
STATEMENT_TIMEOUT
    The time limit of one read, in seconds.

Examples
--------
>>> from quorvel_core.db.engine import connect, fetch_all
>>> engine = connect()
>>> fetch_all(engine, "SELECT :a + 1 AS answer", {"a": 41})
[{'answer': 42}]
>>> engine.dispose()  # closes the database's connections
"""
from __future__ import annotations

import functools
import json
import random
import re
import threading
import time
from collections.abc import Mapping
from typing import Any

__all__ = ["connect", "fetch_all", "STATEMENT_TIMEOUT"]

#: The time limit of one read, in seconds: the server (PostgreSQL) or the
#: progress handler (SQLite) stops a read that runs longer.
STATEMENT_TIMEOUT = 30.0

_IN_USE = ("The in-memory database's connection is already in use by this thread (a connection or "
           "transaction of the engine is still open); close it before using the engine again.")

_SEVERAL = "fetch_all runs one statement; the text holds more than one."
_NOT_A_READ = "fetch_all only reads; the statement would {action}."
_NOT_A_QUERY = "fetch_all only reads: it runs one query ({kinds}); the statement begins with {word}."
_KINDS = {True: "SELECT, WITH ... SELECT, VALUES or TABLE", False: "SELECT, WITH ... SELECT, VALUES, PRAGMA or EXPLAIN"}
_NO_ROWS = "fetch_all runs a query; the statement returns no rows."
_EMPTY = "fetch_all runs a query; the text holds no statement."
_OPEN = "fetch_all cannot read the statement: {what} is left open at its end."
_ESCAPED_NAME = ("fetch_all does not read a name written with Unicode escapes (U&\"...\"): what it names cannot "
                 "be checked; write the name's own characters between double quotes.")
_CONTINUED = ("fetch_all cannot read the statement: an escape string (E'...') is followed by another string, "
              "which the server may read as more of it; write it as one string.")
_TOO_LONG = "fetch_all stopped the read after {seconds} s, the time limit of one read (STATEMENT_TIMEOUT)."

_serial_pool_class = None


def _serial_pool() -> type:
    """The pool class of in-memory SQLite engines (made at the first call,
    once SQLAlchemy is imported)."""
    global _serial_pool_class
    if _serial_pool_class is None:
        from sqlalchemy.pool import StaticPool

        class SerialStaticPool(StaticPool):
            """One connection, checked out by one caller at a time.

            A checkout takes the pool's lock and the checkin releases it, so
            a caller's statements, its transaction and its rollback run
            without another thread's statements between them.
            """

            def __init__(self, *args: Any, **kwargs: Any) -> None:
                super().__init__(*args, **kwargs)
                self._turn = threading.Lock()
                self._holder: int | None = None

            def _do_get(self) -> Any:
                me = threading.get_ident()
                if self._holder == me:
                    raise RuntimeError(_IN_USE)
                self._turn.acquire()
                try:
                    record = super()._do_get()
                except BaseException:
                    self._turn.release()
                    raise
                self._holder = me
                return record

            def _do_return_conn(self, record: Any) -> None:
                # A connection may be given back by another thread (a
                # garbage-collected one); the lock allows that.
                self._holder = None
                self._turn.release()

            def status(self) -> str:
                return "SerialStaticPool"

        _serial_pool_class = SerialStaticPool
    return _serial_pool_class


def _in_memory(url: Any) -> bool:
    """Whether an SQLite URL names an in-memory database."""
    database = url.database
    return (database in (None, "", ":memory:") or str(database).startswith("file::memory:")
            or url.query.get("mode") == "memory")


def connect(url: str = "sqlite:///:memory:") -> Any:
    """Open a database engine that may be shared between threads.

    Parameters
    ----------
    url : str
        An SQLAlchemy database URL. ``sqlite:///:memory:`` (the default) is an
        in-memory SQLite database: one connection, which the engine's callers
        use one at a time; ``sqlite:///path/to/file.db`` a file;
        ``postgresql+psycopg://user@host/db`` (or
        ``...@/db?host=/socket/dir&port=5432``) a PostgreSQL server.

    Returns
    -------
    sqlalchemy.engine.Engine
        The engine; pass it to ``fetch_all``.

    Notes
    -----
    On an in-memory database a thread that holds the engine's connection (an
    open ``engine.connect()`` or ``engine.begin()`` block) and asks for it
    again, for example by calling ``fetch_all`` inside that block, gets
    ``RuntimeError`` instead of waiting for itself.
    """
    import sqlalchemy as sa

    parsed = sa.engine.make_url(url)
    options: dict[str, Any] = {}
    if parsed.get_backend_name() == "sqlite" and _in_memory(parsed):
        # One connection for the whole engine, so that every caller sees the
        # same in-memory database, handed to one caller at a time.
        options = {"poolclass": _serial_pool(), "connect_args": {"check_same_thread": False}}
    return sa.create_engine(parsed, **options)


def fetch_all(engine: Any, sql: str, params: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Run one read-only query and return all its rows in order.

    Parameters
    ----------
    engine : sqlalchemy.engine.Engine
        An engine from ``connect``.
    sql : str
        One SQL query; named parameters are written ``:name``.
    params : mapping
        The value of each parameter, by name without the colon. Values are
        bound by the database driver, never written into the statement.

    Returns
    -------
    list of dict
        One dict per row, column name to value, in the query's order. On
        PostgreSQL a date, time, date-time or interval that Python cannot
        hold (infinity, a year before 1 or after 9999, the time 24:00:00, an
        interval of a billion days or more), and a JSON value nested deeper
        than Python's parser goes, come back as the server's text.

    Raises
    ------
    ValueError
        Before anything is sent: when the text holds no statement or more
        than one, a string, quoted name or comment left open, or a statement
        that is not a query (SELECT, WITH ... SELECT, VALUES, TABLE; on
        SQLite also PRAGMA and EXPLAIN): COPY, CHECKPOINT, SET, DISCARD, a
        transaction command and the like, a WITH whose parts insert, update,
        delete or merge, SELECT ... INTO, SELECT ... FOR UPDATE or FOR
        SHARE, and on PostgreSQL a call of a server function known to act
        outside the transaction or on the server's files (pg_terminate_backend,
        pg_cancel_backend, the advisory locks, pg_reload_conf, pg_read_file,
        pg_ls_dir, pg_stat_file, lo_import, lo_export, set_config, nextval,
        query_to_xml, ...), quoted or schema-qualified names included; a name
        written with Unicode escapes (U&"..."), whatever it names; an escape
        string (E'...') followed by another string. Then, on PostgreSQL, a
        query that would call, named or not, a function the server's
        catalogue marks VOLATILE (setseed, pg_nextoid, pg_export_snapshot,
        brin_summarize_new_values, gin_clean_pending_list, the pg_control_*
        functions, a function of the database's own declared so, a foreign
        table's wrapper, ...; not random, clock_timestamp, timeofday,
        gen_random_uuid or pg_sleep), or one that runs a query given as text
        or unseen (ts_rewrite(tsquery, text), ts_stat, table_to_xml,
        crosstab, ...), reads or describes the data directory
        (pg_tablespace_location, pg_relation_filepath) or takes a
        transaction id (txid_current). On SQLite, a statement that does more
        than read: ATTACH, DETACH, a PRAGMA that sets a value or acts
        (incremental_vacuum, optimize, wal_checkpoint, shrink_memory), a call
        of fts3_tokenizer, load_extension or fts5. A statement that returns
        no rows. A read that runs longer than ``STATEMENT_TIMEOUT`` seconds
        (on PostgreSQL, a read the server does not stop at the limit is given
        up a second and a tenth of the limit later, its connection dropped).
    TypeError
        When sql is not a str or params not a mapping.
    RuntimeError
        On an in-memory SQLite engine, when the calling thread still holds
        the engine's connection.
    KeyboardInterrupt
        Ctrl-C during a read on SQLite stops it within a fraction of a second
        (at the end of the step of SQLite's program that runs), and leaves
        the database, an in-memory one included, as it was.

    Notes
    -----
    The statement runs in a read-only transaction that is rolled back
    afterwards: SQLite's ``query_only`` setting plus an authorizer that lets
    the statement only read, PostgreSQL's ``SET TRANSACTION READ ONLY`` with
    the statement sent as a prepared statement, which the server parses as
    exactly one command, after a look-up in the server's catalogue of what
    it calls (one more round trip, planned once per connection). On
    PostgreSQL the session's advisory locks are released and its random
    generator reseeded before the connection goes back to the pool.

    What a function of the database's own does inside its body is governed
    by its catalogue entry and the privileges of the role the engine
    connects as. Connect with a role that may only read the tables the
    reader needs, never a superuser.
    """
    import sqlalchemy as sa

    if not isinstance(sql, str):
        raise TypeError(f"sql must be a str (one SQL query), not {type(sql).__name__}")
    if not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping of parameter names to values, not {type(params).__name__}")
    dialect, references = engine.dialect.name, ""
    if dialect in ("sqlite", "postgresql"):
        refused, references = _reading(sql, dialect == "postgresql")
        if refused:
            raise ValueError(refused)
    statement = sa.text(sql)
    values = dict(params)
    # The connection is this caller's until the block ends: on an in-memory
    # database no other thread's statement runs between the read-only switch
    # and its reset.
    with engine.connect() as conn:
        if conn.dialect.name == "sqlite":
            return _fetch_sqlite(conn, statement, values)
        if conn.dialect.name == "postgresql":
            return _fetch_postgresql(conn, statement, values, references)
        try:
            return _rows(conn.execute(statement, values))
        finally:
            conn.rollback()


def _rows(result: Any) -> list[dict[str, Any]]:
    if not result.returns_rows:
        raise ValueError(_NO_ROWS)
    keys = list(result.keys())
    return [dict(zip(keys, row)) for row in result.fetchall()]


# ---- the statement as the server reads it ----
#
# The text is split into tokens as the server's own lexer splits it, so
# that a word hidden in a comment, a string or a quoted name is never taken
# for a keyword, and none the server sees is missed: comments ("--" to the
# end of the line, "/* */", nested on PostgreSQL), strings ('' doubled; on
# PostgreSQL E'' with backslash escapes and $tag$ dollar quotes; the
# transaction runs with standard_conforming_strings on, so that a backslash
# in a plain string is an ordinary character), quoted names ("", and on
# SQLite [] and ``). Only ASCII blanks separate tokens: both servers take
# every other character for part of a name. Two spellings are refused rather
# than read, because what the server makes of them is not in their tokens: a
# U&"" name, whose escapes the server decodes before it looks the name up,
# and an E'' string followed by another string, which the server reads as
# more of the E'' string when a line break comes between them.

class _Open(Exception):
    """A string, quoted name or comment left open at the end of the text."""


class _Unreadable(Exception):
    """A text the checks refuse to read, with the reason as its message."""


_BLANKS = frozenset(" \t\n\r\f\v")
_SINGLE = frozenset("(),;.")


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_OPERATOR_CHARS = frozenset("+-*/<>=~!@#%^&|`?")


def _operator_end(text: str, i: int) -> int:
    """The end of the operator that starts at i, cut as PostgreSQL's lexer
    cuts it: the longest run of operator characters that holds no comment
    start, without trailing + and - unless it holds one of ~!@#%^&|`?."""
    j, n = i, len(text)
    while j < n and text[j] in _OPERATOR_CHARS and not text.startswith(("--", "/*"), j):
        j += 1
    if j - i > 1 and not any(c in "~!@#%^&|`?" for c in text[i:j]):
        while j - i > 1 and text[j - 1] in "+-":
            j -= 1
    return j


def _is_name_start(c: str) -> bool:
    return c.isascii() and (c.isalpha() or c == "_") or not c.isascii()


def _name_end(text: str, i: int) -> int:
    """The end of a name or keyword that starts at i (letters, digits, "_",
    "$" and every non-ASCII character)."""
    n = len(text)
    while i < n:
        c = text[i]
        if c.isascii() and not (c.isalnum() or c == "_" or c == "$"):
            break
        i += 1
    return i


def _quoted_end(text: str, i: int, close: str, doubled: bool, backslash: bool = False) -> int:
    """The index after the closing character of a string or quoted name
    whose text starts at i."""
    n = len(text)
    while i < n:
        c = text[i]
        if backslash and c == "\\":
            i += 2
            continue
        if c == close:
            if doubled and i + 1 < n and text[i + 1] == close:
                i += 2
                continue
            return i + 1
        i += 1
    raise _Open("a string or quoted name")


def _comment_end(text: str, i: int, nested: bool) -> int:
    """The index after a block comment whose "/*" is at i."""
    depth, i, n = 1, i + 2, len(text)
    while i < n:
        if nested and text.startswith("/*", i):
            depth, i = depth + 1, i + 2
        elif text.startswith("*/", i):
            depth, i = depth - 1, i + 2
            if depth == 0:
                return i
        else:
            i += 1
    if nested:
        raise _Open("a comment")
    return n  # SQLite ends an open comment with the text


def _blanks_end(text: str, i: int) -> int:
    """The index after the blanks and comments that start at i."""
    n = len(text)
    while i < n:
        if text[i] in _BLANKS:
            i += 1
        elif text.startswith("--", i):
            while i < n and text[i] not in "\n\r":
                i += 1
        elif text.startswith("/*", i):
            i = _comment_end(text, i, nested=True)
        else:
            break
    return i


def _dollar_tag(text: str, i: int) -> str | None:
    """The dollar-quote delimiter ($$ or $tag$) that starts at i, if any."""
    j = i + 1
    if j < len(text) and text[j] != "$":
        if not _is_name_start(text[j]):
            return None
        j += 1
        while j < len(text) and (not text[j].isascii() or text[j].isalnum() or text[j] == "_"):
            j += 1
    if j < len(text) and text[j] == "$":
        return text[i:j + 1]
    return None


def _tokens(text: str, postgres: bool) -> list[tuple[str, str]]:
    """The tokens of a text: ("word", keyword or name with its ASCII letters
    in lower case, as both servers fold them), ("name", quoted name as
    written), ("string", ""), ("punct", one of "(),;."), ("op", an operator
    as PostgreSQL's lexer cuts it), ("other", one character or "0" for a
    number); blanks and comments dropped. Raises _Open for a string, quoted
    name or comment left open, _Unreadable for a text the checks refuse to
    read."""
    out: list[tuple[str, str]] = []
    i, n = 0, len(text)
    string = ("string", "")
    while i < n:
        c = text[i]
        if c in _BLANKS:
            i += 1
        elif text.startswith("--", i):
            ends = "\n\r" if postgres else "\n"
            while i < n and text[i] not in ends:
                i += 1
        elif text.startswith("/*", i):
            i = _comment_end(text, i, nested=postgres)
        elif c == "'":
            i = _quoted_end(text, i + 1, "'", doubled=True)
            out.append(string)
        elif c == '"':
            j = _quoted_end(text, i + 1, '"', doubled=True)
            out.append(("name", text[i + 1:j - 1].replace('""', '"')))
            i = j
        elif not postgres and c in "[`":
            close = "]" if c == "[" else "`"
            j = _quoted_end(text, i + 1, close, doubled=close == "`")
            out.append(("name", text[i + 1:j - 1]))
            i = j
        elif postgres and c == "$" and (tag := _dollar_tag(text, i)):
            j = text.find(tag, i + len(tag))
            if j < 0:
                raise _Open("a dollar-quoted string")
            out.append(string)
            i = j + len(tag)
        elif _is_name_start(c):
            j = _name_end(text, i)
            word = text[i:j].translate(_ASCII_LOWER)
            if j < n and text[j] == "'" and word in ("e", "b", "x", "n"):
                # a prefixed string: E'' reads backslash escapes (PostgreSQL)
                escapes = postgres and word == "e"
                i = _quoted_end(text, j + 1, "'", doubled=True, backslash=escapes)
                if escapes and text.startswith("'", _blanks_end(text, i)):
                    # PostgreSQL reads a string that follows on another line
                    # as more of the same E'' string, backslash escapes
                    # included (a quote after a backslash does not end it)
                    raise _Unreadable(_CONTINUED)
                out.append(string)
            elif postgres and word == "u" and text.startswith("&'", j):
                # A U&'' string is read like a plain one: its escapes (and a
                # UESCAPE clause after it) change its characters, never where
                # it ends, and a string names no function that runs.
                i = _quoted_end(text, j + 2, "'", doubled=True)
                out.append(string)
            elif postgres and word == "u" and text.startswith('&"', j):
                # The server decodes the name's escapes before it looks the
                # function, table or column up: what it names cannot be
                # checked from the text.
                raise _Unreadable(_ESCAPED_NAME)
            else:
                out.append(("word", word))
                i = j
        elif c in _SINGLE:
            out.append(("punct", c))
            i += 1
        elif c in _OPERATOR_CHARS:
            j = _operator_end(text, i)
            out.append(("op", text[i:j]))
            i = j
        elif c.isdigit():
            while i < n and text[i].isdigit():
                i += 1
            out.append(("other", "0"))
        else:
            out.append(("other", c))
            i += 1
    return out


def _sent_text(sql: str, postgres: bool) -> str:
    """The text the server receives: SQLAlchemy's ":name" parameters as the
    driver's placeholders ($n for psycopg, ? for SQLite) and its "\\:"
    escapes undone, found as SQLAlchemy finds them (it reads neither strings
    nor comments, so a placeholder may land inside either)."""
    from sqlalchemy.sql.compiler import BIND_PARAMS, BIND_PARAMS_ESC

    placeholder = "$1" if postgres else "?"
    return BIND_PARAMS_ESC.sub(lambda m: m.group(1), BIND_PARAMS.sub(placeholder, sql))


# The statements that read, by their first word.
_QUERIES = frozenset({"select", "with", "values", "table"})
_SQLITE_QUERIES = frozenset({"select", "with", "values", "pragma", "explain"})

# Words that make any statement a change, wherever they stand (a WITH whose
# parts change rows, a REPLACE, an UPSERT's DO UPDATE).
_CHANGES = frozenset({"insert", "update", "delete", "merge"})

# What a statement that is no query would do, by its first word.
_ACTIONS = {
    **dict.fromkeys(("insert", "update", "delete", "merge", "replace", "truncate", "upsert"),
                    "change the database"),
    **dict.fromkeys(("create", "alter", "drop", "comment", "security", "reassign", "import"),
                    "change the database's schema"),
    **dict.fromkeys(("begin", "start", "commit", "end", "rollback", "abort"), "begin or end a transaction"),
    **dict.fromkeys(("savepoint", "release"), "open or close a savepoint"),
    **dict.fromkeys(("grant", "revoke"), "change privileges"),
    **dict.fromkeys(("set", "reset"), "change a setting of the session"),
    **dict.fromkeys(("declare", "fetch", "move", "close"), "open or move a cursor"),
    **dict.fromkeys(("prepare", "execute", "deallocate"), "prepare or run a prepared statement or transaction"),
    **dict.fromkeys(("listen", "unlisten", "notify"), "listen for or send notifications"),
    **dict.fromkeys(("reindex", "cluster", "refresh"), "rebuild indexes, tables or views"),
    **dict.fromkeys(("call", "do"), "run a procedure or a code block"),
    "attach": "attach a database",
    "detach": "detach a database",
    "vacuum": "rebuild the database file or its tables (VACUUM)",
    "analyze": "gather the planner's statistics (ANALYZE)",
    "copy": "copy data to or from a file or a program (COPY)",
    "checkpoint": "write a checkpoint (CHECKPOINT)",
    "discard": "discard the session's state (DISCARD)",
    "lock": "lock a table",
    "load": "load a library into the server (LOAD)",
    "explain": "explain a statement, which EXPLAIN ANALYZE runs",
}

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


def _acting_function(name: str) -> bool:
    return name in _ACTING_FUNCTIONS or name.startswith(_ACTING_PREFIXES)


def _words_follow(tokens: list[tuple[str, str]], at: int, words: tuple[str, ...]) -> bool:
    return all(at + k < len(tokens) and tokens[at + k] == ("word", w) for k, w in enumerate(words))


def _statement_refusal(tokens: list[tuple[str, str]], postgres: bool) -> str | None:
    """Why one statement is not a read, None when it is one."""
    i = 0
    while i < len(tokens) and tokens[i] == ("punct", "("):
        i += 1
    if i == len(tokens):
        return _NOT_A_QUERY.format(kinds=_KINDS[postgres], word="(")
    kind, first = tokens[i]
    if kind == "word" and not postgres and first == "explain":
        j = i + 1
        if _words_follow(tokens, j, ("query", "plan")):
            j += 2
        return _statement_refusal(tokens[j:], postgres)
    if kind != "word" or first not in (_QUERIES if postgres else _SQLITE_QUERIES):
        action = _ACTIONS.get(first) if kind == "word" else None
        if action:
            return _NOT_A_READ.format(action=action)
        word = first.upper() if kind == "word" else "a name, string or symbol"
        return _NOT_A_QUERY.format(kinds=_KINDS[postgres], word=word)
    for k, (kind, value) in enumerate(tokens):
        if kind == "word":
            if value in _CHANGES:
                return _NOT_A_READ.format(action="change the database")
            if value == "into":
                return _NOT_A_READ.format(action="create a table from the query (SELECT ... INTO)")
            if value == "for" and (_words_follow(tokens, k + 1, ("share",))
                                   or _words_follow(tokens, k + 1, ("key", "share"))):
                return _NOT_A_READ.format(action="lock the rows it reads (SELECT ... FOR UPDATE or FOR SHARE)")
        if postgres and kind in ("word", "name") and _acting_function(value.lower()):
            return _NOT_A_READ.format(
                action=f"call {value}(), which acts outside the transaction or on the server's files")
    return None


@functools.lru_cache(maxsize=256)
def _reading(sql: str, postgres: bool) -> tuple[str | None, str]:
    """Why fetch_all refuses a text (None for one query that only reads),
    and on PostgreSQL what the query names, for the server's catalogue to
    judge (JSON; see _references). Kept per text: a reader sends the same
    few texts again and again."""
    try:
        tokens = _tokens(_sent_text(sql, postgres), postgres)
    except _Open as e:
        return _OPEN.format(what=e.args[0]), ""
    except _Unreadable as e:
        return e.args[0], ""
    while tokens and tokens[-1] == ("punct", ";"):
        tokens.pop()
    if not tokens:
        return _EMPTY, ""
    if ("punct", ";") in tokens:
        return _SEVERAL, ""
    refused = _statement_refusal(tokens, postgres)
    if refused or not postgres:
        return refused, ""
    return None, json.dumps(_references(tokens), ensure_ascii=False)


# ---- what a PostgreSQL query calls, judged by the server's catalogue ----
#
# Before the query runs, one catalogue query in the same read-only
# transaction (_CHECK_SQL) looks up every function and operator the text
# names, as the server will resolve them (search path, schema, quoted or
# folded name, the overloads whose number of arguments fits), and what the
# query reaches without naming it: the views it reads, through every view
# they read, the row security policies of the tables and what these read,
# the tables that inherit from them, the wrappers of foreign tables, the
# default arguments of every function reached, aggregates' steps, the
# commutators and negators of operators, and the database's own casts,
# types, domains, operator families and range types. A function may run
# only when the catalogue says it is a read: not VOLATILE (the server's own
# word that it may change something), unless it is one of the few volatile
# ones that read and leave nothing behind (_ALLOWED), and not one of the
# functions whose effect volatility does not tell (_QUERY_RUNNERS,
# _FILE_READERS, _XID_TAKERS). Those lists hold C entry points (_ENTRY) of
# the server or of the extensions shipped with it, not names, so that no
# alias, schema or spelling escapes them.
#
# Objects the server defines when the cluster is made (oid below 16384) are
# fixed: its casts, types, operators and operator families call no function
# the check refuses (the test suite confirms it on the server it runs on),
# so only the database's own are searched for unnamed calls.

# Volatile functions that only read and leave no state: the session's random
# number generator (a read cannot seed it: setseed is volatile, and every
# read reseeds it afterwards), random UUIDs, the wall clock, and a sleep
# (bounded by the read's time limit). PostgreSQL 16 and 17 add the
# random_normal and random(min, max) forms of the same generator.
_ALLOWED = ("drandom", "drandom_normal", "int4random", "int8random", "numeric_random", "gen_random_uuid",
            "clock_timestamp", "timeofday", "pg_sleep")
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

_WHY = {
    "volatile": "which the server marks volatile (it may change the database, the session or the server's files)",
    "query": "which runs a query given as text, or one that the checks cannot see",
    "files": "which reads or describes the server's files",
    "xid": "which takes a transaction id",
}
_UNNAMED = ("fetch_all only reads; on this database a query may call {name} without naming it, through {route}, "
            "{why}.")

# Operators a query uses without writing them: = in IN, IS DISTINCT FROM,
# NULLIF and CASE; the comparisons of BETWEEN; those of LIKE, ILIKE and
# SIMILAR TO.
_IMPLICIT_OPERATORS = ("=", "<>", "<", ">", "<=", ">=", "~~", "~~*", "!~~", "!~~*", "~", "!~")


def _sql_list(items: tuple[str, ...]) -> str:
    return "ARRAY[" + ", ".join(f"'{item}'" for item in items) + "]::text[]"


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


def _references(tokens: list[tuple[str, str]]) -> dict[str, list[Any]]:
    """What a PostgreSQL query names: "calls" for every name followed by "("
    and every name after a "." (a function of one composite argument may be
    called as its column: t.f is f(t)), with the number of arguments (-1 when
    unknown) and whether the number is exact; "operators" (their names); and
    "relations", every other name (the catalogue tells which are views and
    tables). Names as the server folds them; the server cuts them to its
    identifier length."""
    calls: list[dict[str, Any]] = []
    relations: list[dict[str, Any]] = []
    operators = set(_IMPLICIT_OPERATORS)
    counts = _argument_counts(tokens)
    n = len(tokens)
    for k, token in enumerate(tokens):
        if token[0] == "op":
            operators.add(token[1])
            continue
        name = _identifier(token)
        if name is None:
            continue
        after_dot = k >= 1 and tokens[k - 1] == ("punct", ".")
        schema = _identifier(tokens[k - 2]) if after_dot and k >= 2 else None
        if k + 1 < n and tokens[k + 1] == ("punct", "("):
            if token != ("word", "operator"):
                calls.append({"nsp": schema, "name": name, "nargs": counts.get(k + 1, -1), "exact": False})
        else:
            relations.append({"nsp": schema, "name": name})
            if after_dot:
                calls.append({"nsp": None, "name": name, "nargs": 1, "exact": True})
    for i, call in enumerate(calls):
        call["i"] = i
    return {"calls": calls, "operators": sorted(operators), "relations": relations}


_REFUSED = _sql_list(_QUERY_RUNNERS + _FILE_READERS + _XID_TAKERS)
# A function's entry point: the C function of the server itself (language
# internal, 12) by its name, that of a library (language C, 13) as
# "library:function", the library named without its folder and suffix, as
# the server finds it; NULL for a function written in SQL or another
# language.
_ENTRY = (r"CASE p.prolang WHEN 12 THEN p.prosrc "
          r"WHEN 13 THEN regexp_replace(p.probin, '^.*/|\.(so|dylib|dll)$', '', 'g') || ':' || p.prosrc END")
# The check is planned once per connection (its plan does not depend on the
# text it checks) and never compiled: the planner's row estimates for the
# catalogue are rough, and a plan it thinks costly would otherwise be
# compiled to machine code at every read, for far longer than it runs.
_CHECK_SETTINGS = "SET LOCAL jit = off; SET LOCAL plan_cache_mode = force_generic_plan"
# The lateral look-ups of the calls and of the functions found end in
# OFFSET 0, which keeps each a look-up per row (by index) where the planner
# would otherwise scan the whole catalogue; the closure's branches are
# looked up by index as they stand.
_CHECK_SQL = f"""
WITH RECURSIVE
refs AS (SELECT %(refs)s::jsonb AS j),
calls AS (
    SELECT c.* FROM refs, jsonb_to_recordset(refs.j -> 'calls')
        AS c (i int, nsp text, name text, nargs int, exact bool)
),
candidates AS (
    SELECT c.i, c.exact, p.oid, p.fits FROM calls c CROSS JOIN LATERAL (
        SELECT p.oid, c.nargs BETWEEN p.pronargs - p.pronargdefaults AND p.pronargs
                      OR p.provariadic <> 0 AND c.nargs >= p.pronargs - 1 AS fits
        FROM pg_proc p
        WHERE p.proname = c.name::name
          AND p.pronamespace IN (
              SELECT n.oid FROM pg_namespace n
              WHERE CASE WHEN c.nsp IS NULL THEN n.nspname = ANY (current_schemas(true))
                         WHEN c.nsp = 'pg_temp' THEN n.oid = pg_my_temp_schema()
                         ELSE n.nspname = c.nsp::name END)
          AND NOT 'internal'::regtype = ANY (p.proargtypes::regtype[])
        OFFSET 0) AS p
),
named AS (
    SELECT DISTINCT x.oid FROM candidates x
    WHERE x.fits OR NOT x.exact AND NOT EXISTS (SELECT FROM candidates y WHERE y.i = x.i AND y.fits)
),
operators AS (
    SELECT array_agg(value::name) AS names FROM refs, jsonb_array_elements_text(refs.j -> 'operators')
),
-- Everything the query may reach, closed under what leads where: functions
-- called by name (fn), whose default arguments and, for an aggregate,
-- steps run with them; functions that run as they stand (runs: those of
-- operators and foreign tables, an aggregate's steps); relations (rel);
-- operators (op); and texts that call functions and operators by name
-- (body: a view's query, a row security policy, a function's default
-- arguments, a domain's check).
reach (kind, oid, body, route, unnamed) AS (
    SELECT 'fn', oid, NULL::text COLLATE "C", NULL::text COLLATE "C", false FROM named
    UNION
    SELECT 'rel', r.oid, NULL, NULL, false
    FROM refs, jsonb_to_recordset(refs.j -> 'relations') AS x (nsp text, name text),
         to_regclass(CASE WHEN x.nsp IS NULL THEN quote_ident(x.name)
                          ELSE quote_ident(x.nsp) || '.' || quote_ident(x.name) END) AS r (oid)
    WHERE r.oid IS NOT NULL
    UNION
    SELECT 'op', o.oid, NULL, NULL, false FROM operators x, pg_operator o
    WHERE o.oid >= 16384 AND o.oprname = ANY (x.names)
    UNION
    SELECT 'body', NULL, pg_get_constraintdef(c.oid), 'the domain ' || c.contypid::regtype, true
    FROM pg_constraint c WHERE c.contypid >= 16384 AND c.contype = 'c'
    UNION
    SELECT s.* FROM reach n CROSS JOIN LATERAL (
        -- a view's query and the relations it reads (a materialized view is
        -- read as it was stored)
        SELECT 'body', NULL::oid, pg_get_viewdef(c.oid), 'the view ' || c.oid::regclass, n.unnamed
        FROM pg_class c WHERE n.kind = 'rel' AND c.oid = n.oid AND c.relkind = 'v'
        UNION ALL
        SELECT 'rel', d.refobjid, NULL, NULL, n.unnamed FROM pg_class c JOIN pg_rewrite w ON w.ev_class = c.oid
            JOIN pg_depend d ON d.classid = 'pg_rewrite'::regclass AND d.objid = w.oid
                            AND d.refclassid = 'pg_class'::regclass
        WHERE n.kind = 'rel' AND c.oid = n.oid AND c.relkind = 'v'
        UNION ALL
        -- a table's row security policies and the relations they read
        SELECT 'body', NULL, pg_get_expr(p.polqual, p.polrelid),
               'the row security policy ' || quote_ident(p.polname) || ' of ' || p.polrelid::regclass, n.unnamed
        FROM pg_policy p WHERE n.kind = 'rel' AND p.polrelid = n.oid AND p.polqual IS NOT NULL
        UNION ALL
        SELECT 'rel', d.refobjid, NULL, NULL, n.unnamed FROM pg_policy p JOIN pg_depend d
            ON d.classid = 'pg_policy'::regclass AND d.objid = p.oid AND d.refclassid = 'pg_class'::regclass
        WHERE n.kind = 'rel' AND p.polrelid = n.oid
        UNION ALL
        -- the tables that inherit from a table, its partitions among them,
        -- which a read of it reads too
        SELECT 'rel', i.inhrelid, NULL, NULL, n.unnamed FROM pg_inherits i WHERE n.kind = 'rel' AND i.inhparent = n.oid
        UNION ALL
        -- the foreign-data wrapper that a read of a foreign table runs
        SELECT 'runs', w.fdwhandler, NULL, 'the foreign table ' || n.oid::regclass, n.unnamed
        FROM pg_foreign_table t JOIN pg_foreign_server v ON v.oid = t.ftserver
             JOIN pg_foreign_data_wrapper w ON w.oid = v.srvfdw
        WHERE n.kind = 'rel' AND t.ftrelid = n.oid AND w.fdwhandler <> 0
        UNION ALL
        -- the functions a text calls and the operators it uses
        SELECT 'fn', p.oid, NULL, n.route, n.unnamed FROM pg_proc p
        WHERE n.kind = 'body' AND strpos(n.body, quote_ident(p.proname) || '(') > 0
        UNION ALL
        SELECT 'op', o.oid, NULL, NULL, n.unnamed FROM pg_operator o
        WHERE n.kind = 'body' AND o.oid >= 16384 AND strpos(n.body, o.oprname) > 0
        UNION ALL
        -- an operator's functions, and its commutator and negator, which the
        -- planner may put in its place (NOT (a === b) becomes a !== b)
        SELECT 'runs', s.fn, NULL, 'the operator ' || o.oid::regoperator, n.unnamed
        FROM pg_operator o CROSS JOIN LATERAL unnest(ARRAY[o.oprcode, o.oprrest, o.oprjoin]::oid[]) AS s (fn)
        WHERE n.kind = 'op' AND o.oid = n.oid AND s.fn <> 0
        UNION ALL
        SELECT 'op', s.op, NULL, NULL, n.unnamed
        FROM pg_operator o CROSS JOIN LATERAL unnest(ARRAY[o.oprcom, o.oprnegate]::oid[]) AS s (op)
        WHERE n.kind = 'op' AND o.oid = n.oid AND s.op >= 16384
        UNION ALL
        -- a function's default arguments (the server's own are constants)
        SELECT 'body', NULL, pg_get_expr(p.proargdefaults, 0), 'the defaults of ' || p.oid::regprocedure, n.unnamed
        FROM pg_proc p WHERE n.kind = 'fn' AND p.oid = n.oid AND p.oid >= 16384 AND p.proargdefaults IS NOT NULL
        UNION ALL
        -- an aggregate's steps
        SELECT 'runs', s.fn, NULL, coalesce(n.route || ', ', '') || 'the aggregate ' || n.oid::regprocedure, n.unnamed
        FROM pg_proc p JOIN pg_aggregate a ON a.aggfnoid = p.oid
             CROSS JOIN LATERAL unnest(ARRAY[a.aggtransfn, a.aggfinalfn, a.aggcombinefn, a.aggserialfn, a.aggdeserialfn,
                                             a.aggmtransfn, a.aggminvtransfn, a.aggmfinalfn]::oid[]) AS s (fn)
        WHERE n.kind = 'fn' AND p.oid = n.oid AND p.prokind = 'a' AND s.fn <> 0
    ) AS s
),
-- The functions any query may call on this database without naming them:
-- those of its own casts, types, operator families, range types, and the
-- operators its operator families hold (sorting, grouping and joins use
-- them).
everything (fn, route, unnamed) AS (
    SELECT oid, route, unnamed FROM reach WHERE kind IN ('fn', 'runs')
    UNION ALL
    SELECT c.castfunc, 'the cast from ' || c.castsource::regtype || ' to ' || c.casttarget::regtype, true
    FROM pg_cast c WHERE c.oid >= 16384 AND c.castfunc <> 0
    UNION ALL
    SELECT s.fn, 'the type ' || t.oid::regtype, true
    FROM pg_type t CROSS JOIN LATERAL unnest(ARRAY[t.typinput, t.typoutput, t.typreceive, t.typsend, t.typmodin,
                                                   t.typmodout, t.typsubscript]::oid[]) AS s (fn)
    WHERE t.oid >= 16384 AND s.fn >= 16384
    UNION ALL
    SELECT a.amproc, 'the operator family ' || quote_ident(f.opfname), true
    FROM pg_amproc a JOIN pg_opfamily f ON f.oid = a.amprocfamily WHERE a.oid >= 16384
    UNION ALL
    SELECT s.fn, 'the range type ' || r.rngtypid::regtype, true
    FROM pg_range r CROSS JOIN LATERAL unnest(ARRAY[r.rngcanonical, r.rngsubdiff]::oid[]) AS s (fn)
    WHERE r.rngtypid >= 16384 AND s.fn <> 0
    UNION ALL
    SELECT s.fn, 'the operator ' || o.oid::regoperator, true
    FROM pg_operator o CROSS JOIN LATERAL unnest(ARRAY[o.oprcode, o.oprrest, o.oprjoin]::oid[]) AS s (fn)
    WHERE o.oid >= 16384 AND s.fn <> 0 AND EXISTS (SELECT FROM pg_amop m WHERE m.amopopr = o.oid)
)
-- One row: the first function that is no read (none when all are), and the
-- two settings the read's transaction had before the check set them.
SELECT f.*, set_config('jit', %(jit)s, true) AS jit, set_config('plan_cache_mode', %(mode)s, true) AS mode
FROM (SELECT) AS one LEFT JOIN LATERAL (
    SELECT p.oid::regprocedure::text AS name, e.route, e.unnamed,
           CASE WHEN p.entry = ANY ({_sql_list(_QUERY_RUNNERS)}) THEN 'query'
                WHEN p.entry = ANY ({_sql_list(_FILE_READERS)}) THEN 'files'
                WHEN p.entry = ANY ({_sql_list(_XID_TAKERS)}) THEN 'xid'
                ELSE 'volatile' END AS why
    FROM everything e CROSS JOIN LATERAL (
        SELECT p.oid, p.provolatile, {_ENTRY} AS entry FROM pg_proc p WHERE p.oid = e.fn OFFSET 0) AS p
    WHERE p.entry = ANY ({_REFUSED})
       OR p.provolatile = 'v' AND NOT coalesce(p.entry = ANY ({_sql_list(_ALLOWED)}), false)
    ORDER BY e.unnamed, e.route NULLS FIRST, name
    LIMIT 1) AS f ON true
"""


def _catalogue_refusal(conn: Any, references: str, settings: tuple[str, str]) -> str | None:
    """Why the server's catalogue says the query does more than read (see
    _CHECK_SQL), None when every function it may call is a read. The check
    runs under _CHECK_SETTINGS and puts back settings, the jit and
    plan_cache_mode the transaction had before, for the read itself."""
    jit, mode = settings
    name, route, unnamed, why, _, _ = conn.exec_driver_sql(_CHECK_SQL, {"refs": references, "jit": jit,
                                                                        "mode": mode}).one()
    if name is None:
        return None
    if unnamed:
        return _UNNAMED.format(name=name, route=route, why=_WHY[why])
    through = f" through {route}" if route else ""
    return _NOT_A_READ.format(action=f"call {name}{through}, {_WHY[why]}")


# PRAGMAs that take an argument and still only read: the schema and the
# database checks. Any other PRAGMA given a value sets it.
_READING_PRAGMAS = frozenset({
    "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check",
})
# PRAGMAs that act without an argument.
_ACTING_PRAGMAS = frozenset({"incremental_vacuum", "optimize", "shrink_memory", "wal_checkpoint"})
# The schema tables: reading a table-valued pragma function
# (pragma_table_info('t')) asks the authorizer for them as if they were
# updated, though nothing is written (and query_only would refuse a write).
_SCHEMA_TABLES = frozenset({"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"})

# SQLite virtual-machine steps between two calls of the progress handler: a
# few milliseconds of work at most.
_PROGRESS_STEPS = 20000


# SQLite functions a read may not call: those whose effect outlives the
# statement or reaches the process. SQLite marks them SQLITE_DIRECTONLY (it
# keeps them out of views, triggers and schema), which pragma function_list
# reports; fts3_tokenizer (it registers a full-text tokenizer, given as a
# raw pointer, on the connection for good, and gives a tokenizer's address)
# and load_extension (it loads a library into the process) are so marked in
# the builds known. fts5() hands out the full-text module's pointer
# interface.
_SQLITE_DIRECT_ONLY = 0x80000
_SQLITE_REFUSED = frozenset({"fts3_tokenizer", "load_extension", "fts5"})
_sqlite_refused: frozenset[str] | None = None


def _sqlite_refused_functions() -> frozenset[str]:
    """_SQLITE_REFUSED and every function this process's SQLite marks
    SQLITE_DIRECTONLY (read once)."""
    global _sqlite_refused
    if _sqlite_refused is None:
        import sqlite3

        listed: set[str] = set()
        probe = sqlite3.connect(":memory:")
        try:
            listed = {name.lower() for name, flags in probe.execute("SELECT name, flags FROM pragma_function_list")
                      if flags & _SQLITE_DIRECT_ONLY}
        except sqlite3.DatabaseError:
            pass  # a build without the function list: the names above
        finally:
            probe.close()
        _sqlite_refused = _SQLITE_REFUSED | listed
    return _sqlite_refused


class _ReadGuard:
    """The authorizer of an SQLite connection while fetch_all reads through
    it: a statement may only read, and call no function whose effect
    outlives it (_sqlite_refused_functions). Every action is checked when SQLite
    prepares the statement, before anything runs, so a refused ATTACH
    creates no file. Switching ``query_only`` on just before makes SQLite
    prepare every cached statement again, so none escapes the check."""

    def __init__(self) -> None:
        import sqlite3

        self.refused: list[str] = []
        self._ok = sqlite3.SQLITE_OK
        self._deny = sqlite3.SQLITE_DENY
        self._reads = frozenset({sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_RECURSIVE})
        self._function, self._refused_functions = sqlite3.SQLITE_FUNCTION, _sqlite_refused_functions()
        self._pragma, self._transaction = sqlite3.SQLITE_PRAGMA, sqlite3.SQLITE_TRANSACTION
        self._update = sqlite3.SQLITE_UPDATE
        self._names = {sqlite3.SQLITE_ATTACH: "attach a database", sqlite3.SQLITE_DETACH: "detach a database",
                       sqlite3.SQLITE_TRANSACTION: "begin or end a transaction",
                       sqlite3.SQLITE_SAVEPOINT: "open or close a savepoint"}

    def __call__(self, action: int, arg1: Any, arg2: Any, database: Any, source: Any) -> int:
        if action in self._reads:
            return self._ok
        if action == self._function:
            # arg2 is the function's name as SQLite registered it, however
            # the statement spells it
            if str(arg2).lower() not in self._refused_functions:
                return self._ok
            self.refused.append(f"call {arg2}(), whose effect outlives the statement or reaches the process")
            return self._deny
        if action == self._pragma:
            name = str(arg1).lower()
            if name not in _ACTING_PRAGMAS and (arg2 is None or name in _READING_PRAGMAS):
                return self._ok
        if action == self._update and arg1 in _SCHEMA_TABLES and source is None:
            return self._ok
        if action == self._transaction and arg1 == "BEGIN":
            # The driver opens a transaction before a write, which is then
            # refused itself; the rollback afterwards ends it.
            return self._ok
        if action == self._pragma:
            self.refused.append(f"set PRAGMA {arg1}" if arg2 is not None else f"run PRAGMA {arg1}")
        else:
            self.refused.append(self._names.get(action, "change the database"))
        return self._deny


def _fetch_sqlite(conn: Any, statement: Any, values: dict[str, Any]) -> list[dict[str, Any]]:
    import sqlite3

    import sqlalchemy as sa

    # The read runs on the driver's own connection, past SQLAlchemy's
    # execution: SQLAlchemy closes a connection on which a statement met an
    # interruption (Ctrl-C), and an in-memory database ends with its
    # connection.
    raw = conn.connection.dbapi_connection
    compiled = statement.compile(dialect=conn.dialect)
    try:
        bound = compiled.construct_params(values)
    except sa.exc.InvalidRequestError as e:  # a parameter without a value, reported as SQLAlchemy reports it
        raise sa.exc.DBAPIError.instance(compiled.string, [values], e, sqlite3.Error) from None
    sent = [bound[name] for name in compiled.positiontup]
    limit = _time_limit()
    deadline = time.monotonic() + limit
    late: list[bool] = []

    def progress() -> int:
        # Called every _PROGRESS_STEPS steps of the read. A Ctrl-C met here
        # is raised in this call, which makes SQLite stop the read; the
        # driver then reports it as "interrupted".
        if time.monotonic() > deadline:
            late.append(True)
            return 1
        return 0

    # A Ctrl-C met inside a function written in Python (the REGEXP operator
    # SQLAlchemy gives SQLite: a pattern that backtracks can match for ever)
    # is reported by the driver as the function's error. The operator is
    # registered anew for the read, the same test, so that such a stop is
    # known for what it was.
    stopped: list[bool] = []

    def regexp(pattern: Any, text: Any) -> bool | None:
        if text is None:
            return None
        try:
            return re.search(pattern, text) is not None
        except KeyboardInterrupt:
            stopped.append(True)
            raise

    raw.create_function("regexp", 2, regexp, deterministic=True)
    raw.execute("PRAGMA query_only = ON")
    try:
        guard = _ReadGuard()
        raw.set_authorizer(guard)
        raw.set_progress_handler(progress, _PROGRESS_STEPS)
        cursor = raw.cursor()
        try:
            cursor.execute(compiled.string, sent)
            if cursor.description is None:
                raise ValueError(_NO_ROWS)
            keys = [column[0] for column in cursor.description]
            return [dict(zip(keys, row)) for row in cursor.fetchall()]
        except sqlite3.Error as e:
            if guard.refused:
                raise ValueError(_NOT_A_READ.format(action=guard.refused[0])) from None
            if stopped:
                raise KeyboardInterrupt from None
            if isinstance(e, sqlite3.ProgrammingError) and "one statement at a time" in str(e):
                raise ValueError(_SEVERAL) from None
            if isinstance(e, sqlite3.OperationalError) and str(e) == "interrupted":
                if late:
                    raise ValueError(_TOO_LONG.format(seconds=limit)) from None
                # Only the progress handler stops a read of this connection
                # while fetch_all holds it: the interruption was Ctrl-C.
                raise KeyboardInterrupt from None
            # the driver's error as SQLAlchemy reports it
            raise sa.exc.DBAPIError.instance(compiled.string, sent, e, sqlite3.Error) from e
        finally:
            cursor.close()
            # The connection's other users (writers) are not checked.
            raw.set_progress_handler(None, 0)
            raw.set_authorizer(None)
    finally:
        try:
            raw.rollback()
        finally:
            # The setting belongs to the connection, which writers use next:
            # it is switched off even when the rollback failed.
            raw.execute("PRAGMA query_only = OFF")
            raw.rollback()


def _time_limit() -> float:
    """STATEMENT_TIMEOUT as a number of seconds above 0 (read at each call)."""
    limit = STATEMENT_TIMEOUT
    if isinstance(limit, bool) or not isinstance(limit, (int, float)) or not 0 < limit < 2_000_000:
        raise ValueError(f"STATEMENT_TIMEOUT must be a number of seconds above 0 and below 2000000, not {limit!r}")
    return float(limit)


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


class _CutOff:
    """Ends the wait for a PostgreSQL read that the server does not stop at
    its time limit.

    The server stops a statement at statement_timeout only where its code
    looks for a cancellation, which some long computations never do (an XML
    path whose predicates nest, evaluated by the XML library, ran for minutes
    past a limit of seconds). Past the limit and a grace (a second and a
    tenth of the limit, for the server's own cancellation to arrive), the
    connection's socket is shut down from a timer thread: the read's wait
    ends at once with a lost connection, which the pool then drops, and the
    server ends the session when the computation returns."""

    def __init__(self, raw: Any, limit: float) -> None:
        self.fired = False
        self._raw = raw
        self._armed = True
        self._lock = threading.Lock()
        self._timer = threading.Timer(1.1 * limit + 1.0, self._cut)
        self._timer.daemon = True
        self._timer.start()

    def _cut(self) -> None:
        import os
        import socket

        with self._lock:
            if not self._armed:
                return
            # set before the wait can end, for the read's thread to see it
            self.fired = True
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
            self._armed = False
        self._timer.cancel()


def _fetch_postgresql(conn: Any, statement: Any, values: dict[str, Any], references: str) -> list[dict[str, Any]]:
    import sqlalchemy as sa

    raw = conn.connection.dbapi_connection
    threshold = raw.prepare_threshold
    limit = _time_limit()
    reset = False
    cut_off = _CutOff(raw, limit)
    try:
        # One round trip: the transaction only reads, stops a read past the
        # time limit, and reads a backslash in a plain string as the checks
        # before the read did (an ordinary character); the catalogue check's
        # own settings are made, after the values they had are read (the
        # check puts them back).
        raw.prepare_threshold = None
        settings = conn.exec_driver_sql(
            "SELECT current_setting('jit'), current_setting('plan_cache_mode'); "
            f"SET TRANSACTION READ ONLY; SET LOCAL statement_timeout = {max(1, round(limit * 1000))}; "
            "SET LOCAL standard_conforming_strings = on; " + _CHECK_SETTINGS).one()
        # A prepared statement is one command: the server refuses a text of
        # several before running any, where the simple protocol that a
        # statement without parameters would take runs them all.
        raw.prepare_threshold = 0
        started = time.monotonic()
        try:
            refused = _catalogue_refusal(conn, references, settings)
            if refused:
                raise ValueError(refused)
            rows = _read_postgresql(conn, raw, statement, values)
        except sa.exc.DBAPIError as e:
            if cut_off.fired:
                raise ValueError(_TOO_LONG.format(seconds=limit)) from None
            state = getattr(e.orig, "sqlstate", None)
            if state == "42601" and "multiple commands" in str(e.orig):
                raise ValueError(_SEVERAL) from None
            if state == "25006":  # a write refused by the read-only transaction
                raise ValueError(_NOT_A_READ.format(action="change the database")) from None
            if state == "57014" and time.monotonic() - started >= 0.9 * limit:  # statement_timeout
                raise ValueError(_TOO_LONG.format(seconds=limit)) from None
            raise
        # The session's state reset and the transaction rolled back in one
        # round trip (the simple protocol, which takes several commands).
        raw.prepare_threshold = None
        conn.exec_driver_sql(_session_reset() + "; ROLLBACK")
        reset = True
        return rows
    finally:
        cut_off.disarm()
        raw.prepare_threshold = threshold
        conn.rollback()  # the driver sends nothing when the connection is idle
        if not reset and not conn.invalidated:
            try:
                conn.exec_driver_sql(_session_reset())
                conn.rollback()
            except sa.exc.DBAPIError:
                # A connection that cannot run it has lost its session, and
                # its state with it; the read's own error goes on.
                pass


def _read_postgresql(conn: Any, raw: Any, statement: Any, values: dict[str, Any]) -> list[dict[str, Any]]:
    """The rows of the statement, inside the read-only transaction."""
    global _lenient_loaders
    import psycopg
    import sqlalchemy as sa

    result = conn.execute(statement, values)
    try:
        return _rows(result)
    except sa.exc.DataError as e:
        # A value the server holds but Python cannot (a date of year 0 or
        # 10000, infinity, an interval past timedelta's billion days, a JSON
        # value nested too deep): the server sent the rows, only their
        # loading failed, so the query runs again with the values that fail
        # loaded as the server's text.
        if not isinstance(e.orig, psycopg.DataError) or e.orig.sqlstate is not None:
            raise
    except RecursionError:
        pass  # a JSON value nested deeper than Python's parser goes (10,000 levels)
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
    adapters = raw.adapters
    kept = {name: adapters.get_loader(adapters.types[name].oid, psycopg.pq.Format.TEXT)
            for name in _lenient_loaders}
    try:
        for name, loader in _lenient_loaders.items():
            adapters.register_loader(name, loader)
        return _rows(conn.execute(statement, values))
    finally:
        for name, loader in kept.items():
            adapters.register_loader(name, loader)
