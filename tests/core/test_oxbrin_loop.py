"""Availability simulation: the event loop (calendar, crews, maintenance,
virtual ages, replay), checked event for event against a plain Python
simulation written from the same rules, and against closed forms."""
import heapq
import math
import re
import signal
import time
from collections import deque

import numpy as np
import pytest

import quorvel.core.oxbrin as ox
from quorvel.core.prumel import Block, KofN, Parallel, Series, Standby, _Certain, _inverse_life
from quorvel.estimate.durnop import Durnop
from quorvel.estimate.tessar import TessarBlockModel
from quorvel.text import tx

from attempts import attempts


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def by_name(ids):
    return lambda node: ids[node.name]


def reference(root, T, n_reps, seed, id_of, repair=None, crews=None, pm=None):
    """The event loop written out in Python with numpy's own streams."""
    units = ox._compile(root, id_of)
    n_u = len(units)
    rep_models = {uid: ox._repair_model(uid, spec) for uid, spec in (repair or {}).items()}
    pm = pm or {}
    grid = np.linspace(0.0, T, 41)
    out = {k: [] for k in ("avail", "sys_fails", "unit_fail", "unit_pm", "unit_down", "first", "attr")}
    up_at_grid = np.zeros(41)
    path0 = None
    for r in range(n_reps):
        rngs = [np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(r, u.uid))))
                for u in units]
        v_age = [0.0] * n_u
        pend = [0.0] * n_u
        down_since = [-1.0] * n_u
        fails, pms, udown, first, attr = [0.0] * n_u, [0.0] * n_u, [0.0] * n_u, [0.0] * n_u, [0.0] * n_u
        heap, queue, events = [], deque(), []
        crew_free = n_u if crews is None else crews

        def ttf(j):
            m = units[j].model
            if getattr(m, "kind", None) == "tessar":
                m = m.conditional(v_age[j])
            return _inverse_life(m, rngs[j].random())

        def schedule_up(j, t_now, record_first=False):
            x = ttf(j)
            pend[j] = x
            if record_first:
                first[j] = x
            a = pm.get(units[j].uid)
            if a is not None and x >= a:
                if t_now + a < T:
                    heapq.heappush(heap, (t_now + a, units[j].uid, 2, j, None))
            elif t_now + x < T:
                heapq.heappush(heap, (t_now + x, units[j].uid, 1, j, None))

        for j in range(n_u):
            schedule_up(j, 0.0, True)
        while heap:
            te, uid, krank, j, _ = heapq.heappop(heap)
            if krank == 1:
                fails[j] += 1
                if getattr(units[j].model, "kind", None) == "tessar":
                    v_age[j] = units[j].model.advance(v_age[j], pend[j])
                down_since[j] = te
                events.append((te, j, False))
                if uid not in rep_models:
                    udown[j] += T - te
                    continue
                d = _inverse_life(rep_models[uid], rngs[j].random())
                if crew_free > 0:
                    crew_free -= 1
                    if te + d < T:
                        heapq.heappush(heap, (te + d, uid, 0, j, None))
                else:
                    queue.append((j, d))
            elif krank == 2:
                pms[j] += 1
                if getattr(units[j].model, "kind", None) == "tessar":
                    v_age[j] = 0.0
                schedule_up(j, te)
            else:
                udown[j] += te - down_since[j]
                down_since[j] = -1.0
                events.append((te, j, True))
                schedule_up(j, te)
                if queue:
                    j2, d2 = queue.popleft()
                    if te + d2 < T:
                        heapq.heappush(heap, (te + d2, units[j2].uid, 0, j2, None))
                else:
                    crew_free += 1
        for j in range(n_u):
            if units[j].uid in rep_models and down_since[j] >= 0.0:
                udown[j] += T - down_since[j]
        events.sort(key=lambda e: e[0])
        states = [True] * n_u
        sys_up = ox._system_up(root, units, states)
        path = [(0.0, sys_up)]
        seg, up_time, n_down, gi, t_prev = 0.0, 0.0, 0 if sys_up else 1, 0, 0.0
        for t, j, flag in events + [(T, -1, True)]:
            while gi < 41 and grid[gi] < t:
                up_at_grid[gi] += 1.0 if sys_up else 0.0
                gi += 1
            if not sys_up:
                for k in range(n_u):
                    if not states[k]:
                        attr[k] += t - t_prev
            t_prev = t
            if j >= 0:
                states[j] = flag
                new = ox._system_up(root, units, states)
                if sys_up and not new:
                    up_time += t - seg
                    n_down += 1
                elif not sys_up and new:
                    seg = t
                if new != sys_up:
                    path.append((t, new))
                    sys_up = new
        if sys_up:
            up_time += T - seg
        for g in range(gi, 41):
            up_at_grid[g] += 1.0 if sys_up else 0.0
        if r == 0:
            path0 = path
        for key, val in (("avail", up_time / T), ("sys_fails", float(n_down)), ("unit_fail", fails),
                         ("unit_pm", pms), ("unit_down", udown), ("first", first), ("attr", attr)):
            out[key].append(val)
    return {k: np.array(v) for k, v in out.items()}, up_at_grid, path0


