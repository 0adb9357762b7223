"""The database layer: read-only, parameterised queries on SQLAlchemy Core.

``connect(url)`` opens an engine: the standard library's SQLite by default
(in memory, or a file), PostgreSQL through psycopg 3 with a
``postgresql+psycopg://`` URL. ``fetch_all(engine, sql, params)`` runs one
query with its ``:name`` parameters bound by the driver, never formatted
into the SQL text, inside a read-only transaction that is rolled back
afterwards, and returns the rows as dicts.

It only reads. Before anything is sent, the text is read as the server will
read it (comments, quoted names, string literals with their escapes and
dollar quotes): it must hold exactly one statement, and that statement must
be a query (SELECT, WITH ... SELECT, VALUES, TABLE, EXPLAIN of one without
ANALYZE, its options read as the server reads them; on SQLite also a PRAGMA
that reads). Everything else is refused
before the server sees it, with the reason: several statements, a statement
of another kind (COPY, CHECKPOINT, SET, DISCARD, a transaction command,
...), a WITH whose parts change rows, SELECT ... INTO, SELECT ... FOR UPDATE
or FOR SHARE, and on PostgreSQL a call of a server function known to act
outside the transaction or on the server's files (signalling or ending
sessions, advisory locks, reloading the configuration, reading, listing,
describing or writing server files, large objects, changing settings,
running a query given as text), whether its name is written plainly,
quoted, in any case or with its schema, and XMLTABLE. A name written with
Unicode escapes (U&"...") is refused, whatever it names, and so is an escape
string (E'...') followed by another string, which the server may read as
more of it. A column may be named update or delete.

On PostgreSQL what the query can reach is then judged by the server's own
catalogue, before the query runs: every function and operator the text names
or uses without naming (= in IN, the comparisons of BETWEEN, LIKE), resolved
as the server resolves them (search path, schema, case, the overloads whose
number of arguments fits; an operator of the database's own where the
server would find it, or in the schema OPERATOR(schema.op) names); what the
views it reads run, view within view, and the row security policies that
apply to its reads (those of the role each relation is read as: a view
reads its tables as its owner, a security invoker view as the reading
role), the tables that inherit from those it reads, the
wrapper of a foreign table, what the default arguments of the functions it
calls call, aggregates' steps, the commutators and negators the planner may
put in place of an operator, read off the server's parsed form of each
(never its text); a domain's checks where a value is coerced to the domain
(a function that builds a row from JSON or hstore coerces into the fields
of any row it is given); the database's own casts where their two types
meet (an explicit one where the text casts to its type), and those that
the server's functions call for a value of any type (to json, for the JSON
builders, every field and element of rows and arrays included; to text,
for text concatenation with another type, quote_literal and
quote_nullable); its type modifier input functions, all of them, where a
server's reader of type names may be given a name as text (to_regtype,
to_regprocedure, to_regoperator, has_function_privilege and
has_type_privilege of a name, pg_get_object_address, a value that may be
text cast to regtype, regprocedure or regoperator, or given their type with
a value of unknown type; a regtype read, or cast from an oid, reads no
name); its operators where values of their operand types can meet, for the
types each use of the operator shows where it shows them (a column, a
literal, a parameter, a cast standing alone beside it: x = 1 on an integer
column meets no = on text), else a column's type where the text names the
column, or takes every column (a row compared or built with *, a row of
what it reads used as a value, * among the columns of rows that DISTINCT, a
UNION or an ORDER BY position compares, a NATURAL join), and the types the
server's implicit casts lead to from those (a varchar compared by an = on
text of the database's own); its input and output functions of the types
that occur and the members of the operator families that sorting, grouping
and the indexes of the tables read use for the types whose values it may
compare (a type whose values it only reads, or reads none of, compares
nothing). The columns a function returns (its OUT and TABLE parameters, the
fields of the rows it gives, a column definition list) are followed as a
relation's columns are, and so are the columns a view's query reads.
Objects of the database's own that the query does not reach refuse
nothing. A function the catalogue marks VOLATILE is refused, apart from a few that only read and leave nothing
behind (random(), clock_timestamp(), timeofday(), gen_random_uuid(),
pg_sleep() and its SQL forms, the sizes of a relation's, a database's and a
tablespace's files, the server's WAL positions and where it stands in
recovery: pg_is_in_recovery() and its kin; of the extensions shipped with
the server, uuid-ossp's UUIDs, pgcrypto's random bytes, salts and PGP
encryption, tablefunc's normal_rand and pgstattuple's statistics), and so is one
that runs a query given as text or one the check cannot see
(ts_rewrite(tsquery, text), ts_stat, query_to_xml, table_to_xml, and the
extensions' crosstab, connectby and xpath_table), one that reads or
describes the data directory (pg_tablespace_location,
pg_relation_filepath), one that takes a transaction id (txid_current), one
that makes a value of a type given by its oid or name (domain_in, record_in,
array_in, range_in, multirange_in, and from PostgreSQL 16 pg_input_is_valid
and pg_input_error_info), whose checks the check cannot see, and
one that the server computes without looking for its cancellation, which no
time limit stops (the XML library's XPath: xpath, xpath_exists, XMLEXISTS,
and the extension's XPath and XSLT functions), known by its entry point in
the server or in the extension's library, so by any name. A foreign table is
read through its wrapper, which the catalogue marks VOLATILE in the wrappers
shipped with the server: reading one is refused, and so is reading a
partitioned table with a foreign partition, as a whole, also where the
planner would prune that partition from the plan (the judgement follows
every partition a read of the table may scan, before anything is planned). A function of the
database's own refused as volatile is named with the label to give it where
it only reads. Plain reads, joins, aggregates, window functions and the
usual text, date and number functions run as before.

A read holds one connection of the engine's pool and waits for no other:
its transactions, the judgement and the query run on that one connection,
and nothing relies on the session outliving a transaction, so that reads
work wherever plain reads of the same engine do (few connection slots, a
transaction-pooling pooler such as PgBouncer, a hot standby). Each of its
transactions is read committed, whatever the session's default isolation (a
query of one statement reads the same rows either way). Names are read as
the server reads them: cut to its identifier length (63 bytes, on a
character's boundary), those written without quotes folded as it folds them
(their ASCII letters in lower case, and in an encoding of one byte a
character their other letters too, as the database's locale says).
The judgement reads the catalogue with a few lean lookups, in as many round
trips as what they find leads to, each in a transaction of its own that
holds no lock once it is back. A read takes no lock of its own: the only
locks it holds are those the server takes for its query, in the server's
order, as for a plain read of it (a view, the tables it reads and the one
partition that pruning leaves, never every partition; nothing that another
session's migration then waits for in another order). The read's last
round trip takes, in this order: the confirmation that the judgement stands
(on the session it was made on: the same server incarnation and database,
role, search path and temporary schema, whatever state a pooled session
carries; no row of the catalogue it was made from changed, none gone and
none new); the query declared as a cursor: parsed and planned once, taking
the server's locks and waiting for a change in progress as a plain read
waits, within the time limit, and started; the judgement confirmed again,
everything it stands on (relations, views' queries, row security and the
policies of the roles they are read as, memberships, partitions and their
attachments, indexes, functions, operators, types, casts, operator
families, names), so that nothing of the database's own that changed while
the query waited for a lock produces a row; and only then the rows
fetched. Nothing of the query reaches the server's parser or planner
before the first confirmation, for the server runs code of the database's
own while it parses and plans (an operator's selectivity estimator on the
column's statistics, plan-time partition pruning, a domain's check on a
literal). The confirmations' own lookups of the catalogue run in
savepoints that are rolled back once they have answered, so that the locks
they take on the catalogue's tables are let go at once. Where the
confirmation once the query is planned finds the catalogue changed, the
read keeps its transaction and the locks the server took for the query,
and is judged again within it, on a catalogue those locks keep still. An
error the server gives for the query (a privilege, a lock timeout, a
relation that does not exist) ends the read at once with the server's
words, as a plain read reports it; a read writes an error into the
server's log only there, or where a confirmation finds the catalogue
changed: two lines, the failure and its statement of one line. A text read
again whose judgement stands is read in that one round trip: on a cluster
where no read of the engine has seen a commit for a second, the
confirmations compare the cluster's snapshot alone; beside other sessions'
commits they compare what the judgement stands on, where the snapshot has
moved: the first time the catalogue rows it was made from, asked for again,
and with them the judgement's slices of the catalogue (each catalogue table
its lookups read, by the keys they asked: every row by its place and the
transaction that wrote it), which later confirmations compare instead,
single tables read by their keys' indexes; the confirmation that does so is
prepared once in the read's transaction for both of its confirmations
(planned once) and deallocated before the transaction ends, whatever way
it ends. That costs what the query reaches, not what the database holds: a
table of thousands of partitions costs no more than one of a few. Where the
catalogue has changed, the text is judged anew, its first round fetching
what its last judgement reached (a text last refused is confirmed by its
judgement before on the same session, should the catalogue be as it was
then, without an error).
``bench/reader_cost.py`` measures both costs against plain reads of the
same queries: on an 8-core machine shared with other work, a read whose
judgement stands cost 1.2 to 2.7 plain reads on a quiet cluster (the most
for the shortest reads, a plain read of about half a millisecond) and 1.9
to 9.8 beside a writer committing every millisecond; a read whose plain
read is mostly planning or the parameters' transfer (a table of 3000
partitions read whole, ``= ANY`` of a million values) costs about one.
The read itself is never prepared: no statement or plan of a read stays on
the pooled session. A read whose session resolves names otherwise (another
role or search path, temporary objects made on it, also left there by
another client of a transaction pooler) is judged as that session resolves
them: a judgement, a refusal included, is confirmed only on the session it
was made on, and one whose rounds a pooler ran on sessions that resolve
names otherwise is made again. A read that a hot standby cancels, or whose
session it ends, for the recovery it replays is made again, on another
connection where needed, within the time limit (also where the driver
gives the standby's words only in its message of the lost connection; a
session the standby ends while it sends rows cannot say why: one lost
without the server's word is made again where the standby's count of
recovery conflicts grows within a second of the loss); a session ended for
another reason (an administrator's pg_terminate_backend, a server shutting
down) ends the read with the server's own words, as a plain read reports
them. A connection that another thread of this process closes under a read
(a pool disposed of, or SQLAlchemy's SingletonThreadPool, which closes
other threads' connections, in use or not, when it has more threads than
its size) ends the read's wait within a tenth of a second, however the
closed socket's descriptor is used next (the read waits on a duplicate of
the socket it began on), and is replaced by another, the read made again,
within the time limit.

The server's own window: what the server itself does with definitions
committed after the first confirmation while it parses, plans and starts
the query (during a wait for a lock another session holds, or in the
instant after the confirmation, or while code of the database's own runs):
an operator's estimator, plan-time and executor-start pruning, a domain's
check on a literal, a range's comparison, a type modifier input, an
aggregate's initial state, a foreign table's wrapper starting its scan.
That runs on the catalogue as it is then, before the confirmation once the
query is planned can look at it, which keeps the query from producing a
row of anything changed; the read takes no lock and no further step to
close that window, like a definition committed while the query runs: one
the server takes no lock for (a function's label or body, an operator,
cast or type of the database's own) can be taken up by the server for the
rest of the query, as in a plain read (the server takes up committed
changes of the catalogue whenever the backend next takes a lock it does
not hold yet). What such code does there is bounded by the privileges of
the role the engine connects as.

The server runs code of the database's own for a query by these routes,
and the judgement follows each before the query reaches the server: named
calls (resolved as the server resolves them: search path, schema, case,
overloads); views and their rules (their parsed query, view within view);
the row security policies that apply to the role each relation is read as
(the reading role, the owner of a view that reads it, or a role whose
privileges one of them has; a security invoker view reads as the reading
role), with what their subqueries read; the default arguments of the
functions called, aggregates' steps and planner support functions, and
columns computed at read; domains (their checks wherever a value is coerced
to one, literals included); casts of the database's own from types that
occur (an implicit one followed to the type it leads to, and its
operators), and those that the server's functions call for a value of any
type (the JSON builders' casts to json, for every field and element of
rows and arrays; text concatenation's, quote_literal's and
quote_nullable's casts to text); type modifier input functions, where a
server's reader of type names is given a name as text (to_regtype and its
kin, has_function_privilege and has_type_privilege of a name,
pg_get_object_address, a value that may be text made a regtype,
regprocedure or regoperator); operators (those the server chooses for the
types their operands have, through its own implicit casts too), their
commutators and negators, their functions and selectivity estimators, and
the members and support functions of the operator families that joins,
sorts, grouping, equivalence classes, indexes and partition keys use;
range types (their subtype's ordering, canonical and difference
functions); the input and output functions of every type that occurs, the
columns functions return and those views' queries read included; a
foreign table's wrapper; and parameters, as the types the driver sends them
as. This map is the reader's promise, each route of it tested. A route it
does not list (a type's modifier output function called by format_type or
by the functions that print a stored expression, say), like what a
function of the database's own does inside its body, is bounded by the
privileges of the role the engine connects as.

On SQLite a read runs on a connection of the engine's own pool, as a plain
read of the engine would, with all that the caller set up on it (the
engine's connect listeners and ``connect_args``: PRAGMAs, functions,
collations, attached databases, the driver's type detection; TEMP tables
made on the connection), and it leaves no file that a plain read would not
leave (a WAL database's ``-wal`` and ``-shm`` files go with its last
connection). A read that must open a new connection of a file database
whose file is missing fails with ``sqlalchemy.exc.OperationalError`` naming
the path, and creates no file, whatever form the URL takes (a path, a
``file:`` URI, one that names a VFS of SQLite's such as ``unix-none`` or
``unix-dotfile``; a URI of the in-memory VFS ``memdb`` names no file); a
connection the pool already holds reads what it opened, as a plain read
does, and writers create a missing file as before. Before SQLite prepares
it, a statement that would do more than read is refused: a PRAGMA that
sets a value or acts (under EXPLAIN too: SQLite sets a PRAGMA's value
while it prepares it), the table-valued function of one that acts
(``pragma_optimize``), and a call of a function whose effect outlives it
(fts3_tokenizer, which registers a tokenizer on the connection or gives its
address, load_extension, fts5(), and whatever else the library marks for
direct use only, which no view or trigger may call), so that nothing it
does outlives the call on a connection that others use next. While it
runs, ``query_only`` is on: read first, switched on where the connection
has it off and off again afterwards, so that a caller's own setting stays
as the caller left it.

The caller's own guards on the connection apply to the read as to a plain
read, and are in place after it, whatever its outcome (answered, refused,
stopped by the time limit or Ctrl-C, failed): what the caller's authorizer
hides (``SQLITE_IGNORE``) reads NULL, what it denies fails with the
driver's error as SQLAlchemy reports it, and its progress handler is
called, and stops the read, as in a plain read. On the connections of an
engine that ``connect`` made, which keep the authorizer and progress
handler set through their own ``set_authorizer`` and
``set_progress_handler``, the read adds an authorizer of its own after the
caller's, the stricter answer winning, that lets the statement only read
(no ATTACH or DETACH, no PRAGMA that sets a value or acts, no transaction
command, no function as above, through views too), and a progress handler
beside the caller's, which it calls about as often as SQLite would; the
read's own statements (``query_only``) run with neither of the caller's,
and both are put back exactly. On other connections (an engine made with
``sqlalchemy.create_engine``, whatever its pool) Python's ``sqlite3``
cannot tell the read what the caller set, and a callback the read replaced
could not be put back: there the read sets no authorizer and no progress
handler, and keeps its limits without them: the checks of the text above,
``query_only`` where the caller's authorizer lets the read switch it (where
it does not, that authorizer bounds the read), the time limit by
interrupting the connection at the deadline (``sqlite3_interrupt``, from
one thread that watches every such read), and its ``REGEXP`` wherever the
statement's program calls it. A Ctrl-C there stops the read at once only
where it comes in ``REGEXP`` or in a progress handler of the caller's;
otherwise it is raised when the statement ends or its time limit stops it.
A callback set on a connection of ``connect`` past its own methods
(``sqlite3.Connection.set_authorizer(raw, ...)``) is unknown to the read
likewise: the read's own callbacks stand in its place while the read runs,
and it is gone afterwards. Virtual
tables (R*Tree, full text) read on file databases as in memory: when a read
names virtual tables its connection has not met (directly, in a join or
through a view), the engine connects them all, letting through only the
writes their modules prepare on their own internal tables, which never run;
writing through them stays refused. ``REGEXP`` takes Python's
regular-expression syntax and answers as ``re.search`` does (case folding,
``\\b``, ``\\B`` and ``$`` included), but it is matched by RE2 in time
proportional to the text, and other threads keep running while it matches;
it looks at the time limit and at Ctrl-C itself, at least once a second,
matching a long text piece by piece. Patterns that only a backtracking
matcher can handle (backreferences, lookahead and lookbehind, conditional
groups, possessive quantifiers, atomic groups) are refused with a
``ValueError`` that names the construct, and so are arguments of mismatched
kinds, patterns of more than 20000 characters, and a text too long for one
call of RE2 with a pattern it cannot be cut into pieces for (one whose
matches have no bound in length, that is not one run of one class, such as
``.*``, between two parts of bounded length, that takes its characters at
more than 256 places, counted repetitions written out, and whose runs of
one class are longer than 1000 characters in the text, or, capped at the
longest the text holds, make a program too large to compile at once), with
the length of the texts the pattern is answered on. Preparing a pattern
(read, written for RE2, compiled) costs a few tenths of a millisecond, some
three to five times what ``re`` takes to compile it, and one that holds a
Unicode class of hundreds of ranges (``\\w``, ``\\W``) one to two
milliseconds, some 20 times ``re``: RE2 compiles such a class into a tree
of UTF-8 byte ranges, which no pattern shares with another. The last 128
patterns stay prepared, so that a query of one pattern pays it once; a
query that gives each row a pattern of its own pays it for every row
(10,000 rows, each with its own ``\\w`` pattern, take some 17 s where
``re`` takes 1 s; under ``(?a)`` the class is ASCII and cheap). The
function is the read's own, registered only for a statement that calls
``REGEXP`` (directly or through a view; a ``REGEXP`` that the statement
reaches only through a generated column's expression is the connection's
own, as in a plain read): a read without one leaves the connection's
``REGEXP`` as it is, and once a read with one is over, the connection's
``REGEXP`` is again the one it had where the reader knows it: on the
connections of an engine that ``connect`` made, whatever was registered
through the connection's ``create_function`` (SQLAlchemy's, Python's
``re.search``, or the caller's own); on other connections, SQLAlchemy's. A
function registered past that method
(``sqlite3.Connection.create_function(raw, ...)``), or on a connection of
an engine made otherwise, gives way to SQLAlchemy's after such a read:
Python's ``sqlite3`` keeps no record of a connection's functions to read
back, and SQLite frees the function that a new one replaces.
The driver's cache of prepared statements holds at most 64 per connection,
and a read whose text and values hold more than 64K characters is dropped
from it.

Each read runs within a time limit, ``STATEMENT_TIMEOUT`` seconds
(PostgreSQL's ``statement_timeout`` for the transaction, with JIT
compilation off, which looks for no cancellation while it compiles; on
SQLite a progress handler, which also answers Ctrl-C in the main thread
and leaves the database as it was). SQLite consults the handler between
the steps of its program, and one call of a function is one step: a
function given texts of millions of characters (instr, replace) runs to
its end before the read
stops. On PostgreSQL a read the server does not stop at the limit is
cancelled a second and a tenth of the limit after it, and its connection
dropped. The session's advisory locks are released and its random
generator reseeded before the connection goes back to the pool, in case a
function of the database's own did more than its catalogue entry says.
On PostgreSQL the limit also bounds the wait for a connection: for a free
one of the pool of an engine that ``connect`` made (other callers wait as
the pool's own timeout says), and for a new one the server must accept (the
driver's connect timeout, in whole seconds and at least 2). Where the role
the engine connects as has a stricter ``statement_timeout`` of its own
(``ALTER ROLE ... SET``), that one holds, and so does its ``lock_timeout``.

What the time limit does not bound, the server's settings do, for the role
the engine connects as: ``temp_file_limit`` the temporary files one read may
write (a sort or hash of a large join can write gigabytes within seconds),
the operating system's or the server's memory limits what one backend may
take (one ``array_agg`` over a large table grew a backend by gigabytes in
seconds; ``work_mem`` does not bound it), and ``max_connections`` the
sessions (a read holds one of its engine's pooled connections).
What a function of the database's own does inside its body is governed by
its catalogue entry and by the privileges of the role the engine connects
as; a function declared SECURITY DEFINER runs with its owner's rights, and
one also declared STABLE or IMMUTABLE is let through. Connect the reader
with a role that can only read the tables it needs: one granted SELECT on
those tables (and USAGE on their schemas), never a superuser; then no
statement it sends can change anything. Membership in ``pg_read_all_data``
also reads only, but it adds every table of every schema, the server's own
included: ``pg_authid``, with the roles' password hashes, among them.

Every engine that ``connect`` returns may be shared between threads. File
SQLite and PostgreSQL engines give each caller a connection of its own from
their pool. An in-memory SQLite database lives in one connection, so its
engine hands that connection to one caller at a time: a reader holds it for
the whole read (the read-only switch, the query and the rollback) and a
writer for its whole transaction, and the others wait their turn. A thread
that asks for the connection while it still holds it (an engine connection
or transaction left open around a read) is refused with ``RuntimeError``,
where waiting would never end. A PostgreSQL engine on SQLAlchemy's
``StaticPool`` (one connection that every thread shares) runs one read at a
time, the others waiting their turn within their time limit, and so does
one on its ``SingletonThreadPool``, so that no read's checkout closes the
connection of another read. The texts read
lately are kept, read, for the
next read of the same text (at most 256 texts and 4 million characters in
all; longer texts are read again each time).

SQLAlchemy is imported at the first call, so importing a reader that binds
``fetch_all`` stays cheap.

Routine Listings
----------------
connect
    An engine for an SQLAlchemy URL (in-memory SQLite by default).
fetch_all
    One read-only, parameterised query; its rows as dicts.
STATEMENT_TIMEOUT
    The time limit of one read, in seconds.

Examples
--------
>>> from quorvel_core.db.engine import connect, fetch_all
>>> engine = connect()
>>> fetch_all(engine, "SELECT :a + 1 AS answer", {"a": 41})
[{'answer': 42}]
>>> engine.dispose()  # closes the database's connections
"""
from __future__ import annotations

