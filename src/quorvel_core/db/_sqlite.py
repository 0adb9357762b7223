"""fetch_all on SQLite: the read-only guard around one query.

The statement runs on the driver's own connection, one of the engine's
pool with all that the caller set up on it. Before it is prepared, a PRAGMA
that sets a value or acts, the table-valued function of one that acts, and
a call of a function whose effect outlives the statement (fts3_tokenizer,
load_extension, fts5() and whatever else the library marks for direct use
only) are refused by its text (refusal). While it runs, query_only is on,
read first and put back (_QueryOnly), so that a caller's own setting stays.

The caller's authorizer and progress handler stay in force throughout, and
in place after the read: Python's sqlite3 cannot read either back, so the
read replaces neither where it does not know it. The engine's own
connections (connect: _Connection) keep what the caller sets through their
methods; on them the read adds its authorizer after the caller's, the
stricter answer winning (_Both), which lets the statement only read (no
ATTACH or DETACH, no PRAGMA that sets a value or acts, no transaction
command, no function as above), and a progress handler that stops it at
the time limit and answers Ctrl-C (in the main thread, the only one that
sees signals), calling the caller's handler beside it; the read's own
statements run with neither of the caller's, and both are put back exactly
(_Theirs). On other connections the read sets no callback: its time limit
is kept by interrupting the connection at the deadline from one watching
thread (_Deadlines), and its REGEXP registered where the statement's
program calls REGEXP (_calls_regexp); a Ctrl-C there stops it only in
REGEXP or in the caller's own progress handler. Afterwards the connection
is as it was: the transaction rolled back, query_only and the REGEXP
function that was registered on it before the read as they were, as far as
the latter is known (_registered). A Ctrl-C that one of the callbacks
swallowed is raised all the same (_CtrlC). A read that opens a new
connection of a file database whose file is missing is refused, and
creates none, whatever form its URL takes (connection).

A read refused only because virtual tables the connection meets for the
first time (R*Tree tables of a file database) had their modules prepare
writes to their own shadow tables runs again, once the engine has connected
every virtual table the read names (_connect_virtual_tables). The REGEXP
operator is registered for a read whose statement calls it: Python's
patterns, matched by RE2 within the read's time limit (_regexp, _Regexp). A
read whose text and bound values are large is dropped from the driver's
cache of prepared statements, which would keep it, and its values, until
pushed out (_KEPT_STATEMENT).
"""
from __future__ import annotations

import _signal
import os
import signal
import sqlite3
import threading
import time
import weakref
from typing import Any
from urllib.parse import parse_qsl, unquote

from . import _regexp
from ._statement import _NO_ROWS, _NOT_A_READ, _SEVERAL, _TOO_LONG

# PRAGMAs that take an argument and still only read: the schema and the
# database checks. Any other PRAGMA given a value sets it.
_READING_PRAGMAS = frozenset({
    "table_info", "table_xinfo", "table_list", "index_info", "index_xinfo", "index_list", "foreign_key_list",
    "foreign_key_check", "integrity_check", "quick_check",
})
# PRAGMAs that act without an argument.
_ACTING_PRAGMAS = frozenset({"incremental_vacuum", "optimize", "shrink_memory", "wal_checkpoint"})
# The schema tables: reading a table-valued pragma function
# (pragma_table_info('t')) asks the authorizer for them as if they were
# updated, though nothing is written (and query_only would refuse a write).
_SCHEMA_TABLES = frozenset({"sqlite_master", "sqlite_schema", "sqlite_temp_master", "sqlite_temp_schema"})

# SQLite virtual-machine steps between two calls of the progress handler: a
# few milliseconds of work at most.
_PROGRESS_STEPS = 20000


# SQLite functions a read may not call: those whose effect outlives the
# statement or reaches the process. SQLite marks them SQLITE_DIRECTONLY (it
# keeps them out of views, triggers and schema), which pragma function_list
# reports; fts3_tokenizer (it registers a full-text tokenizer, given as a
# raw pointer, on the connection for good, and gives a tokenizer's address)
# and load_extension (it loads a library into the process) are so marked in
# the builds known. fts5() hands out the full-text module's pointer
# interface.
_SQLITE_DIRECT_ONLY = 0x80000
_SQLITE_REFUSED = frozenset({"fts3_tokenizer", "load_extension", "fts5"})
_sqlite_refused: frozenset[str] | None = None


def _sqlite_refused_functions() -> frozenset[str]:
    """_SQLITE_REFUSED and every function this process's SQLite marks
    SQLITE_DIRECTONLY (read once)."""
    global _sqlite_refused
    if _sqlite_refused is None:
        listed: set[str] = set()
        probe = sqlite3.connect(":memory:")
        try:
            listed = {name.lower() for name, flags in probe.execute("SELECT name, flags FROM pragma_function_list")
                      if flags & _SQLITE_DIRECT_ONLY}
        except sqlite3.DatabaseError:
            pass  # a build without the function list: the names above
        finally:
            probe.close()
        _sqlite_refused = _SQLITE_REFUSED | listed
    return _sqlite_refused


