"""How fetch_all reads a statement before anything is sent: the text split
into tokens as the server's own lexer splits it, and the reasons a statement
is not one query that only reads.

Both servers' texts are read here (``postgres`` picks PostgreSQL's lexer or
SQLite's); what PostgreSQL's catalogue then decides is in ``_postgresql`` and
SQLite's guard in ``_sqlite``.
"""
from __future__ import annotations

# The reader's own words for what it refuses.
_SEVERAL = "fetch_all runs one statement; the text holds more than one."
_NOT_A_READ = "fetch_all only reads; the statement would {action}."
_NOT_A_QUERY = "fetch_all only reads: it runs one query ({kinds}); the statement begins with {word}."
_KINDS = {True: "SELECT, WITH ... SELECT, VALUES or TABLE", False: "SELECT, WITH ... SELECT, VALUES, PRAGMA or EXPLAIN"}
_NO_ROWS = "fetch_all runs a query; the statement returns no rows."
_EMPTY = "fetch_all runs a query; the text holds no statement."
_OPEN = "fetch_all cannot read the statement: {what} is left open at its end."
_ESCAPED_NAME = ("fetch_all does not read a name written with Unicode escapes (U&\"...\"): what it names cannot "
                 "be checked; write the name's own characters between double quotes.")
_CONTINUED = ("fetch_all cannot read the statement: an escape string (E'...') is followed by another string, "
              "which the server may read as more of it; write it as one string.")
_TOO_LONG = "fetch_all stopped the read after {seconds} s, the time limit of one read (STATEMENT_TIMEOUT)."

# ---- the statement as the server reads it ----
#
# The text is split into tokens as the server's own lexer splits it, so
# that a word hidden in a comment, a string or a quoted name is never taken
# for a keyword, and none the server sees is missed: comments ("--" to the
# end of the line, "/* */", nested on PostgreSQL), strings ('' doubled; on
# PostgreSQL E'' with backslash escapes and $tag$ dollar quotes; the
# transaction runs with standard_conforming_strings on, so that a backslash
# in a plain string is an ordinary character), quoted names ("", and on
# SQLite [] and ``). Only ASCII blanks separate tokens: both servers take
# every other character for part of a name. Two spellings are refused rather
# than read, because what the server makes of them is not in their tokens: a
# U&"" name, whose escapes the server decodes before it looks the name up,
# and an E'' string followed by another string, which the server reads as
# more of the E'' string when a line break comes between them.

class _Open(Exception):
    """A string, quoted name or comment left open at the end of the text."""


class _Unreadable(Exception):
    """A text the checks refuse to read, with the reason as its message."""


_BLANKS = frozenset(" \t\n\r\f\v")
_SINGLE = frozenset("(),;.")


_ASCII_LOWER = str.maketrans("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz")
_OPERATOR_CHARS = frozenset("+-*/<>=~!@#%^&|`?")


def _operator_end(text: str, i: int) -> int:
    """The end of the operator that starts at i, cut as PostgreSQL's lexer
    cuts it: the longest run of operator characters that holds no comment
    start, without trailing + and - unless it holds one of ~!@#%^&|`?."""
    j, n = i, len(text)
    while j < n and text[j] in _OPERATOR_CHARS and not text.startswith(("--", "/*"), j):
        j += 1
    if j - i > 1 and not any(c in "~!@#%^&|`?" for c in text[i:j]):
        while j - i > 1 and text[j - 1] in "+-":
            j -= 1
    return j


def _is_name_start(c: str) -> bool:
    return c.isascii() and (c.isalpha() or c == "_") or not c.isascii()


def _name_end(text: str, i: int) -> int:
    """The end of a name or keyword that starts at i (letters, digits, "_",
    "$" and every non-ASCII character)."""
    n = len(text)
    while i < n:
        c = text[i]
        if c.isascii() and not (c.isalnum() or c == "_" or c == "$"):
            break
        i += 1
    return i


def _quoted_end(text: str, i: int, close: str, doubled: bool, backslash: bool = False) -> int:
    """The index after the closing character of a string or quoted name
    whose text starts at i."""
    n = len(text)
    while i < n:
        c = text[i]
        if backslash and c == "\\":
            i += 2
            continue
        if c == close:
            if doubled and i + 1 < n and text[i + 1] == close:
                i += 2
                continue
            return i + 1
        i += 1
    raise _Open("a string or quoted name")


