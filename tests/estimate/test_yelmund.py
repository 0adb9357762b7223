"""Quadratic regression of a fleet survivor table and its three mean lives."""
import dataclasses
import math

import numpy as np
import pytest

from quorvel.estimate.yelmund import YelmundResult, _r2, fit_yelmund
from quorvel.text import tx

LABEL_12 = tx("estimate.yelmund.methods_yelmund")
LABEL_3 = tx("estimate.yelmund.method_hazard_path")


def reference(times, ns, n0=None, step=2.0, target_time=None):
    """The analysis written out with numpy's polyfit, trapezoid and interp."""
    t = np.asarray(times, float)
    y = np.asarray(ns, float)
    n0 = float(y.max()) if n0 is None else float(n0)
    a, b, c = (float(v) for v in np.polyfit(t, y, 2))
    fit = np.polyval([a, b, c], t)
    ss_tot = np.sum((y - y.mean()) ** 2)
    r2 = 1.0 - np.sum((y - fit) ** 2) / ss_tot if ss_tot > 0 else 1.0

    def ns_fit(x):
        return a * x * x + b * x + c

    grid = [0.0]
    while ns_fit(grid[-1] + step) > 0 and grid[-1] < t.max() * 10:
        grid.append(grid[-1] + step)
    x = np.array(grid)
    r12 = np.minimum(ns_fit(x) / n0, 1.0)
    lam = np.maximum(-(2 * a * x + b), 0.0) / ns_fit(x)
    h = np.concatenate([[0.0], np.cumsum((lam[1:] + lam[:-1]) / 2.0 * np.diff(x))])
    r3 = np.exp(-h)
    out = {
        "coef_ns": (a, b, c), "r2": r2, "n0": n0, "stop_t": grid[-1],
        "mtbf12": float(np.trapezoid(r12, x)), "mtbf3": float(np.trapezoid(r3, x)),
        "capped": ns_fit(grid[-1] + step) > 0, "r_at_target": {},
    }
    if target_time is not None and target_time <= grid[-1]:
        out["r_at_target"] = {
            LABEL_12: max(min(ns_fit(target_time) / n0, 1.0), 0.0),
            LABEL_3: float(np.interp(target_time, x, r3)),
        }
    return out


TABLES = [
    # (times, ns, keyword options)
    ([0, 10, 20, 30, 40], [10, 9, 7, 4, 1], {"target_time": 15}),
    ([0, 100, 250, 400, 700, 900], [50, 47, 41, 30, 12, 3], {"step": 5.0, "target_time": 333.3}),
    ([5, 15, 25, 35], [18, 14, 9, 6], {"n0": 20, "step": 0.5, "target_time": 1.2}),
    ([0, 10, 20, 30, 40], [10, 9, 9, 8, 8], {"step": 1.0}),
]


@pytest.mark.parametrize("times, ns, opts", TABLES)
def test_matches_numpy_reference(times, ns, opts):
    res = fit_yelmund(times, ns, **opts)
    ref = reference(times, ns, **opts)
    assert res.coef_ns == pytest.approx(ref["coef_ns"], rel=1e-9, abs=1e-12)
    assert res.r2 == pytest.approx(ref["r2"], rel=1e-10)
    assert res.n0 == ref["n0"]
    assert res.stop_t == ref["stop_t"]
    assert res.capped == ref["capped"]
    assert res.mtbf_m1 == res.mtbf_m2
    assert res.mtbf_m1 == pytest.approx(ref["mtbf12"], rel=1e-9)
    assert res.mtbf_m3 == pytest.approx(ref["mtbf3"], rel=1e-9)
    assert list(res.r_at_target) == list(ref["r_at_target"])
    for k, v in ref["r_at_target"].items():
        assert res.r_at_target[k] == pytest.approx(v, rel=1e-9)
    assert res.times == [float(v) for v in times] and res.ns == [float(v) for v in ns]
    assert all(type(v) is float for v in res.times + res.ns)


