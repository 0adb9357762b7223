"""Analysis cards of block diagrams: reliability band, minimal cut sets,
importance, tornado and the structure-function Monte Carlo check, on the
compiled route and on the route that forces the caller's own objects."""
import itertools
import math
from fractions import Fraction
import pickle
import re
import threading
import time

import numpy as np
import pytest

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

from attempts import attempts

Z95 = 1.959963984540054


def c(r, name="c"):
    return _Certain(r, name)


def weibull(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def expo(rate):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


class Wrapped:
    """A law of the caller's own (the engine calls it back) answering as the
    law it wraps: it sends the cards down the route that forces the real
    `model` attributes."""

    def __init__(self, law, fail_after=None):
        self.law = law
        self.calls = 0
        self.fail_after = fail_after

    def reliability(self, t):
        self.calls += 1
        if self.fail_after is not None and self.calls > self.fail_after:
            raise RuntimeError("law failed")
        return self.law.reliability(t)

    def pdf(self, t):
        return self.law.pdf(t)


def refused(key, *fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(*fields)) + "$")


def models(root):
    out = []
    p._walk_blocks(root, out)
    return [(b, b.model) for b in out]


def same_models(before):
    return all(b.model is m for b, m in before)


# ---- band ----

def expit(x):
    return 1 / (1 + math.exp(-x))


def logit(x):
    return math.log(x / (1 - x))


@pytest.mark.parametrize("route", [c, lambda r: Wrapped(c(r))])
def test_band_figures(route):
    band = (expit(logit(0.9) - Z95 * 0.3), expit(logit(0.9) + Z95 * 0.3))
    a = Block("A", route(0.9), r_band_fn=lambda t: band)
    lo, hi, names = p.system_band(a, 10.0)
    # the worked example's single-block figures: the block's own band back
    assert (lo, hi) == pytest.approx((0.8333052, 0.9418716), abs=5e-8)
    assert (lo, hi) == pytest.approx(band, rel=1e-13) and names == ["A"]
    a = Block("A", route(0.9), r_band_fn=lambda t: (0.8, 0.95))
    b = Block("B", route(0.95))
    lo, hi, names = p.system_band(Series([a, b]), 10.0)
    # the worked example's series figures
    assert (lo, hi) == pytest.approx((0.775055, 0.909838), abs=5e-7) and names == ["A"]


def test_band_special_cases():
    a, b = Block("A", c(0.9)), Block("B", c(0.8))
    assert p.system_band(Series([a, b]), 5.0) == (pytest.approx(0.72), pytest.approx(0.72), [])
    # an irrelevant fitted block is listed but adds nothing
    irrelevant = Block("I", c(0.5), r_band_fn=lambda t: (0.4, 0.6))
    r = Parallel([c(1.0), irrelevant]).reliability(1.0)
    assert p.system_band(Parallel([c(1.0), irrelevant]), 1.0) == (r, r, ["I"])
    # a band with hi <= lo is skipped and not listed
    bad = Block("Bad", c(0.9), r_band_fn=lambda t: (0.95, 0.8))
    assert p.system_band(Series([bad, b]), 1.0)[2] == []
    # three units of one template: one term, importances summed
    calls = []
    units = [
        Block(f"P{i}", c(0.9), r_band_fn=(lambda t: calls.append(t) or (0.8, 0.95)) if i == 1 else None, template="P")
        for i in (1, 2, 3)
    ]
    lo, hi, names = p.system_band(KofN(2, units), 7.0)
    assert names == [tx("core.prumel.one_fit_shared_by").format("P", 3)] and calls == [7.0]
    s = (logit(0.95) - logit(0.8)) / (2 * Z95)
    sd = s * 0.9 * 0.1
    birnbaum = 3 * (2 * 0.9 * 0.1)  # each unit: P(exactly one of the other two works)
    r0 = KofN(2, [c(0.9)] * 3).reliability(1.0)
    s_sys = math.sqrt((birnbaum * sd) ** 2) / (r0 * (1 - r0))
    assert lo == pytest.approx(expit(logit(r0) - Z95 * s_sys), rel=1e-12)
    with pytest.raises(ValueError, match=r"^the band that r_band_fn of block 'X' returns must be a pair \(lo, hi\); it holds more than two items$"):
        p.system_band(Block("X", c(0.9), r_band_fn=lambda t: (0.1, 0.2, 0.3)), 1.0)


