"""Warranty analysis: the grouped lognormal likelihood search and the numeric
Hessian that the grouped lognormal fit borrows."""
import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.warranty as w
from quorvel.text import tx

ROWS = [(0, 1, 6, 76), (1, 2, 3, 95)]


def negll_np(rows, th):
    """The grouped lognormal objective written with scipy's normal law."""
    mu, ls = th
    s = math.exp(ls)
    total = 0.0
    for a, b, f, c in rows:
        if f == 0 and c == 0:
            continue
        zb = (math.log(b) - mu) / s
        Fa = stats.norm.cdf((math.log(a) - mu) / s) if a > 0 else 0.0
        if f:
            p = stats.norm.cdf(zb) - Fa
            if p <= 0:
                return 1e12
            total += f * math.log(p)
        if c:
            S = stats.norm.sf(zb)
            if S <= 0:
                return 1e12
            total += c * math.log(S)
    return -total


def scipy_fit(rows):
    mids = [math.log((a + b) / 2) for a, b, f, c in rows if f]
    res = optimize.minimize(lambda th: negll_np(rows, th), [np.mean(mids) + 1.0, 0.0], method="Nelder-Mead",
                            options={"xatol": 1e-10, "fatol": 1e-10, "maxiter": 20000})
    assert res.success
    return res


def test_objective_and_start_of_the_worked_rows():
    x, ll, negll = w._lognormal_grouped(ROWS, 0.95)
    # The worked figures: objective 41.85409 at (2, 0).
    assert negll((2.0, 0.0)) == pytest.approx(41.85409, abs=5e-6)
    assert negll(np.array([2.0, 0.0])) == pytest.approx(negll_np(ROWS, (2.0, 0.0)), rel=1e-14)
    assert type(x) is np.ndarray and x.shape == (2,) and type(ll) is float
    assert ll == -negll(x)
    # The start 1 + (ln 0.5 + ln 1.5)/2 = 0.8561590 is scipy's start too.
    assert 1 + (math.log(0.5) + math.log(1.5)) / 2 == pytest.approx(0.8561590, abs=5e-8)
    res = scipy_fit(ROWS)
    assert x == pytest.approx(res.x, rel=1e-7)
    assert ll == pytest.approx(-res.fun, rel=1e-12)


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_search_against_scipy_on_simulated_rows(seed):
    rng = np.random.default_rng(seed)
    t = rng.lognormal(3.0, 0.7, 300)
    edges = [0, 10, 20, 30, 45, 70]
    rows = [(a, b, int(((t > a) & (t <= b)).sum()), int(rng.integers(0, 5))) for a, b in zip(edges, edges[1:])]
    x, ll, negll = w._lognormal_grouped(rows, 0.95)
    res = scipy_fit(rows)
    assert x == pytest.approx(res.x, rel=1e-6)
    assert ll == pytest.approx(-res.fun, rel=1e-10)


def test_ci_is_not_read_and_empty_rows_are_dropped():
    base = w._lognormal_grouped(ROWS, 0.95)
    for ci in (0.5, 7.0, None, "anything"):
        x, ll, _ = w._lognormal_grouped(ROWS, ci)
        assert x.tolist() == base[0].tolist() and ll == base[1]
    x, ll, negll = w._lognormal_grouped([ROWS[0], (5, 6, 0, 0), ROWS[1]], 0)
    assert x.tolist() == base[0].tolist() and negll((1.0, 0.2)) == base[2]((1.0, 0.2))


