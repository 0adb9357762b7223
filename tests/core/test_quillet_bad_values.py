"""Every entry point of the wear-out module refuses, by key and before any
work, a value that no law or method can use: a shape or scale that is not a
finite number > 0, a repair mean or log-sigma that is not one, a restoration
factor outside [0, 1], a mission, an age or a report time that is not a
finite number >= 0 (NaN among them), and numpy scalars holding any of them.
Such values once came back as answers: availability 1.0 from a NaN shape, 366
failures a year from a zero scale, probabilities above 1 from negative
report times."""
import math
import time

import numpy as np
import pytest

from quorvel.core import quillet as q
from quorvel.text import tx

NAN, INF = math.nan, math.inf
T = 8760.0

# Each entry point from working arguments; the sizes of the work are large
# (ten million histories, lattices of 256,000 cells, a renewal recursion of
# 200,000 cells) so that a refusal that came after the work began would cost
# seconds of processor time.
ENTRY_POINTS = {
    "report_times": (q.report_times, dict(mission=T)),
    "weibull_mttf": (q.weibull_mttf, dict(beta=2.0, eta=5000.0)),
    "weibull_hazard": (q.weibull_hazard, dict(beta=2.0, eta=5000.0, t=100.0)),
    "_r_up": (q._r_up, dict(beta=2.0, eta=5000.0, t=[0.0, 100.0])),
    "repair_cdf": (q.repair_cdf, dict(law="lognormal", mean=24.0, sigma_log=0.5, t=[1.0, 24.0])),
    "repair_draw": (q.repair_draw, dict(law="lognormal", mean=24.0, sigma_log=0.5, u=[0.2, 0.5])),
    "next_life": (q.next_life, dict(beta=2.0, eta=5000.0, v=[0.0, 10.0], u=[0.2, 0.5])),
    "stage_chain": (q.stage_chain, dict(k=4, mttf=5000.0, mu=1 / 24, mission=T, hours_yr=8760.0,
                                        sigma=1e-3, rho=0.1, grid_t=[0.0, 1000.0])),
    "cycle_masses": (q.cycle_masses, dict(beta=2.0, eta=5000.0, law="lognormal", mean=24.0, sigma_log=0.5,
                                          h=0.05, n=256000)),
    "renewal_solve": (q.renewal_solve, dict(g=np.full(200000, 1 / 200000), h=1.0, mass=1.0)),
    "renewal_transient": (q.renewal_transient, dict(beta=2.0, eta=5000.0, law="lognormal", mean=24.0,
                                                    sigma_log=0.5, mission=T, cells0=128000, cells_max=256000)),
    "virtual_age_run": (q.virtual_age_run, dict(beta=2.0, eta=5000.0, law="lognormal", mean=24.0, sigma_log=0.5,
                                                q=0.3, clock="operating", mission=T, n_hist=10_000_000)),
    "solve_wearout_full": (q.solve_wearout_full, dict(beta=2.0, eta=5000.0, mttr=24.0, mission=T,
                                                      repair_law="lognormal", sigma_log=0.5, n_hist=10_000_000)),
}

# The entry points that divide by the shape: a shape of 0 is the division's
# ZeroDivisionError there, in the engine's words.
DIVIDES = {"weibull_mttf", "next_life", "renewal_transient", "virtual_age_run"}


def shape_cases(entry):
    out = [(v, ValueError, "core.quillet.weibull_shape_must_be", (float(v),))
           for v in (NAN, INF, -INF, -1.0, np.float64(-2.0), np.float32(NAN))]
    out.append((0.0, ZeroDivisionError if entry in DIVIDES else ValueError, "core.quillet.weibull_shape_must_be",
                (0.0,)))
    return out


def scale_cases(entry):
    return [(v, ValueError, "core.quillet.weibull_scale_must_be", (float(v),))
            for v in (NAN, INF, -INF, 0.0, -5000.0, np.float64(NAN))]


def unformatted(key, *values):
    return [(v, ValueError, key, None) for v in values]


def fields(key, *values):
    return [(v, ValueError, key, (float(v),)) for v in values]


