"""Redundancy allocation: the design substitution, the exhaustive table priced
by the diagram's own algebra, the optimum and frontier in both modes, the
refusals, and the greedy walk with its identity rows."""
import itertools
import math

import mpmath
import numpy as np
import pytest
from scipy.stats import weibull_min

from quorvel.core import gavrosk
from quorvel.core.gavrosk import CAP, DesignRow, _lex_key, _substitute, optimize_redundancy
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

T = 700.0


def weibull(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def plant():
    """A series-parallel plant and its three variables (3 x 6 x 10 = 180 designs)."""
    a, b = Block("A", weibull(1.5, 900.0)), Block("B", weibull(2.0, 1100.0))
    c, d = Block("C", weibull(1.2, 2000.0)), Block("D", weibull(2.5, 1500.0))
    root = Series([Parallel([a, b]), c, d])
    variables = [(a, "A", 3, 40.0), (c, "C", 6, 25.0), (d, "D", 10, 15.0)]
    return root, variables


def closed_form(variables):
    """(vector, added cost, r) of every design by the plant's formula."""
    ra, rb, rc, rd = (weibull_min.sf(T, beta, scale=eta) for beta, eta in
                      ((1.5, 900.0), (2.0, 1100.0), (1.2, 2000.0), (2.5, 1500.0)))
    out = []
    for vec in itertools.product(*[range(1, n + 1) for _, _, n, _ in variables]):
        na, nc, nd = vec
        r = (1 - (1 - ra) ** na * (1 - rb)) * (1 - (1 - rc) ** nc) * (1 - (1 - rd) ** nd)
        cost = float(sum((k - 1) * c for (_, _, _, c), k in zip(variables, vec)))
        out.append((vec, cost, r))
    return out


def mapping_of(variables, vec):
    return {id(block): k for (block, _, _, _), k in zip(variables, vec)}


# ---- the substitution ----

def test_all_ones_shares_every_leaf_and_evaluates_as_the_base():
    root, variables = plant()
    for mapping in ({}, mapping_of(variables, (1, 1, 1))):
        cand = _substitute(root, mapping)
        assert cand is not root and type(cand) is Series and cand.name == root.name
        assert cand.children[0] is not root.children[0] and cand.children[0].name == "parallel"
        assert cand.children[0].children[0] is root.children[0].children[0]
        assert cand.children[1] is root.children[1] and cand.children[2] is root.children[2]
        assert cand.reliability(T) == root.reliability(T)


def test_single_block_and_its_copies():
    law = weibull(1.5, 900.0)
    band = lambda t: (0.1, 0.9)  # noqa: E731
    block = Block("Pump", law, "fit", r_band_fn=band)
    assert _substitute(block, {id(block): 1}) is block
    group = _substitute(block, {id(block): 3})
    assert type(group) is Parallel and group.name == "Pump \u00d73"
    assert [c.name for c in group.children] == ["Pump copy 1", "Pump copy 2", "Pump copy 3"]
    for copy in group.children:
        assert type(copy) is Block and copy is not block
        assert copy.model is law and copy.source == "fit" and copy.r_band_fn is band and copy.template == "Pump"
    assert block.name == "Pump" and block.template is None  # the base block is unchanged


def test_groups_pass_through_and_pivot_descends():
    law = weibull(2.0, 1000.0)
    inner = Block("X", law)
    kofn, standby, certain = KofN(1, [inner, Block("Y", law)]), Standby([inner, Block("Z", law)]), _Certain(0.9, "c")
    piv = Block("P", law)
    bridge = Pivot(pivot=piv, upper=Series([Block("U", law)]), lower=kofn, name="br")
    mapping = {id(inner): 4, id(piv): 2}
    for node in (kofn, standby, certain):
        assert _substitute(node, mapping) is node
    new = _substitute(bridge, mapping)
    assert type(new) is Pivot and new.name == "br" and new is not bridge
    assert type(new.pivot) is Parallel and new.pivot.name == "P \u00d72"
    assert type(new.upper) is Series and new.upper is not bridge.upper and new.lower is kofn
    assert bridge.pivot is piv  # the base pivot is unchanged


def test_a_block_reached_twice_gets_two_groups():
    b = Block("B", weibull(2.0, 1000.0))
    root = Series([b, Parallel([b, Block("C", weibull(1.0, 500.0))])])
    cand = _substitute(root, {id(b): 2})
    first, second = cand.children[0], cand.children[1].children[0]
    assert first is not second and first.name == second.name == "B \u00d72"
    assert [c.name for c in first.children] == [c.name for c in second.children] == ["B copy 1", "B copy 2"]


def test_lex_key():
    assert _lex_key([1, 2, 1]) == (1, 2, 1) and _lex_key((1, 2, 1)) < _lex_key((1, 3, 0))


# ---- the exhaustive table ----

def test_plant_of_180_designs_against_the_closed_form():
    root, variables = plant()
    res = optimize_redundancy(root, T, "budget", budget=200.0, variables=variables)
    ref = closed_form(variables)
    assert res.n_designs == 180 == len(res.table)
    assert [d.vector for d in res.table] == [v for v, _, _ in ref]
    assert [d.added_cost for d in res.table] == [c for _, c, _ in ref]
    np.testing.assert_allclose([d.r for d in res.table], [r for _, _, r in ref], rtol=0, atol=1e-12)
    # the contract: each row is its design's own tree evaluated at the mission
    for d in res.table:
        assert d.r == float(_substitute(root, mapping_of(variables, d.vector)).reliability(T))
    # the optimum of each mode by the rules, on the table
    feas = [d for d in res.table if d.added_cost <= 200.0]
    assert res.optimum is max(feas, key=lambda d: (d.r, -d.added_cost))
    tres = optimize_redundancy(root, T, "target", target=0.95, variables=variables)
    feas = [d for d in tres.table if d.r >= 0.95]
    assert tres.optimum == min(feas, key=lambda d: (d.added_cost, -d.r)) and tres.best_reachable is None
    # the frontier by sorting
    front, best_r = [], -1.0
    for d in sorted(res.table, key=lambda d: (d.added_cost, -d.r, _lex_key(d.vector))):
        if d.r > best_r:
            front.append(d)
            best_r = d.r
    assert res.frontier == front and all(any(f is d for d in res.table) for f in res.frontier)
    assert res.frontier[0] is res.table[0]
    # an unreachable target: the most reliable design
    ures = optimize_redundancy(root, T, "target", target=0.999999, variables=variables)
    assert ures.optimum is None and ures.best_reachable is ures.table[-1]
    assert (res.mode, res.mission, res.budget, res.target) == ("budget", T, 200.0, None)
    assert res.variables == [("A", 3, 40.0), ("C", 6, 25.0), ("D", 10, 15.0)]


def test_the_callers_tree_and_standby_caches():
    law = weibull(2.0, 1000.0)
    a, s1, s2 = Block("A", law), Block("S1", law), Block("S2", weibull(1.5, 1200.0))
    group = Standby([s1, s2])
    root = Series([a, group])
    res = optimize_redundancy(root, 500.0, "budget", budget=100.0, variables=[(a, "A", 4, 10.0)],
                              fixed_groups=("g",))
    assert root.children == [a, group] and group.children == [s1, s2]
    # the designs are priced at the mission, where the group integrates its
    # convolution without a table: the caller's group keeps none
    assert group._conv is None
    assert [d.r for d in res.table] == [float(_substitute(root, {id(a): k}).reliability(500.0)) for k in range(1, 5)]
    assert res.fixed_groups == ["g"]


class Fixed:
    """A life law of the caller's own, answering a constant."""

    def reliability(self, t):
        return 0.7


def test_every_node_kind_against_the_substituted_trees():
    # a pivot whose pivot is counted, a truncated sev law counted inside a
    # parallel and also standing in a k-of-n group, a caller's law, a standby
    # group on its Monte Carlo route, a constant terminal, and the root
    # itself counted in a second run
    pv, foreign = Block("P", weibull(2.0, 400.0)), Block("F", Fixed())
    sev = Block("V", Durnop(kind="sev", params={"mu": 500.0, "sigma": 100.0}, shape=100.0))
    group = Standby([Block(f"S{i}", weibull(1.2 + 0.1 * i, 300.0)) for i in range(4)])
    kofn = KofN(2, [Block("K1", weibull(1.0, 500.0)), sev, Block("K3", weibull(3.0, 400.0))])
    root = Series([Pivot(pivot=pv, upper=Parallel([sev, foreign]), lower=kofn), group, _Certain(0.99, "c")])
    variables = [(pv, "P", 3, 2.0), (sev, "V", 4, 1.0), (foreign, "F", 2, 3.0)]
    res = optimize_redundancy(root, 200.0, "target", target=0.5, variables=variables)
    for d in res.table:
        assert d.r == float(_substitute(root, mapping_of(variables, d.vector)).reliability(200.0))
    assert group._mc_lives is not None
    b = Block("B", weibull(1.5, 100.0))
    res = optimize_redundancy(b, 50.0, "budget", budget=10.0, variables=[(b, "B", 5, 1.0)])
    assert [d.r for d in res.table] == [float(_substitute(b, {id(b): k}).reliability(50.0)) for k in range(1, 6)]


def test_a_block_shared_by_two_trains_is_priced_as_one_unit():
    # one supply feeding two trains: with one copy it is one unit, the design
    # tree's own answer R_psu (1 - (1 - R_A)(1 - R_B)); with more, each place
    # gets its own group of copies, as the substitution builds it
    psu, a, b = Block("psu", weibull(1.0, 4000.0)), Block("A", weibull(1.5, 900.0)), Block("B", weibull(2.0, 1100.0))
    root = Parallel([Series([psu, a]), Series([psu, b])])
    variables = [(psu, "psu", 2, 10.0), (a, "A", 3, 4.0)]
    res = optimize_redundancy(root, T, "budget", budget=100.0, variables=variables)
    rp, ra, rb = (weibull_min.sf(T, beta, scale=eta) for beta, eta in ((1.0, 4000.0), (1.5, 900.0), (2.0, 1100.0)))
    for d in res.table:
        assert d.r == pytest.approx(float(_substitute(root, mapping_of(variables, d.vector)).reliability(T)), rel=1e-12)
        if d.vector[0] == 1:
            ra_n = 1 - (1 - ra) ** d.vector[1]
            assert d.r == pytest.approx(rp * (1 - (1 - ra_n) * (1 - rb)), rel=1e-12)


def test_no_variables():
    root, _ = plant()
    for kw in ({"variables": None}, {"variables": []}):
        res = optimize_redundancy(root, T, "budget", budget=1.0, **kw)
        assert res.n_designs == 1 and len(res.table) == 1
        row = res.table[0]
        assert (row.vector, row.added_cost, row.r) == ((), 0.0, root.reliability(T))
        assert res.frontier == [row] and res.optimum is row


def test_design_cap():
    b = Block("B", weibull(1.0, 100.0))
    res = optimize_redundancy(b, 10.0, "budget", budget=1e9, variables=[(b, "B", 100, 1.0), (b, "B again", 200, 2.0)])
    assert res.n_designs == CAP == len(res.table) == 20000
    with pytest.raises(ValueError) as err:
        optimize_redundancy(b, 10.0, "budget", budget=1.0, variables=[(b, "B", 20001, 1.0)])
    assert str(err.value) == tx("core.gavrosk.the_design_space_has").format(20001, 20000)
    with pytest.raises(ValueError) as err:
        optimize_redundancy(b, 10.0, "budget", budget=1.0, variables=[(b, "B", 10**20, 1.0), (b, "C", 3, 1.0)])
    assert str(err.value) == tx("core.gavrosk.the_design_space_has").format(3 * 10**20, 20000)


def test_exact_tie_keeps_the_earlier_design():
    law = weibull(2.0, 1000.0)
    a, b = Block("A", law), Block("B", law)
    root = Series([a, b])
    res = optimize_redundancy(root, 600.0, "budget", budget=10.0, variables=[(a, "A", 2, 10.0), (b, "B", 2, 10.0)])
    assert res.table[1].r == res.table[2].r and res.tie_fired
    assert res.optimum is res.table[1] and res.optimum.vector == (1, 2)


def test_variables_that_change_nothing_and_a_block_named_twice():
    law = weibull(2.0, 1000.0)
    x, y = Block("X", law), Block("Y", law)
    root = Series([KofN(1, [x, y]), Block("Z", law)])
    res = optimize_redundancy(root, 600.0, "budget", budget=100.0, variables=[(x, "X", 3, 1.0)])
    assert len({d.r for d in res.table}) == 1 and res.optimum.vector == (1,)
    z = Block("Z2", law)
    root = Series([z])
    res = optimize_redundancy(root, 600.0, "budget", budget=100.0, variables=[(z, "first", 3, 1.0),
                                                                              (z, "second", 2, 5.0)])
    for d in res.table:
        assert d.added_cost == (d.vector[0] - 1) * 1.0 + (d.vector[1] - 1) * 5.0
        # the later entry's count is the one the tree takes
        assert d.r == float(_substitute(root, {id(z): d.vector[1]}).reliability(600.0))


@pytest.mark.parametrize("costs,vec", [
    ((0.1, 0.2, 0.3), (2, 2, 2)),  # Neumaier: 0.6, not 0.6000000000000001
    ((10**17 + 1, 1), (2, 2)),  # exact integers: float(10**17 + 2)
    ((3, 0.1, 2**62, 0.7, 5, 1e-17), (3, 2, 2, 3, 2, 2)),
    ((2**70, 0.5), (2, 2)),  # beyond 64 bits: Python's own sum
])
def test_added_cost_is_pythons_sum(costs, vec):
    blocks = [Block(f"b{i}", weibull(1.0, 100.0)) for i in range(len(costs))]
    variables = [(b, b.name, 3, c) for b, c in zip(blocks, costs)]
    res = optimize_redundancy(Series(blocks), 10.0, "budget", budget=1.0, variables=variables)
    for d in res.table:
        assert d.added_cost == float(sum((k - 1) * c for c, k in zip(costs, d.vector)))
    row = next(d for d in res.table if d.vector == vec)
    expected = float(sum((k - 1) * c for c, k in zip(costs, vec)))
    assert row.added_cost == expected
    if costs == (0.1, 0.2, 0.3):
        assert row.added_cost == 0.6
    if costs == (10**17 + 1, 1):
        assert row.added_cost == float(10**17 + 2)


# ---- refusals ----

def msg(key, *fields):
    return tx(f"core.gavrosk.{key}").format(*fields)


B0 = Block("B", weibull(1.0, 100.0))
GATES = [
    # (positional, keywords, error, text)
    ((B0, 0, "budget"), {"budget": -1}, ValueError, msg("mission_time_must_be")),
    ((B0, math.nan, "budget"), {}, ValueError, msg("mission_time_must_be")),
    ((B0, "10", "budget"), {}, ValueError, msg("mission_time_must_be")),
    ((B0, math.inf, "budget"), {"budget": 1.0}, ValueError, msg("mission_time_must_be")),
    ((B0, 10.0, "budget"), {"budget": 0}, ValueError, msg("budget_must_be_a")),
    ((B0, 10.0, "budget"), {"budget": None, "target": 2.0}, ValueError, msg("budget_must_be_a")),
    ((B0, 10.0, "target"), {"target": 0.0, "budget": -5}, ValueError, msg("target_reliability_must_be")),
    ((B0, 10.0, "target"), {"target": 1.0}, ValueError, msg("target_reliability_must_be")),
    ((B0, 10.0, "target"), {"target": math.nan}, ValueError, msg("target_reliability_must_be")),
    ((B0, 10.0, "Budget"), {"budget": 1.0}, ValueError, msg("unknown_objective_mode", "Budget")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2.0, 1.0)]}, ValueError,
     msg("block_max_copies_must", "N")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "ok", 1, 0), (B0, "N", 0, 1.0)]}, ValueError,
     msg("block_max_copies_must", "N")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2, 0)]}, ValueError,
     msg("block_cost_per_copy", "N")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2, math.inf)]}, ValueError,
     msg("block_cost_per_copy", "N")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2, "5")]}, ValueError,
     msg("block_cost_per_copy", "N")),
    # an entry is checked whole before the next is read
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2, -1.0), (B0, "M", 0, 1.0)]}, ValueError,
     msg("block_cost_per_copy", "N")),
    # an entry of another length is the unpacking's error type, in the
    # engine's words: which entry, and the four items it must hold
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 2)]}, ValueError,
     "variables[0] must hold exactly 4 items (block, name, n_max, cost_per_copy); it holds 3"),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [5]}, TypeError,
     "variables[0] must be a sequence of 4 items (block, name, n_max, cost_per_copy), not int"),
    # a fixed block (one copy) with a NaN or infinite cost: its term 0 * cost
    # made every design's cost NaN and the budget optimum None; refused before
    # any design, in the entry pass
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "ok", 2, 1.0), (B0, "N", 1, math.nan)]},
     ValueError, msg("block_cost_per_copy", "N")),
    ((B0, 10.0, "target"), {"target": 0.5, "variables": [(B0, "N", 1, math.inf), (B0, "M", 0, 1.0)]},
     ValueError, msg("block_cost_per_copy", "N")),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 1, np.float32(-np.inf))]},
     ValueError, msg("block_cost_per_copy", "N")),
    # a cost that is not a number, on an entry with one copy, fails at the first design
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "N", 1, "abc")]}, TypeError,
     "variables[0]: a cost_per_copy of 'abc' cannot be added into a design's added cost; it must be a number"),
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": [(B0, "ok", 2, 1.0), (B0, "N", 1, np.complex128(1))]},
     TypeError, "variables[1]: a cost_per_copy of np.complex128(1+0j) cannot be added into a design's added cost; "
     "it must be a number"),
    ((B0, 10.0, "budget", 1.0), {}, TypeError, None),  # the options are keyword-only
    # arguments that are not iterable, named
    ((B0, 10.0, "budget"), {"budget": 1.0, "variables": 5.0}, TypeError,
     "variables must be a sequence of (block, name, n_max, cost_per_copy) entries, not float"),
    ((B0, 10.0, "budget"), {"budget": 1.0, "fixed_groups": 5.0}, TypeError,
     "fixed_groups must be an iterable (its items are copied into the result)"),
]


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("args,kw,err,text", GATES)
def test_refusals_in_order(args, kw, err, text):
    with pytest.raises(err) as info:
        optimize_redundancy(*args, **kw)
    if text is not None:
        assert str(info.value) == text


