"""The wear-out page: the sequence of methods, the reuse of runs, the arming
of Method 2 in the solver's record, the validation of the arms, and the
gates."""
import math
import sys
import time
from pathlib import Path

import numpy as np
import pytest
from scipy.integrate import solve_ivp

from quorvel.core import markov
from quorvel.core import quillet as q
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
import quillet_recipe as recipe  # noqa: E402

PAGE = (2.5, 1000.0, 50.0, 4000.0)  # beta, eta, mttr, mission


@pytest.fixture(scope="module")
def default_page():
    return q.solve_wearout_full(*PAGE)


def count_calls(monkeypatch, name):
    calls = []
    real = getattr(q, name)

    def counted(*a, **k):
        calls.append((a, k))
        return real(*a, **k)

    monkeypatch.setattr(q, name, counted)
    return calls


def test_a_negative_year_is_refused_before_any_method_runs():
    # the page gave negative failures per year and negative standard errors
    with pytest.raises(ValueError) as e:
        q.solve_wearout_full(2.2, 5020.0, 24.0, 8760.0, hours_yr=-1.0, q=0.5, clock="operating", seed=20260825)
    assert str(e.value) == tx("core.markov.hours_per_year_must_be")


@pytest.mark.parametrize("kw, name", [
    (dict(hours_yr=[8760.0]), "hours_yr"), (dict(seed=2.5), "seed"), (dict(k=""), "k"),
    (dict(k=np.ones(2)), "k"), (dict(j=np.ones(2)), "j"), (dict(q=np.ones(2)), "q"),
])
def test_arguments_of_the_wrong_type_are_named(kw, name):
    with pytest.raises(TypeError, match=f"^{name} must be"):
        q.solve_wearout_full(*PAGE, n_hist=1000, **kw)


def test_default_page_reuses_spectrum_runs(default_page):
    r = default_page
    assert [run.q for run in r.m4_spectrum] == list(q.SPECTRUM_Q)
    assert all(run.clock == "operating" and run.seed == q.HOUSE_SEED for run in r.m4_spectrum)
    assert r.m4_chosen is r.m4_spectrum[2] and r.m4_arm_q0 is r.m4_spectrum[0]
    assert r.m4_arm_q1c is not r.m4_q1_other and r.m4_arm_q1c == r.m4_q1_other
    assert (r.m4_arm_q1c.q, r.m4_arm_q1c.clock) == (1.0, "calendar")
    assert (r.q, r.clock, r.n_hist, r.seed) == (0.5, "operating", 30000, q.HOUSE_SEED)
    assert r.report_t == [250.0, 500.0, 1000.0, 2000.0, 4000.0]
    assert r.mu == 1 / 50.0 and r.mttf == r.base.mttf == q.weibull_mttf(2.5, 1000.0)
    assert (r.repair_law, r.repair_mean, r.sigma_log, r.hours_yr) == ("exponential", 50.0, 0.5, 8760.0)
    # the solver's record is handed out whole; the plain chain is the one shown
    assert isinstance(r.base, markov.WearoutResult) and r.m2 is r.m2_plain and r.m2.j == 1
    assert r.m2.chain.source_desc == r.base.m2_chain.source_desc and r.m2.k == r.base.k
    assert r.m2.grid_t == r.m3.grid_t == r.m4_chosen.grid_t == list(np.linspace(0, 4000.0, 241))
    assert r.warnings == r.base.warnings == [] and r.warnings is not r.base.warnings


def test_validity_factor_and_method_one_at_10000_hours(default_page):
    beta, eta, mttr, T = PAGE
    mttf = eta * math.gamma(1 + 1 / beta)
    assert default_page.m1_factor == pytest.approx(beta / eta * (T / eta) ** (beta - 1) * mttf, rel=1e-14)

    def rhs(t, a):
        return [(1 - a[0]) / mttr - beta / eta * (max(t, 1e-12) / eta) ** (beta - 1) * a[0]]

    ref = solve_ivp(rhs, (0, 10000.0), [1.0], method="DOP853", rtol=1e-12, atol=1e-14).y[0, -1]
    assert default_page.m1_a_10k == pytest.approx(ref, abs=1e-8)


