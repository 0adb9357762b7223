"""Virtual-age module: load sequence and constants, the fleet event log and
its gates, and the Kijima likelihood against independent references."""
import math
import re
import subprocess
import sys
import warnings

import numpy as np
import pytest
from scipy import stats

import quorvel.estimate.tessar as ts
from quorvel.text import tx
from tessar_oracles import kijima_loop


def refused(key, **fields):
    return pytest.raises(ValueError, match="^" + re.escape(tx(key).format(**fields)) + "$")


ORDER = "estimate.tessar.event_times_must_increase"
END = "estimate.tessar.every_unit_needs_an"
COUNT = "estimate.tessar.need_at_least_units"
REPAIR = "estimate.tessar.no_unit_has_a"


# ---- load sequence and constants ----

def test_constants_and_grids():
    assert ts.KIJIMA_TYPES == ("I", "II")
    assert (ts.BETA_MIN, ts.BETA_MAX, ts.CAUTION_WIDTH) == (0.2, 20.0, 0.6)
    assert isinstance(ts.PROFILE_GRID, tuple) and len(ts.PROFILE_GRID) == 11
    assert isinstance(ts.BAYES_GRID, tuple) and len(ts.BAYES_GRID) == 101
    # entries are the doubles nearest the decimals, not i * 0.1
    assert ts.PROFILE_GRID[3] == 0.3 and ts.BAYES_GRID[7] == 0.07
    assert list(ts.PROFILE_GRID) == [round(i / 10.0, 1) for i in range(11)]
    assert list(ts.BAYES_GRID) == [round(i / 100.0, 2) for i in range(101)]
    assert ts._NM_OPTS == {"xatol": 1e-9, "fatol": 1e-10, "maxiter": 4000} and ts._BFGS_OPTS == {"gtol": 1e-8}
    assert (ts._BRENT_XATOL, ts._BISECT_TOL, ts._BRACKET_STEP, ts._H_DIFF, ts._PENALTY, ts._LN_CAP) == (
        1e-7, 1e-6, 0.02, 1e-4, 1e12, 700.0)
    assert (ts.N_HIST, ts.EVENT_BUDGET, ts._HARD_CAP_FACTOR, ts.GRID_STEP, ts._CURVE_POINTS,
            ts._RENEWAL_CURVE_POINTS) == (2000, 2000000, 4, 250.0, 200, 40)
    from quorvel.core.oxbrin import HOUSE_SEED
    from quorvel.estimate.durnop import Durnop, renewal_function
    assert ts.HOUSE_SEED == HOUSE_SEED == 20260825
    assert ts.Durnop is Durnop and ts.renewal_function is renewal_function


LOAD_TEXTS = {
    "GATE_ORDER": ORDER, "GATE_OBS_END": END, "GATE_COUNT": COUNT, "GATE_REPAIR": REPAIR,
    "GATE_NONCONV": "estimate.tessar.the_tessar_fit_did", "GATE_CI": "estimate.tessar.confidence_level_must_be",
    "CAUTION_FLAT": "estimate.tessar.the_data_cannot_pin", "NOTE_BOUNDARY": "estimate.tessar.lr_test_at_the",
    "INTERPRETATION": "estimate.tessar.repairs_preserve_about_pct", "SEED_LINE": "estimate.tessar.seed_seed_n_n",
    "FORWARD_POSITIVE": "estimate.tessar.periodic_overhaul_every_t",
    "FORWARD_NOPAY": "estimate.tessar.periodic_overhaul_does_not", "GATE_Q": "estimate.tessar.restoration_q_must_be",
    "GATE_HORIZON": "estimate.tessar.horizon_must_be_a", "GATE_MTTR": "estimate.tessar.mttr_must_be_a",
    "GATE_COSTS": "estimate.tessar.costs_must_be_numbers", "GATE_SHAPE_SCALE": "estimate.tessar.shape_and_scale_must",
    "GATE_GRID": "estimate.tessar.horizon_must_be_at", "GATE_UNITS": "estimate.tessar.number_of_units_must",
}


