"""Distribution identification for interval-censored units and its
probability-plot panels against the Turnbull curve: the pooling into bins
(each unit counted once), the skip reasons, scoring and ranking, the
families' own refusals, and a Weibull sample identified as Weibull."""
import math
import types

import numpy as np
import pytest

from quorvel.estimate import brastel, exponential, fardune, hestrel, kestrune, nolvace, selvane
from quorvel.estimate.zandrik import IdRow, interval_id, interval_id_plot_points, turnbull_estimate
from quorvel.estimate import durnop
from quorvel.text import tx

ORDER = ["weibull_p", "lognormal", "gamma", "exponential", "smallest_ev", "logistic", "loglogistic"]
NAMES = [tx("estimate.zandrik." + k) for k in ORDER]
W3 = tx("estimate.zandrik.weibull_p.3")
W3_REASON = tx("estimate.zandrik.threshold_estimation_needs_exact")
NO_INTERVALS = tx("estimate.zandrik.no_failure_intervals_nothing")
AGES = tx("estimate.zandrik.censoring_ages_do_not")
HAS_GAMMA = hasattr(brastel, "fit_gamma_grouped")
MODULES = [hestrel, selvane, brastel, exponential, fardune, nolvace, kestrune]
FITTERS = ["fit_weibull_grouped", "fit_lognormal_grouped", "fit_gamma_grouped", "fit_exponential_grouped",
           "fit_sev_grouped", "fit_logistic_grouped", "fit_loglogistic_grouped"]


def by_name(rows):
    return {r.name: r for r in rows}


def ref_aicc(ll, k, n):
    return -2 * ll + 2 * k + 2 * k * (k + 1) / (n - k - 1)


@pytest.fixture
def handed(monkeypatch):
    """Replaces every grouped fitter by one that records the rows and level it
    is handed and then refuses; returns the record."""
    seen = {}

    def recorder(name):
        def fit(rows, ci):
            seen[name] = (rows, ci)
            raise ValueError("recorded " + name)
        return fit

    for mod, fitter in zip(MODULES, FITTERS):
        monkeypatch.setattr(mod, fitter, recorder(fitter), raising=False)
    return seen


# ---- pooling ----

POOL_L = [0, 0, 100, 100, 100]
POOL_R = [100, 100, 200, None, None]


@pytest.mark.parametrize("perm", [[0, 1, 2, 3, 4], [4, 2, 3, 0, 1]])
def test_pooling_example(handed, perm):
    rows, skip = interval_id([POOL_L[i] for i in perm], [POOL_R[i] for i in perm], ci=0.9)
    assert skip == ""
    expected = [(0.0, 100.0, 2, 2), (100.0, 200.0, 1, 0)]
    for fitter in FITTERS:
        got, ci = handed[fitter]
        assert got == expected and ci == 0.9
        assert all(type(v) is float for r in got for v in r[:2]) and all(type(v) is int for r in got for v in r[2:])
    # The six fitters share one list; the Weibull fitter has its own.
    assert handed[FITTERS[1]][0] is handed[FITTERS[3]][0]
    assert handed[FITTERS[0]][0] is not handed[FITTERS[1]][0]
    assert [r.name for r in rows] == NAMES + [W3]
    assert [r.reason for r in rows[:7]] == ["recorded " + f for f in FITTERS]


@pytest.mark.parametrize("right", [None, math.inf, -math.inf, math.nan])
def test_a_right_end_that_is_not_finite_marks_a_censoring_age(handed, right):
    interval_id([0, 0, 100, 100], [100, 100, 200, right])
    assert handed[FITTERS[3]][0] == [(0.0, 100.0, 2, 1), (100.0, 200.0, 1, 0)]


@pytest.mark.parametrize("lefts,rights", [([5, 10], [None, math.inf]), ([], [])])
def test_no_failure_interval_is_a_skip(handed, lefts, rights):
    assert interval_id(lefts, rights) == ([], NO_INTERVALS)
    assert handed == {}


def test_a_positive_age_that_ends_no_bin_is_a_skip(handed):
    assert interval_id([0, 100, 100, 150], [100, 200, None, None]) == ([], AGES)
    assert handed == {}


def test_ages_at_or_below_zero_are_carried_by_no_row(handed):
    interval_id([0, 100, -5, 0, 0], [100, 200, None, None, 50])
    assert handed[FITTERS[3]][0] == [(0.0, 50.0, 1, 0), (0.0, 100.0, 1, 0), (100.0, 200.0, 1, 0)]


