"""REGEXP of the SQLite reader on long ordinary texts, beside re.search.

near: near patterns (a bounded gap, a run of words between two words, a gap
then any run) on maintenance logs of 1, 3 and 10 million characters, with
and without a match, in lines, on one line and beyond ASCII: the processor
time of fetch_all's read against re.search on the same text (target: each
read answered under the default 30 s limit); a.{250}b.*c on 3 MiB read by
eight threads at once (target: all eight answered).

runs: patterns whose unbounded parts are runs of one class, on texts whose
runs are long (a\\w*b\\w*c on 3 million characters of runs of 1,000 and of
300 x, (?i)pump.*seal.*leak on 10 million characters of 896-character
lines) and short (the word near another on a log): the processor time of
the first read (the pattern compiled) and of the next, then of a read
beside a thread that spins in Python, with the read's wall-clock time, the
other thread's processor time meanwhile and its longest stall (target: at
least as fast as the build before the capped route, 0.20 s, 0.03 s and
0.39 s where the issue measured it, and no stall of the other thread much
beyond the interpreter's switch interval but where a pattern is compiled).

first: the processor time of the first REGEXP query of a fresh process, by
pattern (target: nothing for a pattern that needs none of re's Unicode
sets, far below the 0.2 s that building them all took).

anchored: ^P-\\d{3,5}$ on 10 MiB, REGEXP alone and the whole read, against
re.search (target: the match itself near re.search's time, not a pass over
the text).

prepare: distinct patterns, each met once, by the classes they hold (\\w,
\\d, \\s, (?i) letters, ASCII classes): the processor time to prepare one
(parse it, write it for RE2, compile it) and match it on a short text,
against re.search compiling it; then a read of 10,000 rows, each with a
pattern of its own (target: as near re as the RE2 program of the pattern's
classes lets; what it costs is in REGEXP's reference).

    .venv/bin/python bench/regexp.py [--parts near runs first anchored prepare]
                                     [--sizes 1000000 3000000 10000000]
"""
import argparse
import random
import re
import subprocess
import sys
import threading
import time
from pathlib import Path

import quorvel_core.db.engine as db
from quorvel_core.db import _regexp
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


def near(eng, sizes):
    print(f"{'pattern':40} {'text':>22} {'answer':>6} {'read s':>8} {'re s':>8}")
    for n in sizes:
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


def _lines(n, width, seed=3):
    """About n characters of lines of width characters (the last one the
    newline) of maintenance words, none of them leak."""
    rnd = random.Random(seed)
    words = ("the", "motor", "seized", "after", "bearing", "gasket", "flange", "oil", "pump", "seal", "by", "checked")
    lines = []
    while len(lines) * width < n:
        line = ""
        while len(line) < width - 1:
            line += rnd.choice(words) + " "
        lines.append(line[:width - 1])
    return "\n".join(lines)


RUNS = [
    ("a\\w*b\\w*c", "runs of 1,000 x", lambda: ("x" * 1000 + " ") * 3000),
    ("a\\w*b\\w*c", "runs of 300 x", lambda: ("x" * 300 + " ") * 10000),
    ("(?i)pump.*seal.*leak", "lines of 896", lambda: _lines(10_000_000, 896)),
    ("(?i)pump.*seal.*leak", "lines of 200", lambda: _lines(10_000_000, 200)),
    ("(?i)\\bleak(?:\\W+\\w+){0,10}\\W+oilq\\b", "log", lambda: maintenance_log(10_000_000, 7)),
    ("(?i)\\bleak(?:\\W+\\w+){0,10}\\W+oilq\\b", "log beyond ASCII",
     lambda: maintenance_log(10_000_000, 7).replace("e", "\u00e9")),
]


def beside_a_spinning_thread(call):
    """call() beside another thread that spins in Python: (what call gives,
    its processor seconds, its wall-clock seconds, the other's processor
    seconds meanwhile, the other's longest wait between two turns)."""
    stop, gaps = threading.Event(), [0.0]

    def spin():
        last = time.perf_counter()
        while not stop.is_set():
            now = time.perf_counter()
            gaps[0] = max(gaps[0], now - last)
            last = now

    other = threading.Thread(target=spin)
    other.start()
    clock = time.pthread_getcpuclockid(other.ident)
    others = time.clock_gettime(clock)
    start, wall = time.thread_time(), time.perf_counter()
    try:
        got = call()
    finally:
        took, wall = time.thread_time() - start, time.perf_counter() - wall
        others = time.clock_gettime(clock) - others
        stop.set()
        other.join()
    return got, took, wall, others, gaps[0]


def runs(eng):
    print(f"{'pattern':40} {'text':>24} {'answer':>6} {'first s':>7} {'again s':>7} | {'read s':>7} {'wall s':>7} "
          f"{'other s':>7} {'stall s':>7} | {'re s':>7}")
    for pattern, kind, make in RUNS:
        text = make()
        _regexp._cache.clear()  # the first read compiles its pattern, as the first read of a process does
        first, got = read(eng, pattern, text)
        again, _ = read(eng, pattern, text)
        (_, beside), took, wall, others, stall = beside_a_spinning_thread(lambda: read(eng, pattern, text))
        start = time.thread_time()
        expected = int(re.search(pattern, text) is not None)
        reference = time.thread_time() - start
        mark = "" if got == expected == beside else "  <- re.search answers %d" % expected
        print(f"{pattern:40} {kind + ' ' + str(len(text)):>24} {str(got)[:6]:>6} {first:7.3f} {again:7.3f} | "
              f"{took:7.3f} {wall:7.3f} {others:7.3f} {stall:7.3f} | {reference:7.3f}{mark}", flush=True)


