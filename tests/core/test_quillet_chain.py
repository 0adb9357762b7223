"""The Erlang-stage chain against a generator and matrix exponential built
here, its gates, and the refusal of labels that are not distinct."""
import math

import numpy as np
import pytest
from scipy.linalg import expm, null_space

from quorvel.core import quillet as q
from quorvel.text import TEXTS, tx


def generator(k, nu, mu, j=1, sigma=None, rho=None):
    n = k + 1 + (sigma is not None)
    Q = np.zeros((n, n))
    for i in range(k - 1):
        Q[i, i + 1] = nu
    Q[k - 1, k] = nu
    Q[k, j - 1] = mu
    if sigma is not None:
        Q[k - 1, k + 1] = sigma
        Q[k + 1, 0] = rho
    np.fill_diagonal(Q, -Q.sum(axis=1))
    return Q


@pytest.mark.parametrize("k,j,sigma,rho", [(4, 1, None, None), (4, 3, None, None), (5, 5, 0.002, 0.1),
                                           (1, 1, 0.01, 0.2)])
def test_chain_against_generator_and_expm(k, j, sigma, rho):
    mttf, mu, mission, hy = 900.0, 1 / 40.0, 3000.0, 8000.0
    c = q.stage_chain(k, mttf, mu, mission, hy, j=j, sigma=sigma, rho=rho)
    nu = k / mttf
    Q = generator(k, nu, mu, j, sigma, rho)
    pi = null_space(Q.T)[:, 0]
    pi /= pi.sum()
    labels = [tx("core.quillet.stage_n").format(i) for i in range(1, k + 1)] + [tx("core.quillet.down_repair")]
    if sigma is not None:
        labels.append("PM")
    assert c.states == labels and c.k == k and c.j == j and c.nu == nu
    assert (c.sigma, c.rho) == (sigma, rho)
    assert [c.pi[s] for s in labels] == pytest.approx(pi, abs=1e-12)
    assert type(c.pi) is dict and c.pi is not c.chain.pi
    assert c.a_inf == pytest.approx(pi[:k].sum(), abs=1e-12)
    assert c.fail_yr == pytest.approx(pi[k - 1] * nu * hy, rel=1e-10)
    assert c.pm_yr == (pytest.approx(pi[k - 1] * sigma * hy, rel=1e-10) if sigma else 0.0)
    assert c.grid_t == list(np.linspace(0.0, mission, 241))
    ref = np.array([expm(Q * t)[0] for t in c.grid_t])
    assert np.max(np.abs(np.array(c.grid_p) - ref)) < 1e-12
    assert np.array(c.grid_a) == pytest.approx(ref[:, :k].sum(axis=1), abs=1e-12)
    # the machine starts new in U1
    assert c.grid_a[0] == 1.0 and c.grid_p[0] == [1.0] + [0.0] * (len(labels) - 1)
    assert c.chain.a_mission == pytest.approx(ref[-1, :k].sum(), abs=1e-12)
    assert c.chain.source_desc == tx("core.quillet.erlang_stage_model")


def test_one_stage_tends_to_the_two_state_availability():
    c = q.stage_chain(1, 500.0, 1 / 25.0, 20000.0, 8760.0)
    assert c.states[0] == "U1" and len(c.states) == 2
    assert c.a_inf == pytest.approx(500.0 / 525.0, rel=1e-12)
    assert c.grid_a[-1] == pytest.approx(500.0 / 525.0, rel=1e-12)
    # armed with one stage (U1 -> F and U1 -> PM): the (1, 1, 0.01, 0.2) case above


def test_caller_grid_is_kept_in_order():
    c = q.stage_chain(3, 1000.0, 0.05, 4000.0, 8760.0, grid_t=[300.0, 0.0, 50.0])
    assert c.grid_t == [300.0, 0.0, 50.0] and len(c.grid_a) == len(c.grid_p) == 3
    assert c.grid_a[1] == 1.0