def test_nineteen_texts_fixed_at_import():
    assert len(LOAD_TEXTS) == 19
    for name, key in LOAD_TEXTS.items():
        assert getattr(ts, name) == tx(key)
    # each carries exactly the placeholders it is filled with
    fields = {name: set(re.findall(r"\{(\w*)", getattr(ts, name))) for name in LOAD_TEXTS}
    assert fields["GATE_ORDER"] == {"u", "r"} and fields["GATE_OBS_END"] == {"u"}
    assert fields["CAUTION_FLAT"] == {"lo", "hi", "q"} and fields["NOTE_BOUNDARY"] == {"b"}
    assert fields["INTERPRETATION"] == {"pct"} and fields["SEED_LINE"] == {"seed", "n"}
    assert fields["FORWARD_POSITIVE"] == fields["FORWARD_NOPAY"] == {"T", "rate", "rate0"}
    for name in ("GATE_COUNT", "GATE_REPAIR", "GATE_NONCONV", "GATE_CI", "GATE_Q", "GATE_HORIZON", "GATE_MTTR",
                 "GATE_COSTS", "GATE_SHAPE_SCALE", "GATE_GRID", "GATE_UNITS"):
        assert fields[name] == set(), name


def test_gates_use_the_text_fixed_at_import(monkeypatch):
    from quorvel import text
    monkeypatch.setitem(text.TEXTS["en"], COUNT, "changed after import")
    with pytest.raises(ValueError, match="^" + re.escape(ts.GATE_COUNT) + "$"):
        ts._prepare({})


@pytest.mark.parametrize("key", [COUNT, "estimate.tessar.periodic_overhaul_does_not"])
def test_import_fails_without_a_load_time_text(key):
    code = (
        "import quorvel.text as t\n"
        f"del t.TEXTS['en']['{key}']\n"
        "import sys\n"
        "try:\n"
        "    import quorvel.estimate.tessar\n"
        "except Exception as e:\n"
        "    cause = e if isinstance(e, KeyError) else e.__cause__\n"
        "    print(type(cause).__name__, cause, 'quorvel.estimate.tessar' in sys.modules)\n"
        "else:\n"
        "    print('imported')\n"
    )
    # the extension's import fails with the catalogue's KeyError as its cause,
    # and the module is not left behind half made
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == f"KeyError '{key}' False"


def test_budget_exception_is_no_value_error():
    assert issubclass(ts.SimBudgetExceeded, Exception) and not issubclass(ts.SimBudgetExceeded, ValueError)
    assert ts.SimBudgetExceeded.__module__ == "quorvel.estimate.tessar"
    assert str(ts.SimBudgetExceeded("text")) == "text"


@pytest.mark.parametrize("x,number,finite_pos", [
    (3, True, True), (2.5, True, True), (7, True, True), (1e-300, True, True),
    (math.nan, True, False), (-math.inf, True, False), (math.inf, True, False),
    (0, True, False), (-1.0, True, False), (10**400, True, True), (-(10**400), True, False),
    (True, False, False), (False, False, False), ("2", False, False), (None, False, False), ([1.0], False, False),
    # numpy scalars are the numbers they hold; numpy's bool is a bool
    (np.float64(2.0), True, True), (np.int64(2), True, True), (np.float32(2.0), True, True),
    (np.uint64(2**63), True, True), (np.int8(-3), True, False), (np.float16("nan"), True, False),
    (np.float32("inf"), True, False), (np.bool_(True), False, False), (np.array(2.0), False, False),
])
def test_number_checks(x, number, finite_pos):
    assert ts._is_number(x) is number
    assert ts._finite_pos(x) is finite_pos


# ---- the event log ----

def test_from_gaps_accumulates_left_to_right():
    out = ts.from_gaps({"A": ([100, 150], 300), "B": ([0.1, 0.2], 1)})
    assert out == {"A": ([100.0, 250.0], 300.0), "B": ([0.1, 0.30000000000000004], 1.0)}
    assert list(out) == ["A", "B"] and isinstance(out["B"][1], float)
    # a zero gap passes here and is refused by the order gate
    bad = ts.from_gaps({"A": ([100, 0, 50], 300), "B": ([20, 30], 90)})
    with refused(ORDER, u="A", r=2):
        ts._prepare(bad)


