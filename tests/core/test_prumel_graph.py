"""Graph reduction: drawn diagrams folded into block trees, checked against the
worked bridge figures, hand-built trees and a brute-force structure function."""
import itertools
import re

import pytest

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Parallel, Pivot, Series, _Certain
from quorvel.text import tx


def blk(name, r):
    return Block(name, _Certain(r, "c"))


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def path_reliability(nodes, edges, start, end):
    """Exact reliability by enumerating every up/down state of the nodes."""
    ids = list(nodes)
    rs = [nodes[i].reliability(1.0) for i in ids]
    total = 0.0
    for state in itertools.product([0, 1], repeat=len(ids)):
        up = {i for i, s in zip(ids, state) if s} | {start, end}
        seen, stack = {start}, [start]
        while stack:
            x = stack.pop()
            for a, b in edges:
                if a == x and b in up and b not in seen:
                    seen.add(b)
                    stack.append(b)
        if end in seen:
            w = 1.0
            for r, s in zip(rs, state):
                w *= r if s else 1.0 - r
            total += w
    return total


BRIDGE_EDGES = [("s", 1), ("s", 2), (1, 3), (2, 4), (1, 5), (5, 4), (3, "e"), (4, "e")]


def test_bridge_structure_and_figure():
    nodes = {i: blk(str(i), 0.9) for i in range(1, 6)}
    root = p.reduce_graph(nodes, BRIDGE_EDGES, "s", "e")
    assert isinstance(root, Pivot) and root.name == "bridge@1" and root.pivot is nodes[1]
    up = root.upper
    assert isinstance(up, Parallel) and up.children[1] is nodes[3]
    ser = up.children[0]
    assert isinstance(ser, Series) and ser.children[1] is nodes[4]
    assert [c for c in ser.children[0].children] == [nodes[2], nodes[5]]
    assert isinstance(root.lower, Series) and root.lower.children == [nodes[2], nodes[4]]
    # the worked example's figure
    assert root.reliability(1.0) == pytest.approx(0.97119, abs=1e-12)
    # the caller's map, list and nodes are untouched
    assert list(nodes) == [1, 2, 3, 4, 5] and len(BRIDGE_EDGES) == 8


def test_bridge_with_parallel_arm_and_shorted_upper():
    nodes = {
        "A1": blk("A1", 0.9), "A2": blk("A2", 0.8), 2: blk("2", 0.7),
        3: blk("3", 0.6), 4: blk("4", 0.85), 5: blk("5", 0.75),
    }
    edges = [("s", "A1"), ("s", "A2"), ("A1", 3), ("A2", 3), ("A1", 5), ("A2", 5),
             ("s", 2), (2, 4), (5, 4), (3, "e"), (4, "e")]
    root = p.reduce_graph(nodes, edges, "s", "e")
    assert root.name == "bridge@parallel"
    assert root.pivot.children == [nodes["A1"], nodes["A2"]]
    # the worked example's figure, and the enumeration
    assert root.reliability(1.0) == pytest.approx(0.908110, abs=5e-7)
    assert root.reliability(1.0) == pytest.approx(path_reliability(nodes, edges, "s", "e"), abs=1e-14)

    nodes = {"A": blk("A", 0.9), "B": blk("B", 0.8), "P": blk("P", 0.7)}
    edges = [("s", "A"), ("A", "B"), ("B", "e"), ("s", "P"), ("A", "P"), ("P", "B"), ("P", "e")]
    root = p.reduce_graph(nodes, edges, "s", "e")
    assert root.pivot is nodes["P"]
    assert isinstance(root.upper, _Certain) and root.upper.r == 1.0
    assert root.upper.name == tx("core.prumel.direct_connection")
    assert root.reliability(1.0) == pytest.approx(0.916, abs=1e-12)


def test_reduced_tree_evaluates_like_the_hand_built_tree():
    from quorvel.estimate.durnop import Durnop

    def law(eta):
        return Durnop(kind="weibull", params={"beta": 1.5, "eta": eta}, shape=1.5)

    a, b, c, d = (Block(n, law(e)) for n, e in zip("ABCD", (900.0, 1200.0, 700.0, 1500.0)))
    # start -> A -> (B | C) -> D -> end
    nodes = {"A": a, "B": b, "C": c, "D": d}
    edges = [("s", "A"), ("A", "B"), ("A", "C"), ("B", "D"), ("C", "D"), ("D", "e")]
    root = p.reduce_graph(nodes, edges, "s", "e")
    hand = Series([a, Parallel([b, c]), d])
    got, want = p.evaluate(root, 300.0), p.evaluate(hand, 300.0)
    assert (got.r_mission, got.mtbf, got.b10, got.median) == (want.r_mission, want.mtbf, want.b10, want.median)


def test_chains_and_parallels_fold_flat():
    a, b, c = blk("A", 0.9), blk("B", 0.8), blk("C", 0.7)
    edges = [("s", "A"), ("A", "B"), ("B", "C"), ("C", "e")]
    for order in (["A", "B", "C"], ["C", "B", "A"]):
        nodes = {k: {"A": a, "B": b, "C": c}[k] for k in order}
        root = p.reduce_graph(nodes, edges, "s", "e")
        assert isinstance(root, Series) and root.name == "series" and root.children == [a, b, c]
    nodes = {"C": c, "A": a, "B": b}
    root = p.reduce_graph(nodes, [("s", k) for k in nodes] + [(k, "e") for k in nodes], "s", "e")
    assert isinstance(root, Parallel) and root.children == [c, a, b]
    # a caller's own group is flattened into a merge of its kind
    own = Series([a, b], name="mine")
    root = p.reduce_graph({"G": own, "C": c}, [("s", "G"), ("G", "C"), ("C", "e")], "s", "e")
    assert root.children == [a, b, c] and root.name == "series"
    # a single node is returned itself
    assert p.reduce_graph({"A": a}, [("s", "A"), ("A", "e")], "s", "e") is a


