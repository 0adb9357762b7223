"""The reader where users run it: a role with few connection slots, a
transaction-pooling PgBouncer in front of the server, and a catalogue that
another session changes while reads run.

A read holds one server connection at a time and relies on nothing
surviving its transaction, so that whatever concurrency plain reads of the
same engine handle, fetch_all handles; and it runs on the catalogue it was
judged on.
"""
import logging
import sys
import threading
import time
from pathlib import Path
from urllib.parse import quote

import pytest
import sqlalchemy as sa

from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from attempts import attempts  # noqa: E402
from reader_db import fresh_engine, in_threads, other_session, refused  # noqa: E402

READS = [
    ("SELECT tag FROM asset WHERE id = :a", {"a": 1}, [{"tag": "P-1"}]),
    ("SELECT a.tag, count(w.id) AS n FROM asset AS a LEFT JOIN work_order AS w ON w.asset_id = a.id "
     "GROUP BY a.tag ORDER BY a.tag", {}, [{"tag": "P-1", "n": 0}]),
    ("SELECT n FROM shown", {}, [{"n": 1}]),
]


@pytest.fixture
def pg(pg_url):
    eng = fresh_engine(pg_url)
    with eng.begin() as conn:
        conn.exec_driver_sql("CREATE OR REPLACE VIEW shown AS SELECT 1 AS n")
    yield eng
    with eng.begin() as conn:
        conn.exec_driver_sql("DROP VIEW IF EXISTS shown")
    eng.dispose()


def _plain(eng, sql, params):
    with eng.connect() as conn:
        rows = [dict(r) for r in conn.execute(sa.text(sql), params).mappings()]
        conn.rollback()
    return rows


@pytest.fixture
def few_slots(pg, pg_url):
    """An engine whose role may hold two sessions of the server, its pool
    two connections: as many as the role may hold."""
    name = "reader_" + sa.make_url(pg_url).database[-24:]
    with pg.begin() as conn:
        conn.exec_driver_sql(f'DROP ROLE IF EXISTS "{name}"')
        conn.exec_driver_sql(f'CREATE ROLE "{name}" LOGIN CONNECTION LIMIT 2')
        conn.exec_driver_sql(f'GRANT SELECT ON ALL TABLES IN SCHEMA public TO "{name}"')
    url = sa.make_url(pg_url).set(username=name)
    eng = sa.create_engine(url, pool_size=2, max_overflow=0, pool_timeout=60)
    yield eng
    eng.dispose()
    with pg.begin() as conn:
        conn.exec_driver_sql(f'DROP OWNED BY "{name}"')
        conn.exec_driver_sql(f'DROP ROLE "{name}"')


def test_reads_fit_in_the_connections_plain_reads_fit_in(few_slots):
    # Six threads share a pool of two connections, all the role may hold:
    # plain reads wait their turn for a pooled connection, and so does
    # fetch_all, which needs no second one (a read once took a judging
    # session beside its own: "too many connections for role").
    for sql, params, rows in READS:
        assert _plain(few_slots, sql, params) == rows
    for reader in (lambda i: _plain(few_slots, *READS[i % 3][:2]), lambda i: fetch_all(few_slots, *READS[i % 3][:2])):
        answered, errors = in_threads(6, 10, reader)
        assert (answered, errors[:3]) == (60, [])


def test_reads_behind_a_transaction_pooler(pg, pgbouncer_url, caplog):
    # PgBouncer hands each transaction any of its four server connections:
    # a read relies on no statement or setting outliving its transaction,
    # and eight threads read as plain reads do, none waiting for a second
    # connection while it holds one.
    caplog.set_level(logging.ERROR, logger="sqlalchemy")
    eng = connect(pgbouncer_url)
    try:
        for sql, params, rows in READS:
            assert fetch_all(eng, sql, params) == rows
        answered, errors = in_threads(8, 20, lambda i: fetch_all(eng, *READS[i % 3][:2]))
        assert (answered, errors[:3]) == (160, [])
        refused(eng, "SELECT setseed(0.5)::text AS s", match="setseed")
        # a change of the catalogue made on another server connection is
        # seen by the next read, whichever connection it gets
        with pg.begin() as conn:
            conn.exec_driver_sql("CREATE OR REPLACE VIEW shown AS SELECT length(setseed(0.5)::text) AS n")
        for _ in range(4):
            refused(eng, "SELECT n FROM shown", match="the view shown")
    finally:
        eng.dispose()
    assert [r.getMessage() for r in caplog.records if r.levelno >= logging.ERROR] == []


