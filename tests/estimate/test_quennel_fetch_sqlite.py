"""fetch_all on SQLite: the REGEXP operator the reader registers, and reads of
virtual tables (R*Tree, full text) on file databases.

REGEXP answers what Python's re.search answers, in time proportional to the
text, leaving other threads running; a pattern it cannot match so is refused
with the reason. A virtual table reads on a file database as on the
in-memory one, and writing through it stays refused.
"""
import datetime
import os
import random
import re
import sqlite3
import subprocess
import sys
import threading
import time
from pathlib import Path
from re import _constants  # type: ignore[attr-defined]

import pytest
import sqlalchemy as sa

import quorvel_core.db._sqlite as _sqlite
import quorvel_core.db.engine as db
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
from reader_db import busy_thread, memory_engine, refused as _refused, regexp_all as _regexp_all  # noqa: E402,F401

from attempts import attempts  # noqa: E402

eng = memory_engine


# ---- REGEXP answers as Python's re.search ----

TEXTS = ["", "pump", "P-101 pump seized", "Pump\n", "a\nb\nc\n", "réparé le 3 mai", "pompe réparée", "café", "Öl",
         "straße", "2024-01-05", "\u0661\u0662\u0663 units", "tab\tsep", "under_score", "x\u2003y", "\x00nul",
         "AB-1234", "mail@site.org", "abcde cd", "colour", "x" * 50 + "\n", "ÉTÉ", "\n"]


@pytest.mark.parametrize("pattern", [
    "^p", "pump$", "^pump$", r"seized\Z", r"\Apump", r"c\n\Z", "$", "^$", r"\n$",    # anchors, $ before a last newline
    r"(?m)^b$", r"(?m)^c\Z", r"(?m)^$", "a.c", "(?s)a.b", "(?s).$",
    r"\bpump\b", r"\bréparé\b", r"\bcaf\b", r"\bÖl\b", r"é\b", r"\Bé", r"\b\d", r"(?m)\b$",  # Unicode word edges
    r"\d", r"^\d+", r"\d{4}-\d{2}-\d{2}", r"[A-Z]{2}-\d{3,5}", r"\w+@\w+\.\w+", r"^\w+$", r"\s", r"\S+\s\S+",
    r"[^\W\d_]+$", r"[\W\d]", r"[^\s\w]", r"[\S\n]", r"(?a)\w+$", r"(?a)\d", r"(?a)\s", r"(?a)[^\W]\b",
    "(?i)PUMP", "(?i)ÖL", "(?i)été", "(?i)[a-c]{3}", "(?ai)É", "(?ai)[^a-z]",              # case folding
    "colou?r|pump", "(?:ab|cd)*e", r"(?P<tag>P)-(?P<n>\d+)", r"x{,2}\n", "x{50}", "p.*?d", "a+?",
    "(?x) p u m p  # verbose", "p(?#note)ump", r"\N{LATIN SMALL LETTER E WITH ACUTE}", r"\u00e9", r"\x41",
    r"\101", r"\0", r"[\]_]", r"[^a-z\s]", r"\t", r"\u2003", "", r"(?i:P)ump", r"(?i)(?-i:p)UMP",
])
def test_regexp_answers_as_python_re(eng, pattern):
    # re.search is the reference: the operator was re.search itself
    expected = [int(re.search(pattern, t) is not None) for t in TEXTS]
    assert _regexp_all(eng, pattern, TEXTS) == expected


def test_regexp_on_blobs_and_null(eng):
    texts = [b"pump", b"PUMP", "réparé".encode("latin-1"), "réparé".encode("utf-8"), b"\x00x", b"a\n",
             bytes(range(256))]
    for pattern in [rb"\w+$", rb"(?i)pump", rb"\xe9", rb"^\x00", rb"(?i)\xc9", rb"\W", rb"a$", rb"[\x80-\xff]", rb"."]:
        assert _regexp_all(eng, pattern, texts) == [int(re.search(pattern, t) is not None) for t in texts], pattern
    # NULL text is NULL, whatever the pattern (it is not read)
    assert fetch_all(eng, "SELECT NULL REGEXP 'x' AS a, :t REGEXP '(unclosed' AS b, 'pump' REGEXP '^p' AS c",
                     {"t": None}) == [{"a": None, "b": None, "c": 1}]


_PARSER_CODES = [str(code) for code in (*_constants.OPCODES, *_constants.ATCODES, *_constants.CHCODES)]