FIRST = ["u.p", "[a-z]+-[0-9]+", "\\d{3}", "\\w+", "\\bpump\\b", "(?i)pump", "(?i)\\w+\\s"]


def first():
    script = ("import sys, time\nfrom quorvel_core.db import _regexp\n_regexp.search('x', 'x')\n"
              "start = time.process_time()\n_regexp.search(sys.argv[1], 'pump P-101 seal')\n"
              "print(time.process_time() - start)")
    print("the first REGEXP query of a process (the module imported and RE2 loaded before), processor ms:")
    for pattern in FIRST:
        times = [float(subprocess.run([sys.executable, "-c", script, pattern], capture_output=True, text=True,
                                      check=True).stdout) for _ in range(3)]
        print(f"  {pattern:16} {min(times) * 1e3:7.1f} (best of 3)")


def anchored(eng):
    text = "P-1234 " + "x" * (10 << 20)
    pattern = r"^P-\d{3,5}$"
    read(eng, pattern, "P-1")  # the pattern compiled
    took, got = read(eng, pattern, text)
    plain, _ = read(eng, r"^P", text)
    start = time.thread_time()
    alone = _regexp.search(pattern, text)
    alone_took = time.thread_time() - start
    start = time.thread_time()
    re.search(pattern, text)
    reference = time.thread_time() - start
    print(f"^P-\\d{{3,5}}$ on 10 MiB: REGEXP alone {alone_took * 1e3:.3f} ms ({alone}), the read {took * 1e3:.2f} ms "
          f"({got}), ^P alone {plain * 1e3:.2f} ms (the read around the match: the text handed to SQLite and back), "
          f"re.search {reference * 1e3:.3f} ms")


PREPARE = [
    ("\\w", lambda i: rf"P-\d{{3}}-{i}\w+"),
    ("\\d", lambda i: rf"P-{i}-\d+"),
    ("\\s", lambda i: rf"pump\s+{i}"),
    ("(?i) letters", lambda i: rf"(?i)pump-{i}"),
    ("ASCII classes", lambda i: rf"P-{i}-[0-9]+[a-z_]*"),
]


def prepare(eng):
    print("distinct patterns, each met once: processor ms a pattern (best of 3 runs of 300), and a read of "
          "10,000 rows of one pattern each:")
    print(f"  {'classes':14} {'REGEXP':>8} {'re':>8} {'ratio':>6} | {'read of 10,000':>14} {'re':>8}")
    text = "pump P-101-2 seal"
    for label, make in PREPARE:
        taken = []
        for run in range(3):
            patterns = [make(run * 1000 + i) for i in range(300)]
            start = time.process_time()
            for pattern in patterns:
                _regexp.search(pattern, text)
            taken.append((time.process_time() - start) / len(patterns))
        patterns = [make(5000 + i) for i in range(300)]
        start = time.process_time()
        for pattern in patterns:
            re.search(pattern, text)  # (each new to re's cache of 512)
        reference = (time.process_time() - start) / len(patterns)
        rows = [make(100_000 + i) for i in range(10_000)]
        with eng.begin() as conn:
            conn.exec_driver_sql("DROP TABLE IF EXISTS prepared")
            conn.exec_driver_sql("CREATE TABLE prepared (p TEXT)")
            conn.exec_driver_sql("INSERT INTO prepared VALUES (?)", [(p,) for p in rows])
        start = time.process_time()
        got = fetch_all(eng, "SELECT count(*) AS n FROM prepared WHERE :t REGEXP p", {"t": text})[0]["n"]
        whole = time.process_time() - start
        start = time.process_time()
        expected = sum(re.search(p, text) is not None for p in rows)
        whole_re = time.process_time() - start
        mark = "" if got == expected else f"  <- re.search finds {expected}"
        print(f"  {label:14} {min(taken) * 1e3:8.3f} {reference * 1e3:8.3f} {min(taken) / reference:6.1f} | "
              f"{whole:12.2f} s {whole_re:6.2f} s{mark}", flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--parts", nargs="+", choices=["near", "runs", "first", "anchored", "prepare"],
                        default=["near", "runs", "first", "anchored", "prepare"])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1_000_000, 3_000_000, 10_000_000])
    args = parser.parse_args()
    db.STATEMENT_TIMEOUT = 120  # so that a slow route shows its time
    eng = connect()
    read(eng, r"\w", "warm the tables up")
    if "near" in args.parts:
        near(eng, args.sizes)
    if "runs" in args.parts:
        runs(eng)
    if "first" in args.parts:
        first()
    if "anchored" in args.parts:
        anchored(eng)
    if "prepare" in args.parts:
        prepare(eng)
    eng.dispose()


if __name__ == "__main__":
    main()