def test_a_group_whose_children_are_not_iterable_is_named():
    group = Parallel([weibull(1.5, 100.0)])
    object.__setattr__(group, "children", 5.0)
    with pytest.raises(TypeError, match="^children must be a list of nodes$"):
        optimize_redundancy(Series([group]), 10.0, "budget", budget=1.0)


def test_numpy_bools_count_as_the_integers_they_stand_for():
    res = optimize_redundancy(B0, 10.0, "budget", budget=500.0, variables=[(B0, "N", np.True_, 1.0)])
    assert res.n_designs == 1
    res = optimize_redundancy(B0, 10.0, "budget", budget=500.0, variables=[(B0, "N", 2, np.True_)])
    assert [row.added_cost for row in res.table] == [0.0, 1.0]


def test_accepted_edge_values():
    res = optimize_redundancy(B0, 10, "budget", budget=500, target="unread", variables=[(B0, "N", True, -3)])
    assert res.budget == 500 and res.mission == 10.0 and res.n_designs == 1 and res.variables == [("N", True, -3)]
    res = optimize_redundancy(B0, 10.0, "target", target=0.5, budget="unread", variables=[(B0, "N", 1, 0)])
    assert res.table[0].added_cost == 0.0


def test_interrupt_leaves_the_tree_unchanged(keyboard_interrupt_after):
    # 20,000 designs of up to 20,000 copies of a block that all but surely
    # fails: no copy short-circuits its group, 2e8 copy evaluations in all
    b = Block("B", weibull(1.0, 1.0))
    root = Series([b])
    with keyboard_interrupt_after(0.1), pytest.raises(KeyboardInterrupt):
        optimize_redundancy(root, 30.0, "budget", budget=1.0, variables=[(b, "B", 20000, 1.0)])
    assert root.children == [b] and b.name == "B"


