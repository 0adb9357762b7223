"""The database layer: read-only, parameterised queries on SQLAlchemy Core.

``connect(url)`` opens an engine: the standard library's SQLite by default
(in memory, or a file), PostgreSQL through psycopg 3 with a
``postgresql+psycopg://`` URL. ``fetch_all(engine, sql, params)`` runs one
statement with its ``:name`` parameters bound by the driver, never formatted
into the SQL text, inside a read-only transaction that is rolled back
afterwards, and returns the rows as dicts.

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
        One dict per row, column name to value, in the query's order.

    Raises
    ------
    RuntimeError
        On an in-memory SQLite engine, when the calling thread still holds
        the engine's connection.
    """
    import sqlalchemy as sa

    statement = sa.text(sql)
    values = dict(params)
    # The connection is this caller's until the block ends: on an in-memory
    # database no other thread's statement runs between the read-only switch
    # and its reset.
    with engine.connect() as conn:
        dialect = conn.dialect.name
        if dialect == "sqlite":
            conn.exec_driver_sql("PRAGMA query_only = ON")
        try:
            if dialect == "postgresql":
                conn.exec_driver_sql("SET TRANSACTION READ ONLY")
            result = conn.execute(statement, values)
            keys = list(result.keys())
            return [dict(zip(keys, row)) for row in result.fetchall()]
        finally:
            try:
                conn.rollback()
            finally:
                if dialect == "sqlite":
                    # The setting belongs to the connection, which writers
                    # use next: it is switched off even when the rollback
                    # failed.
                    conn.exec_driver_sql("PRAGMA query_only = OFF")
                    conn.rollback()
