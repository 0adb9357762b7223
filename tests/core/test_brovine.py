"""The failure modes and criticality worksheet: ranking, shares, criticality,
downtime loss and the refusals, with figures recomputed independently."""
import math

import numpy as np
import pytest

from quorvel.core.brovine import BrovineMode, BrovineResult, analyze_brovine
from quorvel.text import tx

NAN, INF = float("nan"), float("inf")


def _order(rows, **kw):
    return [(m.item, m.mode) for m in analyze_brovine(rows, **kw).modes]


def test_ranking_rules():
    # equal RPN 81: the higher severity first; equal RPN 40 and S: higher O first
    rows = [("A", "sod", 3, 3, 9), ("A", "sev", 9, 3, 3), ("B", "x", 5, 2, 4), ("B", "y", 5, 4, 2)]
    assert _order(rows) == [("A", "sev"), ("A", "sod"), ("B", "y"), ("B", "x")]
    # equal in all keys: input order, distinct ranks
    r = analyze_brovine([("I", "first", 2, 2, 2), ("I", "second", 2, 2, 2)])
    assert [(m.mode, m.rank) for m in r.modes] == [("first", 1), ("second", 2)]
    assert [m.rpn_share for m in r.modes] == [0.5, 0.5]


def test_criticality_and_loss_figures():
    # beta 0.5, alpha 0.4, lam 2e-5 /h, mission 8760 h: cm 0.03504, events
    # 0.07008; MDT 10 h at 100 per hour: loss 70.08
    r = analyze_brovine([("P", "m", 9, 3, 3, 2e-5, 0.4, 0.5, 10), ("Q", "n", 1, 1, 1)], loss_hr=100)
    m = r.modes[0]
    assert m.cm == pytest.approx(0.03504, rel=1e-14) and m.events == pytest.approx(0.07008, rel=1e-14)
    assert m.loss == pytest.approx(70.08, rel=1e-14) and m.mdt == 10.0
    assert m.cm == 0.5 * 0.4 * 2e-5 * 8760.0 and m.loss == (0.4 * 2e-5 * 8760.0) * 10.0 * 100.0
    assert (r.has_crit, r.has_loss, r.loss_hr, r.mission) == (True, True, 100.0, 8760.0)
    assert r.cr_by_item == {"P": m.cm}


@pytest.mark.parametrize("rows,loss_hr,crit,loss", [
    # a plain row and a row whose further entries are all absent
    ([("A", "m", 1, 2, 3), ("A", "n", 1, 2, 3, None, None, None)], 0.0, False, False),
    # MDT ignored without pricing, even a negative one
    ([("A", "m", 1, 2, 3, 0.1, 1, 1, -5), ("A", "n", 1, 1, 1)], 0.0, True, False),
    # pricing on but no MDT given: no loss and loss_hr stays 0.0
    ([("A", "m", 1, 2, 3, 0.1, 1, 0), ("A", "n", 1, 1, 1)], 50.0, True, False),
    # alpha and beta at their bounds
    ([("A", "m", 1, 2, 3, 0.1, 0, 1), ("B", "n", 1, 1, 1, 0.2, 1, 0)], 0.0, True, False),
])
def test_presence_and_pricing(rows, loss_hr, crit, loss):
    r = analyze_brovine(rows, loss_hr=loss_hr)
    assert r.has_crit is crit and r.has_loss is loss
    assert all(m.mdt is None and m.loss is None for m in r.modes)
    assert r.loss_hr == 0.0
    if not crit:
        assert r.cr_by_item == {} and r.warnings == [] and all(m.cm is None for m in r.modes)


@pytest.mark.parametrize("ratios,warns", [
    ((0.5, 0.49), False), ((0.5, 0.47), True), ((0.49, 0.49), True), ((0.52, 0.5), True), ((1.0,), False),
])
def test_mode_ratio_warning_on_the_double_sum(ratios, warns):
    rows = [("Item", f"m{i}", 5, 5, 5, 1e-4, a, 1) for i, a in enumerate(ratios)] + [("Other", "x", 1, 1, 1)]
    r = analyze_brovine(rows)
    total = 0.0
    for a in ratios:
        total += a
    expected = [tx("core.brovine.mode_ratios_sum_to").format("Item", total)] if warns else []
    assert r.warnings == expected