def refusal(tokens: list[tuple[str, str]]) -> str | None:
    """Why fetch_all refuses a statement (its tokens, a query as
    _statement reads it) before SQLite prepares it: a PRAGMA that sets a
    value or acts, under EXPLAIN too (SQLite sets a PRAGMA's flag while it
    prepares the statement), the table-valued function of a PRAGMA that
    acts (pragma_optimize), and a call of a function whose effect outlives
    the statement or reaches the process (_sqlite_refused_functions; those
    SQLite marks for direct use only cannot be reached through a view,
    trigger or schema: a call of one is in the text). None for a statement
    that passes; on the engine's own connections the read's authorizer
    judges the same again while SQLite prepares it, on others these are
    the read's checks."""
    from ._statement import _ASCII_LOWER, _explained

    i = _explained(tokens, 0, False) if tokens[:1] == [("word", "explain")] else 0
    if tokens[i:i + 1] == [("word", "pragma")]:
        rest = tokens[i + 1:]
        if rest[1:2] == [("punct", ".")]:
            rest = rest[2:]  # past the database's name
        if rest and rest[0][0] not in ("word", "name"):
            return _NOT_A_READ.format(action="run a PRAGMA named by a string, which fetch_all does not read")
        pragma = rest[0][1].translate(_ASCII_LOWER) if rest else ""
        if rest[1:] and pragma not in _READING_PRAGMAS:
            return _NOT_A_READ.format(action=f"set PRAGMA {pragma}")
        if not rest[1:] and pragma in _ACTING_PRAGMAS:
            return _NOT_A_READ.format(action=f"run PRAGMA {pragma}")
    functions = _sqlite_refused_functions()
    for k, (kind, value) in enumerate(tokens):
        if kind not in ("word", "name"):
            continue
        name = value.translate(_ASCII_LOWER)
        if name in _ACTING_PRAGMA_TABLES:
            return _NOT_A_READ.format(action=f"run PRAGMA {name[len('pragma_'):]}")
        if name in functions and tokens[k + 1:k + 2] == [("punct", "(")]:
            return _NOT_A_READ.format(action=_REFUSED_CALL.format(name=name))
    return None


# The table-valued functions of PRAGMAs that act.
_ACTING_PRAGMA_TABLES = frozenset("pragma_" + name for name in _ACTING_PRAGMAS)
_REFUSED_CALL = "call {name}(), whose effect outlives the statement or reaches the process"


class _ReadGuard:
    """The authorizer of an SQLite connection while fetch_all reads through
    it: a statement may only read, and call no function whose effect
    outlives it (_sqlite_refused_functions). Every action is checked when SQLite
    prepares the statement, before anything runs, so a refused ATTACH
    creates no file. Setting an authorizer makes SQLite prepare every
    cached statement again, so none escapes the check.

    shadows: the (database, table) pairs of shadow tables whose writes may
    be prepared, while a virtual table is connected (_connect_virtual_tables);
    none while the read itself runs. regexp: whether the statement may call
    REGEXP as the connection has it; where not, a call of it stops the
    statement's preparation, nothing of it run, and is noted (wants_regexp),
    so that the read registers its own REGEXP first (_Regexp)."""

    _write_actions = frozenset({sqlite3.SQLITE_INSERT, sqlite3.SQLITE_UPDATE, sqlite3.SQLITE_DELETE})
    _ok, _deny = sqlite3.SQLITE_OK, sqlite3.SQLITE_DENY
    _reads = frozenset({sqlite3.SQLITE_SELECT, sqlite3.SQLITE_READ, sqlite3.SQLITE_RECURSIVE})
    _function, _pragma, _transaction = sqlite3.SQLITE_FUNCTION, sqlite3.SQLITE_PRAGMA, sqlite3.SQLITE_TRANSACTION
    _update = sqlite3.SQLITE_UPDATE
    _names = {sqlite3.SQLITE_ATTACH: "attach a database", sqlite3.SQLITE_DETACH: "detach a database",
              sqlite3.SQLITE_TRANSACTION: "begin or end a transaction",
              sqlite3.SQLITE_SAVEPOINT: "open or close a savepoint"}

    def __init__(self, shadows: frozenset[tuple[str, str]] = frozenset(), regexp: bool = True) -> None:
        self.refused: list[str] = []
        # for each refusal, the (database, table) of the write refused, or
        # None where the refusal was of something else
        self.writes: list[tuple[str, str] | None] = []
        self.wants_regexp = False
        self._shadows = shadows
        self._regexp = regexp
        self._refused_functions = _sqlite_refused_functions()

    def __call__(self, action: int, arg1: Any, arg2: Any, database: Any, source: Any) -> int:
        if action in self._reads:
            return self._ok
        if action == self._function:
            # arg2 is the function's name as SQLite registered it, however
            # the statement spells it
            name = str(arg2).lower()
            if name == "regexp" and not self._regexp:
                self.wants_regexp = True
                return self._deny
            if name not in self._refused_functions:
                return self._ok
            return self._refuse(_REFUSED_CALL.format(name=arg2))
        if action == self._pragma:
            name = str(arg1).lower()
            if name not in _ACTING_PRAGMAS and (arg2 is None or name in _READING_PRAGMAS):
                return self._ok
        if action == self._update and arg1 in _SCHEMA_TABLES and source is None:
            return self._ok
        if action == self._transaction and arg1 == "BEGIN":
            # The driver opens a transaction before a write, which is then
            # refused itself; the rollback afterwards ends it.
            return self._ok
        if action in self._write_actions:
            if (database, arg1) in self._shadows:
                return self._ok
            return self._refuse("change the database", (database, arg1))
        if action == self._pragma:
            return self._refuse(f"set PRAGMA {arg1}" if arg2 is not None else f"run PRAGMA {arg1}")
        return self._refuse(self._names.get(action, "change the database"))

    def _refuse(self, action: str, write: tuple[str, str] | None = None) -> int:
        self.refused.append(action)
        self.writes.append(write)
        return self._deny


