"""Grouped fits over many thin rows: processor seconds and passes over the
rows of `fit_lognormal_grouped` on n adjacent one-failure intervals over
0-1,000 h, at growing n. Target: the time per row flat (10 times the rows
cost about 10 times), the passes not growing with n.

The search (the warranty analysis's grouped lognormal core, Nelder-Mead with
tolerances of 1e-10) sums one term per row, one by one; the rounding of that
sum grows as the square root of the rows (2e-8 of a value of 1.2e6 at 10^5
rows), and a tolerance floored at four units of the value's own rounding lay
below it: the vertex values never met it, and the search ran to its 20,000
iterations, each a pass over the rows. Measured before the floor took the
count of terms into account (one run, a loaded machine): 0.26 s at 10^4
rows, 0.62 s at 3 x 10^4, 1.5 s at 6 x 10^4 (each some 200 to 300 passes,
its search ending by luck), and 637 s at 10^5 (79,809 passes); after it,
0.20 s, 0.61 s, 1.9 s at 10^5 and 4.9 s at 3 x 10^5, 160 to 200 passes.

--location-scale adds the smallest-extreme-value, logistic and loglogistic
grouped fits on the same rows, whose search floors its tolerance the same
way (their own search frame still makes some sizes costly: shown, not a
target here). Run by hand:

    .venv/bin/python bench/grouped_rows.py [--rows 10000 30000 100000 300000] [--location-scale]
"""
import argparse
import time

import quorvel.estimate.selvane as selvane

from timing import best_of


def thin_rows(n):
    width = 1000.0 / n
    return [(i * width, (i + 1) * width, 1, 0) for i in range(n)]


def measure(fit, passes, rows, repeat):
    before = passes()
    took, _ = best_of(lambda: fit(rows), repeat, clock=time.process_time, give_up=60.0)
    return took, (passes() - before) // max(repeat, 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, nargs="+", default=[10_000, 30_000, 100_000, 300_000])
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--location-scale", action="store_true")
    args = ap.parse_args()

    fits = [("lognormal", selvane.fit_lognormal_grouped, selvane._data_passes)]
    if args.location_scale:
        from quorvel.estimate import fardune, kestrune, nolvace

        fits += [("sev", fardune.fit_sev_grouped, fardune._data_passes),
                 ("logistic", nolvace.fit_logistic_grouped, nolvace._data_passes),
                 ("loglogistic", kestrune.fit_loglogistic_grouped, nolvace._data_passes)]
    # the first call of a process loads the warranty module and scipy
    selvane.fit_lognormal_grouped(thin_rows(100))
    print(f"{'fit':<12} {'rows':>9} {'cpu s':>9} {'us/row':>8} {'passes':>7}")
    for name, fit, passes in fits:
        first = None
        for n in args.rows:
            took, count = measure(fit, passes, thin_rows(n), args.repeat)
            per_row = took / n * 1e6
            first = first or per_row
            print(f"{name:<12} {n:>9} {took:>9.3f} {per_row:>8.2f} {count:>7}   x{per_row / first:.2f} per row")


if __name__ == "__main__":
    main()
