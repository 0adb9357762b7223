"""Cold-standby groups: the four routes (constant, closed form, convolution
table, seeded Monte Carlo), their caches and reset, and the convolution
table against scipy's quadrature of the convolution."""
import math
import warnings

import numpy as np
import pytest
from scipy import integrate, stats

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Parallel, Pivot, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop
from quorvel.text import tx

from standby_refs import WeibullMath, q_scipy


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def expo(rate):
    return law("exponential", **{"lambda": rate})


def weib(beta=1.5, eta=1000.0):
    return law("weibull", beta=beta, eta=eta)


def group(laws, switch_r=1.0, name="standby"):
    return Standby([Block(f"U{i}", m) for i, m in enumerate(laws)], switch_r, name)


# ---- routes ----

@pytest.mark.parametrize("switch_r", [0.0, 1.5, float("nan")])
def test_at_age_zero_or_below_the_group_answers_one_whatever_the_switch(switch_r):
    g = group([weib(), weib()], switch_r)
    assert g.reliability(0.0) == 1.0 and g.reliability(-4.0) == 1.0


@pytest.mark.parametrize("switch_r", [0.0, 1.5, -0.2, float("nan"), "high"])
def test_switch_outside_zero_one_is_refused_with_the_group_name(switch_r):
    g = group([weib(), weib()], switch_r, name="SB1")
    with pytest.raises(ValueError) as e:
        g.reliability(10.0)
    assert str(e.value) == tx("core.prumel.standby_group_switch_reliability").format("SB1")
    assert g._conv is None and g._mc_lives is None


def test_empty_group_is_refused_as_empty():
    with pytest.raises(ValueError) as e:
        Standby([], name="spares").reliability(5.0)
    assert str(e.value) == tx("core.prumel.group_is_empty").format("spares")


@pytest.mark.parametrize("rs, want", [((1.0, 0.0), 1.0), ((0.0, 0.0), 0.0), ((0.0, 1.0, 0.0), 1.0)])
def test_constant_route_is_the_best_unit_and_ignores_the_switch(rs, want):
    for sw in (1.0, 0.5):
        g = Standby([Block(f"B{i}", weib()) for i in range(len(rs))], sw)
        for b, r in zip(g.children, rs):
            b.model = _Certain(r, "forced")
        assert g.reliability(100.0) == want
        assert g._conv is None and g._mc_lives is None


@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("sw", [1.0, 0.7])
def test_closed_form_for_identical_constant_rate_units(n, sw):
    lam, t = 0.002, 700.0
    g = group([expo(lam)] * n, sw)
    a = lam * t
    want = math.exp(-a) * sum((sw * a) ** j / math.factorial(j) for j in range(n))
    assert g.reliability(t) == pytest.approx(want, rel=1e-14)
    assert g._exp_rate() == lam and g._conv is None and g._mc_lives is None
    if sw == 1.0:
        assert g.reliability(t) == pytest.approx(stats.gamma(n, scale=1 / lam).sf(t), rel=1e-13)


def test_rates_compare_as_exact_floats():
    assert group([expo(0.001), expo(1e-3)])._exp_rate() == 0.001
    assert group([expo(0.001), expo(0.0010000001)])._exp_rate() is None
    assert group([expo(0.001), weib()])._exp_rate() is None
    assert Standby([])._exp_rate() is None
    bad = law("exponential", rate=0.1)
    with pytest.raises(KeyError):
        group([bad, bad]).reliability(3.0)


def test_two_different_rates_take_the_closed_form_of_the_hypoexponential():
    # their lives add up to a hypoexponential law: exact, with no table
    l1, l2, sw = 0.001, 0.002, 0.9
    g = group([expo(l1), expo(l2)], sw)
    assert g._exp_rate() is None and g._laws() is None
    for t in (50.0, 700.0, 2500.0):
        want = math.exp(-l1 * t) + sw * l1 / (l2 - l1) * (math.exp(-l1 * t) - math.exp(-l2 * t))
        assert g.reliability(t) == pytest.approx(want, rel=1e-13)
    p.evaluate(g, 700.0)
    assert g._conv is None and g._mc_lives is None


def test_three_different_rates_against_the_hypoexponential():
    rates = [0.001, 0.0025, 0.004]
    g = group([expo(r) for r in rates])
    for t in (100.0, 1000.0, 3000.0):
        want = sum(
            math.exp(-ri * t) * math.prod(rj / (rj - ri) for rj in rates if rj != ri) for ri in rates)
        assert g.reliability(t) == pytest.approx(want, abs=1e-7)