def test_against_an_independent_computation():
    rows = [
        ("pump", "seal leak", 6, 4, 3, 3e-5, 0.5, 0.8, 4),
        ("pump", "bearing", 8, 3, 4, 3e-5, 0.3, 1.0, 12),
        ("valve", "stuck", 9, 2, 5, 1e-5, 0.6, 0.5, 2),
        ("motor", "winding", 7, 2, 6),
        ("valve", "leak", 4, 5, 2, 1e-5, 0.4, 0.3),
        ("pump", "cavitation", 6, 4, 3, 3e-5, 0.1, 0.2, 1),
        ("motor", "bearing", 7, 3, 4, 2e-5, 0.9, 0.9, 8),
    ]
    t, loss_hr = 5000.0, 250.0
    r = analyze_brovine(rows, t, loss_hr)
    order = sorted(range(len(rows)), key=lambda i: (-rows[i][2] * rows[i][3] * rows[i][4], -rows[i][2], -rows[i][3]))
    assert [m.mode for m in r.modes] == [rows[i][1] for i in order]
    total = sum(rows[i][2] * rows[i][3] * rows[i][4] for i in order)
    assert [m.rpn_share for m in r.modes] == [rows[i][2] * rows[i][3] * rows[i][4] / total for i in order]
    assert sum(m.rpn_share for m in r.modes) == pytest.approx(1.0, rel=1e-15)
    cr, sums = {}, {}
    for i in order:
        row = rows[i]
        if len(row) > 5:
            cr[row[0]] = cr.get(row[0], 0.0) + row[7] * row[6] * row[5] * t
            sums[row[0]] = sums.get(row[0], 0.0) + row[6]
    assert r.cr_by_item == cr and list(r.cr_by_item) == list(cr)
    assert r.warnings == [tx("core.brovine.mode_ratios_sum_to").format(k, v) for k, v in sums.items()
                          if abs(v - 1) > 0.02]
    for m, i in zip(r.modes, order):
        row = rows[i]
        if len(row) > 8:
            assert m.loss == row[6] * row[5] * t * row[8] * loss_hr
        elif len(row) > 5:
            assert m.loss is None and m.events == row[6] * row[5] * t


def _key(key, *fields):
    return tx(key).format(*fields) if fields else tx(key)


ROW = ("I", "m", 5, 5, 5)


