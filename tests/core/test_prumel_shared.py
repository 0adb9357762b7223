"""Diagrams in which one block, one standby group or one group node stands at
several places: it is one unit with one state. The system reliability is
checked against an enumeration over the units' states written out here, and
evaluate, the structure-function Monte Carlo check and the simulation's fast
path must agree on it; the cards that read the system reliability (importance,
band, tornado, ages) follow it."""
import itertools
import math
import re

import pytest
from scipy import integrate, optimize

import quorvel.core.oxbrin as ox
import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

T = 1000.0


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


# Each unit's reliability in closed form: exponential e^(-rate t), Weibull
# e^(-(t/eta)^beta), and a cold-standby pair of identical exponential units
# with a perfect switch, the gamma survival e^(-rate t) (1 + rate t).
def r_expo(rate):
    return lambda t: math.exp(-rate * t)


def r_weib(beta, eta):
    return lambda t: math.exp(-((t / eta) ** beta))


def r_pair(rate):
    return lambda t: math.exp(-rate * t) * (1.0 + rate * t)


def exact(units, phi, t, failing=False):
    """System reliability at t by enumeration over the units' up/down states
    (with failing, the unreliability: the sum over the states that fail)."""
    names = list(units)
    rs = [units[n][1](t) for n in names]
    total = 0.0
    for states in itertools.product((True, False), repeat=len(names)):
        if bool(phi(dict(zip(names, states)))) != failing:
            total += math.prod(r if up else 1.0 - r for r, up in zip(rs, states))
    return total


def case_supply():
    """The issue's power supply feeding two trains."""
    psu, a, b = Block("psu", expo(1e-4)), Block("A", expo(2e-4)), Block("B", expo(3e-4))
    units = {"psu": (psu, r_expo(1e-4)), "A": (a, r_expo(2e-4)), "B": (b, r_expo(3e-4))}
    return Parallel([Series([psu, a]), Series([psu, b])]), units, lambda s: s["psu"] and (s["A"] or s["B"])


def case_series():
    a, b, c = Block("A", weib(1.5, 3000.0)), Block("B", expo(5e-4)), Block("C", weib(0.8, 5000.0))
    units = {"A": (a, r_weib(1.5, 3000.0)), "B": (b, r_expo(5e-4)), "C": (c, r_weib(0.8, 5000.0))}
    return (Series([Parallel([a, b]), Parallel([a, c])]), units,
            lambda s: (s["A"] or s["B"]) and (s["A"] or s["C"]))


def case_k_of_n():
    psu = Block("psu", weib(2.0, 4000.0))
    trains = [Block(n, expo(r)) for n, r in (("A", 3e-4), ("B", 4e-4), ("C", 6e-4))]
    units = {"psu": (psu, r_weib(2.0, 4000.0)), "A": (trains[0], r_expo(3e-4)), "B": (trains[1], r_expo(4e-4)),
             "C": (trains[2], r_expo(6e-4))}
    root = KofN(2, [Series([psu, x]) for x in trains])
    return root, units, lambda s: s["psu"] and s["A"] + s["B"] + s["C"] >= 2


def case_nested():
    """A group holding a shared block is itself placed twice, and the block
    stands once more outside it."""
    psu, a, b = Block("psu", expo(1e-4)), Block("A", weib(1.5, 3000.0)), Block("B", expo(3e-4))
    c, d, e = Block("C", expo(2e-4)), Block("D", weib(0.8, 5000.0)), Block("E", expo(4e-4))
    shared = Parallel([Series([psu, a]), Series([psu, b])], name="S")
    root = KofN(2, [Series([shared, c]), Series([shared, d]), Series([psu, e])])
    units = {"psu": (psu, r_expo(1e-4)), "A": (a, r_weib(1.5, 3000.0)), "B": (b, r_expo(3e-4)),
             "C": (c, r_expo(2e-4)), "D": (d, r_weib(0.8, 5000.0)), "E": (e, r_expo(4e-4))}

    def phi(s):
        up = s["psu"] and (s["A"] or s["B"])
        return (up and s["C"]) + (up and s["D"]) + (s["psu"] and s["E"]) >= 2

    return root, units, phi


def case_pivot():
    """The pivot block stands in its upper branch too."""
    a, b, c = Block("A", expo(3e-4)), Block("B", weib(1.5, 3000.0)), Block("C", expo(2e-4))
    units = {"A": (a, r_expo(3e-4)), "B": (b, r_weib(1.5, 3000.0)), "C": (c, r_expo(2e-4))}
    root = Pivot(a, Parallel([a, b]), Series([b, c]))
    return root, units, lambda s: (s["A"] or s["B"]) if s["A"] else (s["B"] and s["C"])