# At most this many rounds of connecting virtual tables for one read, one
# shadow table each (an R*Tree has three, a full-text table up to five; a
# join names at most 64 tables): a guard against a loop, never reached.
_MAX_CONNECT_ROUNDS = 1024


def _is_shadow(raw: Any, database: str, table: str) -> bool:
    """Whether SQLite's catalogue lists the table as a shadow table: one that
    a virtual table keeps its data in (SQLite 3.37 and later list them)."""
    try:
        row = raw.execute("SELECT type FROM pragma_table_list(?) WHERE schema = ?", (table, database)).fetchone()
    except sqlite3.Error:
        return False
    return row is not None and row[0] == "shadow"


def _connect_virtual_tables(raw: Any, sql: str, sent: list[Any], writes: list[tuple[str, str] | None]) -> bool:
    """Connect every virtual table the read sql names, directly or through
    views, after it was refused for the writes its modules prepare on their
    shadow tables (writes: what the refused read would have written);
    whether that was all the read was refused for.

    A virtual table is connected the first time a statement of the
    connection names it, while SQLite prepares that statement; its module
    then prepares its own statements on its shadow tables, the writes among
    them too, for later use (R*Tree does; a table created on the same
    connection was connected by its creation). The read's guard refuses
    those writes, so that the read of a file database's R*Tree table is
    refused, and SQLite stops preparing at the first refusal: a read of
    several such tables shows one shadow table at a time. Here the read is
    prepared again, under EXPLAIN (so that nothing of it runs), by a guard
    that lets exactly the tables the catalogue lists as shadow tables be
    prepared for writing, each one let through as its write shows, until
    the whole statement prepares and all its virtual tables are connected.
    The read then runs again under the strict guard, which sees its tables
    connected and only read. ``query_only`` stops any write all the same.
    """
    explained = _under_explain(sql)
    allowed: set[tuple[str, str]] = set()
    for _ in range(_MAX_CONNECT_ROUNDS):
        tables = {write for write in writes if write is not None}
        if not tables or None in writes or tables <= allowed:
            return False
        # Listing a table makes SQLite connect any virtual table not yet
        # connected that it names: under the read's own guard.
        sqlite3.Connection.set_authorizer(raw, _ReadGuard())
        for database, table in tables - allowed:
            if not _is_shadow(raw, database, table):
                return False
            allowed.add((database, table))
        guard = _ReadGuard(frozenset(allowed))
        sqlite3.Connection.set_authorizer(raw, guard)
        try:
            raw.execute(explained, sent).close()
            return True
        except sqlite3.Error:
            writes = guard.writes
        finally:
            sqlite3.Connection.set_authorizer(raw, None)
    return False


def _under_explain(sql: str) -> str:
    """The read sql under EXPLAIN, which prepares the statement it explains
    without running it (a read that is an EXPLAIN already, as it is)."""
    from ._statement import _tokens

    try:
        explain = _tokens(sql, False)[:1] == [("word", "explain")]
    except Exception:  # a text the lexer refuses was refused before it came here
        explain = False
    return sql if explain else "EXPLAIN " + sql


# A read whose text and bound values hold more than this many characters (or
# bytes) is not left in the driver's cache of prepared statements, which
# keeps each statement with its last bound values until it drops it.
_KEPT_STATEMENT = 64 << 10
# The driver's statement cache of the engine's connections (connect), and
# the statements that push out whatever it keeps (as many as the driver's
# default cache holds, so that an engine made elsewhere is emptied too).
_CACHED_STATEMENTS = 64
_EMPTYING_STATEMENTS = 128


def _statement_size(sql: str, sent: list[Any]) -> int:
    return len(sql) + sum(len(value) for value in sent if isinstance(value, (str, bytes, bytearray, memoryview)))


def _drop_cached_statements(raw: Any) -> None:
    """Empty the driver's statement cache of the connection: it keeps the
    statements it prepared, least recently used first out, so that trivial
    statements of the engine's own push the others out (on a connection
    that fails them, nothing is done: the read's own outcome stands)."""
    try:
        for i in range(_EMPTYING_STATEMENTS):
            raw.execute(f"SELECT {i} AS emptying_the_statement_cache").close()
    except sqlite3.Error:
        pass


