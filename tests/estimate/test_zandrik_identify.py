"""Distribution identification for exact and right-censored times, its
probability-plot panels and the combined survival analysis: the criterion's
figures, ranking on data drawn from every family, failed candidates with
their texts, the closed-form exponential candidate and the overlay choice."""
import math
import subprocess
import sys

import numpy as np
import pytest
from scipy import stats

from quorvel.estimate import brastel, durnop, hestrel, lindhove, mabrick, selvane
from quorvel.estimate import zandrik
from quorvel.estimate.zandrik import (
    IdRow,
    SurvivalResult,
    _exponential_id,
    analyze_survival,
    fit_candidates,
    id_plot_points,
)
from quorvel.text import tx

KEYS = [
    "estimate.zandrik.exponential",
    "estimate.zandrik.smallest_ev",
    "estimate.zandrik.logistic",
    "estimate.zandrik.loglogistic",
    "estimate.zandrik.weibull_p",
    "estimate.zandrik.weibull_p.3",
    "estimate.zandrik.lognormal",
    "estimate.zandrik.gamma",
]
NAMES = [tx(k) for k in KEYS]
TOO_FEW = tx("estimate.zandrik.too_few_observations_for")
THRESHOLD = tx("estimate.zandrik.threshold_at_the_data")
NOT_FINITE = tx("estimate.zandrik.log_likelihood_not_finite")
TIMES = tx("estimate.zandrik.all_times_must_be")
NO_LAMBDA = tx("estimate.durnop.lambda_must_be_positive")
OVERLAY = "estimate.zandrik.overlay_family_is_not"


def by_name(rows):
    return {r.name: r for r in rows}


def summary(row):
    """The row's fields with NaN read as None (NaN never equals itself)."""
    def v(x):
        return None if isinstance(x, float) and math.isnan(x) else x
    return (row.name, row.ok, row.reason, row.k_params, v(row.loglik), v(row.aicc), v(row.b10), v(row.median),
            None if row.model is None else (row.model.kind, row.model.params))


def ref_aicc(ll, k, n):
    return -2 * ll + 2 * k + 2 * k * (k + 1) / (n - k - 1)


# ---- the criterion and the ranking ----

def test_three_failures_score_only_the_exponential():
    rows = fit_candidates([30, 10, 20], [])
    assert len(rows) == 8
    exp_row = rows[0]
    assert exp_row.name == NAMES[0] and exp_row.ok and exp_row.k_params == 1
    # Closed form: lambda = r/TTT = 3/60 and loglik = r*ln(lambda) - r; with
    # n = 3 and k = 1 the criterion is 2 - 2*loglik + 4.
    lam = 3 / 60
    ll = 3 * math.log(lam) - 3
    assert exp_row.loglik == pytest.approx(ll, rel=1e-15)
    assert exp_row.aicc == pytest.approx(2 - 2 * ll + 4, rel=1e-15)
    assert exp_row.b10 == pytest.approx(-math.log(0.9) / lam, rel=1e-14)
    assert exp_row.median == pytest.approx(math.log(2) / lam, rel=1e-14)
    assert math.isnan(exp_row.model.loglik)
    # The others fail in fitting order: too few units for two parameters;
    # the three-parameter fit fails on its own threshold or the count.
    assert [r.name for r in rows[1:]] == NAMES[1:]
    for r in rows[1:]:
        assert not r.ok and r.model is None and r.k_params == 0 and math.isnan(r.aicc)
        assert r.reason in ((THRESHOLD, TOO_FEW) if r.name == NAMES[5] else (TOO_FEW,))


def test_four_units_score_two_parameter_families_with_divisor_one():
    fails, cens = [12.0, 25.0, 41.0], [30.0]
    rows = by_name(fit_candidates(fails, cens))
    weib = hestrel.fit_weibull_2p(fails, cens, ci=0.95)
    w = rows[NAMES[4]]
    assert w.ok and w.loglik == weib.loglik
    assert w.aicc == pytest.approx(ref_aicc(weib.loglik, 2, 4), rel=1e-14)
    assert rows[NAMES[5]].reason in (THRESHOLD, TOO_FEW)


