import math
import re
import time

import numpy as np
import pytest
from scipy import integrate
from scipy.interpolate import CubicHermiteSpline, PchipInterpolator

from quorvel.core import hazard
from quorvel.text import tx

HazardObject = hazard.HazardObject
EM_DASH = "\u2014"


def refused(key, *fields):
    text = tx(key).format(*fields) if fields else tx(key)
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


TWO = [(0, 5, "constant", 0.1), (5, 10, "linear", 0.1, 0.3)]


# ---------------------------------------------------------------- piecewise


def test_piecewise_worked_example():
    o = HazardObject.piecewise(TWO, 10, name="fan", unit="h")
    assert (o.mode, o.tag, o.T_max, o.name, o.unit) == ("piecewise", EM_DASH, 10.0, "fan", "h")
    assert o._breaks == (5.0, 10.0)
    # the worked example's figures: H(7) = 0.5 + 0.1*2 + 0.2*4/10
    assert float(o.H(7.0)) == pytest.approx(0.78, rel=1e-15)
    np.testing.assert_array_equal(o.lam([0.0, 5.0, 10.0]), [0.1, 0.1, 0.3])
    assert float(o.H(10.0)) == pytest.approx(1.5, rel=1e-15)
    assert float(o.H(np.nextafter(5.0, 0))) == pytest.approx(float(o.H(5.0)), abs=1e-15)  # continuous at the break
    assert o.lam0 == 0.1 and o.lamT == 0.3
    assert o.r_at_tmax == pytest.approx(math.exp(-1.5), rel=1e-15)
    R = lambda t: math.exp(-float(o.H(t)))
    assert o.mttf == pytest.approx(integrate.quad(R, 0, 10, points=[5], epsabs=1e-13, epsrel=1e-13)[0], rel=1e-12)
    assert o.b10 == pytest.approx(-math.log(0.9) / 0.1, rel=1e-12)
    # the median lies in the linear segment: 0.5 + 0.1 x + 0.02 x^2 = ln 2
    x = (-0.1 + math.sqrt(0.01 + 4 * 0.02 * (math.log(2) - 0.5))) / (2 * 0.02)
    assert o.median == pytest.approx(5 + x, rel=1e-12)
    assert o.sample(0.5) == pytest.approx(o.median, rel=1e-12)


def test_piecewise_single_segments():
    o = HazardObject.piecewise([(0, 800, "constant", 0.02)], 800)
    t = np.array([0.0, 123.0, 800.0])
    np.testing.assert_array_equal(o.H(t), 0.02 * t)
    np.testing.assert_array_equal(o.lam(t), [0.02] * 3)
    assert o._breaks == (800.0,)
    lin = HazardObject.piecewise([(0, 10, "linear", 0.0, 0.2)], 10)
    np.testing.assert_allclose(lin.H([10.0, 5.0]), [1.0, 0.25], rtol=1e-15)
    # any kind other than "constant" reads two rates
    with pytest.raises(IndexError):
        HazardObject.piecewise([(0, 10, "Constant", 0.1)], 10)


def test_piecewise_tolerances():
    o = HazardObject.piecewise([(0, 3, "constant", 0.1), (3 + 5e-13, 6, "constant", 0.2)], 6)
    assert o._breaks == (3.0, 6.0)
    with refused("core.hazard.segment_start_must_equal", 2):
        HazardObject.piecewise([(0, 3, "constant", 0.1), (3 + 2e-12, 6, "constant", 0.2)], 6)
    HazardObject.piecewise([(0, 6 - 5e-13, "constant", 0.1)], 6)
    with refused("core.hazard.segment_start_must_equal", 1):
        HazardObject.piecewise([(0, 6 - 2e-12, "constant", 0.1)], 6)
    with refused("core.hazard.segment_start_must_equal", 0):
        HazardObject.piecewise([], 6)