@pytest.mark.parametrize("rows,kw,expected", [
    ([ROW], {"mission": 0}, _key("core.brovine.an_brovine_needs_at")),
    ([ROW, ROW], {"mission": 0}, _key("core.brovine.mission_time_must_be")),
    ([ROW, ROW], {"mission": NAN}, _key("core.brovine.mission_time_must_be")),
    ([ROW, ROW], {"mission": INF}, _key("core.brovine.mission_time_must_be")),
    ([ROW, ROW], {"loss_hr": NAN}, _key("core.brovine.loss_rate_must_be")),
    ([ROW, ROW], {"loss_hr": INF}, _key("core.brovine.loss_rate_must_be")),
    ([ROW, ROW], {"loss_hr": 10**400}, _key("core.brovine.loss_rate_must_be")),
    ([ROW, ROW], {"mission": 10**400}, _key("core.brovine.mission_time_must_be")),
    ([ROW, ("I", "m", 7.5, 5, 5)], {}, _key("core.brovine.row_must_be_an", 2, "S", 7.5)),
    ([ROW, ("I", "m", 0, 5, 5)], {}, _key("core.brovine.row_must_be_an", 2, "S", 0)),
    ([ROW, ("I", "m", 11, 5, 5)], {}, _key("core.brovine.row_must_be_an", 2, "S", 11)),
    ([("I", "m", 5, 0, 5), ROW], {}, _key("core.brovine.row_must_be_an", 1, "O", 0)),
    ([ROW, ("I", "m", 5, 5, "7")], {}, _key("core.brovine.row_must_be_an", 2, "D", "7")),
    ([ROW, ("I", "m", NAN, 5, 5)], {}, _key("core.brovine.row_must_be_an", 2, "S", NAN)),
    ([ROW, ("I", "m", 5, INF, 5)], {}, _key("core.brovine.row_must_be_an", 2, "O", INF)),
    ([ROW, (*ROW, None, None, None, 3)], {}, _key("core.brovine.row_and_must_be", 2)),
    ([ROW, (*ROW, None, None, None, None, "x")], {}, _key("core.brovine.row_and_must_be", 2)),
    ([ROW, (*ROW, 0, 0.5, 0.5)], {}, _key("core.brovine.row_must_be_positive", 2)),
    ([ROW, (*ROW, NAN, 0.5, 0.5)], {}, _key("core.brovine.row_must_be_positive", 2)),
    ([ROW, (*ROW, INF, 0.5, 0.5)], {}, _key("core.brovine.row_must_be_positive", 2)),
    ([ROW, (*ROW, 1e-4, 1.5, 0.5)], {}, _key("core.brovine.row_and_must_be.2", 2)),
    ([ROW, (*ROW, 1e-4, 0.5, -0.1)], {}, _key("core.brovine.row_and_must_be.2", 2)),
    ([ROW, (*ROW, 1e-4, NAN, 0.5)], {}, _key("core.brovine.row_and_must_be.2", 2)),
    ([ROW, (*ROW, 1e-4, 0.5, NAN)], {}, _key("core.brovine.row_and_must_be.2", 2)),
    ([ROW, (*ROW, 1e-4, 0.5, 0.5, -1)], {"loss_hr": 10}, _key("core.brovine.row_mdt_must_be", 2)),
    ([ROW, (*ROW, 1e-4, 0.5, 0.5, NAN)], {"loss_hr": 10}, _key("core.brovine.row_mdt_must_be", 2)),
    ([ROW, (*ROW, 1e-4, 0.5, 0.5, INF)], {"loss_hr": 10}, _key("core.brovine.row_mdt_must_be", 2)),
    # all checks of one row before the next row
    ([(*ROW, 0, 0.5, 0.5), ("I", "m", 0, 5, 5)], {}, _key("core.brovine.row_must_be_positive", 1)),
])
def test_refusals(rows, kw, expected):
    with pytest.raises(ValueError) as err:
        analyze_brovine(rows, **kw)
    assert str(err.value) == expected


@pytest.mark.parametrize("rows,error", [
    ([ROW, ("I", "m", 5, 5)], ValueError),
    ([ROW, ("I", "m", None, 5, 5)], TypeError),
    ([ROW, ("I", "m", "abc", 5, 5)], ValueError),
    ([ROW, (*ROW, "0.1", 0.5, 0.5)], TypeError),
])
def test_rows_without_numbers_stop_with_plain_errors(rows, error):
    with pytest.raises(error):
        analyze_brovine(rows)


@pytest.mark.filterwarnings("error::numpy.exceptions.ComplexWarning")
@pytest.mark.parametrize("rows,kw,error,text", [
    # a complex number is refused, not cast to its real part
    ([ROW, ROW], {"mission": np.complex128(1j)}, TypeError, "mission must be a real number, not complex128"),
    ([ROW, ("I", "m", np.complex128(5), 5, 5)], {}, TypeError, "Row 2: S must be a number, not np.complex128(5+0j)"),
    # entries that are no numbers stop the analysis naming the row and entry
    ([ROW, ("I", "m", None, 5, 5)], {}, TypeError, "Row 2: S must be a number, not None"),
    ([ROW, ("I", "m", 5, "abc", 5)], {}, ValueError, "Row 2: O must be a number, not 'abc'"),
    ([ROW, (*ROW, "0.1", 0.5, 0.5)], {}, TypeError, "Row 2: \u03bbp must be a number, not '0.1'"),
    ([ROW, (*ROW, 1e-4, 0.5, 0.5, "x")], {"loss_hr": 10}, TypeError, "Row 2: MDT must be a number, not 'x'"),
    ([ROW, (*ROW, 10**400, 0.5, 0.5)], {}, OverflowError,
     "Row 2: \u03bbp is an integer beyond the range of floating-point numbers"),
])
def test_entries_that_are_no_numbers_are_named(rows, kw, error, text):
    with pytest.raises(error) as err:
        analyze_brovine(rows, **kw)
    assert str(err.value) == text