# Two Weibull units of shape 1.5 and scale 1000 h, a perfect switch, at
# 1000 h: R1(t) + integral f1(x) R2(t - x) dx by mpmath's quadrature at 40
# digits is 0.82118567305255136..., whose nearest double this is (the
# table's reading, 0.8211856730525511, lies 3 units of the last place off).
WORKED = 0.8211856730525514


def test_weibull_pair_reads_the_worked_figure():
    g = group([weib(), weib()])
    assert g.reliability(1000.0) == WORKED
    assert round(g.reliability(1000.0), 6) == 0.821186
    # asked at one age the group integrates its convolution there; the grids
    # of an evaluation read its table
    assert g._conv is None
    p.evaluate(g, 1000.0)
    assert g._conv.h == 32768.0 and len(g._conv.x) == p._StandbyTable.N == 2049
    assert g._conv(1000.0) == pytest.approx(WORKED, abs=1e-15)


def test_laws_decides_the_convolution_route():
    assert group([weib()])._laws() is None
    assert group([weib()] * 4)._laws() is None
    assert group([weib(), weib(), weib()])._laws() is not None

    class NoDensity:
        def reliability(self, t):
            return math.exp(-t / 900.0)

    assert group([weib(), NoDensity()])._laws() is None
    mixed = group([weib(), weib()])
    mixed.children[1].model = _Certain(1.0, "forced")
    assert mixed._laws() is None
    no_model = Standby([Block("A", weib()), object()])
    assert no_model._laws() is None


def _numpy_lives(laws, sw):
    """The Monte Carlo fill written out with numpy's Generator and the sampler."""
    rng = np.random.default_rng(20260810)
    totals = np.zeros(20000)
    alive = np.ones(20000, dtype=bool)
    for i, m in enumerate(laws):
        u = rng.random(20000)
        lives = np.array([p._inverse_life(m, x) for x in u])
        totals[alive] += lives[alive]
        if i < len(laws) - 1 and sw < 1.0:
            alive &= rng.random(20000) < sw
    return np.sort(totals)


@pytest.mark.parametrize("sw", [1.0, 0.8])
def test_monte_carlo_route_reproduces_numpys_stream(sw):
    laws = [weib(), weib(2.0, 500.0), weib(), weib(0.9, 800.0)]
    g = group(laws, sw)
    r = g.reliability(1500.0)
    lives = g._mc_lives
    assert isinstance(lives, np.ndarray) and lives.shape == (20000,)
    np.testing.assert_array_equal(lives, _numpy_lives(laws, sw))
    assert r == np.count_nonzero(lives > 1500.0) / 20000
    assert (r * 20000) == int(r * 20000)
    again = group(laws, sw)
    assert again.reliability(1500.0) == r


def test_monte_carlo_agrees_with_the_closed_form_where_both_apply():
    # four Weibull units of shape 1 (constant rate, though no law of kind
    # exponential, so sampled): the Monte Carlo route against the gamma
    # survival of four identical units
    lam = 0.001
    g = group([weib(1.0, 1 / lam)] * 4)
    ref = stats.gamma(4, scale=1 / lam)
    for t in (1000.0, 3000.0, 4000.0, 8000.0):
        sd = math.sqrt(ref.sf(t) * ref.cdf(t) / 20000)
        assert abs(g.reliability(t) - ref.sf(t)) < 4.5 * sd + 1e-12
    assert g._mc_lives is not None and g._conv is None


def test_single_non_exponential_unit_takes_the_monte_carlo_route():
    g = group([weib()])
    v = g.reliability(1000.0)
    assert g._mc_lives is not None
    assert abs(v - math.exp(-1.0)) < 0.015


def test_caches_are_used_until_reset_and_rebuilt_from_the_current_models():
    inner = group([weib(), weib()], name="inner")
    mc = group([weib()] * 4, name="mc")
    root = Series([Pivot(Block("P", weib()), Parallel([inner]), mc)])
    p.evaluate(root, 800.0)  # the grids fill the table
    table, lives = inner._conv, mc._mc_lives
    assert table is not None and lives is not None
    p.evaluate(root, 900.0)
    assert inner._conv is table and mc._mc_lives is lives
    # a replaced unit law gets the caches rebuilt from the current models
    for b in inner.children:
        b.model = weib(1.5, 2000.0)
    assert p.evaluate(inner, 2000.0).r_mission == WORKED
    assert inner._conv is not table and inner._conv(2000.0) == pytest.approx(WORKED, abs=1e-15)
    p._reset_standby(root)
    assert inner._conv is None and mc._mc_lives is None and mc._conv is None
    assert inner.reliability(2000.0) == WORKED


