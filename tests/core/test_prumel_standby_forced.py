"""A unit of a cold-standby group forced to a constant terminal, as the
importance and band cards force it: a unit forced failed is a life of 0 (when
its turn comes it fails at once, and the switch hands over to the next unit or
fails), a unit forced perfect a life without end (once switched in, the group
never fails). The group keeps its exact routes: every state is checked
against the group's definition worked by hand (closed forms for units of one
constant rate, scipy's quadrature of the convolution otherwise), down to
unreliabilities far below the Monte Carlo route's 1 in 20,000, where the
importance measures of the units once came out as numbers that cannot be
(RAW 0, RRW below 1 or inf)."""
import math

import mpmath as mp
import pytest
from scipy import integrate, stats

import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def expo(rate):
    return law("exponential", **{"lambda": rate})


def weib(beta, eta):
    return law("weibull", beta=beta, eta=eta)


def group(laws, switch_r, name="SB"):
    return Standby([Block(f"U{i + 1}", m) for i, m in enumerate(laws)], switch_r, name)


def forced(g, position, r):
    """The group with unit `position` (1-based) forced to r, as a card forces it."""
    g.children[position - 1].model = _Certain(r, "forced")
    p._reset_standby(g)
    return g


class Wrapped:
    """A law of the caller's own (called back): it sends the cards down the
    route that forces the caller's own blocks."""

    def __init__(self, law):
        self.law = law

    def reliability(self, t):
        return self.law.reliability(t)

    def pdf(self, t):
        return self.law.pdf(t)


def quad(f, a, b):
    return integrate.quad(f, a, b, epsabs=0.0, epsrel=1e-13, limit=500)[0]


# ---- the group with a forced unit, against its definition ----
#
# Units of general laws in switching order d1, d2, d3 (scipy), switch s:
# R_i, F_i, f_i their survival, distribution and density, and
# P(s, i, j)(t) = R_i(t) + s * integral_0^t f_i(x) R_j(t - x) dx the pair that
# hands over from i to j. Worked from the definition:
#   two units:   U1 failed: s R2;  U1 perfect: 1;  U2 failed: R1;  U2 perfect: R1 + s F1
#   three units: U1 failed: s P(s, 2, 3);  U2 failed: P(s^2, 1, 3) (two handovers
#                in a row);  U2 perfect: R1 + s F1;  U3 failed: P(s, 1, 2);
#                U3 perfect: R1 + s integral f1(x) (1 - (1 - s) F2(t - x)) dx
#   a unit of constant reliability 0.3 second of two: R1 + 0.3 s F1

D = {
    "W1.5": (weib(1.5, 1000.0), stats.weibull_min(1.5, scale=1000.0)),
    "W0.8": (weib(0.8, 2000.0), stats.weibull_min(0.8, scale=2000.0)),
    "W3": (weib(3.0, 500.0), stats.weibull_min(3.0, scale=500.0)),
    "LN": (law("lognormal", mu=math.log(800.0), sigma=0.6), stats.lognorm(0.6, scale=800.0)),
    "G2": (law("gamma", k=2.0, theta=400.0), stats.gamma(2.0, scale=400.0)),
}


def pair(s, di, dj, t):
    return di.sf(t) + s * quad(lambda x: di.pdf(x) * dj.sf(t - x), 0.0, t)


GENERAL = [
    # (id, unit names, forced unit, r, reference (s, ds, t))
    ("2 U1 failed", ["W1.5", "LN"], 1, 0.0, lambda s, d, t: s * d[1].sf(t)),
    ("2 U1 perfect", ["W1.5", "LN"], 1, 1.0, lambda s, d, t: 1.0),
    ("2 U2 failed", ["W0.8", "G2"], 2, 0.0, lambda s, d, t: d[0].sf(t)),
    ("2 U2 perfect", ["W0.8", "G2"], 2, 1.0, lambda s, d, t: d[0].sf(t) + s * d[0].cdf(t)),
    ("2 U2 at 0.3", ["W3", "W1.5"], 2, 0.3, lambda s, d, t: d[0].sf(t) + 0.3 * s * d[0].cdf(t)),
    ("3 U1 failed", ["W1.5", "LN", "W0.8"], 1, 0.0, lambda s, d, t: s * pair(s, d[1], d[2], t)),
    ("3 U2 failed", ["W1.5", "LN", "W0.8"], 2, 0.0, lambda s, d, t: pair(s * s, d[0], d[2], t)),
    ("3 U2 perfect", ["G2", "W3", "LN"], 2, 1.0, lambda s, d, t: d[0].sf(t) + s * d[0].cdf(t)),
    ("3 U3 failed", ["G2", "W3", "LN"], 3, 0.0, lambda s, d, t: pair(s, d[0], d[1], t)),
    ("3 U3 perfect", ["W3", "W0.8", "W1.5"], 3, 1.0,
     lambda s, d, t: d[0].sf(t) + s * quad(lambda x: d[0].pdf(x) * (1 - (1 - s) * d[1].cdf(t - x)), 0.0, t)),
]


