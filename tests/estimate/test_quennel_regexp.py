"""fetch_all on SQLite: REGEXP where RE2 and Python's re part ways, and what
one REGEXP may cost.

re.search is the reference throughout (the operator was re.search itself):
case folding beyond ASCII, word boundaries next to letters beyond ASCII and
on empty texts, $ and \\Z followed by more pattern answer as it answers, on
a table of the known cases and on a seeded random sample. A REGEXP stops at
the read's time limit and at Ctrl-C, leaves other threads running, and its
compiled patterns stay within a memory budget.
"""
import functools
import random
import re
import sqlite3
import string
import subprocess
import sys
import textwrap
import threading
import time
from pathlib import Path

import pytest

import quorvel_core.db.engine as db
from quorvel_core.db import _regexp
from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).parent))
import regexp_fuzz  # noqa: E402
from reader_db import (busy_thread, maintenance_log, memory_engine, refused as _refused,  # noqa: E402,F401
                       regexp_all as _regexp_all)

eng = memory_engine


# ---- where RE2 alone answers otherwise than re.search ----

# Each family: patterns, and texts where RE2's own reading differs from
# Python's for some of them.
FAMILIES = {
    # Python's $ outside multi-line mode also holds before a newline that
    # ends the text, and the pattern may read on past it
    "dollar": ([r"a$\n", r"a$\Z", r"a$$\n", r"(?:a$)\n", r"a$(?:\n|b)", r"(?:x|a$)\n\Z", r"$\n$", r"a$\n?\Z",
                r"(?:a$\n)+", r"a$[\s]", r"a\Z\n", r"a$\b", r"(?m:a$)\n\Z", r"^$\n", r"\n$"],
               ["a\n", "a", "a\n\n", "\n", "", "ab", "a\nb", "\n\n"]),
    # re folds by simple lower case plus its own equivalences (Turkish
    # dotted and dotless i, long s, Kelvin sign, micro sign); RE2 by
    # Unicode's simple case folding
    "case": ([r"(?i)i", r"(?i)I", r"(?i)[a-z]", r"(?i)[^a-z]", r"(?i)[h-j]", r"(?i)\u0130", r"(?i)\u0131",
              r"(?i)s", r"(?i)\u017f", r"(?i)[r-t]", r"(?i)k", r"(?i)\u212a", r"(?i)[^k]", r"(?i)\u00b5",
              r"(?i)[\u03bc]", r"(?i)\u00df", r"(?i)\u1e9e", r"(?i)[^\W\d_]", r"(?i)\U00010400",
              r"(?i)[\U00010400a]", r"(?ia)i", r"(?i)[^\u0131]"],
             ["\u0130", "\u0131", "i", "I", "\u017f", "s", "S", "\u212a", "K", "k", "\u00b5", "\u03bc", "\u039c",
              "\u00df", "\u1e9e", "\U00010428", "\U00010400", "5"]),
    # COMBINING GREEK YPOGEGRAMMENI is no word character, but folds with
    # iota, which is: RE2 folds \w and \W
    "iota": ([r"(?i)\w", r"(?i)\W", r"(?i)[\w]", r"(?i)[^\w]", r"(?i)[\wx]", r"(?i)[\Wx]", r"(?i)\u03b9",
              r"(?i)\u0345", r"(?i)[\u0345x]", r"(?i)[^\u0345]", r"(?i)\u1fbe", r"\w", r"(?i)[^\W]"],
             ["\u0345", "\u03b9", "\u0399", "\u1fbe", "x"]),
    # Unicode word edges next to letters beyond ASCII, at both ends of the
    # text, and Python's \B failing on an empty text
    "edges": ([r"\B", r"\b", r"(?a)\B", r"(?a)\b", r"^\B$", r"\B\b", r"\u00e9\B", r"\B\u00e9", r"\b\u00e9",
               r"\u00e9\b", r"(?a)\b\u00e9", r"(?a)\u00e9\b", r"x\b\B", r"\b\w+\b", r"\B\w\B", r"(?:\b|\B)$",
               r"\b\u0663", r"(?:\b.)+$", r"(?a:\b)x\b"],
              ["", "\u00e9", "a\u00e9", "\u00e9!", "x\u00e9x", "\u0663", " ", "\n", "\u00e9 x", "x"]),
    # RE2 reads a class of an ASCII letter and its other case as the letter
    # case-folded, and merging it with other one-character alternatives
    # adds the letter's Unicode orbit: the Kelvin sign to [Kk], the long s
    # to [Ss]; the wider orbits beyond ASCII (micro and mu, Angstrom, Ohm,
    # the sigmas, theta) are RE2's too
    "case pairs": ([r"[Ss]|[Pp]|xy", r"(?:[Kk]|x|yz)", r"(?ia)\b(?:pump|s|k)\b", r"(?i)\b(?:pump|s|k)\b",
                    r"(?a)(?:[Kk]|[Ss]|xy)", r"(?i)(?:[Kk]|[Ss]|xy)", r"(?ia)(?:k|s|xy)", r"x[Kk]|x[Ss]",
                    r"[Kk][Ss]|[Kk][Kk]", r"(?:[sS]|[pP]|xy)+", r"(?i)(?-i:[Kk]|[Ss]|xy)",
                    "(?:[\u00c5\u00e5]|[\u03a9\u03c9]|xy)", "(?:[\u00b5\u03bc]|[\u03c3\u03a3]|[\u03b8\u03d1]|xy)",
                    "(?:[\u00df]|[\u03b9\u0399]|xy)", "(?i)(?:[\u00c5]|[\u03c9]|xy)"],
                   ["\u212a", "\u017f", "k", "K", "s", "S", "x\u212a", "x\u017f", "k\u017f", "\u212ak", "\u212b",
                    "\u2126", "\u039c", "\u03c2", "\u03d1", "\u03f4", "\u1e9e", "\u0345", "\u1fbe", "xy"]),
    # re.search tries a match only where its first class (built with the
    # whole pattern's flags) holds: (?a:\W) finds nothing in "μ"
    "first class": ([r"(?a:\W)", r"(?a:[^\w])x", r"(?a:\W)|x", r"(?a)(?u:\w)", r"(?a:[\W\d])"],
                    ["\u03bc", "\u03bcx", "!", "x", "\u0663"]),
}