@pytest.mark.parametrize("pattern,reason", [
    (r"(ab)\1", "backreference"),
    (r"(?P<x>a)(?P=x)", "backreference"),
    (r"pump(?= seized)", "lookahead or lookbehind"),
    (r"(?<=P-)\d+", "lookahead or lookbehind"),
    (r"^(?!x)", "negative lookahead"),
    # Python's parser makes an empty one a match that always fails, which
    # was refused by the parser's internal name ("it holds FAILURE")
    (r"x(?!)", "negative lookahead"),
    (r"(?<!)x", "negative lookahead or lookbehind"),
    (r"(a)?(?(1)b|c)", "conditional group"),
    (r"a*+b", "possessive quantifier"),
    (r"(?>a+)b", "atomic group"),
    (r"(a", "missing \\), unterminated subpattern at position 0"),
    (r"a{2,1}", "min repeat greater than max repeat"),
    (r"\q", "bad escape"),
    (r"a{1001}", "repeats a part more than 1000 times"),
    (r"(?:a{100}){100}", "counting repetitions within repetitions"),
    (rb"(?L)\w", "LOCALE flag"),
])
def test_patterns_it_cannot_match_in_linear_time_are_refused_with_the_reason(eng, pattern, reason):
    text = _refused(eng, "SELECT :t REGEXP :p AS m", {"t": b"ab" if isinstance(pattern, bytes) else "ab",
                                                        "p": pattern})
    assert "REGEXP" in text, text
    assert re.search(reason, text), text
    assert repr(pattern) in text  # the pattern is named
    # by what the pattern wrote, never by a code of Python's parser
    assert not any(re.search(rf"\b{code}\b", text) for code in _PARSER_CODES), text
    # the connection reads on
    assert fetch_all(eng, "SELECT 'pump' REGEXP 'u.p' AS m", {}) == [{"m": 1}]


@pytest.mark.parametrize("text,pattern,kinds", [
    (12, "1", "given an integer and, as the pattern, a string. CAST"),
    ("12", 1.5, "given a string and, as the pattern, a real number. CAST"),
    (b"pump", "p", "given a blob and, as the pattern, a string."),
    ("pump", b"p", "given a string and, as the pattern, a blob."),
    ("pump", None, "given a string and, as the pattern, NULL."),
])
def test_arguments_of_other_kinds_are_named(eng, text, pattern, kinds):
    # each was "user-defined function raised exception" from the driver
    message = _refused(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})
    assert message.startswith("fetch_all matches REGEXP with a string pattern on a string, or with a blob pattern "
                              "on a blob;"), message
    assert kinds in message, message


def test_a_long_pattern_is_shown_cut(eng):
    pattern = "(" + "a" * 500 + ")\\1"
    message = _refused(eng, "SELECT 'a' REGEXP :p AS m", {"p": pattern})
    assert repr(pattern[:77]) + "..." in message and len(message) < 300


# ---- time proportional to the text ----

@pytest.mark.parametrize("pattern,text", [
    # the reported case: Python's re took 41 s under a 5 s limit, each
    # further "a" doubling the time
    ("^(a+)+$", "a" * 30 + "!"),
    ("^(a+)+$", "a" * 100_000 + "!"),
    ("(a|aa)*c", "a" * 20_000),
    ("(a*)*b", "a" * 20_000),
    ("(x+x+)+y", "x" * 20_000),
    (r"^(\w+\s?)*$", "word " * 4_000 + "!"),
    (r"(?i)(\w+)+\b\d", "é" * 20_000),  # the marked form of a Unicode text
])
def test_patterns_that_backtrack_in_re_answer_at_once(eng, keyboard_interrupt_after, pattern, text):
    with keyboard_interrupt_after(10.0, guard=True):
        start = time.thread_time()
        assert fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern}) == [{"m": 0}]
        # each took at most about a millisecond (compiling the pattern
        # included) where this was written; backtracking takes time
        # exponential in these texts
        assert time.thread_time() - start < 0.5


def _hard_text(n=2_000_000):
    # For "[ab]*a[ab]{20}c" a matcher keeps track of the last twenty-one
    # characters, more states than RE2's fast automaton keeps: a quarter of
    # a microsecond of processor time per character where this was written,
    # half a second for this text.
    return "".join(random.Random(0).choices("ab", k=n))


def test_other_threads_run_while_regexp_matches(eng, keyboard_interrupt_after):
    # Python's re held the interpreter lock for the whole match, so every
    # other thread of the process stood still. Texts twice as long each
    # time, until a read works 0.1 s (a fast machine reads a short one before
    # it says much).
    n = 2_000_000
    for _ in attempts("a REGEXP read of 0.1 s of processor time"):
        text = _hard_text(n)
        with busy_thread() as others_time, keyboard_interrupt_after(20.0, guard=True):
            others_start, start = others_time(), time.thread_time()
            assert fetch_all(eng, "SELECT :t REGEXP '[ab]*a[ab]{20}c' AS m", {"t": text}) == [{"m": 0}]
            ours, others = time.thread_time() - start, others_time() - others_start
        if ours > 0.1:
            break
        n *= 2
    # the other thread ran alongside the match (about as long as it, on a
    # machine with a core free; a lock held through the match leaves it the
    # few milliseconds of Python around the match)
    assert others > 0.25 * ours, (ours, others)


def test_ctrl_c_during_a_long_regexp_is_reported_as_ctrl_c(eng, keyboard_interrupt_after):
    # The Ctrl-C reaches the interpreter when the match returns; the driver
    # reported it as "user-defined function raised exception".
    with eng.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE note (body TEXT)")
        conn.exec_driver_sql("INSERT INTO note VALUES ('pump seized')")
    text = _hard_text()
    start = time.process_time()
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.05):
            fetch_all(eng, "SELECT :t REGEXP '[ab]*a[ab]{20}c' AS m", {"t": text})
    assert time.process_time() - start < 3.0
    # the in-memory database and the operator are as they were
    assert fetch_all(eng, "SELECT body REGEXP '^pump' AS m FROM note", {}) == [{"m": 1}]


