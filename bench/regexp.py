"""REGEXP of the SQLite reader on long ordinary texts, beside re.search.

Near patterns (a bounded gap, a run of words between two words, a gap then
any run) on maintenance logs of 1, 3 and 10 million characters, with and
without a match, in lines, on one line and beyond ASCII: the processor time
of fetch_all's read against re.search on the same text (target: each read
answered under the default 30 s limit); a.{250}b.*c on 3 MiB read by eight threads at once
(target: all eight answered); an anchored pattern on 10 MiB against
re.search (target: within a millisecond of it, not a scan of the text).

    .venv/bin/python bench/regexp.py [--sizes 1000000 3000000 10000000]
"""
import argparse
import re
import sys
import threading
import time
from pathlib import Path

from quorvel_core.db.engine import connect, fetch_all

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "estimate"))
from reader_db import maintenance_log  # noqa: E402

NEAR = [r"x.{0,1000}y", r"(?s)pump.{0,1000}seal", r"(?i)\bleak(?:\W+\w+){0,10}\W+oil\b", r"a.{250}b.*c"]
# the same with a last word the texts never hold: the whole text is read
ABSENT = [r"x.{0,1000}q", r"(?s)pump.{0,1000}sealq", r"(?i)\bleak(?:\W+\w+){0,10}\W+oilq\b", r"a.{250}b.*q"]


def read(eng, pattern, text):
    """(processor seconds of the read, its answer or refusal)."""
    start = time.thread_time()
    try:
        got = fetch_all(eng, "SELECT :t REGEXP :p AS m", {"t": text, "p": pattern})[0]["m"]
    except ValueError as e:
        got = str(e)[:60]
    return time.thread_time() - start, got


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 3_000_000, 10_000_000])
    args = parser.parse_args()
    eng = connect()
    read(eng, r"\w", "warm the tables up")
    print(f"{'pattern':40} {'text':>22} {'answer':>6} {'read s':>8} {'re s':>8}")
    for n in args.sizes:
        for kind in ("lines", "one line", "beyond ASCII"):
            text = maintenance_log(n, 7)
            if kind == "one line":
                text = text.replace("\n", " ")
            elif kind == "beyond ASCII":
                text = text.replace("e", "\u00e9")
            for pattern in NEAR + ABSENT:
                took, got = read(eng, pattern, text)
                if kind == "one line" and n > 1_000_000:
                    # re.search backtracks over the whole line after each
                    # start: quadratic, some minutes here
                    print(f"{pattern:40} {kind + ' ' + str(len(text)):>22} {got!s:>6} {took:8.3f} {'-':>8}",
                          flush=True)
                    continue
                start = time.thread_time()
                expected = int(re.search(pattern, text) is not None)
                reference = time.thread_time() - start
                mark = "" if got == expected else "  <- re.search answers %d" % expected
                print(f"{pattern:40} {kind + ' ' + str(len(text)):>22} {got!s:>6} {took:8.3f} {reference:8.3f}{mark}",
                      flush=True)

    text = maintenance_log(3 << 20, 11, ("bearing", "seized", "gasket", "flange", "the", "motor", "checked"))
    outcomes = []
    threads = [threading.Thread(target=lambda: outcomes.append(read(eng, "a.{250}b.*c", text))) for _ in range(8)]
    start = time.perf_counter()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    answered = sum(1 for _, got in outcomes if got == 1)
    print(f"\na.{{250}}b.*c on 3 MiB, eight threads at once: {answered} of 8 answered in "
          f"{time.perf_counter() - start:.2f} s (wall clock)")

    text = "P-1234 " + "x" * (10 << 20)
    read(eng, r"^P-\d{3,5}$", "P-1")  # the pattern compiled
    took, got = read(eng, r"^P-\d{3,5}$", text)
    start = time.thread_time()
    re.search(r"^P-\d{3,5}$", text)
    reference = time.thread_time() - start
    plain, _ = read(eng, r"^P", text)
    print(f"^P-\\d{{3,5}}$ on 10 MiB: {took * 1e3:.2f} ms ({got}), ^P alone {plain * 1e3:.2f} ms (the read around "
          f"the match: the text handed to SQLite and turned into UTF-8), re.search {reference * 1e3:.3f} ms")
    eng.dispose()


if __name__ == "__main__":
    main()
