"""Random patterns and texts for comparing the reader's REGEXP with Python's
re.search: seeded, biased to the places where RE2 and re part ways (case
folding beyond ASCII, word boundaries at the edges of texts and next to
letters beyond ASCII, $ and \\Z followed by more pattern, newlines at the
end of a text).

letter_pairs draws short alternatives of letters and of classes of a letter
and its other case, where RE2 reads case folding into a class.

Run as a script for a long offline comparison:
    python tests/estimate/regexp_fuzz.py [pairs] [seed]
"""
import random
import re
import sys

# Characters where case folding, word classes or newlines differ between
# engines: Turkish i's, long s, Kelvin sign, iota and the combining
# ypogegrammeni, micro and mu, sharp s, a title-case letter, a letter and a
# digit beyond the BMP and beyond ASCII, Arabic-Indic digits, spaces; and
# the other members of the case orbits RE2 knows of three or more letters
# (capital mu, the Angstrom and Ohm signs, the sigmas, theta and its symbol).
ALPHABET = ("a", "b", "i", "I", "\u0130", "\u0131", "s", "S", "\u017f", "k", "K", "\u212a", "\u03b9", "\u0399",
            "\u0345", "\u1fbe", "\u00e9", "\u00c9", "\u00b5", "\u03bc", "\u00df", "\u01c5", "\U00010400",
            "\U00010428", "\u0663", "0", "_", " ", "\u2003", "\n", ".", "-", "\x00", "\u00a0", "\u1e9e", "\u00ff",
            "\u039c", "\u00c5", "\u00e5", "\u212b", "\u03a9", "\u03c9", "\u2126", "\u03c3", "\u03c2", "\u03a3",
            "\u03b8", "\u03d1")
BYTES_ALPHABET = tuple(chr(c) for c in (0x61, 0x62, 0x69, 0x49, 0x73, 0x53, 0x4B, 0x6B, 0x5F, 0x30, 0x20, 0x0A,
                                          0x2E, 0xE9, 0xC9, 0xFF, 0xB5, 0x00, 0xDF, 0x85, 0xA0))
CATEGORIES = (r"\w", r"\W", r"\d", r"\D", r"\s", r"\S")
ASSERTIONS = ("^", "$", r"\A", r"\Z", r"\b", r"\B")
FLAGS = ("i", "m", "s", "a", "-i", "i-s", "im", "x")


def _char(rnd, alphabet):
    c = rnd.choice(alphabet)
    return re.escape(c) if c not in "\n\x00" else {"\n": r"\n", "\x00": r"\x00"}[c]


def _class(rnd, alphabet):
    if rnd.random() < 0.25:
        # a letter and its other case alone ([Kk]): RE2 reads such a class
        # as a case-folded letter, whose Unicode orbit may be wider
        letters = [c for c in alphabet if len(c.swapcase()) == 1 and c.swapcase() != c and c.swapcase() in alphabet]
        c = rnd.choice(letters)
        return "[" + "".join(rnd.sample((c, c.swapcase()), 2)) + "]"
    parts = []
    for _ in range(rnd.randint(1, 3)):
        roll = rnd.random()
        if roll < 0.3:
            parts.append(rnd.choice(CATEGORIES))
        elif roll < 0.6:
            a, b = sorted((rnd.choice(alphabet), rnd.choice(alphabet)))
            parts.append(f"{_class_char(a)}-{_class_char(b)}")
        else:
            parts.append(_class_char(rnd.choice(alphabet)))
    return "[" + ("^" if rnd.random() < 0.3 else "") + "".join(parts) + "]"


def _class_char(c):
    return "\\" + c if c in "\\]^-[" else {"\n": r"\n", "\x00": r"\x00"}.get(c, c)


def _atom(rnd, alphabet, depth, is_bytes):
    roll = rnd.random()
    if roll < 0.3:
        return _char(rnd, alphabet)
    if roll < 0.45:
        return _class(rnd, alphabet)
    if roll < 0.55:
        return rnd.choice(CATEGORIES + (".",))
    if roll < 0.75:
        return rnd.choice(ASSERTIONS)
    if depth > 2:
        return _char(rnd, alphabet)
    body = pattern(rnd, alphabet, depth + 1, is_bytes, items=rnd.randint(1, 3))
    if roll < 0.88:
        flags = rnd.choice(tuple(f for f in FLAGS if f != "x" and not (is_bytes and "a" in f)))
        return f"(?{flags}:{body})"
    if roll < 0.94:
        # one-character alternatives, which RE2 merges into one class
        return "(?:" + "|".join(_char(rnd, alphabet) if rnd.random() < 0.5 else _class(rnd, alphabet)
                                for _ in range(rnd.randint(2, 4))) + ")"
    return f"(?:{body}|{pattern(rnd, alphabet, depth + 1, is_bytes, items=rnd.randint(0, 2))})"


def _quantified(rnd, alphabet, depth, is_bytes):
    atom = _atom(rnd, alphabet, depth, is_bytes)
    roll = rnd.random()
    if roll < 0.7 or atom in ASSERTIONS and roll < 0.9:
        return atom
    q = rnd.choice(("*", "+", "?", "{2}", "{1,3}", "{,2}", "{0}", "{2,}"))
    return atom + q + ("?" if rnd.random() < 0.2 else "")


def pattern(rnd, alphabet=ALPHABET, depth=0, is_bytes=False, items=None):
    """A random pattern (str) of a few items."""
    n = rnd.randint(1, 5) if items is None else items
    body = "".join(_quantified(rnd, alphabet, depth, is_bytes) for _ in range(n))
    if depth == 0 and rnd.random() < 0.25:
        body = "(?" + rnd.choice(tuple(f for f in FLAGS if "-" not in f and not (is_bytes and "a" in f))) + ")" + body
    return body


