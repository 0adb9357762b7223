"""The common-shape test (free shapes, one common shape, the fitted line) and
the extrapolation metrics of a life-stress fit."""
import math
import re

import numpy as np
import pytest
from scipy import optimize, stats

import quorvel.estimate.vonnik as vk
from quorvel.estimate.hestrel import fit_weibull_2p
from quorvel.text import tx
from vonnik_cases import CS, FS, C, F, K


@pytest.fixture(scope="module")
def weibull_res():
    return vk.fit_vonnik(F, FS, C, CS, use_stress=40.0, mission=1000.0)


def levels_of(f, fs, c, cs):
    out = []
    for s in sorted(set(fs)):
        out.append((s, np.array([t for t, x in zip(f, fs) if x == s]), np.array([t for t, x in zip(c, cs) if x == s])))
    return out


def weibull_ll(f, c, beta, eta):
    law = stats.weibull_min(beta, scale=eta)
    return law.logpdf(f).sum() + law.logsf(c).sum()


def test_weibull_against_scipy_maximisations(weibull_res):
    st = vk.common_shape_test(weibull_res, F, FS, C, CS)
    assert st.skipped == ""
    # free fits: one shape and one scale per level, maximised by scipy
    ll_free = 0.0
    for (s, f, c), (s2, beta, ll) in zip(levels_of(F, FS, C, CS), st.level_shapes):
        res = optimize.minimize(lambda v: -weibull_ll(f, c, math.exp(v[0]), math.exp(v[1])), [0.5, math.log(f.mean())],
                                method="Nelder-Mead", options=dict(xatol=1e-12, fatol=1e-13, maxiter=20000))
        assert s2 == s and beta == pytest.approx(math.exp(res.x[0]), rel=1e-6)
        assert ll == pytest.approx(-res.fun, rel=1e-9)
        ll_free += -res.fun
    assert st.ll_free == pytest.approx(ll_free, rel=1e-9)

    # common shape, one scale per level
    lv = levels_of(F, FS, C, CS)

    def nll(v):
        return -sum(weibull_ll(f, c, math.exp(v[0]), math.exp(v[1 + j])) for j, (_s, f, c) in enumerate(lv))

    x = [0.5] + [math.log(f.mean()) for _s, f, _c in lv]
    for _ in range(3):
        x = optimize.minimize(nll, x, method="Nelder-Mead", options=dict(xatol=1e-12, fatol=1e-13, maxiter=40000)).x
    x = optimize.minimize(nll, x, method="BFGS", options=dict(gtol=1e-10)).x
    assert st.shape_common == pytest.approx(math.exp(x[0]), rel=1e-6)
    assert st.ll_common == pytest.approx(-nll(x), rel=1e-9)

    assert st.ll_line == weibull_res.loglik
    assert st.lr_shape == pytest.approx(max(0.0, 2 * (st.ll_free - st.ll_common)), rel=1e-12)
    assert st.lr_line == pytest.approx(max(0.0, 2 * (st.ll_common - st.ll_line)), rel=1e-12)
    assert st.p_shape == stats.chi2.sf(st.lr_shape, 2)
    assert st.p_line == stats.chi2.sf(st.lr_line, 1)
    # the free fits are the system's own two-parameter fitter's
    m = fit_weibull_2p(*levels_of(F, FS, C, CS)[1][1:])
    assert st.level_shapes[1] == (105.0, m.params["beta"], m.loglik)


def test_complete_lognormal_data_against_the_closed_form():
    # complete data: common sigma^2 = sum of squared deviations from each level's mean log / N
    rng = np.random.default_rng(11)
    f, fs = [], []
    for s, mu in [(85.0, 8.5), (105.0, 7.8), (125.0, 7.1)]:
        t = np.round(np.exp(mu + 0.5 * rng.standard_normal(8)), 2)
        f += t.tolist()
        fs += [s] * 8
    res = vk.fit_vonnik(f, fs, dist="lognormal", use_stress=40.0, mission=1000.0)
    st = vk.common_shape_test(res, f, fs)
    y = np.log(f)
    groups = [y[np.array(fs) == s] for s in (85.0, 105.0, 125.0)]
    sigma = math.sqrt(sum(((g - g.mean()) ** 2).sum() for g in groups) / len(y))
    ll = sum(stats.lognorm(sigma, scale=math.exp(g.mean())).logpdf(np.exp(g)).sum() for g in groups)
    assert st.shape_common == pytest.approx(sigma, rel=1e-7)
    assert st.ll_common == pytest.approx(ll, rel=1e-7)
    # the free fits: each level's own mean and population deviation
    for (s, sg, lli), g in zip(st.level_shapes, groups):
        assert sg == pytest.approx(g.std(), rel=1e-12)
        assert lli == pytest.approx(stats.lognorm(g.std(), scale=math.exp(g.mean())).logpdf(np.exp(g)).sum(), rel=1e-10)
    assert st.p_shape == stats.chi2.sf(st.lr_shape, 2)


def skip_record(key):
    return vk.ShapeTest([], 0, 0, 0, 0, 0, 1, 0, 1, tx(K + key))


