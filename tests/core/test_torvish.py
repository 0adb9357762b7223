"""Maintenance scope by severity class: the expected failures and pooled
visits from chi-square quantiles, the class rules, the choice of level and
the refusals of the input."""
import dataclasses
import math

import numpy as np
import pytest
from scipy.stats import chi2

from quorvel.core.torvish import CLASS_NAMES, DEFAULT_THRESHOLDS, LevelRow, ModeRow, TorvishResult, optimize_torvish
from quorvel.text import tx


def recipe(modes, hours_yr=8760.0, loss_hr=10000.0, conf=0.6, thresholds=DEFAULT_THRESHOLDS):
    """The five levels written with scipy: (controlled ids, total) per level,
    the best index and the saving against the next set of modes."""
    rows = []
    for mid, downtime, r, cost in modes:
        expected = 0.5 * chi2.ppf(conf, 2 * r + 2)
        mdt = downtime / r
        rows.append((str(mid).strip(), r, cost, mdt, expected * mdt * loss_hr))
    out = []
    for th in list(thresholds) + [0.0]:
        ctl = [row for row in rows if th <= 0 or row[3] > th]
        maint = 0.5 * chi2.ppf(conf, 2 * sum(row[1] for row in ctl) + 2) * sum(row[2] for row in ctl) if ctl else 0.0
        breakdown = sum(row[4] for row in rows if row not in ctl)
        out.append(([row[0] for row in ctl], maint + breakdown))
    totals = [t for _, t in out]
    best = totals.index(min(totals))
    others = [t for ids, t in out if set(ids) != set(out[best][0])]
    saving = min(others) - totals[best] if others else None
    return out, best, saving


PLANT = [("pump seal", 26.0, 2, 400.0), ("bearing", 21.0, 3, 900.0), ("valve", 8.0, 2, 120.0),
         ("belt", 2.5, 1, 60.0), ("sensor", 4.0, 5, 30.0)]


@pytest.mark.parametrize("kw", [{}, {"conf": 0.9, "thresholds": (6.0, 3.5, 1.0, -2.0), "loss_hr": 250.0},
                                {"conf": 0.3, "loss_hr": 0.0, "hours_yr": 4000}])
def test_five_mode_plant_against_scipy(kw):
    res = optimize_torvish(PLANT, **kw)
    levels, best, saving = recipe(PLANT, **kw)
    assert isinstance(res, TorvishResult) and len(res.levels) == 5
    assert [lv.name for lv in res.levels] == list(CLASS_NAMES)
    for row, (mid, downtime, r, cost) in zip(res.modes, PLANT):
        expected = 0.5 * chi2.ppf(kw.get("conf", 0.6), 2 * r + 2)
        assert (row.mode, row.downtime, row.r, row.cost_visit) == (mid, downtime, r, cost)
        assert row.mdt == downtime / r and row.expected == pytest.approx(expected, rel=1e-14)
        assert row.mtbf == pytest.approx(kw.get("hours_yr", 8760.0) / expected, rel=1e-14)
    for level, (ids, total) in zip(res.levels, levels):
        assert level.modes == ids and level.total == pytest.approx(total, rel=1e-9, abs=1e-9)
        assert level.n_failures == sum(r for mid, _, r, _ in PLANT if mid in ids)
    assert res.best == best
    assert res.saving_vs_next == pytest.approx(saving, rel=1e-9)
    assert (res.hours_yr, res.loss_hr, res.conf) == (kw.get("hours_yr", 8760.0), kw.get("loss_hr", 10000.0),
                                                     kw.get("conf", 0.6))