def test_values_as_given():
    r = analyze_brovine([[7.0, ("a", 1), 7.0, True, 10], (None, 2, 1, 1, 1)], 100)
    m = r.modes[0]
    assert (m.item, m.mode, m.s, m.o, m.d) == ("7.0", "('a', 1)", 7, 1, 10) and type(m.s) is int
    assert r.mission == 100 and type(r.mission) is int and r.modes[1].item == "None"
    assert BrovineResult().modes is not BrovineResult().modes
    assert BrovineMode("i", "m", 1, 1, 1).cm is None


@pytest.mark.parametrize("loss_hr", [-INF, -1.0, 0, -(10**400)])
def test_loss_of_zero_or_less_switches_pricing_off(loss_hr):
    # -inf was refused as a value that is not finite, although every loss of
    # 0 or less means "no pricing"; a negative MDT is then never tested
    rows = [("I", "m", 5, 5, 5, 2e-5, 0.4, 0.5, 10.0), ("I", "n", 4, 4, 4, 1e-5, 0.6, 0.5, -3.0)]
    res = analyze_brovine(rows, loss_hr=loss_hr)
    assert res.has_loss is False and res.loss_hr == 0.0 and res.has_crit is True
    assert all(m.loss is None and m.mdt is None for m in res.modes)


def test_a_million_rows_answer_ctrl_c_throughout():
    # The ranking's sort of a million modes ran 0.6 s without a look at
    # Ctrl-C; every loop over the rows now polls about every 0.1 s.
    from polling import longest_unpolled
    n = 1_000_000
    rows = [(f"I{i % 100}", f"m{i}", 1 + i % 10, 1 + i % 7, 1 + i % 3, 1e-5, 0.01, 0.5, 3.0) for i in range(n)]
    res, wait = longest_unpolled(lambda: analyze_brovine(rows, 8760.0, 10.0))
    assert len(res.modes) == n and res.modes[0].rpn == 10 * 7 * 3
    assert wait < 0.3


@pytest.mark.parametrize("rows,loss_hr,key,field", [
    # finite inputs whose products pass the largest float
    ([ROW, (*ROW, 1e305, 1.0, 1.0)], 0.0, "core.brovine.row_criticality_overflows", 2),
    ([(*ROW, 1e-3, 0.5, 1.0, 1e300), ROW], 1e10, "core.brovine.row_loss_overflows", 1),
    ([ROW, (*ROW, 1e-3, 0.5, 0.5, 10.0)], 1e308, "core.brovine.row_loss_overflows", 2),
    ([("P", "a", 5, 5, 5, 1e304, 1.0, 1.0), ("P", "b", 5, 5, 5, 1.5e304, 1.0, 1.0)], 0.0,
     "core.brovine.item_criticality_overflows", "P"),
])
def test_products_beyond_the_largest_float_are_refused(rows, loss_hr, key, field):
    # analyze_brovine(rows, 8760.0, 1e308) returned losses of inf: a loss
    # rate is refused when its product overflows, as +inf is
    with pytest.raises(ValueError) as err:
        analyze_brovine(rows, 8760.0, loss_hr)
    assert str(err.value) == tx(key).format(field)
    # the largest products that fit are kept, finite
    res = analyze_brovine([ROW, (*ROW, 1e-3, 0.5, 0.5, 10.0)], 8760.0, 1e300)
    assert res.modes[1].loss == pytest.approx(0.5 * 1e-3 * 8760.0 * 10.0 * 1e300, rel=1e-15)