class _CtrlC:
    """Ctrl-C during a read, kept where a callback of the read swallows it.

    Python raises KeyboardInterrupt at the first look at pending signals,
    which may come at the entry of whichever Python callback SQLite calls
    next (the REGEXP function, the progress handler, the authorizer),
    before any of its code runs; the driver then takes the error as the
    callback's failure and reports its own ("user-defined function raised
    exception", "not authorized"). While a read runs in the main thread
    (the only one Python's signal handlers run in), SIGINT's handler is
    wrapped so that what the caller's handler raises is also kept here, to
    be raised when the driver's error comes back (check). While the
    connection is being put back as it was (hold), a Ctrl-C is held and
    handed to the caller's handler afterwards, so that nothing of the
    read's settings stays behind. Handlers that are not Python's (SIG_IGN,
    SIG_DFL) are left as they are."""

    def __init__(self) -> None:
        self.raised: BaseException | None = None
        self.holding = False
        self._held: tuple[int, Any] | None = None
        self._previous: Any = None

    def __enter__(self) -> _CtrlC:
        # (the signal module's own functions, without the enumerations that
        # signal.signal wraps around them: a few microseconds a read)
        if threading.current_thread() is threading.main_thread():
            previous = _signal.getsignal(signal.SIGINT)
            if callable(previous):
                try:
                    _signal.signal(signal.SIGINT, self._handler)
                    self._previous = previous
                except ValueError:  # not the main interpreter's main thread
                    pass
        return self

    def _handler(self, signum: int, frame: Any) -> None:
        if self.holding:
            self._held = (signum, frame)
            return
        try:
            self._previous(signum, frame)
        except BaseException as e:
            self.raised = e
            raise

    def check(self) -> None:
        """Raise what the caller's handler raised during the read, if
        anything."""
        if self.raised is not None:
            raise self.raised.with_traceback(None) from None

    def __exit__(self, *exc: Any) -> None:
        if self._previous is not None:
            _signal.signal(signal.SIGINT, self._previous)
            if self._held is not None:
                self._previous(*self._held)


class _Connection(sqlite3.Connection):
    """The driver's connection of the engines connect makes: it also keeps
    the SQL functions registered on it (by SQLAlchemy, or by the caller),
    so that a read that registers its own REGEXP puts back the one that was
    there (_registered), and the authorizer and progress handler the caller
    sets on it, so that a read applies them together with its own and puts
    them back exactly (_Theirs). Python's sqlite3 keeps no record of either
    to read back."""

    def create_function(self, name: str, narg: int, func: Any, *, deterministic: bool = False) -> None:
        super().create_function(name, narg, func, deterministic=deterministic)
        _functions_of(self)[(name.lower(), narg)] = (func, deterministic)

    def set_authorizer(self, *args: Any, **kwargs: Any) -> None:
        super().set_authorizer(*args, **kwargs)
        self.__dict__["_authorizer"] = args[0] if args else kwargs["authorizer_callback"]

    def set_progress_handler(self, *args: Any, **kwargs: Any) -> None:
        super().set_progress_handler(*args, **kwargs)
        handler = args[0] if args else kwargs["progress_handler"]
        n = args[1] if len(args) > 1 else kwargs["n"]
        self.__dict__["_progress"] = None if handler is None else (handler, n)


def _functions_of(raw: Any) -> dict[tuple[str, int], tuple[Any, bool]]:
    found = raw.__dict__.get("_functions")
    if found is None:
        found = raw.__dict__["_functions"] = {}
    return found  # type: ignore[no-any-return]


class _Capture:
    """Takes the functions a dialect's on_connect registers."""

    def __init__(self) -> None:
        self.functions: dict[tuple[str, int], tuple[Any, bool]] = {}

    def create_function(self, name: str, narg: int, func: Any, deterministic: bool = False) -> None:
        self.functions[(name.lower(), narg)] = (func, deterministic)


def _registered(raw: Any, dialect: Any, name: str, narg: int) -> tuple[Any, bool] | None:
    """The function (and whether deterministic) registered under name on
    the connection raw before the read: as it kept it (_Connection), or on
    a connection of another engine, the one its dialect registers on every
    connection it opens (SQLAlchemy's REGEXP, Python's re.search); None for
    none."""
    if isinstance(raw, _Connection):
        return _functions_of(raw).get((name, narg))
    capture = _Capture()
    try:
        dialect.on_connect()(capture)
    except Exception:  # a dialect that does more on its connections: nothing known
        return None
    return capture.functions.get((name, narg))


class _Regexp:
    """The read's REGEXP on the connection raw: registered only when the
    statement calls REGEXP (register), and the function that was there
    registered again after the read (put_back), as far as it is known
    (_registered)."""

    def __init__(self, raw: Any, dialect: Any, function: Any) -> None:
        self._raw, self._dialect, self._function = raw, dialect, function
        self.registered = False
        self._before: tuple[Any, bool] | None = None

    def register(self) -> None:
        self._before = _registered(self._raw, self._dialect, "regexp", 2)
        self.registered = True
        sqlite3.Connection.create_function(self._raw, "regexp", 2, self._function, deterministic=True)

    def put_back(self) -> None:
        if self.registered:
            func, deterministic = self._before if self._before is not None else (None, False)
            sqlite3.Connection.create_function(self._raw, "regexp", 2, func, deterministic=deterministic)
            self.registered = False


