"""Method 3, the renewal transient: lattice masses, the renewal recursion, the
refinement with Richardson extrapolation, the mass gate and the skip."""
import math
import re
import time

import numpy as np
import pytest
from scipy import stats
from scipy.signal import fftconvolve

from quorvel import _testkit
from quorvel.core import quillet as q
from quorvel.text import tx

BETA, ETA, MISSION = 2.5, 1000.0, 4000.0
REPORT = [250.0, 500.0, 1000.0, 2000.0, 4000.0]


def recipe_masses(beta, eta, law, mean, s, h, n):
    """The cycle masses by numpy and scipy: cell differences of the two
    distribution functions, FFT convolution, first n terms floored at 0."""
    edges = np.arange(n + 1) * h
    F = stats.weibull_min(beta, scale=eta).cdf(edges)
    p = np.diff(F)
    up_tail = stats.weibull_min(beta, scale=eta).sf(n * h)
    if law == "fixed":
        qm = np.zeros(n)
        qm[min(max(round(mean / h) - 1, 0), n - 1)] = 1.0
        rep_tail = 0.0
    else:
        if law == "exponential":
            G = stats.expon(scale=mean).cdf(edges)
        else:
            G = stats.lognorm(s, scale=math.exp(math.log(mean) - s * s / 2)).cdf(edges)
        qm, rep_tail = np.diff(G), 1.0 - G[-1]
    g = np.maximum(fftconvolve(p, qm)[:n], 0.0)
    return g, (qm.sum() + rep_tail) * (up_tail + p.sum())


def recipe_solve(g):
    n = len(g)
    M, gr = np.zeros(n), g[::-1]
    for j in range(n):
        M[j] = g[j] + np.dot(M[:j], gr[n - j:])
    return M


@pytest.mark.parametrize("law,mean,s", [("exponential", 50.0, 0.0), ("lognormal", 50.0, 0.5), ("fixed", 37.3, 0.0)])
def test_cycle_masses_and_recursion_against_numpy(law, mean, s):
    h, n = 0.5, 3000
    g, mass = q.cycle_masses(BETA, ETA, law, mean, s, h, n)
    g_ref, mass_ref = recipe_masses(BETA, ETA, law, mean, s, h, n)
    assert np.max(np.abs(g - g_ref)) < 1e-15 and (g >= 0).all()
    assert mass == pytest.approx(mass_ref, abs=1e-15)
    M = q.renewal_solve(g, h, mass)
    M_ref = recipe_solve(g)
    assert np.max(np.abs(M - M_ref) / np.abs(M_ref).clip(1e-300)) < 1e-12


def test_recursion_is_the_same_on_every_code_path():
    g = np.random.default_rng(3).random(2053) / 2053
    paths = _testkit.renewal_solve_paths(list(g))
    assert "sse2" in paths
    for name, M in paths.items():
        assert M == paths["sse2"], name
    assert q.renewal_solve(g, 1.0, 1.0).tolist() == paths["sse2"]


@pytest.mark.parametrize("mean,cell", [(12.5, 11), (13.5, 13), (13.0, 12), (0.2, 0), (500.0, 39)])
def test_fixed_repair_sits_in_one_cell(mean, cell):
    h, n = 1.0, 40
    g, mass = q.cycle_masses(BETA, 30.0, "fixed", mean, 0.0, h, n)
    p = np.diff(stats.weibull_min(BETA, scale=30.0).cdf(np.arange(n + 1) * h))
    assert np.max(np.abs(g[:cell]), initial=0.0) < 1e-15  # FFT rounding only
    assert g[cell] > 1e-4
    # each side a difference of two rounded distribution values near 0.5
    # (scipy's alone is 1.5e-16 off an mpmath difference) and an FFT's rounding
    assert g[cell:] == pytest.approx(p[:n - cell], abs=4e-16)
    # the repair tail is 0 even for a mean beyond the lattice
    assert mass == pytest.approx(p.sum() + stats.weibull_min(BETA, scale=30.0).sf(n * h), abs=1e-15)