def test_band_of_zero_width_says_so():
    a, b = Block("A", c(0.9)), Block("B", c(0.8))
    band = p.system_band(Series([a, b]), 5.0)
    # no block carries a band: the point itself, with a caution
    assert band == (pytest.approx(0.72), pytest.approx(0.72), [])
    assert band.warnings == [tx("core.prumel.band_without_fits")]
    assert (band.lower, band.upper, band.contributors) == tuple(band)
    # a fitted band that takes part: no caution
    fitted = Block("F", c(0.9), r_band_fn=lambda t: (0.8, 0.95))
    band = p.system_band(Series([fitted, b]), 5.0)
    assert band[0] < band[1] and band[2] == ["F"] and band.warnings == []
    again = pickle.loads(pickle.dumps(p.system_band(Series([a, b]), 5.0)))
    assert again.warnings == [tx("core.prumel.band_without_fits")] and again[2] == []


def test_cards_that_list_blocks_by_name_refuse_two_blocks_of_one_name():
    twins = [Block("a", expo(1e-3)), Block("a", expo(2e-3))]
    root = Parallel(twins)
    refusal = tx("core.prumel.duplicate_block_names").format("a")
    for card in (lambda: p.minimal_cut_sets(root), lambda: p.importance(root, 100.0),
                 lambda: p.tornado(root, 100.0, 1000.0)):
        with pytest.raises(ValueError) as e:
            card()
        assert str(e.value) == refusal
    for b in twins:
        b.r_band_fn = lambda t: (0.8, 0.95)
    with pytest.raises(ValueError) as e:
        p.system_band(root, 100.0)
    assert str(e.value) == refusal
    # one block placed twice is one block, and units of one template are one row
    one = Block("a", expo(1e-3))
    assert p.minimal_cut_sets(Series([one, Parallel([one, Block("b", expo(1e-3))])])) == [["a"]]
    units = [Block("P", expo(1e-3), template="P"), Block("P", expo(1e-3), template="P")]
    assert [row[0] for row in p.tornado(Parallel(units), 100.0, 1500.0)] == [tx("core.prumel.label_units").format("P", 2)]


# ---- cut sets ----

def brute_force_cuts(root):
    blocks = []
    p._walk_blocks(root, blocks)
    saved = [b.model for b in blocks]
    failing = []
    try:
        for mask in range(1 << len(blocks)):
            for i, b in enumerate(blocks):
                b.model = c(0.0 if mask >> i & 1 else 1.0)
            if root.reliability(1.0) <= 0.5:
                failing.append({blocks[i].name for i in range(len(blocks)) if mask >> i & 1})
    finally:
        for b, m in zip(blocks, saved):
            b.model = m
    minimal = [s for s in failing if not any(o < s for o in failing)]
    return sorted(sorted(s) for s in minimal)


def test_cut_sets_of_a_bridge_match_brute_force():
    a, b, cc, d, e = (Block(n, weibull(1.5, 1000.0)) for n in "ABCDE")
    bridge = Pivot(e, Series([Parallel([a, cc]), Parallel([b, d])]), Parallel([Series([a, b]), Series([cc, d])]))
    before = models(bridge)
    cuts = p.minimal_cut_sets(bridge)
    assert cuts == [["A", "C"], ["B", "D"], ["A", "D", "E"], ["B", "C", "E"]]
    assert sorted(cuts) == brute_force_cuts(bridge)
    assert same_models(before)
    # a drawn bridge reduced to a tree gives the same cuts
    nodes = {n: Block(n, c(0.9)) for n in "12345"}
    edges = [("s", "1"), ("s", "2"), ("1", "3"), ("2", "4"), ("1", "5"), ("5", "4"), ("3", "e"), ("4", "e")]
    root = p.reduce_graph(nodes, edges, "s", "e")
    assert sorted(p.minimal_cut_sets(root)) == brute_force_cuts(root)


