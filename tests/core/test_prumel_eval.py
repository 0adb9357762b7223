"""Block diagrams: the system evaluation (checks, horizon, trapezoid mean
life, age searches, block rows) and the diagram texts and bookkeeping walks."""
import math
import re

import numpy as np
import pytest

import quorvel._testkit as tk
import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

MISSION_KEY = tx("core.prumel.mission_time_must_be")
TARGET_KEY = tx("core.prumel.target_system_reliability_must")


def expo(rate=0.001):
    return Durnop(kind="exponential", params={"lambda": rate}, shape=1.0)


def weib(beta, eta):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


def sev(mu=100.0, sigma=40.0):
    return Durnop(kind="sev", params={"mu": mu, "sigma": sigma}, shape=1.0)


# ---- evaluation ----

def test_single_exponential_block_figures():
    r = p.evaluate(Block("A", expo()), 100.0)
    assert r.r_mission == math.exp(-0.1)
    # the worked figure: horizon 25,600 h, trapezoid on 4,000 points
    assert r.mtbf == 1000.0034150306858
    x = np.linspace(0.0, 25600.0, 4000)
    assert r.mtbf == pytest.approx(float(np.trapezoid(np.exp(-x / 1000.0), x)), rel=1e-14)
    assert r.median == pytest.approx(1000 * math.log(2), rel=1e-13)
    assert r.b10 == pytest.approx(-1000 * math.log(0.9), rel=1e-13)
    assert (r.t_star, r.target_r, r.mission) == (None, None, 100.0)
    assert r.block_rows == [("A", "manual", math.exp(-0.1))]
    assert r.tree_text == "\u2022 A  [manual]" and r.warnings == []
    half = p.evaluate(root=Block("A", expo()), mission=100, target_r=0.5)
    assert half.t_star == half.median and half.mission == 100 and isinstance(half.mission, int)


def test_t_at_reliability_grows_its_bracket_from_hi_start():
    root = Block("A", expo())
    assert p.t_at_reliability(root, 0.5) == pytest.approx(1000 * math.log(2), rel=1e-13)
    assert p.t_at_reliability(root, r=0.9, hi_start=3.0) == pytest.approx(-1000 * math.log(0.9), rel=1e-13)


@pytest.mark.parametrize("r", [0, 0.0, 1.0, 1.5, -0.2, float("nan"), float("inf")])
def test_t_at_reliability_refuses_a_level_outside_zero_one(r):
    # the worked example's cooling line once answered 3.1e-61 h for NaN and
    # 1.5, 1,073,741,824 h for -0.2 and 25,881 h for 0
    line = Series([Parallel([Block("pump A", weib(2.2, 5020.0)), Block("pump B", weib(2.2, 5020.0))]),
                   Block("valve", expo(2e-5))])
    with pytest.raises(ValueError) as e:
        p.t_at_reliability(line, r)
    assert str(e.value) == tx("core.prumel.reliability_level_out_of_range").format(float(r))


@pytest.mark.parametrize("hi_start", [0.0, -1.0, float("inf"), float("nan")])
def test_t_at_reliability_refuses_a_first_bound_that_is_not_positive_and_finite(hi_start):
    with pytest.raises(ValueError) as e:
        p.t_at_reliability(Block("A", expo()), 0.5, hi_start)
    assert str(e.value) == tx("core.prumel.hi_start_out_of_range")


def test_series_of_weibull_blocks_is_the_product_of_their_reliabilities():
    laws = [weib(1.5, 1000.0), weib(0.8, 5000.0), weib(3.0, 2000.0)]
    blocks = [Block(f"W{i}", m, source="fit") for i, m in enumerate(laws)]
    mission = 400.0
    r = p.evaluate(Series(blocks), mission, 0.25)
    want = math.prod(math.exp(-((mission / m.params["eta"]) ** m.params["beta"])) for m in laws)
    assert r.r_mission == pytest.approx(want, rel=1e-14)
    assert [row[:2] for row in r.block_rows] == [("W0", "fit"), ("W1", "fit"), ("W2", "fit")]
    for (name, source, rel), m in zip(r.block_rows, laws):
        assert rel == m.reliability(mission)

    def system(t):
        return math.prod(m.reliability(t) for m in laws)

    for age, level in ((r.b10, 0.9), (r.median, 0.5), (r.t_star, 0.25)):
        assert system(age) == pytest.approx(level, rel=1e-12)