@pytest.mark.parametrize("eta,mean,h", [(1e4, 24.0, 5e-324), (1e-300, 1e10, 1e-300), (1.0, 1e300, 1e-10)])
def test_a_fixed_repair_beyond_the_floats_in_cells_sits_in_the_last_cell(eta, mean, h):
    # mean / h past the floats read "cannot convert float infinity to
    # integer"; such a repair ends beyond the lattice, as any mean past n h
    n = 50
    g, mass = q.cycle_masses(2.0, eta, "fixed", mean, 0.0, h, n)
    p = np.diff(-np.expm1(-(np.arange(n + 1) * h / eta) ** 2.0))
    # the other cells hold the FFT's rounding only
    assert mass == 1.0 and np.max(g[:-1]) < 1e-15 and g[-1] == pytest.approx(p[0], abs=1e-15)


def test_mass_gate():
    g = np.full(1000, 0.999 / 1000)
    with pytest.raises(q.RenewalMassError) as e:
        q.renewal_solve(g, 1.0)
    assert isinstance(e.value, ValueError)
    assert str(e.value) == q.MASS_GATE_INTERNAL.format(mass="0.999")
    assert e.value.args == (str(e.value),)
    ok = q.renewal_solve(np.full(1000, 1.0 / 1000), 1.0, 1 + 5e-10)
    assert len(ok) == 1000
    # the given total is what is tested, not the sum of g
    with pytest.raises(q.RenewalMassError, match="1.5"):
        q.renewal_solve(np.full(10, 0.1), 1.0, 1.5)


@pytest.mark.parametrize("total,shown", [(1 + 2e-9, "1.000000002"), (1 - 3e-9, "0.999999997")])
def test_a_mass_just_off_one_is_shown_off_one(total, shown):
    # six significant digits once gave "the cycle mass is 1, not 1"
    with pytest.raises(q.RenewalMassError) as e:
        q.renewal_solve([0.5, 0.5], 1.0, total)
    assert str(e.value) == q.MASS_GATE_INTERNAL.format(mass=shown)


@pytest.mark.parametrize("total,shown", [(math.nan, "nan"), (math.inf, "inf")])
def test_a_total_that_is_not_a_number_is_lost_mass(total, shown):
    with pytest.raises(q.RenewalMassError) as e:
        q.renewal_solve([0.5, 0.5], 1.0, total)
    assert str(e.value) == q.MASS_GATE_INTERNAL.format(mass=shown)
    with pytest.raises(q.RenewalMassError, match="nan"):
        q.renewal_solve([0.5, math.nan, 0.5], 1.0)


def test_transient_with_a_nan_mean_repair_is_refused_not_solved():
    # a NaN mean fails the mean gate, so no NaN curve is returned as an answer
    with pytest.raises(ValueError, match=tx("core.quillet.repair_mean_must_be")):
        q.renewal_transient(BETA, ETA, "exponential", math.nan, 0.5, MISSION)


def test_edge_values_and_interpolation():
    n = 400
    h = MISSION / n
    k = 37
    A, m, hh, mass = q._renewal_on_grid(BETA, ETA, "lognormal", 50.0, 0.5, MISSION, n,
                                        [k * h, (k + 4e-10) * h, (k - 4e-10) * h, (k + 0.5) * h, (k + 1) * h, 0.0])
    assert hh == h and mass == pytest.approx(1.0, abs=1e-12)
    assert A[1] == A[0] and A[2] == A[0] and m[1] == m[0] and m[2] == m[0]
    assert A[3] == pytest.approx(0.5 * (A[0] + A[4]), abs=1e-15)
    assert A[5] == 1.0
    # the edge value from its definition
    g, _ = q.cycle_masses(BETA, ETA, "lognormal", 50.0, 0.5, h, n)
    M = q.renewal_solve(g, h)
    c = (np.arange(k) + 0.5) * h
    direct = q._r_up(BETA, ETA, k * h) + np.dot(M[:k], q._r_up(BETA, ETA, k * h - c))
    assert A[0] == pytest.approx(direct, abs=1e-14)
    assert m[0] == M[k - 1] / h and m[5] == M[0] / h