def check_against_reference(root, T, ids, n_reps=100, seed=11, **kw):
    res = ox.simulate_ram(root, T, n_reps, seed=seed, id_of=by_name(ids), **kw)
    ref, up_at_grid, path0 = reference(root, T, n_reps, seed, by_name(ids), **kw)
    assert res.avail_reps.tolist() == ref["avail"].tolist()
    assert res.sys_fail_reps.tolist() == ref["sys_fails"].tolist()
    assert res.first_ttfs.tolist() == ref["first"].tolist()
    assert res.fail_reps.tolist() == ref["unit_fail"].sum(axis=1).tolist()
    assert res.pm_reps.tolist() == ref["unit_pm"].sum(axis=1).tolist()
    assert res.attr_reps.tolist() == ref["attr"].tolist()
    assert [u[3] for u in res.per_unit] == [float(ref["unit_down"][:, j].mean()) for j in range(res.n_units)]
    assert [a for _, a in res.a_grid] == (up_at_grid / n_reps).tolist()
    assert res.sample_path == path0
    return res, ref


def test_repairable_series_pair_with_one_crew_event_for_event():
    a, b = Block("A", weib(1.5, 300.0)), Block("B", expo(0.004))
    res, ref = check_against_reference(
        Series([a, b]), 1000.0, {"A": 1, "B": 2}, crews=1,
        repair={1: {"kind": "exp", "mttr": 40.0}, 2: {"kind": "lognormal", "mu": 3.0, "sigma": 0.8}})
    assert ref["unit_fail"].sum() > 100  # the case exercises many repairs and queueing


def test_parallel_pair_with_maintenance_and_partial_repair():
    a, b, c = Block("A", weib(2.5, 200.0)), Block("B", weib(2.5, 250.0)), Block("C", expo(0.0005))
    res, ref = check_against_reference(
        Series([Parallel([a, b]), c]), 2000.0, {"A": 10001, "B": 10000, "C": 3}, crews=1,
        repair={10001: {"kind": "exp", "mttr": 60.0}}, pm={10000: 150.0, 3: 5000.0})
    assert ref["unit_pm"].sum() > 100


def test_virtual_age_unit_and_standby_group():
    t = Block("T", TessarBlockModel(beta=2.0, eta=150.0, q=0.4, kijima="II"))
    g = Standby([Block("S1", expo(0.004)), Block("S2", expo(0.004))], name="G")
    check_against_reference(
        Parallel([t, g]), 800.0, {"T": 1, "G": 2, "S1": 3, "S2": 4},
        repair={1: {"kind": "exp", "mttr": 20.0}, 2: {"kind": "exp", "mttr": 30.0}}, pm={1: 120.0})


def test_single_exponential_block_matches_closed_forms():
    # lambda 0.002/h, mean repair 50 h, T = 1000 h: the worked figures
    lam, mttr, T = 0.002, 50.0, 1000.0
    res = ox.simulate_ram(Block("A", expo(lam)), T, 4000, id_of=lambda n: 1,
                          repair={1: {"kind": "exp", "mttr": mttr}})
    mu = 1.0 / mttr
    s = lam + mu
    abar = mu / s + lam / (s * s * T) * (1 - math.exp(-s * T))
    m = mu * lam * T / s + lam**2 / s**2 * (1 - math.exp(-s * T))
    assert round(abar, 6) == 0.913223 and round(m, 6) == 1.826446
    assert [round(mu / s + lam / s * math.exp(-s * t), 6) for t in (250, 500, 750)] == [0.909462, 0.909092, 0.909091]
    assert abs(res.avail_mean - abar) < 4 * res.avail_se
    assert abs(res.fail_mean - m) < 4 * np.std(res.fail_reps, ddof=1) / math.sqrt(4000)
    assert [row.ident for row in res.identities] == ["I2", "I2a", "I2a", "I2a", "I3a"]
    assert all(row.inside for row in res.identities)


def test_down_from_start_counts_as_failed_on_both_routes():
    a = Block("A", expo(0.001))
    root = Series([_Certain(0.0, "off"), a])
    for fn in (ox.simulate_ram, ox.simulate_ram_fast):
        res = fn(root, 100.0, 100, id_of=lambda n: 1)
        assert res.r_hat == 0.0 and res.fail_mean == 1.0 and res.avail_mean == 0.0
        assert res.sample_path == [(0.0, False)] and res.a_grid[0] == (0.0, 0.0)
    fast = ox.simulate_ram_fast(root, 100.0, 100, id_of=lambda n: 1)
    loop = ox.simulate_ram(root, 100.0, 100, id_of=lambda n: 1)
    assert fast.sys_fail_reps.tolist() == loop.sys_fail_reps.tolist()


