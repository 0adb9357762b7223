"""Fixtures of the database tests: the PostgreSQL cluster's URL."""
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


def _database_of_this_worker(url, worker):
    """A database of its own for one of pytest-xdist's worker processes on
    the cluster at url (made afresh with the maintenance schema), so that
    workers running the database tests side by side never share rows."""
    from sqlalchemy import create_engine, make_url, text

    base = make_url(url)
    name = f"{base.database}_{worker}"
    admin = create_engine(base, isolation_level="AUTOCOMMIT")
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
    return own.render_as_string(hide_password=False)


@pytest.fixture(scope="session")
def pg_url():
    url = os.environ.get("QUORVEL_TEST_PG_URL")
    if url:
        worker = os.environ.get("PYTEST_XDIST_WORKER")
        yield _database_of_this_worker(url, worker) if worker else url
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