@pytest.mark.parametrize("kw,key,fields", [
    (dict(k=0), "core.quillet.stages_k_must_be", (100,)),
    (dict(k=101), "core.quillet.stages_k_must_be", (100,)),
    (dict(k=2**80), "core.quillet.stages_k_must_be", (100,)),
    (dict(k=3, j=0), "core.quillet.repair_destination_must_be", (3,)),
    (dict(k=3, j=4), "core.quillet.repair_destination_must_be", (3,)),
    (dict(k=3, sigma=0.1), "core.quillet.detection_and_pm_rates", None),
    (dict(k=3, rho=0.1), "core.quillet.detection_and_pm_rates", None),
    (dict(k=3, sigma=0.0, rho=0.1), "core.quillet.detection_and_pm_rates", None),
    (dict(k=3, sigma=0.1, rho=-1.0), "core.quillet.detection_and_pm_rates", None),
    (dict(k=3, sigma=math.nan, rho=1.0), "core.quillet.detection_and_pm_rates", None),
])
def test_gates(kw, key, fields):
    args = dict(mttf=1000.0, mu=0.02, mission=100.0, hours_yr=8760.0) | kw
    with pytest.raises(ValueError) as e:
        q.stage_chain(**args)
    assert str(e.value) == (tx(key) if fields is None else tx(key).format(*fields))


def test_edges_of_the_ranges_are_accepted():
    assert len(q.stage_chain(100, 1000.0, 0.02, 100.0, 8760.0, grid_t=[0.0, 50.0]).states) == 101
    assert q.stage_chain(4, 1000.0, 0.02, 100.0, 8760.0, j=4, grid_t=[10.0]).j == 4
    no_pm = q.stage_chain(2, 1000.0, 0.02, 100.0, 8760.0, grid_t=[10.0])
    assert no_pm.sigma is None and no_pm.rho is None and no_pm.pm_yr == 0.0


def test_error_types_of_the_arithmetic_and_the_solver():
    # the division k / mttf keeps its error type, in the engine's words
    with pytest.raises(ZeroDivisionError) as e:
        q.stage_chain(3, 0.0, 0.02, 100.0, 8760.0)
    assert str(e.value) == tx("core.quillet.mean_up_time_must_be").format(0.0)
    with pytest.raises(ValueError, match=tx("core.markov.mission_must_be")):
        q.stage_chain(3, 1000.0, 0.02, -1.0, 8760.0)


def test_labels_that_are_not_distinct_are_refused(monkeypatch):
    # a translation that drops the stage number would merge every stage
    monkeypatch.setitem(TEXTS["en"], "core.quillet.stage_n", "Up")
    with pytest.raises(ValueError) as e:
        q.stage_chain(3, 1000.0, 0.02, 100.0, 8760.0)
    assert str(e.value) == tx("core.quillet.stage_labels_not_distinct").format("Up")
    # one stage only, but the down label equal to it
    monkeypatch.setitem(TEXTS["en"], "core.quillet.down_repair", "Up")
    with pytest.raises(ValueError, match="Up"):
        q.stage_chain(1, 1000.0, 0.02, 100.0, 8760.0)
    # the maintenance state's literal label
    monkeypatch.setitem(TEXTS["en"], "core.quillet.stage_n", "PM")
    monkeypatch.setitem(TEXTS["en"], "core.quillet.down_repair", "F")
    with pytest.raises(ValueError, match="PM"):
        q.stage_chain(1, 1000.0, 0.02, 100.0, 8760.0, sigma=0.1, rho=0.1)


@pytest.mark.parametrize("mttf,key,fields", [
    # the solver named the derived stage rate k / mttf (-0.6) once
    (-5.0, "core.quillet.mean_up_time_must_be", (-5.0,)),
    (math.nan, "core.quillet.mean_up_time_must_be", (math.nan,)),
    (5e-324, "core.quillet.stage_rate_out_of_range", (3, 5e-324)),
])
def test_mean_up_time_is_named_as_given(mttf, key, fields):
    with pytest.raises(ValueError) as e:
        q.stage_chain(3, mttf, 0.1, 1000.0, 8760.0)
    assert str(e.value) == tx(key).format(*fields)


def test_partial_restoration_leaves_the_first_stages_behind():
    # with j = 3 the stages U1 and U2 are passed once, at the start: the
    # steady state is the chain's on U3, U4 and F, exactly 0 on U1 and U2
    c = q.stage_chain(4, 900.0, 1 / 40.0, 3000.0, 8760.0, j=3, grid_t=[0.0])
    assert c.pi["U1"] == 0.0 and c.pi["U2"] == 0.0
    # an Erlang-2 up time of mean 450 h, then a repair of mean 40 h
    assert c.a_inf == pytest.approx(450.0 / 490.0, rel=1e-13)