@pytest.mark.parametrize("s", [1.0, 0.9])
@pytest.mark.parametrize("names, unit, r, ref", [c[1:] for c in GENERAL], ids=[c[0] for c in GENERAL])
def test_a_forced_unit_beside_units_with_densities(names, unit, r, ref, s):
    g = forced(group([D[n][0] for n in names], s), unit, r)
    dists = [D[n][1] for n in names]
    for t in (50.0, 700.0, 3000.0):
        assert g.reliability(t) == pytest.approx(ref(s, dists, t), rel=1e-10, abs=1e-14)
    # exactly, not from sampled lives
    assert g._mc_lives is None


# Units of one constant rate lam, a = lam t, e = e^-a: the group's failures
# are a Poisson count, and the forced unit changes what follows each one.
def e_poly(a, coefs):
    return mp.exp(-a) * mp.fsum(c * a**j / mp.factorial(j) for j, c in enumerate(coefs))


def at_least(n, a):
    return mp.gammainc(n, 0, a, regularized=True)


EXPONENTIAL = [
    # (id, units, forced unit, r, R(s, a))
    ("3 U1 failed", 3, 1, 0.0, lambda s, a: s * e_poly(a, [1, s])),
    ("3 U1 perfect", 3, 1, 1.0, lambda s, a: mp.mpf(1)),
    ("3 U2 failed", 3, 2, 0.0, lambda s, a: e_poly(a, [1, s**2])),
    ("3 U2 perfect", 3, 2, 1.0, lambda s, a: mp.exp(-a) + s * at_least(1, a)),
    ("3 U3 failed", 3, 3, 0.0, lambda s, a: e_poly(a, [1, s])),
    ("3 U3 perfect", 3, 3, 1.0, lambda s, a: e_poly(a, [1, s]) + s**2 * at_least(2, a)),
    ("5 U1 failed", 5, 1, 0.0, lambda s, a: s * e_poly(a, [1, s, s**2, s**3])),
    ("5 U3 failed", 5, 3, 0.0, lambda s, a: e_poly(a, [1, s, s**3, s**4])),
    ("5 U5 perfect", 5, 5, 1.0, lambda s, a: e_poly(a, [1, s, s**2, s**3]) + s**4 * at_least(4, a)),
]


@pytest.mark.parametrize("s", [1.0, 0.9])
@pytest.mark.parametrize("n, unit, r, ref", [c[1:] for c in EXPONENTIAL], ids=[c[0] for c in EXPONENTIAL])
def test_a_forced_unit_beside_units_of_one_constant_rate(n, unit, r, ref, s):
    # five units take the closed form as well (no convolution beyond three)
    rate = 1e-3
    g = forced(group([expo(rate)] * n, s), unit, r)
    with mp.workdps(40):
        for t in (1e-3, 1.0, 700.0, 5000.0):
            want = ref(mp.mpf(s), mp.mpf(rate) * mp.mpf(t))
            assert g.reliability(t) == pytest.approx(float(want), rel=1e-13, abs=1e-16)
    assert g._mc_lives is None


class NoDensity:
    """A law of the caller's own that answers its reliability only."""

    def __init__(self, law):
        self.law = law

    def reliability(self, t):
        return self.law.reliability(t)


def test_a_forced_unit_beside_a_law_without_density_takes_the_monte_carlo_route():
    g = forced(group([weib(1.5, 1000.0), NoDensity(expo(1e-3)), weib(3.0, 500.0)], 0.9), 1, 0.0)
    r = g.reliability(700.0)
    assert g._mc_lives is not None and (r * 20000) == int(r * 20000)
    # a group of four units of general laws has no exact route of its own
    g = forced(group([weib(1.5, 1000.0 + i) for i in range(4)], 0.9), 2, 1.0)
    g.reliability(700.0)
    assert g._mc_lives is not None


# ---- importance of standby units ----

def q_exp_group(s, a, n):
    """1 - R of n cold-standby units of one constant rate (mpmath)."""
    return 1 - e_poly(a, [s**j for j in range(n)])