def test_constant_roots():
    # A system that cannot fail has no finite mean life or B10: once answered
    # with the edge of the bracket, 50 h x 2**24 for all three. One that has
    # failed at every age has them at 0 (once 50 h x 2**-201).
    up = p.evaluate(_Certain(1.0, "short"), 50.0, 0.5)
    assert up.r_mission == 1.0 and up.mtbf == up.b10 == up.median == up.t_star == math.inf
    assert up.block_rows == [] and up.tree_text == "(short)"
    assert up.warnings == [tx("core.prumel.reliability_does_not_fall")]
    down = p.evaluate(_Certain(0.0, "open"), 50.0, 0.5)
    assert down.r_mission == 0.0 and down.mtbf == down.b10 == down.median == down.t_star == 0.0
    assert down.warnings == []


@pytest.mark.parametrize("mission", [0, -5.0, float("nan"), float("inf"), -float("inf")])
def test_mission_refused_before_anything_else(mission):
    with pytest.raises(ValueError) as e:
        p.evaluate(KofN(0, []), mission, 7.0)
    assert str(e.value) == MISSION_KEY


def test_a_mission_at_the_top_of_the_double_range_is_evaluated():
    # The laws' exponentials overflow there; the reliability is 0, not an
    # OverflowError. The mean life is the diagram's own (it once was half the
    # first grid step, mission / 7998 = 1.25e304 h); the reference is scipy's
    # quadrature of the product of the Weibull law and the sev law truncated at 0.
    from scipy import integrate

    def system(t):
        weibull = math.exp(-((t / 1000.0) ** 1.5))
        sev_law = math.exp(-math.exp((t - 100.0) / 40.0)) / math.exp(-math.exp(-100.0 / 40.0))
        return weibull * sev_law

    want = integrate.quad(system, 0.0, 2000.0, epsabs=1e-12, epsrel=1e-12, limit=200)[0]
    root = Series([Block("A", weib(1.5, 1000.0)), Block("B", sev())])
    r = p.evaluate(root, 1e308)
    assert r.r_mission == 0.0 and [row[2] for row in r.block_rows] == [0.0, 0.0]
    assert r.mtbf == pytest.approx(want, rel=1e-7)
    ordinary = p.evaluate(root, 100.0)
    assert ordinary.mtbf == pytest.approx(want, rel=1e-5)
    assert (r.b10, r.median) == pytest.approx((ordinary.b10, ordinary.median), rel=1e-13)


class Answers:
    """A law of the caller's own that answers one value at every age above 0."""

    def __init__(self, value):
        self.value = value

    def reliability(self, t):
        return 1.0 if t <= 0 else self.value

    def pdf(self, t):
        return 0.0


@pytest.mark.parametrize("value", [float("nan"), 1e300, 1.5, -0.5, float("inf")])
def test_a_law_value_that_is_no_probability_is_refused(value):
    # Used as it was, it once gave R = 7e298 or B10 = 1.6e-58 h.
    def refusal(name, age):
        text = tx("core.prumel.law_value_not_a_probability").format(name, float(value), age)
        return pytest.raises(ValueError, match="^" + re.escape(text) + "$")

    root = Series([Block("A", expo()), Block("B", Answers(value))])
    with refusal("B", 100.0):
        p.evaluate(root, 100.0)
    with refusal("B", 100.0):
        p.importance(root, 100.0)
    with refusal("B", 100.0):
        p.mc_check(root, 100.0, sims=10)
    with refusal("B", 50.0):
        Block("B", Answers(value)).reliability(50.0)
    # a standby unit's law feeds the convolution table
    with refusal("U", 1.0):
        p.evaluate(Standby([Block("U", Answers(value)), Block("V", expo())]), 100.0)
    # the inverse-life sampler keeps its own rule for such values
    assert p._inverse_life(Answers(value), 0.5) > 0 or math.isnan(p._inverse_life(Answers(value), 0.5))


@pytest.mark.parametrize("target", [0, 0.0, 1, 1.5, -0.2, float("nan")])
def test_target_refused_outside_zero_one(target):
    with pytest.raises(ValueError) as e:
        p.evaluate(Block("A", expo()), 10.0, target)
    assert str(e.value) == TARGET_KEY


def _refusal(root):
    with pytest.raises(ValueError) as e:
        p.evaluate(root, 10.0)
    return str(e.value)