def test_mission_boundaries_and_non_repairable_units():
    a = Block("A", expo(0.01))
    res = ox.simulate_ram(a, 50.0, 200, id_of=lambda n: 1, pm={1: 1e9})
    first = res.first_ttfs[:, 0]
    dead = first < 50.0
    # a non-repairable unit fails at most once and is down from its death to T
    assert res.fail_reps.tolist() == dead.astype(float).tolist()
    assert res.per_unit[0][3] == pytest.approx(float(np.where(dead, 50.0 - first, 0.0).mean()), rel=1e-12)
    assert res.pm_reps.sum() == 0.0 and res.identity_note is None
    # a maintenance age equal to the drawn life renews instead of failing
    life = float(res.first_ttfs[0, 0])
    one = ox.simulate_ram(a, life * 1.5, 100, id_of=lambda n: 1, pm={1: life})
    assert one.pm_reps[0] == 1.0 and one.first_ttfs[0, 0] == life


def test_one_crew_serves_the_smaller_id_first_and_holds_past_mission():
    # two units failing together (a common constant-life law) with one crew
    class Fixed:
        def __init__(self, at):
            self.at = at

        def reliability(self, t):
            return 1.0 if t < self.at else 0.0
    a, b = Block("A", Fixed(10.0)), Block("B", Fixed(10.0))
    root = Parallel([a, b])
    res = ox.simulate_ram(root, 100.0, 100, id_of=by_name({"A": 2, "B": 1}), crews=1,
                          repair={1: {"kind": "exp", "mttr": 1e6}, 2: {"kind": "exp", "mttr": 1e-3}})
    # B (id 1) takes the only crew and keeps it past T; A waits to the end
    downs = {name: d for name, _, _, d in res.per_unit}
    assert downs["A"] == pytest.approx(90.0, rel=1e-9) and downs["B"] == pytest.approx(90.0, rel=1e-9)
    assert res.fail_reps.tolist() == [2.0] * 100


def test_reproducible_and_independent_of_replication_count():
    root = Series([Block("A", weib(1.2, 400.0)), Block("B", expo(0.002))])
    ids = by_name({"A": 1, "B": 2})
    rep = {1: {"kind": "exp", "mttr": 10.0}, 2: {"kind": "exp", "mttr": 10.0}}
    r1 = ox.simulate_ram(root, 500.0, 150, seed=3, id_of=ids, repair=rep)
    r2 = ox.simulate_ram(root, 500.0, 150, seed=3, id_of=ids, repair=rep)
    r3 = ox.simulate_ram(root, 500.0, 300, seed=3, id_of=ids, repair=rep)
    assert r1 == r2 and r1.avail_reps.tolist() == r2.avail_reps.tolist()
    assert r3.avail_reps[:150].tolist() == r1.avail_reps.tolist()
    # empty mappings behave like none
    assert ox.simulate_ram(root, 500.0, 100, id_of=ids, repair={}, pm={}, costs={}) == \
        ox.simulate_ram(root, 500.0, 100, id_of=ids)


def test_inputs_are_not_changed():
    a = Block("A", expo(0.01))
    law = a.model
    repair, pm, costs = {1: {"kind": "exp", "mttr": 5.0}}, {1: 30.0}, {"c_fail": 1.0}
    ox.simulate_ram(a, 100.0, 100, id_of=lambda n: 1, repair=repair, pm=pm, costs=costs)
    assert a.model is law and repair == {1: {"kind": "exp", "mttr": 5.0}} and pm == {1: 30.0}
    assert costs == {"c_fail": 1.0}


def test_event_limit_refuses(monkeypatch):
    monkeypatch.setattr(ox, "MAX_EVENTS", 1000)
    with pytest.raises(ValueError, match="^" + tx("core.oxbrin.too_many_events").format(1000).replace("(", r"\(")):
        ox.simulate_ram(Block("A", expo(1.0)), 1000.0, 100, id_of=lambda n: 1,
                        repair={1: {"kind": "exp", "mttr": 1.0}})


