import math
import re

import numpy as np
import pytest
from scipy import integrate

from quorvel.core import hazard
from quorvel.text import tx

HazardObject = hazard.HazardObject
EM_DASH = "\u2014"


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


def line(key, lo, hi):
    return tx("core.hazard.block_rejected_fails_for").format(tx(key), lo, hi)


def build(lam, H, T_max=1000.0, breaks=(), gate=True, **fields):
    """An object with Python callables installed, as a constructor would build it."""
    obj = HazardObject()
    HazardObject._ident(obj, "expression", T_max, fields.get("name", ""), "", "", None)
    obj._lam = lambda t: np.asarray(lam(np.asarray(t, dtype=float)), dtype=float)
    obj._H = lambda t: np.asarray(H(np.asarray(t, dtype=float)), dtype=float)
    obj._breaks = tuple(breaks)
    obj.tag = EM_DASH
    if gate:
        obj._gate_and_derive()
    return obj


def constant(rate, T_max=1000.0, **kw):
    return build(lambda t: np.full_like(t, rate), lambda t: rate * t, T_max, **kw)


def weibull(beta=1.7, eta=500.0, T_max=1000.0):
    with np.errstate(divide="ignore"):  # a rate that diverges at 0 for beta < 1
        return build(lambda t: beta / eta * (t / eta) ** (beta - 1), lambda t: (t / eta) ** beta, T_max)


# ---------------------------------------------------------------- fields


def test_defaults_and_instance_dict():
    o = HazardObject()
    assert vars(o) == {
        "mode": "", "tag": "", "T_max": 0.0, "name": "", "unit": "", "provenance": "", "uncertainty": None,
        "simulation_only": False, "lam0_divergent": False, "sym_H": None, "warnings": [], "_breaks": (),
        "_lam": None, "_H": None,
    }
    assert list(vars(o)) == ["mode", "tag", "T_max", "name", "unit", "provenance", "uncertainty",
                             "simulation_only", "lam0_divergent", "sym_H", "warnings", "_breaks", "_lam", "_H"]
    assert o.warnings is not HazardObject().warnings
    o._R = None  # later constructors add fields of their own
    # A default object has no law: an error, not a crash.
    with pytest.raises(TypeError):
        o.H(0.0)


@pytest.mark.parametrize("T_max", [0, -1.0, math.nan, math.inf, -math.inf, "abc", None, "1000"])
def test_ident_refuses_bad_domains(T_max):
    with refused("core.hazard.t_max_must_be"):
        HazardObject._ident(HazardObject(), "piecewise", T_max, "", "", "", None)


def test_ident_stores_identity_fields():
    o = HazardObject()
    token = object()
    HazardObject._ident(o, "tabulated", 50, None, "h", 0, token)
    assert (o.mode, o.T_max, o.name, o.unit, o.provenance) == ("tabulated", 50.0, "", "h", "")
    assert type(o.T_max) is float and o.uncertainty is token


# ---------------------------------------------------------------- previews


def test_constant_hazard_previews_match_closed_forms():
    o = constant(0.002)
    assert o.lam0 == o.lamT == 0.002 and o.lam0_divergent is False
    assert o.mttf == pytest.approx((1 - math.exp(-2)) / 0.002, rel=1e-12)
    assert o.b10 == pytest.approx(-math.log(0.9) / 0.002, rel=1e-12)
    assert o.median == pytest.approx(math.log(2) / 0.002, rel=1e-12)
    assert o.r_at_tmax == pytest.approx(math.exp(-2), rel=1e-15)
    expected = tx("core.hazard.mttf_integrates_r_on").format(o.r_at_tmax, 4).replace(
        tx("core.hazard.the_for_domain"), tx("core.hazard.the_domain"))
    assert o.warnings == [expected]