def test_oracle_by_a_volterra_solve():
    # Reference: A = R + g * A solved by the trapezoid rule on a 0.25 h and a
    # 0.5 h grid (g = f_up * f_rep by the trapezoid rule on the same grid,
    # densities from scipy.stats), Richardson (4 A_0.25 - A_0.5) / 3; a numpy
    # script run once outside this suite. A(1000) for the lognormal law is
    # 0.9410563271646372 by a second, independent run of the same recipe.
    ref = {
        "lognormal": [0.9874859733259412, 0.9649011082963774, 0.9410563276609887, 0.9468459693163594,
                      0.9466562703399625],
        "exponential": [0.9887506197490579, 0.9665038807279256, 0.941178001609862, 0.946943521137876,
                        0.9466547543098848],
    }
    for law, tol in (("lognormal", 1e-5), ("exponential", 1e-4)):
        r = q.renewal_transient(BETA, ETA, law, 50.0, 0.5, MISSION)
        got = [float(np.interp(t, r.grid_t, r.grid_a)) for t in REPORT]
        assert got == pytest.approx(ref[law], abs=tol), law
        assert r.skipped is None and r.max_correction <= q.GRID_TOL
    r = q.renewal_transient(BETA, ETA, "lognormal", 50.0, 0.5, MISSION, grid_t=[1000.0])
    assert r.grid_a[0] == pytest.approx(0.9410563271646372, abs=1e-5)


def test_record_of_a_solved_transient():
    r = q.renewal_transient(BETA, ETA, "lognormal", 50.0, 0.5, MISSION)
    mttf = q.weibull_mttf(BETA, ETA)
    assert (r.law, r.mean, r.sigma_log) == ("lognormal", 50.0, 0.5)
    assert r.cells in (16000, 32000, 64000) and r.step == MISSION / r.cells
    assert r.mass == pytest.approx(1.0, abs=q.MASS_TOL)
    assert r.grid_t == list(np.linspace(0.0, MISSION, 241)) and len(r.grid_a) == len(r.grid_m) == 241
    assert r.grid_a[0] == 1.0 and all(0.0 <= a <= 1.0 for a in r.grid_a) and min(r.grid_m) >= 0.0
    assert r.a_inf == mttf / (mttf + 50.0) and r.rate_inf == 1.0 / (mttf + 50.0)


def test_constant_failure_rate_approaches_the_two_state_machine():
    mttf, mean = 800.0, 40.0
    r = q.renewal_transient(1.0, mttf, "exponential", mean, 0.0, 3000.0)
    a_inf = mttf / (mttf + mean)
    t = np.array(r.grid_t)
    closed = a_inf + (1 - a_inf) * np.exp(-(1 / mttf + 1 / mean) * t)
    assert np.max(np.abs(np.array(r.grid_a) - closed)) < q.GRID_TOL


def test_skip_when_the_lattice_would_pass_its_largest_size():
    r = q.renewal_transient(BETA, ETA, "exponential", 50.0, 0.5, MISSION, cells0=40000, cells_max=64000)
    mttf = q.weibull_mttf(BETA, ETA)
    a_inf = mttf / (mttf + 50.0)
    assert r.cells == 0 and r.grid_a == [] and r.grid_m == [] and len(r.grid_t) == 241
    assert math.isnan(r.step) and math.isnan(r.mass) and math.isnan(r.max_correction)
    assert r.a_inf == a_inf and r.rate_inf == 1 / (mttf + 50.0)
    assert r.skipped == tx("core.quillet.method_transient_skipped_the").format(MISSION, 64000, a_inf, 6)
    # one pair allowed: a slowly converging fixed repair is skipped after it
    r = q.renewal_transient(8.0, 100.0, "fixed", 3.0, 0.0, 4000.0, cells0=8000, cells_max=16000)
    assert r.skipped is not None and r.cells == 0


@pytest.mark.parametrize("law,mean,s,cells_max,key", [
    ("weibull", 0.0, 0.0, 10**7, "core.quillet.unknown_repair_law"),
    ("lognormal", 0.0, 0.0, 10**7, "core.quillet.repair_mean_must_be"),
    ("fixed", -2.0, 0.0, 64000, "core.quillet.repair_mean_must_be"),
    ("lognormal", 5.0, 0.0, 10**7, "core.quillet.lognormal_must_be_a"),
    ("lognormal", 5.0, math.nan, 64000, "core.quillet.lognormal_must_be_a"),
    ("exponential", 5.0, 0.0, 10**7, "core.quillet.lattice_too_fine"),
])
def test_gates_in_order(law, mean, s, cells_max, key):
    with pytest.raises(ValueError) as e:
        q.renewal_transient(BETA, ETA, law, mean, s, MISSION, cells_max=cells_max)
    text = tx(key)
    if key == "core.quillet.unknown_repair_law":
        text = text.format(law)
    elif key == "core.quillet.lattice_too_fine":
        text = text.format(256000)
    assert str(e.value) == text


