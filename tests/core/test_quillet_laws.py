"""Wear-out laws: report times, the Weibull up time and the three repair laws."""
import math
import warnings

import numpy as np
import pytest
from scipy import stats

from quorvel.core import quillet as q
from quorvel.text import tx


def test_constants_and_loaded_texts():
    assert (q.GRID_TOL, q.GRID_CELLS0, q.GRID_CELLS_MAX, q.MASS_TOL) == (0.0005, 8000, 64000, 1e-09)
    assert q.GRID_TOL_REL == 0.1
    assert (q.N_HIST_DEFAULT, q.N_HIST_MIN, q.PILOT_HIST, q.K_MAX) == (30000, 1000, 500, 100)
    assert q.M4_JUMP_BUDGET == 8 * q.JUMP_BUDGET == 8_000_000
    assert q.SPECTRUM_Q == (0.0, 0.25, 0.5, 0.75, 1.0)
    assert q.REPAIR_LAWS == ("exponential", "lognormal", "fixed") and q.CLOCKS == ("operating", "calendar")
    assert q.MASS_GATE_INTERNAL == tx("core.quillet.renewal_density_unstable_the")
    assert q.HOUSE_SEED == 20260825
    from quorvel.core import markov
    assert q.solve_wearout is markov.solve_wearout and q.WearoutResult is markov.WearoutResult


def test_report_times():
    assert q.report_times(4000.0) == [250.0, 500.0, 1000.0, 2000.0, 4000.0]
    m = 1234.5
    assert q.report_times(m)[-1] is m


def test_weibull_mean_life_and_hazard():
    assert q.weibull_mttf(1.0, 700.0) == 700.0
    assert q.weibull_mttf(2.0, 1000.0) == pytest.approx(886.227, abs=5e-4)
    assert q.weibull_mttf(2.0, 1000.0) == 1000.0 * math.gamma(1.5)
    with pytest.raises(ZeroDivisionError):
        q.weibull_mttf(0.0, 1000.0)
    for t in (0.0, 3.0, 1e6):
        assert q.weibull_hazard(1.0, 250.0, t) == 1.0 / 250.0
    h0 = q.weibull_hazard(0.5, 100.0, 0.0)
    assert math.isfinite(h0) and h0 == pytest.approx(0.5 / 100.0 * (1e-12 / 100.0) ** -0.5)
    assert q.weibull_hazard(2.5, 1000.0, 400.0) == pytest.approx(stats.weibull_min(2.5, scale=1000.0).pdf(400.0)
                                                                  / stats.weibull_min(2.5, scale=1000.0).sf(400.0))


@pytest.mark.parametrize("beta, eta, key", [
    (2.0, 0.0, "core.quillet.weibull_scale_must_be"),
    (2.0, -0.0, "core.quillet.weibull_scale_must_be"),
    (2.0, -100.0, "core.quillet.weibull_scale_must_be"),
    (2.0, math.inf, "core.quillet.weibull_scale_must_be"),
    (2.0, math.nan, "core.quillet.weibull_scale_must_be"),
    (0.0, 100.0, "core.quillet.weibull_shape_must_be"),
    (-2.0, 100.0, "core.quillet.weibull_shape_must_be"),
    (math.nan, 100.0, "core.quillet.weibull_shape_must_be"),
])
def test_a_hazard_needs_a_weibull_law(beta, eta, key):
    # eta = 0 divided by zero; a negative shape or scale gave a negative rate
    with pytest.raises(ValueError) as e:
        q.weibull_hazard(beta, eta, 10.0)
    shown = eta if key.endswith("scale_must_be") else beta
    assert str(e.value) == tx(key).format(shown)


def test_survival():
    r = q._r_up(2.0, 100.0, np.array([-5.0, 0.0, 50.0, 300.0]))
    assert r[0] == 1.0 and r[1] == 1.0
    assert r[2:] == pytest.approx(stats.weibull_min(2.0, scale=100.0).sf([50.0, 300.0]), rel=1e-14)
    assert q._r_up(2.0, 100.0, 0.0).shape == ()


