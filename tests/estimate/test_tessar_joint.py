"""Virtual-age module: the joint fit of (beta, eta, q), its record and its
inference, against independent maximisations written in the tests."""
import dataclasses
import math
import re

import mpmath
import numpy as np
import pytest
from scipy import special, stats
from tessar_oracles import best_fixed_q, best_joint, central_hessian, draw_fleet

import quorvel.estimate.tessar as ts
from quorvel.text import tx


def refused(text):
    return pytest.raises(ValueError, match="^" + re.escape(text) + "$")


INTERIOR = draw_fleet(15, 2.0, 100.0, 0.5, "I", seed=7, horizon=450.0)
RENEWAL = draw_fleet(12, 2.0, 100.0, 0.0, "I", seed=15, horizon=400.0)
WEAROUT = draw_fleet(6, 2.5, 100.0, 1.0, "II", seed=1, horizon=300.0)


@pytest.fixture(scope="module")
def interior():
    return ts.fit_tessar(INTERIOR, "I")


def test_interior_fit_against_a_multistart_maximisation(interior):
    fit = interior
    lik, best = best_joint(INTERIOR, "I")
    assert fit.boundary is None and 0.0 < fit.q < 1.0
    assert fit.loglik == pytest.approx(-best.fun, rel=1e-7)
    assert fit.q == pytest.approx(special.expit(best.x[2]), abs=3e-4)
    # the standard errors: a central-difference Hessian of the test's own
    # likelihood at the record's estimate
    theta = [math.log(fit.beta), math.log(fit.eta), math.log(fit.q / (1 - fit.q))]
    f3 = lambda t: lik(math.exp(t[0]), math.exp(t[1]), special.expit(t[2]))
    cov = np.linalg.inv(-central_hessian(f3, theta))
    assert fit.se_lnbeta == pytest.approx(math.sqrt(cov[0, 0]), rel=1e-4)
    assert fit.se_lneta == pytest.approx(math.sqrt(cov[1, 1]), rel=1e-4)
    z = stats.norm.ppf(0.975)
    assert fit.ci_beta == pytest.approx((fit.beta * math.exp(-z * fit.se_lnbeta), fit.beta * math.exp(z * fit.se_lnbeta)),
                                        rel=1e-14)
    assert fit.se_eta == fit.eta * fit.se_lneta
    assert fit.cutoff == pytest.approx(fit.loglik - stats.chi2.ppf(0.95, 1) / 2, rel=1e-15)
    # the grid is the profile at 0, 0.1, ..., 1
    assert [q for q, _l in fit.profile] == list(ts.PROFILE_GRID)
    for q, l in fit.profile[::5]:
        ref, _x = best_fixed_q(lik, q, (math.log(fit.beta), math.log(fit.eta)))
        assert l == pytest.approx(ref, rel=1e-9)
    # likelihood-ratio tests against the two ends
    l0, l1 = fit.profile[0][1], fit.profile[-1][1]
    assert fit.lr_renewal == pytest.approx(2 * (fit.loglik - l0), rel=1e-12)
    assert fit.p_renewal == pytest.approx(stats.chi2.sf(fit.lr_renewal, 1), rel=1e-12)
    assert fit.lr_minimal == max(2 * (fit.loglik - l1), 0.0)
    assert fit.p_minimal == stats.chi2.sf(fit.lr_minimal, 1)


def test_profile_interval_ends_are_inside_points(interior):
    fit = interior
    lik, _best = best_joint(INTERIOR, "I")
    start = (math.log(fit.beta), math.log(fit.eta))
    for end, outward in ((fit.q_lo, -1e-6), (fit.q_hi, 1e-6)):
        if end in (0.0, 1.0):
            continue
        inside, _x = best_fixed_q(lik, end, start)
        outside, _x = best_fixed_q(lik, end + 2 * outward, start)
        assert inside >= fit.cutoff - 1e-8 and outside < fit.cutoff + 1e-8
    assert fit.q_interval == (round(fit.q_lo, 3), round(fit.q_hi, 3))
    assert fit.q_width == round(fit.q_interval[1] - fit.q_interval[0], 3)
    caution = fit.q_interval[0] <= 0.0 or fit.q_interval[1] >= 1.0 or fit.q_width > 0.6
    if caution:
        want = ts.CAUTION_FLAT.format(lo=f"{fit.q_interval[0]:.3f}", hi=f"{fit.q_interval[1]:.3f}", q=f"{fit.q:.3f}")
        assert fit.caution == want
    else:
        assert fit.caution is None


