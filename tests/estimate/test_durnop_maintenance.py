"""Maintenance planning of the life model core: the renewal function, the
preventive-maintenance cost table and age replacement (law and curve forms)."""
import dataclasses
import math
import signal
import time

import mpmath
import numpy as np
import pytest
from scipy import integrate, optimize, special, stats

import quorvel.estimate.durnop as d
import renewal_reference
from attempts import attempts
from quorvel.estimate.durnop import AgeReplacement, Durnop, PMCostRow
from quorvel.text import tx


class ForeignLaw:
    """A life law that is not a Durnop: only the members the routines read."""

    def __init__(self, dist, kind="felgor", shape=2.0, params=None):
        self.dist = dist
        self.kind = kind
        self.shape = shape
        self.params = {} if params is None else params
        self.calls = []

    def cdf(self, t):
        self.calls.append(t)
        return float(self.dist.cdf(t))

    def reliability(self, t):
        return float(self.dist.sf(t))

    def mttf(self):
        return float(self.dist.mean())


class Boom(Exception):
    pass


def weibull(beta, eta):
    return Durnop("weibull", {"beta": beta, "eta": eta}, beta)


def gamma_renewal_series(t, k, theta, terms=80):
    """M(t) = sum of the n-fold convolutions of a gamma law: gamma(n*k, theta)."""
    return sum(stats.gamma.cdf(t, n * k, scale=theta) for n in range(1, terms + 1))


# ---------------------------------------------------------------- renewal function


@pytest.mark.parametrize("law", [
    Durnop("gamma", {"k": 1.0, "theta": 1.0}, 1.0),  # the exponential law under another kind: passes run
    ForeignLaw(stats.expon(), kind="other"),
], ids=["durnop", "foreign"])
def test_renewal_of_exponential_law_through_the_passes(law):
    # For a constant rate 1, M(t) = t exactly.
    assert d.renewal_function(law, 3.0) == pytest.approx(3.0, abs=1e-10)


@pytest.mark.parametrize("theta", [1.0, 250.0])
@pytest.mark.parametrize("native", [True, False], ids=["durnop", "foreign"])
def test_renewal_of_erlang_2_matches_closed_form(theta, native):
    law = (Durnop("gamma", {"k": 2.0, "theta": theta}, 2.0) if native
           else ForeignLaw(stats.gamma(2.0, scale=theta)))
    for tau in (0.3 * theta, theta, 2.5 * theta, 4.0 * theta):
        exact = tau / (2 * theta) - (1 - math.exp(-2 * tau / theta)) / 4
        assert d.renewal_function(law, tau) == pytest.approx(exact, abs=1e-10)


def test_renewal_accuracy_against_convolution_series():
    # Gamma k=2.5: the n-fold convolutions are gamma(2.5n) laws, an
    # independent reference. Stated accuracy: 2e-9 up to one mean life,
    # 3e-7 up to 3.5 mean lives.
    k, theta = 2.5, 40.0
    law = Durnop("gamma", {"k": k, "theta": theta}, k)
    mean = k * theta
    for tau, tol in [(0.5 * mean, 2e-9), (mean, 2e-9), (2.0 * mean, 3e-7), (3.5 * mean, 3e-7)]:
        assert d.renewal_function(law, tau) == pytest.approx(gamma_renewal_series(tau, k, theta), abs=tol)


def test_renewal_calls_cdf_once_per_grid_point_of_each_pass():
    law = ForeignLaw(stats.gamma(2.0, scale=10.0))
    d.renewal_function(law, 30.0, n_grid=40)
    coarse = [30.0 * k / 40 for k in range(1, 41)]
    fine = [30.0 * k / 80 for k in range(1, 81)]
    # forty cells resolve this law over 1.5 mean lives: the two passes are all
    assert law.calls == pytest.approx(coarse + fine, rel=1e-15)


def test_renewal_refines_a_grid_too_coarse_for_the_law():
    # Five cells over 1.5 mean lives of an Erlang-2 law: the two passes come
    # first, then the grid is refined until the value is right.
    law = ForeignLaw(stats.gamma(2.0, scale=10.0))
    m = d.renewal_function(law, 30.0, n_grid=5)
    coarse = [30.0 * k / 5 for k in range(1, 6)]
    fine = [30.0 * k / 10 for k in range(1, 11)]
    assert law.calls[:15] == pytest.approx(coarse + fine, rel=1e-15)
    assert len(law.calls) > 15
    assert m == pytest.approx(30.0 / 20 - (1 - math.exp(-6.0)) / 4, rel=1e-9)


def test_renewal_closed_form_and_zero_horizon_never_consult_cdf():
    class Exp:
        kind = "exponential"
        params = {"lambda": 0.002}

        def cdf(self, t):
            raise Boom

    assert d.renewal_function(Exp(), 500) == 1.0
    assert d.renewal_function(object(), 0.0) == 0.0
    assert d.renewal_function(object(), 0) == 0.0


def _mp_weibull_cdf(t, beta, eta):
    return -mpmath.expm1(-(mpmath.mpf(t) / eta) ** beta)


# Horizons where the law's F is at most 1e-13: M(t) = F(t) + (F * F)(t) + ...,
# the convolution terms of order F^2, so M is F to 13 digits. References in
# 40-digit arithmetic from each law's closed form.
TINY_HORIZONS = [
    pytest.param(weibull(2.0, 1e7), 8.77e-5, lambda t: _mp_weibull_cdf(t, 2, 1e7), id="weibull-0.3s"),
    pytest.param(weibull(2.0, 1e7), 1.0, lambda t: _mp_weibull_cdf(t, 2, 1e7), id="weibull-1h"),
    pytest.param(weibull(1.5, 1e9), 1.0 / 3600.0, lambda t: _mp_weibull_cdf(t, 1.5, 1e9), id="weibull-1s"),
    pytest.param(Durnop("lindhove", {"beta": 3.0, "eta": 1e5, "gamma": 0.0}, 3.0), 0.01,
                 lambda t: _mp_weibull_cdf(t, 3, 1e5), id="lindhove"),
    pytest.param(Durnop("gamma", {"k": 2.0, "theta": 1e7}, 2.0), 1.0,
                 lambda t: mpmath.gammainc(2, 0, mpmath.mpf(t) / 1e7, regularized=True), id="gamma"),
    pytest.param(Durnop("lognormal", {"mu": 12.0, "sigma": 0.5}, 1.0), 10.0,
                 lambda t: mpmath.ncdf((mpmath.log(t) - 12) / mpmath.mpf(0.5)), id="lognormal"),
    pytest.param(Durnop("loglogistic", {"mu": math.log(1e7), "s": 0.5}, 2.0), 1.0,
                 lambda t: 1 / (1 + mpmath.exp(-(mpmath.log(t) - mpmath.log(mpmath.mpf(1e7))) / mpmath.mpf(0.5))),
                 id="loglogistic"),
    pytest.param(ForeignLaw(stats.weibull_min(2.0, scale=1e7)), 1.0, lambda t: _mp_weibull_cdf(t, 2, 1e7),
                 id="foreign"),
    pytest.param(Durnop("exponential", {"lambda": 1e-10}, 1.0), 1.0 / 3600.0,
                 lambda t: mpmath.mpf(1e-10) * mpmath.mpf(t), id="exponential"),
]