def fresh(g):
    return Standby([Block(b.name, b.model) for b in g.children], g.switch_r, g.name)


@pytest.mark.parametrize("change", [
    lambda g: setattr(g.children[1], "model", weib(1.5, 300.0)),          # a unit's law replaced
    lambda g: g.children[0].model.params.__setitem__("eta", 500.0),     # its parameters changed in place
    lambda g: setattr(g, "switch_r", 0.5),                                # the switch
    lambda g: g.children.append(Block("C", weib(1.2, 800.0))),           # a unit added
    lambda g: g.children.pop(),                                           # a unit removed (one left: Monte Carlo)
    lambda g: setattr(g.children[1], "model", law("lognormal", mu=6.5, sigma=0.8)),
], ids=["model", "params", "switch", "append", "pop", "family"])
def test_a_group_changed_after_its_first_evaluation_answers_as_a_fresh_one(change):
    # The caches of the first evaluation once answered on: 0.9427 where a
    # fresh group gave 0.6021, in evaluate and in the simulation alike.
    g = group([weib(), weib()])
    assert p.evaluate(g, 1000.0).r_mission == WORKED and g._conv is not None
    change(g)
    want = fresh(g).reliability(1000.0)
    assert g.reliability(1000.0) == want
    assert p.evaluate(g, 1000.0).r_mission == want
    ids = {"A": 1, "B": 2, "C": 3, "standby": 4}
    from quorvel.core import oxbrin
    run = oxbrin.simulate_ram_fast(g, 1000.0, 200, seed=3, id_of=lambda n: ids[n.name])
    assert run == oxbrin.simulate_ram_fast(fresh(g), 1000.0, 200, seed=3, id_of=lambda n: ids[n.name])


def test_caches_are_kept_while_nothing_they_depend_on_changes():
    g = group([weib(), weib()])
    g.reliability(1000.0)
    table = g._conv
    g.children[0] = Block("A2", weib())       # another block with an equal law
    g.children[1].model = weib()              # an equal law object
    g.name = "renamed"
    assert g.reliability(700.0) == fresh(g).reliability(700.0)
    assert g._conv is table


def test_an_error_while_filling_leaves_the_cache_empty_and_the_next_call_retries():
    class Flaky:
        fail = True

        def reliability(self, t):
            if Flaky.fail:
                raise RuntimeError("not yet")
            return math.exp(-t / 1000.0)

    g = group([Flaky(), weib()] * 2)
    with pytest.raises(RuntimeError, match="not yet"):
        g.reliability(10.0)
    assert g._mc_lives is None
    Flaky.fail = False
    g.children = g.children[:2] + [Block("X", weib())]
    # three units with one law lacking a density: Monte Carlo
    assert 0.0 < g.reliability(1000.0) <= 1.0 and g._mc_lives is not None


# ---- the convolution table ----

@pytest.mark.parametrize("params, want", [
    ({"t_stop": 500.0}, [500.0]),
    ({"t_stop": 0}, []),
    ({"t_stop": 500.0, "gamma": 100.0}, [500.0, 100.0]),
    ({"gamma": 0.0, "beta": 2.0}, []),
    (None, []),
    ({}, []),
])
def test_kinks(params, want):
    class Law:
        pass

    m = Law()
    if params is not None:
        m.params = params
    assert p._kinks(m) == want
    assert p._kinks(object()) == []


def test_table_break_points_and_nodes():
    a = law("lindhove", beta=2.0, eta=300.0, gamma=100.0)
    b = law("nonconst", a=-1e-6, b=-1e-4, c=1.0, t_stop=900.0)
    t = p._StandbyTable([a, b], 1.0)
    assert t.kinks == [100.0, 900.0, 1000.0]
    assert all(k in t.x for k in t.kinks if k < t.h)
    plain = p._StandbyTable([weib(), weib()], 1.0)
    assert plain.kinks == [] and len(plain.x) == 2049 and plain.x[0] == 0.0 and plain.x[-1] == plain.h
    assert len(plain.c) == len(plain.x) - 1 and all(len(k) == 4 for k in plain.c)
    again = p._StandbyTable([weib(), weib()], 1.0)
    assert again.x == plain.x and again.c == plain.c