def test_prepare_packs_the_example():
    f = ts._prepare({"A": ([100, "250"], 300), "B": ([], 80)})
    assert f.ids == ("A", "B")
    np.testing.assert_array_equal(f.gaps, [[100.0, 150.0], [0.0, 0.0]])
    np.testing.assert_array_equal(f.mask, [[True, True], [False, False]])
    np.testing.assert_array_equal(f.tprev, [[0.0, 100.0], [0.0, 0.0]])
    np.testing.assert_array_equal(f.tails, [50.0, 80.0])
    np.testing.assert_array_equal(f.n_events, [2, 0])
    np.testing.assert_array_equal(f.obs_end, [300.0, 80.0])
    assert f.gaps.dtype == np.float64 and f.mask.dtype == bool and f.n_events.dtype == np.int64
    for arr in (f.gaps, f.mask, f.tprev, f.tails, f.n_events, f.obs_end):
        assert not arr.flags.writeable
    with pytest.raises(AttributeError):
        f.gaps = None
    # mapping order is fleet order
    g = ts._prepare({"B": ([5.0, 9.0], 10.0), "A": ([1.0, 2.0, 4.0], 4.0)})
    assert g.ids == ("B", "A") and g.gaps[0, 0] == 5.0 and g.tails[1] == 0.0
    np.testing.assert_array_equal(g.tprev, [[0.0, 5.0, 9.0], [0.0, 1.0, 2.0]])


GOOD = {"B": ([20.0, 30.0], 90.0)}
GATE_CASES = [
    ({}, COUNT, {}),
    ({"A": ([0.0, 10.0], 20.0), **GOOD}, ORDER, {"u": "A", "r": 1}),
    ({"A": ([-5.0], 20.0), **GOOD}, ORDER, {"u": "A", "r": 1}),
    ({"A": ([100.0, 100.0], 200.0), **GOOD}, ORDER, {"u": "A", "r": 2}),
    ({"A": ([100.0, 50.0], 200.0), **GOOD}, ORDER, {"u": "A", "r": 2}),
    ({"A": ([10.0, math.nan, 30.0], 50.0), **GOOD}, ORDER, {"u": "A", "r": 2}),
    ({"A": ([10.0, 20.0, math.inf], 50.0), **GOOD}, ORDER, {"u": "A", "r": 3}),
    ({"A": ([10.0, "nan"], 50.0), **GOOD}, ORDER, {"u": "A", "r": 2}),
    ({"A": ([10.0, 20.0], 15.0), **GOOD}, END, {"u": "A"}),
    ({"A": ([], -1.0), **GOOD}, END, {"u": "A"}),
    ({"A": ([10.0], math.nan), **GOOD}, END, {"u": "A"}),
    ({"A": ([10.0], math.inf), **GOOD}, END, {"u": "A"}),
    # unit by unit: a later unit's fault waits for the earlier unit's
    ({"A": ([10.0, 20.0], 5.0), "C": ([5.0, 1.0], 9.0)}, END, {"u": "A"}),
    ({"A": ([10.0, 20.0, 30.0, 40.0], 50.0)}, COUNT, {}),
    ({"A": ([1.0], 5.0), "C": ([2.0], 5.0)}, REPAIR, {}),
    ({"A": ([], 5.0), "C": ([], 5.0)}, REPAIR, {}),
    ({7: ([1.0, 2.0, 3.0], 1.0)}, END, {"u": 7}),
]


@pytest.mark.parametrize("units,key,fields", GATE_CASES)
def test_prepare_gates(units, key, fields):
    with refused(key, **fields):
        ts._prepare(units)


@pytest.mark.parametrize("units", [
    {"A": ([10.0, 20.0, 30.0, 40.0, 50.0], 50.0)},  # one unit with 5 events
    {"A": ([10.0], 10.0), "C": ([1.0, 2.0], 2.0)},  # ends equal to the last event
    {"A": ([], 0.0), "C": ([1.0, 2.0], 7)},  # an end of 0.0 without events
    {"A": ([True, 2], 3), "C": ([1, 2.5], "4")},  # bools, ints and numeric text
])
def test_prepare_passes(units):
    f = ts._prepare(units)
    assert len(f.ids) == len(units)


