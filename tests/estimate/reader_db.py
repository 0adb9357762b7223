"""Helpers of the reader's database tests: an engine on the test cluster's
database with the maintenance schema's one asset, a refusal in the reader's
own words, and a session of the cluster's own beside the engine's."""
import re

import pytest

from quorvel_core.db.engine import connect, fetch_all


def fresh_engine(pg_url):
    """An engine on the worker's database, its tables holding one asset."""
    pytest.importorskip("psycopg")
    eng = connect(pg_url)
    with eng.begin() as conn:
        conn.exec_driver_sql("DELETE FROM failure_event")
        conn.exec_driver_sql("DELETE FROM work_order")
        conn.exec_driver_sql("DELETE FROM asset")
        conn.exec_driver_sql("INSERT INTO asset (id, tenant_id, tag, asset_class, level) "
                             "VALUES (1, 1, 'P-1', 'pump', 'Equipment')")
    return eng


def refused(eng, sql, params=None, match=None):
    """The ValueError fetch_all gives for sql, checked to be the reader's own
    words (and to match the pattern match)."""
    with pytest.raises(ValueError) as err:
        fetch_all(eng, sql, params or {})
    text = str(err.value)
    assert text.startswith("fetch_all "), text  # the reader's words, not the driver's
    if match:
        assert re.search(match, text), text
    return text


def other_session(pg_url, **options):
    """A psycopg session of the cluster's own (autocommit), not the engine's."""
    import psycopg

    url = pg_url.replace("postgresql+psycopg://", "postgresql://")
    return psycopg.connect(url, autocommit=True, **options)