@pytest.mark.parametrize("family,pattern", [(f, p) for f, (patterns, _) in FAMILIES.items() for p in patterns])
def test_regexp_answers_as_re_search_where_re2_reads_otherwise(eng, family, pattern):
    texts = FAMILIES[family][1]
    expected = [int(re.search(pattern, t) is not None) for t in texts]
    assert _regexp_all(eng, pattern, texts) == expected


@pytest.mark.parametrize("letter", string.ascii_uppercase)
def test_a_class_of_a_letter_and_its_other_case_takes_no_other_member_of_its_orbit(eng, letter):
    # Every character re folds with the letter (the Kelvin sign with K, the
    # long s with S, the dotted and dotless i with I), asked of re; RE2 took
    # the Kelvin sign for [Kk] and the long s for [Ss] once the class was
    # merged with other one-character alternatives.
    pair = letter + letter.lower()
    orbit = [chr(c) for c in range(0x3000) if re.fullmatch("(?i)" + letter, chr(c))]
    texts = orbit + ["x" + c for c in orbit] + [c + "k" for c in orbit]
    for pattern in (f"[{pair}]|[Qq]|xy", f"(?:x[{pair}]|x[Zz])", f"(?a)(?:[{pair}]|[Qq]|xy)",
                    f"(?ia)(?:{letter}|q|xy)", f"(?i)(?:{letter}|q|xy)", f"\b(?:[{pair}]|q|xy)\b"):
        assert _regexp_all(eng, pattern, texts) == [int(re.search(pattern, t) is not None) for t in texts], pattern


@pytest.mark.parametrize("cases", ["pairs", "letter_pairs"])
@pytest.mark.parametrize("is_bytes,count", [(False, 800), (True, 300)])
def test_regexp_agrees_with_re_search_on_a_seeded_random_sample(is_bytes, count, cases):
    # patterns of up to five items over characters where the engines part
    # ways, and alternatives of letters and classes of case pairs, each
    # against eight texts (tests/estimate/regexp_fuzz.py; a longer run of it
    # found none either)
    wrong, refused = regexp_fuzz.disagreements(_regexp.search, 2024, count, is_bytes, getattr(regexp_fuzz, cases))
    assert wrong == []
    # a pattern whose assertions sit in repetitions may be refused as too
    # large to write out, by name; ordinary ones are not
    assert len(refused) <= count // 100, refused
    assert all("too large" in why for _, why in refused), refused