class _Theirs:
    """The authorizer and progress handler the caller set on a connection
    that keeps them (_Connection): taken off while the read runs statements
    of its own, applied together with the read's own while the read runs
    (install), and put back exactly afterwards."""

    def __init__(self, raw: Any) -> None:
        self._raw = raw
        self.authorizer = raw.__dict__.get("_authorizer")
        self.progress: tuple[Any, int] | None = raw.__dict__.get("_progress")

    def lift(self) -> None:
        """Take the callbacks off: none of the caller's or the read's is on."""
        sqlite3.Connection.set_authorizer(self._raw, None)
        sqlite3.Connection.set_progress_handler(self._raw, None, 0)

    def set(self) -> bool:
        """Whether the caller set either callback."""
        return self.authorizer is not None or self.progress is not None

    def install(self, guard: _ReadGuard, read: _Read) -> None:
        """The read's guard after the caller's authorizer, and its time limit
        beside the caller's progress handler."""
        theirs = self.authorizer
        sqlite3.Connection.set_authorizer(self._raw, guard if theirs is None else _Both(theirs, guard))
        sqlite3.Connection.set_progress_handler(self._raw, *read.progress_beside(self.progress))

    def put_back(self) -> None:
        """The caller's callbacks again, where they were lifted (each setting
        of an authorizer has SQLite prepare its statements anew, so the
        read sets none it need not)."""
        if self.authorizer is not None:
            sqlite3.Connection.set_authorizer(self._raw, self.authorizer)
        if self.progress is not None:
            sqlite3.Connection.set_progress_handler(self._raw, *self.progress)


class _Both:
    """The caller's authorizer, then the read's guard where the caller lets
    the action through: the stricter answer wins (SQLITE_DENY over
    SQLITE_IGNORE over SQLITE_OK). What the caller's authorizer answers
    otherwise (an error it raises, a value that is no int, an unknown code)
    is passed on as it is, for Python's sqlite3 and SQLite to read as they
    read it without the read: a denial, or SQLite's "authorizer
    malfunction"."""

    _ok, _ignore, _deny = sqlite3.SQLITE_OK, sqlite3.SQLITE_IGNORE, sqlite3.SQLITE_DENY

    def __init__(self, theirs: Any, guard: _ReadGuard) -> None:
        self._theirs, self._guard = theirs, guard

    def __call__(self, action: int, arg1: Any, arg2: Any, database: Any, source: Any) -> Any:
        answer = self._theirs(action, arg1, arg2, database, source)
        if not isinstance(answer, int) or answer not in (self._ok, self._ignore):
            return answer
        ours = self._guard(action, arg1, arg2, database, source)
        return ours if ours == self._deny or answer == self._ok else answer


# SQLite's words for a write that query_only stops.
_READ_ONLY = "attempt to write a readonly database"


class _QueryOnly:
    """SQLite's query_only switched on for the read where the connection has
    it off, and off again afterwards; a caller's own setting is read first
    and left as it is. checked: whether the switch back is tried first, as
    a no-op, on a connection whose authorizer the read does not know, so
    that the read never leaves query_only on where that authorizer would
    keep it from being switched off again; where the caller's authorizer
    keeps the read from reading or switching it, the read runs without it
    (and the caller's authorizer, which is then in force, with it)."""

    def __init__(self, raw: Any, checked: bool) -> None:
        self._raw, self._checked = raw, checked
        self.switched = False

    def switch_on(self) -> None:
        try:
            row = self._raw.execute("PRAGMA query_only").fetchone()
            if row is None or row[0]:
                return
            if self._checked:
                self._raw.execute("PRAGMA query_only = 0").close()
            self._raw.execute("PRAGMA query_only = 1").close()
        except sqlite3.DatabaseError:
            return
        self.switched = True

    def put_back(self) -> None:
        if self.switched:
            self._raw.execute("PRAGMA query_only = 0").close()
            self.switched = False


class _Deadlines:
    """One thread that stops reads at their time limit on connections whose
    progress handler the read leaves to the caller: it interrupts the
    connection (sqlite3_interrupt, which another thread may call) at the
    deadline. It holds only the reads in progress (add, until remove), and
    sleeps until the earliest of their deadlines; it ends after a minute
    without reads. A read removed is never interrupted: the interruption is
    made under the lock that removing takes."""

    _IDLE_SECONDS = 60.0

    def __init__(self) -> None:
        self._lock = threading.Condition()
        self._reads: dict[int, tuple[float, Any, list[bool]]] = {}
        self._thread: threading.Thread | None = None
        self._wakes = 0.0  # when the thread looks next

    def add(self, raw: Any, at: float, late: list[bool]) -> int:
        """Watch the connection raw until at, when late is marked and the
        connection interrupted; the key to remove it by."""
        key = id(late)
        with self._lock:
            self._reads[key] = (at, raw, late)
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="quorvel-sqlite-deadlines", daemon=True)
                self._thread.start()
            elif at < self._wakes:
                self._lock.notify()
        return key

    def remove(self, key: int) -> None:
        with self._lock:
            self._reads.pop(key, None)

    def _run(self) -> None:
        with self._lock:
            while True:
                now = time.monotonic()
                for key, (at, raw, late) in list(self._reads.items()):
                    if at <= now:
                        del self._reads[key]
                        late.append(True)
                        try:
                            raw.interrupt()
                        except sqlite3.Error:  # a connection closed meanwhile: nothing to stop
                            pass
                if not self._reads:
                    self._wakes = now + self._IDLE_SECONDS
                    self._lock.wait(self._IDLE_SECONDS)
                    if not self._reads:
                        self._thread = None
                        return
                    continue
                self._wakes = min(at for at, _, _ in self._reads.values())
                self._lock.wait(self._wakes - now)