@pytest.mark.parametrize("dist,key", [("sev", "per_level_shape_comparison"), ("normal", "per_level_shape_comparison"),
                                      ("logistic", "per_level_shape_comparison"),
                                      ("loglogistic", "per_level_shape_comparison"),
                                      ("exponential", "shape_is_locked_at")])
def test_families_without_a_shape_comparison(weibull_res, dist, key):
    res = vk.VonnikResult(**{**weibull_res.__dict__, "dist": dist})
    # the data are not looked at
    assert vk.common_shape_test(res, [], ["not a number"]) == skip_record(key)
    assert vk.common_shape_test(res, F, FS, C, CS) == skip_record(key)


def test_levels_with_one_failure_take_no_part():
    f = [300.0, 420.0, 510.0, 640.0, 780.0, 260.0, 150.0, 190.0, 240.0, 300.0]
    fs = [85.0] * 5 + [105.0] + [125.0] * 4
    res = vk.fit_vonnik(f, fs, use_stress=40.0, mission=1000.0)
    st = vk.common_shape_test(res, f, fs)
    assert st.level_shapes[1] == (105.0, None, None)
    assert [row[0] for row in st.level_shapes] == [85.0, 105.0, 125.0]
    both = [fit_weibull_2p(f[:5]), fit_weibull_2p(f[6:])]
    assert st.ll_free == pytest.approx(both[0].loglik + both[1].loglik, rel=1e-15)
    assert st.p_line == stats.chi2.sf(st.lr_line, 1) and st.p_shape == stats.chi2.sf(st.lr_shape, 1)


def test_too_few_levels():
    f = [300.0, 420.0, 510.0, 640.0, 200.0]
    fs = [85.0] * 4 + [125.0]
    res = vk.fit_vonnik(f, fs, int_lo=[0.0, 50.0], int_hi=[100.0, 150.0], int_stress=[125.0, 125.0],
                        use_stress=40.0, mission=1000.0)
    st = vk.common_shape_test(res, f, fs)
    m = fit_weibull_2p(f[:4])
    assert st.level_shapes == [(85.0, m.params["beta"], m.loglik), (125.0, None, None)]
    assert st.ll_free == m.loglik
    assert (st.ll_common, st.shape_common, st.ll_line, st.lr_shape, st.p_shape, st.lr_line, st.p_line) == \
        (0, 0, 0, 0, 1, 0, 1)
    assert st.skipped == tx(K + "fewer_than_stress_levels")
    st = vk.common_shape_test(res, [], [])
    assert (st.level_shapes, st.ll_free, st.skipped) == ([], 0.0, tx(K + "fewer_than_stress_levels"))


def test_suspensions_at_stresses_without_failures_are_ignored(weibull_res):
    base = vk.common_shape_test(weibull_res, F, FS, C, CS)
    more = vk.common_shape_test(weibull_res, F, FS, C + [50.0, 60.0], CS + [150.0, 150.0])
    assert more == base
    # with no suspensions anywhere every level is fitted on its failures alone
    alone = vk.common_shape_test(weibull_res, F, FS)
    assert alone.level_shapes[0][1] == fit_weibull_2p(F[:6]).params["beta"]


def test_per_level_refusals_pass_out(weibull_res):
    with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.durnop.all_times_must_be")) + "$"):
        vk.common_shape_test(weibull_res, [-1.0] + F[1:], FS)


@pytest.mark.parametrize("args", [
    (F, FS[:-1]),
    (F[:-1], FS),
    (F, FS, C, CS[:-1]),
    (F, FS, C, []),
])
def test_unequal_lengths_are_refused_before_any_fit(weibull_res, args):
    names = "failures and fail_stress" if len(args[0]) != len(args[1]) else "censored and cens_stress"
    with pytest.raises(ValueError, match="^" + names + " must have the same length"):
        vk.common_shape_test(weibull_res, *args)


# ---- extrapolation metrics ----

def record(af_rows, ea_ev=None):
    return vk.VonnikResult("arrhenius", "weibull", True, 0.0, 1.0, 2.0, 0, 0, 0, 0, ea_ev, af_rows=af_rows)


def test_honesty_metrics():
    out = vk.honesty_metrics(record([(105.0, 9.0), (85.0, 0.8), (125.0, 20.0)]))
    assert list(out) == ["af_lowest", "lowest_stress", "decades", "ea_warning"]
    assert out == {"af_lowest": 0.8, "lowest_stress": 85.0, "decades": 0.0, "ea_warning": ""}
    out = vk.honesty_metrics(record([(60.0, 1000.0), (60.0, 5.0)]))   # a tie keeps the first row
    assert (out["af_lowest"], out["decades"]) == (1000.0, 3.0)
    with pytest.raises(ValueError):
        vk.honesty_metrics(record([]))


@pytest.mark.parametrize("ea,warns", [(0.3, False), (1.2, False), (0.29, True), (1.21, True), (math.nan, True),
                                      (None, False)])
def test_activation_energy_window(ea, warns):
    out = vk.honesty_metrics(record([(85.0, 10.0)], ea))
    expected = tx(K + "fitted_activation_energy_f").format(ea, 0.3, 1.2) if warns else ""
    assert out["ea_warning"] == expected