def test_tree_check_refusals_in_pre_order():
    a = Block("A", expo())
    assert _refusal(KofN(0, [a], name="K")) == tx("core.prumel.k_of_n_group").format("K", 0, 1)
    assert _refusal(KofN(3, [a, a], name="K")) == tx("core.prumel.k_of_n_group").format("K", 3, 2)
    assert _refusal(KofN(0, [], name="K")) == tx("core.prumel.group_is_empty").format("K")
    assert _refusal(Series([a, Standby([], name="S")])) == tx("core.prumel.group_is_empty").format("S")
    for sw in (0.0, 1.5, float("nan")):
        assert _refusal(Standby([a, a], sw, "SB")) == tx(
            "core.prumel.standby_group_switch_reliability").format("SB")
    assert p.evaluate(Standby([Block("U", expo()), Block("V", expo())], 1.0), 10.0).r_mission > 0.99
    missing = Block("deep", expo())
    missing.model = None
    root = Parallel([Series([a, KofN(1, [a])]), Series([a, Parallel([missing])])])
    assert _refusal(root) == tx("core.prumel.block_has_no_model").format("deep")
    root.children[0].children.append(Parallel([]))
    assert _refusal(root) == tx("core.prumel.group_is_empty").format("parallel")
    assert p._validate(Series([a])) is None


def test_shared_block_yields_one_row_and_pivot_evaluates_by_decomposition():
    a, b, c, d, e = (Block(n, weib(1.2, s)) for n, s in zip("ABCDE", (900.0, 1100.0, 1300.0, 1500.0, 700.0)))
    # a bridge pivoting on E: shorted, (A|C) in series with (B|D); removed, (A-B)|(C-D)
    root = Pivot(e, Series([Parallel([a, c]), Parallel([b, d])]), Parallel([Series([a, b]), Series([c, d])]))
    r = p.evaluate(root, 300.0)
    assert [row[0] for row in r.block_rows] == ["E", "A", "C", "B", "D"]
    R = {n: blk.reliability(300.0) for n, blk in zip("ABCDE", (a, b, c, d, e))}
    upper = (1 - (1 - R["A"]) * (1 - R["C"])) * (1 - (1 - R["B"]) * (1 - R["D"]))
    lower = 1 - (1 - R["A"] * R["B"]) * (1 - R["C"] * R["D"])
    assert r.r_mission == pytest.approx(R["E"] * upper + (1 - R["E"]) * lower, rel=1e-14)


def test_evaluation_fills_the_standby_caches_and_reads_them_later():
    g = Standby([Block("U", weib(1.5, 1000.0)), Block("V", weib(1.5, 1000.0))], name="SB")
    r = p.evaluate(Series([g]), 1000.0)
    # mpmath's quadrature of the convolution at 40 digits: 0.82118567305255136
    assert r.r_mission == 0.8211856730525514
    assert g._conv is not None and g._mc_lives is None
    assert [row[0] for row in r.block_rows] == ["U", "V"]
    assert r.block_rows[0][2] == math.exp(-1.0)


def age_by_age(root, mission, target=None):
    """evaluate's answers from the root's reliability asked age by age: the
    doubling horizon, the trapezoid on 4,000 points, 200 halvings a level.
    The grid's and the searches' ages are asked as the grid asks them (a
    standby group reads its table there); the mission's as a node's
    reliability(t), asked for its own sake (a group then integrates its
    convolution at that age)."""
    def R(t):
        return tk.reliability_by_age(root, [t])[0]

    h = mission
    while R(h) > 1e-6 and h < mission * 1e7:
        h *= 2
    x = np.linspace(0.0, h, 4000)
    mtbf = float(np.trapezoid(tk.reliability_by_age(root, list(x)), x))

    def search(rr):
        lo, hi = 0.0, h
        for _ in range(200):
            mid = (lo + hi) / 2
            if R(mid) > rr:
                lo = mid
            else:
                hi = mid
        return (lo + hi) / 2

    return root.reliability(mission), mtbf, search(0.9), search(0.5), None if target is None else search(target)