@pytest.mark.parametrize("wrap", [False, True])
def test_cut_set_cases(wrap):
    law = (lambda: Wrapped(c(0.9))) if wrap else (lambda: c(0.9))
    A, B, C, Z, U = (Block(n, law()) for n in "ABCZU")
    assert p.minimal_cut_sets(Series([A, B])) == [["A"], ["B"]]
    assert p.minimal_cut_sets(Parallel([A, B])) == [["A", "B"]]
    assert p.minimal_cut_sets(Series([A, Parallel([B, C])])) == [["A"], ["B", "C"]]
    assert p.minimal_cut_sets(Parallel([Z, B])) == [["B", "Z"]]
    P = [Block(f"P{i}", law(), template="P") for i in (1, 2, 3)]
    assert p.minimal_cut_sets(KofN(2, P)) == [["P1", "P2"], ["P1", "P3"], ["P2", "P3"]]
    assert p.minimal_cut_sets(Series([A, KofN(2, P)])) == [["A"], ["P1", "P2"], ["P1", "P3"], ["P2", "P3"]]
    assert p.minimal_cut_sets(Series([A, Standby([U])])) == [["A"], ["U"]]
    assert p.minimal_cut_sets(Series([A, B, c(0.0)])) == [["A"], ["B"]]
    assert p.minimal_cut_sets(Parallel([A, B, c(1.0)])) == []
    assert p.minimal_cut_sets(c(0.3)) == []


def test_cut_set_caps():
    blocks = [Block(str(i), c(0.9)) for i in range(13)]
    assert p.minimal_cut_sets(Series(blocks)) == []
    assert sorted(p.minimal_cut_sets(Series(blocks), max_blocks=13)) == sorted([str(i)] for i in range(13))
    # a cap above the tree's size searches it; only a search over more than
    # 20 elements is refused
    assert len(p.minimal_cut_sets(Series(blocks), max_blocks=10**6)) == 13
    many = [Block(str(i), c(0.9)) for i in range(21)]
    assert p.minimal_cut_sets(Series(many), max_blocks=20) == []
    with refused("core.prumel.cut_search_too_large", 20):
        p.minimal_cut_sets(Series(many), max_blocks=21)
    # 40 units of a 20-of-40 template fail in C(40, 21) ways
    units = [Block(f"U{i}", c(0.9), template="U") for i in range(40)]
    with refused("core.prumel.too_many_cut_sets", 100000):
        p.minimal_cut_sets(KofN(20, units))
    # a k larger than the template's units (plus one) leaves no way to list
    with refused("core.prumel.k_of_n_group", "U", 42, 40):
        p.minimal_cut_sets(KofN(42, units))


def test_cut_sets_beyond_the_cap_say_they_were_not_searched():
    # an empty list read as "no cut set": the card's caution says it was not searched
    blocks = [Block(str(i), c(0.9)) for i in range(13)]
    cuts = p.minimal_cut_sets(Series(blocks))
    assert cuts == [] and cuts.warnings == [tx("core.prumel.cut_sets_not_searched").format(13, 12)]
    units = [Block(f"U{i}", c(0.9), template="U") for i in range(5)]
    cuts = p.minimal_cut_sets(Series([KofN(3, units), Block("A", c(0.9))]), max_blocks=1)
    assert cuts.warnings == [tx("core.prumel.cut_sets_not_searched").format(2, 1)]
    # a searched diagram, and one without blocks, carry no caution
    cuts = p.minimal_cut_sets(Series(blocks), max_blocks=13)
    assert len(cuts) == 13 and cuts.warnings == [] and isinstance(cuts, list)
    assert p.minimal_cut_sets(c(0.3)).warnings == []
    back = pickle.loads(pickle.dumps(p.minimal_cut_sets(Series(blocks))))
    assert back == [] and back.warnings == [tx("core.prumel.cut_sets_not_searched").format(13, 12)]


def test_has_standby():
    a, b = Block("A", c(0.9)), Block("B", c(0.9))
    assert p.has_standby(Series([a, Parallel([b, Standby([Block("U", c(0.5))])])]))
    assert not p.has_standby(Pivot(a, Series([a, b]), KofN(1, [a, b])))


# ---- importance ----

