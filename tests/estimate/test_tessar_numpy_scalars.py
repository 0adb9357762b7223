"""numpy scalars given to the virtual-age module are the numbers they hold:
every entry point answers a numpy integer, floating or bool scalar exactly as
the Python int, float or bool of the same value (numpy's `.item()`), with the
same record or the same refusal, argument by argument and in the fleet log."""
import dataclasses
import math

import numpy as np
import pytest

import quorvel.estimate.tessar as ts

INTS = (np.int8, np.int16, np.int32, np.int64, np.uint8, np.uint16, np.uint32, np.uint64)
FLOATS = (np.float16, np.float32, np.float64)

UNITS = {"u1": ([120.0, 340.0, 510.0, 790.0], 900.0), "u2": ([200.0, 450.0, 610.0], 800.0),
         "u3": ([90.0, 300.0, 520.0, 700.0, 880.0], 1000.0)}
X = {"u1": 1.0, "u2": 2.0, "u3": 3.0}
FIT = ts.fit_tessar(UNITS)
GAMMA = dict(v=0.5, u=1.5, d=2.0, beta=1.2)
BLOCK = dict(beta=1.5, eta=300.0, q=0.5, kijima="II")
CARD = dict(beta=1.5, eta=300.0, q=0.5, horizon=1000.0, mttr=5.0, cf=5.0, co=50.0, n_units=3, n_hist=40, seed=7)
SCORES = dict(gaps=[120.0, 220.0, 170.0], beta=1.5, eta=300.0, q=0.5)


def numpy_forms(value):
    """numpy scalars holding value (each type's nearest): numpy's bool for a
    bool; floating ones for any number, integer ones for a whole number within
    their range."""
    if isinstance(value, bool):
        return [np.bool_(value)]
    out = [t(value) for t in FLOATS]
    if math.isfinite(value) and float(value).is_integer():
        out += [t(value) for t in INTS if np.iinfo(t).min <= value <= np.iinfo(t).max]
    return out


def block_answers(model):
    return (model.reliability(120.0), model.reliability(1e5), model.conditional(40.0).reliability(50.0),
            model.advance(10.0, 5.0), model.label())