def test_table_reading_at_the_ends_and_at_nodes():
    laws = [weib(0.8, 400.0), law("lognormal", mu=6.0, sigma=0.7)]
    t = p._StandbyTable(laws, 0.95)
    assert t(0.0) == 1.0 and t(-1.0) == 1.0
    assert t(t.h) == 0.0 and t(t.h * 3) == 0.0
    for x in t.x[1:-1:97]:
        assert t(x) == p._standby_pair(laws[0], laws[1].reliability, x, 0.95)
    # between nodes the reading does not increase and stays in [0, 1]
    s = np.linspace(0.0, 20000.0, 4001)
    v = np.array([t(x) for x in s])
    assert np.all(np.diff(v) <= 0) and v.min() >= 0 and v.max() <= 1


def test_standby_pair_at_age_zero_asks_nothing():
    class Never:
        def reliability(self, t):
            raise AssertionError

        def pdf(self, t):
            raise AssertionError

    assert p._standby_pair(Never(), lambda s: 1 / 0, 0.0, 1.0) == 1.0
    assert p._standby_pair(Never(), lambda s: 1 / 0, -2.0, 0.5, (1.0,)) == 1.0


class Ref:
    """A law for the reference integrals: scipy's quantiles (to split the
    integral) and the density and survival written out in plain math, so
    that scipy's quad runs fast."""

    def __init__(self, dist, pdf, sf):
        self.dist, self.pdf, self.sf = dist, pdf, sf

    def ppf(self, q):
        return self.dist.ppf(q)


def ref_weibull(beta, eta, loc=0.0):
    def sf(t):
        return 1.0 if t <= loc else math.exp(-(((t - loc) / eta) ** beta))

    def pdf(t):
        return 0.0 if t <= loc else beta / eta * ((t - loc) / eta) ** (beta - 1) * sf(t)

    return Ref(stats.weibull_min(beta, loc=loc, scale=eta), pdf, sf)


def ref_lognormal(mu, sigma):
    def sf(t):
        return 1.0 if t <= 0 else 0.5 * math.erfc((math.log(t) - mu) / (sigma * math.sqrt(2)))

    def pdf(t):
        if t <= 0:
            return 0.0
        z = (math.log(t) - mu) / sigma
        return math.exp(-0.5 * z * z) / (t * sigma * math.sqrt(2 * math.pi))

    return Ref(stats.lognorm(sigma, scale=math.exp(mu)), pdf, sf)


def ref_loglogistic(scale, s):
    c = 1 / s

    def sf(t):
        return 1.0 if t <= 0 else 1.0 / (1.0 + (t / scale) ** c)

    def pdf(t):
        if t <= 0:
            return 0.0
        z = (t / scale) ** c
        return c / t * z / (1.0 + z) ** 2

    return Ref(stats.fisk(c, scale=scale), pdf, sf)


def _convolution(d1, d2, t, sw):
    """R1(t) + sw * integral_0^t f1(x) R2(t - x) dx by scipy's quad, piece by
    piece between quantiles of both laws (heavy tails) and ages that close
    in geometrically on both ends (a density singular at 0, as x^(-2/3) of a
    loglogistic law of shape s = 3, and the cusp of R2 at age 0); each piece
    is its own integration. Checked against mpmath at 30 digits to 1e-8."""
    qs = [1e-12, 1e-8, 1e-4, 1e-2, 0.1, 0.3, 0.5, 0.7, 0.9, 0.99, 0.9999, 1 - 1e-8]
    pts = {0.0, t, t / 2}
    pts |= {t * 10.0**-k for k in range(1, 13)} | {t - t * 10.0**-k for k in range(1, 13)}
    pts |= {q for q in d1.ppf(qs) if 0 < q < t} | {t - q for q in d2.ppf(qs) if 0 < t - q < t}
    pts = sorted(p for p in pts if 0 <= p <= t)
    f1, r2 = d1.pdf, d2.sf
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", integrate.IntegrationWarning)
        total = math.fsum(integrate.quad(lambda x: f1(x) * r2(t - x), a, b, epsabs=0.0, epsrel=1e-13, limit=500)[0]
                          for a, b in zip(pts, pts[1:]) if b > a)
    return d1.sf(t) + sw * total