@pytest.mark.parametrize(
    "second, key, fields",
    [
        ((3, 3, "constant", 1.0), "core.hazard.segment_zero_length_segment", (2, 3.0)),
        ((3, 6, "linear", 0.2, -0.1), "core.hazard.segment_hazard_must_be", (2, -0.1, 6.0)),
        ((3, 6, "linear", -0.1, 0.2), "core.hazard.segment_hazard_must_be", (2, -0.1, 3.0)),
        ((3, 6, "constant", -0.5), "core.hazard.segment_hazard_must_be", (2, -0.5, 3.0)),
        ((4, 4, "constant", 1.0), "core.hazard.segment_start_must_equal", (2,)),  # start error first
        # segments with NaN or infinite ends or rates, and ends before starts, are refused
        ((3, 2, "constant", 0.1), "core.hazard.segment_end_must_follow", (2, 3.0, 2.0)),
        ((3, math.nan, "constant", 0.1), "core.hazard.segment_end_must_follow", (2, 3.0, math.nan)),
        ((3, math.inf, "constant", 0.1), "core.hazard.segment_end_must_follow", (2, 3.0, math.inf)),
        ((math.nan, 6, "constant", 0.1), "core.hazard.segment_start_must_equal", (2,)),
        ((3, 6, "constant", math.nan), "core.hazard.segment_hazard_must_be_finite", (2, math.nan)),
        ((3, 6, "linear", 0.1, math.inf), "core.hazard.segment_hazard_must_be_finite", (2, math.inf)),
    ],
)
def test_piecewise_segment_refusals(second, key, fields):
    with refused(key, *fields):
        HazardObject.piecewise([(0, 3, "constant", 0.1), second, (6, 9, "constant", 0.1)], 9)


def test_piecewise_bad_T_max_comes_first():
    with refused("core.hazard.t_max_must_be"):
        HazardObject.piecewise([(1, 1, "constant", -1)], 0)


def test_piecewise_times_no_segment_selects_take_the_nearest_segment():
    # A hair-wide gap between segments and a last end just short of T_max:
    # times there take the nearest segment's formula, never garbage.
    o = HazardObject.piecewise([(0, 3, "constant", 0.1), (3 + 5e-13, 6 - 5e-13, "linear", 0.1, 0.4)], 6)
    gap = 3 + 2.5e-13
    assert float(o.lam(gap)) == pytest.approx(0.1, rel=1e-9)
    assert float(o.H(gap)) == pytest.approx(0.3, rel=1e-9)
    past = 6.0 * 1.000000000001
    assert float(o.lam(past)) == pytest.approx(0.4, rel=1e-9)
    assert float(o.H(past)) == pytest.approx(0.3 + 0.75, rel=1e-9)
    # direct calls of the installed functions beyond the segments
    x, L = 100.0 - 3.0, 3.0
    np.testing.assert_allclose(o._H(np.array([-1.0, 100.0])), [-0.1, 0.3 + 0.1 * x + 0.3 * x * x / (2 * L)], rtol=1e-9)
    np.testing.assert_allclose(o._lam(np.array([-1.0, 100.0])), [0.1, 0.1 + 0.3 * x / L], rtol=1e-9)
    assert np.isnan(o._lam(np.array([np.nan]))[0])


def test_piecewise_installed_functions_keep_shapes():
    o = HazardObject.piecewise(TWO, 10)
    t = np.array([[1.0, 6.0], [9.0, 10.0]])
    assert o._H(t).shape == (2, 2) and o._lam(t).shape == (2, 2)
    assert o._H(3.0).shape == () and float(o._H(3.0)) == pytest.approx(0.3)
    assert o._H([]).shape == (0,)


def test_piecewise_mttf_against_scipy():
    segs = [(0, 100, "linear", 0.002, 0.001), (100, 400, "constant", 0.001), (400, 1000, "linear", 0.001, 0.01)]
    o = HazardObject.piecewise(segs, 1000)
    R = lambda t: math.exp(-float(o._H(t)))
    want = integrate.quad(R, 0, 1000, points=[100, 400], epsabs=1e-13, epsrel=1e-13, limit=200)[0]
    assert o.mttf == pytest.approx(want, rel=1e-12)
    t = np.linspace(0, 1000, 77)
    np.testing.assert_allclose(o.Hinv(o.H(t)), t, rtol=1e-12, atol=1e-12)


# ---------------------------------------------------------------- tabulated