import threading
from collections import OrderedDict
from collections.abc import Mapping
from typing import Any

from ._statement import _NO_ROWS

__all__ = ["connect", "fetch_all", "STATEMENT_TIMEOUT"]

#: The time limit of one read, in seconds: the server (PostgreSQL) or the
#: progress handler (SQLite) stops a read that runs longer.
STATEMENT_TIMEOUT = 30.0

_IN_USE = ("The in-memory database's connection is already in use by this thread (a connection or "
           "transaction of the engine is still open); close it before using the engine again.")


_serial_pool_class = None


def _serial_pool() -> type:
    """The pool class of in-memory SQLite engines (made at the first call,
    once SQLAlchemy is imported)."""
    global _serial_pool_class
    if _serial_pool_class is None:
        from sqlalchemy.pool import StaticPool

        class SerialStaticPool(StaticPool):
            """One connection, checked out by one caller at a time.

            A checkout takes the pool's lock and the checkin releases it, so
            a caller's statements, its transaction and its rollback run
            without another thread's statements between them.
            """

            def __init__(self, *args: Any, **kwargs: Any) -> None:
                super().__init__(*args, **kwargs)
                self._turn = threading.Lock()
                self._holder: int | None = None

            def _do_get(self) -> Any:
                me = threading.get_ident()
                if self._holder == me:
                    raise RuntimeError(_IN_USE)
                self._turn.acquire()
                try:
                    record = super()._do_get()
                except BaseException:
                    self._turn.release()
                    raise
                self._holder = me
                return record

            def _do_return_conn(self, record: Any) -> None:
                # A connection may be given back by another thread (a
                # garbage-collected one); the lock allows that.
                self._holder = None
                self._turn.release()

            def status(self) -> str:
                return "SerialStaticPool"

        _serial_pool_class = SerialStaticPool
    return _serial_pool_class