# ---- virtual tables on a file database ----

VIRTUAL_TABLES = {
    "rtree": ("CREATE VIRTUAL TABLE v USING rtree(id, minx, maxx, miny, maxy)",
              ["INSERT INTO v VALUES (1, 0, 1, 0, 1)", "INSERT INTO v VALUES (2, 2, 5, 2, 5)",
               "INSERT INTO v VALUES (3, -4, -1, 0, 9)"],
              "SELECT id FROM v WHERE minx >= 0 AND maxy <= 5 ORDER BY id"),
    "rtree_i32": ("CREATE VIRTUAL TABLE v USING rtree_i32(id, minx, maxx)",
                  ["INSERT INTO v VALUES (1, 0, 10)", "INSERT INTO v VALUES (2, 20, 30)"],
                  "SELECT id FROM v WHERE maxx > 15"),
    "fts3": ("CREATE VIRTUAL TABLE v USING fts3(body)", ["INSERT INTO v VALUES ('bearing seized')"],
             "SELECT body FROM v WHERE v MATCH 'bearing'"),
    "fts4": ("CREATE VIRTUAL TABLE v USING fts4(body)", ["INSERT INTO v VALUES ('bearing seized')"],
             "SELECT snippet(v) AS s FROM v WHERE v MATCH 'seized'"),
    "fts5": ("CREATE VIRTUAL TABLE v USING fts5(body)", ["INSERT INTO v VALUES ('bearing seized')"],
             "SELECT highlight(v, 0, '[', ']') AS h FROM v('bearing')"),
    "geopoly": ("CREATE VIRTUAL TABLE v USING geopoly()",
                ["INSERT INTO v(_shape) VALUES ('[[0,0],[1,0],[0.5,1],[0,0]]')"],
                "SELECT rowid FROM v WHERE geopoly_overlap(_shape, '[[0,0],[2,0],[2,2],[0,0]]')"),
}


def _file_database(tmp_path, module):
    create, inserts, _ = VIRTUAL_TABLES[module]
    path = tmp_path / f"{module}.db"
    made = sqlite3.connect(path)
    try:
        made.execute(create)
    except sqlite3.OperationalError as e:
        made.close()
        pytest.skip(f"this SQLite has no {module}: {e}")
    for sql in inserts:
        made.execute(sql)
    made.commit()
    made.close()
    return path


def _state(path):
    return path.read_bytes(), os.stat(path).st_mtime_ns, sorted(p.name for p in path.parent.iterdir())


@pytest.mark.parametrize("module", list(VIRTUAL_TABLES))
def test_a_virtual_table_reads_on_a_file_database_as_in_memory(tmp_path, module):
    # The R*Tree module prepares its writes to its own tables when a
    # connection first meets the table; the guard refused them ("would
    # change the database"), while the in-memory engine, whose connection
    # created the table, answered.
    create, inserts, query = VIRTUAL_TABLES[module]
    _reads_as_in_memory(_file_database(tmp_path, module), [create, *inserts], query)


def _reads_as_in_memory(path, made_by, query, then=None):
    """Check that query reads the file database at path (made by the
    statements made_by) as it reads an in-memory one made alike: on a fresh
    connection, then again on the same one; then(eng) runs next on the file
    database; and not a byte of the file is written, no journal left."""
    memory = connect()
    try:
        with memory.begin() as conn:
            for sql in made_by:
                conn.exec_driver_sql(sql)
        expected = fetch_all(memory, query, {})
    finally:
        memory.dispose()
    assert expected
    before = _state(path)
    eng = connect(f"sqlite:///{path}")
    try:
        for _ in range(2):  # a fresh connection, then the same one with the tables connected
            assert fetch_all(eng, query, {}) == expected
        if then is not None:
            then(eng)
    finally:
        eng.dispose()
    assert _state(path) == before


@pytest.mark.parametrize("sql", [
    "INSERT INTO v VALUES (9, 0, 1, 0, 1)",
    "UPDATE v SET minx = 5 WHERE id = 1",
    "DELETE FROM v",
    "DELETE FROM v_node",
    "REPLACE INTO v_rowid VALUES (1, 1)",
    "WITH w AS (SELECT 1) INSERT INTO v SELECT 9, 0, 1, 0, 1 FROM w",
])
def test_writing_through_an_rtree_table_is_still_refused(tmp_path, sql):
    path = _file_database(tmp_path, "rtree")
    before = _state(path)
    eng = connect(f"sqlite:///{path}")
    try:
        fetch_all(eng, "SELECT id FROM v ORDER BY id", {})  # the table is connected
        assert _refused(eng, sql).startswith("fetch_all only reads; the statement would ")
        assert fetch_all(eng, "SELECT count(*) AS n FROM v", {}) == [{"n": 3}]
    finally:
        eng.dispose()
    assert _state(path) == before


def test_a_full_text_function_that_writes_its_tables_is_still_refused(tmp_path):
    # optimize() merges the index's segments: a write of the shadow tables
    # made while the query runs, not while the table is connected
    path = _file_database(tmp_path, "fts4")
    before = _state(path)
    eng = connect(f"sqlite:///{path}")
    try:
        assert _refused(eng, "SELECT optimize(v) AS o FROM v LIMIT 1").startswith("fetch_all only reads;")
        assert fetch_all(eng, "SELECT count(*) AS n FROM v WHERE v MATCH 'bearing'", {}) == [{"n": 1}]
    finally:
        eng.dispose()
    assert _state(path) == before