def drawn(family, rng, n=200):
    draws = {
        "exponential": lambda: stats.expon.rvs(scale=100, size=n, random_state=rng),
        "sev": lambda: stats.gumbel_l.rvs(loc=200, scale=15, size=n, random_state=rng),
        "logistic": lambda: stats.logistic.rvs(loc=200, scale=15, size=n, random_state=rng),
        "loglogistic": lambda: stats.fisk.rvs(c=4, scale=100, size=n, random_state=rng),
        "weibull": lambda: stats.weibull_min.rvs(c=2.0, scale=100, size=n, random_state=rng),
        "weibull3": lambda: stats.weibull_min.rvs(c=3.0, loc=150, scale=60, size=n, random_state=rng),
        "lognormal": lambda: stats.lognorm.rvs(s=0.8, scale=100, size=n, random_state=rng),
        "gamma": lambda: stats.gamma.rvs(a=4, scale=25, size=n, random_state=rng),
    }
    return draws[family]()


FAMILIES = ["exponential", "sev", "logistic", "loglogistic", "weibull", "weibull3", "lognormal", "gamma"]


@pytest.mark.parametrize("index,family", list(enumerate(FAMILIES)), ids=FAMILIES)
def test_true_family_ranks_first_or_within_two(index, family):
    x = drawn(family, np.random.default_rng(20261213 + index))
    assert x.min() > 0
    rows = fit_candidates(x, [])
    ok = [r for r in rows if r.ok]
    assert [r.aicc for r in ok] == sorted(r.aicc for r in ok)
    true = by_name(rows)[NAMES[index]]
    assert true.ok
    assert true.aicc <= ok[0].aicc + 2.0
    # Every score is the criterion of the row's own log-likelihood.
    for r in ok:
        assert r.aicc == pytest.approx(ref_aicc(r.loglik, r.k_params, 200), rel=1e-13)


def test_scores_match_the_family_fitters_and_censoring_counts_in_n():
    rng = np.random.default_rng(5)
    t = stats.weibull_min.rvs(c=1.7, scale=500, size=60, random_state=rng)
    fails, cens = sorted(t[t < 600]), [600.0] * int((t >= 600).sum())
    n = len(fails) + len(cens)
    rows = by_name(fit_candidates(fails, cens, ci=0.9))
    ln = selvane.fit_lognormal_2p(fails, cens, ci=0.9).model
    ga = brastel.fit_gamma_2p(fails, cens, ci=0.9).model
    sev = mabrick.fit_sev(fails, cens, ci=0.9)
    l3 = lindhove.fit_weibull_3p(fails, cens, ci=0.9).model3
    for name, model, k in ((NAMES[6], ln, 2), (NAMES[7], ga, 2), (NAMES[1], sev, 2), (NAMES[5], l3, 3)):
        r = rows[name]
        assert r.ok and r.loglik == model.loglik and r.k_params == k
        assert r.aicc == pytest.approx(ref_aicc(model.loglik, k, n), rel=1e-13)
        assert r.b10 == pytest.approx(model.b_life(0.1), rel=1e-12)
        assert r.median == pytest.approx(model.b_life(0.5), rel=1e-12)
    assert rows[NAMES[5]].model.kind == "lindhove"


def test_three_parameter_row_takes_model3_when_the_test_prefers_two():
    x = drawn("weibull", np.random.default_rng(11), n=80)
    fit = lindhove.fit_weibull_3p(sorted(x), [], ci=0.95)
    assert not fit.boundary
    row = by_name(fit_candidates(x, []))[NAMES[5]]
    assert row.ok and row.k_params == 3
    assert row.model.kind == "lindhove" and row.loglik == fit.model3.loglik


def test_inputs_in_any_order_and_as_text_give_the_same_rows():
    x = [float(v) for v in drawn("gamma", np.random.default_rng(2), n=30)]
    rows = fit_candidates(sorted(x), [250.0, 260.0])
    shuffled = fit_candidates(tuple(reversed(x)), iter([str(260.0), 250]))
    assert [summary(r) for r in rows] == [summary(r) for r in shuffled]
    kept = list(reversed(x))
    fit_candidates(kept, [])
    assert kept == list(reversed(x))