def test_fixed_law():
    assert q.repair_cdf("fixed", 10.0, 0.0, [9.999, 10.0, 10.001]).tolist() == [0.0, 1.0, 1.0]
    d = q.repair_draw("fixed", 10.0, 0.5, np.random.default_rng(1).random((2, 3)))
    assert d.shape == (2, 3) and (d == 10.0).all()


def test_exponential_law():
    t = np.array([-1.0, 0.0, 5.0, 40.0])
    assert q.repair_cdf("exponential", 8.0, 0.0, t) == pytest.approx(stats.expon(scale=8.0).cdf(t), abs=1e-16)
    assert q.repair_draw("exponential", 8.0, 0.0, math.exp(-1.0)) == pytest.approx(8.0, rel=1e-15)


def test_lognormal_law_against_scipy():
    mean, s = 50.0, 0.5
    mu = math.log(mean) - s * s / 2
    law = stats.lognorm(s, scale=math.exp(mu))
    t = np.array([-3.0, 0.0, 1.0, 20.0, 44.0, 50.0, 400.0])
    g = q.repair_cdf("lognormal", mean, s, t)
    assert g[0] == 0.0 and g[1] == 0.0
    assert g == pytest.approx(law.cdf(t), rel=1e-13, abs=1e-300)
    assert law.mean() == pytest.approx(mean)
    # the median lies below the mean
    assert q.repair_cdf("lognormal", mean, s, math.exp(mu)) == pytest.approx(0.5, abs=1e-15)
    assert q.repair_draw("lognormal", mean, s, 0.5) == pytest.approx(math.exp(mu), rel=1e-15)
    u = np.array([0.01, 0.3, 0.9])
    assert q.repair_draw("lognormal", mean, s, u) == pytest.approx(law.ppf(u), rel=1e-13)


def test_scalars_give_zero_dimensional_arrays():
    for fn in (q.repair_cdf, q.repair_draw):
        out = fn("exponential", 5.0, 0.0, 0.3)
        assert isinstance(out, np.ndarray) and out.shape == ()
    assert q.next_life(2.0, 10.0, 0.0, 0.5).shape == ()


@pytest.mark.parametrize("fn", [q.repair_cdf, q.repair_draw])
def test_unknown_law_is_refused_by_name(fn):
    with pytest.raises(ValueError) as e:
        fn("weibull", 5.0, 0.5, [1.0])
    assert str(e.value) == tx("core.quillet.unknown_repair_law").format("weibull")
    # a value that is not an array of reals fails in the conversion first,
    # named as the argument it is
    with pytest.raises(TypeError, match=r"^[tu] must be a real number or an array of real numbers"):
        fn("weibull", 5.0, 0.5, ["x"])


def test_lognormal_mean_must_be_positive_for_the_logarithm():
    # a ValueError still ("math domain error" once), in the engine's words
    with pytest.raises(ValueError) as e:
        q.repair_cdf("lognormal", 0.0, 0.5, [1.0])
    assert str(e.value) == tx("core.quillet.repair_mean_must_be")


def test_next_life():
    u = np.array([0.1, 0.5, 0.9])
    # from virtual age 0: the plain Weibull inverse
    assert q.next_life(2.0, 100.0, 0.0, u) == pytest.approx(100.0 * (-np.log(u)) ** 0.5, rel=1e-14)
    # beta = 1: no memory at any virtual age
    v = np.array([0.0, 37.0, 1e4])
    assert q.next_life(1.0, 80.0, v, u) == pytest.approx(-80.0 * np.log(u), rel=1e-10)
    # conditional survival: H(v + X) - H(v) = -ln u
    x = q.next_life(2.5, 100.0, 60.0, u)
    assert ((60.0 + x) / 100.0) ** 2.5 - 0.6**2.5 == pytest.approx(-np.log(u), rel=1e-12)
    # broadcasting
    assert q.next_life(2.0, 100.0, np.zeros((2, 1)), u).shape == (2, 3)
    with pytest.raises(ZeroDivisionError):
        q.next_life(0.0, 100.0, 0.0, 0.5)


def mp_next_life(beta, eta, v, u, digits=300):
    """(v^beta - eta^beta ln u)^(1/beta) - v in 300-digit arithmetic (enough
    for v^beta and eta^beta ln u that differ by 10^-200 relative), or more."""
    import mpmath
    with mpmath.workdps(digits):
        b, e, vv = mpmath.mpf(beta), mpmath.mpf(eta), mpmath.mpf(v)
        return float((vv ** b - e ** b * mpmath.log(mpmath.mpf(u))) ** (1 / b) - vv)


