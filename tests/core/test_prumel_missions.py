"""One mission check for every diagram entry point: a mission (or the time of
a card) that is not a finite number > 0 is refused as evaluate refuses it,
before the tree is looked at, by the block diagram cards and the simulations
alike. The Monte Carlo check once answered (0.0, 1.4e-7) at an infinite
mission where evaluate refused it, the band and the check answered 1.0 at
negative times, and the tornado took any mission."""
import re

import numpy as np
import pytest

import quorvel.core.oxbrin as ox
import quorvel.core.prumel as p
from quorvel.core.gavrosk import optimize_redundancy
from quorvel.core.prumel import Block, Parallel, Series, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

NAN, INF = float("nan"), float("inf")


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def ids(root):
    table = {}

    def walk(node):
        table.setdefault(id(node), len(table) + 1)
        for kid in [] if isinstance(node, Block) else getattr(node, "children", []):
            walk(kid)

    walk(root)
    return lambda node: table[id(node)]


def line():
    return Series([Block("a", expo(1 / 600)), Block("b", expo(1e-4))])


# (call with the tree and a mission, the key of the entry point's refusal)
ENTRY_POINTS = {
    "evaluate": (lambda root, m: p.evaluate(root, m), "core.prumel.mission_time_must_be"),
    "importance": (lambda root, m: p.importance(root, m), "core.prumel.mission_time_must_be"),
    "mc_check": (lambda root, m: p.mc_check(root, m, sims=200), "core.prumel.mission_time_must_be"),
    "system_band": (lambda root, m: p.system_band(root, m), "core.prumel.mission_time_must_be"),
    "tornado": (lambda root, m: p.tornado(root, m, 1000.0), "core.prumel.mission_time_must_be"),
    "t_at_reliability": (lambda root, m: p.t_at_reliability(root, 0.5, m), "core.prumel.hi_start_out_of_range"),
    "simulate_ram_fast": (lambda root, m: ox.simulate_ram_fast(root, m, 200, id_of=ids(root)),
                          "core.oxbrin.mission_time_must_be"),
    "simulate_ram": (lambda root, m: ox.simulate_ram(root, m, 200, id_of=ids(root)),
                     "core.oxbrin.mission_time_must_be"),
    "optimize_redundancy": (lambda root, m: optimize_redundancy(
        root, m, "budget", budget=10.0, variables=[(root.children[-1], "b", 2, 1.0)]),
        "core.gavrosk.mission_time_must_be"),
}

BAD = [NAN, INF, -INF, 0.0, -0.0, -1.0, np.float64(NAN), np.float64(INF), np.float32(-5.0)]


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("mission", BAD, ids=repr)
def test_every_entry_point_refuses_the_missions_evaluate_refuses(entry, mission):
    call, key = ENTRY_POINTS[entry]
    root = line()
    models = [b.model for b in root.children]
    with pytest.raises(ValueError, match="^" + re.escape(tx(key)) + "$"):
        call(root, mission)
    assert [b.model for b in root.children] == models
    # the same tree at a good mission answers
    call(root, 500.0)


@pytest.mark.parametrize("entry", [e for e in ENTRY_POINTS if e != "t_at_reliability"])
def test_the_mission_is_refused_before_the_tree_is_looked_at(entry):
    # a block without a model would be refused by name once the tree is read
    call, key = ENTRY_POINTS[entry]
    root = Series([Block("a", expo(1 / 600)), Block("b", None)])
    with pytest.raises(ValueError, match="^" + re.escape(tx(key)) + "$"):
        call(root, INF)


def test_a_nan_age_is_refused_by_every_node_and_law():
    # a constant terminal answered 1.0 at a NaN age, a group of them too
    sure = _Certain(1.0, "sure")
    for node in (sure, Series([sure]), Parallel([Block("a", expo(1e-3))]), Block("a", expo(1e-3)),
                 p.block_law(Durnop(kind="sev", params={"mu": 100.0, "sigma": 40.0}, shape=1.0))):
        with pytest.raises(ValueError, match="^" + re.escape(tx("core.prumel.age_not_a_number").format(NAN)) + "$"):
            node.reliability(np.float64(NAN))
    law = p.block_law(Durnop(kind="logistic", params={"mu": 100.0, "s": 40.0}, shape=1.0))
    for method in (law.cdf, law.pdf):
        with pytest.raises(ValueError, match="age t must be a number"):
            method(NAN)


def test_ages_at_and_beyond_the_ends_keep_their_answers():
    # no life has failed at or below age 0; none survives an infinite age
    block = Block("a", expo(1e-3))
    assert [block.reliability(t) for t in (-1.0, 0.0, -INF, INF)] == [1.0, 1.0, 1.0, 0.0]
    assert _Certain(0.0, "never").reliability(-5.0) == 0.0