@pytest.mark.parametrize("law, tau, cdf", TINY_HORIZONS)
def test_renewal_at_tiny_horizons_keeps_the_digits_of_f(law, tau, cdf):
    # M(t) is F(t) where F is small; 1 - R gave 0 below F = 1.1e-16
    with mpmath.workdps(40):
        want = float(cdf(tau))
    assert 0.0 < want <= 1e-13
    assert d.renewal_function(law, tau) == pytest.approx(want, rel=1e-12, abs=0.0)


def test_renewal_below_twice_the_location_is_the_cdf():
    # With F = 0 up to gamma = 1, every convolution term vanishes for tau <= 2*gamma - h.
    m = Durnop("lindhove", {"beta": 1.7, "eta": 3.0, "gamma": 1.0}, 1.7)
    assert d.renewal_function(m, 1.9) == pytest.approx(m.cdf(1.9), rel=1e-13)


@pytest.mark.parametrize("beta", [5e-324, 1e-300, 1e-20])
def test_renewal_of_a_law_with_no_mass_after_its_start_is_geometric(beta):
    # (t/eta)^beta rounds to 1 at every age: F = 1 - 1/e at once, the rest of
    # the mass at infinity. Every renewal falls at the start, their number is
    # geometric, M = F/(1 - F) = e - 1 at every horizon. It came from the
    # Laplace transform at about 0.2 s of processor time a horizon, so the
    # fit check of a virtual-age fit with such a shape ran for 25 s.
    from quorvel.estimate import tessar

    law = weibull(beta, 212.66)
    start = time.process_time()
    for tau in (5.0, 100.0, 1e6):
        assert d.renewal_function(law, tau) == pytest.approx(math.e - 1.0, rel=1e-15)
    fit = tessar.fit_tessar({"u1": ([120.0, 340.0, 510.0, 790.0], 900.0), "u2": ([200.0, 450.0, 610.0], 800.0),
                             "u3": ([90.0, 300.0, 520.0, 700.0, 880.0], 1000.0)})
    check = tessar.fit_check(dataclasses.replace(fit, beta=beta), n_hist=100)
    assert check.total_renewal == pytest.approx(3 * (math.e - 1.0), rel=1e-15)
    assert time.process_time() - start < 3.0
    # a law with no mass up to its location gives 0 there
    assert d.renewal_function(Durnop("lindhove", {"beta": 2.0, "eta": 10.0, "gamma": 100.0}, 2.0), 50.0) == 0.0


HORIZON = tx("estimate.durnop.renewal_horizon_must_be")
GRID = tx("estimate.durnop.renewal_grid_count_must")
GRID_CAP = tx("estimate.durnop.renewal_grid_count_must.2").format(20000)


@pytest.mark.parametrize("tau, n_grid, text", [
    (-1.0, 400, HORIZON),
    (math.inf, 400, HORIZON),
    (math.nan, 400, HORIZON),
    ("5", 400, HORIZON),
    (None, 400, HORIZON),
    (10 ** 400, 400, HORIZON),
    (-1.0, 1, HORIZON),  # the horizon is checked first
    (5.0, 1, GRID),
    (5.0, 2.5, GRID),
    (5.0, True, GRID),  # a bool is the integer 1
    (5.0, 0, GRID),
    (5.0, "400", GRID),
    (5.0, -10 ** 30, GRID),
    (5.0, 20001, GRID_CAP),
    (5.0, 10 ** 30, GRID_CAP),
])
def test_renewal_argument_refusals(tau, n_grid, text):
    with pytest.raises(ValueError) as e:
        d.renewal_function(weibull(2.0, 10.0), tau, n_grid)
    assert str(e.value) == text


def test_renewal_accepts_smallest_grid_and_bool_horizon():
    m = weibull(2.0, 10.0)
    assert math.isfinite(d.renewal_function(m, 5.0, 2))
    assert d.renewal_function(m, True) == d.renewal_function(m, 1.0)
    assert d._rs_renewal(m, 5.0, True) == d._rs_renewal(m, 5.0, 1)


class BadCdf:
    kind = "bad"

    def __init__(self, fn):
        self.fn = fn

    def cdf(self, t):
        return self.fn(t)


@pytest.mark.parametrize("fn, key", [
    (lambda t: 1.0000001 if t > 2 else 0.1 * t, "estimate.durnop.the_life_model_returned"),
    (lambda t: -1e-9, "estimate.durnop.the_life_model_returned"),
    (lambda t: math.nan, "estimate.durnop.the_life_model_returned"),
    (lambda t: 0.5 if 1 < t < 2 else 0.1 * t, "estimate.durnop.the_life_model_cdf"),
])
def test_renewal_refuses_a_broken_cdf(fn, key):
    with pytest.raises(ValueError) as e:
        d.renewal_function(BadCdf(fn), 3.0)
    assert str(e.value) == tx(key)
    with pytest.raises(ValueError) as e:
        d._rs_renewal(BadCdf(fn), 3.0, 10)
    assert str(e.value) == tx(key)


def test_renewal_closed_form_that_is_not_finite_is_refused():
    text = tx("estimate.durnop.renewal_computation_produced_a")
    law = ForeignLaw(None, kind="exponential", params={"lambda": 1e300})
    with pytest.raises(ValueError) as e:
        d.renewal_function(law, 1e10)
    assert str(e.value) == text


@pytest.mark.parametrize("rate", [math.nan, -1e-3, 0.0, math.inf])
@pytest.mark.parametrize("native", [True, False], ids=["durnop", "foreign"])
def test_renewal_closed_form_refuses_a_rate_outside_its_domain(rate, native):
    # a negative rate once gave a negative number of renewals
    law = (Durnop("exponential", {"lambda": rate}, 1.0) if native
           else ForeignLaw(None, kind="exponential", params={"lambda": rate}))
    with pytest.raises(ValueError) as e:
        d.renewal_function(law, 3.0)
    assert str(e.value) == tx("estimate.durnop.model_parameter_must_be_positive").format("exponential", "lambda", rate)


def test_renewal_lets_the_laws_own_errors_through():
    def fail(t):
        raise Boom("from the law")

    with pytest.raises(Boom, match="from the law"):
        d.renewal_function(BadCdf(fail), 3.0)


def test_one_pass_is_second_order():
    # The error of a single pass falls by about 4 when the grid doubles.
    law = Durnop("gamma", {"k": 2.0, "theta": 1.0}, 2.0)
    exact = 2.0 / 2 - (1 - math.exp(-4.0)) / 4
    e1 = d._rs_renewal(law, 2.0, 50) - exact
    e2 = d._rs_renewal(law, 2.0, 100) - exact
    assert 3.8 < e1 / e2 < 4.2


# ------------------------------------------------ renewal function over long horizons