def case_standby_shared():
    """One cold-standby group feeding two trains: the group is one unit."""
    sb = Standby([Block("U1", expo(1e-3)), Block("U2", expo(1e-3))], name="SB")
    a, b = Block("A", expo(2e-4)), Block("B", weib(1.5, 3000.0))
    units = {"SB": (sb, r_pair(1e-3)), "A": (a, r_expo(2e-4)), "B": (b, r_weib(1.5, 3000.0))}
    return Parallel([Series([sb, a]), Series([sb, b])]), units, lambda s: s["SB"] and (s["A"] or s["B"])


def case_standby_in_k_of_n():
    """A cold-standby group placed both directly and inside a series of a
    2-of-3 group: the group is one unit there too."""
    sb = Standby([Block("U1", expo(1e-3)), Block("U2", expo(1e-3))], name="SB")
    a, b = Block("A", expo(2e-4)), Block("B", weib(1.5, 3000.0))
    units = {"SB": (sb, r_pair(1e-3)), "A": (a, r_expo(2e-4)), "B": (b, r_weib(1.5, 3000.0))}
    root = KofN(2, [sb, Series([sb, a]), b])
    return root, units, lambda s: s["SB"] + (s["SB"] and s["A"]) + s["B"] >= 2


def case_standby_under_pivot():
    """A cold-standby group as a bridge's pivot that also stands in the upper
    branch."""
    sb = Standby([Block("U1", expo(1e-3)), Block("U2", expo(1e-3))], name="SB")
    a, b = Block("A", expo(2e-4)), Block("B", weib(1.5, 3000.0))
    units = {"SB": (sb, r_pair(1e-3)), "A": (a, r_expo(2e-4)), "B": (b, r_weib(1.5, 3000.0))}
    root = Pivot(sb, Parallel([sb, a]), Series([a, b]))
    return root, units, lambda s: (s["SB"] or s["A"]) if s["SB"] else (s["A"] and s["B"])


CASES = [case_supply, case_series, case_k_of_n, case_nested, case_pivot, case_standby_shared,
         case_standby_in_k_of_n, case_standby_under_pivot]


def stable_ids(units):
    ids = {id(node): i + 1 for i, (node, _) in enumerate(units.values())}
    return lambda node: ids[id(node)]


def within_mc(estimate, r, n):
    """Four standard errors of a share of n replications."""
    return abs(estimate - r) <= 4.0 * math.sqrt(max(r * (1.0 - r), 1e-12) / n)


@pytest.mark.parametrize("case", CASES, ids=lambda f: f.__name__[5:])
def test_shared_parts_agree_with_enumeration_monte_carlo_and_simulation(case):
    root, units, phi = case()
    r = exact(units, phi, T)
    res = p.evaluate(root, T, target_r=0.5)
    assert res.r_mission == pytest.approx(r, rel=1e-12)
    assert root.reliability(T) == pytest.approx(r, rel=1e-12)
    share, half = p.mc_check(root, T)
    assert within_mc(share, r, p.MC_SIMS) and half > 0
    # the simulation samples each unit once, a standby group placed twice included
    assert sorted(u.name for u in ox._compile(root, stable_ids(units))) == sorted(units)
    sim = ox.simulate_ram_fast(root, T, 4000, seed=20260825, id_of=stable_ids(units))
    assert within_mc(sim.r_hat, r, 4000)
    i1 = sim.identities[0]
    assert i1.ident == "I1" and i1.analytic == pytest.approx(r, rel=1e-12) and i1.inside
    # the ages and the mean life read the same exact curve
    median = optimize.brentq(lambda t: exact(units, phi, t) - 0.5, 1e-6, 1e6, xtol=1e-10, rtol=1e-14)
    assert res.median == pytest.approx(median, rel=1e-9) and res.t_star == res.median
    assert p.t_at_reliability(root, 0.5) == pytest.approx(median, rel=1e-9)
    mtbf, _ = integrate.quad(lambda t: exact(units, phi, t), 0.0, math.inf, limit=200)
    assert res.mtbf == pytest.approx(mtbf, rel=1e-4)
    # one row per distinct block, with the block's own reliability
    names = [row[0] for row in res.block_rows]
    assert len(names) == len(set(names))
    for name, _, rb in res.block_rows:
        if name in units and isinstance(units[name][0], Block):
            assert rb == pytest.approx(units[name][1](T), rel=1e-12)


