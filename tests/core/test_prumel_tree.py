"""Block diagrams: the node types, their reliability algebra, the left
truncation of real-line laws, and the inverse-life sampler, on the compiled
evaluation and through the callback route for laws the engine does not know."""
import dataclasses
import math

import mpmath
import numpy as np
import pytest
from scipy import stats

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, KofN, Parallel, Pivot, Series, Standby, TruncatedLaw, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx


def c(r, name="c"):
    return _Certain(r, name)


class Probe:
    """A node or law of the caller's own: answers a fixed reliability and
    counts the ages it was asked at."""

    def __init__(self, r):
        self.r = r
        self.ages = []

    def reliability(self, t):
        self.ages.append(t)
        return self.r


def weibull(beta=1.5, eta=1000.0):
    return Durnop(kind="weibull", params={"beta": beta, "eta": eta}, shape=beta)


# ---- node algebra ----

# (node, expected) from the worked figures of the algebra.
ALGEBRA = [
    (Series([c(0.9), c(0.8)]), 0.72),
    (Parallel([c(0.9), c(0.8)]), 0.98),
    (KofN(2, [c(0.9), c(0.9), c(0.9)]), 0.972),
    (KofN(2, [c(0.9), c(0.8), c(0.7)]), 0.902),
    (KofN(1, [c(0.9), c(0.8), c(0.7)]), 0.994),
    (KofN(3, [c(0.9), c(0.8), c(0.7)]), 0.504),
    (Pivot(c(0.9), c(0.95), c(0.8)), 0.935),
    (Pivot(c(1.0), c(0.95), c(0.8)), 0.95),
    (Pivot(c(0.0), c(0.95), c(0.8)), 0.8),
    (Series([]), 1.0),
    (Parallel([]), 0.0),
]


@pytest.mark.parametrize("node, expected", ALGEBRA)
def test_algebra_figures(node, expected):
    assert node.reliability(10.0) == pytest.approx(expected, abs=1e-15)


def test_kofn_matches_enumeration_of_subsets():
    import itertools

    rs = [0.91, 0.42, 0.77, 0.6, 0.35, 0.99, 0.5]
    for k in range(1, len(rs) + 1):
        want = 0.0
        for up in itertools.product([0, 1], repeat=len(rs)):
            if sum(up) >= k:
                want += math.prod(r if u else 1 - r for r, u in zip(rs, up))
        assert KofN(k, [c(r) for r in rs]).reliability(1.0) == pytest.approx(want, abs=1e-14)
    # 1-of-n is the parallel answer, n-of-n the series answer
    nodes = [c(r) for r in rs]
    assert KofN(1, nodes).reliability(1.0) == pytest.approx(Parallel(nodes).reliability(1.0), abs=1e-15)
    assert KofN(7, nodes).reliability(1.0) == pytest.approx(Series(nodes).reliability(1.0), rel=1e-13)


@pytest.mark.parametrize("k, n", [(0, 3), (4, 3), (1, 0), (-2, 2)])
def test_kofn_refuses_k_outside_range_before_asking_children(k, n):
    probes = [Probe(0.9) for _ in range(n)]
    with pytest.raises(ValueError) as e:
        KofN(k, probes, name="pumps").reliability(5.0)
    assert str(e.value) == tx("core.prumel.k_of_n_group").format("pumps", k, n)
    assert all(pr.ages == [] for pr in probes)


def test_series_and_parallel_stop_at_the_child_that_settles_the_answer():
    for first in (0.0, -0.5):
        later = Probe(0.9)
        assert Series([Probe(0.5), Probe(first), later]).reliability(3.0) == 0.0
        assert later.ages == []
    later = Probe(0.9)
    assert Parallel([Probe(0.5), Probe(1.0), later]).reliability(3.0) == 1.0
    assert later.ages == []
    # children are asked in list order, each once, at the age given
    a, b = Probe(0.9), Probe(0.8)
    Series([a, b]).reliability(7.0)
    assert a.ages == [7.0] and b.ages == [7.0]


def test_pivot_asks_pivot_upper_lower_once_each():
    order = []

    class Rec:
        def __init__(self, tag, r):
            self.tag, self.r = tag, r

        def reliability(self, t):
            order.append(self.tag)
            return self.r

    Pivot(Rec("p", 0.9), Rec("u", 0.95), Rec("l", 0.8)).reliability(1.0)
    assert order == ["p", "u", "l"]