def test_only_the_tables_sqlite_lists_as_a_virtual_tables_own_are_prepared_for_writing(tmp_path):
    # A read refused only for writes to a virtual table's own tables connects
    # that table and runs again; an ordinary table named like one (v_node
    # beside a plain v), or any other refusal beside, keeps the refusal.
    plain = tmp_path / "plain.db"
    with sqlite3.connect(plain) as made:
        made.execute("CREATE TABLE v (id INTEGER)")
        made.execute("CREATE TABLE v_node (id INTEGER)")
    made.close()
    rtree = _file_database(tmp_path, "rtree")
    for path, writes, connected in [(plain, [("main", "v_node")], False),
                                    (rtree, [("main", "v_node"), None], False),
                                    (rtree, [("temp", "v_node")], False),
                                    (rtree, [("main", "v_node")], True)]:
        raw = sqlite3.connect(path)
        try:
            raw.execute("PRAGMA query_only = ON")
            assert _sqlite._connect_virtual_tables(raw, "SELECT count(*) FROM v", [], writes) is connected
            guard = _sqlite._ReadGuard()
            raw.set_authorizer(guard)
            raw.execute("SELECT count(*) FROM v").fetchall() if connected else None
            assert guard.refused == []
        finally:
            raw.close()


# A file database with several virtual tables, and a view joining two.
SEVERAL = ["CREATE VIRTUAL TABLE a USING rtree(id, x0, x1, y0, y1)",
           "CREATE VIRTUAL TABLE b USING rtree_i32(id, x0, x1)",
           "CREATE VIRTUAL TABLE c USING rtree(id, x0, x1)",
           "CREATE VIRTUAL TABLE n USING fts4(body)",
           "INSERT INTO a VALUES (1, 0, 1, 0, 1)", "INSERT INTO a VALUES (2, 2, 5, 2, 5)",
           "INSERT INTO b VALUES (1, 0, 10)", "INSERT INTO b VALUES (2, 3, 4)", "INSERT INTO b VALUES (3, 20, 30)",
           "INSERT INTO c VALUES (2, 1, 2)", "INSERT INTO c VALUES (3, 5, 6)",
           "INSERT INTO n(rowid, body) VALUES (1, 'bearing seized')", "INSERT INTO n(rowid, body) VALUES (2, 'seal')",
           "CREATE VIEW ab AS SELECT a.id AS i, b.id AS j FROM a JOIN b ON b.x0 <= a.x1"]


@pytest.mark.parametrize("query", [
    "SELECT a.id AS i, b.id AS j FROM a JOIN b ON b.x0 <= a.x1 ORDER BY i, j",
    "SELECT a.id AS i FROM a, b, c WHERE a.id = b.id AND b.id = c.id",
    "SELECT i, j FROM ab ORDER BY i, j",
    "SELECT a.id AS i, n.body AS body FROM a JOIN n ON n.rowid = a.id WHERE n MATCH 'seized'",
    "SELECT (SELECT count(*) FROM c) AS k, id FROM a WHERE id IN (SELECT id FROM b) ORDER BY id",
    "EXPLAIN QUERY PLAN SELECT * FROM a JOIN b ON a.id = b.id JOIN c ON c.id = a.id",
])
def test_a_read_of_several_virtual_tables_reads_on_a_file_database(tmp_path, query):
    # A read that met two R*Tree tables its pooled connection had not met
    # was refused ("would change the database"): the first table was
    # connected, and the read run once more, which met the second.
    path = tmp_path / "several.db"
    made = sqlite3.connect(path)
    for sql in SEVERAL:
        made.execute(sql)
    made.commit()
    made.close()

    def writing_stays_refused(eng):
        assert _refused(eng, "DELETE FROM c_node").startswith("fetch_all only reads; the statement would ")

    _reads_as_in_memory(path, SEVERAL, query, writing_stays_refused)


def _sqlite_memory_used():
    """The heap SQLite itself holds, in bytes (sqlite3_memory_used), or None
    where this build does not count it."""
    import ctypes

    import _sqlite3

    try:
        used = ctypes.CDLL(_sqlite3.__file__).sqlite3_memory_used
    except (OSError, AttributeError):
        return None
    used.restype = ctypes.c_int64
    return used() or None


