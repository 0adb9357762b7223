"""fetch_all's REGEXP on SQLite: Python's regular expressions, matched by RE2.

SQLite has no REGEXP of its own: ``X REGEXP P`` calls the function the
connection registers as regexp(P, X). The engine's function answers whether
``re.search(P, X)`` finds a match, but Python's ``re`` backtracks: a pattern
such as ``^(a+)+$`` takes time exponential in the text, holding the
interpreter lock all the while, so that every thread of the process stands
still, and no time limit stops it (one call is one step of SQLite's
program). RE2 matches in time proportional to the text, whatever the
pattern, and leaves the interpreter lock to other threads while it matches.

The pattern is read by Python's own parser of regular expressions, so its
syntax, escapes and flags are those of ``re`` (``\\Z``, ``(?P<name>...)``,
``{,n}``, ``\\N{...}``, octal escapes, verbose mode, comments), and its tree
is written out in RE2's syntax with Python's meaning spelled out. Every
literal, class and ``.`` becomes the exact set of characters Python's
matcher takes for it under the flags in force at that point: ``\\d``,
``\\w`` and ``\\s`` as ``re`` computes them (ASCII ones under ``(?a)`` and in
a bytes pattern), and under ``(?i)`` the characters ``re`` folds together,
asked of ``re`` itself (simple lower case plus its extra equivalences, so
that ``(?i)i`` matches "İ" and ``(?i)[a-z]`` "ı", while ``(?i)\\w`` stays
``\\w``); RE2's own case folding is never used, and none is left for it to
find in what it is given: it reads a class of exactly an ASCII letter and
its other case (``[Kk]``) as the letter case-folded, which, merged with
other one-character alternatives, it widens to the letter's Unicode orbit
(the Kelvin sign for K, the long s for S), so such a pair is written as
two alternatives, which RE2 keeps a plain class. Where ``re.search`` skips
text by a first class built with the whole pattern's flags rather than the
class's own (``(?a:\\W)`` finds nothing in "μ"), so does REGEXP.

What RE2 tests otherwise than Python is not left to RE2: ``\\b`` and ``\\B``
(RE2 knows only ASCII word characters, and Python's ``\\B`` fails on an
empty text), ``$`` outside multi-line mode (Python's also holds before a
newline that ends the text, and the pattern may read on past it, as in
``a$\\n``), ``\\Z``, ``^`` and ``(?m)$``. The pattern is written for a small
automaton (_Automaton) that follows, along a match, the kind of the
character before (none, a word character, a newline, any other) and what
the assertions passed demand of the text to come; a class is split by kind
only where a later assertion reads the kind, and the match takes in the
character before it and the one or two after it only where an assertion
at its edges needs them. So these assertions answer as in Python at every
position, empty texts included, with no work on the text. A pattern whose
assertions sit in repetitions in such a way that the written form would
pass _MAX_WRITTEN characters is refused with the reason.

What only a backtracking matcher can do is refused with the reason, named
as the pattern wrote it: backreferences, lookahead and lookbehind (an
empty negative one, ``(?!)`` or ``(?<!)``, too, which Python's parser turns
into a match that always fails), conditional groups, possessive
quantifiers, atomic groups. So is a pattern of more than _MAX_PATTERN
characters, before it is parsed.

Time. RE2 cannot be stopped inside a call, so no call may run long. From
the program's size, RE2's slowest engine (which it takes where its fast
automaton runs out of states) has a bound per byte (_Program.worst), and
every call is bounded by it, never by how fast RE2 went on the text so far
(the start of a text promises nothing of the rest), nor by how busy the
machine is. A text on which a call could pass _CALL_SECONDS, or the time
left of the read, is matched in windows, each call sure to end within that
time, the time limit (RegexpTooLong) and Ctrl-C checked between them; no
charge is made in advance: a read whose windows do not end by the limit is
stopped by it. Windows overlap by the pattern's longest match where it has
a bound (in characters; in bytes a character of ASCII is one, any other up
to four), at least twice that long. A pattern A X* B, a run of one class
between two parts of bounded length (a.{250}b.*c), carries from window to
window whether the run is open: whether a match of A has ended with only
characters of X after it (_Program._around_run). A pattern whose only parts
without a bound are runs of one class (.*, \\w+, [^,]*) is matched, where
each such run in the text is at most _SHORT_RUN long, as the pattern with
the run capped at the first of _RUN_CAPS the text's runs fit in, which
matches exactly where the pattern does on that text (the runs found by
marking the text's characters, _longest_run). Otherwise windows carry to
the next the places of the pattern where a match begun earlier may stand
(_Pieces), which decides exactly what one call over the whole text would; a
pattern that takes its characters at more than _MAX_PIECE_PLACES places
(counted repetitions written out) is not split so, but capped as above
where its runs fit in the last of _RUN_CAPS, and is refused by name
otherwise, with what it would take and the texts it is answered on. The
programs of these routes depend on the pattern (and the caps) alone: those
around a run and the capped ones are compiled once for every text and kept
with the pattern's own (_Program.made), and none so large that compiling
it would hold the interpreter lock long (_ROUTE_INSTRUCTIONS), RE2 holding
it while it compiles; those of _Pieces are made for the text at hand. A
pattern every match of which starts at the start of the text (or ends at
its end) is looked for there alone, only the characters there turned into
UTF-8. Another str text is turned into UTF-8 a piece at a time, so that
other threads run meanwhile.

Memory. Each program gets the memory budget (RE2's max_mem) its fast
automaton needs, by its size, from _MIN_MEM to _MAX_MEM; the compiled
patterns kept for later calls are bounded by their number and by the sum of
their budgets, _CACHE_MEMORY, the programs kept with a pattern's own
counted with it. The programs of a text's windows (_Pieces) are kept while
it is matched, within _CACHE_MEMORY of budgets too.

The sets of Python's re that a pattern's classes need (\\w, \\d, \\s and the
characters its case folding reads) are asked of re on every character the
first time a pattern needs each (_Tables), so that a pattern needing none
costs nothing of the kind. What the items of a pattern come to as sets, and
sets written as RE2 classes, are kept for the patterns that follow
(_KEPT_SETS). RE2's compile of a class of hundreds of ranges (\\w, \\W)
into UTF-8 byte ranges is made anew for every pattern that holds one: one
to two milliseconds, some 20 times what re takes to compile the pattern;
other patterns cost a few tenths of a millisecond to prepare
(bench/regexp.py, prepare).
"""
from __future__ import annotations

import array
import codecs
import threading
import time
from collections import OrderedDict
from re import _compiler  # type: ignore[attr-defined]
from re import _constants as _c  # type: ignore[attr-defined]
from re import _parser  # type: ignore[attr-defined]
from typing import Any, Callable

import _sre  # type: ignore[import-not-found]

_LINEAR = ("fetch_all matches REGEXP in time proportional to the text, which rules out {what}; the pattern "
           "{pattern} uses one.")
_PATTERN = "fetch_all cannot match the REGEXP pattern {pattern}: {why}."
_KINDS = ("fetch_all matches REGEXP with a string pattern on a string, or with a blob pattern on a blob; it was "
          "given {text} and, as the pattern, {pattern}.")
_NUMBERS = " CAST(... AS TEXT) makes a number a string."
_LONG_PATTERN = ("fetch_all matches REGEXP patterns of at most {limit} characters; the pattern {pattern} has "
                 "{length}.")
_UNSPLIT = ("fetch_all cannot match the REGEXP pattern {pattern} on a text of {length} characters: one call of RE2 "
            "on it could run for more than {cap:g} s with this pattern, and the text cannot be cut into pieces for it "
            "(a text is matched piece by piece, the time limit and Ctrl-C looked at between the pieces, where the "
            "pattern's matches have a bounded length, where its runs of one class, such as .*, are at most {run} "
            "characters long in the text (and the pattern so capped small enough to compile at once), where it is "
            "one such run between two parts of bounded length, or where it takes its characters at no more than "
            "{places} places, counted repetitions written out). It is answered on texts of up to {short} {unit}.")

_LOCALE = "it sets the LOCALE flag ((?L)), whose classes follow the process's locale"
# What Python's parser makes of a pattern is named by what the pattern
# wrote, never by the parser's internal codes; a code that no construct
# below names (none that Python 3.13 makes) is refused by this reason.
_UNKNOWN = "it holds a construct of Python's regular expressions that REGEXP does not take"

# A pattern is refused, before it is parsed, past this many characters
# (Python's parser reads the whole pattern, in time and memory proportional
# to it, before anything else can look at it).
_MAX_PATTERN = 20_000

# RE2 refuses a counted repetition above this, within repetitions too.
_MAX_REPEAT = 1000

# The RE2 form of a pattern is refused past this many characters.
_MAX_WRITTEN = 4 << 20

# Compiled patterns kept, by pattern: a query calls REGEXP once per row,
# mostly with the same pattern. Bounded by number and by the sum of the
# programs' memory budgets.
_CACHED_PATTERNS = 128
_CACHE_MEMORY = 256 << 20

# The memory budget of one program (RE2's max_mem: the program and its fast
# automaton's states): enough for the automaton to work, measured at about
# 180 bytes per instruction of the program, between these bounds.
_MIN_MEM = 1 << 20
_MAX_MEM = 32 << 20
_MEMORY_PER_INSTRUCTION = 256
# A window's program (_Pieces) matches anchored at both ends of the window,
# where its fast automaton keeps more states: four times as much. It is
# dropped when the text is decided.
_WINDOW_MEMORY_PER_INSTRUCTION = 1024

# One call of RE2 runs at most about this long (see the module's overview):
# Ctrl-C and the time limit are checked between calls.
_CALL_SECONDS = 1.0
# RE2's slowest engine per byte of text (_Program.worst): per thread it
# keeps and per branch it tries, and in any case. Measured on a few hundred
# patterns and texts with its fast automaton kept from working, no match took
# more than 0.6 of the time these give.
_SECONDS_PER_THREAD = 15e-9
_SECONDS_PER_BRANCH = 4e-9
_SECONDS_PER_BYTE = 5e-9

# A str text is turned into UTF-8 this many characters at a time.
_ENCODE_CHUNK = 1 << 20

# A match whose length has no bound, on a text too long for one call, is
# decided window by window: as a match whose runs of one class are capped at
# the longest such run the text holds, where that is at most the last of
# _RUN_CAPS (_Program._capped); otherwise carrying the places of the pattern
# from window to window (_Pieces), for patterns whose RE2 form takes its
# characters at no more than _MAX_PIECE_PLACES places (counted repetitions
# written out), built of at most _MAX_PIECE_PARTS parts. Others are refused
# there.
_RUN_CAPS = (4, 16, 64, 256, _MAX_REPEAT)
# Runs of at most this many characters are short: a pattern whose runs the
# text holds short is matched capped before its places are carried from
# window to window, others only where their places are too many.
_SHORT_RUN = 64
# A capped pattern whose RE2 program would hold more than this many
# instructions, and more than twice the pattern's own, is not compiled:
# RE2 holds the interpreter lock while it compiles, about half a second per
# million instructions where this was written (a class such as \w takes
# some 2,700 in UTF-8, once per character a run may take).
_ROUTE_INSTRUCTIONS = 400_000
# What the long-text routes made of one pattern, kept with its program: at
# most this many (the programs around its run, and its capped programs for
# as many sets of caps).
_DERIVED = 8
_MAX_PIECE_PLACES = 256
_MAX_PIECE_PARTS = 20_000


class RegexpRefused(ValueError):
    """A REGEXP the engine does not match, with the reader's reason."""


class RegexpTooLong(Exception):
    """The read's time limit came while REGEXP matched."""


class _Refusal(Exception):
    """Why a pattern is not taken: the template and its reason."""

    def __init__(self, template: str, reason: str) -> None:
        super().__init__(template, reason)
        self.template, self.reason = template, reason


def _shown(value: str | bytes) -> str:
    """A pattern as messages show it: its repr, cut after 80 characters."""
    return repr(value[:77]) + "..." if len(value) > 80 else repr(value)


def _kind(value: Any) -> str:
    if value is None:
        return "NULL"
    kinds = {str: "a string", bytes: "a blob", int: "an integer", float: "a real number"}
    return kinds.get(type(value), "a " + type(value).__name__)


# ---- sets of characters, as sorted tuples of (first, last) code ranges ----

