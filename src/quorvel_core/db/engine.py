"""The database layer: read-only, parameterised queries on SQLAlchemy Core.

``connect(url)`` opens an engine: the standard library's SQLite by default
(in memory, or a file), PostgreSQL through psycopg 3 with a
``postgresql+psycopg://`` URL. ``fetch_all(engine, sql, params)`` runs one
statement with its ``:name`` parameters bound by the driver, never formatted
into the SQL text, inside a read-only transaction that is rolled back
afterwards, and returns the rows as dicts. It only reads: a text of several
statements is refused on both databases before any of them runs, and on
SQLite a statement is allowed only to read (no ATTACH or DETACH, no PRAGMA
that sets a value, no transaction command), so that nothing it does outlives
the call on a connection that writers use next.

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

Examples
--------
>>> from quorvel_core.db.engine import connect, fetch_all
>>> engine = connect()
>>> fetch_all(engine, "SELECT :a + 1 AS answer", {"a": 41})
[{'answer': 42}]
"""
from __future__ import annotations

import threading
from collections.abc import Mapping
from typing import Any

__all__ = ["connect", "fetch_all"]

_IN_USE = ("The in-memory database's connection is already in use by this thread (a connection or "
           "transaction of the engine is still open); close it before using the engine again.")

_SEVERAL = "fetch_all runs one statement; the text holds more than one."
_NOT_A_READ = "fetch_all only reads; the statement would {action}."
_NO_ROWS = "fetch_all runs a query; the statement returns no rows."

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
        One SQL statement; named parameters are written ``:name``.
    params : mapping
        The value of each parameter, by name without the colon. Values are
        bound by the database driver, never written into the statement.

    Returns
    -------
    list of dict
        One dict per row, column name to value, in the query's order. On
        PostgreSQL a date or date-time that Python cannot hold (infinity,
        a year before 1 or after 9999) comes back as the server's text.

    Raises
    ------
    ValueError
        When the text holds more than one statement, a statement that returns
        no rows, or (SQLite) one that does more than read: a write, ATTACH,
        DETACH, COMMIT, ROLLBACK or a savepoint, a PRAGMA that sets a value.
    RuntimeError
        On an in-memory SQLite engine, when the calling thread still holds
        the engine's connection.

    Notes
    -----
    The statement runs in a read-only transaction that is rolled back
    afterwards: SQLite's ``query_only`` setting plus an authorizer that lets
    the statement only read, PostgreSQL's ``SET TRANSACTION READ ONLY`` with
    the statement sent as a prepared statement, which the server parses as
    exactly one command (a text of several, one of them a COMMIT, cannot end
    the read-only transaction).
    """
    import sqlalchemy as sa

    statement = sa.text(sql)
    values = dict(params)
    # The connection is this caller's until the block ends: on an in-memory
    # database no other thread's statement runs between the read-only switch
    # and its reset.
    with engine.connect() as conn:
        if conn.dialect.name == "sqlite":
            return _fetch_sqlite(conn, statement, values)
        if conn.dialect.name == "postgresql":
            return _fetch_postgresql(conn, statement, values)
        try:
            return _rows(conn.execute(statement, values))
        finally:
            conn.rollback()


def _rows(result: Any) -> list[dict[str, Any]]:
    if not result.returns_rows:
        raise ValueError(_NO_ROWS)
    keys = list(result.keys())
    return [dict(zip(keys, row)) for row in result.fetchall()]


# PRAGMAs that take an argument and still only read: the schema and the
# database checks. Any other PRAGMA given a value sets it.
_READING_PRAGMAS = frozenset({
    "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check",
})


class _ReadGuard:
    """The authorizer of an SQLite connection while fetch_all reads through
    it: a statement may only read. Every action is checked when SQLite
    prepares the statement, before anything runs, so a refused ATTACH
    creates no file. Switching ``query_only`` on just before makes SQLite
    prepare every cached statement again, so none escapes the check."""

    def __init__(self) -> None:
        import sqlite3

        self.refused: list[str] = []
        self._ok = sqlite3.SQLITE_OK
        self._deny = sqlite3.SQLITE_DENY
        self._reads = frozenset({sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_FUNCTION,
                                 sqlite3.SQLITE_RECURSIVE})
        self._pragma, self._transaction = sqlite3.SQLITE_PRAGMA, sqlite3.SQLITE_TRANSACTION
        self._names = {sqlite3.SQLITE_ATTACH: "attach a database", sqlite3.SQLITE_DETACH: "detach a database",
                       sqlite3.SQLITE_TRANSACTION: "begin or end a transaction",
                       sqlite3.SQLITE_SAVEPOINT: "open or close a savepoint"}

    def __call__(self, action: int, arg1: Any, arg2: Any, database: Any, source: Any) -> int:
        if action in self._reads:
            return self._ok
        if action == self._pragma and (arg2 is None or str(arg1).lower() in _READING_PRAGMAS):
            return self._ok
        if action == self._transaction and arg1 == "BEGIN":
            # The driver opens a transaction before a write, which is then
            # refused itself; the rollback afterwards ends it.
            return self._ok
        self.refused.append(f"set PRAGMA {arg1}" if action == self._pragma
                            else self._names.get(action, "change the database"))
        return self._deny


def _fetch_sqlite(conn: Any, statement: Any, values: dict[str, Any]) -> list[dict[str, Any]]:
    import sqlite3

    import sqlalchemy as sa

    raw = conn.connection.dbapi_connection
    conn.exec_driver_sql("PRAGMA query_only = ON")
    try:
        guard = _ReadGuard()
        raw.set_authorizer(guard)
        try:
            return _rows(conn.execute(statement, values))
        except sa.exc.DBAPIError as e:
            if guard.refused:
                raise ValueError(_NOT_A_READ.format(action=guard.refused[0])) from None
            if isinstance(e.orig, sqlite3.ProgrammingError) and "one statement at a time" in str(e.orig):
                raise ValueError(_SEVERAL) from None
            raise
        finally:
            # The connection's other users (writers) are not checked.
            raw.set_authorizer(None)
    finally:
        try:
            conn.rollback()
        finally:
            # The setting belongs to the connection, which writers use next:
            # it is switched off even when the rollback failed.
            conn.exec_driver_sql("PRAGMA query_only = OFF")
            conn.rollback()


def _text_on_failure(base: type) -> type:
    """A psycopg loader class that gives the server's text for a value its
    base cannot turn into a Python object."""
    import psycopg

    class TextOnFailure(base):  # type: ignore[misc, valid-type]
        def load(self, data: Any) -> Any:
            try:
                return super().load(data)
            except psycopg.DataError:
                return bytes(data).decode("utf-8", "replace")

    return TextOnFailure


_lenient_loaders: dict[str, type] | None = None


def _fetch_postgresql(conn: Any, statement: Any, values: dict[str, Any]) -> list[dict[str, Any]]:
    global _lenient_loaders
    import psycopg
    import sqlalchemy as sa

    raw = conn.connection.dbapi_connection
    threshold = raw.prepare_threshold
    try:
        conn.exec_driver_sql("SET TRANSACTION READ ONLY")
        # A prepared statement is one command: the server refuses a text of
        # several before running any, where the simple protocol that a
        # statement without parameters would take runs them all.
        raw.prepare_threshold = 0
        try:
            result = conn.execute(statement, values)
        except sa.exc.DBAPIError as e:
            state = getattr(e.orig, "sqlstate", None)
            if state == "42601" and "multiple commands" in str(e.orig):
                raise ValueError(_SEVERAL) from None
            if state == "25006":  # a write refused by the read-only transaction
                raise ValueError(_NOT_A_READ.format(action="change the database")) from None
            raise
        try:
            return _rows(result)
        except sa.exc.DataError as e:
            # A value the server holds but Python cannot (a date of year 0 or
            # 10000, infinity): the server sent the rows, only their loading
            # failed, so the query runs again with the dates and date-times
            # that fail loaded as the server's text.
            if not isinstance(e.orig, psycopg.DataError) or e.orig.sqlstate is not None:
                raise
        if _lenient_loaders is None:
            from psycopg.types import datetime as dt

            _lenient_loaders = {"date": _text_on_failure(dt.DateLoader),
                                "timestamp": _text_on_failure(dt.TimestampLoader),
                                "timestamptz": _text_on_failure(dt.TimestamptzLoader)}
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
    finally:
        raw.prepare_threshold = threshold
        conn.rollback()