# ---- the greedy walk and the identity rows ----

def greedy_recipe(table, variables, mode, budget=None, target=None):
    """The walk of the rules over a table of (vector, cost, r)."""
    idx = {v: (v, c, r) for v, c, r in table}
    g = tuple(1 for _ in variables)
    path, tie = [], False
    while True:
        if mode == "target" and idx[g][2] >= target:
            return path, g, "target_reached", tie
        cur, best_i, best_key = idx[g], None, None
        for i, (_, name, n_max, c) in enumerate(variables):
            if g[i] >= n_max or (mode == "budget" and cur[1] + c > budget):
                continue
            up = g[:i] + (g[i] + 1,) + g[i + 1:]
            dr = idx[up][2] - cur[2]
            key = (dr / c, dr, -i)
            if best_key is None or key > best_key:
                best_i, best_key = i, key
            elif key[:2] == best_key[:2]:
                tie = True
        if best_i is None:
            return path, g, "no_affordable_addition" if mode == "budget" else "design_space_exhausted", tie
        g = g[:best_i] + (g[best_i] + 1,) + g[best_i + 1:]
        path.append((variables[best_i][1], g))


@pytest.mark.parametrize("mode,kw", [("budget", {"budget": 200.0}), ("target", {"target": 0.95}),
                                     ("budget", {"budget": 37.0})])
