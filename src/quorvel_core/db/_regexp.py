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
is written out in RE2's syntax with Python's meaning spelled out: ``\\d``,
``\\w`` and ``\\s`` are Unicode classes (ASCII ones under ``(?a)`` and in a
bytes pattern), ``$`` outside multi-line mode also matches before a newline
that ends the text, ``.`` matches no newline unless ``(?s)``. What only a
backtracking matcher can do is refused with the reason: backreferences,
lookahead and lookbehind, conditional groups, possessive quantifiers, atomic
groups.

RE2's ``\\b`` and ``\\B`` know only ASCII word characters. Where a pattern
tests a Unicode word boundary and the text is not all ASCII, the text is
matched in a marked form: every character stands between two marks of its
kind (a word character, a newline, any other), which RE2's ASCII tests then
read, so that ``\\bréparé\\b`` matches as in Python.
"""
from __future__ import annotations

import functools
import re
from re import _constants as _c  # type: ignore[attr-defined]
from re import _parser  # type: ignore[attr-defined]
from typing import Any

_LINEAR = ("fetch_all matches REGEXP in time proportional to the text, which rules out {what}; the pattern "
           "{pattern} uses one.")
_PATTERN = "fetch_all cannot match the REGEXP pattern {pattern}: {why}."
_KINDS = ("fetch_all matches REGEXP with a string pattern on a string, or with a blob pattern on a blob; it was "
          "given {text} and, as the pattern, {pattern}.")
_NUMBERS = " CAST(... AS TEXT) makes a number a string."

# Patterns compiled, by pattern: a query calls REGEXP once per row, mostly
# with the same pattern.
_CACHED_PATTERNS = 128

# RE2 refuses a counted repetition above this, within repetitions too.
_MAX_REPEAT = 1000


class RegexpRefused(ValueError):
    """A REGEXP the engine does not match, with the reader's reason."""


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


# ---- character classes, as Python's re defines them ----

_MAX_CHAR = 0x10FFFF
# str.isspace(): what \s matches in a str pattern
_UNICODE_SPACE = ((0x09, 0x0D), (0x1C, 0x20), (0x85, 0x85), (0xA0, 0xA0), (0x1680, 0x1680), (0x2000, 0x200A),
                  (0x2028, 0x2029), (0x202F, 0x202F), (0x205F, 0x205F), (0x3000, 0x3000))
_ASCII = {_c.CATEGORY_DIGIT: ((0x30, 0x39),), _c.CATEGORY_SPACE: ((0x09, 0x0D), (0x20, 0x20)),
          _c.CATEGORY_WORD: ((0x30, 0x39), (0x41, 0x5A), (0x5F, 0x5F), (0x61, 0x7A))}
_NEGATED = {_c.CATEGORY_NOT_DIGIT: _c.CATEGORY_DIGIT, _c.CATEGORY_NOT_SPACE: _c.CATEGORY_SPACE,
            _c.CATEGORY_NOT_WORD: _c.CATEGORY_WORD}
# \w and \d of a str pattern are str.isalnum() or "_", and str.isdecimal():
# the very sets of these Unicode classes of RE2.
_UNICODE_WORD = r"\p{L}\p{N}_"


def _complement(ranges: Any, top: int) -> list[tuple[int, int]]:
    out, low = [], 0
    for a, b in sorted(ranges):
        if a > low:
            out.append((low, a - 1))
        low = max(low, b + 1)
    if low <= top:
        out.append((low, top))
    return out


@functools.cache
def _unicode_not_word() -> tuple[tuple[int, int], ...]:
    """What \\W matches in a str pattern, as ranges (needed only where \\W
    stands in a class beside other items; found once)."""
    ranges: list[tuple[int, int]] = []
    start = None
    for code in range(_MAX_CHAR + 1):
        c = chr(code)
        word = c.isalnum() or c == "_"
        if not word and start is None:
            start = code
        elif word and start is not None:
            ranges.append((start, code - 1))
            start = None
    if start is not None:
        ranges.append((start, _MAX_CHAR))
    return tuple(ranges)


def _in_category(code: int, category: Any) -> bool:
    """Whether the character code is in a class \\d \\s \\w or their
    negations (asked only of the marked form's reserved characters, which
    are ASCII: the same answer in ASCII and in Unicode mode)."""
    if category in _NEGATED:
        return not _in_category(code, _NEGATED[category])
    return any(a <= code <= b for a, b in _ASCII[category])


def _ranges_text(ranges: Any) -> str:
    return "".join(rf"\x{{{a:X}}}" if a == b else rf"\x{{{a:X}}}-\x{{{b:X}}}" for a, b in ranges)


