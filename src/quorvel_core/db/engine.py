"""The database layer: read-only, parameterised queries on SQLAlchemy Core.

``connect(url)`` opens an engine: the standard library's SQLite by default
(in memory, shared by the engine's connections, or a file), PostgreSQL through
psycopg 3 with a ``postgresql+psycopg://`` URL. ``fetch_all(engine, sql,
params)`` runs one statement with its ``:name`` parameters bound by the
driver, never formatted into the SQL text, inside a read-only transaction
that is rolled back afterwards, and returns the rows as dicts.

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

from collections.abc import Mapping
from typing import Any

__all__ = ["connect", "fetch_all"]


def connect(url: str = "sqlite:///:memory:") -> Any:
    """Open a database engine.

    Parameters
    ----------
    url : str
        An SQLAlchemy database URL. ``sqlite:///:memory:`` (the default) is an
        in-memory SQLite database shared by every connection of the engine;
        ``sqlite:///path/to/file.db`` a file; ``postgresql+psycopg://user@host/db``
        (or ``...@/db?host=/socket/dir&port=5432``) a PostgreSQL server.

    Returns
    -------
    sqlalchemy.engine.Engine
        The engine; pass it to ``fetch_all``.
    """
    import sqlalchemy as sa
    from sqlalchemy.pool import StaticPool

    parsed = sa.engine.make_url(url)
    options: dict[str, Any] = {}
    if parsed.get_backend_name() == "sqlite" and parsed.database in (None, "", ":memory:"):
        # One connection for the whole engine, so that every caller sees the
        # same in-memory database.
        options = {"poolclass": StaticPool, "connect_args": {"check_same_thread": False}}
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
    """
    import sqlalchemy as sa

    statement = sa.text(sql)
    values = dict(params)
    with engine.connect() as conn:
        dialect = conn.dialect.name
        if dialect == "sqlite":
            conn.exec_driver_sql("PRAGMA query_only = ON")
        try:
            if dialect == "postgresql":
                conn.exec_driver_sql("SET TRANSACTION READ ONLY")
            return [dict(row._mapping) for row in conn.execute(statement, values)]
        finally:
            conn.rollback()
            if dialect == "sqlite":
                # The setting belongs to the pooled connection, which others
                # may use for writing.
                conn.exec_driver_sql("PRAGMA query_only = OFF")
                conn.rollback()