def test_large_reads_do_not_stay_in_the_statement_cache(eng):
    # The driver keeps the statements a connection prepared (and the values
    # last bound to them), 128 by default: 150 distinct reads of 1 MB texts
    # left a pooled connection holding 1.3 GiB.
    with eng.connect() as conn:
        raw = conn.connection.dbapi_connection
    try:
        raw.execute("SELECT sql FROM sqlite_stmt").fetchall()
    except sqlite3.OperationalError:
        pytest.skip("this SQLite lists no prepared statements (sqlite_stmt)")
    small = "SELECT 1 AS one"
    fetch_all(eng, small, {})
    before = _sqlite_memory_used()
    for i in range(20):
        assert fetch_all(eng, f"SELECT {i} AS k, length('" + "x" * 500_000 + "') AS n", {}) == [{"k": i, "n": 500_000}]
    assert fetch_all(eng, "SELECT length(:t) AS n", {"t": "y" * 5_000_000}) == [{"n": 5_000_000}]
    fetch_all(eng, small, {})
    kept = [sql for (sql,) in raw.execute("SELECT sql FROM sqlite_stmt")]
    assert max(map(len, kept)) < 1000, sorted(map(len, kept))[-3:]
    assert small in kept  # an ordinary read stays prepared
    after = _sqlite_memory_used()
    if before is not None and after is not None:
        # 25 MB before (each large text held twice, by the statement and its
        # program, and the last bound value)
        assert after - before < 4 << 20, after - before
    # and the cache holds a bounded number of statements
    for i in range(200):
        fetch_all(eng, f"SELECT {i} AS k", {})
    assert len(list(raw.execute("SELECT sql FROM sqlite_stmt"))) <= 70


# ---- Ctrl-C, the connection and the file a read leaves ----

_INTERRUPTED_READS = r"""
import os, random, signal, sys, threading

from quorvel_core.db import engine as db
from quorvel_core.db.engine import connect, fetch_all

READS = {
    # the text is made by SQLite before REGEXP is called: a Ctrl-C meanwhile
    # is raised at the entry of the REGEXP function
    "long text": "SELECT replace(hex(randomblob(20000000)), '0', 'a') REGEXP '(?s)a.{20}b.*c' AS m",
    # REGEXP called once a row, three million times
    "many rows": ("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 3000000) "
                  "SELECT count(*) AS n FROM c WHERE 'r' || x REGEXP 'q'"),
}
db.STATEMENT_TIMEOUT = 1e5
signal.signal(signal.SIGINT, signal.default_int_handler)
eng = connect()
rnd = random.Random(int(sys.argv[2]))
outcomes = []
# trials until as many Ctrl-Cs as asked came during a read (one whose read
# ended first counts for nothing)
for trial in range(4 * int(sys.argv[3])):
    if len(outcomes) == int(sys.argv[3]):
        break
    timer = threading.Timer(rnd.uniform(0.02, 0.6), os.kill, (os.getpid(), signal.SIGINT))
    try:
        try:
            timer.start()
            fetch_all(eng, READS[sys.argv[1]], {})
            continue
        except KeyboardInterrupt:
            outcomes.append("KeyboardInterrupt")
        except Exception as e:
            outcomes.append(f"{type(e).__name__}: {str(e)[:100]}")
        finally:
            timer.cancel()
            timer.join()
    except KeyboardInterrupt:
        continue
    # the connection is as it was: writable, with SQLAlchemy's REGEXP
    with eng.begin() as conn:
        conn.exec_driver_sql("CREATE TABLE IF NOT EXISTS w (a INTEGER)")
        try:
            restored = conn.exec_driver_sql("SELECT 'abc' REGEXP 'a(?=b)'").scalar() == 1
        except Exception:
            restored = False
        outcomes[-1] += "" if restored else ", the read's REGEXP left behind"
print("\n".join(outcomes))
"""


@pytest.mark.parametrize("read", ["long text", "many rows"])
def test_every_ctrl_c_during_a_read_reaches_the_caller_as_ctrl_c(read):
    # Real SIGINTs at random moments of reads in a child process. A Ctrl-C
    # that came while SQLite made the text was raised at the entry of the
    # REGEXP function, before its own code, and the driver reported it as
    # "user-defined function raised exception": 8 trials of 8 with the long
    # text, 2 of 8 with a REGEXP a row. A caller that handles database
    # errors and carries on kept running.
    run = subprocess.run([sys.executable, "-c", _INTERRUPTED_READS, read, "4", "12"], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.split("\n")[:-1] == ["KeyboardInterrupt"] * 12, run.stdout


def test_a_ctrl_c_in_the_authorizer_reaches_the_caller_as_ctrl_c(eng, monkeypatch):
    # Whatever callback of the read a Ctrl-C lands in: here the authorizer,
    # whose error the driver reports as "not authorized".
    import signal

    calls = []
    check = _sqlite._ReadGuard.__call__

    def interrupted(self, *args):
        if not calls:
            calls.append(True)
            signal.raise_signal(signal.SIGINT)
        return check(self, *args)

    monkeypatch.setattr(_sqlite._ReadGuard, "__call__", interrupted)
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    try:
        with pytest.raises(KeyboardInterrupt):
            fetch_all(eng, "SELECT 1 AS one", {})
    finally:
        signal.signal(signal.SIGINT, previous)
    assert calls
    monkeypatch.undo()
    assert fetch_all(eng, "SELECT 1 AS one", {}) == [{"one": 1}]


@pytest.mark.parametrize("kind", ["memory", "file"])
def test_a_read_leaves_the_connections_regexp_as_it_found_it(tmp_path, monkeypatch, kind):
    # The read's REGEXP stayed on the connection, bound to that read's time
    # limit: a caller's own statement that SQLAlchemy's REGEXP (re.search)
    # answered raised "user-defined function raised exception" after a read,
    # and every REGEXP did once the read's limit had passed.
    if kind == "file":
        sqlite3.connect(tmp_path / "db.sqlite").close()
    eng = connect() if kind == "memory" else connect(f"sqlite:///{tmp_path / 'db.sqlite'}")
    mine = [lambda pattern, text: text == "mine"]
    try:
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE t (s TEXT)")
            conn.exec_driver_sql("INSERT INTO t VALUES ('abc')")
            assert conn.exec_driver_sql("SELECT 'abc' REGEXP 'a(?=b)'").scalar() == 1
        monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.05)
        assert fetch_all(eng, "SELECT s REGEXP 'b' AS m FROM t", {}) == [{"m": 1}]
        time.sleep(0.1)  # the read's limit has passed
        with eng.begin() as conn:
            assert conn.exec_driver_sql("SELECT 'abc' REGEXP 'a(?=b)'").scalar() == 1
            conn.exec_driver_sql("UPDATE t SET s = 'x' WHERE s REGEXP 'b'")
            assert conn.exec_driver_sql("SELECT s FROM t").scalar() == "x"
            # a function of the caller's own, registered on the connection
            conn.connection.dbapi_connection.create_function("regexp", 2, mine[0])
        assert fetch_all(eng, "SELECT s REGEXP 'x' AS m FROM t", {}) == [{"m": 1}]
        with eng.begin() as conn:
            assert conn.exec_driver_sql("SELECT 'mine' REGEXP 'x', 'x' REGEXP 'x'").fetchall() == [(1, 0)]
    finally:
        eng.dispose()


