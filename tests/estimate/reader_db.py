"""Helpers of the reader's database tests: an engine on the test cluster's
database with the maintenance schema's one asset, a refusal in the reader's
own words, REGEXP of one pattern against several texts, a thread kept busy
beside a call, a session of the cluster's own beside the engine's, a
database of the cluster's own in another encoding, a long ordinary text
(bench/regexp.py reads it too) and reads run in threads at once."""
import contextlib
import random
import re
import threading
import time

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


@pytest.fixture
def memory_engine():
    """An engine on an in-memory SQLite database of its own."""
    e = connect()
    yield e
    e.dispose()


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


def regexp_all(eng, pattern, texts):
    """REGEXP of pattern against each text, in one query."""
    columns = ", ".join(f":t{i} REGEXP :p AS m{i}" for i in range(len(texts)))
    params = {"p": pattern, **{f"t{i}": t for i, t in enumerate(texts)}}
    row = fetch_all(eng, f"SELECT {columns}", params)[0]
    return [row[f"m{i}"] for i in range(len(texts))]


@contextlib.contextmanager
def busy_thread():
    """Another thread of this process that spins in Python meanwhile, for a
    test of whether a call leaves the interpreter lock to others; yields a
    function that gives the processor time it has had."""
    stop = threading.Event()

    def spin():
        while not stop.is_set():
            pass

    other = threading.Thread(target=spin)
    other.start()
    try:
        clock = time.pthread_getcpuclockid(other.ident)
        yield lambda: time.clock_gettime(clock)
    finally:
        stop.set()
        other.join()


def other_session(pg_url, **options):
    """A psycopg session of the cluster's own (autocommit), not the engine's."""
    import psycopg

    url = pg_url.replace("postgresql+psycopg://", "postgresql://")
    return psycopg.connect(url, autocommit=True, **options)


@contextlib.contextmanager
def database_in(pg_url, suffix, encoding, locale="C"):
    """The URL of a database of the test cluster made afresh in the encoding
    and locale (named after pg_url's database and suffix), dropped after;
    the test is skipped where the server has no such locale (.ci/run makes
    de_DE.ISO-8859-1)."""
    import sqlalchemy as sa

    url = sa.make_url(pg_url)
    name = f"{url.database}_{suffix}"
    admin = sa.create_engine(url, isolation_level="AUTOCOMMIT")
    try:
        with admin.connect() as conn:
            conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}"')
            try:
                conn.exec_driver_sql(f"CREATE DATABASE \"{name}\" ENCODING '{encoding}' LC_COLLATE '{locale}' "
                                     f"LC_CTYPE '{locale}' TEMPLATE template0")
            except sa.exc.DBAPIError as e:
                pytest.skip(f"no database in {encoding} ({locale}) on the server: {str(e.orig).splitlines()[0]}")
        yield url.set(database=name).render_as_string(hide_password=False)
    finally:
        with admin.connect() as conn:
            conn.exec_driver_sql(f'DROP DATABASE IF EXISTS "{name}" WITH (FORCE)')
        admin.dispose()


LOG_WORDS = ("the", "motor", "seized", "after", "bearing", "leak", "gasket", "flange", "oil", "pump", "seal", "x-ray",
             "by", "a", "checked", "yes")


def maintenance_log(n, seed, words=LOG_WORDS):
    """About n characters of a maintenance log: lines of 4 to 40 words."""
    rnd = random.Random(seed)
    lines, size = [], 0
    while size < n:
        line = " ".join(rnd.choice(words) for _ in range(rnd.randint(4, 40)))
        lines.append(line)
        size += len(line) + 1
    return "\n".join(lines)


def in_threads(threads, count, read):
    """Run read() count times in each of threads threads at once; the
    number that answered and the errors of the others."""
    answered, errors = [0], []
    lock = threading.Lock()
    start = threading.Barrier(threads)

    def work():
        start.wait()
        for i in range(count):
            try:
                read(i)
            except Exception as e:  # noqa: BLE001 - counted and shown
                with lock:
                    errors.append(repr(e)[:300])
            else:
                with lock:
                    answered[0] += 1

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    return answered[0], errors