def test_tabulated_constant_rate_is_a_straight_H():
    o = HazardObject.tabulated((0, 10, 20), (0.1, 0.1, 0.1), "lam", 20)
    assert (o.mode, o.tag, o._tab_end, o._beyond, o._tab_kind) == ("tabulated", EM_DASH, 20.0, "REFUSE", "lam")
    assert o._breaks == (0.0, 10.0, 20.0)
    np.testing.assert_array_equal(o._tab_values, [0.1, 0.1, 0.1])
    assert float(o.H(15.0)) == pytest.approx(1.5, rel=1e-14)
    assert float(o.lam(15.0)) == pytest.approx(0.1, rel=1e-14)


def test_tabulated_reliabilities_are_normalised():
    o = HazardObject.tabulated([0, 10, 20], [0.8, 0.4, 0.2], "R", 20)
    np.testing.assert_allclose(o.H([0.0, 10.0, 20.0]), [0.0, math.log(2), math.log(4)], rtol=1e-15, atol=0)


def test_interpolant_matches_scipy():
    # PCHIP with both end rules and an interior sign change of the slopes
    # (cumulative hazards never decrease, so the interpolant's own cases are
    # checked on H tables and on a flat step)
    rng = np.random.default_rng(3)
    for x, y in [
        ([0, 1, 3, 4.5, 7, 10], [0, 0.2, 0.25, 1.0, 1.1, 3.0]),
        ([0, 2, 2.5, 6, 9], [0, 0, 0, 0.5, 0.5]),
        ([0, 1, 2], [0, 5, 5.1]),
        (np.cumsum(rng.uniform(0.1, 2, 40)) - 0.1, np.cumsum(rng.exponential(1, 40) * (rng.random(40) > 0.3))),
    ]:
        x = np.asarray(x, float)
        x = x - x[0]
        y = np.asarray(y, float) - y[0]
        o = HazardObject.tabulated(x, y, "H", x[-1])
        P = PchipInterpolator(x, y)
        t = np.concatenate([np.linspace(0, x[-1], 997), x])
        np.testing.assert_allclose(o.H(t), P(t), rtol=1e-13, atol=1e-300)
        np.testing.assert_allclose(o.lam(t), P.derivative()(t), rtol=1e-13, atol=1e-15)


def test_refuse_policy_lowers_T_max_and_says_so():
    o = HazardObject.tabulated([0, 10, 20], [0.1, 0.1, 0.1], "lam", 30)
    assert o.T_max == 20.0
    assert o.warnings[0] == tx("core.hazard.t_max_lowered_to_the").format(30.0, 20.0)
    assert o.reliability(20.0) == pytest.approx(math.exp(-2), rel=1e-14)
    with refused("core.hazard.t_g_is_beyond", 21.0, 20.0):
        o.H(21.0)
    with refused("core.hazard.t_g_is_beyond.3", 21.0, 0.0, 20.0):
        o._H(np.array([1.0, 21.0]))
    with refused("core.hazard.t_g_is_beyond.3", 21.0, 0.0, 20.0):
        o._lam(21.0)
    sliver = 20.0 * 1.000000000001
    assert float(o._H(sliver)) == pytest.approx(2.0 + 0.1 * (sliver - 20.0), rel=1e-15)


def test_extrapolate_policy():
    o = HazardObject.tabulated([0, 10, 20], [0.1, 0.2, 0.3], "lam", 30, beyond="EXTRAPOLATE")
    assert o.T_max == 30.0
    assert o.warnings[0] == tx("core.hazard.beyond_t_g_the").format(20.0)
    P = PchipInterpolator([0.0, 10.0, 20.0], [0.0, 1.5, 4.0])
    lam_end, H_end = float(P.derivative()(20.0)), float(P(20.0))
    assert float(o.lam(25.0)) == pytest.approx(lam_end, rel=1e-14)
    assert float(o.H(25.0)) == pytest.approx(H_end + 5 * lam_end, rel=1e-14)