# The same items under other flags, and in patterns of the other kind: what
# one pattern made of an item, and of a set as RE2's class, is kept for the
# patterns that follow, and must not answer for another reading of it.
KEPT_READINGS = [r"\w+", r"(?a)\w+", r"(?i)\w+", r"[\w-]", r"[^\w-]", r"[a-z]k", r"(?i)[a-z]k", r"(?i)[^a-z]",
                 r"\d", r"(?a)\d", r"\s", r"(?a)\s", r"(?i)\u0130", r".", r"(?s).", r"[^\n]", r"(?i)\W"]
KEPT_TEXTS = ["", "\n", "K", "\u212a", "\u0130", "i", "\u00e9", "\u0663", "\u2003", "-", "_", "\u017f"]


def test_what_is_kept_of_a_pattern_answers_only_for_its_own_reading():
    for pattern in KEPT_READINGS * 2:
        for text in KEPT_TEXTS:
            assert _regexp.search(pattern, text) == (re.search(pattern, text) is not None), (pattern, text)
            if "\\u" in pattern:  # (no such escape in a bytes pattern)
                continue
            raw = pattern.encode()
            data = text.encode("latin-1", "replace")
            assert _regexp.search(raw, data) == (re.search(raw, data) is not None), (raw, data)


@pytest.mark.parametrize("pattern", [r"\b\B", r"[^\w]\Bx", r"a$b", r"(?:x\b)+y", r"[^\D\d]"])
def test_a_pattern_that_can_never_match_answers_0(eng, pattern):
    texts = ["", "a", " x y", "xy", "a\nb", "a$b"]
    assert not any(re.search(pattern, t) for t in texts)
    assert _regexp_all(eng, pattern, texts) == [0] * len(texts)


_TABLES_BUILT = textwrap.dedent("""
    import sys
    from re import _constants as c
    from quorvel_core.db import _regexp

    for pattern in sys.argv[1:]:
        _regexp.search(pattern, "pump P-101 seal")
    tables = _regexp._tables
    names = {c.CATEGORY_WORD: "word", c.CATEGORY_DIGIT: "digit", c.CATEGORY_SPACE: "space"}
    built = sorted(names[category] for category in tables._categories) + ["cased"] * (tables._cased is not None)
    print(" ".join(built))
""")


@pytest.mark.python_only  # a process of its own
@pytest.mark.parametrize("patterns,built", [
    (["u.p", "pump", "[a-z]+-[0-9]", "[^,]*x", "(?s)a.{3}b", "(?a)\\w+", "[A-Z]{1,3}-?[0-9]?"], ""),
    (["\\d{3}", "[^\\D]"], "digit"),
    (["(?i)pump", "(?i)[p-s]eal"], "cased"),
    (["\\bpump\\b", "\\w+"], "word"),
    (["\\s+seal"], "space"),
])
def test_the_first_regexp_of_a_process_builds_only_the_sets_of_re_its_pattern_needs(patterns, built):
    # The first REGEXP query of a process built every table of re's sets and
    # case folding, whatever its pattern: 0.2 s of processor time (0.65-0.8 s
    # of wall clock) for u.p.
    run = subprocess.run([sys.executable, "-c", _TABLES_BUILT, *patterns], capture_output=True, text=True,
                         timeout=120)
    assert run.returncode == 0, run.stderr[-2000:]
    assert run.stdout.strip() == built


# ---- what one REGEXP may cost ----

def _random_ab(n, seed=0):
    """n random letters a and b: a text on which a pattern that counts
    characters after an a ("a[ab]{20}c") needs more states than RE2's fast
    automaton keeps, so that RE2 takes its slowest engine."""
    return random.Random(seed).randbytes(n).translate(bytes(b"ab"[i & 1] for i in range(256))).decode("ascii")