LN = math.log(1000.0)
FAMILIES = [
    ("weibull 0.7", law("weibull", beta=0.7, eta=1000.0), ref_weibull(0.7, 1000.0)),
    ("weibull 1.5", law("weibull", beta=1.5, eta=1000.0), ref_weibull(1.5, 1000.0)),
    ("lognormal 0.5", law("lognormal", mu=LN, sigma=0.5), ref_lognormal(LN, 0.5)),
    ("lognormal 1.5", law("lognormal", mu=LN, sigma=1.5), ref_lognormal(LN, 1.5)),
    ("lognormal 2.5", law("lognormal", mu=LN, sigma=2.5), ref_lognormal(LN, 2.5)),
    ("loglogistic 1", law("loglogistic", mu=LN, s=1.0), ref_loglogistic(1000.0, 1.0)),
    ("loglogistic 0.5", law("loglogistic", mu=LN, s=0.5), ref_loglogistic(1000.0, 0.5)),
    ("three-parameter weibull", law("lindhove", beta=1.8, eta=700.0, gamma=300.0), ref_weibull(1.8, 700.0, 300.0)),
]


@pytest.mark.parametrize("name, m, dist", FAMILIES, ids=[f[0] for f in FAMILIES])
def test_table_matches_the_convolution_by_scipy(name, m, dist):
    second, dist2 = weib(1.2, 1500.0), ref_weibull(1.2, 1500.0)
    sw = 0.9
    for laws, d1, d2 in (([m, m], dist, dist), ([second, m], dist2, dist)):
        t = p._StandbyTable(laws, sw)
        ages = np.concatenate([np.geomspace(1.0, min(t.h, 1e9), 40), [999.5, 1000.0, 1234.5]])
        worst = max(abs(t(a) - _convolution(d1, d2, a, sw)) for a in ages if a < t.h)
        assert worst < 1e-7, name


SHAPES = (
    [("weibull", b, law("weibull", beta=b, eta=1.0), ref_weibull(b, 1.0)) for b in (0.3, 0.7, 1.5, 5.0)]
    + [("lognormal", sg, law("lognormal", mu=0.0, sigma=sg), ref_lognormal(0.0, sg)) for sg in (0.5, 1.0, 2.0, 3.0)]
    + [("loglogistic", sh, law("loglogistic", mu=0.0, s=sh), ref_loglogistic(1.0, sh)) for sh in (0.2, 1.0, 2.0, 3.0)]
)


@pytest.mark.parametrize("family, shape, m, dist", SHAPES, ids=[f"{f[0]} {f[1]}" for f in SHAPES])
def test_table_meets_1e_7_across_the_shapes_of_each_family(family, shape, m, dist):
    # Light and heavy tails, densities singular at 0 (Weibull 0.3, loglogistic
    # 2 and 3) and the scale age itself, where body ages once split the
    # integrals a hair from their singular end (3.6e-4 off for loglogistic 3)
    # and too few nodes missed lognormal 1 by 2.5e-7.
    t = p._StandbyTable([m, m], 1.0)
    ages = np.concatenate([np.geomspace(1e-6, min(t.h, 1e8), 18), [0.5, 1.0, 2.0]])
    worst = max(abs(t(a) - _convolution(dist, dist, a, 1.0)) for a in ages if a < t.h)
    assert worst < 1e-7


def test_loglogistic_pair_at_its_scale_age():
    # Two loglogistic units of shape s = 3 at t = e^mu: mpmath's quadrature of
    # the convolution at 30 digits gives 0.760714059614088.
    g = group([law("loglogistic", mu=0.0, s=3.0)] * 2)
    assert g.reliability(1.0) == pytest.approx(0.760714059614088, abs=1e-9)


def test_heavy_tailed_pair_reads_the_true_convolution():
    # two loglogistic units of scale 1000 h and shape 1: the cube-law nodes
    # alone read 0.9957 at 1000 h, the convolution is 0.8207
    m = law("loglogistic", mu=LN, s=1.0)
    g = group([m, m])
    ref = ref_loglogistic(1000.0, 1.0)
    want = _convolution(ref, ref, 1000.0, 1.0)
    assert round(want, 4) == 0.8207
    assert g.reliability(1000.0) == pytest.approx(want, abs=1e-7)


def test_three_unit_table_matches_a_nested_scipy_convolution():
    d = [ref_weibull(1.5, 1000.0), ref_lognormal(math.log(800.0), 0.6), ref_weibull(0.9, 500.0)]
    laws = [weib(), law("lognormal", mu=math.log(800.0), sigma=0.6), weib(0.9, 500.0)]
    sw = 0.95
    t = p._StandbyTable(laws, sw)

    def rest(s):
        return _convolution(d[1], d[2], s, sw) if s > 0 else 1.0

    for age in (300.0, 2500.0):
        val = integrate.quad(lambda x: d[0].pdf(x) * rest(age - x), 0.0, age, epsabs=1e-12, epsrel=1e-10,
                             limit=200)[0]
        assert t(age) == pytest.approx(d[0].sf(age) + sw * val, abs=2e-7)


