"""Method 4, the seeded virtual-age simulation: gates, the pilot and its skip,
the walk against a numpy recipe of the method with the same generators and
draw order, and the availability against closed forms."""
import math
import sys
from pathlib import Path

import numpy as np
import pytest

from quorvel.core import quillet as q
from quorvel.text import tx

sys.path.insert(0, str(Path(__file__).parent))
import quillet_recipe as recipe  # noqa: E402

PAGE = (2.5, 1000.0)  # beta, eta
T = 4000.0


@pytest.mark.parametrize("qv", [-0.1, 1.1, math.nan])
def test_restoration_factor_gate(qv):
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, qv, "operating", T, n_hist=1000)
    assert str(e.value) == tx("core.quillet.restoration_q_must_be")


def test_clock_gate_names_the_clock():
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "Operating", T, n_hist=1000)
    assert str(e.value) == tx("core.quillet.unknown_aging_clock").format("Operating")


@pytest.mark.parametrize("n", [999, 1000.5, 0, -5, math.nan, math.inf])
def test_history_gate(n):
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "calendar", T, n_hist=n)
    assert str(e.value) == tx("core.quillet.histories_must_be_a")


def test_gates_come_in_order_and_before_any_draw():
    # q before the clock before the histories, before the repair law is read
    with pytest.raises(ValueError, match=tx("core.quillet.restoration_q_must_be")):
        q.virtual_age_run(*PAGE, "weibull", 50.0, 0.5, 2.0, "x", T, n_hist=5)
    with pytest.raises(ValueError, match="'x'"):
        q.virtual_age_run(*PAGE, "weibull", 50.0, 0.5, 0.5, "x", T, n_hist=5)
    with pytest.raises(ValueError, match=tx("core.quillet.histories_must_be_a")):
        q.virtual_age_run(*PAGE, "weibull", 50.0, 0.5, 0.5, "calendar", T, n_hist=5)
    # an unknown repair law fails at the first draw, as the repair draw would
    with pytest.raises(ValueError, match=tx("core.quillet.unknown_repair_law").format("weibull")):
        q.virtual_age_run(*PAGE, "weibull", 50.0, 0.5, 0.5, "calendar", T, n_hist=1000)


@pytest.mark.parametrize("kw, key, fields", [
    (dict(mission=0.0), "core.quillet.mission_must_be", ()),
    (dict(mission=-0.0), "core.quillet.mission_must_be", ()),
    (dict(mission=math.inf), "core.quillet.mission_must_be", ()),
    (dict(hours_yr=-1.0), "core.quillet.hours_per_year_must_be", ()),
    (dict(hours_yr=math.nan), "core.quillet.hours_per_year_must_be", ()),
    (dict(grid_t=[]), "core.quillet.report_times_empty", ()),
    (dict(grid_t=np.array([])), "core.quillet.report_times_empty", ()),
    (dict(grid_t=[0.0, math.inf]), "core.quillet.report_times_must_be", (math.inf,)),
])
def test_missions_hours_and_report_times_the_run_cannot_use_are_refused(kw, key, fields):
    # a zero mission divided the failures per year by zero, an empty grid
    # read past its end, a negative year gave negative failures per year
    args = dict(mission=T, n_hist=1000, hours_yr=8760.0) | kw
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", **args)
    assert str(e.value) == tx(key).format(*fields)


@pytest.mark.parametrize("seed", [1.5, math.nan, True, "7", np.ones(2)])
def test_a_seed_that_is_no_int_is_named(seed):
    with pytest.raises(TypeError, match="^seed must be an integer"):
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=1000, seed=seed)


def test_too_many_histories_are_refused_at_once():
    # a billion histories would hold gigabytes of state before the pilot ends
    for n in (10**9, 10_000_001):
        with pytest.raises(ValueError) as e:
            q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=n)
        assert str(e.value) == tx("core.quillet.histories_too_many").format(10_000_000)


def test_whole_numbers_of_histories_are_accepted():
    a = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", 500.0, n_hist=1000)
    b = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", 500.0, n_hist=1000.0)
    assert a == b and a.n_hist == 1000 and type(b.n_hist) is int


def test_half_width():
    assert q._half_width(0.5, 30000) == pytest.approx(0.005658, abs=5e-7)
    assert q._half_width(0.5, 30000) == 1.96 * math.sqrt(0.25 / 30000)
    assert q._half_width(np.array([0.0, 1.0]), 30000).tolist() == [3.0 / 30000] * 2
    assert q._half_width([0.9, 0.2], 1000) == pytest.approx(recipe.half_width(np.array([0.9, 0.2]), 1000))