def test_validation_verdict_predicted_by_independent_pieces(default_page):
    # The arms by the numpy recipe of the run (house seed, 30,000 histories),
    # Method 3 by the Volterra oracle of the renewal tests (exponential
    # repairs: trapezoid solve on 0.25 h and 0.5 h grids with Richardson),
    # Method 1 by scipy's DOP853. They predict a miss at T = 4000 h only, by
    # the q = 1 calendar arm: A = 15290/30000 against Method 1's 0.502370.
    beta, eta, mttr, T = PAGE
    grid = np.linspace(0, T, 241)
    arm0 = recipe.run(beta, eta, "exponential", mttr, 0.5, 0.0, "operating", T)
    arm1 = recipe.run(beta, eta, "exponential", mttr, 0.5, 1.0, "calendar", T)
    m3 = dict(zip([250.0, 500.0, 1000.0, 2000.0, 4000.0],
                  [0.9887506197490579, 0.9665038807279256, 0.941178001609862, 0.946943521137876, 0.9466547543098848]))

    def rhs(t, a):
        return [(1 - a[0]) / mttr - beta / eta * (max(t, 1e-12) / eta) ** (beta - 1) * a[0]]

    m1 = solve_ivp(rhs, (0, T), [1.0], method="DOP853", t_eval=grid, rtol=1e-12, atol=1e-14).y[0]
    first = None
    for t in [250.0, 500.0, 1000.0, 2000.0, 4000.0]:
        for (A, half, *_), ref in ((arm0, m3[t]), (arm1, np.interp(t, grid, m1))):
            a, h = np.interp(t, grid, A), np.interp(t, grid, half)
            if abs(a - ref) > h and first is None:
                first = (t, a, h, ref)
    assert first is not None and first[0] == 4000.0 and first[1] == 15290 / 30000
    r = default_page
    assert r.m4_validated is False
    t, a, h, ref = r.m4_first_miss
    assert (t, a, h) == (4000.0, first[1], pytest.approx(first[2], rel=1e-15))
    assert ref == pytest.approx(first[3], abs=1e-6) and ref == pytest.approx(0.502370, abs=5e-6)


def test_validation_is_reproducible(default_page):
    again = q.solve_wearout_full(*PAGE)
    assert again.m4_first_miss == default_page.m4_first_miss and again.m4_spectrum == default_page.m4_spectrum


def test_calendar_clock_takes_the_calendar_arm_from_the_spectrum(monkeypatch):
    runs = count_calls(monkeypatch, "virtual_age_run")
    r = q.solve_wearout_full(*PAGE, clock="calendar", n_hist=1000)
    assert r.m4_arm_q1c is r.m4_spectrum[4] and r.m4_chosen is r.m4_spectrum[2]
    assert all(run.clock == "calendar" for run in r.m4_spectrum)
    assert r.m4_arm_q0 not in r.m4_spectrum and (r.m4_arm_q0.q, r.m4_arm_q0.clock) == (0.0, "operating")
    assert (r.m4_q1_other.q, r.m4_q1_other.clock) == (1.0, "operating")
    assert len(runs) == 7


@pytest.mark.parametrize("qv,n_runs", [(0.3, 8), (1, 7), (0.25, 7)])
def test_chosen_run_compared_by_value(monkeypatch, qv, n_runs):
    runs = count_calls(monkeypatch, "virtual_age_run")
    r = q.solve_wearout_full(*PAGE, q=qv, n_hist=1000)
    assert len(runs) == n_runs and r.m4_chosen.q == qv
    if n_runs == 7:
        assert r.m4_chosen in r.m4_spectrum and any(x is r.m4_chosen for x in r.m4_spectrum)
    else:
        assert all(x is not r.m4_chosen for x in r.m4_spectrum) and r.m4_chosen.clock == "operating"


def test_q_outside_the_range_is_refused_after_the_spectrum(monkeypatch):
    runs = count_calls(monkeypatch, "virtual_age_run")
    with pytest.raises(ValueError) as e:
        q.solve_wearout_full(*PAGE, q=1.5, n_hist=1000)
    assert str(e.value) == tx("core.quillet.restoration_q_must_be")
    assert [c[0][5] for c in runs] == list(q.SPECTRUM_Q) + [1.5]


def test_mission_of_10000_hours_calls_the_solver_once(monkeypatch):
    calls = count_calls(monkeypatch, "solve_wearout")
    r = q.solve_wearout_full(2.5, 1000.0, 50.0, 10000.0, n_hist=1000)
    assert len(calls) == 1 and r.m1_a_10k == r.base.m1_a_mission
    calls.clear()
    q.solve_wearout_full(2.5, 1000.0, 50.0, 9999.0, n_hist=1000)
    assert len(calls) == 2 and calls[1][0] == (2.5, 1000.0, 50.0, 10000.0) and calls[1][1] == {}
    assert calls[0][1] == {"hours_yr": 8760.0, "k": None, "lam_desc": tx("core.quillet.manual_weibull"),
                           "mu_desc": tx("core.quillet.manual_mttr")}