_MAX_CHAR = 0x10FFFF
_STR_CHARS = ((0, 0xD7FF), (0xE000, _MAX_CHAR))  # what a str text can hold once in UTF-8
_BYTE_CHARS = ((0, 0xFF),)
_NEWLINE = ((0x0A, 0x0A),)
_ASCII_WORD = ((0x30, 0x39), (0x41, 0x5A), (0x5F, 0x5F), (0x61, 0x7A))
_ASCII_LETTERS = ((0x41, 0x5A), (0x61, 0x7A))


def _normal(ranges: Any) -> tuple[tuple[int, int], ...]:
    out: list[tuple[int, int]] = []
    for a, b in sorted(ranges):
        if out and a <= out[-1][1] + 1:
            if b > out[-1][1]:
                out[-1] = (out[-1][0], b)
        else:
            out.append((a, b))
    return tuple(out)


def _union(x: Any, y: Any) -> tuple[tuple[int, int], ...]:
    return _normal((*x, *y))


def _intersection(x: Any, y: Any) -> tuple[tuple[int, int], ...]:
    out, i, j = [], 0, 0
    while i < len(x) and j < len(y):
        a, b = max(x[i][0], y[j][0]), min(x[i][1], y[j][1])
        if a <= b:
            out.append((a, b))
        if x[i][1] < y[j][1]:
            i += 1
        else:
            j += 1
    return tuple(out)


def _minus(x: Any, y: Any) -> tuple[tuple[int, int], ...]:
    return _intersection(x, _complement(y))


def _complement(x: Any) -> tuple[tuple[int, int], ...]:
    out, low = [], 0
    for a, b in x:
        if a > low:
            out.append((low, a - 1))
        low = b + 1
    if low <= _MAX_CHAR:
        out.append((low, _MAX_CHAR))
    return tuple(out)


class _Tables:
    """What Python's re takes for its classes, and the characters its case
    folding can touch, each asked of re itself on every character the first
    time a pattern needs it (a pattern of literals alone needs none), and
    kept."""

    def __init__(self) -> None:
        self._lock = threading.RLock()
        self._pieces: tuple[tuple[int, str], ...] | None = None
        self._categories: dict[Any, tuple[tuple[int, int], ...]] = {}
        self._cased: tuple[tuple[tuple[int, int], ...], str] | None = None
        self._named: dict[Any, tuple[str, tuple[tuple[int, int], ...]] | None] = {}

    def pieces(self) -> tuple[tuple[int, str], ...]:
        """Every character a text can hold, in order: those before the
        surrogates and those after, each piece with its first code."""
        with self._lock:
            if self._pieces is None:
                # the 65,536 codes of a plane as UTF-32, copied once per
                # plane with the plane's number written into each
                plane = array.array("I", range(0x10000)).tobytes()
                codes = bytearray(plane) * 17
                for number in range(1, 17):
                    codes[number << 18 | 2:(number + 1) << 18:4] = bytes((number,)) * 0x10000
                view = memoryview(codes)
                self._pieces = ((0, codecs.utf_32_le_decode(view[:0xD800 * 4])[0]),
                                (0xE000, codecs.utf_32_le_decode(view[0xE000 * 4:])[0]))
            return self._pieces

    def category(self, category: Any) -> tuple[tuple[int, int], ...]:
        """The characters re's \\w, \\d or \\s takes in a str pattern."""
        with self._lock:
            found = self._categories.get(category)
            if found is None:
                pattern = {_c.CATEGORY_WORD: r"\w+", _c.CATEGORY_DIGIT: r"\d+", _c.CATEGORY_SPACE: r"\s+"}[category]
                program = _compiler.compile(_parser.parse(pattern, 0), 0)
                found = self._categories[category] = _normal(
                    (first + m.start(), first + m.end() - 1)
                    for first, text in self.pieces() for m in program.finditer(text))
            return found

    def cased(self) -> tuple[tuple[tuple[int, int], ...], str]:
        """The characters re's case folding reads (the cased ones, their
        lower cases and re's extra equivalences: every other character it
        matches under IGNORECASE exactly as without), as ranges and as a
        text."""
        with self._lock:
            if self._cased is None:
                cased: set[int] = set()
                for first, text in self.pieces():
                    for start in range(0, len(text), 256):
                        block = text[start:start + 256]
                        # a block that lower and upper case leave as it is
                        # holds no character whose simple case mapping
                        # differs (the full mappings str uses differ
                        # wherever the simple ones do)
                        if block.lower() != block or block.upper() != block:
                            cased.update(c for c in map(ord, block) if _sre.unicode_iscased(c))
                cased |= set(map(_sre.unicode_tolower, cased))
                for lower, others in _compiler._EXTRA_CASES.items():
                    cased.add(lower)
                    cased.update(others)
                cased = {c for c in cased if not 0xD800 <= c <= 0xDFFF}
                self._cased = (_normal((c, c) for c in cased), "".join(map(chr, sorted(cased))))
            return self._cased

    def named(self) -> tuple[tuple[str, tuple[tuple[int, int], ...]], ...]:
        """The classes that RE2 names by Unicode properties in a few
        characters, where its tables take exactly re's set (checked on
        every character): a class holding the whole set, or none of it, may
        be written with the name instead of its hundreds of ranges. Only the
        sets of re's that a pattern has needed so far."""
        with self._lock:
            for category, spelling in _NAMED:
                if category in self._categories and category not in self._named:
                    ranges = self._categories[category]
                    self._named[category] = ((spelling, ranges) if _re2_takes_exactly(spelling, ranges, self.pieces())
                                             else None)
            return tuple(found for found in self._named.values() if found is not None)


# Unicode properties of RE2 that may spell re's \w and \d (see _Tables).
_NAMED = ((_c.CATEGORY_WORD, r"\p{L}\p{N}_"), (_c.CATEGORY_DIGIT, r"\p{Nd}"))


def _re2_takes_exactly(spelling: str, ranges: Any, pieces: Any) -> bool:
    """Whether RE2's class [spelling] takes exactly the characters of
    ranges, of all those a text can hold (pieces, as _Tables gives them)."""
    import re2  # type: ignore[import-untyped]

    def text(of: Any) -> bytes:
        parts = []
        for a, b in of:
            for first, piece in pieces:
                low, high = max(a, first), min(b, first + len(piece) - 1)
                if low <= high:
                    parts.append(piece[low - first:high - first + 1])
        return "".join(parts).encode("utf-8")

    inside, outside = text(ranges), text(_minus(_STR_CHARS, ranges))
    options = re2.Options()
    options.never_capture = True
    options.log_errors = False
    taken = re2._re2.RE2(rf"[{spelling}]*".encode(), options)
    left = re2._re2.RE2(rf"[^{spelling}]*".encode(), options)
    if not (taken.ok() and left.ok()):
        return False
    both = re2._re2.RE2.Anchor.ANCHOR_BOTH
    return (taken.Match(both, inside, 0, len(inside))[0][0] != -1
            and left.Match(both, outside, 0, len(outside))[0][0] != -1)


_tables = _Tables()


def _ascii_category(category: Any) -> tuple[tuple[int, int], ...]:
    text = bytes(range(0x80))
    pattern = {_c.CATEGORY_WORD: rb"\w+", _c.CATEGORY_DIGIT: rb"\d+", _c.CATEGORY_SPACE: rb"\s+"}[category]
    return _normal((m.start(), m.end() - 1) for m in _compiler.compile(_parser.parse(pattern, 0), 0).finditer(text))


_ASCII_CATEGORIES = {category: _ascii_category(category)
                     for category in (_c.CATEGORY_WORD, _c.CATEGORY_DIGIT, _c.CATEGORY_SPACE)}
_NEGATED = {_c.CATEGORY_NOT_DIGIT: _c.CATEGORY_DIGIT, _c.CATEGORY_NOT_SPACE: _c.CATEGORY_SPACE,
            _c.CATEGORY_NOT_WORD: _c.CATEGORY_WORD}
_POSITIVE = frozenset((_c.CATEGORY_DIGIT, _c.CATEGORY_SPACE, _c.CATEGORY_WORD))


# What the items of patterns come to as sets of characters, and sets as RE2
# classes, kept for the patterns that follow, up to this many of each: a
# class such as \w is some 700 ranges of characters, which took
# milliseconds to work out and write anew for every pattern that holds it.
_KEPT_SETS = 512
_kept_items: dict[Any, tuple[tuple[int, int], ...]] = {}
_kept_texts: dict[Any, str] = {}


def _keep(kept: dict[Any, Any], key: Any, value: Any) -> Any:
    """value, kept under key (the oldest let go past _KEPT_SETS)."""
    if len(kept) >= _KEPT_SETS:
        try:
            del kept[next(iter(kept))]
        except (StopIteration, KeyError, RuntimeError):  # another thread let it go first
            pass
    kept[key] = value
    return value


class _Sets:
    """The character sets of one pattern's kind: a str pattern (matched on
    UTF-8) or a bytes one (matched on bytes)."""

    def __init__(self, is_bytes: bool) -> None:
        self.is_bytes = is_bytes
        self.universe = _BYTE_CHARS if is_bytes else _STR_CHARS
        self._folded: dict[Any, tuple[tuple[int, int], ...]] = {}

    def category(self, category: Any, unicode: bool) -> tuple[tuple[int, int], ...]:
        positive = _NEGATED.get(category, category)
        if positive not in _POSITIVE:
            raise _Refusal(_PATTERN, _UNKNOWN)
        found = _tables.category(positive) if unicode else _ASCII_CATEGORIES[positive]
        return _minus(self.universe, found) if category in _NEGATED else found

    def item(self, op: Any, av: Any, flags: int) -> tuple[tuple[int, int], ...]:
        """The characters one item (a literal, a class, ".") takes in
        Python's matcher under flags (kept for the patterns that follow:
        _KEPT_SETS)."""
        key = (self.is_bytes, op, tuple(av) if isinstance(av, list) else av, flags)
        found = _kept_items.get(key)
        if found is None:
            found = _keep(_kept_items, key, self._item(op, av, flags))
        return found

    def _item(self, op: Any, av: Any, flags: int) -> tuple[tuple[int, int], ...]:
        unicode = bool(flags & _c.SRE_FLAG_UNICODE)
        if op is _c.ANY:
            return self.universe if flags & _c.SRE_FLAG_DOTALL else _minus(self.universe, _NEWLINE)
        if op is _c.LITERAL or op is _c.NOT_LITERAL:
            plain: Any = ((av, av),)
            if op is _c.NOT_LITERAL:
                plain = _minus(self.universe, plain)
        else:
            negated = bool(av) and av[0][0] is _c.NEGATE
            parts: list[Any] = []
            for kind, value in av[1:] if negated else av:
                if kind is _c.LITERAL:
                    parts.append(((value, value),))
                elif kind is _c.RANGE:
                    parts.append((value,))
                elif kind is _c.CATEGORY:
                    parts.append(self.category(value, unicode))
                else:
                    raise _Refusal(_PATTERN, _UNKNOWN)
            plain = _normal(r for part in parts for r in part)
            if negated:
                plain = _minus(self.universe, plain)
        plain = _intersection(plain, self.universe)
        if flags & _c.SRE_FLAG_IGNORECASE:
            cased = _tables.cased()[0] if unicode else _ASCII_LETTERS
            plain = _union(_minus(plain, cased), self._fold(op, av, flags, unicode))
        return plain

    def _fold(self, op: Any, av: Any, flags: int, unicode: bool) -> tuple[tuple[int, int], ...]:
        """Which of the characters re's case folding reads the item takes
        under IGNORECASE: asked of re itself, the item compiled alone."""
        flags &= _c.SRE_FLAG_IGNORECASE | _c.SRE_FLAG_UNICODE | _c.SRE_FLAG_ASCII
        key = (op, tuple(av) if isinstance(av, list) else av, flags)
        found = self._folded.get(key)
        if found is None:
            state = _parser.State()
            state.flags = flags
            program = _compiler.compile(_parser.SubPattern(state, [(op, av)]), flags)
            if unicode:
                found = _normal((ord(c), ord(c)) for c in program.findall(_tables.cased()[1]))
            else:
                letters = [c for a, b in _ASCII_LETTERS for c in range(a, b + 1)]
                sample = bytes(letters) if self.is_bytes else "".join(map(chr, letters))
                found = _normal((ord(c), ord(c)) for c in program.findall(sample))
            self._folded[key] = found
        return found