def test_importance_of_pumps_in_cold_standby_beside_a_valve():
    # Two pumps at 5e-5 per hour, switch 0.99, in series with a valve at
    # 1e-7 per hour, over 24 h: the spare's RRW once came out 6.29 and its RAW
    # 66 from the group's 20,000 lives, its Birnbaum importance 16 % low.
    # With the group's unreliability Q_g and the valve's q_v,
    # Q = 1 - (1 - q_v)(1 - Q_g). The spare failed leaves the primary alone
    # (Q_g = F, F = 1 - e^-a), perfect makes the group R1 + s F1 (Q_g = (1 - s) F);
    # the primary failed leaves the spare behind the switch (Q_g = 1 - s e^-a),
    # perfect makes the group perfect (Q_g = 0).
    result = p.importance(Series([group([expo(5e-5), expo(5e-5)], 0.99, "pumps"),
                                  Block("valve", expo(1e-7))]), 24.0)
    assert result.warnings == []
    rows = {r[0]: r for r in result}
    with mp.workdps(50):
        s, a, qv = mp.mpf("0.99"), mp.mpf("5e-5") * 24, -mp.expm1(-mp.mpf("1e-7") * 24)
        f = -mp.expm1(-a)

        def q(q_g):
            return 1 - (1 - qv) * (1 - q_g)

        q_sys = q(q_exp_group(s, a, 2))
        for name, q0, q1 in (("U2", q(f), q((1 - s) * f)), ("U1", q(1 - s * mp.exp(-a)), q(0))):
            birnbaum, raw, rrw = rows[name][2:]
            assert birnbaum == pytest.approx(float(q0 - q1), rel=1e-12)
            assert raw == pytest.approx(float(q0 / q_sys), rel=1e-12)
            assert rrw == pytest.approx(float(q_sys / q1), rel=1e-12)
    # the spare: RRW 1.05 and RAW 80 (not 6.29 and 66)
    assert round(rows["U2"][4], 2) == 1.05 and round(rows["U2"][3]) == 80


@pytest.mark.parametrize("mission", [1.0, 3.6 / 3600, 1e-6])
def test_importance_of_three_units_at_short_missions(mission):
    # Three units at 1e-3 per hour, switch 0.9. At 1 h u2's RRW once came out
    # 0.40, at 3.6 s u2 and u3 got RAW 0 and RRW inf. Q of each forced state
    # is 1 - R of the closed forms of test_a_forced_unit_beside_units_of_one_constant_rate.
    result = p.importance(group([expo(1e-3)] * 3, 0.9), mission)
    assert result.warnings == []
    rows = {r[0]: r for r in result}
    with mp.workdps(60):
        s, a = mp.mpf("0.9"), mp.mpf("1e-3") * mp.mpf(mission)
        q_sys = q_exp_group(s, a, 3)
        states = {
            "U1": (1 - s * e_poly(a, [1, s]), mp.mpf(0)),
            "U2": (1 - e_poly(a, [1, s**2]), 1 - mp.exp(-a) - s * at_least(1, a)),
            "U3": (1 - e_poly(a, [1, s]), 1 - e_poly(a, [1, s]) - s**2 * at_least(2, a)),
        }
        for name, (q0, q1) in states.items():
            birnbaum, raw, rrw = rows[name][2:]
            assert birnbaum == pytest.approx(float(q0 - q1), rel=1e-9)
            assert raw == pytest.approx(float(q0 / q_sys), rel=1e-12)
            assert rrw == (math.inf if q1 == 0 else pytest.approx(float(q_sys / q1), rel=1e-12))
    if mission == 1.0:
        assert round(rows["U2"][4], 4) == 1.0005  # not 0.40
    if mission == 3.6 / 3600:
        assert (round(rows["U2"][3], 1), round(rows["U2"][4], 7)) == (1.9, 1.0000005)  # not 0 and inf


