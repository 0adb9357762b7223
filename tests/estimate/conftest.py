"""Fixtures of the database tests: the PostgreSQL cluster's URL."""
import contextlib
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _admin(url):
    from sqlalchemy import create_engine

    return create_engine(url, isolation_level="AUTOCOMMIT")


def _database_of_this_worker(url, worker):
    """The URL of a database of its own, made afresh with the maintenance
    schema on the cluster at url, for one of pytest-xdist's worker processes
    (named by the worker and the test run, so that neither workers side by
    side nor two runs at once share rows); and the database's name."""
    from sqlalchemy import create_engine, make_url, text

    base = make_url(url)
    run = os.environ.get("PYTEST_XDIST_TESTRUNUID", "run")[:12]
    name = f"{base.database}_{run}_{worker}"
    admin = _admin(base)
    try:
        with admin.connect() as conn:
            conn.execute(text(f'DROP DATABASE IF EXISTS "{name}"'))
            conn.execute(text(f'CREATE DATABASE "{name}"'))
    finally:
        admin.dispose()
    own = base.set(database=name)
    eng = create_engine(own)
    try:
        schema = (ROOT / "tests" / "estimate" / "cmms_schema.sql").read_text(encoding="utf-8")
        with eng.begin() as conn:
            for statement in schema.split(";"):
                if statement.strip():
                    conn.exec_driver_sql(statement)
    finally:
        eng.dispose()
    return own.render_as_string(hide_password=False), name


def _drop_database(url, name):
    from sqlalchemy import text

    admin = _admin(url)
    try:
        with admin.connect() as conn:
            conn.execute(text(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)'))
    finally:
        admin.dispose()


@pytest.fixture(scope="session")
def pg_url():
    url = os.environ.get("QUORVEL_TEST_PG_URL")
    worker = os.environ.get("PYTEST_XDIST_WORKER")
    if url and not worker:
        yield url
        return
    if url:
        own, name = _database_of_this_worker(url, worker)
        try:
            yield own
        finally:
            _drop_database(url, name)
        return
    folder = tempfile.mkdtemp(prefix="quorvel-pg.")
    tool = ROOT / "tools" / "pg-cluster"
    try:
        run = subprocess.run([str(tool), "start", folder], capture_output=True, text=True, timeout=180)
        failed = (run.stderr.strip()[-300:] or f"exit code {run.returncode}") if run.returncode != 0 else None
    except subprocess.TimeoutExpired:
        failed = "the cluster did not start within 180 s"
    if failed:
        subprocess.run([str(tool), "stop", folder], capture_output=True, timeout=60)
        pytest.skip(f"no PostgreSQL server could be started: {failed}")
    try:
        yield run.stdout.strip()
    finally:
        subprocess.run([str(tool), "stop", folder], capture_output=True)


@contextlib.contextmanager
def _bouncer(pg_url, size):
    """The URL of pg_url's database behind a PgBouncer of its own in
    transaction pooling with size server connections, stopped after (its
    server sessions end with it; skipped where PgBouncer is missing, unless
    QUORVEL_TEST_PGBOUNCER is "required", as CI sets it)."""
    from sqlalchemy import make_url

    url = make_url(pg_url)
    socket, port = url.query.get("host"), url.query.get("port", "5432")
    required = os.environ.get("QUORVEL_TEST_PGBOUNCER") == "required"
    if not socket:
        pytest.skip("the test cluster is not reached through a Unix socket")
    folder = tempfile.mkdtemp(prefix="quorvel-bouncer.")
    tool = ROOT / "tools" / "pg-bouncer"
    run = subprocess.run([str(tool), "start", folder, socket, port, str(size)], capture_output=True, text=True,
                         timeout=120)
    if run.returncode != 0:
        subprocess.run([str(tool), "stop", folder], capture_output=True, timeout=60)
        why = f"no PgBouncer could be started: {run.stderr.strip()[-300:]}"
        pytest.fail(why) if required else pytest.skip(why)
    where, own_port = run.stdout.split()
    try:
        yield url.update_query_dict({"host": where, "port": own_port}).render_as_string(hide_password=False)
    finally:
        subprocess.run([str(tool), "stop", folder], capture_output=True, timeout=60)


@pytest.fixture(scope="session")
def pgbouncer_url(pg_url):
    """The URL of pg_url's database behind PgBouncer in transaction pooling
    with four server connections."""
    with _bouncer(pg_url, 4) as url:
        yield url


@pytest.fixture
def pgbouncer_of_two(pg_url):
    """The URL of pg_url's database behind a PgBouncer of the test's own in
    transaction pooling with two server connections, whose sessions end
    with the test (whatever state its clients left on them)."""
    with _bouncer(pg_url, 2) as url:
        yield url


@pytest.fixture(scope="module")
def standby_url(pg_url):
    """The URL of pg_url's database on a hot standby of the test cluster,
    streaming from it (skipped where none can be made). It waits at most
    100 ms for a read in the way of the recovery it replays, then ends it,
    as a standby kept close to its primary does."""
    from sqlalchemy import make_url

    url = make_url(pg_url)
    socket = url.query.get("host")
    if not socket:
        pytest.skip("the test cluster is not reached through a Unix socket")
    folder = tempfile.mkdtemp(prefix="quorvel-standby.")
    tool = ROOT / "tools" / "pg-cluster"
    run = subprocess.run([str(tool), "standby", folder, socket, "max_standby_streaming_delay=100ms"],
                         capture_output=True, text=True, timeout=300)
    if run.returncode != 0:
        subprocess.run([str(tool), "stop", folder], capture_output=True, timeout=60)
        pytest.skip(f"no standby could be made: {run.stderr.strip()[-300:]}")
    try:
        yield url.update_query_dict({"host": run.stdout.strip()}).render_as_string(hide_password=False)
    finally:
        subprocess.run([str(tool), "stop", folder], capture_output=True, timeout=60)