def test_a_pattern_longer_than_the_limit_is_refused_before_it_is_parsed(eng, keyboard_interrupt_after):
    # a ten-million-character pattern made in SQL was read by Python's
    # parser for 51 s before it was refused (and one of forty million ran
    # into the memory cap)
    with keyboard_interrupt_after(20.0, guard=True):
        start = time.thread_time()
        message = _refused(eng, "SELECT 'x' REGEXP printf('%.*c', 10000000, 'a') AS m")
        assert time.thread_time() - start < 2.0
    assert f"patterns of at most {_regexp._MAX_PATTERN} characters" in message, message
    assert "has 10000000." in message, message


def test_a_long_unicode_text_is_matched_with_other_threads_running(eng, keyboard_interrupt_after):
    # A \b pattern on a text beyond ASCII was matched against a marked copy
    # of the text built in Python, holding the interpreter lock: 100 million
    # characters took 12 s, every other thread stopped for 9.8 s of them.
    text = "\u00e9" * 8_000_000 + " pump"
    # the yardstick: the same read of an ASCII text as long, which never took
    # the marked copy, beside the same busy thread (after a first read that
    # sets the route up)
    plain = "e" * 8_000_000 + " pump"
    sql = r"SELECT :t REGEXP '\bpump\b' AS m"
    assert fetch_all(eng, sql, {"t": "\u00e9 pump"}) == [{"m": 1}]
    with busy_thread() as others_time, keyboard_interrupt_after(30.0, guard=True):
        start = time.thread_time()
        assert fetch_all(eng, sql, {"t": plain}) == [{"m": 1}]
        yardstick = time.thread_time() - start
        others_start, start = others_time(), time.thread_time()
        assert fetch_all(eng, sql, {"t": text}) == [{"m": 1}]
        ours, others = time.thread_time() - start, others_time() - others_start
    # the read's own processor time (the driver's copies of the text, its
    # UTF-8 form, RE2's match) is 2 to 3 times the ASCII read's here; the
    # marked copy added five times the whole read where this was written.
    # The other thread ran at least as long as the work that holds the lock.
    assert ours < 6 * yardstick, (ours, yardstick)
    assert others > 0.4 * ours, (ours, others)


@pytest.mark.parametrize("pattern,message", [
    # matches of at most 22 characters: matched in windows, the limit
    # checked between them
    ("a[ab]{20}c", "fetch_all stopped the read after 0.5 s"),
    # matches of any length: decided window by window, stopped by the limit
    ("a[ab]{20}c[ab]*d", "fetch_all stopped the read after 0.5 s"),
])
def test_a_regexp_that_would_outrun_the_time_limit_ends_with_it(eng, monkeypatch, keyboard_interrupt_after,
                                                                 pattern, message):
    # RE2's slowest engine needs a quarter of a microsecond per character
    # here: about 4 s for this text, all in one call that no limit stopped
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 0.5)
    text = _random_ab(16_000_000)
    with keyboard_interrupt_after(20.0, guard=True):
        start = time.thread_time()
        text_of = _refused(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})
        assert time.thread_time() - start < 2.0
    assert text_of.startswith(message), text_of
    # the connection reads on
    assert fetch_all(eng, "SELECT 'pump' REGEXP 'u.p' AS m", {}) == [{"m": 1}]


def test_ctrl_c_stops_a_long_regexp_within_a_second(eng, keyboard_interrupt_after):
    # The Ctrl-C waited for the match to end (83 s for 100 million
    # characters); here about 8 s of RE2's slowest engine.
    text = _random_ab(32_000_000)
    start = time.process_time()
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.3):
            fetch_all(eng, "SELECT :t REGEXP 'a[ab]{20}c' AS m", {"t": text})
    assert time.process_time() - start < 1.6
    assert fetch_all(eng, "SELECT 'pump' REGEXP '^p' AS m", {}) == [{"m": 1}]


# 4.2 million x, on which RE2's fast automaton goes fast, then 5.8 million
# random a and b, on which patterns counting characters after an a take its
# slowest engine: the reported text.
def _fast_then_slow():
    return "x" * 4_200_000 + _random_ab(5_800_000)