def test_certain_answers_its_constant_at_every_age():
    for r in (0.0, 1.0, 0.25):
        for t in (-5.0, 0.0, 1e-300, 3.0, 1e20):
            assert _Certain(r, "x").reliability(t) == r


# ---- node records ----

def test_nodes_are_mutable_dataclasses_with_the_fields_in_order():
    assert [f.name for f in dataclasses.fields(Block)] == ["name", "model", "source", "r_band_fn", "template"]
    assert [f.name for f in dataclasses.fields(KofN)] == ["k", "children", "name"]
    assert [f.name for f in dataclasses.fields(Pivot)] == ["pivot", "upper", "lower", "name"]
    b = Block("A", weibull())
    assert (b.source, b.r_band_fn, b.template) == ("manual", None, None)
    assert (Series([]).name, Parallel([]).name, KofN(1, []).name, Pivot(b, b, b).name, Standby([]).name) == (
        "series", "parallel", "k-of-n", "bridge", "standby")
    kids = [b]
    s = Series(kids)
    assert s.children is kids
    kids.append(c(0.5))
    assert s.reliability(1000.0) == pytest.approx(0.5 * math.exp(-1.0), rel=1e-15)


def test_pivot_children_is_a_fresh_list_of_pivot_upper_lower():
    a, u, l = c(0.9), c(0.8), c(0.7)
    pv = Pivot(a, u, l)
    kids = pv.children
    assert kids == [a, u, l] and kids[0] is a
    assert pv.children is not kids


def test_standby_caches_take_no_part_in_equality_or_repr():
    m = weibull()
    s1, s2 = Standby([Block("A", m)]), Standby([Block("A", m)])
    assert s1._mc_lives is None and s1._conv is None
    s1._mc_lives = [1.0]
    assert s1 == s2
    assert "_mc_lives" not in repr(s1) and "_conv" not in repr(s1)
    with pytest.raises(TypeError):
        Standby([], 1.0, "x", None)


def test_shared_block_forced_in_both_branches_of_a_pivot():
    a, b = Block("A", weibull()), Block("B", weibull(2.0, 800.0))
    root = Pivot(a, Parallel([a, b]), Series([a, b]))
    t = 500.0
    ra = a.reliability(t)
    # A stands in the pivot and in both branches: one block, so the upper
    # branch (A works) is up and the lower one (A failed) is down
    assert root.reliability(t) == pytest.approx(ra, rel=1e-14)
    saved = a.model
    a.model = _Certain(0.0, "forced")
    try:
        # forced failed: the pivot's lower branch, a series holding A, is down too
        assert root.reliability(t) == 0.0
        a.model = _Certain(1.0, "forced")
        assert root.reliability(t) == 1.0
    finally:
        a.model = saved
    assert a.model is saved


def test_a_tree_that_contains_itself_is_refused_by_name():
    s = Series([Block("A", weibull())], name="loop")
    s.children.append(s)
    inner = Parallel([Block("B", weibull())], name="inner")
    outer = Series([Block("C", weibull()), inner], name="outer")
    inner.children.append(outer)
    cases = [(s, "loop", lambda r: r.reliability(1.0)), (s, "loop", lambda r: p.evaluate(r, 1.0)),
             (outer, "outer", lambda r: p.evaluate(r, 1.0)), (outer, "outer", lambda r: p.minimal_cut_sets(r)),
             (outer, "outer", lambda r: p.importance(r, 1.0)), (outer, "outer", lambda r: p._tree_text(r)),
             (outer, "outer", lambda r: p.has_standby(r)), (outer, "outer", lambda r: p.tornado_skipped(r)),
             (outer, "outer", lambda r: p.display_names(r))]
    for root, name, call in cases:
        with pytest.raises(ValueError) as err:
            call(root)
        # the walk names a node of the loop it met twice
        assert str(err.value) in {tx("core.prumel.diagram_contains_itself").format(n) for n in (name, "inner")}
    # a tree nested deeply without a loop is still a RecursionError
    deep = Block("D", weibull())
    for _ in range(1200):
        deep = Series([deep])
    with pytest.raises(RecursionError):
        p.evaluate(deep, 1.0)


