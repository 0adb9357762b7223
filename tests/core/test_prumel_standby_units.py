"""A unit of a cold-standby group is no independent two-state block: its life
starts when its group switches it in. A diagram that places one at a second
place (twice in its group, in two groups, or in its group and elsewhere) has
no answer that conditioning on up/down states could give, so every routine
that takes a diagram refuses it, naming the unit; a whole group may stand at
several places (test_prumel_shared.py checks those against enumeration)."""
import re

import pytest

import quorvel.core.oxbrin as ox
import quorvel.core.prumel as p
from quorvel.core.gavrosk import optimize_redundancy
from quorvel.core.prumel import Block, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

T = 500.0


def expo(rate=1 / 600):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def shapes():
    """(label, root, the refusal's key and fields); each root ends with a block v."""
    w1, w2, w3 = Block("w1", expo()), Block("w2", expo()), Block("w3", expo())
    v = Block("v", expo(1e-4))
    twice = ("core.prumel.standby_unit_twice_in_group", "w1", "SB")
    two = ("core.prumel.standby_unit_in_two_groups", "w1", "G1", "G2")
    elsewhere = ("core.prumel.standby_unit_placed_elsewhere", "w1", "SB")
    return [
        ("twice_in_group", Series([Standby([w1, w1], name="SB"), v]), twice),
        ("in_two_groups", Series([Standby([w1, w2], name="G1"), Standby([w1, w3], name="G2"), v]), two),
        ("also_in_series", Series([Standby([w1, w2], name="SB"), w1, v]), elsewhere),
        ("also_in_parallel", Series([Parallel([Standby([w1, w2], name="SB"), w1]), v]), elsewhere),
        ("as_a_pivot", Series([Pivot(w1, Standby([w1, w2], name="SB"), w3), v]), elsewhere),
        ("as_a_law", Series([Standby([w1, w2], name="SB"), Block("x", w1), v]), elsewhere),
    ]


def ids(root):
    """Stable ids in walk order of every node reached."""
    table = {}

    def walk(node):
        if id(node) not in table:
            table[id(node)] = len(table) + 1
        for kid in getattr(node, "children", []) if not isinstance(node, Block) else []:
            walk(kid)

    walk(root)
    return lambda node: table[id(node)]


ENTRY_POINTS = {
    "evaluate": lambda root: p.evaluate(root, T),
    "t_at_reliability": lambda root: p.t_at_reliability(root, 0.5),
    "reliability": lambda root: root.reliability(T),
    "inverse_life": lambda root: p._inverse_life(root, 0.5),
    "minimal_cut_sets": lambda root: p.minimal_cut_sets(root),
    "importance": lambda root: p.importance(root, T),
    "system_band": lambda root: p.system_band(root, T),
    "mc_check": lambda root: p.mc_check(root, T, sims=200),
    "tornado": lambda root: p.tornado(root, T, 1000.0),
    "simulate_ram_fast": lambda root: ox.simulate_ram_fast(root, T, 200, id_of=ids(root)),
    "simulate_ram": lambda root: ox.simulate_ram(root, T, 200, id_of=ids(root)),
    "optimize_redundancy": lambda root: optimize_redundancy(
        root, T, "budget", budget=10.0, variables=[(root.children[-1], "v", 2, 1.0)]),
}


@pytest.mark.parametrize("entry", ENTRY_POINTS)
@pytest.mark.parametrize("shape", range(len(shapes())), ids=[s[0] for s in shapes()])
def test_a_standby_unit_placed_twice_is_refused_everywhere_by_name(entry, shape):
    _, root, (key, *fields) = shapes()[shape]
    walked = []
    p._walk_blocks(root, walked)
    models = [b.model for b in walked]
    with pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$"):
        ENTRY_POINTS[entry](root)
    assert all(b.model is m for b, m in zip(walked, models))


def test_a_drawn_unit_of_a_drawn_group_is_refused_by_graph_reduction():
    w1, w2, v = Block("w1", expo()), Block("w2", expo()), Block("v", expo())
    sb = Standby([w1, w2], name="SB")
    with pytest.raises(ValueError, match="^" + re.escape(
            tx("core.prumel.standby_unit_placed_elsewhere").format("w1", "SB")) + "$"):
        p.reduce_graph({1: sb, 2: w1}, [("s", 1), (1, 2), (2, "e")], "s", "e")
    # the group itself drawn twice (in a bridge) is one unit
    tree = p.reduce_graph({1: sb, 2: v, 3: sb}, [("s", 1), (1, 2), (2, "e"), ("s", 3), (3, "e")], "s", "e")
    assert p.evaluate(tree, T).r_mission == pytest.approx(sb.reliability(T), rel=1e-14)  # (SB and v) or SB


def test_the_refusal_says_a_whole_group_may_be_shared():
    for key in ("core.prumel.standby_unit_twice_in_group", "core.prumel.standby_unit_in_two_groups",
                "core.prumel.standby_unit_placed_elsewhere"):
        assert "A whole standby group may be placed at several places, but a group's unit may not" in tx(key)


@pytest.mark.parametrize("unit", [Parallel([Block("w1", expo()), Block("w2", expo())]), _Certain(0.9, "c"),
                                  Series([Block("w1", expo())])], ids=["parallel", "constant", "series"])
def test_a_group_as_a_standby_unit_is_named_with_its_group(unit):
    root = Standby([unit, Block("w3", expo())], name="pumps")
    msg = (rf"^standby group 'pumps': its units must be blocks .*not quorvel\.core\.prumel\."
           rf"{type(unit).__name__} \(unit 1\)")
    for call in (lambda: p.evaluate(root, T), lambda: root.reliability(T), lambda: p.mc_check(root, T, sims=10),
                 lambda: ox.simulate_ram_fast(root, T, 100, id_of=ids(root))):
        with pytest.raises(TypeError, match=msg) as err:
            call()
        assert "root must be" not in str(err.value)


def test_standby_units_documents_the_refusal():
    doc = p.standby_units.__doc__
    assert "refuse" in doc and "a whole group may stand at several places" in doc