def test_greedy_walk_against_the_recipe(mode, kw):
    root, variables = plant()
    res = optimize_redundancy(root, T, mode, variables=variables, **kw)
    path, end, stop, tie = greedy_recipe(closed_form(variables), variables, mode, **kw)
    assert [(p[0], p[1]) for p in res.greedy_path] == path
    assert res.greedy_endpoint.vector == end and res.greedy_stop == tx(f"core.gavrosk.{stop}")
    assert res.greedy_tie_fired is tie
    assert any(res.greedy_endpoint is d for d in res.table)
    prev = res.table[0]
    for name, vec, cost, r, gain in res.greedy_path:
        row = next(d for d in res.table if d.vector == vec)
        assert (vec, cost, r) == (row.vector, row.added_cost, row.r) and gain == row.r - prev.r
        prev = row
    rows = {i.ident: i for i in res.identities}
    if mode == "budget":
        assert [i.ident for i in res.identities] == ["J1", "J2", "J4", "J5"]
        assert rows["J1"].label == tx("core.gavrosk.optimum_unbeaten_over_candidates").format(180)
        assert rows["J5"].label == tx("core.gavrosk.greedy_endpoint_cannot_beat")
    else:
        assert [i.ident for i in res.identities] == ["J2", "J4", "J5"]
        assert rows["J5"].label == tx("core.gavrosk.greedy_cost_cannot_undercut")
    assert rows["J2"].label == tx("core.gavrosk.all_ones_design_the")
    assert rows["J4"].label == tx("core.gavrosk.monotone_increments_frontier_strictly")
    assert all(i.inside is True for i in res.identities)