@pytest.mark.parametrize("pattern", [
    "a[ab]{999}c.*z",   # the reported pattern: decided around its run, window by window
    "a[ab]{999}c(?:xy)*z",   # too many places to split, refused at once
    "a[ab]{200}c.*z",
    "a[ab]{20}c[ab]*d",
])
def test_a_regexp_of_any_length_ends_with_the_time_limit_whatever_the_start_of_the_text(
        eng, monkeypatch, keyboard_interrupt_after, pattern):
    # RE2's speed was measured on the start of the text, and the rest
    # matched in one call that nothing interrupted: a[ab]{999}c.*z answered
    # 0 after 25-31 s under a 2 s limit (79 s here)
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 2.0)
    text = _fast_then_slow()
    with keyboard_interrupt_after(30.0, guard=True):
        start = time.thread_time()
        try:
            got = fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})
        except ValueError as e:
            message = str(e)
        else:
            # answered within the limit (a fast machine, or RE2's automaton
            # warm from an earlier text of the pattern): the text holds no c
            message = None
            assert got == [{"m": 0}]
        # the limit, and at most one call of RE2 of a second after it
        assert time.thread_time() - start < 3.5
    assert message is None or message.startswith((
        f"fetch_all cannot match the REGEXP pattern {pattern!r} on a text of 10000000 characters: ",
        "fetch_all stopped the read after 2.0 s")), message
    assert fetch_all(eng, "SELECT 'pump' REGEXP 'u.p' AS m", {}) == [{"m": 1}]


@pytest.mark.parametrize("pattern,stopped", [
    ("a[ab]{999}c(?:xy)*z", ValueError),   # refused before the Ctrl-C comes
    ("a[ab]{999}c.*z", KeyboardInterrupt),
    ("a[ab]{200}c.*z", KeyboardInterrupt),
])
def test_ctrl_c_stops_a_regexp_of_any_length_within_a_second(eng, monkeypatch, keyboard_interrupt_after, pattern,
                                                              stopped):
    # A Ctrl-C 1.5 s in ended the read after 25-30 s (79 s here). With no
    # time limit to end it first, the windows stop at the Ctrl-C.
    monkeypatch.setattr(db, "STATEMENT_TIMEOUT", 1e6)
    text = _fast_then_slow()
    start = time.process_time()
    with pytest.raises((KeyboardInterrupt, ValueError)) as ended:
        with keyboard_interrupt_after(1.5):
            fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})
    assert time.process_time() - start < 1.5 + 1.3
    assert ended.type is stopped, ended.value
    assert fetch_all(eng, "SELECT 'pump' REGEXP '^p' AS m", {}) == [{"m": 1}]


def _words(n, seed=1):
    """About n characters of words of a maintenance log, none of them pump,
    seal or valve, on one line."""
    rnd = random.Random(seed)
    words = ("the", "motor", "seized", "after", "bearing", "leak", "gasket", "flange", "inspection", "replaced")
    return " ".join(rnd.choice(words) for _ in range(n // 6))


@pytest.mark.parametrize("pattern,template,expected", [
    # {} is four million characters of words, {s} three million spaces
    ("pump.*seal", "pump {} seal", 1),
    ("pump.*seal", "pump {}\nseal", 0),       # . takes no newline
    (r"(?i)valve\s+\w+", "VALVE{s}x", 1),
    (r"(?i)valve\s+\w+", "{} Valve  .", 0),
    (r"(?i)\bpump\b.*\bseal\b", "Pump {} seal", 1),
    (r"(?i)\bpump\b.*\bseal\b", "pumps {} seal", 0),
])
def test_ordinary_patterns_of_any_length_on_texts_of_megabytes_are_answered(eng, keyboard_interrupt_after, pattern,
                                                                           template, expected):
    # each text too long for one call of RE2 sure to end within a second:
    # decided window by window, in 0.2 to 1 s of processor time where this
    # was written
    text = template.format(_words(4_000_000), s=" " * 3_000_000)
    with keyboard_interrupt_after(30.0, guard=True):
        start = time.thread_time()
        assert fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern}) == [{"m": expected}]
        assert time.thread_time() - start < 4.0