def grid_diagrams():
    a, b, c = Block("A", weib(1.5, 1000.0)), Block("B", expo(2e-4)), Block("C", weib(0.7, 3000.0))
    yield "series, parallel, k-of-n", Series([Parallel([a, b]), KofN(2, [a, b, c]), Block("S", sev(300.0, 90.0))])
    yield "pivot over shared blocks", Pivot(a, Parallel([b, c]), Series([b, c]))
    yield "standby table", Series([Standby([Block("U", weib(1.5, 1000.0)), Block("V", expo(1e-3))]), b])
    yield "standby lives", Parallel([Standby([Block(f"M{i}", weib(2.0, 500.0)) for i in range(4)]), c])
    yield "standby closed form", Standby([Block("E1", expo(1e-3)), Block("E2", expo(1e-3))], switch_r=0.9)
    yield "constants", Series([Parallel([_Certain(0.0, "open"), a]), _Certain(1.0, "short")])
    yield "lindhove and nonconst", Series([
        Block("L", Durnop(kind="lindhove", params={"beta": 2.0, "eta": 800.0, "gamma": 150.0}, shape=2.0)),
        Block("N", Durnop(kind="nonconst", params={"a": -1e-8, "b": -1e-5, "c": 1.0, "t_stop": 6000.0}, shape=1.0))])


# the diagrams are built inside the test, so that no engine object outlives
# the session in pytest's parameters
@pytest.mark.parametrize("case", [n for n, _ in grid_diagrams()])
def test_evaluation_equals_the_algebra_asked_age_by_age(case):
    root = dict(grid_diagrams())[case]
    # evaluate takes the integration grid node by node over blocks of ages;
    # its answers are those of the root asked at one age after another
    r = p.evaluate(root, 700.0, 0.3)
    r_mission, mtbf, b10, median, t_star = age_by_age(root, 700.0, 0.3)
    assert (r.r_mission, r.mtbf, r.t_star) == (r_mission, mtbf, t_star)
    # from one half up the search runs on the unreliability (its digits near
    # R = 1), which meets the same crossing to a few units in the last place
    assert (r.b10, r.median) == pytest.approx((b10, median), rel=8 * 2.0**-52, abs=0.0)
    # asked for its own sake, the root answers as on the grid but where a
    # standby group's reliability is near 1, and there within its table's
    # accuracy
    x = list(np.linspace(0.0, 700.0 * 64, 400))
    assert [root.reliability(t) for t in x] == pytest.approx(tk.reliability_by_age(root, x), rel=0.0, abs=1e-7)


def test_an_error_on_the_grid_is_the_one_the_ages_in_turn_meet():
    # down from 500 h on, so the mission and the horizon never reach the
    # second block; the first positive age of the grid does, and its model
    # lacks a parameter (its key error is the life model's sentence naming
    # the parameter and the kind; it was the bare key 'eta')
    cut = Durnop(kind="nonconst", params={"a": 0.0, "b": -1e-3, "c": 1.0, "t_stop": 500.0}, shape=1.0)
    lacking = Durnop(kind="weibull", params={"beta": 1.5}, shape=1.5)
    root = Series([Block("Z", cut), Block("W", lacking)])
    with pytest.raises(KeyError) as by_age:
        age_by_age(root, 700.0)
    with pytest.raises(KeyError) as got:
        p.evaluate(root, 700.0)
    text = tx("estimate.durnop.model_parameter_missing").format("weibull", "eta", "'beta' and 'eta'")
    assert got.value.args == by_age.value.args == (text,)


def test_no_python_call_per_block_for_our_own_laws(monkeypatch):
    calls = []
    original = Durnop.reliability

    def counting(self, t):
        calls.append(t)
        return original(self, t)

    class Probe:
        def __init__(self):
            self.n = 0

        def reliability(self, t):
            self.n += 1
            return math.exp(-t / 3000.0)

    probe = Probe()
    root = Series([Block(f"W{i}", weib(1.5, 2000.0 + i)) for i in range(10)] + [Block("probe", probe)])
    monkeypatch.setattr(Durnop, "reliability", counting)
    r = p.evaluate(root, 100.0, 0.5)
    assert calls == []
    # the probe is asked once per root evaluation: about 4,600 per call
    assert 4600 <= probe.n <= 4650
    assert r.r_mission > 0


def test_truncated_law_gives_a_warning():
    r = p.evaluate(Series([Block("S", sev()), Block("A", expo())]), 10.0)
    law = Block("S", sev()).model
    assert r.warnings == [tx("prumel.truncated_mass").format(name="S", family=law.label(), mass=law.f0, decimals=3)]


