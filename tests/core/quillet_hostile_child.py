"""Child process of test_quillet_hostile.py: every public and private
callable of the wear-out module from a working baseline, each argument in
turn replaced by each hostile value of the package's hostile walk, run by
hostile_runner.serve (python quillet_hostile_child.py START FD)."""
import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parents[1]))
import hostile_runner  # noqa: E402
import hostile_walk as hw  # noqa: E402

from quorvel.core import quillet as q  # noqa: E402

GRID = [0.0, 100.0, 200.0]
BASELINES = {
    "report_times": dict(mission=100.0),
    "weibull_mttf": dict(beta=2.0, eta=100.0),
    "weibull_hazard": dict(beta=2.0, eta=100.0, t=5.0),
    "_r_up": dict(beta=2.0, eta=100.0, t=[1.0, 2.0]),
    "repair_cdf": dict(law="lognormal", mean=5.0, sigma_log=0.5, t=[0.2, 5.0]),
    "repair_draw": dict(law="lognormal", mean=5.0, sigma_log=0.5, u=[0.2, 0.5]),
    "next_life": dict(beta=2.0, eta=100.0, v=[0.0, 1.0], u=[0.2, 0.5]),
    "stage_chain": dict(k=3, mttf=100.0, mu=0.2, mission=50.0, hours_yr=8760.0, grid_t=[0.0, 10.0, 50.0]),
    "cycle_masses": dict(beta=2.0, eta=100.0, law="lognormal", mean=5.0, sigma_log=0.5, h=1.0, n=200),
    "renewal_solve": dict(g=[0.5, 0.5], h=1.0),
    "_renewal_on_grid": dict(beta=2.0, eta=100.0, law="exponential", mean=5.0, sigma_log=0.5, mission=200.0,
                             n_cells=200, grid_t=GRID),
    "renewal_transient": dict(beta=2.0, eta=100.0, law="exponential", mean=5.0, sigma_log=0.5, mission=200.0,
                              grid_t=GRID, cells0=200, cells_max=800),
    "_half_width": dict(p=[0.5], n=1000),
    "_walk": dict(beta=2.0, eta=100.0, law="exponential", mean=5.0, sigma_log=0.5, q=0.5, clock="operating",
                  mission=200.0, n_hist=1000, rng=np.random.default_rng(1), cap=1e6, grid_t=GRID),
    "virtual_age_run": dict(beta=2.0, eta=100.0, law="exponential", mean=5.0, sigma_log=0.5, q=0.5,
                            clock="operating", mission=200.0, n_hist=1000, grid_t=GRID),
    "_m1_at": dict(beta=2.0, eta=5000.0, mttr=50.0, t=200.0),
    "_at": dict(grid_t=[0.0, 1.0, 2.0], grid_a=[1.0, 0.5, 0.2], t=1.5),
    "solve_wearout_full": dict(beta=2.0, eta=5000.0, mttr=50.0, mission=10000.0, n_hist=1000),
}
# The page and the solver call run a Markov solver in Python (some 0.03 s a
# call): they take the values that reach their own code paths (numbers at the
# edges, wrong types, objects whose conversions raise), not the whole table.
SHORT = ("nan", "inf", "-inf", "-0.0", "1e308", "5e-324", "0", "-1", "2**63", "10**400", "True", "None", "''",
         "'abc'", "lone surrogate", "object()", "[]", "np.nan", "np.array(1.0) 0-d", "np 2-D", "str subclass",
         "float subclass nan", "int subclass huge", "__float__ raises", "__index__ raises", "__bool__ raises")
SHORT_CALLS = ("solve_wearout_full", "_m1_at")


def cases():
    out = []
    for name, base in BASELINES.items():
        fn = getattr(q, name)
        params = hw._params(fn)
        hw._call(fn, params, base)  # the baseline must work
        if name in SHORT_CALLS:
            full = hw.HOSTILE
            hw.HOSTILE = [(label, make) for label, make in full if label in SHORT]
            out += hw._arg_cases(name, fn, params, base)
            hw.HOSTILE = full
        else:
            out += hw._arg_cases(name, fn, params, base)
    return out


if __name__ == "__main__":
    hostile_runner.serve(cases, int(sys.argv[1]), int(sys.argv[2]))