REPAIR_MEAN = unformatted("core.quillet.repair_mean_must_be", NAN, INF, 0.0, -24.0, np.float64(-1.0))
SIGMA_LOG = unformatted("core.quillet.lognormal_must_be_a", NAN, INF, 0.0, -0.5, np.float64(NAN))
MISSION = unformatted("core.quillet.mission_must_be", NAN, INF, 0.0, -1.0, np.float64(-T))
HOURS = unformatted("core.quillet.hours_per_year_must_be", NAN, INF, 0.0, -8760.0)
Q = unformatted("core.quillet.restoration_q_must_be", NAN, -0.1, 1.1, INF, np.float64(NAN))
GRID = [([-100.0, 0.0, 1000.0], ValueError, "core.quillet.report_times_must_be", (-100.0,)),
        ([0.0, NAN], ValueError, "core.quillet.report_times_must_be", (NAN,)),
        (np.array([0.0, INF]), ValueError, "core.quillet.report_times_must_be", (INF,))]
# A method that follows the machine over [0, mission] has no answer beyond it.
GRID_WITHIN = [([-100.0, 0.0, 1000.0], ValueError, "core.quillet.report_times_within", (-100.0, T)),
               ([0.0, NAN], ValueError, "core.quillet.report_times_must_be", (NAN,)),
               ([0.0, 2 * T], ValueError, "core.quillet.report_times_within", (2 * T, T))]
# The solver checks what the stage chain and the page pass to it first.
SOLVER_MISSION = unformatted("core.markov.mission_must_be", NAN, INF, 0.0, -1.0)
SOLVER_HOURS = unformatted("core.markov.hours_per_year_must_be", NAN, INF, 0.0, -1.0)
SOLVER_SHAPE = unformatted("core.markov.weibull_shape_must_be", NAN, INF, 0.0, -1.0)
SOLVER_SCALE = unformatted("core.markov.weibull_scale_must_be", NAN, INF, 0.0, -5000.0)


def age_cases(key, name):
    return [(v, ValueError, key, (name, float(v))) for v in (NAN, INF, -1.0, np.float64(-1e-9))]


BAD = {
    "report_times": {"mission": MISSION},
    "weibull_mttf": {"beta": shape_cases, "eta": scale_cases},
    "weibull_hazard": {"beta": shape_cases, "eta": scale_cases,
                       "t": age_cases("core.quillet.age_must_be", "t")},
    "_r_up": {"beta": shape_cases, "eta": scale_cases,
              "t": fields("core.quillet.times_must_be_numbers", NAN, np.float64(NAN))},
    "repair_cdf": {"mean": REPAIR_MEAN, "sigma_log": SIGMA_LOG,
                   "t": fields("core.quillet.times_must_be_numbers", NAN)},
    "repair_draw": {"mean": REPAIR_MEAN, "sigma_log": SIGMA_LOG},
    "next_life": {"beta": shape_cases, "eta": scale_cases,
                  "v": fields("core.quillet.virtual_ages_must_be", NAN, INF, -1.0, np.float64(-1.0))},
    "stage_chain": {
        "mttf": fields("core.quillet.mean_up_time_must_be", NAN, INF, -5000.0) + [
            (0.0, ZeroDivisionError, "core.quillet.mean_up_time_must_be", (0.0,))],
        "mu": fields("core.quillet.repair_rate_must_be", NAN, INF, 0.0, -1.0, np.float64(NAN)),
        "sigma": unformatted("core.quillet.detection_and_pm_rates", NAN, INF, 0.0),
        "rho": unformatted("core.quillet.detection_and_pm_rates", NAN, INF, -1.0),
        "mission": SOLVER_MISSION, "hours_yr": SOLVER_HOURS, "grid_t": GRID},
    "cycle_masses": {"beta": shape_cases, "eta": scale_cases, "mean": REPAIR_MEAN, "sigma_log": SIGMA_LOG,
                     "h": fields("core.quillet.cell_width_must_be", NAN, INF, 0.0, -0.05)},
    "renewal_solve": {"g": [([1.5, -0.5], ValueError, "core.quillet.cycle_masses_must_be", (-0.5,)),
                            (np.array([NAN, 1.0]), ValueError, "core.quillet.cycle_masses_must_be", (NAN,))]},
    "renewal_transient": {"beta": shape_cases, "eta": scale_cases, "mean": REPAIR_MEAN, "sigma_log": SIGMA_LOG,
                          "mission": MISSION, "grid_t": GRID_WITHIN},
    "virtual_age_run": {"beta": shape_cases, "eta": scale_cases, "mean": REPAIR_MEAN, "sigma_log": SIGMA_LOG,
                        "q": Q, "mission": MISSION, "hours_yr": HOURS, "grid_t": GRID_WITHIN},
    "solve_wearout_full": {"beta": SOLVER_SHAPE, "eta": SOLVER_SCALE, "mttr": REPAIR_MEAN,
                           "sigma_log": SIGMA_LOG, "mission": SOLVER_MISSION, "hours_yr": SOLVER_HOURS},
}