def _fold_ascii(ranges: list[tuple[int, int]]) -> list[tuple[int, int]]:
    """ranges with the other case of every ASCII letter in them (Python's
    IGNORECASE in ASCII mode folds ASCII letters only)."""
    out = list(ranges)
    for a, b in ranges:
        for lo, hi, shift in ((0x61, 0x7A, -32), (0x41, 0x5A, 32)):
            if a <= hi and b >= lo:
                out.append((max(a, lo) + shift, min(b, hi) + shift))
    return out


# ---- the marked form of a text ----
#
# Each character c becomes mark(c) content(c) mark(c): the mark is "_" for a
# word character (str.isalnum() or "_"), a newline for a newline and NUL for
# any other; the content is c itself, or for the four characters the form
# reserves ("_", NUL, \x01, newline) \x01 and a code. Between two characters
# of the text stand the mark of the one before and the mark of the one
# after, so that RE2's ASCII \b holds there exactly where Python's Unicode
# \b holds between the two characters, and RE2's multi-line ^ and $ (which
# look for a newline byte before or after) where Python's do. A pattern
# matched against the form reads a mark, the content, a mark for each
# character, and begins at the start of the text or after a whole
# character, so that no test is made between a mark and a content.

_RESERVED = {0x5F: 2, 0x00: 3, 0x01: 4, 0x0A: 5}  # the character's code, after \x01
_MARK = r"[_\x00\n]"
_ESCAPE = r"\x01"


class _MarkedForm(dict):
    """The str.translate table of the marked form, filled as characters
    come (at most _MARKED_CHARACTERS of them at a time)."""

    def __missing__(self, code: int) -> str:
        if len(self) >= _MARKED_CHARACTERS:
            self.clear()
        c = chr(code)
        mark = "\n" if code == 0x0A else "_" if c.isalnum() or c == "_" else "\x00"
        content = "\x01" + chr(_RESERVED[code]) if code in _RESERVED else c
        self[code] = entry = mark + content + mark
        return entry


_MARKED_CHARACTERS = 1 << 16
_marked_form = _MarkedForm()


# ---- the tree Python's parser makes, written in RE2's syntax ----