# ---- RE2's syntax, built as a shared tree of pieces ----

# The assertions a written pattern holds as pieces of their own (every
# other piece takes one character): where the text starts and ends.
_START_OF_TEXT = r"\A"
_END_OF_TEXT = r"\z"


class _Written:
    """RE2 syntax as a tree of pieces, each made once (equal pieces are the
    same number, so that texts compare in constant time); its size is
    checked against _MAX_WRITTEN as it grows."""

    EMPTY = 0

    def __init__(self) -> None:
        self.nodes: list[tuple[Any, ...]] = [("e",)]
        self.sizes = [0]
        # what RE2's slowest engine may do for the piece at one byte of text,
        # at most: the threads it may keep (one per character matched at a
        # place of the pattern) and the branches it may try (_units)
        self.places = [0]
        self.units = [0]
        self._index: dict[tuple[Any, ...], int] = {}
        # the characters each piece of one character takes (chars)
        self.classes: dict[int, tuple[tuple[int, int], ...]] = {}

    def _make(self, key: tuple[Any, ...], size: int, places: int, units: int) -> int:
        found = self._index.get(key)
        if found is None:
            if size > _MAX_WRITTEN:
                raise _Refusal(_PATTERN, "it is too large once written for RE2")
            found = len(self.nodes)
            self.nodes.append(key)
            self.sizes.append(size)
            self.places.append(places)
            self.units.append(units)
            self._index[key] = found
        return found

    def atom(self, text: str, units: int = 1) -> int:
        return self._make(("a", text), len(text), 1, units)

    def chars(self, ranges: Any, sets: _Sets) -> int:
        """The piece that takes one character of ranges."""
        found = self.atom(_class_text(ranges, sets), _units(ranges, sets))
        self.classes[found] = ranges
        return found

    def instructions(self, root: int, is_bytes: bool) -> int:
        """About how many instructions RE2's program of the piece holds: each
        piece of one character as many as RE2 makes of it alone, written
        out once per counted repetition."""
        done: dict[int, int] = {}

        def of(i: int) -> int:
            if i in done:
                return done[i]
            node = self.nodes[i]
            if node[0] == "e":
                found = 0
            elif node[0] == "a":
                found = _atom_instructions(node[1], is_bytes)
            elif node[0] == "c":
                found = of(node[1]) + of(node[2])
            elif node[0] == "o":
                found = sum(of(m) + 1 for m in node[1])
            else:
                found = of(node[1]) * max(node[2], node[3] or 1, 1) + 2
            done[i] = found
            return found

        return of(root)

    def cat(self, a: int | None, b: int | None) -> int | None:
        if a is None or b is None:
            return None
        if a == self.EMPTY:
            return b
        if b == self.EMPTY:
            return a
        return self._make(("c", a, b), self.sizes[a] + self.sizes[b], self.places[a] + self.places[b],
                          self.units[a] + self.units[b])

    def alt(self, items: Any) -> int | None:
        members: set[int] = set()
        for item in items:
            if item is None:
                continue
            node = self.nodes[item]
            if node[0] == "o":
                members.update(node[1])
            else:
                members.add(item)
        if not members:
            return None
        if len(members) == 1:
            return members.pop()
        ordered = tuple(sorted(members))
        return self._make(("o", ordered), sum(self.sizes[m] for m in ordered) + len(ordered) + 3,
                          sum(self.places[m] for m in ordered), sum(self.units[m] for m in ordered) + 1)

    def repeat(self, a: int | None, low: int, high: int | None) -> int | None:
        """a repeated low to high times (high None: without bound)."""
        if a is None:
            return self.EMPTY if low == 0 else None
        if high == 0 or a == self.EMPTY:
            return self.EMPTY
        if (low, high) == (1, 1):
            return a
        # RE2 writes the piece out once per counted iteration
        copies = max(low, high or 1, 1)
        return self._make(("r", a, low, high), self.sizes[a] + 14, self.places[a] * copies,
                          self.units[a] * copies + 1)

    def width(self, root: int) -> int | None:
        """The most characters a text of the piece takes (None: no bound)."""
        done: dict[int, int | None] = {}

        def of(i: int) -> int | None:
            if i in done:
                return done[i]
            node = self.nodes[i]
            found: int | None
            if node[0] == "e":
                found = 0
            elif node[0] == "a":
                found = 0 if node[1] in (_START_OF_TEXT, _END_OF_TEXT) else 1
            elif node[0] == "c":
                a, b = of(node[1]), of(node[2])
                found = None if a is None or b is None else a + b
            elif node[0] == "o":
                widths = [of(m) for m in node[1]]
                found = None if None in widths else max(w for w in widths if w is not None)
            else:
                body = of(node[1])
                found = 0 if body == 0 else None if body is None or node[3] is None else body * node[3]
            done[i] = found
            return found

        return of(root)

    def anchored(self, root: int, end: bool) -> bool:
        """Whether every text of the piece starts (end: ends) with the
        start (end) of the text: \\A (\\z) before (after) anything it takes."""
        edge = _END_OF_TEXT if end else _START_OF_TEXT
        done: dict[int, bool] = {}

        def of(i: int) -> bool:
            if i in done:
                return done[i]
            node = self.nodes[i]
            if node[0] == "a":
                found = node[1] == edge
            elif node[0] == "c":
                found = of(node[2] if end else node[1])
            elif node[0] == "o":
                found = all(of(m) for m in node[1])
            elif node[0] == "r":
                found = node[2] >= 1 and of(node[1])
            else:
                found = False
            done[i] = found
            return found

        return of(root)

    def runs(self, root: int) -> set[int] | None:
        """The pieces of one character that the piece repeats without bound
        (None: it repeats something else without bound)."""
        found: set[int] = set()
        seen: set[int] = set()
        stack = [root]
        while stack:
            i = stack.pop()
            if i in seen:
                continue
            seen.add(i)
            node = self.nodes[i]
            if node[0] == "c":
                stack += [node[1], node[2]]
            elif node[0] == "o":
                stack += list(node[1])
            elif node[0] == "r":
                body = self.nodes[node[1]]
                if node[3] is None:
                    if body[0] != "a" or body[1] in (_START_OF_TEXT, _END_OF_TEXT):
                        return None
                    found.add(node[1])
                else:
                    stack.append(node[1])
        return found

    def capped(self, root: int, caps: dict[int, int]) -> int:
        """The piece with each repetition without bound of a piece of one
        character c taken at most caps[c] times (or as often as it must)."""
        done: dict[int, int] = {}

        def of(i: int) -> int:
            if i in done:
                return done[i]
            node = self.nodes[i]
            found: int | None = i
            if node[0] == "c":
                found = self.cat(of(node[1]), of(node[2]))
            elif node[0] == "o":
                found = self.alt(of(m) for m in node[1])
            elif node[0] == "r":
                _, body, low, high = node
                found = self.repeat(of(body), low, max(low, caps[body]) if high is None else high)
            assert found is not None
            done[i] = found
            return found

        return of(root)

    def text(self, root: int) -> str:
        done: dict[int, str] = {}
        nodes = self.nodes

        def render(i: int) -> str:
            found = done.get(i)
            if found is not None:
                return found
            node = nodes[i]
            if node[0] == "e":
                out = ""
            elif node[0] == "a":
                out = node[1]
            elif node[0] == "c":
                parts, j = [], i
                while nodes[j][0] == "c":
                    parts.append(render(nodes[j][1]))
                    j = nodes[j][2]
                parts.append(render(j))
                out = "".join(parts)
            elif node[0] == "o":
                out = "(?:" + "|".join(render(m) for m in node[1]) + ")"
            else:
                _, body, low, high = node
                count = ({(0, None): "*", (1, None): "+", (0, 1): "?"}.get((low, high))
                         or (f"{{{low},}}" if high is None else f"{{{low}}}" if low == high else f"{{{low},{high}}}"))
                out = "(?:" + render(body) + ")" + count
            done[i] = out
            return out

        return render(root)


# ---- the pattern's tree, with the flags resolved ----

# Assertions, by what they test.
_AT_START = "\\A"          # \A, ^ outside multi-line mode
_AT_LINE_START = "(?m)^"
_AT_DOLLAR = "$"           # $ outside multi-line mode
_AT_LINE_END = "(?m)$"
_AT_END = "\\Z"
_AT_WORD_EDGE = "\\b"
_AT_NOT_WORD_EDGE = "\\B"
_AT_ASCII_WORD_EDGE = "(?a)\\b"
_AT_NOT_ASCII_WORD_EDGE = "(?a)\\B"

_CHAR, _ASSERT, _SEQUENCE, _BRANCH, _REPEAT = range(5)

_NEGATIVE_LOOKAROUND = "a negative lookahead or lookbehind ((?!...), (?<!...))"


class _Node:
    """One part of the pattern: a set of characters, an assertion, a
    sequence, alternatives or a repetition; made once per content."""

    __slots__ = ("id", "op", "data", "asserts", "nullable", "low", "high")

    def __init__(self, ident: int, op: int, data: Any) -> None:
        self.id, self.op, self.data = ident, op, data
        self.high: int | None  # the longest it may take, in characters (None: no bound)
        if op == _CHAR:
            self.asserts, self.nullable, self.low, self.high = False, False, 1, 1
        elif op == _ASSERT:
            self.asserts, self.nullable, self.low, self.high = True, False, 0, 0
        elif op == _SEQUENCE:
            self.asserts = any(n.asserts for n in data)
            self.nullable = all(n.nullable for n in data)
            self.low = sum(n.low for n in data)
            highs = [n.high for n in data]
            self.high = None if None in highs else sum(h for h in highs if h is not None)
        elif op == _BRANCH:
            self.asserts = any(n.asserts for n in data)
            self.nullable = any(n.nullable for n in data)
            self.low = min(n.low for n in data)
            highs = [n.high for n in data]
            self.high = None if None in highs else max(h for h in highs if h is not None)
        else:
            body, low, high = data
            self.asserts = body.asserts
            self.nullable = low == 0 or body.nullable
            self.low = low * body.low
            self.high = 0 if high == 0 or body.high == 0 else (
                None if high is None or body.high is None else high * body.high)


class _Tree:
    """The pattern's tree as Python's parser made it, with each item's
    characters computed under its flags and each assertion named."""

    def __init__(self, is_bytes: bool) -> None:
        self.sets = _Sets(is_bytes)
        self._nodes: dict[tuple[Any, ...], _Node] = {}
        self.assertions: set[str] = set()  # those the pattern holds

    def node(self, op: int, data: Any) -> _Node:
        key = (op, tuple(n.id for n in data) if op in (_SEQUENCE, _BRANCH)
               else (data[0].id, data[1], data[2]) if op == _REPEAT else data)
        found = self._nodes.get(key)
        if found is None:
            found = self._nodes[key] = _Node(len(self._nodes), op, data)
        return found

    def sequence(self, items: Any, flags: int) -> _Node:
        out: list[_Node] = []
        for op, av in items:
            out.extend(self._item(op, av, flags))
        return self.node(_SEQUENCE, tuple(out))

    def _item(self, op: Any, av: Any, flags: int) -> list[_Node]:
        if op in (_c.LITERAL, _c.NOT_LITERAL, _c.ANY, _c.IN):
            return [self.node(_CHAR, self.sets.item(op, av, flags))]
        if op is _c.AT:
            code = self._assertion(av, flags)
            self.assertions.add(code)
            return [self.node(_ASSERT, code)]
        if op is _c.BRANCH:
            return [self.node(_BRANCH, tuple(self.sequence(alt, flags) for alt in av[1]))]
        if op is _c.SUBPATTERN:
            _group, add, remove, body = av
            if add & _c.SRE_FLAG_LOCALE:
                raise _Refusal(_PATTERN, _LOCALE)
            if add & _parser.TYPE_FLAGS:  # (?a:...) and (?u:...) replace the other
                flags &= ~_parser.TYPE_FLAGS
            return list(self.sequence(body, (flags | add) & ~remove).data)
        if op is _c.MAX_REPEAT or op is _c.MIN_REPEAT:  # greedy or not: the same texts match
            low, high, body = av
            if low > _MAX_REPEAT or (high != _c.MAXREPEAT and high > _MAX_REPEAT):
                raise _Refusal(_PATTERN, f"it repeats a part more than {_MAX_REPEAT} times")
            return [self.node(_REPEAT, (self.sequence(body, flags), low, None if high == _c.MAXREPEAT else high))]
        # Python's parser makes an empty negative lookahead or lookbehind,
        # (?!) or (?<!), into its code for a match that always fails
        what = {_c.POSSESSIVE_REPEAT: "a possessive quantifier (*+, ++, ?+, {m,n}+)",
                _c.ATOMIC_GROUP: "an atomic group ((?>...))",
                _c.GROUPREF: r"a backreference (\1, (?P=name))",
                _c.GROUPREF_EXISTS: "a conditional group ((?(1)...|...))",
                _c.ASSERT: "a lookahead or lookbehind ((?=...), (?<=...))",
                _c.ASSERT_NOT: _NEGATIVE_LOOKAROUND,
                _c.FAILURE: _NEGATIVE_LOOKAROUND}.get(op)
        if what:
            raise _Refusal(_LINEAR, what)
        raise _Refusal(_PATTERN, _UNKNOWN)

    @staticmethod
    def _assertion(at: Any, flags: int) -> str:
        multiline = flags & _c.SRE_FLAG_MULTILINE
        unicode = flags & _c.SRE_FLAG_UNICODE
        if at is _c.AT_BEGINNING:
            return _AT_LINE_START if multiline else _AT_START
        if at is _c.AT_BEGINNING_STRING:
            return _AT_START
        if at is _c.AT_END:
            return _AT_LINE_END if multiline else _AT_DOLLAR
        if at is _c.AT_END_STRING:
            return _AT_END
        if at is _c.AT_BOUNDARY:
            return _AT_WORD_EDGE if unicode else _AT_ASCII_WORD_EDGE
        if at is _c.AT_NON_BOUNDARY:
            return _AT_NOT_WORD_EDGE if unicode else _AT_NOT_ASCII_WORD_EDGE
        raise _Refusal(_PATTERN, _UNKNOWN)