def _in_memory(url: Any) -> bool:
    """Whether an SQLite URL names an in-memory database."""
    database = url.database
    return (database in (None, "", ":memory:") or str(database).startswith("file::memory:")
            or url.query.get("mode") == "memory")


def connect(url: str = "sqlite:///:memory:") -> Any:
    """Open a database engine that may be shared between threads.

    Parameters
    ----------
    url : str
        An SQLAlchemy database URL. ``sqlite:///:memory:`` (the default) is an
        in-memory SQLite database: one connection, which the engine's callers
        use one at a time; ``sqlite:///path/to/file.db`` a file;
        ``postgresql+psycopg://user@host/db`` (or
        ``...@/db?host=/socket/dir&port=5432``) a PostgreSQL server.

    Returns
    -------
    sqlalchemy.engine.Engine
        The engine; pass it to ``fetch_all``.

    Notes
    -----
    On an in-memory database a thread that holds the engine's connection (an
    open ``engine.connect()`` or ``engine.begin()`` block) and asks for it
    again, for example by calling ``fetch_all`` inside that block, gets
    ``RuntimeError`` instead of waiting for itself.
    """
    import sqlalchemy as sa

    parsed = sa.engine.make_url(url)
    options: dict[str, Any] = {}
    if parsed.get_backend_name() == "sqlite":
        from ._sqlite import _CACHED_STATEMENTS, _Connection

        # The driver's connection keeps the SQL functions registered on it,
        # which a read puts back; its cache of prepared statements is
        # bounded (unless the URL sets it), and fetch_all drops a large
        # read from it (_sqlite).
        connect_args: dict[str, Any] = {"factory": _Connection}
        if "cached_statements" not in parsed.query:
            connect_args["cached_statements"] = _CACHED_STATEMENTS
        if _in_memory(parsed):
            # One connection for the whole engine, so that every caller sees
            # the same in-memory database, handed to one caller at a time.
            options["poolclass"] = _serial_pool()
            connect_args["check_same_thread"] = False
        options["connect_args"] = connect_args
    elif parsed.get_backend_name() == "postgresql":
        from ._postgresql import deadline_pool, own_first_statements

        # a read waits for a free connection of the pool within its time
        # limit (other callers as long as the pool's own timeout says)
        options["poolclass"] = deadline_pool()
        engine = sa.create_engine(parsed, **options)
        own_first_statements(engine)
        return engine
    return sa.create_engine(parsed, **options)