# A function name that two sessions of one role resolve apart: under the
# server's default search path leak_f() is public.leak_f, which only reads;
# where a session carries another search path, or another role whose own
# schema "$user" then names, it is that schema's leak_f, which acts. (What a
# pooled session carries, left there by another client of the pooler.)
LEAK_READ = "SELECT leak_f() AS x"
LEAKS = {"search path": ('SET search_path = "{role}", public', "RESET search_path"),
         "role": ('SET ROLE "{role}"', "RESET ROLE")}


@pytest.fixture
def leaked(pg, pg_url):
    """public.leak_f, which reads, and the acting leak_f of a schema named
    after a role that is no superuser; the role's name; all dropped after."""
    role = "leak_" + sa.make_url(pg_url).database[-24:]
    with pg.begin() as conn:
        for statement in (f'DROP SCHEMA IF EXISTS "{role}" CASCADE', f'DROP ROLE IF EXISTS "{role}"',
                          f'CREATE ROLE "{role}"', f'CREATE SCHEMA "{role}"',
                          f'GRANT USAGE ON SCHEMA "{role}" TO "{role}"',
                          "CREATE OR REPLACE FUNCTION public.leak_f() RETURNS text STABLE LANGUAGE sql "
                          "AS $$SELECT 'PUBLIC'$$",
                          f'CREATE FUNCTION "{role}".leak_f() RETURNS text VOLATILE LANGUAGE plpgsql '
                          "AS $$BEGIN RAISE EXCEPTION 'acted'; END$$"):
            conn.exec_driver_sql(statement)
    yield role
    with pg.begin() as conn:
        conn.exec_driver_sql(f'DROP SCHEMA "{role}" CASCADE')
        conn.exec_driver_sql("DROP FUNCTION public.leak_f()")
        conn.exec_driver_sql(f'DROP ROLE "{role}"')


@pytest.mark.parametrize("leak", LEAKS)
def test_a_judgement_is_confirmed_only_on_the_session_it_was_made_on(pg, leaked, leak):
    # One session read in turn with and without what another client left on
    # it: each read is judged as the session resolves leak_f, and a refusal
    # made on the carried state is never confirmed by the judgement that let
    # the same text read on the other (once let through by the cluster's
    # snapshot, which a SET does not move: the acting leak_f ran).
    made, undone = (statement.format(role=leaked) for statement in LEAKS[leak])
    eng = sa.create_engine(pg.url, poolclass=sa.pool.StaticPool)
    try:
        for _ in range(3):
            assert fetch_all(eng, LEAK_READ, {}) == [{"x": "PUBLIC"}]
            with eng.connect() as conn:
                conn.exec_driver_sql(made)
                conn.commit()
            for _ in range(2):
                refused(eng, LEAK_READ, match=r"leak_f\(\), which the server marks volatile")
            with eng.connect() as conn:
                conn.exec_driver_sql(undone)
                conn.commit()
    finally:
        eng.dispose()


@pytest.mark.parametrize("leak", LEAKS)
def test_behind_a_pooler_no_state_another_client_left_makes_a_judgement_stand(leaked, pgbouncer_of_two, leak):
    # Two clients of the pooler set and reset a search path or a role, in
    # transactions of their own, so that its two server sessions carry
    # another client's state now and then; four threads read leak_f()
    # meanwhile. Every read answers PUBLIC or is refused: none runs the
    # acting leak_f.
    import psycopg

    made, undone = (statement.format(role=leaked) for statement in LEAKS[leak])
    url = sa.make_url(pgbouncer_of_two)
    stop = threading.Event()

    def leak_state():
        with psycopg.connect(host=url.query["host"], port=url.query["port"], dbname=url.database,
                             user=url.username, autocommit=True, prepare_threshold=None) as conn:
            while not stop.is_set():
                conn.execute(made)
                time.sleep(0.001)
                conn.execute(undone)

    outcomes = {"PUBLIC": 0, "refused": 0}
    lock = threading.Lock()
    eng = connect(pgbouncer_of_two)

    def read(i):
        try:
            answer = fetch_all(eng, LEAK_READ, {})[0]["x"]
        except ValueError as e:
            assert "leak_f(), which the server marks volatile" in str(e), e
            answer = "refused"
        with lock:
            outcomes[answer] += 1

    leakers = [threading.Thread(target=leak_state) for _ in range(2)]
    for t in leakers:
        t.start()
    try:
        # rounds of 4 x 25 reads, until reads have met both states
        for _ in attempts("reads on sessions that carry another client's state and on others"):
            answered, errors = in_threads(4, 25, read)
            assert (answered, errors[:3]) == (100, [])
            if outcomes["PUBLIC"] >= 20 and outcomes["refused"] >= 20:
                break
    finally:
        stop.set()
        for t in leakers:
            t.join(30)
        eng.dispose()