@pytest.mark.parametrize("k", [2.5, 2.0, np.float64(2.0), True, False, "2", None])
def test_k_of_n_takes_an_integer_k(k):
    units = [Block(n, weibull()) for n in "ABC"]
    with pytest.raises(TypeError, match="k must be an integer"):
        KofN(k, units)
    # a k set after the group was built is refused when it is evaluated
    group = KofN(2, units)
    group.k = k
    for call in (lambda: group.reliability(100.0), lambda: p.evaluate(group, 100.0)):
        with pytest.raises(TypeError, match="k must be an integer"):
            call()


def test_k_of_n_accepts_integers_of_any_kind():
    units = [Block(n, weibull()) for n in "ABC"]
    r = [u.reliability(100.0) for u in units]
    two = r[0] * r[1] + r[0] * r[2] + r[1] * r[2] - 2 * r[0] * r[1] * r[2]
    for k in (2, np.int64(2), np.uint8(2)):
        assert KofN(k, units).reliability(100.0) == pytest.approx(two, rel=1e-14)
    # out of range: still the evaluation's refusal with its figures
    with pytest.raises(ValueError) as e:
        KofN(4, units, name="K").reliability(100.0)
    assert str(e.value) == tx("core.prumel.k_of_n_group").format("K", 4, 3)


# ---- block laws ----

def test_block_on_a_durnop_is_bit_identical_to_its_reliability():
    for m in (weibull(), weibull(0.7, 50.0),
              Durnop(kind="lognormal", params={"mu": 6.0, "sigma": 0.8}, shape=0.8),
              Durnop(kind="gamma", params={"k": 2.5, "theta": 300.0}, shape=2.5),
              Durnop(kind="nonconst", params={"a": -1e-6, "b": -1e-4, "c": 1.0, "t_stop": 900.0}, shape=1.0)):
        b = Block("A", m)
        for t in (-1.0, 0.0, 1e-3, 17.0, 250.0, 999.5, 4000.0):
            assert b.reliability(t) == m.reliability(t)
        assert Series([b, Block("B", m)]).reliability(300.0) == math.exp(2 * math.log(m.reliability(300.0)))
        # one block placed twice is one unit
        assert Series([b, b]).reliability(300.0) == m.reliability(300.0)


def test_foreign_law_and_overridden_durnop_take_the_callback_route_with_the_same_answers():
    base = weibull()

    class Foreign:
        calls = 0

        def reliability(self, t):
            Foreign.calls += 1
            return base.reliability(t)

    class Overridden(Durnop):
        calls = 0

        def reliability(self, t):
            Overridden.calls += 1
            return super().reliability(t)

    over = Overridden(kind="weibull", params={"beta": 1.5, "eta": 1000.0}, shape=1.5)
    inst = weibull()
    inst.reliability = lambda t, _m=weibull(): _m.reliability(t) * 0.5  # set on the instance
    for t in (10.0, 700.0, 2500.0):
        native = Block("n", base).reliability(t)
        assert Block("f", Foreign()).reliability(t) == native
        assert Block("o", over).reliability(t) == native
        assert Block("i", inst).reliability(t) == native * 0.5
    assert Foreign.calls == 3 and Overridden.calls == 3
    for u in (0.1, 0.5, 0.93):
        want = p._inverse_life(base, u)
        assert p._inverse_life(Foreign(), u) == want
        assert p._inverse_life(over, u) == want
        assert p._inverse_life(Block("b", base), u) == want


def test_errors_of_a_law_pass_through_unchanged():
    class Boom(Exception):
        pass

    class Bad:
        def reliability(self, t):
            raise Boom("law failed")

    with pytest.raises(Boom, match="law failed"):
        Series([c(0.9), Block("X", Bad())]).reliability(1.0)
    # a model without reliability: refused when the block is built, and when
    # one is set on a block afterwards, when the block is evaluated
    class Flat:
        reliability = 0.9  # an attribute, not an operation

    for model in (object(), 0.9, "weibull", Flat()):
        with pytest.raises(TypeError, match="model must be a life law answering reliability"):
            Block("X", model)
    assert Block("X", None).model is None  # left for evaluate to refuse by name
    late = Block("X", weibull())
    late.model = object()
    with pytest.raises(TypeError, match="must answer reliability"):
        late.reliability(1.0)
    # but an error that evaluation never reaches is not raised
    assert Series([c(0.0), Block("X", Bad())]).reliability(1.0) == 0.0


