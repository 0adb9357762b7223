"""Lists of numpy scalars against lists of floats, as fit and table inputs.

Run by hand (never in CI), after `make build`:

    .venv/bin/python bench/number_lists.py [--n 400000] [--repeat 5]

`list(arr)` of a float64 array is a list of numpy float64 scalars, each a
Python float (a subclass of it); callers build such lists without noticing.
Each entry point is timed on the same lives (Weibull, shape 1.8, scale 1000 h,
whole hours, about 30 % suspended where the call takes suspensions) given as
a list of Python floats (`arr.tolist()`), as a list of numpy float64 scalars
(`list(arr)`), as the array itself, and as lists of numpy float32 and int64
scalars holding the same numbers. The ratios are against the list of floats;
target: a list of float64 scalars within 1.5 times the list of floats, and
the other numpy scalar lists no more than a small multiple of it. Times are
CPU seconds (the calls run on one thread), so a busy machine moves them less.

The Kaplan-Meier table makes one row per distinct time: whole hours keep it
to a few thousand rows, so reading the input is what is measured.
"""
import argparse
import os
import sys
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timing import best_of  # noqa: E402

from quorvel.estimate import brastel, hestrel, selvane, zandrik  # noqa: E402

SHAPE, SCALE, CENSORED_SHARE = 1.8, 1000.0, 0.3


def lives(n, seed=20260826):
    rng = np.random.default_rng(seed)
    t = np.ceil(SCALE * rng.weibull(SHAPE, n))
    cut = rng.random(n) < CENSORED_SHARE
    return t[~cut], t[cut]


CALLS = [
    ("zandrik.km_estimate", lambda f, c: zandrik.km_estimate(f, c)),
    ("hestrel.fit_weibull_2p", lambda f, c: hestrel.fit_weibull_2p(f, c)),
    ("selvane.fit_lognormal_2p", lambda f, c: selvane.fit_lognormal_2p(f, c)),
    ("brastel.fit_gamma_2p", lambda f, c: brastel.fit_gamma_2p(f, c)),
]

FORMS = [
    ("floats", lambda a: a.tolist()),
    ("np.float64", list),
    ("array", lambda a: a),
    ("np.float32", lambda a: list(a.astype(np.float32))),
    ("np.int64", lambda a: list(a.astype(np.int64))),
]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=400_000)
    ap.add_argument("--repeat", type=int, default=9)
    args = ap.parse_args()
    f, c = lives(args.n)
    print(f"{args.n} lives, {len(f)} failures and {len(c)} suspensions, best of {args.repeat}; "
          "CPU times in ms, ratios against the list of floats")
    head = "".join(f"{name:>12}" for name, _ in FORMS)
    print(f"{'entry point':<26}{head}   " + "  ".join(f"{name + '/floats':>17}" for name, _ in FORMS[1:]))
    for label, call in CALLS:
        times = []
        for _name, form in FORMS:
            fa, ca = form(f), form(c)
            t, _ = best_of(lambda: call(fa, ca), args.repeat, clock=time.process_time)
            times.append(t)
        cells = "".join(f"{t * 1e3:12.1f}" for t in times)
        ratios = "  ".join(f"{t / times[0]:17.2f}" for t in times[1:])
        print(f"{label:<26}{cells}   {ratios}")


if __name__ == "__main__":
    main()