@pytest.mark.parametrize("kw, key, fields", [
    (dict(cells0=0), "core.quillet.first_lattice_cells", ()),
    (dict(cells0=-4), "core.quillet.first_lattice_cells", ()),
    (dict(mission=0.0), "core.quillet.mission_must_be", ()),
    (dict(mission=math.nan), "core.quillet.mission_must_be", ()),
    (dict(mission=1e-320, grid_t=[0.0]), "core.quillet.mission_too_short", (1e-320, 8000)),
    (dict(grid_t=[]), "core.quillet.report_times_empty", ()),
    (dict(grid_t=[0.0, math.nan]), "core.quillet.report_times_must_be", (math.nan,)),
    (dict(grid_t=[1e308] * 3), "core.quillet.report_times_within", (1e308, MISSION)),
    (dict(grid_t=[-1.0]), "core.quillet.report_times_within", (-1.0, MISSION)),
])
def test_lattices_missions_and_report_times_that_cannot_be_solved_are_refused(kw, key, fields):
    # cells0 = 0 and a zero mission divided by zero; an empty grid met a
    # reduction with no identity; report times past the lattice overflowed
    args = dict(mission=MISSION) | kw
    with pytest.raises(ValueError) as e:
        q.renewal_transient(BETA, ETA, "exponential", 50.0, 0.5, **args)
    assert str(e.value) == tx(key).format(*fields)


def test_lattice_cap_allows_256000_cells():
    r = q.renewal_transient(BETA, ETA, "exponential", 50.0, 0.5, MISSION, cells0=200000, cells_max=256000)
    assert r.skipped is not None and r.cells == 0


def test_a_zero_shape_divides_by_zero_with_its_key():
    with pytest.raises(ZeroDivisionError, match=tx("core.quillet.weibull_shape_must_be").split("(")[0]):
        q.renewal_transient(0.0, ETA, "exponential", 50.0, 0.5, MISSION)


def test_the_recursion_answers_ctrl_c(keyboard_interrupt_after):
    g = np.full(250000, 1.0 / 250000)
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.05):
            q.renewal_solve(g, 1.0, 1.0)


# ---- small unavailabilities: high-reliability scales against closed forms ----

MIN = 1.0 / 60.0


def two_state_u(mtbf, mean, t):
    """Unavailability of the two-state machine (exponential up and repair):
    lam/(lam + mu) * (1 - exp(-(lam + mu) t)), in the form that keeps its digits."""
    lam, mu = 1.0 / mtbf, 1.0 / mean
    return lam / (lam + mu) * -np.expm1(-(lam + mu) * np.asarray(t))