LONG_LAWS = [
    # (Durnop, the same law in scipy, the power of its cdf at 0 (None: smooth))
    pytest.param(weibull(0.8, 100.0), stats.weibull_min(0.8, scale=100.0), 0.8, id="weibull-0.8"),
    pytest.param(weibull(2.0, 100.0), stats.weibull_min(2.0, scale=100.0), None, id="weibull-2"),
    pytest.param(weibull(3.5, 100.0), stats.weibull_min(3.5, scale=100.0), 3.5, id="weibull-3.5"),
    pytest.param(Durnop("lognormal", {"mu": math.log(100.0), "sigma": 0.5}, 0.5),
                 stats.lognorm(0.5, scale=100.0), None, id="lognormal-0.5"),
    pytest.param(Durnop("lognormal", {"mu": math.log(100.0), "sigma": 1.0}, 1.0),
                 stats.lognorm(1.0, scale=100.0), None, id="lognormal-1"),
    pytest.param(Durnop("gamma", {"k": 0.5, "theta": 100.0}, 0.5), stats.gamma(0.5, scale=100.0), 0.5,
                 id="gamma-0.5"),
    pytest.param(Durnop("gamma", {"k": 3.0, "theta": 100.0}, 3.0), stats.gamma(3.0, scale=100.0), None,
                 id="gamma-3"),
]


@pytest.mark.parametrize("law, dist, power", LONG_LAWS)
def test_renewal_over_tens_of_mean_lives_matches_a_fine_grid(law, dist, power):
    # The default 400 cells span 0.075 mean lives at 30 mean lives: far too
    # coarse for the singular starts and the lognormal body; the reference
    # runs the recursion on up to 8000 cells and extrapolates.
    for lives in (7.0, 30.0):
        tau = lives * dist.mean()
        ref = renewal_reference.fine_renewal(dist.cdf, tau, power)
        assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("law, dist, power", LONG_LAWS)
def test_renewal_over_thousands_of_mean_lives_follows_the_asymptote(law, dist, power):
    # M(t) - t/mu - (sigma^2/mu^2 - 1)/2 has died out long before 10^3 mean
    # lives for these laws; the 400-cell passes lose 80 % by 10^4.
    for lives in (1e3, 1e4, 1e6):
        tau = lives * dist.mean()
        assert d.renewal_function(law, tau) == pytest.approx(renewal_reference.asymptote(dist, tau), rel=1e-7)


@pytest.mark.parametrize("law, dist, power", LONG_LAWS)
def test_renewal_over_a_hundred_mean_lives_matches_a_seeded_simulation(law, dist, power):
    tau = 100.0 * dist.mean()
    mean, se = renewal_reference.simulated_renewals(dist, tau, 10000, seed=2026)
    assert abs(d.renewal_function(law, tau) - mean) <= 4.0 * se


def test_renewal_of_the_long_mission_from_the_report():
    # Weibull 2, 50 h over 175,200 h: the 400-cell passes gave 1866.67, the
    # renewal asymptote gives 175200/mu + (4/pi - 2)/2 = 3953.48 (mu = 50
    # Gamma(1.5) = 44.311 h).
    law, dist = weibull(2.0, 50.0), stats.weibull_min(2.0, scale=50.0)
    for tau in (43800.0, 175200.0):
        assert d.renewal_function(law, tau) == pytest.approx(renewal_reference.asymptote(dist, tau), rel=1e-9)
    assert d.renewal_function(law, 175200.0) == pytest.approx(3953.48, abs=0.01)


OTHER_KINDS = [
    # (law, a horizon and a cell count whose grids put the law's break on a
    # grid point, the power of the cdf at its break (0: a point mass), the
    # end of the survival for its moments)
    pytest.param(Durnop("lindhove", {"beta": 1.5, "eta": 100.0, "gamma": 50.0}, 1.5), 3500.0, 1400, 1.5, 5000.0,
                 id="lindhove"),
    pytest.param(Durnop("sev", {"mu": 100.0, "sigma": 20.0}, 0.05), 2500.0, 1200, 0, 400.0, id="sev"),
    pytest.param(Durnop("nonconst", {"a": 0.0, "b": -0.5, "c": 100.0, "t_stop": 150.0}, 3.0), 2400.0, 1200, 0,
                 150.0, id="nonconst"),
    pytest.param(Durnop("loglogistic", {"mu": 0.0, "s": 1.2}, 1 / 1.2), 1000.0, 1200, 1 / 1.2, None,
                 id="loglogistic-no-mean"),
]


@pytest.mark.parametrize("law, tau, n, power, end", OTHER_KINDS)
def test_renewal_of_other_kinds_matches_a_fine_grid(law, tau, n, power, end):
    # A location (lindhove), a point mass at 0 (sev: F(0+) > 0) or at the end
    # of the table (nonconst), a law without a mean (loglogistic of scale
    # 1.2), over 25 to 1000 times the law's scale.
    ref = renewal_reference.fine_renewal(np.vectorize(law.cdf), tau, power, n=n)
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("law, tau, n, power, end", [p for p in OTHER_KINDS if p.values[4] is not None])
def test_renewal_of_other_kinds_over_long_horizons_follows_the_asymptote(law, tau, n, power, end):
    for t in (1e5, 1e8):
        ref = renewal_reference.asymptote_of_survival(law.reliability, t, end)
        assert d.renewal_function(law, t) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("law, tau", [
    (weibull(2.0, 100.0), 300.0),
    (weibull(0.8, 100.0), 30.0),
    (Durnop("gamma", {"k": 2.5, "theta": 40.0}, 2.5), 350.0),
    (Durnop("lognormal", {"mu": math.log(100.0), "sigma": 0.5}, 0.5), 1000.0),
    (Durnop("lindhove", {"beta": 1.7, "eta": 3.0, "gamma": 1.0}, 1.7), 1.9),
])
def test_renewal_keeps_the_default_passes_where_they_resolve_the_law(law, tau):
    # A third grid of 200 cells confirms the 400/800 extrapolation: the value
    # is the passes' own, to the last bit.
    m1, m2 = d._rs_renewal(law, tau, 400), d._rs_renewal(law, tau, 800)
    assert d.renewal_function(law, tau) == m2 + (m2 - m1) / 3.0


class WeibullCdf:
    """A Weibull law known only by its kind and cdf, counting the calls."""
    kind = "foreign"

    def __init__(self, beta, eta):
        self.beta, self.eta, self.calls = beta, eta, 0

    def cdf(self, t):
        self.calls += 1
        return -math.expm1(-((t / self.eta) ** self.beta))


def test_renewal_work_stops_growing_once_the_density_settles():
    mean = 100.0 * math.gamma(1.0 + 1.0 / 0.8)
    values, calls = [], []
    for lives in (1e4, 1e6, 1e9):
        law = WeibullCdf(0.8, 100.0)
        values.append(d.renewal_function(law, lives * mean))
        calls.append(law.calls)
    assert calls[0] == calls[1] == calls[2]
    # past the settling point M grows by exactly (tau2 - tau1)/mu
    assert values[2] - values[1] == pytest.approx((1e9 - 1e6), rel=1e-12)
    # a law known by its cdf alone gives what the Durnop gives
    assert values[0] == pytest.approx(d.renewal_function(weibull(0.8, 100.0), 1e4 * mean), rel=1e-9)


