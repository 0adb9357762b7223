"""fetch_all on SQLite: the read-only guard around one query.

The statement runs on the driver's own connection with ``query_only`` on,
an authorizer that lets it only read (no ATTACH or DETACH, no PRAGMA that
sets a value or acts, no transaction command) and call no function whose
effect outlives it (fts3_tokenizer, load_extension, fts5() and whatever
else the library marks for direct use only), and a progress handler that
stops it at the time limit and answers Ctrl-C. Afterwards the connection is
as it was: the transaction rolled back, ``query_only`` off, no handler.
"""
from __future__ import annotations

import re
import time
from typing import Any

from ._statement import _NO_ROWS, _NOT_A_READ, _SEVERAL, _TOO_LONG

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


def fetch(conn: Any, compiled: Any, values: dict[str, Any], limit: float) -> list[dict[str, Any]]:
    """The rows of one query (compiled for SQLite) on the connection conn
    holds, read as the module's overview says, stopped after limit seconds."""
    import sqlite3

    import sqlalchemy as sa

    # The read runs on the driver's own connection, past SQLAlchemy's
    # execution: SQLAlchemy closes a connection on which a statement met an
    # interruption (Ctrl-C), and an in-memory database ends with its
    # connection.
    raw = conn.connection.dbapi_connection
    try:
        bound = compiled.construct_params(values)
    except sa.exc.InvalidRequestError as e:  # a parameter without a value, reported as SQLAlchemy reports it
        raise sa.exc.DBAPIError.instance(compiled.string, [values], e, sqlite3.Error) from None
    sent = [bound[name] for name in compiled.positiontup]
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