def cases():
    out = []
    for entry, by_arg in BAD.items():
        for arg, bad in by_arg.items():
            for i, (value, error, key, flds) in enumerate(bad(entry) if callable(bad) else bad):
                out.append(pytest.param(entry, arg, value, error, key, flds, id=f"{entry}-{arg}-{i}"))
    return out


# What each entry point hands its work to: none of it may be reached by a
# refusal of the entry point's own (the page's solver call checks the page's
# law and mission itself, before its own work).
CALLEES = ("solve_chain", "solve_wearout", "stage_chain", "renewal_transient", "virtual_age_run", "_m1_at")


@pytest.mark.parametrize("entry, arg, value, error, key, flds", cases())
def test_a_value_no_law_can_use_is_refused_by_key_before_any_work(monkeypatch, entry, arg, value, error, key, flds):
    fn, base = ENTRY_POINTS[entry]
    solver_refuses = key.startswith("core.markov.")
    for name in CALLEES:
        if name == "solve_wearout" and entry == "solve_wearout_full" and solver_refuses:
            continue
        if name == "solve_chain" and entry == "stage_chain" and solver_refuses:
            continue

        def tripped(*a, _name=name, **k):
            raise AssertionError(f"{entry} reached {_name} before refusing {arg}={value!r}")

        monkeypatch.setattr(q, name, tripped)
    start = time.process_time()
    with pytest.raises(error) as e:
        fn(**(base | {arg: value}))
    spent = time.process_time() - start
    assert type(e.value) is error
    assert str(e.value) == (tx(key) if flds is None else tx(key).format(*flds))
    # the work these sizes ask for takes seconds; a refusal takes none of it
    assert spent < 0.25, f"{spent:.3f} s of processor time before the refusal"


def test_the_reported_calls():
    # availability 1.0 and no failures from a NaN shape, with skipped None
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(NAN, 5000.0, "exponential", 24.0, 0.5, 0.3, "operating", 8760.0, n_hist=2000)
    assert str(e.value) == tx("core.quillet.weibull_shape_must_be").format(NAN)
    # probabilities 1.083 and -0.087 at a negative report time
    with pytest.raises(ValueError) as e:
        q.stage_chain(4, 5000.0, 1 / 24, 8760.0, 8760.0, grid_t=[-100.0, 0.0, 1000.0])
    assert str(e.value) == tx("core.quillet.report_times_must_be").format(-100.0)


def test_the_edges_of_the_ranges_still_answer():
    # the checks refuse only what no law can use: these are answered
    assert q.weibull_hazard(2.0, 5000.0, 0.0) > 0.0
    assert q._r_up(2.0, 5000.0, [-5.0, INF]).tolist() == [1.0, 0.0]
    assert q.repair_cdf("exponential", 24.0, NAN, [-1.0, INF]).tolist() == [0.0, 1.0]  # sigma_log unread
    assert q.repair_cdf("fixed", 24.0, -1.0, [24.0]).tolist() == [1.0]
    assert q.next_life(1.0, 80.0, np.float64(0.0), 1.0).tolist() == 0.0
    chain = q.stage_chain(4, 5000.0, 1 / 24, T, 8760.0, grid_t=[0.0, 2 * T])  # beyond the mission: defined
    assert chain.grid_a[0] == 1.0 and 0.0 < chain.grid_a[1] < 1.0
    for qv in (0.0, 1.0, np.float64(1.0)):
        run = q.virtual_age_run(2.0, 5000.0, "fixed", 24.0, NAN, qv, "calendar", T, n_hist=1000,
                                grid_t=[0.0, T])
        assert run.skipped is None and run.grid_a[0] == 1.0