def test_armed_chain_replaces_the_solvers_chain():
    r = q.solve_wearout_full(*PAGE, j=2, n_hist=1000)
    assert r.m2 is not r.m2_plain and r.m2.j == 2 and r.m2_plain.j == 1
    assert r.base.m2_chain is r.m2.chain
    assert r.base.m2_a_mission == r.m2.chain.a_mission and r.base.m2_a_inf == r.m2.chain.a_inf
    assert r.m2.chain.a_inf != r.m2_plain.chain.a_inf and r.warnings == []
    pm = q.solve_wearout_full(*PAGE, sigma=0.001, rho=0.2, n_hist=1000)
    assert pm.m2.states[-1] == "PM" and pm.base.m2_chain is pm.m2.chain and pm.m2.pm_yr > 0.0


@pytest.mark.parametrize("kw", [dict(j=2), dict(sigma=0.01), dict(rho=0.5), dict(j=5, sigma=0.1, rho=0.1)])
def test_arming_without_a_solver_chain_warns_once(kw):
    # beta <= 1: the solver builds no stage chain
    r = q.solve_wearout_full(1.0, 1000.0, 50.0, 4000.0, n_hist=1000, **kw)
    note = tx("core.quillet.repair_destination_and_pm")
    assert r.m2 is None and r.m2_plain is None and r.base.m2_chain is None
    assert r.base.warnings.count(note) == 1 and r.warnings == r.base.warnings
    assert r.warnings[0] == tx("core.markov.no_stage_chain")


def test_armed_chain_gates_apply_only_with_a_solver_chain():
    with pytest.raises(ValueError, match=tx("core.quillet.detection_and_pm_rates")):
        q.solve_wearout_full(*PAGE, sigma=0.1, n_hist=1000)


@pytest.mark.parametrize("kw,key,fields", [
    (dict(repair_law="weibull", k=0, mttr=0.0), "core.quillet.unknown_repair_law", ("weibull",)),
    (dict(repair_law="fixed", k=0, mttr=0.0), "core.quillet.stages_k_must_be", (100,)),
    (dict(k=101), "core.quillet.stages_k_must_be", (100,)),
    (dict(repair_law="fixed", mttr=0.0, sigma_log=0.0), "core.quillet.repair_mean_must_be", None),
    (dict(repair_law="lognormal", sigma_log=0.0), "core.quillet.lognormal_must_be_a", None),
    (dict(repair_law="lognormal", sigma_log=math.nan), "core.quillet.lognormal_must_be_a", None),
    # every law, the exponential too, and a mean that is not a number
    (dict(mttr=0.0), "core.quillet.repair_mean_must_be", None),
    (dict(mttr=-5.0), "core.quillet.repair_mean_must_be", None),
    (dict(mttr=math.nan), "core.quillet.repair_mean_must_be", None),
])
def test_gates_before_the_solver(monkeypatch, kw, key, fields):
    def no_solver(*a, **k):
        raise AssertionError("the solver ran")

    monkeypatch.setattr(q, "solve_wearout", no_solver)
    args = dict(beta=2.5, eta=1000.0, mttr=50.0, mission=4000.0) | kw
    with pytest.raises(ValueError) as e:
        q.solve_wearout_full(**args)
    assert str(e.value) == (tx(key) if fields is None else tx(key).format(*fields))


def test_k_of_100_passes_to_the_solver(monkeypatch):
    calls = count_calls(monkeypatch, "solve_wearout")
    r = q.solve_wearout_full(*PAGE, k=100, n_hist=1000)
    assert calls[0][1]["k"] == 100 and r.base.k == 100 and len(r.m2.states) == 101


def test_method_three_skip_leaves_the_check_undone():
    # a sharply wearing machine with fixed repairs: the lattices run out
    r = q.solve_wearout_full(8.0, 100.0, 3.0, 4000.0, repair_law="fixed", n_hist=1000)
    assert r.m3.skipped is not None and r.m3.cells == 0
    assert r.m4_validated is None and r.m4_first_miss is None
    assert len(r.m4_spectrum) == 5 and r.m4_q1_other.skipped is None


# ---- the validation rule, on runs and references made up for it ----

def fake_run(a, h):
    def run(beta, eta, law, mean, sigma_log, qv, clock, mission, n_hist=30000, seed=1, hours_yr=8760.0,
            grid_t=None, jump_budget=1):
        grid = list(grid_t)
        key = (float(qv), clock)
        return q.VirtualAgeRun(qv, clock, n_hist, seed, grid, [a.get(key, 0.5)] * len(grid),
                               [h] * len(grid), jumps=1)
    return run