@pytest.mark.parametrize("s, tau", [(0.9, 1e9), (0.45, 1e4 * 100.0 * math.pi * 0.45 / math.sin(0.45 * math.pi))])
def test_renewal_of_a_law_whose_density_does_not_settle(s, tau):
    # Loglogistic of scale 0.9: a finite mean but no variance, so M(t) - t/mu
    # grows without bound and no grid within the work limit settles (this
    # was refused); scale 0.45: a variance, but a tail that lets M - t/mu
    # settle only after far more than 10^4 mean lives. M comes from its
    # Laplace transform; the reference takes the law's transform by the
    # trapezoid rule in the logistic variate.
    law = Durnop("loglogistic", {"mu": math.log(100.0), "s": s}, 1 / s)
    ref = renewal_reference.loglogistic_laplace_renewal(s, 100.0, tau)
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


# ------------------------------------ heavy tails and narrow laws far from the origin

def lognormal(sigma):
    return (Durnop("lognormal", {"mu": math.log(100.0), "sigma": sigma}, sigma),
            stats.lognorm(sigma, scale=100.0))


def weibull_pair(beta):
    return weibull(beta, 100.0), stats.weibull_min(beta, scale=100.0)


FAR_LAWS = [
    # (law, the same law in scipy, a horizon in mean lives beyond the reach of
    # the uniform grid (it was refused there), the reference's cells, passes and
    # error exponents (None: the finest pass; the lognormal's passes converge
    # faster than any power))
    pytest.param(*lognormal(1.3), 1000.0, 2 ** 19, 2, None, id="lognormal-1.3"),
    pytest.param(*lognormal(1.6), 1000.0, 2 ** 19, 2, None, id="lognormal-1.6"),
    pytest.param(*lognormal(2.0), 100.0, 2 ** 18, 2, None, id="lognormal-2-100"),
    pytest.param(*lognormal(2.0), 1000.0, 2 ** 21, 2, None, id="lognormal-2-1000"),
    pytest.param(*weibull_pair(0.3), 200.0, 2 ** 15, 7, renewal_reference.exponents(0.3), id="weibull-0.3"),
    pytest.param(*weibull_pair(50.0), 700.0, 2 ** 17, 4, renewal_reference.exponents(None), id="weibull-50"),
]


@pytest.mark.parametrize("law, dist, lives, n, levels, exps", FAR_LAWS)
def test_renewal_far_beyond_the_grid_matches_a_fine_series_solution(law, dist, lives, n, levels, exps):
    # A lognormal tail settles only after thousands of mean lives; Weibull 0.3
    # starts like t^0.3 and has a long tail; Weibull 50 is so narrow that M
    # still oscillates after 500 mean lives. The reference solves the same
    # recursion as the fine grid on up to 8.4 million cells (series_renewal).
    tau = lives * dist.mean()
    ref, last = renewal_reference.series_renewal(dist, tau, n, levels, exps)
    assert abs(last) <= 2e-8 * ref
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("law, dist, lives", [
    # horizons where the remainder of M - t/mu - (sigma^2/mu^2 - 1)/2, about
    # -E[(X - t)+^2]/(2 mu^2), is below 1e-10 of M (3e-8 for lognormal 1.6 at
    # 10^4 mean lives; lognormal 2.5 keeps 3.4 of it at 10^6 mean lives)
    pytest.param(*lognormal(1.3), (1e4, 1e6), id="lognormal-1.3"),
    pytest.param(*lognormal(1.6), (1e4, 1e6), id="lognormal-1.6"),
    pytest.param(*lognormal(2.0), (1e6, 1e9), id="lognormal-2"),
    pytest.param(*lognormal(2.5), (1e9,), id="lognormal-2.5"),
    pytest.param(*weibull_pair(0.3), (1e4, 1e6), id="weibull-0.3"),
    pytest.param(*weibull_pair(20.0), (1e3, 1e4, 1e6), id="weibull-20"),
    pytest.param(*weibull_pair(50.0), (1e3, 1e4, 1e6), id="weibull-50"),
    pytest.param(*weibull_pair(100.0), (1e4, 1e6), id="weibull-100"),
])
def test_renewal_far_beyond_the_grid_follows_the_asymptote(law, dist, lives):
    for x in lives:
        tau = x * dist.mean()
        assert d.renewal_function(law, tau) == pytest.approx(renewal_reference.asymptote(dist, tau), rel=1e-7)


@pytest.mark.parametrize("law, dist, lives", [
    pytest.param(*lognormal(2.0), 100.0, id="lognormal-2"),
    pytest.param(*weibull_pair(0.3), 200.0, id="weibull-0.3"),
])
def test_renewal_far_beyond_the_grid_matches_a_seeded_simulation(law, dist, lives):
    tau = lives * dist.mean()
    mean, se = renewal_reference.simulated_renewals(dist, tau, 10000, seed=2026)
    assert abs(d.renewal_function(law, tau) - mean) <= 4.0 * se


def test_renewal_of_a_heavy_tail_grows_as_t_over_mu_once_settled():
    law, dist = lognormal(2.0)
    mean = law.mttf()
    m6, m9 = d.renewal_function(law, 1e6 * mean), d.renewal_function(law, 1e9 * mean)
    assert m9 - m6 == pytest.approx(1e9 - 1e6, rel=1e-12)


@pytest.mark.parametrize("law, lives", [
    # a law known by its cdf alone: no kind vouches for its moments or gives
    # its survival function, and the uniform grid's caps hold
    pytest.param(ForeignLaw(stats.lognorm(2.0, scale=100.0), kind="foreign"), 1e3, id="foreign-lognormal-2"),
    pytest.param(ForeignLaw(stats.weibull_min(0.3, scale=100.0), kind="foreign"), 1e3, id="foreign-weibull-0.3"),
])
def test_renewal_still_refuses_what_neither_grid_resolves(law, lives):
    tau = lives * law.mttf()
    with pytest.raises(ValueError) as e:
        d.renewal_function(law, tau)
    assert str(e.value) == tx("estimate.durnop.renewal_not_resolved").format(tau)


@pytest.mark.parametrize("sigma, median, lives", [
    (2.45, 0.42, 0.65),  # the report's case: 3.6815453435840637 against 3.68154083748
    (2.45, 0.42, 0.85),
    (2.2, 100.0, 0.65),
    (2.5, 7.0, 0.3),  # once taken from the 400/800 passes, 1.3e-6 off
    (2.8, 7.0, 1.0),
    (3.0, 100.0, 1e3),  # once refused
])
def test_renewal_of_heavy_lognormal_starts_meets_its_accuracy(sigma, median, lives):
    # A lognormal of large sigma holds much of its mass in the first cells of
    # any affordable grid, where its cdf behaves like a power of t that
    # changes with the scale: the passes and their extrapolations agreed
    # while off by 1e-6. The reference inverts the Laplace transform of M
    # (renewal_reference.lognormal_laplace_renewal): no grid in time at all.
    law = Durnop("lognormal", {"mu": math.log(median), "sigma": sigma}, sigma)
    tau = lives * law.mttf()
    ref = renewal_reference.lognormal_laplace_renewal(sigma, median, tau)
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("sigma, median, lives", [
    # refused by every lattice in time: the first cells of any affordable
    # grid hold so much of the law that no extrapolation in the step holds
    (2.8, 1.0, 0.01), (2.8, 1.0, 0.02), (2.9, 1.0, 0.05), (3.0, 100.0, 0.01), (3.1, 1.0, 0.02),
    (3.4, 1.0, 0.001), (3.4, 1.0, 1.0), (3.4, 1.0, 100.0), (3.5, 100.0, 1e3), (5.0, 1.0, 10.0),
])
def test_renewal_of_lognormal_starts_no_grid_resolves(sigma, median, lives):
    # M from its Laplace transform, the transform of the survival function
    # taken in log time; the reference takes the law's transform by the
    # trapezoid rule in the normal variate instead
    # (renewal_reference.lognormal_laplace_renewal).
    law = Durnop("lognormal", {"mu": math.log(median), "sigma": sigma}, sigma)
    tau = lives * law.mttf()
    ref = renewal_reference.lognormal_laplace_renewal(sigma, median, tau)
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