@pytest.mark.parametrize("beyond", ["REFUSE", "EXTRAPOLATE"])
def test_short_domain_keeps_T_max(beyond):
    o = HazardObject.tabulated([0, 10, 20], [0.1, 0.1, 0.1], "lam", 15, beyond=beyond)
    assert o.T_max == 15.0 and o._breaks == (0.0, 10.0, 20.0)
    assert len(o.warnings) == 1  # only the gate's truncation caution


@pytest.mark.parametrize(
    "t, values, kind, key, fields",
    [
        ([0, 10], [0.1, 0.1], "lam", "core.hazard.tabulated_input_needs_at", ()),
        ([0, 5, 5], [0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_input_needs_at", ()),
        ([0, math.nan, 5], [0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_input_needs_at", ()),
        ([0, 5, math.inf], [0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_input_needs_at", ()),
        ([1, 5, 9], [0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_input_must_start", (1.0,)),
        ([0, 5, 9], [1.0, 0.5, 0.7], "R", "core.hazard.tabulated_r_must_lie.2", (3,)),
        ([0, 5, 9], [1.5, 0.9, 0.8], "R", "core.hazard.tabulated_r_must_lie", ()),
        ([0, 5, 9], [1.5, 0.9, 0.95], "R", "core.hazard.tabulated_r_must_lie.2", (3,)),
        ([0, 5, 9], [1.0, math.nan, 0.5], "R", "core.hazard.tabulated_r_must_lie.2", (2,)),
        ([0, 5, 9], [0, 0.5, 0.4], "H", "core.hazard.tabulated_h_must_be", (3,)),
        ([0, 5, 9], [0, math.nan, 0.4], "H", "core.hazard.tabulated_h_must_be", (2,)),
        ([0, 5, 9], [0.1, -0.2, 0.1], "lam", "core.hazard.tabulated_must_be_row", (2,)),
        ([0, 5, 9], [0.1, 0.1, math.nan], "lam", "core.hazard.tabulated_must_be_row", (3,)),
        # columns of different lengths are refused before anything else is read
        ([0, 5, 9], [0.1, 0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_lengths_differ", (3, 4)),
        ([0, 5], [0.1, 0.1, 0.1], "lam", "core.hazard.tabulated_lengths_differ", (2, 3)),
    ],
)
def test_tabulated_refusals(t, values, kind, key, fields):
    with refused(key, *fields):
        HazardObject.tabulated(t, values, kind, 9)


def test_tabulated_H_not_starting_at_zero_fails_the_gate():
    with pytest.raises(ValueError) as e:
        HazardObject.tabulated([0, 5, 9], [0.3, 0.5, 0.9], "H", 9)
    assert str(e.value).split("\n")[0] == tx("core.hazard.block_rejected_h_fails")


def test_policy_is_checked_after_the_table():
    with refused("core.hazard.beyond_the_data_policy", "refuse"):
        HazardObject.tabulated([0, 5, 9], [0.1, 0.1, 0.1], "lam", 9, beyond="refuse")
    with refused("core.hazard.tabulated_must_be_row", 1):
        HazardObject.tabulated([0, 5, 9], [-0.1, 0.1, 0.1], "lam", 9, beyond="refuse")


def test_tabulated_accepts_any_iterable_of_numbers():
    o = HazardObject.tabulated(range(0, 30, 10), np.array([0.0, 1.0, 2.0]), "H", 20)
    assert float(o.H(15.0)) == pytest.approx(1.5, rel=1e-14)
    with pytest.raises(TypeError):
        HazardObject.tabulated([0, 5, "9"], [0, 1, 2], "H", 9)


def test_infinite_table_values_fail_as_the_interpolator_does():
    with pytest.raises(ValueError, match="`y` must contain only finite values"):
        HazardObject.tabulated([0, 5, 9], [0.0, 1.0, math.inf], "H", 9)


def test_tabulated_mttf_and_inverse():
    o = HazardObject.tabulated([0, 100, 250, 600, 1000], [0.0, 0.05, 0.2, 1.1, 3.0], "H", 1000)
    P = PchipInterpolator([0, 100, 250, 600, 1000], [0.0, 0.05, 0.2, 1.1, 3.0])
    want = integrate.quad(lambda t: math.exp(-float(P(t))), 0, 1000, points=[100, 250, 600],
                          epsabs=1e-13, epsrel=1e-13, limit=200)[0]
    assert o.mttf == pytest.approx(want, rel=1e-12)
    t = np.linspace(0, 1000, 51)
    np.testing.assert_allclose(o.Hinv(o.H(t)), t, rtol=1e-12, atol=1e-12)


@pytest.mark.parametrize("beyond, T_max", [("REFUSE", 0.6), ("REFUSE", 1.0), ("EXTRAPOLATE", 1.7)])
@pytest.mark.parametrize("n", [3, 40, 300])
def test_tabulated_mttf_against_scipy_on_random_tables(n, beyond, T_max):
    # The table's H is integrated piece by piece; scipy's quad over its own
    # PCHIP, with the table times as break points, is the reference.
    rng = np.random.default_rng(n)
    tk = np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 3.0, n - 1))])
    Hv = np.concatenate([[0.0], np.cumsum(rng.uniform(0.1, 0.5, n - 1))])
    T = T_max * tk[-1]
    o = HazardObject.tabulated(tk, Hv, "H", T, beyond=beyond)
    P = PchipInterpolator(tk, Hv)
    lam_end, H_end = float(P.derivative()(tk[-1])), float(P(tk[-1]))

    def H(t):
        return float(P(t)) if t <= tk[-1] else H_end + lam_end * (t - tk[-1])

    pts = [b for b in tk if 0 < b < T]
    want = integrate.quad(lambda t: math.exp(-H(t)), 0, T, points=pts or None, epsabs=1e-13, epsrel=1e-13,
                          limit=max(200, 2 * len(pts) + 2))[0]
    assert o.mttf == pytest.approx(want, rel=1e-12)


def test_long_tables_and_many_segments_integrate_in_linear_time():
    # 2e5 table rows once took 30 s (every time a break point of one
    # quadrature, quadratic in their number); a constant rate has a closed form.
    n, lam, T = 200_000, 0.01, 100.0
    start = time.thread_time()
    o = HazardObject.tabulated(np.linspace(0.0, T, n), np.full(n, lam), "lam", T)
    assert o.mttf == pytest.approx(-math.expm1(-lam * T) / lam, rel=1e-9)
    segs = [(k * 0.001, (k + 1) * 0.001, "linear", 0.5, 0.5) for k in range(100_000)]
    o = HazardObject.piecewise(segs, 100.0)
    assert o.mttf == pytest.approx(-math.expm1(-50.0) / 0.5, rel=1e-9)
    # 2.5 to 3 s of processor time here, the table alone 30 s when it was
    # quadratic: the bound leaves a factor of three either way
    assert time.thread_time() - start < 10.0


def test_a_huge_table_stops_with_keyboard_interrupt(keyboard_interrupt_after):
    n = 3_000_000
    t = np.linspace(0.0, 1000.0, n)
    start = time.thread_time()
    with keyboard_interrupt_after(0.3), pytest.raises(KeyboardInterrupt):
        for _ in range(20):  # each build takes about a second now
            HazardObject.tabulated(t, np.full(n, 0.001), "lam", 1000.0)
    assert time.thread_time() - start < 3.0


def test_many_breaks_raise_the_quadrature_limit():
    # 299 interior breaks need more than the default 200 subintervals.
    rates = 0.001 + 0.002 * (np.arange(300) % 7)
    segs = [(10.0 * k, 10.0 * (k + 1), "constant", float(r)) for k, r in enumerate(rates)]
    o = HazardObject.piecewise(segs, 3000)
    hcum = np.concatenate([[0.0], np.cumsum(rates * 10.0)])
    exact = float(np.sum(np.exp(-hcum[:-1]) * -np.expm1(-rates * 10.0) / rates))
    assert o.mttf == pytest.approx(exact, rel=1e-12)


def test_long_inversion_stops_with_keyboard_interrupt():
    import signal
    import time

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    o = HazardObject.tabulated([0, 100, 250, 600, 1000], [0.0, 0.05, 0.2, 1.1, 3.0], "H", 1000)
    x = np.linspace(0.0, 2.9, 8_000_000)  # a few seconds of root finding, run without the GIL
    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            o.Hinv(x)
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 1.5