def fake_transient(value):
    def transient(beta, eta, law, mean, sigma_log, mission, grid_t=None):
        g = list(grid_t)
        return q.RenewalTransient(law, mean, sigma_log, 1.0, len(g), 1.0, 0.0, g, [value] * len(g), [0.0] * len(g),
                                  0.0, 0.9)
    return transient


def fake_solver(m1_value):
    def solver(beta, eta, mttr, mission, hours_yr=8760.0, k=None, lam_desc="", mu_desc=""):
        res = markov.solve_wearout(beta, eta, mttr, mission, hours_yr=hours_yr, k=k)
        res.m1_grid_a = [m1_value] * len(res.m1_grid_t)
        return res
    return solver


@pytest.mark.parametrize("arm0,arm1,verdict,first", [
    # |a - reference| equal to the half-width is no miss (exact binary fractions)
    (0.75, 0.25, True, None),
    # arm q0 misses everywhere: the first miss is T/16 with its own values
    (0.875, 0.5, False, (250.0, 0.875, 0.25, 0.5)),
    # arm q0 fine, arm q1c misses: at T/16 after arm q0 was checked there
    (0.5, 0.875, False, (250.0, 0.875, 0.25, 0.5)),
])
def test_validation_rule(monkeypatch, arm0, arm1, verdict, first):
    monkeypatch.setattr(q, "virtual_age_run", fake_run({(0.0, "operating"): arm0, (1.0, "calendar"): arm1}, 0.25))
    monkeypatch.setattr(q, "renewal_transient", fake_transient(0.5))
    monkeypatch.setattr(q, "solve_wearout", fake_solver(0.5))
    r = q.solve_wearout_full(*PAGE)
    assert r.m4_validated is verdict and r.m4_first_miss == first


def test_an_arm_skip_leaves_the_check_undone(monkeypatch):
    def run(*a, **k):
        rec = fake_run({}, 0.25)(*a, **k)
        if a[6] == "calendar":
            rec.skipped = "skipped"
        return rec

    monkeypatch.setattr(q, "virtual_age_run", run)
    r = q.solve_wearout_full(*PAGE)
    assert r.m4_validated is None and r.m4_first_miss is None


@pytest.mark.parametrize("args,key,fields", [
    # the solver's Method 1 once ran 8.6 s into scipy's "Required step size
    # is less than spacing between numbers"
    ((2.5, 1000.0, 50.0, 1e308), "core.markov.hazard_out_of_range", (1e308, 2.5, 1000.0)),
    # "math range error" from Gamma(1001)
    ((1e-3, 1000.0, 50.0, 4000.0), "core.markov.mean_life_out_of_range", (1e-3, 1000.0)),
    # eta**beta overflowed in Method 4 after Methods 2 and 3 had run
    ((2.5, 1e308, 50.0, 4000.0), "core.quillet.scale_power_out_of_range", (1e308, 2.5)),
])
def test_pages_without_finite_answers_are_refused_by_name(args, key, fields):
    with pytest.raises(ValueError) as e:
        q.solve_wearout_full(*args, n_hist=1000)
    assert str(e.value) == tx(key).format(*fields)