@pytest.mark.parametrize("beta", [0.5, 1.0, 1.7, 2.5, 6.0, 10.0])
def test_next_life_keeps_its_digits_from_new_to_far_past_eta(beta):
    # The remaining life of a machine far past eta was the difference of two
    # numbers near v: next_life(6, 100, 1e5, 0.5) gave -5.8e-11 (mpmath:
    # +1.155e-14). Against mpmath, from age 0 to 10^12 eta, u near 1 to 1e-300.
    eta = 100.0
    ages = eta * np.array([0.0, 1e-9, 1e-3, 0.3, 1.0, 2.0, 10.0, 1e3, 1e6, 1e12])
    for u in (1 - 2.0**-40, 0.999, 0.5, 1e-3, 1e-300):
        got = q.next_life(beta, eta, ages, u)
        want = np.array([mp_next_life(beta, eta, v, u) for v in ages])
        assert (got >= 0.0).all()
        assert got == pytest.approx(want, rel=16 * max(beta, 1.0) * 2.0**-52, abs=0.0), u


@pytest.mark.parametrize("beta,eta,v,u", [
    # eta**beta below the floats: every life of a new machine came out 0
    (200.0, 1e-2, 0.0, 0.5), (200.0, 1e-2, 1e-2, 0.5), (60.0, 1e-6, 0.0, 1e-3), (60.0, 1e-6, 3e-6, 0.9),
    # E / v**beta below the normal floats with both parts normal: r lost its digits
    (20.0, 1e-3, 1e12, 1 - 2.0**-53), (20.0, 1.0, 1e13, 0.5),
])
def test_next_life_where_the_law_or_its_ratio_leaves_the_floats(beta, eta, v, u):
    got = q.next_life(beta, eta, v, u)
    assert got > 0.0
    assert got == pytest.approx(mp_next_life(beta, eta, v, u, digits=800), rel=1e-12, abs=0.0)


def test_next_life_of_the_issue():
    # mpmath values (mp_next_life above): 1.1552453009332422e-14, 2.3104906018664844e-11
    assert q.next_life(6, 100, 1e5, 0.5) == pytest.approx(1.1552453009332422e-14, rel=1e-14)
    assert q.next_life(3, 100, 1e8, 0.5) == pytest.approx(2.3104906018664844e-11, rel=1e-14)
    # worn ages of every size never give a negative life
    rng = np.random.default_rng(4)
    v = 10.0 ** rng.uniform(-3, 12, 20000)
    assert (q.next_life(4.0, 100.0, v, rng.random(20000)) >= 0.0).all()


# ---- the Weibull laws at the edges of the floats ----

@pytest.mark.parametrize("beta,eta,key,fields", [
    # Gamma(1001) overflows ("math range error" once); 1e308 * Gamma(3) is inf
    (1e-3, 1000.0, "core.quillet.weibull_mean_out_of_range", (1e-3, 1000.0)),
    (0.5, 1e308, "core.quillet.weibull_mean_out_of_range", (0.5, 1e308)),
    # Gamma(-1) is a pole ("math domain error" once); Gamma(-2.33) gave a negative mean life
    (-0.5, 1000.0, "core.quillet.weibull_shape_must_be", (-0.5,)),
    (-0.3, 1000.0, "core.quillet.weibull_shape_must_be", (-0.3,)),
    (math.nan, 1000.0, "core.quillet.weibull_shape_must_be", (math.nan,)),
    (2.0, 0.0, "core.quillet.weibull_scale_must_be", (0.0,)),
    (2.0, -5.0, "core.quillet.weibull_scale_must_be", (-5.0,)),
    (2.0, math.inf, "core.quillet.weibull_scale_must_be", (math.inf,)),
])
def test_weibull_mean_life_out_of_reach_is_refused_by_name(beta, eta, key, fields):
    with pytest.raises(ValueError) as e:
        q.weibull_mttf(beta, eta)
    assert str(e.value) == tx(key).format(*fields)


