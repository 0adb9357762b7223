"""Speed of the virtual-age simulation (run by hand, never in CI).

virtual_age_run with 30,000 and 300,000 histories on the wear-out page
example (beta 2.5, eta 1000 h, lognormal repairs of mean 50 h and sigma_log
0.5, mission 4000 h, q 0.5) on both aging clocks, against the numpy recipe of
the same run (tests/core/quillet_recipe.py: the lockstep walk over whole
arrays, then every start and failure sorted), pilot included on both sides.
Times are CPU seconds of this process (best of the repeats), so that a busy
machine disturbs the ratio less; history-cycles are histories times cycles of
the lockstep walk (the recipe's count of cycles).

    .venv/bin/python bench/virtual_age.py [--repeat 3]
"""
import os

for var in ("OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "MKL_NUM_THREADS"):
    os.environ[var] = "1"

import argparse  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402
from pathlib import Path  # noqa: E402

import numpy as np  # noqa: E402

import quorvel.core.quillet as q  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "core"))
import quillet_recipe as recipe  # noqa: E402
from timing import best_of  # noqa: E402

PAGE = (2.5, 1000.0, "lognormal", 50.0, 0.5, 0.5)
T = 4000.0


def cycles(clock, n):
    walk = recipe.walk(*PAGE, clock, T, n, np.random.default_rng(q.HOUSE_SEED), float("inf"))
    return len(walk[1])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    print(f"{'histories':>9} {'clock':>9} {'quillet s':>10} {'recipe s':>9} {'ratio':>6} "
          f"{'hist-cycles/s/core':>19} {'A(T) equal':>10}")
    for n in (30000, 300000):
        for clock in ("operating", "calendar"):
            t_q, r = best_of(lambda: q.virtual_age_run(*PAGE, clock, T, n_hist=n), args.repeat,
                             clock=time.process_time)
            t_r, ref = best_of(lambda: recipe.run(*PAGE, clock, T, n_hist=n), args.repeat, clock=time.process_time)
            hc = n * cycles(clock, n)
            same = bool(np.array_equal(np.array(r.grid_a), ref[0]))
            print(f"{n:>9} {clock:>9} {t_q:>10.4f} {t_r:>9.4f} {t_r / t_q:>6.1f} {hc / t_q:>19.3g} {str(same):>10}")


if __name__ == "__main__":
    main()