@pytest.mark.parametrize("censored", [None, 5.0])
def test_a_censored_argument_that_is_not_iterable_is_a_type_error(censored):
    with pytest.raises(TypeError):
        fit_candidates([1.0, 2.0, 3.0], censored)


def test_no_failures_and_no_data():
    rows = fit_candidates([], [10.0, 20.0])
    assert [r.name for r in rows] == NAMES and not any(r.ok for r in rows)
    assert rows[0].reason == NO_LAMBDA
    rows = fit_candidates([], [])
    assert rows[0].reason == "division by zero" and not any(r.ok for r in rows)


def test_a_level_outside_the_unit_interval_fails_the_gated_fitters():
    x = drawn("weibull", np.random.default_rng(4), n=40)
    rows = by_name(fit_candidates(x, [], ci=1.5))
    for i in (0, 1, 2, 3):
        assert rows[NAMES[i]].ok
    for i, key in ((4, "estimate.hestrel.confidence_must_be_strictly"),
                   (5, "estimate.lindhove.confidence_must_be_strictly"),
                   (6, "estimate.selvane.confidence_must_be_strictly"),
                   (7, "estimate.brastel.confidence_must_be_strictly")):
        assert rows[NAMES[i]].reason == tx(key)


# ---- failed candidates ----

SAMPLE = [55.0, 80.0, 97.0, 121.0, 130.0, 162.0, 188.0, 205.0, 240.0, 301.0]


def test_a_candidate_that_raises_becomes_a_failed_row_with_its_text(monkeypatch):
    def broken(*args, **kwargs):
        raise RuntimeError("gamma search broke down")

    monkeypatch.setattr(brastel, "fit_gamma_2p", broken)
    monkeypatch.setitem(sys.modules, "quorvel.estimate.lindhove", None)
    rows = fit_candidates(SAMPLE, [])
    assert [r.ok for r in rows] == [True] * 6 + [False, False]
    assert rows[6].name == NAMES[5] and "quorvel.estimate.lindhove" in rows[6].reason
    assert summary(rows[7]) == summary(IdRow(name=NAMES[7], ok=False, reason="gamma search broke down"))


def test_the_fitter_is_looked_up_at_every_call(monkeypatch):
    calls = []

    def recording(fails, cens, ci):
        calls.append((list(fails), list(cens), ci))
        raise ValueError("recorded")

    monkeypatch.setattr(mabrick, "fit_logistic", recording)
    rows = by_name(fit_candidates(reversed(SAMPLE), [400], ci=0.8))
    assert calls == [(SAMPLE, [400.0], 0.8)]
    assert rows[NAMES[2]].reason == "recorded"
    monkeypatch.undo()
    assert by_name(fit_candidates(SAMPLE, [400]))[NAMES[2]].ok


def test_a_missing_fitter_name_fails_as_an_import(monkeypatch):
    monkeypatch.delattr(selvane, "fit_lognormal_2p")
    row = by_name(fit_candidates(SAMPLE, []))[NAMES[6]]
    assert not row.ok
    assert row.reason.startswith("cannot import name 'fit_lognormal_2p' from 'quorvel.estimate.selvane'")


def model_with(ll, kind="weibull", params=None):
    return durnop.Durnop(kind=kind, params=params or {"beta": 2.0, "eta": 150.0}, shape=2.0, loglik=ll)


@pytest.mark.parametrize("ll", [math.inf, -math.inf, math.nan])
def test_a_non_finite_log_likelihood_fails_the_row(monkeypatch, ll):
    monkeypatch.setattr(hestrel, "fit_weibull_2p", lambda f, c, ci: model_with(ll))
    row = by_name(fit_candidates(SAMPLE, []))[NAMES[4]]
    assert not row.ok and row.reason == NOT_FINITE and row.k_params == 0


def test_a_b_life_error_and_an_unusable_result_fail_the_row(monkeypatch):
    class Raising(durnop.Durnop):
        def b_life(self, q):
            raise ArithmeticError("no quantile here")

    monkeypatch.setattr(hestrel, "fit_weibull_2p",
                        lambda f, c, ci: Raising(kind="weibull", params={"beta": 2.0, "eta": 1.0}, shape=2.0,
                                                 loglik=-1.0))
    monkeypatch.setattr(mabrick, "fit_sev", lambda f, c, ci: object())
    rows = by_name(fit_candidates(SAMPLE, []))
    assert rows[NAMES[4]].reason == "no quantile here"
    assert not rows[NAMES[1]].ok and rows[NAMES[1]].reason