def test_two_blocks_of_one_name_are_evaluated_apart_with_a_caution():
    # the cards that list blocks by name refuse such a diagram; evaluate keeps
    # the blocks apart (they are distinct objects) and says so
    a1, a2, b = Block("A", expo(1e-3)), Block("A", expo(2e-3)), Block("B", expo())
    root = Series([Parallel([a1, b]), Parallel([a2, b]), Block("S", sev()), Block("A", expo(3e-3))])
    r = p.evaluate(root, 100.0)
    law = Block("S", sev()).model
    assert r.warnings == [tx("prumel.truncated_mass").format(name="S", family=law.label(), mass=law.f0, decimals=3),
                          tx("core.prumel.blocks_share_a_name").format(3, "A")]
    assert "3 different blocks are named 'A'" in r.warnings[1]
    # B stands in both pairs: up, both pairs work; down, both A's must
    rb, rs = math.exp(-0.1), Block("S", sev()).reliability(100.0)
    expect = (rb * rs * math.exp(-0.3)
              + (1 - rb) * math.exp(-0.1) * math.exp(-0.2) * rs * math.exp(-0.3))
    assert r.r_mission == pytest.approx(expect, rel=1e-13)
    # one block object placed twice is one block: no caution
    assert p.evaluate(Parallel([Series([a1, b]), Series([a1, Block("C", expo())])]), 100.0).warnings == []
    with pytest.raises(ValueError, match="Several blocks are named 'A'"):
        p.importance(root, 100.0)


# ---- walks and texts ----

def test_walk_blocks():
    out = ["x"]
    p._walk_blocks(_Certain(1.0, "c"), out)
    assert out == ["x"]
    a, b, c = Block("A", expo()), Block("B", expo()), Block("C", expo())
    p._walk_blocks(a, out)
    assert out == ["x", a]
    root = Pivot(a, Series([b, a]), Parallel([a, _Certain(0.0, "n"), c]))
    out = []
    p._walk_blocks(root, out)
    assert out == [a, b, c]
    out = []
    p._walk_blocks(root, out, {id(b)})
    assert out == [a, c]
    twin = Block("A", a.model)
    out = []
    p._walk_blocks(Series([a, twin]), out)
    assert out[0] is a and out[1] is twin


def test_standby_units_and_template_groups():
    a, b, c = Block("A", expo()), Block("B", expo()), Block("C", expo())
    assert p.standby_units(Series([a, b])) == {}
    g = Standby([a, b], name="SB")
    root = Series([c, Parallel([Series([g])])])
    units = p.standby_units(root)
    assert set(units) == {id(a), id(b)} and units[id(a)] is g
    assert p.has_template_group(KofN(1, [a])) is True
    assert p.has_template_group(a) is False
    assert p.has_template_group(Series([a, b, Parallel([Series([Standby([c])])])])) is True
    assert p.has_template_group(Series([a, Parallel([b])])) is False


def test_display_names():
    a, b, c = Block("A", expo()), Block("B", expo()), Block("C", expo())
    names = p.display_names(Series([c, Standby([a, b], name="SB")]))
    assert names == {"C": "C", "A": "SB (standby group of 2, treated as one unit)",
                     "B": tx("core.prumel.standby_group_of_treated").format("SB", 2)}
    assert list(names) == ["C", "A", "B"]
    # equal names share one entry, decided by the last of them
    dup = p.display_names(Series([Block("A", expo()), Standby([Block("A", expo())], name="G")]))
    assert dup == {"A": tx("core.prumel.standby_group_of_treated").format("G", 1)}


def test_tree_text():
    a, b = Block("A", expo()), Block("B", expo(), source="fit")
    series = tx("core.prumel.group_series")
    assert p._tree_text(Series([a, b])) == f"{series}\n  \u2022 A  [manual]\n  \u2022 B  [fit]"
    assert p._tree_text(Series([a, b], name="P")).split("\n")[0] == f"{series}  \u2014 P"
    assert p._tree_text(Parallel([a], name="series")).split("\n")[0] == tx("core.prumel.group_parallel")
    text = p._tree_text(Parallel([KofN(1, [a, b])]))
    assert text.split("\n") == [tx("core.prumel.group_parallel"), "  " + tx("core.prumel.group_k_of_n").format(1, 2),
                                "    \u2022 A  [manual]", "    \u2022 B  [fit]"]
    sb = p._tree_text(Standby([a, b], 0.9, "spares"), 1)
    assert sb.split("\n")[0] == "  " + tx("core.prumel.standby_switch").format(2, 0.9) + "  \u2014 spares"
    pivot = p._tree_text(Pivot(a, Series([b]), _Certain(0.0, "open")))
    assert pivot == (tx("core.prumel.bridge_pivot_on").format("", "A") + "  \u2022 A  [manual]\n"
                     + tx("core.prumel.if_pivot_works").format("") + f"    {series}\n      \u2022 B  [fit]\n"
                     + tx("core.prumel.if_pivot_fails").format("") + "    (open)")