def test_terminal_answers():
    one = p.reduce_graph({}, [("s", "e")], "s", "e")
    assert isinstance(one, _Certain) and one.r == 1.0 and one.name == tx("core.prumel.direct_connection")
    zero = p.reduce_graph({}, [], "s", "e")
    assert zero.r == 0.0 and zero.name == tx("core.prumel.no_path_system_fails")
    a = blk("A", 0.5)
    assert p.reduce_graph({"A": a}, [("s", "A"), ("A", "e"), ("s", "e")], "s", "e").r == 1.0
    # B feeds A, which start also reaches directly: only A matters
    b = blk("B", 0.5)
    root = p.reduce_graph({"A": a, "B": b}, [("s", "A"), ("A", "e"), ("B", "A"), ("s", "B")], "s", "e")
    assert root.reliability(1.0) == 0.5


def test_refusals_in_order():
    a = blk("A", 0.9)
    with refused("core.prumel.connector_references_a_missing"):
        p.reduce_graph({"A": a}, [("s", "A"), ("A", "e"), ("A", "ghost")], "s", "e")
    # the missing id is found even when a node lacks connectors
    with refused("core.prumel.connector_references_a_missing"):
        p.reduce_graph({"A": a, "B": blk("B", 0.5)}, [("s", "A"), ("A", "nowhere")], "s", "e")
    with refused("core.prumel.block_is_not_on", "B"):
        p.reduce_graph({"A": a, "B": blk("B", 0.5)}, [("s", "A"), ("A", "e"), ("B", "e")], "s", "e")
    # a connector that is no pair: the unpacking's error types, naming it
    with pytest.raises(ValueError, match=r"^edges\[0\] must be a pair \(from id, to id\); it holds 1 items$"):
        p.reduce_graph({"A": a}, [("s",)], "s", "e")
    with pytest.raises(ValueError, match=r"^edges\[0\] must be a pair \(from id, to id\); it holds more than two items$"):
        p.reduce_graph({"A": a}, [("s", "A", "e")], "s", "e")
    with pytest.raises(TypeError, match=r"^edges\[0\] must be a pair \(from id, to id\), not int$"):
        p.reduce_graph({"A": a}, [3], "s", "e")


@pytest.mark.parametrize(
    "edges",
    [
        [("s", "A"), ("A", "B"), ("B", "A"), ("B", "e")],  # a loop between two blocks
        [("s", "A"), ("A", "A"), ("A", "e")],  # a connector onto itself
        [("s", "A"), ("A", "e"), ("e", "s")],  # back from the end terminal
    ],
)
def test_cycles_refused(edges):
    nodes = {"A": blk("A", 0.9), "B": blk("B", 0.8)} if any("B" in e for e in edges) else {"A": blk("A", 0.9)}
    with refused("core.prumel.diagram_has_a_cycle"):
        p.reduce_graph(nodes, edges, "s", "e")


def test_size_cap_and_depth_guard():
    many = {i: blk(str(i), 0.9) for i in range(251)}
    with refused("core.prumel.diagram_too_large", 250, 2500):
        p.reduce_graph(many, [], "s", "e")
    with refused("core.prumel.diagram_too_large", 250, 2500):
        p.reduce_graph({}, [("s", "e")] * 2501, "s", "e")
    # a ladder of crossed rungs needs a pivot step per rung: 14 rungs nest
    # more than twelve steps
    n = 14
    nodes, edges = {}, []
    for i in range(n):
        for side in "LR":
            nodes[f"{side}{i}"] = blk(f"{side}{i}", 0.9)
        prev = ("s", "s") if i == 0 else (f"L{i-1}", f"R{i-1}")
        edges += [(prev[0], f"L{i}"), (prev[1], f"R{i}"), (prev[0], f"R{i}"), (f"L{i}", f"R{i}")]
    edges += [(f"L{n-1}", "e"), (f"R{n-1}", "e")]
    with refused("core.prumel.diagram_too_deeply_crosslinked"):
        p.reduce_graph(nodes, edges, "s", "e")


def test_random_dags_match_enumeration():
    import random

    rnd = random.Random(7)
    for _ in range(25):
        k = rnd.randint(2, 7)
        nodes = {i: blk(str(i), rnd.uniform(0.5, 0.99)) for i in range(k)}
        edges = []
        for i in range(k):
            edges.append(("s", i) if i == 0 or rnd.random() < 0.3 else (rnd.randrange(i), i))
            edges.append((i, "e") if i == k - 1 or rnd.random() < 0.3 else (i, rnd.randrange(i + 1, k)))
        for _ in range(rnd.randint(0, 3)):
            a, b = sorted(rnd.sample(range(k), 2))
            edges.append((a, b))
        root = p.reduce_graph(nodes, edges, "s", "e")
        assert root.reliability(1.0) == pytest.approx(path_reliability(nodes, edges, "s", "e"), abs=1e-12)