def test_base_design_meeting_the_target():
    root, variables = plant()
    res = optimize_redundancy(root, 10.0, "target", target=0.5, variables=variables)
    assert res.greedy_path == [] and res.greedy_endpoint is res.table[0]
    assert res.greedy_stop == tx("core.gavrosk.target_reached")
    assert [(i.ident, i.inside) for i in res.identities] == [("J2", True), ("J4", True), ("J5", True)]


@pytest.mark.parametrize("mode,kw,stop", [
    ("budget", {"budget": 1.0}, "no_affordable_addition"),
    ("target", {"target": 0.01}, "target_reached"),
    ("target", {"target": 0.999999}, "design_space_exhausted"),
])
def test_no_variables_walk(mode, kw, stop):
    root, _ = plant()
    res = optimize_redundancy(root, T, mode, **kw)
    assert res.greedy_path == [] and res.greedy_stop == tx(f"core.gavrosk.{stop}")
    assert all(i.inside for i in res.identities)


def test_greedy_tie_between_identical_variables():
    law = weibull(2.0, 1000.0)
    a, b = Block("A", law), Block("B", law)
    res = optimize_redundancy(Series([a, b]), 600.0, "budget", budget=100.0,
                              variables=[(a, "A", 3, 10.0), (b, "B", 3, 10.0)])
    assert res.greedy_tie_fired
    assert [p[0] for p in res.greedy_path] == ["A", "B", "A", "B"]