def _comment_end(text: str, i: int, nested: bool) -> int:
    """The index after a block comment whose "/*" is at i."""
    depth, i, n = 1, i + 2, len(text)
    while i < n:
        if nested and text.startswith("/*", i):
            depth, i = depth + 1, i + 2
        elif text.startswith("*/", i):
            depth, i = depth - 1, i + 2
            if depth == 0:
                return i
        else:
            i += 1
    if nested:
        raise _Open("a comment")
    return n  # SQLite ends an open comment with the text


def _blanks_end(text: str, i: int) -> int:
    """The index after the blanks and comments that start at i."""
    n = len(text)
    while i < n:
        if text[i] in _BLANKS:
            i += 1
        elif text.startswith("--", i):
            while i < n and text[i] not in "\n\r":
                i += 1
        elif text.startswith("/*", i):
            i = _comment_end(text, i, nested=True)
        else:
            break
    return i


def _dollar_tag(text: str, i: int) -> str | None:
    """The dollar-quote delimiter ($$ or $tag$) that starts at i, if any."""
    j = i + 1
    if j < len(text) and text[j] != "$":
        if not _is_name_start(text[j]):
            return None
        j += 1
        while j < len(text) and (not text[j].isascii() or text[j].isalnum() or text[j] == "_"):
            j += 1
    if j < len(text) and text[j] == "$":
        return text[i:j + 1]
    return None


def _tokens(text: str, postgres: bool) -> list[tuple[str, str]]:
    """The tokens of a text: ("word", keyword or name with its ASCII letters
    in lower case, as both servers fold them), ("name", quoted name as
    written), ("string", ""), ("punct", one of "(),;."), ("op", an operator
    as PostgreSQL's lexer cuts it), ("number", the digits of a number, the
    digits after its point or its exponent's letter being tokens of their
    own), ("other", one character); blanks and comments dropped. Raises _Open for a string, quoted
    name or comment left open, _Unreadable for a text the checks refuse to
    read."""
    out: list[tuple[str, str]] = []
    i, n = 0, len(text)
    string = ("string", "")
    while i < n:
        c = text[i]
        if c in _BLANKS:
            i += 1
        elif text.startswith("--", i):
            ends = "\n\r" if postgres else "\n"
            while i < n and text[i] not in ends:
                i += 1
        elif text.startswith("/*", i):
            i = _comment_end(text, i, nested=postgres)
        elif c == "'":
            i = _quoted_end(text, i + 1, "'", doubled=True)
            out.append(string)
        elif c == '"':
            j = _quoted_end(text, i + 1, '"', doubled=True)
            out.append(("name", text[i + 1:j - 1].replace('""', '"')))
            i = j
        elif not postgres and c in "[`":
            close = "]" if c == "[" else "`"
            j = _quoted_end(text, i + 1, close, doubled=close == "`")
            out.append(("name", text[i + 1:j - 1]))
            i = j
        elif postgres and c == "$" and (tag := _dollar_tag(text, i)):
            j = text.find(tag, i + len(tag))
            if j < 0:
                raise _Open("a dollar-quoted string")
            out.append(string)
            i = j + len(tag)
        elif _is_name_start(c):
            j = _name_end(text, i)
            word = text[i:j].translate(_ASCII_LOWER)
            if j < n and text[j] == "'" and word in ("e", "b", "x", "n"):
                # a prefixed string: E'' reads backslash escapes (PostgreSQL)
                escapes = postgres and word == "e"
                i = _quoted_end(text, j + 1, "'", doubled=True, backslash=escapes)
                if escapes and text.startswith("'", _blanks_end(text, i)):
                    # PostgreSQL reads a string that follows on another line
                    # as more of the same E'' string, backslash escapes
                    # included (a quote after a backslash does not end it)
                    raise _Unreadable(_CONTINUED)
                out.append(string)
            elif postgres and word == "u" and text.startswith("&'", j):
                # A U&'' string is read like a plain one: its escapes (and a
                # UESCAPE clause after it) change its characters, never where
                # it ends, and a string names no function that runs.
                i = _quoted_end(text, j + 2, "'", doubled=True)
                out.append(string)
            elif postgres and word == "u" and text.startswith('&"', j):
                # The server decodes the name's escapes before it looks the
                # function, table or column up: what it names cannot be
                # checked from the text.
                raise _Unreadable(_ESCAPED_NAME)
            else:
                out.append(("word", word))
                i = j
        elif c in _SINGLE:
            out.append(("punct", c))
            i += 1
        elif c in _OPERATOR_CHARS:
            j = _operator_end(text, i)
            out.append(("op", text[i:j]))
            i = j
        elif c.isdigit():
            j = i
            while i < n and text[i].isdigit():
                i += 1
            out.append(("number", text[j:i]))
        else:
            out.append(("other", c))
            i += 1
    return out