# (entry point, call taking the argument by name, argument, values of it to try:
# accepted ones and each gate's refused ones)
ARGS = [
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "beta", [2.1, 2, 0.0, -1.5, math.nan]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "eta", [2300.0, 0, math.inf]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "q", [0.4, 0, 1, 1.5, -0.25, True, False]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "horizon", [8760.0, 1000, 100.0, 0.0]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "mttr", [24.0, 5, 0.0]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "cf", [5.0, 7, 0.0]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "co", [50.0, 60, -2.0]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "n_units", [3, 1, 0, 2.0, True]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "n_hist", [40, 2, 1, 40.0, True]),
    ("forward_card", lambda **k: ts.forward_card(**{**CARD, **k}), "seed", [7, 0, -3, 7.0]),
    ("forward_card q = 0", lambda **k: ts.forward_card(**{**CARD, "q": 0.0, "mttr": None, **k}), "horizon",
     [1000.0, 1250]),
    ("fit_tessar_fixed_q", lambda **k: ts.fit_tessar_fixed_q(UNITS, **k), "q", [0.5, 0, 1, 2, 1.5, True, False]),
    ("fit_tessar", lambda **k: ts.fit_tessar(UNITS, **k), "ci", [0.9, 1, 0, 1.5, True]),
    ("fit_check", lambda **k: ts.fit_check(FIT, **{"n_hist": 40, **k}), "n_hist", [40, 2, 1, 40.0, True]),
    ("fit_check", lambda **k: ts.fit_check(FIT, **{"n_hist": 40, **k}), "seed", [7, -1, 7.0]),
    ("event_scores", lambda **k: ts.event_scores(**{**SCORES, **k}), "beta", [1.5, 2, 0, -1.0]),
    ("event_scores", lambda **k: ts.event_scores(**{**SCORES, **k}), "eta", [300.0, 300, 0.0]),
    ("event_scores", lambda **k: ts.event_scores(**{**SCORES, **k}), "q", [0.5, 0, 1]),
    *[("GammaLife", lambda **k: ts.GammaLife(**{**GAMMA, **k}), p, [v, 2, 0, -1.0, math.nan])
      for p, v in GAMMA.items()],
    ("GammaLife.reliability", lambda **k: ts.GammaLife(**GAMMA).reliability(**k), "t", [1.7, 3, 0, -2.0]),
    ("GammaLife.cdf", lambda **k: ts.GammaLife(**GAMMA).cdf(**k), "t", [1.7, 3]),
    ("GammaLife.cum_hazard", lambda **k: ts.GammaLife(**GAMMA).cum_hazard(**k), "t", [1.7, 3, math.inf]),
    # the record keeps its fields as given (it checks none); its answers are compared
    *[("TessarBlockModel", lambda **k: block_answers(ts.TessarBlockModel(**{**BLOCK, **k})), p, [v, 1, 0])
      for p, v in BLOCK.items() if p != "kijima"],
    ("TessarBlockModel.reliability", lambda **k: ts.TessarBlockModel(**BLOCK).reliability(**k), "t",
     [120.0, 300, 0, -5.0]),
    ("TessarBlockModel.conditional", lambda **k: ts.TessarBlockModel(**BLOCK).conditional(**k), "v", [40.0, 40, -3]),
    ("TessarBlockModel.advance", lambda **k: ts.TessarBlockModel(**BLOCK).advance(**{"v": 10.0, "x": 5.0, **k}),
     "v", [10.0, 10, -3]),
    ("TessarBlockModel.advance", lambda **k: ts.TessarBlockModel(**BLOCK).advance(**{"v": 10.0, "x": 5.0, **k}),
     "x", [5.0, 5, -3.0]),
    ("_TessarConditional.reliability",
     lambda **k: ts.TessarBlockModel(**BLOCK).conditional(40.0).reliability(**k), "x", [120.0, 120, 0]),
]


def outcome(call):
    try:
        return "returned", call()
    except Exception as e:  # noqa: BLE001 - the refusal itself is compared
        return "raised", e


def same(a, b):
    """a and b equal leaf by leaf with the same types (NaN equal to NaN), so a
    record that keeps a numpy scalar where the plain call keeps an int or a
    float differs."""
    if type(a) is not type(b):
        return False
    if isinstance(a, ts.GammaLife):
        return all(same(getattr(a, p), getattr(b, p)) for p in GAMMA)
    if dataclasses.is_dataclass(a):
        return all(same(getattr(a, f.name), getattr(b, f.name)) for f in dataclasses.fields(a))
    if isinstance(a, (list, tuple)):
        return len(a) == len(b) and all(same(x, y) for x, y in zip(a, b))
    if isinstance(a, dict):
        return list(a) == list(b) and all(same(a[k], b[k]) for k in a)
    if isinstance(a, np.ndarray):
        return a.dtype == b.dtype and np.array_equal(a, b, equal_nan=True)
    if isinstance(a, float):
        return a == b or (math.isnan(a) and math.isnan(b))
    return a == b


def assert_same_outcome(with_numpy, with_python, np_value, py_value):
    got, want = outcome(with_numpy), outcome(with_python)
    assert got[0] == want[0], (got, want)
    if got[0] == "returned":
        assert same(got[1], want[1]), (got[1], want[1])
        return
    assert type(got[1]) is type(want[1])
    # a TypeError names the type it was given: the numpy one or the Python one
    text = str(got[1]).replace(type(np_value).__name__, type(py_value).__name__)
    assert text == str(want[1])


CASES = [(f"{entry}({name}={type(v).__name__}({v.item()!r}))", call, name, v)
         for entry, call, name, values in ARGS for value in values for v in numpy_forms(value)]