def test_truncation_lines():
    units = [Block(f"K{i}", sev(), template="pumps") for i in range(3)]
    lines = p.truncation_lines(units)
    assert lines == [tx("prumel.truncated_mass").format(name="pumps", family=units[0].model.label(),
                                                        mass=units[0].model.f0, decimals=3)]

    class FullMass:
        kind = "logistic"
        params = {}

        def reliability(self, t):
            return 1.0

        def label(self):
            return "no mass below 0"

    none_below = Block("F", FullMass())
    assert none_below.model.f0 == 0.0
    assert p.truncation_lines([none_below, Block("W", weib(2.0, 10.0))]) == []
    named = p.truncation_lines([Block("S", sev(), template=""), Block("S", sev())])
    assert len(named) == 1 and named[0].startswith("S")


@pytest.mark.parametrize("kind, params, shown", [
    ("sev", {"mu": 100.0, "sigma": 40.0}, "7.881%"),  # F(0) = 1 - exp(-e^-2.5): three decimals as ever
    ("sev", {"mu": 100.0, "sigma": 10.0}, "0.0045%"),  # 1 - exp(-e^-10) = 4.54e-5
    ("sev", {"mu": 100.0, "sigma": 6.0}, "0.0000058%"),  # 5.78e-8: once "0.000%"
    ("logistic", {"mu": 100.0, "s": 3.0}, "0.00000000000033%"),  # 1 / (1 + e^(100/3)) = 3.3e-15
    ("logistic", {"mu": -30.0, "s": 1.0}, "99.99999999999%"),  # 1 - 9.4e-14: once "100.000%"
])
def test_the_truncation_caution_never_contradicts_the_mass(kind, params, shown):
    # the mass below 0 to two significant figures where three decimals would
    # show 0, and apart from all of it where they would show 100 %
    (line,) = p.truncation_lines([Block("S", Durnop(kind=kind, params=params, shape=1.0))])
    assert f" puts {shown} of its probability below age 0" in line


DEEP_SCRIPT = """
import sys, threading
import quorvel.core.prumel as p, quorvel.core.oxbrin as ox
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby
from quorvel.estimate.durnop import Durnop
law = Durnop(kind="exponential", params={"lambda": 1e-3}, shape=1.0)
class Own:
    def reliability(self, t): return law.reliability(t)
    def pdf(self, t): return law.pdf(t)
def tree(depth, shape):
    node = Block("leaf", Own())
    for i in range(depth):
        k = (i % 4) if shape == "mixed" else 3
        if k == 0: node = KofN(1, [node, Block(f"b{i}", law)])
        elif k == 1: node = Pivot(Block(f"p{i}", law), node, Block(f"q{i}", law))
        elif k == 2: node = Series([node])
        else: node = Parallel([node, Standby([Block(f"s{i}", law), Block(f"t{i}", law)])])
    return node
ids = {}
def uid(n):
    return ids.setdefault(id(n), len(ids) + 1)
out = []
# built here, on the main thread's stack: freeing a chain of thousands of
# nested Python objects is the interpreter's own work and needs a stack of
# its size
trees = [(depth, tree(depth, shape)) for depth in (int(a) for a in sys.argv[1:]) for shape in ("mixed", "parallel")]
def run():
    for depth, node in trees:
            for card in (lambda: p.evaluate(node, 10.0), lambda: p.importance(node, 10.0),
                         lambda: p.minimal_cut_sets(node, 3), lambda: p.tornado(node, 1.0, 100.0),
                         lambda: p.system_band(node, 10.0), lambda: p.mc_check(node, 10.0, sims=5),
                         lambda: p.standby_units(node), lambda: ox.simulate_ram_fast(node, 10.0, 100, id_of=uid)):
                try:
                    card()
                    out.append("ok")
                except RecursionError:
                    out.append("RecursionError")
threading.stack_size(256 * 1024)
th = threading.Thread(target=run)
th.start()
th.join()
print(" ".join(out))
"""