@pytest.mark.parametrize("rate,shown", [
    # R(T_max) = exp(-rate * 87600): 4 significant digits, more where they would
    # read 1 (as they once did for both)
    (1e-10, "0.99999"), (1e-13, "0.99999999"),
])
def test_the_domain_caution_never_shows_a_reliability_below_one_as_one(rate, shown):
    o = hazard.HazardObject.named("exponential", {"lambda": rate}, 87600.0)
    assert f"R(T_max) = {shown}," in o.warnings[0]
    assert o.warnings[0] == tx("core.hazard.mttf_integrates_r_on").format(o.r_at_tmax, len(shown) - 2).replace(
        tx("core.hazard.the_for_domain"), tx("core.hazard.the_domain"))


def test_preview_figures_against_scipy():
    o = weibull()
    R = lambda t: math.exp(-((t / 500.0) ** 1.7))
    assert o.mttf == pytest.approx(integrate.quad(R, 0, 1000, epsabs=1e-13, epsrel=1e-13, limit=200)[0], rel=1e-12)
    assert o.b10 == pytest.approx(500.0 * (-math.log(0.9)) ** (1 / 1.7), rel=1e-12)
    assert o.median == pytest.approx(500.0 * math.log(2) ** (1 / 1.7), rel=1e-12)
    assert o.lam0 == 0.0


# A curve over far inside its domain, and the same law in other units: the
# mean life is the closed form (eta / beta) * lower_gamma(1/beta, (T/eta)^beta)
# over the domain, B10 and the median eta * (-ln R)^(1/beta), whatever the
# domain's length or the unit (a mean life of 1000 h on a domain of 1e9 h read
# 1e-291; a law in units of 1e-6 h had its median refused as a discontinuity).
@pytest.mark.parametrize("beta", [0.5, 1.0, 3.0, 10.0])
@pytest.mark.parametrize("ratio", [3.0, 1e7, 1e12])
@pytest.mark.parametrize("unit", [1.0, 3600.0, 1e-6, 2.0**-40, 2.0**40])
def test_lives_do_not_depend_on_the_domain_or_the_unit(beta, ratio, unit):
    from scipy import special

    eta, T = 1000.0 * unit, 1000.0 * ratio * unit
    o = HazardObject.named("weibull", {"beta": beta, "eta": eta}, T)
    mean = eta / beta * special.gamma(1 / beta) * special.gammainc(1 / beta, (T / eta) ** beta)
    assert o.mttf == pytest.approx(mean, rel=1e-10, abs=0)
    assert o.b10 == pytest.approx(eta * (-math.log(0.9)) ** (1 / beta), rel=1e-12, abs=0)
    assert o.median == pytest.approx(eta * math.log(2) ** (1 / beta), rel=1e-12, abs=0)
    assert o.Hinv(1e-6) == pytest.approx(eta * 1e-6 ** (1 / beta), rel=1e-12, abs=0)


@pytest.mark.parametrize("T_max", [1e6, 1e9, 1e15])
def test_segments_and_tables_far_longer_than_the_curve(T_max):
    # A constant rate of 1e-3 as one segment and as a table of rates: the mean
    # life (1 - e^(-rate T)) / rate is 1000 h to rounding.
    seg = HazardObject.piecewise([(0.0, T_max, "constant", 1e-3)], T_max)
    tab = HazardObject.tabulated([0.0, 1e3, T_max], [1e-3, 1e-3, 1e-3], "lam", T_max)
    assert seg.mttf == pytest.approx(1000.0, rel=1e-12) and tab.mttf == pytest.approx(1000.0, rel=1e-12)


def test_truncation_warning_and_infinite_lives():
    high = constant(-math.log(0.95) / 1000.0)  # R(T_max) = 0.95
    assert high.b10 == math.inf and high.median == math.inf and len(high.warnings) == 1
    mid = constant(-math.log(0.3) / 1000.0)
    assert math.isfinite(mid.b10) and math.isfinite(mid.median) and len(mid.warnings) == 1
    # the warning needs R(T_max) strictly above 1e-4
    h = -math.log(1e-4)
    assert constant((h + 1e-9) / 1000.0).warnings == []
    assert len(constant((h - 1e-9) / 1000.0).warnings) == 1