def test_importance_of_units_with_densities_at_a_small_unreliability():
    # Two Weibull units (shape 1.5 and 0.8) with switch 0.99 at 10 h, where the
    # group fails with some 1e-6, and the lognormal pair whose unreliability
    # at 46.46 h is 1.4e-12. Q of each state from the two-unit rows of the
    # table above: U1 failed 1 - s R2, U2 failed F1, U2 perfect (1 - s) F1,
    # and the group's own (1 - s) F1 + s integral f1 F2 by scipy.
    cases = [
        (weib(1.5, 2e4), weib(0.8, 5e4), stats.weibull_min(1.5, scale=2e4), stats.weibull_min(0.8, scale=5e4),
         0.99, 10.0),
        (law("lognormal", mu=13.29, sigma=1.42), law("lognormal", mu=13.77, sigma=0.39),
         stats.lognorm(1.42, scale=math.exp(13.29)), stats.lognorm(0.39, scale=math.exp(13.77)), 0.9, 46.46),
    ]
    for m1, m2, d1, d2, s, t in cases:
        rows = {r[0]: r for r in p.importance(group([m1, m2], s), t)}
        q_sys = (1 - s) * d1.cdf(t) + s * quad(lambda x: d1.pdf(x) * d2.cdf(t - x), 0.0, t)
        for name, q0, q1 in (("U1", (1 - s) + s * d2.cdf(t), 0.0), ("U2", d1.cdf(t), (1 - s) * d1.cdf(t))):
            birnbaum, raw, rrw = rows[name][2:]
            assert birnbaum == pytest.approx(q0 - q1, rel=1e-9)
            assert raw == pytest.approx(q0 / q_sys, rel=1e-9)
            assert rrw == (math.inf if q1 == 0 else pytest.approx(q_sys / q1, rel=1e-9))


GROUPS = {
    "weibull pair": ([weib(1.5, 1e3), weib(0.8, 2e3)], [1e-6, 1e-3, 1.0, 100.0]),
    "weibull trio": ([weib(1.5, 1e3), weib(0.8, 2e3), weib(3.0, 500.0)], [1e-3, 1.0, 100.0]),
    "lognormal pair": ([law("lognormal", mu=8.0, sigma=1.0), law("lognormal", mu=9.0, sigma=0.5)], [1.0, 100.0]),
    "rates 1e-4, 2e-4, 3e-4": ([expo(1e-4), expo(2e-4), expo(3e-4)], [1e-6, 1e-3, 1.0, 100.0]),
    "gamma, weibull, exponential": ([law("gamma", k=2.0, theta=500.0), weib(1.2, 2e3), expo(1e-3)],
                                    [1e-3, 1.0, 100.0]),
    "three of one rate": ([expo(1e-3)] * 3, [1e-6, 1e-3, 1.0, 100.0]),
    "five of one rate": ([expo(1e-3)] * 5, [1e-6, 1e-3, 1.0, 100.0]),
}


@pytest.mark.parametrize("s", [1.0, 0.99, 0.5])
@pytest.mark.parametrize("name", GROUPS)
def test_units_of_a_coherent_group_rank_as_measures_can(name, s):
    # A unit made perfect never raises the group's unreliability and one made
    # failed never lowers it: RAW >= 1, RRW >= 1, Birnbaum >= 0, exactly so
    # wherever the true measure lies within rounding of its bound (the states
    # share the terms they have in common to the last bit).
    laws, missions = GROUPS[name]
    g = group(laws, s)  # its table is built once
    for t in missions:
        if s == 1.0 and t == 1e-6 and len(laws) == 2:
            continue  # a perfect switch leaves the pair no failure by 1e-6 h within the doubles
        rows = p.importance(g, t)
        assert rows.warnings == []
        for row in rows:
            assert row[2] >= 0.0 and row[3] >= 1.0 and row[4] >= 1.0, (t, row)


# ---- sampled rows say so ----

@pytest.mark.parametrize("wrap", [False, True])
def test_rows_from_the_monte_carlo_route_are_named_as_sampled(wrap):
    # Four units of general laws have no exact route, forced or not: the group
    # answers from its lives in every state compared, so every row divides
    # by a sampled unreliability; the caution names the block and the group.
    # The rows stay 5-tuples in a list.
    from quorvel.text import tx

    a = Block("A", Wrapped(expo(1e-4)) if wrap else expo(1e-4))
    g = Standby([Block(f"W{i}", weib(1.5, 1000.0 + i)) for i in range(4)], 0.9, "SB")
    root = Series([a, g])
    models = [b.model for b in (a, *g.children)]
    rows = p.importance(root, 500.0)
    assert isinstance(rows, list) and all(len(r) == 5 for r in rows)
    # one line per block, in walk order
    assert rows.warnings == [tx("core.prumel.importance_sampled").format(n, "SB")
                             for n in ("A", "W0", "W1", "W2", "W3")]
    # identical on a second call, models and caches as the card leaves them
    again = p.importance(root, 500.0)
    assert again == rows and again.warnings == rows.warnings
    assert [b.model for b in (a, *g.children)] == models and g._mc_lives is None
    # a group with an exact route in every state: no caution
    exact = p.importance(Series([a, group([weib(1.5, 1000.0), weib(3.0, 500.0)], 0.9)]), 500.0)
    assert exact.warnings == []
    name, source, birnbaum, raw, rrw = exact[0]
    assert name == "A" and source == "manual"