def test_renewal_of_the_reported_sigma_3_4_case():
    # 0.5392436 at 0.001 mean lives: the figure of the report, once refused
    law = Durnop("lognormal", {"mu": 0.0, "sigma": 3.4}, 3.4)
    assert round(d.renewal_function(law, 0.001 * law.mttf()), 7) == 0.5392436


def test_renewal_of_a_heavy_gamma_start_from_its_transform():
    # gamma 0.05: its n-fold convolutions are gamma(0.05 n) laws, an
    # independent reference (once refused: the grid's caps)
    k = 0.05
    law = Durnop("gamma", {"k": k, "theta": 1.0}, k)
    for tau in (0.05, 1.0):
        ref = sum(special.gammainc(n * k, tau) for n in range(1, 3000))
        assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-7)


@pytest.mark.parametrize("law, lives", [
    # ages (in mean lives) where the default passes stopped standing and the
    # refined value took over: M fell there by 1.6e-7, 1.5e-7, 2.1e-7 and
    # (where the 400/800 passes stood 8e-7 off) 8e-7 of itself
    pytest.param(weibull(1.0504559701824356, 100.0), 5.195085278553902, id="weibull-1.05"),
    pytest.param(Durnop("gamma", {"k": 1.1105128346121458, "theta": 100.0}, 1.11), 3.899876801935826, id="gamma-1.11"),
    pytest.param(Durnop("lindhove", {"beta": 1.2188251158668535, "eta": 100.0, "gamma": 73.72313798951224}, 1.2),
                 1.664715414814658, id="lindhove-1.22"),
    pytest.param(Durnop("lindhove", {"beta": 1.8172433705561921, "eta": 100.0, "gamma": 1.1475182673747808}, 1.8),
                 16.41870544661699, id="lindhove-1.82"),
])
def test_renewal_never_falls_where_its_computation_changes(law, lives):
    tau = lives * law.mttf()
    values = [d.renewal_function(law, tau * (1.0 + k * 1e-12)) for k in range(-10, 11)]
    assert all(b >= a for a, b in zip(values, values[1:]))


def test_renewal_passes_no_longer_stand_off_by_their_kinks():
    # A three-parameter Weibull whose location is a third of the passes'
    # cell: its kinks at multiples of the location fall inside the cells,
    # and the 400/800 passes agreed with the 200/400 ones while 8e-7 off.
    # The reference solves the same recursion on 2^20 cells, unextrapolated
    # (its error is below 1e-11 here).
    beta, loc = 1.8172433705561921, 1.1475182673747808
    law = Durnop("lindhove", {"beta": beta, "eta": 100.0, "gamma": loc}, beta)
    tau = 16.42 * law.mttf()
    ref = renewal_reference.series_pass(stats.weibull_min(beta, loc=loc, scale=100.0), tau, 2 ** 20)
    assert d.renewal_function(law, tau) == pytest.approx(ref, rel=1e-9)


def test_renewal_of_the_reported_heavy_lognormal_case():
    # 3.68154083748: the fine-grid reference (2^17 cells with Richardson)
    # printed with the report
    law = Durnop("lognormal", {"mu": math.log(0.42), "sigma": 2.45}, 2.45)
    assert d.renewal_function(law, 0.65 * 0.42 * math.exp(2.45 ** 2 / 2)) == pytest.approx(3.68154083748, rel=1e-7)


@pytest.mark.parametrize("beta, lives, plateau", [
    (150.0, (10.14, 10.24), 10.0),  # the passes once gave 10.0000033 here, falling back to 10
    (50.0, (5.2, 5.3), 5.0),  # the passes stood on this plateau, falling by 1.3e-8
])
def test_renewal_of_a_narrow_law_never_falls_along_a_plateau(beta, lives, plateau):
    # Between renewals of a very narrow law M is flat: its value is the
    # number of renewals behind (the next one is tens of spreads away).
    law = weibull(beta, 100.0)
    mean = law.mttf()
    values = [d.renewal_function(law, x * mean) for x in np.linspace(*lives, 25)]
    assert all(b >= a for a, b in zip(values, values[1:]))
    assert values[-1] == pytest.approx(plateau, rel=1e-9)
    assert values[0] == pytest.approx(plateau, rel=1e-7)


def test_renewal_lets_other_threads_run():
    # The C++ work of a Durnop's renewal function runs without the GIL:
    # another thread keeps running Python meanwhile.
    import threading

    law = weibull(0.5, 100.0)
    tau = 1e3 * law.mttf()
    done = {"calls": 1}

    def work():
        start = time.thread_time()
        for _ in range(done["calls"]):
            done["value"] = d.renewal_function(law, tau)
        done["seconds"] = time.thread_time() - start

    # Processor time of each thread: with the GIL held, this thread could not
    # run Python at all while the call worked (a busy machine slows both
    # threads alike, so the comparison holds under load). Twice the calls
    # each time, until they work 0.2 s (a fast machine ends a short call
    # before it says much).
    for _ in attempts("renewal functions that work 0.2 s of processor time"):
        worker = threading.Thread(target=work)
        start = time.thread_time()
        worker.start()
        while worker.is_alive():
            pass
        mine = time.thread_time() - start
        worker.join()
        if done["seconds"] > 0.2:
            break
        done["calls"] *= 2
    assert mine > 0.25 * done["seconds"]
    assert done["value"] == d.renewal_function(law, tau)


# ---------------------------------------------------------------- cost table