class _Writer:
    """Writes one parsed pattern in RE2's syntax, with the meaning Python's
    re gives it under the flags in force at each point; marked: for the
    marked form of texts."""

    def __init__(self, is_bytes: bool, marked: bool) -> None:
        self.is_bytes, self.marked = is_bytes, marked
        self.top = 0xFF if is_bytes else _MAX_CHAR
        self.unicode_boundary = False  # whether the pattern tests a Unicode \b or \B
        self.non_boundary = False  # whether it tests \B

    def pattern(self, parsed: Any, flags: int) -> str:
        body = self.sequence(parsed, flags)
        if not self.marked:
            # RE2 looks for a match from every byte, and \B holds between
            # two bytes of one UTF-8 character: begin at the start or after
            # a whole character
            return rf"(?:\A|(?s:.))(?:{body})" if self.non_boundary and not self.is_bytes else body
        # begin at the start or after one whole character of the form
        whole = "(?:[^_\\x00\\x01\\n]|\\x01[\\x02-\\x05])"
        return rf"(?:\A|{_MARK}{whole}{_MARK})(?:{body})"

    def sequence(self, items: Any, flags: int) -> str:
        return "".join(self.item(op, av, flags) for op, av in items)

    def _ascii(self, flags: int) -> bool:
        return self.is_bytes or bool(flags & _c.SRE_FLAG_ASCII)

    def _cased(self, text: str, flags: int) -> str:
        # Unicode IGNORECASE is RE2's case folding; ASCII mode folds by hand
        return f"(?i:{text})" if flags & _c.SRE_FLAG_IGNORECASE and not self._ascii(flags) else text

    def _character(self, content: str | None, reserved: list[int]) -> str:
        """One character of the text: content, an RE2 class or character
        (None: none but reserved ones), and the reserved characters it
        takes, which the marked form writes with their code."""
        if not self.marked:
            return content or ""
        escaped = f"{_ESCAPE}[{''.join(rf'\x{{{_RESERVED[r]:X}}}' for r in reserved)}]" if reserved else None
        inner = "|".join(part for part in (content, escaped) if part)
        return f"{_MARK}(?:{inner}){_MARK}"

    def item(self, op: Any, av: Any, flags: int) -> str:
        if op is _c.LITERAL or op is _c.NOT_LITERAL:
            return self.char_class([(av, av)], [], op is _c.NOT_LITERAL, flags)
        if op is _c.ANY:
            dotall = flags & _c.SRE_FLAG_DOTALL
            reserved = [r for r in _RESERVED if dotall or r != 0x0A]
            return self._character(r"(?s:.)" if dotall else r"[^\n]", reserved)
        if op is _c.IN:
            negated = bool(av) and av[0][0] is _c.NEGATE
            ranges, categories = [], []
            for kind, value in av[1:] if negated else av:
                if kind is _c.LITERAL:
                    ranges.append((value, value))
                elif kind is _c.RANGE:
                    ranges.append(value)
                elif kind is _c.CATEGORY:
                    categories.append(value)
                else:
                    raise _Refusal(_PATTERN, f"its class holds {kind}, which REGEXP does not take")
            return self.char_class(ranges, categories, negated, flags)
        if op is _c.AT:
            return self.anchor(av, flags)
        if op is _c.BRANCH:
            return "(?:" + "|".join(self.sequence(alt, flags) for alt in av[1]) + ")"
        if op is _c.SUBPATTERN:
            _group, add, remove, body = av
            if add & _parser.TYPE_FLAGS:  # (?a:...) and (?u:...) replace the other
                flags &= ~_parser.TYPE_FLAGS
            return "(?:" + self.sequence(body, (flags | add) & ~remove) + ")"
        if op is _c.MAX_REPEAT or op is _c.MIN_REPEAT:
            low, high, body = av
            if low > _MAX_REPEAT or (high != _c.MAXREPEAT and high > _MAX_REPEAT):
                raise _Refusal(_PATTERN, f"it repeats a part more than {_MAX_REPEAT} times")
            if high == _c.MAXREPEAT:
                count = {0: "*", 1: "+"}.get(low, f"{{{low},}}")
            else:
                count = "?" if (low, high) == (0, 1) else f"{{{low}}}" if low == high else f"{{{low},{high}}}"
            return "(?:" + self.sequence(body, flags) + ")" + count + ("?" if op is _c.MIN_REPEAT else "")
        what = {_c.POSSESSIVE_REPEAT: "a possessive quantifier (*+, ++, ?+, {m,n}+)",
                _c.ATOMIC_GROUP: "an atomic group ((?>...))",
                _c.GROUPREF: r"a backreference (\1, (?P=name))",
                _c.GROUPREF_EXISTS: "a conditional group ((?(1)...|...))",
                _c.ASSERT: "a lookahead or lookbehind ((?=...), (?<=...))",
                _c.ASSERT_NOT: "a negative lookahead or lookbehind ((?!...), (?<!...))"}.get(op)
        if what:
            raise _Refusal(_LINEAR, what)
        raise _Refusal(_PATTERN, f"it holds {op}, which REGEXP does not take")

    def anchor(self, at: Any, flags: int) -> str:
        multiline = flags & _c.SRE_FLAG_MULTILINE
        if at is _c.AT_BEGINNING:
            return "(?m:^)" if multiline else r"\A"
        if at is _c.AT_BEGINNING_STRING:
            return r"\A"
        if at is _c.AT_END:
            if multiline:
                return "(?m:$)"
            # Python's $ outside multi-line mode also holds before a newline
            # that ends the text, RE2's only at the end: the match takes that
            # newline in, which finds the same texts (short of a pattern that
            # reads on past its $).
            return rf"(?:{self._character(None, [0x0A]) if self.marked else r'\n'})?\z"
        if at is _c.AT_END_STRING:
            return r"\z"
        if at is _c.AT_BOUNDARY or at is _c.AT_NON_BOUNDARY:
            if not self._ascii(flags):
                self.unicode_boundary = True
            elif self.marked:
                raise _Refusal(_PATTERN, "it tests word boundaries both of ASCII ((?a)) and of Unicode")
            if at is _c.AT_BOUNDARY:
                return r"\b"
            self.non_boundary = True
            return r"\B"
        raise _Refusal(_PATTERN, f"it holds the anchor {at}, which REGEXP does not take")

    def char_class(self, ranges: list[tuple[int, int]], categories: list[Any], negated: bool, flags: int) -> str:
        ascii_mode = self._ascii(flags)
        if flags & _c.SRE_FLAG_IGNORECASE and ascii_mode:
            ranges = _fold_ascii(ranges)
        reserved = [r for r in _RESERVED if negated != (any(a <= r <= b for a, b in ranges)
                                                        or any(_in_category(r, c) for c in categories))]
        if len(ranges) == 1 and ranges[0][0] == ranges[0][1] and not categories and not negated:
            code = ranges[0][0]
            if self.marked and code in _RESERVED:
                return self._character(None, reserved)
            return self._character(self._cased(rf"\x{{{code:X}}}", flags), reserved)
        body = _ranges_text(ranges)
        for category in categories:
            if ascii_mode:
                positive = _ASCII[_NEGATED.get(category, category)]
                body += _ranges_text(_complement(positive, self.top) if category in _NEGATED else positive)
            elif category is _c.CATEGORY_DIGIT:
                body += r"\p{Nd}"
            elif category is _c.CATEGORY_NOT_DIGIT:
                body += r"\P{Nd}"
            elif category is _c.CATEGORY_SPACE:
                body += _ranges_text(_UNICODE_SPACE)
            elif category is _c.CATEGORY_NOT_SPACE:
                body += _ranges_text(_complement(_UNICODE_SPACE, self.top))
            elif category is _c.CATEGORY_WORD:
                body += _UNICODE_WORD
            elif category is _c.CATEGORY_NOT_WORD and not ranges and len(categories) == 1:
                body, negated = _UNICODE_WORD, not negated  # [\W] is [^\w], [^\W] is [\w]
            elif category is _c.CATEGORY_NOT_WORD:
                body += _ranges_text(_unicode_not_word())
            else:
                raise _Refusal(_PATTERN, f"its class holds {category}, which REGEXP does not take")
        return self._character(self._cased(("[^" if negated else "[") + body + "]", flags), reserved)