def _regexp_engine(tmp_path, kind):
    if kind == "file, connect()":
        sqlite3.connect(tmp_path / "db.sqlite").close()
        return connect(f"sqlite:///{tmp_path / 'db.sqlite'}")
    if kind == "memory, StaticPool":
        return sa.create_engine("sqlite://", poolclass=sa.pool.StaticPool, connect_args={"check_same_thread": False})
    return connect()


@pytest.mark.parametrize("kind", ["memory, connect()", "file, connect()", "memory, StaticPool"])
@pytest.mark.parametrize("registered", ["create_function", "sqlite3.Connection.create_function"])
def test_a_read_that_calls_no_regexp_leaves_the_connections_regexp_as_it_is(tmp_path, monkeypatch, kind,
                                                                             registered):
    # Every read registered its own REGEXP and put back what it knew: a
    # function the caller registered past the connection's create_function,
    # or on an engine made with StaticPool outside connect(), gave way to
    # SQLAlchemy's after any read. A read whose statement calls no REGEXP
    # leaves it alone.
    eng = _regexp_engine(tmp_path, kind)

    def mine(pattern, text):
        return text == "mine"

    try:
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE t (s TEXT)")
            conn.exec_driver_sql("INSERT INTO t VALUES ('mine')")
            conn.exec_driver_sql("CREATE VIEW v AS SELECT upper(s) AS u FROM t")
            raw = conn.connection.dbapi_connection
            if registered == "create_function":
                raw.create_function("regexp", 2, mine)
            else:
                sqlite3.Connection.create_function(raw, "regexp", 2, mine)
        monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.2)
        assert fetch_all(eng, "SELECT s FROM t", {}) == [{"s": "mine"}]
        assert fetch_all(eng, "SELECT u FROM v WHERE u LIKE 'M%'", {}) == [{"u": "MINE"}]
        _refused(eng, "DELETE FROM t")
        _refused(eng, "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) SELECT count(*) FROM c",
                 match="stopped the read")
        with eng.begin() as conn:
            assert conn.exec_driver_sql("SELECT 'mine' REGEXP 'x', 'x' REGEXP 'x'").fetchall() == [(1, 0)]
    finally:
        eng.dispose()


@pytest.mark.parametrize("kind", ["memory, connect()", "memory, StaticPool"])
def test_regexp_through_a_view_is_the_readers(tmp_path, kind, keyboard_interrupt_after):
    # REGEXP is registered for a read whose statement reaches it, through a
    # view too: a pattern only backtracking can match is refused by name,
    # and one on which re backtracks for ever answers at once.
    eng = _regexp_engine(tmp_path, kind)
    try:
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE t (s TEXT)")
            conn.exec_driver_sql("INSERT INTO t VALUES (:s)", {"s": "a" * 5000 + "!"})
            conn.exec_driver_sql("CREATE VIEW ahead AS SELECT s REGEXP 'a(?=!)' AS m FROM t")
            conn.exec_driver_sql("CREATE VIEW back AS SELECT s REGEXP '^(a+)+$' AS m FROM t")
        _refused(eng, "SELECT m FROM ahead", match="lookahead")
        with keyboard_interrupt_after(20.0, guard=True):
            assert fetch_all(eng, "SELECT m FROM back", {}) == [{"m": 0}]
        # and the connection's own REGEXP is SQLAlchemy's again
        with eng.begin() as conn:
            assert conn.exec_driver_sql("SELECT 'ab' REGEXP 'a(?=b)'").scalar() == 1
    finally:
        eng.dispose()