def test_cost_table_rows_match_an_independent_computation():
    m = weibull(2.5, 1000.0)
    period, machines, bc, rc, step = 8760.0, 12, 5000.0, 800.0, 250.0
    rows, best, msg = d.pm_cost_table(m, period, machines, bc, rc, step)
    assert msg == ""
    assert all(isinstance(r, PMCostRow) for r in rows)
    assert len(rows) == 35  # 250 ... 8750
    ref = stats.weibull_min(2.5, scale=1000.0)
    totals = []
    for n, row in enumerate(rows):
        T = step * (n + 1)
        M = d.renewal_function(m, T)
        services = period / T
        assert row.interval == pytest.approx(T, rel=1e-14)
        assert row.reliability == pytest.approx(ref.sf(T), rel=1e-12, abs=1e-300)
        assert row.renewals == M
        assert row.services == pytest.approx(services, rel=1e-14)
        assert row.replace_cost == pytest.approx(services * machines * rc, rel=1e-14)
        assert row.expected_failures == pytest.approx(services * machines * M, rel=1e-14)
        assert row.breakdown_cost == pytest.approx(services * machines * M * bc, rel=1e-14)
        assert row.total_cost == pytest.approx(row.replace_cost + row.breakdown_cost, rel=1e-15)
        totals.append(row.total_cost)
    assert best == int(np.argmin(totals))
    assert 0 < best < len(rows) - 1


def test_cost_table_of_a_foreign_law_equals_that_of_the_same_durnop():
    m = Durnop("gamma", {"k": 3.0, "theta": 200.0}, 3.0)
    foreign = ForeignLaw(stats.gamma(3.0, scale=200.0), shape=3.0)
    a = d.pm_cost_table(m, 4000.0, 3, 2000.0, 300.0, 200.0)
    b = d.pm_cost_table(foreign, 4000.0, 3, 2000.0, 300.0, 200.0)
    assert a[1:] == b[1:]
    for ra, rb in zip(a[0], b[0]):
        for f in dataclasses.fields(PMCostRow):
            assert getattr(ra, f.name) == pytest.approx(getattr(rb, f.name), rel=1e-12)


@pytest.mark.parametrize("period, step, n_rows, last", [
    (500.0, 500.0, 1, 500.0),  # step = period: one row
    (0.3, 0.1, 2, 0.2),  # running sum 0.30000000000000004 passes the period
    (1000.0, 10.0, 60, 600.0),  # capped at 60 rows
])
def test_cost_table_interval_ladder(period, step, n_rows, last):
    rows, best, msg = d.pm_cost_table(weibull(2.0, 100.0), period, 1, 10.0, 1.0, step)
    assert (len(rows), msg) == (n_rows, "")
    assert rows[-1].interval == pytest.approx(last, rel=1e-12)
    assert 0 <= best < n_rows


NOT_COMPUTED = tx("estimate.durnop.cost_plan_not_computed")


@pytest.mark.parametrize("shape, period, step, text", [
    (1.0, 100.0, 10.0, tx("estimate.durnop.exponential_memoryless_a_serviced")),
    (0.7, 100.0, 0.0, tx("estimate.durnop.g_early_failure_regime").format(0.7)),  # shape gate first
    (math.nan, 100.0, 10.0, tx("estimate.durnop.g_early_failure_regime").format(math.nan)),
    (2.0, 100.0, 0.0, NOT_COMPUTED),
    (2.0, 100.0, -5.0, NOT_COMPUTED),
    (2.0, 100.0, 200.0, NOT_COMPUTED),
    (2.0, 100.0, math.nan, NOT_COMPUTED),
    (2.0, math.nan, 10.0, NOT_COMPUTED),
    (2.0, math.inf, 10.0, NOT_COMPUTED),
])
def test_cost_table_refusals_are_returned(shape, period, step, text):
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, shape)
    assert d.pm_cost_table(m, period, 1, 10.0, 1.0, step) == ([], -1, text)


def test_cost_table_without_any_numeric_total_is_refused():
    # Otherwise best would be -1 with rows present, and rows[-1] a silent pick.
    out = d.pm_cost_table(weibull(2.0, 100.0), 100.0, math.nan, 10.0, 1.0, 10.0)
    assert out == ([], -1, tx("estimate.durnop.cost_plan_not_computed.3"))


def test_cost_table_equal_totals_keep_the_earlier_row():
    # Closed form M = 0.5*T: every row expects period*0.5 failures; with no
    # preventive cost both totals are exactly 2.0.
    law = ForeignLaw(None, kind="exponential", shape=2.0, params={"lambda": 0.5})
    law.reliability = lambda t: math.exp(-0.5 * t)
    rows, best, msg = d.pm_cost_table(law, 4.0, 1, 1.0, 0.0, 2.0)
    assert [r.total_cost for r in rows] == [2.0, 2.0]
    assert (best, msg) == (0, "")


def test_cost_table_lets_model_errors_through():
    law = ForeignLaw(stats.gamma(3.0, scale=10.0), shape=3.0)

    def fail(t):
        raise Boom

    law.reliability = fail
    with pytest.raises(Boom):
        d.pm_cost_table(law, 100.0, 1, 10.0, 1.0, 10.0)


# ---------------------------------------------------------------- age replacement


def brute_force_optimum(sf, cp, cf, hi):
    """Minimise c(T) = (cp R + cf F) / int_0^T R with scipy alone: a scan of
    500 ages, then a bounded search around the best one."""
    def c(T):
        r = sf(T)
        return (cp * r + cf * (1 - r)) / integrate.quad(sf, 0.0, T, limit=200)[0]

    grid = np.linspace(hi / 500, hi, 500)
    j = int(np.argmin([c(T) for T in grid]))
    res = optimize.minimize_scalar(c, bounds=(grid[max(j - 1, 0)], grid[min(j + 1, 499)]),
                                   method="bounded", options={"xatol": 1e-9})
    return res.x, res.fun


@pytest.mark.parametrize("beta, eta, cp, cf", [
    (2.5, 1000.0, 100.0, 1000.0),
    (1.5, 40.0, 1.0, 12.0),
    (4.0, 7000.0, 300.0, 900.0),
])
def test_age_replacement_optimum_matches_brute_force(beta, eta, cp, cf):
    res, msg = d.age_replacement(weibull(beta, eta), cp, cf)
    assert msg == "" and isinstance(res, AgeReplacement)
    ref = stats.weibull_min(beta, scale=eta)
    t_ref, c_ref = brute_force_optimum(lambda u: math.exp(-((u / eta) ** beta)), cp, cf, 2 * eta)
    # c(T) is flat at its minimum: the cost agrees closely, the age to the
    # search tolerances.
    assert res.c_star == pytest.approx(c_ref, rel=1e-10)
    assert res.t_star == pytest.approx(t_ref, rel=2e-5)
    assert res.baseline == pytest.approx(cf / ref.mean(), rel=1e-13)
    assert res.saving_frac == pytest.approx(1 - res.c_star / res.baseline, rel=1e-13)
    assert res.f_at_t == pytest.approx(ref.cdf(res.t_star), rel=1e-12)
    assert (res.cp, res.cf) == (cp, cf)


@pytest.mark.parametrize("cp, cf", [(1e-3, 1e3), (1.0, 1e4)])
def test_age_replacement_unreliability_at_the_optimum_keeps_its_digits(cp, cf):
    # a cheap preventive replacement of a long-lived law: F(t*) near
    # cp / (2 cf), 5e-7 and 5e-5, of which 1 - R(t*) kept 1e-10 and 1e-12
    # relative; the law's own left tail keeps them all
    beta, eta = 3.0, 1e6
    res, msg = d.age_replacement(weibull(beta, eta), cp, cf)
    assert msg == ""
    assert res.f_at_t == pytest.approx(-math.expm1(-((res.t_star / eta) ** beta)), rel=1e-14, abs=0.0)
    # the tabulated form: F from the cumulative hazard -ln r interpolated
    t = np.linspace(0.0, 0.05 * eta, 2001)
    r = np.exp(-((t / eta) ** beta))
    res, msg = d.age_replacement_curve(t, r.tolist(), cp, cf)
    assert msg == ""
    assert res.f_at_t == pytest.approx(-np.expm1(-np.interp(res.t_star, t, -np.log(r))), rel=1e-14, abs=0.0)