VICTIM = "quorvel-victim"
ENDS = ("CREATE OR REPLACE FUNCTION ends(text) RETURNS bool LANGUAGE sql AS "
        f"$$SELECT bool_and(pg_terminate_backend(pid)) FROM pg_stat_activity WHERE application_name = '{VICTIM}' "
        "AND datname = current_database()$$")


LOOKUP = "CREATE OR REPLACE FUNCTION lookup(int) RETURNS int STABLE LANGUAGE sql AS 'SELECT $1'"
CHANGES = [
    (["CREATE OR REPLACE VIEW shown AS SELECT 1 AS n WHERE ends('x')"], "SELECT n FROM shown", "the view shown"),
    (["ALTER TABLE guarded ENABLE ROW LEVEL SECURITY", "CREATE POLICY acts ON guarded USING (ends('x'))"],
     "SELECT n FROM guarded", "row security policy acts"),
    # a function made to act in the transaction that changes the table read
    (["CREATE OR REPLACE FUNCTION lookup(int) RETURNS int LANGUAGE sql AS $$SELECT $1 WHERE ends('x')$$",
      "ALTER TABLE guarded ADD COLUMN extra int"], "SELECT lookup(n) AS n FROM guarded", "lookup(integer)"),
]


def _with_isolation(pg_url, level):
    """pg_url, its sessions' default isolation set to level (None: the
    server's default, read committed)."""
    if level is None:
        return pg_url
    return pg_url + "&options=" + quote("-c default_transaction_isolation=" + level.replace(" ", "\\ "))


@pytest.mark.parametrize("level", [None, "repeatable read", "serializable"])
@pytest.mark.parametrize("warm", [True, False], ids=["judged-before", "first-read"])
@pytest.mark.parametrize("change,sql,says", CHANGES, ids=["view", "policy", "function"])
def test_a_read_runs_on_the_catalogue_it_was_judged_on(pg, pg_url, change, sql, says, warm, level):
    # Another session holds an uncommitted change of what the read reads (a
    # view's new query, row security with a policy, a function with the
    # table it reads) that would call a function that ends a session. The
    # read, judged on the catalogue as committed, waits for the change's
    # lock; once the change commits it is judged on it and refused, whatever
    # isolation its sessions take by default (a snapshot taken before the
    # lock was granted would plan the new definition unseen). The victim's
    # session lives on.
    with pg.begin() as conn:
        conn.exec_driver_sql(ENDS)
        conn.exec_driver_sql(LOOKUP)
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS guarded (n int)")
        conn.exec_driver_sql("INSERT INTO guarded VALUES (1)")
    eng = connect(_with_isolation(pg_url, level))
    outcome = {}

    def read():
        try:
            outcome["rows"] = fetch_all(eng, sql, {})
        except ValueError as e:
            outcome["refused"] = str(e)

    try:
        if level:
            assert fetch_all(eng, "SELECT current_setting('default_transaction_isolation') AS i", {}) == [{"i": level}]
        if warm:
            assert fetch_all(eng, sql, {}) == [{"n": 1}]
        with other_session(pg_url) as ddl, other_session(pg_url, application_name=VICTIM) as victim:
            ddl.execute("BEGIN")
            for statement in change:
                ddl.execute(statement)
            reader = threading.Thread(target=read)
            reader.start()
            time.sleep(1.0)
            assert reader.is_alive()  # waiting for the change to end
            ddl.execute("COMMIT")
            reader.join(30)
            assert says in outcome.get("refused", ""), outcome
            assert victim.execute("SELECT 1").fetchone() == (1,)
    finally:
        eng.dispose()
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS guarded")
            conn.exec_driver_sql("DROP VIEW IF EXISTS shown")
            conn.exec_driver_sql("DROP FUNCTION IF EXISTS lookup(int)")
            conn.exec_driver_sql("DROP FUNCTION IF EXISTS ends(text)")