def test_a_nan_censoring_age_is_carried_by_no_row(handed):
    rows, skip = interval_id([0, 100, math.nan, 0], [100, 200, None, 100])
    assert skip == "" and len(rows) == 8
    assert handed[FITTERS[3]][0] == [(0.0, 100.0, 2, 0), (100.0, 200.0, 1, 0)]


def test_nan_starts_are_pooled_and_handed_to_the_fitters(handed):
    nan = math.nan
    rows, skip = interval_id([nan, 0, nan, 100, nan, 100], [200, 100, 200, 200, 100, None])
    assert skip == ""
    got = handed[FITTERS[3]][0]
    # Numeric starts ascending, then the NaN starts (one bin per end); the
    # units last seen at 100 go to the first bin ending there.
    assert [r[1:] for r in got] == [(100.0, 1, 1), (200.0, 1, 0), (100.0, 1, 0), (200.0, 2, 0)]
    assert [r[0] for r in got[:2]] == [0.0, 100.0] and all(math.isnan(r[0]) for r in got[2:])


def test_nan_starts_fail_every_family_with_its_bin_message():
    rows, skip = interval_id([0, 0, 100, 100, math.nan], [100, 100, 200, 200, 200])
    assert skip == "" and len(rows) == 8
    assert not any(r.ok for r in rows)
    assert all("row 3" in r.reason for r in rows[:7] if "cannot import" not in r.reason)


def test_bins_sharing_an_end_carry_each_censored_unit_once(handed):
    lefts = [0, 0, 50, 100, 100, 100, 100]
    rights = [100, 100, 100, 200, None, None, None]
    interval_id(lefts, rights)
    # Three units last seen at 100, carried by the first bin ending there only.
    assert handed[FITTERS[3]][0] == [(0.0, 100.0, 2, 3), (50.0, 100.0, 1, 0), (100.0, 200.0, 1, 0)]


def test_shared_end_likelihood_counts_each_unit_once():
    lefts = [0, 0, 50, 100, 100, 150, 100, 100, 200]
    rights = [100, 100, 100, 200, 150, 200, None, None, 300]
    rows, skip = interval_id(lefts, rights)
    e = by_name(rows)[NAMES[3]]
    assert skip == "" and e.ok and e.k_params == 1
    lam = e.model.params["lambda"]

    def cdf(t):
        return 1 - math.exp(-lam * t)

    # By hand: each failure interval once, the two units last seen at 100 once.
    ll = (2 * math.log(cdf(100) - cdf(0)) + math.log(cdf(100) - cdf(50)) + math.log(cdf(200) - cdf(100))
          + math.log(cdf(150) - cdf(100)) + math.log(cdf(200) - cdf(150)) + math.log(cdf(300) - cdf(200))
          + 2 * math.log(1 - cdf(100)))
    assert e.loglik == pytest.approx(ll, rel=1e-12)
    assert e.aicc == pytest.approx(ref_aicc(ll, 1, 9), rel=1e-12)


def test_longer_lefts_are_cut_to_the_rights(handed):
    interval_id([0, 0, 100, "junk"], [100, 100, 200])
    assert handed[FITTERS[3]][0] == [(0.0, 100.0, 2, 0), (100.0, 200.0, 1, 0)]


def test_unconvertible_ends_raise():
    with pytest.raises(TypeError):
        interval_id([0, None], [100, 200])
    with pytest.raises(TypeError):
        interval_id(None, [100])


# ---- the families' own refusals on pooled rows ----

def test_zero_width_bin_fails_all_but_weibull_bin_test():
    rows = by_name(interval_id([0, 50, 50, 100], [50, 50, 100, 200])[0])
    zero = (2, 50.0, 50.0)
    assert rows[NAMES[1]].reason == tx("estimate.selvane.interval_row_end_must").format(*zero)
    assert rows[NAMES[3]].reason == tx("estimate.durnop.interval_row_end_must").format(*zero)
    assert rows[NAMES[4]].reason == tx("estimate.durnop.interval_row_end_must").format(*zero)
    for i in (5, 6):
        assert rows[NAMES[i]].reason == tx("estimate.durnop.interval_row_end_must").format(*zero)
    if HAS_GAMMA:
        assert rows[NAMES[2]].reason == tx("estimate.brastel.interval_row_end_must").format(*zero)
    # The Weibull fitter's bin test lets a zero-width bin above 0 through.
    assert rows[NAMES[0]].ok