def test_expected_failures_and_pooled_visits_at_060():
    # the figures at conf 0.6: 2.0223, 3.1054 and 4.1753 failures a year
    res = optimize_torvish([("a", 20.0, 1, 1.0), ("b", 40.0, 2, 1.0), ("c", 60.0, 3, 1.0)])
    assert [round(m.expected, 4) for m in res.modes] == [2.0223, 3.1054, 4.1753]
    # two single-failure modes pooled: the visits of two failures, not 2 x 2.0223
    res = optimize_torvish([("a", 20.0, 1, 100.0), ("b", 30.0, 1, 50.0)])
    top = res.levels[0]
    assert top.modes == ["a", "b"] and top.n_failures == 2
    assert round(top.visits, 4) == 3.1054 and top.visits == 0.5 * chi2.ppf(0.6, 6)
    assert top.cost_visit == 150.0 and top.maint_yr == top.visits * 150.0 and top.mtbf == 8760.0 / top.visits


# (modes, options, check)
def _mdt_equal_threshold(res):
    assert res.levels[1].modes == [] and res.levels[2].modes == ["x"]


def _class_one_controls_nothing(res):
    first = res.levels[0]
    assert (first.modes, first.n_failures, first.visits, first.mtbf, first.cost_visit, first.maint_yr) == \
        ([], 0, None, None, 0.0, 0.0)
    assert first.breakdown_yr == first.total == sum(m.lost for m in res.modes)
    assert res.warnings == [tx("core.torvish.no_mode_qualifies_for") + "Class I, Class II"
                            + tx("core.torvish.at_the_current_thresholds")]


def _all_above_nine(res):
    assert len({lv.total for lv in res.levels}) == 1 and all(lv.modes == ["p", "q"] for lv in res.levels)
    assert res.best == 0 and res.saving_vs_next is None and res.warnings == []


def _single_mode(res):
    ctl, idle = res.levels[3], res.levels[0]
    assert ctl.total == ctl.visits * 70.0 and idle.total == res.modes[0].lost
    assert res.best == 3 and res.saving_vs_next == idle.total - ctl.total


def _class_five_and_nonpositive_threshold(res):
    assert res.levels[3].modes == res.levels[4].modes == ["x", "y"]
    assert res.levels[4].breakdown_yr == 0.0 and res.levels[3].total == res.levels[4].total


CLASS_RULES = [
    ([("x", 5.0, 1, 1.0)], {}, _mdt_equal_threshold),
    ([("x", 4.0, 1, 1.0), ("y", 2.0, 1, 1.0)], {}, _class_one_controls_nothing),
    ([("p", 10.0, 1, 1.0), ("q", 50.0, 2, 9.0)], {}, _all_above_nine),
    ([("s", 2.0, 1, 70.0)], {}, _single_mode),
    ([("x", 0.2, 1, 1.0), ("y", 0.01, 1, 1.0)], {"thresholds": (4, 3, 2, 0)}, _class_five_and_nonpositive_threshold),
    ([("x", 0.2, 1, 1.0), ("y", 0.01, 1, 1.0)], {"thresholds": ("4", 3.0, 2, -1)},
     _class_five_and_nonpositive_threshold),
]


@pytest.mark.parametrize("modes,kw,check", CLASS_RULES, ids=[c.__name__ for _, _, c in CLASS_RULES])
def test_class_rules(modes, kw, check):
    check(optimize_torvish(modes, **kw))


def test_records_and_conversions():
    res = optimize_torvish([(7, "12.5", 2.9, "30")], 8760.0, 500.0, 0.6, [10.0, 5.0, 3.0, 1.0])
    row = res.modes[0]
    # the id's text form, a failure count truncated toward zero, values converted by float()
    assert (row.mode, row.downtime, row.r, row.cost_visit) == ("7", 12.5, 2, 30.0)
    assert dataclasses.is_dataclass(row) and isinstance(res.levels[0], LevelRow) and isinstance(row, ModeRow)
    # list fields are fresh per record
    assert LevelRow("n", 1.0).modes is not LevelRow("n", 1.0).modes
    assert TorvishResult([], [], 0, 1.0, 1.0, 0.6, None).warnings == []
    with pytest.raises(TypeError):
        optimize_torvish([("a", 1.0, 1, 1.0)], 1, 1, 0.6, DEFAULT_THRESHOLDS, "extra")


# ---- refusals, in order ----

def msg(key, *fields):
    return tx(f"core.torvish.{key}").format(*fields)


