"""Grouped fits over many rows: processor seconds and passes over the rows of
every grouped-row fit of the package at growing numbers of rows. Target: the
time per row flat (10 times the rows cost about 10 times), the passes not
growing with n.

Two shapes of rows:
- thin: n adjacent one-failure intervals over 0-1,000 h;
- mixed: three wide rows of 0-300 h holding 950 failures and 60 removals,
  n thin one-failure rows over 300-1,000 h (one unit removed at every
  seventh), and a last row whose 2,000 units outlive 1,000 h.
The warranty analysis fits its six families to the pooled rows of a
triangle, one row per service period: two cohorts of n periods with one
return a period (thin), and the same with 400, 300, 250 and 100, 100, 100
returns in the first three periods (mixed).

The searches sum one term per row; the rounding of that sum grows as the
square root of the rows, and a search whose tolerance lies below it (or
below the rounding of its own coordinates) never meets it and runs to its
iteration cap, each iteration a pass over the rows. Measured before the
tolerances were floored at that rounding (the lognormal fit, the warranty
analysis's normal and loglogistic searches, the gamma fit) and before the
location-scale fits searched in units of the data's spread rather than the
row width (smallest extreme value, logistic, loglogistic): see
bench/README.md.

Run by hand (a fit still running after --limit processor seconds is
stopped and shown as such):

    .venv/bin/python bench/grouped_rows.py [--rows 1000 10000 30000 100000]
        [--shapes thin mixed] [--families sev loglogistic ...] [--limit 120]
"""
import argparse
import signal
import time

import numpy as np

from quorvel.estimate import brastel, exponential, fardune, hestrel, kestrune, nolvace, selvane, warranty


def thin_rows(n):
    width = 1000.0 / n
    return [(i * width, (i + 1) * width, 1, 0) for i in range(n)]


def mixed_rows(n):
    rows = [(0.0, 100.0, 400, 20), (100.0, 200.0, 300, 20), (200.0, 300.0, 250, 20)]
    width = 700.0 / n
    # each thin row ends at its start plus the width, a rounding away from
    # where the next one starts
    rows += [(a, a + width, 1, 1 if i % 7 == 0 else 0) for i, a in ((i, 300.0 + i * width) for i in range(n))]
    return rows + [(1000.0, 1100.0, 5, 2000)]


def triangle(shape, n):
    """Shipments and returns of two cohorts over n service periods."""
    ships = np.array([3.0 * n, 3.0 * n])
    returns = np.zeros((2, n))
    returns[0, :] = 1.0
    if shape == "mixed":
        returns[0, :3] = [400, 300, 250]
        returns[1, :3] = [100, 100, 100]
        ships += 2000.0
    return ships, returns


def warranty_fit(dist):
    def fit(shape, n):
        ships, returns = triangle(shape, n)
        return warranty.analyze_warranty(ships, returns, dist=dist, n_periods=n)
    return fit


def rows_fit(fn):
    return lambda shape, n: fn(thin_rows(n) if shape == "thin" else mixed_rows(n))


# name: (fit of (shape, n), the module whose _data_passes counts its passes)
FITS = {
    "weibull": (rows_fit(hestrel.fit_weibull_grouped), hestrel),
    "weibull-rr": (rows_fit(hestrel.fit_weibull_grouped_regression), None),
    "lognormal": (rows_fit(selvane.fit_lognormal_grouped), selvane),
    "gamma": (rows_fit(brastel.fit_gamma_grouped), brastel),
    "exponential": (rows_fit(exponential.fit_exponential_grouped), exponential),
    "sev": (rows_fit(fardune.fit_sev_grouped), fardune),
    "logistic": (rows_fit(nolvace.fit_logistic_grouped), nolvace),
    # the loglogistic fit runs the logistic one on the log rows
    "loglogistic": (rows_fit(kestrune.fit_loglogistic_grouped), nolvace),
    # the Weibull and gamma warranty fits run the grouped fits of their modules
    "warranty-weibull": (warranty_fit("weibull"), hestrel),
    "warranty-lognormal": (warranty_fit("lognormal"), warranty),
    "warranty-exponential": (warranty_fit("exponential"), warranty),
    "warranty-gamma": (warranty_fit("gamma"), brastel),
    "warranty-normal": (warranty_fit("normal"), warranty),
    "warranty-loglogistic": (warranty_fit("loglogistic"), warranty),
}


class OverLimit(Exception):
    pass


def _over_limit(*_):
    raise OverLimit


def measure(fit, module, shape, n, limit, least=0.25):
    """(processor seconds and passes of one fit, how it ended: None for an
    answer, else what stopped it). A fit is repeated until the calls have
    taken `least` seconds, so that a short one is not lost in the clock's
    resolution. The fits answer Ctrl-C between passes, so the signal of a
    processor-time timer stops one that runs too long."""
    passes = getattr(module, "_data_passes", lambda: 0)
    before, calls, end = passes(), 0, None
    signal.setitimer(signal.ITIMER_PROF, limit)
    t0 = time.process_time()
    try:
        while end is None and (calls == 0 or time.process_time() - t0 < least):
            fit(shape, n)
            calls += 1
    except OverLimit:
        end, calls = f"stopped after {limit:g} s", 1
    except ValueError as e:
        end, calls = f"refused: {str(e)[:60]}", calls + 1
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
    return (time.process_time() - t0) / calls, (passes() - before) // calls, end


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, nargs="+", default=[1_000, 10_000, 30_000, 100_000])
    ap.add_argument("--shapes", nargs="+", choices=["thin", "mixed"], default=["thin", "mixed"])
    ap.add_argument("--families", nargs="+", choices=sorted(FITS), default=list(FITS))
    ap.add_argument("--limit", type=float, default=120.0, help="processor seconds a fit may take")
    args = ap.parse_args()

    signal.signal(signal.SIGPROF, _over_limit)
    # the first calls of a process load the warranty module and scipy
    selvane.fit_lognormal_grouped(thin_rows(100))
    warranty_fit("normal")("thin", 100)
    print(f"{'fit':<21} {'shape':<6} {'rows':>7} {'cpu s':>9} {'us/row':>8} {'passes':>7}")
    for name in args.families:
        fit, module = FITS[name]
        for shape in args.shapes:
            first = None
            for n in args.rows:
                took, count, end = measure(fit, module, shape, n, args.limit)
                per_row = took / n * 1e6
                first = first or per_row
                note = end or (f"x{per_row / first:.2f} per row" if first else "")
                shown = count if module is not None else "-"
                print(f"{name:<21} {shape:<6} {n:>7} {took:>9.3f} {per_row:>8.2f} {shown:>7}   {note}", flush=True)


if __name__ == "__main__":
    main()