def test_scan_grid_has_16001_points_and_the_breaks():
    seen = []

    def lam(t):
        seen.append(np.array(t))
        return np.full_like(t, 0.01)

    build(lam, lambda t: 0.01 * t, 1000.0)
    grid = seen[0]
    g = np.linspace(0.0, 1000.0, 8001)
    assert grid.shape == (16001,)
    np.testing.assert_array_equal(grid, np.unique(np.concatenate([g, (g[:-1] + g[1:]) / 2.0])))
    seen.clear()
    build(lam, lambda t: 0.01 * t, 1000.0, breaks=(333.3, 1000.0))
    assert seen[0].shape == (16003,) and 333.3 in seen[0]


def test_mttf_with_breaks_integrates_piece_by_piece():
    # A hazard with a kink at 400: the break is handed to the quadrature.
    lam = lambda t: np.where(t < 400, 0.001, 0.004)
    H = lambda t: np.where(t < 400, 0.001 * t, 0.4 + 0.004 * (t - 400))
    o = build(lam, H, 1000.0, breaks=(0.0, 400.0, 1000.0))
    want = (1 - math.exp(-0.4)) / 0.001 + math.exp(-0.4) * (1 - math.exp(-2.4)) / 0.004
    assert o.mttf == pytest.approx(want, rel=1e-12)


# ---------------------------------------------------------------- gate refusals


def test_lawful_divergence_at_zero():
    o = weibull(beta=0.5)
    assert o.lam0_divergent is True and o.lam0 == math.inf


def test_gate_rate_batch():
    inf_at_0 = lambda t: np.where(t == 0, np.inf, 1.0)
    with pytest.raises(ValueError) as e:
        build(inf_at_0, lambda t: t + 2e-12)
    assert str(e.value) == line("core.hazard.t_finite", 0.0, 0.0)
    with pytest.raises(ValueError) as e:
        build(lambda t: np.where((t == 0) | (t == 500), np.inf, 1.0), lambda t: t)
    assert str(e.value) == line("core.hazard.t_finite", 0.0, 500.0)
    # negative on part of the domain and infinite elsewhere: two lines, finiteness first
    with pytest.raises(ValueError) as e:
        build(lambda t: np.where(t < 100, -1.0, np.where(t > 900, np.inf, 1.0)), lambda t: t)
    assert str(e.value) == "\n".join([line("core.hazard.t_finite", 900.0625, 1000.0),
                                      line("core.hazard.t", 0.0, 99.9375)])
    with pytest.raises(ValueError) as e:
        build(lambda t: np.where(t > 10, np.nan, 1.0), lambda t: t)
    assert str(e.value) == line("core.hazard.t_finite", 10.0625, 1000.0)


def test_gate_cumulative_batch():
    build(lambda t: np.ones_like(t), lambda t: t + 1e-12)  # |H(0)| = 1e-12 passes
    with refused("core.hazard.block_rejected_h_fails"):
        build(lambda t: np.ones_like(t), lambda t: t + 1.1e-12)
    # H decreasing on (500, 1000]: H and R both fail there
    with pytest.raises(ValueError) as e:
        build(lambda t: np.ones_like(t), lambda t: np.where(t <= 500, t / 1000, 1 - t / 1000))
    assert str(e.value) == "\n".join([line("core.hazard.h_t_nondecreasing", 500.0625, 1000.0),
                                      line("core.hazard.r_t_nonincreasing", 500.0625, 1000.0)])