def test_objective_guards_and_errors():
    _, _, negll = w._lognormal_grouped(ROWS, 0.95)
    # A survival far in the right tail stays finite where 1 - Phi would be 0.
    _, _, far = w._lognormal_grouped([(0, 1, 2, 0), (1, math.exp(9.0), 1, 5)], 0.95)
    v = far((0.0, 0.0))
    assert math.isfinite(v) and v == pytest.approx(negll_np([(0, 1, 2, 0), (1, math.exp(9.0), 1, 5)], (0, 0)))
    # No probability left in an interval: the wall.
    assert negll((50.0, -5.0)) == 1e12
    with pytest.raises(OverflowError):
        negll((0.0, 710.0))
    assert math.isnan(negll((math.nan, 0.0)))
    with pytest.raises(ValueError, match="unpack"):
        negll((1.0, 2.0, 3.0))
    with pytest.raises(ValueError, match="math domain error"):
        w._lognormal_grouped([(0, -1, 2, 0), (1, 2, 2, 0)], 0.95)


def test_search_without_failures_is_refused():
    with pytest.raises(ValueError, match="^" + tx("estimate.warranty.the_lognormal_triangle_fit") + "$"):
        w._lognormal_grouped([(0, 1, 0, 5), (1, 2, 0, 3)], 0.95)


def test_num_hessian_of_a_quadratic():
    calls = []

    def fun(v):
        calls.append(np.array(v))
        return v[0] ** 2 + 3 * v[0] * v[1] + 5 * v[1] ** 2

    x = np.array([0.5, -3.0])
    h = w._num_hessian(fun, x)
    assert h.shape == (2, 2) and h[0, 1] == h[1, 0]
    assert h == pytest.approx(np.array([[2.0, 3.0], [3.0, 10.0]]), rel=1e-7)
    assert len(calls) == 12 and x.tolist() == [0.5, -3.0]
    # Steps 1e-4 and 3e-4: the first point is x + e_0 + e_0.
    assert calls[0].tolist() == [0.5 + 1e-4 + 1e-4, -3.0]
    assert calls[1].tolist() == [0.5 + 1e-4 - 1e-4, -3.0]
    assert calls[-1].tolist() == [0.5, -3.0 - 3e-4 - 3e-4]
    # rel by name; a NaN coordinate takes the step rel.
    calls.clear()
    w._num_hessian(fun, [math.nan, 0.0], rel=1e-3)
    assert calls[-1][1] == -2e-3


def test_num_hessian_sizes_and_errors():
    count = []
    h1 = w._num_hessian(lambda v: (count.append(1), 3.0 * v[0] ** 2)[1], [2.0])
    assert h1.shape == (1, 1) and len(count) == 4 and h1[0, 0] == pytest.approx(6.0, rel=1e-7)
    h0 = w._num_hessian(lambda v: 1 / 0, [])
    assert h0.shape == (0, 0)

    def boom(v):
        raise RuntimeError("fun failed")
    with pytest.raises(RuntimeError, match="fun failed"):
        w._num_hessian(boom, [1.0, 2.0])
    with pytest.raises(TypeError):
        w._num_hessian(lambda v: 0.0, 5.0)


def test_module_imports_cheaply_without_the_gamma_module():
    # The gamma module itself; its catalogue texts load with every catalogue.
    code = ("import sys, quorvel.estimate.warranty; "
            "print('quorvel.estimate.brastel' in sys.modules)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout
    assert out.strip() == "False"


def test_long_num_hessian_of_a_c_function_stops_on_keyboard_interrupt():
    # A built-in fun runs no Python bytecode, so only the loop's own check can
    # answer Ctrl-C: 2 n (n + 1) calls over n = 3000 coordinates take minutes.
    import signal
    import time

    def interrupt(signum, frame):
        raise KeyboardInterrupt

    previous = signal.signal(signal.SIGPROF, interrupt)
    signal.setitimer(signal.ITIMER_PROF, 0.2)
    start = time.thread_time()
    try:
        with pytest.raises(KeyboardInterrupt):
            w._num_hessian(math.fsum, np.zeros(3000))
    finally:
        signal.setitimer(signal.ITIMER_PROF, 0)
        signal.signal(signal.SIGPROF, previous)
    assert time.thread_time() - start < 1.5