def test_virtual_ages_mtbf_and_counts(interior):
    fit = interior
    f = ts._prepare(INTERIOR)
    _vb, vl = ts._virtual_ages(f, fit.q, "I")
    assert list(fit.virtual_ages) == list(INTERIOR) and list(fit.virtual_ages.values()) == list(vl)
    assert fit.v_bar == np.mean(vl)
    u = (fit.v_bar / fit.eta) ** fit.beta
    a = 1.0 / fit.beta
    want = np.exp(u) * (fit.eta / fit.beta) * special.gamma(a) * special.gammaincc(a, u)
    assert fit.mtbf == pytest.approx(want, rel=1e-13)
    assert fit.n_units == 15 and fit.n_failures == sum(len(t) for t, _e in INTERIOR.values())
    assert fit.n_censored == 15 and fit.obs_end_fleet == 450.0
    assert fit.pct_preserved == math.floor((1 - fit.q) * 100 + 0.5)
    assert fit.interpretation == ts.INTERPRETATION.format(pct=fit.pct_preserved)


def test_renewal_fleet_takes_the_boundary_zero():
    fit = ts.fit_tessar(RENEWAL, "I")
    assert (fit.boundary, fit.q) == ("0", 0.0)
    assert (fit.lr_renewal, fit.p_renewal, fit.q_lo, fit.q_interval[0]) == (0.0, 1.0, 0.0, 0.0)
    assert fit.boundary_note == ts.NOTE_BOUNDARY.format(b="0")
    assert fit.caution is not None and fit.pct_preserved == 100
    # the minimal-repair test is computed normally on this boundary
    assert fit.lr_minimal == pytest.approx(2 * (fit.loglik - fit.profile[-1][1]), rel=1e-12)
    # q = 0 is the pooled fit, and every virtual age is 0
    assert (fit.beta, fit.eta, fit.loglik) == ts.fit_tessar_fixed_q(RENEWAL, 0.0, "I")
    assert fit.v_bar == 0.0 and set(fit.virtual_ages.values()) == {0.0}
    assert fit.mtbf == pytest.approx(fit.eta * math.gamma(1 + 1 / fit.beta), rel=1e-14)
    # type II on the same fleet: the grid maximum at 0 is beaten by the search
    two = ts.fit_tessar(RENEWAL, "II")
    assert two.profile[0][1] > two.profile[1][1]
    assert two.boundary is None and 0.0 < two.q < 0.1 and two.boundary_note is None
    assert two.loglik > two.profile[0][1] + 1e-9


def test_wearout_fleet_takes_the_boundary_one():
    fit = ts.fit_tessar(WEAROUT, "II")
    assert (fit.boundary, fit.q, fit.lr_minimal, fit.p_minimal, fit.pct_preserved) == ("1", 1.0, 0.0, 1.0, 0)
    assert fit.q_hi == 1.0 and fit.boundary_note == ts.NOTE_BOUNDARY.format(b="1")
    assert fit.caution is not None


def test_mtbf_after_a_long_minimal_repair_history():
    # about 1,100 minimal repairs per unit: u = H(v_bar) is near 1,100, where
    # e^u overflows although the mean time to the next failure is finite
    units = draw_fleet(3, 2.0, 10.0, 1.0, "II", seed=2, horizon=332.0)
    assert min(len(t) for t, _e in units.values()) > 1000
    fit = ts.fit_tessar(units, "II")
    u = (fit.v_bar / fit.eta) ** fit.beta
    assert u > 1000.0
    mpmath.mp.dps = 50
    a = 1 / mpmath.mpf(fit.beta)
    want = mpmath.mpf(fit.eta) / mpmath.mpf(fit.beta) * mpmath.exp(u) * mpmath.gammainc(a, u)
    assert math.isfinite(fit.mtbf)
    assert fit.mtbf == pytest.approx(float(want), rel=1e-9)


@pytest.mark.parametrize("x,want", [(28.5, 29), (29.5, 30), (70.5, 71), (-0.5, 0), (0.49999999999999994, 1),
                                    (100.0, 100)])
def test_round_half_up(x, want):
    got = ts._round_half_up(x)
    assert got == want and type(got) is int


def test_hessian_evaluation_order():
    calls = []

    def f(x):
        calls.append(tuple(x))
        return float(x[0] ** 2 * x[1] + 3 * x[1] ** 3)

    H = ts._hessian(f, [1.0, 2.0], 1e-3)
    assert len(calls) == 9 and calls[0] == (1.0, 2.0)
    assert H[0, 1] == H[1, 0]
    np.testing.assert_allclose(H, [[4.0, 2.0], [2.0, 36.0]], rtol=1e-5)


