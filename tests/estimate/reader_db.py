"""Helpers of the reader's database tests: statements run in a transaction,
an engine on the test cluster's database with the maintenance schema's one
asset, a refusal in the reader's
own words, REGEXP of one pattern against several texts, a thread kept busy
beside a call, a session of the cluster's own beside the engine's, a
database of the cluster's own in another encoding, a long ordinary text
(bench/regexp.py reads it too), reads run in threads at once, a read made
while another session holds a lock it waits for, the outcome of a plain
SQLAlchemy read, and the lines the server wrote into its log for some
sessions."""
import contextlib
import random
import re
import threading
import time

import pytest

from quorvel_core.db.engine import connect, fetch_all


def run_statements(eng, *statements):
    """Run statements in one transaction of eng."""
    with eng.begin() as conn:
        for statement in statements:
            conn.exec_driver_sql(statement)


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

    workers = [threading.Thread(target=work, daemon=True) for _ in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        # (a guard: a read that never ends fails the test, not the run)
        w.join(max(120.0, 2.0 * count))
        assert not w.is_alive(), "a read still runs after two minutes"
    return answered[0], errors


def while_waiting(pg_url, who, read, held, meanwhile=(), then=()):
    """Run read() in a thread while a session holds, in an open transaction,
    what the statements held take; once the read's session (of the role or
    application name who) waits for one of its locks, commit meanwhile in
    another session, run then in the holding transaction (whose statements
    must succeed) and commit it. What the read gave ("rows") or raised
    ("error")."""
    from attempts import attempts

    outcome = {}

    def run():
        try:
            outcome["rows"] = read()
        except Exception as e:  # noqa: BLE001 - the refusal, or the server's error of a function that ran
            outcome["error"] = e

    with other_session(pg_url) as held_by, other_session(pg_url) as watch:
        held_by.execute("BEGIN")
        for statement in held:
            held_by.execute(statement)
        reader = threading.Thread(target=run)
        reader.start()
        try:
            # that the read's session waits is seen on the server (asked
            # outside the held transaction, which would keep its first view
            # of the server's sessions)
            for _ in attempts("the read waiting for a lock the other session holds"):
                waiting = watch.execute(
                    "SELECT count(*) FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid = l.pid "
                    "WHERE NOT l.granted AND %s::text IN (a.usename::text, a.application_name)", (who,)).fetchone()[0]
                if waiting or not reader.is_alive():
                    break
                time.sleep(0.025)
            assert waiting and reader.is_alive(), outcome
            for statement in meanwhile:
                watch.execute(statement)
            for statement in then:
                held_by.execute(statement)
            held_by.execute("COMMIT")
        finally:
            if held_by.info.transaction_status != 0:  # (not idle: a failed step)
                held_by.execute("ROLLBACK")
            reader.join(60)
    return outcome


def server_log(pg_url):
    """The test cluster's log file (where tools/pg-cluster puts it), or
    None."""
    from pathlib import Path

    import sqlalchemy as sa

    log = Path(sa.make_url(pg_url).query.get("host", "/nonexistent")) / "server.log"
    return log if log.is_file() else None


def logged(log, start, pids):
    """The lines the server wrote into its log from offset start on, by the
    sessions of the process ids pids (a statement of several lines with
    all of its lines: those after its first carry no prefix)."""
    with open(log, "rb") as f:
        f.seek(start)
        written = f.read().decode("utf-8", "replace")
    wanted = {str(pid) for pid in pids}
    lines, owner = [], None
    for line in written.splitlines():
        prefixed = _LOG_PREFIX.match(line)
        if prefixed:
            owner = prefixed.group(1)
        if owner in wanted:
            lines.append(line)
    return lines


_LOG_PREFIX = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(?:\.\d+)? \S+ \[(\d+)\]")


def plain_read(eng, sql, params=None):
    """The rows of a plain SQLAlchemy read of sql on a connection of eng
    (rolled back after), or the server's error: the class SQLAlchemy gives
    it and its first line."""
    import sqlalchemy as sa

    try:
        with eng.connect() as conn:
            rows = [dict(r) for r in conn.execute(sa.text(sql), params or {}).mappings()]
            conn.rollback()
        return rows
    except sa.exc.DBAPIError as e:
        return type(e).__name__, str(e.orig).splitlines()[0]