def test_copies_and_pickles_of_a_tree_keep_its_laws_and_filled_caches():
    import copy
    import pickle

    sev = law("sev", mu=500.0, sigma=100.0)
    g = Standby([Block("S", sev), Block("W", weib())], name="SB")
    root = Series([g, Block("T", law("logistic", mu=900.0, s=200.0))])
    want = p.evaluate(root, 800.0).r_mission  # its grids fill the table
    for clone in (copy.copy, copy.deepcopy, lambda o: pickle.loads(pickle.dumps(o))):
        other = clone(root)
        twin = other.children[0]
        assert twin._conv is not None
        assert twin._conv.x == g._conv.x and twin._conv.c == g._conv.c and twin._conv.h == g._conv.h
        assert other.reliability(800.0) == want
        law_copy, law_orig = other.children[1].model, root.children[1].model
        assert (law_copy.f0, law_copy.r0, law_copy.kind, law_copy.params) == (
            law_orig.f0, law_orig.r0, law_orig.kind, law_orig.params)
        assert law_copy.label() == law_orig.label()


def test_a_long_monte_carlo_fill_stops_with_keyboard_interrupt_and_keeps_no_cache():
    import signal
    import time

    def stop(signum, frame):
        raise KeyboardInterrupt

    g = group([weib(1.5, 1000.0 + i) for i in range(60)])
    previous = signal.signal(signal.SIGPROF, stop)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            g.reliability(5000.0)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 2.0
    assert g._mc_lives is None


# ---- small unreliabilities keep their digits ----
#
# A group of reliable units over a short mission fails with a probability far
# below the rounding of R near 1: 1 - R once gave two identical units at 1e-7
# per hour 2.4 % too much at 1 h and nothing at all at 1 s (so a block in
# series with the group got an RRW of inf), and a pair of rates 1e-7 and
# 2e-7, read from its table, 3.4 % too little at 1 h. The group's
# unreliability is seen through the RAW of a block A in series with it: A
# failed fails the system, so RAW(A) = 1 / Q_sys, Q_sys = 1 - R_A R_group.

def mp_group_r(rates, sw, t):
    """R of a cold-standby group of exponential units (mpmath, 360 digits, so
    that an R of 1e-300 survives the differences below): R = sum_k sw^(k-1)
    P(S_(k-1) <= t < S_k), S_k the sum of the first k lives, P(S_k <= t) from
    the hypoexponential (partial fractions) or, for equal rates, the Erlang
    law."""
    import mpmath as mp
    with mp.workdps(360):
        ls = [mp.mpf(x) for x in rates]
        t = mp.mpf(t)

        def cdf_sum(k):
            if k == 0:
                return mp.mpf(1)
            if len(set(rates[:k])) == 1:
                return mp.gammainc(k, 0, ls[0] * t, regularized=True)
            return 1 - sum(mp.exp(-li * t) * mp.fprod(lj / (lj - li) for j, lj in enumerate(ls[:k]) if j != i)
                           for i, li in enumerate(ls[:k]))

        f = [cdf_sum(k) for k in range(len(ls) + 1)]
        return sum(mp.mpf(sw) ** (k - 1) * (f[k - 1] - f[k]) for k in range(1, len(ls) + 1))


def mp_group_q(rates, sw, t):
    """1 - R of the same group."""
    import mpmath as mp
    with mp.workdps(360):
        return 1 - mp_group_r(rates, sw, t)


def raw_of_a_block_in_series(grp, t):
    a_rate = 1e-12
    rows = {row[0]: row for row in p.importance(Series([Block("A", expo(a_rate)), grp]), t)}
    return rows["A"][3]