@pytest.mark.parametrize("mtbf,mean,mission,cells", [
    # the cases: a 2 h repair over ten years on cells of 5.5 h once
    # gave 1 - A = 1.43e-4 against 4.00e-4; a 1 h repair over a year -4.8 %
    (5000.0, 2.0, 87600.0, None),
    (1e4, 1.0, 8760.0, 64000),
    (1e6, 1.0, 8760.0, 64000),
    (1e6, 1.0, 87600.0, None),
    # rates 1e-9 .. 1e-3 per hour, repairs of a minute to three days,
    # missions of an hour to thirty years
    (1e9, MIN, 1.0, 16000),
    (1e9, MIN, 8760.0, None),
    (1e9, 72.0, 24.0, 16000),
    (1e7, 24.0, 262800.0, 64000),
    (1e5, 4.0, 8760.0, 16000),
    (1e5, 72.0, 87600.0, 16000),
    (1e3, 0.5, 24.0, 16000),
    (1e3, 72.0, 87600.0, 64000),
    # cells of a third and two fifths of an exponential repair's mean: their
    # correction passed and 1 - A read 1.9 % and 2.8 % off
    (1e3, 4.0, 87600.0, None),
    (300.0, 1.0, 26280.0, None),
    (1e4, 24.0, 87600.0, 16000),
    # an ordinary machine keeps its lattice
    (1e3, 50.0, 4000.0, 16000),
])
def test_unavailability_against_the_two_state_machine(mtbf, mean, mission, cells):
    r = q.renewal_transient(1.0, mtbf, "exponential", mean, 0.5, mission)
    a_inf = mtbf / (mtbf + mean)
    assert r.a_inf == pytest.approx(a_inf, rel=1e-15)
    if cells is None:
        # the largest lattice cannot resolve the repair: skipped by name, the
        # steady state standing
        # A∞ shown to 6 decimals, more where it would read 1.000000 (1e9 h
        # with a 1-minute repair once did)
        shown = re.search("A\u221e = ([0-9.]+)", r.skipped).group(1)
        decimals = len(shown.split(".")[1])
        assert r.skipped == tx("core.quillet.method_transient_skipped_the").format(mission, 64000, r.a_inf, decimals)
        assert float(shown) < 1.0 and abs(float(shown) - a_inf) <= 0.5 * 10.0**-decimals
        assert decimals == 6 or float(f"{a_inf:.{decimals - 1}f}") == 1.0
        assert r.cells == 0 and r.grid_a == []
        return
    assert r.skipped is None and r.cells == cells
    u = 1.0 - np.array(r.grid_a)
    closed = two_state_u(mtbf, mean, r.grid_t)
    # a correction within a tenth of the unavailability, on cells that
    # resolve the repair, leaves the extrapolation within 1 % of it, at the
    # mission and across the grid
    assert r.max_correction <= q.GRID_TOL_REL * u.max()
    assert u[-1] == pytest.approx(closed[-1], rel=0.01)
    assert np.max(np.abs(u - closed)) <= 0.01 * closed.max()


@pytest.mark.parametrize("law,mtbf,mean,mission", [
    ("lognormal", 1e9, MIN, 24.0),
    ("lognormal", 1e5, 4.0, 8760.0),
    ("lognormal", 1e3, 72.0, 87600.0),
    ("fixed", 1e9, 24.0, 8760.0),
    ("fixed", 1e5, 4.0, 24.0),
])
def test_other_repair_laws_settle_at_the_steady_state(law, mtbf, mean, mission):
    # exponential up times: past a few repair times 1 - A is the steady state
    # lam m / (1 + lam m) (to a relative O(lam m)); before a fixed repair can
    # end, it is the probability of a failure, 1 - exp(-lam t)
    r = q.renewal_transient(1.0, mtbf, law, mean, 0.5, mission)
    assert r.skipped is None
    t, u = np.array(r.grid_t), 1.0 - np.array(r.grid_a)
    steady = mean / (mtbf + mean)
    late = t >= 5 * mean
    assert np.max(np.abs(u[late] - steady)) <= 0.01 * steady
    if law == "fixed":
        early = t < mean
        assert np.max(np.abs(u[early] + np.expm1(-t[early] / mtbf))) <= 0.01 * steady


@pytest.mark.parametrize("beta,eta,mean,mission", [(2.5, 1000.0, 1.0, 8760.0), (3.0, 5000.0, 24.0, 87600.0)])
def test_wearing_machine_settles_at_its_steady_state(beta, eta, mean, mission):
    # ten to twenty mean lives into the mission the renewal process has
    # forgotten its start: 1 - A is mean / (MTTF + mean)
    r = q.renewal_transient(beta, eta, "exponential", mean, 0.5, mission)
    steady = mean / (q.weibull_mttf(beta, eta) + mean)
    u = 1.0 - np.array(r.grid_a)
    assert r.skipped is None and steady < 0.01
    assert np.max(np.abs(u[120:] - steady)) <= 0.01 * steady


@pytest.mark.parametrize("mission", [1e-300, 1e-12, 1e-6])
def test_tiny_missions_give_finite_answers(mission):
    r = q.renewal_transient(2.0, 5000.0, "exponential", 24.0, 0.5, mission)
    assert r.skipped is None and r.grid_a[0] == 1.0
    assert all(math.isfinite(x) for x in (*r.grid_a, *r.grid_m, r.step, r.mass, r.max_correction))
    # the first failure is all there is (a repair of 24 h ends within the
    # mission with a probability below 1e-7): 1 - A = 1 - R_up(t) to a unit of A
    u = 1.0 - np.array(r.grid_a)
    assert u == pytest.approx(-np.expm1(-(np.array(r.grid_t) / 5000.0) ** 2), abs=2.3e-16)