@pytest.mark.parametrize("kijima,ci,text", [
    ("III", 1.5, "estimate.tessar.kijima_type_must_be"),
    ("I", 1.0, "estimate.tessar.confidence_level_must_be"),
    ("I", 0.0, "estimate.tessar.confidence_level_must_be"),
    ("I", 0, "estimate.tessar.confidence_level_must_be"),
    ("I", True, "estimate.tessar.confidence_level_must_be"),
    ("I", math.nan, "estimate.tessar.confidence_level_must_be"),
    ("I", "0.9", "estimate.tessar.confidence_level_must_be"),
    ("I", None, "estimate.tessar.confidence_level_must_be"),
])
def test_fit_gates(kijima, ci, text):
    with refused(tx(text)):
        ts.fit_tessar(INTERIOR, kijima, ci)


def test_fit_data_gates_and_shape_range():
    with refused(ts.GATE_REPAIR):
        ts.fit_tessar({"a": ([1.0], 2.0), "b": ([3.0], 4.0)})
    # identical lifetimes: no finite maximum, the shape leaves its range
    same = {f"u{i}": ([10.0, 20.0, 30.0], 30.0) for i in range(4)}
    with refused(ts.GATE_NONCONV):
        ts.fit_tessar(same)


def test_record_form(interior):
    again = ts.fit_tessar(INTERIOR, "I")
    assert again == interior
    assert len(dataclasses.fields(ts.TessarFit)) == 36
    text = repr(interior)
    assert " units=" not in text and "bayes=" not in text and "mtbf=" in text
    assert interior.bayes is None and interior.units == INTERIOR and interior.units is not INTERIOR
    mine = dict(INTERIOR)
    fit = ts.fit_tessar(mine, "I", 0.9)
    mine["new"] = ([1.0], 2.0)
    del mine["u00"]
    assert list(fit.units) == list(INTERIOR) and fit.ci_level == 0.9
    assert fit.units["u01"] is INTERIOR["u01"]  # entries are shared, not copied


def test_counts_of_a_mixed_fleet():
    units = dict(INTERIOR)
    units["idle"] = ([], 300.0)
    units["closed"] = ([120.0, 260.0], 260.0)
    fit = ts.fit_tessar(units, "I")
    assert fit.virtual_ages["idle"] == 0.0
    assert fit.n_units == 17 and fit.n_censored == 16 and fit.obs_end_fleet is None
    assert fit.n_failures == sum(len(t) for t, _e in units.values())


def test_joint_fit_memory_is_linear_in_the_events():
    # 5,000 units of 2 events and one of 20,000: a units x longest-history
    # array of ages would take 800 MB; the fit keeps to the events. Measured
    # as the growth of the peak resident size of a fresh interpreter.
    import os
    import subprocess
    import sys
    code = "\n".join([
        "import resource",
        "from tessar_oracles import draw_fleet",
        "import quorvel.estimate.tessar as ts",
        "units = draw_fleet(5000, 2.0, 100.0, 0.5, 'I', seed=3, events=2)",
        "units['long'] = draw_fleet(1, 2.0, 100.0, 0.5, 'I', seed=4, events=20000)['u00']",
        "ts.fit_tessar(draw_fleet(5, 2.0, 100.0, 0.5, 'I', seed=1, events=5))",
        "before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss",
        "fit = ts.fit_tessar(units)",
        "print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) / 1024.0, fit.boundary)",
    ])
    path = os.pathsep.join(p for p in (os.path.dirname(__file__), os.environ.get("PYTHONPATH")) if p)
    env = dict(os.environ, PYTHONPATH=path)
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True, env=env,
                         timeout=600).stdout.split()
    assert float(out[0]) < 100.0  # megabytes


def test_fits_on_one_long_history_stop_at_their_optimum():
    # One unit of 20,000 events: the terms of its likelihood add up to about
    # 1e9 although the likelihood itself is small, so the stated absolute
    # tolerances (xatol 1e-9, fatol 1e-10) lie below its rounding. Floored
    # at four units of it, the searches end at the optimum instead of at
    # their iteration cap (619,434 likelihood passes for this fit before).
    units = draw_fleet(1, 2.0, 100.0, 0.5, "I", seed=4, events=20000)
    units["short"] = ([50.0, 120.0], 200.0)
    before = ts._data_passes()
    ts.fit_tessar(units)
    assert ts._data_passes() - before < 60000
    beta, eta, ll = ts.fit_tessar_fixed_q(units, 0.5)
    fleet = ts._prepare(units)
    assert ts._loglik(fleet, beta, eta, 0.5, "I") == ll
    for d_beta, d_eta in ((1e-4, 0.0), (-1e-4, 0.0), (0.0, 1e-4), (0.0, -1e-4)):
        assert ts._loglik(fleet, beta * math.exp(d_beta), eta * math.exp(d_eta), 0.5, "I") < ll