def test_weibull_mean_life_limits():
    # beta = 0 stays the division's error, with the catalogue's words
    with pytest.raises(ZeroDivisionError) as e:
        q.weibull_mttf(0, 1000.0)
    assert str(e.value) == tx("core.quillet.weibull_shape_must_be").format(0.0)
    # an infinite shape is no law that every method can use (its next life
    # from a virtual age is 1 - v hours): refused as every entry point does
    with pytest.raises(ValueError) as e:
        q.weibull_mttf(math.inf, 700.0)
    assert str(e.value) == tx("core.quillet.weibull_shape_must_be").format(math.inf)
    # the smallest shapes whose mean still fits a float are answered
    assert q.weibull_mttf(1 / 170, 1.0) == math.gamma(171.0)


def test_draws_and_rates_beyond_the_floats_are_refused_by_name():
    # eta**beta overflows: "(34, 'Numerical result out of range')" once
    with pytest.raises(ValueError) as e:
        q.next_life(2.5, 1e308, 0.0, 0.5)
    assert str(e.value) == tx("core.quillet.scale_power_out_of_range").format(1e308, 2.5)
    with pytest.raises(ValueError) as e:
        q.virtual_age_run(2.5, 1e308, "exponential", 50.0, 0.5, 0.5, "operating", 4000.0, n_hist=1000)
    assert str(e.value) == tx("core.quillet.scale_power_out_of_range").format(1e308, 2.5)
    with pytest.raises(ZeroDivisionError, match="^" + tx("core.quillet.weibull_shape_must_be").split("(")[0]):
        q.virtual_age_run(0.0, 1000.0, "exponential", 50.0, 0.5, 0.5, "operating", 4000.0, n_hist=1000)
    with pytest.raises(ValueError) as e:
        q.weibull_hazard(10.0, 1.0, 1e100)
    assert str(e.value) == tx("core.quillet.hazard_out_of_range").format(1e100, 10.0, 1.0)
    with pytest.raises(ValueError) as e:
        q.renewal_transient(1e-3, 1000.0, "exponential", 50.0, 0.5, 4000.0)
    assert str(e.value) == tx("core.quillet.weibull_mean_out_of_range").format(1e-3, 1000.0)


# ---- refusals in the engine's words ----

REPAIR_MEAN = "core.quillet.repair_mean_must_be"


@pytest.mark.parametrize("call,error,key,fields", [
    # "math domain error" once: the logarithm of a lognormal mean of 0 or below
    (lambda: q.repair_cdf("lognormal", 0.0, 0.5, 10.0), ValueError, REPAIR_MEAN, ()),
    (lambda: q.repair_draw("lognormal", -2.0, 0.5, 0.5), ValueError, REPAIR_MEAN, ()),
    (lambda: q.cycle_masses(2.0, 100.0, "lognormal", 0.0, 0.5, 1.0, 10), ValueError, REPAIR_MEAN, ()),
    (lambda: q.virtual_age_run(2.0, 100.0, "lognormal", -1.0, 0.5, 0.5, "operating", 100.0, n_hist=1000),
     ValueError, REPAIR_MEAN, ()),
    # a NaN mean gave NaN times
    (lambda: q.repair_draw("lognormal", math.nan, 0.5, 0.5), ValueError, REPAIR_MEAN, ()),
    # "(34, 'Numerical result out of range')" once: sigma_log squared overflows
    (lambda: q.repair_cdf("lognormal", 5.0, 1e200, 10.0), ValueError, "core.quillet.lognormal_sigma_out_of_range",
     (1e200,)),
    # uniforms outside [0, 1] gave NaN (or negative) repair times and lives
    (lambda: q.repair_draw("lognormal", 0.5, 2.0, -math.inf), ValueError, "core.quillet.uniforms_must_be",
     (-math.inf,)),
    (lambda: q.repair_draw("exponential", 5.0, 0.5, [0.2, 1.5]), ValueError, "core.quillet.uniforms_must_be", (1.5,)),
    (lambda: q.repair_draw("fixed", 5.0, 0.5, [math.nan]), ValueError, "core.quillet.uniforms_must_be", (math.nan,)),
    (lambda: q.next_life(2.0, 100.0, 0.0, [0.5, -0.1]), ValueError, "core.quillet.uniforms_must_be", (-0.1,)),
])
def test_law_arguments_without_an_answer_are_refused_by_key(call, error, key, fields):
    with pytest.raises(error) as e:
        call()
    assert type(e.value) is error and str(e.value) == tx(key).format(*fields)