# ---- the automaton that follows assertions along a match ----
#
# A state is the kind of the character before the point (none: the start of
# the text; a word character of ASCII; another word character; a newline;
# any other character) and what the text to come may be, as a set of
# futures: the end of the text, a word character of either kind or another
# character next, a newline that ends the text, a newline followed by more.
# Assertions read the kind before and narrow the futures; a character
# consumed must be one the futures allow, and sets the kind.

_K_START, _K_ASCII_WORD, _K_WORD, _K_OTHER, _K_NEWLINE = range(5)
_F_END, _F_ASCII_WORD, _F_WORD, _F_OTHER, _F_LAST_NEWLINE, _F_NEWLINE = 1, 2, 4, 8, 16, 32
_F_ALL = 63
_F_CHARS = _F_ALL & ~_F_END
_F_WORDS = _F_ASCII_WORD | _F_WORD
_F_NOT_WORDS = _F_ALL & ~_F_WORDS
_F_NOT_ASCII_WORDS = _F_ALL & ~_F_ASCII_WORD
# Python's \B fails on an empty text (3.13; later versions may differ): read
# from the running re.
_NON_BOUNDARY_ON_EMPTY = _compiler.compile(_parser.parse(r"\B", 0), 0).search("") is not None


def _state(kind: int, futures: int) -> int:
    return kind << 6 | futures


def _after_assertion(code: str, state: int) -> int | None:
    kind, futures = state >> 6, state & _F_ALL
    if code == _AT_START:
        return state if kind == _K_START else None
    if code == _AT_LINE_START:
        return state if kind in (_K_START, _K_NEWLINE) else None
    if code == _AT_DOLLAR:
        futures &= _F_END | _F_LAST_NEWLINE
    elif code == _AT_LINE_END:
        futures &= _F_END | _F_LAST_NEWLINE | _F_NEWLINE
    elif code == _AT_END:
        futures &= _F_END
    elif code in (_AT_WORD_EDGE, _AT_NOT_WORD_EDGE, _AT_ASCII_WORD_EDGE, _AT_NOT_ASCII_WORD_EDGE):
        ascii_only = code in (_AT_ASCII_WORD_EDGE, _AT_NOT_ASCII_WORD_EDGE)
        words = _F_ASCII_WORD if ascii_only else _F_WORDS
        not_words = _F_NOT_ASCII_WORDS if ascii_only else _F_NOT_WORDS
        word_before = kind == _K_ASCII_WORD or (kind == _K_WORD and not ascii_only)
        if code in (_AT_WORD_EDGE, _AT_ASCII_WORD_EDGE):
            futures &= not_words if word_before else words
        elif word_before:
            futures &= words
        else:
            # at the start of the text, the end after it is the empty text
            futures &= not_words if kind != _K_START or _NON_BOUNDARY_ON_EMPTY else not_words & ~_F_END
    return _state(kind, futures) if futures else None


def _newline_futures(futures: int) -> int:
    """What may come after a newline consumed where futures allowed it."""
    return ((_F_END if futures & _F_LAST_NEWLINE else 0)
            | (_F_CHARS if futures & _F_NEWLINE else 0))


class _Continuation:
    """What follows a part: the written text to come from each state in
    which the part may end (None: no match from there)."""

    __slots__ = ("key", "get")

    def __init__(self, key: Any, get: Callable[[int], int | None]) -> None:
        self.key, self.get = key, get


class _Automaton:
    """Writes a pattern's tree in RE2's syntax for the automaton above."""

    def __init__(self, tree: _Tree, written: _Written) -> None:
        self.tree, self.w = tree, written
        sets = tree.sets
        # The kinds the pattern's assertions tell apart: word characters of
        # ASCII from the others only for an ASCII \b or \B of a str
        # pattern, newlines from other characters only for $, (?m)^ and
        # (?m)$. Kinds told apart for nothing would only split classes for
        # nothing: merged, a kind takes the characters of the other (and
        # its futures flag always goes with the other's).
        word: Any = _ASCII_WORD if sets.is_bytes else _tables.category(_c.CATEGORY_WORD)
        if not sets.is_bytes and tree.assertions & {_AT_ASCII_WORD_EDGE, _AT_NOT_ASCII_WORD_EDGE}:
            self.kinds = {_K_ASCII_WORD: _ASCII_WORD, _K_WORD: _minus(word, _ASCII_WORD)}
        else:
            self.kinds = {_K_ASCII_WORD: word}
        if tree.assertions & {_AT_DOLLAR, _AT_LINE_START, _AT_LINE_END}:
            self.kinds[_K_OTHER] = _minus(sets.universe, _union(word, _NEWLINE))
            self.kinds[_K_NEWLINE] = _NEWLINE
        else:
            self.kinds[_K_OTHER] = _minus(sets.universe, word)
        self._exits: dict[tuple[int, int], frozenset[int]] = {}
        self._memo: dict[tuple[int, int, Any], int | None] = {}
        self._splits: dict[tuple[int, int], list[tuple[int, Any]]] = {}
        self._counter = 0
        self._chars: dict[Any, int] = {}
        self.empty = _Continuation(("empty",), lambda state: written.EMPTY)
        self._filters: dict[frozenset[int], _Continuation] = {}
        self._finals: dict[int, int | None] = {}
        self.final = _Continuation(("final",), self._final)

    # -- continuations --

    def only(self, states: frozenset[int]) -> _Continuation:
        """The continuation that ends the part in these states only."""
        found = self._filters.get(states)
        if found is None:
            empty = self.w.EMPTY
            found = self._filters[states] = _Continuation(("only", states),
                                                          lambda state: empty if state in states else None)
        return found

    def table(self, texts: dict[int, int | None]) -> _Continuation:
        self._counter += 1
        return _Continuation(("table", self._counter), texts.get)

    def function(self, get: Callable[[int], int | None]) -> _Continuation:
        self._counter += 1
        return _Continuation(("function", self._counter), get)

    def _final(self, state: int) -> int | None:
        """After the whole pattern: the text to come must be one the futures
        allow; the match takes in what it needs of it."""
        futures = state & _F_ALL
        found = self._finals.get(futures, -1)
        if found != -1:
            return found
        w = self.w
        if futures == _F_ALL:
            found = w.EMPTY
        else:
            chars: Any = ()
            for flag, kind in ((_F_ASCII_WORD, _K_ASCII_WORD), (_F_WORD, _K_WORD), (_F_OTHER, _K_OTHER)):
                if futures & flag and kind in self.kinds:
                    chars = _union(chars, self.kinds[kind])
            newline = futures & (_F_LAST_NEWLINE | _F_NEWLINE)
            if newline == _F_LAST_NEWLINE | _F_NEWLINE:
                chars = _union(chars, _NEWLINE)
            parts = [self.chars(chars) if chars else None]
            if futures & _F_END:
                parts.append(w.atom(_END_OF_TEXT))
            # (each piece one character or an assertion: see _Pieces)
            if newline == _F_LAST_NEWLINE:
                parts.append(w.cat(self.chars(_NEWLINE), w.atom(_END_OF_TEXT)))
            elif newline == _F_NEWLINE:
                parts.append(w.cat(self.chars(_NEWLINE), self.chars(self.tree.sets.universe)))
            found = w.alt(parts)
        self._finals[futures] = found
        return found

    def chars(self, ranges: Any) -> int:
        found = self._chars.get(ranges)
        if found is None:
            found = self._chars[ranges] = self.w.chars(ranges, self.tree.sets)
        return found

    # -- where a part may end --

    def _split(self, node: _Node, state: int) -> list[tuple[int, Any]]:
        """The states in which one character of the node ends, from state,
        and the characters leading to each."""
        key = (node.id, state)
        found = self._splits.get(key)
        if found is None:
            futures = state & _F_ALL
            found = []
            for kind, flags in ((_K_ASCII_WORD, _F_ASCII_WORD), (_K_WORD, _F_WORD), (_K_OTHER, _F_OTHER),
                                (_K_NEWLINE, _F_LAST_NEWLINE | _F_NEWLINE)):
                if not futures & flags or kind not in self.kinds:
                    continue
                part = _intersection(node.data, self.kinds[kind])
                if part:
                    after = _newline_futures(futures) if kind == _K_NEWLINE else _F_ALL
                    found.append((_state(kind, after), part))
            self._splits[key] = found
        return found

    def exits(self, node: _Node, state: int) -> frozenset[int]:
        key = (node.id, state)
        found = self._exits.get(key)
        if found is not None:
            return found
        if node.op == _CHAR:
            found = frozenset(s for s, _ in self._split(node, state))
        elif node.op == _ASSERT:
            after = _after_assertion(node.data, state)
            found = frozenset() if after is None else frozenset((after,))
        elif node.op == _SEQUENCE:
            current = frozenset((state,))
            for item in node.data:
                current = self._step(item, current)
                if not current:
                    break
            found = current
        elif node.op == _BRANCH:
            found = frozenset().union(*(self.exits(alt, state) for alt in node.data))
        else:
            body, low, high = node.data
            found = self._loop_states(body, low, high, frozenset((state,)))[-1]
        self._exits[key] = found
        return found

    def _step(self, node: _Node, states: frozenset[int]) -> frozenset[int]:
        return frozenset().union(*(self.exits(node, s) for s in states))

    def _loop_states(self, body: _Node, low: int, high: int | None,
                     start: frozenset[int]) -> list[frozenset[int]]:
        """The states at each mandatory boundary of a repetition (as many as
        low, or fewer where they stop changing), then all the states in which
        it may end."""
        levels = [start]
        for _ in range(low):
            following = self._step(body, levels[-1])
            if following == levels[-1]:
                break
            levels.append(following)
        ends, level = set(levels[-1]), levels[-1]
        count = 0
        while high is None or count < high - low:
            level = self._step(body, level)
            if level <= ends:
                break
            ends |= level
            count += 1
        levels.append(frozenset(ends))
        return levels

    # -- the written text --

    def convert(self, node: _Node, state: int, then: _Continuation) -> int | None:
        """The text of node matched from state, followed by then."""
        key = (node.id, state, then.key)
        if key in self._memo:
            return self._memo[key]
        w = self.w
        found: int | None
        if node.op == _CHAR:
            groups: dict[int, Any] = {}
            for after, part in self._split(node, state):
                text = then.get(after)
                if text is not None:
                    groups[text] = _union(groups.get(text, ()), part)
            found = w.alt(w.cat(self.chars(part), text) for text, part in groups.items())
        elif node.op == _ASSERT:
            passed = _after_assertion(node.data, state)
            found = None if passed is None else then.get(passed)
        else:
            ends = self.exits(node, state)
            by_text = self._ends_by_text(ends, then)
            if then is self.empty or then.key[0] == "only":
                # the part's own text (its ends restricted to those then keeps)
                kept = frozenset(by_text.get(w.EMPTY, ()))
                found = self._core(node, state, self.empty if kept == ends else self.only(kept)) if kept else None
            else:
                found = w.alt(w.cat(self.convert(node, state, self.only(frozenset(group)) if group != ends
                                                 else self.empty), text)
                              for text, group in by_text.items())
        self._memo[key] = found
        return found

    @staticmethod
    def _ends_by_text(ends: frozenset[int], then: _Continuation) -> dict[int, set[int]]:
        """The states a part may end in, by the text then writes after each
        (those after which then finds no match left out)."""
        by_text: dict[int, set[int]] = {}
        for end in ends:
            text = then.get(end)
            if text is not None:
                by_text.setdefault(text, set()).add(end)
        return by_text

    def _core(self, node: _Node, state: int, then: _Continuation) -> int | None:
        w = self.w
        if node.op == _SEQUENCE:
            items = node.data
            levels = [frozenset((state,))]
            for item in items:
                levels.append(self._step(item, levels[-1]))
            texts = {s: then.get(s) for s in levels[-1]}
            for i in range(len(items) - 1, -1, -1):
                following = self.table(texts)
                texts = {s: self.convert(items[i], s, following) for s in levels[i]}
            return texts[state]
        if node.op == _BRANCH:
            return w.alt(self.convert(alt, state, then) for alt in node.data)
        return self._repeat(node, state, then)

    def _repeat(self, node: _Node, state: int, then: _Continuation) -> int | None:
        body, low, high = node.data
        w = self.w
        if high == 0:
            return then.get(state)
        if not body.asserts:
            if body.nullable:
                low = 0  # an iteration that takes nothing changes nothing
            if state & _F_ALL == _F_ALL:
                return self._plain_repeat(node, body, low, high, state, then)
            # one iteration first, which takes a character the futures allow
            # (from the start kind, so that an empty one is told apart)
            rest = self.tree.node(_REPEAT, (body, max(low - 1, 0), None if high is None else high - 1))
            first = self.convert(body, _state(_K_START, state & _F_ALL), self.function(
                lambda s: None if s >> 6 == _K_START else self.convert(rest, s, then)))
            return w.alt((then.get(state) if low == 0 else None, first))
        return self._general_repeat(body, low, high, state, then)

    def _plain_repeat(self, node: _Node, body: _Node, low: int, high: int | None, state: int,
                      then: _Continuation) -> int | None:
        """A repetition of a part without assertions, where any text may come:
        every iteration is written alike; only the kind of the last character
        taken may matter to what follows."""
        w = self.w
        neutral = _state(_K_START, _F_ALL)
        once = self.convert(body, neutral, self.empty)
        ends = self.exits(node, state)
        by_text = self._ends_by_text(ends, then)
        if len(by_text) == 1:
            (text, group), = by_text.items()
            if group == ends:
                return w.cat(w.repeat(once, low, high), text)
        before_last = w.repeat(once, 0 if body.nullable else max(low - 1, 0), None if high is None else high - 1)
        out = []
        for text, group in by_text.items():
            parts = [w.EMPTY if state in group and low == 0 else None]
            taken = frozenset(s for s in group if s >> 6 != _K_START)
            if taken:
                parts.append(w.cat(before_last, self.convert(body, neutral, self.only(taken))))
            out.append(w.cat(w.alt(parts), text))
        return w.alt(out)

    def _general_repeat(self, body: _Node, low: int, high: int | None, state: int,
                        then: _Continuation) -> int | None:
        """A repetition of a part with assertions: its mandatory iterations
        written one by one, its optional ones too where counted, and an
        unbounded rest solved as equations over the states."""
        w = self.w
        levels = self._loop_states(body, low, high, frozenset((state,)))
        # the states at each mandatory boundary (the same from where they
        # stop changing), the last one where the optional iterations start
        mandatory = levels[:-1]
        boundary = mandatory[-1]
        if high is None:
            texts = self._solve(body, boundary, then)
        else:
            # optional iterations from the last one back
            reach = [boundary]
            for _ in range(high - low):
                reach.append(self._step(body, reach[-1]) | reach[-1])
            texts = {s: then.get(s) for s in reach[-1]}
            for count in range(high - low - 1, -1, -1):
                following = self.table(texts)
                texts = {s: w.alt((then.get(s), self.convert(body, s, following))) for s in reach[count]}
        for count in range(low - 1, -1, -1):
            following = self.table(texts)
            at = mandatory[min(count, len(mandatory) - 1)]
            texts = {s: self.convert(body, s, following) for s in at}
        return texts.get(state)

    def _solve(self, body: _Node, start: frozenset[int], then: _Continuation) -> dict[int, int | None]:
        """V(s) = then(s) | body from s followed by V, for every state s the
        loop may reach, solved by elimination (Arden's rule), after states
        that behave alike are merged."""
        w = self.w
        states = set(start)
        frontier = set(start)
        while frontier:
            following = self._step(body, frozenset(frontier)) - states
            states |= following
            frontier = set(following)
        ordered = sorted(states)
        # merge states whose texts cannot differ: same end text, same texts
        # of the body into each class
        klass = {s: then.get(s) for s in ordered}
        while True:
            classes: dict[Any, list[int]] = {}
            for s in ordered:
                classes.setdefault(klass[s], []).append(s)
            members = [frozenset(m) for m in classes.values()]
            signature = {s: (klass[s],) + tuple(self.convert(body, s, self.only(m)) for m in members)
                         for s in ordered}
            if len(set(signature.values())) == len(members):
                break
            klass = signature  # type: ignore[assignment]
        index = {s: i for i, m in enumerate(members) for s in m}
        n = len(members)
        first = [min(m) for m in members]
        a = [[self.convert(body, first[i], self.only(members[j])) for j in range(n)] for i in range(n)]
        b = [then.get(first[i]) for i in range(n)]
        for i in range(n):
            loop = w.repeat(a[i][i], 0, None) if a[i][i] is not None else w.EMPTY
            a[i][i] = None
            for j in range(i + 1, n):
                a[i][j] = w.cat(loop, a[i][j])
            b[i] = w.cat(loop, b[i])
            for k in range(i + 1, n):
                if a[k][i] is None:
                    continue
                for j in range(i + 1, n):
                    a[k][j] = w.alt((a[k][j], w.cat(a[k][i], a[i][j])))
                b[k] = w.alt((b[k], w.cat(a[k][i], b[i])))
                a[k][i] = None
        solved: list[int | None] = [None] * n
        for i in range(n - 1, -1, -1):
            solved[i] = w.alt([b[i], *(w.cat(a[i][j], solved[j]) for j in range(i + 1, n))])
        return {s: solved[index[s]] for s in ordered}