def test_record_at_time_zero_and_the_mission():
    r = q.virtual_age_run(*PAGE, "lognormal", 50.0, 0.5, 0.5, "operating", T, n_hist=3000, seed=7)
    assert (r.q, r.clock, r.n_hist, r.seed, r.skipped) == (0.5, "operating", 3000, 7, None)
    assert r.grid_t == list(np.linspace(0.0, T, 241))
    assert r.grid_a[0] == 1.0 and r.grid_half[0] == 3.0 / 3000
    assert r.a_mission == r.grid_a[-1] and r.half_mission == r.grid_half[-1]
    assert len(r.grid_a) == len(r.grid_half) == 241 and r.jumps > 0


def test_grid_that_stops_before_the_mission():
    r = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=2000,
                          grid_t=[3000.0, 0.0, 1000.0])
    full = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=2000,
                             grid_t=[0.0, 1000.0, 3000.0])
    assert r.grid_a == [full.grid_a[2], full.grid_a[0], full.grid_a[1]]
    assert r.a_mission == full.grid_a[1] and r.half_mission == full.grid_half[1]
    assert r.jumps == full.jumps and r.fail_yr == full.fail_yr


def test_pilot_estimate_over_the_budget_skips_by_name():
    n, budget, seed = 30000, 1000, q.HOUSE_SEED
    r = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.25, "calendar", T, n_hist=n, jump_budget=budget)
    # the recipe's pilot, its cap four times its share of the budget
    cap = max(1, int(4 * budget * 500 / n))
    try:
        pilot = recipe.walk(*PAGE, "exponential", 50.0, 0.5, 0.25, "calendar", T, 500,
                            np.random.default_rng(seed + 1), cap)[3]
    except recipe.Overflow as e:
        pilot = e.args[0]
    label = tx("core.quillet.q_g_clock").format(0.25, "calendar")
    assert r.skipped == tx("core.quillet.method_run_skipped_expected").format(label, pilot * n / 500, budget)
    assert r.grid_a == [] and r.grid_half == [] and r.jumps == 0 and len(r.grid_t) == 241
    assert all(math.isnan(x) for x in (r.a_mission, r.half_mission, r.fail_yr, r.fail_yr_se))


def test_walk_overflow_carries_the_count():
    with pytest.raises(OverflowError) as e:
        q._walk(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, 1000, np.random.default_rng(3), 100, [T])
    assert len(e.value.args) == 1 and e.value.args[0] > 100


def test_machine_that_never_fails_before_the_mission():
    r = q.virtual_age_run(2.5, 1e9, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=1000)
    assert r.grid_a == [1.0] * 241 and r.grid_half == [3.0 / 1000] * 241
    assert (r.fail_yr, r.fail_yr_se, r.jumps) == (0.0, 0.0, 0)


@pytest.mark.parametrize("law", ["exponential", "lognormal", "fixed"])
@pytest.mark.parametrize("clock", ["operating", "calendar"])
def test_against_the_numpy_recipe(law, clock):
    n, seed = 2000, 99
    args = (*PAGE, law, 50.0, 0.5, 0.6, clock, T)
    r = q.virtual_age_run(*args, n_hist=n, seed=seed, hours_yr=8000.0)
    A, half, fail_yr, fail_se, jumps = recipe.run(*args, n_hist=n, seed=seed, hours_yr=8000.0)
    assert np.max(np.abs(np.array(r.grid_a) - A)) <= 2 / n
    assert np.max(np.abs(np.array(r.grid_half) - half)) <= 1e-3
    assert abs(r.fail_yr - fail_yr) <= 2 / n * 8000.0 / T and r.fail_yr_se == pytest.approx(fail_se, rel=1e-2)
    assert abs(r.jumps - jumps) <= 4


def test_reruns_are_identical_and_the_seed_matters():
    args = (*PAGE, "lognormal", 50.0, 0.5, 0.5, "calendar", T)
    a = q.virtual_age_run(*args, n_hist=2000, seed=11)
    assert q.virtual_age_run(*args, n_hist=2000, seed=11) == a
    b = q.virtual_age_run(*args, n_hist=2000, seed=12)
    assert b.grid_a != a.grid_a and b.jumps != a.jumps


def test_the_full_walk_has_its_own_stream():
    # the run's answers are those of a walk on a fresh default_rng(seed): the
    # pilot drew from default_rng(seed + 1) only
    args = (*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T)
    r = q.virtual_age_run(*args, n_hist=1500, seed=5)
    up, n_fail, jumps = q._walk(*args, 1500, np.random.default_rng(5), 1e18, r.grid_t)
    assert r.grid_a == (up / 1500).tolist() and r.jumps == jumps
    assert r.fail_yr == n_fail.mean() * 8760.0 / T