def test_uniforms_at_the_ends_are_still_drawn():
    # u = 0 and u = 1 are the ends of the law, not refusals
    assert list(q.repair_draw("lognormal", 5.0, 0.5, [0.0, 1.0])) == [0.0, math.inf]
    assert list(q.next_life(1.0, 80.0, 0.0, [1.0, 0.0])) == [0.0, math.inf]


@pytest.mark.parametrize("call,name", [
    (lambda v: q.repair_cdf("exponential", 5.0, 0.5, v), "t"),
    (lambda v: q.repair_draw("lognormal", 5.0, 0.5, v), "u"),
    (lambda v: q.next_life(2.0, 100.0, v, 0.5), "v"),
    (lambda v: q.next_life(2.0, 100.0, 0.0, v), "u"),
])
@pytest.mark.parametrize("value", [0.5 + 0j, np.complex128(0.5), np.complex64(0.5), np.array([0.5, 0.2 + 1j]),
                                   [0.2, 0.5 + 0j], [[0.2], [np.complex64(0.5)]]])
def test_complex_numbers_are_refused_naming_the_argument(call, name, value):
    # numpy cast them to reals with only a ComplexWarning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=f"^{name} must"):
            call(value)


@pytest.mark.parametrize("call,name", [
    (lambda v: q.weibull_mttf(2.0, v), "eta"),
    (lambda v: q.repair_cdf("lognormal", v, 0.5, 1.0), "mean"),
    (lambda v: q.stage_chain(3, v, 0.2, 50.0, 8760.0), "mttf"),
    (lambda v: q.renewal_transient(2.0, 100.0, "exponential", 5.0, 0.5, v), "mission"),
])
def test_complex_scalars_are_refused_naming_the_argument(call, name):
    # numpy's complex scalars turned into their real part with a warning
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(TypeError, match=f"^{name} must be a real number, not complex128$"):
            call(np.complex128(1j))


@pytest.mark.parametrize("call,text", [
    (lambda: q.next_life(2.0, 100.0, 10**400, 0.5), "v is an integer beyond the range of floating-point numbers"),
    (lambda: q.repair_cdf("exponential", 5.0, 0.5, [1.0, 10**400]),
     "t holds an integer beyond the range of floating-point numbers"),
])
def test_integers_beyond_the_floats_are_named(call, text):
    # numpy's "int too large to convert to float" named nothing
    with pytest.raises(OverflowError) as e:
        call()
    assert str(e.value) == text


class _OwnNumber:
    """A number of the caller's own class: a float value, but no format spec."""

    def __float__(self):
        return 0.5


def test_run_texts_show_a_callers_own_number_by_its_value():
    # the label and the budget were formatted as given ({:g}, {:,}), which a
    # class without a __format__ of its own cannot take
    run = q.virtual_age_run(2.0, 100.0, "exponential", 5.0, 0.5, _OwnNumber(), "operating", 200.0, n_hist=1000,
                            jump_budget=_OwnNumber())
    label = tx("core.quillet.q_g_clock").format(0.5, "operating")
    assert run.skipped.startswith(tx("core.quillet.method_run_skipped_expected").split("{")[0])
    assert label in run.skipped and "budget of 0.5" in run.skipped


@pytest.mark.parametrize("seed", [-1, np.int64(-1), -2**63 - 1])
def test_negative_seeds_are_refused_by_key(seed):
    # numpy's "expected non-negative integer"
    for call in (lambda: q.virtual_age_run(2.0, 100.0, "exponential", 5.0, 0.5, 0.5, "operating", 200.0,
                                           n_hist=1000, seed=seed),
                 lambda: q.solve_wearout_full(2.2, 5020.0, 24.0, 8760.0, n_hist=1000, seed=seed)):
        with pytest.raises(ValueError) as e:
            call()
        assert str(e.value) == tx("core.quillet.seed_must_be").format(int(seed))