def test_a_read_waits_out_a_change_that_leaves_it_a_read(pg, pg_url):
    # A change that keeps the read a read (a view's new query) is waited
    # out within the time limit, and the read runs on the new definition.
    with other_session(pg_url) as ddl:
        ddl.execute("BEGIN")
        ddl.execute("CREATE OR REPLACE VIEW shown AS SELECT 2 AS n")
        outcome = {}
        reader = threading.Thread(target=lambda: outcome.update(rows=fetch_all(pg, "SELECT n FROM shown", {})))
        reader.start()
        time.sleep(0.5)
        ddl.execute("COMMIT")
        reader.join(30)
    assert outcome == {"rows": [{"n": 2}]}


def test_reads_on_a_hot_standby(pg, pg_url, standby_url):
    # A standby runs only reads: the read, its judgement and the session's
    # reset run there as on the primary, and a change of the catalogue
    # replayed from the primary is judged by the next read.
    def replayed(eng):
        with pg.connect() as conn:
            lsn = conn.exec_driver_sql("SELECT pg_current_wal_lsn()::text").scalar()
        for _ in range(200):
            if fetch_all(eng, "SELECT pg_last_wal_replay_lsn() >= CAST(:l AS pg_lsn) AS r", {"l": lsn})[0]["r"]:
                return
            time.sleep(0.05)
        raise AssertionError("the standby did not replay the change")

    eng = connect(standby_url)
    try:
        replayed(eng)
        assert fetch_all(eng, "SELECT pg_is_in_recovery() AS r", {}) == [{"r": True}]
        for _ in range(2):
            for sql, params, rows in READS:
                assert fetch_all(eng, sql, params) == rows
        with pg.begin() as conn:
            conn.exec_driver_sql("CREATE OR REPLACE VIEW shown AS SELECT length(setseed(0.5)::text) AS n")
        replayed(eng)
        refused(eng, "SELECT n FROM shown", match="the view shown")
    finally:
        eng.dispose()


def _replayed_conflicts(pg_url, stop):
    """The primary's work that a standby's reads stand in the way of, until
    stop is set: updates of a table the reads read, a vacuum of it now and
    then, and every 200 ms a lock that excludes every read, for 5 ms."""
    import psycopg

    url = pg_url.replace("postgresql+psycopg://", "postgresql://")
    with psycopg.connect(url, autocommit=True) as conn:
        n, last = 0, time.monotonic()
        while not stop.is_set():
            n += 1
            conn.execute("UPDATE churned SET v = v + 1 WHERE id = %s", (n % 500 + 1,))
            if time.monotonic() - last > 0.2:
                last = time.monotonic()
                with conn.transaction():
                    conn.execute("LOCK TABLE churned IN ACCESS EXCLUSIVE MODE")
                    time.sleep(0.005)
                if n % 5 == 0:
                    conn.execute("VACUUM churned")
            time.sleep(0.001)


def test_reads_on_a_standby_that_replays_conflicting_work(pg, pg_url, standby_url):
    # The standby ends a read (or its session) that holds a lock or a
    # snapshot in the way of what it replays for longer than it waits. A
    # read so ended is made again within its time limit, and holds no lock
    # but those the server takes for its query, for its last round trip
    # only: every read of sixteen threads is answered.
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS churned (id int PRIMARY KEY, v int)")
        conn.exec_driver_sql("INSERT INTO churned SELECT g, 0 FROM generate_series(1, 500) AS g ON CONFLICT DO NOTHING")
    reads = ["SELECT count(*) AS n FROM churned WHERE v >= 0", "SELECT v >= 0 AS b FROM churned WHERE id = 7",
             "SELECT a.tag FROM asset AS a JOIN churned AS c ON c.id = a.id"]
    eng = connect(standby_url)
    stop = threading.Event()
    primary = threading.Thread(target=_replayed_conflicts, args=(pg_url, stop))
    try:
        for _ in range(200):  # the table has reached the standby
            try:
                fetch_all(eng, reads[0], {})
                break
            except Exception:  # noqa: BLE001 - not replayed yet
                time.sleep(0.05)
        primary.start()
        answered, errors = in_threads(16, 15, lambda i: fetch_all(eng, reads[i % 3], {}))
        assert (answered, errors[:3]) == (240, []), errors[:3]
    finally:
        stop.set()
        if primary.is_alive():
            primary.join(30)
        eng.dispose()
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS churned")