def test_deep_trees_in_a_thread_with_a_small_stack_never_crash():
    # A 300-deep tree evaluated in a thread of 256 KiB once overflowed the
    # stack and killed the process. The walks now stop with RecursionError
    # while stack is left; shallow trees are evaluated as ever.
    import subprocess
    import sys

    run = subprocess.run([sys.executable, "-c", DEEP_SCRIPT, "20", "300", "800", "2000"], capture_output=True,
                         text=True, timeout=600)
    assert run.returncode == 0, run.stderr[-2000:]
    results = run.stdout.split()
    assert len(results) == 4 * 2 * 8
    assert set(results) <= {"ok", "RecursionError"}
    assert results[:16] == ["ok"] * 16  # 20 levels fit
    assert "RecursionError" in results[48:]  # 2000 levels do not



# ---- values of the wrong type, in the engine's words ----

def three(**named):
    """A series of a and a parallel pair b, c, with fields set on b."""
    a, b, c = (Block(n, expo(0.001 * (i + 1))) for i, n in enumerate("abc"))
    for field, value in named.items():
        object.__setattr__(b, field, value)
    return Series([a, Parallel([b, c])])


def standby_with(switch_r):
    s = Standby([Block("u", expo()), Block("v", expo())])
    object.__setattr__(s, "switch_r", switch_r)
    return s


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("call, error, text", [
    # a complex number is refused, not cast to its real part
    (lambda: p.evaluate(three(), np.complex128(100.0)), TypeError, "mission must be a real number, not complex128"),
    (lambda: three().reliability(np.complex128(1.0)), TypeError, "t must be a real number, not complex128"),
    # what a law or a constant terminal answers must be a real number
    (lambda: p.evaluate(three(model=Answers("0.9")), 100.0), TypeError,
     "a law's reliability(t) must be a real number, not str"),
    (lambda: p.evaluate(Series([Block("a", expo()), _Certain([0.5], "x")]), 100.0), TypeError,
     "r of a constant terminal must be a real number, not list"),
    # a switch reliability that is no number is refused as one outside (0, 1]
    (lambda: p.evaluate(standby_with("0.9"), 100.0), ValueError,
     tx("core.prumel.standby_group_switch_reliability").format("standby")),
    # names compared or sorted must be texts
    (lambda: p.evaluate(three(name=np.array(["a", "a"])), 100.0), TypeError,
     "a block's name must be a str, not ndarray"),
    (lambda: p.minimal_cut_sets(three(name=7)), TypeError,
     "a block's name must be a str for its cut sets to be listed, not int"),
    # the band function of a block and what it answers
    (lambda: p.system_band(three(r_band_fn=[0.8, 0.9]), 100.0), TypeError,
     "block 'b': r_band_fn must be a callable giving the band (lo, hi) at an age, or None, not list"),
    (lambda: p.system_band(three(r_band_fn=lambda t: 0.9), 100.0), TypeError,
     "the band that r_band_fn of block 'b' returns must be a pair (lo, hi), not float"),
    (lambda: p.system_band(three(r_band_fn=lambda t: ("lo", 0.9)), 100.0), TypeError,
     "the low end of a block's band must be a real number, not str"),
    # typed values that are no numbers
    (lambda: p.nonconst_model("abc", -1.0, 100.0), ValueError,
     tx("core.prumel.value_not_a_number").format("a", "abc")),
    (lambda: p.durnop_from_manual("weibull", [1.5, "\udcff"]), ValueError,
     tx("core.prumel.value_not_a_number").format("values[1]", "\udcff")),
    (lambda: p.durnop_from_manual("weibull", np.array([1.5, 2j])), TypeError,
     "values[0] must be a real number, not complex128"),
    # a list shorter than the family reads keeps its out-of-range error type
    (lambda: p.durnop_from_manual("weibull", []), IndexError, tx("core.prumel.too_few_values").format(0, "weibull", 2)),
])
def test_values_of_the_wrong_kind_are_refused_in_the_engines_words(call, error, text):
    with pytest.raises(error) as info:
        call()
    assert str(info.value) == text


def test_a_name_with_a_lone_surrogate_is_read_as_text():
    root = three()
    root.name = "\udcff"
    res = p.evaluate(root, 100.0)
    assert "\udcff" in res.tree_text and res.r_mission == pytest.approx(root.reliability(100.0), rel=1e-15)
    assert list(p.minimal_cut_sets(root)) == [["a"], ["b", "c"]]