OK = [("a", 10.0, 1, 1.0)]
GATES = [
    # (args, options, error type, message)
    (([],), {"conf": 2.0}, ValueError, msg("need_at_least_one")),
    ((OK,), {"conf": 1.0, "hours_yr": 0}, ValueError, msg("prediction_confidence_must_be")),
    ((OK,), {"conf": math.nan}, ValueError, msg("prediction_confidence_must_be")),
    ((OK,), {"hours_yr": 0, "thresholds": (1, 2)}, ValueError, msg("operating_hours_must_be")),
    ((OK,), {"loss_hr": -1.0}, ValueError, msg("operating_hours_must_be")),
    # NaN and infinite hours or losses give no finite totals
    ((OK,), {"hours_yr": math.nan}, ValueError, msg("operating_hours_must_be")),
    ((OK,), {"hours_yr": math.inf}, ValueError, msg("operating_hours_must_be")),
    ((OK,), {"loss_hr": math.inf}, ValueError, msg("operating_hours_must_be")),
    ((OK,), {"loss_hr": math.nan}, ValueError, msg("operating_hours_must_be")),
    ((OK,), {"thresholds": (9, 5, 5, 1)}, ValueError, msg("class_thresholds_must_be")),
    ((OK,), {"thresholds": (5, 9, 3, 1)}, ValueError, msg("class_thresholds_must_be")),
    ((OK,), {"thresholds": (9, 5, 3)}, ValueError, msg("class_thresholds_must_be")),
    ((OK,), {"thresholds": (9, 5, 3, 1, 0)}, ValueError, msg("class_thresholds_must_be")),
    ((OK,), {"thresholds": (9, 5, "abc")}, ValueError, "thresholds[2] must be a number or numeric text, not 'abc'"),
    (([("A", 1.0, 1, 1.0), (" A", 1.0, 1, 1.0)],), {}, ValueError, msg("mode_id_is_empty", "A")),
    (([("   ", -1.0, 1, 1.0)],), {}, ValueError, msg("mode_id_is_empty", "")),
    (([("A", 1.0, 1, 1.0), ("B", 0.0, 1, 1.0)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    (([("B ", 1.0, 0.5, 1.0)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    (([("B", 1.0, 1, -0.5)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    # NaN and infinite downtimes or costs would poison every level
    (([("B", math.nan, 1, 1.0)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    (([("B", math.inf, 1, 1.0)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    (([("B", 1.0, 1, math.nan)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    (([("B", 1.0, 1, math.inf)],), {}, ValueError, msg("mode_need_downtime_failures", "B")),
    # a row of another length, or a value that does not convert: the error
    # types of the conversion, in the engine's words naming the row
    (([("B", 1.0, 1)],), {}, ValueError,
     "modes[0] must hold exactly 4 items (mode, downtime, failures, cost_visit); it holds 3"),
    (([("B", 1.0, 1, 1.0, 5)],), {}, ValueError,
     "modes[0] must hold exactly 4 items (mode, downtime, failures, cost_visit); it holds more"),
    (([7],), {}, TypeError, "modes[0] must be a sequence of 4 items (mode, downtime, failures, cost_visit), not int"),
    (([("B", "abc", 1, 1.0)],), {}, ValueError, "the downtime of modes[0] must be a number or numeric text, not 'abc'"),
    ((5.0,), {}, TypeError, "modes must be a sequence of (mode, downtime, failures, cost_visit) rows, not float"),
    (([("B", 1.0, "x", 1.0)],), {}, ValueError, "the failures of modes[0] must be a whole number, not 'x'"),
    (([("B", 1.0, math.nan, 1.0)],), {}, ValueError, "the failures of modes[0] must be a whole number, not nan"),
    (([("B", 1.0, None, 1.0)],), {}, TypeError, "the failures of modes[0] must be a whole number, not NoneType"),
    # a complex number is refused, not cast to its real part
    ((OK,), {"conf": np.complex128(0.6)}, TypeError, "conf must be a real number, not complex128"),
    ((OK,), {"thresholds": (9, 5, np.complex128(3), 1)}, TypeError, "thresholds[2] must be a real number, not complex128"),
    (([("B", 1.0, np.complex128(2), 1.0)],), {}, TypeError, "the failures of modes[0] must be a whole number, not complex128"),
]


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("args,kw,err,text", GATES)
def test_refusals_in_order(args, kw, err, text):
    with pytest.raises(err) as info:
        optimize_torvish(*args, **kw)
    assert str(info.value) == text


def test_failure_count_truncates_toward_zero():
    assert optimize_torvish([("x", 3.0, 1.9, 1.0)]).modes[0].r == 1


class _Loose(str):
    """A text kind that compares without regard to case (its strip keeps the kind)."""

    def __eq__(self, other):
        return isinstance(other, str) and self.lower() == other.lower()

    def __hash__(self):
        return hash(self.lower())

    def strip(self, chars=None):
        return _Loose(str.strip(self, chars))


class _Named:
    def __init__(self, text):
        self.text = text

    def __str__(self):
        return _Loose(self.text)


def test_many_modes_in_bounded_work(keyboard_interrupt_after):
    # Each row's id was compared with every earlier one: 10^5 modes took
    # minutes without answering Ctrl-C. The alarm is a guard far above the
    # work's time now (a fraction of a second).
    n = 100_000
    modes = [(f"m{i}", 1.0 + i % 17, 1 + i % 5, 10.0 + i % 7) for i in range(n)]
    with keyboard_interrupt_after(15, guard=True):
        res = optimize_torvish(modes)
        assert len(res.modes) == n and res.levels[4].n_failures == sum(1 + i % 5 for i in range(n))
        # a repeat after trimming, at the end of the list, is still found
        with pytest.raises(ValueError) as e:
            optimize_torvish(modes + [(" m4711 ", 1.0, 1, 1.0)])
        assert str(e.value) == msg("mode_id_is_empty", "m4711")


@pytest.mark.parametrize("ids,repeat", [
    (["AB", _Named("ab")], "ab"),   # the later id's own == finds the earlier plain text
    ([_Named("ab"), "AB"], "AB"),   # a plain text against an earlier id of its own kind
    ([_Named("ab"), _Named("x"), _Named("AB")], "AB"),
    (["AB", _Named("cd"), "ab"], None),
])
def test_ids_of_other_text_kinds_are_compared_as_equality_compares_them(ids, repeat):
    modes = [(i, 2.0, 1, 1.0) for i in ids]
    if repeat is None:
        assert len(optimize_torvish(modes).modes) == len(ids)
        return
    with pytest.raises(ValueError) as e:
        optimize_torvish(modes)
    assert str(e.value) == msg("mode_id_is_empty", repeat)


def test_a_million_modes_answer_ctrl_c_throughout():
    # Every loop over the rows polls Ctrl-C about every 0.1 s (the failure
    # totals of the five levels ran 0.2 s at a million modes without a look).
    from polling import longest_unpolled
    n = 1_000_000
    modes = [(f"m{i}", 1.0 + i % 17, 1 + i % 5, 10.0 + i % 7) for i in range(n)]
    res, wait = longest_unpolled(lambda: optimize_torvish(modes))
    assert len(res.modes) == n and res.levels[4].n_failures == sum(1 + i % 5 for i in range(n))
    assert wait < 0.3


def test_thresholds_that_are_no_sequence_and_counts_beyond_the_floats():
    with pytest.raises(TypeError) as e:
        optimize_torvish([("a", 1.0, 1, 1.0)], thresholds=None)
    assert str(e.value) == "thresholds must be a sequence of four numbers, not NoneType"
    # a whole number of failures too large for a float: refused with the
    # row's key, not OverflowError's "int too large to convert to float"
    with pytest.raises(ValueError) as e:
        optimize_torvish([("a", 1.0, 1, 1.0), ("b", 2.0, 10**400, 1.0)])
    assert str(e.value) == msg("mode_need_downtime_failures", "b")