@pytest.mark.parametrize("wrap", [False, True])
def test_importance_rows(wrap):
    law = (lambda r: Wrapped(c(r))) if wrap else c
    A, B = Block("A", law(0.9)), Block("B", law(0.8))
    # the worked example's rows
    (n1, s1, b1, raw1, rrw1), (n2, s2, b2, raw2, rrw2) = p.importance(Series([A, B]), 10.0)
    assert (n1, s1, n2, s2) == ("B", "manual", "A", "manual")
    assert (b1, raw1, rrw1) == pytest.approx((0.9, 1 / 0.28, 2.8)) and (b2, raw2, rrw2) == pytest.approx((0.8, 1 / 0.28, 1.4))
    rows = p.importance(Parallel([A, B]), 10.0)
    assert [r[0] for r in rows] == ["A", "B"]
    assert rows[0][2:4] == pytest.approx((0.2, 10.0)) and rows[1][2:4] == pytest.approx((0.1, 5.0))
    assert rows[0][4] == math.inf and rows[1][4] == math.inf
    ((name, src, birn, raw, rrw),) = p.importance(A, 10.0)
    assert (name, birn, rrw) == ("A", 1.0, math.inf) and raw == pytest.approx(10.0)
    # a system that cannot fail: RAW has no value there; once every row's RAW
    # was NaN (and RRW inf), now the card refuses by key, naming the mission
    with refused("core.prumel.importance_system_cannot_fail", 10.0):
        p.importance(Parallel([A, B, c(1.0)]), 10.0)
    # equal Birnbaum keeps walk order
    rows = p.importance(Parallel([Block("Y", law(0.9)), Block("X", law(0.9))]), 10.0)
    assert [r[0] for r in rows] == ["Y", "X"] and rows[0][2] == rows[1][2]


def test_importance_of_standby_units_on_both_routes():
    def tree(wrap):
        # one law of the caller's own sends the whole tree down the callback route
        u1 = Block("U1", weibull(1.5, 800.0))
        u2 = Block("U2", weibull(2.0, 600.0))
        a = Block("A", Wrapped(expo(1e-4)) if wrap else expo(1e-4))
        return Series([a, Standby([u1, u2], switch_r=0.95, name="SB")])

    compiled = tree(False)
    before = models(compiled)
    rows = p.importance(compiled, 500.0)
    assert sorted(r[0] for r in rows) == ["A", "U1", "U2"]
    assert p.importance(compiled, 500.0) == rows  # seeded draws: identical
    # the same on the callback route, where the caller's own law answers only
    # its reliability, so its unreliability is 1 - R rather than its left tail
    called_back = p.importance(tree(True), 500.0)
    assert [r[:2] for r in called_back] == [r[:2] for r in rows]
    assert [r[2:] for r in called_back] == [pytest.approx(r[2:], rel=1e-12) for r in rows]
    assert same_models(before)
    assert compiled.children[1]._mc_lives is None


@pytest.mark.parametrize("wrap", [False, True])
def test_raw_and_rrw_keep_their_digits_where_the_system_almost_never_fails(wrap):
    # Each block fails with q = 1 - e^(-3e-7) at the mission; the references
    # are exact rational arithmetic on those doubles. Formed from 1 - R, the
    # system's unreliability (about 1e-13) kept only three or four digits.
    rate, t = 1e-9, 300.0
    q = Fraction(-math.expm1(-rate * t))
    law = (lambda: Wrapped(expo(rate))) if wrap else (lambda: expo(rate))
    a, b, cc, d, e = (Block(n, law()) for n in "ABCDE")
    one = Fraction(1)
    pairs = Series([Parallel([a, b]), Parallel([cc, d])])
    q_sys = one - (one - q * q) ** 2
    rows = {r[0]: r for r in p.importance(pairs, t)}
    # A failed: Q = 1 - (1 - q)(1 - q^2); A perfect: Q = q^2
    assert rows["A"][3] == pytest.approx(float((one - (one - q) * (one - q * q)) / q_sys), rel=1e-9)
    assert rows["A"][4] == pytest.approx(float(q_sys / (q * q)), rel=1e-9)
    two_of_three = KofN(2, [a, b, e])
    q_sys = 3 * q**2 - 2 * q**3
    rows = {r[0]: r for r in p.importance(two_of_three, t)}
    # A failed: both others must work; A perfect: one of two must work
    assert rows["E"][3] == pytest.approx(float((one - (one - q) ** 2) / q_sys), rel=1e-9)
    assert rows["E"][4] == pytest.approx(float(q_sys / q**2), rel=1e-9)
    bridge = Pivot(e, Series([Parallel([a, cc]), Parallel([b, d])]), Parallel([Series([a, b]), Series([cc, d])]))
    q_up = one - (one - q * q) ** 2
    q_down = (one - (one - q) ** 2) ** 2
    q_sys = (one - q) * q_up + q * q_down
    rows = {r[0]: r for r in p.importance(bridge, t)}
    assert rows["E"][3] == pytest.approx(float(q_down / q_sys), rel=1e-9)
    assert rows["E"][4] == pytest.approx(float(q_sys / q_up), rel=1e-9)