def test_block_law_wraps_only_real_line_kinds_and_only_once():
    assert p.TRUNCATED_KINDS == ("sev", "logistic")
    for kind, params in [("weibull", {"beta": 2.0, "eta": 10.0}), ("loglogistic", {"mu": 3.0, "s": 0.5})]:
        m = Durnop(kind=kind, params=params, shape=1.0)
        assert p.block_law(m) is m
    plain = Probe(0.5)
    assert p.block_law(plain) is plain
    sev = Durnop(kind="sev", params={"mu": 100.0, "sigma": 40.0}, shape=1.0)
    law = p.block_law(sev)
    assert isinstance(law, TruncatedLaw) and law.base is sev
    assert p.block_law(law) is law
    b = Block("S", sev)
    assert isinstance(b.model, TruncatedLaw)
    assert Block("S2", b.model).model is b.model


@pytest.mark.parametrize("kind, params, ref", [
    ("sev", {"mu": 100.0, "sigma": 40.0}, stats.gumbel_l(loc=100.0, scale=40.0)),
    ("logistic", {"mu": 50.0, "s": 30.0}, stats.logistic(loc=50.0, scale=30.0)),
])
def test_truncated_law_against_scipy(kind, params, ref):
    base = Durnop(kind=kind, params=params, shape=2.0)
    b = Block("T", base)
    law = b.model
    assert law.kind == kind and law.params == params and law.params is not base.params
    assert law.shape == 2.0
    assert law.f0 == pytest.approx(ref.cdf(0.0), rel=1e-12)
    assert law.r0 + law.f0 == 1.0
    for t in (-3.0, 0.0):
        assert law.reliability(t) == 1.0 and b.reliability(t) == 1.0
        assert law.pdf(t) == 0.0
    for t in (1.0, 60.0, 150.0):
        assert law.reliability(t) == pytest.approx(ref.sf(t) / ref.sf(0.0), rel=1e-11)
        assert law.cdf(t) == pytest.approx((ref.cdf(t) - ref.cdf(0.0)) / ref.sf(0.0), rel=1e-11)
        assert law.cdf(t) + law.reliability(t) == pytest.approx(1.0, rel=0, abs=4e-16)
        assert law.pdf(t) == pytest.approx(ref.pdf(t) / ref.sf(0.0), rel=1e-11)
        assert b.reliability(t) == law.reliability(t)
    assert law.label() == base.label()
    with pytest.raises(AttributeError):
        law.mttf
    # u maps to F(t) = F(0) + u (1 - F(0)) on the base law
    u = 0.3
    t = p._inverse_life(law, u)
    assert ref.cdf(t) == pytest.approx(ref.cdf(0.0) + u * (1 - ref.cdf(0.0)), rel=1e-9)


def _sev_truncated_f(t, mu, sigma):
    # 1 - exp(-(H(t) - H(0))), the hazard gained since 0: e^(-mu/sigma) expm1(t/sigma)
    return -mpmath.expm1(-mpmath.exp(-mpmath.mpf(mu) / sigma) * mpmath.expm1(mpmath.mpf(t) / sigma))


def _logistic_truncated_f(t, mu, s):
    # 1 - R(t)/R(0) = (e^z(t) - e^z(0)) / (1 + e^z(t)), z(t) = (t - mu)/s
    z0, zt = -mpmath.mpf(mu) / s, (mpmath.mpf(t) - mu) / s
    return mpmath.exp(z0) * mpmath.expm1(mpmath.mpf(t) / s) / (1 + mpmath.exp(zt))


@pytest.mark.parametrize("kind, mu, w, t, closed", [
    ("sev", 1e6, 1e4, 1.0, _sev_truncated_f),           # 3.7e-48: 1 - R/R(0) was 0
    ("sev", 1e5, 2e3, 1.0 / 3600.0, _sev_truncated_f),
    ("sev", 100.0, 50.0, 1e-6, _sev_truncated_f),       # an eighth of the mass below 0
    ("sev", 8000.0, 10.0, 8000.0, _sev_truncated_f),    # e^(-800) times expm1(800): each beyond the doubles
    ("logistic", 1e3, 20.0, 1.0, _logistic_truncated_f),
    ("logistic", 100.0, 50.0, 1e-6, _logistic_truncated_f),
    ("logistic", -100.0, 50.0, 1e-3, _logistic_truncated_f),  # most of the mass below 0
    ("logistic", 3e4, 10.0, 3e4, _logistic_truncated_f),
])
def test_truncated_law_small_unreliability_keeps_its_digits(kind, mu, w, t, closed):
    key = "sigma" if kind == "sev" else "s"
    base = Durnop(kind=kind, params={"mu": mu, key: w}, shape=1.0)
    with mpmath.workdps(50):
        want = float(closed(t, mu, w))
    law = p.block_law(base)
    assert law.cdf(t) == pytest.approx(want, rel=1e-12, abs=0.0)
    # the diagrams' unreliability route: a pair in parallel fails only as both do
    pair = Parallel([Block("A", base), Block("B", base)])
    ((_, _, birnbaum, raw, _), _) = p.importance(pair, t)
    assert birnbaum == pytest.approx(want, rel=1e-12, abs=0.0)
    assert raw == pytest.approx(1.0 / want, rel=1e-12)