def test_record_and_argument_forms():
    res = fit_yelmund(times=(0, 10, 20, 30), ns=np.array([8, 7, 5, 2]), n0=None, step=2, target_time=None)
    assert isinstance(res, YelmundResult) and dataclasses.is_dataclass(res)
    assert type(res).__module__ == "quorvel.estimate.yelmund"
    assert [f.name for f in dataclasses.fields(res)] == [
        "times", "ns", "n0", "coef_ns", "r2", "mtbf_m1", "mtbf_m2", "mtbf_m3", "stop_t", "step",
        "r_at_target", "target_time", "warnings", "capped"]
    assert res.step == 2 and type(res.step) is int  # kept as the caller gave it
    assert res.r_at_target == {} and res.warnings == [] and res.target_time is None
    # Fresh containers per record.
    other = YelmundResult([], [], 1.0, (0, 0, 1), 1.0, 1, 1, 1, 1, 2.0)
    other.warnings.append("x")
    assert YelmundResult([], [], 1.0, (0, 0, 1), 1.0, 1, 1, 1, 1, 2.0).warnings == []
    assert fit_yelmund([0, 10, 20, 30], [8, 7, 5, 2]) == fit_yelmund([0.0, 10.0, 20.0, 30.0], [8.0, 7.0, 5.0, 2.0])


def test_flat_table_runs_to_the_length_bound():
    res = fit_yelmund([0, 25, 50, 100], [5, 5, 5, 5])
    assert res.r2 == 1.0
    assert res.stop_t == 1000.0 and res.capped
    assert res.warnings == [tx("estimate.yelmund.fitted_survivor_curve_never").format(1000.0)]
    for v in (res.mtbf_m1, res.mtbf_m2, res.mtbf_m3):
        assert v == pytest.approx(1000.0, rel=1e-12)


def test_cautions_arise_in_order():
    # A poor fit (r2 below 0.6) whose curve never dies and a target beyond the end.
    times, ns = list(range(10)), [10] + [2] * 9
    ref = reference(times, ns)
    assert ref["r2"] < 0.6 and ref["capped"]
    res = fit_yelmund(times, ns, target_time=500)
    assert res.warnings == [
        tx("estimate.yelmund.regression_r_f_the").format(res.r2),
        tx("estimate.yelmund.fitted_survivor_curve_never").format(res.stop_t),
        tx("estimate.yelmund.r_g_not_reported").format(500, res.stop_t),
    ]
    assert res.r_at_target == {} and res.target_time == 500


def test_target_entries_are_clamped_and_interpolated():
    # Fitted Ns above n0 near 0 gives R capped at 1 for methods 1-2.
    res = fit_yelmund([0, 10, 20, 30], [10, 10, 6, 1], target_time=1.0, step=2.0)
    assert res.coef_ns[2] > 10
    assert list(res.r_at_target) == [LABEL_12, LABEL_3]
    assert res.r_at_target[LABEL_12] == 1.0
    assert 0 < res.r_at_target[LABEL_3] <= 1.0
    at_end = fit_yelmund([0, 10, 20, 30], [10, 10, 6, 1], target_time=res.stop_t)
    assert len(at_end.r_at_target) == 2 and at_end.warnings == []


REFUSALS = [
    # (times, ns, keyword options, key)
    ([0, 10, 20], [3, 2, 1], {}, "need_aligned_time_and"),
    ([0, 10, 20, 30], [3, 2, 1], {}, "need_aligned_time_and"),
    ([0, 10, 20], [3, 2, 1], {"step": 0}, "need_aligned_time_and"),  # first check wins
    ([0, 10, 10, 20], [4, 3, 2, 1], {}, "times_must_be_strictly"),
    ([0, 10, 20, float("nan")], [4, 3, 2, 1], {}, "times_must_be_strictly"),
    ([0, 10, 20, float("inf")], [4, 3, 2, 1], {}, "times_must_be_strictly"),
    ([0, 10, 20, 30], [10, 9, 9, 10], {}, "survivors_must_be_non"),
    ([0, 10, 20, 30], [3, 2, 1, -1], {}, "survivors_must_be_non"),
    ([0, 10, 20, 30], [3, 2, float("nan"), 1], {}, "survivors_must_be_non"),
    ([0, 10, 20, 30], [0, 0, 0, 0], {}, "n_must_be_positive"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"n0": float("nan")}, "n_must_be_positive"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"n0": float("inf")}, "n_must_be_positive"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"n0": 3.5}, "n_cannot_be_smaller"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"step": 0}, "integration_step_must_be"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"step": float("nan")}, "integration_step_must_be"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"target_time": 0}, "target_time_must_be"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"target_time": float("nan")}, "target_time_must_be"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"step": 300}, "fitted_survivor_curve_dies"),
    ([0, 10, 20, 30], [4, 3, 2, 1], {"step": 30}, "fitted_survivor_curve_dies"),
]