@pytest.mark.parametrize("mission", [-5.0, 0.0, math.nan, math.inf, -math.inf])
def test_importance_refuses_the_mission_evaluate_refuses(mission):
    line = Series([Block("A", expo(1e-3)), Block("B", expo(2e-3))])
    for call in (p.evaluate, p.importance):
        with refused("core.prumel.mission_time_must_be"):
            call(line, mission)


class Flaky(Series):
    """A group of the caller's own that fails after a few evaluations."""

    after = 0
    calls = 0

    def reliability(self, t):
        self.calls += 1
        if self.calls > self.after:
            raise RuntimeError("node failed")
        return math.prod(ch.reliability(t) for ch in self.children)


def test_tree_unchanged_after_a_failure_midway():
    laws = [Wrapped(c(0.9)), Wrapped(c(0.8)), Wrapped(c(0.7))]
    blocks = [Block(n, law) for n, law in zip("ABC", laws)]
    flaky = Flaky(blocks[:2])
    flaky.after = 1  # the second evaluation fails, while blocks are forced
    root = Parallel([flaky, blocks[2]])
    before = models(root)
    ref = Parallel([Series([Block("A", c(0.9)), Block("B", c(0.8))]), Block("C", c(0.7))]).reliability(1.0)
    for card in (
        lambda: p.importance(root, 1.0),
        lambda: p.mc_check(root, 1.0, sims=50),
        lambda: p.minimal_cut_sets(root),
        lambda: p.system_band(Series([Block("F", c(0.9), r_band_fn=lambda t: (0.8, 0.95)), root]), 1.0),
    ):
        flaky.calls = 0
        with pytest.raises(RuntimeError, match="node failed"):
            card()
        assert same_models(before)
    flaky.after = math.inf
    assert root.reliability(1.0) == ref
    # the compiled route: a k-out-of-n group refused on its first evaluation
    a = Block("A", c(0.9))
    bad = Series([a, KofN(3, [Block("B", c(0.9))])])
    before = models(bad)
    with refused("core.prumel.k_of_n_group", "k-of-n", 3, 1):
        p.importance(bad, 1.0)
    assert same_models(before)


class SlowSeries:
    """A group node of the caller's own (the engine calls it back): a series
    of its children that hands the interpreter to other threads at every
    evaluation, so that analyses in several threads interleave."""

    def __init__(self, children, name="slow"):
        self.children = children
        self.name = name

    def reliability(self, t):
        time.sleep(1e-4)
        return math.prod(ch.reliability(t) for ch in self.children)


CARDS = {
    "importance": lambda root: p.importance(root, 500.0),
    "mc_check": lambda root: p.mc_check(root, 500.0, sims=40),
    "minimal_cut_sets": lambda root: p.minimal_cut_sets(root),
    "system_band": lambda root: p.system_band(root, 500.0),
    "tornado": lambda root: p.tornado(root, 500.0, 1000.0),
}