def test_gate_monotone_tolerance_scales_with_largest_H():
    # H falls by d on (500, 600] and ends near 1e6: the tolerance is 1e-12 * Hmax, about 1e-6.
    def H_with_drop(d):
        return lambda t: np.where(t <= 500, t * 1e3, np.where(t <= 600, 5e5 - d, 5e5 - d + (t - 600) * 1250))

    build(lambda t: np.ones_like(t), H_with_drop(0.9e-6))
    with pytest.raises(ValueError) as e:
        build(lambda t: np.ones_like(t), H_with_drop(1.1e-6))
    assert str(e.value) == line("core.hazard.h_t_nondecreasing", 500.0625, 500.0625)
    # Hmax <= 1: the tolerance is 1e-12
    small = lambda t: np.where(t <= 500, t * 1e-6, np.where(t <= 600, 5e-4 - 2e-12, 5e-4 + (t - 600) * 1e-6))
    with pytest.raises(ValueError, match=re.escape(tx("core.hazard.h_t_nondecreasing"))):
        build(lambda t: np.ones_like(t), small)
    build(lambda t: np.ones_like(t), lambda t: np.where(t <= 500, t * 1e-6, np.where(t <= 600, 5e-4 - 0.5e-12, 5e-4 + (t - 600) * 1e-6)))


def test_gate_refuses_non_finite_H():
    # NaN and infinite H are refused on their own line; a NaN passes no check.
    with pytest.raises(ValueError) as e:
        build(lambda t: np.ones_like(t), lambda t: np.where(t >= 999, np.nan, t))
    text = str(e.value).split("\n")
    assert text[0] == line("core.hazard.h_t_finite", 999.0, 1000.0)
    assert text[1].startswith(tx("core.hazard.block_rejected_fails_for").split("{")[0])
    with pytest.raises(ValueError) as e:
        build(lambda t: np.ones_like(t), lambda t: np.where(t == 0, np.nan, t))
    assert str(e.value).split("\n")[0] == tx("core.hazard.block_rejected_h_fails")
    with pytest.raises(ValueError, match=re.escape(line("core.hazard.h_t_finite", 1000.0, 1000.0))):
        build(lambda t: np.ones_like(t), lambda t: np.where(t == 1000, np.inf, t))


# ---------------------------------------------------------------- domain rule


def test_domain_rule():
    o = constant(0.002)
    assert o.H(0.0) == 0.0
    with refused("core.hazard.t_g_is_beyond.2", -1e-300, 1000.0):
        o.H(-1e-300)
    edge = 1000.0 * 1.000000000001
    o.H(edge)
    with refused("core.hazard.t_g_is_beyond.2", np.nextafter(edge, np.inf), 1000.0):
        o.H(np.nextafter(edge, np.inf))
    with refused("core.hazard.t_g_is_beyond.2", 1000.0000000001, 1000.0):
        o.lam([-1.0, 1000.0000000001])  # v > T_max is named, not -1
    with refused("core.hazard.t_g_is_beyond.2", -1.0, 1000.0):
        o.F([-1.0, 5.0])
    for t in (math.nan, [1.0, math.nan]):
        with refused("core.hazard.t_g_is_beyond.2", math.nan, 1000.0):
            o.R(t)


def test_empty_array_reaches_the_installed_function():
    got = []
    o = constant(0.002)
    o._H = lambda t: got.append(t) or t
    out = o.H(np.array([]))
    assert out.shape == (0,) and got[0].shape == (0,)


def test_evaluations_and_shapes():
    o = weibull()
    t = np.array([[0.0, 100.0], [500.0, 1000.0]])
    H = (t / 500.0) ** 1.7
    np.testing.assert_allclose(o.H(t), H, rtol=1e-15)
    np.testing.assert_allclose(o.R(t), np.exp(-H), rtol=1e-15)
    np.testing.assert_allclose(o.F(t), -np.expm1(-H), rtol=1e-15)
    np.testing.assert_allclose(o.f(t), o.lam(t) * np.exp(-H), rtol=1e-15)
    assert np.ndim(o.H(3.0)) == 0 and np.ndim(o.R(3.0)) == 0
    r = o.reliability(1000)
    assert type(r) is float and r == pytest.approx(math.exp(-(2 ** 1.7)), rel=1e-15)
    assert o.reliability(0) == 1.0
    with refused("core.hazard.t_g_is_beyond.2", -1.0, 1000.0):
        o.reliability(-1)