@pytest.mark.parametrize("label, call, name, np_value", CASES, ids=[c[0] for c in CASES])
def test_numpy_scalar_arguments_are_the_numbers_they_hold(label, call, name, np_value):
    py_value = np_value.item()
    assert_same_outcome(lambda: call(**{name: np_value}), lambda: call(**{name: py_value}), np_value, py_value)


def test_issue_calls():
    # the calls that were refused with texts that were false
    assert ts.forward_card(2.1, 2300.0, 0.4, 8760.0, n_units=np.int64(3)) == ts.forward_card(
        2.1, 2300.0, 0.4, 8760.0, n_units=3)
    assert ts.fit_tessar(UNITS, ci=np.float32(0.9)) == ts.fit_tessar(UNITS, ci=float(np.float32(0.9)))
    assert ts.fit_tessar_fixed_q(UNITS, np.float32(0.5)) == ts.fit_tessar_fixed_q(UNITS, 0.5)
    card = ts.forward_card(2.1, 2300.0, 0.4, 8760.0, n_units=np.int64(3), n_hist=np.int64(50))
    assert type(card.n_units) is int and type(card.n_hist) is int and type(card.fleet_expected) is float


def numpy_log(units, kind):
    """units with every event time and observation end a numpy scalar of kind."""
    return {u: ([kind(t) for t in times], kind(end)) for u, (times, end) in units.items()}


LOG_KINDS = (np.float64, np.float32, np.int64, np.uint16, np.int32)
LOG_CALLS = [
    ("fit_tessar", lambda units: ts.fit_tessar(units, "II")),
    ("fit_tessar_fixed_q", lambda units: ts.fit_tessar_fixed_q(units, 0.3)),
    ("bayes_q", ts.bayes_q),
    ("fit_tessar_covariate", lambda units: ts.fit_tessar_covariate(units, X, "load")),
    ("from_gaps", ts.from_gaps),
    ("_prepare", lambda units: ts._prepare(units).obs_end),
    ("fit_check", lambda units: ts.fit_check(dataclasses.replace(FIT, units=units), 40)),
]


@pytest.mark.parametrize("kind", LOG_KINDS, ids=lambda k: k.__name__)
@pytest.mark.parametrize("entry, call", LOG_CALLS, ids=[c[0] for c in LOG_CALLS])
def test_numpy_scalars_in_the_fleet_log(entry, call, kind):
    plain = {u: ([kind(t).item() for t in times], kind(end).item()) for u, (times, end) in UNITS.items()}
    got, want = call(numpy_log(UNITS, kind)), call(plain)
    if entry == "fit_tessar":  # the record keeps a copy of the caller's log as given
        assert got.units == want.units
        got, want = dataclasses.replace(got, units={}), dataclasses.replace(want, units={})
    assert same(got, want)


@pytest.mark.parametrize("kind", LOG_KINDS + (np.float16, np.uint8), ids=lambda k: k.__name__)
def test_numpy_scalars_as_covariates_gaps_and_record_fields(kind):
    x = {u: kind(v) for u, v in X.items()}
    assert same(ts.fit_tessar_covariate(UNITS, x, "load"),
                ts.fit_tessar_covariate(UNITS, {u: v.item() for u, v in x.items()}, "load"))
    gaps = [kind(g) for g in (120, 220, 110)]
    assert same(ts.event_scores(gaps, 1.5, 300.0, 0.5), ts.event_scores([g.item() for g in gaps], 1.5, 300.0, 0.5))
    # the fit check reads the record's numbers as they are
    beta, eta = kind(2), kind(100)
    rec = dataclasses.replace(FIT, beta=beta, eta=eta, q=kind(1))
    assert same(ts.fit_check(rec, 40), ts.fit_check(dataclasses.replace(rec, beta=beta.item(), eta=eta.item(),
                                                                        q=kind(1).item()), 40))