@pytest.mark.parametrize("mtbf,mean,mission", [
    (1e3, 1.0 / 60.0, 1.0), (1e5, 1.0, 8760.0), (1e7, 24.0, 175200.0), (1e9, 1.0 / 60.0, 8760.0),
    (1e9, 72.0, 1.0),
])
def test_one_stage_keeps_small_unavailabilities(mtbf, mean, mission):
    # k = 1 is the two-state machine: the down probability on the grid is
    # lam/(lam + mu) (1 - exp(-(lam + mu) t)) to its relative digits (a Pade
    # exponential once left it its absolute rounding, 3e-6 of 1.4e-11), and
    # the availability beside it to a few units of a number near 1
    c = q.stage_chain(1, mtbf, 1.0 / mean, mission, 8760.0)
    lam, mu = 1.0 / mtbf, 1.0 / mean
    t = np.array(c.grid_t)
    closed = lam / (lam + mu) * -np.expm1(-(lam + mu) * t)
    down = np.array([p[1] for p in c.grid_p])
    assert down == pytest.approx(closed, rel=1e-12, abs=0.0)
    assert 1.0 - np.array(c.grid_a) == pytest.approx(closed, rel=1e-9, abs=2.0**-50)


@pytest.mark.parametrize("k,mttf,mu,mission,j,sigma,rho", [
    # rare stages early in a mission: F of 1.7e-22 read -2.7e-22, PM of
    # 9.7e-18 read -2.0e-18, and thousands of entries below 1e-16 were
    # negative or off by orders of magnitude
    (4, 1.3e7, 21.8, 2182.0, 2, None, None),
    (6, 4.4e6, 1.0 / 56.0, 4895.0, 3, 1e-6, 0.1),
    (5, 26355.0, 0.0733, 88.8, 1, 2e-3, 0.5),
    (6, 88188.0, 21.4, 0.115, 2, None, None),
    (12, 1e9, 60.0, 8760.0, 1, None, None),
    (3, 1e4, 1.0 / 72.0, 1.0 / 3600.0, 1, 1e-8, 1.0),
])
def test_transient_state_probabilities_keep_their_digits(k, mttf, mu, mission, j, sigma, rho):
    # every state's probability on the grid against expm at 40 digits (mpmath)
    import mpmath as mp

    c = q.stage_chain(k, mttf, mu, mission, 8760.0, j=j, sigma=sigma, rho=rho, grid_t=[mission / 16, mission / 4,
                                                                                        mission])
    Q = generator(k, k / mttf, mu, j, sigma, rho)
    mp.mp.dps = 40
    for t, row in zip(c.grid_t, c.grid_p):
        ref = mp.expm(mp.matrix(Q.tolist()) * t)
        exact = [float(ref[0, i]) for i in range(len(row))]
        assert min(row) >= 0.0
        assert row == pytest.approx(exact, rel=1e-12, abs=0.0)


@pytest.mark.parametrize("k,mttf,mu,mission,sigma,rho", [
    # the sum of the stages' rounded probabilities read 1.0000000000000002
    # at 29 to 44 of the 241 grid times (at 14,000 of 72,300 in a sweep)
    (5, 1e3, 1.0 / 72.0, 1.0, None, None),
    (100, 1e4, 1.0, 1.0, None, None),
    (12, 38415.0, 3.59, 13.3, 1e-4, 0.2),
])
def test_availability_on_the_grid_stays_within_one(k, mttf, mu, mission, sigma, rho):
    c = q.stage_chain(k, mttf, mu, mission, 8760.0, sigma=sigma, rho=rho)
    assert all(0.0 <= a <= 1.0 for a in c.grid_a) and 0.0 <= c.a_inf <= 1.0
    # 1 - A is the down states' probability, to the rounding of a number near 1
    down = np.array([sum(p[k:]) for p in c.grid_p])
    assert 1.0 - np.array(c.grid_a) == pytest.approx(down, rel=1e-12, abs=2.0**-53)
