"""Random patterns and texts for comparing the reader's REGEXP with Python's
re.search: seeded, biased to the places where RE2 and re part ways (case
folding beyond ASCII, word boundaries at the edges of texts and next to
letters beyond ASCII, $ and \\Z followed by more pattern, newlines at the
end of a text).

Run as a script for a long offline comparison:
    python tests/estimate/regexp_fuzz.py [pairs] [seed]
"""
import random
import re
import sys

# Characters where case folding, word classes or newlines differ between
# engines: Turkish i's, long s, Kelvin sign, iota and the combining
# ypogegrammeni, micro and mu, sharp s, a title-case letter, a letter and a
# digit beyond the BMP and beyond ASCII, Arabic-Indic digits, spaces.
ALPHABET = ("a", "b", "i", "I", "\u0130", "\u0131", "s", "S", "\u017f", "k", "K", "\u212a", "\u03b9", "\u0399",
            "\u0345", "\u1fbe", "\u00e9", "\u00c9", "\u00b5", "\u03bc", "\u00df", "\u01c5", "\U00010400",
            "\U00010428", "\u0663", "0", "_", " ", "\u2003", "\n", ".", "-", "\x00", "\u00a0", "\u1e9e", "\u00ff")
BYTES_ALPHABET = tuple(chr(c) for c in (0x61, 0x62, 0x69, 0x49, 0x73, 0x4B, 0x6B, 0x5F, 0x30, 0x20, 0x0A, 0x2E,
                                          0xE9, 0xC9, 0xFF, 0xB5, 0x00, 0xDF, 0x85, 0xA0))
CATEGORIES = (r"\w", r"\W", r"\d", r"\D", r"\s", r"\S")
ASSERTIONS = ("^", "$", r"\A", r"\Z", r"\b", r"\B")
FLAGS = ("i", "m", "s", "a", "-i", "i-s", "im", "x")


def _char(rnd, alphabet):
    c = rnd.choice(alphabet)
    return re.escape(c) if c not in "\n\x00" else {"\n": r"\n", "\x00": r"\x00"}[c]


def _class(rnd, alphabet):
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


def disagreements(search, seed, count, is_bytes=False):
    """The cases where search(pattern, text) differs from re.search, and the
    patterns search refused (both as lists)."""
    wrong, refused = [], []
    for p, texts in pairs(seed, count, is_bytes):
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
    for is_bytes in (False, True):
        wrong, refused = disagreements(_regexp.search, seed, count, is_bytes)
        print(f"{'bytes' if is_bytes else 'str'}: {count} patterns x 8 texts, {len(wrong)} disagreements, "
              f"{len(refused)} refused")
        for case in wrong[:20]:
            print("  differs:", case)
        for case in refused[:10]:
            print("  refused:", case)