class _Cuttable:
    """A TCP port that passes every connection on to a PostgreSQL server's
    Unix socket, whose connections of the moment can be cut: their clients
    then find them closed without a word from the server (as where a server
    ends a session while it is sending rows, with no way to say why)."""

    def __init__(self, socket_dir, port="5432"):
        import socket

        self._target = f"{socket_dir}/.s.PGSQL.{port}"
        self._listener = socket.create_server(("127.0.0.1", 0))
        self.port = self._listener.getsockname()[1]
        self._open = []
        self._lock = threading.Lock()
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        import socket

        while True:
            try:
                client, _ = self._listener.accept()
            except OSError:
                return
            server = socket.socket(socket.AF_UNIX)
            server.connect(self._target)
            with self._lock:
                self._open.append((client, server))
            for a, b in ((client, server), (server, client)):
                threading.Thread(target=self._pump, args=(a, b), daemon=True).start()

    @staticmethod
    def _shut(*ends):
        import socket

        for end in ends:
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass

    def _pump(self, a, b):
        try:
            while data := a.recv(65536):
                b.sendall(data)
        except OSError:
            pass
        self._shut(a, b)

    def cut(self):
        """Close every connection passed on so far."""
        with self._lock:
            cut, self._open = self._open, []
        for client, server in cut:
            self._shut(client, server)

    def close(self):
        self._listener.close()
        self.cut()


@pytest.mark.parametrize("conflict", [True, False], ids=["recovery-conflict", "no-conflict"])
def test_a_standby_session_lost_without_a_word_is_read_again_where_its_recovery_ended_sessions(
        pg, pg_url, standby_url, conflict):
    # A hot standby that ends a session for the recovery it replays while
    # the session sends rows cannot say why: the read finds its connection
    # closed. Here the read's connection is closed under it while its query
    # runs, and the standby's recovery then ends another session that holds
    # a snapshot in its way (the count of recovery conflicts grows a while
    # after the loss, as where the session ended is slow to exit): the read
    # is made again and answered. Where no session is ended meanwhile, the
    # loss is the read's error, as the driver reports it.
    url = sa.make_url(standby_url)
    proxy = _Cuttable(url.query["host"], url.query.get("port", "5432"))
    app = f"quorvel-lost-{conflict}"
    eng = connect(url.set(host="127.0.0.1", port=proxy.port, query={"application_name": app}).render_as_string(
        hide_password=False))
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS held (id int PRIMARY KEY, v int)")
        conn.exec_driver_sql("INSERT INTO held SELECT g, 0 FROM generate_series(1, 100) AS g ON CONFLICT DO NOTHING")
    outcome = {}

    def read():
        try:
            outcome["rows"] = fetch_all(eng, "SELECT pg_sleep(1.5) IS NULL AS slept", {})
        except Exception as e:  # noqa: BLE001 - what the read gave
            outcome["error"] = e

    victim = None
    try:
        for _ in attempts("the table on the standby"):
            with other_session(standby_url) as check:
                if check.execute("SELECT to_regclass('held') IS NOT NULL").fetchone()[0]:
                    break
            time.sleep(0.05)
        assert fetch_all(eng, "SELECT count(*) AS n FROM held", {}) == [{"n": 100}]
        # (a session that holds a snapshot in the way of what the standby
        # replays, which it ends; closed without a word from it after)
        victim = other_session(standby_url)
        victim.execute("BEGIN ISOLATION LEVEL REPEATABLE READ")
        victim.execute("SELECT count(*) FROM held")
        with other_session(standby_url) as watch, other_session(pg_url) as primary:
            reader = threading.Thread(target=read)
            reader.start()
            for _ in attempts("the read's query running on the standby"):
                running = watch.execute("SELECT count(*) FROM pg_stat_activity WHERE application_name = %s "
                                        "AND query LIKE 'FETCH%%'", (app,)).fetchone()[0]
                if running:
                    break
                time.sleep(0.01)
            proxy.cut()
            if conflict:
                primary.execute("UPDATE held SET v = v + 1")
                primary.execute("VACUUM held")
            reader.join(60)
    finally:
        if victim is not None:
            victim.pgconn.finish()
        eng.dispose()
        proxy.close()
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS held")
    if conflict:
        assert outcome == {"rows": [{"slept": False}]}, outcome
    else:
        error = outcome.get("error")
        assert isinstance(error, sa.exc.OperationalError) and "closed" in str(error), outcome