def test_greedy_copies_inside_a_group_gain_nothing():
    law = weibull(2.0, 1000.0)
    x = Block("X", law)
    root = Series([KofN(1, [x, Block("Y", law)]), Block("Z", law)])
    res = optimize_redundancy(root, 600.0, "target", target=0.999, variables=[(x, "X", 4, 1.0)])
    assert [(p[0], p[1], p[4]) for p in res.greedy_path] == [("X", (2,), 0.0), ("X", (3,), 0.0), ("X", (4,), 0.0)]
    assert res.greedy_stop == tx("core.gavrosk.design_space_exhausted")
    assert res.optimum is None and [i.ident for i in res.identities] == ["J2", "J4"]


class Drifting:
    """A life law of the caller's whose answer drifts from call to call."""

    def __init__(self):
        self.calls = 0

    def reliability(self, t):
        self.calls += 1
        return 0.9 - 1e-9 * self.calls


def test_drifting_foreign_law_is_reported_not_raised():
    a = Block("A", Drifting())
    res = optimize_redundancy(Series([a, Block("B", weibull(2.0, 1000.0))]), 100.0, "budget", budget=5.0,
                              variables=[(a, "A", 2, 1.0)])
    rows = {i.ident: i for i in res.identities}
    assert rows["J2"].inside is False
    assert a.model.calls > 2  # every copy asked the law afresh