@pytest.mark.parametrize("rates, sw, t, tol", [
    # the closed form of identical units: the Poisson tail of its terms
    ([1e-7, 1e-7], 1.0, 1.0, 1e-12),
    ([1e-7, 1e-7], 1.0, 1 / 3600, 1e-12),
    ([1e-9, 1e-9, 1e-9], 1.0, 8766.0, 1e-12),
    ([1e-5, 1e-5], 0.99, 1 / 3600, 1e-12),
    ([2e-7, 2e-7, 2e-7], 0.5, 10.0, 1e-12),
    # the convolution route, integrated anew below the table's accuracy
    ([1e-7, 2e-7], 1.0, 1.0, 1e-9),
    ([1e-7, 2e-7], 1.0, 1 / 3600, 1e-9),
    ([1e-5, 3e-5], 0.99, 1.0, 1e-9),
    ([1e-3, 1e-9], 1.0, 1000.0, 1e-9),
    ([1e-5, 2e-5, 3e-5], 1.0, 10.0, 1e-9),
    ([1e-4, 5e-5, 2e-4], 0.999, 1.0, 1e-9),
], ids=lambda v: repr(v))
def test_small_unreliability_of_a_group_against_its_closed_form(rates, sw, t, tol):
    grp = group([expo(x) for x in rates], sw)
    q_grp = mp_group_q(rates, sw, t)
    q_a = -math.expm1(-1e-12 * t)
    q_sys = float(q_grp + q_a - q_grp * q_a)
    assert raw_of_a_block_in_series(grp, t) == pytest.approx(1 / q_sys, rel=tol)
    # the age at which the group's reliability falls to 1 - q, q near the
    # group's unreliability at t: the same t back
    level = 1 - float(q_grp)
    if level < 1.0:
        import mpmath as mp
        back = p.t_at_reliability(grp, level)
        assert float(mp_group_q(rates, sw, back)) == pytest.approx(1 - level, rel=max(tol, 1e-12), abs=0.0)


def test_small_unreliability_of_a_weibull_pair_against_scipys_convolution():
    # no closed form: the unreliability integrated by scipy (both lives
    # singular at 0 in density for beta < 1)
    a, b = stats.weibull_min(0.8, scale=2e5), stats.weibull_min(1.5, scale=5e4)
    t = 2.0
    want = integrate.quad(lambda x: a.pdf(x) * b.cdf(t - x), 0.0, t, epsabs=0.0, epsrel=1e-12, limit=200)[0]
    assert want < 1e-9
    grp = group([weib(0.8, 2e5), weib(1.5, 5e4)])
    q_sys = want + 1e-12 * t
    assert raw_of_a_block_in_series(grp, t) == pytest.approx(1 / q_sys, rel=1e-9)


def q_lognormal_pair(t, sw):
    """1 - R of the lognormal pair (mu 13.29, sigma 1.42; mu 13.77, sigma
    0.39) by mpmath at 30 digits: (1 - sw) F1(t) + sw integral f1(x) F2(t - x)."""
    import mpmath as mp
    with mp.workdps(30):
        t = mp.mpf(t)
        z = lambda x, mu, sg: (mp.log(x) - mp.mpf(mu)) / mp.mpf(sg)  # noqa: E731
        f1 = lambda x: mp.npdf(z(x, "13.29", "1.42")) / (x * mp.mpf("1.42"))  # noqa: E731
        F2 = lambda y: mp.ncdf(z(y, "13.77", "0.39")) if y > 0 else mp.mpf(0)  # noqa: E731
        conv = mp.quad(lambda x: f1(x) * F2(t - x), [0, t / 2, t])
        return float((1 - mp.mpf(sw)) * mp.ncdf(z(t, "13.29", "1.42")) + mp.mpf(sw) * conv)


SMALL_Q = [
    # the lognormal pair of the report: 1 - R read 3.3e-12 from the table
    ("lognormal pair", [law("lognormal", mu=13.29, sigma=1.42), law("lognormal", mu=13.77, sigma=0.39)], 0.9, 46.46,
     lambda: q_lognormal_pair(46.46, 0.9)),
    ("weibull pair", [weib(1.5, 2e4), weib(0.8, 5e4)], 0.99, 3.0,
     lambda: q_scipy([WeibullMath(1.5, 2e4), WeibullMath(0.8, 5e4)], 0.99, 3.0)),
    ("weibull trio", [weib(1.5, 1e3), weib(0.8, 2e3), weib(3.0, 500.0)], 0.9, 0.5,
     lambda: q_scipy([WeibullMath(1.5, 1e3), WeibullMath(0.8, 2e3), WeibullMath(3.0, 500.0)], 0.9, 0.5)),
]