def _units(ranges: Any, sets: _Sets) -> int:
    """How many threads of RE2's slowest engine a set of characters may keep
    live at one byte, at most: RE2 matches a set as a tree of byte ranges,
    one branch per range of first bytes (at most 64 in UTF-8), then one
    thread along a character of up to four bytes; in Latin-1, one
    instruction per range."""
    if sets.is_bytes:
        return len(ranges)
    return min(64, 4 * len(ranges)) + 4


def _class_text(ranges: Any, sets: _Sets) -> str:
    """A set of characters in RE2's syntax (kept for the patterns that
    follow: _KEPT_SETS)."""
    key = (tuple(ranges), sets.is_bytes)
    found = _kept_texts.get(key)
    if found is None:
        found = _keep(_kept_texts, key, _class_text_of(key[0], sets))
    return found


def _class_text_of(ranges: tuple[tuple[int, int], ...], sets: _Sets) -> str:
    """A set of characters in RE2's syntax.

    RE2's parser reads a class of exactly an ASCII letter and its other
    case ([Kk], however written: escapes, ranges, a negation) as that
    letter under case folding, and where it later merges one-character
    alternatives into a class, it adds the letter's whole Unicode case
    orbit: K and k bring the Kelvin sign, S and s the long s. Such a pair is
    written as two alternatives instead, which RE2 merges into a plain
    class of the two letters."""
    if ranges == sets.universe:
        return "(?s:.)"
    if len(ranges) == 1 and ranges[0][0] == ranges[0][1]:
        return rf"\x{{{ranges[0][0]:X}}}"
    if (len(ranges) == 2 and ranges[0][0] == ranges[0][1] and ranges[1][0] == ranges[1][1]
            and 0x41 <= ranges[0][0] <= 0x5A and ranges[1][0] == ranges[0][0] + 0x20):
        return rf"(?:\x{{{ranges[0][0]:X}}}|\x{{{ranges[1][0]:X}}})"
    rest = _minus(sets.universe, ranges)
    negated = len(rest) < len(ranges)
    shortest = ("[^" if negated else "[") + _ranges_text(rest if negated else ranges) + "]"
    if not sets.is_bytes and len(shortest) > _NAMED_FROM:
        # a class holding all of \w (or \d), or none of it, by the name
        # RE2 gives that set
        for spelling, named in _tables.named():
            if not _minus(named, ranges):
                text = "[" + spelling + _ranges_text(_minus(ranges, named)) + "]"
            elif not _intersection(named, ranges):
                text = "[^" + spelling + _ranges_text(_minus(rest, named)) + "]"
            else:
                continue
            if len(text) < len(shortest):
                shortest = text
    return shortest


# A class written as ranges takes the name of a set of re's it holds (or
# none of which it holds) only past this many characters: a name and the
# ranges beside it take more.
_NAMED_FROM = 4096


def _ranges_text(ranges: Any) -> str:
    return "".join(rf"\x{{{a:X}}}" if a == b else rf"\x{{{a:X}}}-\x{{{b:X}}}" for a, b in ranges)


def _plain(node: _Node, written: _Written, sets: _Sets) -> int | None:
    """A tree without assertions, written as it stands."""
    if node.op == _CHAR:
        return written.chars(node.data, sets) if node.data else None
    if node.op == _SEQUENCE:
        out: int | None = written.EMPTY
        for item in reversed(node.data):
            out = written.cat(_plain(item, written, sets), out)
        return out
    if node.op == _BRANCH:
        return written.alt(_plain(alt, written, sets) for alt in node.data)
    body, low, high = node.data
    return written.repeat(_plain(body, written, sets), low, high)


# ---- a match without bound on its length, decided window by window ----

_CHAR_PART, _ASSERTION_PART, _SEQUENCE_PART, _BRANCH_PART, _LOOP_PART = range(5)


class _Part:
    """One part of a written pattern, its counted repetitions written out
    copy by copy: a piece that takes one character (a place), an assertion,
    a sequence, alternatives, or a repetition without bound of its one
    child. text is the written form of the whole part."""

    __slots__ = ("kind", "text", "children", "parent", "index", "number")

    def __init__(self, kind: int, text: int, children: Any = ()) -> None:
        self.kind, self.text, self.children = kind, text, tuple(children)
        self.parent: _Part | None = None
        self.index = 0  # among its parent's children
        self.number = -1  # of a place, among the pattern's places
        for i, child in enumerate(self.children):
            child.parent, child.index = self, i


class _Unsplit(Exception):
    """The pattern is not decided in windows (too many places, or a window's
    pattern too large for RE2)."""