def test_a_read_creates_no_file_and_names_a_missing_one(tmp_path):
    # A read of a database whose file was gone created an empty database
    # there, and failed with "no such table".
    path = tmp_path / "cmms.sqlite"
    eng = connect(f"sqlite:///{path}")
    try:
        for _ in range(2):
            with pytest.raises(sa.exc.OperationalError) as err:
                fetch_all(eng, "SELECT count(*) AS n FROM asset", {})
            assert str(path) in str(err.value) and "no such file" in str(err.value)
            assert list(tmp_path.iterdir()) == []
        # a writer creates it, as before; reads then read it, and change nothing
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE asset (id INTEGER)")
        before = _state(path)
        assert fetch_all(eng, "SELECT count(*) AS n FROM asset", {}) == [{"n": 0}]
        assert _state(path) == before
        eng.dispose()
        path.unlink()
        with pytest.raises(sa.exc.OperationalError, match="no such file"):
            fetch_all(eng, "SELECT count(*) AS n FROM asset", {})
        assert list(tmp_path.iterdir()) == []
    finally:
        eng.dispose()


# ---- the engine's own connections, as the caller set them up ----

def _wal_database(tmp_path, kind):
    """A WAL database of one table whose writers are all closed, and the
    path to open it by: the file itself, a symlink in another folder, or the
    file made read-only (mode 444)."""
    folder = tmp_path / "data"
    folder.mkdir()
    path = folder / "db.sqlite"
    made = sqlite3.connect(path)
    made.execute("PRAGMA journal_mode = WAL")
    made.execute("CREATE TABLE t (a INTEGER)")
    made.execute("INSERT INTO t VALUES (1), (2)")
    made.commit()
    made.close()
    if kind == "mode 444":
        path.chmod(0o444)
    if kind == "symlink":
        (tmp_path / "link").mkdir()
        (tmp_path / "link" / "db.sqlite").symlink_to(path)
        return tmp_path / "link" / "db.sqlite"
    return path


def _files(tmp_path):
    return sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*"))


_READ_AND_END = r"""
import sys
import sqlalchemy as sa
from quorvel_core.db.engine import connect, fetch_all

url, how = sys.argv[1], sys.argv[2]
if how == "fetch_all":
    assert fetch_all(connect(url), "SELECT count(*) AS n FROM t", {}) == [{"n": 2}]
else:
    with sa.create_engine(url).connect() as conn:
        assert conn.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
"""


@pytest.mark.parametrize("kind", ["file", "symlink", "mode 444"])
@pytest.mark.parametrize("end", ["dispose", "process end"])
def test_a_read_of_a_wal_database_leaves_the_files_a_plain_read_leaves(tmp_path, kind, end):
    # The read-only connections of the reader's own could not remove the
    # WAL index they made: a 32 KiB db.sqlite-shm and an empty db.sqlite-wal
    # stayed beside the database (beside a symlink's target too, and on a
    # file of mode 444), after dispose() and after the process ended, where
    # plain SQLAlchemy leaves none.
    left = {}
    for how in ("plain", "fetch_all"):
        case = tmp_path / how
        case.mkdir()
        url = f"sqlite:///{_wal_database(case, kind)}"
        if end == "process end":
            run = subprocess.run([sys.executable, "-c", _READ_AND_END, url, how], capture_output=True, text=True,
                                 timeout=120)
            assert run.returncode == 0, run.stderr[-2000:]
        elif how == "plain":
            eng = sa.create_engine(url)
            with eng.connect() as conn:
                assert conn.exec_driver_sql("SELECT count(*) FROM t").scalar() == 2
            eng.dispose()
        else:
            eng = connect(url)
            assert fetch_all(eng, "SELECT count(*) AS n FROM t", {}) == [{"n": 2}]
            eng.dispose()
        left[how] = _files(case)
    assert left["fetch_all"] == left["plain"]


def _set_up(raw, record, aux):
    """A caller's connect listener: a PRAGMA, a function, a collation and an
    attached database on every connection of the engine."""
    raw.execute("PRAGMA case_sensitive_like = ON")
    raw.create_function("twice", 1, lambda x: 2 * x, deterministic=True)
    raw.create_collation("backwards", lambda a, b: (a < b) - (a > b))
    raw.execute("ATTACH DATABASE ? AS aux", (str(aux),))


SET_UP = {
    "a listener's PRAGMA": ("SELECT 'ABC' LIKE 'abc' AS v, 'abc' LIKE 'abc' AS w", None),
    "a listener's function": ("SELECT twice(a) AS v FROM t ORDER BY a", None),
    "a listener's collation": ("SELECT s AS v FROM t ORDER BY s COLLATE backwards", None),
    "a listener's attached database": ("SELECT x AS v FROM aux.o", None),
    "connect_args": ("SELECT stamp AS v FROM t ORDER BY a", {"detect_types": sqlite3.PARSE_DECLTYPES}),
    "a TEMP table of the connection": ("SELECT b AS v FROM tt", None),
}


# a declared type of the tests' own, which the driver reads by detect_types
sqlite3.register_converter("reader_test_moment", lambda value: datetime.datetime.fromisoformat(value.decode()))


@pytest.mark.parametrize("engine_kind,case", [
    (engine_kind, case) for case in SET_UP
    for engine_kind in ("file, connect()", "file, create_engine", "memory, connect()", "memory, StaticPool")
    # connect takes a URL alone
    if not (case == "connect_args" and engine_kind.endswith("connect()"))])