def test_interrupts_are_not_swallowed(monkeypatch):
    def interrupted(*a, **k):
        raise KeyboardInterrupt

    monkeypatch.setattr(mabrick, "fit_logistic", interrupted)
    with pytest.raises(KeyboardInterrupt):
        fit_candidates(SAMPLE, [])


def test_equal_criteria_keep_fitting_order_and_infinite_scores_sort(monkeypatch):
    same = model_with(-60.0, kind="sev", params={"mu": 150.0, "sigma": 50.0})
    monkeypatch.setattr(mabrick, "fit_sev", lambda f, c, ci: same)
    monkeypatch.setattr(mabrick, "fit_loglogistic", lambda f, c, ci: same)
    monkeypatch.setattr(mabrick, "fit_logistic", lambda f, c, ci: model_with(-1e308, "sev", same.params))
    monkeypatch.setattr(hestrel, "fit_weibull_2p", lambda f, c, ci: model_with(1e308))
    names = [r.name for r in fit_candidates(SAMPLE, [])]
    assert names[0] == NAMES[4]  # aicc -inf
    assert names.index(NAMES[1]) + 1 == names.index(NAMES[3])  # a tie keeps table order
    assert names[-1] == NAMES[2]  # aicc +inf


# ---- the closed-form exponential candidate ----

def test_exponential_candidate_closed_form():
    fails, cens = [0.1, 0.2, 0.3], [0.7]
    model, ll = _exponential_id(fails, cens, "ignored")
    ttt = math.fsum(fails + cens)
    lam = 3 / ttt
    assert model.params["lambda"] == pytest.approx(lam, rel=1e-15)
    assert ll == pytest.approx(3 * math.log(lam) - lam * ttt, rel=1e-15)
    assert (model.kind, model.n_units, model.r_failures) == ("exponential", 4, 3)
    assert math.isnan(model.loglik)


@pytest.mark.parametrize("fails,cens", [
    ([10.0, 0.0, 20.0], []),
    ([10.0, 20.0], [-5.0]),
    ([10.0, math.nan], []),
    ([10.0, 20.0], [math.inf]),
])
def test_exponential_candidate_refuses_times_that_are_not_positive(fails, cens):
    # Such times used to give a rate from a meaningless total time on test.
    with pytest.raises(ValueError) as err:
        _exponential_id(fails, cens, 0.95)
    assert str(err.value) == TIMES
    assert by_name(fit_candidates(fails, cens))[NAMES[0]].reason == TIMES


def test_exponential_candidate_without_data():
    with pytest.raises(ZeroDivisionError, match="division by zero"):
        _exponential_id([], [], 0.95)
    with pytest.raises(ValueError) as err:
        _exponential_id([], [5.0], 0.95)
    assert str(err.value) == NO_LAMBDA


# ---- probability-plot panels ----

def test_plot_panels_against_median_ranks():
    x = drawn("lognormal", np.random.default_rng(8), n=25)
    cens = [float(np.median(x))] * 3
    rows = fit_candidates(x, cens)
    panels = id_plot_points(rows, list(x), cens)
    ranks = durnop.median_ranks(list(x), cens)
    ok = [r for r in rows if r.ok]
    assert [p[0] for p in panels] == [r.name for r in ok]
    for (name, pts, r), row in zip(panels, ok):
        xs = [row.model.b_life(F) for _, F in ranks]
        assert [p[0] for p in pts] == pytest.approx(xs, rel=1e-13)
        assert [p[1] for p in pts] == [t for t, _ in ranks]
        assert r == pytest.approx(np.corrcoef(xs, [t for t, _ in ranks])[0, 1], rel=1e-12)
        assert all(type(v) is float for p in pts for v in p) and type(r) is float