def test_records():
    row = DesignRow((1, 2), 1.0, 0.5)
    row.r = 0.6  # plain records
    res = gavrosk.RoptResult("budget", 1.0, 1.0, None, [], [], 1, [], [], None, None, False)
    assert res.greedy_path == [] and res.identities == [] and res.greedy_stop == "" and res.greedy_endpoint is None
    assert res.greedy_path is not gavrosk.RoptResult("b", 1.0, 1.0, None, [], [], 1, [], [], None, None,
                                                     False).greedy_path


# ---- high-reliability scales ----

def exponential(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def exact_unreliabilities(rates, mission, n_maxes, costs):
    """vector -> (added cost, Q) of a series of parallel groups of exponential
    blocks, by the closed form Q = 1 - prod(1 - q_i^n_i), q_i = 1 - exp(-rate_i T),
    in 60-digit arithmetic."""
    out = {}
    with mpmath.workdps(60):
        qs = [-mpmath.expm1(-mpmath.mpf(rate) * mpmath.mpf(mission)) for rate in rates]
        for vec in itertools.product(*[range(1, n + 1) for n in n_maxes]):
            q = -mpmath.expm1(mpmath.fsum(mpmath.log1p(-qi ** k) for qi, k in zip(qs, vec)))
            out[vec] = (sum((k - 1) * c for k, c in zip(vec, costs)), q)
    return out


def near(q, best):
    """q is best to twelve digits (designs closer than that are one design to a double)."""
    return q <= best * (1 + mpmath.mpf(1e-12))


@pytest.mark.parametrize("rates,mission,n_max,costs,budget", [
    ((1e-7, 1e-6, 1e-5), 1.0, 4, (1, 1, 1), 8),
    ((1e-7, 1e-6, 1e-5), 1.0, 5, (1, 1, 1), 8),
    ((1e-9, 1e-8, 1e-7), 1.0 / 3600.0, 4, (1, 2, 3), 9),
    ((1e-6, 1e-9, 1e-8), 24.0, 4, (3, 1, 2), 9),
    ((1e-9, 3e-7, 1e-5), 1e3, 4, (2, 1, 1), 7),
    ((2e-6, 5e-6, 1e-5), 1e5, 4, (1, 1, 2), 5),
])
def test_high_reliability_budget_against_exact_enumeration(rates, mission, n_max, costs, budget):
    blocks = [Block(f"U{i}", exponential(rate)) for i, rate in enumerate(rates)]
    variables = [(b, b.name, n_max, c) for b, c in zip(blocks, costs)]
    res = optimize_redundancy(Series(blocks), mission, "budget", budget=budget, variables=variables)
    exact = exact_unreliabilities(rates, mission, [n_max] * 3, costs)
    best = min(q for c, q in exact.values() if c <= budget)
    assert res.optimum.added_cost <= budget and near(exact[res.optimum.vector][1], best)
    # the frontier reaches the most reliable design, each row the best of its cost
    assert near(exact[res.frontier[-1].vector][1], min(q for _, q in exact.values()))
    for row in res.frontier:
        assert near(exact[row.vector][1], min(q for c, q in exact.values() if c <= row.added_cost))
    # the greedy gains keep their digits: Q before the step minus Q after it
    prev = (1,) * 3
    for _, vec, _, _, gain in res.greedy_path:
        want = exact[prev][1] - exact[vec][1]
        assert gain == pytest.approx(float(want), rel=1e-8, abs=0.0)
        prev = vec
    assert all(i.inside for i in res.identities)


@pytest.mark.parametrize("rates,mission,target", [
    ((1e-7, 1e-6, 1e-5), 1.0, 0.999999999999999),
    ((1e-9, 1e-8, 1e-7), 10.0, 0.9999999999999998),
    ((1e-8, 1e-7, 1e-6), 1e4, 0.9999999),
])
def test_high_reliability_target_against_exact_enumeration(rates, mission, target):
    blocks = [Block(f"U{i}", exponential(rate)) for i, rate in enumerate(rates)]
    variables = [(b, b.name, 4, 1) for b in blocks]
    res = optimize_redundancy(Series(blocks), mission, "target", target=target, variables=variables)
    exact = exact_unreliabilities(rates, mission, [4] * 3, (1, 1, 1))
    level = 1 - mpmath.mpf(target)
    cheapest = min(c for c, q in exact.values() if q <= level)
    cost, q = exact[res.optimum.vector]
    assert q <= level and cost == cheapest
    assert near(q, min(q for c, q in exact.values() if c == cheapest))
    # the walk stops where the target is reached, and not before
    walked = [(1,) * 3] + [p[1] for p in res.greedy_path]
    assert exact[walked[-1]][1] <= level and all(exact[v][1] > level for v in walked[:-1])


@pytest.mark.parametrize("rate,mission", [(1e-8, 1.0), (1e-9, 1.0 / 3600.0), (1e-7, 1e3), (2e-3, 600.0)])
def test_equal_blocks_tie_where_reliability_rounds(rate, mission):
    # copies of two equal blocks beside fixed ones: the two designs' q meet the
    # algebra's roundings in another order, yet are one reliability, so the
    # tie rule decides (at 2e-3 the reliabilities themselves tie exactly)
    law = exponential(rate)
    a, b = Block("A", law), Block("B", law)
    root = Series([Block("C", weibull(2.0, 1e6)), a, Block("D", exponential(rate / 7)), b])
    variables = [(a, "A", 3, 1), (b, "B", 3, 1)]
    res = optimize_redundancy(root, mission, "budget", budget=1, variables=variables)
    assert res.tie_fired and res.optimum.vector == (1, 2) and all(i.inside for i in res.identities)
    assert optimize_redundancy(root, mission, "budget", budget=2, variables=variables).optimum.vector == (2, 2)