@pytest.mark.parametrize("beta, eta, cf", [(3.03, 38.589, 4908.6), (2.5, 1482.1, 4333.9), (1.34, 1323.9, 6171.9)])
@pytest.mark.parametrize("k", [1e-6, 1e-3, 1e3, 1e6])
def test_age_replacement_answers_in_any_time_unit(beta, eta, cf, k):
    # the same law in hours and in units k times smaller: the refinement's
    # tolerance of 1e-6 on the age was 5 % of an optimum of 1.9e-5 million
    # hours, which came out 3 % off (F at it 9 %)
    a, msg_a = d.age_replacement(weibull(beta, eta), 1.0, cf)
    b, msg_b = d.age_replacement(weibull(beta, eta * k), 1.0, cf)
    assert msg_a == msg_b == ""
    assert b.t_star / k == pytest.approx(a.t_star, rel=2e-6)
    assert b.c_star * k == pytest.approx(a.c_star, rel=1e-11)
    assert b.f_at_t == pytest.approx(a.f_at_t, rel=2e-6 * beta, abs=0.0)
    assert b.saving_frac == pytest.approx(a.saving_frac, rel=1e-11)


@pytest.mark.parametrize("beta, eta, cf", [(3.03, 38.589, 4908.6), (2.5, 1482.1, 4333.9)])
@pytest.mark.parametrize("k", [1e-6, 1e-3, 1e3])
def test_age_replacement_curve_answers_in_any_time_unit(beta, eta, cf, k):
    # the tabulated form's refinement had the same tolerance of 1e-6 on the
    # age (1.2 % off in millions of hours)
    t = np.linspace(0.0, 2 * eta, 801)
    r = np.exp(-((t / eta) ** beta)).tolist()
    a, msg_a = d.age_replacement_curve(t.tolist(), r, 1.0, cf)
    b, msg_b = d.age_replacement_curve((t * k).tolist(), r, 1.0, cf)
    assert msg_a == msg_b == ""
    assert b.t_star / k == pytest.approx(a.t_star, rel=2e-6)
    assert b.c_star * k == pytest.approx(a.c_star, rel=1e-7)
    assert b.f_at_t == pytest.approx(a.f_at_t, rel=2e-6 * beta, abs=0.0)


@pytest.mark.parametrize("beta, eta, cp, cf", [
    # a cheap preventive replacement: the optimum lies below the grid's first
    # age 2 eta / 600, and the bracket's lower end eta / 600 was answered
    # (c* 15 % above the optimum's, 8 and 7 times it in the next two rows)
    (1.5, 1000.0, 10.0, 1e6),
    (2.0, 1e4, 1e-4, 1e4),
    (3.0, 1e6, 1.0, 1e10),
    # an optimum just below the first age, which the bracket already held
    (1.2, 500.0, 1.0, 1e4),
    # optima where F is 5e-7 and 2.5e-9: the failure share of the cost read
    # 1 - R, and T* moved by 3e-6 and 2e-5 of itself
    (3.0, 1e6, 1e-3, 1e3),
    (5.0, 1e5, 1.0, 1e8),
])
def test_age_replacement_optimum_against_a_wide_search(beta, eta, cp, cf):
    res, msg = d.age_replacement(weibull(beta, eta), cp, cf)
    assert msg == ""

    def c(log_t):
        T = math.exp(log_t)
        H = (T / eta) ** beta
        integral = integrate.quad(lambda u: math.exp(-((u / eta) ** beta)), 0.0, T, epsabs=0.0, epsrel=1e-13)[0]
        return (cp * math.exp(-H) - cf * math.expm1(-H)) / integral

    ref = optimize.minimize_scalar(c, bounds=(math.log(eta * 1e-9), math.log(2 * eta)), method="bounded",
                                   options={"xatol": 1e-10})
    assert res.c_star == pytest.approx(ref.fun, rel=1e-10)
    assert res.t_star == pytest.approx(math.exp(ref.x), rel=1e-5)


def test_age_replacement_of_a_law_without_a_cdf():
    # a foreign law serves through shape, params, reliability and mttf
    # alone: its unreliability at the optimum is 1 - R there
    class Bare:
        shape, params = 2.0, {}

        def reliability(self, t):
            return math.exp(-((t / 100.0) ** 2))

        def mttf(self):
            return 100.0 * math.gamma(1.5)

    res, msg = d.age_replacement(Bare(), 100.0, 1000.0)
    assert msg == "" and res.f_at_t == 1.0 - Bare().reliability(res.t_star)


def test_age_replacement_curve_field_holds_the_grid_costs():
    beta, eta, cp, cf = 2.5, 1000.0, 100.0, 1000.0
    res, _ = d.age_replacement(weibull(beta, eta), cp, cf)
    times, costs = res.curve
    T = np.linspace(1000.0 / 300, 2000.0, 600)
    assert times == T.tolist()
    R = stats.weibull_min(beta, scale=eta).sf(T)
    dT = T[1] - T[0]
    integral = np.concatenate([[0.0], np.cumsum((R[1:] + R[:-1]) / 2)]) * dT + R[0] * dT
    np.testing.assert_allclose(costs, (cp * R + cf * (1 - R)) / integral, rtol=1e-12)


def test_age_replacement_of_a_foreign_law_and_scale_from_mean_life():
    # No "eta" among the params: the grid spans twice the mean life (600 h).
    m = Durnop("gamma", {"k": 3.0, "theta": 100.0}, 3.0)
    foreign = ForeignLaw(stats.gamma(3.0, scale=100.0), shape=3.0, params={"k": 3.0, "theta": 100.0})
    a, msg_a = d.age_replacement(m, 50.0, 400.0)
    b, msg_b = d.age_replacement(foreign, 50.0, 400.0)
    assert msg_a == msg_b == ""
    assert a.curve[0][-1] == 600.0
    for f in ("t_star", "c_star", "baseline", "saving_frac", "f_at_t"):
        assert getattr(a, f) == pytest.approx(getattr(b, f), rel=1e-9)
    t_ref, c_ref = brute_force_optimum(lambda u: special.gammaincc(3.0, u / 100.0), 50.0, 400.0, 600.0)
    assert a.c_star == pytest.approx(c_ref, rel=1e-10)


COSTS = tx("estimate.durnop.cost_plan_not_computed.2")