class _Pieces:
    """A pattern's RE2 form as the places at which it takes characters, for
    deciding whether it matches a long text window by window.

    Every character a match takes is taken at one place of the written
    pattern (its counted repetitions written out copy by copy, as RE2 writes
    them). For each place q, three languages are written as RE2 patterns
    from the parts of the tree: before(q), the texts from the pattern's
    start that end with a character taken at q; after(p), the texts that
    complete the pattern once a character was taken at p; between(p, q),
    the texts from there to a character taken at q. A place is live at a
    position c of the text when some text ending at c is in before(q).

    A match that crosses c took the character before c at some live place
    p and continues with a text of after(p); one that crosses several
    positions passes from each to the next by between. So, window by window
    [c, d), with the places live at c known: a match exists if one lies
    within the window, or a text of after(p) for a live p starts at c and
    ends within it (one call anchored at c for each); and the places live
    at d are those q for which the window is a text of between(p, q) for a
    live p, or ends with a text of before(q) that starts within it (for
    each live p, and for a start within the window, calls anchored at both
    ends of the window over groups of places, halved where one holds). The
    programs depend on one place each, not on the set of live places, so
    that each is compiled once for the text. RE2 reads the text around a
    window as context for its assertions, so each call answers as over the
    whole text; a match is found in the window where it ends, and the
    answer is exactly whether RE2's program over the whole text, and so
    re.search, finds one."""

    def __init__(self, written: _Written, body: int, sets: _Sets) -> None:
        self.w, self.sets = written, sets
        self.places: list[_Part] = []
        self._made = 0
        self._part(body)  # (each place holds its parent, up to the whole)
        self.body = body
        universe = written.chars(sets.universe, sets)
        self.anywhere = written.repeat(universe, 0, None)  # the text before a match that starts later
        # for each place, the index of the child holding it, by ancestor
        self._holding: list[dict[int, int]] = []
        for place in self.places:
            holding, node = {}, place
            while node.parent is not None:
                holding[id(node.parent)] = node.index
                node = node.parent
            self._holding.append(holding)
        self._afters: dict[tuple[int, int], int] = {}
        self._befores: dict[tuple[int, int], int] = {}

    def _part(self, i: int) -> _Part:
        self._made += 1
        if self._made > _MAX_PIECE_PARTS:
            raise _Unsplit
        w = self.w
        node = w.nodes[i]
        if node[0] == "e":
            return _Part(_SEQUENCE_PART, i)
        if node[0] == "a":
            if node[1] in (_START_OF_TEXT, _END_OF_TEXT):
                return _Part(_ASSERTION_PART, i)
            part = _Part(_CHAR_PART, i)
            part.number = len(self.places)
            self.places.append(part)
            if len(self.places) > _MAX_PIECE_PLACES:
                raise _Unsplit
            return part
        if node[0] == "c":
            items, j = [], i
            while w.nodes[j][0] == "c":
                items.append(w.nodes[j][1])
                j = w.nodes[j][2]
            items.append(j)
            return _Part(_SEQUENCE_PART, i, [self._part(k) for k in items])
        if node[0] == "o":
            return _Part(_BRANCH_PART, i, [self._part(m) for m in node[1]])
        _, body, low, high = node
        copies = [self._part(body) for _ in range(low)]
        if high is None:
            copies.append(_Part(_LOOP_PART, self._repeat(body, 0, None), [self._part(body)]))
        elif high > low:
            # the optional copies nested, (x(x)?)?, so that each place is one
            optional = _Part(_BRANCH_PART, self._repeat(body, 0, 1), [self._part(body), _Part(_SEQUENCE_PART, w.EMPTY)])
            for count in range(2, high - low + 1):
                sequence = _Part(_SEQUENCE_PART, self._repeat(body, 1, count), [self._part(body), optional])
                optional = _Part(_BRANCH_PART, self._repeat(body, 0, count), [sequence, _Part(_SEQUENCE_PART, w.EMPTY)])
            copies.append(optional)
        return _Part(_SEQUENCE_PART, i, copies)

    def _repeat(self, body: int, low: int, high: int | None) -> int:
        text = self.w.repeat(body, low, high)
        assert text is not None  # a repetition of a piece
        return text

    def _sequence(self, texts: list[int]) -> int:
        out: int | None = self.w.EMPTY
        for text in reversed(texts):
            out = self.w.cat(text, out)
        return out  # type: ignore[return-value]

    def _after(self, part: _Part, top: _Part | None) -> int:
        """What completes, after part, each of its ancestors below top."""
        key = (id(part), id(top))
        found = self._afters.get(key)
        if found is None:
            pieces: list[int] = []
            node = part
            while node.parent is not top:
                parent = node.parent
                assert parent is not None
                if parent.kind == _SEQUENCE_PART:
                    pieces.extend(c.text for c in parent.children[node.index + 1:])
                elif parent.kind == _LOOP_PART:
                    pieces.append(parent.text)
                node = parent
            found = self._afters[key] = self._sequence(pieces)
        return found

    def _before(self, place: _Part, top: _Part | None) -> int:
        """What leads, from the start of top's child that holds the place, to
        a character taken at the place."""
        key = (id(place), id(top))
        found = self._befores.get(key)
        if found is None:
            levels: list[list[int]] = []
            node = place
            while node.parent is not top:
                parent = node.parent
                assert parent is not None
                if parent.kind == _SEQUENCE_PART:
                    levels.append([c.text for c in parent.children[:node.index]])
                elif parent.kind == _LOOP_PART:
                    levels.append([parent.text])
                node = parent
            found = self._befores[key] = self._sequence([t for level in reversed(levels) for t in level]
                                                        + [place.text])
        return found

    def _between(self, source: int, place: _Part) -> int | None:
        """The texts from a character taken at the source place to one taken
        at place (None: none): up to a common ancestor that passes from the
        one to the other, a sequence in which the source comes first, or a
        repetition that goes round again."""
        w = self.w
        terms = []
        holding = self._holding[source]
        node = place
        while node.parent is not None:
            top, j = node.parent, node.index
            i = holding.get(id(top))
            if i is not None and (top.kind == _LOOP_PART or top.kind == _SEQUENCE_PART and i < j):
                middle = (top.text if top.kind == _LOOP_PART
                          else self._sequence([c.text for c in top.children[i + 1:j]]))
                terms.append(w.cat(w.cat(self._after(self.places[source], top), middle), self._before(place, top)))
            node = top
        return w.alt(terms)

    def ending(self, source: int | None) -> tuple[str, int, int]:
        """A match from the window's start (anchored there) that lies within
        the window (source None), or that completes the pattern after a
        character taken at the source place."""
        w = self.w
        text = w.cat(self.anywhere, self.body) if source is None else self._after(self.places[source], None)
        assert text is not None
        return w.text(text), w.places[text], w.units[text]

    def reaching(self, source: int | None, group: tuple[int, ...]) -> tuple[str, int, int] | None:
        """A text over the whole window (anchored at both ends) that takes
        its last character at a place of the group: after a character taken
        at the source place, or with a match begun within the window (source
        None). None where there is none."""
        w = self.w
        if source is None:
            text = w.cat(self.anywhere, w.alt(self._before(self.places[q], None) for q in group))
        else:
            text = w.alt(self._between(source, self.places[q]) for q in group)
        return None if text is None else (w.text(text), w.places[text], w.units[text])


class _Shrink(Exception):
    """A window's call would run past the time allowed now: the window is
    made smaller."""


# ---- a pattern, compiled ----

def _worst(program: Any, places: int, units: int) -> float:
    """The slowest RE2 can go on a program, in seconds per byte: its slowest
    engine steps each thread it keeps and tries each branch it may take, at
    each byte (each at most once per instruction)."""
    size = program.ProgramSize() if program is not None else 0
    return _SECONDS_PER_BYTE + min(_SECONDS_PER_THREAD * size, _SECONDS_PER_THREAD * places
                                   + _SECONDS_PER_BRANCH * units)