@pytest.mark.parametrize("laws, sw, t, ref", [c[1:] for c in SMALL_Q], ids=[c[0] for c in SMALL_Q])
def test_the_reliability_of_a_tabulated_group_near_1_keeps_its_unreliabilitys_digits(laws, sw, t, ref):
    # The table holds R to its absolute accuracy (some 1e-11 near age 0):
    # asked at one age, R near 1 is 1 minus the unreliability integrated
    # from the units, so 1 - R is the reference to R's own rounding (1.1e-16)
    # and the unreliability itself keeps its relative digits.
    q = ref()
    assert q < 1e-3
    grp = group(laws, sw)
    for r in (grp.reliability(t), p.evaluate(grp, t).r_mission):
        assert abs((1.0 - r) - q) <= 2.3e-16 + 1e-9 * q
    q_a = -math.expm1(-1e-12 * t)
    assert raw_of_a_block_in_series(grp, t) == pytest.approx(1 / (q + q_a - q * q_a), rel=1e-9)


@pytest.mark.parametrize("mission", [5e-324, 1e-300, 1 / 3600, 1e9])
def test_a_tabulated_group_answers_alike_at_the_edges_of_the_missions(mission):
    # the age searches compare the unreliability with 1 - level from a
    # horizon near the mission: at 5e-324 h the integration of a tiny
    # unreliability once failed inside the rule
    grp = group([weib(1.5, 1e3), weib(0.8, 2e3), weib(3.0, 500.0)], 0.99)
    ordinary, r = p.evaluate(grp, 100.0, 0.9999), p.evaluate(grp, mission, 0.9999)
    assert r.mtbf == pytest.approx(ordinary.mtbf, rel=1e-5)  # the trapezoid's or the octaves' accuracy
    assert (r.b10, r.median, r.t_star) == pytest.approx((ordinary.b10, ordinary.median, ordinary.t_star), rel=1e-12)
    assert p.t_at_reliability(grp, 1 - 1e-12, mission) == pytest.approx(
        p.t_at_reliability(grp, 1 - 1e-12), rel=1e-12, abs=0.0)



# ---- the table's horizon follows the laws ----

@pytest.mark.parametrize("scale", [1e-6, 1e-3, 1.0, 1e3, 1e6])
def test_a_tabulated_group_in_any_unit_scales_its_answers(scale):
    # Lives of 1e10 h (rates of 1e-10 per hour) in units a million times
    # smaller reach 1e16: the table's horizon once stopped at 2^50 h, so the
    # group read 0 beyond 2.3e15 and its mean life, B10 and median came out
    # as that edge. The group's mean life is the sum of its units' (a switch
    # that never fails).
    eta = 1e10 * scale
    grp = group([weib(1.5, eta), weib(0.8, 2 * eta)])
    r = p.evaluate(grp, 0.1 * eta)
    assert r.mtbf == pytest.approx(eta * math.gamma(1 + 1 / 1.5) + 2 * eta * math.gamma(1 + 1 / 0.8), rel=1e-5)
    ref = p.evaluate(group([weib(1.5, 1e3), weib(0.8, 2e3)]), 100.0)
    assert r.r_mission == pytest.approx(ref.r_mission, abs=2e-7)  # the table's accuracy
    assert (r.b10 / eta, r.median / eta) == pytest.approx((ref.b10 / 1e3, ref.median / 1e3), rel=1e-6)


def test_a_heavy_tail_is_tabulated_to_its_end():
    # lognormal sigma 4 about a median of 1e5 h: R(2^50 h) is still 3.5e-9,
    # and the mean life of a pair once came out 1.5 % short (e^(mu + sigma^2/2)
    # for each unit)
    law4 = law("lognormal", mu=math.log(1e5), sigma=4.0)
    r = p.evaluate(group([law4, law4]), 1000.0)
    assert r.mtbf == pytest.approx(2 * 1e5 * math.exp(8.0), rel=1e-5)


@pytest.mark.parametrize("level", [1e-13, 1e-50, 1e-100, 1e-300])
@pytest.mark.parametrize("rates, sw", [([1e-3, 2e-3], 1.0), ([2e-7, 1e-7], 0.9)])
def test_an_age_search_below_the_tables_reach_finds_its_age(rates, sw, level):
    # The table ends where each unit's reliability has fallen to 1e-14 and
    # reads 0 beyond: the age of 1e-100 was once its horizon (49,152 h for
    # the first pair, 79 % short). Checked against the closed form.
    grp = group([expo(x) for x in rates], sw)
    age = p.t_at_reliability(grp, level)
    # units of different rates take the closed form, which has no horizon
    assert grp._laws() is None and grp._conv is None
    assert float(mp_group_r(rates, sw, age)) == pytest.approx(level, rel=1e-9, abs=0.0)