@pytest.mark.parametrize("card", sorted(CARDS))
def test_a_second_concurrent_analysis_of_one_tree_is_refused(card):
    # Forcing the caller's blocks while another thread analyses the same tree
    # once gave 78 of 80 results wrong; now the second analysis is refused
    # and every analysis that runs gives the single-thread answer.
    blocks = [Block(n, weibull(1.5, 1000.0 * (k + 1)), r_band_fn=lambda t: (0.5, 0.7)) for k, n in enumerate("ABCD")]
    root = Parallel([SlowSeries(blocks[:2]), SlowSeries(blocks[2:])])
    before = models(root)
    run = CARDS[card]
    want = run(root)
    results, errors = [], []

    def worker(barrier):
        barrier.wait()
        try:
            results.append(run(root))
        except RuntimeError as e:
            errors.append(str(e))

    # rounds of six analyses at once, until two of them have overlapped
    for rounds in attempts("two analyses of the tree overlapping"):
        barrier = threading.Barrier(6)
        threads = [threading.Thread(target=worker, args=(barrier,)) for _ in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join()
        if errors:
            break
    assert len(results) + len(errors) == 6 * (rounds + 1)
    assert all(r == want for r in results)
    assert set(errors) <= {tx("core.prumel.diagram_in_use")}
    assert same_models(before)
    # once they are done the tree is free again
    assert run(root) == want


class SlowLaw:
    """A law of the caller's own that hands the interpreter to other threads."""

    def __init__(self, law):
        self.law = law

    def reliability(self, t):
        time.sleep(1e-5)
        return self.law.reliability(t)

    def pdf(self, t):
        return self.law.pdf(t)


def run_threads(jobs):
    out, errors = [None] * len(jobs), []
    barrier = threading.Barrier(len(jobs))

    def work(i):
        barrier.wait()
        try:
            out[i] = jobs[i]()
        except Exception as e:  # noqa: BLE001 - every error is reported by the test
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(len(jobs))]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    return out


@pytest.mark.parametrize("wrap", [lambda m: m, SlowLaw], ids=["native", "callers-law"])
def test_cards_leave_the_callers_objects_alone_while_other_threads_use_them(wrap):
    # The cards once forced and scaled the caller's blocks: four threads on
    # one tornado left eta at 3300 or 2700, and 63 of 64 Monte Carlo checks
    # in other threads read R = 0 or 1. They now work on compiled copies.
    a = Block("A", wrap(weibull(1.5, 3000.0)))
    b = Block("B", wrap(weibull(2.0, 2000.0)))
    u = [Block(f"U{i}", weibull(1.2, 1500.0)) for i in range(2)]
    root = Parallel([Series([a, b]), Standby(u)])
    before = models(root)
    eta = (a.model.law if wrap is SlowLaw else a.model).params["eta"]
    cards = [lambda: p.tornado(root, 500.0, 2000.0), lambda: p.mc_check(root, 500.0, sims=300),
             lambda: p.importance(root, 500.0), lambda: p.minimal_cut_sets(root),
             lambda: p.evaluate(root, 500.0).r_mission]
    want = [card() for card in cards]
    got = run_threads([cards[i % len(cards)] for i in range(10)])
    assert got == [want[i % len(cards)] for i in range(10)]
    assert same_models(before)
    assert (a.model.law if wrap is SlowLaw else a.model).params["eta"] == eta


def test_tornado_leaves_the_callers_standby_caches_and_models_on_a_failure():
    law = Wrapped(weibull(1.5, 1000.0))
    g = Standby([Block("U1", weibull(1.5, 1000.0)), Block("U2", weibull(1.5, 1000.0))])
    root = Series([Block("A", weibull(1.1, 800.0)), g, Block("F", law)])
    p.evaluate(root, 300.0)  # its grids fill the group's table
    table, before = g._conv, models(root)
    assert table is not None
    law.fail_after = law.calls + 5
    with pytest.raises(RuntimeError, match="law failed"):
        p.tornado(root, 300.0, 500.0)
    assert same_models(before) and g._conv is table


def test_an_analysis_called_back_from_inside_another_is_refused():
    blocks = [Block("A", expo(1e-3)), Block("B", expo(2e-3))]

    class Nested:
        def __init__(self, law):
            self.law, self.seen = law, []

        def reliability(self, t):
            if not self.seen:
                try:
                    p.importance(root, 10.0)
                except RuntimeError as e:
                    self.seen.append(str(e))
            return self.law.reliability(t)

    inner = Nested(expo(5e-4))
    root = SlowSeries(blocks + [Block("C", inner)])
    p.importance(root, 10.0)
    assert inner.seen == [tx("core.prumel.diagram_in_use")]