def test_a_reversed_unit_fails_every_family():
    rows, skip = interval_id([0, 300, 100], [100, 200, 200])
    assert skip == "" and len(rows) == 8 and not any(r.ok for r in rows)
    assert [r.name for r in rows] == NAMES + [W3]


def test_one_distinct_bin_fails_every_family():
    rows, skip = interval_id([0, 0, 0], [100, 100, 100])
    assert skip == "" and not any(r.ok for r in rows)
    assert by_name(rows)[NAMES[0]].reason == tx("estimate.hestrel.grouped_fit_needs_at")
    assert by_name(rows)[NAMES[3]].reason == tx("estimate.durnop.grouped_fit_needs_at")
    assert rows[-1].name == W3 and rows[-1].reason == W3_REASON


def test_level_outside_the_unit_interval():
    lefts, rights = weibull_units(60, seed=3)
    rows = by_name(interval_id(lefts, rights, ci=1.5)[0])
    for name, key in ((NAMES[0], "hestrel"), (NAMES[1], "selvane"), (NAMES[3], "exponential"),
                      (NAMES[4], "fardune"), (NAMES[5], "nolvace"), (NAMES[6], "kestrune")):
        assert rows[name].reason == tx(f"estimate.{key}.confidence_must_be_strictly")


# ---- scoring and ranking ----

def fake(ll, fitter):
    """A grouped fitter giving a fixed Weibull model, bare or in a record as
    the family's own fitter gives it."""
    model = durnop.Durnop(kind="weibull", params={"beta": 2.0, "eta": 100.0}, shape=2.0, loglik=ll)
    bare = fitter in ("fit_weibull_grouped", "fit_exponential_grouped")
    return lambda rows, ci: model if bare else types.SimpleNamespace(model=model)


def test_three_units_or_fewer_stay_unscored_in_table_order(monkeypatch):
    for mod, fitter in zip(MODULES, FITTERS):
        monkeypatch.setattr(mod, fitter, fake(-3.0, fitter), raising=False)
    rows, _ = interval_id([0, 100], [100, 200])
    assert [r.name for r in rows] == NAMES + [W3]
    for r in rows[:7]:
        assert r.ok and r.k_params == 2 and math.isnan(r.aicc) and r.loglik == -3.0


def test_four_units_are_scored(monkeypatch):
    for i, (mod, fitter) in enumerate(zip(MODULES, FITTERS)):
        monkeypatch.setattr(mod, fitter, fake(-5.0 - i, fitter), raising=False)
    rows = by_name(interval_id([0, 0, 100, 100], [100, 100, 200, None])[0])
    assert rows[NAMES[3]].k_params == 1
    assert rows[NAMES[3]].aicc == (2 - 2 * -8.0) + 4 / 2
    for i in (0, 1, 2, 4, 5, 6):
        assert rows[NAMES[i]].k_params == 2
        assert rows[NAMES[i]].aicc == (4 - 2 * (-5.0 - i)) + 12 / 1


def test_ranking_ties_nan_scores_and_failures(monkeypatch):
    lls = [-10.0, -10.0, math.nan, -9.0, None, -20.0, math.nan]
    for mod, fitter, ll in zip(MODULES, FITTERS, lls):
        if ll is None:
            monkeypatch.setattr(mod, fitter, lambda rows, ci: 1 / 0, raising=False)
        else:
            monkeypatch.setattr(mod, fitter, fake(ll, fitter), raising=False)
    rows, _ = interval_id([0, 0, 100, 100, 100, 200], [100, 100, 200, 200, 300, 300])
    names = [r.name for r in rows]
    # n = 6: the exponential scores 3 - 2*ll, the others 8 - 2*ll. Ascending
    # scores with the Weibull-lognormal tie in table order; NaN scores after
    # every number, in table order; then the failure; the three-parameter
    # row last.
    assert names == [NAMES[3], NAMES[0], NAMES[1], NAMES[5], NAMES[2], NAMES[6], NAMES[4], W3]
    assert [r.aicc for r in rows[:4]] == [21.0, 28.0, 28.0, 48.0]
    assert rows[6].reason == "division by zero" and rows[6].k_params == 0


def test_a_missing_family_becomes_its_failed_row(monkeypatch):
    monkeypatch.delattr(fardune, "fit_sev_grouped")
    lefts, rights = weibull_units(80, seed=9)
    row = by_name(interval_id(lefts, rights)[0])[NAMES[4]]
    assert not row.ok and row.reason.startswith("cannot import name 'fit_sev_grouped' from 'quorvel.estimate.fardune'")


# ---- a Weibull sample ----

