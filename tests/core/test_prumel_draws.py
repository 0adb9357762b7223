"""Lives drawn by inversion: the route the simulation, the standby Monte Carlo
and `_inverse_life` take for the engine's own laws must give, bit for bit,
the age that the doubling and 80 halvings of the plain route give.

The comparison runs in C++ (`quorvel._testkit.inverse_life_agreement`): for
every uniform it draws by the fast route and by the plain route kept in the
code as the reference. Under the sanitizers (QUORVEL_SANITIZE) the counts
are cut tenfold; the arithmetic is the same there.
"""
import math
import os

import numpy as np
import pytest

import quorvel._testkit as tk
import quorvel.core.oxbrin as ox
import quorvel.core.prumel as p
from quorvel.core.prumel import Block, Series, Standby, _Certain
from quorvel.estimate.durnop import Durnop

SCALE = 10 if os.environ.get("QUORVEL_SANITIZE") else 1
MILLION = 1_000_000 // SCALE


def law(kind, **params):
    return Durnop(kind=kind, params=params, shape=1.0)


def uniforms(n, seed):
    """At least n uniforms: the edges (0, 1, beyond them, the ages where the
    target's clamp starts, each swept ulp by ulp), a twentieth drawn at
    random, and the rest in runs of 64 consecutive doubles around random
    centres (a seventh of them within 1e-12..0.1 of 0, a seventh as close to
    1), so that the plain route's draws share their first steps."""
    rng = np.random.default_rng(seed)
    edges = [0.0, -0.5, -1e-300, 1.0, 1.5, 5e-324, 1e-300, 1e-16, 1e-13, 0.5, np.nextafter(1.0, 0.0), 1 - 2**-53]
    for c in (1e-12, 1 - 1e-12):
        edges += list(c + np.arange(-40, 41) * np.spacing(c))

    def spread(k):
        return np.concatenate([rng.random(k - 2 * (k // 7)), 10.0 ** rng.uniform(-12, -1, k // 7),
                               1 - 10.0 ** rng.uniform(-12, -1, k // 7)])

    n_rand, run = n // 20, 64
    centres = spread(-(-(n - n_rand - len(edges)) // run))
    runs = (centres[:, None] + np.arange(run)[None, :] * np.spacing(centres)[:, None]).ravel()
    return np.concatenate([np.array(edges), spread(n_rand), runs])


def standby(*laws, switch_r=1.0):
    return Standby([Block(f"U{i}", m) for i, m in enumerate(laws)], switch_r=switch_r)


# (case, model maker, route, uniforms): one case per kind with a million
# uniforms, then further parameters of the kinds with fewer. The models are
# made inside the test, so that no engine object outlives the session in
# pytest's parameters.
CASES = [
    ("exponential", lambda: law("exponential", **{"lambda": 1e-3}), "law", MILLION),
    ("weibull", lambda: law("weibull", beta=1.5, eta=1000.0), "law", MILLION),
    ("lindhove", lambda: law("lindhove", beta=2.2, eta=500.0, gamma=200.0), "law", MILLION),
    ("gamma", lambda: law("gamma", k=2.5, theta=300.0), "law", MILLION),
    ("lognormal", lambda: law("lognormal", mu=6.0, sigma=0.8), "law", MILLION),
    ("loglogistic", lambda: law("loglogistic", mu=5.0, s=0.4), "law", MILLION),
    ("sev truncated", lambda: p.block_law(law("sev", mu=800.0, sigma=150.0)), "truncated", MILLION),
    ("logistic truncated", lambda: p.block_law(law("logistic", mu=600.0, s=120.0)), "truncated", MILLION),
    ("nonconst", lambda: law("nonconst", a=-1e-6, b=-1e-4, c=1.0, t_stop=900.0), "law", MILLION),
    ("standby table", lambda: standby(law("weibull", beta=1.5, eta=1000.0), law("lognormal", mu=6.5, sigma=0.5)),
     "table", MILLION),
    ("standby lives", lambda: standby(*[law("weibull", beta=1.5, eta=1000.0)] * 4), "lives", MILLION),
    ("constant", lambda: _Certain(0.7, "c"), "const", MILLION),
    # further parameters
    ("weibull, shape 0.4", lambda: law("weibull", beta=0.4, eta=3.0), "law", MILLION // 10),
    ("weibull, shape 12", lambda: law("weibull", beta=12.0, eta=2e5), "law", MILLION // 10),
    ("exponential, fast", lambda: law("exponential", **{"lambda": 40.0}), "law", MILLION // 10),
    ("exponential, int rate", lambda: law("exponential", **{"lambda": 1}), "law", MILLION // 10),
    ("lindhove, gamma below 0", lambda: law("lindhove", beta=0.9, eta=50.0, gamma=-20.0), "law", MILLION // 10),
    ("gamma, shape 0.3", lambda: law("gamma", k=0.3, theta=50.0), "law", MILLION // 100),
    ("gamma, shape 60", lambda: law("gamma", k=60.0, theta=20.0), "law", MILLION // 20),
    ("gamma, shape 900", lambda: law("gamma", k=900.0, theta=2.0), "law", MILLION // 20),
    ("lognormal, wide", lambda: law("lognormal", mu=2.0, sigma=3.0), "law", MILLION // 10),
    ("loglogistic, narrow", lambda: law("loglogistic", mu=12.0, s=0.05), "law", MILLION // 10),
    ("sev, little mass above 0", lambda: p.block_law(law("sev", mu=-30.0, sigma=10.0)), "truncated", MILLION // 10),
    ("logistic, all above 0", lambda: p.block_law(law("logistic", mu=1e4, s=10.0)), "truncated", MILLION // 10),
    ("sev, not truncated", lambda: law("sev", mu=800.0, sigma=150.0), "law", MILLION // 10),
    ("nonconst, a line", lambda: law("nonconst", a=0.0, b=-1e-3, c=1.0, t_stop=2000.0), "law", MILLION // 10),
    ("nonconst, cut at t_stop", lambda: law("nonconst", a=-1e-8, b=0.0, c=1.0, t_stop=500.0), "law", MILLION // 10),
    ("block over a law", lambda: Block("B", law("weibull", beta=2.0, eta=50.0)), "law", MILLION // 10),
    ("standby table, switch 0.9, three units",
     lambda: standby(law("exponential", **{"lambda": 1e-3}), law("weibull", beta=2.0, eta=800.0),
                     law("gamma", k=3.0, theta=100.0), switch_r=0.9), "table", MILLION // 10),
    ("standby lives, switch 0.8",
     lambda: standby(*[law("gamma", k=2.0, theta=50.0 + i) for i in range(5)], switch_r=0.8), "lives",
     MILLION // 10),
    ("constant 1", lambda: _Certain(1.0, "up"), "const", MILLION // 100),
    ("constant 0", lambda: _Certain(0.0, "down"), "const", MILLION // 100),
]


@pytest.mark.parametrize("make, route, n", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_drawn_lives_equal_the_plain_route_bit_for_bit(make, route, n):
    model = make()
    u = uniforms(n, seed=len(route) + n)
    assert len(u) >= n
    got = tk.inverse_life_agreement(model, u)
    assert got["route"] == route
    assert got["mismatches"] == 0, got["first"]
    # the band held at every draw, and the law was asked far less often than
    # the plain route's 81 to 121 times
    assert got["fallbacks"] == 0
    assert got["evaluations"] <= 30 * len(u)


def test_laws_outside_their_domain_and_callers_laws_take_the_plain_route():
    class Own:
        def reliability(self, t):
            return math.exp(-t / 100.0)

    u = uniforms(2000, seed=3)
    for model, route in [(law("weibull", beta=-1.0, eta=10.0), "settled"),  # refused: beta outside its domain
                         (law("nonconst", a=1e-6, b=-1e-3, c=1.0, t_stop=900.0), "settled"),  # rises again
                         (law("weibull", beta=1.5), "settled"),  # a parameter missing
                         (Series([Block("A", law("weibull", beta=1.5, eta=10.0))]), "settled"),
                         (Own(), "plain")]:
        try:
            got = tk.inverse_life_agreement(model, u)
        except (KeyError, ValueError) as err:
            # the missing parameter, or the one outside its domain, is raised
            # by both routes alike
            assert route == "settled"
            with pytest.raises(type(err)) as plain:
                p._inverse_life(model, 0.5)
            assert plain.value.args == err.args
            continue
        assert got["route"] == route and got["mismatches"] == 0


def test_a_callers_law_is_asked_as_the_plain_route_asks_it_in_the_simulation():
    class Counted:
        def __init__(self):
            self.ages = []

        def reliability(self, t):
            self.ages.append(t)
            return math.exp(-((t / 300.0) ** 1.3))

    sim_law, ref_law = Counted(), Counted()
    a = Block("A", sim_law)
    b = Block("B", law("weibull", beta=2.0, eta=500.0))
    res = ox.simulate_ram_fast(Series([a, b]), 400.0, 101, seed=9, id_of=lambda n: {"A": 1, "B": 2}[n.name])
    for r in range(101):
        u = ox._unit_rng(9, r, 1).random()
        assert p._inverse_life(ref_law, u) == res.first_ttfs[r, 0]
    # every draw asked the law at the very ages the plain route asks, no
    # fewer; the record's analytic identity row then asks it at the mission
    assert sim_law.ages == ref_law.ages + [400.0]
    assert 81 * 101 <= len(ref_law.ages) <= 121 * 101


@pytest.mark.parametrize("seed, uid, n_reps", [(77, 1, 100), (20260825, 2**32 + 5, 203), (2**70 + 3, 2**40 + 9, 117)])
def test_first_lives_are_the_streams_first_numbers_inverted(seed, uid, n_reps):
    # the simulation seeds its streams several at a time; each life is still
    # its own stream's first number put through the unit's law
    m = law("lognormal", mu=5.0, sigma=0.7)
    res = ox.simulate_ram_fast(Block("A", m), 300.0, n_reps, seed=seed, id_of=lambda n: uid)
    first = [p._inverse_life(m, ox._unit_rng(seed, r, uid).random()) for r in range(n_reps)]
    assert res.first_ttfs[:, 0].tolist() == first


@pytest.mark.parametrize("make, route", [
    (lambda: law("exponential", **{"lambda": 1e-12}), "law"),
    (lambda: law("weibull", beta=0.5, eta=1e11), "law"),
    (lambda: p.block_law(law("logistic", mu=3e12, s=1e11)), "truncated"),
    (lambda: Series([Block("A", law("lognormal", mu=27.0, sigma=3.0))]), "settled"),
], ids=["exponential", "weibull", "logistic truncated", "series"])
def test_lives_beyond_two_to_the_forty_hours(make, route):
    # The bound once stopped at 2**40 h = 1.1e12 h: every life beyond it was
    # drawn as exactly that age. Now the bound grows on, on the fast and the
    # plain route alike, and the lives are the laws' quantiles.
    model = make()
    u = uniforms(20_000 // SCALE, seed=11)
    got = tk.inverse_life_agreement(model, u)
    assert got["route"] == route and got["mismatches"] == 0, got["first"]
    expo = law("exponential", **{"lambda": 1e-12})
    for x in (0.5, 0.9, 1 - 1e-12):
        # the age where R falls to the target 1 - u, as the sampler forms it
        assert p._inverse_life(expo, x) == pytest.approx(-math.log(max(1.0 - x, 1e-12)) * 1e12, rel=1e-13)
    weib = law("weibull", beta=0.5, eta=1e11)
    assert p._inverse_life(weib, 0.999) == pytest.approx(1e11 * math.log(1000.0) ** 2, rel=1e-13)


def test_a_standby_groups_lives_beyond_two_to_the_forty_hours():
    # four Weibull units of shape 0.5 and scale 1e11 h (mean 2e11 h each): one
    # life in 28 lies beyond 2**40 h, and capping them there took 15 % off the
    # group's mean life; 20,000 lives hold the mean to about 0.8 %
    group = standby(*[law("weibull", beta=0.5, eta=1e11)] * 4)
    r = p.evaluate(group, 1000.0)
    assert float(np.max(group._mc_lives)) > 2.0**41
    assert r.mtbf == pytest.approx(8e11, rel=0.03)