# ---- Monte Carlo check ----

def test_mc_check_matches_numpy_stream():
    A, B = Block("A", c(0.9)), Block("B", c(0.8))
    root = Series([A, B])
    est, hw = p.mc_check(root, 10.0)
    u = np.random.default_rng(p.MC_SEED).random((p.MC_SIMS, 2))
    want = np.count_nonzero((u[:, 0] < 0.9) & (u[:, 1] < 0.8)) / p.MC_SIMS
    assert est == want
    # the worked example's figures
    assert est == pytest.approx(0.72, abs=0.01) and hw == pytest.approx(0.0062, abs=5e-5)
    assert p.mc_check(root, 10.0) == (est, hw)
    assert p.mc_check(root, 10.0, seed=1) != (est, hw)
    # the callback route draws the same stream
    W = Series([Block("A", Wrapped(c(0.9))), Block("B", Wrapped(c(0.8)))])
    assert p.mc_check(W, 10.0, sims=500, seed=3) == p.mc_check(root, 10.0, sims=500, seed=3)
    # certain blocks and the floored half width
    assert p.mc_check(Block("X", c(1.0)), 1.0) == (1.0, pytest.approx(Z95 * math.sqrt(1e-12 / 20000)))
    assert p.mc_check(c(0.3), 1.0)[0] == 0.0 and p.mc_check(c(0.7), 1.0)[0] == 1.0


def test_mc_check_standby_units_share_a_state():
    u1, u2 = Block("U1", weibull(1.5, 800.0)), Block("U2", weibull(1.5, 800.0))
    sb = Standby([u1, u2])
    a = Block("A", c(0.95))
    root = Series([a, sb])
    before = models(root)
    rg = sb.reliability(700.0)
    est, _ = p.mc_check(root, 700.0, sims=4000, seed=11)
    u = np.random.default_rng(11).random((4000, 3))  # columns A, U1, U2
    assert est == np.count_nonzero((u[:, 0] < 0.95) & (u[:, 1] < rg)) / 4000
    assert same_models(before)


def test_mc_check_refusals_and_caller_generator():
    root = Block("A", c(0.9))
    for sims in (0, -5, 10_000_001):
        with refused("core.prumel.mc_sims_out_of_range", 10_000_000):
            p.mc_check(root, 1.0, sims=sims)
    # a seed numpy would read otherwise than meant, or refuse in its own words
    for seed in (math.nan, 1.5, True, "7", [1, 2]):
        with pytest.raises(TypeError, match=r"^seed must be an integer >= 0, a numpy Generator or None, not "):
            p.mc_check(root, 1.0, sims=10, seed=seed)
    with refused("core.prumel.mc_seed_negative", -1):
        p.mc_check(root, 1.0, sims=10, seed=-1)
    assert p.mc_check(root, 1.0, sims=10, seed=np.int64(3)) == p.mc_check(root, 1.0, sims=10, seed=3)
    assert p.mc_check(root, 1.0, sims=10, seed=None)[0] in [k / 10 for k in range(11)]
    g = np.random.default_rng(5)
    est, _ = p.mc_check(root, 1.0, sims=100, seed=g)
    assert est == np.count_nonzero(np.random.default_rng(5).random(100) < 0.9) / 100
    assert g.random() == np.random.default_rng(5).random(101)[100]


# ---- tornado ----