def test_supply_feeding_two_trains_reads_as_one_supply():
    root, units, _ = case_supply()
    rp, ra, rb = (math.exp(-x) for x in (0.1, 0.2, 0.3))
    assert p.evaluate(root, T).r_mission == pytest.approx(rp * (1 - (1 - ra) * (1 - rb)), rel=1e-14)
    assert round(p.evaluate(root, T).r_mission, 5) == 0.86233
    assert p.minimal_cut_sets(root) == [["psu"], ["A", "B"]]


def test_cards_read_the_exact_system_reliability():
    root, units, phi = case_supply()

    def forced(name, up):
        return exact({k: ((None, (lambda t: 1.0 if up else 0.0)) if k == name else v) for k, v in units.items()},
                     phi, T)

    r = exact(units, phi, T)
    rows = {row[0]: row for row in p.importance(root, T)}
    for name in units:
        r1, r0 = forced(name, True), forced(name, False)
        _, _, birnbaum, raw, rrw = rows[name]
        assert birnbaum == pytest.approx(r1 - r0, rel=1e-12)
        assert raw == pytest.approx((1 - r0) / (1 - r), rel=1e-12)
        assert rrw == pytest.approx((1 - r) / (1 - r1), rel=1e-12)
    # a fitted band on the shared supply: its Birnbaum importance is that of
    # the one supply, R(psu up) - R(psu down)
    rp = units["psu"][1](T)
    z = 1.959963984540054
    s = 0.3
    band = (1 / (1 + math.exp(-(math.log(rp / (1 - rp)) - z * s))), 1 / (1 + math.exp(-(math.log(rp / (1 - rp)) + z * s))))
    units["psu"][0].r_band_fn = lambda t: band
    lo, hi, names = p.system_band(root, T)
    sd = s * rp * (1 - rp)
    s_sys = abs(forced("psu", True) - forced("psu", False)) * sd / (r * (1 - r))
    logit = math.log(r / (1 - r))
    assert names == ["psu"]
    assert lo == pytest.approx(1 / (1 + math.exp(-(logit - z * s_sys))), rel=1e-12)
    assert hi == pytest.approx(1 / (1 + math.exp(-(logit + z * s_sys))), rel=1e-12)
    # tornado: the system MTBF of exponential trains on one supply is
    # 1/(lp + la) + 1/(lp + lb) - 1/(lp + la + lb)
    def mtbf(lp, la=2e-4, lb=3e-4):
        return 1 / (lp + la) + 1 / (lp + lb) - 1 / (lp + la + lb)

    base = mtbf(1e-4)
    rows = {row[0]: row for row in p.tornado(root, T, base)}
    assert rows["psu"][1] + base == pytest.approx(mtbf(1e-4 / 0.9), rel=1e-4)
    assert rows["psu"][2] + base == pytest.approx(mtbf(1e-4 / 1.1), rel=1e-4)
    assert rows["A"][2] + base == pytest.approx(mtbf(1e-4, la=2e-4 / 1.1), rel=1e-4)


def test_too_many_shared_blocks_are_refused_by_name():
    shared = [Block(f"S{i}", expo(1e-4 * (i + 1))) for i in range(p.MAX_SHARED + 1)]
    a, b = Block("A", expo(2e-4)), Block("B", expo(3e-4))
    root = Parallel([Series(shared + [a]), Series(shared + [b])])
    with pytest.raises(ValueError) as err:
        p.evaluate(root, T)
    names = ", ".join(x.name for x in shared)
    assert str(err.value) == tx("core.prumel.too_many_shared_parts").format(len(shared), names, p.MAX_SHARED)
    assert "reduce_graph" in str(err.value)
    # the structure-only cards force every block and branch on none
    assert p.minimal_cut_sets(root, max_blocks=20)[:2] == [["S0"], ["S1"]]
    assert 0.0 <= p.mc_check(root, T, sims=200)[0] <= 1.0
    # as many as the cap are evaluated exactly
    root = Parallel([Series(shared[1:] + [a]), Series(shared[1:] + [b])])
    rs = math.prod(math.exp(-1e-4 * (i + 1) * T) for i in range(1, p.MAX_SHARED + 1))
    ra, rb = math.exp(-0.2), math.exp(-0.3)
    assert p.evaluate(root, T).r_mission == pytest.approx(rs * (1 - (1 - ra) * (1 - rb)), rel=1e-12)


# ---- rounding of conditioned cases ----