def _sent_text(sql: str, postgres: bool) -> str:
    """The text the server receives: SQLAlchemy's ":name" parameters as the
    driver's placeholders ($n for psycopg, ? for SQLite) and its "\\:"
    escapes undone, found as SQLAlchemy finds them (it reads neither strings
    nor comments, so a placeholder may land inside either)."""
    from sqlalchemy.sql.compiler import BIND_PARAMS, BIND_PARAMS_ESC

    placeholder = "$1" if postgres else "?"
    return BIND_PARAMS_ESC.sub(lambda m: m.group(1), BIND_PARAMS.sub(placeholder, sql))


# The statements that read, by their first word.
_QUERIES = frozenset({"select", "with", "values", "table"})
_SQLITE_QUERIES = frozenset({"select", "with", "values", "pragma", "explain"})

# Words that make any statement a change, wherever they stand (a WITH whose
# parts change rows, a REPLACE, an UPSERT's DO UPDATE).
_CHANGES = frozenset({"insert", "update", "delete", "merge"})

# What a statement that is no query would do, by its first word.
_ACTIONS = {
    **dict.fromkeys(("insert", "update", "delete", "merge", "replace", "truncate", "upsert"),
                    "change the database"),
    **dict.fromkeys(("create", "alter", "drop", "comment", "security", "reassign", "import"),
                    "change the database's schema"),
    **dict.fromkeys(("begin", "start", "commit", "end", "rollback", "abort"), "begin or end a transaction"),
    **dict.fromkeys(("savepoint", "release"), "open or close a savepoint"),
    **dict.fromkeys(("grant", "revoke"), "change privileges"),
    **dict.fromkeys(("set", "reset"), "change a setting of the session"),
    **dict.fromkeys(("declare", "fetch", "move", "close"), "open or move a cursor"),
    **dict.fromkeys(("prepare", "execute", "deallocate"), "prepare or run a prepared statement or transaction"),
    **dict.fromkeys(("listen", "unlisten", "notify"), "listen for or send notifications"),
    **dict.fromkeys(("reindex", "cluster", "refresh"), "rebuild indexes, tables or views"),
    **dict.fromkeys(("call", "do"), "run a procedure or a code block"),
    "attach": "attach a database",
    "detach": "detach a database",
    "vacuum": "rebuild the database file or its tables (VACUUM)",
    "analyze": "gather the planner's statistics (ANALYZE)",
    "copy": "copy data to or from a file or a program (COPY)",
    "checkpoint": "write a checkpoint (CHECKPOINT)",
    "discard": "discard the session's state (DISCARD)",
    "lock": "lock a table",
    "load": "load a library into the server (LOAD)",
}


def _words_follow(tokens: list[tuple[str, str]], at: int, words: tuple[str, ...]) -> bool:
    return all(at + k < len(tokens) and tokens[at + k] == ("word", w) for k, w in enumerate(words))


def _explained(tokens: list[tuple[str, str]], i: int, postgres: bool) -> int:
    """The index of the statement that EXPLAIN at i explains: past SQLite's
    QUERY PLAN, or PostgreSQL's options (a list in brackets, or the words
    ANALYZE and VERBOSE)."""
    j = i + 1
    if not postgres:
        return j + 2 if _words_follow(tokens, j, ("query", "plan")) else j
    if j < len(tokens) and tokens[j] == ("punct", "("):
        depth = 0
        while j < len(tokens):
            if tokens[j] == ("punct", "("):
                depth += 1
            elif tokens[j] == ("punct", ")"):
                depth -= 1
                if depth == 0:
                    return j + 1
            j += 1
        return j
    while j < len(tokens) and tokens[j] in (("word", "analyze"), ("word", "analyse"), ("word", "verbose")):
        j += 1
    return j


def _explain_option(tokens: list[tuple[str, str]]) -> str | None:
    """The name the server gives an option of EXPLAIN's list (its tokens, up
    to the comma after it): a word as folded (the keyword ANALYSE is
    ANALYZE), a quoted name exactly as written."""
    if not tokens or tokens[0][0] not in ("word", "name"):
        return None
    kind, name = tokens[0]
    return "analyze" if kind == "word" and name == "analyse" else name


def _false(value: list[tuple[str, str]]) -> bool:
    """Whether the server reads an option's value as false: the words FALSE
    and OFF, in any case and quoted or not, and the integer 0 (signed or
    not). No value is true, and any other value is true or refused by the
    server (the check does not read a string's characters)."""
    if len(value) == 1 and value[0][0] in ("word", "name"):
        return value[0][1].lower() in ("false", "off")
    if value[:1] in ([("op", "+")], [("op", "-")]):
        value = value[1:]
    return len(value) == 1 and value[0][0] == "number" and value[0][1].strip("0") == ""