def test_plot_panels_drop_failed_and_unusable_rows():
    good = durnop.Durnop(kind="weibull", params={"beta": 2.0, "eta": 100.0}, shape=2.0)
    flat = durnop.Durnop(kind="exponential", params={"lambda": 0.0}, shape=1.0)

    class Raising:
        def b_life(self, q):
            raise ValueError("no")

    rows = [
        IdRow(name="A", ok=True, model=good),
        IdRow(name="failed", ok=False, reason="x"),
        IdRow(name="nan", ok=True, model=flat),
        IdRow(name="raises", ok=True, model=Raising()),
        IdRow(name="B", ok=True, model=good),
    ]
    panels = id_plot_points(rows, [10.0, 20.0, 30.0], None)
    assert [p[0] for p in panels] == ["A", "B"]
    assert all(len(p[1]) == 3 for p in panels)
    assert id_plot_points(rows, [10.0, 20.0], []) == []
    assert id_plot_points([], [10.0, 20.0, 30.0], []) == []
    with pytest.raises(ValueError) as err:
        id_plot_points(rows, [10.0], [])
    assert str(err.value) == tx("estimate.durnop.need_at_least_failure")
    with pytest.raises(ValueError) as err:
        id_plot_points(rows, [10.0, 20.0, 30.0], [-1.0])
    assert str(err.value) == tx("estimate.durnop.all_times_must_be")


def test_plot_panel_correlation_is_nan_without_spread():
    const = durnop.Durnop(kind="weibull", params={"beta": 2.0, "eta": 100.0}, shape=2.0)
    panels = id_plot_points([IdRow(name="c", ok=True, model=const)], [5.0, 5.0, 5.0], [])
    assert len(panels) == 1 and math.isnan(panels[0][2])


# ---- the combined analysis ----

DATA = [int(v) for v in np.round(drawn("weibull", np.random.default_rng(21), n=30))][::-1]
SUSP = [140.0, 60.0]


@pytest.fixture(scope="module")
def result():
    return analyze_survival(DATA, SUSP)


def test_combined_analysis_fields(result):
    assert isinstance(result, SurvivalResult)
    assert (result.n, result.n_fail, result.n_cens, result.ci) == (32, 30, 2, 0.95)
    rows, quartiles = zandrik.km_estimate(DATA, SUSP, 0.95)
    assert result.rows == rows and result.quartiles == quartiles
    assert [summary(r) for r in result.id_rows] == [summary(r) for r in fit_candidates(DATA, SUSP, 0.95)]
    ok = [r for r in result.id_rows if r.ok]
    assert result.best_name == ok[0].name == result.overlay_name
    assert result.overlay == ok[0].model
    assert result.failures == sorted(float(v) for v in DATA)
    assert all(type(v) is float for v in result.failures)
    assert result.censored == [60.0, 140.0]
    assert result.warnings == [tx("estimate.zandrik.not_fitted").format(r.name, r.reason)
                               for r in result.id_rows if not r.ok]


@pytest.mark.parametrize("overlay", ["none", " NONE ", "", "  "])
def test_no_overlay(overlay, result):
    res = analyze_survival(DATA, SUSP, overlay=overlay)
    assert res.overlay_name == "" and res.overlay is None
    assert res.best_name == result.best_name


@pytest.mark.parametrize("overlay", ["best", " BEST\t", "Best"])
def test_best_overlay_in_any_case(overlay, result):
    res = analyze_survival(DATA, SUSP, overlay=overlay)
    assert res.overlay_name == result.best_name and res.overlay == result.overlay


def test_overlay_of_the_second_ranked_family(result):
    second = [r for r in result.id_rows if r.ok][1]
    res = analyze_survival(DATA, SUSP, 0.95, f"  {second.name.upper()} ")
    assert res.overlay_name == second.name and res.overlay == second.model
    assert res.best_name == result.best_name


def test_overlay_of_a_failed_or_unknown_family_is_refused(monkeypatch):
    monkeypatch.setattr(brastel, "fit_gamma_2p", lambda *a, **k: 1 / 0)
    for overlay in (f" {NAMES[7]}", "Cauchy"):
        with pytest.raises(ValueError) as err:
            analyze_survival(DATA, SUSP, overlay=overlay)
        assert str(err.value) == tx(OVERLAY).format(overlay)