def test_direct_reliability_function_and_unreliability():
    o = constant(0.002)
    o._R = lambda t: np.full_like(t, 0.25)
    assert o.R(10.0) == 0.25 and o.reliability(10.0) == 0.25
    assert o.F(10.0) == pytest.approx(-math.expm1(-0.02), rel=1e-15)  # from H, not 1 - R
    assert o.f(10.0) == pytest.approx(0.002 * math.exp(-0.02), rel=1e-15)


def test_label():
    assert constant(0.002).label() == tx("core.hazard.hazard_model").format("block")
    assert constant(0.002, name="pump").label() == tx("core.hazard.hazard_model").format("pump")


# ---------------------------------------------------------------- inversion


def test_hinv_inverts_H():
    o = weibull()
    t = np.linspace(0.5, 1000.0, 301)
    back = o.Hinv(o.H(t))
    np.testing.assert_allclose(back, t, rtol=1e-12)
    assert o.Hinv(0.0) == 0.0 and o.Hinv(-3) == 0.0
    h_top = float(o.H(1000.0))
    assert o.Hinv(h_top) == 1000.0
    assert o.Hinv(np.nextafter(h_top, np.inf)) == math.inf
    assert type(o.Hinv(1.0)) is float
    assert isinstance(o.Hinv([1.0, 2.0]), np.ndarray) and o.Hinv([1.0, 2.0]).shape == (2,)
    x = np.array([[0.5, 1.0], [2.0, 9.0]])
    got = o.Hinv(x)
    assert got.shape == (2, 2) and got[1, 1] == math.inf
    assert got[0, 1] == pytest.approx(500.0, rel=1e-12)
    assert o.Hinv(np.array([])).shape == (0,)


def test_hinv_failures():
    o = constant(0.002)
    with refused("core.hazard.renewal_computation_produced_a"):
        o.Hinv(math.nan)
    jump = build(lambda t: np.ones_like(t), lambda t: np.where(t < 500, t / 1000, t / 1000 + 0.2), gate=False)
    with pytest.raises(ValueError) as e:
        jump.Hinv(0.6)
    assert str(e.value).startswith(tx("core.hazard.h_inversion_residual_e").split("{")[0])
    flat = build(lambda t: np.zeros_like(t), lambda t: np.zeros_like(t), gate=False)
    assert flat.Hinv(1e-300) == math.inf and flat.Hinv(0.0) == 0.0


def test_sampling():
    o = constant(0.002)
    assert o.sample(1) == 0.0 and o.sample(0) == math.inf
    assert o.sample(0.5) == pytest.approx(math.log(2) / 0.002, rel=1e-12)
    for u in (1.5, math.nan, -0.1):
        with refused("core.hazard.sample_u_requires_u", u):
            o.sample(u)
    assert o.conditional_sample(0, 100.0) == math.inf
    assert o.conditional_sample(1, 0.0) == 0.0
    assert o.conditional_sample(1, 100.0) == pytest.approx(100.0, rel=1e-12)
    assert o.conditional_sample(0.5, 100.0) == pytest.approx(100.0 + math.log(2) / 0.002, rel=1e-12)
    with refused("core.hazard.sample_u_requires_u", 2.0):
        o.conditional_sample(2, 5000.0)  # the u error comes before the domain error
    with refused("core.hazard.t_g_is_beyond.2", math.nan, 1000.0):
        o.conditional_sample(0.5, math.nan)
    assert HazardObject._u_gate(1) == 1.0


# ---------------------------------------------------------------- repairable