@pytest.mark.parametrize("eta", [np.array(1.0), np.bool_(True), 1e-4])
def test_a_scale_far_below_the_mission_is_quick(eta):
    # A Weibull scale of 1 h over 8760 h: Method 1's step-by-step solver
    # took 11,600 steps per call (0.25 s of processor time, twice per page)
    # and the page about 0.75 s, besides the stage chains' BLAS threads
    # spinning over matrices of six states (seconds of the process's time on
    # a busy machine); now the methods work in milliseconds. The page's seven
    # Method 4 runs (a failure right after every repair: some 365 cycles per
    # history) are most of what is left; they are timed alone in this thread
    # and the rest of the page (Method 3's lattices among it, where a scale
    # of 1 h lets them answer) is bounded by pages of an ordinary scale
    # timed in the same test. The rest costs 0.15 to 0.25 s of processor
    # time on an 8-core Xeon whose ordinary page takes 0.07 to 0.11 s, and
    # 0.40 to 0.45 s on a machine whose ordinary page takes 0.12 to 0.15 s:
    # a bound of 0.1 s and 4.5 ordinary pages holds on both, where the
    # step-by-step solver alone added 0.5 s on the Xeon. A timing disturbed
    # by other work on the machine is taken again, up to three times.
    q.solve_wearout_full(beta=2.2, eta=5020.0, mttr=24.0, mission=8760.0, n_hist=1000)  # imports done
    for _ in range(3):
        start = time.thread_time()
        q.solve_wearout_full(beta=2.2, eta=5020.0, mttr=24.0, mission=8760.0, n_hist=1000)
        ordinary = time.thread_time() - start
        start = time.thread_time()
        page = q.solve_wearout_full(beta=2.2, eta=eta, mttr=24.0, mission=8760.0, n_hist=1000)
        page_time = time.thread_time() - start
        start = time.thread_time()
        # the spectrum on the operating clock, then the q = 1 arm and the
        # q = 1 run on the other clock, both (1.0, "calendar")
        for q_run, clock in [*((x, "operating") for x in q.SPECTRUM_Q), (1.0, "calendar"), (1.0, "calendar")]:
            q.virtual_age_run(2.2, float(eta), page.repair_law, 24.0, page.sigma_log, q_run, clock, 8760.0,
                              n_hist=1000, grid_t=page.report_t)
        runs_time = time.thread_time() - start
        if page_time - runs_time < 0.1 + 4.5 * ordinary:
            break
    assert page_time - runs_time < 0.1 + 4.5 * ordinary, (page_time, runs_time, ordinary)
    assert 0.0 < page.base.m1_a_mission < 1e-6
    # Method 3's cells (0.27 h and more) cannot resolve up times of 1e-4 h:
    # skipped by name, where it once reported A = 0 on the whole grid
    assert (page.m3.skipped is None) == (float(eta) == 1.0)


@pytest.mark.parametrize("mission,key,fields", [
    (5e-324, "core.quillet.mission_too_short", (5e-324, 8000)),
    (1e-300, "core.quillet.mission_too_short_per_year", (1e-300, 8760.0)),
    (1e-12, None, None),
])
def test_tiny_missions_are_answered_or_refused_before_any_method(monkeypatch, mission, key, fields):
    # a 5e-324 h mission ran the solver and both stage chains before Method 3
    # refused it; now what a later method would refuse is refused first
    calls = [count_calls(monkeypatch, name) for name in ("stage_chain", "renewal_transient", "virtual_age_run")]
    if key is not None:
        with pytest.raises(ValueError) as e:
            q.solve_wearout_full(2.0, 5000.0, 24.0, mission, n_hist=1000)
        assert str(e.value) == tx(key).format(*fields) and calls == [[], [], []]
        return
    r = q.solve_wearout_full(2.0, 5000.0, 24.0, mission, n_hist=1000)
    assert r.m3.skipped is None and r.m3.grid_a == [1.0] * 241 and r.m2.grid_a[-1] == 1.0
    figures = [r.m1_factor, r.m1_a_10k, r.m2.fail_yr, r.m2.a_inf, r.m3.a_inf, r.m3.max_correction]
    for run in (*r.m4_spectrum, r.m4_q1_other):
        figures += [run.a_mission, run.half_mission, run.fail_yr, run.fail_yr_se]
    assert all(math.isfinite(x) for x in figures) and r.m4_validated is True


@pytest.mark.parametrize("mtbf,mttr,mission,solved", [(5000.0, 2.0, 87600.0, False), (1e4, 1.0, 8760.0, True)])
def test_small_unavailabilities_on_the_page(mtbf, mttr, mission, solved):
    # Method 3 showed 1 - A = 1.43e-4 for the first machine beside Method 1's
    # 4.00e-4 (closed form of the two-state machine), with nothing skipped.
    # Now it is skipped by name where its largest lattice cannot resolve the
    # repair, and the check of the arms against it is not made; where it
    # answers it agrees with Method 1 and the closed form.
    r = q.solve_wearout_full(1.0, mtbf, mttr, mission, n_hist=1000)
    lam, mu = 1.0 / mtbf, 1.0 / mttr
    closed = lam / (lam + mu) * -math.expm1(-(lam + mu) * mission)
    assert 1.0 - r.base.m1_a_mission == pytest.approx(closed, rel=1e-6)
    assert r.m3.a_inf == pytest.approx(mtbf / (mtbf + mttr), rel=1e-15)
    if not solved:
        assert r.m3.skipped == tx("core.quillet.method_transient_skipped_the").format(mission, 64000, r.m3.a_inf, 6)
        assert r.m4_validated is None and r.m4_first_miss is None
    else:
        assert r.m3.skipped is None and 1.0 - r.m3.grid_a[-1] == pytest.approx(closed, rel=0.01)