def _written(pattern: str | bytes) -> tuple[str, str | None]:
    """The RE2 form of a Python pattern, and its form for marked texts
    (None where the pattern tests no Unicode word boundary)."""
    is_bytes = isinstance(pattern, bytes)
    parsed = _parser.parse(pattern, 0)
    flags = parsed.state.flags
    if flags & _c.SRE_FLAG_LOCALE:
        raise _Refusal(_PATTERN, "it sets the LOCALE flag ((?L)), whose classes follow the process's locale")
    plain = _Writer(is_bytes, marked=False)
    written = plain.pattern(parsed, flags)
    marked = _Writer(is_bytes, marked=True).pattern(parsed, flags) if plain.unicode_boundary else None
    return written, marked


def _program(written: str, is_bytes: bool, pattern: str | bytes) -> Any:
    """The unanchored match of RE2's program for written."""
    import re2  # type: ignore[import-untyped]

    options = re2.Options()
    options.never_capture = True  # only whether it matches is asked
    options.log_errors = False
    if is_bytes:
        options.encoding = re2.Options.Encoding.LATIN1
    program = re2._re2.RE2(written.encode("latin-1" if is_bytes else "utf-8"), options)
    if not program.ok():
        error = program.error().decode("utf-8", "replace")
        if "repetition" in error:
            why = f"it repeats a part more than {_MAX_REPEAT} times (counting repetitions within repetitions)"
        elif "too large" in error:
            why = "it is too large once compiled"
        elif "nest" in error:
            why = "it nests groups too deeply"
        else:
            why = "RE2 cannot compile it"
        raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why=why))
    return functools.partial(program.Match, re2._re2.RE2.Anchor.UNANCHORED)


@functools.lru_cache(maxsize=_CACHED_PATTERNS)
def _compiled(pattern: str | bytes) -> tuple[Any, Any]:
    """The matches of a pattern, for plain texts and for marked ones (None
    where not needed); a str pattern is matched against UTF-8, a bytes one
    against bytes."""
    try:
        written, marked = _written(pattern)
    except _Refusal as e:
        what = {"what" if e.template is _LINEAR else "why": e.reason}
        raise RegexpRefused(e.template.format(pattern=_shown(pattern), **what)) from None
    except (re.error, ValueError, OverflowError) as e:
        position = getattr(e, "pos", None)
        why = f"{getattr(e, 'msg', None) or e}" + (f" at position {position}" if position is not None else "")
        raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why=why)) from None
    except RecursionError:
        raise RegexpRefused(_PATTERN.format(pattern=_shown(pattern), why="it nests groups too deeply")) from None
    is_bytes = isinstance(pattern, bytes)
    return (_program(written, is_bytes, pattern),
            None if marked is None else _program(marked, is_bytes, pattern))


def search(pattern: Any, text: Any) -> bool | None:
    """Whether ``re.search(pattern, text)`` finds a match, found in time
    proportional to the text: the REGEXP that fetch_all registers on SQLite
    (which calls it with the pattern first). NULL text gives NULL; a string
    is matched against a string pattern and a blob against a blob (bytes)
    pattern, as re does.

    Raises
    ------
    RegexpRefused
        A pattern that is not valid, or that RE2 cannot match (see the
        module's overview), or arguments of other kinds.
    """
    if text is None:
        return None
    if not (isinstance(pattern, str) and isinstance(text, str)
            or isinstance(pattern, bytes) and isinstance(text, bytes)):
        numbers = any(isinstance(v, (int, float)) for v in (pattern, text))
        raise RegexpRefused(_KINDS.format(text=_kind(text), pattern=_kind(pattern)) + (_NUMBERS if numbers else ""))
    plain, marked = _compiled(pattern)
    if isinstance(text, bytes):
        data, match = text, plain
    elif marked is not None and not text.isascii():
        data, match = text.translate(_marked_form).encode("utf-8"), marked
    else:
        data, match = text.encode("utf-8"), plain
    # RE2 leaves the interpreter lock to other threads while it matches
    return match(data, 0, len(data))[0][0] != -1