def test_as_good_as_new_is_the_renewal_process():
    # q = 0 on the operating clock: every virtual age stays 0, so the run
    # estimates the alternating renewal process of Method 3
    n = 30000
    r = q.virtual_age_run(*PAGE, "lognormal", 50.0, 0.5, 0.0, "operating", T, n_hist=n)
    m3 = q.renewal_transient(*PAGE, "lognormal", 50.0, 0.5, T)
    for t in q.report_times(T):
        a, h = np.interp(t, r.grid_t, r.grid_a), np.interp(t, r.grid_t, r.grid_half)
        assert abs(a - np.interp(t, m3.grid_t, m3.grid_a)) <= 4 * h


def test_constant_failure_rate_matches_the_two_state_machine():
    mttf, mean, n = 600.0, 30.0, 30000
    r = q.virtual_age_run(1.0, mttf, "exponential", mean, 0.0, 0.7, "calendar", T, n_hist=n)
    a_inf = mttf / (mttf + mean)
    for t in q.report_times(T):
        closed = a_inf + (1 - a_inf) * math.exp(-(1 / mttf + 1 / mean) * t)
        a, h = np.interp(t, r.grid_t, r.grid_a), np.interp(t, r.grid_t, r.grid_half)
        assert abs(a - closed) <= 4 * h


def test_the_walk_answers_ctrl_c(keyboard_interrupt_after):
    # about 9 x 10^8 jumps, within the hard cap that the budget of 10^12 is
    # taken as: tens of seconds of walk
    with pytest.raises(KeyboardInterrupt):
        with keyboard_interrupt_after(0.05):
            q.virtual_age_run(*PAGE, "lognormal", 50.0, 0.5, 0.5, "operating", 40000.0, n_hist=1_000_000,
                              jump_budget=10**12)


@pytest.mark.parametrize("budget", [1e21, math.inf, 10**30])
def test_a_budget_above_the_hard_cap_is_taken_as_the_cap(budget):
    # 1e21 once failed in the pilot's cap, int(4e21 * 500 / n), with an
    # OverflowError; the budget now stops at 10^9 jumps, and a run that needs
    # more is skipped by name, as any run over its budget
    small = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=1000,
                              jump_budget=budget)
    same = q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=1000)
    assert small.skipped is None and small == same
    big = q.virtual_age_run(*PAGE, "lognormal", 50.0, 0.5, 0.5, "operating", 40000.0, n_hist=3_000_000,
                            jump_budget=budget)
    label = tx("core.quillet.q_g_clock").format(0.5, "operating")
    assert big.skipped.startswith(tx("core.quillet.method_run_skipped_expected").split("{1")[0].format(label))
    assert big.skipped.endswith("1,000,000,000.") and big.jumps == 0


def test_a_budget_that_is_not_a_number_is_refused():
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(*PAGE, "exponential", 50.0, 0.5, 0.5, "operating", T, n_hist=1000, jump_budget=math.nan)
    assert str(e.value) == tx("core.quillet.jump_budget_must_be")


@pytest.mark.parametrize("mission,n", [(5e-324, 2000), (1e-300, 2000), (1e-300, 1000), (1e-12, 2000)])
def test_tiny_missions_give_finite_figures_or_are_refused_first(mission, n):
    # 8760 h a year over a 5e-324 h mission is infinite: failures per year
    # came out NaN (0 x inf) with nothing skipped. Now the figures per year
    # must fit in floats for every count the jump budget allows (at most
    # 4 x budget / n failures per history), or the run is refused before a
    # single draw.
    per_history = 4 * q.M4_JUMP_BUDGET / n
    if 8760.0 / mission * per_history > 1.7976931348623157e308:
        with pytest.raises(ValueError) as e:
            q.virtual_age_run(2.0, 5000.0, "exponential", 24.0, 0.5, 0.3, "operating", mission, n_hist=n)
        assert str(e.value) == tx("core.quillet.mission_too_short_per_year").format(mission, 8760.0)
        return
    r = q.virtual_age_run(2.0, 5000.0, "exponential", 24.0, 0.5, 0.3, "operating", mission, n_hist=n)
    assert r.skipped is None and r.grid_a == [1.0] * 241
    assert (r.a_mission, r.fail_yr, r.fail_yr_se, r.jumps) == (1.0, 0.0, 0.0, 0)
    assert r.half_mission == 3.0 / n