@pytest.mark.parametrize("mission", [1e9, 2.0**62, 1e300])
def test_missions_far_beyond_the_lattice_are_skipped_at_once(mission):
    # cells of thousands of mean lives once gave A = 0 on the whole grid
    # (the steady state is 0.95) with a correction of 0; no lattice is solved
    start = time.thread_time()
    r = q.renewal_transient(1.0, 1000.0, "exponential", 50.0, 0.5, mission)
    assert time.thread_time() - start < 0.05
    assert r.skipped == tx("core.quillet.method_transient_skipped_the").format(mission, 64000, 1000.0 / 1050.0, 6)


@pytest.mark.parametrize("mtbf,mean,s,mission,solved", [
    # lognormal repairs of a wide spread put most of their mass far below
    # their mean: with sigma_log 2 the median is a seventh of the mean, and
    # lattices of cells of half the mean, extrapolated, read 1 - A 3.4 % low
    # (2.9 % with sigma_log 2.5) while their correction passed. The lattice
    # must resolve the median; where the largest cannot, the method is
    # skipped by name.
    (1e8, 1.0, 2.0, 8760.0, False),
    (1e6, 1.0, 2.5, 8760.0, False),
    (1e6, 1.0, 1.5, 8760.0, True),
    (1e8, 24.0, 3.0, 8760.0, True),
    (1e8, MIN, 2.0, 24.0, True),
    (1e8, 1.0, 4.0, 24.0, True),
])
def test_wide_lognormal_repairs_are_resolved_or_skipped(mtbf, mean, s, mission, solved):
    r = q.renewal_transient(1.0, mtbf, "lognormal", mean, s, mission)
    if not solved:
        decimals = len(re.search("A\u221e = [0-9]+\\.([0-9]+)", r.skipped).group(1))
        assert r.skipped == tx("core.quillet.method_transient_skipped_the").format(mission, 64000, r.a_inf, decimals)
        assert r.cells == 0 and r.grid_a == []
        return
    # exponential up times at 1e-6 per hour or less: 1 - A is lam E[min(Y, t)]
    # to a relative O(lam * mean), the expectation of the lognormal repair Y
    # in closed form (scipy's normal law)
    assert r.skipped is None
    t = np.array(r.grid_t[1:])
    mu = math.log(mean) - s * s / 2
    capped = mean * stats.norm.cdf((np.log(t) - mu - s * s) / s) + t * stats.norm.sf((np.log(t) - mu) / s)
    u = 1.0 - np.array(r.grid_a[1:])
    assert u == pytest.approx(capped / mtbf, rel=0.012)


@pytest.mark.parametrize("beta,eta,mean,mission", [
    # fixed repairs of a week and of 40 h over missions of a minute to 160 h:
    # no repair ends inside the mission, so A(t) is R(t) at every report time.
    # Held in the last cell, the repair ended at the mission and the failures
    # of the first cells read as repaired: 1 - A was 4.2 % below F(T) at a
    # shape of 0.3, 0.46 % at 0.5, while the correction passed.
    (0.3, 1e6, 168.0, 1.0),
    (0.5, 1e6, 168.0, 24.0),
    (2.0, 300.0, 168.0, 160.0),
    (1.0, 1e6, 40.0, 1.0 / 60.0),
])
def test_a_fixed_repair_longer_than_the_mission_ends_after_it(beta, eta, mean, mission):
    r = q.renewal_transient(beta, eta, "fixed", mean, 0.5, mission)
    assert r.skipped is None
    t = np.array(r.grid_t)
    unreliability = -np.expm1(-((t / eta) ** beta))  # the Weibull F in closed form
    u = 1.0 - np.array(r.grid_a)
    # exact at the mission, a lattice edge, to the rounding of A near 1;
    # report times between edges are read off the lattice to its resolution
    assert u[-1] == pytest.approx(unreliability[-1], rel=1e-12, abs=4e-16)
    assert u == pytest.approx(unreliability, rel=2e-3, abs=4e-16)