def fetch_all(engine: Any, sql: str, params: Mapping[str, Any]) -> list[dict[str, Any]]:
    """Run one read-only query and return all its rows in order.

    Parameters
    ----------
    engine : sqlalchemy.engine.Engine
        An engine from ``connect``.
    sql : str
        One SQL query; named parameters are written ``:name``.
    params : mapping
        The value of each parameter, by name without the colon. Values are
        bound by the database driver, never written into the statement.

    Returns
    -------
    list of dict
        One dict per row, column name to value, in the query's order. On
        PostgreSQL a date, time, date-time or interval that Python cannot
        hold (infinity, a year before 1 or after 9999, the time 24:00:00, an
        interval of a billion days or more), and a JSON value nested deeper
        than Python's parser goes, come back as the server's text.

    Raises
    ------
    ValueError
        Before anything is sent: when the text holds no statement or more
        than one, a string, quoted name or comment left open, or a statement
        that is not a query (SELECT, WITH ... SELECT, VALUES, TABLE, EXPLAIN
        of one without ANALYZE, however the option is spelled; on SQLite
        also PRAGMA): COPY, CHECKPOINT,
        SET, DISCARD, a transaction command and the like, a WITH whose parts
        insert, update, delete or merge, SELECT ... INTO, SELECT ... FOR
        UPDATE or FOR SHARE, and on PostgreSQL a call of a server function
        known to act outside the transaction or on the server's files
        (pg_terminate_backend, pg_cancel_backend, the advisory locks,
        pg_reload_conf, pg_read_file, pg_ls_dir, pg_stat_file, lo_import,
        lo_export, set_config, nextval, query_to_xml, ...), quoted or
        schema-qualified names included, and XMLTABLE; a name written with
        Unicode escapes (U&"..."), whatever it names; an escape string
        (E'...') followed by another string. Then, on PostgreSQL, a query
        that would call, named or not, a function the server's catalogue
        marks VOLATILE (setseed, pg_nextoid, pg_export_snapshot,
        brin_summarize_new_values, gin_clean_pending_list, the pg_control_*
        functions, a function of the database's own declared so, a foreign
        table's wrapper, ...; not random, clock_timestamp, timeofday,
        gen_random_uuid, pg_sleep and its SQL forms, the sizes of a
        relation's, database's or tablespace's files, WAL positions,
        pg_is_in_recovery and its kin, or the extensions' functions that
        only read: uuid_generate_v4, gen_random_bytes, normal_rand,
        pgstattuple, ...), or one that runs
        a query given as text or unseen (ts_rewrite(tsquery, text), ts_stat,
        table_to_xml, crosstab, ...), reads or describes the data directory
        (pg_tablespace_location, pg_relation_filepath), takes a transaction
        id (txid_current), makes a value of a type given by its oid or
        name (domain_in, record_in, array_in, pg_input_is_valid, ...) or
        computes past any time limit (xpath, xpath_exists, XMLEXISTS, the
        xml2 extension's XPath and XSLT functions). On SQLite, a statement
        that does more than read: ATTACH, DETACH, a PRAGMA that sets a value
        or acts (incremental_vacuum, optimize, wal_checkpoint,
        shrink_memory) or its table-valued function (pragma_optimize), a
        call of fts3_tokenizer, load_extension or fts5; a
        REGEXP pattern that only a backtracking matcher can match or of more
        than 20000 characters, REGEXP arguments of mismatched kinds, or a
        text too long for one call of RE2 with a pattern it cannot be cut
        into pieces for. A statement that returns no
        rows. A read that runs longer than ``STATEMENT_TIMEOUT`` seconds (on
        PostgreSQL, a read the server does not stop at the limit is
        cancelled a second and a tenth of the limit later, its connection
        dropped), its wait for a connection included.
    TypeError
        When sql is not a str or params not a mapping.
    RuntimeError
        On an in-memory SQLite engine, when the calling thread still holds
        the engine's connection.
    sqlalchemy.exc.OperationalError
        On SQLite, a read that must open a new connection of a file database
        whose file is missing, named by its path (no file is created); and
        the driver's other errors, as SQLAlchemy reports them.
    KeyboardInterrupt
        Ctrl-C during a read on SQLite in the main thread stops it within a
        fraction of a second (at the end of the step of SQLite's program
        that runs), whichever of the read's callbacks (REGEXP, the time
        limit's handler, the authorizer) it comes in, and leaves the
        database, an in-memory one included, and its connection as they
        were. Python sees signals in the main thread only: a read in another
        thread runs on to its end or to its time limit, the Ctrl-C raised in
        the main thread meanwhile. On an engine not made by ``connect``,
        where the read sets no progress handler of its own, a Ctrl-C that
        comes neither in REGEXP nor in a progress handler of the caller's
        is raised when the statement ends or its time limit stops it.

    Notes
    -----
    The statement runs in a read-only transaction that is rolled back
    afterwards: on SQLite with ``query_only`` on (and back as it was
    afterwards) and, on an engine of ``connect``, an authorizer that lets
    the statement only read, after the caller's own, on a connection of the
    engine's own pool with all that the caller set up on it, the caller's
    authorizer and progress handler in force and in place after the read
    (the module's overview says how, by kind of engine); on PostgreSQL a
    read-only transaction at read
    committed, without JIT compilation, the statement sent alone with the
    extended protocol (which the server parses as exactly one command) and
    never prepared, sent to the server's parser and planner only once what
    it can reach has been judged by the server's catalogue and the
    judgement confirmed, on the read's one connection; it takes no lock of
    its own (only those the server takes for the query), and the judgement
    is confirmed again once the query is declared as a cursor (planned
    once), before a row is produced. On PostgreSQL the session's advisory
    locks are released and its random generator reseeded before the
    connection goes back to the pool.

    What a function of the database's own does inside its body is governed
    by its catalogue entry and the privileges of the role the engine
    connects as. Connect with a role that may only read the tables the
    reader needs, never a superuser; the module's overview says which
    server settings bound what the time limit does not.
    """
    if not isinstance(sql, str):
        raise TypeError(f"sql must be a str (one SQL query), not {type(sql).__name__}")
    if not isinstance(params, Mapping):
        raise TypeError(f"params must be a mapping of parameter names to values, not {type(params).__name__}")
    read = _read_text(engine.dialect, sql)
    if isinstance(read, str):
        raise ValueError(read)
    compiled, refs = read
    values = dict(params)
    limit = _time_limit()
    dialect = engine.dialect.name
    if dialect in ("sqlite", "postgresql"):
        import sqlalchemy as sa

        try:
            bound = compiled.construct_params(values)
        except sa.exc.InvalidRequestError as e:  # a parameter without a value, reported as SQLAlchemy reports it
            raise sa.exc.DBAPIError.instance(compiled.string, [values], e, engine.dialect.loaded_dbapi.Error) from None
    if dialect == "postgresql":
        from . import _postgresql

        return _postgresql.fetch(engine, compiled, bound, refs, limit)
    if dialect == "sqlite":
        from . import _sqlite

        # The connection is this caller's until the block ends: on an
        # in-memory database no other thread's statement runs between the
        # read-only switch and its reset.
        with _sqlite.connection(engine) as conn:
            return _sqlite.fetch(conn, compiled, bound, limit, refs)
    with engine.connect() as conn:
        import sqlalchemy as sa

        try:
            return _rows(conn.execute(sa.text(sql), values))
        finally:
            conn.rollback()