_deadlines = _Deadlines()


# A view of a database that may call REGEXP: its SQL names it, or the
# caller's authorizer hides it from the read.
_VIEWS = "SELECT 1 FROM \"{}\".sqlite_schema WHERE type = 'view' AND (sql IS NULL OR instr(lower(sql), 'regexp'))"


def _views_may_call_regexp(raw: Any, kept: dict[str, Any]) -> bool:
    """Whether a view of a database of the connection may call REGEXP (where
    the look fails, it may). The answer is kept in kept (the pooled
    connection's info) with the databases' schema versions it was made for,
    and given again while they stand: a PRAGMA is prepared anew at little
    cost after query_only is switched, a statement that reads the schema
    at several times that."""
    try:
        names = [row[1] for row in raw.execute("PRAGMA database_list")]
        quoted = [name.replace('"', '""') for name in names]
        versions = [(name, raw.execute(f'PRAGMA "{name}".schema_version').fetchone()[0]) for name in quoted]
        known = kept.get("quorvel_views_calling_regexp")
        if known is not None and known[0] == versions:
            return known[1]  # type: ignore[no-any-return]
        union = " UNION ALL ".join(_VIEWS.format(name) for name in quoted)
        answer = raw.execute(f"SELECT EXISTS ({union})").fetchone()[0] == 1
    except sqlite3.Error:
        return True
    kept["quorvel_views_calling_regexp"] = (versions, answer)
    return answer


def _calls_regexp(raw: Any, sql: str, sent: list[Any]) -> bool:
    """Whether SQLite's program for the read sql calls the function REGEXP
    (through a view too), from the read prepared under EXPLAIN."""
    try:
        return any(isinstance(p4, str) and "Func" in opcode and p4.lower().startswith("regexp(")
                   for _, opcode, _, _, _, p4, *_ in raw.execute(_under_explain(sql), sent))
    except sqlite3.Error:  # the read itself meets the same error, and says it
        return False