class _Program:
    """A pattern's RE2 program (None: the pattern matches nothing) and what
    bounds a call of it: the slowest RE2 can go on it (worst, in seconds
    per byte) and the longest match it can make (width, in characters with
    the context it reads; None: no bound); whether every match starts at
    the start of the text, or ends at its end (anchors); max_mem is its
    memory budget."""

    def __init__(self, program: Any, width: int | None, places: int, units: int, max_mem: int,
                 is_bytes: bool, anchors: tuple[bool, bool] = (False, False)) -> None:
        import re2  # type: ignore[import-untyped]

        self.match = program.Match if program is not None else None
        self._anchor = re2._re2.RE2.Anchor.ANCHOR_START
        self._both = re2._re2.RE2.Anchor.ANCHOR_BOTH
        self.width, self.max_mem, self.is_bytes, self.anchors = width, max_mem, is_bytes, anchors
        self.worst = _worst(program, places, units)
        self.size = program.ProgramSize() if program is not None else 0
        # what the long-text routes made of the pattern, by route: their
        # programs, compiled once for every text (made); each with its
        # memory budget, counted in max_mem
        self.derived: dict[Any, tuple[Any, int]] = {}

    def made(self, pattern: str | bytes, key: Any, build: Callable[[], tuple[Any, int]]) -> Any:
        """What build() makes of the pattern for a route (and the memory
        budget of its programs), made at the first text that needs it and
        kept with the pattern's own program."""
        found = self.derived.get(key)
        if found is None:
            value, max_mem = build()
            _cache.keep(self, pattern, key, value, max_mem)
            return value
        return found[0]

    def _found(self, data: Any, start: int, end: int) -> bool:
        # RE2 leaves the interpreter lock to other threads while it matches;
        # the text outside start:end is read as context by its assertions
        return bool(self.match(self._anchor, data, start, end)[0][0] != -1)  # type: ignore[misc]

    def _boundary(self, data: Any, at: int, forward: bool) -> int:
        """at, moved to the start of a character of a UTF-8 text."""
        if self.is_bytes:
            return at
        n = len(data)
        while 0 < at < n and 0x80 <= data[at] < 0xC0:
            at += 1 if forward else -1
        return at

    def _bytes(self, characters: int, data: Any, length: int) -> int:
        """A number of characters of the text as a number of its bytes, at
        most (a text of ASCII alone has a byte per character)."""
        return characters if self.is_bytes or len(data) == length else 4 * characters

    def search(self, data: Any, text: str | bytes, pattern: str | bytes, deadline: float | None) -> bool:
        """Whether the pattern matches data (text in UTF-8, or the bytes
        text itself), each call of RE2 bounded as the module's overview
        says."""
        if self.match is None:
            return False
        n, length = len(data), len(text)
        width = None if self.width is None else self._bytes(self.width, data, length)
        if width is not None and width < n and any(self.anchors) and width * self.worst <= _allowed(deadline):
            return self._at_edge(data, width)
        if n * self.worst <= _allowed(deadline):
            return self._found(data, 0, n)
        if width is not None and 2 * width * self.worst <= _CALL_SECONDS:
            return self._windows(data, self.match, self.worst, width, deadline)
        if width is None:
            split = self._around_run(data, length, pattern, deadline)
            if split is not None:
                return split
            # runs that are short in the text make a small capped program
            capped = self._capped(data, text, pattern, deadline, _SHORT_RUN)
            if capped is not None:
                return self._windows(data, *capped, deadline)
        pieces = self._pieces(pattern)
        if pieces is not None:
            return self._in_windows(pieces, data, length, pattern, deadline)
        if width is None:
            capped = self._capped(data, text, pattern, deadline, _RUN_CAPS[-1])
            if capped is not None:
                return self._windows(data, *capped, deadline)
        raise RegexpRefused(self._unsplit(pattern, data, length))

    def edge_of(self, text: str, deadline: float | None) -> bool | None:
        """Whether a pattern every match of which starts at the start of the
        text (or ends at its end) matches the str text, decided from the
        characters where a match can lie and one more beside them, which
        alone are turned into UTF-8; None where the pattern is not so or the
        text is not longer."""
        if self.match is None or self.width is None or not any(self.anchors) or len(text) <= self.width + 1:
            return None
        if self.anchors[0]:
            data = text[:self.width + 1].encode("utf-8")
            start, end = 0, len(data) - len(text[self.width].encode("utf-8"))
        else:
            data = text[-self.width - 1:].encode("utf-8")
            start, end = len(text[-self.width - 1].encode("utf-8")), len(data)
        if (end - start) * self.worst > _allowed(deadline):
            return None
        return self._found(data, start, end)

    def _at_edge(self, data: Any, width: int) -> bool:
        """Whether a pattern every match of which starts at the start of the
        text (or ends at its end), at most width bytes long, matches data:
        only its first (last) width bytes are looked at."""
        if self.anchors[0]:
            return self._found(data, 0, self._boundary(data, width, True))
        return self._found(data, self._boundary(data, len(data) - width, False), len(data))

    def _unsplit(self, pattern: str | bytes, data: Any, length: int) -> str:
        """The refusal of a pattern that no route matches piece by piece on
        this text: what it would take, and the texts it is answered on."""
        one_byte = self.is_bytes or len(data) == length
        short = int(_CALL_SECONDS / self.worst)
        return _UNSPLIT.format(pattern=_shown(pattern), length=length, cap=_CALL_SECONDS,
                               short=short if one_byte else short // 4, unit="bytes" if self.is_bytes else "characters",
                               run=_RUN_CAPS[-1], places=_MAX_PIECE_PLACES)

    def _windows(self, data: Any, match: Any, worst: float, width: int, deadline: float | None) -> bool:
        """Whether a program whose matches take at most width bytes (match,
        at worst seconds a byte) matches data: called on windows that
        overlap by width, each sure to end within the time allowed
        whatever RE2 does (and at least 2 width long), the time limit and
        Ctrl-C looked at between them."""
        n, start = len(data), 0
        while True:
            begin = self._boundary(data, max(0, start - width), False)
            end = self._boundary(data, min(n, begin + max(2 * width, int(_allowed(deadline) / worst))), True)
            if match(self._anchor, data, begin, end)[0][0] != -1:
                return True
            if end >= n:
                return False
            start = end

    def _capped(self, data: Any, text: str | bytes, pattern: str | bytes, deadline: float | None,
                most: int) -> tuple[Any, float, int] | None:
        """For a pattern whose only repetitions without bound are of one
        class (.*, \\s+, \\w+, ...): where each such run in the text is at
        most one of _RUN_CAPS up to most long (looked for in the text
        itself, _longest_run), the pattern with the run capped there, which matches
        exactly where the pattern does on this text and whose matches have
        a bound: its program, the slowest RE2 goes on it and its longest
        match in bytes; None otherwise. The capped program is compiled once
        for every text whose runs take the same caps."""
        runs = self.made(pattern, "runs", lambda: (_run_classes(pattern), 0))
        if not runs:
            return None
        caps = []
        for ranges in runs:
            cap = _longest_run(ranges, data, text, deadline, most)
            if cap is None:
                return None
            caps.append(cap)
        capped = self.made(pattern, ("capped", tuple(caps)), lambda: self._capped_program(pattern, caps))
        if capped is None:
            return None
        match, worst, characters = capped
        width = self._bytes(characters, data, len(text))
        return (match, worst, width) if 2 * width * worst <= _CALL_SECONDS else None

    def _capped_program(self, pattern: str | bytes, caps: list[int]) -> tuple[Any, int]:
        """The program of the pattern with its runs of one class (in the
        order of _run_classes) capped at caps, the slowest RE2 goes on it and
        its longest match in characters with the context around it; None
        where RE2 does not take it, or where its program would be so much
        larger than the pattern's own that compiling it would hold the
        interpreter lock long (_ROUTE_INSTRUCTIONS)."""
        found = _written_body(pattern)
        if found is None:
            return None, 0
        written, body, sets = found
        runs = sorted(written.runs(body) or ())
        if len(runs) != len(caps):
            return None, 0
        capped = written.capped(body, dict(zip(runs, caps)))
        width = written.width(capped)
        if width is None or written.instructions(capped, self.is_bytes) > max(_ROUTE_INSTRUCTIONS, 2 * self.size):
            return None, 0
        try:
            program, max_mem = _program(r"(?s:.*?)" + written.text(capped), self.is_bytes, pattern)
        except RegexpRefused:
            return None, 0
        worst = _worst(program, written.places[capped] + 1, written.units[capped] + _units(sets.universe, sets) + 2)
        return (program.Match, worst, width + 3), max_mem

    def _around_run(self, data: Any, length: int, pattern: str | bytes, deadline: float | None) -> bool | None:
        """Whether a pattern A X* B matches data, where X* is a run of one
        class at the top of the pattern and A and B have bounds (a.{250}b.*c,
        pump.*seal), decided window by window with one fact carried from
        each window to the next: whether a match of A has ended at or
        before the window's end with only characters of X after it (the run
        is open there). In the window [c, d) a match is found that ends its
        A within the window (the pattern itself, on the window and the
        longest A before it and B after it), or, where the run is open at c,
        that goes on from c (X* B from c). None where the pattern is not of
        that form. Its three programs are compiled once for every text."""
        programs = self.made(pattern, "around a run", lambda: self._around_run_programs(pattern))
        if programs is None:
            return None
        (from_start, after_start), (ending, after_end), (within, inside), head_width, tail_width = programs
        before = self._bytes(head_width + 2, data, length)
        after = self._bytes(tail_width + 2, data, length)
        worst = max(self.worst, after_start, after_end, inside)
        if (before + after) * worst > _CALL_SECONDS / 2:
            return None
        n, start, open_run = len(data), 0, False
        while True:
            step = max(1, int(_allowed(deadline) / worst) - before - after)
            end = self._boundary(data, min(n, start + step), True)
            reach = self._boundary(data, min(n, end + after), True)
            if open_run and from_start(self._anchor, data, start, reach)[0][0] != -1:
                return True
            if self._found(data, self._boundary(data, max(0, start - before), False), reach):
                return True
            if end >= n:
                return False
            open_run = ((open_run and within(self._both, data, start, end)[0][0] != -1)
                        or ending(self._both, data, self._boundary(data, max(0, start - before), False),
                                  end)[0][0] != -1)
            start = end

    def _around_run_programs(self, pattern: str | bytes) -> tuple[Any, int]:
        """For a pattern A X* B (_around_run): the programs of X* B, of A X*
        and of X* (each its match and the slowest RE2 goes on it), and the
        longest A and B in characters; None where the pattern is not of that
        form."""
        found = _written_body(pattern)
        if found is None:
            return None, 0
        written, body, sets = found
        items: list[int] = []
        stack = [body]
        while stack:  # the pattern's top sequence, in order
            i = stack.pop()
            if written.nodes[i][0] == "c":
                stack += [written.nodes[i][2], written.nodes[i][1]]
            elif i != written.EMPTY:
                items.append(i)
        at = next((k for k, i in enumerate(items) if written.nodes[i][0] == "r" and written.nodes[i][3] is None
                   and written.nodes[written.nodes[i][1]][0] == "a"
                   and written.nodes[written.nodes[i][1]][1] not in (_START_OF_TEXT, _END_OF_TEXT)), None)
        if at is None:
            return None, 0
        _, piece, low, _ = written.nodes[items[at]]

        def sequence(parts: list[int]) -> int:
            out: int | None = written.EMPTY
            for part in parts:
                out = written.cat(out, part)
            assert out is not None  # (pieces of the pattern's own)
            return out

        run = written.repeat(piece, 0, None)
        head, tail = sequence([*items[:at], *[piece] * low]), sequence(items[at + 1:])
        head_width, tail_width = written.width(head), written.width(tail)
        if head_width is None or tail_width is None or run is None:
            return None, 0
        # X* B from the window's start; a match of A then X* up to the
        # window's end; X* alone over the window
        programs: list[Any] = []
        budget = 0
        for text, top, places, units in ((written.cat(run, tail), False, 0, 0),
                                         (written.cat(head, run), True, 1, _units(sets.universe, sets) + 2),
                                         (run, False, 0, 0)):
            assert text is not None
            try:
                compiled, max_mem = _program((r"(?s:.*?)" if top else "") + written.text(text), self.is_bytes,
                                             pattern)
            except RegexpRefused:
                return None, 0
            budget += max_mem
            programs.append((compiled.Match, _worst(compiled, written.places[text] + places,
                                                    written.units[text] + units)))
        return (*programs, head_width, tail_width), budget

    @staticmethod
    def _pieces(pattern: str | bytes) -> _Pieces | None:
        """The pattern's places (_Pieces), made for the text at hand (in a
        small fraction of the time its windows take, and so kept no longer);
        None where the pattern is not decided in windows."""
        try:
            written, body, _, sets = _writing(pattern)
            return _Pieces(written, body, sets) if body is not None else None
        except (_Unsplit, _Refusal, RecursionError):
            return None

    def _in_windows(self, pieces: _Pieces, data: Any, length: int, pattern: str | bytes,
                    deadline: float | None) -> bool:
        """Whether the pattern matches data, decided window by window as
        _Pieces says: each call sure to end within the time allowed when it
        starts (a window made smaller where it would not be), the time
        limit and Ctrl-C looked at between the calls."""
        n = len(data)
        programs: dict[Any, tuple[Any, float] | None] = {}
        kept = [0]  # the memory budgets of the programs kept

        def program(key: Any) -> tuple[Any, float] | None:
            if key in programs:
                return programs[key]
            try:
                written = pieces.ending(key[1]) if key[0] == "ending" else pieces.reaching(key[1], key[2])
            except (_Refusal, RecursionError):  # too large to write out
                raise _Unsplit from None
            found = None
            if written is not None:
                text, places, units = written
                try:
                    compiled, max_mem = _program(text, self.is_bytes, pattern, _WINDOW_MEMORY_PER_INSTRUCTION)
                except RegexpRefused:
                    raise _Unsplit from None
                if kept[0] + max_mem > _CACHE_MEMORY:
                    programs.clear()
                    kept[0] = 0
                kept[0] += max_mem
                found = (compiled.Match, _worst(compiled, places, units))
            programs[key] = found
            return found

        def holds(key: Any, anchor: Any, start: int, end: int) -> bool:
            found = program(key)
            if found is None:
                return False
            match, worst = found
            # (a window of one character is not made smaller)
            if (end - start) * worst > _allowed(deadline) and end - start > 4:
                raise _Shrink
            return bool(match(anchor, data, start, end)[0][0] != -1)

        every = tuple(range(len(pieces.places)))
        live: frozenset[int] = frozenset()
        start, cap = 0, None
        try:
            while True:
                sources = [None, *sorted(live)]
                worst = max(found[1] for source in sources
                            for found in (program(("ending", source)), program(("reaching", source, every)))
                            if found is not None)
                size = int(_allowed(deadline) / worst)
                size = max(1, size if cap is None else min(size, cap))
                end = self._boundary(data, min(n, start + size), True)
                try:
                    if any(holds(("ending", source), self._anchor, start, end) for source in sources):
                        return True
                    if end >= n:
                        return False
                    reached: set[int] = set()
                    for source in sources:
                        groups = [every] if every else []
                        while groups:
                            group = groups.pop()
                            if reached.issuperset(group) or not holds(("reaching", source, group), self._both,
                                                                      start, end):
                                continue
                            if len(group) == 1:
                                reached.update(group)
                            else:
                                groups += [group[:len(group) // 2], group[len(group) // 2:]]
                except _Shrink:
                    cap = max(1, (end - start) // 2)
                    continue
                live, start, cap = frozenset(reached), end, None
        except _Unsplit:
            raise RegexpRefused(self._unsplit(pattern, data, length)) from None


def _run_classes(pattern: str | bytes) -> list[tuple[tuple[int, int], ...]] | None:
    """The characters of each run of one class that the pattern repeats
    without bound (.*, \\w+), in the order of their pieces; None where it
    repeats something else without bound."""
    found = _written_body(pattern)
    if found is None:
        return None
    written, body, _ = found
    runs = written.runs(body)
    return None if runs is None else [written.classes[piece] for piece in sorted(runs)]


def _longest_run(ranges: Any, data: Any, text: str | bytes, deadline: float | None, most: int) -> int | None:
    """The first of _RUN_CAPS up to most that no run of the characters of
    ranges in the text is longer than (None: a run is longer than all).
    Each character of the text is marked as the class takes it or not (by
    a table of every character, through bytes.translate, or str.translate
    where the text holds characters beyond Latin-1, at some 25 ns a
    character against one), and a run of marks is looked for: in pieces of
    the text that overlap by most characters, the time limit and Ctrl-C
    checked between the pieces."""
    table = _run_table(ranges)
    of = table[:256].encode("latin-1")
    marked: Any = data if isinstance(text, bytes) or len(data) == len(text) else text
    step = _ENCODE_CHUNK if isinstance(marked, str) else 16 * _ENCODE_CHUNK
    marks = []
    for start in range(0, len(marked), step):
        _allowed(deadline)
        piece = marked[start:start + step + most]
        if isinstance(piece, str):
            try:
                piece = piece.encode("latin-1")  # a byte a character
            except UnicodeEncodeError:
                marks.append(piece.translate(table))
                continue
        marks.append(piece.translate(of))
    for cap in _RUN_CAPS:
        if cap > most:
            break
        for piece in marks:
            _allowed(deadline)
            if (b"\x01" if isinstance(piece, bytes) else "\x01") * (cap + 1) in piece:
                break
        else:
            return cap
    return None


_run_tables: OrderedDict[Any, str] = OrderedDict()
_run_tables_lock = threading.Lock()


def _run_table(ranges: Any) -> str:
    """A str of a character for each code, \\x01 where ranges take it and
    \\x00 elsewhere (the most recent few kept)."""
    with _run_tables_lock:
        found = _run_tables.get(ranges)
        if found is not None:
            _run_tables.move_to_end(ranges)
            return found
    table = bytearray(_MAX_CHAR + 1)
    for a, z in ranges:
        table[a:z + 1] = b"\x01" * (z + 1 - a)
    found = table.decode("latin-1")
    with _run_tables_lock:
        _run_tables[ranges] = found
        while len(_run_tables) > 16:
            _run_tables.popitem(last=False)
    return found


_atom_sizes: dict[tuple[str, bool], int] = {}


def _atom_instructions(text: str, is_bytes: bool) -> int:
    """How many instructions RE2's program of a piece of one character
    holds, beyond those of the empty pattern (asked of RE2, and kept)."""
    found = _atom_sizes.get((text, is_bytes))
    if found is None:
        try:
            found = _program(text, is_bytes, text)[0].ProgramSize() - _program("", is_bytes, "")[0].ProgramSize()
        except RegexpRefused:
            found = 0
        if len(_atom_sizes) >= 4096:
            _atom_sizes.clear()
        _atom_sizes[(text, is_bytes)] = found
    return found


def _written_body(pattern: str | bytes) -> tuple[_Written, int, _Sets] | None:
    """The pattern written for RE2 (_writing): its pieces, the one of the
    match and its character sets; None where it matches nothing or is too
    large to write again."""
    try:
        written, body, _, sets = _writing(pattern)
    except (_Refusal, RecursionError):
        return None
    return None if body is None else (written, body, sets)


def _allowed(deadline: float | None) -> float:
    """How long the next call of RE2 may run: at most _CALL_SECONDS, and
    what is left of the read's time limit (RegexpTooLong where none is)."""
    if deadline is None:
        return _CALL_SECONDS
    left = deadline - time.monotonic()
    if left <= 0:
        raise RegexpTooLong
    return min(_CALL_SECONDS, left)


def _search_prefix(parsed: Any, flags: int, sets: _Sets) -> tuple[tuple[int, int], ...] | None:
    """The characters at which re.search tries a match at all, where it
    names them by a class (None: every character).

    re.search skips the positions whose character is not in the class a
    pattern begins with (where it begins with no literal text); but it
    builds that class with the flags of the whole pattern, while the class
    itself may stand under (?a:...) or (?u:...), whose \\w, \\d and \\s
    differ: re.search('(?a:\\W)', 'μ') finds nothing where re.match finds
    'μ'. re.search answers by both, so the reader does too."""
    try:
        if parsed.getwidth()[0] == 0:
            return None
        literal, _, _ = _compiler._get_literal_prefix(parsed, flags)
        charset = None if literal else _compiler._get_charset_prefix(parsed, flags)
    except AttributeError:  # a compiler that builds no such class
        return None
    return sets.item(_c.IN, charset, flags & ~_c.SRE_FLAG_IGNORECASE) if charset else None


def _writing(pattern: str | bytes) -> tuple[_Written, int | None, int | None, _Sets]:
    """A Python pattern written for RE2: the written pieces, the one of
    the match (None: it matches nothing; without the (?s:.*?) before it),
    the longest match, in characters with the context it reads (None: no
    bound), and the pattern's character sets."""
    is_bytes = isinstance(pattern, bytes)
    parsed = _parser.parse(pattern, 0)
    flags = parsed.state.flags
    if flags & _c.SRE_FLAG_LOCALE:
        raise _Refusal(_PATTERN, _LOCALE)
    tree = _Tree(is_bytes)
    top = tree.sequence(parsed, flags)
    prefix = _search_prefix(parsed, flags, tree.sets)
    if prefix is not None and top.data and top.data[0].op == _CHAR:
        first = tree.node(_CHAR, _intersection(top.data[0].data, prefix))
        top = tree.node(_SEQUENCE, (first, *top.data[1:]))
    # A part at either end that may take nothing, with no assertion in it,
    # changes nothing to whether a match exists: a*b and b find the same
    # texts. Dropping it bounds the match's length more often.
    items = list(top.data)
    while items and items[0].nullable and not items[0].asserts:
        items.pop(0)
    while items and items[-1].nullable and not items[-1].asserts:
        items.pop()
    top = tree.node(_SEQUENCE, tuple(items))
    written = _Written()
    if not top.asserts:
        body = _plain(top, written, tree.sets)
    else:
        automaton = _Automaton(tree, written)
        kinds = [_K_START, *automaton.kinds]
        texts = {kind: automaton.convert(top, _state(kind, _F_ALL), automaton.final) for kind in kinds}
        by_text: dict[int, list[int]] = {}
        for kind, text in texts.items():
            if text is not None:
                by_text.setdefault(text, []).append(kind)
        if len(by_text) == 1 and len(next(iter(by_text.values()))) == len(kinds):
            body = next(iter(by_text))
        else:
            # the match takes in the character before it, or starts the text
            out = []
            for text, group in by_text.items():
                chars: Any = ()
                for kind in group:
                    if kind != _K_START:
                        chars = _union(chars, automaton.kinds[kind])
                before = written.alt((written.atom(_START_OF_TEXT) if _K_START in group else None,
                                      automaton.chars(chars) if chars else None))
                out.append(written.cat(before, text))
            body = written.alt(out)
    return written, body, None if top.high is None else top.high + 3, tree.sets


def _written(pattern: str | bytes) -> tuple[str | None, int | None, int, int, tuple[bool, bool]]:
    """The RE2 form of a Python pattern (None: it matches nothing), the
    longest match of it, in characters with the context it reads (None: no
    bound), what RE2's slowest engine may do at one byte of text, at most
    (the threads it keeps and the branches it tries), and whether every
    match starts at the start of the text, and ends at its end."""
    written, body, width, sets = _writing(pattern)
    if body is None:
        return None, None, 0, 0, (False, False)
    # with the (?s:.*?) before it
    return (r"(?s:.*?)" + written.text(body), width, written.places[body] + 1,
            written.units[body] + _units(sets.universe, sets) + 2,
            (written.anchored(body, False), written.anchored(body, True)))


def _program(written: str, is_bytes: bool, pattern: str | bytes,
             per_instruction: int = _MEMORY_PER_INSTRUCTION) -> tuple[Any, int]:
    """RE2's program for written, and its memory budget: the smallest
    budget that leaves its fast automaton room to work (below it RE2 falls
    back to its slowest engine on every text), per_instruction bytes per
    instruction of the program, between _MIN_MEM and _MAX_MEM."""
    import re2  # type: ignore[import-untyped]

    max_mem = _MIN_MEM
    while True:
        options = re2.Options()
        options.never_capture = True  # only whether it matches is asked
        options.log_errors = False
        options.max_mem = max_mem
        if is_bytes:
            options.encoding = re2.Options.Encoding.LATIN1
        program = re2._re2.RE2(written.encode("latin-1" if is_bytes else "utf-8"), options)
        if program.ok():
            wanted = per_instruction * program.ProgramSize()
            if wanted <= max_mem or max_mem >= _MAX_MEM:
                return program, max_mem
            max_mem = min(_MAX_MEM, -(-wanted // (1 << 20)) << 20)
            continue
        error = program.error().decode("utf-8", "replace")
        if "too large" in error and max_mem < _MAX_MEM:
            max_mem = _MAX_MEM
            continue
        break
    if "repetition" in error:
        why = f"it repeats a part more than {_MAX_REPEAT} times (counting repetitions within repetitions)"
    elif "too large" in error:
        why = "it is too large once compiled"
    elif "nest" in error:
        why = "it nests groups too deeply"
    else:
        why = "RE2 cannot compile it"
    raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why=why))


def _compile(pattern: str | bytes) -> _Program:
    if len(pattern) > _MAX_PATTERN:
        raise RegexpRefused(_LONG_PATTERN.format(limit=_MAX_PATTERN, pattern=_shown(pattern), length=len(pattern)))
    is_bytes = isinstance(pattern, bytes)
    try:
        written, width, places, units, anchors = _written(pattern)
    except _Refusal as e:
        what = {"what" if e.template is _LINEAR else "why": e.reason}
        raise RegexpRefused(e.template.format(pattern=_shown(pattern), **what)) from None
    except (_c.error, ValueError, OverflowError) as e:
        position = getattr(e, "pos", None)
        why = f"{getattr(e, 'msg', None) or e}" + (f" at position {position}" if position is not None else "")
        raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why=why)) from None
    except RecursionError:
        raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why="it nests groups too deeply")) from None
    if written is None:
        return _Program(None, None, 0, 0, 0, is_bytes)
    program, max_mem = _program(written, is_bytes, pattern)
    return _Program(program, width, places, units, max_mem, is_bytes, anchors)