def test_prepare_errors_of_the_runtime():
    # the runtime's error types, in words naming the unit and the value
    with pytest.raises(ValueError, match=re.escape("unit 'A' must hold exactly 2 items (event times, observation "
                                                   "end); it holds more")):
        ts._prepare({"A": ([1.0, 2.0], 3.0, 4.0)})
    with refused("estimate.tessar.log_value_not_a_number", u="A", what="event time", v="x"):
        ts._prepare({"A": ([1.0, "x"], 3.0)})
    with pytest.raises(TypeError, match="^unit 'A': the event time must be a number, not NoneType$"):
        ts._prepare({"A": ([1.0, None], 3.0)})


def test_gates_off():
    f = ts._prepare({"A": ([5.0], 7.0)}, gates=False)
    assert f.gaps.shape == (1, 1)
    with refused(ORDER, u="A", r=1):
        ts._prepare({"A": ([0.0], 7.0)}, gates=False)
    g = ts._prepare({"A": ([], 40.0)}, gates=False)
    scores, tails, _vb, _vl = ts._scores(g, 2.0, 100.0, 0.5, "I")
    np.testing.assert_array_equal(scores, [[0.0]])
    assert tails[0] == -(0.4 ** 2)


# ---- the likelihood ----

def test_worked_example():
    want = [(0.0, -4.912023), (50.0, -5.506558)]
    for kijima, third in (("I", (100.0, -6.218876)), ("II", (75.0, -5.852407))):
        got = ts.event_scores([100, 100], 2, 100, 0.5, kijima)
        assert [(v, round(s, 6)) for v, s in got] == want
        got3 = ts.event_scores([100, 100, 100], 2.0, 100.0, 0.5, kijima)
        assert (got3[2][0], round(got3[2][1], 6)) == third
    f = ts._prepare({"u": ([100.0, 200.0], 250.0)}, gates=False)
    assert round(ts._loglik(f, 2.0, 100.0, 0.5, "I"), 6) == -11.668581
    assert round(ts._loglik(f, 2.0, 100.0, 0.5, "II"), 6) == -11.418581
    for kijima in ("I", "II"):
        scores, tails, _vb, _vl = ts._scores(f, 2.0, 100.0, 0.5, kijima)
        assert ts._loglik(f, 2.0, 100.0, 0.5, kijima) == pytest.approx(scores.sum() + tails.sum(), rel=1e-14)


def test_event_scores_edges():
    assert ts.event_scores([], 2.0, 100.0, 0.5) == []
    with refused(ORDER, u="unit", r=2):
        ts.event_scores([100, 0], 2.0, 100.0, 0.5)
    kij = "estimate.tessar.kijima_type_must_be"
    with pytest.raises(ValueError, match="^" + re.escape(tx(kij)) + "$"):
        ts.event_scores([100], -1.0, 0.0, 0.5, "III")
    with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.tessar.and_must_be_numbers")) + "$"):
        ts.event_scores([100], 2.0, 0.0, 0.5)
    with pytest.raises(ValueError, match="^" + re.escape(tx("estimate.tessar.and_must_be_numbers")) + "$"):
        ts.event_scores([100], math.inf, 10.0, 0.5)


# a fleet with a unit without events and one whose end equals its last event
FLEET4 = {
    "A": ([120.0, 310.0, 480.0, 700.0], 810.0),
    "B": ([], 650.0),
    "C": ([55.0, 260.0, 300.0], 300.0),
    "D": ([400.0, 520.0], 900.0),
}


@pytest.mark.parametrize("beta,eta,q", [(1.7, 350.0, 0.3), (0.8, 200.0, 0.75), (3.2, 500.0, 0.05)])
@pytest.mark.parametrize("kijima", ["I", "II"])
def test_loglik_against_a_plain_loop(beta, eta, q, kijima):
    f = ts._prepare(FLEET4)
    assert ts._loglik(f, beta, eta, q, kijima) == pytest.approx(kijima_loop(FLEET4, beta, eta, q, kijima), rel=1e-12)