def _rows(result: Any) -> list[dict[str, Any]]:
    if not result.returns_rows:
        raise ValueError(_NO_ROWS)
    keys = list(result.keys())
    return [dict(zip(keys, row)) for row in result.fetchall()]


def _time_limit() -> float:
    """STATEMENT_TIMEOUT as a number of seconds above 0 (read at each call)."""
    limit = STATEMENT_TIMEOUT
    if isinstance(limit, bool) or not isinstance(limit, (int, float)) or not 0 < limit < 2_000_000:
        raise ValueError(f"STATEMENT_TIMEOUT must be a number of seconds above 0 and below 2000000, not {limit!r}")
    return float(limit)


class _TextCache:
    """What fetch_all made of a text (the refusal, or the statement compiled
    for the driver and what it names), kept for the texts a reader sends
    again and again: the most recent ones, up to _CACHED_TEXTS texts and
    _CACHED_CHARACTERS characters of text in all, and no text longer than
    _CACHED_TEXT_LENGTH (reading one again costs little beside its read)."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: OrderedDict[tuple[str, str, str], tuple[int, Any]] = OrderedDict()
        self._characters = 0

    def get(self, key: tuple[str, str, str]) -> Any:
        with self._lock:
            item = self._items.get(key)
            if item is None:
                return None
            self._items.move_to_end(key)
            return item[1]

    def put(self, key: tuple[str, str, str], value: Any) -> None:
        size = len(key[0])
        if size > _CACHED_TEXT_LENGTH:
            return
        with self._lock:
            if key in self._items:
                return
            self._items[key] = (size, value)
            self._characters += size
            while len(self._items) > _CACHED_TEXTS or self._characters > _CACHED_CHARACTERS:
                _, (dropped, _) = self._items.popitem(last=False)
                self._characters -= dropped


_CACHED_TEXTS = 256
_CACHED_CHARACTERS = 4 << 20
_CACHED_TEXT_LENGTH = 64 << 10
_texts = _TextCache()


def _read_text(dialect: Any, sql: str) -> str | tuple[Any, Any]:
    """The reason fetch_all refuses a text on this dialect's server, or the
    statement compiled for its driver and, on PostgreSQL, what it names (for
    the server's catalogue to judge), on SQLite whether it calls REGEXP."""
    key = (sql, dialect.name, f"{dialect.driver}:{dialect.paramstyle}")
    found = _texts.get(key)
    if found is not None:
        return found
    made: str | tuple[Any, Any]
    if dialect.name in ("sqlite", "postgresql"):
        from . import _statement

        postgres = dialect.name == "postgresql"
        tokens = _statement.read_statement(sql, postgres)
        if isinstance(tokens, str):
            made = tokens
        elif postgres:
            from . import _postgresql

            made = _postgresql.refusal_by_name(tokens) or (_compiled(dialect, sql), _postgresql.references(tokens))
        else:
            from . import _sqlite

            # (and whether the text calls REGEXP itself, for which the read
            # registers its own at once)
            made = _sqlite.refusal(tokens) or (_compiled(dialect, sql), ("word", "regexp") in tokens)
    else:
        made = (None, None)
    _texts.put(key, made)
    return made


def _compiled(dialect: Any, sql: str) -> Any:
    """The text as SQLAlchemy compiles it for the dialect's driver (its
    ":name" parameters as the driver's placeholders)."""
    import sqlalchemy as sa

    return sa.text(sql).compile(dialect=dialect)
