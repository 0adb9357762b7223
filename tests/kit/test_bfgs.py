"""The kit's BFGS against scipy.optimize.minimize(method="BFGS") without a
gradient: the same iterates, evaluations, stops and results."""
import math
import re
import warnings

import numpy as np
import pytest
from scipy import optimize as so

import quorvel._testkit as k


def rosenbrock(x):
    return float(100.0 * (x[1] - x[0] ** 2) ** 2 + (1.0 - x[0]) ** 2)


def flat(x):
    return 3.0


def penalised_bowl(x):
    # A penalty wall at |x_i| > 3, met by the first line search from a start
    # near the wall.
    if abs(x[0]) > 3.0 or abs(x[1]) > 3.0:
        return 1e12
    return float((x[0] - 1.0) ** 2 + 10.0 * (x[1] + 2.0) ** 2)


def kinked(x):
    # Not differentiable at the minimum: MINPACK's search fails there and the
    # pure-Python Wolfe search takes over until precision is lost.
    return float(abs(x[0] - 1.0) + abs(x[1]) + 0.1 * x[0] ** 2)


def three(x):
    return float((x[0] - 1.0) ** 2 + 3.0 * (x[1] - x[0]) ** 2 + 0.5 * (x[2] + x[1]) ** 4 + x[2] ** 2)


def nan_region(x):
    return math.nan if x[0] > 2.0 else float((x[0] - 3.0) ** 2 + x[1] ** 2)


def one_dim(x):
    return float((x[0] - 2.0) ** 4 + math.cos(x[0]))


def steep(x):
    return float(math.exp(x[0]) + x[1] ** 2 - 3.0 * x[0])


def _profile_fleet():
    import quorvel.estimate.tessar as ts

    rng = np.random.default_rng(5)
    units = {}
    for u in range(8):
        t = np.cumsum(rng.weibull(1.7, 5) * 300.0)
        units[u] = (list(t), float(t[-1] + 50.0))
    return ts._prepare(units)


# The fleet is made on first use and released when the module's tests end, so
# that no compiled object outlives the test run (the binding library reports
# objects still alive when the interpreter shuts down).
_fleet_holder = {}


@pytest.fixture(scope="module", autouse=True)
def _release_fleet():
    yield
    _fleet_holder.clear()


def profile(v):
    # The profile objective of the virtual-age fit at q = 0.4: the penalty
    # beyond |ln beta|, |ln eta| > 700, minus the fleet log-likelihood.
    import quorvel.estimate.tessar as ts

    fleet = _fleet_holder.get("fleet")
    if fleet is None:
        fleet = _fleet_holder["fleet"] = _profile_fleet()
    if abs(v[0]) > 700.0 or abs(v[1]) > 700.0:
        return 1e12
    ll = ts._loglik(fleet, math.exp(v[0]), math.exp(v[1]), 0.4, "II")
    return -ll if math.isfinite(ll) else 1e12


def cliff(x):
    return float(1e12 if x[0] > 0.5 else -x[0])


CASES = [
    (rosenbrock, [-1.2, 1.0], {}),
    (rosenbrock, [2.0, -1.5], {"gtol": 1e-8}),
    (flat, [1.0, 2.0], {}),
    (penalised_bowl, [2.5, 2.5], {}),
    (penalised_bowl, [0.0, 0.0], {"gtol": 1e-8}),
    (kinked, [3.0, 2.0], {}),
    (three, [0.3, -2.0, 5.0], {}),
    (three, [0.3, -2.0, 5.0], {"norm": 2}),
    (nan_region, [0.0, 1.0], {}),
    (one_dim, [0.5], {}),
    (steep, [5.0, 5.0], {"gtol": 1e-8}),
    (steep, [5.0, 5.0], {"maxiter": 3}),
    (cliff, [0.0, 0.0], {}),
    (rosenbrock, [-1.2, 1.0], {"xrtol": 1e-3}),
    (profile, [0.0, 5.0], {"gtol": 1e-8}),
    (profile, [0.35, 6.1], {"gtol": 1e-8}),
]


@pytest.mark.parametrize("f,x0,opts", CASES, ids=[f"{f.__name__}-{i}" for i, (f, _x, _o) in enumerate(CASES)])
def test_bfgs_follows_scipy_step_for_step(f, x0, opts):
    got = k.bfgs(f, x0, **opts)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        ref = so.minimize(f, x0, method="BFGS", options=dict(opts, return_all=True))
    # numpy's own BLAS does the products on both sides: the iterates agree to
    # the bit, whatever the processor.
    np.testing.assert_array_equal(np.array(got["allvecs"]), np.array(ref.allvecs))
    np.testing.assert_array_equal(got["x"], ref.x)
    assert got["fun"] == ref.fun or (math.isnan(got["fun"]) and math.isnan(ref.fun))
    np.testing.assert_array_equal(got["jac"], ref.jac)
    np.testing.assert_array_equal(np.array(got["hess_inv"]), ref.hess_inv)
    assert (got["nit"], got["nfev"], got["njev"], got["status"], got["success"], got["message"]) == (
        ref.nit, ref.nfev, ref.njev, ref.status, ref.success, ref.message)


def test_bfgs_stops_as_scipy_does():
    # success, the iteration limit, precision loss (kept point) and NaN
    assert k.bfgs(rosenbrock, [-1.2, 1.0])["status"] == 0
    assert k.bfgs(steep, [5.0, 5.0], maxiter=3)["status"] == 1
    lost = k.bfgs(kinked, [3.0, 2.0])
    assert lost["status"] == 2 and not lost["success"] and math.isfinite(lost["fun"])
    assert k.bfgs(nan_region, [0.0, 1.0])["status"] == 2


def test_bfgs_errors_pass_through():
    class Boom(Exception):
        pass

    def boom(x):
        if x[0] > 1.0:
            raise Boom("objective")
        return float(-x[0])

    with pytest.raises(Boom):
        k.bfgs(boom, [0.0, 0.0])
    msg = "'c1' and 'c2' do not satisfy'0 < c1 < c2 < 1'."
    with pytest.raises(ValueError) as ref:
        so.minimize(rosenbrock, [-1.2, 1.0], method="BFGS", options={"c1": 0.9, "c2": 0.5})
    assert str(ref.value) == msg
    with pytest.raises(ValueError, match="^" + re.escape(msg) + "$"):
        k.bfgs(rosenbrock, [-1.2, 1.0], c1=0.9, c2=0.5)