def test_truncated_law_of_a_law_with_no_mass_above_zero_is_refused():
    sev = Durnop(kind="sev", params={"mu": -500.0, "sigma": 1.0}, shape=1.0)
    with pytest.raises(ValueError) as e:
        Block("S", sev)
    assert str(e.value) == tx("prumel.no_mass_above_zero").format(sev.label())
    # So far below 0 that the law's exponential at age 0 leaves the double
    # range: still no mass above zero, not an OverflowError.
    for far in (Durnop(kind="logistic", params={"mu": -1e6, "s": 1.0}, shape=1.0),
                Durnop(kind="sev", params={"mu": -1e6, "sigma": 1.0}, shape=1.0)):
        with pytest.raises(ValueError) as e:
            Block("L", far)
        assert str(e.value) == tx("prumel.no_mass_above_zero").format(far.label())

    class NoShape:
        kind = "logistic"
        params = {"mu": 5.0, "s": 1.0}

        def reliability(self, t):
            return float("nan")

        def label(self):
            return "odd law"

    with pytest.raises(ValueError, match="odd law"):
        TruncatedLaw(NoShape())
    NoShape.reliability = lambda self, t: 0.75
    law = TruncatedLaw(NoShape())
    assert math.isnan(law.shape) and law.f0 == 0.25


# ---- inverse-life sampler ----

def test_inverse_life_figures():
    expo = Durnop(kind="exponential", params={"lambda": 0.001}, shape=1.0)
    assert p._inverse_life(expo, 0.5) == pytest.approx(1000 * math.log(2), rel=1e-12)
    assert p._inverse_life(expo, 1.0) == pytest.approx(1000 * math.log(1e12), rel=1e-12)
    assert p._inverse_life(expo, 0.0) == pytest.approx(1.0e-9, rel=1e-3)
    for u in (0.0, 0.4, 1.0, -3.0, 7.0):
        # a unit that never fails: once the bound's edge, 2**40 h
        assert p._inverse_life(_Certain(1.0, "up"), u) == math.inf
        assert p._inverse_life(_Certain(0.0, "down"), u) == 4.1359030627651384e-25
    assert p._inverse_life(model=expo, u=0.5) == p._inverse_life(expo, 0.5)


def test_inverse_life_asks_only_above_zero_and_a_bounded_number_of_times():
    class Law:
        def __init__(self, f):
            self.f, self.ages = f, []

        def reliability(self, t):
            self.ages.append(t)
            return self.f(t)

    for f, u in [(lambda t: math.exp(-t / 1000), 0.5), (lambda t: 0.0, 0.5),
                 (lambda t: math.exp(-t / 1e-3), 0.9), (lambda t: float("nan"), 0.2)]:
        law = Law(f)
        p._inverse_life(law, u)
        assert 81 <= len(law.ages) <= 121
        assert min(law.ages) > 0
    # a law that never fails: 41 doublings to 2**40 h, ten faster steps to
    # the top of the doubles, and no halvings
    law = Law(lambda t: 1.0)
    assert p._inverse_life(law, 0.5) == math.inf and len(law.ages) == 51
    # a failure-free period: the answer lies beyond it
    gap = Durnop(kind="lindhove", params={"beta": 2.0, "eta": 100.0, "gamma": 500.0}, shape=2.0)
    assert p._inverse_life(gap, 0.0) > 500.0
    # already at the target at 1 h: the answer is in (0, 1]
    fast = Durnop(kind="exponential", params={"lambda": 50.0}, shape=1.0)
    assert 0 < p._inverse_life(fast, 0.5) <= 1.0
    assert p._inverse_life(fast, 0.5) == p._inverse_life(fast, 0.5)