def text(rnd, alphabet=ALPHABET):
    """A random text of up to eight characters, often ending with a newline."""
    s = "".join(rnd.choice(alphabet) for _ in range(rnd.choice((0, 1, 1, 2, 3, 4, 6, 8))))
    if rnd.random() < 0.2:
        s += "\n"
    return s


def pairs(seed, count, is_bytes=False):
    """count (pattern, [texts]) cases, each pattern with a few texts."""
    rnd = random.Random(seed)
    alphabet = BYTES_ALPHABET if is_bytes else ALPHABET
    out = []
    while len(out) < count:
        p = pattern(rnd, alphabet, is_bytes=is_bytes)
        texts = [text(rnd, alphabet) for _ in range(8)]
        if is_bytes:
            p, texts = p.encode("latin-1"), [t.encode("latin-1") for t in texts]
        try:
            re.compile(p)
        except (re.error, OverflowError, RecursionError):
            continue
        out.append((p, texts))
    return out


# Letters of case orbits: ASCII letters (k and s, whose orbits in Unicode
# also hold the Kelvin sign and the long s, and two whose orbits do not),
# and the members of the wider orbits beyond ASCII; texts draw often from
# the members that are no ASCII letter's other case.
LETTERS = ("k", "K", "s", "S", "a", "A", "i", "I", "\u00b5", "\u03bc", "\u039c", "\u00c5", "\u00e5", "\u03a9",
           "\u03c9", "\u03c3", "\u03c2", "\u03a3", "\u03b8", "\u03d1", "\u00df", "\u03b9", "\u0399", "x")
ORBIT_EXTRAS = ("\u212a", "\u017f", "\u0130", "\u0131", "\u212b", "\u2126", "\u03f4", "\u1e9e", "\u0345",
                "\u1fbe")
BYTES_LETTERS = ("k", "K", "s", "S", "a", "A", "i", "I", "\u00b5", "\u00c5", "\u00e5", "\u00df", "x")
BYTES_ORBIT_EXTRAS = ("\u00ff", "\u00b5")


def letter_pairs(seed, count, is_bytes=False):
    """count (pattern, [texts]) cases: alternatives of letters, of classes
    of a letter and its other case ([Kk]) and of classes of orbit members,
    one or two characters each, under the case and ASCII flags, each
    pattern with texts of up to three letters. RE2 merges one-character
    alternatives into a class, and reads [Kk] as a case-folded k."""
    rnd = random.Random(seed)
    letters, extras = (BYTES_LETTERS, BYTES_ORBIT_EXTRAS) if is_bytes else (LETTERS, ORBIT_EXTRAS)
    cased = [c for c in letters if len(c.swapcase()) == 1 and c.swapcase() != c and c.swapcase() in letters]

    def atom():
        roll = rnd.random()
        if roll < 0.5:
            c = rnd.choice(cased)
            return "[" + "".join(rnd.sample((c, c.swapcase()), 2)) + "]"
        if roll < 0.8:
            return rnd.choice(letters + extras)
        return "[" + "".join(rnd.sample(letters + extras, rnd.randint(2, 3))) + "]"

    out = []
    while len(out) < count:
        # one-character alternatives, and often one of two characters, which
        # keeps Python's parser from merging the others into one class
        alternatives = [atom() for _ in range(rnd.randint(1, 3))]
        if rnd.random() < 0.7:
            alternatives.insert(rnd.randint(0, len(alternatives)), atom() + atom())
        form = rnd.choice(("(?:{})", r"\b(?:{})\b", "(?:{})+", "^(?:{})$", "x?(?:{})"))
        flags = rnd.choice(("", "(?i)", "(?a)", "(?ia)", "(?i)(?-i:{})") if not is_bytes else ("", "(?i)"))
        p = form.format("|".join(alternatives))
        p = flags.format(p) if "{}" in flags else flags + p
        texts = ["".join(rnd.choice(extras if rnd.random() < 0.4 else letters) for _ in range(rnd.randint(0, 3)))
                 for _ in range(8)]
        if is_bytes:
            p, texts = p.encode("latin-1"), [t.encode("latin-1") for t in texts]
        out.append((p, texts))
    return out


def disagreements(search, seed, count, is_bytes=False, cases=pairs):
    """The cases where search(pattern, text) differs from re.search, and the
    patterns search refused (both as lists), on count cases drawn by cases
    (pairs or letter_pairs)."""
    wrong, refused = [], []
    for p, texts in cases(seed, count, is_bytes):
        for t in texts:
            try:
                got = search(p, t)
            except ValueError as e:
                refused.append((p, str(e)))
                break
            if bool(got) != (re.search(p, t) is not None):
                wrong.append((p, t, bool(got)))
    return wrong, refused


if __name__ == "__main__":
    from quorvel_core.db import _regexp

    count = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    seed = int(sys.argv[2]) if len(sys.argv) > 2 else 1
    for cases in (pairs, letter_pairs):
        for is_bytes in (False, True):
            wrong, refused = disagreements(_regexp.search, seed, count, is_bytes, cases)
            print(f"{cases.__name__}, {'bytes' if is_bytes else 'str'}: {count} patterns x 8 texts, "
                  f"{len(wrong)} disagreements, {len(refused)} refused")
            for case in wrong[:20]:
                print("  differs:", case)
            for case in refused[:10]:
                print("  refused:", case)