def test_reads_beside_a_session_that_keeps_changing_the_view(pg, pg_url):
    # Another session keeps replacing the view read, in turn with one that
    # reads and one whose query would end the victim's session, holding
    # each change a few milliseconds before it commits. Every read is
    # answered by the view it was judged on or refused; none runs the
    # acting one, and the victim lives on.
    with pg.begin() as conn:
        conn.exec_driver_sql(ENDS)
    stop = threading.Event()
    outcomes = []

    def change():
        with other_session(pg_url) as ddl:
            n = 0
            while not stop.is_set():
                n += 1
                ddl.execute("BEGIN")
                ddl.execute("CREATE OR REPLACE VIEW shown AS SELECT 1 AS n WHERE " + ("ends('x')" if n % 2 else "true"))
                time.sleep(0.003)
                ddl.execute("COMMIT")
                time.sleep(0.002)

    try:
        with other_session(pg_url, application_name=VICTIM) as victim:
            changer = threading.Thread(target=change)
            changer.start()
            try:
                # at least 150 reads, and until both an answer and a refusal came
                for count in attempts("reads answered and refused beside the changes of the view"):
                    try:
                        outcomes.append(fetch_all(pg, "SELECT n FROM shown", {}))
                    except ValueError as e:
                        outcomes.append(str(e))
                    if count >= 149 and [{"n": 1}] in outcomes and any(isinstance(o, str) for o in outcomes):
                        break
            finally:
                stop.set()
                changer.join(30)
            assert victim.execute("SELECT 1").fetchone() == (1,)
        assert all(o == [{"n": 1}] or "the view shown" in o for o in outcomes), outcomes
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP VIEW IF EXISTS shown")
            conn.exec_driver_sql("DROP FUNCTION IF EXISTS ends(text)")


def test_reads_beside_a_session_that_keeps_redefining_a_function(pg, pg_url):
    # Another session keeps replacing a function the read calls, in turn
    # with a stable body (for 20 ms) and an unlabelled (volatile) one that
    # gives another answer (for 2 ms). The server takes no lock on a
    # function's definition: each read is answered by the definition it was
    # judged on (its rows say which) or refused, never by the other.
    with pg.begin() as conn:
        conn.exec_driver_sql(LOOKUP)
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS guarded (n int)")
        conn.exec_driver_sql("INSERT INTO guarded VALUES (1)")
    acting = "CREATE OR REPLACE FUNCTION lookup(int) RETURNS int LANGUAGE sql AS 'SELECT $1 + 1000'"
    stop = threading.Event()
    outcomes = []
    flips = [0]

    def flip():
        with other_session(pg_url) as ddl:
            while not stop.is_set():
                flips[0] += 1
                ddl.execute(acting if flips[0] % 2 else LOOKUP)
                time.sleep(0.002 if flips[0] % 2 else 0.02)

    flipper = threading.Thread(target=flip)
    flipper.start()
    try:
        # at least 60 reads, and until they have run beside 20 changes
        for count in attempts("reads beside 20 changes of the function"):
            try:
                outcomes.append(fetch_all(pg, "SELECT lookup(n) AS n FROM guarded", {}))
            except ValueError as e:
                outcomes.append(str(e))
            if count >= 59 and flips[0] >= 20:
                break
    finally:
        stop.set()
        flipper.join(30)
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS guarded")
            conn.exec_driver_sql("DROP FUNCTION IF EXISTS lookup(int)")
    assert [o for o in outcomes if o != [{"n": 1}] and "lookup(integer)" not in o] == []


def test_a_read_of_a_partitioned_table_locks_what_a_plain_read_locks(pg):
    # A read takes no lock of its own: a read of one partition of 200 holds
    # the locks a plain read holds (the parent and the partition it reads),
    # not one per partition, which can run out the server's lock table.
    with pg.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE parted (k int, v text) PARTITION BY RANGE (k)")
        for i in range(200):
            conn.exec_driver_sql(f"CREATE TABLE parted_{i} PARTITION OF parted FOR VALUES FROM ({10 * i}) TO ({10 * i + 10})")
    try:
        held = ("SELECT (SELECT count(*) FROM pg_locks WHERE pid = pg_backend_pid() AND locktype = 'relation' "
                "AND relation::regclass::text LIKE 'parted%%') AS n, count(*) AS rows FROM parted WHERE k = 5")
        for _ in range(2):
            assert fetch_all(pg, held, {}) == [{"n": 2, "rows": 0}]
    finally:
        with pg.begin() as conn:
            conn.exec_driver_sql("DROP TABLE parted")
