"""The Markov solver layer: chains solved against a generator and expm built
here, and the wear-out machine's two methods against closed forms and an
independent ODE solution."""
import math

import numpy as np
import pytest
from scipy.integrate import solve_ivp
from scipy.linalg import expm, null_space

from quorvel.core import markov
from quorvel.text import tx


def test_constants_and_records():
    assert markov.JUMP_BUDGET == 1_000_000
    w = markov.WearoutResult(1, 2, 3, 4, 5, 6, 7, 8, [], [], None, None, None, "", "")
    assert w.warnings == [] and w.warnings is not markov.WearoutResult(*([0] * 15)).warnings
    w.m2_chain = "x"  # the page changes the record in place
    assert w.m2_chain == "x"


def test_solve_chain_matches_generator_and_expm():
    states = ["A", "B", "C"]
    trans = [("A", "B", 0.01), ("B", "C", 0.02), ("C", "A", 0.5), ("B", "A", 0.1), ("A", "B", 0.005)]
    res = markov.solve_chain(states, trans, ["A", "B"], 300.0, 8760.0, source_desc="here")
    q = np.zeros((3, 3))
    for s, d, r in trans:
        q[states.index(s), states.index(d)] += r
    np.fill_diagonal(q, -q.sum(axis=1))
    pi = null_space(q.T)[:, 0]
    pi = pi / pi.sum()
    assert [res.pi[s] for s in states] == pytest.approx(pi, abs=1e-13)
    assert res.a_inf == pytest.approx(pi[0] + pi[1], abs=1e-13)
    p = expm(q * 300.0)[0]
    assert res.a_mission == pytest.approx(p[0] + p[1], abs=1e-13)
    assert (res.states, res.up_states, res.mission, res.hours_yr, res.source_desc) == (
        states, ["A", "B"], 300.0, 8760.0, "here")


@pytest.mark.parametrize("states,trans,up,mission,key", [
    ([], [], [], 10.0, "core.markov.no_states"),
    (["A", "A"], [], ["A"], 10.0, "core.markov.state_repeated"),
    (["A", "B"], [("A", "C", 1.0)], ["A"], 10.0, "core.markov.state_unknown"),
    (["A", "B"], [("A", "B", 1.0)], ["Z"], 10.0, "core.markov.state_unknown"),
    (["A", "B"], [("A", "B", -1.0)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", math.nan)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", math.inf)], ["A"], 10.0, "core.markov.rate_must_be"),
    (["A", "B"], [("A", "B", 1.0)], ["A"], 0.0, "core.markov.mission_must_be"),
    (["A", "B"], [("A", "B", 1.0)], ["A"], math.nan, "core.markov.mission_must_be"),
])
def test_solve_chain_refusals(states, trans, up, mission, key):
    with pytest.raises(ValueError) as e:
        markov.solve_chain(states, trans, up, mission, 8760.0)
    head = tx(key).split("{")[0]
    assert str(e.value).startswith(head)


def test_wearout_beta_one_is_the_two_state_machine():
    eta, mttr, mission = 500.0, 20.0, 3000.0
    res = markov.solve_wearout(1.0, eta, mttr, mission, lam_desc="L", mu_desc="M")
    lam, mu = 1.0 / eta, 1.0 / mttr
    t = np.array(res.m1_grid_t)
    closed = mu / (lam + mu) + lam / (lam + mu) * np.exp(-(lam + mu) * t)
    assert len(t) == 241 and t[0] == 0.0 and t[-1] == mission
    assert np.max(np.abs(np.array(res.m1_grid_a) - closed)) < 1e-8
    assert res.m1_a_mission == res.m1_grid_a[-1]
    assert res.mttf == pytest.approx(eta, rel=1e-15)
    # no stage chain for a failure rate that does not grow
    assert res.m2_chain is None and res.m2_a_mission is None and res.m2_a_inf is None
    assert res.warnings == [tx("core.markov.no_stage_chain")]
    assert (res.lam_desc, res.mu_desc) == ("L", "M")


def test_wearout_method1_against_an_independent_ode():
    beta, eta, mttr, mission = 2.5, 1000.0, 50.0, 4000.0
    res = markov.solve_wearout(beta, eta, mttr, mission)

    def rhs(t, a):
        lam = beta / eta * (max(t, 1e-12) / eta) ** (beta - 1)
        return [(1 - a[0]) / mttr - lam * a[0]]

    ref = solve_ivp(rhs, (0, mission), [1.0], method="DOP853", t_eval=res.m1_grid_t, rtol=1e-12, atol=1e-14)
    assert np.max(np.abs(np.array(res.m1_grid_a) - ref.y[0])) < 1e-8


def test_wearout_stage_chain_method2():
    beta, eta, mttr = 2.5, 1000.0, 50.0
    res = markov.solve_wearout(beta, eta, mttr, 4000.0, hours_yr=8000.0)
    g1, g2 = math.gamma(1 + 1 / beta), math.gamma(1 + 2 / beta)
    k = round(1 / (g2 / g1**2 - 1))
    assert res.k == k == 5 and res.mttf == pytest.approx(eta * g1, rel=1e-15)
    chain = res.m2_chain
    assert len(chain.states) == k + 1 and chain.up_states == chain.states[:k]
    # an Erlang-k up time of mean mttf then a repair of mean mttr
    assert res.m2_a_inf == chain.a_inf == pytest.approx(res.mttf / (res.mttf + mttr), rel=1e-12)
    assert res.m2_a_mission == chain.a_mission and chain.hours_yr == 8000.0
    assert res.warnings == []
    assert markov.solve_wearout(beta, eta, mttr, 4000.0, k=1).m2_chain.states == ["U1", "F"]


@pytest.mark.parametrize("args,key", [
    ((0.0, 1000.0, 50.0, 100.0), "core.markov.weibull_shape_must_be"),
    ((math.nan, 1000.0, 50.0, 100.0), "core.markov.weibull_shape_must_be"),
    ((2.0, -1.0, 50.0, 100.0), "core.markov.weibull_scale_must_be"),
    ((2.0, math.inf, 50.0, 100.0), "core.markov.weibull_scale_must_be"),
    ((2.0, 1000.0, 0.0, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, -5.0, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, math.nan, 100.0), "core.markov.mttr_must_be"),
    ((2.0, 1000.0, 50.0, 0.0), "core.markov.mission_must_be"),
])
def test_wearout_refusals(args, key):
    with pytest.raises(ValueError, match="^" + tx(key).split("{")[0].replace("(", r"\(")):
        markov.solve_wearout(*args)


@pytest.mark.parametrize("k", [0, 101, 2.5])
def test_wearout_refuses_stage_counts(k):
    with pytest.raises(ValueError):
        markov.solve_wearout(2.0, 1000.0, 50.0, 100.0, k=k)