@pytest.mark.parametrize("kijima", ["I", "II"])
def test_loglik_boundaries_against_closed_forms(kijima):
    f = ts._prepare(FLEET4)
    beta, eta = 1.6, 420.0
    # q = 0: independent Weibull runs, the censored tails as suspensions
    gaps, tails = [], []
    for times, end in FLEET4.values():
        t = np.concatenate([[0.0], times])
        gaps += list(np.diff(t))
        tails.append(end - t[-1])
    renewal = (stats.weibull_min.logpdf(gaps, beta, scale=eta).sum()
               + stats.weibull_min.logsf(tails, beta, scale=eta).sum())
    assert ts._loglik(f, beta, eta, 0.0, kijima) == pytest.approx(renewal, rel=1e-12)
    # q = 1: the power-law process, sum ln lambda(t_j) - H(T) per unit
    lam = lambda t: beta / eta * (t / eta) ** (beta - 1)
    minimal = sum(sum(math.log(lam(t)) for t in times) - (end / eta) ** beta for times, end in FLEET4.values())
    assert ts._loglik(f, beta, eta, 1.0, kijima) == pytest.approx(minimal, rel=1e-12)


def test_per_unit_q_and_shape_one():
    f = ts._prepare(FLEET4)
    for kijima in ("I", "II"):
        for q in (0.0, 0.37, 1.0):
            assert ts._loglik_units(f, 1.3, 300.0, [q] * 4, kijima) == ts._loglik(f, 1.3, 300.0, q, kijima)
        vb1, vl1 = ts._virtual_ages(f, 0.37, kijima)
        vb2, vl2 = ts._virtual_ages_units(f, np.full(4, 0.37), kijima)
        np.testing.assert_array_equal(vb1, vb2)
        np.testing.assert_array_equal(vl1, vl2)
    qv = [0.1, 0.9, 0.5, 0.3]
    assert ts._loglik_units(f, 1.3, 300.0, qv, "II") == pytest.approx(
        sum(kijima_loop({k: FLEET4[k]}, 1.3, 300.0, q, "II") for k, q in zip(FLEET4, qv)), rel=1e-12)
    # beta = 1: every increment is X/eta, so q and the type do not matter
    base = ts._loglik(f, 1.0, 300.0, 0.0, "I")
    for kijima in ("I", "II"):
        for q in (0.2, 0.9):
            assert ts._loglik(f, 1.0, 300.0, q, kijima) == pytest.approx(base, rel=1e-13)


def test_virtual_ages_padded_forms():
    f = ts._prepare({"A": ([100.0, 200.0, 300.0], 350.0), "B": ([50.0], 60.0)})
    vb, vl = ts._virtual_ages(f, 0.5, "I")
    np.testing.assert_array_equal(vb, [[0.0, 50.0, 100.0], [0.0, 25.0, 25.0]])
    np.testing.assert_array_equal(vl, [150.0, 25.0])
    vb, vl = ts._virtual_ages(f, 0.5, "II")
    np.testing.assert_array_equal(vb, [[0.0, 50.0, 75.0], [0.0, 25.0, 25.0]])
    np.testing.assert_array_equal(vl, [87.5, 25.0])
    for q in (0.0, 1.0):
        a, b = ts._virtual_ages(f, q, "I"), ts._virtual_ages(f, q, "II")
        np.testing.assert_array_equal(a[1], b[1])


def test_non_finite_likelihood_is_minus_infinity_without_warnings():
    f = ts._prepare(FLEET4)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert ts._loglik(f, 400.0, 1.0, 0.5, "I") == -math.inf
        assert ts._loglik(f, 1.5, 300.0, math.nan, "II") == -math.inf
        assert ts._loglik(f, 1.5, 300.0, -0.5, "I") == -math.inf  # negative ages
        assert ts._loglik(f, math.inf, 300.0, 0.5, "I") == -math.inf
        assert ts._loglik_units(f, 1.5, 1e-300, [0.5] * 4, "I") == -math.inf
    with pytest.raises(ValueError, match="math domain error"):
        ts._loglik(f, 0.0, 300.0, 0.5, "I")
    with pytest.raises(ZeroDivisionError):
        ts._loglik(f, 1.0, 0.0, 0.5, "I")
    # a negative q with an even shape has a finite value, as the formula gives
    even = ts._loglik(f, 2.0, 300.0, -0.05, "I")
    assert even == pytest.approx(kijima_loop(FLEET4, 2.0, 300.0, -0.05, "I"), rel=1e-12)