def weibull_units(n, seed, beta=1.8, eta=300.0, step=50.0, end=500.0):
    """Units inspected every `step` hours up to `end`: a failure is known to lie
    between two inspections, a survivor was last seen at `end`."""
    t = eta * np.random.default_rng(seed).weibull(beta, n)
    lefts, rights = [], []
    for x in t:
        if x > end:
            lefts.append(end)
            rights.append(None)
        else:
            k = math.ceil(x / step)
            lefts.append((k - 1) * step)
            rights.append(k * step)
    assert end in rights
    return lefts, rights


def test_weibull_units_identify_weibull():
    lefts, rights = weibull_units(200, seed=20261213)
    rows, skip = interval_id(lefts, rights)
    assert skip == "" and len(rows) == 8 and rows[-1].name == W3
    ok = [r for r in rows if r.ok]
    assert [r.aicc for r in ok] == sorted(r.aicc for r in ok)
    w = by_name(rows)[NAMES[0]]
    assert w.ok and w.aicc <= ok[0].aicc + 2.0
    fit = hestrel.fit_weibull_grouped(handed_rows(lefts, rights))
    assert w.loglik == fit.loglik and w.aicc == pytest.approx(ref_aicc(fit.loglik, 2, 200), rel=1e-13)
    assert w.b10 == pytest.approx(fit.b_life(0.1), rel=1e-12)
    for i in (1, 3, 4, 5, 6):
        assert by_name(rows)[NAMES[i]].ok
    gamma = by_name(rows)[NAMES[2]]
    if HAS_GAMMA:
        assert gamma.ok and gamma.k_params == 2
    else:
        assert not gamma.ok and gamma.reason.startswith("cannot import name 'fit_gamma_grouped'")


def handed_rows(lefts, rights):
    bins = {}
    for a, b in zip(lefts, rights):
        if b is not None:
            bins[(float(a), float(b))] = bins.get((float(a), float(b)), 0) + 1
    cens = sum(b is None for b in rights)
    out = []
    for (a, b), d in sorted(bins.items()):
        out.append((a, b, d, cens if b == 500.0 else 0))
    return out


# ---- plot panels against the Turnbull curve ----

def test_interval_plot_panels_against_turnbull_masses():
    lefts, rights = weibull_units(120, seed=31)
    rows, _ = interval_id(lefts, rights)
    tb = turnbull_estimate(lefts, rights)
    panels = interval_id_plot_points(rows, tb)
    cum, pts = 0.0, []
    for t, _, m in tb:
        cum = cum + m
        if 0.0 < cum < 1.0:
            pts.append((t, cum))
    ok = [r for r in rows if r.ok]
    assert [p[0] for p in panels] == [r.name for r in ok]
    for (name, xy, r), row in zip(panels, ok):
        xs = [row.model.b_life(F) for _, F in pts]
        assert [p[0] for p in xy] == pytest.approx(xs, rel=1e-13)
        assert [p[1] for p in xy] == [t for t, _ in pts]
        assert r == pytest.approx(np.corrcoef(xs, [t for t, _ in pts])[0, 1], rel=1e-12)


def test_interval_points_skip_zero_and_full_mass():
    model = durnop.Durnop(kind="weibull", params={"beta": 2.0, "eta": 100.0}, shape=2.0)
    rows = [IdRow(name="W", ok=True, model=model), IdRow(name="x", ok=False, reason="r")]
    tb = [(10, 1.0, 0.0), (20, 0.8, 0.2), (30, 0.5, 0.3), (40, 0.2, 0.3), (50, 0.0, 0.2), (60, 0.0, 0.0)]
    (name, xy, r), = interval_id_plot_points(rows, tb)
    assert name == "W" and [t for _, t in xy] == [20.0, 30.0, 40.0]
    # Masses short of 1: the last interval is plotted at their sum.
    (_, xy, _), = interval_id_plot_points(rows, tb[:4] + [(50, 0.1, 0.1)])
    assert [t for _, t in xy] == [20.0, 30.0, 40.0, 50.0]
    assert interval_id_plot_points(rows, tb[:3] + [(40, 0.0, 0.5)]) == []
    assert interval_id_plot_points([], tb) == []


@pytest.mark.parametrize("bad,err", [([(10, 0.5)], ValueError), ([(10, 0.5, 0.1, 0)], ValueError),
                                     ([5], TypeError), ([(10, 0.5, "m")], TypeError)])
def test_interval_points_refuse_malformed_turnbull_rows(bad, err):
    with pytest.raises(err):
        interval_id_plot_points([], bad)