def test_a_read_answers_with_what_the_caller_set_up_on_the_engines_connections(tmp_path, engine_kind, case):
    # The read-only connections of the reader's own ran none of the caller's
    # connect listeners and none of its connect_args, and held none of its
    # TEMP tables: the listener's case_sensitive_like was lost ('ABC' LIKE
    # 'abc' answered 1), its function, collation and attached database were
    # refused ("no such function", "no such collation sequence", "no such
    # table: aux.o"), the TEMP table was not found, and detect_types gave
    # text for a timestamp. Each answers as plain SQLAlchemy answers on the
    # same engine.
    sql, connect_args = SET_UP[case]
    aux = tmp_path / "aux.sqlite"
    with sqlite3.connect(aux) as made:
        made.execute("CREATE TABLE o (x INTEGER)")
        made.execute("INSERT INTO o VALUES (7)")
    made.close()
    url = f"sqlite:///{tmp_path / 'db.sqlite'}" if engine_kind.startswith("file") else "sqlite://"
    if engine_kind.endswith("connect()"):
        eng = connect(url)
    else:
        pool = {"poolclass": sa.pool.StaticPool} if engine_kind.startswith("memory") else {}
        eng = sa.create_engine(url, connect_args={"check_same_thread": False, **(connect_args or {})}, **pool)
    sa.event.listen(eng, "connect", lambda raw, record: _set_up(raw, record, aux))
    try:
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE t (a INTEGER, s TEXT, stamp reader_test_moment)")
            conn.exec_driver_sql("INSERT INTO t VALUES (1, 'b', '2024-01-02 03:04:05'), "
                                 "(2, 'a', '2024-05-06 07:08:09'), (3, 'c', '2024-09-10 11:12:13')")
            conn.exec_driver_sql("CREATE TEMP TABLE tt (b INTEGER)")
            conn.exec_driver_sql("INSERT INTO tt VALUES (5)")
        with eng.connect() as conn:
            plain = [dict(row) for row in conn.exec_driver_sql(sql).mappings()]
        assert fetch_all(eng, sql, {}) == plain
        # twice: the second read on the connection the first one left
        assert fetch_all(eng, sql, {}) == plain
    finally:
        eng.dispose()
    if case == "a listener's PRAGMA":
        assert plain == [{"v": 0, "w": 1}]
    if case == "connect_args":
        assert plain[0]["v"] == datetime.datetime(2024, 1, 2, 3, 4, 5)


@pytest.mark.parametrize("form", ["path", "relative path", "file URI", "an engine of create_engine",
                                  "a dangling symlink", "URI of VFS unix-none", "URI of VFS unix-dotfile",
                                  "file://localhost URI of VFS unix-excl", "relative URI of VFS unix"])
def test_a_read_refuses_a_missing_file_in_any_form_and_creates_none(tmp_path, monkeypatch, form):
    # A read that opens a new connection looks for the file first: SQLite
    # would create an empty database there (at a symlink's target too). A
    # URI that named a VFS was let through, and the file was made.
    monkeypatch.chdir(tmp_path)
    path = tmp_path / "cmms.sqlite"
    named = path
    if form == "a dangling symlink":
        named = tmp_path / "link.sqlite"
        (tmp_path / "elsewhere").mkdir()
        named.symlink_to(tmp_path / "elsewhere" / "cmms.sqlite")
    url = {"relative path": "sqlite:///cmms.sqlite",
           "file URI": f"sqlite:///file:{path}?mode=rwc&uri=true",
           "URI of VFS unix-none": f"sqlite:///file:{path}?vfs=unix-none&uri=true",
           "URI of VFS unix-dotfile": f"sqlite:///file:{path}?vfs=unix-dotfile&uri=true",
           "file://localhost URI of VFS unix-excl": f"sqlite:///file://localhost{path}?vfs=unix-excl&uri=true",
           "relative URI of VFS unix": "sqlite:///file:cmms.sqlite?mode=rwc&vfs=unix&uri=true",
           }.get(form, f"sqlite:///{named}")
    eng = sa.create_engine(url) if form == "an engine of create_engine" else connect(url)
    before = _files(tmp_path)
    try:
        with pytest.raises(sa.exc.OperationalError) as err:
            fetch_all(eng, "SELECT count(*) AS n FROM asset", {})
        assert "no such file" in str(err.value) and str(named.name) in str(err.value)
        assert _files(tmp_path) == before
        # a writer creates it, as before; a read then reads it
        with eng.begin() as conn:
            conn.exec_driver_sql("CREATE TABLE asset (id INTEGER)")
        assert fetch_all(eng, "SELECT count(*) AS n FROM asset", {}) == [{"n": 0}]
    finally:
        eng.dispose()


def test_a_uri_of_the_in_memory_vfs_reads_with_no_file(tmp_path, monkeypatch):
    # The VFS memdb keeps its database in memory: nothing to look for, and
    # nothing made on disk.
    monkeypatch.chdir(tmp_path)
    eng = connect("sqlite:///file:/cmms.sqlite?vfs=memdb&uri=true")
    try:
        assert fetch_all(eng, "SELECT 1 AS one", {}) == [{"one": 1}]
    finally:
        eng.dispose()
    assert _files(tmp_path) == []