@pytest.mark.parametrize("root, mission, kw", [
    # a failure and a repair every 1.001 h for 1e9 h
    (Block("A", expo(1.0)), 1e9, {"repair": {1: {"kind": "exp", "mttr": 1e-3}}}),
    # a renewal every 1e-300 h
    (Block("A", expo(1.0)), 1000.0, {"pm": {1: 1e-300}}),
    (Block("A", weib(2.0, 1.0)), 1000.0, {"pm": {1: 1e-9}, "repair": {1: {"kind": "lognormal", "mu": -5.0,
                                                                         "sigma": 0.5}}}),
    # with one crew for three repairable units, the cycles still bound the count
    (Parallel([Block("A", expo(1.0)), Block("B", expo(1.0)), Block("C", expo(1.0))]), 1e9,
     {"repair": {k: {"kind": "exp", "mttr": 1e-3} for k in (1, 2, 3)}, "crews": 1}),
])
def test_runs_far_past_the_event_cap_are_refused_at_once(root, mission, kw):
    # They once ran for 9 to 18 minutes before the cap refused them.
    ids = {"A": 1, "B": 2, "C": 3}
    start = time.thread_time()
    with pytest.raises(ValueError, match="^" + re.escape(tx("core.oxbrin.too_many_events").format(ox.MAX_EVENTS))):
        ox.simulate_ram(root, mission, 100, id_of=lambda n: ids[n.name], **kw)
    assert time.thread_time() - start < 2.0


def test_runs_under_the_cap_are_not_refused_by_the_estimate(monkeypatch):
    # The estimate counts one event per cycle (a cycle holds a failure and
    # its repair, or a renewal) and bounds each cycle from above, so a run
    # that the loop finishes under the cap is never refused before it starts.
    monkeypatch.setattr(ox, "MAX_EVENTS", 2500)
    a = Block("A", expo(0.1))
    res = ox.simulate_ram(a, 100.0, 100, id_of=lambda n: 1, repair={1: {"kind": "exp", "mttr": 1.0}})
    # about 9 failures and as many repairs per replication: some 1,800 events
    assert 6.0 < res.fail_mean < 12.0
    # a heavy tail: the mean life (4.5 h) far above the median (0.05 h)
    monkeypatch.setattr(ox, "MAX_EVENTS", 100_000)
    b = Block("B", Durnop(kind="lognormal", params={"mu": -3.0, "sigma": 3.0}, shape=3.0))
    res = ox.simulate_ram(b, 50.0, 100, id_of=lambda n: 1, repair={1: {"kind": "exp", "mttr": 0.01}})
    assert res.fail_mean > 0


def test_long_run_answers_ctrl_c():
    previous = signal.signal(signal.SIGPROF, lambda s, f: (_ for _ in ()).throw(KeyboardInterrupt()))
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            # about 3.3e8 events: under the event cap, minutes of work
            ox.simulate_ram(Block("A", expo(0.5)), 1e5, 10_000, id_of=lambda n: 1,
                            repair={1: {"kind": "exp", "mttr": 1.0}})
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 3.0


def test_a_callers_own_virtual_age_law_gives_the_native_numbers():
    class OwnTessar:
        kind = "tessar"

        def __init__(self):
            self.inner = TessarBlockModel(beta=1.8, eta=120.0, q=0.6)

        def reliability(self, t):
            return self.inner.reliability(t)

        def conditional(self, v):
            return self.inner.conditional(v)

        def advance(self, v, x):
            return self.inner.advance(v, x)

    runs = []
    for law in (TessarBlockModel(beta=1.8, eta=120.0, q=0.6), OwnTessar()):
        runs.append(ox.simulate_ram(Block("T", law), 600.0, 100, seed=5, id_of=lambda n: 1,
                                    repair={1: {"kind": "exp", "mttr": 8.0}}, pm={1: 200.0}))
    assert runs[0].avail_reps.tolist() == runs[1].avail_reps.tolist()
    assert runs[0].fail_reps.tolist() == runs[1].fail_reps.tolist()
    assert runs[0].fail_reps.sum() > 100


def test_repair_spec_must_be_a_mapping():
    with pytest.raises(TypeError):
        ox.simulate_ram(Block("A", expo(0.01)), 10.0, 100, id_of=lambda n: 1, repair={1: "exp"})


def test_the_loop_runs_without_the_gil():
    # This thread runs 10,000 rounds of Python while a simulation runs on
    # another thread: with the GIL held through the simulation it could run
    # none. Simulations twice as long each time, until one outlasts them
    # (a fast machine ends a short one before this thread starts).
    import threading
    sims = 1000
    for _ in attempts("a simulation that outlasts 10,000 rounds of Python in another thread"):
        done = threading.Event()

        def work():
            ox.simulate_ram(Block("A", expo(0.05)), 2000.0, sims, id_of=lambda n: 1,
                            repair={1: {"kind": "exp", "mttr": 1.0}})
            done.set()

        worker = threading.Thread(target=work)
        worker.start()
        time.sleep(0.02)
        spins = 0
        while not done.is_set() and spins <= 10000:
            spins += 1
        worker.join()
        if spins > 10000:
            break
        sims *= 2