def test_tornado_identity_and_groups():
    e = Block("E", expo(0.001))
    (row,) = p.tornado(e, 100.0, 1000.0)
    # the worked example's figures: -factor and +factor of the MTBF itself
    assert row[0] == "E" and row[1] == pytest.approx(-99.99, abs=0.02) and row[2] == pytest.approx(100.01, abs=0.02)
    assert e.model.params == {"lambda": 0.001}
    units = [Block(f"P{i}", weibull(2.0, 900.0), template="P") for i in (1, 2, 3)]
    solo = Block("S", Durnop(kind="lognormal", params={"mu": 6.0, "sigma": 0.5}, shape=math.nan), template="Q")
    skip = [Block("L", Durnop(kind="logistic", params={"mu": 500.0, "s": 50.0}, shape=math.nan)), Block("H", c(0.99))]
    root = Series([KofN(2, units), solo] + skip)
    before = models(root)
    base = p.evaluate(root, 100.0)
    rows = p.tornado(root, 100.0, base.mtbf)
    assert sorted(r[0] for r in rows) == sorted([tx("core.prumel.label_units").format("P", 3), "Q"])
    swings = [abs(r[2] - r[1]) for r in rows]
    assert swings == sorted(swings, reverse=True)
    assert same_models(before) and p.evaluate(root, 100.0) == base
    # factor 0: equal changes, the rows in group order
    rows0 = p.tornado(root, 100.0, base.mtbf, factor=0.0)
    assert [r[0] for r in rows0] == [tx("core.prumel.label_units").format("P", 3), "Q"]
    assert all(r[1] == r[2] for r in rows0)


def test_tornado_refusals_and_skipped():
    e = Block("E", expo(0.001))
    for factor in (1.0, 1.5, -1.0, math.nan):
        with refused("core.prumel.tornado_factor_out_of_range"):
            p.tornado(e, 100.0, 1000.0, factor=factor)
    with refused("core.prumel.base_mtbf_not_finite"):
        p.tornado(e, 100.0, math.inf)
    nc = lambda: p.nonconst_model(0, -1, 100)  # noqa: E731
    t1, t2 = Block("T1", nc(), template="T"), Block("T2", nc(), template="T")
    n = Block("N", nc())
    sb = Standby([Block("U", nc()), Block("V", weibull(1.5, 100.0))], name="SB")
    root = Series([t1, t2, Pivot(n, Series([n]), Parallel([n])), sb, Block("W", weibull(1.5, 100.0))])
    assert p.tornado_skipped(root) == ["T", "N", "SB"]
    assert {r[0] for r in p.tornado(root, 10.0, 50.0)} == {"W", "V"}


@pytest.mark.parametrize("wrap", [False, True])
def test_band_forced_standby_states_draw_afresh(wrap):
    # Each forced state of a standby unit is evaluated from lives drawn for
    # that state: reusing the lives drawn with the unit working for the state
    # with it failed would give a Birnbaum importance of 0 and no band.
    u1 = Block("U1", weibull(1.5, 800.0), r_band_fn=lambda t: (0.55, 0.75))
    u2 = Block("U2", weibull(2.0, 600.0))
    a = Block("A", Wrapped(expo(1e-4)) if wrap else expo(1e-4))
    root = Series([a, Standby([u1, u2])])
    t = 500.0
    r0 = root.reliability(t)
    lo, hi, names = p.system_band(root, t)
    assert names == ["U1"] and lo < r0 < hi
    own = u1.model
    states = []
    for r in (1.0, 0.0):
        u1.model = _Certain(r, "forced")
        p._reset_standby(root)
        states.append(root.reliability(t))
    u1.model = own
    p._reset_standby(root)
    ru = u1.reliability(t)
    s = (logit(0.75) - logit(0.55)) / (2 * Z95)
    sd = s * ru * (1 - ru)
    s_sys = abs(states[0] - states[1]) * sd / (r0 * (1 - r0))
    assert (lo, hi) == pytest.approx((expit(logit(r0) - Z95 * s_sys), expit(logit(r0) + Z95 * s_sys)), rel=1e-12)
    assert root.children[1]._mc_lives is None and root.children[1]._conv is None


def test_a_long_monte_carlo_check_stops_with_keyboard_interrupt():
    import signal
    import time

    def stop(signum, frame):
        raise KeyboardInterrupt

    blocks = [Block(f"B{i}", weibull(1.5, 1000.0 + i)) for i in range(12)]
    root = Series([Parallel(blocks[:6]), KofN(3, blocks[6:])])
    before = models(root)
    previous = signal.signal(signal.SIGPROF, stop)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            p.mc_check(root, 300.0, sims=10_000_000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0
    assert same_models(before)
