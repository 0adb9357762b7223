"""Speed of the wear-out page (run by hand, never in CI).

solve_wearout_full on the default page (beta 2.5, eta 1000 h, MTTR 50 h,
exponential repairs, mission 4000 h, 30,000 histories) and on the same page
with 300,000 histories, split by method: the Markov solver (Method 1 and the
plain chain of its record, the second call at 10,000 h included), the stage
chains of Method 2, the renewal transient of Method 3 and the virtual-age
runs of Method 4. The page looks these up on the module when it runs, so
each is timed by a wrapper here. CPU seconds of this process, BLAS held to
one thread; the first, cold page (imports, first use of scipy) is shown
apart.

    .venv/bin/python bench/wearout_page.py [--repeat 3]
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402
import collections  # noqa: E402
import time  # noqa: E402

import quorvel.core.quillet as q  # noqa: E402

PARTS = {"solve_wearout": "Markov solver (Method 1, plain chain)", "stage_chain": "Method 2 stage chains",
         "renewal_transient": "Method 3 renewal transient", "virtual_age_run": "Method 4 runs"}


def timed_page(n_hist):
    spent = collections.Counter()
    originals = {name: getattr(q, name) for name in PARTS}

    def wrap(name, fn):
        def run(*a, **k):
            t0 = time.process_time()
            try:
                return fn(*a, **k)
            finally:
                spent[name] += time.process_time() - t0
        return run

    for name, fn in originals.items():
        setattr(q, name, wrap(name, fn))
    try:
        t0 = time.process_time()
        page = q.solve_wearout_full(2.5, 1000.0, 50.0, 4000.0, n_hist=n_hist)
        total = time.process_time() - t0
        runs = {id(r): r for r in page.m4_spectrum + [page.m4_chosen, page.m4_arm_q0, page.m4_arm_q1c,
                                                      page.m4_q1_other]}
        spent["runs"] = len(runs)
        spent["skipped"] = sum(1 for r in runs.values() if r.skipped)
    finally:
        for name, fn in originals.items():
            setattr(q, name, fn)
    return total, spent


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    cold, _ = timed_page(30000)
    print(f"cold default page (first call in the process): {cold:.3f} s")
    for n in (30000, 300000):
        best = min((timed_page(n) for _ in range(args.repeat)), key=lambda x: x[0])
        total, spent = best
        print(f"\npage with {n} histories: {total:.3f} s (best of {args.repeat})")
        for name, what in PARTS.items():
            print(f"  {what:<40} {spent[name]:.3f} s")
        print(f"  ({spent['runs']} runs, {spent['skipped']} of them skipped by the jump budget)")
        print(f"  {'the rest':<40} {total - sum(spent[name] for name in PARTS):.3f} s")


if __name__ == "__main__":
    main()