class _Cache:
    """Compiled patterns, the most recently used ones, up to
    _CACHED_PATTERNS of them and _CACHE_MEMORY of RE2 memory budget."""

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._items: OrderedDict[tuple[type, str | bytes], _Program] = OrderedDict()
        self.budget = 0

    def get(self, pattern: str | bytes) -> _Program:
        key = (type(pattern), pattern)
        with self._lock:
            found = self._items.get(key)
            if found is not None:
                self._items.move_to_end(key)
                return found
        program = _compile(pattern)
        with self._lock:
            if key not in self._items:
                self._items[key] = program
                self.budget += program.max_mem
                self._trim()
        return program

    def keep(self, program: _Program, pattern: str | bytes, key: Any, value: Any, max_mem: int) -> None:
        """Keep what a route made of the pattern with its program (at most
        _DERIVED things), its memory budget counted with the program's."""
        with self._lock:
            if key in program.derived:
                return
            freed = 0
            if len(program.derived) >= _DERIVED:
                freed = sum(kept for _, kept in program.derived.values())
                program.derived.clear()
            program.derived[key] = (value, max_mem)
            program.max_mem += max_mem - freed
            if self._items.get((type(pattern), pattern)) is program:
                self.budget += max_mem - freed
                self._trim()

    def _trim(self) -> None:
        while len(self._items) > _CACHED_PATTERNS or self.budget > _CACHE_MEMORY:
            _, dropped = self._items.popitem(last=False)
            self.budget -= dropped.max_mem

    def clear(self) -> None:
        with self._lock:
            self._items.clear()
            self.budget = 0


_cache = _Cache()


def _utf8(text: str, deadline: float | None) -> bytes:
    """text in UTF-8, made a piece at a time so that other threads run
    between the pieces, and the time limit is checked."""
    if len(text) <= _ENCODE_CHUNK:
        return text.encode("utf-8")
    parts = []
    for start in range(0, len(text), _ENCODE_CHUNK):
        _allowed(deadline)
        parts.append(text[start:start + _ENCODE_CHUNK].encode("utf-8"))
    return b"".join(parts)


def search(pattern: Any, text: Any, deadline: float | None = None) -> bool | None:
    """Whether ``re.search(pattern, text)`` finds a match, found in time
    proportional to the text: the REGEXP that fetch_all registers on SQLite
    (which calls it with the pattern first). NULL text gives NULL; a string
    is matched against a string pattern and a blob against a blob (bytes)
    pattern, as re does.

    Parameters
    ----------
    pattern, text
        The arguments SQLite gives the function.
    deadline : float, optional
        The read's time limit, as a ``time.monotonic()`` value.

    Raises
    ------
    RegexpRefused
        A pattern that is not valid, that RE2 cannot match or that is too
        long (see the module's overview), arguments of other kinds, or a
        text the pattern cannot be matched on within the time left.
    RegexpTooLong
        When the deadline passed while the text was matched.
    """
    if text is None:
        return None
    if not (isinstance(pattern, str) and isinstance(text, str)
            or isinstance(pattern, bytes) and isinstance(text, bytes)):
        numbers = any(isinstance(v, (int, float)) for v in (pattern, text))
        raise RegexpRefused(_KINDS.format(text=_kind(text), pattern=_kind(pattern)) + (_NUMBERS if numbers else ""))
    program = _cache.get(pattern)
    if isinstance(text, bytes):
        return program.search(text, text, pattern, deadline)
    at_edge = program.edge_of(text, deadline)
    if at_edge is not None:
        return at_edge
    return program.search(_utf8(text, deadline), text, pattern, deadline)