def _explain_runs(tokens: list[tuple[str, str]], i: int, at: int) -> bool:
    """Whether the options of the EXPLAIN at i (up to the statement it
    explains, at at) say ANALYZE, which runs the statement: the word ANALYZE
    or ANALYSE of the old form, or an option of the list that the server
    reads as analyze (the keyword in any case, or the quoted name "analyze")
    without a value it reads as false."""
    options = tokens[i + 1:at]
    if options[:1] != [("punct", "(")]:
        return any(t in (("word", "analyze"), ("word", "analyse")) for t in options)
    element: list[tuple[str, str]] = []
    depth = 0
    for token in options[1:]:
        if token == ("punct", "("):
            depth += 1
        elif token == ("punct", ")"):
            depth -= 1
        if depth < 0 or token == ("punct", ",") and depth == 0:
            if _explain_option(element) == "analyze" and not _false(element[1:]):
                return True
            element = []
        else:
            element.append(token)
    return False


def _starts_statement(tokens: list[tuple[str, str]], k: int) -> bool:
    """Whether the word at k begins a statement inside the query: the body
    of a WITH part (name AS (, AS MATERIALIZED (, AS NOT MATERIALIZED ()."""
    return (k >= 2 and tokens[k - 1] == ("punct", "(")
            and tokens[k - 2] in (("word", "as"), ("word", "materialized")))


def _locks_rows(tokens: list[tuple[str, str]], k: int) -> bool:
    """Whether the FOR at k begins a locking clause (FOR UPDATE, FOR NO KEY
    UPDATE, FOR SHARE, FOR KEY SHARE)."""
    return any(_words_follow(tokens, k + 1, words)
               for words in (("update",), ("no", "key", "update"), ("share",), ("key", "share")))


def statement_refusal(tokens: list[tuple[str, str]], postgres: bool) -> str | None:
    """Why one statement (its tokens) is not a query that only reads, None
    when it is one."""
    if not tokens:
        return _EMPTY
    i = 0
    while i < len(tokens) and tokens[i] == ("punct", "("):
        i += 1
    if i == len(tokens):
        return _NOT_A_QUERY.format(kinds=_KINDS[postgres], word="(")
    kind, first = tokens[i]
    if kind == "word" and first == "explain":
        # EXPLAIN of a query plans it, and the query it explains is judged
        # as the statement; PostgreSQL's ANALYZE would run the query, which
        # is left to the query itself
        at = _explained(tokens, i, postgres)
        if postgres and _explain_runs(tokens, i, at):
            return _NOT_A_READ.format(action="explain a statement, which EXPLAIN ANALYZE runs")
        return statement_refusal(tokens[at:], postgres)
    if kind != "word" or first not in (_QUERIES if postgres else _SQLITE_QUERIES):
        action = _ACTIONS.get(first) if kind == "word" else None
        if action:
            return _NOT_A_READ.format(action=action)
        word = first.upper() if kind == "word" else "a name, string or symbol"
        return _NOT_A_QUERY.format(kinds=_KINDS[postgres], word=word)
    for k, (kind, value) in enumerate(tokens):
        if kind != "word":
            continue
        # A word that changes rows only where a statement begins: a column
        # may be named update (t.update, or plainly where the server lets it)
        if value in _CHANGES and _starts_statement(tokens, k):
            return _NOT_A_READ.format(action="change the database")
        if value == "into":
            return _NOT_A_READ.format(action="create a table from the query (SELECT ... INTO)")
        if value == "for" and _locks_rows(tokens, k):
            return _NOT_A_READ.format(action="lock the rows it reads (SELECT ... FOR UPDATE or FOR SHARE)")
    return None


def read_statement(sql: str, postgres: bool) -> list[tuple[str, str]] | str:
    """The tokens of the one statement a text holds, as the server will read
    it (the driver's placeholders in place of the ":name" parameters), or
    the reason fetch_all refuses the text."""
    try:
        tokens = _tokens(_sent_text(sql, postgres), postgres)
    except _Open as e:
        return _OPEN.format(what=e.args[0])
    except _Unreadable as e:
        return str(e.args[0])
    while tokens and tokens[-1] == ("punct", ";"):
        tokens.pop()
    if not tokens:
        return _EMPTY
    if ("punct", ";") in tokens:
        return _SEVERAL
    return statement_refusal(tokens, postgres) or tokens