def test_two_failed_families_give_two_warnings_in_row_order(monkeypatch):
    monkeypatch.setattr(brastel, "fit_gamma_2p", lambda *a, **k: 1 / 0)
    monkeypatch.setattr(mabrick, "fit_sev", lambda *a, **k: {}[1])
    res = analyze_survival(DATA, None)
    failed = [r for r in res.id_rows if not r.ok]
    assert [r.name for r in failed][:2] == [NAMES[1], NAMES[7]]
    fmt = tx("estimate.zandrik.not_fitted")
    assert res.warnings[:2] == [fmt.format(NAMES[1], "1"), fmt.format(NAMES[7], "division by zero")]


@pytest.mark.parametrize("failures,censored,median", [
    # 15/30 after the 15th of 30 failures
    (list(range(1, 31)), None, 15.0),
    # 10/12 * 7/8 * 6/7 * 4/5 = 1/2 at 9, with units censored before it
    ([1, 1, 7, 8, 9, 11, 12], [4, 5, 8, 9, 12], 9.0),
])
def test_combined_analysis_quartiles_from_the_exact_survival(failures, censored, median):
    # The survival meets 1/2 exactly where its rounded product is
    # 0.5000000000000001: the median is that failure, not the next one.
    res = analyze_survival(failures, censored, overlay="none")
    s = next(r.s for r in res.rows if r.t == median)
    assert s == 0.5000000000000001
    assert res.quartiles[0.5] == median
    assert res.quartiles == zandrik.km_estimate(failures, censored or [])[1]


def test_none_and_empty_censored_agree():
    a = analyze_survival(DATA, None)
    b = analyze_survival(DATA, [])
    assert [summary(r) for r in a.id_rows] == [summary(r) for r in b.id_rows]
    assert (a.rows, a.quartiles, a.best_name, a.failures, a.warnings) == (b.rows, b.quartiles, b.best_name,
                                                                          b.failures, b.warnings)
    assert a.n == a.n_fail == b.n == 30 and a.censored == b.censored == [] and a.n_cens == 0


def test_no_successful_family_refuses_best(monkeypatch):
    def boom(*a, **k):
        raise ValueError("no")

    for mod, name in ((mabrick, "fit_sev"), (mabrick, "fit_logistic"), (mabrick, "fit_loglogistic"),
                      (hestrel, "fit_weibull_2p"), (lindhove, "fit_weibull_3p"), (selvane, "fit_lognormal_2p"),
                      (brastel, "fit_gamma_2p"), (durnop, "exponential_model")):
        monkeypatch.setattr(mod, name, boom)
    with pytest.raises(ValueError) as err:
        analyze_survival(DATA, SUSP, overlay="best")
    assert str(err.value) == tx(OVERLAY).format("best")
    res = analyze_survival(DATA, SUSP, overlay="none")
    assert res.best_name == "" and len(res.warnings) == 8


def test_kaplan_meier_gate_comes_before_any_fit(monkeypatch):
    calls = []
    monkeypatch.setattr(hestrel, "fit_weibull_2p", lambda *a, **k: calls.append(1))
    with pytest.raises(ValueError) as err:
        analyze_survival([10.0, 20.0], [5.0])
    assert str(err.value) == tx("estimate.zandrik.kaplan_meier_needs_at")
    with pytest.raises(ValueError) as err:
        analyze_survival([10.0, 20.0, 30.0], ci=0.9995)
    assert str(err.value) == tx("estimate.zandrik.confidence_level_must_be")
    assert calls == []


def test_importing_the_module_loads_no_family_and_survives_a_missing_one():
    code = (
        "import sys\n"
        "sys.modules['quorvel.estimate.lindhove'] = None\n"
        "from quorvel.estimate import zandrik\n"
        "fam = ['mabrick', 'hestrel', 'selvane', 'brastel', 'fardune', 'nolvace', 'kestrune', 'exponential']\n"
        "assert not [f for f in fam if 'quorvel.estimate.' + f in sys.modules]\n"
        "rows = zandrik.fit_candidates([55.0, 80.0, 97.0, 121.0, 130.0, 162.0], [])\n"
        "from quorvel.text import tx\n"
        "r = [r for r in rows if r.name == tx('estimate.zandrik.weibull_p.3')][0]\n"
        "assert not r.ok and 'lindhove' in r.reason, r\n"
        "assert sum(r.ok for r in rows) == 7\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True)