@pytest.mark.parametrize("shape, cp, cf, text", [
    (2.0, 0.0, 10.0, COSTS),
    (2.0, 1.0, -1.0, COSTS),
    (2.0, math.nan, 10.0, COSTS),
    (2.0, 1.0, math.inf, COSTS),
    (0.5, 0.0, 10.0, COSTS),  # costs are checked before the wear-out gate
    (1.0, 1.0, 10.0, tx("estimate.durnop.memoryless_c_t_has")),
    (0.8, 1.0, 10.0, tx("estimate.durnop.g_early_failure_regime.2").format(0.8)),
    (math.nan, 1.0, 10.0, tx("estimate.durnop.g_early_failure_regime.2").format(math.nan)),
])
def test_age_replacement_refusals_are_returned(shape, cp, cf, text):
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, shape)
    assert d.age_replacement(m, cp, cf) == (None, text)


@pytest.mark.parametrize("shape", [0.9999999, 1 - 2**-53, 0.99999949])
def test_early_failure_texts_never_show_a_shape_of_1(shape):
    # a shape just below 1 read "beta = 1: early-failure regime", the
    # memoryless shape that has its own text
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, shape)
    for text in (d.pm_cost_table(m, 100.0, 1, 10.0, 1.0, 10.0)[2], d.age_replacement(m, 1.0, 10.0)[1]):
        assert text.startswith(f"\u03b2 = {shape!r}: early-failure regime"), text


def test_age_replacement_refuses_cost_still_falling_at_twice_eta():
    # cp = cf: c(T) = cp / int_0^T R keeps falling, so the grid minimum is
    # its last point (2*eta) and no optimum lies in the searched range.
    assert d.age_replacement(weibull(2.0, 1000.0), 100.0, 100.0) == (
        None, tx("estimate.durnop.c_t_is_still.2").format(2000.0))


def test_age_replacement_exponential_kind_is_memoryless():
    m = Durnop("exponential", {"lambda": 0.01}, 1.0)
    assert d.age_replacement(m, 1.0, 10.0) == (None, tx("estimate.durnop.memoryless_c_t_has"))


# ---------------------------------------------------------------- curve form


def curve_cost_at(x, t, r, cp, cf):
    """The interpolated cost rate between grid points, written with numpy."""
    H = -np.log(np.maximum(r, 1e-300))
    C = np.concatenate([[0.0], np.cumsum((r[1:] + r[:-1]) / 2 * np.diff(t))])
    k = max(int(np.searchsorted(t, x)), 1)
    R = np.exp(-np.interp(x, t, H))
    return (cp * R + cf * (1 - R)) / (C[k - 1] + (R + r[k - 1]) / 2 * (x - t[k - 1]))


def test_age_replacement_curve_of_a_weibull_curve():
    beta, eta, cp, cf = 2.5, 1000.0, 100.0, 1000.0
    ref = stats.weibull_min(beta, scale=eta)
    t = np.linspace(0.0, 2500.0, 2001)
    r = ref.sf(t)
    res, msg = d.age_replacement_curve(t, r.tolist(), cp, cf)
    assert msg == ""
    t_ref, c_ref = brute_force_optimum(lambda u: math.exp(-((u / eta) ** beta)), cp, cf, 2 * eta)
    # The curve form works on a tabulated curve: close to the law's optimum.
    assert res.t_star == pytest.approx(t_ref, abs=t[1] - t[0])  # within one grid step
    assert res.c_star == pytest.approx(c_ref, rel=1e-5)
    assert res.c_star == pytest.approx(curve_cost_at(res.t_star, t, r, cp, cf), rel=1e-13)
    assert res.baseline == pytest.approx(cf / np.trapezoid(r, t), rel=1e-14)
    assert res.f_at_t == pytest.approx(1 - np.exp(np.log(ref.sf(res.t_star))), rel=1e-6)
    times, costs = res.curve
    assert times == t[1:].tolist() and len(costs) == len(t) - 1


def test_age_replacement_curve_minimum_at_first_cost_point():
    # The grid minimum is at t_1: the search runs on [t_0, t_2] and reads the
    # first cell of the curve.
    t = np.array([0.0, 1.0, 2.0, 3.0, 4.0, 5.0])
    r = np.array([1.0, 0.999, 0.5, 0.3, 0.2, 0.1])
    res, msg = d.age_replacement_curve(t, r, 1.0, 100.0)
    assert msg == ""
    assert 0.0 < res.t_star < 2.0
    assert res.c_star == pytest.approx(curve_cost_at(res.t_star, t, r, 1.0, 100.0), rel=1e-13)


STILL = tx("estimate.durnop.c_t_is_still")


@pytest.mark.parametrize("t, r", [
    (np.linspace(0, 50, 101), np.exp(-0.01 * np.linspace(0, 50, 101))),  # constant hazard
    ([0.0, 10.0], [1.0, 0.5]),  # two points: the only cost is at the end
])
def test_age_replacement_curve_refuses_falling_cost(t, r):
    assert d.age_replacement_curve(t, r, 1.0, 10.0) == (None, STILL.format(float(t[-1])))


BAD_GRID = tx("estimate.durnop.c_t_needs_a")


@pytest.mark.parametrize("t, r, cp, cf, text", [
    ([0.0, 1.0, 2.0], [1.0, 0.9, 0.5], 0.0, 1.0, COSTS),
    ([0.0, 1.0, 2.0], [1.0, 0.9, 0.5], 1.0, math.nan, COSTS),
    ("no grid", None, 0.0, 1.0, COSTS),  # the costs are judged before the grids are read
    ([0.0], [1.0], 1.0, 10.0, BAD_GRID),
    ([], [], 1.0, 10.0, BAD_GRID),
    ([0.0, 1.0, 2.0], [1.0, 0.9], 1.0, 10.0, BAD_GRID),
    ([0.0, 1.0, math.nan], [1.0, 0.9, 0.5], 1.0, 10.0, BAD_GRID),
    ([0.0, 1.0, 2.0], [1.0, math.inf, 0.5], 1.0, 10.0, BAD_GRID),
    ([5.0, 5.0, 5.0, 5.0], [1.0, 0.9, 0.8, 0.5], 1.0, 10.0, BAD_GRID),  # spans no time
])
def test_age_replacement_curve_refusals(t, r, cp, cf, text):
    assert d.age_replacement_curve(t, r, cp, cf) == (None, text)


def test_records_are_dataclasses_of_the_module():
    for cls, n in ((PMCostRow, 8), (AgeReplacement, 8)):
        assert dataclasses.is_dataclass(cls) and cls.__module__ == "quorvel.estimate.durnop"
        assert len(dataclasses.fields(cls)) == n
        with pytest.raises(TypeError):
            cls()


def test_renewal_function_answers_ctrl_c():
    # The recursion costs about n^2 steps; a signal stops it within ~0.1 s.
    m = Durnop("weibull", {"beta": 2.0, "eta": 100.0}, 2.0)
    start = time.thread_time()
    full = d.renewal_function(m, 500.0, 20000)
    t_full = time.thread_time() - start

    def handler(signum, frame):
        raise KeyboardInterrupt
    previous = signal.signal(signal.SIGPROF, handler)
    signal.setitimer(signal.ITIMER_PROF, 0.02)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            d.renewal_function(m, 500.0, 20000)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < max(0.5 * t_full, 0.25)
    assert d.renewal_function(m, 500.0, 20000) == full  # nothing left behind