@pytest.mark.parametrize("times, ns, opts, key", REFUSALS)
def test_refusals(times, ns, opts, key):
    with pytest.raises(ValueError) as err:
        fit_yelmund(times, ns, **opts)
    assert str(err.value) == tx("estimate.yelmund." + key)


def test_equal_neighbouring_counts_and_four_rows_are_accepted():
    res = fit_yelmund([0, 10, 20, 30], [10, 9, 9, 8])
    assert res.mtbf_m3 > 0


def test_non_positive_intercept_is_refused():
    # polyfit gives Ns(t) = -0.25 t^2 + 2.95 t - 7.55: a step of 4 puts the
    # grid points 4 and 8 above zero, but R at 0 would be negative.
    c = float(np.polyfit([5, 6, 7, 8], [1, 1, 1, 0], 2)[2])
    assert c < 0
    with pytest.raises(ValueError) as err:
        fit_yelmund([5, 6, 7, 8], [1, 1, 1, 0], step=4)
    assert str(err.value) == tx("estimate.yelmund.fitted_survivor_count_at").format(c)


def test_tiny_step_is_refused_before_building_a_huge_grid():
    with pytest.raises(ValueError) as err:
        fit_yelmund([0, 10, 20, 30], [5, 5, 5, 5], step=1e-6)
    assert str(err.value) == tx("estimate.yelmund.integration_grid_too_long").format(1e-06, 1000000)
    # A fine step within the bound still works: 10 * 30 / 0.001 = 300000 points.
    assert fit_yelmund([0, 10, 20, 30], [5, 5, 5, 5], step=0.001).capped


def test_bad_types_are_type_errors():
    with pytest.raises(TypeError):
        fit_yelmund("abcd", [1, 2, 3, 4])
    with pytest.raises(TypeError):
        fit_yelmund([0, 1, 2, 3], [4, 3, 2, 1], step="2")


@pytest.mark.parametrize("y, y_fit", [
    ([1.0, 2.0, 4.0, 8.0], [1.1, 1.9, 4.2, 7.7]),
    ([3.0, 3.0, 3.0], [2.0, 3.0, 5.0]),
])
def test_r2(y, y_fit):
    y_a, f_a = np.array(y), np.array(y_fit)
    ss_tot = np.sum((y_a - y_a.mean()) ** 2)
    expected = 1.0 - np.sum((y_a - f_a) ** 2) / ss_tot if ss_tot > 0 else 1.0
    assert _r2(y_a, f_a) == pytest.approx(expected, rel=1e-14)
    assert math.isfinite(_r2(y, y_fit))


def test_times_near_the_top_of_the_doubles_are_a_change_of_unit():
    # Times and step in a unit 2**1000 times smaller: the squares of the
    # times pass the doubles (numpy's polyfit fails on them), but a unit
    # that is a power of 2 changes no digit, so every answer scales exactly.
    times, ns = [0.0, 10.0, 20.0, 30.0], [8.0, 7.0, 5.0, 2.0]
    k = 2.0 ** 1000
    base = fit_yelmund(times, ns, step=2.0, target_time=15.0)
    big = fit_yelmund([t * k for t in times], ns, step=2.0 * k, target_time=15.0 * k)
    assert (big.mtbf_m1, big.mtbf_m3, big.stop_t) == (base.mtbf_m1 * k, base.mtbf_m3 * k, base.stop_t * k)
    assert big.coef_ns == (base.coef_ns[0] / k / k, base.coef_ns[1] / k, base.coef_ns[2])
    assert (big.r2, big.r_at_target) == (base.r2, base.r_at_target)


def test_complex_values_are_refused():
    with pytest.raises(TypeError, match="^n0 must be a real number"):
        fit_yelmund([0, 10, 20, 30], [8, 7, 5, 2], n0=np.complex128(9))
