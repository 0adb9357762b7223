"""Fixtures of the database tests: the PostgreSQL cluster's URL."""
import os
import subprocess
import tempfile
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]


@pytest.fixture(scope="session")
def pg_url():
    url = os.environ.get("QUORVEL_TEST_PG_URL")
    if url:
        yield url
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