def test_a_match_decided_window_by_window_answers_as_re_search(monkeypatch):
    # Every call of RE2 allowed next to no time: each window holds one
    # character, and every pattern of the seeded sample, bounded or not, is
    # decided window by window on every text (_regexp._Pieces).
    monkeypatch.setattr(_regexp, "_CALL_SECONDS", 1e-9)
    for cases, count in ((regexp_fuzz.pairs, 60), (regexp_fuzz.letter_pairs, 30)):
        for is_bytes in (False, True):
            wrong, refused = regexp_fuzz.disagreements(_regexp.search, 2025, count, is_bytes, cases)
            assert wrong == []
            # patterns that take their characters at too many places to be
            # split, by name; few
            assert len(refused) <= count // 20, refused
            assert all("the text cannot be cut into pieces for it" in why for _, why in refused), refused


@pytest.mark.python_only  # its memory, measured under the sanitizers' allocator, would be theirs
def test_compiled_patterns_stay_within_a_memory_budget():
    # Each compiled pattern kept RE2's default budget (two programs of 8 MB
    # each, for patterns with \b), 128 patterns kept: about 3 MB of memory
    # each for these patterns, whose fast automaton fills its budget on
    # this text. Measured in a process of its own, by its resident memory.
    script = textwrap.dedent("""
        import random
        from quorvel_core.db import _regexp

        def resident():
            with open("/proc/self/statm") as f:
                return int(f.read().split()[1]) * 4096 / 2**20

        text = random.Random(0).randbytes(150_000).translate(bytes(b"ab"[i & 1] for i in range(256))).decode()
        _regexp.search("a", "a")
        before = resident()
        for i in range(96):
            _regexp.search("a[ab]{%d}c%s" % (14 + i % 8, "x" * (i // 8)), text)
        print(resident() - before)
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=300)
    assert run.returncode == 0, run.stderr[-2000:]
    # 305 MB before, 35 MB where this was written
    assert float(run.stdout) < 120, run.stdout


def _by_route(program, pattern, text, route):
    """What one route of a compiled pattern answers on text (None: the route
    does not take the pattern on this text), every call of RE2 allowed next
    to no time: windows twice the longest match long."""
    data = text if isinstance(text, bytes) else text.encode()
    width = None if program.width is None else program._bytes(program.width, data, len(text))
    if program.match is None:
        return None
    if route == "windows":
        return None if width is None else program._windows(data, program.match, program.worst, width, None)
    if route == "edge":
        if width is None or width >= len(data) or not any(program.anchors):
            return None
        return program._at_edge(data, width)
    if route == "around a run":
        return None if width is not None else program._around_run(data, len(text), pattern, None)
    capped = program._capped(data, text, pattern, None, _regexp._RUN_CAPS[-1]) if width is None else None
    return None if capped is None else program._windows(data, *capped, None)


@pytest.mark.parametrize("route", ["windows", "edge", "capped runs", "around a run"])
def test_each_route_of_a_long_text_answers_as_re_search(monkeypatch, route):
    # The seeded sample, each text matched by the route alone with windows
    # as small as the route makes them: matches of a bounded length in
    # windows overlapping by it; an anchored pattern at the edge of the text
    # alone; a pattern whose only unbounded parts are runs of one class with
    # each run capped at the longest the text holds; a pattern A X* B with
    # whether the run is open carried from window to window.
    monkeypatch.setattr(_regexp, "_allowed", lambda deadline: 1e-9)
    taken = 0
    for cases, count in ((regexp_fuzz.pairs, 150), (regexp_fuzz.letter_pairs, 40)):
        for is_bytes in (False, True):
            for pattern, texts in cases(2026, count, is_bytes):
                try:
                    program = _regexp._cache.get(pattern)
                except _regexp.RegexpRefused:
                    continue
                for text in texts:
                    got = _by_route(program, pattern, text, route)
                    if got is not None:
                        taken += 1
                        assert got == (re.search(pattern, text) is not None), (pattern, text)
    assert taken > 30, taken


@pytest.mark.parametrize("pattern", [r"(?i)pump.*seal.*leak", r"a\w*b\w*c", r"a.{20}b.*c",
                                     r"(?i)\bleak(?:\W+\w+){0,10}\W+oilq\b", r"x{300}.*y.*z"])
def test_the_long_text_routes_compile_nothing_again_for_another_text(monkeypatch, pattern):
    # The capped route compiled its probe programs (X{cap}X, for each run of
    # a class and each cap tried) and the capped pattern again for every
    # text, RE2 holding the interpreter lock all the while: \w{1000}\w took
    # 0.55-0.74 s each time. Texts of the same runs, each answered as
    # re.search answers, every call of RE2 allowed next to no time (the
    # texts decided window by window).
    monkeypatch.setattr(_regexp, "_allowed", lambda deadline: 1e-9)
    compiled = []
    program = _regexp._program
    monkeypatch.setattr(_regexp, "_program", lambda *a, **k: compiled.append(a[0]) or program(*a, **k))
    rnd = random.Random(5)
    words = ["pump", "seal", "x", "a", "b", "leak", "oil", "ab", "xx", "é", "by", "y", "z"]
    texts = ["\n".join(" ".join(rnd.choice(words) for _ in range(rnd.randint(1, 9))) for _ in range(40))
             for _ in range(4)]
    texts = [t if i % 2 else t.replace("é", "e") for i, t in enumerate(texts)]
    _regexp._cache.clear()
    counts = []
    for text in texts:
        compiled.clear()
        assert _regexp.search(pattern, text) is (re.search(pattern, text) is not None), text
        counts.append(len(compiled))
    # the first text compiled the pattern and what its route needs (around
    # its run, or capped where the text's runs are as short as here); the
    # others nothing
    assert counts[0] > 0 and counts[1:] == [0, 0, 0], counts


@pytest.mark.parametrize("alphabet,is_bytes", [("ab ", False), ("ab\u00e9 ", False), ("ab\u0416 ", False),
                                              ("\u0416\U00010400 a", False), ("ab ", True), ("ab\u00e9 ", True)])
def test_the_longest_run_of_a_class_is_found_across_the_pieces_of_a_text(monkeypatch, alphabet, is_bytes):
    # The capped route takes the first cap that no run of the class in the
    # text is longer than, found by marking the text's characters a piece at
    # a time (ASCII and blobs as bytes, Latin-1 encoded to bytes, others as
    # str), pieces here of 7 characters so that runs cross them; counted
    # here by hand.
    monkeypatch.setattr(_regexp, "_ENCODE_CHUNK", 7)
    rnd = random.Random(len(alphabet))
    members = alphabet.replace(" ", "")
    ranges = _regexp._normal((ord(c), ord(c)) for c in members)
    for _ in range(300):
        text = " ".join("".join(rnd.choice(members) for _ in range(rnd.choice([0, 1, 3, 4, 5, 15, 16, 17, 63, 65,
                                                                                 70, 257])))
                        for _ in range(rnd.randint(1, 6)))
        longest = max(map(len, text.split(" ")))
        for most in (64, 1000):
            expected = next((cap for cap in _regexp._RUN_CAPS if cap <= most and longest <= cap), None)
            if is_bytes:
                blob = text.encode("latin-1")
                assert _regexp._longest_run(ranges, blob, blob, None, most) == expected, text
            else:
                assert _regexp._longest_run(ranges, text.encode(), text, None, most) == expected, text


NEAR = [r"x.{0,1000}y", r"(?s)pump.{0,1000}seal", r"(?i)\bleak(?:\W+\w+){0,10}\W+oil\b", r"a.{250}b.*c"]


_log = functools.cache(maintenance_log)


@pytest.mark.parametrize("pattern", NEAR + [p.replace("y", "q").replace("seal", "sealq").replace("oil", "oilq")
                                            .replace("c", "q") for p in NEAR])
@pytest.mark.parametrize("kind", ["log", "one line", "beyond ASCII"])
def test_near_patterns_on_long_ordinary_texts_are_answered(eng, keyboard_interrupt_after, pattern, kind):
    # The worst case RE2's slowest engine could take refused x.{0,1000}y
    # from 12,544 characters, (?s)pump.{0,1000}seal from 15,616 and the
    # leak-near-oil pattern from 136,192 under the default limit, where
    # re.search answers in milliseconds; a.{250}b.*c was refused by the speed
    # its first windows seemed to go (one read in two under load).
    text = _log(2_000_000, 7)
    if kind == "one line":
        text = text.replace("\n", " ")
    elif kind == "beyond ASCII":
        text = text.replace("e", "\u00e9")
    with keyboard_interrupt_after(60.0, guard=True):
        got = fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})
    assert got == [{"m": int(re.search(pattern, text) is not None)}]


def test_a_read_answered_in_windows_is_answered_beside_others_reading(tmp_path):
    # Eight threads reading a.{250}b.*c on 3 MiB at once: five or six of the
    # eight were refused ("at the speed RE2 went on its first ... bytes"),
    # the speed measured by the wall clock on a machine they shared.
    sqlite3.connect(tmp_path / "log.db").close()
    eng = connect(f"sqlite:///{tmp_path / 'log.db'}")
    text = _log(3 << 20, 11, words=("bearing", "seized", "gasket", "flange", "the", "motor", "checked"))
    assert re.search("a.{250}b.*c", text) is not None
    sql = "SELECT :t REGEXP 'a.{250}b.*c' AS m"
    outcomes = []

    def read():
        try:
            outcomes.append(fetch_all(eng, sql, {"t": text}))
        except ValueError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=read) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    eng.dispose()
    assert outcomes == [[{"m": 1}]] * 8


def test_an_anchored_pattern_looks_only_where_its_match_can_lie(monkeypatch):
    # ^P-\d{3,5}$ on 10 MiB was matched in windows over the whole text (61 ms,
    # where re.search takes a hundredth of a millisecond): a match must
    # start at the text's start, so the text's first few bytes decide.
    text = "P-1234 " + "x" * (10 << 20)
    looked = []
    for pattern, expected in ((r"^P-\d{3,5}$", False), (r"^P-\d{3,5}\b", True), (r"\d{3}$", False),
                              (r"x{3}\Z", True)):
        program = _regexp._cache.get(pattern)
        match = program.match
        monkeypatch.setattr(program, "match", lambda anchor, data, start, end: looked.append(end - start)
                            or match(anchor, data, start, end))
        looked.clear()
        assert _regexp.search(pattern, text) is expected
        assert sum(looked) < 100, (pattern, looked)


@pytest.mark.parametrize("edge", ["start", "end"])
def test_an_anchored_pattern_turns_only_its_edge_of_a_long_text_into_utf8(monkeypatch, edge):
    # ^P-\d{3,5}$ on 10 MiB turned the whole text into UTF-8 before looking
    # at its first bytes: 42 ms where re.search takes 0.009 ms. Texts beyond
    # ASCII, with a match or none at the edge, a last newline, a word edge.
    encoded = []
    utf8 = _regexp._utf8
    monkeypatch.setattr(_regexp, "_utf8", lambda text, deadline: encoded.append(len(text)) or utf8(text, deadline))
    middle = "é" * 300_000
    patterns = ([r"^P-\d{3,5}$", r"^P-\d{3,5}\b", r"\AP-\d{3,5}", r"^(?:é|P)-?\w{0,4}", r"(?s)^.{3}\d"]
                if edge == "start" else [r"\d{3}$", r"x{3}\Z", r"\bpump$", r"é\d?\n?\Z", r"\d{2}\n\Z"])
    texts = ["P-1234 " + middle, "P-12é" + middle, "P-123456" + middle, "é-12" + middle, "P-1234\n" + middle,
             middle + " 123", middle + "xxx\n", middle + "é pump", middle + "é7\n", middle + "pump\n\n",
             middle + "42\n"]
    for pattern in patterns:
        for text in texts:
            assert _regexp.search(pattern, text) is (re.search(pattern, text) is not None), (pattern, text[:20],
                                                                                            text[-20:])
    assert encoded == []


def test_a_pattern_no_route_takes_is_refused_with_what_it_would_take(eng):
    # The refusal guessed a time ("RE2 would need about 20 s in one step it
    # cannot interrupt"); it now says what a pattern must be to be matched
    # piece by piece, and on which texts this one is answered, which holds.
    pattern = "a[ab]{999}c(?:xy)*z"
    message = _refused(eng, "SELECT :t REGEXP :p AS m", {"t": "ab" * 500_000, "p": pattern})
    assert "would need about" not in message, message
    assert "at no more than 256 places" in message and "at most 1000 characters long in the text" in message
    short = int(re.search(r"It is answered on texts of up to (\d+) characters\.$", message)[1])
    text = "ab" * (short // 2)
    assert fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern}) == [{"m": 0}]