def test_rounding_of_weighted_cases_never_refuses_the_issues_diagram():
    # c stands twice in g, and g twice in the root: both condition, and the
    # weighted sum of g's cases came to 1.0000000000000002 and was refused as
    # "not a reliability". Every path up needs one of a, c, d working:
    # R = 1 - (1 - e^-0.1)^3 with three distinct blocks a, c, d; b adds a fourth.
    a, b, c, d = (Block(n, expo(1e-3)) for n in "abcd")
    g = KofN(1, [c, d, c, a])
    root = KofN(1, [g, b, g])
    q = -math.expm1(-0.1)
    assert p.evaluate(root, 100.0).r_mission == pytest.approx(1 - q**4, rel=1e-15)
    assert round(1 - q**4, 8) == 0.99991799
    t_half = p.t_at_reliability(root, 0.5)
    assert 1 - (-math.expm1(-1e-3 * t_half)) ** 4 == pytest.approx(0.5, rel=1e-12)


def test_a_shared_group_outside_zero_one_is_refused_as_a_group():
    # rounding is held within a few ulps; a group answering 1.5 (a constant
    # terminal of 1.5 in it) is refused, as a group, not as "Block ...: its law"
    feed = Parallel([_Certain(1.5, "odd"), _Certain(0.0, "none")], name="feed")
    a, b = Block("A", expo(2e-4)), Block("B", expo(3e-4))
    root = Parallel([Series([feed, a]), Series([feed, b])])
    text = tx("core.prumel.group_value_not_a_probability").format("feed", 1.5, 100.0)
    assert text.startswith("Group feed: its reliability comes to 1.5")
    with pytest.raises(ValueError, match="^" + re.escape(text) + "$"):
        p.evaluate(root, 100.0)


def random_diagram(rng, blocks, depth, made):
    """A node over the blocks: often a block or a group already made (so that
    blocks and groups stand at several places), else a new series, parallel,
    k-out-of-n group or pivot."""
    if depth == 0 or rng.random() < 0.25:
        return blocks[rng.integers(len(blocks))]
    if made and rng.random() < 0.4:
        return made[rng.integers(len(made))]
    kind = rng.integers(4)
    if kind == 3:
        node = Pivot(*(random_diagram(rng, blocks, depth - 1, made) for _ in range(3)))
    else:
        kids = [random_diagram(rng, blocks, depth - 1, made) for _ in range(rng.integers(2, 5))]
        node = (Series(kids), Parallel(kids), KofN(int(rng.integers(1, len(kids) + 1)), kids))[kind]
    made.append(node)
    return node


def structure(node, up):
    """Whether node works with the blocks up[id(block)]; a pivot selects its
    upper branch while the pivot works, else its lower one."""
    if isinstance(node, Block):
        return up[id(node)]
    if isinstance(node, Pivot):
        return structure(node.upper if structure(node.pivot, up) else node.lower, up)
    ups = [structure(k, up) for k in node.children]
    if isinstance(node, Series):
        return all(ups)
    if isinstance(node, Parallel):
        return any(ups)
    return sum(ups) >= node.k


def test_random_small_diagrams_agree_with_enumeration_of_block_states():
    import numpy as np

    rng = np.random.default_rng(1)  # its 78th diagram was refused by rounding
    checked = 0
    for _ in range(300):
        blocks = [Block(n, expo(rate)) for n, rate in zip("abcd", (1e-3, 2e-3, 5e-4, 1e-3))][: rng.integers(2, 5)]
        root = random_diagram(rng, blocks, 3, [])
        if isinstance(root, Block):
            continue
        walked = []
        p._walk_blocks(root, walked)
        units = {b.name: (b, r_expo(b.model.params["lambda"])) for b in walked}
        r = exact(units, lambda s: structure(root, {id(units[n][0]): s[n] for n in s}), 100.0)
        res = p.evaluate(root, 100.0)
        assert 0.0 <= res.r_mission <= 1.0 and res.r_mission == pytest.approx(r, abs=4e-16)
        assert p.t_at_reliability(root, 0.5) == pytest.approx(res.median, rel=1e-9)
        # the importance rows from the same enumeration with each block forced
        phi = lambda s: structure(root, {id(units[n][0]): s[n] for n in s})  # noqa: E731
        q = exact(units, phi, 100.0, failing=True)
        for name, _, birnbaum, raw, rrw in p.importance(root, 100.0):
            forced = [{**units, name: (None, lambda t, v=v: v)} for v in (1.0, 0.0)]
            r1, r0 = (exact(u, phi, 100.0) for u in forced)
            q1, q0 = (exact(u, phi, 100.0, failing=True) for u in forced)
            assert birnbaum == pytest.approx(r1 - r0, abs=1e-15)
            assert raw == pytest.approx(q0 / q, rel=1e-13) if q > 1e-15 else math.isnan(raw)
            assert rrw == pytest.approx(q / q1, rel=1e-13) if q1 > 1e-15 else rrw == math.inf
        checked += 1
    assert checked > 200