class _Read:
    """One read of the text sql with the values sent, on the driver's
    connection raw: its time limit, its REGEXP, and what its callbacks
    met."""

    def __init__(self, raw: Any, dialect: Any, sql: str, sent: list[Any], limit: float) -> None:
        self.raw, self.sql, self.sent, self.limit = raw, sql, sent, limit
        self.deadline = time.monotonic() + limit
        self.late: list[bool] = []
        # The REGEXP operator (SQLite calls a function of that name, which
        # SQLAlchemy registers with Python's re, whose backtracking can run
        # for ever on a text of a few dozen characters and holds the
        # interpreter lock) is registered anew for a read that calls it:
        # Python's patterns matched by RE2, in time proportional to the text
        # (_regexp); the function that was there is put back afterwards
        # (_Regexp). The driver reports any error of the function, a refused
        # pattern or a Ctrl-C met inside it, as the function's failure: each
        # is kept here, to be raised for what it was.
        self.stopped: list[bool] = []
        self.refused_regexp: list[str] = []
        # whether the caller's own progress handler stopped the read
        self.stopped_by_theirs: list[bool] = []
        # whether the read switched query_only on (_QueryOnly)
        self.query_only = False
        self.swap = _Regexp(raw, dialect, self.regexp)

    def progress(self) -> int:
        # Called every _PROGRESS_STEPS steps of the read. A Ctrl-C met here
        # is raised in this call, which makes SQLite stop the read; the
        # driver then reports it as "interrupted".
        if time.monotonic() > self.deadline:
            self.late.append(True)
            return 1
        return 0

    def progress_beside(self, theirs: tuple[Any, int] | None) -> tuple[Any, int]:
        """The read's progress handler and its number of steps, calling the
        caller's handler (theirs: the handler and its number of steps, or
        None) about as often as SQLite would: at every call where the
        caller's number is at most the read's own, else every k calls of
        about its number divided by k steps each. What the caller's handler
        answers stops the read as it would stop a plain one; an error it
        raises is passed on as it is, for Python's sqlite3 to report."""
        if theirs is None or theirs[1] < 1:
            return self.progress, _PROGRESS_STEPS
        handler, steps = theirs
        every = -(-steps // _PROGRESS_STEPS)
        count = 0
        ours = self.progress
        stopped = self.stopped_by_theirs

        def both() -> int:
            nonlocal count
            if ours():
                return 1
            count += 1
            if count < every:
                return 0
            count = 0
            try:
                if handler():
                    stopped.append(True)
                    return 1
            except KeyboardInterrupt:
                raise
            except BaseException:
                stopped.append(True)
                raise
            return 0

        return both, steps // every

    def regexp(self, pattern: Any, text: Any) -> bool | None:
        try:
            return _regexp.search(pattern, text, self.deadline)
        except _regexp.RegexpRefused as e:
            self.refused_regexp.append(str(e))
            raise
        except _regexp.RegexpTooLong:
            self.late.append(True)
            raise
        except KeyboardInterrupt:
            self.stopped.append(True)
            raise

    def _rows(self, ctrl_c: _CtrlC) -> list[dict[str, Any]]:
        cursor = self.raw.cursor()
        try:
            cursor.execute(self.sql, self.sent)
            if cursor.description is None:
                raise ValueError(_NO_ROWS)
            keys = [column[0] for column in cursor.description]
            rows = [dict(zip(keys, row)) for row in cursor.fetchall()]
        finally:
            cursor.close()
        ctrl_c.check()
        return rows

    def guarded(self, theirs: _Theirs, ctrl_c: _CtrlC) -> list[dict[str, Any]]:
        """The read under its own authorizer and progress handler, each
        together with the caller's (theirs), run again where it met a call of
        REGEXP before the read's own was registered (once), and where it met
        only a virtual table's connection (_connect_virtual_tables, once)."""
        connected = False
        while True:
            guard = _ReadGuard(regexp=self.swap.registered)
            theirs.install(guard, self)
            try:
                return self._rows(ctrl_c)
            except sqlite3.Error as e:
                # a Ctrl-C that a callback of the read swallowed, whichever
                ctrl_c.check()
                if guard.wants_regexp and not self.swap.registered:
                    self.swap.register()
                    continue
                if guard.refused:
                    theirs.lift()
                    if not connected and _connect_virtual_tables(self.raw, self.sql, self.sent, guard.writes):
                        connected = True
                        continue
                    ctrl_c.check()
                    raise ValueError(_NOT_A_READ.format(action=guard.refused[0])) from None
                raise self.failure(e, ctrl_c_in_callbacks=True) from e
            finally:
                # the statements the read runs next are its own
                theirs.lift()

    def unguarded(self, ctrl_c: _CtrlC, kept: dict[str, Any]) -> list[dict[str, Any]]:
        """The read on a connection whose authorizer and progress handler the
        read does not know, and leaves to the caller: its REGEXP registered
        where its program calls REGEXP (through a view too, where a view
        may: _views_may_call_regexp, kept: the pooled connection's info),
        its time limit kept by an interruption at the deadline
        (_Deadlines)."""
        if not self.swap.registered and _views_may_call_regexp(self.raw, kept) and _calls_regexp(
                self.raw, self.sql, self.sent):
            self.swap.register()
        watched = _deadlines.add(self.raw, self.deadline, self.late)
        try:
            return self._rows(ctrl_c)
        except sqlite3.Error as e:
            ctrl_c.check()
            raise self.failure(e, ctrl_c_in_callbacks=False) from e
        finally:
            _deadlines.remove(watched)

    def failure(self, e: sqlite3.Error, ctrl_c_in_callbacks: bool) -> BaseException:
        """What the read raises for the driver's error e. ctrl_c_in_callbacks:
        whether an interruption that neither the time limit nor the caller's
        progress handler made can only be a Ctrl-C met in one of the read's
        callbacks (where the read holds the progress handler)."""
        import sqlalchemy as sa

        if self.stopped:
            return KeyboardInterrupt()
        if self.refused_regexp:
            return ValueError(self.refused_regexp[0])
        interrupted = isinstance(e, sqlite3.OperationalError) and str(e) == "interrupted"
        if self.late and not interrupted:
            # REGEXP met the time limit (the progress handler's own stop, or
            # the interruption at the deadline, is the "interrupted" below)
            return ValueError(_TOO_LONG.format(seconds=self.limit))
        if isinstance(e, sqlite3.ProgrammingError) and "one statement at a time" in str(e):
            return ValueError(_SEVERAL)
        if self.query_only and isinstance(e, sqlite3.OperationalError) and str(e) == _READ_ONLY:
            # a write the read's own query_only stopped (a function of a
            # virtual table's that writes its tables, full text's optimize())
            return ValueError(_NOT_A_READ.format(action="change the database"))
        if interrupted:
            if self.late:
                return ValueError(_TOO_LONG.format(seconds=self.limit))
            if ctrl_c_in_callbacks and not self.stopped_by_theirs:
                # Only the progress handler stops a read of this connection
                # while fetch_all holds it: the interruption was Ctrl-C.
                return KeyboardInterrupt()
        # the driver's error as SQLAlchemy reports it
        return sa.exc.DBAPIError.instance(self.sql, self.sent, e, sqlite3.Error)


def fetch(conn: Any, compiled: Any, bound: dict[str, Any], limit: float,
          calls_regexp: bool = False) -> list[dict[str, Any]]:
    """The rows of one query (compiled for SQLite, with its parameters'
    values bound) on the connection conn holds, read as the module's
    overview says, stopped after limit seconds; calls_regexp: whether the
    text itself calls REGEXP (the read's own then registered at once, not
    after a first preparation meets it)."""
    import sqlalchemy as sa

    # The read runs on the driver's own connection, past SQLAlchemy's
    # execution: SQLAlchemy closes a connection on which a statement met an
    # interruption (Ctrl-C), and an in-memory database ends with its
    # connection.
    raw = conn.connection.dbapi_connection
    read = _Read(raw, conn.dialect, compiled.string, [bound[name] for name in compiled.positiontup], limit)
    # The caller's authorizer and progress handler are known on the engine's
    # own connections (_Connection); on others the read leaves both as they
    # are, in force, and sets neither.
    theirs = _Theirs(raw) if isinstance(raw, _Connection) else None
    only = _QueryOnly(raw, checked=theirs is None)
    with _CtrlC() as ctrl_c:
        try:
            if theirs is not None and theirs.set():
                theirs.lift()
            only.switch_on()
            read.query_only = only.switched
            if calls_regexp:
                read.swap.register()
            if theirs is not None:
                rows = read.guarded(theirs, ctrl_c)
            else:
                rows = read.unguarded(ctrl_c, conn.connection.info)
        except BaseException as e:
            ctrl_c.holding = True
            # (what putting back meets gives way to the read's own outcome)
            _put_back(read, only, theirs)
            if isinstance(e, sqlite3.Error):
                raise sa.exc.DBAPIError.instance(read.sql, read.sent, e, sqlite3.Error) from e
            raise
        ctrl_c.holding = True
        failed = _put_back(read, only, theirs)
        if failed is not None:
            raise sa.exc.DBAPIError.instance(read.sql, read.sent, failed, sqlite3.Error) from failed
        return rows


def _put_back(read: _Read, only: _QueryOnly, theirs: _Theirs | None) -> sqlite3.Error | None:
    """Leave the connection as the read found it: the transaction rolled
    back, query_only and REGEXP as they were, a large read out of the
    statement cache, the caller's callbacks back in place; each step taken
    whatever the one before met (the first error met, if any, is returned).
    The setting, the function and the callbacks belong to the connection,
    which writers and the caller's own statements use next."""
    raw = read.raw
    steps = [raw.rollback, only.put_back, read.swap.put_back]
    if _statement_size(read.sql, read.sent) > _KEPT_STATEMENT:
        steps.append(lambda: _drop_cached_statements(raw))
    if theirs is not None:
        steps.append(theirs.put_back)
    failed = None
    for step in steps:
        try:
            step()
        except sqlite3.Error as e:
            failed = failed or e
    return failed


# A read that opens a new connection of a file database looks for the file
# first (_refuse_missing_file, run by SQLAlchemy just before the driver
# opens a connection of the engine's own URL), so that it creates none.
_reading = threading.local()
_looking: weakref.WeakSet[Any] = weakref.WeakSet()  # the dialects that look
_looking_lock = threading.Lock()


def _database_file(args: Any, options: Any) -> str | None:
    """The file a connection of these driver arguments opens, where the
    driver would create it when missing: None for an in-memory database
    (":memory:", a URI of mode=memory or of the in-memory VFS memdb) or
    arguments read otherwise. A URI that names another VFS (unix-none,
    unix-dotfile, unix-excl, a VFS of an extension's) names a file on disk
    all the same."""
    name = args[0] if args else options.get("database")
    if isinstance(name, os.PathLike):
        name = os.fspath(name)
    if not isinstance(name, str) or name in ("", ":memory:"):
        return None
    if not (options.get("uri") and name.startswith("file:")):
        return name
    # SQLite's own reading of a file URI: an authority (empty or localhost)
    # after file://, the path up to ? or #, its %XX escapes decoded
    rest, _, query = name[len("file:"):].partition("?")
    rest = rest.partition("#")[0]
    settings = dict(parse_qsl(query.partition("#")[0], keep_blank_values=True))
    if settings.get("mode") == "memory" or settings.get("vfs") == "memdb":
        return None
    if rest.startswith("//"):
        authority, slash, path = rest[2:].partition("/")
        if authority not in ("", "localhost"):
            return None
        rest = slash + path
    path = unquote(rest)
    return None if path in ("", ":memory:") else path


def _refuse_missing_file(dialect: Any, record: Any, args: Any, options: Any) -> None:
    """SQLAlchemy's do_connect hook: while a read opens a connection, a file
    database whose file is missing is refused, named by its path, before
    the driver would create it (writers create it as before)."""
    if not getattr(_reading, "active", False):
        return
    path = _database_file(args, options)
    if path is not None and not os.path.exists(path):
        raise sqlite3.OperationalError(
            f"fetch_all reads the SQLite database {path}, and there is no such file (a read creates no file)")


def _look_for_missing_files(engine: Any) -> None:
    """Make reads of the engine refuse a missing database file (once per
    engine)."""
    import sqlalchemy as sa

    dialect = engine.dialect
    if dialect in _looking:
        return
    with _looking_lock:
        if dialect not in _looking:
            sa.event.listen(engine, "do_connect", _refuse_missing_file)
            _looking.add(dialect)


def connection(engine: Any) -> Any:
    """A connection of the engine's own pool for one read (engine.connect()),
    with all that the caller set up on it; a new one opened for it only
    where its database file is there."""
    _look_for_missing_files(engine)
    outer = getattr(_reading, "active", False)
    _reading.active = True
    try:
        return engine.connect()
    finally:
        _reading.active = outer