def test_repairable_intensity_block():
    r = HazardObject.repairable_intensity("2*t + ((", 1000)
    assert (r.mode, r.simulation_only, r.tag, r.name, r.T_max) == ("repairable_intensity", True, EM_DASH, "", 1000.0)
    assert r._expr_text == "2*t + ((" and r.warnings == [] and not hasattr(r, "mttf")
    assert r.label() == tx("core.hazard.hazard_model").format("block")
    assert HazardObject.repairable_intensity(12, 5)._expr_text == "12"
    blocked = refused("core.hazard.repairable_intensity_blocks_are")
    for call in (lambda: r.reliability(5), lambda: r.sample(0.5), lambda: r.Hinv(0), lambda: r.Hinv(-1),
                 lambda: r.lam(1.0), lambda: r.H(1.0), lambda: r.R(1.0), lambda: r.F(1.0), lambda: r.f(1.0),
                 lambda: r.conditional_sample(0.5, 1.0), lambda: r._H(1, x=2)):
        with blocked:
            call()
    with refused("core.hazard.t_g_is_beyond.2", -1.0, 1000.0):
        r.reliability(-1)
    with refused("core.hazard.sample_u_requires_u", 2.0):
        r.sample(2)
    with pytest.raises(TypeError):
        HazardObject.repairable_intensity("x", 1000, "name")
    with refused("core.hazard.t_max_must_be"):
        HazardObject.repairable_intensity("x", 0)


def _public_state(o):
    return {k: repr(v) for k, v in vars(o).items() if not k.startswith("_")}


@pytest.mark.parametrize("make", [
    lambda: HazardObject.named("weibull", {"beta": 1.5, "eta": 100.0}, 500.0, name="pump", uncertainty="fit 3"),
    lambda: HazardObject.named(mixture=[(0.3, "exponential", {"lambda": 0.01}), (0.7, "weibull", {"beta": 2.0, "eta": 50.0})],
                               T_max=300.0),
    lambda: HazardObject.expression("0.001*t", 1000.0),  # certified: tag and closed form come back
    lambda: HazardObject.expression("1/(t+1)", 50.0, force_numeric=True),
    lambda: HazardObject.piecewise(iter([(0, 10, "constant", 0.1), (10, 20, "linear", 0.1, 0.2)]), 20.0),
    lambda: HazardObject.tabulated((x for x in [0, 10, 20]), np.array([0.1, 0.1, 0.2]), "lam", 30.0,
                                   beyond="EXTRAPOLATE"),
    lambda: HazardObject.repairable_intensity("0.1", 100.0, name="r"),
], ids=["named", "mixture", "expression", "numeric", "piecewise", "tabulated", "repairable"])
def test_pickles_and_copies_rebuild_the_object_from_its_inputs(make):
    # A HazardObject (and so a diagram holding one) once could be neither
    # pickled nor deep-copied.
    import copy
    import pickle

    o = make()
    for c in (pickle.loads(pickle.dumps(o)), copy.deepcopy(o), copy.copy(o)):
        assert type(c) is HazardObject and c is not o
        assert _public_state(c) == _public_state(o)
        if not o.simulation_only:
            assert c.reliability(5.0) == o.reliability(5.0)
            assert c.H(np.array([1.0, 4.0])).tolist() == o.H(np.array([1.0, 4.0])).tolist()


def test_a_diagram_holding_a_hazard_object_pickles():
    import copy
    import pickle

    from quorvel.core.prumel import Block, Series

    tree = Series([Block("H", HazardObject.named("weibull", {"beta": 1.5, "eta": 100.0}, 500.0)),
                   Block("T", HazardObject.tabulated([0, 10, 20], [0.0, 0.5, 1.5], "H", 20.0))])
    for other in (pickle.loads(pickle.dumps(tree)), copy.deepcopy(tree)):
        assert other.reliability(12.0) == tree.reliability(12.0)
    with pytest.raises(TypeError, match="cannot be pickled"):
        pickle.dumps(HazardObject())

